// The single-instance hand-over between real processes (tools/instance_probe), and the listeners'
// handlers in this process.
#include "shell/single_instance.h"

#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <optional>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "support/recording_shell.h"
#include "support/eventually.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

// Starts real probe processes on a temporary data directory and judges each hand-over by what they
// leave behind: output files, wait statuses and the process number in the lock file. Most tests
// wait for the first probe to print "ready" before they start the second, because until then
// neither the lock nor the sockets can be relied on. Probe spawns, polls and reaps one process,
// and the fixture gives each test fresh folders. The later tests call the listeners and the lock
// functions inside the test process itself, which lets them count callbacks and send arbitrary
// messages.
extern char** environ;

namespace pelora::shell {
namespace {

using pelora::testing::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

std::string ProbePath() {
  // An empty variable counts as unset, so the path is then worked out from the running binary:
  // /b/tests/shell/t loses three components, becomes /b, and ends as /b/tools/instance_probe.
  if (const char* p = std::getenv("PELORA_INSTANCE_PROBE"); p && *p) return p;
  // <build>/tests/shell/<this test> -> <build>/tools/instance_probe
  fs::path self = fs::read_symlink("/proc/self/exe");
  return (self.parent_path().parent_path().parent_path() / "tools" / "instance_probe").string();
}

// One probe process with its standard output and error in files.
class Probe {
 public:
  Probe(const std::string& data_dir, const std::string& log_dir, std::vector<std::string> flags,
        std::vector<std::string> extra_env = {}) {
    // Shared by all probes of this test process, so two probes writing to the same log folder get
    // different files, such as probe0.out and probe1.out.
    static std::atomic<int> seq{0};
    const int n = seq++;
    out_ = log_dir + "/probe" + std::to_string(n) + ".out";
    err_ = log_dir + "/probe" + std::to_string(n) + ".err";
    std::vector<std::string> args = {ProbePath(), data_dir};
    for (auto& f : flags) args.push_back(f);
    // argv holds bare pointers into the strings of args, so args must be complete by now: a later
    // push_back could move the strings and leave the pointers dangling. envp depends on env_store
    // in the same way, which is why each is filled in two passes.
    std::vector<char*> argv;
    for (auto& a : args) argv.push_back(a.data());
    argv.push_back(nullptr);
    std::vector<std::string> env_store;
    for (char** e = environ; *e; ++e) env_store.emplace_back(*e);
    for (auto& e : extra_env) env_store.push_back(e);
    std::vector<char*> envp;
    for (auto& e : env_store) envp.push_back(e.data());
    envp.push_back(nullptr);

    posix_spawn_file_actions_t fa;
    posix_spawn_file_actions_init(&fa);
    // The child opens these files as its descriptors 1 and 2 before it runs the probe. With files,
    // unlike pipes, the output can be read again from the start at any time, also after a kill,
    // and a child cannot block because nobody reads.
    posix_spawn_file_actions_addopen(&fa, 1, out_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    posix_spawn_file_actions_addopen(&fa, 2, err_.c_str(), O_WRONLY | O_CREAT | O_TRUNC, 0644);
    int rc = posix_spawn(&pid_, argv[0], &fa, nullptr, argv.data(), envp.data());
    posix_spawn_file_actions_destroy(&fa);
    // The pid is unspecified after a failed spawn. With -1 the destructor skips its kill; kill(-1)
    // would signal every process this user may reach.
    if (rc != 0) pid_ = -1;
  }
  ~Probe() {
    // A reaped process is left alone, since the system may have given its number to another
    // process. For the rest SIGKILL also ends a stopped process, and the blocking waitpid keeps it
    // from staying behind as a zombie.
    if (pid_ > 0 && !status_) {
      ::kill(pid_, SIGKILL);
      int st = 0;
      ::waitpid(pid_, &st, 0);
    }
  }

  pid_t pid() const { return pid_; }
  std::string Out() const { return ReadFile(out_); }
  std::string Err() const { return ReadFile(err_); }

  // Waits until standard output holds `text`; false after `timeout` or when the process ended first.
  bool WaitOut(const std::string& text, std::chrono::milliseconds timeout = 20s) {
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (std::chrono::steady_clock::now() < end) {
      if (Out().find(text) != std::string::npos) return true;
      // The output is read once more after the end is seen: the process may have written the text
      // and exited between the read above and this check.
      if (Reap(false)) return Out().find(text) != std::string::npos;
      std::this_thread::sleep_for(20ms);
    }
    return false;
  }

  // The wait status once the process ended within `timeout`.
  std::optional<int> Wait(std::chrono::milliseconds timeout = 20s) {
    // Polls every 20 ms. An empty result means the process was still running at the deadline; once
    // it has ended, later calls return the same stored status at once.
    const auto end = std::chrono::steady_clock::now() + timeout;
    while (!Reap(false) && std::chrono::steady_clock::now() < end) std::this_thread::sleep_for(20ms);
    return status_;
  }

  bool Running() { return !Reap(false); }

 private:
  bool Reap(bool block) {
    // waitpid hands out a child's status a single time, so it is kept here and later calls answer
    // from it. Without this, a second Wait would ask for a child that no longer exists.
    if (status_) return true;
    int st = 0;
    // With WNOHANG the result is 0 while the child runs, which leaves status_ empty. WUNTRACED is
    // not passed, so a child halted by SIGSTOP counts as running.
    pid_t r = ::waitpid(pid_, &st, block ? 0 : WNOHANG);
    if (r == pid_) status_ = st;
    return status_.has_value();
  }

  pid_t pid_ = -1;
  std::string out_, err_;
  std::optional<int> status_;
};

// An empty status, meaning a timeout, fails this check and the next one alike. The two also
// exclude each other: a process ended by SIGKILL has no exit code, so it cannot pass as one that
// exited with 0.
bool ExitedWith(std::optional<int> st, int code) { return st && WIFEXITED(*st) && WEXITSTATUS(*st) == code; }
bool KilledBy(std::optional<int> st, int sig) { return st && WIFSIGNALED(*st) && WTERMSIG(*st) == sig; }

bool Has(const std::string& haystack, const std::string& needle) { return haystack.find(needle) != std::string::npos; }

class SingleInstanceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // A fatal failure in SetUp keeps the test body from running, so a missing probe gives this one
    // message instead of a timeout in each wait.
    ASSERT_TRUE(fs::exists(ProbePath())) << ProbePath() << " is missing; build the instance_probe target";
    data_ = (root_ / "data").string();
    logs_ = (root_ / "logs").string();
    // Only the log folder is made: opening a probe's output file does not create its parent. The
    // data folder is left to the code under test or to the single test.
    fs::create_directories(logs_);
  }
  std::string Lock() const { return data_ + "/.app.lock"; }

  TempDir root_;
  std::string data_;
  std::string logs_;
};

TEST_F(SingleInstanceTest, SecondInstanceActivatesTheFirstAndEnds) {
  Probe first(data_, logs_, {"--fast"});
  ASSERT_TRUE(first.WaitOut("ready")) << first.Err();
  EXPECT_EQ(ReadFile(Lock()), std::to_string(first.pid()));
  EXPECT_TRUE(Has(first.Err(), "[LockFile] Lock acquired, PID: " + std::to_string(first.pid()) + "\n"));

  Probe second(data_, logs_, {"--fast"});
  // Once Wait has returned a status the second probe's files are final, so they are read below
  // without polling. The first probe is still alive and prints in its own time, hence WaitOut for
  // its "activated".
  EXPECT_TRUE(ExitedWith(second.Wait(), 0));
  EXPECT_TRUE(Has(second.Out(), "handed over"));
  const std::string err = second.Err();
  EXPECT_TRUE(Has(err, "[LockFile] Previous instance still running (PID: " + std::to_string(first.pid()) +
                           " ), trying to activate it...\n"))
      << err;
  EXPECT_TRUE(Has(err, "[LockFile] Previous instance activated, exiting current process\n")) << err;
  EXPECT_FALSE(Has(err, "Lock acquired")) << err;

  EXPECT_TRUE(first.WaitOut("activated"));
  EXPECT_TRUE(first.Running());
  EXPECT_EQ(ReadFile(Lock()), std::to_string(first.pid()));
}

TEST_F(SingleInstanceTest, StoppedInstanceIsAskedToExitThenEnded) {
  Probe first(data_, logs_, {"--fast"});
  ASSERT_TRUE(first.WaitOut("ready")) << first.Err();
  // A stopped process still exists and its sockets stay in place, but it cannot answer. That takes
  // the second probe through both requests to the forced end. SIGKILL takes effect on a stopped
  // process, whereas SIGTERM would stay pending until it was continued.
  ASSERT_EQ(::kill(first.pid(), SIGSTOP), 0);

  Probe second(data_, logs_, {"--fast"});
  ASSERT_TRUE(second.WaitOut("ready")) << second.Err();
  const std::string err = second.Err();
  EXPECT_TRUE(Has(err, "[LockFile] Activate unavailable, requesting graceful exit...\n")) << err;
  EXPECT_TRUE(Has(err, "[LockFile] Exit notification unavailable, force terminating previous instance...\n")) << err;
  EXPECT_TRUE(KilledBy(first.Wait(), SIGKILL));
  EXPECT_EQ(ReadFile(Lock()), std::to_string(second.pid()));
  EXPECT_FALSE(Has(first.Out(), "activated"));
}

TEST_F(SingleInstanceTest, InstanceThatServesNeitherSocketIsEnded) {
  Probe first(data_, logs_, {"--fast", "--no-listen"});
  ASSERT_TRUE(first.WaitOut("ready"));
  Probe second(data_, logs_, {"--fast"});
  ASSERT_TRUE(second.WaitOut("ready")) << second.Err();
  EXPECT_TRUE(Has(second.Err(), "[LockFile] Exit notification unavailable, force terminating previous instance...\n"));
  EXPECT_TRUE(KilledBy(first.Wait(), SIGKILL));
}

TEST_F(SingleInstanceTest, InstanceWithoutActivateExitsGracefullyOnRequest) {
  Probe first(data_, logs_, {"--fast", "--no-activate"});
  ASSERT_TRUE(first.WaitOut("ready"));
  Probe second(data_, logs_, {"--fast"});
  ASSERT_TRUE(second.WaitOut("ready")) << second.Err();
  const std::string err = second.Err();
  EXPECT_TRUE(Has(err, "[LockFile] Activate unavailable, requesting graceful exit...\n")) << err;
  EXPECT_TRUE(Has(err, "[LockFile] Exit notification sent, waiting for graceful shutdown...\n")) << err;
  EXPECT_TRUE(Has(err, "[LockFile] Previous instance exited gracefully\n")) << err;
  EXPECT_TRUE(ExitedWith(first.Wait(), 0));
  EXPECT_TRUE(Has(first.Out(), "quit"));
  EXPECT_TRUE(Has(first.Err(), "[LockFile] Lock released\n"));
  // Also checks the order of the two processes: the first removes its lock before the second
  // writes its own. A release that came later would delete the new lock, and this read would not
  // find the second's number.
  EXPECT_EQ(ReadFile(Lock()), std::to_string(second.pid()));
}

TEST_F(SingleInstanceTest, InstanceThatIgnoresExitIsEndedAfterTheWait) {
  Probe first(data_, logs_, {"--fast", "--no-activate", "--ignore-exit"});
  ASSERT_TRUE(first.WaitOut("ready"));
  Probe second(data_, logs_, {"--fast"});
  ASSERT_TRUE(second.WaitOut("ready")) << second.Err();
  const std::string err = second.Err();
  EXPECT_TRUE(Has(err, "[LockFile] Exit notification sent, waiting for graceful shutdown...\n")) << err;
  EXPECT_TRUE(Has(err, "[LockFile] Graceful exit timed out, force terminating previous instance...\n")) << err;
  // The printed "quit" shows that the request did arrive, so the kill below follows from the
  // expired wait and not from a failed delivery, which has a message of its own.
  EXPECT_TRUE(Has(first.Out(), "quit"));
  EXPECT_TRUE(KilledBy(first.Wait(), SIGKILL));
}

TEST_F(SingleInstanceTest, StaleLockAfterKillIsTakenOverAndItsSocketsReplaced) {
  Probe first(data_, logs_, {"--fast"});
  ASSERT_TRUE(first.WaitOut("ready"));
  ASSERT_EQ(::kill(first.pid(), SIGKILL), 0);
  // Waiting here also reaps the killed process. Until then it would be a zombie whose number still
  // exists, and the second probe could take it for a live instance.
  ASSERT_TRUE(KilledBy(first.Wait(), SIGKILL));

  Probe second(data_, logs_, {"--fast"});
  ASSERT_TRUE(second.WaitOut("ready")) << second.Err();
  EXPECT_TRUE(Has(second.Err(), "[LockFile] Stale lock file found (PID " + std::to_string(first.pid()) +
                                    " not alive), cleaning up\n"))
      << second.Err();
  // The sockets the killed instance left behind were replaced: a third start reaches the second.
  Probe third(data_, logs_, {"--fast"});
  EXPECT_TRUE(ExitedWith(third.Wait(), 0));
  EXPECT_TRUE(second.WaitOut("activated"));
}

TEST_F(SingleInstanceTest, LockOfAnUnrelatedLiveProcessIsOverwrittenAndThatProcessLives) {
  pid_t sleeper = -1;
  char arg0[] = "sleep", arg1[] = "60";
  char* argv[] = {arg0, arg1, nullptr};
  ASSERT_EQ(posix_spawnp(&sleeper, "sleep", nullptr, nullptr, argv, environ), 0);
  // The lock now names a process that is alive but runs another program, as happens when the
  // system reuses the number of a crashed instance.
  WriteFile(Lock(), std::to_string(sleeper));

  Probe probe(data_, logs_, {"--fast"});
  ASSERT_TRUE(probe.WaitOut("ready")) << probe.Err();
  // The message says "not alive" although the sleeper lives: a process counts as a previous
  // instance only if it is also this program.
  EXPECT_TRUE(Has(probe.Err(), "[LockFile] Stale lock file found (PID " + std::to_string(sleeper) +
                                   " not alive), cleaning up\n"));
  EXPECT_FALSE(Has(probe.Err(), "Previous instance"));
  int st = 0;
  // waitpid with WNOHANG gives 0 as long as the child runs and its pid once it has ended, so 0
  // proves that the sleeper was not touched.
  EXPECT_EQ(::waitpid(sleeper, &st, WNOHANG), 0) << "the unrelated process was ended";
  EXPECT_EQ(ReadFile(Lock()), std::to_string(probe.pid()));
  ::kill(sleeper, SIGKILL);
  ::waitpid(sleeper, &st, 0);
}

TEST_F(SingleInstanceTest, TwoDataRootsRunSideBySide) {
  const std::string other = (root_ / "copy2" / "data").string();
  Probe a(data_, logs_, {"--fast"});
  Probe b(other, logs_, {"--fast"});
  ASSERT_TRUE(a.WaitOut("ready")) << a.Err();
  ASSERT_TRUE(b.WaitOut("ready")) << b.Err();
  EXPECT_FALSE(Has(b.Err(), "Previous instance"));
  // The socket name follows from the data directory. Equal names would let a start in one copy
  // reach, and end, the instance of the other.
  EXPECT_NE(ExitPipeName(data_), ExitPipeName(other));
  EXPECT_TRUE(a.Running());
  EXPECT_TRUE(b.Running());
}

TEST_F(SingleInstanceTest, MalformedLockContentIsOverwrittenSilently) {
  // Each text must be refused as a whole: "12 " is not read as 12, and the long number does not
  // fit a pid. 0 and -5 matter most, because kill() takes such values as process groups rather
  // than as one process.
  for (const std::string content : {"abc", "0", "-5", "12 ", "99999999999999999999999"}) {
    SCOPED_TRACE(content);
    WriteFile(Lock(), content);
    Probe probe(data_, logs_, {"--fast"});
    ASSERT_TRUE(probe.WaitOut("ready")) << probe.Err();
    // Compares the whole error output, so any extra line about a stale lock or a previous instance
    // fails the test.
    EXPECT_EQ(probe.Err(), "[LockFile] Lock acquired, PID: " + std::to_string(probe.pid()) + "\n");
    EXPECT_EQ(ReadFile(Lock()), std::to_string(probe.pid()));
    // Told to exit through its socket, it releases the lock.
    SingleInstanceOptions opts;
    opts.data_dir = data_;
    EXPECT_TRUE(notifyOldInstanceExit(opts));
    EXPECT_TRUE(ExitedWith(probe.Wait(), 0));
    EXPECT_FALSE(fs::exists(Lock()));
  }
}

TEST_F(SingleInstanceTest, LockFolderThatCannotBeCreatedIsAnError) {
  // A regular file stands where a parent folder is needed. That stops root as well, which missing
  // permissions would not.
  WriteFile(root_ / "blocker", "x");
  auto r = ensureSingleInstance((root_ / "blocker" / "data" / ".app.lock").string());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("create lock dir: ")) << r.error().Text();
}

TEST_F(SingleInstanceTest, LockFileThatCannotBeWrittenIsAnError) {
  fs::create_directories(fs::path(Lock()));  // a folder where the file should be
  auto r = ensureSingleInstance(Lock());
  ASSERT_FALSE(r.has_value());
  EXPECT_TRUE(r.error().Text().starts_with("write lock file: ")) << r.error().Text();
}

TEST_F(SingleInstanceTest, LockNamingThisProcessIsTakenOver) {
  WriteFile(Lock(), std::to_string(::getpid()));
  ::testing::internal::CaptureStderr();
  auto r = ensureSingleInstance(Lock(), SingleInstanceOptions{.data_dir = data_});
  std::string err = ::testing::internal::GetCapturedStderr();
  ASSERT_TRUE(r.has_value());
  // False means that this process goes on as the instance. Its own number in the lock, possible
  // when a number is reused, must not make it try to activate or end itself.
  EXPECT_FALSE(*r);
  EXPECT_FALSE(Has(err, "Previous instance")) << err;
  EXPECT_EQ(ReadFile(Lock()), std::to_string(::getpid()));
  EXPECT_TRUE(ReleaseLockFile(Lock()));
  EXPECT_FALSE(fs::exists(Lock()));
  // The file is already gone, so the second release has nothing to remove and reports false.
  EXPECT_FALSE(ReleaseLockFile(Lock()));
}
TEST_F(SingleInstanceTest, ListenersAnswerOnlyTheirExactMessage) {
  SingleInstanceOptions opts;
  opts.data_dir = data_;
  opts.listen_retry = 20ms;
  fs::create_directories(data_);  // ensureSingleInstance has made it by the time a window starts
  auto window = std::make_shared<pelora::testing::RecordingWindow>();
  std::atomic<int> restores{0};
  auto exit_listener = startExitListener(window, opts);
  auto activate_listener = startActivateListener(window, [&] { ++restores; }, opts);
  const std::string exit_pipe = ExitPipeName(data_), activate_pipe = ActivatePipeName(data_);
  // Repeats until the listener has bound its socket. "ping" is neither of the two known messages,
  // so it proves delivery without changing a counter.
  ASSERT_TRUE(Eventually([&] { return writePipeMessage(data_, activate_pipe, "ping"); }));
  ASSERT_TRUE(Eventually([&] { return writePipeMessage(data_, exit_pipe, "ping"); }));

  // Delivered (the listener read them) but not acted upon.
  for (const char* text : {"exit\n", "EXIT", "exit please", "Activate", "activate\n", "activate-now-please-really"}) {
    SCOPED_TRACE(text);
    EXPECT_TRUE(writePipeMessage(data_, exit_pipe, text));
    EXPECT_TRUE(writePipeMessage(data_, activate_pipe, text));
  }
  EXPECT_EQ(restores.load(), 0);
  EXPECT_EQ(window->Quits(), 0);
  // The question names no directory or listener, so the answer belongs to the whole process. A
  // test placed before this one must not let this process accept an "exit".
  EXPECT_FALSE(ExitRequestedByLaterInstance());

  EXPECT_TRUE(notifyOldInstanceActivate(opts));
  EXPECT_TRUE(notifyOldInstanceActivate(opts));
  EXPECT_TRUE(Eventually([&] { return restores.load() == 2; }));
  EXPECT_TRUE(activate_listener->Running());

  EXPECT_TRUE(notifyOldInstanceExit(opts));
  // The exit listener ends by itself after the one message it accepts, while the activate listener
  // goes on serving after each of its own.
  EXPECT_TRUE(Eventually([&] { return !exit_listener->Running(); }));
  EXPECT_EQ(window->Quits(), 1);
  EXPECT_TRUE(ExitRequestedByLaterInstance());
  // The exit listener is gone; the activate listener still serves.
  EXPECT_FALSE(notifyOldInstanceExit(opts));
  EXPECT_TRUE(notifyOldInstanceActivate(opts));
  EXPECT_TRUE(Eventually([&] { return restores.load() == 3; }));

  activate_listener->Stop();
  // Read without Eventually, so Stop() must have ended the listener by the time it returns.
  EXPECT_FALSE(activate_listener->Running());
  EXPECT_FALSE(notifyOldInstanceActivate(opts));
}

// Another user's "exit" or "activate" is not delivered and changes nothing; ours still is.
TEST_F(SingleInstanceTest, MessagesOfAnotherUserAreRefused) {
  // The sockets go into the data directory, opened up so that only the check of the peer's user
  // stands in the way.
  const char* runtime = std::getenv("XDG_RUNTIME_DIR");
  // Copied before unsetenv, which may invalidate the pointer that getenv returned.
  const std::string saved = runtime != nullptr ? runtime : "";
  ::unsetenv("XDG_RUNTIME_DIR");
  // Puts the variable back in a destructor, so this also happens when an ASSERT or the skip below
  // leaves the test early. A variable that was not set stays unset.
  struct Restore {
    std::string value;
    bool had;
    ~Restore() {
      if (had) ::setenv("XDG_RUNTIME_DIR", value.c_str(), 1);
    }
  } restore{saved, runtime != nullptr};

  SingleInstanceOptions opts;
  opts.data_dir = data_;
  opts.listen_retry = 20ms;
  fs::create_directories(data_);
  // Another user needs search permission on each folder down to the socket, so both levels are
  // opened. The socket files are opened further below, once the pings have shown that they exist.
  ASSERT_EQ(::chmod(root_.str().c_str(), 0777), 0);
  ASSERT_EQ(::chmod(data_.c_str(), 0777), 0);
  auto window = std::make_shared<pelora::testing::RecordingWindow>();
  std::atomic<int> restores{0};
  auto exit_listener = startExitListener(window, opts);
  auto activate_listener = startActivateListener(window, [&] { ++restores; }, opts);
  const std::string exit_pipe = ExitPipeName(data_), activate_pipe = ActivatePipeName(data_);
  ASSERT_TRUE(Eventually([&] { return writePipeMessage(data_, activate_pipe, "ping"); }));
  ASSERT_TRUE(Eventually([&] { return writePipeMessage(data_, exit_pipe, "ping"); }));
  for (const auto& e : fs::directory_iterator(data_)) ::chmod(e.path().c_str(), 0777);

  auto outcome = pelora::testing::RunAsNobody([&] {
    int delivered = 0;
    // One bit per message, so the single number sent back tells which got through: 0 for none, 3
    // for both.
    if (writePipeMessage(data_, exit_pipe, "exit")) delivered |= 1;
    if (writePipeMessage(data_, activate_pipe, "activate")) delivered |= 2;
    return delivered;
  });
  if (!outcome) GTEST_SKIP() << "no process of another user can be made here (the suite is not root)";
  EXPECT_EQ(*outcome, 0) << "1: exit delivered, 2: activate delivered";
  // Ours, after theirs: when it has been acted upon, theirs would have been too.
  EXPECT_TRUE(notifyOldInstanceActivate(opts));
  EXPECT_TRUE(Eventually([&] { return restores.load() == 1; }));
  EXPECT_EQ(restores.load(), 1);
  EXPECT_EQ(window->Quits(), 0);
  EXPECT_TRUE(exit_listener->Running());
  activate_listener->Stop();
  exit_listener->Stop();
}

// A process that is not this program never counts as an instance to wait for.
TEST_F(SingleInstanceTest, WaitsOnAProcessThatIsNotAnInstanceEndAtOnce) {
  SingleInstanceOptions opts;
  opts.data_dir = data_;
  opts.retry_interval = 10ms;
  Probe probe(data_, logs_, {"--fast"});
  ASSERT_TRUE(probe.WaitOut("ready"));
  const auto start = std::chrono::steady_clock::now();
  // The second number is a live probe that listens on these very sockets, yet it is a different
  // program from this test and so no instance.
  for (int pid : {999999, static_cast<int>(probe.pid())}) {
    // The two answers differ on purpose: there is nobody to activate, hence false, while the
    // instance to wait for counts as gone, hence true.
    EXPECT_FALSE(waitAndNotifyActivate(pid, 300ms, opts));
    EXPECT_TRUE(waitForOldInstanceExit(pid, 300ms, opts));
  }
  // Covers all four calls together, so a single one that used up its 300 ms would exceed the
  // limit.
  EXPECT_LT(std::chrono::steady_clock::now() - start, 290ms);  // any wait would take 300 ms
  EXPECT_FALSE(Has(probe.Out(), "activated"));
}

}  // namespace
}  // namespace pelora::shell
