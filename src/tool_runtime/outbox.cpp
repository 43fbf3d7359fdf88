/*
 * Appends, reads and prunes files of pending changes, one JSON object per line. Both kinds of
 * write end in writeLinesAndClose: an append goes straight to the outbox, a rewrite to a temporary
 * file that is then renamed over it. Reading goes from raw pieces through DecodeOutboxLine and
 * historyFilter to records, while removal keeps the raw pieces so that surviving lines are never
 * encoded again. Apart from LastHistoryLineId the functions do not lock, so a caller must hold
 * OutboxLock across the whole read and rewrite.
 */
#include "tool_runtime/outbox.h"

#include "foundation/config/file_io.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <map>
#include <memory>

#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/text.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime {
namespace {

Error errnoError(std::string_view op, const std::string& path, int err) {
  return Error::Tagged("errno", err, Errorf("{} {}: {}", op, path, std::strerror(err)));
}

Status writeAll(int fd, const std::string& path, std::string_view data) {
  while (!data.empty()) {
    ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write", path, errno));
    }
    // A write may take only part of the data; the loop goes on with the rest.
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

// Writes the lines to an open file, forces them to the disk and closes the file; the first failure
// is returned after the file was closed.
Status writeLinesAndClose(int fd, const std::string& path, const std::vector<std::string>& lines) {
  // Joined into one buffer so that the lines normally go out in a single write call.
  std::string buf;
  size_t total = 0;
  for (const auto& l : lines) total += l.size() + 1;
  buf.reserve(total);
  for (const auto& l : lines) {
    buf.append(l);
    buf.push_back('\n');
  }
  Status st = writeAll(fd, path, buf);
  if (st && ::fdatasync(fd) != 0) st = Fail(errnoError("sync", path, errno));
  // The close stands first in the condition so that it runs even after a failure; its own error is
  // reported only when nothing failed before.
  if (::close(fd) != 0 && st) st = Fail(errnoError("close", path, errno));
  return st;
}

// Also completes the record, so it must run before `op` is used. The local id is tested trimmed
// but kept as it was.
bool historyFilter(HistoryOutboxEntry& e) {
  if (e.id < 1) return false;
  if (text::TrimSpace(e.local_id).empty()) return false;
  if (e.op.empty()) e.op = "upsert";
  return true;
}

// The id that a line in this layer's own form begins with ({"id":N,...), or nullopt for any other
// line. Lets a rewrite keep the many lines it does not drop without decoding them.
std::optional<int64_t> leadingId(std::string_view line) {
  static constexpr std::string_view kHead = "{\"id\":";
  if (!line.starts_with(kHead)) return std::nullopt;
  line.remove_prefix(kHead.size());
  int64_t v = 0;
  auto [end, ec] = std::from_chars(line.data(), line.data() + line.size(), v);
  // The comma proves that the whole number was read: 12.5 stops at the "." and gives nullopt,
  // which sends the line to the full decoder.
  if (ec != std::errc() || end == line.data() + line.size() || *end != ',') return std::nullopt;
  return v;
}

}  // namespace

namespace detail {
// Lets the template in the header trim without including runtime/text.h there.
std::string_view TrimLine(std::string_view s) { return text::TrimSpace(s); }
}  // namespace detail

std::string EncodeOutboxLine(const HistoryOutboxEntry& e) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  // "id" must stay the first member, because leadingId recognises only lines that begin with it.
  json::Put(j, "id", e.id);
  json::Put(j, "op", e.op);
  json::Put(j, "local_id", e.local_id);
  json::Put(j, "rev", e.rev);
  json::PutOmitEmpty(j, "updated_at", e.updated_at);
  json::Put(j, "ts", e.ts);
  return json::Dump(j);
}

bool DecodeOutboxLine(std::string_view line, HistoryOutboxEntry* out) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return false;
  if (parsed->contains("entity")) return false;
  json::FieldReader r(*parsed, "historyOutboxEntry");
  HistoryOutboxEntry e;
  r.Read("id", e.id);
  r.Read("op", e.op);
  r.Read("local_id", e.local_id);
  r.Read("rev", e.rev);
  r.Read("updated_at", e.updated_at);
  r.Read("ts", e.ts);
  // Checked once after all the fields; on failure `out` is left untouched.
  if (!r.ok()) return false;
  *out = std::move(e);
  return true;
}

std::unique_lock<std::mutex> OutboxLock(const std::string& path) {
  // One mutex per outbox path for the life of the process; the map only grows by the handful of
  // outbox files a tool has.
  static std::mutex registry_mu;
  static std::map<std::string, std::unique_ptr<std::mutex>> registry;
  std::error_code ec;
  // Different spellings such as "a/../x" and "x" must reach the same mutex. Symbolic links are not
  // resolved.
  std::string key = std::filesystem::absolute(path, ec).lexically_normal().string();
  if (ec) key = path;
  std::mutex* mu = nullptr;
  {
    std::lock_guard lock(registry_mu);
    auto& slot = registry[key];
    if (!slot) slot = std::make_unique<std::mutex>();
    // The pointer outlives the registry lock because entries are never erased. Releasing that lock
    // before waiting below keeps a busy path from blocking the others.
    mu = slot.get();
  }
  return std::unique_lock<std::mutex>(*mu);
}

Status AppendOutboxLines(const std::string& path, const std::vector<std::string>& lines) {
  if (lines.empty()) return Ok();
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return Fail(errnoError("open", path, errno));
  return writeLinesAndClose(fd, path, lines);
}

Result<std::vector<std::string>> ReadOutboxRawLines(const std::string& path) {
  auto read = foundation::ReadWholeFile(path);
  if (!read) {
    if (foundation::IsNotExist(read.error())) return std::vector<std::string>{};
    return Fail(read.error());
  }
  const std::string& data = *read;
  std::vector<std::string> out;
  size_t start = 0;
  // The empty piece after the final line feed is dropped as blank; a last line without a line feed
  // is still returned.
  while (start <= data.size()) {
    size_t nl = data.find('\n', start);
    if (nl == std::string::npos) nl = data.size();
    std::string_view piece(data.data() + start, nl - start);
    if (!text::TrimSpace(piece).empty()) out.emplace_back(piece);
    start = nl + 1;
  }
  return out;
}

Status RewriteOutboxLines(const std::string& path, const std::vector<std::string>& lines) {
  const std::string tmp = path + ".tmp";
  // O_TRUNC clears what an interrupted rewrite left behind, and O_NOFOLLOW refuses a symbolic link
  // at that name. The name is fixed, so two rewrites of one path must not overlap.
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC | O_NOFOLLOW, kPrivateFileMode);
  if (fd < 0) return Fail(errnoError("open", tmp, errno));
  TRY(writeLinesAndClose(fd, tmp, lines));
  // Comes after the sync, so the outbox name never points to content that is only partly written.
  if (::rename(tmp.c_str(), path.c_str()) != 0) return Fail(errnoError("rename", tmp, errno));
  return Ok();
}

Result<std::vector<HistoryOutboxEntry>> ReadHistoryOutbox(const std::string& path) {
  return ReadOutboxRecords<HistoryOutboxEntry>(path, static_cast<int64_t>(kMaxOutboxLine), historyFilter);
}

Result<std::vector<NotesOutboxEntry>> ReadNotesOutbox(const std::string& path) {
  return ReadOutboxRecords<NotesOutboxEntry>(path, static_cast<int64_t>(kMaxOutboxLine), historyFilter);
}

Result<size_t> RemoveHistoryLines(const std::string& path, const std::set<int64_t>& ids) {
  if (ids.empty()) return size_t{0};
  auto raw = TRY(ReadOutboxRawLines(path));
  std::vector<std::string> keep;
  keep.reserve(raw.size());
  size_t dropped = 0;
  for (std::string& piece : raw) {
    std::string_view line = detail::TrimLine(piece);
    // With ids {5}, a line starting with id 4 is kept at once. One starting with 5 must still be
    // decoded, as it may be a navigation line with the same number.
    if (auto lead = leadingId(line); lead && !ids.contains(*lead)) {
      keep.push_back(std::move(piece));
      continue;
    }
    HistoryOutboxEntry e;
    // The same tests as in ReadHistoryOutbox, so a line that the reader skips is never dropped.
    if (line.size() <= kMaxOutboxLine && DecodeOutboxLine(line, &e) && historyFilter(e) && ids.contains(e.id)) {
      ++dropped;
      continue;
    }
    keep.push_back(std::move(piece));
  }
  if (dropped == 0) return size_t{0};
  TRY(RewriteOutboxLines(path, keep));
  return dropped;
}

Status RemoveHistoryLinesOf(const std::string& path, const std::set<std::string>& local_ids) {
  auto lines = TRY(ReadHistoryOutbox(path));
  std::set<int64_t> ids;
  for (const auto& l : lines) {
    // Only the line's id is trimmed, so `local_ids` must hold trimmed values. Removal then goes by
    // number, which relies on ids being unique among the history lines.
    if (local_ids.contains(std::string(text::TrimSpace(l.local_id)))) ids.insert(l.id);
  }
  TRY(RemoveHistoryLines(path, ids));
  return Ok();
}

int64_t LastHistoryLineId(const std::string& path) {
  // The mutex is not recursive, so a thread that already holds this path's lock must not call
  // this.
  auto olock = OutboxLock(path);
  auto lines = ReadHistoryOutbox(path);
  int64_t last = 0;
  if (!lines) return last;
  for (const auto& l : *lines) last = std::max(last, l.id);
  return last;
}

}  // namespace pelora::tool_runtime
