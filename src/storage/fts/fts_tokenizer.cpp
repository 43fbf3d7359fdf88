#include "storage/fts/fts_tokenizer.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstring>
#include <string_view>
#include <vector>

#include "storage/fts/fts5_api.h"

namespace pelora::storage {

namespace {

using TokenFn = int (*)(void*, int, const char*, int, int, int);

// SQLite's own unicode61, as found on the connection before ours shadows it.
struct Module {
  fts5_tokenizer real{};
  void* real_user = nullptr;
};

struct Instance {
  Module* module = nullptr;
  Fts5Tokenizer* real = nullptr;
  bool fast = false;  // created without options
};

// What unicode61 (default options) makes of one BMP character standing alone: unknown yet, the
// character itself as one token, or anything else. The same library answers the same for every
// connection, so one table serves the process.
enum : uint8_t { kUnknown = 0, kIdentity = 1, kOther = 2 };
std::array<std::atomic<uint8_t>, 0x10000> g_char_kind{};

// 1 for the bytes of a token that is its own token (lower-case ASCII letters and digits).
constexpr std::array<uint8_t, 256> kOwnByte = [] {
  std::array<uint8_t, 256> t{};
  for (int c = 'a'; c <= 'z'; ++c) t[c] = 1;
  for (int c = '0'; c <= '9'; ++c) t[c] = 1;
  return t;
}();

// The BMP code point of a piece that is exactly one well-formed two- or three-byte character, or -1.
int32_t SingleBmpChar(const char* s, int n) {
  const auto b0 = static_cast<unsigned char>(s[0]);
  if (n == 2 && b0 >= 0xC2 && b0 <= 0xDF) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    if ((b1 & 0xC0) != 0x80) return -1;
    return ((b0 & 0x1F) << 6) | (b1 & 0x3F);
  }
  if (n == 3 && (b0 & 0xF0) == 0xE0) {
    const auto b1 = static_cast<unsigned char>(s[1]);
    const auto b2 = static_cast<unsigned char>(s[2]);
    if ((b1 & 0xC0) != 0x80 || (b2 & 0xC0) != 0x80) return -1;
    const int32_t c = ((b0 & 0x0F) << 12) | ((b1 & 0x3F) << 6) | (b2 & 0x3F);
    if (c < 0x800 || (c >= 0xD800 && c <= 0xDFFF)) return -1;
    return c;
  }
  return -1;
}

struct Probe {
  const char* piece;
  int n;
  int tokens = 0;
  bool identity = false;
};

int ProbeToken(void* ctx, int tflags, const char* tok, int n_tok, int start, int end) {
  auto* p = static_cast<Probe*>(ctx);
  ++p->tokens;
  p->identity = tflags == 0 && n_tok == p->n && start == 0 && end == p->n && std::memcmp(tok, p->piece, n_tok) == 0;
  return SQLITE_OK;
}

// True when unicode61 turns the piece (one BMP character) into exactly itself.
bool KeepsChar(const Instance& in, int32_t c, const char* piece, int n) {
  uint8_t kind = g_char_kind[c].load(std::memory_order_relaxed);
  if (kind == kUnknown) {
    Probe p{piece, n};
    const int rc = in.module->real.xTokenize(in.real, &p, FTS5_TOKENIZE_DOCUMENT, piece, n, ProbeToken);
    kind = rc == SQLITE_OK && p.tokens == 1 && p.identity ? kIdentity : kOther;
    if (rc == SQLITE_OK) g_char_kind[c].store(kind, std::memory_order_relaxed);
  }
  return kind == kIdentity;
}

// Hands unicode61's tokens of one piece on with offsets into the whole text.
struct Shifted {
  void* ctx;
  TokenFn token;
  int offset;
};

int ShiftToken(void* ctx, int tflags, const char* tok, int n_tok, int start, int end) {
  auto* s = static_cast<Shifted*>(ctx);
  return s->token(s->ctx, tflags, tok, n_tok, start + s->offset, end + s->offset);
}

int Create(void* user, const char** args, int n_args, Fts5Tokenizer** out) {
  auto* module = static_cast<Module*>(user);
  auto* in = new Instance;
  in->module = module;
  in->fast = n_args == 0;
  const int rc = module->real.xCreate(module->real_user, args, n_args, &in->real);
  if (rc != SQLITE_OK) {
    delete in;
    return rc;
  }
  *out = reinterpret_cast<Fts5Tokenizer*>(in);
  return SQLITE_OK;
}

void Delete(Fts5Tokenizer* t) {
  auto* in = reinterpret_cast<Instance*>(t);
  in->module->real.xDelete(in->real);
  delete in;
}

// The replay open on this thread, if any.
thread_local const TokenReplay* t_replay = nullptr;

// The tokens of a document text for an instance created without options.
int TokenizeDocument(const Instance* in, void* ctx, const char* text, int n, TokenFn token) {
  const fts5_tokenizer& real = in->module->real;
  const int flags = FTS5_TOKENIZE_DOCUMENT;
  int i = 0;
  while (i < n) {
    const auto b = static_cast<unsigned char>(text[i]);
    if (b == ' ') {
      ++i;
      continue;
    }
    // A three-byte character standing alone: most of segmented Chinese text.
    if ((b & 0xF0) == 0xE0 && n - i >= 3 && (n - i == 3 || text[i + 3] == ' ')) {
      const int32_t c = SingleBmpChar(text + i, 3);
      if (c >= 0 && KeepsChar(*in, c, text + i, 3)) {
        if (const int rc = token(ctx, 0, text + i, 3, i, i + 3); rc != SQLITE_OK) return rc;
        i += 3;
        continue;
      }
    }
    int j = i;
    uint8_t ascii = 1;
    for (; j < n && text[j] != ' '; ++j) ascii &= kOwnByte[static_cast<unsigned char>(text[j])];
    const char* piece = text + i;
    const int len = j - i;
    int rc;
    bool own = ascii != 0;
    if (!own) {
      const int32_t c = SingleBmpChar(piece, len);
      own = c >= 0 && KeepsChar(*in, c, piece, len);
    }
    if (own) {
      rc = token(ctx, 0, piece, len, i, j);
    } else {
      Shifted s{ctx, token, i};
      rc = real.xTokenize(in->real, &s, flags, piece, len, ShiftToken);
    }
    if (rc != SQLITE_OK) return rc;
    i = j;
  }
  return SQLITE_OK;
}

int Tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n, TokenFn token) {
  auto* in = reinterpret_cast<Instance*>(t);
  const fts5_tokenizer& real = in->module->real;
  if (!in->fast || flags != FTS5_TOKENIZE_DOCUMENT) return real.xTokenize(in->real, ctx, flags, text, n, token);
  if (const TokenReplay* replay = t_replay) {
    const AheadTokens::Token* first = nullptr;
    uint32_t count = 0;
    if (replay->Find(std::string_view(text, static_cast<size_t>(n)), &first, &count)) {
      for (uint32_t k = 0; k < count; ++k) {
        const AheadTokens::Token& tk = first[k];
        const int rc = token(ctx, tk.flags, replay->TokenBytes(tk), tk.n, tk.start, tk.end);
        if (rc != SQLITE_OK) return rc;
      }
      return SQLITE_OK;
    }
  }
  return TokenizeDocument(in, ctx, text, n, token);
}

fts5_tokenizer g_tokenizer{Create, Delete, Tokenize};

// SQLite's unicode61 behind the tokenizer above, on a connection of the thread's own: an instance
// keeps its working buffer between calls, so each thread that tokenizes ahead has its own.
struct AheadTokenizer {
  sqlite3* db = nullptr;
  Module module;
  Instance in;
  bool ok = false;

  AheadTokenizer() {
    if (sqlite3_open(":memory:", &db) != SQLITE_OK) return;
    fts5_api* api = Fts5Api(db);
    if (api == nullptr || api->xFindTokenizer(api, "unicode61", &module.real_user, &module.real) != SQLITE_OK) return;
    in.module = &module;
    in.fast = true;
    ok = module.real.xCreate(module.real_user, nullptr, 0, &in.real) == SQLITE_OK;
  }
  ~AheadTokenizer() {
    if (in.real != nullptr) module.real.xDelete(in.real);
    if (db != nullptr) sqlite3_close(db);
  }
  AheadTokenizer(const AheadTokenizer&) = delete;
  AheadTokenizer& operator=(const AheadTokenizer&) = delete;
};

AheadTokenizer& ThisThreadsTokenizer() {
  thread_local AheadTokenizer t;
  return t;
}

}  // namespace

int AheadTokens::Keep(void* self, int flags, const char* token, int n, int start, int end) {
  auto* a = static_cast<AheadTokens*>(self);
  constexpr int kMax = UINT16_MAX;
  if (n < 0 || n > kMax || start < 0 || end > kMax || start > end || flags < 0 || flags > kMax) {
    a->text_kept_ = false;
    return SQLITE_OK;
  }
  Token t{static_cast<uint32_t>(a->bytes_.size()), static_cast<uint16_t>(n), static_cast<uint16_t>(start),
          static_cast<uint16_t>(end), static_cast<uint16_t>(flags)};
  // Most tokens are their text's own bytes (segmented names, lower-case words): kept once. The quick
  // way hands those on in place, which spares the compare.
  const uint32_t own = a->text_at_ + static_cast<uint32_t>(start);
  const bool in_place = token == a->text_ + start;
  if (n == end - start && (in_place || (own + static_cast<uint32_t>(n) <= a->bytes_.size() &&
                                        std::memcmp(a->bytes_.data() + own, token, static_cast<size_t>(n)) == 0))) {
    t.at = own;
  } else {
    a->bytes_.append(token, static_cast<size_t>(n));
  }
  a->tokens_.push_back(t);
  return SQLITE_OK;
}

void AheadTokens::AddDocument(std::span<const std::string_view> texts) {
  Doc doc{static_cast<uint32_t>(texts_.size()), 0};
  AheadTokenizer& tok = ThisThreadsTokenizer();
  for (std::string_view text : texts) {
    if (!tok.ok) break;
    if (text.size() > UINT16_MAX) continue;
    const size_t bytes_before = bytes_.size();
    const size_t tokens_before = tokens_.size();
    Text t{static_cast<uint32_t>(bytes_before), static_cast<uint32_t>(text.size()),
           static_cast<uint32_t>(tokens_before), 0};
    bytes_.append(text);
    text_at_ = t.at;
    text_ = text.data();
    text_kept_ = true;
    const int rc = TokenizeDocument(&tok.in, this, text.data(), static_cast<int>(text.size()), Keep);
    if (rc != SQLITE_OK || !text_kept_) {
      // Some of a text's tokens must never answer for it: it is read again at its insert.
      bytes_.resize(bytes_before);
      tokens_.resize(tokens_before);
      continue;
    }
    t.tokens = static_cast<uint32_t>(tokens_.size() - tokens_before);
    texts_.push_back(t);
    ++doc.texts;
  }
  docs_.push_back(doc);
}

void AheadTokens::ReserveLike(const Sizes& like, size_t documents) {
  if (like.documents == 0) return;
  // A little over the average, for a slice of longer paths than the one before.
  const double scale = 1.06 * static_cast<double>(documents) / static_cast<double>(like.documents);
  auto room = [&](size_t n) { return static_cast<size_t>(static_cast<double>(n) * scale) + 64; };
  bytes_.reserve(bytes_.size() + room(like.bytes));
  tokens_.reserve(tokens_.size() + room(like.tokens));
  texts_.reserve(texts_.size() + room(like.texts));
  docs_.reserve(docs_.size() + documents);
}

AheadTokens AheadTokens::OneDocument(const std::vector<AheadTokens>& parts) {
  AheadTokens out;
  size_t bytes = 0, tokens = 0, texts = 0;
  for (const auto& p : parts) {
    bytes += p.bytes_.size();
    tokens += p.tokens_.size();
    texts += p.texts_.size();
  }
  out.bytes_.reserve(bytes);
  out.tokens_.resize(tokens);
  out.texts_.reserve(texts);
  uint32_t token_base = 0;
  for (const auto& p : parts) {
    const auto byte_base = static_cast<uint32_t>(out.bytes_.size());
    out.bytes_.append(p.bytes_);
    Token* to = out.tokens_.data() + token_base;
    for (size_t i = 0; i < p.tokens_.size(); ++i) {
      to[i] = p.tokens_[i];
      to[i].at += byte_base;
    }
    // A part's texts that belong to none of its documents were never kept.
    for (const Doc& d : p.docs_) {
      for (uint32_t i = d.first_text; i < d.first_text + d.texts; ++i) {
        Text t = p.texts_[i];
        t.at += byte_base;
        t.first_token += token_base;
        out.texts_.push_back(t);
      }
    }
    token_base += static_cast<uint32_t>(p.tokens_.size());
  }
  out.docs_.push_back(Doc{0, static_cast<uint32_t>(out.texts_.size())});
  return out;
}

TokenReplay::TokenReplay(const AheadTokens& ahead) : ahead_(ahead), outer_(t_replay) { t_replay = this; }

TokenReplay::~TokenReplay() { t_replay = outer_; }

bool TokenReplay::Find(std::string_view text, const AheadTokens::Token** first, uint32_t* count) const {
  if (doc_ < 0) return false;
  const AheadTokens::Doc& d = ahead_.docs_[static_cast<size_t>(doc_)];
  // Any equal text answers with the same tokens; looking from the last one found on keeps a document
  // of many texts, asked for in turn, from a scan per text.
  for (uint32_t k = 0; k < d.texts; ++k) {
    const uint32_t at = next_ + k < d.texts ? next_ + k : next_ + k - d.texts;
    const AheadTokens::Text& t = ahead_.texts_[d.first_text + at];
    if (t.n != text.size() || (t.n > 0 && std::memcmp(ahead_.bytes_.data() + t.at, text.data(), t.n) != 0)) continue;
    *first = ahead_.tokens_.data() + t.first_token;
    *count = t.tokens;
    next_ = at + 1 < d.texts ? at + 1 : 0;
    return true;
  }
  return false;
}

Status InstallSegmentedUnicode61(sqlite::Connection& conn) {
  fts5_api* api = Fts5Api(conn.raw());
  if (api == nullptr) return Fail(Error::New("install unicode61: no FTS5 on this connection"));
  auto* module = new Module;
  if (api->xFindTokenizer(api, "unicode61", &module->real_user, &module->real) != SQLITE_OK) {
    delete module;
    return Fail(Error::New("install unicode61: FTS5 has no unicode61"));
  }
  // SQLite frees the module with the connection, through the destroy callback.
  const int rc = api->xCreateTokenizer(api, "unicode61", module, &g_tokenizer,
                                       [](void* m) { delete static_cast<Module*>(m); });
  if (rc != SQLITE_OK) {
    delete module;
    return Fail(Error::New("install unicode61: register failed"));
  }
  return Ok();
}

fts5_api* Fts5Api(sqlite3* db) {
  fts5_api* api = nullptr;
  sqlite3_stmt* st = nullptr;
  if (sqlite3_prepare_v2(db, "SELECT fts5(?1)", -1, &st, nullptr) != SQLITE_OK) return nullptr;
  sqlite3_bind_pointer(st, 1, static_cast<void*>(&api), "fts5_api_ptr", nullptr);
  sqlite3_step(st);
  sqlite3_finalize(st);
  return api;
}

}  // namespace pelora::storage
