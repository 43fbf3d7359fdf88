// Salvage of a store that was moved aside as damaged: what its files still hold is copied into the
// fresh store that replaces it, so that a damaged MANIFEST, a table file cut short or a table with a
// garbage block costs only what cannot be read.
//
// The moved-aside store itself is never changed (it stays for the user): RocksDB's repair runs on a
// scratch copy of it made of hard links beside it ("<damaged>.salvage", removed afterwards), every key
// the repaired copy holds is copied, and every table the repair had to set aside is read on its own,
// block by block, skipping only the blocks that fail their checksum. A key found only in such a table
// is copied too; a key that a sound table holds keeps the sound table's value (a damaged table no
// longer tells how old its keys are).
//
// Not safe for concurrent use with anything else touching the two directories; the store handle runs
// it during its open, before anyone else can reach the fresh store.
#pragma once

#include <cstdint>
#include <string>

#include "runtime/error.h"

namespace rocksdb {
class DB;
struct Options;
}  // namespace rocksdb

namespace pelora::storage {

// What one salvage did.
struct SalvageReport {
  bool ran = false;         // there was a moved-aside store to salvage from
  bool repaired = false;    // RocksDB's repair of the scratch copy succeeded
  int64_t keys = 0;         // keys written into the fresh store
  int64_t damaged_tables = 0;  // table files that could not be read whole
  // Nothing is known to be lost: the repair succeeded and every table it set aside was read whole.
  // When false, some keys of the damaged store may be missing from the fresh one.
  bool complete = false;
  // Whether the settings document ("config:app") came back.
  bool settings_kept = false;
  std::string note;  // what went wrong, for the log ("" when nothing did)
};

// Copies what `damaged_dir` still holds into `into` (opened with `options`, which name the table
// format and compression of both). Never fails: every failure is counted in the report, and keys
// already written stay written. The writes are synced and flushed before it returns.
SalvageReport SalvageStore(const std::string& damaged_dir, rocksdb::DB& into, const rocksdb::Options& options);

}  // namespace pelora::storage
