// The accelerator grammar of the tool's global shortcut ("Ctrl+Shift+S" style) and its settings file
// "plugin_config/hotkey.json".
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "runtime/error.h"
#include "platform/global_hotkeys.h"

namespace pelora::tool_runtime {

// Parses an accelerator: pieces separated by "+", the last the key, the others modifiers (a modifier
// may repeat). Keys: a letter or digit, "F1"…"F12", "Space"/"spacebar", and "PrintScreen" with its
// spellings "prscr", "prtsc", "prtscn", "print screen"; modifiers "ctrl"/"control", "shift", "alt",
// "win"/"meta"/"super", in any case. Errors, in this order of checking: "快捷键不能为空",
// "不支持的按键：<piece>", "不支持的修饰键：<piece>", and "单个按键 <key> 需搭配 Ctrl / Alt / Win 等修饰键" when
// there is no modifier and the key is not F1…F12 or PrintScreen.
Result<platform::HotkeyCombo> ParseHotkeyCombo(std::string_view text);

// "Ctrl+Shift+Alt+Win+Key" with the modifiers present, in that order; a text that does not parse is
// returned unchanged.
std::string NormalizeAccelerator(std::string_view text);

// The stored settings; members missing from the file or of the wrong type keep these defaults.
struct HotkeySettings {
  bool enabled = false;
  std::string accelerator;
};

// The settings in `path`; both defaults when the file is missing or is not a JSON object.
HotkeySettings LoadHotkeySettings(const std::string& path);

// Writes the settings as JSON indented by two blanks, through a temporary file renamed over `path`,
// after creating its folder (0755). Errors: the folder or the file cannot be written.
Status SaveHotkeySettings(const std::string& path, const HotkeySettings& settings);

}  // namespace pelora::tool_runtime
