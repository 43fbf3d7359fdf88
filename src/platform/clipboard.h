// The desktop's clipboard (the CLIPBOARD selection) through GTK: reports what other programs copy,
// texts and pictures, and puts this program's own texts and pictures on it.
//
// What is reported: a text when the copy offers one, else a picture (the PNG bytes as offered, or the
// offered image encoded as PNG). Never reported: this program's own selection, and a copy that
// carries the password-manager hint "x-kde-passwordManagerHint" = "secret". Nothing here logs what
// was copied.
//
// On X11 every change of owner is seen (XFixes). On Wayland GTK sees the clipboard only while one of
// this program's windows has the focus, so copies made elsewhere are picked up when it gets it back.
//
// Thread safety: GTK must be initialised; every method and the callback run on the GTK thread (the
// one that runs the main loop). Destroying the watcher drops reports still in flight.
#pragma once

#include <functional>
#include <memory>
#include <string>

#include "runtime/error.h"

namespace pelora::platform {

struct ClipboardContent {
  enum class Kind { kText, kImage };
  Kind kind = Kind::kText;
  std::string data;  // UTF-8 text, or PNG bytes
};

class Clipboard {
 public:
  using OnCopy = std::function<void(ClipboardContent)>;

  // Starts watching. Errors: GTK has no display.
  static Result<std::unique_ptr<Clipboard>> Watch(OnCopy on_copy);
  ~Clipboard();
  Clipboard(const Clipboard&) = delete;
  Clipboard& operator=(const Clipboard&) = delete;

  // Puts a text, or PNG bytes (offered as "image/png"), on the clipboard as this program's own.
  void SetText(const std::string& text);
  void SetPng(const std::string& png);

  struct Impl;

 private:
  explicit Clipboard(std::shared_ptr<Impl> impl) : impl_(std::move(impl)) {}
  std::shared_ptr<Impl> impl_;
};

}  // namespace pelora::platform
