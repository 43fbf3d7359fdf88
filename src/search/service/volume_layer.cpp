/*
 * Answers the search service's questions about the disk from this machine through one shared
 * object. It holds no state, so a result depends only on the arguments and the system at that
 * moment.
 */
#include "search/service/volume_layer.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>

#include "foundation/utils/drives.h"

namespace pelora::search {
namespace {

class NativeLayer final : public VolumeLayer {
 public:
  paths::PathStyle Style() const override { return paths::NativeStyle(); }

  Probe Stat(const std::string& path) override {
    // errno is copied before the text is built, since later calls may overwrite it. Only ENOENT
    // counts as missing: a path that runs through a regular file fails with ENOTDIR and is
    // kUnreadable.
    struct stat st {};
    if (::stat(path.c_str(), &st) == 0) return {PathState::kExists, ""};
    const int err = errno;
    const std::string text = "stat " + path + ": " + std::strerror(err);
    return {err == ENOENT ? PathState::kMissing : PathState::kUnreadable, text};
  }

  foundation::CheckResult CheckContent(const std::string& path, int64_t limit) override {
    return foundation::CheckFileWithLimit(path, limit);
  }

  std::string DriveOf(const std::string& path) override { return foundation::GetDriveLetter(path); }

  bool IsRemovableDrive(const std::string& drive) override { return foundation::IsRemovableDrive(drive); }

  std::map<std::string, std::string> VolumeToDriveMap() override { return foundation::GetVolumeToDriveMap(); }

  std::string Absolute(const std::string& path) override {
    // An empty path stays empty instead of turning into the current directory or an error.
    if (path.empty()) return path;
    std::error_code ec;
    auto abs = std::filesystem::absolute(path, ec);
    if (ec) return path;
    return paths::Clean(abs.string());
  }
};

}  // namespace

std::shared_ptr<VolumeLayer> NativeVolumeLayer() {
  static const auto layer = std::make_shared<NativeLayer>();
  return layer;
}

}  // namespace pelora::search
