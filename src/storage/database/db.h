// The guarded handle of the embedded ordered key-value store ("pebble.db" in the data folder).
//
// It adds to the store:
//   - recovery at open: a store whose open reports corruption (or whose CURRENT or MANIFEST is damaged,
//     or that a read of an earlier run found damaged) is moved aside as "<path>.corrupt-<stamp>" ("-2",
//     "-3"... when that name is taken), only the five newest moved-aside stores are kept, a fresh store
//     is opened, and what the moved-aside files still hold is salvaged into it;
//   - a guard: once Close() has begun every operation fails with ErrClosed() ("database: closed"), and
//     Close() waits until every call, iterator and batch that started before it has ended;
//   - single-key writes that always sync to disk;
//   - a parallel multi-key read.
//
// The store's lock file "LOCK" is never deleted: the lock on it belongs to the kernel and ends with
// the process that holds it, so a leftover file is harmless, while deleting a live one would let a
// second process open the same store.
//
// One handle serves the whole process and is safe for concurrent use. An Iter or a Batch belongs to
// one thread at a time. The handle never logs; callers do.
#pragma once

#include <cstddef>
#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "storage/database/salvage.h"

namespace pelora::storage {

// "database: closed": every operation after Close() has begun.
const Error& ErrClosed();
// "pebble: not found": Get() of a key that holds no value. Compare with Is(err, ErrNotFound()).
const Error& ErrNotFound();

class DB;

// One committed write: `value` is empty and `deleted` true for a deletion.
struct WriteOp {
  std::string_view key;
  std::string_view value;
  bool deleted = false;
};

// What tells one state of one store from every other: the store's own identity (made when its
// directory was created, so a store moved aside and made afresh has another) and the sequence number
// of its last write (every committed write, logged or not, moves it on).
struct StoreStamp {
  std::string identity;
  uint64_t sequence = 0;
  bool operator==(const StoreStamp&) const = default;
};

// Once DB::Watch() has started it, told of the committed writes to the keys beginning with Prefix(),
// in the order the store applied them: each single-key write, and each batch commit as one call
// holding that batch's matching writes in batch order. Calls never overlap (the handle serialises the
// writes of watched keys with their calls). Once the handle has closed, Closed() is called once and
// no Applied() follows.
class WriteListener {
 public:
  virtual ~WriteListener() = default;
  virtual std::string_view Prefix() const = 0;
  virtual void Applied(const std::vector<WriteOp>& ops) = 0;
  virtual void Closed() = 0;
  // Called by Close() once no write can come any more and the store has written its memory table out
  // (not at all when that failed), before it closes, with the stamp of the store's final state (every
  // listener, watched or not).
  virtual void Settled(const StoreStamp& stamp) { (void)stamp; }
};

// Bounds of an iterator: keys from `lower_bound` (included) to `upper_bound` (excluded), in ascending
// byte order. An empty bound means "no bound" on that side.
struct IterOptions {
  std::string lower_bound;
  std::string upper_bound;
  // False for walks over a whole family: the blocks they read are not kept in the block cache, so a
  // full scan does not push out what lookups use.
  bool fill_cache = true;
};

// An iterator over a range of the store. It counts as work in flight until it is closed, so
// DB::Close() waits for it: close it (or let it go out of scope) on every way out. Moving it moves
// that duty. Key() and Value() stay valid until the next move of the iterator.
class Iter {
 public:
  Iter(Iter&&) noexcept;
  Iter& operator=(Iter&&) noexcept;
  Iter(const Iter&) = delete;
  Iter& operator=(const Iter&) = delete;
  // Closes the iterator when it is still open.
  ~Iter();

  // Moves to the first key of the range; answers Valid().
  bool First();
  // True while the iterator stands on a key of the range.
  bool Valid() const;
  // Moves to the next key; answers Valid().
  bool Next();
  // Moves to the first key of the range at or after `key`; answers Valid(). Lets a walk jump over
  // a run of keys it does not need.
  bool Seek(std::string_view key);
  // The current key and value (only while Valid()).
  std::string_view Key() const;
  std::string_view Value() const;
  // The store's error met while iterating, or Ok (also once the end is reached cleanly).
  Status Error() const;
  // The first call releases the store's iterator (answering its error) and ends the in-flight count;
  // later calls do nothing and answer Ok.
  Status Close();

 private:
  friend class DB;
  struct Impl;
  explicit Iter(std::unique_ptr<Impl> impl);
  std::unique_ptr<Impl> impl_;
};

// A write batch. Sets and deletes collect in memory until Commit(); Close() drops what was not
// committed and ends the in-flight count (the destructor closes it too). After Close() every
// operation fails with "database: batch closed".
class Batch {
 public:
  Batch(Batch&&) noexcept;
  Batch& operator=(Batch&&) noexcept;
  Batch(const Batch&) = delete;
  Batch& operator=(const Batch&) = delete;
  ~Batch();

  Status Set(std::string_view key, std::string_view value);
  Status Delete(std::string_view key);
  // Writes the batch as one atomic unit, synced to disk when `sync`. The collected operations stay
  // in the batch (committing twice writes twice); callers open a new batch instead.
  Status Commit(bool sync);
  // Writes the batch as one atomic unit without the write-ahead log: readers see it at once, but a
  // crash before the next Flush() loses it. Only for writes that a crash-detected rerun rewrites.
  Status CommitUnlogged();
  // Number of sets and deletes collected.
  size_t Count() const;
  // Drops what was not committed and ends the in-flight count; every call answers Ok.
  Status Close();

 private:
  friend class DB;
  struct Impl;
  explicit Batch(std::unique_ptr<Impl> impl);
  Status commit(bool sync, bool unlogged);
  std::unique_ptr<Impl> impl_;
};

// Options of NewDB. The defaults are the program's.
struct DBOptions {
  // Block cache and memtable, bytes.
  size_t block_cache_bytes = 64ull << 20;
  size_t memtable_bytes = 64ull << 20;
  // The store syncs its background writes every this many bytes.
  uint64_t bytes_per_sync = 1ull << 20;
  // How many moved-aside corrupt stores are kept.
  size_t corrupt_backups_kept = 5;
  // Source of the time stamp of a moved-aside store; nullptr means the real clock.
  Clock* clock = nullptr;
};

class DB {
 public:
  // Opens (creating when needed) the store in the directory `path`. On corruption the store is moved
  // aside and a fresh one is opened; the move is then reported by GetCorruptBackupPath().
  // Failures: the store's error unchanged (a store locked by another process included); when the move
  // aside fails, "数据库损坏且自动备份失败: <cause>"; an exception thrown inside the store's open,
  // "panic occurred during database open".
  static Result<std::unique_ptr<DB>> NewDB(const std::string& path, const DBOptions& options = {});

  // Closes the handle when it was not closed yet.
  ~DB();
  DB(const DB&) = delete;
  DB& operator=(const DB&) = delete;

  // Where a corrupt store was moved during the open; "" when nothing was moved.
  const std::string& GetCorruptBackupPath() const;
  // What was copied from the moved-aside store into the fresh one during the open (see salvage.h);
  // `ran` is false when nothing was moved aside.
  const SalvageReport& GetSalvageReport() const;

  // The first corruption the store reported to a read or write after the open (a table block that
  // fails its checksum, a table cut short), "" while none was met. Such a store is damaged although
  // it opened: the first corruption leaves the marker "<path>.damaged" beside it, and the next open
  // takes the store for corrupt (moves it aside and salvages it) and removes the marker.
  std::string Damage() const;
  // Called once, with the store's error, on the first corruption met after the open (on the thread
  // that met it). Set it before the handle is shared.
  void SetDamageObserver(std::function<void(const std::string&)> observer);
  // The store directory.
  const std::string& Path() const;

  // A copy of the value under `key`. A missing key fails with ErrNotFound(); any other failure is the
  // store's error.
  Result<std::string> Get(std::string_view key);

  // Reads every key, up to `workers` at a time (0 or less means 8). Answers lists as long as `keys`:
  // the values (empty for a missing key), the errors (nullopt, also for a missing key, or the failure
  // of that key) and whether each key was found (which tells an empty value from a missing key).
  // No keys: empty lists, without entering the guard. On a closed handle every error position holds
  // ErrClosed().
  struct ManyResult {
    std::vector<std::string> values;
    std::vector<std::optional<pelora::Error>> errors;
    std::vector<uint8_t> found;  // 1 when the key holds a value
  };
  ManyResult GetMany(const std::vector<std::string>& keys, int workers = 8);

  // Reads `keys`, which must be in ascending byte order, on the calling thread and calls
  // `found(i, value)` for each key i that holds a value, in key order; `value` is valid only during
  // the call. A key whose read fails is passed over: answers how many failed. ErrClosed() on a
  // closed handle.
  Result<size_t> ReadSorted(const std::vector<std::string_view>& keys,
                            const std::function<void(size_t, std::string_view)>& found);

  // The stamp of the store's state now; ErrClosed() on a closed handle, else the store's error. A
  // write that overlaps the call may or may not be counted in it.
  Result<StoreStamp> Stamp();

  // Writes / deletes one key, synced to disk. A missing key is no error for Delete.
  Status Set(std::string_view key, std::string_view value);
  Status Delete(std::string_view key);

  // Writes the memory table out to the store's files and waits for it: after it, every write
  // committed before (logged or not) survives a crash.
  Status Flush();

  // Sets the size at which the memory table is written out (from the next memory table on) and
  // answers the size before. The store's error.
  Result<size_t> SetMemtableBytes(size_t bytes);
  // With true, while one load writes a great many records at once: no compactions, so that level 0
  // takes every table the load writes; false compacts what the load wrote once (blocking, on two
  // threads; a Close cuts it short) and brings back the usual settings. The store's error.
  Status FavourBulkWrites(bool on);

  // Hands whole table files (made by SortedKeyLoad, keys in order, not overlapping one another) to
  // the store, moving them into its directory: their keys then survive a crash. The store's error.
  Status IngestTableFiles(const std::vector<std::string>& paths);

  // An iterator over the range of `options`. It holds the handle open until it is closed.
  Result<Iter> NewIter(const IterOptions& options);
  // An empty write batch, with room for about `reserve_bytes` of keys and values when the caller
  // knows them. It holds the handle open until it is closed.
  Result<Batch> NewBatch(size_t reserve_bytes = 0);

  // Refuses new work, waits until all work in flight has ended, then closes the store and releases
  // its cache. The first call answers the store's close error; later calls do nothing and answer Ok.
  Status Close();

  // The listener kept under `name`, made by `make` on the first call for that name (later calls
  // answer the same one). It lives as long as the handle, and is told of no write until Watch().
  std::shared_ptr<WriteListener> Listener(std::string_view name,
                                          const std::function<std::shared_ptr<WriteListener>()>& make);
  // Starts telling `listener` (one Listener() answered) of writes. When it returns, every write
  // committed from then on under the listener's prefix is told to it, and every such write not told
  // to it has ended, so a read begun afterwards sees it. Until a listener is watched, writes take no
  // lock and do no listener work; a write that overlaps Watch() makes it wait for that write only.
  // Later calls for the same listener return at once.
  void Watch(const WriteListener& listener);

  // Starts keeping, for the keys that begin with `prefix`, which of them may hold a value for which
  // `marked` is true (such values are expected to be rare), so that a reader can pass over the keys
  // that cannot (MayBeMarked). Every write through this handle is checked: a set or batch whose value
  // is marked notes its key before it reaches the store, and table files whose keys reach into the
  // prefix make every key doubtful. What the store held before is learnt by one walk of the prefix's
  // range, at the first MayBeMarked (one seek when the range is empty). `marked` must be cheap, safe
  // from any thread, and true at least for every value the reader cares about. The first call sets it
  // for the handle's life; later calls do nothing.
  void TrackMarked(std::string_view prefix, std::function<bool(std::string_view)> marked, size_t max_keys);
  // For `keys` (each beginning with the tracked prefix, in any order): the positions of the keys that
  // may hold a marked value, in ascending order; every other key held no marked value when the call
  // began (a write that overlaps the call may or may not be seen, as with a read). nullopt when that
  // is not known (nothing tracked, the walk of the range failed, ran into a marked write, or met more
  // than `max_keys` marked values): then every key may.
  std::optional<std::vector<size_t>> MayBeMarked(const std::vector<std::string_view>& keys);

  // True once Close() has begun: long walks stop early so that Close() does not wait on them.
  bool Closing() const;

  // For tests and benchmarks: called after every successful batch commit with the number of
  // operations committed and whether the commit synced. Set it before the handle is shared.
  void SetBatchCommitObserver(std::function<void(size_t ops, bool sync)> observer);

 private:
  friend class Iter;
  friend class Batch;
  struct Impl;
  explicit DB(std::unique_ptr<Impl> impl);
  std::shared_ptr<Impl> impl_;
};

// The upper bound of the keys that begin with `prefix`: the prefix with its last byte raised by one
// (bytes of 0xFF are dropped first); "" (no bound) when the prefix is empty or all 0xFF.
std::string PrefixUpperBound(std::string_view prefix);

}  // namespace pelora::storage
