// The bound theme service: the theme manager's operations for the front end, and the start page's
// own background picture.
//
// The background lives in the data directory's "backgrounds" folder as "nova-bg" + the picture's
// lower-case extension (one file at most; names ending in ".tmp" there are never backgrounds) and
// reaches the page as a data URL.
//
// Thread safety: the theme operations are as safe as the manager's (fully); the background
// operations touch only the file system and take no lock, so two concurrent SetNovaBackground calls
// leave either picture.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "kernel/theme/manager.h"

namespace pelora::app {

// The largest background picture accepted: 20 MiB.
inline constexpr int64_t kMaxBackgroundBytes = 20 * 1024 * 1024;

class ThemeService {
 public:
  // `themes` may be null (then every theme operation fails with "theme manager not available" and
  // the list is empty); `data_dir` is the data directory ("" leaves no background folder: the
  // background operations fail or answer "").
  ThemeService(std::shared_ptr<kernel::theme::ThemeManagerPort> themes, std::string data_dir);

  Result<kernel::theme::ThemeConfig> GetCurrentTheme();
  Result<kernel::theme::ThemeConfig> ApplyTheme(std::string_view id);
  std::vector<kernel::theme::ThemeConfig> ListThemes();
  // The current variables; an empty map when there are none.
  kernel::theme::Variables GetCurrentVariables();

  // Makes the picture at `path` the background and answers its data URL. "" removes the background
  // (answer ""). Errors: "create backgrounds dir: ...", "background image not found: ...",
  // "image too large (max 20MB)" (also when the file grows past the limit while it is read),
  // "unsupported image type: <ext>" (allowed: .jpg .jpeg .png .bmp .gif .webp, any letter case),
  // "read background image: ...", "save background image: ...". The picture is written under a
  // ".tmp" name and renamed, and only then are other backgrounds removed: a failed save keeps the
  // earlier one.
  Result<std::string> SetNovaBackground(std::string_view path);
  // "data:<type>;base64,<content>" of the background; "" when there is none or it cannot be read.
  Result<std::string> GetNovaBackground();

 private:
  std::string backgroundsDir() const;
  // The names of "nova-bg.*" in the backgrounds folder, in name order.
  std::vector<std::string> backgroundNames() const;

  std::shared_ptr<kernel::theme::ThemeManagerPort> themes_;
  std::string data_dir_;
};

}  // namespace pelora::app
