/*
 * Keeps plugin records in SQLite: pushed batches are merged by time and revision, and pulls page
 * through the rows in write order. Open creates the schema, brings stored write stamps into one
 * format and reads the newest, because later pushes must stamp after it. A push is one
 * transaction: a receipt under its idempotency key answers a repeat; otherwise PushBatch merges
 * the records, the search projection is flushed, and a new receipt is written before the commit.
 * Ack deletes receipts that are no longer needed. Push, Pull and Ack use the connection under one
 * mutex, which also covers the last stamp.
 */
#include "plugin_services/data/repository.h"

#include <sys/stat.h>

#include <filesystem>
#include <set>

#include <fmt/format.h>
#include <sqlite3.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "plugin_services/data/search_projection.h"

namespace pelora::plugin_services {

namespace {

// Schema creation, the stamp rewrite and the search for the newest stamp all walk this list. A
// table that TableForEntity names but this list lacks would not be created here, and its stamps
// would not count.
constexpr std::string_view kTables[] = {"plugin_notes", "plugin_links", "plugin_todos", "plugin_history",
                                        "plugin_link_categories"};

// Builds the one row layout the entity tables share. An empty deleted_at marks a live row and any
// other text a tombstone. The doubled braces are fmt's escape and reach SQLite as '{}', the empty
// meta.
std::string EntityTableDDL(std::string_view table) {
  return fmt::format(
      "CREATE TABLE IF NOT EXISTS {} (\n"
      "  gid TEXT PRIMARY KEY,\n"
      "  plugin_id TEXT NOT NULL,\n"
      "  local_id TEXT NOT NULL,\n"
      "  title TEXT NOT NULL DEFAULT '',\n"
      "  body TEXT NOT NULL DEFAULT '',\n"
      "  tags TEXT NOT NULL DEFAULT '',\n"
      "  meta TEXT NOT NULL DEFAULT '{{}}',\n"
      "  rev INTEGER NOT NULL DEFAULT 1,\n"
      "  deleted_at TEXT NOT NULL DEFAULT '',\n"
      "  created_at TEXT NOT NULL,\n"
      "  updated_at TEXT NOT NULL,\n"
      "  synced_at TEXT NOT NULL,\n"
      "  UNIQUE(plugin_id, local_id)\n"
      ")",
      table);
}

// Lists the schema in the order it is run. The statements spelled out here use IF NOT EXISTS, so
// they can run at each open; for the same reason, editing a column here does not alter a table
// that already exists.
std::vector<std::string> SchemaStatements() {
  std::vector<std::string> s;
  for (auto t : kTables) s.push_back(EntityTableDDL(t));
  s.push_back("CREATE INDEX IF NOT EXISTS idx_notes_updated ON plugin_notes(updated_at)");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_links_plugin ON plugin_links(plugin_id, updated_at)");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_todos_updated ON plugin_todos(updated_at)");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_history_created ON plugin_history(created_at)");
  // The order of pulls: a page reads the next rows of one plugin by write stamp without sorting.
  s.push_back("CREATE INDEX IF NOT EXISTS idx_notes_pull ON plugin_notes(plugin_id, synced_at, gid)");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_links_pull ON plugin_links(plugin_id, synced_at, gid)");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_todos_pull ON plugin_todos(plugin_id, synced_at, gid)");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_history_pull ON plugin_history(plugin_id, synced_at, gid)");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_link_categories_pull ON plugin_link_categories(plugin_id, synced_at, gid)");
  s.push_back(
      "CREATE TABLE IF NOT EXISTS plugin_bodies (\n"
      "  gid TEXT PRIMARY KEY,\n"
      "  plugin_id TEXT NOT NULL,\n"
      "  local_id TEXT NOT NULL,\n"
      "  content TEXT NOT NULL DEFAULT '',\n"
      "  updated_at TEXT NOT NULL\n"
      ")");
  s.push_back(std::string(kProjectionTableDDL));
  // The key alone is the primary key, not key plus plugin, so one key can belong to just one
  // plugin and entity in the whole store. ReadReceipt refuses the others on that ground.
  s.push_back(
      "CREATE TABLE IF NOT EXISTS plugin_sync_receipts (\n"
      "  idempotency_key TEXT PRIMARY KEY,\n"
      "  plugin_id TEXT NOT NULL,\n"
      "  entity TEXT NOT NULL,\n"
      "  applied INTEGER NOT NULL,\n"
      "  result TEXT NOT NULL,\n"
      "  created_at TEXT NOT NULL\n"
      ")");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_receipts_plugin ON plugin_sync_receipts(plugin_id, created_at)");
  s.push_back(
      "CREATE TABLE IF NOT EXISTS plugin_sync_conflicts (\n"
      "  id INTEGER PRIMARY KEY AUTOINCREMENT,\n"
      "  gid TEXT NOT NULL,\n"
      "  plugin_id TEXT NOT NULL,\n"
      "  entity TEXT NOT NULL,\n"
      "  local_rev INTEGER NOT NULL,\n"
      "  server_rev INTEGER NOT NULL,\n"
      "  reason TEXT NOT NULL,\n"
      "  created_at TEXT NOT NULL\n"
      ")");
  s.push_back("CREATE INDEX IF NOT EXISTS idx_conflicts_plugin ON plugin_sync_conflicts(plugin_id)");
  s.push_back("CREATE TABLE IF NOT EXISTS data_meta (\n  key TEXT PRIMARY KEY,\n  value TEXT NOT NULL\n)");
  return s;
}

Error Coded(Error e, int64_t code) { return foundation::WrapWithCode(std::move(e), code); }
// Puts the ErrParentRPCFail code on a database failure, while Invalid below uses
// ErrDataSchemaInvalid for bad input, so a caller can tell the two apart by code.
Error DBError(const Error& cause, std::string_view what) { return Coded(Wrap(cause, what), foundation::ErrParentRPCFail); }
Error Invalid(std::string text) { return Coded(Error::New(std::move(text)), foundation::ErrDataSchemaInvalid); }

// Runs the whole schema in one transaction, so a failure part way returns before the commit. The
// immediate mode takes the write lock at the start instead of upgrading a read lock later.
Status CreateSchema(sqlite::Connection& db) {
  auto tx = TRY(sqlite::Transaction::Begin(db, sqlite::Transaction::Mode::kImmediate));
  for (const auto& stmt : SchemaStatements()) {
    if (auto st = db.Exec(stmt); !st) return Fail(Wrap(st.error(), "exec schema"));
  }
  // Gives a new store its version row. OR IGNORE leaves a row that is already there untouched,
  // which is why the UPDATE follows; its value <> '2' test avoids a write when nothing changes.
  if (auto st = db.Exec("INSERT OR IGNORE INTO data_meta(key, value) VALUES ('schema_version', '2')"); !st) {
    return Fail(Wrap(st.error(), "write schema version"));
  }
  if (auto st = db.Exec("UPDATE data_meta SET value = '2' WHERE key = 'schema_version' AND value <> '2'"); !st) {
    return Fail(Wrap(st.error(), "bump schema version"));
  }
  return tx.Commit();
}

// Rewrites stored write stamps into the V2Stamp form once per store. Pull compares and sorts
// synced_at as text, so stamps of mixed formats could come out in the wrong order and a cursor
// could pass over rows.
Status NormalizeSyncedAt(sqlite::Connection& db) {
  auto marker = db.QueryText("SELECT value FROM data_meta WHERE key = 'synced_at_format'");
  if (!marker) return Fail(marker.error());
  if (*marker && **marker == "v2") return Ok();
  auto tx = TRY(sqlite::Transaction::Begin(db, sqlite::Transaction::Mode::kImmediate));
  for (std::string_view table : kTables) {
    // Changes are gathered first and written after the scan has ended, because updating a table
    // while a SELECT still steps through it may show a row twice or not at all.
    std::vector<std::pair<std::string, std::string>> changes;
    auto q = db.Prepare(fmt::format("SELECT gid, synced_at FROM {}", table));
    if (!q) return Fail(Wrap(q.error(), fmt::format("scan {}.synced_at", table)));
    for (;;) {
      auto row = q->Step();
      if (!row) return Fail(Wrap(row.error(), fmt::format("iterate {}", table)));
      if (!*row) break;
      const std::string stored = q->ColumnText(1);
      auto t = ParseRFC3339(stored);
      if (!t) continue;  // not a time: left alone
      std::string v2 = V2Stamp(t->instant);
      if (v2 != stored) changes.emplace_back(q->ColumnText(0), std::move(v2));
    }
    for (const auto& [gid, v2] : changes) {
      if (auto st = db.Exec(fmt::format("UPDATE {} SET synced_at = ?1 WHERE gid = ?2", table), v2, gid); !st) {
        return Fail(Wrap(st.error(), fmt::format("update {}.synced_at", table)));
      }
    }
  }
  // The marker is committed together with the rewritten rows. If the run stops earlier, neither is
  // kept and the next open starts the rewrite again.
  if (auto st = db.Exec("INSERT OR REPLACE INTO data_meta(key, value) VALUES ('synced_at_format', 'v2')"); !st) {
    return Fail(Wrap(st.error(), "write synced_at format meta"));
  }
  return tx.Commit();
}

// The newest write stamp in the store.
SysNanos NewestStamp(sqlite::Connection& db) {
  // Starts at the epoch, which is also the answer for a store without rows; nextSyncStamp then
  // simply follows the clock.
  SysNanos newest{};
  for (std::string_view table : kTables) {
    auto v = db.QueryText(fmt::format("SELECT MAX(synced_at) FROM {}", table));
    if (!v || !*v) continue;
    if (auto t = ParseRFC3339(**v); t && t->instant > newest) newest = t->instant;
  }
  return newest;
}

// The URL-safe base64 alphabet. A character's position is its 6-bit value, and both the encoder
// and the decoder depend on this order.
constexpr char kB64[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789-_";

// The fields stand in the column order of the SELECT in PushBatch::Prepare, because stored() fills
// them by position. Move a column in one place and the other must follow.
struct Stored {
  std::string title, body, content, tags, meta;
  int64_t rev = 0;
  std::string deleted_at, created_at, updated_at;
};

// Decides between a harmless repeat and a conflict once time and revision are known to be equal,
// so neither is compared here. An empty meta equals "{}"; otherwise meta is compared byte by byte,
// so {"a":1} and {"a": 1} count as different.
bool SameContent(const Stored& s, const Record& r) {
  auto meta = [](const std::string& m) { return m.empty() ? std::string("{}") : m; };
  return s.title == r.Title && s.body == r.Body && s.content == r.Content && s.tags == r.Tags &&
         meta(s.meta) == meta(r.Meta);
}

}  // namespace

// Joins stamp and gid with the unit separator and encodes them as base64 without padding. Both
// parts are needed: the rows of one push share a stamp, and the gid tells where among them the
// page ended.
std::string EncodePullCursor(std::string_view synced_at, std::string_view gid) {
  std::string raw;
  raw.reserve(synced_at.size() + gid.size() + 1);
  raw.append(synced_at);
  raw.push_back('\x1f');
  raw.append(gid);
  std::string out;
  size_t i = 0;
  for (; i + 3 <= raw.size(); i += 3) {
    // The casts to uint8_t matter where char is signed: a byte of 0x80 or more would otherwise be
    // sign-extended and overwrite its neighbours' bits.
    const uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8) | uint8_t(raw[i + 2]);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
    out += kB64[v & 63];
  }
  // One byte left over gives two characters and two bytes give three. For "a" (97), v is 97 << 16,
  // so the indexes are 24 and 16 and the output is "YQ".
  if (raw.size() - i == 1) {
    const uint32_t v = uint8_t(raw[i]) << 16;
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
  } else if (raw.size() - i == 2) {
    const uint32_t v = (uint8_t(raw[i]) << 16) | (uint8_t(raw[i + 1]) << 8);
    out += kB64[v >> 18];
    out += kB64[(v >> 12) & 63];
    out += kB64[(v >> 6) & 63];
  }
  return out;
}

// Reverses EncodePullCursor and returns the stamp and the gid. The text comes from the caller, so
// anything the encoder could not have produced in form is answered with one "invalid pull cursor"
// error.
Result<std::pair<std::string, std::string>> DecodePullCursor(std::string_view cursor) {
  auto bad = [] { return Fail(Invalid("invalid pull cursor")); };
  // A single character after the last group of four carries 6 bits, too few for a byte, so no
  // encoding has that length.
  if (cursor.size() % 4 == 1) return bad();
  std::string raw;
  uint32_t acc = 0;
  int bits = 0;
  for (char c : cursor) {
    const char* p = std::char_traits<char>::find(kB64, 64, c);
    if (p == nullptr) return bad();  // "=" padding and other alphabets included
    // Old bits may run off the top of acc without harm: the shift is unsigned, and at most the
    // lowest 12 bits are still in use after a character is added.
    acc = (acc << 6) | static_cast<uint32_t>(p - kB64);
    bits += 6;
    if (bits >= 8) {
      bits -= 8;
      raw.push_back(static_cast<char>((acc >> bits) & 0xFF));
    }
  }
  // For "YQ", acc is 24 * 64 + 16 = 1552: the byte is 1552 >> 4 = 97 and the 4 bits left are zero.
  // "YR" gives 1553, leaving a 1, and is refused, so one position has one spelling.
  if (bits > 0 && (acc & ((1u << bits) - 1)) != 0) return bad();  // stray bits: not a canonical encoding
  const size_t sep = raw.find('\x1f');
  // An empty stamp is refused because Pull takes an empty after_time to mean that no cursor was
  // given; it would start again from the first page.
  if (sep == std::string::npos || sep == 0) return bad();
  return std::make_pair(raw.substr(0, sep), raw.substr(sep + 1));
}

Repository::Repository(std::string path, std::unique_ptr<sqlite::Connection> db, RepositoryOptions options)
    : path_(std::move(path)), options_(options), db_(std::move(db)) {}

// A destructor has no caller to tell; a close that fails leaves the write-ahead log to the next open.
Repository::~Repository() { (void)Close(); }

// A null clock in the options means the real one. Tests or callers that set their own must keep it
// alive as long as the repository, since just the pointer is held.
Clock& Repository::clock() const { return options_.clock ? *options_.clock : RealClock(); }

// Returns a repository only after the file has opened, passed the optional check and had its
// schema and stamps brought up to date. The order counts: NormalizeSyncedAt needs the data_meta
// table, and NewestStamp should read stamps already in one format.
Result<std::unique_ptr<Repository>> Repository::Open(const std::string& path, RepositoryOptions options) {
  const std::filesystem::path dir = std::filesystem::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    // A folder made here is the user's alone, as every store folder of the program is (it holds what
    // plugins keep of the user's notes and links); an existing one keeps its mode: the data folder is
    // made private before this runs, and widening it would open every store inside.
    if (std::filesystem::create_directories(dir, ec)) (void)::chmod(dir.c_str(), 0700);
    if (ec) return Failf("create data directory: {}", ec.message());
  }
  sqlite::OpenOptions o;
  o.wal = true;
  // With a write-ahead log, NORMAL skips the sync at each commit: a power cut may undo the latest
  // commits but leaves the database consistent.
  o.synchronous = "NORMAL";
  // Lets a statement wait up to five seconds for a lock held by another connection before it
  // reports the database as busy.
  o.busy_timeout_ms = 5000;
  o.mark_damage = true;  // damage met while running is recovered from at the next open
  auto db = sqlite::Connection::Open(path, o);
  if (!db) return Fail(Wrap(db.error(), "open app.db"));
  if (auto ping = (*db)->QueryInt64("SELECT 1"); !ping) return Fail(Wrap(ping.error(), "ping app.db"));
  // A store cut short or with a damaged page opens and fails only at the first read of that page:
  // it is found here, as one that does not open at all is, and never taken for sound.
  if (options.quick_check) {
    // The argument 1 stops the check at the first problem. A sound store answers with the single
    // row "ok"; any other text, or no row, is reported as SQLITE_CORRUPT, so the caller sees the
    // same kind of error as for damage SQLite finds itself.
    auto verdict = (*db)->QueryText("PRAGMA quick_check(1)");
    if (!verdict) return Fail(Wrap(verdict.error(), "check app.db"));
    if (verdict->value_or("") != "ok")
      return Fail(sqlite::MakeError(SQLITE_CORRUPT, "check app.db", verdict->value_or("no verdict")));
  }
  if (auto st = CreateSchema(**db); !st) return Fail(Wrap(st.error(), "create app.db schema"));
  if (auto st = NormalizeSyncedAt(**db); !st) return Fail(Wrap(st.error(), "normalize synced_at"));
  std::unique_ptr<Repository> repo(new Repository(path, std::move(*db), options));
  {
    pelora::MutexLock lk(repo->mu_);  // nobody else sees the store yet; the lock is for the analysis
    // Carries the stamp order over a restart. Without it, a clock set back between two runs would
    // give new writes stamps before stored ones, and clients holding a later cursor would not
    // receive them.
    repo->last_stamp_ = NewestStamp(*repo->db_);
  }
  return repo;
}

// Drops the connection under the lock, so a call already running finishes first. Later calls that
// need the store find db_ null and answer "plugin data store closed"; closing twice does nothing
// more.
Status Repository::Close() {
  pelora::MutexLock lk(mu_);
  db_.reset();
  return Ok();
}

// Hands out strictly rising stamps; the caller must hold mu_. If the last stamp was 1000 ns and
// the clock reads 900, the result is 1001; at 5000 it is 5000. A push that fails afterwards leaves
// a gap, which does no harm because pulls need order, not unbroken numbers.
std::string Repository::nextSyncStamp() {
  const SysNanos now = std::chrono::time_point_cast<std::chrono::nanoseconds>(clock().Now());
  const SysNanos next = std::max(now, last_stamp_ + std::chrono::nanoseconds(1));
  last_stamp_ = next;
  return V2Stamp(next);
}

namespace {

// The writes of one push inside its transaction: each record is merged with the stored row of its gid
// (insert, newer write, tombstone, same version, conflict), its body and its search projection kept
// in step, and counted into the result.
class PushBatch {
 public:
  // room is the capacity minus the rows held before the push. It may be zero or less, in which
  // case inserts are refused while updates and deletes of existing rows still go through.
  PushBatch(sqlite::Connection& db, std::string table, const std::string& plugin, const std::string& entity,
            int64_t room, std::string local_stamp, std::string sync_stamp, int64_t capacity)
      : db_(db),
        table_(std::move(table)),
        plugin_(plugin),
        entity_(entity),
        room_(room),
        capacity_(capacity),
        local_stamp_(std::move(local_stamp)),
        sync_stamp_(std::move(sync_stamp)),
        projection_(db) {}

  // Must succeed before the first Apply, which reads through this statement. The LEFT JOIN with
  // COALESCE gives empty content for a row that has no entry in plugin_bodies.
  Status Prepare() {
    auto read = db_.Prepare(fmt::format(
        "SELECT t.title, t.body, COALESCE(b.content, ''), t.tags, t.meta, t.rev, t.deleted_at, t.created_at, "
        "t.updated_at FROM {} t LEFT JOIN plugin_bodies b ON b.gid = t.gid WHERE t.gid = ?1",
        table_));
    if (!read) return Fail(DBError(read.error(), "read existing row"));
    read_ = std::move(*read);
    return Ok();
  }

  // Merges one normalised record: the later updated_at wins, and at equal times the higher
  // revision. Rows are read inside the push's own transaction, so a second record with the same
  // local id meets what the first one wrote.
  Status Apply(const Record& r) {
    const std::string gid = plugin_ + ":" + r.LocalID;
    const std::optional<Stored> s = TRY(stored(gid));
    // A delete for an unknown id is skipped with server revision 0 and leaves no tombstone behind.
    if (!s) return r.Op == "delete" ? skip(r, 0) : insert(gid, r);
    const bool del = r.Op == "delete";
    const int cmp = CompareUpdatedAt(r.UpdatedAt, s->updated_at);
    // Deleting a deleted row is skipped even when the new delete is later, so repeated deletes
    // neither raise the revision nor send the row through pulls again.
    if (!s->deleted_at.empty() && del) return skip(r, s->rev);
    if (cmp < 0 || (cmp == 0 && r.Rev < s->rev)) return skip(r, s->rev);
    if (cmp > 0 || r.Rev > s->rev) {
      // The new revision lies above both sides. A stored 5 met by a later record with revision 3
      // becomes 6; with revision 9 it becomes 10.
      const int64_t next = std::max(s->rev, r.Rev) + 1;
      TRY(del ? tombstone(gid, r, next) : overwrite(gid, r, *s, next));
      ++result_.Applied;
      result_.ServerRev[r.LocalID] = next;
      return Ok();
    }
    // Same time and revision.
    if (del || SameContent(*s, r)) return skip(r, s->rev);
    // Equal time and revision but different content gives no ground to prefer either side, so the
    // stored row stays and the client is told of the conflict.
    return conflict(gid, r, s->rev);
  }

  // Runs after the last Apply and before the commit, so that whatever the projection writer still
  // has to write shares the transaction of the rows.
  Status Flush() {
    if (auto st = projection_.Flush(); !st) return Fail(Coded(st.error(), foundation::ErrParentRPCFail));
    return Ok();
  }

  PushResult& result() { return result_; }

 private:
  // Reads the row of a gid with its content, or nothing when there is none; a tombstone is
  // returned like any other row, and Apply tells it by deleted_at.
  Result<std::optional<Stored>> stored(const std::string& gid) {
    read_.Reset();
    TRY(read_.Bind(1, gid));
    auto row = read_.Step();
    if (!row) return Fail(DBError(row.error(), "read existing row"));
    std::optional<Stored> s;
    if (*row) {
      s = Stored{read_.ColumnText(0), read_.ColumnText(1), read_.ColumnText(2), read_.ColumnText(3),
                 read_.ColumnText(4), read_.ColumnInt64(5), read_.ColumnText(6), read_.ColumnText(7),
                 read_.ColumnText(8)};
    }
    // Ends the read before the caller writes to the same table; the values were already copied
    // into s.
    read_.Reset();
    return s;
  }

  // Reports the stored revision although nothing was written, so a client that is behind learns
  // what the server holds.
  Status skip(const Record& r, int64_t rev) {
    ++result_.Skipped;
    result_.ServerRev[r.LocalID] = rev;
    return Ok();
  }

  Status insert(const std::string& gid, const Record& r) {
    // With capacity 100 and 98 rows held, room_ is 2: two inserts pass and the third fails as 2 +
    // 1 > 2. The error leaves Push before its commit, so the whole batch is refused, not just this
    // record.
    if (inserted_ + 1 > room_) {
      return Fail(Coded(Errorf("插件 {} 实体 {} 行数将超过上限 {}，整批拒绝", plugin_, entity_, capacity_),
                        foundation::ErrDataCapacityExceeded));
    }
    // A record without a revision is stored as 1. Sent again with the same time, its 0 is below
    // the stored 1 and Apply skips it as older.
    const int64_t rev = std::max<int64_t>(r.Rev, 1);
    const std::string& created = r.CreatedAt.empty() ? r.UpdatedAt : r.CreatedAt;
    const std::string sql = fmt::format(
        "INSERT INTO {} (gid, plugin_id, local_id, title, body, tags, meta, rev, deleted_at, created_at, updated_at, "
        "synced_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, '', ?9, ?10, ?11)",
        table_);
    if (auto st = run(insert_row_, sql, gid, plugin_, r.LocalID, r.Title, r.Body, r.Tags, r.Meta, rev, created,
                      r.UpdatedAt, sync_stamp_);
        !st) {
      return Fail(DBError(st.error(), "insert row"));
    }
    TRY(writeBody(gid, r));
    TRY(project(r));
    ++inserted_;
    ++result_.Applied;
    result_.ServerRev[r.LocalID] = rev;
    return Ok();
  }

  // Keeps the row and marks it deleted, because a pull can pass on a deletion only if there is
  // still a row to return. The new synced_at moves it behind the clients' cursors; the content and
  // the search entry are removed.
  Status tombstone(const std::string& gid, const Record& r, int64_t next) {
    if (auto st = db_.Exec(fmt::format("UPDATE {} SET rev = ?1, deleted_at = ?2, updated_at = ?3, synced_at = ?4 "
                                       "WHERE gid = ?5",
                                       table_),
                           next, local_stamp_, r.UpdatedAt, sync_stamp_, gid);
        !st) {
      return Fail(DBError(st.error(), "soft delete row"));
    }
    if (auto st = db_.Exec("DELETE FROM plugin_bodies WHERE gid = ?1", gid); !st) {
      return Fail(DBError(st.error(), "delete body"));
    }
    if (auto st = projection_.Delete(plugin_, r.LocalID); !st) {
      return Fail(Coded(st.error(), foundation::ErrParentRPCFail));
    }
    return Ok();
  }

  // Replaces the fields of an existing row. Clearing deleted_at brings a tombstone back to life
  // when a later write arrives; no room is used, since the row was counted all along.
  Status overwrite(const std::string& gid, const Record& r, const Stored& s, int64_t next) {
    // A record without created_at keeps the stored creation time.
    const std::string& created = r.CreatedAt.empty() ? s.created_at : r.CreatedAt;
    if (auto st = db_.Exec(fmt::format("UPDATE {} SET title = ?1, body = ?2, tags = ?3, meta = ?4, rev = ?5, "
                                       "deleted_at = '', created_at = ?6, updated_at = ?7, synced_at = ?8 "
                                       "WHERE gid = ?9",
                                       table_),
                           r.Title, r.Body, r.Tags, r.Meta, next, created, r.UpdatedAt, sync_stamp_, gid);
        !st) {
      return Fail(DBError(st.error(), "update row"));
    }
    TRY(writeBody(gid, r));
    return project(r);
  }

  // Logs the clash in plugin_sync_conflicts and in the answer without touching the entity row. It
  // returns Ok, so the rest of the batch goes on and the conflict row is committed with it.
  Status conflict(const std::string& gid, const Record& r, int64_t stored_rev) {
    if (auto st = db_.Exec("INSERT INTO plugin_sync_conflicts(gid, plugin_id, entity, local_rev, server_rev, reason, "
                           "created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7)",
                           gid, plugin_, entity_, r.Rev, stored_rev, kConflictReason, local_stamp_);
        !st) {
      return Fail(DBError(st.error(), "insert conflict"));
    }
    ++result_.Conflicts;
    result_.ConflictDetails.push_back({r.LocalID, r.Rev, stored_rev, std::string(kConflictReason)});
    result_.ServerRev[r.LocalID] = stored_rev;
    return Ok();
  }

  // Runs a statement parsed once per push.
  template <class... Values>
  Status run(sqlite::Statement& slot, std::string_view sql, const Values&... values) {
    // The text is parsed only on the slot's first use and ignored afterwards, so a slot must be
    // given the same SQL each time.
    if (!slot.Valid()) slot = TRY(db_.Prepare(sql));
    slot.Reset();
    // Values are bound from ?1 upwards in argument order, so the arguments must follow the
    // numbering in the SQL. After a failed bind the remaining ones are passed over and the error
    // is returned.
    int i = 0;
    Status st = Ok();
    ((st = st ? slot.Bind(++i, values) : st), ...);
    TRY(st);
    return slot.Run();
  }

  // Empty content is kept as the absence of a row, which the reads turn back into ''. The DELETE
  // is therefore needed when a record that had content arrives without it.
  Status writeBody(const std::string& gid, const Record& r) {
    if (!r.Content.empty()) {
      if (auto st = run(upsert_body_,
                        "INSERT INTO plugin_bodies(gid, plugin_id, local_id, content, updated_at) VALUES (?1, ?2, ?3, ?4, "
                        "?5) ON CONFLICT(gid) DO UPDATE SET content = excluded.content, updated_at = excluded.updated_at",
                        gid, plugin_, r.LocalID, r.Content, r.UpdatedAt);
          !st) {
        return Fail(DBError(st.error(), "write body"));
      }
    } else if (auto st = run(clear_body_, "DELETE FROM plugin_bodies WHERE gid = ?1", gid); !st) {
      return Fail(DBError(st.error(), "clear body"));
    }
    return Ok();
  }

  Status project(const Record& r) {
    if (auto st = projection_.Upsert(plugin_, entity_, r); !st) {
      return Fail(Coded(st.error(), foundation::ErrParentRPCFail));
    }
    return Ok();
  }

  sqlite::Connection& db_;
  const std::string table_;
  // The plugin and entity names are references to strings owned by Push, so a PushBatch must not
  // outlive that call.
  const std::string& plugin_;
  const std::string& entity_;
  const int64_t room_;  // rows the plugin may still add to the table
  const int64_t capacity_;
  const std::string local_stamp_;
  const std::string sync_stamp_;
  sqlite::Statement read_, insert_row_, upsert_body_, clear_body_;
  ProjectionWriter projection_;
  int64_t inserted_ = 0;
  PushResult result_;
};

// The receipt stored under the key: none, the stored result, or (undecodable) none so that the push
// goes on and writes a new one. A key another plugin or entity holds is refused.
Result<std::optional<PushResult>> ReadReceipt(sqlite::Connection& db, const PushRequest& req, const std::string& entity) {
  auto q = db.Prepare("SELECT plugin_id, entity, result FROM plugin_sync_receipts WHERE idempotency_key = ?1");
  if (!q) return Fail(DBError(q.error(), "read receipt"));
  TRY(q->Bind(1, req.IdempotencyKey));
  auto row = q->Step();
  if (!row) return Fail(DBError(row.error(), "read receipt"));
  if (!*row) return std::optional<PushResult>();
  // The key is unique over the whole store, so without this test a plugin reusing another's key
  // would be given the other's result and its own records would be dropped unseen.
  if (q->ColumnText(0) != req.PluginID || q->ColumnText(1) != entity) {
    return Fail(Invalid(fmt::format("idempotency key {} 已被其他插件/实体占用", format::Quote(req.IdempotencyKey))));
  }
  auto parsed = json::Parse(q->ColumnTextView(2));
  PushResult stored;
  if (parsed && FromJson(*parsed, &stored)) return std::optional<PushResult>(std::move(stored));
  return std::optional<PushResult>();
}

// Counts tombstones too, so deleting records frees no room under the capacity. COUNT(*) yields one
// row even for an empty table, which is why the column is read without testing for the end.
Result<int64_t> CountRows(sqlite::Connection& db, const std::string& table, const std::string& plugin) {
  auto q = db.Prepare(fmt::format("SELECT COUNT(*) FROM {} WHERE plugin_id = ?1", table));
  if (!q) return Fail(DBError(q.error(), "count rows"));
  TRY(q->Bind(1, plugin));
  auto row = q->Step();
  if (!row) return Fail(DBError(row.error(), "count rows"));
  return q->ColumnInt64(0);
}

}  // namespace

// Returns the result and whether it was replayed from a receipt. Expects records that
// NormalizeRecords has already treated. Errors return before the commit, so neither rows nor
// receipt are kept.
Result<std::pair<PushResult, bool>> Repository::Push(const PushRequest& req) {
  const std::string entity(text::TrimSpace(req.Entity));
  const std::string table = TableForEntity(entity);
  if (table.empty()) return Fail(Invalid(fmt::format("unknown entity {}", format::Quote(entity))));
  pelora::MutexLock lk(mu_);
  if (!db_) return Fail(DBError(Error::New("plugin data store closed"), "begin push tx"));
  sqlite::Connection& db = *db_;
  auto tx = sqlite::Transaction::Begin(db, sqlite::Transaction::Mode::kImmediate);
  if (!tx) return Fail(DBError(tx.error(), "begin push tx"));

  // A repeat is answered by the key alone: the records sent with it are not compared with the
  // first ones. The lookup happens inside the write transaction, so no other writer can add the
  // receipt between this check and the merge.
  if (auto stored = TRY(ReadReceipt(db, req, entity))) return std::make_pair(std::move(*stored), true);
  const int64_t held = TRY(CountRows(db, table, req.PluginID));
  const std::string local_stamp = format::FormatRFC3339Local(clock().Now());
  // One stamp serves the whole batch, taken after the replay check so that a repeat uses none up.
  PushBatch batch(db, table, req.PluginID, entity, options_.capacity - held, local_stamp, nextSyncStamp(),
                  options_.capacity);
  TRY(batch.Prepare());
  for (const Record& r : req.Records) TRY(batch.Apply(r));
  TRY(batch.Flush());

  const PushResult& result = batch.result();
  const std::string receipt = json::Dump(ToJson(result));
  // Written in the same transaction as the rows: a client that lost the answer either finds the
  // receipt or finds nothing applied. REPLACE is for the undecodable receipt ReadReceipt passed
  // over.
  if (auto st = db.Exec("INSERT OR REPLACE INTO plugin_sync_receipts(idempotency_key, plugin_id, entity, applied, "
                        "result, created_at) VALUES (?1, ?2, ?3, ?4, ?5, ?6)",
                        req.IdempotencyKey, req.PluginID, entity, result.Applied, receipt, local_stamp);
      !st) {
    return Fail(DBError(st.error(), "write receipt"));
  }
  if (auto st = tx->Commit(); !st) return Fail(DBError(st.error(), "commit push tx"));
  return std::make_pair(std::move(batch.result()), false);
}

// Returns either the rows named by local id or the next page in write order, tombstones included.
// A row changed between two pages gets a later stamp and so turns up again further on instead of
// being missed.
Result<PullResult> Repository::Pull(const PullRequest& req) {
  const std::string entity(text::TrimSpace(req.Entity));
  const std::string table = TableForEntity(entity);
  if (table.empty()) return Fail(Invalid(fmt::format("unknown entity {}", format::Quote(entity))));
  int64_t limit = req.Limit;
  if (limit < 1) limit = options_.default_page;
  if (limit > options_.max_page) limit = options_.max_page;

  std::vector<std::string> ids;
  const bool by_ids = !req.LocalIDs.empty();
  if (by_ids) {
    std::set<std::string> seen;
    for (const auto& raw : req.LocalIDs) {
      std::string id(text::TrimSpace(raw));
      if (id.empty() || !seen.insert(id).second) continue;
      ids.push_back(std::move(id));
    }
    // Ids were given but all were blank: the answer is empty, since going on without them would
    // ask for something else than the caller did. The limit below counts ids after trimming and
    // removing repeats.
    if (ids.empty()) return PullResult{};
    if (ids.size() > options_.max_pull_ids) {
      return Fail(Coded(Errorf("{} local ids exceeds limit {}", ids.size(), options_.max_pull_ids),
                        foundation::ErrDataBatchTooLarge));
    }
  }
  std::string after_time, after_gid;
  const std::string cursor(text::TrimSpace(req.Cursor));
  // A request by ids ignores the cursor, even a malformed one, as it does the page limit.
  if (!by_ids && !cursor.empty()) {
    auto parts = TRY(DecodePullCursor(cursor));
    after_time = std::move(parts.first);
    after_gid = std::move(parts.second);
  }

  const std::string columns = fmt::format(
      "SELECT t.gid, t.local_id, t.title, t.body, COALESCE(b.content, ''), t.tags, t.meta, t.rev, t.deleted_at, "
      "t.created_at, t.updated_at, t.synced_at FROM {} t LEFT JOIN plugin_bodies b ON b.gid = t.gid WHERE t.plugin_id = ?1",
      table);
  std::string sql;
  if (by_ids) {
    // The ids travel as one JSON array in a single parameter, so the SQL stays the same for any
    // number of them.
    sql = columns + " AND t.local_id IN (SELECT value FROM json_each(?2)) ORDER BY t.synced_at, t.gid";
  } else if (!after_time.empty()) {
    // Continues strictly after the pair in the cursor. After (T1, "p:b"), the rows (T1, "p:c") and
    // (T2, "p:a") follow, while (T1, "p:a") does not; comparing stamps alone would lose or repeat
    // rows of one push.
    sql = columns + " AND (t.synced_at > ?2 OR (t.synced_at = ?2 AND t.gid > ?3)) ORDER BY t.synced_at, t.gid LIMIT ?4";
  } else {
    sql = columns + " ORDER BY t.synced_at, t.gid LIMIT ?2";
  }

  pelora::MutexLock lk(mu_);
  if (!db_) return Fail(DBError(Error::New("plugin data store closed"), "query pull rows"));
  auto q = db_->Prepare(sql);
  if (!q) return Fail(DBError(q.error(), "query pull rows"));
  TRY(q->Bind(1, req.PluginID));
  if (by_ids) {
    nlohmann::json arr = ids;
    TRY(q->Bind(2, json::Dump(arr)));
  } else if (!after_time.empty()) {
    TRY(q->Bind(2, after_time));
    TRY(q->Bind(3, after_gid));
    TRY(q->Bind(4, limit));
  } else {
    TRY(q->Bind(2, limit));
  }
  PullResult out;
  std::string last_synced, last_gid;
  for (;;) {
    auto row = q->Step();
    if (!row) return Fail(DBError(row.error(), "scan pull row"));
    if (!*row) break;
    PullRecord r;
    last_gid = q->ColumnText(0);
    r.LocalID = q->ColumnText(1);
    r.Title = q->ColumnText(2);
    r.Body = q->ColumnText(3);
    r.Content = q->ColumnText(4);
    r.Tags = q->ColumnText(5);
    r.Meta = q->ColumnText(6);
    r.Rev = q->ColumnInt64(7);
    r.Deleted = !q->ColumnTextView(8).empty();
    r.CreatedAt = q->ColumnText(9);
    r.UpdatedAt = q->ColumnText(10);
    last_synced = q->ColumnText(11);
    out.Records.push_back(std::move(r));
  }
  // A full page is taken as a sign of more without looking ahead. With limit 2 and exactly two
  // rows, HasMore is true and the next pull returns an empty page with HasMore false.
  if (!by_ids && static_cast<int64_t>(out.Records.size()) == limit && !last_synced.empty()) {
    out.HasMore = true;
    out.NextCursor = EncodePullCursor(last_synced, last_gid);
  }
  return out;
}

// Deletes a plugin's receipts: those of the given keys, else those older than Before, else all of
// them, in each case narrowed to the entity if one is named. A push sent again under a removed key
// is merged anew instead of being replayed.
Result<AckResult> Repository::Ack(const AckRequest& req) {
  std::optional<ParsedTime> before;
  // Keys take precedence, and Before is then not even parsed. A list of nothing but blank keys
  // still counts as keys and removes nothing, rather than falling through to removing all.
  const bool has_keys = !req.IdempotencyKeys.empty();
  if (!has_keys && !req.Before.empty()) {
    auto t = ParseRFC3339(req.Before);
    if (!t) {
      return Fail(Coded(Errorf("invalid before time {}: {}", format::Quote(req.Before), t.error().Text()),
                        foundation::ErrDataSchemaInvalid));
    }
    before = *t;
  }
  // The name is not checked against the known entities; an unknown one matches no receipt and
  // removes nothing.
  const std::string entity(text::TrimSpace(req.Entity));
  const std::string scope = entity.empty() ? "" : " AND entity = ?2";
  pelora::MutexLock lk(mu_);
  if (!db_) return Fail(DBError(Error::New("plugin data store closed"), "begin ack tx"));
  sqlite::Connection& db = *db_;
  auto tx = sqlite::Transaction::Begin(db, sqlite::Transaction::Mode::kImmediate);
  if (!tx) return Fail(DBError(tx.error(), "begin ack tx"));
  AckResult out;
  auto bind_scope = [&](sqlite::Statement& st) -> Status {
    TRY(st.Bind(1, req.PluginID));
    if (!entity.empty()) TRY(st.Bind(2, entity));
    return Ok();
  };
  if (has_keys) {
    // The numbers are explicit, so the key is parameter 3 even when the scope is empty and ?2 does
    // not appear.
    auto del = db.Prepare("DELETE FROM plugin_sync_receipts WHERE plugin_id = ?1" + scope + " AND idempotency_key = ?3");
    if (!del) return Fail(DBError(del.error(), "delete receipt"));
    for (const auto& raw : req.IdempotencyKeys) {
      const std::string key(text::TrimSpace(raw));
      if (key.empty()) continue;
      del->Reset();
      TRY(bind_scope(*del));
      TRY(del->Bind(3, key));
      if (auto st = del->Run(); !st) return Fail(DBError(st.error(), "delete receipt"));
      out.Removed += db.Changes();
    }
  } else if (before) {
    // Receipts are compared as instants: their stored local offset and the caller's need not agree.
    auto q = db.Prepare("SELECT idempotency_key, created_at FROM plugin_sync_receipts WHERE plugin_id = ?1" + scope);
    if (!q) return Fail(DBError(q.error(), "delete receipts before"));
    TRY(bind_scope(*q));
    std::vector<std::string> doomed;
    for (;;) {
      auto row = q->Step();
      if (!row) return Fail(DBError(row.error(), "delete receipts before"));
      if (!*row) break;
      const std::string created = q->ColumnText(1);
      auto t = ParseRFC3339(created);
      // Strictly earlier: a receipt made exactly at Before stays. With Before at 10:00Z, one
      // stored as 17:30+08:00 is 09:30Z and goes, though its text sorts later. A stored time that
      // does not parse is compared as text.
      const bool earlier = t ? t->instant < before->instant : created < FormatRFC3339Nano(*before);
      if (earlier) doomed.push_back(q->ColumnText(0));
    }
    // The key alone is enough here, since it is the primary key and the scan above already kept to
    // this plugin and entity.
    for (const auto& key : doomed) {
      if (auto st = db.Exec("DELETE FROM plugin_sync_receipts WHERE idempotency_key = ?1", key); !st) {
        return Fail(DBError(st.error(), "delete receipts before"));
      }
      out.Removed += db.Changes();
    }
  } else {
    auto del = db.Prepare("DELETE FROM plugin_sync_receipts WHERE plugin_id = ?1" + scope);
    if (!del) return Fail(DBError(del.error(), "delete all receipts"));
    TRY(bind_scope(*del));
    if (auto st = del->Run(); !st) return Fail(DBError(st.error(), "delete all receipts"));
    out.Removed = db.Changes();
  }
  if (auto st = tx->Commit(); !st) return Fail(DBError(st.error(), "commit ack tx"));
  return out;
}

}  // namespace pelora::plugin_services
