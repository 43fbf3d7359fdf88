/*
 * Keeps the set of colour themes in memory, each mirrored by a JSON file in its own folder, and
 * remembers which one is current. LoadThemes has to run first: it scans the folders, supplies or
 * repairs the two built-in themes, and only then restores the saved choice. After that, ApplyTheme
 * switches the current theme and writes its id to disk, while the getters hand out copies. The
 * public methods share the theme map and the current id under one reader-writer lock; the helpers
 * that change them take no lock and rely on LoadThemes holding it.
 */
#include "kernel/theme/manager.h"

#include <algorithm>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <system_error>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/text.h"

namespace pelora::kernel::theme {
namespace {

namespace fs = std::filesystem;

// Id of a theme that is dropped on load, from memory and from disk; see removeRetiredDark.
constexpr std::string_view kRetiredDark = "baidu-dark";
// Also enforced on a stored "baidu" theme: ensureBuiltins renames one that carries any other name.
constexpr std::string_view kBaiduName = "简约2026";

// One CSS variable with its value in each built-in theme, so both themes always define the same
// set of names.
struct Row {
  const char* name;
  const char* baidu;
  const char* nova;
};

// The built-in variables; the last four rows are the semantic colour tokens that stored built-in
// themes gain when they lack them.
constexpr Row kRows[] = {
    {"--primary-color", "#1677ff", "#35e0c0"},
    {"--primary-hover", "#1668ce", "#4de8cc"},
    {"--primary-light", "#e8f3ff", "rgba(53, 224, 192, 0.15)"},
    {"--bg-primary", "#ffffff", "#0a1214"},
    {"--bg-secondary", "#f7f8fa", "#0f1a1d"},
    {"--bg-card", "#ffffff", "rgba(16, 28, 30, 0.85)"},
    {"--bg-input", "#ffffff", "rgba(20, 36, 38, 0.6)"},
    {"--text-primary", "#1d2129", "#e8f6f3"},
    {"--text-secondary", "#4e5969", "#a8c7c2"},
    {"--text-muted", "#86909c", "#5f7f7a"},
    {"--text-accent", "#1677ff", "#35e0c0"},
    {"--border-primary", "#e5e6eb", "rgba(53, 224, 192, 0.18)"},
    {"--border-accent", "rgba(22, 119, 255, 0.1)", "rgba(53, 224, 192, 0.12)"},
    {"--shadow-card", "0 4px 24px rgba(0, 0, 0, 0.1)", "0 8px 32px rgba(0, 0, 0, 0.45)"},
    {"--shadow-button", "0 4px 15px rgba(22, 119, 255, 0.3)", "0 6px 20px rgba(53, 224, 192, 0.35)"},
    {"--gradient-bg", "linear-gradient(135deg, #ffffff 0%, #f7f8fa 100%)",
     "linear-gradient(160deg, #0a1214 0%, #0e1a1c 40%, #12252a 100%)"},
    {"--gradient-header", "linear-gradient(180deg, #ffffff 0%, #f7f8fa 100%)",
     "linear-gradient(180deg, rgba(10,18,20,0.92) 0%, rgba(10,18,20,0.6) 100%)"},
    {"--gradient-card", "linear-gradient(145deg, #ffffff 0%, #fafafa 100%)",
     "linear-gradient(145deg, rgba(16,28,30,0.9) 0%, rgba(18,34,38,0.85) 100%)"},
    {"--gradient-btn-primary", "linear-gradient(135deg, #1677ff 0%, #1668ce 100%)",
     "linear-gradient(135deg, #2fd8b8 0%, #1f9fd6 100%)"},
    {"--gradient-btn-secondary", "linear-gradient(135deg, #f7f8fa 0%, #e8e9eb 100%)",
     "linear-gradient(135deg, rgba(20,36,38,0.8) 0%, rgba(28,48,52,0.8) 100%)"},
    {"--gradient-btn-danger", "linear-gradient(135deg, #ff4d4f 0%, #cf1322 100%)",
     "linear-gradient(135deg, #ff6b6b 0%, #d64141 100%)"},
    {"--font-family", "'Segoe UI', 'PingFang SC', 'Microsoft YaHei', sans-serif",
     "'Segoe UI', 'PingFang SC', 'Microsoft YaHei', sans-serif"},
    {"--border-radius", "6px", "10px"},
    {"--border-radius-lg", "24px", "28px"},
    {"--transition-speed", "0.3s", "0.3s"},
    {"--color-danger", "#e53e3e", "#ff6b6b"},
    {"--color-warning", "#f0ad4e", "#f0ad4e"},
    {"--color-success", "#10a37f", "#35e0c0"},
    {"--ai-accent-color", "#10a37f", "#35e0c0"},
};
// Counts rows from the end of kRows, so an ordinary variable must be added above those rows, and a
// new semantic token at the end together with a higher count here.
constexpr size_t kSemanticTokens = 4;

// BuiltinTheme answers an empty theme for ids not accepted here, so a further built-in needs this
// test extended as well as the id lists in LoadThemes and ensureBuiltins.
bool IsBuiltin(std::string_view id) { return id == "baidu" || id == "nova"; }

Result<std::string> ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  if (!in) return Failf("open {}: {}", p.string(), std::error_code(errno, std::generic_category()).message());
  // The extra parentheses around the first iterator keep this from being parsed as a function
  // declaration.
  std::string out((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failf("read {}", p.string());
  return out;
}

// Written beside the target and renamed over it, so a failed write never leaves half a file.
Status WriteWhole(const fs::path& p, std::string_view data) {
  // The temporary file sits in the target's folder, so the rename stays within one file system.
  // Its name is fixed ("a.json" gives "a.json.tmp"), so two writers of one target would collide;
  // the callers here hold the manager's lock for writing.
  const fs::path tmp = p.string() + ".tmp";
  {
    std::ofstream out(tmp, std::ios::binary | std::ios::trunc);
    if (!out) return Failf("open {}: {}", tmp.string(), std::error_code(errno, std::generic_category()).message());
    out.write(data.data(), static_cast<std::streamsize>(data.size()));
    // Closing flushes the buffer, so a late failure such as a full disk shows up in the check
    // below, before the old file is replaced.
    out.close();
    if (!out) {
      std::error_code ec;
      fs::remove(tmp, ec);
      return Failf("write {}", tmp.string());
    }
  }
  std::error_code ec;
  fs::rename(tmp, p, ec);
  if (ec) {
    fs::remove(tmp, ec);
    return Failf("rename {}: {}", p.string(), ec.message());
  }
  return Ok();
}

}  // namespace

// The ordered JSON type keeps insertion order, so the order of these calls is the order of keys in
// the theme file.
nlohmann::ordered_json ToJson(const ThemeConfig& t) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "id", t.ID);
  json::Put(j, "name", t.Name);
  json::Put(j, "version", t.Version);
  json::Put(j, "description", t.Description);
  json::Put(j, "author", t.Author);
  json::Put(j, "preview", t.Preview);
  json::PutOmitEmpty(j, "layout", t.Layout);
  // Absent variables are written as null and an empty set as an object, a difference FromJson
  // keeps when reading back.
  if (t.Vars) {
    json::PutMap(j, "variables", *t.Vars);
  } else {
    j["variables"] = nullptr;
  }
  return j;
}

// Resets `out` before reading, so nothing of its former content survives. After a failure it may
// hold some of the text fields, and callers should discard it.
Status FromJson(const nlohmann::json& j, ThemeConfig* out) {
  *out = ThemeConfig{};
  json::FieldReader r(j, "ThemeConfig");
  r.Read("id", out->ID);
  r.Read("name", out->Name);
  r.Read("version", out->Version);
  r.Read("description", out->Description);
  r.Read("author", out->Author);
  r.Read("preview", out->Preview);
  r.Read("layout", out->Layout);
  TRY(r.Finish());
  if (j.is_object()) {
    auto it = j.find("variables");
    if (it != j.end() && !it->is_null()) {
      if (!it->is_object()) return Failf("ThemeConfig.variables: want an object, got {}", it->type_name());
      // Collected in a local map first, so a bad entry leaves no partial set of variables in
      // `out`.
      Variables vars;
      for (const auto& [k, v] : it->items()) {
        // One wrong value refuses the whole theme: {"--border-radius": 6} fails with "want a text,
        // got number", where "6px" would pass.
        if (!v.is_string()) return Failf("ThemeConfig.variables.{}: want a text, got {}", k, v.type_name());
        vars[k] = v.get<std::string>();
      }
      out->Vars = std::move(vars);
    }
  }
  return Ok();
}

std::string ThemeFileText(const ThemeConfig& t) { return json::DumpIndent(ToJson(t), "  "); }

// An unknown id is no error: the result is a default theme with an empty ID and no variables.
ThemeConfig BuiltinTheme(std::string_view id) {
  ThemeConfig t;
  if (!IsBuiltin(id)) return t;
  const bool nova = id == "nova";
  t.ID = std::string(id);
  t.Name = nova ? "Nova" : std::string(kBaiduName);
  t.Version = "1.0.0";
  t.Description = nova ? "全屏极光起始页主题：极光冰山夜景 + 对话式搜索栏" : "澜栖・青屿 简约2026主题";
  t.Author = "澜栖";
  t.Layout = nova ? "start" : "";
  Variables vars;
  for (const Row& row : kRows) vars[row.name] = nova ? row.nova : row.baidu;
  t.Vars = std::move(vars);
  return t;
}

// Touches no disk. Until LoadThemes runs the theme map is empty, so looking up the default id set
// here fails.
Manager::Manager(std::string themes_dir, std::shared_ptr<foundation::Logger> logger)
    : dir_(std::move(themes_dir)), logger_(std::move(logger)), current_(kDefaultThemeID) {}

Status Manager::LoadThemes() {
  // Held for the whole load, including the file writes of the helpers, so readers never see a
  // half-repaired set of themes.
  WriterLock lock(mu_);
  std::error_code ec;
  fs::create_directories(dir_, ec);
  if (ec) return Fail(Wrap(Error::New(ec.message()), "create themes directory"));
  std::vector<fs::directory_entry> entries;
  // A failing step sets `ec` and ends the loop; the check after it turns that into an error
  // instead of accepting a partial listing.
  for (fs::directory_iterator it(dir_, ec), end; !ec && it != end; it.increment(ec)) entries.push_back(*it);
  if (ec) return Fail(Wrap(Error::New(ec.message()), "read themes directory"));
  // Directory order is unspecified. Sorting makes duplicates predictable: if folders "a" and "b"
  // both hold a theme with id "x", "b" is loaded later and wins.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });

  for (const auto& e : entries) {
    std::error_code dir_ec;
    // This test follows links, so a link to a folder is loaded as a theme too. An entry that
    // cannot be examined is skipped.
    if (!e.is_directory(dir_ec)) continue;
    const std::string folder = e.path().filename().string();
    // Gathers read, parse and field errors into one result, so a bad folder costs a warning and
    // the remaining themes still load.
    auto loaded = [&]() -> Result<ThemeConfig> {
      auto text = ReadWhole(e.path() / kThemeFile);
      if (!text) return Fail(Wrap(text.error(), "read theme file"));
      auto parsed = json::Parse(*text);
      if (!parsed) return Fail(Wrap(parsed.error(), "unmarshal theme"));
      ThemeConfig t;
      if (Status st = FromJson(*parsed, &t); !st) return Fail(Wrap(st.error(), "unmarshal theme"));
      return t;
    }();
    if (!loaded) {
      if (logger_) logger_->Warnf("[Theme] Failed to load theme {}: {}", folder, loaded.error().Text());
      continue;
    }
    // The folder name can differ from the theme's id, and removeRetiredDark needs the real one to
    // delete the right folder.
    loaded_from_[loaded->ID] = folder;
    themes_[loaded->ID] = std::move(*loaded);
  }

  // Freshly created built-ins already have every row of kRows, so the repair pass is needed only
  // when something was loaded.
  if (themes_.empty()) {
    createBuiltin("baidu");
    createBuiltin("nova");
    if (logger_) logger_->Info("[Theme] Created default themes (baidu + nova)");
  } else {
    ensureBuiltins();
  }

  // Runs after the repairs on purpose: a saved "baidu-dark" is gone from the map by now, so the
  // default stays current. A missing file or unknown id has the same result.
  if (auto saved = ReadWhole(fs::path(dir_) / kCurrentThemeFile)) {
    const std::string id(text::TrimSpace(*saved));
    if (themes_.contains(id)) current_ = id;
  }
  if (logger_) logger_->Infof("[Theme] Loaded {} themes, current: {}", themes_.size(), current_);
  return Ok();
}

// The folder and file failures are ignored: the theme stays usable for this run.
void Manager::createBuiltin(std::string_view id) {
  ThemeConfig t = BuiltinTheme(id);
  (void)saveTheme(t);
  // Recorded before the move below, which may leave t.ID empty.
  loaded_from_[t.ID] = t.ID;
  themes_[t.ID] = std::move(t);
}

// The folder is named after the theme's id and is created when missing; an existing theme file is
// replaced.
Status Manager::saveTheme(const ThemeConfig& t) {
  const fs::path folder = fs::path(dir_) / t.ID;
  std::error_code ec;
  fs::create_directories(folder, ec);
  if (ec) return Failf("create theme folder {}: {}", folder.string(), ec.message());
  return WriteWhole(folder / kThemeFile, ThemeFileText(t));
}

// Brings loaded themes up to date in memory and on disk. A failed save here is only logged, and
// the repaired theme still serves this run.
void Manager::ensureBuiltins() {
  bool created = false;
  if (auto it = themes_.find("baidu"); it != themes_.end()) {
    // Only the name is replaced; the variables and other fields of the stored theme are kept.
    if (it->second.Name != kBaiduName) {
      it->second.Name = std::string(kBaiduName);
      if (Status st = saveTheme(it->second); !st && logger_) {
        logger_->Warnf("[Theme] Failed to persist renamed theme {}: {}", it->first, st.error().Text());
      }
    }
  } else {
    createBuiltin("baidu");
    created = true;
  }
  removeRetiredDark();
  if (!themes_.contains("nova")) {
    createBuiltin("nova");
    created = true;
  }

  bool backfilled = false;
  for (const char* id : {"baidu", "nova"}) {
    auto it = themes_.find(id);
    if (it == themes_.end()) continue;
    ThemeConfig& t = it->second;
    // A theme file may lack variables altogether; the lookups below need a map, and such a theme
    // then gains all the semantic tokens.
    if (!t.Vars) t.Vars = Variables{};
    const ThemeConfig builtin = BuiltinTheme(id);
    bool gained = false;
    // Visits the tail of the table only: with 29 rows and 4 tokens, i runs from 25
    // ("--color-danger") to 28 ("--ai-accent-color").
    for (size_t i = std::size(kRows) - kSemanticTokens; i < std::size(kRows); ++i) {
      const std::string name = kRows[i].name;
      // A value already stored wins over the built-in one, so customised colours survive.
      if (t.Vars->contains(name)) continue;
      (*t.Vars)[name] = builtin.Vars->at(name);
      gained = true;
    }
    // Without this, every start would rewrite the files of themes that are already complete.
    if (!gained) continue;
    backfilled = true;
    if (Status st = saveTheme(t); !st && logger_) {
      logger_->Warnf("[Theme] Failed to persist semantic tokens for theme {}: {}", t.ID, st.error().Text());
    }
  }
  if (backfilled && logger_) logger_->Info("[Theme] Backfilled semantic color tokens for builtin themes");
  if (created && logger_) logger_->Info("[Theme] Backfilled missing builtin themes");
}

// The retired dark theme goes with the folder it was loaded from, but only a real folder inside the
// themes folder is deleted with its content; a link there is removed itself, never followed, so a
// link to the user's own files cannot take them along.
void Manager::removeRetiredDark() {
  auto it = themes_.find(kRetiredDark);
  if (it == themes_.end()) return;
  themes_.erase(it);
  auto from = loaded_from_.find(kRetiredDark);
  if (from == loaded_from_.end()) return;
  // Copied, because erasing the entry on the next line destroys the string it refers to.
  const std::string folder = from->second;
  loaded_from_.erase(from);
  // Joined to the themes folder, "." would name that folder itself, ".." its parent, and a name
  // starting with "/" would replace the path entirely.
  if (folder.empty() || folder == "." || folder == ".." || folder.find('/') != std::string::npos) return;
  const fs::path path = fs::path(dir_) / folder;
  std::error_code ec;
  // Describes the entry itself; a plain status call would follow a link and report its target as a
  // folder.
  const fs::file_status st = fs::symlink_status(path, ec);
  if (ec) {
    if (logger_) logger_->Warnf("[Theme] Failed to remove retired dark theme dir: {}", ec.message());
    return;
  }
  if (fs::is_symlink(st)) {
    fs::remove(path, ec);
  } else if (fs::is_directory(st)) {
    fs::remove_all(path, ec);
  }
  if (ec && logger_) logger_->Warnf("[Theme] Failed to remove retired dark theme dir: {}", ec.message());
}

// An unknown id changes nothing. For a known one the switch holds for this run even if saving
// fails; the next start then goes by whatever the file still says.
Result<ThemeConfig> Manager::ApplyTheme(std::string_view id) {
  WriterLock lock(mu_);
  auto it = themes_.find(id);
  if (it == themes_.end()) return Failf("theme not found: {}", id);
  current_ = it->first;
  if (Status st = WriteWhole(fs::path(dir_) / kCurrentThemeFile, current_); !st && logger_) {
    logger_->Warnf("[Theme] Failed to persist theme: {}", st.error().Text());
  }
  if (logger_) logger_->Infof("[Theme] Theme applied: {} ({})", it->second.Name, it->first);
  return it->second;
}

// Fails when the current id has no theme in the map, as is the case before LoadThemes.
Result<ThemeConfig> Manager::GetCurrentTheme() {
  ReaderLock lock(mu_);
  auto it = themes_.find(current_);
  if (it == themes_.end()) return Failf("current theme not found: {}", current_);
  return it->second;
}

// Empty both when the current theme is missing and when it has no variables; callers that must
// tell these apart need GetCurrentTheme.
std::optional<Variables> Manager::GetCurrentVariables() {
  ReaderLock lock(mu_);
  auto it = themes_.find(current_);
  if (it == themes_.end()) return std::nullopt;
  return it->second.Vars;
}

// The copies are made under the lock, so the caller can keep using them while another thread
// applies or reloads themes.
std::vector<ThemeConfig> Manager::ListThemes() {
  ReaderLock lock(mu_);
  std::vector<ThemeConfig> out;
  out.reserve(themes_.size());
  for (const auto& [id, t] : themes_) out.push_back(t);
  return out;
}

}  // namespace pelora::kernel::theme
