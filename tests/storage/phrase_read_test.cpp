// A phrase of one token read from the term index's postings (the union over every term its prefix
// covers, and its folders' runs) holds exactly the rows, weighted frequencies and idf that counting
// the phrase in every row's own texts gives: for prefixes covering thousands of terms, most of the
// rows, few rows or none, over postings of the last build and writes made since. A phrase the kept
// set packed and unpacked again is that same read.
#include <gtest/gtest.h>

#include <cmath>
#include <iterator>
#include <map>
#include <memory>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include "foundation/model/file_index_record.h"
#include "runtime/sqlite.h"
#include "storage/fts/fts_coverage.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/file_rows.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/kept_phrases.h"
#include "storage/repository/term_index.h"

namespace pelora::storage {
namespace {

using foundation::FileIndexRecord;

const std::vector<std::string> kPhraseEnglish = {"report", "review", "readme", "release",
                                                 "plan",   "data",   "team",   "rest"};
const std::vector<std::string> kPhraseHan = {"合同", "合作", "会议", "纪要", "年度", "总结", "预算", "同步"};

FileIndexRecord phraseRecord(const std::string& dir, const std::string& name) {
  FileIndexRecord r;
  r.Path = dir + "/" + name;
  r.Name = name;
  r.LowerPath = r.Path;
  r.LowerName = r.Name;
  const size_t dot = name.rfind('.');
  r.Extension = dot == std::string::npos ? "" : name.substr(dot);
  r.Drive = "C:";
  r.FileType = "file";
  r.FTSIndexed = true;
  return r;
}

// Folders of one file and of many, English and Han names; most names hold a word beginning with
// "re" (more than half the rows), and a few hold the same word twice.
std::vector<FileIndexRecord> phraseTree(size_t n, uint32_t seed, const std::string& root) {
  std::mt19937 rng(seed);
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  std::vector<std::string> shared;
  for (int i = 0; i < 40; ++i)
    shared.push_back(root + "/" + pick(kPhraseHan) + std::to_string(i % 7) + "/" + pick(kPhraseEnglish));
  std::vector<FileIndexRecord> out;
  for (size_t i = 0; i < n; ++i) {
    std::string dir =
        i % 3 ? shared[rng() % shared.size()]
              : root + "/" + pick(kPhraseEnglish) + std::to_string(i) + "/" + pick(kPhraseHan) + std::to_string(i);
    std::string name;
    if (rng() % 2) {
      name = (rng() % 4 ? "report " : pick(kPhraseEnglish) + " ") + pick(kPhraseEnglish) +
             (i % 50 == 0 ? " report report" : "");
    } else {
      name =
          pick(kPhraseHan) + pick(kPhraseHan) + (rng() % 3 ? pick(kPhraseHan) : "") + (i % 40 == 0 ? " 合 合同" : "");
    }
    out.push_back(phraseRecord(dir, name + "_" + std::to_string(i) + (rng() % 5 ? ".pdf" : ".reg")));
  }
  return out;
}

struct PlainHits {
  std::vector<uint32_t> rows;
  std::vector<float> freq;
  double idf = 0;
};

class PhraseReadTest : public ::testing::Test {
 protected:
  void SetUp() override {
    sqlite::OpenOptions memory;
    memory.wal = false;
    auto conn = sqlite::Connection::Open(":memory:", memory);
    ASSERT_TRUE(conn);
    conn_ = std::move(*conn);
    auto tok = coverage::Tokenizer::Open(*conn_);
    ASSERT_TRUE(tok);
    tok_ = std::move(*tok);
    auto terms = TermIndex::Open(rows_);
    ASSERT_TRUE(terms);
    terms_ = std::move(terms);
  }

  void add(const FileIndexRecord& r) {
    const std::string key = FileKeyForRecord(r);
    const uint32_t at = rows_.Add(FileRows::HashKey(key), r);
    terms_->AddRow(at, FileRowID(r.Path));
    records_.resize(std::max<size_t>(records_.size(), at + 1));
    records_[at] = r;
  }
  void rewrite(uint32_t at, const FileIndexRecord& r) {
    terms_->Unindex(at);
    rows_.Rewrite(at, r);
    terms_->Reindex(at);
    records_[at] = r;
  }
  void remove(uint32_t at) {
    terms_->Unindex(at);
    rows_.Remove(at, FileRows::HashKey(FileKeyForRecord(records_[at])));
  }

  // Hits of the phrase's one token (a prefix when `prefix`) in `text`.
  int hits(std::string_view text, const std::string& token, bool prefix) {
    coverage::Tokenizer::Tokens t;
    EXPECT_TRUE(tok_->Tokenize(text, false, t));
    int n = 0;
    for (size_t i = 0; i < t.size(); ++i) n += prefix ? t.at(i).starts_with(token) : t.at(i) == token;
    return n;
  }

  // The phrase counted in every live indexed row's texts: its name column, its path, its extension.
  PlainHits plain(const std::string& token, bool prefix) {
    PlainHits out;
    for (uint32_t row = 0; row < rows_.RowCount(); ++row) {
      if (!rows_.IsLive(row) || !rows_.IsMarked(row)) continue;
      const FileIndexRecord& r = records_[row];
      const double f = 10.0 * hits(FTSNameColumn(r.Name), token, prefix) + 2.0 * hits(r.Path, token, prefix) +
                       0.5 * hits(r.Extension, token, prefix);
      if (f <= 0) continue;
      out.rows.push_back(row);
      out.freq.push_back(static_cast<float>(f));
    }
    const double n_rows = static_cast<double>(terms_->Rows()), n_hit = static_cast<double>(out.rows.size());
    out.idf = std::log((n_rows - n_hit + 0.5) / (n_hit + 0.5));
    if (out.idf <= 0.0) out.idf = 1e-6;
    return out;
  }

  // Every case read from the postings against the plain count; answers the most rows one matched.
  size_t expectPlain(const std::string& stage) {
    SCOPED_TRACE(stage);
    std::unique_ptr<TermIndex::Scratch> scratch;
    size_t most = 0;
    for (const auto& [token, prefix] : std::vector<std::pair<std::string, bool>>{{"合", true},
                                                                                 {"同", true},
                                                                                 {"合同", true},
                                                                                 {"r", true},
                                                                                 {"re", true},
                                                                                 {"report", true},
                                                                                 {"report", false},
                                                                                 {"p", true},
                                                                                 {"reg", true},
                                                                                 {"7", true},
                                                                                 {"rest", false},
                                                                                 {"team1", true},
                                                                                 {"总结", false},
                                                                                 {"zz", true}}) {
      SCOPED_TRACE(token + (prefix ? "*" : ""));
      const PlainHits want = plain(token, prefix);
      const TermIndex::PhraseHits got = terms_->EvalPhrase({token}, prefix, scratch);
      EXPECT_EQ(got.rows, want.rows);
      EXPECT_EQ(got.freq, want.freq);
      if (!want.rows.empty()) {  // a phrase of no rows has no idf to weigh
        EXPECT_EQ(got.idf, want.idf);
      }
      most = std::max(most, want.rows.size());
    }
    TermIndex::HandBack(std::move(scratch));
    return most;
  }

  // Every phrase of one token the rows' texts hold: each token whole, and each of its prefixes (by
  // character) as a prefix.
  std::set<std::pair<std::string, bool>> everyPhrase() {
    std::set<std::pair<std::string, bool>> out;
    coverage::Tokenizer::Tokens t;
    for (uint32_t row = 0; row < rows_.RowCount(); ++row) {
      if (!rows_.IsLive(row)) continue;
      const FileIndexRecord& r = records_[row];
      for (const std::string& text : {FTSNameColumn(r.Name), r.Path, r.Extension}) {
        t.clear();
        EXPECT_TRUE(tok_->Tokenize(text, false, t));
        for (size_t i = 0; i < t.size(); ++i) {
          const std::string token(t.at(i));
          out.emplace(token, false);
          for (size_t n = 1; n <= token.size(); ++n)
            if (n == token.size() || (static_cast<unsigned char>(token[n]) & 0xC0) != 0x80)
              out.emplace(token.substr(0, n), true);
        }
      }
    }
    return out;
  }

  FileRows rows_;
  std::unique_ptr<sqlite::Connection> conn_;
  std::unique_ptr<coverage::Tokenizer> tok_;  // destroyed before its connection
  std::unique_ptr<TermIndex> terms_;
  std::vector<FileIndexRecord> records_;  // per row, what it was last written with
};

TEST_F(PhraseReadTest, APrefixReadFromThePostingsIsThePhraseCountedInEveryRow) {
  terms_->BeginLoad();
  for (const auto& r : phraseTree(6000, 5, "C:/Work")) add(r);
  terms_->EndLoad();
  // The prefix "re" is in more than half the rows.
  EXPECT_GT(expectPlain("after the load"), rows_.RowCount() / 2);

  // Writes since the build sit beside its postings: new rows (in new folders and in the load's,
  // with words the build never saw), rewritten rows (counted from their texts) and removed ones.
  size_t i = 0;
  for (auto r : phraseTree(900, 6, "C:/Later")) {
    if (++i % 3 == 0) r.Name = "合拍 rebuilt " + r.Name, r.Path = "C:/Work/合同0/plan/" + r.Name;
    add(r);
  }
  for (uint32_t at = 0; at < 6000; at += 37) {
    FileIndexRecord r = records_[at];
    r.Name = "合照 release " + r.Name;
    r.LowerName = r.Name;
    rewrite(at, r);
  }
  for (uint32_t at = 5; at < 6000; at += 41) remove(at);
  expectPlain("after writes since the build");

  // Once folded into the postings, as a build does when writes add enough.
  for (auto r : phraseTree(3000, 8, "C:/Bulk")) add(r);
  terms_->FoldInIfLarge();
  expectPlain("after writes folded in");
}

void expectSame(const TermIndex::PhraseHits& got, const TermIndex::PhraseHits& want) {
  EXPECT_EQ(got.rows, want.rows);
  EXPECT_EQ(got.freq, want.freq);
  EXPECT_EQ(got.idf, want.idf);
}

// A phrase packed when pushed out of the kept set's first room, and unpacked when asked for again,
// is the phrase read afresh: for every phrase of a generated tree, after the load's build and
// after writes since.
TEST_F(PhraseReadTest, APackedPhraseUnpacksToTheColdRead) {
  terms_->BeginLoad();
  for (const auto& r : phraseTree(6000, 11, "C:/Work")) add(r);
  terms_->EndLoad();
  for (const char* stage : {"after the load", "after writes since the build"}) {
    SCOPED_TRACE(stage);
    if (std::string_view(stage) != "after the load") {
      for (auto r : phraseTree(700, 12, "C:/Later")) add(r);
      for (uint32_t at = 0; at < 6000; at += 29) {
        FileIndexRecord r = records_[at];
        r.Name = "合照 release " + r.Name;
        r.LowerName = r.Name;
        rewrite(at, r);
      }
    }
    std::unique_ptr<TermIndex::Scratch> scratch;
    const auto phrases = everyPhrase();
    ASSERT_GT(phrases.size(), 200u);
    size_t big = 0, read = 0;
    std::vector<uint8_t> code;
    for (const auto& [token, prefix] : phrases) {
      SCOPED_TRACE(token + (prefix ? "*" : ""));
      const TermIndex::PhraseHits cold = terms_->EvalPhrase({token}, prefix, scratch);
      if (cold.rows.empty()) continue;  // a token of the drive's letter, say, the index never holds
      ++read;
      ASSERT_TRUE(KeptPhrases::Pack(cold, code));
      TermIndex::PhraseHits back;
      back.idf = cold.idf;
      KeptPhrases::Unpack(code, cold.rows.size(), back);
      expectSame(back, cold);
      big += cold.rows.size() >= KeptPhrases::kFewestRows;
    }
    EXPECT_GT(read, phrases.size() * 9 / 10);
    // Phrases of enough rows to be kept, among them.
    EXPECT_GT(big, 3u);
    TermIndex::HandBack(std::move(scratch));
  }
}

// The kept set's rooms: what the first pushes out, if it was asked for again, is packed, found again
// unpacked (the very rows, frequencies and idf of a cold read) and moved back; a change of the index
// forgets both rooms; callers finding and keeping at once always get the phrase they asked for.
TEST_F(PhraseReadTest, TheKeptSetPacksWhatItPushesOutAndAnswersItAsReadAfresh) {
  terms_->BeginLoad();
  for (const auto& r : phraseTree(6000, 13, "C:/Work")) add(r);
  terms_->EndLoad();
  std::unique_ptr<TermIndex::Scratch> scratch;
  std::map<std::pair<std::string, bool>, TermIndex::SharedHits> cold;
  for (const auto& phrase : everyPhrase()) {
    TermIndex::PhraseHits h = terms_->EvalPhrase({phrase.first}, phrase.second, scratch);
    if (h.rows.size() >= KeptPhrases::kFewestRows) cold[phrase] = KeptPhrases::Share(std::move(h));
  }
  TermIndex::HandBack(std::move(scratch));
  ASSERT_GE(cold.size(), 6u);
  while (cold.size() > KeptPhrases::kMostKept / 2) cold.erase(std::prev(cold.end()));
  auto copy = [](const TermIndex::PhraseHits& h) {
    TermIndex::PhraseHits c;
    c.rows = h.rows, c.freq = h.freq, c.idf = h.idf;
    return c;
  };
  auto take = [] { return TermIndex::PhraseHits{}; };
  KeptPhrases kept;
  const size_t n = cold.size();
  for (const auto& [phrase, hits] : cold) {
    const TermIndex::SharedHits own = KeptPhrases::Share(copy(*hits));
    kept.Put(1, phrase.second, {phrase.first}, own);
    EXPECT_EQ(kept.Find(1, phrase.second, {phrase.first}, take), own);  // asked for again
  }
  // As many others as the first room holds push every one of them out.
  const TermIndex::SharedHits filler = KeptPhrases::Share(copy(*cold.begin()->second));
  for (size_t i = 0; i < KeptPhrases::kMostKept; ++i) kept.Put(1, true, {"filler" + std::to_string(i)}, filler);
  EXPECT_EQ(kept.Packed(), n);
  EXPECT_EQ(kept.Kept(), n + KeptPhrases::kMostKept);
  EXPECT_LT(kept.Bytes(), (KeptPhrases::kMostKept + n) * filler->rows.size() * 8);
  for (const auto& [phrase, hits] : cold) {
    SCOPED_TRACE(phrase.first);
    const TermIndex::SharedHits got = kept.Find(1, phrase.second, {phrase.first}, take);
    ASSERT_TRUE(got);
    expectSame(*got, *hits);
    // Moved back: the same arrays next time.
    EXPECT_EQ(kept.Find(1, phrase.second, {phrase.first}, take), got);
  }
  EXPECT_FALSE(kept.Find(1, true, {"zz"}, take));
  EXPECT_FALSE(kept.Find(1, true, {cold.begin()->first.first, "zz"}, take));
  // Found again, they pushed as many fillers out, let go: those were never asked for again.
  EXPECT_EQ(kept.Packed(), 0u);
  EXPECT_EQ(kept.Kept(), KeptPhrases::kMostKept);
  EXPECT_EQ(kept.Reads().found, 3 * n);
  EXPECT_EQ(kept.Reads().missed, n + KeptPhrases::kMostKept);

  // A change forgets both rooms.
  kept.Put(2, true, {"after"}, filler);
  EXPECT_EQ(kept.Kept(), 1u);
  for (const auto& [phrase, hits] : cold) EXPECT_FALSE(kept.Find(1, phrase.second, {phrase.first}, take));

  // Many callers at once, each asking for phrases by turns and keeping what it read afresh, more
  // phrases than the first room holds: every answer is the phrase asked for.
  kept.Clear();
  std::vector<std::pair<std::pair<std::string, bool>, TermIndex::SharedHits>> asked(cold.begin(), cold.end());
  for (size_t i = 0; asked.size() < KeptPhrases::kMostKept + 40; ++i) {
    auto [phrase, hits] = asked[i];
    asked.push_back({{phrase.first + "#" + std::to_string(i), phrase.second}, hits});
  }
  std::vector<std::thread> callers;
  std::vector<int> wrong(8, 0);
  for (int c = 0; c < 8; ++c) {
    callers.emplace_back([&, c] {
      for (size_t n = 0; n < 6 * asked.size(); ++n) {
        const auto& [phrase, hits] = asked[(n * 7 + static_cast<size_t>(c) * 13) % asked.size()];
        TermIndex::SharedHits got = kept.Find(1, phrase.second, {phrase.first}, take);
        if (!got) {
          got = KeptPhrases::Share(copy(*hits));
          kept.Put(1, phrase.second, {phrase.first}, got);
        }
        wrong[static_cast<size_t>(c)] += got->rows != hits->rows || got->freq != hits->freq || got->idf != hits->idf;
      }
    });
  }
  for (auto& t : callers) t.join();
  for (int c = 0; c < 8; ++c) EXPECT_EQ(wrong[static_cast<size_t>(c)], 0) << c;
  EXPECT_GT(kept.Packed(), 0u);
  EXPECT_GT(kept.Reads().found, 0u);
}

}  // namespace
}  // namespace pelora::storage
