// The folder and file rules of the bulk walk, as Windows tables and on this machine's paths.
#include <gtest/gtest.h>

#include "indexing/walk/index_strategy.h"
#include "indexing/walk/walk_rules.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

using paths::PathStyle;

// The whole name must match once case is ignored, so "node_modules2" is walked like any other
// folder.
TEST(WalkRules, SkipDirNamesCompareInLowerCase) {
  const struct {
    const char* name;
    bool skip;
  } cases[] = {
      {"Node_Modules", true}, {"node_modules", true}, {".GIT", true},          {"AppData", true},
      {"Program Files (x86)", true}, {"System Volume Information", true}, {"$Recycle.Bin", true},
      {"Code Cache", true},   {".pub-cache", true},   {"src", false},         {"node_modules2", false},
      {"Documents", false},   {"资料", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSkipDirName(c.name), c.skip) << c.name;
}

// Fragments are matched at any depth and without regard to case. A path that ends in the fragment
// counts too: "/home/u/go/pkg" is excluded with no separator after it. In Posix style a Windows
// path is one long name, so nothing in it matches.
TEST(WalkRules, ExcludedPathFragmentsInBothStyles) {
  const struct {
    const char* path;
    PathStyle style;
    bool excluded;
  } cases[] = {
      {"C:\\Users\\u\\AppData\\Local\\Temp", PathStyle::kWindows, true},
      {"C:\\Users\\u\\AppData\\Local\\Temp\\sub", PathStyle::kWindows, true},
      {"C:\\Users\\u\\APPDATA\\Roaming\\x", PathStyle::kWindows, true},  // "\AppData\" anywhere
      {"D:\\go\\pkg\\mod", PathStyle::kWindows, true},
      {"D:\\gopath\\pkg", PathStyle::kWindows, true},
      {"E:\\$RECYCLE.BIN\\S-1-5", PathStyle::kWindows, true},
      {"D:\\work\\go\\src", PathStyle::kWindows, false},
      {"D:\\work", PathStyle::kWindows, false},
      {"/home/u/go/pkg", PathStyle::kPosix, true},
      {"/home/u/Go/Pkg/mod", PathStyle::kPosix, true},
      {"/home/u/go/src", PathStyle::kPosix, false},
      {"/home/u/AppData/Local/Temp", PathStyle::kPosix, true},
      {"C:\\Users\\u\\AppData\\Local\\Temp", PathStyle::kPosix, false},  // "\" is no separator here
  };
  for (const auto& c : cases) EXPECT_EQ(isExcludedPath(c.path, c.style), c.excluded) << c.path;
}

// Depth is counted in the path relative to the root, the folder itself included. "a\b\c\Resources"
// has four components and is deep; "a\b\resources" has three and is not. Depth alone is not
// enough, as "res" at five shows.
TEST(WalkRules, DeepResourcesFolderCountsComponentsBelowTheRoot) {
  EXPECT_TRUE(isDeepResourceDir("Resources", "a\\b\\c\\Resources", PathStyle::kWindows));
  EXPECT_FALSE(isDeepResourceDir("resources", "a\\b\\resources", PathStyle::kWindows));
  EXPECT_TRUE(isDeepResourceDir("RESOURCES", "a/b/c/RESOURCES", PathStyle::kPosix));
  EXPECT_FALSE(isDeepResourceDir("resources", "a/b/resources", PathStyle::kPosix));
  EXPECT_FALSE(isDeepResourceDir("res", "a/b/c/d/res", PathStyle::kPosix));
}

// There is no style argument, so both separators split the path, even when mixed, and a doubled
// one leaves no empty element between the two names. "app" must come right after "resources" and
// be a whole element.
TEST(WalkRules, SoftwareResourcePathIsResourcesThenApp) {
  EXPECT_TRUE(isSoftwareResourcePath("E:\\Tools\\App\\resources\\app"));
  EXPECT_TRUE(isSoftwareResourcePath("E:\\Tools\\App\\Resources\\APP\\dist"));
  EXPECT_TRUE(isSoftwareResourcePath("/opt/Tool/resources//app"));
  EXPECT_TRUE(isSoftwareResourcePath("E:\\Tools/resources\\app"));
  EXPECT_FALSE(isSoftwareResourcePath("E:\\Tools\\resources\\apps"));
  EXPECT_FALSE(isSoftwareResourcePath("E:\\Tools\\app\\resources"));
}

// The extension is passed with its dot and in lower case, as Rec stores it too. A file without an
// extension passes "" and is not skipped.
TEST(WalkRules, SkipExtensions) {
  const struct {
    const char* ext;
    bool skip;
  } cases[] = {
      {".tmp", true},  {".temp", true}, {".log", true},  {".bak", true},  {".cache", true}, {".ds_store", true},
      {".swp", true},  {".swo", true},  {".db", false},  {"", false},     {".txt", false},  {".docx", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsSkipExtension(c.ext), c.skip) << c.ext;
}

// IsPrunedSystemPath compares the whole path: "/usr" is pruned but "/usr/local" is not, and
// "/home/tmp" only shares a name. A walk from "/" never gets below a pruned folder, but one that
// starts inside needs IsUnderPrunedSystemPath, which also looks at the parents.
TEST(WalkRules, PrunedSystemFoldersOfThisMachine) {
  for (const char* p : {"/proc", "/sys", "/dev", "/run", "/tmp", "/var", "/usr", "/lib", "/lib64", "/lib32",
                        "/bin", "/sbin", "/boot", "/etc", "/snap"})
    EXPECT_TRUE(IsPrunedSystemPath(p, PathStyle::kPosix)) << p;
  for (const char* p : {"/", "/home", "/media", "/mnt", "/opt", "/root", "/srv", "/usr/local", "/home/tmp"})
    EXPECT_FALSE(IsPrunedSystemPath(p, PathStyle::kPosix)) << p;
  EXPECT_TRUE(IsUnderPrunedSystemPath("/boot/efi", PathStyle::kPosix));
  EXPECT_TRUE(IsUnderPrunedSystemPath("/var/lib/docker", PathStyle::kPosix));
  EXPECT_FALSE(IsUnderPrunedSystemPath("/home/u", PathStyle::kPosix));
  EXPECT_FALSE(IsUnderPrunedSystemPath("/", PathStyle::kPosix));
  EXPECT_FALSE(IsPrunedSystemPath("C:\\Windows", PathStyle::kWindows));
  EXPECT_EQ(FallbackDriveRoot(PathStyle::kWindows), "C:\\");
  EXPECT_EQ(FallbackDriveRoot(PathStyle::kPosix), "/");
}

// HOME names a folder outside "/home" and "/root", so "/srv/people/ann/.mozilla" can match only
// through the variable, whose trailing slash must not matter. The dot folder has to sit directly
// in a home folder: "/home/.hidden" is one level too high, and "/home/bob/.cache/sub" one too low.
TEST(WalkRules, HomeApplicationDataIsADotFolderDirectlyInAHomeFolder) {
  ::setenv("HOME", "/srv/people/ann/", 1);
  const struct {
    const char* path;
    bool want;
  } cases[] = {
      {"/home/bob/.cache", true},       {"/root/.local", true},          {"/srv/people/ann/.mozilla", true},
      {"/home/bob/.config/", true},     {"/home/bob/Documents/.notes", false}, {"/home/.hidden", false},
      {"/home/bob/cache", false},       {"/data/.git", false},           {"/home/bob/.cache/sub", false},
      {"/srv/people/.x", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsHomeAppDataFolder(c.path, paths::PathStyle::kPosix), c.want) << c.path;
  EXPECT_FALSE(IsHomeAppDataFolder("C:\\Users\\bob\\.cache", paths::PathStyle::kWindows));
}

// The variable is removed at the end because ScopeAllFallsBackToTheSystemRootWhenNoDriveCanBeRead
// asks for the drives of this machine, and folders under "/tmp" would fail its last check.
TEST(WalkRules, DrivesListedInTheEnvironmentAreTheDrivesEvenUnderSystemFolders) {
  testing::TempDir a, b;  // under /tmp, a system folder that the walk never enters otherwise
  ::setenv("PELORA_DRIVES", (a.str() + ":" + b.str()).c_str(), 1);
  EXPECT_EQ(LocalDriveRoots(), (std::vector<std::string>{a.str(), b.str()}));
  ::unsetenv("PELORA_DRIVES");
}

// The arguments are the full path, the folder's name and its path below the root, and different
// rules read different ones. "Node_Modules" falls by its name, "Resources" by its depth of four,
// and "/proc" by its full path, which is why "/home/u/proc" is kept.
TEST(WalkRules, SkipFolderTakesTheFirstRuleThatHolds) {
  EXPECT_TRUE(SkipFolder("D:\\work\\Node_Modules", "Node_Modules", "work\\Node_Modules", PathStyle::kWindows));
  EXPECT_TRUE(SkipFolder("C:\\a\\b\\c\\Resources", "Resources", "a\\b\\c\\Resources", PathStyle::kWindows));
  EXPECT_FALSE(SkipFolder("C:\\a\\b\\resources", "resources", "a\\b\\resources", PathStyle::kWindows));
  EXPECT_TRUE(SkipFolder("/proc", "proc", "proc", PathStyle::kPosix));
  EXPECT_FALSE(SkipFolder("/home/u/proc", "proc", "home/u/proc", PathStyle::kPosix));
  EXPECT_FALSE(SkipFolder("/home/u/docs", "docs", "home/u/docs", PathStyle::kPosix));
}

TEST(WalkRules, RootsOfAPathRequest) {
  EXPECT_EQ(SplitRoots("D:\\a;E:\\b"), (std::vector<std::string>{"D:\\a", "E:\\b"}));
  // The text splits into four pieces at the semicolons. Two of them are blank and dropped, the
  // others trimmed.
  EXPECT_EQ(SplitRoots(" /home/a ; ;/home/b;"), (std::vector<std::string>{"/home/a", "/home/b"}));
  EXPECT_TRUE(SplitRoots("").empty());
  EXPECT_EQ(RelativeToRoot("/home/u/a/b", "/home/u"), "a/b");
  // The root "/" already ends in the separator, so cutting the root's length plus one more
  // character would lose the "a".
  EXPECT_EQ(RelativeToRoot("/a/b", "/"), "a/b");
  // The root relative to itself is ".", not an empty string.
  EXPECT_EQ(RelativeToRoot("/home/u", "/home/u"), ".");
}

TEST(WalkRules, ScopeAllFallsBackToTheSystemRootWhenNoDriveCanBeRead) {
  StrategyOptions none;
  // The drive list is supplied as a function, so the test can act as a machine with no readable
  // drive.
  none.drives = [] { return std::vector<std::string>{}; };
  EXPECT_EQ(ScopeAllRoots(none), (std::vector<std::string>{"/"}));
  StrategyOptions two;
  two.drives = [] { return std::vector<std::string>{"/", "/media/u/USB"}; };
  EXPECT_EQ(ScopeAllRoots(two), (std::vector<std::string>{"/", "/media/u/USB"}));
  // These are the real drives, so only what holds on any such machine is checked: absolute paths,
  // none of them in a pruned system folder.
  for (const auto& d : LocalDriveRoots()) {
    EXPECT_TRUE(d.starts_with("/")) << d;
    EXPECT_FALSE(IsUnderPrunedSystemPath(d)) << d;
  }
}

}  // namespace
}  // namespace pelora::indexing
