/*
 * Path arithmetic on text alone, with the rules chosen by the style argument. Clean is the core:
 * Join and Dir send their result through it, and IsSafeRelativeSubpath judges the text Join gives.
 * On Windows the volume ("C:" or "\\host\share") is measured first with VolumeNameLength and set
 * apart, so that ".." and the search for the last element cannot eat into it. On Posix that length
 * is 0 and the same code runs unchanged.
 */
#include "runtime/paths.h"

namespace pelora::paths {

char Separator(PathStyle style) { return style == PathStyle::kWindows ? '\\' : '/'; }

bool IsSeparator(char c, PathStyle style) {
  return c == '/' || (style == PathStyle::kWindows && c == '\\');
}

namespace {

// A drive volume has exactly two characters and a missing one none, so a longer one can only be a
// \\host\share.
bool IsUNC(std::string_view vol) { return vol.size() > 2; }

}  // namespace

std::string VolumeName(std::string_view path, PathStyle style) {
  return std::string(path.substr(0, VolumeNameLength(path, style)));
}

std::string Clean(std::string_view original, PathStyle style) {
  const size_t vol_len = VolumeNameLength(original, style);
  std::string vol(original.substr(0, vol_len));
  std::string_view path = original.substr(vol_len);
  const char sep = Separator(style);
  if (path.empty()) {
    if (IsUNC(vol)) return FromSlash(vol, style);
    // "C:" becomes "C:.", the current folder of that drive, which is not its root "C:\".
    return vol + ".";
  }
  const bool rooted = IsSeparator(path[0], style);
  const size_t n = path.size();
  std::string out;
  out.reserve(n);
  size_t r = 0;
  size_t dotdot = 0;  // where ".." may no longer backtrack
  if (rooted) {
    out.push_back(sep);
    r = 1;
    dotdot = 1;
  }
  while (r < n) {
    if (IsSeparator(path[r], style)) {
      ++r;
    } else if (path[r] == '.' && (r + 1 == n || IsSeparator(path[r + 1], style))) {
      ++r;
    } else if (path[r] == '.' && path[r + 1] == '.' && (r + 2 == n || IsSeparator(path[r + 2], style))) {
      // The branch above took a "." that ends the path, so reading path[r + 1] stays in range.
      r += 2;
      // Drops the last element with its separator: for "a/b/../c", out is "a/b", w stops at 1, out
      // shrinks to "a" and ends as "a/c".
      if (out.size() > dotdot) {
        size_t w = out.size() - 1;
        while (w > dotdot && !IsSeparator(out[w], style)) --w;
        out.resize(w);
      } else if (!rooted) {
        // A relative path keeps a ".." it cannot resolve, and dotdot moves past it so that the
        // next one cannot remove it: "../../x" stays as it is. Under a root the ".." is dropped.
        if (!out.empty()) out.push_back(sep);
        out += "..";
        dotdot = out.size();
      }
    } else {
      // A rooted out starts as the separator itself, so another is needed only after a first
      // element.
      if ((rooted && out.size() != 1) || (!rooted && !out.empty())) out.push_back(sep);
      for (; r < n && !IsSeparator(path[r], style); ++r) out.push_back(path[r]);
    }
  }
  if (out.empty()) out = ".";
  return FromSlash(vol + out, style);
}

std::string Base(std::string_view path, PathStyle style) {
  if (path.empty()) return ".";
  while (!path.empty() && IsSeparator(path.back(), style)) path.remove_suffix(1);
  // Cut after the trailing separators: "C:\" shrinks to "C:", then to nothing, and so answers "\".
  path = path.substr(VolumeNameLength(path, style));
  size_t i = path.size();
  while (i > 0 && !IsSeparator(path[i - 1], style)) --i;
  path = path.substr(i);
  if (path.empty()) return std::string(1, Separator(style));
  return std::string(path);
}

std::string Dir(std::string_view path, PathStyle style) {
  const size_t vol_len = VolumeNameLength(path, style);
  std::string vol(path.substr(0, vol_len));
  size_t i = path.size();
  while (i > vol_len && !IsSeparator(path[i - 1], style)) --i;
  // The cut keeps the last separator, so "/a" leaves "/" and not an empty text; Clean drops it
  // elsewhere ("/a/b" gives "/a").
  std::string dir = Clean(path.substr(vol_len, i - vol_len), style);
  if (dir == "." && vol.size() > 2) return vol;  // UNC root
  return vol + dir;
}

std::string Ext(std::string_view path) {
  for (size_t i = path.size(); i > 0; --i) {
    const char c = path[i - 1];
    if (c == '/' || c == '\\') break;
    if (c == '.') return std::string(path.substr(i - 1));
  }
  return "";
}

std::string Join(const std::vector<std::string_view>& elems, PathStyle style) {
  std::string joined;
  bool any = false;
  for (std::string_view e : elems) {
    // Skipping empty elements keeps a relative path relative: "" and "a" give "a", not "/a".
    if (e.empty()) continue;
    if (any) joined.push_back(Separator(style));
    joined += e;
    any = true;
  }
  if (!any) return "";
  return Clean(joined, style);
}

bool IsAbs(std::string_view path, PathStyle style) {
  if (style == PathStyle::kPosix) return !path.empty() && path[0] == '/';
  const size_t l = VolumeNameLength(path, style);
  // "\foo" has no volume and "C:foo" no separator after it; both depend on a current drive or
  // folder, so neither is absolute.
  if (l == 0) return false;
  if (l > 2) return true;  // UNC
  path = path.substr(l);
  return !path.empty() && IsSeparator(path[0], style);
}

std::string ToSlash(std::string_view path, PathStyle style) {
  std::string out(path);
  if (style == PathStyle::kWindows) {
    for (char& c : out) {
      if (c == '\\') c = '/';
    }
  }
  return out;
}

std::string FromSlash(std::string_view path, PathStyle style) {
  std::string out(path);
  if (style == PathStyle::kWindows) {
    for (char& c : out) {
      if (c == '/') c = '\\';
    }
  }
  return out;
}

bool IsSafeRelativeSubpath(std::string_view base, std::string_view rel, PathStyle style) {
  if (rel.empty() || IsAbs(rel, style)) return false;
  const std::string joined = Join(base, rel, style);
  if (joined == base) return true;
  std::string prefix(base);
  // The separator stops a sibling from passing: with base "/a/b", "../bc" joins to "/a/bc", which
  // lacks the prefix "/a/b/". A root already ends in one.
  if (prefix.empty() || !IsSeparator(prefix.back(), style)) prefix += Separator(style);
  return joined.size() > prefix.size() && joined.compare(0, prefix.size(), prefix) == 0;
}

}  // namespace pelora::paths
