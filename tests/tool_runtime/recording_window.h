// A tool window stand-in that records what the runtime asks of it: "show", "hide" and "quit" calls
// and the front-end events with their argument, in order. Safe for concurrent use.
#pragma once

#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "tool_runtime/runtime_window.h"

namespace pelora::testing {

struct WindowCall {
  std::string what;  // "show", "hide", "quit" or "emit"
  std::string event;
  std::string arg;
  bool operator==(const WindowCall&) const = default;
};

class RecordingToolWindow final : public tool_runtime::WindowContext {
 public:
  void Show() override { add({"show", "", ""}); }
  void Hide() override { add({"hide", "", ""}); }
  void Quit() override { add({"quit", "", ""}); }
  void Emit(std::string_view event, std::string_view arg_json) override {
    add({"emit", std::string(event), std::string(arg_json)});
  }

  std::vector<WindowCall> Calls() const {
    std::lock_guard lock(mu_);
    return calls_;
  }
  size_t Count(std::string_view what) const {
    std::lock_guard lock(mu_);
    size_t n = 0;
    for (const auto& c : calls_) n += c.what == what ? 1 : 0;
    return n;
  }
  std::vector<WindowCall> Events(std::string_view event) const {
    std::lock_guard lock(mu_);
    std::vector<WindowCall> out;
    for (const auto& c : calls_) {
      if (c.what == "emit" && c.event == event) out.push_back(c);
    }
    return out;
  }
  void Clear() {
    std::lock_guard lock(mu_);
    calls_.clear();
  }

 private:
  void add(WindowCall c) {
    std::lock_guard lock(mu_);
    calls_.push_back(std::move(c));
  }
  mutable std::mutex mu_;
  std::vector<WindowCall> calls_;
};

}  // namespace pelora::testing
