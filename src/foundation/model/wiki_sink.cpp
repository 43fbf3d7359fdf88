/*
 * Maps the records of saving an answer into a knowledge base to and from JSON. For each record one
 * field list pairs JSON keys with members, and both directions run that same list, so a key
 * changed there changes in reading and writing together. FromJson passes the record's name along
 * as text and answers with a Status.
 */
#include "foundation/model/wiki_sink.h"

#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"

namespace pelora::foundation {

using nlohmann::ordered_json;

// The auto& parameters let one list take the const record of ToJson and the mutable one of
// FromJson.
constexpr auto kWikiSinkRequestFields = [](auto& v, auto& r) {
  v.Field("title", r.Title);
  v.Field("content", r.Content);
  v.Field("kbId", r.KBID);
  v.Field("mode", r.Mode);
  v.Field("docId", r.DocID);
};

ordered_json ToJson(const WikiSinkRequest& r) { return fields::Write(r, kWikiSinkRequestFields); }

pelora::Status FromJson(const nlohmann::json& j, WikiSinkRequest* out) {
  return fields::Read(j, "WikiSinkRequest", *out, kWikiSinkRequestFields);
}

constexpr auto kWikiSinkDuplicateFields = [](auto& v, auto& r) {
  v.Field("kbId", r.KBID);
  v.Field("docId", r.DocID);
  v.Field("title", r.Title);
  v.Field("score", r.Score);
};

ordered_json ToJson(const WikiSinkDuplicate& r) { return fields::Write(r, kWikiSinkDuplicateFields); }

pelora::Status FromJson(const nlohmann::json& j, WikiSinkDuplicate* out) {
  return fields::Read(j, "WikiSinkDuplicate", *out, kWikiSinkDuplicateFields);
}

constexpr auto kWikiSinkResultFields = [](auto& v, auto& r) {
  v.Field("status", r.Status);
  v.Field("kbId", r.KBID);
  v.Field("kbName", r.KBName);
  v.Field("docId", r.DocID);
  v.Field("title", r.Title);
  v.Field("score", r.Score);
  // An absent optional leaves the "existing" key out.
  v.RecordOmitEmpty("existing", r.Existing);
};

ordered_json ToJson(const WikiSinkResult& r) { return fields::Write(r, kWikiSinkResultFields); }

pelora::Status FromJson(const nlohmann::json& j, WikiSinkResult* out) {
  return fields::Read(j, "WikiSinkResult", *out, kWikiSinkResultFields);
}

}  // namespace pelora::foundation
