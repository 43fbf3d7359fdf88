/*
 * Talks to the plugin marketplace over HTTP and turns its replies into typed results. A reply is
 * an envelope of success flag, message and data; the data is decoded only after the flag has been
 * found true. Plugin info and the plugin list share getEnvelopeData, login and registration share
 * postAccount, and the update check runs the stages itself because it reports a bad status
 * differently. Failures carry the route's own text for the stage that failed. Variant normalising
 * and version comparison at the end are plain functions without network access.
 */
#include "market/marketplace_client.h"

#include <array>
#include <charconv>

#include "foundation/log/logger.h"
#include "runtime/text.h"
#include "foundation/utils/identity.h"
#include "market/marketplace_internal.h"

namespace pelora::market {

namespace detail {

Result<Envelope> decodeEnvelope(std::string_view body) {
  nlohmann::json j = TRY(json::Parse(body));
  if (!j.is_object() && !j.is_null()) return Failf("apiResponse: expected object, got {}", j.type_name());
  Envelope env;
  json::FieldReader f(j, "apiResponse");
  f.Read("success", env.Success);
  f.Read("message", env.Message);
  TRY(f.Finish());
  // A refusal may come without "data", as in {"success":false,"message":"x"}; Data then keeps its
  // initial value, and callers test Success before they use it.
  if (j.is_object()) {
    if (auto it = j.find("data"); it != j.end()) env.Data = *it;
  }
  return env;
}

// The checks run from the outside in: transport, status, size, envelope, success flag. The size
// check stands before the parse so that a cut reply is reported as too large and not as broken
// JSON.
Result<nlohmann::json> getEnvelopeData(const foundation::HttpClient& client, const foundation::HttpRequest& request, uint64_t limit,
                                       const RouteTexts& texts) {
  auto resp = client.Fetch(request, limit);
  if (!resp) return Fail(Wrap(resp.error(), texts.transport));
  if (resp->status != 200) return Failf("{}: HTTP {}", texts.status, resp->status);
  if (resp->truncated) {
    return Fail(Wrap(Errorf("reply larger than {} bytes", limit), texts.envelope));
  }
  auto env = decodeEnvelope(resp->body);
  if (!env) return Fail(Wrap(env.error(), texts.envelope));
  if (!env->Success) return Failf("{}: {}", texts.failure, env->Message);
  return std::move(env->Data);
}

}  // namespace detail

namespace {

std::string trimTrailingSlashes(std::string_view s) {
  while (!s.empty() && s.back() == '/') s.remove_suffix(1);
  return std::string(s);
}

// The constructor builds its three clients with this; they share the CA file and differ only in
// their timeout.
foundation::HttpClientOptions clientOptions(Duration timeout, const std::string& ca_file) {
  foundation::HttpClientOptions o;
  o.timeout = timeout;
  o.ca_file = ca_file;
  return o;
}

// What the account routes share: the request, the capped body and the envelope.
struct AccountTexts {
  // Login and Register fill these by position, so the order of the fields must match both brace
  // lists. All are strings, so a swap would compile and only show as a wrong message.
  std::string_view build;     // "创建登录请求失败"
  std::string_view transport;  // "商城登录请求失败"
  std::string_view read;      // "读取登录响应失败"
  std::string_view envelope;  // "解析登录响应失败"
  std::string_view failure;   // "商城登录失败"
  std::string_view data;      // "解析登录数据失败"
};

}  // namespace

// The parameter is moved into options_ and the clients read the member, not the parameter. Members
// are initialised in declaration order, so options_ has to stay declared before the three clients.
MarketplaceClient::MarketplaceClient(std::string_view base_url, std::shared_ptr<foundation::Logger> logger,
                                     std::string cache_dir, MarketplaceClientOptions options)
    : base_url_(trimTrailingSlashes(base_url)),
      logger_(std::move(logger)),
      cache_dir_(std::move(cache_dir)),
      options_(std::move(options)),
      http_(clientOptions(options_.timeout, options_.ca_file)),
      health_http_(clientOptions(options_.health_timeout, options_.ca_file)),
      upload_http_(clientOptions(options_.upload_timeout, options_.ca_file)) {}

std::string MarketplaceClient::deviceID() const { return foundation::DeviceID(cache_dir_, logger_.get()); }

namespace {

Result<LoginResult> postAccount(const foundation::HttpClient& client, const std::string& url, const nlohmann::json& body,
                                uint64_t limit, const AccountTexts& texts) {
  // Checked ahead of the request so that a malformed address gets the "build" text and is not
  // reported as a network failure.
  if (auto st = foundation::CheckURL(url); !st) return Fail(Wrap(st.error(), texts.build));
  foundation::HttpRequest req;
  req.method = "POST";
  req.url = url;
  req.headers = {{"Content-Type", "application/json"}};
  req.body = json::Dump(body);
  auto resp = client.Fetch(req, limit);
  if (!resp) {
    // A failure while reading the body means the server had already answered, so it gets its own
    // text, apart from a failed connection.
    if (foundation::IsHttpBodyError(resp.error())) return Fail(Wrap(resp.error(), texts.read));
    return Fail(Wrap(resp.error(), texts.transport));
  }
  // The status is not examined: the market explains a refusal in the envelope.
  auto env = detail::decodeEnvelope(resp->body);
  if (!env) return Fail(Wrap(env.error(), texts.envelope));
  if (!env->Success) return Failf("{}: {}", texts.failure, env->Message);
  auto result = TRY(detail::decodeData<LoginResult>(env->Data, texts.data));
  // An envelope can report success and still lack the token; without this check the caller would
  // take an unusable result for a login.
  if (result.Token.empty()) return Failf("{}: 响应缺少 token", texts.failure);
  return result;
}

}  // namespace

Result<LoginResult> MarketplaceClient::Login(std::string_view username, std::string_view password) const {
  // Refused before any request is made, so empty input costs no round trip.
  if (username.empty() || password.empty()) return Fail("用户名和密码不能为空");
  nlohmann::json body = nlohmann::json::object();
  body["username"] = std::string(username);
  body["password"] = std::string(password);
  auto r = TRY(postAccount(http_, url("/api/auth/login"), body, options_.account_limit,
                           {"创建登录请求失败", "商城登录请求失败", "读取登录响应失败", "解析登录响应失败",
                            "商城登录失败", "解析登录数据失败"}));
  if (logger_) logger_->Infof("[Marketplace] Login success: user={}", r.Username);
  return r;
}

Result<LoginResult> MarketplaceClient::Register(std::string_view username, std::string_view password,
                                                std::string_view nickname) const {
  if (username.empty() || password.empty()) return Fail("用户名和密码不能为空");
  nlohmann::json body = nlohmann::json::object();
  body["username"] = std::string(username);
  body["password"] = std::string(password);
  // Sent even when empty; unlike the name and password, the nickname is not required here.
  body["nickname"] = std::string(nickname);
  auto r = TRY(postAccount(http_, url("/api/auth/register"), body, options_.account_limit,
                           {"创建注册请求失败", "商城注册请求失败", "读取注册响应失败", "解析注册响应失败",
                            "商城注册失败", "解析注册数据失败"}));
  if (logger_) logger_->Infof("[Marketplace] Register success: user={}", r.Username);
  return r;
}

Result<MarketplacePluginInfo> MarketplaceClient::getPluginInfo(std::string_view plugin_id,
                                                               std::string_view variant) const {
  std::string target = url("/api/plugins/") + std::string(plugin_id);
  const std::string v = normalizeVariant(variant);
  // Only "lite" is put in the query: " LITE " gives "?variant=lite", while "full", an empty or an
  // unknown variant leaves the address without one.
  if (v == "lite") target += "?variant=" + foundation::QueryEscape(v);
  foundation::HttpRequest req;
  req.url = target;
  auto data = TRY(detail::getEnvelopeData(
      http_, req, options_.envelope_limit,
      {"获取插件信息失败", "获取插件信息失败", "解析插件信息失败", "获取插件信息失败", "解析插件数据失败"}));
  return detail::decodeData<MarketplacePluginInfo>(data, "解析插件数据失败");
}

Result<std::vector<CloudPluginInfo>> MarketplaceClient::FetchPluginList() const {
  if (logger_) logger_->Info("[Marketplace] Fetching plugin list");
  foundation::HttpRequest req;
  // The page size is fixed in the address, and each call makes one request.
  req.url = url("/api/plugins?pageSize=50");
  auto data = TRY(detail::getEnvelopeData(
      http_, req, options_.envelope_limit,
      {"获取插件列表失败", "获取插件列表失败", "解析插件列表响应失败", "获取插件列表失败", "解析插件列表数据失败"}));
  return detail::decodeData<std::vector<CloudPluginInfo>>(data, "解析插件列表数据失败");
}

Result<CheckUpdatesResponse> MarketplaceClient::CheckUpdates(const std::vector<InstalledPlugin>& installed) const {
  if (logger_) logger_->Infof("[Marketplace] Checking updates for {} plugins", installed.size());
  // The ordered JSON type keeps keys in insertion order instead of sorting them, so the query text
  // follows the order ToJson writes.
  nlohmann::ordered_json list = nlohmann::ordered_json::array();
  for (const auto& p : installed) list.push_back(ToJson(p));
  foundation::HttpRequest req;
  // The list travels inside the query string, so its quotes, brackets and commas have to be
  // escaped.
  req.url = url("/api/plugins/check?installed=") + foundation::QueryEscape(json::Dump(list));
  if (auto st = foundation::CheckURL(req.url); !st) return Fail(Wrap(st.error(), "创建更新检查请求失败"));
  // Without a device id the header is left out and the check still runs.
  if (std::string id = deviceID(); !id.empty()) req.headers.push_back({"X-Device-Id", id});
  req.origin_only_headers = {"X-Device-Id"};
  auto resp = http_.Fetch(req, options_.envelope_limit);
  if (!resp) return Fail(Wrap(resp.error(), "更新检查请求失败"));
  if (resp->status != 200) {
    // Quotes at most 1024 bytes of the body to keep the message short; substr takes a shorter or
    // empty body as it is. Standing before the size check, this reports an oversized error page by
    // its status.
    std::string_view shown(resp->body);
    return Failf("更新检查失败 (HTTP {}): {}", resp->status, shown.substr(0, 1024));
  }
  if (resp->truncated) {
    return Fail(Wrap(Errorf("reply larger than {} bytes", options_.envelope_limit), "解析更新检查响应失败"));
  }
  auto env = detail::decodeEnvelope(resp->body);
  if (!env) return Fail(Wrap(env.error(), "解析更新检查响应失败"));
  if (!env->Success) return Failf("更新检查失败: {}", env->Message);
  return detail::decodeData<CheckUpdatesResponse>(env->Data, "解析更新数据失败");
}

// Every input maps to one of two names: " Lite " becomes "lite", and anything else, empty text
// included, becomes "full".
std::string normalizeVariant(std::string_view variant) {
  return text::EqualFold(text::TrimSpace(variant), "lite") ? "lite" : "full";
}

namespace {

std::array<int64_t, 3> parseVersionParts(std::string_view v) {
  std::array<int64_t, 3> out{0, 0, 0};
  if (v.empty()) return out;
  auto pieces = text::Split(v, ".");
  for (size_t i = 0; i < 3 && i < pieces.size(); ++i) {
    std::string_view p = text::TrimSpace(pieces[i]);
    // from_chars refuses a leading plus, so one is dropped: "+5" reads as 5. With a second sign,
    // as in "+-5", the plus stays and the part becomes 0.
    if (p.size() > 1 && p.front() == '+' && p[1] != '-' && p[1] != '+') p.remove_prefix(1);
    int64_t n = 0;
    auto [ptr, ec] = std::from_chars(p.data(), p.data() + p.size(), n);
    // The whole part must be a number that fits: "3-beta" stops after the 3 and counts as 0, as
    // does an overflowing value.
    out[i] = (ec == std::errc() && ptr == p.data() + p.size() && !p.empty()) ? n : 0;
  }
  return out;
}

}  // namespace

// Compares the parts as numbers, the first difference deciding: "1.10.0" against "1.9.3" gives 1,
// though as text it would sort lower. "1.2" and "1.2.0" are equal.
int compareAPIVersion(std::string_view a, std::string_view b) {
  auto x = parseVersionParts(a);
  auto y = parseVersionParts(b);
  for (size_t i = 0; i < 3; ++i) {
    if (x[i] < y[i]) return -1;
    if (x[i] > y[i]) return 1;
  }
  return 0;
}

}  // namespace pelora::market
