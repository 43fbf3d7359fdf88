/*
 * Decides which folders and file extensions a disk walk passes over, by comparing lower-cased
 * names and paths with fixed tables. SkipFolder joins the folder rules into one answer, while the
 * extension rule and the home-folder rule stand apart and have to be asked for separately. The
 * path style picks the separator and switches the rules for system folders under "/" on or off.
 * LocalDriveRoots supplies starting points and reuses the pruned-folder rule to drop mounts that
 * hold no user files.
 */
#include "indexing/walk/walk_rules.h"

#include <algorithm>
#include <array>
#include <cstdlib>

#include "runtime/text.h"
#include "foundation/utils/drives.h"

namespace pelora::indexing {
namespace {

// Entries must be in lower case, since IsSkipDirName lowers the folder's name before comparing and
// needs a whole-name match.
constexpr std::array<std::string_view, 34> kSkipDirNames = {
    "$recycle.bin", "recycled",     "system volume information", "recovery",  "windows",     "program files",
    "program files (x86)",          "programdata", "perflogs",   "inetcache", "node_modules", ".git",
    ".vscode",      ".idea",        "__pycache__", ".venv",      "venv",      ".cache",       "cache",
    "caches",       "code cache",   "gpucache",    "cache2",     "shadercache", "appdata",    ".android",
    ".trae",        ".trae-cn",     ".gradle",     ".m2",        ".cargo",    ".rustup",      ".nuget",
    ".pub-cache",
};

// Written with "\"; Posix style matches them with "/".
constexpr std::array<std::string_view, 15> kExcludedFragments = {
    "\\appdata\\local\\temp",
    "\\appdata\\local\\microsoft\\windows\\inetcache",
    "\\appdata\\local\\google\\chrome\\user data\\default\\cache",
    "\\appdata\\local\\microsoft\\edge\\user data\\default\\cache",
    "\\appdata\\local\\packages",
    "\\appdata\\local\\microsoft\\windows\\explorer",
    "\\appdata\\local\\crashdumps",
    "\\appdata\\local\\d3dscache",
    "\\appdata\\local\\fontcache",
    "\\appdata\\locallow",
    "\\appdata\\",
    "\\go\\pkg",
    "\\gopath\\pkg",
    "\\$recycle.bin",
    "\\system volume information",
};

constexpr std::array<std::string_view, 10> kSkipExtensions = {
    ".tmp", ".temp", ".log", ".bak", ".cache", ".thumbs.db", ".ds_store", ".swp", ".swo", "~",
};

// Top-level folders of "/" that hold no user files ("lib" stands for every "lib*").
constexpr std::array<std::string_view, 12> kPrunedTopLevel = {
    "proc", "sys", "dev", "run", "tmp", "var", "usr", "bin", "sbin", "boot", "etc", "snap",
};

// Compares case-sensitively, unlike the name tables. The prefix test takes in any name starting
// with "lib", so a top-level "library" is pruned too.
bool isPrunedTopName(std::string_view name) {
  if (name.starts_with("lib")) return true;
  return std::find(kPrunedTopLevel.begin(), kPrunedTopLevel.end(), name) != kPrunedTopLevel.end();
}

// Converted once, on the first call, and kept for the life of the program, so the returned
// reference stays valid and later calls pay nothing.
const std::vector<std::string>& posixFragments() {
  static const std::vector<std::string> frags = [] {
    std::vector<std::string> out;
    for (auto f : kExcludedFragments) {
      std::string s(f);
      std::replace(s.begin(), s.end(), '\\', '/');
      out.push_back(std::move(s));
    }
    return out;
  }();
  return frags;
}

}  // namespace

bool IsSkipDirName(std::string_view name) {
  const std::string lower = text::ToLower(name);
  return std::find(kSkipDirNames.begin(), kSkipDirNames.end(), std::string_view(lower)) != kSkipDirNames.end();
}

// A plain substring search, so a fragment without a closing separator also matches longer names:
// "\go\pkg" is found in "d:\go\pkgs\x".
bool isExcludedPath(std::string_view path, paths::PathStyle style) {
  const std::string lower = text::ToLower(path);
  if (style == paths::PathStyle::kWindows) {
    for (auto f : kExcludedFragments)
      if (lower.find(f) != std::string::npos) return true;
    return false;
  }
  for (const auto& f : posixFragments())
    if (lower.find(f) != std::string::npos) return true;
  return false;
}

bool isDeepResourceDir(std::string_view name, std::string_view rel, paths::PathStyle style) {
  if (text::ToLower(name) != "resources") return false;
  // Components are separators plus one: "a/b/c/resources" has three separators, giving 4, which is
  // deep; "a/b/resources" gives 3, which is not.
  size_t parts = 1;
  for (char c : rel)
    if (paths::IsSeparator(c, style)) ++parts;
  return parts > 3;
}

bool isSoftwareResourcePath(std::string_view path) {
  const std::string lower = text::ToLower(path);
  std::string_view prev;
  size_t start = 0;
  // Runs one step past the last character so that the final component is also closed and compared;
  // without it a path ending in "resources/app" would be missed.
  for (size_t i = 0; i <= lower.size(); ++i) {
    if (i < lower.size() && lower[i] != '\\' && lower[i] != '/') continue;
    std::string_view part(lower.data() + start, i - start);
    start = i + 1;
    // Leaves prev as it was, so a doubled separator does not part "resources" from "app".
    if (part.empty()) continue;
    if (prev == "resources" && part == "app") return true;
    prev = part;
  }
  return false;
}

bool IsSkipExtension(std::string_view lower_ext) {
  return std::find(kSkipExtensions.begin(), kSkipExtensions.end(), lower_ext) != kSkipExtensions.end();
}

bool IsPrunedSystemPath(std::string_view path, paths::PathStyle style) {
  if (style != paths::PathStyle::kPosix) return false;
  if (path.size() < 2 || path[0] != '/') return false;
  std::string_view name = path.substr(1);
  // Only the top-level folder itself matches. "/usr/" with its trailing slash fails here as
  // "/usr/share" does, which is why the path must be clean.
  if (name.find('/') != std::string_view::npos) return false;
  return isPrunedTopName(name);
}

bool IsUnderPrunedSystemPath(std::string_view path, paths::PathStyle style) {
  if (style != paths::PathStyle::kPosix) return false;
  if (path.size() < 2 || path[0] != '/') return false;
  std::string_view rest = path.substr(1);
  const size_t slash = rest.find('/');
  // For "/boot/efi" this tests "boot"; for "/boot" no slash is found and substr takes the whole
  // rest.
  return isPrunedTopName(rest.substr(0, slash));
}

bool IsHomeAppDataFolder(std::string_view path, paths::PathStyle style) {
  if (style == paths::PathStyle::kWindows) return false;
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  const size_t slash = path.rfind('/');
  if (slash == std::string_view::npos || slash + 1 >= path.size() || path[slash + 1] != '.') return false;
  const std::string_view parent = path.substr(0, slash);
  if (parent == "/root") return true;
  // Six is the length of "/home/". For "/home/ann/.cache" the parent "/home/ann" has no slash from
  // there on, so it counts as a home folder; "/home/ann/src" does not.
  if (parent.starts_with("/home/") && parent.size() > 6 && parent.find('/', 6) == std::string_view::npos) return true;
  const char* home = std::getenv("HOME");
  if (home == nullptr || *home == '\0') return false;
  std::string_view h(home);
  while (h.size() > 1 && h.back() == '/') h.remove_suffix(1);
  return h != "/" && parent == h;
}

bool SkipFolder(std::string_view path, std::string_view name, std::string_view rel, paths::PathStyle style) {
  return IsSkipDirName(name) || isExcludedPath(path, style) || isDeepResourceDir(name, rel, style) ||
         isSoftwareResourcePath(path) || IsPrunedSystemPath(path, style);
}

// Only the root's length is used, so the root may end in a separator or not: "/data/x" gives "x"
// for "/data" and for "/data/". The result points into `path` and must not outlive its characters.
std::string_view RelativeToRoot(std::string_view path, std::string_view root, paths::PathStyle style) {
  if (path.size() <= root.size()) return ".";
  std::string_view rest = path.substr(root.size());
  while (!rest.empty() && paths::IsSeparator(rest.front(), style)) rest.remove_prefix(1);
  return rest.empty() ? std::string_view(".") : rest;
}

std::vector<std::string> LocalDriveRoots() {
  std::vector<std::string> roots;
  const bool listed = foundation::DrivesListedByEnvironment();
  for (const auto& d : foundation::GetAllDrives()) {
    // When the environment lists the drives, that list is kept even for roots in pruned folders;
    // the filter applies only to drives found otherwise.
    if (d.Letter.empty() || (!listed && IsUnderPrunedSystemPath(d.Letter))) continue;
    roots.push_back(d.Letter);
  }
  return roots;
}

std::string FallbackDriveRoot(paths::PathStyle style) {
  return style == paths::PathStyle::kWindows ? "C:\\" : "/";
}

}  // namespace pelora::indexing
