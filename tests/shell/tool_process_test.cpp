// The tool program's entry in this process: a launched tool whose window libraries do not open ends
// with exit code 1, after its management endpoint was up and is gone again.
#include "shell/tool_process.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::shell {
namespace {

namespace fs = std::filesystem;

TEST(ToolProcessTest, AWindowLibraryThatDoesNotOpenEndsTheToolAndTakesItsEndpointAway) {
  testing::TempDir tmp;
  const fs::path plugins = tmp / "plugins";
  std::vector<std::string> args = {"nav-plugin", "--app-launch", "--plugin-id=nav", "--internal-id=nav",
                                   "--plugins-dir=" + plugins.string(), "--resident=false"};
  std::vector<char*> argv;
  for (auto& a : args) argv.push_back(a.data());
  argv.push_back(nullptr);
  const int code = RunToolProcess(static_cast<int>(args.size()), argv.data(), {},
                                  {.window_libraries = {"libpelora-no-such-window.so.0"}});
  EXPECT_EQ(code, 1);
  const fs::path cache = plugins / "nav" / "runtime_cache";
  EXPECT_TRUE(fs::exists(cache / "history.db"));  // the runtime had started
  EXPECT_FALSE(fs::exists(cache / "mgmt.port"));
  std::string log;
  for (const auto& e : fs::directory_iterator(cache / "logs")) {
    if (e.is_regular_file()) log += testing::ReadFile(e.path());
  }
  EXPECT_NE(log.find("[Dovrin] Mgmt server on 127.0.0.1:"), std::string::npos) << log;
  EXPECT_NE(log.find("[Dovrin] window failed: window library libpelora-no-such-window.so.0 not loaded: "),
            std::string::npos)
      << log;
  EXPECT_NE(log.find("[Dovrin] Host shutting down"), std::string::npos) << log;
}

}  // namespace
}  // namespace pelora::shell
