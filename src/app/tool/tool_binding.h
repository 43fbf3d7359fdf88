// How the tool program's bound services are put together: each method reads its positional
// arguments from the call's JSON array and answers one JSON value. The shell routes calls to them as
// to the desktop program's services (app/binding.h).
//
// Argument rules: the count must match; a text parameter takes a string or null (""), a number a
// whole number or null (0), a flag a boolean or null (false), a record an object or null ({}).
// Anything else answers "invalid arguments for <Service>.<Method>: argument N: …" without calling
// the method. A method's own error is answered unchanged.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "app/binding.h"
#include "runtime/error.h"

namespace pelora::app::tool {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

// The arguments of one call.
class Args {
 public:
  explicit Args(const Json& a) : a_(a) {}
  std::string Str(size_t i) const;
  int64_t Int(size_t i) const;
  bool Bool(size_t i) const;
  const Json& Obj(size_t i) const;

 private:
  const Json& a_;
};

using ToolMethod = std::function<Result<OJson>(const Args&)>;

struct ToolMethodSpec {
  std::string name;
  // One letter per parameter: 's' text, 'i' whole number, 'b' flag, 'o' record. Every argument is
  // checked against it before the method runs.
  std::string params;
  ToolMethod fn;
};

// A bound service named `name` with these methods.
BoundService MakeToolService(std::string name, std::vector<ToolMethodSpec> methods);

// Answers for methods without a result.
inline Result<OJson> Done(const Status& st) {
  if (!st) return std::unexpected<Error>(st.error());
  return OJson(nullptr);
}

}  // namespace pelora::app::tool
