/*
 * Builds audit records and appends each one to a file as a line of JSON. The entry builders leave
 * time and user empty; AppendToFile fills them in on its own copy, so a line carries the moment it
 * was written. Append only works out the path and hands over. No state is kept between calls: the
 * file is opened, written and closed each time, and a failure ends the call without a report.
 */
#include "foundation/audit/audit_log.h"

#include <fcntl.h>
#include <pwd.h>
#include <unistd.h>

#include <cerrno>
#include <cstdlib>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace pelora::foundation {
namespace {

constexpr size_t kRefFixDetailMax = 500;  // characters

}  // namespace

nlohmann::ordered_json ToJson(const Entry& e) {
  // The ordered type keeps members as inserted; nlohmann's plain json object would sort them by
  // name.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "time", e.Time);
  json::Put(j, "user", e.User);
  json::Put(j, "category", e.Category);
  json::PutOmitEmpty(j, "skill", e.Skill);
  json::PutOmitEmpty(j, "action", e.Action);
  json::PutOmitEmpty(j, "path", e.Path);
  json::PutOmitEmpty(j, "detail", e.Detail);
  json::Put(j, "result", e.Result);
  json::PutOmitEmpty(j, "duration_ms", e.DurationMs);
  return j;
}

std::string LogPath(std::string_view data_dir) { return paths::Join({data_dir, "logs", "skill_audit.jsonl"}); }

std::string currentUser() {
  // sysconf gives -1 when the system names no size, and 16384 bytes are used instead.
  long size = ::sysconf(_SC_GETPW_R_SIZE_MAX);
  std::string buf(size > 0 ? static_cast<size_t>(size) : 16384, '\0');
  passwd pw{};
  passwd* found = nullptr;
  // getpwuid_r returns 0 with found left null when the user has no entry, so both are tested. The
  // name points into buf and is copied into the returned string before buf goes away.
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found && found->pw_name &&
      *found->pw_name) {
    return found->pw_name;
  }
  if (const char* u = std::getenv("USER"); u && *u) return u;
  return "unknown";
}

void AppendToFile(const std::string& path, const Entry& e, Clock& clock) {
  Entry line = e;
  if (line.Time.empty()) line.Time = format::FormatRFC3339Local(clock.Now());
  if (line.User.empty()) line.User = currentUser();
  std::string bytes;
  // Anything thrown while the JSON is built ends the call before the file is created or opened.
  try {
    bytes = json::Dump(ToJson(line));
  } catch (...) {
    return;
  }
  bytes += '\n';
  std::error_code ec;
  std::filesystem::path p(path);
  // A bare file name has no parent folder to create.
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return;
  }
  // O_APPEND makes the system place each write at the current end of the file, whoever else has
  // extended it. O_CLOEXEC keeps the descriptor out of programs started meanwhile.
  int fd = ::open(path.c_str(), O_WRONLY | O_APPEND | O_CREAT | O_CLOEXEC, 0644);
  if (fd < 0) return;
  // One write call per line, so that concurrent appenders never interleave inside a line.
  ssize_t n;
  // Repeats only a call that a signal interrupted before any byte was written.
  do {
    n = ::write(fd, bytes.data(), bytes.size());
  } while (n < 0 && errno == EINTR);
  ::close(fd);
}

void Append(std::string_view data_dir, const Entry& e, Clock& clock) { AppendToFile(LogPath(data_dir), e, clock); }

Entry PluginDataPushEntry(std::string_view plugin_id, std::string_view entity, std::string_view idempotency_key,
                          int64_t records, int64_t applied, int64_t skipped, int64_t conflicts,
                          std::string_view result) {
  Entry e;
  e.Category = "plugin_data";
  e.Skill = std::string(plugin_id);
  e.Action = "data.push";
  e.Detail = fmt::format("entity={} key={} records={} applied={} skipped={} conflicts={}", entity, idempotency_key,
                         records, applied, skipped, conflicts);
  e.Result = std::string(result);
  return e;
}

Entry PluginDataAckEntry(std::string_view plugin_id, std::string_view entity, int64_t removed) {
  Entry e;
  e.Category = "plugin_data";
  e.Skill = std::string(plugin_id);
  e.Action = "data.ack";
  e.Detail = fmt::format("entity={} removed={}", entity, removed);
  e.Result = "ok";
  return e;
}

Entry FileOpEntry(std::string_view action, std::string_view path, std::string_view detail, std::string_view result) {
  Entry e;
  e.Category = "file_op";
  e.Action = std::string(action);
  e.Path = std::string(path);
  e.Detail = std::string(detail);
  e.Result = std::string(result);
  return e;
}

Entry RefFixEntry(const std::vector<std::string>& repairs) {
  Entry e;
  e.Category = "arch_ctx";
  e.Skill = "archassist";
  e.Action = "ref_fix";
  std::string detail = text::Join(repairs, "; ");
  // Counted in code points: 620 are cut to the first 500, exactly 500 stay as they are. Cutting
  // the bytes instead could split a multi-byte character.
  if (text::RuneCount(detail) > kRefFixDetailMax) {
    std::u32string runes = text::DecodeUtf8(detail);
    runes.resize(kRefFixDetailMax);
    detail = text::EncodeUtf8(runes);
  }
  e.Detail = std::move(detail);
  e.Result = "ok";
  return e;
}

}  // namespace pelora::foundation
