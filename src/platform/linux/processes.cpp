#include "platform/processes.h"

#include <dirent.h>
#include <fcntl.h>
#include <signal.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <sstream>
#include <string_view>

namespace pelora::platform {
namespace {

constexpr std::string_view kDeletedSuffix = " (deleted)";

std::string ExeBaseName(int pid) {
  char buf[4096];
  std::string link = "/proc/" + std::to_string(pid) + "/exe";
  ssize_t n = ::readlink(link.c_str(), buf, sizeof(buf));
  if (n <= 0) return "";
  std::string_view p(buf, static_cast<size_t>(n));
  if (p.ends_with(kDeletedSuffix)) p.remove_suffix(kDeletedSuffix.size());
  size_t slash = p.rfind('/');
  return std::string(slash == std::string_view::npos ? p : p.substr(slash + 1));
}

bool IsAllDigits(const char* s) {
  if (!*s) return false;
  for (; *s; ++s) {
    if (*s < '0' || *s > '9') return false;
  }
  return true;
}

// Reads the whole of /proc/<pid>/environ (opened relative to the /proc folder `proc_fd`) into `buf`,
// whose room is kept from call to call: a plugin's end reads every process's environment twice, and
// a stream per process cost most of a stop's time on a machine with many processes. False when the
// file cannot be opened (another user's process, or one that already ended).
bool ReadEnviron(int proc_fd, const char* pid, std::string& buf) {
  char rel[288];  // a folder entry's name is at most 255 bytes
  std::snprintf(rel, sizeof(rel), "%s/environ", pid);
  const int fd = ::openat(proc_fd, rel, O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  buf.resize(std::max<size_t>(buf.capacity(), 4096));
  size_t used = 0;
  for (;;) {
    if (used == buf.size()) buf.resize(buf.size() * 2);
    const ssize_t n = ::read(fd, buf.data() + used, buf.size() - used);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    used += static_cast<size_t>(n);
  }
  ::close(fd);
  buf.resize(used);
  return true;
}

}  // namespace

std::optional<ProcessEntry> ReadProcess(int pid) {
  if (pid <= 0) return std::nullopt;
  std::ifstream in("/proc/" + std::to_string(pid) + "/stat");
  if (!in) return std::nullopt;
  std::stringstream ss;
  ss << in.rdbuf();
  const std::string stat = ss.str();
  // "pid (comm) state ppid ...": the short name may itself hold blanks and parentheses.
  size_t open = stat.find('(');
  size_t close = stat.rfind(')');
  if (open == std::string::npos || close == std::string::npos || close < open) return std::nullopt;
  ProcessEntry e;
  e.pid = pid;
  std::istringstream rest(stat.substr(close + 1));
  std::string state;
  if (!(rest >> state >> e.ppid)) return std::nullopt;
  e.name = ExeBaseName(pid);
  if (e.name.empty()) e.name = stat.substr(open + 1, close - open - 1);
  return e;
}

Result<std::vector<ProcessEntry>> ListProcesses() {
  DIR* dir = ::opendir("/proc");
  if (!dir) return Failf("open /proc: {}", std::strerror(errno));
  std::vector<ProcessEntry> out;
  while (dirent* d = ::readdir(dir)) {
    if (!IsAllDigits(d->d_name)) continue;
    if (auto e = ReadProcess(std::atoi(d->d_name))) out.push_back(std::move(*e));
  }
  ::closedir(dir);
  return out;
}

bool ProcessExists(int pid) {
  if (pid <= 0) return false;
  return ::kill(pid, 0) == 0 || errno == EPERM;
}

Status SignalProcess(int pid, int signal) {
  if (pid <= 0) return Failf("signal process {}: invalid process id", pid);
  if (::kill(pid, signal) != 0) return Failf("signal process {}: {}", pid, std::strerror(errno));
  return Ok();
}

int KillProcessesWithEnvironmentEntry(const std::string& entry) {
  if (entry.find('=') == std::string::npos) return 0;
  const std::string needle = entry + '\0';
  const int self = static_cast<int>(::getpid());
  std::vector<int> killed;
  std::string env;
  // A process forked while the list is read may miss one pass; a second one finds it. One killed in
  // the first pass may still show its environment in the second (it has not ended yet): it is
  // counted once.
  for (int pass = 0; pass < 2; ++pass) {
    DIR* dir = ::opendir("/proc");
    if (dir == nullptr) break;
    while (dirent* e = ::readdir(dir)) {
      if (!IsAllDigits(e->d_name)) continue;
      const int pid = std::atoi(e->d_name);
      if (pid <= 0 || pid == self || std::find(killed.begin(), killed.end(), pid) != killed.end()) continue;
      if (!ReadEnviron(::dirfd(dir), e->d_name, env)) continue;
      env.push_back('\0');
      if (!env.starts_with(needle) && env.find('\0' + needle) == std::string::npos) continue;
      if (::kill(pid, SIGKILL) == 0) killed.push_back(pid);
    }
    ::closedir(dir);
  }
  return static_cast<int>(killed.size());
}

}  // namespace pelora::platform
