/*
 * Converts shortcut text such as "Ctrl+Shift+A" to a key combination and back to one canonical
 * spelling, and reads and writes the JSON settings that hold it. Parsing splits at plus signs,
 * takes the last piece as the key and the earlier ones as modifiers; normalising runs the same
 * parser and prints its result in a fixed order. Saving does not check the shortcut, so bad text
 * shows up only when it is parsed.
 */
#include "tool_runtime/hotkey/hotkey_combo.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <vector>

#include <nlohmann/json.hpp>

#include "documents/ocr/ocr_service.h"
#include "runtime/text.h"
#include "runtime/json.h"

namespace pelora::tool_runtime {

namespace {

std::string upper(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
  }
  return out;
}

// The canonical name of a key piece, or "" when it names no supported key.
std::string canonicalKey(std::string_view piece) {
  std::string lower = text::ToLower(piece);
  if (lower == "prscr" || lower == "prtsc" || lower == "prtscn" || lower == "printscreen" || lower == "print screen") {
    return "PrintScreen";
  }
  if (lower == "space" || lower == "spacebar") return "Space";
  std::string up = upper(piece);
  // One character must be a letter or digit; a lone "F" ends here as the letter and never reaches
  // the function key branch.
  if (up.size() == 1) {
    char c = up[0];
    if ((c >= 'A' && c <= 'Z') || (c >= '0' && c <= '9')) return up;
    return "";
  }
  if (up.size() >= 2 && up[0] == 'F') {
    int n = 0;
    for (size_t i = 1; i < up.size(); ++i) {
      if (up[i] < '0' || up[i] > '9') return "";
      n = n * 10 + (up[i] - '0');
      // Stopping above 12 also keeps n from overflowing on a long digit string. Leading zeros
      // vanish: "f05" gives n = 5 and the name "F5", while "F0" falls through to the empty result.
      if (n > 12) return "";
    }
    if (n >= 1) return "F" + std::to_string(n);
  }
  return "";
}

// The length test separates F1 to F12 from the plain letter F, which still needs a modifier.
bool modifierFree(const std::string& key) { return key == "PrintScreen" || (key.size() >= 2 && key[0] == 'F'); }

}  // namespace

Result<platform::HotkeyCombo> ParseHotkeyCombo(std::string_view text) {
  std::string_view trimmed = text::TrimSpace(text);
  if (trimmed.empty()) return Failf("快捷键不能为空");
  std::vector<std::string_view> pieces;
  size_t start = 0;
  for (;;) {
    size_t plus = trimmed.find('+', start);
    pieces.push_back(trimmed.substr(start, plus == std::string_view::npos ? std::string_view::npos : plus - start));
    if (plus == std::string_view::npos) break;
    start = plus + 1;
  }
  platform::HotkeyCombo combo;
  // The last piece is the key, so "Ctrl+" leaves an empty piece and is refused as an unsupported
  // key. Modifiers may come in any order, and a repeated one just sets its flag again.
  std::string_view key_piece = text::TrimSpace(pieces.back());
  combo.key = canonicalKey(key_piece);
  if (combo.key.empty()) return Failf("不支持的按键：{}", key_piece);
  bool any = false;
  for (size_t i = 0; i + 1 < pieces.size(); ++i) {
    std::string_view piece = text::TrimSpace(pieces[i]);
    std::string m = text::ToLower(piece);
    if (m == "ctrl" || m == "control") {
      combo.ctrl = true;
    } else if (m == "shift") {
      combo.shift = true;
    } else if (m == "alt") {
      combo.alt = true;
    } else if (m == "win" || m == "meta" || m == "super") {
      combo.win = true;
    } else {
      return Failf("不支持的修饰键：{}", piece);
    }
    any = true;
  }
  if (!any && !modifierFree(combo.key)) return Failf("单个按键 {} 需搭配 Ctrl / Alt / Win 等修饰键", combo.key);
  return combo;
}

// For example, " shift + CTRL + f05" becomes "Ctrl+Shift+F5". Text that does not parse comes back
// unchanged, so a result is no proof of a valid shortcut.
std::string NormalizeAccelerator(std::string_view text) {
  auto combo = ParseHotkeyCombo(text);
  if (!combo) return std::string(text);
  std::string out;
  auto add = [&](bool on, const char* name) {
    if (on) out.append(name).append("+");
  };
  add(combo->ctrl, "Ctrl");
  add(combo->shift, "Shift");
  add(combo->alt, "Alt");
  add(combo->win, "Win");
  return out + combo->key;
}

HotkeySettings LoadHotkeySettings(const std::string& path) {
  HotkeySettings s;
  std::ifstream in(path, std::ios::binary);
  if (!in) return s;
  std::stringstream buf;
  buf << in.rdbuf();
  // Malformed JSON becomes a null value, which fails the object test and yields the defaults, as
  // an unreadable file does. Below, each field is checked by itself, so one of the wrong type
  // keeps its default without losing the other.
  const nlohmann::json doc = json::Parse(buf.str()).value_or(nlohmann::json());
  if (!doc.is_object()) return s;
  if (auto it = doc.find("enabled"); it != doc.end() && it->is_boolean()) s.enabled = it->get<bool>();
  if (auto it = doc.find("accelerator"); it != doc.end() && it->is_string()) s.accelerator = it->get<std::string>();
  return s;
}

Status SaveHotkeySettings(const std::string& path, const HotkeySettings& settings) {
  std::string dir = std::filesystem::path(path).parent_path().string();
  // Creates only the last folder level; its parent must already exist. A folder that is already
  // there is not an error.
  if (!dir.empty() && mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) {
    return Failf("mkdir {}: {}", dir, std::strerror(errno));
  }
  nlohmann::ordered_json doc;
  doc["enabled"] = settings.enabled;
  doc["accelerator"] = settings.accelerator;
  return documents::writeFileAtomic(path, json::DumpIndent(doc, "  "));
}

}  // namespace pelora::tool_runtime
