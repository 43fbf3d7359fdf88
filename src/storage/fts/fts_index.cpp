#include "storage/fts/fts_index.h"

#include <sqlite3.h>
#include <xxhash.h>

#include <algorithm>
#include <filesystem>
#include <thread>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/sqlite_checkpoints.h"
#include "storage/fts/fts_coverage.h"
#include "storage/fts/fts_tokenizer.h"

namespace pelora::storage {

namespace fs = std::filesystem;

const Error& ErrFTSClosed() {
  static const Error kErr = Error::New("fts index: closed");
  return kErr;
}

const Error& ErrChunkFileIDEmpty() {
  static const Error kErr = Error::New("chunk store: file id is empty");
  return kErr;
}

int64_t FileRowID(std::string_view file_id) {
  return static_cast<int64_t>(XXH64(file_id.data(), file_id.size(), 0));
}

int64_t PluginItemRowID(std::string_view source, std::string_view payload) {
  XXH64_state_t* st = XXH64_createState();
  XXH64_reset(st, 0);
  XXH64_update(st, source.data(), source.size());
  const char sep = 0x1F;
  XXH64_update(st, &sep, 1);
  XXH64_update(st, payload.data(), payload.size());
  const uint64_t h = XXH64_digest(st);
  XXH64_freeState(st);
  return static_cast<int64_t>(h);
}

std::string FTSNameColumn(std::string_view base_name) {
  std::string seg = TokenizeChinese(base_name);
  if (seg.empty()) return std::string(base_name);
  std::string out;
  out.reserve(base_name.size() + 1 + seg.size());
  out.append(base_name);
  out.push_back(' ');
  out.append(seg);
  return out;
}

nlohmann::ordered_json ToJson(const SearchHit& h) {
  nlohmann::ordered_json j;
  j["path"] = h.Path;
  j["name"] = h.Name;
  j["snippet"] = h.Snippet;
  return j;
}

// The reader pool seen as a plugin-item query handle.
class FTSIndex::ReaderQuerier final : public PluginItemQuerier {
 public:
  explicit ReaderQuerier(FTSIndex* index) : index_(index) {}
  Status WithReadConnection(const std::function<Status(sqlite::Connection&)>& fn) override {
    auto lease = TRY(index_->reader());
    return fn(*lease);
  }

 private:
  FTSIndex* index_;
};

PluginItemQuerier& FTSIndex::Querier() { return *querier_; }

namespace {

constexpr std::string_view kCreateFilesFTS =
    "CREATE VIRTUAL TABLE IF NOT EXISTS files_fts USING fts5(name, path, ext, tokenize='unicode61')";
constexpr std::string_view kRecreateFilesFTS =
    "CREATE VIRTUAL TABLE files_fts USING fts5(name, path, ext, tokenize='unicode61')";
constexpr std::string_view kCreatePluginItems =
    "CREATE VIRTUAL TABLE IF NOT EXISTS plugin_items_fts USING fts5(title, subtitle, source UNINDEXED, "
    "payload UNINDEXED, type UNINDEXED, icon UNINDEXED, action UNINDEXED, tokenize='unicode61')";
constexpr std::string_view kCreateMeta = "CREATE TABLE IF NOT EXISTS fts_meta (key TEXT PRIMARY KEY, value TEXT)";
constexpr std::string_view kChunkDDL[] = {
    "CREATE TABLE IF NOT EXISTS file_chunks ("
    "file_id TEXT NOT NULL, chunk_index INTEGER NOT NULL, text TEXT NOT NULL DEFAULT '', "
    "text_seg TEXT NOT NULL DEFAULT '', page_num INTEGER NOT NULL DEFAULT 0, "
    "ts_start_ms INTEGER NOT NULL DEFAULT 0, ts_end_ms INTEGER NOT NULL DEFAULT 0, "
    "source TEXT NOT NULL DEFAULT 'text', updated_at INTEGER NOT NULL DEFAULT 0, "
    "PRIMARY KEY (file_id, chunk_index))",
    "CREATE VIRTUAL TABLE IF NOT EXISTS file_chunks_fts USING fts5(text_seg, content='file_chunks', "
    "content_rowid='rowid', tokenize='unicode61')",
    "CREATE TRIGGER IF NOT EXISTS file_chunks_ai AFTER INSERT ON file_chunks BEGIN "
    "INSERT INTO file_chunks_fts(rowid, text_seg) VALUES (new.rowid, new.text_seg); END",
    "CREATE TRIGGER IF NOT EXISTS file_chunks_ad AFTER DELETE ON file_chunks BEGIN "
    "INSERT INTO file_chunks_fts(file_chunks_fts, rowid, text_seg) VALUES ('delete', old.rowid, old.text_seg); END",
    "CREATE TRIGGER IF NOT EXISTS file_chunks_au AFTER UPDATE ON file_chunks BEGIN "
    "INSERT INTO file_chunks_fts(file_chunks_fts, rowid, text_seg) VALUES ('delete', old.rowid, old.text_seg); "
    "INSERT INTO file_chunks_fts(rowid, text_seg) VALUES (new.rowid, new.text_seg); END",
};
constexpr std::string_view kUpsertFile = "INSERT OR REPLACE INTO files_fts (rowid, name, path, ext) VALUES (?, ?, ?, ?)";
constexpr std::string_view kInsertFile = "INSERT INTO files_fts (rowid, name, path, ext) VALUES (?, ?, ?, ?)";
// FTS5's own default merge setting, and none at all during a bulk load: the load's segments are
// merged once at its end instead of again and again while it runs.
constexpr std::string_view kAutomergeDefault = "INSERT INTO files_fts(files_fts, rank) VALUES('automerge', 4)";
constexpr std::string_view kAutomergeOff = "INSERT INTO files_fts(files_fts, rank) VALUES('automerge', 0)";
// FTS5 writes out its pending term lists as a new segment whenever they pass this many bytes (1 MiB
// by default). A bulk load in row-id order lets them grow to 4 MiB: fewer segments, for a few MiB
// more memory during the load only. Larger lists leave more free pages in the file after the final
// merge (8 MiB: 17 % more file at a million rows).
constexpr std::string_view kHashSizeDefault = "INSERT INTO files_fts(files_fts, rank) VALUES('hashsize', 1048576)";
constexpr std::string_view kHashSizeBulk = "INSERT INTO files_fts(files_fts, rank) VALUES('hashsize', 4194304)";
// Even with automerge off, FTS5 merges a level as soon as it holds this many segments (16 by
// default), so a load rewrote most of its rows once or twice before the final merge rewrote them
// all again. During a load in row-id order the final merge alone does it: a million rows go in
// about 30 % faster and leave fewer free pages behind. A load writes some 130 segments a million
// files, so a bound of a few hundred still rewrote two thirds of a 3-million-file load halfway
// through. FTS5 refuses a new segment once the index holds 2000: with 1000 a level, two levels
// stay below that, and a load of up to 7 million files merges only at its end. Both sizes are
// settings of the writer, not of the stored format, and both come back at the load's end.
constexpr std::string_view kCrisisMergeDefault = "INSERT INTO files_fts(files_fts, rank) VALUES('crisismerge', 16)";
constexpr std::string_view kCrisisMergeBulk = "INSERT INTO files_fts(files_fts, rank) VALUES('crisismerge', 1000)";

// The row count in an FTS5 averages record: SQLite's varint (big-endian groups of 7 bits, the ninth
// byte whole).
Result<int64_t> indexedRowCount(sqlite::Connection& db, std::string_view data_table) {
  // `data_table` is one of the program's own table names, never outside input.
  auto st = TRY(db.Prepare(fmt::format("SELECT block FROM {} WHERE id = 1", data_table)));
  bool row = TRY(st.Step());
  if (!row) return int64_t{0};
  const auto block = st.ColumnBlob(0);
  uint64_t v = 0;
  for (size_t i = 0; i < block.size() && i < 9; ++i) {
    if (i == 8) {
      v = (v << 8) | block[i];
      break;
    }
    v = (v << 7) | (block[i] & 0x7f);
    if (!(block[i] & 0x80)) break;
  }
  return static_cast<int64_t>(v);
}

// Row ids are hashes, so every batch writes pages all over the row tables. Keep those pages in the
// writer's cache, let the log grow to 128 MiB between checkpoints (a page changed by many batches is
// copied back once), and read the file through a memory map on every connection.
constexpr int kPageSize = 8192;
constexpr int64_t kWriterCacheKiB = 64 * 1024;
constexpr int64_t kOrderedLoadCacheKiB = 16 * 1024;
constexpr int kWalAutocheckpointPages = 16384;
constexpr int64_t kWalSizeLimit = 64LL * 1024 * 1024;
constexpr int64_t kMmapBytes = 256LL * 1024 * 1024;

int DefaultReaderPoolSize() {
  const int half = static_cast<int>(std::thread::hardware_concurrency() / 2);
  return std::max(2, half);
}

}  // namespace

// ------------------------------------------------------------------ opening

Result<std::shared_ptr<FTSIndex>> FTSIndex::NewFTSIndex(const std::string& db_path, FTSIndexOptions options) {
  if (!options.clock) options.clock = &RealClock();
  auto idx = open(db_path, options);
  if (idx || !sqlite::IsCorrupt(idx.error())) return idx;

  if (!options.logger) options.logger = foundation::Logger::NewLogger();
  // A damaged index would leave the program without full-text search for good; its content is
  // derived from the file records (and re-pushed chunks and items), so start over with an empty one.
  options.logger->Errorf("[FTS5] {} is damaged, moving it aside and creating a new index: {}", db_path,
                         idx.error().Text());
  auto moved = sqlite::MoveAside(db_path, format::FormatLocal(options.clock->Now(), "%Y%m%d-%H%M%S"));
  if (!moved) return Fail(Wrap(moved.error(), "recover damaged FTS5 database"));
  options.logger->Warnf("[FTS5] damaged index kept as {}", *moved);
  return open(db_path, options);
}

Result<std::shared_ptr<FTSIndex>> FTSIndex::open(const std::string& db_path, const FTSIndexOptions& options) {
  std::shared_ptr<FTSIndex> idx(new FTSIndex());
  // Nobody else sees the index before it is returned; the set-up holds the writer lock all the same,
  // as every other use of the writer does. Released before `idx` on every return.
  MutexLock setup(idx->mu_);
  idx->db_path_ = db_path;
  idx->logger_ = options.logger;
  idx->clock_ = options.clock;
  idx->coverage_on_rows_max_ = options.coverage_on_rows_max;
  idx->querier_ = std::make_unique<ReaderQuerier>(idx.get());

  sqlite::OpenOptions writer_options;
  writer_options.cache_size_kib = kWriterCacheKiB;
  writer_options.mmap_size = kMmapBytes;
  writer_options.page_size = kPageSize;
  // A load's final merge frees the pages of the segments it merged, and a forced rebuild those of
  // the whole old table: a new file keeps the map SQLite needs to move pages, so that the end of a
  // load can hand its free pages back to the file system instead of keeping them inside the file.
  // An older file stays as it was made.
  writer_options.auto_vacuum = "INCREMENTAL";
  idx->checkpoint_pages_ = options.checkpoint_pages > 0 ? options.checkpoint_pages : kWalAutocheckpointPages;
  writer_options.wal_autocheckpoint = idx->checkpoint_pages_;
  writer_options.journal_size_limit = kWalSizeLimit;
  // A damaged page met by any statement marks the file, so that the next open rebuilds the index.
  writer_options.mark_damage = true;
  auto w = sqlite::Connection::Open(db_path, writer_options);
  if (!w) return Fail(Wrap(w.error(), "open FTS5 write database"));
  idx->write_db_ = std::move(*w);
  // Every write tokenizes segmented text; the writer reads it the quick way, to the same tokens.
  // Without it SQLite's own unicode61 does the same work more slowly.
  (void)InstallSegmentedUnicode61(*idx->write_db_);

  const int readers = options.reader_pool_size > 0 ? options.reader_pool_size : DefaultReaderPoolSize();
  // The pool opens (and so pings) every reader connection on the file.
  sqlite::OpenOptions reader_options;
  reader_options.mmap_size = kMmapBytes;
  reader_options.mark_damage = true;
  auto r = sqlite::ReaderPool::Open(db_path, readers, reader_options);
  if (!r) {
    idx->write_db_.reset();
    return Fail(Wrap(r.error(), "ping FTS5 read database"));
  }
  idx->read_db_ = std::move(*r);

  if (auto s = idx->createSchema(); !s) {
    idx->read_db_->Close();
    idx->read_db_.reset();
    idx->write_db_.reset();
    return Fail(Wrap(s.error(), "create FTS5 tables"));
  }
  idx->startCheckpoints();
  return idx;
}

FTSIndex::~FTSIndex() { (void)Close(); }

// ------------------------------------------------------------------ checkpoints

void FTSIndex::startCheckpoints() {
  MutexLock lk(checkpoints_mu_);
  checkpointer_ = std::make_unique<sqlite::LogCheckpointer>(
      write_db_->raw(), db_path_, sqlite::LogCheckpointer::Options{.pages = checkpoint_pages_, .writer_factor = 2});
}

Status FTSIndex::CutLogAfterLoad() {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  // A background round still copying the merge's last steps would make the cut fail at once, so
  // that round ends first and the rounds start again after the cut. Readers still in the log only
  // make it wait; a log that stays is cut at the next close.
  stopCheckpoints();
  Status cut = db->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  startCheckpoints();
  if (!cut) return Fail(Wrap(cut.error(), "cut the log after a bulk load"));
  return Ok();
}

void FTSIndex::stopCheckpoints() {
  MutexLock lk(checkpoints_mu_);
  if (checkpointer_) checkpointer_->Stop();
}

Status FTSIndex::createSchema() {
  sqlite::Connection& db = *write_db_;
  if (auto s = db.Exec(kCreateFilesFTS); !s) return Fail(Wrap(s.error(), "create files_fts"));
  if (auto s = migrateTokenizer(); !s) return Fail(Wrap(s.error(), "migrate tokenizer"));
  if (auto s = migratePrefixIndex(); !s) return Fail(Wrap(s.error(), "migrate prefix index"));
  if (auto s = db.Exec(kCreatePluginItems); !s) {
    return Fail(Wrap(Wrap(s.error(), "create plugin_items_fts"), "create plugin items table"));
  }
  if (auto s = db.Exec(kCreateMeta); !s) return Fail(Wrap(s.error(), "create fts_meta"));
  if (auto s = migrateHashVersion(); !s) return Fail(Wrap(s.error(), "migrate hash version"));
  if (auto s = createChunkTables(); !s) return Fail(Wrap(s.error(), "create chunk tables"));
  if (auto s = recoverUnfinishedLoad(); !s) return Fail(Wrap(s.error(), "recover unfinished bulk load"));
  return Ok();
}

Status FTSIndex::emptyFileRows(sqlite::Connection& db) {
  // Deleting the rows of a regular FTS5 table one by one reads and tokenises each of them again;
  // dropping and recreating the table empties it at the cost of freeing its pages.
  auto any = TRY(db.QueryInt64("SELECT 1 FROM files_fts LIMIT 1"));
  if (!any) return Ok();
  TRY(db.Exec("DROP TABLE files_fts"));
  return db.Exec(kRecreateFilesFTS);
}

Status FTSIndex::releaseFreePages(sqlite::Connection& db) {
  const auto mode = TRY(db.QueryInt64("PRAGMA auto_vacuum"));
  if (mode.value_or(0) != 2) return Ok();
  return db.Exec("PRAGMA incremental_vacuum");
}

Status FTSIndex::recoverUnfinishedLoad() {
  sqlite::Connection& db = *write_db_;
  auto mark = TRY(db.QueryText("SELECT value FROM fts_meta WHERE key = 'bulk_load'"));
  if (!mark) return Ok();
  // A load that never ended left some slices and not others, and the records it marked as indexed
  // may lack their rows: only a whole new load makes the rows match the records again.
  auto tx = TRY(sqlite::Transaction::Begin(db));
  TRY(emptyFileRows(db));
  TRY(db.Exec(kAutomergeDefault));
  TRY(db.Exec(kHashSizeDefault));
  TRY(db.Exec(kCrisisMergeDefault));
  TRY(db.Exec("DELETE FROM fts_meta WHERE key = 'bulk_load'"));
  TRY(tx.Commit());
  recovered_unfinished_load_ = true;
  if (logger_) logger_->Warnf("[FTS5] {} holds an unfinished bulk load; its file rows were dropped", db_path_);
  return Ok();
}

Status FTSIndex::migrateTokenizer() {
  sqlite::Connection& db = *write_db_;
  auto sql = db.QueryText("SELECT sql FROM sqlite_master WHERE type='table' AND name='files_fts'");
  if (!sql || !*sql || (*sql)->find("tokenize='trigram'") == std::string::npos) return Ok();
  if (auto s = db.Exec("DROP TABLE IF EXISTS files_fts"); !s) return Fail(Wrap(s.error(), "drop old fts table"));
  if (auto s = db.Exec(kRecreateFilesFTS); !s) return Fail(Wrap(s.error(), "recreate fts table"));
  return Ok();
}

Status FTSIndex::migratePrefixIndex() {
  // Earlier versions kept a one-character prefix index beside the terms, for the prefix queries of
  // Chinese text when files_fts answered every search. The in-memory term index answers them now;
  // the prefix index doubled the file's size. The table is recreated without it and, empty, is
  // refilled by the bulk builder from the stored records, as after the tokenizer migration.
  sqlite::Connection& db = *write_db_;
  auto sql = db.QueryText("SELECT sql FROM sqlite_master WHERE type='table' AND name='files_fts'");
  if (!sql || !*sql || (*sql)->find("prefix=") == std::string::npos) return Ok();
  if (auto s = db.Exec("DROP TABLE IF EXISTS files_fts"); !s) return Fail(Wrap(s.error(), "drop old fts table"));
  if (auto s = db.Exec(kRecreateFilesFTS); !s) return Fail(Wrap(s.error(), "recreate fts table"));
  return Ok();
}

Status FTSIndex::migrateHashVersion() {
  sqlite::Connection& db = *write_db_;
  auto st = TRY(db.Prepare("SELECT value FROM fts_meta WHERE key = 'hash_version'"));
  bool row = TRY(st.Step());
  if (!row) {
    return db.Exec("INSERT INTO fts_meta (key, value) VALUES ('hash_version', ?)", std::string(kHashVersion));
  }
  if (st.ColumnTextView(0) == kHashVersion) return Ok();
  st.Reset();
  // Row ids made by another rule would never be found again: the rows are rebuilt from the records.
  if (auto s = db.Exec("DELETE FROM files_fts"); !s) return Fail(Wrap(s.error(), "clear fts5 on hash version change"));
  if (auto s = db.Exec("UPDATE fts_meta SET value = ? WHERE key = 'hash_version'", std::string(kHashVersion)); !s) {
    return Fail(Wrap(s.error(), "update hash version"));
  }
  return Ok();
}

Status FTSIndex::createChunkTables() {
  sqlite::Connection& db = *write_db_;
  for (auto ddl : kChunkDDL) {
    if (auto s = db.Exec(ddl); !s) return Fail(Wrap(s.error(), "exec chunk ddl"));
  }
  // The index's own entries: an external-content table shows file_chunks' rows whatever its index
  // holds, so ask the index itself. FTS5 keeps the number of rows it has indexed as the first varint
  // of its averages record (id 1 of its data table); no record means nothing indexed.
  auto indexed = indexedRowCount(db, "file_chunks_fts_data");
  if (!indexed) return Fail(Wrap(indexed.error(), "count file_chunks_fts"));
  if (*indexed > 0) return Ok();
  auto rows = db.QueryInt64("SELECT count(*) FROM file_chunks");
  if (!rows) return Fail(Wrap(rows.error(), "count file_chunks"));
  if (rows->value_or(0) == 0) return Ok();
  if (auto s = db.Exec("INSERT INTO file_chunks_fts(file_chunks_fts) VALUES('rebuild')"); !s) {
    return Fail(Wrap(s.error(), "rebuild file_chunks_fts"));
  }
  return Ok();
}

// ------------------------------------------------------------------ connections

Result<sqlite::Connection*> FTSIndex::writer() {
  if (!write_db_) return Fail(ErrFTSClosed());
  // Every write is made through this connection: the count of file rows read before it is stale.
  writes_.fetch_add(1, std::memory_order_acq_rel);
  return write_db_.get();
}

std::optional<int64_t> FTSIndex::fileRowCount() {
  {
    MutexLock lk(count_mu_);
    if (counted_ && counted_at_ == writes_.load(std::memory_order_acquire)) return count_;
  }
  // A count read while a writer holds its lock may miss that writer's commit, which counts no
  // further write: it answers this call but is not kept.
  bool quiet = false;
  uint64_t before = 0;
  if (mu_.try_lock()) {
    quiet = true;
    before = writes_.load(std::memory_order_acquire);
    mu_.unlock();
  }
  auto n = GetCount();
  if (!n) return std::nullopt;
  if (quiet && writes_.load(std::memory_order_acquire) == before) {
    MutexLock lk(count_mu_);
    counted_ = true;
    counted_at_ = before;
    count_ = *n;
  }
  return *n;
}

Result<sqlite::ReaderPool::Lease> FTSIndex::reader() {
  // read_db_ is set at open and only reset by the destructor; Close closes the pool, after which
  // Acquire fails.
  auto lease = read_db_->Acquire();
  if (!lease) return Fail(ErrFTSClosed());
  return lease;
}

Status FTSIndex::Close() {
  stopCheckpoints();  // first: its last round may still be copying the log back
  MutexLock lock(mu_);
  if (!write_db_) return Ok();
  stopCheckpoints();  // again: the end of a load may have started them anew meanwhile
  // The readers go first: with none left, the writer can copy the whole log back into the file and
  // cut it to nothing, so a clean stop leaves no log of up to the autocheckpoint size behind.
  read_db_->Close();
  Status checkpointed = write_db_->Exec("PRAGMA wal_checkpoint(TRUNCATE)");
  write_db_.reset();
  if (!checkpointed) return Fail(Wrap(checkpointed.error(), "checkpoint FTS5 database on close"));
  return Ok();
}

// ------------------------------------------------------------------ file rows

Status FTSIndex::upsertFileRow(sqlite::Statement& st, int64_t rowid, std::string_view name, std::string_view path,
                               std::string_view ext, bool texts_kept) {
  st.Reset();
  TRY(st.Bind(1, rowid));
  if (texts_kept) {
    TRY(st.BindStatic(2, name));
    TRY(st.BindStatic(3, path));
    TRY(st.BindStatic(4, ext));
  } else {
    TRY(st.Bind(2, name));
    TRY(st.Bind(3, path));
    TRY(st.Bind(4, ext));
  }
  return st.Run();
}

Status FTSIndex::IndexFile(std::string_view file_id, std::string_view name, std::string_view path,
                           std::string_view ext) {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  auto st = TRY(db->Prepare(kUpsertFile));
  return upsertFileRow(st, FileRowID(file_id), name, path, ext);
}

Status FTSIndex::BatchIndexFiles(const std::vector<FileRecord>& records) {
  if (records.empty()) return Ok();
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  auto tx = sqlite::Transaction::Begin(*db);
  if (!tx) return Fail(Wrap(tx.error(), "begin batch tx"));
  auto st = TRY(db->Prepare(kUpsertFile));
  // FTS5 appends to its pending doclists only while row ids ascend inside a transaction; a smaller
  // row id forces it to write out a segment. Row ids are hashes, so write the batch in row-id order
  // (stable, so a later record of the same file still wins).
  std::vector<std::pair<int64_t, const FileRecord*>> order;
  order.reserve(records.size());
  for (const auto& r : records) order.emplace_back(FileRowID(r.FileID), &r);
  std::stable_sort(order.begin(), order.end(), [](const auto& a, const auto& b) { return a.first < b.first; });
  for (const auto& [rowid, r] : order) {
    if (auto s = upsertFileRow(st, rowid, r->Name, r->Path, r->Ext); !s) {
      return Fail(Wrap(s.error(), fmt::format("batch index file {}", r->Path)));
    }
  }
  return tx->Commit();
}

Status FTSIndex::BeginBulkLoad(bool rows_in_order) {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  Status done = [&]() -> Status {
    auto tx = TRY(sqlite::Transaction::Begin(*db));
    TRY(emptyFileRows(*db));
    TRY(db->Exec(kAutomergeOff));
    if (rows_in_order) {
      TRY(db->Exec(kHashSizeBulk));
      TRY(db->Exec(kCrisisMergeBulk));
    }
    TRY(db->Exec("INSERT OR REPLACE INTO fts_meta (key, value) VALUES ('bulk_load', 'running')"));
    TRY(tx.Commit());
    // A load writes new segments and reads back little but their merge: through a map, every page
    // it touches would stay resident up to the map's size. Plain reads keep the cache's bound.
    TRY(db->Exec("PRAGMA mmap_size=0"));
    if (rows_in_order) TRY(db->Exec(fmt::format("PRAGMA cache_size=-{}", kOrderedLoadCacheKiB)));
    return Ok();
  }();
  if (!done) return Fail(Wrap(done.error(), "begin bulk load"));
  load_under_way_.store(true, std::memory_order_release);
  return Ok();
}

Status FTSIndex::BulkLoadFiles(const std::vector<FileRecord>& records, const AheadTokens* ahead) {
  if (records.empty()) return Ok();
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  auto tx = sqlite::Transaction::Begin(*db);
  if (!tx) return Fail(Wrap(tx.error(), "begin bulk slice"));
  auto insert = TRY(db->Prepare(kInsertFile));
  std::optional<sqlite::Statement> replace;
  std::vector<std::pair<int64_t, const FileRecord*>> order;
  order.reserve(records.size());
  for (const auto& r : records) order.emplace_back(FileRowID(r.FileID), &r);
  const auto by_rowid = [](const auto& a, const auto& b) { return a.first < b.first; };
  // A row load hands its slices sorted already.
  if (!std::is_sorted(order.begin(), order.end(), by_rowid)) std::stable_sort(order.begin(), order.end(), by_rowid);
  static const AheadTokens kNone;
  const bool replay_ahead = ahead != nullptr && ahead->Documents() == records.size();
  TokenReplay replay(replay_ahead ? *ahead : kNone);
  for (const auto& [rowid, r] : order) {
    replay.Select(static_cast<size_t>(r - records.data()));
    // The records outlive both statements, which are finalized before this returns.
    auto s = upsertFileRow(insert, rowid, r->Name, r->Path, r->Ext, true);
    if (!s && sqlite::IsConstraint(s.error())) {
      // Two paths with one hash: the later replaces the earlier, as the small batches do.
      if (!replace) replace = TRY(db->Prepare(kUpsertFile));
      s = upsertFileRow(*replace, rowid, r->Name, r->Path, r->Ext, true);
    }
    if (!s) return Fail(Wrap(s.error(), fmt::format("bulk index file {}", r->Path)));
  }
  return tx->Commit();
}

Status FTSIndex::EndBulkLoad(bool merge) {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  Status done = [&]() -> Status {
    mu_.AssertHeld();  // the lambda runs under the lock taken above
    if (merge) TRY(mergeFileSegments(*db));
    auto tx = TRY(sqlite::Transaction::Begin(*db));
    TRY(db->Exec(kAutomergeDefault));
    TRY(db->Exec(kHashSizeDefault));
    TRY(db->Exec(kCrisisMergeDefault));
    TRY(db->Exec("DELETE FROM fts_meta WHERE key = 'bulk_load'"));
    TRY(tx.Commit());
    // The pages freed by the merge and by an emptied old table go back to the file system: the last
    // pages of the file move into the free ones and the file is cut (a file made without the page
    // map keeps them; later writes reuse them).
    TRY(releaseFreePages(*db));
    TRY(db->Exec(fmt::format("PRAGMA cache_size=-{}", kWriterCacheKiB)));
    TRY(db->Exec(fmt::format("PRAGMA mmap_size={}", kMmapBytes)));
    return Ok();
  }();
  if (!done) return Fail(Wrap(done.error(), "end bulk load"));
  load_under_way_.store(false, std::memory_order_release);
  return Ok();
}

Status FTSIndex::MergeBulkLoad() {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  if (auto s = mergeFileSegments(*db); !s) return Fail(Wrap(s.error(), "merge bulk load"));
  return Ok();
}

Status FTSIndex::mergeFileSegments(sqlite::Connection& db) {
  // The segments of a load merge into one, as 'optimize' merges them, but in steps that each commit
  // on their own: one transaction would hold the whole new segment in the log, as large as the index
  // and on disk beside it until the log is cut. A negative budget gathers every segment into the one
  // merge and writes about that many FTS5 pages of it (half as many of the file's pages); a step that
  // changes at most one row found nothing left to merge.
  const std::string step =
      fmt::format("INSERT INTO files_fts(files_fts, rank) VALUES('merge', -{})", std::max(checkpoint_pages_, 16));
  while (true) {
    const int64_t before = sqlite3_total_changes64(db.raw());
    TRY(db.Exec(step));
    if (sqlite3_total_changes64(db.raw()) - before < 2) return Ok();
  }
}

Result<bool> FTSIndex::BulkLoadPending() {
  auto lease = TRY(reader());
  auto mark = TRY(lease->QueryText("SELECT value FROM fts_meta WHERE key = 'bulk_load'"));
  return mark.has_value();
}

Status FTSIndex::DeleteFile(std::string_view file_id) {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  return db->Exec("DELETE FROM files_fts WHERE rowid = ?", FileRowID(file_id));
}

Status FTSIndex::BatchDeleteFiles(const std::vector<std::string>& file_ids) {
  if (file_ids.empty()) return Ok();
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  auto tx = TRY(sqlite::Transaction::Begin(*db));
  auto st = TRY(db->Prepare("DELETE FROM files_fts WHERE rowid = ?"));
  for (const auto& id : file_ids) {
    st.Reset();
    TRY(st.Bind(1, FileRowID(id)));
    TRY(st.Run());
  }
  return tx.Commit();
}

Status FTSIndex::RebuildFromRecords(const std::vector<FileRecord>& records) {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  if (auto s = db->Exec("DELETE FROM files_fts"); !s) return Fail(Wrap(s.error(), "clear fts5"));
  auto tx = sqlite::Transaction::Begin(*db);
  if (!tx) return Fail(Wrap(tx.error(), "begin rebuild tx"));
  auto st = TRY(db->Prepare(kUpsertFile));
  for (size_t i = 0; i < records.size(); ++i) {
    const auto& r = records[i];
    if (auto s = upsertFileRow(st, FileRowID(r.FileID), r.Name, r.Path, r.Ext); !s) {
      return Fail(Wrap(s.error(), fmt::format("rebuild index file {} at {}", r.Path, i)));
    }
  }
  return tx->Commit();
}

Result<int64_t> FTSIndex::GetCount() {
  auto lease = TRY(reader());
  // FTS5 keeps the number of its rows in its averages record, kept in step with every insert and
  // delete; reading it is what COUNT(*) answers without walking every stored row.
  return indexedRowCount(*lease, "files_fts_data");
}

Result<bool> FTSIndex::HasAny() {
  auto lease = TRY(reader());
  auto n = TRY(lease->QueryInt64("SELECT 1 FROM files_fts LIMIT 1"));
  return n.has_value();
}

Result<FTSIndex::PathPage> FTSIndex::GetAllPaths(int64_t cursor, int limit) {
  if (cursor == 0) cursor = std::numeric_limits<int64_t>::min();
  if (limit < 1) limit = 1000;
  auto lease = TRY(reader());
  auto st = lease->Prepare("SELECT path, rowid FROM files_fts WHERE rowid > ? ORDER BY rowid LIMIT ?");
  if (!st) return Fail(Wrap(st.error(), "fts5 get all paths"));
  TRY(st->Bind(1, cursor));
  TRY(st->Bind(2, limit));
  PathPage page;
  int64_t last = 0;
  while (true) {
    auto row = st->Step();
    if (!row) return Fail(row.error());
    if (!*row) break;
    page.paths.push_back(st->ColumnText(0));
    last = st->ColumnInt64(1);
  }
  page.next_cursor = static_cast<int>(page.paths.size()) == limit ? last : 0;
  return page;
}

Result<FTSIndex::SnapshotCounts> FTSIndex::ExportSnapshot(const std::string& destination) {
  MutexLock lock(mu_);
  auto* db = TRY(writer());
  auto files = db->QueryInt64("SELECT COUNT(*) FROM files_fts");
  if (!files) return Fail(Wrap(files.error(), "count files_fts"));
  auto chunks = db->QueryInt64("SELECT COUNT(*) FROM file_chunks");
  if (!chunks) return Fail(Wrap(chunks.error(), "count file_chunks"));
  std::error_code ec;
  fs::remove(destination, ec);
  // The destination travels as a bound value, never inside the SQL text.
  if (auto s = db->Exec("VACUUM INTO ?", destination); !s) return Fail(Wrap(s.error(), "vacuum into snapshot"));
  return SnapshotCounts{files->value_or(0), chunks->value_or(0)};
}

}  // namespace pelora::storage
