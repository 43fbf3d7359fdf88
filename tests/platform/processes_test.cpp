/*
 * Starts real child processes and checks what the parent sees of them: their streams, exit codes,
 * place in the process list and death by signal. The children are mostly long sleeps, so they are
 * certain to be running while they are looked up, and each test then kills and waits for them.
 * Exit codes follow the shell's convention, 128 plus the signal number for a killed child. The
 * last test covers facts about the system itself and changes TZ for the whole program while it
 * runs.
 */
#include "platform/processes.h"

#include <unistd.h>

#include <csignal>
#include <cstdlib>

#include <gtest/gtest.h>

#include "platform/spawn.h"
#include "platform/system_facts.h"
#include "support/temp_dir.h"

namespace pelora::platform {
namespace {

// Ends at end of file or on a read error. End of file comes only when every process holding the
// pipe's write end has closed it, so this also waits for the child to finish writing.
std::string ReadAll(int fd) {
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(fd, buf, sizeof(buf))) > 0) out.append(buf, static_cast<size_t>(n));
  return out;
}

TEST(SpawnTest, CapturesStreamsAndExitStatus) {
  SpawnOptions o;
  o.argv = {"/bin/sh", "-c", "read line; echo \"got $line $FOO\"; pwd; echo oops >&2; exit 3"};
  o.env = std::vector<std::string>{"FOO=bar", "PATH=/usr/bin:/bin"};
  pelora::testing::TempDir dir;
  o.dir = dir.str();
  o.pipe_stdin = o.pipe_stdout = o.pipe_stderr = true;
  auto child = Spawn(o);
  ASSERT_TRUE(child) << child.error().Text();
  ASSERT_EQ(::write(child->stdin_fd(), "hi\n", 3), 3);
  child->CloseStdin();
  EXPECT_EQ(child->stdin_fd(), -1);
  // The input "hi" and FOO=bar from the given environment make "got hi bar", and pwd adds the
  // folder. Reading stdout to its end before stderr works because the child writes only a few
  // bytes to stderr; a full stderr pipe would block it.
  EXPECT_EQ(ReadAll(child->stdout_fd()), "got hi bar\n" + dir.str() + "\n");
  EXPECT_EQ(ReadAll(child->stderr_fd()), "oops\n");
  EXPECT_EQ(child->Wait().value_or(-1), 3);
  EXPECT_FALSE(child->Wait());  // already reaped
  EXPECT_FALSE(child->Kill());
}

TEST(SpawnTest, StreamsNotPipedGoToDevNull) {
  SpawnOptions o;
  // An inherited stdin could leave cat waiting for input, and the Wait below would not return.
  o.argv = {"sh", "-c", "cat; echo done"};  // a bare name is looked up on PATH
  auto child = Spawn(o);
  ASSERT_TRUE(child);
  EXPECT_EQ(child->stdout_fd(), -1);
  EXPECT_EQ(child->Wait().value_or(-1), 0);  // cat read end of file from /dev/null
}

TEST(SpawnTest, FailuresAndSignals) {
  auto missing = Spawn(SpawnOptions{.argv = {"/nonexistent/program"}});
  ASSERT_FALSE(missing);
  // rfind with position 0 matches only at the start, so this checks the prefix and leaves the
  // system's own error text open.
  EXPECT_EQ(missing.error().Text().rfind("start /nonexistent/program: ", 0), 0u) << missing.error().Text();
  EXPECT_FALSE(Spawn(SpawnOptions{}));

  auto sleeper = Spawn(SpawnOptions{.argv = {"sleep", "30"}});
  ASSERT_TRUE(sleeper);
  EXPECT_FALSE(sleeper->TryWait().has_value());
  EXPECT_TRUE(ProcessExists(sleeper->pid()));
  EXPECT_TRUE(sleeper->Kill(SIGTERM));
  // SIGTERM is 15 on Linux, so the value is 143.
  EXPECT_EQ(sleeper->Wait().value_or(-1), 128 + SIGTERM);
}

TEST(ProcessListTest, SeesThisProcessAndItsChildren) {
  auto self = ReadProcess(::getpid());
  ASSERT_TRUE(self);
  EXPECT_EQ(self->ppid, ::getppid());
  auto exe = ExecutablePath();
  ASSERT_TRUE(exe);
  EXPECT_EQ(self->name, exe->substr(exe->rfind('/') + 1));
  EXPECT_EQ(CurrentProcessID(), ::getpid());

  auto child = Spawn(SpawnOptions{.argv = {"sleep", "30"}});
  ASSERT_TRUE(child);
  auto list = ListProcesses();
  ASSERT_TRUE(list);
  bool found = false;
  for (const ProcessEntry& p : *list) {
    if (p.pid == child->pid()) {
      found = true;
      EXPECT_EQ(p.ppid, ::getpid());
      // This needs the child to have reached its exec by the time Spawn returns; before that it
      // would still carry this program's name.
      EXPECT_EQ(p.name, "sleep");
    }
  }
  EXPECT_TRUE(found);
  EXPECT_TRUE(SignalProcess(child->pid(), SIGKILL));
  EXPECT_EQ(child->Wait().value_or(-1), 128 + SIGKILL);

  // For kill, 0 and negative numbers mean groups of processes, so they must not be taken for a
  // single process. Signal 0 below only probes, so a call that got through would end nothing.
  EXPECT_FALSE(ProcessExists(0));
  EXPECT_FALSE(ProcessExists(-1));
  EXPECT_FALSE(SignalProcess(0, 0));   // never the process group
  EXPECT_FALSE(SignalProcess(-1, 0));  // never every process
  EXPECT_FALSE(ReadProcess(0));
}

// The entry must match one whole variable, first or later in the environment; a longer value, a
// longer name and a process without it are left alone. Environments past the first read's room
// (a long variable before the entry) are read whole.
TEST(ProcessListTest, KillsExactlyTheProcessesWhoseEnvironmentHoldsTheEntry) {
  // Our own pid in the value keeps a parallel run of this test from matching our children. With
  // pid 4242 the entry is "PELORA_TREE_TEST=4242-tree"; the cases ending in "-treex" and starting
  // with "XPELORA" contain it, so a plain substring search would kill them too.
  const std::string mark = "PELORA_TREE_TEST=" + std::to_string(::getpid()) + "-tree";
  const std::string padding = "PELORA_PAD=" + std::string(20000, 'p');
  struct Case {
    std::vector<std::string> env;
    bool killed;
  };
  const std::vector<Case> cases = {
      {{mark, "PATH=/usr/bin:/bin"}, true},
      {{"PATH=/usr/bin:/bin", mark}, true},
      {{padding, "PATH=/usr/bin:/bin", mark}, true},
      {{"PATH=/usr/bin:/bin", mark + "x"}, false},
      {{"PATH=/usr/bin:/bin", "X" + mark}, false},
      {{"PATH=/usr/bin:/bin"}, false},
  };
  // All six children run before the first kill, so the returned count and the survivors are judged
  // together.
  std::vector<ChildProcess> children;
  for (const Case& c : cases) {
    auto child = Spawn(SpawnOptions{.argv = {"sleep", "60"}, .env = c.env});
    ASSERT_TRUE(child) << child.error().Text();
    children.push_back(std::move(*child));
  }
  EXPECT_EQ(KillProcessesWithEnvironmentEntry(mark), 3);
  EXPECT_EQ(KillProcessesWithEnvironmentEntry("PELORA_TREE_TEST"), 0);  // no "=": never a bare name
  for (size_t i = 0; i < cases.size(); ++i) {
    if (cases[i].killed) {
      EXPECT_EQ(children[i].Wait().value_or(-1), 128 + SIGKILL) << i;
    } else {
      // No status yet means the child is still running. It is then ended with SIGTERM, whose code
      // differs from that of a SIGKILL sent by the call above.
      EXPECT_FALSE(children[i].TryWait().has_value()) << i;
      EXPECT_TRUE(children[i].Kill(SIGTERM)) << i;
      EXPECT_EQ(children[i].Wait().value_or(-1), 128 + SIGTERM) << i;
    }
  }
}

TEST(SystemFactsTest, EnvironmentHomeAndOs) {
  EXPECT_FALSE(HomeDirectory().empty());
  EXPECT_FALSE(WorkingDirectory().empty());
  EXPECT_EQ(Getenv("PELORA_SURELY_UNSET_VARIABLE"), std::nullopt);
  const OsFacts os = ReadOsFacts();
  EXPECT_FALSE(os.name.empty());
  EXPECT_FALSE(os.kernel_release.empty());
  EXPECT_FALSE(os.arch.empty());

  const char* saved = std::getenv("TZ");
  // Copied because setenv may invalidate the pointer; afterwards saved serves only to tell whether
  // TZ was set.
  const std::string saved_value = saved ? saved : "";
  struct Case {
    const char* tz;
    const char* name;
  };
  // Three spellings of TZ: a leading colon is dropped, a path is cut down to the part after the
  // zoneinfo folder, and a plain name stays as it is.
  for (const Case& c : {Case{":Asia/Shanghai", "Asia/Shanghai"}, Case{"/usr/share/zoneinfo/Europe/Paris", "Europe/Paris"},
                        Case{"UTC", "UTC"}}) {
    ::setenv("TZ", c.tz, 1);
    EXPECT_EQ(LocalTimezoneName(), c.name) << c.tz;
  }
  if (saved) {
    ::setenv("TZ", saved_value.c_str(), 1);
  } else {
    ::unsetenv("TZ");
  }
  EXPECT_FALSE(LocalTimezoneName().empty());
}

}  // namespace
}  // namespace pelora::platform
