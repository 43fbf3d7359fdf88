// Checks on a path itself, the way the plugin folders' installer, rollback and retirement look at
// them: a final symbolic link is never followed, so a link is neither a folder nor what it names.
#pragma once

#include <sys/stat.h>

#include <string>

namespace pelora::market {

inline bool IsDirNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}

inline bool ExistsNoFollow(const std::string& path) {
  struct stat st{};
  return ::lstat(path.c_str(), &st) == 0;
}

}  // namespace pelora::market
