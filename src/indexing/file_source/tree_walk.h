// A depth-first walk of a folder tree in lexical order (the folder first, then its entries sorted by
// name, each folder's tree before the next entry), as the watcher's registration and back-fill need
// it. Symbolic links are never followed; entries that cannot be read are passed over.
//
// Pure function of the disk; safe for concurrent use.
#pragma once

#include <functional>
#include <string>

namespace pelora::indexing {

enum class WalkAction {
  kContinue,  // go on (into the folder, when the entry is one)
  kSkipDir,   // for a folder: do not enter it; for a file: go on
  kStop,      // end the whole walk
};

enum class EntryKind { kFolder, kFile, kOther };

// Calls `visit` for `root` (a folder) and for every entry below it. Answers false when `visit`
// stopped the walk, true when it ran to the end (or `root` is not a readable folder).
bool WalkTree(const std::string& root,
              const std::function<WalkAction(const std::string& path, EntryKind kind)>& visit);

}  // namespace pelora::indexing
