// The bound log-upload service: lists the log files of the program and of its installed plugins,
// estimates how large a bundle of the chosen files will be and whether it may go without a market
// account, builds the bundle (each file filtered, cut and redacted, plus a manifest) in a private
// temporary folder, uploads it to the plugin market, and opens the program's log folder.
//
// Every error it answers is user-facing (its text is what the page shows); the market's own
// user-facing errors pass through unchanged. The estimate and the upload read the log files afresh
// on each call and change nothing on disk outside their temporary folder, which is removed on every
// way out.
//
// Safe for concurrent use: the operations share no state of their own; each upload has its own
// temporary folder.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "market/diagnostics/log_bundle.h"
#include "market/marketplace_types.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::kernel {
class Kernel;
}  // namespace pelora::kernel
namespace pelora::platform {
class Opener;
}  // namespace pelora::platform

namespace pelora::app {

using market::BundleEstimate;
using market::LogSource;
using market::LogSourceList;
using market::LogUploadRequest;
using market::LogUploadResult;

// A plugin as the log listing needs it.
struct LogPluginInfo {
  std::string ID, Name, Version;
};

// What the service asks of the plugin host and its market client.
class LogUploadPort {
 public:
  virtual ~LogUploadPort() = default;
  // The plugins that carry descriptive information, in registration order.
  virtual std::vector<LogPluginInfo> ListPlugins() = 0;
  // The plugins folder (one folder per plugin id).
  virtual std::string GetPluginsDir() = 0;
  virtual market::StoreLoginStatus GetStoreLoginStatus() = 0;
  // Sends the bundle; errors as the market client's (ErrLogBundleTooLarge, ErrLogUploadUnauthorized,
  // ErrLogUploadRateLimited, user-facing texts such as "云端商城未配置，无法上传日志").
  virtual Result<market::LogUploadAck> UploadLogBundle(std::string_view manifest, const std::string& bundle_path,
                                                       std::string_view client_id) = 0;
};

inline constexpr int64_t kAnonUploadLimit = 2097152;  // 2 MiB
inline constexpr int64_t kGrayZoneStart = 1887436;
inline constexpr int64_t kEstimateSampleBytes = 256 * 1024;
inline constexpr std::string_view kLogUploadTempPrefix = "tlv-logupload-";

struct LogUploadOptions {
  std::string data_root;   // holds "logs" and "client_id"; "" → foundation::GetAppDataRoot()
  std::string temp_root;   // where the temporary folders go; "" → $TMPDIR, else /tmp
  std::shared_ptr<platform::Opener> opener;  // null → the desktop's
  // Seams for tests: when set, answer the size used in place of the measured one.
  std::function<int64_t(int64_t)> estimate_seam;  // the estimated bundle size
  std::function<int64_t(int64_t)> bundle_seam;    // the bundle file's size
};

class LogUploadService {
 public:
  // `logger` and `pm` may be null (no plugin manager: no plugin logs, not logged in, no upload).
  LogUploadService(std::shared_ptr<foundation::Logger> logger, std::shared_ptr<LogUploadPort> pm,
                   LogUploadOptions options = {});

  // The main logs ("logs" of the data root) and every plugin's ("plugins/<id>/logs"): regular files
  // named "*.log" (any case) with a size above 0, newest first. Never fails.
  Result<LogSourceList> ListLogSources();
  // Errors: "请先选择要上传的日志文件" (no listed source among the ids); "读取日志失败：<file name>".
  Result<BundleEstimate> EstimateBundleSize(const LogUploadRequest& request);
  // Errors, in the order they are checked: "插件管理器未初始化，无法上传日志"; "请先选择要上传的日志文件";
  // "插件日志需登录商城账号后上传" (anonymous, plugin logs chosen; nothing built); "创建临时目录失败，
  // 请检查磁盘空间"; the bundle's errors; "日志包超过匿名上传上限（2MB），请登录商城账号后重试"; the upload's
  // errors mapped by mapLogUploadError.
  Result<LogUploadResult> UploadLogs(const LogUploadRequest& request);
  // Creates "logs" of the data root when missing ("日志目录不存在" when that fails) and opens it in the
  // file manager ("打开日志目录失败").
  Status OpenLogDirectory();

  // ---- steps, for tests ----
  Result<std::vector<market::ResolvedSource>> resolveSources(const std::vector<std::string>& ids);
  static market::LogFilterOptions filterOptions(const LogUploadRequest& request);
  static market::ManifestEnv envInfo(const LogUploadRequest& request);
  static Error mapLogUploadError(const Error& err);

 private:
  std::string dataRoot() const;
  bool isLoggedIn();

  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<LogUploadPort> pm_;
  LogUploadOptions options_;
};

// The service of the program: the kernel's data root and logger, its plugin host for the plugin
// logs, and the host's one market client (the store's, with its login), which the kernel configures
// once privacy consent is given.
std::shared_ptr<LogUploadService> NewLogUploadService(const std::shared_ptr<kernel::Kernel>& k);

}  // namespace pelora::app
