/*
 * Checks what the search service does when a user acts on a result: opening a file, folder or URL,
 * activating an item, copying a path or name, and sending feedback. Each test builds a real
 * service over the fixture's stores and calls it directly, then reads the recording opener, heat
 * recorder or plugin host to see what got through. Failures are compared by their exact text. Most
 * failing cases also check the recorded counts, since a refused action must not reach the desktop
 * or count as heat.
 */
#include <gtest/gtest.h>

#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "search/service/search_service.h"
#include "search_fakes.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "store_fixture.h"

namespace pelora::search {
namespace {

using pelora::testing::FakePluginHost;
using pelora::testing::FakeVolumes;
using pelora::testing::RecordingHeat;
using pelora::testing::RecordingOpener;
using pelora::testing::Stores;
using PathState = VolumeLayer::PathState;

// GoogleTest builds a new fixture for each test, so the call counts start from zero and no test
// sees another's records. Services made within one test share the same repo, config, opener, heat
// recorder and data directory.
class ResultActionsTest : public ::testing::Test {
 protected:
  ResultActionsTest()
      : logger_(foundation::Logger::NewLoggerWithDir((stores_.dir() / "logs").string(), clock_)),
        config_(std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(stores_.db()), logger_,
                                                clock_)),
        opener_(std::make_shared<RecordingOpener>()),
        heat_(std::make_shared<RecordingHeat>()) {}

  // A service on this machine's disk (volumes null) or on scripted Windows drives.
  std::shared_ptr<SearchService> Make(std::shared_ptr<VolumeLayer> volumes = nullptr) {
    SearchServiceOptions o;
    // The service gets a raw pointer to the fixture's clock, so it must not be used after the
    // fixture is gone.
    o.clock = &clock_;
    // The directory is created before the service starts; the feedback test later reads
    // search_feedback.json from it.
    std::filesystem::create_directories(data_dir());
    o.data_dir = data_dir();
    o.volumes = std::move(volumes);
    o.opener = opener_;
    auto svc = SearchService::NewSearchService(stores_.repo(), config_, logger_, o);
    EXPECT_TRUE(svc) << svc.error().Text();
    (*svc)->SetHeatRecorder(heat_);
    return *svc;
  }

  std::string data_dir() const { return (stores_.dir() / "data").string(); }

  // Type stays "note" even for open_url and open_file items, so the different outcomes in the
  // activation test come from the action and not from the type.
  static foundation::SearchItem Item(std::string action, std::string payload, std::string provider = "") {
    foundation::SearchItem it;
    it.Type = "note";
    it.Action = std::move(action);
    it.Payload = std::move(payload);
    it.Provider = std::move(provider);
    return it;
  }

  // Members are initialised in declaration order, and the constructor uses stores_ and clock_ to
  // build logger_ and config_. Both must stay declared above them. Being first, stores_ is also
  // destroyed last, after the fixture has dropped its own references to the objects built on its
  // database.
  Stores stores_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::ConfigService> config_;
  std::shared_ptr<RecordingOpener> opener_;
  std::shared_ptr<RecordingHeat> heat_;
};

TEST_F(ResultActionsTest, OpenFileThatExistsOpensAndRecordsHeat) {
  const auto file = stores_.dir() / "docs" / "年度报告.docx";
  pelora::testing::WriteFile(file, "PK\x03\x04");
  auto svc = Make();
  ASSERT_TRUE(svc->OpenFile(file.string()));
  ASSERT_EQ(opener_->Calls().size(), 1u);
  EXPECT_EQ(opener_->Calls()[0].what, "path");
  EXPECT_EQ(opener_->Calls()[0].target, file.string());
  ASSERT_EQ(heat_->Opens().size(), 1u);
  EXPECT_EQ(heat_->Opens()[0].path, file.string());
  // No record was added for this path, so there is no volume serial to pass and heat gets an empty
  // one.
  EXPECT_EQ(heat_->Opens()[0].serial, "");
}

TEST_F(ResultActionsTest, MissingFileWithoutRecordFails) {
  auto svc = Make();
  const std::string missing = (stores_.dir() / "nope.txt").string();
  auto st = svc->OpenFile(missing);
  ASSERT_FALSE(st);
  // With neither a file nor a stored record, the message says only that the file does not exist.
  // It does not mention an unconnected disk, as it does for a recorded path.
  EXPECT_EQ(st.error().Text(), "文件不存在: " + missing);
  EXPECT_TRUE(opener_->Calls().empty());
  EXPECT_TRUE(heat_->Opens().empty());
}

TEST_F(ResultActionsTest, FileOfAMovedVolumeOpensUnderItsNewDrive) {
  // The record ties the old E: path to volume ABCD1234. The fake has no entry for that path, so it
  // reports it missing. The volume map puts ABCD1234 on F:, which turns the path into
  // F:\photos\a.jpg, and that one exists.
  stores_.Add({Stores::Record("E:\\photos\\a.jpg", 10, 1, "ABCD1234")}, false);
  auto volumes = std::make_shared<FakeVolumes>();
  volumes->Set("F:\\photos\\a.jpg", PathState::kExists);
  volumes->SetVolumeMap({{"ABCD1234", "F:"}});
  auto svc = Make(volumes);

  ASSERT_TRUE(svc->OpenFile("E:\\photos\\a.jpg"));
  ASSERT_TRUE(svc->OpenFolder("E:\\photos\\a.jpg"));
  auto calls = opener_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].what, "path");
  EXPECT_EQ(calls[0].target, "F:\\photos\\a.jpg");
  EXPECT_EQ(calls[1].what, "folder");
  EXPECT_EQ(calls[1].target, "F:\\photos\\a.jpg");
  // Heat keeps the path as the user picked it, with its volume; the folder records none.
  ASSERT_EQ(heat_->Opens().size(), 1u);
  EXPECT_EQ(heat_->Opens()[0].path, "E:\\photos\\a.jpg");
  EXPECT_EQ(heat_->Opens()[0].serial, "ABCD1234");

  // With the map empty the volume has no drive. The record still exists, so the error allows for
  // an unconnected disk, while E:\never\b.jpg has no record and is plainly missing.
  volumes->SetVolumeMap({});  // unplugged
  auto st = svc->OpenFile("E:\\photos\\a.jpg");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "文件不存在或所在磁盘未连接: E:\\photos\\a.jpg");
  auto never = svc->OpenFolder("E:\\never\\b.jpg");
  ASSERT_FALSE(never);
  EXPECT_EQ(never.error().Text(), "文件不存在: E:\\never\\b.jpg");
  // Both counts are unchanged from before the unplugging, so neither failure reached the opener or
  // heat.
  EXPECT_EQ(opener_->Calls().size(), 2u);
  EXPECT_EQ(heat_->Opens().size(), 1u);
}

TEST_F(ResultActionsTest, RefusedOpenIsAFileAccessErrorWithoutHeat) {
  const auto file = stores_.dir() / "a.txt";
  pelora::testing::WriteFile(file, "text");
  opener_->FailWith("no handler for file");
  auto svc = Make();
  // All three calls run, left to right, while the list is built, before the first assertion. The
  // opener's own text is replaced by the general access error in each case.
  for (auto st : {svc->OpenFile(file.string()), svc->OpenFolder(file.string()), svc->OpenURL("example.com")}) {
    ASSERT_FALSE(st);
    EXPECT_EQ(st.error().Text(), "file access denied");
  }
  EXPECT_TRUE(heat_->Opens().empty());
}

TEST_F(ResultActionsTest, OpenURLCompletesAndRefusesOtherSchemes) {
  auto svc = Make();
  ASSERT_TRUE(svc->OpenURL("  example.com/a?b=1 "));
  ASSERT_TRUE(svc->OpenURL("HTTP://intranet.local"));
  ASSERT_TRUE(svc->OpenURL("https://例子.测试"));
  auto calls = opener_->Calls();
  ASSERT_EQ(calls.size(), 3u);
  EXPECT_EQ(calls[0].target, "https://example.com/a?b=1");
  EXPECT_EQ(calls[1].target, "HTTP://intranet.local");
  EXPECT_EQ(calls[0].what, "url");

  for (const char* refused : {"file:///etc/passwd", "ftp://files.example.org", "smb://nas/share", "x-custom://run"}) {
    auto st = svc->OpenURL(refused);
    ASSERT_FALSE(st) << refused;
    EXPECT_EQ(st.error().Text(), "file access denied") << refused;
  }
  auto blank = svc->OpenURL("   ");
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "网址为空");
  // Still the three accepted addresses: the refused schemes and the blank one were stopped before
  // the opener, which would have recorded them.
  EXPECT_EQ(opener_->Calls().size(), 3u);
}

TEST_F(ResultActionsTest, ActivateSearchItem) {
  auto svc = Make();
  // The blank payload is caught before the action is looked at: the error is about the item's
  // identifier, not the empty address error that OpenURL gives for blanks.
  auto blank = svc->ActivateSearchItem(Item("open_url", "  "));
  ASSERT_FALSE(blank);
  EXPECT_EQ(blank.error().Text(), "条目标识为空");

  // No plugin host is set yet, so opening a note fails with an error of its own, while an unknown
  // action is reported as unsupported.
  auto no_host = svc->ActivateSearchItem(Item("open_note", "n1"));
  ASSERT_FALSE(no_host);
  EXPECT_EQ(no_host.error().Text(), "插件管理器未就绪，无法打开笔记");

  auto knowledge = svc->ActivateSearchItem(Item("open_knowledge", "kb|doc"));
  ASSERT_FALSE(knowledge);
  EXPECT_EQ(knowledge.error().Text(), "不支持的结果动作: open_knowledge");

  auto host = std::make_shared<FakePluginHost>();
  svc->SetPluginManager(host);
  ASSERT_TRUE(svc->ActivateSearchItem(Item("open_note", " n1 ")));
  // The provider selects the plugin after trimming, so " jotter " becomes "jotter". The item
  // before it has no provider and goes to "notes", and its payload " n1 " arrives as "n1".
  ASSERT_TRUE(svc->ActivateSearchItem(Item("open_note", "n2", " jotter ")));
  // The host's refusal reaches the caller word for word, unlike an opener failure. The host has
  // still recorded the call, which is why three activations are expected below.
  host->SetActivateResult(Fail("该插件不支持在统一搜索中打开条目"));
  auto refused = svc->ActivateSearchItem(Item("open_note", "n3", "calc"));
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "该插件不支持在统一搜索中打开条目");
  auto acts = host->ActivateCalls();
  ASSERT_EQ(acts.size(), 3u);
  EXPECT_EQ(acts[0].plugin_key, "notes");
  EXPECT_EQ(acts[0].kind, "note");
  EXPECT_EQ(acts[0].item_id, "n1");
  EXPECT_EQ(acts[1].plugin_key, "jotter");

  ASSERT_TRUE(svc->ActivateSearchItem(Item("open_url", " example.org ")));
  auto file_refused = svc->ActivateSearchItem(Item("open_url", "file:///bin/sh"));
  ASSERT_FALSE(file_refused);
  EXPECT_EQ(file_refused.error().Text(), "file access denied");
  const auto file = stores_.dir() / "n.txt";
  pelora::testing::WriteFile(file, "x");
  ASSERT_TRUE(svc->ActivateSearchItem(Item("open_file", file.string())));
  auto calls = opener_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].target, "https://example.org");
  EXPECT_EQ(calls[1].target, file.string());
}

TEST_F(ResultActionsTest, CopyOperations) {
  auto svc = Make();
  // The path comes back exactly as given, outer blanks included, since they may be part of a real
  // name.
  EXPECT_EQ(svc->CopyPath(" /a/b c ").value(), " /a/b c ");
  EXPECT_EQ(svc->CopyFileName("/home/ann/报告.docx").value(), "报告.docx");
  EXPECT_EQ(svc->CopyFileName("/home/ann/projects/").value(), "projects");
  // The fake volume layer reports Windows path style, so the name is split at backslashes whatever
  // system runs the test. A trailing separator is dropped first in both styles.
  auto win = Make(std::make_shared<FakeVolumes>());
  EXPECT_EQ(win->CopyFileName("C:\\Users\\ann\\Documents\\").value(), "Documents");
  EXPECT_EQ(win->CopyFileName("C:\\Users\\ann\\a.txt").value(), "a.txt");
}

TEST_F(ResultActionsTest, FeedbackIsValidatedAndRecordedByQueryKind) {
  auto svc = Make();
  // Counts are filed under "query kind|modality". An empty modality counts as keyword, and both
  // modality and action are trimmed and lower-cased, so " Semantic " with "LIKE " adds a like to
  // "long|semantic".
  ASSERT_TRUE(svc->RecordSearchFeedback({"报告", "", "click"}));
  ASSERT_TRUE(svc->RecordSearchFeedback({"quarterly report", " Semantic ", "LIKE "}));
  ASSERT_TRUE(svc->RecordSearchFeedback({"A1234-56", "media", "dislike"}));

  // Errors quote the input as it was sent, before trimming, hence the leading blank kept in "
  // share".
  auto bad_modality = svc->RecordSearchFeedback({"x", "image", "click"});
  ASSERT_FALSE(bad_modality);
  EXPECT_EQ(bad_modality.error().Text(), "无效的结果模态: \"image\"");
  auto bad_action = svc->RecordSearchFeedback({"x", "keyword", " share"});
  ASSERT_FALSE(bad_action);
  EXPECT_EQ(bad_action.error().Text(), "无效的反馈动作: \" share\"");

  // The file is read straight after the calls with no wait, so each count must be on disk by the
  // time its call returns. Three keys in all show that the two rejected entries left nothing
  // behind.
  const auto saved = nlohmann::json::parse(pelora::testing::ReadFile(stores_.dir() / "data" / "search_feedback.json"));
  EXPECT_EQ(saved["short|keyword"]["clicks"], 1);
  EXPECT_EQ(saved["long|semantic"]["likes"], 1);
  EXPECT_EQ(saved["exact_code|media"]["dislikes"], 1);
  EXPECT_EQ(saved.size(), 3u);
}

}  // namespace
}  // namespace pelora::search
