/*
 * Turns the clipboard tool's settings into JSON and back. Loading and saving both pass through
 * NormalizeClipboardSettings, so a hand-edited file and a caller's out-of-range value end up in
 * the same ranges.
 */
#include "tool_runtime/clipboard_settings.h"

#include <cstdlib>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime {
namespace {
constexpr int64_t kKeepOptions[] = {50, 200, 500};
}

std::string ClipboardSettingsPath(const std::string& plugin_dir) {
  return (std::filesystem::path(plugin_dir) / "plugin_config" / "clipboard.json").string();
}

ClipboardSettings NormalizeClipboardSettings(ClipboardSettings s) {
  if (s.max_keep <= 0) {
    s.max_keep = 50;
  } else {
    // Starts from the smallest option and moves on only to a strictly nearer one: 125 is 75 away
    // from both 50 and 200 and becomes 50, while 126 becomes 200. max_keep is positive here, so
    // the subtraction cannot overflow.
    int64_t best = kKeepOptions[0];
    uint64_t best_dist = static_cast<uint64_t>(std::llabs(s.max_keep - best));
    for (int64_t opt : kKeepOptions) {
      const uint64_t d = static_cast<uint64_t>(std::llabs(s.max_keep - opt));
      if (d < best_dist) {
        best = opt;
        best_dist = d;
      }
    }
    s.max_keep = best;
  }
  if (s.clean_days < 1) s.clean_days = 0;
  if (s.clean_days > 365) s.clean_days = 365;
  return s;
}

ClipboardSettings LoadClipboardSettings(const std::string& plugin_dir) {
  ClipboardSettings s;
  auto data = foundation::ReadWholeFile(ClipboardSettingsPath(plugin_dir));
  if (data) {
    auto parsed = json::Parse(*data);
    if (parsed && parsed->is_object()) {
      // Each member that decodes replaces its default; keys match in any letter case.
      for (auto it = parsed->begin(); it != parsed->end(); ++it) {
        const auto& v = it.value();
        // A value of the wrong type, such as 200.0 or a quoted "200", matches no branch and leaves
        // the default without spoiling the other members.
        if (text::EqualFold(it.key(), "max_keep") && v.is_number_integer()) {
          s.max_keep = v.get<int64_t>();
        } else if (text::EqualFold(it.key(), "clean_days") && v.is_number_integer()) {
          s.clean_days = v.get<int64_t>();
        } else if (text::EqualFold(it.key(), "ocr_search") && v.is_boolean()) {
          s.ocr_search = v.get<bool>();
        }
      }
    }
  }
  return NormalizeClipboardSettings(s);
}

Status SaveClipboardSettings(const std::string& plugin_dir, const ClipboardSettings& settings) {
  const ClipboardSettings s = NormalizeClipboardSettings(settings);
  // Comes before the write, which needs the folder to hold its temporary file.
  TRY(EnsurePrivateDir((std::filesystem::path(plugin_dir) / "plugin_config").string()));
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "max_keep", s.max_keep);
  json::Put(j, "clean_days", s.clean_days);
  json::Put(j, "ocr_search", s.ocr_search);
  return foundation::WriteFileAtomic(ClipboardSettingsPath(plugin_dir), json::DumpIndent(j, "  "), kPrivateFileMode);
}

}  // namespace pelora::tool_runtime
