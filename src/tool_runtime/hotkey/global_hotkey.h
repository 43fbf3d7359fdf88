// The tool's one system-wide shortcut: stored in "plugin_config/hotkey.json", registered through the
// platform's GlobalHotkeys, and while registered it makes the tool resident (closing the window hides
// it) and each press sends "shot:trigger" to the tool's front end.
//
// One GlobalHotkey lives beside the tool's Runtime for the whole process; the Runtime must outlive
// it. Safe for concurrent use: applies are serialised; a press reads the shortcut under a lock of its
// own, so an apply that waits for the hotkey thread to end never waits on a press.
#pragma once

#include <memory>
#include <mutex>
#include <string>

#include "runtime/error.h"
#include "platform/global_hotkeys.h"
#include "tool_runtime/hotkey/hotkey_combo.h"
#include "runtime/mutex.h"

namespace pelora::tool_runtime {

class Runtime;

class GlobalHotkey {
 public:
  GlobalHotkey(Runtime& rt, std::shared_ptr<platform::GlobalHotkeys> backend);
  ~GlobalHotkey();
  GlobalHotkey(const GlobalHotkey&) = delete;
  GlobalHotkey& operator=(const GlobalHotkey&) = delete;

  // PluginDir/plugin_config/hotkey.json.
  std::string hotkeySettingsPath() const;
  HotkeySettings LoadHotkeySettings() const;
  // Writes the file (see SaveHotkeySettings in hotkey_combo.h); registers nothing.
  Status SaveHotkeySettings(const HotkeySettings& settings) const;

  // Loads the file and applies it; a failure is logged ("[Hotkey] apply failed: …"), not returned.
  void ApplyHotkeySettings();

  // Removes the current registration, then: not enabled → Resident goes back to its launch value;
  // enabled → parses `accelerator`, registers it and makes the tool resident. After a failed parse or
  // registration no shortcut is registered and Resident is as it was. The file is not touched.
  Status hotkeyApply(bool enabled, const std::string& accelerator);

  // What a press does: "shot:trigger" with one null value to the window, or a warning when the
  // window has not started.
  void onHotkeyTrigger();

  bool hotkeyEnabled() const;
  std::string hotkeyAccel() const;

 private:
  Runtime& rt_;
  std::shared_ptr<platform::GlobalHotkeys> backend_;
  pelora::Mutex apply_mu_;  // serialises applies
  std::unique_ptr<platform::HotkeyRegistration> reg_ GUARDED_BY(apply_mu_);
  mutable pelora::Mutex state_mu_;
  bool enabled_ GUARDED_BY(state_mu_) = false;
  std::string accel_ GUARDED_BY(state_mu_);
};

}  // namespace pelora::tool_runtime
