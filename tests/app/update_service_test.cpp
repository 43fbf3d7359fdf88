/*
 * Drives the update service through check, download, verification, staging and apply against a
 * local fake market that serves real zip files. A check yields the one address a download accepts;
 * the download runs in the background, moves the state through "downloading" and "extracting", and
 * ends in "ready", "error" or, when cancelled, "idle". Apply works only from "ready": it starts a
 * script that waits for the running program to quit, swaps the files and starts the program again.
 * State is read by polling GetUpdateState, while a fake window collects the matching events, which
 * may arrive slightly later than the state. The clocks are fakes, so pacing and the delay before
 * quitting are checked without depending on machine speed.
 */
#include "app/update_service.h"

#include <signal.h>
#include <sys/stat.h>

#include <atomic>
#include <barrier>
#include <filesystem>
#include <fstream>
#include <future>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "kernel/shell_context.h"
#include "market/market_fixture.h"
#include "market/zip_fixture.h"
#include "platform/spawn.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using market::testing::FakeMarket;
using market::testing::MakeSigningKey;
using market::testing::SigningKey;
using market::testing::WriteZip;
using market::testing::ZipEntry;
using nlohmann::json;
using pelora::testing::Eventually;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Percent-encoded JSON: an array with one object of id 1 and version 0.9.48, without the "v" that
// CurrentVersion carries.
constexpr std::string_view kEscapedInstalled = "%5B%7B%22id%22%3A%221%22%2C%22version%22%3A%220.9.48%22%7D%5D";

// Monotonic time moves `step` on every reading, so progress pacing is decided by how often the
// download looks at the clock, not by how fast this machine is.
class SteppingClock final : public Clock {
 public:
  explicit SteppingClock(Duration step) : step_(step) {}
  WallTime Now() const override { return std::chrono::system_clock::now(); }
  // fetch_add returns the value before the addition, so the step is added once more to give the
  // new time: with a 40 ms step the first reading is 40 ms, the second 80 ms.
  MonoTime Monotonic() const override { return MonoTime(Duration(ns_.fetch_add(step_.count()) + step_.count())); }
  // Timers run on real time; only the monotonic readings are stepped.
  TimerHandle AfterFunc(Duration d, std::function<void()> fn) override { return RealClock().AfterFunc(d, std::move(fn)); }
  // Reads the time without moving it, so stamping an event does not disturb the pacing under test.
  MonoTime Peek() const { return MonoTime(Duration(ns_.load())); }

 private:
  Duration step_;
  // Mutable because readings are const yet advance the time, and atomic because the download and
  // the test may read from different threads.
  mutable std::atomic<int64_t> ns_{0};
};

// The window context: records each "update:progress" with the clock's time when it was sent.
class ProgressWindow final : public kernel::ShellContext {
 public:
  // Without a clock each event gets a zero time; such a window serves tests that look at phases
  // only.
  explicit ProgressWindow(const SteppingClock* clock = nullptr) : clock_(clock) {}
  bool IsMinimised() override { return false; }
  void Emit(std::string_view event, std::string_view arg) override {
    // Events come from the service's threads while the test reads the list.
    std::lock_guard lk(mu_);
    if (event != kEventUpdateProgress) return;
    events_.push_back({json::parse(arg), clock_ != nullptr ? clock_->Peek() : MonoTime{}});
  }
  void Show() override {}
  void Hide() override {}
  void Unminimise() override {}
  void Minimise() override {}
  // Counted so that a test can show the window was not the one asked to quit.
  void Quit() override { ++quits_; }
  Result<std::string> OpenDirectoryDialog(std::string_view) override { return std::string(); }
  Result<std::string> OpenFileDialog(std::string_view, const std::vector<kernel::DialogFilter>&) override {
    return std::string();
  }
  Result<std::string> MessageDialog(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return std::string();
  }
  Status OpenURL(std::string_view) override { return Ok(); }

  struct Sent {
    json progress;
    MonoTime at;
  };
  // Returns a copy made under the lock, so the caller can walk it while more events arrive. Tests
  // that take back() from it do so once at least one event has been sent.
  std::vector<Sent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  std::atomic<int> quits_{0};

 private:
  // Not owned: the clock must outlive the window's use of it.
  const SteppingClock* clock_;
  std::mutex mu_;
  std::vector<Sent> events_;
};

class RecordingQuitter final : public AppQuitter {
 public:
  void QuitApp() override {
    // Counted before the callback runs, so a test may see the call while on_quit is still ending
    // the program.
    ++calls;
    if (on_quit) on_quit();
  }
  std::atomic<int> calls{0};
  std::function<void()> on_quit;
};

// A xorshift generator with a fixed seed: the same bytes on each run, yet too irregular to shrink
// under compression, so a package keeps roughly its intended size. The seed must not be zero,
// since xorshift never leaves zero.
std::string Random(size_t n) {
  std::string s(n, '\0');
  uint32_t x = 2463534242u;
  for (auto& c : s) {
    x ^= x << 13;
    x ^= x >> 17;
    x ^= x << 5;
    c = static_cast<char>(x);
  }
  return s;
}

// Shared ground for the tests: an installation folder, a data folder and a signing key in one
// temporary directory, plus helpers that build packages, serve them and wait for the service to
// settle.
class UpdateServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_);
    fs::create_directories(data_);
    key_ = MakeSigningKey(tmp_.path());
  }

  // A package of the dummy main program and `extra` files, all under "pkg/".
  std::string Package(std::vector<ZipEntry> extra = {}, const std::string& version = "new") {
    // The mode is a regular file with permissions 0755; the staging test checks that these survive
    // the unpacking.
    std::vector<ZipEntry> entries = {{"pkg/tolvane-pelora", ReadFile(UPDATE_DUMMY_PATH), 0100755},
                                     {"pkg/themes/version.txt", version},
                                     {"pkg/README.txt", "not installed"}};
    for (auto& e : extra) entries.push_back(std::move(e));
    // The counter gives each package of a test its own name, starting with pkg1.zip.
    const std::string p = (tmp_ / ("pkg" + std::to_string(++zips_) + ".zip")).string();
    WriteZip(p, entries);
    return p;
  }
  // One software entry of the fake market serving `zip`, with `extra` members.
  json Software(const std::string& zip, json extra = json::object()) {
    json s = {{"id", "1"},          {"latest_version", "v0.9.49"}, {"release_notes", "修复若干问题"},
              {"file", zip},        {"private_key", key_.private_pem_path}};
    // Members in extra replace the defaults of the same name, which is how a test withholds the
    // signature or swaps the hash.
    s.update(extra);
    return s;
  }
  std::unique_ptr<FakeMarket> Market(json script) {
    return std::make_unique<FakeMarket>(tmp_.path(), script);
  }

  // The callbacks capture the fixture, so a service must not outlive it. The executable inside
  // install_ makes this a portable install, which the service may change.
  UpdateServiceOptions Options() {
    UpdateServiceOptions o;
    o.public_key = [this] { return key_.public_pem; };
    o.executable = [this]() -> Result<std::string> { return (install_ / "tolvane-pelora").string(); };
    o.device_id = [] { return std::string("dev-123456"); };
    return o;
  }
  std::shared_ptr<UpdateService> Service(const std::string& url, UpdateServiceOptions o) {
    return std::make_shared<UpdateService>(data_.string(), url, std::move(o));
  }
  std::shared_ptr<UpdateService> Service(const std::string& url) { return Service(url, Options()); }

  // Checks, then downloads the check's address, and waits for the download to end.
  UpdateProgress CheckAndDownload(UpdateService& s) {
    // The check has to come first: the service refuses an address it has not handed out itself.
    auto check = s.CheckForUpdate();
    EXPECT_TRUE(check);
    EXPECT_TRUE(s.DownloadUpdate(check->DownloadURL));
    return WaitSettled(s);
  }
  static UpdateProgress WaitSettled(UpdateService& s) {
    // Polls because the download runs in the background. A second download can start from "ready"
    // or "error", so this wait relies on DownloadUpdate having left the old phase before it
    // returns; otherwise the old phase would end the wait at once.
    EXPECT_TRUE(Eventually([&] {
      auto p = s.GetUpdateState().Phase;
      return p == "ready" || p == "error" || p == "idle";
    }));
    return s.GetUpdateState();
  }
  std::vector<std::string> Staged() {
    std::vector<std::string> out;
    // With an error code a missing staging folder gives an empty list instead of an exception.
    std::error_code ec;
    for (auto& e : fs::recursive_directory_iterator(updates_ / "staging", ec)) {
      if (e.is_regular_file()) out.push_back(fs::relative(e.path(), updates_ / "staging").string());
    }
    // Directory order is unspecified, and the tests compare whole lists.
    std::sort(out.begin(), out.end());
    return out;
  }
  static int DownloadRequests(const FakeMarket& m) {
    int n = 0;
    // The comparison adds 0 or 1. "path" excludes the query, so the device id does not matter
    // here.
    for (const auto& r : m.Requests()) n += r["path"] == "/api/software/1/download";
    return n;
  }

  // Declared first because the paths below are built from it in order of declaration; it is also
  // destroyed last among these members.
  TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  fs::path data_ = tmp_ / "data";
  fs::path updates_ = data_ / "updates";
  SigningKey key_;
  int zips_ = 0;
};

// ---- check ----

TEST_F(UpdateServiceTest, CheckAnswers) {
  std::string fits = R"({"success":true,"data":{"updates":[{"softwareId":"1","latestVersion":"v1","hasUpdate":true}]}})";
  // Pads the reply with blanks to exactly 1048576 bytes, 1 MiB. Trailing blanks are valid JSON, so
  // only the size is put to the test; the oversized case asks for 1048577, one more.
  fits.append(1048576 - fits.size(), ' ');
  const json check_route = {{"path", "/api/software/check"}};
  // Merges the case's members into the route of the check, so each case names only what differs.
  auto route = [&](json extra) {
    json r = check_route;
    r.update(extra);
    return json{{"routes", json::array({r})}};
  };
  auto software = [](std::vector<json> entries) { return json{{"software", entries}}; };
  struct Case {
    const char* name;
    json script;
    bool has_update;
    std::string latest, notes, error;
  };
  // In the first case the entry for id 2 is passed over despite its higher version, and v0.9.49
  // wins over the later v0.9.50 because it comes first.
  const std::vector<Case> cases = {
      {"the first matching entry wins",
       software({json{{"id", "2"}, {"latest_version", "v9"}, {"has_update", true}},
                 json{{"id", "1"}, {"latest_version", "v0.9.49"}, {"release_notes", "A"}, {"has_update", true}},
                 json{{"id", "1"}, {"latest_version", "v0.9.50"}, {"release_notes", "B"}, {"has_update", true}}}),
       true, "v0.9.49", "A", ""},
      {"no newer version, no message",
       software({json{{"id", "1"}, {"latest_version", "v0.9.48"}, {"has_update", false}}}), false, "", "", ""},
      {"a service failure", route({{"status", 503}, {"body", "busy"}}), false, "", "", "检查更新失败，请检查网络后重试"},
      {"a reply ending within 1 MiB", route({{"body", fits}}), true, "v1", "", ""},
      {"a reply running past 1 MiB",
       route({{"body_prefix", R"({"success":true,"data":{"updates":[{"softwareId":"1","latestVersion":")"},
              {"body_size", 1048577}}),
       false, "", "", "解析更新数据失败"},
      {"a reply of another shape", route({{"body", R"({"data":{"updates":{"softwareId":"1"}}})"}}), false, "", "",
       "解析更新数据失败"},
      {"a reply cut short", route({{"body_size", 4000}, {"cut_after", 100}}), false, "", "", "读取更新数据失败"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto market = Market(c.script);
    // The added slash must not show up doubled in the addresses expected below.
    auto s = Service(market->url() + "/");
    auto r = s->CheckForUpdate();
    // A failed check is still a successful result; the failure is told in ErrorMessage.
    ASSERT_TRUE(r);
    EXPECT_EQ(r->HasUpdate, c.has_update);
    EXPECT_EQ(r->LatestVersion, c.latest);
    EXPECT_EQ(r->ReleaseNotes, c.notes);
    EXPECT_EQ(r->ErrorMessage, c.error);
    EXPECT_EQ(r->CurrentVersion, "v0.9.48");
    // The download address is filled in even when the check failed or found nothing newer.
    EXPECT_EQ(r->DownloadURL, market->url() + "/api/software/1/download?fp=dev-123456");
    const auto requests = market->Requests();
    // One request in each case, the failing ones included: the check does not retry.
    ASSERT_EQ(requests.size(), 1u);
    EXPECT_EQ(requests[0]["target"], "/api/software/check?installed=" + std::string(kEscapedInstalled));
    // The JSON leaves the member out when there is no error, rather than sending it empty.
    EXPECT_EQ(ToJson(*r).contains("error_message"), !c.error.empty());
  }
}

TEST_F(UpdateServiceTest, CheckWithoutAServiceOrADeviceId) {
  auto o = Options();
  // An empty id drops the whole query from the download address instead of leaving a bare "?fp=".
  o.device_id = [] { return std::string(); };
  auto s = Service("http://127.0.0.1:1", o);
  auto r = s->CheckForUpdate();
  ASSERT_TRUE(r);
  EXPECT_EQ(r->ErrorMessage, "检查更新失败，请检查网络后重试");
  EXPECT_EQ(r->DownloadURL, "http://127.0.0.1:1/api/software/1/download");
  // The fallback is true, so a missing has_update member would fail this as surely as a wrong one.
  EXPECT_EQ(json::parse(json(ToJson(*r)).dump()).value("has_update", true), false);

  // The device id of the data directory by default.
  auto o2 = Options();
  o2.device_id = nullptr;
  auto r2 = Service("http://127.0.0.1:1", o2)->CheckForUpdate();
  // Read after the check, because nothing in the test writes this file: the service makes it in
  // the data folder.
  const std::string id = ReadFile(data_ / "device_id");
  ASSERT_FALSE(id.empty());
  EXPECT_EQ(r2->DownloadURL, "http://127.0.0.1:1/api/software/1/download?fp=" + id);
}

// ---- download ----

TEST_F(UpdateServiceTest, DownloadsVerifiesAndStagesWithPacedProgress) {
  const std::string zip = Package({{"pkg/themes/big.bin", Random(6 << 20)}, {"pkg/lib/libfoo.so.1", "lib"}});
  auto market = Market({{"software", {Software(zip)}}});
  // Events must lie 300 ms apart. At 40 ms a reading that takes eight readings, since seven give
  // only 280 ms and eight give 320 ms.
  SteppingClock clock(std::chrono::milliseconds(40));
  auto o = Options();
  o.clock = &clock;
  auto s = Service(market->url(), o);
  auto window = std::make_shared<ProgressWindow>(&clock);
  // Set before the download starts, so the window also gets the first event.
  s->SetContext(window);

  auto end = CheckAndDownload(*s);
  EXPECT_EQ(end, (UpdateProgress{"ready", 0, 0, 0, "更新已就绪，可重启安装"}));
  // The leading "pkg/" is gone and README.txt is absent: only the main program and the themes and
  // lib entries are staged.
  EXPECT_EQ(Staged(), (std::vector<std::string>{"lib/libfoo.so.1", "themes/big.bin", "themes/version.txt",
                                                "tolvane-pelora"}));
  struct stat st {};
  ASSERT_EQ(::stat((updates_ / "staging/tolvane-pelora").c_str(), &st), 0);
  // The mask keeps the nine permission bits and drops the file type.
  EXPECT_EQ(st.st_mode & 0777, 0755u);
  EXPECT_TRUE(fs::exists(updates_ / "download.zip"));
  EXPECT_FALSE(fs::exists(updates_ / "download.zip.part"));

  const auto requests = market->Requests();
  // The first request is the check, the second the download; a refused or repeated transfer would
  // show as a different count.
  ASSERT_EQ(requests.size(), 2u);
  EXPECT_EQ(requests[1]["target"], "/api/software/1/download?fp=dev-123456");
  EXPECT_EQ(requests[1]["headers"]["user-agent"], "tolvane-pelora/v0.9.48");

  const int64_t size = static_cast<int64_t>(fs::file_size(zip));
  // The state changes before its event is sent.
  ASSERT_TRUE(Eventually([&] { return window->Events().back().progress["phase"] == "ready"; }));
  // Copied after the "ready" event was seen, so the list is complete.
  auto events = window->Events();
  ASSERT_GE(events.size(), 5u);
  EXPECT_EQ(events.front().progress, json::parse(R"({"phase":"downloading","downloaded":0,"total":0,"percent":0.0,
                                                     "message":"正在连接更新服务器…"})"));
  // The download's events: growing, at least the interval apart, except the last one at the end.
  std::vector<ProgressWindow::Sent> downloading;
  // Starts at 1 because the first event, sent while connecting, has the same phase but no size
  // yet.
  for (size_t i = 1; i < events.size() && events[i].progress["phase"] == "downloading"; ++i) {
    downloading.push_back(events[i]);
  }
  ASSERT_GE(downloading.size(), 3u);
  for (size_t i = 0; i < downloading.size(); ++i) {
    const json& p = downloading[i].progress;
    EXPECT_EQ(p["total"], size);
    EXPECT_EQ(p["message"], "");
    EXPECT_DOUBLE_EQ(p["percent"].get<double>(), p["downloaded"].get<double>() * 100.0 / static_cast<double>(size));
    // The event at the end of the body repeats the count when the last piece already had its own event.
    if (i > 0 && i + 1 < downloading.size()) {
      // Events in the middle must report new bytes each time; the first has nothing in the list to
      // compare with, and the last is handled below.
      EXPECT_GT(p["downloaded"].get<int64_t>(), downloading[i - 1].progress["downloaded"].get<int64_t>());
    } else if (i > 0) {
      EXPECT_GE(p["downloaded"].get<int64_t>(), downloading[i - 1].progress["downloaded"].get<int64_t>());
    }
    if (i > 0 && i + 1 < downloading.size()) {
      // The last event is exempt: it marks the end of the body and does not wait for the interval.
      EXPECT_GE(downloading[i].at - downloading[i - 1].at, std::chrono::milliseconds(300)) << i;
    }
  }
  EXPECT_EQ(downloading.back().progress["downloaded"], size);
  // Index 0 is the connecting event and the n download events fill 1 to n, so the next one is n +
  // 1: with five of them, index 6.
  const json& verifying = events[downloading.size() + 1].progress;
  EXPECT_EQ(verifying, (json{{"phase", "extracting"}, {"downloaded", size}, {"total", size}, {"percent", 100.0},
                             {"message", "正在校验更新包…"}}));
  EXPECT_EQ(events.back().progress["phase"], "ready");
}

TEST_F(UpdateServiceTest, WithoutALengthTheTotalAndPercentStayZero) {
  const std::string zip = Package({{"pkg/themes/big.bin", Random(3 << 20)}});
  // The market leaves out the length, so the service cannot know the size beforehand.
  auto market = Market({{"software", {Software(zip, {{"content_length", false}})}}});
  // At 100 ms a reading, three readings cover the 300 ms interval, which gives a 3 MiB body room
  // for several events.
  SteppingClock clock(std::chrono::milliseconds(100));
  auto o = Options();
  o.clock = &clock;
  auto s = Service(market->url(), o);
  auto window = std::make_shared<ProgressWindow>(&clock);
  s->SetContext(window);
  EXPECT_EQ(CheckAndDownload(*s).Phase, "ready");
  bool saw_extracting = false;
  int downloading = 0;
  for (const auto& e : window->Events()) {
    if (e.progress["phase"] == "downloading") {
      ++downloading;
      EXPECT_EQ(e.progress["total"], 0);
      EXPECT_EQ(e.progress["percent"], 0.0);
    }
    if (e.progress["phase"] == "extracting" && e.progress["message"] == "正在校验更新包…") {
      saw_extracting = true;
      // The 100 is set on reaching this phase and not computed, since the total is still 0.
      EXPECT_EQ(e.progress["percent"], 100.0);
      EXPECT_EQ(e.progress["total"], 0);
    }
  }
  // The connecting event counts here too, so at least two more came while the body arrived.
  EXPECT_GE(downloading, 3);
  EXPECT_TRUE(saw_extracting);
}

TEST_F(UpdateServiceTest, APackageThatIsNotProvenIsRemovedUnopened) {
  const std::string zip = Package();
  // The package itself is the same in each case; what varies is what the market says about it, how
  // much of it arrives, or whether a key is pinned. The cases share one data folder, so files left
  // by one would show up in the next.
  struct Case {
    const char* name;
    json extra;
    bool no_key;
    std::string error;
  } cases[] = {
      {"no signature", {{"signature", false}}, false, "更新包缺少签名或哈希，拒绝安装"},
      {"no hash", {{"hash", false}}, false, "更新包缺少签名或哈希，拒绝安装"},
      {"a signature of something else", {{"signature", std::string(88, 'A')}}, false, "更新包签名验证失败"},
      {"a hash mismatch", {{"hash", std::string(64, '0')}}, false, "更新包哈希校验失败"},
      {"no key pinned", json::object(), true, "未配置更新公钥，拒绝安装"},
      {"a body cut short", {{"cut_after", 100}}, false, "下载数据流中断"},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    auto market = Market({{"software", {Software(zip, c.extra)}}});
    auto o = Options();
    if (c.no_key) o.public_key = [] { return std::string(); };
    auto s = Service(market->url(), o);
    auto end = CheckAndDownload(*s);
    EXPECT_EQ(end.Phase, "error");
    // Looks for the reason inside the message, which may carry more text around it.
    EXPECT_NE(end.Message.find(c.error), std::string::npos) << end.Message;
    // Without a staging folder nothing was unpacked, so verification came before extraction.
    EXPECT_FALSE(fs::exists(updates_ / "staging"));
    EXPECT_FALSE(fs::exists(updates_ / "download.zip"));
    EXPECT_FALSE(s->ApplyUpdate());
  }
}

TEST_F(UpdateServiceTest, RacingDownloadsStartOneAndCancelEndsItIdle) {
  // The market leaves the transfer hanging, so the one accepted download is still running while
  // the others try.
  auto market = Market({{"software", {Software(Package(), {{"hang", true}})}}});
  auto s = Service(market->url());
  auto window = std::make_shared<ProgressWindow>();
  s->SetContext(window);
  const std::string url = s->CheckForUpdate()->DownloadURL;
  EXPECT_EQ(s->CancelDownload().error().Text(), "当前没有正在进行的下载");

  // All eight threads wait here and go on together, which makes their calls overlap as closely as
  // possible.
  std::barrier start(8);
  std::atomic<int> accepted{0}, busy{0};
  std::vector<std::jthread> callers;
  for (int i = 0; i < 8; ++i) {
    callers.emplace_back([&] {
      start.arrive_and_wait();
      auto st = s->DownloadUpdate(url);
      if (st) ++accepted;
      else if (st.error().Text() == "更新正在进行中，请稍候") ++busy;
    });
  }
  // Destroying a jthread joins it, so both counters are final after this line.
  callers.clear();
  EXPECT_EQ(accepted, 1);
  EXPECT_EQ(busy, 7);
  // The request is made in the background and may reach the market after DownloadUpdate has
  // returned.
  ASSERT_TRUE(Eventually([&] { return DownloadRequests(*market) == 1; }));
  EXPECT_EQ(s->GetUpdateState(), (UpdateProgress{"downloading", 0, 0, 0, "正在连接更新服务器…"}));

  ASSERT_TRUE(s->CancelDownload());
  // A cancelled download ends as "idle" with no message, not as an error.
  EXPECT_EQ(WaitSettled(*s), (UpdateProgress{"idle", 0, 0, 0, ""}));
  // The state changes before its event is sent.
  EXPECT_TRUE(Eventually([&] { return window->Events().back().progress["phase"] == "idle"; }));
  // Still one request: neither the seven refused calls nor the cancelling caused another.
  EXPECT_EQ(DownloadRequests(*market), 1);
  EXPECT_EQ(s->CancelDownload().error().Text(), "当前没有正在进行的下载");
}

TEST_F(UpdateServiceTest, CancelDuringExtractionIsRefusedAndExtractionRunsOn) {
  auto market = Market({{"software", {Software(Package())}}});
  std::promise<void> release;
  // A std::function must be copyable, and a plain future can only be moved; the shared one can be
  // captured.
  std::shared_future<void> released = release.get_future().share();
  std::atomic<bool> verifying{false};
  auto o = Options();
  // The service asks for the key when it verifies the package, so blocking here holds it in
  // "extracting" for as long as the test needs.
  o.public_key = [&, released] {
    verifying = true;
    released.wait();
    return key_.public_pem;
  };
  auto s = Service(market->url(), o);
  ASSERT_TRUE(s->DownloadUpdate(s->CheckForUpdate()->DownloadURL));
  ASSERT_TRUE(Eventually([&] { return verifying.load(); }));
  EXPECT_EQ(s->GetUpdateState().Phase, "extracting");
  EXPECT_EQ(s->CancelDownload().error().Text(), "当前没有正在进行的下载");
  // A check is still answered during extraction; just the new download is turned away.
  EXPECT_EQ(s->DownloadUpdate(s->CheckForUpdate()->DownloadURL).error().Text(), "更新正在进行中，请稍候");
  // Until this is set the service's worker stays blocked in the key callback.
  release.set_value();
  EXPECT_EQ(WaitSettled(*s).Phase, "ready");
}

TEST_F(UpdateServiceTest, AFreshDownloadFromReadyOrErrorClearsWhatTheLastOneLeft) {
  auto market = Market({{"software", {Software(Package())}}});
  // Atomic because the test flips it while the service reads it from its own thread. The flip
  // takes effect since the key is asked for anew with each download.
  std::atomic<bool> keyed{true};
  auto o = Options();
  o.public_key = [&] { return keyed ? key_.public_pem : std::string(); };
  auto s = Service(market->url(), o);
  ASSERT_EQ(CheckAndDownload(*s).Phase, "ready");
  // Plants a file that no package contains, so any staging folder reused by the next download
  // would give itself away.
  WriteFile(updates_ / "staging" / "themes" / "left-over.css", "old");

  keyed = false;
  EXPECT_EQ(CheckAndDownload(*s).Phase, "error");  // from "ready"
  EXPECT_FALSE(fs::exists(updates_ / "staging"));
  // The failed download removed the folder, so leftovers are planted again, this time with half a
  // package beside them.
  WriteFile(updates_ / "staging" / "themes" / "left-over.css", "old");
  WriteFile(updates_ / "download.zip.part", "half");

  keyed = true;
  EXPECT_EQ(CheckAndDownload(*s).Phase, "ready");  // from "error"
  // Exactly the package's own files: staging was emptied and not merely written over.
  EXPECT_EQ(Staged(), (std::vector<std::string>{"themes/version.txt", "tolvane-pelora"}));
  EXPECT_FALSE(fs::exists(updates_ / "download.zip.part"));
}

TEST_F(UpdateServiceTest, RefusedDownloads) {
  auto market = Market({{"software", {Software(Package())}}});
  auto s = Service(market->url());
  const std::string url = market->url() + "/api/software/1/download?fp=dev-123456";
  EXPECT_EQ(s->DownloadUpdate("").error().Text(), "下载地址为空");
  // The address is the right one, but the service accepts it only after a check has produced it.
  EXPECT_EQ(s->DownloadUpdate(url).error().Text(), kDownloadURLRefusal);  // no check yet
  ASSERT_EQ(s->CheckForUpdate()->DownloadURL, url);
  // Leaving off the device id is enough for a refusal: the address must match the checked one in
  // full.
  EXPECT_EQ(s->DownloadUpdate(market->url() + "/api/software/1/download").error().Text(), kDownloadURLRefusal);
  EXPECT_EQ(s->DownloadUpdate("http://127.0.0.1:1/evil.zip").error().Text(), kDownloadURLRefusal);
  EXPECT_EQ(s->GetUpdateState(), (UpdateProgress{"idle", 0, 0, 0, ""}));
  EXPECT_EQ(DownloadRequests(*market), 0);

  // A package-manager install is checked but never changed.
  auto o = Options();
  // An executable under /opt is treated as installed by a package manager, whose files are not the
  // service's to change.
  o.executable = []() -> Result<std::string> { return std::string("/opt/tolvane-pelora/tolvane-pelora"); };
  auto packaged = Service(market->url(), o);
  auto check = packaged->CheckForUpdate();
  ASSERT_TRUE(check);
  EXPECT_TRUE(check->HasUpdate);
  EXPECT_EQ(packaged->DownloadUpdate(check->DownloadURL).error().Text(), kPackagedInstallRefusal);
  EXPECT_EQ(packaged->ApplyUpdate().error().Text(), kPackagedInstallRefusal);
  EXPECT_EQ(DownloadRequests(*market), 0);
  // The refusals come before any file work, so not even the updates folder was made.
  EXPECT_FALSE(fs::exists(updates_));
}

TEST_F(UpdateServiceTest, WithoutAWindowTheStateStillChanges) {
  auto market = Market({{"software", {Software(Package())}}});
  auto s = Service(market->url());
  EXPECT_EQ(CheckAndDownload(*s).Phase, "ready");
  auto window = std::make_shared<ProgressWindow>();
  s->SetContext(window);
  // A window set late gets no replay of earlier events; it has to ask for the state, as the next
  // line does.
  EXPECT_TRUE(window->Events().empty());
  EXPECT_EQ(s->GetUpdateState(), (UpdateProgress{"ready", 0, 0, 0, "更新已就绪，可重启安装"}));
}

// ---- apply ----

// A portable install running the dummy main program, updated through the service.
class UpdateApplyTest : public UpdateServiceTest {
 protected:
  void SetUp() override {
    // The base creates the folders and the key that the steps below need.
    UpdateServiceTest::SetUp();
    fs::create_directories(install_ / "themes");
    fs::copy_file(UPDATE_DUMMY_PATH, install_ / "tolvane-pelora");
    WriteFile(install_ / "themes/version.txt", "old");
    platform::SpawnOptions o;
    o.argv = {(install_ / "tolvane-pelora").string()};
    running_ = std::move(*platform::Spawn(o));
    // The dummy writes a line to record.txt when it starts. Waiting for it ensures the old program
    // has recorded the old version before any file is replaced.
    ASSERT_TRUE(Eventually([&] { return Records().size() == 1; }));
  }
  void TearDown() override {
    if (!running_.Exited()) (void)running_.Kill(SIGKILL);
    (void)running_.TryWait();
    for (const auto& line : Records()) {
      // Each line begins with the process id, where stoi stops reading. The restarted program is
      // not a child of the test, so this record is the way to find and end it; the first one was
      // dealt with above.
      const int pid = std::stoi(line);
      if (pid != running_.pid()) ::kill(pid, SIGKILL);
    }
  }
  std::vector<std::string> Records() {
    std::vector<std::string> out;
    // A file that does not exist yet simply gives no lines.
    std::ifstream in(install_ / "record.txt");
    for (std::string l; std::getline(in, l);) out.push_back(l);
    return out;
  }
  // A ready service whose apply step acts on the running dummy; quitting ends it.
  std::shared_ptr<UpdateService> ReadyService(const std::string& zip, Duration wait_limit = std::chrono::seconds(20)) {
    // Kept in a member so that the market is still there after this function returns.
    market_ = Market({{"software", {Software(zip)}}});
    auto o = Options();
    o.clock = &clock_;
    // The script has to wait for the dummy, not for the test's own process.
    o.pid = running_.pid();
    o.apply_wait_limit = wait_limit;
    auto s = Service(market_->url(), o);
    s->SetContext(window_);
    s->SetQuitTarget(quitter_);
    EXPECT_EQ(CheckAndDownload(*s).Phase, "ready");
    return s;
  }
  void QuitAfterDelay() {
    // The timer must exist before time is moved, or the advance would pass without firing it. 799
    // ms must not quit and one more must, which pins the delay at 800 ms.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(std::chrono::milliseconds(799));
    EXPECT_EQ(quitter_->calls, 0);
    clock_.Advance(std::chrono::milliseconds(1));
    ASSERT_TRUE(Eventually([&] { return quitter_->calls == 1; }));
  }
  void ExpectNoKeptFiles() {
    // Replaced files are kept under this suffix during the swap; none may remain after it, whether
    // it succeeded or was undone.
    for (auto& e : fs::recursive_directory_iterator(install_)) {
      EXPECT_FALSE(e.path().string().ends_with(".pelora-old")) << e.path();
    }
  }

  ManualClock clock_;
  std::shared_ptr<ProgressWindow> window_ = std::make_shared<ProgressWindow>();
  std::shared_ptr<RecordingQuitter> quitter_ = [this] {
    auto q = std::make_shared<RecordingQuitter>();
    // Uses running_, which is declared further down; that works because the callback runs only on
    // quitting. The Wait collects the ended child, whose process id would otherwise live on as a
    // zombie.
    q->on_quit = [this] {
      (void)running_.Kill(SIGTERM);
      (void)running_.Wait();
    };
    return q;
  }();
  std::unique_ptr<FakeMarket> market_;
  platform::ChildProcess running_;
};

TEST_F(UpdateApplyTest, TheNewProgramReplacesTheOldAfterItQuits) {
  // Names that would run a command or split apart if the script expanded them unquoted; they must
  // arrive as ordinary files.
  const std::vector<std::string> odd = {"themes/$(touch pwned)", "themes/`touch pwned2`", "themes/a\"b'c d"};
  std::vector<ZipEntry> extra;
  for (const auto& n : odd) extra.push_back({"pkg/" + n, "odd"});
  auto s = ReadyService(Package(extra));

  // Two calls at once start one script.
  std::vector<Status> results(2);
  {
    // Each thread writes its own element, and both are joined at the end of the block, so the
    // results can be read after it.
    std::jthread a([&] { results[0] = s->ApplyUpdate(); });
    std::jthread b([&] { results[1] = s->ApplyUpdate(); });
  }
  EXPECT_EQ(results[0].has_value() + results[1].has_value(), 1);
  // Either call may win. The loser finds the state already at "applying", which its message names.
  const Status& refused = results[0] ? results[1] : results[0];
  EXPECT_EQ(refused.error().Text(), "更新包尚未就绪（当前状态：applying），请重新下载");
  EXPECT_EQ(s->GetUpdateState(), (UpdateProgress{"applying", 0, 0, 0, "正在退出并安装更新…"}));
  EXPECT_EQ(window_->Events().back().progress["phase"], "applying");

  QuitAfterDelay();
  ASSERT_TRUE(Eventually([&] { return Records().size() == 2; }));
  // The second line comes from the restarted program and ends with the version it found, so the
  // files were in place before it started.
  EXPECT_TRUE(Records()[1].ends_with(" new")) << Records()[1];
  EXPECT_EQ(ReadFile(install_ / "themes/version.txt"), "new");
  for (const auto& n : odd) EXPECT_EQ(ReadFile(install_ / n), "odd") << n;
  EXPECT_FALSE(fs::exists(install_ / "README.txt"));
  // Any of these would mean that a file name had been run as a command, in the installation, its
  // themes or the test's working folder.
  EXPECT_FALSE(fs::exists(install_ / "pwned") || fs::exists(install_ / "themes/pwned") || fs::exists("pwned"));
  // Waits for the script's own file to go; by then the staged files and the package must be gone
  // as well.
  ASSERT_TRUE(Eventually([&] { return !fs::exists(updates_ / "apply_update.sh"); }));
  EXPECT_FALSE(fs::exists(updates_ / "staging"));
  EXPECT_FALSE(fs::exists(updates_ / "download.zip"));
  ExpectNoKeptFiles();
  EXPECT_EQ(window_->quits_, 0);  // the quit target, not the window, ended the program
}

TEST_F(UpdateApplyTest, AFailedReplacementPutsTheOldProgramBack) {
  // "lib" is a file of the installation, so the staged library's folder cannot be made (the tests
  // run as root, for whom a read-only folder is no obstacle).
  WriteFile(install_ / "lib", "not a folder");
  // The package also holds a new themes/version.txt, so finding "old" there afterwards shows the
  // installation did not end up half updated.
  auto s = ReadyService(Package({{"pkg/lib/libfoo.so", "lib"}}));
  ASSERT_TRUE(s->ApplyUpdate());
  QuitAfterDelay();
  // The program is started again even though the update failed.
  ASSERT_TRUE(Eventually([&] { return Records().size() == 2; }));
  EXPECT_TRUE(Records()[1].ends_with(" old")) << Records()[1];
  EXPECT_EQ(ReadFile(install_ / "themes/version.txt"), "old");
  EXPECT_EQ(ReadFile(install_ / "lib"), "not a folder");
  ExpectNoKeptFiles();
}

TEST_F(UpdateApplyTest, AProgramThatNeverEndsKeepsItsFiles) {
  // 300 ms instead of the usual 20 seconds keeps the wait for the script short.
  auto s = ReadyService(Package(), std::chrono::milliseconds(300));
  // The quitter still counts its call, so QuitAfterDelay passes while the program runs on.
  quitter_->on_quit = nullptr;  // the program does not end
  ASSERT_TRUE(s->ApplyUpdate());
  QuitAfterDelay();
  // The script gives up after its bound and leaves; its own file stays as the sign it gave up.
  ASSERT_TRUE(Eventually([&] {
    // Looks through the command lines of running processes for the script's path; the wait is over
    // once none has it.
    for (auto& e : fs::directory_iterator("/proc")) {
      if (ReadFile(e.path() / "cmdline").find((updates_ / "apply_update.sh").string()) != std::string::npos) {
        return false;
      }
    }
    return true;
  }));
  EXPECT_EQ(ReadFile(install_ / "themes/version.txt"), "old");
  // No second line: the script did not start another copy beside the one still running.
  EXPECT_EQ(Records().size(), 1u);
  EXPECT_TRUE(fs::exists(updates_ / "staging/tolvane-pelora"));
  EXPECT_FALSE(running_.Exited());
}

TEST_F(UpdateApplyTest, ApplyRefusesWhatIsNotReady) {
  auto s = Service("http://127.0.0.1:1");
  EXPECT_EQ(s->ApplyUpdate().error().Text(), "更新包尚未就绪（当前状态：idle），请重新下载");
  auto ready = ReadyService(Package());
  // Takes the main program away after the package became ready, so apply has to look at the files
  // and not trust the phase alone.
  fs::remove(updates_ / "staging/tolvane-pelora");
  EXPECT_EQ(ready->ApplyUpdate().error().Text(), "暂存区缺少更新主程序，请重新下载");
  // The refusal leaves the phase alone, and no script was written.
  EXPECT_EQ(ready->GetUpdateState().Phase, "ready");
  EXPECT_FALSE(fs::exists(updates_ / "apply_update.sh"));
}

}  // namespace
}  // namespace pelora::app
