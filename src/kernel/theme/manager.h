// Themes: named sets of CSS custom properties ("--primary-color" ...) that the front end applies to
// its pages. One folder per theme in the themes folder holds its "theme.json"; ".current_theme" there
// holds the chosen id, so the choice survives restarts. Two themes are built in: "baidu" (shown as
// "简约2026") and "nova" (dark, with the full-window start page, layout "start").
//
// The kernel makes the Manager at boot over the data root's "themes" folder, loads it once
// (LoadThemes) and hands it out as a ThemeManagerPort. Later edits of theme files take effect at the
// next start; only ApplyTheme changes state afterwards.
//
// Thread safety: every operation may be called from any thread; one reader-writer lock serialises
// LoadThemes and ApplyTheme against each other and against the getters.
#pragma once

#include <map>
#include <memory>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::kernel::theme {

using Variables = std::map<std::string, std::string>;

// The content of "theme.json", and the record the front end receives.
struct ThemeConfig {
  std::string ID;
  std::string Name;
  std::string Version;
  std::string Description;
  std::string Author;
  std::string Preview;
  std::string Layout;  // "start" selects the full-window start page; omitted from JSON when empty
  std::optional<Variables> Vars;  // null in JSON when the file had none

  bool operator==(const ThemeConfig&) const = default;
};

// {"id","name","version","description","author","preview"[,"layout"],"variables"}, in that order,
// the variables sorted by name.
nlohmann::ordered_json ToJson(const ThemeConfig& t);
// Missing keys and null read as empty; unknown keys are ignored; a value of another type is an error.
Status FromJson(const nlohmann::json& j, ThemeConfig* out);
// "theme.json" as the manager writes it: two-space indentation, no line end after the last brace.
std::string ThemeFileText(const ThemeConfig& t);

// The built-in themes ("baidu" or "nova"); an empty record for any other id.
ThemeConfig BuiltinTheme(std::string_view id);

inline constexpr std::string_view kDefaultThemeID = "baidu";
inline constexpr std::string_view kCurrentThemeFile = ".current_theme";
inline constexpr std::string_view kThemeFile = "theme.json";

// What the bound theme service uses.
class ThemeManagerPort {
 public:
  virtual ~ThemeManagerPort() = default;
  // Makes `id` current and stores it in ".current_theme" (a failed write is logged; the choice
  // still holds for this run). Error "theme not found: <id>"; then nothing changes.
  virtual Result<ThemeConfig> ApplyTheme(std::string_view id) = 0;
  // Error "current theme not found: <id>" when the current id is not filed.
  virtual Result<ThemeConfig> GetCurrentTheme() = 0;
  // The current theme's variables; nullopt when the current id is not filed or it has none.
  virtual std::optional<Variables> GetCurrentVariables() = 0;
  // Every filed theme, ordered by id.
  virtual std::vector<ThemeConfig> ListThemes() = 0;
};

class Manager final : public ThemeManagerPort {
 public:
  // Current id "baidu", no themes until LoadThemes. `logger` may be null.
  Manager(std::string themes_dir, std::shared_ptr<foundation::Logger> logger);

  // Creates the themes folder, files every sub-folder's "theme.json" under its "id" (a file that
  // cannot be read or decoded costs only its own theme, with a warning), creates the built-in themes
  // when none loaded or ensures them otherwise (the name of "baidu", the retired "baidu-dark" removed,
  // the four semantic colour tokens added where missing), then reads ".current_theme". Errors:
  // "create themes directory: ..." and "read themes directory: ...".
  Status LoadThemes();

  Result<ThemeConfig> ApplyTheme(std::string_view id) override;
  Result<ThemeConfig> GetCurrentTheme() override;
  std::optional<Variables> GetCurrentVariables() override;
  std::vector<ThemeConfig> ListThemes() override;

  const std::string& ThemesDir() const { return dir_; }

 private:
  void createBuiltin(std::string_view id) REQUIRES(mu_);
  void ensureBuiltins() REQUIRES(mu_);
  void removeRetiredDark() REQUIRES(mu_);
  Status saveTheme(const ThemeConfig& t) REQUIRES(mu_);

  std::string dir_;
  std::shared_ptr<foundation::Logger> logger_;
  // Guards the fields below.
  pelora::SharedMutex mu_;
  std::string current_ GUARDED_BY(mu_);
  std::map<std::string, ThemeConfig, std::less<>> themes_ GUARDED_BY(mu_);
  // The folder (a name in dir_) each filed theme was loaded from.
  std::map<std::string, std::string, std::less<>> loaded_from_ GUARDED_BY(mu_);
};

}  // namespace pelora::kernel::theme
