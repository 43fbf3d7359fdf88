// tools/fake_provider as a child process of a test, started from a reply script and a served folder:
// `script` lines (JSON objects) answer the POSTs one by one; `files` is served under "/files/".
// FAKE_PROVIDER_PATH must name the program (the suite's CMake sets it).
#pragma once

#include <filesystem>
#include <fstream>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json.hpp>

#include "support/fake_provider_process.h"

namespace pelora::testing {

class FakeProviderProc : public FakeProviderProcess {
 public:
  FakeProviderProc(const std::filesystem::path& dir, const std::vector<nlohmann::json>& script = {},
                   const std::string& files = "", std::vector<std::string> args = {})
      : FakeProviderProcess(dir, FAKE_PROVIDER_PATH, arguments(dir, script, files, std::move(args))) {}
  // "http://127.0.0.1:<port>" followed by `path` (nothing by default).
  std::string base(std::string_view path = "") const { return FakeProviderProcess::base(std::string(path)); }

 private:
  static std::vector<std::string> arguments(const std::filesystem::path& dir, const std::vector<nlohmann::json>& script,
                                            const std::string& files, std::vector<std::string> args) {
    std::vector<std::string> out;
    if (!script.empty()) {
      const std::string path = (dir / "replies.jsonl").string();
      std::ofstream f(path);
      for (const auto& line : script) f << line.dump() << "\n";
      out.insert(out.end(), {"--replies", path});
    }
    if (!files.empty()) out.insert(out.end(), {"--files", files});
    out.insert(out.end(), args.begin(), args.end());
    return out;
  }
};

}  // namespace pelora::testing
