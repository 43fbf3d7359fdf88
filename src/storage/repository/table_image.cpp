/*
 * Saves the in-memory file table and its term index to a file descriptor and reads them back. The
 * header goes first as plain bytes under a hash seal of its own, and what follows it passes
 * through zstd in one stream. Writer and reader share no layout table, so each load must read its
 * fields in exactly the order the matching save wrote them. A failure sets a flag in the stream
 * that sticks, which lets the loads read many fields and test once at the end. Rows must be loaded
 * before terms, because the term index is checked against the row, node and piece counts. A
 * refused load leaves its object cleared, not half filled.
 */
#include "storage/repository/table_image.h"

#include <unistd.h>

#include <algorithm>

#include <xxhash.h>
#include <zstd.h>

#include "runtime/version.h"
#include "storage/repository/file_rows.h"
#include "storage/repository/term_index.h"

namespace pelora::storage {

namespace {

constexpr uint64_t kMagic = 0x31474d4954524c50ull;  // "PLRTIMG1"
// Moves on whenever what an array means changes, beside the version and the sizes checked.
constexpr uint64_t kFormat = 3;
// 1 MiB: the most the writer gathers before a write, and the most compressed input the reader asks
// for at a time.
constexpr size_t kBuffer = size_t{1} << 20;

// The streams hold their hash and zstd contexts as untyped pointers. The same member name, zstd_,
// is a compression context in the writer and a decompression context in the reader, so the cast
// has to fit the class.
XXH3_state_t* state(void* p) { return static_cast<XXH3_state_t*>(p); }
ZSTD_CCtx* cctx(void* p) { return static_cast<ZSTD_CCtx*>(p); }
ZSTD_DCtx* dctx(void* p) { return static_cast<ZSTD_DCtx*>(p); }

// Writes the entry count, then key and value pairs with keys widened to 64 bits. The map's
// iteration order is unspecified, so equal maps may give different bytes.
template <class K, class V, class Put>
void putMap(ImageWriter& out, const std::unordered_map<K, V>& m, const Put& put) {
  out.U64(m.size());
  for (const auto& [k, v] : m) {
    out.U64(k);
    put(v);
  }
}

// Expects an empty map, since the final size test compares it with the stored count; a key stored
// twice makes the map smaller than n and fails the load. An entry may already be inserted when its
// key proves too large, so the caller must clear the map on false.
template <class V, class Get>
bool getMap(ImageReader& in, std::unordered_map<uint32_t, V>& m, const Get& get) {
  const uint64_t n = in.U64();
  // Checked before reserve, so that a damaged count cannot ask for a huge allocation. An entry
  // takes at least 16 bytes: with 160 bytes left, a count of 11 is refused.
  if (!in.fits(n, 2 * sizeof(uint64_t))) return false;
  m.reserve(n);
  for (uint64_t i = 0; i < n && in.Ok(); ++i) {
    const uint64_t k = in.U64();
    if (!get(m[static_cast<uint32_t>(k)]) || k > UINT32_MAX) return false;
  }
  return in.Ok() && m.size() == n;
}

// On a value above 32 bits, v holds the truncated number and only the false result tells, as the
// stream itself stays ok.
bool getU32(ImageReader& in, uint32_t& v) {
  const uint64_t x = in.U64();
  v = static_cast<uint32_t>(x);
  return in.Ok() && x <= UINT32_MAX;
}

bool getArray32(ImageReader& in, std::vector<uint32_t>& v) { return in.Array(v); }

// Whether every entry of `v` is below `bound`.
bool allBelow(const std::vector<uint32_t>& v, uint64_t bound) {
  for (uint32_t x : v)
    if (x >= bound) return false;
  return true;
}

}  // namespace

// ---- the streams ----

ImageWriter::ImageWriter(int fd) : fd_(fd), hash_(XXH3_createState()) {
  // With a negative descriptor the writer only counts: it neither buffers, hashes nor compresses,
  // which measures an image without writing it.
  if (fd_ >= 0) buf_.reserve(kBuffer);
  XXH3_64bits_reset(state(hash_));
}

// Bytes still buffered are dropped here; only Finish writes out the remainder. The descriptor
// stays open.
ImageWriter::~ImageWriter() {
  XXH3_freeState(state(hash_));
  if (zstd_) ZSTD_freeCCtx(cctx(zstd_));
}

// Carries on after a short write: if 300 of 1000 bytes are taken, the next call offers the other
// 700. The buffer is emptied even on failure, so the callers' loops always find room.
void ImageWriter::flushBuffer() {
  const char* p = buf_.data();
  size_t n = buf_.size();
  while (ok_ && n > 0) {
    const ssize_t w = ::write(fd_, p, n);
    if (w < 0 && errno == EINTR) continue;
    if (w <= 0) {
      ok_ = false;
      break;
    }
    p += w;
    n -= static_cast<size_t>(w);
  }
  buf_.clear();
}

// Affects only bytes put from here on; those already in the buffer stay plain.
void ImageWriter::Compress() {
  if (fd_ < 0 || zstd_) return;
  zstd_ = ZSTD_createCCtx();
  if (!zstd_) {
    ok_ = false;
    return;
  }
  // The fastest level: the store closes while the window waits, and it already gets a third.
  ZSTD_CCtx_setParameter(cctx(zstd_), ZSTD_c_compressionLevel, 1);
}

void ImageWriter::put(const void* p, size_t n) {
  // Counted before compression, so count_ is the raw size, the same unit as the limit the reader
  // applies after Decompress.
  count_ += n;
  if (fd_ < 0 || !ok_) return;
  if (!zstd_) {
    const char* c = static_cast<const char*>(p);
    while (n > 0) {
      const size_t take = std::min(n, kBuffer - buf_.size());
      buf_.append(c, take);
      c += take;
      n -= take;
      if (buf_.size() == kBuffer) flushBuffer();
    }
    return;
  }
  ZSTD_inBuffer in{p, n, 0};
  while (ok_ && in.pos < in.size) {
    const size_t at = buf_.size();
    // The buffer is stretched to full size to give zstd the free tail, then cut back to what it
    // produced. There is always some room, because a full buffer is flushed at once.
    buf_.resize(kBuffer);
    ZSTD_outBuffer out{buf_.data() + at, kBuffer - at, 0};
    const size_t r = ZSTD_compressStream2(cctx(zstd_), &out, &in, ZSTD_e_continue);
    buf_.resize(at + out.pos);
    if (ZSTD_isError(r)) ok_ = false;
    if (buf_.size() == kBuffer) flushBuffer();
  }
}

void ImageWriter::Bytes(const void* p, size_t n) {
  if (!ok_ || n == 0) return;
  // The hash covers raw bytes, before compression; the reader hashes after decompressing, so both
  // see the same data.
  if (fd_ >= 0) XXH3_64bits_update(state(hash_), p, n);
  put(p, n);
}

// Goes through put and not Bytes, so the seal is counted but not hashed. The reset makes the next
// seal cover only what follows this one.
void ImageWriter::Seal() {
  const uint64_t h = XXH3_64bits_digest(state(hash_));
  put(&h, sizeof h);
  XXH3_64bits_reset(state(hash_));
}

bool ImageWriter::Finish() {
  if (fd_ < 0) return ok_;
  while (ok_ && zstd_) {
    const size_t at = buf_.size();
    buf_.resize(kBuffer);
    ZSTD_outBuffer out{buf_.data() + at, kBuffer - at, 0};
    ZSTD_inBuffer in{nullptr, 0, 0};
    // Returns 0 once the frame is closed and fully handed over; anything above 0 means output is
    // still waiting, so the buffer is flushed and the call repeated. Without the frame's end the
    // tail of the data would stay inside zstd.
    const size_t r = ZSTD_compressStream2(cctx(zstd_), &out, &in, ZSTD_e_end);
    buf_.resize(at + out.pos);
    if (ZSTD_isError(r)) ok_ = false;
    if (r == 0) break;
    flushBuffer();
  }
  flushBuffer();
  return ok_;
}

// Two budgets start equal: file_left_ limits reads from the descriptor, left_ limits what callers
// may still receive. They part once decompression starts.
ImageReader::ImageReader(int fd, uint64_t file_bytes)
    : fd_(fd), file_left_(file_bytes), left_(file_bytes), hash_(XXH3_createState()) {
  XXH3_64bits_reset(state(hash_));
}

ImageReader::~ImageReader() {
  XXH3_freeState(state(hash_));
  if (zstd_) ZSTD_freeDCtx(dctx(zstd_));
}

bool ImageReader::fits(uint64_t count, uint64_t each) {
  // Dividing avoids the overflow that count * each could have. With 100 bytes left and 16 each, 6
  // fit and 7 do not.
  if (ok_ && each != 0 && count > left_ / each) ok_ = false;
  return ok_;
}

void ImageReader::Decompress(uint64_t limit) {
  if (!ok_ || zstd_) return;
  zstd_ = ZSTD_createDCtx();
  if (!zstd_) ok_ = false;
  // From now on left_ counts decompressed bytes, so the file's own size no longer bounds it.
  left_ = limit;
}

bool ImageReader::take(void* p, size_t n) {
  if (!ok_ || n == 0) return ok_;
  if (n > left_) return ok_ = false;
  char* c = static_cast<char*>(p);
  auto readSome = [&](char* to, size_t want) -> size_t {
    // Never reads past the size given at construction, even if the file has grown.
    want = static_cast<size_t>(std::min<uint64_t>(want, file_left_));
    size_t got = 0;
    while (got < want) {
      const ssize_t r = ::read(fd_, to + got, want - got);
      if (r < 0 && errno == EINTR) continue;
      if (r <= 0) break;
      got += static_cast<size_t>(r);
    }
    file_left_ -= got;
    return got;
  };
  if (!zstd_) {
    if (readSome(c, n) != n) return ok_ = false;
  } else {
    ZSTD_outBuffer out{c, n, 0};
    while (out.pos < out.size) {
      // Input is refilled only when used up; in_at_ keeps the place between calls, since one block
      // of input can serve many small reads.
      if (in_at_ == in_.size()) {
        in_.resize(kBuffer);
        in_.resize(readSome(in_.data(), kBuffer));
        in_at_ = 0;
        if (in_.empty()) return ok_ = false;  // cut short
      }
      ZSTD_inBuffer in{in_.data(), in_.size(), in_at_};
      const size_t r = ZSTD_decompressStream(dctx(zstd_), &out, &in);
      in_at_ = in.pos;
      if (ZSTD_isError(r)) return ok_ = false;
    }
  }
  left_ -= n;
  return true;
}

bool ImageReader::Bytes(void* p, size_t n) {
  if (!take(p, n)) return false;
  XXH3_64bits_update(state(hash_), p, n);
  return true;
}

bool ImageReader::Sealed() {
  // The digest must be taken before the seal is read, and the reset must follow, so that the next
  // section starts afresh as it did in the writer.
  const uint64_t want = XXH3_64bits_digest(state(hash_));
  uint64_t seal = 0;
  // The seal itself is not hashed.
  if (!take(&seal, sizeof seal)) return false;
  XXH3_64bits_reset(state(hash_));
  if (seal != want) ok_ = false;
  return ok_;
}

// ---- the header ----

void WriteImageHeader(ImageWriter& out, const ImageHeader& h) {
  // Seal comes before Compress, so the header can be read and judged without starting zstd;
  // ReadImageHeader switches over at the same point.
  out.U64(kMagic);
  out.U64(kFormat);
  out.Text(foundation::kAppVersion);
  out.Text(h.stamp.identity);
  out.U64(h.stamp.sequence);
  out.U64(static_cast<uint64_t>(h.live));
  out.U64(h.terms ? 1 : 0);
  out.U64(h.body_bytes);
  out.Seal();
  out.Compress();
}

std::optional<ImageHeader> ReadImageHeader(ImageReader& in) {
  if (in.U64() != kMagic || in.U64() != kFormat) return std::nullopt;
  std::string version;
  ImageHeader h;
  if (!in.Text(version) || version != foundation::kAppVersion || !in.Text(h.stamp.identity)) return std::nullopt;
  h.stamp.sequence = in.U64();
  h.live = static_cast<int64_t>(in.U64());
  const uint64_t terms = in.U64();
  h.body_bytes = in.U64();
  // The numbers read above are used only after the seal has matched. A live count above the signed
  // range turns negative in the cast and is refused here.
  if (!in.Sealed() || terms > 1 || h.live < 0) return std::nullopt;
  h.terms = terms == 1;
  in.Decompress(h.body_bytes);
  return h;
}

// ---- the rows and folders ----

void FileRows::SaveImage(ImageWriter& out) const {
  // A struct whose size has changed since the save makes LoadImage refuse the image before it
  // reads any array.
  out.U64(sizeof(Row));
  out.U64(sizeof(Node));
  out.U64(sizeof(Seg));
  out.Array(rows_);
  out.Array(nodes_);
  out.Array(node_slots_);
  out.Array(roots_);
  out.Array(segs_);
  out.Text(seg_text_);
  out.Array(seg_slots_);
  out.Texts(drive_keys_);
  putMap(out, extras_, [&](const Extra& e) {
    out.Text(e.name);
    out.Text(e.lower_name);
    out.Text(e.lower_path);
  });
  putMap(out, vol_spill_, [&](uint32_t v) { out.U64(v); });
  out.Text(arena_);
  out.Text(fold_tails_);
  out.Array(fold_at_);
  out.Array(slots_);
  out.Array(slot_tags_);
  out.U64(used_slots_);
  out.Array(chars_seen_);
  out.Array(pairs_seen_);
  out.Texts(exts_);
  out.Texts(vols_);
  out.Texts(drives_);
  out.U64(static_cast<uint64_t>(live_));
}

bool FileRows::LoadImage(ImageReader& in) {
  Clear();
  auto fail = [&] {
    Clear();
    return false;
  };
  if (in.U64() != sizeof(Row) || in.U64() != sizeof(Node) || in.U64() != sizeof(Seg)) return fail();
  in.Array(rows_);
  in.Array(nodes_);
  in.Array(node_slots_);
  in.Array(roots_);
  in.Array(segs_);
  in.Text(seg_text_);
  in.Array(seg_slots_);
  in.Texts(drive_keys_);
  // The result is kept because a map can fail while the stream stays ok, for example on a
  // duplicate key. The reads after it are then out of step, and the test below discards them.
  const bool maps = getMap(in, extras_,
                           [&](Extra& e) { return in.Text(e.name) && in.Text(e.lower_name) && in.Text(e.lower_path); }) &&
                    getMap(in, vol_spill_, [&](uint32_t& v) { return getU32(in, v); });
  in.Text(arena_);
  in.Text(fold_tails_);
  in.Array(fold_at_);
  in.Array(slots_);
  in.Array(slot_tags_);
  used_slots_ = in.U64();
  in.Array(chars_seen_);
  in.Array(pairs_seen_);
  in.Texts(exts_);
  in.Texts(vols_);
  in.Texts(drives_);
  live_ = static_cast<int64_t>(in.U64());
  if (!maps || !in.Ok()) return fail();
  // The seal says the bytes are those written; these say they were written by a table that held
  // together, so that no later read runs off an array.
  const size_t n = rows_.size();
  // A slot table must be empty or a power of two in size: 1024 & 1023 is 0 and passes, 1000 & 999
  // is 992 and fails.
  const bool pow2 = [](size_t s) { return s == 0 || (s & (s - 1)) == 0; }(slots_.size()) &&
                    [](size_t s) { return s == 0 || (s & (s - 1)) == 0; }(node_slots_.size()) &&
                    [](size_t s) { return s == 0 || (s & (s - 1)) == 0; }(seg_slots_.size());
  bool sound = pow2 && fold_at_.size() == n && live_ >= 0 && static_cast<size_t>(live_) <= n &&
               used_slots_ <= slots_.size() && slot_tags_.size() == slots_.size() && drive_keys_.size() == drives_.size() &&
               (chars_seen_.empty() || chars_seen_.size() == 65536 / 64) && pairs_seen_.size() == chars_seen_.size() &&
               allBelow(roots_, nodes_.size()) && allBelow(fold_at_, fold_tails_.size() + 1);
  // Since a parent's number is smaller, a walk towards the root always ends; node 5 can only hang
  // under nodes 0 to 4.
  for (size_t i = 0; sound && i < nodes_.size(); ++i) {
    const Node& nd = nodes_[i];
    // A parent's number is below its children's; a drive's root names its drive.
    sound = nd.parent == kNone ? nd.seg < drives_.size() : nd.parent < i && nd.seg < segs_.size();
  }
  for (size_t i = 0; sound && i < segs_.size(); ++i) {
    const Seg& sg = segs_[i];
    // Widened before adding, so that a large offset plus a length cannot wrap round to a small,
    // passing sum. The folded form shares len with the original, while the lower-case form has its
    // own length.
    sound = uint64_t{sg.off} + sg.len <= seg_text_.size() && uint64_t{sg.fold_off} + sg.len <= seg_text_.size() &&
            uint64_t{sg.lower_off} + sg.lower_len <= seg_text_.size();
  }
  for (size_t i = 0; sound && i < n; ++i) {
    const Row& r = rows_[i];
    // A row marked kVolSpilled must have its volume number in vol_spill_; other rows index vols_
    // directly. The side offset is tested only when a flag says it is used.
    sound = r.folder < nodes_.size() && r.ext < exts_.size() &&
            (r.vol == kVolSpilled ? vol_spill_.count(static_cast<uint32_t>(i)) == 1 : r.vol < vols_.size()) &&
            ((r.flags & (kCased | kLowerSide)) == 0 || r.side < arena_.size());
  }
  if (!sound) return fail();
  // The id maps are not in the image; a string's id is its position in its list, so they are
  // rebuilt from the lists.
  for (uint32_t i = 0; i < exts_.size(); ++i) ext_ids_.emplace(exts_[i], i);
  for (uint32_t i = 0; i < vols_.size(); ++i) vol_ids_.emplace(vols_[i], i);
  for (uint32_t i = 0; i < drives_.size(); ++i) drive_ids_.emplace(drives_[i], i);
  for (const auto& [row, v] : vol_spill_)
    if (row >= n || v >= vols_.size()) return fail();
  for (const auto& [row, e] : extras_)
    if (row >= n) return fail();
  rowFoldersFromRows();
  return true;
}

// ---- the term index ----

void TermIndex::SaveImage(ImageWriter& out) const {
  out.U64(sizeof(RowTerms));
  out.Text(term_text_);
  out.Array(term_off_);
  out.Array(term_slots_);
  out.U64(sorted_count_);
  out.Array(row_post_at_);
  out.Array(row_post_);
  out.U64(row_post_count_);
  out.Array(dir_terms_);
  out.Array(dir_post_at_);
  out.Array(dir_post_);
  out.Array(dir_rows_at_);
  out.Array(dir_rows_);
  out.U64(dir_rows_count_);
  for (const auto* m : {&row_post_more_, &dir_post_more_, &dir_rows_more_})
    putMap(out, *m, [&](const std::vector<uint32_t>& v) { out.Array(v); });
  out.U64(more_entries_);
  out.Array(seg_tok_at_);
  out.Array(seg_toks_);
  out.Array(place_node_);
  out.Array(folder_terms_at_);
  out.U64(sorted_places_);
  putMap(out, more_places_, [&](uint32_t v) { out.U64(v); });
  out.Array(row_terms_);
  out.Array(term_state_);
  out.U64(postings_built_ ? 1 : 0);
  out.U64(static_cast<uint64_t>(fts_rows_));
  out.U64(static_cast<uint64_t>(fts_tokens_));
}

// The FileRows behind rows_ must already hold its loaded rows, or the count comparisons below
// refuse the image.
bool TermIndex::LoadImage(ImageReader& in) {
  Clear();
  auto fail = [&] {
    Clear();
    return false;
  };
  if (in.U64() != sizeof(RowTerms)) return fail();
  in.Text(term_text_);
  in.Array(term_off_);
  in.Array(term_slots_);
  sorted_count_ = in.U64();
  in.Array(row_post_at_);
  in.Array(row_post_);
  row_post_count_ = in.U64();
  in.Array(dir_terms_);
  in.Array(dir_post_at_);
  in.Array(dir_post_);
  in.Array(dir_rows_at_);
  in.Array(dir_rows_);
  dir_rows_count_ = in.U64();
  bool maps = true;
  // After one map fails the others are not read, and the misaligned remainder is thrown away by
  // the test of maps below.
  for (auto* m : {&row_post_more_, &dir_post_more_, &dir_rows_more_})
    maps = maps && getMap(in, *m, [&](std::vector<uint32_t>& v) { return getArray32(in, v); });
  more_entries_ = in.U64();
  in.Array(seg_tok_at_);
  in.Array(seg_toks_);
  in.Array(place_node_);
  in.Array(folder_terms_at_);
  sorted_places_ = in.U64();
  maps = maps && getMap(in, more_places_, [&](uint32_t& v) { return getU32(in, v); });
  in.Array(row_terms_);
  remakeLengths();
  in.Array(term_state_);
  const uint64_t built = in.U64();
  fts_rows_ = static_cast<int64_t>(in.U64());
  fts_tokens_ = static_cast<int64_t>(in.U64());
  if (!maps || !in.Ok()) return fail();
  // There is one offset more than there are terms: offsets 0, 4, 9 over 9 bytes of text mean two
  // terms, of 4 and 5 bytes.
  const size_t terms = term_off_.empty() ? 0 : term_off_.size() - 1;
  const bool sound = built <= 1 && row_terms_.size() == rows_.RowCount() && term_state_.size() == rows_.RowCount() &&
                     sorted_count_ <= terms && (term_off_.empty() || term_off_.back() == term_text_.size()) &&
                     (row_post_at_.empty() || row_post_at_.back() <= row_post_.size()) &&
                     (dir_post_at_.empty() || dir_post_at_.back() <= dir_post_.size()) &&
                     allBelow(seg_toks_, terms) && allBelow(place_node_, rows_.NodeCount()) &&
                     allBelow(dir_terms_, terms) && sorted_places_ <= place_node_.size() &&
                     seg_tok_at_.size() <= rows_.PieceCount() + 1 && allBelow(seg_tok_at_, seg_toks_.size() + 1) &&
                     fts_rows_ >= 0 && fts_tokens_ >= 0 && !terms_loading_;
  if (!sound) return fail();
  // Together with the last offset equalling the text size, rising order proves that each term lies
  // inside the text. Equal neighbours are allowed.
  for (size_t i = 1; i < term_off_.size(); ++i)
    if (term_off_[i] < term_off_[i - 1]) return fail();
  // Set only after the checks have passed, so a refused image never marks the postings as built.
  postings_built_ = built == 1;
  return true;
}

}  // namespace pelora::storage
