/*
 * Wraps SQLite's C interface, turning failed SQLite calls into Errors that carry SQLite's code for
 * the predicates to read back. Connection::Open prepares a handle; Statements and Transactions
 * borrow it, and ReaderPool lends out query-only connections. A process-wide DamageWatch ties
 * watched handles to their files: a corruption code on one writes a marker beside the file, and a
 * later writing open with mark_damage refuses that file until MoveAside has taken it away.
 */
#include "runtime/sqlite.h"

#include <sqlite3.h>

#include <fcntl.h>
#include <unistd.h>

#include <cstring>
#include <filesystem>
#include <map>
#include <mutex>
#include <set>

#include <fmt/format.h>

namespace pelora::sqlite {

// Looks through the error's chain, so a SQLite failure wrapped in further context still gives its
// code; nothing when no link came from SQLite.
std::optional<int> ErrorCode(const Error& err) {
  auto link = FindKind(err, kErrorKind);
  if (!link) return std::nullopt;
  return static_cast<int>(link->Code());
}

std::optional<int> PrimaryCode(const Error& err) {
  auto c = ErrorCode(err);
  if (!c) return std::nullopt;
  // SQLite keeps the primary code in the low byte of an extended one: SQLITE_BUSY_SNAPSHOT is 517,
  // and 517 & 0xff is 5, SQLITE_BUSY.
  return *c & 0xff;
}

bool IsCorrupt(const Error& err) {
  auto c = PrimaryCode(err);
  return c && (*c == SQLITE_CORRUPT || *c == SQLITE_NOTADB);
}

bool IsBusy(const Error& err) {
  auto c = PrimaryCode(err);
  return c && (*c == SQLITE_BUSY || *c == SQLITE_LOCKED);
}

bool IsConstraint(const Error& err) {
  auto c = PrimaryCode(err);
  return c && *c == SQLITE_CONSTRAINT;
}

Error MakeError(int code, std::string_view context, std::string_view message) {
  std::string text = context.empty() ? std::string(message) : fmt::format("{}: {}", context, message);
  return Error::Tagged(kErrorKind, code, Error::New(std::move(text)));
}

std::string DamageMarkerPath(const std::string& path) { return path + ".damaged"; }

namespace {

// The connections that mark their file, and the files marked in this run.
struct DamageWatch {
  // Held only for lookups and updates; writing the marker and calling the observer happen outside
  // it.
  Mutex mu;
  std::map<sqlite3*, std::string> watched GUARDED_BY(mu);
  // Limits the marker and the observer's call to once per file; MoveAside erases the entry, so a
  // new file at the same path can be marked again.
  std::set<std::string> marked GUARDED_BY(mu);
  std::function<void(const std::string&, const std::string&)> observer GUARDED_BY(mu);
};

DamageWatch& damageWatch() {
  static DamageWatch* watch = new DamageWatch();  // never destroyed: connections may close at exit
  return *watch;
}

// Best effort: the failure that led here is already being reported, so a marker that cannot be
// written raises no error of its own.
void writeMarker(const std::string& path, const std::string& text) {
  const std::string marker = DamageMarkerPath(path);
  const int fd = ::open(marker.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return;
  const std::string line = text + "\n";
  [[maybe_unused]] ssize_t n = ::write(fd, line.data(), line.size());
  ::fsync(fd);
  ::close(fd);
  // Syncing the file covers its contents; its new name lives in the folder, which needs a sync too
  // to outlast a power loss. A bare "a.db" has an empty parent, hence ".".
  const std::string dir = std::filesystem::path(marker).parent_path().string();
  const int dfd = ::open(dir.empty() ? "." : dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dfd >= 0) {
    ::fsync(dfd);
    ::close(dfd);
  }
}

// A corruption reported on a watched connection marks its file (once per file and run) and tells
// the observer.
void noteDamage(sqlite3* db, int code, std::string_view text) {
  if ((code & 0xff) != SQLITE_CORRUPT && (code & 0xff) != SQLITE_NOTADB) return;
  if (db == nullptr) return;
  DamageWatch& w = damageWatch();
  std::string path;
  std::function<void(const std::string&, const std::string&)> observer;
  {
    MutexLock lock(w.mu);
    auto it = w.watched.find(db);
    // Lookup and insert share one lock, so when two connections report the same file at once only
    // one goes on.
    if (it == w.watched.end() || !w.marked.insert(it->second).second) return;
    path = it->second;
    // Copied so that it runs after the lock is dropped: an observer that calls MoveAside or
    // SetDamageObserver would otherwise deadlock on mu.
    observer = w.observer;
  }
  writeMarker(path, std::string(text));
  if (observer) observer(path, std::string(text));
}

// Call it straight after the failure: code and message live in the connection, and the next SQLite
// call on it may replace them. With rc 11 and an extended code of 267 the low bytes agree, so the
// more exact 267 is kept.
Error DbError(sqlite3* db, int rc, std::string_view context) {
  const char* msg = db ? sqlite3_errmsg(db) : nullptr;
  int code = db ? sqlite3_extended_errcode(db) : rc;
  // sqlite3_errmsg may describe an older failure when rc came from elsewhere; trust rc's class.
  if ((code & 0xff) != (rc & 0xff)) code = rc;
  // When the connection's last error is of another class than rc, its message belongs to another
  // failure, and the generic text for rc is used.
  if (!msg || (db && (sqlite3_errcode(db) & 0xff) != (rc & 0xff))) msg = sqlite3_errstr(rc);
  noteDamage(db, code, msg);
  return MakeError(code, context, msg);
}

}  // namespace

void SetDamageObserver(std::function<void(const std::string& path, const std::string& error)> observer) {
  DamageWatch& w = damageWatch();
  MutexLock lock(w.mu);
  // A noteDamage that has already copied the former observer may still call it after this returns.
  w.observer = std::move(observer);
}

Result<std::string> MoveAside(const std::string& path, std::string_view stamp) {
  namespace fs = std::filesystem;
  std::string target = fmt::format("{}.corrupt-{}", path, stamp);
  // Tries "x.corrupt-S", then "x.corrupt-S-2", "x.corrupt-S-3" and so on, until neither the name
  // nor its "-wal" is taken. symlink_status makes a dangling link count as taken.
  for (int n = 2; n < 10000; ++n) {
    std::error_code ec;
    if (fs::symlink_status(target, ec).type() == fs::file_type::not_found &&
        fs::symlink_status(target + "-wal", ec).type() == fs::file_type::not_found) {
      break;
    }
    target = fmt::format("{}.corrupt-{}-{}", path, stamp, n);
  }
  std::error_code ec;
  fs::rename(path, target, ec);
  if (ec) return Fail(Error::New(fmt::format("move damaged {} to {}: {}", path, target, ec.message())));
  // SQLite finds the log by the database's name, so it has to follow the file: it may hold commits
  // not yet in the database, and a new file at `path` must not meet it.
  if (fs::exists(path + "-wal", ec)) fs::rename(path + "-wal", target + "-wal", ec);
  // The "-shm" file is only an index of the log, which SQLite rebuilds, so it is deleted and not
  // moved.
  fs::remove(path + "-shm", ec);
  // The damage the marker spoke of moved away with the file; a new file at `path` is sound.
  fs::remove(DamageMarkerPath(path), ec);
  {
    DamageWatch& w = damageWatch();
    MutexLock lock(w.mu);
    w.marked.erase(path);
  }
  return target;
}

// ---------------------------------------------------------------- Statement

Statement::~Statement() {
  if (stmt_) sqlite3_finalize(stmt_);
}

Statement::Statement(Statement&& other) noexcept : stmt_(other.stmt_), db_(other.db_) {
  // Emptying the source leaves one owner, so the statement is finalized once.
  other.stmt_ = nullptr;
  other.db_ = nullptr;
}

Statement& Statement::operator=(Statement&& other) noexcept {
  if (this != &other) {
    if (stmt_) sqlite3_finalize(stmt_);
    stmt_ = other.stmt_;
    db_ = other.db_;
    other.stmt_ = nullptr;
    other.db_ = nullptr;
  }
  return *this;
}

// The whole body of a bind method: it uses that method's `index` and returns from it. `call` is
// evaluated only after the null check. Parameters count from 1, and SQLite refuses a bind on a
// statement that has been stepped and not reset.
#define PELORA_SQLITE_BIND(call)                                                   \
  do {                                                                             \
    if (!stmt_) return Fail(MakeError(SQLITE_MISUSE, "bind", "statement not prepared")); \
    int rc_ = (call);                                                              \
    if (rc_ != SQLITE_OK) return Fail(DbError(db_, rc_, fmt::format("bind parameter {}", index))); \
    return Ok();                                                                   \
  } while (0)

Status Statement::Bind(int index, int64_t value) { PELORA_SQLITE_BIND(sqlite3_bind_int64(stmt_, index, value)); }
Status Statement::Bind(int index, double value) { PELORA_SQLITE_BIND(sqlite3_bind_double(stmt_, index, value)); }
// SQLITE_TRANSIENT makes SQLite copy the text, so the caller's buffer may go once this returns.
Status Statement::Bind(int index, std::string_view text) {
  // A null data pointer would bind NULL; an empty text must stay an empty text.
  const char* data = text.data() ? text.data() : "";
  PELORA_SQLITE_BIND(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_TRANSIENT, SQLITE_UTF8));
}
// SQLITE_STATIC spares the copy: the bytes must stay alive and unchanged until the parameter is
// bound anew or cleared, or the statement is finalized.
Status Statement::BindStatic(int index, std::string_view text) {
  const char* data = text.data() ? text.data() : "";
  PELORA_SQLITE_BIND(sqlite3_bind_text64(stmt_, index, data, text.size(), SQLITE_STATIC, SQLITE_UTF8));
}
Status Statement::BindBlob(int index, const void* data, size_t size) {
  // Stands in for a null pointer, which would bind NULL where an empty blob is meant.
  static const char kEmpty = 0;
  PELORA_SQLITE_BIND(sqlite3_bind_blob64(stmt_, index, data ? data : &kEmpty, size, SQLITE_TRANSIENT));
}
Status Statement::BindNull(int index) { PELORA_SQLITE_BIND(sqlite3_bind_null(stmt_, index)); }

#undef PELORA_SQLITE_BIND

// The name includes its prefix, as in ":id". SQLite counts parameters from 1, so 0 means not
// found.
Result<int> Statement::IndexOf(std::string_view name) const {
  if (!stmt_) return Fail(MakeError(SQLITE_MISUSE, "bind", "statement not prepared"));
  std::string n(name);
  int idx = sqlite3_bind_parameter_index(stmt_, n.c_str());
  if (idx == 0) return Fail(MakeError(SQLITE_RANGE, "bind", fmt::format("no parameter named {}", n)));
  return idx;
}

int Statement::ParameterCount() const { return stmt_ ? sqlite3_bind_parameter_count(stmt_) : 0; }

// True when a row is ready to read, false when the statement has finished.
Result<bool> Statement::Step() {
  if (!stmt_) return Fail(MakeError(SQLITE_MISUSE, "step", "statement not prepared"));
  int rc = sqlite3_step(stmt_);
  if (rc == SQLITE_ROW) return true;
  if (rc == SQLITE_DONE) return false;
  // Built before the reset below, which is itself a call on the connection the error is read from.
  Error e = DbError(db_, rc, "");
  // Leave the statement re-runnable after a failure.
  sqlite3_reset(stmt_);
  return Fail(e);
}

// Rows are discarded. The reset at the end keeps the bindings, so a loop need only rebind what
// changes; after a failure Step has already reset the statement.
Status Statement::Run() {
  while (true) {
    bool row = TRY(Step());
    if (!row) break;
  }
  Reset();
  return Ok();
}

void Statement::Reset() {
  if (stmt_) sqlite3_reset(stmt_);
}

void Statement::ClearBindings() {
  if (!stmt_) return;
  // A reset alone keeps the bound values; clearing them turns every parameter to NULL.
  sqlite3_reset(stmt_);
  sqlite3_clear_bindings(stmt_);
}

int Statement::ColumnCount() const { return stmt_ ? sqlite3_column_count(stmt_) : 0; }
// The column readers need a row, so call them only after Step returned true. Columns count from 0,
// unlike parameters.
bool Statement::IsNull(int col) const { return sqlite3_column_type(stmt_, col) == SQLITE_NULL; }
int64_t Statement::ColumnInt64(int col) const { return sqlite3_column_int64(stmt_, col); }
double Statement::ColumnDouble(int col) const { return sqlite3_column_double(stmt_, col); }

// The view points into SQLite's memory and ends with the next Step, Reset or destruction of the
// statement; ColumnText gives a copy that lasts.
std::string_view Statement::ColumnTextView(int col) const {
  const auto* p = reinterpret_cast<const char*>(sqlite3_column_text(stmt_, col));
  if (!p) return {};
  // The size is asked after the text, since fetching the text may convert the value and change its
  // length. Taking the size from SQLite also keeps embedded zero bytes.
  return std::string_view(p, static_cast<size_t>(sqlite3_column_bytes(stmt_, col)));
}

std::string Statement::ColumnText(int col) const { return std::string(ColumnTextView(col)); }

std::vector<uint8_t> Statement::ColumnBlob(int col) const {
  const auto* p = static_cast<const uint8_t*>(sqlite3_column_blob(stmt_, col));
  int n = sqlite3_column_bytes(stmt_, col);
  if (!p || n <= 0) return {};
  return std::vector<uint8_t>(p, p + n);
}

std::string Statement::ColumnName(int col) const {
  const char* n = sqlite3_column_name(stmt_, col);
  return n ? n : "";
}

// ---------------------------------------------------------------- Connection

namespace {

// SQLite's memory statistics take one process-wide mutex on every allocation; with
// several searches running at once that mutex is where they wait. Nothing here reads
// the statistics or sets a heap limit, so they are turned off before the library
// starts (a call after it has started is refused and changes nothing).
void ConfigureLibraryOnce() {
  static std::once_flag once;
  std::call_once(once, [] {
    sqlite3_config(SQLITE_CONFIG_MEMSTATUS, 0);
    sqlite3_initialize();
  });
}

}  // namespace

Result<std::unique_ptr<Connection>> Connection::Open(const std::string& path, const OpenOptions& options) {
  ConfigureLibraryOnce();
  // A path is a file name, never a URI: "file:" prefixes and '?' stay literal.
  int flags = SQLITE_OPEN_NOMUTEX;
  if (options.read_only) {
    flags |= SQLITE_OPEN_READONLY;
  } else {
    flags |= SQLITE_OPEN_READWRITE;
    if (options.create) flags |= SQLITE_OPEN_CREATE;
  }
  // Only a writing open is held back by the marker; readers may still open a marked file.
  const bool writer = !options.read_only && !options.query_only;
  if (options.mark_damage && writer) {
    std::error_code ec;
    const std::string marker = DamageMarkerPath(path);
    if (std::filesystem::exists(marker, ec)) {
      if (!std::filesystem::exists(path, ec)) {
        std::filesystem::remove(marker, ec);  // the file it spoke of is gone
      } else {
        return Fail(MakeError(SQLITE_CORRUPT, fmt::format("open {}", path),
                              fmt::format("found damaged while it was read ({})", marker)));
      }
    }
  }
  sqlite3* db = nullptr;
  int rc = sqlite3_open_v2(path.c_str(), &db, flags, nullptr);
  if (rc != SQLITE_OK) {
    Error e = DbError(db, rc, fmt::format("open {}", path));
    // SQLite usually hands out a handle even when the open fails. It holds the message, so it is
    // closed after the error is built.
    sqlite3_close_v2(db);
    return Fail(e);
  }
  sqlite3_extended_result_codes(db, 1);
  // From here conn owns the handle, and each failed return below closes it.
  std::unique_ptr<Connection> conn(new Connection(db, path, options.read_only));
  // Set before the first query, so that even the schema read waits for another connection's lock.
  sqlite3_busy_timeout(db, options.busy_timeout_ms);

  // Gathered in one function so that a failure of any step is wrapped with the file's name in one
  // place below.
  auto configure = [&]() -> Status {
    // Reading the schema is what reveals a file that is not a database (SQLITE_NOTADB) or whose first
    // page is damaged.
    TRY(conn->Exec("SELECT count(*) FROM sqlite_master"));
    if (!options.read_only && !options.query_only) {
      // Takes effect only while the file is still empty (before the journal mode is written).
      if (options.page_size > 0) TRY(conn->Exec(fmt::format("PRAGMA page_size={}", options.page_size)));
      // The value is spliced into the SQL, so only these two words are let through; another one
      // leaves the file's setting alone.
      if (options.auto_vacuum == "INCREMENTAL" || options.auto_vacuum == "FULL") {
        TRY(conn->Exec(fmt::format("PRAGMA auto_vacuum={}", options.auto_vacuum)));
      }
      if (options.wal) {
        // SQLite answers with the mode now in force and may keep the old one without an error, so
        // the answer has to be compared.
        auto mode = TRY(conn->QueryText("PRAGMA journal_mode=WAL"));
        if (!mode || *mode != "wal") {
          return Fail(MakeError(SQLITE_ERROR, "journal mode",
                                fmt::format("journal mode stayed {}", mode ? *mode : "unknown")));
        }
      }
      static constexpr std::string_view kModes[] = {"OFF", "NORMAL", "FULL", "EXTRA"};
      bool known = false;
      // Exact comparison: "NORMAL" passes and "normal" is refused before it reaches the SQL.
      for (auto m : kModes) known = known || m == options.synchronous;
      if (!known) {
        return Fail(MakeError(SQLITE_MISUSE, "synchronous",
                              fmt::format("unknown synchronous mode {}", options.synchronous)));
      }
      TRY(conn->Exec(fmt::format("PRAGMA synchronous={}", options.synchronous)));
      if (options.wal_autocheckpoint > 0) {
        TRY(conn->Exec(fmt::format("PRAGMA wal_autocheckpoint={}", options.wal_autocheckpoint)));
      }
      if (options.journal_size_limit > 0) {
        TRY(conn->Exec(fmt::format("PRAGMA journal_size_limit={}", options.journal_size_limit)));
      }
    }
    if (options.foreign_keys) TRY(conn->Exec("PRAGMA foreign_keys=ON"));
    if (options.query_only) TRY(conn->Exec("PRAGMA query_only=ON"));
    // A negative cache_size counts KiB where a positive one counts pages: 2000 becomes -2000,
    // about 2 MB whatever the page size.
    if (options.cache_size_kib > 0) TRY(conn->Exec(fmt::format("PRAGMA cache_size=-{}", options.cache_size_kib)));
    if (options.mmap_size > 0) TRY(conn->Exec(fmt::format("PRAGMA mmap_size={}", options.mmap_size)));
    return Ok();
  };
  if (auto s = configure(); !s) {
    // Keep the SQLite link (and its code) while naming the file.
    const Error& cause = s.error();
    return Fail(Error::Tagged(kErrorKind, ErrorCode(cause).value_or(SQLITE_ERROR), cause,
                              fmt::format("open {}: {}", path, cause.Text())));
  }
  // Watched from here on: damage the open itself meets is the open's error, which the store's
  // recovery at open handles.
  if (options.mark_damage) {
    DamageWatch& w = damageWatch();
    MutexLock lock(w.mu);
    w.watched[db] = path;
  }
  return conn;
}

Connection::~Connection() {
  if (!db_) return;
  {
    DamageWatch& w = damageWatch();
    MutexLock lock(w.mu);
    // Erased before the close: once the handle is freed, a new connection may get the same address
    // and would be taken for this one.
    w.watched.erase(db_);
  }
  // close_v2 accepts statements that are still alive and frees the handle when the last one is
  // finalized.
  sqlite3_close_v2(db_);
}

Result<Statement> Connection::Prepare(std::string_view sql) {
  sqlite3_stmt* stmt = nullptr;
  // Compiles only the first statement in `sql`; use Exec for several. The size is passed, so the
  // view needs no terminator.
  int rc = sqlite3_prepare_v2(db_, sql.data(), static_cast<int>(sql.size()), &stmt, nullptr);
  if (rc != SQLITE_OK) {
    if (stmt) sqlite3_finalize(stmt);
    return Fail(DbError(db_, rc, ""));
  }
  // Text with only blanks or comments compiles without error to no statement at all.
  if (!stmt) return Fail(MakeError(SQLITE_MISUSE, "prepare", "empty statement"));
  return Statement(stmt, db_);
}

Status Connection::Exec(std::string_view sql) {
  // sqlite3_exec needs a terminated string, which a view does not promise.
  std::string text(sql);
  char* msg = nullptr;
  int rc = sqlite3_exec(db_, text.c_str(), nullptr, nullptr, &msg);
  if (rc != SQLITE_OK) {
    // Copied first, as the message is SQLite's allocation and is freed on the next line.
    std::string m = msg ? msg : sqlite3_errstr(rc);
    sqlite3_free(msg);
    int code = sqlite3_extended_errcode(db_);
    if ((code & 0xff) != (rc & 0xff)) code = rc;
    noteDamage(db_, code, m);
    return Fail(MakeError(code, "", m));
  }
  return Ok();
}

// Nothing means no row came. A NULL in the first column reads as 0, as with max() over an empty
// table; QueryText gives "" there.
Result<std::optional<int64_t>> Connection::QueryInt64(std::string_view sql) {
  auto st = TRY(Prepare(sql));
  bool row = TRY(st.Step());
  if (!row) return std::optional<int64_t>();
  return std::optional<int64_t>(st.ColumnInt64(0));
}

Result<std::optional<std::string>> Connection::QueryText(std::string_view sql) {
  auto st = TRY(Prepare(sql));
  bool row = TRY(st.Step());
  if (!row) return std::optional<std::string>();
  return std::optional<std::string>(st.ColumnText(0));
}

int64_t Connection::LastInsertRowid() const { return sqlite3_last_insert_rowid(db_); }
int64_t Connection::Changes() const { return sqlite3_changes64(db_); }
// Unlike the other calls, this one may come from another thread, as long as the connection stays
// open; the running statement then fails with SQLITE_INTERRUPT.
void Connection::Interrupt() { sqlite3_interrupt(db_); }

// ---------------------------------------------------------------- Transaction

Result<Transaction> Transaction::Begin(Connection& conn, Mode mode) {
  // IMMEDIATE takes the write lock at once. A plain BEGIN takes none until the first statement, so
  // a later write may still find the file busy.
  const char* sql = mode == Mode::kImmediate   ? "BEGIN IMMEDIATE"
                    : mode == Mode::kExclusive ? "BEGIN EXCLUSIVE"
                                               : "BEGIN";
  TRY(conn.Exec(sql));
  return Transaction(&conn);
}

Result<std::optional<Transaction>> Transaction::ReadSnapshot(Connection& conn) {
  std::optional<Transaction> snapshot;
  // SQLite does not nest BEGIN. Autocommit is off inside a transaction, and then nothing is
  // returned and the reads belong to the outer one.
  if (sqlite3_get_autocommit(conn.raw()) != 0) snapshot.emplace(TRY(Begin(conn)));
  return snapshot;
}

Transaction::~Transaction() {
  if (!done_) (void)Rollback();  // an abandoned transaction: the rollback is best effort, nothing was promised
}

Status Transaction::Commit() {
  if (done_) return Fail(MakeError(SQLITE_MISUSE, "commit", "transaction already finished"));
  auto s = conn_->Exec("COMMIT");
  if (!s) {
    // A failed COMMIT may leave the transaction open (SQLITE_BUSY); end it so the connection is usable.
    if (!sqlite3_get_autocommit(conn_->raw())) (void)conn_->Exec("ROLLBACK");  // the COMMIT error below is the answer
    // Finished even on failure, so the destructor does not roll back a second time.
    done_ = true;
    return s;
  }
  done_ = true;
  return Ok();
}

Status Transaction::Rollback() {
  if (done_) return Ok();
  // Set before the ROLLBACK runs, so a failed one is not tried again by the destructor.
  done_ = true;
  // SQLite may already have rolled back by itself after some errors.
  if (sqlite3_get_autocommit(conn_->raw())) return Ok();
  return conn_->Exec("ROLLBACK");
}

// ---------------------------------------------------------------- ReaderPool

Result<std::unique_ptr<ReaderPool>> ReaderPool::Open(const std::string& path, int size, OpenOptions options) {
  // Overrides what the caller passed: readers neither create the file nor change its journal mode.
  options.query_only = true;
  options.create = false;
  options.wal = false;
  std::unique_ptr<ReaderPool> pool(new ReaderPool());
  if (size < 1) size = 1;
  // Declared after `pool`, so when an open below fails the lock is released before the pool's
  // destructor, whose Close takes the same mutex.
  MutexLock lk(pool->mu_);  // not yet shared: taken so that the analysis sees free_ filled under it
  for (int i = 0; i < size; ++i) {
    auto c = TRY(Connection::Open(path, options));
    // all_ owns the connections and free_ only lists those not lent out; equal sizes mean that no
    // lease is out.
    pool->free_.push_back(c.get());
    pool->all_.push_back(std::move(c));
  }
  return pool;
}

ReaderPool::~ReaderPool() { Close(); }

ReaderPool::Lease::~Lease() {
  if (conn_) pool_->Release(conn_);
}

// Blocks until a connection is free or the pool closes. A thread holding the pool's only
// connection must not ask for another, or it waits for itself.
Result<ReaderPool::Lease> ReaderPool::Acquire() {
  MutexLock lock(mu_);
  while (!closed_ && free_.empty()) cv_.wait(lock.native());
  if (closed_) return Fail(MakeError(SQLITE_MISUSE, "acquire reader", "pool closed"));
  // The connection returned last goes out first, so its page cache is likely still warm.
  Connection* c = free_.back();
  free_.pop_back();
  return Lease(this, c);
}

void ReaderPool::Release(Connection* conn) {
  {
    MutexLock lock(mu_);
    free_.push_back(conn);
  }
  // Acquire and Close wait on the same condition; waking just one could pick an Acquire while
  // Close waits for the last lease.
  cv_.notify_all();
}

// Turns waiting Acquires away, then waits until every lease is back, so a thread that still holds
// one must not call it. A second call finds both lists empty and returns at once.
void ReaderPool::Close() {
  MutexLock lock(mu_);
  closed_ = true;
  cv_.notify_all();
  while (free_.size() != all_.size()) cv_.wait(lock.native());
  free_.clear();
  all_.clear();
}

}  // namespace pelora::sqlite
