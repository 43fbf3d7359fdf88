// The JSON-lines outbox of the tool stores: every local change that the host's plugin data service
// has not yet taken is one line of an outbox file, one compact JSON object per line ended by "\n".
// The clipboard history store and the navigation store share "runtime_cache/outbox.jsonl"; the notes
// store has its own file. A history or notes line has no "entity" member; a navigation line has one.
//
// Locking: every append and every read-modify-rename of one outbox path takes that path's lock
// (OutboxLock), one per path in the process. Two stores that share a file each hold their own store
// lock and, inside it, the path lock, so a rewrite by one never drops a line that the other appended
// between the read and the rename. Nothing guards against two processes writing the same outbox.
//
// Files are created with mode 0600; every append and rewrite reaches the disk before it returns.
#pragma once

#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::tool_runtime {

// Lines longer than this (after trimming) are skipped by the readers.
inline constexpr size_t kMaxOutboxLine = 8 * 1024 * 1024;

// One line of the history and notes outboxes (the same shape).
struct HistoryOutboxEntry {
  int64_t id = 0;             // "id": the store's outbox sequence number, >= 1
  std::string op;             // "op": "upsert" or "delete"
  std::string local_id;       // "local_id": the record's identity at the data service
  int64_t rev = 0;            // "rev": the record's revision after this change
  std::string updated_at;     // "updated_at", left out when empty
  std::string ts;             // "ts": when the line was made
};
using NotesOutboxEntry = HistoryOutboxEntry;

// The line of `e` without its "\n": members in the order above, "<", ">", "&" escaped.
std::string EncodeOutboxLine(const HistoryOutboxEntry& e);
// Decodes one trimmed line into `out`; false when it is not a JSON object of that shape. A line that
// carries an "entity" member (a navigation line) does not decode as a history line.
bool DecodeOutboxLine(std::string_view line, HistoryOutboxEntry* out);

// The lock of one outbox path (by its absolute, lexically normal form), held by callers around
// every append and every read-modify-rename of that file. Never fails.
std::unique_lock<std::mutex> OutboxLock(const std::string& path);

// ---- The file layer (callers hold OutboxLock(path)) ----

// Appends `lines` (each without its "\n"). No lines: success without touching the file. The file is
// created with mode 0600; the data is forced to the disk before the call returns. An error leaves
// what already reached the file in it.
Status AppendOutboxLines(const std::string& path, const std::vector<std::string>& lines);

// The raw pieces of the file between line feeds, in file order, untrimmed; blank pieces are left out.
// A missing file gives an empty list; any other read error is returned.
Result<std::vector<std::string>> ReadOutboxRawLines(const std::string& path);

// Replaces the file's content by `lines` through "<path>.tmp" (mode 0600), forced to the disk and
// renamed over the outbox. A failure before the rename leaves the outbox as it was.
Status RewriteOutboxLines(const std::string& path, const std::vector<std::string>& lines);

// ---- Records ----

// Appends records of any type with an EncodeOutboxLine overload.
template <class T>
Status AppendOutboxRecords(const std::string& path, const std::vector<T>& records) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const T& r : records) lines.push_back(EncodeOutboxLine(r));
  return AppendOutboxLines(path, lines);
}

// The records of the file that decode (DecodeOutboxLine) and pass `filter` (which may complete the
// record), in file order. Pieces are trimmed; empty ones and ones longer than `max_line` bytes
// (0 or less: 8 MiB) are skipped, as are pieces that do not decode. A missing file gives an empty list.
template <class T>
Result<std::vector<T>> ReadOutboxRecords(const std::string& path, int64_t max_line,
                                         const std::function<bool(T&)>& filter);

// Replaces the file's content by `records`.
template <class T>
Status RewriteOutboxRecords(const std::string& path, const std::vector<T>& records) {
  std::vector<std::string> lines;
  lines.reserve(records.size());
  for (const T& r : records) lines.push_back(EncodeOutboxLine(r));
  return RewriteOutboxLines(path, lines);
}

// The history lines of an outbox: id >= 1, local id not blank, a missing "op" read as "upsert";
// navigation lines are passed over. Lines up to 8 MiB.
Result<std::vector<HistoryOutboxEntry>> ReadHistoryOutbox(const std::string& path);
// The notes outbox, read by the same rules.
Result<std::vector<NotesOutboxEntry>> ReadNotesOutbox(const std::string& path);

// Drops the history lines whose id is in `ids` and writes every other line back unchanged, byte for
// byte and in its place (navigation lines, lines this reader does not understand). The file is left
// alone when no line matches. Answers the number of lines dropped. Callers hold OutboxLock(path).
Result<size_t> RemoveHistoryLines(const std::string& path, const std::set<int64_t>& ids);
// Drops the history lines whose trimmed local id is in `local_ids`, by RemoveHistoryLines. Callers
// hold OutboxLock(path).
Status RemoveHistoryLinesOf(const std::string& path, const std::set<std::string>& local_ids);
// The highest id among the history lines; 0 when there are none or the file cannot be read. Takes
// OutboxLock(path) itself.
int64_t LastHistoryLineId(const std::string& path);

// ---- Implementation of the template ----

namespace detail {
std::string_view TrimLine(std::string_view s);
}

template <class T>
Result<std::vector<T>> ReadOutboxRecords(const std::string& path, int64_t max_line,
                                         const std::function<bool(T&)>& filter) {
  const size_t limit = max_line <= 0 ? kMaxOutboxLine : static_cast<size_t>(max_line);
  auto raw = TRY(ReadOutboxRawLines(path));
  std::vector<T> out;
  for (const std::string& piece : raw) {
    std::string_view line = detail::TrimLine(piece);
    if (line.empty() || line.size() > limit) continue;
    T rec{};
    if (!DecodeOutboxLine(line, &rec)) continue;
    if (filter && !filter(rec)) continue;
    out.push_back(std::move(rec));
  }
  return out;
}

}  // namespace pelora::tool_runtime
