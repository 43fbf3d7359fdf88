// The navigation tool's settings, "plugin_config/nav.json" of the plugin's folder: the web search
// engines of its search box, the switches of its link check and its sync switch.
//
// Pure functions over the plugin folder; callers serialise writes of one folder.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::tool_runtime::nav {

struct NavEngine {
  std::string Name, URL;
  bool operator==(const NavEngine&) const = default;
};

struct NavSettings {
  std::vector<NavEngine> Engines;
  bool CheckEnabled = true;
  int64_t CheckIntervalDays = 7;
  bool AutoRemoveInvalid = false;
  std::string LastCheckAt;
  std::optional<bool> SyncEnabled;  // absent until the user sets it
};

// 百度, 必应, 谷歌, DuckDuckGo, each URL ready for the search text to be appended.
std::vector<NavEngine> DefaultNavEngines();
// Trims, drops rows with a blank name or URL, puts "https://" before a URL without "://"; the
// defaults when nothing is left.
std::vector<NavEngine> NormalizeNavEngines(const std::vector<NavEngine>& engines);

// "<plugin_dir>/plugin_config/nav.json".
std::string NavSettingsPath(const std::string& plugin_dir);
// Never fails: a missing or unreadable file gives the defaults, a file that is not JSON the plain
// defaults, keys missing from the file keep their defaults; engines are cleaned and the interval
// bounded to 1..365 (0 or less: 7).
NavSettings LoadNavSettings(const std::string& plugin_dir);
// Cleans as loading does and writes the settings (two-blank indent, "sync_enabled" left out while
// absent) through a temporary file and a rename, so a crash never leaves a half-written file.
Status SaveNavSettings(const std::string& plugin_dir, const NavSettings& s);

}  // namespace pelora::tool_runtime::nav
