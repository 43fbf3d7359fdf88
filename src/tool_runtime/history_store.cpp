/*
 * Keeps the tools' history in a SQLite table and turns local changes into outbox lines for
 * synchronisation. Local changes run inside changeLocked, where markChangedLocked and
 * markDeletedLocked work out revisions and collect lines; the lines go to the outbox before the
 * commit, and picture files are removed after it. Records from the server come in through
 * ApplyRemote, which writes rows directly and so queues nothing back. One lock, mu_, covers the
 * connection, the unsent lines and the line numbering; the outbox's own lock is taken while mu_ is
 * held, in that order.
 */
#include "tool_runtime/history_store.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "tool_runtime/private_files.h"
#include "tool_runtime/sync_state.h"

namespace pelora::tool_runtime {
namespace fs = std::filesystem;
namespace {

// Stands in for a limit of 0 or less, so such a value does not switch pruning off.
constexpr int kDefaultKeep = 50;

std::string encodeMeta(const std::map<std::string, std::string>& meta) {
  // The same text as the column's default. Keys come out sorted otherwise, so equal maps give
  // equal texts, which applyRemoteLocked needs when it compares meta.
  if (meta.empty()) return "{}";
  nlohmann::json j = nlohmann::json::object();
  for (const auto& [k, v] : meta) j[k] = v;
  return json::Dump(j);
}

// The text members of a JSON object; anything else (or a text that is not an object) gives what
// could be read.
std::map<std::string, std::string> decodeMeta(std::string_view text) {
  std::map<std::string, std::string> out;
  auto parsed = json::Parse(text);
  if (!parsed || !parsed->is_object()) return out;
  for (auto it = parsed->begin(); it != parsed->end(); ++it) {
    if (it.value().is_string()) out[it.key()] = it.value().get<std::string>();
  }
  return out;
}

// Ids 3 and 7 give "id IN (3,7)". They are written into the SQL rather than bound, so a large
// prune does not meet SQLite's limit on parameters.
std::string idList(const std::vector<int64_t>& ids) { return fmt::format("id IN ({})", fmt::join(ids, ",")); }

// Binds the texts to consecutive parameters, args[0] to ?1 by default; callers number the
// placeholders of their conditions in the same order.
Status bindTexts(sqlite::Statement& st, const std::vector<std::string>& args, int first = 1) {
  int i = first;
  for (const auto& a : args) TRY(st.Bind(i++, a));
  return Ok();
}

// An empty condition gives no WHERE, so idsLocked and deleteWhereLocked then cover the whole
// table; Clear relies on this for an empty kind.
std::string whereClause(const std::string& cond) { return cond.empty() ? std::string() : " WHERE " + cond; }

}  // namespace

HistoryStore::~HistoryStore() = default;

Result<std::unique_ptr<HistoryStore>> HistoryStore::Open(const std::string& folder, HistoryOptions options) {
  // Declared before the lock, so that on an early return the lock is released before the store
  // holding the mutex is destroyed.
  std::unique_ptr<HistoryStore> s(new HistoryStore());
  // Nobody else sees the store yet; the lock is taken so that the setup writes as every later
  // operation does.
  MutexLock lock(s->mu_);
  s->clock_ = options.clock ? options.clock : &RealClock();
  s->logger_ = std::move(options.logger);
  TRY(EnsurePrivateDir(folder));
  s->path_ = (fs::path(folder) / "history.db").string();
  s->images_dir_ = (fs::path(folder) / "history" / "images").string();
  s->outbox_path_ = (fs::path(folder) / "outbox.jsonl").string();
  s->sync_path_ = (fs::path(folder) / "history_sync.json").string();
  // Comes before SQLite opens the path, because SQLite would create a missing file with its own
  // default mode.
  TRY(EnsurePrivateFile(s->path_));
  sqlite::OpenOptions oo;
  oo.wal = false;
  oo.synchronous = "FULL";
  s->db_ = TRY(sqlite::Connection::Open(s->path_, oo));
  // One transaction for the schema: every tool opens this store before its management endpoint is
  // written, and on a new file each statement alone would be a commit waiting for the disk.
  auto schema = [&]() -> Status {
    s->mu_.AssertHeld();
    auto tx = TRY(sqlite::Transaction::Begin(*s->db_, sqlite::Transaction::Mode::kImmediate));
    TRY(s->init());
    TRY(s->migrate());
    return tx.Commit();
  };
  if (auto st = schema(); !st) {
    // The transaction ended with the lambda, so the connection can be closed here and a
    // half-prepared store is not handed out.
    s->db_.reset();
    return Fail(st.error());
  }
  // New lines are numbered onwards from this value; RemoveOutboxEntries later picks lines by that
  // number.
  s->outbox_seq_ = LastHistoryLineId(s->outbox_path_);
  return s;
}

// Creates the current table on a new file. On a file with an older table the CREATE does nothing,
// not even add columns, so migrate must follow. An index on sync_id cannot stand here, since it
// would fail before that column exists.
Status HistoryStore::init() {
  return db_->Exec(
      "CREATE TABLE IF NOT EXISTS history ("
      " id INTEGER PRIMARY KEY AUTOINCREMENT,"
      " kind TEXT NOT NULL,"
      " content TEXT NOT NULL,"
      " meta TEXT NOT NULL DEFAULT '{}',"
      " pinned INTEGER NOT NULL DEFAULT 0,"
      " created_at TEXT NOT NULL,"
      " sync_id TEXT NOT NULL DEFAULT '',"
      " rev INTEGER NOT NULL DEFAULT 0,"
      " server_rev INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS idx_history_kind ON history(kind);"
      "CREATE INDEX IF NOT EXISTS idx_history_created ON history(created_at);");
}

// Compares the table's real column names (the second field of each table_info row) with the three
// sync columns and adds what is missing, so a repeated run changes nothing.
Status HistoryStore::migrate() {
  std::set<std::string> cols;
  {
    auto st = TRY(db_->Prepare("PRAGMA table_info(history)"));
    while (TRY(st.Step())) cols.insert(st.ColumnText(1));
  }
  // SQLite adds a NOT NULL column to an existing table only with a non-null default. Old rows
  // therefore start with an empty sync id, filled at their next change or by the bootstrap.
  if (!cols.contains("sync_id")) TRY(db_->Exec("ALTER TABLE history ADD COLUMN sync_id TEXT NOT NULL DEFAULT ''"));
  if (!cols.contains("rev")) TRY(db_->Exec("ALTER TABLE history ADD COLUMN rev INTEGER NOT NULL DEFAULT 0"));
  if (!cols.contains("server_rev")) {
    TRY(db_->Exec("ALTER TABLE history ADD COLUMN server_rev INTEGER NOT NULL DEFAULT 0"));
  }
  // Covers non-empty ids only: many rows may still lack a sync id, but a given one must name a
  // single row.
  return db_->Exec(
      "CREATE UNIQUE INDEX IF NOT EXISTS idx_history_sync_id ON history(sync_id) WHERE sync_id != ''");
}

void HistoryStore::SetLogger(std::shared_ptr<foundation::Logger> logger) {
  MutexLock lock(mu_);
  logger_ = std::move(logger);
}

// Operations that need the database then fail or do nothing, while the outbox and cursor calls,
// which work on files, still answer.
void HistoryStore::Close() {
  MutexLock lock(mu_);
  db_.reset();
}

// List, pruneLocked and PruneOlderThan order or compare created_at as text, so a change of this
// format would upset them for rows already stored.
std::string HistoryStore::now() const { return format::FormatRFC3339NanoLocal(clock_->Now()); }

Status HistoryStore::checkOpen() const {
  if (!db_) return Fail("history store closed");
  return Ok();
}

void HistoryStore::warn(const std::string& msg) const {
  if (logger_) logger_->Warn(msg);
}

// Runs `fn` in one immediate write transaction and holds back its outbox lines and file removals
// until the result is known. The caller holds mu_ and has checked that db_ is open. `fn` must not
// call changeLocked again, since SQLite refuses a transaction inside another.
Status HistoryStore::changeLocked(const std::function<Status()>& fn) {
  auto tx = TRY(sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate));
  batch_lines_.emplace();
  batch_images_.clear();
  Status st = fn();
  // Both batches are taken out and reset before the status is examined, so a failed change leaves
  // nothing behind for the next one.
  std::vector<HistoryOutboxEntry> lines = std::move(*batch_lines_);
  std::vector<std::string> images = std::move(batch_images_);
  batch_lines_.reset();
  batch_images_.clear();
  if (!st) return st;  // rolled back: neither lines nor file removals for changes that did not happen
  // The lines reach the outbox before the commit: a crash in between leaves a line for a change that
  // did not happen (which pushes the row as it is), never a change without its line.
  const bool appended = !lines.empty() && appendLocked(std::move(lines), true).has_value();
  // A failed append does not stop the commit, because appendLocked has kept the lines in unsent_.
  // The hook is then left out, as no new line reached the outbox. When it is called, mu_ is still
  // held.
  TRY(tx.Commit());
  if (appended && on_change_) on_change_();
  removeImageFiles(images, logger_);
  return Ok();
}

// Inside changeLocked the lines are only collected, so an Add that also prunes makes one append
// and calls the hook once.
void HistoryStore::emitLocked(std::vector<HistoryOutboxEntry> lines) {
  if (lines.empty()) return;
  if (batch_lines_) {
    batch_lines_->insert(batch_lines_->end(), lines.begin(), lines.end());
    return;
  }
  if (appendLocked(std::move(lines), true) && on_change_) on_change_();
}

Status HistoryStore::touchLocked(int64_t id) { return db_->Exec("UPDATE history SET created_at=?1 WHERE id=?2", now(), id); }

// Answers the id of the new row, or of the first row with the same text, which is moved to the
// present time. In that second case `meta` is dropped and nothing is pruned, since no row was
// added. Pictures are not compared here; ClipboardCapture asks FindImageByHash first.
Result<int64_t> HistoryStore::Add(const std::string& kind, const std::string& content,
                                  const std::map<std::string, std::string>& meta) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  int64_t id = 0;
  TRY(changeLocked([&]() -> Status {
    mu_.AssertHeld();  // run by changeLocked, under the lock
    if (kind == "text" && !content.empty()) {
      auto st = TRY(db_->Prepare("SELECT id FROM history WHERE kind='text' AND content=?1 ORDER BY id LIMIT 1"));
      TRY(st.Bind(1, content));
      if (TRY(st.Step())) {
        id = st.ColumnInt64(0);
        // A failed touch still answers the id, because the text is already stored; no line is
        // queued, as nothing changed.
        if (auto t = touchLocked(id); !t) {
          warn(fmt::format("[Dovrin] history touch text entry failed: id={} err={}", id, t.error()));
          return Ok();
        }
        // Must follow the touch, since the outbox line copies created_at from the row.
        markChangedLocked(id, false);
        return Ok();
      }
    }
    TRY(db_->Exec("INSERT INTO history(kind, content, meta, pinned, created_at) VALUES(?1, ?2, ?3, 0, ?4)", kind,
                  content, encodeMeta(meta), now()));
    id = db_->LastInsertRowid();
    // Reads the row back, so it must follow the insert. A new row has both revisions at 0 and
    // leaves here with a sync id and revision 1.
    if (id > 0) markChangedLocked(id, false);
    // Shares the insert's transaction, but a failed prune is only logged and does not undo the new
    // entry.
    if (auto p = pruneLocked(max_keep_); !p) warn(fmt::format("[Dovrin] history prune after add failed: {}", p.error()));
    return Ok();
  }));
  return id;
}

// More than a lookup: a hit also moves the entry to the present time and queues that change.
// Errors of the search answer nullopt like a missing entry, while a failed touch still answers the
// id, so the caller does not add the picture again.
std::optional<int64_t> HistoryStore::FindImageByHash(const std::string& hash) {
  if (hash.empty()) return std::nullopt;
  MutexLock lock(mu_);
  if (!db_) return std::nullopt;
  auto st = db_->Prepare("SELECT id FROM history WHERE kind='image' AND meta LIKE ?1 ORDER BY id LIMIT 1");
  if (!st) return std::nullopt;
  // Searches the JSON text of meta, so it depends on encodeMeta writing the member without a space
  // after the colon.
  if (!st->Bind(1, fmt::format("%\"hash\":\"{}\"%", hash))) return std::nullopt;
  auto row = st->Step();
  if (!row || !*row) return std::nullopt;
  const int64_t id = st->ColumnInt64(0);
  // An unfinished SELECT keeps its read open on the connection, so it is ended before changeLocked
  // starts writing.
  st->Reset();
  // The touch logs its own failure; the entry then keeps its old place in the list.
  (void)changeLocked([&]() -> Status {
    mu_.AssertHeld();  // run by changeLocked, under the lock
    if (auto t = touchLocked(id); !t) {
      warn(fmt::format("[Dovrin] history touch image entry failed: id={} err={}", id, t.error()));
    } else {
      markChangedLocked(id, false);
    }
    return Ok();
  });
  return id;
}

// The map replaces the stored meta as a whole: an image entry must be given its "hash" again, or
// FindImageByHash no longer finds it. An id without a row changes nothing and answers success.
Status HistoryStore::UpdateMeta(int64_t id, const std::map<std::string, std::string>& meta) {
  const std::string text = encodeMeta(meta);
  MutexLock lock(mu_);
  TRY(checkOpen());
  return changeLocked([&]() -> Status {
    mu_.AssertHeld();  // run by changeLocked, under the lock
    TRY(db_->Exec("UPDATE history SET meta=?1 WHERE id=?2", text, id));
    markChangedLocked(id, false);
    return Ok();
  });
}

// Pinned rows are left out of both prunes and do not count towards the limit. Unpinning does not
// prune at once; the next inserted entry or SetMaxKeep does.
Status HistoryStore::Pin(int64_t id, bool pinned) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  return changeLocked([&]() -> Status {
    mu_.AssertHeld();  // run by changeLocked, under the lock
    TRY(db_->Exec("UPDATE history SET pinned=?1 WHERE id=?2", pinned ? 1 : 0, id));
    markChangedLocked(id, false);
    return Ok();
  });
}

Status HistoryStore::Delete(int64_t id) {
  std::shared_ptr<foundation::Logger> logger;
  std::vector<std::string> paths;
  {
    MutexLock lock(mu_);
    logger = logger_;  // the files go after the lock; SetLogger may change it meanwhile
    TRY(checkOpen());
    TRY(changeLocked([&]() -> Status {
      mu_.AssertHeld();  // run by changeLocked, under the lock
      // The path and the outbox line are both read from the row, so these two steps must come
      // before the DELETE. An id without a row passes through all three and answers success.
      paths = TRY(imagePathsLocked(fmt::format("id={}", id), {}));
      markChangedLocked(id, true);
      return db_->Exec("DELETE FROM history WHERE id=?1", id);
    }));
  }
  // Reached only after the commit, so a delete that was rolled back keeps its picture.
  removeImageFiles(paths, logger);
  return Ok();
}

// Placeholders take their number from the arguments gathered so far: with a kind and a query the
// condition is "kind=?1 AND (content LIKE ?2 OR meta LIKE ?2)", with a query alone its text is ?1.
Result<std::vector<HistoryItem>> HistoryStore::List(const std::string& kind, const std::string& query, int limit) {
  std::vector<std::string> conds;
  std::vector<std::string> args;
  if (!kind.empty()) {
    args.push_back(kind);
    conds.push_back(fmt::format("kind=?{}", args.size()));
  }
  if (!query.empty()) {
    args.push_back("%" + query + "%");
    conds.push_back(fmt::format("(content LIKE ?{0} OR meta LIKE ?{0})", args.size()));
  }
  // Out of range means the default, not the nearest bound: 5000 gives 200, not 1000.
  if (limit < 1 || limit > 1000) limit = 200;
  std::string sql = "SELECT id, kind, content, meta, pinned, created_at FROM history" +
                    whereClause(text::Join(conds, " AND ")) +
                    fmt::format(" ORDER BY pinned DESC, created_at DESC, id DESC LIMIT {}", limit);
  MutexLock lock(mu_);
  TRY(checkOpen());
  auto st = TRY(db_->Prepare(sql));
  TRY(bindTexts(st, args));
  std::vector<HistoryItem> out;
  while (TRY(st.Step())) {
    HistoryItem it;
    it.id = st.ColumnInt64(0);
    it.kind = st.ColumnText(1);
    it.content = st.ColumnText(2);
    it.meta = decodeMeta(st.ColumnTextView(3));
    it.pinned = st.ColumnInt64(4) == 1;
    it.created_at = st.ColumnText(5);
    out.push_back(std::move(it));
  }
  return out;
}

// A kind without entries is absent from the map rather than present with 0.
Result<std::map<std::string, int64_t>> HistoryStore::Stats() {
  MutexLock lock(mu_);
  TRY(checkOpen());
  auto st = TRY(db_->Prepare("SELECT kind, COUNT(*) FROM history GROUP BY kind"));
  std::map<std::string, int64_t> out;
  while (TRY(st.Step())) out[st.ColumnText(0)] = st.ColumnInt64(1);
  return out;
}

// The limit is remembered even on a closed store; on an open one it takes effect at once instead
// of at the next Add.
void HistoryStore::SetMaxKeep(int n) {
  MutexLock lock(mu_);
  max_keep_ = n <= 0 ? kDefaultKeep : n;
  if (!db_) return;
  if (auto p = changeLocked([&] {
        mu_.AssertHeld();  // run by changeLocked, under the lock
        return pruneLocked(max_keep_);
      }); !p) {
    warn(fmt::format("[Dovrin] history prune on SetMaxKeep failed: {}", p.error()));
  }
}

// Deletes the oldest unpinned rows beyond the newest `n`. It must run inside changeLocked, which
// sends the collected lines and, after the commit, removes the files left in batch_images_.
Status HistoryStore::pruneLocked(int n) {
  if (n <= 0) n = kDefaultKeep;
  std::vector<int64_t> ids;
  {
    // LIMIT -1 means no limit and is there because SQLite allows OFFSET only after LIMIT. With n =
    // 50 and 53 unpinned rows, the query skips the newest 50 and yields the 3 oldest.
    auto st = TRY(db_->Prepare(
        "SELECT id FROM history WHERE pinned=0 ORDER BY created_at DESC, id DESC LIMIT -1 OFFSET ?1"));
    TRY(st.Bind(1, n));
    while (TRY(st.Step())) ids.push_back(st.ColumnInt64(0));
  }
  if (ids.empty()) return Ok();
  // Paths, revisions and sync ids are read from the rows, so they are gathered before the DELETE.
  auto paths = TRY(imagePathsLocked(idList(ids), {}));
  markDeletedLocked(ids);
  TRY(db_->Exec("DELETE FROM history WHERE " + idList(ids)));
  batch_images_.insert(batch_images_.end(), paths.begin(), paths.end());
  return Ok();
}

// Counts calendar days in local time, not blocks of 24 hours, and answers how many rows were
// deleted. Pinned rows stay whatever their age.
Result<int64_t> HistoryStore::PruneOlderThan(int days) {
  if (days <= 0) return int64_t{0};
  const WallTime t = clock_->Now();
  const std::time_t secs = std::chrono::system_clock::to_time_t(t);
  std::tm tm{};
  localtime_r(&secs, &tm);
  // The day may fall to 0 or below; mktime carries it into the month before, so 3 March minus 5
  // days becomes 26 February in a common year. The -1 lets mktime work out daylight saving for the
  // new date, which keeps the clock time.
  tm.tm_mday -= days;
  tm.tm_isdst = -1;
  const std::time_t cut_secs = std::mktime(&tm);
  // time_t holds whole seconds, so the fraction is set aside and added back to the cutoff.
  const auto sub = t - std::chrono::system_clock::from_time_t(secs);
  const std::string cutoff = format::FormatRFC3339NanoLocal(std::chrono::system_clock::from_time_t(cut_secs) + sub);
  const std::string cond = "pinned=0 AND created_at < ?1";
  std::shared_ptr<foundation::Logger> logger;
  std::vector<std::string> paths;
  int64_t removed = 0;
  {
    MutexLock lock(mu_);
    logger = logger_;  // the files go after the lock; SetLogger may change it meanwhile
    TRY(checkOpen());
    TRY(changeLocked([&]() -> Status {
      mu_.AssertHeld();  // run by changeLocked, under the lock
      // The three steps use the same condition under one lock and transaction, so files, outbox
      // lines and deleted rows belong to the same set.
      paths = TRY(imagePathsLocked(cond, {cutoff}));
      auto ids = TRY(idsLocked(cond, {cutoff}));
      markDeletedLocked(ids);
      return deleteWhereLocked(cond, {cutoff}, &removed);
    }));
  }
  removeImageFiles(paths, logger);
  return removed;
}

// Removes pinned entries as well, unlike the prunes. An empty `kind` clears every kind.
Status HistoryStore::Clear(const std::string& kind) {
  std::shared_ptr<foundation::Logger> logger;
  std::vector<std::string> paths;
  {
    MutexLock lock(mu_);
    logger = logger_;  // the files go after the lock; SetLogger may change it meanwhile
    TRY(checkOpen());
    const std::string cond = kind.empty() ? "" : "kind=?1";
    const std::vector<std::string> args = kind.empty() ? std::vector<std::string>{} : std::vector{kind};
    TRY(changeLocked([&]() -> Status {
      mu_.AssertHeld();  // run by changeLocked, under the lock
      // imagePathsLocked already restricts itself to image rows, so no condition is needed;
      // clearing another kind touches no files.
      if (kind.empty() || kind == "image") paths = TRY(imagePathsLocked("", {}));
      auto ids = TRY(idsLocked(cond, args));
      markDeletedLocked(ids);
      int64_t n = 0;
      return deleteWhereLocked(cond, args, &n);
    }));
  }
  removeImageFiles(paths, logger);
  return Ok();
}

Result<std::vector<int64_t>> HistoryStore::idsLocked(const std::string& cond, const std::vector<std::string>& args) {
  auto st = TRY(db_->Prepare("SELECT id FROM history" + whereClause(cond)));
  TRY(bindTexts(st, args));
  std::vector<int64_t> out;
  while (TRY(st.Step())) out.push_back(st.ColumnInt64(0));
  return out;
}

Result<std::vector<std::string>> HistoryStore::imagePathsLocked(const std::string& cond,
                                                                const std::vector<std::string>& args) {
  std::vector<std::string> out;
  if (images_dir_.empty()) return out;
  std::string sql = "SELECT content FROM history WHERE kind='image' AND content != ''";
  // The parentheses keep an OR inside the condition from reaching beyond image rows.
  if (!cond.empty()) sql += " AND (" + cond + ")";
  auto st = TRY(db_->Prepare(sql));
  TRY(bindTexts(st, args));
  while (TRY(st.Step())) out.push_back(st.ColumnText(0));
  return out;
}

Status HistoryStore::deleteWhereLocked(const std::string& cond, const std::vector<std::string>& args,
                                       int64_t* changed) {
  auto st = TRY(db_->Prepare("DELETE FROM history" + whereClause(cond)));
  TRY(bindTexts(st, args));
  TRY(st.Run());
  *changed = db_->Changes();
  return Ok();
}

// Removes only what lies below the images folder. An entry's path may point elsewhere, for example
// when it came from a synced record's meta "path", and such a file is left alone. Failures skip
// the file and do not reach the caller.
void HistoryStore::removeImageFiles(const std::vector<std::string>& paths,
                                    const std::shared_ptr<foundation::Logger>& logger) const {
  if (images_dir_.empty() || paths.empty()) return;
  std::error_code ec;
  const fs::path root = fs::weakly_canonical(fs::absolute(images_dir_, ec), ec);
  if (ec) return;
  // The closing slash matters: without it a file in a sibling folder "images2" would also match
  // the prefix.
  const std::string prefix = root.string() + "/";
  for (const std::string& p : paths) {
    fs::path abs = fs::absolute(p, ec).lexically_normal();
    if (ec || abs.filename().empty()) continue;
    // The folder part is resolved; the last element is not, so a link there is removed as a link.
    fs::path dir = fs::weakly_canonical(abs.parent_path(), ec);
    if (ec) continue;
    const fs::path target = dir / abs.filename();
    if (!target.string().starts_with(prefix)) continue;
    // A file that is already gone is the wanted result, so ENOENT is not logged.
    if (::unlink(target.c_str()) != 0 && errno != ENOENT) {
      if (logger) logger->Warnf("[Dovrin] remove history image failed: {}: {}", target.string(), std::strerror(errno));
    }
  }
}

// Removes files in the images folder that no image row names and answers how many went. The folder
// is scanned after the lock is released, so entries may be added meanwhile; `min_age` covers them.
int64_t HistoryStore::CleanupOrphanImages(Duration min_age) {
  std::set<std::string> names;
  {
    MutexLock lock(mu_);
    if (images_dir_.empty() || !db_) return 0;
    auto st = db_->Prepare("SELECT content FROM history WHERE kind='image'");
    if (!st) return 0;
    for (;;) {
      auto row = st->Step();
      if (!row || !*row) break;
      // Compared by bare file name in lower case, so a row that gives the picture another folder
      // or letter case still keeps it.
      names.insert(text::ToLower(fs::path(st->ColumnText(0)).filename().string()));
    }
  }
  // ClipboardCapture writes a picture before adding its row, so a fresh file can look orphaned for
  // a moment. With a `min_age` of one hour, a file changed within the last hour stays.
  const int64_t cutoff_ns = std::chrono::duration_cast<std::chrono::nanoseconds>(
                                (clock_->Now() - min_age).time_since_epoch())
                                .count();
  std::error_code ec;
  fs::directory_iterator it(images_dir_, ec);
  if (ec) return 0;
  int64_t removed = 0;
  for (const auto& entry : it) {
    const std::string path = entry.path().string();
    struct stat stbuf{};
    // lstat looks at a link itself, not its target, which matches the unlink below.
    if (::lstat(path.c_str(), &stbuf) != 0) continue;
    if (S_ISDIR(stbuf.st_mode)) continue;
    if (names.contains(text::ToLower(entry.path().filename().string()))) continue;
    const int64_t mtime_ns = static_cast<int64_t>(stbuf.st_mtim.tv_sec) * 1'000'000'000 + stbuf.st_mtim.tv_nsec;
    if (mtime_ns > cutoff_ns) continue;
    if (::unlink(path.c_str()) == 0) ++removed;
  }
  return removed;
}

// ---- Sync side ----

void HistoryStore::SetChangeHook(std::function<void()> fn) {
  MutexLock lock(mu_);
  on_change_ = std::move(fn);
}

// "h-" and 16 hex digits from 8 random bytes, each padded to two digits so that the length is
// fixed. If the random source fails, the current time in nanoseconds takes their place.
std::string HistoryStore::newSyncId() const {
  unsigned char b[8];
  if (RAND_bytes(b, sizeof b) != 1) {
    return fmt::format("h-{}", std::chrono::duration_cast<std::chrono::nanoseconds>(
                                   std::chrono::system_clock::now().time_since_epoch())
                                   .count());
  }
  std::string out = "h-";
  for (unsigned char c : b) out += fmt::format("{:02x}", c);
  return out;
}

// Writes the lines still waiting in unsent_ together with the new ones, older first, so the order
// of changes survives a failed append. The caller holds mu_.
Status HistoryStore::appendLocked(std::vector<HistoryOutboxEntry> lines, bool queue) {
  std::vector<HistoryOutboxEntry> all = unsent_;
  all.insert(all.end(), lines.begin(), lines.end());
  if (all.empty()) return Ok();
  Status st;
  {
    auto olock = OutboxLock(outbox_path_);
    st = AppendOutboxRecords(outbox_path_, all);
  }
  if (st) {
    unsent_.clear();
    return Ok();
  }
  // With `queue` the new lines wait for the next append. Without it they are dropped and the
  // earlier ones stay; the bootstrap uses this because it can build its lines again.
  if (queue) unsent_ = std::move(all);
  std::vector<std::string> ids;
  for (const auto& l : unsent_) ids.push_back(l.local_id);
  warn(fmt::format("[Dovrin] history outbox append failed, {} change(s) kept for the next append: sync_ids=[{}] err={}",
                   unsent_.size(), fmt::join(ids, " "), st.error()));
  return st;
}

// Queues one outbox line for a row, giving it a sync id first if it has none. For an upsert it
// must run after the row was written, for a delete before the row goes, because it reads the row's
// current values.
void HistoryStore::markChangedLocked(int64_t id, bool deleted) {
  if (id <= 0 || !db_) return;
  int64_t rev = 0, server_rev = 0;
  std::string created_at, sync_id;
  {
    auto st = db_->Prepare("SELECT rev, server_rev, created_at, sync_id FROM history WHERE id=?1");
    if (!st || !st->Bind(1, id)) return;
    auto row = st->Step();
    if (!row || !*row) return;
    rev = st->ColumnInt64(0);
    server_rev = st->ColumnInt64(1);
    created_at = st->ColumnText(2);
    sync_id = st->ColumnText(3);
  }
  if (text::TrimSpace(sync_id).empty()) {
    // A row without a sync id has had no line in the outbox, so its deletion needs none either.
    if (deleted) return;
    sync_id = newSyncId();
    if (!db_->Exec("UPDATE history SET sync_id=?1 WHERE id=?2", sync_id, id)) return;
  }
  // Goes past both the local and the acknowledged revision: rev 3 with server_rev 5 gives 6. A
  // deleted row does not get the number stored, since the row is about to go.
  const int64_t new_rev = std::max(rev, server_rev) + 1;
  if (!deleted && !db_->Exec("UPDATE history SET rev=?1 WHERE id=?2", new_rev, id)) return;
  emitLocked({HistoryOutboxEntry{++outbox_seq_, deleted ? "delete" : "upsert", sync_id, new_rev, created_at, now()}});
}

// The delete half of markChangedLocked for many rows: one shared time stamp and one batch. It must
// run before the DELETE; rows that cannot be read or have no sync id are passed over.
void HistoryStore::markDeletedLocked(const std::vector<int64_t>& ids) {
  if (ids.empty() || !db_) return;
  const std::string ts = now();
  std::vector<HistoryOutboxEntry> lines;
  for (int64_t id : ids) {
    auto st = db_->Prepare("SELECT rev, server_rev, created_at, sync_id FROM history WHERE id=?1");
    if (!st || !st->Bind(1, id)) continue;
    auto row = st->Step();
    if (!row || !*row) continue;
    std::string sync_id = st->ColumnText(3);
    if (text::TrimSpace(sync_id).empty()) continue;
    lines.push_back({++outbox_seq_, "delete", sync_id, std::max(st->ColumnInt64(0), st->ColumnInt64(1)) + 1,
                     st->ColumnText(2), ts});
  }
  emitLocked(std::move(lines));
}

// Sync ids with a local change not yet pushed, on disk or still in memory. ApplyRemote leaves
// those rows alone, and the bootstrap does not queue them twice.
Result<std::set<std::string>> HistoryStore::pendingSyncIdsLocked() {
  std::set<std::string> out;
  {
    auto olock = OutboxLock(outbox_path_);
    auto lines = TRY(ReadHistoryOutbox(outbox_path_));
    for (const auto& l : lines) out.insert(std::string(text::TrimSpace(l.local_id)));
  }
  for (const auto& l : unsent_) out.insert(std::string(text::TrimSpace(l.local_id)));
  return out;
}

Result<std::vector<HistoryOutboxEntry>> HistoryStore::PendingOutbox() {
  MutexLock lock(mu_);
  // Lines that cannot be appended now stay queued for the next append; the outbox holds what is on disk.
  if (!unsent_.empty()) (void)appendLocked({}, true);
  // Taken only now, because appendLocked above takes and releases the same lock itself.
  auto olock = OutboxLock(outbox_path_);
  return ReadHistoryOutbox(outbox_path_);
}

// Works by line number, not by sync id, so a newer line queued for the same entry since the caller
// read the outbox stays.
Status HistoryStore::RemoveOutboxEntries(const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  MutexLock lock(mu_);
  auto olock = OutboxLock(outbox_path_);
  TRY(RemoveHistoryLines(outbox_path_, std::set<int64_t>(ids.begin(), ids.end())));
  return Ok();
}

Status HistoryStore::SetAside(const std::set<std::string>& sync_ids) {
  if (sync_ids.empty()) return Ok();
  MutexLock lock(mu_);
  // The lines in memory must go too, or the next append would write them back to the outbox.
  std::erase_if(unsent_, [&](const HistoryOutboxEntry& e) { return sync_ids.contains(e.local_id); });
  auto olock = OutboxLock(outbox_path_);
  return RemoveHistoryLinesOf(outbox_path_, sync_ids);
}

// Records acknowledged revisions and lifts rev to at least the same value. With an acknowledgement
// of 6, rev 4 becomes 6, while rev 8 stays 8 because a later local change is still ahead.
void HistoryStore::ApplyServerRevs(const std::map<std::string, int64_t>& revs) {
  MutexLock lock(mu_);
  if (!db_) return;
  // One transaction for the batch: a commit per row would force the disk a hundred times.
  auto tx = sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate);
  // Runs even when the transaction could not begin; each update then commits by itself.
  for (const auto& [sync_id, rev] : revs) {
    if (sync_id.empty() || rev <= 0) continue;
    // Failures are ignored: the next acknowledgement of the same entry sets it again.
    (void)db_->Exec("UPDATE history SET server_rev=?1, rev=CASE WHEN rev < ?1 THEN ?1 ELSE rev END WHERE sync_id=?2 AND sync_id != ''",
                    rev, sync_id);
  }
  if (tx) (void)tx->Commit();  // as each row: the next acknowledgement repeats it
}



std::string HistoryStore::PullCursor() {
  MutexLock lock(mu_);
  return std::string(text::TrimSpace(ReadSyncState(sync_path_).cursor));
}

// Queues every existing entry once, so that history from before synchronisation is sent too, and
// answers the number of lines. The stored bootstrapped flag makes later calls answer 0.
Result<int64_t> HistoryStore::EnqueueAllHistoryForBootstrap() {
  MutexLock lock(mu_);
  TRY(checkOpen());
  SyncState f = ReadSyncState(sync_path_);
  if (f.bootstrapped) return int64_t{0};
  auto pending = TRY(pendingSyncIdsLocked());
  struct Row {
    int64_t id, rev, server_rev;
    std::string created_at, sync_id;
  };
  std::vector<Row> rows;
  {
    auto st = TRY(db_->Prepare("SELECT id, rev, server_rev, created_at, sync_id FROM history ORDER BY created_at"));
    while (TRY(st.Step())) {
      rows.push_back({st.ColumnInt64(0), st.ColumnInt64(1), st.ColumnInt64(2), st.ColumnText(3), st.ColumnText(4)});
    }
  }
  const std::string ts = now();
  std::vector<HistoryOutboxEntry> lines;
  {
    // The new sync ids go in one transaction; ids stored before a failure stay stored.
    auto tx = TRY(sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate));
    for (Row& r : rows) {
      if (text::TrimSpace(r.sync_id).empty()) {
        r.sync_id = newSyncId();
        if (auto st = db_->Exec("UPDATE history SET sync_id=?1 WHERE id=?2", r.sync_id, r.id); !st) {
          (void)tx.Commit();  // the ids given so far are kept; the failure is what the caller hears
          return Fail(st.error());
        }
      }
      if (pending.contains(r.sync_id)) continue;
      // The line carries the next revision, 1 for a row still at 0, but the row's own rev is not
      // changed here.
      lines.push_back({++outbox_seq_, "upsert", r.sync_id, std::max(r.rev, r.server_rev) + 1, r.created_at, ts});
    }
    // The ids are committed before the lines are written, so a line does not name a sync id that a
    // rollback has taken away.
    TRY(tx.Commit());
  }
  TRY(appendLocked(lines, false));
  // Set only after the append worked. If saving the flag fails, the next call finds the lines
  // still in the outbox through `pending` and does not add them again.
  f.bootstrapped = true;
  TRY(WriteSyncState(sync_path_, f));
  return static_cast<int64_t>(lines.size());
}

// Applies one page of server records and then moves the cursor. The rows are written without
// markChangedLocked, so pulled records do not return to the outbox.
Result<HistoryStore::ApplyCounts> HistoryStore::ApplyRemote(const std::vector<HistoryPulledRecord>& records,
                                                            const std::string& next_cursor) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  auto pending = TRY(pendingSyncIdsLocked());
  // The page goes in one transaction; a failing record ends it with the records before it kept.
  auto tx = TRY(sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate));
  std::vector<std::string> doomed_images;
  ApplyCounts counts;
  // The status is kept rather than returned at once, so that the commit and the file removal also
  // happen for the records before a failing one.
  Status st = applyRemoteLocked(records, pending, &counts, &doomed_images);
  TRY(tx.Commit());
  // The files go only after the rows that named them.
  removeImageFiles(doomed_images, logger_);
  TRY(st);
  // Reached only when the whole page was applied. After a failure the old cursor stays and the
  // page can be pulled again; the comparison in applyRemoteLocked recognises records that are
  // already in place.
  TRY(SaveSyncCursor(sync_path_, next_cursor));
  return counts;
}

Status HistoryStore::applyRemoteLocked(const std::vector<HistoryPulledRecord>& records,
                                       const std::set<std::string>& pending, ApplyCounts* counts_out,
                                       std::vector<std::string>* doomed_images) {
  ApplyCounts& counts = *counts_out;
  const std::string now_text = now();
  for (const HistoryPulledRecord& rec : records) {
    const std::string sid(text::TrimSpace(rec.local_id));
    // An unpushed local change takes precedence over the server's record for the same entry.
    if (sid.empty() || pending.contains(sid)) continue;
    bool exists = false;
    int64_t local_rev = 0, local_server_rev = 0;
    bool local_pinned = false;
    std::string local_kind, local_content, local_meta, local_created;
    {
      auto st = TRY(db_->Prepare(
          "SELECT rev, kind, content, meta, pinned, created_at, server_rev FROM history"
          " WHERE sync_id=?1 AND sync_id != ''"));
      TRY(st.Bind(1, sid));
      if (TRY(st.Step())) {
        exists = true;
        local_rev = st.ColumnInt64(0);
        local_kind = st.ColumnText(1);
        local_content = st.ColumnText(2);
        local_meta = st.ColumnText(3);
        local_pinned = st.ColumnInt64(4) == 1;
        local_created = st.ColumnText(5);
        local_server_rev = st.ColumnInt64(6);
      }
    }
    // Only a higher local revision keeps the row: with a local rev of 5, a record at 4 is skipped
    // and one at 5 is applied.
    if (exists && local_rev > rec.rev) continue;
    if (rec.deleted) {
      TRY(db_->Exec("DELETE FROM history WHERE sync_id=?1 AND sync_id != ''", sid));
      // Only noted here; ApplyRemote removes the file after the commit. The deleted count below
      // rises even when there was no local row.
      if (exists && local_kind == "image" && !local_content.empty()) doomed_images->push_back(local_content);
      ++counts.deleted;
      continue;
    }
    // A record has no fields of its own for kind, pinned state and file path; they travel inside
    // meta and are split off into the row's columns.
    auto meta = decodeMeta(rec.meta);
    std::string kind(text::TrimSpace(meta["kind"]));
    if (kind.empty()) kind = "text";
    const std::string lower = text::ToLower(kind);
    // These kinds carry their value in the record's content; for others, such as "image", the row
    // takes the path from meta. Lower case serves the test alone, and the kind is stored as
    // received.
    const bool inline_kind = lower == "ocr" || lower == "text" || lower == "color" || lower == "bookmark";
    const std::string content = inline_kind ? rec.content : meta["path"];
    const bool pinned = meta["pinned"] == "1" || meta["pinned"] == "true";
    // The lookups above also insert an empty member for each missing key, so these removals are
    // needed even when the record had none; otherwise the stored meta would differ.
    meta.erase("kind");
    meta.erase("pinned");
    meta.erase("path");
    std::string created(text::TrimSpace(rec.created_at));
    if (created.empty()) created = std::string(text::TrimSpace(rec.updated_at));
    if (created.empty()) created = now_text;
    const std::string meta_text = encodeMeta(meta);
    if (exists && local_kind == kind && local_content == content && local_meta == meta_text &&
        local_pinned == pinned && local_created == created && local_rev == rec.rev && local_server_rev == rec.rev) {
      // The row already holds this record (our own push coming back): nothing to write.
      ++counts.applied;
      continue;
    }
    if (!exists) {
      // rev and server_rev both take the record's revision, so the next local change gets the
      // number after it.
      TRY(db_->Exec(
          "INSERT INTO history(kind, content, meta, pinned, created_at, sync_id, rev, server_rev)"
          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?7)",
          kind, content, meta_text, pinned ? 1 : 0, created, sid, rec.rev));
    } else {
      TRY(db_->Exec(
          "UPDATE history SET kind=?1, content=?2, meta=?3, pinned=?4, created_at=?5, rev=?6, server_rev=?6"
          " WHERE sync_id=?7 AND sync_id != ''",
          kind, content, meta_text, pinned ? 1 : 0, created, rec.rev, sid));
    }
    ++counts.applied;
  }
  return Ok();
}

// Sync ids without a row are left out of the map, so the caller must expect fewer entries than it
// asked for.
Result<std::map<std::string, HistorySyncRow>> HistoryStore::RowsBySyncId(const std::vector<std::string>& sync_ids) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  std::map<std::string, HistorySyncRow> out;
  auto st = TRY(db_->Prepare("SELECT kind, content, meta, pinned, created_at FROM history WHERE sync_id=?1 AND sync_id != ''"));
  for (const auto& sid : sync_ids) {
    if (sid.empty()) continue;
    // One prepared statement serves all ids, and SQLite refuses a new binding until the previous
    // run has been reset.
    st.Reset();
    TRY(st.Bind(1, sid));
    if (!TRY(st.Step())) continue;
    out[sid] = HistorySyncRow{st.ColumnText(0), st.ColumnText(1), decodeMeta(st.ColumnTextView(2)),
                              st.ColumnInt64(3) == 1, st.ColumnText(4)};
  }
  return out;
}

}  // namespace pelora::tool_runtime
