// The semantic plugin's native LanceDB runtime library kept current: 120 s after the privacy-sensitive
// start and then every 6 h, one check installs a library staged beside the live one, or asks the
// market's "/api/deps/" routes for a newer build, downloads it, checks it and swaps it in while the
// plugin is stopped.
//
// Downloaded code is never trusted on arrival:
//   - the package must carry "X-Plugin-Signature", a base64 pure Ed25519 signature over the whole
//     package by the market's package-signing key; the key comes from the market's public-key route
//     and is used only when it matches the pin of the settings (`GetMarketplaceKeyFingerprint`).
//     Without a pin nothing is downloaded. A package cut short (shorter than its Content-Length, a
//     dropped connection, the 30 min limit) fails as a download before it is opened;
//   - the library is never loaded into this process: it must be a 64-bit x86-64 ELF shared object
//     by its header;
//   - package and library go to a private folder (mkdtemp, 0700), removed when the check ends; only
//     the entry's base name is matched, a link entry is refused, and download and extraction stop at
//     the market's 2 GiB limit.
// The swap renames the flushed ".upgrading" copy over the live library in one step, so a failed swap
// leaves the old library in place.
//
// Version order: one leading "v" is dropped, then the first three "."-parts compare by their leading
// digits ("10-hotfix" counts 10); a part without digits, or whose digits exceed 64 bits, counts 0.
//
// One upgrader runs one check at a time; Run and CheckOnce are for a single thread. The plugin host
// and the configuration are shared with the rest of the program.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::foundation {
class AppConfigManager;
class Logger;
}  // namespace pelora::foundation
namespace pelora::plugin {
class Manager;
}  // namespace pelora::plugin

namespace pelora::kernel {

// The names of the runtime library on this platform.
struct LanceDBRuntimeNames {
  std::string_view library;       // the live library in the plugin's folder
  std::string_view version;       // its version text
  std::string_view pending;       // suffix of a staged library and of its version (".pending")
  std::string_view upgrading;     // suffix of the copy being put in place (".upgrading")
  std::string_view deps_package;  // the market's route under "/api/deps/"
  std::string_view extracted;     // the extracted library in the private folder (with the Unix ns)
};
inline constexpr LanceDBRuntimeNames kLanceDBRuntime{
    "lancedb_go.so", "lancedb_go.version", ".pending", ".upgrading", "lancedb-go-linux-x64", "lancedb_go_host_{}.so"};

struct LanceDBUpgraderOptions {
  Duration first_wait = seconds(120);
  Duration interval = hours(6);
  Duration pending_settle = seconds(30);  // a staged library must keep its size this long
  Duration latest_timeout = seconds(15);
  Duration download_timeout = minutes(30);
  uint64_t min_library = 10485760;        // a library counts as complete from 10 MiB
  uint64_t min_package = 1048576;         // a smaller package is an error page
  uint64_t max_package = 2147483648ULL;   // the market's package limit, for download and extraction
  // Where the private folder of a download is made; "" is the system's temporary folder.
  std::string temp_root;
};

// Whether version `a` is newer than `b` (see the order above).
bool lanceDBDepVersionGreater(std::string_view a, std::string_view b);

// The trimmed content of the file, "" when it cannot be read.
std::string readLanceDBDepVersion(const std::string& path);

// Ok when the file starts with the header of a 64-bit little-endian x86-64 ELF shared object.
// Errors: "open <path>: <reason>", "not an ELF file", "not a 64-bit x86-64 shared object".
Status CheckELFSharedObject(const std::string& path);

class LanceDBUpgrader {
 public:
  // `manager` may be null (then no check does anything); `config` may be null (the built-in market
  // and key pin). `clock` must outlive the upgrader; `logger` must not be null.
  LanceDBUpgrader(std::shared_ptr<plugin::Manager> manager, std::shared_ptr<foundation::AppConfigManager> config,
                  Clock& clock, std::shared_ptr<foundation::Logger> logger, LanceDBUpgraderOptions options = {});
  ~LanceDBUpgrader();
  LanceDBUpgrader(const LanceDBUpgrader&) = delete;
  LanceDBUpgrader& operator=(const LanceDBUpgrader&) = delete;

  // The loop: waits first_wait, logs its start and the legacy-folder warning, then checks at once
  // and every interval until `ctx` ends. Every failure is logged; nothing is thrown.
  void Run(const Context& ctx);

  // One check (see the file comment). A swap that has begun runs to its end even when `ctx` ends.
  void CheckOnce(const Context& ctx);

  // The semantic plugin's id: the object id of the registered "vector", else the first plugin folder
  // (by name) holding the live library that the host knows as a plugin; nullopt when none.
  std::optional<std::string> ResolvePluginID() const;

  // Logs one warning about a left-over "vector" folder when the active plugin has another id.
  void WarnLegacyVectorPluginDir() const;

  // The version the market offers. Errors: the transport's, "latest check: status <n>", the JSON
  // decoder's, "latest check: invalid response".
  Result<std::string> FetchLatest(const Context& ctx) const;

  // Downloads, checks and extracts the library into `work_dir` (the private folder); answers its
  // path. The package file is removed in every case, the library on every failure.
  Result<std::string> Download(const Context& ctx, const std::string& work_dir) const;

  // The library out of a checked package: the first entry that is not a folder and whose base name is
  // the library's (any letter case), extracted into `work_dir` and checked as a complete ELF shared
  // object; answers its path. Errors: "open zip: …", "<library> not found in zip (entries: n)", a link
  // or other non-regular entry refused, the size limit, "extracted dll too small (…)", "dll load
  // check failed (corrupted or wrong arch): …"; nothing is left behind on failure.
  Result<std::string> ExtractLibrary(const std::string& zip_path, const std::string& work_dir) const;

  // Stops the plugin, puts `new_library` in place of `live` and restarts the plugin; writes
  // `new_version` (or the staged version text) to `version_file`. True when the new library was
  // installed. Nothing happens when `ctx` has already ended.
  bool Swap(const Context& ctx, const std::string& plugin_id, const std::string& new_library, const std::string& live,
            const std::string& version_file, std::string new_version);

 private:
  void restartPlugin(const std::string& plugin_id);
  std::string marketURL() const;

  std::shared_ptr<plugin::Manager> manager_;
  std::shared_ptr<foundation::AppConfigManager> config_;
  Clock& clock_;
  std::shared_ptr<foundation::Logger> logger_;
  LanceDBUpgraderOptions options_;
};

}  // namespace pelora::kernel
