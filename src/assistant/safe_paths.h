// The path rules of the assistant's file tools. The model names paths; before any file is touched a
// path must lie inside the user's home folder (after its links are resolved), pass through no
// sensitive component (".ssh", "AppData", ".config", ...), and stay out of the program's protected
// folders (its data root and the folder of its secret key, which hold the protected API keys and the
// key that opens them). `read_file` alone may also read a file outside home that the main index holds.
//
// Paths compare exactly (names are case-sensitive here); "another drive" is any path outside home.
// The checks answer a resolved path; the tools then walk to it without following any link
// (tool_fs.h), so a link swapped in after the check makes the action fail instead of escaping.
//
// SafePaths is immutable after construction and safe for concurrent use.
#pragma once

#include <functional>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::assistant {

// Whether the main index holds a live record for exactly this path.
using IndexedFileCheck = std::function<bool(std::string_view path)>;

// Whether any component of the cleaned `path` (split at "/" and "\") equals, ignoring case, one of
// ".ssh", ".aws", ".gnupg", ".kube", ".docker", "AppData", "Application Data", "Cookies",
// "Local Settings", "Program Files", "Windows", "System32", ".config", ".local", ".cache", ".mozilla".
bool hitsSensitivePath(std::string_view path);

// The path with every link resolved; when it does not exist yet, its deepest existing folder resolved
// and the missing names joined to it. An entry that exists but cannot be resolved (a dangling or
// looping link) is an error: "cannot resolve symlinks for %s: %w".
Result<std::string> evalSymlinksSafe(std::string_view path);

// The lexical clean of a path: "." and ".." folded, repeated and trailing "/" dropped.
std::string CleanPath(std::string_view path);

// The user's home folder: $HOME when set, else the account's passwd entry; "" when neither.
std::string DefaultHomeDir();

class SafePaths {
 public:
  // `home` "" means no home: every rule refuses. `protected_roots` are refused with everything below
  // them, by their written and their resolved form.
  explicit SafePaths(std::string home, std::vector<std::string> protected_roots = {});

  const std::string& Home() const { return home_; }

  // Blank refused; a relative path is taken below home; the cleaned path must be home or below it.
  bool isSafeManagedPath(std::string_view path) const;

  // The resolved path a tool acts on, or nullopt: inside home (isSafeManagedPath), not sensitive and
  // not protected both as written and once its links are resolved, and still inside home then.
  std::optional<std::string> resolveSafePath(std::string_view path) const;

  // The entry `create_file` and `delete_file` act on and the confirmation shows: the path with its
  // folder's links resolved but not a link in its last name (a link is the entry, never its target).
  // nullopt unless resolveSafePath accepts the path and the entry itself is inside home, not
  // sensitive and not protected.
  std::optional<std::string> resolveEntryPath(std::string_view path) const;

  // The second chance of `read_file`: an absolute path, not sensitive or protected, that `indexed`
  // holds exactly as cleaned; its links resolved, still not sensitive or protected.
  std::optional<std::string> resolveIndexedReadPath(std::string_view path, const IndexedFileCheck& indexed) const;

  // Whether `path` (cleaned) is a protected root or lies below one.
  bool isProtected(std::string_view path) const;

 private:
  bool insideHome(std::string_view cleaned) const;

  std::string home_;       // cleaned, as given
  std::string home_real_;  // its links resolved (same as home_ when it has none)
  std::vector<std::string> protected_;  // cleaned and resolved forms
};

// Whether `path` is `root` or lies below it (both cleaned, compared exactly).
bool IsWithin(std::string_view root, std::string_view path);

}  // namespace pelora::assistant
