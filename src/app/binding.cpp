/*
 * Reads a bound call's JSON argument text into an array of the expected length, taking over the
 * text's buffer when a CallTextLoan on the same thread offers it.
 */
#include "app/binding.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json_bytes.h"
#include "runtime/text.h"

namespace pelora::app {

namespace {

thread_local std::string* t_lent = nullptr;  // the text a CallTextLoan names on this thread

}  // namespace

// The previous loan is remembered, so nested loans on one thread unwind in order.
CallTextLoan::CallTextLoan(std::string& text) : previous_(t_lent) { t_lent = &text; }
CallTextLoan::~CallTextLoan() { t_lent = previous_; }

Result<nlohmann::json> ParseCallArguments(std::string_view args_json, std::string_view label, size_t arity) {
  auto invalid = [&](std::string_view detail) {
    return Fail(fmt::format("invalid arguments for {}: {}", label, detail));
  };
  nlohmann::json args = nlohmann::json::array();
  if (!text::TrimSpace(args_json).empty()) {
    Result<nlohmann::json> parsed = nlohmann::json();
    if (std::string* lent = t_lent) {
      parsed = json::ParseKeepingBytesTaking(*lent, args_json, arity);
      // Only the thread's pointer is cleared; the loan's destructor still restores the outer one.
      if (lent->empty()) t_lent = nullptr;  // taken: no later reading may look at it
    } else {
      parsed = json::ParseKeepingBytes(args_json);
    }
    if (!parsed) return invalid(parsed.error().Text());
    args = std::move(*parsed);
  }
  // The text "null" passes for arity 0, while for arity 1 it fails below with "want 1 argument,
  // got 0".
  if (args.is_null()) args = nlohmann::json::array();
  if (!args.is_array()) return invalid(fmt::format("want an array of arguments, got {}", args.type_name()));
  if (args.size() != arity) {
    return invalid(fmt::format("want {} argument{}, got {}", arity, arity == 1 ? "" : "s", args.size()));
  }
  return args;
}

}  // namespace pelora::app
