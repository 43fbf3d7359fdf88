// A bound front-end service as the desktop shell sees it: a name ("SearchService") and its methods,
// each taking the call's arguments as a JSON array text and answering the result as JSON text
// ("null" for a method without a result) or an error whose text the front end's promise rejects
// with, unchanged.
//
// The app layer builds one BoundService per bound service (app/bindings.h); the shell's dispatcher
// routes calls by service and method name. Methods may be called from several threads at once.
#pragma once

#include <functional>
#include <map>
#include <string>
#include <string_view>

#include "foundation/runtime/error.h"

namespace pelora::app {

using BoundMethod = std::function<Result<std::string>(std::string_view args_json)>;

struct BoundService {
  std::string Name;
  std::map<std::string, BoundMethod, std::less<>> Methods;
};

}  // namespace pelora::app
