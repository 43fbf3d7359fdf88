#include "foundation/model/wiki_sink.h"

#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"

namespace pelora::foundation {

using json::FieldReader;
using json::Put;
using nlohmann::ordered_json;

ordered_json ToJson(const WikiSinkRequest& r) {
  ordered_json j = ordered_json::object();
  Put(j, "title", r.Title);
  Put(j, "content", r.Content);
  Put(j, "kbId", r.KBID);
  Put(j, "mode", r.Mode);
  Put(j, "docId", r.DocID);
  return j;
}

pelora::Status FromJson(const nlohmann::json& j, WikiSinkRequest* out) {
  FieldReader f(j, "WikiSinkRequest");
  f.Read("title", out->Title);
  f.Read("content", out->Content);
  f.Read("kbId", out->KBID);
  f.Read("mode", out->Mode);
  f.Read("docId", out->DocID);
  return f.Finish();
}

ordered_json ToJson(const WikiSinkDuplicate& r) {
  ordered_json j = ordered_json::object();
  Put(j, "kbId", r.KBID);
  Put(j, "docId", r.DocID);
  Put(j, "title", r.Title);
  Put(j, "score", r.Score);
  return j;
}

pelora::Status FromJson(const nlohmann::json& j, WikiSinkDuplicate* out) {
  FieldReader f(j, "WikiSinkDuplicate");
  f.Read("kbId", out->KBID);
  f.Read("docId", out->DocID);
  f.Read("title", out->Title);
  f.Read("score", out->Score);
  return f.Finish();
}

ordered_json ToJson(const WikiSinkResult& r) {
  ordered_json j = ordered_json::object();
  Put(j, "status", r.Status);
  Put(j, "kbId", r.KBID);
  Put(j, "kbName", r.KBName);
  Put(j, "docId", r.DocID);
  Put(j, "title", r.Title);
  Put(j, "score", r.Score);
  json::PutRecordOmitEmpty(j, "existing", r.Existing);
  return j;
}

pelora::Status FromJson(const nlohmann::json& j, WikiSinkResult* out) {
  FieldReader f(j, "WikiSinkResult");
  f.Read("status", out->Status);
  f.Read("kbId", out->KBID);
  f.Read("kbName", out->KBName);
  f.Read("docId", out->DocID);
  f.Read("title", out->Title);
  f.Read("score", out->Score);
  f.ReadRecord("existing", out->Existing);
  return f.Finish();
}

}  // namespace pelora::foundation
