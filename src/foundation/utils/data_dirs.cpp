/*
 * Decides where the program keeps its data and where older data may lie. The choice of root is a
 * function of explicit inputs, so it can be worked out for either path style without touching the
 * process; a thin layer fills those inputs from the running system.
 */
#include "foundation/utils/data_dirs.h"

#include "platform/system_facts.h"

namespace pelora::foundation {
namespace {

// An unset variable, an empty one and a missing lookup function all give "".
std::string EnvOr(const DataRootInputs& in, const char* name) {
  if (!in.getenv) return "";
  return in.getenv(name).value_or("");
}

DataRootInputs ProcessInputs() {
  DataRootInputs in;
  if (auto exe = platform::ExecutablePath()) in.executable = *exe;
  in.working_dir = platform::WorkingDirectory();
  in.getenv = [](const char* name) { return platform::Getenv(name); };
  return in;
}

}  // namespace

// Judged by the path alone: "/opt/x/app" counts as packaged, "/home/u/app" does not.
bool IsPackagedInstall(std::string_view executable, paths::PathStyle style) {
  if (style == paths::PathStyle::kWindows) return executable.find("\\WindowsApps\\") != std::string_view::npos;
  return executable.starts_with("/usr/") || executable.starts_with("/opt/");
}

std::string ResolveAppDataRoot(const DataRootInputs& in) {
  const auto style = in.style;
  // The override wins over everything and is returned as given, without being made absolute.
  if (std::string forced = EnvOr(in, "PELORA_DATA_ROOT"); !forced.empty()) return forced;
  if (in.executable.empty()) return in.working_dir;
  // A copy that is not packaged keeps its data beside the executable.
  if (!IsPackagedInstall(in.executable, style)) return paths::Dir(in.executable, style);
  std::string base;
  if (style == paths::PathStyle::kWindows) {
    base = EnvOr(in, "LOCALAPPDATA");
    if (base.empty()) base = paths::Join({EnvOr(in, "USERPROFILE"), "AppData", "Local"}, style);
  } else {
    base = EnvOr(in, "XDG_DATA_HOME");
    // A relative XDG_DATA_HOME is to be ignored.
    if (!paths::IsAbs(base, style)) base = paths::Join({EnvOr(in, "HOME"), ".local", "share"}, style);
  }
  return paths::Join(base, kProductFolder, style);
}

std::string GetAppDataRoot() { return ResolveAppDataRoot(ProcessInputs()); }

std::string GetDataDirectory() { return paths::Join(GetAppDataRoot(), "data"); }

std::vector<std::string> GetOldDataDirectories() {
  const std::string cwd = platform::WorkingDirectory();
  std::string appdata = platform::Getenv("APPDATA").value_or("");
  // Only an empty result moves on to the next source.
  if (appdata.empty()) appdata = platform::Getenv("XDG_CONFIG_HOME").value_or("");
  if (appdata.empty()) appdata = paths::Join(platform::HomeDirectory(), ".config");
  // Candidates only: nothing here checks that they exist.
  return {paths::Join(cwd, "data"), paths::Join(cwd, ".data"), paths::Join({appdata, kProductFolder, "data"})};
}

std::string InstallType() {
  auto exe = platform::ExecutablePath();
  // An unknown executable path counts as "portable".
  return exe && IsPackagedInstall(*exe) ? "msix" : "portable";
}

std::string GetFileName(std::string_view path, paths::PathStyle style) { return paths::Base(path, style); }

}  // namespace pelora::foundation
