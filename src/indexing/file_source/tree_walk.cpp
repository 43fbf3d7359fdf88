/*
 * Lists one folder completely, sorts the list, then reports each entry and descends into folders
 * before moving to the next. WalkTree checks and reports the root, and WalkBelow recurses through
 * the rest. A false result means only that the visitor stopped, and it passes straight up through
 * every level.
 */
#include "indexing/file_source/tree_walk.h"

#include <algorithm>
#include <filesystem>
#include <system_error>
#include <utility>
#include <vector>

namespace pelora::indexing {

namespace {

namespace fs = std::filesystem;

std::string JoinChild(const std::string& dir, const std::string& name) {
  // Keeps the root "/" from giving "//etc".
  if (!dir.empty() && dir.back() == '/') return dir + name;
  return dir + "/" + name;
}

// Walks the entries below `dir`; false when the walk was stopped.
bool WalkBelow(const std::string& dir,
               const std::function<WalkAction(const std::string& path, EntryKind kind)>& visit) {
  std::vector<std::pair<std::string, EntryKind>> entries;
  std::error_code ec;
  fs::directory_iterator it(dir, fs::directory_options::skip_permission_denied, ec);
  if (ec) return true;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    // Looks at the link itself, so a link to a folder becomes kOther and cannot lead the recursion
    // into a loop.
    const fs::file_type t = it->symlink_status(ec).type();
    if (ec) {
      ec.clear();
      continue;
    }
    const EntryKind kind = t == fs::file_type::directory ? EntryKind::kFolder
                           : t == fs::file_type::regular ? EntryKind::kFile
                                                         : EntryKind::kOther;
    entries.emplace_back(it->path().filename().string(), kind);
  }
  // Sorting is per folder, not by full path: "a", "a/x", "a-b" is the visiting order, though "a-b"
  // sorts before "a/x" as text.
  std::sort(entries.begin(), entries.end());
  for (const auto& [name, kind] : entries) {
    const std::string path = JoinChild(dir, name);
    const WalkAction a = visit(path, kind);
    if (a == WalkAction::kStop) return false;
    if (kind == EntryKind::kFolder && a == WalkAction::kContinue && !WalkBelow(path, visit)) return false;
  }
  return true;
}

}  // namespace

bool WalkTree(const std::string& root,
              const std::function<WalkAction(const std::string& path, EntryKind kind)>& visit) {
  std::error_code ec;
  if (!fs::is_directory(root, ec)) return true;
  const WalkAction a = visit(root, EntryKind::kFolder);
  if (a == WalkAction::kStop) return false;
  if (a == WalkAction::kSkipDir) return true;
  return WalkBelow(root, visit);
}

}  // namespace pelora::indexing
