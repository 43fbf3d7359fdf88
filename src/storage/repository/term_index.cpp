#include "storage/repository/term_index.h"

#include "storage/fts/fts_query.h"

#include <algorithm>
#include <atomic>
#include <cmath>
#include <new>
#include <utility>

#include "runtime/heap_trim.h"
#include "runtime/mutex.h"
#include "runtime/sqlite.h"
#include "storage/fts/fts_coverage.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/kept_phrases.h"

namespace pelora::storage {

namespace {

constexpr uint32_t kNone = FileRows::kNone;
constexpr size_t kMaxTermRows = TermIndex::kMaxRows;
// Per row: in the full-text index (live, marked, cut), and indexed again since the last rebuild (its
// postings may be stale, so it is counted from its texts).
constexpr uint8_t kIndexed = 1, kDirty = 2;
constexpr uint32_t kRecount = 0x80000000u;  // in a row's weight: count it again from its texts

// A run of a folder place's consecutive rows (see dir_rows_): its first row in bits 0-23, its
// length less one in bits 24-30; bit 31 is kRunFollows.
constexpr uint32_t kRunFollows = 0x80000000u;
constexpr uint32_t kRunStep = 1u << 24;  // one row more in a run
inline uint32_t runFirst(uint32_t run) { return run & 0xFFFFFFu; }
inline uint32_t runLength(uint32_t run) { return ((run >> 24) & 0x7Fu) + 1; }

// Whether row `at` extends `run` (one past its end, and the run not yet at its longest).
inline bool extendsRun(uint32_t run, uint32_t at) {
  return (run & 0x7F000000u) != 0x7F000000u && runFirst(run) + runLength(run) == at;
}

// Adds row `at`, above every row in them, to a place's runs.
void addToRuns(std::vector<uint32_t>& runs, uint32_t at) {
  if (!runs.empty() && extendsRun(runs.back(), at)) {
    runs.back() += kRunStep;
  } else {
    runs.push_back(at);
  }
}

// Makes room for `more` elements, growing by a quarter rather than doubling (see FileRows).
template <class V>
void roomFor(V& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 4 + 256));
}

// A row entry's weight: twice its weighted frequency (10 per hit in the name column, 2 in the path,
// 0.5 in the extension), so that it stays an integer.
inline uint32_t entryWeight(uint32_t code) { return 20 * (code & 7) + 4 * ((code >> 3) & 7) + ((code >> 6) & 3); }

// The frequency code of a row entry, 0 when one count does not fit.
inline uint32_t entryCode(uint32_t in_name, uint32_t in_tail, uint32_t in_ext) {
  if (in_name > 7 || in_tail > 7 || in_ext > 3) return 0;
  return in_name | in_tail << 3 | in_ext << 6;
}

// The first of ids 0 .. n - 1 for which `below` is false, where it holds for a leading run only.
template <class Below>
uint32_t firstNotBelow(uint32_t n, const Below& below) {
  uint32_t lo = 0, hi = n;
  while (lo < hi) {
    const uint32_t mid = lo + (hi - lo) / 2;
    if (below(mid)) {
      lo = mid + 1;
    } else {
      hi = mid;
    }
  }
  return lo;
}

// A posting list is kept as its entries (key << 8 | a byte) in ascending order, each as the distance
// from the one before (the first: from 0) in 7-bit groups, low first, the high bit set on all but
// the last, then its byte: most lists are of rows or folders close together, so an entry takes two
// bytes where it took four.
void putVarint(std::vector<uint8_t>& out, uint32_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<uint8_t>(v | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<uint8_t>(v));
}

size_t varintSize(uint32_t v) {
  size_t n = 1;
  for (; v >= 0x80; v >>= 7) ++n;
  return n;
}

// Calls fn(entry) for each entry of the list in bytes [p, end).
template <class Fn>
void forCoded(const uint8_t* p, const uint8_t* end, const Fn& fn) {
  uint32_t key = 0;
  while (p < end) {
    uint32_t d = *p++;
    if (d & 0x80) {
      d &= 0x7F;
      for (int shift = 7;; shift += 7) {
        const uint32_t b = *p++;
        d |= (b & 0x7F) << shift;
        if (!(b & 0x80)) break;
      }
    }
    key += d;
    fn(key << 8 | *p++);
  }
}

// Packs (key << 32 | entry) pairs into one coded array ordered by key and, within a key, by entry,
// `at` giving each of the `keys` keys its range of bytes (and one more at the end); frees the pairs
// and answers how many entries there are.
size_t packPairs(std::vector<uint64_t>& pairs, size_t keys, std::vector<uint32_t>& at, std::vector<uint8_t>& bytes) {
  std::vector<uint32_t> start(keys + 1, 0);
  for (uint64_t p : pairs) ++start[(p >> 32) + 1];
  for (size_t k = 0; k < keys; ++k) start[k + 1] += start[k];
  std::vector<uint32_t> items(pairs.size());
  {
    std::vector<uint32_t> fill(start.begin(), start.end() - 1);
    for (uint64_t p : pairs) items[fill[p >> 32]++] = static_cast<uint32_t>(p);
  }
  const size_t count = pairs.size();
  std::vector<uint64_t>().swap(pairs);
  std::vector<uint32_t>(keys + 1, 0).swap(at);
  size_t total = 0;
  for (size_t k = 0; k < keys; ++k) {
    const auto first = items.begin() + start[k], last = items.begin() + start[k + 1];
    if (!std::is_sorted(first, last)) std::sort(first, last);
    uint32_t prev = 0;
    for (auto it = first; it != last; ++it) {
      total += varintSize((*it >> 8) - prev) + 1;
      prev = *it >> 8;
    }
    at[k + 1] = static_cast<uint32_t>(total);
  }
  std::vector<uint8_t> out;
  out.reserve(total);
  for (size_t k = 0; k < keys; ++k) {
    uint32_t prev = 0;
    for (uint32_t i = start[k]; i < start[k + 1]; ++i) {
      putVarint(out, (items[i] >> 8) - prev);
      out.push_back(static_cast<uint8_t>(items[i]));
      prev = items[i] >> 8;
    }
  }
  bytes = std::move(out);
  return count;
}

}  // namespace

// ---- opening and the dictionary ----

TermIndex::TermIndex(FileRows& rows) : rows_(rows) { changed(); }

void TermIndex::changed() {
  static std::atomic<uint64_t> next{0};
  version_ = next.fetch_add(1, std::memory_order_relaxed) + 1;
}

TermIndex::~TermIndex() {
  query_tok_.reset();
  doc_tok_.reset();
  tok_conn_.reset();
}

std::unique_ptr<TermIndex> TermIndex::Open(FileRows& rows) {
  std::unique_ptr<TermIndex> index(new TermIndex(rows));
  if (!index->openTokenizers()) return nullptr;
  return index;
}

bool TermIndex::openTokenizers() {
  sqlite::OpenOptions memory;
  memory.wal = false;  // a database in memory keeps its journal in memory
  auto conn = sqlite::Connection::Open(":memory:", memory);
  if (!conn) return false;
  auto doc = coverage::Tokenizer::Open(**conn);
  auto query = coverage::Tokenizer::Open(**conn);
  if (!doc || !query) return false;
  tok_conn_ = std::move(*conn);
  doc_tok_ = std::move(*doc);
  MutexLock lk(query_tok_mu_);
  query_tok_ = std::move(*query);
  return true;
}

std::string_view TermIndex::termText(uint32_t id) const {
  return std::string_view(term_text_).substr(term_off_[id], term_off_[id + 1] - term_off_[id]);
}

uint32_t TermIndex::findTerm(std::string_view token) const {
  if (const uint32_t id = sortedTerm(token); id != kNone) return id;
  return term_slots_.empty() ? kNone : slotTerm(token, FileRows::HashKey(token));
}

uint32_t TermIndex::findTerm(std::string_view token, uint64_t hash) const {
  if (const uint32_t id = sortedTerm(token); id != kNone) return id;
  return term_slots_.empty() ? kNone : slotTerm(token, hash);
}

uint32_t TermIndex::sortedTerm(std::string_view token) const {
  // The terms numbered at the last build are in the order of their texts.
  const uint32_t lo =
      firstNotBelow(static_cast<uint32_t>(sorted_count_), [&](uint32_t id) { return termText(id) < token; });
  return lo < sorted_count_ && termText(lo) == token ? lo : kNone;
}

uint32_t TermIndex::slotTerm(std::string_view token, uint64_t hash) const {
  const size_t mask = term_slots_.size() - 1;
  const bool tagged = term_tags_.size() == term_slots_.size();
  const uint8_t tag = tagOf(hash);
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t s = term_slots_[i];
    if (s == 0) return kNone;
    if (tagged && term_tags_[i] != tag) continue;
    if (termText(s - 1) == token) return s - 1;
  }
}

void TermIndex::growTermSlots() {
  // The terms added since the last build, filled to between three eighths and three quarters.
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  size_t n = 1024;
  while (n * 3 < (terms - sorted_count_ + 1) * 4) n <<= 1;
  term_slots_.assign(n, 0);
  term_tags_.assign(n, 0);
  const size_t mask = n - 1;
  for (auto id = static_cast<uint32_t>(sorted_count_); id < terms; ++id) {
    const uint64_t h = FileRows::HashKey(termText(id));
    size_t i = h & mask;
    while (term_slots_[i] != 0) i = (i + 1) & mask;
    term_slots_[i] = id + 1;
    term_tags_[i] = tagOf(h);
  }
}

void TermIndex::remakeTags() {
  term_tags_.assign(term_slots_.size(), 0);
  for (size_t i = 0; i < term_slots_.size(); ++i)
    if (const uint32_t s = term_slots_[i]; s != 0) term_tags_[i] = tagOf(FileRows::HashKey(termText(s - 1)));
}

uint32_t TermIndex::termId(std::string_view token, uint64_t hash) {
  if (const uint32_t id = findTerm(token, hash); id != kNone) return id;
  if (term_off_.empty()) term_off_.push_back(0);
  const auto id = static_cast<uint32_t>(term_off_.size() - 1);
  roomFor(term_text_, token.size());
  term_text_.append(token);
  roomFor(term_off_, 1);
  term_off_.push_back(static_cast<uint32_t>(term_text_.size()));
  if ((static_cast<size_t>(id) - sorted_count_ + 1) * 4 > term_slots_.size() * 3) {
    growTermSlots();  // also places the new term
  } else {
    if (term_tags_.size() != term_slots_.size()) remakeTags();  // slots taken back from an image
    const size_t mask = term_slots_.size() - 1;
    size_t i = hash & mask;
    while (term_slots_[i] != 0) i = (i + 1) & mask;
    term_slots_[i] = id + 1;
    term_tags_[i] = tagOf(hash);
  }
  return id;
}

// ---- folders ----

// A folder's tokens are its pieces' tokens in path order: every piece but a drive's root ends with a
// separator, and no token runs across one.
void TermIndex::cutSegs(Later* later) {
  if (seg_tok_at_.empty()) seg_tok_at_.push_back(0);
  coverage::Tokenizer::Tokens t;
  for (size_t s = seg_tok_at_.size() - 1; s < rows_.PieceCount(); ++s) {
    t.clear();
    size_t cut = 0;
    if (doc_tok_->Tokenize(rows_.PieceText(static_cast<uint32_t>(s)), false, t)) {
      cut = t.size();
      if (later) {
        for (size_t i = 0; i < t.size(); ++i) {
          later->piece_text.append(t.at(i));
          later->piece_end.push_back(static_cast<uint32_t>(later->piece_text.size()));
        }
      } else {
        roomFor(seg_toks_, t.size());
        for (size_t i = 0; i < t.size(); ++i) seg_toks_.push_back(termId(t.at(i)));
      }
    }
    // Counted from the offsets rather than seg_toks_, which a later numbering has not filled yet.
    roomFor(seg_tok_at_, 1);
    seg_tok_at_.push_back(seg_tok_at_.back() + static_cast<uint32_t>(cut));
  }
}

uint32_t TermIndex::dirLen(uint32_t folder) const {
  uint32_t n = 0;
  for (uint32_t at = folder; rows_.ParentOf(at) != kNone; at = rows_.ParentOf(at)) {
    const uint32_t seg = rows_.PieceOf(at);
    n += seg_tok_at_[seg + 1] - seg_tok_at_[seg];
  }
  return n;
}

uint32_t TermIndex::placeOf(uint32_t folder) const {
  if (folder < folder_terms_at_.size()) return folder_terms_at_[folder];
  const auto end = place_node_.begin() + static_cast<std::ptrdiff_t>(sorted_places_);
  if (const auto it = std::lower_bound(place_node_.begin(), end, folder); it != end && *it == folder)
    return static_cast<uint32_t>(it - place_node_.begin());
  const auto more = more_places_.find(folder);
  return more == more_places_.end() ? kNone : more->second;
}

const std::vector<uint32_t>& TermIndex::dirTerms(uint32_t place) const { return folderTerms(place_node_[place]); }

const std::vector<uint32_t>& TermIndex::folderTerms(uint32_t folder) const {
  thread_local std::vector<uint32_t> out, chain;
  out.clear();
  chain.clear();
  for (uint32_t at = folder; rows_.ParentOf(at) != kNone; at = rows_.ParentOf(at)) chain.push_back(rows_.PieceOf(at));
  for (size_t i = chain.size(); i-- > 0;) {
    const uint32_t seg = chain[i];
    out.insert(out.end(), seg_toks_.begin() + seg_tok_at_[seg], seg_toks_.begin() + seg_tok_at_[seg + 1]);
  }
  return out;
}

// A folder holding files gets a place, with its tokens' folder postings.
void TermIndex::ensurePlace(uint32_t folder, Later* later) {
  if (terms_loading_ && folder_terms_at_.size() < rows_.NodeCount()) {
    roomFor(folder_terms_at_, rows_.NodeCount() - folder_terms_at_.size());
    folder_terms_at_.resize(rows_.NodeCount(), kNone);
  }
  if (placeOf(folder) == kNone) termsOfFolder(folder, later);
}

void TermIndex::termsOfFolder(uint32_t folder, Later* later) {
  cutSegs(terms_loading_ ? later : nullptr);
  const auto place = static_cast<uint32_t>(place_node_.size());
  if (terms_loading_) {
    folder_terms_at_[folder] = place;
  } else {
    more_places_[folder] = place;
  }
  roomFor(place_node_, 1);
  place_node_.push_back(folder);
  if (terms_loading_ || place >= kMaxTermRows) return;  // the load's end builds the postings
  std::vector<uint32_t> ids = dirTerms(place);
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    size_t j = i;
    while (j < ids.size() && ids[j] == ids[i]) ++j;
    const size_t tf = j - i;
    dir_post_more_[ids[i]].push_back(place << 8 | (tf < 256 ? static_cast<uint32_t>(tf) : 0u));
    ++more_entries_;
    i = j;
  }
}

// ---- rows ----

// The distinct terms of a row's name column, last path element and extension with their frequency
// codes, and its length in tokens (with its folder's); false when the tokenizer fails on a text.
void TermIndex::CutAhead(const foundation::FileIndexRecord& r, RowCut& out) {
  out.ok = false;
  if (!r.FTSIndexed) return;
  // Each writer's thread keeps a tokenizer of its own (on a database in memory of its own), as the
  // table's is only used under its lock.
  struct Local {
    std::unique_ptr<sqlite::Connection> conn;
    std::unique_ptr<coverage::Tokenizer> tok;  // destroyed before its connection
    bool tried = false;
  };
  thread_local Local local;
  if (!local.tried) {
    local.tried = true;
    sqlite::OpenOptions memory;
    memory.wal = false;
    if (auto conn = sqlite::Connection::Open(":memory:", memory)) {
      if (auto tok = coverage::Tokenizer::Open(**conn)) {
        local.conn = std::move(*conn);
        local.tok = std::move(*tok);
      }
    }
  }
  if (!local.tok) return;
  out.name.clear();
  out.tail.clear();
  out.ext.clear();
  // The texts the row gives back once added: the record's name, the path's last element, the
  // extension.
  out.hashes.clear();
  const std::string_view tail = FileRows::TailOfPath(r.Path);
  if (tail == r.Name) {
    // Most names are their path's last element: the name column is that text, a blank and its
    // segmentation, and a blank parts tokens, so its tokens are the last element's and then the
    // segmentation's.
    out.ok = static_cast<bool>(local.tok->Tokenize(tail, false, out.tail));
    out.name = out.tail;
    const std::string seg = TokenizeChinese(r.Name);
    out.ok = out.ok && (seg.empty() || local.tok->Tokenize(seg, false, out.name)) &&
             local.tok->Tokenize(r.Extension, false, out.ext);
  } else {
    out.ok = local.tok->Tokenize(FTSNameColumn(r.Name), false, out.name) &&
             local.tok->Tokenize(tail, false, out.tail) && local.tok->Tokenize(r.Extension, false, out.ext);
  }
  if (!out.ok) return;
  out.hashes.reserve(out.name.size() + out.tail.size() + out.ext.size());
  for (const auto* t : {&out.name, &out.tail, &out.ext})
    for (size_t i = 0; i < t->size(); ++i) out.hashes.push_back(FileRows::HashKey(t->at(i)));
}

bool TermIndex::rowTokens(uint32_t at, std::vector<std::pair<uint32_t, uint32_t>>& out, uint32_t& len,
                          const RowCut* cut) {
  out.clear();
  thread_local RowCut own;
  if (!cut || !cut->ok) {
    if (!cutOwn(at, own)) return false;
    cut = &own;
  }
  numberRow(*cut, out);
  len = static_cast<uint32_t>(cut->name.size() + cut->tail.size() + cut->ext.size()) + dirLen(rows_.RowAt(at).folder);
  return true;
}

// The row's texts as the table gives them back, cut by the table's tokenizer.
bool TermIndex::cutOwn(uint32_t at, RowCut& out) {
  out.name.clear();
  out.tail.clear();
  out.ext.clear();
  out.hashes.clear();
  out.ok = doc_tok_->Tokenize(FTSNameColumn(rows_.NameOf(at)), false, out.name) &&
           doc_tok_->Tokenize(rows_.TailOf(at), false, out.tail) && doc_tok_->Tokenize(rows_.ExtOf(at), false, out.ext);
  return out.ok;
}

void TermIndex::numberRow(const RowCut& cut, std::vector<std::pair<uint32_t, uint32_t>>& out) {
  out.clear();
  thread_local std::vector<uint64_t> ids;  // term << 2 | column
  ids.clear();
  const bool hashed = cut.hashes.size() == cut.name.size() + cut.tail.size() + cut.ext.size();
  if (hashed && !term_slots_.empty()) {
    // The slots (and tags) of the row's tokens are asked for at once, so that their misses overlap.
    const size_t mask = term_slots_.size() - 1;
    const bool tagged = term_tags_.size() == term_slots_.size();
    for (const uint64_t h : cut.hashes) {
      __builtin_prefetch(&term_slots_[h & mask]);
      if (tagged) __builtin_prefetch(&term_tags_[h & mask]);
    }
  }
  uint64_t col = 0;
  size_t k = 0;
  for (auto* t : {&cut.name, &cut.tail, &cut.ext}) {
    for (size_t i = 0; i < t->size(); ++i, ++k) {
      const std::string_view token = t->at(i);
      const uint32_t id = hashed ? termId(token, cut.hashes[k]) : termId(token);
      ids.push_back(static_cast<uint64_t>(id) << 2 | col);
    }
    ++col;
  }
  std::sort(ids.begin(), ids.end());
  for (size_t i = 0; i < ids.size();) {
    uint32_t n[3] = {0, 0, 0};
    size_t j = i;
    for (; j < ids.size() && (ids[j] >> 2) == (ids[i] >> 2); ++j) ++n[ids[j] & 3];
    out.emplace_back(static_cast<uint32_t>(ids[i] >> 2), entryCode(n[0], n[1], n[2]));
    i = j;
  }
}

void TermIndex::indexRow(uint32_t at, const RowCut* cut, Later* later) {
  changed();
  setLength(at, 0);
  term_state_[at] &= static_cast<uint8_t>(~kIndexed);
  if (!rows_.IsMarked(at)) return;
  if (later && terms_loading_) return indexLater(at, cut, *later);
  thread_local std::vector<std::pair<uint32_t, uint32_t>> toks;
  uint32_t len = 0;
  if (!rowTokens(at, toks, len, cut)) {
    rows_.Unmark(at);  // a row FTS5 could not cut is left out here too
    return;
  }
  setLength(at, len);
  term_state_[at] |= kIndexed;
  ++fts_rows_;
  fts_tokens_ += len;
  if (at >= kMaxTermRows) return;  // the ranked step leaves such a table to files_fts
  for (const auto& [term, code] : toks) {
    const uint32_t entry = at << 8 | code;
    if (terms_loading_) {
      load_pairs_.push_back(static_cast<uint64_t>(term) << 32 | entry);
    } else {
      row_post_more_[term].push_back(entry);
      ++more_entries_;
    }
  }
}

// indexRow during a load, all but the numbering of the row's words, which NumberLater does.
void TermIndex::indexLater(uint32_t at, const RowCut* cut, Later& later) {
  if (!cut || !cut->ok) {
    RowCut& own = later.own.emplace_back();
    if (!cutOwn(at, own)) {
      later.own.pop_back();
      rows_.Unmark(at);  // a row FTS5 could not cut is left out here too
      return;
    }
    cut = &own;
  }
  const uint32_t len =
      static_cast<uint32_t>(cut->name.size() + cut->tail.size() + cut->ext.size()) + dirLen(rows_.RowAt(at).folder);
  setLength(at, len);
  term_state_[at] |= kIndexed;
  ++fts_rows_;
  fts_tokens_ += len;
  if (at >= kMaxTermRows) return;  // the ranked step leaves such a table to files_fts
  later.rows.emplace_back(at, cut);
}

void TermIndex::NumberLater(Later& later) {
  // The pieces first: their offsets were counted in order, and the numberings run in the order of
  // their writes, so the tokens land where those offsets say.
  roomFor(seg_toks_, later.piece_end.size());
  uint32_t from = 0;
  for (const uint32_t end : later.piece_end) {
    seg_toks_.push_back(termId(std::string_view(later.piece_text).substr(from, end - from)));
    from = end;
  }
  thread_local std::vector<std::pair<uint32_t, uint32_t>> toks;
  for (const auto& [at, cut] : later.rows) {
    numberRow(*cut, toks);
    for (const auto& [term, code] : toks) load_pairs_.push_back(static_cast<uint64_t>(term) << 32 | (at << 8 | code));
  }
  later.rows.clear();
  later.own.clear();
  later.piece_text.clear();
  later.piece_end.clear();
}

void TermIndex::unindexRow(uint32_t at) {
  changed();
  term_state_[at] &= static_cast<uint8_t>(~kIndexed);
  if (!rows_.IsLive(at) || !rows_.IsMarked(at)) return;
  --fts_rows_;
  fts_tokens_ -= row_terms_[at].len;
}

void TermIndex::remakeLengths() {
  row_len_.resize(row_terms_.size());
  for (size_t at = 0; at < row_terms_.size(); ++at)
    row_len_[at] = static_cast<uint8_t>(std::min<uint32_t>(row_terms_[at].len, kLongRow));
  remakeFloors();
}

void TermIndex::remakeFloors() {
  len_floor_.assign((row_len_.size() + kGroupRows - 1) / kGroupRows, kLongRow);
  for (size_t at = 0; at < row_len_.size(); ++at) {
    const uint8_t b = row_len_[at];
    uint8_t& f = len_floor_[at / kGroupRows];
    if (b != 0 && b < f) f = b;
  }
}

void TermIndex::AddRow(uint32_t row, int64_t rowid, const RowCut* cut, Later* later) {
  ensurePlace(rows_.RowAt(row).folder, later);
  roomFor(row_terms_, 1);
  row_terms_.push_back(RowTerms{rowid, 0});
  roomFor(row_len_, 1);
  row_len_.push_back(0);
  roomFor(term_state_, 1);
  term_state_.push_back(0);
  if (!terms_loading_ && row < kMaxTermRows) {
    addToRuns(dir_rows_more_[placeOf(rows_.RowAt(row).folder)], row);
    ++more_entries_;
  }
  indexRow(row, cut, later);
}

void TermIndex::Unindex(uint32_t row) { unindexRow(row); }

void TermIndex::Reindex(uint32_t row, const RowCut* cut, Later* later) {
  term_state_[row] |= kDirty;
  indexRow(row, cut, later);
}

void TermIndex::BeginLoad() {
  changed();
  // The load's end builds the postings from the pairs it gathered, which name only the rows added
  // during it: rows already in the table (written between its load and the feeding) are cut again
  // with them then, as after a compaction, or they would be missing from every ranked answer.
  if (rows_.RowCount() > 0) pairs_lost_ = true;
  terms_loading_ = true;
}

void TermIndex::EndLoad() {
  if (!terms_loading_) return;
  rebuildPostings();
  terms_loading_ = false;
}

void TermIndex::Compacted(const std::vector<uint32_t>& moved_to) {
  std::vector<RowTerms> row_terms;
  std::vector<uint8_t> term_state;
  for (uint32_t at = 0; at < moved_to.size(); ++at) {
    if (moved_to[at] == kNone) continue;
    row_terms.push_back(row_terms_[at]);
    term_state.push_back(term_state_[at]);
  }
  row_terms_ = std::move(row_terms);
  term_state_ = std::move(term_state);
  remakeLengths();
  changed();
  // The pairs gathered by a load name the old rows: the load's end cuts every row again.
  std::vector<uint64_t>().swap(load_pairs_);
  pairs_lost_ = terms_loading_;
  if (!terms_loading_) rebuildPostings(&moved_to);
}

void TermIndex::FoldInIfLarge() {
  // Postings added since the last build are kept per term in maps; past a quarter of the built ones
  // they are folded in.
  if (more_entries_ > std::max<size_t>(size_t{1} << 20, (row_post_count_ + dir_rows_count_) / 4)) rebuildPostings();
}

void TermIndex::Clear() {
  changed();
  std::vector<uint32_t>().swap(folder_terms_at_);
  std::unordered_map<uint32_t, uint32_t>().swap(more_places_);
  sorted_places_ = 0;
  std::string().swap(term_text_);
  std::vector<uint32_t>().swap(term_off_);
  std::vector<uint32_t>().swap(term_slots_);
  std::vector<uint8_t>().swap(term_tags_);
  sorted_count_ = 0;
  std::vector<uint8_t>().swap(row_post_);
  std::vector<uint8_t>().swap(dir_post_);
  row_post_count_ = 0;
  for (auto* v : {&row_post_at_, &dir_terms_, &dir_post_at_, &dir_rows_at_, &dir_rows_, &place_node_,
                  &seg_tok_at_, &seg_toks_})
    std::vector<uint32_t>().swap(*v);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(row_post_more_);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(dir_post_more_);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(dir_rows_more_);
  dir_rows_count_ = 0;
  more_entries_ = 0;
  postings_built_ = false;
  std::vector<uint64_t>().swap(load_pairs_);
  std::vector<RowTerms>().swap(row_terms_);
  std::vector<uint8_t>().swap(row_len_);
  std::vector<uint8_t>().swap(len_floor_);
  std::vector<uint8_t>().swap(term_state_);
  fts_rows_ = 0;
  fts_tokens_ = 0;
}

void TermIndex::ShrinkToFit() {
  row_terms_.shrink_to_fit();
  row_len_.shrink_to_fit();
  len_floor_.shrink_to_fit();
  term_state_.shrink_to_fit();
  term_text_.shrink_to_fit();
  term_off_.shrink_to_fit();
  folder_terms_at_.shrink_to_fit();
  place_node_.shrink_to_fit();
  seg_toks_.shrink_to_fit();
  seg_tok_at_.shrink_to_fit();
}

size_t TermIndex::MemoryBytes() const {
  size_t n = row_terms_.capacity() * sizeof(RowTerms) + row_len_.capacity() + len_floor_.capacity() +
             term_state_.capacity() + term_text_.capacity() + load_pairs_.capacity() * sizeof(uint64_t) +
             term_tags_.capacity();
  n += row_post_.capacity() + dir_post_.capacity();
  for (const auto* v : {&term_off_, &term_slots_, &row_post_at_, &dir_terms_, &dir_post_at_, &dir_rows_at_,
                        &dir_rows_, &place_node_, &seg_tok_at_, &seg_toks_, &folder_terms_at_})
    n += v->capacity() * sizeof(uint32_t);
  for (const auto* m : {&row_post_more_, &dir_post_more_, &dir_rows_more_}) {
    n += m->bucket_count() * sizeof(void*);
    for (const auto& [k, v] : *m)
      n += sizeof(std::pair<const uint32_t, std::vector<uint32_t>>) + 2 * sizeof(void*) + v.capacity() * sizeof(uint32_t);
  }
  n += more_places_.bucket_count() * sizeof(void*) +
       more_places_.size() * (sizeof(std::pair<const uint32_t, uint32_t>) + 2 * sizeof(void*));
  return n;
}

// ---- the build ----

// Builds every posting list in one piece from the live rows: from the pairs the load gathered when
// they still hold, from the postings built before and added since (renumbered by `moved_to` after a
// compaction), else from the rows' texts. Rows indexed again since are always cut again.
void TermIndex::rebuildPostings(const std::vector<uint32_t>* moved_to) {
  changed();
  sortPlaces();
  const bool from_load = terms_loading_ && !pairs_lost_;
  const bool from_posts = !terms_loading_ && postings_built_;
  pairs_lost_ = false;
  std::vector<uint64_t> pairs = keptPairs(moved_to, from_load, from_posts);
  cutRows(!from_load && !from_posts, pairs);
  sortTerms(pairs);
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  // Row postings: counted per term, then placed.
  row_post_count_ = packPairs(pairs, terms, row_post_at_, row_post_);
  buildFolderPostings();
  buildFolderRuns();
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(row_post_more_);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(dir_post_more_);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(dir_rows_more_);
  more_entries_ = 0;
  postings_built_ = true;
  remakeFloors();
}

// Places in the order of their folders, so that a folder's place is found by bisection (the load
// kept one per folder node instead); the lists that name places are all built again after it.
void TermIndex::sortPlaces() {
  std::vector<uint32_t> nodes(place_node_);
  std::sort(nodes.begin(), nodes.end());
  place_node_ = std::move(nodes);
  sorted_places_ = place_node_.size();
  std::vector<uint32_t>().swap(folder_terms_at_);
  std::unordered_map<uint32_t, uint32_t>().swap(more_places_);
}

// The row pairs (term << 32 | entry) that still hold: those the load gathered, or the postings built
// before and added since, renumbered by `moved_to`; entries of rows removed or indexed again since
// are dropped (the latter are cut again).
std::vector<uint64_t> TermIndex::keptPairs(const std::vector<uint32_t>* moved_to, bool from_load, bool from_posts) {
  std::vector<uint64_t> pairs = std::move(load_pairs_);
  std::vector<uint64_t>().swap(load_pairs_);
  auto stale = [&](uint32_t row) { return !rows_.IsLive(row) || !rows_.IsMarked(row) || (term_state_[row] & kDirty); };
  if (from_load) {
    std::erase_if(pairs, [&](uint64_t p) { return stale(static_cast<uint32_t>(p) >> 8); });
  } else {
    pairs.clear();
  }
  if (!from_posts) return pairs;
  auto add = [&](uint64_t term, uint32_t e) {
    uint32_t row = e >> 8;
    if (moved_to) row = row < moved_to->size() ? (*moved_to)[row] : kNone;
    if (row == kNone || row >= rows_.RowCount() || stale(row)) return;
    pairs.push_back(term << 32 | (row << 8 | (e & 0xFF)));
  };
  pairs.reserve(row_post_count_ + more_entries_);
  for (size_t t = 0; t + 1 < row_post_at_.size(); ++t)
    forCoded(row_post_.data() + row_post_at_[t], row_post_.data() + row_post_at_[t + 1], [&](uint32_t e) { add(t, e); });
  for (const auto& [t, entries] : row_post_more_)
    for (uint32_t e : entries) add(t, e);
  return pairs;
}

// Counts the indexed rows and their tokens again, cutting the rows whose pairs are not in hand
// (every row with `cut_all`, else those indexed again since).
void TermIndex::cutRows(bool cut_all, std::vector<uint64_t>& pairs) {
  std::vector<std::pair<uint32_t, uint32_t>> toks;
  fts_rows_ = fts_tokens_ = 0;
  const size_t n = rows_.RowCount();
  for (uint32_t at = kMaxTermRows; at < n; ++at) term_state_[at] = 0;
  for (uint32_t at = 0; at < n && at < kMaxTermRows; ++at) {
    RowTerms& rt = row_terms_[at];
    const bool dirty = term_state_[at] & kDirty;
    term_state_[at] = 0;
    if (!rows_.IsLive(at) || !rows_.IsMarked(at)) continue;
    if (cut_all || dirty) {
      uint32_t len = 0;
      if (!rowTokens(at, toks, len, nullptr)) {
        rows_.Unmark(at);
        setLength(at, 0);
        continue;
      }
      setLength(at, len);
      for (const auto& [term, code] : toks) pairs.push_back(static_cast<uint64_t>(term) << 32 | (at << 8 | code));
    }
    term_state_[at] = kIndexed;
    ++fts_rows_;
    fts_tokens_ += rt.len;
  }
}

// Numbers the terms in the order of their texts, so that a term, or a prefix's terms, are found by
// bisection with no table beside them; renumbers `pairs` (term << 32 | entry) and the pieces' tokens
// with them.
void TermIndex::sortTerms(std::vector<uint64_t>& pairs) {
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  std::vector<uint32_t> order(terms);
  for (uint32_t i = 0; i < terms; ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return termText(a) < termText(b); });
  std::vector<uint32_t> renumbered(terms);
  std::string text;
  text.reserve(term_text_.size());
  std::vector<uint32_t> off;
  off.reserve(terms + 1);
  off.push_back(0);
  for (uint32_t i = 0; i < terms; ++i) {
    renumbered[order[i]] = i;
    text.append(termText(order[i]));
    off.push_back(static_cast<uint32_t>(text.size()));
  }
  std::vector<uint32_t>().swap(order);
  term_text_ = std::move(text);
  term_off_ = std::move(off);
  for (uint32_t& t : seg_toks_) t = renumbered[t];
  for (uint64_t& p : pairs) p = static_cast<uint64_t>(renumbered[p >> 32]) << 32 | static_cast<uint32_t>(p);
  sorted_count_ = terms;
  std::vector<uint32_t>().swap(term_slots_);  // holds only the terms added later
  std::vector<uint8_t>().swap(term_tags_);
}

// Folder postings: each place's distinct terms with their frequency. Few terms occur in folders:
// their lists are keyed by their place among those terms.
void TermIndex::buildFolderPostings() {
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  const size_t places = std::min(place_node_.size(), kMaxTermRows);
  std::vector<uint64_t> dpairs;
  std::vector<uint32_t> ids;
  for (uint32_t p = 0; p < places; ++p) {
    const auto& folder_terms = dirTerms(p);
    ids.assign(folder_terms.begin(), folder_terms.end());
    std::sort(ids.begin(), ids.end());
    for (size_t i = 0; i < ids.size();) {
      size_t j = i;
      while (j < ids.size() && ids[j] == ids[i]) ++j;
      const size_t tf = j - i;
      dpairs.push_back(static_cast<uint64_t>(ids[i]) << 32 | (p << 8 | (tf < 256 ? static_cast<uint32_t>(tf) : 0u)));
      i = j;
    }
  }
  std::vector<uint32_t> index(terms, kNone);
  std::vector<uint32_t>().swap(dir_terms_);
  for (uint64_t p : dpairs) index[p >> 32] = 0;
  for (uint32_t t = 0; t < terms; ++t)
    if (index[t] == 0) index[t] = static_cast<uint32_t>(dir_terms_.size()), dir_terms_.push_back(t);
  for (uint64_t& p : dpairs) p = static_cast<uint64_t>(index[p >> 32]) << 32 | static_cast<uint32_t>(p);
  (void)packPairs(dpairs, dir_terms_.size(), dir_post_at_, dir_post_);  // the count is not kept for folders
}

// Each place's live rows (whether indexed or not: a row may become indexed later), as runs: a place
// of one run keeps it in its head; the others' runs are counted, then placed.
void TermIndex::buildFolderRuns() {
  const size_t places = std::min(place_node_.size(), kMaxTermRows);
  const size_t n = rows_.RowCount();
  std::vector<uint32_t> place_of(rows_.NodeCount(), kNone);
  for (uint32_t p = 0; p < place_node_.size(); ++p) place_of[place_node_[p]] = p;
  std::vector<uint32_t>(places, kNone).swap(dir_rows_at_);
  dir_rows_count_ = 0;
  std::vector<uint32_t> runs(places, 0);  // per place: its runs
  for (uint32_t at = 0; at < n && at < kMaxTermRows; ++at) {
    if (!rows_.IsLive(at)) continue;
    const uint32_t p = place_of[rows_.RowAt(at).folder];
    if (p >= places) continue;
    ++dir_rows_count_;
    if (runs[p] > 0 && extendsRun(dir_rows_at_[p], at)) {
      dir_rows_at_[p] += kRunStep;
    } else {
      dir_rows_at_[p] = at;  // its last run so far
      ++runs[p];
    }
  }
  // Where each place of several runs has them: `runs` becomes the next free entry of its range.
  uint32_t spread = 0;
  for (size_t p = 0; p < places; ++p) {
    if (runs[p] < 2) continue;
    dir_rows_at_[p] = kRunFollows | spread;
    const uint32_t k = runs[p];
    runs[p] = spread;
    spread += k;
  }
  std::vector<uint32_t>(spread).swap(dir_rows_);
  for (uint32_t at = 0; at < n && at < kMaxTermRows; ++at) {
    if (!rows_.IsLive(at)) continue;
    const uint32_t p = place_of[rows_.RowAt(at).folder];
    if (p >= places || dir_rows_at_[p] == kNone || !(dir_rows_at_[p] & kRunFollows)) continue;
    uint32_t& next = runs[p];
    if (next > (dir_rows_at_[p] & ~kRunFollows) && extendsRun(dir_rows_[next - 1], at)) {
      dir_rows_[next - 1] += kRunStep;
    } else {
      dir_rows_[next++] = at;
    }
  }
  // Every run of a place but its last says another follows.
  for (size_t p = 0; p < places; ++p) {
    if (dir_rows_at_[p] == kNone || !(dir_rows_at_[p] & kRunFollows)) continue;
    for (uint32_t i = dir_rows_at_[p] & ~kRunFollows; i + 1 < runs[p]; ++i) dir_rows_[i] |= kRunFollows;
  }
}

// ---- reading postings ----

std::vector<uint32_t> TermIndex::termsWithPrefix(std::string_view prefix) const {
  std::vector<uint32_t> out;
  uint32_t lo = firstNotBelow(static_cast<uint32_t>(sorted_count_), [&](uint32_t id) { return termText(id) < prefix; });
  for (; lo < sorted_count_ && termText(lo).starts_with(prefix); ++lo) out.push_back(lo);
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  for (size_t id = sorted_count_; id < terms; ++id)
    if (termText(static_cast<uint32_t>(id)).starts_with(prefix)) out.push_back(static_cast<uint32_t>(id));
  return out;
}

template <class Fn>
void TermIndex::forRowPosts(uint32_t term, const Fn& fn) const {
  if (term + 1 < row_post_at_.size())
    forCoded(row_post_.data() + row_post_at_[term], row_post_.data() + row_post_at_[term + 1], fn);
  if (row_post_more_.empty()) return;
  if (auto more = row_post_more_.find(term); more != row_post_more_.end())
    for (uint32_t e : more->second) fn(e);
}

template <class Fn>
void TermIndex::forDirPosts(uint32_t term, const Fn& fn) const {
  const auto it = std::lower_bound(dir_terms_.begin(), dir_terms_.end(), term);
  if (it != dir_terms_.end() && *it == term) {
    const auto key = static_cast<size_t>(it - dir_terms_.begin());
    forCoded(dir_post_.data() + dir_post_at_[key], dir_post_.data() + dir_post_at_[key + 1], fn);
  }
  if (auto more = dir_post_more_.find(term); more != dir_post_more_.end())
    for (uint32_t e : more->second) fn(e);
}

template <class Fn>
void TermIndex::forDirRuns(uint32_t place, const Fn& fn) const {
  if (place < dir_rows_at_.size()) {
    const uint32_t head = dir_rows_at_[place];
    if (!(head & kRunFollows)) {
      fn(runFirst(head), runLength(head));
    } else if (head != kNone) {
      for (const uint32_t* run = &dir_rows_[head & ~kRunFollows];; ++run) {
        fn(runFirst(*run), runLength(*run));
        if (!(*run & kRunFollows)) break;
      }
    }
  }
  if (dir_rows_more_.empty()) return;
  if (const auto more = dir_rows_more_.find(place); more != dir_rows_more_.end())
    for (const uint32_t run : more->second) fn(runFirst(run), runLength(run));
}

void TermIndex::prefetchDirRows(uint32_t place, bool rows) const {
  if (place >= dir_rows_at_.size()) return;
  if (!rows) {
    __builtin_prefetch(&dir_rows_at_[place]);
  } else if (const uint32_t head = dir_rows_at_[place]; head != kNone && (head & kRunFollows)) {
    __builtin_prefetch(&dir_rows_[head & ~kRunFollows]);
  }
}

// ---- phrases ----

TermIndex::Scratch::Scratch(size_t n)
    : weight(static_cast<uint32_t*>(std::calloc(n + 1, sizeof(uint32_t)))),
      touched(static_cast<uint64_t*>(std::calloc((n + 63) / 64 + 1, sizeof(uint64_t)))),
      words((n + 63) / 64),
      rows(n) {
  if (!weight || !touched) throw std::bad_alloc();
}

namespace {

// The scratches finished queries handed back. A query over a million rows otherwise maps 4 MB of
// fresh pages, faults each one in and unmaps them again, which also stalls every other thread of
// the program while their mappings are flushed. Never destroyed: the heap trimmer may call into it
// at any time.
class ScratchPool {
 public:
  static ScratchPool& Program() {
    static ScratchPool* pool = [] {
      auto* p = new ScratchPool;
      HeapTrimmer::Program().AlsoRun([p] { p->Clear(); });
      return p;
    }();
    return *pool;
  }

  std::unique_ptr<TermIndex::Scratch> Take(size_t rows) {
    std::unique_ptr<TermIndex::Scratch> out;
    {
      pelora::MutexLock lk(mu_);
      rows_ = rows;
      // One that fits and is not far larger (a table that shrank a lot makes new ones).
      for (size_t i = kept_.size(); i-- > 0;) {
        const size_t have = kept_[i]->rows;
        if (have < rows || have > 2 * rows + kSlack) continue;
        out = std::move(kept_[i]);
        kept_.erase(kept_.begin() + static_cast<std::ptrdiff_t>(i));
        bytes_ -= out->Bytes();
        break;
      }
    }
    // Room for the rows a table gains before the next build, so that growth does not make every
    // kept one too small at once.
    if (!out) out = std::make_unique<TermIndex::Scratch>(rows + rows / 16 + kSlack);
    return out;
  }

  void Give(std::unique_ptr<TermIndex::Scratch> s) {
    pelora::MutexLock lk(mu_);
    if (kept_.size() >= kMostKept || bytes_ + s->Bytes() > mostBytesLocked()) return;  // freed on the way out
    bytes_ += s->Bytes();
    kept_.push_back(std::move(s));
  }

  void Clear() {
    std::vector<std::unique_ptr<TermIndex::Scratch>> gone;
    std::vector<TermIndex::PhraseHits> gone_hits;
    pelora::MutexLock lk(mu_);
    gone.swap(kept_);
    gone_hits.swap(hits_);
    bytes_ = hit_bytes_ = 0;
  }

  size_t Kept() {
    pelora::MutexLock lk(mu_);
    return kept_.size() + hits_.size();
  }

  size_t Bytes() {
    pelora::MutexLock lk(mu_);
    return bytes_ + hit_bytes_;
  }

  // Hits' arrays, cleared: the last handed back (its lines likely still cached), or new ones.
  TermIndex::PhraseHits TakeHits() {
    TermIndex::PhraseHits out;
    pelora::MutexLock lk(mu_);
    if (hits_.empty()) return out;
    out = std::move(hits_.back());
    hits_.pop_back();
    hit_bytes_ -= bytesOf(out);
    out.idf = 0;
    return out;
  }

  void GiveHits(TermIndex::PhraseHits&& h) {
    const size_t bytes = bytesOf(h);
    if (bytes == 0) return;
    h.rows.clear();
    h.freq.clear();
    TermIndex::PhraseHits gone;  // freed outside the lock when not kept
    pelora::MutexLock lk(mu_);
    if (hits_.size() >= kMostHits || hit_bytes_ + bytes > mostBytesLocked()) {
      gone = std::move(h);
      return;
    }
    hit_bytes_ += bytes;
    hits_.push_back(std::move(h));
  }

 private:
  static size_t bytesOf(const TermIndex::PhraseHits& h) {
    return h.rows.capacity() * sizeof(uint32_t) + h.freq.capacity() * sizeof(float);
  }
  // 32 MB for a table of up to a million rows, and as much again per further million: a scratch
  // and a common word's arrays grow with the rows, and a cap that did not would keep only one or
  // two of them on a large table, every other caller faulting in fresh pages on each query.
  size_t mostBytesLocked() const REQUIRES(mu_) { return std::max(kMostBytes, rows_ * kMostBytesPerRow); }
  static constexpr size_t kSlack = 4096, kMostKept = 8, kMostBytes = size_t{32} << 20;
  static constexpr size_t kMostBytesPerRow = 32;  // 32 MB a million rows
  static constexpr size_t kMostHits = 8;
  pelora::Mutex mu_;
  size_t rows_ GUARDED_BY(mu_) = 0;  // the rows of the table the last scratch was taken for
  std::vector<std::unique_ptr<TermIndex::Scratch>> kept_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  std::vector<TermIndex::PhraseHits> hits_ GUARDED_BY(mu_);
  size_t hit_bytes_ GUARDED_BY(mu_) = 0;
};

// The program's kept phrases. The arrays of phrases no query holds go back to the scratch pool at
// the heap's trim, which is emptied next. Never destroyed, as the pool.
KeptPhrases& keptPhrases() {
  static KeptPhrases* kept = [] {
    auto* k = new KeptPhrases;
    HeapTrimmer::Program().AlsoRun([k] {
      k->Clear();
      ScratchPool::Program().Clear();
    });
    return k;
  }();
  return *kept;
}

}  // namespace

std::unique_ptr<TermIndex::Scratch> TermIndex::TakeScratch() const { return ScratchPool::Program().Take(rows_.RowCount()); }

void TermIndex::HandBack(std::unique_ptr<Scratch> scratch) {
  if (scratch) ScratchPool::Program().Give(std::move(scratch));
}

size_t TermIndex::KeptScratches() { return ScratchPool::Program().Kept(); }

size_t TermIndex::KeptBytes() { return ScratchPool::Program().Bytes() + keptPhrases().Bytes(); }

void TermIndex::HandBack(PhraseHits&& hits) { ScratchPool::Program().GiveHits(std::move(hits)); }


// Marks rows first .. first + length - 1 touched, whole words at a time.
void TermIndex::Scratch::touchRun(uint32_t first, uint32_t length) {
  const uint32_t last = first + length - 1;
  size_t w = first >> 6;
  const size_t last_w = last >> 6;
  const uint64_t head = ~uint64_t{0} << (first & 63), tail = ~uint64_t{0} >> (63 - (last & 63));
  if (w == last_w) {
    touched[w] |= head & tail;
    return;
  }
  touched[w] |= head;
  while (++w < last_w) touched[w] = ~uint64_t{0};
  touched[last_w] |= tail;
}

size_t TermIndex::Scratch::Touched() const {
  size_t n = 0;
  for (size_t w = 0; w < words; ++w) n += static_cast<size_t>(__builtin_popcountll(touched[w]));
  return n;
}

template <class Fn>
void TermIndex::Scratch::drain(const Fn& fn) {
  for (size_t w = 0; w < words; ++w) {
    uint64_t bits = touched[w];
    if (bits == 0) continue;
    touched[w] = 0;
    while (bits) {
      const auto row = static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits)));
      bits &= bits - 1;
      fn(row);
    }
  }
}

// The weighted frequency of a phrase in one row, from the row's texts cut again (the path column is
// its folder's tokens, then its last element's).
double TermIndex::countPhrase(uint32_t row, const std::vector<std::string>& tokens, bool prefix) const {
  coverage::Tokenizer::Tokens name, tail, ext;
  {
    MutexLock lk(query_tok_mu_);
    if (!query_tok_ || !query_tok_->Tokenize(FTSNameColumn(rows_.NameOf(row)), false, name) ||
        !query_tok_->Tokenize(rows_.TailOf(row), false, tail) || !query_tok_->Tokenize(rows_.ExtOf(row), false, ext))
      return 0;
  }
  const size_t k = tokens.size();
  auto is = [&](std::string_view tok, size_t j) {
    return prefix && j + 1 == k ? tok.starts_with(tokens[j]) : tok == tokens[j];
  };
  auto count = [&](size_t n, const auto& tok) {
    int hits = 0;
    for (size_t i = 0; i + k <= n; ++i) {
      bool ok = true;
      for (size_t j = 0; ok && j < k; ++j) ok = is(tok(i + j), j);
      hits += ok;
    }
    return hits;
  };
  const std::vector<uint32_t>& dir_terms = folderTerms(rows_.RowAt(row).folder);
  const uint32_t* dir = dir_terms.data();
  const size_t nd = dir_terms.size();
  const int in_name = count(name.size(), [&](size_t i) { return name.at(i); });
  const int in_path = count(nd + tail.size(), [&](size_t i) { return i < nd ? termText(dir[i]) : tail.at(i - nd); });
  const int in_ext = count(ext.size(), [&](size_t i) { return ext.at(i); });
  return 10.0 * in_name + 2.0 * in_path + 0.5 * in_ext;
}

// A phrase of one token (standing for `terms`, ascending): each posting adds its weight to its row;
// a folder's to each run of rows under it, in one sweep. The rows and runs land all over the
// weights, so they are batched and their weights' lines asked for first. Sums do not depend on their
// order: the row postings go first, then the folder postings, whose terms are found walking up the
// folder terms with them, not by a search each (a Han character's prefix covers thousands of terms).
void TermIndex::addOneToken(const std::vector<uint32_t>& terms, Scratch& sc) const {
  constexpr size_t kBatch = 64;
  uint32_t batch_row[kBatch], batch_add[kBatch];
  size_t queued = 0;
  auto flush = [&] {
    for (size_t i = 0; i < queued; ++i) __builtin_prefetch(&sc.weight[batch_row[i]], 1);
    for (size_t i = 0; i < queued; ++i) {
      const uint32_t row = batch_row[i], w = batch_add[i];
      uint32_t& weight = sc.weight[row];
      weight = w == kRecount ? weight | kRecount : weight + w;
      sc.touch(row);
    }
    queued = 0;
  };
  for (uint32_t term : terms) {
    forRowPosts(term, [&](uint32_t e) {
      const uint32_t code = e & 0xFF;
      batch_row[queued] = e >> 8;
      batch_add[queued] = code ? entryWeight(code) : kRecount;
      if (++queued == kBatch) flush();
    });
  }
  flush();
  uint32_t run_first[kBatch], run_len[kBatch], run_add[kBatch];
  size_t runs = 0;
  auto flushRuns = [&] {
    for (size_t i = 0; i < runs; ++i) __builtin_prefetch(&sc.weight[run_first[i]], 1);
    for (size_t i = 0; i < runs; ++i) {
      uint32_t* weight = &sc.weight[run_first[i]];
      const uint32_t length = run_len[i], w = run_add[i];
      for (uint32_t j = 0; j < length; ++j) weight[j] += w;  // a folder's weight is never kRecount
      sc.touchRun(run_first[i], length);
    }
    runs = 0;
  };
  // Folder entries wait in a batch as well: their places' heads, then the runs of those with
  // several, are asked for before any is read.
  constexpr size_t kPlaces = 16;
  uint32_t place_at[kPlaces], place_add[kPlaces];
  size_t places = 0;
  // A place of one row (a folder holding one file, as most do in a tree of small folders) adds its
  // weight as a row posting does (4 per hit is never kRecount).
  const bool more_runs = !dir_rows_more_.empty();
  auto flushPlaces = [&] {
    for (size_t i = 0; i < places; ++i) prefetchDirRows(place_at[i], false);
    for (size_t i = 0; i < places; ++i) prefetchDirRows(place_at[i], true);
    for (size_t i = 0; i < places; ++i) {
      const uint32_t w = place_add[i];
      if (const uint32_t p = place_at[i]; !more_runs && p < dir_rows_at_.size()) {
        if (const uint32_t head = dir_rows_at_[p]; !(head & kRunFollows) && runLength(head) == 1) {
          batch_row[queued] = runFirst(head);
          batch_add[queued] = w;
          if (++queued == kBatch) flush();
          continue;
        }
      }
      forDirRuns(place_at[i], [&](uint32_t first, uint32_t length) {
        run_first[runs] = first;
        run_len[runs] = length;
        run_add[runs] = w;
        if (++runs == kBatch) flushRuns();
      });
    }
    places = 0;
  };
  auto dirPost = [&](uint32_t term, uint32_t e) {
    const uint32_t place = e >> 8;
    uint32_t tf = e & 0xFF;
    if (tf == 0) {
      for (uint32_t t : dirTerms(place)) tf += t == term;
    }
    place_at[places] = place;
    place_add[places] = 4 * tf;
    if (++places == kPlaces) flushPlaces();
  };
  const size_t n_dir = dir_terms_.size();
  size_t at = 0;  // the folder terms below `at` are below every term still to come
  for (uint32_t term : terms) {
    if (at > 0 && dir_terms_[at - 1] >= term) at = 0;  // terms out of order: from the start again
    if (at < n_dir && dir_terms_[at] < term) {
      size_t hi = at + 1;  // up in growing steps, then a search in the last one
      for (size_t step = 1; hi < n_dir && dir_terms_[hi] < term; step *= 2) at = hi, hi += step;
      const uint32_t* d = dir_terms_.data();
      at = static_cast<size_t>(std::lower_bound(d + at, d + std::min(hi, n_dir), term) - d);
    }
    if (at < n_dir && dir_terms_[at] == term)
      forCoded(dir_post_.data() + dir_post_at_[at], dir_post_.data() + dir_post_at_[at + 1],
               [&](uint32_t e) { dirPost(term, e); });
    const auto more = dir_post_more_.empty() ? dir_post_more_.end() : dir_post_more_.find(term);
    if (more != dir_post_more_.end())
      for (uint32_t e : more->second) dirPost(term, e);
  }
  flushPlaces();
  flushRuns();
  flush();
}

// A phrase of several tokens: the rows where every token occurs in some column are marked (their
// weight counts the tokens met so far), to be counted from their texts.
void TermIndex::markAllTokens(const std::vector<std::vector<uint32_t>>& sets, Scratch& sc) const {
  for (size_t j = 0; j < sets.size(); ++j) {
    for (uint32_t term : sets[j]) {
      forRowPosts(term, [&](uint32_t e) {
        const uint32_t row = e >> 8;
        if (sc.weight[row] == j) sc.weight[row] = static_cast<uint32_t>(j + 1), sc.touch(row);
      });
      forDirPosts(term, [&](uint32_t e) {
        forDirRuns(e >> 8, [&](uint32_t first, uint32_t length) {
          uint32_t* weight = &sc.weight[first];
          if (j == 0) {
            // Every weight is 0 or 1 yet.
            std::fill(weight, weight + length, 1u);
            sc.touchRun(first, length);
            return;
          }
          // A row at j was touched when it reached 1.
          const auto at = static_cast<uint32_t>(j);
          for (uint32_t i = 0; i < length; ++i) weight[i] += weight[i] == at;
        });
      });
    }
  }
}

TermIndex::PhraseHits TermIndex::EvalPhrase(const std::vector<std::string>& tokens, bool prefix,
                                            std::unique_ptr<Scratch>& scratch) const {
  PhraseHits out = ScratchPool::Program().TakeHits();
  const size_t k = tokens.size();
  // Per token, the terms it stands for: every token but a prefix last one is a whole term.
  std::vector<std::vector<uint32_t>> sets(k);
  for (size_t j = 0; j < k; ++j) {
    if (prefix && j + 1 == k) {
      sets[j] = termsWithPrefix(tokens[j]);
    } else if (const uint32_t id = findTerm(tokens[j]); id != kNone) {
      sets[j].push_back(id);
    }
    if (sets[j].empty()) return out;
  }
  if (!scratch) scratch = TakeScratch();
  Scratch& sc = *scratch;
  auto keepRow = [&](uint32_t row) { return (term_state_[row] & kIndexed) != 0; };
  // Room for every row touched at once: grown by doubling instead, a common word's arrays would
  // leave a trail of freed blocks in the thread's arena and hold up to twice the room they need.
  // Arrays handed back by a far larger phrase go back again, lest a kept phrase hold their room.
  auto makeRoom = [&] {
    const size_t most = sc.Touched();
    if (out.rows.capacity() > 2 * most + 1024) HandBack(std::exchange(out, PhraseHits{}));
    out.rows.reserve(most);
    out.freq.reserve(most);
  };
  if (k == 1) {
    addOneToken(sets[0], sc);
    // A common word's rows go in by the chunk rather than one by one (room was made for them all).
    makeRoom();
    constexpr size_t kChunk = 256;
    uint32_t chunk_rows[kChunk];
    float chunk_freq[kChunk];
    size_t n = 0;
    auto put = [&] {
      out.rows.insert(out.rows.end(), chunk_rows, chunk_rows + n);
      out.freq.insert(out.freq.end(), chunk_freq, chunk_freq + n);
      n = 0;
    };
    sc.drain([&](uint32_t row) {
      const uint32_t w = sc.weight[row];
      sc.weight[row] = 0;
      if (!keepRow(row)) return;
      const double freq = (w & kRecount) || (term_state_[row] & kDirty) ? countPhrase(row, tokens, prefix) : 0.5 * w;
      if (freq <= 0) return;
      chunk_rows[n] = row;
      chunk_freq[n] = static_cast<float>(freq);
      if (++n == kChunk) put();
    });
    put();
  } else {
    markAllTokens(sets, sc);
    makeRoom();
    sc.drain([&](uint32_t row) {
      const bool all = sc.weight[row] == k;
      sc.weight[row] = 0;
      if (!all || !keepRow(row)) return;
      const double freq = countPhrase(row, tokens, prefix);
      if (freq <= 0) return;
      out.rows.push_back(row);
      out.freq.push_back(static_cast<float>(freq));
    });
  }
  const double n_rows = static_cast<double>(fts_rows_);
  const double n_hit = static_cast<double>(out.rows.size());
  out.idf = std::log((n_rows - n_hit + 0.5) / (n_hit + 0.5));
  if (out.idf <= 0.0) out.idf = 1e-6;
  return out;
}

TermIndex::SharedHits TermIndex::ReadPhrase(const std::vector<std::string>& tokens, bool prefix,
                                            std::unique_ptr<Scratch>& scratch) const {
  storage::KeptPhrases& kept = keptPhrases();
  if (SharedHits hits = kept.Find(version_, prefix, tokens, [] { return ScratchPool::Program().TakeHits(); }))
    return hits;
  SharedHits hits = storage::KeptPhrases::Share(EvalPhrase(tokens, prefix, scratch));
  kept.Put(version_, prefix, tokens, hits);
  return hits;
}

size_t TermIndex::KeptPhrases() { return keptPhrases().Kept(); }

size_t TermIndex::KeptPhraseBytes() { return keptPhrases().Bytes(); }

TermIndex::PhraseReads TermIndex::KeptPhraseReads() { return keptPhrases().Reads(); }

std::optional<TermIndex::QueryTokens> TermIndex::TokenizeQuery(const std::vector<std::string>& phrases,
                                                               const std::vector<std::string>* cover) const {
  QueryTokens out;
  MutexLock lk(query_tok_mu_);
  if (!query_tok_) return std::nullopt;
  for (const auto& p : phrases) {
    coverage::Tokenizer::Tokens t;
    if (!query_tok_->Tokenize(p, true, t) || t.size() == 0) return std::nullopt;
    std::vector<std::string> v;
    for (size_t i = 0; i < t.size(); ++i) v.emplace_back(t.at(i));
    out.phrases.push_back(std::move(v));
  }
  // The coverage terms as the prefix queries coverageScores would count; one FTS5 would reject
  // leaves the rows without coverage.
  if (cover) {
    out.cover.emplace();
    for (const auto& term : *cover) {
      auto q = coverage::PrefixTermTokens(*query_tok_, term);
      if (!q) {
        out.cover.reset();
        break;
      }
      out.cover->push_back(std::move(*q));
    }
  }
  return out;
}

}  // namespace pelora::storage
