// The bound self-update service: asks the maker's web service whether a newer version of the
// program exists, downloads the update package into "updates" of the data directory with progress,
// proves it was signed by the pinned update key, extracts the files an update may replace into
// "updates/staging", and, when the user asks, starts the apply script that replaces the program's
// files after the program has quit (market/update/).
//
// The service holds one progress record, the update state. Every step rewrites it; each change is
// sent to the page as "update:progress" (one UpdateProgress argument) once a window context is set,
// and only kept before that. Phases: "idle" -> "downloading" -> "extracting" -> "ready" ->
// "applying" (final: the program quits); a failure gives "error" with its text, a cancelled download
// "idle".
//
// Refusals that protect the installation:
//   - DownloadUpdate accepts only the "download_url" of the last check, so no page can make the
//     program fetch and later install from an address of its choosing;
//   - a package-manager install (the executable under /usr/ or /opt/) may be checked, but
//     DownloadUpdate and ApplyUpdate refuse with kPackagedInstallRefusal and change nothing;
//   - a package without a valid "X-Update-Signature" by the update key and a matching
//     "X-Update-Hash" is removed unopened.
//
// Thread safety: every method may be called from any thread. One lock guards the window context,
// the quit target, the state, the last check's address and the running download's cancel function;
// it is never held while an event is sent, a file is touched or a request runs. A second lock
// serialises ApplyUpdate against DownloadUpdate and against itself, so no download can empty
// "staging" while a script is prepared and no second script starts. Downloads and the delayed quit
// run on the service's own two workers; destroying the service cancels a running download and waits
// for both.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "app/app_quitter.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "market/update/update_package.h"

namespace pelora {
class Executor;
}  // namespace pelora
namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::kernel {
class Kernel;
class ShellContext;
}  // namespace pelora::kernel

namespace pelora::app {

inline constexpr std::string_view kEventUpdateProgress = "update:progress";
// The software id of the desktop program at the update service.
inline constexpr std::string_view kUpdateSoftwareID = "1";
inline constexpr std::string_view kPackagedInstallRefusal = "当前为系统软件包安装，请通过系统的软件包管理器更新";
inline constexpr std::string_view kDownloadURLRefusal = "下载地址不是最近一次检查更新给出的地址，请重新检查更新";

// The update state and the payload of "update:progress". JSON keys: "phase", "downloaded", "total",
// "percent", "message".
struct UpdateProgress {
  std::string Phase;       // "idle", "downloading", "extracting", "ready", "applying", "error"
  int64_t Downloaded = 0;  // bytes received so far
  int64_t Total = 0;       // bytes expected; 0 when the server gave no length
  double Percent = 0;      // 0 to 100
  std::string Message;     // a line for the user, often empty

  bool operator==(const UpdateProgress&) const = default;
};

// The answer of CheckForUpdate. JSON keys: "has_update", "current_version", "latest_version",
// "download_url", "release_notes", "error_message" (left out when empty).
struct UpdateCheckResult {
  bool HasUpdate = false;
  std::string CurrentVersion;
  std::string LatestVersion;
  std::string DownloadURL;
  std::string ReleaseNotes;
  std::string ErrorMessage;
};

nlohmann::ordered_json ToJson(const UpdateProgress& p);
nlohmann::ordered_json ToJson(const UpdateCheckResult& r);

struct UpdateServiceOptions {
  // The parent "updates" goes into; "" uses the data directory.
  std::string dir_override;
  // Ends downloads and the delayed quit when it ends (the kernel's root context).
  Context parent = Context::Background();
  // Paces progress events and the quit delay; the real clock when null. Must outlive the service.
  Clock* clock = nullptr;
  Duration progress_interval = std::chrono::milliseconds(300);
  Duration quit_delay = std::chrono::milliseconds(800);
  // How long the apply script waits for this program to end before it gives up, copying nothing.
  Duration apply_wait_limit = std::chrono::seconds(120);
  Duration check_timeout = std::chrono::seconds(10);
  Duration download_timeout = std::chrono::minutes(30);
  // The pinned update key (PEM, or its base64 body), read when a package is verified; no key (empty
  // function or "") refuses every package.
  std::function<std::string()> public_key;
  // The running executable's full path (platform::ExecutablePath when empty) and its process id
  // (getpid() when 0), for the apply script and the package-manager test.
  std::function<Result<std::string>()> executable;
  int pid = 0;
  // The device id named to the check ("" sends none); foundation::DeviceID of the data directory
  // when empty.
  std::function<std::string()> device_id;
  market::update::UpdateLimits limits;
  std::shared_ptr<foundation::Logger> logger;  // may be null
};

class UpdateService {
 public:
  // `data_dir` holds "updates" (and "device_id"); `base_url` is the update service's address, a
  // trailing "/" removed. The phase starts as "idle".
  UpdateService(std::string data_dir, std::string base_url, UpdateServiceOptions options = {});
  ~UpdateService();
  UpdateService(const UpdateService&) = delete;
  UpdateService& operator=(const UpdateService&) = delete;

  // ---- Wiring (the window's start hook) ----

  // Stores the window context progress events go through (null clears it).
  void SetContext(std::shared_ptr<kernel::ShellContext> ctx);
  // Stores what ends the program after ApplyUpdate (null clears it: the window context's Quit then).
  void SetQuitTarget(std::shared_ptr<AppQuitter> quitter);

  // ---- Bound to the front end ----

  // A copy of the update state.
  UpdateProgress GetUpdateState();
  // Never fails: a failed check is an answer with "error_message" ("当前版本号为空，无法检查更新",
  // "检查更新失败，请检查网络后重试", "读取更新数据失败", "解析更新数据失败"), still carrying
  // "current_version" and "download_url". Its "download_url" is what DownloadUpdate accepts next.
  Result<UpdateCheckResult> CheckForUpdate();
  // Starts downloading `url` and returns at once. Errors: "下载地址为空"; kPackagedInstallRefusal;
  // kDownloadURLRefusal (not the last check's address); "更新正在进行中，请稍候" (downloading,
  // extracting or applying).
  Status DownloadUpdate(std::string_view url);
  // Stops a running download (the phase becomes "idle"). Error "当前没有正在进行的下载" when no
  // download is in the phase "downloading" (extraction is not interrupted).
  Status CancelDownload();
  // Writes and starts the apply script, sets "applying" and quits the program after the quit delay.
  // Errors (the phase stays as it was, nothing started): kPackagedInstallRefusal; "更新包尚未就绪
  // （当前状态：<phase>），请重新下载"; "暂存区缺少更新主程序，请重新下载"; "定位当前程序失败: …";
  // "生成安装脚本失败: …"; "暂存区没有可安装的更新文件，请重新下载"; "写入安装脚本失败: …";
  // "启动安装脚本失败: …".
  Status ApplyUpdate();

  // ---- for tests ----
  std::string updatesDir() const;
  std::string zipPath() const;
  std::string stagingDir() const;
  std::string scriptPath() const;
  static std::string normalizeVersion(std::string_view v);

 private:
  void setState(std::string_view phase, int64_t downloaded, int64_t total, std::string_view message, double percent);
  void emitProgress(std::string_view phase, int64_t downloaded, int64_t total);
  void runUpdateFlow(const Context& ctx, const std::string& url);
  Status download(const Context& ctx, const std::string& url);
  Status extract(const std::string& signature, const std::string& hash);
  Result<std::string> executablePath() const;
  Clock& clock() const { return options_.clock != nullptr ? *options_.clock : RealClock(); }

  const std::string data_dir_;
  const std::string base_url_;
  UpdateServiceOptions options_;
  // Ends the delayed quit and any download when the service goes.
  Context life_;
  CancelFunc end_life_;

  std::mutex apply_mu_;  // held through ApplyUpdate and DownloadUpdate's acceptance
  pelora::Mutex mu_;
  std::shared_ptr<kernel::ShellContext> ctx_ GUARDED_BY(mu_);
  std::shared_ptr<AppQuitter> quit_ GUARDED_BY(mu_);
  UpdateProgress state_ GUARDED_BY(mu_);
  CancelFunc cancel_ GUARDED_BY(mu_);
  uint64_t download_gen_ GUARDED_BY(mu_) = 0;  // counts accepted downloads; names the one cancel_ belongs to
  std::string last_check_url_ GUARDED_BY(mu_);

  // Declared last: destroyed (and joined) first, while everything its tasks use still exists.
  std::unique_ptr<Executor> workers_;
};

// The service of the program: the kernel's data directory, logger and root context, the configured
// market address (the maker's web service by default) and the update key of app_config.json.
std::shared_ptr<UpdateService> NewUpdateService(const std::shared_ptr<kernel::Kernel>& k);

}  // namespace pelora::app
