// The file forms of the navigation store: "cache.json" and the outbox lines.
#include <nlohmann/json.hpp>

#include "runtime/json.h"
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

// One member of a record map, without the separator before it.
template <class V>
void mapEntry(std::string& o, const std::string& k, const V& v) {
  member(o, "    ", k, true);
  if constexpr (std::is_same_v<V, std::string>) str(o, v);
  else json::AppendInt(o, v);
}

template <class V>
void mapMember(std::string& o, std::string_view key, const std::map<std::string, V>& m) {
  if (m.empty()) return;
  member(o, "  ", key, false);
  o += "{\n";
  bool first = true;
  for (const auto& [k, v] : m) {
    if (!first) o += ",\n";
    first = false;
    mapEntry(o, k, v);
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

// Appends the cache text to `o`; `site_text` appends one site's element, `map_text` one record map
// member (given its key, the map and its place among the five maps).
template <class SiteText, class MapText>
void encodeCache(std::string& o, const NavCacheFile& f, SiteText&& site_text, MapText&& map_text) {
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
  map_text(o, "revs", f.revs, 0);
  map_text(o, "created_at", f.created_at, 1);
  map_text(o, "updated_at", f.updated_at, 2);
  map_text(o, "server_rev", f.server_rev, 3);
  map_text(o, "pull_cursors", f.pull_cursors, 4);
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
}

}  // namespace

std::string EncodeCacheFile(const NavCacheFile& f) {
  std::string o;
  o.reserve(256 + f.sites.size() * 400 + (f.revs.size() + f.created_at.size() + f.updated_at.size()) * 48);
  encodeCache(o, f, appendSite,
              [](std::string& out, std::string_view key, const auto& m, int) { mapMember(out, key, m); });
  return o;
}

// Each piece of the last text is found again by its offset in `prev_`, which is that text. A piece
// is taken over only when what it was made from is equal to what it would be made from now.
template <class V>
void NavCacheEncoder::mapText(std::string& o, std::string_view key, const std::map<std::string, V>& m,
                              std::vector<Item<V>>& items) {
  // The new list is built in the spare one, whose room is kept from pass to pass: three lists of
  // 20,000 entries made afresh on every write cost more than the entries they save.
  std::vector<Item<V>>* spare;
  if constexpr (std::is_same_v<V, int64_t>) spare = &spare_int_;
  else spare = &spare_text_;
  std::vector<Item<V>>& next = *spare;
  next.clear();
  next.reserve(m.size());
  if (!m.empty()) {
    member(o, "  ", key, false);
    o += "{\n";
  }
  // Both lists are in key order: walk them side by side.
  size_t j = 0;
  for (const auto& [k, v] : m) {
    if (!next.empty()) o += ",\n";
    bool same_key = false;  // old keys before this one were removed
    for (; j < items.size(); ++j) {
      const int c = items[j].key.compare(k);
      if (c >= 0) {
        same_key = c == 0;
        break;
      }
    }
    const size_t off = o.size();
    if (same_key && items[j].value == v) {
      o.append(prev_, items[j].off, items[j].len);
      next.push_back(std::move(items[j++]));
    } else {
      mapEntry(o, k, v);
      next.push_back({k, v});
    }
    next.back().off = off;
    next.back().len = o.size() - off;
  }
  if (!m.empty()) o += "\n  }";
  items.swap(next);
}

std::string_view NavCacheEncoder::Encode(const NavCacheFile& f) {
  try {
    return encode(f);
  } catch (...) {
    // Offsets half moved to a text that was never finished would point at the wrong bytes.
    sites_.clear();
    revs_.clear(), server_rev_.clear(), created_at_.clear(), updated_at_.clear(), pull_cursors_.clear();
    spare_int_.clear(), spare_text_.clear();
    prev_.clear();
    throw;
  }
}

std::string_view NavCacheEncoder::encode(const NavCacheFile& f) {
  ++pass_;
  cur_.clear();
  cur_.reserve(prev_.size() + 4096);
  auto site_text = [this](std::string& o, const NavSite& s) {
    const size_t off = o.size();
    Entry& e = sites_[s.ID];
    if (e.seen + 1 == pass_ && e.site == s) {
      o.append(prev_, e.off, e.len);
    } else if (e.seen == pass_) {
      // A second site with the same id in one state: written out, the entry stays with the first.
      appendSite(o, s);
      return;
    } else {
      e.site = s;
      appendSite(o, s);
    }
    e.seen = pass_;
    e.off = off;
    e.len = o.size() - off;
  };
  auto map_text = [this](std::string& o, std::string_view key, const auto& m, int slot) {
    using V = typename std::decay_t<decltype(m)>::mapped_type;
    if constexpr (std::is_same_v<V, int64_t>) {
      mapText(o, key, m, slot == 0 ? revs_ : server_rev_);
    } else {
      mapText(o, key, m, slot == 1 ? created_at_ : slot == 2 ? updated_at_ : pull_cursors_);
    }
  };
  encodeCache(cur_, f, site_text, map_text);
  // Entries of sites gone from the state are dropped once they outnumber the state's sites.
  if (sites_.size() > f.sites.size()) std::erase_if(sites_, [this](const auto& kv) { return kv.second.seen != pass_; });
  prev_.swap(cur_);
  return prev_;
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

std::string EncodeJournalLine(const NavJournalEntry& e) {
  std::string o = "{\"seq\":";
  json::AppendInt(o, e.seq);
  o += ",\"site_seq\":";
  json::AppendInt(o, e.site_seq);
  o += ",\"rev\":";
  json::AppendInt(o, e.rev);
  o += ",\"created_at\":";
  str(o, e.created_at);
  o += ",\"updated_at\":";
  str(o, e.updated_at);
  o += ",\"site\":";
  // The site's element of "cache.json", on one line: the same encoding reads back the same site.
  std::string element;
  appendSite(element, e.site);
  for (char c : element) {
    if (c != '\n') o += c;
  }
  o += '}';
  return o;
}

bool DecodeJournalLine(std::string_view line, NavJournalEntry* out) {
  auto parsed = json::Parse(line);
  if (!parsed || !parsed->is_object()) return false;
  auto site = parsed->find("site");
  if (site == parsed->end() || !site->is_object()) return false;
  NavJournalEntry e;
  json::FieldReader r(*parsed, "navJournalEntry");
  r.Read("seq", e.seq);
  r.Read("site_seq", e.site_seq);
  r.Read("rev", e.rev);
  r.Read("created_at", e.created_at);
  r.Read("updated_at", e.updated_at);
  if (!r.ok() || !FromJson(*site, &e.site) || e.seq < 1) return false;
  *out = std::move(e);
  return true;
}

}  // namespace pelora::tool_runtime::nav
