// The navigation-site store: the web links that the navigation plugin ("nav") keeps in categories
// and pushes to the host. The last pushed collection is held in memory and in the snapshot file
// "nav_sites.json", and a keyword search over its links gives the search service non-file result
// items.
//
// Every stored site is normalised: type "url", provider "nav", action "open_url", score 1; the link
// (payload) trimmed, at most 2048 characters and unique within its category regardless of case; the
// title (the link when empty), subtitle and icon trimmed and at most 2048 characters each. At most
// 20000 sites are taken per push and per loaded file.
//
// The snapshot file is written whole to "<file>.tmp" with owner-only permissions and moved over the
// file in one step, so a failed write leaves the old file as it was. A damaged file found at start
// is moved aside as "<file>.corrupt-<local time>" (the five newest are kept) and the store starts
// empty, so the next push does not overwrite what the damaged file still held.
//
// Safe for concurrent use. Replacements run one at a time (a category replacement always starts
// from the latest collection); searches never wait for a replacement's file write: they work on the
// list they took, which a replacement swaps as a whole.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "search/navsite/nav_site_sink.h"
#include "search/ports/nav_sites.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::search {

// Sites per push and per loaded file.
inline constexpr size_t kMaxNavSites = 20000;
// Characters kept of a link, title, subtitle and icon.
inline constexpr size_t kMaxNavFieldChars = 2048;
// Name of a category pushed without one.
inline constexpr std::string_view kUncategorized = "未分类";
// Moved-aside damaged snapshots kept.
inline constexpr size_t kNavCorruptKept = 5;

// One category as held and stored.
struct NavSiteCategory {
  int64_t ID = 0;
  std::string Name;
  std::string UpdatedAt;  // RFC 3339 with up to nine fractional digits and the local offset
  std::vector<foundation::SearchItem> Sites;

  bool operator==(const NavSiteCategory&) const = default;
};

class NavSiteStore final : public search::NavSiteSink, public NavSiteSearcher {
 public:
  // An empty store over the snapshot file `path` (nothing is read until Load). `logger` may be null
  // (nothing is logged); `clock` gives the times written (the real clock when null; it must outlive
  // the store).
  static std::shared_ptr<NavSiteStore> NewNavSiteStore(std::string path, std::shared_ptr<foundation::Logger> logger,
                                                       Clock* clock = nullptr);

  // Replaces the collection (or one category when the trimmed scope is "category" and the id is
  // above 0), writes the snapshot file, swaps the new list in, calls the change callback and answers
  // the number of sites held. Errors, with memory and file unchanged: "站点快照为空" (no site left
  // after normalising), "站点数量超过上限 20000", "推送数据与目标分类不匹配" (several groups pushed
  // for one category, none with its id), "序列化快照失败: <cause>", "创建数据目录失败: <cause>",
  // "写入快照失败: <cause>", "替换快照失败: <cause>".
  Result<int64_t> ReplaceNavSites(std::string_view scope, int64_t category_id,
                                  const std::vector<foundation::NavSiteGroup>& groups) override;

  // Reads the snapshot file at start. A missing file leaves the store empty silently; an unreadable
  // one is logged; a damaged one is logged, moved aside and ignored. Never fails.
  void Load();

  // The sites matching every blank-separated term of `query` (case-insensitively) in their title,
  // link or subtitle, best first, each a copy scored in (0, 1]; equal scores keep the collection's
  // order. Empty for a query without terms. A limit of 0 or less means no limit.
  std::vector<foundation::SearchItem> Search(std::string_view query, int limit) override;

  // The number of sites held (duplicates across categories counted once).
  int64_t Count() override;
  // The snapshot file.
  const std::string& Path() const { return path_; }
  // Sets the function called after every successful replacement (outside the lock); may be empty.
  void SetOnChange(std::function<void()> fn);

  // The categories held, in order (for tests and the status report).
  std::vector<NavSiteCategory> Categories();

 private:
  // A site of the searched list with its lower-cased fields worked out once per change.
  struct Entry {
    foundation::SearchItem item;
    std::string title;
    std::string payload;
    std::string subtitle;
  };
  using EntryList = std::vector<Entry>;

  NavSiteStore(std::string path, std::shared_ptr<foundation::Logger> logger, Clock& clock);

  Status writeSnapshot(const std::vector<NavSiteCategory>& cats);
  static std::shared_ptr<const EntryList> flatten(const std::vector<NavSiteCategory>& cats);
  void keepDamagedAside();
  std::string nowText() const;

  const std::string path_;
  const std::shared_ptr<foundation::Logger> logger_;
  Clock& clock_;

  std::mutex replace_mu_;  // one replacement (and one writer of the temporary file) at a time

  SharedMutex mu_;
  std::vector<NavSiteCategory> cats_ GUARDED_BY(mu_);
  std::shared_ptr<const EntryList> items_ GUARDED_BY(mu_);
  std::function<void()> on_change_ GUARDED_BY(mu_);
};

// The sites of one group normalised (see the file comment); order kept, first of equal links wins.
std::vector<foundation::SearchItem> NormalizeNavSites(const std::vector<foundation::SearchItem>& sites);

}  // namespace pelora::search
