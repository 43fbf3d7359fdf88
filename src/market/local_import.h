// Routines around a plugin package on the local disk: reading its "plugin.json" straight from the
// zip (the install pipeline's SDK check), the local import (closed in this edition) and the ending of
// a plugin process left over from an earlier run before its folder is moved.
//
// Everything here runs in its caller's thread and shares no state.
#pragma once

#include <string>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora {
struct ZipArchive;
}  // namespace pelora

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::market {

// The part of a package's "plugin.json" these routines read; other keys are ignored.
struct localManifest {
  std::string ID;             // "id"
  std::string Version;        // "version"
  std::string Binary;         // "binary"
  std::string MinSDKVersion;  // "min_sdk_version"
  std::string SDKVersion;     // "sdk_version"
};

inline constexpr size_t kManifestReadLimit = 1048576;

// The manifest of the zip at `zip_path`: the root "plugin.json", or, only when the root has none, the
// first file whose last path element is "plugin.json" in archive order (so the manifest checked is
// the one a swap would install whenever there is one). At most 1 MiB is read (more is cut off); a
// leading UTF-8 byte-order mark is dropped. Errors: "无法读取 zip 文件（文件可能已损坏）: …"; no
// manifest: the user-facing "zip 包中缺少 plugin.json 文件"; "读取 plugin.json 失败: …";
// "plugin.json 格式错误，无法解析: …".
Result<localManifest> readLocalZipManifest(const std::string& zip_path);
// The same, opening the zip into `archive`, which the caller keeps open (null when the open failed):
// the install pipeline extracts from it next, so the central directory is read and indexed once.
Result<localManifest> readLocalZipManifest(const std::string& zip_path, ZipArchive& archive);

// Importing a plugin from a local zip is closed in this edition: always the user-facing error
// "当前为正式版，本地导入插件功能未开放", logged as "[LocalImport] Import failed: <error>".
Result<std::string> InstallFromLocalZip(const std::string& zip_path, foundation::Logger* logger);

struct LeftoverKillOptions {
  Duration wait = std::chrono::seconds(5);                 // for the process to go after SIGTERM
  Duration poll = std::chrono::milliseconds(200);
  std::string proc_root = "/proc";
};

// Ends the processes left running from the plugin executable `exe_path`: only those whose
// /proc/<pid>/exe resolves to a file inside the executable's folder (never every process of that
// name on the machine). Each is held by a pidfd opened before its executable is checked, so a process
// id reused meanwhile is never signalled; SIGTERM first, SIGKILL when it is still there after
// `wait`. An empty path does nothing. Never fails: every outcome is a log line ("[LocalImport]
// taskkill <name>: no leftover process to kill (…)", "[LocalImport] Killed leftover process <name>
// before import (registry state desync): …", "[LocalImport] Process <name> still alive <wait> after
// taskkill, rename retries will re-kill").
void killLeftoverPluginProcess(const std::string& exe_path, Clock& clock, foundation::Logger* logger,
                               const LeftoverKillOptions& options = {});

}  // namespace pelora::market
