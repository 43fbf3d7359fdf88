/*
 * Turns the stored sites into per-category lists of search items and hands them to the host in one
 * call. A sync run marks the snapshot as changed; the flush at its end builds the groups from the
 * store and passes them to the pusher, which fetches its client at that moment. A successful push
 * or an empty store clears the mark, so a failed push is tried again by the next flush.
 */
#include "tool_runtime/nav/nav_snapshot.h"

#include <map>

#include <fmt/format.h>

#include "foundation/log/logger.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "tool_runtime/nav/nav_store.h"

namespace pelora::tool_runtime::nav {

std::vector<foundation::NavSiteGroup> NavSiteGroups(NavStore& store) {
  std::vector<foundation::NavSiteGroup> groups;
  // Holds positions, not pointers, because groups still grows while sites are assigned. For the
  // same reason empty groups are erased only after the last lookup.
  std::map<int64_t, size_t> at;
  for (const auto& c : store.ListCategories()) {
    at[c.ID] = groups.size();
    groups.push_back({c.ID, c.Name, std::vector<foundation::SearchItem>{}});
  }
  for (const auto& s : store.ListSites(0)) {
    auto it = at.find(s.CategoryID);
    if (it == at.end()) {
      groups.push_back({s.CategoryID, std::string(kUncategorized), std::vector<foundation::SearchItem>{}});
      it = at.emplace(s.CategoryID, groups.size() - 1).first;
    }
    foundation::SearchItem item;
    item.Type = "url";
    item.Provider = "nav";
    item.Title = s.Title;
    item.Subtitle = s.Desc;
    item.Icon = s.Favicon;
    item.Action = "open_url";
    item.Payload = s.URL;
    groups[it->second].Sites->push_back(std::move(item));
  }
  std::erase_if(groups, [](const foundation::NavSiteGroup& g) { return g.Sites->empty(); });
  return groups;
}

Result<int64_t> RPCNavSitesPusher::PushNavSites(const std::string& scope, int64_t category_id,
                                               const std::vector<foundation::NavSiteGroup>& groups) {
  auto client = client_ ? client_() : nullptr;
  if (!client) return Fail("push nav sites: no connection to the host");
  return client->PushNavSites(scope, category_id, groups);
}

Status NavSnapshot::Flush() {
  if (!dirty_) return Ok();
  auto groups = NavSiteGroups(store_);
  if (groups.empty()) {
    dirty_ = false;
    return Ok();
  }
  auto r = pusher_.PushNavSites("all", 0, groups);
  if (!r) {
    if (logger_) logger_->Warn(fmt::format("[Dovrin] nav snapshot push failed: {}", r.error()));
    return Fail(r.error());
  }
  dirty_ = false;
  return Ok();
}

}  // namespace pelora::tool_runtime::nav
