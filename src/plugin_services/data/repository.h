// The plugin data store `app.db`: five entity tables of plugin records, their long texts, the search
// projection of notes, to-dos and links, push receipts, a log of conflicts and a meta table.
//
// Push writes one batch of one plugin and entity in one transaction, merging each record with the
// stored copy by update time and revision, logging conflicts, keeping the projection in step and
// writing an idempotency receipt (a repeated key answers the first result). Pull pages a plugin's
// records by the store's write stamp (cursor = base64url of "<synced_at>\x1f<gid>") or picks them by
// local id, tombstones included. Ack deletes receipts.
//
// The write stamp ("synced_at", UTC with nine fraction digits) never goes backwards: each push stamps
// the later of now and the newest stamp in the store plus 1 ns, so rows written after the clock was
// set back still sort after every cursor already handed out.
//
// Table names come only from the fixed entity table; every value is bound. A record's meta is stored
// as the bytes the plugin sent.
//
// Thread safety: one connection, behind one lock that every write, every pull and every search takes
// for its whole duration. Safe for concurrent use; Close waits for the operation in progress.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/sqlite.h"
#include "plugin_services/data/models.h"
#include "plugin_services/data/times.h"
#include "storage/fts/plugin_ports.h"

namespace pelora::plugin_services {

struct RepositoryOptions {
  int64_t capacity = 20000;    // rows of one plugin in one entity table, tombstones included
  size_t max_pull_ids = 100;   // local ids in one pick
  int64_t default_page = 200;  // page when the limit is below 1
  int64_t max_page = 500;
  Clock* clock = nullptr;      // stamps; the real clock when null
  // SQLite's quick check at open (a damaged store then fails the open with a corruption code).
  bool quick_check = true;
};

// The reason every conflict carries.
inline constexpr std::string_view kConflictReason = "updated_at 与 rev 相同但内容不同";

class Repository final : public storage::PluginItemQuerier {
 public:
  // Opens or creates the store at `path`: creates the folder ("create data directory: ..."), opens
  // the file in WAL mode ("open app.db: ..."), creates what the schema lacks ("create app.db schema:
  // ...") and rewrites old write stamps once ("normalize synced_at: ..."). Errors carry no code.
  static Result<std::unique_ptr<Repository>> Open(const std::string& path, RepositoryOptions options = {});

  ~Repository() override;

  // Closes the database after the operation in progress; later operations fail with code 40005.
  Status Close();

  // The batch of a push, already validated and normalised (models.h). Answers the result and whether
  // it was replayed from an earlier receipt. Errors: 42905 "unknown entity %q", "idempotency key %q
  // 已被其他插件/实体占用"; 42901 when new rows would pass the capacity; 40005 for database failures.
  // A failure writes nothing.
  Result<std::pair<PushResult, bool>> Push(const PushRequest& req);

  // A page by cursor, or the rows of the given local ids. Errors: 42905 "unknown entity %q", "invalid
  // pull cursor"; 42902 "%d local ids exceeds limit %d"; 40005 for database failures.
  Result<PullResult> Pull(const PullRequest& req);

  // Deletes receipts of the plugin (and entity, when named): by keys, else those created before
  // `Before` (compared as instants), else all. Errors: 42905 "invalid before time %q: ..."; 40005.
  Result<AckResult> Ack(const AckRequest& req);

  // ---- search projection (search_projection.cpp) ----

  // Adds or replaces items a plugin pushed directly (keyed by their trimmed payload); blank payloads
  // are passed over. Answers the rows written. Error: "sync plugin search items: empty plugin id".
  Result<int64_t> SyncPluginSearchItems(std::string_view plugin_id, const std::vector<foundation::SearchItem>& items);
  // Removes every projection row of the plugin. Error: "clear plugin search items: empty plugin id".
  Status ClearPluginSearchItems(std::string_view plugin_id);
  // Items moved over once: only into an empty projection (else 0); items need a provider and payload.
  Result<int64_t> ImportLegacySearchItems(const std::vector<foundation::SearchItem>& items);
  // Rewrites the whole projection from the live notes, to-dos and links, as pushes write it, in one
  // transaction; items pushed directly (no record behind them) go. The rows are read under the same
  // lock as the rewrite, so a push cannot land between them and lose its row. Answers the records that
  // gave a row. Errors: "clear plugin search items: ...", the loading's and the writes' errors; a
  // failure changes nothing.
  Result<int64_t> RebuildSearchProjection();
  // The projection's items matching `query` (the full-text index's plugin-item query).
  Result<std::vector<foundation::SearchItem>> SearchPluginItems(std::string_view query, int limit);

  // storage::PluginItemQuerier: runs `fn` on the connection under the store's lock.
  Status WithReadConnection(const std::function<Status(sqlite::Connection&)>& fn) override;

  const std::string& Path() const { return path_; }

 private:
  Repository(std::string path, std::unique_ptr<sqlite::Connection> db, RepositoryOptions options);
  Clock& clock() const;
  // The next write stamp: later than every stamp handed out before.
  std::string nextSyncStamp() REQUIRES(mu_);

  std::string path_;
  RepositoryOptions options_;
  pelora::Mutex mu_;  // held for a whole push, pull, ack or search
  std::unique_ptr<sqlite::Connection> db_ GUARDED_BY(mu_);
  SysNanos last_stamp_ GUARDED_BY(mu_) {};
};

// The pull cursor of a row: base64url without padding of "<synced_at>\x1f<gid>".
std::string EncodePullCursor(std::string_view synced_at, std::string_view gid);
// Its two parts; an error for anything else (padding, other alphabet, no separator, empty time).
Result<std::pair<std::string, std::string>> DecodePullCursor(std::string_view cursor);

}  // namespace pelora::plugin_services
