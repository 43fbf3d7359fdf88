// Coverage of candidate rows by prefix terms, worked out on the rows themselves instead of by one
// query per term over the whole table. The rows are cut into tokens by FTS5's own "unicode61"
// tokenizer (taken from the connection), and a term matches a row exactly as FTS5 would match it:
// the term's tokens as a phrase inside one column, the last token as a prefix.
//
// Internal to the full-text index. A Tokenizer belongs to one thread at a time.
#pragma once

#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/sqlite.h"

namespace pelora::storage::coverage {

// One instance of FTS5's "unicode61" tokenizer with its default options.
class Tokenizer {
 public:
  // Fails when the connection has no FTS5 or no "unicode61".
  static Result<std::unique_ptr<Tokenizer>> Open(sqlite::Connection& conn);
  ~Tokenizer();
  Tokenizer(const Tokenizer&) = delete;
  Tokenizer& operator=(const Tokenizer&) = delete;

  // The tokens FTS5 indexes for `text` (document mode) or reads from a query term (query mode),
  // appended to `out` as [begin, end) offsets into `buf` (also appended to).
  struct Tokens {
    std::string buf;
    std::vector<std::pair<uint32_t, uint32_t>> spans;
    std::string_view at(size_t i) const { return std::string_view(buf).substr(spans[i].first, spans[i].second - spans[i].first); }
    size_t size() const { return spans.size(); }
    void clear() {
      buf.clear();
      spans.clear();
    }
  };
  Status Tokenize(std::string_view text, bool query, Tokens& out);

 private:
  struct Impl;
  explicit Tokenizer(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// The tokens of the term escapeFTS(term) followed by "*" as FTS5 reads it, or nullopt when FTS5 would
// reject that expression (a bareword with characters outside FTS5's bareword set, or an operator word).
std::optional<std::vector<std::string>> PrefixTermTokens(Tokenizer& tok, std::string_view term);

// One candidate row: its three columns.
struct Row {
  std::string_view name, path, ext;
};

// For each row, the number of terms (as PrefixTermTokens gives them) that match it in some column;
// nullopt when a column cannot be tokenized, or when `stop` (asked every few hundred rows) answers
// true.
std::optional<std::vector<int>> Count(Tokenizer& tok, const std::vector<Row>& rows,
                                      const std::vector<std::vector<std::string>>& terms,
                                      const std::function<bool()>& stop = {});

}  // namespace pelora::storage::coverage
