/*
 * Checks the JSON form of the model records in both directions, along with the small helpers that
 * live beside them. Cases() pairs record values with their exact expected bytes, and Row() hides
 * each record type behind two closures so that a single loop can write and read back unrelated
 * types. Further tests cover what such a table cannot: lenient reading, error texts, the direct
 * text writer for previews, timers and dates that depend on the time zone. That zone is
 * process-wide state, which LocalZone changes for one loop pass and then puts back.
 */
#include <cstdlib>
#include <ctime>
#include <functional>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/model/briefing.h"
#include "foundation/model/chunk.h"
#include "foundation/model/file_index_record.h"
#include "foundation/model/media.h"
#include "foundation/model/notification.h"
#include "foundation/model/preview.h"
#include "foundation/model/response.h"
#include "foundation/model/search.h"
#include "foundation/model/timer.h"
#include "foundation/model/wiki_sink.h"
#include "runtime/json.h"
#include "runtime/json_bytes.h"

namespace pelora::foundation {
namespace {

using Strings = std::vector<std::string>;

// One row of the table: the record's bytes must be `want` exactly (key order, omitted keys,
// null versus []), and reading those bytes back must give the same record.
struct Case {
  // Printed by SCOPED_TRACE when a row fails, so it should tell the row apart from others of the
  // same record.
  std::string name;
  std::string want;
  // Each closure owns a copy of the record, which keeps its type out of Case and lets rows of
  // different records share one vector.
  std::function<std::string()> dump;
  // An AssertionResult rather than a bool, so that a failure carries the parse error, the field
  // error or the record that came back different.
  std::function<testing::AssertionResult(const std::string&)> read_back;
};

// T must be copyable, default constructible and comparable with ==, and needs ToJson and FromJson
// overloads; a new record with these can join the table without other changes.
template <class T>
Case Row(std::string name, T value, std::string want) {
  Case c;
  c.name = std::move(name);
  c.want = std::move(want);
  // Captured by copy because the parameter is gone once Row returns, while the closure is called
  // later from the test loop.
  c.dump = [value] { return json::Dump(ToJson(value)); };
  c.read_back = [value](const std::string& bytes) -> testing::AssertionResult {
    auto parsed = json::Parse(bytes);
    if (!parsed) return testing::AssertionFailure() << parsed.error().Text();
    // Starts from an empty record and not from the expected value, so a field that the writer
    // drops by mistake shows up as a difference.
    T back{};
    if (auto st = FromJson(*parsed, &back); !st) return testing::AssertionFailure() << st.error().Text();
    if (!(back == value)) return testing::AssertionFailure() << "read back differs: " << json::Dump(ToJson(back));
    return testing::AssertionSuccess();
  };
  return c;
}

// Gives each key a non-zero value so that none is left out: 19 keys are written here, against 13
// for the zero record.
FileIndexRecord FullRecord() {
  return FileIndexRecord{.Path = "D:\\项目\\2024\\季度报告 <草稿>.docx",
                         .Name = "季度报告 <草稿>.docx",
                         .LowerPath = "d:\\项目\\2024\\季度报告 <草稿>.docx",
                         .LowerName = "季度报告 <草稿>.docx",
                         .Size = 123456,
                         .ModifiedTime = 1714000000123,
                         .CreatedTime = 1713000000000,
                         .FileType = "file",
                         .Extension = ".docx",
                         .Attributes = 32,
                         .Drive = "D:",
                         .VolumeSerial = "1A2B3C4D",
                         .IndexedAt = 1715000000000,
                         .Deleted = true,
                         .DeletedAt = 1716000000000,
                         .FTSIndexed = true,
                         .LanceDBIndexed = true,
                         .IndexVersion = 3,
                         .ExtractStatus = "done"};
}

// Many records have a full row, which fixes the key order, and a zero row, which shows the keys
// that vanish when empty. Positional initialisers follow the member order in the headers, so
// reordering members of the same type there would silently shift values here.
std::vector<Case> Cases() {
  std::vector<Case> cases;
  auto add = [&cases](Case c) { cases.push_back(std::move(c)); };

  add(Row("FileIndexRecord full", FullRecord(),
          R"({"path":"D:\\项目\\2024\\季度报告 \u003c草稿\u003e.docx","name":"季度报告 \u003c草稿\u003e.docx",)"
          R"("lower_path":"d:\\项目\\2024\\季度报告 \u003c草稿\u003e.docx","lower_name":"季度报告 \u003c草稿\u003e.docx",)"
          R"("size":123456,"modified_time":1714000000123,"created_time":1713000000000,"file_type":"file",)"
          R"("extension":".docx","attributes":32,"drive":"D:","volume_serial":"1A2B3C4D",)"
          R"("indexed_at":1715000000000,"deleted":true,"deleted_at":1716000000000,"fts_indexed":true,)"
          R"("lancedb_indexed":true,"index_version":3,"extract_status":"done"})"));
  // The keys from deleted to extract_status vanish at zero, but attributes and indexed_at are
  // still written as 0.
  add(Row("FileIndexRecord zero", FileIndexRecord{},
          R"({"path":"","name":"","lower_path":"","lower_name":"","size":0,"modified_time":0,)"
          R"("created_time":0,"file_type":"","extension":"","attributes":0,"drive":"","volume_serial":"",)"
          R"("indexed_at":0})"));
  add(Row("IndexRequest", IndexRequest{"drive", "C:\\", "full", 30},
          R"({"scope":"drive","path":"C:\\","strategy":"full","timeout":30})"));
  // Only timeout drops out at zero; the three strings are written even when empty.
  add(Row("IndexRequest zero", IndexRequest{}, R"({"scope":"","path":"","strategy":""})"));
  add(Row("IndexResult", IndexResult{true, 10, 2, Strings{"E:"}, 1500, "E: not ready"},
          R"({"success":true,"indexed_files":10,"indexed_drives":2,"failed_drives":["E:"],)"
          R"("duration":1500,"error_message":"E: not ready"})"));
  // A list that was never filled is written as null and one that was emptied as []. This row and
  // the next keep the two states apart for failed_drives, and reading back must preserve the
  // difference.
  add(Row("IndexResult never filled", IndexResult{},
          R"({"success":false,"indexed_files":0,"indexed_drives":0,"failed_drives":null,"duration":0})"));
  add(Row("IndexResult emptied", IndexResult{.FailedDrives = Strings{}},
          R"({"success":false,"indexed_files":0,"indexed_drives":0,"failed_drives":[],"duration":0})"));
  // The key last_rebuild is written even when the time is unset, using the first instant of year 1
  // as the text for no value. Reading must turn that text into an unset optional again, or the
  // equality check fails.
  add(Row("IndexStatus zero", IndexStatus{},
          R"({"is_built":false,"total_files":0,"sorted_words_count":0,"file_id_to_path_count":0,)"
          R"("rebuild_status":"","last_rebuild_time":"","progress":0,"current_file":"","error_message":"",)"
          R"("version":0,"min_compatible_version":0,"last_rebuild":"0001-01-01T00:00:00Z",)"
          R"("vector_status":"","vector_count":0,"vector_text_count":0,"vector_image_count":0,)"
          R"("vector_media_count":0,"vector_total":0,"vector_status_error":"","vector_phase":"",)"
          R"("vector_batch_no":0,"vector_total_batches":0,"vector_remaining_files":0,)"
          R"("vector_speed_per_min":0,"vector_eta_seconds":0,"vector_started_at_ms":0,"pushed_sites":0})"));

  add(Row("MediaChunkRange", MediaChunkRange{1000, 2500}, R"({"start_ms":1000,"end_ms":2500})"));
  // Presence and not content decides the media_chunk key: a range from 0 to 0 is still written as
  // an object, whereas the next row has no range and so no key.
  add(Row("FileInfo full",
          FileInfo{"/home/u/a.mp3", "a.mp3", 5, 6, 7, ".mp3", false, "semantic", "0000ABCD", true, true,
                   MediaChunkRange{0, 0}},
          R"({"path":"/home/u/a.mp3","name":"a.mp3","size":5,"modified_time":6,"created_time":7,)"
          R"("extension":".mp3","is_directory":false,"from":"semantic","volume_serial":"0000ABCD",)"
          R"("is_removable":true,"is_offline":true,"media_chunk":{"start_ms":0,"end_ms":0}})"));
  add(Row("FileInfo without media range", FileInfo{.Path = "/d", .Name = "d", .IsDirectory = true},
          R"({"path":"/d","name":"d","size":0,"modified_time":0,"created_time":0,"extension":"",)"
          R"("is_directory":true})"));
  add(Row("SearchFilters full", SearchFilters{Strings{".pdf"}, 1, 2, 3, 4, Strings{"C:", "D:"}},
          R"({"file_types":[".pdf"],"min_size":1,"max_size":2,"date_from":3,"date_to":4,"drives":["C:","D:"]})"));
  // Inside filters only the limits that are set appear, so a MinSize of 10 gives {"min_size":10}
  // and nothing else.
  add(Row("SearchRequest", SearchRequest{"报告", SearchFilters{.MinSize = 10}, "modified", "desc", 50, 100, 30, "t-1"},
          R"({"query":"报告","filters":{"min_size":10},"sort_by":"modified","sort_order":"desc",)"
          R"("limit":50,"offset":100,"timeout":30,"trace_id":"t-1"})"));
  // An empty filters object is kept as {}, unlike timeout and trace_id, which disappear at their
  // zero values.
  add(Row("SearchRequest zero", SearchRequest{},
          R"({"query":"","filters":{},"sort_by":"","sort_order":"","limit":0,"offset":0})"));
  add(Row("SearchItem full",
          SearchItem{"nav", "sites", "Go & C++", "sub", "icon.png", "open_url", "https://x?a=1&b=2", "/p", 0.75},
          R"({"type":"nav","provider":"sites","title":"Go \u0026 C++","subtitle":"sub","icon":"icon.png",)"
          R"("action":"open_url","payload":"https://x?a=1\u0026b=2","preview_path":"/p","score":0.75})"));
  // A score of 0 is left out here, so the bytes do not tell a zero score from one that was never
  // set.
  add(Row("SearchItem zero", SearchItem{}, R"({"type":"","title":"","action":"","payload":""})"));
  // The two lists follow different rules: files is written as null when never filled, while an
  // empty items list has no key at all.
  add(Row("SearchResult without items", SearchResult{},
          R"({"files":null,"total":0,"file_count":0,"took":0})"));
  // A double with a whole value is written without a fraction, so the TopScore of 1.0 appears as 1
  // and must read back as the same double.
  add(Row("SearchResult full",
          SearchResult{std::vector<FileInfo>{FileInfo{.Path = "/a", .Name = "a"}}, 7, 1, true, 12, true, "slow",
                       "hybrid ok", {SearchItem{.Type = "note", .Title = "n"}}, "file", 1.0},
          R"({"files":[{"path":"/a","name":"a","size":0,"modified_time":0,"created_time":0,"extension":"",)"
          R"("is_directory":false}],"total":7,"file_count":1,"total_is_estimate":true,"took":12,"timeout":true,)"
          R"("error_message":"slow","hybrid_info":"hybrid ok","items":[{"type":"note","title":"n",)"
          R"("action":"","payload":""}],"intent":"file","top_score":1})"));
  add(Row("SearchResult emptied files", SearchResult{.Files = std::vector<FileInfo>{}},
          R"({"files":[],"total":0,"file_count":0,"took":0})"));
  add(Row("PluginSearchRequest", PluginSearchRequest{"q", 8}, R"({"query":"q","limit":8})"));
  add(Row("PluginSearchResponse never filled", PluginSearchResponse{}, R"({"items":null})"));
  add(Row("PluginSearchResponse", PluginSearchResponse{std::vector<SearchItem>{SearchItem{.Type = "t"}}},
          R"({"items":[{"type":"t","title":"","action":"","payload":""}]})"));
  add(Row("NavSiteGroup", NavSiteGroup{-3, "常用", std::vector<SearchItem>{}},
          R"({"id":-3,"name":"常用","sites":[]})"));
  add(Row("SearchFeedbackRequest", SearchFeedbackRequest{"q", "image", "click"},
          R"({"query":"q","modality":"image","action":"click"})"));

  add(Row("MediaSearchRequest", MediaSearchRequest{"猫", "image", 20, 10, 5},
          R"({"query":"猫","media_type":"image","top_k":20,"limit":10,"offset":5})"));
  add(Row("MediaCard full",
          MediaCard{"id1", "/p/c.jpg", "c.jpg", ".jpg", "image", 9, 8, 640, 480, 7, "/t/c.jpg", 0.5, 1, "visual", true},
          R"({"id":"id1","path":"/p/c.jpg","name":"c.jpg","ext":".jpg","media_type":"image","size":9,)"
          R"("modified_time":8,"width":640,"height":480,"taken_at":7,"thumb_path":"/t/c.jpg","score":0.5,)"
          R"("rank":1,"match":"visual","vectorized":true})"));
  // In contrast to SearchItem, the score is written even at 0, as are rank and vectorized. Width,
  // height, taken_at and thumb_path are the keys that drop out.
  add(Row("MediaCard zero", MediaCard{},
          R"({"id":"","path":"","name":"","ext":"","media_type":"","size":0,"modified_time":0,"score":0,)"
          R"("rank":0,"match":"","vectorized":false})"));
  add(Row("MediaSearchResult", MediaSearchResult{std::vector<MediaCard>{}, 3, true, true, "degraded", 40},
          R"({"items":[],"total":3,"total_is_estimate":true,"degraded":true,"info":"degraded","took":40})"));
  // The degraded flag is written even when false, but total_is_estimate appears only when true.
  add(Row("MediaSearchResult zero", MediaSearchResult{},
          R"({"items":null,"total":0,"degraded":false,"took":0})"));

  add(Row("ChunkRecord", ChunkRecord{"f1", 2, "text", 3, 100, 200, "ocr", 99},
          R"({"file_id":"f1","chunk_index":2,"text":"text","page_num":3,"ts_start_ms":100,"ts_end_ms":200,)"
          R"("source":"ocr","updated_at":99})"));
  // Only updated_at drops out at zero; page and time positions are written as 0 even where they
  // say nothing about the text.
  add(Row("ChunkRecord zero", ChunkRecord{},
          R"({"file_id":"","chunk_index":0,"text":"","page_num":0,"ts_start_ms":0,"ts_end_ms":0,"source":""})"));
  // The inner ChunkRecord is spread into the same object as score instead of getting a key of its
  // own. Its omission rule still holds: updated_at is 0 here, so score comes straight after
  // source.
  add(Row("ChunkHit is flat", ChunkHit{ChunkRecord{"f1", 2, "t", 0, 0, 0, "s", 0}, 1.5},
          R"({"file_id":"f1","chunk_index":2,"text":"t","page_num":0,"ts_start_ms":0,"ts_end_ms":0,)"
          R"("source":"s","score":1.5})"));
  add(Row("ChunkMeta zero", ChunkMeta{}, R"({"source_file":"","line_start":0,"line_end":0})"));
  add(Row("Chunk", Chunk{"c", "d", "k", "body", 1, 2, ChunkMeta{"t", "dt", "a.md", 3, 4}},
          R"({"id":"c","doc_id":"d","kb_id":"k","content":"body","position":1,"tokens":2,)"
          R"("metadata":{"title":"t","doc_title":"dt","source_file":"a.md","line_start":3,"line_end":4}})"));
  // The empty third value leaves no key, so chunk_id follows source_file directly, while index is
  // written although it is 0.
  add(Row("Reference", Reference{0, "a.md", "", "c1", "x", 0.25, 1, 2},
          R"({"index":0,"source_file":"a.md","chunk_id":"c1","content":"x","score":0.25,"line_start":1,"line_end":2})"));
  add(Row("ChatMessage", ChatMessage{"user", "你好"}, R"({"role":"user","content":"你好"})"));
  add(Row("ChatRequest never filled", ChatRequest{}, R"({"messages":null})"));
  add(Row("ChatRequest", ChatRequest{std::vector<ChatMessage>{{"user", "hi"}, {"assistant", "yo"}}},
          R"({"messages":[{"role":"user","content":"hi"},{"role":"assistant","content":"yo"}]})"));
  add(Row("FCStatusEvent", FCStatusEvent{"tool", "running", 1, 2, 3, "search_files"},
          R"({"step":"tool","message":"running","timestamp":1,"duration":2,"round":3,"tool_name":"search_files"})"));

  // The wiki sink records use camelCase keys such as kbId and docId, where the other rows have
  // snake_case. The spelling is part of the expected bytes.
  add(Row("WikiSinkRequest", WikiSinkRequest{"T", "C", "kb1", "append", "d1"},
          R"({"title":"T","content":"C","kbId":"kb1","mode":"append","docId":"d1"})"));
  add(Row("WikiSinkDuplicate", WikiSinkDuplicate{"kb1", "d1", "T", 0.9},
          R"({"kbId":"kb1","docId":"d1","title":"T","score":0.9})"));
  // Without a duplicate the existing key is absent, not null. The next row shows that docId, by
  // contrast, is kept as an empty string.
  add(Row("WikiSinkResult without existing", WikiSinkResult{"saved", "kb1", "知识库", "d2", "T", 0, std::nullopt},
          R"({"status":"saved","kbId":"kb1","kbName":"知识库","docId":"d2","title":"T","score":0})"));
  add(Row("WikiSinkResult with existing",
          WikiSinkResult{"duplicate", "kb1", "K", "", "T", 0.95, WikiSinkDuplicate{"kb1", "d1", "T", 0.95}},
          R"({"status":"duplicate","kbId":"kb1","kbName":"K","docId":"","title":"T","score":0.95,)"
          R"("existing":{"kbId":"kb1","docId":"d1","title":"T","score":0.95}})"));

  add(Row("PreviewInfo", PreviewInfo{true, "pdf", "document", "application/pdf", 10, "a.pdf", "/a.pdf"},
          R"({"can_preview":true,"file_type":"pdf","category":"document","mime_type":"application/pdf",)"
          R"("size":10,"name":"a.pdf","path":"/a.pdf"})"));
  add(Row("PreviewData full", PreviewData{true, "text", "text/plain", "a\nb", "a.txt", 3, "cut", 2, "/m"},
          R"({"can_preview":true,"category":"text","mime_type":"text/plain","content":"a\nb","name":"a.txt",)"
          R"("size":3,"error":"cut","text_lines":2,"media_base_dir":"/m"})"));
  // The keys error, text_lines and media_base_dir drop out when empty; content is always written,
  // even as an empty string.
  add(Row("PreviewData zero", PreviewData{},
          R"({"can_preview":false,"category":"","mime_type":"","content":"","name":"","size":0})"));

  add(Row("Notification full",
          Notification{"n1", "task", "indexer", "system", 2, "sticky", "ek", "gk", "T", "C", "app://x",
                       NotificationAction{"open", "/a", "打开"}, 50, 3, "warn", 1, 2, true, 3, 4, 5, "active"},
          R"({"id":"n1","kind":"task","source":"indexer","category":"system","priority":2,"lifecycle":"sticky",)"
          R"("event_key":"ek","group_key":"gk","title":"T","content":"C","link":"app://x",)"
          R"("action":{"type":"open","target":"/a","label":"打开"},"progress":50,"occurrences":3,"level":"warn",)"
          R"("created_at":1,"updated_at":2,"read":true,"read_at":3,"scheduled_at":4,"expires_at":5,"status":"active"})"));
  // An absent action leaves no key, while read is written even when false.
  add(Row("Notification zero", Notification{},
          R"({"id":"","source":"","category":"","priority":0,"lifecycle":"","title":"","content":"",)"
          R"("created_at":0,"read":false})"));
  add(Row("NotificationAction zero", NotificationAction{}, R"({"type":""})"));

  // One list is filled and the other emptied, so exts must appear as []; the zero row below has
  // null for both.
  add(Row("Briefing",
          Briefing{1, "2024-05-01", true, true, 1, 2, 3, 4, 5, 6,
                   std::vector<BriefingGroup>{{"Documents", 3}}, std::vector<BriefingGroup>{}},
          R"({"generated_at":1,"date":"2024-05-01","monitoring":true,"has_data":true,"today_created":1,)"
          R"("today_modified":2,"today_deleted":3,"yester_created":4,"yester_modified":5,"yester_deleted":6,)"
          R"("dirs":[{"label":"Documents","count":3}],"exts":[]})"));
  add(Row("Briefing zero", Briefing{},
          R"({"generated_at":0,"date":"","monitoring":false,"has_data":false,"today_created":0,)"
          R"("today_modified":0,"today_deleted":0,"yester_created":0,"yester_modified":0,"yester_deleted":0,)"
          R"("dirs":null,"exts":null})"));
  add(Row("BriefingFile", BriefingFile{"/a/b.txt", "b.txt", ".txt", 4, 5, "modified"},
          R"({"path":"/a/b.txt","name":"b.txt","extension":".txt","size":4,"modified_time":5,"reason":"modified"})"));

  // (Data read back from bytes holds its objects in key order, so this one is written sorted.)
  Response ok = NewSuccessResponse(nlohmann::ordered_json{{"indexed", true}, {"paths", {"/a", "/b"}}});
  // Set by hand because NewSuccessResponse leaves Took at 0.
  ok.Took = 12;
  add(Row("Response success", ok,
          R"({"code":0,"msg":"success","data":{"indexed":true,"paths":["/a","/b"]},"took":12})"));
  // An error response still writes data as null and took as 0, so it has the same four keys as a
  // success.
  add(Row("Response error", NewErrorResponse(99, "search failed"),
          R"({"code":99,"msg":"search failed","data":null,"took":0})"));
  return cases;
}

// Uses EXPECT throughout so that one bad row does not hide the rest. The read-back takes the bytes
// actually produced and not the expected ones, which lets a wrong form and a failed round trip
// show up separately.
TEST(ModelJsonTest, EveryRecordWritesItsKeysInOrderAndReadsBack) {
  for (const Case& c : Cases()) {
    SCOPED_TRACE(c.name);
    const std::string bytes = c.dump();
    EXPECT_EQ(bytes, c.want);
    EXPECT_TRUE(c.read_back(bytes));
  }
}

// A preview writes its JSON text straight into one buffer; the bytes are those of the value tree as the
// page gets it.
TEST(ModelJsonTest, PreviewDataTextIsTheDumpOfItsValue) {
  // Mixes the kinds of text that need care: HTML characters, quotes, control characters, the
  // separators U+2028 and U+2029, multi-byte characters, and invalid UTF-8, namely a lone \xFF and
  // a \xC3 followed by a bracket instead of a continuation byte.
  std::string escapes = "<a href=\"x\">&amp;</a>\\\n\r\t\x01\x1f \xE2\x80\xA8 \xE2\x80\xA9 中文 \xFF\xC3( \xF0\x9F\x98\x80";
  std::string many;  // escapes well past the room the writer reserves
  while (many.size() < 100000) many += escapes;
  // The first two rows have the optional keys all empty and all filled, so both the omitted and
  // the written form of each are compared.
  const std::vector<PreviewData> cases = {
      PreviewData{},
      PreviewData{true, "text", "text/plain", "a\nb", "a.txt", 3, "cut", 2, "/m"},
      PreviewData{false, "", "", "", "坏<名>.txt", -1, "文件不存在或无法访问: \"x\"", 0, ""},
      PreviewData{true, "office", "application/x", escapes, escapes, 1, "", 7, escapes},
      PreviewData{true, "office", "application/x", many, "n", 1 << 20, "", 1, ""},
  };
  for (const auto& d : cases) {
    // The label is cut to 20 bytes because one row uses the long escape text as its name. Content
    // is not printed at all, since in the last row it exceeds 100000 bytes.
    EXPECT_EQ(ToJsonText(d), json::DumpKeepingBytes(ToJson(d))) << d.Name.substr(0, 20);
  }
}

TEST(ModelJsonTest, ReadersTakeMissingAsZeroIgnoreUnknownAndAcceptNullOrEmptyLists) {
  // One object serves two record types: FileInfo takes path and size, SearchResult takes files and
  // items, and each ignores the keys meant for the other.
  auto j = json::Parse(R"({"path":"/x","unknown":{"a":[1,2]},"size":null,"files":[],"items":null})");
  ASSERT_TRUE(j);
  // The stale values are deliberate. In the JSON size is null and from is missing, and both must
  // end at their empty values: reading replaces the whole record and does not merge into what was
  // there.
  FileInfo info{.Size = 9, .From = "keyword"};
  ASSERT_TRUE(FromJson(*j, &info));
  EXPECT_EQ(info, FileInfo{.Path = "/x"});

  SearchResult result{.Total = 5};
  ASSERT_TRUE(FromJson(*j, &result));
  ASSERT_TRUE(result.Files);  // [] reads as an emptied list, not as "never filled"
  EXPECT_TRUE(result.Files->empty());
  EXPECT_EQ(result.Total, 0);
  EXPECT_TRUE(result.Items.empty());

  auto k = json::Parse(R"({"dirs":null})");
  // Exts starts filled so that the missing key has something to clear; Dirs reaches the same unset
  // state through an explicit null.
  Briefing b{.Exts = std::vector<BriefingGroup>{{"x", 1}}};
  ASSERT_TRUE(FromJson(*k, &b));
  EXPECT_FALSE(b.Dirs);
  EXPECT_FALSE(b.Exts);  // missing reads as never filled

  // Response data keeps any JSON value.
  auto r = json::Parse(R"({"code":1,"msg":"m","data":[1,"x",{"b":1,"a":2}]})");
  Response resp;
  ASSERT_TRUE(FromJson(*r, &resp));
  // The parsed value holds {"b":1,"a":2} in key order, so a is written before b, whereas the order
  // of the list elements is kept.
  EXPECT_EQ(json::Dump(ToJson(resp)), R"({"code":1,"msg":"m","data":[1,"x",{"a":2,"b":1}],"took":0})");
}

// The error names the record that directly holds the field: a bad drives inside filters is
// reported as SearchFilters.drives, with no mention of SearchRequest. A wrong number is quoted by
// value, a wrong string only by its kind. If the whole value is not an object, no field is named.
TEST(ModelJsonTest, WrongTypesAreErrorsNamingTheField) {
  struct Bad {
    const char* json;
    const char* error;
  };
  const Bad bads[] = {
      {R"({"query":"q","filters":{"drives":"C:"}})",
       "json: SearchFilters.drives must be a list, not a string"},
      {R"({"query":5})", "json: SearchRequest.query must be a string, not the number 5"},
      {R"({"limit":"10"})", "json: SearchRequest.limit must be a whole number within int64, not a string"},
      {R"("text")", "json: SearchRequest must be an object, not a string"},
  };
  for (const auto& bad : bads) {
    auto j = json::Parse(bad.json);
    ASSERT_TRUE(j);
    SearchRequest req;
    auto st = FromJson(*j, &req);
    ASSERT_FALSE(st) << bad.json;
    EXPECT_EQ(st.error().Text(), bad.error);
  }
  // The same naming rule applies to an action nested in a notification, and the failure inside it
  // must make the outer read fail too.
  auto notes = json::Parse(R"({"id":"n","action":{"type":1}})");
  Notification n;
  auto st = FromJson(*notes, &n);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "json: NotificationAction.type must be a string, not the number 1");
}

TEST(ModelTest, IsDeletedOfAbsentAndPresentRecords) {
  // The cast gives the null a pointer type, so the pointer form of IsDeleted is the one tested.
  // Absent counts as not deleted, which means a false answer does not prove that a record exists.
  EXPECT_FALSE(IsDeleted(static_cast<const FileIndexRecord*>(nullptr)));
  EXPECT_FALSE(IsDeleted(std::optional<FileIndexRecord>()));
  FileIndexRecord live;
  EXPECT_FALSE(IsDeleted(&live));
  FileIndexRecord tomb{.Deleted = true};
  EXPECT_TRUE(IsDeleted(&tomb));
  EXPECT_TRUE(IsDeleted(std::optional<FileIndexRecord>(tomb)));
}

TEST(ModelTest, TimerCountsWallMilliseconds) {
  ManualClock clock;
  Timer t = NewTimer(clock);
  // Exact equality is possible because a ManualClock moves only when the test moves it.
  EXPECT_EQ(t.Start, clock.NowUnixMillis());
  EXPECT_EQ(t.ElapsedMilliseconds(clock), 0);
  clock.Advance(milliseconds(1500));
  EXPECT_EQ(t.ElapsedMilliseconds(clock), 1500);
  // The clock now stands 1500 - 10000 = -8500 ms from the start. The span goes negative and is not
  // clamped to 0, so callers must allow for that.
  clock.SetWall(clock.Now() - seconds(10));  // a clock set back shows in the span
  EXPECT_EQ(t.ElapsedMilliseconds(clock), -8500);

  // Without a clock argument the test has no control over the time, so it checks a range instead
  // of an exact span.
  Timer real = NewTimer();
  const int64_t elapsed = real.ElapsedMilliseconds();
  EXPECT_GE(elapsed, 0);
  EXPECT_LT(elapsed, 1000);  // a span, never the start time itself
}

TEST(ModelTest, ResponseConstructors) {
  Response ok = NewSuccessResponse(nlohmann::ordered_json{{"n", 1}});
  EXPECT_EQ(ok.Code, 0);
  EXPECT_EQ(ok.Msg, "success");
  EXPECT_EQ(ok.Took, 0);
  EXPECT_EQ(json::Dump(ok.Data), R"({"n":1})");
  // A record as data keeps its declared key order.
  Response with_record = NewSuccessResponse(ToJson(SearchRequest{.Query = "q"}));
  EXPECT_EQ(json::Dump(ToJson(with_record)),
            R"({"code":0,"msg":"success","data":{"query":"q","filters":{},"sort_by":"","sort_order":"",)"
            R"("limit":0,"offset":0},"took":0})");
  Response err = NewErrorResponse(kCodeNoPrivacyConsent, "需要同意隐私政策");
  // The number is pinned along with the constant's name, because the number is what goes out under
  // the code key.
  EXPECT_EQ(err.Code, 6);
  EXPECT_EQ(err.Msg, "需要同意隐私政策");
  EXPECT_TRUE(err.Data.is_null());
}

// Sets TZ while the object lives, then restores the earlier state. The environment and the C
// library's zone data belong to the whole process, so instances must nest strictly and no other
// thread should work with local time in the meantime.
class LocalZone {
 public:
  explicit LocalZone(const char* tz) {
    // The old value is copied before setenv runs, because the pointer from getenv may no longer be
    // valid once the variable changes.
    if (const char* old = std::getenv("TZ")) old_ = old;
    setenv("TZ", tz, 1);
    // Needed after each change of TZ: functions such as localtime_r are not obliged to look at the
    // variable again by themselves.
    tzset();
  }
  ~LocalZone() {
    if (old_) {
      setenv("TZ", old_->c_str(), 1);
    } else {
      unsetenv("TZ");
    }
    tzset();
  }

 private:
  // Empty optional means TZ was not set at all, which differs from TZ set to an empty string; the
  // destructor removes the variable in the first case only.
  std::optional<std::string> old_;
};

TEST(ModelTest, IndexStatusLastRebuildTimeForm) {
  // 2024-01-02T03:04:05Z plus fractions.
  const WallTime base{std::chrono::seconds(1704164645)};
  struct Case {
    const char* tz;
    std::optional<WallTime> t;
    const char* want;
  };
  // POSIX zone strings count hours west of UTC, so their sign is the reverse of the written
  // offset: CST-8 gives +08:00 and EST5 gives -05:00, which moves 03:04:05 back to 22:04:05 on the
  // previous day. Fractions lose their trailing zeros, so 500 ms becomes .5 and one microsecond
  // .000001. An unset time is written in UTC whatever the zone.
  const Case cases[] = {
      {"UTC0", std::nullopt, "0001-01-01T00:00:00Z"},
      {"CST-8", std::nullopt, "0001-01-01T00:00:00Z"},
      {"UTC0", base, "2024-01-02T03:04:05Z"},
      {"CST-8", base, "2024-01-02T11:04:05+08:00"},
      {"CST-8", base + milliseconds(500), "2024-01-02T11:04:05.5+08:00"},
      {"EST5", base + std::chrono::nanoseconds(123456789), "2024-01-01T22:04:05.123456789-05:00"},
      {"UTC0", base + microseconds(1), "2024-01-02T03:04:05.000001Z"},
  };
  for (const auto& c : cases) {
    // Must come before ToJson, which writes the time in the local zone, and lasts to the end of
    // the pass, so each row starts from the original setting.
    LocalZone zone(c.tz);
    IndexStatus status{.LastRebuild = c.t};
    const std::string bytes = json::Dump(ToJson(status));
    // The closing quote is part of the search, so extra digits or another offset after the
    // expected text would not match.
    EXPECT_NE(bytes.find(std::string("\"last_rebuild\":\"") + c.want + "\""), std::string::npos)
        << c.tz << " " << bytes;
    auto j = json::Parse(bytes);
    ASSERT_TRUE(j);
    IndexStatus back;
    ASSERT_TRUE(FromJson(*j, &back));
    // Compares instants and not text, so a time written with +08:00 must come back as the same
    // point in time.
    EXPECT_EQ(back.LastRebuild, c.t) << c.want;
  }
  // Any spelling of the zero instant reads as unset; text that is not a time is an error.
  EXPECT_EQ(*ParseRebuildTime("0001-01-01T08:00:00+08:00"), std::nullopt);
  // The first five each break the format: plain words, a space instead of T, month 13, no zone,
  // and a dot without digits. The year 9999 is well formed and must still be refused, so correct
  // syntax alone is not enough.
  for (const char* bad : {"yesterday", "2024-01-02 03:04:05Z", "2024-13-02T03:04:05Z",
                          "2024-01-02T03:04:05", "2024-01-02T03:04:05.Z", "9999-01-01T00:00:00Z"}) {
    EXPECT_FALSE(ParseRebuildTime(bad)) << bad;
  }
  auto j = json::Parse(R"({"last_rebuild":"soon"})");
  IndexStatus s;
  auto st = FromJson(*j, &s);
  ASSERT_FALSE(st);
  // A time that cannot be read is reported with record and field first, but without the "json: "
  // prefix that the wrong-type errors carry.
  EXPECT_EQ(st.error().Text(),
            "IndexStatus.last_rebuild: parsing time \"soon\": not an RFC 3339 time");
}

}  // namespace
}  // namespace pelora::foundation
