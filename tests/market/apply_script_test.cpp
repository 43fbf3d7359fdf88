/*
 * Runs the update script against a small portable install in a temp folder and checks how it ends:
 * files replaced and the new program started, old files put back and the old program restarted, or
 * everything left alone. The fixture starts a dummy program from the install folder, and
 * record.txt there gains a line with each start, so the line count tells the tests whether the
 * script started a program again. A test starts the script while the dummy still runs, and then
 * either calls Quit or lets the script's wait run out.
 */
#include "market/update/apply_script.h"

#include <signal.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>

#include <gtest/gtest.h>

#include "market_fixture.h"
#include "platform/spawn.h"
#include "support/eventually.h"

namespace pelora::market::update {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// A missing file gives an empty list, so a test can poll the record before the dummy has written
// it.
std::vector<std::string> Lines(const fs::path& p) {
  std::vector<std::string> out;
  std::ifstream in(p);
  for (std::string l; std::getline(in, l);) out.push_back(l);
  return out;
}

// A portable install running the dummy main program, and a staged update of it.
class ApplyScriptTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(install_ / "themes");
    fs::copy_file(UPDATE_DUMMY_PATH, install_ / "tolvane-pelora");
    WriteFile(install_ / "themes/version.txt", "old");
    fs::create_directories(staging_ / "themes");
    fs::copy_file(UPDATE_DUMMY_PATH, staging_ / "tolvane-pelora");
    WriteFile(staging_ / "themes/version.txt", "new");
    WriteFile(updates_ / "download.zip", "package");
    platform::SpawnOptions o;
    o.argv = {(install_ / "tolvane-pelora").string()};
    running_ = std::move(*platform::Spawn(o));
    // The first line must be there before a test goes on; otherwise a late first start could be
    // mistaken for the restart that brings the count to 2.
    ASSERT_TRUE(pelora::testing::Eventually([&] { return Lines(record_).size() == 1; }));
  }
  void TearDown() override {
    if (!running_.Exited()) (void)running_.Kill(SIGKILL);
    (void)running_.TryWait();
    // Programs the script started are not our children: end them by the ids they recorded.
    for (const auto& line : Lines(record_)) {
      // stoi stops at the first character that is not a digit, so a line such as "4321 new" gives
      // 4321.
      int pid = std::stoi(line);
      if (pid != running_.pid()) ::kill(pid, SIGKILL);
    }
  }
  // The values are positional and must follow the field order of ApplyPlan. The wait limits how
  // long the script waits for the program to end.
  ApplyPlan Plan(Duration wait = std::chrono::seconds(20)) {
    return {running_.pid(), (install_ / "tolvane-pelora").string(), install_.string(), staging_.string(),
            (updates_ / "download.zip").string(), wait};
  }
  // Returns while the script is still waiting for the program, which is why the tests can call
  // Quit afterwards.
  Status Start(const ApplyPlan& plan) {
    auto script = writeApplyScript(updates_.string());
    if (!script) return Fail(script.error());
    struct stat st{};
    ::stat(script->c_str(), &st);
    // st_mode also carries the file type; the mask leaves the permission bits, which must let only
    // the owner read, write and run the script.
    EXPECT_EQ(st.st_mode & 0777, 0700u);
    return startApplyScript(*script, plan);
  }
  // An ended child keeps its process id until it is waited for, and the plan gave the script that
  // id, so the Wait matters as much as the signal.
  void Quit() {
    (void)running_.Kill(SIGTERM);
    (void)running_.Wait();
  }

  // Members are initialised in the order they are declared: tmp_ comes before the paths built on
  // it, and updates_ before staging_.
  TempDir tmp_;
  fs::path install_ = tmp_ / "install";
  fs::path updates_ = tmp_ / "data" / "updates";
  fs::path staging_ = updates_ / "staging";
  fs::path record_ = install_ / "record.txt";
  platform::ChildProcess running_;
};

TEST_F(ApplyScriptTest, ReplacesTheFilesAfterTheProgramEndsAndStartsTheNewOne) {
  // Names a shell would expand are copied as plain names.
  const std::vector<std::string> odd = {"themes/$(touch pwned)", "themes/`touch pwned2`", "themes/a\"b'c d"};
  for (const auto& n : odd) WriteFile(staging_ / n, "odd");
  ASSERT_TRUE(Start(Plan()));
  // Nothing is touched while the program runs.
  std::this_thread::sleep_for(std::chrono::milliseconds(300));
  EXPECT_EQ(ReadFile(install_ / "themes/version.txt"), "old");
  Quit();
  ASSERT_TRUE(pelora::testing::Eventually([&] { return Lines(record_).size() == 2; }, std::chrono::seconds(20)));
  auto lines = Lines(record_);
  // The installed and staged programs are copies of one binary, so only the last word of the line
  // tells an updated start from an old one.
  EXPECT_TRUE(lines[1].ends_with(" new")) << lines[1];
  EXPECT_EQ(ReadFile(install_ / "themes/version.txt"), "new");
  for (const auto& n : odd) EXPECT_EQ(ReadFile(install_ / n), "odd") << n;
  // An expanded name would leave its file in whichever folder the command ran in, so the themes
  // folder, the install folder and the test's own working folder are checked.
  EXPECT_FALSE(fs::exists(install_ / "themes" / "pwned") || fs::exists(install_ / "pwned") || fs::exists("pwned"));
  // The new program can record itself before the script has finished tidying up, so the script's
  // own removal is awaited before the staging folder and the package are checked.
  ASSERT_TRUE(pelora::testing::Eventually([&] { return !fs::exists(updates_ / "apply_update.sh"); }));
  EXPECT_FALSE(fs::exists(staging_));
  EXPECT_FALSE(fs::exists(updates_ / "download.zip"));
  for (auto& e : fs::recursive_directory_iterator(install_)) {
    EXPECT_FALSE(e.path().string().ends_with(".pelora-old")) << e.path();
  }
}

TEST_F(ApplyScriptTest, AFailedStepPutsTheOldFilesBackAndRestartsTheOldProgram) {
  // "lib" is a file in the installation, so the staged library's folder cannot be made.
  WriteFile(install_ / "lib", "not a folder");
  fs::create_directories(staging_ / "lib");
  WriteFile(staging_ / "lib/libfoo.so", "lib");
  ASSERT_TRUE(Start(Plan()));
  Quit();
  ASSERT_TRUE(pelora::testing::Eventually([&] { return Lines(record_).size() == 2; }, std::chrono::seconds(20)));
  // A second line ending in "old" shows that the program was started again with the old files in
  // place.
  EXPECT_TRUE(Lines(record_)[1].ends_with(" old")) << Lines(record_)[1];
  EXPECT_EQ(ReadFile(install_ / "themes/version.txt"), "old");
  EXPECT_EQ(ReadFile(install_ / "lib"), "not a folder");
  for (auto& e : fs::recursive_directory_iterator(install_)) {
    EXPECT_FALSE(e.path().string().ends_with(".pelora-old")) << e.path();
  }
  // After a failure the package stays, unlike after a successful update.
  EXPECT_TRUE(fs::exists(updates_ / "download.zip"));
}

TEST_F(ApplyScriptTest, AProgramThatNeverEndsLeavesEverythingAsItWas) {
  ASSERT_TRUE(Start(Plan(std::chrono::milliseconds(500))));
  // Two seconds is well past the 500 ms limit, so the checks below see the state after the script
  // has given up.
  std::this_thread::sleep_for(std::chrono::seconds(2));
  EXPECT_EQ(ReadFile(install_ / "themes/version.txt"), "old");
  EXPECT_EQ(Lines(record_).size(), 1u);
  EXPECT_EQ(ReadFile(staging_ / "themes/version.txt"), "new");
  // Giving up must not end the program either.
  EXPECT_FALSE(running_.Exited());
}

}  // namespace
}  // namespace pelora::market::update
