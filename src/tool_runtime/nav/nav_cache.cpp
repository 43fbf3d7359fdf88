// The file forms of the navigation store: "cache.json" and the outbox lines.
#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"
#include "tool_runtime/nav/nav_store.h"

namespace pelora::tool_runtime::nav {
namespace {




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

// Written by hand: the file holds up to 20,000 sites and three maps of as many keys, rewritten on
// every change, and an ordered JSON value inserts map keys with a linear search.
namespace {

void str(std::string& o, std::string_view s) { json::AppendString(o, s); }

void member(std::string& o, std::string_view indent, std::string_view key, bool first) {
  if (!first) o += ",\n";
  o += indent;
  str(o, key);
  o += ": ";
}

template <class V>
void mapMember(std::string& o, std::string_view key, const std::map<std::string, V>& m) {
  if (m.empty()) return;
  member(o, "  ", key, false);
  o += "{\n";
  bool first = true;
  for (const auto& [k, v] : m) {
    member(o, "    ", k, first);
    first = false;
    if constexpr (std::is_same_v<V, std::string>) str(o, v);
    else json::AppendInt(o, v);
  }
  o += "\n  }";
}

void appendSite(std::string& o, const NavSite& s) {
  o += "    {\n";
  member(o, "      ", "id", true);
  json::AppendInt(o, s.ID);
  member(o, "      ", "category_id", false);
  json::AppendInt(o, s.CategoryID);
  member(o, "      ", "title", false);
  str(o, s.Title);
  member(o, "      ", "url", false);
  str(o, s.URL);
  member(o, "      ", "desc", false);
  str(o, s.Desc);
  member(o, "      ", "favicon", false);
  str(o, s.Favicon);
  member(o, "      ", "sort", false);
  json::AppendInt(o, s.Sort);
  member(o, "      ", "created_at", false);
  str(o, s.CreatedAt);
  member(o, "      ", "status", false);
  json::AppendInt(o, s.Status);
  member(o, "      ", "checked_at", false);
  str(o, s.CheckedAt);
  member(o, "      ", "last_error", false);
  str(o, s.LastError);
  o += "\n    }";
}

// The cache text; each site's text comes from `site_text`, which appends it to the output.
template <class SiteText>
std::string encodeCache(const NavCacheFile& f, size_t reserve, SiteText&& site_text) {
  std::string o;
  o.reserve(reserve);
  o += "{\n";
  member(o, "  ", "version", true);
  json::AppendInt(o, f.version);
  member(o, "  ", "category_seq", false);
  json::AppendInt(o, f.category_seq);
  member(o, "  ", "site_seq", false);
  json::AppendInt(o, f.site_seq);
  member(o, "  ", "outbox_seq", false);
  json::AppendInt(o, f.outbox_seq);
  member(o, "  ", "categories", false);
  if (f.categories.empty()) {
    o += "[]";
  } else {
    o += "[\n";
    for (size_t i = 0; i < f.categories.size(); ++i) {
      const NavCategory& c = f.categories[i];
      if (i) o += ",\n";
      o += "    {\n";
      member(o, "      ", "id", true);
      json::AppendInt(o, c.ID);
      member(o, "      ", "name", false);
      str(o, c.Name);
      member(o, "      ", "icon", false);
      str(o, c.Icon);
      member(o, "      ", "sort", false);
      json::AppendInt(o, c.Sort);
      o += "\n    }";
    }
    o += "\n  ]";
  }
  member(o, "  ", "sites", false);
  if (f.sites.empty()) {
    o += "[]";
  } else {
    o += "[\n";
    for (size_t i = 0; i < f.sites.size(); ++i) {
      if (i) o += ",\n";
      site_text(o, f.sites[i]);
    }
    o += "\n  ]";
  }
  mapMember(o, "revs", f.revs);
  mapMember(o, "created_at", f.created_at);
  mapMember(o, "updated_at", f.updated_at);
  mapMember(o, "server_rev", f.server_rev);
  mapMember(o, "pull_cursors", f.pull_cursors);
  if (f.remote_max_site_id != 0) {
    member(o, "  ", "remote_max_site_id", false);
    json::AppendInt(o, f.remote_max_site_id);
  }
  if (f.remote_max_category_id != 0) {
    member(o, "  ", "remote_max_category_id", false);
    json::AppendInt(o, f.remote_max_category_id);
  }
  member(o, "  ", "saved_at", false);
  str(o, f.saved_at);
  o += "\n}";
  return o;
}

}  // namespace

std::string EncodeCacheFile(const NavCacheFile& f) {
  const size_t reserve =
      256 + f.sites.size() * 400 + (f.revs.size() + f.created_at.size() + f.updated_at.size()) * 48;
  return encodeCache(f, reserve, appendSite);
}

std::string NavCacheEncoder::Encode(const NavCacheFile& f) {
  ++pass_;
  std::string out = encodeCache(f, last_size_ + 4096, [this](std::string& o, const NavSite& s) {
    Entry& e = sites_[s.ID];
    if (e.seen == 0 || !(e.site == s)) {
      e.site = s;
      e.text.clear();
      appendSite(e.text, s);
    }
    e.seen = pass_;
    o += e.text;
  });
  // Sites gone from the state leave their entries behind until a pass notices the surplus.
  if (sites_.size() > f.sites.size()) std::erase_if(sites_, [this](const auto& kv) { return kv.second.seen != pass_; });
  last_size_ = out.size();
  return out;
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
  // Written directly: an import appends 20,000 of these at once. The meta is the store's own compact
  // JSON object and goes in as it is.
  std::string o = "{\"id\":";
  json::AppendInt(o, e.id);
  o += ",\"op\":";
  str(o, e.op);
  o += ",\"entity\":";
  str(o, e.entity);
  o += ",\"local_id\":";
  str(o, e.local_id);
  o += ",\"payload\":{";
  bool first = true;
  auto text_member = [&](const char* k, const std::string& v) {
    if (v.empty()) return;
    if (!first) o += ',';
    first = false;
    str(o, k);
    o += ':';
    str(o, v);
  };
  text_member("title", e.payload.title);
  text_member("body", e.payload.body);
  text_member("tags", e.payload.tags);
  if (!e.payload.meta.empty()) {
    if (!first) o += ',';
    first = false;
    o += "\"meta\":";
    o += e.payload.meta;
  }
  text_member("created_at", e.payload.created_at);
  text_member("updated_at", e.payload.updated_at);
  o += "},\"rev\":";
  json::AppendInt(o, e.rev);
  o += ",\"ts\":";
  str(o, e.ts);
  o += '}';
  return o;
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
