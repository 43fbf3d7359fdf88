// The navigation tool's link check against a loopback server, over a real navigation store and a
// real "nav.json".
#include "tool_runtime/nav/nav_link_check.h"

#include <arpa/inet.h>
#include <httplib.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <condition_variable>
#include <filesystem>
#include <map>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/http/client.h"
#include "runtime/format.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tool_runtime/nav/nav_settings.h"
#include "tool_runtime/nav/nav_store.h"

namespace pelora::tool_runtime::nav {
namespace {

using testing::Eventually;
using testing::TempDir;

// A port nothing listens on: bound, then closed.
int ClosedPort() {
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  // Zeroing the address leaves sin_port at 0, which asks the kernel to choose a free port at bind;
  // getsockname then reads back the port it chose.
  sockaddr_in a{};
  a.sin_family = AF_INET;
  a.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  // getsockname takes this as the room it may fill and writes back the length used, so it must
  // hold the size before the call.
  socklen_t len = sizeof a;
  ::bind(fd, reinterpret_cast<sockaddr*>(&a), sizeof a);
  ::getsockname(fd, reinterpret_cast<sockaddr*>(&a), &len);
  ::close(fd);
  // The port is read in network byte order, while callers print it as a decimal number in a URL.
  return ntohs(a.sin_port);
}

// Answers each kind of site; counts the requests per path and method. "/slow" holds its answer until
// the test ends.
class LinkServer {
 public:
  // Handlers are registered before the port is bound and the thread starts, so no request meets a
  // half-built server. httplib sends HEAD requests through the GET handlers too, so one
  // registration serves both methods.
  LinkServer() {
    // httplib runs handlers on its own worker threads, so the counts change under mu_. The lock is
    // released when this lambda returns; the slow handler depends on that, since it locks the same
    // mutex right afterwards.
    auto count = [this](const httplib::Request& req) {
      std::lock_guard lk(mu_);
      ++hits_[req.method + " " + req.path];
    };
    server_.Get("/ok", [count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.set_content("fine", "text/plain");
    });
    for (const auto& [path, status] : {std::pair{"/gone", 404}, std::pair{"/broken", 503}, std::pair{"/private", 403}}) {
      server_.Get(path, [count, status](const httplib::Request& req, httplib::Response& res) {
        count(req);
        res.status = status;
      });
    }
    // "/moved" needs one redirect to reach "/ok", within the three that FastOptions allows;
    // "/loop" points at itself and so uses up any limit.
    for (const auto& [path, to] : {std::pair{"/moved", "/ok"}, std::pair{"/loop", "/loop"}}) {
      server_.Get(path, [count, to](const httplib::Request& req, httplib::Response& res) {
        count(req);
        res.status = 302;
        res.set_header("Location", to);
      });
    }
    // Here the server does answer, so the check has a verdict to give; an ftp address passed in
    // directly gives none.
    server_.Get("/to-ftp", [count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      res.status = 301;
      res.set_header("Location", "ftp://127.0.0.1/file");
    });
    // Refuses HEAD, serves GET: the check must not call it dead.
    server_.Get("/no-head", [count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      // The HEAD is counted before it is refused, which lets the test prove that both methods were
      // tried.
      if (req.method == "HEAD") {
        res.status = 405;
        return;
      }
      res.set_content(std::string(64 * 1024, 'x'), "text/plain");
    });
    server_.Get("/slow", [this, count](const httplib::Request& req, httplib::Response& res) {
      count(req);
      std::unique_lock lk(mu_);
      // Waiting gives up mu_, so other requests are still counted and Hits() can be read
      // meanwhile. The predicate covers early wakeups and a release that came before the wait; 30
      // seconds bounds the hold if no release comes.
      cv_.wait_for(lk, std::chrono::seconds(30), [this] { return released_; });
      res.set_content("late", "text/plain");
    });
    // Binding here, before the thread exists, means port_ is known by the time URL() can be called
    // and needs no lock.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  // The order matters: held handlers are released, then the server is stopped, then its thread is
  // joined. Without the release, a handler still in "/slow" could delay the end for the rest of
  // its 30 seconds.
  ~LinkServer() {
    {
      // Set under the lock; otherwise a handler that has just seen released_ false, but does not
      // wait yet, could miss the notification.
      std::lock_guard lk(mu_);
      released_ = true;
    }
    cv_.notify_all();
    server_.stop();
    // The join has to come before the members are destroyed: handlers use mu_, cv_ and hits_, and
    // a std::thread destroyed while joinable terminates the process.
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }
  int Hits(const std::string& method_path) {
    std::lock_guard lk(mu_);
    // A key such as "GET /ok" that was not requested is inserted with 0, which leaves Total()
    // unchanged.
    return hits_[method_path];
  }
  int Total() {
    std::lock_guard lk(mu_);
    int n = 0;
    for (const auto& [k, v] : hits_) n += v;
    return n;
  }

 private:
  httplib::Server server_;
  int port_ = 0;
  std::thread thread_;
  // Guards released_ and hits_, which the handler threads share with the test thread.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  std::map<std::string, int> hits_;
};

NavLinkCheckOptions FastOptions() {
  NavLinkCheckOptions o;
  // The slow page is given up after 1.5 seconds, far short of the 30 its handler may hold the
  // request, so the timeout decides the outcome.
  o.timeout = std::chrono::milliseconds(1500);
  o.max_redirects = 3;
  o.concurrency = 4;
  return o;
}

TEST(NavLinkCheckTest, EachAnswerGivesItsVerdict) {
  LinkServer srv;
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const auto client = NavLinkClient(FastOptions());
  const struct {
    std::string url;
    // nullopt means the address was not requested at all, which differs from a default verdict,
    // where it was requested and found good.
    std::optional<NavLinkVerdict> verdict;
  } cases[] = {
      {srv.URL("/ok"), NavLinkVerdict{}},
      {srv.URL("/moved"), NavLinkVerdict{}},
      {srv.URL("/no-head"), NavLinkVerdict{}},
      {srv.URL("/private"), NavLinkVerdict{}},  // 403: the site is there
      {srv.URL("/gone"), NavLinkVerdict{true, "网页不存在（HTTP 404）"}},
      {srv.URL("/broken"), NavLinkVerdict{true, "服务器错误（HTTP 503）"}},
      {srv.URL("/loop"), NavLinkVerdict{true, "重定向次数过多"}},
      {srv.URL("/to-ftp"), NavLinkVerdict{true, "重定向到了不支持的地址"}},
      // No answer at all.
      {refused, NavLinkVerdict{true, "无法连接到服务器", false}},
      {srv.URL("/slow"), NavLinkVerdict{true, "连接超时", false}},
      // Never requested: no web address.
      {"ftp://127.0.0.1/file", std::nullopt},
      {"mailto:someone@example.com", std::nullopt},
      {"javascript:alert(1)", std::nullopt},
      {"  ", std::nullopt},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.url);
    // The whole verdict is compared, the reason text included. Cases with an HTTP answer leave the
    // third field at its default; the two without one spell out false.
    EXPECT_EQ(TestNavLink(Context::Background(), client, c.url, 1024), c.verdict);
  }
  // A name that never resolves gets no answer; a resolver that cannot be reached may run out the time
  // first, so either reason is right here.
  {
    const auto v = TestNavLink(Context::Background(), client, "http://no-such-host.invalid/", 1024);
    // The verdict is dereferenced below, so a missing one has to end the test here.
    ASSERT_TRUE(v.has_value());
    EXPECT_TRUE(v->invalid);
    EXPECT_FALSE(v->answered);
    EXPECT_TRUE(v->error == "找不到服务器（域名无法解析）" || v->error == "连接超时") << v->error;
  }
  // The HEAD was refused and the GET asked; a HEAD that answered needed no GET; the slow answer was
  // waited for once, not once more by a GET.
  EXPECT_EQ(srv.Hits("HEAD /no-head"), 1);
  EXPECT_EQ(srv.Hits("GET /no-head"), 1);
  // "/ok" is also where "/moved" leads, so a zero here shows that the redirected check stayed with
  // HEAD as well.
  EXPECT_EQ(srv.Hits("GET /ok"), 0);
  EXPECT_EQ(srv.Hits("GET /slow"), 0);
  EXPECT_EQ(srv.Hits("GET /gone"), 1);  // a 404 to HEAD is asked again with GET
}

// Covers the switch, the interval and a stored time that is missing, unreadable or in the future.
// The limit is inclusive: with an interval of 7, an age of 604799 seconds is not due and 604800
// is. Being off wins even when no check was ever made.
TEST(NavLinkCheckTest, DueOnlyWhenOnAndTheIntervalHasPassed) {
  const WallTime now = WallTime(std::chrono::seconds(1'700'000'000));
  // A negative age gives a time ahead of now: 30 seconds ahead is tolerated, while two days ahead
  // counts as due, so a clock set back does not silence the check.
  auto at = [&](std::chrono::seconds ago) { return format::FormatRFC3339Local(now - ago); };
  const int64_t day = 24 * 3600;
  const struct {
    const char* name;
    bool enabled;
    int64_t interval;
    std::string last;
    bool due;
  } cases[] = {
      {"never checked", true, 7, "", true},
      {"unreadable", true, 7, "yesterday", true},
      {"one day ago of seven", true, 7, at(std::chrono::seconds(day)), false},
      {"just under seven days", true, 7, at(std::chrono::seconds(7 * day - 1)), false},
      {"seven days", true, 7, at(std::chrono::seconds(7 * day)), true},
      {"one day of one", true, 1, at(std::chrono::seconds(day)), true},
      {"off", false, 7, "", false},
      {"a few seconds ahead", true, 7, at(std::chrono::seconds(-30)), false},
      {"two days ahead: the clock was set back", true, 7, at(std::chrono::seconds(-2 * day)), true},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    NavSettings s;
    s.CheckEnabled = c.enabled;
    s.CheckIntervalDays = c.interval;
    s.LastCheckAt = c.last;
    EXPECT_EQ(NavLinkCheckDue(s, now), c.due);
  }
}

// Seeds a store with seven sites, one per outcome the full run has to handle, and writes the
// settings beside it. "/gone", "/slow" and the refused address end up invalid; "/ok", "/moved" and
// "/no-head" are good; the ftp site is left untested.
struct CheckedStore {
  // Declared first so that the folder is removed last, after the store that writes into it has
  // been destroyed.
  TempDir dir;
  std::unique_ptr<NavStore> store;
  std::map<std::string, int64_t> ids;  // path -> site id
  std::string refused;
  CheckedStore(LinkServer& srv, bool auto_remove) {
    store = std::move(*NavStore::Open((dir / "runtime_cache").string()));
    const int64_t cat = *store->EnsureCategory("测试");
    refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
    for (const std::string p : {"/ok", "/gone", "/moved", "/slow", "/no-head"}) {
      ids[p] = *store->UpsertSite(cat, p, srv.URL(p), "", "");
    }
    ids["refused"] = *store->UpsertSite(cat, "refused", refused, "", "");
    ids["ftp"] = *store->UpsertSite(cat, "ftp", "ftp://127.0.0.1/file", "", "");
    // No settings file exists yet, so this yields the defaults, with checking on and a seven-day
    // interval; just the removal switch is changed.
    NavSettings s = LoadNavSettings(dir.str());
    s.AutoRemoveInvalid = auto_remove;
    // EXPECT rather than ASSERT, because a fatal assertion returns from the function and cannot be
    // used in a constructor.
    EXPECT_TRUE(SaveNavSettings(dir.str(), s));
  }
  std::string PluginDir() const { return dir.str(); }
};

TEST(NavLinkCheckTest, RecordsEveryResultAndRemovesTheInvalidOnlyWhenAsked) {
  LinkServer srv;
  // Both rounds share the server but get a new store, so removals in one cannot affect the counts
  // of the other.
  for (const bool auto_remove : {false, true}) {
    SCOPED_TRACE(auto_remove ? "automatic removal on" : "automatic removal off");
    CheckedStore cs(srv, auto_remove);
    auto outbox_lines = [&] {
      auto pending = cs.store->PendingOutbox();
      return pending ? pending->size() : size_t{0};
    };
    // Taken after seeding, since adding the categories and sites has already put records into the
    // outbox.
    const size_t records_before = outbox_lines();
    auto r = RunNavLinkCheck(Context::Background(), *cs.store, cs.PluginDir(), FastOptions());
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_TRUE(r->finished);
    EXPECT_EQ(r->tested, 6);  // the ftp site is never requested
    EXPECT_EQ(r->invalid, 3);
    // Read again from disk, because the run stores the time of the check in the settings file and
    // not in the caller's copy.
    const NavSettings s = LoadNavSettings(cs.PluginDir());
    EXPECT_FALSE(s.LastCheckAt.empty());
    EXPECT_FALSE(NavLinkCheckDue(s, RealClock().Now()));
    const auto ftp = cs.store->GetSite(cs.ids["ftp"]);
    ASSERT_TRUE(ftp);
    // An address that cannot be requested keeps its untouched state, so an empty time tells "not
    // tested" apart from "tested and good", where Status is 0 too.
    EXPECT_EQ(ftp->CheckedAt, "");
    EXPECT_EQ(ftp->Status, 0);
    if (!auto_remove) {
      EXPECT_EQ(r->removed, 0);
      EXPECT_EQ(cs.store->CountInvalidSites(), 3);
      const struct {
        std::string key;
        int64_t status;
        std::string error;
      } want[] = {
          {"/ok", 0, ""},
          {"/moved", 0, ""},
          {"/no-head", 0, ""},
          {"/gone", 1, "网页不存在（HTTP 404）"},
          {"/slow", 1, "连接超时"},
          {"refused", 1, "无法连接到服务器"},
      };
      for (const auto& w : want) {
        SCOPED_TRACE(w.key);
        auto site = cs.store->GetSite(cs.ids[w.key]);
        ASSERT_TRUE(site);
        EXPECT_EQ(site->Status, w.status);
        EXPECT_EQ(site->LastError, w.error);
        EXPECT_FALSE(site->CheckedAt.empty());
      }
      // Results are no change of the site: no record for the sync.
      EXPECT_EQ(outbox_lines(), records_before);
      // And they are in the file, not only in memory.
      cs.store.reset();
      auto reopened = std::move(*NavStore::Open((cs.dir / "runtime_cache").string()));
      EXPECT_EQ(reopened->CountInvalidSites(), 3);
    } else {
      EXPECT_EQ(r->removed, 3);
      // Seven sites less the three invalid ones; the untested ftp site is among the four that
      // stay.
      EXPECT_EQ(cs.store->CountSites(), 4);
      EXPECT_EQ(cs.store->CountInvalidSites(), 0);
      EXPECT_FALSE(cs.store->GetSite(cs.ids["/gone"]));
      EXPECT_TRUE(cs.store->GetSite(cs.ids["/ok"]));
      // One delete record per removed site, for the sync to take to the host.
      auto pending = cs.store->PendingOutbox();
      ASSERT_TRUE(pending);
      int deletes = 0;
      // The comparison yields 0 or 1, so the sum counts delete records for sites and passes over
      // the records made while seeding.
      for (const auto& e : *pending) deletes += e.op == "delete" && e.entity == "link";
      EXPECT_EQ(deletes, 3);
    }
  }
}

TEST(NavLinkCheckTest, ManySitesAreRecordedAllInGroupsThatSurviveAReopen) {
  LinkServer srv;
  TempDir dir;
  const std::string folder = (dir / "runtime_cache").string();
  auto store = std::move(*NavStore::Open(folder));
  const int64_t cat = *store->EnsureCategory("测试");
  for (int i = 0; i < 150; ++i) {
    // The store knows a site by its URL, so the query keeps the 150 apart; without it they would
    // fold into two. The server matches on the path, so the query does not change the answer.
    // Every third index from 0 to 147 is "/gone", which gives the 50 invalid sites.
    ASSERT_TRUE(store->UpsertSite(cat, "s", srv.URL(i % 3 == 0 ? "/gone" : "/ok") + "?n=" + std::to_string(i), "", ""));
  }
  auto r = RunNavLinkCheck(Context::Background(), *store, dir.str(), FastOptions());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->tested, 150);
  EXPECT_EQ(r->invalid, 50);
  store.reset();
  auto reopened = std::move(*NavStore::Open(folder));
  EXPECT_EQ(reopened->CountInvalidSites(), 50);
  // Category 0 lists the sites of all categories.
  for (const NavSite& site : reopened->ListSites(0)) EXPECT_FALSE(site.CheckedAt.empty()) << site.URL;
}

TEST(NavLinkCheckTest, WhenNoAddressAnswersNothingIsRecordedOrRemovedAndTheCheckIsPutOff) {
  // As on a machine without a network: every request fails before any answer.
  TempDir dir;
  auto store = std::move(*NavStore::Open((dir / "runtime_cache").string()));
  const int64_t cat = *store->EnsureCategory("测试");
  const std::string refused = "http://127.0.0.1:" + std::to_string(ClosedPort()) + "/";
  const int64_t a = *store->UpsertSite(cat, "a", refused + "a", "", "");
  const int64_t b = *store->UpsertSite(cat, "b", refused + "b", "", "");
  NavSettings s = LoadNavSettings(dir.str());
  // With removal on, taking the failed requests at their word would delete both sites, so this is
  // the setting where a lost network would cost most.
  s.AutoRemoveInvalid = true;
  ASSERT_TRUE(SaveNavSettings(dir.str(), s));
  auto r = RunNavLinkCheck(Context::Background(), *store, dir.str(), FastOptions());
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_TRUE(r->offline);
  EXPECT_FALSE(r->finished);
  // Both addresses were tried, yet neither counts as tested, because no result was kept.
  EXPECT_EQ(r->tested, 0);
  EXPECT_EQ(r->removed, 0);
  EXPECT_EQ(store->CountSites(), 2);
  for (const int64_t id : {a, b}) EXPECT_EQ(store->GetSite(id)->CheckedAt, "");
  // The time stays blank, so the check is still due and a later look can try again.
  EXPECT_EQ(LoadNavSettings(dir.str()).LastCheckAt, "");
}

TEST(NavLinkCheckTest, TheBackgroundCheckRunsOnlyWhenDueAndStopsWithTheTool) {
  LinkServer srv;
  // Started at the real time and moved by hand from there, so that a week can pass without
  // waiting.
  ManualClock clock(RealClock().Now());
  {
    // Checked a day ago: nothing is asked. The checker's wait for the next look shows it decided.
    CheckedStore cs(srv, false);
    NavSettings s = LoadNavSettings(cs.PluginDir());
    s.LastCheckAt = format::FormatRFC3339Local(clock.Now() - std::chrono::hours(24));
    ASSERT_TRUE(SaveNavSettings(cs.PluginDir(), s));
    NavStore* raw = cs.store.get();
    NavLinkCheckOptions o = FastOptions();
    o.clock = &clock;
    // The pointer's empty deleter leaves ownership with CheckedStore. The checker is declared
    // after it and so is destroyed first, while the store still exists.
    NavLinkChecker checker(cs.PluginDir(), [raw] { return std::shared_ptr<NavStore>(raw, [](NavStore*) {}); }, o);
    ASSERT_TRUE(clock.WaitForTimers(1));
    EXPECT_EQ(srv.Total(), 0);
    EXPECT_EQ(checker.Finished(), 0);
    // A week later the next look finds it due.
    clock.SetWall(clock.Now() + std::chrono::hours(24 * 7));
    clock.Advance(o.due_poll);
    ASSERT_TRUE(Eventually([&] { return checker.Finished() == 1; }));
    EXPECT_EQ(raw->CountInvalidSites(), 3);
    EXPECT_NE(LoadNavSettings(cs.PluginDir()).LastCheckAt, s.LastCheckAt);
  }
  {
    // Stopping the tool mid-check ends the request that waits for the slow answer, at once.
    CheckedStore cs(srv, false);
    NavStore* raw = cs.store.get();
    NavLinkCheckOptions o = FastOptions();
    o.clock = &clock;
    // The handler would answer after 30 seconds and this timeout ends after 60, so a Stop() that
    // returns within 20 can be explained by neither.
    o.timeout = std::chrono::seconds(60);
    // The server also served the first block, so the test waits for the count to rise above this
    // number, not for a count of 1.
    const int slow_before = srv.Hits("HEAD /slow");
    auto checker = std::make_unique<NavLinkChecker>(
        cs.PluginDir(), [raw] { return std::shared_ptr<NavStore>(raw, [](NavStore*) {}); }, o);
    // Stop() must come while the request hangs; seeing the HEAD counted proves that it has reached
    // the server.
    ASSERT_TRUE(Eventually([&] { return srv.Hits("HEAD /slow") > slow_before; }));
    const auto t0 = std::chrono::steady_clock::now();
    checker->Stop();
    EXPECT_LT(std::chrono::steady_clock::now() - t0, std::chrono::seconds(20));
    EXPECT_EQ(checker->Finished(), 0);
    EXPECT_EQ(LoadNavSettings(cs.PluginDir()).LastCheckAt, "");  // not run through: due again next time
    const auto slow = raw->GetSite(cs.ids["/slow"]);
    ASSERT_TRUE(slow);
    // A request cut off by the stop says nothing about the site, so no result may be stored for
    // it.
    EXPECT_EQ(slow->CheckedAt, "");
  }
}

}  // namespace
}  // namespace pelora::tool_runtime::nav
