// The audit log: an append-only file of JSON lines recording what plugins and the assistant did to
// the user's data (batches pushed into or acknowledged in the plugin data store, the assistant's file
// actions, its reference repairs). It lives at "logs/skill_audit.jsonl" in the data folder; nothing in
// the program reads it back, and it is never rotated or trimmed.
//
// Each line is the compact JSON of one Entry and a line feed, written with one write to a file opened
// for appending, so lines from concurrent callers never interleave. Append never reports a failure:
// the action it records has happened or goes on regardless.
//
// Stateless; safe for concurrent use.
#pragma once

#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"

namespace pelora::foundation {

struct Entry {
  std::string Time;      // RFC 3339 local time with offset, to the second; filled by Append when empty
  std::string User;      // the account's user name; filled by Append when empty ("unknown" when none)
  std::string Category;  // "plugin_data", "file_op", "arch_ctx"
  std::string Skill;     // the acting plugin or skill; omitted when empty
  std::string Action;    // omitted when empty
  std::string Path;      // omitted when empty
  std::string Detail;    // omitted when empty
  std::string Result;    // always written, even when empty
  int64_t DurationMs = 0;  // omitted when 0

  bool operator==(const Entry&) const = default;
};

// Members in the order above; "skill", "action", "path", "detail" and "duration_ms" omitted when empty.
nlohmann::ordered_json ToJson(const Entry& e);

// The audit file of the data folder `data_dir`: `data_dir`/logs/skill_audit.jsonl.
std::string LogPath(std::string_view data_dir);

// Appends one line for `e` to LogPath(`data_dir`), creating the "logs" folder and the file when
// missing. Empty time and user are filled on the written line (the caller's record is not changed).
// Any failure drops the line silently.
void Append(std::string_view data_dir, const Entry& e, Clock& clock = RealClock());

// The same for an explicit file path.
void AppendToFile(const std::string& path, const Entry& e, Clock& clock = RealClock());

// The account name of this process (passwd entry of the effective user, else $USER); "unknown" when
// neither gives one.
std::string currentUser();

// ---- the entries the program writes ----

// "plugin_data" / "data.push": "entity=%s key=%s records=%d applied=%d skipped=%d conflicts=%d";
// result "ok", "error" or "denied".
Entry PluginDataPushEntry(std::string_view plugin_id, std::string_view entity, std::string_view idempotency_key,
                          int64_t records, int64_t applied, int64_t skipped, int64_t conflicts,
                          std::string_view result);
// "plugin_data" / "data.ack": "entity=%s removed=%d"; result "ok".
Entry PluginDataAckEntry(std::string_view plugin_id, std::string_view entity, int64_t removed);
// "file_op" with the action ("read_file", "create_file"), the file, the detail and "ok" or "error".
Entry FileOpEntry(std::string_view action, std::string_view path, std::string_view detail, std::string_view result);
// "arch_ctx" / skill "archassist" / "ref_fix": the repairs joined by "; ", cut to 500 characters
// (never inside a character); result "ok".
Entry RefFixEntry(const std::vector<std::string>& repairs);

}  // namespace pelora::foundation
