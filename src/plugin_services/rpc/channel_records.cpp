#include "plugin_services/rpc/channel_records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/runtime/json.h"
#include "plugin_services/rpc/json_rpc_codec.h"

namespace pelora::plugin_services {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;

namespace {

// The object `raw` parsed, with the keys of `fields` spelled as listed.
Result<J> ParseFolded(std::string_view raw, std::initializer_list<std::string_view> fields) {
  auto parsed = TRY(json::Parse(raw));
  if (!parsed.is_null() && !parsed.is_object()) return Fail("record is not an object");
  return ReadKeysFolded(parsed, fields);
}

// A meta value as sent: "" for null or absent.
std::string RawMeta(std::string_view object) {
  auto raw = RawMember(object, "meta");
  if (!raw) return "";
  std::string_view v = *raw;
  if (v == "null") return "";
  return std::string(v);
}

template <class T>
OJ ListOf(const std::vector<T>& v) {
  OJ a = OJ::array();
  for (const auto& item : v) a.push_back(ToJson(item));
  return a;
}

OJ Texts(const std::vector<std::string>& v) {
  OJ a = OJ::array();
  for (const auto& s : v) a.push_back(s);
  return a;
}

void AppendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void AppendTextOmitEmpty(std::string& out, std::string_view key, const std::string& v) {
  if (v.empty()) return;
  out.push_back(',');
  AppendKey(out, key);
  json::AppendString(out, v);
}

// The records of the list member `key` of `raw`, each read by `decode`.
template <class T, class Fn>
Status DecodeRawList(std::string_view raw, std::string_view key, std::vector<T>& out, Fn decode) {
  out.clear();
  auto list = RawMember(raw, key);
  if (!list || *list == "null") return Ok();
  if (list->empty() || list->front() != '[') return Failf("{}: not a list", key);
  for (std::string_view elem : RawElements(*list)) {
    auto rec = decode(elem);
    if (!rec) return Fail(Wrap(rec.error(), fmt::format("{}[{}]", key, out.size())));
    out.push_back(std::move(*rec));
  }
  return Ok();
}

}  // namespace

// ---- plugin data records ----

Result<Record> DecodePushedRecord(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"local_id", "op", "title", "body", "content", "tags", "meta", "rev", "created_at",
                                 "updated_at"}));
  Record r;
  json::FieldReader rd(f, "Record");
  rd.Read("local_id", r.LocalID);
  rd.Read("op", r.Op);
  rd.Read("title", r.Title);
  rd.Read("body", r.Body);
  rd.Read("content", r.Content);
  rd.Read("tags", r.Tags);
  rd.Read("rev", r.Rev);
  rd.Read("created_at", r.CreatedAt);
  rd.Read("updated_at", r.UpdatedAt);
  TRY(rd.Finish());
  r.Meta = RawMeta(raw);
  return r;
}

std::string EncodePushedRecord(const Record& r) {
  std::string out = "{\"local_id\":";
  json::AppendString(out, r.LocalID);
  out.append(",\"op\":");
  json::AppendString(out, r.Op);
  AppendTextOmitEmpty(out, "title", r.Title);
  AppendTextOmitEmpty(out, "body", r.Body);
  AppendTextOmitEmpty(out, "content", r.Content);
  AppendTextOmitEmpty(out, "tags", r.Tags);
  if (!r.Meta.empty()) {
    out.append(",\"meta\":");
    out.append(r.Meta);
  }
  if (r.Rev != 0) {
    out.append(",\"rev\":");
    json::AppendInt(out, r.Rev);
  }
  AppendTextOmitEmpty(out, "created_at", r.CreatedAt);
  AppendTextOmitEmpty(out, "updated_at", r.UpdatedAt);
  out.push_back('}');
  return out;
}

Result<PullRecord> DecodePullRecord(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"local_id", "title", "body", "content", "tags", "meta", "rev", "deleted",
                                 "created_at", "updated_at"}));
  PullRecord r;
  json::FieldReader rd(f, "PullRecord");
  rd.Read("local_id", r.LocalID);
  rd.Read("title", r.Title);
  rd.Read("body", r.Body);
  rd.Read("content", r.Content);
  rd.Read("tags", r.Tags);
  rd.Read("rev", r.Rev);
  rd.Read("deleted", r.Deleted);
  rd.Read("created_at", r.CreatedAt);
  rd.Read("updated_at", r.UpdatedAt);
  TRY(rd.Finish());
  r.Meta = RawMeta(raw);
  return r;
}

std::string EncodeDataRecord(const PushPluginDataArgs& v) {
  std::string out = "{\"Token\":";
  json::AppendString(out, v.Token);
  out.append(",\"PluginID\":");
  json::AppendString(out, v.PluginID);
  out.append(",\"Entity\":");
  json::AppendString(out, v.Entity);
  out.append(",\"IdempotencyKey\":");
  json::AppendString(out, v.IdempotencyKey);
  out.append(",\"Records\":[");
  for (size_t i = 0; i < v.Records.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(EncodePushedRecord(v.Records[i]));
  }
  out.append("]}");
  return out;
}

Result<PushPluginDataArgs> DecodePushPluginDataArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "PluginID", "Entity", "IdempotencyKey", "Records"}));
  PushPluginDataArgs a;
  json::FieldReader rd(f, "PushPluginDataArgs");
  rd.Read("Token", a.Token);
  rd.Read("PluginID", a.PluginID);
  rd.Read("Entity", a.Entity);
  rd.Read("IdempotencyKey", a.IdempotencyKey);
  TRY(rd.Finish());
  if (auto st = DecodeRawList(raw, "Records", a.Records, DecodePushedRecord); !st) {
    return Fail(Wrap(st.error(), "PushPluginDataArgs"));
  }
  return a;
}

std::string EncodeDataRecord(const PushPluginDataReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Applied", v.Applied);
  json::Put(o, "Skipped", v.Skipped);
  json::Put(o, "Conflicts", v.Conflicts);
  json::PutMap(o, "ServerRev", v.ServerRev);
  json::PutValue(o, "ConflictDetail", ListOf(v.ConflictDetail));
  json::Put(o, "Message", v.Message);
  return json::Dump(o);
}

Result<PushPluginDataReply> DecodePushPluginDataReply(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Applied", "Skipped", "Conflicts", "ServerRev", "ConflictDetail", "Message"}));
  PushPluginDataReply r;
  json::FieldReader rd(f, "PushPluginDataReply");
  rd.Read("Applied", r.Applied);
  rd.Read("Skipped", r.Skipped);
  rd.Read("Conflicts", r.Conflicts);
  rd.Read("Message", r.Message);
  TRY(rd.Finish());
  if (auto it = f.find("ServerRev"); it != f.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("PushPluginDataReply: ServerRev is not an object");
    for (auto m = it->begin(); m != it->end(); ++m) {
      if (!m.value().is_number_integer()) return Fail("PushPluginDataReply: ServerRev value is not an integer");
      r.ServerRev[m.key()] = m.value().get<int64_t>();
    }
  }
  if (auto it = f.find("ConflictDetail"); it != f.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("PushPluginDataReply: ConflictDetail is not a list");
    for (const auto& d : *it) {
      ConflictDetail cd;
      TRY(FromJson(ReadKeysFolded(d, {"local_id", "client_rev", "server_rev", "reason"}), &cd));
      r.ConflictDetail.push_back(std::move(cd));
    }
  }
  return r;
}

std::string EncodeDataRecord(const PullPluginDataArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "PluginID", v.PluginID);
  json::Put(o, "Entity", v.Entity);
  json::Put(o, "Cursor", v.Cursor);
  json::Put(o, "Limit", v.Limit);
  json::PutValue(o, "LocalIDs", Texts(v.LocalIDs));
  return json::Dump(o);
}

Result<PullPluginDataArgs> DecodePullPluginDataArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "PluginID", "Entity", "Cursor", "Limit", "LocalIDs"}));
  PullPluginDataArgs a;
  json::FieldReader rd(f, "PullPluginDataArgs");
  rd.Read("Token", a.Token);
  rd.Read("PluginID", a.PluginID);
  rd.Read("Entity", a.Entity);
  rd.Read("Cursor", a.Cursor);
  rd.Read("Limit", a.Limit);
  rd.Read("LocalIDs", a.LocalIDs);
  TRY(rd.Finish());
  return a;
}

std::string EncodePullReply(const PullResult& r, std::string_view message) {
  // The store's own encoding writes each stored meta byte for byte; only its list is taken over.
  const std::string encoded = EncodePullResult(r);
  std::string out = "{\"Records\":";
  out.append(RawMember(encoded, "records").value_or("[]"));
  out.append(",\"NextCursor\":");
  json::AppendString(out, r.NextCursor);
  out.append(r.HasMore ? ",\"HasMore\":true" : ",\"HasMore\":false");
  out.append(",\"Message\":");
  json::AppendString(out, message);
  out.push_back('}');
  return out;
}

Result<PullPluginDataReply> DecodePullPluginDataReply(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Records", "NextCursor", "HasMore", "Message"}));
  PullPluginDataReply r;
  json::FieldReader rd(f, "PullPluginDataReply");
  rd.Read("NextCursor", r.NextCursor);
  rd.Read("HasMore", r.HasMore);
  rd.Read("Message", r.Message);
  TRY(rd.Finish());
  if (auto st = DecodeRawList(raw, "Records", r.Records, DecodePullRecord); !st) {
    return Fail(Wrap(st.error(), "PullPluginDataReply"));
  }
  return r;
}

std::string EncodeDataRecord(const AckPluginDataArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "PluginID", v.PluginID);
  json::Put(o, "Entity", v.Entity);
  json::PutValue(o, "IdempotencyKeys", Texts(v.IdempotencyKeys));
  json::Put(o, "Before", v.Before);
  return json::Dump(o);
}

Result<AckPluginDataArgs> DecodeAckPluginDataArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "PluginID", "Entity", "IdempotencyKeys", "Before"}));
  AckPluginDataArgs a;
  json::FieldReader rd(f, "AckPluginDataArgs");
  rd.Read("Token", a.Token);
  rd.Read("PluginID", a.PluginID);
  rd.Read("Entity", a.Entity);
  rd.Read("IdempotencyKeys", a.IdempotencyKeys);
  rd.Read("Before", a.Before);
  TRY(rd.Finish());
  return a;
}

std::string EncodeDataRecord(const AckPluginDataReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Removed", v.Removed);
  json::Put(o, "Message", v.Message);
  return json::Dump(o);
}

Result<AckPluginDataReply> DecodeAckPluginDataReply(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Removed", "Message"}));
  AckPluginDataReply r;
  json::FieldReader rd(f, "AckPluginDataReply");
  rd.Read("Removed", r.Removed);
  rd.Read("Message", r.Message);
  TRY(rd.Finish());
  return r;
}

// ---- navigation and semantic plugins ----

std::string EncodeChannelRecord(const PushNavSitesArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Plugin", v.Plugin);
  json::Put(o, "Scope", v.Scope);
  json::Put(o, "CategoryID", v.CategoryID);
  json::PutValue(o, "Groups", ListOf(v.Groups));
  return json::Dump(o);
}

Result<PushNavSitesArgs> DecodePushNavSitesArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "Plugin", "Scope", "CategoryID", "Groups"}));
  PushNavSitesArgs a;
  json::FieldReader rd(f, "PushNavSitesArgs");
  rd.Read("Token", a.Token);
  rd.Read("Plugin", a.Plugin);
  rd.Read("Scope", a.Scope);
  rd.Read("CategoryID", a.CategoryID);
  rd.ReadList("Groups", a.Groups);
  TRY(rd.Finish());
  return a;
}

std::string EncodeChannelRecord(const PushNavSitesReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Accepted", v.Accepted);
  json::Put(o, "Total", v.Total);
  json::Put(o, "Message", v.Message);
  return json::Dump(o);
}

Result<PushNavSitesReply> DecodePushNavSitesReply(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Accepted", "Total", "Message"}));
  PushNavSitesReply r;
  json::FieldReader rd(f, "PushNavSitesReply");
  rd.Read("Accepted", r.Accepted);
  rd.Read("Total", r.Total);
  rd.Read("Message", r.Message);
  TRY(rd.Finish());
  return r;
}

std::string EncodeChannelRecord(const SyncPluginSearchItemsArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Plugin", v.Plugin);
  json::PutValue(o, "Items", ListOf(v.Items));
  return json::Dump(o);
}

Result<SyncPluginSearchItemsArgs> DecodeSyncPluginSearchItemsArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "Plugin", "Items"}));
  SyncPluginSearchItemsArgs a;
  json::FieldReader rd(f, "SyncPluginSearchItemsArgs");
  rd.Read("Token", a.Token);
  rd.Read("Plugin", a.Plugin);
  rd.ReadList("Items", a.Items);
  TRY(rd.Finish());
  return a;
}

std::string EncodeChannelRecord(const SyncPluginSearchItemsReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Accepted", v.Accepted);
  json::Put(o, "Message", v.Message);
  return json::Dump(o);
}

Result<SyncPluginSearchItemsReply> DecodeSyncPluginSearchItemsReply(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Accepted", "Message"}));
  SyncPluginSearchItemsReply r;
  json::FieldReader rd(f, "SyncPluginSearchItemsReply");
  rd.Read("Accepted", r.Accepted);
  rd.Read("Message", r.Message);
  TRY(rd.Finish());
  return r;
}

std::string EncodeChannelRecord(const RemovePluginSearchItemsArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Plugin", v.Plugin);
  return json::Dump(o);
}

Result<RemovePluginSearchItemsArgs> DecodeRemovePluginSearchItemsArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "Plugin"}));
  RemovePluginSearchItemsArgs a;
  json::FieldReader rd(f, "RemovePluginSearchItemsArgs");
  rd.Read("Token", a.Token);
  rd.Read("Plugin", a.Plugin);
  TRY(rd.Finish());
  return a;
}

std::string EncodeChannelRecord(const MessageReply& v) {
  OJ o = OJ::object();
  json::Put(o, "Message", v.Message);
  return json::Dump(o);
}

Result<MessageReply> DecodeMessageReply(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Message"}));
  MessageReply r;
  json::FieldReader rd(f, "MessageReply");
  rd.Read("Message", r.Message);
  TRY(rd.Finish());
  return r;
}

std::string EncodeChannelRecord(const PushIndexProgressArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Plugin", v.Plugin);
  json::PutValue(o, "Event", foundation::ToJson(v.Event));
  return json::Dump(o);
}

Result<PushIndexProgressArgs> DecodePushIndexProgressArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "Plugin", "Event"}));
  PushIndexProgressArgs a;
  json::FieldReader rd(f, "PushIndexProgressArgs");
  rd.Read("Token", a.Token);
  rd.Read("Plugin", a.Plugin);
  TRY(rd.Finish());
  if (auto it = f.find("Event"); it != f.end() && !it->is_null()) {
    const J ev = ReadKeysFolded(*it, {"file_id", "path", "stage", "page_current", "page_total", "percent", "message",
                                      "source", "at"});
    TRY(foundation::FromJson(ev, &a.Event));
  }
  return a;
}

std::string EncodeChannelRecord(const ExportIndexSnapshotArgs& v) {
  OJ o = OJ::object();
  json::Put(o, "Token", v.Token);
  json::Put(o, "Plugin", v.Plugin);
  json::Put(o, "DestPath", v.DestPath);
  return json::Dump(o);
}

Result<ExportIndexSnapshotArgs> DecodeExportIndexSnapshotArgs(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"Token", "Plugin", "DestPath"}));
  ExportIndexSnapshotArgs a;
  json::FieldReader rd(f, "ExportIndexSnapshotArgs");
  rd.Read("Token", a.Token);
  rd.Read("Plugin", a.Plugin);
  rd.Read("DestPath", a.DestPath);
  TRY(rd.Finish());
  return a;
}

std::string EncodeChannelRecord(const ExportIndexSnapshotReply& v) {
  OJ o = OJ::object();
  json::Put(o, "OK", v.OK);
  json::Put(o, "Message", v.Message);
  json::Put(o, "FTSRows", v.FTSRows);
  json::Put(o, "ChunkRows", v.ChunkRows);
  json::Put(o, "AppVersion", v.AppVersion);
  return json::Dump(o);
}

Result<ExportIndexSnapshotReply> DecodeExportIndexSnapshotReply(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"OK", "Message", "FTSRows", "ChunkRows", "AppVersion"}));
  ExportIndexSnapshotReply r;
  json::FieldReader rd(f, "ExportIndexSnapshotReply");
  rd.Read("OK", r.OK);
  rd.Read("Message", r.Message);
  rd.Read("FTSRows", r.FTSRows);
  rd.Read("ChunkRows", r.ChunkRows);
  rd.Read("AppVersion", r.AppVersion);
  TRY(rd.Finish());
  return r;
}

}  // namespace pelora::plugin_services
