#include "storage/database/db.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <condition_variable>
#include <ctime>
#include <exception>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <set>
#include <system_error>
#include <thread>
#include <unordered_map>
#include <vector>
#include <utility>

#include <fmt/format.h>
#include <rocksdb/cache.h>
#include <rocksdb/db.h>
#include <rocksdb/filter_policy.h>
#include <rocksdb/iterator.h>
#include <rocksdb/options.h>
#include <rocksdb/perf_level.h>
#include <rocksdb/sst_file_reader.h>
#include <rocksdb/table.h>
#include <rocksdb/write_batch.h>

#include "runtime/executor.h"
#include "runtime/mutex.h"
#include "storage/database/manifest_check.h"
#include "storage/database/salvage.h"

namespace pelora::storage {

namespace fs = std::filesystem;

const Error& ErrClosed() {
  static const Error e = Error::New("database: closed");
  return e;
}

const Error& ErrNotFound() {
  static const Error e = Error::New("pebble: not found");
  return e;
}

namespace {

const Error& errBatchClosed() {
  static const Error e = Error::New("database: batch closed");
  return e;
}

Error fromStatus(const rocksdb::Status& s) {
  if (s.IsNotFound()) return ErrNotFound();
  return Error::New(s.ToString());
}

// "20240102-030405.123": local date, time and milliseconds.
std::string timestampFilename(WallTime now) {
  const auto secs = std::chrono::time_point_cast<std::chrono::seconds>(now);
  const auto ms = std::chrono::duration_cast<std::chrono::milliseconds>(now - secs).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(secs);
  std::tm tm{};
  localtime_r(&t, &tm);
  char buf[32];
  std::strftime(buf, sizeof buf, "%Y%m%d-%H%M%S", &tm);
  return fmt::format("{}.{:03d}", buf, ms);
}

// Whether the manifest's records (the store's log format: 32 KiB blocks of records, each with a
// 7-byte header of checksum, length and type; a block's tail shorter than a header is padding) run
// whole to the end of the file. The store takes a manifest cut inside a record for one whose last
// write was torn and opens it, forgetting the table files that the lost records named and deleting
// them; a manifest is only ever cut short by damage or by a crash during its last write, and in
// both cases the repair (which reads the tables and logs themselves) loses nothing.
bool manifestEndsWhole(const fs::path& manifest) {
  constexpr size_t kBlock = 32768;
  constexpr size_t kHeader = 7;
  std::ifstream in(manifest, std::ios::binary);
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (!in.eof() && in.fail()) return false;
  size_t pos = 0;
  bool in_fragmented = false;  // between a first fragment and its last
  while (pos < bytes.size()) {
    const size_t left_in_block = kBlock - pos % kBlock;
    if (left_in_block < kHeader) {
      pos += left_in_block;  // padding
      continue;
    }
    if (bytes.size() - pos < kHeader) return false;
    const auto* h = reinterpret_cast<const unsigned char*>(bytes.data() + pos);
    const size_t len = size_t(h[4]) | (size_t(h[5]) << 8);
    const int type = h[6];
    if (type == 0 && len == 0) {
      // A zero header: the rest of the block was never written.
      pos += left_in_block;
      continue;
    }
    if (type < 1 || type > 4 || kHeader + len > left_in_block) return false;
    if (bytes.size() - pos < kHeader + len) return false;  // the last record is cut short
    if (type == 1 || type == 2) in_fragmented = type == 2;
    if (type == 4) in_fragmented = false;
    pos += kHeader + len;
  }
  return !in_fragmented;
}

// True when the store in `path` cannot be opened because its own bookkeeping is damaged: CURRENT
// does not name a manifest in the expected form, or names one that is missing or empty. The store
// reports some of these as a missing file rather than as corruption.
bool storeFilesDamaged(const std::string& path) {
  std::error_code ec;
  const fs::path current = fs::path(path) / "CURRENT";
  if (!fs::exists(current, ec)) return false;
  std::ifstream in(current, std::ios::binary);
  std::string content((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (content.empty() || content.back() != '\n') return true;
  content.pop_back();
  constexpr std::string_view kPrefix = "MANIFEST-";
  if (content.size() <= kPrefix.size() || content.compare(0, kPrefix.size(), kPrefix) != 0) return true;
  if (!std::all_of(content.begin() + kPrefix.size(), content.end(), [](char c) { return c >= '0' && c <= '9'; }))
    return true;
  const fs::path manifest = fs::path(path) / content;
  if (!fs::is_regular_file(manifest, ec)) return true;
  return fs::file_size(manifest, ec) == 0;
}

// True when CURRENT names a manifest whose last record is cut short (see manifestEndsWhole): the
// store would open it without a word.
bool manifestCutShort(const std::string& path) {
  std::error_code ec;
  std::ifstream in(fs::path(path) / "CURRENT", std::ios::binary);
  if (!in) return false;
  std::string name((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (name.empty() || name.back() != '\n' || !name.starts_with("MANIFEST-")) return false;
  name.pop_back();
  if (name.find('/') != std::string::npos) return false;
  const fs::path manifest = fs::path(path) / name;
  if (!fs::is_regular_file(manifest, ec) || fs::file_size(manifest, ec) == 0) return false;
  return !manifestEndsWhole(manifest);
}

std::string damageMarkerPath(const std::string& path) { return path + ".damaged"; }

// Left by a close that wrote everything out. Tables the manifest does not name are leftovers of work a
// crash cut short (an ingest, a flush of writes made without the log), whose keys were never the
// store's; only after a clean close can such a table mean that the manifest lost its records.
std::string cleanCloseMarkerPath(const std::string& path) { return path + ".closed"; }

// The marker's name and content (the store's error) are synced: a crash right after a damaged read
// still salvages at the next open.
bool writeDamageMarker(const std::string& path, const std::string& text) {
  const std::string marker = damageMarkerPath(path);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return false;
  const std::string body = text + "\n";
  const bool written = ::write(fd, body.data(), body.size()) == static_cast<ssize_t>(body.size());
  const bool synced = ::fsync(fd) == 0;
  ::close(fd);
  const std::string parent = fs::path(path).parent_path().string();
  if (const int dir = ::open(parent.empty() ? "." : parent.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC); dir >= 0) {
    (void)::fsync(dir);
    ::close(dir);
  }
  return written && synced;
}

bool isCorruptOpen(const rocksdb::Status& s, const std::string& path) {
  if (s.IsCorruption()) return true;
  // A lock held elsewhere or a permission problem leaves CURRENT intact and is never taken for damage.
  return storeFilesDamaged(path);
}

struct BackupEntry {
  fs::path path;
  fs::file_time_type mod_time;
};

// The moved-aside stores of `path`: directories beside it named "<name>.corrupt-...", newest first,
// equal times by name descending.
std::optional<std::vector<BackupEntry>> listCorruptBackupPaths(const std::string& path) {
  const fs::path store(path);
  fs::path parent = store.parent_path();
  if (parent.empty()) parent = ".";
  const std::string prefix = store.filename().string() + ".corrupt-";
  std::error_code ec;
  fs::directory_iterator it(parent, ec);
  if (ec) return std::nullopt;
  std::vector<BackupEntry> out;
  for (const auto& entry : it) {
    const std::string name = entry.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code e2;
    if (!entry.is_directory(e2) || e2) continue;
    auto mt = fs::last_write_time(entry.path(), e2);
    if (e2) continue;
    out.push_back({parent / name, mt});
  }
  std::sort(out.begin(), out.end(), [](const BackupEntry& a, const BackupEntry& b) {
    if (a.mod_time != b.mod_time) return a.mod_time > b.mod_time;
    return a.path.filename().string() > b.path.filename().string();
  });
  return out;
}

void pruneCorruptBackups(const std::string& path, size_t keep) {
  auto entries = listCorruptBackupPaths(path);
  if (!entries || entries->size() <= keep) return;
  for (size_t i = keep; i < entries->size(); ++i) {
    std::error_code ec;
    fs::remove_all((*entries)[i].path, ec);
  }
}

Result<std::string> backupCorruptedDB(const std::string& path, WallTime now, size_t keep) {
  std::error_code ec;
  if (!fs::exists(path, ec)) return std::string();
  const std::string stamp = timestampFilename(now);
  std::string candidate = fmt::format("{}.corrupt-{}", path, stamp);
  // Anything the file system reports for a name but "does not exist" makes it taken.
  for (int counter = 2; counter < 100000; ++counter) {
    std::error_code e2;
    if (fs::symlink_status(candidate, e2).type() == fs::file_type::not_found) break;
    candidate = fmt::format("{}.corrupt-{}-{}", path, stamp, counter);
  }
  fs::rename(path, candidate, ec);
  if (ec) {
    return Failf("备份损坏数据库 {} → {} 失败: rename {} {}: {}", path, candidate, path, candidate, ec.message());
  }
  pruneCorruptBackups(path, keep);
  return candidate;
}

}  // namespace

// ---- DB::Impl ----

namespace {

// The library keeps per-thread counters of its work (one for every key comparison of a memtable
// insert, every block read, every step of an iterator) that nothing here reads. This build reaches
// them through the shared library's thread-local lookup, several calls a comparison: about a seventh
// of the instructions of a bulk write. Each thread that calls the store turns them off once.
void quietPerfCounters() {
  thread_local bool quiet = false;
  if (quiet) return;
  rocksdb::SetPerfLevel(rocksdb::PerfLevel::kDisable);
  quiet = true;
}

}  // namespace

struct DB::Impl {
  std::unique_ptr<rocksdb::DB> store;
  std::shared_ptr<rocksdb::Cache> cache;
  std::string path;
  std::string corrupt_backup_path;

  pelora::Mutex mu;
  std::condition_variable idle;
  bool closed GUARDED_BY(mu) = false;
  int64_t inflight GUARDED_BY(mu) = 0;

  std::function<void(size_t, bool)> commit_observer;

  // What the salvage of a store moved aside during the open kept (ran false when nothing was moved).
  SalvageReport salvage;
  // The first corruption the store reported after the open; once set, the damage marker is on disk.
  pelora::Mutex damage_mu;
  std::string damage GUARDED_BY(damage_mu);
  std::function<void(const std::string&)> damage_observer GUARDED_BY(damage_mu);

  // The error of a failed store call. A corruption (a table block failing its checksum, a table
  // cut short) means the store is damaged although it opened: the first one leaves the damage marker
  // beside the store, so that the next open salvages it, and is told to the damage observer.
  Error failed(const rocksdb::Status& s) {
    if (s.IsCorruption()) noteDamage(s.ToString());
    return fromStatus(s);
  }
  void noteDamage(const std::string& text) {
    std::function<void(const std::string&)> observer;
    {
      pelora::MutexLock lock(damage_mu);
      if (!damage.empty()) return;
      damage = text;
      (void)writeDamageMarker(path, text);  // without it the damage is still told, and met again
      observer = damage_observer;
    }
    if (observer) observer(text);
  }

  // Write listeners, never removed before Close(); each is told of writes once Watch() started it.
  // Writes of keys no watched listener wants go to the store with no lock: they only count
  // themselves in the slot of `plain_writers` of the watch epoch they began under, so that Watch()
  // can wait for the ones that began before it. A watched write first takes its keys in
  // `key_gate`, so that for every key the store's order of its writes and the listeners' order of
  // their calls are the same; writes of other keys go on meanwhile, each telling the listeners itself.
  struct Registered {
    std::string name;
    std::shared_ptr<WriteListener> listener;
    bool watched = false;
  };
  pelora::Mutex listeners_mu;
  std::vector<Registered> listeners GUARDED_BY(listeners_mu);
  std::atomic<uint64_t> epoch{0};  // listeners started so far; 0: none
  std::array<std::atomic<int64_t>, 2> plain_writers{};
  pelora::Mutex watch_mu;  // one Watch() at a time; guards no member

  // The keys of the watched writes in flight (by hash: two keys of one hash only wait for each
  // other). A write takes all of its keys at once, when none is taken, and gives them back once its
  // listeners were told; a write waits only for those that share a key with it.
  struct KeyGate {
    pelora::Mutex mu;
    std::condition_variable freed;
    std::unordered_map<uint64_t, uint32_t> taken GUARDED_BY(mu);
  };
  KeyGate key_gate;

  class KeyTurn {
   public:
    KeyTurn(KeyGate& gate, const std::vector<WriteOp>& ops) : gate_(gate) {
      hashes_.reserve(ops.size());
      for (const auto& op : ops) hashes_.push_back(std::hash<std::string_view>{}(op.key));
      pelora::MutexLock lock(gate_.mu);
      while (std::any_of(hashes_.begin(), hashes_.end(), [&](uint64_t h) {
        gate_.mu.AssertHeld();
        return gate_.taken.contains(h);
      }))
        gate_.freed.wait(lock.native());
      for (uint64_t h : hashes_) ++gate_.taken[h];
    }
    ~KeyTurn() {
      {
        pelora::MutexLock lock(gate_.mu);
        for (uint64_t h : hashes_)
          if (auto it = gate_.taken.find(h); it != gate_.taken.end() && --it->second == 0) gate_.taken.erase(it);
      }
      gate_.freed.notify_all();
    }
    KeyTurn(const KeyTurn&) = delete;
    KeyTurn& operator=(const KeyTurn&) = delete;

   private:
    KeyGate& gate_;
    std::vector<uint64_t> hashes_;
  };

  bool watched(std::string_view key) {
    if (epoch.load(std::memory_order_acquire) == 0) return false;
    pelora::MutexLock lock(listeners_mu);
    for (const auto& r : listeners)
      if (r.watched && key.starts_with(r.listener->Prefix())) return true;
    return false;
  }

  // Enters the unlocked write path; answers the epoch entered under, which leavePlain() takes. The
  // count is raised before the epoch is read again, and Watch() raises the epoch before it reads the
  // count (all in one order), so either the writer sees the new epoch or Watch() sees the writer.
  uint64_t enterPlain() {
    for (;;) {
      const uint64_t e = epoch.load();
      plain_writers[e & 1].fetch_add(1);
      if (epoch.load() == e) return e;
      plain_writers[e & 1].fetch_sub(1);  // a listener started meanwhile: decide again
    }
  }
  void leavePlain(uint64_t e) { plain_writers[e & 1].fetch_sub(1, std::memory_order_release); }

  // One single-key write: straight to the store unless a watched listener wants the key.
  template <class Put>
  Status write(std::string_view key, const Put& put, const WriteOp& op) {
    const uint64_t e = enterPlain();
    if (e == 0 || !watched(key)) {
      const auto s = put();
      leavePlain(e);
      if (!s.ok()) return Fail(failed(s));
      return Ok();
    }
    // Counted as a writer until the write is in, as below for a batch.
    const std::vector<WriteOp> ops{op};
    KeyTurn turn(key_gate, ops);
    const auto s = put();
    leavePlain(e);
    if (!s.ok()) return Fail(failed(s));
    notify(ops);
    return Ok();
  }

  // Tells each watched listener of the writes under its prefix (none: no call). Called while the
  // write holds its keys' turn.
  void notify(const std::vector<WriteOp>& ops) {
    std::vector<std::shared_ptr<WriteListener>> ls;
    {
      pelora::MutexLock lock(listeners_mu);
      for (const auto& r : listeners)
        if (r.watched) ls.push_back(r.listener);
    }
    std::vector<WriteOp> mine;
    for (const auto& l : ls) {
      mine.clear();
      for (const auto& op : ops)
        if (op.key.starts_with(l->Prefix())) mine.push_back(op);
      if (!mine.empty()) l->Applied(mine);
    }
  }
  // Keys that may hold a marked value (TrackMarked). Writers note marked keys under `mu` before
  // they write and count as in flight until the write has ended; a walk of the range proves what the
  // store held before only when no noted write was in flight as it began and none was noted while it
  // ran, so every marked value is either seen by the walk or noted in `keys`.
  struct Marks {
    std::string prefix, upper;
    std::function<bool(std::string_view)> marked;
    size_t max_keys = 0;
    pelora::Mutex mu;
    bool ready GUARDED_BY(mu) = false;    // every write from now on notes its marked keys
    bool known GUARDED_BY(mu) = false;    // `keys` holds every key that may hold a marked value
    bool proving GUARDED_BY(mu) = false;  // a walk is running
    bool too_many GUARDED_BY(mu) = false;
    int failed_walks GUARDED_BY(mu) = 0;
    uint64_t noted GUARDED_BY(mu) = 0;    // writes noted so far
    int64_t inflight GUARDED_BY(mu) = 0;  // noted writes not yet ended
    std::set<std::string, std::less<>> keys GUARDED_BY(mu);

    // Notes the marked keys of one write (none with `any`: the write may mark any key of the range).
    void note(const std::vector<std::string_view>& marked_keys, bool any) {
      pelora::MutexLock lock(mu);
      ++noted;
      ++inflight;
      if (!known) return;
      if (any || keys.size() + marked_keys.size() > max_keys) {
        known = false;
        keys.clear();
        return;
      }
      for (auto k : marked_keys) keys.emplace(k);
    }
    void ended() {
      pelora::MutexLock lock(mu);
      --inflight;
    }
  };
  pelora::Mutex marks_once;
  std::unique_ptr<Marks> marks GUARDED_BY(marks_once);
  std::atomic<Marks*> marks_ptr{nullptr};
  // Writes that may store a marked value count themselves in the slot of the epoch they began under
  // (0: nothing tracked yet, 1: tracked), so that TrackMarked can wait for the ones that decided
  // without it; the same scheme as the listeners' `plain_writers`.
  std::atomic<int> mark_epoch{0};
  std::array<std::atomic<int64_t>, 2> mark_writers{};
  int enterMarks() {
    for (;;) {
      const int e = mark_epoch.load();
      mark_writers[e].fetch_add(1);
      if (mark_epoch.load() == e) return e;
      mark_writers[e].fetch_sub(1);
    }
  }
  void leaveMarks(int e) { mark_writers[e].fetch_sub(1, std::memory_order_release); }

  // One write's part in TrackMarked: entered before the write looks for marked values, left once the
  // store holds the write (or refused it).
  struct MarkedWrite {
    explicit MarkedWrite(Impl& db)
        : db(db), epoch(db.enterMarks()), marks(epoch != 0 ? db.marks_ptr.load(std::memory_order_acquire) : nullptr) {}
    ~MarkedWrite() {
      if (noted) marks->ended();
      db.leaveMarks(epoch);
    }
    MarkedWrite(const MarkedWrite&) = delete;
    MarkedWrite& operator=(const MarkedWrite&) = delete;
    void note(const std::vector<std::string_view>& keys, bool any) {
      marks->note(keys, any);
      noted = true;
    }
    bool marks_key(std::string_view key, std::string_view value) const {
      return marks && key.starts_with(marks->prefix) && marks->marked(value);
    }

    Impl& db;
    const int epoch;
    Marks* const marks;
    bool noted = false;
  };

  // Threads that read slices of GetMany beside its caller.
  std::unique_ptr<Executor> readers = std::make_unique<Executor>(7, 64);

  Status acquire() {
    quietPerfCounters();
    pelora::MutexLock lock(mu);
    if (closed) return Fail(ErrClosed());
    ++inflight;
    return Ok();
  }
  void release() {
    pelora::MutexLock lock(mu);
    if (--inflight == 0) idle.notify_all();
  }

  // Ends one unit of in-flight work on scope exit.
  struct Guard {
    Impl* impl;
    ~Guard() { impl->release(); }
  };
};

namespace {

constexpr size_t kDictBytes = 16 << 10;
constexpr size_t kDictBufferBytes = 8 << 20;

// The dictionary settings of the store's tables, as SetOptions takes them; `on` false writes tables
// without one.
std::string dictionarySettings(bool on) {
  return fmt::format("{{max_dict_bytes={};zstd_max_train_bytes=0;max_dict_buffer_bytes={}}}", on ? kDictBytes : 0,
                     on ? kDictBufferBytes : 0);
}

rocksdb::Options storeOptions(const DBOptions& o, const std::shared_ptr<rocksdb::Cache>& cache) {
  rocksdb::Options opts;
  opts.create_if_missing = true;
  opts.write_buffer_size = o.memtable_bytes;
  opts.bytes_per_sync = o.bytes_per_sync;
  opts.compression = rocksdb::kZSTD;
  // The records' JSON repeats the same field names and much the same folder paths block after block:
  // a dictionary of sample blocks from a table's start takes a sixth off the records. It is taken as
  // it is, not trained: a trained one saves a little more, but this library digests it again for every
  // block it reads, a fifth on the cost of a record read from disk, where plain samples cost nothing.
  // The sample is bounded so that a compaction does not hold a whole output file's blocks for it.
  opts.compression_opts.max_dict_bytes = kDictBytes;
  opts.compression_opts.zstd_max_train_bytes = 0;
  opts.compression_opts.max_dict_buffer_bytes = kDictBufferBytes;
  // Every open starts a new info log and keeps the last one as LOG.old.*; the store's own default keeps
  // a thousand of them, which over a year of starts is more than the data they describe.
  opts.keep_log_file_num = 4;
  opts.max_log_file_size = 4 << 20;
  // The same for keys still in the memtable.
  opts.memtable_whole_key_filtering = true;
  opts.memtable_prefix_bloom_size_ratio = 0.05;
  rocksdb::BlockBasedTableOptions table;
  table.block_cache = cache;
  // Bulk inserts first look up every key, most of them missing; a bloom filter answers those
  // without reading data blocks (about 10 bits per key on disk).
  table.filter_policy.reset(rocksdb::NewBloomFilterPolicy(10));
  // Keys are mostly paths, sharing most of their bytes with their neighbours: index entries that
  // share prefixes in runs of 16 make a table's index (held whole while a compaction writes the
  // table, and for as long as it is open) a fraction of its size.
  table.index_block_restart_interval = 16;
  // A file record's JSON repeats its keys and its folders' paths, which a 4 KB block holds too few
  // records for zstd to find: 16 KB blocks take the records in about half the room and make a quarter
  // of the index entries, for a lookup that reads 16 KB where it read 4.
  table.block_size = 16 << 10;
  // Held outside the cache, every table's filter and index would be read whole at open (tens of MB
  // over a million files, most of the open's time). In the cache they load on first use, count
  // against its size and, at high priority, outlast data blocks; the small tables a flush just wrote
  // stay pinned, as every write probes them.
  table.cache_index_and_filter_blocks = true;
  table.cache_index_and_filter_blocks_with_high_priority = true;
  table.pin_l0_filter_and_index_blocks_in_cache = true;
  opts.table_factory.reset(rocksdb::NewBlockBasedTableFactory(table));
  return opts;
}

struct Opened {
  std::unique_ptr<rocksdb::DB> store;
  std::shared_ptr<rocksdb::Cache> cache;
  rocksdb::Status status;
};

Opened openStore(const std::string& path, const DBOptions& o) {
  Opened out;
  // Few shards: a large table's filter (several MB) must fit in one shard, or the cache drops it
  // after every use and the next lookup reads it again.
  rocksdb::LRUCacheOptions cache_opts;
  cache_opts.capacity = o.block_cache_bytes;
  cache_opts.num_shard_bits = 2;
  out.cache = rocksdb::NewLRUCache(cache_opts);
  rocksdb::DB* raw = nullptr;
  out.status = rocksdb::DB::Open(storeOptions(o, out.cache), path, &raw);
  out.store.reset(raw);
  if (!out.status.ok()) {
    out.store.reset();
    out.cache.reset();
  }
  return out;
}

}  // namespace

Result<std::unique_ptr<DB>> DB::NewDB(const std::string& path, const DBOptions& options) {
  try {
    // A store that an earlier run found damaged while reading, or whose manifest is cut short, opens
    // as if its open had reported corruption.
    std::error_code ec;
    const bool closed_cleanly = fs::exists(cleanCloseMarkerPath(path), ec);
    fs::remove(cleanCloseMarkerPath(path), ec);  // a crash of this run must not pass for a clean close
    const bool marked = fs::exists(damageMarkerPath(path), ec) || manifestCutShort(path) ||
                        (closed_cleanly && ManifestLostLiveTables(path, storeOptions(options, nullptr)));
    Opened first;
    if (!marked) first = openStore(path, options);
    std::string backup;
    SalvageReport salvage;
    if (marked || !first.status.ok()) {
      if (!marked && !isCorruptOpen(first.status, path)) return Fail(fromStatus(first.status));
      first = Opened{};
      Clock& clock = options.clock ? *options.clock : RealClock();
      auto moved = backupCorruptedDB(path, clock.Now(), options.corrupt_backups_kept);
      if (!moved) return Fail(Error::WithCause(fmt::format("数据库损坏且自动备份失败: {}", moved.error().Text()),
                                               moved.error()));
      backup = *moved;
      first = openStore(path, options);
      if (!first.status.ok()) return Fail(fromStatus(first.status));
      // What the damaged store's files still hold goes into the fresh one before anyone reads it.
      if (!backup.empty()) salvage = SalvageStore(backup, *first.store, storeOptions(options, first.cache));
      if (marked) fs::remove(damageMarkerPath(path), ec);  // the damaged store is aside now
    }
    auto impl = std::make_unique<Impl>();
    impl->salvage = std::move(salvage);
    impl->store = std::move(first.store);
    impl->cache = std::move(first.cache);
    impl->path = path;
    impl->corrupt_backup_path = std::move(backup);
    return std::unique_ptr<DB>(new DB(std::move(impl)));
  } catch (...) {
    return Fail("panic occurred during database open");
  }
}

DB::DB(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}

DB::~DB() {
  if (impl_) (void)Close();  // a destructor has nobody to tell; owners that care call Close
}

const std::string& DB::GetCorruptBackupPath() const { return impl_->corrupt_backup_path; }
const SalvageReport& DB::GetSalvageReport() const { return impl_->salvage; }

std::string DB::Damage() const {
  pelora::MutexLock lock(impl_->damage_mu);
  return impl_->damage;
}

void DB::SetDamageObserver(std::function<void(const std::string&)> observer) {
  pelora::MutexLock lock(impl_->damage_mu);
  impl_->damage_observer = std::move(observer);
}
const std::string& DB::Path() const { return impl_->path; }

std::shared_ptr<WriteListener> DB::Listener(std::string_view name,
                                            const std::function<std::shared_ptr<WriteListener>()>& make) {
  pelora::MutexLock lock(impl_->listeners_mu);
  for (const auto& r : impl_->listeners)
    if (r.name == name) return r.listener;
  auto l = make();
  impl_->listeners.push_back({std::string(name), l, false});
  return l;
}

void DB::Watch(const WriteListener& listener) {
  pelora::MutexLock one(impl_->watch_mu);
  uint64_t before = 0;
  {
    pelora::MutexLock lock(impl_->listeners_mu);
    auto it = std::find_if(impl_->listeners.begin(), impl_->listeners.end(),
                           [&](const Impl::Registered& r) { return r.listener.get() == &listener; });
    if (it == impl_->listeners.end() || it->watched) return;
    it->watched = true;
    before = impl_->epoch.fetch_add(1);
  }
  // Writes that began under the former epoch decided without this listener; each is short (one
  // commit), and new writes count in the other slot, so the wait ends.
  while (impl_->plain_writers[before & 1].load() != 0)
    std::this_thread::sleep_for(std::chrono::microseconds(50));
}

void DB::TrackMarked(std::string_view prefix, std::function<bool(std::string_view)> marked, size_t max_keys) {
  Impl::Marks* m = nullptr;
  {
    pelora::MutexLock once(impl_->marks_once);
    if (impl_->marks) return;
    impl_->marks = std::make_unique<Impl::Marks>();
    m = impl_->marks.get();
    m->prefix.assign(prefix);
    m->upper = PrefixUpperBound(prefix);
    m->marked = std::move(marked);
    m->max_keys = max_keys;
    impl_->marks_ptr.store(m, std::memory_order_release);
    impl_->mark_epoch.store(1);
  }
  // Writes that began before decided without it; each is one commit, so the wait is short.
  while (impl_->mark_writers[0].load() != 0) std::this_thread::sleep_for(std::chrono::microseconds(50));
  pelora::MutexLock lock(m->mu);
  m->ready = true;
}

std::optional<std::vector<size_t>> DB::MayBeMarked(const std::vector<std::string_view>& keys) {
  Impl::Marks* m = impl_->marks_ptr.load(std::memory_order_acquire);
  if (!m) return std::nullopt;
  auto lookup = [&]() -> std::optional<std::vector<size_t>> {
    m->mu.AssertHeld();  // called only under the lock
    std::vector<size_t> out;
    if (m->keys.empty()) return out;
    for (size_t i = 0; i < keys.size(); ++i)
      if (m->keys.find(keys[i]) != m->keys.end()) out.push_back(i);
    return out;
  };
  uint64_t noted_before = 0;
  {
    pelora::MutexLock lock(m->mu);
    if (m->known) return lookup();
    // A walk while a noted write is still on its way could miss that write.
    if (!m->ready || m->proving || m->too_many || m->failed_walks >= 3 || m->inflight != 0) return std::nullopt;
    m->proving = true;
    noted_before = m->noted;
  }
  // What the store holds now: every write noted before has ended, so the walk sees it.
  std::set<std::string, std::less<>> found;
  bool walked = false, too_many = false;
  if (impl_->acquire()) {
    Impl::Guard g{impl_.get()};
    rocksdb::ReadOptions ro;
    ro.fill_cache = false;
    const rocksdb::Slice lower(m->prefix), upper(m->upper);
    ro.iterate_lower_bound = &lower;
    if (!m->upper.empty()) ro.iterate_upper_bound = &upper;
    std::unique_ptr<rocksdb::Iterator> it(impl_->store->NewIterator(ro));
    for (it->Seek(lower); it->Valid(); it->Next()) {
      const auto v = it->value();
      if (!m->marked(std::string_view(v.data(), v.size()))) continue;
      if (found.size() >= m->max_keys) {
        too_many = true;
        break;
      }
      const auto k = it->key();
      found.emplace(k.data(), k.size());
    }
    walked = it->status().ok();
  }
  pelora::MutexLock lock(m->mu);
  m->proving = false;
  if (too_many) {
    m->too_many = true;
  } else if (!walked || m->noted != noted_before) {
    ++m->failed_walks;
  } else {
    m->known = true;
    m->keys = std::move(found);
  }
  if (!m->known) return std::nullopt;
  return lookup();
}

bool DB::Closing() const {
  pelora::MutexLock lock(impl_->mu);
  return impl_->closed;
}

void DB::SetBatchCommitObserver(std::function<void(size_t, bool)> observer) {
  impl_->commit_observer = std::move(observer);
}

Result<StoreStamp> DB::Stamp() {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  StoreStamp stamp;
  if (const auto s = impl_->store->GetDbIdentity(stamp.identity); !s.ok()) return Fail(impl_->failed(s));
  stamp.sequence = impl_->store->GetLatestSequenceNumber();
  return stamp;
}

Result<std::string> DB::Get(std::string_view key) {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  std::string value;
  const auto s = impl_->store->Get(rocksdb::ReadOptions(), rocksdb::Slice(key.data(), key.size()), &value);
  if (!s.ok()) return Fail(impl_->failed(s));
  return value;
}

namespace {

// Reads keys[begin, end) in one batched read, writing only those positions.
template <class Failed>
void readSlice(const Failed& failed, rocksdb::DB& store, const std::vector<std::string>& keys, size_t begin,
               size_t end, DB::ManyResult& out) {
  const size_t n = end - begin;
  std::vector<rocksdb::Slice> slices;
  slices.reserve(n);
  for (size_t i = begin; i < end; ++i) slices.emplace_back(keys[i]);
  std::vector<rocksdb::PinnableSlice> values(n);
  std::vector<rocksdb::Status> statuses(n);
  store.MultiGet(rocksdb::ReadOptions(), store.DefaultColumnFamily(), n, slices.data(), values.data(),
                 statuses.data(), /*sorted_input=*/false);
  for (size_t j = 0; j < n; ++j) {
    if (statuses[j].ok()) {
      out.values[begin + j].assign(values[j].data(), values[j].size());
      out.found[begin + j] = 1;
    } else if (!statuses[j].IsNotFound()) {
      out.errors[begin + j] = failed(statuses[j]);
    }
  }
}

// Below this many keys a slice is not worth handing to another thread.
constexpr size_t kMinSlice = 128;

}  // namespace

DB::ManyResult DB::GetMany(const std::vector<std::string>& keys, int workers) {
  ManyResult out;
  out.values.resize(keys.size());
  out.errors.resize(keys.size());
  out.found.resize(keys.size(), 0);
  if (keys.empty()) return out;
  if (auto st = impl_->acquire(); !st) {
    for (auto& e : out.errors) e = st.error();
    return out;
  }
  Impl::Guard g{impl_.get()};
  if (workers <= 0) workers = 8;
  // The keys are cut into up to `workers` slices read side by side: the first on this thread, the
  // others on the handle's readers. A slice the readers cannot take is read here too.
  const size_t slices = std::clamp<size_t>(keys.size() / kMinSlice, 1, static_cast<size_t>(workers));
  const size_t per = (keys.size() + slices - 1) / slices;
  rocksdb::DB& store = *impl_->store;
  auto failed = [impl = impl_.get()](const rocksdb::Status& s) { return impl->failed(s); };
  std::mutex mu;  // guards `pending`
  std::condition_variable done_cv;
  size_t pending = 0;
  for (size_t s = 1; s < slices; ++s) {
    const size_t begin = s * per;
    const size_t end = std::min(keys.size(), begin + per);
    if (begin >= end) break;
    {
      std::lock_guard lock(mu);
      ++pending;
    }
    const bool queued = impl_->readers->Submit([&, begin, end] {
      quietPerfCounters();
      readSlice(failed, store, keys, begin, end, out);
      std::lock_guard lock(mu);
      if (--pending == 0) done_cv.notify_all();
    });
    if (!queued) {
      {
        std::lock_guard lock(mu);
        --pending;
      }
      readSlice(failed, store, keys, begin, end, out);
    }
  }
  readSlice(failed, store, keys, 0, std::min(keys.size(), per), out);
  std::unique_lock lock(mu);
  done_cv.wait(lock, [&] { return pending == 0; });
  return out;
}

Result<size_t> DB::ReadSorted(const std::vector<std::string_view>& keys,
                              const std::function<void(size_t, std::string_view)>& found) {
  if (keys.empty()) return size_t{0};
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  rocksdb::DB& store = *impl_->store;
  // Values stay pinned in the store's own blocks and are never copied. The store reads 32 keys at a
  // time without allocating; longer calls only make it allocate.
  constexpr size_t kSlice = 32;
  std::array<rocksdb::Slice, kSlice> slices;
  std::array<rocksdb::PinnableSlice, kSlice> values;
  std::array<rocksdb::Status, kSlice> statuses;
  size_t failed = 0;
  for (size_t begin = 0; begin < keys.size(); begin += kSlice) {
    const size_t n = std::min(kSlice, keys.size() - begin);
    for (size_t j = 0; j < n; ++j) slices[j] = rocksdb::Slice(keys[begin + j].data(), keys[begin + j].size());
    store.MultiGet(rocksdb::ReadOptions(), store.DefaultColumnFamily(), n, slices.data(), values.data(),
                   statuses.data(), /*sorted_input=*/true);
    for (size_t j = 0; j < n; ++j) {
      if (statuses[j].ok()) {
        found(begin + j, std::string_view(values[j].data(), values[j].size()));
      } else if (!statuses[j].IsNotFound()) {
        ++failed;
        (void)impl_->failed(statuses[j]);
      }
      values[j].Reset();
    }
  }
  return failed;
}

Status DB::Set(std::string_view key, std::string_view value) {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  Impl::MarkedWrite mw(*impl_);
  if (mw.marks_key(key, value)) mw.note({key}, false);
  rocksdb::WriteOptions wo;
  wo.sync = true;
  return impl_->write(key, [&] {
    return impl_->store->Put(wo, rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  }, WriteOp{key, value, false});
}

Status DB::Delete(std::string_view key) {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  rocksdb::WriteOptions wo;
  wo.sync = true;
  return impl_->write(key, [&] { return impl_->store->Delete(wo, rocksdb::Slice(key.data(), key.size())); },
                      WriteOp{key, {}, true});
}

// ---- Iter ----

struct Iter::Impl {
  std::shared_ptr<DB::Impl> db;
  std::string lower, upper;
  rocksdb::Slice lower_slice, upper_slice;
  std::unique_ptr<rocksdb::Iterator> it;
  bool closed = false;
};

Result<Iter> DB::NewIter(const IterOptions& options) {
  TRY(impl_->acquire());
  auto it = std::make_unique<Iter::Impl>();
  it->db = impl_;
  it->lower = options.lower_bound;
  it->upper = options.upper_bound;
  rocksdb::ReadOptions ro;
  ro.fill_cache = options.fill_cache;
  if (!it->lower.empty()) {
    it->lower_slice = rocksdb::Slice(it->lower);
    ro.iterate_lower_bound = &it->lower_slice;
  }
  if (!it->upper.empty()) {
    it->upper_slice = rocksdb::Slice(it->upper);
    ro.iterate_upper_bound = &it->upper_slice;
  }
  try {
    it->it.reset(impl_->store->NewIterator(ro));
  } catch (...) {
    impl_->release();
    return Fail("database: cannot create iterator");
  }
  if (!it->it) {
    impl_->release();
    return Fail("database: cannot create iterator");
  }
  if (const auto s = it->it->status(); !s.ok()) {
    it->it.reset();
    impl_->release();
    return Fail(impl_->failed(s));
  }
  return Iter(std::move(it));
}

Iter::Iter(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Iter::Iter(Iter&&) noexcept = default;
Iter& Iter::operator=(Iter&& other) noexcept {
  if (this != &other) {
    (void)Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Iter::~Iter() { (void)Close(); }  // releasing an iterator cannot fail in a way a caller could act on

bool Iter::First() {
  if (!impl_ || impl_->closed) return false;
  if (impl_->lower.empty()) {
    impl_->it->SeekToFirst();
  } else {
    impl_->it->Seek(impl_->lower_slice);
  }
  return impl_->it->Valid();
}

bool Iter::Valid() const { return impl_ && !impl_->closed && impl_->it->Valid(); }

bool Iter::Next() {
  if (!Valid()) return false;
  impl_->it->Next();
  return impl_->it->Valid();
}

bool Iter::Seek(std::string_view key) {
  if (!impl_ || impl_->closed) return false;
  // The store wants a target inside the range; below it the range's first key is the answer.
  if (!impl_->lower.empty() && key < std::string_view(impl_->lower)) {
    impl_->it->Seek(impl_->lower_slice);
  } else {
    impl_->it->Seek(rocksdb::Slice(key.data(), key.size()));
  }
  return impl_->it->Valid();
}

std::string_view Iter::Key() const {
  const auto k = impl_->it->key();
  return {k.data(), k.size()};
}

std::string_view Iter::Value() const {
  const auto v = impl_->it->value();
  return {v.data(), v.size()};
}

Status Iter::Error() const {
  if (!impl_ || impl_->closed) return Ok();
  if (const auto s = impl_->it->status(); !s.ok()) return Fail(impl_->db->failed(s));
  return Ok();
}

Status Iter::Close() {
  if (!impl_ || impl_->closed) return Ok();
  impl_->closed = true;
  const auto s = impl_->it->status();
  impl_->it.reset();
  impl_->db->release();
  if (!s.ok()) return Fail(impl_->db->failed(s));
  return Ok();
}

// ---- Batch ----

struct Batch::Impl {
  explicit Impl(size_t reserve_bytes) : wb(reserve_bytes) {}
  std::shared_ptr<DB::Impl> db;
  rocksdb::WriteBatch wb;
  bool closed = false;
  // Whether the batch writes a watched key, as far as the listeners watched when each key was added
  // tell; `first_epoch` is the watch epoch at the first key (none yet: kNoKeys). A listener started
  // after it makes the commit read the batch back to look again. The listeners' views point into
  // the batch's own buffer, read back at commit, so a bulk batch is not copied a second time.
  static constexpr uint64_t kNoKeys = ~uint64_t{0};
  bool watched = false;
  uint64_t first_epoch = kNoKeys;
  // The keys whose values TrackMarked's test marks; `unchecked` when a value was set before anything
  // was tracked, so that the commit looks at the whole batch again.
  std::vector<std::string> marked_keys;
  bool unchecked = false;

  void setting(std::string_view key, std::string_view value) {
    const DB::Impl::Marks* m = db->marks_ptr.load(std::memory_order_acquire);
    if (!m) {
      unchecked = true;
    } else if (key.starts_with(m->prefix) && m->marked(value)) {
      marked_keys.emplace_back(key);
    }
  }

  class MarkedKeys final : public rocksdb::WriteBatch::Handler {
   public:
    MarkedKeys(const DB::Impl::Marks& m, std::vector<std::string>& out) : m_(m), out_(out) {}
    rocksdb::Status PutCF(uint32_t, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
      const std::string_view k(key.data(), key.size());
      if (k.starts_with(m_.prefix) && m_.marked(std::string_view(value.data(), value.size()))) out_.emplace_back(k);
      return rocksdb::Status::OK();
    }
    rocksdb::Status DeleteCF(uint32_t, const rocksdb::Slice&) override { return rocksdb::Status::OK(); }

   private:
    const DB::Impl::Marks& m_;
    std::vector<std::string>& out_;
  };

  void added(std::string_view key) {
    const uint64_t e = db->epoch.load(std::memory_order_acquire);
    if (first_epoch == kNoKeys) first_epoch = e;
    if (!watched && e != 0 && db->watched(key)) watched = true;
  }

  // The batch's writes to watched keys, in batch order, as views into the batch.
  class WatchedOps final : public rocksdb::WriteBatch::Handler {
   public:
    // The watched prefixes are read once: a batch of many keys would otherwise take the listeners'
    // lock once a key, on every writing thread.
    WatchedOps(DB::Impl& db, std::vector<WriteOp>& out) : out_(out) {
      if (db.epoch.load(std::memory_order_acquire) == 0) return;
      pelora::MutexLock lock(db.listeners_mu);
      for (const auto& r : db.listeners)
        if (r.watched) prefixes_.emplace_back(r.listener->Prefix());
    }
    rocksdb::Status PutCF(uint32_t, const rocksdb::Slice& key, const rocksdb::Slice& value) override {
      add(key, value, false);
      return rocksdb::Status::OK();
    }
    rocksdb::Status DeleteCF(uint32_t, const rocksdb::Slice& key) override {
      add(key, rocksdb::Slice(), true);
      return rocksdb::Status::OK();
    }

   private:
    void add(const rocksdb::Slice& key, const rocksdb::Slice& value, bool deleted) {
      const std::string_view k(key.data(), key.size());
      for (const auto& p : prefixes_)
        if (k.starts_with(p)) {
          out_.push_back(WriteOp{k, std::string_view(value.data(), value.size()), deleted});
          return;
        }
    }
    std::vector<std::string> prefixes_;
    std::vector<WriteOp>& out_;
  };
};

Status DB::Flush() {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  rocksdb::FlushOptions fo;
  fo.wait = true;
  const auto s = impl_->store->Flush(fo);
  if (!s.ok()) return Fail(impl_->failed(s));
  return Ok();
}

Result<size_t> DB::SetMemtableBytes(size_t bytes) {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  const size_t before = impl_->store->GetOptions().write_buffer_size;
  const auto s = impl_->store->SetOptions({{"write_buffer_size", std::to_string(bytes)}});
  if (!s.ok()) return Fail(impl_->failed(s));
  return before;
}

// A first index writes every record through the memory table, a small one to keep its memory down,
// so level 0 fills with tables that each overlap the whole of level 1 (the walk's workers hand over
// far-apart folders at once): every level-0 compaction during the load would rewrite all of level 1,
// which grows with the load, so the records were rewritten again and again while the walk ran. The
// load turns compactions off instead and its end compacts level 0 once, on more threads and in
// pieces, before the usual settings (and compactions) come back. Lookups that probe the deep level 0
// read pinned filters, so it costs little; with compactions off no level-0 count slows writes.
// A load cut short leaves the deep level 0 to the next start's compactions.
Status DB::FavourBulkWrites(bool on) {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  const rocksdb::Options usual;
  if (on) {
    const auto s = impl_->store->SetDBOptions({{"max_background_jobs", "4"}, {"max_subcompactions", "2"}});
    if (!s.ok()) return Fail(impl_->failed(s));
    // The load's level-0 tables live only until its end compacts them: training a dictionary for
    // each would cost its flushes for nothing.
    const auto t = impl_->store->SetOptions({{"disable_auto_compactions", "true"},
                                             {"compression_opts", dictionarySettings(false)},
                                             {"level0_slowdown_writes_trigger", "48"},
                                             {"level0_stop_writes_trigger", "64"}});
    if (!t.ok()) return Fail(impl_->failed(t));
    return Ok();
  }
  // Writes may go on meanwhile (not exclusive); level 0 ends in the levels below it, each record
  // rewritten once.
  // The tables the compaction writes are the ones that stay: they get their dictionary again.
  const auto d = impl_->store->SetOptions({{"compression_opts", dictionarySettings(true)}});
  rocksdb::CompactRangeOptions co;
  co.exclusive_manual_compaction = false;
  co.max_subcompactions = 2;
  const auto c = impl_->store->CompactRange(co, nullptr, nullptr);
  const auto t = impl_->store->SetOptions(
      {{"disable_auto_compactions", usual.disable_auto_compactions ? "true" : "false"},
       {"level0_slowdown_writes_trigger", std::to_string(usual.level0_slowdown_writes_trigger)},
       {"level0_stop_writes_trigger", std::to_string(usual.level0_stop_writes_trigger)}});
  const auto s = impl_->store->SetDBOptions({{"max_background_jobs", std::to_string(usual.max_background_jobs)},
                                             {"max_subcompactions", std::to_string(usual.max_subcompactions)}});
  if (!d.ok()) return Fail(impl_->failed(d));
  if (!c.ok()) return Fail(impl_->failed(c));
  if (!t.ok()) return Fail(impl_->failed(t));
  if (!s.ok()) return Fail(impl_->failed(s));
  return Ok();
}

namespace {

// Whether a key of one of the table files may lie in [lower, upper) ("" upper: no bound); a file
// that cannot be read may.
bool tablesReach(const std::vector<std::string>& paths, std::string_view lower, std::string_view upper) {
  for (const auto& path : paths) {
    rocksdb::SstFileReader reader{rocksdb::Options()};
    if (!reader.Open(path).ok()) return true;
    std::unique_ptr<rocksdb::Iterator> it(reader.NewIterator(rocksdb::ReadOptions()));
    it->SeekToFirst();
    if (!it->Valid()) {
      if (!it->status().ok()) return true;
      continue;  // an empty file
    }
    const std::string first = it->key().ToString();
    it->SeekToLast();
    if (!it->Valid()) return true;
    const std::string_view last(it->key().data(), it->key().size());
    if (last >= lower && (upper.empty() || std::string_view(first) < upper)) return true;
  }
  return false;
}

}  // namespace

Status DB::IngestTableFiles(const std::vector<std::string>& paths) {
  TRY(impl_->acquire());
  Impl::Guard g{impl_.get()};
  Impl::MarkedWrite mw(*impl_);
  if (mw.marks && tablesReach(paths, mw.marks->prefix, mw.marks->upper)) mw.note({}, true);
  rocksdb::IngestExternalFileOptions io;
  io.move_files = true;
  const auto s = impl_->store->IngestExternalFile(paths, io);
  if (!s.ok()) return Fail(impl_->failed(s));
  return Ok();
}

Result<Batch> DB::NewBatch(size_t reserve_bytes) {
  TRY(impl_->acquire());
  auto b = std::make_unique<Batch::Impl>(reserve_bytes);
  b->db = impl_;
  return Batch(std::move(b));
}

Batch::Batch(std::unique_ptr<Impl> impl) : impl_(std::move(impl)) {}
Batch::Batch(Batch&&) noexcept = default;
Batch& Batch::operator=(Batch&& other) noexcept {
  if (this != &other) {
    (void)Close();
    impl_ = std::move(other.impl_);
  }
  return *this;
}
Batch::~Batch() { (void)Close(); }  // an uncommitted batch is simply dropped

Status Batch::Set(std::string_view key, std::string_view value) {
  if (!impl_ || impl_->closed) return Fail(errBatchClosed());
  const auto s = impl_->wb.Put(rocksdb::Slice(key.data(), key.size()), rocksdb::Slice(value.data(), value.size()));
  if (!s.ok()) return Fail(impl_->db->failed(s));
  impl_->added(key);
  impl_->setting(key, value);
  return Ok();
}

Status Batch::Delete(std::string_view key) {
  if (!impl_ || impl_->closed) return Fail(errBatchClosed());
  const auto s = impl_->wb.Delete(rocksdb::Slice(key.data(), key.size()));
  if (!s.ok()) return Fail(impl_->db->failed(s));
  impl_->added(key);
  return Ok();
}

Status Batch::Commit(bool sync) { return commit(sync, false); }

Status Batch::CommitUnlogged() { return commit(false, true); }

Status Batch::commit(bool sync, bool unlogged) {
  if (!impl_ || impl_->closed) return Fail(errBatchClosed());
  quietPerfCounters();  // a batch may be committed on another thread than the one that made it
  rocksdb::WriteOptions wo;
  wo.sync = sync;
  wo.disableWAL = unlogged;
  DB::Impl& db = *impl_->db;
  DB::Impl::MarkedWrite mw(db);
  if (mw.marks) {
    if (impl_->unchecked) {
      impl_->marked_keys.clear();
      Impl::MarkedKeys collect(*mw.marks, impl_->marked_keys);
      // The collector never fails; Iterate fails only on a malformed batch, which the write refuses too.
      (void)impl_->wb.Iterate(&collect);
      impl_->unchecked = false;
    }
    if (!impl_->marked_keys.empty()) {
      std::vector<std::string_view> keys(impl_->marked_keys.begin(), impl_->marked_keys.end());
      mw.note(keys, false);
    }
  }
  const uint64_t e = db.enterPlain();
  bool watched = impl_->watched;
  if (!watched && e != 0 && impl_->first_epoch != e && impl_->first_epoch != Impl::kNoKeys) {
    std::vector<WriteOp> ops;
    Impl::WatchedOps collect(db, ops);
    (void)impl_->wb.Iterate(&collect);  // the batch's own buffer, written by this object: it parses
    watched = !ops.empty();
  }
  if (!watched) {
    const auto s = db.store->Write(wo, &impl_->wb);
    db.leavePlain(e);
    if (!s.ok()) return Fail(impl_->db->failed(s));
  } else {
    std::vector<WriteOp> ops;
    ops.reserve(static_cast<size_t>(impl_->wb.Count()));
    Impl::WatchedOps collect(db, ops);
    // The batch's own buffer, written by this object, reads back whole (the write below leaves it
    // as it is); the collector itself never fails.
    (void)impl_->wb.Iterate(&collect);
    // The listeners were chosen above, before the write: it stays counted as a writer until it is
    // in, so that a listener started meanwhile waits for it in Watch() and then reads it.
    DB::Impl::KeyTurn turn(db.key_gate, ops);
    const auto s = db.store->Write(wo, &impl_->wb);
    db.leavePlain(e);
    if (!s.ok()) return Fail(impl_->db->failed(s));
    db.notify(ops);
  }
  if (impl_->db->commit_observer) impl_->db->commit_observer(static_cast<size_t>(impl_->wb.Count()), sync);
  return Ok();
}

size_t Batch::Count() const { return impl_ && !impl_->closed ? static_cast<size_t>(impl_->wb.Count()) : 0; }

Status Batch::Close() {
  if (!impl_ || impl_->closed) return Ok();
  impl_->closed = true;
  impl_->wb.Clear();
  impl_->watched = false;
  impl_->first_epoch = Impl::kNoKeys;
  impl_->marked_keys.clear();
  impl_->unchecked = false;
  impl_->db->release();
  return Ok();
}

// ---- Close ----

Status DB::Close() {
  {
    pelora::MutexLock lock(impl_->mu);
    if (impl_->closed) return Ok();
    impl_->closed = true;
    // The compaction at a bulk load's end may take seconds: the store stops without it.
    if (impl_->inflight != 0 && impl_->store) impl_->store->DisableManualCompaction();
    while (impl_->inflight != 0) impl_->idle.wait(lock.native());
  }
  Status result = Ok();
  if (impl_->store) {
    // Writing the memory table out now keeps the next open from replaying the whole write-ahead log
    // (close to a second after a bulk index), which the window would wait on. A failed flush loses
    // nothing: the log still holds the writes.
    rocksdb::FlushOptions fo;
    fo.wait = true;
    // A failed flush loses nothing (see above); the close below reports what matters.
    const bool flushed = impl_->store->Flush(fo).ok();
    // Only a store whose memory table is on disk (writes made without the log included) reopens in
    // the state the stamp names.
    StoreStamp stamp;
    if (flushed && impl_->store->GetDbIdentity(stamp.identity).ok()) {
      stamp.sequence = impl_->store->GetLatestSequenceNumber();
      std::vector<std::shared_ptr<WriteListener>> listeners;
      {
        pelora::MutexLock lock(impl_->listeners_mu);
        for (const auto& r : impl_->listeners) listeners.push_back(r.listener);
      }
      for (const auto& l : listeners) l->Settled(stamp);
    }
    const auto s = impl_->store->Close();
    impl_->store.reset();
    if (!s.ok()) {
      result = Fail(impl_->failed(s));
    } else if (flushed) {
      std::ofstream(cleanCloseMarkerPath(impl_->path)).flush();
    }
  }
  impl_->readers.reset();
  std::vector<std::shared_ptr<WriteListener>> listeners;
  {
    pelora::MutexLock lock(impl_->listeners_mu);
    for (const auto& r : impl_->listeners) listeners.push_back(r.listener);
  }
  for (const auto& l : listeners) l->Closed();
  if (impl_->cache) {
    impl_->cache->EraseUnRefEntries();
    impl_->cache.reset();
  }
  return result;
}

std::string PrefixUpperBound(std::string_view prefix) {
  std::string out(prefix);
  while (!out.empty() && static_cast<unsigned char>(out.back()) == 0xFF) out.pop_back();
  if (out.empty()) return out;
  out.back() = static_cast<char>(static_cast<unsigned char>(out.back()) + 1);
  return out;
}

}  // namespace pelora::storage

