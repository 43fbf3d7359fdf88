/*
 * Turns media chunk ids back into a path, a kind letter and a millisecond range, and prints
 * offsets as clock text. DecodeChunkID cuts the text from left to right, checks the parts as it
 * goes and fills its result only after the last check, so a refused id never comes back half
 * filled.
 */
#include "search/execution/search/chunk_id.h"

#include <charconv>
#include <optional>

#include <fmt/format.h>

namespace pelora::search {

namespace {

constexpr std::string_view kMarker = "#av#";

// from_chars alone would accept a leading minus, so the digits are checked first. A number too
// large for int64_t gives nullopt.
std::optional<int64_t> parseCount(std::string_view s) {
  if (s.empty()) return std::nullopt;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
  }
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// One pass, so decoded text is not decoded again: "%2523" becomes "%23", not "#".
std::string unescapeFileID(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  for (size_t i = 0; i < s.size(); ++i) {
    if (s[i] == '%' && i + 3 <= s.size()) {
      const std::string_view code = s.substr(i, 3);
      if (code == "%23") {
        out.push_back('#');
        i += 2;
        continue;
      }
      if (code == "%25") {
        out.push_back('%');
        i += 2;
        continue;
      }
    }
    out.push_back(s[i]);
  }
  return out;
}

}  // namespace

DecodedChunkID DecodeChunkID(std::string_view text) {
  const size_t at = text.find(kMarker);
  if (at == std::string_view::npos) return {};
  std::string_view rest = text.substr(at + kMarker.size());
  // <kind>#<index>#<start>-<end>
  if (rest.size() < 2 || (rest[0] != 'a' && rest[0] != 'v') || rest[1] != '#') return {};
  const char kind = rest[0];
  rest.remove_prefix(2);
  const size_t hash = rest.find('#');
  if (hash == std::string_view::npos) return {};
  auto index = parseCount(rest.substr(0, hash));
  rest.remove_prefix(hash + 1);
  const size_t dash = rest.find('-');
  if (!index || dash == std::string_view::npos) return {};
  auto start = parseCount(rest.substr(0, dash));
  // A second dash would land in the end text and fail parseCount.
  auto end = parseCount(rest.substr(dash + 1));
  if (!start || !end || *start > *end) return {};
  DecodedChunkID out;
  out.file_id = unescapeFileID(text.substr(0, at));
  out.kind = std::string(1, kind);
  out.index = *index;
  out.start_ms = *start;
  out.end_ms = *end;
  out.ok = true;
  return out;
}

std::string FormatClock(int64_t ms) {
  if (ms < 0) ms = 0;
  const int64_t secs = ms / 1000;
  // 3,725,999 ms is 3,725 whole seconds and prints as 01:02:05.
  return fmt::format("{:02d}:{:02d}:{:02d}", ms / 3'600'000, (secs % 3600) / 60, secs % 60);
}

}  // namespace pelora::search
