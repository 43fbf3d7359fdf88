/*
 * Counts, for each row, how many search terms match its name, path or extension, working on token
 * lists in memory. Open takes the unicode61 tokenizer from a connection, PrefixTermTokens cuts a
 * term with it in query mode, and Count cuts the row's columns in document mode and compares the
 * two through PhraseIn. Both sides need the same tokenizer, since the comparison is byte by byte
 * and relies on equal case folding.
 */
#include "storage/fts/fts_coverage.h"

#include <sqlite3.h>

#include "storage/fts/fts_query.h"

namespace pelora::storage::coverage {

struct Tokenizer::Impl {
  fts5_tokenizer api{};
  Fts5Tokenizer* instance = nullptr;
  ~Impl() {
    // A failed lookup in Open leaves instance null, and api then has no xDelete to call.
    if (instance) api.xDelete(instance);
  }
};

Tokenizer::Tokenizer(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Tokenizer::~Tokenizer() = default;

Result<std::unique_ptr<Tokenizer>> Tokenizer::Open(sqlite::Connection& conn) {
  fts5_api* api = nullptr;
  auto st = TRY(conn.Prepare("SELECT fts5(?1)"));
  // The fts5() SQL function writes the API pointer through this bound address when the statement
  // is stepped, so api stays null until then. SQLite hands the pointer over only under the
  // matching type name.
  int rc = sqlite3_bind_pointer(st.raw(), 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  if (rc != SQLITE_OK) return Fail(sqlite::MakeError(rc, "fts5 api", sqlite3_errstr(rc)));
  TRY(st.Step());
  if (!api) return Fail(sqlite::MakeError(SQLITE_ERROR, "fts5 api", "not available"));
  auto impl = std::make_unique<Impl>();
  void* user_data = nullptr;
  rc = api->xFindTokenizer(api, "unicode61", &user_data, &impl->api);
  if (rc != SQLITE_OK) return Fail(sqlite::MakeError(rc, "fts5 tokenizer unicode61", sqlite3_errstr(rc)));
  rc = impl->api.xCreate(user_data, nullptr, 0, &impl->instance);
  if (rc != SQLITE_OK) return Fail(sqlite::MakeError(rc, "create unicode61 tokenizer", sqlite3_errstr(rc)));
  return std::unique_ptr<Tokenizer>(new Tokenizer(std::move(impl)));
}

namespace {

int appendToken(void* ctx, int /*flags*/, const char* token, int n, int /*start*/, int /*end*/) {
  auto* out = static_cast<Tokenizer::Tokens*>(ctx);
  // Offsets rather than views, because a later append may move the buffer. Tokens "foo" and "bar"
  // give buf "foobar" with spans [0,3) and [3,6).
  const auto begin = static_cast<uint32_t>(out->buf.size());
  out->buf.append(token, static_cast<size_t>(n));
  out->spans.emplace_back(begin, static_cast<uint32_t>(out->buf.size()));
  return SQLITE_OK;
}

bool IsBarewordChar(unsigned char c) {
  return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
         c == 0x1A;
}

// A phrase of `q` (the last token a prefix) inside one column's tokens.
bool PhraseIn(const Tokenizer::Tokens& col, const std::vector<std::string>& q) {
  const size_t k = q.size();
  // A term without tokens matches nothing, and k >= 1 keeps q[k - 1] valid below.
  if (k == 0 || col.size() < k) return false;
  for (size_t i = 0; i + k <= col.size(); ++i) {
    bool ok = true;
    // With q = {"annual", "rep"}, this compares "annual" in full and the next line accepts
    // "report" after it. For a single token the loop does not run and only the prefix test counts.
    for (size_t j = 0; ok && j + 1 < k; ++j) ok = col.at(i + j) == q[j];
    if (ok && col.at(i + k - 1).starts_with(q[k - 1])) return true;
  }
  return false;
}

}  // namespace

Status Tokenizer::Tokenize(std::string_view text, bool query, Tokens& out) {
  const int flags = query ? (FTS5_TOKENIZE_QUERY | FTS5_TOKENIZE_PREFIX) : FTS5_TOKENIZE_DOCUMENT;
  int rc = impl_->api.xTokenize(impl_->instance, &out, flags, text.data(), static_cast<int>(text.size()), appendToken);
  if (rc != SQLITE_OK) return Fail(sqlite::MakeError(rc, "tokenize", sqlite3_errstr(rc)));
  return Ok();
}

std::optional<std::vector<std::string>> PrefixTermTokens(Tokenizer& tok, std::string_view term) {
  const std::string e = escapeFTS(term);
  std::string_view text = term;  // what FTS5 hands its tokenizer: a quoted string's content is the term
  if (e.empty() || e.front() != '"') {
    if (e.empty() || e == "AND" || e == "OR" || e == "NOT") return std::nullopt;
    for (unsigned char c : e) {
      if (!IsBarewordChar(c)) return std::nullopt;  // FTS5 rejects the expression
    }
  }
  Tokenizer::Tokens t;
  // A tokenizer failure gives the same nullopt as a rejected term.
  if (!tok.Tokenize(text, true, t)) return std::nullopt;
  std::vector<std::string> out;
  out.reserve(t.size());
  for (size_t i = 0; i < t.size(); ++i) out.emplace_back(t.at(i));
  return out;
}

std::optional<std::vector<int>> Count(Tokenizer& tok, const std::vector<Row>& rows,
                                      const std::vector<std::vector<std::string>>& terms,
                                      const std::function<bool()>& stop) {
  constexpr size_t kStopCheckRows = 256;
  std::vector<int> counts(rows.size(), 0);
  Tokenizer::Tokens cols[3];
  for (size_t i = 0; i < rows.size(); ++i) {
    // Asked at rows 0, 256, 512 and so on; a stop discards the counts gathered so far.
    if (stop && i % kStopCheckRows == 0 && stop()) return std::nullopt;
    const std::string_view text[3] = {rows[i].name, rows[i].path, rows[i].ext};
    for (int c = 0; c < 3; ++c) {
      // Tokenize appends, so tokens of the previous row would otherwise match here too.
      cols[c].clear();
      if (!tok.Tokenize(text[c], false, cols[c])) return std::nullopt;
    }
    for (const auto& q : terms) {
      // A term adds one per row however many columns match, and its phrase cannot run from one
      // column into the next.
      if (PhraseIn(cols[0], q) || PhraseIn(cols[1], q) || PhraseIn(cols[2], q)) counts[i]++;
    }
  }
  return counts;
}

}  // namespace pelora::storage::coverage
