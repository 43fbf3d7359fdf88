// The JSON of a bridge call's body: the quick acceptance check the dispatcher runs must agree with the
// parser it stands in for, and the arguments are read as the bound methods read them.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "app/binding.h"
#include "runtime/json.h"
#include "runtime/json_accept.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora;
  const std::string_view text(reinterpret_cast<const char*>(data), size);
  const bool accepted = json::Accept(text);
  const auto parsed = json::Parse(text);
  if (accepted != parsed.has_value()) {
    std::fprintf(stderr, "Accept says %d, Parse says %d (%s)\n", accepted, parsed.has_value(),
                 parsed ? "" : parsed.error().Text().c_str());
    std::abort();
  }
  // What the program writes it must read back.
  if (parsed && !json::Parse(json::Dump(*parsed))) {
    std::fprintf(stderr, "its own output does not parse: %s\n", json::Dump(*parsed).c_str());
    std::abort();
  }
  for (size_t arity = 0; arity < 3; ++arity) (void)app::ParseCallArguments(text, "Fuzz.Call", arity);
  return 0;
}
