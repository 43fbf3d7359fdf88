// The tools' answers to the host's unified search: navigation sites and knowledge-base notes.
#include <algorithm>

#include "runtime/text.h"
#include "tool_runtime/mgmt/mgmt_server.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime::mgmt {

Result<std::vector<foundation::SearchItem>> NavAppSearch(Runtime& rt, const std::string& q, int limit) {
  std::vector<foundation::SearchItem> out;
  auto store = rt.Nav();
  if (!store) return out;
  // Sites the link check found dead (status 1) are left out; the store stops at `limit`.
  for (auto& [score, s] : store->SearchSitesTop(q, static_cast<size_t>(std::max(limit, 0)), 1)) {
    foundation::SearchItem item;
    item.Type = "url";
    item.Provider = "nav";
    const std::string_view title = text::TrimSpace(s.Title);
    item.Title = title.empty() ? s.URL : std::string(title);
    item.Subtitle = s.URL;
    item.Icon = s.Favicon;
    item.Action = "open_url";
    item.Payload = s.URL;
    item.Score = static_cast<double>(score) / 100.0;
    out.push_back(std::move(item));
  }
  return out;
}

Result<std::vector<foundation::SearchItem>> NotesAppSearch(Runtime& rt, const std::string& q, int limit) {
  std::vector<foundation::SearchItem> out;
  auto store = rt.Notes();
  if (!store) return out;
  // Only notes the user put in a knowledge base are searchable from the host; trashed and archived
  // ones never are.
  auto notes = TRY(store->ListKBMeta(q, limit));
  for (const notes::NoteItem& n : notes) {
    foundation::SearchItem item;
    item.Type = "note";
    item.Provider = "notes";
    const std::string_view title = text::TrimSpace(n.title);
    item.Title = title.empty() ? std::string(notes::kUntitled) : std::string(title);
    item.Subtitle = n.excerpt;
    item.Action = "open_note";
    item.Payload = n.id;
    out.push_back(std::move(item));
  }
  return out;
}

AppSearchProvider AppSearchProviderFor(std::string_view internal_id) {
  if (internal_id == "nav") return &NavAppSearch;
  if (internal_id == "notes") return &NotesAppSearch;
  return nullptr;
}

}  // namespace pelora::tool_runtime::mgmt
