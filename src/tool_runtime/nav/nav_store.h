// The navigation tool's store: the user's websites ("sites") in categories, held in memory and
// persisted whole as "cache.json" (indented JSON, written through "cache.json.tmp" with the previous
// file kept as "cache.json.bak"). Every change of a site or category becomes a change record in the
// JSON-lines outbox "outbox.jsonl" of the same folder, which the clipboard history store shares (each
// store reads only its own lines: navigation records carry "entity" "link" or "link_category").
//
// Outside bulk mode every change rewrites "cache.json" and appends its records, forced to the disk,
// before it returns; between BeginBulk and the outermost EndBulk changes stay in memory and go out in
// one write. A failed flush is returned after the change was made in memory; its records stay pending
// for the next flush. UpsertSite and UpdateSite, the calls a user makes one bookmark at a time, are
// the exception: they answer once their records and one line of "cache.json.journal" (the changed
// site) are forced to the disk, and a saver thread rewrites "cache.json" behind them, once for the
// changes of 50 ms. Opening applies the journal's lines that the file does not hold yet, so a process
// killed after the answer loses nothing.
//
// The sync side (pending records, acknowledgements, pull cursors, applying pulled records, pruning
// to the 500 most recently changed sites plus those with unsent changes) is in the same class.
//
// Addresses are stored as given: they come from the user, bookmark files and pulled records, and
// whoever opens one must check its scheme.
//
// Thread safety: one lock serialises every change; searches, lists and lookups share it with each
// other (a search of 20,000 sites runs on every keystroke, from several connections at once). Lists
// and lookups hand out copies. The change hook runs under that lock and must not call the store.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <set>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_map>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}

namespace pelora::tool_runtime::nav {

inline constexpr int64_t kMaxSites = 20000;
inline constexpr size_t kKeptSites = 500;
inline constexpr std::string_view kUncategorized = "未分类";

struct NavCategory {
  int64_t ID = 0;
  std::string Name;
  std::string Icon;
  int64_t Sort = 0;
  bool operator==(const NavCategory&) const = default;
};

struct NavSite {
  int64_t ID = 0;
  int64_t CategoryID = 0;
  std::string Title, URL, Desc, Favicon;
  int64_t Sort = 0;
  std::string CreatedAt;
  int64_t Status = 0;  // 1: the link check found the link invalid
  std::string CheckedAt, LastError;
  bool operator==(const NavSite&) const = default;
};

struct NavOutboxPayload {
  std::string title, body, tags;
  std::string meta;  // raw JSON object text
  std::string created_at, updated_at;
};

// One change record, one outbox line.
struct NavOutboxEntry {
  int64_t id = 0;
  std::string op;      // "upsert" or "delete"
  std::string entity;  // "link" or "link_category"
  std::string local_id;
  NavOutboxPayload payload;
  int64_t rev = 0;
  std::string ts;
};

// The outbox line of `e` (keys in field order, empty payload members left out) and its reading; a
// line without "entity" is not a navigation record.
std::string EncodeOutboxLine(const NavOutboxEntry& e);
bool DecodeOutboxLine(std::string_view line, NavOutboxEntry* out);

// A record pulled from the data service.
struct NavPulledRecord {
  std::string local_id, title, body;
  std::string meta;  // raw JSON
  int64_t rev = 0;
  bool deleted = false;
  std::string created_at, updated_at;
};

// The whole persisted state ("cache.json").
struct NavCacheFile {
  int64_t version = 1;
  int64_t category_seq = 0, site_seq = 0, outbox_seq = 0;
  std::vector<NavCategory> categories;
  std::vector<NavSite> sites;
  std::map<std::string, int64_t> revs;
  std::map<std::string, std::string> created_at, updated_at;
  std::map<std::string, int64_t> server_rev;
  std::map<std::string, std::string> pull_cursors;
  int64_t remote_max_site_id = 0, remote_max_category_id = 0;
  std::string saved_at;
};
// "cache.json" text: indented by two blanks, keys in the order above, empty maps and zero remote
// maxima left out, empty lists written as [].
std::string EncodeCacheFile(const NavCacheFile& f);

// Makes the same text as EncodeCacheFile, taking each site's element and each record map member
// over from its previous text when what it was made from is unchanged: outside bulk mode every change
// rewrites a file of up to 20,000 sites and three maps of as many keys, of which it changed a few.
class NavCacheEncoder {
 public:
  // The text of `f`, valid until the next call.
  std::string_view Encode(const NavCacheFile& f);

 private:
  struct Entry {
    NavSite site;  // the site as its element in `prev_` shows it
    size_t off = 0, len = 0;
    uint64_t seen = 0;  // the pass that wrote the element
  };
  template <class V>
  struct Item {
    std::string key;
    V value;
    size_t off = 0, len = 0;
  };
  std::string_view encode(const NavCacheFile& f);
  template <class V>
  void mapText(std::string& o, std::string_view key, const std::map<std::string, V>& m, std::vector<Item<V>>& items);

  std::unordered_map<int64_t, Entry> sites_;
  std::vector<Item<int64_t>> revs_, server_rev_;
  std::vector<Item<std::string>> created_at_, updated_at_, pull_cursors_;
  std::vector<Item<int64_t>> spare_int_;  // room for the next list of each kind
  std::vector<Item<std::string>> spare_text_;
  std::string prev_, cur_;  // the last text, and the buffer the next one is written into
  uint64_t pass_ = 1;         // above 0, so that a new entry (seen 0) never passes for the last pass's
};

// Reads a cache text (null lists and maps read as empty); an error for text that is not one.
Result<NavCacheFile> DecodeCacheFile(std::string_view text);

// One line of "cache.json.journal": what one UpsertSite or UpdateSite changed, appended and forced to
// the disk before the call answers, so that "cache.json" itself can be rewritten after the answer. A
// line counts when its `seq` (the outbox sequence after the change) is above the loaded file's.
struct NavJournalEntry {
  int64_t seq = 0, site_seq = 0;
  NavSite site;
  int64_t rev = 0;  // the site's record revision, and its record times
  std::string created_at, updated_at;
  bool operator==(const NavJournalEntry&) const = default;
};
std::string EncodeJournalLine(const NavJournalEntry& e);
bool DecodeJournalLine(std::string_view line, NavJournalEntry* out);

struct NavStoreOptions {
  Clock* clock = nullptr;  // nullptr: the real clock
  std::shared_ptr<foundation::Logger> logger;
};

class NavStore {
 public:
  // Opens the store in `folder` (created when missing): loads "cache.json" (else "cache.json.bak",
  // else starts empty, moving a damaged "cache.json" aside as "cache.json.corrupt-<unix seconds>"),
  // imports an older "nav.db" when nothing loaded, and raises the outbox sequence past the outbox's
  // records. Errors: the folder cannot be made; the flush after an import fails.
  static Result<std::unique_ptr<NavStore>> Open(const std::string& folder, NavStoreOptions options = {});
  ~NavStore();

  const std::string& Path() const { return cache_path_; }
  const std::string& OutboxPath() const { return outbox_path_; }
  // Flushes; the store stays usable.
  Status Close();
  // Returns once "cache.json" holds every change that UpsertSite and UpdateSite have answered (they
  // answer once their change is in the journal; the file is rewritten behind them), or its rewrite
  // was tried and failed (the journal still holds the changes).
  void WaitSaved();

  // ---- Categories ----

  // The id of the category named `name` (trimmed; blank: "未分类"), created when missing.
  Result<int64_t> EnsureCategory(const std::string& name);
  std::vector<NavCategory> ListCategories();
  Status RenameCategory(int64_t id, const std::string& name);
  Status UpdateCategoryIcon(int64_t id, const std::string& icon);
  // Moves to `index` (clamped) and renumbers every category 1..n, each with a record.
  Status MoveCategory(int64_t id, int64_t index);
  // Removes the category and its sites.
  Status DeleteCategory(int64_t id);

  // ---- Sites ----

  // Adds a site, or updates the site with the same URL wherever it is (keeping its position and
  // creation time); answers its id. Refusals: "网址不能为空", "分类不存在: <id>", "书签数量已达上限 20000".
  Result<int64_t> UpsertSite(int64_t category_id, const std::string& title, const std::string& url,
                             const std::string& desc, const std::string& favicon);
  // The sites of a category (0 or less: all), by position.
  std::vector<NavSite> ListSites(int64_t category_id);
  // Sites matching `query` by title, address or description, best first; a blank query lists all.
  std::vector<NavSite> SearchSites(const std::string& query);
  // The first `limit` sites of SearchSites(query) whose check status is not `skip_status`, each with
  // its score, without copying or ordering the rest (the unified search wants a handful of 20,000).
  // A blank query lists the sites by position.
  std::vector<std::pair<int, NavSite>> SearchSitesTop(const std::string& query, size_t limit, int64_t skip_status);
  Result<NavSite> GetSite(int64_t id);
  Status UpdateSite(int64_t id, int64_t category_id, const std::string& title, const std::string& desc);
  Status MoveSite(int64_t id, int64_t index);
  Status DeleteSite(int64_t id);
  int64_t CountSites();
  std::vector<NavSite> ListInvalidSites();
  // Records a link check (no change record).
  Status SetSiteCheck(int64_t id, int64_t status, const std::string& last_error);
  int64_t CountInvalidSites();
  Result<int64_t> DeleteInvalidSites();

  void BeginBulk();
  void EndBulk();

  // ---- Sync ----

  // Called after change records reached the outbox (once per bulk, at its end); pulled records
  // make none. Null removes the hook.
  void SetChangeHook(std::function<void()> fn);
  Result<std::vector<NavOutboxEntry>> PendingOutbox();
  Status RemoveOutboxEntries(const std::vector<int64_t>& ids);
  void ApplyServerRevs(const std::string& entity, const std::map<std::string, int64_t>& revs);
  std::string PullCursor(const std::string& entity);
  struct ApplyCounts {
    int64_t applied = 0, deleted = 0;
  };
  Result<ApplyCounts> ApplyRemote(const std::string& entity, const std::vector<NavPulledRecord>& records,
                                  const std::string& next_cursor);
  Status PruneCache();
  // Drops every pending record of these keys ("link:12"), records the service refused.
  Status SetAside(const std::string& entity, const std::set<std::string>& local_ids);

  // A copy of the whole state, for tests and the snapshot push.
  NavCacheFile Snapshot();

 private:
  NavStore() = default;
  std::string now() const;
  void loadCacheLocked() REQUIRES(mu_);
  void normalizeLocked() REQUIRES(mu_);
  Status writeCacheLocked() REQUIRES(mu_);
  // The two halves of writeCacheLocked: "cache.json.tmp" written and synced, then put in place.
  Status writeCacheTmpLocked() REQUIRES(mu_);
  Status placeCacheLocked() REQUIRES(mu_);
  Status flushLocked() REQUIRES(mu_);
  Status persistLocked() REQUIRES(mu_);
  // persistLocked for a change of the one site `s` (its record just made): the records and a journal
  // line forced to the disk, "cache.json" left to the saver thread. Falls back to flushLocked when
  // either append fails.
  Status persistSiteLocked(const NavSite& s) REQUIRES(mu_);
  // Starts the outbox append of the pending records on another thread, or runs it here.
  std::future<Status> startAppendLocked() REQUIRES(mu_);
  void finishAppendLocked(const Status& appended) REQUIRES(mu_);
  Status appendJournalLocked(const NavJournalEntry& e) REQUIRES(mu_);
  // Applies the journal's lines newer than the loaded state; writes "cache.json" when any applied.
  void replayJournalLocked() REQUIRES(mu_);
  // Notes that "cache.json" now holds the state of `gen` up to outbox sequence `seq`; empties the
  // journal when it holds nothing newer.
  void markPlacedLocked(uint64_t gen, int64_t seq) REQUIRES(mu_);
  Status placeFileLocked(const std::string& from) REQUIRES(mu_);
  void noteSiteForSaverLocked(int64_t id) REQUIRES(mu_);
  void copyForSaverLocked() REQUIRES(mu_);
  void saverLoop();
  void saveOnce();
  Result<bool> importLegacyNavDBLocked() REQUIRES(mu_);
  int64_t nextCategoryIdLocked() REQUIRES(mu_);
  int64_t nextSiteIdLocked() REQUIRES(mu_);
  NavCategory* categoryLocked(int64_t id) REQUIRES(mu_);
  NavSite* siteLocked(int64_t id) REQUIRES_SHARED(mu_);
  std::string categoryNameLocked(int64_t id) REQUIRES(mu_);
  int64_t ensureCategoryLocked(const std::string& name, bool* created) REQUIRES(mu_);
  void touchCategoryLocked(const NavCategory& c) REQUIRES(mu_);
  void touchSiteLocked(const NavSite& s, const std::string& category_name) REQUIRES(mu_);
  void enqueueDeleteLocked(const std::string& entity, int64_t id) REQUIRES(mu_);
  std::vector<NavSite> sortedSitesLocked(int64_t category_id) const REQUIRES_SHARED(mu_);
  Result<std::set<std::string>> pendingKeysLocked() REQUIRES(mu_);
  Result<std::vector<NavOutboxEntry>> readOutboxLocked() REQUIRES(mu_);
  void pruneLocked(const std::set<std::string>& pending) REQUIRES(mu_);
  void dropMetaLocked(const std::string& key) REQUIRES(mu_);
  void warn(const std::string& msg) const;
  void rebuildIndexLocked() REQUIRES(mu_);

  // Every operation that may change anything takes the lock through a ChangeLock, which marks the
  // search rows stale; read-only operations share it.
  class SCOPED_CAPABILITY ChangeLock {
   public:
    explicit ChangeLock(NavStore& s) ACQUIRE(s.mu_) : mu_(s.mu_) {
      mu_.lock();
      ++s.change_gen_;
    }
    ~ChangeLock() RELEASE() { mu_.unlock(); }
    ChangeLock(const ChangeLock&) = delete;
    ChangeLock& operator=(const ChangeLock&) = delete;

   private:
    pelora::SharedMutex& mu_;
  };
  pelora::SharedMutex mu_;
  uint64_t change_gen_ GUARDED_BY(mu_) = 1;
  // Set by Open before the store is shared, never changed after.
  std::string folder_, cache_path_, outbox_path_;
  NavCacheFile state_ GUARDED_BY(mu_);
  NavCacheEncoder encoder_ GUARDED_BY(mu_);
  int bulk_ GUARDED_BY(mu_) = 0;
  std::vector<NavOutboxEntry> pending_ GUARDED_BY(mu_);
  // Lookups for UpsertSite, which a bookmark import calls 20,000 times: the site of each URL and the
  // largest position per category. Rebuilt on the next UpsertSite after anything else changed the
  // site list (`index_dirty_`).
  std::unordered_map<std::string, int64_t> url_index_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, int64_t> max_sort_ GUARDED_BY(mu_);
  std::unordered_map<int64_t, size_t> site_at_ GUARDED_BY(mu_);
  bool index_dirty_ GUARDED_BY(mu_) = true;
  // Lower-cased copies of what a search compares, per site id, each kept beside the text it was made
  // from: a search lower-cased three texts of every site, most through ICU, on every keystroke. An
  // entry whose source differs from the site's text now is made again, so no change can leave it stale.
  struct LoweredField {
    std::string source, lower;
  };
  struct LoweredSite {
    LoweredField name, url, desc;
  };
  std::unordered_map<int64_t, LoweredSite> lowered_ GUARDED_BY(mu_);
  static std::string_view loweredField(LoweredField& f, std::string_view source);
  // The lowered name, address and description of every site, in store order, in one buffer: a search
  // reads them front to back under the shared lock instead of looking each site up and checking its
  // texts. Valid while `rows_gen_` equals `change_gen_`; rebuilt from `lowered_` (which lowers only the
  // texts that changed) by the first search after a change.
  struct SearchRow {
    size_t off;
    size_t name_len, url_len, desc_len;
  };
  std::string row_text_ GUARDED_BY(mu_);
  std::vector<SearchRow> rows_ GUARDED_BY(mu_);
  uint64_t rows_gen_ GUARDED_BY(mu_) = 0;
  void rebuildSearchRowsLocked() REQUIRES(mu_);
  // Calls `f` with the lock held (shared when the rows are current) and the rows current.
  template <class F>
  auto withSearchRows(F&& f);
  // Each site's index in the store and its score above 0, in store order, skipping `skip_status`
  // when `skip` is set.
  void scoreRowsLocked(std::string_view lower_query, bool skip, int64_t skip_status,
                       std::vector<std::pair<int, size_t>>& out) const REQUIRES_SHARED(mu_);
  Clock* clock_ = nullptr;
  std::shared_ptr<foundation::Logger> logger_;
  std::function<void()> on_change_ GUARDED_BY(mu_);

  // The journal and the saver. `journaled_gen_` is the change generation of the last change that only
  // the journal holds; `placed_gen_` that of the state "cache.json" holds. The saver encodes under
  // `mu_`, writes and syncs "cache.json.new" without it, and renames it into place under `mu_` again
  // when no newer state was placed meanwhile.
  std::string journal_path_;
  uint64_t journaled_gen_ GUARDED_BY(mu_) = 0;
  uint64_t placed_gen_ GUARDED_BY(mu_) = 0;
  int64_t journal_seq_ GUARDED_BY(mu_) = 0;  // seq of the journal's last line; 0: the journal is empty
  bool journal_exists_ GUARDED_BY(mu_) = false;
  // The saver's copy of the state, made under `mu_`, read by the saver alone without it. While
  // `saver_copy_valid_`, it equals the state of generation `tracked_gen_` apart from the sites in
  // `saver_dirty_` (journaled changes since the copy).
  NavCacheFile saver_state_;
  NavCacheEncoder saver_encoder_;  // the saver thread's own
  bool saver_copy_valid_ GUARDED_BY(mu_) = false;
  uint64_t tracked_gen_ GUARDED_BY(mu_) = 0;
  std::vector<int64_t> saver_dirty_ GUARDED_BY(mu_);
  pelora::Mutex saver_mu_;
  std::condition_variable saver_cv_;
  bool saver_due_ GUARDED_BY(saver_mu_) = false;
  bool saver_stop_ GUARDED_BY(saver_mu_) = false;
  bool saver_hurry_ GUARDED_BY(saver_mu_) = false;  // WaitSaved: no waiting for more changes
  uint64_t saver_done_gen_ GUARDED_BY(saver_mu_) = 0;  // the newest journaled generation a save has tried
  std::thread saver_;  // started by the first journaled change, under `mu_`
};

// ---- Pure pieces, exposed for tests ----

// The search score of a site for a lower-cased query (100, 90, 80, 60, 40 or 0).
int NavSiteSearchScore(const NavSite& s, std::string_view lower_query);
// The last line of the trimmed body that begins with "http://" or "https://", trimmed.
std::string NavURLFromBody(std::string_view body);
std::string NavDescFromBody(std::string_view body, std::string_view url);

}  // namespace pelora::tool_runtime::nav
