// The notification store: the entries of the notification center in the SQLite file
// "notifications.db" (table "notifications", 20 columns, five indexes). It stores new notifications,
// folds repeats and progress steps into existing rows, lists, marks read, removes, counts, ages old
// rows out and, once, imports the older "notifications.json".
//
// All times are milliseconds since the Unix epoch. Rows whose status is "suppressed" are never listed
// or matched. Kind has no column (empty after reading); the level is derived from the category on
// every read.
//
// Thread safety: a Repository is safe for concurrent use; one lock serialises every operation over
// its single connection.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <optional>
#include <stop_token>
#include <string>
#include <thread>
#include <vector>

#include "foundation/model/notification.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/sqlite.h"
#include "runtime/mutex.h"

namespace pelora::sqlite {
class LogCheckpointer;
}  // namespace pelora::sqlite

namespace pelora::kernel {

// Answered by a repository that holds no open database.
inline const Error kErrRepositoryUnavailable = Error::New("notification repository unavailable");

// The at most rows answered by List, and kept by Prune.
inline constexpr int kMaxRows = 500;

// What the notification service needs of the store.
class Store {
 public:
  virtual ~Store() = default;
  // Content replaced when `content` is not empty; occurrences grow by `delta` (1 when below 1);
  // updated_at set; the row becomes unread (read_at 0). An empty id does nothing. An unknown id is no
  // error. Error: "bump notification: <cause>".
  virtual Status Bump(const std::string& id, const std::string& content, int64_t delta, int64_t updated_at) = 0;
  // Rows of exactly `source` created at or after `since`, whatever their status or read flag.
  // Error: "count notifications: <cause>".
  virtual Result<int64_t> CountBySourceSince(const std::string& source, int64_t since) = 0;
  // The newest row (by updated_at) of the group updated at or after `since` and not suppressed;
  // nullopt when there is none or the key is empty.
  virtual Result<std::optional<foundation::Notification>> FindActiveByGroup(const std::string& group_key,
                                                                       int64_t since) = 0;
  // Inserts the notification, replacing a row with the same id whole. Occurrences below 1 are written
  // as 1, an empty status as "sent". Error: "insert notification: <cause>".
  virtual Status Insert(const foundation::Notification& n) = 0;
  // Up to `limit` rows (outside 1..500: 500), newest created first. Error: "list notifications: <cause>".
  virtual Result<std::vector<foundation::Notification>> List(int limit) = 0;
  // Marks every unread row read at `read_at`. Error: "mark all notifications read: <cause>".
  virtual Status MarkAllRead(int64_t read_at) = 0;
  // Marks the row read at `read_at`; an empty or unknown id is no error.
  // Error: "mark notification read: <cause>".
  virtual Status MarkRead(const std::string& id, int64_t read_at) = 0;
  // Ages rows out in one transaction and answers how many were removed: read rows older than 30
  // calendar days (local time), unread non-progress rows older than 90 calendar days (scheduled rows
  // exempt from both), progress rows not updated for 24 hours, then the surplus over 500 rows, read
  // rows first and oldest first. On error the table is left as it was.
  virtual Result<int64_t> Prune(WallTime now) = 0;
  // Deletes the row; an empty or unknown id is no error. Error: "remove notification: <cause>".
  virtual Status Remove(const std::string& id) = 0;
  // The row of n's id takes n's title, content, progress, action and updated_at, one more occurrence,
  // and becomes unread. An empty id does nothing. Error: "update notification progress: <cause>".
  virtual Status UpdateProgress(const foundation::Notification& n) = 0;
};

class Repository final : public Store {
 public:
  // Opens (creating the folder and the file when missing) the database at `path` in WAL mode with
  // synchronous NORMAL and a 5000 ms busy timeout, and creates the table and indexes when missing.
  // Errors: "create notifications directory: ...", "open notifications.db: ...",
  // "ping notifications.db: ...", "create notifications schema: ...". A damaged file fails here and is
  // left as it is.
  static Result<std::unique_ptr<Repository>> Open(const std::string& path);

  ~Repository() override;

  Status Bump(const std::string& id, const std::string& content, int64_t delta, int64_t updated_at) override;
  Result<int64_t> CountBySourceSince(const std::string& source, int64_t since) override;
  Result<std::optional<foundation::Notification>> FindActiveByGroup(const std::string& group_key,
                                                               int64_t since) override;
  Status Insert(const foundation::Notification& n) override;
  Result<std::vector<foundation::Notification>> List(int limit) override;
  Status MarkAllRead(int64_t read_at) override;
  Status MarkRead(const std::string& id, int64_t read_at) override;
  Result<int64_t> Prune(WallTime now) override;
  Status Remove(const std::string& id) override;
  Status UpdateProgress(const foundation::Notification& n) override;

  // All rows. Error: "count notifications: <cause>".
  Result<int64_t> Count();
  // Closes the database; later operations fail with kErrRepositoryUnavailable in their chain.
  // Closing twice does nothing.
  Status Close();

 private:
  Repository(std::unique_ptr<sqlite::Connection> conn, std::string path);
  Result<int64_t> pruneLocked(WallTime now) REQUIRES(mu_);
  // The log's checkpoints run on a thread of their own once the log holds kCheckpointPages pages: a
  // checkpoint syncs the database file, and on the pushing thread it made one push in a hundred or so
  // wait for the disk.
  void stopCheckpoints();

  pelora::Mutex mu_;
  std::unique_ptr<sqlite::Connection> conn_ GUARDED_BY(mu_);
  std::string path_;
  std::unique_ptr<sqlite::LogCheckpointer> checkpointer_;  // last: stopped before the connection goes
};

// Imports the older JSON store once: nothing when `repo` is null, the table already holds rows, or the
// file is missing. Entries are inserted in file order (kind "system" -> source "system", else
// "official"; level "error"/"warning"/other -> category alert/warning/info with priority 3/2/1); the
// file is then renamed to "<path>.migrated". Answers the number imported; a failed insert stops the
// import and answers the count so far with the error. Errors: "read legacy notifications: ...",
// "parse legacy notifications: ...", "rename legacy notifications: ..." (the entries stay imported),
// and the count failure of a non-empty check.
struct MigrateResult {
  int64_t Imported = 0;
  std::optional<Error> Err;
};
MigrateResult MigrateJSON(Repository* repo, const std::string& path, WallTime now = RealClock().Now());

// A notification id: Unix milliseconds, "-", and 12 lower-case hex digits of 6 secure random bytes;
// the Unix nanoseconds alone when the random source fails.
std::string NewNotificationID(WallTime now);

}  // namespace pelora::kernel
