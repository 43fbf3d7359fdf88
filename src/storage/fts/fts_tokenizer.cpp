#include "storage/fts/fts_tokenizer.h"

#include <sqlite3.h>

#include <array>
#include <atomic>
#include <cstring>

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

int Tokenize(Fts5Tokenizer* t, void* ctx, int flags, const char* text, int n, TokenFn token) {
  auto* in = reinterpret_cast<Instance*>(t);
  const fts5_tokenizer& real = in->module->real;
  if (!in->fast || flags != FTS5_TOKENIZE_DOCUMENT) return real.xTokenize(in->real, ctx, flags, text, n, token);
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

fts5_tokenizer g_tokenizer{Create, Delete, Tokenize};

}  // namespace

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
