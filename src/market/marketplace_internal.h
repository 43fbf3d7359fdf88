// Pieces the market client's files share: the reply envelope and the first family of reply handling.
// Included only by the client's own .cpp files.
#pragma once

#include <string>
#include <string_view>

#include <nlohmann/json.hpp>

#include "foundation/http/client.h"
#include "runtime/error.h"
#include "runtime/json.h"

namespace pelora::market::detail {

// The reply envelope of every JSON route.
struct Envelope {
  bool Success = false;
  nlohmann::json Data;  // null when absent
  std::string Message;
};

// The envelope of a body; an error for text that is not JSON or not an envelope.
Result<Envelope> decodeEnvelope(std::string_view body);

// The texts of one route of the first family: "<transport>: <cause>", "<status>: HTTP <n>",
// "<envelope>: <cause>", "<failure>: <message>", "<data>: <cause>".
struct RouteTexts {
  std::string_view transport;
  std::string_view status;
  std::string_view envelope;
  std::string_view failure;
  std::string_view data;
};

// GETs `request` on `client`, requires status 200, reads the body up to `limit` bytes (a longer body
// is an envelope failure: it is never read whole), decodes the envelope and requires "success".
// Answers the envelope's data.
Result<nlohmann::json> getEnvelopeData(const foundation::HttpClient& client, const foundation::HttpRequest& request, uint64_t limit,
                                       const RouteTexts& texts);

// Decodes `data` into T with the route's data text.
template <class T>
Result<T> decodeData(const nlohmann::json& data, std::string_view text) {
  T out{};
  Status st = FromJson(data, &out);
  if (!st) return Fail(Wrap(st.error(), text));
  return out;
}

}  // namespace pelora::market::detail
