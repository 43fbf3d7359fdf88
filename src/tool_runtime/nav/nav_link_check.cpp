/*
 * Tests saved web addresses over HTTP and records on their sites whether they answer.
 * NavLinkChecker owns a background thread whose loop reloads the settings, asks NavLinkCheckDue
 * and, when a check is due, passes the store to RunNavLinkCheck. There a pool of threads runs
 * TestNavLink and passes verdicts through the mutex-guarded Handoff to the calling thread, which
 * alone writes them to the store. Verdicts without an answer are held back until the run is over,
 * because their meaning depends on whether another address answered.
 */
#include "tool_runtime/nav/nav_link_check.h"

#include <algorithm>
#include <cctype>
#include <condition_variable>
#include <utility>
#include <vector>

#include <fmt/format.h>

#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/mutex.h"
#include "runtime/text.h"
#include "tool_runtime/nav/nav_files.h"
#include "tool_runtime/nav/nav_settings.h"
#include "tool_runtime/nav/nav_store.h"

namespace pelora::tool_runtime::nav {
namespace {

bool contains(std::string_view s, std::string_view part) { return s.find(part) != std::string_view::npos; }

// An unreachable server: a second request would only wait as long again.
bool unreachable(const Error& err) {
  const std::string t = err.Text();
  return contains(t, "Couldn't resolve") || contains(t, "Couldn't connect") || contains(t, "Timeout was reached") ||
         contains(t, "timed out");
}

// The reason shown beside a site whose request failed. The client's texts carry libcurl's own words,
// which are the same in every libcurl release.
std::string failureText(const Error& err) {
  const std::string t = err.Text();
  if (contains(t, "Couldn't resolve")) return "找不到服务器（域名无法解析）";
  if (contains(t, "Couldn't connect")) return "无法连接到服务器";
  if (contains(t, "Timeout was reached") || contains(t, "timed out")) return "连接超时";
  // Tested before "SSL", so a text holding both words gets the more exact reason.
  if (contains(t, "certificate")) return "网站证书无效";
  if (contains(t, "SSL")) return "安全连接失败";
  if (t.starts_with("stopped after")) return "重定向次数过多";
  if (t.starts_with("refused redirect")) return "重定向到了不支持的地址";
  return "无法访问：" + t;
}

NavLinkVerdict failureVerdict(const Error& err) {
  const std::string t = err.Text();
  // A redirect failure counts as answered, since some server had to reply with a redirect first;
  // it is recorded at once, not held back.
  const bool redirected = t.starts_with("stopped after") || t.starts_with("refused redirect");
  return NavLinkVerdict{true, failureText(err), redirected};
}

// Nullopt leaves the choice to the caller: TestNavLink follows a HEAD's 403 with a GET, and takes
// a 403 to the GET as a live site.
std::optional<NavLinkVerdict> statusVerdict(int status) {
  if (status == 404 || status == 410) return NavLinkVerdict{true, fmt::format("网页不存在（HTTP {}）", status)};
  if (status >= 500) return NavLinkVerdict{true, fmt::format("服务器错误（HTTP {}）", status)};
  if (status >= 400) return std::nullopt;  // the server is there and refuses the robot: not a dead link
  return NavLinkVerdict{};
}

// The address to request: trimmed, "https://" before one without "://"; nullopt for another scheme.
std::optional<std::string> requestURL(const std::string& url) {
  std::string u(text::TrimSpace(url));
  if (u.empty()) return std::nullopt;
  if (!contains(u, "://")) {
    // "mailto:", "javascript:" and the like name no web address; "example.com:8080" does.
    const size_t colon = u.find(':');
    const bool scheme_like = colon != std::string::npos && colon > 0 &&
                             std::all_of(u.begin(), u.begin() + static_cast<std::ptrdiff_t>(colon), [](char c) {
                               return std::isalnum(static_cast<unsigned char>(c)) || c == '+' || c == '-' || c == '.';
                             });
    if (scheme_like && (colon + 1 == u.size() || !std::isdigit(static_cast<unsigned char>(u[colon + 1])))) {
      return std::nullopt;
    }
    u = "https://" + u;
  }
  const std::string scheme = text::ToLower(u.substr(0, u.find("://")));
  if (scheme != "http" && scheme != "https") return std::nullopt;
  return u;
}

struct Tested {
  int64_t id = 0;
  NavLinkVerdict verdict;
};

// What the testing threads hand to the recording one.
struct Handoff {
  pelora::Mutex mu;
  std::condition_variable cv;
  std::vector<Tested> results GUARDED_BY(mu);
  // Threads still testing; 0 tells the recording thread that no further result will come.
  size_t running GUARDED_BY(mu) = 0;
};

void testSites(const Context& ctx, const foundation::HttpClient& client, const std::vector<NavSite>& sites,
               std::atomic<size_t>& next, size_t body_bytes, Handoff& h) {
  while (!ctx.Done()) {
    // Each call takes a different index, so no entry is tested twice; the counter may run past
    // sites.size() as the threads finish.
    const size_t i = next.fetch_add(1);
    if (i >= sites.size()) break;
    auto v = TestNavLink(ctx, client, sites[i].URL, body_bytes);
    // No verdict: the site keeps the status it has.
    if (!v) continue;
    MutexLock lk(h.mu);
    h.results.push_back({sites[i].ID, std::move(*v)});
    h.cv.notify_one();
  }
  // Counted down after the thread's last push, so 0 means the results are complete. The notify
  // wakes the recording thread even when fewer than kRecordEvery results wait.
  MutexLock lk(h.mu);
  --h.running;
  h.cv.notify_one();
}

// Results recorded in one write of the store: every write rewrites "cache.json" whole (20,000 sites at
// most) under the lock the page's calls take, so one write per result would hold them up all check long.
constexpr size_t kRecordEvery = 64;

// One write of the store for a group of results. A site removed meanwhile is passed over.
void record(NavStore& store, const std::vector<Tested>& batch, NavLinkCheckSummary& sum) {
  store.BeginBulk();
  for (const Tested& t : batch) {
    // The counters skip a refused write, so the summary covers stored results, not requests made.
    if (!store.SetSiteCheck(t.id, t.verdict.invalid ? 1 : 0, t.verdict.error)) continue;
    ++sum.tested;
    if (t.verdict.invalid) ++sum.invalid;
  }
  store.EndBulk();
}

// Tests the sites on `o.concurrency` threads while this one records their results as they come; the
// results without an answer are handed back, to be recorded only when some address answered.
std::vector<Tested> testAndRecord(const Context& ctx, NavStore& store, const std::vector<NavSite>& sites,
                                  const NavLinkCheckOptions& o, NavLinkCheckSummary& sum, bool& answered_any) {
  const foundation::HttpClient client = NavLinkClient(o);
  Handoff h;
  std::vector<Tested> unanswered;
  std::atomic<size_t> next{0};
  // Three sites with a concurrency of 8 get 3 threads, and a concurrency of 0 gets 1. The inner
  // max keeps the upper bound from falling below the lower, which std::clamp does not allow.
  const size_t n = std::clamp<size_t>(o.concurrency, 1, std::max<size_t>(sites.size(), 1));
  // Declared after all the locals its threads refer to: the jthreads join when destroyed, before
  // `h`, `next` and `client` go away.
  std::vector<std::jthread> workers;
  {
    // Set before a thread starts: with 0 the loop below could finish at once, and a worker's
    // decrement would wrap the unsigned count.
    MutexLock lk(h.mu);
    h.running = n;
  }
  for (size_t i = 0; i < n; ++i) {
    workers.emplace_back([&] { testSites(ctx, client, sites, next, o.body_bytes, h); });
  }
  for (;;) {
    std::vector<Tested> batch;
    bool done = false;
    {
      MutexLock lk(h.mu);
      while (h.results.size() < kRecordEvery && h.running != 0) h.cv.wait(lk.native());
      // Takes all that waits, which can be more than kRecordEvery. `done` is read under the same
      // lock, so when true this batch holds the last results.
      batch.swap(h.results);
      done = h.running == 0;
    }
    std::vector<Tested> answered;
    for (Tested& t : batch) (t.verdict.answered ? answered : unanswered).push_back(std::move(t));
    answered_any = answered_any || !answered.empty();
    // Written without h.mu held, so the workers can go on handing over results meanwhile.
    if (!answered.empty()) record(store, answered, sum);
    if (done) break;
  }
  return unanswered;
}

}  // namespace

foundation::HttpClient NavLinkClient(const NavLinkCheckOptions& o) {
  return foundation::HttpClient(foundation::HttpClientOptions{
      .timeout = o.timeout,
      .max_redirects = o.max_redirects,
      .allow_plain_http = true,
      .user_agent = "Mozilla/5.0 (compatible; tolvane-pelora link check)",
  });
}

std::optional<NavLinkVerdict> TestNavLink(const Context& ctx, const foundation::HttpClient& client,
                                          const std::string& url, size_t body_bytes) {
  const auto u = requestURL(url);
  if (!u) return std::nullopt;
  if (auto st = foundation::CheckURL(*u); !st) {
    if (contains(st.error().Text(), "unsupported URL scheme")) return std::nullopt;
    if (st.error().Text().starts_with("invalid URL")) return NavLinkVerdict{true, "网址格式不正确", true};
  }
  auto head = client.Fetch(ctx, foundation::HttpRequest{.method = "HEAD", .url = *u}, 0);
  // Looked at before the reply, since a request cut short by the context would otherwise pass for
  // a dead link.
  if (ctx.Done()) return std::nullopt;
  if (head) {
    // Only a good status settles it here; an error status goes on to the GET.
    if (auto v = statusVerdict(head->status); v && !v->invalid) return v;
  } else if (unreachable(head.error())) {
    return failureVerdict(head.error());
  }
  auto get = client.Fetch(ctx, foundation::HttpRequest{.method = "GET", .url = *u}, body_bytes);
  if (ctx.Done()) return std::nullopt;
  if (!get) return failureVerdict(get.error());
  return statusVerdict(get->status).value_or(NavLinkVerdict{});
}

bool NavLinkCheckDue(const NavSettings& s, WallTime now) {
  if (!s.CheckEnabled) return false;
  const auto last = NavTimeSeconds(text::TrimSpace(s.LastCheckAt));
  if (!last) return true;
  constexpr int64_t kDay = 24 * 60 * 60;
  const int64_t now_s = std::chrono::duration_cast<seconds>(now.time_since_epoch()).count();
  // A stamp less than a day ahead gives a negative difference below and is not due.
  if (*last > now_s + kDay) return true;
  // With 7 days, a check is due 604,800 seconds after the last. The clamp makes 0 count as one
  // day.
  return now_s - *last >= std::clamp<int64_t>(s.CheckIntervalDays, 1, 365) * kDay;
}

Result<NavLinkCheckSummary> RunNavLinkCheck(const Context& ctx, NavStore& store, const std::string& plugin_dir,
                                            const NavLinkCheckOptions& o) {
  Clock& clock = o.clock != nullptr ? *o.clock : RealClock();
  NavLinkCheckSummary sum;
  const std::vector<NavSite> sites = store.ListSites(0);
  bool answered_any = false;
  std::vector<Tested> unanswered;
  if (!sites.empty()) unanswered = testAndRecord(ctx, store, sites, o, sum, answered_any);
  // A stopped run leaves with `finished` false, before the unanswered results are recorded or
  // LastCheckAt moves.
  if (ctx.Done()) return sum;
  if (!unanswered.empty()) {
    if (!answered_any) {
      sum.offline = true;
      return sum;
    }
    record(store, unanswered, sum);
  }
  sum.finished = true;
  // Loaded only now, so settings saved while the addresses were being tested are kept, and
  // AutoRemoveInvalid counts as it stands at the end.
  NavSettings s = LoadNavSettings(plugin_dir);
  s.LastCheckAt = format::FormatRFC3339Local(clock.Now());
  TRY(SaveNavSettings(plugin_dir, s));
  // After the save, so a failed save returns before a site is removed.
  if (s.AutoRemoveInvalid) sum.removed = TRY(store.DeleteInvalidSites());
  return sum;
}

NavLinkChecker::NavLinkChecker(std::string plugin_dir, std::function<std::shared_ptr<NavStore>()> store,
                               NavLinkCheckOptions o)
    : plugin_dir_(std::move(plugin_dir)), store_(std::move(store)), options_(std::move(o)),
      ctx_(Context::Background()) {
  // loop() reads ctx_, so the cancellable context must be in place before the thread starts.
  auto [ctx, cancel] = WithCancel(Context::Background());
  ctx_ = std::move(ctx);
  cancel_ = std::move(cancel);
  thread_ = std::thread([this] { loop(); });
}

NavLinkChecker::~NavLinkChecker() { Stop(); }

void NavLinkChecker::Stop() {
  // Cancelled first, or the join would wait on a loop that goes on sleeping and checking. The
  // joinable() test lets the destructor follow an explicit Stop.
  cancel_();
  if (thread_.joinable()) thread_.join();
}

void NavLinkChecker::loop() {
  Clock& clock = options_.clock != nullptr ? *options_.clock : RealClock();
  // `continue` in a do-while jumps to the condition, so a skipped or failed round still sleeps
  // `due_poll` before the next look.
  do {
    if (!NavLinkCheckDue(LoadNavSettings(plugin_dir_), clock.Now())) continue;
    auto store = store_ ? store_() : nullptr;
    if (store == nullptr) continue;
    auto r = RunNavLinkCheck(ctx_, *store, plugin_dir_, options_);
    if (!r) {
      if (options_.logger) options_.logger->Warnf("[Dovrin] Nav link check failed: {}", r.error().Text());
      continue;
    }
    // Tested before `finished`, which is false here too: the other order would end the thread
    // after one offline round.
    if (r->offline) {
      if (options_.logger) options_.logger->Warnf("[Dovrin] Nav link check put off: no address answered");
      continue;
    }
    if (!r->finished) break;
    finished_.fetch_add(1);
    if (options_.logger) {
      options_.logger->Infof("[Dovrin] Nav link check: {} tested, {} invalid, {} removed", r->tested, r->invalid,
                             r->removed);
    }
  } while (SleepFor(ctx_, clock, options_.due_poll));
}

}  // namespace pelora::tool_runtime::nav
