// Upkeep of the plugin data store app.db: a health audit (search projection against the records it is
// derived from, the plugins' older private databases against what reached app.db), a rebuild of the
// projection, consistent snapshots of the open store (the five newest kept in "backups"), and a
// restore of a chosen snapshot that is only scheduled while the program runs (the marker
// "app-restore-pending.json") and carried out by ApplyPendingRestore at the next start, before the
// store is opened.
//
// Files, all in the data folder: app.db; backups/app-pre-migrate-YYYYMMDD-HHMMSS.db (local time);
// app-restore-pending.json; app.db.retired-YYYYMMDD-HHMMSS (the store as it was before a restore,
// kept for good, with its "-wal"/"-shm" beside it when it could not be checkpointed).
//
// Crash safety: a snapshot is written under a name the listing does not match, synced, and then
// linked to its own name without replacing a file, so no half-written file is ever listed (or prunes
// a good one). A restore checkpoints the current store before retiring it, so the retired copy holds
// every committed transaction, and puts the snapshot in place by renaming a synced copy over app.db
// only once no log of the old store is left beside it; every failure before that leaves the old store
// and the marker as they were.
//
// Thread safety: no lock of its own. The snapshot's copy and the rebuild run under the repository's
// lock; the audit reads through the repository's connection. Calls may overlap.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin_services {

class Repository;
class Service;

inline constexpr std::string_view kSnapshotDirName = "backups";
inline constexpr std::string_view kSnapshotPrefix = "app-pre-migrate-";
inline constexpr std::string_view kRestoreMarkerName = "app-restore-pending.json";

struct SnapshotInfo {
  std::string Name;
  std::string Path;
  int64_t Size = 0;
  std::string CreatedAt;  // modification time, local RFC 3339, whole seconds
};

struct PendingRestore {
  std::string Snapshot;     // full path
  std::string ScheduledAt;  // local RFC 3339, whole seconds
};

struct IndexHealth {
  std::string PluginID;
  int64_t Expected = 0;
  int64_t Indexed = 0;
  int64_t Missing = 0;
  int64_t Extra = 0;
};

struct LegacySource {
  std::string PluginID;
  std::string Label;
  std::string Path;
  std::string State;  // "ok", "missing", "migrated", "locked", "corrupt"
  int64_t LegacyRows = 0;
  int64_t MainRows = 0;
  int64_t Missing = 0;
  std::string Note;
};

struct AuditReport {
  std::string GeneratedAt;
  std::string DBPath;
  int64_t DBBytes = 0;
  std::vector<IndexHealth> Health;
  std::vector<LegacySource> Sources;
  std::vector<std::string> Warnings;
};

// The legacy local databases under `plugins_dir` (nav.db, notes.db, runtime_cache/history.db) with
// their row counts against the store's live rows; `repo` may be null, or closed, and then nothing is
// counted as missing.
Result<std::vector<LegacySource>> AuditLegacySources(Repository* repo, const std::string& plugins_dir);

nlohmann::ordered_json ToJson(const SnapshotInfo& v);
nlohmann::ordered_json ToJson(const PendingRestore& v);
Status FromJson(const nlohmann::json& j, PendingRestore* out);
nlohmann::ordered_json ToJson(const IndexHealth& v);
nlohmann::ordered_json ToJson(const LegacySource& v);
nlohmann::ordered_json ToJson(const AuditReport& v);

class Maintenance {
 public:
  // `svc` may be null (the store did not open): the audit, the snapshot and the rebuild then fail with
  // PluginDataServiceMissing() ("插件数据服务未初始化"); listing, scheduling, query and cancel work on files alone. The data
  // folder is the folder of `db_path`; the legacy databases lie under `data_root`/plugins.
  Maintenance(std::shared_ptr<Service> svc, std::string db_path, const std::string& data_root,
              std::shared_ptr<foundation::Logger> logger, Clock* clock = nullptr);

  // Projection health per plugin (by id, byte order), the legacy sources, and one warning per gap.
  Result<AuditReport> Audit();
  // Rewrites the whole projection from the live notes, to-dos and links; answers the rows written.
  Result<int64_t> RebuildSearchProjection();
  // A consistent copy of the open store under backups/; keeps the five newest. A second snapshot in
  // the same second fails with "vacuum into snapshot: ..." and leaves no file.
  Result<SnapshotInfo> CreateSnapshot();
  // Newest first; no folder gives an empty list.
  Result<std::vector<SnapshotInfo>> ListSnapshots();
  // Checks the snapshot named `name` (a bare file name in backups/) and writes the marker. Errors:
  // "非法快照名: %s", "快照不存在: ...", "打开快照失败: ...", "校验快照失败: ...",
  // "快照不是有效的插件数据主库（缺少业务表）", "快照缺少结构版本: ...".
  Status ScheduleRestore(const std::string& name);
  // The marker's content, or nullopt when none is scheduled. Error: "解析回滚标记失败: ...".
  Result<std::optional<PendingRestore>> GetPendingRestore();
  Status CancelPendingRestore();

  const std::string& DBPath() const { return db_path_; }
  std::string SnapshotDir() const;

 private:
  Clock& clock() const { return clock_ ? *clock_ : RealClock(); }

  std::shared_ptr<Service> svc_;
  std::string db_path_;
  std::string app_data_dir_;
  std::string plugins_dir_;
  std::shared_ptr<foundation::Logger> logger_;
  Clock* clock_;
};

// Carries out a scheduled restore in `data_dir` before app.db is opened. Answers whether a restore
// took place. A marker that does not parse or names a bad snapshot is deleted and its error answered;
// a failure while moving or copying keeps the marker (the next start tries again) and the old store.
// `logger` may be null.
Result<bool> ApplyPendingRestore(const std::string& data_dir, foundation::Logger* logger, Clock* clock = nullptr);

// What RecoverDamagedStore did.
struct DamagedStoreRecovery {
  std::string MovedTo;       // where the damaged app.db now lies ("app.db.corrupt-<stamp>")
  std::string RestoredFrom;  // the snapshot put in its place; "" when none was sound (an empty store follows)
};

// app.db in `data_dir` is damaged (it does not open as a database, or fails SQLite's quick check):
// it is moved aside with its log, and the newest snapshot in backups/ that is a sound plugin data
// store (checked as a restore checks it, and with the quick check) is copied, synced, in its place.
// Without such a snapshot nothing is put in place, so the next open makes an empty store. Errors:
// the move ("move damaged ..."), and the copy of the chosen snapshot ("复制快照失败: ...", after
// which app.db is absent too).
Result<DamagedStoreRecovery> RecoverDamagedStore(const std::string& data_dir, Clock* clock = nullptr);

}  // namespace pelora::plugin_services
