/*
 * Turns the channel's records into JSON bytes and back. Plain records share one member list for
 * both directions, which the `encode` and `decode` templates walk; records with nested or raw
 * parts have hand-written pairs. Decoding matches keys without regard to letter case and then
 * reads typed members, and a wrong type becomes an error naming the record. A record's `meta` is
 * cut out of the input as raw text and spliced back unchanged, so lists of such records are
 * handled as bytes beside the parsed members.
 */
#include "plugin_services/rpc/channel_records.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/model/fields.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"
#include "plugin_services/rpc/json_rpc_codec.h"

namespace pelora::plugin_services {

using OJ = nlohmann::ordered_json;
using J = nlohmann::json;
namespace fields = foundation::fields;

namespace {

// The object `raw` parsed, with the keys of `names` spelled as listed.
Result<J> ParseFolded(std::string_view raw, std::span<const std::string_view> names) {
  // A JSON null passes along with objects; a list, text or number fails here, before any key is
  // looked at.
  auto parsed = TRY(json::ParseSized(raw));
  if (!parsed.is_null() && !parsed.is_object()) return Fail("record is not an object");
  return ReadKeysFolded(std::move(parsed), names);
}
// Lets callers pass a braced list of names. The span only points at that list, which lives until
// the call has returned.
Result<J> ParseFolded(std::string_view raw, std::initializer_list<std::string_view> names) {
  return ParseFolded(raw, std::span<const std::string_view>(names.begin(), names.size()));
}

// A record's bytes from its member list.
template <class R, class Fields>
std::string encode(const R& v, const Fields& list) {
  // `list` is the same object that `decode` takes, so a member added to it is written and read
  // alike, and the two directions cannot drift apart.
  return json::Dump(fields::Write(v, list));
}

// The record of `raw` from its member list, keys matched without regard to letter case; `name`
// names it in errors.
template <class R, class Fields>
Result<R> decode(std::string_view raw, std::string_view name, const Fields& list) {
  // The names to match come from the member list itself, so there is no second list of keys to
  // keep in step. `R` must be default constructible; it starts out value-initialized and is then
  // filled.
  auto f = TRY(ParseFolded(raw, fields::KeysOf<R>(list)));
  R out{};
  TRY(fields::Read(f, name, out, list));
  return out;
}

// A meta value as sent: "" for null or absent.
std::string RawMeta(std::string_view object) {
  // Read from the raw text and not from the parsed object, because parsing and writing again would
  // change the bytes: nlohmann's default object sorts its keys, so {"b":1,"a":2} would come back
  // with "a" first.
  auto raw = RawMember(object, "meta");
  if (!raw) return "";
  std::string_view v = *raw;
  if (v == "null") return "";
  // Copied, since the view points into the caller's input, which need not live as long as the
  // record.
  return std::string(v);
}

template <class T>
OJ ListOf(const std::vector<T>& v) {
  // Starting from an array makes an empty vector come out as [] and not as null.
  OJ a = OJ::array();
  for (const auto& item : v) a.push_back(ToJson(item));
  return a;
}

// The key is written without escaping, so it must be a plain name with no quotes or backslashes;
// the callers here pass literals.
void AppendKey(std::string& out, std::string_view key) {
  out.push_back('"');
  out.append(key);
  out.append("\":");
}

void AppendTextOmitEmpty(std::string& out, std::string_view key, const std::string& v) {
  // A member that is written brings its own leading comma, so this may only follow a member
  // already in `out`. EncodePushedRecord meets that by writing `local_id` and `op` unconditionally
  // first.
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
  // A missing or null list is an empty list, not an error; `out` has been cleared by then, so
  // nothing from before remains.
  if (!list || *list == "null") return Ok();
  if (list->empty() || list->front() != '[') return Failf("{}: not a list", key);
  for (std::string_view elem : RawElements(*list)) {
    auto rec = decode(elem);
    // Each record read so far has been appended, so the size of `out` is the index of the failing
    // one: when the third record is bad, two are stored and the error names "Records[2]".
    if (!rec) return Fail(Wrap(rec.error(), fmt::format("{}[{}]", key, out.size())));
    out.push_back(std::move(*rec));
  }
  return Ok();
}

// ---- member lists ----

// A push's members other than its records, which travel as raw bytes.
constexpr auto kPushHead = [](auto& v, auto& r) {
  v.Field("Token", r.Token);
  v.Field("PluginID", r.PluginID);
  v.Field("Entity", r.Entity);
  v.Field("IdempotencyKey", r.IdempotencyKey);
};
// `auto& r` can bind a const record for writing as well as a mutable one for reading, which is
// what lets one list serve both directions. The text in quotes is the wire key, so changing it
// changes the protocol.
constexpr auto kPullArgs = [](auto& v, auto& r) {
  v.Field("Token", r.Token);
  v.Field("PluginID", r.PluginID);
  v.Field("Entity", r.Entity);
  v.Field("Cursor", r.Cursor);
  v.Field("Limit", r.Limit);
  v.Field("LocalIDs", r.LocalIDs);
};
// A pull reply's members other than its records, which travel as raw bytes.
constexpr auto kPullReplyHead = [](auto& v, auto& r) {
  v.Field("NextCursor", r.NextCursor);
  v.Field("HasMore", r.HasMore);
  v.Field("Message", r.Message);
};
constexpr auto kAckArgs = [](auto& v, auto& r) {
  v.Field("Token", r.Token);
  v.Field("PluginID", r.PluginID);
  v.Field("Entity", r.Entity);
  v.Field("IdempotencyKeys", r.IdempotencyKeys);
  v.Field("Before", r.Before);
};
constexpr auto kAckReply = [](auto& v, auto& r) {
  v.Field("Removed", r.Removed);
  v.Field("Message", r.Message);
};
constexpr auto kNavSitesArgs = [](auto& v, auto& r) {
  v.Field("Token", r.Token);
  v.Field("Plugin", r.Plugin);
  v.Field("Scope", r.Scope);
  v.Field("CategoryID", r.CategoryID);
  v.List("Groups", r.Groups);
};
constexpr auto kNavSitesReply = [](auto& v, auto& r) {
  v.Field("Accepted", r.Accepted);
  v.Field("Total", r.Total);
  v.Field("Message", r.Message);
};
constexpr auto kSyncItemsArgs = [](auto& v, auto& r) {
  v.Field("Token", r.Token);
  v.Field("Plugin", r.Plugin);
  v.List("Items", r.Items);
};
constexpr auto kSyncItemsReply = [](auto& v, auto& r) {
  v.Field("Accepted", r.Accepted);
  v.Field("Message", r.Message);
};
constexpr auto kRemoveItemsArgs = [](auto& v, auto& r) {
  v.Field("Token", r.Token);
  v.Field("Plugin", r.Plugin);
};
constexpr auto kMessageReply = [](auto& v, auto& r) { v.Field("Message", r.Message); };
constexpr auto kExportArgs = [](auto& v, auto& r) {
  v.Field("Token", r.Token);
  v.Field("Plugin", r.Plugin);
  v.Field("DestPath", r.DestPath);
};
constexpr auto kExportReply = [](auto& v, auto& r) {
  v.Field("OK", r.OK);
  v.Field("Message", r.Message);
  v.Field("FTSRows", r.FTSRows);
  v.Field("ChunkRows", r.ChunkRows);
  v.Field("AppVersion", r.AppVersion);
};

}  // namespace

// ---- plugin data records ----

Result<Record> DecodePushedRecord(std::string_view raw) {
  auto f = TRY(ParseFolded(raw, {"local_id", "op", "title", "body", "content", "tags", "meta", "rev", "created_at",
                                 "updated_at"}));
  Record r;
  // The reads return nothing that is checked here; a wrong type surfaces at Finish, so no member
  // should be relied on before that call. `meta` is among the folded names but is deliberately not
  // read through this reader.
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
  // Taken from `raw` and not from `f`, to keep the sender's bytes.
  r.Meta = RawMeta(raw);
  return r;
}

// Built by hand so that `Meta` can go in verbatim. Empty texts and a zero `Rev` are left out:
// local_id "a", op "x", title "T" and rev 3 give {"local_id":"a","op":"x","title":"T","rev":3}.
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
    // Appended as it is, so it must already be valid JSON; quoting it would turn an object into a
    // text. Malformed text here would spoil the whole record and the list around it.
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

// Works like DecodePushedRecord, but for records handed out: there is no `op`, and `deleted` is
// read instead.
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
  std::string out = encode(v, kPushHead);
  out.pop_back();  // the records go before the closing brace
  // The leading comma relies on the head having written at least one member before its closing
  // brace was removed.
  out.append(",\"Records\":[");
  for (size_t i = 0; i < v.Records.size(); ++i) {
    if (i > 0) out.push_back(',');
    out.append(EncodePushedRecord(v.Records[i]));
  }
  out.append("]}");
  return out;
}

Result<PushPluginDataArgs> DecodePushPluginDataArgs(std::string_view raw) {
  auto a = TRY(decode<PushPluginDataArgs>(raw, "PushPluginDataArgs", kPushHead));
  // The input is gone through a second time here: the head was read from the parsed object, while
  // each record needs its own piece of the original bytes for `meta`.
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
  // Always a list, [] when there were no conflicts.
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
  // Absent or null leaves the map empty. Its keys are data and not field names, so they are stored
  // as spelled.
  if (auto it = f.find("ServerRev"); it != f.end() && !it->is_null()) {
    if (!it->is_object()) return Fail("PushPluginDataReply: ServerRev is not an object");
    for (auto m = it->begin(); m != it->end(); ++m) {
      // Only whole numbers pass: 3 is accepted, while 3.0 parses as a floating-point value and is
      // refused, as is "3".
      if (!m.value().is_number_integer()) return Fail("PushPluginDataReply: ServerRev value is not an integer");
      r.ServerRev[m.key()] = m.value().get<int64_t>();
    }
  }
  if (auto it = f.find("ConflictDetail"); it != f.end() && !it->is_null()) {
    if (!it->is_array()) return Fail("PushPluginDataReply: ConflictDetail is not a list");
    for (const auto& d : *it) {
      ConflictDetail cd;
      // The names folded above belong to the outer object, so every conflict entry has its own
      // keys folded before it is read. The first bad entry fails the whole reply.
      TRY(FromJson(ReadKeysFolded(d, {"local_id", "client_rev", "server_rev", "reason"}), &cd));
      r.ConflictDetail.push_back(std::move(cd));
    }
  }
  return r;
}

std::string EncodeDataRecord(const PullPluginDataArgs& v) { return encode(v, kPullArgs); }

Result<PullPluginDataArgs> DecodePullPluginDataArgs(std::string_view raw) {
  return decode<PullPluginDataArgs>(raw, "PullPluginDataArgs", kPullArgs);
}

std::string EncodePullReply(const PullResult& r, std::string_view message) {
  // The store's own encoding writes each stored meta byte for byte; only its list is taken over.
  const std::string encoded = EncodePullResult(r);
  std::string out = "{\"Records\":";
  // The store's key is "records" while the reply's is "Records", so only the value is copied.
  // RawMember returns a view into `encoded`, which must therefore stay alive until this append;
  // without such a member the list is [].
  out.append(RawMember(encoded, "records").value_or("[]"));
  out.append(",\"NextCursor\":");
  json::AppendString(out, r.NextCursor);
  // With no records, an empty cursor, no further page and the message "ok", the result is
  // {"Records":[],"NextCursor":"","HasMore":false,"Message":"ok"}.
  out.append(r.HasMore ? ",\"HasMore\":true" : ",\"HasMore\":false");
  out.append(",\"Message\":");
  json::AppendString(out, message);
  out.push_back('}');
  return out;
}

Result<PullPluginDataReply> DecodePullPluginDataReply(std::string_view raw) {
  auto r = TRY(decode<PullPluginDataReply>(raw, "PullPluginDataReply", kPullReplyHead));
  // Same split as for a push: the head comes from the member list, the records from the raw text,
  // each keeping its `meta` bytes.
  if (auto st = DecodeRawList(raw, "Records", r.Records, DecodePullRecord); !st) {
    return Fail(Wrap(st.error(), "PullPluginDataReply"));
  }
  return r;
}

std::string EncodeDataRecord(const AckPluginDataArgs& v) { return encode(v, kAckArgs); }

Result<AckPluginDataArgs> DecodeAckPluginDataArgs(std::string_view raw) {
  return decode<AckPluginDataArgs>(raw, "AckPluginDataArgs", kAckArgs);
}

std::string EncodeDataRecord(const AckPluginDataReply& v) { return encode(v, kAckReply); }

Result<AckPluginDataReply> DecodeAckPluginDataReply(std::string_view raw) {
  return decode<AckPluginDataReply>(raw, "AckPluginDataReply", kAckReply);
}

// ---- navigation and semantic plugins ----

std::string EncodeChannelRecord(const PushNavSitesArgs& v) { return encode(v, kNavSitesArgs); }
std::string EncodeChannelRecord(const PushNavSitesReply& v) { return encode(v, kNavSitesReply); }
std::string EncodeChannelRecord(const SyncPluginSearchItemsArgs& v) { return encode(v, kSyncItemsArgs); }
std::string EncodeChannelRecord(const SyncPluginSearchItemsReply& v) { return encode(v, kSyncItemsReply); }
std::string EncodeChannelRecord(const RemovePluginSearchItemsArgs& v) { return encode(v, kRemoveItemsArgs); }
// Shared by the calls that answer with nothing but a message: removing search items and pushing
// index progress.
std::string EncodeChannelRecord(const MessageReply& v) { return encode(v, kMessageReply); }
std::string EncodeChannelRecord(const ExportIndexSnapshotArgs& v) { return encode(v, kExportArgs); }
std::string EncodeChannelRecord(const ExportIndexSnapshotReply& v) { return encode(v, kExportReply); }

Result<PushNavSitesArgs> DecodePushNavSitesArgs(std::string_view raw) {
  return decode<PushNavSitesArgs>(raw, "PushNavSitesArgs", kNavSitesArgs);
}
Result<PushNavSitesReply> DecodePushNavSitesReply(std::string_view raw) {
  return decode<PushNavSitesReply>(raw, "PushNavSitesReply", kNavSitesReply);
}
Result<SyncPluginSearchItemsArgs> DecodeSyncPluginSearchItemsArgs(std::string_view raw) {
  return decode<SyncPluginSearchItemsArgs>(raw, "SyncPluginSearchItemsArgs", kSyncItemsArgs);
}
Result<SyncPluginSearchItemsReply> DecodeSyncPluginSearchItemsReply(std::string_view raw) {
  return decode<SyncPluginSearchItemsReply>(raw, "SyncPluginSearchItemsReply", kSyncItemsReply);
}
Result<RemovePluginSearchItemsArgs> DecodeRemovePluginSearchItemsArgs(std::string_view raw) {
  return decode<RemovePluginSearchItemsArgs>(raw, "RemovePluginSearchItemsArgs", kRemoveItemsArgs);
}
Result<MessageReply> DecodeMessageReply(std::string_view raw) {
  return decode<MessageReply>(raw, "MessageReply", kMessageReply);
}
Result<ExportIndexSnapshotArgs> DecodeExportIndexSnapshotArgs(std::string_view raw) {
  return decode<ExportIndexSnapshotArgs>(raw, "ExportIndexSnapshotArgs", kExportArgs);
}
Result<ExportIndexSnapshotReply> DecodeExportIndexSnapshotReply(std::string_view raw) {
  return decode<ExportIndexSnapshotReply>(raw, "ExportIndexSnapshotReply", kExportReply);
}

// The event has its own JSON form in the foundation model, so this pair is written by hand and
// nests that form under "Event".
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
  // A missing or null event is no error here; `a.Event` then stays as constructed, and judging its
  // content is left to the caller.
  if (auto it = f.find("Event"); it != f.end() && !it->is_null()) {
    // The nested object needs a folding pass of its own, with the event's snake_case names, before
    // the model reads it.
    const J ev = ReadKeysFolded(*it, {"file_id", "path", "stage", "page_current", "page_total", "percent", "message",
                                      "source", "at"});
    TRY(foundation::FromJson(ev, &a.Event));
  }
  return a;
}

}  // namespace pelora::plugin_services
