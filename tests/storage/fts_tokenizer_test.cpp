/*
 * Compares two SQLite connections, one plain and one given its own tokenizer by
 * InstallSegmentedUnicode61, and requires the same tokens from both, down to flags, bytes and
 * offsets. Tokens are mostly collected by calling the tokenizer straight through the FTS5 API, and
 * one test builds real tables and compares their indexes. The later tests cover tokens found ahead
 * of time: an AheadTokens is filled first, then a TokenReplay over it is pointed at a document
 * with Select and asked for a text with Find. The plain connection is the reference, so no
 * expected tokens are written out by hand.
 */
#include "storage/fts/fts_tokenizer.h"

#include <gtest/gtest.h>
#include <sqlite3.h>

#include <optional>
#include <string>
#include <thread>
#include <tuple>
#include <vector>

#include "storage/fts/fts_query.h"
#include "support/temp_dir.h"

namespace pelora::storage {
namespace {

using pelora::testing::TempDir;

// (flags, token, start, end) as handed to FTS5.
using Token = std::tuple<int, std::string, int, int>;

// FTS5 calls this once per token, with the vector from Tokens as ctx. The bytes carry no
// terminating NUL and are good only during the call, so they are copied by length. A return other
// than SQLITE_OK would end the tokenizing early.
int Collect(void* ctx, int tflags, const char* tok, int n, int start, int end) {
  static_cast<std::vector<Token>*>(ctx)->emplace_back(tflags, std::string(tok, static_cast<size_t>(n)), start, end);
  return SQLITE_OK;
}

// Gets the API pointer the way SQLite prescribes: the address of a local is bound as a typed
// pointer, and running fts5() writes the API's address through it. The result stays null when that
// does not happen.
fts5_api* Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  EXPECT_EQ(sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr), SQLITE_OK);
  // SQLite hands a bound pointer only to a function that asks for the same type name, so this
  // string has to match exactly.
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

// The tokens that the connection's "unicode61" (with `args`) gives `text`.
std::vector<Token> Tokens(sqlite::Connection& conn, const std::string& text, int flags = FTS5_TOKENIZE_DOCUMENT,
                          std::vector<const char*> args = {}) {
  fts5_api* api = Api(conn.raw());
  void* user = nullptr;
  fts5_tokenizer tok{};
  // The lookup is by name within this connection, which lets two connections answer to one name
  // with different code.
  EXPECT_EQ(api->xFindTokenizer(api, "unicode61", &user, &tok), SQLITE_OK);
  Fts5Tokenizer* inst = nullptr;
  // Arguments are name and value in turn, as after the tokenizer's name in CREATE VIRTUAL TABLE;
  // an empty list means the defaults.
  EXPECT_EQ(tok.xCreate(user, args.data(), static_cast<int>(args.size()), &inst), SQLITE_OK);
  std::vector<Token> out;
  EXPECT_EQ(tok.xTokenize(inst, &out, flags, text.data(), static_cast<int>(text.size()), Collect), SQLITE_OK);
  tok.xDelete(inst);
  return out;
}

// Encodes a code point of the basic plane: U+00E9 gives C3 A9 and U+5B63 gives E5 AD A3. There is
// no four-byte form and no check for surrogates, so callers must stay below U+10000 and skip D800
// to DFFF.
std::string Utf8(char32_t c) {
  std::string s;
  if (c < 0x80) {
    s += static_cast<char>(c);
  } else if (c < 0x800) {
    s += static_cast<char>(0xC0 | (c >> 6));
    s += static_cast<char>(0x80 | (c & 0x3F));
  } else {
    s += static_cast<char>(0xE0 | (c >> 12));
    s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
    s += static_cast<char>(0x80 | (c & 0x3F));
  }
  return s;
}

// Each test gets two new databases that differ only in the installed tokenizer.
class FTSTokenizerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::OpenOptions o;
    o.wal = false;
    plain_ = sqlite::Connection::Open((dir_ / "plain.db").string(), o).value();
    fast_ = sqlite::Connection::Open((dir_ / "fast.db").string(), o).value();
    ASSERT_TRUE(InstallSegmentedUnicode61(*fast_));
  }
  // Declared before the connections and so destroyed after them.
  TempDir dir_;
  std::unique_ptr<sqlite::Connection> plain_, fast_;
};

// Each sample is compared as written and again after TokenizeChinese.
TEST_F(FTSTokenizerTest, GivesSQLitesTokensForSegmentedAndRawText) {
  const std::vector<std::string> raw = {
      "",
      "   ",
      "季度 报告 revenue 增长 2024 年",
      "  a  b  ",
      "Hello World ABC def",
      "café CAFÉ naïve",
      "e\xcc\x81 a\xcc\x8a",  // combining marks after a letter
      "İstanbul straße ǅ ﬁ",
      "ＡＢＣ１２３ ｶﾀｶﾅ Ⅻ ①",
      "Σίσυφος Москва עברית العربية ไทย 한국어 ひらがな カタカナ",
      "😀 𠀀 𪚥 \xe9\xbf\xbf \xe9\xbe\xa5 \xe9\xbf\x90",  // emoji, ext B, U+9FFF, U+9FA5, U+9FD0
      "\x01 a\tb\nc \x7f",
      "\xff\xfe \xe4\xb8 \x80 \xed\xa0\x80 \xc0\xaf \xe4\xb8\xad\xe6",  // malformed UTF-8
      "a-b_c.d /home/user/Docs/Report 2024.pdf",
      "\xc2\xa0 \xe3\x80\x80 \xee\x80\x80",  // no-break space, ideographic space, private use
  };
  std::vector<std::string> texts;
  for (const auto& t : raw) {
    texts.push_back(t);
    texts.push_back(TokenizeChinese(t));
  }
  for (const auto& t : texts) {
    SCOPED_TRACE(t);
    EXPECT_EQ(Tokens(*fast_, t), Tokens(*plain_, t));
  }
}

TEST_F(FTSTokenizerTest, EveryCharacterOfTheBasicPlaneAloneAndInARun) {
  // Each character alone between blanks (the segmented form), and the same characters run together
  // behind an ASCII letter (a piece the quick way hands to unicode61).
  std::string alone, joined;
  for (char32_t c = 0x80; c < 0x10000; ++c) {
    // Utf8 would turn a lone surrogate into malformed bytes; the samples of the test above hold
    // one such sequence.
    if (c >= 0xD800 && c <= 0xDFFF) continue;
    alone += Utf8(c) + " ";
    // Every 64th code point, from U+0080 on, begins a new run, so a run holds at most 64
    // characters behind its "a".
    joined += (c % 64 == 0 ? " a" : "") + Utf8(c);
    // Comparing in pieces of some 30000 bytes keeps a failure near its cause: the character named
    // in the message is the last one of the piece.
    if (alone.size() > 30000) {
      ASSERT_EQ(Tokens(*fast_, alone), Tokens(*plain_, alone)) << "before U+" << std::hex << static_cast<int>(c);
      ASSERT_EQ(Tokens(*fast_, joined), Tokens(*plain_, joined)) << "before U+" << std::hex << static_cast<int>(c);
      alone.clear();
      joined.clear();
    }
  }
  // The rest after the last full piece; without this the end of the range would go uncompared.
  EXPECT_EQ(Tokens(*fast_, alone), Tokens(*plain_, alone));
  EXPECT_EQ(Tokens(*fast_, joined), Tokens(*plain_, joined));
}

TEST_F(FTSTokenizerTest, QueriesAndOptionsGoToUnicode61Unchanged) {
  const std::string t = "Café 季度 ÀB";
  EXPECT_EQ(Tokens(*fast_, t, FTS5_TOKENIZE_QUERY), Tokens(*plain_, t, FTS5_TOKENIZE_QUERY));
  EXPECT_EQ(Tokens(*fast_, t, FTS5_TOKENIZE_AUX), Tokens(*plain_, t, FTS5_TOKENIZE_AUX));
  // With remove_diacritics at 0, "é" must stay apart from "e", so a tokenizer that ignored its
  // arguments would show here.
  EXPECT_EQ(Tokens(*fast_, "cafe é", FTS5_TOKENIZE_DOCUMENT, {"remove_diacritics", "0"}),
            Tokens(*plain_, "cafe é", FTS5_TOKENIZE_DOCUMENT, {"remove_diacritics", "0"}));
}

TEST_F(FTSTokenizerTest, TablesWrittenThroughItHoldTheSameIndex) {
  const std::vector<std::string> docs = {TokenizeChinese("季度报告 Revenue 增长 2024年"), "Report.PDF 报告.pdf",
                                         TokenizeChinese("Ünïcödé ｗｉｄｅ 😀 İ"), "x y z x"};
  for (auto* conn : {plain_.get(), fast_.get()}) {
    ASSERT_TRUE(conn->Exec("CREATE VIRTUAL TABLE t USING fts5(a, b, tokenize='unicode61')"));
    ASSERT_TRUE(conn->Exec("CREATE VIRTUAL TABLE v USING fts5vocab(t, instance)"));
    for (size_t i = 0; i < docs.size(); ++i) {
      // Column b takes the next document, wrapping round, so row 4 holds docs[3] and docs[0] and
      // each text is indexed in both columns.
      ASSERT_TRUE(conn->Exec("INSERT INTO t(rowid, a, b) VALUES (?, ?, ?)", static_cast<int64_t>(i + 1), docs[i],
                             docs[(i + 1) % docs.size()]));
    }
    // FTS5 tokenizes the old text again to take a row out of the index, so a delete also depends
    // on getting the same tokens as at the insert.
    ASSERT_TRUE(conn->Exec("DELETE FROM t WHERE rowid = 2"));
  }
  auto dump = [](sqlite::Connection& c) {
    std::vector<std::string> rows;
    auto st = c.Prepare("SELECT term, doc, col, offset FROM v ORDER BY term, doc, col, offset").value();
    while (st.Step().value()) {
      rows.push_back(st.ColumnText(0) + "|" + st.ColumnText(1) + "|" + st.ColumnText(2) + "|" + st.ColumnText(3));
    }
    return rows;
  };
  const auto want = dump(*plain_);
  // Two empty dumps would be equal and prove nothing.
  EXPECT_FALSE(want.empty());
  EXPECT_EQ(dump(*fast_), want);
}

// The tokens the replay answers for `text`, as the tokenizer would hand them to FTS5; nullopt when it
// does not answer for it.
std::optional<std::vector<Token>> ReplayedTokens(TokenReplay& replay, const std::string& text) {
  const AheadTokens::Token* first = nullptr;
  uint32_t n = 0;
  if (!replay.Find(text, &first, &n)) return std::nullopt;
  std::vector<Token> out;
  for (uint32_t k = 0; k < n; ++k) {
    out.emplace_back(first[k].flags, std::string(replay.TokenBytes(first[k]), first[k].n), first[k].start, first[k].end);
  }
  return out;
}

TEST_F(FTSTokenizerTest, TokensFoundAheadAnswerOnlyAnEqualTextOfTheSelectedDocument) {
  // Found on another thread than the one that replays them, as a load finds them.
  AheadTokens ahead;
  std::thread([&] {
    ahead.AddDocument({TokenizeChinese("季度报告 Revenue 2024年"), "C:\\Data\\Report.PDF", ""});
    ahead.AddDocument({"Ünïcödé ｗｉｄｅ 😀 İ", "x y z x"});
    // The long run is a single token that ends at offset 70000; "short" beside it shows that the
    // rest of the document still answers.
    ahead.AddDocument({std::string(70000, 'x'), "short"});
  }).join();
  ASSERT_EQ(ahead.Documents(), 3u);
  TokenReplay replay(ahead);
  auto found = [&](const std::string& text) { return ReplayedTokens(replay, text); };
  EXPECT_FALSE(found("x y z x")) << "no document selected yet";
  replay.Select(0);
  // The empty text must be found too, with no tokens, which is not the same as not being found.
  for (const std::string& t : {TokenizeChinese("季度报告 Revenue 2024年"), std::string("C:\\Data\\Report.PDF"),
                              std::string()}) {
    ASSERT_TRUE(found(t)) << t;
    EXPECT_EQ(*found(t), Tokens(*plain_, t));
    // The connection's tokenizer answers with them, and as unicode61 would.
    EXPECT_EQ(Tokens(*fast_, t), Tokens(*plain_, t));
  }
  EXPECT_FALSE(found("x y z x")) << "a text of another document";
  EXPECT_FALSE(found("C:\\Data\\Report.PD")) << "a text that only begins the same";
  // Where the replay has no answer, the tokenizer has to produce the tokens itself.
  EXPECT_EQ(Tokens(*fast_, "x y z x"), Tokens(*plain_, "x y z x"));
  replay.Select(1);
  ASSERT_TRUE(found("x y z x"));
  EXPECT_EQ(*found("Ünïcödé ｗｉｄｅ 😀 İ"), Tokens(*plain_, "Ünïcödé ｗｉｄｅ 😀 İ"));
  replay.Select(2);
  EXPECT_FALSE(found(std::string(70000, 'x'))) << "offsets past what a token keeps: read at the insert";
  EXPECT_EQ(Tokens(*fast_, std::string(70000, 'x')), Tokens(*plain_, std::string(70000, 'x')));
  ASSERT_TRUE(found("short"));
  replay.Select(3);
  EXPECT_FALSE(found("x y z x")) << "past the last document";

  // Room made ahead for documents like those measured changes nothing of their tokens.
  AheadTokens roomy;
  // Reserving may only make room: the count below is still 1, so reserved documents are not taken
  // for added ones.
  roomy.ReserveLike(ahead.Taken(), 1);
  roomy.AddDocument({"Ünïcödé ｗｉｄｅ 😀 İ", "x y z x"});
  TokenReplay again(roomy);
  again.Select(0);
  const AheadTokens::Token* first = nullptr;
  uint32_t n = 0;
  ASSERT_TRUE(again.Find("Ünïcödé ｗｉｄｅ 😀 İ", &first, &n));
  std::vector<Token> got;
  for (uint32_t k = 0; k < n; ++k) {
    got.emplace_back(first[k].flags, std::string(again.TokenBytes(first[k]), first[k].n), first[k].start, first[k].end);
  }
  EXPECT_EQ(got, Tokens(*plain_, "Ünïcödé ｗｉｄｅ 😀 İ"));
  EXPECT_EQ(roomy.Taken().documents, 1u);
}

TEST_F(FTSTokenizerTest, PartsFoundApartAnswerAsOneDocumentInAnyOrder) {
  // Parts found on threads of their own answer as one document, for texts asked for in turn, out of
  // turn and twice; the tokens are those unicode61 gives.
  const std::vector<std::string> texts = {TokenizeChinese("季度报告 Revenue 2024年"), "a b c", "Ünïcödé ｗｉｄｅ 😀 İ",
                                          "a b c", "", std::string(70000, 'x'), "x y z x"};
  std::vector<AheadTokens> parts(3);
  // Part p takes the texts from bounds[p] up to bounds[p + 1]: 0 and 1, then none, then 2 to 6.
  const size_t bounds[] = {0, 2, 2, texts.size()};  // the middle part is empty
  {
    // Each thread writes only its own element of a vector already at full size, so no lock is
    // needed; the end of this block joins them all before the parts are put together.
    std::vector<std::jthread> threads;
    for (size_t p = 0; p < parts.size(); ++p) {
      threads.emplace_back([&, p] {
        std::vector<std::string_view> mine(texts.begin() + static_cast<long>(bounds[p]),
                                           texts.begin() + static_cast<long>(bounds[p + 1]));
        parts[p].AddDocument(mine);
      });
    }
  }
  const AheadTokens one = AheadTokens::OneDocument(parts);
  ASSERT_EQ(one.Documents(), 1u);
  TokenReplay replay(one);
  replay.Select(0);
  auto found = [&](const std::string& text) { return ReplayedTokens(replay, text); };
  // Index 5, the long text, is left out because it has no answer. "a b c" stands at both 1 and 3,
  // in different parts.
  for (size_t i : {0, 1, 2, 3, 4, 6, 6, 2, 0, 1}) {
    SCOPED_TRACE(i);
    ASSERT_TRUE(found(texts[i]));
    EXPECT_EQ(*found(texts[i]), Tokens(*plain_, texts[i]));
  }
  EXPECT_FALSE(found(texts[5])) << "offsets past what a token keeps: read at the insert";
  EXPECT_FALSE(found("a b")) << "a text that only begins the same";
  EXPECT_EQ(AheadTokens::OneDocument({}).Documents(), 1u);
}

}  // namespace
}  // namespace pelora::storage
