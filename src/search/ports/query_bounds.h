// The bounds of a query every search keeps, and the query once found within them (CheckedQuery): made
// where a search enters and handed down to the engines, so that no layer checks, trims or counts the
// same query again.
#pragma once

#include <cstddef>
#include <string_view>

#include "runtime/error.h"

namespace pelora::search {

// The longest query searched: a file name, even a pasted path, fits; a pasted page of text would make
// every step (thousands of prefix terms and key scans, a full scan matching thousands of words per
// record) run for seconds and hold memory it never gives back.
inline constexpr size_t kMaxQueryChars = 512;  // characters, after trimming
inline constexpr size_t kMaxQueryWords = 32;   // pieces between white space

// "查询过长：最多 32 个词、512 个字符，请缩短后再搜索" (the user reads it).
const Error& ErrQueryTooLong();
// Ok, or ErrQueryTooLong() for a query past either bound.
Status CheckQueryBounds(std::string_view query);

// A query found within those bounds, with what the check worked out of it on the way. It holds places
// in the query, not the text, so it stays good for every copy of the request it was made for.
class CheckedQuery {
 public:
  // The facts of `query`, or ErrQueryTooLong().
  static Result<CheckedQuery> Of(std::string_view query);
  // The query without surrounding white space.
  std::string_view Trimmed(std::string_view query) const { return query.substr(begin_, size_); }
  // Characters of the trimmed query.
  size_t Chars() const { return chars_; }

 private:
  size_t begin_ = 0, size_ = 0, chars_ = 0;
};

}  // namespace pelora::search
