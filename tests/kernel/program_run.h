// The real program as a child process over a data root of the test's, on the browser bridge: its
// bound services called over the bridge, and its end (a signal, SIGKILL included) waited for. Its
// standard streams go to files beside the data root, so a program that logs much never waits on a
// pipe the test is not reading.
#pragma once

#include <fcntl.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <chrono>
#include <fstream>
#include <optional>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#ifndef PELORA_PROGRAM_PATH
#error "PELORA_PROGRAM_PATH must name the built program"
#endif

namespace pelora::kernel::testsupport {

using SteadyClock = std::chrono::steady_clock;

class ProgramRun {
 public:
  // Starts the program over `data_root` with the browser bridge and no display; its output goes to
  // `<streams>.out` and `<streams>.err`.
  ProgramRun(const std::string& data_root, const std::string& streams)
      : out_path_(streams + ".out"), err_path_(streams + ".err") {
    pid_ = fork();
    if (pid_ == 0) {
      const int out = open(out_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      const int err = open(err_path_.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
      if (out < 0 || err < 0) _exit(126);
      dup2(out, 1);
      dup2(err, 2);
      setenv("PELORA_DATA_ROOT", data_root.c_str(), 1);
      setenv("PELORA_SHELL", "browser", 1);
      unsetenv("DISPLAY");
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("PELORA_BRIDGE_PORT");
      std::string program = PELORA_PROGRAM_PATH;
      char* argv[] = {program.data(), nullptr};
      execv(program.c_str(), argv);
      _exit(127);
    }
  }
  ~ProgramRun() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
  }
  ProgramRun(const ProgramRun&) = delete;
  ProgramRun& operator=(const ProgramRun&) = delete;

  pid_t pid() const { return pid_; }
  std::string Stderr() const { return readAll(err_path_); }

  // Waits for the bridge's address line; false when the program ended or the time ran out first.
  bool Connect(SteadyClock::duration budget) {
    const std::string prefix = "[Shell] Browser bridge: ";
    const auto deadline = SteadyClock::now() + budget;
    while (SteadyClock::now() < deadline) {
      std::istringstream lines(readAll(out_path_));
      for (std::string line; std::getline(lines, line);) {
        if (!line.starts_with(prefix) || lines.eof()) continue;  // a line still being written has no end
        const std::string address = line.substr(prefix.size());
        port_ = std::stoi(address.substr(address.find(':', 7) + 1));
        token_ = address.substr(address.find("token=") + 6);
        return true;
      }
      if (waitpid(pid_, nullptr, WNOHANG) == pid_) {
        reaped_ = true;
        return false;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
    return false;
  }

  // Calls a bound method; the parsed {"ok", "result"|"error"} reply, or nullopt without an answer.
  std::optional<nlohmann::json> Call(std::string_view service, std::string_view method,
                                     const nlohmann::json& args = nlohmann::json::array()) const {
    httplib::Client client("127.0.0.1", port_);
    client.set_read_timeout(60, 0);
    const nlohmann::json body{{"service", service}, {"method", method}, {"args", args}};
    auto res = client.Post("/__pelora/call", {{"X-Pelora-Token", token_}}, body.dump(), "application/json");
    if (!res || res->status != 200) return std::nullopt;
    auto parsed = nlohmann::json::parse(res->body, nullptr, false);
    if (parsed.is_discarded()) return std::nullopt;
    return parsed;
  }

  // Sends `sig` and waits for the end; the exit code, or nullopt when a signal ended it or the time
  // ran out.
  std::optional<int> Stop(int sig, SteadyClock::duration budget) {
    if (kill(pid_, sig) != 0) return std::nullopt;
    const auto deadline = SteadyClock::now() + budget;
    int status = 0;
    while (waitpid(pid_, &status, WNOHANG) != pid_) {
      if (SteadyClock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    reaped_ = true;
    if (!WIFEXITED(status)) return std::nullopt;
    return WEXITSTATUS(status);
  }

 private:
  static std::string readAll(const std::string& path) {
    std::ifstream in(path, std::ios::binary);
    std::ostringstream s;
    s << in.rdbuf();
    return s.str();
  }

  std::string out_path_, err_path_;
  pid_t pid_ = -1;
  bool reaped_ = false;
  int port_ = 0;
  std::string token_;
};

}  // namespace pelora::kernel::testsupport
