/*
 * Holds the file index in memory as a compact table: a row per file with its fixed fields, the
 * last path element in a shared buffer, and the folder as a node in a tree of shared path pieces.
 * Add resolves the folder, appends the texts, fills the fields and places the row in a hash index
 * that Find probes. Remove only marks a row, so row ids hold until CompactIfSparse or Clear
 * renumbers them. Reading rebuilds paths from tree and tail, and PlanFilters prepares the tables
 * Passes looks up. Nothing here takes a lock.
 */
#include "storage/repository/file_rows.h"

#include <algorithm>
#include <atomic>
#include <cstring>
#include <utility>

#include <xxhash.h>

#include "runtime/text.h"
#include "storage/repository/index_repo.h"

namespace pelora::storage {

using foundation::FileIndexRecord;
using foundation::FileInfo;
using foundation::SearchFilters;

namespace {

constexpr uint32_t kGone = UINT32_MAX;  // a slot whose row was removed

// Changes ASCII letters only, one byte for one byte, so a folded text is as long as its original
// and one stored length serves both.
char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

void appendFolded(std::string& out, std::string_view s) {
  const size_t at = out.size();
  out.append(s);
  for (size_t i = at; i < out.size(); ++i) out[i] = foldASCII(out[i]);
}

// The cast matters where char is signed: a byte such as 0xC3 would be negative there and pass as
// less than 0x80.
bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

bool isSep(char c) { return c == '/' || c == '\\'; }

// Makes room for `more` elements, growing by a quarter rather than doubling: the table's arrays are
// large and rarely grow by much once loaded, so doubling would leave up to half of each unused.
template <class V>
void roomFor(V& v, size_t more) {
  // With 1000 elements in a full array of 1000, one more reserves 1000 + 250 + 256 = 1506; a
  // larger request is reserved exactly.
  if (v.size() + more > v.capacity()) v.reserve(std::max(v.size() + more, v.capacity() + v.capacity() / 4 + 256));
}

// The parent is the seed, so the same piece under two folders, such as "src/" in two projects,
// hashes apart.
uint64_t hashNode(uint32_t parent, uint32_t seg) { return XXH3_64bits_withSeed(&seg, sizeof(seg), parent); }

// Where the folder part of a path ends: after its last "/" or "\" (0 when it has none).
size_t folderCut(std::string_view path) {
  // A plain loop: find_last_of calls memchr once for every byte of the name, under the table's lock.
  for (size_t i = path.size(); i > 0; --i)
    if (path[i - 1] == '/' || path[i - 1] == '\\') return i;
  return 0;
}

}  // namespace

// The key is hashed as spelled, with no case folding. Every hash handed to Find, Add or Remove has
// to come from this function, because growSlots recomputes the hashes with it.
uint64_t FileRows::HashKey(std::string_view key) { return XXH3_64bits(key.data(), key.size()); }

std::string FileRows::FoldASCII(std::string_view s) {
  std::string out;
  appendFolded(out, s);
  return out;
}

// ---- the rows' texts ----

size_t FileRows::tailLen(uint32_t row) const {
  // A tail ends where the next row's begins, less its closing NUL. With "a.txt" first in the
  // buffer the next row starts at 6, so the length is 6 - 0 - 1 = 5. The last row is measured
  // against the buffer's end.
  const size_t end = row + 1 < fold_at_.size() ? fold_at_[row + 1] : fold_tails_.size();
  return end - fold_at_[row] - 1;
}

std::string_view FileRows::FoldTailOf(uint32_t row) const {
  return std::string_view(fold_tails_).substr(fold_at_[row], tailLen(row));
}

// The original spelling is kept in arena_ only when folding changed it; otherwise the folded text
// is the original. The view points into a buffer that adding a row may move, so it must not be
// held across Add.
std::string_view FileRows::TailOf(uint32_t row) const {
  const Row& r = rows_[row];
  if (!(r.flags & kCased)) return FoldTailOf(row);
  return std::string_view(arena_).substr(r.side, tailLen(row));
}

std::string_view FileRows::LowerTailOf(uint32_t row) const {
  const Row& r = rows_[row];
  if (!(r.flags & kLowerSide)) return FoldTailOf(row);
  // The side texts of a row are the original tail, if cased, then a four-byte length and the
  // lower-cased tail. For "Ünit.TXT", 9 bytes in UTF-8, the length is at side + 9 and the text at
  // side + 13.
  size_t at = r.side + ((r.flags & kCased) ? tailLen(row) : 0);
  uint32_t len = 0;
  // Copied out byte by byte because the length can start at an address not aligned for a uint32_t.
  std::memcpy(&len, arena_.data() + at, sizeof(len));
  return std::string_view(arena_).substr(at + sizeof(len), len);
}

std::string_view FileRows::NameOf(uint32_t row) const {
  if (rows_[row].flags & kExtra) return extras_.at(row).name;
  return TailOf(row);
}

const std::string& FileRows::VolOf(uint32_t row) const {
  const Row& r = rows_[row];
  // Row keeps a volume id in 16 bits; kVolSpilled in that field means that the real id is in
  // vol_spill_ under the row.
  return vols_[r.vol == kVolSpilled ? vol_spill_.at(row) : r.vol];
}

// Ids are positions in `names`, handed out in order of first sight. Entries are not removed one by
// one, so an id stored in a row or node holds until Clear.
uint32_t FileRows::intern(std::vector<std::string>& names, std::unordered_map<std::string, uint32_t>& ids,
                          std::string_view s) {
  if (auto it = ids.find(std::string(s)); it != ids.end()) return it->second;
  const auto id = static_cast<uint32_t>(names.size());
  names.emplace_back(s);
  ids.emplace(std::string(s), id);
  return id;
}

// Records which characters and which pairs of neighbouring bytes occur in the table, for MayOccur.
// Each text that a search may match has to pass through here when stored, or MayOccur would rule
// out queries that do match. Bits are not taken back when a row is removed, which costs only some
// needless searches.
void FileRows::note(std::string_view t) {
  if (chars_seen_.empty()) {
    chars_seen_.assign(65536 / 64, 0);
    pairs_seen_.assign(65536 / 64, 0);
  }
  auto mark = [](std::vector<uint64_t>& bits, uint32_t i) { bits[i >> 6] |= uint64_t{1} << (i & 63); };
  if (t.empty()) return;
  const auto first = static_cast<unsigned char>(t[0]);
  // Pieces and tails are noted apart, so the pair across their joint is marked here: for "src/"
  // followed by "main.cpp" that is "/m". A first piece follows the ":" of the drive key.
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
    // Characters past the 16-bit range have no bit; MayOccur does not test them either.
    if (c < 0x10000) mark(chars_seen_, static_cast<uint32_t>(c));
    i += std::max<size_t>(n, 1);
  }
}

// False means that the query occurs in no noted text, true only that it may. Having "ab" and "bc"
// noted from two names lets "abc" through, and the search itself then finds nothing.
bool FileRows::MayOccur(std::string_view q) const {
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

std::string_view FileRows::PieceText(uint32_t piece) const {
  const Seg& s = segs_[piece];
  return std::string_view(seg_text_).substr(s.off, s.len);
}

std::string_view FileRows::SegText(uint32_t node, Form form) const {
  const Node& n = nodes_[node];
  // A root's seg is a drive id, not an index into segs_. Its text appears only in the key form,
  // such as "file:c:", so the other two forms of a path start at the path itself.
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

// Walks up to the root, then appends the pieces in reverse order. `out` is added to, not cleared,
// so callers can put a prefix in first.
void FileRows::FolderText(uint32_t node, Form form, std::string& out) const {
  thread_local std::vector<uint32_t> chain;
  chain.clear();
  for (uint32_t n = node; n != kNone; n = nodes_[n].parent) chain.push_back(n);
  for (size_t i = chain.size(); i-- > 0;) out.append(SegText(chain[i], form));
}

// Climbs only as far as `n` bytes need. For the last 5 bytes of "c:/src/lib/" it collects "lib/"
// (4) and "src/" (8 in all), joins them and cuts 3 from the front, leaving "/lib/". A shorter
// folder gives its whole text.
void FileRows::FolderSuffix(uint32_t node, Form form, size_t n, std::string& out) const {
  thread_local std::vector<uint32_t> chain;
  chain.clear();
  size_t have = 0;
  for (uint32_t at = node; at != kNone && have < n; at = nodes_[at].parent) {
    chain.push_back(at);
    have += SegText(at, form).size();
  }
  out.clear();
  for (size_t i = chain.size(); i-- > 0;) out.append(SegText(chain[i], form));
  if (out.size() > n) out.erase(0, out.size() - n);
}

uint32_t FileRows::DriveOf(uint32_t node) const {
  while (nodes_[node].parent != kNone) node = nodes_[node].parent;
  return nodes_[node].seg;
}

void FileRows::growSegSlots() {
  // The slot count stays a power of two so that the mask can stand in for a modulo. Slots hold id
  // + 1, leaving 0 to mean empty.
  size_t n = 1024;
  while (n < segs_.size() * 2 + 2) n <<= 1;
  seg_slots_.assign(n, 0);
  const size_t mask = n - 1;
  for (uint32_t id = 0; id < segs_.size(); ++id) {
    const Seg& s = segs_[id];
    size_t i = HashKey(std::string_view(seg_text_).substr(s.off, s.len)) & mask;
    while (seg_slots_[i] != 0) i = (i + 1) & mask;
    seg_slots_[i] = id + 1;
  }
}

// Gives the id of a path piece, storing it on first sight. Pieces are compared in their original
// spelling, so "Src/" and "src/" are two pieces with equal folded forms.
uint32_t FileRows::segOf(std::string_view piece) {
  if (seg_slots_.empty()) growSegSlots();
  const size_t mask = seg_slots_.size() - 1;
  size_t i = HashKey(piece) & mask;
  // When the piece is not found, `i` rests on the empty slot that the new piece takes at the end,
  // so nothing in between may rebuild the slots.
  for (; seg_slots_[i] != 0; i = (i + 1) & mask) {
    const Seg& s = segs_[seg_slots_[i] - 1];
    if (std::string_view(seg_text_).substr(s.off, s.len) == piece) return seg_slots_[i] - 1;
  }
  Seg s;
  std::string fold;
  appendFolded(fold, piece);
  // Lower-cased piece by piece equals lower-cased whole: a character never spans a separator.
  const std::string lower = isASCII(piece) ? fold : text::ToLower(piece);
  // Room for the most that can be appended below, so the buffer grows at most once for a piece.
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
  // The lower-cased form has its own length because changing the case of a non-ASCII character can
  // change its byte count.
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
  // Rebuilds at about three quarters full, which keeps an empty slot for probes to stop at. With
  // 1024 slots the 767th piece triggers it, and 767 * 2 + 2 = 1536 leads to 2048.
  if ((segs_.size() + 1) * 4 >= seg_slots_.size() * 3) {
    growSegSlots();  // also places the new piece
  } else {
    seg_slots_[i] = id + 1;
  }
  return id;
}

void FileRows::growNodeSlots() {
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

// Gives the node for a piece under a parent, adding it when new. The parent must exist already,
// which is what makes its id the lower one.
uint32_t FileRows::childOf(uint32_t parent, uint32_t seg) {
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
  // Rebuilds at 80 % full: with 1024 slots at 820 nodes, since 820 * 5 = 4100 reaches 4096, and
  // the new size is 2048. Roots count here though they take no slot.
  if (nodes_.size() * 5 >= node_slots_.size() * 4) {
    growNodeSlots();  // also places the new node
  } else {
    node_slots_[i] = id + 1;
  }
  return id;
}

// The node of `dir` (the path up to and with its last separator) under `drive`, made with its
// missing ancestors. A parent's id is always below its children's.
uint32_t FileRows::folderOf(std::string_view drive, std::string_view dir) {
  // Records come in key order, a folder's files one after another: the folder of the record before
  // is most often this one's, found without a lookup per piece of the path. Nodes are never
  // renumbered but by Clear(), which forgets it.
  if (last_folder_ != kNone && dir == last_dir_ && drive == last_drive_) return last_folder_;
  const uint32_t node = lookUpFolder(drive, dir);
  last_folder_ = node;
  last_dir_.assign(dir);
  last_drive_.assign(drive);
  return node;
}

uint32_t FileRows::lookUpFolder(std::string_view drive, std::string_view dir) {
  const uint32_t drive_id = intern(drives_, drive_ids_, drive);
  // True just after intern has added a drive. drives_, drive_keys_ and roots_ are all indexed by
  // drive id, so they have to grow together.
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
  // Each piece keeps its closing separator: "c:/src/lib/" becomes "c:/", "src/" and "lib/".
  // Joining the pieces therefore gives back the exact path, whichever separators it used.
  for (size_t i = 0; i < dir.size(); ++i) {
    if (!isSep(dir[i])) continue;
    node = childOf(node, segOf(dir.substr(start, i + 1 - start)));
    start = i + 1;
  }
  if (start < dir.size()) node = childOf(node, segOf(dir.substr(start)));  // not cut at a separator
  return node;
}

// ---- the key index ----

bool FileRows::rowHasKey(uint32_t row, std::string_view key) const {
  // Compares from the end without building the row's key. For "file:C:C:/src/a.cpp" it takes off
  // "a.cpp", "src/" and "C:/", and what remains must be exactly "file:C:".
  const std::string_view tail = TailOf(row);
  if (!key.ends_with(tail)) return false;
  key.remove_suffix(tail.size());
  uint32_t n = rows_[row].folder;
  for (; nodes_[n].parent != kNone; n = nodes_[n].parent) {
    const std::string_view piece = SegText(n, Form::kOrig);
    if (!key.ends_with(piece)) return false;
    key.remove_suffix(piece.size());
  }
  const std::string& drive = drives_[nodes_[n].seg];
  return key.size() == kFileKeyPrefix.size() + drive.size() + 1 && key.starts_with(kFileKeyPrefix) &&
         key.substr(kFileKeyPrefix.size(), drive.size()) == drive && key.back() == ':';
}

// Gives the row with this key, or kNone. `hash` must be HashKey(key), as it picks both the
// starting slot and the tag.
uint32_t FileRows::Find(std::string_view key, uint64_t hash) const {
  if (slots_.empty()) return kNone;
  const size_t mask = slots_.size() - 1;
  // Ends at a slot that is 0. Slots of removed rows do not end the probe, because a row placed
  // later may lie behind them; growth in Add keeps some slots at 0.
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    const uint32_t s = slots_[i];
    if (s == 0) return kNone;
    // The tag turns away nearly every other key's slot without reading that row's texts, which lie
    // all over the table and would each miss the cache.
    if (s != kGone && slot_tags_[i] == tagOf(hash) && rowHasKey(s - 1, key)) return s - 1;
  }
}

// Rebuilds the index from the live rows alone, which also sheds the marks of removed ones. A row
// must have kLive set before this runs, or it is left out of the index.
void FileRows::growSlots() {
  size_t n = 1024;
  while (n < rows_.size() * 2 + 2) n <<= 1;
  slots_.assign(n, 0);
  slot_tags_.assign(n, 0);
  used_slots_ = 0;
  std::string key;
  uint32_t last_folder = kNone;
  size_t dir_end = 0;
  for (uint32_t i = 0; i < rows_.size(); ++i) {
    if (!(rows_[i].flags & kLive)) continue;
    const Row& r = rows_[i];
    // Neighbouring rows often share a folder, so the key's front part is kept and only the tail is
    // replaced after it.
    if (r.folder != last_folder) {
      key.assign(kFileKeyPrefix).append(drives_[DriveOf(r.folder)]).append(":");
      FolderText(r.folder, Form::kOrig, key);
      dir_end = key.size();
      last_folder = r.folder;
    }
    key.resize(dir_end);
    key.append(TailOf(i));
    insertSlot(i, HashKey(key));
  }
}

// Places a row without looking for an equal key and without reusing a kGone slot. The caller makes
// sure that an empty slot exists.
void FileRows::insertSlot(uint32_t row, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  size_t i = hash & mask;
  while (slots_[i] != 0) i = (i + 1) & mask;
  slots_[i] = row + 1;
  slot_tags_[i] = tagOf(hash);
  ++used_slots_;
}

// Expects a row that is in the index and the hash it was placed with, since the probe stops only
// at that row's slot.
void FileRows::Remove(uint32_t row, uint64_t hash) {
  const size_t mask = slots_.size() - 1;
  for (size_t i = hash & mask;; i = (i + 1) & mask) {
    if (slots_[i] == row + 1) {
      // Setting the slot to 0 would cut the probe chain and hide rows placed beyond it.
      // used_slots_ is not lowered, as the marked slot still lengthens probes.
      slots_[i] = kGone;
      break;
    }
  }
  // Dropping kExtra goes with erasing the extras_ entry below: with the flag left on, NameOf would
  // look up an entry that is gone. The two flags kept describe how the side texts are laid out.
  rows_[row].flags &= static_cast<uint8_t>(kCased | kLowerSide);  // its texts stay until the next compaction
  row_marks_[row] = markOf(rows_[row]);
  extras_.erase(row);
  vol_spill_.erase(row);
  --live_;
}

// A new row's texts: its last path element folded (and as it is, and lower-cased, where those
// differ), its folder; the record's own fields come after (fill).
std::string_view FileRows::TailOfPath(std::string_view path) { return path.substr(folderCut(path)); }

// An empty answer stands for an ASCII tail, whose lower-cased form is its folded form. It depends
// on the path alone, so it can be worked out before Add and handed in.
std::string FileRows::LowerTail(std::string_view path) {
  const std::string_view tail = path.substr(folderCut(path));
  return isASCII(tail) ? std::string() : text::ToLower(tail);
}

// Appends the texts and an entry to each per-row array, which all have to stay the same length.
// The row is not live yet; fill sets that flag and the remaining fields.
uint32_t FileRows::appendRow(std::string_view path, uint32_t folder, const std::string* lower_tail) {
  Row row;
  row.folder = folder;
  const std::string_view tail = path.substr(folderCut(path));
  const auto at = static_cast<uint32_t>(rows_.size());
  roomFor(fold_at_, 1);
  fold_at_.push_back(static_cast<uint32_t>(fold_tails_.size()));
  roomFor(fold_tails_, tail.size() + 1);
  appendFolded(fold_tails_, tail);
  // The NUL keeps neighbouring tails apart and is the byte that tailLen subtracts.
  fold_tails_.push_back('\0');
  const std::string_view fold = std::string_view(fold_tails_).substr(fold_at_.back(), tail.size());
  const bool cased = fold != tail;
  std::string own_lower;
  if (!lower_tail) {
    own_lower = LowerTail(path);
    lower_tail = &own_lower;
  }
  const std::string& lower = *lower_tail;
  // A non-ASCII tail can still lower-case to its folded form, for instance one whose only cased
  // letters are ASCII; then no side text is needed.
  const bool lower_side = !lower.empty() && lower != fold;
  note(tail);
  if (cased) note(fold);  // else the same text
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
  roomFor(row_folders_, 1);
  row_folders_.push_back(folder);
  roomFor(row_marks_, 1);
  row_marks_.push_back(markOf(row));
  return at;
}

// Sets the row's record fields from `r`: a record whose name or lower-case texts are not those its
// path gives keeps them aside.
void FileRows::fill(uint32_t at, const FileIndexRecord& r, std::optional<bool> noise) {
  Row row = rows_[at];
  // These views stay good for the whole call, because nothing below appends to fold_tails_ or
  // arena_.
  const std::string_view tail = TailOf(at), lower_tail = LowerTailOf(at);
  // Records come a folder at a time, so the folder's text is put together once for all of them.
  if (row.folder != lower_folder_) {
    lower_folder_text_.clear();
    FolderText(row.folder, Form::kLower, lower_folder_text_);
    lower_folder_ = row.folder;
  }
  const std::string& folder_lower = lower_folder_text_;
  // The length is needed beside both ends: with folder "c:/src/" and tail "a.cpp", the text
  // "c:/src/old/a.cpp" begins and ends correctly but has 16 bytes instead of 12.
  const bool plain = r.Name == tail && r.LowerName == lower_tail &&
                     r.LowerPath.size() == folder_lower.size() + lower_tail.size() &&
                     std::string_view(r.LowerPath).starts_with(folder_lower) &&
                     std::string_view(r.LowerPath).ends_with(lower_tail);
  const uint8_t keep = row.flags & (kCased | kLowerSide);
  if (plain) {
    // On a rewrite the row may have had texts of its own before; they go once the path gives them
    // all.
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
  // The flags are built anew so that old values do not linger on a rewrite, except the two that
  // tell how the row's stored texts are laid out. A noise verdict given by the caller saves
  // working it out here.
  row.flags = static_cast<uint8_t>(keep | kLive | (plain ? 0 : kExtra) | (r.FileType == "directory" ? kDir : 0) |
                                   ((noise ? *noise : IsNoiseRecord(r)) ? kNoise : 0) | (r.FTSIndexed ? kFTS : 0));
  row.size = r.Size;
  row.mtime = r.ModifiedTime;
  row.ctime = r.CreatedTime;
  rows_[at] = row;
  row_marks_[at] = markOf(row);
}

// Does not check whether the key is present, so the caller looks it up with Find first. `hash`
// must be that of the record's key, made of prefix, drive, ":" and path.
uint32_t FileRows::Add(uint64_t hash, const FileIndexRecord& r, const std::string* lower_tail,
                       std::optional<bool> noise) {
  const uint32_t folder = folderOf(r.Drive, std::string_view(r.Path).substr(0, folderCut(r.Path)));
  const uint32_t at = appendRow(r.Path, folder, lower_tail);
  fill(at, r, noise);
  ++live_;
  // Counts the marks of removed rows too. With 1024 slots, the rebuild comes when 767 are used, as
  // 768 * 4 = 1024 * 3. An empty index has no slots and is built here on the first Add.
  if ((used_slots_ + 1) * 4 >= slots_.size() * 3) {
    growSlots();  // also places the new row
  } else {
    insertSlot(at, hash);
  }
  return at;
}

// Keeps the row's folder, tail and slot, so the record must have the drive and path the row was
// added with.
void FileRows::Rewrite(uint32_t at, const FileIndexRecord& r) { fill(at, r); }

// Acts only when at least 65536 rows are dead and they are no fewer than the live ones: 70000 dead
// beside 100000 live stay, beside 70000 live they go. After true, row ids held elsewhere are void
// unless mapped through `moved_to`, where a removed row has kNone.
bool FileRows::CompactIfSparse(std::vector<uint32_t>* moved_to) {
  const size_t dead = rows_.size() - static_cast<size_t>(live_);
  if (dead < 65536 || dead < static_cast<size_t>(live_)) return false;
  compactRows(moved_to);
  // The slots still hold the old row numbers until this rebuild, so no Find may come between the
  // two calls.
  growSlots();
  ++generation_;
  return true;
}

// Copies the live rows in order into new arrays and swaps these in only after the loop, as the
// text accessors read the old ones meanwhile. The folder tree is left alone, so node ids stay
// valid.
void FileRows::compactRows(std::vector<uint32_t>* moved_to) {
  std::vector<Row> rows;
  rows.reserve(static_cast<size_t>(live_));
  std::string arena;
  std::unordered_map<uint32_t, Extra> extras;
  std::unordered_map<uint32_t, uint32_t> vol_spill;
  std::string fold_tails;
  std::vector<uint32_t> fold_at;
  fold_at.reserve(static_cast<size_t>(live_));
  if (moved_to) moved_to->assign(rows_.size(), kNone);
  for (uint32_t at = 0; at < rows_.size(); ++at) {
    const Row& r = rows_[at];
    if (!(r.flags & kLive)) continue;
    const auto to = static_cast<uint32_t>(rows.size());
    Row n = r;
    if (moved_to) (*moved_to)[at] = to;
    fold_at.push_back(static_cast<uint32_t>(fold_tails.size()));
    fold_tails.append(FoldTailOf(at));
    fold_tails.push_back('\0');
    if (r.flags & (kCased | kLowerSide)) {
      n.side = static_cast<uint32_t>(arena.size());
      size_t len = (r.flags & kCased) ? tailLen(at) : 0;
      if (r.flags & kLowerSide) len += sizeof(uint32_t) + LowerTailOf(at).size();
      // The side texts are copied as one block; their layout is relative to `side`, so only that
      // offset changes.
      arena.append(arena_, r.side, len);
    }
    if (r.flags & kExtra) extras.emplace(to, std::move(extras_.at(at)));
    if (r.vol == kVolSpilled) vol_spill.emplace(to, vol_spill_.at(at));
    rows.push_back(n);
  }
  rows_ = std::move(rows);
  rowFoldersFromRows();
  arena_ = std::move(arena);
  fold_tails_ = std::move(fold_tails);
  fold_at_ = std::move(fold_at);
  extras_ = std::move(extras);
  vol_spill_ = std::move(vol_spill);
}

// row_folders_ and row_marks_ repeat data from rows_ in arrays of their own, so this has to run
// after rows_ has been replaced.
void FileRows::rowFoldersFromRows() {
  row_folders_.resize(rows_.size());
  row_folders_.shrink_to_fit();
  for (size_t i = 0; i < rows_.size(); ++i) row_folders_[i] = rows_[i].folder;
  row_marks_.resize(rows_.size());
  row_marks_.shrink_to_fit();
  for (size_t i = 0; i < rows_.size(); ++i) row_marks_[i] = markOf(rows_[i]);
}

void FileRows::Clear() {
  // Node ids start again from 0, so a remembered folder id would name another folder.
  last_folder_ = lower_folder_ = kNone;
  // Swapped with empty ones: assigning would keep the capacity.
  std::vector<Row>().swap(rows_);
  std::vector<uint32_t>().swap(row_folders_);
  std::vector<uint32_t>().swap(row_marks_);
  std::vector<Node>().swap(nodes_);
  std::vector<uint32_t>().swap(node_slots_);
  std::vector<uint32_t>().swap(roots_);
  std::vector<Seg>().swap(segs_);
  std::string().swap(seg_text_);
  std::vector<uint32_t>().swap(seg_slots_);
  std::vector<std::string>().swap(drive_keys_);
  std::unordered_map<uint32_t, Extra>().swap(extras_);
  std::unordered_map<uint32_t, uint32_t>().swap(vol_spill_);
  std::string().swap(arena_);
  std::string().swap(fold_tails_);
  std::vector<uint32_t>().swap(fold_at_);
  std::vector<uint32_t>().swap(slots_);
  std::vector<uint8_t>().swap(slot_tags_);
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
  // The generation changes whenever row ids do; the tree's name changes here alone, since only
  // clearing renumbers nodes.
  ++generation_;
  tree_ = NewTreeName();
}

// Only uniqueness matters, not order with other memory, so relaxed counting is enough. Counting
// starts at 1.
uint64_t FileRows::NewTreeName() {
  static std::atomic<uint64_t> next{1};
  return next.fetch_add(1, std::memory_order_relaxed);
}

// Gives back the spare room left by roomFor. The slot arrays are not in the list because they are
// assigned at full length. Views into these buffers may become invalid.
void FileRows::ShrinkToFit() {
  rows_.shrink_to_fit();
  row_folders_.shrink_to_fit();
  row_marks_.shrink_to_fit();
  fold_at_.shrink_to_fit();
  fold_tails_.shrink_to_fit();
  arena_.shrink_to_fit();
  nodes_.shrink_to_fit();
  segs_.shrink_to_fit();
  seg_text_.shrink_to_fit();
}

// An estimate by capacity, not by use. The interned names, the drive keys and the bits of note are
// not in the sum.
size_t FileRows::MemoryBytes() const {
  size_t n = rows_.capacity() * sizeof(Row) + arena_.capacity() + slots_.capacity() * sizeof(uint32_t) + slot_tags_.capacity() +
             nodes_.capacity() * sizeof(Node) + node_slots_.capacity() * sizeof(uint32_t) +
             roots_.capacity() * sizeof(uint32_t) + segs_.capacity() * sizeof(Seg) + seg_text_.capacity() +
             seg_slots_.capacity() * sizeof(uint32_t) + fold_tails_.capacity() + fold_at_.capacity() * sizeof(uint32_t) +
             row_folders_.capacity() * sizeof(uint32_t) + row_marks_.capacity() * sizeof(uint32_t);
  // A node of an unordered map: the value, the next pointer and the cached hash.
  n += (extras_.bucket_count() + vol_spill_.bucket_count()) * sizeof(void*);
  n += extras_.size() * (sizeof(std::pair<const uint32_t, Extra>) + 2 * sizeof(void*));
  n += vol_spill_.size() * (sizeof(std::pair<const uint32_t, uint32_t>) + 2 * sizeof(void*));
  for (const auto& [row, e] : extras_) n += e.name.capacity() + e.lower_name.capacity() + e.lower_path.capacity();
  return n;
}

// ---- reading ----

std::string FileRows::PathOf(uint32_t row) const {
  // Sized first: results put many paths together, and growing each by appends costs copies.
  thread_local std::vector<std::string_view> pieces;
  pieces.clear();
  size_t len = 0;
  // The root is walked too but adds an empty piece, so the path comes out without its drive key.
  for (uint32_t n = rows_[row].folder; n != kNone; n = nodes_[n].parent) {
    pieces.push_back(SegText(n, Form::kOrig));
    len += pieces.back().size();
  }
  const std::string_view tail = TailOf(row);
  std::string out;
  out.reserve(len + tail.size());
  for (size_t i = pieces.size(); i-- > 0;) out.append(pieces[i]);
  out.append(tail);
  return out;
}

FileInfo FileRows::InfoOf(uint32_t row, std::string path) const {
  FileInfo f;
  f.Path = std::move(path);
  FillInfo(row, TailOf(row), f);
  return f;
}

// `tail` must be the row's own TailOf; it is the name unless the record brought a different one.
void FileRows::FillInfo(uint32_t row, std::string_view tail, FileInfo& f) const {
  const Row& r = rows_[row];
  f.Name.assign(r.flags & kExtra ? std::string_view(extras_.at(row).name) : tail);
  f.Size = r.size;
  f.ModifiedTime = r.mtime;
  f.CreatedTime = r.ctime;
  f.Extension = exts_[r.ext];
  f.IsDirectory = (r.flags & kDir) != 0;
  f.VolumeSerial = VolOf(row);
}

int FileRows::ComparePaths(uint32_t a, uint32_t b) const {
  const uint32_t fa = rows_[a].folder, fb = rows_[b].folder;
  if (fa == fb) return TailOf(a).compare(TailOf(b));  // same folder, same drive: the names decide
  // Node ids follow first sight, not spelling, so rows of different folders are compared by their
  // full paths.
  thread_local std::string pa, pb;
  pa.clear();
  pb.clear();
  FolderText(fa, Form::kOrig, pa);
  FolderText(fb, Form::kOrig, pb);
  pa.append(TailOf(a));
  pb.append(TailOf(b));
  if (const int c = pa.compare(pb); c != 0) return c;
  // The same path under two drives: the store's key order ("file:" + drive + ":" + path).
  std::string da = drives_[DriveOf(fa)] + ":", db = drives_[DriveOf(fb)] + ":";
  // The ":" affects the order: "C2:" sorts before "C:" because "2" is below ":", while the bare
  // names sort the other way.
  return da.compare(db);
}

// ---- filters ----

bool FileRows::Passes(uint32_t row, const FilterPlan& p, const uint8_t* node_bits) const {
  // Noise rows fail whatever the filters say. An empty table in the plan means no filter of that
  // kind, and a bound of 0 or less is no bound. Bounds are inclusive: a MinSize of 100 passes a
  // file of 100 bytes.
  const Row& r = rows_[row];
  if (r.flags & kNoise) return false;
  if (!p.ext_ok.empty() && !p.ext_ok[r.ext]) return false;
  const SearchFilters& f = *p.f;
  if (f.MinSize > 0 && r.size < f.MinSize) return false;
  if (f.MaxSize > 0 && r.size > f.MaxSize) return false;
  if (f.DateFrom > 0 && r.mtime < f.DateFrom) return false;
  if (f.DateTo > 0 && r.mtime > f.DateTo) return false;
  if (!p.drive_ok.empty()) {
    // With a byte per folder node prepared by the caller, the drive test is one lookup instead of
    // a walk to the root.
    if (node_bits) return (node_bits[r.folder] & kDriveOk) != 0;
    return p.drive_ok[DriveOf(r.folder)] != 0;
  }
  return true;
}

// Compares each known extension and drive once, so that Passes only indexes by id. Expects a fresh
// plan, as old tables are not cleared. `filters` must outlive the plan, which keeps a pointer to
// it. Ids interned later have no entry, so a plan must not be used after rows with new extensions
// or drives are added.
void FileRows::PlanFilters(const SearchFilters* filters, FilterPlan& plan) const {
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
    // Drive names must match exactly, case included, unlike the file types above, which are
    // lower-cased first.
    plan.drive_ok.resize(drives_.size());
    for (size_t i = 0; i < drives_.size(); ++i)
      plan.drive_ok[i] = std::find(filters->Drives.begin(), filters->Drives.end(), drives_[i]) != filters->Drives.end();
  }
}

}  // namespace pelora::storage
