/*
 * Turns the stored shortcut settings into at most one live registration and passes its presses to
 * the front end. ApplyHotkeySettings reads the file and hands both values to hotkeyApply, which
 * tears down the old registration before it tries the new one. apply_mu_ is held for that whole
 * sequence, while state_mu_ covers only brief reads and writes of the enabled flag and shortcut
 * text, so a press can read them in the middle of an apply.
 */
#include "tool_runtime/hotkey/global_hotkey.h"

#include <filesystem>

#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime {

GlobalHotkey::GlobalHotkey(Runtime& rt, std::shared_ptr<platform::GlobalHotkeys> backend)
    : rt_(rt), backend_(std::move(backend)) {}

// Waits for a running apply, then stops the registration, because its callback holds a bare
// pointer to this object.
GlobalHotkey::~GlobalHotkey() {
  MutexLock lock(apply_mu_);
  if (reg_) reg_->stop();
}

std::string GlobalHotkey::hotkeySettingsPath() const {
  return (std::filesystem::path(rt_.ConfigDir()) / "hotkey.json").string();
}

HotkeySettings GlobalHotkey::LoadHotkeySettings() const { return tool_runtime::LoadHotkeySettings(hotkeySettingsPath()); }

Status GlobalHotkey::SaveHotkeySettings(const HotkeySettings& settings) const {
  return tool_runtime::SaveHotkeySettings(hotkeySettingsPath(), settings);
}

void GlobalHotkey::ApplyHotkeySettings() {
  HotkeySettings s = LoadHotkeySettings();
  if (auto st = hotkeyApply(s.enabled, s.accelerator); !st) {
    rt_.logger().Warnf("[Hotkey] apply failed: {}", st.error());
  }
}

Status GlobalHotkey::hotkeyApply(bool enabled, const std::string& accelerator) {
  MutexLock lock(apply_mu_);
  if (reg_) {
    reg_->stop();
    reg_.reset();
  }
  {
    MutexLock state(state_mu_);
    enabled_ = false;
    accel_.clear();
  }
  if (!enabled) {
    rt_.Resident.store(rt_.residentOrig);
    rt_.logger().Info("[Hotkey] disabled, resident restored");
    return Ok();
  }
  // A failure from here on returns with enabled_ false and accel_ empty, since both were cleared
  // above.
  auto combo = TRY(ParseHotkeyCombo(accelerator));
  std::string canonical = NormalizeAccelerator(accelerator);
  reg_ = TRY(backend_->registerGlobalHotkey(combo, [this] { onHotkeyTrigger(); }));
  {
    MutexLock state(state_mu_);
    enabled_ = true;
    accel_ = canonical;
  }
  // Reached only once registration has succeeded, so a rejected shortcut does not make the tool
  // resident.
  rt_.Resident.store(true);
  rt_.logger().Infof("[Hotkey] registered: {} (resident enabled)", canonical);
  return Ok();
}

void GlobalHotkey::onHotkeyTrigger() {
  std::string accel = hotkeyAccel();
  if (!rt_.ShellCtx()) {
    rt_.logger().Warnf("[Hotkey] triggered ({}) but window context not ready", accel);
    return;
  }
  rt_.logger().Infof("[Hotkey] triggered: {}", accel);
  rt_.Emit("shot:trigger", "null");
}

bool GlobalHotkey::hotkeyEnabled() const {
  MutexLock state(state_mu_);
  return enabled_;
}

std::string GlobalHotkey::hotkeyAccel() const {
  MutexLock state(state_mu_);
  return accel_;
}

}  // namespace pelora::tool_runtime
