// The notes store's sync side: revisions and outbox lines, pulled notes, bootstrap, and two tool
// instances syncing through the driver and the tests' in-memory data service (fake_plugin_data.h; the
// real service over the plugin RPC is tested in tool_sync_test.cpp).
#include <filesystem>

#include "runtime/format.h"
#include "support/fake_plugin_data.h"
#include "tool_runtime/notes/notes_fixture.h"
#include "tool_runtime/sync/sync_driver.h"

namespace pelora::tool_runtime::notes {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Creating and trashing queue lines of their own, so the test looks only at those added after
// `before`.
TEST(NotesSyncTest, EmptyingATrashOfThreeQueuesThreeDeletions) {
  NotesFixture f;
  std::vector<std::string> ids;
  for (int i = 0; i < 3; ++i) {
    ids.push_back(f.create(fmt::format("n{}", i), "x"));
    ASSERT_TRUE(f.store->SetTrashed(ids.back(), true));
  }
  // Puts the middle note's server revision above its local 2, so its deletion has to be numbered
  // past both.
  f.exec(fmt::format("UPDATE notes SET server_rev=7 WHERE id='{}'", ids[1]));
  const size_t before = f.lines().size();
  ASSERT_TRUE(f.store->EmptyTrash());
  auto l = f.lines();
  ASSERT_EQ(l.size(), before + 3);
  // Keyed by note id, because the order in which the trash queues its deletions is not part of the
  // check.
  std::map<std::string, int64_t> revs;
  for (size_t i = before; i < l.size(); ++i) {
    EXPECT_EQ(l[i].op, "delete");
    revs[l[i].local_id] = l[i].rev;
  }
  EXPECT_EQ(revs[ids[0]], 3);  // created (1), trashed (2), deleted (3)
  EXPECT_EQ(revs[ids[1]], 8);  // max(2, 7) + 1
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM notes"), 0);
}

TEST(NotesSyncTest, PendingChangesHoldOffThePullUntilPushed) {
  NotesFixture f;
  const std::string id = f.create("t", "one");
  // The line queued by the creation is counted here, so l[created] and l[created + 1] below are
  // the two saves.
  const size_t created = f.lines().size();
  ASSERT_TRUE(f.store->Save(id, "t", "two", ""));
  ASSERT_TRUE(f.store->Save(id, "t", "three", ""));
  auto l = f.lines();
  ASSERT_EQ(l.size(), created + 2);
  EXPECT_LT(l[created].rev, l[created + 1].rev);
  EXPECT_LT(l[created].id, l[created + 1].id);
  // One change for the creation and one for each save.
  EXPECT_EQ(f.changes, 3);
  // The fields are id, title, content, tags, meta, revision, deleted flag, created and updated
  // time. Revision 100 is far above the local one, so only the pending outbox lines can be what
  // holds this note off.
  PulledNote pulled{id, "remote", "from host", "", "", 100, false, "", ""};
  auto r = f.store->ApplyNotesRemote({pulled}, "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied, 0);
  EXPECT_EQ(f.store->Get(id)->content, "three");
  std::vector<int64_t> out;
  // Takes every line, the creation's included, since one left behind would still count as a
  // pending change.
  for (const auto& e : l) out.push_back(e.id);
  ASSERT_TRUE(f.store->RemoveNotesOutboxEntries(out));
  // The same pull now goes through, and the cursor passed with it is stored for the next one.
  r = f.store->ApplyNotesRemote({pulled}, "c1");
  EXPECT_EQ(r->applied, 1);
  EXPECT_EQ(f.store->Get(id)->content, "from host");
  EXPECT_EQ(ReadFile(*f.store->MirrorPath(id)), "from host");
  // Checks two columns at once: rev 100 and server_rev 100 give 100 * 1000 + 100 = 100100. The
  // table holds one note, so no WHERE is needed.
  EXPECT_EQ(f.num("SELECT rev FROM notes") * 1000 + f.num("SELECT server_rev FROM notes"), 100100);
  EXPECT_EQ(f.store->PullCursor(), "c1");
  EXPECT_EQ(f.changes, 3);  // a pull feeds nothing
  EXPECT_TRUE(f.lines().empty());
  // Acknowledged revisions raise but never lower.
  f.store->ApplyNotesServerRevs({{id, 50}, {"", 9}});
  // The acknowledged 50 is below the note's own 100, so rev stays, while server_rev takes the 50
  // as it came. The entry with an empty id changes nothing here.
  EXPECT_EQ(f.num("SELECT rev FROM notes"), 100);
  EXPECT_EQ(f.num("SELECT server_rev FROM notes"), 50);
}

TEST(NotesSyncTest, PulledNotesTakeDefaultsAndMetaFlags) {
  NotesFixture f;
  // n1 comes without times and with a meta object, n2 with times and no meta, so each shows what
  // the other leaves out.
  auto r = f.store->ApplyNotesRemote(
      {{"n1", "T1", "c1", "a,b", R"({"pinned":true,"kb_state":true,"kb_id":"kb","doc_id":"d","archived":"yes"})", 3,
        false, "", ""},
       {"n2", "T2", "c2", "", "", 4, false, "2023-01-01T00:00:00Z", "2023-06-01T00:00:00Z"}},
      "");
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->applied, 2);
  auto n1 = *f.store->Get("n1");
  EXPECT_TRUE(n1.pinned);
  EXPECT_TRUE(n1.kb_state);
  EXPECT_FALSE(n1.archived);  // a member that does not decode stays false
  EXPECT_EQ(n1.kb_id, "kb");
  // Empty times are filled from the store's clock. It stands still during the test, so both fields
  // get the same instant.
  EXPECT_EQ(n1.created_at, n1.updated_at);
  EXPECT_EQ(n1.updated_at, format::FormatRFC3339Local(f.clock.Now()));
  auto n2 = *f.store->Get("n2");
  EXPECT_EQ(n2.created_at, "2023-01-01T00:00:00Z");
  EXPECT_EQ(n2.updated_at, "2023-06-01T00:00:00Z");
  // Without meta every flag is cleared.
  ASSERT_TRUE(f.store->ApplyNotesRemote({{"n1", "T1", "c1", "", "", 5, false, "", ""}}, ""));
  EXPECT_FALSE(f.store->Get("n1")->pinned);
  EXPECT_FALSE(f.store->Get("n1")->kb_state);
  // Pulled notes queue no outbox lines, or they would be pushed straight back.
  EXPECT_TRUE(f.lines().empty());
}

TEST(NotesSyncTest, PulledIdsNeverReachOutsideAndDeletionsRemoveLeftovers) {
  NotesFixture f;
  WriteFile(f.base() / "md" / "left.md", "leftover");
  // This file stands where the id "../../../evil" would lead if it were joined to the md folder as
  // it is. Its text has to survive both the pulled write and the pulled deletion.
  WriteFile(f.dir / "evil.md", "mine");
  auto r = f.store->ApplyNotesRemote({{"../../../evil", "t", "pwned", "", "", 1, false, "", ""},
                                      {"a\\b", "t", "x", "", "", 1, false, "", ""},
                                      {"../../../evil", "", "", "", "", 2, true, "", ""},
                                      {"left", "", "", "", "", 2, true, "", ""}},
                                     "");
  ASSERT_TRUE(r);
  EXPECT_EQ(r->applied, 0);
  // Only "left" counts as deleted: it has no row, but its mirror file was still on disk. The ids
  // with path separators are dropped without failing the whole pull.
  EXPECT_EQ(r->deleted, 1);
  EXPECT_FALSE(fs::exists(f.base() / "md" / "left.md"));
  EXPECT_EQ(ReadFile(f.dir / "evil.md"), "mine");
  EXPECT_EQ(f.num("SELECT COUNT(*) FROM notes"), 0);
}

TEST(NotesSyncTest, BootstrapQueuesEveryNoteOnce) {
  NotesFixture f;
  // insertRaw adds the row without an outbox line, like a note that existed before syncing began.
  f.insertRaw("old1", "a");
  f.insertRaw("old2", "b");
  const std::string fresh = f.create("new", "c");
  f.exec("UPDATE notes SET rev=4, server_rev=6 WHERE id='old2'");
  auto n = f.store->EnqueueAllNotesForBootstrap();
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 2);  // the new note already has its line
  auto l = f.lines();
  ASSERT_EQ(l.size(), 3u);
  EXPECT_EQ(l[2].rev, 7);
  EXPECT_EQ(f.num("SELECT rev FROM notes WHERE id='old2'"), 4);  // the stored rev stays
  // A second run adds nothing, and sync.json keeps the fact that the bootstrap was done.
  EXPECT_EQ(*f.store->EnqueueAllNotesForBootstrap(), 0);
  EXPECT_EQ(ReadFile(f.base() / "sync.json"), R"({"bootstrapped":true})");
}

// One notes tool process: store, source and driver over a shared service.
struct NotesTool {
  // The order matters: the source refers to the fixture's store and the driver holds a raw pointer
  // to the source. Members are destroyed in reverse, so each goes before what it uses.
  NotesFixture f;
  std::unique_ptr<sync::NotesSyncSource> source;
  std::unique_ptr<sync::SyncDriver> driver;
  NotesTool(fakes::FakePluginData& service) {
    source = std::make_unique<sync::NotesSyncSource>(*f.store);
    sync::SyncDriverOptions o;
    o.plugin_id = "notes";
    o.clock = &f.clock;
    driver = std::make_unique<sync::SyncDriver>(service, std::vector<sync::SyncSource*>{source.get()}, o);
  }
};

TEST(NotesSyncTest, ANoteMadeInOneInstanceReachesAnother) {
  fakes::FakePluginData service;
  NotesTool a(service), b(service);
  const std::string id = a.f.create("shared", "hello from a", "x,y");
  ASSERT_TRUE(a.f.store->SetPinned(id, true));
  ASSERT_TRUE(a.driver->RunOnce());
  // A run removes the lines it has pushed, so an empty outbox means that the service took them.
  EXPECT_TRUE(a.f.lines().empty());
  auto live = service.Live("notes", "note");
  ASSERT_EQ(live.size(), 1u);
  EXPECT_EQ(live[id].title, "shared");
  // The pin travels inside the meta text, from which the other instance restores the flag.
  EXPECT_NE(live[id].meta.find("\"pinned\":true"), std::string::npos);
  ASSERT_TRUE(b.driver->RunOnce());
  auto got = b.f.store->Get(id);
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(got->content, "hello from a");
  EXPECT_EQ(got->tags, "x,y");
  EXPECT_TRUE(got->pinned);
  EXPECT_EQ(ReadFile(*b.f.store->MirrorPath(id)), "hello from a");

  // A deletion crosses back.
  b.f.clock.Advance(seconds(5));
  // The order is needed: b must push the deletion before a's run can pull it.
  ASSERT_TRUE(b.f.store->DeleteForever(id));
  ASSERT_TRUE(b.driver->RunOnce());
  ASSERT_TRUE(a.driver->RunOnce());
  EXPECT_FALSE(a.f.store->Get(id));
  EXPECT_FALSE(fs::exists(*a.f.store->MirrorPath(id)));
}

}  // namespace
}  // namespace pelora::tool_runtime::notes
