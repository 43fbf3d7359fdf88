// Typed reading of setting values for the settings repository and the settings service: a value is
// taken only when it carries exactly the setting's type. Internal to the storage library; includes
// the full JSON header, so only .cpp files include it.
#pragma once

#include <cstdint>
#include <limits>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelora::storage::config_value {

inline std::optional<bool> AsBool(const nlohmann::json& v) {
  if (!v.is_boolean()) return std::nullopt;
  return v.get<bool>();
}

// An integer; a floating-point number (as JSON numbers from the front end may arrive) is not one.
inline std::optional<int64_t> AsInt(const nlohmann::json& v) {
  if (v.is_number_unsigned()) {
    const auto u = v.get<uint64_t>();
    if (u > static_cast<uint64_t>(std::numeric_limits<int64_t>::max())) return std::nullopt;
    return static_cast<int64_t>(u);
  }
  if (v.is_number_integer()) return v.get<int64_t>();
  return std::nullopt;
}

inline std::optional<std::string> AsText(const nlohmann::json& v) {
  if (!v.is_string()) return std::nullopt;
  return v.get<std::string>();
}

// A list whose every element is a text.
inline std::optional<std::vector<std::string>> AsTextList(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(v.size());
  for (const auto& item : v) {
    if (!item.is_string()) return std::nullopt;
    out.push_back(item.get<std::string>());
  }
  return out;
}

// A list of any values, keeping only its text elements, in order.
inline std::optional<std::vector<std::string>> TextsOfList(const nlohmann::json& v) {
  if (!v.is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& item : v)
    if (item.is_string()) out.push_back(item.get<std::string>());
  return out;
}

// An object that decodes, onto a zero record, as `T` (FromJson found by argument-dependent lookup).
template <class T>
std::optional<T> AsRecord(const nlohmann::json& v) {
  if (!v.is_object()) return std::nullopt;
  T out{};
  if (!FromJson(v, &out)) return std::nullopt;
  return out;
}

// A list of texts as a value: never filled as null.
inline nlohmann::ordered_json ListValue(const std::optional<std::vector<std::string>>& list) {
  if (!list) return nullptr;
  nlohmann::ordered_json arr = nlohmann::ordered_json::array();
  for (const auto& s : *list) arr.push_back(s);
  return arr;
}

}  // namespace pelora::storage::config_value
