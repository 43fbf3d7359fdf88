// A system-wide keyboard shortcut: while registered, pressing the combination anywhere on the desktop
// runs a callback, and the key goes to no other program.
//
// The implementation lives in a library of its own (platform/x11/desktop_backends.h) that only the tool
// program links; this header is what the tool runtime sees.
//
// Thread safety: Register may be called from any thread; each registration runs its callback on a
// thread of its own (one at a time, in press order). The callback must return promptly and must not
// stop its own registration.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/error.h"

namespace pelora::platform {

// One combination: modifier flags and a canonical key name ("A"…"Z", "0"…"9", "F1"…"F12", "Space",
// "PrintScreen").
struct HotkeyCombo {
  bool ctrl = false;
  bool shift = false;
  bool alt = false;
  bool win = false;
  std::string key;
};

class HotkeyRegistration {
 public:
  virtual ~HotkeyRegistration() = default;
  // Releases the combination, ends the registration's thread and waits for it; a second call does
  // nothing. After it returns the callback is not running and will not run again.
  virtual void stop() = 0;
};

class GlobalHotkeys {
 public:
  virtual ~GlobalHotkeys() = default;
  // Claims the combination and calls `callback` once per press (a held key counts once). Returns
  // only after the claim succeeded or failed. Errors: "不支持的按键：<key>" for a key without a code;
  // "快捷键注册失败（<reason>），可能已被其他程序占用" when the system refuses the claim; a text of the
  // backend's own when it cannot work in this session at all.
  virtual Result<std::unique_ptr<HotkeyRegistration>> registerGlobalHotkey(const HotkeyCombo& combo,
                                                                           std::function<void()> callback) = 0;
};

}  // namespace pelora::platform
