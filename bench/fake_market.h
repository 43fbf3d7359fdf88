// tools/fake_market as a child process of a bench: started on a script written into `dir`, its port
// read from its first line, stopped (standard input closed) on destruction. FAKE_MARKET_PATH must
// name the program (the bench's CMake sets it).
#pragma once

#include <unistd.h>

#include <filesystem>
#include <fstream>
#include <string>
#include <utility>

#include "platform/spawn.h"

namespace pelora::bench {

class FakeMarket {
 public:
  FakeMarket(const std::filesystem::path& dir, const std::string& script) {
    const std::string path = (dir / "script.json").string();
    std::ofstream(path, std::ios::binary) << script;
    platform::SpawnOptions o;
    o.argv = {FAKE_MARKET_PATH, "--script", path};
    o.pipe_stdin = true;
    o.pipe_stdout = true;
    child_ = std::move(*platform::Spawn(o));
    std::string line;
    char c = 0;
    while (line.find('\n') == std::string::npos && ::read(child_.stdout_fd(), &c, 1) == 1) line += c;
    port_ = std::stoi(line.substr(line.find(' ') + 1));
  }
  ~FakeMarket() {
    child_.CloseStdin();
    (void)child_.Wait();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }

 private:
  platform::ChildProcess child_;
  int port_ = 0;
};

}  // namespace pelora::bench
