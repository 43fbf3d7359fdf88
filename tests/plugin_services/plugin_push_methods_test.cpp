// The methods of the navigation plugin "nav" and the semantic plugin "vector" through the real server
// on loopback: who may call, the navigation-site store and the two search stores (real files), the
// chunk and progress rules against recording sinks, and index snapshots of a real full-text index
// with the destination rules (Windows cases as a pure function, the Linux ones on disk).
#include <sys/stat.h>

#include <filesystem>
#include <mutex>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "runtime/sqlite.h"
#include "plugin/manager.h"
#include "plugin_services/data/service.h"
#include "plugin_services/rpc/channel_methods.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "plugin_services/rpc_test_support.h"
#include "search/navsite/nav_site_store.h"
#include "storage/fts/fts_index.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;

// Keeps every event it is given, and records it before looking at fail, so a refused publish is in
// events too. The mutex covers calls that arrive on a server thread; the tests look at events
// after the reply is back.
class RecordingChunks final : public plugin::FileChunkSink {
 public:
  Status PublishFileChunks(const foundation::VectorChunksEvent& ev) override {
    std::lock_guard lk(mu);
    events.push_back(ev);
    if (fail) return Fail("bus gone");
    return Ok();
  }
  std::mutex mu;
  std::vector<foundation::VectorChunksEvent> events;
  bool fail = false;
};

class RecordingProgress final : public plugin::IndexProgressSink {
 public:
  Status PublishIndexProgress(const foundation::IndexProgressEvent& ev) override {
    std::lock_guard lk(mu);
    events.push_back(ev);
    return Ok();
  }
  std::mutex mu;
  std::vector<foundation::IndexProgressEvent> events;
};

// The snapshot export the kernel installs, over the real index.
class IndexSnapshots final : public plugin::IndexSnapshotter {
 public:
  explicit IndexSnapshots(std::shared_ptr<storage::FTSIndex> index) : index_(std::move(index)) {}
  Result<plugin::IndexSnapshot> ExportIndexSnapshot(const std::string& dest) override {
    // TRY returns the index's error to the caller unchanged; on success the row counts and a fixed
    // version go into the reply, where the snapshot test looks for them.
    auto counts = TRY(index_->ExportSnapshot(dest));
    return plugin::IndexSnapshot{counts.files, counts.chunks, "v0.9.48"};
  }

 private:
  std::shared_ptr<storage::FTSIndex> index_;
};

// Uses the program's own ToJson, so test requests carry the field names that real items have. The
// dump and parse only change from one JSON type to the other.
json J(const foundation::SearchItem& item) { return json::parse(foundation::ToJson(item).dump()); }

// The link goes into Payload, the field that the site tests vary to get equal and different links.
foundation::SearchItem Site(std::string url, std::string title = "") {
  foundation::SearchItem s;
  s.Title = std::move(title);
  s.Payload = std::move(url);
  return s;
}

// The default file id differs on purpose from the ids the push requests name, so a server that
// kept the chunk's own id would be noticed.
foundation::ChunkRecord Chunk(int64_t index, std::string text, std::string file_id = "other") {
  foundation::ChunkRecord c;
  c.FileID = std::move(file_id);
  c.ChunkIndex = index;
  c.Text = std::move(text);
  return c;
}

class PluginPushMethodsTest : public ::testing::Test {
 protected:
  // Starts a server with a host that has no sinks or stores yet; each test installs the ones it
  // needs on host_ while the server is already running.
  void SetUp() override {
    ParentRPCServerOptions opts;
    opts.clock = &clock_;
    opts.data_root = root_.string();
    auto s = ParentRPCServer::NewParentRPCServer(host_, opts);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
    conn_ = std::make_unique<testing::RawConn>(server_->Addr());
    // The map keys are roles, not plugin ids: "other" is a valid token bound to the plugin
    // "notes", and "unbound" is a valid token bound to no plugin.
    tokens_["nav"] = server_->NewTokenForPlugin("nav");
    tokens_["vector"] = server_->NewTokenForPlugin("vector");
    tokens_["other"] = server_->NewTokenForPlugin("notes");
    tokens_["unbound"] = server_->NewToken();
  }
  // The reply's error text, or "ok".
  std::string Call(const std::string& method, json params, const std::string& who) {
    // operator[] gives an empty string for a role that is not in the map, such as "never", so that
    // call carries a token the server did not issue.
    params["Token"] = tokens_[who];
    json reply = testing::RoundTrip(*conn_, "ParentRPC." + method, params);
    if (reply.is_null()) return "no reply";
    // Kept for the checks that follow a call. The next Call overwrites it, so read it before
    // calling again.
    last_ = reply["result"];
    return reply["error"].is_null() ? "ok" : reply["error"].get<std::string>();
  }
  std::shared_ptr<storage::FTSIndex> Index() {
    storage::FTSIndexOptions o;
    o.clock = &clock_;
    fs::create_directories(root_ / "data");
    auto idx = storage::FTSIndex::NewFTSIndex((root_ / "data" / "fts_index.db").string(), o);
    // EXPECT and not ASSERT, because GoogleTest's fatal checks need a function that returns void.
    EXPECT_TRUE(idx) << idx.error().Text();
    return *idx;
  }
  // Creates no folder itself; the test that uses it calls Index() first, which makes root_/data.
  // Ownership of the repository passes from the result to the shared pointer the service keeps.
  std::shared_ptr<Service> DataService() {
    auto repo = Repository::Open((root_ / "data" / "app.db").string());
    EXPECT_TRUE(repo);
    return std::make_shared<Service>(std::shared_ptr<Repository>(repo->release()), nullptr);
  }
  json Chunks(const std::vector<foundation::ChunkRecord>& chunks) {
    json a = json::array();
    for (const auto& c : chunks) a.push_back(json::parse(foundation::ToJson(c).dump()));
    return a;
  }

  // Members are destroyed in reverse order, so the connection goes first, then the server and the
  // host. The clock has to stay declared above them, since the server and the index hold a pointer
  // to it.
  testing::TempDir tmp_;
  fs::path root_ = tmp_.path() / "root";
  ManualClock clock_;
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  std::unique_ptr<ParentRPCServer> server_;
  std::unique_ptr<testing::RawConn> conn_;
  std::map<std::string, std::string> tokens_;
  json last_;
};

TEST_F(PluginPushMethodsTest, EachMethodIsReservedToItsPlugin) {
  struct Case {
    const char* method;
    const char* plugin;
    const char* what;
  };
  const Case cases[] = {
      {"PushNavSites", "nav", "push nav sites"},
      {"SyncPluginSearchItems", "nav", "sync search items"},
      {"RemovePluginSearchItems", "nav", "remove search items"},
      {"PushFileChunks", "vector", "push file chunks"},
      {"PushIndexProgress", "vector", "push index progress"},
      {"ExportIndexSnapshot", "vector", "export index snapshot"},
  };
  for (const auto& c : cases) {
    // One refusal text per method is expected for every caller that is valid but not the right
    // plugin, whatever the reason.
    const std::string refusal = fmt::format("forbidden: plugin \"{}\" is not allowed to {}", c.plugin, c.what);
    EXPECT_EQ(Call(c.method, {{"Plugin", c.plugin}}, "other"), refusal) << c.method;
    EXPECT_EQ(Call(c.method, {{"Plugin", c.plugin}}, "unbound"), refusal) << c.method;
    // The other privileged plugin: being allowed the "nav" methods must not open the "vector"
    // ones, nor the reverse.
    const char* stranger = std::string_view(c.plugin) == "nav" ? "vector" : "nav";
    EXPECT_EQ(Call(c.method, {{"Plugin", c.plugin}}, stranger), refusal) << c.method;
    // The bound plugin naming itself with blanks around passes the check and meets the missing
    // collaborator (or a field rule) next.
    const std::string passed = Call(c.method, {{"Plugin", fmt::format(" {} ", c.plugin)}}, c.plugin);
    // No collaborators are installed, so the call still fails, with a text that differs by method.
    // Only the absence of the plugin refusal is checked here.
    EXPECT_EQ(passed.find("forbidden: plugin"), std::string::npos) << c.method << ": " << passed;
    // An unknown token gets a different text although the plugin name is right, so the session
    // check has its own answer.
    EXPECT_EQ(Call(c.method, {{"Plugin", c.plugin}}, "never"), "unauthorized: invalid session token");
  }
}

// The host is left empty. Where a method has field rules, the request is filled in well enough to
// meet them, so that the missing collaborator is what answers.
TEST_F(PluginPushMethodsTest, MissingCollaboratorsAnswerTheirTexts) {
  EXPECT_EQ(Call("PushNavSites", {{"Plugin", "nav"}}, "nav"), "主程序站点索引不可用");
  EXPECT_EQ(Call("SyncPluginSearchItems", {{"Plugin", "nav"}}, "nav"), "主程序搜索索引不可用");
  EXPECT_EQ(Call("RemovePluginSearchItems", {{"Plugin", "nav"}}, "nav"), "主程序搜索索引不可用");
  EXPECT_EQ(Call("PushFileChunks", {{"Plugin", "vector"}, {"FileID", "f"}, {"Chunks", Chunks({Chunk(0, "x")})}}, "vector"),
            "主程序切片索引不可用");
  EXPECT_EQ(Call("PushIndexProgress", {{"Plugin", "vector"}, {"Event", {{"file_id", "f"}}}}, "vector"),
            "主程序索引进度通道不可用");
  // The root folder is made first so that the destination lies in a real folder and the missing
  // exporter is the error that comes back.
  fs::create_directories(root_);
  EXPECT_EQ(Call("ExportIndexSnapshot", {{"Plugin", "vector"}, {"DestPath", (root_ / "snap.db").string()}}, "vector"),
            "主程序索引快照导出端不可用");
}

TEST_F(PluginPushMethodsTest, NavSitesReplaceTheRealStore) {
  const fs::path file = root_ / "data" / "nav_sites.json";
  host_->SetNavSites(search::NavSiteStore::NewNavSiteStore(file.string(), nullptr, &clock_));
  // Four sites in two groups. Host names that differ only in letter case count as one link, so the
  // first group keeps a and b, and with c from the second group the store holds 3. The second
  // group's name is blank, yet it still becomes a category.
  json groups = json::array({
      {{"id", 1}, {"name", "工具"}, {"sites", json::array({J(Site("https://a.example", "A")),
                                                          J(Site("https://A.example")),  // the same link
                                                          J(Site("https://b.example", "B"))})}},
      {{"id", 2}, {"name", " "}, {"sites", json::array({J(Site("https://c.example"))})}},
  });
  ASSERT_EQ(Call("PushNavSites", {{"Plugin", " nav "}, {"Scope", "all"}, {"Groups", groups}}, "nav"), "ok");
  EXPECT_EQ(last_["Accepted"], 3);  // what the store holds after normalising
  EXPECT_EQ(last_["Total"], 4);     // as sent
  EXPECT_EQ(last_["Message"], "ok");
  auto written = json::parse(testing::ReadFile(file));
  // Sent as " nav " and stored trimmed.
  EXPECT_EQ(written["plugin"], "nav");
  EXPECT_EQ(written["categories"].size(), 2u);

  // The store's own refusal comes back unchanged and leaves the file.
  EXPECT_EQ(Call("PushNavSites", {{"Plugin", "nav"}, {"Groups", json::array()}}, "nav"), "站点快照为空");
  EXPECT_EQ(json::parse(testing::ReadFile(file)), written);

  // Through the plugin-side client.
  auto client = ParentRPCClient::NewParentRPCClient(server_->Addr(), tokens_["nav"]);
  ASSERT_TRUE(client);
  foundation::NavSiteGroup g{5, "新", std::vector<foundation::SearchItem>{Site("https://d.example")}};
  auto accepted = (*client)->PushNavSites("all", 0, {g});
  ASSERT_TRUE(accepted) << accepted.error().Text();
  // One site and not four: a push replaces the earlier snapshot instead of adding to it.
  EXPECT_EQ(*accepted, 1);
}

TEST_F(PluginPushMethodsTest, SearchItemsGoToBothStoresInOrder) {
  auto index = Index();
  auto data = DataService();
  host_->SetSearchSink(index);
  host_->SetPluginData(data);
  // Items are numbered 0 to 149, so finding "站点149" later shows that the data service took the
  // batch to its end.
  json items = json::array();
  for (int i = 0; i < 150; ++i) items.push_back(J(foundation::SearchItem{"url", "nav", fmt::format("站点{}", i), "", "", "open_url",
                                              fmt::format("https://s{}.example", i)}));
  // 150 items: the data service takes them, the full-text index refuses more than 100 a call, and the
  // call fails with the index's text; what the data service wrote stays.
  EXPECT_EQ(Call("SyncPluginSearchItems", {{"Plugin", "nav"}, {"Items", items}}, "nav"),
            "sync plugin items: batch size 150 exceeds limit 100");
  auto found = data->SearchPluginItems("站点149", 5);
  ASSERT_TRUE(found);
  EXPECT_FALSE(found->empty());

  // Keeps the first 100 items, which is exactly the index's limit and must still pass.
  items.erase(items.begin() + 100, items.end());
  ASSERT_EQ(Call("SyncPluginSearchItems", {{"Plugin", " nav "}, {"Items", items}}, "nav"), "ok");
  EXPECT_EQ(last_["Accepted"], 100);
  // Counts through a separate connection to the database file, so only rows that really reached
  // the index are seen. A query without a row gives -1, which cannot be mistaken for an empty
  // table.
  auto count_index = [&] {
    auto conn = sqlite::Connection::Open(index->DBPath());
    return (*conn)->QueryInt64("SELECT COUNT(*) FROM plugin_items_fts WHERE source = 'nav'").value().value_or(-1);
  };
  EXPECT_EQ(count_index(), 100);

  // The request names no items: removal clears everything the plugin put into both stores.
  ASSERT_EQ(Call("RemovePluginSearchItems", {{"Plugin", "nav"}}, "nav"), "ok");
  EXPECT_EQ(count_index(), 0);
  found = data->SearchPluginItems("站点1", 5);
  ASSERT_TRUE(found);
  EXPECT_TRUE(found->empty());
}

TEST_F(PluginPushMethodsTest, ChunkBatchRules) {
  auto sink = std::make_shared<RecordingChunks>();
  host_->SetChunkSink(sink);
  // "文" takes 3 bytes in UTF-8, so 349525 of them make 1048575 bytes, one below the limit of
  // 1048576. Adding "a" meets the limit exactly and "ab" passes it by one, which shows that the
  // limit counts text bytes over the whole batch, not characters.
  std::string chinese;
  for (int i = 0; i < 349525; ++i) chinese += "文";  // 1048575 bytes
  // All copies share chunk index 1, so the batch of 200 also shows that repeated indexes are
  // accepted.
  std::vector<foundation::ChunkRecord> many(200, Chunk(1, "x"));
  std::vector<foundation::ChunkRecord> too_many(201, Chunk(1, "x"));
  struct Case {
    const char* why;
    std::string file_id;
    std::vector<foundation::ChunkRecord> chunks;
    std::string want;
  };
  // Each limit is tried at its last allowed value and one above. The negative index stands in the
  // last chunk, so a check that looked only at the first would miss it, and the good chunks before
  // it must not be published either.
  const Case cases[] = {
      {"200 chunks", "f", many, "ok"},
      {"201 chunks", "f", too_many, "invalid args: 201 chunks exceeds batch limit 200"},
      {"1048576 bytes", "f", {Chunk(0, chinese), Chunk(1, "a")}, "ok"},
      {"1048577 bytes", "f", {Chunk(0, chinese), Chunk(1, "ab")}, "invalid args: 1048577 bytes exceeds batch limit 1048576"},
      {"empty file id without chunks", "  ", {}, "invalid args: empty file id"},
      {"empty file id", "", {Chunk(0, "x")}, "invalid args: empty file id"},
      {"-1 anywhere", "f", {Chunk(0, "a"), Chunk(1, "b"), Chunk(-1, "c")}, "invalid args: negative chunk index"},
  };
  for (const auto& c : cases) {
    // Cleared for each case so that the size checked below counts this call alone.
    sink->events.clear();
    EXPECT_EQ(Call("PushFileChunks", {{"Plugin", "vector"}, {"FileID", c.file_id}, {"Path", "/p"}, {"Chunks", Chunks(c.chunks)}},
                   "vector"),
              c.want)
        << c.why;
    EXPECT_EQ(sink->events.size(), c.want == "ok" ? 1u : 0u) << c.why;  // a refused batch publishes nothing
  }

  sink->events.clear();
  // A batch without chunks is a success that publishes nothing, but only with a usable file id:
  // the blank id in the table above is refused even though it has no chunks.
  ASSERT_EQ(Call("PushFileChunks", {{"Plugin", "vector"}, {"FileID", " f1 "}, {"Chunks", json::array()}}, "vector"), "ok");
  EXPECT_EQ(last_["Message"], "empty");
  EXPECT_EQ(last_["Accepted"], 0);
  EXPECT_TRUE(sink->events.empty());

  ASSERT_EQ(Call("PushFileChunks",
                 {{"Plugin", "vector"}, {"FileID", " f1 "}, {"Path", " /docs/a.pdf "}, {"Chunks", Chunks({Chunk(0, "a", "x"), Chunk(1, "b", "")})}},
                 "vector"),
            "ok");
  EXPECT_EQ(last_["Accepted"], 2);
  ASSERT_EQ(sink->events.size(), 1u);
  EXPECT_EQ(sink->events[0].FileID, "f1");
  EXPECT_EQ(sink->events[0].Path, " /docs/a.pdf ");  // passed unchanged
  // The batch's trimmed file id replaces whatever the chunks carried, here "x" and an empty one.
  for (const auto& c : sink->events[0].Chunks) EXPECT_EQ(c.FileID, "f1");

  // The sink still records the event but reports a failure, which must reach the plugin with the
  // prefix and not be answered as accepted.
  sink->fail = true;
  EXPECT_EQ(Call("PushFileChunks", {{"Plugin", "vector"}, {"FileID", "f"}, {"Chunks", Chunks({Chunk(0, "a")})}}, "vector"),
            "publish file chunks: bus gone");
}

TEST_F(PluginPushMethodsTest, ProgressIsClampedAndStamped) {
  auto sink = std::make_shared<RecordingProgress>();
  host_->SetProgressSink(sink);
  // A fixed wall time makes the stamp exact: an event with "at" 0 gets 1700000000123 milliseconds,
  // while one with its own time, 42, keeps it.
  clock_.SetWall(WallTime{} + milliseconds(1700000000123));
  EXPECT_EQ(Call("PushIndexProgress", {{"Plugin", "vector"}, {"Event", {{"file_id", "  "}}}}, "vector"),
            "invalid args: empty file id");
  ASSERT_EQ(Call("PushIndexProgress", {{"Plugin", "vector"}, {"Event", {{"file_id", " f "}, {"percent", -5}, {"at", 0}}}}, "vector"), "ok");
  ASSERT_EQ(Call("PushIndexProgress", {{"Plugin", "vector"}, {"Event", {{"file_id", "f"}, {"percent", 130}, {"at", 42}}}}, "vector"), "ok");
  // Two events from three calls: the one with the blank file id was refused before it reached the
  // sink.
  ASSERT_EQ(sink->events.size(), 2u);
  EXPECT_EQ(sink->events[0].FileID, "f");
  // Percent is held between 0 and 100, so -5 becomes 0 here and 130 becomes 100 in the second
  // event.
  EXPECT_EQ(sink->events[0].Percent, 0);
  EXPECT_EQ(sink->events[0].At, 1700000000123);
  EXPECT_EQ(sink->events[1].Percent, 100);
  EXPECT_EQ(sink->events[1].At, 42);
}

TEST(SnapshotDestTest, WindowsRules) {
  const std::string root = R"(C:\Users\u\AppData\Local\Pelora)";
  struct Case {
    std::string dest;
    std::string want;
  };
  const std::string outside = "forbidden: dest path outside app data root";
  const std::string relative = "invalid args: dest path must be absolute";
  // Surrounding blanks, forward slashes and doubled separators are accepted, and the root itself
  // passes this check. A path with a leading backslash but no drive is not absolute. Letter case
  // counts, ".." is resolved before comparing, and whole folder names are compared, so a sibling
  // whose name merely begins with the root's is outside.
  const Case cases[] = {
      {R"(snapshots\fts.db)", relative},
      {"", relative},
      {R"(\no\drive.db)", relative},
      {R"(C:\Users\u\AppData\Local\Pelora\snapshots\fts.db)", "ok"},
      {R"( C:/Users/u/AppData/Local/Pelora/snapshots//fts.db )", "ok"},
      {R"(C:\Users\u\AppData\Local\Pelora)", "ok"},
      {R"(D:\Users\u\AppData\Local\Pelora\fts.db)", outside},
      {R"(c:\users\u\appdata\local\pelora\fts.db)", outside},
      {R"(C:\Users\u\AppData\Local\Pelora\..\evil.db)", outside},
      {R"(C:\Users\u\AppData\Local\PeloraX\fts.db)", outside},
      {R"(\\server\share\fts.db)", outside},
  };
  for (const auto& c : cases) {
    // The path style is an argument, so the Windows rules can be tested on any system without
    // touching the disk.
    auto st = CheckSnapshotDestLexically(c.dest, root, paths::PathStyle::kWindows);
    EXPECT_EQ(st ? "ok" : st.error().Text(), c.want) << c.dest;
  }
}

TEST_F(PluginPushMethodsTest, SnapshotsStayInsideTheRootAndReplaceOnlySnapshots) {
  auto index = Index();
  ASSERT_TRUE(index->IndexFile("/docs/a.txt", "a.txt", "/docs/a.txt", ".txt"));
  ASSERT_TRUE(index->IndexFile("/docs/b.txt", "b.txt", "/docs/b.txt", ".txt"));
  ASSERT_TRUE(index->UpsertChunks("/docs/a.txt", {Chunk(0, "文本"), Chunk(1, "更多")}));
  // The live index's own path is given along with the exporter, so the server can know it and
  // refuse it as a destination.
  host_->SetSnapshotter(std::make_shared<IndexSnapshots>(index), index->DBPath());
  const fs::path data = root_ / "data";
  testing::WriteFile(data / "app_config.json", R"({"version":1})");
  testing::WriteFile(data / "app.db", "not really a database");
  fs::create_directories(tmp_.path() / "outside");
  // A link inside the root that leads out of it. The path's text looks fine, so only a check that
  // resolves the folders on disk can refuse it.
  fs::create_symlink(tmp_.path() / "outside", root_ / "link");

  auto call = [&](const std::string& dest) { return Call("ExportIndexSnapshot", {{"Plugin", "vector"}, {"DestPath", dest}}, "vector"); };
  const std::string outside = "forbidden: dest path outside app data root";
  const std::string not_snapshot = "forbidden: dest path is not a snapshot file";
  EXPECT_EQ(call("snapshots/fts.db"), "invalid args: dest path must be absolute");
  // Joining paths keeps the "..", so the server receives it as written and has to resolve it
  // itself.
  EXPECT_EQ(call((root_ / ".." / "evil.db").string()), outside);
  EXPECT_EQ(call((root_ / "link" / "fts.db").string()), outside);
  EXPECT_FALSE(fs::exists(tmp_.path() / "outside" / "fts.db"));
  EXPECT_EQ(call((data / "app.db").string()), not_snapshot);
  EXPECT_EQ(call((data / "app_config.json").string()), not_snapshot);
  EXPECT_EQ(call(index->DBPath()), not_snapshot);
  EXPECT_EQ(call(root_.string()), outside);  // lexically the root passes; its folder is the root's parent
  // The refusals alone are not enough: the protected files must also have kept their content.
  EXPECT_EQ(testing::ReadFile(data / "app.db"), "not really a database");
  EXPECT_EQ(testing::ReadFile(data / "app_config.json"), R"({"version":1})");

  const fs::path snap = data / "snapshots" / "fts.db";
  fs::create_directories(snap.parent_path());
  // Blanks around the path are trimmed, and the file is made at the trimmed path. The counts below
  // are the two indexed files and the two chunks of a.txt.
  ASSERT_EQ(call(" " + snap.string() + " "), "ok");
  EXPECT_EQ(last_["OK"], true);
  EXPECT_EQ(last_["FTSRows"], 2);
  EXPECT_EQ(last_["ChunkRows"], 2);
  EXPECT_EQ(last_["AppVersion"], "v0.9.48");
  // An earlier snapshot is replaced, through the plugin-side client.
  ASSERT_TRUE(index->IndexFile("/docs/c.txt", "c.txt", "/docs/c.txt", ".txt"));
  auto client = ParentRPCClient::NewParentRPCClient(server_->Addr(), tokens_["vector"]);
  ASSERT_TRUE(client);
  auto reply = (*client)->ExportIndexSnapshot(snap.string());
  ASSERT_TRUE(reply) << reply.error().Text();
  EXPECT_EQ(reply->FTSRows, 3);
  // Opens the snapshot as a database of its own, so the row counts come from the replaced file and
  // not just from the reply. The chunk count stays 2 because c.txt got no chunks.
  auto conn = sqlite::Connection::Open(snap.string());
  ASSERT_TRUE(conn);
  EXPECT_EQ((*conn)->QueryInt64("SELECT COUNT(*) FROM files_fts").value().value_or(-1), 3);
  EXPECT_EQ((*conn)->QueryInt64("SELECT COUNT(*) FROM file_chunks").value().value_or(-1), 2);
}

}  // namespace
}  // namespace pelora::plugin_services
