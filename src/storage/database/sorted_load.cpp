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

struct FileCloser {
  void operator()(std::FILE* f) const {
    if (f) std::fclose(f);
  }
};
using File = std::unique_ptr<std::FILE, FileCloser>;

std::string_view spanOf(const std::string& arena, std::pair<uint32_t, uint32_t> s) {
  return std::string_view(arena).substr(s.first, s.second);
}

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
// their bytes, so index entries share prefixes in runs of 16, and 32 KB blocks (ranges are read
// anyway) make an eighth of the entries and compress better.
rocksdb::Options tableOptions() {
  rocksdb::Options o;
  const auto supported = rocksdb::GetSupportedCompressions();
  const bool zstd = std::find(supported.begin(), supported.end(), rocksdb::kZSTD) != supported.end();
  const bool lz4 = std::find(supported.begin(), supported.end(), rocksdb::kLZ4Compression) != supported.end();
  o.compression = zstd ? rocksdb::kZSTD : lz4 ? rocksdb::kLZ4Compression : rocksdb::kNoCompression;
  o.compression_opts.level = 3;
  rocksdb::BlockBasedTableOptions t;
  t.block_size = 32 << 10;
  t.index_block_restart_interval = 16;
  o.table_factory.reset(rocksdb::NewBlockBasedTableFactory(t));
  return o;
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
  std::error_code ec;
  fs::remove_all(dir_, ec);
}

Status SortedKeyLoad::Add(std::initializer_list<std::string_view> group, std::string_view rest) {
  if (failed_) return Fail(*failed_);
  scratch_.clear();
  for (std::string_view p : group) scratch_.append(p);
  auto [it, fresh] = group_ids_.try_emplace(scratch_, static_cast<uint32_t>(groups_.size()));
  if (fresh) groups_.push_back(it->first);  // a node's key never moves
  // Reserved once for the whole run, so that gathering never copies what it has gathered.
  if (arena_.capacity() < run_limit_) arena_.reserve(run_limit_ + (64 << 10));
  const size_t start = arena_.size();
  arena_.append(scratch_).append(rest);
  spans_.emplace_back(static_cast<uint32_t>(start), static_cast<uint32_t>(arena_.size() - start));
  span_groups_.push_back(it->second);
  if (arena_.size() >= run_limit_) return spill();
  return Ok();
}

// Keys come grouped by what precedes their paths and, within a group, in the order of the paths the
// caller walks, so a stable counting sort by group usually yields the keys in order; one pass over
// each group checks it, and only a group that is not in order is sorted (a walk that hands over its
// folders in no order leaves each group a few ordered stretches). A last pass checks the whole run.
void SortedKeyLoad::sortGathered() {
  const std::string& a = arena_;
  std::vector<uint32_t> order(groups_.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  std::sort(order.begin(), order.end(), [&](uint32_t x, uint32_t y) { return groups_[x] < groups_[y]; });
  std::vector<size_t> first(groups_.size() + 1, 0);
  std::vector<uint32_t> rank(groups_.size());
  for (uint32_t r = 0; r < order.size(); ++r) rank[order[r]] = r;
  for (uint32_t g : span_groups_) ++first[rank[g] + 1];
  for (size_t r = 1; r < first.size(); ++r) first[r] += first[r - 1];
  std::vector<std::pair<uint32_t, uint32_t>> sorted(spans_.size());
  for (size_t i = 0; i < spans_.size(); ++i) sorted[first[rank[span_groups_[i]]]++] = spans_[i];
  spans_ = std::move(sorted);
  const auto less = [&a](auto x, auto y) { return spanOf(a, x) < spanOf(a, y); };
  // first[r] is now the end of the r-th group.
  for (size_t r = 0, begin = 0; r < order.size(); begin = first[r++]) {
    const auto from = spans_.begin() + static_cast<ptrdiff_t>(begin);
    const auto to = spans_.begin() + static_cast<ptrdiff_t>(first[r]);
    if (!std::is_sorted(from, to, less)) std::sort(from, to, less);
  }
  // A group whose name begins another's can interleave with it: then only the whole key orders them.
  if (!std::is_sorted(spans_.begin(), spans_.end(), less)) std::sort(spans_.begin(), spans_.end(), less);
  spans_.erase(std::unique(spans_.begin(), spans_.end(),
                           [&a](auto x, auto y) { return spanOf(a, x) == spanOf(a, y); }),
               spans_.end());
  span_groups_.clear();
  group_ids_.clear();
  groups_.clear();
}

Status SortedKeyLoad::spill() {
  sortGathered();
  const std::string path = fmt::format("{}/run-{:05}", dir_, runs_.size());
  File f(std::fopen(path.c_str(), "wb"));
  if (!f) {
    failed_ = Error::New(fmt::format("write sorted run: open {}: {}", path, std::strerror(errno)));
    return Fail(*failed_);
  }
  std::string out;
  out.reserve(kIoBuffer + 4096);
  std::string_view prev;
  bool ok = true;
  for (const auto& s : spans_) {
    const std::string_view key = spanOf(arena_, s);
    const size_t shared = sharedPrefix(prev, key);
    putVarint(out, shared);
    putVarint(out, key.size() - shared);
    out.append(key.substr(shared));
    prev = key;
    if (out.size() >= kIoBuffer) {
      ok = ok && std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
      out.clear();
    }
  }
  ok = ok && std::fwrite(out.data(), 1, out.size(), f.get()) == out.size();
  ok = std::fclose(f.release()) == 0 && ok;
  if (!ok) {
    failed_ = Error::New(fmt::format("write sorted run: {}: {}", path, std::strerror(errno)));
    return Fail(*failed_);
  }
  runs_.push_back(path);
  spilled_bytes_ += arena_.size();
  // The arena grows (empty, so nothing is copied) only once the next run is to be larger.
  run_limit_ = std::clamp<size_t>(spilled_bytes_ / options_.grow_after_runs, options_.run_bytes, options_.max_run_bytes);
  arena_.clear();
  spans_.clear();
  return Ok();
}

Status SortedKeyLoad::Finish() {
  if (failed_) return Fail(*failed_);
  // With runs on disk, the keys still in memory become one more run: the merge then holds read
  // buffers only, not a whole run's gathering space beside the table writer.
  if (!runs_.empty() && !spans_.empty()) TRY(spill());
  arena_.shrink_to_fit();
  spans_.shrink_to_fit();
  span_groups_.shrink_to_fit();
  sortGathered();

  // Sources: each run on disk, then the keys still in memory (the last run, never written).
  // The runs' read buffers share a bound, so that a large load merges in as little memory as a small.
  const size_t buffer = std::clamp<size_t>(kMergeBuffers / std::max<size_t>(runs_.size(), 1), 64 << 10, kIoBuffer);
  std::vector<std::unique_ptr<RunReader>> readers;
  for (const auto& path : runs_) {
    auto r = std::make_unique<RunReader>(path, buffer);
    if (!r->Opened()) return Failf("read sorted run: open {}: {}", path, std::strerror(errno));
    readers.push_back(std::move(r));
  }
  const size_t memory_source = readers.size();
  size_t memory_at = 0;
  const auto current = [&](size_t i) -> std::string_view {
    return i == memory_source ? spanOf(arena_, spans_[memory_at]) : std::string_view(readers[i]->Key());
  };
  const auto advance = [&](size_t i) -> bool {
    if (i == memory_source) return ++memory_at < spans_.size();
    return readers[i]->Next();
  };
  const auto later = [&](size_t x, size_t y) { return current(x) > current(y); };
  std::priority_queue<size_t, std::vector<size_t>, decltype(later)> heap(later);
  for (size_t i = 0; i < readers.size(); ++i) {
    if (readers[i]->Next()) heap.push(i);
    if (readers[i]->Bad()) return Failf("read sorted run: {}", runs_[i]);
  }
  if (!spans_.empty()) heap.push(memory_source);

  const rocksdb::Options options = tableOptions();
  std::unique_ptr<rocksdb::SstFileWriter> writer;
  const auto rocksError = [](std::string_view what, const rocksdb::Status& s) {
    return Error::New(fmt::format("{}: {}", what, s.ToString()));
  };
  const auto closeTable = [&]() -> Status {
    if (!writer) return Ok();
    const auto s = writer->Finish();
    writer.reset();
    if (!s.ok()) return Fail(rocksError("write table file", s));
    return Ok();
  };
  std::string last;
  bool any = false;
  while (!heap.empty()) {
    const size_t i = heap.top();
    heap.pop();
    const std::string_view key = current(i);
    if (!any || key != last) {
      if (writer && writer->FileSize() >= options_.file_bytes) TRY(closeTable());
      if (!writer) {
        writer = std::make_unique<rocksdb::SstFileWriter>(rocksdb::EnvOptions(), options);
        tables_.push_back(fmt::format("{}/table-{:05}.sst", dir_, tables_.size()));
        if (const auto s = writer->Open(tables_.back()); !s.ok()) return Fail(rocksError("write table file", s));
      }
      if (const auto s = writer->Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice()); !s.ok())
        return Fail(rocksError("write table file", s));
      last.assign(key);
      any = true;
      ++keys_;
    }
    if (advance(i)) heap.push(i);
    if (i != memory_source && readers[i]->Bad()) return Failf("read sorted run: {}", runs_[i]);
  }
  TRY(closeTable());
  readers.clear();
  for (const auto& path : runs_) {
    std::error_code ec;
    fs::remove(path, ec);
  }
  arena_ = std::string();
  spans_ = {};
  span_groups_ = {};
  files_ = tables_.size();
  if (tables_.empty()) return Ok();
  if (auto s = db_.IngestTableFiles(tables_); !s) return Fail(Error::WithCause(fmt::format("ingest table files: {}", s.error().Text()), s.error()));
  tables_.clear();
  return Ok();
}

}  // namespace pelora::storage
