/*
 * Runs the restore of a staged backup and two startup migrations against real files in a temporary
 * data root, then checks the files left behind and the log. A restore test lays out live data, a
 * staging folder and a marker that points to it, and calls Apply. The run ends in one of four
 * ways: no marker and nothing done, an unusable marker deleted, a refused restore with the marker
 * renamed to .failed, or a swap that removes marker and staging folder. File contents such as
 * "live-db" and "restored-db" tell which copy ended up where. The rerank tests add a settings
 * store on top of the same folders.
 */
#include "kernel/restore.h"

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "foundation/secrets/secrets.h"
#include "support/temp_dir.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// The members are public because the case lambdas of the staging test call backups() through a
// RestoreTest&, which protected access would refuse even inside a derived test. Table tests call
// Reset for each case, so no file or log line of one case can satisfy the checks of the next.
class RestoreTest : public ::testing::Test {
 public:
  void SetUp() override { Reset(); }

  // A fresh data root with its data and backup folders, and a logger of its own.
  void Reset() {
    // The old logger writes below the old root, so it is let go before that folder's TempDir is
    // replaced.
    logger_.reset();
    dir_ = std::make_unique<TempDir>();
    root_ = dir_->path();
    fs::create_directories(data_dir());
    fs::create_directories(backups());
    logger_ = foundation::Logger::NewLoggerWithDir((root_ / "logs").string());
  }

  std::string root() const { return root_.string(); }
  fs::path data_dir() const { return root_ / "data"; }
  fs::path backups() const { return root_ / "plugins/vector/backups"; }
  fs::path marker() const { return backups() / "pending_restore.json"; }
  // A marker that led to a failed restore is kept under this name, so the next start does not find
  // it as pending.
  fs::path failed_marker() const { return backups() / "pending_restore.json.failed"; }
  fs::path live_db() const { return data_dir() / "fts_index.db"; }
  fs::path live_vs() const { return root_ / "plugins/vector/vector_storage"; }

  // Every line logged so far.
  std::string LogText() const {
    // Files are joined in directory order, which is unspecified, so comparing the positions of two
    // lines means something only within one log file.
    std::string all;
    for (const auto& e : fs::directory_iterator(root_ / "logs")) {
      if (e.is_regular_file()) all += ReadFile(e.path());
    }
    return all;
  }

  // The path is written as given, absolute or relative. created_at comes back in the "detected"
  // log line, which the tests match in full.
  void WriteMarker(const std::string& staging_path) {
    nlohmann::json m = {{"staging_path", staging_path}, {"manifest", {{"files", 2}}}, {"created_at", "2026-12-01T10:00:00Z"}};
    WriteFile(marker(), m.dump());
  }

  // A complete staging folder: the snapshot and a vector storage with one file.
  static void StageComplete(const fs::path& dir) {
    // The folders need not exist; WriteFile makes the missing parents.
    WriteFile(dir / "fts_index_snapshot.db", "restored-db");
    WriteFile(dir / "vector_storage/seg-0001.bin", "restored-vectors");
  }

  void MakeLive() {
    WriteFile(live_db(), "live-db");
    WriteFile(live_vs() / "seg-live.bin", "live-vectors");
  }

  void Apply() { applyPendingBackupRestore(root(), data_dir().string(), logger_); }

  // Needs MakeLive first, since it compares contents. The two .retired checks also rule out a run
  // that had begun to set the live copies aside.
  void ExpectLiveUntouched() {
    EXPECT_EQ(ReadFile(live_db()), "live-db");
    EXPECT_EQ(ReadFile(live_vs() / "seg-live.bin"), "live-vectors");
    EXPECT_FALSE(fs::exists(data_dir() / "fts_index.db.retired"));
    EXPECT_FALSE(fs::exists(root_ / "plugins/vector/vector_storage.retired"));
  }

  std::unique_ptr<TempDir> dir_;
  fs::path root_;
  std::shared_ptr<foundation::Logger> logger_;
};

TEST_F(RestoreTest, NoMarkerDoesNothing) {
  MakeLive();
  Apply();
  ExpectLiveUntouched();
  EXPECT_FALSE(fs::exists(failed_marker()));
  // Not even a log line: a start without a marker is the ordinary case.
  EXPECT_EQ(LogText().find("[Kernel]"), std::string::npos);
}

// Both staged parts are required before either is used, as a restored index beside the old vectors
// would not belong together.
TEST_F(RestoreTest, MissingStagedPartFailsAndLeavesLiveData) {
  struct Case {
    const char* name;
    bool snapshot_file;
    bool snapshot_dir;
    bool vector_storage;
    const char* error;
  };
  // A folder in the snapshot's place counts as missing, so mere existence of the name is not
  // enough.
  const std::vector<Case> cases = {
      {"no vector_storage", true, false, false, "staged vector_storage missing: "},
      {"no snapshot", false, false, true, "staged snapshot db missing: "},
      {"snapshot is a folder", false, true, true, "staged snapshot db missing: "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeLive();
    const fs::path staging = backups() / "stage-1";
    // Made by hand so that the staging folder itself exists in each case and only the part inside
    // it is at fault.
    fs::create_directories(staging);
    if (c.snapshot_file) WriteFile(staging / "fts_index_snapshot.db", "restored-db");
    if (c.snapshot_dir) fs::create_directories(staging / "fts_index_snapshot.db");
    if (c.vector_storage) WriteFile(staging / "vector_storage/seg-0001.bin", "restored-vectors");
    WriteMarker(staging.string());

    Apply();

    ExpectLiveUntouched();
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(failed_marker()));
    EXPECT_TRUE(fs::exists(staging));  // the staging folder stays for a look
    // Only the first case has a good snapshot. It must still be in staging, although the vector
    // storage beside it was missing.
    if (c.snapshot_file) {
      EXPECT_EQ(ReadFile(staging / "fts_index_snapshot.db"), "restored-db");
    }
    const std::string log = LogText();
    EXPECT_NE(log.find("[Kernel] Pending backup restore detected (created_at=2026-12-01T10:00:00Z), applying..."),
              std::string::npos);
    EXPECT_NE(log.find(std::string("[Kernel] Backup restore FAILED: ") + c.error), std::string::npos) << log;
    EXPECT_NE(log.find("(marker kept as .failed, live data untouched where possible)"), std::string::npos);
  }
}

// A marker that names no staging folder can never be applied, so it is deleted, not kept as
// .failed. The restore never counts as detected either, since that line is logged only after the
// marker was read.
TEST_F(RestoreTest, UnusableMarkerIsRemovedWithWarning) {
  struct Case {
    const char* name;
    std::string content;
    std::string warning;
  };
  // The first two warnings end in a newline right after the colon: the marker was valid JSON, so
  // there is no parse error to add. The other two carry the reason.
  const std::vector<Case> cases = {
      {"empty staging_path", R"({"staging_path":"","created_at":"x"})",
       "[警告] [Kernel] pending restore marker unreadable, removing: \n"},
      {"no staging_path", R"({"manifest":{}})", "[警告] [Kernel] pending restore marker unreadable, removing: \n"},
      {"not JSON", "{broken", "[警告] [Kernel] pending restore marker unreadable, removing: invalid JSON"},
      {"staging_path not a text", R"({"staging_path":7})",
       "[警告] [Kernel] pending restore marker unreadable, removing: \"staging_path\" is a JSON number"},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeLive();
    WriteFile(marker(), c.content);

    Apply();

    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_FALSE(fs::exists(failed_marker()));
    ExpectLiveUntouched();
    const std::string log = LogText();
    EXPECT_NE(log.find(c.warning), std::string::npos) << log;
    EXPECT_EQ(log.find("Pending backup restore detected"), std::string::npos);
  }
}

TEST_F(RestoreTest, StagingOutsideBackupFolderIsRefusedBeforeAnythingIsTouched) {
  struct Case {
    const char* name;
    // The marker's staging path, given the outside folder.
    std::function<std::string(RestoreTest&, const fs::path& outside)> staging;
  };
  // backups() lies three levels below the root, so "../../../outside" leads to root/outside,
  // whether joined to it beforehand or left relative. The two link cases have paths that look as
  // if they were inside the backup folder, so comparing text is not enough and links have to be
  // resolved, for the staged parts too.
  const std::vector<Case> cases = {
      {"dot-dot", [](RestoreTest& t, const fs::path&) { return (t.backups() / "../../../outside").string(); }},
      {"relative dot-dot", [](RestoreTest&, const fs::path&) { return std::string("../../../outside"); }},
      {"absolute elsewhere", [](RestoreTest&, const fs::path& outside) { return outside.string(); }},
      {"symbolic link",
       [](RestoreTest& t, const fs::path& outside) {
         fs::create_directory_symlink(outside, t.backups() / "stage-link");
         return (t.backups() / "stage-link").string();
       }},
      {"staged part is a link",
       [](RestoreTest& t, const fs::path& outside) {
         // The staging folder is real and inside; only its vector_storage leads out. Checking the
         // folder alone would let this through and move files that belong elsewhere.
         const fs::path stage = t.backups() / "stage-parts";
         WriteFile(stage / "fts_index_snapshot.db", "restored-db");
         fs::create_directory_symlink(outside / "vector_storage", stage / "vector_storage");
         return stage.string();
       }},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    Reset();
    MakeLive();
    // Inside the data root but not inside the backup folder: the limit is the backup folder, not
    // the root.
    const fs::path outside = root_ / "outside";
    // The outside folder is complete, so a refusal can only come from where it lies and not from a
    // missing part.
    StageComplete(outside);
    WriteMarker(c.staging(*this, outside));

    Apply();

    ExpectLiveUntouched();
    // Nothing of the outside folder was moved or deleted.
    EXPECT_EQ(ReadFile(outside / "fts_index_snapshot.db"), "restored-db");
    // Read through the real path, so a move or delete that went through one of the links would
    // show here.
    EXPECT_EQ(ReadFile(outside / "vector_storage/seg-0001.bin"), "restored-vectors");
    EXPECT_FALSE(fs::exists(marker()));
    EXPECT_TRUE(fs::exists(failed_marker()));
    const std::string log = LogText();
    EXPECT_NE(log.find("[Kernel] Backup restore FAILED: staging path outside the backup folder: "), std::string::npos)
        << log;
  }
}

TEST_F(RestoreTest, RestoreSwapsStagedCopiesInAndRetiresLiveOnes) {
  MakeLive();
  // SQLite's side files belong to the old database. Left next to the restored file, the old log
  // could be replayed into it, so both must go.
  WriteFile(data_dir() / "fts_index.db-wal", "wal");
  WriteFile(data_dir() / "fts_index.db-shm", "shm");
  // Earlier retired copies, one of them a folder with content: both are replaced whole.
  WriteFile(data_dir() / "fts_index.db.retired/old/x", "ancient");
  WriteFile(root_ / "plugins/vector/vector_storage.retired/seg-ancient.bin", "ancient");
  const fs::path staging = backups() / "stage-2";
  StageComplete(staging);
  WriteFile(staging / "manifest.json", "{}");
  WriteMarker(staging.string());

  Apply();

  EXPECT_EQ(ReadFile(live_db()), "restored-db");
  EXPECT_FALSE(fs::exists(data_dir() / "fts_index.db-wal"));
  EXPECT_FALSE(fs::exists(data_dir() / "fts_index.db-shm"));
  // This name was a folder with content before the run. A file cannot be renamed over a folder, so
  // the old entry has to be removed first.
  EXPECT_TRUE(fs::is_regular_file(data_dir() / "fts_index.db.retired"));
  EXPECT_EQ(ReadFile(data_dir() / "fts_index.db.retired"), "live-db");
  EXPECT_EQ(ReadFile(live_vs() / "seg-0001.bin"), "restored-vectors");
  // The folder is swapped whole and not merged, so segments of the old index cannot mix with the
  // restored ones.
  EXPECT_FALSE(fs::exists(live_vs() / "seg-live.bin"));
  const fs::path vs_retired = root_ / "plugins/vector/vector_storage.retired";
  EXPECT_EQ(ReadFile(vs_retired / "seg-live.bin"), "live-vectors");
  EXPECT_FALSE(fs::exists(vs_retired / "seg-ancient.bin"));
  EXPECT_FALSE(fs::exists(marker()));
  EXPECT_FALSE(fs::exists(failed_marker()));
  // Gone with everything in it, manifest.json included, although the restore moved only the two
  // staged parts.
  EXPECT_FALSE(fs::exists(staging));

  const std::string log = LogText();
  const auto detected = log.find("[Kernel] Pending backup restore detected (created_at=2026-12-01T10:00:00Z), applying...");
  const auto db = log.find("[Kernel] fts_index.db restored from backup snapshot");
  const auto vs = log.find("[Kernel] vector_storage restored from backup snapshot");
  const auto done = log.find("[Kernel] Backup restore applied successfully");
  // npos is the largest size_t, so once the last line is known to be there, a missing earlier line
  // breaks the chain of comparisons below.
  ASSERT_NE(done, std::string::npos) << log;
  EXPECT_LT(detected, db);
  EXPECT_LT(db, vs);
  EXPECT_LT(vs, done);
}

// A first restore on an empty data folder: with nothing to set aside, no .retired names may appear
// and the missing live files are no error.
TEST_F(RestoreTest, RestoreWithoutLiveIndexRetiresNothing) {
  // A relative staging path is taken from the backup folder.
  StageComplete(backups() / "stage-3");
  WriteMarker("stage-3");

  Apply();

  EXPECT_EQ(ReadFile(live_db()), "restored-db");
  EXPECT_EQ(ReadFile(live_vs() / "seg-0001.bin"), "restored-vectors");
  EXPECT_FALSE(fs::exists(data_dir() / "fts_index.db.retired"));
  EXPECT_FALSE(fs::exists(root_ / "plugins/vector/vector_storage.retired"));
  EXPECT_FALSE(fs::exists(backups() / "stage-3"));
  EXPECT_FALSE(fs::exists(marker()));
  // Only the staging folder inside it is cleaned up; the backup folder stays.
  EXPECT_TRUE(fs::exists(backups()));
  EXPECT_NE(LogText().find("[Kernel] Backup restore applied successfully"), std::string::npos);
}

// Both parts are present, so only the path itself can be refused. A successful restore deletes its
// staging folder, which here would be the backup folder with all it holds.
TEST_F(RestoreTest, StagingPathEqualToBackupFolderIsRefused) {
  MakeLive();
  StageComplete(backups());
  WriteMarker(backups().string());
  Apply();
  ExpectLiveUntouched();
  EXPECT_TRUE(fs::exists(backups() / "fts_index_snapshot.db"));
  EXPECT_TRUE(fs::exists(failed_marker()));
}

// A pebble.db entry in the data folder is enough to end the migration early, even an empty folder.
TEST_F(RestoreTest, MigrateOldDataFindsTheStoreAndCopiesNothing) {
  fs::create_directories(data_dir() / "pebble.db");
  auto st = migrateOldData(data_dir().string(), logger_);
  EXPECT_TRUE(st.has_value());
  EXPECT_NE(LogText().find("New database already exists, skipping migration"), std::string::npos);
  // The one entry is pebble.db itself; the logs lie outside the data folder and do not count.
  EXPECT_EQ(std::distance(fs::directory_iterator(data_dir()), fs::directory_iterator()), 1);
}

class RerankMigrationTest : public RestoreTest {
 protected:
  void SetUp() override {
    // Comes first because the key file, the settings path and the logger are all taken from the
    // root it makes.
    RestoreTest::SetUp();
    ::setenv("PELORA_SECRET_KEY_FILE", (root_ / "secret.key").c_str(), 1);
    app_config_ = foundation::AppConfigManager::NewAppConfigManager((data_dir() / "app_config.json").string(), logger_);
    ASSERT_TRUE(app_config_->Load().has_value());
  }
  // The variable belongs to the process, so left set it would point later tests to a key file of
  // this one's folder.
  void TearDown() override { ::unsetenv("PELORA_SECRET_KEY_FILE"); }

  fs::path legacy() const { return root_ / "plugins/vector/vector_config.json"; }
  void Migrate() { migrateLegacyRerankConfig(app_config_.get(), root(), logger_); }

  std::shared_ptr<foundation::AppConfigManager> app_config_;
};

// A legacy key that decrypts becomes a rerank model in the settings. It is enabled unless
// rerank_enabled is a real false: a missing field or the text "no" leaves it on.
TEST_F(RerankMigrationTest, MovesTheLegacyKey) {
  // Encrypted once for all cases, so the loop stays in one data root and does not call Reset,
  // which would move root_ away from the key file the environment names.
  const std::string stored = foundation::Encrypt("sk-legacy-rerank");
  ASSERT_FALSE(stored.empty());
  struct Case {
    const char* name;
    nlohmann::json extra;
    bool enabled;
  };
  const std::vector<Case> cases = {
      {"without rerank_enabled", nlohmann::json::object(), true},
      {"rerank_enabled false", {{"rerank_enabled", false}}, false},
      {"rerank_enabled not a bool", {{"rerank_enabled", "no"}}, true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    // A model saved by the previous case would stop the migration, so the settings file, its
    // backup and the manager holding them in memory are all renewed.
    fs::remove(data_dir() / "app_config.json");
    fs::remove(data_dir() / "app_config.json.bak");
    app_config_ = foundation::AppConfigManager::NewAppConfigManager((data_dir() / "app_config.json").string(), logger_);
    ASSERT_TRUE(app_config_->Load().has_value());
    nlohmann::json legacy_doc = {{"rerank_api_key", stored}, {"other", 1}};
    legacy_doc.update(c.extra);
    WriteFile(legacy(), legacy_doc.dump());

    Migrate();

    // Read back from the file, as the next start would.
    auto reread = foundation::AppConfigManager::NewAppConfigManager((data_dir() / "app_config.json").string(), logger_);
    ASSERT_TRUE(reread->Load().has_value());
    auto rerank = reread->GetRerankModel();
    ASSERT_TRUE(rerank.has_value());
    EXPECT_EQ(rerank->Enabled, c.enabled);
    EXPECT_EQ(rerank->Provider, "siliconflow");
    EXPECT_EQ(rerank->APIKey, "sk-legacy-rerank");
    EXPECT_EQ(rerank->TopN, 0);
    EXPECT_EQ(ReadFile(legacy()), legacy_doc.dump());  // the older file stays as it was
    // The getter above returns the key in clear, while the file must not contain it.
    EXPECT_EQ(ReadFile(data_dir() / "app_config.json").find("sk-legacy-rerank"), std::string::npos);
    EXPECT_NE(LogText().find("[Kernel] Rerank migration: legacy vector_config.json rerank_api_key migrated to app_config "
                             "(设置 → 大模型 → 重排模型)"),
              std::string::npos);
  }
}

// Failure to decrypt leaves the settings without a rerank model, even though the legacy file asks
// for it to be enabled.
TEST_F(RerankMigrationTest, UndecryptableKeyIsSkipped) {
  WriteFile(legacy(), R"({"rerank_api_key":"dpapi:bm90LWEtc2VhbGVkLWJsb2I=","rerank_enabled":true})");
  Migrate();
  EXPECT_FALSE(app_config_->GetRerankModel().has_value());
  const std::string log = LogText();
  EXPECT_NE(log.find("[警告] [Kernel] Rerank migration: legacy rerank_api_key decrypt failed, skipped"),
            std::string::npos)
      << log;
  // The warning must not quote the stored value, even one that could not be decrypted.
  EXPECT_EQ(log.find("bm90LWEtc2VhbGVkLWJsb2I"), std::string::npos);
}

// Silence is for files with no usable key: absent, empty or not a text. A warning is for files
// that cannot be read as a JSON object.
TEST_F(RerankMigrationTest, NothingToMove) {
  struct Case {
    const char* name;
    // nullopt means that no legacy file is written, unlike a file with empty content.
    std::optional<std::string> content;
    std::string warning;  // "" when the run is silent
  };
  const std::vector<Case> cases = {
      {"no file", std::nullopt, ""},
      {"no key", R"({"rerank_enabled":true})", ""},
      {"empty key", R"({"rerank_api_key":""})", ""},
      {"key not a text", R"({"rerank_api_key":12})", ""},
      {"broken JSON", "{oops", "[Kernel] Rerank migration: parse "},
      {"not an object", "[1,2]", "[Kernel] Rerank migration: parse "},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    fs::remove(legacy());
    if (c.content) WriteFile(legacy(), *c.content);
    // The cases share one root and log, so the text so far is cut off by its length and only what
    // this run added is judged.
    const std::string before = LogText();
    Migrate();
    EXPECT_FALSE(app_config_->GetRerankModel().has_value());
    const std::string added = LogText().substr(before.size());
    if (c.warning.empty()) {
      EXPECT_EQ(added.find("Rerank migration"), std::string::npos) << added;
    } else {
      EXPECT_NE(added.find(c.warning + legacy().string() + " failed: "), std::string::npos) << added;
    }
  }
}

// The saved model is disabled and still wins: what counts is that one is configured, not that it
// is on.
TEST_F(RerankMigrationTest, ConfiguredRerankModelIsKept) {
  ASSERT_TRUE(app_config_->SaveRerankModel(false, "siliconflow", "sk-current", "", "", 5).has_value());
  WriteFile(legacy(), nlohmann::json({{"rerank_api_key", foundation::Encrypt("sk-legacy")}}).dump());
  Migrate();
  auto rerank = app_config_->GetRerankModel();
  ASSERT_TRUE(rerank.has_value());
  EXPECT_EQ(rerank->APIKey, "sk-current");
  EXPECT_EQ(rerank->TopN, 5);

  // Without a log or a settings store nothing runs at all.
  migrateLegacyRerankConfig(nullptr, root(), logger_);
  // The legacy file with its key is still there and this store has no model, so the null logger
  // alone keeps the migration from running.
  auto fresh = foundation::AppConfigManager::NewAppConfigManager((data_dir() / "other.json").string(), logger_);
  migrateLegacyRerankConfig(fresh.get(), root(), nullptr);
  EXPECT_FALSE(fresh->GetRerankModel().has_value());
}

}  // namespace
}  // namespace pelora::kernel
