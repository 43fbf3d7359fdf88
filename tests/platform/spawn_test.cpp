/*
 * Checks what a started child inherits and how it and its helpers can be ended. Most tests go
 * through Start, which pipes only stdout; the group tests have a shell print its background
 * helper's pid there, so the helper can be watched after the kill. Gone then polls /proc, since
 * the helper is not our child and cannot be waited for. The remaining tests call Spawn directly,
 * to look at its error texts and at the folder and environment it applies.
 */
#include "platform/spawn.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <chrono>
#include <csignal>
#include <fstream>
#include <set>
#include <string>
#include <thread>

#include <gtest/gtest.h>

namespace pelora::platform {
namespace {

// Everything the child writes to its standard output, up to its end.
std::string ReadAll(int fd) {
  std::string out;
  char buf[4096];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

ChildProcess Start(std::vector<std::string> argv, bool group = false) {
  SpawnOptions o;
  o.argv = std::move(argv);
  o.pipe_stdout = true;
  o.own_process_group = group;
  auto child = Spawn(o);
  EXPECT_TRUE(child) << child.error().Text();
  return std::move(*child);
}

// True when `pid` is gone or a zombie (a reparented process may wait for a reaper that never comes).
bool Gone(int pid) {
  // 500 rounds of 10 ms give the process about 5 seconds to go away.
  for (int i = 0; i < 500; ++i) {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    if (!std::getline(stat, line)) return true;
    // The name in parentheses may itself contain spaces or a closing parenthesis, so the search
    // runs from the end. In "123 (sleep) Z 1" the last one is at index 10 and the state letter at
    // 12.
    const size_t close = line.rfind(')');
    if (close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z') return true;
    std::this_thread::sleep_for(std::chrono::milliseconds(10));
  }
  return false;
}

TEST(SpawnTest, ChildSeesOnlyItsThreeStreams) {
  // A descriptor of ours without close-on-exec must not reach the child.
  const int leaked = ::dup2(::open("/dev/null", O_RDONLY), 200);
  // dup2 returns the number asked for, and the copy it makes has close-on-exec off whatever the
  // source had.
  ASSERT_EQ(leaked, 200);
  ChildProcess child = Start({"ls", "-1", "/proc/self/fd"});
  const std::string out = ReadAll(child.stdout_fd());
  ::close(leaked);
  std::set<std::string> fds;
  for (size_t at = 0, lf; (lf = out.find('\n', at)) != std::string::npos; at = lf + 1) fds.insert(out.substr(at, lf - at));
  // ls itself holds one more: the folder it lists.
  EXPECT_EQ(fds, (std::set<std::string>{"0", "1", "2", "3"})) << out;
  EXPECT_EQ(child.Wait().value_or(-1), 0);
}

TEST(SpawnTest, SignalsStartAtTheirDefaults) {
  // Ignored here, default in the child: a terminate signal ends it.
  struct sigaction ign {}, old {};
  ign.sa_handler = SIG_IGN;
  ::sigaction(SIGTERM, &ign, &old);
  IgnoreBrokenPipes();
  // An ignored signal stays ignored across exec, so the child has to be started while SIGTERM is
  // ignored here. Unless Spawn resets it, the SIGTERM below would not end the sleep.
  ChildProcess child = Start({"sleep", "100"});
  ::sigaction(SIGTERM, &old, nullptr);
  ASSERT_TRUE(child.Kill(SIGTERM));
  auto st = child.WaitStatus();
  ASSERT_TRUE(st);
  EXPECT_EQ(st->signal, SIGTERM);
  EXPECT_EQ(st->code, 128 + SIGTERM);
  // Reaped: the pidfd refuses further signals.
  EXPECT_FALSE(child.Kill(SIGKILL));
  // Unlike Kill, the group call reports success for a child that is already reaped and was started
  // without a group of its own.
  EXPECT_TRUE(child.KillGroup(SIGKILL));
  EXPECT_FALSE(child.Wait());
}

TEST(SpawnTest, GroupDiesWithItsLeader) {
  // exec lets the leader keep the shell's pid while it becomes a sleep, so it does nothing to end
  // its helper. The helper must go although only the leader is killed, with no call to KillGroup.
  ChildProcess child = Start({"/bin/sh", "-c", "sleep 100 & echo $!; exec sleep 100"}, /*group=*/true);
  EXPECT_EQ(::getpgid(child.pid()), child.pid());
  std::string line;
  // Read byte by byte up to the newline: the helper holds the pipe open as well, so reading to the
  // end would block for as long as it sleeps.
  char c;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const int helper = std::stoi(line);
  EXPECT_EQ(::getpgid(helper), child.pid());
  EXPECT_FALSE(child.Exited());
  ASSERT_TRUE(child.Kill(SIGKILL));
  EXPECT_EQ(child.Wait().value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(Gone(helper));
}

TEST(SpawnTest, KillGroupReachesHelpers) {
  ChildProcess child = Start({"/bin/sh", "-c", "sleep 100 & echo $!; wait"}, /*group=*/true);
  std::string line;
  char c;
  while (::read(child.stdout_fd(), &c, 1) == 1 && c != '\n') line += c;
  const int helper = std::stoi(line);
  ASSERT_TRUE(child.KillGroup(SIGKILL));
  // The shell is the group's leader and gets the same SIGKILL as its helper, hence 137.
  EXPECT_EQ(child.Wait().value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(Gone(helper));
}

TEST(SpawnTest, StartFailuresNameTheProgram) {
  SpawnOptions o;
  o.argv = {"/nonexistent/program"};
  auto r = Spawn(o);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "start /nonexistent/program: No such file or directory");
  o.argv = {"no-such-program-on-path-xyz"};
  EXPECT_FALSE(Spawn(o));
  // A file that exists but has no execute bit, to get a different error from the missing program
  // above. The pid keeps parallel runs apart.
  const std::string plain = "/tmp/spawn_test_plain_" + std::to_string(::getpid());
  std::ofstream(plain) << "not a program";
  ::chmod(plain.c_str(), 0644);
  o.argv = {plain};
  r = Spawn(o);
  ::unlink(plain.c_str());
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "start " + plain + ": Permission denied");
}

TEST(SpawnTest, WorkingFolderEnvironmentAndDeathSignal) {
  SpawnOptions o;
  // grep counts no lines in the empty device and prints 0. It is not a shell builtin, so it also
  // needs the PATH given below. Its own exit code is replaced by the final exit 3.
  o.argv = {"/bin/sh", "-c", "pwd; echo $PELORA_X; grep -c . /dev/null; exit 3"};
  o.dir = "/tmp";
  o.env = std::vector<std::string>{"PELORA_X=yes", "PATH=/usr/bin:/bin"};
  o.pipe_stdout = true;
  o.die_with_parent = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child) << child.error().Text();
  EXPECT_EQ(ReadAll(child->stdout_fd()), "/tmp\nyes\n0\n");
  EXPECT_EQ(child->Wait().value_or(-1), 3);
}

}  // namespace
}  // namespace pelora::platform
