/*
 * Binds the site collection to the page: categories, sites, search, settings, the choice of
 * language model and the import of browser bookmarks. Most handlers fetch the store, make one
 * store call and convert the result to JSON; settings, model and open calls use only the bound
 * parts and work without a store. The import is the long path: it parses the file, optionally lets
 * a model propose categories, then writes the sites one by one between BeginBulk and EndBulk and
 * answers totals.
 */
#include <map>

#include "app/tool/tool_binding.h"
#include "app/tool/tool_services.h"
#include "runtime/text.h"
#include "tool_runtime/nav/nav_classify.h"
#include "tool_runtime/nav/nav_settings.h"
#include "tool_runtime/nav/nav_store.h"

namespace pelora::app::tool {
namespace {

namespace nv = tool_runtime::nav;

OJson SiteJson(const nv::NavSite& s) {
  OJson j = OJson::object();
  j["id"] = s.ID;
  j["category_id"] = s.CategoryID;
  j["title"] = s.Title;
  j["url"] = s.URL;
  j["desc"] = s.Desc;
  j["favicon"] = s.Favicon;
  j["sort"] = s.Sort;
  j["status"] = s.Status;
  j["last_error"] = s.LastError;
  return j;
}

OJson SitesJson(const std::vector<nv::NavSite>& list) {
  OJson out = OJson::array();
  for (const auto& s : list) out.push_back(SiteJson(s));
  return out;
}

OJson SettingsJson(const nv::NavSettings& s) {
  OJson j = OJson::object();
  OJson engines = OJson::array();
  // nlohmann reads a brace list of pairs as an object when each pair starts with a string; the
  // same form builds the other small records below.
  for (const auto& e : s.Engines) engines.push_back(OJson{{"name", e.Name}, {"url", e.URL}});
  j["engines"] = std::move(engines);
  j["check_enabled"] = s.CheckEnabled;
  j["check_interval_days"] = s.CheckIntervalDays;
  j["auto_remove_invalid"] = s.AutoRemoveInvalid;
  return j;
}

}  // namespace

BoundService BindNavService(NavParts parts) {
  // Shared by the handlers, which live longer than this function.
  auto p = std::make_shared<NavParts>(std::move(parts));
  // Looked up at each call, so a store that becomes available later is found without binding
  // again.
  auto store = [p]() -> Result<std::shared_ptr<nv::NavStore>> {
    std::shared_ptr<nv::NavStore> s = p->store ? p->store() : nullptr;
    if (s == nullptr) return Fail("网址库不可用");
    return s;
  };
  return MakeToolService(
      "NavService",
      {
          {"Categories", "",
           [store](const Args&) -> Result<OJson> {
             auto s = TRY(store());
             // One pass over the sites counts for all categories, instead of one listing per
             // category.
             std::map<int64_t, int64_t> counts;
             for (const auto& site : s->ListSites(0)) ++counts[site.CategoryID];
             OJson out = OJson::array();
             for (const auto& c : s->ListCategories()) {
               // Indexing the map yields 0 for a category without sites.
               out.push_back(OJson{{"id", c.ID}, {"name", c.Name}, {"icon", c.Icon}, {"sort", c.Sort}, {"count", counts[c.ID]}});
             }
             return out;
           }},
          {"AddCategory", "s", [store](const Args& a) -> Result<OJson> { return OJson(TRY(TRY(store())->EnsureCategory(a.Str(0)))); }},
          {"RenameCategory", "is",
           [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->RenameCategory(a.Int(0), a.Str(1))); }},
          {"MoveCategory", "ii",
           [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->MoveCategory(a.Int(0), a.Int(1))); }},
          {"DeleteCategory", "i", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->DeleteCategory(a.Int(0))); }},
          {"Sites", "i", [store](const Args& a) -> Result<OJson> { return SitesJson(TRY(store())->ListSites(a.Int(0))); }},
          {"Search", "s", [store](const Args& a) -> Result<OJson> { return SitesJson(TRY(store())->SearchSites(a.Str(0))); }},
          {"AddSite", "isss",
           [store](const Args& a) -> Result<OJson> {
             // The inner TRY leaves when there is no store, the outer one when the store call
             // fails. The last argument is the icon, which only the import has to offer.
             return OJson(TRY(TRY(store())->UpsertSite(a.Int(0), a.Str(1), a.Str(2), a.Str(3), "")));
           }},
          {"UpdateSite", "iiss",
           [store](const Args& a) -> Result<OJson> {
             return Done(TRY(store())->UpdateSite(a.Int(0), a.Int(1), a.Str(2), a.Str(3)));
           }},
          {"MoveSite", "ii", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->MoveSite(a.Int(0), a.Int(1))); }},
          {"DeleteSite", "i", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->DeleteSite(a.Int(0))); }},
          {"Open", "s",
           [p](const Args& a) -> Result<OJson> {
             // Needs the callback but no store.
             if (!p->open_url) return Fail("无法打开网址");
             return Done(p->open_url(a.Str(0)));
           }},
          {"InvalidSites", "", [store](const Args&) -> Result<OJson> { return SitesJson(TRY(store())->ListInvalidSites()); }},
          {"DeleteInvalidSites", "",
           [store](const Args&) -> Result<OJson> { return OJson(TRY(TRY(store())->DeleteInvalidSites())); }},
          {"GetSettings", "", [p](const Args&) -> Result<OJson> { return SettingsJson(nv::LoadNavSettings(p->plugin_dir)); }},
          {"SaveSettings", "o",
           [p](const Args& a) -> Result<OJson> {
             const Json& o = a.Obj(0);
             // Saved values are the base: a key that is absent or of another type changes nothing.
             nv::NavSettings s = nv::LoadNavSettings(p->plugin_dir);
             if (auto it = o.find("engines"); it != o.end() && it->is_array()) {
               // A given array replaces the whole list, so an empty array removes every engine.
               // Entries that are not objects are dropped, and a missing name or url becomes "".
               s.Engines.clear();
               for (const auto& e : *it) {
                 if (!e.is_object()) continue;
                 s.Engines.push_back({e.value("name", std::string()), e.value("url", std::string())});
               }
             }
             if (auto it = o.find("check_enabled"); it != o.end() && it->is_boolean()) s.CheckEnabled = it->get<bool>();
             // Only whole numbers count: 7 is taken, 7.5 leaves the saved interval.
             if (auto it = o.find("check_interval_days"); it != o.end() && it->is_number_integer()) {
               s.CheckIntervalDays = it->get<int64_t>();
             }
             if (auto it = o.find("auto_remove_invalid"); it != o.end() && it->is_boolean()) {
               s.AutoRemoveInvalid = it->get<bool>();
             }
             TRY(nv::SaveNavSettings(p->plugin_dir, s));
             // Loaded again, so the page sees the settings as the loader reads them back.
             return SettingsJson(nv::LoadNavSettings(p->plugin_dir));
           }},
          {"Models", "",
           [p](const Args&) -> Result<OJson> {
             OJson out = OJson::array();
             for (const auto& m : nv::ListNavLLMOptions(p->llm)) {
               out.push_back(OJson{{"id", m.ID}, {"name", m.Name}, {"model", m.Model}, {"is_default", m.IsDefault}});
             }
             return out;
           }},
          {"ChosenModel", "", [p](const Args&) -> Result<OJson> { return OJson(nv::LoadNavLLMChoice(p->llm)); }},
          {"ChooseModel", "s", [p](const Args& a) -> Result<OJson> { return Done(nv::SaveNavLLMSettings(p->llm, a.Str(0))); }},
          {"ImportBookmarks", "sb",
           [p, store](const Args& a) -> Result<OJson> {
             auto s = TRY(store());
             const auto folders = nv::ParseNetscapeBookmarks(a.Str(0));
             // A file without a single link ends here, before a model is asked or the store is
             // touched.
             size_t total = 0;
             for (const auto& f : folders) total += f.Items.size();
             if (total == 0) return Fail("书签文件中没有可导入的网址");
             std::vector<std::string> categories;
             int64_t ai_count = 0;
             bool fallback = false;
             if (a.Bool(1)) {
               // With the model option on, a missing model fails the import before anything is
               // written; it does not fall back to folder names.
               auto model = nv::ResolveNavLLM(p->llm);
               if (!model) return Fail("未配置可用的对话模型，无法智能分类");
               auto r = nv::NavClassifyWithAI(*model, folders, nullptr, {.logger = p->llm.logger});
               categories = std::move(r.Categories);
               ai_count = r.AICount;
               fallback = r.Fallback;
             }
             std::map<std::string, int64_t> per_category;
             int64_t imported = 0;
             // Runs over all items across folders, because the model's categories form one flat
             // list in that order. With two items in the first folder, the first item of the
             // second folder has index 2.
             size_t i = 0;
             // A Status is true while it holds no error, so `if (first_error)` below means none is
             // recorded yet and only the first one is kept.
             Status first_error = Ok();
             // Must be paired with EndBulk. The loop therefore uses `continue` on errors; a TRY or
             // return inside it would skip the end.
             s->BeginBulk();
             for (const auto& f : folders) {
               for (const auto& item : f.Items) {
                 // Empty when no model was asked or its list is shorter than the items.
                 std::string cat = i < categories.size() ? categories[i] : std::string();
                 // Advanced before any `continue`, or one failed item would shift the categories
                 // of all later ones.
                 ++i;
                 // Order of choice: the model's category, then the trimmed folder name, then one
                 // derived from the URL. A model answer of only blanks counts as none.
                 if (text::TrimSpace(cat).empty()) cat = std::string(text::TrimSpace(f.Name));
                 if (cat.empty()) cat = nv::NavDomainCategory(item.URL);
                 auto cid = s->EnsureCategory(cat);
                 if (!cid) {
                   if (first_error) first_error = Fail(cid.error());
                   continue;
                 }
                 auto id = s->UpsertSite(*cid, item.Title, item.URL, "", item.Icon);
                 if (!id) {
                   if (first_error) first_error = Fail(id.error());
                   continue;
                 }
                 // Counts successful store calls, so a URL that appears twice in the file counts
                 // twice.
                 ++imported;
                 ++per_category[cat.empty() ? std::string(nv::kUncategorized) : cat];
               }
             }
             s->EndBulk();
             // An error is answered only if nothing was stored. With 10 links and 3 failures the
             // call succeeds with total 10 and imported 7, and the recorded error is dropped.
             if (imported == 0 && !first_error) return std::unexpected<Error>(first_error.error());
             OJson cats = OJson::object();
             for (const auto& [k, v] : per_category) cats[k] = v;
             return OJson{{"total", total},     {"imported", imported}, {"ai_count", ai_count},
                          {"fallback", fallback}, {"categories", std::move(cats)}};
           }},
      });
}

}  // namespace pelora::app::tool
