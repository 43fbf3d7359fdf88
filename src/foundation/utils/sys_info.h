// A description of the system for diagnostics, and the state of Windows Smart App Control (which
// blocks unsigned programs and so can stop plugins and updates from starting). Smart App Control
// does not exist on Linux: its state reads "off" here, while the error test and the once-only
// warning flag keep their meaning for errors and folders of any origin.
//
// Every function is safe for concurrent use and raises no failure.
#pragma once

#include <string>

#include "runtime/error.h"
#include "runtime/paths.h"

namespace pelora::foundation {

struct SysInfo {
  std::string OS;           // "Debian GNU/Linux 12 (bookworm)"; "Linux" when unknown
  std::string OSVersion;    // the kernel release, "6.1.0-18-amd64"; "" when unknown
  std::string Arch;         // "amd64", "arm64", ...
  std::string Runtime;      // the compiler and standard library the program was built with
  std::string Timezone;     // "Asia/Shanghai"
  std::string InstallType;  // "msix" or "portable"
};

SysInfo CollectSysInfo();

// Smart App Control states.
inline constexpr int kSACOff = 0;         // off, or an unknown policy value
inline constexpr int kSACEnforced = 1;    // blocking
inline constexpr int kSACEvaluation = 2;
inline constexpr int kSACUnreadable = 3;

// The state of Smart App Control: kSACOff on Linux.
int GetSmartAppControlState();

// True when a failure to start a process means that Smart App Control blocked it: the lower-cased
// text of the error (with its causes) contains "0x800700e1", "0xc0000490", "this app has been
// blocked", "app control" or "智能应用控制". An Ok status gives false.
bool IsSACBlockError(const Error& err);
bool IsSACBlockError(const Status& status);

// The flag file "sac_warned.flag" in `dir` (trailing separators of `dir` dropped); "" for an empty
// folder.
std::string SACWarnedFlagPath(const std::string& dir, paths::PathStyle style = paths::NativeStyle());
// True when the flag file exists.
bool SACWarnedBefore(const std::string& dir);
// Writes the flag file (0644) with "smart app control warning shown"; failures are ignored.
void MarkSACWarned(const std::string& dir);

}  // namespace pelora::foundation
