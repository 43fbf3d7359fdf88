/*
 * Gathers facts about the system and the build into one record, and handles the Smart App Control
 * warning: it recognises a blocked start by the error's text and remembers through a marker file
 * that the user was warned. Only the marker's existence counts, so its content is never read back.
 */
#include "foundation/utils/sys_info.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <fmt/format.h>

#include "runtime/text.h"
#include "foundation/utils/data_dirs.h"
#include "platform/system_facts.h"

namespace pelora::foundation {
namespace {

constexpr std::string_view kSACFlagName = "sac_warned.flag";
constexpr std::string_view kSACFlagContent = "smart app control warning shown";

// Clang also defines __GNUC__, so it has to be tested first. The arithmetic takes the two-digit
// standard from __cplusplus: 202002 / 100 = 2020, and 2020 % 100 = 20.
std::string BuildRuntime() {
#if defined(__clang__)
  return fmt::format("clang {}", __clang_version__);
#elif defined(__GNUC__)
  return fmt::format("gcc {}.{}.{} (C++{})", __GNUC__, __GNUC_MINOR__, __GNUC_PATCHLEVEL__, __cplusplus / 100 % 100);
#else
  return "c++";
#endif
}

}  // namespace

SysInfo CollectSysInfo() {
  const platform::OsFacts os = platform::ReadOsFacts();
  SysInfo info;
  info.OS = os.name;
  info.OSVersion = os.kernel_release;
  info.Arch = os.arch.empty() ? "amd64" : os.arch;
  info.Runtime = BuildRuntime();
  info.Timezone = platform::LocalTimezoneName();
  info.InstallType = InstallType();
  return info;
}

int GetSmartAppControlState() { return kSACOff; }

bool IsSACBlockError(const Error& err) {
  // The Latin needles are in lower case, so "0x800700E1" matches only because the text is lowered
  // first.
  const std::string text = text::ToLower(err.Text());
  for (std::string_view needle : {"0x800700e1", "0xc0000490", "this app has been blocked", "app control", "智能应用控制"}) {
    if (text.find(needle) != std::string::npos) return true;
  }
  return false;
}

// error() is read only after the status is known to have failed.
bool IsSACBlockError(const Status& status) { return !status && IsSACBlockError(status.error()); }

std::string SACWarnedFlagPath(const std::string& dir, paths::PathStyle style) {
  if (dir.empty()) return "";
  std::string_view d = dir;
  while (!d.empty() && (d.back() == '\\' || d.back() == '/')) d.remove_suffix(1);
  // For "/" the trimming leaves nothing, and the separator added here restores the root:
  // "/sac_warned.flag".
  return fmt::format("{}{}{}", d, paths::Separator(style), kSACFlagName);
}

bool SACWarnedBefore(const std::string& dir) {
  const std::string path = SACWarnedFlagPath(dir);
  struct stat st {};
  return !path.empty() && ::stat(path.c_str(), &st) == 0;
}

void MarkSACWarned(const std::string& dir) {
  const std::string path = SACWarnedFlagPath(dir);
  // An empty folder has no flag, so nothing is remembered and SACWarnedBefore goes on answering
  // false.
  if (path.empty()) return;
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return;
  (void)!::write(fd, kSACFlagContent.data(), kSACFlagContent.size());
  ::close(fd);
}

}  // namespace pelora::foundation
