/*
 * Converts IndexProgressEvent to and from JSON. An ordered_json keeps insertion order, so the
 * sequence of Put calls in ToJson fixes the key order of the output.
 */
#include "foundation/event/events.h"

#include <nlohmann/json.hpp>

#include "runtime/json.h"

namespace pelora::foundation {

nlohmann::ordered_json ToJson(const IndexProgressEvent& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "file_id", e.FileID);
  json::Put(j, "path", e.Path);
  json::Put(j, "stage", e.Stage);
  json::Put(j, "page_current", e.PageCurrent);
  json::Put(j, "page_total", e.PageTotal);
  json::Put(j, "percent", e.Percent);
  json::Put(j, "message", e.Message);
  json::Put(j, "source", e.Source);
  json::Put(j, "at", e.At);
  return j;
}

// Resets the record first, so a reused `out` cannot keep values of an earlier event where members
// are absent.
Status FromJson(const nlohmann::json& j, IndexProgressEvent* out) {
  *out = IndexProgressEvent{};
  json::FieldReader r(j, "IndexProgressEvent");
  r.Read("file_id", out->FileID);
  r.Read("path", out->Path);
  r.Read("stage", out->Stage);
  r.Read("page_current", out->PageCurrent);
  r.Read("page_total", out->PageTotal);
  r.Read("percent", out->Percent);
  r.Read("message", out->Message);
  r.Read("source", out->Source);
  r.Read("at", out->At);
  return r.Finish();
}

}  // namespace pelora::foundation
