/*
 * Checks a lock keyed to a folder that lets one process run per folder and has a refused start
 * wake the holder. Lock files land in $XDG_RUNTIME_DIR, or under the tool's own folder when that
 * is unset, so the tests that take a lock control the variable first. The environment belongs to
 * the whole process and is inherited by the probe children, so these tests must not run beside
 * threads that read or change it.
 */
#include "tool_runtime/single_instance.h"

#include <fcntl.h>
#include <sys/file.h>
#include <sys/wait.h>
#include <unistd.h>

#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "support/temp_dir.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime {
namespace {

using testing::TempDir;

// Points $XDG_RUNTIME_DIR at a folder of the test's own for its life.
class RuntimeDir {
 public:
  RuntimeDir() {
    // The value is copied because setenv may invalidate the pointer from getenv. An empty optional
    // records that the variable was unset, which is not the same as set to "".
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.str().c_str(), 1);
  }
  // The body runs before dir_ is destroyed, so the variable stops naming the folder before its
  // TempDir goes.
  ~RuntimeDir() {
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }
  const TempDir& dir() const { return dir_; }

 private:
  TempDir dir_;
  std::optional<std::string> old_;
};

TEST(SingleInstanceTest, NameIsFirstEightBytesOfTheFolderDigest) {
  // Eight bytes are sixteen hex digits, hence the length given to substr.
  EXPECT_EQ(SingleInstanceName("/p/clip"), "notes-single-" + Sha256Hex("/p/clip").substr(0, 16));
  // The folder is taken as written: another case or separator is another name.
  EXPECT_NE(SingleInstanceName("/p/clip"), SingleInstanceName("/P/clip"));
  EXPECT_NE(SingleInstanceName("/p/clip"), SingleInstanceName("/p//clip"));
}

TEST(SingleInstanceTest, SecondProcessEndsAndFirstIsActivated) {
  RuntimeDir rt;
  TempDir plugin;
  const std::string cmd = std::string(PROBE_PATH) + " " + plugin.str();
  FILE* first = ::popen(cmd.c_str(), "r");
  ASSERT_NE(first, nullptr);
  char line[64] = {};
  // Blocks until the first process reports in, so the second start cannot overtake it.
  ASSERT_NE(std::fgets(line, sizeof line, first), nullptr);
  EXPECT_STREQ(line, "ready\n");
  const int second = std::system((cmd + " >/dev/null").c_str());
  ASSERT_TRUE(WIFEXITED(second));
  EXPECT_EQ(WEXITSTATUS(second), 3);
  ASSERT_NE(std::fgets(line, sizeof line, first), nullptr);
  EXPECT_STREQ(line, "activated\n");
  // pclose waits for the child to end, so its lock is gone before the new Acquire below.
  const int rc = ::pclose(first);
  EXPECT_TRUE(WIFEXITED(rc) && WEXITSTATUS(rc) == 0);
  // The lock went with the first process: a new start runs.
  SingleInstance again;
  EXPECT_TRUE(again.Acquire(plugin.str(), "Probe", nullptr));
}

TEST(SingleInstanceTest, TwoFoldersRunSideBySideAndOneFolderOnce) {
  RuntimeDir rt;
  TempDir a, b;
  std::atomic<int> activated{0};
  SingleInstance first_a, first_b, second_a;
  EXPECT_TRUE(first_a.Acquire(a.str(), "Clip", [&] { ++activated; }));
  EXPECT_TRUE(first_b.Acquire(b.str(), "Clip", nullptr));
  // The title is the same in all three calls, so only the folder can decide the outcome.
  EXPECT_FALSE(second_a.Acquire(a.str(), "Clip", nullptr));
  EXPECT_EQ(std::filesystem::path(first_a.LockPath()).parent_path(), rt.dir().path());
}

TEST(SingleInstanceTest, HolderThatDoesNotAnswerStillEndsTheSecondStart) {
  RuntimeDir rt;
  TempDir plugin;
  const auto lock = rt.dir() / (SingleInstanceName(plugin.str()) + ".lock");
  const int fd = ::open(lock.c_str(), O_RDWR | O_CREAT, 0600);
  ASSERT_GE(fd, 0);
  // flock belongs to the open file description, so another open of the same file conflicts even
  // inside one process.
  ASSERT_EQ(::flock(fd, LOCK_EX | LOCK_NB), 0);  // held, with nobody listening for "activate"
  SingleInstance second;
  EXPECT_FALSE(second.Acquire(plugin.str(), "Clip", nullptr));
  ::close(fd);
}

TEST(SingleInstanceTest, PlantedLinkIsNotFollowed) {
  RuntimeDir rt;
  TempDir plugin, elsewhere;
  const auto target = elsewhere / "victim";
  testing::WriteFile(target, "untouched");
  const auto lock = rt.dir() / (SingleInstanceName(plugin.str()) + ".lock");
  // The link sits at the path Acquire uses for its lock, so following it would reach the target.
  std::filesystem::create_symlink(target, lock);
  SingleInstance inst;
  EXPECT_TRUE(inst.Acquire(plugin.str(), "Clip", nullptr));  // an OS failure lets it run
  EXPECT_EQ(testing::ReadFile(target), "untouched");
  EXPECT_TRUE(std::filesystem::is_symlink(lock));
}

TEST(SingleInstanceTest, WithoutRuntimeDirTheLockLivesInRuntimeCache) {
  const char* old = std::getenv("XDG_RUNTIME_DIR");
  std::optional<std::string> saved = old ? std::optional<std::string>(old) : std::nullopt;
  ::unsetenv("XDG_RUNTIME_DIR");
  TempDir plugin;
  {
    // The inner scope ends both instances while the variable is still unset.
    SingleInstance a, b;
    EXPECT_TRUE(a.Acquire(plugin.str(), "Clip", nullptr));
    EXPECT_FALSE(b.Acquire(plugin.str(), "Clip", nullptr));
    EXPECT_EQ(std::filesystem::path(a.LockPath()).parent_path(), plugin / "runtime_cache");
  }
  if (saved) ::setenv("XDG_RUNTIME_DIR", saved->c_str(), 1);
}

}  // namespace
}  // namespace pelora::tool_runtime
