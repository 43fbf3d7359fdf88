// The bytes of every request and reply record of the AI methods and the plugin channels, fixed as
// they travel, and each record read back from them (and from keys in other letter case where the
// channel reads keys so).
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "plugin_services/rpc/ai_records.h"
#include "plugin_services/rpc/channel_records.h"

namespace pelora::plugin_services {
namespace {

// One record's bytes, and the bytes of the record read back from `input` (its bytes when empty).
struct Case {
  const char* name;
  std::function<std::string()> encode;
  // Decodes a record and encodes it again, so that any record type can be compared as bytes and
  // the table needs no equality operator for each.
  std::function<Result<std::string>(std::string_view)> reencode;
  std::string golden;
  // Other bytes that must read as the same record, such as keys in another letter case or fields
  // left out. The result is still compared with golden, so input may differ from it only in ways
  // the reader evens out.
  std::string input = "";
};

// T cannot be deduced from any argument, so each case names its record type. The lambda states its
// return type because TRY leaves early with an error while the last line returns a plain string.
template <class T>
std::function<Result<std::string>(std::string_view)> aiBack() {
  return [](std::string_view raw) -> Result<std::string> {
    auto v = TRY(DecodeAIRecord<T>(raw));
    return EncodeAIRecord(v);
  };
}

// The same round trip for channels where each record has its own decode function. Callers wrap the
// encoder in a lambda that names the record type, since one encoder name serves many types.
template <class Decode, class Encode>
std::function<Result<std::string>(std::string_view)> back(Decode decode, Encode encode) {
  // Captures by copy: the returned function is stored in the table and called after decode and
  // encode, both parameters, are gone.
  return [=](std::string_view raw) -> Result<std::string> {
    auto v = TRY(decode(raw));
    return encode(v);
  };
}

// The title has quotes that need escaping. Meta is raw JSON with unusual spacing, which must
// travel exactly as written; parsing it and writing it again would lose the blanks and break the
// golden bytes.
Record pushed() {
  Record r;
  r.LocalID = "n-1";
  r.Op = "upsert";
  r.Title = "周会 \"纪要\"";
  r.Tags = "a,b";
  r.Meta = R"({ "pinned" : true })";
  r.Rev = 3;
  r.UpdatedAt = "2024-05-06T10:00:00Z";
  return r;
}

foundation::SearchItem site() {
  foundation::SearchItem s;
  s.Type = "web";
  s.Title = "文档";
  s.Action = "open_url";
  s.Payload = "https://example.com/?a=1&b=<2>";
  s.Score = 0.5;
  return s;
}

// The golden strings are the wire format itself, including key order and spacing, so a changed
// string here means a changed protocol for plugins. The AI records have lower-case keys and give
// no separate input; the channel records have capitalised top-level keys, and several are also
// read from other letter case.
std::vector<Case> cases() {
  std::vector<Case> out;
  // ---- AI ----
  out.push_back({"AISummarizeArgs", [] { return EncodeAIRecord(AISummarizeArgs{"tk", "长文\n", 120}); },
                 aiBack<AISummarizeArgs>(), R"({"token":"tk","text":"长文\n","max_chars":120})"});
  out.push_back({"AISummarizeReply", [] { return EncodeAIRecord(AISummarizeReply{"短", true}); },
                 aiBack<AISummarizeReply>(), R"({"summary":"短","truncated":true})"});
  out.push_back({"AIExtractTagsArgs", [] { return EncodeAIRecord(AIExtractTagsArgs{"tk", "t", 5}); },
                 aiBack<AIExtractTagsArgs>(), R"({"token":"tk","text":"t","max_tags":5})"});
  // The angle brackets in a tag are escaped in lists too, and reading turns them back, or the
  // second encoding would escape differently.
  out.push_back({"AIExtractTagsReply", [] { return EncodeAIRecord(AIExtractTagsReply{{"a", "<b>"}, false}); },
                 aiBack<AIExtractTagsReply>(), R"({"tags":["a","\u003cb\u003e"],"truncated":false})"});
  // An empty list is written as [] and not as null or left out.
  out.push_back({"AIExtractTagsReply empty", [] { return EncodeAIRecord(AIExtractTagsReply{}); },
                 aiBack<AIExtractTagsReply>(), R"({"tags":[],"truncated":false})"});
  out.push_back({"AIClassifyArgs", [] { return EncodeAIRecord(AIClassifyArgs{"tk", "t", {"x", "y"}}); },
                 aiBack<AIClassifyArgs>(), R"({"token":"tk","text":"t","candidates":["x","y"]})"});
  out.push_back({"AIClassifyReply", [] { return EncodeAIRecord(AIClassifyReply{"x", false}); },
                 aiBack<AIClassifyReply>(), R"({"category":"x","truncated":false})"});
  out.push_back({"AIOCRImageArgs", [] { return EncodeAIRecord(AIOCRImageArgs{"tk", "/a b.png", true}); },
                 aiBack<AIOCRImageArgs>(), R"({"token":"tk","image_path":"/a b.png","prefer_local":true})"});
  // A false prefer_local is left out of the bytes, and a missing one must read back as false. The
  // case above shows that true is written.
  out.push_back({"AIOCRImageArgs remote", [] { return EncodeAIRecord(AIOCRImageArgs{"tk", "/a.png", false}); },
                 aiBack<AIOCRImageArgs>(), R"({"token":"tk","image_path":"/a.png"})"});
  out.push_back({"AIOCRImageReply", [] { return EncodeAIRecord(AIOCRImageReply{"文字"}); },
                 aiBack<AIOCRImageReply>(), R"({"text":"文字"})"});
  out.push_back({"AIEmbedArgs", [] { return EncodeAIRecord(AIEmbedArgs{"tk", {"a", "b"}}); },
                 aiBack<AIEmbedArgs>(), R"({"token":"tk","texts":["a","b"]})"});
  // This record has its own encoder, which returns a Result, hence the star here and a separate
  // lambda in place of aiBack. The numbers are exact as floats, and the whole number 3 is written
  // without a decimal point. The encoder writes dim as given: it is 2 although the second vector
  // holds one number.
  out.push_back({"AIEmbedReply", [] { return *EncodeAIEmbedReply(AIEmbedReply{{{0.5f, -1.25f}, {3}}, 2}); },
                 [](std::string_view raw) -> Result<std::string> {
                   auto v = TRY(DecodeAIRecord<AIEmbedReply>(raw));
                   return EncodeAIEmbedReply(v);
                 },
                 R"({"vectors":[[0.5,-1.25],[3]],"dim":2})"});

  // ---- data channel ----
  out.push_back({"PushPluginDataArgs",
                 [] { return EncodeDataRecord(PushPluginDataArgs{"tk", "notes", "note", "k1", {pushed(), Record{"n-2", "delete"}}}); },
                 back(DecodePushPluginDataArgs, [](const PushPluginDataArgs& v) { return EncodeDataRecord(v); }),
                 R"({"Token":"tk","PluginID":"notes","Entity":"note","IdempotencyKey":"k1","Records":[)"
                 R"({"local_id":"n-1","op":"upsert","title":"周会 \"纪要\"","tags":"a,b","meta":{ "pinned" : true },"rev":3,)"
                 R"("updated_at":"2024-05-06T10:00:00Z"},{"local_id":"n-2","op":"delete"}]})"});
  // The encode side just returns the golden text, so what this case tests is the reading:
  // mixed-case keys are accepted at the top and inside each record, the missing idempotency key
  // becomes an empty string, and the list in meta keeps its blank after the comma.
  out.push_back({"PushPluginDataArgs folded", [] { return std::string(R"({"Token":"tk","PluginID":"p","Entity":"e","IdempotencyKey":"","Records":[{"local_id":"a","op":"upsert","meta":[1, 2]}]})"); },
                 back(DecodePushPluginDataArgs, [](const PushPluginDataArgs& v) { return EncodeDataRecord(v); }),
                 R"({"Token":"tk","PluginID":"p","Entity":"e","IdempotencyKey":"","Records":[{"local_id":"a","op":"upsert","meta":[1, 2]}]})",
                 R"({"token":"tk","pluginid":"p","ENTITY":"e","records":[{"LOCAL_ID":"a","Op":"upsert","Meta":[1, 2]}]})"});
  out.push_back({"PushPluginDataReply",
                 [] {
                   // The revisions are given as n-2, then n-1, and the golden bytes list n-1
                   // first: ServerRev is written in key order, so the output does not depend on
                   // the order of insertion.
                   return EncodeDataRecord(PushPluginDataReply{2, 1, 1, {{"n-2", 4}, {"n-1", 7}}, {{"n-3", 1, 2, "stale"}}, "ok"});
                 },
                 back(DecodePushPluginDataReply, [](const PushPluginDataReply& v) { return EncodeDataRecord(v); }),
                 R"({"Applied":2,"Skipped":1,"Conflicts":1,"ServerRev":{"n-1":7,"n-2":4},)"
                 R"("ConflictDetail":[{"local_id":"n-3","client_rev":1,"server_rev":2,"reason":"stale"}],"Message":"ok"})"});
  // Reads a reply with a null map and without the skipped and conflicts counts. They come back as
  // an empty object and zeros, the same as a default reply.
  out.push_back({"PushPluginDataReply folded", [] { return EncodeDataRecord(PushPluginDataReply{}); },
                 back(DecodePushPluginDataReply, [](const PushPluginDataReply& v) { return EncodeDataRecord(v); }),
                 R"({"Applied":0,"Skipped":0,"Conflicts":0,"ServerRev":{},"ConflictDetail":[],"Message":""})",
                 R"({"applied":0,"serverrev":null,"conflictdetail":[],"message":""})"});
  out.push_back({"PullPluginDataArgs", [] { return EncodeDataRecord(PullPluginDataArgs{"tk", "p", "e", "c1", 50, {"a"}}); },
                 back(DecodePullPluginDataArgs, [](const PullPluginDataArgs& v) { return EncodeDataRecord(v); }),
                 R"({"Token":"tk","PluginID":"p","Entity":"e","Cursor":"c1","Limit":50,"LocalIDs":["a"]})"});
  // A null id list reads as an empty one, and the absent cursor and limit read as "" and 0, so a
  // short request equals one with every default written out.
  out.push_back({"PullPluginDataArgs folded", [] { return EncodeDataRecord(PullPluginDataArgs{"tk", "p", "e", "", 0, {}}); },
                 back(DecodePullPluginDataArgs, [](const PullPluginDataArgs& v) { return EncodeDataRecord(v); }),
                 R"({"Token":"tk","PluginID":"p","Entity":"e","Cursor":"","Limit":0,"LocalIDs":[]})",
                 R"({"token":"tk","pluginid":"p","entity":"e","localids":null})"});
  out.push_back({"AckPluginDataArgs", [] { return EncodeDataRecord(AckPluginDataArgs{"tk", "p", "e", {"k1", "k2"}, "2024"}); },
                 back(DecodeAckPluginDataArgs, [](const AckPluginDataArgs& v) { return EncodeDataRecord(v); }),
                 R"({"Token":"tk","PluginID":"p","Entity":"e","IdempotencyKeys":["k1","k2"],"Before":"2024"})"});
  out.push_back({"AckPluginDataReply", [] { return EncodeDataRecord(AckPluginDataReply{3, "done"}); },
                 back(DecodeAckPluginDataReply, [](const AckPluginDataReply& v) { return EncodeDataRecord(v); }),
                 R"({"Removed":3,"Message":"done"})", R"({"removed":3,"MESSAGE":"done"})"});

  // ---- navigation and semantic plugins ----
  out.push_back({"PushNavSitesArgs",
                 [] {
                   // The first group has a list with one site, the second has no list at all. No
                   // list travels as null and has to stay that way through reading, rather than
                   // turn into an empty list.
                   return EncodeChannelRecord(PushNavSitesArgs{"tk", "nav", "all", 9, {{1, "常用", std::vector{site()}}, {2, "空", std::nullopt}}});
                 },
                 back(DecodePushNavSitesArgs, [](const PushNavSitesArgs& v) { return EncodeChannelRecord(v); }),
                 R"({"Token":"tk","Plugin":"nav","Scope":"all","CategoryID":9,"Groups":[{"id":1,"name":"常用","sites":[)"
                 R"({"type":"web","title":"文档","action":"open_url","payload":"https://example.com/?a=1\u0026b=\u003c2\u003e","score":0.5}]},)"
                 R"({"id":2,"name":"空","sites":null}]})"});
  out.push_back({"PushNavSitesReply", [] { return EncodeChannelRecord(PushNavSitesReply{4, 5, "ok"}); },
                 back(DecodePushNavSitesReply, [](const PushNavSitesReply& v) { return EncodeChannelRecord(v); }),
                 R"({"Accepted":4,"Total":5,"Message":"ok"})", R"({"accepted":4,"TOTAL":5,"message":"ok"})"});
  out.push_back({"SyncPluginSearchItemsArgs", [] { return EncodeChannelRecord(SyncPluginSearchItemsArgs{"tk", "notes", {site()}}); },
                 back(DecodeSyncPluginSearchItemsArgs, [](const SyncPluginSearchItemsArgs& v) { return EncodeChannelRecord(v); }),
                 R"({"Token":"tk","Plugin":"notes","Items":[{"type":"web","title":"文档","action":"open_url",)"
                 R"("payload":"https://example.com/?a=1\u0026b=\u003c2\u003e","score":0.5}]})"});
  // The empty message is still written, unlike the unset fields of a search item, which are
  // dropped.
  out.push_back({"SyncPluginSearchItemsReply", [] { return EncodeChannelRecord(SyncPluginSearchItemsReply{1, ""}); },
                 back(DecodeSyncPluginSearchItemsReply, [](const SyncPluginSearchItemsReply& v) { return EncodeChannelRecord(v); }),
                 R"({"Accepted":1,"Message":""})"});
  out.push_back({"RemovePluginSearchItemsArgs", [] { return EncodeChannelRecord(RemovePluginSearchItemsArgs{"tk", "notes"}); },
                 back(DecodeRemovePluginSearchItemsArgs, [](const RemovePluginSearchItemsArgs& v) { return EncodeChannelRecord(v); }),
                 R"({"Token":"tk","Plugin":"notes"})", R"({"token":"tk","plugin":"notes"})"});
  out.push_back({"MessageReply", [] { return EncodeChannelRecord(MessageReply{"好"}); },
                 back(DecodeMessageReply, [](const MessageReply& v) { return EncodeChannelRecord(v); }),
                 R"({"Message":"好"})"});
  // The input changes letter case inside the nested event as well, so folding has to work below
  // the top level, while the bytes written always use the one fixed spelling.
  out.push_back({"PushIndexProgressArgs",
                 [] {
                   return EncodeChannelRecord(PushIndexProgressArgs{"tk", "vector", {"f1", "/a.pdf", "embed", 2, 9, 22, "m", "vector", 1700}});
                 },
                 back(DecodePushIndexProgressArgs, [](const PushIndexProgressArgs& v) { return EncodeChannelRecord(v); }),
                 R"({"Token":"tk","Plugin":"vector","Event":{"file_id":"f1","path":"/a.pdf","stage":"embed","page_current":2,)"
                 R"("page_total":9,"percent":22,"message":"m","source":"vector","at":1700}})",
                 R"({"token":"tk","PLUGIN":"vector","event":{"File_ID":"f1","PATH":"/a.pdf","stage":"embed","Page_Current":2,)"
                 R"("page_total":9,"percent":22,"message":"m","source":"vector","AT":1700}})"});
  out.push_back({"ExportIndexSnapshotArgs", [] { return EncodeChannelRecord(ExportIndexSnapshotArgs{"tk", "vector", "/tmp/s"}); },
                 back(DecodeExportIndexSnapshotArgs, [](const ExportIndexSnapshotArgs& v) { return EncodeChannelRecord(v); }),
                 R"({"Token":"tk","Plugin":"vector","DestPath":"/tmp/s"})"});
  // Two of the keys are written in capitals or with capital runs, "OK" and "FTSRows", and are read
  // here from all lower case.
  out.push_back({"ExportIndexSnapshotReply", [] { return EncodeChannelRecord(ExportIndexSnapshotReply{true, "ok", 10, 20, "1.2.3"}); },
                 back(DecodeExportIndexSnapshotReply, [](const ExportIndexSnapshotReply& v) { return EncodeChannelRecord(v); }),
                 R"({"OK":true,"Message":"ok","FTSRows":10,"ChunkRows":20,"AppVersion":"1.2.3"})",
                 R"({"ok":true,"message":"ok","ftsrows":10,"CHUNKROWS":20,"appversion":"1.2.3"})"});
  return out;
}

// Each case is checked in both directions: encoding must give the golden bytes, and reading them,
// or the case's input, and encoding again must give them once more. A field lost in reading would
// show in the second comparison.
TEST(RpcRecords, BytesAndReadBack) {
  for (const auto& c : cases()) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.encode();
    // EXPECT lets the reading be checked even when the writing is wrong. The check on again is an
    // ASSERT because its value is used right after; a failed read therefore ends the test, and
    // later cases do not run.
    EXPECT_EQ(bytes, c.golden);
    auto again = c.reencode(c.input.empty() ? bytes : c.input);
    ASSERT_TRUE(again) << again.error().Text();
    EXPECT_EQ(*again, c.golden);
  }
}

// The error text of a failed read; "" when it read.
template <class R>
std::string errorOf(const R& r) {
  return r ? std::string() : r.error().Text();
}

// Covers values of the wrong type, which must fail with a text that helps to find them, not be
// read as a default.
TEST(RpcRecords, WrongTypesNameTheRecordAndKey) {
  struct Bad {
    std::function<std::string()> decode;
    std::string contains;
  };
  // Each entry wraps its decode call in a lambda so that different record types fit in one table.
  // The text names the key in its fixed spelling even if it was sent otherwise: "idempotencykeys"
  // is reported as "IdempotencyKeys". The number 1 does not pass as a true value, a wrong type is
  // found inside a list or the nested event, and an array in place of the record has a text of its
  // own.
  const Bad bad[] = {
      {[] { return errorOf(DecodeAIRecord<AISummarizeArgs>(R"({"max_chars":"x"})")); }, "max_chars"},
      {[] { return errorOf(DecodeAIRecord<AIExtractTagsReply>(R"({"tags":[1]})")); }, "tags"},
      {[] { return errorOf(DecodeAIRecord<AIEmbedReply>(R"({"vectors":[["a"]]})")); }, "vectors"},
      {[] { return errorOf(DecodePullPluginDataArgs(R"({"Limit":"x"})")); }, "Limit"},
      {[] { return errorOf(DecodeAckPluginDataArgs(R"({"idempotencykeys":"x"})")); }, "IdempotencyKeys"},
      {[] { return errorOf(DecodeExportIndexSnapshotReply(R"({"ok":1})")); }, "OK"},
      {[] { return errorOf(DecodePushIndexProgressArgs(R"({"Event":{"percent":"x"}})")); }, "percent"},
      {[] { return errorOf(DecodePushNavSitesReply("[1]")); }, "record is not an object"},
  };
  for (const auto& b : bad) {
    const std::string text = b.decode();
    // If a decode succeeded by mistake, errorOf would give an empty text, which contains none of
    // the expected words, so that case fails here too.
    EXPECT_NE(text.find(b.contains), std::string::npos) << text;
  }
}

}  // namespace
}  // namespace pelora::plugin_services
