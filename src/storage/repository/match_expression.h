// The evaluation of a full-text MATCH expression over the term index, answered as files_fts answers
// "MATCH <expression> ORDER BY bm25(files_fts, 10.0, 2.0, 0.5)": FTS5's own query syntax as far as
// the table answers it (phrases and prefixes, AND, OR, NOT, parentheses and implicit AND), and
// FTS5's bm25 (idf per phrase, k1 = 1.2, b = 0.75, the row's length over the average) summed in
// phrase order, so that ranks are FTS5's bit for bit. Rows of equal rank come in ascending row id
// (FTS5 leaves their order open).
//
// The expression is evaluated over blocks of 4,096 rows, one bit per row for each node: a node's
// value, and whether its phrases may count there (a phrase counts in a row only where its branch
// matches: an AND or NOT that fails takes its phrases' hits out, an OR keeps those of every branch
// that matches).
//
// A MatchEvaluation reads the term index and the table's rows: the table's lock must be held
// (shared) for its whole life. It belongs to one thread.
#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "storage/repository/file_rows.h"
#include "storage/repository/term_index.h"

namespace pelora::storage {

// A MATCH expression in the forms the table answers itself, read as FTS5 reads them.
struct MatchExpression {
  enum Kind { kPhrase, kAnd, kOr, kNot };
  struct Node {
    Kind kind = kPhrase;
    size_t phrase = 0;  // for kPhrase: its place in `phrases`
    std::vector<std::unique_ptr<Node>> kids;
  };
  struct Phrase {
    std::string text;  // what FTS5 gives its tokenizer
    bool prefix = false;
  };
  std::vector<Phrase> phrases;
  std::unique_ptr<Node> root;

  // nullopt for anything outside those forms (column filters, NEAR, "+", "^", a bad string, an
  // operator where a phrase belongs): FTS5 then answers or rejects it.
  static std::optional<MatchExpression> Parse(std::string_view expression);
  std::vector<std::string> PhraseTexts() const;
};

// One matched row: its bm25 rank as FTS5 gives it (negative; lower is better), its files_fts row
// id and its row in the table.
struct ScoredRow {
  double rank;
  int64_t rowid;
  uint32_t row;
};

// A test of the rows a search keeps, by their fixed fields (see FileRows::Passes).
struct RowTest {
  const FileRows* rows = nullptr;
  const FileRows::FilterPlan* plan = nullptr;
  bool Keeps(uint32_t row) const { return rows->IsLive(row) && rows->Passes(row, *plan); }
};

class MatchEvaluation {
 public:
  // `expression`, `tokens` (its phrases' and coverage terms' tokens) and `terms` outlive it.
  MatchEvaluation(const MatchExpression& expression, const TermIndex::QueryTokens& tokens, const TermIndex& terms);
  // Hands the phrases' arrays back for reuse.
  ~MatchEvaluation();
  MatchEvaluation(const MatchEvaluation&) = delete;
  MatchEvaluation& operator=(const MatchEvaluation&) = delete;

  // Reads the phrases as the expression needs them: the other side of an AND or NOT whose first
  // side has a phrase that matches nowhere is never read, and its phrases count nowhere.
  void ReadPhrases();
  // Every row the expression matches that `test` (may be null) keeps, with its rank, in row order.
  // A row the test drops leaves the match, so none of its phrases count there.
  // Only the rows `pick` (may be null) also keeps are returned; `pick` only picks: the rows it drops
  // stay in the match. With `best` above 0, only rows that may still be among the `best` first (by
  // rank, then row id) are returned, in no set order: every row is scored but those of a group of
  // rows whose bound cannot reach the best found so far (and, without `test`, those a bar set from
  // the rows' lengths and frequencies before any was scored leaves behind; with several phrases,
  // those whose set of phrases counting in them cannot reach the bar the rows of the best such sets
  // set, scored first), and the rows behind the
  // best so far are neither kept nor tested by `pick`, so a common word's hundreds of thousands of
  // rows cost neither memory nor a sort.
  std::vector<ScoredRow> Score(const RowTest* test, size_t best = 0, const RowTest* pick = nullptr);
  // The rows the expression matched, before the test.
  int64_t Matched() const { return static_cast<int64_t>(matched_); }
  // Matched rows that Score left unscored program-wide, their whole group of rows unable to reach
  // the best found so far (for tests and figures).
  static uint64_t RowsLeftBehind();
  // Scorings program-wide that set their first bar from the rows' lengths and frequencies, and
  // those of them that `pick` left with too few rows past it, so that they were scored again
  // without it (for tests and figures).
  static uint64_t BarsSetAhead();
  static uint64_t BarsTakenBack();
  // Per row of `taken`, how many of the coverage terms match it as prefix queries: from the
  // matches of the expression's own phrases where one is the term's prefix query and was read, else
  // from the term's own. nullopt when the query has no coverage terms (or FTS5 would reject one).
  std::optional<std::vector<int>> Coverage(const std::vector<uint32_t>& taken);

 private:
  struct Step {
    MatchExpression::Kind kind;
    uint32_t a = 0, b = 0;  // the children's steps
    size_t phrase = 0;
  };
  static constexpr size_t kWords = 64, kSpan = kWords * 64;

  bool read(const MatchExpression::Node& e);
  uint32_t flatten(const MatchExpression::Node& e);
  size_t nextBlock() const;
  void evalBlock(uint32_t base);
  void keptRows(uint32_t base, const RowTest* test);
  // Takes out of the block's matched rows those of every group whose rows cannot reach the bar.
  void leaveBehindBar(uint32_t base);
  void spreadAlive();
  // One pass over every block, the bar rising from nothing: Score's body.
  // Every count and bar of a scoring back to nothing, for a pass that starts over.
  void startScoring();
  void scoreAll(const RowTest* test, std::vector<ScoredRow>& scored);
  // Score's body for several phrases, a bounded selection and no test (see the definition); false
  // when it does not apply, nothing done.
  bool scoreByBounds(const RowTest* test, std::vector<ScoredRow>& scored);
  // The first pass of scoreByBounds: each block's matched rows, its bits kept.
  void keepBlocks();
  // Scores and offers the rows `mask` of the kept block `k`.
  void scoreKept(size_t k, const uint64_t* mask, std::vector<ScoredRow>& scored);
  // Cuts `scored` down to the best `best_` and sets the bar, once it holds as many.
  void cutToBest(std::vector<ScoredRow>& scored);
  // For an expression of one phrase, sets the bar before any row is scored, with the cells that
  // tell which of its rows reach it (see the definition).
  bool setBarAhead();
  double floorOf(const TermIndex::PhraseHits& h, size_t enough);
  void scoreBlock(std::vector<ScoredRow>& scored);
  // bm25 of the block's kept rows, into block_score_.
  void scoreRows(const uint64_t* matched);
  // With a bar set ahead: the one phrase's rows whose (length, frequency) cell reaches it, scored
  // and offered, all blocks at once (no test, and the phrase's rows are the match).
  void scoreOnePhraseAhead(std::vector<ScoredRow>& scored);
  // The cell of the phrase's `c`-th row, or kOutside.
  uint32_t cellOf(const TermIndex::PhraseHits& h, size_t c) const;
  // Offers offered_ in turn, the records `pick_` reads asked for ahead.
  void offerAll(std::vector<ScoredRow>& scored);
  // Keeps `row` in `scored` when it may reach the best `best_`; drops all but those when full.
  void offer(const ScoredRow& row, std::vector<ScoredRow>& scored);

  const MatchExpression& expr_;
  const TermIndex::QueryTokens& tokens_;
  const TermIndex& terms_;
  std::vector<TermIndex::SharedHits> hits_;  // an empty one for a phrase not read
  std::vector<uint8_t> was_read_;
  std::unique_ptr<TermIndex::Scratch> scratch_;  // made once some phrase has postings to read
  // The expression as steps, each node after its children (the root last).
  std::vector<Step> steps_;
  std::vector<uint32_t> leaf_;  // per phrase: its step
  // Per step, a block's bits: its value and where its phrases may count.
  std::vector<uint64_t> val_, alive_;
  std::vector<size_t> fill_at_, score_at_;  // per phrase: its next row to mark, to score
  std::vector<size_t> block_first_;         // per phrase: its first row in the block evaluated last
  // Per phrase and word of a block (once there is a bar): the highest frequency of its rows there.
  std::vector<float> word_most_;
  std::vector<uint32_t> block_rows_;
  std::vector<double> block_score_, block_norm_;
  uint32_t rank_of_word_[kWords] = {};
  size_t matched_ = 0;
  double avgdl_ = 1.0;
  // Score's selection: how many best rows are wanted (0: all), the rows `pick_` keeps, and the
  // worst of the best kept so far once `scored` was cut down to them (a row not better than it
  // cannot reach them).
  size_t best_ = 0;
  const RowTest* pick_ = nullptr;
  bool have_bar_ = false;
  ScoredRow bar_{};
  // Groups of rows whose bound was taken, and those it left out. Where rows of every length lie
  // side by side, nearly every group holds one short enough to reach the bar: once the first
  // groups show that, the bounds are no longer taken, as they would cost more than they save.
  size_t groups_tried_ = 0, groups_left_ = 0;
  bool bounding() const {
    return have_bar_ && (groups_tried_ < kTrialGroups || groups_left_ * 8 >= groups_tried_);
  }
  static constexpr size_t kTrialGroups = 4 * kWords;
  std::vector<ScoredRow> offered_;  // a block's rows past the bar
  // The bar set ahead (setBarAhead): the cells of a row length below kCellLengths and a frequency
  // (in halves) below kCellFreqs that reach it; a row of no cell is scored on its own.
  static constexpr uint32_t kCellLengths = 128, kCellFreqs = 64, kCells = kCellLengths * kCellFreqs,
                            kOutside = kCells;
  // Per cell (and kOutside): 0, its place in slot_score_ plus one, or kOwnScore (kOutside's).
  std::vector<uint16_t> cell_slot_;
  static constexpr uint16_t kOwnScore = 0xFFFF;
  std::vector<double> slot_score_;
  // Per row of the phrase: its cell, or kOutside. The evaluation's own, as its arrays are.
  std::vector<uint16_t> row_cell_;
  uint64_t left_ = 0;  // rows left behind in this scoring
  // scoreByBounds' kept blocks: per block its base, then its bits (the matched rows, then per phrase
  // its rows and the rows where it counts) and per phrase its first row in the block; and the rows
  // counted per set of phrases that count in them.
  static constexpr size_t kMostSetPhrases = 12;
  std::vector<uint32_t> kept_base_;
  std::unique_ptr<uint64_t[]> kept_bits_;
  std::vector<size_t> kept_first_;
  std::vector<uint16_t> row_set_;  // per matched row of the kept blocks, in order
  std::vector<uint32_t> set_count_;
  bool blocks_kept_ = false;  // the kept blocks hold every block of the match
  // Adds to counts[i] whether phrase `p` holds taken[i], read from the kept blocks; false (nothing
  // added) when they do not hold the match.
  bool coverFromKept(size_t p, const std::vector<uint32_t>& taken, std::vector<int>& counts) const;
};

// Whether `x` comes before `y` in rank order: lower rank, then lower row id.
inline bool RanksBefore(const ScoredRow& x, const ScoredRow& y) {
  if (x.rank != y.rank) return x.rank < y.rank;
  return x.rowid < y.rowid;
}

// `scored` best first (by rank, then row id), put in order only as far as asked.
class BestFirst {
 public:
  explicit BestFirst(std::vector<ScoredRow>& scored) : scored_(scored) {}
  // Puts the best `n` in order at the front.
  void OrderUpTo(size_t n);
  size_t Ordered() const { return ordered_; }
  size_t Size() const { return scored_.size(); }
  const ScoredRow& At(size_t i) const { return scored_[i]; }

 private:
  std::vector<ScoredRow>& scored_;
  size_t ordered_ = 0;
};

}  // namespace pelora::storage
