/*
 * Recognises folder names that carry a retirement stamp and turns the stamp into readable text.
 * The end of the name is tried first, then the 16 characters before a trailing counter.
 */
#include "plugin/tables.h"

#include <fmt/format.h>

namespace pelora::plugin {
namespace {

bool AllDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s) {
    if (c < '0' || c > '9') return false;
  }
  return true;
}

// The caller must have passed `s` through AllDigits; the two characters given here keep the result
// at 99 or less.
int Num(std::string_view s) {
  int n = 0;
  for (char c : s) n = n * 10 + (c - '0');
  return n;
}

}  // namespace

// In "a_20240131_235959_2" the last 16 characters do not fit, so the "_" at index 17 starts a
// counter and the 16 characters from index 1 give "2024-01-31 23:59:59".
std::optional<std::string> RetiredFolderTime(std::string_view name) {
  // "_" 8 digits "_" 6 digits is 16 characters; an optional "_" and digits may follow.
  auto parse = [](std::string_view tail) -> std::optional<std::string> {
    if (tail.size() != 16 || tail[0] != '_' || tail[9] != '_') return std::nullopt;
    const std::string_view date = tail.substr(1, 8);
    const std::string_view time = tail.substr(10, 6);
    if (!AllDigits(date) || !AllDigits(time)) return std::nullopt;
    const int month = Num(date.substr(4, 2)), day = Num(date.substr(6, 2));
    const int hour = Num(time.substr(0, 2)), minute = Num(time.substr(2, 2)), second = Num(time.substr(4, 2));
    if (month < 1 || month > 12 || day < 1 || day > 31 || hour > 23 || minute > 59 || second > 59) {
      return std::nullopt;
    }
    return fmt::format("{}-{}-{} {}:{}:{}", date.substr(0, 4), date.substr(4, 2), date.substr(6, 2),
                       time.substr(0, 2), time.substr(2, 2), time.substr(4, 2));
  };
  if (name.size() >= 16) {
    if (auto t = parse(name.substr(name.size() - 16))) return t;
  }
  // With a counter: "..._YYYYMMDD_HHMMSS_<digits>".
  const size_t last = name.rfind('_');
  // With `last` below 16 the subtraction in the next line would wrap around. AllDigits also
  // refuses an empty counter, as in a name ending in "_".
  if (last == std::string_view::npos || !AllDigits(name.substr(last + 1)) || last < 16) return std::nullopt;
  return parse(name.substr(last - 16, 16));
}

}  // namespace pelora::plugin
