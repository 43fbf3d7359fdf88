// A bound front-end service as the desktop shell sees it: a name ("SearchService") and its methods,
// each taking the call's arguments as a JSON array text and answering the result as JSON text
// (written with json::DumpKeepingBytes, so a path that is not UTF-8 reaches the page and comes back)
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

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::app {

using BoundMethod = std::function<Result<std::string>(std::string_view args_json)>;

struct BoundService {
  std::string Name;
  std::map<std::string, BoundMethod, std::less<>> Methods;
};

// The arguments of a call to `label` ("<Service>.<Method>"): the JSON array in `args_json`, blank
// text and null read as no arguments, holding exactly `arity` values. A name's bytes that are not
// UTF-8 come back from the page as \udcXX and read as those bytes (runtime/json_bytes.h). Errors: "invalid arguments for
// <label>: <detail>".
Result<nlohmann::json> ParseCallArguments(std::string_view args_json, std::string_view label, size_t arity);

// Names a call's text that its owner gives up for as long as this lives on the thread: the first
// ParseCallArguments on that thread whose arguments lie in the text may take the text's buffer for
// their one long string (json::ParseKeepingBytesTaking) instead of copying it, so a call of many MiB
// is held once. The owner must not read the text again; it finds it empty when it was taken.
class CallTextLoan {
 public:
  explicit CallTextLoan(std::string& text);
  ~CallTextLoan();
  CallTextLoan(const CallTextLoan&) = delete;
  CallTextLoan& operator=(const CallTextLoan&) = delete;

 private:
  std::string* previous_;
};

}  // namespace pelora::app
