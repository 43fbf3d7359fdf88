/*
 * Checks which paths a PathFilter ignores, in Windows and in Posix style. Each test builds a
 * filter for one style, may load skip roots or wildcard rules, and asks ShouldIgnore about a table
 * of paths through the helper Expect. The tables pair each match with near misses, so that a rule
 * that grows too wide fails as clearly as one that stops working. The last test changes the rules
 * from a second thread while the first keeps asking.
 */
#include "indexing/file_source/path_filter.h"

#include <gtest/gtest.h>

#include <thread>

namespace pelora::indexing {
namespace {

constexpr auto W = paths::PathStyle::kWindows;
constexpr auto P = paths::PathStyle::kPosix;

struct Case {
  const char* path;
  bool ignored;
};

// Uses EXPECT rather than ASSERT, so one wrong path does not hide the rest of the table, and
// prints the path because the line number is the same for each case.
void Expect(const PathFilter& f, std::initializer_list<Case> cases) {
  for (const auto& c : cases) EXPECT_EQ(f.ShouldIgnore(c.path), c.ignored) << c.path;
}

// Without rules the empty path is already ignored and an ordinary document is not. Loading a skip
// root elsewhere must leave that document visible.
TEST(PathFilterTest, FreshFilterIgnoresOnlyNoise) {
  PathFilter f(W);
  Expect(f, {
                {"", true},
                {"C:\\Users\\a\\Documents\\report.docx", false},
            });
  f.SetSkipRoots({"C:\\App"});
  Expect(f, {{"C:\\Users\\a\\Documents\\report.docx", false}});
}

TEST(PathFilterTest, SkipRootsWindows) {
  PathFilter f(W);
  // The trailing separator of "C:\App\" is not part of the match, since "c:\app" itself must be
  // ignored. The comparison ends at an element border, which keeps "c:\apple" out.
  f.SetSkipRoots({"C:\\App\\", "C:\\", "C:", "  "});
  Expect(f, {
                {"c:\\app", true},
                {"C:\\APP\\data\\x.txt", true},
                {"c:\\app/x", true},
                {"c:\\apple\\x.txt", false},
                {"C:\\other\\x.txt", false},  // "C:\" and "C:" were dropped, not turned into "ignore everything"
            });
}

TEST(PathFilterTest, SkipRootsPosix) {
  PathFilter f(P);
  // The blanks around the first root are trimmed. Untrimmed, it would match neither "/home/u/App"
  // nor anything below it.
  f.SetSkipRoots({" /home/u/App/ ", "/", ""});
  Expect(f, {
                {"/home/u/App", true},
                {"/home/u/App/data/x.txt", true},
                {"/home/u/app/x.txt", false},  // another folder on a case-sensitive file system
                {"/home/u/Apple/x.txt", false},
                {"/home/u/App\\x", false},  // a backslash is part of a Posix name
                {"/etc/x.txt", false},      // "/" was dropped
            });
}

TEST(PathFilterTest, JournalFolderNamesResourcesAppAndExtensionsWindows) {
  PathFilter f(W);
  // These rules hold with no setter called. The extension starts at the last dot: "libx.so" is
  // ignored, "libx.so.1" is not, and a file named just "tmp" has no extension at all. The app rule
  // needs "resources" directly followed by a whole element "app".
  Expect(f, {
                {"D:\\db\\main.sqlite-journal", true},
                {"D:\\db\\X-JOURNAL", true},
                {"D:\\Work\\Node_Modules\\a.js", true},
                {"C:\\Program Files (x86)\\t\\readme.txt", true},
                {"D:\\work\\node_modules2\\a.js", false},
                {"E:\\tolvane-pelora\\data\\x.txt", true},
                {"D:\\Tools\\Foo\\resources\\app\\main.js", true},
                {"D:\\Tools\\Foo\\resources\\application\\main.js", false},
                {"D:\\app\\resources\\x", false},
                {"D:\\a\\NOTES.TMP", true},
                {"D:\\a\\.log", true},
                {"D:\\a\\archive.tar.gz", false},
                {"D:\\a\\tmp", false},
                {"D:\\a\\libx.so.1", false},
                {"D:\\a\\libx.so", true},
                {"D:\\a\\b/.git/config", true},  // "/" separates in Windows paths too
            });
}

TEST(PathFilterTest, JournalFolderNamesResourcesAppAndExtensionsPosix) {
  // Built-in names and extensions ignore case in Posix style too, unlike the skip roots, which
  // tell "App" from "app" there.
  PathFilter f(P);
  Expect(f, {
                {"/data/db/main.sqlite-journal", true},
                {"/data/db/X-JOURNAL", true},
                {"/home/u/Work/Node_Modules/a.js", true},
                {"/home/u/work/node_modules2/a.js", false},
                {"/opt/Foo/resources/app/main.js", true},
                {"/opt/Foo/resources/application/main.js", false},
                {"/app/resources/x", false},
                {"/home/u/NOTES.TMP", true},
                {"/home/u/.log", true},
                {"/home/u/archive.tar.gz", false},
                {"/home/u/tmp", false},
                {"/usr/lib/libx.so.1", false},
                {"/home/u/.cache/x/.git/HEAD", true},
                {"/home/u/a\\node_modules\\b.js", false},  // one Posix name holding backslashes
                {"/home/u/Downloads/report.pdf", false},
            });
}

TEST(PathFilterTest, WildcardRulesWindows) {
  PathFilter f(W);
  // A rule may span two elements, as "Build\Out" does, and is trimmed first. "?" stands for
  // exactly one character, so "temp?" takes "temp1" but not "temp12".
  f.SetCustomRules({"*.bak", "temp?", " Build\\Out ", "a+b", "   ", ""});
  EXPECT_EQ(f.CustomRuleCount(), 4u);  // the blank rules are dropped
  Expect(f, {
                {"d:\\w\\a.bak", true},
                {"d:\\w\\old.bak\\keep.txt", true},
                {"d:\\temp1\\x.txt", true},
                {"d:\\temp12\\x.txt", false},
                {"D:\\proj\\build\\out\\a.txt", true},
                {"D:\\proj\\build\\output\\a.txt", false},
                {"d:\\x\\a+b\\c.txt", true},
                {"d:\\x\\aab\\c.txt", false},
            });
}

TEST(PathFilterTest, WildcardRulesPosix) {
  PathFilter f(P);
  // Custom rules ignore case in this style as well: "*.bak" takes "a.BAK" and "Build/Out" takes
  // "build/out".
  f.SetCustomRules({"*.bak", "temp?", "Build/Out", "a+b", "(x|y)[z]"});
  Expect(f, {
                {"/w/a.BAK", true},
                {"/w/old.bak/keep.txt", true},
                {"/temp1/x.txt", true},
                {"/temp12/x.txt", false},
                {"/proj/build/out/a.txt", true},
                {"/x/a+b/c.txt", true},
                {"/x/aab/c.txt", false},
                {"/x/(x|y)[z]/c.txt", true},  // expression characters of a rule stand for themselves
                {"/x/x/c.txt", false},
            });
}

// A lone star is a valid rule, not dropped like a blank one, and it reaches bare names and paths
// written in the other style.
TEST(PathFilterTest, SingleStarIgnoresEveryPath) {
  for (auto style : {W, P}) {
    PathFilter f(style);
    f.SetCustomRules({"*"});
    Expect(f, {{"C:\\Users\\a\\report.docx", true}, {"/home/u/report.docx", true}, {"x", true}});
  }
}

TEST(PathFilterTest, RulesAreReplacedWhole) {
  PathFilter f(P);
  f.SetCustomRules({"*.bak"});
  EXPECT_TRUE(f.ShouldIgnore("/w/a.bak"));
  // A second call leaves nothing of the first list in force. A caller that wants to add one rule
  // has to pass the old ones again.
  f.SetCustomRules({"*.old"});
  EXPECT_FALSE(f.ShouldIgnore("/w/a.bak"));
  EXPECT_TRUE(f.ShouldIgnore("/w/a.old"));
  f.SetSkipRoots({"/data"});
  f.SetSkipRoots({"/srv"});
  EXPECT_FALSE(f.ShouldIgnore("/data/x.txt"));
  EXPECT_TRUE(f.ShouldIgnore("/srv/x.txt"));
}

// The compiled rule is checked only for having been accepted; the matching itself goes through a
// filter. "Doc?" takes the element "docs" in the middle or at the end of a path, but neither
// "mydocs" nor "docs2".
TEST(PathFilterTest, CompiledRuleMatchesWholeElementsOnly) {
  auto re = compileWildcardRule("Doc?", P);
  ASSERT_TRUE(re.has_value());
  PathFilter f(P);
  f.SetCustomRules({"Doc?"});
  Expect(f, {{"/a/docs/x", true}, {"/a/mydocs/x", false}, {"/a/docs", true}, {"/a/docs2", false}});
}

// "*.bak" is in each list the writer sets, so a reader that ever saw an empty or half-built list
// between two sets would fail on "/w/a.bak". The thread is declared after the filter and the flag,
// so it is joined before they are destroyed.
TEST(PathFilterTest, ReadersRunWhileRulesChange) {
  PathFilter f(P);
  f.SetCustomRules({"*.bak"});
  std::atomic<bool> stop{false};
  std::jthread writer([&] {
    for (int i = 0; i < 500; ++i) {
      f.SetCustomRules({"*.bak", "x" + std::to_string(i)});
      f.SetSkipRoots({"/skip" + std::to_string(i)});
    }
    stop = true;
  });
  int seen = 0;
  while (!stop) {
    EXPECT_TRUE(f.ShouldIgnore("/w/a.bak"));
    EXPECT_FALSE(f.ShouldIgnore("/w/a.txt"));
    ++seen;
  }
  // Shows that the loop asked the filter at least once before the writer had finished.
  EXPECT_GT(seen, 0);
}

}  // namespace
}  // namespace pelora::indexing
