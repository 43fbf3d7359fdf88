// The home page's status notices over scripted sources: which situations give which notice, their
// order, the thresholds, the 3 s reuse, and sources that fail or answer badly dropping only their own
// notices.
#include "app/status_notice_service.h"

#include <atomic>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/clock.h"
#include "runtime/json.h"

namespace pelora::app {
namespace {

using search::PluginState;

// The Info name gets a prefix that the entry's own Name lacks, so a title such as 「名c」 shows that
// the notice takes its name from Info.
plugin::PluginEntryDTO Row(const std::string& id, PluginState state, bool enabled = true) {
  plugin::PluginEntryDTO d;
  d.ID = id;
  d.Name = id;
  d.State = state;
  plugin::PluginInfo info;
  info.ID = id;
  info.Name = "名" + id;
  info.Enabled = enabled;
  d.Info = info;
  return d;
}

// The sources are lambdas that read these fields when they are called, so a test can change a
// field between two calls and the service sees the new value.
class StatusNoticeTest : public ::testing::Test {
 protected:
  // Builds a new service with nothing remembered. Tests that call it again for each step therefore
  // avoid the 3 s reuse, even though their clock stands still.
  StatusNoticeService Service() {
    StatusNoticeSources s;
    s.list_plugins = [this] { return rows; };
    // Fills in only the state. An id that is not in `rows` fails, as it would for a plugin that is
    // not installed.
    s.get_plugin = [this](std::string_view id) -> Result<plugin::PluginEntry> {
      for (const auto& r : rows) {
        if (r.ID == id) {
          plugin::PluginEntry e;
          e.State = r.State;
          return e;
        }
      }
      return Failf("plugin not found: {}", id);
    };
    s.trigger_hook = [this](std::string_view event, std::string_view body) {
      ++hook_calls;
      // Checked inside the hook, so any event sent with another body fails whichever test caused
      // it.
      EXPECT_EQ(body, "{}");
      auto it = answers.find(std::string(event));
      // An event without a scripted answer gives an empty string, which the service must accept
      // without a notice. Tests that script only the status rely on this for the configuration
      // hook.
      return it == answers.end() ? std::string() : it->second;
    };
    s.index_status = [this]() -> Result<foundation::IndexStatus> {
      // Resetting `status` is how a test makes this source fail; the default value succeeds and
      // gives no notice.
      if (!status) return Fail("index down");
      return *status;
    };
    s.resources = [this] { return snapshot; };
    return StatusNoticeService(std::move(s), clock);
  }
  static std::vector<std::string> Ids(const std::vector<StatusNotice>& ns) {
    std::vector<std::string> out;
    for (const auto& n : ns) out.push_back(n.ID);
    return out;
  }

  ManualClock clock;
  std::vector<plugin::PluginEntryDTO> rows;
  std::map<std::string, std::string> answers;
  std::optional<foundation::IndexStatus> status = foundation::IndexStatus{};
  std::optional<foundation::ResourceSnapshot> snapshot;
  std::atomic<int> hook_calls{0};
};

TEST_F(StatusNoticeTest, AllWellIsAnEmptyList) {
  rows = {Row("vector", PluginState::kRunning)};
  answers["vector.get_status"] = R"({"dl_running":false})";
  EXPECT_TRUE(Service().GetSystemStatusNotices().empty());
}

TEST_F(StatusNoticeTest, UrgentFirstThenCollectionOrder) {
  // The disabled plugin is in error but must give no notice. Plugin c is listed after a and b, yet
  // its error has priority 1 and moves to the front; a and b keep their list order.
  rows = {Row("a", PluginState::kLoaded), Row("off", PluginState::kError, false), Row("b", PluginState::kLoaded),
          Row("c", PluginState::kError), Row("d", PluginState::kRunning)};
  snapshot = foundation::ResourceSnapshot{};
  snapshot->SysMB = 2049;
  status->VectorStatus = "failed";
  status->VectorStatusError = "磁盘已满";
  const auto ns = Service().GetSystemStatusNotices();
  EXPECT_EQ(Ids(ns), (std::vector<std::string>{"plugin-error:c", "plugin-not-ready:a", "plugin-not-ready:b",
                                               "vector-index-failed", "resource-stress"}));
  const auto j = json::Dump(ToJson(ns[0]));
  // Both sides are compared as dumped text, so the order of the keys counts as well as their
  // values. UpdatedAt is taken from the notice itself because its value is not the point here.
  EXPECT_EQ(j, nlohmann::ordered_json({{"id", "plugin-error:c"}, {"priority", 1}, {"title", "「名c」插件运行异常"},
                                       {"message", "插件进程出现异常，其提供的服务已停止响应。"},
                                       {"impact", "依赖该插件的功能（如语义搜索、AI 助手）暂不可用。"},
                                       {"action", "plugin"}, {"actionLabel", "去插件页处理"}, {"pluginId", "c"},
                                       {"source", "plugin"}, {"updatedAt", ns[0].UpdatedAt}})
                   .dump());
  EXPECT_EQ(ns[1].Title, "「名a」插件已加载但尚未就绪");
  EXPECT_EQ(ns[3].Message, "失败原因：磁盘已满");
  EXPECT_EQ(ns[4].Message, "内存占用 2049MB 超过安全阈值");
  EXPECT_EQ(ns[4].Action, "");
}

// Values exactly on the limits (10000 tasks, 2048 MB, 50 ms) give nothing; going over any one of
// them is enough. The last case shows that numbers are rounded to the nearest whole, 3000.4 to
// 3000 and 50.6 to 51, and that the reasons are joined in a fixed order within one notice.
TEST_F(StatusNoticeTest, ResourceThresholds) {
  struct Case {
    int64_t tasks;
    double mb;
    double pause;
    std::string message;  // "" for no notice
  } cases[] = {
      {10000, 2048, 50, ""},
      {10001, 2048, 50, "协程数 10001 超过安全阈值"},
      {1, 2049, 0, "内存占用 2049MB 超过安全阈值"},
      {10001, 3000.4, 50.6, "协程数 10001 超过安全阈值；内存占用 3000MB 超过安全阈值；GC 停顿 51ms 偏高"},
  };
  for (const auto& c : cases) {
    snapshot = foundation::ResourceSnapshot{};
    snapshot->LiveTasks = c.tasks;
    snapshot->SysMB = c.mb;
    snapshot->GCPauseMs = c.pause;
    // A fresh service for each case; a kept one would answer with the previous case's list, since
    // the clock does not move.
    const auto ns = Service().GetSystemStatusNotices();
    if (c.message.empty()) {
      EXPECT_TRUE(ns.empty()) << c.tasks;
    } else {
      ASSERT_EQ(ns.size(), 1u);
      EXPECT_EQ(ns[0].ID, "resource-stress");
      EXPECT_EQ(ns[0].Message, c.message);
    }
  }
}

TEST_F(StatusNoticeTest, DownloadsOnlyFromTheRunningSemanticPlugin) {
  answers["vector.get_status"] = R"({"dl_running":true,"dl_percent":42.4,"image_dl_running":true,"image_dl_percent":7})";
  // The scripted answer already reports two downloads, but a plugin that is merely loaded must
  // give only the not-ready notice.
  rows = {Row("vector", PluginState::kLoaded)};
  EXPECT_EQ(Ids(Service().GetSystemStatusNotices()), (std::vector<std::string>{"plugin-not-ready:vector"}));
  rows = {Row("vector", PluginState::kRunning)};
  const auto ns = Service().GetSystemStatusNotices();
  ASSERT_EQ(Ids(ns), (std::vector<std::string>{"vector-download", "vector-image-download"}));
  EXPECT_EQ(ns[0].Message, "文本模型下载中：42%");
  EXPECT_EQ(ns[1].Message, "图片模型下载中：7%");
  // A key of another type drops the download notices only.
  answers["vector.get_status"] = R"({"dl_running":"yes","dl_percent":42})";
  // Adds an unrelated notice, so the check shows that the rest of the list survives the bad answer
  // and is not just empty.
  snapshot = foundation::ResourceSnapshot{};
  snapshot->GCPauseMs = 51;
  EXPECT_EQ(Ids(Service().GetSystemStatusNotices()), (std::vector<std::string>{"resource-stress"}));
}

// The notice needs a count above 500000, a configuration naming lancedb, and no qdrant_engine
// plugin in the list. A missing key or unreadable configuration means no notice.
TEST_F(StatusNoticeTest, StoreScaleNotice) {
  struct Case {
    int64_t count;
    std::string config;
    bool qdrant_engine;
    bool shown;
  } cases[] = {
      {500000, R"({"vector_store":"lancedb"})", false, false},
      {500001, R"({"vector_store":"lancedb"})", false, true},
      {500001, R"({"vector_store":"qdrant"})", false, false},
      {500001, R"({"vector_store":"lancedb"})", true, false},
      {500001, R"({})", false, false},
      {500001, R"(not json)", false, false},
  };
  for (const auto& c : cases) {
    rows = {Row("vector", PluginState::kRunning)};
    // Being listed is enough to suppress the notice, even unloaded and disabled; in that state the
    // row adds no notice of its own.
    if (c.qdrant_engine) rows.push_back(Row("qdrant_engine", PluginState::kUnloaded, false));
    answers["vector.get_config"] = c.config;
    status = foundation::IndexStatus{};
    status->VectorCount = c.count;
    // The three parts always add up to 500001, also in the first case where VectorCount is 500000
    // and nothing is shown. The threshold therefore goes by VectorCount and not by the sum.
    status->VectorTextCount = 400000;
    status->VectorImageCount = 100000;
    status->VectorMediaCount = 1;
    status->TotalFiles = 1234;
    const auto ns = Service().GetSystemStatusNotices();
    ASSERT_EQ(ns.size(), c.shown ? 1u : 0u) << c.count << c.config;
    if (c.shown) {
      EXPECT_EQ(ns[0].ID, "vector-store-scale");
      EXPECT_TRUE(ns[0].Message.starts_with(
          "当前向量库已存储 500001 条向量（文本 400000 条、图片 100000 条、音视频切片 1 条；主索引文件共 1234 个）。"));
    }
  }
}

TEST_F(StatusNoticeTest, ANonEmptyListIsReusedForThreeSeconds) {
  rows = {Row("vector", PluginState::kRunning)};
  answers["vector.get_status"] = R"({"dl_running":true,"dl_percent":10})";
  // One service is kept for the whole test, because the remembered list belongs to the instance.
  auto svc = Service();
  const auto first = svc.GetSystemStatusNotices();
  ASSERT_EQ(first.size(), 1u);
  EXPECT_EQ(first[0].UpdatedAt,
            std::chrono::duration_cast<std::chrono::milliseconds>(clock.Now().time_since_epoch()).count());
  const int calls = hook_calls.load();
  // One second on, the source says the download has ended, but the remembered list must still be
  // served.
  clock.Advance(std::chrono::seconds(1));
  answers["vector.get_status"] = R"({"dl_running":false})";
  EXPECT_EQ(svc.GetSystemStatusNotices(), first);  // same list, same "updatedAt", no hook call
  EXPECT_EQ(hook_calls.load(), calls);
  // 1 s plus 2 s is exactly 3 s, and the list must already count as expired at that point.
  clock.Advance(std::chrono::seconds(2));
  EXPECT_TRUE(svc.GetSystemStatusNotices().empty());
  // An empty list is never served from memory.
  answers["vector.get_status"] = R"({"dl_running":true,"dl_percent":20})";
  // The clock has not moved since the empty answer, so this notice appears only if the sources
  // were asked again.
  EXPECT_EQ(svc.GetSystemStatusNotices().size(), 1u);
}

TEST_F(StatusNoticeTest, FailingSourcesDropOnlyTheirNotices) {
  // No source is set at all, which must read as nothing to report.
  StatusNoticeService none(StatusNoticeSources{});
  EXPECT_TRUE(none.GetSystemStatusNotices().empty());
  rows = {Row("x", PluginState::kError)};
  status.reset();  // the index status fails
  EXPECT_EQ(Ids(Service().GetSystemStatusNotices()), (std::vector<std::string>{"plugin-error:x"}));
}

}  // namespace
}  // namespace pelora::app
