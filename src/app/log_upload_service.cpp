/*
 * Lists log files, estimates how large a bundle of chosen ones would be, and builds and uploads
 * that bundle. Estimate and upload both send the chosen ids through resolveSources, which lists
 * the folders again and maps ids to paths, so a caller names files by id and never by path. The
 * estimate runs the filtered logs into a sampling writer, while the upload writes a real bundle
 * into a temporary folder and hands it to the port. KernelLogUploadPort, near the end, connects
 * the service to the running kernel.
 */
#include "app/log_upload_service.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cctype>
#include <cerrno>
#include <cstring>
#include <cstdlib>
#include <ctime>
#include <filesystem>
#include <map>
#include <set>

#include <fmt/format.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "runtime/scope_exit.h"
#include "foundation/utils/data_dirs.h"
#include "foundation/utils/identity.h"
#include "foundation/utils/sys_info.h"
#include "kernel/kernel.h"
#include "market/marketplace_client.h"
#include "market/marketplace_manager.h"
#include "platform/opener.h"
#include "plugin/manager.h"

namespace pelora::app {
namespace {

using market::ResolvedSource;

constexpr std::string_view kNoSelection = "请先选择要上传的日志文件";
constexpr std::string_view kPluginLogsNeedLogin = "插件日志需登录商城账号后上传";

// Marks a text as one meant for the user; UserFail wraps the same error as the failed value of a
// Result or Status.
Error UserError(std::string_view text) { return foundation::NewUserFacing(Error::New(std::string(text))); }
std::unexpected<Error> UserFail(std::string_view text) { return Fail(UserError(text)); }

// Only the last four bytes count: "APP.LOG" matches and "app.log.1" does not.
bool EndsWithLogCaseless(std::string_view name) {
  if (name.size() < 4) return false;
  std::string tail(name.substr(name.size() - 4));
  // The cast to unsigned char is required: std::tolower is undefined for negative values, which
  // the bytes of a non-ASCII name can have.
  for (char& c : tail) c = static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
  return tail == ".log";
}

// A name without a folder part.
bool IsBareName(std::string_view name) {
  // "." and ".." hold no separator but would still lead out of the folder once joined, so they are
  // refused by name. A zero byte would cut the path short in the C calls that receive it.
  return !name.empty() && name != "." && name != ".." && name.find('/') == std::string_view::npos &&
         name.find('\\') == std::string_view::npos && name.find('\0') == std::string_view::npos;
}

// A regular file, not reached through a symbolic link.
bool IsRegularFile(const std::string& path, struct stat* st) { return ::lstat(path.c_str(), st) == 0 && S_ISREG(st->st_mode); }

// Local time to the minute. The zero-padded fields run from year to minute, so comparing two of
// these texts as strings compares the times; scanLogDir sorts by that.
std::string ModTime(const struct stat& st) {
  std::tm tm{};
  const time_t t = st.st_mtim.tv_sec;
  localtime_r(&t, &tm);
  return fmt::format("{:04d}-{:02d}-{:02d} {:02d}:{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday, tm.tm_hour,
                     tm.tm_min);
}

// The log files of one folder, newest first.
std::vector<LogSource> scanLogDir(const std::string& dir, std::string_view log_type, const LogPluginInfo& plugin) {
  std::vector<LogSource> out;
  DIR* d = ::opendir(dir.c_str());
  // A folder that cannot be opened gives an empty list, not an error, so a plugin without a "logs"
  // folder does not spoil the whole listing.
  if (d == nullptr) return out;
  while (dirent* e = ::readdir(d)) {
    // Copied because the next readdir may overwrite the entry.
    const std::string name = e->d_name;
    if (!EndsWithLogCaseless(name)) continue;
    struct stat st {};
    // Only regular files: a FIFO would hang the reading, a link would send a file that is no log.
    if (::fstatat(::dirfd(d), name.c_str(), &st, AT_SYMLINK_NOFOLLOW) != 0 || !S_ISREG(st.st_mode)) continue;
    if (st.st_size <= 0) continue;
    LogSource s;
    s.LogType = std::string(log_type);
    s.PluginID = plugin.ID;
    s.PluginName = plugin.Name;
    s.PluginVersion = plugin.Version;
    s.FileName = name;
    // Main logs have no plugin id, so their middle part is empty: "main::::app.log" beside
    // "plugin::p1::app.log". resolveSources matches requests against this exact text, so a change
    // of format has to reach both the listing and the look-up.
    s.ID = fmt::format("{}::{}::{}", s.LogType, s.PluginID, s.FileName);
    s.SizeBytes = static_cast<int64_t>(st.st_size);
    s.ModTime = ModTime(st);
    out.push_back(std::move(s));
  }
  ::closedir(d);
  // Files changed within the same minute compare equal and keep the order in which readdir
  // returned them.
  std::stable_sort(out.begin(), out.end(), [](const LogSource& a, const LogSource& b) { return a.ModTime > b.ModTime; });
  return out;
}

// "YYYY-MM-DD" as a local date; nullopt when empty or not a valid date.
std::optional<market::LocalTime> ParseDate(std::string_view s) {
  // The length test comes first because the fixed indexes here and in the loop rely on ten
  // characters.
  if (s.size() != 10 || s[4] != '-' || s[7] != '-') return std::nullopt;
  for (size_t i : {0, 1, 2, 3, 5, 6, 8, 9}) {
    if (s[i] < '0' || s[i] > '9') return std::nullopt;
  }
  // Checked as a line's stamp is: month and day must form a real date.
  return market::parseLineTimestamp(fmt::format("{} 00:00:00", s));
}

// The configured folder wins, then a non-empty TMPDIR, then "/tmp".
std::string TempRoot(const std::string& configured) {
  if (!configured.empty()) return configured;
  const char* t = std::getenv("TMPDIR");
  return t != nullptr && *t != '\0' ? std::string(t) : std::string("/tmp");
}

}  // namespace

LogUploadService::LogUploadService(std::shared_ptr<foundation::Logger> logger, std::shared_ptr<LogUploadPort> pm,
                                   LogUploadOptions options)
    : logger_(std::move(logger)), pm_(std::move(pm)), options_(std::move(options)) {}

std::string LogUploadService::dataRoot() const {
  return options_.data_root.empty() ? foundation::GetAppDataRoot() : options_.data_root;
}

// Without a port the user counts as not logged in, so the anonymous limits apply.
bool LogUploadService::isLoggedIn() { return pm_ && pm_->GetStoreLoginStatus().LoggedIn; }

Result<LogSourceList> LogUploadService::ListLogSources() {
  LogSourceList list;
  list.Main = scanLogDir(paths::Join(dataRoot(), "logs"), "main", {});
  if (pm_) {
    const std::string plugins_dir = pm_->GetPluginsDir();
    for (const LogPluginInfo& p : pm_->ListPlugins()) {
      if (!IsBareName(p.ID)) continue;  // never a folder outside the plugins folder
      auto logs = scanLogDir(paths::Join(paths::Join(plugins_dir, p.ID), "logs"), "plugin", p);
      list.Plugins.insert(list.Plugins.end(), logs.begin(), logs.end());
    }
  }
  return list;
}

// Requested ids are only compared with those of a fresh listing. Unknown ids, and files that have
// gone since, are dropped silently; the call fails only when nothing is left. The result follows
// the order of the request without repeats: b, a, b gives b, a.
Result<std::vector<ResolvedSource>> LogUploadService::resolveSources(const std::vector<std::string>& ids) {
  // sourceIndex: every listed source that is admitted, by id.
  auto list = TRY(ListLogSources());
  std::map<std::string, ResolvedSource, std::less<>> index;
  const std::string logs_dir = paths::Join(dataRoot(), "logs");
  struct stat st {};
  for (const LogSource& s : list.Main) {
    if (!IsBareName(s.FileName)) continue;
    const std::string path = paths::Join(logs_dir, s.FileName);
    // Tested again by full path, since the file may have been removed or replaced by a link after
    // the scan.
    if (IsRegularFile(path, &st)) index.emplace(s.ID, ResolvedSource{s, path});
  }
  if (pm_ && !list.Plugins.empty()) {
    const std::string plugins_dir = pm_->GetPluginsDir();
    for (const LogSource& s : list.Plugins) {
      if (!IsBareName(s.PluginID) || !IsBareName(s.FileName)) continue;
      const std::string path = paths::Join(paths::Join(paths::Join(plugins_dir, s.PluginID), "logs"), s.FileName);
      if (IsRegularFile(path, &st)) index.emplace(s.ID, ResolvedSource{s, path});
    }
  }
  std::vector<ResolvedSource> out;
  std::set<std::string, std::less<>> seen;
  for (const std::string& id : ids) {
    // insert reports false for an id already seen, which skips the repeat.
    if (id.empty() || !seen.insert(id).second) continue;
    if (auto it = index.find(id); it != index.end()) out.push_back(it->second);
  }
  if (out.empty()) return UserFail(kNoSelection);
  return out;
}

market::LogFilterOptions LogUploadService::filterOptions(const LogUploadRequest& request) {
  market::LogFilterOptions f;
  // An empty or malformed date leaves that bound unset instead of failing the request.
  if (auto d = ParseDate(request.Since)) f.start = *d;
  if (auto d = ParseDate(request.Until)) {
    // ParseDate yields midnight at the start of the day. Moving the bound to 23:59:59 makes the
    // Until day count in full.
    d->Hour = 23;
    d->Minute = 59;
    d->Second = 59;
    f.end = *d;
  }
  f.levels = request.Levels;
  return f;
}

market::ManifestEnv LogUploadService::envInfo(const LogUploadRequest& request) {
  market::ManifestEnv env;
  // Without the user's choice to collect, even the locale, screen and network values that came
  // with the request are left out.
  if (!request.CollectEnv) return env;
  const foundation::SysInfo si = foundation::CollectSysInfo();
  env.OS = si.OS;
  env.OSVersion = si.OSVersion;
  env.Arch = si.Arch;
  env.Runtime = si.Runtime;
  env.Locale = request.Locale;
  env.Timezone = si.Timezone;
  env.InstallType = si.InstallType;
  env.Screen = request.Screen;
  env.Network = request.Network;
  return env;
}

// Known market errors get their own texts first, an error already meant for the user passes
// unchanged, and all else becomes one general message. The technical text is lost here, which is
// why UploadLogs logs it before calling this.
Error LogUploadService::mapLogUploadError(const Error& err) {
  if (Is(err, market::ErrLogBundleTooLarge)) return UserError("日志略超匿名上限，请登录商城账号后重试");
  if (Is(err, market::ErrLogUploadUnauthorized)) return UserError("需要登录商城账号后上传日志");
  if (Is(err, market::ErrLogUploadRateLimited)) return UserError("上传过于频繁，请稍后再试");
  if (foundation::IsUserFacing(err)) return err;
  return UserError("日志上传失败，请检查网络连接后重试");
}

Result<BundleEstimate> LogUploadService::EstimateBundleSize(const LogUploadRequest& request) {
  auto sources = TRY(resolveSources(request.IDs));
  const market::LogFilterOptions filter = filterOptions(request);
  BundleEstimate e;
  int64_t compressed = 0;
  for (const ResolvedSource& s : sources) {
    // A new writer for each file keeps the estimates separate; they are summed afterwards.
    market::SampleDeflateWriter w(kEstimateSampleBytes);
    auto r = market::processLogFileTo(s.Path, w, market::kDefaultKeepLines, filter);
    // Folds a failed read and a failed estimate into one result. Past the check below r is known
    // to hold a value, so r->Truncated may be read.
    auto c = r ? w.EstimatedCompressed() : Result<int64_t>(Fail(r.error()));
    if (!c) {
      if (logger_) logger_->Warnf("[LogUpload] estimate of {} failed: {}", s.Source.FileName, c.error().Text());
      return UserFail(fmt::format("读取日志失败：{}", s.Source.FileName));
    }
    e.RawBytes += w.Total();
    compressed += *c;
    e.HasPluginLogs = e.HasPluginLogs || s.Source.LogType == "plugin";
    e.Truncated = e.Truncated || r->Truncated;
  }
  // Adds a tenth and 4096 bytes to the sum: 1,000,000 compressed bytes become 1,104,096.
  e.EstimatedBytes = static_cast<int64_t>(static_cast<double>(compressed) * 1.1) + 4096;
  // Applied before the limits are compared, so a test can reach each warning without large files.
  if (options_.estimate_seam) e.EstimatedBytes = options_.estimate_seam(e.EstimatedBytes);
  e.FileCount = static_cast<int64_t>(sources.size());
  e.Anonymous = !isLoggedIn();
  e.AnonLimitBytes = kAnonUploadLimit;
  if (e.Anonymous) {
    // The order matters. Plugin logs need a login whatever their size, so neither size flag is set
    // for them, and the upper limit is tested before the gray zone so that at most one flag is
    // set.
    if (e.HasPluginLogs) {
      e.WarnMessage = "插件日志需登录商城账号后上传（登录后可传最大 20MB）";
    } else if (e.EstimatedBytes >= kAnonUploadLimit) {
      e.OverAnonLimit = true;
      e.WarnMessage = "当前日志较大，请登录商城账号后上传（可传最大 20MB）";
    } else if (e.EstimatedBytes >= kGrayZoneStart) {
      e.GrayZone = true;
      e.WarnMessage = "日志体积接近匿名上限，若上传失败请登录商城账号后重试";
    }
  }
  return e;
}

Result<LogUploadResult> LogUploadService::UploadLogs(const LogUploadRequest& request) {
  if (!pm_) return UserFail("插件管理器未初始化，无法上传日志");
  auto sources = TRY(resolveSources(request.IDs));
  // Read once and used for both anonymous checks, so a login or logout during the build cannot
  // make them disagree.
  const bool logged_in = isLoggedIn();
  if (!logged_in) {
    // Refused before the temporary folder is made, and for the whole request: one plugin log among
    // several main logs is enough.
    for (const ResolvedSource& s : sources) {
      if (s.Source.LogType == "plugin") return UserFail(kPluginLogsNeedLogin);
    }
  }
  // A private folder (0700) that no other local user can read or plant files in.
  std::string templ = paths::Join(TempRoot(options_.temp_root), fmt::format("{}XXXXXX", kLogUploadTempPrefix));
  // mkdtemp writes the generated name over the X's in place, so templ has to be a mutable string
  // and holds the real path afterwards.
  if (::mkdtemp(templ.data()) == nullptr) {
    if (logger_) logger_->Warnf("[LogUpload] create temp dir failed: {}", std::strerror(errno));
    return UserFail("创建临时目录失败，请检查磁盘空间");
  }
  const std::string temp_dir = templ;
  // Set up as soon as the folder exists, so each return below removes it with everything inside.
  // The error_code overload reports a failed removal without throwing.
  ScopeExit cleanup([temp_dir] {
    std::error_code ec;
    std::filesystem::remove_all(temp_dir, ec);
  });

  market::BundleRequest br{request.UserDesc, request.ReproSteps, request.Contact,
                           request.Since,    request.Until,      request.Levels};
  auto built = market::buildLogBundle(temp_dir, sources, filterOptions(request), br, envInfo(request));
  if (!built) return Fail(foundation::IsUserFacing(built.error()) ? built.error() : foundation::NewUserFacing(built.error()));
  int64_t bundle_bytes = built->BundleBytes;
  if (options_.bundle_seam) bundle_bytes = options_.bundle_seam(bundle_bytes);
  // The estimate came from samples and may be off, so the built bundle is measured against the
  // limit again. As there, a size exactly at the limit is already too large.
  if (!logged_in && bundle_bytes >= kAnonUploadLimit) {
    return UserFail("日志包超过匿名上传上限（2MB），请登录商城账号后重试");
  }
  const std::string client_id = foundation::ClientID(dataRoot(), logger_.get());
  // The port receives the path of the bundle, not its bytes, so the temporary folder has to
  // outlive this call; the cleanup runs only when the function returns.
  auto ack = pm_->UploadLogBundle(built->ManifestBytes, built->ZipPath, client_id);
  if (!ack) {
    if (logger_) logger_->Warnf("[LogUpload] upload failed: {}", ack.error().Text());
    return Fail(mapLogUploadError(ack.error()));
  }
  LogUploadResult out;
  out.UploadUID = ack->UploadUID;
  out.AcceptedFiles = ack->AcceptedFiles;
  out.RejectedFiles = ack->RejectedFiles;
  out.BundleBytes = bundle_bytes;
  out.Truncated = built->Truncated;
  out.Message = "上传成功";
  return out;
}

Status LogUploadService::OpenLogDirectory() {
  const std::string dir = paths::Join(dataRoot(), "logs");
  std::error_code ec;
  // Creating the folder first lets the command work before anything has been logged; a folder that
  // already exists is no error.
  std::filesystem::create_directories(dir, ec);
  if (ec || !std::filesystem::is_directory(dir, ec)) return UserFail("日志目录不存在");
  auto opener = options_.opener ? options_.opener : platform::NewDesktopOpener();
  if (auto st = opener->OpenPath(dir); !st) {
    if (logger_) logger_->Warnf("[LogUpload] open log directory failed: {}", st.error().Text());
    return UserFail("打开日志目录失败");
  }
  return Ok();
}

// ---- the program's port ----

namespace {

// The plugin host's plugins and folder, and its one market: the store's client, configured by the
// kernel once privacy consent is given (the market is never reached before), with the store's login.
class KernelLogUploadPort : public LogUploadPort {
 public:
  // The kernel must not be null: it is used here without a test. The plugins folder and the market
  // are fixed at construction, while ListPlugins asks for the plugin manager each time.
  explicit KernelLogUploadPort(std::shared_ptr<kernel::Kernel> k) : k_(std::move(k)) {
    auto pm = k_->GetPluginManager();
    plugins_dir_ = pm ? pm->GetPluginsDir() : paths::Join(k_->GetDataRoot(), "plugins");
    if (pm) market_ = market::HostMarketplace(*pm, k_->GetAppConfigManager());
  }

  std::vector<LogPluginInfo> ListPlugins() override {
    std::vector<LogPluginInfo> out;
    auto pm = k_->GetPluginManager();
    if (!pm) return out;
    for (const auto& dto : pm->ListPlugins()) {
      // An entry without Info has no id to build a log path from, so it is skipped.
      if (dto.Info) out.push_back({dto.Info->ID, dto.Info->Name, dto.Info->Version});
    }
    return out;
  }
  std::string GetPluginsDir() override { return plugins_dir_; }
  market::StoreLoginStatus GetStoreLoginStatus() override {
    return market_ ? market_->GetStoreLoginStatus() : market::StoreLoginStatus{};
  }
  Result<market::LogUploadAck> UploadLogBundle(std::string_view manifest, const std::string& bundle_path,
                                               std::string_view client_id) override {
    // Already user-facing, so mapLogUploadError passes this text on instead of blaming the
    // network.
    if (!market_) return Fail(foundation::NewUserFacing(Error::New("云端商城未配置，无法上传日志")));
    return market_->UploadLogBundle(manifest, bundle_path, client_id);
  }

 private:
  std::shared_ptr<kernel::Kernel> k_;
  std::string plugins_dir_;
  std::shared_ptr<market::MarketplaceManager> market_;  // null without a plugin host
};

}  // namespace

// The kernel must not be null. The port shares its ownership, so the kernel lives at least as long
// as the service.
std::shared_ptr<LogUploadService> NewLogUploadService(const std::shared_ptr<kernel::Kernel>& k) {
  LogUploadOptions o;
  o.data_root = k->GetDataRoot();
  return std::make_shared<LogUploadService>(k->GetLogger(), std::make_shared<KernelLogUploadPort>(k), std::move(o));
}

}  // namespace pelora::app
