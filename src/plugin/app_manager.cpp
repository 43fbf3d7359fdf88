// The manager's window-plugin operations and the search over plugins.
#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <set>

#include "foundation/errors/codes.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "plugin/manager.h"

namespace pelora::plugin {
namespace {

using search::PluginState;

Status UserFacing(std::string text) { return Fail(foundation::NewUserFacing(Error::New(std::move(text)))); }

}  // namespace

// Keys come out in the order they are written here, because ordered_json keeps insertion order.
// Only the window record goes through the helper that omits an empty value.
nlohmann::ordered_json ToJson(const AppPluginInfo& i) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", i.ID);
  json::Put(j, "name", i.Name);
  json::Put(j, "version", i.Version);
  json::Put(j, "description", i.Description);
  json::Put(j, "category", i.Category);
  json::Put(j, "icon", i.Icon);
  json::Put(j, "enabled", i.Enabled);
  json::Put(j, "running", i.Running);
  json::Put(j, "resident", i.Resident);
  json::Put(j, "auto_start", i.AutoStart);
  json::PutRecordOmitEmpty(j, "window", i.Window);
  return j;
}

// Expects an id that is already resolved. A null result has two meanings, told apart by entry: an
// empty *entry means the id is unknown, a filled one means the plugin exists but is not an
// AppPlugin. Callers therefore test entry first and the pointer second.
std::shared_ptr<AppPlugin> Manager::appPlugin(const std::string& id, std::optional<PluginEntry>* entry) {
  auto e = registry_->Get(id);
  if (entry) *entry = e;
  if (!e) return nullptr;
  return std::dynamic_pointer_cast<AppPlugin>(e->Plugin);
}

// One SharedPluginInfo goes to both the plugin and the registry entry, so both read the same
// record. The plugin also keeps a pointer to this manager as its host, through which its own Start
// and Stop come back here.
Status Manager::RegisterAppPlugin(const PluginConfigFile& record) {
  auto info = std::make_shared<SharedPluginInfo>(PluginInfoFromConfig(record));
  const std::string dir = (std::filesystem::path(plugins_root_) / record.ID).string();
  auto plugin = std::make_shared<AppPlugin>(info, dir, this);
  if (auto st = registry_->Register(plugin, info); !st) return Fail(Wrap(st.error(), "register app plugin"));
  // Logged after registration because the resident default is looked up through the registry
  // entry.
  if (logger_) {
    logger_->Infof("[AppPlugin] App-type plugin registered: {} v{} (window, resident={})", record.Name, record.Version,
                   IsAppPluginResident(record.ID));
  }
  return Ok();
}

// A stored setting wins over the plugin's own default, and an unknown plugin counts as not
// resident. A stored false is still a value: with DefaultResident true and a stored false, the
// first test succeeds and the answer is false.
bool Manager::IsAppPluginResident(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  if (auto r = config_->GetPluginResident(id)) return *r;
  if (auto e = registry_->Get(id); e && e->Info) return e->Info->Get().DefaultResident;
  return false;
}

// Stores the choice and, when it is switched on for an enabled plugin that is not running,
// launches that plugin on a worker. The caller gets Ok before the launch has ended, so a launch
// failure shows up in the log and not in the returned status. Switching it off leaves an open
// window alone.
Status Manager::SetAppPluginResident(std::string_view key, bool resident) {
  const std::string id = registry_->ResolveKey(key);
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return notFound(key);
  if (!app) return UserFacing("该插件不是应用型插件，无法设置常驻后台");
  // Stored before the launch below, because spawning reads the setting back to fill the --resident
  // argument.
  config_->SetPluginResident(id, resident);
  if (logger_) logger_->Infof("[AppPlugin] {} resident set to {}", id, resident);
  const bool enabled = entry->Info && entry->Info->Get().Enabled;
  if (resident && enabled && registry_->StateOf(id) != PluginState::kRunning) {
    spawnWorker([this, id] {
      if (auto st = LaunchAppPlugin(id); !st && logger_) {
        logger_->Errorf("[AppPlugin] {} auto-start for resident failed: {}", id, st.error());
      }
    });
  }
  return Ok();
}

// The info is copied once for each entry, so the fields taken from it belong to one moment.
// Running is asked of the plugin itself and not taken from the registry state, and entries of
// other plugin types or without info are left out.
std::vector<AppPluginInfo> Manager::ListAppPlugins() {
  std::vector<AppPluginInfo> out;
  for (const auto& e : registry_->ListAll()) {
    auto app = std::dynamic_pointer_cast<AppPlugin>(e.Plugin);
    if (!app || !e.Info) continue;
    const PluginInfo info = e.Info->Get();
    AppPluginInfo row;
    row.ID = app->ID();
    row.Name = app->Name();
    row.Version = app->Version();
    row.Description = info.Description;
    row.Category = info.Category;
    row.Icon = info.Icon;
    row.Enabled = info.Enabled;
    row.AutoStart = info.AutoStart;
    row.Window = info.Window;
    row.Running = app->IsRunning();
    row.Resident = IsAppPluginResident(row.ID);
    out.push_back(std::move(row));
  }
  return out;
}

Status Manager::LaunchAppPlugin(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return notFound(key);
  if (!app) return UserFacing("该插件不是应用型插件，无法启动窗口");
  // One launch or close of a plugin at a time: two racing launches would start two instances.
  auto lock = opLock(id);
  std::lock_guard guard(*lock);
  // Tested while holding the lock, so a launch that waited behind another operation sees the flag
  // as it is when its turn comes. A plugin that is already running is let through, since launching
  // it normally just shows its window.
  if (shutting_down_.load() && !app->IsRunning()) return Fail("plugin host shutting down");
  return app->launch();
}

// Shares the per-plugin lock with LaunchAppPlugin and holds it until close() returns, so a launch
// of the same plugin waits for the whole close, including any grace period.
Status Manager::CloseAppPlugin(std::string_view key) {
  const std::string id = registry_->ResolveKey(key);
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return notFound(key);
  if (!app) return UserFacing("该插件不是应用型插件，无法关闭窗口");
  auto lock = opLock(id);
  std::lock_guard guard(*lock);
  return app->close();
}

// Looks the id up as given, without ResolveKey. *target is written only after the body has parsed,
// so a failed call leaves the old value in place; a null target just checks that the plugin
// answers with JSON.
Status Manager::FetchAppPluginJSON(std::string_view plugin_id, std::string_view path, nlohmann::json* target) {
  auto e = registry_->Get(plugin_id);
  if (!e) return Failf("plugin not found: {}", plugin_id);
  auto app = std::dynamic_pointer_cast<AppPlugin>(e->Plugin);
  if (!app) return Failf("plugin {} is not an app plugin", plugin_id);
  auto ep = app->Endpoint();
  if (!ep) return Fail("mgmt endpoint not ready");
  std::string body;
  TRY(AppMgmtGet(Context::Background(), *ep, path, options_.app.fetch_timeout, &body));
  auto parsed = json::Parse(body);
  if (!parsed) return Fail(parsed.error());
  if (target) *target = std::move(*parsed);
  return Ok();
}

// ---- the search over plugins ----

namespace {

// The items of one answer: {"items": [...]}; null or a missing list is none.
Result<std::vector<foundation::SearchItem>> DecodeItems(std::string_view body) {
  auto parsed = TRY(json::Parse(body));
  std::vector<foundation::SearchItem> items;
  if (parsed.is_null()) return items;
  if (!parsed.is_object()) return Failf("json: cannot unmarshal {} into PluginSearchResponse", parsed.type_name());
  auto it = parsed.find("items");
  if (it == parsed.end() || it->is_null()) return items;
  if (!it->is_array()) return Failf("json: cannot unmarshal {} into items", it->type_name());
  for (const auto& v : *it) {
    foundation::SearchItem item;
    // One item that cannot be decoded fails the whole answer, so a plugin contributes either all
    // its items or none.
    TRY(foundation::FromJson(v, &item));
    items.push_back(std::move(item));
  }
  return items;
}

// Keeps the first item for each key and the order of those kept. The key is type and payload, with
// url payloads trimmed and lowercased: "ABC " and "abc" both become "url|abc" and the second is
// dropped, while under another type they stay two items.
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

// Meeting point of the search caller and its workers. It is held by shared_ptr because a worker
// can finish after the caller has stopped waiting and returned.
struct Gather {
  std::mutex mu;
  std::condition_variable cv;
  std::vector<foundation::SearchItem> items;  // guarded by mu
  size_t finished = 0;                        // guarded by mu
  bool caller_done = false;                   // guarded by mu
};

}  // namespace

// Asks all enabled, running plugins in parallel and merges what arrives before the caller's
// context ends. A blank query gives an empty list and a limit of zero or less becomes 8. The limit
// applies to each plugin, not to the merged list: three plugins honouring 8 can give 24 items
// before duplicates are dropped.
std::vector<foundation::SearchItem> Manager::AggregateSearch(const Context& ctx, std::string_view query, int limit) {
  const std::string q(text::TrimSpace(query));
  if (q.empty()) return {};
  if (limit <= 0) limit = 8;
  struct Candidate {
    std::string id;
    std::shared_ptr<RemotePlugin> remote;
    std::shared_ptr<AppPlugin> app;
  };
  std::vector<Candidate> candidates;
  for (const auto& e : registry_->ListAll()) {
    if (!e.Info || !e.Info->Get().Enabled || e.State != PluginState::kRunning) continue;
    Candidate c{e.Info->Get().ID, std::dynamic_pointer_cast<RemotePlugin>(e.Plugin),
                std::dynamic_pointer_cast<AppPlugin>(e.Plugin)};
    if (c.remote || c.app) candidates.push_back(std::move(c));
  }
  if (candidates.empty()) return {};

  // Each plugin gets the search budget, or less when the caller's own time runs out sooner, so
  // that its answer can still be used.
  Duration budget = options_.app.search_budget;
  if (auto deadline = ctx.Deadline()) {
    // With a budget of 800 ms, a deadline 500 ms away and a margin of 50 ms, each plugin gets 450
    // ms. With 30 ms to the deadline the difference is -20 ms, which the clamp turns into zero.
    const Duration left = *deadline - RealClock().Monotonic() - options_.app.search_margin;
    budget = std::max(Duration::zero(), std::min(budget, left));
  }
  auto gather = std::make_shared<Gather>();
  for (auto& c : candidates) {
    // Apart from the manager pointer and the shared Gather, the worker holds copies, since it may
    // outlive this call and the references passed to it.
    spawnWorker([this, gather, c, q, limit, budget, parent = ctx] {
      auto [task_ctx, cancel] = WithTimeout(parent, budget);
      Result<std::vector<foundation::SearchItem>> r = std::vector<foundation::SearchItem>{};
      if (c.app) {
        r = [&]() -> Result<std::vector<foundation::SearchItem>> {
          auto ep = c.app->Endpoint();
          if (!ep) return Fail("mgmt endpoint not ready");
          const std::string path = fmt::format("/app/search?q={}&limit={}", foundation::QueryEscape(q), limit);
          std::string body;
          int status = 0;
          auto st = AppMgmtGet(task_ctx, *ep, path, budget, &body, &status);
          // AppMgmtGet reports an HTTP status even when it fails, so this test comes before the
          // one on st. A 404 is taken as a plugin without search and gives no items; a status
          // still at 0 means no response arrived.
          if (status == 404) return std::vector<foundation::SearchItem>{};
          if (!st) {
            if (status != 0) return Failf("app search http {}", status);
            return Fail(st.error());
          }
          auto items = DecodeItems(body);
          if (!items) return Fail(Wrap(items.error(), "decode app search response"));
          return items;
        }();
      } else {
        r = [&]() -> Result<std::vector<foundation::SearchItem>> {
          auto reply = TRY(c.remote->CallSearch(q, limit, budget));
          // CallSearch is given the budget but not the context, so a reply that comes after the
          // caller cancelled or the time ran out is dropped here.
          TRY(task_ctx.Err());
          auto items = DecodeItems(reply);
          if (!items) return Fail(Wrap(items.error(), "decode rpc search response"));
          return items;
        }();
      }
      cancel();
      if (!r && logger_) logger_->Debugf("[SearchAggregator] plugin {} skipped: {}", c.id, r.error());
      {
        std::lock_guard lk(gather->mu);
        if (r) {
          for (auto& item : *r) gather->items.push_back(std::move(item));
        }
        // Counted for failed plugins too, as the waiter compares this with the number of
        // candidates. It changes under the same lock as the items, so whoever sees the full count
        // also sees all the items.
        ++gather->finished;
      }
      gather->cv.notify_all();
    });
  }
  const uint64_t hook = ctx.OnDone([gather] {
    {
      std::lock_guard lk(gather->mu);
      gather->caller_done = true;
    }
    gather->cv.notify_all();
  });
  std::vector<foundation::SearchItem> items;
  {
    std::unique_lock lk(gather->mu);
    // Ends when all the workers have reported or the caller's context is done; in the second case
    // the result is whatever has been gathered so far.
    gather->cv.wait(lk, [&] { return gather->finished == candidates.size() || gather->caller_done; });
    // Copied, because late workers may still append to the shared list. Items stand in order of
    // arrival, so among duplicates the one from the plugin that answered first survives Dedup.
    items = gather->items;
  }
  ctx.RemoveOnDone(hook);
  return Dedup(std::move(items));
}

// Works in three steps: show the window or launch the plugin, wait until its endpoint answers a
// probe, then post the item to it. Each step has its own time limit from the options.
Status Manager::ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) {
  const std::string id = registry_->ResolveKey(text::TrimSpace(plugin_key));
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return notFound(text::TrimSpace(plugin_key));
  if (!app) return UserFacing("该插件不支持在统一搜索中打开条目");
  const std::string payload(text::TrimSpace(item_id));
  // Refused before anything is launched, so an empty item does not open a window.
  if (payload.empty()) return UserFacing("条目标识为空，无法打开");
  const auto& opt = options_.app;
  // The result of the show request is ignored, because the loop below decides whether the endpoint
  // is usable.
  if (auto ep = app->Endpoint()) {
    (void)AppMgmtGet(Context::Background(), *ep, "/app/show", opt.call_timeout);
  } else {
    TRY(LaunchAppPlugin(id));
  }
  const MonoTime until = RealClock().Monotonic() + opt.open_wait;
  std::optional<MgmtEndpoint> ready;
  for (;;) {
    // The endpoint is read afresh each round, since after a launch it is filled in later by the
    // plugin's waiter thread. The time check follows the probe, so even a zero open_wait gives one
    // attempt.
    if (auto ep = app->Endpoint(); ep && ProbeAppMgmt(*ep, opt.probe_timeout)) {
      ready = ep;
      break;
    }
    if (RealClock().Monotonic() >= until) break;
    std::this_thread::sleep_for(opt.open_poll);
  }
  if (!ready) return UserFacing("插件启动超时，请稍后重试或从插件管理手动打开");
  std::string body = "{\"payload\":";
  json::AppendString(body, payload);
  body += ",\"type\":";
  json::AppendString(body, kind);
  body += "}";
  const foundation::HttpClient client({.timeout = opt.open_timeout});
  foundation::HttpRequest req;
  req.method = "POST";
  req.url = fmt::format("http://127.0.0.1:{}/app/open-item", ready->port);
  req.headers = {{"Content-Type", "application/json"}};
  if (!ready->token.empty()) req.headers.push_back({"X-Auth-Token", ready->token});
  req.body = std::move(body);
  auto r = client.Fetch(req, 1u << 20);
  if (!r) return UserFacing(fmt::format("无法连接插件窗口：{}", r.error().Text()));
  // Only 200 counts as accepted; a 204, for instance, is reported as a refusal. A request that got
  // no response has its own message above.
  if (r->status != 200) return UserFacing(fmt::format("插件拒绝打开请求（HTTP {}）", r->status));
  return Ok();
}

}  // namespace pelora::plugin
