#include "storage/repository/file_table.h"

#include <malloc.h>
#include <algorithm>
#include <array>
#include <cstdlib>
#include <cstring>
#include <new>
#include <utility>

#include <cmath>

#include <xxhash.h>

#include "runtime/scope_exit.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "storage/fts/fts_coverage.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"

namespace pelora::storage {

using foundation::FileIndexRecord;
using foundation::FileInfo;
using foundation::SearchFilters;

namespace {

constexpr uint32_t kNone = UINT32_MAX;
constexpr uint32_t kGone = UINT32_MAX;  // a slot whose row was removed
constexpr uint8_t kLive = 1, kDir = 2, kNoise = 4, kFTS = 8;
constexpr uint8_t kExtra = 16;      // the record's name or lower-case texts are kept in extras_
constexpr uint8_t kCased = 32;      // the original last element differs from the folded one
constexpr uint8_t kLowerSide = 64;  // the lower-cased last element differs from the folded one
constexpr uint16_t kVolSpilled = UINT16_MAX;
// Rows read from the store between two takings of the table's lock during the walk.
constexpr size_t kLoadChunk = 4096;
// Per row of the term side: in the full-text index (live, marked, cut), and indexed again since the
// last rebuild (its postings may be stale, so it is counted from its texts).
constexpr uint8_t kIndexed = 1, kDirty = 2;
// Rows and folder places the postings can name: an entry keeps 24 bits for them.
constexpr size_t kMaxTermRows = size_t{1} << 24;
// From this many rows on, a scan is split across threads.
constexpr size_t kParallelRows = 200000;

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

char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

void appendFolded(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.append(s);
  for (size_t i = at; i < out.size(); ++i) out[i] = foldASCII(out[i]);
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// Makes room for `more` elements, growing by a quarter rather than doubling: the table's arrays are
// large and rarely grow by much once loaded, so doubling would leave up to half of each unused.
template <class V>
void roomFor(V& v, size_t more) {
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 4 + 256));
}

uint64_t hashKey(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

uint64_t hashNode(uint32_t parent, uint32_t seg) {
  return XXH3_64bits_withSeed(&seg, sizeof(seg), parent);
}

// Where the folder part of a path ends: after its last "/" or "\" (0 when it has none).
size_t folderCut(std::string_view path) {
  const size_t sep = path.find_last_of("/\\");
  return sep == std::string_view::npos ? 0 : sep + 1;
}

// Whether `q` runs from the end of `a` into `b`: only the last |q|-1 bytes of `a` and the first
// |q|-1 of `b` can take part. Callers know q is in neither alone.
bool containsAcross(std::string_view a, std::string_view b, std::string_view q) {
  const size_t keep = std::min(a.size(), q.size() - 1);
  const size_t take = std::min(b.size(), q.size() - 1);
  if (keep + take < q.size()) return false;
  thread_local std::string buf;
  buf.assign(a.substr(a.size() - keep));
  buf.append(b.substr(0, take));
  return buf.find(q) != std::string::npos;
}

}  // namespace

struct FileTable::Row {
  uint32_t folder = 0;
  uint32_t side = kNone;  // in arena_, with kCased or kLowerSide
  uint32_t ext = 0;
  uint16_t vol = 0;       // kVolSpilled: in vol_spill_
  uint8_t flags = 0;
  int64_t size = 0, mtime = 0, ctime = 0;
};

// What the term index knows of a row; kept beside the rows only when it is built. Packed: twelve
// bytes rather than sixteen per row, read unaligned.
struct __attribute__((packed)) FileTable::RowTerms {
  int64_t rowid = 0;  // the row id files_fts gives this path
  uint32_t len = 0;   // its tokens in all columns, for bm25
};

// A folder: its parent's text followed by its piece. A drive's root has no parent, and its piece is
// the drive's id.
struct FileTable::Node {
  uint32_t parent = kNone;
  uint32_t seg = 0;
};

// One piece of a folder path (a name and the separator after it), in seg_text_: the original bytes,
// then the A-to-Z-folded and the lower-cased forms where they differ from one stored already.
struct FileTable::Seg {
  uint32_t off = 0, len = 0;
  uint32_t fold_off = 0;  // len bytes
  uint32_t lower_off = 0, lower_len = 0;
};

// The texts of a record that are not the ones derived from its path.
struct FileTable::Extra {
  std::string name, lower_name, lower_path;
};

struct FileTable::Pending {
  std::string key, value;
  bool deleted;
};

// Per folder, what a query's plan knows of it.
constexpr uint8_t kKeyHit = 1;     // the folder's part of the key alone holds q
constexpr uint8_t kPathHit = 2;    // the lower-cased folder alone holds q
constexpr uint8_t kKeyCross = 4;   // the key's folder part ends with a proper prefix of q
constexpr uint8_t kPathCross = 8;  // the lower-cased folder ends with a proper prefix of q
constexpr uint8_t kDriveOk = 16;   // the folder's drive passes the filter

// Whether `a` ends with a proper, non-empty prefix of `q`; `head` marks the bytes of q but its last.
bool endsWithHeadOf(std::string_view a, std::string_view q, const std::array<bool, 256>& head) {
  if (a.empty() || q.size() < 2 || !head[static_cast<unsigned char>(a.back())]) return false;
  for (size_t k = std::min(a.size(), q.size() - 1); k > 0; --k)
    if (a.ends_with(q.substr(0, k))) return true;
  return false;
}

// What one search asks of every row, worked out once.
struct FileTable::QueryPlan {
  std::string q;  // lower-cased query, "" for all
  std::vector<uint8_t> seg_bits;   // per piece: kKeyHit | kPathHit of its own texts
  std::vector<uint8_t> node_bits;  // per folder node: kKeyHit | kPathHit | kKeyCross | kPathCross | kDriveOk
  bool folders_take_part = false;  // some node has a bit of q: else only rows whose element holds q match
  std::array<bool, 256> head{};  // the bytes of q but its last
  std::vector<uint8_t> ext_ok;             // per extension id; empty: every extension
  std::vector<uint8_t> drive_ok;           // per drive id; empty: every drive
  bool drive_bits = false;                 // node_bits carry kDriveOk
  const SearchFilters* f = nullptr;
};

thread_local FileTable::RankedBatch FileTable::ranked_batch_;

std::shared_ptr<FileTable> FileTable::Of(DB& db) {
  return std::static_pointer_cast<FileTable>(
      db.Listener("file_table", [&db]() -> std::shared_ptr<WriteListener> { return std::make_shared<FileTable>(db); }));
}

FileTable::FileTable(DB& db) : db_(db) {}

FileTable::~FileTable() {
  stop_.store(true);
  if (loader_.joinable()) loader_.join();
  query_tok_.reset();
  doc_tok_.reset();
  tok_conn_.reset();
}

std::string_view FileTable::Prefix() const { return kFileKeyPrefix; }

void FileTable::StartLoad(std::function<void(std::optional<int64_t>)> ended) {
  // Writes are told to the table from here on; those before are in the walk's view. Until a load
  // starts, the store's writers pay nothing for the table.
  db_.Watch(*this);
  std::lock_guard lk(load_mu_);
  if (load_started_ || stop_.load()) return;
  load_started_ = true;
  load_ended_fn_ = std::move(ended);
  loader_ = std::thread([this] { load(); });
}

bool FileTable::WaitReady() {
  std::unique_lock lk(load_mu_);
  load_cv_.wait(lk, [&] { return load_ended_ || !load_started_; });
  return Ready();
}

void FileTable::load() {
  {
    std::unique_lock w(mu_);
    // Without the tokenizers the table still answers all but the ranked step.
    if (terms_wanted_.load()) (void)openTokenizers();
    // The postings are built in one piece at the end, from pairs gathered on the way.
    terms_loading_ = doc_tok_ != nullptr;
  }
  {
    std::lock_guard lk(load_mu_);
    recording_ = true;
  }
  // The walk's view is taken after recording began: a write it misses is among those kept aside, and
  // a write it sees again from there is applied a second time to the same state.
  bool complete = false;
  if (auto it = db_.NewIter(FileFamilyWalk())) {
    std::vector<std::pair<std::string, FileIndexRecord>> chunk;
    chunk.reserve(kLoadChunk);
    auto flush = [&] {
      std::unique_lock lk(mu_);
      for (auto& [key, rec] : chunk) upsert(key, rec);
      chunk.clear();
    };
    size_t seen = 0;
    bool stopped = false;
    for (it->First(); it->Valid(); it->Next()) {
      if ((++seen % 1024) == 0 && (stop_.load() || db_.Closing())) {
        stopped = true;
        break;
      }
      auto rec = DecodeFileRecord(it->Key(), it->Value());
      if (!rec || rec->Deleted) continue;
      chunk.emplace_back(std::string(it->Key()), std::move(*rec));
      if (chunk.size() >= kLoadChunk) flush();
    }
    flush();
    complete = !stopped && static_cast<bool>(it->Error());
    (void)it->Close();  // read to the end or abandoned; closing only releases it
  }
  std::unique_lock lk(load_mu_);
  if (complete) {
    std::unique_lock w(mu_);
    for (const auto& p : pending_) apply(p.key, p.value, p.deleted);
    compactIfSparse();
    if (terms_loading_) {
      rebuildPostings();
      terms_loading_ = false;
    }
    // The walk's growth leaves room no write may need; later growth is by a quarter at a time.
    rows_.shrink_to_fit();
    fold_at_.shrink_to_fit();
    fold_tails_.shrink_to_fit();
    arena_.shrink_to_fit();
    nodes_.shrink_to_fit();
    segs_.shrink_to_fit();
    seg_text_.shrink_to_fit();
    row_terms_.shrink_to_fit();
    term_state_.shrink_to_fit();
    term_text_.shrink_to_fit();
    term_off_.shrink_to_fit();
    folder_terms_at_.shrink_to_fit();
    place_node_.shrink_to_fit();
    seg_toks_.shrink_to_fit();
    seg_tok_at_.shrink_to_fit();
    ready_.store(true, std::memory_order_release);
  } else {
    std::unique_lock w(mu_);
    clear();
  }
  pending_.clear();
  pending_.shrink_to_fit();
  recording_ = false;
  lk.unlock();
  // The walk's chunks and the pairs the postings were built from leave the heap holed; a program
  // idling with a large table should not keep those pages. Done before the end is told, so that one
  // who waited for it sees the table's own size.
  malloc_trim(0);
  lk.lock();
  load_ended_ = true;
  load_cv_.notify_all();
  auto ended = std::move(load_ended_fn_);
  load_ended_fn_ = nullptr;
  lk.unlock();
  if (ended) ended(complete ? LiveCount() : std::nullopt);
}

void FileTable::Applied(const std::vector<WriteOp>& ops) {
  std::lock_guard lk(load_mu_);
  if (recording_) {
    for (const auto& op : ops) pending_.push_back({std::string(op.key), std::string(op.value), op.deleted});
    return;
  }
  if (!Ready()) return;  // not loaded: the walk will read the store as it is then
  std::unique_lock w(mu_);
  for (const auto& op : ops) apply(op.key, op.value, op.deleted);
  compactIfSparse();
  // Postings added since the last build are kept per term in maps; past a quarter of the built ones
  // they are folded in.
  if (doc_tok_ && more_entries_ > std::max<size_t>(size_t{1} << 20, (row_post_count_ + dir_rows_count_) / 4))
    rebuildPostings();
}

void FileTable::Closed() {
  stop_.store(true);
  if (loader_.joinable() && loader_.get_id() != std::this_thread::get_id()) loader_.join();
  std::lock_guard lk(load_mu_);
  ready_.store(false, std::memory_order_release);
  load_ended_ = true;
  load_cv_.notify_all();
  std::unique_lock w(mu_);
  clear();
}

void FileTable::clear() {
  // Swapped with empty ones: assigning would keep the capacity.
  std::vector<Row>().swap(rows_);
  std::vector<Node>().swap(nodes_);
  std::vector<uint32_t>().swap(node_slots_);
  std::vector<uint32_t>().swap(roots_);
  std::vector<Seg>().swap(segs_);
  std::string().swap(seg_text_);
  std::vector<uint32_t>().swap(seg_slots_);
  std::vector<std::string>().swap(drive_keys_);
  std::vector<uint32_t>().swap(folder_terms_at_);
  std::unordered_map<uint32_t, uint32_t>().swap(more_places_);
  sorted_places_ = 0;
  std::unordered_map<uint32_t, Extra>().swap(extras_);
  std::unordered_map<uint32_t, uint32_t>().swap(vol_spill_);
  std::string().swap(arena_);
  std::string().swap(fold_tails_);
  std::vector<uint32_t>().swap(fold_at_);
  std::vector<uint32_t>().swap(slots_);
  used_slots_ = 0;
  std::vector<uint64_t>().swap(chars_seen_);
  std::vector<uint64_t>().swap(pairs_seen_);
  std::vector<std::string>().swap(exts_);
  std::vector<std::string>().swap(vols_);
  std::vector<std::string>().swap(drives_);
  std::unordered_map<std::string, uint32_t>().swap(ext_ids_);
  std::unordered_map<std::string, uint32_t>().swap(vol_ids_);
  std::unordered_map<std::string, uint32_t>().swap(drive_ids_);
  live_ = 0;
  std::string().swap(term_text_);
  std::vector<uint32_t>().swap(term_off_);
  std::vector<uint32_t>().swap(term_slots_);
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
  std::vector<uint8_t>().swap(term_state_);
  ++generation_;
  fts_rows_ = 0;
  fts_tokens_ = 0;
}

void FileTable::apply(std::string_view key, std::string_view value, bool deleted) {
  if (deleted) return remove(key);
  auto rec = DecodeFileRecord(key, value);
  // An undecodable value is passed over by every reader of the store, so it is no live file here.
  if (!rec || rec->Deleted) return remove(key);
  upsert(key, *rec);
}

// ---- the rows' texts ----

size_t FileTable::tailLen(uint32_t row) const {
  const size_t end = row + 1 < fold_at_.size() ? fold_at_[row + 1] : fold_tails_.size();
  return end - fold_at_[row] - 1;
}

std::string_view FileTable::foldTailOf(uint32_t row) const {
  return std::string_view(fold_tails_).substr(fold_at_[row], tailLen(row));
}

std::string_view FileTable::tailOf(uint32_t row) const {
  const Row& r = rows_[row];
  if (!(r.flags & kCased)) return foldTailOf(row);
  return std::string_view(arena_).substr(r.side, tailLen(row));
}

std::string_view FileTable::lowerTailOf(uint32_t row) const {
  const Row& r = rows_[row];
  if (!(r.flags & kLowerSide)) return foldTailOf(row);
  size_t at = r.side + ((r.flags & kCased) ? tailLen(row) : 0);
  uint32_t len = 0;
  std::memcpy(&len, arena_.data() + at, sizeof(len));
  return std::string_view(arena_).substr(at + sizeof(len), len);
}

std::string_view FileTable::nameOf(uint32_t row) const {
  if (rows_[row].flags & kExtra) return extras_.at(row).name;
  return tailOf(row);
}

const std::string& FileTable::volOf(uint32_t row) const {
  const Row& r = rows_[row];
  return vols_[r.vol == kVolSpilled ? vol_spill_.at(row) : r.vol];
}

uint32_t FileTable::intern(std::vector<std::string>& names, std::unordered_map<std::string, uint32_t>& ids,
                           std::string_view s) {
  if (auto it = ids.find(std::string(s)); it != ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(names.size());
  names.emplace_back(s);
  ids.emplace(std::string(s), id);
  return id;
}

void FileTable::note(std::string_view t) {
  if (chars_seen_.empty()) {
    chars_seen_.assign(65536 / 64, 0);
    pairs_seen_.assign(65536 / 64, 0);
  }
  auto mark = [](std::vector<uint64_t>& bits, uint32_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); };
  if (t.empty()) return;
  const auto first = static_cast<unsigned char>(t[0]);
  for (unsigned char before : {'/', '\\', ':'}) mark(pairs_seen_, (uint32_t{before} << 8) | first);
  for (size_t i = 0; i + 1 < t.size(); ++i)
    mark(pairs_seen_, (uint32_t{static_cast<unsigned char>(t[i])} << 8) | static_cast<unsigned char>(t[i + 1]));
  for (size_t i = 0; i < t.size();) {
    const auto b = static_cast<unsigned char>(t[i]);
    if (b < 0x80) {
      mark(chars_seen_, b);
      ++i;
      continue;
    }
    const auto [c, n] = text::DecodeRune(t.substr(i));
    if (c < 0x10000) mark(chars_seen_, static_cast<uint32_t>(c));
    i += std::max<size_t>(n, 1);
  }
}

// False when some character or pair of adjacent bytes of `q` was never seen in any text of the
// table: then no key, name or path holds q.
bool FileTable::mayOccur(std::string_view q) const {
  if (chars_seen_.empty()) return q.empty();
  auto has = [](const std::vector<uint64_t>& bits, uint32_t i) { return (bits[i >> 6] >> (i & 63)) & 1; };
  for (size_t i = 0; i + 1 < q.size(); ++i)
    if (!has(pairs_seen_, (uint32_t{static_cast<unsigned char>(q[i])} << 8) | static_cast<unsigned char>(q[i + 1])))
      return false;
  for (size_t i = 0; i < q.size();) {
    const auto b = static_cast<unsigned char>(q[i]);
    if (b < 0x80) {
      if (!has(chars_seen_, b)) return false;
      ++i;
      continue;
    }
    const auto [c, n] = text::DecodeRune(q.substr(i));
    // A byte that starts no whole character is left to the search itself.
    if (n > 1 && c < 0x10000 && !has(chars_seen_, static_cast<uint32_t>(c))) return false;
    i += std::max<size_t>(n, 1);
  }
  return true;
}

// ---- the folder tree ----

std::string_view FileTable::segText(uint32_t node, Form form) const {
  const Node& n = nodes_[node];
  if (n.parent == kNone) return form == Form::kKey ? std::string_view(drive_keys_[n.seg]) : std::string_view();
  const Seg& s = segs_[n.seg];
  const std::string_view all(seg_text_);
  switch (form) {
    case Form::kOrig: return all.substr(s.off, s.len);
    case Form::kKey: return all.substr(s.fold_off, s.len);
    case Form::kLower: return all.substr(s.lower_off, s.lower_len);
  }
  return {};
}

// Appends the folder's whole text in `form`: the path up to its last separator, or with kKey the
// key's part before the name ("file:" + drive + ":" + the folded path).
void FileTable::folderText(uint32_t node, Form form, std::string& out) const {
  thread_local std::vector<uint32_t> chain;
  chain.clear();
  for (uint32_t n = node; n != kNone; n = nodes_[n].parent) chain.push_back(n);
  for (size_t i = chain.size(); i-- > 0;) out.append(segText(chain[i], form));
}

// Sets `out` to the last `n` bytes of the folder's text in `form` (all of it when shorter).
void FileTable::folderSuffix(uint32_t node, Form form, size_t n, std::string& out) const {
  thread_local std::vector<uint32_t> chain;
  chain.clear();
  size_t have = 0;
  for (uint32_t at = node; at != kNone && have < n; at = nodes_[at].parent) {
    chain.push_back(at);
    have += segText(at, form).size();
  }
  out.clear();
  for (size_t i = chain.size(); i-- > 0;) out.append(segText(chain[i], form));
  if (out.size() > n) out.erase(0, out.size() - n);
}

uint32_t FileTable::driveOf(uint32_t node) const {
  while (nodes_[node].parent != kNone) node = nodes_[node].parent;
  return nodes_[node].seg;
}

void FileTable::growSegSlots() {
  size_t n = 1024;
  while (n < segs_.size() * 2 + 2) n <<= 1;
  seg_slots_.assign(n, 0);
  const size_t mask = n - 1;
  for (uint32_t id = 0; id < segs_.size(); ++id) {
    const Seg& s = segs_[id];
    size_t i = hashKey(std::string_view(seg_text_).substr(s.off, s.len)) & mask;
    while (seg_slots_[i] != 0) i = (i + 1) & mask;
    seg_slots_[i] = id + 1;
  }
}

uint32_t FileTable::segOf(std::string_view piece) {
  if (seg_slots_.empty()) growSegSlots();
  const size_t mask = seg_slots_.size() - 1;
  size_t i = hashKey(piece) & mask;
  for (; seg_slots_[i] != 0; i = (i + 1) & mask) {
    const Seg& s = segs_[seg_slots_[i] - 1];
    if (std::string_view(seg_text_).substr(s.off, s.len) == piece) return seg_slots_[i] - 1;
  }
  Seg s;
  std::string fold;
  appendFolded(fold, piece);
  // Lower-cased piece by piece equals lower-cased whole: a character never spans a separator.
  const std::string lower = isASCII(piece) ? fold : text::ToLower(piece);
  roomFor(seg_text_, piece.size() * 3 + lower.size());
  s.off = static_cast<uint32_t>(seg_text_.size());
  s.len = static_cast<uint32_t>(piece.size());
  seg_text_.append(piece);
  // Each form is stored only when it differs from one kept already.
  s.fold_off = s.off;
  if (fold != piece) {
    s.fold_off = static_cast<uint32_t>(seg_text_.size());
    seg_text_.append(fold);
  }
  s.lower_len = static_cast<uint32_t>(lower.size());
  if (lower == fold) {
    s.lower_off = s.fold_off;
  } else if (lower == piece) {
    s.lower_off = s.off;
  } else {
    s.lower_off = static_cast<uint32_t>(seg_text_.size());
    seg_text_.append(lower);
  }
  note(piece);
  note(fold);
  note(lower);
  const auto id = static_cast<uint32_t>(segs_.size());
  roomFor(segs_, 1);
  segs_.push_back(s);
  if ((segs_.size() + 1) * 4 >= seg_slots_.size() * 3) {
    growSegSlots();  // also places the new piece
  } else {
    seg_slots_[i] = id + 1;
  }
  return id;
}

void FileTable::growNodeSlots() {
  size_t n = 1024;
  while (n * 3 < (nodes_.size() + 1) * 5) n <<= 1;  // at most 60 % full after growing
  node_slots_.assign(n, 0);
  const size_t mask = n - 1;
  for (uint32_t id = 0; id < nodes_.size(); ++id) {
    if (nodes_[id].parent == kNone) continue;  // roots are found through roots_
    size_t i = hashNode(nodes_[id].parent, nodes_[id].seg) & mask;
    while (node_slots_[i] != 0) i = (i + 1) & mask;
    node_slots_[i] = id + 1;
  }
}

uint32_t FileTable::childOf(uint32_t parent, uint32_t seg) {
  if (node_slots_.empty()) growNodeSlots();
  const size_t mask = node_slots_.size() - 1;
  size_t i = hashNode(parent, seg) & mask;
  for (; node_slots_[i] != 0; i = (i + 1) & mask) {
    const Node& n = nodes_[node_slots_[i] - 1];
    if (n.parent == parent && n.seg == seg) return node_slots_[i] - 1;
  }
  const auto id = static_cast<uint32_t>(nodes_.size());
  roomFor(nodes_, 1);
  nodes_.push_back(Node{parent, seg});
  if (nodes_.size() * 5 >= node_slots_.size() * 4) {
    growNodeSlots();  // also places the new node
  } else {
    node_slots_[i] = id + 1;
  }
  return id;
}

// The node of `dir` (the path up to and with its last separator) under `drive`, made with its
// missing ancestors. A parent's id is always below its children's.
uint32_t FileTable::folderOf(std::string_view drive, std::string_view dir) {
  const uint32_t drive_id = intern(drives_, drive_ids_, drive);
  if (drive_keys_.size() < drives_.size()) {
    std::string key(kFileKeyPrefix);
    appendFolded(key, drive);
    key.push_back(':');
    note(key);
    drive_keys_.push_back(std::move(key));
    roots_.push_back(static_cast<uint32_t>(nodes_.size()));
    roomFor(nodes_, 1);
    nodes_.push_back(Node{kNone, drive_id});
  }
  uint32_t node = roots_[drive_id];
  size_t start = 0;
  for (size_t i = 0; i < dir.size(); ++i) {
    if (!isSep(dir[i])) continue;
    node = childOf(node, segOf(dir.substr(start, i + 1 - start)));
    start = i + 1;
  }
  if (start < dir.size()) node = childOf(node, segOf(dir.substr(start)));  // not cut at a separator
  if (doc_tok_) {
    if (terms_loading_ && folder_terms_at_.size() < nodes_.size()) {
      roomFor(folder_terms_at_, nodes_.size() - folder_terms_at_.size());
      folder_terms_at_.resize(nodes_.size(), kNone);
    }
    if (placeOf(node) == kNone) termsOfFolder(node);
  }
  return node;
}

// ---- the key index ----

bool FileTable::rowHasKey(uint32_t row, std::string_view key) const {
  const std::string_view tail = tailOf(row);
  if (!key.ends_with(tail)) return false;
  key.remove_suffix(tail.size());
  uint32_t n = rows_[row].folder;
  for (; nodes_[n].parent != kNone; n = nodes_[n].parent) {
    const std::string_view piece = segText(n, Form::kOrig);
    if (!key.ends_with(piece)) return false;
    key.remove_suffix(piece.size());
  }
  const std::string& drive = drives_[nodes_[n].seg];
  return key.size() == kFileKeyPrefix.size() + drive.size() + 1 && key.starts_with(kFileKeyPrefix) &&
         key.substr(kFileKeyPrefix.size(), drive.size()) == drive && key.back() == ':';
}

uint32_t FileTable::findRow(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return kNone;
    if (s != kGone && rowHasKey(s - 1, key)) return s - 1;
  }
}

void FileTable::growSlots() {
  size_t n = 1024;
  while (n < rows_.size() * 2 + 2) n <<= 1;
  slots_.assign(n, 0);
  used_slots_ = 0;
  std::string key;
  uint32_t last_folder = kNone;
  size_t dir_end = 0;
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    if (!(rows_[i].flags & kLive)) continue;
    const Row& r = rows_[i];
    if (r.folder != last_folder) {
      key.assign(kFileKeyPrefix).append(drives_[driveOf(r.folder)]).append(":");
      folderText(r.folder, Form::kOrig, key);
      dir_end = key.size();
      last_folder = r.folder;
    }
    key.resize(dir_end);
    key.append(tailOf(i));
    insertSlot(i, hashKey(key));
  }
}

void FileTable::insertSlot(uint32_t row, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = row + 1;
  ++used_slots_;
}

void FileTable::remove(std::string_view key) {
  const uint64_t h = hashKey(key);
  const uint32_t row = findRow(key, h);
  if (row == kNone) return;
  const size_t mask = slots_.size() - 1;
  for (size_t i = h & mask;; i = (i + 1) & mask) {
    if (slots_[i] == row + 1) {
      slots_[i] = kGone;
      break;
    }
  }
  unindexRow(row);
  rows_[row].flags &= static_cast<uint8_t>(kCased | kLowerSide);  // its texts stay until the next compaction
  extras_.erase(row);
  vol_spill_.erase(row);
  --live_;
}

void FileTable::upsert(std::string_view key, const FileIndexRecord& r) {
  const uint64_t h = hashKey(key);
  uint32_t at = findRow(key, h);
  Row row;
  const bool added = at == kNone;
  if (!added) {
    row = rows_[at];
  } else {
    const size_t cut = folderCut(r.Path);
    row.folder = folderOf(r.Drive, std::string_view(r.Path).substr(0, cut));
    const std::string_view tail = std::string_view(r.Path).substr(cut);
    at = static_cast<uint32_t>(rows_.size());
    roomFor(fold_at_, 1);
    fold_at_.push_back(static_cast<uint32_t>(fold_tails_.size()));
    roomFor(fold_tails_, tail.size() + 1);
    appendFolded(fold_tails_, tail);
    fold_tails_.push_back('\0');
    const std::string_view fold = std::string_view(fold_tails_).substr(fold_at_.back(), tail.size());
    const bool cased = fold != tail;
    const std::string lower = isASCII(tail) ? std::string() : text::ToLower(tail);
    const bool lower_side = !lower.empty() && lower != fold;
    note(tail);
    note(fold);
    if (lower_side) note(lower);
    row.flags = static_cast<uint8_t>((cased ? kCased : 0) | (lower_side ? kLowerSide : 0));
    if (cased || lower_side) {
      roomFor(arena_, tail.size() + sizeof(uint32_t) + lower.size());
      row.side = static_cast<uint32_t>(arena_.size());
      if (cased) arena_.append(tail);
      if (lower_side) {
        const auto len = static_cast<uint32_t>(lower.size());
        arena_.append(reinterpret_cast<const char*>(&len), sizeof(len));
        arena_.append(lower);
      }
    }
    roomFor(rows_, 1);
    rows_.push_back(row);
    if (doc_tok_) {
      roomFor(row_terms_, 1);
      row_terms_.push_back(RowTerms{FileRowID(r.Path), 0});
      roomFor(term_state_, 1);
      term_state_.push_back(0);
    }
  }
  const std::string_view tail = tailOf(at), lower_tail = lowerTailOf(at);
  thread_local std::string folder_lower;
  folder_lower.clear();
  folderText(row.folder, Form::kLower, folder_lower);
  const bool plain = r.Name == tail && r.LowerName == lower_tail &&
                     r.LowerPath.size() == folder_lower.size() + lower_tail.size() &&
                     std::string_view(r.LowerPath).starts_with(folder_lower) &&
                     std::string_view(r.LowerPath).ends_with(lower_tail);
  const uint8_t keep = row.flags & (kCased | kLowerSide);
  if (plain) {
    extras_.erase(at);
  } else {
    extras_[at] = Extra{r.Name, r.LowerName, r.LowerPath};
    note(r.Name);
    note(r.LowerName);
    note(r.LowerPath);
  }
  const size_t known_exts = exts_.size();
  row.ext = intern(exts_, ext_ids_, r.Extension);
  if (exts_.size() > known_exts) note(r.Extension);
  const uint32_t vol = intern(vols_, vol_ids_, r.VolumeSerial);
  if (vol < kVolSpilled) {
    row.vol = static_cast<uint16_t>(vol);
    vol_spill_.erase(at);
  } else {
    row.vol = kVolSpilled;
    vol_spill_[at] = vol;
  }
  row.flags = static_cast<uint8_t>(keep | kLive | (plain ? 0 : kExtra) | (r.FileType == "directory" ? kDir : 0) |
                                   (IsNoiseRecord(r) ? kNoise : 0) | (r.FTSIndexed ? kFTS : 0));
  row.size = r.Size;
  row.mtime = r.ModifiedTime;
  row.ctime = r.CreatedTime;
  if (!added) {
    unindexRow(at);
    rows_[at] = row;
    if (doc_tok_) term_state_[at] |= kDirty;
    indexRow(at);
    return;
  }
  rows_[at] = row;
  if (doc_tok_ && !terms_loading_ && at < kMaxTermRows) {
    addToRuns(dir_rows_more_[placeOf(row.folder)], at);
    ++more_entries_;
  }
  ++live_;
  indexRow(at);
  if ((used_slots_ + 1) * 4 >= slots_.size() * 3) {
    growSlots();  // also places the new row
  } else {
    insertSlot(at, h);
  }
}

// Rebuilds rows, texts and the key index from the live rows once removed rows outnumber them:
// renames and deletions would otherwise grow the table without bound. Folder nodes stay.
void FileTable::compactIfSparse() {
  const size_t dead = rows_.size() - static_cast<size_t>(live_);
  if (dead < 65536 || dead < static_cast<size_t>(live_)) return;
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(live_));
  std::string arena;
  std::unordered_map<uint32_t, Extra> extras;
  std::unordered_map<uint32_t, uint32_t> vol_spill;
  std::string fold_tails;
  std::vector<uint32_t> fold_at;
  fold_at.reserve(static_cast<size_t>(live_));
  std::vector<RowTerms> row_terms;
  std::vector<uint8_t> term_state;
  std::vector<uint32_t> moved_to;  // per old row: its new place, for the postings
  if (doc_tok_) moved_to.assign(rows_.size(), kNone);
  for (uint32_t at = 0; at < rows_.size(); ++at) {
    const Row& r = rows_[at];
    if (!(r.flags & kLive)) continue;
    const auto to = static_cast<uint32_t>(rows.size());
    Row n = r;
    if (doc_tok_) {
      moved_to[at] = to;
      row_terms.push_back(row_terms_[at]);
      term_state.push_back(term_state_[at]);
    }
    fold_at.push_back(static_cast<uint32_t>(fold_tails.size()));
    fold_tails.append(foldTailOf(at));
    fold_tails.push_back('\0');
    if (r.flags & (kCased | kLowerSide)) {
      n.side = static_cast<uint32_t>(arena.size());
      size_t len = (r.flags & kCased) ? tailLen(at) : 0;
      if (r.flags & kLowerSide) len += sizeof(uint32_t) + lowerTailOf(at).size();
      arena.append(arena_, r.side, len);
    }
    if (r.flags & kExtra) extras.emplace(to, std::move(extras_.at(at)));
    if (r.vol == kVolSpilled) vol_spill.emplace(to, vol_spill_.at(at));
    rows.push_back(n);
  }
  rows_ = std::move(rows);
  arena_ = std::move(arena);
  fold_tails_ = std::move(fold_tails);
  fold_at_ = std::move(fold_at);
  extras_ = std::move(extras);
  vol_spill_ = std::move(vol_spill);
  row_terms_ = std::move(row_terms);
  term_state_ = std::move(term_state);
  growSlots();
  ++generation_;
  // The pairs gathered by a load name the old rows: the load's end cuts every row again.
  std::vector<uint64_t>().swap(load_pairs_);
  pairs_lost_ = terms_loading_;
  if (!terms_loading_) rebuildPostings(&moved_to);
}

// ---- reading ----

std::string FileTable::pathOf(uint32_t row) const {
  // Sized first: results put many paths together, and growing each by appends costs copies.
  thread_local std::vector<std::string_view> pieces;
  pieces.clear();
  size_t len = 0;
  for (uint32_t n = rows_[row].folder; n != kNone; n = nodes_[n].parent) {
    pieces.push_back(segText(n, Form::kOrig));
    len += pieces.back().size();
  }
  const std::string_view tail = tailOf(row);
  std::string out;
  out.reserve(len + tail.size());
  for (size_t i = pieces.size(); i-- > 0;) out.append(pieces[i]);
  out.append(tail);
  return out;
}

template <class Into>
void FileTable::pathsOf(const uint32_t* rows, size_t n, const Into& into) const {
  // The folder chains are walked a level at a time across all rows: each step's reads are then
  // independent of one another and overlap, where one chain after another would wait on each. The
  // walk notes where each piece's text lies, so that putting a path together reads only texts.
  struct Piece {
    uint32_t off, len;
  };
  thread_local std::vector<Piece> levels;  // level-major: levels[d * n + i], empty past the root
  thread_local std::vector<uint32_t> cur;
  thread_local std::vector<size_t> len;
  thread_local std::vector<std::string_view> tails;
  if (n == 0) return;
  cur.resize(n);
  len.assign(n, 0);
  tails.resize(n);
  for (size_t i = 0; i < n; ++i) {
    cur[i] = rows_[rows[i]].folder;
    tails[i] = tailOf(rows[i]);
  }
  levels.clear();
  for (bool any = true; any;) {
    any = false;
    const size_t at = levels.size();
    levels.resize(at + n);
    for (size_t i = 0; i < n; ++i) {
      const uint32_t node = cur[i];
      levels[at + i] = Piece{0, 0};
      if (node == kNone) continue;
      const Node& nd = nodes_[node];
      cur[i] = nd.parent;
      any = true;
      if (nd.parent == kNone) continue;  // a drive's root: no text in the path
      const Seg& sg = segs_[nd.seg];
      levels[at + i] = Piece{sg.off, sg.len};
      len[i] += sg.len;
    }
  }
  const size_t depth = levels.size() / n;
  const char* text = seg_text_.data();
  constexpr size_t kAhead = 8;  // rows whose texts (and fields) are asked for before they are read
  auto ask = [&](size_t i) {
    __builtin_prefetch(&rows_[rows[i]]);
    __builtin_prefetch(tails[i].data());
    for (size_t d = 0; d < depth; ++d) {
      const Piece& p = levels[d * n + i];
      if (p.len) __builtin_prefetch(text + p.off);
    }
  };
  for (size_t i = 0; i < std::min(n, kAhead); ++i) ask(i);
  for (size_t i = 0; i < n; ++i) {
    if (i + kAhead < n) ask(i + kAhead);
    const std::string_view tail = tails[i];
    const size_t size = len[i] + tail.size();
    // The size the operation is handed may exceed the one asked for (libstdc++ 12 passes the new
    // capacity), so the path's own is returned.
    into(i, tail).resize_and_overwrite(size, [&](char* out, size_t) {
      for (size_t d = depth; d-- > 0;) {
        const Piece& p = levels[d * n + i];
        std::memcpy(out, text + p.off, p.len);
        out += p.len;
      }
      std::memcpy(out, tail.data(), tail.size());
      return size;
    });
  }
}

FileInfo FileTable::infoOf(uint32_t row) const { return infoOf(row, pathOf(row)); }

FileInfo FileTable::infoOf(uint32_t row, std::string path) const {
  FileInfo f;
  f.Path = std::move(path);
  fillInfo(row, tailOf(row), f);
  return f;
}

void FileTable::fillInfo(uint32_t row, std::string_view tail, FileInfo& f) const {
  const Row& r = rows_[row];
  f.Name.assign(r.flags & kExtra ? std::string_view(extras_.at(row).name) : tail);
  f.Size = r.size;
  f.ModifiedTime = r.mtime;
  f.CreatedTime = r.ctime;
  f.Extension = exts_[r.ext];
  f.IsDirectory = (r.flags & kDir) != 0;
  f.VolumeSerial = volOf(row);
}

bool FileTable::passes(uint32_t row, const QueryPlan& p) const {
  const Row& r = rows_[row];
  if (r.flags & kNoise) return false;
  if (!p.ext_ok.empty() && !p.ext_ok[r.ext]) return false;
  const SearchFilters& f = *p.f;
  if (f.MinSize > 0 && r.size < f.MinSize) return false;
  if (f.MaxSize > 0 && r.size > f.MaxSize) return false;
  if (f.DateFrom > 0 && r.mtime < f.DateFrom) return false;
  if (f.DateTo > 0 && r.mtime > f.DateTo) return false;
  if (!p.drive_ok.empty()) {
    if (p.drive_bits) return (p.node_bits[r.folder] & kDriveOk) != 0;
    return p.drive_ok[driveOf(r.folder)] != 0;
  }
  return true;
}

// `tail_hit`: the row's folded last path element alone holds q.
bool FileTable::matches(uint32_t row, const QueryPlan& p, bool tail_hit) const {
  if (p.q.empty()) return true;
  const Row& r = rows_[row];
  const uint8_t bits = p.node_bits.empty() ? 0 : p.node_bits[r.folder];
  thread_local std::string suffix;
  if (!(bits & kKeyHit) && !tail_hit) {
    // Only an occurrence across the folder's end is left, and it needs the folder to end with a
    // beginning of q. Only the last |q|-1 bytes before the name take part.
    if (!(bits & kKeyCross)) return false;
    folderSuffix(r.folder, Form::kKey, p.q.size() - 1, suffix);
    if (!containsAcross(suffix, foldTailOf(row), p.q)) return false;
  }
  if (r.flags & kExtra) {
    const Extra& e = extras_.at(row);
    return e.lower_name.find(p.q) != std::string::npos || e.lower_path.find(p.q) != std::string::npos;
  }
  // The lower-cased name is the end of the lower-cased path, so the path's test covers both.
  if (bits & kPathHit) return true;
  if (!(r.flags & kLowerSide)) {
    // The lower-cased element is the folded one.
    if (tail_hit) return true;
    if (!(bits & kPathCross)) return false;
    folderSuffix(r.folder, Form::kLower, p.q.size() - 1, suffix);
    return containsAcross(suffix, foldTailOf(row), p.q);
  }
  const std::string_view lower = lowerTailOf(row);
  if (lower.find(p.q) != std::string_view::npos) return true;
  if (!(bits & kPathCross)) return false;
  folderSuffix(r.folder, Form::kLower, p.q.size() - 1, suffix);
  return containsAcross(suffix, lower, p.q);
}

// Fills plan.seg_bits: one search of the pieces' texts for q marks the pieces holding it in their
// folded or lower-cased form.
void FileTable::planSegments(QueryPlan& p) const {
  p.seg_bits.assign(segs_.size(), 0);
  if (segs_.empty()) return;
  const std::string_view q = p.q;
  const char* base = seg_text_.data();
  const size_t stop = seg_text_.size();
  size_t s = 0;
  for (size_t at = 0; at + q.size() <= stop;) {
    const void* found = ::memmem(base + at, stop - at, q.data(), q.size());
    if (found == nullptr) break;
    const size_t o = static_cast<size_t>(static_cast<const char*>(found) - base);
    while (s + 1 < segs_.size() && segs_[s + 1].off <= o) ++s;
    const Seg& g = segs_[s];
    if (o >= g.fold_off && o + q.size() <= g.fold_off + g.len) p.seg_bits[s] |= kKeyHit;
    if (o >= g.lower_off && o + q.size() <= g.lower_off + g.lower_len) p.seg_bits[s] |= kPathHit;
    at = o + 1;
  }
}

// Fills plan.node_bits from each node's parent (whose id is lower) and piece: a folder's text holds q
// when its parent's or its piece's does, or q runs from the parent's end into the piece; it ends
// with a beginning of q only where its last byte, a separator or the drive key's ":", occurs in q.
void FileTable::planNodes(QueryPlan& p) const {
  const std::string_view q = p.q;
  p.node_bits.assign(nodes_.size(), 0);
  const bool cross_any = !q.empty() && (p.head['/'] || p.head['\\'] || p.head[':']);
  thread_local std::string suffix;
  uint8_t any = 0;
  for (uint32_t n = 0; n < nodes_.size(); ++n) {
    const Node& nd = nodes_[n];
    uint8_t bits = 0;
    if (nd.parent == kNone) {
      if (p.drive_bits && p.drive_ok[nd.seg]) bits |= kDriveOk;
      if (!q.empty()) {
        const std::string& key = drive_keys_[nd.seg];
        if (key.find(q) != std::string::npos) bits |= kKeyHit;
        if (endsWithHeadOf(key, q, p.head)) bits |= kKeyCross;
      }
    } else {
      const uint8_t pb = p.node_bits[nd.parent];
      bits = static_cast<uint8_t>((pb & (kKeyHit | kPathHit | kDriveOk)) | (q.empty() ? 0 : p.seg_bits[nd.seg]));
      if (!q.empty()) {
        if ((pb & kKeyCross) && !(bits & kKeyHit)) {
          folderSuffix(nd.parent, Form::kKey, q.size() - 1, suffix);
          if (containsAcross(suffix, segText(n, Form::kKey), q)) bits |= kKeyHit;
        }
        if ((pb & kPathCross) && !(bits & kPathHit)) {
          folderSuffix(nd.parent, Form::kLower, q.size() - 1, suffix);
          if (containsAcross(suffix, segText(n, Form::kLower), q)) bits |= kPathHit;
        }
        if (cross_any) {
          for (Form form : {Form::kKey, Form::kLower}) {
            const std::string_view own = segText(n, form);
            if (own.empty() || !p.head[static_cast<unsigned char>(own.back())]) continue;
            bool ends = false;
            if (own.size() + 1 >= q.size()) {
              ends = endsWithHeadOf(own, q, p.head);
            } else {
              folderSuffix(n, form, q.size() - 1, suffix);
              ends = endsWithHeadOf(suffix, q, p.head);
            }
            if (ends) bits |= form == Form::kKey ? kKeyCross : kPathCross;
          }
        }
      }
    }
    p.node_bits[n] = bits;
    any |= bits;
  }
  p.folders_take_part = (any & (kKeyHit | kPathHit | kKeyCross | kPathCross)) != 0;
}

// Appends to `out` the rows of [begin, end) whose folded last path element holds q, ascending.
void FileTable::tailHits(const QueryPlan& p, size_t begin, size_t end, std::vector<uint32_t>& out) const {
  if (begin >= end) return;
  const std::string_view q = p.q;
  const char* base = fold_tails_.data();
  const size_t stop = end < rows_.size() ? fold_at_[end] : fold_tails_.size();
  if (q.find('\0') == std::string_view::npos) {
    // No occurrence spans the NUL between two rows.
    size_t i = begin;
    for (size_t at = fold_at_[begin]; at + q.size() <= stop;) {
      const void* found = ::memmem(base + at, stop - at, q.data(), q.size());
      if (found == nullptr) break;
      const size_t o = static_cast<size_t>(static_cast<const char*>(found) - base);
      i = static_cast<size_t>(std::upper_bound(fold_at_.begin() + static_cast<std::ptrdiff_t>(i),
                                               fold_at_.begin() + static_cast<std::ptrdiff_t>(end), o) -
                              fold_at_.begin()) - 1;
      out.push_back(static_cast<uint32_t>(i));
      if (++i >= end) break;
      at = fold_at_[i];
    }
  } else {
    for (size_t i = begin; i < end; ++i)
      if (foldTailOf(static_cast<uint32_t>(i)).find(q) != std::string_view::npos) out.push_back(static_cast<uint32_t>(i));
  }
}

// Appends the matching rows of [begin, end) to `out`, given the rows among them whose element holds
// q: per row only flags, filters and the plan's folder bits. When no folder takes part, only those
// rows can match.
void FileTable::scanRows(const QueryPlan& p, size_t begin, size_t end, const std::vector<uint32_t>& tail_hits,
                         std::vector<uint32_t>& out) const {
  if (begin >= end) return;
  if (!p.q.empty() && !p.folders_take_part) {
    for (uint32_t i : tail_hits)
      if ((rows_[i].flags & kLive) && passes(i, p) && matches(i, p, true)) out.push_back(i);
    return;
  }
  size_t next = 0;
  for (auto i = static_cast<uint32_t>(begin); i < end; ++i) {
    bool tail_hit = false;
    if (next < tail_hits.size() && tail_hits[next] == i) {
      tail_hit = true;
      ++next;
    }
    if ((rows_[i].flags & kLive) && passes(i, p) && matches(i, p, tail_hit)) out.push_back(i);
  }
}

int FileTable::comparePaths(uint32_t a, uint32_t b) const {
  const uint32_t fa = rows_[a].folder, fb = rows_[b].folder;
  if (fa == fb) return tailOf(a).compare(tailOf(b));  // same folder, same drive: the names decide
  thread_local std::string pa, pb;
  pa.clear();
  pb.clear();
  folderText(fa, Form::kOrig, pa);
  folderText(fb, Form::kOrig, pb);
  pa.append(tailOf(a));
  pb.append(tailOf(b));
  if (const int c = pa.compare(pb); c != 0) return c;
  // The same path under two drives: the store's key order ("file:" + drive + ":" + path).
  std::string da = drives_[driveOf(fa)] + ":", db = drives_[driveOf(fb)] + ":";
  return da.compare(db);
}

std::optional<Result<SearchPage>> FileTable::Search(const Context& ctx, std::string_view query,
                                                    const SearchFilters& filters, std::string_view sort_by,
                                                    std::string_view sort_order, int64_t limit, int64_t offset) {
  if (!Ready()) return std::nullopt;
  if (auto st = ctx.Err(); !st) return Result<SearchPage>(Fail(st.error()));
  std::shared_lock lk(mu_);
  if (!Ready()) return std::nullopt;

  QueryPlan plan;
  plan.q = text::ToLower(query);
  plan.f = &filters;
  if (!filters.FileTypes.empty()) {
    std::vector<std::string> wanted;
    for (const auto& t : filters.FileTypes) wanted.push_back(text::ToLower(t));
    plan.ext_ok.resize(exts_.size());
    for (size_t i = 0; i < exts_.size(); ++i) {
      const std::string e = FilterExtension(exts_[i]);
      plan.ext_ok[i] = std::find(wanted.begin(), wanted.end(), e) != wanted.end();
    }
  }
  if (!filters.Drives.empty()) {
    plan.drive_ok.resize(drives_.size());
    for (size_t i = 0; i < drives_.size(); ++i)
      plan.drive_ok[i] = std::find(filters.Drives.begin(), filters.Drives.end(), drives_[i]) != filters.Drives.end();
    plan.drive_bits = true;
  }

  const size_t n = rows_.size();
  const size_t workers = n < kParallelRows ? 1 : std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4);
  // Runs fn(w, begin, end) for `workers` even parts of [0, count), the first on this thread.
  auto split = [&](size_t count, const auto& fn) {
    const size_t per = (count + workers - 1) / workers;
    std::vector<std::thread> threads;
    for (size_t w = 1; w < workers; ++w)
      threads.emplace_back([&, w] { fn(w, std::min(count, w * per), std::min(count, (w + 1) * per)); });
    fn(size_t{0}, size_t{0}, std::min(count, per));
    for (auto& t : threads) t.join();
  };
  if (!plan.q.empty() && !mayOccur(plan.q)) return Result<SearchPage>(SearchPage{});
  if (!plan.q.empty()) {
    for (size_t i = 0; i + 1 < plan.q.size(); ++i) plan.head[static_cast<unsigned char>(plan.q[i])] = true;
    planSegments(plan);
  }
  // The folders matter when some piece or drive key holds q, when a folder may end with a beginning
  // of q, or for the drive filter.
  bool folders = plan.drive_bits || (!plan.q.empty() && (plan.head['/'] || plan.head['\\'] || plan.head[':']));
  for (size_t i = 0; !folders && i < plan.seg_bits.size(); ++i) folders = plan.seg_bits[i] != 0;
  for (size_t d = 0; !folders && !plan.q.empty() && d < drive_keys_.size(); ++d)
    folders = drive_keys_[d].find(plan.q) != std::string::npos;
  if (folders) planNodes(plan);
  std::vector<std::vector<uint32_t>> parts(workers);
  split(n, [&](size_t w, size_t b, size_t e) {
    std::vector<uint32_t> hits;
    if (!plan.q.empty()) tailHits(plan, b, e, hits);
    scanRows(plan, b, e, hits, parts[w]);
  });
  std::vector<uint32_t> hits;
  if (workers == 1) {
    hits = std::move(parts[0]);
  } else {
    size_t total = 0;
    for (const auto& p : parts) total += p.size();
    hits.reserve(total);
    for (const auto& p : parts) hits.insert(hits.end(), p.begin(), p.end());
  }
  if (auto st = ctx.Err(); !st) return Result<SearchPage>(Fail(st.error()));

  const bool asc = sort_order == "asc";
  const int by = sort_by == "name" ? 0 : (sort_by == "size" ? 1 : 2);
  auto less = [&](uint32_t ia, uint32_t ib) {
    const Row& a = rows_[ia];
    const Row& b = rows_[ib];
    int c = 0;
    if (by == 0) {
      c = nameOf(ia).compare(nameOf(ib));
    } else {
      const int64_t x = by == 1 ? a.size : a.mtime;
      const int64_t y = by == 1 ? b.size : b.mtime;
      c = x < y ? -1 : (x > y ? 1 : 0);
    }
    if (c != 0) return asc ? c < 0 : c > 0;
    return comparePaths(ia, ib) < 0;
  };

  SearchPage page;
  page.total = static_cast<int64_t>(hits.size());
  const int64_t start = std::clamp<int64_t>(offset, 0, page.total);
  const int64_t end = std::clamp<int64_t>(start + std::max<int64_t>(limit, 0), 0, page.total);
  if (end > start) {
    // The order is total (the path, then the drive, decide every tie), so sorting only the first
    // `end` rows gives the same page as sorting all of them stably.
    std::partial_sort(hits.begin(), hits.begin() + end, hits.end(), less);
    page.files.reserve(static_cast<size_t>(end - start));
    for (int64_t i = start; i < end; ++i) page.files.push_back(infoOf(hits[static_cast<size_t>(i)]));
  }
  return Result<SearchPage>(std::move(page));
}

std::optional<bool> FileTable::MayHoldUnits(const std::vector<std::string>& han, const std::vector<std::string>& latin,
                                            size_t others, size_t need) const {
  if (!Ready()) return std::nullopt;
  std::shared_lock lk(mu_);
  if (!Ready()) return std::nullopt;
  if (others + han.size() + latin.size() < need) return false;
  // A unit whose characters or byte pairs no text of the table has held is in no row's name, path
  // or extension. Texts of removed rows only make the answer more often "may".
  std::vector<std::string> units(han.begin(), han.end());
  for (const auto& u : latin) {
    std::string lower;
    appendFolded(lower, u);
    units.push_back(std::move(lower));
  }
  size_t han_present = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const bool present = mayOccur(units[i]);
    if (i < han.size()) {
      han_present += present;
    } else if (!present) {
      return false;  // every kept row's path must hold each Latin unit
    }
  }
  if (others + latin.size() + han_present < need) return false;
  return true;
}

std::optional<int64_t> FileTable::LiveCount() const {
  if (!Ready()) return std::nullopt;
  std::shared_lock lk(mu_);
  return live_;
}

void FileTable::planFilters(const SearchFilters* filters, QueryPlan& plan) const {
  static const SearchFilters none;
  plan.f = filters ? filters : &none;
  if (filters && !filters->FileTypes.empty()) {
    std::vector<std::string> wanted;
    for (const auto& t : filters->FileTypes) wanted.push_back(text::ToLower(t));
    plan.ext_ok.resize(exts_.size());
    for (size_t i = 0; i < exts_.size(); ++i)
      plan.ext_ok[i] = std::find(wanted.begin(), wanted.end(), FilterExtension(exts_[i])) != wanted.end();
  }
  if (filters && !filters->Drives.empty()) {
    plan.drive_ok.resize(drives_.size());
    for (size_t i = 0; i < drives_.size(); ++i)
      plan.drive_ok[i] = std::find(filters->Drives.begin(), filters->Drives.end(), drives_[i]) != filters->Drives.end();
  }
}

std::optional<FileTable::Files> FileTable::Lookup(const std::vector<std::string>& paths, const SearchFilters* filters) {
  if (!Ready()) return std::nullopt;
  std::shared_lock lk(mu_);
  if (!Ready()) return std::nullopt;
  QueryPlan plan;
  planFilters(filters, plan);
  Files out;
  out.files.reserve(paths.size());
  std::string key;
  // Paths Ranked() is handing to its filter on this thread come with their rows: a row still live
  // holds that path (a row never changes its path, and a compaction changes the generation).
  const RankedBatch& batch = ranked_batch_;
  const bool hinted = batch.table == this && batch.paths == &paths && batch.generation == generation_;
  for (size_t i = 0; i < paths.size(); ++i) {
    const std::string& path = paths[i];
    uint32_t row = hinted ? batch.rows[i] : kNone;
    if (row == kNone || !(rows_[row].flags & kLive)) {
      key.assign(kFileKeyPrefix).append(DriveOfPath(path)).append(":").append(path);
      row = findRow(key, hashKey(key));
    }
    if (row == kNone) continue;
    ++out.live;
    if (filters && !passes(row, plan)) continue;
    // The row's key is the path's own, so its path is `path`: no need to put it together.
    out.files.push_back(infoOf(row, path));
  }
  return out;
}

size_t FileTable::MemoryBytes() const {
  std::shared_lock lk(mu_);
  size_t n = rows_.capacity() * sizeof(Row) + arena_.capacity() + slots_.capacity() * sizeof(uint32_t) +
             nodes_.capacity() * sizeof(Node) + node_slots_.capacity() * sizeof(uint32_t) +
             roots_.capacity() * sizeof(uint32_t) + segs_.capacity() * sizeof(Seg) + seg_text_.capacity() +
             seg_slots_.capacity() * sizeof(uint32_t) + fold_tails_.capacity() + fold_at_.capacity() * sizeof(uint32_t);
  // The term side.
  n += row_terms_.capacity() * sizeof(RowTerms) + term_state_.capacity() + term_text_.capacity() + load_pairs_.capacity() * sizeof(uint64_t);
  n += row_post_.capacity() + dir_post_.capacity();
  for (const auto* v : {&term_off_, &term_slots_, &row_post_at_, &dir_terms_, &dir_post_at_,
                        &dir_rows_at_, &dir_rows_, &place_node_, &seg_tok_at_, &seg_toks_, &folder_terms_at_})
    n += v->capacity() * sizeof(uint32_t);
  for (const auto* m : {&row_post_more_, &dir_post_more_, &dir_rows_more_}) {
    n += m->bucket_count() * sizeof(void*);
    for (const auto& [k, v] : *m) n += sizeof(std::pair<const uint32_t, std::vector<uint32_t>>) + 2 * sizeof(void*) +
                                       v.capacity() * sizeof(uint32_t);
  }
  n += more_places_.bucket_count() * sizeof(void*) +
       more_places_.size() * (sizeof(std::pair<const uint32_t, uint32_t>) + 2 * sizeof(void*));
  // A node of an unordered map: the value, the next pointer and the cached hash.
  n += (extras_.bucket_count() + vol_spill_.bucket_count()) * sizeof(void*);
  n += extras_.size() * (sizeof(std::pair<const uint32_t, Extra>) + 2 * sizeof(void*));
  n += vol_spill_.size() * (sizeof(std::pair<const uint32_t, uint32_t>) + 2 * sizeof(void*));
  for (const auto& [row, e] : extras_) n += e.name.capacity() + e.lower_name.capacity() + e.lower_path.capacity();
  return n;
}


// ---- the term side ----

namespace {

constexpr uint32_t kRecount = 0x80000000u;  // in a row's weight: count it again from its texts

// A row entry's weight: twice its weighted frequency (10 per hit in the name column, 2 in the path, 0.5
// in the extension), so that it stays an integer.
inline uint32_t entryWeight(uint32_t code) {
  return 20 * (code & 7) + 4 * ((code >> 3) & 7) + ((code >> 6) & 3);
}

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

}  // namespace

bool FileTable::openTokenizers() {
  if (doc_tok_) return true;
  sqlite::OpenOptions memory;
  memory.wal = false;  // a database in memory keeps its journal in memory
  auto conn = sqlite::Connection::Open(":memory:", memory);
  if (!conn) return false;
  auto doc = coverage::Tokenizer::Open(**conn);
  auto query = coverage::Tokenizer::Open(**conn);
  if (!doc || !query) return false;
  tok_conn_ = std::move(*conn);
  doc_tok_ = std::move(*doc);
  std::lock_guard lk(query_tok_mu_);
  query_tok_ = std::move(*query);
  return true;
}

std::string_view FileTable::termText(uint32_t id) const {
  return std::string_view(term_text_).substr(term_off_[id], term_off_[id + 1] - term_off_[id]);
}

uint32_t FileTable::findTerm(std::string_view token) const {
  // The terms numbered at the last build are in the order of their texts.
  const uint32_t lo =
      firstNotBelow(static_cast<uint32_t>(sorted_count_), [&](uint32_t id) { return termText(id) < token; });
  if (lo < sorted_count_ && termText(lo) == token) return lo;
  if (term_slots_.empty()) return kNone;
  const size_t mask = term_slots_.size() - 1;
  for (size_t i = hashKey(token) & mask;; i = (i + 1) & mask) {
    const uint32_t s = term_slots_[i];
    if (s == 0) return kNone;
    if (termText(s - 1) == token) return s - 1;
  }
}

void FileTable::growTermSlots() {
  // The terms added since the last build, filled to between three eighths and three quarters.
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  size_t n = 1024;
  while (n * 3 < (terms - sorted_count_ + 1) * 4) n <<= 1;
  term_slots_.assign(n, 0);
  const size_t mask = n - 1;
  for (auto id = static_cast<uint32_t>(sorted_count_); id < terms; ++id) {
    size_t i = hashKey(termText(id)) & mask;
    while (term_slots_[i] != 0) i = (i + 1) & mask;
    term_slots_[i] = id + 1;
  }
}

uint32_t FileTable::termId(std::string_view token) {
  if (const uint32_t id = findTerm(token); id != kNone) return id;
  if (term_off_.empty()) term_off_.push_back(0);
  const auto id = static_cast<uint32_t>(term_off_.size() - 1);
  roomFor(term_text_, token.size());
  term_text_.append(token);
  roomFor(term_off_, 1);
  term_off_.push_back(static_cast<uint32_t>(term_text_.size()));
  if ((static_cast<size_t>(id) - sorted_count_ + 1) * 4 > term_slots_.size() * 3) {
    growTermSlots();  // also places the new term
  } else {
    const size_t mask = term_slots_.size() - 1;
    size_t i = hashKey(token) & mask;
    while (term_slots_[i] != 0) i = (i + 1) & mask;
    term_slots_[i] = id + 1;
  }
  return id;
}

// A folder's tokens are its pieces' tokens in path order: every piece but a drive's root ends with a
// separator, and no token runs across one.
void FileTable::cutSegs() {
  if (seg_tok_at_.empty()) seg_tok_at_.push_back(0);
  coverage::Tokenizer::Tokens t;
  for (size_t s = seg_tok_at_.size() - 1; s < segs_.size(); ++s) {
    t.clear();
    const Seg& g = segs_[s];
    if (doc_tok_->Tokenize(std::string_view(seg_text_).substr(g.off, g.len), false, t)) {
      roomFor(seg_toks_, t.size());
      for (size_t i = 0; i < t.size(); ++i) seg_toks_.push_back(termId(t.at(i)));
    }
    roomFor(seg_tok_at_, 1);
    seg_tok_at_.push_back(static_cast<uint32_t>(seg_toks_.size()));
  }
}

uint32_t FileTable::dirLen(uint32_t folder) const {
  uint32_t n = 0;
  for (uint32_t at = folder; nodes_[at].parent != kNone; at = nodes_[at].parent) {
    const uint32_t seg = nodes_[at].seg;
    n += seg_tok_at_[seg + 1] - seg_tok_at_[seg];
  }
  return n;
}

uint32_t FileTable::placeOf(uint32_t folder) const {
  if (folder < folder_terms_at_.size()) return folder_terms_at_[folder];
  const auto end = place_node_.begin() + static_cast<std::ptrdiff_t>(sorted_places_);
  if (const auto it = std::lower_bound(place_node_.begin(), end, folder); it != end && *it == folder)
    return static_cast<uint32_t>(it - place_node_.begin());
  const auto more = more_places_.find(folder);
  return more == more_places_.end() ? kNone : more->second;
}

const std::vector<uint32_t>& FileTable::dirTerms(uint32_t place) const { return folderTerms(place_node_[place]); }

const std::vector<uint32_t>& FileTable::folderTerms(uint32_t folder) const {
  thread_local std::vector<uint32_t> out, chain;
  out.clear();
  chain.clear();
  for (uint32_t at = folder; nodes_[at].parent != kNone; at = nodes_[at].parent) chain.push_back(nodes_[at].seg);
  for (size_t i = chain.size(); i-- > 0;) {
    const uint32_t seg = chain[i];
    out.insert(out.end(), seg_toks_.begin() + seg_tok_at_[seg], seg_toks_.begin() + seg_tok_at_[seg + 1]);
  }
  return out;
}

void FileTable::termsOfFolder(uint32_t folder) {
  if (!doc_tok_) return;
  cutSegs();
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

// The distinct terms of a row's name column, last path element and extension with their frequency
// codes, and its length in tokens (with its folder's); false when the tokenizer fails on a text.
bool FileTable::rowTokens(uint32_t at, std::vector<std::pair<uint32_t, uint32_t>>& out, uint32_t& len) {
  out.clear();
  thread_local coverage::Tokenizer::Tokens name, tail, ext;
  name.clear();
  tail.clear();
  ext.clear();
  const Row& r = rows_[at];
  if (!doc_tok_->Tokenize(FTSNameColumn(nameOf(at)), false, name) || !doc_tok_->Tokenize(tailOf(at), false, tail) ||
      !doc_tok_->Tokenize(exts_[r.ext], false, ext))
    return false;
  thread_local std::vector<uint64_t> ids;  // term << 2 | column
  ids.clear();
  uint64_t col = 0;
  for (auto* t : {&name, &tail, &ext}) {
    for (size_t i = 0; i < t->size(); ++i) ids.push_back(static_cast<uint64_t>(termId(t->at(i))) << 2 | col);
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
  len = static_cast<uint32_t>(name.size() + tail.size() + ext.size()) + dirLen(r.folder);
  return true;
}

void FileTable::indexRow(uint32_t at) {
  Row& r = rows_[at];
  if (!doc_tok_) return;
  RowTerms& rt = row_terms_[at];
  rt.len = 0;
  term_state_[at] &= static_cast<uint8_t>(~kIndexed);
  if (!(r.flags & kFTS)) return;
  thread_local std::vector<std::pair<uint32_t, uint32_t>> toks;
  uint32_t len = 0;
  if (!rowTokens(at, toks, len)) {
    r.flags &= static_cast<uint8_t>(~kFTS);  // a row FTS5 could not cut is left out here too
    return;
  }
  rt.len = len;
  term_state_[at] |= kIndexed;
  ++fts_rows_;
  fts_tokens_ += len;
  if (at >= kMaxTermRows) return;  // Ranked() leaves such a table to files_fts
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

void FileTable::unindexRow(uint32_t at) {
  const Row& r = rows_[at];
  if (!doc_tok_) return;
  term_state_[at] &= static_cast<uint8_t>(~kIndexed);
  if (!(r.flags & kLive) || !(r.flags & kFTS)) return;
  --fts_rows_;
  fts_tokens_ -= row_terms_[at].len;
}

namespace {

// Packs (key << 32 | entry) pairs into one array ordered by key, `at` giving each of the `keys`
// keys its range (and one more at the end), by counting and placing; frees the pairs.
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

// Builds every posting list in one piece from the live rows: from the pairs the load gathered when
// they still hold, from the postings built before and added since (renumbered by `moved_to` after a
// compaction), else from the rows' texts. Rows indexed again since are always cut again.
void FileTable::rebuildPostings(const std::vector<uint32_t>* moved_to) {
  if (!doc_tok_) return;
  // Places in the order of their folders, so that a folder's place is found by bisection (the load
  // kept one per folder node instead); the lists that name places are all built again below.
  {
    std::vector<uint32_t> nodes(place_node_);
    std::sort(nodes.begin(), nodes.end());
    place_node_ = std::move(nodes);
    sorted_places_ = place_node_.size();
    std::vector<uint32_t>().swap(folder_terms_at_);
    std::unordered_map<uint32_t, uint32_t>().swap(more_places_);
  }
  std::vector<uint64_t> pairs = std::move(load_pairs_);
  std::vector<uint64_t>().swap(load_pairs_);
  const bool from_load = terms_loading_ && !pairs_lost_;
  const bool from_posts = !terms_loading_ && postings_built_;
  pairs_lost_ = false;
  // Entries of rows removed or indexed again since are dropped; the latter are cut again below.
  auto stale = [&](uint32_t row) {
    return !(rows_[row].flags & kLive) || !(rows_[row].flags & kFTS) || (term_state_[row] & kDirty);
  };
  if (from_load) {
    std::erase_if(pairs, [&](uint64_t p) { return stale(static_cast<uint32_t>(p) >> 8); });
  } else {
    pairs.clear();
  }
  if (from_posts) {
    // The entries built and added since, the rows renumbered by a compaction.
    auto add = [&](uint64_t term, uint32_t e) {
      uint32_t row = e >> 8;
      if (moved_to) row = row < moved_to->size() ? (*moved_to)[row] : kNone;
      if (row == kNone || row >= rows_.size() || stale(row)) return;
      pairs.push_back(term << 32 | (row << 8 | (e & 0xFF)));
    };
    pairs.reserve(row_post_count_ + more_entries_);
    for (size_t t = 0; t + 1 < row_post_at_.size(); ++t)
      forCoded(row_post_.data() + row_post_at_[t], row_post_.data() + row_post_at_[t + 1],
               [&](uint32_t e) { add(t, e); });
    for (const auto& [t, entries] : row_post_more_)
      for (uint32_t e : entries) add(t, e);
  }
  const bool cut_all = !from_load && !from_posts;
  std::vector<std::pair<uint32_t, uint32_t>> toks;
  fts_rows_ = fts_tokens_ = 0;
  for (uint32_t at = kMaxTermRows; at < rows_.size(); ++at) term_state_[at] = 0;
  for (uint32_t at = 0; at < rows_.size() && at < kMaxTermRows; ++at) {
    Row& r = rows_[at];
    RowTerms& rt = row_terms_[at];
    const bool dirty = term_state_[at] & kDirty;
    term_state_[at] = 0;
    if (!(r.flags & kLive) || !(r.flags & kFTS)) continue;
    if (cut_all || dirty) {
      uint32_t len = 0;
      if (!rowTokens(at, toks, len)) {
        r.flags &= static_cast<uint8_t>(~kFTS);
        rt.len = 0;
        continue;
      }
      rt.len = len;
      for (const auto& [term, code] : toks) pairs.push_back(static_cast<uint64_t>(term) << 32 | (at << 8 | code));
    }
    term_state_[at] = kIndexed;
    ++fts_rows_;
    fts_tokens_ += rt.len;
  }
  sortTerms(pairs);
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  // Row postings: counted per term, then placed.
  row_post_count_ = packPairs(pairs, terms, row_post_at_, row_post_);
  // Folder postings: each place's distinct terms with their frequency.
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
  // Few terms occur in folders: their lists are keyed by their place among those terms.
  {
    std::vector<uint32_t> index(terms, kNone);
    std::vector<uint32_t>().swap(dir_terms_);
    for (uint64_t p : dpairs) index[p >> 32] = 0;
    for (uint32_t t = 0; t < terms; ++t)
      if (index[t] == 0) index[t] = static_cast<uint32_t>(dir_terms_.size()), dir_terms_.push_back(t);
    for (uint64_t& p : dpairs) p = static_cast<uint64_t>(index[p >> 32]) << 32 | static_cast<uint32_t>(p);
  }
  (void)packPairs(dpairs, dir_terms_.size(), dir_post_at_, dir_post_);
  // Each place's live rows (whether indexed or not: a row may become indexed later), as runs: a
  // place of one run keeps it in its head; the others' runs are counted, then placed.
  std::vector<uint32_t> place_of(nodes_.size(), kNone);
  for (uint32_t p = 0; p < place_node_.size(); ++p) place_of[place_node_[p]] = p;
  std::vector<uint32_t>(places, kNone).swap(dir_rows_at_);
  dir_rows_count_ = 0;
  {
    std::vector<uint32_t> runs(places, 0);  // per place: its runs
    for (uint32_t at = 0; at < rows_.size() && at < kMaxTermRows; ++at) {
      if (!(rows_[at].flags & kLive)) continue;
      const uint32_t p = place_of[rows_[at].folder];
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
      const uint32_t n = runs[p];
      runs[p] = spread;
      spread += n;
    }
    std::vector<uint32_t>(spread).swap(dir_rows_);
    for (uint32_t at = 0; at < rows_.size() && at < kMaxTermRows; ++at) {
      if (!(rows_[at].flags & kLive)) continue;
      const uint32_t p = place_of[rows_[at].folder];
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
  std::vector<uint32_t>().swap(place_of);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(row_post_more_);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(dir_post_more_);
  std::unordered_map<uint32_t, std::vector<uint32_t>>().swap(dir_rows_more_);
  more_entries_ = 0;
  postings_built_ = true;
}

// Numbers the terms in the order of their texts, so that a term, or a prefix's terms, are found by
// bisection with no table beside them; renumbers `pairs` (term << 32 | entry) and the pieces' tokens
// with them.
void FileTable::sortTerms(std::vector<uint64_t>& pairs) {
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
}

std::vector<uint32_t> FileTable::termsWithPrefix(std::string_view prefix) const {
  std::vector<uint32_t> out;
  uint32_t lo = firstNotBelow(static_cast<uint32_t>(sorted_count_), [&](uint32_t id) { return termText(id) < prefix; });
  for (; lo < sorted_count_ && termText(lo).starts_with(prefix); ++lo) out.push_back(lo);
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  for (size_t id = sorted_count_; id < terms; ++id)
    if (termText(static_cast<uint32_t>(id)).starts_with(prefix)) out.push_back(static_cast<uint32_t>(id));
  return out;
}

template <class Fn>
void FileTable::forRowPosts(uint32_t term, const Fn& fn) const {
  if (term + 1 < row_post_at_.size())
    forCoded(row_post_.data() + row_post_at_[term], row_post_.data() + row_post_at_[term + 1], fn);
  if (auto more = row_post_more_.find(term); more != row_post_more_.end())
    for (uint32_t e : more->second) fn(e);
}

template <class Fn>
void FileTable::forDirPosts(uint32_t term, const Fn& fn) const {
  const auto it = std::lower_bound(dir_terms_.begin(), dir_terms_.end(), term);
  if (it != dir_terms_.end() && *it == term) {
    const auto key = static_cast<size_t>(it - dir_terms_.begin());
    forCoded(dir_post_.data() + dir_post_at_[key], dir_post_.data() + dir_post_at_[key + 1], fn);
  }
  if (auto more = dir_post_more_.find(term); more != dir_post_more_.end())
    for (uint32_t e : more->second) fn(e);
}

template <class Fn>
void FileTable::forDirRuns(uint32_t place, const Fn& fn) const {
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

void FileTable::prefetchDirRows(uint32_t place, bool rows) const {
  if (place >= dir_rows_at_.size()) return;
  if (!rows) {
    __builtin_prefetch(&dir_rows_at_[place]);
  } else if (const uint32_t head = dir_rows_at_[place]; head != kNone && (head & kRunFollows)) {
    __builtin_prefetch(&dir_rows_[head & ~kRunFollows]);
  }
}

// One query's working arrays over the rows: a weight per row and a bit per row touched, both left
// cleared after each use.
struct FileTable::Scratch {
  // Zeroed by calloc: large blocks come as fresh pages, so only the pages a query touches cost.
  struct Free {
    void operator()(void* p) const { std::free(p); }
  };
  std::unique_ptr<uint32_t[], Free> weight;
  std::unique_ptr<uint64_t[], Free> touched;
  size_t words = 0;
  explicit Scratch(size_t rows)
      : weight(static_cast<uint32_t*>(std::calloc(rows + 1, sizeof(uint32_t)))),
        touched(static_cast<uint64_t*>(std::calloc((rows + 63) / 64 + 1, sizeof(uint64_t)))),
        words((rows + 63) / 64) {
    if (!weight || !touched) throw std::bad_alloc();
  }
  void touch(uint32_t row) { touched[row >> 6] |= uint64_t{1} << (row & 63); }
  // Calls fn(row) for every row touched, ascending, and clears the bits.
  template <class Fn>
  void drain(const Fn& fn) {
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
};

// The rows one phrase matches, ascending, with the phrase's weighted frequency in each (10 per hit in
// the name column, 2 in the path, 0.5 in the extension: bm25's per-instance weights).
struct FileTable::PhraseHits {
  std::vector<uint32_t> rows;
  std::vector<double> freq;
  double idf = 0;
};

// The weighted frequency of a phrase in one row, from the row's texts cut again (the path column is
// its folder's tokens, then its last element's).
double FileTable::countPhrase(uint32_t row, const std::vector<std::string>& tokens, bool prefix) const {
  const Row& r = rows_[row];
  coverage::Tokenizer::Tokens name, tail, ext;
  {
    std::lock_guard lk(query_tok_mu_);
    if (!query_tok_ || !query_tok_->Tokenize(FTSNameColumn(nameOf(row)), false, name) ||
        !query_tok_->Tokenize(tailOf(row), false, tail) || !query_tok_->Tokenize(exts_[r.ext], false, ext))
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
  const std::vector<uint32_t>& dir_terms = folderTerms(r.folder);
  const uint32_t* dir = dir_terms.data();
  const size_t nd = dir_terms.size();
  const int in_name = count(name.size(), [&](size_t i) { return name.at(i); });
  const int in_path = count(nd + tail.size(), [&](size_t i) { return i < nd ? termText(dir[i]) : tail.at(i - nd); });
  const int in_ext = count(ext.size(), [&](size_t i) { return ext.at(i); });
  return 10.0 * in_name + 2.0 * in_path + 0.5 * in_ext;
}

FileTable::PhraseHits FileTable::evalPhrase(const std::vector<std::string>& tokens, bool prefix,
                                            std::unique_ptr<Scratch>& scratch) const {
  PhraseHits out;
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
  if (!scratch) scratch = std::make_unique<Scratch>(rows_.size());
  Scratch& sc = *scratch;
  auto keepRow = [&](uint32_t row) { return (term_state_[row] & kIndexed) != 0; };
  // Marks rows first .. first + length - 1 touched, whole words at a time.
  auto touchRun = [&](uint32_t first, uint32_t length) {
    const uint32_t last = first + length - 1;
    size_t w = first >> 6;
    const size_t last_w = last >> 6;
    const uint64_t head = ~uint64_t{0} << (first & 63), tail = ~uint64_t{0} >> (63 - (last & 63));
    if (w == last_w) {
      sc.touched[w] |= head & tail;
      return;
    }
    sc.touched[w] |= head;
    while (++w < last_w) sc.touched[w] = ~uint64_t{0};
    sc.touched[last_w] |= tail;
  };
  if (k == 1) {
    // Each posting adds its weight to its row; a folder's adds its weight to each run of rows under
    // it, in one sweep. The rows and runs land all over the weights, so they are gathered a batch at
    // a time and their weights' first lines asked for before any is added to.
    constexpr size_t kBatch = 64;
    uint32_t batch_row[kBatch], batch_len[kBatch], batch_add[kBatch];
    size_t queued = 0;
    auto flush = [&] {
      for (size_t i = 0; i < queued; ++i) __builtin_prefetch(&sc.weight[batch_row[i]], 1);
      for (size_t i = 0; i < queued; ++i) {
        const uint32_t first = batch_row[i], length = batch_len[i], w = batch_add[i];
        uint32_t* weight = &sc.weight[first];
        if (length == 1) {
          *weight = w == kRecount ? *weight | kRecount : *weight + w;
          sc.touch(first);
          continue;
        }
        for (uint32_t j = 0; j < length; ++j) weight[j] += w;  // a folder's weight is never kRecount
        touchRun(first, length);
      }
      queued = 0;
    };
    auto add = [&](uint32_t first, uint32_t length, uint32_t w) {
      batch_row[queued] = first;
      batch_len[queued] = length;
      batch_add[queued] = w;
      if (++queued == kBatch) flush();
    };
    // Folder entries wait in a batch as well: their places' heads, then the runs of those with
    // several, are asked for before any is read.
    constexpr size_t kPlaces = 16;
    uint32_t place_at[kPlaces], place_add[kPlaces];
    size_t places = 0;
    auto flushPlaces = [&] {
      for (size_t i = 0; i < places; ++i) prefetchDirRows(place_at[i], false);
      for (size_t i = 0; i < places; ++i) prefetchDirRows(place_at[i], true);
      for (size_t i = 0; i < places; ++i) {
        const uint32_t w = place_add[i];
        forDirRuns(place_at[i], [&](uint32_t first, uint32_t length) { add(first, length, w); });
      }
      places = 0;
    };
    auto addPlace = [&](uint32_t place, uint32_t w) {
      place_at[places] = place;
      place_add[places] = w;
      if (++places == kPlaces) flushPlaces();
    };
    for (uint32_t term : sets[0]) {
      forRowPosts(term, [&](uint32_t e) {
        const uint32_t code = e & 0xFF;
        add(e >> 8, 1, code ? entryWeight(code) : kRecount);
      });
      forDirPosts(term, [&](uint32_t e) {
        const uint32_t place = e >> 8;
        uint32_t tf = e & 0xFF;
        if (tf == 0) {
          for (uint32_t t : dirTerms(place)) tf += t == term;
        }
        addPlace(place, 4 * tf);
      });
    }
    flushPlaces();
    flush();
    sc.drain([&](uint32_t row) {
      const uint32_t w = sc.weight[row];
      sc.weight[row] = 0;
      if (!keepRow(row)) return;
      const double freq = (w & kRecount) || (term_state_[row] & kDirty) ? countPhrase(row, tokens, prefix) : 0.5 * w;
      if (freq <= 0) return;
      out.rows.push_back(row);
      out.freq.push_back(freq);
    });
  } else {
    // Candidates: the rows where every token occurs in some column; each is counted from its texts.
    for (size_t j = 0; j < k; ++j) {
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
              touchRun(first, length);
              return;
            }
            // A row at j was touched when it reached 1.
            const auto at = static_cast<uint32_t>(j);
            for (uint32_t i = 0; i < length; ++i) weight[i] += weight[i] == at;
          });
        });
      }
    }
    sc.drain([&](uint32_t row) {
      const bool all = sc.weight[row] == k;
      sc.weight[row] = 0;
      if (!all || !keepRow(row)) return;
      const double freq = countPhrase(row, tokens, prefix);
      if (freq <= 0) return;
      out.rows.push_back(row);
      out.freq.push_back(freq);
    });
  }
  const double n_rows = static_cast<double>(fts_rows_);
  const double n_hit = static_cast<double>(out.rows.size());
  out.idf = std::log((n_rows - n_hit + 0.5) / (n_hit + 0.5));
  if (out.idf <= 0.0) out.idf = 1e-6;
  return out;
}

// One node of a MATCH expression.
struct FileTable::Expr {
  enum Kind { kPhrase, kAnd, kOr, kNot } kind = kPhrase;
  size_t phrase = 0;  // for kPhrase: its place in the expression's phrase list
  std::vector<std::unique_ptr<Expr>> kids;
};

namespace {

// The expression forms the table answers itself, read as FTS5 reads them. Anything else makes the
// parser give up, and the caller hands the expression to FTS5 (which answers or rejects it).
class ExprParser {
 public:
  struct Phrase {
    std::string text;  // what FTS5 gives its tokenizer
    bool prefix = false;
  };

  explicit ExprParser(std::string_view s) : s_(s) {}

  template <class Node>
  std::unique_ptr<Node> Run() {
    next();
    auto e = parseOr<Node>();
    if (!e || tok_ != kEnd) return nullptr;
    return e;
  }

  std::vector<Phrase> phrases;

 private:
  enum Tok { kEnd, kWord, kString, kLP, kRP, kStar, kAndTok, kOrTok, kNotTok, kBad };

  static bool wordChar(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == 0x1A;
  }

  void next() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    text_.clear();
    if (pos_ >= s_.size()) {
      tok_ = kEnd;
      return;
    }
    const char c = s_[pos_];
    if (c == '(' || c == ')' || c == '*') {
      ++pos_;
      tok_ = c == '(' ? kLP : (c == ')' ? kRP : kStar);
      return;
    }
    if (c == '"') {
      ++pos_;
      while (true) {
        if (pos_ >= s_.size()) {
          tok_ = kBad;
          return;
        }
        if (s_[pos_] == '"') {
          if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
            text_.push_back('"');
            pos_ += 2;
            continue;
          }
          ++pos_;
          break;
        }
        text_.push_back(s_[pos_++]);
      }
      tok_ = kString;
      return;
    }
    if (!wordChar(static_cast<unsigned char>(c))) {
      tok_ = kBad;
      return;
    }
    const size_t start = pos_;
    while (pos_ < s_.size() && wordChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    text_.assign(s_.substr(start, pos_ - start));
    if (text_ == "AND") tok_ = kAndTok;
    else if (text_ == "OR") tok_ = kOrTok;
    else if (text_ == "NOT") tok_ = kNotTok;
    else if (text_ == "NEAR") tok_ = kBad;  // NEAR groups are left to FTS5
    else tok_ = kWord;
  }

  template <class Node>
  std::unique_ptr<Node> binary(typename Node::Kind kind, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->kids.push_back(std::move(a));
    n->kids.push_back(std::move(b));
    return n;
  }

  template <class Node>
  std::unique_ptr<Node> parseOr() {
    auto left = parseAnd<Node>();
    while (left && tok_ == kOrTok) {
      next();
      auto right = parseAnd<Node>();
      if (!right) return nullptr;
      left = binary<Node>(Node::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  template <class Node>
  std::unique_ptr<Node> parseAnd() {
    auto left = parseNot<Node>();
    while (left && tok_ == kAndTok) {
      next();
      auto right = parseNot<Node>();
      if (!right) return nullptr;
      left = binary<Node>(Node::kAnd, std::move(left), std::move(right));
    }
    return left;
  }

  template <class Node>
  std::unique_ptr<Node> parseNot() {
    auto left = parsePrimary<Node>();
    while (left && tok_ == kNotTok) {
      next();
      auto right = parsePrimary<Node>();
      if (!right) return nullptr;
      left = binary<Node>(Node::kNot, std::move(left), std::move(right));
    }
    return left;
  }

  template <class Node>
  std::unique_ptr<Node> parsePrimary() {
    if (tok_ == kLP) {
      next();
      auto e = parseOr<Node>();
      if (!e || tok_ != kRP) return nullptr;
      next();
      if (tok_ == kWord || tok_ == kString || tok_ == kLP) return nullptr;  // FTS5 has no implicit AND here
      return e;
    }
    // Adjacent phrases: an implicit AND.
    std::unique_ptr<Node> seq;
    while (tok_ == kWord || tok_ == kString) {
      Phrase p{text_, false};
      next();
      if (tok_ == kStar) {
        p.prefix = true;
        next();
      }
      auto leaf = std::make_unique<Node>();
      leaf->kind = Node::kPhrase;
      leaf->phrase = phrases.size();
      phrases.push_back(std::move(p));
      seq = seq ? binary<Node>(Node::kAnd, std::move(seq), std::move(leaf)) : std::move(leaf);
    }
    if (seq && tok_ == kLP) return nullptr;
    return seq;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Tok tok_ = kEnd;
  std::string text_;
};

}  // namespace

std::optional<int64_t> FileTable::IndexedCount() const {
  if (!Ready()) return std::nullopt;
  std::shared_lock lk(mu_);
  return fts_rows_;
}

std::optional<Result<FileTable::RankedRows>> FileTable::Ranked(const Context& ctx, std::string_view expression,
                                                               int limit, const PathFilter* keep,
                                                               const SearchFilters* filters,
                                                               const std::vector<std::string>* cover) {
  if (!Ready()) return std::nullopt;
  ExprParser parser(expression);
  auto root = parser.Run<Expr>();
  if (!root) return std::nullopt;
  // The phrases' tokens, read by FTS5's own tokenizer in query mode.
  std::vector<std::vector<std::string>> tokens;
  std::optional<std::vector<std::vector<std::string>>> cover_tokens;
  {
    std::lock_guard lk(query_tok_mu_);
    if (!query_tok_) return std::nullopt;
    for (const auto& p : parser.phrases) {
      coverage::Tokenizer::Tokens t;
      if (!query_tok_->Tokenize(p.text, true, t) || t.size() == 0) return std::nullopt;
      std::vector<std::string> v;
      for (size_t i = 0; i < t.size(); ++i) v.emplace_back(t.at(i));
      tokens.push_back(std::move(v));
    }
    // The coverage terms as the prefix queries coverageScores would count; one FTS5 would reject
    // leaves the rows without coverage.
    if (cover) {
      cover_tokens.emplace();
      for (const auto& term : *cover) {
        auto q = coverage::PrefixTermTokens(*query_tok_, term);
        if (!q) {
          cover_tokens.reset();
          break;
        }
        cover_tokens->push_back(std::move(*q));
      }
    }
  }
  std::shared_lock lk(mu_);
  if (!Ready() || !doc_tok_ || rows_.size() > kMaxTermRows) return std::nullopt;
  if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));
  const uint64_t generation = generation_;

  // Phrases are read as the expression needs them: the other side of an AND or NOT whose first
  // side has a phrase that matches nowhere is never read, and its phrases count nowhere.
  std::vector<PhraseHits> hits(tokens.size());
  std::vector<uint8_t> was_read(tokens.size(), 0);
  std::unique_ptr<Scratch> scratch;  // made once some phrase has postings to read
  auto read = [&](auto& self, const Expr& e) -> bool {  // false: the node matches nowhere
    if (e.kind == Expr::kPhrase) {
      hits[e.phrase] = evalPhrase(tokens[e.phrase], parser.phrases[e.phrase].prefix, scratch);
      was_read[e.phrase] = 1;
      return !hits[e.phrase].rows.empty();
    }
    const bool a = self(self, *e.kids[0]);
    if (!a && e.kind != Expr::kOr) return false;
    const bool b = self(self, *e.kids[1]);
    return e.kind == Expr::kOr ? (a || b) : (e.kind == Expr::kAnd ? b : true);
  };
  (void)read(read, *root);
  // A filter's test reads only the row's fixed fields, so a row it drops is neither scored, ordered
  // nor given a path.
  QueryPlan filter_plan;
  if (filters) planFilters(filters, filter_plan);
  // Filters that ask only the noise rules keep nearly every row: those rows are tested in rank
  // order, only as far down as the limit needs, instead of every matched row up front.
  const bool only_noise = filters && !keep && filters->FileTypes.empty() && filters->MinSize <= 0 &&
                          filters->MaxSize <= 0 && filters->DateFrom <= 0 && filters->DateTo <= 0 &&
                          filters->Drives.empty();
  const bool prefilter = filters && !only_noise;
  scratch.reset();
  if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));

  // The expression as steps, each node after its children (the root last), evaluated over the rows
  // a block at a time, one bit per row: a node's value, and whether its phrases may count there.
  // A phrase counts in a row only when its branch matches there: an AND or NOT that fails takes its
  // phrases' hits out, an OR keeps those of every branch that matches.
  struct Step {
    Expr::Kind kind;
    uint32_t a = 0, b = 0;  // the children's steps
    size_t phrase = 0;
  };
  std::vector<Step> steps;
  std::vector<uint32_t> leaf(hits.size(), 0);  // per phrase: its step
  auto flatten = [&](auto& self, const Expr& e) -> uint32_t {
    Step st{e.kind};
    if (e.kind == Expr::kPhrase) {
      st.phrase = e.phrase;
    } else {
      st.a = self(self, *e.kids[0]);
      st.b = self(self, *e.kids[1]);
    }
    steps.push_back(st);
    const auto at = static_cast<uint32_t>(steps.size() - 1);
    if (e.kind == Expr::kPhrase) leaf[e.phrase] = at;
    return at;
  };
  (void)flatten(flatten, *root);

  constexpr double k1 = 1.2, b = 0.75;
  const double avgdl = fts_rows_ > 0 ? static_cast<double>(fts_tokens_) / static_cast<double>(fts_rows_) : 1.0;
  // Each match with its rank and row id, so that ordering them reads nothing else.
  struct Scored {
    double rank;
    int64_t rowid;
    uint32_t row;
  };
  std::vector<Scored> scored;
  {
    size_t most = 0;
    for (const auto& h : hits) most = std::max(most, h.rows.size());
    scored.reserve(most);
  }
  constexpr size_t kWords = 64, kSpan = kWords * 64;
  const size_t n_steps = steps.size();
  std::vector<uint64_t> val(n_steps * kWords), alive(n_steps * kWords);
  std::vector<size_t> fill_at(hits.size(), 0), score_at(hits.size(), 0);
  std::vector<uint32_t> block_rows;
  std::vector<double> block_score(kSpan), block_norm(kSpan);
  uint32_t rank_of_word[kWords];
  size_t matched_count = 0;  // before the filter
  while (true) {
    // The next block holding a hit of some phrase.
    size_t next = SIZE_MAX;
    for (size_t p = 0; p < hits.size(); ++p)
      if (fill_at[p] < hits[p].rows.size()) next = std::min<size_t>(next, hits[p].rows[fill_at[p]] / kSpan);
    if (next == SIZE_MAX) break;
    const auto base = static_cast<uint32_t>(next * kSpan);
    const auto end = static_cast<uint32_t>(base + kSpan);
    for (size_t i = 0; i < n_steps; ++i) {
      const Step& st = steps[i];
      uint64_t* v = &val[i * kWords];
      if (st.kind == Expr::kPhrase) {
        std::fill(v, v + kWords, uint64_t{0});
        const auto& r = hits[st.phrase].rows;
        size_t& c = fill_at[st.phrase];
        for (; c < r.size() && r[c] < end; ++c) {
          const uint32_t o = r[c] - base;
          v[o >> 6] |= uint64_t{1} << (o & 63);
        }
        continue;
      }
      const uint64_t* x = &val[st.a * kWords];
      const uint64_t* y = &val[st.b * kWords];
      if (st.kind == Expr::kAnd) {
        for (size_t w = 0; w < kWords; ++w) v[w] = x[w] & y[w];
      } else if (st.kind == Expr::kOr) {
        for (size_t w = 0; w < kWords; ++w) v[w] = x[w] | y[w];
      } else {
        for (size_t w = 0; w < kWords; ++w) v[w] = x[w] & ~y[w];
      }
    }
    uint64_t* matched = &val[(n_steps - 1) * kWords];
    if (filters) {
      // The filter reads each matched row's record: their lines are asked for first.
      for (size_t w = 0; w < kWords; ++w)
        for (uint64_t bits = matched[w]; bits; bits &= bits - 1)
          __builtin_prefetch(&rows_[base + w * 64 + static_cast<size_t>(__builtin_ctzll(bits))]);
    }
    block_rows.clear();
    for (size_t w = 0; w < kWords; ++w) {
      rank_of_word[w] = static_cast<uint32_t>(block_rows.size());
      matched_count += static_cast<size_t>(__builtin_popcountll(matched[w]));
      for (uint64_t bits = matched[w]; bits; bits &= bits - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
        const uint32_t row = base + static_cast<uint32_t>(w * 64 + bit);
        // A row the filter drops leaves the root's bits, so none of its phrases count there.
        if (prefilter && (!(rows_[row].flags & kLive) || !passes(row, filter_plan))) {
          matched[w] &= ~(uint64_t{1} << bit);
          continue;
        }
        block_rows.push_back(row);
      }
    }
    if (block_rows.empty()) continue;
    // Top-down: a node's phrases may count where its parent's may and, below an AND or NOT, where
    // the parent matches.
    std::copy(matched, matched + kWords, &alive[(n_steps - 1) * kWords]);
    for (size_t i = n_steps; i-- > 0;) {
      const Step& st = steps[i];
      if (st.kind == Expr::kPhrase) continue;
      const uint64_t* al = &alive[i * kWords];
      const uint64_t* v = &val[i * kWords];
      for (uint32_t kid : {st.a, st.b}) {
        uint64_t* ka = &alive[kid * kWords];
        if (st.kind == Expr::kOr) {
          std::copy(al, al + kWords, ka);
        } else {
          for (size_t w = 0; w < kWords; ++w) ka[w] = al[w] & v[w];
        }
      }
    }
    // bm25, its terms added in phrase order (a phrase absent from a row adds nothing).
    const size_t m = block_rows.size();
    for (size_t i = 0; i < m; ++i) {
      if (i + 16 < m) __builtin_prefetch(&row_terms_[block_rows[i + 16]]);
      const double d = static_cast<double>(row_terms_[block_rows[i]].len);
      block_norm[i] = k1 * (1 - b + b * d / avgdl);
      block_score[i] = 0;
    }
    for (size_t p = 0; p < hits.size(); ++p) {
      const auto& h = hits[p];
      if (h.rows.empty()) continue;
      const uint64_t* al = &alive[leaf[p] * kWords];
      const uint64_t* v = &val[leaf[p] * kWords];
      size_t& c = score_at[p];
      for (size_t w = 0; w < kWords; ++w) {
        for (uint64_t bits = al[w] & v[w]; bits; bits &= bits - 1) {
          const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
          const uint32_t row = base + static_cast<uint32_t>(w * 64 + bit);
          while (h.rows[c] < row) ++c;
          const double f = h.freq[c];
          const size_t i = rank_of_word[w] + static_cast<size_t>(__builtin_popcountll(matched[w] & ((uint64_t{1} << bit) - 1)));
          block_score[i] += h.idf * ((f * (k1 + 1.0)) / (f + block_norm[i]));
        }
      }
    }
    for (size_t i = 0; i < m; ++i) {
      const uint32_t row = block_rows[i];
      scored.push_back(Scored{-1.0 * block_score[i], row_terms_[row].rowid, row});
    }
  }
  if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));
  auto better = [](const Scored& x, const Scored& y) {
    if (x.rank != y.rank) return x.rank < y.rank;
    return x.rowid < y.rowid;
  };

  RankedRows out;
  out.matched = static_cast<int64_t>(matched_count);
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : scored.size();
  // scored[0, ordered) holds the best rows, in order; more are put in order only when needed.
  size_t ordered = 0;
  auto orderUpTo = [&](size_t n) {
    n = std::min(n, scored.size());
    if (n <= ordered) return;
    const auto first = scored.begin() + static_cast<std::ptrdiff_t>(ordered);
    const auto mid = scored.begin() + static_cast<std::ptrdiff_t>(n);
    if (mid != scored.end()) std::nth_element(first, mid, scored.end(), better);
    std::sort(first, mid, better);
    ordered = n;
  };
  std::vector<uint32_t> taken;  // the rows returned, in order
  // Each path is put together once and moved to where it is handed out: into its file with
  // `filters`, else beside its row's name and extension.
  auto take = [&](const Scored& s, std::string&& path) {
    if (filters) {
      out.files.push_back(infoOf(s.row, std::move(path)));
    } else {
      out.paths.push_back(std::move(path));
      out.names.emplace_back(nameOf(s.row));
      out.exts.push_back(exts_[rows_[s.row].ext]);
    }
    taken.push_back(s.row);
    out.rowids.push_back(s.rowid);
    out.ranks.push_back(s.rank);
  };
  // Each returned row's coverage, from the matches of the expression's own phrases where one is
  // the term's prefix query and was read, else from the term's own.
  auto countCoverage = [&] {
    if (!cover_tokens) return;
    std::vector<int> counts(taken.size(), 0);
    // A miss hands out no rows: the coverage terms' own postings need not be read for it.
    if (taken.empty()) {
      out.coverage = std::move(counts);
      return;
    }
    // The rows returned in ascending order, each with its place: a term's rows (ascending too) are
    // then met in one forward walk that leaps over the rows not returned.
    std::vector<uint64_t> by_row(taken.size());
    for (size_t i = 0; i < taken.size(); ++i) by_row[i] = uint64_t{taken[i]} << 32 | i;
    std::sort(by_row.begin(), by_row.end());
    for (const auto& q : *cover_tokens) {
      if (q.empty()) continue;  // no tokens: it matches no column
      const std::vector<uint32_t>* rows = nullptr;
      for (size_t p = 0; p < hits.size() && !rows; ++p)
        if (was_read[p] && parser.phrases[p].prefix && tokens[p] == q) rows = &hits[p].rows;
      PhraseHits own;
      if (!rows) {
        own = evalPhrase(q, true, scratch);
        rows = &own.rows;
      }
      const uint32_t* r = rows->data();
      const size_t m = rows->size();
      size_t at = 0;  // every term row before it is below the row looked for
      for (const uint64_t e : by_row) {
        const auto row = static_cast<uint32_t>(e >> 32);
        size_t lo = at, hi = at, step = 1;
        while (hi < m && r[hi] < row) {
          lo = hi + 1;
          hi = lo + step;
          step *= 2;
        }
        at = static_cast<size_t>(std::lower_bound(r + lo, r + std::min(hi, m), row) - r);
        if (at < m && r[at] == row) ++counts[static_cast<uint32_t>(e)];
      }
    }
    out.coverage = std::move(counts);
  };
  if (!keep) {
    // The places in `scored` of the rows returned, best first.
    std::vector<size_t> chosen;
    if (only_noise) {
      chosen.reserve(std::min(want, scored.size()));
      size_t step = std::max<size_t>(want, 1024);
      for (size_t at = 0; at < scored.size() && chosen.size() < want;) {
        if (at >= ordered) {
          orderUpTo(ordered + step);
          step = std::max<size_t>(step / 4, 1024);
        }
        for (; at < ordered && chosen.size() < want; ++at) {
          const uint32_t row = scored[at].row;
          if ((rows_[row].flags & kLive) && passes(row, filter_plan)) chosen.push_back(at);
        }
      }
    } else {
      orderUpTo(want);
      chosen.resize(std::min(want, scored.size()));
      for (size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
    }
    const size_t n = chosen.size();
    taken.resize(n);
    out.rowids.resize(n);
    out.ranks.resize(n);
    for (size_t i = 0; i < n; ++i) {
      const Scored& s = scored[chosen[i]];
      taken[i] = s.row;
      out.rowids[i] = s.rowid;
      out.ranks[i] = s.rank;
    }
    // The paths go straight to where they are handed out.
    if (filters) {
      // Each file is made where it stays, while its row's texts are at hand (the rows come in order).
      out.files.reserve(n);
      pathsOf(taken.data(), n, [&](size_t i, std::string_view tail) -> std::string& {
        foundation::FileInfo& f = out.files.emplace_back();
        fillInfo(taken[i], tail, f);
        return f.Path;
      });
    } else {
      out.paths.resize(n);
      pathsOf(taken.data(), n, [&](size_t i, std::string_view) -> std::string& { return out.paths[i]; });
      out.names.reserve(n);
      out.exts.reserve(n);
      for (size_t i = 0; i < n; ++i) {
        out.names.emplace_back(nameOf(taken[i]));
        out.exts.push_back(exts_[rows_[taken[i]].ext]);
      }
    }
    countCoverage();
    return Result<RankedRows>(std::move(out));
  }
  // With a filter: batches in rank order until `want` rows are kept. The filter may read the table,
  // so the lock is let go while it runs; a compaction meanwhile renumbers the rows, and the answer
  // is then left to files_fts.
  constexpr size_t kBatch = 2048;
  size_t step = std::max<size_t>(want, kBatch);
  std::vector<std::string> paths;
  std::vector<uint32_t> batch_rows;
  std::vector<uint8_t> flags;
  for (size_t at = 0; at < scored.size() && taken.size() < want;) {
    if (at >= ordered) {
      orderUpTo(ordered + step);
      step *= 2;
    }
    const size_t end = std::min(ordered, at + kBatch);
    batch_rows.clear();
    for (size_t i = at; i < end; ++i) batch_rows.push_back(scored[i].row);
    paths.resize(batch_rows.size());
    pathsOf(batch_rows.data(), batch_rows.size(), [&](size_t i, std::string_view) -> std::string& { return paths[i]; });
    flags.assign(paths.size(), 0);
    lk.unlock();
    {
      ranked_batch_ = RankedBatch{this, &paths, batch_rows.data(), generation};
      ScopeExit forget([] { ranked_batch_ = RankedBatch{}; });
      (*keep)(paths, flags);
    }
    lk.lock();
    if (generation_ != generation || !Ready()) return std::nullopt;
    if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));
    for (size_t i = at; i < end && taken.size() < want; ++i)
      if (flags[i - at]) take(scored[i], std::move(paths[i - at]));
    at = end;
  }
  countCoverage();
  return Result<RankedRows>(std::move(out));
}

}  // namespace pelora::storage
