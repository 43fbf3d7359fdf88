// The table of rows and folders behind FileTable: every live file record of the store as a compact
// row, its folder a node of one tree, its texts kept once.
//
// Layout: folders form a tree. Per folder node its parent and its own piece of the path (the name
// with the separator after it), the pieces interned once with their lower-cased and A-to-Z-folded
// forms; a drive's root node stands for "file:" + drive + ":" in the key and for nothing in the path.
// Per file a fixed row (folder node, interned extension, volume serial, size, times, flags) and its
// last path element A-to-Z-folded in one buffer in row order; the original element (when it has
// A to Z) and the lower-cased one (when it differs from the folded one) sit beside it in one arena.
// A record whose name or lower-case forms are not the plain ones derived from its path keeps them
// aside. Rows are found by their store key through an open-addressing index of key hashes that
// compares the key against the row's own texts, so no key is stored.
//
// A row keeps its number until a compaction (CompactIfSparse) renumbers the rows; folder nodes and
// pieces keep theirs until Clear. A parent node's number is always below its children's.
//
// The full scan of names and paths for a substring (Scan) is defined in file_scan.cpp.
//
// Not safe for concurrent use by itself: FileTable's lock guards it (shared while reading, held
// alone while writing). Some readers use scratch buffers of the calling thread.
#pragma once

#include <algorithm>
#include <array>
#include <cstdint>
#include <cstring>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "storage/repository/search_repo.h"

namespace pelora::storage {

class ImageReader;
class ImageWriter;

class FileRows {
 public:
  // Not copied: a copy would share the name of its folder nodes (tree_) and then grow apart.
  FileRows() = default;
  FileRows(const FileRows&) = delete;
  FileRows& operator=(const FileRows&) = delete;
  static constexpr uint32_t kNone = UINT32_MAX;
  // A row's flags.
  static constexpr uint8_t kLive = 1, kDir = 2, kNoise = 4, kFTS = 8;
  static constexpr uint8_t kExtra = 16;      // the record's name or lower-case texts are kept aside
  static constexpr uint8_t kCased = 32;      // the original last element differs from the folded one
  static constexpr uint8_t kLowerSide = 64;  // the lower-cased last element differs from the folded one
  // In the per-node bits a scan works out (see Scan): the folder's drive passes the drive filter.
  static constexpr uint8_t kDriveOk = 16;

  enum class Form { kOrig, kLower, kKey };

  struct Row {
    uint32_t folder = 0;
    uint32_t side = kNone;  // in the arena, with kCased or kLowerSide
    uint32_t ext = 0;
    uint16_t vol = 0;       // kVolSpilled: in the spill map
    uint8_t flags = 0;
    int64_t size = 0, mtime = 0, ctime = 0;
  };

  // What the request's filters ask of a row's fixed fields, worked out once per search.
  struct FilterPlan {
    std::vector<uint8_t> ext_ok;    // per extension id; empty: every extension
    std::vector<uint8_t> drive_ok;  // per drive id; empty: every drive
    const foundation::SearchFilters* f = nullptr;
  };

  // ---- keys and writes ----

  static uint64_t HashKey(std::string_view key);
  // `s` with A to Z folded to lower case, every other byte kept.
  static std::string FoldASCII(std::string_view s);
  // The live row whose store key is `key` (`hash` = HashKey(key)), or kNone.
  uint32_t Find(std::string_view key, uint64_t hash) const;
  // Adds a row for `r`, whose key (of hash `hash`) is not in the table; answers its number. The
  // key is not kept: the row's own texts make it.
  // `lower_tail`, when given, is LowerTail(r.Path), and `noise` IsNoiseRecord(r), worked out before
  // the caller took its lock.
  uint32_t Add(uint64_t hash, const foundation::FileIndexRecord& r, const std::string* lower_tail = nullptr,
               std::optional<bool> noise = std::nullopt);
  // The lower-cased last element of `path` when it is not all ASCII (empty when it is): what Add
  // needs from the path alone, for writers to work out on their own threads.
  static std::string LowerTail(std::string_view path);
  // The last element of `path`: what TailOf() gives for its row.
  static std::string_view TailOfPath(std::string_view path);
  // Rewrites the fields of live row `at` from `r` (same key, so same path).
  void Rewrite(uint32_t at, const foundation::FileIndexRecord& r);
  // Removes live row `at` (found under `hash`); its texts stay until the next compaction.
  void Remove(uint32_t at, uint64_t hash);
  // Rebuilds rows, texts and the key index from the live rows once removed rows outnumber them
  // (renames and deletions would otherwise grow the table without bound); folder nodes stay.
  // Answers whether it did; `moved_to` (may be null) then holds, per old row, its new number or kNone.
  bool CompactIfSparse(std::vector<uint32_t>* moved_to);
  // Frees everything; row numbers change (Generation() moves on).
  void Clear();
  // Gives back the room a load's growth left.
  void ShrinkToFit();
  // Counts compactions and clears: row numbers of one generation mean nothing in another.
  uint64_t Generation() const { return generation_; }
  int64_t Live() const { return live_; }
  size_t MemoryBytes() const;
  // Writes every array of the table to `out` (table_image.h); LoadImage takes them back into a
  // table it clears first, and answers false (the table cleared again) when `in` fails or what it
  // held does not hang together.
  void SaveImage(ImageWriter& out) const;
  bool LoadImage(ImageReader& in);

  // ---- rows ----

  size_t RowCount() const { return rows_.size(); }
  const Row& RowAt(uint32_t row) const { return rows_[row]; }
  bool IsLive(uint32_t row) const { return (rows_[row].flags & kLive) != 0; }
  // The record is in the full-text index (its fts_indexed mark), as far as the term index knows.
  bool IsMarked(uint32_t row) const { return (rows_[row].flags & kFTS) != 0; }
  // Takes the mark away: a row the full-text index's tokenizer could not cut is left out there too.
  void Unmark(uint32_t row) {
    rows_[row].flags &= static_cast<uint8_t>(~kFTS);
    row_marks_[row] = markOf(rows_[row]);
  }
  // A size's place in a coarse order of 24 bits: a larger size never has a lower code, so the
  // rows of a page sorted by size lie among those whose code is at least that of the page's last.
  static uint32_t SizeCode(int64_t size) {
    if (size <= 0) return 0;
    const int top = 63 - __builtin_clzll(static_cast<uint64_t>(size));
    const auto u = static_cast<uint64_t>(size);
    const uint64_t mantissa = top >= 18 ? u >> (top - 18) : u << (18 - top);
    return (static_cast<uint32_t>(top + 1) << 18) | static_cast<uint32_t>(mantissa & 0x3FFFF);
  }
  // Asks for the row's fields and where its last path element lies, before TailOf reads them.
  void Prefetch(uint32_t row) const {
    __builtin_prefetch(&rows_[row]);
    __builtin_prefetch(&fold_at_[row]);
  }
  // Asks for the slot a key of hash `hash` is looked up from, before Find or Add reads it.
  void PrefetchKey(uint64_t hash) const {
    if (slots_.empty()) return;
    const size_t i = hash & (slots_.size() - 1);
    __builtin_prefetch(&slots_[i]);
    __builtin_prefetch(&slot_tags_[i]);
  }

  // The row's last path element: original, A-to-Z-folded, lower-cased.
  std::string_view TailOf(uint32_t row) const;
  std::string_view FoldTailOf(uint32_t row) const;
  std::string_view LowerTailOf(uint32_t row) const;
  // The record's name (the last path element unless kept aside).
  std::string_view NameOf(uint32_t row) const;
  const std::string& ExtOf(uint32_t row) const { return exts_[rows_[row].ext]; }
  const std::string& VolOf(uint32_t row) const;
  std::string PathOf(uint32_t row) const;
  // Calls at(i, TailOf(rows[i])) for i = 0, 1, ... in turn. Rows in rank order lie anywhere in
  // the table, so each row's fields, then its text, are asked for some rows before they are read:
  // the waits for memory overlap instead of coming one after another.
  template <class At>
  void EachTail(const uint32_t* rows, size_t n, const At& at) const;
  // Puts the paths of `n` rows together, that of rows[i] into into(i, TailOf(rows[i])), a
  // std::string& it replaces; into() is called for i = 0, 1, ... in turn.
  template <class Into>
  void PathsOf(const uint32_t* rows, size_t n, const Into& into) const;
  foundation::FileInfo InfoOf(uint32_t row) const { return InfoOf(row, PathOf(row)); }
  foundation::FileInfo InfoOf(uint32_t row, std::string path) const;
  // Sets every field InfoOf() sets but the path; `tail` is TailOf(row).
  void FillInfo(uint32_t row, std::string_view tail, foundation::FileInfo& f) const;
  // Orders two rows as the store's keys order their paths: by path, then by drive.
  int ComparePaths(uint32_t a, uint32_t b) const;

  // ---- folders ----

  size_t NodeCount() const { return nodes_.size(); }
  uint32_t ParentOf(uint32_t node) const { return nodes_[node].parent; }
  // A node's piece (for a drive's root: the drive's id).
  uint32_t PieceOf(uint32_t node) const { return nodes_[node].seg; }
  size_t PieceCount() const { return segs_.size(); }
  std::string_view PieceText(uint32_t piece) const;
  // A node's own text in `form` (a drive's root: its key part with kKey, else nothing).
  std::string_view SegText(uint32_t node, Form form) const;
  // Appends the folder's whole text in `form`: the path up to its last separator, or with kKey the
  // key's part before the name ("file:" + drive + ":" + the folded path).
  void FolderText(uint32_t node, Form form, std::string& out) const;
  // Sets `out` to the last `n` bytes of the folder's text in `form` (all of it when shorter).
  void FolderSuffix(uint32_t node, Form form, size_t n, std::string& out) const;
  uint32_t DriveOf(uint32_t node) const;

  // ---- filters and searches ----

  // Sets what Passes() asks of `filters` (null: only the noise rules).
  void PlanFilters(const foundation::SearchFilters* filters, FilterPlan& plan) const;
  // Whether live row `row` passes the noise rules and the plan's filters; with `node_bits` (a
  // scan's), the drive filter is read from their kDriveOk.
  bool Passes(uint32_t row, const FilterPlan& plan, const uint8_t* node_bits = nullptr) const;
  // False when some character or pair of adjacent bytes of `q` was never seen in any text of the
  // table: then no key, name or path holds q.
  bool MayOccur(std::string_view q) const;
  // SearchRepo::Search over the rows: the rows whose key (A to Z folded) and lower-cased name or
  // path hold the lower-cased query, filtered, sorted and paged as the store's scan does. Errors: the
  // context's.
  Result<SearchPage> Scan(const Context& ctx, std::string_view query, const foundation::SearchFilters& filters,
                          std::string_view sort_by, std::string_view sort_order, int64_t limit, int64_t offset) const;

 private:
  struct Node {
    uint32_t parent = kNone;
    uint32_t seg = 0;
  };
  // One piece of a folder path (a name and the separator after it), in seg_text_: the original
  // bytes, then the A-to-Z-folded and the lower-cased forms where they differ from one stored already.
  struct Seg {
    uint32_t off = 0, len = 0;
    uint32_t fold_off = 0;  // len bytes
    uint32_t lower_off = 0, lower_len = 0;
  };
  // The texts of a record that are not the ones derived from its path.
  struct Extra {
    std::string name, lower_name, lower_path;
  };
  struct ScanPlan;
  static constexpr uint16_t kVolSpilled = UINT16_MAX;

  void fill(uint32_t at, const foundation::FileIndexRecord& r, std::optional<bool> noise = std::nullopt);
  uint32_t appendRow(std::string_view path, uint32_t folder, const std::string* lower_tail);
  void compactRows(std::vector<uint32_t>* moved_to);
  // Sets row_folders_ and row_marks_ from the rows.
  void rowFoldersFromRows();
  static uint32_t markOf(const Row& r) { return static_cast<uint32_t>(r.flags) << 24 | SizeCode(r.size); }
  uint32_t folderOf(std::string_view drive, std::string_view dir);
  uint32_t lookUpFolder(std::string_view drive, std::string_view dir);
  uint32_t segOf(std::string_view piece);
  uint32_t childOf(uint32_t parent, uint32_t seg);
  void growSegSlots();
  void growNodeSlots();
  void growSlots();
  void insertSlot(uint32_t row, uint64_t hash);
  bool rowHasKey(uint32_t row, std::string_view key) const;
  // Bits of a key's hash the slot's place does not use (that takes the low ones).
  static uint8_t tagOf(uint64_t hash) { return static_cast<uint8_t>(hash >> 56); }
  static uint32_t intern(std::vector<std::string>& names, std::unordered_map<std::string, uint32_t>& ids,
                         std::string_view s);
  void note(std::string_view text);
  size_t tailLen(uint32_t row) const;

  // The scan's steps (file_scan.cpp).
  void planScan(const foundation::SearchFilters& filters, ScanPlan& plan) const;
  void planSegments(ScanPlan& plan) const;
  void planNodes(ScanPlan& plan) const;
  void planChainNodes(ScanPlan& plan) const;
  void tailHits(const ScanPlan& plan, size_t begin, size_t end, std::vector<uint32_t>& out) const;
  void scanRows(const ScanPlan& plan, size_t begin, size_t end, const std::vector<uint32_t>& tail_hits,
                std::vector<uint32_t>& out, std::vector<int64_t>& keys) const;
  std::vector<uint32_t> matchingRows(const ScanPlan& plan, std::vector<int64_t>& keys) const;
  // `flags` and `folder` are the row's own (from row_marks_ and row_folders_).
  bool matches(uint32_t row, uint8_t flags, uint32_t folder, const ScanPlan& plan, bool tail_hit) const;
  struct Keyed {
    int64_t key;
    uint32_t row;
  };
  std::vector<Keyed> sizesAhead(const std::vector<uint32_t>& hits, const std::vector<int64_t>& codes, bool asc,
                                size_t end) const;
  SearchPage pageOf(std::vector<uint32_t>& hits, const std::vector<int64_t>& keys, std::string_view sort_by,
                    std::string_view sort_order, int64_t limit, int64_t offset) const;

  std::vector<Row> rows_;
  // Per row, its folder node (rows_[i].folder again): a scan that looks at every row reads these
  // four bytes of it, not the whole row.
  std::vector<uint32_t> row_folders_;
  // Per row, its flags (the top byte) and SizeCode of its size: a scan tests and keeps the rows it
  // picks, lying apart in the table, by these four bytes, and reads the whole row only for a filter
  // on its fields or a size that may belong to the page.
  std::vector<uint32_t> row_marks_;
  std::vector<Node> nodes_;
  // The folder folderOf() answered last, and for what.
  uint32_t last_folder_ = kNone;
  std::string last_dir_, last_drive_;
  // The folder fill() read last and its lower-cased text.
  uint32_t lower_folder_ = kNone;
  std::string lower_folder_text_;
  std::vector<uint32_t> node_slots_;  // open addressing by parent and piece: 0 empty, else node + 1
  std::vector<uint32_t> roots_;       // per drive: its root node
  std::vector<Seg> segs_;
  std::string seg_text_;              // every piece's texts, in piece order
  std::vector<uint32_t> seg_slots_;   // open addressing by piece: 0 empty, else piece + 1
  std::vector<std::string> drive_keys_;  // per drive: "file:" + drive (A to Z folded) + ":"
  std::unordered_map<uint32_t, Extra> extras_;  // by row
  std::unordered_map<uint32_t, uint32_t> vol_spill_;  // by row: a volume id too large for the row
  // Per row with kCased or kLowerSide: its original last path element, then the lower-cased one
  // (its length first, four bytes), as the flags say.
  std::string arena_;
  // Per row, in row order: its last path element with A to Z folded and a NUL after it, so that one
  // search of the whole buffer finds the rows whose name holds a query.
  std::string fold_tails_;
  std::vector<uint32_t> fold_at_;  // per row: where its folded element starts in fold_tails_
  std::vector<uint32_t> slots_;  // open addressing by key hash: 0 empty, kGone removed, else row + 1
  std::vector<uint8_t> slot_tags_;  // per slot of slots_: tagOf() the hash of its row's key
  size_t used_slots_ = 0;
  // Every character (below U+10000) and every pair of adjacent bytes any text of the table has held,
  // with a separator or ":" before each piece and name: a query with one they lack is in no row.
  // Never cleared but by Clear(), so they may say "seen" of what is gone, never the reverse.
  std::vector<uint64_t> chars_seen_, pairs_seen_;
  std::vector<std::string> exts_, vols_, drives_;
  std::unordered_map<std::string, uint32_t> ext_ids_, vol_ids_, drive_ids_;
  int64_t live_ = 0;
  uint64_t generation_ = 0;
  // Names this table's folder nodes for the scans' kept folder bits: nodes are only ever added to
  // a table until Clear(), which gives it a new name, so bits worked out under one name hold for
  // every node they cover as long as it stands.
  uint64_t tree_ = NewTreeName();
  static uint64_t NewTreeName();
};

template <class At>
void FileRows::EachTail(const uint32_t* rows, size_t n, const At& at) const {
  constexpr size_t kFields = 16;  // rows ahead whose fields are asked for
  constexpr size_t kText = 8;     // rows ahead whose tail is found and its text asked for
  std::string_view ring[kText];
  const auto look = [&](size_t i) {
    const std::string_view tail = TailOf(rows[i]);
    __builtin_prefetch(tail.data());
    ring[i % kText] = tail;
  };
  for (size_t i = 0; i < std::min(n, kFields); ++i) Prefetch(rows[i]);
  for (size_t i = 0; i < std::min(n, kText); ++i) look(i);
  for (size_t i = 0; i < n; ++i) {
    const std::string_view tail = ring[i % kText];
    if (i + kFields < n) Prefetch(rows[i + kFields]);
    if (i + kText < n) look(i + kText);
    at(i, tail);
  }
}

template <class Into>
void FileRows::PathsOf(const uint32_t* rows, size_t n, const Into& into) const {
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
  EachTail(rows, n, [&](size_t i, std::string_view tail) {
    cur[i] = rows_[rows[i]].folder;
    tails[i] = tail;
  });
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

}  // namespace pelora::storage
