#include "shell/dispatcher.h"

#include <exception>
#include <utility>

#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "runtime/text.h"

namespace pelora::shell {

BindingDispatcher::BindingDispatcher(std::vector<app::BoundService> services) : services_(std::move(services)) {}

Result<std::string> BindingDispatcher::Call(std::string_view service, std::string_view method,
                                            std::string_view args_json) const {
  const app::BoundService* found = nullptr;
  for (const auto& s : services_) {
    if (s.Name == service) {
      found = &s;
      break;
    }
  }
  if (found == nullptr) return Failf("unknown service: {}", service);
  auto it = found->Methods.find(method);
  if (it == found->Methods.end() || !it->second) return Failf("unknown method: {}.{}", service, method);

  std::string_view args = args_json;
  if (args.find_first_not_of(" \t\r\n") == std::string_view::npos) args = "[]";
  // Checked without building the value: the method reads the arguments itself, and a large
  // argument would otherwise be held twice.
  if (!json::AcceptKeepingBytes(args)) {
    auto parsed = json::ParseKeepingBytes(args);
    return Failf("invalid arguments: {}", parsed ? std::string("not JSON") : parsed.error().Text());
  }
  if (text::TrimSpace(args).front() != '[') return Fail("invalid arguments: not a JSON array");

  // A method that throws must not take a server worker or the window's loop down with it; the page
  // sees the exception's text like any other error.
  try {
    return it->second(args);
  } catch (const std::exception& e) {
    return Failf("{}.{}: {}", service, method, e.what());
  } catch (...) {
    return Failf("{}.{}: unknown exception", service, method);
  }
}

std::string BindingDispatcher::DescribeJSON() const {
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& s : services_) {
    auto methods = nlohmann::ordered_json::array();
    for (const auto& [name, fn] : s.Methods) {
      if (fn) methods.push_back(name);
    }
    out[s.Name] = std::move(methods);
  }
  return json::Dump(out);
}

}  // namespace pelora::shell
