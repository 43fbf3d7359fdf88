// Decoding helpers beside json::Parse, kept out of json.h so that the files that hand-decode a
// record include them alone.
//
// MismatchError is the error of a value whose type is not the one a record's field declares, in the
// words every decoder of the program uses, field readers included:
//   "json: Rec.key must be a string, not the number 5"
//   "json: Rec must be an object, not an array"         (no key)
// `want` names what was expected ("a string", "a list", "true or false"); Described names the value
// that came ("a string", "an array", "the number 1.5": a number whole, since its range or fraction is
// usually why it was refused).
//
// UnwritableNumber is the error of a number JSON has no form for, named as the program prints it:
//   "json: NaN is not a number JSON can hold"   (also "+Inf", "-Inf")
//
// ParseOrdered reads as Parse does (same limits, invalid UTF-8 as U+FFFD) and keeps every object's
// members in the order of the text.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "runtime/error.h"

namespace pelora::json {

Error MismatchError(std::string_view record, std::string_view key, std::string_view want,
                    const nlohmann::json& got);
std::string Described(const nlohmann::json& v);
Error UnwritableNumber(double v);
Result<nlohmann::ordered_json> ParseOrdered(std::string_view text);

}  // namespace pelora::json
