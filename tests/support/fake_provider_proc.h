// tools/fake_provider as a child process of a test: started with a request log (and any further
// arguments), its port read from its first line, stopped (standard input closed) on destruction.
// FAKE_PROVIDER_PATH must name the program (the suite's CMake sets it).
#pragma once

#include <poll.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "platform/spawn.h"

namespace pelora::testing {

class FakeProviderProc {
 public:
  // `script` lines (JSON objects) answer the POSTs one by one; `files` is served under "/files/".
  FakeProviderProc(const std::filesystem::path& dir, const std::vector<nlohmann::json>& script = {},
                   const std::string& files = "", std::vector<std::string> args = {})
      : log_((dir / "requests.jsonl").string()) {
    platform::SpawnOptions o;
    o.argv = {FAKE_PROVIDER_PATH, "--log", log_};
    if (!script.empty()) {
      const std::string path = (dir / "replies.jsonl").string();
      std::ofstream out(path);
      for (const auto& line : script) out << line.dump() << "\n";
      o.argv.insert(o.argv.end(), {"--replies", path});
    }
    if (!files.empty()) o.argv.insert(o.argv.end(), {"--files", files});
    o.argv.insert(o.argv.end(), args.begin(), args.end());
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    auto child = platform::Spawn(o);
    EXPECT_TRUE(child) << child.error().Text();
    child_ = std::move(*child);
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos) {
      pollfd p{child_.stdout_fd(), POLLIN, 0};
      if (::poll(&p, 1, 20000) <= 0 || ::read(child_.stdout_fd(), &c, 1) != 1) break;
      line += c;
    }
    port_ = std::atoi(line.substr(line.find(' ') + 1).c_str());
  }
  ~FakeProviderProc() {
    child_.CloseStdin();
    (void)child_.Wait();
  }
  int port() const { return port_; }
  std::string base(std::string_view path = "") const { return fmt::format("http://127.0.0.1:{}{}", port_, path); }
  std::vector<nlohmann::json> requests() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(log_);
    std::string line;
    while (std::getline(in, line)) out.push_back(nlohmann::json::parse(line));
    return out;
  }

 private:
  std::string log_;
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace pelora::testing
