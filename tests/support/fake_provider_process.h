// tools/fake_provider run as a real process on loopback for the tests that talk to an AI provider:
// started with the given arguments, its port read from its first line, every request it received
// read back from its log, stopped (standard input closed) on destruction.
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/spawn.h"

namespace pelora::testing {

class FakeProviderProcess {
 public:
  FakeProviderProcess(const std::filesystem::path& dir, const std::string& exe, std::vector<std::string> args)
      : log_((dir / ("requests-" + std::to_string(++counter()) + ".jsonl")).string()) {
    platform::SpawnOptions o;
    o.argv = {exe, "--log", log_};
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto child = platform::Spawn(o);
    EXPECT_TRUE(child) << child.error().Text();
    if (!child) return;
    child_ = std::move(*child);
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(child_.stdout_fd(), &c, 1) != 1) break;
      line += c;
    }
    if (line.find(' ') != std::string::npos) port_ = std::atoi(line.substr(line.find(' ') + 1).c_str());
  }
  ~FakeProviderProcess() {
    child_.CloseStdin();
    (void)child_.Wait();
  }
  int port() const { return port_; }
  // "http://127.0.0.1:<port>" followed by `path`.
  std::string base(const std::string& path = "/v1") const {
    return "http://127.0.0.1:" + std::to_string(port_) + path;
  }
  // One object per request: "path", "authorization", "content_type", "body".
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  static int& counter() {
    static int n = 0;
    return n;
  }
  std::string log_;
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace pelora::testing
