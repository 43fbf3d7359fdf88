/*
 * Builds the reply envelope for success and failure and maps it to JSON and back through one key
 * list.
 */
#include "foundation/model/response.h"

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::foundation {

using nlohmann::ordered_json;

Response NewSuccessResponse(ordered_json data) {
  return Response{.Code = kCodeSuccess, .Msg = "success", .Data = std::move(data), .Took = 0};
}

Response NewErrorResponse(int64_t code, std::string message) {
  // A nullptr makes Data a JSON null, so the data key stays in an error reply.
  return Response{.Code = code, .Msg = std::move(message), .Data = nullptr, .Took = 0};
}

constexpr auto kResponseFields = [](auto& v, auto& r) {
  v.Field("code", r.Code);
  v.Field("msg", r.Msg);
  // Data is already JSON, hence Value instead of Field.
  v.Value("data", r.Data);
  v.Field("took", r.Took);
};

ordered_json ToJson(const Response& r) { return fields::Write(r, kResponseFields); }

Status FromJson(const nlohmann::json& j, Response* out) { return fields::Read(j, "Response", *out, kResponseFields); }

}  // namespace pelora::foundation
