// The reply envelope of the bound index and search commands: {code, msg, data, took}.
// Code 0 is success with the message "success"; the bound services use kCodeFailure for a failure,
// kCodeNoPrivacyConsent when the privacy consent is missing, kCodeNotInitialized when the service is
// not initialised and kCodeSearchError for a search error.
//
// `Data` holds any JSON value, so this header needs the full nlohmann::json; it is included by the
// bound services only.
//
// Plain value: copy freely; no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <string>

#include <nlohmann/json.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

inline constexpr int64_t kCodeSuccess = 0;
inline constexpr int64_t kCodeFailure = 1;
inline constexpr int64_t kCodeNoPrivacyConsent = 6;
inline constexpr int64_t kCodeNotInitialized = -1;
inline constexpr int64_t kCodeSearchError = 99;

struct Response {
  int64_t Code = 0;
  std::string Msg;
  nlohmann::ordered_json Data;  // null when there is none
  int64_t Took = 0;             // ms span

  bool operator==(const Response&) const = default;
};

// Code 0, "success", the data, took 0. Callers set Took from a Timer where they report it.
Response NewSuccessResponse(nlohmann::ordered_json data);
// The code, the message, no data (null), took 0.
Response NewErrorResponse(int64_t code, std::string message);

// {"code","msg","data","took"}, always all four.
nlohmann::ordered_json ToJson(const Response& r);
// Data read back holds its objects in key order (the order of the bytes is not kept).
Status FromJson(const nlohmann::json& j, Response* out);

}  // namespace pelora::foundation
