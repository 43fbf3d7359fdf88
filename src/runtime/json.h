// JSON as the whole program writes and reads it.
//
// Writing is byte for byte the form that plugins, the front end and the stores expect, because they
// compare or hash these bytes:
//   - compact, no spaces; object members in the order the value holds them (records are built as
//     nlohmann::ordered_json in declared field order; a plain nlohmann::json object is sorted by key,
//     which is how maps are written);
//   - "<", ">", "&" as \u003c, \u003e, \u0026 (Dump and DumpIndent; DumpNoEscape leaves them);
//   - U+2028 and U+2029 always as \u2028 and \u2029, control characters as \n \r \t \b \f or \u00XX;
//   - every byte that is not part of valid UTF-8 as the escape \ufffd (U+FFFD), one per bad byte;
//   - numbers: integers as they are; doubles in the shortest form that reads back exactly, without
//     exponent for 1e-6 <= |x| < 1e21 (so 3.0 is "3"), else as "1e-7" / "1e+21"; NaN and infinities,
//     which JSON cannot hold, as null.
//
// Reading: Parse() accepts any JSON text (invalid UTF-8 inside it reads as U+FFFD, nesting deeper than
// 10000 is refused) and gives a nlohmann::json. Records read themselves with FieldReader, whose rules
// are: a missing key or null reads as the zero value (a list as "never filled"), unknown keys are
// ignored, and a value of the wrong type is an error naming the record, the key and the types.
//
// This header pulls in only <nlohmann/json_fwd.hpp>; the .cpp files that build or read values include
// <nlohmann/json.hpp> themselves. The templates below are instantiated there.
//
// Everything here is safe for concurrent use (no shared state).
#pragma once

#include <algorithm>
#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::json {

// ---- Writing whole values ----

// Compact JSON with "<", ">", "&" escaped (the form records are stored and sent in).
std::string Dump(const nlohmann::json& v);
std::string Dump(const nlohmann::ordered_json& v);

// Compact JSON without the escaping of "<", ">", "&" (and without a trailing newline), for peers
// that read the characters as they are. Everything else as Dump.
std::string DumpNoEscape(const nlohmann::json& v);
std::string DumpNoEscape(const nlohmann::ordered_json& v);

// Indented JSON: one member or element per line,
// nested levels indented by repeating `indent`, ": " after keys, empty objects and arrays as {} and [].
// HTML escaping as Dump.
std::string DumpIndent(const nlohmann::json& v, std::string_view indent);
std::string DumpIndent(const nlohmann::ordered_json& v, std::string_view indent);

// ---- Writing pieces (for encoders that write bytes without building a value first) ----

// Appends `s` as a JSON string (quotes included) with the escaping described above.
void AppendString(std::string& out, std::string_view s, bool escape_html = true);
void AppendInt(std::string& out, int64_t v);
void AppendUint(std::string& out, uint64_t v);
// Appends a double in the number form described above ("null" for NaN and infinities).
void AppendDouble(std::string& out, double v);

// ---- Reading ----

// The value of a JSON text. A text that is not JSON (or has trailing data) fails with
// "invalid JSON: <where and why>"; nesting deeper than 10000 levels fails with
// "invalid JSON: exceeded max depth".
Result<nlohmann::json> Parse(std::string_view text);

// ---- Building records (field helpers) ----
//
// Members are appended to `obj` (an object, or null which becomes one) in call order, so a record's
// ToJson that calls them field by field writes its declared order.

void Put(nlohmann::ordered_json& obj, std::string_view key, const std::string& v);
void Put(nlohmann::ordered_json& obj, std::string_view key, std::string_view v);
void Put(nlohmann::ordered_json& obj, std::string_view key, const char* v);
void Put(nlohmann::ordered_json& obj, std::string_view key, int64_t v);
void Put(nlohmann::ordered_json& obj, std::string_view key, uint32_t v);
void Put(nlohmann::ordered_json& obj, std::string_view key, double v);
void Put(nlohmann::ordered_json& obj, std::string_view key, bool v);
// Any other type (int, long, float, ...) is refused at compile time so that a field's JSON type is
// always the one the record declares; cast at the call.
template <class T>
void Put(nlohmann::ordered_json& obj, std::string_view key, T v) = delete;

// A list of texts: never filled (nullopt) as null, otherwise as an array ([] when emptied).
void Put(nlohmann::ordered_json& obj, std::string_view key,
         const std::optional<std::vector<std::string>>& v);
// Any JSON value, as it is.
void PutValue(nlohmann::ordered_json& obj, std::string_view key, nlohmann::ordered_json v);

// "Omitted when empty": the member is written only when the value is not zero, false, "" or empty.
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, const std::string& v);
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, int64_t v);
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, uint32_t v);
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, double v);
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, bool v);
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, const std::vector<std::string>& v);
template <class T>
void PutOmitEmpty(nlohmann::ordered_json& obj, std::string_view key, T v) = delete;

// Nested records and lists of records: `T` must have `nlohmann::ordered_json ToJson(const T&)` found
// by argument-dependent lookup. `J` is nlohmann::ordered_json (a template only so that this header
// needs no full definition of it).
template <class J, class T>
void PutRecord(J& obj, std::string_view key, const T& v) {
  obj[std::string(key)] = ToJson(v);
}
// A reference: absent as null.
template <class J, class T>
void PutRecord(J& obj, std::string_view key, const std::optional<T>& v) {
  if (v) {
    obj[std::string(key)] = ToJson(*v);
  } else {
    obj[std::string(key)] = nullptr;
  }
}
// A reference, omitted when absent.
template <class J, class T>
void PutRecordOmitEmpty(J& obj, std::string_view key, const std::optional<T>& v) {
  if (v) obj[std::string(key)] = ToJson(*v);
}
// A list: never filled as null, otherwise an array.
template <class J, class T>
void PutList(J& obj, std::string_view key, const std::optional<std::vector<T>>& v) {
  J& slot = obj[std::string(key)];
  if (!v) {
    slot = nullptr;
    return;
  }
  slot = J::array();
  for (const T& item : *v) slot.push_back(ToJson(item));
}
// A list, omitted when empty.
template <class J, class T>
void PutListOmitEmpty(J& obj, std::string_view key, const std::vector<T>& v) {
  if (v.empty()) return;
  J& slot = obj[std::string(key)];
  slot = J::array();
  for (const T& item : v) slot.push_back(ToJson(item));
}

// A map (std::map, std::unordered_map, ...) keyed by text: an object whose members are written in
// sorted key order (byte order, as every map is written), whatever the container's own order. Values that
// have a ToJson are written through it, others (text, numbers, bool, JSON values) as they are.
template <class J, class Map>
void PutMap(J& obj, std::string_view key, const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
  J out = J::object();
  for (const auto* entry : entries) {
    if constexpr (requires { ToJson(entry->second); }) {
      out[std::string(entry->first)] = ToJson(entry->second);
    } else {
      out[std::string(entry->first)] = entry->second;
    }
  }
  obj[std::string(key)] = std::move(out);
}

// ---- Reading records (field helpers) ----
//
// Reads the members of one object into a record's fields. A missing member or null leaves the field
// at its zero value (lists as nullopt, "never filled"); unknown members are ignored; the first value of
// a wrong type is remembered as the error that Finish() answers, and later reads are skipped.
//
//   json::FieldReader r(j, "FileIndexRecord");
//   r.Read("path", out->Path);
//   ...
//   return r.Finish();
//
// Integers must be JSON integers in the field's range (1.5 or 1e3 in an int64 field is an error);
// a double field takes any number. Not safe for concurrent use; the value must outlive the reader.
class FieldReader {
 public:
  // `record` names the record in error texts. `j` must be an object or null (null reads as an empty
  // object); anything else is an error.
  FieldReader(const nlohmann::json& j, std::string_view record);

  void Read(std::string_view key, std::string& out);
  void Read(std::string_view key, int64_t& out);
  void Read(std::string_view key, uint32_t& out);
  void Read(std::string_view key, double& out);
  void Read(std::string_view key, bool& out);
  // A list of texts; null or missing leaves it empty.
  void Read(std::string_view key, std::vector<std::string>& out);
  // A list of texts; null or missing reads as nullopt, [] as an empty list.
  void Read(std::string_view key, std::optional<std::vector<std::string>>& out);
  // Any value, as it is (missing reads as null).
  void ReadValue(std::string_view key, nlohmann::ordered_json& out);

  // A nested record: `T` needs `Status FromJson(const nlohmann::json&, T*)` found by argument-dependent
  // lookup. Null or missing leaves it zero.
  template <class T>
  void ReadRecord(std::string_view key, T& out) {
    out = T{};
    if (const nlohmann::json* v = find(key)) note(FromJson(*v, &out));
  }
  // A reference: null or missing reads as nullopt.
  template <class T>
  void ReadRecord(std::string_view key, std::optional<T>& out) {
    out.reset();
    if (const nlohmann::json* v = find(key)) {
      T item{};
      if (note(FromJson(*v, &item))) out = std::move(item);
    }
  }
  // A list of records; null or missing leaves it empty.
  template <class T>
  void ReadList(std::string_view key, std::vector<T>& out) {
    out.clear();
    if (const nlohmann::json* v = findArray(key)) readItems(*v, out);
  }
  // A list of records; null or missing reads as nullopt, [] as an empty list.
  template <class T>
  void ReadList(std::string_view key, std::optional<std::vector<T>>& out) {
    out.reset();
    if (const nlohmann::json* v = findArray(key)) {
      std::vector<T> items;
      readItems(*v, items);
      out = std::move(items);
    }
  }

  // Ok, or the first error met.
  Status Finish() const;
  bool ok() const { return !error_; }

 private:
  // The member's value, or nullptr when it is missing, null, or an error was met already.
  const nlohmann::json* find(std::string_view key);
  // As find(), and records an error when the value is not an array.
  const nlohmann::json* findArray(std::string_view key);
  static size_t arraySize(const nlohmann::json& arr);
  static const nlohmann::json& arrayAt(const nlohmann::json& arr, size_t i);
  bool note(const Status& st);

  template <class T>
  void readItems(const nlohmann::json& arr, std::vector<T>& out) {
    const size_t n = arraySize(arr);
    out.reserve(n);
    for (size_t i = 0; i < n && !error_; ++i) {
      T item{};
      if (note(FromJson(arrayAt(arr, i), &item))) out.push_back(std::move(item));
    }
  }

  const nlohmann::json* obj_ = nullptr;  // nullptr for a null value
  std::string record_;
  std::optional<Error> error_;
};

}  // namespace pelora::json
