// The adapter the Bind* functions build their services with: a member function becomes a
// BoundMethod that decodes its JSON arguments by the parameters' types (texts, booleans, whole
// numbers in range, lists of texts, raw JSON, records with a FromJson) and writes its result as
// JSON text (records through ToJson or their own text, lists, optionals, maps in key order).
// `Binder<C>("Name", obj).Method("M", &C::M) ... .Done()` yields a BoundService whose methods are
// labelled "Name.M" in their errors. Only the bindings*.cpp files include this header; the
// instantiations are what a binding file's compile time goes to, so the services are spread over
// several files.
#pragma once

#include <algorithm>
#include <cmath>
#include <concepts>
#include <cstdint>
#include <limits>
#include <map>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/model/briefing.h"
#include "foundation/model/chunk.h"
#include "foundation/model/wiki_sink.h"
#include "foundation/model/file_index_record.h"
#include "foundation/model/media.h"
#include "foundation/model/notification.h"
#include "foundation/model/preview.h"
#include "foundation/model/response.h"
#include "foundation/model/search.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/text.h"

#include "app/binding.h"
#include "runtime/error.h"

namespace pelora::app::detail {


using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// ---- Decoding one argument ----

template <class T>
concept HasFromJson = requires(const Json& j, T* out) {
  { FromJson(j, out) } -> std::same_as<Status>;
};

// Texts are moved out of the parsed arguments, which are not used again: a call may carry MiB.
inline Status DecodeArg(Json& j, std::string& out) {
  if (j.is_null()) {
    out.clear();
    return Ok();
  }
  if (!j.is_string()) return Failf("want a text, got {}", j.type_name());
  out = std::move(j.get_ref<std::string&>());
  return Ok();
}

inline Status DecodeArg(const Json& j, bool& out) {
  if (j.is_null()) {
    out = false;
    return Ok();
  }
  if (!j.is_boolean()) return Failf("want a boolean, got {}", j.type_name());
  out = j.get<bool>();
  return Ok();
}

// Whole numbers only, in the parameter's range; a number written with a fraction part of zero (20.0)
// counts as whole, since a page may compute it.
template <std::integral T>
  requires(!std::same_as<T, bool>)
Status DecodeArg(const Json& j, T& out) {
  if (j.is_null()) {
    out = 0;
    return Ok();
  }
  if (j.is_number_unsigned()) {
    const auto v = j.get<uint64_t>();
    if (v > static_cast<uint64_t>(std::numeric_limits<T>::max())) return Failf("integer {} out of range", v);
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_integer()) {
    const auto v = j.get<int64_t>();
    if (v < static_cast<int64_t>(std::numeric_limits<T>::min()) ||
        (v > 0 && static_cast<uint64_t>(v) > static_cast<uint64_t>(std::numeric_limits<T>::max()))) {
      return Failf("integer {} out of range", v);
    }
    out = static_cast<T>(v);
    return Ok();
  }
  if (j.is_number_float()) {
    const double v = j.get<double>();
    if (!std::isfinite(v) || std::trunc(v) != v) return Failf("want an integer, got {}", v);
    if (v < static_cast<double>(std::numeric_limits<T>::min()) ||
        v > static_cast<double>(std::numeric_limits<T>::max())) {
      return Failf("integer {} out of range", v);
    }
    out = static_cast<T>(v);
    return Ok();
  }
  return Failf("want an integer, got {}", j.type_name());
}

inline Status DecodeArg(Json& j, std::vector<std::string>& out) {
  out.clear();
  if (j.is_null()) return Ok();
  if (!j.is_array()) return Failf("want a list of texts, got {}", j.type_name());
  out.reserve(j.size());
  for (size_t i = 0; i < j.size(); ++i) {
    if (!j[i].is_string()) return Failf("item {}: want a text, got {}", i, j[i].type_name());
    out.push_back(std::move(j[i].get_ref<std::string&>()));
  }
  return Ok();
}

// A value of any JSON type, taken as it came.
inline Status DecodeArg(Json& j, Json& out) {
  out = std::move(j);
  return Ok();
}

template <HasFromJson T>
Status DecodeArg(const Json& j, T& out) {
  out = T{};
  return FromJson(j, &out);
}

// The value a parameter is decoded into: a view parameter gets a text that outlives the call.
template <class A>
using Stored = std::conditional_t<std::is_same_v<std::remove_cvref_t<A>, std::string_view>, std::string,
                                  std::remove_cvref_t<A>>;

// ---- Encoding results ----

template <class T>
concept HasToJson = requires(const T& v) {
  { ToJson(v) } -> std::convertible_to<OJson>;
};

template <class T>
OJson Encode(const T& v);

template <class T>
OJson EncodeOne(const T& v) {
  if constexpr (std::is_same_v<T, OJson>) {
    return v;
  } else if constexpr (HasToJson<T>) {
    return ToJson(v);
  } else if constexpr (std::is_same_v<T, std::string> || std::is_same_v<T, bool> || std::is_arithmetic_v<T>) {
    return OJson(v);
  } else {
    return Encode(v);
  }
}

template <class V>
OJson EncodeList(const std::vector<V>& list) {
  OJson out = OJson::array();
  for (const V& item : list) out.push_back(EncodeOne(item));
  return out;
}

// Maps are written with their keys in byte order, whatever the container's own order.
template <class Map>
OJson EncodeMap(const Map& map) {
  std::vector<const typename Map::value_type*> entries;
  entries.reserve(map.size());
  for (const auto& entry : map) entries.push_back(&entry);
  std::sort(entries.begin(), entries.end(),
            [](const auto* a, const auto* b) { return std::string_view(a->first) < std::string_view(b->first); });
  OJson out = OJson::object();
  for (const auto* entry : entries) out[std::string(entry->first)] = EncodeOne(entry->second);
  return out;
}

template <class T>
struct IsVector : std::false_type {};
template <class V, class A>
struct IsVector<std::vector<V, A>> : std::true_type {};

template <class T>
struct IsOptional : std::false_type {};
template <class V>
struct IsOptional<std::optional<V>> : std::true_type {};

template <class T>
struct IsStringMap : std::false_type {};
template <class V, class C, class A>
struct IsStringMap<std::map<std::string, V, C, A>> : std::true_type {};

template <class T>
OJson Encode(const T& v) {
  if constexpr (IsVector<T>::value) {
    return EncodeList(v);
  } else if constexpr (IsOptional<T>::value) {
    return v ? Encode(*v) : OJson(nullptr);
  } else if constexpr (IsStringMap<T>::value) {
    return EncodeMap(v);
  } else {
    return EncodeOne(v);
  }
}

// ---- Results as JSON text ----

template <class T>
struct IsResult : std::false_type {};
template <class T>
struct IsResult<Result<T>> : std::true_type {
  using Value = T;
};

// A record that writes its JSON text itself (the same bytes as json::DumpKeepingBytes of its ToJson) skips the
// value tree: a preview's content is tens of MiB.
template <class T>
concept HasJsonText = requires(const T& v) {
  { ToJsonText(v) } -> std::same_as<std::string>;
};

template <class T>
std::string DumpResult(const T& v) {
  if constexpr (HasJsonText<T>) {
    return ToJsonText(v);
  } else {
    return json::DumpKeepingBytes(Encode(v));
  }
}

template <class R>
Result<std::string> Answer(R&& r) {
  using D = std::remove_cvref_t<R>;
  if constexpr (IsResult<D>::value) {
    if (!r) return std::unexpected<Error>(std::move(r).error());
    if constexpr (std::is_void_v<typename IsResult<D>::Value>) {
      return std::string("null");
    } else {
      return DumpResult(*r);
    }
  } else {
    return DumpResult(r);
  }
}

// ---- The adapter ----

template <size_t... I, class Tuple>
Status DecodeAll(Json& args, Tuple& values, std::index_sequence<I...>) {
  Status st = Ok();
  // Stops at the first argument that does not decode; its position is 1-based in the detail.
  (void)((st = [&]() -> Status {
            Status one = DecodeArg(args[I], std::get<I>(values));
            if (!one) return Failf("argument {}: {}", I + 1, one.error().Text());
            return Ok();
          }(),
          st.has_value()) &&
         ...);
  return st;
}

// Adapts a member function of `obj` to a BoundMethod labelled "<Service>.<Method>".
template <class C, class F, class R, class... A>
BoundMethod Adapt(std::shared_ptr<C> obj, std::string label, F fn) {
  return [obj = std::move(obj), label = std::move(label), fn](std::string_view args_json) -> Result<std::string> {
    auto invalid = [&](std::string_view detail) {
      return Fail(fmt::format("invalid arguments for {}: {}", label, detail));
    };
    Json args = TRY(ParseCallArguments(args_json, label, sizeof...(A)));
    std::tuple<Stored<A>...> values;
    if (Status st = DecodeAll(args, values, std::index_sequence_for<A...>{}); !st) return invalid(st.error().Text());
    if constexpr (std::is_void_v<R>) {
      std::apply([&](auto&... v) { ((*obj).*fn)(v...); }, values);
      return std::string("null");
    } else {
      return Answer(std::apply([&](auto&... v) -> R { return ((*obj).*fn)(v...); }, values));
    }
  };
}

// Builds up one BoundService, deducing each method's parameters from its member pointer.
template <class C>
class Binder {
 public:
  Binder(std::string name, std::shared_ptr<C> obj) : obj_(std::move(obj)) { service_.Name = std::move(name); }

  template <class R, class... A>
  Binder& Method(std::string_view method, R (C::*fn)(A...)) {
    service_.Methods.emplace(std::string(method),
                             Adapt<C, R (C::*)(A...), R, A...>(obj_, fmt::format("{}.{}", service_.Name, method), fn));
    return *this;
  }
  template <class R, class... A>
  Binder& Method(std::string_view method, R (C::*fn)(A...) const) {
    service_.Methods.emplace(
        std::string(method), Adapt<C, R (C::*)(A...) const, R, A...>(obj_, fmt::format("{}.{}", service_.Name, method), fn));
    return *this;
  }

  BoundService Done() { return std::move(service_); }

 private:
  std::shared_ptr<C> obj_;
  BoundService service_;
};

}  // namespace pelora::app::detail
