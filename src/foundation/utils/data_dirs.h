// Where the program keeps its data, and the small process operations that several subsystems
// share. Namespace utils.
//
// Data root: PELORA_DATA_ROOT when set; otherwise, for a packaged installation, the product folder
// "tolvane-pelora" under the per-user application-data folder ($XDG_DATA_HOME, default
// ~/.local/share; LOCALAPPDATA on Windows); for a portable copy the executable's own folder; the
// working folder when the executable cannot be found. Nothing here creates a folder.
//
// Every function is safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/paths.h"

namespace pelora::foundation {

inline constexpr std::string_view kProductFolder = "tolvane-pelora";

// What the data-root rule looks at, so that it can be worked out for any machine and style.
struct DataRootInputs {
  std::string executable;   // absolute path of the running executable; "" when unknown
  std::string working_dir;  // the working folder
  // The environment: nullopt for a variable that is not set.
  std::function<std::optional<std::string>(const char*)> getenv;
  paths::PathStyle style = paths::NativeStyle();
};

// True for a packaged installation: in Windows style an executable whose path contains
// "\WindowsApps\" (exact case); in Posix style one under /usr/ or /opt/.
bool IsPackagedInstall(std::string_view executable, paths::PathStyle style = paths::NativeStyle());

// The data root for these inputs (the rule above). Pure.
std::string ResolveAppDataRoot(const DataRootInputs& in);

// The data root of this process, worked out anew on each call.
std::string GetAppDataRoot();

// The folder "data" in the data root.
std::string GetDataDirectory();

// Where older versions kept their data, in this order: "data" and ".data" under the working
// folder, and "data" in the product folder under $APPDATA (on Linux, when APPDATA is not set,
// $XDG_CONFIG_HOME or ~/.config).
std::vector<std::string> GetOldDataDirectories();

// "msix" for a packaged installation, otherwise "portable".
std::string InstallType();

// The base name of a path.
std::string GetFileName(std::string_view path, paths::PathStyle style = paths::NativeStyle());

}  // namespace pelora::foundation
