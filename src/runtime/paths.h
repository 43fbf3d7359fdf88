// Path arithmetic in the two styles the program meets: Windows paths ("C:\Users\a.txt", drive letters,
// "\" and "/" both separators, UNC "\\host\share") as the stored records and the rules written for them
// use, and Posix paths as this machine has. Pure functions on text; nothing here touches the disk.
// Cleaning, joining and splitting work lexically, one fixed rule per style (see each function).
#pragma once

#include <string>
#include <string_view>
#include <vector>

namespace pelora::paths {

enum class PathStyle { kWindows, kPosix };

// The style of this machine's paths.
constexpr PathStyle NativeStyle() { return PathStyle::kPosix; }

// The preferred separator of a style: '\' or '/'.
char Separator(PathStyle style = NativeStyle());
// True for a separator of the style ('\' and '/' on Windows, '/' on Posix).
bool IsSeparator(char c, PathStyle style = NativeStyle());

// The leading volume: "C:" for "C:\foo", "\\host\share" for a UNC path; "" on Posix and for paths without one.
std::string VolumeName(std::string_view path, PathStyle style = NativeStyle());
// The length of VolumeName, without building it: inline, as walks ask it once per file.
inline size_t VolumeNameLength(std::string_view p, PathStyle style = NativeStyle()) {
  if (style != PathStyle::kWindows) return 0;
  const auto sep = [](char c) { return c == '/' || c == '\\'; };
  if (p.size() >= 2 && p[1] == ':' && ((p[0] >= 'a' && p[0] <= 'z') || (p[0] >= 'A' && p[0] <= 'Z'))) return 2;
  // UNC: \\host\share
  if (p.size() >= 5 && sep(p[0]) && sep(p[1]) && !sep(p[2]) && p[2] != '.') {
    size_t n = 3;
    while (n < p.size() && !sep(p[n])) ++n;  // host
    if (n >= p.size() - 1) return 0;
    ++n;
    if (sep(p[n])) return 0;
    while (n < p.size() && !sep(p[n])) ++n;  // share
    return n;
  }
  return 0;
}

// The shortest equivalent path: repeated separators folded, "." removed, ".." resolved against the
// previous element (and dropped at a root), separators turned into the preferred one. "" becomes ".".
std::string Clean(std::string_view path, PathStyle style = NativeStyle());

// The last element, trailing separators removed first; "." for "", the separator for a root.
std::string Base(std::string_view path, PathStyle style = NativeStyle());

// All but the last element, cleaned; "." when there is no separator.
std::string Dir(std::string_view path, PathStyle style = NativeStyle());

// Everything from the last "." that follows the last "\" or "/", dot included; "" when there is none.
// Both separators count in both styles, as the stored records' extension rule says.
std::string Ext(std::string_view path);

// The non-empty elements joined with the separator, then cleaned; "" when all are empty.
std::string Join(const std::vector<std::string_view>& elems, PathStyle style = NativeStyle());
inline std::string Join(std::string_view a, std::string_view b, PathStyle style = NativeStyle()) {
  return Join(std::vector<std::string_view>{a, b}, style);
}

// True for an absolute path ("C:\x" or a UNC path on Windows, "/x" on Posix).
bool IsAbs(std::string_view path, PathStyle style = NativeStyle());

// True when `rel` stays inside the folder `base` (given cleaned): `rel` is not empty, not absolute,
// and `base` joined with it and cleaned is `base` itself or begins with `base` and a separator
// (exact comparison, letter case included). Nothing on disk is looked at: a link is not followed.
bool IsSafeRelativeSubpath(std::string_view base, std::string_view rel, PathStyle style = NativeStyle());

// Separators turned into "/" (Windows style) and back.
std::string ToSlash(std::string_view path, PathStyle style = NativeStyle());
std::string FromSlash(std::string_view path, PathStyle style = NativeStyle());

}  // namespace pelora::paths
