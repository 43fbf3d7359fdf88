#include "storage/repository/match_expression.h"

#include <algorithm>
#include <atomic>
#include <bit>

namespace pelora::storage {

namespace {

using Node = MatchExpression::Node;

// What a phrase not read holds: no rows.
const TermIndex::SharedHits& noHits() {
  static const auto* none = new TermIndex::SharedHits(std::make_shared<const TermIndex::PhraseHits>());
  return *none;
}

// The expression forms the table answers itself, read as FTS5 reads them. Anything else makes the
// parser give up.
class ExprParser {
 public:
  explicit ExprParser(std::string_view s) : s_(s) {}

  std::unique_ptr<Node> Run() {
    next();
    auto e = parseOr();
    if (!e || tok_ != kEnd) return nullptr;
    return e;
  }

  std::vector<MatchExpression::Phrase> phrases;

 private:
  enum Tok { kEnd, kWord, kString, kLP, kRP, kStar, kAndTok, kOrTok, kNotTok, kBad };

  static bool wordChar(unsigned char c) {
    return c >= 0x80 || (c >= '0' && c <= '9') || (c >= 'a' && c <= 'z') || (c >= 'A' && c <= 'Z') || c == '_' ||
           c == 0x1A;
  }

  // A string in double quotes, a doubled quote standing for one.
  void readString() {
    ++pos_;
    while (true) {
      if (pos_ >= s_.size()) {
        tok_ = kBad;
        return;
      }
      if (s_[pos_] == '"') {
        if (pos_ + 1 < s_.size() && s_[pos_ + 1] == '"') {
          text_.push_back('"');
          pos_ += 2;
          continue;
        }
        ++pos_;
        break;
      }
      text_.push_back(s_[pos_++]);
    }
    tok_ = kString;
  }

  void next() {
    while (pos_ < s_.size() && (s_[pos_] == ' ' || s_[pos_] == '\t' || s_[pos_] == '\n' || s_[pos_] == '\r')) ++pos_;
    text_.clear();
    if (pos_ >= s_.size()) {
      tok_ = kEnd;
      return;
    }
    const char c = s_[pos_];
    if (c == '(' || c == ')' || c == '*') {
      ++pos_;
      tok_ = c == '(' ? kLP : (c == ')' ? kRP : kStar);
      return;
    }
    if (c == '"') return readString();
    if (!wordChar(static_cast<unsigned char>(c))) {
      tok_ = kBad;
      return;
    }
    const size_t start = pos_;
    while (pos_ < s_.size() && wordChar(static_cast<unsigned char>(s_[pos_]))) ++pos_;
    text_.assign(s_.substr(start, pos_ - start));
    if (text_ == "AND") tok_ = kAndTok;
    else if (text_ == "OR") tok_ = kOrTok;
    else if (text_ == "NOT") tok_ = kNotTok;
    else if (text_ == "NEAR") tok_ = kBad;  // NEAR groups are left to FTS5
    else tok_ = kWord;
  }

  static std::unique_ptr<Node> binary(MatchExpression::Kind kind, std::unique_ptr<Node> a, std::unique_ptr<Node> b) {
    auto n = std::make_unique<Node>();
    n->kind = kind;
    n->kids.push_back(std::move(a));
    n->kids.push_back(std::move(b));
    return n;
  }

  std::unique_ptr<Node> parseOr() {
    auto left = parseAnd();
    while (left && tok_ == kOrTok) {
      next();
      auto right = parseAnd();
      if (!right) return nullptr;
      left = binary(MatchExpression::kOr, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Node> parseAnd() {
    auto left = parseNot();
    while (left && tok_ == kAndTok) {
      next();
      auto right = parseNot();
      if (!right) return nullptr;
      left = binary(MatchExpression::kAnd, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Node> parseNot() {
    auto left = parsePrimary();
    while (left && tok_ == kNotTok) {
      next();
      auto right = parsePrimary();
      if (!right) return nullptr;
      left = binary(MatchExpression::kNot, std::move(left), std::move(right));
    }
    return left;
  }

  std::unique_ptr<Node> parsePrimary() {
    if (tok_ == kLP) {
      next();
      auto e = parseOr();
      if (!e || tok_ != kRP) return nullptr;
      next();
      if (tok_ == kWord || tok_ == kString || tok_ == kLP) return nullptr;  // FTS5 has no implicit AND here
      return e;
    }
    // Adjacent phrases: an implicit AND.
    std::unique_ptr<Node> seq;
    while (tok_ == kWord || tok_ == kString) {
      MatchExpression::Phrase p{text_, false};
      next();
      if (tok_ == kStar) {
        p.prefix = true;
        next();
      }
      auto leaf = std::make_unique<Node>();
      leaf->kind = MatchExpression::kPhrase;
      leaf->phrase = phrases.size();
      phrases.push_back(std::move(p));
      seq = seq ? binary(MatchExpression::kAnd, std::move(seq), std::move(leaf)) : std::move(leaf);
    }
    if (seq && tok_ == kLP) return nullptr;
    return seq;
  }

  std::string_view s_;
  size_t pos_ = 0;
  Tok tok_ = kEnd;
  std::string text_;
};

constexpr double kK1 = 1.2, kB = 0.75;

std::atomic<uint64_t> rows_left_behind{0}, bars_set_ahead{0}, bars_taken_back{0};

}  // namespace

std::optional<MatchExpression> MatchExpression::Parse(std::string_view expression) {
  ExprParser parser(expression);
  auto root = parser.Run();
  if (!root) return std::nullopt;
  MatchExpression out;
  out.phrases = std::move(parser.phrases);
  out.root = std::move(root);
  return out;
}

std::vector<std::string> MatchExpression::PhraseTexts() const {
  std::vector<std::string> out;
  out.reserve(phrases.size());
  for (const auto& p : phrases) out.push_back(p.text);
  return out;
}

MatchEvaluation::MatchEvaluation(const MatchExpression& expression, const TermIndex::QueryTokens& tokens,
                                 const TermIndex& terms)
    : expr_(expression),
      tokens_(tokens),
      terms_(terms),
      hits_(tokens.phrases.size(), noHits()),
      was_read_(tokens.phrases.size(), 0),
      leaf_(tokens.phrases.size(), 0),
      fill_at_(tokens.phrases.size(), 0),
      score_at_(tokens.phrases.size(), 0),
      block_first_(tokens.phrases.size(), 0),
      word_most_(tokens.phrases.size() * kWords),
      block_score_(kSpan),
      block_norm_(kSpan) {
  // The root's step number is not kept: flattened last, it is the last step, where evaluation reads.
  (void)flatten(*expr_.root);
  val_.resize(steps_.size() * kWords);
  alive_.resize(steps_.size() * kWords);
  if (terms_.Rows() > 0) avgdl_ = static_cast<double>(terms_.Tokens()) / static_cast<double>(terms_.Rows());
}

MatchEvaluation::~MatchEvaluation() = default;

// False: the node matches nowhere.
bool MatchEvaluation::read(const Node& e) {
  if (e.kind == MatchExpression::kPhrase) {
    hits_[e.phrase] = terms_.ReadPhrase(tokens_.phrases[e.phrase], expr_.phrases[e.phrase].prefix, scratch_);
    was_read_[e.phrase] = 1;
    return !hits_[e.phrase]->rows.empty();
  }
  const bool a = read(*e.kids[0]);
  if (!a && e.kind != MatchExpression::kOr) return false;
  const bool b = read(*e.kids[1]);
  return e.kind == MatchExpression::kOr ? (a || b) : (e.kind == MatchExpression::kAnd ? b : true);
}

void MatchEvaluation::ReadPhrases() {
  (void)read(*expr_.root);  // whether anything matched shows in the hits
  TermIndex::HandBack(std::move(scratch_));
}

uint32_t MatchEvaluation::flatten(const Node& e) {
  Step st{e.kind};
  if (e.kind == MatchExpression::kPhrase) {
    st.phrase = e.phrase;
  } else {
    st.a = flatten(*e.kids[0]);
    st.b = flatten(*e.kids[1]);
  }
  steps_.push_back(st);
  const auto at = static_cast<uint32_t>(steps_.size() - 1);
  if (e.kind == MatchExpression::kPhrase) leaf_[e.phrase] = at;
  return at;
}

// The next block holding a hit of some phrase, or SIZE_MAX.
size_t MatchEvaluation::nextBlock() const {
  size_t next = SIZE_MAX;
  for (size_t p = 0; p < hits_.size(); ++p)
    if (fill_at_[p] < hits_[p]->rows.size()) next = std::min<size_t>(next, hits_[p]->rows[fill_at_[p]] / kSpan);
  return next;
}

// Every step's value over the block at `base`, children before parents.
void MatchEvaluation::evalBlock(uint32_t base) {
  const auto end = static_cast<uint32_t>(base + kSpan);
  for (size_t i = 0; i < steps_.size(); ++i) {
    const Step& st = steps_[i];
    uint64_t* v = &val_[i * kWords];
    if (st.kind == MatchExpression::kPhrase) {
      std::fill(v, v + kWords, uint64_t{0});
      const auto& r = hits_[st.phrase]->rows;
      size_t& c = fill_at_[st.phrase];
      block_first_[st.phrase] = c;
      if (bounding()) {
        // The bound of a group of rows (leaveBehindBar) takes the phrase's highest frequency there.
        const auto& freq = hits_[st.phrase]->freq;
        float* most = &word_most_[st.phrase * kWords];
        std::fill(most, most + kWords, 0.0f);
        for (; c < r.size() && r[c] < end; ++c) {
          const uint32_t o = r[c] - base;
          v[o >> 6] |= uint64_t{1} << (o & 63);
          most[o >> 6] = std::max(most[o >> 6], freq[c]);
        }
        continue;
      }
      for (; c < r.size() && r[c] < end; ++c) {
        const uint32_t o = r[c] - base;
        v[o >> 6] |= uint64_t{1} << (o & 63);
      }
      continue;
    }
    const uint64_t* x = &val_[st.a * kWords];
    const uint64_t* y = &val_[st.b * kWords];
    if (st.kind == MatchExpression::kAnd) {
      for (size_t w = 0; w < kWords; ++w) v[w] = x[w] & y[w];
    } else if (st.kind == MatchExpression::kOr) {
      for (size_t w = 0; w < kWords; ++w) v[w] = x[w] | y[w];
    } else {
      for (size_t w = 0; w < kWords; ++w) v[w] = x[w] & ~y[w];
    }
  }
}

// The block's matched rows that `test` keeps, in block_rows_; a row it drops leaves the root's bits.
void MatchEvaluation::keptRows(uint32_t base, const RowTest* test) {
  uint64_t* matched = &val_[(steps_.size() - 1) * kWords];
  for (size_t w = 0; w < kWords; ++w) matched_ += static_cast<size_t>(__builtin_popcountll(matched[w]));
  if (bounding()) leaveBehindBar(base);
  if (test) {
    // The test reads each matched row's record: their lines are asked for first.
    for (size_t w = 0; w < kWords; ++w)
      for (uint64_t bits = matched[w]; bits; bits &= bits - 1)
        test->rows->Prefetch(base + static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
  }
  block_rows_.clear();
  for (size_t w = 0; w < kWords; ++w) {
    rank_of_word_[w] = static_cast<uint32_t>(block_rows_.size());
    for (uint64_t bits = matched[w]; bits; bits &= bits - 1) {
      const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
      const uint32_t row = base + static_cast<uint32_t>(w * 64 + bit);
      if (test && !test->Keeps(row)) {
        matched[w] &= ~(uint64_t{1} << bit);
        continue;
      }
      block_rows_.push_back(row);
    }
  }
}

// A row's bm25 is its phrases' idf · f(k1 + 1) / (f + k1(1 - b + b·d/avgdl)) summed, each term
// growing with the phrase's frequency f and falling with the row's length d: a group of rows none
// shorter than its floor scores at most the sum with that length and each phrase's highest
// frequency in the group, over the phrases with a hit there. A group whose bound is below the
// bar's score holds no row the bar lets through: its rows are neither tested, scored nor given row
// ids. The bound is taken a little high, so that the rounding of the rows' own sums (in another
// order) can never put one of them above it.
void MatchEvaluation::leaveBehindBar(uint32_t base) {
  uint64_t* matched = &val_[(steps_.size() - 1) * kWords];
  const double need = -bar_.rank;
  const uint32_t first_group = base / TermIndex::kGroupRows;
  static_assert(TermIndex::kGroupRows == 64, "a group of rows is a word of a block's bits");
  uint64_t left = 0;
  for (size_t w = 0; w < kWords; ++w) {
    if (!matched[w]) continue;
    const double d = static_cast<double>(terms_.LengthFloor(first_group + static_cast<uint32_t>(w)));
    const double norm = kK1 * (1 - kB + kB * d / avgdl_);
    double most = 0;
    for (size_t p = 0; p < hits_.size(); ++p) {
      if (!val_[leaf_[p] * kWords + w]) continue;
      const double f = static_cast<double>(word_most_[p * kWords + w]);
      most += hits_[p]->idf * ((f * (kK1 + 1.0)) / (f + norm));
    }
    ++groups_tried_;
    if (most * (1 + 1e-9) >= need) continue;
    ++groups_left_;
    left += static_cast<uint64_t>(__builtin_popcountll(matched[w]));
    matched[w] = 0;
  }
  left_ += left;
}

uint64_t MatchEvaluation::RowsLeftBehind() { return rows_left_behind.load(std::memory_order_relaxed); }
uint64_t MatchEvaluation::BarsSetAhead() { return bars_set_ahead.load(std::memory_order_relaxed); }
uint64_t MatchEvaluation::BarsTakenBack() { return bars_taken_back.load(std::memory_order_relaxed); }

// With one phrase a row's bm25 is a function of its length and its frequency alone. Those of the
// phrase's rows are counted per cell; the cells in score order then show a score that enough rows
// reach to fill the best `best_` with room to spare (for the rows `pick_` may drop), and that score,
// taken a little low, is the first bar: no row behind it can be among the best as long as that many
// rows pass `pick_` (Score checks, and scores again without it if not). Only the rows of the cells
// that reach it are then scored and offered (scoreOnePhraseAhead), instead of every row and a cut of
// twice the best over and over while the bar rises from nothing. False: no bar is set (several
// phrases, too few rows to need one, or too few of them in cells to tell).
// Where several phrases are joined by OR a bar could be set the same way from one of them (a row
// scores at least its term of a phrase whose parents are all ORs), but rows of two words pass such
// a bar by the thousands, and counting the cells cost more than the offers it saved.
bool MatchEvaluation::setBarAhead() {
  if (best_ == 0 || steps_.size() != 1) return false;
  const auto& h = *hits_[0];
  const size_t enough = best_ + best_ / 4 + 64;
  if (h.rows.size() <= enough) return false;
  const double floor = floorOf(h, enough);
  if (floor <= 0) return false;
  bar_ = ScoredRow{-floor, INT64_MAX, 0};
  have_bar_ = true;
  bars_set_ahead.fetch_add(1, std::memory_order_relaxed);
  return true;
}

// The score, taken a little low, that at least `enough` of the phrase's rows reach; 0 when its
// rows of a cell are too few. The rows' cells (row_cell_) and the cells that reach it (cell_slot_,
// slot_score_) are kept.
double MatchEvaluation::floorOf(const TermIndex::PhraseHits& h, size_t enough) {
  const size_t n = h.rows.size();
  // One more count for the rows of no cell, never read.
  thread_local std::vector<uint32_t> count;
  count.assign(kCells + 1, 0);
  row_cell_.resize(n);
  for (size_t c = 0; c < n; ++c) {
    if (c + 16 < n) terms_.PrefetchRow(h.rows[c + 16]);
    const uint32_t cell = cellOf(h, c);
    row_cell_[c] = static_cast<uint16_t>(cell);
    ++count[cell];
  }
  struct Cell {
    double score;
    uint32_t at;
  };
  thread_local std::vector<Cell> by_score;
  by_score.clear();
  for (uint32_t at = 0; at < kCells; ++at) {
    if (!count[at]) continue;
    const double d = static_cast<double>(at / kCellFreqs), f = 0.5 * static_cast<double>(at % kCellFreqs);
    by_score.push_back(Cell{h.idf * ((f * (kK1 + 1.0)) / (f + kK1 * (1 - kB + kB * d / avgdl_))), at});
  }
  std::sort(by_score.begin(), by_score.end(), [](const Cell& x, const Cell& y) { return x.score > y.score; });
  size_t reached = 0, last = 0;
  while (last < by_score.size() && (reached += count[by_score[last].at]) < enough) ++last;
  if (last == by_score.size()) return 0;
  // Below every row of those cells, however their own sums round.
  const double floor = by_score[last].score * (1 - 1e-9);
  // The cells that reach it, each with its score: a row's own, its sum of one term.
  cell_slot_.assign(kCells + 1, 0);
  cell_slot_[kOutside] = kOwnScore;
  slot_score_.clear();
  for (const Cell& c : by_score) {
    if (c.score < floor) break;
    slot_score_.push_back(c.score);
    cell_slot_[c.at] = static_cast<uint16_t>(slot_score_.size());
  }
  return floor;
}

uint32_t MatchEvaluation::cellOf(const TermIndex::PhraseHits& h, size_t c) const {
  const uint32_t d = terms_.RowLength(h.rows[c]);
  const auto f2 = static_cast<uint32_t>(h.freq[c] * 2.0f);  // the frequency is a multiple of 0.5
  return d < kCellLengths && f2 < kCellFreqs ? d * kCellFreqs + f2 : kOutside;
}

void MatchEvaluation::scoreOnePhraseAhead(std::vector<ScoredRow>& scored) {
  const auto& h = *hits_[0];
  const size_t n = h.rows.size();
  // No test: every row of the phrase is in the match.
  matched_ = n;
  offered_.clear();
  const uint16_t* cells = row_cell_.data();
  const uint16_t* slots = cell_slot_.data();
  for (size_t c = 0; c < n; ++c) {
    const uint16_t slot = slots[cells[c]];
    if (!slot) continue;
    double score;
    if (slot != kOwnScore) {
      score = slot_score_[slot - 1];
    } else {
      const double d = static_cast<double>(terms_.RowLength(h.rows[c]));
      const double norm = kK1 * (1 - kB + kB * d / avgdl_);
      const double f = static_cast<double>(h.freq[c]);
      score = h.idf * ((f * (kK1 + 1.0)) / (f + norm));
    }
    const double rank = -1.0 * score;
    if (rank > bar_.rank) continue;
    offered_.push_back(ScoredRow{rank, terms_.RowID(h.rows[c]), h.rows[c]});
  }
  offerAll(scored);
}

// Top-down: a node's phrases may count where its parent's may and, below an AND or NOT, where the
// parent matches.
void MatchEvaluation::spreadAlive() {
  const size_t n_steps = steps_.size();
  const uint64_t* matched = &val_[(n_steps - 1) * kWords];
  std::copy(matched, matched + kWords, &alive_[(n_steps - 1) * kWords]);
  for (size_t i = n_steps; i-- > 0;) {
    const Step& st = steps_[i];
    if (st.kind == MatchExpression::kPhrase) continue;
    const uint64_t* al = &alive_[i * kWords];
    const uint64_t* v = &val_[i * kWords];
    for (uint32_t kid : {st.a, st.b}) {
      uint64_t* ka = &alive_[kid * kWords];
      if (st.kind == MatchExpression::kOr) {
        std::copy(al, al + kWords, ka);
      } else {
        for (size_t w = 0; w < kWords; ++w) ka[w] = al[w] & v[w];
      }
    }
  }
}

// bm25 of the block's kept rows, its terms added in phrase order (a phrase absent from a row adds
// nothing).
void MatchEvaluation::scoreRows(const uint64_t* matched) {
  const size_t m = block_rows_.size();
  for (size_t i = 0; i < m; ++i) {
    if (i + 16 < m) terms_.PrefetchRow(block_rows_[i + 16]);
    const double d = static_cast<double>(terms_.RowLength(block_rows_[i]));
    block_norm_[i] = kK1 * (1 - kB + kB * d / avgdl_);
    block_score_[i] = 0;
  }
  for (size_t p = 0; p < hits_.size(); ++p) {
    const auto& h = *hits_[p];
    if (h.rows.empty()) continue;
    if (steps_.size() == 1) {
      // The expression is this phrase: its rows kept are the block's, in order, and each is one of
      // its own, walked to past those the test dropped.
      size_t& c = score_at_[p];
      for (size_t i = 0; i < m; ++i) {
        while (h.rows[c] < block_rows_[i]) ++c;
        const double f = static_cast<double>(h.freq[c]);
        block_score_[i] += h.idf * ((f * (kK1 + 1.0)) / (f + block_norm_[i]));
      }
      continue;
    }
    const uint64_t* al = &alive_[leaf_[p] * kWords];
    const uint64_t* v = &val_[leaf_[p] * kWords];
    // A phrase's bits are its rows in the block, one bit each: a row's place among its rows is
    // counted from them rather than walked to (most of a common phrase's rows are not in the match
    // of an AND).
    size_t at = block_first_[p];
    for (size_t w = 0; w < kWords; ++w) {
      const uint64_t vw = v[w];
      for (uint64_t bits = al[w] & vw; bits; bits &= bits - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
        const size_t c = at + static_cast<size_t>(__builtin_popcountll(vw & ((uint64_t{1} << bit) - 1)));
        const double f = static_cast<double>(h.freq[c]);
        const size_t i =
            rank_of_word_[w] + static_cast<size_t>(__builtin_popcountll(matched[w] & ((uint64_t{1} << bit) - 1)));
        block_score_[i] += h.idf * ((f * (kK1 + 1.0)) / (f + block_norm_[i]));
      }
      at += static_cast<size_t>(__builtin_popcountll(vw));
    }
  }
}

// The block's kept rows scored and, with `best_` or `pick_`, offered past the bar.
void MatchEvaluation::scoreBlock(std::vector<ScoredRow>& scored) {
  const uint64_t* matched = &val_[(steps_.size() - 1) * kWords];
  const size_t m = block_rows_.size();
  scoreRows(matched);
  if (best_ == 0 && !pick_) {
    for (size_t i = 0; i < m; ++i) {
      const uint32_t row = block_rows_[i];
      scored.push_back(ScoredRow{-1.0 * block_score_[i], terms_.RowID(row), row});
    }
    return;
  }
  // The rows past the bar first (it only rises while they are offered), so that the records `pick_`
  // reads can be asked for ahead of its tests: each is a cache miss of its own otherwise.
  // A rank past the bar's loses whatever its row id: the id (a record of its own, far from the
  // lengths) is read only for the rows that may stay.
  offered_.clear();
  for (size_t i = 0; i < m; ++i) {
    const double rank = -1.0 * block_score_[i];
    if (have_bar_ && rank > bar_.rank) continue;
    const uint32_t row = block_rows_[i];
    const ScoredRow r{rank, terms_.RowID(row), row};
    if (!have_bar_ || RanksBefore(r, bar_)) offered_.push_back(r);
  }
  offerAll(scored);
}

void MatchEvaluation::offerAll(std::vector<ScoredRow>& scored) {
  constexpr size_t kAhead = 16;
  const size_t k = offered_.size();
  if (pick_)
    for (size_t i = 0; i < std::min(k, kAhead); ++i) pick_->rows->Prefetch(offered_[i].row);
  for (size_t i = 0; i < k; ++i) {
    if (pick_ && i + kAhead < k) pick_->rows->Prefetch(offered_[i + kAhead].row);
    offer(offered_[i], scored);
  }
}

void MatchEvaluation::offer(const ScoredRow& row, std::vector<ScoredRow>& scored) {
  if (have_bar_ && !RanksBefore(row, bar_)) return;
  if (pick_ && !pick_->Keeps(row.row)) return;
  scored.push_back(row);
  if (best_ == 0) return;
  // Cut down to the best once twice as many are held: each cut costs linear time in what is held,
  // and the bar it leaves only rises, so fewer and fewer rows get past it.
  if (scored.size() < 2 * best_) return;
  cutToBest(scored);
}

std::vector<ScoredRow> MatchEvaluation::Score(const RowTest* test, size_t best, const RowTest* pick) {
  std::vector<ScoredRow> scored;
  best_ = best;
  pick_ = pick;
  size_t most = 0;
  for (const auto& h : hits_) most = std::max(most, h->rows.size());
  // Several phrases joined by OR may match more rows than the largest of them alone: growth
  // stays possible, the selection never needs it past twice its count.
  scored.reserve(best > 0 ? std::min(most, 2 * best) : most);
  // `test` may drop any share of the rows, so a bar set before it ran could leave out the best.
  const bool ahead = !test && setBarAhead();
  if (ahead) {
    scoreOnePhraseAhead(scored);
  } else if (!scoreByBounds(test, scored)) {
    scoreAll(test, scored);
  }
  if (ahead && scored.size() < best_) {
    // `pick_` dropped so many of the rows past the bar set ahead that rows behind it may be among
    // the best: they are all scored again, the bar rising from nothing.
    bars_taken_back.fetch_add(1, std::memory_order_relaxed);
    scored.clear();
    scoreAll(test, scored);
  }
  if (left_) rows_left_behind.fetch_add(left_, std::memory_order_relaxed);
  return scored;
}

void MatchEvaluation::startScoring() {
  std::fill(fill_at_.begin(), fill_at_.end(), 0);
  std::fill(score_at_.begin(), score_at_.end(), 0);
  matched_ = 0;
  left_ = 0;
  have_bar_ = false;
  blocks_kept_ = false;
  groups_tried_ = groups_left_ = 0;
}

void MatchEvaluation::scoreAll(const RowTest* test, std::vector<ScoredRow>& scored) {
  startScoring();
  for (size_t next = nextBlock(); next != SIZE_MAX; next = nextBlock()) {
    const auto base = static_cast<uint32_t>(next * kSpan);
    evalBlock(base);
    keptRows(base, test);
    if (block_rows_.empty()) continue;
    spreadAlive();
    scoreBlock(scored);
  }
}

void MatchEvaluation::keepBlocks() {
  const size_t n = hits_.size(), stride = (1 + 2 * n) * kWords;
  kept_base_.clear();
  // Room for every block a phrase reaches, not cleared: each block kept is written whole.
  size_t most_blocks = 0;
  for (const auto& h : hits_)
    if (!h->rows.empty()) most_blocks = std::max<size_t>(most_blocks, h->rows.back() / kSpan + 1);
  kept_bits_.reset(new uint64_t[most_blocks * stride]);
  size_t at = 0;
  kept_first_.clear();
  row_set_.clear();
  set_count_.assign(size_t{1} << n, 0);
  for (size_t next = nextBlock(); next != SIZE_MAX; next = nextBlock()) {
    const auto base = static_cast<uint32_t>(next * kSpan);
    evalBlock(base);
    uint64_t* matched = &val_[(steps_.size() - 1) * kWords];
    uint64_t any = 0;
    for (size_t w = 0; w < kWords; ++w) {
      matched_ += static_cast<size_t>(__builtin_popcountll(matched[w]));
      any |= matched[w];
    }
    if (!any) continue;
    spreadAlive();
    kept_base_.push_back(base);
    uint64_t* kb = &kept_bits_[at];
    at += stride;
    std::copy(matched, matched + kWords, kb);
    for (size_t p = 0; p < n; ++p) {
      const uint64_t* v = &val_[leaf_[p] * kWords];
      const uint64_t* al = &alive_[leaf_[p] * kWords];
      uint64_t* kv = kb + (1 + 2 * p) * kWords;
      std::copy(v, v + kWords, kv);
      for (size_t w = 0; w < kWords; ++w) kv[kWords + w] = v[w] & al[w];
      kept_first_.push_back(block_first_[p]);
    }
    // Each matched row's set of phrases that count in it, the rows in order.
    const size_t first_row = row_set_.size();
    uint32_t in_block = 0;
    for (size_t w = 0; w < kWords; ++w) {
      rank_of_word_[w] = in_block;
      in_block += static_cast<uint32_t>(__builtin_popcountll(matched[w]));
    }
    row_set_.resize(first_row + in_block, 0);
    uint16_t* sets = &row_set_[first_row];
    for (size_t p = 0; p < n; ++p) {
      const uint64_t* counts = kb + (2 + 2 * p) * kWords;
      const auto bit_of = static_cast<uint16_t>(1u << p);
      for (size_t w = 0; w < kWords; ++w)
        for (uint64_t bits = counts[w]; bits; bits &= bits - 1) {
          const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
          sets[rank_of_word_[w] + static_cast<size_t>(__builtin_popcountll(matched[w] & ((uint64_t{1} << bit) - 1)))] |=
              bit_of;
        }
    }
    for (size_t i = first_row; i < row_set_.size(); ++i) ++set_count_[row_set_[i]];
  }
  blocks_kept_ = true;
}

void MatchEvaluation::scoreKept(size_t k, const uint64_t* mask, std::vector<ScoredRow>& scored) {
  const size_t n = hits_.size();
  const uint64_t* kb = &kept_bits_[k * (1 + 2 * n) * kWords];
  uint64_t* root = &val_[(steps_.size() - 1) * kWords];
  block_rows_.clear();
  const uint32_t base = kept_base_[k];
  for (size_t w = 0; w < kWords; ++w) {
    root[w] = mask[w];
    rank_of_word_[w] = static_cast<uint32_t>(block_rows_.size());
    for (uint64_t bits = mask[w]; bits; bits &= bits - 1)
      block_rows_.push_back(base + static_cast<uint32_t>(w * 64 + static_cast<size_t>(__builtin_ctzll(bits))));
  }
  if (block_rows_.empty()) return;
  for (size_t p = 0; p < n; ++p) {
    const uint64_t* kv = kb + (1 + 2 * p) * kWords;
    uint64_t* v = &val_[leaf_[p] * kWords];
    uint64_t* al = &alive_[leaf_[p] * kWords];
    for (size_t w = 0; w < kWords; ++w) {
      v[w] = kv[w];
      al[w] = kv[kWords + w] & mask[w];
    }
    block_first_[p] = kept_first_[k * n + p];
  }
  scoreBlock(scored);
}

void MatchEvaluation::cutToBest(std::vector<ScoredRow>& scored) {
  if (best_ == 0 || scored.size() < best_) return;
  const auto nth = scored.begin() + static_cast<std::ptrdiff_t>(best_ - 1);
  std::nth_element(scored.begin(), nth, scored.end(),
                   [](const ScoredRow& x, const ScoredRow& y) { return RanksBefore(x, y); });
  bar_ = *nth;
  have_bar_ = true;
  scored.resize(best_);
}

// Several phrases and only the best `best_` wanted: a row's rank is a sum over the phrases that
// count in it, each term at most its phrase's idf · f(k1 + 1) / (f + k1(1 - b + b·d/avgdl)), which
// is below idf · (k1 + 1) whatever the frequency f and the row's length d. A first pass evaluates
// every block and keeps its bits, with each matched row's set of phrases that count in it. The rows
// of the sets of the highest idf sums, enough of them to fill the best with room to spare, are
// scored first: they set a bar near the last of the best at once, where rows taken in row order
// would raise it slowly, a few thousand rows at a time. A row of any other set is then scored only
// where its set's bound reaches the bar: with any frequency and length, else with its phrases'
// highest frequencies and its own length. The others rank below at least `best_` rows scored, so
// none of them can be among the best. The bounds are taken a little high, so that the rounding of
// a row's own sum can never put it above.
bool MatchEvaluation::scoreByBounds(const RowTest* test, std::vector<ScoredRow>& scored) {
  const size_t n = hits_.size();
  // A test (a file type, a size) mostly leaves too few rows for the bar to matter, and keeping
  // every block would then cost more than it saves.
  if (test || best_ == 0 || steps_.size() == 1 || n > kMostSetPhrases) return false;
  // Without an OR the same phrases count in every matched row (those outside the right side of a
  // NOT): one set, scored whole, and keeping the blocks would only add to the one pass.
  if (std::none_of(steps_.begin(), steps_.end(), [](const Step& st) { return st.kind == MatchExpression::kOr; }))
    return false;
  startScoring();
  keepBlocks();
  // The sets in the order of their bounds with every frequency taken as high as can be: their
  // phrases' idf summed.
  struct Set {
    double bound;
    uint32_t set;
  };
  std::vector<Set> sets;
  size_t rows = 0;
  for (uint32_t set = 0; set < set_count_.size(); ++set) {
    if (!set_count_[set]) continue;
    rows += set_count_[set];
    double b = 0;
    for (size_t p = 0; p < n; ++p)
      if (set >> p & 1) b += hits_[p]->idf;
    sets.push_back(Set{b, set});
  }
  std::sort(sets.begin(), sets.end(), [](const Set& x, const Set& y) { return x.bound > y.bound; });
  // The sets scored first.
  std::vector<uint8_t> first(set_count_.size(), 0);
  const size_t enough = best_ + best_ / 4 + 64;
  size_t taken = 0;
  for (size_t i = 0; i < sets.size() && taken < enough; ++i) {
    first[sets[i].set] = 1;
    taken += set_count_[sets[i].set];
  }
  const size_t blocks = kept_base_.size(), words = (1 + 2 * n) * kWords;
  uint64_t mask[kWords];
  // The rows of the kept blocks whose set `take` picks, into `mask`; `at` walks row_set_.
  size_t at = 0;
  const auto pick = [&](size_t k, const auto& take) {
    const uint64_t* matched = &kept_bits_[k * words];
    const uint32_t base = kept_base_[k];
    for (size_t w = 0; w < kWords; ++w) {
      mask[w] = 0;
      for (uint64_t bits = matched[w]; bits; bits &= bits - 1) {
        const auto bit = static_cast<unsigned>(__builtin_ctzll(bits));
        if (take(row_set_[at++], base + static_cast<uint32_t>(w * 64 + bit))) mask[w] |= uint64_t{1} << bit;
      }
    }
  };
  for (size_t k = 0; k < blocks; ++k) {
    pick(k, [&](uint16_t set, uint32_t) { return first[set] != 0; });
    scoreKept(k, mask, scored);
  }
  if (taken == rows) return true;
  cutToBest(scored);
  // Per set scored second: the least row length from which its bound no longer reaches the bar
  // (UINT32_MAX: none). The bar only rises meanwhile, so what it leaves behind stays behind.
  std::vector<uint32_t> too_long(set_count_.size(), UINT32_MAX);
  if (have_bar_) {
    const double need = -bar_.rank;
    // A set whose bound with any frequency and length (its idf summed, times k1 + 1) does not
    // reach the bar leaves all its rows behind; the others' bounds need their phrases' highest
    // frequencies, read only then.
    bool all_behind = true, have_most = false;
    double most_f[kMostSetPhrases];
    const auto boundAt = [&](uint32_t set, uint32_t d) {
      const double norm = kK1 * (1 - kB + kB * static_cast<double>(d) / avgdl_);
      double b = 0;
      for (size_t p = 0; p < n; ++p)
        if (set >> p & 1) b += hits_[p]->idf * ((most_f[p] * (kK1 + 1.0)) / (most_f[p] + norm));
      return b;
    };
    for (const Set& st : sets) {
      if (first[st.set]) continue;
      if (st.bound * (kK1 + 1.0) * (1 + 1e-9) < need) {
        too_long[st.set] = 0;
        continue;
      }
      all_behind = false;
      if (!have_most) {
        for (size_t p = 0; p < n; ++p) {
          // Frequencies are never negative, so their bits order as they do.
          uint32_t m = 0;
          for (const float f : hits_[p]->freq) m = std::max(m, std::bit_cast<uint32_t>(f));
          most_f[p] = static_cast<double>(std::bit_cast<float>(m));
        }
        have_most = true;
      }
      uint32_t lo = 0, hi = 1u << 24;
      if (boundAt(st.set, hi) * (1 + 1e-9) >= need) continue;
      while (lo < hi) {
        const uint32_t mid = lo + (hi - lo) / 2;
        if (boundAt(st.set, mid) * (1 + 1e-9) < need) {
          hi = mid;
        } else {
          lo = mid + 1;
        }
      }
      too_long[st.set] = lo;
    }
    if (all_behind) {
      left_ += rows - taken;
      return true;
    }
  }
  at = 0;
  for (size_t k = 0; k < blocks; ++k) {
    pick(k, [&](uint16_t set, uint32_t row) {
      if (first[set]) return false;
      if (too_long[set] == UINT32_MAX || terms_.RowLength(row) < too_long[set]) return true;
      ++left_;
      return false;
    });
    scoreKept(k, mask, scored);
  }
  return true;
}

namespace {

// Marks in `out` the phrases every row the node matches holds: those reached through ANDs and the
// first sides of NOTs alone.
void markRequired(const MatchExpression::Node& e, bool required, std::vector<uint8_t>& out) {
  if (e.kind == MatchExpression::kPhrase) {
    out[e.phrase] = required;
    return;
  }
  for (size_t i = 0; i < e.kids.size(); ++i) {
    const bool kept = e.kind == MatchExpression::kAnd || (e.kind == MatchExpression::kNot && i == 0);
    markRequired(*e.kids[i], required && kept, out);
  }
}

}  // namespace

bool MatchEvaluation::coverFromKept(size_t p, const std::vector<uint32_t>& taken, std::vector<int>& counts) const {
  if (!blocks_kept_) return false;
  const size_t n = hits_.size(), stride = (1 + 2 * n) * kWords;
  // Kept blocks by block number: a matched row's block is always one of them.
  std::vector<int32_t> kept_at(kept_base_.empty() ? 0 : kept_base_.back() / kSpan + 1, -1);
  for (size_t k = 0; k < kept_base_.size(); ++k) kept_at[kept_base_[k] / kSpan] = static_cast<int32_t>(k);
  std::vector<uint8_t> hit(taken.size());
  for (size_t i = 0; i < taken.size(); ++i) {
    const uint32_t row = taken[i], block = row / kSpan, o = row % kSpan;
    if (block >= kept_at.size() || kept_at[block] < 0) return false;
    const uint64_t* rows = &kept_bits_[static_cast<size_t>(kept_at[block]) * stride + (1 + 2 * p) * kWords];
    hit[i] = static_cast<uint8_t>(rows[o >> 6] >> (o & 63) & 1);
  }
  for (size_t i = 0; i < taken.size(); ++i) counts[i] += hit[i];
  return true;
}

std::optional<std::vector<int>> MatchEvaluation::Coverage(const std::vector<uint32_t>& taken) {
  if (!tokens_.cover) return std::nullopt;
  std::vector<int> counts(taken.size(), 0);
  // A miss hands out no rows: the coverage terms' own postings need not be read for it.
  if (taken.empty()) return counts;
  std::vector<uint8_t> required(hits_.size(), 0);
  markRequired(*expr_.root, true, required);
  // The rows returned in ascending order, each with its place: a term's rows (ascending too) are
  // then met in one forward walk that leaps over the rows not returned.
  std::vector<uint64_t> by_row;
  for (const auto& q : *tokens_.cover) {
    if (q.empty()) continue;  // no tokens: it matches no column
    size_t p = 0;
    while (p < hits_.size() && !(was_read_[p] && expr_.phrases[p].prefix && tokens_.phrases[p] == q)) ++p;
    if (p < hits_.size()) {
      // Every row returned matched the expression, so holds each phrase it requires.
      if (required[p]) {
        for (int& c : counts) ++c;
        continue;
      }
      if (coverFromKept(p, taken, counts)) continue;
    }
    const std::vector<uint32_t>* rows = p < hits_.size() ? &hits_[p]->rows : nullptr;
    TermIndex::SharedHits own;
    if (!rows) {
      own = terms_.ReadPhrase(q, true, scratch_);
      rows = &own->rows;
    }
    if (by_row.empty()) {
      by_row.resize(taken.size());
      for (size_t i = 0; i < taken.size(); ++i) by_row[i] = uint64_t{taken[i]} << 32 | i;
      std::sort(by_row.begin(), by_row.end());
    }
    const uint32_t* r = rows->data();
    const size_t m = rows->size();
    size_t at = 0;  // every term row before it is below the row looked for
    for (const uint64_t e : by_row) {
      const auto row = static_cast<uint32_t>(e >> 32);
      size_t lo = at, hi = at, step = 1;
      while (hi < m && r[hi] < row) {
        lo = hi + 1;
        hi = lo + step;
        step *= 2;
      }
      at = static_cast<size_t>(std::lower_bound(r + lo, r + std::min(hi, m), row) - r);
      if (at < m && r[at] == row) ++counts[static_cast<uint32_t>(e)];
    }
  }
  TermIndex::HandBack(std::move(scratch_));
  return counts;
}

void BestFirst::OrderUpTo(size_t n) {
  const auto better = [](const ScoredRow& x, const ScoredRow& y) { return RanksBefore(x, y); };
  n = std::min(n, scored_.size());
  if (n <= ordered_) return;
  const auto first = scored_.begin() + static_cast<std::ptrdiff_t>(ordered_);
  const auto mid = scored_.begin() + static_cast<std::ptrdiff_t>(n);
  if (mid != scored_.end()) std::nth_element(first, mid, scored_.end(), better);
  std::sort(first, mid, better);
  ordered_ = n;
}

}  // namespace pelora::storage
