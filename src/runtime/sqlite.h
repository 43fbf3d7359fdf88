// A thin RAII layer over the SQLite C API, used by every store that keeps an SQLite file
// (fts_index.db, app.db, notifications.db, the tool stores).
//
// Values always travel as bound parameters; SQL text handed to Prepare/Exec is meant to be a
// constant of the program, never built from outside input.
//
// Every failure is an Error whose chain holds a link of kind "sqlite" carrying SQLite's extended
// result code (see ErrorCode/IsCorrupt/IsBusy); its text is SQLite's message ("UNIQUE constraint
// failed: t.id"), prefixed with "open <path>: " when a file cannot be opened.
//
// Thread safety: a Connection and its Statements belong to one thread at a time (callers keep a
// connection behind their own lock, or lease one from a ReaderPool). ReaderPool itself is safe for
// concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/mutex.h"

struct sqlite3;
struct sqlite3_stmt;

namespace pelora::sqlite {

// The kind tag of the error link that carries SQLite's extended result code.
inline constexpr std::string_view kErrorKind = "sqlite";

// SQLite's extended result code found in `err`'s chain, or nullopt when the error did not come from
// SQLite.
std::optional<int> ErrorCode(const Error& err);
// The primary result code (the low 8 bits of the extended code), or nullopt.
std::optional<int> PrimaryCode(const Error& err);
// True when SQLite reported the file as damaged or not a database (SQLITE_CORRUPT, SQLITE_NOTADB).
bool IsCorrupt(const Error& err);
// True when SQLite gave up on a lock (SQLITE_BUSY, SQLITE_LOCKED).
bool IsBusy(const Error& err);
// True for a UNIQUE/PRIMARY KEY/other constraint failure (SQLITE_CONSTRAINT).
bool IsConstraint(const Error& err);

// Moves a damaged database file and its write-ahead log aside as "<path>.corrupt-<stamp>" (with
// "-2", "-3", ... added when that name is taken) and drops its shared-memory index, so that a new,
// empty database can be created at `path` while the old content stays for the user. Answers the
// new name; fails (moving nothing) when the file cannot be renamed.
Result<std::string> MoveAside(const std::string& path, std::string_view stamp);

// An Error tagged with `code` and the text "<context>: <message>" ("<message>" for an empty context).
Error MakeError(int code, std::string_view context, std::string_view message);

// Damage met while running. A file opened with `OpenOptions::mark_damage` that reports corruption to
// any statement after the open (a page failing its checks deep in the file, which the open does not
// read) gets the marker "<path>.damaged" beside it, synced, once; its next read-write open then
// fails with SQLITE_CORRUPT, so that the store's own recovery at open (move aside, rebuild or
// restore) runs.
// MoveAside removes the marker. A marker whose database file is gone is stale and removed at open.
std::string DamageMarkerPath(const std::string& path);
// Called once per file, on the thread that met the damage and possibly under the caller's own locks,
// with the database path and SQLite's error text. It must not use that same store.
void SetDamageObserver(std::function<void(const std::string& path, const std::string& error)> observer);

struct OpenOptions {
  // Open read-only (no file is created; journal mode is left as the file has it).
  bool read_only = false;
  // Create the file when it is missing (ignored for read-only connections).
  bool create = true;
  // Switch the file to write-ahead logging (ignored for read-only connections).
  bool wal = true;
  // "PRAGMA synchronous" value: "OFF", "NORMAL", "FULL" or "EXTRA".
  std::string synchronous = "NORMAL";
  // How long a statement waits on another connection's lock before SQLITE_BUSY.
  int busy_timeout_ms = 5000;
  // Enforce foreign keys.
  bool foreign_keys = false;
  // Refuse writes on this connection while opening the file read-write (so that a reader of a WAL file
  // can always map its shared memory). Used by ReaderPool.
  bool query_only = false;
  // Mark the file damaged when a statement reports corruption, and refuse a marked file at a
  // read-write open (see DamageMarkerPath). For the program's own stores, which recover at open.
  bool mark_damage = false;
  // Page cache of this connection in KiB (0 leaves SQLite's default of 2000 KiB).
  int64_t cache_size_kib = 0;
  // Bytes of the file read through memory mapping (0 leaves it off).
  int64_t mmap_size = 0;
  // Page size in bytes of a file created by this open (0 leaves SQLite's default; an existing file
  // keeps its own).
  int page_size = 0;
  // "PRAGMA auto_vacuum" of a file created by this open ("" leaves SQLite's NONE; an existing file
  // keeps its own): "INCREMENTAL" lets its owner hand free pages back with "PRAGMA incremental_vacuum".
  std::string auto_vacuum;
  // Pages the write-ahead log may grow to before a checkpoint (0 leaves SQLite's default of 1000).
  int wal_autocheckpoint = 0;
  // Bytes the write-ahead log is cut back to after a checkpoint (0 leaves it as it grew).
  int64_t journal_size_limit = 0;
};

class Connection;

// One prepared statement. Movable, not copyable; finalized on destruction. Bind indices start at 1
// as in SQLite; names include their prefix (":name", "@name", "$name", "?NNN").
class Statement {
 public:
  Statement() = default;
  ~Statement();
  Statement(Statement&& other) noexcept;
  Statement& operator=(Statement&& other) noexcept;
  Statement(const Statement&) = delete;
  Statement& operator=(const Statement&) = delete;

  bool Valid() const { return stmt_ != nullptr; }

  // Binding: fails when the index/name is unknown or SQLite refuses the value.
  Status Bind(int index, int64_t value);
  Status Bind(int index, int value) { return Bind(index, static_cast<int64_t>(value)); }
  Status Bind(int index, double value);
  Status Bind(int index, std::string_view text);            // copied by SQLite
  // Not copied: the caller keeps the text unchanged until it is bound again, the bindings are
  // cleared or the statement is finalized.
  Status BindStatic(int index, std::string_view text);
  Status Bind(int index, const char* text) { return Bind(index, std::string_view(text)); }
  Status Bind(int index, const std::string& text) { return Bind(index, std::string_view(text)); }
  Status BindBlob(int index, const void* data, size_t size);  // copied by SQLite
  Status BindNull(int index);
  template <class T>
  Status Bind(std::string_view name, const T& value) {
    auto idx = TRY(IndexOf(name));
    return Bind(idx, value);
  }
  Status BindNull(std::string_view name) {
    auto idx = TRY(IndexOf(name));
    return BindNull(idx);
  }
  // The index of a named parameter; fails when the statement has none of that name.
  Result<int> IndexOf(std::string_view name) const;
  int ParameterCount() const;

  // Runs one step: true when a row is ready to read, false when the statement is done.
  Result<bool> Step();
  // Steps until done (for statements that return no rows or whose rows are not needed).
  Status Run();
  // Makes the statement ready to run again; bindings are kept.
  void Reset();
  // Resets and clears every binding to NULL.
  void ClearBindings();

  // Column getters for the current row (index from 0). NULL reads as 0 / "" / empty.
  int ColumnCount() const;
  bool IsNull(int col) const;
  int64_t ColumnInt64(int col) const;
  int ColumnInt(int col) const { return static_cast<int>(ColumnInt64(col)); }
  double ColumnDouble(int col) const;
  std::string ColumnText(int col) const;
  std::string_view ColumnTextView(int col) const;  // valid until the next Step/Reset
  std::vector<uint8_t> ColumnBlob(int col) const;
  std::string ColumnName(int col) const;

  sqlite3_stmt* raw() const { return stmt_; }

 private:
  friend class Connection;
  Statement(sqlite3_stmt* stmt, sqlite3* db) : stmt_(stmt), db_(db) {}
  sqlite3_stmt* stmt_ = nullptr;
  sqlite3* db_ = nullptr;
};

// One database connection, closed on destruction.
class Connection {
 public:
  // Opens (or creates) `path` and applies the options (WAL, synchronous, busy timeout). A file that is
  // not a database fails here with SQLITE_NOTADB (checked by reading the schema).
  static Result<std::unique_ptr<Connection>> Open(const std::string& path, const OpenOptions& options = {});

  ~Connection();
  Connection(const Connection&) = delete;
  Connection& operator=(const Connection&) = delete;

  // Prepares one statement.
  Result<Statement> Prepare(std::string_view sql);
  // Runs one or more statements that take no parameters and whose rows are ignored.
  Status Exec(std::string_view sql);
  // Runs one statement with positional parameters bound in order (?1, ?2, ...).
  template <class... Args>
  Status Exec(std::string_view sql, const Args&... args) {
    auto st = TRY(Prepare(sql));
    int i = 0;
    Status s = Ok();
    ((s = s ? st.Bind(++i, args) : s), ...);
    TRY(s);
    return st.Run();
  }
  // The first column of the first row of a query, or nullopt when it returns no row.
  Result<std::optional<int64_t>> QueryInt64(std::string_view sql);
  Result<std::optional<std::string>> QueryText(std::string_view sql);

  int64_t LastInsertRowid() const;
  // Rows changed by the most recent INSERT/UPDATE/DELETE.
  int64_t Changes() const;
  bool ReadOnly() const { return read_only_; }
  const std::string& Path() const { return path_; }
  sqlite3* raw() const { return db_; }

  // Asks a running statement of this connection to stop (safe from any thread).
  void Interrupt();

 private:
  Connection(sqlite3* db, std::string path, bool read_only) : db_(db), path_(std::move(path)), read_only_(read_only) {}
  sqlite3* db_ = nullptr;
  std::string path_;
  bool read_only_ = false;
};

// A transaction that rolls back when it leaves scope without Commit.
class Transaction {
 public:
  enum class Mode { kDeferred, kImmediate, kExclusive };
  static Result<Transaction> Begin(Connection& conn, Mode mode = Mode::kDeferred);
  // For a read of several statements that must see one state of the file: a deferred transaction
  // when the connection is in none, nothing when the caller's own transaction already holds one.
  static Result<std::optional<Transaction>> ReadSnapshot(Connection& conn);

  ~Transaction();
  Transaction(Transaction&& other) noexcept : conn_(other.conn_), done_(other.done_) { other.done_ = true; }
  Transaction& operator=(Transaction&&) = delete;
  Transaction(const Transaction&) = delete;

  Status Commit();
  Status Rollback();

 private:
  explicit Transaction(Connection* conn) : conn_(conn) {}
  Connection* conn_;
  bool done_ = false;
};

// A fixed set of read connections to one file. Acquire waits for a free one.
class ReaderPool {
 public:
  // Opens `size` (at least 1) connections to an existing file with `options`; the connections refuse
  // writes (query_only is forced, create and wal are cleared).
  static Result<std::unique_ptr<ReaderPool>> Open(const std::string& path, int size, OpenOptions options = {});
  ~ReaderPool();

  // A leased connection, given back to the pool when the lease goes away.
  class Lease {
   public:
    Lease(Lease&& other) noexcept : pool_(other.pool_), conn_(other.conn_) { other.conn_ = nullptr; }
    Lease& operator=(Lease&&) = delete;
    ~Lease();
    Connection& operator*() const { return *conn_; }
    Connection* operator->() const { return conn_; }

   private:
    friend class ReaderPool;
    Lease(ReaderPool* pool, Connection* conn) : pool_(pool), conn_(conn) {}
    ReaderPool* pool_;
    Connection* conn_;
  };

  // Waits for a free connection; fails once the pool is closed.
  Result<Lease> Acquire();
  int Size() const { return static_cast<int>(all_.size()); }
  // Refuses further leases and waits until every lease is back, then closes the connections.
  void Close();

 private:
  ReaderPool() = default;
  void Release(Connection* conn);
  std::vector<std::unique_ptr<Connection>> all_;  // filled before the pool is shared
  Mutex mu_;
  std::condition_variable cv_;
  std::vector<Connection*> free_ GUARDED_BY(mu_);
  bool closed_ GUARDED_BY(mu_) = false;
};

// Runs `sql` (no parameters) on a connection.
inline Status Exec(Connection& conn, std::string_view sql) { return conn.Exec(sql); }

}  // namespace pelora::sqlite
