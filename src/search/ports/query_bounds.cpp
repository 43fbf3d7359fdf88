/*
 * Measures a query in one pass over its trimmed text, stopping at the first character or word over
 * the limit.
 */
#include "search/ports/query_bounds.h"

#include "runtime/format.h"

#include "runtime/text.h"

namespace pelora::search {

const Error& ErrQueryTooLong() {
  static const Error e = Error::New(
      fmt::format("查询过长：最多 {} 个词、{} 个字符，请缩短后再搜索", kMaxQueryWords, kMaxQueryChars));
  return e;
}

Result<CheckedQuery> CheckedQuery::Of(std::string_view query) {
  const std::string_view trimmed = text::TrimSpace(query);
  // A character takes at most 4 bytes in UTF-8, so more than 512 * 4 = 2048 bytes is over the
  // limit whatever they hold, and a huge paste is refused without decoding.
  if (trimmed.size() > kMaxQueryChars * 4) return Fail(ErrQueryTooLong());
  size_t words = 0, chars = 0;
  bool in_word = false;
  size_t i = 0;
  while (i < trimmed.size()) {
    auto [c, n] = text::DecodeRune(trimmed.substr(i));
    if (n == 0) break;
    if (++chars > kMaxQueryChars) return Fail(ErrQueryTooLong());
    const bool space = text::IsSpace(c);
    if (!space && !in_word && ++words > kMaxQueryWords) return Fail(ErrQueryTooLong());
    in_word = !space;
    i += n;
  }
  CheckedQuery out;
  // The subtraction is valid because the trimmed view points into the query's own bytes.
  out.begin_ = static_cast<size_t>(trimmed.data() - query.data());
  out.size_ = trimmed.size();
  out.chars_ = chars;
  return out;
}

Status CheckQueryBounds(std::string_view query) {
  TRY(CheckedQuery::Of(query));
  return Ok();
}

}  // namespace pelora::search
