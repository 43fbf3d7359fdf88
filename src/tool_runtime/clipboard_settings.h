// The three settings of the clipboard tool, kept in "plugin_config/clipboard.json" of the tool's
// plugin folder: how many unpinned entries the history keeps (50, 200 or 500), after how many days
// entries are cleaned away (0: never, at most 365), and whether search covers text recognised in
// pictures. Loading never fails; saving writes through a temporary file and a rename, so a crash
// leaves the old or the new file whole.
//
// Pure functions of the plugin folder; writers of one folder serialise themselves.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace pelora::tool_runtime {

struct ClipboardSettings {
  int64_t max_keep = 50;    // "max_keep"
  int64_t clean_days = 0;   // "clean_days"
  bool ocr_search = true;   // "ocr_search"
};

// `plugin_dir`/plugin_config/clipboard.json.
std::string ClipboardSettingsPath(const std::string& plugin_dir);

// max_keep: 0 or less becomes 50, any other value the nearest of 50, 200, 500 (ties to the smaller);
// clean_days clamped to 0..365.
ClipboardSettings NormalizeClipboardSettings(ClipboardSettings s);

// The saved settings over the defaults (50, 0, true), normalised. A missing or unreadable file, or
// members that do not decode, leave the defaults.
ClipboardSettings LoadClipboardSettings(const std::string& plugin_dir);

// Normalises and writes the settings as JSON indented by two spaces (folder 0700, file 0600).
// Errors: the folder or the file cannot be written.
Status SaveClipboardSettings(const std::string& plugin_dir, const ClipboardSettings& settings);

}  // namespace pelora::tool_runtime
