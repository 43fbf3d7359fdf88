// A quicker way to the tokens of FTS5's "unicode61" for text already cut by TokenizeChinese.
//
// The chunk and name columns hold segmented text: tokens of lower-case ASCII letters and digits and
// single characters, joined by blanks. SQLite's unicode61 reads every character of it through its
// category, case and diacritic tables, which costs more than the rest of an insert together. The
// tokenizer installed here answers the same tokens, at the same positions and offsets, for every
// input: a blank-separated piece of lower-case ASCII letters and digits is its own token, and so is a
// single character of the Basic Multilingual Plane that unicode61 is known to keep unchanged (asked
// of unicode61 itself, once per character per process); every other piece goes to unicode61 as it is.
// That is exact because a blank is a separator for unicode61 and its tokens never span one.
//
// Only documents (inserts and deletes) take this way; queries, snippets and a table created with
// tokenizer options go to unicode61 unchanged.
#pragma once

#include <cstdint>
#include <initializer_list>
#include <span>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/sqlite.h"

namespace pelora::storage {

// Registers the tokenizer as "unicode61" on `conn`, in front of SQLite's own, for every FTS5 table the
// connection opens afterwards (tables it has already opened keep the tokenizer they have). Fails when
// the connection has no FTS5 or no unicode61.
Status InstallSegmentedUnicode61(sqlite::Connection& conn);

// The tokens the tokenizer above gives the texts of many documents, found ahead of their inserts
// and on another thread than the writer's: an insert then only hands them to FTS5. While a
// TokenReplay of them is open on the writer's thread, the tokenizer answers a document text FTS5
// asks for with the tokens found for an equal text of the selected document, and reads any other
// text as it always does. Equal texts have equal tokens, so the index is the same either way.
//
// Not thread-safe: one thread adds, then one thread replays.
class AheadTokens {
 public:
  // Finds the tokens of one more document, given its texts (one per column, as they will be bound).
  // A document whose tokens could not be found (no FTS5 in this process) replays nothing.
  void AddDocument(std::initializer_list<std::string_view> texts) {
    AddDocument(std::span(texts.begin(), texts.size()));
  }
  void AddDocument(std::span<const std::string_view> texts);
  // One token as the tokenizer handed it on. A text with a token or an offset past 65535 bytes
  // is not kept (it is read at its insert).
  struct Token {
    uint32_t at;  // the token's bytes in bytes_ (in the text's own bytes when they are the same)
    uint16_t n, start, end, flags;
  };
  size_t Documents() const { return docs_.size(); }
  // What the documents added so far take.
  struct Sizes {
    size_t documents = 0, bytes = 0, tokens = 0, texts = 0;
  };
  Sizes Taken() const { return {docs_.size(), bytes_.size(), tokens_.size(), texts_.size()}; }
  // Makes room for `documents` more documents of the size of those `like` measured (a slice before
  // this one), so that adding them copies nothing: growing by doubling would hold up to twice the room.
  void ReserveLike(const Sizes& like, size_t documents);
  // The texts of every document of `parts`, in order, as one document (found apart, on threads of
  // their own, for texts that are inserted together).
  static AheadTokens OneDocument(const std::vector<AheadTokens>& parts);

 private:
  friend class TokenReplay;
  // The tokenizer's callback that keeps each token of the text being added.
  static int Keep(void* self, int flags, const char* token, int n, int start, int end);
  struct Text {
    uint32_t at, n;                 // the text's bytes in bytes_
    uint32_t first_token, tokens;  // in tokens_
  };
  struct Doc {
    uint32_t first_text, texts;  // in texts_
  };
  std::string bytes_;
  uint32_t text_at_ = 0;  // where the text being added begins in bytes_
  const char* text_ = nullptr;  // the text being added, as the tokenizer reads it
  bool text_kept_ = true;  // every token of it fits a Token
  std::vector<Token> tokens_;
  std::vector<Text> texts_;
  std::vector<Doc> docs_;
};

// Makes the tokens of `ahead` answer the document texts FTS5 asks for on this thread, from Select
// to the next Select or the end of the replay.
class TokenReplay {
 public:
  explicit TokenReplay(const AheadTokens& ahead);
  ~TokenReplay();
  TokenReplay(const TokenReplay&) = delete;
  TokenReplay& operator=(const TokenReplay&) = delete;
  void Select(size_t doc) {
    doc_ = doc < ahead_.Documents() ? static_cast<int64_t>(doc) : -1;
    next_ = 0;
  }

  // The tokens of the selected document for a text equal to `text`, or false. Texts asked for in the
  // order they were added are found at the first look.
  bool Find(std::string_view text, const AheadTokens::Token** first, uint32_t* count) const;
  const char* TokenBytes(const AheadTokens::Token& t) const { return ahead_.bytes_.data() + t.at; }

 private:
  const AheadTokens& ahead_;
  int64_t doc_ = -1;
  mutable uint32_t next_ = 0;  // the selected document's text after the one found last
  const TokenReplay* outer_;
};

}  // namespace pelora::storage
