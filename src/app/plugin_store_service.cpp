/*
 * Passes the store page's catalog, install, account and health calls to a market port, and fetches
 * the home page's notices and ads itself over HTTP. Without a port, calls that answer a Status
 * fail with one fixed text and the others answer a fallback; opening a web page needs no port. The
 * home overview passes through port, consent, address, request and decoding in that order, and a
 * failure at any step gives default data. Options set at construction take precedence over the
 * kernel's logger, consent state and browser opening. NewPluginStoreParts wires the service to the
 * kernel's plugin manager.
 */
#include "app/plugin_store_service.h"

#include <cctype>

#include <fmt/format.h>

#include "foundation/config/app_config.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "kernel/kernel.h"
#include "kernel/shell_context.h"
#include "market/marketplace_manager.h"
#include "market/plugin_store_port.h"
#include "plugin/manager.h"

namespace pelora::app {

namespace {

// Serves both as the error of port() and as the message of the health reply.
constexpr std::string_view kNoManager = "插件管理器未初始化";

// Writes the same keys decodeOverview reads, so an item leaves under the names it arrived with.
nlohmann::ordered_json ToJsonNotice(const HomeNoticeItem& n) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", n.ID);
  json::Put(j, "content", n.Content);
  json::Put(j, "link", n.Link);
  json::Put(j, "display_platform", n.DisplayPlatform);
  return j;
}

nlohmann::ordered_json ToJsonAd(const HomeAdItem& a) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", a.ID);
  json::Put(j, "text", a.Text);
  json::Put(j, "link", a.Link);
  return j;
}

// A member of `obj` as T; missing or null leaves the default, a wrong type fails.
template <class T>
Status member(const nlohmann::json& obj, const char* key, T* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return Ok();
  // The JSON library throws on a type mismatch; catching it here turns a malformed reply into a
  // Status. A text under "success", for example, gives "success: want a boolean, got string".
  try {
    *out = it->get<T>();
  } catch (const std::exception&) {
    return Failf("{}: want {}, got {}", key, std::is_same_v<T, bool> ? "a boolean" : "another type", it->type_name());
  }
  if constexpr (std::is_same_v<T, std::string>) {
    if (!it->is_string()) return Failf("{}: want a text", key);
  }
  return Ok();
}

// Fills *out as it goes, so after an error it may be half filled: good notices followed by a bad
// "ads" leave the notices in place. The caller must drop it then. Null data is a success that
// leaves the defaults.
Status decodeOverview(const nlohmann::json& d, HomeOverviewData* out) {
  if (d.is_null()) return Ok();
  if (!d.is_object()) return Failf("data: want an object, got {}", d.type_name());
  TRY(member(d, "noticeBarEnabled", &out->NoticeBarEnabled));
  if (auto it = d.find("notices"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("notices: want a list");
    // Set before the loop so that an empty list stays distinct from a missing one: [] gives an
    // empty list, while missing or null leaves it unset.
    out->Notices.emplace();
    for (const auto& n : *it) {
      // One bad item refuses the whole reply; it is not skipped.
      if (!n.is_object()) return Fail("notices: want objects");
      HomeNoticeItem item;
      TRY(member(n, "id", &item.ID));
      TRY(member(n, "content", &item.Content));
      TRY(member(n, "link", &item.Link));
      TRY(member(n, "display_platform", &item.DisplayPlatform));
      out->Notices->push_back(std::move(item));
    }
  }
  if (auto it = d.find("ads"); it != d.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("ads: want a list");
    out->Ads.emplace();
    for (const auto& a : *it) {
      if (!a.is_object()) return Fail("ads: want objects");
      HomeAdItem item;
      TRY(member(a, "id", &item.ID));
      TRY(member(a, "text", &item.Text));
      TRY(member(a, "link", &item.Link));
      out->Ads->push_back(std::move(item));
    }
  }
  return Ok();
}

}  // namespace

nlohmann::ordered_json ToJson(const HomeOverviewData& d) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "noticeBarEnabled", d.NoticeBarEnabled);
  // An unset list is written as null, so the key is there either way.
  if (d.Notices) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& n : *d.Notices) list.push_back(ToJsonNotice(n));
    json::PutValue(j, "notices", std::move(list));
  } else {
    json::PutValue(j, "notices", nullptr);
  }
  if (d.Ads) {
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& a : *d.Ads) list.push_back(ToJsonAd(a));
    json::PutValue(j, "ads", std::move(list));
  } else {
    json::PutValue(j, "ads", nullptr);
  }
  return j;
}

PluginStoreService::PluginStoreService(std::shared_ptr<kernel::Kernel> k, std::shared_ptr<market::PluginStorePort> port,
                                       PluginStoreServiceOptions options)
    : k_(std::move(k)), port_(std::move(port)), options_(std::move(options)) {}

Result<std::shared_ptr<market::PluginStorePort>> PluginStoreService::port() {
  // The port is fixed at construction and not looked up later, so a service built without one
  // keeps failing here.
  if (!port_) return Fail(std::string(kNoManager));
  return port_;
}

// May answer null; callers must test it before logging.
std::shared_ptr<foundation::Logger> PluginStoreService::logger() {
  if (options_.logger) return options_.logger;
  return k_ ? k_->GetLogger() : nullptr;
}

bool PluginStoreService::consented() {
  if (options_.consented) return options_.consented();
  // Without a kernel the answer is no, which keeps GetHomeOverview from sending its request.
  return k_ && k_->IsGlobalPrivacyConsented();
}

std::vector<market::StoreItem> PluginStoreService::GetStoreCatalog() {
  auto p = port();
  if (!p) return {};
  return (*p)->GetStoreCatalog();
}

Status PluginStoreService::InstallFromStore(std::string_view id, std::string_view variant) {
  return TRY(port())->InstallFromStore(id, variant);
}

Status PluginStoreService::UpgradeFromStore(std::string_view id, std::string_view variant) {
  return TRY(port())->UpgradeFromStore(id, variant);
}

std::string PluginStoreService::ConsumeInstallWarning(std::string_view id) {
  auto p = port();
  return p ? (*p)->ConsumeInstallWarning(id) : "";
}

Status PluginStoreService::StoreLogin(std::string_view username, std::string_view password) {
  auto p = TRY(port());
  // The value of a successful login is dropped; only success or the port's error reaches the
  // caller.
  if (auto r = p->StoreLogin(username, password); !r) return Fail(r.error());
  return Ok();
}

Status PluginStoreService::StoreRegister(std::string_view username, std::string_view password,
                                         std::string_view nickname) {
  auto p = TRY(port());
  if (auto r = p->StoreRegister(username, password, nickname); !r) return Fail(r.error());
  return Ok();
}

Status PluginStoreService::StoreLogout() { return TRY(port())->StoreLogout(); }

nlohmann::ordered_json PluginStoreService::GetStoreLoginStatus() {
  market::StoreLoginStatus s;
  // Without a port the status keeps its default values and no error is shown.
  if (auto p = port()) s = (*p)->GetStoreLoginStatus();
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "loggedIn", s.LoggedIn);
  json::Put(j, "username", s.Username);
  return j;
}

nlohmann::ordered_json PluginStoreService::CheckMarketplaceHealth() {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  auto p = port();
  if (!p) {
    // This branch leaves out "service", "serverVersion" and "apiVersion", so a reader must not
    // count on them. The client version is a constant here because there is no port to ask.
    json::Put(j, "reachable", false);
    json::Put(j, "compatible", false);
    json::Put(j, "clientApiVersion", "1");
    json::Put(j, "message", kNoManager);
    return j;
  }
  const auto s = (*p)->CheckMarketplaceHealth();
  json::Put(j, "reachable", s.Reachable);
  json::Put(j, "service", s.Service);
  json::Put(j, "serverVersion", s.ServerVersion);
  json::Put(j, "apiVersion", s.APIVersion);
  json::Put(j, "compatible", s.Compatible);
  json::Put(j, "clientApiVersion", s.ClientAPIVersion);
  json::Put(j, "message", s.Message);
  return j;
}

HomeOverviewData PluginStoreService::GetHomeOverview() {
  auto p = port();
  if (!p) return {};
  // The maker's service learns nothing of this program before the user agrees to it.
  if (!consented()) return {};
  // The first address found wins: the port's, then the option's, then the configuration manager's,
  // and the built-in constant when there is no such manager.
  std::string base = (*p)->GetMarketplaceURL();
  if (base.empty()) {
    base = options_.default_market_url;
    if (base.empty()) {
      auto cfg = k_ ? k_->GetAppConfigManager() : nullptr;
      base = cfg ? cfg->GetMarketplaceURL() : std::string(foundation::kDefaultMarketplaceURL);
    }
  }
  while (!base.empty() && base.back() == '/') base.pop_back();
  auto log = logger();

  foundation::HttpClientOptions ho;
  ho.timeout = options_.overview_timeout;
  foundation::HttpClient client(ho);
  foundation::HttpRequest req;
  // The slashes at the end of the base were removed above, so "host//" becomes
  // "host/api/home/overview" and not "host///api/home/overview".
  req.url = base + "/api/home/overview?platform=desktop";
  auto resp = client.Fetch(req, options_.overview_limit);
  if (!resp) {
    if (log) log->Warnf("[HomeOverview] 请求首页总览失败: {}", resp.error());
    return {};
  }
  // Only 200 is accepted; another success code such as 204 also gives the defaults.
  if (resp->status != 200) {
    if (log) log->Warnf("[HomeOverview] 首页总览接口非 200: {}", resp->status);
    return {};
  }
  HomeOverviewData out;
  // Marks "no decoding error" and is compared below, so each failing branch must replace it. A
  // well-formed reply whose "success" is false or missing is logged with this text as its reason.
  std::string why = "<nil>";
  bool success = false;
  auto parsed = json::Parse(resp->body);
  if (!parsed) {
    why = parsed.error().Text();
  } else if (!parsed->is_object()) {
    why = fmt::format("want an object, got {}", parsed->type_name());
  } else if (auto st = member(*parsed, "success", &success); !st) {
    // "data" is decoded even when "success" is false, so a fault in it can still become the logged
    // reason.
    why = st.error().Text();
  } else if (auto st2 = decodeOverview(parsed->contains("data") ? (*parsed)["data"] : nlohmann::json(), &out); !st2) {
    why = st2.error().Text();
    success = false;
  }
  if (!parsed || why != "<nil>" || !success) {
    // A parser's message may quote a long stretch of the body; the line keeps to its start.
    if (why.size() > 200) why = why.substr(0, 200) + "...";
    if (log) {
      // A body of 500 bytes is logged as its first 120 plus "..."; one of 120 or fewer is logged
      // whole.
      std::string body = resp->body.size() > 120 ? resp->body.substr(0, 120) + "..." : resp->body;
      log->Warnf("[HomeOverview] 解析响应失败: {} (body={})", why, body);
    }
    // Answers fresh defaults instead of `out`, which may be half filled.
    return {};
  }
  return out;
}

Status PluginStoreService::OpenStoreInBrowser(std::string_view url) {
  if (url.empty()) return Fail("商城地址为空");
  // Only web pages: a file path or another scheme would hand a page-supplied target to the desktop.
  auto lower = [](std::string_view s) {
    std::string out(s);
    // The cast to unsigned char is needed because tolower is undefined for negative values, which
    // bytes above 127 can be where char is signed.
    for (auto& c : out) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
    return out;
  };
  const std::string head = lower(url.substr(0, 8));
  const bool web = (head.starts_with("http://") && url.size() > 7) || (head.starts_with("https://") && url.size() > 8);
  if (!web || url.find_first_of(" \t\r\n") != std::string_view::npos) return Fail("仅支持打开 http 或 https 网址");
  // Placed after the checks, so a replacement opener also receives only addresses that passed
  // them.
  if (options_.open_url) return options_.open_url(std::string(url));
  std::shared_ptr<kernel::ShellContext> shell = k_ ? k_->GetShellContext() : nullptr;
  if (!shell) return Fail("窗口尚未就绪，无法打开浏览器");
  return shell->OpenURL(url);
}

// Call this once the kernel has its plugin manager. Before that the service gets a null port for
// good, and plugin_port keeps its default.
PluginStoreParts NewPluginStoreParts(const std::shared_ptr<kernel::Kernel>& k) {
  PluginStoreParts parts;
  auto pm = k ? k->GetPluginManager() : nullptr;
  if (!pm) {
    parts.service = std::make_shared<PluginStoreService>(k, nullptr);
    return parts;
  }
  // The plugin host's one market: the kernel configures it at consent, and the log upload uses it too.
  auto mm = market::HostMarketplace(*pm, k->GetAppConfigManager());
  auto store = std::make_shared<market::PluginStore>(pm, mm, k->GetLogger());
  auto port = market::NewPluginStorePort(pm, store);
  // The service and the caller share this one port, and so the same store behind it.
  parts.plugin_port = port;
  parts.service = std::make_shared<PluginStoreService>(k, port);
  return parts;
}

}  // namespace pelora::app
