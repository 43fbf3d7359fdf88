// The embedding rules and the media kinds that the catch-up scan and the plugin paths ask.
#include <gtest/gtest.h>

#include <algorithm>
#include <cctype>
#include <random>
#include <set>
#include <string>
#include <vector>

#include "indexing/embedrules/embedrules.h"
#include "runtime/text.h"
#include "foundation/utils/media_kinds.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

using paths::PathStyle;

struct PathCase {
  const char* path;
  bool non_embeddable;
};

TEST(EmbedRules, NonEmbeddableWindowsPaths) {
  // The volume is set aside and the rest is split at "\", with the file's own name judged as well:
  // ".env" is refused for its leading dot. "." and ".." are skipped, not taken for hidden names.
  // In "D:/temp/a.txt" the rest is the single element "/temp/a.txt", which equals no blocked
  // folder.
  const PathCase cases[] = {
      {R"(C:\Users\u\.ssh\notes.txt)", true},
      {R"(D:\proj\.env)", true},
      {R"(D:\a\..\b.txt)", false},
      {R"(D:\Logs\x.txt)", true},
      {R"(D:\WeChat Files\a.docx)", true},
      {R"(E:\SteamApps\readme.txt)", true},
      {R"(D:/temp/a.txt)", false},  // split at "\" only
      {R"(D:\temp\a.txt)", true},
      {R"(\\server\share\docs\a.txt)", false},
      {R"(C:\Users\u\Documents\report.docx)", false},
      {R"(C:\Program Files (x86)\x\a.txt)", true},
      {R"(C:\.\a.txt)", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNonEmbeddablePath(c.path, PathStyle::kWindows), c.non_embeddable) << c.path;
}

TEST(EmbedRules, NonEmbeddablePosixPaths) {
  // In this style a backslash is an ordinary character, so "temp\a.txt" is one file name and not a
  // blocked folder.
  const PathCase cases[] = {
      {"/home/u/.ssh/notes.txt", true}, {"/srv/proj/.env", true},        {"/srv/a/../b.txt", false},
      {"/data/Logs/x.txt", true},       {"/data/node_modules/a.js", true}, {"/data/temp\\a.txt", false},
      {"/home/u/Documents/a.txt", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsNonEmbeddablePath(c.path, PathStyle::kPosix), c.non_embeddable) << c.path;
}

TEST(EmbedRules, ClassifyTable) {
  struct Case {
    const char* path;
    int64_t size;
    PathStyle style;
    Verdict want;
  };
  // The rows also pin which reason is given. A bare README or Makefile passes by its whole name,
  // having no extension. "clip.TS" passes as source code even though the media table further down
  // calls the same extension a video.
  const Case cases[] = {
      {R"(D:\docs\README)", 10, PathStyle::kWindows, {true, "ok"}},
      {R"(D:\docs\Makefile)", 10, PathStyle::kWindows, {true, "ok"}},
      {R"(D:\docs\README.rst)", 10, PathStyle::kWindows, {true, "ok"}},
      {R"(D:\docs\photo.png)", 10, PathStyle::kWindows, {false, "extension"}},
      {R"(D:\docs\a.txt)", 0, PathStyle::kWindows, {false, "empty"}},
      {R"(D:\docs\clip.TS)", 5, PathStyle::kWindows, {true, "ok"}},
      {R"(D:\logs\a.txt)", 5, PathStyle::kWindows, {false, "system_dir"}},
      {"/home/u/docs/README", 10, PathStyle::kPosix, {true, "ok"}},
      {"/home/u/docs/photo.png", 10, PathStyle::kPosix, {false, "extension"}},
      {"/home/u/docs/a.md", 0, PathStyle::kPosix, {false, "empty"}},
      {"/home/u/.cache/a.md", 3, PathStyle::kPosix, {false, "system_dir"}},
  };
  for (const auto& c : cases) {
    // A null scope leaves out the scope rule, so "out_of_scope" can't appear here. IsIndexablePath
    // has to give the same answer without the reason.
    EXPECT_EQ(Classify(c.path, c.size, nullptr, c.style), c.want) << c.path;
    EXPECT_EQ(IsIndexablePath(c.path, c.size, c.style), c.want.allowed) << c.path;
  }
}

// Names that are not ASCII: the two characters whose lower case is ASCII (U+0130 to "i", U+212A
// to "k") still reach the ASCII names; any other non-ASCII name matches none; hidden folders and
// invalid bytes are judged as before.
TEST(EmbedRules, NamesThatAreNotAscii) {
  struct Case {
    const char* path;
    int64_t size;
    Verdict want;
  };
  const Case cases[] = {
      {"/data/W\u0130NDOWS/a.txt", 5, {false, "system_dir"}},
      {"/data/WXWOR\u212A/a.txt", 5, {false, "system_dir"}},
      {"/data/WXWORK/a.txt", 5, {false, "system_dir"}},
      {"/data/文档/报告.txt", 5, {true, "ok"}},
      {"/data/临时/a.txt", 5, {true, "ok"}},
      {"/data/.隐藏/a.txt", 5, {false, "system_dir"}},
      {"/data/téмp/a.txt", 5, {true, "ok"}},
      {"/data/\xFFtemp/a.txt", 5, {true, "ok"}},
      {"/data/docs/MA\u212AEFILE", 5, {true, "ok"}},
      {"/data/docs/Make文件", 5, {false, "extension"}},
      {"/data/docs/a.\u212AT", 5, {true, "ok"}},
      {"/data/docs/a.ＴＸＴ", 5, {false, "extension"}},
      {"/data/docs/说明.MD", 5, {true, "ok"}},
      {"/data/docs/x.\u0130NI", 5, {true, "ok"}},
  };
  for (const auto& c : cases) EXPECT_EQ(Classify(c.path, c.size, nullptr, PathStyle::kPosix), c.want) << c.path;
}

// Every blocked folder and every embeddable extension in the letter cases and spellings a user's
// files carry: each exact name (any case, "i" written U+0130, "k" written U+212A) is found, and the
// names one letter longer or shorter, or with another first letter, are not.
std::vector<std::string> Spellings(std::string_view name) {
  // The name is taken as already lower case: it is returned unchanged as the first spelling and is
  // the base of the last two.
  std::string lower(name), upper(name), title(name), dotted, kelvin;
  for (char& c : upper) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
  for (size_t i = 0; i < title.size(); ++i) {
    // Raises the first letter and those after a space or a dot: "battle.net" becomes "Battle.Net"
    // and ".txt" becomes ".Txt". The "x" of "(x86)" follows a parenthesis and stays small.
    if (i == 0 || title[i - 1] == ' ' || title[i - 1] == '.') title[i] = static_cast<char>(std::toupper(static_cast<unsigned char>(title[i])));
  }
  // A name without an "i" comes out equal to the lower form, and likewise below for "k". Such
  // names are simply checked again.
  for (char c : lower) dotted += c == 'i' ? std::string("\u0130") : std::string(1, c);
  for (char c : lower) kelvin += c == 'k' ? std::string("\u212A") : std::string(1, c);
  return {lower, upper, title, dotted, kelvin};
}

// Entries must be in lower case, because the tests fold a name first and then look it up here. The
// plain form of the rules near the end reads this list too, so it has to agree with the names the
// classifier blocks.
const char* const kBlockedFolders[] = {
    "runtime_cache", "temp", "cache", "logs", "log", "appdata", "windows", "program files",
    "program files (x86)", "programdata", "$recycle.bin", "system volume information", "config.msi",
    "msocache", "recovery", "node_modules", "__pycache__", "site-packages", "venv", "wxwork", "wechat",
    "wechat files", "xwechat_files", "tencent files", "dingtalk", "cefcache", "webstorage", "steamapps",
    "wegameapps", "rail_apps", "wegame", "tencent games", "epic games", "gog games", "gog galaxy",
    "battle.net", "blizzard entertainment", "riot games", "ubisoft game launcher", "ea games",
    "origin games", "xboxgames"};
// Lower case with the leading dot, matching what is looked up: the lowered result of paths::Ext.
const char* const kEmbeddableExts[] = {
    ".txt", ".md",   ".markdown", ".rst",  ".go",   ".py",   ".js",   ".ts",   ".tsx",    ".jsx",  ".java",
    ".c",   ".cpp",  ".h",        ".hpp",  ".cs",   ".rs",   ".rb",   ".php",  ".swift",  ".kt",   ".scala",
    ".lua", ".r",    ".sql",      ".html", ".htm",  ".css",  ".scss", ".less", ".xml",    ".json", ".yaml",
    ".yml", ".toml", ".ini",      ".cfg",  ".conf", ".env",  ".sh",   ".bash", ".zsh",    ".bat",  ".ps1",
    ".dockerfile",   ".makefile", ".cmake", ".csv", ".tsv",  ".pdf",  ".doc",  ".docx",   ".rtf",  ".xls",
    ".xlsx", ".ppt", ".pptx",     ".wps",  ".et",   ".dps",  ".odt",  ".ods",  ".odp",    ".vue",  ".svelte",
    ".astro"};

TEST(EmbedRules, EveryNameInEverySpelling) {
  const std::set<std::string> blocked(std::begin(kBlockedFolders), std::end(kBlockedFolders));
  for (const char* f : kBlockedFolders) {
    for (const std::string& name : Spellings(f)) {
      EXPECT_EQ(Classify("/data/" + name + "/a.txt", 5, nullptr, PathStyle::kPosix), (Verdict{false, "system_dir"})) << name;
      EXPECT_EQ(Classify("D:\\" + name + "\\a.txt", 5, nullptr, PathStyle::kWindows), (Verdict{false, "system_dir"})) << name;
      // For "temp" these are "temps", "xtemp", "emp" and "zemp".
      for (const std::string& near : {name + "s", "x" + name, name.substr(1), "z" + name.substr(1)}) {
        std::string folded;
        for (char c : near) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // A near name may itself be blocked, as "log" plus "s" gives "logs", and one with a
        // leading dot would be refused as hidden. Neither could be expected to pass.
        if (near.empty() || near.front() == '.' || blocked.contains(folded)) continue;
        EXPECT_EQ(Classify("/data/" + near + "/a.txt", 5, nullptr, PathStyle::kPosix), (Verdict{true, "ok"})) << near;
      }
    }
  }
  const std::set<std::string> known(std::begin(kEmbeddableExts), std::end(kEmbeddableExts));
  for (const char* e : kEmbeddableExts) {
    for (const std::string& ext : Spellings(e)) {
      // The stem before the extension matters for ".env": standing alone it would be a hidden name
      // and give "system_dir" instead.
      EXPECT_EQ(Classify("/data/报告" + ext, 5, nullptr, PathStyle::kPosix), (Verdict{true, "ok"})) << ext;
      // For ".md" these are ".mdx", ".qmd" and ".m".
      for (const std::string& near : {ext + "x", ".q" + ext.substr(1), ext.substr(0, ext.size() - 1)}) {
        std::string folded;
        for (char c : near) folded += static_cast<char>(std::tolower(static_cast<unsigned char>(c)));
        // ".doc" plus "x" is ".docx", which is known and must be left out. The two bytes are the
        // first ones of U+0130 and U+212A in UTF-8; byte-wise folding can't turn those characters
        // into "i" or "k", so the lookup in the known set would not be reliable for them.
        if (known.contains(folded) || near.find('\xC4') != std::string::npos || near.find('\xE2') != std::string::npos) continue;
        EXPECT_EQ(Classify("/data/报告" + near, 5, nullptr, PathStyle::kPosix), (Verdict{false, "extension"})) << near;
      }
    }
  }
  for (const char* base : {"Dockerfile", "MAKEFILE", "readme", "License", "CHANGELOG", "READM\u212A"}) {
    // U+212A lowers to "k", so this one reads "readmk" and matches no base name. Comparing through
    // string_view compares the text, not the pointers.
    const bool known_base = std::string_view(base) != "READM\u212A";
    EXPECT_EQ(Classify(std::string("/data/") + base, 5, nullptr, PathStyle::kPosix).allowed, known_base) << base;
  }
}

TEST(EmbedRules, NegativeSizeIsReadFromDisk) {
  testing::TempDir dir;
  testing::WriteFile(dir / "full.txt", "hello");
  testing::WriteFile(dir / "empty.txt", "");
  // A size of -1 means unknown and sends the check to the file itself. A file that can't be found
  // is refused, just like one of zero bytes.
  EXPECT_TRUE(IsIndexablePath((dir / "full.txt").string(), -1));
  EXPECT_FALSE(IsIndexablePath((dir / "empty.txt").string(), -1));
  EXPECT_FALSE(IsIndexablePath((dir / "missing.txt").string(), -1));
  EXPECT_EQ(Classify((dir / "empty.txt").string(), -1, nullptr).reason, "empty");
  EXPECT_EQ(Classify((dir / "full.txt").string(), -1, nullptr).reason, "ok");
}

TEST(EmbedRules, WindowsScope) {
  // All three spellings meet in one root: case is lowered, "/" becomes "\" and the trailing
  // separator goes, after which the duplicates fall together.
  Scope s = CompileScope({R"(C:\Docs\)", "c:/docs", R"(C:\docs)"}, PathStyle::kWindows);
  EXPECT_EQ(s.Roots(), std::vector<std::string>{R"(c:\docs)"});
  EXPECT_TRUE(s.Contains(R"(C:\Docs\a.txt)"));
  EXPECT_TRUE(s.Contains(R"(c:\docs)"));
  // The match must end at a separator. "c:\docs2" begins with the text of the root, yet it is a
  // sibling folder.
  EXPECT_FALSE(s.Contains(R"(c:\docs2\a.txt)"));
  EXPECT_FALSE(s.Contains("   "));

  Scope drive = CompileScope({R"(C:\)"}, PathStyle::kWindows);
  // A drive root keeps its trailing backslash, unlike the folder above: without it "c:" would no
  // longer name the root of the drive.
  EXPECT_EQ(drive.Roots(), std::vector<std::string>{R"(c:\)"});
  EXPECT_TRUE(drive.Contains(R"(C:\any\where.txt)"));
  EXPECT_FALSE(drive.Contains(R"(D:\any\where.txt)"));

  // Entries that are blank or a lone separator yield no root. A scope without roots limits
  // nothing, so it contains any path asked of it here; callers must not read it as "nothing
  // allowed".
  Scope empty = CompileScope({"\\", "  ", ""}, PathStyle::kWindows);
  EXPECT_TRUE(empty.Empty());
  EXPECT_TRUE(empty.Contains(R"(Z:\x.txt)"));

  Scope bare = CompileScope({"C:"}, PathStyle::kWindows);
  // A drive letter without a separator means the current folder on that drive, hence the added
  // dot. It therefore doesn't cover files under the drive's root.
  EXPECT_EQ(bare.Roots(), std::vector<std::string>{"c:."});
  EXPECT_FALSE(bare.Contains(R"(C:\a.txt)"));

  // The folder, the size and the extension would all pass, so the refusal can come from the scope
  // alone.
  Verdict v = Classify(R"(D:\other\a.txt)", 5, &s, PathStyle::kWindows);
  EXPECT_EQ(v, (Verdict{false, "out_of_scope"}));
}

TEST(EmbedRules, PosixScope) {
  // Cleaning removes the trailing slash, the doubled slash and the "." element, so three inputs
  // again leave one root.
  Scope s = CompileScope({"/home/u/Docs/", "/home/u/Docs", "/home/u//Docs/./"}, PathStyle::kPosix);
  EXPECT_EQ(s.Roots(), std::vector<std::string>{"/home/u/Docs"});
  EXPECT_TRUE(s.Contains("/home/u/Docs/a.txt"));
  EXPECT_FALSE(s.Contains("/home/u/Docs2/a.txt"));
  EXPECT_FALSE(s.Contains("/home/u/docs/a.txt"));  // names keep their case
  // The root folder gives an empty scope here, whereas "C:\" in the Windows style stays as a root
  // of its own.
  EXPECT_TRUE(CompileScope({"/", " "}, PathStyle::kPosix).Empty());
}

TEST(MediaKinds, TableAsTheScanAsksIt) {
  struct Case {
    const char* ext;
    const char* kind;
  };
  // The lookup ignores case, surrounding spaces and whether the dot is there. An unknown or empty
  // extension, or a lone dot, gives an empty kind and no error.
  const Case cases[] = {{"TS", "video"}, {"ts", "video"},    {".Ts", "video"}, {".jpg", "image"}, {" .HEIC ", "image"},
                        {".flac", "audio"}, {".midi", "audio"}, {".txt", ""},     {"", ""},           {".", ""}};
  for (const auto& c : cases) EXPECT_EQ(foundation::MediaKindOf(c.ext), c.kind) << c.ext;
  // Unlike the lookup above, this argument is sensitive to case: "Image" and "image" name two
  // lists of different length.
  EXPECT_EQ(foundation::MediaExts("Image").size(), 48u);
  EXPECT_EQ(foundation::MediaExts("image").size(), 18u);
}

}  // namespace
}  // namespace pelora::indexing

namespace pelora::indexing {
namespace {

// The rules in their plainest form: every element split into its own lowered string and looked up.
bool PlainNonEmbeddable(std::string_view path, PathStyle style, const std::set<std::string>& folders) {
  // The volume is cut off first so that a server or share name isn't judged as a folder.
  std::string_view rest = path.substr(paths::VolumeName(path, style).size());
  const char sep = style == PathStyle::kWindows ? '\\' : '/';
  // Starts with one empty part so that back() is valid from the first character on.
  std::vector<std::string> parts(1);
  for (char c : rest) {
    if (c == sep) parts.emplace_back();
    else parts.back() += c;
  }
  for (const std::string& part : parts) {
    // Must come before the test for a leading dot, which would take "." and ".." for hidden
    // folders. Longer names such as "..." or "..x" are not exempt and count as hidden.
    if (part.empty() || part == "." || part == "..") continue;
    if (part.front() == '.' || folders.contains(text::ToLower(part))) return true;
  }
  return false;
}

// The order of the checks decides the reason: an empty photo in a temp folder reports
// "system_dir", not "empty" or "extension". There is no scope here, so it can be compared only
// with calls that pass none. It also treats a negative size as empty and never reads the disk, so
// the tests give it sizes of zero or more.
Verdict PlainClassify(std::string_view path, int64_t size, PathStyle style) {
  // Static, because the comparison below calls this hundreds of thousands of times and the sets
  // never change.
  static const std::set<std::string> folders(std::begin(kBlockedFolders), std::end(kBlockedFolders));
  static const std::set<std::string> exts(std::begin(kEmbeddableExts), std::end(kEmbeddableExts));
  static const std::set<std::string> bases = {"dockerfile", "makefile", "readme", "license", "changelog"};
  if (PlainNonEmbeddable(path, style, folders)) return {false, "system_dir"};
  if (size <= 0) return {false, "empty"};
  // Either match is enough: "a.dockerfile" passes by its extension, "Dockerfile" by its base name.
  if (!exts.contains(text::ToLower(paths::Ext(path))) && !bases.contains(text::ToLower(paths::Base(path, style)))) {
    return {false, "extension"};
  }
  return {true, "ok"};
}

// Translates the enum into the reason strings a Verdict carries, so the two interfaces can be
// compared and a failure prints words. The "?" after the switch equals none of those strings.
std::string ReasonOf(VerdictKind kind) {
  switch (kind) {
    case VerdictKind::kOk: return "ok";
    case VerdictKind::kSystemDir: return "system_dir";
    case VerdictKind::kEmpty: return "empty";
    case VerdictKind::kExtension: return "extension";
    case VerdictKind::kOutOfScope: return "out_of_scope";
  }
  return "?";
}

// The one-pass walk answers as the plain form over paths built from every kind of element, in both
// styles and both separators, with trailing and doubled separators.
TEST(EmbedRules, WalkAnswersAsThePlainForm) {
  // Heads with and without a volume: a folder put straight after "C:" forms a path with no
  // separator behind the drive, and "\\host\share\" has a volume longer than a drive letter.
  const std::vector<std::string> heads = {"", "/", "C:", "C:\\", "\\\\host\\share\\", "//host/share/", "\\", "./", "..\\"};
  // "\xC4" and "\xE2\x84" are the encodings of U+0130 and U+212A cut short, so a walk that looks
  // at the first byte must not read past the end or accept them. The blocked names stand next to
  // near misses such as "temps", "tem" and "LOGS.".
  const std::vector<std::string> folders = {
      "", ".", "..", "...", ".git", ".Hidden", "..x", "docs", "Temp", "TEMP", "tEmP", "temps", "tem", "AppData",
      "Program Files (x86)", "node_modules", "NODE_MODULES", "W\u0130NDOWS", "wxwor\u212A", "\u0130", "文档", "临时",
      ".隐藏", "téмp", "\xFFtemp", "temp\xFF", "\xC4", "\xE2\x84", "Log", "logs", "LOGS.", "x.log", "$Recycle.Bin",
      std::string(63, 'a'), std::string(64, 'l'), "c", "C"};
  const std::vector<std::string> files = {
      "a.txt", "A.TXT", "报告.Md", "x.\u212AT", "x.\u0130NI", "a.ＴＸＴ", "Makefile", "READM\u212A", "readme.",
      ".env", ".txt", "a.tar.gz", "noext", "a.", "a.dockerfile", "LICENSE", "a.b\\c", "a.b/c", "\xFF.txt",
      "a.txt\xFF", "", ".", ".."};
  const std::vector<std::string> tails = {"", "/", "\\", "\\\\"};
  const std::vector<std::string> seps = {"/", "\\", "/\\"};
  size_t checked = 0;
  for (PathStyle style : {PathStyle::kPosix, PathStyle::kWindows}) {
    for (const auto& head : heads) {
      for (const auto& folder : folders) {
        for (const auto& sep : seps) {
          for (const auto& file : files) {
            for (const auto& tail : tails) {
              const std::string path = head + folder + sep + file + tail;
              // Zero stops at the "empty" verdict; seven lets the same path go on to the extension
              // and base name.
              for (int64_t size : {0, 7}) {
                const Verdict plain = PlainClassify(path, size, style);
                // ASSERT ends the test at the first difference, where EXPECT could print one
                // failure for each of a great many paths.
                ASSERT_EQ(Classify(path, size, nullptr, style), plain) << path << " style " << static_cast<int>(style);
                ASSERT_EQ(ReasonOf(ClassifyKind(path, size, nullptr, style)), plain.reason) << path;
                ++checked;
              }
            }
          }
        }
        const std::string alone = head + folder;
        // Here the path ends in the folder itself. The size of 1 has no influence, since the
        // folder rule is checked before it and only that verdict is compared.
        ASSERT_EQ(IsNonEmbeddablePath(alone, style),
                  (PlainClassify(alone, 1, style) == Verdict{false, "system_dir"})) << alone;
      }
    }
  }
  // The tables give 2 x 9 x 37 x 3 x 23 x 4 x 2 = 367,632 comparisons. The floor leaves room to
  // trim them but fails if a loop runs empty.
  EXPECT_GT(checked, 100000u);
}

// A walk's classifier keeps the verdict of the last folder and of the extensions it met: every path,
// in runs of one folder, interleaved, shuffled and repeated, with and without a scope, answers as
// ClassifyKind answers it alone.
TEST(EmbedRules, AWalkAnswersEachPathAsClassifyKindAlone) {
  // The share without a trailing separator is deliberate input: joined with "docs" it reads
  // "\\host\sharedocs", so the folder's text becomes part of the share name. "share" and "share2"
  // differ only at the end, which a kept folder must notice.
  const std::vector<std::string> heads = {"", "/", "C:", "C:\\", "c:\\", "\\\\host\\share", "\\\\host\\share\\",
                                          "\\\\host\\share2\\", "//host/share/", "\\"};
  const std::vector<std::string> folders = {"",     "docs",  "Temp",      ".git",  "文档",   "W\u0130NDOWS",
                                            "temps", "..",    "node_modules", "docs2", "\xFFtemp", "."};
  std::vector<std::string> files = {"a.txt", "A.TXT", "报告.Md", "Makefile", "readme.", ".env", "noext", "a.",
                                    "x.\u212AT",  "a.jpg", "LICENSE", "", "temp", ".hidden.md",
                                    // Blocked names as the file's own name, in the spellings that lower into ASCII.
                                    "W\u0130NDOWS", "wxwor\u212A", "\u0130", "\u212Aeep", "Temp", "..", ".", "...",
                                    "\xC4", "\xE2\x84", "文档", "LOGS", "logs."};
  // More extensions than the classifier keeps.
  for (int i = 0; i < 40; ++i) files.push_back("f." + std::string(1, static_cast<char>('a' + i % 26)) + std::to_string(i));
  for (const char* ext : {".md", ".docx", ".py", ".rs", ".pdf", ".csv", ".vue", ".h", ".c", ".go"}) files.push_back(std::string("g") + ext);
  const std::vector<std::string> seps = {"/", "\\"};
  size_t checked = 0;
  for (PathStyle style : {PathStyle::kPosix, PathStyle::kWindows}) {
    std::vector<std::pair<std::string, int64_t>> walk;
    for (const auto& head : heads) {
      for (const auto& outer : folders) {
        for (const auto& inner : folders) {
          for (const auto& sep : seps) {
            for (size_t f = 0; f < files.size(); ++f) {
              // The size depends on the file's place in the list, so indexes 3, 10, 17 and so on
              // are empty. It is stored with the path and stays with it in every later ordering.
              walk.emplace_back(head + outer + sep + inner + sep + files[f], f % 7 == 3 ? 0 : 5);
            }
          }
        }
      }
    }
    std::vector<std::pair<std::string, int64_t>> interleaved;
    for (size_t stride = 0; stride < 3; ++stride) {
      // Takes entries 0, 3, 6 and so on, then 1, 4, 7, then 2, 5, 8, so each folder is left and
      // met again on a later pass.
      for (size_t i = stride; i < walk.size(); i += 3) interleaved.push_back(walk[i]);
    }
    std::vector<std::pair<std::string, int64_t>> shuffled = walk;
    // A fixed seed, so that a failing order can be run again.
    std::mt19937 rng(76);
    std::shuffle(shuffled.begin(), shuffled.end(), rng);
    std::vector<std::pair<std::string, int64_t>> backwards(walk.rbegin(), walk.rend());
    const Scope none;
    const Scope docs = CompileScope({style == PathStyle::kWindows ? "C:\\docs" : "/docs"}, style);
    // The cast gives the list one element type, as a bare nullptr next to the addresses would not
    // deduce. A null scope and one without roots are both tried.
    for (const Scope* scope : {static_cast<const Scope*>(nullptr), &none, &docs}) {
      for (const auto* order : {&walk, &interleaved, &shuffled, &backwards}) {
        // A new classifier for each order, so what it kept from one can't hide a mistake in the
        // next. The second round then starts with whatever the first one left behind, at a folder
        // other than the last one seen.
        WalkClassifier rules(scope, style);
        for (int round = 0; round < 2; ++round) {
          for (const auto& [path, size] : *order) {
            ASSERT_EQ(ReasonOf(rules.Kind(path, size)), ReasonOf(ClassifyKind(path, size, scope, style)))
                << path << " style " << static_cast<int>(style);
            ++checked;
          }
        }
      }
    }
  }
  EXPECT_GT(checked, 1000000u);
}

// Random paths in runs that share folders, alternate between two and jump, with names of every length
// around the word sizes the walk reads at once: each answers as ClassifyKind answers it alone.
TEST(EmbedRules, AWalkAnswersRandomPathsAsClassifyKindAlone) {
  const std::vector<std::string> heads = {"",        "/",           "C:",   "c:\\", "C:/", "\\\\h\\s\\", "\\\\h/s/",
                                          "//h/s/",  "\\\\h\\s",    "\\",   "\\/",  "./",  "..\\",       "Z:."};
  const std::vector<std::string> elements = {
      "docs", "Docs", "a", "文档", "项目12", "Temp", "TEMP", "temp2", ".git", ".", "..", "...", "node_modules",
      "W\u0130NDOWS", "wxwor\u212A", "WeChat Files", "Program Files (x86)", "x.y", "\xFF", "\xC4", "\xE2\x84",
      "logs", "battle.net", "LOG", "", "ok dir"};
  const std::vector<std::string> stems = {"", "a", "ab", "报告-123", "readme", "README", "Makefile", "LICENSE",
                                          "changelog", "x", ".", "..", ".hidden", "temp", "Logs", "\u212Aeep",
                                          "longer name than sixteen bytes", "1234567", "12345678", "123456789",
                                          // A name after a doubled separator, and one that makes "\\" a volume.
                                          "/.hidden", "\\.hidden", "/h", "/h/s", "/h\\s", "\\temp"};
  // Some entries contain separators and so move the folder boundary: "a" plus ".a/b" is the file
  // "b" inside "a.a" in the POSIX style, but a single element in the Windows style.
  const std::vector<std::string> exts = {"", ".txt", ".TXT", ".Md", ".md", ".docx", ".jpg", ".markdown",
                                         ".dockerfile", ".DockerFile", ".c", ".h", ".R", ".tar.gz", ".", "..",
                                         ".\u212At", ".\u0130ni", ".ＴＸＴ", ".md\xFF", ".ts", ".toml", ".xlsx",
                                         ".pptx", ".ps1", ".unknown", ".a/b", ".a\\b", "/", "\\", ".txt/", ".txt\\", "/s", ".ZSH", ".Yml"};
  const std::vector<std::string> seps = {"/", "\\"};
  std::mt19937 rng(2026);
  // Returns a reference into the given list, which must not be empty because its size is the
  // divisor.
  const auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  const auto folder = [&] {
    std::string f = pick(heads);
    // Zero to four elements, so a bare head with nothing after it also occurs as a folder.
    const size_t depth = rng() % 5;
    for (size_t d = 0; d < depth; ++d) f += pick(elements) + pick(seps);
    return f;
  };
  size_t checked = 0;
  for (PathStyle style : {PathStyle::kPosix, PathStyle::kWindows}) {
    const char* root = style == PathStyle::kWindows ? "C:\\docs" : "/docs";
    // Besides the plain root there is a network share and a root with non-ASCII letters. The same
    // list is compiled in both styles, where the separators mean different things.
    const Scope docs = CompileScope({root, "\\\\h\\s", "/a/文档"}, style);
    for (const Scope* scope : {static_cast<const Scope*>(nullptr), &docs}) {
      WalkClassifier rules(scope, style);
      std::vector<std::string> folders;
      for (int i = 0; i < 40; ++i) folders.push_back(folder());
      // Without the separator the file name grows onto the root: "/docs" plus "a.txt" is
      // "/docsa.txt", a neighbour that shares the prefix. The entry after it, "/docs/", gives a
      // file truly inside.
      folders.push_back(root);
      folders.push_back(std::string(root) + (style == PathStyle::kWindows ? "\\" : "/"));
      for (int i = 0; i < 60000; ++i) {
        // Mostly one folder at a time, sometimes two in turn, sometimes anywhere.
        const size_t run = rng() % 4;
        // The index moves on every 50 paths: 0 to 49 use folder 0, with folder 1 as the partner,
        // and 50 to 99 use folder 1. With 42 folders and 1,200 runs each folder returns many times
        // after others came between.
        const std::string& a = folders[(static_cast<size_t>(i) / 50) % folders.size()];
        const std::string& b = folders[(static_cast<size_t>(i) / 50 + 1) % folders.size()];
        // One draw in four picks any folder; another quarter takes the partner on even steps and
        // the current folder on odd ones; the remaining half stays in the current folder.
        std::string path = run == 0 ? pick(folders) : run == 1 && i % 2 == 0 ? b : a;
        path += pick(stems) + pick(exts);
        // Every eleventh path is empty, so a verdict on size falls in the middle of runs and must
        // not stick to the folder or the extension.
        const int64_t size = i % 11 == 0 ? 0 : 9;
        ASSERT_EQ(ReasonOf(rules.Kind(path, size)), ReasonOf(ClassifyKind(path, size, scope, style)))
            << path << " style " << static_cast<int>(style);
        ++checked;
      }
    }
  }
  // Two styles, two scopes and 60,000 paths each. The count is exact because no path is skipped.
  EXPECT_EQ(checked, 240000u);
}

}  // namespace
}  // namespace pelora::indexing
