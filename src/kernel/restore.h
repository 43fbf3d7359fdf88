// Start-up jobs of the kernel that move data from one place or form to another:
//
//  - the staged backup restore, run by the boot before the full-text index is opened: when the
//    semantic plugin has staged a restore (the marker "pending_restore.json" in
//    "<data root>/plugins/vector/backups"), the staged full-text index and vector storage are swapped
//    in for the live ones, which are kept aside as "<name>.retired";
//  - the data migration check at the start of the privacy-sensitive background;
//  - the move of an older rerank key from "plugins/vector/vector_config.json" into "app_config.json".
//
// Marker (JSON object): "staging_path" (text, required), "manifest" (any value, carried only),
// "created_at" (text, shown in the log only). The staging folder holds "fts_index_snapshot.db" (a
// file) and "vector_storage" (a folder).
//
// The staging folder is accepted only inside the backup folder itself (a relative "staging_path" is
// taken relative to it). A path that leads elsewhere — through "..", a symbolic link or an absolute
// path — and a staged part that leads elsewhere through a symbolic link are refused before anything is
// read from or deleted in the staging folder: the marker is written off as any failed restore is.
//
// None of these functions throws or stops the start-up; outcomes are logged. They run on one thread
// each (the boot thread, the background worker) and touch files nobody else has open at that time.
// A null logger logs nothing.
#pragma once

#include <memory>
#include <string>

#include "runtime/error.h"

namespace pelora::foundation {
class AppConfigManager;
class Logger;
}  // namespace pelora::foundation

namespace pelora::kernel {

// File and folder names of the staged restore.
inline constexpr char kRestoreMarkerName[] = "pending_restore.json";
inline constexpr char kStagedSnapshotName[] = "fts_index_snapshot.db";
inline constexpr char kVectorStorageName[] = "vector_storage";
inline constexpr char kLiveFTSName[] = "fts_index.db";
inline constexpr char kRetiredSuffix[] = ".retired";
inline constexpr char kFailedSuffix[] = ".failed";

// "<data_root>/plugins/vector/backups", the semantic plugin's backup folder that holds the marker and
// every acceptable staging folder.
std::string BackupAreaDir(const std::string& data_root);

// Applies a staged restore when a marker exists. No marker (or an unreadable one that cannot even be
// opened): returns silently. A marker that does not parse, or names no staging folder: deleted with a
// warning. Otherwise executeBackupRestore runs; on success the marker and the staging folder are
// deleted, on failure the marker is renamed to "pending_restore.json.failed" and the staging folder
// stays.
void applyPendingBackupRestore(const std::string& data_root, const std::string& data_dir,
                               const std::shared_ptr<foundation::Logger>& logger);

// Swaps the staged copies of `staging_path` in: "fts_index_snapshot.db" becomes
// "<data_dir>/fts_index.db" (the live file retired to "fts_index.db.retired", its "-wal" and "-shm"
// companions deleted) and "vector_storage" becomes "<data_root>/plugins/vector/vector_storage" (the
// live folder retired the same way; an earlier retired copy is deleted first).
// Before anything changes: the staging folder must lie inside BackupAreaDir (else "staging path
// outside the backup folder: <path>"), the snapshot must exist and not be a folder ("staged snapshot
// db missing: <path>") and the vector storage must be a folder ("staged vector_storage missing:
// <path>"). Later failures: "retire live fts_index.db failed: <cause>", "move staged snapshot into
// place failed: <cause>", "retire live vector_storage failed: <cause>", "move staged vector_storage
// into place failed: <cause>"; a failure in the vector storage steps leaves the full-text index
// already restored.
Status executeBackupRestore(const std::string& data_root, const std::string& data_dir,
                            const std::string& staging_path, const std::shared_ptr<foundation::Logger>& logger);

// The migration check: the key-value store "pebble.db" of `data_dir` already exists (the boot opened
// it), so it logs "New database already exists, skipping migration". Copies nothing; always succeeds.
Status migrateOldData(const std::string& data_dir, const std::shared_ptr<foundation::Logger>& logger);

// Moves "rerank_api_key" (and "rerank_enabled", true when absent) of
// "<data_root>/plugins/vector/vector_config.json" into the rerank model of `app_config` (provider
// "siliconflow"), unless `app_config` or `logger` is null or a rerank model is configured already.
// The older file is left unchanged; every failure is a warning and the next start tries again.
void migrateLegacyRerankConfig(foundation::AppConfigManager* app_config, const std::string& data_root,
                               const std::shared_ptr<foundation::Logger>& logger);

}  // namespace pelora::kernel
