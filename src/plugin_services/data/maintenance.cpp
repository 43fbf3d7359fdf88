/*
 * Looks after the plugin data store: it audits the search index and the old per-plugin databases,
 * takes and prunes snapshots, and puts a snapshot back in place of the store. A restore has two
 * halves joined by a marker file: ScheduleRestore checks the snapshot and writes the marker, and
 * ApplyPendingRestore acts on it at start, before the store is opened, because it renames the
 * database file. RecoverDamagedStore needs no marker and picks the newest snapshot that passes its
 * checks. Files are brought into place by the same pattern: write under a temporary name, sync,
 * give the final name, sync the folder.
 */
#include "plugin_services/data/maintenance.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "plugin_services/data/repository.h"
#include "plugin_services/data/search_projection.h"
#include "plugin_services/data/service.h"

namespace pelora::plugin_services {

namespace fs = std::filesystem;

namespace {

// Long enough to outlast a short write by another connection, while an audit of a database held
// open for longer still ends and can report it as locked.
constexpr int kReadOnlyBusyMs = 1500;
constexpr size_t kKeepSnapshots = 5;

// Takes the error number as a value, so callers can save errno before cleanup calls that might
// overwrite it.
Error Errno(std::string_view what, int err) { return Error::New(fmt::format("{}: {}", what, std::strerror(err))); }

// Fixed width with the year first, so names that differ only in this stamp sort by the local time
// in it: "20240305-101500" comes before "20240305-101501". The listing, the pruning and the
// recovery rely on that. Its resolution is one second.
std::string Stamp(WallTime t) { return format::FormatLocal(t, "%Y%m%d-%H%M%S"); }

// Uses lstat, so a dangling symbolic link counts as present. Any failure, not just a missing file,
// counts as absent.
bool Exists(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

// A read-only connection that waits up to 1.5 s on a writer's lock. The path is a file name, never a
// URI, so "?" or "#" in it cannot change what is opened.
Result<std::unique_ptr<sqlite::Connection>> OpenReadOnly(const std::string& path) {
  sqlite::OpenOptions o;
  // With both options set this way, checking a wrong path cannot leave a new empty database
  // behind.
  o.read_only = true;
  o.create = false;
  o.busy_timeout_ms = kReadOnlyBusyMs;
  return sqlite::Connection::Open(path, o);
}

Status SyncFd(int fd, const std::string& path) {
  if (::fsync(fd) != 0) return Fail(Errno(fmt::format("sync {}", path), errno));
  return Ok();
}

// Flushes a folder's entries (a rename or link inside it) to disk; best effort where the file system
// does not support it.
void SyncDir(const std::string& dir) {
  int fd = ::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (fd < 0) return;
  (void)::fsync(fd);  // a folder that cannot be synced still holds the entry; nothing better to do
  ::close(fd);
}

// Copies `src` to `dst` (created or truncated, mode 0600) and syncs it; the target's close error is
// answered too, since a write can surface there.
Status CopyFileSynced(const std::string& src, const std::string& dst) {
  int in = ::open(src.c_str(), O_RDONLY | O_CLOEXEC);
  if (in < 0) return Fail(Errno(fmt::format("open {}", src), errno));
  int out = ::open(dst.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (out < 0) {
    // Saved first, because the close that follows may change errno.
    const int e = errno;
    ::close(in);
    return Fail(Errno(fmt::format("open {}", dst), e));
  }
  auto copy = [&]() -> Status {
    std::vector<char> buf(1 << 20);
    for (;;) {
      ssize_t n = ::read(in, buf.data(), buf.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(Errno(fmt::format("read {}", src), errno));
      }
      if (n == 0) break;
      // A write may take less than it was given. If 1,048,576 bytes were read and 400,000 written,
      // the next round offers the remaining 648,576 from that offset.
      for (ssize_t off = 0; off < n;) {
        ssize_t w = ::write(out, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0) {
          if (errno == EINTR) continue;
          return Fail(Errno(fmt::format("write {}", dst), errno));
        }
        off += w;
      }
    }
    // Synced before the caller renames the copy, so the final name does not come to stand for data
    // still held only in memory.
    return SyncFd(out, dst);
  }();
  ::close(in);
  // The close error is reported only if the copy had succeeded; otherwise the earlier error, which
  // is nearer the cause, is kept.
  if (::close(out) != 0 && copy) return Fail(Errno(fmt::format("close {}", dst), errno));
  return copy;
}

Result<SnapshotInfo> SnapshotInfoOf(const std::string& path) {
  struct stat st{};
  if (::stat(path.c_str(), &st) != 0) return Fail(Errno(fmt::format("stat {}", path), errno));
  SnapshotInfo info;
  info.Name = fs::path(path).filename().string();
  info.Path = path;
  info.Size = static_cast<int64_t>(st.st_size);
  // The creation time is the file's modification time in whole seconds, not the stamp in its name,
  // so touching a snapshot changes it without changing its place in the list.
  info.CreatedAt = format::FormatRFC3339Local(WallTime(std::chrono::seconds(st.st_mtim.tv_sec)));
  return info;
}

// Checks that `path` is a plugin data store: it exists, opens, has the notes table and a schema
// version (whose value is not compared).
Status ValidateSnapshot(const std::string& path) {
  if (!Exists(path)) return Fail(Errno(fmt::format("快照不存在: stat {}", path), ENOENT));
  auto db = OpenReadOnly(path);
  if (!db) {
    // Opening reads the schema catalogue, so a file that is not a database fails here, on the check
    // the catalogue query would otherwise make.
    if (sqlite::IsCorrupt(db.error())) return Fail(Wrap(db.error(), "校验快照失败"));
    return Fail(Wrap(db.error(), "打开快照失败"));
  }
  auto tables = (*db)->QueryInt64("SELECT COUNT(*) FROM sqlite_master WHERE type = 'table' AND name = 'plugin_notes'");
  if (!tables) return Fail(Wrap(tables.error(), "校验快照失败"));
  // The count query returns a row even when nothing matches, so a valid SQLite file without the
  // notes table shows up as 0 here and not as an error.
  if (tables->value_or(0) == 0) return Fail("快照不是有效的插件数据主库（缺少业务表）");
  auto version = (*db)->QueryText("SELECT value FROM data_meta WHERE key = 'schema_version'");
  if (!version) return Fail(Wrap(version.error(), "快照缺少结构版本"));
  // Two cases are kept apart: the query above fails when the table is missing, while a table
  // without this row gives an empty result.
  if (!*version) return Fail("快照缺少结构版本: sql: no rows in result set");
  return Ok();
}

// The marker's text; nullopt when there is none.
Result<std::optional<std::string>> ReadMarkerText(const std::string& path) {
  auto text = foundation::ReadWholeFile(path);
  if (!text) {
    // A missing marker is the normal case and not an error. Other read failures are passed on, so
    // an unreadable marker is not mistaken for "nothing scheduled".
    if (foundation::IsNotExist(text.error())) return std::optional<std::string>{};
    return Fail(text.error());
  }
  return std::optional<std::string>(std::move(*text));
}

Result<PendingRestore> ParseMarker(std::string_view text) {
  auto j = TRY(json::Parse(text));
  // Valid JSON of another kind, such as a bare string or an array, is refused here with its type
  // named.
  if (!j.is_object()) return Failf("want an object, got {}", j.type_name());
  PendingRestore p;
  TRY(FromJson(j, &p));
  return p;
}

// ---- audit ----

using KeySets = std::map<std::string, std::set<std::string>>;

// Compares two sets of keys per plugin: those the stored records should produce and those found in
// the full-text table. The local id and a non-empty payload go into the same set, so the figures
// count distinct keys, not rows. A record with id "7" and payload "n7" adds two keys, and one
// whose payload equals its id adds one.
Result<std::vector<IndexHealth>> IndexHealthOf(sqlite::Connection& db) {
  auto rows = TRY(LoadIndexableRows(db));
  KeySets expected, indexed;
  for (const auto& row : rows) {
    auto item = SearchItemForRecord(row.PluginID, row.Entity, row.Rec);
    // Records that yield no search item are not expected in the index, so they must not count as
    // missing.
    if (!item) continue;
    auto& keys = expected[row.PluginID];
    keys.insert(row.Rec.LocalID);
    if (!item->Payload.empty()) keys.insert(item->Payload);
  }
  auto q = db.Prepare("SELECT source, local_id, payload FROM plugin_items_fts");
  if (!q) return Fail(Wrap(q.error(), "scan plugin_items_fts"));
  for (;;) {
    auto more = q->Step();
    if (!more) return Fail(Wrap(more.error(), "scan plugin_items_fts row"));
    if (!*more) break;
    auto& keys = indexed[q->ColumnText(0)];
    keys.insert(q->ColumnText(1));
    std::string payload = q->ColumnText(2);
    if (!payload.empty()) keys.insert(std::move(payload));
  }
  // The union of both sides, so a plugin whose records are all unindexed is reported, and so is
  // one whose index entries outlived its records.
  std::set<std::string> ids;
  for (const auto& [id, _] : expected) ids.insert(id);
  for (const auto& [id, _] : indexed) ids.insert(id);
  std::vector<IndexHealth> out;
  static const std::set<std::string> kNone;
  for (const auto& id : ids) {  // std::set<std::string> orders by bytes
    auto e = expected.find(id);
    auto i = indexed.find(id);
    const auto& ek = e == expected.end() ? kNone : e->second;
    const auto& ik = i == indexed.end() ? kNone : i->second;
    IndexHealth h;
    h.PluginID = id;
    h.Expected = static_cast<int64_t>(ek.size());
    h.Indexed = static_cast<int64_t>(ik.size());
    // Membership is compared, not size. Expected {a,b,c} against indexed {b,c,d} gives 1 missing
    // and 1 extra, although both sides hold three keys.
    for (const auto& k : ek) h.Missing += ik.contains(k) ? 0 : 1;
    for (const auto& k : ik) h.Extra += ek.contains(k) ? 0 : 1;
    out.push_back(std::move(h));
  }
  return out;
}

// Describes one kind of old database: the label to show, the table to count in it, and the tables
// of the main store whose rows are added up for the comparison.
struct LegacyKind {
  std::string_view Label;
  std::string_view Table;
  std::vector<std::string_view> MainTables;
};

const LegacyKind kNav{"网址导航", "sites", {"plugin_links", "plugin_link_categories"}};
const LegacyKind kNotes{"笔记", "notes", {"plugin_notes"}};
const LegacyKind kHistory{"剪切历史", "history", {"plugin_history"}};

// Reports on one old database without changing it. Trouble with the file becomes a state and a
// note instead of an error, so one bad database does not end the audit of the others.
LegacySource AuditLegacyDB(Repository* repo, const std::string& plugin_id, const LegacyKind& kind,
                           const std::string& path) {
  LegacySource src;
  src.PluginID = plugin_id;
  src.Label = std::string(kind.Label);
  src.Path = path;
  if (!Exists(path)) {
    src.State = "missing";
    src.Note = "本地库不存在（可能已随升级迁移或插件未安装）";
    return src;
  }
  // Set early as a provisional state. A locked or corrupt result below replaces it, while a
  // successful count keeps it.
  if (Exists(path + ".migrated")) src.State = "migrated";
  auto db = OpenReadOnly(path);
  if (!db) {
    // The open reads the schema: a lock held by the plugin shows there as busy.
    if (sqlite::IsBusy(db.error())) {
      src.State = "locked";
      src.Note = "本地库被占用，关闭插件后重试";
    } else {
      src.State = "corrupt";
      src.Note = db.error().Text();
    }
    return src;
  }
  // Table names cannot be bound as SQL parameters. These are formatted in from the constants
  // above, while the plugin id is bound as a value in the main store's query.
  auto legacy = (*db)->QueryInt64(fmt::format("SELECT COUNT(*) FROM {}", kind.Table));
  if (!legacy) {
    src.State = "corrupt";
    src.Note = fmt::format("读取 {} 失败: {}", kind.Table, legacy.error().Text());
    return src;
  }
  src.LegacyRows = legacy->value_or(0);
  if (src.State.empty()) src.State = "ok";
  // Without a repository the old rows are still counted, but nothing is compared.
  if (repo == nullptr) return src;
  // Turns false as soon as one table cannot be counted. A partial sum would make rows look missing
  // that were merely not counted.
  bool counted = true;
  bool read = false;
  (void)repo->WithReadConnection([&](sqlite::Connection& main) -> Status {
    read = true;
    for (auto table : kind.MainTables) {
      // Rows with a deletion time are left out, so only live rows of this plugin are compared.
      auto q = main.Prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE plugin_id = ?1 AND deleted_at = ''", table));
      if (!q || !q->Bind(1, plugin_id)) {
        counted = false;
        break;
      }
      auto row = q->Step();
      if (!row || !*row) {
        counted = false;
        break;
      }
      src.MainRows += q->ColumnInt64(0);
    }
    return Ok();
  });
  // A store that could not be read compares nothing: its zero rows are unknown, not missing.
  if (!read) counted = false;
  // With 12 old rows and 9 in the main store, 3 are missing. With as many or more in the main
  // store the figure stays 0, since users can add rows after a migration.
  if (counted && src.MainRows < src.LegacyRows) src.Missing = src.LegacyRows - src.MainRows;
  return src;
}

// Follows symbolic links and answers false on an error instead of throwing.
bool IsDir(const fs::path& p) {
  std::error_code ec;
  return fs::is_directory(p, ec);
}

}  // namespace

// Walks the plugin folders in name order, so that two audits list their sources alike. A plugins
// folder that does not exist gives an empty list; one that cannot be read is an error.
Result<std::vector<LegacySource>> AuditLegacySources(Repository* repo, const std::string& plugins_dir) {
  std::vector<std::string> names;
  std::error_code ec;
  fs::directory_iterator it(plugins_dir, ec);
  if (ec) {
    if (ec == std::errc::no_such_file_or_directory) return std::vector<LegacySource>{};
    return Fail(Error::New(fmt::format("read {}: {}", plugins_dir, ec.message())));
  }
  for (const auto& entry : it) {
    if (IsDir(entry.path())) names.push_back(entry.path().filename().string());
  }
  std::sort(names.begin(), names.end());
  std::vector<LegacySource> out;
  for (const auto& name : names) {
    const std::string dir = paths::Join(plugins_dir, name);
    // The two fixed names are reported even when their database is gone, which yields the
    // "missing" state. A history database can sit in any plugin's folder and is reported only
    // where it exists, so one folder may produce two entries.
    if (name == "nav") out.push_back(AuditLegacyDB(repo, name, kNav, paths::Join(dir, "nav.db")));
    if (name == "notes") out.push_back(AuditLegacyDB(repo, name, kNotes, paths::Join(dir, "notes.db")));
    const std::string history = paths::Join(paths::Join(dir, "runtime_cache"), "history.db");
    if (Exists(history)) out.push_back(AuditLegacyDB(repo, name, kHistory, history));
  }
  return out;
}


// ---- records as JSON ----

nlohmann::ordered_json ToJson(const SnapshotInfo& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "name", v.Name);
  json::Put(o, "path", v.Path);
  json::Put(o, "size", v.Size);
  json::Put(o, "created_at", v.CreatedAt);
  return o;
}

// Reads the keys that the PendingRestore writer below puts out. The two must change together,
// because a marker written in one run is read in a later one.
Status FromJson(const nlohmann::json& j, PendingRestore* out) {
  json::FieldReader r(j, "PendingRestore");
  r.Read("snapshot", out->Snapshot);
  r.Read("scheduled_at", out->ScheduledAt);
  return r.Finish();
}

nlohmann::ordered_json ToJson(const PendingRestore& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "snapshot", v.Snapshot);
  json::Put(o, "scheduled_at", v.ScheduledAt);
  return o;
}

nlohmann::ordered_json ToJson(const IndexHealth& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "plugin_id", v.PluginID);
  json::Put(o, "expected", v.Expected);
  json::Put(o, "indexed", v.Indexed);
  json::Put(o, "missing", v.Missing);
  json::Put(o, "extra", v.Extra);
  return o;
}

nlohmann::ordered_json ToJson(const LegacySource& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "plugin_id", v.PluginID);
  json::Put(o, "label", v.Label);
  json::Put(o, "path", v.Path);
  json::Put(o, "state", v.State);
  json::Put(o, "legacy_rows", v.LegacyRows);
  json::Put(o, "main_rows", v.MainRows);
  json::Put(o, "missing", v.Missing);
  json::Put(o, "note", v.Note);
  return o;
}

nlohmann::ordered_json ToJson(const AuditReport& v) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "generated_at", v.GeneratedAt);
  json::Put(o, "db_path", v.DBPath);
  json::Put(o, "db_bytes", v.DBBytes);
  // The lists are built as arrays from the start, so an empty one is sent as [] and not as null.
  auto health = nlohmann::ordered_json::array();
  for (const auto& h : v.Health) health.push_back(ToJson(h));
  o["index_health"] = std::move(health);
  auto sources = nlohmann::ordered_json::array();
  for (const auto& s : v.Sources) sources.push_back(ToJson(s));
  o["sources"] = std::move(sources);
  auto warnings = nlohmann::ordered_json::array();
  for (const auto& w : v.Warnings) warnings.push_back(w);
  o["warnings"] = std::move(warnings);
  return o;
}

// ---- Maintenance ----

Maintenance::Maintenance(std::shared_ptr<Service> svc, std::string db_path, const std::string& data_root,
                         std::shared_ptr<foundation::Logger> logger, Clock* clock)
    : svc_(std::move(svc)),
      db_path_(std::move(db_path)),
      app_data_dir_(fs::path(db_path_).parent_path().string()),
      plugins_dir_(paths::Join(data_root, "plugins")),
      logger_(std::move(logger)),
      clock_(clock) {}

// Derived from the folder of the database file. RecoverDamagedStore builds the same path from its
// own data folder argument, so that argument must name the folder that holds the database.
std::string Maintenance::SnapshotDir() const { return paths::Join(app_data_dir_, std::string(kSnapshotDirName)); }

Result<AuditReport> Maintenance::Audit() {
  if (!svc_ || !svc_->repository()) return Fail(PluginDataServiceMissing());
  AuditReport r;
  r.GeneratedAt = format::FormatRFC3339Local(clock().Now());
  r.DBPath = db_path_;
  struct stat st{};
  // Counts the main file alone, without the write-ahead log. A failed stat is not an error for the
  // audit.
  if (::stat(db_path_.c_str(), &st) == 0) r.DBBytes = static_cast<int64_t>(st.st_size);
  Repository* repo = svc_->repository().get();
  std::vector<IndexHealth> health;
  // A failure to read the index fails the whole audit, unlike a failure in one of the old
  // databases, which only colours its own entry.
  TRY(repo->WithReadConnection([&](sqlite::Connection& db) -> Status {
    health = TRY(IndexHealthOf(db));
    return Ok();
  }));
  r.Health = std::move(health);
  for (const auto& h : r.Health) {
    if (h.Missing > 0 || h.Extra > 0) {
      r.Warnings.push_back(
          fmt::format("插件 {} 搜索投影偏差：缺失 {} 条、多余 {} 条，可执行重建", h.PluginID, h.Missing, h.Extra));
    }
  }
  // Called after the read callback has ended, since each old database that can be counted asks the
  // repository for a read connection of its own.
  r.Sources = TRY(AuditLegacySources(repo, plugins_dir_));
  for (const auto& s : r.Sources) {
    if (s.Missing > 0) r.Warnings.push_back(fmt::format("插件 {} 仍有 {} 条本地数据未进入主库", s.PluginID, s.Missing));
  }
  return r;
}

Result<int64_t> Maintenance::RebuildSearchProjection() {
  if (!svc_) return Fail(PluginDataServiceMissing());
  return svc_->RebuildSearchProjection();
}

// Works in order: copy into a temporary file, sync it, link it to its final name, drop the
// temporary name, then prune. The listing therefore never shows a half-written snapshot.
Result<SnapshotInfo> Maintenance::CreateSnapshot() {
  if (!svc_ || !svc_->repository()) return Fail(PluginDataServiceMissing());
  const std::string dir = SnapshotDir();
  // An existing folder is fine. Just one level is created, so the data folder itself must already
  // exist.
  if (::mkdir(dir.c_str(), 0700) != 0 && errno != EEXIST) {
    return Fail(Errno(fmt::format("create snapshot dir: mkdir {}", dir), errno));
  }
  const std::string name = fmt::format("{}{}.db", kSnapshotPrefix, Stamp(clock().Now()));
  const std::string path = paths::Join(dir, name);
  // Written beside its name under one the listing passes over, so a crash mid-way lists nothing.
  const std::string tmp = path + ".tmp";
  auto vacuum = [&]() -> Status {
    // An early answer that spares the cost of a copy. The link in the publish step still decides
    // if another call creates the name in between.
    if (Exists(path)) return Fail(Error::New(fmt::format("output file already exists: {}", path)));
    return svc_->repository()->WithReadConnection([&](sqlite::Connection& db) -> Status {
      ::unlink(tmp.c_str());  // a leftover of a crashed snapshot would make VACUUM INTO refuse
      return db.Exec("VACUUM INTO ?1", tmp);
    });
  };
  auto publish = [&]() -> Status {
    int fd = ::open(tmp.c_str(), O_RDONLY | O_CLOEXEC);
    if (fd < 0) return Fail(Errno(fmt::format("open {}", tmp), errno));
    // The copy was written by SQLite, so it is reopened here only to flush its data before it gets
    // its final name.
    auto synced = SyncFd(fd, tmp);
    ::close(fd);
    TRY(synced);
    // link() never replaces: a snapshot taken in the same second by another call keeps its file.
    if (::link(tmp.c_str(), path.c_str()) != 0) return Fail(Errno(fmt::format("link {}", path), errno));
    return Ok();
  };
  auto made = vacuum();
  // After a successful link the file has two names, so the unlink that follows removes only the
  // temporary one. After a failure the same line clears up the partial copy.
  if (made) made = publish();
  ::unlink(tmp.c_str());
  if (!made) return Fail(Wrap(made.error(), "vacuum into snapshot"));
  SyncDir(dir);
  if (auto list = ListSnapshots(); list) {
    // The list is newest first, so entries from index 5 on are the oldest. With seven snapshots,
    // indexes 5 and 6 go.
    for (size_t i = kKeepSnapshots; i < list->size(); ++i) ::unlink((*list)[i].Path.c_str());  // pruning is best effort
  }
  return SnapshotInfoOf(path);
}

Result<std::vector<SnapshotInfo>> Maintenance::ListSnapshots() {
  std::vector<SnapshotInfo> out;
  std::error_code ec;
  fs::directory_iterator it(SnapshotDir(), ec);
  if (ec) {
    // No snapshot folder means that none was ever taken, which is an empty list and not an error.
    if (ec == std::errc::no_such_file_or_directory) return out;
    return Fail(Error::New(fmt::format("read {}: {}", SnapshotDir(), ec.message())));
  }
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (IsDir(entry.path()) || !name.starts_with(kSnapshotPrefix) || !name.ends_with(".db")) continue;
    // An entry that cannot be read, for instance one pruned by another call in the meantime, is
    // left out and does not fail the listing.
    if (auto info = SnapshotInfoOf(entry.path().string()); info) out.push_back(std::move(*info));
  }
  // Sorted by name, newest stamp first. CreateSnapshot's pruning depends on this order.
  std::sort(out.begin(), out.end(), [](const SnapshotInfo& a, const SnapshotInfo& b) { return a.Name > b.Name; });
  return out;
}

Status Maintenance::ScheduleRestore(const std::string& name) {
  const std::string trimmed(text::TrimSpace(name));
  // The name is joined to the snapshot folder, so it has to be a bare file name: "a/b.db" is
  // refused.
  if (trimmed.empty() || trimmed.find_first_of("/\\") != std::string::npos ||
      fs::path(trimmed).filename().string() != trimmed) {
    return Fail(Error::New(fmt::format("非法快照名: {}", trimmed)));
  }
  const std::string path = paths::Join(SnapshotDir(), trimmed);
  // Checked before the marker is written, so the caller hears of a bad snapshot now and not at the
  // next start.
  TRY(ValidateSnapshot(path));
  nlohmann::ordered_json o = ToJson(PendingRestore{path, format::FormatRFC3339Local(clock().Now())});
  return foundation::WriteFileAtomic(paths::Join(app_data_dir_, std::string(kRestoreMarkerName)), json::Dump(o), 0600);
}

Result<std::optional<PendingRestore>> Maintenance::GetPendingRestore() {
  auto text = TRY(ReadMarkerText(paths::Join(app_data_dir_, std::string(kRestoreMarkerName))));
  if (!text) return std::optional<PendingRestore>{};
  auto p = ParseMarker(*text);
  // The marker is left in place here. ApplyPendingRestore is the one that discards a marker it
  // cannot parse.
  if (!p) return Fail(Wrap(p.error(), "解析回滚标记失败"));
  return std::optional<PendingRestore>(std::move(*p));
}

Status Maintenance::CancelPendingRestore() {
  const std::string marker = paths::Join(app_data_dir_, std::string(kRestoreMarkerName));
  // A marker that is already gone counts as cancelled, so the call can be repeated.
  if (::unlink(marker.c_str()) != 0 && errno != ENOENT) return Fail(Errno(fmt::format("remove {}", marker), errno));
  return Ok();
}

// ---- restore at start ----

Result<bool> ApplyPendingRestore(const std::string& data_dir, foundation::Logger* logger, Clock* clock) {
  // Answers false when nothing was scheduled and true when the store was replaced. An unusable
  // marker or snapshot removes the marker; a later failure keeps it, so the next start tries
  // again.
  Clock& clk = clock ? *clock : RealClock();
  const std::string marker = paths::Join(data_dir, std::string(kRestoreMarkerName));
  auto text = TRY(ReadMarkerText(marker));
  if (!text) return false;
  auto pending = ParseMarker(*text);
  if (!pending) {
    ::unlink(marker.c_str());  // a marker that does not parse would fail every start: it goes
    return Fail(Wrap(pending.error(), "解析回滚标记失败（已丢弃）"));
  }
  const std::string snapshot = pending->Snapshot;
  // Checked again because the snapshot may have been pruned or damaged since it was scheduled.
  // Nothing has been moved yet, so the current store is untouched.
  if (auto st = ValidateSnapshot(snapshot); !st) {
    ::unlink(marker.c_str());
    return Fail(st.error());
  }

  const std::string db = paths::Join(data_dir, "app.db");
  // The old store is kept under a stamped name such as "app.db.retired-20240305-101500", so it can
  // still be recovered by hand.
  const std::string retired = db + ".retired-" + Stamp(clk.Now());
  const bool had_store = Exists(db);

  // Fold the old store's log into its main file first, so the retired copy holds every transaction it
  // committed, also those a crashed run left only in the log.
  bool folded = false;
  if (had_store) {
    sqlite::OpenOptions o;
    o.create = false;
    o.wal = false;  // keep the file's own journal mode
    // A store that cannot be opened does not stop the restore. `folded` then stays false and the
    // log files travel with the old store.
    if (auto conn = sqlite::Connection::Open(db, o); conn) {
      folded = static_cast<bool>((*conn)->Exec("PRAGMA wal_checkpoint(TRUNCATE)"));
    }
  }

  const std::string tmp = db + ".restore.tmp";
  // The long step, and the one that may run out of disk space, comes while app.db is still in
  // place. Afterwards only renames and unlinks within one folder remain.
  if (auto st = CopyFileSynced(snapshot, tmp); !st) {
    ::unlink(tmp.c_str());
    return Fail(Wrap(st.error(), "回滚拷贝失败（已恢复原库）"));
  }

  static constexpr std::string_view kLogs[] = {"-wal", "-shm"};
  std::vector<std::pair<std::string, std::string>> moved;  // (from, to), to undo on failure
  // Renames back in reverse order, then drops the copy. Callers save errno first, because these
  // calls can change it.
  auto undo = [&] {
    for (auto it = moved.rbegin(); it != moved.rend(); ++it) (void)::rename(it->second.c_str(), it->first.c_str());
    ::unlink(tmp.c_str());
  };
  if (had_store) {
    if (::rename(db.c_str(), retired.c_str()) != 0) {
      const int e = errno;
      undo();
      return Fail(Errno("暂存当前主库失败: rename", e));
    }
    moved.emplace_back(db, retired);
  }
  // Log files must not stay under the old name: SQLite would find them beside the restored app.db
  // and take them for its own. This runs even when there was no main file, as stray logs could lie
  // there alone.
  for (auto suffix : kLogs) {
    const std::string log = db + std::string(suffix);
    if (!Exists(log)) continue;
    // A log left after a clean checkpoint holds nothing; one the checkpoint could not fold goes with
    // the retired store, which needs it.
    const bool ok = folded ? ::unlink(log.c_str()) == 0
                           : ::rename(log.c_str(), (retired + std::string(suffix)).c_str()) == 0;
    if (!ok) {
      const int e = errno;
      undo();
      return Fail(Errno(fmt::format("暂存当前主库失败: {}", log), e));
    }
    // Only renamed logs are recorded, since a deleted one cannot be moved back.
    if (!folded) moved.emplace_back(log, retired + std::string(suffix));
  }
  // The deciding step: before it no store has the live name, after it the snapshot's content does.
  // A failure puts the old files back.
  if (::rename(tmp.c_str(), db.c_str()) != 0) {
    const int e = errno;
    undo();
    return Fail(Errno("回滚拷贝失败（已恢复原库）: rename", e));
  }
  // The folder is synced before the marker goes. In the other order a crash could lose the new
  // name together with the request for it; in this one it costs at most a second restore from the
  // same snapshot.
  SyncDir(data_dir);
  ::unlink(marker.c_str());
  if (logger != nullptr) {
    logger->Warnf("[PluginData] 已按快照回滚 app.db: {}（原库留底 {}）", fs::path(snapshot).filename().string(),
                  fs::path(retired).filename().string());
  }
  return true;
}

// ---- a damaged store at start ----

// Whether the store passes SQLite's quick check; a damaged one fails with a corruption code.
static Status QuickCheck(sqlite::Connection& db, std::string_view what) {
  // The argument 1 makes SQLite stop at the first problem, which is enough for a yes or no. A
  // sound database answers with the single text "ok".
  auto verdict = db.QueryText("PRAGMA quick_check(1)");
  if (!verdict) return Fail(Wrap(verdict.error(), fmt::format("check {}", what)));
  if (verdict->value_or("") != "ok") {
    // The check reports damage as ordinary result text. Giving it the corruption code lets callers
    // treat it like damage that SQLite raised itself.
    return Fail(sqlite::MakeError(SQLITE_CORRUPT, fmt::format("check {}", what), verdict->value_or("no verdict")));
  }
  return Ok();
}

// Moves the damaged store aside first, so its name is free and its content kept, then restores
// from a snapshot if one will do. If none does, the call still succeeds with RestoredFrom unset,
// and no app.db is put in place.
Result<DamagedStoreRecovery> RecoverDamagedStore(const std::string& data_dir, Clock* clock) {
  Clock& clk = clock ? *clock : RealClock();
  const std::string db = paths::Join(data_dir, "app.db");
  DamagedStoreRecovery out;
  out.MovedTo = TRY(sqlite::MoveAside(db, Stamp(clk.Now())));
  SyncDir(data_dir);

  // Newest first, by the stamp in the name; a snapshot that is itself damaged is passed over.
  std::vector<std::string> names;
  std::error_code ec;
  const std::string dir = paths::Join(data_dir, std::string(kSnapshotDirName));
  // A missing snapshot folder makes this loop empty, which leads to the result without a restore.
  for (const auto& entry : fs::directory_iterator(dir, ec)) {
    const std::string name = entry.path().filename().string();
    if (IsDir(entry.path()) || !name.starts_with(kSnapshotPrefix) || !name.ends_with(".db")) continue;
    names.push_back(name);
  }
  // Sorting over reverse iterators gives descending order, so the newest stamp is tried first.
  std::sort(names.rbegin(), names.rend());
  for (const auto& name : names) {
    const std::string snapshot = paths::Join(dir, name);
    // The cheap test of tables and version comes first; only a candidate that passes it is opened
    // again for the fuller page check.
    if (!ValidateSnapshot(snapshot)) continue;
    auto conn = OpenReadOnly(snapshot);
    if (!conn || !QuickCheck(**conn, snapshot)) continue;
    // Closes the reading connection before the file is copied.
    conn->reset();
    const std::string tmp = db + ".restore.tmp";
    if (auto st = CopyFileSynced(snapshot, tmp); !st) {
      ::unlink(tmp.c_str());
      // A failed copy or rename ends the recovery, and older snapshots are not tried. The damaged
      // store stays under the name it was moved to.
      return Fail(Wrap(st.error(), "复制快照失败"));
    }
    // What is renamed is the copy, so the snapshot remains available for another recovery.
    if (::rename(tmp.c_str(), db.c_str()) != 0) {
      const int e = errno;
      ::unlink(tmp.c_str());
      return Fail(Errno("复制快照失败: rename", e));
    }
    SyncDir(data_dir);
    out.RestoredFrom = snapshot;
    break;
  }
  return out;
}

}  // namespace pelora::plugin_services
