// A desktop shell stand-in that records what the program asks of it: the window's front-end events
// (with their JSON argument) and the native notifications handed to the platform; and the whole
// window context the kernel is handed, which records events and counts Quit calls. Tests set whether
// the window is minimised and whether a notification daemon answers, and may make either throw.
//
// Header-only, so that the support library needs none of the kernel. Safe for concurrent use.
#pragma once

#include <atomic>
#include <functional>
#include <memory>
#include <mutex>
#include <stdexcept>
#include <string>
#include <string_view>
#include <vector>

#include "kernel/notification/shell_bridge.h"
#include "kernel/shell_context.h"
#include "platform/notifier.h"

namespace pelora::testing {

struct RecordedEvent {
  std::string name;
  std::string arg_json;
};

struct RecordedDialog {
  std::string kind;
  std::string title;
  std::string message;
  std::string button;  // "" for the kind's own buttons
};

class RecordingShell final : public kernel::ShellWindow {
 public:
  bool IsMinimised() override {
    if (throw_) throw std::runtime_error("shell gone");
    return minimised_;
  }
  void Emit(std::string_view event, std::string_view arg_json) override {
    if (throw_) throw std::runtime_error("shell gone");
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::string(arg_json)});
  }

  void SetMinimised(bool m) { minimised_ = m; }
  void SetThrowing(bool t) { throw_ = t; }
  std::vector<RecordedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The recorded events of one name.
  std::vector<RecordedEvent> Events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    events_.clear();
  }

 private:
  std::atomic<bool> minimised_{false};
  std::atomic<bool> throw_{false};
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
};

class RecordingNotifier final : public platform::Notifier {
 public:
  bool Available() override { return available_; }
  Status Send(const platform::NativeNotification& n) override {
    std::lock_guard lock(mu_);
    sent_.push_back(n);
    if (!deliver_) return Fail("notification service refused the call");
    return Ok();
  }

  void SetAvailable(bool a) { available_ = a; }
  // Send still records but answers an error, as a daemon that refuses would.
  void SetDelivering(bool d) { deliver_ = d; }
  std::vector<platform::NativeNotification> Sent() {
    std::lock_guard lock(mu_);
    return sent_;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    sent_.clear();
  }

 private:
  std::atomic<bool> available_{true};
  std::atomic<bool> deliver_{true};
  std::mutex mu_;
  std::vector<platform::NativeNotification> sent_;
};

// The window context as the kernel holds it: empty until the start hook hands the shell over.
class RecordingShellContext {
 public:
  RecordingShellContext() : shell_(std::make_shared<RecordingShell>()) {}
  // The start hook has run: the provider answers the shell from now on.
  void Start() { started_ = true; }
  kernel::ShellContextProvider Provider() {
    return [this]() -> std::shared_ptr<kernel::ShellWindow> {
      if (!started_) return nullptr;
      return shell_;
    };
  }
  RecordingShell& shell() { return *shell_; }

 private:
  std::atomic<bool> started_{false};
  std::shared_ptr<RecordingShell> shell_;
};

// The window context as the start hook hands it over: records what is emitted to the page and counts
// Quit calls; never minimised, and every dialog answers empty.
class RecordingWindow final : public kernel::ShellContext {
 public:
  bool IsMinimised() override { return false; }
  void Emit(std::string_view event, std::string_view arg_json) override {
    std::lock_guard lock(mu_);
    events_.push_back({std::string(event), std::string(arg_json)});
  }
  void Show() override { ++shows_; }
  void Hide() override { ++hides_; }
  void Unminimise() override {}
  void Minimise() override { ++minimises_; }
  void Quit() override {
    ++quits_;
    if (on_quit_) on_quit_();
  }
  Result<std::string> OpenDirectoryDialog(std::string_view) override { return std::string(); }
  Result<std::string> OpenFileDialog(std::string_view, const std::vector<kernel::DialogFilter>&) override {
    return std::string();
  }
  using kernel::ShellContext::MessageDialog;
  Result<std::string> MessageDialog(std::string_view kind, std::string_view title, std::string_view message,
                                    std::string_view button) override {
    std::lock_guard lock(mu_);
    dialogs_.push_back({std::string(kind), std::string(title), std::string(message), std::string(button)});
    return std::string(button);
  }
  Status OpenURL(std::string_view) override { return Ok(); }

  std::vector<RecordedEvent> Events() {
    std::lock_guard lock(mu_);
    return events_;
  }
  // The recorded events of one name.
  std::vector<RecordedEvent> Events(std::string_view name) {
    std::lock_guard lock(mu_);
    std::vector<RecordedEvent> out;
    for (const auto& e : events_) {
      if (e.name == name) out.push_back(e);
    }
    return out;
  }
  int Quits() const { return quits_.load(); }
  int Shows() const { return shows_.load(); }
  int Hides() const { return hides_.load(); }
  int Minimises() const { return minimises_.load(); }
  // Message dialogs shown, in order.
  std::vector<RecordedDialog> Dialogs() {
    std::lock_guard lock(mu_);
    return dialogs_;
  }
  // Runs on every Quit (set before the window is handed out), as a shell would ask its close hook.
  void OnQuit(std::function<void()> fn) { on_quit_ = std::move(fn); }

 private:
  std::mutex mu_;
  std::vector<RecordedEvent> events_;
  std::vector<RecordedDialog> dialogs_;
  std::atomic<int> quits_{0};
  std::atomic<int> shows_{0};
  std::atomic<int> hides_{0};
  std::atomic<int> minimises_{0};
  std::function<void()> on_quit_;
};

}  // namespace pelora::testing
