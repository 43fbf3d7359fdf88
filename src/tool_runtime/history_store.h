// The clipboard history store: what the user copied (texts, pictures and a few other kinds), each
// entry with a small map of metadata, newest first, with pinning, search, pruning by count and by
// age, and picture files in "history/images" beside the database "history.db". Every local change
// gives the entry a global sync id and a new revision and appends a line to the shared outbox
// "outbox.jsonl"; the sync driver (tool_runtime/sync) pushes those lines to the host's plugin data
// service and hands pulled records back through ApplyRemote.
//
// Revision rules: a local change sets rev to max(rev, server_rev) + 1; an acknowledgement sets
// server_rev and raises rev to it when lower; a pulled record is applied only when its sync id has no
// pending line and the local row is missing or not newer, and then sets both revisions to its own.
//
// A change whose outbox append fails stays queued in memory and goes out before the next lines; its
// sync id counts as pending meanwhile. Log lines and error texts name ids and kinds, never contents.
//
// Files: folders 0700, files 0600. Picture files are deleted only inside the image folder (canonical
// paths, exact case); a link there is removed as a link, never followed.
//
// Thread safety: every operation takes the store lock; the store is safe for concurrent use. The
// change hook runs under that lock and must not call back into the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "runtime/error.h"
#include "tool_runtime/outbox.h"

namespace pelora::sqlite {
class Connection;
}
namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::tool_runtime {

// One entry as listed.
struct HistoryItem {
  int64_t id = 0;
  std::string kind;
  std::string content;
  std::map<std::string, std::string> meta;
  bool pinned = false;
  std::string created_at;
};

// One record pulled from the data service (the fields ApplyRemote reads).
struct HistoryPulledRecord {
  std::string local_id;
  std::string content;
  std::string meta;  // raw JSON text
  int64_t rev = 0;
  bool deleted = false;
  std::string created_at;
  std::string updated_at;
};

// The row behind a sync id, as the sync driver pushes it.
struct HistorySyncRow {
  std::string kind;
  std::string content;
  std::map<std::string, std::string> meta;
  bool pinned = false;
  std::string created_at;
};

struct HistoryOptions {
  Clock* clock = nullptr;                       // nullptr: the real clock
  std::shared_ptr<foundation::Logger> logger;        // may be empty
};

class HistoryStore {
 public:
  // Opens (creating when missing) "history.db" in `folder` with one connection, creates the table
  // and its indexes, adds the sync columns of older files and reads the outbox's last id. The image
  // folder is `folder`/history/images; the outbox and sync state are `folder`/outbox.jsonl and
  // `folder`/history_sync.json. Errors: the folder or database cannot be made, the schema fails.
  static Result<std::unique_ptr<HistoryStore>> Open(const std::string& folder, HistoryOptions options = {});
  ~HistoryStore();

  void SetLogger(std::shared_ptr<foundation::Logger> logger);
  // The path of "history.db".
  const std::string& Path() const { return path_; }
  const std::string& ImagesDir() const { return images_dir_; }
  const std::string& OutboxPath() const { return outbox_path_; }
  // Closes the database; later calls fail with "history store closed".
  void Close();

  // Adds an entry and answers its id. A "text" entry with the same non-empty content as an existing
  // one touches that entry (its time moves to now) and answers the first entry's id. Prunes to the
  // kept count afterwards (a failure is logged only).
  Result<int64_t> Add(const std::string& kind, const std::string& content,
                      const std::map<std::string, std::string>& meta = {});
  // The first "image" entry whose meta carries "hash" = `hash`, touched; nullopt when none (or an
  // empty hash).
  std::optional<int64_t> FindImageByHash(const std::string& hash);
  Status UpdateMeta(int64_t id, const std::map<std::string, std::string>& meta);
  Status Pin(int64_t id, bool pinned);
  // Deletes the entry and, after the row went, its picture file.
  Status Delete(int64_t id);
  // Entries of `kind` ("" for all) whose content or meta contains `query` ("" for all; % and _ act as
  // wildcards, ASCII letters match in any case): pinned first, then newest first. A limit outside
  // 1..1000 means 200.
  Result<std::vector<HistoryItem>> List(const std::string& kind, const std::string& query, int limit);
  // Entry counts per kind.
  Result<std::map<std::string, int64_t>> Stats();
  // Sets the number of unpinned entries kept (0 or less: 50) and prunes at once.
  void SetMaxKeep(int n);
  // Removes unpinned entries older than `days` calendar days (0 or less: nothing) and their
  // pictures; answers the number removed.
  Result<int64_t> PruneOlderThan(int days);
  // Removes every entry of `kind` ("" for all, pinned ones too) and their pictures.
  Status Clear(const std::string& kind);
  // Deletes files of the image folder that no image entry names (names compared in lower case) and
  // whose modification time is not later than now - `min_age`; answers how many went.
  int64_t CleanupOrphanImages(Duration min_age);

  // ---- Sync side ----

  // Called after every successful outbox append of a change (under the store lock).
  void SetChangeHook(std::function<void()> fn);
  // The history lines of the outbox (after sending out any queued ones).
  Result<std::vector<HistoryOutboxEntry>> PendingOutbox();
  // Drops the lines with these outbox ids; other lines (navigation ones too) stay as they were.
  Status RemoveOutboxEntries(const std::vector<int64_t>& ids);
  // Records the data service's revisions per sync id.
  void ApplyServerRevs(const std::map<std::string, int64_t>& revs);
  // The saved pull cursor, trimmed; "" when none.
  std::string PullCursor();
  // On the first sync: one "upsert" line per row that has none pending; answers how many. 0 once
  // bootstrapped.
  Result<int64_t> EnqueueAllHistoryForBootstrap();
  struct ApplyCounts {
    int64_t applied = 0;
    int64_t deleted = 0;
  };
  // Applies pulled records and saves `next_cursor` when not blank. A failing statement ends the run
  // with its error; the records applied before it stay applied.
  Result<ApplyCounts> ApplyRemote(const std::vector<HistoryPulledRecord>& records, const std::string& next_cursor);
  // The rows behind these sync ids (missing ones are left out).
  Result<std::map<std::string, HistorySyncRow>> RowsBySyncId(const std::vector<std::string>& sync_ids);
  // Sets aside pending lines of a record that the data service refused: drops every line of these
  // sync ids from the outbox. The rows stay.
  Status SetAside(const std::set<std::string>& sync_ids);

 private:
  HistoryStore() = default;
  Status init() REQUIRES(mu_);
  Status migrate() REQUIRES(mu_);
  std::string now() const;
  Status checkOpen() const REQUIRES(mu_);
  void warn(const std::string& msg) const REQUIRES(mu_);
  Status pruneLocked(int n) REQUIRES(mu_);
  Result<std::vector<int64_t>> idsLocked(const std::string& cond, const std::vector<std::string>& args) REQUIRES(mu_);
  Result<std::vector<std::string>> imagePathsLocked(const std::string& cond, const std::vector<std::string>& args) REQUIRES(mu_);
  // Removes picture files of the image folder, warning through `logger` (a copy taken under the
  // lock: callers run it after letting the lock go).
  void removeImageFiles(const std::vector<std::string>& paths, const std::shared_ptr<foundation::Logger>& logger) const;
  Status deleteWhereLocked(const std::string& cond, const std::vector<std::string>& args, int64_t* changed) REQUIRES(mu_);
  Status touchLocked(int64_t id) REQUIRES(mu_);
  // Runs `fn` in one transaction; the outbox lines it records are appended once, before the commit,
  // and the picture files it dooms are removed after it. A failing `fn` rolls back and records nothing.
  Status changeLocked(const std::function<Status()>& fn) REQUIRES(mu_);
  // Records lines: into the running change, or appended at once.
  void emitLocked(std::vector<HistoryOutboxEntry> lines) REQUIRES(mu_);
  void markChangedLocked(int64_t id, bool deleted) REQUIRES(mu_);
  void markDeletedLocked(const std::vector<int64_t>& ids) REQUIRES(mu_);
  // Appends the queued lines and then `lines`; on failure everything stays queued (unless `queue`
  // is false, when only the earlier queue stays) and the ids are named in a warning.
  Status appendLocked(std::vector<HistoryOutboxEntry> lines, bool queue) REQUIRES(mu_);
  Result<std::set<std::string>> pendingSyncIdsLocked() REQUIRES(mu_);
  Status applyRemoteLocked(const std::vector<HistoryPulledRecord>& records, const std::set<std::string>& pending,
                           ApplyCounts* counts, std::vector<std::string>* doomed_images) REQUIRES(mu_);
  std::string newSyncId() const;

  // Serialises every operation: the database, the outbox file and the sync state file. Paths and
  // the clock are set once by Open.
  mutable Mutex mu_;
  std::unique_ptr<sqlite::Connection> db_ GUARDED_BY(mu_);
  std::string path_;
  std::string images_dir_;
  int max_keep_ GUARDED_BY(mu_) = 50;
  std::shared_ptr<foundation::Logger> logger_ GUARDED_BY(mu_);
  std::string outbox_path_;
  std::string sync_path_;
  int64_t outbox_seq_ GUARDED_BY(mu_) = 0;
  std::vector<HistoryOutboxEntry> unsent_ GUARDED_BY(mu_);
  std::optional<std::vector<HistoryOutboxEntry>> batch_lines_ GUARDED_BY(mu_);  // set while a change runs
  std::vector<std::string> batch_images_ GUARDED_BY(mu_);
  std::function<void()> on_change_ GUARDED_BY(mu_);
  Clock* clock_ = nullptr;
};

}  // namespace pelora::tool_runtime
