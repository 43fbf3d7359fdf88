#include "storage/database/salvage.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <filesystem>
#include <memory>
#include <optional>
#include <string>
#include <system_error>
#include <vector>

#include <fmt/format.h>
#include <rocksdb/db.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/write_batch.h>

namespace pelora::storage {

namespace fs = std::filesystem;

namespace {

constexpr std::string_view kSettingsKey = "config:app";
// Keys copied per batch written into the fresh store.
constexpr size_t kBatchKeys = 2000;

// Writes into the fresh store in batches; a key the store holds already is left alone when asked.
class Sink {
 public:
  explicit Sink(rocksdb::DB& into) : into_(into) {}

  // With `only_missing`, a key the fresh store holds already (as written before the last Flush) is
  // left alone.
  void Put(const rocksdb::Slice& key, const rocksdb::Slice& value, bool only_missing) {
    if (only_missing) {
      std::string held;
      if (into_.Get(rocksdb::ReadOptions(), key, &held).ok()) return;
    }
    batch_.Put(key, value);
    if (static_cast<size_t>(batch_.Count()) >= kBatchKeys) flush();
  }
  void Flush() { flush(); }

  // Writes what is pending; answers the store's first error, "" when none.
  std::string Finish() {
    flush();
    rocksdb::FlushOptions fo;
    fo.wait = true;
    if (auto s = into_.Flush(fo); !s.ok() && error_.empty()) error_ = s.ToString();
    return error_;
  }
  int64_t keys() const { return keys_; }

 private:
  void flush() {
    if (batch_.Count() == 0) return;
    rocksdb::WriteOptions wo;
    wo.sync = true;
    const auto n = batch_.Count();
    if (auto s = into_.Write(wo, &batch_); s.ok()) {
      keys_ += n;
    } else if (error_.empty()) {
      error_ = s.ToString();
    }
    batch_.Clear();
  }

  rocksdb::DB& into_;
  rocksdb::WriteBatch batch_;
  int64_t keys_ = 0;
  std::string error_;
};

// A copy of `from` (its top-level files, each hard-linked, or copied where a link cannot be made)
// at `to`, without the lock file, so that the repair can rewrite its own bookkeeping freely.
bool scratchCopy(const fs::path& from, const fs::path& to, std::string& note) {
  std::error_code ec;
  fs::remove_all(to, ec);
  if (!fs::create_directory(to, ec)) {
    note = fmt::format("create {}: {}", to.string(), ec.message());
    return false;
  }
  for (const auto& e : fs::directory_iterator(from, ec)) {
    std::error_code e2;
    if (!e.is_regular_file(e2) || e.path().filename() == "LOCK") continue;
    const fs::path target = to / e.path().filename();
    fs::create_hard_link(e.path(), target, e2);
    if (e2) {
      e2.clear();
      fs::copy_file(e.path(), target, e2);
    }
    if (e2) {
      note = fmt::format("copy {}: {}", e.path().string(), e2.message());
      return false;
    }
  }
  if (ec) {
    note = fmt::format("list {}: {}", from.string(), ec.message());
    return false;
  }
  return true;
}

// Key-space arithmetic for stepping over a damaged block: a key as a fixed-length base-256 number.
constexpr size_t kShortestPrecision = 256;

using Digits = std::vector<unsigned char>;

Digits toDigits(std::string_view key, size_t len) {
  Digits d(len, 0);
  std::copy_n(key.begin(), std::min(key.size(), len), d.begin());
  return d;
}

// (a + b) / 2; false when a and b are neighbours (no number lies strictly between them).
bool midpoint(const Digits& a, const Digits& b, Digits& mid) {
  const size_t n = a.size();
  mid.assign(n, 0);
  unsigned carry = 0;
  Digits sum(n);
  for (size_t i = n; i-- > 0;) {
    const unsigned s = unsigned(a[i]) + unsigned(b[i]) + carry;
    sum[i] = static_cast<unsigned char>(s & 0xFF);
    carry = s >> 8;
  }
  unsigned rem = carry;
  for (size_t i = 0; i < n; ++i) {
    const unsigned cur = (rem << 8) | sum[i];
    mid[i] = static_cast<unsigned char>(cur >> 1);
    rem = cur & 1;
  }
  return mid != a && mid != b;
}

// Where reading the table can go on past the damage met after `after`: the smallest key (to the
// precision of a key a little longer than `after`) at which a seek lands on a readable entry or on
// the table's end without an error. nullopt when even the end of the key space cannot be reached.
// Every probe seeks a fresh iterator: one that met an error may answer a later seek from the block
// it already holds.
std::optional<std::string> resumePoint(rocksdb::SstFileReader& reader, const rocksdb::ReadOptions& ro,
                                       std::string_view after) {
  auto seeksClean = [&](const rocksdb::Slice& target) {
    std::unique_ptr<rocksdb::Iterator> probe(reader.NewIterator(ro));
    probe->Seek(target);
    return probe->status().ok();
  };
  // Damage in a table's first block leaves no key read before it; the stores' keys (paths) share far
  // more than a few bytes, so the search then works to the precision of a long key, or it could not
  // tell the blocks after the damage apart and would give up the whole table.
  const size_t len = std::min<size_t>(std::max<size_t>(after.size(), kShortestPrecision) + 24, 4096);
  const std::string top(len, '\xff');
  if (!seeksClean(top)) return std::nullopt;
  Digits lo = toDigits(after, len), hi = toDigits(top, len), mid;
  while (midpoint(lo, hi, mid)) {
    if (seeksClean(rocksdb::Slice(reinterpret_cast<const char*>(mid.data()), mid.size()))) {
      hi = mid;
    } else {
      lo = mid;
    }
  }
  return std::string(reinterpret_cast<const char*>(hi.data()), hi.size());
}

// Reads one table file, passing over the blocks that cannot be read; answers whether it was read
// whole.
bool salvageTable(const fs::path& file, const rocksdb::Options& options, Sink& sink, bool only_missing,
                  bool& settings) {
  rocksdb::SstFileReader reader(options);
  if (!reader.Open(file.string()).ok()) return false;
  rocksdb::ReadOptions ro;
  ro.verify_checksums = true;
  ro.fill_cache = false;
  std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(ro));
  bool whole = true;
  std::string last;
  it->SeekToFirst();
  for (;;) {
    for (; it->Valid(); it->Next()) {
      sink.Put(it->key(), it->value(), only_missing);
      if (it->key() == rocksdb::Slice(kSettingsKey.data(), kSettingsKey.size())) settings = true;
      last.assign(it->key().data(), it->key().size());
    }
    if (it->status().ok()) break;
    whole = false;
    auto resume = resumePoint(reader, ro, last);
    if (!resume) break;
    it.reset(reader.NewIterator(ro));
    it->Seek(*resume);
    if (!it->status().ok()) break;
  }
  return whole;
}

std::vector<fs::path> tableFiles(const fs::path& dir) {
  std::vector<fs::path> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    std::error_code e2;
    if (e.is_regular_file(e2) && e.path().extension() == ".sst") out.push_back(e.path());
  }
  std::sort(out.begin(), out.end());
  return out;
}

}  // namespace

SalvageReport SalvageStore(const std::string& damaged_dir, rocksdb::DB& into, const rocksdb::Options& options) {
  SalvageReport report;
  std::error_code ec;
  if (damaged_dir.empty() || !fs::is_directory(damaged_dir, ec)) return report;
  report.ran = true;
  const fs::path scratch = damaged_dir + ".salvage";
  if (!scratchCopy(damaged_dir, scratch, report.note)) {
    fs::remove_all(scratch, ec);
    return report;
  }
  Sink sink(into);
  bool settings = false;
  bool whole = true;

  rocksdb::Options repair_options = options;
  repair_options.create_if_missing = false;
  const rocksdb::Status repaired = rocksdb::RepairDB(scratch.string(), repair_options);
  report.repaired = repaired.ok();
  std::vector<fs::path> set_aside;
  if (report.repaired) {
    rocksdb::DB* raw = nullptr;
    rocksdb::Options read_options = options;
    read_options.create_if_missing = false;
    if (auto s = rocksdb::DB::OpenForReadOnly(read_options, scratch.string(), &raw); s.ok()) {
      std::unique_ptr<rocksdb::DB> copy(raw);
      rocksdb::ReadOptions ro;
      ro.fill_cache = false;
      std::unique_ptr<rocksdb::Iterator> it(copy->NewIterator(ro));
      for (it->SeekToFirst(); it->Valid(); it->Next()) {
        sink.Put(it->key(), it->value(), false);
        if (it->key() == rocksdb::Slice(kSettingsKey.data(), kSettingsKey.size())) settings = true;
      }
      if (!it->status().ok()) {
        whole = false;
        report.note = "read repaired copy: " + it->status().ToString();
      }
      it.reset();
      (void)copy->Close();  // a read-only copy that is thrown away next
    } else {
      whole = false;
      report.note = "open repaired copy: " + s.ToString();
    }
    set_aside = tableFiles(scratch / "lost");
  } else {
    // Without the repair every table is read on its own.
    report.note = "repair: " + repaired.ToString();
    set_aside = tableFiles(scratch);
  }
  sink.Flush();  // the sound tables' keys are held before the set-aside ones are weighed against them
  for (const auto& file : set_aside) {
    if (!salvageTable(file, options, sink, /*only_missing=*/report.repaired, settings)) {
      ++report.damaged_tables;
      whole = false;
    }
  }
  // Without the repair the write-ahead log (recent writes not yet in a table) could not be read.
  if (!report.repaired) whole = false;
  if (std::string err = sink.Finish(); !err.empty()) {
    whole = false;
    report.note = report.note.empty() ? "write: " + err : report.note + "; write: " + err;
  }
  report.keys = sink.keys();
  report.settings_kept = settings;
  report.complete = whole;
  fs::remove_all(scratch, ec);
  return report;
}

}  // namespace pelora::storage
