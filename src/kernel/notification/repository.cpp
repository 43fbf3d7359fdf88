/*
 * Stores notifications in one SQLite table and imports an older JSON list into it. Open prepares
 * the connection and schema, then hands the connection to a Repository, whose constructor sets up
 * a checkpointer on it. An operation takes the one lock, checks that the connection is still there
 * and runs its SQL; once Close has dropped the connection, that check fails with
 * kErrRepositoryUnavailable. Inserting does not limit the table: old and surplus rows go only when
 * Prune is called. MigrateJSON works through Count and Insert, so it needs an open repository.
 */
#include "kernel/notification/repository.h"

#include <chrono>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <sstream>
#include <system_error>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>
#include <sqlite3.h>

#include "runtime/json.h"
#include "runtime/sqlite_checkpoints.h"
#include "runtime/text.h"
#include "kernel/notification/event.h"

namespace pelora::kernel {

namespace fs = std::filesystem;

namespace {

// Open runs this list every time, so each statement must be harmless when its table or index
// exists. A changed column here does not alter a table that is already there.
constexpr std::string_view kSchema[] = {
    "CREATE TABLE IF NOT EXISTS notifications ("
    "id TEXT PRIMARY KEY, "
    "source TEXT NOT NULL, "
    "category TEXT NOT NULL DEFAULT 'info', "
    "priority INTEGER NOT NULL DEFAULT 1, "
    "lifecycle TEXT NOT NULL DEFAULT 'informational', "
    "event_key TEXT NOT NULL DEFAULT '', "
    "group_key TEXT NOT NULL DEFAULT '', "
    "title TEXT NOT NULL, "
    "content TEXT NOT NULL DEFAULT '', "
    "link TEXT NOT NULL DEFAULT '', "
    "action_json TEXT NOT NULL DEFAULT '{}', "
    "progress INTEGER NOT NULL DEFAULT 0, "
    "occurrences INTEGER NOT NULL DEFAULT 1, "
    "is_read INTEGER NOT NULL DEFAULT 0, "
    "read_at INTEGER NOT NULL DEFAULT 0, "
    "scheduled_at INTEGER NOT NULL DEFAULT 0, "
    "created_at INTEGER NOT NULL, "
    "updated_at INTEGER NOT NULL, "
    "expires_at INTEGER NOT NULL DEFAULT 0, "
    "status TEXT NOT NULL DEFAULT 'sent')",
    "CREATE INDEX IF NOT EXISTS idx_notifications_source_time ON notifications(source, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_read_time ON notifications(is_read, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_event_time ON notifications(source, event_key, created_at DESC)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_group ON notifications(group_key)",
    "CREATE INDEX IF NOT EXISTS idx_notifications_schedule ON notifications(status, scheduled_at)",
};

// Insert's parameters ?1 to ?20 and readRow's columns 0 to 19 both follow this order. A column
// added or moved here must be added or moved in both of them.
constexpr std::string_view kColumns =
    "id, source, category, priority, lifecycle, event_key, group_key, title, content, link, action_json, "
    "progress, occurrences, is_read, read_at, scheduled_at, created_at, updated_at, expires_at, status";

// A missing action becomes "{}" because the column is NOT NULL; decodeAction turns that text back
// into nullopt.
std::string actionJSON(const std::optional<foundation::NotificationAction>& action) {
  if (!action) return "{}";
  return json::Dump(foundation::ToJson(*action));
}

// Text that cannot be parsed gives nullopt and no error, so one bad action does not make a whole
// listing fail.
std::optional<foundation::NotificationAction> decodeAction(std::string_view text) {
  if (text.empty() || text == "{}" || text == "null") return std::nullopt;
  auto parsed = json::Parse(text);
  if (!parsed) return std::nullopt;
  foundation::NotificationAction a;
  if (!foundation::FromJson(*parsed, &a)) return std::nullopt;
  return a;
}

foundation::Notification readRow(const sqlite::Statement& st) {
  foundation::Notification n;
  n.ID = st.ColumnText(0);
  n.Source = st.ColumnText(1);
  n.Category = st.ColumnText(2);
  n.Priority = st.ColumnInt64(3);
  n.Lifecycle = st.ColumnText(4);
  n.EventKey = st.ColumnText(5);
  n.GroupKey = st.ColumnText(6);
  n.Title = st.ColumnText(7);
  n.Content = st.ColumnText(8);
  n.Link = st.ColumnText(9);
  n.Action = decodeAction(st.ColumnTextView(10));
  n.Progress = st.ColumnInt64(11);
  n.Occurrences = st.ColumnInt64(12);
  n.Read = st.ColumnInt64(13) != 0;
  n.ReadAt = st.ColumnInt64(14);
  n.ScheduledAt = st.ColumnInt64(15);
  n.CreatedAt = st.ColumnInt64(16);
  n.UpdatedAt = st.ColumnInt64(17);
  n.ExpiresAt = st.ColumnInt64(18);
  n.Status = st.ColumnText(19);
  // The level has no column. Deriving it from the category on each read keeps the two in step.
  n.Level = LevelFor(n.Category);
  return n;
}

// The same wall-clock moment `days` calendar days earlier in local time, in Unix milliseconds.
int64_t localDaysBefore(WallTime now, int days) {
  const auto ms = std::chrono::duration_cast<milliseconds>(now.time_since_epoch()).count();
  const std::time_t t = std::chrono::system_clock::to_time_t(now);
  std::tm local{};
  localtime_r(&t, &local);
  // The day may drop to zero or below, and mktime normalises it: 10 March less 30 is day -20 of
  // March, which is 8 February in a year without a leap day.
  local.tm_mday -= days;
  // Makes mktime work out daylight saving for the earlier date. Keeping today's flag could shift
  // the result by an hour.
  local.tm_isdst = -1;
  const std::time_t earlier = std::mktime(&local);
  // time_t carries whole seconds, so the milliseconds are put aside and added back: 1700000000123
  // ms splits into 1700000000 s and 123 ms.
  const int64_t sub = ms - static_cast<int64_t>(t) * 1000;
  return static_cast<int64_t>(earlier) * 1000 + sub;
}

int64_t unixMillis(WallTime t) {
  return std::chrono::duration_cast<milliseconds>(t.time_since_epoch()).count();
}

// Prepares, binds and runs one statement that yields no rows, wrapping a failure of any of these
// steps in the same context. It takes no lock itself, so the caller must hold mu_ for the
// connection it passes.
template <class F>
Status withStatement(sqlite::Connection& conn, std::string_view sql, std::string_view context, F&& bind) {
  // The inner lambda is what TRY returns from, so that every error passes through the one Wrap
  // below.
  auto run = [&]() -> Status {
    auto st = TRY(conn.Prepare(sql));
    TRY(bind(st));
    return st.Run();
  };
  if (auto s = run(); !s) return Fail(Wrap(s.error(), context));
  return Ok();
}

}  // namespace

Result<std::unique_ptr<Repository>> Repository::Open(const std::string& path) {
  // A bare file name has no parent path, and then there is no directory to create.
  const fs::path dir = fs::path(path).parent_path();
  if (!dir.empty()) {
    std::error_code ec;
    fs::create_directories(dir, ec);
    if (ec) return Fail(Wrap(Error::New(ec.message()), "create notifications directory"));
  }
  sqlite::OpenOptions options;  // WAL, synchronous NORMAL, busy timeout 5000 ms
  options.mark_damage = true;   // damage met while running is recovered from at the next open
  auto conn = sqlite::Connection::Open(path, options);
  if (!conn) return Fail(Wrap(conn.error(), "open notifications.db"));
  // A first query makes a connection that cannot answer fail here, and not at some later
  // operation.
  if (auto ping = (*conn)->QueryInt64("SELECT 1"); !ping) return Fail(Wrap(ping.error(), "ping notifications.db"));
  // Room for a long table in memory (8 MiB): listing then never goes back to the file.
  if (auto s = (*conn)->Exec("PRAGMA cache_size=-8192"); !s) return Fail(Wrap(s.error(), "open notifications.db"));
  for (std::string_view stmt : kSchema) {
    if (auto s = (*conn)->Exec(stmt); !s) return Fail(Wrap(s.error(), "create notifications schema"));
  }
  return std::unique_ptr<Repository>(new Repository(std::move(*conn), path));
}

namespace {
// The log size at which SQLite's own automatic checkpoint would run.
constexpr int kCheckpointPages = 1000;
}  // namespace

// The checkpoint callback below captures this and locks mu_, so the checkpointer must be stopped
// before the connection is dropped. The destructor goes through Close, which keeps that order.
Repository::Repository(std::unique_ptr<sqlite::Connection> conn, std::string path)
    : conn_(std::move(conn)), path_(std::move(path)) {
  sqlite::LogCheckpointer::Options options;
  options.pages = kCheckpointPages;
  options.writer_factor = 4;
  // What was written during the round (a few pages, not the whole log) is copied with the writer
  // held back, so the log starts over at the next write. Stopping short leaves the rest of the log
  // for the next round; nothing written is lost.
  options.after_round = [this](sqlite::Connection& c) {
    MutexLock lock(mu_);
    (void)sqlite3_wal_checkpoint_v2(c.raw(), nullptr, SQLITE_CHECKPOINT_PASSIVE, nullptr, nullptr);
  };
  // The path argument has been moved from by now, so the member is passed.
  checkpointer_ = std::make_unique<sqlite::LogCheckpointer>(conn_->raw(), path_, std::move(options));
}

void Repository::stopCheckpoints() { checkpointer_->Stop(); }

Repository::~Repository() { (void)Close(); }  // closing twice is harmless; the owner closed it and saw any error

Status Repository::Close() {
  // Comes before the lock. The checkpointer's callback takes mu_ too, so if Stop waits for a
  // running round, holding mu_ here would deadlock.
  stopCheckpoints();
  MutexLock lock(mu_);
  conn_.reset();  // the last connection to close checkpoints what is left
  return Ok();
}

// A row with the same id is replaced as a whole, including its occurrences and read state. Use
// Bump or UpdateProgress to keep what is stored.
Status Repository::Insert(const foundation::Notification& n) {
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  // Built once, on the first call, and reused, since the column list is fixed.
  static const std::string sql = fmt::format(
      "INSERT OR REPLACE INTO notifications ({}) VALUES (?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, "
      "?14, ?15, ?16, ?17, ?18, ?19, ?20)",
      kColumns);
  return withStatement(*conn_, sql, "insert notification", [&](sqlite::Statement& st) -> Status {
    TRY(st.Bind(1, n.ID));
    TRY(st.Bind(2, n.Source));
    TRY(st.Bind(3, n.Category));
    TRY(st.Bind(4, n.Priority));
    TRY(st.Bind(5, n.Lifecycle));
    TRY(st.Bind(6, n.EventKey));
    TRY(st.Bind(7, n.GroupKey));
    TRY(st.Bind(8, n.Title));
    TRY(st.Bind(9, n.Content));
    TRY(st.Bind(10, n.Link));
    TRY(st.Bind(11, actionJSON(n.Action)));
    TRY(st.Bind(12, n.Progress));
    // A count of zero or less is stored as 1, because Bump and UpdateProgress add to this number.
    TRY(st.Bind(13, n.Occurrences <= 0 ? int64_t{1} : n.Occurrences));
    TRY(st.Bind(14, int64_t{n.Read ? 1 : 0}));
    TRY(st.Bind(15, n.ReadAt));
    TRY(st.Bind(16, n.ScheduledAt));
    TRY(st.Bind(17, n.CreatedAt));
    TRY(st.Bind(18, n.UpdatedAt));
    TRY(st.Bind(19, n.ExpiresAt));
    // The column default applies only when no value is given. An empty text bound here would be
    // stored as it is, so "sent" is filled in by hand.
    TRY(st.Bind(20, n.Status.empty() ? std::string("sent") : n.Status));
    return Ok();
  });
}

// Folds a repeat into a stored row. Empty content keeps the old text, and the row becomes unread
// again. created_at does not change, so the row keeps its place in List, which sorts by that time.
Status Repository::Bump(const std::string& id, const std::string& content, int64_t delta, int64_t updated_at) {
  if (id.empty()) return Ok();
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  return withStatement(
      *conn_,
      "UPDATE notifications SET content = CASE WHEN ?1 <> '' THEN ?1 ELSE content END, "
      "occurrences = occurrences + ?2, updated_at = ?3, is_read = 0, read_at = 0 WHERE id = ?4",
      "bump notification", [&](sqlite::Statement& st) -> Status {
        TRY(st.Bind(1, content));
        // A delta of 0 or -3 counts as 1, so a bump can only raise the number.
        TRY(st.Bind(2, delta <= 0 ? int64_t{1} : delta));
        TRY(st.Bind(3, updated_at));
        TRY(st.Bind(4, id));
        return Ok();
      });
}

// Looks for the newest row of a group to carry on with. since is inclusive and compared with
// updated_at, not created_at, so a long operation is still found while its steps keep coming.
Result<std::optional<foundation::Notification>> Repository::FindActiveByGroup(const std::string& group_key,
                                                                         int64_t since) {
  // Rows without a group are stored with an empty key, so searching for one would match unrelated
  // notifications.
  if (group_key.empty()) return std::optional<foundation::Notification>();
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  static const std::string sql = fmt::format(
      "SELECT {} FROM notifications WHERE group_key = ?1 AND updated_at >= ?2 AND status <> 'suppressed' "
      "ORDER BY updated_at DESC LIMIT 1",
      kColumns);
  // The lambda runs under the lock held here.
  sqlite::Connection& conn = *conn_;
  auto find = [&]() -> Result<std::optional<foundation::Notification>> {
    auto st = TRY(conn.Prepare(sql));
    TRY(st.Bind(1, group_key));
    TRY(st.Bind(2, since));
    if (!TRY(st.Step())) return std::optional<foundation::Notification>();
    return std::optional<foundation::Notification>(readRow(st));
  };
  auto found = find();
  if (!found) return Fail(Wrap(found.error(), "find notification group"));
  return found;
}

// Writes the title, content, progress, action and update time of n and ignores its other fields,
// apart from the id that selects the row. Unlike in Bump, empty content does overwrite the stored
// text. Occurrences are counted up in SQL, so an outdated n.Occurrences does no harm.
Status Repository::UpdateProgress(const foundation::Notification& n) {
  if (n.ID.empty()) return Ok();
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  return withStatement(*conn_,
                       "UPDATE notifications SET title = ?1, content = ?2, progress = ?3, action_json = ?4, "
                       "updated_at = ?5, occurrences = occurrences + 1, is_read = 0, read_at = 0 WHERE id = ?6",
                       "update notification progress", [&](sqlite::Statement& st) -> Status {
                         TRY(st.Bind(1, n.Title));
                         TRY(st.Bind(2, n.Content));
                         TRY(st.Bind(3, n.Progress));
                         TRY(st.Bind(4, actionJSON(n.Action)));
                         TRY(st.Bind(5, n.UpdatedAt));
                         TRY(st.Bind(6, n.ID));
                         return Ok();
                       });
}

Result<std::vector<foundation::Notification>> Repository::List(int limit) {
  // Zero, a negative number or one above the maximum all mean kMaxRows. A negative LIMIT would
  // otherwise be no limit at all in SQLite.
  if (limit < 1 || limit > kMaxRows) limit = kMaxRows;
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  // Several rows can share one created_at millisecond, and rowid then settles their order.
  // Scheduled rows are listed as well; only suppressed ones are held back.
  static const std::string sql = fmt::format(
      "SELECT {} FROM notifications WHERE status <> 'suppressed' ORDER BY created_at DESC, rowid DESC LIMIT ?1",
      kColumns);
  // The lambda runs under the lock held here.
  sqlite::Connection& conn = *conn_;
  auto list = [&]() -> Result<std::vector<foundation::Notification>> {
    auto st = TRY(conn.Prepare(sql));
    TRY(st.Bind(1, limit));
    std::vector<foundation::Notification> out;
    while (TRY(st.Step())) out.push_back(readRow(st));
    return out;
  };
  auto out = list();
  if (!out) return Fail(Wrap(out.error(), "list notifications"));
  return out;
}

Status Repository::MarkRead(const std::string& id, int64_t read_at) {
  if (id.empty()) return Ok();
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  return withStatement(*conn_, "UPDATE notifications SET is_read = 1, read_at = ?1 WHERE id = ?2",
                       "mark notification read", [&](sqlite::Statement& st) -> Status {
                         TRY(st.Bind(1, read_at));
                         TRY(st.Bind(2, id));
                         return Ok();
                       });
}

// Touches only unread rows, so the read times of the others survive. MarkRead has no such
// condition and overwrites the time of a row that was already read.
Status Repository::MarkAllRead(int64_t read_at) {
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  return withStatement(*conn_, "UPDATE notifications SET is_read = 1, read_at = ?1 WHERE is_read = 0",
                       "mark all notifications read",
                       [&](sqlite::Statement& st) -> Status { return st.Bind(1, read_at); });
}

// An empty id is answered with Ok before the connection is looked at, so it succeeds even after
// Close.
Status Repository::Remove(const std::string& id) {
  if (id.empty()) return Ok();
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  return withStatement(*conn_, "DELETE FROM notifications WHERE id = ?1", "remove notification",
                       [&](sqlite::Statement& st) -> Status { return st.Bind(1, id); });
}

// The source is compared with the stored text, so a plugin stored by way of NormalizeSource must
// be given with its "plugin:" prefix. since is inclusive, and suppressed and scheduled rows count
// too.
Result<int64_t> Repository::CountBySourceSince(const std::string& source, int64_t since) {
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  // The lambda runs under the lock held here.
  sqlite::Connection& conn = *conn_;
  auto count = [&]() -> Result<int64_t> {
    auto st = TRY(conn.Prepare("SELECT COUNT(*) FROM notifications WHERE source = ?1 AND created_at >= ?2"));
    TRY(st.Bind(1, source));
    TRY(st.Bind(2, since));
    // COUNT(*) yields one row even for an empty table, so only an error of the step matters here.
    TRY(st.Step());
    return st.ColumnInt64(0);
  };
  auto n = count();
  if (!n) return Fail(Wrap(n.error(), "count notifications"));
  return n;
}

// Counts suppressed rows as well, so the number can be higher than what List returns. MigrateJSON
// relies on this to tell whether the table is really empty.
Result<int64_t> Repository::Count() {
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  auto n = conn_->QueryInt64("SELECT COUNT(*) FROM notifications");
  if (!n) return Fail(Wrap(n.error(), "count notifications"));
  return n->value_or(0);
}

Result<int64_t> Repository::Prune(WallTime now) {
  MutexLock lock(mu_);
  if (!conn_) return Fail(kErrRepositoryUnavailable);
  return pruneLocked(now);
}

// Deletes by age first and trims to kMaxRows afterwards, all in one transaction, so an error on
// the way returns before anything is committed. The caller must hold mu_. The result is the number
// of rows removed by both parts.
Result<int64_t> Repository::pruneLocked(WallTime now) {
  // These two cutoffs are calendar days and keep the local clock time across a daylight saving
  // change, while the progress cutoff is a plain 24 hours.
  const int64_t read_cutoff = localDaysBefore(now, 30);
  const int64_t unread_cutoff = localDaysBefore(now, 90);
  const int64_t progress_cutoff = unixMillis(now - hours(24));

  // Immediate mode takes SQLite's write lock at the start, so a competing writer is met here and
  // not halfway through the deletes.
  auto tx = sqlite::Transaction::Begin(*conn_, sqlite::Transaction::Mode::kImmediate);
  if (!tx) return Fail(Wrap(tx.error(), "begin prune"));

  int64_t removed = 0;
  // The lambda runs under the lock held here.
  sqlite::Connection& conn = *conn_;
  // Runs one delete and adds its row count to removed. The number fills ?1, which is a cutoff time
  // for the age rules but a row limit for the trim.
  auto del = [&](std::string_view sql, int64_t cutoff) -> Status {
    auto st = TRY(conn.Prepare(sql));
    TRY(st.Bind(1, cutoff));
    TRY(st.Run());
    // Must directly follow the run, since the next delete replaces this count.
    removed += conn.Changes();
    return Ok();
  };
  auto ages = [&]() -> Status {
    TRY(del("DELETE FROM notifications WHERE is_read = 1 AND status <> 'scheduled' AND created_at < ?1",
            read_cutoff));
    // Unread progress rows are left to the next delete, which goes by updated_at. An unread
    // operation that still reports therefore stays, however long ago it began.
    TRY(del("DELETE FROM notifications WHERE is_read = 0 AND status <> 'scheduled' AND category <> 'progress' "
            "AND created_at < ?1",
            unread_cutoff));
    TRY(del("DELETE FROM notifications WHERE category = 'progress' AND updated_at < ?1", progress_cutoff));
    return Ok();
  };
  if (auto s = ages(); !s) return Fail(Wrap(s.error(), "prune notifications"));

  auto left = conn_->QueryInt64("SELECT COUNT(*) FROM notifications");
  if (!left) return Fail(Wrap(left.error(), "count before trim"));
  // Counted after the age deletes, so only what is really left is measured. The test for a surplus
  // above zero must stay: a negative LIMIT means no limit in SQLite, and the trim would empty the
  // table.
  const int64_t surplus = left->value_or(0) - kMaxRows;
  if (surplus > 0) {
    auto trim = [&]() -> Status {
      // Read rows go first, the oldest leading, and unread ones follow only if those do not
      // suffice. With a surplus of 5 and 3 read rows, those 3 and the 2 oldest unread rows are
      // deleted.
      return del("DELETE FROM notifications WHERE id IN (SELECT id FROM notifications "
                 "ORDER BY is_read DESC, created_at ASC LIMIT ?1)",
                 surplus);
    };
    if (auto s = trim(); !s) return Fail(Wrap(s.error(), "trim notifications"));
  }
  if (auto s = tx->Commit(); !s) return Fail(Wrap(s.error(), "commit prune"));
  return removed;
}

namespace {

// One entry of the older JSON list. It carries a kind and a level, which convertLegacy maps to the
// source, category and priority of the table.
struct LegacyNotification {
  std::string ID;
  std::string Kind;
  std::string Title;
  std::string Content;
  std::string Link;
  std::string Level;
  int64_t CreatedAt = 0;
  bool Read = false;
};

Status FromJson(const nlohmann::json& j, LegacyNotification* out) {
  json::FieldReader r(j, "legacyNotification");
  r.Read("id", out->ID);
  r.Read("kind", out->Kind);
  r.Read("title", out->Title);
  r.Read("content", out->Content);
  r.Read("link", out->Link);
  r.Read("level", out->Level);
  r.Read("created_at", out->CreatedAt);
  r.Read("read", out->Read);
  return r.Finish();
}

// A JSON null counts as an empty list, and anything else that is not an array is an error. One
// unreadable entry fails the whole list, so MigrateJSON has inserted nothing at that point.
Result<std::vector<LegacyNotification>> parseLegacy(std::string_view text) {
  const nlohmann::json doc = TRY(json::Parse(text));
  std::vector<LegacyNotification> out;
  if (doc.is_null()) return out;
  if (!doc.is_array()) {
    return Failf("cannot read {} into a list of legacy notifications", doc.type_name());
  }
  for (const auto& item : doc) {
    LegacyNotification n;
    TRY(FromJson(item, &n));
    out.push_back(std::move(n));
  }
  return out;
}

// Spreads the old level over category and priority: "error" becomes alert with 3, "warning"
// becomes warning with 2, and any other text becomes info with 1. Of the kinds, only "system"
// keeps its name as the source; the rest become "official".
foundation::Notification convertLegacy(const LegacyNotification& l, WallTime now) {
  foundation::Notification n;
  n.Source = text::TrimSpace(l.Kind) == "system" ? "system" : "official";
  if (l.Level == "error") {
    n.Category = "alert";
    n.Priority = kPriorityStrong;
  } else if (l.Level == "warning") {
    n.Category = "warning";
    n.Priority = kPriorityNormal;
  } else {
    n.Category = "info";
    n.Priority = kPriorityLow;
  }
  n.Lifecycle = std::string(kLifecycleInformational);
  n.Occurrences = 1;
  n.Status = "sent";
  n.ID = std::string(text::TrimSpace(l.ID));
  // Insert replaces rows with an equal id, so entries without one would overwrite each other and
  // only the last would remain.
  if (n.ID.empty()) n.ID = NewNotificationID(now);
  n.Title = l.Title;
  n.Content = l.Content;
  n.Link = l.Link;
  // A missing time becomes the import time. Stored as 0, it would put the entry far behind the age
  // cutoffs and the next Prune would delete it.
  n.CreatedAt = l.CreatedAt < 1 ? unixMillis(now) : l.CreatedAt;
  n.UpdatedAt = n.CreatedAt;
  n.Read = l.Read;
  n.ReadAt = 0;
  n.Level = LevelFor(n.Category);
  return n;
}

}  // namespace

// Imports only into an empty table; once any row exists, a later call does nothing, even if the
// file is still there. Count and each Insert lock separately, so the import is not one
// transaction, and Imported tells how many rows went in before an error.
MigrateResult MigrateJSON(Repository* repo, const std::string& path, WallTime now) {
  if (repo == nullptr) return {};
  auto count = repo->Count();
  if (!count) return {0, count.error()};
  if (*count > 0) return {};

  std::error_code ec;
  // An absent file is the normal case and gives an empty result. ec is set only when the check
  // itself fails.
  if (!fs::exists(path, ec)) {
    if (ec) return {0, Wrap(Error::New(ec.message()), "read legacy notifications")};
    return {};
  }
  std::ifstream in(path, std::ios::binary);
  std::ostringstream buf;
  // An empty file ends up here too, because the stream operator sets the fail bit when it copies
  // no characters.
  if (!in || !(buf << in.rdbuf())) {
    return {0, Wrap(Errorf("cannot read {}", path), "read legacy notifications")};
  }
  auto entries = parseLegacy(buf.str());
  if (!entries) return {0, Wrap(entries.error(), "parse legacy notifications")};

  MigrateResult result;
  for (const LegacyNotification& l : *entries) {
    if (auto s = repo->Insert(convertLegacy(l, now)); !s) {
      result.Err = s.error();
      return result;
    }
    result.Imported++;
  }
  // Renaming comes last, so a failed read, parse or insert leaves the file under its own name. If
  // the rename fails, the rows are already stored and the result carries both their number and the
  // error.
  fs::rename(path, path + ".migrated", ec);
  if (ec) result.Err = Wrap(Error::New(ec.message()), "rename legacy notifications");
  return result;
}

// Joins the Unix milliseconds and 6 random bytes in hex, so ids made in the same millisecond still
// differ: 1700000000000 with bytes 0a ff 00 01 02 03 gives "1700000000000-0aff00010203". If the
// random generator fails, the id is the plain nanosecond count, without a dash.
std::string NewNotificationID(WallTime now) {
  unsigned char bytes[6];
  if (RAND_bytes(bytes, sizeof bytes) != 1) {
    return std::to_string(std::chrono::duration_cast<std::chrono::nanoseconds>(now.time_since_epoch()).count());
  }
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}{:02x}{:02x}", unixMillis(now), bytes[0], bytes[1], bytes[2],
                     bytes[3], bytes[4], bytes[5]);
}

}  // namespace pelora::kernel
