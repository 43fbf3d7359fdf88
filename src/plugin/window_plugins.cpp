/*
 * Manages plugins that run as windows of their own: registers them, lists them, launches and
 * closes them, and talks to them over a loopback HTTP endpoint. Methods taking a key first resolve
 * it to an id, then look the plugin up in the registry and check that it is an AppPlugin. Launch
 * and close run under the lifecycle's operation lock for that id. Opening an item combines these
 * steps: show or launch the window, wait until its endpoint answers a probe, then post the item to
 * it.
 */
#include "plugin/window_plugins.h"

#include <filesystem>
#include <thread>

#include "foundation/errors/codes.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "plugin/host_services.h"
#include "plugin/host_tasks.h"
#include "plugin/lifecycle.h"
#include "plugin/plugin_config.h"
#include "plugin/registry.h"

namespace pelora::plugin {
namespace {

using search::PluginState;

// Marks the text as meant for the user; the plain Fail and Failf errors elsewhere in these methods
// do not carry that mark.
Status UserFacing(std::string text) { return Fail(foundation::NewUserFacing(Error::New(std::move(text)))); }

}  // namespace

// The keys come out in the order they are put, since ordered_json keeps insertion order. "window"
// is left out when empty, so a reader must accept its absence.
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

WindowPlugins::WindowPlugins(std::string plugins_root, const HostOptions& options, Registry& registry,
                             PluginConfigManager& config, HostServices& services, HostTasks& tasks, Lifecycle& lifecycle,
                             std::shared_ptr<foundation::Logger> logger)
    : plugins_root_(std::move(plugins_root)),
      options_(options),
      registry_(registry),
      config_(config),
      services_(services),
      tasks_(tasks),
      lifecycle_(lifecycle),
      logger_(std::move(logger)) {}

std::shared_ptr<ParentRPCServer> WindowPlugins::RPCServer() const { return services_.GetParentRPCServer(); }

void WindowPlugins::SetPluginState(std::string_view id, search::PluginState state, std::string_view reason) {
  registry_.SetStateWithReason(id, state, reason);
}

// The cast gives null for plugins of other kinds, which are passed over. No operation lock is
// taken here, unlike in CloseAppPlugin.
void WindowPlugins::DisposeAll() {
  for (const auto& e : registry_.ListAll()) {
    if (auto app = std::dynamic_pointer_cast<AppPlugin>(e.Plugin)) app->Dispose();
  }
}

// A null result has two causes, and `entry` tells them apart: empty means the id is unknown,
// filled means the plugin exists but is not an app plugin. Callers test `entry` first to give the
// right error.
std::shared_ptr<AppPlugin> WindowPlugins::appPlugin(const std::string& id, std::optional<PluginEntry>* entry) {
  auto e = registry_.Get(id);
  if (entry) *entry = e;
  if (!e) return nullptr;
  return std::dynamic_pointer_cast<AppPlugin>(e->Plugin);
}

// The plugin and its registry entry share one info object, so a change made through either is seen
// by both. The plugin also receives `this` as a raw pointer.
Status WindowPlugins::RegisterAppPlugin(const PluginConfigFile& record) {
  auto info = std::make_shared<SharedPluginInfo>(PluginInfoFromConfig(record));
  const std::string dir = (std::filesystem::path(plugins_root_) / record.ID).string();
  auto plugin = std::make_shared<AppPlugin>(info, dir, this);
  if (auto st = registry_.Register(plugin, info); !st) return Fail(Wrap(st.error(), "register app plugin"));
  if (logger_) {
    logger_->Infof("[AppPlugin] App-type plugin registered: {} v{} (window, resident={})", record.Name, record.Version,
                   IsAppPluginResident(record.ID));
  }
  return Ok();
}

// The user's stored choice wins, even when it is false; the plugin's own default applies only
// without one, and an unknown plugin counts as not resident.
bool WindowPlugins::IsAppPluginResident(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  if (auto r = config_.GetPluginResident(id)) return *r;
  if (auto e = registry_.Get(id); e && e->Info) return e->Info->Get().DefaultResident;
  return false;
}

// Switching residence off only stores the choice and leaves a running window open. Switching it on
// also launches the plugin if it is enabled and not yet running.
Status WindowPlugins::SetAppPluginResident(std::string_view key, bool resident) {
  const std::string id = registry_.ResolveKey(key);
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return lifecycle_.NotFound(key);
  if (!app) return UserFacing("该插件不是应用型插件，无法设置常驻后台");
  config_.SetPluginResident(id, resident);
  if (logger_) logger_->Infof("[AppPlugin] {} resident set to {}", id, resident);
  const bool enabled = entry->Info && entry->Info->Get().Enabled;
  if (resident && enabled && registry_.StateOf(id) != PluginState::kRunning) {
    // The launch runs on a worker, so the caller gets Ok before its outcome is known and a failure
    // appears only in the log. `id` is captured by value because the worker can outlive this call.
    tasks_.Spawn([this, id] {
      if (auto st = LaunchAppPlugin(id); !st && logger_) {
        logger_->Errorf("[AppPlugin] {} auto-start for resident failed: {}", id, st.error());
      }
    });
  }
  return Ok();
}

// An entry without info is skipped, as half of the row comes from it. Enabled, Running and
// Resident are separate facts: a row can be resident and yet not running.
std::vector<AppPluginInfo> WindowPlugins::ListAppPlugins() {
  std::vector<AppPluginInfo> out;
  for (const auto& e : registry_.ListAll()) {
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

// Returns the result of LaunchLocked, which must be called with the plugin's operation lock held.
Status WindowPlugins::LaunchAppPlugin(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return lifecycle_.NotFound(key);
  if (!app) return UserFacing("该插件不是应用型插件，无法启动窗口");
  // One launch or close of a plugin at a time: two racing launches would start two instances.
  auto lock = lifecycle_.OpLock(id);
  std::lock_guard guard(*lock);
  // Tested after the lock is taken, because the shutdown may begin while this call waits for it. A
  // plugin that already runs still reaches LaunchLocked, as no new start is needed.
  if (tasks_.ShuttingDown() && !app->IsRunning()) return Fail("plugin host shutting down");
  return app->LaunchLocked();
}

// Takes the same lock as LaunchAppPlugin, so a close waits for a launch in progress. There is no
// shutdown test: closing stays possible then.
Status WindowPlugins::CloseAppPlugin(std::string_view key) {
  const std::string id = registry_.ResolveKey(key);
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return lifecycle_.NotFound(key);
  if (!app) return UserFacing("该插件不是应用型插件，无法关闭窗口");
  auto lock = lifecycle_.OpLock(id);
  std::lock_guard guard(*lock);
  return app->CloseLocked();
}

// Looks `plugin_id` up as given, without ResolveKey, and does not launch a plugin that has no
// endpoint. `target` is written only after the whole body has parsed; with a null `target` the
// call just checks that the reply is valid JSON.
Status WindowPlugins::FetchAppPluginJSON(std::string_view plugin_id, std::string_view path, nlohmann::json* target) {
  auto e = registry_.Get(plugin_id);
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

// Blocks the calling thread. The endpoint is read anew in each round, since a plugin just launched
// may publish it late, and it counts only once it answers a probe. The deadline is tested after
// the probe, so even an `open_wait` of zero gives one try, and the last probe may run past the
// deadline.
std::optional<MgmtEndpoint> WindowPlugins::waitEndpoint(AppPlugin& app) {
  const auto& opt = options_.app;
  const MonoTime until = RealClock().Monotonic() + opt.open_wait;
  for (;;) {
    if (auto ep = app.Endpoint(); ep && ProbeAppMgmt(*ep, opt.probe_timeout)) return ep;
    if (RealClock().Monotonic() >= until) return std::nullopt;
    std::this_thread::sleep_for(opt.open_poll);
  }
}

// Blank keys and item ids are dealt with before any window is touched. Any failure up to the wait
// ends the call, except that of the show request.
Status WindowPlugins::ActivateAppItem(std::string_view plugin_key, std::string_view kind, std::string_view item_id) {
  const std::string id = registry_.ResolveKey(text::TrimSpace(plugin_key));
  std::optional<PluginEntry> entry;
  auto app = appPlugin(id, &entry);
  if (!entry) return lifecycle_.NotFound(text::TrimSpace(plugin_key));
  if (!app) return UserFacing("该插件不支持在统一搜索中打开条目");
  const std::string payload(text::TrimSpace(item_id));
  if (payload.empty()) return UserFacing("条目标识为空，无法打开");
  const auto& opt = options_.app;
  // An endpoint is taken as the sign of a running plugin, which then only has to come to the
  // front; without one it is launched under its operation lock.
  if (auto ep = app->Endpoint()) {
    // A window that does not come up is answered by the endpoint wait below.
    (void)AppMgmtGet(Context::Background(), *ep, "/app/show", opt.call_timeout);
  } else {
    TRY(LaunchAppPlugin(id));
  }
  const auto ready = waitEndpoint(*app);
  if (!ready) return UserFacing("插件启动超时，请稍后重试或从插件管理手动打开");
  // Item "42" of kind "note" gives {"payload":"42","type":"note"}. Both values go through
  // AppendString because they come from the caller and may hold quotes or backslashes.
  std::string body = "{\"payload\":";
  json::AppendString(body, payload);
  body += ",\"type\":";
  json::AppendString(body, kind);
  body += "}";
  const foundation::HttpClient client({.timeout = opt.open_timeout});
  foundation::HttpRequest req;
  req.method = "POST";
  // Port and token come from the endpoint that just answered the probe, not from the `ep` read
  // earlier, which may have been replaced meanwhile.
  req.url = fmt::format("http://127.0.0.1:{}/app/open-item", ready->port);
  req.headers = {{"Content-Type", "application/json"}};
  if (!ready->token.empty()) req.headers.push_back({"X-Auth-Token", ready->token});
  req.body = std::move(body);
  auto r = client.Fetch(req, 1u << 20);
  if (!r) return UserFacing(fmt::format("无法连接插件窗口：{}", r.error().Text()));
  // Only 200 counts as accepted; another success code such as 204 is reported as a refusal too.
  if (r->status != 200) return UserFacing(fmt::format("插件拒绝打开请求（HTTP {}）", r->status));
  return Ok();
}

}  // namespace pelora::plugin
