/*
 * Asks the update server for a newer version, downloads, verifies and unpacks the package, then
 * starts the apply script and quits the program. The phase in state_ drives the flow: idle,
 * downloading, extracting, ready, applying, with error after a failure and idle again after a
 * cancel. CheckForUpdate must come first, because DownloadUpdate accepts only the address it
 * built, and ApplyUpdate needs the ready phase. Downloads and the delayed quit run on the worker
 * pool. mu_ guards the state shared with them, and apply_mu_ keeps the start of a download and an
 * apply from overlapping.
 */
#include "app/update_service.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/executor.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/version.h"
#include "foundation/utils/data_dirs.h"
#include "foundation/utils/identity.h"
#include "kernel/kernel.h"
#include "kernel/shell_context.h"
#include "market/update/apply_script.h"
#include "platform/system_facts.h"

namespace pelora::app {

namespace fs = std::filesystem;
using nlohmann::ordered_json;

namespace {

constexpr std::string_view kIdle = "idle";
constexpr std::string_view kDownloading = "downloading";
constexpr std::string_view kExtracting = "extracting";
constexpr std::string_view kReady = "ready";
constexpr std::string_view kApplying = "applying";
constexpr std::string_view kError = "error";

constexpr size_t kCheckReplyLimit = 1048576;
// 256 KiB. PartFile gathers smaller pieces up to this size, so many small network pieces cost few
// write calls.
constexpr size_t kWriteUnit = 262144;

constexpr std::string_view kCheckFailed = "检查更新失败，请检查网络后重试";
constexpr std::string_view kReadFailed = "读取更新数据失败";
constexpr std::string_view kParseFailed = "解析更新数据失败";
constexpr std::string_view kBusy = "更新正在进行中，请稍候";

std::string UserAgent() { return fmt::format("tolvane-pelora/{}", foundation::kAppVersion); }

// Takes the error number as an argument so that a caller can save errno before a further call,
// such as close, changes it.
Error ErrnoError(std::string_view what, const std::string& path, int e) {
  return Errorf("{} {}: {}", what, path, std::strerror(e));
}

// Reads a text member that may be missing or null; any other type fails the decoding.
bool ReadText(const nlohmann::json& obj, const char* key, std::string* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_string()) return false;
  *out = it->get<std::string>();
  return true;
}

// The same rule for a flag: missing or null leaves *out as it was, so the caller's default stands.
bool ReadBool(const nlohmann::json& obj, const char* key, bool* out) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return true;
  if (!it->is_boolean()) return false;
  *out = it->get<bool>();
  return true;
}

struct CheckEntry {
  std::string SoftwareID, LatestVersion, ReleaseNotes;
  bool HasUpdate = false;
};

// The candidates of a check reply, in order; nullopt when the reply does not decode as one.
std::optional<std::vector<CheckEntry>> DecodeCheckReply(std::string_view body) {
  auto parsed = json::Parse(body);
  if (!parsed) return std::nullopt;
  std::vector<CheckEntry> out;
  const nlohmann::json& j = *parsed;
  // Null counts as "no candidates" here and for data and updates below, as does a missing member;
  // a wrong type fails the whole reply instead.
  if (j.is_null()) return out;
  if (!j.is_object()) return std::nullopt;
  auto data = j.find("data");
  if (data == j.end() || data->is_null()) return out;
  if (!data->is_object()) return std::nullopt;
  auto updates = data->find("updates");
  if (updates == data->end() || updates->is_null()) return out;
  if (!updates->is_array()) return std::nullopt;
  for (const auto& u : *updates) {
    CheckEntry e;
    // A null entry is kept as a blank one. Its HasUpdate is false, so the search in CheckForUpdate
    // passes over it.
    if (u.is_null()) {
      out.push_back(e);
      continue;
    }
    if (!u.is_object()) return std::nullopt;
    if (!ReadText(u, "softwareId", &e.SoftwareID) || !ReadText(u, "latestVersion", &e.LatestVersion) ||
        !ReadText(u, "releaseNotes", &e.ReleaseNotes) || !ReadBool(u, "hasUpdate", &e.HasUpdate)) {
      return std::nullopt;
    }
    out.push_back(std::move(e));
  }
  return out;
}

// The package being received: written in units of kWriteUnit, closed on every way out.
class PartFile {
 public:
  ~PartFile() {
    if (fd_ >= 0) ::close(fd_);
  }
  Status Create(const std::string& path) {
    path_ = path;
    // O_NOFOLLOW makes the open fail when the last part of the path is a symbolic link, and
    // O_CLOEXEC keeps the descriptor out of programs this process starts. The mode is narrowed by
    // the umask.
    fd_ = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0666);
    if (fd_ < 0) return Fail(ErrnoError("open", path, errno));
    buf_.reserve(kWriteUnit);
    return Ok();
  }
  bool open() const { return fd_ >= 0; }
  Status Append(std::string_view piece) {
    // With 200000 bytes held, a piece of 70000 would make 270000, past the unit of 262144: the
    // 200000 are written out and the piece starts the next unit. A piece of a whole unit or more
    // skips the buffer, after what was held before it is written, so the order of bytes is kept.
    if (buf_.size() + piece.size() < kWriteUnit) {
      buf_.append(piece);
      return Ok();
    }
    TRY(Flush());
    if (piece.size() >= kWriteUnit) return WriteAll(piece);
    buf_.append(piece);
    return Ok();
  }
  // The buffer is emptied even when the write failed, so a caller must take the error as final: a
  // second Flush would not write the lost bytes.
  Status Flush() {
    Status st = WriteAll(buf_);
    buf_.clear();
    return st;
  }
  // Flushes to the disk and closes.
  Status Save() {
    // The descriptor is taken out of fd_ first, so neither the destructor nor Close can close it a
    // second time after an error here. Bytes still in buf_ are not written: Flush has to come
    // before.
    const int fd = std::exchange(fd_, -1);
    if (::fsync(fd) != 0) {
      const int e = errno;
      ::close(fd);
      return Fail(ErrnoError("sync", path_, e));
    }
    if (::close(fd) != 0) return Fail(ErrnoError("close", path_, errno));
    return Ok();
  }
  void Close() {
    if (fd_ >= 0) ::close(std::exchange(fd_, -1));
  }

 private:
  Status WriteAll(std::string_view data) {
    while (!data.empty()) {
      // write may take only part of the data, so the loop goes on with the rest; a call
      // interrupted by a signal is simply repeated.
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Fail(ErrnoError("write", path_, errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }

  int fd_ = -1;
  std::string path_;
  std::string buf_;
};

// Answers 0 for a length that is not known: a missing header, text that is no number, trailing
// characters, overflow, zero or a negative value. "1024" gives 1024, "1024 bytes" gives 0. The
// total only feeds the progress display, so an odd header does not fail the download.
int64_t ContentLength(const foundation::HttpHeaders& headers) {
  auto v = foundation::FindHeader(headers, "Content-Length");
  if (!v) return 0;
  std::string_view s = text::TrimSpace(*v);
  int64_t n = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), n);
  if (ec != std::errc() || end != s.data() + s.size() || n <= 0) return 0;
  return n;
}

// True when `path` is a regular file (not reached through a link).
bool IsRegularFile(const std::string& path) {
  struct stat st {};
  return ::lstat(path.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

// The number of files under `staging` that an update may replace.
Result<int> CountInstallable(const std::string& staging) {
  std::error_code ec;
  int n = 0;
  fs::recursive_directory_iterator it(staging, ec), end;
  if (ec) return Failf("walk {}: {}", staging, ec.message());
  for (; it != end; it.increment(ec)) {
    if (ec) return Failf("walk {}: {}", staging, ec.message());
    if (!it->is_regular_file(ec)) continue;
    // The whitelist is asked about the path relative to staging, with forward slashes: a file b in
    // the directory a under staging is tested as "a/b".
    const std::string rel = fs::relative(it->path(), staging, ec).generic_string();
    if (market::update::updateWhitelisted(rel)) ++n;
  }
  // A failed increment turns the iterator into the end one, which leaves the loop at once, so the
  // error has to be looked at again here. Otherwise a broken walk would pass for a complete count.
  if (ec) return Failf("walk {}: {}", staging, ec.message());
  return n;
}

}  // namespace

ordered_json ToJson(const UpdateProgress& p) {
  ordered_json j = ordered_json::object();
  json::Put(j, "phase", p.Phase);
  json::Put(j, "downloaded", p.Downloaded);
  json::Put(j, "total", p.Total);
  json::Put(j, "percent", p.Percent);
  json::Put(j, "message", p.Message);
  return j;
}

// The error text is left out when empty, so a page can tell a failed check from one that found no
// update.
ordered_json ToJson(const UpdateCheckResult& r) {
  ordered_json j = ordered_json::object();
  json::Put(j, "has_update", r.HasUpdate);
  json::Put(j, "current_version", r.CurrentVersion);
  json::Put(j, "latest_version", r.LatestVersion);
  json::Put(j, "download_url", r.DownloadURL);
  json::Put(j, "release_notes", r.ReleaseNotes);
  json::PutOmitEmpty(j, "error_message", r.ErrorMessage);
  return j;
}

UpdateService::UpdateService(std::string data_dir, std::string base_url, UpdateServiceOptions options)
    : data_dir_(std::move(data_dir)),
      base_url_([&] {
        while (base_url.ends_with('/')) base_url.pop_back();
        // Trailing slashes are gone by now, since the request addresses are built as this base
        // followed by "/api/...".
        return std::move(base_url);
      }()),
      options_(std::move(options)),
      life_(Context::Background()),
      workers_(std::make_unique<Executor>(3, 8)) {
  // The check request, each download's context and the wait before quitting hang from this one
  // context, so ending it, by the parent or by the destructor, reaches all three.
  auto [life, end] = WithCancel(options_.parent);
  life_ = life;
  end_life_ = std::move(end);
  state_.Phase = std::string(kIdle);
}

// The order matters: cancelling first lets a running download or a quit delay end early, and the
// pool is dropped in the body, while the mutex and the other members its tasks use still exist.
UpdateService::~UpdateService() {
  end_life_();
  workers_.reset();
}

// ---- paths ----

std::string UpdateService::updatesDir() const {
  // An override replaces the data directory only; "updates" is still added under it.
  return paths::Join(options_.dir_override.empty() ? data_dir_ : options_.dir_override, "updates");
}
std::string UpdateService::zipPath() const { return paths::Join(updatesDir(), "download.zip"); }
std::string UpdateService::stagingDir() const { return paths::Join(updatesDir(), "staging"); }
std::string UpdateService::scriptPath() const { return paths::Join(updatesDir(), "apply_update.sh"); }

// " v1.2.3 " and "V1.2.3" both give "1.2.3". The two tests run in turn, so "vV1" loses both
// letters while "Vv1" keeps its "v".
std::string UpdateService::normalizeVersion(std::string_view v) {
  v = text::TrimSpace(v);
  if (v.starts_with('v')) v.remove_prefix(1);
  if (v.starts_with('V')) v.remove_prefix(1);
  return std::string(v);
}

Result<std::string> UpdateService::executablePath() const {
  return options_.executable ? options_.executable() : platform::ExecutablePath();
}

// ---- wiring and state ----

void UpdateService::SetContext(std::shared_ptr<kernel::ShellContext> ctx) {
  pelora::MutexLock lk(mu_);
  ctx_ = std::move(ctx);
}

void UpdateService::SetQuitTarget(std::shared_ptr<AppQuitter> quitter) {
  pelora::MutexLock lk(mu_);
  quit_ = std::move(quitter);
}

UpdateProgress UpdateService::GetUpdateState() {
  pelora::MutexLock lk(mu_);
  return state_;
}

void UpdateService::setState(std::string_view phase, int64_t downloaded, int64_t total, std::string_view message,
                             double percent) {
  UpdateProgress next{std::string(phase), downloaded, total, percent, std::string(message)};
  std::shared_ptr<kernel::ShellContext> ctx;
  {
    // State and window context are handled under the lock, but the event is sent after it is
    // released, so a listener that calls back into GetUpdateState finds mu_ free.
    pelora::MutexLock lk(mu_);
    state_ = next;
    ctx = ctx_;
  }
  if (!ctx) return;
  try {
    ctx->Emit(kEventUpdateProgress, json::Dump(ToJson(next)));
  } catch (const std::exception& e) {
    // A window that is going away must not end the download worker.
    if (options_.logger) options_.logger->Warnf("[Update] progress not delivered: {}", e.what());
  } catch (...) {
  }
}

void UpdateService::emitProgress(std::string_view phase, int64_t downloaded, int64_t total) {
  // 512 of 2048 bytes gives 25. A total of 0 means the size is not known, and the percentage then
  // stays at 0 while the byte count still grows.
  const double percent = total > 0 ? static_cast<double>(downloaded) * 100.0 / static_cast<double>(total) : 0.0;
  setState(phase, downloaded, total, "", percent);
}

// ---- check ----

Result<UpdateCheckResult> UpdateService::CheckForUpdate() {
  // A failed check is answered as a successful Result with ErrorMessage set, so callers must look
  // at that field and not only at the Result.
  UpdateCheckResult r;
  r.CurrentVersion = std::string(foundation::kAppVersion);
  r.DownloadURL = fmt::format("{}/api/software/{}/download", base_url_, kUpdateSoftwareID);
  const std::string device =
      options_.device_id ? options_.device_id() : foundation::DeviceID(data_dir_, options_.logger.get());
  if (!device.empty()) r.DownloadURL += "?fp=" + device;
  {
    pelora::MutexLock lk(mu_);
    // DownloadUpdate compares its argument with this exact text, device parameter included. It is
    // stored before the request goes out, so it is set even when the check then fails.
    last_check_url_ = r.DownloadURL;
  }

  const std::string version = normalizeVersion(foundation::kAppVersion);
  if (version.empty()) {
    r.ErrorMessage = "当前版本号为空，无法检查更新";
    return r;
  }
  nlohmann::ordered_json installed = nlohmann::ordered_json::array();
  installed.push_back({{"id", std::string(kUpdateSoftwareID)}, {"version", version}});

  foundation::HttpRequest req;
  // The installed list travels as JSON text inside the query, so its quotes, brackets and commas
  // must be escaped.
  req.url = fmt::format("{}/api/software/check?installed={}", base_url_, foundation::QueryEscape(json::Dump(installed)));
  foundation::HttpClient client({.timeout = options_.check_timeout});
  auto reply = client.Fetch(life_, req, kCheckReplyLimit);
  if (!reply) {
    if (options_.logger) options_.logger->Warnf("[Update] check failed: {}", reply.error().Text());
    r.ErrorMessage = std::string(foundation::IsHttpBodyError(reply.error()) ? kReadFailed : kCheckFailed);
    return r;
  }
  if (reply->status != 200) {
    if (options_.logger) options_.logger->Warnf("[Update] check answered HTTP {}", reply->status);
    r.ErrorMessage = std::string(kCheckFailed);
    return r;
  }
  auto entries = DecodeCheckReply(reply->body);
  if (!entries) {
    r.ErrorMessage = std::string(kParseFailed);
    return r;
  }
  for (const auto& e : *entries) {
    // The first matching entry wins. Versions are not compared here: the server's hasUpdate flag
    // decides.
    if (e.SoftwareID == kUpdateSoftwareID && e.HasUpdate) {
      r.HasUpdate = true;
      r.LatestVersion = e.LatestVersion;
      r.ReleaseNotes = e.ReleaseNotes;
      break;
    }
  }
  return r;
}

// ---- download ----

Status UpdateService::DownloadUpdate(std::string_view url) {
  if (url.empty()) return Fail("下载地址为空");
  if (auto exe = executablePath(); exe && foundation::IsPackagedInstall(*exe)) {
    return Fail(std::string(kPackagedInstallRefusal));
  }
  // Held until the phase says "downloading". ApplyUpdate takes the same lock, so it either
  // finishes before this download can delete the staging directory or finds the new phase and
  // refuses.
  std::lock_guard apply(apply_mu_);
  auto [ctx, cancel] = WithCancel(life_);
  UpdateProgress started{std::string(kDownloading), 0, 0, 0, "正在连接更新服务器…"};
  uint64_t gen = 0;
  {
    pelora::MutexLock lk(mu_);
    if (last_check_url_.empty() || url != last_check_url_) return Fail(std::string(kDownloadURLRefusal));
    // "ready" is not busy: a new download may replace a package that is waiting to be installed.
    if (state_.Phase == kDownloading || state_.Phase == kExtracting || state_.Phase == kApplying) {
      return Fail(std::string(kBusy));
    }
    // Cancel function, generation and phase change under one lock, so a CancelDownload that sees
    // the new phase also finds the function belonging to it.
    cancel_ = cancel;
    gen = ++download_gen_;
    state_ = started;
  }
  // Stores the same state again in order to send the event. This comes before the task is queued,
  // so it cannot overwrite a phase the worker has already set.
  setState(started.Phase, 0, 0, started.Message, 0);
  const bool queued = workers_->Submit([this, ctx = ctx, cancel = cancel, gen, u = std::string(url)] {
    runUpdateFlow(ctx, u);
    {
      // Only this download's own cancel function is cleared: once the phase has left
      // "downloading" a new download may already have stored its own.
      pelora::MutexLock lk(mu_);
      if (download_gen_ == gen) cancel_ = nullptr;
    }
    cancel();  // releases the context
  });
  // No task will run, so nothing else would end the phase: left at "downloading", it would make
  // each later call answer busy.
  if (!queued) {
    {
      pelora::MutexLock lk(mu_);
      cancel_ = nullptr;
    }
    setState(kError, 0, 0, kBusy, 0);
    return Fail(std::string(kBusy));
  }
  return Ok();
}

void UpdateService::runUpdateFlow(const Context& ctx, const std::string& url) {
  Status st = download(ctx, url);
  if (!st) {
    // A cancel also surfaces as a failed download. The context tells the two apart: a cancelled
    // one goes back to idle without a message, anything else shows its error.
    if (ctx.Done()) {
      setState(kIdle, 0, 0, "", 0);
    } else {
      if (options_.logger) options_.logger->Warnf("[Update] download failed: {}", st.error().Text());
      setState(kError, 0, 0, st.error().Text(), 0);
    }
  }
}

Status UpdateService::download(const Context& ctx, const std::string& url) {
  const std::string dir = updatesDir();
  std::error_code ec;
  // Made as the process's umask allows: the program keeps its data for the user alone.
  fs::create_directories(dir, ec);
  if (ec) return Fail(Wrap(Errorf("mkdir {}: {}", dir, ec.message()), "创建更新目录失败"));
  fs::remove_all(stagingDir(), ec);
  const std::string zip = zipPath();
  // The data is received under this name and renamed after the sync, so a transfer that breaks off
  // does not leave a partial file under the package's final name.
  const std::string part = zip + ".part";
  ::unlink(zip.c_str());
  ::unlink(part.c_str());

  foundation::HttpRequest req;
  req.url = url;
  req.headers.push_back({"User-Agent", UserAgent()});
  if (Status st = foundation::CheckURL(url); !st) return Fail(Wrap(st.error(), "构造下载请求失败"));
  foundation::HttpClient client({.timeout = options_.download_timeout, .user_agent = UserAgent()});

  int status = 0;
  int64_t total = 0;
  int64_t received = 0;
  std::string signature, hash;
  PartFile file;
  std::optional<Error> own;  // a failure of ours, returned as it is
  MonoTime last{};

  auto on_head = [&](const foundation::HttpResponseHead& head) -> Status {
    status = head.status;
    // Refused before the file is created, so the body of an error page does not reach the disk.
    if (status != 200) {
      own = Errorf("更新服务器返回异常状态 {}", status);
      return Fail(*own);
    }
    signature = foundation::FindHeader(head.headers, "X-Update-Signature").value_or("");
    hash = foundation::FindHeader(head.headers, "X-Update-Hash").value_or("");
    total = ContentLength(head.headers);
    if (Status st = file.Create(part); !st) {
      own = Wrap(st.error(), "创建下载临时文件失败");
      return Fail(*own);
    }
    last = clock().Monotonic();
    return Ok();
  };
  auto on_data = [&](std::string_view piece) -> Status {
    if (piece.empty()) return Ok();
    if (Status st = file.Append(piece); !st) {
      own = Wrap(st.error(), "写入下载文件失败");
      return Fail(*own);
    }
    received += static_cast<int64_t>(piece.size());
    const MonoTime now = clock().Monotonic();
    // Limits how often an event is sent. Pieces that arrive in between are still counted, and the
    // call after Save reports the final figure whatever was skipped here.
    if (now - last >= options_.progress_interval) {
      emitProgress(kDownloading, received, total);
      last = now;
    }
    return Ok();
  };

  auto head = client.Do(ctx, req, on_head, on_data);
  if (!head) {
    file.Close();
    // A failure raised in a callback goes first, since it names the real cause. Otherwise status
    // tells how far the request came: 200 means the head had arrived and the stream broke later,
    // and 0 means no head was seen.
    if (own) return Fail(*own);
    if (file.open() || status == 200) return Fail(Wrap(head.error(), "下载数据流中断"));
    return Fail(Wrap(head.error(), "连接更新服务器失败"));
  }
  if (!file.open()) return Fail(Errorf("更新服务器返回异常状态 {}", head->status));
  // Up to 262143 bytes can still wait in the buffer, and Save syncs only what has been written.
  if (Status st = file.Flush(); !st) {
    file.Close();
    return Fail(Wrap(st.error(), "写入下载文件失败"));
  }
  if (Status st = file.Save(); !st) return Fail(Wrap(st.error(), "保存下载文件失败"));
  emitProgress(kDownloading, received, total);
  if (::rename(part.c_str(), zip.c_str()) != 0) {
    ::unlink(zip.c_str());
    if (::rename(part.c_str(), zip.c_str()) != 0) {
      return Fail(Wrap(ErrnoError("rename", part, errno), "保存更新包失败"));
    }
  }

  setState(kExtracting, received, total, "正在校验更新包…", 100);
  // A package that fails the check or the unpacking is deleted, and the phase does not reach
  // "ready", which is set only below.
  if (Status st = extract(signature, hash); !st) {
    ::unlink(zip.c_str());
    return Fail(Error::New(st.error().Text()));
  }
  setState(kReady, 0, 0, "更新已就绪，可重启安装", 0);
  return Ok();
}

Status UpdateService::extract(const std::string& signature, const std::string& hash) {
  const std::string key = options_.public_key ? options_.public_key() : "";
  // Verification comes before unpacking, and TRY leaves on its error, so nothing is extracted from
  // a package whose signature or hash was refused.
  TRY(market::update::verifyUpdatePackage(zipPath(), signature, hash, key, options_.limits));
  market::update::UpdateLimits limits = options_.limits;
  limits.progress_interval = options_.progress_interval;
  return market::update::extractUpdate(
      zipPath(), stagingDir(), clock(),
      [this](int percent) { setState(kExtracting, 0, 0, "正在解压更新包…", percent); }, limits);
}

Status UpdateService::CancelDownload() {
  CancelFunc cancel;
  {
    pelora::MutexLock lk(mu_);
    // Taking the function out makes a second cancel answer that nothing is running. From
    // "extracting" on a cancel is refused too, as extract takes no context and could not be
    // stopped.
    if (state_.Phase == kDownloading && cancel_) cancel = std::exchange(cancel_, nullptr);
  }
  if (!cancel) return Fail("当前没有正在进行的下载");
  cancel();
  return Ok();
}

// ---- apply ----

Status UpdateService::ApplyUpdate() {
  // A failed lookup is reported only further down, after the phase and the main program have been
  // checked, so those answers come first.
  auto exe = executablePath();
  if (exe && foundation::IsPackagedInstall(*exe)) return Fail(std::string(kPackagedInstallRefusal));
  std::lock_guard apply(apply_mu_);
  {
    pelora::MutexLock lk(mu_);
    // Each failure below returns with the phase still "ready", so the user can try again without a
    // new download. After a successful start it is "applying", and a second call is refused here.
    if (state_.Phase != kReady) return Failf("更新包尚未就绪（当前状态：{}），请重新下载", state_.Phase);
  }
  const std::string staging = stagingDir();
  // The phase lives in memory only, so the staging directory is looked at again: its files may
  // have gone since they were unpacked.
  if (!IsRegularFile(paths::Join(staging, market::update::kMainProgram))) {
    return Fail("暂存区缺少更新主程序，请重新下载");
  }
  if (!exe) return Fail(Wrap(exe.error(), "定位当前程序失败"));
  auto installable = CountInstallable(staging);
  if (!installable) return Fail(Wrap(installable.error(), "生成安装脚本失败"));
  // Without this the program would quit for an update that replaces nothing.
  if (*installable == 0) return Fail("暂存区没有可安装的更新文件，请重新下载");
  auto script = market::update::writeApplyScript(updatesDir());
  if (!script) return Fail(Wrap(script.error(), "写入安装脚本失败"));

  market::update::ApplyPlan plan;
  plan.pid = options_.pid != 0 ? options_.pid : static_cast<int>(::getpid());
  plan.program = *exe;
  plan.install_dir = paths::Dir(*exe);
  plan.staging_dir = staging;
  plan.package = zipPath();
  plan.wait_limit = options_.apply_wait_limit;
  if (Status st = market::update::startApplyScript(*script, plan); !st) {
    return Fail(Wrap(st.error(), "启动安装脚本失败"));
  }
  if (options_.logger) {
    options_.logger->Infof("[Update] apply script started for {} (pid {})", plan.program, plan.pid);
  }
  setState(kApplying, 0, 0, "正在退出并安装更新…", 0);
  // A closed pool means the service is stopping, and the program's quit it would run is under way.
  (void)workers_->Submit([this] {
    // The quit waits on a worker so that this call can answer first. The targets are read after
    // the delay, so the ones set last are used, and they are called with mu_ released.
    if (!SleepFor(life_, clock(), options_.quit_delay)) return;
    std::shared_ptr<AppQuitter> quit;
    std::shared_ptr<kernel::ShellContext> ctx;
    {
      pelora::MutexLock lk(mu_);
      quit = quit_;
      ctx = ctx_;
    }
    // The quitter goes before the window context. With neither set the program keeps running and
    // the phase stays "applying".
    if (quit) quit->QuitApp();
    else if (ctx) ctx->Quit();
  });
  return Ok();
}

// ---- the program's service ----

std::shared_ptr<UpdateService> NewUpdateService(const std::shared_ptr<kernel::Kernel>& k) {
  UpdateServiceOptions o;
  std::string data_dir;
  std::string base = std::string(foundation::kDefaultMarketplaceURL);
  if (k) {
    data_dir = k->GetDataDirectory();
    o.parent = k->GetContext();
    o.logger = k->GetLogger();
    if (auto cfg = k->GetAppConfigManager()) {
      base = cfg->GetMarketplaceURL();
      // The weak pointer keeps this getter from holding the configuration manager alive; once that
      // is gone, the built-in key is used. The key is read anew for each package, whereas the base
      // address is read once, here.
      o.public_key = [weak = std::weak_ptr<foundation::AppConfigManager>(cfg)] {
        auto c = weak.lock();
        return c ? c->GetUpdatePublicKey() : std::string(foundation::kDefaultUpdatePublicKey);
      };
    }
  }
  // Covers a missing kernel as well as a kernel without a configuration manager.
  if (!o.public_key) o.public_key = [] { return std::string(foundation::kDefaultUpdatePublicKey); };
  return std::make_shared<UpdateService>(std::move(data_dir), std::move(base), std::move(o));
}

}  // namespace pelora::app
