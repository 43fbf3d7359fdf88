#include "storage/repository/file_table.h"

#include <fcntl.h>
#include <malloc.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <optional>
#include <utility>

#include "storage/fts/fts_index.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/match_expression.h"
#include "storage/repository/table_image.h"
#include "storage/repository/term_index.h"

namespace pelora::storage {

using foundation::FileIndexRecord;
using foundation::FileInfo;
using foundation::SearchFilters;

namespace {

constexpr uint32_t kNone = FileRows::kNone;
// Rows read from the store between two takings of the table's lock during the walk.
constexpr size_t kLoadChunk = 4096;

// Whether `f` asks nothing but the noise rules of a row.
bool onlyNoise(const SearchFilters& f) {
  return f.FileTypes.empty() && f.MinSize <= 0 && f.MaxSize <= 0 && f.DateFrom <= 0 && f.DateTo <= 0 &&
         f.Drives.empty();
}

}  // namespace

std::shared_ptr<FileTable> FileTable::Of(DB& db) {
  return std::static_pointer_cast<FileTable>(
      db.Listener("file_table", [&db]() -> std::shared_ptr<WriteListener> { return std::make_shared<FileTable>(db); }));
}

FileTable::FileTable(DB& db) : db_(db) {}

FileTable::~FileTable() {
  stop_.store(true);
  if (loader_.joinable()) loader_.join();
  if (image_fd_ >= 0) ::close(image_fd_);
}

void FileTable::KeepImage(std::string path) {
  MutexLock lk(load_mu_);
  if (!load_started_) image_path_ = std::move(path);
}

std::string_view FileTable::Prefix() const { return kFileKeyPrefix; }

void FileTable::StartLoad(std::function<void(std::optional<int64_t>)> ended) {
  // Writes are told to the table from here on; those before are in the walk's view. Until a load
  // starts, the store's writers pay nothing for the table.
  db_.Watch(*this);
  MutexLock lk(load_mu_);
  if (load_started_ || stop_.load()) return;
  load_started_ = true;
  load_ended_fn_ = std::move(ended);
  // Writes are kept aside from here: one that lands before the stamp below is read moves the stamp
  // past the image's, and one after it is applied over whatever the load takes in.
  recording_ = true;
  if (!image_path_.empty()) {
    const int fd = ::open(image_path_.c_str(), O_RDONLY | O_CLOEXEC);
    struct stat st {};
    if (fd >= 0 && ::fstat(fd, &st) == 0) {
      // Read once: the writes of the run starting now are not in it.
      ::unlink(image_path_.c_str());
      auto in = std::make_unique<ImageReader>(fd, static_cast<uint64_t>(st.st_size));
      const auto header = ReadImageHeader(*in);
      const auto stamp = db_.Stamp();
      if (header && stamp && header->stamp == *stamp) {
        image_fd_ = fd;
        image_in_ = std::move(in);
        image_terms_ = header->terms;
        image_live_.store(header->live, std::memory_order_release);
        image_counts_.store(true, std::memory_order_release);
      }
    }
    if (fd >= 0 && image_fd_ != fd) ::close(fd);
  }
  loader_ = std::thread([this] { load(); });
}

bool FileTable::WaitReady() {
  MutexLock lk(load_mu_);
  while (!load_ended_ && load_started_) load_cv_.wait(lk.native());
  return Ready();
}

void FileTable::load() {
  bool from_image = false;
  {
    WriterLock w(mu_);
    // Without the tokenizers the table still answers all but the ranked step.
    if (terms_wanted_.load() && !terms_) terms_ = TermIndex::Open(rows_);
    if (image_in_) from_image = restoreImage();
    // The postings are built in one piece at the end, from pairs gathered on the way.
    if (!from_image && terms_) terms_->BeginLoad();
  }
  if (!from_image) image_counts_.store(false, std::memory_order_release);
  from_image_.store(from_image, std::memory_order_release);
  // The walk's view is taken after recording began (StartLoad): a write it misses is among those kept
  // aside, and a write it sees again from there is applied a second time to the same state.
  const bool complete = from_image || walkStore();
  MutexLock lk(load_mu_);
  if (complete) {
    WriterLock w(mu_);
    for (const auto& p : pending_) apply(p.key, p.value, p.deleted);
    compactIfSparse();
    live_.store(rows_.Live(), std::memory_order_release);
    if (terms_) terms_->EndLoad();
    // The walk's growth leaves room no write may need; later growth is by a quarter at a time.
    rows_.ShrinkToFit();
    if (terms_) terms_->ShrinkToFit();
    ready_.store(true, std::memory_order_release);
  } else {
    WriterLock w(mu_);
    clear();
  }
  image_counts_.store(false, std::memory_order_release);
  pending_.clear();
  pending_.shrink_to_fit();
  recording_ = false;
  lk.Unlock();
  // The walk's chunks and the pairs the postings were built from leave the heap holed; a program
  // idling with a large table should not keep those pages. Done before the end is told, so that one
  // who waited for it sees the table's own size.
  malloc_trim(0);
  lk.Lock();
  load_ended_ = true;
  load_cv_.notify_all();
  auto ended = std::move(load_ended_fn_);
  load_ended_fn_ = nullptr;
  lk.Unlock();
  if (ended) ended(complete ? LiveCount() : std::nullopt);
}

bool FileTable::walkStore() {
  bool complete = false;
  if (auto it = db_.NewIter(FileFamilyWalk())) {
    std::vector<std::pair<std::string, FileIndexRecord>> chunk;
    chunk.reserve(kLoadChunk);
    auto flush = [&] {
      WriterLock lk(mu_);
      for (auto& [key, rec] : chunk) upsert(key, rec);
      chunk.clear();
    };
    size_t seen = 0;
    bool stopped = false;
    for (it->First(); it->Valid(); it->Next()) {
      if ((++seen % 1024) == 0 && (stop_.load() || db_.Closing())) {
        stopped = true;
        break;
      }
      auto rec = DecodeFileRecord(it->Key(), it->Value());
      if (!rec || rec->Deleted) continue;
      chunk.emplace_back(std::string(it->Key()), std::move(*rec));
      if (chunk.size() >= kLoadChunk) flush();
    }
    flush();
    complete = !stopped && static_cast<bool>(it->Error());
    (void)it->Close();  // read to the end or abandoned; closing only releases it
  }
  return complete;
}

void FileTable::Ahead(const std::vector<FileIndexRecord>& records, const std::vector<std::string_view>& keys,
                      std::vector<RowAhead>& out) const {
  out.clear();
  if (!Ready() || records.size() != keys.size()) return;
  out.resize(records.size());
  const bool cut = terms_wanted_.load(std::memory_order_relaxed);
  for (size_t i = 0; i < records.size(); ++i) {
    RowAhead& a = out[i];
    const FileIndexRecord& r = records[i];
    a.hash = FileRows::HashKey(keys[i]);
    if (r.Deleted) continue;
    a.live = true;
    a.lower_tail = FileRows::LowerTail(r.Path);
    a.noise = IsNoiseRecord(r);
    a.rowid = FileRowID(r.Path);
    if (cut) TermIndex::CutAhead(r, a.cut);
  }
}

void FileTable::Applied(const std::vector<WriteOp>& ops) {
  // Writers of other keys tell the table at the same time: what each change needs from its record
  // alone (the decoded record, the key's hash, the lower-cased name) is worked out before the
  // table's locks, on each writer's own thread, so that only the rows' own changes wait in turn.
  // A bulk insert on this thread lends the records its values were made from (CommittingRecord):
  // those are not decoded again, and one prepared ahead lends that work too (CommittingAhead).
  struct Prepared {
    const FileIndexRecord* rec = nullptr;
    std::optional<FileIndexRecord> own;
    uint64_t hash = 0;
    const std::string* lower_tail = nullptr;
    const TermIndex::RowCut* cut = nullptr;
    bool noise = false;
    std::optional<int64_t> rowid;
  };
  struct Own {
    std::string lower_tail;
    TermIndex::RowCut cut;
  };
  std::vector<Prepared> prepared;
  std::vector<Own> own;
  if (Ready()) {
    prepared.resize(ops.size());
    for (size_t i = 0; i < ops.size(); ++i) {
      Prepared& p = prepared[i];
      const FileIndexRecord* rec = ops[i].deleted ? nullptr : CommittingRecord(i, ops[i].key, ops[i].value);
      if (const RowAhead* a = rec ? CommittingAhead(i) : nullptr) {
        p.hash = a->hash;
        if (!a->live) continue;
        p.lower_tail = &a->lower_tail;
        p.cut = &a->cut;
        p.noise = a->noise;
        p.rowid = a->rowid;
        p.rec = rec;
        continue;
      }
      p.hash = FileRows::HashKey(ops[i].key);
      if (ops[i].deleted) continue;
      if (rec == nullptr) {
        auto decoded = DecodeFileRecord(ops[i].key, ops[i].value);
        if (!decoded) continue;
        p.own = std::move(*decoded);
        rec = &*p.own;
      }
      if (rec->Deleted) continue;
      if (own.empty()) own.resize(ops.size());
      Own& o = own[i];
      o.lower_tail = FileRows::LowerTail(rec->Path);
      p.noise = IsNoiseRecord(*rec);
      p.rowid = FileRowID(rec->Path);
      if (terms_wanted_.load(std::memory_order_relaxed)) TermIndex::CutAhead(*rec, o.cut);
      p.lower_tail = &o.lower_tail;
      p.cut = &o.cut;
      p.rec = rec;
    }
  }
  // A feeding's rows are numbered after the table's lock, under term_mu_ alone (TermIndex::Later).
  TermIndex::Later later;
  TermIndex* numbering = nullptr;
  uint64_t ticket = 0;
  {
    MutexLock lk(load_mu_);
    if (recording_) {
      for (const auto& op : ops) pending_.push_back({std::string(op.key), std::string(op.value), op.deleted});
      return;
    }
    if (!Ready()) return;  // not loaded: the walk will read the store as it is then
    WriterLock w(mu_);
    TermIndex::Later* defer = terms_ && feeding_ ? &later : nullptr;
    // A batch's keys land all over the key index: each one's slot is asked for a few keys ahead, so
    // that the misses overlap rather than come one after another.
    constexpr size_t kAhead = 8;
    for (size_t i = 0; i < std::min(prepared.size(), kAhead); ++i) rows_.PrefetchKey(prepared[i].hash);
    for (size_t i = 0; i < ops.size(); ++i) {
      if (i + kAhead < prepared.size()) rows_.PrefetchKey(prepared[i + kAhead].hash);
      if (prepared.empty()) {
        apply(ops[i].key, ops[i].value, ops[i].deleted, defer);
        continue;
      }
      // A delete, a tombstone or an undecodable value (which every reader of the store passes over):
      // no live file here.
      const Prepared& p = prepared[i];
      if (!p.rec)
        remove(ops[i].key, p.hash);
      else
        upsert(ops[i].key, *p.rec, p.hash, p.lower_tail, p.cut, p.noise, defer, p.rowid);
    }
    live_.store(rows_.Live(), std::memory_order_release);
    // A compaction here drops the pairs a load gathered (its end cuts every row again), those this
    // write numbers below with them.
    compactIfSparse();
    if (terms_ && !feeding_) terms_->FoldInIfLarge();
    if (!later.empty()) {
      ticket = tickets_++;
      numbering = numberer();
    }
  }
  if (numbering) numberInTurn(*numbering, later, ticket);
}

// The ticket was taken under mu_, so the numberings run in the order of their writes, while the
// next writer already adds its rows.
void FileTable::numberInTurn(TermIndex& terms, TermIndex::Later& later, uint64_t ticket) {
  MutexLock lk(term_mu_);
  while (numbered_ != ticket) numbered_cv_.wait(lk.native());
  struct Served {
    FileTable& t;
    ~Served() NO_THREAD_SAFETY_ANALYSIS {  // under lk: the next ticket's turn, even if numbering threw
      ++t.numbered_;
      t.numbered_cv_.notify_all();
    }
  } served{*this};
  terms.NumberLater(later);
}

void FileTable::awaitNumberings(MutexLock& lk) const {
  while (numbered_ != tickets_) numbered_cv_.wait(lk.native());
}

void FileTable::Closed() {
  stop_.store(true);
  if (loader_.joinable() && loader_.get_id() != std::this_thread::get_id()) loader_.join();
  MutexLock lk(load_mu_);
  ready_.store(false, std::memory_order_release);
  load_ended_ = true;
  load_cv_.notify_all();
  WriterLock w(mu_);
  clear();
}

bool FileTable::restoreImage() {
  std::unique_ptr<ImageReader> in = std::move(image_in_);
  const bool terms_match = image_terms_ == (terms_ != nullptr);
  const bool ok = terms_match && rows_.LoadImage(*in) && (!terms_ || terms_->LoadImage(*in)) && in->Sealed();
  ::close(image_fd_);
  image_fd_ = -1;
  if (!ok) clear();
  return ok;
}

void FileTable::Settled(const StoreStamp& stamp) {
  std::string path;
  {
    MutexLock lk(load_mu_);
    path = image_path_;
  }
  // Without a table nothing is written, and an image left from before stays: its stamp tells
  // whether the store still is as it was.
  if (path.empty() || !Ready() || stop_.load()) return;
  ::unlink(path.c_str());
  saveImage(stamp, path);
}

void FileTable::saveImage(const StoreStamp& stamp, const std::string& path) {
  const std::string tmp = path + ".tmp";
  ReaderLock lk(mu_);
  if (!Ready() || feeding_ || (terms_ && !terms_->CanSaveImage())) return;
  const int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  // The body's size goes first, so that a reader can tell an impossible length before it makes room.
  ImageWriter counter(-1);
  rows_.SaveImage(counter);
  if (terms_) terms_->SaveImage(counter);
  counter.Seal();
  ImageWriter out(fd);
  WriteImageHeader(out, ImageHeader{stamp, rows_.Live(), terms_ != nullptr, counter.Count()});
  rows_.SaveImage(out);
  if (terms_) terms_->SaveImage(out);
  out.Seal();
  // A cut-short or torn file fails its seal at the next start, so it is not synced: that start
  // would walk the store as it does without an image.
  const bool ok = out.Finish();
  if (::close(fd) != 0 || !ok || ::rename(tmp.c_str(), path.c_str()) != 0) ::unlink(tmp.c_str());
}

void FileTable::clear() {
  rows_.Clear();
  live_.store(0, std::memory_order_release);
  MutexLock numbering(term_mu_);  // a feeding's last writes may still be numbering
  awaitNumberings(numbering);
  if (terms_) terms_->Clear();
}

void FileTable::apply(std::string_view key, std::string_view value, bool deleted, TermIndex::Later* later) {
  if (deleted) return remove(key);
  auto rec = DecodeFileRecord(key, value);
  // An undecodable value is passed over by every reader of the store, so it is no live file here.
  if (!rec || rec->Deleted) return remove(key);
  upsert(key, *rec, later);
}

void FileTable::upsert(std::string_view key, const FileIndexRecord& r, TermIndex::Later* later) {
  upsert(key, r, FileRows::HashKey(key), nullptr, nullptr, std::nullopt, later);
}

void FileTable::upsert(std::string_view key, const FileIndexRecord& r, uint64_t h, const std::string* lower_tail,
                       const TermIndex::RowCut* cut, std::optional<bool> noise, TermIndex::Later* later,
                       std::optional<int64_t> rowid) {
  const uint32_t at = rows_.Find(key, h);
  if (at == kNone) {
    const uint32_t row = rows_.Add(h, r, lower_tail, noise);
    if (terms_) terms_->AddRow(row, rowid ? *rowid : FileRowID(r.Path), cut, later);
    return;
  }
  if (terms_) terms_->Unindex(at);
  rows_.Rewrite(at, r);
  if (terms_) terms_->Reindex(at, cut, later);
}

void FileTable::remove(std::string_view key) { remove(key, FileRows::HashKey(key)); }

void FileTable::remove(std::string_view key, uint64_t h) {
  const uint32_t at = rows_.Find(key, h);
  if (at == kNone) return;
  if (terms_) terms_->Unindex(at);
  rows_.Remove(at, h);
}

void FileTable::compactIfSparse() {
  std::vector<uint32_t> moved_to;
  if (!rows_.CompactIfSparse(terms_ ? &moved_to : nullptr) || !terms_) return;
  MutexLock numbering(term_mu_);
  awaitNumberings(numbering);
  terms_->Compacted(moved_to);
}

// ---- reading ----

std::optional<Result<SearchPage>> FileTable::Search(const Context& ctx, std::string_view query,
                                                    const SearchFilters& filters, std::string_view sort_by,
                                                    std::string_view sort_order, int64_t limit, int64_t offset) {
  if (!Ready()) return std::nullopt;
  if (auto st = ctx.Err(); !st) return Result<SearchPage>(Fail(st.error()));
  ReaderLock lk(mu_);
  if (!Ready()) return std::nullopt;
  return rows_.Scan(ctx, query, filters, sort_by, sort_order, limit, offset);
}

std::optional<bool> FileTable::MayHoldUnits(const std::vector<std::string>& han, const std::vector<std::string>& latin,
                                            size_t others, size_t need) const {
  if (!Ready()) return std::nullopt;
  ReaderLock lk(mu_);
  if (!Ready()) return std::nullopt;
  if (others + han.size() + latin.size() < need) return false;
  // A unit whose characters or byte pairs no text of the table has held is in no row's name, path
  // or extension. Texts of removed rows only make the answer more often "may".
  std::vector<std::string> units(han.begin(), han.end());
  for (const auto& u : latin) units.push_back(FileRows::FoldASCII(u));
  size_t han_present = 0;
  for (size_t i = 0; i < units.size(); ++i) {
    const bool present = rows_.MayOccur(units[i]);
    if (i < han.size()) {
      han_present += present;
    } else if (!present) {
      return false;  // every kept row's path must hold each Latin unit
    }
  }
  if (others + latin.size() + han_present < need) return false;
  return true;
}

std::optional<std::vector<FileInfo>> FileTable::UnmarkedFiles() const {
  if (!Ready()) return std::nullopt;
  ReaderLock lk(mu_);
  if (!Ready()) return std::nullopt;
  std::vector<FileInfo> out;
  const auto n = static_cast<uint32_t>(rows_.RowCount());
  for (uint32_t row = 0; row < n; ++row) {
    if (!rows_.IsLive(row) || rows_.IsMarked(row) || rows_.RowAt(row).size <= 0) continue;
    out.push_back(rows_.InfoOf(row));
  }
  return out;
}

std::optional<int64_t> FileTable::LiveCount() const {
  // Without the lock: a status caller must not wait for a batch being applied or for the postings'
  // rebuild that may follow it.
  if (!Ready()) {
    // The image's count was the store's at the stamp the store still had when the load began.
    if (image_counts_.load(std::memory_order_acquire)) return image_live_.load(std::memory_order_acquire);
    return std::nullopt;
  }
  return live_.load(std::memory_order_acquire);
}

std::optional<FileTable::Files> FileTable::Lookup(const std::vector<std::string>& paths, const SearchFilters* filters) {
  if (!Ready()) return std::nullopt;
  ReaderLock lk(mu_);
  if (!Ready()) return std::nullopt;
  FileRows::FilterPlan plan;
  rows_.PlanFilters(filters, plan);
  Files out;
  out.files.reserve(paths.size());
  std::string key;
  for (const std::string& path : paths) {
    key.assign(kFileKeyPrefix).append(DriveOfPath(path)).append(":").append(path);
    const uint32_t row = rows_.Find(key, FileRows::HashKey(key));
    if (row == kNone) continue;
    ++out.live;
    if (filters && !rows_.Passes(row, plan)) continue;
    // The row's key is the path's own, so its path is `path`: no need to put it together.
    out.files.push_back(rows_.InfoOf(row, path));
  }
  return out;
}

size_t FileTable::MemoryBytes() const {
  ReaderLock lk(mu_);
  MutexLock numbering(term_mu_);
  awaitNumberings(numbering);
  return rows_.MemoryBytes() + (terms_ ? terms_->MemoryBytes() : 0);
}

std::optional<int64_t> FileTable::IndexedCount() const {
  if (!Ready()) return std::nullopt;
  ReaderLock lk(mu_);
  if (feeding_) return std::nullopt;
  return terms_ ? terms_->Rows() : 0;
}

void FileTable::BeginFeeding() {
  if (!Ready()) return;
  WriterLock lk(mu_);
  if (!terms_ || feeding_ || !Ready()) return;
  feeding_ = true;
  terms_->BeginLoad();
}

void FileTable::EndFeeding() {
  WriterLock lk(mu_);
  if (!feeding_) return;
  feeding_ = false;
  MutexLock numbering(term_mu_);  // after the last writes' numberings
  awaitNumberings(numbering);
  if (terms_) terms_->EndLoad();
}

// ---- the ranked step ----

std::optional<Result<FileTable::RankedRows>> FileTable::Ranked(const Context& ctx, std::string_view expression,
                                                               int limit, const PathFilter* keep,
                                                               const SearchFilters* filters,
                                                               const std::vector<std::string>* cover,
                                                               bool late_paths) {
  // terms_ is set before the table is ready and kept while it is.
  if (!Ready() || !terms_) return std::nullopt;
  const auto expr = MatchExpression::Parse(expression);
  if (!expr) return std::nullopt;
  // The phrases' tokens, read by FTS5's own tokenizer in query mode.
  const auto tokens = tokenizer()->TokenizeQuery(expr->PhraseTexts(), cover);
  if (!tokens) return std::nullopt;
  ReaderLock lk(mu_);
  if (!Ready() || feeding_ || !TermIndex::Covers(rows_.RowCount())) return std::nullopt;
  if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));

  MatchEvaluation eval(*expr, *tokens, *terms_);
  eval.ReadPhrases();
  // A filter's test reads only the row's fixed fields, so a row it drops is neither scored, ordered
  // nor given a path. Filters that ask only the noise rules keep nearly every row: those rows are
  // tested once scored, and only those that may still reach the limit, instead of every matched
  // row up front.
  FileRows::FilterPlan plan;
  if (filters) rows_.PlanFilters(filters, plan);
  const RowTest test{&rows_, &plan};
  const bool only_noise = filters && !keep && onlyNoise(*filters);
  if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));
  // Without `keep` only the best `limit` rows are wanted, so the scoring keeps no more than can
  // reach them; `keep` may drop any number of rows, so it needs them all.
  const size_t best_only = keep || limit <= 0 ? 0 : static_cast<size_t>(limit);
  std::vector<ScoredRow> scored =
      eval.Score(filters && !only_noise ? &test : nullptr, best_only, only_noise ? &test : nullptr);
  if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));

  RankedRows out;
  out.matched = eval.Matched();
  BestFirst best(scored);
  const size_t want = limit > 0 ? static_cast<size_t>(limit) : scored.size();
  std::vector<uint32_t> taken;  // the rows returned, in order
  if (keep) {
    if (!keepInBatches(best, want, *keep, filters, out, taken)) return std::nullopt;
    if (auto st = ctx.Err(); !st) return Result<RankedRows>(Fail(st.error()));
  } else {
    const bool late = late_paths && filters != nullptr;
    if (late) {
      // Its reader puts a late answer in an order of its own, which needs only which rows are the
      // best `want` and, for its last tie, their ranks: sorting them here would be thrown away.
      if (want < scored.size()) {
        std::nth_element(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(want), scored.end(),
                         [](const ScoredRow& x, const ScoredRow& y) { return RanksBefore(x, y); });
      }
    } else {
      best.OrderUpTo(want);
    }
    // The places in `best` of the rows returned: every row scored passed the filters.
    std::vector<size_t> chosen(std::min(want, scored.size()));
    for (size_t i = 0; i < chosen.size(); ++i) chosen[i] = i;
    handOut(best, chosen, filters != nullptr, late, out, taken);
  }
  out.coverage = eval.Coverage(taken);
  if (out.late) {
    out.rows = std::move(taken);
    out.generation = rows_.Generation();
  }
  return Result<RankedRows>(std::move(out));
}

void FileTable::handOut(const BestFirst& best, const std::vector<size_t>& chosen, bool as_files, bool late_paths,
                        RankedRows& out, std::vector<uint32_t>& taken) const {
  const size_t n = chosen.size();
  taken.resize(n);
  out.rowids.resize(n);
  out.ranks.resize(n);
  for (size_t i = 0; i < n; ++i) {
    const ScoredRow& s = best.At(chosen[i]);
    taken[i] = s.row;
    out.rowids[i] = s.rowid;
    out.ranks[i] = s.rank;
  }
  if (as_files && late_paths) {
    // Most of a long answer is never shown: a file is put together only when it is asked for, and
    // what ordering the answer reads before that is read from its row (GlanceRows).
    out.files.resize(n);
    out.late = true;
    return;
  }
  // The paths go straight to where they are handed out.
  if (as_files) {
    // Each file is made where it stays, while its row's texts are at hand (the rows come in order).
    out.files.reserve(n);
    rows_.PathsOf(taken.data(), n, [&](size_t i, std::string_view tail) -> std::string& {
      mu_.AssertReaderHeld();
      FileInfo& f = out.files.emplace_back();
      rows_.FillInfo(taken[i], tail, f);
      return f.Path;
    });
    return;
  }
  out.paths.resize(n);
  rows_.PathsOf(taken.data(), n, [&](size_t i, std::string_view) -> std::string& { return out.paths[i]; });
  out.names.reserve(n);
  out.exts.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    out.names.emplace_back(rows_.NameOf(taken[i]));
    out.exts.push_back(rows_.ExtOf(taken[i]));
  }
}

bool FileTable::FillFiles(uint64_t generation, const std::vector<uint32_t>& rows, const std::vector<uint32_t>& at,
                          std::vector<FileInfo>& files) const {
  ReaderLock lk(mu_);
  if (!Ready() || rows_.Generation() != generation) return false;
  thread_local std::vector<uint32_t> asked;
  asked.resize(at.size());
  for (size_t k = 0; k < at.size(); ++k) asked[k] = rows[at[k]];
  rows_.PathsOf(asked.data(), asked.size(), [&](size_t k, std::string_view tail) -> std::string& {
    mu_.AssertReaderHeld();
    FileInfo& f = files[at[k]];
    rows_.FillInfo(asked[k], tail, f);
    return f.Path;
  });
  return true;
}

bool FileTable::GlanceRows(uint64_t generation, const std::vector<uint32_t>& rows, const std::vector<uint32_t>* at,
                           const std::function<void(uint32_t, const LateGlance&)>& see) const {
  ReaderLock lk(mu_);
  if (!Ready() || rows_.Generation() != generation) return false;
  const size_t n = at ? at->size() : rows.size();
  thread_local std::vector<uint32_t> asked;
  asked.resize(n);
  for (size_t k = 0; k < n; ++k) asked[k] = rows[at ? (*at)[k] : k];
  rows_.EachTail(asked.data(), n, [&](size_t k, std::string_view tail) {
    mu_.AssertReaderHeld();
    const FileRows::Row& r = rows_.RowAt(asked[k]);
    const std::string_view name = r.flags & FileRows::kExtra ? rows_.NameOf(asked[k]) : tail;
    see(at ? (*at)[k] : static_cast<uint32_t>(k), LateGlance{tail, name, rows_.ExtOf(asked[k]), r.mtime, rows_.LowerTailOf(asked[k])});
  });
  return true;
}

bool FileTable::keepInBatches(BestFirst& best, size_t want,
                              const PathFilter& keep, const SearchFilters* filters, RankedRows& out,
                              std::vector<uint32_t>& taken) {
  // Each path is put together once and moved to where it is handed out: into its file with
  // `filters`, else beside its row's name and extension.
  auto take = [&](const ScoredRow& s, std::string&& path) {
    mu_.AssertReaderHeld();  // called only where the lock is held again
    if (filters) {
      out.files.push_back(rows_.InfoOf(s.row, std::move(path)));
    } else {
      out.paths.push_back(std::move(path));
      out.names.emplace_back(rows_.NameOf(s.row));
      out.exts.push_back(rows_.ExtOf(s.row));
    }
    taken.push_back(s.row);
    out.rowids.push_back(s.rowid);
    out.ranks.push_back(s.rank);
  };
  // The filter may read the table, so the lock is let go while it runs; a compaction meanwhile
  // renumbers the rows, and the answer is then left to files_fts.
  const uint64_t generation = rows_.Generation();
  constexpr size_t kBatch = 2048;
  size_t step = std::max<size_t>(want, kBatch);
  std::vector<std::string> paths;
  std::vector<uint32_t> batch_rows;
  std::vector<uint8_t> flags;
  for (size_t at = 0; at < best.Size() && taken.size() < want;) {
    if (at >= best.Ordered()) {
      best.OrderUpTo(best.Ordered() + step);
      step *= 2;
    }
    const size_t end = std::min(best.Ordered(), at + kBatch);
    batch_rows.clear();
    for (size_t i = at; i < end; ++i) batch_rows.push_back(best.At(i).row);
    paths.resize(batch_rows.size());
    rows_.PathsOf(batch_rows.data(), batch_rows.size(),
                  [&](size_t i, std::string_view) -> std::string& { return paths[i]; });
    flags.assign(paths.size(), 0);
    mu_.unlock_shared();
    keep(paths, flags);
    mu_.lock_shared();
    if (rows_.Generation() != generation || !Ready()) return false;
    for (size_t i = at; i < end && taken.size() < want; ++i)
      if (flags[i - at]) take(best.At(i), std::move(paths[i - at]));
    at = end;
  }
  return true;
}

}  // namespace pelora::storage
