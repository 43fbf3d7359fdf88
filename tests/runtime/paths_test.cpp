/*
 * Checks path handling for Windows and POSIX rules with fixed inputs and exact results. The style
 * is passed as an argument wherever the rules differ, so both sets run on any host. The tests go
 * from cleaning a path, through taking it apart and joining it, to deciding whether a relative
 * path stays under a base folder.
 */
#include <gtest/gtest.h>

#include "runtime/paths.h"

namespace pelora::paths {
namespace {

constexpr auto W = PathStyle::kWindows;
constexpr auto P = PathStyle::kPosix;

struct Case {
  const char* in;
  const char* want;
};

TEST(PathsTest, CleanWindows) {
  const Case cases[] = {
      {"", "."},
      {"C:", "C:."},
      {"C:\\", "C:\\"},
      {"C:/Users//a/./b/../c.txt", "C:\\Users\\a\\c.txt"},
      {"C:\\..\\x", "C:\\x"},
      {"a\\..\\..\\b", "..\\b"},
      {"\\\\host\\share\\dir\\..\\f", "\\\\host\\share\\f"},
      {"\\\\host\\share", "\\\\host\\share"},
      {"D:\\Docs\\", "D:\\Docs"},
  };
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, W), c.want) << c.in;
}

TEST(PathsTest, CleanPosix) {
  const Case cases[] = {{"", "."}, {"/", "/"}, {"//a//b/./../c/", "/a/c"}, {"/../x", "/x"}, {"a/../../b", "../b"}};
  for (const auto& c : cases) EXPECT_EQ(Clean(c.in, P), c.want) << c.in;
}

TEST(PathsTest, BaseDirExtWindows) {
  EXPECT_EQ(Base("C:\\Docs\\My_Report-2024 (final).docx", W), "My_Report-2024 (final).docx");
  EXPECT_EQ(Base("C:\\Docs\\", W), "Docs");
  EXPECT_EQ(Base("C:\\", W), "\\");
  EXPECT_EQ(Base("", W), ".");
  EXPECT_EQ(Dir("C:\\Docs\\a.txt", W), "C:\\Docs");
  EXPECT_EQ(Dir("C:\\a.txt", W), "C:\\");
  EXPECT_EQ(Dir("a.txt", W), ".");
  EXPECT_EQ(Dir("\\\\host\\share\\a.txt", W), "\\\\host\\share\\");
  EXPECT_EQ(Ext("C:\\Docs\\Thumbs.db"), ".db");
  // A dot in a folder name does not count. Ext takes no style and stops at either separator.
  EXPECT_EQ(Ext("C:\\dir.x\\README"), "");
  EXPECT_EQ(Ext("/home/u/dir.x/README"), "");
  EXPECT_EQ(Ext("archive.tar.gz"), ".gz");
  EXPECT_EQ(Ext(".bashrc"), ".bashrc");
}

TEST(PathsTest, VolumeAbsJoinSlash) {
  EXPECT_EQ(VolumeName("c:\\x", W), "c:");
  EXPECT_EQ(VolumeName("\\\\srv\\pub\\x", W), "\\\\srv\\pub");
  EXPECT_EQ(VolumeName("/x", P), "");
  EXPECT_TRUE(IsAbs("C:\\x", W));
  // A drive without a separator, or a separator without a drive, still depends on the current
  // folder or drive, so neither is absolute.
  EXPECT_FALSE(IsAbs("C:x", W));
  EXPECT_FALSE(IsAbs("\\x", W));
  EXPECT_TRUE(IsAbs("\\\\srv\\pub\\x", W));
  EXPECT_TRUE(IsAbs("/x", P));
  EXPECT_FALSE(IsAbs("x", P));
  EXPECT_EQ(Join("C:\\a", "b\\..\\c", W), "C:\\a\\c");
  EXPECT_EQ(Join("/a", "", P), "/a");
  // Joining nothing but empty parts gives an empty string, unlike Clean, which turns "" into ".".
  EXPECT_EQ(Join(std::vector<std::string_view>{"", ""}, P), "");
  EXPECT_EQ(ToSlash("C:\\a\\b", W), "C:/a/b");
  EXPECT_EQ(FromSlash("C:/a/b", W), "C:\\a\\b");
  EXPECT_EQ(FromSlash("a/b", P), "a/b");
}

TEST(PathsTest, SafeRelativeSubpath) {
  struct Case {
    std::string_view base, rel;
    PathStyle style;
    bool safe;
  };
  // What counts is where the path ends up: bin/../notes-plugin stays inside and passes, while
  // bin\..\..\x.exe resolves to C:\plugins\x.exe and is refused. The base "/" already ends in a
  // separator, so adding another before comparing prefixes would wrongly refuse x.
  const Case cases[] = {
      {"C:\\plugins\\vector", "vector-plugin.exe", PathStyle::kWindows, true},
      {"C:\\plugins\\vector", "bin\\x.exe", PathStyle::kWindows, true},
      {"C:\\plugins\\vector", ".", PathStyle::kWindows, true},  // the folder itself
      {"C:\\plugins\\vector", "", PathStyle::kWindows, false},
      {"C:\\plugins\\vector", "D:\\evil.exe", PathStyle::kWindows, false},  // drive letter
      {"C:\\plugins\\vector", "..\\rag\\x.exe", PathStyle::kWindows, false},
      {"C:\\plugins\\vector", "bin\\..\\..\\x.exe", PathStyle::kWindows, false},
      {"C:\\plugins\\vector", "..\\vector2\\x.exe", PathStyle::kWindows, false},  // a sibling sharing the prefix
      {"C:\\plugins\\vector", "..\\Vector\\x.exe", PathStyle::kWindows, false},  // case counts
      {"/data/plugins/notes", "notes-plugin", PathStyle::kPosix, true},
      {"/data/plugins/notes", "bin/../notes-plugin", PathStyle::kPosix, true},
      {"/data/plugins/notes", "/usr/bin/env", PathStyle::kPosix, false},
      {"/data/plugins/notes", "../notes-evil/x", PathStyle::kPosix, false},
      {"/", "x", PathStyle::kPosix, true},
  };
  for (const Case& c : cases) EXPECT_EQ(IsSafeRelativeSubpath(c.base, c.rel, c.style), c.safe) << c.base << " + " << c.rel;
}

}  // namespace
}  // namespace pelora::paths
