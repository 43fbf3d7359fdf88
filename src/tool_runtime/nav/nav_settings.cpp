/*
 * Loads and saves the navigation tool's settings as a JSON file in the plugin's folder. Loading
 * starts from the defaults and lays the file's keys over them through readOver; a file that does
 * not decode yields the defaults instead of an error. Both directions pass through clean, so
 * callers get, and the file receives, a non-empty engine list and an interval of 1 to 365 days.
 * Saving replaces the whole document and reports failure through its Status.
 */
#include "tool_runtime/nav/nav_settings.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime::nav {
namespace fs = std::filesystem;

std::vector<NavEngine> DefaultNavEngines() {
  return {{"百度", "https://www.baidu.com/s?wd="},
          {"必应", "https://www.bing.com/search?q="},
          {"谷歌", "https://www.google.com/search?q="},
          {"DuckDuckGo", "https://duckduckgo.com/?q="}};
}

std::vector<NavEngine> NormalizeNavEngines(const std::vector<NavEngine>& engines) {
  std::vector<NavEngine> out;
  for (const auto& e : engines) {
    std::string name(text::TrimSpace(e.Name)), url(text::TrimSpace(e.URL));
    if (name.empty() || url.empty()) continue;
    if (url.find("://") == std::string::npos) url = "https://" + url;
    out.push_back({std::move(name), std::move(url)});
  }
  if (out.empty()) return DefaultNavEngines();
  return out;
}

std::string NavSettingsPath(const std::string& plugin_dir) {
  return (fs::path(plugin_dir) / "plugin_config" / "nav.json").string();
}

namespace {

// An interval of 0 or -3 becomes 7, and 900 becomes 365.
void clean(NavSettings& s) {
  s.Engines = NormalizeNavEngines(s.Engines);
  if (s.CheckIntervalDays <= 0) s.CheckIntervalDays = 7;
  if (s.CheckIntervalDays > 365) s.CheckIntervalDays = 365;
}

NavSettings defaults() {
  NavSettings s;
  s.Engines = DefaultNavEngines();
  return s;
}

// Reads the file's keys over the defaults; a key of the wrong type fails the whole read, as a
// document that does not decode.
bool readOver(const nlohmann::json& j, NavSettings& s) {
  if (!j.is_object()) return false;
  if (auto it = j.find("engines"); it != j.end()) {
    if (it->is_null()) {
      // An empty list here becomes the default engines once clean() has run.
      s.Engines.clear();
    } else if (it->is_array()) {
      std::vector<NavEngine> engines;
      for (const auto& e : *it) {
        if (e.is_null()) {
          // A null entry becomes a blank engine, which NormalizeNavEngines later drops.
          engines.push_back({});
          continue;
        }
        json::FieldReader r(e, "NavEngine");
        NavEngine ne;
        r.Read("name", ne.Name);
        r.Read("url", ne.URL);
        if (!r.ok()) return false;
        engines.push_back(std::move(ne));
      }
      s.Engines = std::move(engines);
    } else {
      return false;
    }
  }
  // Keys present in the file replace the defaults; null leaves a default as it is.
  auto flag = [&](const char* k, bool& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_boolean()) return false;
    out = it->get<bool>();
    return true;
  };
  auto integer = [&](const char* k, int64_t& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    // 7 is accepted, but 7.0 is a floating-point value in JSON and fails the read.
    if (!it->is_number_integer()) return false;
    out = it->get<int64_t>();
    return true;
  };
  auto str = [&](const char* k, std::string& out) {
    auto it = j.find(k);
    if (it == j.end() || it->is_null()) return true;
    if (!it->is_string()) return false;
    out = it->get<std::string>();
    return true;
  };
  if (!flag("check_enabled", s.CheckEnabled) || !integer("check_interval_days", s.CheckIntervalDays) ||
      !flag("auto_remove_invalid", s.AutoRemoveInvalid) || !str("last_check_at", s.LastCheckAt)) {
    return false;
  }
  // Three states: true, false and not set. Null clears the value, and a missing key leaves it as
  // it was.
  if (auto it = j.find("sync_enabled"); it != j.end()) {
    if (it->is_boolean()) s.SyncEnabled = it->get<bool>();
    else if (it->is_null()) s.SyncEnabled.reset();
    else return false;
  }
  return true;
}

}  // namespace

NavSettings LoadNavSettings(const std::string& plugin_dir) {
  NavSettings s = defaults();
  auto data = foundation::ReadWholeFile(NavSettingsPath(plugin_dir));
  if (data) {
    auto parsed = json::Parse(*data);
    // Starts again from the defaults, since a failed readOver may have changed some fields before
    // it met the bad one.
    if (!parsed || !readOver(*parsed, s)) s = defaults();
  }
  clean(s);
  return s;
}

Status SaveNavSettings(const std::string& plugin_dir, const NavSettings& in) {
  // A copy, because clean() changes what it is given and the caller's settings stay as they are.
  NavSettings s = in;
  clean(s);
  TRY(EnsurePrivateDir((fs::path(plugin_dir) / "plugin_config").string()));
  // Built anew, not merged into the old file: a key not written here is gone after a save, so a
  // new setting needs a line both here and in readOver. The ordered type keeps the keys in the
  // order they are added.
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  nlohmann::ordered_json engines = nlohmann::ordered_json::array();
  for (const auto& e : s.Engines) {
    nlohmann::ordered_json o = nlohmann::ordered_json::object();
    json::Put(o, "name", e.Name);
    json::Put(o, "url", e.URL);
    engines.push_back(std::move(o));
  }
  j["engines"] = std::move(engines);
  json::Put(j, "check_enabled", s.CheckEnabled);
  json::Put(j, "check_interval_days", s.CheckIntervalDays);
  json::Put(j, "auto_remove_invalid", s.AutoRemoveInvalid);
  json::Put(j, "last_check_at", s.LastCheckAt);
  // Left out when not set, so that loading can tell "not set" from false.
  if (s.SyncEnabled) json::Put(j, "sync_enabled", *s.SyncEnabled);
  return foundation::WriteFileAtomic(NavSettingsPath(plugin_dir), json::DumpIndent(j, "  "), kPrivateFileMode);
}

}  // namespace pelora::tool_runtime::nav
