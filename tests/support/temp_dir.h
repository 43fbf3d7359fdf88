// A fresh folder under the system's temporary folder, removed with everything in it when the object
// goes away. Every test that touches disk makes its own.
#pragma once

#include <filesystem>
#include <string>

namespace pelora::testing {

class TempDir {
 public:
  TempDir();
  ~TempDir();
  TempDir(const TempDir&) = delete;
  TempDir& operator=(const TempDir&) = delete;

  const std::filesystem::path& path() const { return path_; }
  std::string str() const { return path_.string(); }
  // `rel` below the folder.
  std::filesystem::path operator/(const std::string& rel) const { return path_ / rel; }

 private:
  std::filesystem::path path_;
};

// Writes `content` to `path`, creating parent folders.
void WriteFile(const std::filesystem::path& path, const std::string& content);
// The whole content of `path` ("" when it cannot be read).
std::string ReadFile(const std::filesystem::path& path);

}  // namespace pelora::testing
