// SortedKeyLoad: writes a large set of keys with empty values into the store without its memory
// table, log or compactions. Keys gathered in memory are sorted into runs on disk once they pass a
// size; Finish merges the runs into table files that do not overlap one another and hands them to the
// store in one ingestion, after which every key survives a crash. Until then nothing of the load is
// in the store, so a crash in between loses the whole load and nothing else.
//
// The runs live in the folder "bulk-load.tmp" inside the store's directory, emptied when a load
// begins (a crashed one leaves its runs there) and removed when it ends. The store's own files are
// never touched.
//
// A key added twice is written once. Not safe for concurrent use: one thread adds and finishes (the
// load writes its runs on a thread of its own, and Finish merges them on `merge_threads`).
#pragma once

#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <optional>
#include <span>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace pelora::storage {

class DB;

struct SortedKeyLoadOptions {
  // Bytes of memory the gathered keys take before they are sorted and written as a run (a key
  // takes far less than its size: see below). Twice this is held for the whole of a first index,
  // beside the walk's own peak: one run gathers while the one before is written. Twice as many runs
  // cost the merge little, as its read buffers share one fixed budget.
  size_t run_bytes = 6ull << 20;
  // The size at which a table file of the result is closed and the next begun (the writer holds a
  // file's index in memory until the file ends).
  uint64_t file_bytes = 64ull << 20;
  // Once `grow_after_runs` runs of run_bytes are written, each run gathers that fraction of all the
  // keys gathered before it, up to max_run_bytes: a load of a million files keeps to run_bytes, a
  // far larger one, whose walk holds far more memory anyway, writes and merges fewer runs than its
  // size would make.
  size_t grow_after_runs = 192;
  size_t max_run_bytes = 24ull << 20;
  // Threads that merge the runs at Finish, each over its own range of keys and into its own table
  // files; the runs' read buffers keep one budget however many there are.
  size_t merge_threads = 1;
};

class SortedKeyLoad {
 public:
  SortedKeyLoad(DB& db, SortedKeyLoadOptions options = {});
  // Removes the runs and any table file not handed to the store.
  ~SortedKeyLoad();
  SortedKeyLoad(const SortedKeyLoad&) = delete;
  SortedKeyLoad& operator=(const SortedKeyLoad&) = delete;

  // Adds the key made of `group` (its parts one after the other) followed by `rest`. Keys of one
  // group are expected in ascending order of `rest` (the order they are added in is kept within a
  // group, and a run is sorted by group alone when that gives keys in order, by whole key when not).
  // A failed run write fails a later call (the runs are written behind the caller) and every one
  // after it. Errors: "write sorted run: ...".
  Status Add(std::initializer_list<std::string_view> group, std::string_view rest);
  // A key as AddViews takes it: its group in one piece, and its rest.
  struct KeyView {
    std::string_view group, rest;
  };
  // Adds `keys` one after another as Add does. Within one call, a group or a rest handed as the
  // very bytes of one handed before it (the same view of the caller's memory, which stays as it is
  // for the call) is known without being looked up or compared again.
  Status AddViews(std::span<const KeyView> keys);
  // Merges everything added into the store. Errors: the first failure of Add, "read sorted run: ...",
  // "write table file: ...", "ingest table files: ..." (the store's).
  Status Finish();

  // Distinct keys written by Finish; runs written so far.
  int64_t Keys() const { return keys_; }
  size_t Runs() const { return runs_.size(); }
  size_t Files() const { return files_; }

 private:
  // A gathered key: its group and its rest, each an index into what is gathered.
  struct KeyRef {
    uint32_t group, rest;
  };
  // Keys gathered for one run. A rest is kept once for the keys added one after another with it (a
  // record's tokens and path segments all end with its path), a group once for the run: a run holds
  // its keys in a fraction of their joined size.
  struct Gathered {
    std::string rest_bytes;
    std::vector<std::pair<uint32_t, uint32_t>> rests;  // (offset, length) in rest_bytes
    std::vector<KeyRef> keys;
    std::unordered_map<std::string, uint32_t> group_ids;
    std::vector<std::string_view> groups;
    size_t group_bytes = 0;

    size_t Bytes() const;
    std::string_view Group(KeyRef k) const { return groups[k.group]; }
    std::string_view Rest(KeyRef k) const { return std::string_view(rest_bytes).substr(rests[k.rest].first, rests[k.rest].second); }
    // The key `k` stands for, put together in `out`.
    void Join(KeyRef k, std::string& out) const;
    void Sort();
    void Clear();
  };
  // What one merging thread wrote: its table files in key order, and its distinct keys.
  struct Merged {
    std::vector<std::string> tables;
    int64_t keys = 0;
    std::optional<Error> failed;
  };
  static void sortByRanks(std::vector<KeyRef>& keys, uint32_t groups, uint32_t rests);
  // Sorts `g` and writes it as the run at `path`, then empties it; adds a few of its keys, evenly
  // spread, to `samples`.
  static std::optional<Error> writeRun(Gathered& g, const std::string& path, std::vector<std::string>& samples);
  // Merges the runs' keys from `lo` (inclusive) to `hi` (exclusive), either open when empty, and
  // `memory`'s keys, into table files named after `part`.
  Merged mergeRange(const Gathered& memory, const std::string& lo, const std::string& hi, size_t part,
                    size_t buffer) const;
  // Where the key ranges of the merging threads begin, taken from the runs' samples.
  std::vector<std::string> rangeBounds();
  // Hands the gathered keys to the run writer's thread, once the run before is written.
  Status spill();
  // Waits for the run being written; answers the load's first failure.
  Status waitSpill();

  DB& db_;
  SortedKeyLoadOptions options_;
  std::string dir_;
  // One run gathers while the one before is sorted and written on a thread of its own.
  Gathered gatherings_[2];
  Gathered* filling_ = &gatherings_[0];
  Gathered* writing_ = &gatherings_[1];
  std::thread writer_;
  std::optional<Error> write_failed_;  // the writer thread's; read once it has been joined
  std::string scratch_;
  std::vector<std::string> runs_;
  // Keys taken from each run as it is written (by the run writer's thread, read once it is joined).
  std::vector<std::string> samples_;
  std::vector<std::string> tables_;
  std::optional<Error> failed_;
  // The size of the run being gathered, and the bytes of keys gathered in runs before it.
  size_t run_limit_ = 0;
  uint64_t spilled_bytes_ = 0;
  int64_t keys_ = 0;
  size_t files_ = 0;
};

}  // namespace pelora::storage
