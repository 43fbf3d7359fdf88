// The log upload service over real log folders, a real market client and tools/fake_market.
#include "app/log_upload_service.h"

#include <sys/stat.h>
#include <zip.h>

#include <filesystem>
#include <memory>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "market/market_fixture.h"
#include "market/marketplace_client.h"
#include "market/marketplace_manager.h"
#include "platform/opener.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

using market::testing::Envelope;
using market::testing::FakeMarket;
using nlohmann::json;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// The plugin host's side as the service sees it, with the real market manager for the upload.
class TestPort : public LogUploadPort {
 public:
  // An empty address leaves the real manager unconfigured, which is how a test gets the "market
  // not configured" error.
  TestPort(std::string plugins_dir, std::string market_url) : plugins_dir_(std::move(plugins_dir)) {
    market_ = std::make_shared<market::MarketplaceManager>(plugins_dir_, nullptr, nullptr);
    if (!market_url.empty()) market_->SetMarketplaceConfig(market_url, "");
  }
  std::vector<LogPluginInfo> ListPlugins() override { return plugins; }
  std::string GetPluginsDir() override { return plugins_dir_; }
  // One flag drives both the login state and the name, so the name is empty whenever the user is
  // anonymous.
  market::StoreLoginStatus GetStoreLoginStatus() override { return {logged_in, logged_in ? "u" : ""}; }
  Result<market::LogUploadAck> UploadLogBundle(std::string_view manifest, const std::string& path,
                                               std::string_view client_id) override {
    // Counted before forwarding, so failed uploads count too. A value of 0 proves that the service
    // stopped before reaching the market.
    ++uploads;
    return market_->UploadLogBundle(manifest, path, client_id);
  }

  std::vector<LogPluginInfo> plugins;
  bool logged_in = false;
  int uploads = 0;

 private:
  std::string plugins_dir_;
  std::shared_ptr<market::MarketplaceManager> market_;
};

// One scripted answer for the upload address; the status lets a test choose which market error the
// service sees.
json UploadRoute(int status, json body) {
  return {{"method", "POST"}, {"path", "/api/logs/upload"}, {"status", status}, {"body_json", std::move(body)}};
}

// A mixed answer, one file accepted and one rejected with a reason, so that both halves of the
// result can be checked.
json OkAck() {
  return Envelope({{"upload_uid", "u-42"},
                   {"accepted_files", 1},
                   {"rejected_files", json::array({{{"name", "x.log"}, {"reason", "empty"}}})}});
}

class FakeOpener : public platform::Opener {
 public:
  // The path is recorded before the failure is decided, so refused attempts show up as well.
  Status OpenPath(const std::string& path) override {
    opened.push_back(path);
    return fail ? Fail("no handler") : Ok();
  }
  Status ShowInFolder(const std::string&) override { return Ok(); }
  Status OpenURL(const std::string&) override { return Ok(); }
  std::vector<std::string> opened;
  bool fail = false;
};

// Lays out a data root with one main log and one plugin log, and keeps the temporary root and the
// market's received files in folders of their own beside it.
class LogUploadServiceTest : public ::testing::Test {
 protected:
  LogUploadServiceTest() {
    std::filesystem::create_directories(dir_ / "tmp");
    std::filesystem::create_directories(dir_ / "uploads");
    // The two lines carry an email, a token, a phone number, a home path and an IP address. The
    // redaction test looks for exactly these in the uploaded bundle.
    WriteFile(dir_ / "root" / "logs" / "app-2024-05-06.log",
              "[2024-05-06 10:00:00] login zhang.san@example.com token=abcd1234efgh phone 13912345678\n"
              "[2024-05-06 10:00:01] [错误] open /home/zhangsan/docs/a.txt from 192.168.1.20 failed\n");
    WriteFile(dir_ / "root" / "plugins" / "vec" / "logs" / "vec.log", "[2024-05-06 10:00:00] vector ready\n");
  }

  // The market saves received files under the uploads folder, so a test can open the very bundle
  // that was sent.
  std::unique_ptr<FakeMarket> StartMarket(const json& route) {
    return std::make_unique<FakeMarket>(dir_.path(), json{{"routes", json::array({route})}}, nullptr,
                                        std::vector<std::string>{"--uploads", (dir_ / "uploads").string()});
  }

  // Each call creates a new port, so login state must be set after it and upload counts start
  // again from 0. The data and temporary roots given in the options are overwritten; the seams and
  // the opener are kept.
  std::shared_ptr<LogUploadService> Service(const std::string& market_url, LogUploadOptions o = {}) {
    port_ = std::make_shared<TestPort>((dir_ / "root" / "plugins").string(), market_url);
    port_->plugins = {{"vec", "向量", "1.0.0"}};
    o.data_root = (dir_ / "root").string();
    o.temp_root = (dir_ / "tmp").string();
    return std::make_shared<LogUploadService>(nullptr, port_, std::move(o));
  }

  // Temporary folders left behind.
  size_t TempLeft() const {
    size_t n = 0;
    // Adds 1 for each entry with the service's folder prefix. A count of 0 after a call means the
    // service removed its working folder.
    for (const auto& e : std::filesystem::directory_iterator(dir_ / "tmp")) n += e.path().filename().string().starts_with("tlv-logupload-");
    return n;
  }

  static LogUploadRequest Req(std::vector<std::string> ids) {
    LogUploadRequest r;
    r.IDs = std::move(ids);
    return r;
  }

  TempDir dir_;
  std::shared_ptr<TestPort> port_;
};

// An id joins type, plugin id and file name with "::". A main log has no plugin id, so its two
// separators meet as four colons.
constexpr const char* kMain = "main::::app-2024-05-06.log";
constexpr const char* kPlugin = "plugin::vec::vec.log";

TEST_F(LogUploadServiceTest, ListsRegularNonEmptyLogsNewestFirst) {
  WriteFile(dir_ / "root" / "logs" / "empty.log", "");
  std::filesystem::create_directories(dir_ / "root" / "logs" / "folder.log");
  WriteFile(dir_ / "root" / "logs" / "notes.txt", "x");
  // The extension must match regardless of case, while the .txt file above is left out.
  WriteFile(dir_ / "root" / "logs" / "OLD.LOG", "old\n");
  ::mkfifo((dir_ / "root" / "logs" / "fifo.log").c_str(), 0600);
  WriteFile(dir_ / "secret.txt", "secret\n");
  // The link has a log's name but points outside the log folder. Listing it would let an unrelated
  // file be uploaded.
  std::filesystem::create_symlink(dir_ / "secret.txt", dir_ / "root" / "logs" / "link.log");
  // This file was written last and would sort first. Setting it back 48 hours fixes the order as
  // newest first.
  std::filesystem::last_write_time(dir_ / "root" / "logs" / "OLD.LOG",
                                   std::filesystem::file_time_type::clock::now() - std::chrono::hours(48));

  auto svc = Service("");
  auto list = svc->ListLogSources();
  ASSERT_TRUE(list);
  // Two of the seven entries remain. The empty file, the folder, the text file, the pipe and the
  // link are dropped.
  ASSERT_EQ(list->Main.size(), 2u);
  EXPECT_EQ(list->Main[0].ID, kMain);
  EXPECT_EQ(list->Main[1].FileName, "OLD.LOG");
  EXPECT_EQ(list->Main[0].LogType, "main");
  // Only the length is checked, because the time itself depends on when the test runs.
  EXPECT_EQ(list->Main[0].ModTime.size(), 16u);
  ASSERT_EQ(list->Plugins.size(), 1u);
  EXPECT_EQ(list->Plugins[0].ID, kPlugin);
  EXPECT_EQ(list->Plugins[0].PluginName, "向量");
  EXPECT_EQ(list->Plugins[0].PluginVersion, "1.0.0");
}

TEST_F(LogUploadServiceTest, ResolvesListedIdsOnce) {
  auto svc = Service("");
  // Five ids give one source: the empty, repeated, path-climbing and unknown ones are dropped
  // without an error. The request fails only when nothing is left.
  auto one = svc->resolveSources({"", kMain, kMain, "main::::../secret.txt", "main::::nope.log"});
  ASSERT_TRUE(one);
  ASSERT_EQ(one->size(), 1u);
  EXPECT_EQ((*one)[0].Path, (dir_ / "root" / "logs" / "app-2024-05-06.log").string());
  // No ids, only empty ids and only unlisted ids must all give the same message, marked as fit to
  // show the user.
  for (const auto& ids : std::vector<std::vector<std::string>>{{}, {"", ""}, {"main::::../secret.txt"}}) {
    auto none = svc->resolveSources(ids);
    ASSERT_FALSE(none);
    EXPECT_EQ(none.error().Text(), "请先选择要上传的日志文件");
    EXPECT_TRUE(foundation::IsUserFacing(none.error()));
  }
}

TEST_F(LogUploadServiceTest, EstimateWarnings) {
  struct Case {
    int64_t size;
    bool logged_in;
    std::vector<std::string> ids;
    bool over, gray;
    std::string warn;
  };
  const std::string plugin_warn = "插件日志需登录商城账号后上传（登录后可传最大 20MB）";
  // The anonymous limit is 2097152 bytes, and 90% of it, cut to a whole number, is 1887436. A size
  // of 1887435 gives no warning, 1887436 to 2097151 is the gray zone, and 2097152 is already over.
  // Anonymous plugin logs replace the size flags with the login message, and a login removes every
  // warning.
  const std::vector<Case> cases = {
      {1887435, false, {kMain}, false, false, ""},
      {1887436, false, {kMain}, false, true, "日志体积接近匿名上限，若上传失败请登录商城账号后重试"},
      {2097151, false, {kMain}, false, true, "日志体积接近匿名上限，若上传失败请登录商城账号后重试"},
      {2097152, false, {kMain}, true, false, "当前日志较大，请登录商城账号后上传（可传最大 20MB）"},
      {2097152, false, {kMain, kPlugin}, false, false, plugin_warn},
      {9000000, true, {kMain, kPlugin}, false, false, ""},
  };
  for (const auto& c : cases) {
    LogUploadOptions o;
    // Replaces the computed estimate, so the exact borders can be tested without building logs of
    // that size.
    o.estimate_seam = [&](int64_t) { return c.size; };
    auto svc = Service("", o);
    // Set after Service, which has just replaced the port.
    port_->logged_in = c.logged_in;
    auto e = svc->EstimateBundleSize(Req(c.ids));
    ASSERT_TRUE(e) << e.error().Text();
    EXPECT_EQ(e->EstimatedBytes, c.size);
    EXPECT_EQ(e->OverAnonLimit, c.over) << c.size;
    EXPECT_EQ(e->GrayZone, c.gray) << c.size;
    EXPECT_EQ(e->WarnMessage, c.warn) << c.size;
    EXPECT_EQ(e->Anonymous, !c.logged_in);
    EXPECT_EQ(e->AnonLimitBytes, 2097152);
    // The ids in the table are all valid and distinct, so each one counts as a file.
    EXPECT_EQ(e->FileCount, static_cast<int64_t>(c.ids.size()));
    EXPECT_EQ(e->HasPluginLogs, c.ids.size() > 1);
  }
  // Without a seam: raw bytes are the processed text, the estimate its sample-based size.
  auto svc = Service("");
  auto e = svc->EstimateBundleSize(Req({kMain}));
  ASSERT_TRUE(e);
  EXPECT_GT(e->RawBytes, 100);
  // The estimate includes more than 4096 bytes on top of nothing but the text, so even a tiny log
  // lands above that. The upper bound allows twice the raw size on top.
  EXPECT_GT(e->EstimatedBytes, 4096);
  EXPECT_LT(e->EstimatedBytes, 4096 + e->RawBytes * 2);
}

TEST_F(LogUploadServiceTest, UploadsARedactedBundle) {
  auto market = StartMarket(UploadRoute(200, OkAck()));
  auto svc = Service(market->url());
  LogUploadRequest req = Req({kMain});
  req.Contact = "qq 10001";
  auto r = svc->UploadLogs(req);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->UploadUID, "u-42");
  EXPECT_EQ(r->AcceptedFiles, 1);
  ASSERT_EQ(r->RejectedFiles.size(), 1u);
  EXPECT_EQ(r->RejectedFiles[0].Reason, "empty");
  EXPECT_EQ(r->Message, "上传成功");
  EXPECT_GT(r->BundleBytes, 0);
  // The working folder is gone after a successful upload as well, not only after failures.
  EXPECT_EQ(TempLeft(), 0u);

  auto reqs = market->Requests();
  ASSERT_EQ(reqs.size(), 1u);
  const auto& parts = reqs[0]["multipart"];
  // The manifest comes first and the bundle second; the checks below depend on that order.
  ASSERT_EQ(parts.size(), 2u);
  EXPECT_EQ(parts[0]["name"], "manifest");
  auto manifest = json::parse(parts[0]["content"].get<std::string>());
  EXPECT_EQ(manifest["contact"], "qq 10001");
  const std::string client_id = reqs[0]["headers"]["x-client-id"];
  EXPECT_FALSE(client_id.empty());
  // The id sent in the header is the one stored under the data root.
  EXPECT_NE(ReadFile(dir_ / "root" / "client_id").find(client_id), std::string::npos);

  // Every entry of the bundle the market received is free of the source's personal data.
  int err = 0;
  // Opens the copy the market received, so the check covers what really left the program and not
  // an intermediate file.
  zip_t* za = zip_open(parts[1]["saved"].get<std::string>().c_str(), ZIP_RDONLY, &err);
  ASSERT_NE(za, nullptr);
  std::string all;
  // Joins the unpacked text of all entries, since searching the compressed bytes would find
  // nothing even if the data were there.
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    std::string content(st.size, '\0');
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    zip_fread(f, content.data(), st.size);
    zip_fclose(f);
    all += content;
  }
  zip_close(za);
  // The bare user name is searched as well, so it must be gone from the home path and from every
  // other entry.
  for (const char* secret : {"zhang.san@example.com", "abcd1234efgh", "13912345678", "zhangsan", "192.168.1.20"}) {
    EXPECT_EQ(all.find(secret), std::string::npos) << secret;
  }
  // These show that the log text is present and was rewritten. Without them an empty bundle would
  // pass the checks above. In the path only the user's name is replaced, and the folder after it
  // stays readable.
  EXPECT_NE(all.find("<email>"), std::string::npos);
  EXPECT_NE(all.find("/home/<user>/docs"), std::string::npos);
}

TEST_F(LogUploadServiceTest, RefusalsBeforeAnythingIsBuilt) {
  auto market = StartMarket(UploadRoute(200, OkAck()));
  // No plugin manager.
  LogUploadOptions o;
  o.temp_root = (dir_ / "tmp").string();
  // A null port stands for the missing plugin manager, which must give an error and not a crash.
  LogUploadService none(nullptr, nullptr, o);
  auto r = none.UploadLogs(Req({kMain}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "插件管理器未初始化，无法上传日志");

  // Anonymous plugin logs.
  auto svc = Service(market->url());
  // One plugin log is enough to refuse the whole anonymous request, although the main log alone
  // would be allowed. The market would accept it, so the refusal is the service's own.
  r = svc->UploadLogs(Req({kMain, kPlugin}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "插件日志需登录商城账号后上传");
  EXPECT_EQ(port_->uploads, 0);
  // Nothing at all was created, so the login check runs before any bundle is built.
  EXPECT_TRUE(std::filesystem::is_empty(dir_ / "tmp"));

  // Logged in, the same request goes.
  port_->logged_in = true;
  EXPECT_TRUE(svc->UploadLogs(Req({kMain, kPlugin})));
}

TEST_F(LogUploadServiceTest, AnonymousBundleLimit) {
  auto market = StartMarket(UploadRoute(200, OkAck()));
  // The border of the finished bundle: 2097151 bytes still go, while exactly 2097152 are refused.
  for (int64_t size : {2097151, 2097152}) {
    LogUploadOptions o;
    // Replaces the measured size of the built bundle, so the second check is tested separately
    // from the estimate.
    o.bundle_seam = [size](int64_t) { return size; };
    auto svc = Service(market->url(), o);
    auto r = svc->UploadLogs(Req({kMain}));
    if (size < 2097152) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(port_->uploads, 1);
    } else {
      ASSERT_FALSE(r);
      EXPECT_EQ(r.error().Text(), "日志包超过匿名上传上限（2MB），请登录商城账号后重试");
      EXPECT_EQ(port_->uploads, 0);
    }
    // By now a bundle has been built in both cases, so the refusal has to clean up too.
    EXPECT_EQ(TempLeft(), 0u);
  }
}

TEST_F(LogUploadServiceTest, UploadErrorsAreMapped) {
  struct Case {
    int status;
    std::string want;
  };
  // Statuses 401, 413 and 429 each have a message of their own, while 500 gets the general network
  // one. The market's own text "no" must not reach the user.
  for (const auto& c : std::vector<Case>{{401, "需要登录商城账号后上传日志"},
                                         {413, "日志略超匿名上限，请登录商城账号后重试"},
                                         {429, "上传过于频繁，请稍后再试"},
                                         {500, "日志上传失败，请检查网络连接后重试"}}) {
    auto market = StartMarket(UploadRoute(c.status, Envelope(nullptr, false, "no")));
    auto svc = Service(market->url());
    auto r = svc->UploadLogs(Req({kMain}));
    ASSERT_FALSE(r);
    EXPECT_EQ(r.error().Text(), c.want) << c.status;
    EXPECT_TRUE(foundation::IsUserFacing(r.error()));
    EXPECT_EQ(TempLeft(), 0u);
  }
  // The market's own user-facing text passes unchanged.
  auto svc = Service("");
  // With no market address the error comes from the manager before any request, and the service
  // must not replace it with its general upload message.
  auto r = svc->UploadLogs(Req({kMain}));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "云端商城未配置，无法上传日志");
  EXPECT_EQ(TempLeft(), 0u);
}

TEST_F(LogUploadServiceTest, BuildFailureLeavesNoTemporaryFolder) {
  // A single line of 9437184 letters and a line break, which both the bundling and the estimate
  // must refuse.
  WriteFile(dir_ / "root" / "logs" / "huge.log", std::string(9u << 20, 'a') + "\n");
  auto market = StartMarket(UploadRoute(200, OkAck()));
  auto svc = Service(market->url());
  auto r = svc->UploadLogs(Req({"main::::huge.log"}));
  ASSERT_FALSE(r);
  EXPECT_TRUE(r.error().Text().starts_with("打包日志失败：")) << r.error().Text();
  EXPECT_EQ(TempLeft(), 0u);
  EXPECT_EQ(port_->uploads, 0);

  // The estimate fails on the same file, but with its own message that names the file.
  auto e = svc->EstimateBundleSize(Req({"main::::huge.log"}));
  ASSERT_FALSE(e);
  EXPECT_EQ(e.error().Text(), "读取日志失败：huge.log");
}

TEST_F(LogUploadServiceTest, FilterAndEnvironmentFromTheRequest) {
  LogUploadRequest req;
  req.Since = "2024-05-06";
  // A date that does not exist is treated as no limit and does not fail the request.
  req.Until = "2024-02-30";  // not a date: no end
  req.Levels = {"error"};
  auto f = LogUploadService::filterOptions(req);
  ASSERT_TRUE(f.start);
  EXPECT_EQ(*f.start, (market::LocalTime{2024, 5, 6, 0, 0, 0}));
  EXPECT_FALSE(f.end);
  req.Until = "2024-05-07";
  // The end date counts to its last second, so logs written on that day are included; the start
  // date counts from midnight.
  EXPECT_EQ(*LogUploadService::filterOptions(req).end, (market::LocalTime{2024, 5, 7, 23, 59, 59}));
  EXPECT_EQ(LogUploadService::filterOptions(req).levels, req.Levels);

  req.Locale = "zh-CN";
  req.Screen = "1920x1080";
  req.Network = "wifi";
  // Collecting is off by default, and then even the values the request did supply are left out.
  auto off = LogUploadService::envInfo(req);
  EXPECT_EQ(off.OS + off.Arch + off.Locale + off.Screen + off.Network, "");
  req.CollectEnv = true;
  auto on = LogUploadService::envInfo(req);
  // System, architecture and install type are filled in by the service and vary by machine, so
  // they are only checked for being present.
  EXPECT_FALSE(on.OS.empty());
  EXPECT_FALSE(on.Arch.empty());
  EXPECT_EQ(on.Locale, "zh-CN");
  EXPECT_EQ(on.Screen, "1920x1080");
  EXPECT_EQ(on.Network, "wifi");
  EXPECT_FALSE(on.InstallType.empty());
}

TEST_F(LogUploadServiceTest, OpensTheLogFolder) {
  auto opener = std::make_shared<FakeOpener>();
  LogUploadOptions o;
  o.opener = opener;
  // With the folder removed, the call has to create it before the opener is given the path.
  std::filesystem::remove_all(dir_ / "root" / "logs");
  auto svc = Service("", o);
  ASSERT_TRUE(svc->OpenLogDirectory());
  EXPECT_TRUE(std::filesystem::is_directory(dir_ / "root" / "logs"));
  ASSERT_EQ(opener->opened.size(), 1u);
  EXPECT_EQ(opener->opened[0], (dir_ / "root" / "logs").string());
  opener->fail = true;
  auto st = svc->OpenLogDirectory();
  ASSERT_FALSE(st);
  // The opener's own text, "no handler", is replaced by the service's message.
  EXPECT_EQ(st.error().Text(), "打开日志目录失败");
}

}  // namespace
}  // namespace pelora::app
