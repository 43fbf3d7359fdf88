/*
 * Reads the manifest out of a plugin zip, refuses local imports, and ends processes still running
 * from a plugin's folder. The manifest path goes from locating the entry, through a bounded read,
 * to a parsed struct, and stops at the first failing stage with that stage's message. The process
 * path collects pidfds of matching processes, sends SIGTERM, waits, sends SIGKILL to what remains
 * and waits again. The descriptors stay open through both waits, because signalling and exit
 * checks go through them.
 */
#include "market/local_import.h"

#include <dirent.h>
#include <poll.h>
#include <signal.h>
#include <sys/syscall.h>
#include <unistd.h>
#include <zip.h>

#include <cerrno>
#include <cstring>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/context.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/zip_handles.h"

namespace pelora::market {

namespace {

// The index of the manifest: the root "plugin.json" first; a nested one only without it.
std::optional<zip_uint64_t> findManifest(zip_t* za) {
  const zip_int64_t n = zip_get_num_entries(za, 0);
  std::optional<zip_uint64_t> nested;
  for (zip_int64_t i = 0; i < n; ++i) {
    const char* raw = zip_get_name(za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    if (raw == nullptr) continue;
    std::string_view name(raw);
    if (name == "plugin.json") return static_cast<zip_uint64_t>(i);
    // Only the first nested match is remembered, while the scan goes on for a root entry:
    // "a/plugin.json", "b/plugin.json", "plugin.json" gives index 2, and without the last one
    // index 0. The separator is part of the suffix, so "myplugin.json" does not match; the
    // backslash form covers archives written with Windows separators.
    if (!nested && !name.ends_with('/') && (name.ends_with("/plugin.json") || name.ends_with("\\plugin.json"))) {
      nested = static_cast<zip_uint64_t>(i);
    }
  }
  return nested;
}

}  // namespace

Result<localManifest> readLocalZipManifest(const std::string& zip_path) {
  ZipArchive ar;
  return readLocalZipManifest(zip_path, ar);
}

Result<localManifest> readLocalZipManifest(const std::string& zip_path, ZipArchive& ar) {
  if (std::string why; !OpenZipForReading(zip_path, ar, why)) {
    return Fail(Error::WithCause("无法读取 zip 文件（文件可能已损坏）: " + why, Error::New(why)));
  }
  auto index = findManifest(ar.za);
  if (!index) return Fail(foundation::NewUserFacing(Error::New("zip 包中缺少 plugin.json 文件")));
  ZipEntryFile ef{zip_fopen_index(ar.za, *index, 0)};
  if (ef.f == nullptr) {
    // A failed open is recorded on the archive, a failed read on the entry handle, so the two
    // error branches ask different objects for the cause.
    std::string why = zip_strerror(ar.za);
    return Fail(Error::WithCause("读取 plugin.json 失败: " + why, Error::New(why)));
  }
  std::string data(kManifestReadLimit, '\0');
  size_t got = 0;
  // zip_fread may deliver less than asked, so reading goes on until it returns 0 or the buffer is
  // full. The buffer size is the limit: a longer entry is cut there, and the parser then sees only
  // that part.
  while (got < data.size()) {
    zip_int64_t n = zip_fread(ef.f, data.data() + got, data.size() - got);
    if (n < 0) {
      std::string why = zip_file_strerror(ef.f);
      return Fail(Error::WithCause("读取 plugin.json 失败: " + why, Error::New(why)));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  data.resize(got);
  if (data.size() > 2 && data.starts_with("\xEF\xBB\xBF")) data.erase(0, 3);
  auto j = json::Parse(data);
  if (!j) return Fail(Error::WithCause("plugin.json 格式错误，无法解析: " + j.error().Text(), j.error()));
  localManifest m;
  json::FieldReader r(*j, "localManifest");
  r.Read("id", m.ID);
  r.Read("version", m.Version);
  r.Read("binary", m.Binary);
  r.Read("min_sdk_version", m.MinSDKVersion);
  r.Read("sdk_version", m.SDKVersion);
  if (auto st = r.Finish(); !st) {
    return Fail(Error::WithCause("plugin.json 格式错误，无法解析: " + st.error().Text(), st.error()));
  }
  return m;
}

Result<std::string> InstallFromLocalZip(const std::string& /*zip_path*/, foundation::Logger* logger) {
  Error err = foundation::NewUserFacing(Error::New("当前为正式版，本地导入插件功能未开放"));
  // The logger may be null; that drops the log line, while the error is returned either way.
  if (logger) logger->Errorf("[LocalImport] Import failed: {}", err.Text());
  return Fail(err);
}

// ---- leftover processes ----

namespace {

// Owns nothing by itself: the pidfd is a plain descriptor that killLeftoverPluginProcess closes
// once both waits are over. The pid serves only the log text.
struct Target {
  int pidfd = -1;
  int pid = 0;
};

int pidfdOpen(int pid) { return static_cast<int>(::syscall(SYS_pidfd_open, pid, 0)); }
int pidfdSignal(int pidfd, int sig) { return static_cast<int>(::syscall(SYS_pidfd_send_signal, pidfd, sig, nullptr, 0)); }

bool exited(int pidfd) {
  // A pidfd becomes readable when its process terminates, and a timeout of 0 makes this a check
  // without waiting.
  pollfd p{pidfd, POLLIN, 0};
  return ::poll(&p, 1, 0) > 0;
}

// Waits on `clock` until every target has gone or `limit` passed; true when all are gone.
bool waitGone(const std::vector<Target>& targets, Clock& clock, Duration limit, Duration step) {
  // The targets are checked before the deadline, so even a limit of 0 gets one look. With 5 s and
  // a step of 200 ms there are about 25 pauses.
  const MonoTime deadline = clock.Monotonic() + limit;
  for (;;) {
    bool all = true;
    for (const auto& t : targets) all = all && exited(t.pidfd);
    if (all) return true;
    if (clock.Monotonic() >= deadline) return false;
    // Never cancelled: Background does not end, so the pause always runs its length.
    (void)SleepFor(Context::Background(), clock, step);
  }
}

}  // namespace

void killLeftoverPluginProcess(const std::string& exe_path, Clock& clock, foundation::Logger* logger,
                               const LeftoverKillOptions& options) {
  if (exe_path.empty()) return;
  const std::string image = paths::Base(exe_path);
  const std::string folder = paths::Dir(paths::Clean(exe_path));
  std::vector<Target> targets;
  // The kernel reports absolute paths, so a relative one could not be matched, and a folder of "/"
  // would stand for the whole machine. Both leave the target list empty and end in the "no
  // leftover process" line.
  if (paths::IsAbs(exe_path) && folder != "/") {
    if (DIR* d = ::opendir(options.proc_root.c_str()); d != nullptr) {
      while (dirent* e = ::readdir(d)) {
        char* end = nullptr;
        long pid = std::strtol(e->d_name, &end, 10);
        // Entries such as "self" parse to 0, and a name with anything after the digits is refused.
        // The own pid is left out so that the program never signals itself.
        if (pid <= 0 || *end != '\0' || pid == ::getpid()) continue;
        // The pidfd first: once it is held, a process id reused by another program is never hit.
        int fd = pidfdOpen(static_cast<int>(pid));
        if (fd < 0) continue;
        std::string link = options.proc_root + "/" + e->d_name + "/exe";
        char buf[4096];
        ssize_t n = ::readlink(link.c_str(), buf, sizeof buf - 1);
        // readlink adds no terminator, hence the explicit length. An unreadable link gives an
        // empty path, which is never a target.
        std::string exe = n > 0 ? std::string(buf, static_cast<size_t>(n)) : "";
        // Linux appends this 10-character mark once the running file has been unlinked; without
        // removing it the path would not be the plain file path.
        if (exe.ends_with(" (deleted)")) exe.resize(exe.size() - 10);
        // The added slash keeps siblings out: for "/opt/p", "/opt/p/bin/x" matches and "/opt/p2/x"
        // does not.
        if (!exe.empty() && exe.starts_with(folder + "/")) {
          targets.push_back({fd, static_cast<int>(pid)});
        } else {
          ::close(fd);
        }
      }
      ::closedir(d);
    }
  }
  if (targets.empty()) {
    if (logger) {
      logger->Infof("[LocalImport] taskkill {}: no leftover process to kill (no process runs from {} )", image,
                    folder);
    }
    return;
  }
  std::string output;
  for (const auto& t : targets) {
    // Only processes that took the signal are listed; one that exited since the scan makes the
    // call fail and is left out.
    if (pidfdSignal(t.pidfd, SIGTERM) == 0) output += fmt::format("SIGTERM pid {}; ", t.pid);
  }
  if (logger) {
    logger->Warnf("[LocalImport] Killed leftover process {} before import (registry state desync): {}", image, output);
  }
  bool gone = waitGone(targets, clock, options.wait, options.poll);
  if (!gone) {
    for (const auto& t : targets) {
      // Checked again for each target, since some may have gone during the first wait.
      if (!exited(t.pidfd)) (void)pidfdSignal(t.pidfd, SIGKILL);
    }
    gone = waitGone(targets, clock, options.wait, options.poll);
  }
  if (!gone && logger) {
    logger->Warnf("[LocalImport] Process {} still alive {} after taskkill, rename retries will re-kill", image,
                  format::FormatDuration(options.wait));
  }
  for (const auto& t : targets) ::close(t.pidfd);
}

}  // namespace pelora::market
