/*
 * Fans one query out to the plugins and collects what comes back within a time budget.
 * AggregatePluginSearch spawns one task per candidate, which asks over HTTP or RPC and decodes the
 * reply. The tasks and the waiting caller share a Gather under its mutex: a task appends its
 * items, counts itself finished and notifies. The caller leaves when the count is full or its own
 * context ends. A plugin that fails costs only its own items.
 */
#include "plugin/plugin_search.h"

#include <algorithm>
#include <condition_variable>
#include <memory>
#include <mutex>
#include <set>
#include <string>

#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"
#include "runtime/mutex.h"
#include "runtime/text.h"
#include "plugin/app_plugin.h"
#include "plugin/host_tasks.h"
#include "plugin/registry.h"
#include "plugin/remote_plugin.h"

namespace pelora::plugin {
namespace {

using search::PluginState;

// The items of one answer: {"items": [...]}; null or a missing list is none.
Result<std::vector<foundation::SearchItem>> DecodeItems(std::string_view body) {
  auto parsed = TRY(json::Parse(body));
  std::vector<foundation::SearchItem> items;
  if (parsed.is_null()) return items;
  if (!parsed.is_object()) return Fail(json::MismatchError("PluginSearchResponse", "", "an object", parsed));
  auto it = parsed.find("items");
  if (it == parsed.end() || it->is_null()) return items;
  if (!it->is_array()) return Fail(json::MismatchError("PluginSearchResponse", "items", "a list", *it));
  for (const auto& v : *it) {
    foundation::SearchItem item;
    // One item that fails to decode fails the whole answer, so the items before it are dropped
    // too.
    TRY(foundation::FromJson(v, &item));
    items.push_back(std::move(item));
  }
  return items;
}

// The first item with a key wins, and the type in the key keeps equal payloads of different types
// apart. For type "url", payloads " Foo" and "foo" both give "url|foo", so one stays; for another
// type both stay.
std::vector<foundation::SearchItem> Dedup(std::vector<foundation::SearchItem> items) {
  if (items.size() < 2) return items;
  std::vector<foundation::SearchItem> out;
  std::set<std::string> seen;
  for (auto& item : items) {
    std::string key = item.Type + "|";
    key += item.Type == "url" ? text::ToLower(text::TrimSpace(item.Payload)) : item.Payload;
    if (seen.insert(std::move(key)).second) out.push_back(std::move(item));
  }
  return out;
}

// Held through a shared_ptr, so a task that ends after the caller has left still has a place to
// write.
struct Gather {
  pelora::Mutex mu;
  std::condition_variable cv;
  std::vector<foundation::SearchItem> items GUARDED_BY(mu);
  size_t finished GUARDED_BY(mu) = 0;
  bool caller_done GUARDED_BY(mu) = false;
};

// At least one of the two pointers is set. They keep the plugin object alive for its task even
// when the registry drops the row meanwhile.
struct Candidate {
  std::string id;
  std::shared_ptr<RemotePlugin> remote;
  std::shared_ptr<AppPlugin> app;
};

// The enabled, running process and window plugins.
std::vector<Candidate> Candidates(Registry& registry) {
  std::vector<Candidate> candidates;
  for (const auto& e : registry.ListAll()) {
    if (!e.Info || !e.Info->Get().Enabled || e.State != PluginState::kRunning) continue;
    Candidate c{e.Info->Get().ID, std::dynamic_pointer_cast<RemotePlugin>(e.Plugin),
                std::dynamic_pointer_cast<AppPlugin>(e.Plugin)};
    if (c.remote || c.app) candidates.push_back(std::move(c));
  }
  return candidates;
}

Result<std::vector<foundation::SearchItem>> AskWindowPlugin(const Context& ctx, AppPlugin& app, const std::string& q,
                                                            int limit, Duration budget) {
  auto ep = app.Endpoint();
  if (!ep) return Fail("mgmt endpoint not ready");
  const std::string path = fmt::format("/app/search?q={}&limit={}", foundation::QueryEscape(q), limit);
  std::string body;
  int status = 0;
  auto st = AppMgmtGet(ctx, *ep, path, budget, &body, &status);
  // Tested before st, so a plugin answering 404 counts as one with no items and not as a failure.
  if (status == 404) return std::vector<foundation::SearchItem>{};
  if (!st) {
    if (status != 0) return Failf("app search http {}", status);
    return Fail(st.error());
  }
  auto items = DecodeItems(body);
  if (!items) return Fail(Wrap(items.error(), "decode app search response"));
  return items;
}

Result<std::vector<foundation::SearchItem>> AskProcessPlugin(const Context& ctx, RemotePlugin& rp, const std::string& q,
                                                             int limit, Duration budget) {
  auto reply = TRY(rp.CallSearch(q, limit, budget));
  // CallSearch takes a budget but no context, so a reply that comes after the context ended is
  // turned away here.
  TRY(ctx.Err());
  auto items = DecodeItems(reply);
  if (!items) return Fail(Wrap(items.error(), "decode rpc search response"));
  return items;
}

}  // namespace

std::vector<foundation::SearchItem> AggregatePluginSearch(const Context& ctx, std::string_view query, int limit,
                                                          Registry& registry, HostTasks& tasks,
                                                          const AppPluginOptions& options, foundation::Logger* logger) {
  const std::string q(text::TrimSpace(query));
  if (q.empty()) return {};
  if (limit <= 0) limit = 8;
  const std::vector<Candidate> candidates = Candidates(registry);
  if (candidates.empty()) return {};

  // Each plugin gets the search budget, or less when the caller's own time runs out sooner, so
  // that its answer can still be used.
  Duration budget = options.search_budget;
  if (auto deadline = ctx.Deadline()) {
    const Duration left = *deadline - RealClock().Monotonic() - options.search_margin;
    // With a budget of 1000 ms, a deadline 500 ms away and a margin of 100 ms, this gives 400 ms.
    // A deadline 50 ms away leaves -50 ms, which is raised to zero.
    budget = std::max(Duration::zero(), std::min(budget, left));
  }
  auto gather = std::make_shared<Gather>();
  for (const auto& c : candidates) {
    tasks.Spawn([gather, c, q, limit, budget, logger, parent = ctx] {
      auto [task_ctx, cancel] = WithTimeout(parent, budget);
      auto r = c.app ? AskWindowPlugin(task_ctx, *c.app, q, limit, budget)
                     : AskProcessPlugin(task_ctx, *c.remote, q, limit, budget);
      cancel();
      if (!r && logger) logger->Debugf("[SearchAggregator] plugin {} skipped: {}", c.id, r.error());
      {
        pelora::MutexLock lk(gather->mu);
        if (r) {
          for (auto& item : *r) gather->items.push_back(std::move(item));
        }
        // Counted on failure too; otherwise one failed plugin would hold the caller until its
        // context ends.
        ++gather->finished;
      }
      gather->cv.notify_all();
    });
  }
  const uint64_t hook = ctx.OnDone([gather] {
    {
      pelora::MutexLock lk(gather->mu);
      // Set under the mutex, so the waiter cannot miss the wake-up between testing its condition
      // and going to sleep.
      gather->caller_done = true;
    }
    gather->cv.notify_all();
  });
  std::vector<foundation::SearchItem> items;
  {
    pelora::MutexLock lk(gather->mu);
    while (gather->finished != candidates.size() && !gather->caller_done) gather->cv.wait(lk.native());
    items = gather->items;
  }
  ctx.RemoveOnDone(hook);
  return Dedup(std::move(items));
}

}  // namespace pelora::plugin
