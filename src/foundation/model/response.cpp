#include "foundation/model/response.h"

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using nlohmann::ordered_json;

Response NewSuccessResponse(ordered_json data) {
  return Response{.Code = kCodeSuccess, .Msg = "success", .Data = std::move(data), .Took = 0};
}

Response NewErrorResponse(int64_t code, std::string message) {
  return Response{.Code = code, .Msg = std::move(message), .Data = nullptr, .Took = 0};
}

ordered_json ToJson(const Response& r) {
  ordered_json j = ordered_json::object();
  Put(j, "code", r.Code);
  Put(j, "msg", r.Msg);
  json::PutValue(j, "data", r.Data);
  Put(j, "took", r.Took);
  return j;
}

Status FromJson(const nlohmann::json& j, Response* out) {
  FieldReader f(j, "Response");
  f.Read("code", out->Code);
  f.Read("msg", out->Msg);
  f.ReadValue("data", out->Data);
  f.Read("took", out->Took);
  return f.Finish();
}

}  // namespace pelora::foundation
