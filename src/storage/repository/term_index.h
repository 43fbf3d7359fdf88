// The term index behind the file table's ranked step: the tokens the full-text index holds for every
// row marked as indexed (its name column, its path and its extension, cut by FTS5's own "unicode61"
// tokenizer), their posting lists, and what FTS5's bm25 needs (each row's length in tokens, the
// number of rows and of tokens), so that the rows of a phrase and its weighted frequency in each are
// read from memory instead of from files_fts.
//
// Layout: terms are numbered in the order of their texts at each build and found by bisection (terms
// added later by hashing). A row posting is row << 8 | the term's frequencies in the name column
// (bits 0-2), the last path element (3-5) and the extension (6-7), or 0 in the low byte when one does
// not fit (the row is then counted again from its texts). A folder's tokens are those of the pieces
// on its path, kept once per piece; a folder posting (folder place << 8 | frequency) stands for every
// row of that folder, whose live rows are kept as runs of consecutive rows. Posting lists are gaps in
// 7-bit groups. Postings are built in one piece at the end of the load, at each compaction and once
// later writes have added a quarter as many; what writes add sits beside them until then. Entries of
// removed rows stay until the next build; a row indexed again is marked and always counted from its
// texts. About 65 bytes per file.
//
// It reads the table's rows and folders (FileRows) and clears the mark of a row the tokenizer
// cannot cut. Not safe for concurrent use by itself: the file table's lock guards it (held alone by
// the writes, shared by EvalPhrase and the readers); TokenizeQuery takes a lock of its own and needs
// neither. Some readers use scratch buffers of the calling thread.
#pragma once

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <deque>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

#include "storage/fts/fts_coverage.h"
#include "storage/repository/file_rows.h"
#include "runtime/mutex.h"

namespace pelora::sqlite {
class Connection;
}  // namespace pelora::sqlite
namespace pelora::storage::coverage {
class Tokenizer;
}  // namespace pelora::storage::coverage

namespace pelora::storage {

class ImageReader;
class ImageWriter;

class TermIndex {
 public:
  // Rows and folder places a posting can name: an entry keeps 24 bits for them. A table with more
  // rows is left to files_fts.
  static constexpr size_t kMaxRows = size_t{1} << 24;

  // A term index over `rows` with FTS5's tokenizer opened on a database in memory; null when the
  // tokenizer cannot be opened (the table then answers all but the ranked step). `rows` outlives it.
  static std::unique_ptr<TermIndex> Open(FileRows& rows);
  ~TermIndex();
  TermIndex(const TermIndex&) = delete;
  TermIndex& operator=(const TermIndex&) = delete;

  // ---- kept current by the table's writes ----

  // From BeginLoad to EndLoad the rows' postings are gathered and built in one piece at the end.
  void BeginLoad();
  void EndLoad();
  // A row's words (its name, last path element and extension) cut by the writer's own thread
  // before it takes the table's lock, so that only the words' numbering waits there.
  struct RowCut {
    coverage::Tokenizer::Tokens name, tail, ext;
    // FileRows::HashKey of each token of name, tail and ext in turn, so that the numbering finds
    // their slots without hashing under the lock (empty: hashed there).
    std::vector<uint64_t> hashes;
    bool ok = false;  // false: cut under the lock as without it
  };
  // Cuts what AddRow or Reindex would cut for the row of `r`, with a tokenizer of the calling
  // thread; a record not marked as in the full-text index needs nothing.
  static void CutAhead(const foundation::FileIndexRecord& r, RowCut& out);
  // A load numbers its words only for the pairs it gathers (the build numbers them again in the
  // order of their texts), so a writer of a load can leave the numbering for after the table's
  // lock: AddRow and Reindex given `later` do the rest of the row (its counts, its folder's place
  // and the folder pieces' token counts) and keep here what is to be numbered, which NumberLater
  // then numbers into the dictionary, the pieces' tokens and the gathered pairs. NumberLater reads
  // nothing else, and nothing else given `later` touches those, so one writer may number while the
  // next adds rows, under a lock of their own (the file table's term_mu_) taken before the table's
  // lock is let go, so that numberings run in the order of their writes. Outside a load `later`
  // is not used.
  struct Later {
    std::vector<std::pair<uint32_t, const RowCut*>> rows;  // row, the cut its words come from
    std::deque<RowCut> own;  // cuts of rows whose writer gave none (stable addresses)
    std::string piece_text;  // the tokens of the folder pieces added, in piece order
    std::vector<uint32_t> piece_end;  // where each of those tokens ends in piece_text
    bool empty() const { return rows.empty() && piece_end.empty(); }
  };
  // Row `row` was just added to the table with full-text row id `rowid`; `cut` (may be null) is
  // CutAhead of its record, and outlives `later`'s NumberLater.
  void AddRow(uint32_t row, int64_t rowid, const RowCut* cut = nullptr, Later* later = nullptr);
  // Before a live row is rewritten or removed: it leaves the counts.
  void Unindex(uint32_t row);
  // After a live row was rewritten: it is cut again.
  void Reindex(uint32_t row, const RowCut* cut = nullptr, Later* later = nullptr);
  // Numbers what AddRow and Reindex left in `later`, and empties it.
  void NumberLater(Later& later);
  // The table was compacted: `moved_to` holds each old row's new number or FileRows::kNone.
  void Compacted(const std::vector<uint32_t>& moved_to);
  // Folds what writes added since the last build into the postings once it is a quarter as much.
  void FoldInIfLarge();
  // Forgets every row (the tokenizers stay).
  void Clear();
  void ShrinkToFit();
  size_t MemoryBytes() const;
  // Writes the postings and counts to `out` (table_image.h), only while no load or feeding is under
  // way (false then, nothing written). LoadImage takes them back over the rows just taken back (it
  // clears first), and answers false (cleared again) when `in` fails or they do not fit the rows.
  bool CanSaveImage() const { return !terms_loading_; }
  void SaveImage(ImageWriter& out) const;
  bool LoadImage(ImageReader& in);

  // ---- reading ----

  // The rows in the full-text index, and their tokens.
  int64_t Rows() const { return fts_rows_; }
  int64_t Tokens() const { return fts_tokens_; }
  // Whether it can answer over a table of `rows` rows.
  static bool Covers(size_t rows) { return rows <= kMaxRows; }
  int64_t RowID(uint32_t row) const { return row_terms_[row].rowid; }
  // A scoring pass reads every matched row's length: from one byte a row when it fits, so that a
  // common word's pass walks a twelfth of the memory the row records take.
  uint32_t RowLength(uint32_t row) const {
    const uint8_t b = row_len_[row];
    return b < kLongRow ? b : row_terms_[row].len;
  }
  void PrefetchRow(uint32_t row) const { __builtin_prefetch(&row_len_[row]); }
  // Rows in a group of RowLength's lower bound (LengthFloor).
  static constexpr uint32_t kGroupRows = 64;
  // At most the length of every row of group `group` (rows group * kGroupRows on) that holds a
  // token, so no row of it that some phrase matches is shorter; 0 past the rows. A scoring pass
  // bounds from it the best rank a whole group can reach, without reading the group's rows. Exact
  // after each build; a later change of a row only lowers it (a row grown longer leaves it low).
  uint32_t LengthFloor(uint32_t group) const { return group < len_floor_.size() ? len_floor_[group] : 0; }

  // A query's phrases and coverage terms as FTS5 reads them, cut by the query tokenizer.
  struct QueryTokens {
    std::vector<std::vector<std::string>> phrases;
    // Per coverage term, the tokens of its prefix query; none when one of them FTS5 would reject.
    std::optional<std::vector<std::vector<std::string>>> cover;
  };
  // nullopt when a phrase has no tokens or the tokenizer fails: FTS5 answers such an expression.
  std::optional<QueryTokens> TokenizeQuery(const std::vector<std::string>& phrases,
                                           const std::vector<std::string>* cover) const;

  // One query's working arrays over the rows: a weight per row and a bit per row touched, both left
  // cleared after each use.
  struct Scratch {
    // Zeroed by calloc: large blocks come as fresh pages, so only the pages a query touches cost.
    struct Free {
      void operator()(void* p) const { std::free(p); }
    };
    std::unique_ptr<uint32_t[], Free> weight;
    std::unique_ptr<uint64_t[], Free> touched;
    size_t words = 0;
    size_t rows = 0;  // rows below this may be touched
    explicit Scratch(size_t rows);
    size_t Bytes() const { return (rows + 1) * sizeof(uint32_t) + (words + 1) * sizeof(uint64_t); }
    void touch(uint32_t row) { touched[row >> 6] |= uint64_t{1} << (row & 63); }
    void touchRun(uint32_t first, uint32_t length);
    // How many rows are touched now.
    size_t Touched() const;
    // Calls fn(row) for every row touched, ascending, and clears the bits.
    template <class Fn>
    void drain(const Fn& fn);
  };
  // The rows one phrase matches, ascending, with the phrase's weighted frequency in each (10 per hit
  // in the name column, 2 in the path, 0.5 in the extension: bm25's per-instance weights), and the
  // phrase's idf over the indexed rows.
  struct PhraseHits {
    std::vector<uint32_t> rows;
    // Multiples of 0.5 far below 2^23 (a path holds no million hits), so a float holds each exactly
    // in half the room of a double.
    std::vector<float> freq;
    double idf = 0;
  };
  // Hands a phrase's arrays back for the next query's EvalPhrase, kept as scratches are (at most 8,
  // 32 MB in all, let go at the heap's trim): a common word's arrays hold a few megabytes.
  static void HandBack(PhraseHits&& hits);
  // A cleared Scratch for this table's rows: one a finished query handed back when one fits, else a
  // new one. Handing it back (cleared, as every use leaves it) lets the next query reuse its pages
  // instead of mapping them afresh; the program keeps at most 8, 32 MB in all, and lets them go
  // when it trims its heap after a burst. Safe for concurrent use.
  std::unique_ptr<Scratch> TakeScratch() const;
  static void HandBack(std::unique_ptr<Scratch> scratch);
  // Scratches and hits' arrays kept for reuse now (for tests and figures).
  static size_t KeptScratches();
  // The bytes held between queries now by the kept scratches, hits' arrays and phrases (for tests
  // and figures).
  static size_t KeptBytes();

  // The phrase of `tokens` (the last a prefix when `prefix`); `scratch` is taken on first need and
  // kept for the next phrase of the same query.
  PhraseHits EvalPhrase(const std::vector<std::string>& tokens, bool prefix, std::unique_ptr<Scratch>& scratch) const;
  // The same hits, shared. A phrase read since the index last changed is handed out again from the
  // program's kept phrases (kept_phrases.h: 48 MB in all, emptied at the heap's trim): typing
  // repeats a query's first words at every keystroke, and a common word's union over every term
  // its prefix covers is the dearest part of a query. Their arrays go back as HandBack's do once
  // the last holder lets go. Safe for concurrent use beside other readers.
  using SharedHits = std::shared_ptr<const PhraseHits>;
  SharedHits ReadPhrase(const std::vector<std::string>& tokens, bool prefix, std::unique_ptr<Scratch>& scratch) const;
  // Phrases kept for ReadPhrase now, and the bytes their arrays hold (for tests and figures).
  static size_t KeptPhrases();
  static size_t KeptPhraseBytes();
  // Of the phrases read that had enough rows to be kept, how many the kept set answered and how
  // many were read afresh, program-wide (for figures and tests).
  struct PhraseReads {
    uint64_t found = 0, missed = 0;
  };
  static PhraseReads KeptPhraseReads();

 private:
  // What the term index knows of a row. Packed: twelve bytes rather than sixteen per row.
  struct __attribute__((packed)) RowTerms {
    int64_t rowid = 0;  // the row id files_fts gives this path
    uint32_t len = 0;   // its tokens in all columns, for bm25
  };

  explicit TermIndex(FileRows& rows);
  // Every change to what a phrase reads takes a number never used before by any index of the
  // program: a kept phrase names the number it was read at.
  void changed();
  bool openTokenizers();
  uint32_t termId(std::string_view token) { return termId(token, FileRows::HashKey(token)); }
  // With `hash` the token's FileRows::HashKey.
  uint32_t termId(std::string_view token, uint64_t hash);
  uint32_t findTerm(std::string_view token) const;
  uint32_t findTerm(std::string_view token, uint64_t hash) const;
  uint32_t sortedTerm(std::string_view token) const;
  uint32_t slotTerm(std::string_view token, uint64_t hash) const;
  static uint8_t tagOf(uint64_t hash) { return static_cast<uint8_t>(hash >> 56); }
  void remakeTags();
  std::string_view termText(uint32_t id) const;
  void growTermSlots();
  void ensurePlace(uint32_t folder, Later* later);
  void termsOfFolder(uint32_t folder, Later* later);
  void cutSegs(Later* later);
  uint32_t dirLen(uint32_t folder) const;
  uint32_t placeOf(uint32_t folder) const;
  // A folder place's (a folder node's) tokens in order, in a buffer of the calling thread's, good
  // until its next call.
  const std::vector<uint32_t>& dirTerms(uint32_t place) const;
  const std::vector<uint32_t>& folderTerms(uint32_t folder) const;
  bool rowTokens(uint32_t at, std::vector<std::pair<uint32_t, uint32_t>>& out, uint32_t& len, const RowCut* cut);
  bool cutOwn(uint32_t at, RowCut& out);
  // The distinct terms of a row's three cut columns with their frequency codes (numbered here).
  void numberRow(const RowCut& cut, std::vector<std::pair<uint32_t, uint32_t>>& out);
  void indexRow(uint32_t at, const RowCut* cut = nullptr, Later* later = nullptr);
  void indexLater(uint32_t at, const RowCut* cut, Later& later);
  void unindexRow(uint32_t at);

  // The build, step by step (rebuildPostings).
  void rebuildPostings(const std::vector<uint32_t>* moved_to = nullptr);
  void sortPlaces();
  std::vector<uint64_t> keptPairs(const std::vector<uint32_t>* moved_to, bool from_load, bool from_posts);
  void cutRows(bool cut_all, std::vector<uint64_t>& pairs);
  void sortTerms(std::vector<uint64_t>& pairs);
  void buildFolderPostings();
  void buildFolderRuns();

  std::vector<uint32_t> termsWithPrefix(std::string_view prefix) const;
  template <class Fn>
  void forRowPosts(uint32_t term, const Fn& fn) const;
  template <class Fn>
  void forDirPosts(uint32_t term, const Fn& fn) const;
  // Calls fn(first, length) for each run of a folder place's rows.
  template <class Fn>
  void forDirRuns(uint32_t place, const Fn& fn) const;
  // Asks for the cache lines forDirRuns(place) reads first: its head (`rows` false), then its runs.
  void prefetchDirRows(uint32_t place, bool rows) const;
  void addOneToken(const std::vector<uint32_t>& terms, Scratch& sc) const;
  void markAllTokens(const std::vector<std::vector<uint32_t>>& sets, Scratch& sc) const;
  double countPhrase(uint32_t row, const std::vector<std::string>& tokens, bool prefix) const;

  FileRows& rows_;
  std::string term_text_;             // every term's text, in id order
  std::vector<uint32_t> term_off_;    // per term: where its text starts, and one more at the end
  // The ids below sorted_count_ (those of the last build) are in the order of their texts; the later
  // ones are found by open addressing on their text (0 empty, else id + 1).
  std::vector<uint32_t> term_slots_;
  // Per slot of term_slots_ (when as long): the top byte of its term's hash, so that a probe past
  // another term's slot rarely reads that term's text, a miss in memory apart from the slot's own.
  // Not in the image: remade at the next new term.
  std::vector<uint8_t> term_tags_;
  size_t sorted_count_ = 0;
  // Base: per term (and one more) its range of row_post_, its list coded (see packPairs).
  std::vector<uint32_t> row_post_at_;
  std::vector<uint8_t> row_post_;
  size_t row_post_count_ = 0;  // entries in row_post_
  // Base: the terms in some folder's text, ascending, and per such term its range of folder entries.
  std::vector<uint32_t> dir_terms_, dir_post_at_;
  std::vector<uint8_t> dir_post_;
  // Per folder place its live rows, as runs of consecutive rows (at most 128 rows an entry). The
  // load reads the store in key order, so a folder's rows sit in few runs, split only around its
  // subfolders' rows, and a run is added to a query's weights in one sweep. Base: per place its
  // head: its one run itself, as most places have (a folder is then expanded with one read before
  // the weights), kNone when it has none, or where its runs start in dir_rows_, flagged kRunFollows
  // as each of them is but the last. No more entries than places plus rows. Added since the base:
  // per place its runs.
  std::vector<uint32_t> dir_rows_at_, dir_rows_;
  size_t dir_rows_count_ = 0;  // rows in the base runs
  std::unordered_map<uint32_t, std::vector<uint32_t>> row_post_more_, dir_post_more_, dir_rows_more_;
  size_t more_entries_ = 0;
  // Per folder piece: its tokens' term ids, from seg_tok_at_[s] to [s + 1]; a folder's are those of
  // the pieces on its path.
  std::vector<uint32_t> seg_tok_at_, seg_toks_;
  std::vector<uint32_t> place_node_;  // per folder place (folder nodes holding files): its node
  // A folder node's place: during the load, per node (or none); then by bisection of place_node_'s
  // first sorted_places_, which a build sorts, or for later places in more_places_.
  std::vector<uint32_t> folder_terms_at_;
  size_t sorted_places_ = 0;
  std::unordered_map<uint32_t, uint32_t> more_places_;
  std::vector<RowTerms> row_terms_;  // per row
  // Per row: its length while below kLongRow, else kLongRow (row_terms_ holds it). Always set
  // through setLength, and as long as row_terms_.
  static constexpr uint8_t kLongRow = 255;
  std::vector<uint8_t> row_len_;
  // Per group of kGroupRows rows: the least row_len_ of its rows but those of no tokens (a row no
  // phrase can match), kLongRow for a group of none.
  std::vector<uint8_t> len_floor_;
  void setLength(uint32_t at, uint32_t len) {
    row_terms_[at].len = len;
    const auto b = static_cast<uint8_t>(std::min<uint32_t>(len, kLongRow));
    row_len_[at] = b;
    if (b == 0) return;
    const uint32_t g = at / kGroupRows;
    if (g >= len_floor_.size()) len_floor_.resize(g + 1, kLongRow);
    len_floor_[g] = std::min(len_floor_[g], b);
  }
  // Makes row_len_ again from row_terms_ (after the records were read back whole), and len_floor_.
  void remakeLengths();
  // Makes len_floor_ again from row_len_.
  void remakeFloors();
  std::vector<uint8_t> term_state_;  // per row: kIndexed, kDirty
  std::vector<uint64_t> load_pairs_;  // during the load: term << 32 | row entry
  bool terms_loading_ = false;
  bool postings_built_ = false;  // the base postings hold every row then indexed
  bool pairs_lost_ = false;  // a compaction during the load renumbered the rows load_pairs_ names
  int64_t fts_rows_ = 0, fts_tokens_ = 0;
  uint64_t version_ = 0;
  std::unique_ptr<sqlite::Connection> tok_conn_;
  std::unique_ptr<coverage::Tokenizer> doc_tok_;    // under the table's lock held alone
  mutable Mutex query_tok_mu_;
  std::unique_ptr<coverage::Tokenizer> query_tok_ GUARDED_BY(query_tok_mu_);  // also counts rows again
};

}  // namespace pelora::storage
