// The host-data, hook and main-window methods against the scripted host: the embedding filter and its
// statistics line, media files, the model settings, the hook whitelist with the ".set_config" rule,
// and the texts of every missing collaborator.
#include "plugin_services/rpc/host_data_methods.h"

#include <random>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/utils/media_kinds.h"
#include "plugin_services/rpc/parent_rpc_records.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "runtime/json.h"
#include "plugin_services/rpc_test_support.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

using nlohmann::json;
using testing::RawConn;
using testing::RoundTrip;

// Loads a scripted host with files, search history, hot files, model settings or hook answers,
// asks for them through a real ParentRPCServer over one connection, and compares the replies. Host
// data has to be set before the request that reads it. Tests about content parse the reply as
// JSON, while those about exact bytes send a raw request and compare the line received, since
// parsing would hide how a character was escaped. The filter's statistics are read from the log
// directory given to the host, and the hook whitelist is also called directly, without the server.
foundation::FileInfo File(std::string path, int64_t size, int64_t mtime_ms = 0, std::string ext = "") {
  foundation::FileInfo f;
  f.Name = path.substr(path.rfind('/') + 1);
  f.Path = std::move(path);
  f.Size = size;
  f.ModifiedTime = mtime_ms;
  f.Extension = std::move(ext);
  return f;
}
// The size is not zero, so a directory cannot pass for an empty file; the flag alone sets it
// apart.
foundation::FileInfo Dir(std::string path) {
  foundation::FileInfo f = File(std::move(path), 4096);
  f.IsDirectory = true;
  return f;
}

class HostDataMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->SetLogger(foundation::Logger::NewLoggerWithDir(logs_));
    auto s = ParentRPCServer::NewParentRPCServer(host_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    // Calls made through the fixture act as the plugin "vector", which matters for provider keys
    // and for the set_config rule. Tests about other plugins ask the server for their own tokens.
    token_ = server_->NewTokenForPlugin("vector");
    conn_ = std::make_unique<RawConn>(server_->Addr());
  }
  // The parameters are taken by value and their Token is overwritten, so this cannot be used to
  // call as another plugin. The whole reply comes back, with both "result" and "error" for the
  // test to look at.
  json Call(const std::string& method, json params = json::object()) {
    params["Token"] = token_;
    return RoundTrip(*conn_, "ParentRPC." + method, params);
  }
  // Each line is cut at the tag, so whatever the logger puts before it does not enter the
  // comparison.
  std::vector<std::string> StatsLines() {
    std::vector<std::string> out;
    for (const auto& line : testing::LogLines(logs_)) {
      if (auto at = line.find("[VectorData]"); at != std::string::npos) out.push_back(line.substr(at));
    }
    return out;
  }
  // The host and the test share one store, so what a test saves later is seen by the next call.
  // The check is an EXPECT because gtest's ASSERT macros return void and cannot stand in a
  // function that returns a value.
  std::shared_ptr<foundation::AppConfigManager> Store() {
    auto store = foundation::AppConfigManager::NewAppConfigManager(tmp_.str() + "/app_config.json", nullptr);
    EXPECT_TRUE(store->Load());
    host_->SetPluginConfig(store);
    return store;
  }

  // The order matters: logs_ is built from tmp_, and destruction runs backwards, closing the
  // connection before the server and the server before the fixture lets go of the host.
  testing::TempDir tmp_;
  std::string logs_ = tmp_.str() + "/logs";
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  std::unique_ptr<ParentRPCServer> server_;
  std::string token_;
  std::unique_ptr<RawConn> conn_;
};

TEST_F(HostDataMethodsTest, VectorDataFiltersCountsAndLogsTheStatisticsLine) {
  host_->SetFiles({
      File("/home/u/docs/a.txt", 10),
      Dir("/home/u/docs"),                    // only counted as skipped
      File("/home/u/docs/empty.md", 0),        // empty
      File("/home/u/node_modules/x.js", 5),    // system_dir
      File("/home/u/.cache/y.txt", 5),         // hidden folder: system_dir
      File("/home/u/docs/pic.exe", 5),         // extension
      File("/home/u/docs/README", 5),          // a well-known name without extension
      File("/srv/other/b.txt", 5),             // out of scope
  });
  host_->SetHistory(Result<std::vector<std::string>>(std::vector<std::string>{"报告", "plan"}));
  // The three entries act as one scope, /home/u: the first is trimmed and loses its slash, the
  // second repeats it, and the blank one does not open the scope to everything, as
  // /srv/other/b.txt is still counted as outside.
  json reply = Call("GetVectorData", {{"Scope", {" /home/u/ ", "/home/u", ""}}});
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  EXPECT_EQ(reply["result"], json::parse(R"({"Files":[{"path":"/home/u/docs/a.txt"},{"path":"/home/u/docs/README"}],
                                            "Keywords":["报告","plan"]})"));
  // One request asks for the history once, with a limit of 50.
  EXPECT_EQ(host_->HistoryLimits(), std::vector<int>{50});
  ASSERT_EQ(StatsLines().size(), 1u);
  // The directory is left out of the total, so 8 entries give 7 files. The reasons add up to the
  // filtered count, 2 + 1 + 1 + 1 = 5, and 5 / 7 is 71.4%.
  EXPECT_EQ(StatsLines()[0],
            "[VectorData] 过滤统计: 文件总数=7 通过=2 被过滤=5(71.4%) [黑名单目录=2 扩展名=1 空文件=1 范围外=1] 目录跳过=1");
}

// The reply's bytes on the wire, pinned: folded and mixed-case extensions, names that are not ASCII
// (U+0130, U+212A, CJK), bytes that are not UTF-8, characters JSON escapes, blocked and hidden
// folders, directories, and keywords after the files.
TEST_F(HostDataMethodsTest, VectorDataReplyBytesArePinned) {
  host_->SetFiles({
      File("/home/u/docs/A.TXT", 10),
      File("/home/u/docs/b.Md", 10),
      File("/home/u/docs/c.\u212AT", 10),
      File("/home/u/docs/x.\u0130NI", 10),
      File("/home/u/文档/报告.DOCX", 10),
      File("/home/u/docs/bad\xFFname.txt", 10),
      File("/home/u/docs/q\"uo\\te\t.txt", 10),
      File("/home/u/W\u0130NDOWS/a.txt", 10),
      File("/home/u/AppData/a.txt", 10),
      File("/home/u/.git/a.txt", 10),
      File("/home/u/docs/photo.JPG", 10),
      File("/home/u/docs/Makefile", 10),
      File("/home/u/docs/READM\u212A", 10),
      Dir("/home/u/docs"),
      File("/home/u/docs/zero.md", 0),
  });
  host_->SetHistory(Result<std::vector<std::string>>(std::vector<std::string>{"报告", "a\"b", "\xFF"}));
  // No Scope is sent, so no file is dropped for its place, and the id 7 comes back at the head of
  // the reply.
  ASSERT_TRUE(conn_->Send(testing::Request("ParentRPC.GetVectorData", {{"Token", token_}}, 7)));
  auto line = conn_->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line,
            R"({"id":7,"result":{"Files":[{"path":"/home/u/docs/A.TXT"},)"
            R"({"path":"/home/u/docs/b.Md"},)"
            R"({"path":"/home/u/docs/c.KT"},)"
            R"({"path":"/home/u/docs/x.İNI"},)"
            R"({"path":"/home/u/文档/报告.DOCX"},)"
            R"({"path":"/home/u/docs/bad\ufffdname.txt"},)"
            R"({"path":"/home/u/docs/q\"uo\\te\t.txt"},)"
            R"({"path":"/home/u/docs/Makefile"}],"Keywords":["报告","a\"b","\ufffd"]},"error":null})");
}

// Paths in runs of one folder and interleaved, whose folders end and whose names begin with bytes
// that are not UTF-8, halves of a character, U+2028, quotes, controls and HTML characters, long CJK
// runs: both lists' bytes are those of each path written as a JSON string on its own.
TEST_F(HostDataMethodsTest, ListedPathsAreEachPathWrittenAlone) {
  const std::string cjk = "季度报告季度报告季度报告季度报告";  // 48 bytes
  // Neighbours of one length among them.
  const std::vector<std::string> folders = {"/d/docs/", "/d/bad\xE6/", "/d/dot\"/", "/d/文档/", "/d/文件/", "/d/x\xE2\x80/", "/d/q\"\\<&>\x01/",
                                            "/d/\xE2\x80\xA8/", "C:\\w\\报告\\", "/d/mixed\\", "", "/d/" + cjk + "/",
                                            "/d/" + cjk + "\xC3/", "/d/ab\xF0\x9F\x98/", "/d/caf\xC3\xA9/", "/d/\xE1\x80\x80/",
                                            "/d/\xF0\x9F\x98\x80/", "/d/\x7F~/", "/d/a<b/", "/d/a>b/", "/d/a&b/"};
  // "\x80" and "b" are separate literals because a hex escape takes in every hex digit after it,
  // and b is one. Names holding a slash or backslash move the last separator past the end of the
  // folder string, so one folder's paths do not all split at the same place.
  const std::vector<std::string> names = {"a",       "\x80" "b",   "\xA8" "c",   "报告",        "q\"<>&\x1f",
                                          "\xE2\x80\xA8", cjk,      "\xBF\xBF", "\x98\x80z", "x" + cjk + "y",
                                          "caf\xC3\xA9", "\xC3", "\xE3\x81", "\xF0\x9F\x98\x80", "\x7F", "a<", ">", "&",
                                          "\xEF\xBF\xBF", "\xED\x9F\xBF", "\xE0\xA0\x80", "\xC2\x80",
                                          // A folder deeper than the one before.
                                          "sub/a", "sub\\b", "文/档", "a/\xE6", "a/<"};
  std::vector<std::string> paths;
  for (const auto& folder : folders) {
    for (const auto& name : names) paths.push_back(folder + name);
  }
  // The count is fixed before the loop, since paths grows with each push and a loop bounded by its
  // size would not end.
  const size_t runs = paths.size();
  // The first part has runs of 27 names under each of the 21 folders. This part goes on in steps
  // of seven, so the folder changes after three or four paths: indices 0, 7, 14 and 21 lie in the
  // first folder and 28 in the second.
  for (size_t i = 0; i < runs; ++i) paths.push_back(paths[(i * 7) % runs]);  // one folder after another
  std::vector<foundation::FileInfo> vector_files, media_files;
  GetMediaFilesReply media;
  std::string files;
  for (const auto& path : paths) {
    vector_files.push_back(File(path + ".txt", 10));
    if (!files.empty()) files += ",";
    files += "{\"path\":";
    // The expected text escapes each path whole and by itself, so anything a reply carries over
    // wrongly from a neighbouring path or folder shows up as a difference.
    pelora::json::AppendString(files, path + ".txt");
    files += "}";
    media_files.push_back(File(path + ".jpg", 3, 4000, ".jpg"));
    // The name is taken from the file just built, because File cuts only at '/': a path with
    // backslashes alone keeps its full text as its name. The time of 4000 ms is expected as 4
    // seconds.
    media.Files.push_back({path + ".jpg", media_files.back().Name, 3, 4, ".jpg", "image"});
  }
  // An empty history fixes the end of the expected line as "Keywords":[].
  host_->SetHistory(Result<std::vector<std::string>>(std::vector<std::string>{}));
  host_->SetFiles(vector_files);
  ASSERT_TRUE(conn_->Send(testing::Request("ParentRPC.GetVectorData", {{"Token", token_}}, 3)));
  auto line = conn_->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":3,"result":{"Files":[)" + files + R"(],"Keywords":[]},"error":null})");
  host_->SetFiles(media_files);
  ASSERT_TRUE(conn_->Send(testing::Request("ParentRPC.GetMediaFiles", {{"Token", token_}}, 4)));
  line = conn_->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":4,"result":)" + EncodeRecord(media) + R"(,"error":null})");
}

// Extensions of one length and of many, in every letter case and past the number of kinds kept, in
// a random order: each file has the kind the media table gives its extension alone.
TEST_F(HostDataMethodsTest, MediaKindsInAnyMixAreEachExtensionsOwn) {
  std::vector<std::string> exts = {".jpg", ".png", ".JPG", ".Png", ".mp4", ".mp3", ".txt", ".pdf", ".gif", ".webp",
                                   ".jpeg", ".heic", ".docx", ".m4a", ".mov", ".avi", ".mkv", ".wav", ".flac", "",
                                   ".", ".j", ".tiff", ".bmp", ".svg", ".md", ".zip", ".7z"};
  for (int i = 0; i < 12; ++i) exts.push_back(".x" + std::to_string(i));  // more kinds than are kept
  // The fixed seed gives the same mix on each run, so a failure can be repeated.
  std::mt19937 rng(77);
  std::vector<foundation::FileInfo> files;
  GetMediaFilesReply want;
  for (int i = 0; i < 3000; ++i) {
    const std::string& ext = exts[rng() % exts.size()];
    const std::string path = "/m/" + std::to_string(i % 7) + "/f" + std::to_string(i) + ext;
    // The size is i and the time 1000 * i ms, so the reply should show i for both, and a file that
    // is dropped or out of place changes the numbers after it.
    files.push_back(File(path, i, 1000 * i, ext));
    // An empty kind means the extension is not media, and such a file must leave no entry.
    if (const std::string kind = foundation::MediaKindOf(ext); !kind.empty()) {
      want.Files.push_back({path, files.back().Name, i, i, ext, kind});
    }
  }
  // Keeps the test from passing on a nearly empty list. With 40 extensions each gets about 3000 /
  // 40 = 75 files, so 500 entries need about seven media extensions in the mix.
  ASSERT_GT(want.Files.size(), 500u);
  host_->SetFiles(files);
  ASSERT_TRUE(conn_->Send(testing::Request("ParentRPC.GetMediaFiles", {{"Token", token_}}, 5)));
  auto line = conn_->ReadLine();
  ASSERT_TRUE(line);
  EXPECT_EQ(*line, R"({"id":5,"result":)" + EncodeRecord(want) + R"(,"error":null})");
}

TEST_F(HostDataMethodsTest, VectorDataWithNoFilesShowsZeroPercentAndEmptyKeywordsOnHistoryFailure) {
  // A history that fails does not fail the request: the files are still answered and Keywords is
  // an empty list, not null.
  host_->SetHistory(Result<std::vector<std::string>>(Fail("history broken")));
  json reply = Call("GetVectorData");
  EXPECT_EQ(reply["result"], json::parse(R"({"Files":[],"Keywords":[]})"));
  ASSERT_EQ(StatsLines().size(), 1u);
  // With no files the share would be 0 / 0; the line must show 0.0% instead, and it is written
  // even when there is nothing to count.
  EXPECT_EQ(StatsLines()[0],
            "[VectorData] 过滤统计: 文件总数=0 通过=0 被过滤=0(0.0%) [黑名单目录=0 扩展名=0 空文件=0 范围外=0] 目录跳过=0");
}

TEST_F(HostDataMethodsTest, ScopeInOtherFormsSelectsTheSameFiles) {
  // Apart from letter case, /data/docs2 begins with the whole scope, yet it must stay out: a scope
  // has to end where a folder name ends.
  host_->SetFiles({File("/data/Docs/a.txt", 3), File("/data/docs2/b.txt", 3), File("/data/Docs/sub/c.md", 3)});
  // The braces make each value a one-element JSON array. The forms differ by a trailing slash, by
  // a doubled slash with a "." segment, and by blanks around the path, and all must come down to
  // /data/Docs.
  for (const json& scope : {json{"/data/Docs"}, json{"/data/Docs/"}, json{"/data//Docs/./"}, json{" /data/Docs "}}) {
    json reply = Call("GetVectorData", {{"Scope", scope}});
    EXPECT_EQ(reply["result"]["Files"], json::parse(R"([{"path":"/data/Docs/a.txt"},{"path":"/data/Docs/sub/c.md"}])"))
        << scope.dump();
  }
}

// The media list's bytes on the wire, pinned: extensions in other letter cases and with blanks,
// names that are not UTF-8 or need escapes, times cut to whole seconds (negative ones too).
TEST_F(HostDataMethodsTest, MediaFilesReplyBytesArePinned) {
  // The kind is found after trimming and folding the extension, with or without its dot, yet the
  // reply repeats the extension as given: " .Mp4 " is a video and keeps its blanks. Entries
  // without a media kind, such as d.txt, e and the directory, are left out.
  host_->SetFiles({
      File("/m/A.JPG", 100, 1700000000999, ".JPG"),
      File("/m/b.Mp4", 200, 1999, " .Mp4 "),
      File("/m/c\xFF.flac", 300, -1500, ".flac"),
      File("/m/q\"\\.png", 1, 0, "png"),
      File("/m/图片/猫.HEIC", 2, 5000, ".HEIC"),
      File("/m/d.txt", 5, 0, ".txt"),
      File("/m/e", 5, 0, ""),
      File("/m/f.jpg", 7, 7000, ".jpg"),
      Dir("/m"),
  });
  ASSERT_TRUE(conn_->Send(testing::Request("ParentRPC.GetMediaFiles", {{"Token", token_}}, 9)));
  auto line = conn_->ReadLine();
  ASSERT_TRUE(line);
  // Milliseconds are cut towards zero, not rounded down: 1999 gives 1 and -1500 gives -1, not -2.
  EXPECT_EQ(*line,
            R"({"id":9,"result":{"Files":[)"
            R"({"path":"/m/A.JPG","name":"A.JPG","size":100,"mod_time":1700000000,"ext":".JPG","kind":"image"},)"
            R"({"path":"/m/b.Mp4","name":"b.Mp4","size":200,"mod_time":1,"ext":" .Mp4 ","kind":"video"},)"
            R"({"path":"/m/c\ufffd.flac","name":"c\ufffd.flac","size":300,"mod_time":-1,"ext":".flac","kind":"audio"},)"
            R"({"path":"/m/q\"\\.png","name":"q\"\\.png","size":1,"mod_time":0,"ext":"png","kind":"image"},)"
            R"({"path":"/m/图片/猫.HEIC","name":"猫.HEIC","size":2,"mod_time":5,"ext":".HEIC","kind":"image"},)"
            R"({"path":"/m/f.jpg","name":"f.jpg","size":7,"mod_time":7,"ext":".jpg","kind":"image"}]},"error":null})");
}

TEST_F(HostDataMethodsTest, MediaFilesTakeKindsAndWholeSeconds) {
  // The first path ends in .JPG but its extension field is .jpg, and the reply shows the field:
  // ext is not cut from the path again.
  host_->SetFiles({
      File("/m/a.JPG", 100, 1700000000999, ".jpg"),
      File("/m/b.mp4", 200, 1999, ".mp4"),
      File("/m/c.flac", 300, 0, ".flac"),
      File("/m/d.txt", 5, 0, ".txt"),
      Dir("/m"),
  });
  json reply = Call("GetMediaFiles");
  EXPECT_EQ(reply["result"], json::parse(R"({"Files":[
      {"path":"/m/a.JPG","name":"a.JPG","size":100,"mod_time":1700000000,"ext":".jpg","kind":"image"},
      {"path":"/m/b.mp4","name":"b.mp4","size":200,"mod_time":1,"ext":".mp4","kind":"video"},
      {"path":"/m/c.flac","name":"c.flac","size":300,"mod_time":0,"ext":".flac","kind":"audio"}]})"));
}

TEST_F(HostDataMethodsTest, HotFilesPassLimitAndQuantileUnchanged) {
  std::vector<std::pair<int64_t, double>> asked;
  // The callback keeps a reference to a local, so it may run only while this test body does. Call
  // returns once the reply is in, so the list is filled by the time it is compared.
  host_->SetHotFiles([&](int64_t limit, double q) {
    asked.emplace_back(limit, q);
    return std::vector<HotFileItem>{{"g1", {"/a", "/b"}, 2.5}};
  });
  // A negative limit and a quantile above 1 are chosen because any clamping on the way would
  // change them; the method leaves the range to the provider.
  json reply = Call("GetHotFiles", {{"Limit", -3}, {"Quantile", 1.5}});
  EXPECT_EQ(reply["result"], json::parse(R"({"Items":[{"id":"g1","paths":["/a","/b"],"score":2.5}]})"));
  EXPECT_EQ(asked, (std::vector<std::pair<int64_t, double>>{{-3, 1.5}}));
}

TEST_F(HostDataMethodsTest, ModelSettingsEmptyAndFilled) {
  auto store = Store();
  // Before anything is saved the answers have set empty forms: an empty list with an empty
  // default, null for each missing model, and false for failover.
  EXPECT_EQ(Call("GetLLMConfigs")["result"], json::parse(R"({"Configs":[],"DefaultID":""})"));
  EXPECT_EQ(Call("GetOCRModelSettings")["result"], json::parse(R"({"OCR":null,"Rerank":null})"));
  EXPECT_EQ(Call("GetLLMFailoverSettings")["result"], json::parse(R"({"Enabled":false})"));
  // The empty first argument leaves the ID to the store, so the expected JSON is put together from
  // the ID it returns. The first connection saved also becomes the default, as DefaultID shows
  // below.
  auto m = store->SaveLLMConfig("", "Main", "openai", "sk-1", "https://api.example", "gpt", {});
  ASSERT_TRUE(m);
  ASSERT_TRUE(store->SaveOCRModel("openai", "sk-ocr", "https://ocr.example", "vision"));
  ASSERT_TRUE(store->SetAutoFailoverLLM(true));
  json llm = Call("GetLLMConfigs")["result"];
  EXPECT_EQ(llm["DefaultID"], m->ID);
  EXPECT_EQ(llm["Configs"], json::parse(R"([{"id":")" + m->ID +
                                        R"(","name":"Main","provider":"openai","api_key":"sk-1","base_url":"https://api.example","model":"gpt"}])"));
  json ocr = Call("GetOCRModelSettings")["result"];
  EXPECT_EQ(ocr["OCR"], json::parse(R"({"provider":"openai","api_key":"sk-ocr","base_url":"https://ocr.example","model":"vision"})"));
  // The two models are independent: saving the OCR one leaves Rerank null.
  EXPECT_TRUE(ocr["Rerank"].is_null());
  EXPECT_EQ(Call("GetLLMFailoverSettings")["result"], json::parse(R"({"Enabled":true})"));
}

// Only the semantic plugin (and, for its own provider, the rerank plugin) reads the keys of the
// model connections; any other plugin's token sees the connections with their keys empty.
TEST_F(HostDataMethodsTest, OnlyTheModelPluginsReadTheProviderKeys) {
  auto store = Store();
  auto m = store->SaveLLMConfig("", "Main", "openai", "sk-1", "https://api.example", "gpt", {});
  ASSERT_TRUE(m);
  ASSERT_TRUE(store->SaveOCRModel("openai", "sk-ocr", "https://ocr.example", "vision"));
  ASSERT_TRUE(store->SaveRerankModel(true, "jina", "sk-rr", "https://rr.example", "rr-1", 5));
  // An empty expected key means the plugin still gets the connection, but with its key blanked.
  struct Case {
    std::string plugin;
    std::string llm_key, ocr_key, rerank_key;
  };
  // Rights go by connection: "vector" reads all three keys, rerank, nav and screenshot one each,
  // and notes none. "evil-vector" shows that the plugin name is compared whole and not by its
  // ending.
  const std::vector<Case> cases = {
      {"vector", "sk-1", "sk-ocr", "sk-rr"},
      {"rerank", "", "", "sk-rr"},
      {"nav", "sk-1", "", ""},         // asks a chat model for a site's details
      {"screenshot", "", "sk-ocr", ""},  // sends its shots to the OCR model
      {"notes", "", "", ""},
      {"evil-vector", "", "", ""},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.plugin);
    const std::string token = server_->NewTokenForPlugin(c.plugin);
    // RoundTrip is used directly because Call would put the fixture's "vector" token over this
    // one.
    json llm = RoundTrip(*conn_, "ParentRPC.GetLLMConfigs", {{"Token", token}});
    ASSERT_TRUE(llm["error"].is_null()) << llm.dump();
    ASSERT_EQ(llm["result"]["Configs"].size(), 1u);
    EXPECT_EQ(llm["result"]["Configs"][0]["api_key"], c.llm_key);
    // Only the key is withheld; the model here and the address below arrive for each plugin in the
    // table.
    EXPECT_EQ(llm["result"]["Configs"][0]["model"], "gpt");
    json ocr = RoundTrip(*conn_, "ParentRPC.GetOCRModelSettings", {{"Token", token}});
    ASSERT_TRUE(ocr["error"].is_null()) << ocr.dump();
    EXPECT_EQ(ocr["result"]["OCR"]["api_key"], c.ocr_key);
    EXPECT_EQ(ocr["result"]["OCR"]["base_url"], "https://ocr.example");
    EXPECT_EQ(ocr["result"]["Rerank"]["api_key"], c.rerank_key);
  }
  // An unbound token reads nothing at all.
  json unbound = RoundTrip(*conn_, "ParentRPC.GetLLMConfigs", {{"Token", server_->NewToken()}});
  EXPECT_FALSE(unbound["error"].is_null());
}

TEST_F(HostDataMethodsTest, MissingCollaboratorsAnswerTheirTexts) {
  host_->SetIterationError("file iterator not configured");
  // No store has been given to the host at this point, and each method answers with its own text.
  // The iteration error is wrapped, with a prefix that tells which list was being read.
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"GetVectorData", "iterate files: file iterator not configured"},
      {"GetMediaFiles", "iterate media files: file iterator not configured"},
      {"GetLLMConfigs", "config manager unavailable"},
      {"GetLLMFailoverSettings", "config manager unavailable"},
      {"GetOCRModelSettings", "config manager unavailable"},
      {"RequestMainUI", "main UI action unavailable: knowledge.create"},
  };
  for (const auto& [method, text] : cases) {
    // Each request carries an Action, though only RequestMainUI puts it in its answer.
    EXPECT_EQ(Call(method, {{"Action", "knowledge.create"}})["error"], text) << method;
  }
  // A null store set on the host is told apart from one that was not set: the text now begins with
  // "app config manager".
  host_->SetPluginConfig(nullptr);
  for (const char* m : {"GetLLMConfigs", "GetLLMFailoverSettings", "GetOCRModelSettings"}) {
    EXPECT_EQ(Call(m)["error"], "app config manager unavailable") << m;
  }
  EXPECT_EQ(Call("GetHotFiles")["result"], json::parse(R"({"Items":[]})"));  // no provider: empty
}

TEST_F(HostDataMethodsTest, MainUIActionAnswersOKOrUnavailable) {
  host_->SetMainUI([](std::string_view action, std::string_view) { return action == "knowledge.create"; });
  EXPECT_EQ(Call("RequestMainUI", {{"Action", "knowledge.create"}})["result"], json::parse(R"({"OK":true})"));
  EXPECT_EQ(Call("RequestMainUI", {{"Action", "other"}})["error"], "main UI action unavailable: other");
  // Both names reached the host, the refused one too, so the host's callback decides and a false
  // from it becomes the "unavailable" error.
  EXPECT_EQ(host_->MainUICalls(), (std::vector<std::string>{"knowledge.create", "other"}));
}

TEST_F(HostDataMethodsTest, HookWhitelistTable) {
  // bound is the plugin the calling token belongs to, and an empty string stands for a token bound
  // to none.
  struct Case {
    const char* event;
    const char* bound;
    bool allowed;
  };
  // An event passes by its prefix, by being a settings read, or by being the caller's own
  // set_config. For the last, all that stands before ".set_config" must equal the bound plugin:
  // "a.notes.set_config" leaves "a.notes", so "notes" is refused. Owning the name is not enough
  // for other events, as notes.list by "notes" shows.
  const Case cases[] = {
      {"vector.search", "notes", true},
      {"rag.search_all", "", true},
      {"rerank.rerank", "x", true},
      {"qdrant_engine.x", "x", true},
      {"starcase.list", "x", true},
      {"skills.run", "x", true},
      {"Vector.search", "vector", false},  // case counts
      {"notes.list", "notes", false},
      {" vector.search", "x", false},       // no trimming
      {"notes.config_schema", "x", true},
      {"notes.get_config", "other", true},  // reading passes whoever asks
      {"notes.set_config", "notes", true},  // its own settings
      {"notes.set_config", "other", false},  // another plugin's settings
      {"notes.set_config", "", false},       // an unbound token
      {"a.notes.set_config", "notes", false},
      {"vector.set_config", "notes", true},  // allowed by its prefix already
  };
  for (const auto& c : cases) {
    EXPECT_EQ(RPCHookEventAllowed(c.event, c.bound), c.allowed) << c.event << " by " << c.bound;
  }
}

TEST_F(HostDataMethodsTest, TriggerHookReachesDispatchOrIsRefused) {
  host_->Always("vector.search", R"({"hits":[]})");
  json ok = Call("TriggerHook", {{"Event", "vector.search"}, {"Params", R"({"q":"x"})"}});
  // Params and Result are strings that hold JSON text, not nested objects, which is why the inner
  // quotes appear escaped.
  EXPECT_EQ(ok["result"], json::parse(R"({"Result":"{\"hits\":[]}"})"));
  // The hook receives the caller's Params text unchanged.
  EXPECT_EQ(host_->Calls("vector.search"), std::vector<std::string>{R"({"q":"x"})"});
  // These are refused with an RPC error naming the event. notes.set_config is among them because
  // the fixture's token belongs to "vector".
  for (const char* e : {"Vector.search", "notes.list", "notes.set_config"}) {
    EXPECT_EQ(Call("TriggerHook", {{"Event", e}})["error"], std::string("event not allowed: ") + e);
  }
  // A failing hook is a successful call carrying the dispatch's envelope.
  json refused = Call("TriggerHook", {{"Event", "rag.missing"}});
  EXPECT_TRUE(refused["error"].is_null());
  // The event passes the whitelist by its prefix, so the failure comes from dispatch and has to be
  // looked for inside Result, not in the reply's error.
  EXPECT_NE(refused["result"]["Result"].get<std::string>().find("hook not found: rag.missing"), std::string::npos);
}

}  // namespace
}  // namespace pelora::plugin_services
