/*
 * Checks where the program keeps its data, the ids stored in a folder, and the ending of child
 * processes. The data root is worked out from inputs handed in, so the Windows rules can be tested
 * on another system, and one test then asks about the running process. Ids are read from a file or
 * created, then cached by folder, so the id tests use fresh temporary folders. The process tests
 * start real children and have to end and reap them.
 */
#include "foundation/utils/data_dirs.h"

#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <map>
#include <set>
#include <thread>

#include <gmock/gmock.h>
#include <gtest/gtest.h>

#include "foundation/utils/identity.h"
#include "foundation/utils/processes.h"
#include "platform/processes.h"
#include "platform/system_facts.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using paths::PathStyle;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;
using ::testing::HasSubstr;
using ::testing::Not;

// The default working directory is the plain word "CWD", so an expected root of "CWD" shows that
// the fallback was taken.
DataRootInputs Inputs(std::string exe, std::map<std::string, std::string> env, PathStyle style,
                      std::string cwd = "CWD") {
  DataRootInputs in;
  in.executable = std::move(exe);
  in.working_dir = std::move(cwd);
  in.style = style;
  // The map is moved into the function, which therefore outlives this call. A name not in the map
  // is unset, while one mapped to "" is set but empty, and the cases below need both.
  in.getenv = [env = std::move(env)](const char* name) -> std::optional<std::string> {
    auto it = env.find(name);
    if (it == env.end()) return std::nullopt;
    return it->second;
  };
  return in;
}

TEST(DataRootTest, WindowsStyle) {
  struct Case {
    std::string exe;
    std::map<std::string, std::string> env;
    std::string root;
  };
  // A program under WindowsApps keeps its data below LOCALAPPDATA, and an empty value counts as
  // unset, so the path is then built from USERPROFILE. Elsewhere the program's own folder is the
  // root. PELORA_DATA_ROOT overrides this, and an unknown executable path leaves the working
  // directory.
  const std::vector<Case> cases = {
      {R"(C:\Program Files\WindowsApps\Tolvane.Pelora_1.0_x64\pelora.exe)",
       {{"LOCALAPPDATA", R"(C:\Users\ann\AppData\Local)"}},
       R"(C:\Users\ann\AppData\Local\tolvane-pelora)"},
      {R"(C:\Program Files\WindowsApps\Tolvane.Pelora_1.0_x64\pelora.exe)",
       {{"LOCALAPPDATA", ""}, {"USERPROFILE", R"(C:\Users\ann)"}},
       R"(C:\Users\ann\AppData\Local\tolvane-pelora)"},
      {R"(D:\Tools\Pelora\pelora.exe)", {{"LOCALAPPDATA", R"(C:\L)"}}, R"(D:\Tools\Pelora)"},
      {R"(C:\program files\windowsapps\x\pelora.exe)", {}, R"(C:\program files\windowsapps\x)"},  // exact case only
      {"", {}, "CWD"},
      {R"(D:\Tools\Pelora\pelora.exe)", {{"PELORA_DATA_ROOT", R"(E:\root)"}}, R"(E:\root)"},
  };
  for (const Case& c : cases) {
    EXPECT_EQ(ResolveAppDataRoot(Inputs(c.exe, c.env, PathStyle::kWindows)), c.root) << c.exe;
  }
  EXPECT_TRUE(IsPackagedInstall(R"(C:\Program Files\WindowsApps\a\b.exe)", PathStyle::kWindows));
  EXPECT_FALSE(IsPackagedInstall(R"(C:\Apps\b.exe)", PathStyle::kWindows));
}

TEST(DataRootTest, PosixStyle) {
  struct Case {
    std::string exe;
    std::map<std::string, std::string> env;
    std::string root;
  };
  // Programs under /opt or /usr use XDG_DATA_HOME, but only when it is absolute; otherwise HOME
  // with .local/share is used. The prefix must end at a folder boundary: /usrlocal begins with the
  // same letters as /usr and is still a portable copy.
  const std::vector<Case> cases = {
      {"/opt/tolvane-pelora/bin/tolvane-pelora",
       {{"XDG_DATA_HOME", "/home/ann/.data"}, {"HOME", "/home/ann"}},
       "/home/ann/.data/tolvane-pelora"},
      {"/usr/bin/tolvane-pelora", {{"HOME", "/home/ann"}}, "/home/ann/.local/share/tolvane-pelora"},
      {"/usr/bin/tolvane-pelora", {{"XDG_DATA_HOME", "relative"}, {"HOME", "/home/ann"}},
       "/home/ann/.local/share/tolvane-pelora"},
      {"/home/ann/apps/pelora/tolvane-pelora", {{"HOME", "/home/ann"}}, "/home/ann/apps/pelora"},
      {"/usrlocal/pelora/tolvane-pelora", {}, "/usrlocal/pelora"},
      {"", {}, "CWD"},
      {"/usr/bin/tolvane-pelora", {{"PELORA_DATA_ROOT", "/srv/pelora"}}, "/srv/pelora"},
  };
  for (const Case& c : cases) EXPECT_EQ(ResolveAppDataRoot(Inputs(c.exe, c.env, PathStyle::kPosix)), c.root) << c.exe;
}

TEST(DataRootTest, ThisProcess) {
  auto exe = platform::ExecutablePath();
  ASSERT_TRUE(exe);
  const char* saved = std::getenv("PELORA_DATA_ROOT");
  // The value is copied because the pointer from getenv may become invalid once the variable is
  // changed.
  const std::string saved_value = saved ? saved : "";
  ::unsetenv("PELORA_DATA_ROOT");
  EXPECT_EQ(GetAppDataRoot(), paths::Dir(*exe));  // a build tree is a portable copy
  EXPECT_EQ(InstallType(), "portable");
  ::setenv("PELORA_DATA_ROOT", "/tmp/pelora-root", 1);
  EXPECT_EQ(GetAppDataRoot(), "/tmp/pelora-root");
  EXPECT_EQ(GetDataDirectory(), "/tmp/pelora-root/data");
  // A variable that was unset has to be unset again and not left empty. The checks in between are
  // expectations, so a failed one does not skip this step.
  if (saved) {
    ::setenv("PELORA_DATA_ROOT", saved_value.c_str(), 1);
  } else {
    ::unsetenv("PELORA_DATA_ROOT");
  }

  const std::string cwd = platform::WorkingDirectory();
  ::setenv("APPDATA", "/tmp/appdata", 1);
  // The order is part of the result: the two folders under the working directory come before the
  // one from APPDATA.
  EXPECT_EQ(GetOldDataDirectories(),
            (std::vector<std::string>{cwd + "/data", cwd + "/.data", "/tmp/appdata/tolvane-pelora/data"}));
  ::unsetenv("APPDATA");
  EXPECT_EQ(GetFileName("/a/b/c.txt"), "c.txt");
  EXPECT_EQ(GetFileName(R"(C:\a\b.txt)", PathStyle::kWindows), "b.txt");
}

class IdentityTest : public ::testing::Test {
 protected:
  TempDir logs_;
  ManualClock clock_;
  // The logger is built from the folder and the clock, so it has to be declared after both.
  // Members are destroyed in reverse, which releases it first.
  std::shared_ptr<Logger> log_ = Logger::NewLoggerWithDir(logs_.str(), clock_);
  std::string LogText() { return ReadFile(logs_ / ("app-" + log_->CurrentDay() + ".log")); }
};

TEST_F(IdentityTest, TrimmedFileIsAccepted) {
  TempDir dir;
  WriteFile(dir / "client_id", "  abcdef12-XY_z\r\n");
  EXPECT_EQ(ClientID(dir.str(), log_.get()), "abcdef12-XY_z");
  EXPECT_EQ(LogText(), "");
}

TEST_F(IdentityTest, InvalidContentIsRegeneratedWithWarning) {
  // Each text breaks the rule in its own way: 7 characters are too few and 65 too many, while the
  // blanks and the Chinese text (27 bytes in UTF-8) have a fitting length and fail on their
  // characters.
  for (const std::string& bad : std::vector<std::string>{"short7c", "has blank inside!", std::string(65, 'a'), "标识符标识符标识符"}) {
    // A new folder for each text, because a second call on the same folder would return the cached
    // id without looking at the file.
    TempDir dir;
    WriteFile(dir / "client_id", bad);
    const std::string id = ClientID(dir.str(), log_.get());
    EXPECT_EQ(id.size(), 32u) << bad;
    EXPECT_EQ(id.find_first_not_of("0123456789abcdef"), std::string::npos);
    EXPECT_EQ(ReadFile(dir / "client_id"), id);  // no line feed written
    EXPECT_THAT(LogText(), HasSubstr("[警告] [ClientID] invalid client_id content, regenerating: " +
                                     (dir / "client_id").string() + "\n"));
  }
}

TEST_F(IdentityTest, SameFolderIsReadOnce) {
  TempDir dir;
  WriteFile(dir / "client_id", "first-id-1234");
  EXPECT_EQ(ClientID(dir.str(), log_.get()), "first-id-1234");
  // The file changes behind the cache, and the old id coming back proves that it was not read
  // again. Replacing the file therefore has no effect on a running process.
  WriteFile(dir / "client_id", "second-id-5678");
  EXPECT_EQ(ClientID(dir.str(), log_.get()), "first-id-1234");
}

TEST_F(IdentityTest, MissingFileMakesAndKeepsANewId) {
  TempDir dir;
  // Neither "a" nor "b" exists yet, so the whole path has to be created.
  const std::string folder = (dir / "a" / "b").string();
  const std::string id = ClientID(folder, nullptr);
  ASSERT_EQ(id.size(), 32u);
  EXPECT_EQ(ReadFile(dir / "a" / "b" / "client_id"), id);
  // The mask leaves the nine permission bits, which must be 0644: others may read the id, but only
  // the owner may change it.
  EXPECT_EQ(fs::status(dir / "a" / "b" / "client_id").permissions() & fs::perms::all,
            fs::perms::owner_read | fs::perms::owner_write | fs::perms::group_read | fs::perms::others_read);
  EXPECT_EQ(ClientID(folder, nullptr), id);
  // The device id is another file with its own cache.
  const std::string device = DeviceID(folder, nullptr);
  EXPECT_EQ(device.size(), 32u);
  EXPECT_NE(device, id);
  EXPECT_EQ(ReadFile(dir / "a" / "b" / "device_id"), device);
  EXPECT_EQ(ClientID("", nullptr), "");
}

TEST_F(IdentityTest, UnwritableFolderGivesEmptyAndRetriesNextCall) {
  TempDir dir;
  // A plain file in the place of a parent folder makes the creation fail for root too, which
  // taking away write permission would not do.
  WriteFile(dir / "blocker", "a file where a folder should be");
  const std::string folder = (dir / "blocker" / "ids").string();
  EXPECT_EQ(ClientID(folder, log_.get()), "");
  EXPECT_THAT(LogText(), HasSubstr("[警告] [ClientID] create dir failed: mkdir "));
  EXPECT_EQ(ClientID(folder, log_.get()), "");  // not cached: it tried again and failed again

  fs::remove(dir / "blocker");
  // With the obstacle gone the same call succeeds, so an earlier failure does not stick to the
  // folder.
  const std::string id = ClientID(folder, log_.get());
  EXPECT_EQ(id.size(), 32u);
  EXPECT_EQ(ReadFile(fs::path(folder) / "client_id"), id);

  TempDir other;
  fs::create_directory(other / "device_id");  // the file's place is taken by a folder
  EXPECT_EQ(DeviceID(other.str(), log_.get()), "");
  EXPECT_THAT(LogText(), HasSubstr("[警告] [DeviceID] persist failed: open "));
  // A folder in the file's place is not taken for bad content; only the failed write is logged.
  EXPECT_THAT(LogText(), Not(HasSubstr("invalid device_id")));
}

TEST_F(IdentityTest, ConcurrentFirstCallsMakeOneId) {
  TempDir dir;
  // Sized before the threads start, so each one writes its own element and nothing is reallocated.
  std::vector<std::string> ids(8);
  {
    // The threads join when this inner block ends, so the ids are complete before they are
    // compared.
    std::vector<std::jthread> threads;
    for (size_t i = 0; i < ids.size(); ++i) threads.emplace_back([&, i] { ids[i] = DeviceID(dir.str(), nullptr); });
  }
  EXPECT_EQ(std::set<std::string>(ids.begin(), ids.end()).size(), 1u);
  EXPECT_EQ(ReadFile(dir / "device_id"), ids[0]);
}

TEST(IdentityIDTest, Validity) {
  // Both limits are inclusive: 8 and 64 characters pass, 7 and 65 fail, and a dot is refused at a
  // fitting length.
  EXPECT_TRUE(IsValidID("abcd1234"));
  EXPECT_TRUE(IsValidID(std::string(64, 'Z')));
  EXPECT_FALSE(IsValidID("abc1234"));
  EXPECT_FALSE(IsValidID(std::string(65, 'a')));
  EXPECT_FALSE(IsValidID("abcd.1234"));
  EXPECT_NE(NewRandomID(), NewRandomID());
}

// A copy of sleep(1) under a web view helper's name.
std::string FakeHelper(const TempDir& dir, const std::string& name) {
  const fs::path p = dir / name;
  fs::copy_file("/bin/sleep", p);
  fs::permissions(p, fs::perms::owner_all);
  return p.string();
}

platform::ChildProcess Start(std::vector<std::string> argv, bool pipe_stdout = false) {
  platform::SpawnOptions o;
  o.argv = std::move(argv);
  o.pipe_stdout = pipe_stdout;
  o.attr = NoWindowSpawnAttr();
  auto child = platform::Spawn(o);
  // A failed start is recorded here and an empty ChildProcess is returned, so the calling test
  // carries on.
  EXPECT_TRUE(child) << (child ? "" : child.error().Text());
  return child ? std::move(*child) : platform::ChildProcess();
}

TEST(ProcessTest, LivenessAndTermination) {
  EXPECT_FALSE(IsProcessAlive(0));
  EXPECT_FALSE(IsProcessAlive(-5));
  EXPECT_TRUE(IsProcessAlive(::getpid()));
  TerminateProcessByPID(0);  // nothing happens (a process group is never signalled)
  TerminateProcessByPID(-1);

  platform::ChildProcess sleeper = Start({"sleep", "30"});
  EXPECT_TRUE(IsProcessAlive(sleeper.pid()));
  TerminateProcessByPID(sleeper.pid());
  // Death by signal is reported as 128 plus the signal number, here 128 + 9 = 137. The -1 turns a
  // failed wait into a plain mismatch.
  EXPECT_EQ(sleeper.Wait().value_or(-1), 128 + SIGKILL);
  EXPECT_FALSE(IsProcessAlive(sleeper.pid()));

  // A process that has ended but is still held (not reaped) counts as alive.
  platform::ChildProcess quick = Start({"true"});
  siginfo_t info{};
  // WNOWAIT waits for the end of the child but leaves it unreaped. Without it the pid would be
  // gone before the next check, and Wait() below would have nothing to collect.
  ASSERT_EQ(::waitid(P_PID, static_cast<id_t>(quick.pid()), &info, WEXITED | WNOWAIT), 0);
  EXPECT_TRUE(IsProcessAlive(quick.pid()));
  EXPECT_EQ(quick.Wait().value_or(-1), 0);
  EXPECT_FALSE(IsProcessAlive(quick.pid()));

  EXPECT_TRUE(NoWindowSpawnAttr().hide_window);
}

TEST(ProcessTest, WebViewCleanUpEndsOnlyOurOwnHelpers) {
  TempDir dir;
  const std::string web = FakeHelper(dir, "WebKitWebProcess");
  const std::string net = FakeHelper(dir, "WebKitNetworkProcess");

  platform::ChildProcess ours = Start({web, "30"});
  platform::ChildProcess plain = Start({"sleep", "30"});
  // A helper whose parent is another program: the shell's child, not ours.
  platform::ChildProcess shell = Start({"/bin/sh", "-c", "\"$0\" 30 & echo $!; wait", web}, true);
  // The shell prints its child's pid through $!, and this reads up to the line feed. Its `wait`
  // keeps the shell running, so it remains the helper's parent.
  std::string line;
  char c;
  while (::read(shell.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const int foreign = std::atoi(line.c_str());
  // atoi gives 0 when nothing was read, and the checks on `foreign` would mean nothing with that
  // pid.
  ASSERT_GT(foreign, 0);
  // Tries for about 2 seconds. A clean-up that ran while the child still had the shell's name
  // would spare it for the wrong reason.
  for (int i = 0; i < 200 && platform::ReadProcess(foreign).value_or(platform::ProcessEntry{}).name != "WebKitWebProcess";
       ++i) {
    std::this_thread::sleep_for(std::chrono::milliseconds(10));  // until the shell's child has become the helper
  }
  ASSERT_EQ(platform::ReadProcess(ours.pid())->name, "WebKitWebProcess");

  // Name and parent must both fit: `plain` has the right parent but another name, `foreign` has
  // the right name but another parent.
  const std::vector<int> killed = KillChildWebViewProcessesOf(::getpid());
  EXPECT_EQ(killed, std::vector<int>{ours.pid()});
  EXPECT_EQ(ours.Wait().value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(IsProcessAlive(foreign));
  EXPECT_TRUE(IsProcessAlive(plain.pid()));

  // The process-wide clean-up runs once.
  platform::ChildProcess first = Start({net, "30"});
  // Nothing else in this process may have called this before, or `first` would sleep out its 30
  // seconds and end with 0 instead of 137.
  KillOwnWebViewProcesses();
  EXPECT_EQ(first.Wait().value_or(-1), 128 + SIGKILL);
  platform::ChildProcess second = Start({net, "30"});
  KillOwnWebViewProcesses();
  // No result from TryWait means that the child still runs, although its name and parent fit.
  EXPECT_FALSE(second.TryWait().has_value());
  EXPECT_TRUE(IsProcessAlive(second.pid()));

  for (platform::ChildProcess* p : {&plain, &second}) {
    (void)p->Kill();
    (void)p->Wait();
  }
  // This process is not the parent of `foreign` and cannot reap it. Ending it by pid lets the
  // shell's `wait` return, so the shell can then be reaped.
  TerminateProcessByPID(foreign);
  (void)shell.Wait();
}

}  // namespace
}  // namespace pelora::foundation
