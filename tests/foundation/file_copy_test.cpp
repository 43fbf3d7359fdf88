/*
 * Tests CopyFile in its two ways of writing: straight into the destination, or through a temporary
 * name that then takes the destination's place. Each test builds a small folder, copies, and
 * checks content, permissions or error text. Several also list the folder, since a leftover
 * temporary file would show up there. The last test covers symbolic links at either end of the
 * copy.
 */
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config/file_io.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// The names in a folder, to see that no temporary file is left behind.
std::vector<std::string> Names(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  // Directory iteration has no fixed order, so the names are sorted before being compared.
  std::sort(out.begin(), out.end());
  return out;
}

// Keeps only the permission bits and returns 0 when stat fails, so a missing file cannot match the
// modes expected here.
mode_t ModeOf(const fs::path& p) {
  struct stat st{};
  return ::stat(p.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0;
}

TEST(FileCopyTest, CopiesContentInPlaceOrThroughATemporaryName) {
  // Larger than one read of the copy, so the loop runs more than once.
  std::string big(3 * (1 << 20) + 17, 'x');
  // Puts a varying letter at every 4093rd byte. That step does not line up with power-of-two
  // blocks, so a repeated, swapped or lost block would change the content.
  for (size_t i = 0; i < big.size(); i += 4093) big[i] = static_cast<char>('a' + i % 26);
  struct Case {
    const char* name;
    std::string content;
    CopyOptions options;
  };
  const std::vector<Case> cases = {
      {"empty in place", "", {}},
      {"small in place", "hello", {.mode = 0600}},
      {"big in place, no sync", big, {.mode = 0640, .sync = false}},
      {"big through temp", big, {.mode = 0644, .through_temp = true}},
      {"link source refused only when asked", "abc", {.follow_source_link = false}},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    WriteFile(dir / "src" / "f", c.content);
    // CopyFile does not create missing folders, as the failure test below shows, so the
    // destination folder is made here.
    fs::create_directories(dir / "dst");
    const auto to = dir / "dst" / "f";
    ASSERT_TRUE(CopyFile((dir / "src" / "f").string(), to.string(), c.options));
    EXPECT_EQ(ReadFile(to), c.content);
    // The mode asked for is reduced by the process's umask: 0644 under a umask of 027 would end up
    // as 0640.
    EXPECT_EQ(ModeOf(to), c.options.mode & ~[] {
      // The mask can only be read by setting it, so it goes to 0 for a moment and is put back at
      // once. It applies to the whole process.
      const mode_t m = ::umask(0);
      ::umask(m);
      return m;
    }());
    EXPECT_EQ(Names(dir / "dst"), std::vector<std::string>{"f"});
  }
}

TEST(FileCopyTest, ReplacesAnExistingFileWhole) {
  for (bool through_temp : {false, true}) {
    SCOPED_TRACE(through_temp);
    TempDir dir;
    WriteFile(dir / "from", "new");
    // Longer than the new content on purpose. Writing in place without truncating would leave
    // "newolder and longer content".
    WriteFile(dir / "to", "an older and longer content");
    ASSERT_TRUE(CopyFile((dir / "from").string(), (dir / "to").string(), {.through_temp = through_temp}));
    EXPECT_EQ(ReadFile(dir / "to"), "new");
    EXPECT_EQ(Names(dir.path()), (std::vector<std::string>{"from", "to"}));
  }
}

TEST(FileCopyTest, FailuresNameTheStepAndThePathAndLeaveNoTemporaryFile) {
  struct Case {
    const char* name;
    bool through_temp;
    // Makes the folder ready; returns (from, to) below it.
    std::function<std::pair<fs::path, fs::path>(const fs::path&)> setup;
    std::string error;  // with "<dir>" for the folder
    bool not_exist;
  };
  const std::vector<Case> cases = {
      {"missing source", false,
       [](const fs::path& d) { return std::pair{d / "none", d / "to"}; },
       "open <dir>/none: no such file or directory", true},
      {"missing destination folder", false,
       [](const fs::path& d) {
         WriteFile(d / "from", "x");
         return std::pair{d / "from", d / "no" / "to"};
       },
       "open <dir>/no/to: no such file or directory", true},
      {"source is a folder", true,
       [](const fs::path& d) {
         fs::create_directories(d / "folder");
         return std::pair{d / "folder", d / "to"};
       },
       "read <dir>/folder: is a directory", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    TempDir dir;
    const auto [from, to] = c.setup(dir.path());
    // Taken after setup, so the later comparison shows only what the failed copy left behind, be
    // it a temporary file or an empty destination.
    const auto before = Names(dir.path());
    Status st = CopyFile(from.string(), to.string(), {.through_temp = c.through_temp});
    ASSERT_FALSE(st);
    std::string want = c.error;
    // The folder's name differs on each run, so the five characters of "<dir>" are swapped for the
    // real path.
    want.replace(want.find("<dir>"), 5, dir.str());
    EXPECT_EQ(st.error().Text(), want);
    // Callers can tell a missing path from other failures: both missing cases count as such, while
    // reading a folder does not.
    EXPECT_EQ(IsNotExist(st.error()), c.not_exist);
    EXPECT_EQ(Names(dir.path()), before);
  }
}

// A link planted at the destination is never written through, and a link as the source is refused
// when the caller asks so (a plugin package's files are copied that way).
TEST(FileCopyTest, LinksAreNotFollowedWhereRefused) {
  TempDir dir;
  WriteFile(dir / "from", "payload");
  WriteFile(dir / "victim", "untouched");
  fs::create_symlink(dir / "victim", dir / "to");
  Status st = CopyFile((dir / "from").string(), (dir / "to").string());
  ASSERT_FALSE(st);
  // There is only one link here. The text belongs to ELOOP, which Linux also returns when an open
  // that must not follow links meets one.
  EXPECT_EQ(st.error().Text(), "open " + (dir / "to").string() + ": too many levels of symbolic links");
  EXPECT_EQ(ReadFile(dir / "victim"), "untouched");
  // Through a temporary name the link itself is replaced by the copy.
  ASSERT_TRUE(CopyFile((dir / "from").string(), (dir / "to").string(), {.through_temp = true}));
  // Reading the path would follow a link, so content alone could not show that the link is gone.
  EXPECT_FALSE(fs::is_symlink(dir / "to"));
  EXPECT_EQ(ReadFile(dir / "to"), "payload");
  EXPECT_EQ(ReadFile(dir / "victim"), "untouched");

  fs::create_symlink(dir / "from", dir / "link");
  Status refused = CopyFile((dir / "link").string(), (dir / "out").string(), {.follow_source_link = false});
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(), "open " + (dir / "link").string() + ": too many levels of symbolic links");
  // The refusal comes before any destination file is created.
  EXPECT_FALSE(fs::exists(dir / "out"));
  // With default options a link as the source is followed, and the file it points to is copied.
  ASSERT_TRUE(CopyFile((dir / "link").string(), (dir / "out").string()));
  EXPECT_EQ(ReadFile(dir / "out"), "payload");
}

}  // namespace
}  // namespace pelora::foundation
