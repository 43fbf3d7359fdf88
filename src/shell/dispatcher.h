// Routes the front end's calls to the bound services, for both backends. A call names a service, a
// method and the arguments as a JSON array; the answer is the result as JSON text, or the error
// text the front end's promise rejects with.
//
// Thread safety: Call may run on many threads at once; Bind happens before the first call.
#pragma once

#include <string>
#include <string_view>
#include <vector>

#include "app/binding.h"
#include "runtime/error.h"

namespace pelora::shell {

class BindingDispatcher {
 public:
  explicit BindingDispatcher(std::vector<app::BoundService> services);

  // The result of `service`.`method` called with `args_json` (a JSON array; "" counts as []).
  // Errors: "unknown service: <name>", "unknown method: <service>.<method>", "invalid arguments:
  // ..." for arguments that are not a JSON array, or the method's own error unchanged.
  Result<std::string> Call(std::string_view service, std::string_view method, std::string_view args_json) const;

  // {"IndexService":["GetStatus",...],...} in binding order of services, methods sorted: the front
  // end learns which services exist from it.
  std::string DescribeJSON() const;

 private:
  std::vector<app::BoundService> services_;
};

}  // namespace pelora::shell
