// MarketplaceClient: the program's one way to the maker's plugin market, a web service at a
// configured base URL that answers JSON in one envelope {"success", "data", "message"} and serves
// signed plugin packages.
//
// Routes (relative to the base URL, which is the configured address with every trailing "/"
// removed): "/api/auth/login", "/api/auth/register", "/api/plugins/{id}", "/api/plugins?pageSize=50",
// "/api/plugins/check", "/api/plugins/public-key", "/api/plugins/{id}/download" (all on the shared
// client, 30 minutes), "/api/health" (own client, 10 s) and "/api/logs/upload" (own client, 180 s).
//
// Safety rules kept for every call (see foundation/http/client.h for the transport's own): TLS is
// always verified; plain http only to a loopback market; "Authorization" and "X-Device-Id" never
// follow a redirect to another host; envelopes are read up to `envelope_limit` (a longer reply fails
// as an undecodable envelope); the password and the token never reach a log line, an error text or a
// URL. The signing key of packages is pinned by `key_fingerprint` (empty: no key is accepted).
//
// Every call returns its failure with the route's Chinese text around the cause ("获取插件列表失败:
// <cause>"); these are plain errors (neither coded nor user-facing) unless a call says otherwise.
// Nothing is retried.
//
// Immutable after construction: safe for concurrent use by any number of threads. Calls block their
// caller; they carry no cancellation and end with the reply or the client's time-out.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/http/client.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "market/marketplace_types.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::market {

inline constexpr uint64_t kMiB = 1024 * 1024;

// The host plugin SDK version: sent with every download and the highest minimum SDK version a plugin
// may require.
inline constexpr std::string_view kHostPluginSDKVersion = "1.0.0";
// The market API version this desktop program requires.
inline constexpr std::string_view kClientAPIVersion = "1";

// The three refusals of a log upload, recognised with Is() through any wrapping.
inline const Error ErrLogUploadUnauthorized = Error::New("日志上传未授权");
inline const Error ErrLogBundleTooLarge = Error::New("日志包超过大小上限");
inline const Error ErrLogUploadRateLimited = Error::New("日志上传过于频繁");

struct MarketplaceClientOptions {
  Duration timeout = minutes(30);         // the shared client: every route but health and upload
  Duration health_timeout = seconds(10);  // "/api/health"
  Duration upload_timeout = seconds(180);  // "/api/logs/upload"
  std::string ca_file;                    // PEM of the only CAs to trust; "" trusts the system's
  uint64_t envelope_limit = 8 * kMiB;     // JSON replies of the first family
  uint64_t account_limit = 64 * 1024;     // login and registration replies (the rest is left unread)
  uint64_t max_package_size = 2048 * kMiB;  // 2 GiB: accepted exactly, one byte more refused
  std::string key_fingerprint;            // pin of the signing key (lower-case hex SHA-256 of its DER)
};

class MarketplaceClient {
 public:
  // `base_url` is the configured address (trailing "/" removed here); `logger` may be null;
  // `cache_dir` holds the key cache, "device_id" and "downloads".
  MarketplaceClient(std::string_view base_url, std::shared_ptr<foundation::Logger> logger, std::string cache_dir,
                    MarketplaceClientOptions options = {});

  const std::string& BaseURL() const { return base_url_; }
  const std::string& CacheDir() const { return cache_dir_; }
  const MarketplaceClientOptions& Options() const { return options_; }

  // ---- account and plugin queries ----

  // POSTs {"password","username"} (sorted keys). The HTTP status is not examined; the body is read up
  // to `account_limit` bytes and decoded as the envelope. Errors: "用户名和密码不能为空" before any
  // request; "创建登录请求失败: …"; "商城登录请求失败: …"; "读取登录响应失败: …"; "解析登录响应失败: …"
  // (also for a body cut at the limit); "商城登录失败: <market's message>"; "解析登录数据失败: …";
  // "商城登录失败: 响应缺少 token". Logs "[Marketplace] Login success: user=<market's user name>".
  Result<LoginResult> Login(std::string_view username, std::string_view password) const;
  // As Login with {"nickname","password","username"} ("nickname" always present) and the "注册"
  // texts.
  Result<LoginResult> Register(std::string_view username, std::string_view password,
                               std::string_view nickname) const;
  // GET "/api/plugins/<id>" (with "?variant=lite" for the lite variant). Errors: "获取插件信息失败: …",
  // "获取插件信息失败: HTTP <n>", "解析插件信息失败: …", "获取插件信息失败: <message>",
  // "解析插件数据失败: …".
  Result<MarketplacePluginInfo> getPluginInfo(std::string_view plugin_id, std::string_view variant) const;
  // The first page of 50 plugins. Errors: "获取插件列表失败: …" / "HTTP <n>" / "<message>",
  // "解析插件列表响应失败: …", "解析插件列表数据失败: …" (a bad FlexibleFloat included).
  Result<std::vector<CloudPluginInfo>> FetchPluginList() const;
  // GET "/api/plugins/check?installed=<JSON array, query-escaped>" with "X-Device-Id" when one is
  // available. Errors: "创建更新检查请求失败: …", "更新检查请求失败: …", "更新检查失败 (HTTP <n>):
  // <up to 1024 bytes of the body>", "解析更新检查响应失败: …", "更新检查失败: <message>",
  // "解析更新数据失败: …".
  Result<CheckUpdatesResponse> CheckUpdates(const std::vector<InstalledPlugin>& installed) const;

  // ---- packages and the signing key ----

  // Fetches the package of `plugin_id` into a file of its own in `download_dir` (created when
  // missing): "<id>-v<version>-<random>.zip", created exclusively with mode 0600. `token` is the stored
  // market token ("" sends no "Authorization"). Order: the id is checked (empty, control characters,
  // "/", "\", ":", ".." refused: "插件 ID 不合法: <id quoted>") before any request; the plugin detail
  // ("获取插件信息失败: …"); the SDK check (its user-facing error unchanged); the download request
  // ("创建下载请求失败: …", "下载请求失败: …"); a status other than 200: "下载失败 (HTTP <n>): <first
  // 1024 bytes>"; no signature header: "响应中缺少 X-Plugin-Signature 签名头"; a bad version header:
  // "插件版本号不合法: <quoted>"; "创建下载目录失败: …", "创建文件失败: …"; the body copied into the
  // file and the SHA-256 in one pass: "写入文件失败: …" (also a body cut short or a dropped
  // connection), "插件包超过大小上限 2147483648 字节，拒绝保存"; an announced "X-Plugin-Hash" that differs
  // (letter case ignored): "文件哈希校验失败: 期望 <16 chars>, 实际 <16 chars>". On every failure no file
  // of this call is left behind. The caller removes the file with CleanupDownload.
  Result<DownloadResult> DownloadPlugin(std::string_view token, std::string_view plugin_id, std::string_view variant,
                                        const std::string& download_dir) const;
  // Ok when the whole file carries a valid Ed25519 signature (base64 text) by the pinned market key.
  // The file is read through a mapping, never copied into memory. Errors: "获取公钥失败: …",
  // "解析公钥失败: …", "解码签名失败: …", "读取文件信息失败: …", "插件包超过大小上限 2147483648 字节，
  // 拒绝验签", "读取文件失败: …", "签名验证失败: 插件包可能被篡改" (a signature not 64 bytes long
  // included). With a non-empty `expected_hash` (the download's FileHash) the SHA-256 of the same file
  // is computed at the same time and must equal it, letter case ignored, else "文件哈希校验失败: 期望
  // <16 chars>, 实际 <16 chars>" (checked after the signature): what is installed is what was
  // downloaded and verified.
  Status VerifySignature(const std::string& path, std::string_view signature,
                         std::string_view expected_hash = {}) const;
  // The cached key ("marketplace_public_key.pem") when it is readable, non-empty, parses and matches
  // the pin; else FetchPublicKey.
  Result<std::string> GetPublicKey() const;
  // Fetches "/api/plugins/public-key", accepts the key only when it parses and matches the pin, then
  // caches it. Errors: "获取公钥失败: …" / "HTTP <n>" / "<message>", "解析公钥响应失败: …",
  // "解析公钥数据失败: …", "商城公钥被拒绝: <why>" (not cached).
  Result<std::string> FetchPublicKey() const;
  // Writes the PEM and the fingerprint text into the cache folder; failures are logged only.
  void cachePublicKey(std::string_view pem, std::string_view fingerprint) const;
  // Removes the file; a failure is logged ("[Marketplace] Failed to cleanup <path>: <why>").
  void CleanupDownload(const std::string& path) const;
  // extractPlugin (marketplace_extract.h) with this client's logger.
  Status ExtractPlugin(const std::string& zip_path, const std::string& dest) const;
  // PluginSwapper::extractPluginAtomicWithRecoverResult on the real disk and `clock`, with this
  // client's logger and no recover action: the warning text ("" or the in-place overwrite warning).
  Result<std::string> ExtractPluginAtomic(const std::string& zip_path, const std::string& target,
                                          Clock& clock = RealClock()) const;

  // ---- health ----

  // GET "/api/health" on a client of its own (`health_timeout`). Errors: "商城健康检查请求失败: …",
  // "商城健康检查失败: HTTP <n>", "解析健康检查响应失败: …", "商城健康检查失败: <message>",
  // "解析健康数据失败: …".
  Result<MarketplaceHealth> CheckHealth() const;
  // CheckHealth turned into the front end's record; never fails (reachable false with
  // "商城服务不可达: <why>").
  MarketplaceHealthStatus NegotiateVersion() const;

  // ---- log upload ----

  // POSTs the multipart form {"manifest" text, "bundle" file of `bundle_path`} to "/api/logs/upload"
  // on a client of its own (`upload_timeout`), with "X-Client-Id" and "Authorization" only when not
  // empty. Errors: "打开日志包失败: …" before any request; "读取日志包失败: …"; "创建上传请求失败: …";
  // "日志上传请求失败: …"; 401/413/429 as the sentinels above, unwrapped; 200 with "success" false:
  // "日志上传失败: <message trimmed>"; "解析上传响应失败: …", "解析上传回执失败: …"; any other status:
  // "日志上传失败: HTTP <n> <body trimmed>".
  Result<LogUploadAck> UploadLogBundle(std::string_view manifest, const std::string& bundle_path,
                                       std::string_view client_id, std::string_view token) const;

 private:
  std::string url(std::string_view path) const { return base_url_ + std::string(path); }
  std::string deviceID() const;

  std::string base_url_;
  std::shared_ptr<foundation::Logger> logger_;
  std::string cache_dir_;
  MarketplaceClientOptions options_;
  foundation::HttpClient http_;         // the shared client
  foundation::HttpClient health_http_;  // "/api/health"
  foundation::HttpClient upload_http_;  // "/api/logs/upload"
};

// "lite" when the trimmed text equals "lite" without regard to letter case, else "full".
std::string normalizeVariant(std::string_view variant);

// -1, 0 or 1 as `a` is lower than, equal to or higher than `b`, comparing the first three
// dot-separated pieces as decimal integers (trimmed; an optional sign; a piece that does not parse
// or is missing counts as 0).
int compareAPIVersion(std::string_view a, std::string_view b);

// Ok when the trimmed minimum SDK version is empty or not higher than kHostPluginSDKVersion; else the
// user-facing error "插件需要宿主插件 SDK <v> 及以上版本，当前主程序仅提供 1.0.0，请先升级主程序后再安装/
// 升级该插件".
Status checkPluginSDKCompatibility(std::string_view min_sdk_version);

// The 32-byte key of a PEM text (foundation/verify's parser).
Result<std::string> parseEd25519PublicKey(std::string_view pem);

}  // namespace pelora::market
