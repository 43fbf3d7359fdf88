// A tool's sync through the real plugin RPC: the real server and client on loopback, the host's real
// plugin data service on a real app.db and the host's own navigation-site store, with the tools'
// real stores on disk.
#include <filesystem>

#include <gtest/gtest.h>

#include "plugin/plugin_config.h"
#include "plugin_services/data/service.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "search/navsite/nav_site_store.h"
#include "support/eventually.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/nav/nav_settings.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/sync/tool_sync.h"

namespace pelora::tool_runtime::sync {
namespace {

namespace fs = std::filesystem;
namespace ps = plugin_services;

// Builds a whole host for each test in its own temporary folder. Tests change a tool's store, run
// its sync through a dialled client, and then read the result from service_ directly, so a check
// does not depend on the path it is testing.
class ToolSyncTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // The host knows the tools by their internal ids, each with the data scope of its entities.
    Manifest("nav", R"({"id":"nav","data_scopes":["links"]})");
    Manifest("notes", R"({"id":"notes","data_scopes":["notes"]})");
    auto plugins = std::make_shared<plugin::PluginConfigManager>((tmp_ / "plugins").string(), nullptr);
    // LoadConfig reads the manifests written just above, so they must be on disk first. A fatal
    // failure in SetUp keeps the test body from running.
    for (const char* id : {"nav", "notes"}) ASSERT_TRUE(plugins->LoadConfig(id));
    host_->SetPluginConfig(nullptr);
    host_->SetPluginConfigStore(plugins);
    auto repo = ps::Repository::Open((tmp_ / "data" / "app.db").string());
    ASSERT_TRUE(repo) << repo.error().Text();
    // release() hands the repository from the unique_ptr inside the result to the shared_ptr,
    // which owns it from here on.
    service_ = std::make_shared<ps::Service>(std::shared_ptr<ps::Repository>(repo->release()), nullptr);
    host_->SetPluginData(service_);
    sites_ = search::NavSiteStore::NewNavSiteStore((tmp_ / "data" / "nav_sites.json").string(), nullptr);
    host_->SetNavSites(sites_);
    auto s = ps::ParentRPCServer::NewParentRPCServer(host_);
    ASSERT_TRUE(s) << s.error().Text();
    // The server starts only after the host has its plugin configs, data service and site store,
    // so no call can meet a half-built host.
    server_ = std::move(*s);
  }
  void Manifest(const std::string& id, const std::string& body) {
    testing::WriteFile(tmp_ / "plugins" / id / "plugin.json", body);
  }
  // The token ties the connection to one plugin id, so a test needs a client for each tool it
  // plays. EXPECT is used because ASSERT cannot return from a function that has a result; a failed
  // dial gives null.
  std::shared_ptr<ps::ParentRPCClient> Dial(const std::string& bound) {
    auto c = ps::ParentRPCClient::NewParentRPCClient(server_->Addr(), server_->NewTokenForPlugin(bound));
    EXPECT_TRUE(c) << c.error().Text();
    return c ? *c : nullptr;
  }
  // What the host's data service holds of a tool's entity.
  std::vector<ps::PullRecord> Held(const std::string& plugin, const std::string& entity, const std::string& scope) {
    // Asks the service itself, without RPC or a tool store. On an error the list is empty, but the
    // EXPECT has already failed the test, so a caller that expects no records cannot pass by
    // accident.
    auto r = service_->Pull({.PluginID = plugin, .Entity = entity, .Limit = 100}, {scope});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? r->Records : std::vector<ps::PullRecord>{};
  }
  // The store's folder is runtime_cache inside the tool's folder, while plugin_dir in the setups
  // is the tool's folder itself.
  std::string Folder(const std::string& name) const { return (tmp_ / "tools" / name / "runtime_cache").string(); }

  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  std::shared_ptr<ps::Service> service_;
  std::shared_ptr<search::NavSiteStore> sites_;
  // Declared last so that it is destroyed first, before the stores and the host it serves and
  // before the temporary folder under them.
  std::unique_ptr<ps::ParentRPCServer> server_;
};

// Moves the opened store into shared ownership, as the sync setup takes it. On an error it records
// a failure and returns null.
std::shared_ptr<nav::NavStore> OpenNav(const std::string& folder) {
  auto s = nav::NavStore::Open(folder);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::shared_ptr<nav::NavStore>(std::move(*s)) : nullptr;
}

std::shared_ptr<notes::NotesStore> OpenNotes(const std::string& folder) {
  auto s = notes::NotesStore::Open(folder);
  EXPECT_TRUE(s) << s.error().Text();
  return s ? std::shared_ptr<notes::NotesStore>(std::move(*s)) : nullptr;
}

TEST_F(ToolSyncTest, OnlyTheSyncingToolsGetALoop) {
  auto history = HistoryStore::Open(Folder("clipboard"));
  ASSERT_TRUE(history);
  std::shared_ptr<HistoryStore> h(std::move(*history));
  auto nv = OpenNav(Folder("nav"));
  // A folder apart from the other nav case: the saved switch applies to this plugin_dir, while
  // "tools/nav" has no saved settings and shows the default.
  auto off_dir = (tmp_ / "tools" / "nav-off").string();
  nav::NavSettings off;
  off.SyncEnabled = false;
  ASSERT_TRUE(nav::SaveNavSettings(off_dir, off));
  struct Case {
    const char* why;
    ToolSyncSetup setup;
    bool made;
  };
  // Each row changes one thing that decides whether a sync is made: the kind, the store that goes
  // with that kind, or the saved switch. A store of another kind does not count, as the clipboard
  // row with only a nav store shows.
  const Case cases[] = {
      {"clipboard with its history", {.kind = "clipboard", .history = h}, true},
      {"clipboard without a store", {.kind = "clipboard", .nav = nv}, false},
      {"nav with its sync on by default", {.kind = "nav", .plugin_dir = (tmp_ / "tools" / "nav").string(), .nav = nv}, true},
      {"nav with its sync turned off", {.kind = "nav", .plugin_dir = off_dir, .nav = nv}, false},
      {"a tool without a synced store", {.kind = "screenshot", .history = h, .nav = nv}, false},
  };
  for (const auto& c : cases) EXPECT_EQ(ToolSync::Make(c.setup) != nullptr, c.made) << c.why;
}

TEST_F(ToolSyncTest, ASiteReachesTheHostsDataServiceAndItsSiteSearch) {
  auto store = OpenNav(Folder("nav"));
  auto client = Dial("nav");
  // The client is given as a function that captures the local by reference, so the local must
  // outlive the sync. It is declared earlier and is therefore destroyed later.
  auto sync = ToolSync::Make({.kind = "nav", .plugin_id = "nav", .plugin_dir = (tmp_ / "tools" / "nav").string(),
                              .client = [&] { return client; }, .nav = store});
  ASSERT_TRUE(sync);
  const int64_t dev = *store->EnsureCategory("Dev");
  ASSERT_TRUE(store->UpsertSite(dev, "GitHub", "https://github.com", "code", ""));
  auto st = sync->RunOnce();
  ASSERT_TRUE(st) << st.error().Text();
  // The outbox holds changes not yet delivered, so it must be empty after a run that succeeded.
  EXPECT_TRUE(store->PendingOutbox()->empty());

  auto cats = Held("nav", "link_category", "links");
  // The category was never synced by name here: creating the site's category is a change of its
  // own and arrives as a separate entity.
  ASSERT_EQ(cats.size(), 1u);
  EXPECT_EQ(cats[0].Title, "Dev");
  auto links = Held("nav", "link", "links");
  ASSERT_EQ(links.size(), 1u);
  EXPECT_EQ(links[0].Title, "GitHub");
  EXPECT_NE(links[0].Meta.find("https://github.com"), std::string::npos) << links[0].Meta;
  // The host's own snapshot for its search.
  EXPECT_EQ(sites_->Count(), 1);
  EXPECT_EQ(sites_->Search("github", 10).size(), 1u);

  // A second instance of the tool pulls the category before the site that names it.
  auto other = OpenNav(Folder("nav2"));
  // The same plugin id and client but an empty store in another folder, so whatever it lists
  // afterwards can only have come from the host.
  auto sync2 = ToolSync::Make({.kind = "nav", .plugin_id = "nav", .plugin_dir = (tmp_ / "tools" / "nav2").string(),
                               .client = [&] { return client; }, .nav = other});
  ASSERT_TRUE(sync2->RunOnce());
  ASSERT_EQ(other->ListCategories().size(), 1u);
  EXPECT_EQ(other->ListCategories()[0].Name, "Dev");
  // The category's ID is looked up in this store rather than taken from dev, which is a row of the
  // first store.
  auto site = other->ListSites(other->ListCategories()[0].ID);
  ASSERT_EQ(site.size(), 1u);
  EXPECT_EQ(site[0].URL, "https://github.com");
  EXPECT_EQ(site[0].Desc, "code");
}

TEST_F(ToolSyncTest, ASiteAddedUnderTheRunningLoopReachesTheHostWithoutWaitingForTheInterval) {
  auto store = OpenNav(Folder("nav"));
  auto client = Dial("nav");
  // An interval no test waits for: only the store's change hook can bring the run.
  auto loop = ToolSync::Start({.kind = "nav", .plugin_id = "nav", .plugin_dir = (tmp_ / "tools" / "nav").string(),
                               .client = [&] { return client; }, .nav = store, .interval = std::chrono::hours(1)});
  ASSERT_TRUE(loop);
  // Waiting here keeps the starting run from being the one that carries the site; the next run is
  // then an hour away unless the change hook asks for it.
  ASSERT_TRUE(testing::Eventually([&] { return loop->Stats().runs >= 1; }));  // the run at start
  const int64_t dev = *store->EnsureCategory("Dev");
  ASSERT_TRUE(store->UpsertSite(dev, "GitHub", "https://github.com", "code", ""));
  // The category and the site are two changes and may travel in separate runs, so the test polls
  // for the end state, including the host's search snapshot, instead of counting runs.
  ASSERT_TRUE(testing::Eventually([&] {
    auto links = Held("nav", "link", "links");
    return links.size() == 1 && links[0].Title == "GitHub" && sites_->Count() == 1;
  }));
  // The host can show the record before the tool has cleared its outbox, so the outbox is checked
  // only after the loop is stopped.
  loop->Stop();
  EXPECT_EQ(Held("nav", "link_category", "links").size(), 1u);
  EXPECT_TRUE(store->PendingOutbox()->empty());
}

TEST_F(ToolSyncTest, ANoteGoesToTheHostAndComesBackIntoAnotherStore) {
  auto a = OpenNotes(Folder("notes-a"));
  auto b = OpenNotes(Folder("notes-b"));
  auto client = Dial("notes");
  auto provider = [&] { return client; };
  // The first tool runs its loop: the note's change hook asks for a run.
  auto loop = ToolSync::Start({.kind = "notes", .plugin_id = "notes", .client = provider, .notes = a});
  ASSERT_TRUE(loop);
  auto note = a->Create("Plan", "# Plan\nship it", "work");
  ASSERT_TRUE(note);
  // The record's content is checked inside the poll, since held[0] may be read only once the list
  // has an entry.
  ASSERT_TRUE(testing::Eventually([&] {
    auto held = Held("notes", "note", "notes");
    return held.size() == 1 && held[0].Content.find("ship it") != std::string::npos;
  }));
  loop->Stop();
  auto held = Held("notes", "note", "notes");
  // The note's own id is its id at the host, which is why store b can fetch it by note->id further
  // down.
  EXPECT_EQ(held[0].LocalID, note->id);
  EXPECT_EQ(held[0].Title, "Plan");

  // Store b is driven by hand with a single run, so that one run has to bring the whole note:
  // title, content and tags.
  auto pull = ToolSync::Make({.kind = "notes", .plugin_id = "notes", .client = provider, .notes = b});
  auto st = pull->RunOnce();
  ASSERT_TRUE(st) << st.error().Text();
  auto got = b->Get(note->id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->title, "Plan");
  EXPECT_EQ(got->content, "# Plan\nship it");
  EXPECT_EQ(got->tags, "work");
  EXPECT_GE(pull->Stats().pulled, 1);
}

TEST_F(ToolSyncTest, ALostConnectionFailsTheRunAndTheNextOneSendsTheChange) {
  auto store = OpenNotes(Folder("notes"));
  // Captured by reference and reassigned below, so one sync object meets a missing, a broken and a
  // working client in turn.
  std::shared_ptr<ps::ParentRPCClient> client;
  auto sync = ToolSync::Make({.kind = "notes", .plugin_id = "notes", .client = [&] { return client; }, .notes = store});
  auto note = store->Create("t", "kept", "");
  ASSERT_TRUE(note);
  struct Case {
    const char* why;
    std::function<std::shared_ptr<ps::ParentRPCClient>()> make;
    std::string text;
  };
  const Case cases[] = {
      {"no client", [] { return nullptr; }, "no parent rpc client"},
      {"a connection that broke", [&] {
         // A closed client is not null, so this case gets past the check for a missing one and
         // fails in the call itself.
         auto c = Dial("notes");
         c->Close();
         return c;
       }, "parent rpc connection closed"},
  };
  for (const auto& c : cases) {
    client = c.make();
    auto st = sync->RunOnce();
    ASSERT_FALSE(st) << c.why;
    EXPECT_NE(st.error().Text().find(c.text), std::string::npos) << c.why << ": " << st.error().Text();
    // A failed run must leave the change queued; if it were dropped here, the last run would have
    // nothing to send.
    EXPECT_FALSE(store->PendingNotesOutbox()->empty()) << c.why;
    EXPECT_TRUE(Held("notes", "note", "notes").empty()) << c.why;
  }
  // No new edit is made before this run, so the note that arrives is the one kept through both
  // failures.
  client = Dial("notes");
  auto st = sync->RunOnce();
  ASSERT_TRUE(st) << st.error().Text();
  EXPECT_TRUE(store->PendingNotesOutbox()->empty());
  auto held = Held("notes", "note", "notes");
  ASSERT_EQ(held.size(), 1u);
  EXPECT_EQ(held[0].Content, "kept");
}

}  // namespace
}  // namespace pelora::tool_runtime::sync
