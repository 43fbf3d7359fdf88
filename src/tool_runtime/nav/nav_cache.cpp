// The file forms of the navigation store: "cache.json" and the outbox lines.
#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"
#include "tool_runtime/nav/nav_store.h"

namespace pelora::tool_runtime::nav {
namespace {
using OJ = nlohmann::ordered_json;

OJ categoryJson(const NavCategory& c) {
  OJ j = OJ::object();
  json::Put(j, "id", c.ID);
  json::Put(j, "name", c.Name);
  json::Put(j, "icon", c.Icon);
  json::Put(j, "sort", c.Sort);
  return j;
}

OJ siteJson(const NavSite& s) {
  OJ j = OJ::object();
  json::Put(j, "id", s.ID);
  json::Put(j, "category_id", s.CategoryID);
  json::Put(j, "title", s.Title);
  json::Put(j, "url", s.URL);
  json::Put(j, "desc", s.Desc);
  json::Put(j, "favicon", s.Favicon);
  json::Put(j, "sort", s.Sort);
  json::Put(j, "created_at", s.CreatedAt);
  json::Put(j, "status", s.Status);
  json::Put(j, "checked_at", s.CheckedAt);
  json::Put(j, "last_error", s.LastError);
  return j;
}

template <class V>
void putMap(OJ& j, const char* key, const std::map<std::string, V>& m) {
  if (m.empty()) return;
  OJ o = OJ::object();
  for (const auto& [k, v] : m) o[k] = v;
  j[key] = std::move(o);
}

template <class V>
Status readMap(const nlohmann::json& root, const char* key, std::map<std::string, V>& out) {
  out.clear();
  auto it = root.find(key);
  if (it == root.end() || it->is_null()) return Ok();
  if (!it->is_object()) return Failf("navCacheFile: {} is not an object", key);
  for (auto m = it->begin(); m != it->end(); ++m) {
    if constexpr (std::is_same_v<V, std::string>) {
      if (!m.value().is_string()) return Failf("navCacheFile: {}[{}] is not a string", key, m.key());
      out[m.key()] = m.value().get<std::string>();
    } else {
      if (!m.value().is_number_integer()) return Failf("navCacheFile: {}[{}] is not an integer", key, m.key());
      out[m.key()] = m.value().get<int64_t>();
    }
  }
  return Ok();
}

}  // namespace

Status FromJson(const nlohmann::json& j, NavCategory* c) {
  json::FieldReader r(j, "NavCategory");
  r.Read("id", c->ID);
  r.Read("name", c->Name);
  r.Read("icon", c->Icon);
  r.Read("sort", c->Sort);
  return r.Finish();
}

Status FromJson(const nlohmann::json& j, NavSite* s) {
  json::FieldReader r(j, "NavSite");
  r.Read("id", s->ID);
  r.Read("category_id", s->CategoryID);
  r.Read("title", s->Title);
  r.Read("url", s->URL);
  r.Read("desc", s->Desc);
  r.Read("favicon", s->Favicon);
  r.Read("sort", s->Sort);
  r.Read("created_at", s->CreatedAt);
  r.Read("status", s->Status);
  r.Read("checked_at", s->CheckedAt);
  r.Read("last_error", s->LastError);
  return r.Finish();
}

std::string EncodeCacheFile(const NavCacheFile& f) {
  OJ j = OJ::object();
  json::Put(j, "version", f.version);
  json::Put(j, "category_seq", f.category_seq);
  json::Put(j, "site_seq", f.site_seq);
  json::Put(j, "outbox_seq", f.outbox_seq);
  OJ cats = OJ::array();
  for (const auto& c : f.categories) cats.push_back(categoryJson(c));
  j["categories"] = std::move(cats);
  OJ sites = OJ::array();
  for (const auto& s : f.sites) sites.push_back(siteJson(s));
  j["sites"] = std::move(sites);
  putMap(j, "revs", f.revs);
  putMap(j, "created_at", f.created_at);
  putMap(j, "updated_at", f.updated_at);
  putMap(j, "server_rev", f.server_rev);
  putMap(j, "pull_cursors", f.pull_cursors);
  json::PutOmitEmpty(j, "remote_max_site_id", f.remote_max_site_id);
  json::PutOmitEmpty(j, "remote_max_category_id", f.remote_max_category_id);
  json::Put(j, "saved_at", f.saved_at);
  return json::DumpIndent(j, "  ");
}

Result<NavCacheFile> DecodeCacheFile(std::string_view text) {
  auto parsed = TRY(json::Parse(text));
  if (!parsed.is_object()) return Fail("navCacheFile: not an object");
  NavCacheFile f;
  f.version = 0;
  json::FieldReader r(parsed, "navCacheFile");
  r.Read("version", f.version);
  r.Read("category_seq", f.category_seq);
  r.Read("site_seq", f.site_seq);
  r.Read("outbox_seq", f.outbox_seq);
  r.ReadList("categories", f.categories);
  r.ReadList("sites", f.sites);
  r.Read("remote_max_site_id", f.remote_max_site_id);
  r.Read("remote_max_category_id", f.remote_max_category_id);
  r.Read("saved_at", f.saved_at);
  TRY(r.Finish());
  TRY(readMap(parsed, "revs", f.revs));
  TRY(readMap(parsed, "created_at", f.created_at));
  TRY(readMap(parsed, "updated_at", f.updated_at));
  TRY(readMap(parsed, "server_rev", f.server_rev));
  TRY(readMap(parsed, "pull_cursors", f.pull_cursors));
  return f;
}

std::string EncodeOutboxLine(const NavOutboxEntry& e) {
  OJ j = OJ::object();
  json::Put(j, "id", e.id);
  json::Put(j, "op", e.op);
  json::Put(j, "entity", e.entity);
  json::Put(j, "local_id", e.local_id);
  OJ p = OJ::object();
  json::PutOmitEmpty(p, "title", e.payload.title);
  json::PutOmitEmpty(p, "body", e.payload.body);
  json::PutOmitEmpty(p, "tags", e.payload.tags);
  if (!e.payload.meta.empty()) {
    if (auto m = json::Parse(e.payload.meta)) p["meta"] = OJ::parse(json::Dump(*m));
  }
  json::PutOmitEmpty(p, "created_at", e.payload.created_at);
  json::PutOmitEmpty(p, "updated_at", e.payload.updated_at);
  j["payload"] = std::move(p);
  json::Put(j, "rev", e.rev);
  json::Put(j, "ts", e.ts);
  return json::Dump(j);
}

bool DecodeOutboxLine(std::string_view line, NavOutboxEntry* out) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object() || !parsed->contains("entity")) return false;
  json::FieldReader r(*parsed, "navOutboxEntry");
  NavOutboxEntry e;
  r.Read("id", e.id);
  r.Read("op", e.op);
  r.Read("entity", e.entity);
  r.Read("local_id", e.local_id);
  r.Read("rev", e.rev);
  r.Read("ts", e.ts);
  if (!r.ok()) return false;
  if (auto p = parsed->find("payload"); p != parsed->end() && p->is_object()) {
    json::FieldReader pr(*p, "navOutboxPayload");
    pr.Read("title", e.payload.title);
    pr.Read("body", e.payload.body);
    pr.Read("tags", e.payload.tags);
    pr.Read("created_at", e.payload.created_at);
    pr.Read("updated_at", e.payload.updated_at);
    if (!pr.ok()) return false;
    if (auto m = p->find("meta"); m != p->end() && !m->is_null()) e.payload.meta = json::Dump(*m);
  }
  *out = std::move(e);
  return true;
}

}  // namespace pelora::tool_runtime::nav
