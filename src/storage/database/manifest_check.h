// A check made before a store opens: whether its manifest has lost the records of table files that
// still hold data. A manifest cut at a record boundary reads whole, so the store opens it without
// a word, takes the tables the lost records named for leftovers and deletes them, and the records
// they held are gone. Such a store is to be opened as a damaged one (moved aside and salvaged: the
// repair reads the tables themselves).
#pragma once

#include <string>

#include <rocksdb/options.h>

namespace pelora::storage {

// True when a table file in the store directory `path` is missing from the set its manifest names
// as live and holds a key that the store, opened read-only as it stands, does not have. A table that
// a crash left behind mid-flush or mid-compaction holds only keys the store still has (from its log
// or from the compaction's inputs) and does not count. False whenever the manifest cannot be read
// with certainty (the ordinary open then decides), so a sound store is never taken for damaged.
bool ManifestLostLiveTables(const std::string& path, const rocksdb::Options& options);

}  // namespace pelora::storage
