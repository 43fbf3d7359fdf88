// The file table: every live file record of the key-value store held in memory, compact, so that
// the full scan, the live count and the fetch of result rows answer without reading the store.
//
// One table per store handle (FileTable::Of). It watches the store's writes to the "file:" family
// from the moment its load starts (writers pay nothing for it before), so every writer (single
// writes, bulk batches, tombstones, deletions) keeps it current without knowing of it. Its rows come
// from one walk of the family in the background (StartLoad); writes committed during the walk are
// kept aside and applied after it, in commit order, so the finished table equals the store. Until
// then Ready() is false and callers read the store instead. Close() of the handle stops the walk and
// frees the table.
//
// Layout: folders form a tree. Per folder node its parent and its own piece of the path (the name
// with the separator after it), the pieces interned once with their lower-cased and A-to-Z-folded
// forms; a drive's root node stands for "file:" + drive + ":" in the key and for nothing in the path.
// Per file a fixed row (folder node, interned extension, volume serial, size, times, flags) and its
// last path element A-to-Z-folded in one buffer in row order; the original element (when it has
// A to Z) and the lower-cased one (when it differs from the folded one) sit beside it in one arena.
// A record whose name or lower-case forms are not the plain ones derived from its path keeps them
// aside. A search looks for the query once in the pieces and once in the folded elements, works out
// per folder node from its parent and piece whether its text holds the query or ends with a start
// of it, then tests each row by its flags, filters and those bits; only a match across a folder's
// end is tested row by row. When no folder can take part, only the rows whose element holds the
// query are looked at.
//
// Answers equal those of the store's own scan (SearchRepo::SearchStore) for the same records: the
// same matching (the key with only A to Z folded holds the lower-cased query, and so does the
// lower-cased name or path), the same filter, the same stable sorts with the path as the last key.
//
// Safe for concurrent use: searches share a lock, writes take it alone, so a search sees the table
// before or after a whole batch, never part of one.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "storage/database/db.h"
#include "storage/repository/search_repo.h"

namespace pelora::sqlite {
class Connection;
}  // namespace pelora::sqlite
namespace pelora::storage::coverage {
class Tokenizer;
}  // namespace pelora::storage::coverage

namespace pelora::storage {

class FileTable final : public WriteListener, public std::enable_shared_from_this<FileTable> {
 public:
  // The table of `db`, made (empty, not ready, not yet watching writes) on the first call.
  static std::shared_ptr<FileTable> Of(DB& db);

  explicit FileTable(DB& db);
  ~FileTable() override;
  FileTable(const FileTable&) = delete;
  FileTable& operator=(const FileTable&) = delete;

  // Makes the load also build the term index behind Ranked(). Call before StartLoad(). It answers the
  // ranked step several times faster than files_fts, but it costs about 65 bytes per file (a
  // million files: 65 MB more) and cuts every name and folder at the load.
  void EnableTermIndex() { terms_wanted_.store(true); }
  // Starts the background walk once; later calls do nothing. `ended` (may be empty), given to the
  // call that starts the walk, is called on the walk's thread when it ends: with the live count once
  // the table is ready, with nullopt when it ended without (the store closed or failed).
  void StartLoad(std::function<void(std::optional<int64_t> live)> ended = {});
  // True once the walk has ended and the writes kept aside are applied.
  bool Ready() const { return ready_.load(std::memory_order_acquire); }
  // Waits until Ready() or the walk has ended without it (the store closed or failed); answers Ready().
  bool WaitReady();

  // SearchRepo::Search over the table; nullopt while not ready. Errors: the context's.
  std::optional<Result<SearchPage>> Search(const Context& ctx, std::string_view query,
                                           const foundation::SearchFilters& filters, std::string_view sort_by,
                                           std::string_view sort_order, int64_t limit, int64_t offset);

  // Whether some live row may hold `need` of the units: each Han unit counted where the row's
  // name, path or extension holds its bytes, every Latin unit (ASCII, compared lower-cased) required
  // in its lower-cased path and counted, and `others` counted everywhere. False only when no row
  // can; nullopt while not ready.
  std::optional<bool> MayHoldUnits(const std::vector<std::string>& han, const std::vector<std::string>& latin,
                                   size_t others, size_t need) const;

  // The number of live records; nullopt while not ready.
  std::optional<int64_t> LiveCount() const;

  // The live files among `paths` in the given order (repeats repeat), and how many of them are live
  // before `filters` (when given) drop some; nullopt while not ready.
  struct Files {
    std::vector<foundation::FileInfo> files;
    int64_t live = 0;
  };
  std::optional<Files> Lookup(const std::vector<std::string>& paths, const foundation::SearchFilters* filters);

  // The ranked full-text step over the rows the full-text index holds (records marked FTSIndexed),
  // answered as files_fts answers "MATCH <expression> ORDER BY bm25(files_fts, 10.0, 2.0, 0.5)"
  // with a limit over rows (name: FTSNameColumn of the record's name, path, extension): the tokens
  // of FTS5's unicode61 tokenizer, phrases and prefixes, AND, OR, NOT, parentheses and implicit AND,
  // and FTS5's bm25 (idf per phrase, k1 = 1.2, b = 0.75, the row's length over the average). Rows of
  // equal rank come in ascending row id (FTS5 leaves their order open). At most `limit` rows (all
  // when below 1), best first.
  struct RankedRows {
    // Without `filters`: the rows' paths, their records' names (not yet the index's name column)
    // and extensions. With `filters` these stay empty: the rows come as `files`, which hold them.
    std::vector<std::string> paths;
    std::vector<int64_t> rowids;
    std::vector<std::string> names;
    std::vector<std::string> exts;
    std::vector<double> ranks;  // bm25 as FTS5 gives it (negative; lower is better)
    std::vector<foundation::FileInfo> files;  // with `filters`: the kept rows' files, aligned
    int64_t matched = 0;        // rows the expression matched, before `filters`, `keep` and the limit
    // With `cover`: per row returned, how many of those terms match it as the prefix query
    // escapeFTS(term) + "*" (none when one of them is not such a query, as FTS5 would reject it).
    std::optional<std::vector<int>> coverage;
  };
  // Marks which of a batch of paths to keep (flags arrive zeroed, one per path).
  using PathFilter = std::function<void(const std::vector<std::string>& paths, std::vector<uint8_t>& keep)>;
  // With `filters`, only the live rows that pass them as Lookup() applies them (the noise rules
  // too) are kept, each row tested before it is ranked, so that paths are put together only for rows
  // kept; they come as `files` (each path put together once, into its file). With `keep`, the matched rows (those `filters` keeps) are
  // handed to it in rank order, a batch at a time, without the table's lock held, and only the rows
  // it keeps are returned. Only kept rows count toward `limit`.
  // nullopt while not ready or without the term index, for an expression outside those forms (column
  // filters, NEAR, "+", "^", a phrase without tokens, anything FTS5 would reject), on a table of more
  // than 2^24 rows, and when the table was compacted while `keep` ran: the caller asks files_fts
  // instead. Errors: the context's.
  std::optional<Result<RankedRows>> Ranked(const Context& ctx, std::string_view expression, int limit,
                                           const PathFilter* keep = nullptr,
                                           const foundation::SearchFilters* filters = nullptr,
                                           const std::vector<std::string>* cover = nullptr);
  // The number of rows the full-text index holds by the table's count; nullopt while not ready.
  std::optional<int64_t> IndexedCount() const;

  // Bytes held by the rows, texts and indexes (capacity, not only size).
  size_t MemoryBytes() const;

  // WriteListener.
  std::string_view Prefix() const override;
  void Applied(const std::vector<WriteOp>& ops) override;
  void Closed() override;

 private:
  struct Row;
  struct RowTerms;
  struct Node;
  struct Seg;
  struct Extra;
  struct Pending;
  struct QueryPlan;
  struct Expr;
  struct PhraseHits;
  struct Scratch;
  enum class Form { kOrig, kLower, kKey };

  void load();
  void apply(std::string_view key, std::string_view value, bool deleted);
  void upsert(std::string_view key, const foundation::FileIndexRecord& r);
  void remove(std::string_view key);
  void compactIfSparse();
  void clear();

  // The term side: a dictionary of the indexed rows' tokens, postings per term, lengths for bm25.
  bool openTokenizers();
  uint32_t termId(std::string_view token);
  uint32_t findTerm(std::string_view token) const;
  std::string_view termText(uint32_t id) const;
  void growTermSlots();
  void termsOfFolder(uint32_t folder);
  void cutSegs();
  uint32_t dirLen(uint32_t folder) const;
  uint32_t placeOf(uint32_t folder) const;
  // A folder place's (a folder node's) tokens in order, in a buffer of the calling thread's, good
  // until its next call.
  const std::vector<uint32_t>& dirTerms(uint32_t place) const;
  const std::vector<uint32_t>& folderTerms(uint32_t folder) const;
  bool rowTokens(uint32_t at, std::vector<std::pair<uint32_t, uint32_t>>& out, uint32_t& len);
  void indexRow(uint32_t at);
  void unindexRow(uint32_t at);
  void rebuildPostings(const std::vector<uint32_t>* moved_to = nullptr);
  void sortTerms(std::vector<uint64_t>& pairs);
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
  PhraseHits evalPhrase(const std::vector<std::string>& tokens, bool prefix, std::unique_ptr<Scratch>& scratch) const;
  double countPhrase(uint32_t row, const std::vector<std::string>& tokens, bool prefix) const;

  uint32_t findRow(std::string_view key, uint64_t hash) const;
  void insertSlot(uint32_t row, uint64_t hash);
  void growSlots();
  bool rowHasKey(uint32_t row, std::string_view key) const;

  // The folder tree.
  uint32_t folderOf(std::string_view drive, std::string_view dir);
  uint32_t segOf(std::string_view piece);
  uint32_t childOf(uint32_t parent, uint32_t seg);
  void growSegSlots();
  void growNodeSlots();
  std::string_view segText(uint32_t node, Form form) const;
  void folderText(uint32_t node, Form form, std::string& out) const;
  void folderSuffix(uint32_t node, Form form, size_t n, std::string& out) const;
  uint32_t driveOf(uint32_t node) const;
  uint32_t intern(std::vector<std::string>& names, std::unordered_map<std::string, uint32_t>& ids, std::string_view s);

  size_t tailLen(uint32_t row) const;
  std::string_view foldTailOf(uint32_t row) const;
  std::string_view tailOf(uint32_t row) const;
  std::string_view lowerTailOf(uint32_t row) const;
  std::string_view nameOf(uint32_t row) const;
  const std::string& volOf(uint32_t row) const;
  std::string pathOf(uint32_t row) const;
  // Puts the paths of `n` rows together, that of rows[i] into into(i, tailOf(rows[i])), a
  // std::string& it replaces; into() is called for i = 0, 1, ... in turn.
  template <class Into>
  void pathsOf(const uint32_t* rows, size_t n, const Into& into) const;
  foundation::FileInfo infoOf(uint32_t row) const;
  foundation::FileInfo infoOf(uint32_t row, std::string path) const;
  // Sets every field infoOf() sets but the path; `tail` is tailOf(row).
  void fillInfo(uint32_t row, std::string_view tail, foundation::FileInfo& f) const;
  void planSegments(QueryPlan& plan) const;
  void planNodes(QueryPlan& plan) const;
  void tailHits(const QueryPlan& plan, size_t begin, size_t end, std::vector<uint32_t>& out) const;
  void scanRows(const QueryPlan& plan, size_t begin, size_t end, const std::vector<uint32_t>& tail_hits,
                std::vector<uint32_t>& out) const;
  bool matches(uint32_t row, const QueryPlan& plan, bool tail_hit) const;
  bool passes(uint32_t row, const QueryPlan& plan) const;
  // Sets what passes() asks of `filters` (null: only the noise rules) in `plan`.
  void planFilters(const foundation::SearchFilters* filters, QueryPlan& plan) const;
  void note(std::string_view text);
  bool mayOccur(std::string_view q) const;
  int comparePaths(uint32_t a, uint32_t b) const;

  // The batch of paths Ranked() is handing to its filter on this thread, with their rows, so that a
  // Lookup() of that very batch finds them without hashing.
  struct RankedBatch {
    const FileTable* table = nullptr;
    const std::vector<std::string>* paths = nullptr;
    const uint32_t* rows = nullptr;
    uint64_t generation = 0;
  };
  static thread_local RankedBatch ranked_batch_;

  DB& db_;
  mutable std::shared_mutex mu_;  // guards everything below but the load state
  std::vector<Row> rows_;
  std::vector<Node> nodes_;
  std::vector<uint32_t> node_slots_;  // open addressing by parent and piece: 0 empty, else node + 1
  std::vector<uint32_t> roots_;       // per drive: its root node
  std::vector<Seg> segs_;
  std::string seg_text_;              // every piece's texts, in piece order
  std::vector<uint32_t> seg_slots_;   // open addressing by piece: 0 empty, else piece + 1
  std::vector<std::string> drive_keys_;  // per drive: "file:" + drive (A to Z folded) + ":"
  std::unordered_map<uint32_t, Extra> extras_;  // by row
  std::unordered_map<uint32_t, uint32_t> vol_spill_;  // by row: a volume id too large for the row
  // Per row with kCased or kLowerSide: its original last path element, then the lower-cased one
  // (its length first, four bytes), as the flags say.
  std::string arena_;
  // Per row, in row order: its last path element with A to Z folded and a NUL after it, so that one
  // search of the whole buffer finds the rows whose name holds a query.
  std::string fold_tails_;
  std::vector<uint32_t> fold_at_;  // per row: where its folded element starts in fold_tails_
  std::vector<uint32_t> slots_;  // open addressing by key hash: 0 empty, kGone removed, else row + 1
  size_t used_slots_ = 0;
  // Every character (below U+10000) and every pair of adjacent bytes any text of the table has held,
  // with a separator or ":" before each piece and name: a query with one they lack is in no row.
  // Never cleared but by clear(), so they may say "seen" of what is gone, never the reverse.
  std::vector<uint64_t> chars_seen_, pairs_seen_;
  std::vector<std::string> exts_, vols_, drives_;
  std::unordered_map<std::string, uint32_t> ext_ids_, vol_ids_, drive_ids_;
  int64_t live_ = 0;

  // The term side, only with the term index. Term ids index the dictionary; postings are built in
  // one piece at the end of the load, at each compaction and once later writes have added a quarter
  // as many ("base"); what writes add sits beside them until then ("more"). A row entry is row << 8 | its term frequencies in
  // the name column (bits 0-2), the last path element (3-5) and the extension (6-7), or 0 in the low
  // byte when one does not fit (the row is then counted again from its texts); a folder entry is its
  // place << 8 | the frequency in the folder's text (0: count again). Entries of removed rows stay
  // until the next rebuild; a row indexed again is marked and always counted from its texts.
  std::string term_text_;             // every term's text, in id order
  std::vector<uint32_t> term_off_;    // per term: where its text starts, and one more at the end
  // The ids below sorted_count_ (those of the last build) are in the order of their texts; the later
  // ones are found by open addressing on their text (0 empty, else id + 1).
  std::vector<uint32_t> term_slots_;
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
  std::vector<uint8_t> term_state_;  // per row: kIndexed, kDirty
  std::vector<uint64_t> load_pairs_;  // during the load: term << 32 | row entry
  bool terms_loading_ = false;
  bool postings_built_ = false;  // the base postings hold every row then indexed
  bool pairs_lost_ = false;  // a compaction during the load renumbered the rows load_pairs_ names
  uint64_t generation_ = 0;  // counts compactions and clears: row numbers change
  int64_t fts_rows_ = 0, fts_tokens_ = 0;
  std::unique_ptr<sqlite::Connection> tok_conn_;
  std::unique_ptr<coverage::Tokenizer> doc_tok_;    // under mu_ held alone
  std::unique_ptr<coverage::Tokenizer> query_tok_;  // under query_tok_mu_ (also counts rows again)
  mutable std::mutex query_tok_mu_;

  // Load state.
  std::mutex load_mu_;
  std::condition_variable load_cv_;
  bool load_started_ = false;
  bool load_ended_ = false;
  std::function<void(std::optional<int64_t>)> load_ended_fn_;
  bool recording_ = false;           // writes go to pending_ while the walk runs
  std::vector<Pending> pending_;
  std::thread loader_;
  std::atomic<bool> ready_{false};
  std::atomic<bool> stop_{false};
  std::atomic<bool> terms_wanted_{false};
};

}  // namespace pelora::storage
