#include "storage/database/sorted_load.h"

#include <algorithm>
#include <cerrno>
#include <cstdio>
#include <cstring>
#include <filesystem>
#include <memory>
#include <numeric>
#include <queue>
#include <system_error>

#include <fmt/format.h>
#include <rocksdb/env.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_writer.h>
#include <rocksdb/convenience.h>
#include <rocksdb/table.h>

#include "storage/database/db.h"

namespace pelora::storage {

namespace fs = std::filesystem;

namespace {

constexpr size_t kIoBuffer = 1 << 20;
constexpr size_t kMergeBuffers = 8 << 20;
constexpr size_t kSamplesPerRun = 64;

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

// The length of the common beginning of `a` and `b`, compared eight bytes at a time.
size_t sharedPrefix(std::string_view a, std::string_view b) {
  const size_t limit = std::min(a.size(), b.size());
  size_t n = 0;
  for (; n + 8 <= limit; n += 8) {
    uint64_t x = 0, y = 0;
    std::memcpy(&x, a.data() + n, 8);
    std::memcpy(&y, b.data() + n, 8);
    if (x != y) break;
  }
  while (n < limit && a[n] == b[n]) ++n;
  return n;
}

void putVarint(std::string& out, size_t v) {
  while (v >= 0x80) {
    out.push_back(static_cast<char>((v & 0x7f) | 0x80));
    v >>= 7;
  }
  out.push_back(static_cast<char>(v));
}

// A run on disk: its keys in ascending order, each as the length it shares with the key before, the
// length of the rest and the rest's bytes. Neighbouring keys share most of their bytes, so a run is
// a fraction of its keys' size.
class RunReader {
 public:
  RunReader(const std::string& path, size_t buffer) : f_(std::fopen(path.c_str(), "rb")), buf_(buffer) {
    if (f_) std::setvbuf(f_.get(), buf_.data(), _IOFBF, buf_.size());
  }
  bool Opened() const { return f_ != nullptr; }
  // The next key into Key(); false at the end or on a bad run (then Bad()).
  bool Next() {
    size_t shared = 0, rest = 0;
    if (!varint(&shared, true)) return false;
    if (!varint(&rest, false) || shared > key_.size()) return bad();
    key_.resize(shared + rest);
    if (rest > 0 && fread_unlocked(key_.data() + shared, 1, rest, f_.get()) != rest) return bad();
    return true;
  }
  const std::string& Key() const { return key_; }
  bool Bad() const { return bad_ || (f_ && std::ferror(f_.get())); }

 private:
  bool bad() {
    bad_ = true;
    return false;
  }
  bool varint(size_t* v, bool may_end) {
    *v = 0;
    for (int shift = 0; shift < 64; shift += 7) {
      const int c = getc_unlocked(f_.get());  // one thread reads a run
      if (c == EOF) return shift == 0 && may_end ? false : bad();
      *v |= static_cast<size_t>(c & 0x7f) << shift;
      if ((c & 0x80) == 0) return true;
    }
    return bad();
  }

  File f_;
  std::vector<char> buf_;
  std::string key_;
  bool bad_ = false;
};

// The tables take the store's block format with zstd (LZ4 or plain when the library lacks it) and
// without a filter: the loaded keys are read in ranges, never looked up one by one. They are most of
// the store on disk and written once, so their blocks are compressed as the store's own are. Their
// index is what a table costs in memory, both while it is written (the writer holds it whole until
// the file ends) and for as long as the store has the file open: neighbouring keys share most of
// their bytes, so index entries share prefixes in runs of 16, and 64 KB blocks (ranges are read
// anyway) make a sixteenth of the entries and compress better. Inside a block a key is stored as
// what it adds to the one before, written whole only every 128 keys: runs of one word's paths then
// cost little more than their last folders and names, before compression (a tenth less on disk than
// 32 KB blocks with a whole key every 16, and quicker to write).
rocksdb::Options tableOptions() {
  rocksdb::Options o;
  const auto supported = rocksdb::GetSupportedCompressions();
  const bool zstd = std::find(supported.begin(), supported.end(), rocksdb::kZSTD) != supported.end();
  const bool lz4 = std::find(supported.begin(), supported.end(), rocksdb::kLZ4Compression) != supported.end();
  o.compression = zstd ? rocksdb::kZSTD : lz4 ? rocksdb::kLZ4Compression : rocksdb::kNoCompression;
  o.compression_opts.level = 3;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = 64 << 10;
  t.block_restart_interval = 128;
  t.index_block_restart_interval = 16;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
}

// The order of the joined texts a1 + a2 and b1 + b2, as their bytes compare (unsigned).
// The length of the common beginning of a1 followed by a2 and b1 followed by b2.
size_t sharedJoined(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  size_t n = 0;
  while (true) {
    if (a1.empty()) std::swap(a1, a2);
    if (b1.empty()) std::swap(b1, b2);
    if (a1.empty() || b1.empty()) return n;
    const size_t m = sharedPrefix(a1, b1);
    n += m;
    if (m < a1.size() && m < b1.size()) return n;
    a1.remove_prefix(m);
    b1.remove_prefix(m);
  }
}

int compareJoined(std::string_view a1, std::string_view a2, std::string_view b1, std::string_view b2) {
  while (true) {
    if (a1.empty()) std::swap(a1, a2);
    if (b1.empty()) std::swap(b1, b2);
    if (a1.empty() || b1.empty()) return a1.empty() ? (b1.empty() ? 0 : -1) : 1;
    const size_t n = std::min(a1.size(), b1.size());
    if (const int c = std::memcmp(a1.data(), b1.data(), n); c != 0) return c;
    a1.remove_prefix(n);
    b1.remove_prefix(n);
  }
}

}  // namespace

SortedKeyLoad::SortedKeyLoad(DB& db, SortedKeyLoadOptions options)
    : db_(db), options_(options), dir_((fs::path(db.Path()) / "bulk-load.tmp").string()) {
  options_.run_bytes = std::clamp<size_t>(options_.run_bytes, 1, size_t{1} << 31);
  options_.max_run_bytes = std::clamp<size_t>(options_.max_run_bytes, options_.run_bytes, size_t{1} << 31);
  options_.grow_after_runs = std::max<size_t>(options_.grow_after_runs, 1);
  run_limit_ = options_.run_bytes;
  std::error_code ec;
  fs::remove_all(dir_, ec);
  fs::create_directories(dir_, ec);
  if (ec) failed_ = Error::New(fmt::format("write sorted run: create {}: {}", dir_, ec.message()));
}

SortedKeyLoad::~SortedKeyLoad() {
  if (writer_.joinable()) writer_.join();
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Status SortedKeyLoad::Add(std::initializer_list<std::string_view> group, std::string_view rest) {
  if (failed_) return Fail(*failed_);
  Gathered& g = *filling_;
  scratch_.clear();
  for (std::string_view p : group) scratch_.append(p);
  auto [it, fresh] = g.group_ids.try_emplace(scratch_, static_cast<uint32_t>(g.groups.size()));
  if (fresh) {
    g.groups.push_back(it->first);  // a node's key never moves
    g.group_bytes += it->first.size();
  }
  // Reserved once for the whole run (only what is written becomes resident), so that gathering
  // never copies what it has gathered.
  if (g.keys.capacity() < run_limit_ / sizeof(KeyRef)) {
    g.keys.reserve(run_limit_ / sizeof(KeyRef) + 1);
    g.rests.reserve(run_limit_ / sizeof(g.rests[0]) + 1);
    g.rest_bytes.reserve(run_limit_ + (64 << 10));
  }
  if (g.rests.empty() || g.Rest(KeyRef{0, static_cast<uint32_t>(g.rests.size() - 1)}) != rest) {
    g.rests.emplace_back(static_cast<uint32_t>(g.rest_bytes.size()), static_cast<uint32_t>(rest.size()));
    g.rest_bytes.append(rest);
  }
  g.keys.push_back(KeyRef{it->second, static_cast<uint32_t>(g.rests.size() - 1)});
  if (g.Bytes() >= run_limit_) return spill();
  return Ok();
}

Status SortedKeyLoad::AddViews(std::span<const KeyView> keys) {
  // Where a group's bytes lie in the caller's memory, and its id in the run being gathered: most
  // of a batch's keys share their groups (a folder's segments, with every file in it) and their
  // rests (a record's path, with every token of it) as the same bytes, which are then hashed and
  // compared once. A run that ends empties what is known of it.
  struct Seen {
    const char* at = nullptr;
    size_t len = 0;
    uint32_t id = 0;
  };
  constexpr size_t kSeenBits = 9;
  std::vector<Seen> seen(size_t{1} << kSeenBits);
  size_t run = runs_.size();
  std::string_view last_rest;  // the rest the run's last rest was checked against
  for (const KeyView& key : keys) {
    if (failed_) return Fail(*failed_);
    if (runs_.size() != run) {
      std::fill(seen.begin(), seen.end(), Seen{});
      last_rest = {};
      run = runs_.size();
    }
    Gathered& g = *filling_;
    Seen& s = seen[(reinterpret_cast<uintptr_t>(key.group.data()) * 0x9E3779B97F4A7C15ull) >> (64 - kSeenBits)];
    if (s.at == nullptr || s.at != key.group.data() || s.len != key.group.size()) {
      scratch_.assign(key.group);
      auto [it, fresh] = g.group_ids.try_emplace(scratch_, static_cast<uint32_t>(g.groups.size()));
      if (fresh) {
        g.groups.push_back(it->first);
        g.group_bytes += it->first.size();
      }
      s = Seen{key.group.data(), key.group.size(), it->second};
    }
    if (g.keys.capacity() < run_limit_ / sizeof(KeyRef)) {
      g.keys.reserve(run_limit_ / sizeof(KeyRef) + 1);
      g.rests.reserve(run_limit_ / sizeof(g.rests[0]) + 1);
      g.rest_bytes.reserve(run_limit_ + (64 << 10));
    }
    const bool same_rest = !g.rests.empty() && last_rest.data() != nullptr && key.rest.data() == last_rest.data() && key.rest.size() == last_rest.size();
    if (!same_rest && (g.rests.empty() || g.Rest(KeyRef{0, static_cast<uint32_t>(g.rests.size() - 1)}) != key.rest)) {
      g.rests.emplace_back(static_cast<uint32_t>(g.rest_bytes.size()), static_cast<uint32_t>(key.rest.size()));
      g.rest_bytes.append(key.rest);
    }
    last_rest = key.rest;
    g.keys.push_back(KeyRef{s.id, static_cast<uint32_t>(g.rests.size() - 1)});
    if (g.Bytes() >= run_limit_) TRY(spill());
  }
  return Ok();
}

// Orders keys by group rank, then rest rank, each below its bound: a counting sort by rest, then a
// stable one by group, where comparisons would cost a logarithm more. Keys of equal ranks are
// equal, so the order is the one any sort gives.
void SortedKeyLoad::sortByRanks(std::vector<KeyRef>& keys, uint32_t groups, uint32_t rests) {
  std::vector<KeyRef> by_rest(keys.size());
  std::vector<uint32_t> at(size_t{std::max(groups, rests)} + 1);
  const auto pass = [&](const std::vector<KeyRef>& from, std::vector<KeyRef>& to, uint32_t bound, auto rank) {
    std::fill(at.begin(), at.begin() + bound + 1, 0u);
    for (const KeyRef& k : from) ++at[rank(k) + 1];
    for (uint32_t r = 0; r < bound; ++r) at[r + 1] += at[r];
    for (const KeyRef& k : from) to[at[rank(k)]++] = k;
  };
  pass(keys, by_rest, rests, [](KeyRef k) { return k.rest; });
  pass(by_rest, keys, groups, [](KeyRef k) { return k.group; });
}

// What the gathered keys hold in memory, a group counted with its map node.
size_t SortedKeyLoad::Gathered::Bytes() const {
  return rest_bytes.size() + rests.size() * sizeof(rests[0]) + keys.size() * sizeof(KeyRef) + group_bytes +
         groups.size() * 64;
}

void SortedKeyLoad::Gathered::Join(KeyRef k, std::string& out) const {
  out.assign(Group(k));
  out.append(Rest(k));
}

void SortedKeyLoad::Gathered::Clear() {
  rest_bytes.clear();
  rests.clear();
  keys.clear();
  group_ids.clear();
  groups.clear();
  group_bytes = 0;
}

// Sorts the gathered keys into key order and drops the repeated ones. A key's order is its group's
// order, then its rest's, unless its group begins another group (groups end with ':', so only a
// name's token "path" or a ':' inside a token or segment makes one): the groups and the distinct
// rests are each sorted once, and the keys by the two ranks, whole numbers compared instead of long
// shared paths. Then the keys of each group that begins others, and of those others, are sorted
// again by their joined bytes.
void SortedKeyLoad::Gathered::Sort() {
  std::vector<uint32_t> group_order(groups.size());
  std::vector<uint32_t> group_rank(groups.size());
  std::vector<uint32_t> rest_order(rests.size());
  std::vector<uint32_t> rest_rank(rests.size());
  std::iota(group_order.begin(), group_order.end(), 0u);
  std::sort(group_order.begin(), group_order.end(), [&](uint32_t x, uint32_t y) { return groups[x] < groups[y]; });
  for (uint32_t r = 0; r < group_order.size(); ++r) group_rank[group_order[r]] = r;
  // The distinct rests in order; equal rests (a path added again apart from its first keys) share a rank.
  std::iota(rest_order.begin(), rest_order.end(), 0u);
  const auto rest = [&](uint32_t i) { return Rest(KeyRef{0, i}); };
  std::sort(rest_order.begin(), rest_order.end(), [&](uint32_t x, uint32_t y) { return rest(x) < rest(y); });
  uint32_t ranks = 0;
  for (size_t i = 0; i < rest_order.size(); ++i) {
    if (i > 0 && rest(rest_order[i]) != rest(rest_order[i - 1])) ++ranks;
    rest_rank[rest_order[i]] = ranks;
    rest_order[ranks] = rest_order[i];  // the rank's first rest stands for it
  }
  const auto code = [](KeyRef k) { return (uint64_t{k.group} << 32) | k.rest; };
  for (KeyRef& k : keys) k = KeyRef{group_rank[k.group], rest_rank[k.rest]};
  sortByRanks(keys, static_cast<uint32_t>(groups.size()), ranks + 1);
  keys.erase(std::unique(keys.begin(), keys.end(),
                                    [&](KeyRef a, KeyRef b) { return code(a) == code(b); }),
                        keys.end());
  // The stretches of groups that begin with the stretch's first group: the ranks [first, last], and
  // whether a group after the first begins the one after it as well.
  struct Stretch {
    uint32_t first, last;
    bool inner;
  };
  std::vector<Stretch> nested;
  for (uint32_t r = 0; r + 1 < group_order.size();) {
    const std::string_view root = groups[group_order[r]];
    Stretch st{r, r, false};
    while (st.last + 1 < group_order.size() && groups[group_order[st.last + 1]].starts_with(root)) {
      ++st.last;
      st.inner = st.inner || (st.last > r + 1 && groups[group_order[st.last]].starts_with(groups[group_order[st.last - 1]]));
    }
    if (st.last > r) nested.push_back(st);
    r = st.last + 1;
  }
  for (KeyRef& k : keys) k = KeyRef{group_order[k.group], rest_order[k.rest]};
  if (nested.empty()) return;
  const auto joinedLess = [&](KeyRef a, KeyRef b) {
    return compareJoined(Group(a), Rest(a), Group(b), Rest(b)) < 0;
  };
  for (const Stretch& st : nested) {
    // The keys are in rank order, so each stretch's keys lie together, the first group's first.
    const auto rank = [&](KeyRef k) { return group_rank[k.group]; };
    const auto from = std::partition_point(keys.begin(), keys.end(),
                                           [&](KeyRef k) { return rank(k) < st.first; });
    const auto to = std::partition_point(from, keys.end(), [&](KeyRef k) { return rank(k) <= st.last; });
    // Without a group inside that begins another, the keys after the first group's are in order
    // already (as two groups that do not begin one another order their keys), and so are the first
    // group's: merging the two orders them all.
    if (st.inner) {
      std::sort(from, to, joinedLess);
    } else {
      const auto mid = std::partition_point(from, to, [&](KeyRef k) { return rank(k) == st.first; });
      std::inplace_merge(from, mid, to, joinedLess);
    }
  }
  // Only keys of different groups of one stretch can still be equal, and then they lie side by side.
  keys.erase(std::unique(keys.begin(), keys.end(),
                                    [&](KeyRef a, KeyRef b) {
                                      return a.group != b.group &&
                                             compareJoined(Group(a), Rest(a), Group(b), Rest(b)) == 0;
                                    }),
                        keys.end());
}

std::optional<Error> SortedKeyLoad::writeRun(Gathered& g, const std::string& path, std::vector<std::string>& samples) {
  g.Sort();
  for (size_t i = 0; i < kSamplesPerRun && !g.keys.empty(); ++i) {
    samples.emplace_back();
    g.Join(g.keys[i * g.keys.size() / kSamplesPerRun], samples.back());
  }
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) return Error::New(fmt::format("write sorted run: open {}: {}", path, std::strerror(errno)));
  std::string out;
  out.reserve(kIoBuffer + 4096);
  // Each key is written from its group and its rest where they lie, never put together: a run's
  // keys are mostly a group's, one after another, and share that group and much of their paths.
  std::string_view prev_group, prev_rest;
  bool ok = true;
  for (const KeyRef k : g.keys) {
    const std::string_view group = g.Group(k), rest = g.Rest(k);
    const size_t shared = group.data() == prev_group.data() && group.size() == prev_group.size()
                              ? group.size() + sharedPrefix(prev_rest, rest)
                              : sharedJoined(prev_group, prev_rest, group, rest);
    putVarint(out, shared);
    putVarint(out, group.size() + rest.size() - shared);
    if (shared < group.size()) {
      out.append(group.substr(shared));
      out.append(rest);
    } else {
      out.append(rest.substr(shared - group.size()));
    }
    prev_group = group;
    prev_rest = rest;
    if (out.size() >= kIoBuffer) {
      ok = ok && std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
      out.clear();
    }
  }
  ok = ok && std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
  ok = std::fclose(f.release()) == 0 && ok;
  g.Clear();
  if (!ok) return Error::New(fmt::format("write sorted run: {}: {}", path, std::strerror(errno)));
  return std::nullopt;
}

Status SortedKeyLoad::waitSpill() {
  if (writer_.joinable()) writer_.join();
  if (write_failed_ && !failed_) failed_ = write_failed_;
  if (failed_) return Fail(*failed_);
  return Ok();
}

Status SortedKeyLoad::spill() {
  TRY(waitSpill());
  runs_.push_back(fmt::format("{}/run-{:05}", dir_, runs_.size()));
  spilled_bytes_ += filling_->Bytes();
  // The space grows (empty, so nothing is copied) only once the next run is to be larger.
  run_limit_ = std::clamp<size_t>(spilled_bytes_ / options_.grow_after_runs, options_.run_bytes, options_.max_run_bytes);
  std::swap(filling_, writing_);
  writer_ = std::thread([this, &g = *writing_, path = runs_.back()] { write_failed_ = writeRun(g, path, samples_); });
  return Ok();
}

Status SortedKeyLoad::Finish() {
  TRY(waitSpill());
  // With runs on disk, the keys still in memory become one more run: the merge then holds read
  // buffers only, not a whole run's gathering space beside the table writer.
  if (!runs_.empty() && !filling_->keys.empty()) {
    TRY(spill());
    TRY(waitSpill());
  }
  *writing_ = Gathered();
  Gathered& memory = *filling_;
  memory.rest_bytes.shrink_to_fit();
  memory.rests.shrink_to_fit();
  memory.keys.shrink_to_fit();
  memory.Sort();

  // Writing the tables (their blocks built and compressed) costs twice what merging the runs does:
  // with several ranges each thread does both for its own, and the ranges' files never overlap.
  const std::vector<std::string> bounds = rangeBounds();
  const size_t parts = bounds.size() + 1;
  // The runs' read buffers share a bound, so that a large load merges in as little memory as a small.
  const size_t buffer =
      std::clamp<size_t>(kMergeBuffers / std::max<size_t>(runs_.size() * parts, 1), 32 << 10, kIoBuffer);
  std::vector<Merged> merged(parts);
  {
    std::vector<std::thread> threads;
    for (size_t p = 1; p < parts; ++p) {
      threads.emplace_back([&, p] {
        merged[p] = mergeRange(memory, bounds[p - 1], p < bounds.size() ? bounds[p] : std::string(), p, buffer);
      });
    }
    merged[0] = mergeRange(memory, std::string(), bounds.empty() ? std::string() : bounds[0], 0, buffer);
    for (auto& t : threads) t.join();
  }
  for (auto& m : merged) {
    // Every file written goes with the load's folder, ingested or not.
    tables_.insert(tables_.end(), m.tables.begin(), m.tables.end());
    keys_ += m.keys;
  }
  for (auto& m : merged)
    if (m.failed) return Fail(*m.failed);
  for (const auto& path : runs_) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  memory = Gathered();
  files_ = tables_.size();
  if (tables_.empty()) return Ok();
  if (auto s = db_.IngestTableFiles(tables_); !s) return Fail(Error::WithCause(fmt::format("ingest table files: {}", s.error().Text()), s.error()));
  tables_.clear();
  return Ok();
}

std::vector<std::string> SortedKeyLoad::rangeBounds() {
  std::vector<std::string> bounds;
  // Only runs on disk are split (the keys in memory are a load too small to be worth it).
  if (options_.merge_threads <= 1 || runs_.size() < 2 || !filling_->keys.empty()) return bounds;
  std::sort(samples_.begin(), samples_.end());
  samples_.erase(std::unique(samples_.begin(), samples_.end()), samples_.end());
  const size_t parts = std::min(options_.merge_threads, samples_.size() / 8);
  for (size_t p = 1; p < parts; ++p) bounds.push_back(samples_[p * samples_.size() / parts]);
  bounds.erase(std::unique(bounds.begin(), bounds.end()), bounds.end());
  samples_.clear();
  return bounds;
}

SortedKeyLoad::Merged SortedKeyLoad::mergeRange(const Gathered& memory, const std::string& lo, const std::string& hi,
                                                size_t part, size_t buffer) const {
  Merged out;
  const auto failf = [&](std::string text) {
    out.failed = Error::New(std::move(text));
    return std::move(out);
  };
  // Sources: each run on disk, then the keys still in memory (the last run, never written).
  std::vector<std::unique_ptr<RunReader>> readers;
  for (const auto& path : runs_) {
    auto r = std::make_unique<RunReader>(path, buffer);
    if (!r->Opened()) return failf(fmt::format("read sorted run: open {}: {}", path, std::strerror(errno)));
    readers.push_back(std::move(r));
  }
  const size_t memory_source = readers.size();
  size_t memory_at = 0;
  std::string memory_key;  // the key of memory.keys[memory_at]
  const auto inRange = [&](std::string_view key) { return hi.empty() || key < std::string_view(hi); };
  if (!memory.keys.empty()) memory.Join(memory.keys[0], memory_key);
  const auto current = [&](size_t i) -> std::string_view {
    return i == memory_source ? std::string_view(memory_key) : std::string_view(readers[i]->Key());
  };
  const auto advance = [&](size_t i) -> bool {
    if (i != memory_source) return readers[i]->Next();
    if (++memory_at >= memory.keys.size()) return false;
    memory.Join(memory.keys[memory_at], memory_key);
    return true;
  };
  const auto later = [&](size_t x, size_t y) { return current(x) > current(y); };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < readers.size(); ++i) {
    // A range after the first skips the keys before it: reading a run costs little beside writing.
    bool more = readers[i]->Next();
    while (more && !lo.empty() && std::string_view(readers[i]->Key()) < std::string_view(lo)) more = readers[i]->Next();
    if (readers[i]->Bad()) return failf(fmt::format("read sorted run: {}", runs_[i]));
    if (more && inRange(readers[i]->Key())) heap.push(i);
  }
  if (!memory.keys.empty()) heap.push(memory_source);

  const rocksdb::Options options = tableOptions();
  std::unique_ptr<rocksdb::SstFileWriter> writer;
  const auto rocksError = [&](std::string_view what, const rocksdb::Status& s) {
    return failf(fmt::format("{}: {}", what, s.ToString()));
  };
  std::string last;
  bool any = false;
  while (!heap.empty()) {
    const size_t i = heap.top();
    heap.pop();
    const std::string_view key = current(i);
    if (!any || key != last) {
      if (writer && writer->FileSize() >= options_.file_bytes) {
        const auto s = writer->Finish();
        writer.reset();
        if (!s.ok()) return rocksError("write table file", s);
      }
      if (!writer) {
        writer = std::make_unique<rocksdb::SstFileWriter>(rocksdb::EnvOptions(), options);
        out.tables.push_back(fmt::format("{}/table-{:02}-{:05}.sst", dir_, part, out.tables.size()));
        if (const auto s = writer->Open(out.tables.back()); !s.ok()) return rocksError("write table file", s);
      }
      if (const auto s = writer->Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice()); !s.ok())
        return rocksError("write table file", s);
      last.assign(key);
      any = true;
      ++out.keys;
    }
    if (advance(i) && inRange(current(i))) heap.push(i);
    if (i != memory_source && readers[i]->Bad()) return failf(fmt::format("read sorted run: {}", runs_[i]));
  }
  if (writer) {
    const auto s = writer->Finish();
    writer.reset();
    if (!s.ok()) return rocksError("write table file", s);
  }
  return out;
}

}  // namespace pelora::storage
