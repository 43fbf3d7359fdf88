/*
 * Keeps a sync cursor and a bootstrapped flag in a small JSON file that is replaced whole by an
 * atomic write.
 */
#include "tool_runtime/sync_state.h"

#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime {

SyncState ReadSyncState(const std::string& path) {
  auto data = foundation::ReadWholeFile(path);
  if (!data) return {};
  auto parsed = json::Parse(*data);
  if (!parsed || !parsed->is_object()) return {};
  json::FieldReader r(*parsed, "SyncState");
  SyncState s;
  r.Read("cursor", s.cursor);
  r.Read("bootstrapped", s.bootstrapped);
  // A field that fails to read discards the whole state, including a cursor already read, so
  // callers get the defaults rather than a mix.
  if (!r.ok()) return {};
  return s;
}

Status WriteSyncState(const std::string& path, const SyncState& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::PutOmitEmpty(j, "cursor", s.cursor);
  json::PutOmitEmpty(j, "bootstrapped", s.bootstrapped);
  return foundation::WriteFileAtomic(path, json::Dump(j), kPrivateFileMode);
}

Status SaveSyncCursor(const std::string& path, std::string_view next_cursor) {
  const std::string cursor(text::TrimSpace(next_cursor));
  // A blank cursor leaves the saved position alone.
  if (cursor.empty()) return Ok();
  // Reads the file first so that saving a cursor keeps the bootstrapped flag.
  SyncState s = ReadSyncState(path);
  s.cursor = cursor;
  return WriteSyncState(path, s);
}

}  // namespace pelora::tool_runtime
