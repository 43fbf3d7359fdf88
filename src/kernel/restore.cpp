#include "kernel/restore.h"

#include <filesystem>
#include <fstream>
#include <optional>
#include <sstream>
#include <system_error>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "foundation/secrets/secrets.h"

namespace pelora::kernel {

namespace fs = std::filesystem;

namespace {

constexpr char kLegacyRerankProvider[] = "siliconflow";

void logInfo(const std::shared_ptr<foundation::Logger>& logger, std::string_view msg) {
  if (logger) logger->Info(msg);
}
void logWarn(const std::shared_ptr<foundation::Logger>& logger, std::string_view msg) {
  if (logger) logger->Warn(msg);
}
void logError(const std::shared_ptr<foundation::Logger>& logger, std::string_view msg) {
  if (logger) logger->Error(msg);
}

fs::path vectorPluginDir(const std::string& data_root) { return fs::path(data_root) / "plugins" / "vector"; }

// The whole content of a plain file; nullopt when it is missing, not a file or cannot be read.
std::optional<std::string> readWholeFile(const fs::path& path) {
  std::error_code ec;
  if (!fs::is_regular_file(path, ec)) return std::nullopt;
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream out;
  out << in.rdbuf();
  if (in.bad()) return std::nullopt;
  return std::move(out).str();
}

// `message: cause` with the cause kept attached.
Error fsError(std::string_view message, const std::error_code& ec) {
  return Wrap(Error::New(ec.message()), message);
}

// True when `p` lies strictly below `dir`; both are resolved, normalised paths.
bool strictlyInside(const fs::path& dir, const fs::path& p) {
  auto d = dir.begin();
  auto q = p.begin();
  for (; d != dir.end(); ++d, ++q) {
    // A trailing separator of `dir` shows up as an empty last element.
    if (d->empty() && std::next(d) == dir.end()) break;
    if (q == p.end() || *d != *q) return false;
  }
  for (; q != p.end(); ++q) {
    if (!q->empty()) return true;
  }
  return false;
}

// `p` (relative paths taken from `area`) with every symbolic link of its existing part followed and
// "." and ".." folded away; an error when it cannot be resolved or does not end up strictly inside
// `area`.
Result<fs::path> resolveInsideArea(const fs::path& area, const fs::path& p) {
  std::error_code ec;
  fs::path area_resolved = fs::weakly_canonical(area, ec);
  if (ec) return Fail(fsError(fmt::format("resolve backup folder {}", area.string()), ec));
  fs::path full = p.is_absolute() ? p : area / p;
  fs::path resolved = fs::weakly_canonical(full, ec);
  if (ec) return Fail(fsError(fmt::format("resolve staging path {}", p.string()), ec));
  if (!strictlyInside(area_resolved, resolved)) {
    return Failf("staging path outside the backup folder: {}", p.string());
  }
  return resolved;
}

// Moves `live` aside to "<live>.retired", deleting an earlier retired copy first. Nothing to do when
// `live` does not exist.
Status retire(const fs::path& live) {
  std::error_code ec;
  if (!fs::exists(fs::symlink_status(live, ec))) return Ok();
  fs::path retired = live;
  retired += kRetiredSuffix;
  fs::remove_all(retired, ec);
  if (ec) return Fail(Error::New(ec.message()));
  fs::rename(live, retired, ec);
  if (ec) return Fail(Error::New(ec.message()));
  return Ok();
}

struct Marker {
  std::string staging_path;
  std::string created_at;
};

// The marker's fields; an error (with the reason) when it is not a JSON object of the expected shape.
// A JSON null reads as an empty marker.
Result<Marker> parseMarker(const std::string& content) {
  const nlohmann::json doc = TRY(json::Parse(content));
  Marker m;
  if (doc.is_null()) return m;
  if (!doc.is_object()) return Failf("marker is a JSON {}, not an object", doc.type_name());
  auto text = [&](const char* key, std::string& out) -> Status {
    auto it = doc.find(key);
    if (it == doc.end() || it->is_null()) return Ok();
    if (!it->is_string()) return Failf("\"{}\" is a JSON {}, not a text", key, it->type_name());
    out = it->get<std::string>();
    return Ok();
  };
  TRY(text("staging_path", m.staging_path));
  TRY(text("created_at", m.created_at));
  return m;
}

}  // namespace

std::string BackupAreaDir(const std::string& data_root) { return (vectorPluginDir(data_root) / "backups").string(); }

Status executeBackupRestore(const std::string& data_root, const std::string& data_dir,
                            const std::string& staging_path, const std::shared_ptr<foundation::Logger>& logger) {
  const fs::path area = BackupAreaDir(data_root);
  // Nothing is looked at inside the staging folder before it is known to be the plugin's own.
  auto staging = resolveInsideArea(area, staging_path);
  if (!staging) return Fail(staging.error());
  const fs::path staged_db = *staging / kStagedSnapshotName;
  const fs::path staged_vs = *staging / kVectorStorageName;
  // A staged part that is a link out of the backup folder would be moved into the live data.
  for (const fs::path& part : {staged_db, staged_vs}) {
    auto resolved = resolveInsideArea(area, part);
    if (!resolved) return Fail(resolved.error());
  }

  std::error_code ec;
  auto db_status = fs::status(staged_db, ec);
  if (!fs::exists(db_status) || fs::is_directory(db_status)) {
    return Failf("staged snapshot db missing: {}", staged_db.string());
  }
  if (!fs::is_directory(staged_vs, ec)) {
    return Failf("staged vector_storage missing: {}", staged_vs.string());
  }

  const fs::path live_db = fs::path(data_dir) / kLiveFTSName;
  if (auto st = retire(live_db); !st) return Fail(Wrap(st.error(), "retire live fts_index.db failed"));
  for (const char* suffix : {"-wal", "-shm"}) {
    fs::path companion = live_db;
    companion += suffix;
    fs::remove(companion, ec);  // stale journals of the retired file must not meet the restored one
  }
  fs::rename(staged_db, live_db, ec);
  if (ec) return Fail(fsError("move staged snapshot into place failed", ec));
  logInfo(logger, "[Kernel] fts_index.db restored from backup snapshot");

  const fs::path live_vs = vectorPluginDir(data_root) / kVectorStorageName;
  if (auto st = retire(live_vs); !st) return Fail(Wrap(st.error(), "retire live vector_storage failed"));
  fs::rename(staged_vs, live_vs, ec);
  if (ec) return Fail(fsError("move staged vector_storage into place failed", ec));
  logInfo(logger, "[Kernel] vector_storage restored from backup snapshot");
  return Ok();
}

void applyPendingBackupRestore(const std::string& data_root, const std::string& data_dir,
                               const std::shared_ptr<foundation::Logger>& logger) {
  const fs::path area = BackupAreaDir(data_root);
  const fs::path marker_path = area / kRestoreMarkerName;
  auto content = readWholeFile(marker_path);
  if (!content) return;  // the usual case: nothing staged

  std::error_code ec;
  auto marker = parseMarker(*content);
  if (!marker || marker->staging_path.empty()) {
    logWarn(logger, fmt::format("[Kernel] pending restore marker unreadable, removing: {}",
                                marker ? std::string() : marker.error().Text()));
    fs::remove(marker_path, ec);
    return;
  }

  logInfo(logger,
          fmt::format("[Kernel] Pending backup restore detected (created_at={}), applying...", marker->created_at));
  if (auto st = executeBackupRestore(data_root, data_dir, marker->staging_path, logger); !st) {
    logError(logger, fmt::format("[Kernel] Backup restore FAILED: {} (marker kept as .failed, live data untouched "
                                 "where possible)",
                                 st.error().Text()));
    fs::path failed = marker_path;
    failed += kFailedSuffix;
    fs::rename(marker_path, failed, ec);
    if (ec) {
      // Left in place, the marker is tried again at the next start.
      logWarn(logger, fmt::format("[Kernel] pending restore marker could not be renamed to {}: {}",
                                  failed.filename().string(), ec.message()));
    }
    return;
  }

  fs::remove(marker_path, ec);
  // The staging folder was resolved inside the backup folder by the restore itself.
  if (auto staging = resolveInsideArea(area, marker->staging_path)) fs::remove_all(*staging, ec);
  logInfo(logger, "[Kernel] Backup restore applied successfully");
}

Status migrateOldData(const std::string& data_dir, const std::shared_ptr<foundation::Logger>& logger) {
  std::error_code ec;
  if (fs::exists(fs::path(data_dir) / "pebble.db", ec)) {
    logInfo(logger, "New database already exists, skipping migration");
  }
  return Ok();
}

void migrateLegacyRerankConfig(foundation::AppConfigManager* app_config, const std::string& data_root,
                               const std::shared_ptr<foundation::Logger>& logger) {
  if (app_config == nullptr || !logger) return;
  if (app_config->GetRerankModel().has_value()) return;

  const fs::path path = vectorPluginDir(data_root) / "vector_config.json";
  auto content = readWholeFile(path);
  if (!content) return;

  nlohmann::json doc;
  std::string parse_error;
  if (auto parsed = json::Parse(*content); !parsed) {
    parse_error = parsed.error().Text();
  } else if (!parsed->is_object()) {
    parse_error = fmt::format("not a JSON object but a JSON {}", parsed->type_name());
  } else {
    doc = std::move(*parsed);
  }
  if (!parse_error.empty()) {
    logger->Warnf("[Kernel] Rerank migration: parse {} failed: {}", path.string(), parse_error);
    return;
  }

  auto key_it = doc.find("rerank_api_key");
  if (key_it == doc.end() || !key_it->is_string()) return;
  const std::string stored = key_it->get<std::string>();
  if (stored.empty()) return;
  const std::string plain = foundation::Decrypt(stored, logger.get());
  if (plain.empty()) {
    logger->Warn("[Kernel] Rerank migration: legacy rerank_api_key decrypt failed, skipped");
    return;
  }

  bool enabled = true;
  if (auto it = doc.find("rerank_enabled"); it != doc.end() && it->is_boolean()) enabled = it->get<bool>();

  auto saved = app_config->SaveRerankModel(enabled, kLegacyRerankProvider, plain, "", "", 0);
  if (!saved) {
    logger->Warnf("[Kernel] Rerank migration: save to app_config failed: {}", saved.error().Text());
    return;
  }
  logger->Info(
      "[Kernel] Rerank migration: legacy vector_config.json rerank_api_key migrated to app_config (设置 → 大模型 → "
      "重排模型)");
}

}  // namespace pelora::kernel
