// The phrases read lately, by the index's change number and the phrase, for TermIndex::ReadPhrase.
// A phrase of few rows is not kept: reading it again costs less than the room.
//
// Two rooms: the phrases asked for last are kept as read, shared with every query that asks. One
// pushed out of that room that was asked for again while there is packed into a second room (its
// rows as gaps and its frequencies as counts of halves, in 7-bit groups: about two bytes a row
// instead of eight), and unpacked into arrays of its own when asked for once more, which moves it
// back. Queries typed for the first time still repeat their short pieces (a Han character, a
// two-character word), more of them than the first room holds, and unpacking one costs a small part
// of reading it afresh. Safe for concurrent use.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "runtime/mutex.h"
#include "storage/repository/term_index.h"

namespace pelora::storage {

class KeptPhrases {
 public:
  static constexpr size_t kFewestRows = 2048;
  // The rooms: what bounds the memory (32 MB as read, 16 MB packed). The counts only keep the
  // search for a phrase short; a program's few windows asking by turns for a few dozen phrases, a
  // count below that would lose each phrase just before it is asked for again.
  static constexpr size_t kMostKept = 64, kMostBytes = size_t{32} << 20;
  static constexpr size_t kMostPacked = 256, kMostPackedBytes = size_t{16} << 20;

  // Fresh arrays for an unpacked phrase (the scratch pool's).
  using TakeArrays = TermIndex::PhraseHits (*)();

  // The kept hits of the phrase read at `version`, or null.
  TermIndex::SharedHits Find(uint64_t version, bool prefix, const std::vector<std::string>& tokens, TakeArrays take);
  // The phrase was just read afresh at `version`.
  void Put(uint64_t version, bool prefix, const std::vector<std::string>& tokens, const TermIndex::SharedHits& hits);
  // Lets every phrase go (the arrays no query holds go back with TermIndex::HandBack).
  void Clear();

  size_t Kept();
  size_t Bytes();
  TermIndex::PhraseReads Reads();
  // Of Kept, those packed now (for tests).
  size_t Packed();

  // Shares `hits`, whose arrays go back with TermIndex::HandBack once the last holder lets go.
  static TermIndex::SharedHits Share(TermIndex::PhraseHits&& hits);
  // The packed form of `hits`, or false when some frequency is not a count of halves (not kept).
  static bool Pack(const TermIndex::PhraseHits& hits, std::vector<uint8_t>& out);
  // Appends the `rows` rows and frequencies of `code` (Pack's) to `out`.
  static void Unpack(const std::vector<uint8_t>& code, size_t rows, TermIndex::PhraseHits& out);

 private:
  struct Entry {
    uint64_t version = 0;
    bool prefix = false;
    std::vector<std::string> tokens;
    TermIndex::SharedHits hits;
    size_t bytes = 0;
    uint64_t used = 0;
    // Asked for again since it was read: only such a phrase is packed when pushed out, as most of
    // a first query's phrases never come back, and packing a common word's costs a tenth of its
    // read.
    bool again = false;
  };
  struct PackedEntry {
    uint64_t version = 0;
    bool prefix = false;
    std::vector<std::string> tokens;
    std::shared_ptr<const std::vector<uint8_t>> code;
    size_t rows = 0;
    double idf = 0;
    size_t bytes = 0;
    uint64_t used = 0;
  };
  // Keeps `hits` as read; what it pushes out of the room (of `version`) is added to `out`.
  void keepLocked(uint64_t version, bool prefix, const std::vector<std::string>& tokens,
                  const TermIndex::SharedHits& hits, size_t bytes, std::vector<Entry>& out) REQUIRES(mu_);
  // Packs the phrases of `version` pushed out of the first room into the second (outside the
  // lock), and lets the rest go.
  void packOut(std::vector<Entry>& pushed, uint64_t version);
  void dropOldLocked(uint64_t version, std::vector<Entry>& gone) REQUIRES(mu_);

  pelora::Mutex mu_;
  std::vector<Entry> entries_ GUARDED_BY(mu_);
  std::vector<PackedEntry> packed_ GUARDED_BY(mu_);
  size_t bytes_ GUARDED_BY(mu_) = 0;
  size_t packed_bytes_ GUARDED_BY(mu_) = 0;
  uint64_t clock_ GUARDED_BY(mu_) = 0;
  // Phrases of enough rows to be kept that the set answered, and that were read afresh, since the
  // program started: what a figure of repeated queries owes to the set shows in them.
  uint64_t found_ GUARDED_BY(mu_) = 0;
  uint64_t missed_ GUARDED_BY(mu_) = 0;
};

}  // namespace pelora::storage
