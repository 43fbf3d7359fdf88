// The navigation tool's link check: whether each saved site's address still answers. Each result is
// recorded on its site (status 1 and the reason in Chinese when it does not answer, status 0 and no
// reason when it does); when the user turned automatic removal on, the sites found invalid are then
// removed as the page's own removal does (delete records, so the sync takes the removal to the host).
//
// How an address is tested: only http and https addresses are contacted (one without "://" is taken
// as https, as opening it does); any other scheme is never requested and its site is left as it is.
// A HEAD first, and a GET of the first bytes when the HEAD is answered with an error status or fails
// other than by being unreachable (many servers refuse HEAD with 403, 404 or 405 and serve GET).
// Redirects are followed up to `max_redirects`, to http and https only; one time-out covers each
// request with every hop. Invalid: 404, 410 or a 5xx answer, or no answer (the name does not resolve,
// the connection is refused or times out, the certificate or the TLS handshake fails, too many
// redirects, a redirect to another scheme). Any other answer, 401 and 403 included, means the site is
// there.
//
// A machine without a network would find every address dead, and automatic removal would then empty
// the store: an address that gave no answer at all is recorded only when another address of the same
// check answered over HTTP. A check in which none answered records only what answered (nothing),
// removes nothing and leaves "last_check_at", so it is tried again at the next look.
//
// When a check is due: the link check is on and "last_check_at" is empty, unreadable, at least
// `check_interval_days` old, or more than a day ahead of the clock (a clock set back). A check that
// ran through writes "last_check_at" (local RFC 3339, whole seconds) when it ends; a check stopped
// part-way keeps what it recorded and leaves "last_check_at", so the next start checks again.
#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <thread>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::foundation {
class HttpClient;
class Logger;
}  // namespace pelora::foundation

namespace pelora::tool_runtime::nav {

class NavStore;
struct NavSettings;

struct NavLinkCheckOptions {
  Clock* clock = nullptr;  // null: the real clock
  Duration timeout = seconds(10);  // each request, every hop included
  int max_redirects = 5;
  size_t concurrency = 8;        // addresses tested at once
  size_t body_bytes = 1024;      // what a GET reads before it stops
  Duration due_poll = hours(1);  // how often a tool left open looks again whether a check is due
  std::shared_ptr<foundation::Logger> logger;
};

// The result of testing one address: `error` is empty for a site that answers. `answered`: a server
// answered over HTTP (false: the request failed before any answer, as every request does offline).
struct NavLinkVerdict {
  bool invalid = false;
  std::string error;
  bool answered = true;
  bool operator==(const NavLinkVerdict&) const = default;
};

// Tests one address (see above). Nullopt when it was not tested: not an http or https address, or
// `ctx` ended first.
std::optional<NavLinkVerdict> TestNavLink(const Context& ctx, const foundation::HttpClient& client,
                                          const std::string& url, size_t body_bytes);

// The HTTP client a link check uses: plain http to any host, the redirect limit and time-out of `o`.
foundation::HttpClient NavLinkClient(const NavLinkCheckOptions& o);

// Whether a check is due at `now` under `s` (see above).
bool NavLinkCheckDue(const NavSettings& s, WallTime now);

struct NavLinkCheckSummary {
  int64_t tested = 0, invalid = 0, removed = 0;
  bool finished = false;  // every site was tested and the check counts (false: `ctx` ended first, or offline)
  bool offline = false;   // every address was tested and none answered: put off
};

// Tests every site of `store` now, records each result, and when it ran through writes
// "last_check_at" into the settings of `plugin_dir` and removes the invalid sites when they ask for
// it. Results are recorded in groups, each one write of the store, while the next addresses are
// tested. Errors: the settings' write or the removal failed (the results are recorded all the same).
Result<NavLinkCheckSummary> RunNavLinkCheck(const Context& ctx, NavStore& store, const std::string& plugin_dir,
                                            const NavLinkCheckOptions& o);

// The check in the background of a running tool: at the start and every `due_poll` after, a check
// runs when one is due. The store getter is asked only then (null: no check this time).
//
// Thread safety: Stop and the destructor may be called from any thread but the checker's own; Stop
// ends a running check at once (requests in flight are abandoned) and waits for the thread.
class NavLinkChecker {
 public:
  NavLinkChecker(std::string plugin_dir, std::function<std::shared_ptr<NavStore>()> store, NavLinkCheckOptions o);
  ~NavLinkChecker();
  NavLinkChecker(const NavLinkChecker&) = delete;
  NavLinkChecker& operator=(const NavLinkChecker&) = delete;

  void Stop();
  // Checks that ran through since the start.
  int64_t Finished() const { return finished_.load(); }

 private:
  void loop();

  std::string plugin_dir_;
  std::function<std::shared_ptr<NavStore>()> store_;
  NavLinkCheckOptions options_;
  Context ctx_;
  CancelFunc cancel_;
  std::atomic<int64_t> finished_{0};
  std::thread thread_;  // last: started when everything it reads is set
};

}  // namespace pelora::tool_runtime::nav
