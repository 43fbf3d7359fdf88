// The full scan of the table's names and paths for a substring (FileRows::Scan): the query is looked
// for once in the folder pieces and once in the folded last path elements; per folder node, from its
// parent and piece, whether its text holds the query or ends with a start of it; then each row is
// tested by its flags, the filters and those bits. Only a match across a folder's end is tested row
// by row, and when no folder can take part only the rows whose element holds the query are looked at.
#include <algorithm>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <cstring>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#if defined(__x86_64__)
#include <immintrin.h>
#define PELORA_SCAN_AVX2 1
#elif defined(__SSE2__)
#include <emmintrin.h>
#endif

#include "runtime/mutex.h"
#include "runtime/text.h"
#include "storage/repository/file_rows.h"

namespace pelora::storage {

using foundation::FileInfo;
using foundation::SearchFilters;

namespace {

// From this many rows on, a scan is split across threads; from this many folder nodes on, so is the
// working out of their bits.
constexpr size_t kParallelRows = 200000;
constexpr size_t kParallelNodes = 65536;

// The threads a scan may add to its own, and the ones added by scans running now. Splitting helps
// a lone search; with many at once every core is busy already, and a scan that waits on one part
// of its own stuck behind another search's threads is the slowest of all. So a scan takes only
// helpers that no other scan holds: at most half the cores in all, and 3 for one scan.
std::atomic<size_t> helpers_out{0};

size_t helperBudget() {
  static const size_t budget = std::thread::hardware_concurrency() / 2;
  return budget;
}

size_t maxHelpers() {
  static const size_t most = std::clamp<size_t>(std::thread::hardware_concurrency() / 2, 1, 4) - 1;
  return most;
}

// The threads that share one part of a scan's work of `n` items, split from `from` items on: this
// one and the helpers it could take, given back when it ends.
class Workers {
 public:
  Workers(size_t n, size_t from) {
    if (n < from) return;
    const size_t budget = helperBudget();
    size_t out = helpers_out.load(std::memory_order_relaxed);
    size_t take = 0;
    do {
      take = out >= budget ? 0 : std::min(maxHelpers(), budget - out);
    } while (take > 0 && !helpers_out.compare_exchange_weak(out, out + take, std::memory_order_relaxed));
    helpers_ = take;
  }
  ~Workers() {
    if (helpers_ > 0) helpers_out.fetch_sub(helpers_, std::memory_order_relaxed);
  }
  Workers(const Workers&) = delete;
  Workers& operator=(const Workers&) = delete;
  size_t Count() const { return 1 + helpers_; }

 private:
  size_t helpers_ = 0;
};

// Runs part(w, begin, end) for w = 0 .. workers-1 over even parts of [0, n), part 0 on this thread.
template <class Part>
void inParts(size_t n, size_t workers, const Part& part) {
  const size_t per = (n + workers - 1) / workers;
  std::vector<std::thread> threads;
  for (size_t w = 1; w < workers; ++w)
    threads.emplace_back([&, w] { part(w, std::min(n, w * per), std::min(n, (w + 1) * per)); });
  part(0, 0, std::min(n, per));
  for (auto& t : threads) t.join();
}

// Per folder, what a scan's plan knows of it (FileRows::kDriveOk beside these).
constexpr uint8_t kKeyHit = 1;     // the folder's part of the key alone holds q
constexpr uint8_t kPathHit = 2;    // the lower-cased folder alone holds q
constexpr uint8_t kKeyCross = 4;   // the key's folder part ends with a proper prefix of q
constexpr uint8_t kPathCross = 8;  // the lower-cased folder ends with a proper prefix of q
static_assert(FileRows::kDriveOk == 16);

#if defined(PELORA_SCAN_AVX2)
// Per place of the 32 at p, whether the first, the second and the last byte of a query of `k`
// bytes stand there. Where only the ends agree (every few hundred bytes for a query of common
// letters), each place taken one at a time costs a mispredicted branch, more than the load of the
// second bytes.
__attribute__((target("avx2"), always_inline)) inline uint32_t agreeAvx2(const char* p, size_t k, __m256i first,
                                                                         __m256i second, __m256i last) {
  const __m256i a = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p));
  const __m256i s = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + 1));
  const __m256i b = _mm256_loadu_si256(reinterpret_cast<const __m256i*>(p + k - 1));
  const __m256i ends = _mm256_and_si256(_mm256_cmpeq_epi8(a, first), _mm256_cmpeq_epi8(b, last));
  return static_cast<uint32_t>(_mm256_movemask_epi8(_mm256_and_si256(ends, _mm256_cmpeq_epi8(s, second))));
}

// findIn with 64 places at a time; the caller has checked that q has two bytes or more and that
// 64 places and the q.size() - 1 bytes after them lie within the n. Answers where it stopped
// looking in `at` when it found nothing.
__attribute__((target("avx2"))) const char* findInAvx2(const char* hay, size_t n, std::string_view q, size_t& at) {
  const size_t k = q.size();
  const __m256i first = _mm256_set1_epi8(q.front());
  const __m256i second = _mm256_set1_epi8(q[1]);
  const __m256i last = _mm256_set1_epi8(q.back());
  size_t i = 0;
  for (; i + k - 1 + 64 <= n; i += 64) {
    const char* p = hay + i;
    uint64_t mask = agreeAvx2(p, k, first, second, last) |
                    (static_cast<uint64_t>(agreeAvx2(p + 32, k, first, second, last)) << 32);
    while (mask != 0) {
      const size_t o = i + static_cast<size_t>(__builtin_ctzll(mask));
      if (std::memcmp(hay + o + 1, q.data() + 1, k - 2) == 0) return hay + o;
      mask &= mask - 1;
    }
  }
  at = i;
  return nullptr;
}

bool hasAvx2() {
  static const bool has = __builtin_cpu_supports("avx2");
  return has;
}
#endif

// The first occurrence of `q` (not empty) in the `n` bytes at `hay`, or null. The scan looks for a
// query in every name of the table at once, tens of megabytes a search: many places at a time are
// kept when both the first and the last byte of q stand there, and only those are compared whole.
const char* findIn(const char* hay, size_t n, std::string_view q) {
  const size_t k = q.size();
  if (k > n) return nullptr;
  if (k == 1) return static_cast<const char*>(std::memchr(hay, q[0], n));
  size_t i = 0;
#if defined(PELORA_SCAN_AVX2)
  if (hasAvx2()) {
    if (const char* found = findInAvx2(hay, n, q, i)) return found;
  }
#endif
#if defined(__SSE2__)
  const __m128i first = _mm_set1_epi8(q.front());
  const __m128i last = _mm_set1_epi8(q.back());
  for (; i + k - 1 + 16 <= n; i += 16) {
    const __m128i a = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i));
    const __m128i b = _mm_loadu_si128(reinterpret_cast<const __m128i*>(hay + i + k - 1));
    auto mask = static_cast<unsigned>(_mm_movemask_epi8(_mm_and_si128(_mm_cmpeq_epi8(a, first), _mm_cmpeq_epi8(b, last))));
    while (mask != 0) {
      const size_t at = i + static_cast<size_t>(__builtin_ctz(mask));
      if (std::memcmp(hay + at + 1, q.data() + 1, k - 2) == 0) return hay + at;
      mask &= mask - 1;
    }
  }
#endif
  return static_cast<const char*>(::memmem(hay + i, n - i, q.data(), k));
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

// Whether `a` ends with a proper, non-empty prefix of `q`; `head` marks the bytes of q but its last.
bool endsWithHeadOf(std::string_view a, std::string_view q, const std::array<bool, 256>& head) {
  if (a.empty() || q.size() < 2 || !head[static_cast<unsigned char>(a.back())]) return false;
  for (size_t k = std::min(a.size(), q.size() - 1); k > 0; --k)
    if (a.ends_with(q.substr(0, k))) return true;
  return false;
}

// Folder bits hold a byte per node, megabytes on a large tree: a fresh buffer per query costs a
// page fault per 4 KiB it is written over. So a few are kept for the next queries, about one per
// caller running at once and never more than kKeptBytes in all; a thread of the pool's own gives
// back those left unused for kIdle, so that an idle program holds none, and ends when none is kept.
// A kept buffer remembers what its bits were worked out for: a table only adds folder nodes, so
// the same query on the same table (the next page, the other order, the same search again) finds
// the bits of every node but those added since and works out only those, instead of reading
// every node of the tree again; when none was added, scans of that query read one buffer at once.
class BitsPool {
 public:
  using Clock = std::chrono::steady_clock;
  struct Buffer {
    std::unique_ptr<uint8_t[]> data;
    size_t size = 0;
    std::string key;    // the query and drive filter its bits are for
    uint64_t tree = 0;  // FileRows::tree_ of the table they are for
    size_t done = 0;    // the nodes [0, done) whose bits it holds for them
    uint8_t any = 0;    // those nodes' bits or'ed together
  };
  // A buffer handed out: shared ones are only read, by every plan that holds them, and stay kept.
  struct Lease {
    std::shared_ptr<Buffer> buf;
    bool shared = false;
  };

  static BitsPool& Shared() {
    static BitsPool pool;
    return pool;
  }

  ~BitsPool() {
    {
      MutexLock lock(mu_);
      stop_ = true;
    }
    wake_.notify_all();
    if (trimmer_.joinable()) trimmer_.join();
  }

  // A buffer of at least n bytes for the bits of `key` on the `n` nodes of `tree`: one that holds
  // them all, shared; else one that holds them for its first `done` nodes (copied into a larger
  // one when the table outgrew it), or else one whose `done` is 0, holding whatever its last plan
  // wrote, each the caller's alone.
  Lease Take(size_t n, const std::string& key, uint64_t tree) {
    std::shared_ptr<Buffer> b, from;  // `from`: kept bits of key to start from, only read
    {
      MutexLock lock(mu_);
      const auto now = Clock::now();
      size_t best = kept_.size();
      for (size_t i = 0; i < kept_.size(); ++i) {
        const Buffer& k = *kept_[i].buf;
        if (k.done == 0 || k.done > n || k.tree != tree || k.key != key) continue;
        if (k.done == n) {
          kept_[i].used = now;
          return Lease{kept_[i].buf, true};
        }
        if (kept_[i].buf.use_count() == 1 && k.size >= n) {
          best = i;
        } else if (!from || k.done > from->done) {
          from = kept_[i].buf;
        }
      }
      // Else, when the pool could keep no more, the one longest unused that fits and no plan reads,
      // and not one kept for a much larger table: while it could, other queries' bits stay kept.
      const size_t size = n + n / 16;
      if (best == kept_.size() && (kept_.size() + 1 >= kKept || bytes_ + size > kKeptBytes)) {
        for (size_t i = 0; i < kept_.size(); ++i) {
          const Buffer& k = *kept_[i].buf;
          if (kept_[i].buf.use_count() == 1 && k.size >= n && k.size / 2 <= n &&
              (best == kept_.size() || kept_[i].used < kept_[best].used))
            best = i;
        }
      } else if (best < kept_.size()) {
        from.reset();
      }
      if (best < kept_.size()) {
        b = std::move(kept_[best].buf);
        kept_[best] = std::move(kept_.back());
        kept_.pop_back();
        bytes_ -= b->size;
        if (b->done == 0 || b->tree != tree || b->key != key) {
          b->done = 0;
          b->any = 0;
          b->key = key;
          b->tree = tree;
        }
      }
    }
    if (!b) {
      // Room for the nodes a live table adds before its next query.
      const size_t size = n + n / 16;
      b = std::make_shared<Buffer>();
      b->data = std::make_unique_for_overwrite<uint8_t[]>(size);
      b->size = size;
      b->key = key;
      b->tree = tree;
    }
    if (from) {
      // Out of the lock: no plan writes a buffer another may hold.
      std::memcpy(b->data.get(), from->data.get(), from->done);
      b->done = from->done;
      b->any = from->any;
    }
    return Lease{std::move(b), false};
  }

  void Give(Lease l) {
    if (!l.buf) return;
    MutexLock lock(mu_);
    // A shared one is still kept (or was let go by the trimmer: then the last holder frees it).
    if (l.shared || stop_ || kept_.size() >= kKept || bytes_ + l.buf->size > kKeptBytes) return;
    bytes_ += l.buf->size;
    kept_.push_back(Kept{std::move(l.buf), Clock::now()});
    if (!trimming_) {
      // The last trimmer has left the lock for good once it cleared trimming_.
      if (trimmer_.joinable()) trimmer_.join();
      trimming_ = true;
      trimmer_ = std::thread([this] { trim(); });
    }
  }

 private:
  static constexpr size_t kKept = 8;
  static constexpr size_t kKeptBytes = size_t{32} << 20;
  static constexpr auto kIdle = std::chrono::milliseconds(500);

  struct Kept {
    std::shared_ptr<Buffer> buf;
    Clock::time_point used{};
  };

  void trim() {
    MutexLock lock(mu_);
    while (!kept_.empty() && !stop_) {
      Clock::time_point oldest = Clock::time_point::max();
      for (const Kept& k : kept_) oldest = std::min(oldest, k.used);
      wake_.wait_until(lock.native(), oldest + kIdle);
      const auto now = Clock::now();
      std::vector<Kept> drop;  // freed outside the lock
      for (size_t i = 0; i < kept_.size();) {
        if (now - kept_[i].used < kIdle) {
          ++i;
          continue;
        }
        bytes_ -= kept_[i].buf->size;
        drop.push_back(std::move(kept_[i]));
        kept_[i] = std::move(kept_.back());
        kept_.pop_back();
      }
      lock.Unlock();
      drop.clear();
      lock.Lock();
    }
    trimming_ = false;
  }

  Mutex mu_;
  std::condition_variable wake_;
  std::vector<Kept> kept_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  bool trimming_ GUARDED_BY(mu_) = false;
  bool stop_ GUARDED_BY(mu_) = false;
  // Started and joined under mu_ while the pool lives, joined without it once stop_ is set.
  std::thread trimmer_;
};

// One plan's folder bits, a pool's buffer given back when the plan ends.
class NodeBits {
 public:
  NodeBits() = default;
  NodeBits(const NodeBits&) = delete;
  NodeBits& operator=(const NodeBits&) = delete;
  ~NodeBits() { BitsPool::Shared().Give(std::move(lease_)); }

  void Take(size_t n, const std::string& key, uint64_t tree) {
    BitsPool::Shared().Give(std::move(lease_));
    lease_ = BitsPool::Shared().Take(n, key, tree);
    data_ = lease_.buf->data.get();
  }
  // The nodes whose bits the buffer held for the plan's query when taken, and those bits or'ed.
  size_t Done() const { return lease_.buf->done; }
  uint8_t Any() const { return lease_.buf->any; }
  // The plan has written the bits of every node below `done` (a shared buffer held them all).
  void Written(size_t done, uint8_t any) {
    if (lease_.shared) return;
    lease_.buf->done = done;
    lease_.buf->any = any;
  }
  uint8_t* get() const { return data_; }
  uint8_t& operator[](size_t i) const { return data_[i]; }
  explicit operator bool() const { return data_ != nullptr; }

 private:
  BitsPool::Lease lease_;
  uint8_t* data_ = nullptr;
};

}  // namespace

// What one scan asks of every row, worked out once.
struct FileRows::ScanPlan {
  std::string q;  // lower-cased query, "" for all
  std::vector<uint8_t> seg_bits;   // per piece: kKeyHit | kPathHit of its own texts
  // Per folder node: kKeyHit | kPathHit | kKeyCross | kPathCross | kDriveOk; null when no folder
  // can take part. Every entry is written by the planning step, so it starts unset.
  NodeBits node_bits;
  std::string bits_key;  // what node_bits depend on besides the table: q and the drive filter
  bool folders_take_part = false;  // some node has a bit of q: else only rows whose element holds q match
  std::array<bool, 256> head{};    // the bytes of q but its last
  FilterPlan filter;
  bool drive_bits = false;  // node_bits carry kDriveOk
  int key = 0;  // what the page is sorted by besides the path: 0 the name, 1 the size, 2 the time
};

// `tail_hit`: the row's folded last path element alone holds q.
bool FileRows::matches(uint32_t row, uint8_t flags, uint32_t folder, const ScanPlan& p, bool tail_hit) const {
  if (p.q.empty()) return true;
  const uint8_t bits = p.node_bits ? p.node_bits[folder] : 0;
  thread_local std::string suffix;
  if (!(bits & kKeyHit) && !tail_hit) {
    // Only an occurrence across the folder's end is left, and it needs the folder to end with a
    // beginning of q. Only the last |q|-1 bytes before the name take part.
    if (!(bits & kKeyCross)) return false;
    FolderSuffix(folder, Form::kKey, p.q.size() - 1, suffix);
    if (!containsAcross(suffix, FoldTailOf(row), p.q)) return false;
  }
  if (flags & kExtra) {
    const Extra& e = extras_.at(row);
    return e.lower_name.find(p.q) != std::string::npos || e.lower_path.find(p.q) != std::string::npos;
  }
  // The lower-cased name is the end of the lower-cased path, so the path's test covers both.
  if (bits & kPathHit) return true;
  if (!(flags & kLowerSide)) {
    // The lower-cased element is the folded one.
    if (tail_hit) return true;
    if (!(bits & kPathCross)) return false;
    FolderSuffix(folder, Form::kLower, p.q.size() - 1, suffix);
    return containsAcross(suffix, FoldTailOf(row), p.q);
  }
  const std::string_view lower = LowerTailOf(row);
  if (lower.find(p.q) != std::string_view::npos) return true;
  if (!(bits & kPathCross)) return false;
  FolderSuffix(folder, Form::kLower, p.q.size() - 1, suffix);
  return containsAcross(suffix, lower, p.q);
}

// Fills plan.seg_bits: one search of the pieces' texts for q marks the pieces holding it in their
// folded or lower-cased form.
void FileRows::planSegments(ScanPlan& p) const {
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
void FileRows::planNodes(ScanPlan& p) const {
  const std::string_view q = p.q;
  p.node_bits.Take(nodes_.size(), p.bits_key, tree_);
  const bool cross_any = !q.empty() && (p.head['/'] || p.head['\\'] || p.head[':']);
  if (!cross_any) return planChainNodes(p);
  thread_local std::string suffix;
  // The bits of the nodes below Done() were worked out by an earlier plan of the same query.
  uint8_t any = p.node_bits.Any();
  for (auto n = static_cast<uint32_t>(p.node_bits.Done()); n < nodes_.size(); ++n) {
    const Node& nd = nodes_[n];
    uint8_t bits = 0;
    if (nd.parent == kNone) {
      if (p.drive_bits && p.filter.drive_ok[nd.seg]) bits |= kDriveOk;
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
          FolderSuffix(nd.parent, Form::kKey, q.size() - 1, suffix);
          if (containsAcross(suffix, SegText(n, Form::kKey), q)) bits |= kKeyHit;
        }
        if ((pb & kPathCross) && !(bits & kPathHit)) {
          FolderSuffix(nd.parent, Form::kLower, q.size() - 1, suffix);
          if (containsAcross(suffix, SegText(n, Form::kLower), q)) bits |= kPathHit;
        }
        if (cross_any) {
          for (Form form : {Form::kKey, Form::kLower}) {
            const std::string_view own = SegText(n, form);
            if (own.empty() || !p.head[static_cast<unsigned char>(own.back())]) continue;
            bool ends = false;
            if (own.size() + 1 >= q.size()) {
              ends = endsWithHeadOf(own, q, p.head);
            } else {
              FolderSuffix(n, form, q.size() - 1, suffix);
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
  p.node_bits.Written(nodes_.size(), any);
  p.folders_take_part = (any & (kKeyHit | kPathHit | kKeyCross | kPathCross)) != 0;
}

// planNodes when q holds no separator and no ":": every folder's text ends with one, so none ends
// with a beginning of q and none holds q across a piece's end. A node's bits are then those of its
// root or'ed with its pieces' up the chain, which parts of the nodes work out on their own threads:
// a node whose parent lies in an earlier part reads its chain up to the root itself, or up to the
// nodes an earlier plan of the same query worked out.
void FileRows::planChainNodes(ScanPlan& p) const {
  std::vector<uint8_t> root_bits(drive_keys_.size(), 0);
  for (size_t d = 0; d < drive_keys_.size(); ++d) {
    if (p.drive_bits && p.filter.drive_ok[d]) root_bits[d] |= kDriveOk;
    if (!p.q.empty() && drive_keys_[d].find(p.q) != std::string::npos) root_bits[d] |= kKeyHit;
  }
  if (p.seg_bits.size() != segs_.size()) p.seg_bits.assign(segs_.size(), 0);  // no query: no piece holds it
  const size_t n = nodes_.size();
  const size_t start = p.node_bits.Done();
  const Workers lease(n - start, kParallelNodes);
  const size_t workers = lease.Count();
  std::vector<uint8_t> seen(workers, 0);
  inParts(n - start, workers, [&](size_t w, size_t from, size_t to) {
    const size_t begin = start + from, end = start + to;
    // Held in locals: every byte written through `bits` could otherwise be the one the compiler
    // must read each pointer back from, once per node.
    const Node* nodes = nodes_.data();
    const uint8_t* seg = p.seg_bits.data();
    const uint8_t* roots = root_bits.data();
    uint8_t* bits = p.node_bits.get();
    uint8_t any = 0;
    for (size_t i = begin; i < end; ++i) {
      const Node& nd = nodes[i];
      uint8_t b = 0;
      if (nd.parent == kNone) {
        b = roots[nd.seg];
      } else if (nd.parent >= begin || nd.parent < start) {
        b = static_cast<uint8_t>(bits[nd.parent] | seg[nd.seg]);
      } else {
        b = seg[nd.seg];
        for (uint32_t up = nd.parent;; up = nodes[up].parent) {
          if (up < start) {
            b |= bits[up];
            break;
          }
          const Node& u = nodes[up];
          if (u.parent == kNone) {
            b |= roots[u.seg];
            break;
          }
          b |= seg[u.seg];
        }
      }
      bits[i] = b;
      any |= b;
    }
    seen[w] = any;
  });
  uint8_t any = p.node_bits.Any();
  for (uint8_t b : seen) any |= b;
  p.node_bits.Written(n, any);
  p.folders_take_part = (any & (kKeyHit | kPathHit)) != 0;
}

// Appends to `out` the rows of [begin, end) whose folded last path element holds q, ascending.
void FileRows::tailHits(const ScanPlan& p, size_t begin, size_t end, std::vector<uint32_t>& out) const {
  if (begin >= end) return;
  const std::string_view q = p.q;
  const char* base = fold_tails_.data();
  const size_t stop = end < rows_.size() ? fold_at_[end] : fold_tails_.size();
  if (q.find('\0') == std::string_view::npos) {
    // No occurrence spans the NUL between two rows.
    size_t i = begin;
    for (size_t at = fold_at_[begin]; at + q.size() <= stop;) {
      const char* found = findIn(base + at, stop - at, q);
      if (found == nullptr) break;
      const size_t o = static_cast<size_t>(found - base);
      // The row holding o: hits lie a few rows apart, so the search gallops from the last one
      // instead of halving all the rows left, whose first steps would each wait on memory.
      size_t step = 1;
      while (i + step < end && fold_at_[i + step] <= o) {
        i += step;
        step *= 2;
      }
      const auto from = fold_at_.begin() + static_cast<std::ptrdiff_t>(i);
      const auto to = fold_at_.begin() + static_cast<std::ptrdiff_t>(std::min(i + step, end));
      i = static_cast<size_t>(std::upper_bound(from, to, o) - fold_at_.begin()) - 1;
      out.push_back(static_cast<uint32_t>(i));
      if (++i >= end) break;
      at = fold_at_[i];
    }
  } else {
    for (size_t i = begin; i < end; ++i)
      if (FoldTailOf(static_cast<uint32_t>(i)).find(q) != std::string_view::npos) out.push_back(static_cast<uint32_t>(i));
  }
}

// Appends the matching rows of [begin, end) to `out`, given the rows among them whose element holds
// q: per row only flags, filters and the plan's folder bits. When no folder takes part, only those
// rows can match.
void FileRows::scanRows(const ScanPlan& p, size_t begin, size_t end, const std::vector<uint32_t>& tail_hits,
                        std::vector<uint32_t>& out, std::vector<int64_t>& keys) const {
  if (begin >= end) return;
  const uint8_t* node_bits = p.drive_bits ? p.node_bits.get() : nullptr;
  // A time to sort by is taken while the row is at hand: read again by the sort, rows lying apart
  // in the table would each wait on memory once more. A size is kept as its code (pageOf).
  const auto keep = [&](uint32_t i) {
    out.push_back(i);
    if (p.key != 0) keys.push_back(p.key == 1 ? int64_t{row_marks_[i] & 0xFFFFFF} : rows_[i].mtime);
  };
  if (p.q.empty()) {
    for (auto i = static_cast<uint32_t>(begin); i < end; ++i)
      if ((rows_[i].flags & kLive) && Passes(i, p.filter, node_bits)) keep(i);
    return;
  }
  // A row can match only through its element or through a folder that holds q or ends with a
  // beginning of it (matches()). The folders' bits, read from the compact array of row folders, pick
  // those rows without reading any other; the rows picked lie apart in the table, so each is asked
  // for some rows before it is read and the waits on memory overlap.
  const std::vector<uint32_t>* picked = &tail_hits;
  std::vector<uint32_t> both;
  if (p.folders_take_part) {
    const uint8_t* bits = p.node_bits.get();
    const uint32_t* folders = row_folders_.data();
    auto i = static_cast<uint32_t>(begin);
    const auto upTo = [&](size_t stop) {
      for (; i < stop; ++i)
        if (bits[folders[i]] & (kKeyHit | kKeyCross)) both.push_back(i);
    };
    for (uint32_t hit : tail_hits) {
      upTo(hit);
      both.push_back(hit);
      i = hit + 1;
    }
    upTo(end);
    picked = &both;
  }
  // Without a filter on the row's own fields, a picked row is tested and kept by its mark and its
  // folder alone.
  const SearchFilters& f = *p.filter.f;
  const bool fields = !p.filter.ext_ok.empty() || f.MinSize > 0 || f.MaxSize > 0 || f.DateFrom > 0 || f.DateTo > 0 ||
                      (!p.filter.drive_ok.empty() && node_bits == nullptr);
  const bool drives = !p.filter.drive_ok.empty() && node_bits != nullptr;
  constexpr size_t kAhead = 16;
  const uint32_t* rows = picked->data();
  const size_t n = picked->size();
  const auto ask = [&](uint32_t i) {
    __builtin_prefetch(&row_marks_[i]);
    if (fields || p.key == 2) __builtin_prefetch(&rows_[i]);
  };
  for (size_t k = 0; k < std::min(n, kAhead); ++k) ask(rows[k]);
  size_t next = 0;  // in tail_hits
  for (size_t k = 0; k < n; ++k) {
    if (k + kAhead < n) ask(rows[k + kAhead]);
    const uint32_t i = rows[k];
    const bool tail_hit = next < tail_hits.size() && tail_hits[next] == i;
    next += tail_hit;
    const auto flags = static_cast<uint8_t>(row_marks_[i] >> 24);
    if (!(flags & kLive) || (flags & kNoise)) continue;
    const uint32_t folder = row_folders_[i];
    if (fields ? !Passes(i, p.filter, node_bits) : drives && !(node_bits[folder] & kDriveOk)) continue;
    if (matches(i, flags, folder, p, tail_hit)) keep(i);
  }
}

// The plan of one scan for plan.q: the filters, the pieces that hold q and, when some folder can take part (a
// piece or drive key holds q, a folder may end with a beginning of q, or a drive filter), the
// folders' bits.
void FileRows::planScan(const SearchFilters& filters, ScanPlan& plan) const {
  PlanFilters(&filters, plan.filter);
  plan.drive_bits = !filters.Drives.empty();
  if (!plan.q.empty()) {
    for (size_t i = 0; i + 1 < plan.q.size(); ++i) plan.head[static_cast<unsigned char>(plan.q[i])] = true;
    planSegments(plan);
  }
  bool folders = plan.drive_bits || (!plan.q.empty() && (plan.head['/'] || plan.head['\\'] || plan.head[':']));
  for (size_t i = 0; !folders && i < plan.seg_bits.size(); ++i) folders = plan.seg_bits[i] != 0;
  for (size_t d = 0; !folders && !plan.q.empty() && d < drive_keys_.size(); ++d)
    folders = drive_keys_[d].find(plan.q) != std::string::npos;
  if (!folders) return;
  // Sized, so that no query and drive filter names another's.
  plan.bits_key = std::to_string(plan.q.size()) + ":" + plan.q;
  if (plan.drive_bits) {
    for (const auto& d : filters.Drives) plan.bits_key += "," + std::to_string(d.size()) + ":" + d;
  }
  planNodes(plan);
}

// Every matching row, ascending; a large table is scanned in even parts on a few threads.
std::vector<uint32_t> FileRows::matchingRows(const ScanPlan& plan, std::vector<int64_t>& keys) const {
  const size_t n = rows_.size();
  const Workers lease(n, kParallelRows);
  const size_t workers = lease.Count();
  std::vector<std::vector<uint32_t>> parts(workers);
  std::vector<std::vector<int64_t>> part_keys(workers);
  inParts(n, workers, [&](size_t w, size_t b, size_t e) {
    std::vector<uint32_t> hits;
    if (!plan.q.empty()) tailHits(plan, b, e, hits);
    scanRows(plan, b, e, hits, parts[w], part_keys[w]);
  });
  if (workers == 1) {
    keys = std::move(part_keys[0]);
    return std::move(parts[0]);
  }
  size_t total = 0;
  for (const auto& p : parts) total += p.size();
  std::vector<uint32_t> hits;
  hits.reserve(total);
  for (const auto& p : parts) hits.insert(hits.end(), p.begin(), p.end());
  if (plan.key != 0) {
    keys.reserve(total);
    for (const auto& k : part_keys) keys.insert(keys.end(), k.begin(), k.end());
  }
  return hits;
}

// The hits that may be among the first `end` by size (of `codes`, their SizeCode), with their
// sizes: those whose code's group (its top 12 bits) is not behind the group in which the first
// `end` codes end. A hit behind it has at least `end` hits of larger codes, so of larger sizes,
// before it. Only these hits' rows are read, each lying anywhere in the table.
std::vector<FileRows::Keyed> FileRows::sizesAhead(const std::vector<uint32_t>& hits, const std::vector<int64_t>& codes,
                                                  bool asc, size_t end) const {
  constexpr int kShift = 12, kGroups = 1 << 12;
  static_assert(kShift + 12 == 24);
  int last = asc ? kGroups - 1 : 0;  // every group
  if (end < hits.size()) {
    std::array<uint32_t, kGroups> count{};
    for (const int64_t c : codes) ++count[static_cast<size_t>(c >> kShift)];
    size_t seen = 0;
    for (int g = asc ? 0 : kGroups - 1; g >= 0 && g < kGroups; g += asc ? 1 : -1) {
      seen += count[static_cast<size_t>(g)];
      if (seen >= end) {
        last = g;
        break;
      }
    }
  }
  std::vector<uint32_t> taken;
  for (size_t i = 0; i < hits.size(); ++i) {
    const auto g = static_cast<int>(codes[i] >> kShift);
    if (asc ? g <= last : g >= last) taken.push_back(hits[i]);
  }
  std::vector<Keyed> out(taken.size());
  constexpr size_t kAhead = 16;
  for (size_t k = 0; k < std::min(taken.size(), kAhead); ++k) __builtin_prefetch(&rows_[taken[k]]);
  for (size_t k = 0; k < taken.size(); ++k) {
    if (k + kAhead < taken.size()) __builtin_prefetch(&rows_[taken[k + kAhead]]);
    out[k] = Keyed{rows_[taken[k]].size, taken[k]};
  }
  return out;
}

// The page [offset, offset + limit) of `hits` in the store's scan order.
SearchPage FileRows::pageOf(std::vector<uint32_t>& hits, const std::vector<int64_t>& keys, std::string_view sort_by,
                            std::string_view sort_order, int64_t limit, int64_t offset) const {
  const bool asc = sort_order == "asc";
  const int by = sort_by == "name" ? 0 : (sort_by == "size" ? 1 : 2);
  auto less = [&](uint32_t ia, uint32_t ib) {
    const int c = NameOf(ia).compare(NameOf(ib));
    if (c != 0) return asc ? c < 0 : c > 0;
    return ComparePaths(ia, ib) < 0;
  };
  SearchPage page;
  page.total = static_cast<int64_t>(hits.size());
  const int64_t start = std::clamp<int64_t>(offset, 0, page.total);
  const int64_t end = std::clamp<int64_t>(start + std::max<int64_t>(limit, 0), 0, page.total);
  if (end <= start) return page;
  // The order is total (the path, then the drive, decide every tie), so sorting only the first
  // `end` rows gives the same page as sorting all of them stably.
  if (by == 0) {
    std::partial_sort(hits.begin(), hits.begin() + end, hits.end(), less);
  } else {
    // The sort reads the sizes or times the scan took (`keys`, one per hit): its own comparisons
    // would each wait on a row anywhere in the table.
    std::vector<Keyed> keyed;
    if (by == 1) {
      keyed = sizesAhead(hits, keys, asc, static_cast<size_t>(end));
    } else {
      keyed.resize(hits.size());
      for (size_t i = 0; i < hits.size(); ++i) keyed[i] = Keyed{keys[i], hits[i]};
    }
    std::partial_sort(keyed.begin(), keyed.begin() + end, keyed.end(), [&](const Keyed& a, const Keyed& b) {
      if (a.key != b.key) return asc ? a.key < b.key : a.key > b.key;
      return ComparePaths(a.row, b.row) < 0;
    });
    for (int64_t i = start; i < end; ++i) hits[static_cast<size_t>(i)] = keyed[static_cast<size_t>(i)].row;
  }
  page.files.reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) page.files.push_back(InfoOf(hits[static_cast<size_t>(i)]));
  return page;
}

Result<SearchPage> FileRows::Scan(const Context& ctx, std::string_view query, const SearchFilters& filters,
                                  std::string_view sort_by, std::string_view sort_order, int64_t limit,
                                  int64_t offset) const {
  ScanPlan plan;
  plan.q = text::ToLower(query);
  if (!plan.q.empty() && !MayOccur(plan.q)) return SearchPage{};
  planScan(filters, plan);
  plan.key = sort_by == "name" ? 0 : (sort_by == "size" ? 1 : 2);
  std::vector<int64_t> keys;
  std::vector<uint32_t> hits = matchingRows(plan, keys);
  TRY(ctx.Err());
  return pageOf(hits, keys, sort_by, sort_order, limit, offset);
}

}  // namespace pelora::storage
