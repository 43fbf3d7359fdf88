/*
 * Turns a path given as text into an absolute path the caller may use, or refuses it. Paths are
 * first cleaned as plain text, then resolved through the file system, and the sensitive-name and
 * protected-root tests run both before and after that step, since a link can lead somewhere its
 * spelling does not show. The constructor prepares the home folder and the protected roots in
 * cleaned and link-resolved form, and the const methods only read them. Managed paths must stay
 * inside home, while indexed reads rely on a caller's check instead.
 */
#include "assistant/safe_paths.h"

#include <pwd.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>

#include <fmt/format.h>

#include "runtime/text.h"

namespace pelora::assistant {

namespace {

// Compared lower-cased. The last four are where Linux keeps what "AppData", "Local Settings" and
// "Cookies" hold on other systems: application settings, browser profiles, caches.
constexpr std::array<std::string_view, 16> kSensitiveNames = {
    ".ssh",    ".aws",          ".gnupg",         ".kube",          ".docker",  "appdata",
    "application data", "cookies", "local settings", "program files", "windows", "system32",
    ".config", ".local",        ".cache",         ".mozilla"};

bool sensitiveComponent(std::string_view part) {
  // The longest listed name, "application data", has 16 characters, so longer components cannot
  // match and skip the copy. A longer entry in the table needs this limit raised.
  if (part.empty() || part.size() > 16) return false;
  std::string lower(part);
  for (char& c : lower) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return std::find(kSensitiveNames.begin(), kSensitiveNames.end(), lower) != kSensitiveNames.end();
}

// On failure errno is left as realpath set it; evalSymlinksSafe reads it straight afterwards.
std::optional<std::string> realPath(const std::string& p) {
  char buf[PATH_MAX];
  if (::realpath(p.c_str(), buf) == nullptr) return std::nullopt;
  return std::string(buf);
}

std::string parentOf(const std::string& cleaned) {
  const size_t slash = cleaned.rfind('/');
  if (slash == std::string::npos) return ".";
  if (slash == 0) return "/";
  return cleaned.substr(0, slash);
}

std::string baseOf(const std::string& cleaned) {
  const size_t slash = cleaned.rfind('/');
  return slash == std::string::npos ? cleaned : cleaned.substr(slash + 1);
}

std::string joinPath(const std::string& dir, std::string_view name) {
  if (dir.empty()) return std::string(name);
  if (dir.back() == '/') return dir + std::string(name);
  return dir + "/" + std::string(name);
}

}  // namespace

// Works on the text alone and never returns an empty string, which lets callers use front() on the
// result. The parts are views into `path`.
std::string CleanPath(std::string_view path) {
  if (path.empty()) return ".";
  const bool rooted = path.front() == '/';
  std::vector<std::string_view> parts;
  size_t i = 0;
  while (i <= path.size()) {
    size_t j = path.find('/', i);
    if (j == std::string_view::npos) j = path.size();
    const std::string_view part = path.substr(i, j - i);
    if (part.empty() || part == ".") {
      // skipped
    } else if (part == "..") {
      // A ".." removes the name before it. With none left it is dropped under a root but kept in a
      // relative path: "/a/../../b" gives "/b", "a/../../b" gives "../b".
      if (!parts.empty() && parts.back() != "..") {
        parts.pop_back();
      } else if (!rooted) {
        parts.push_back(part);
      }
    } else {
      parts.push_back(part);
    }
    i = j + 1;
  }
  std::string out = rooted ? "/" : "";
  for (size_t k = 0; k < parts.size(); ++k) {
    if (k > 0) out.push_back('/');
    out.append(parts[k]);
  }
  if (out.empty()) return ".";
  return out;
}

// Expects both arguments cleaned. An empty root contains nothing.
bool IsWithin(std::string_view root, std::string_view path) {
  if (root.empty()) return false;
  if (path == root) return true;
  if (root == "/") return !path.empty() && path.front() == '/';
  // The slash after the prefix is what keeps "/home/ab" out of "/home/a".
  return path.size() > root.size() && path.substr(0, root.size()) == root && path[root.size()] == '/';
}

bool hitsSensitivePath(std::string_view path) {
  const std::string cleaned = CleanPath(path);
  size_t i = 0;
  const std::string_view s = cleaned;
  while (i <= s.size()) {
    // Backslashes split too, so a name written with them is still compared piece by piece.
    size_t j = s.find_first_of("/\\", i);
    if (j == std::string_view::npos) j = s.size();
    if (sensitiveComponent(s.substr(i, j - i))) return true;
    i = j + 1;
  }
  return false;
}

Result<std::string> evalSymlinksSafe(std::string_view path) {
  const std::string p(path);
  if (auto r = realPath(p)) return *r;
  // Saved at once because the lstat below may overwrite errno.
  const int first = errno;
  auto fail = [&](int err) -> Result<std::string> {
    return Fail(Error::WithCause(fmt::format("cannot resolve symlinks for {}: {}", p, std::strerror(err)),
                                 Error::New(std::strerror(err))));
  };
  struct stat st {};
  // Something is there but cannot be resolved (a dangling or looping link): never guess past it.
  if (::lstat(p.c_str(), &st) == 0) return fail(first);
  if (first != ENOENT) return fail(first);
  // Names that do not exist yet cannot be links: resolve the deepest folder that exists and keep
  // the missing names after it.
  std::string cleaned = CleanPath(p);
  std::string rest = baseOf(cleaned);
  std::string dir = parentOf(cleaned);
  // For "/home/u/new/a.txt" where only "/home/u" exists, rest grows from "a.txt" to "new/a.txt"
  // before the folder resolves and the two are joined.
  while (true) {
    if (auto r = realPath(dir)) return joinPath(*r, rest);
    const int err = errno;
    // A folder that lstat finds but realpath reports as missing is a dangling link, so the walk
    // stops. "/" and "." are their own parents and would loop forever.
    if (err != ENOENT || ::lstat(dir.c_str(), &st) == 0 || dir == "/" || dir == ".") return fail(err);
    rest = baseOf(dir) + "/" + rest;
    dir = parentOf(dir);
  }
}

std::string DefaultHomeDir() {
  if (const char* h = std::getenv("HOME"); h != nullptr && *h != '\0') return h;
  struct passwd pw {};
  struct passwd* found = nullptr;
  std::array<char, 4096> buf{};
  if (::getpwuid_r(::geteuid(), &pw, buf.data(), buf.size(), &found) == 0 && found != nullptr && pw.pw_dir) {
    // The entry's strings live in buf; the conversion to std::string copies them before it goes.
    return pw.pw_dir;
  }
  return "";
}

SafePaths::SafePaths(std::string home, std::vector<std::string> protected_roots) {
  // A relative or empty home leaves home_ empty, and then isSafeManagedPath refuses every path.
  if (!home.empty() && home.front() == '/') {
    home_ = CleanPath(home);
    home_real_ = realPath(home_).value_or(home_);
  }
  for (const auto& root : protected_roots) {
    if (root.empty()) continue;
    const std::string c = CleanPath(root);
    protected_.push_back(c);
    // Both spellings are kept because isProtected is asked about paths before and after links are
    // resolved.
    if (auto r = realPath(c); r && *r != c) protected_.push_back(*r);
  }
}

bool SafePaths::insideHome(std::string_view cleaned) const {
  return IsWithin(home_, cleaned) || IsWithin(home_real_, cleaned);
}

bool SafePaths::isProtected(std::string_view path) const {
  const std::string c = CleanPath(path);
  return std::any_of(protected_.begin(), protected_.end(), [&](const std::string& root) { return IsWithin(root, c); });
}

// A textual test only: with home "/home/u", "../x" joins and cleans to "/home/x" and is refused.
bool SafePaths::isSafeManagedPath(std::string_view path) const {
  const std::string_view t = text::TrimSpace(path);
  if (t.empty() || home_.empty()) return false;
  const std::string p = t.front() == '/' ? CleanPath(t) : CleanPath(joinPath(home_, t));
  return IsWithin(home_, p);
}

std::optional<std::string> SafePaths::resolveSafePath(std::string_view path) const {
  if (!isSafeManagedPath(path)) return std::nullopt;
  const std::string_view t = text::TrimSpace(path);
  const std::string p = t.front() == '/' ? CleanPath(t) : CleanPath(joinPath(home_, t));
  if (hitsSensitivePath(p) || isProtected(p)) return std::nullopt;
  auto resolved = evalSymlinksSafe(p);
  if (!resolved) return std::nullopt;
  // Resolving may replace home_ with home_real_, so insideHome accepts either; a link leading out
  // of home fails here.
  if (hitsSensitivePath(*resolved) || isProtected(*resolved) || !insideHome(*resolved)) return std::nullopt;
  return *resolved;
}

// Yields the entry itself rather than its target: only the parent's links are followed, so a link
// keeps its own name. The resolveSafePath call still requires the target to pass.
std::optional<std::string> SafePaths::resolveEntryPath(std::string_view path) const {
  if (!resolveSafePath(path)) return std::nullopt;
  const std::string_view t = text::TrimSpace(path);
  const std::string p = t.front() == '/' ? CleanPath(t) : CleanPath(joinPath(home_, t));
  if (p == "/") return std::nullopt;
  auto parent = evalSymlinksSafe(parentOf(p));
  if (!parent) return std::nullopt;
  const std::string entry = joinPath(*parent, baseOf(p));
  if (hitsSensitivePath(entry) || isProtected(entry) || !insideHome(entry)) return std::nullopt;
  return entry;
}

std::optional<std::string> SafePaths::resolveIndexedReadPath(std::string_view path, const IndexedFileCheck& indexed) const {
  const std::string_view t = text::TrimSpace(path);
  if (t.empty() || !indexed) return std::nullopt;
  const std::string p = CleanPath(t);
  if (p.front() != '/' || hitsSensitivePath(p) || isProtected(p)) return std::nullopt;
  // Takes the place of the home test, so files outside home can pass. The callback sees the
  // cleaned path before links are resolved.
  if (!indexed(p)) return std::nullopt;
  auto resolved = evalSymlinksSafe(p);
  if (!resolved) return std::nullopt;
  if (hitsSensitivePath(*resolved) || isProtected(*resolved)) return std::nullopt;
  return *resolved;
}

}  // namespace pelora::assistant
