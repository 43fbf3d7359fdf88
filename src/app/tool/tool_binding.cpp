/*
 * Turns a table of method specs into a bound service whose entries take a JSON argument text and
 * answer a JSON text. A wrapped call parses the array, reads each argument once against its type
 * letter, runs the method and dumps its result. A type mismatch travels as an exception from the
 * Args readers to the wrapper, which turns it into an error result.
 */
#include "app/tool/tool_binding.h"

#include <fmt/format.h>

#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/text.h"

namespace pelora::app::tool {
namespace {

// Thrown by Args on a parameter of the wrong type; caught by the adapter below, never outside it.
struct BadArgument {
  std::string detail;
};

// An index past the end reads as null, so the Args readers treat a missing argument like an
// explicit null and answer their default.
const Json& At(const Json& a, size_t i) {
  static const Json kNull;
  return i < a.size() ? a[i] : kNull;
}

[[noreturn]] void Bad(size_t i, std::string_view want, const Json& got) {
  throw BadArgument{fmt::format("argument {}: want {}, got {}", i + 1, want, got.type_name())};
}

}  // namespace

std::string Args::Str(size_t i) const {
  const Json& v = At(a_, i);
  if (v.is_null()) return {};
  if (!v.is_string()) Bad(i, "string", v);
  return v.get<std::string>();
}

int64_t Args::Int(size_t i) const {
  const Json& v = At(a_, i);
  if (v.is_null()) return 0;
  if (v.is_number_integer()) return v.get<int64_t>();
  if (v.is_number_float()) {
    const double d = v.get<double>();
    if (d == static_cast<double>(static_cast<int64_t>(d))) return static_cast<int64_t>(d);
  }
  Bad(i, "whole number", v);
}

bool Args::Bool(size_t i) const {
  const Json& v = At(a_, i);
  if (v.is_null()) return false;
  if (!v.is_boolean()) Bad(i, "boolean", v);
  return v.get<bool>();
}

// The reference points into the call's own JSON array, or to a static empty object for null, so a
// method must not keep it after the call.
const Json& Args::Obj(size_t i) const {
  static const Json kEmpty = Json::object();
  const Json& v = At(a_, i);
  if (v.is_null()) return kEmpty;
  if (!v.is_object()) Bad(i, "object", v);
  return v;
}

BoundService MakeToolService(std::string name, std::vector<ToolMethodSpec> methods) {
  BoundService svc;
  svc.Name = name;
  for (auto& m : methods) {
    // Copied into the closure for error texts, such as "ToolService.Info"; the specs vector is
    // gone by the time a call arrives.
    const std::string label = fmt::format("{}.{}", name, m.name);
    svc.Methods.emplace(m.name, [label, params = m.params, fn = std::move(m.fn)](std::string_view args_json) -> Result<std::string> {
      const size_t arity = params.size();
      auto invalid = [&](std::string_view detail) { return Fail(fmt::format("invalid arguments for {}: {}", label, detail)); };
      const Json args = TRY(ParseCallArguments(args_json, label, arity));
      const Args a(args);
      try {
        for (size_t i = 0; i < arity; ++i) {
          switch (params[i]) {
            // Each read throws on a value of the wrong type, which is all this loop asks.
            case 's': (void)a.Str(i); break;
            case 'i': (void)a.Int(i); break;
            case 'b': (void)a.Bool(i); break;
            // 'o' lands here, and so does a letter without a case of its own.
            default: (void)a.Obj(i); break;
          }
        }
      } catch (const BadArgument& e) {
        return invalid(e.detail);
      }
      Result<OJson> r = OJson(nullptr);
      try {
        r = fn(a);
      } catch (const BadArgument& e) {
        // The method reads its arguments again and may ask for a type its params do not declare;
        // that gets the same answer as a failed check.
        return invalid(e.detail);
      } catch (const std::exception& e) {
        return Fail(fmt::format("{}: {}", label, e.what()));
      }
      if (!r) return std::unexpected<Error>(std::move(r).error());
      return json::DumpKeepingBytes(*r);
    });
  }
  return svc;
}

}  // namespace pelora::app::tool
