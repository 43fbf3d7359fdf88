// The bound watcher service over the real core service and settings: the consent gate, the commands
// that need none, the file-dialog filters and the pickers without a desktop shell.
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "app/watcher_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "support/fixed_sampler.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;

// The fixture stacks the real parts on one temporary folder: database, settings, core watcher,
// then the bound service under test. Commands go in through bound_, while the tests look at core_
// and config_ directly to see what a command changed, or that a refused one changed nothing.
class BoundWatcherTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto db = storage::DB::NewDB((data_ / "pebble.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    repo_ = std::make_shared<storage::IndexRepo>(db_);
    config_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_));
    indexing::WatcherServiceOptions o;
    o.app_data_root = (data_ / "appdata").string();
    // The sampler reports a present user whatever the machine running the test is doing, so the
    // core service gets the same reading in each run.
    o.new_sampler = [] { return std::make_shared<pelora::testing::FixedSampler>(pelora::testing::UserPresent()); };
    core_ = std::make_shared<indexing::WatcherService>(config_, repo_, nullptr, nullptr, nullptr, o);
    // The null first argument leaves the service without a desktop shell, which is what the picker
    // test relies on.
    bound_ = std::make_unique<WatcherService>(nullptr, core_, config_);
    root_ = (data_ / "root").string();
    fs::create_directories(root_);
  }
  // The bound service goes before the core it uses, and the core before the database is closed.
  // Close is called explicitly because repo_ and config_ still share the handle. The check on db_
  // covers a SetUp that stopped at its first assertion, since TearDown runs even then.
  void TearDown() override {
    bound_.reset();
    core_.reset();
    if (db_) (void)db_->Close();
  }

  // Declared first and so destroyed last, after the members that work on files inside it.
  testing::TempDir data_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<indexing::WatcherService> core_;
  std::unique_ptr<WatcherService> bound_;
  std::string root_;
};

TEST_F(BoundWatcherTest, StartAndAddWatchNeedConsent) {
  auto st = bound_->Start();
  ASSERT_FALSE(st.has_value());
  EXPECT_EQ(st.error().Text(), "尚未同意隐私政策，目录监控不可用，请先在设置中同意隐私政策");
  auto add = bound_->AddWatch(root_);
  ASSERT_FALSE(add.has_value());
  EXPECT_EQ(add.error().Text(), kWatcherNoConsentMessage);
  // A refused AddWatch must leave no trace: the core is idle, holds no path, and nothing was
  // written to the settings.
  EXPECT_FALSE(core_->IsRunning());
  EXPECT_TRUE(core_->GetWatchPaths().empty());
  EXPECT_TRUE(config_->Get("watcher_paths")->empty());

  // Stop and the clean-up work without consent.
  EXPECT_TRUE(bound_->Stop().has_value());
  EXPECT_EQ(bound_->CleanupInvalidIndexes(),
            (std::map<std::string, int64_t>{{"scanned", 0}, {"cleaned", 0}, {"failed", 0}}));

  // Consent is given through the settings, and the same bound service accepts the next Start
  // without being rebuilt.
  ASSERT_TRUE(config_->ConsentGlobalPrivacy("1.0").has_value());
  ASSERT_TRUE(bound_->Start().has_value());
  ASSERT_TRUE(bound_->AddWatch(root_).has_value());
  EXPECT_TRUE(core_->IsRunning());
  EXPECT_EQ(core_->GetWatchPaths(), std::vector<std::string>{root_});
  EXPECT_FALSE(bound_->GetWatcherLogs().empty());
  EXPECT_TRUE(bound_->Stop().has_value());
  // Background work started by the watch has to end before TearDown closes the database under it.
  core_->WaitBackgroundTasks();
}

TEST_F(BoundWatcherTest, FileFilters) {
  auto six = BuildFileFilters("*.png;*.jpg;*.jpeg;*.gif;*.bmp;*.webp");
  std::vector<FileFilter> want = {{"PNG 文件", "*.png"}, {"JPG 文件", "*.jpg"}, {"JPEG 文件", "*.jpeg"},
                                  {"GIF 文件", "*.gif"}, {"BMP 文件", "*.bmp"}, {"WEBP 文件", "*.webp"}};
  EXPECT_EQ(six, want);
  // The space before the second pattern is trimmed and the empty pieces after the last semicolons
  // are dropped, so two filters remain.
  auto two = BuildFileFilters("*.docx; *.pdf;;");
  EXPECT_EQ(two, (std::vector<FileFilter>{{"DOCX 文件", "*.docx"}, {"PDF 文件", "*.pdf"}}));
  EXPECT_TRUE(BuildFileFilters("").empty());
  // Without a leading "*." the whole text, in capitals, becomes the label.
  EXPECT_EQ(BuildFileFilters("model.onnx"), (std::vector<FileFilter>{{"MODEL.ONNX 文件", "model.onnx"}}));
}

TEST_F(BoundWatcherTest, PickersWithoutAShell) {
  auto f = bound_->SelectFile("选择图片", "*.png");
  ASSERT_FALSE(f.has_value());
  EXPECT_EQ(f.error().Text(), "file dialog not available");
  auto d = bound_->SelectFolderWithTitle("选择文件夹");
  ASSERT_FALSE(d.has_value());
  EXPECT_EQ(d.error().Text(), "folder dialog not available");
}

}  // namespace
}  // namespace pelora::app
