/*
 * Turns plugin data records into and out of JSON and decides what a plugin may push. A small
 * entity table links each entity name to its SQL table and permission scope, and both the scope
 * checks and the name lookups go through it. NormalizeRecords cleans and checks a pushed batch in
 * place, leaving each accepted record with a trimmed id, an explicit op, syntactically valid meta
 * and an updated_at. EncodePullResult relies on that when it copies meta into its output unparsed.
 * Failed checks in the batch are errors carrying the ErrDataSchemaInvalid code.
 */
#include "plugin_services/data/models.h"

#include <map>
#include <set>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "foundation/model/fields.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "plugin_services/data/times.h"
#include "runtime/json_decode.h"

namespace pelora::plugin_services {

namespace {

struct EntityRow {
  std::string_view entity, table, scope;
};
// Scopes are not one to one with entities: "link_category" shares "links" with "link", so a grant
// on links covers the categories too.
constexpr EntityRow kEntities[] = {
    {"note", "plugin_notes", "notes"},
    {"link", "plugin_links", "links"},
    {"todo", "plugin_todos", "todos"},
    {"history", "plugin_history", "history"},
    {"link_category", "plugin_link_categories", "links"},
};

// The name is trimmed but compared with case, so " note " is found and "Note" is not. The pointer
// refers to the constant table and needs no release.
const EntityRow* Find(std::string_view entity) {
  const std::string_view e = text::TrimSpace(entity);
  for (const auto& row : kEntities) {
    if (row.entity == e) return &row;
  }
  return nullptr;
}

// A declared scope reads "name" or "name:mode", split at the first colon; without a colon the mode
// is "rw". Name and mode ignore case. For entity "note", "Notes:r" grants reading but not writing,
// and "notes:" grants neither, since its mode is empty.
bool HasScope(const std::vector<std::string>& scopes, std::string_view entity, std::string_view want) {
  const EntityRow* row = Find(entity);
  if (row == nullptr) return false;
  for (const auto& declared : scopes) {
    const std::string_view s = text::TrimSpace(declared);
    std::string_view name = s, mode = "rw";
    if (const size_t colon = s.find(':'); colon != std::string_view::npos) {
      name = text::TrimSpace(s.substr(0, colon));
      mode = text::TrimSpace(s.substr(colon + 1));
    }
    // A matching name with the wrong mode does not end the search, so "notes:r" and "notes:w"
    // declared separately together give both rights.
    if (!text::EqualFold(name, row->scope)) continue;
    if (text::EqualFold(mode, "rw") || text::EqualFold(mode, want)) return true;
  }
  return false;
}

// Accepts letters and digits of any script, plus the ASCII characters in `extra`. The test against
// 0x80 comes before the narrowing cast: without it U+202D would be cut to 0x2D and pass as "-". An
// empty string passes, so callers check for that themselves.
bool AllChars(std::string_view s, std::string_view extra) {
  for (size_t i = 0; i < s.size();) {
    auto [c, n] = text::DecodeRune(s.substr(i));
    // An invalid byte decodes as U+FFFD, which is neither a letter nor a digit.
    const bool ok = text::IsLetter(c) || text::IsDigit(c) ||
                    (c < 0x80 && extra.find(static_cast<char>(c)) != std::string_view::npos);
    // Stopping on a zero length keeps the loop from spinning in place.
    if (!ok || n == 0) return false;
    i += n;
  }
  return true;
}

Error Invalid(std::string text) {
  return foundation::WrapWithCode(Error::New(std::move(text)), foundation::ErrDataSchemaInvalid);
}

}  // namespace

// An unknown entity gives an empty string, not an error, so the caller has to test for it.
std::string TableForEntity(std::string_view entity) {
  const EntityRow* row = Find(entity);
  return row ? std::string(row->table) : std::string();
}

std::string ScopeForEntity(std::string_view entity) {
  const EntityRow* row = Find(entity);
  return row ? std::string(row->scope) : std::string();
}

bool HasWriteScope(const std::vector<std::string>& scopes, std::string_view entity) {
  return HasScope(scopes, entity, "w");
}
bool HasReadScope(const std::vector<std::string>& scopes, std::string_view entity) {
  return HasScope(scopes, entity, "r");
}

// Stricter than the local id rule: ASCII lower case only, at most 64 bytes, and no trimming, so a
// leading space is refused.
bool ValidPluginID(std::string_view id) {
  if (id.empty() || id.size() > 64) return false;
  for (char c : id) {
    if (!((c >= 'a' && c <= 'z') || (c >= '0' && c <= '9') || c == '-' || c == '_')) return false;
  }
  return true;
}

// Sets no length limit; NormalizeRecords adds that one.
bool ValidLocalID(std::string_view id) { return !id.empty() && AllChars(id, "-_.:@#"); }

bool ValidIdempotencyKey(std::string_view key) {
  return !key.empty() && text::RuneCount(key) <= 128 && AllChars(key, "-_.:");
}

// ---- JSON ----

nlohmann::ordered_json ToJson(const Record& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "local_id", r.LocalID);
  json::Put(o, "op", r.Op);
  json::PutOmitEmpty(o, "title", r.Title);
  json::PutOmitEmpty(o, "body", r.Body);
  json::PutOmitEmpty(o, "content", r.Content);
  json::PutOmitEmpty(o, "tags", r.Tags);
  if (!r.Meta.empty()) {
    // Meta is held as JSON text and parsed here so that it nests as a value instead of appearing
    // as a quoted string. Text that does not parse becomes null.
    auto meta = json::Parse(r.Meta);
    o["meta"] = meta ? nlohmann::ordered_json(*meta) : nlohmann::ordered_json(nullptr);
  }
  json::PutOmitEmpty(o, "rev", r.Rev);
  json::PutOmitEmpty(o, "created_at", r.CreatedAt);
  json::PutOmitEmpty(o, "updated_at", r.UpdatedAt);
  return o;
}

// One field list drives both the writer and the reader, so a key added here reaches both
// directions.
constexpr auto kConflictDetailFields = [](auto& v, auto& r) {
  v.Field("local_id", r.LocalID);
  v.Field("client_rev", r.ClientRev);
  v.Field("server_rev", r.ServerRev);
  v.Field("reason", r.Reason);
};

nlohmann::ordered_json ToJson(const ConflictDetail& r) { return foundation::fields::Write(r, kConflictDetailFields); }

Status FromJson(const nlohmann::json& j, ConflictDetail* out) {
  return foundation::fields::Read(j, "ConflictDetail", *out, kConflictDetailFields);
}

nlohmann::ordered_json ToJson(const PushResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "applied", r.Applied);
  json::Put(o, "skipped", r.Skipped);
  json::Put(o, "conflicts", r.Conflicts);
  json::PutMap(o, "server_rev", r.ServerRev);
  nlohmann::ordered_json details = nlohmann::ordered_json::array();
  for (const auto& d : r.ConflictDetails) details.push_back(ToJson(d));
  o["conflict_detail"] = std::move(details);
  return o;
}

namespace {

// The "server_rev" map of a push result, read as a record whose fields are its keys, so each
// revision follows the integer rules of every other field.
struct ServerRevs {
  std::map<std::string, int64_t> Revs;
};

Status FromJson(const nlohmann::json& j, ServerRevs* out) {
  if (!j.is_object()) return Fail(json::MismatchError("PushResult", "server_rev", "an object", j));
  json::FieldReader r(j, "PushResult.server_rev");
  for (const auto& [local_id, _] : j.items()) r.Read(local_id, out->Revs[local_id]);
  return r.Finish();
}

}  // namespace

Status FromJson(const nlohmann::json& j, PushResult* out) {
  if (!j.is_object()) return Fail("PushResult: not an object");
  json::FieldReader r(j, "PushResult");
  ServerRevs revs;
  r.Read("applied", out->Applied);
  r.Read("skipped", out->Skipped);
  r.Read("conflicts", out->Conflicts);
  r.ReadRecord("server_rev", revs);  // absent or null: an empty map
  r.ReadList("conflict_detail", out->ConflictDetails);
  TRY(r.Finish());
  // The map is handed over only after Finish succeeds, so a failed read leaves ServerRev as it
  // was, though other fields are read straight into `out`.
  out->ServerRev = std::move(revs.Revs);
  return Ok();
}

// Builds the text by hand so that stored meta goes out unchanged; a record whose meta is not valid
// JSON would break the whole reply. An empty result is {"records":[],"has_more":false}.
std::string EncodePullResult(const PullResult& r) {
  std::string out = "{\"records\":[";
  bool first = true;
  for (const PullRecord& rec : r.Records) {
    if (!first) out.push_back(',');
    first = false;
    out += "{\"local_id\":";
    json::AppendString(out, rec.LocalID);
    // The leading comma is right only because local_id has already been written. Keys are appended
    // unescaped, so they must be plain literals.
    auto text = [&](std::string_view key, const std::string& v) {
      if (v.empty()) return;
      out += ",\"";
      out += key;
      out += "\":";
      json::AppendString(out, v);
    };
    text("title", rec.Title);
    text("body", rec.Body);
    text("content", rec.Content);
    text("tags", rec.Tags);
    if (!rec.Meta.empty()) {
      out += ",\"meta\":";
      out += rec.Meta;  // stored JSON, passed on byte for byte
    }
    out += ",\"rev\":";
    json::AppendInt(out, rec.Rev);
    if (rec.Deleted) out += ",\"deleted\":true";
    text("created_at", rec.CreatedAt);
    text("updated_at", rec.UpdatedAt);
    out.push_back('}');
  }
  out += "]";
  if (!r.NextCursor.empty()) {
    out += ",\"next_cursor\":";
    json::AppendString(out, r.NextCursor);
  }
  out += r.HasMore ? ",\"has_more\":true}" : ",\"has_more\":false}";
  return out;
}

nlohmann::ordered_json ToJson(const AckResult& r) {
  nlohmann::ordered_json o = nlohmann::ordered_json::object();
  json::Put(o, "removed", r.Removed);
  return o;
}

// ---- normalisation ----

Status NormalizeRecords(std::vector<Record>& records, WallTime now) {
  // Taken once, so all records without an updated_at share the same stamp.
  const std::string now_text = LocalNanoStamp(now);
  std::set<std::string> seen;
  for (Record& r : records) {
    r.LocalID = std::string(text::TrimSpace(r.LocalID));
    const std::string q = format::Quote(r.LocalID);
    if (!ValidLocalID(r.LocalID) || text::RuneCount(r.LocalID) > kMaxLocalIDRunes) {
      return Fail(Invalid(fmt::format("invalid local_id {}", q)));
    }
    // Compared after trimming, so "a" and " a" collide, even when one is an upsert and the other a
    // delete.
    if (!seen.insert(r.LocalID).second) return Fail(Invalid(fmt::format("duplicate local_id {} in one batch", q)));
    r.Op = std::string(text::TrimSpace(r.Op));
    if (r.Op.empty()) r.Op = "upsert";
    if (r.Op != "upsert" && r.Op != "delete") {
      return Fail(Invalid(fmt::format("invalid op {} for local_id {}", format::Quote(r.Op), q)));
    }
    if (r.Rev < 0) return Fail(Invalid(fmt::format("negative rev for local_id {}", q)));
    if (text::RuneCount(r.Title) > kMaxTitleRunes) {
      return Fail(Invalid(fmt::format("title exceeds {} runes for local_id {}", kMaxTitleRunes, q)));
    }
    if (text::RuneCount(r.Body) > kMaxBodyRunes) {
      return Fail(Invalid(fmt::format("body exceeds {} runes for local_id {}", kMaxBodyRunes, q)));
    }
    // Content is limited in bytes, while title, body and tags are limited in runes: "数据" counts as
    // 6 here but as 2 there.
    if (r.Content.size() > kMaxContentBytes) {
      return Fail(Invalid(fmt::format("content exceeds {} bytes for local_id {}", kMaxContentBytes, q)));
    }
    if (text::RuneCount(r.Tags) > kMaxTagsRunes) {
      return Fail(Invalid(fmt::format("tags exceeds {} runes for local_id {}", kMaxTagsRunes, q)));
    }
    // Empty meta becomes "{}" so that it is valid JSON from here on. The size test precedes the
    // parse, which keeps oversized text from being parsed. Only syntax is checked, so an array or
    // a bare number passes.
    if (r.Meta.empty()) {
      r.Meta = "{}";
    } else if (r.Meta.size() > kMaxMetaBytes) {
      return Fail(Invalid(fmt::format("meta exceeds {} bytes for local_id {}", kMaxMetaBytes, q)));
    } else if (!nlohmann::json::accept(r.Meta)) {
      return Fail(Invalid(fmt::format("meta is not valid JSON for local_id {}", q)));
    }
    auto updated = NormalizeTime(r.UpdatedAt, now_text);
    if (!updated) return Fail(Invalid(fmt::format("invalid updated_at for local_id {}: {}", q, updated.error().Text())));
    r.UpdatedAt = *updated;
    // An empty created_at stays empty here: an insert takes updated_at in its place, while an update
    // keeps the creation time already stored.
    auto created = NormalizeTime(r.CreatedAt, "");
    if (!created) return Fail(Invalid(fmt::format("invalid created_at for local_id {}: {}", q, created.error().Text())));
    r.CreatedAt = *created;
  }
  return Ok();
}

}  // namespace pelora::plugin_services
