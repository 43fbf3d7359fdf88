// The sync driver over real history stores and an in-memory data service of the tests' own (the
// host's plugin RPC client does not exist yet; see fake_plugin_data.h).
#include "tool_runtime/sync/sync_driver.h"

#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/sqlite.h"
#include "support/temp_dir.h"
#include "tool_runtime/history_store.h"
#include "support/fake_plugin_data.h"

namespace pelora::tool_runtime::sync {
namespace {

namespace fs = std::filesystem;
using pelora::testing::TempDir;

constexpr char kPlugin[] = "clipboard";

// One tool process: its store, its source and its driver, over a shared service.
struct Tool {
  // Members are destroyed in reverse order, so the driver goes before the source, the source
  // before the store, and the store before its folder. The driver holds a plain pointer to the
  // source, and the source is built on a reference to the store, so this order matters.
  TempDir dir;
  ManualClock& clock;
  fakes::FakePluginData& service;
  std::shared_ptr<foundation::Logger> logger;
  std::unique_ptr<HistoryStore> store;
  std::unique_ptr<HistorySyncSource> source;
  std::unique_ptr<SyncDriver> driver;
  TempDir logs;

  Tool(ManualClock& c, fakes::FakePluginData& s, SyncDriverOptions opts = {}) : clock(c), service(s) {
    // The logger is made in the body, not in the initialiser list, because logs is declared after
    // it and would not exist yet.
    logger = foundation::Logger::NewLoggerWithDir(logs.str());
    open(opts);
  }
  // Also serves as a restart: it closes everything and opens the same folder again, so stored
  // entries and sync state carry over. The resets run from user to used, so nothing points at a
  // closed store. Options from the constructor are not kept; a call without arguments returns to
  // the defaults.
  void open(SyncDriverOptions opts = {}) {
    driver.reset();
    source.reset();
    store.reset();
    store = std::move(*HistoryStore::Open((dir / "runtime_cache").string(), {&clock, logger}));
    source = std::make_unique<HistorySyncSource>(*store);
    opts.plugin_id = kPlugin;
    opts.clock = &clock;
    opts.logger = logger;
    driver = std::make_unique<SyncDriver>(service, std::vector<SyncSource*>{source.get()}, opts);
  }
  int64_t add(const std::string& text) {
    // One second per entry gives each its own creation time on the manual clock, so their order is
    // never a tie.
    clock.Advance(seconds(1));
    return *store->Add("text", text);
  }
  // A set ignores order and duplicates, so a test that cares about a repeated entry must count in
  // another way.
  std::set<std::string> contents() {
    std::set<std::string> out;
    auto items = *store->List("", "", 1000);
    for (const auto& it : items) out.insert(it.content);
    return out;
  }
  std::string log() {
    std::string out;
    for (const auto& e : fs::directory_iterator(logs.path())) out += pelora::testing::ReadFile(e.path());
    return out;
  }
};

std::set<std::string> serviceContents(fakes::FakePluginData& s) {
  std::set<std::string> out;
  for (const auto& [id, r] : s.Live(kPlugin, "history")) out.insert(r.content);
  return out;
}

TEST(SyncDriverTest, BootstrapPushRevisionsRemovalAndAcks) {
  ManualClock clock;
  fakes::FakePluginData service;
  Tool a(clock, service);
  {
    // These rows go in by plain SQL through a second connection, not through Add, as entries that
    // were there before syncing began. The scope drops the connection before the driver runs.
    auto db = *sqlite::Connection::Open(a.store->Path(), {.wal = false});
    ASSERT_TRUE(db->Exec("INSERT INTO history(kind, content, created_at) VALUES"
                         " ('text','old one','2020-01-01T00:00:01Z'), ('text','old two','2020-01-01T00:00:02Z')"));
  }
  const int64_t id = a.add("fresh");
  ASSERT_TRUE(a.store->Pin(id, true));  // two lines for one id: one record in the batch
  ASSERT_TRUE(a.driver->RunOnce());
  // The two old rows must arrive along with the new one, so the first run has to look beyond
  // changes made through the store.
  EXPECT_EQ(serviceContents(service), (std::set<std::string>{"old one", "old two", "fresh"}));
  EXPECT_TRUE(a.store->PendingOutbox()->empty());
  EXPECT_TRUE(service.receipts.empty());  // acknowledged after the lines went
  auto live = service.Live(kPlugin, "history");
  for (const auto& [sid, rec] : live) {
    auto db = *sqlite::Connection::Open(a.store->Path(), {.wal = false});
    auto st = *db->Prepare("SELECT rev, server_rev FROM history WHERE sync_id=?1");
    ASSERT_TRUE(st.Bind(1, sid));
    ASSERT_TRUE(*st.Step());
    // Result columns count from 0 and bound parameters from 1: column 0 is rev and column 1 is
    // server_rev. Both must equal the service's revision, which marks the entry as having no local
    // change left to send.
    EXPECT_EQ(st.ColumnInt64(1), rec.rev) << sid;
    EXPECT_EQ(st.ColumnInt64(0), rec.rev) << sid;
    if (rec.content == "fresh") {
      EXPECT_EQ(rec.meta, R"({"kind":"text","pinned":"true"})");
    }
  }
  // Three records, not four lines: two old rows plus "fresh", whose add and pin were merged.
  EXPECT_EQ(a.driver->Stats().pushed, 3);
}

TEST(SyncDriverTest, SecondInstancePullsHistoryAndDeletionsCross) {
  ManualClock clock;
  fakes::FakePluginData service;
  // With a limit of 2, the three records cannot fit in one pull, so b must go on to a second page
  // within a single run.
  Tool a(clock, service), b(clock, service, {.pull_limit = 2});
  a.add("one");
  const int64_t two = a.add("two");
  a.add("three");
  ASSERT_TRUE(a.driver->RunOnce());
  ASSERT_TRUE(b.driver->RunOnce());
  EXPECT_EQ(b.contents(), (std::set<std::string>{"one", "two", "three"}));
  EXPECT_TRUE(b.store->PendingOutbox()->empty());  // pulled records are not pushed back
  ASSERT_TRUE(a.store->Delete(two));
  // Order matters: a has to push the deletion before b's run can pull it.
  ASSERT_TRUE(a.driver->RunOnce());
  ASSERT_TRUE(b.driver->RunOnce());
  EXPECT_EQ(b.contents(), (std::set<std::string>{"one", "three"}));
  // And back: a change made on b reaches a.
  b.add("from b");
  ASSERT_TRUE(b.driver->RunOnce());
  ASSERT_TRUE(a.driver->RunOnce());
  EXPECT_EQ(a.contents(), (std::set<std::string>{"one", "three", "from b"}));
}

TEST(SyncDriverTest, NewChangesAfterRestartAreNotReplayedFromOldReceipts) {
  ManualClock clock;
  fakes::FakePluginData service;
  service.fail_acks = true;  // receipts stay at the service, as after a lost ack
  Tool a(clock, service);
  a.add("first");
  ASSERT_TRUE(a.driver->RunOnce());
  ASSERT_TRUE(a.store->PendingOutbox()->empty());
  a.open();  // restart: the empty outbox starts its ids at 1 again
  a.add("second");
  // Confirms that the id of "first" is really used again; without this the test would prove
  // nothing.
  ASSERT_EQ(a.store->PendingOutbox()->at(0).id, 1);
  ASSERT_TRUE(a.driver->RunOnce());
  // If a push were recognised by its line id alone, "second" would match the receipt left by
  // "first" and never be stored.
  EXPECT_EQ(service.replays, 0);
  EXPECT_EQ(serviceContents(service), (std::set<std::string>{"first", "second"}));
}

TEST(SyncDriverTest, OversizedRecordIsSetAsideWhileTheRestSyncs) {
  ManualClock clock;
  fakes::FakePluginData service;
  Tool a(clock, service);
  a.add("before");
  // 9 MiB is 9437184 bytes, above the 8388608 named in the service's refusal text. It sits between
  // two small entries to show that neither side is held up.
  const int64_t big = a.add(std::string(9 * 1024 * 1024, 'q'));
  a.add("after");
  ASSERT_TRUE(a.driver->RunOnce());
  EXPECT_EQ(serviceContents(service), (std::set<std::string>{"before", "after"}));
  // The refused record's line leaves the outbox too; otherwise every later run would meet it
  // again.
  EXPECT_TRUE(a.store->PendingOutbox()->empty());
  EXPECT_EQ(a.driver->Stats().set_aside, 1);
  EXPECT_EQ(a.contents().size(), 3u);  // the entry itself stays here
  // Closed before the files are read, so the log is complete on disk.
  a.logger->Close();
  const std::string log = a.log();
  EXPECT_NE(log.find("set aside"), std::string::npos);
  // The big entry is nothing but this letter, so any piece of its content in the log would be
  // found.
  EXPECT_EQ(log.find("qqqq"), std::string::npos);
  (void)big;
}

TEST(SyncDriverTest, BatchesHoldAtMostAHundredRecords) {
  ManualClock clock;
  fakes::FakePluginData service;
  Tool a(clock, service);
  // Raised above 250 so that the store does not trim entries before they are pushed.
  a.store->SetMaxKeep(1000);
  for (int i = 0; i < 250; ++i) a.add("t" + std::to_string(i));
  ASSERT_TRUE(a.driver->RunOnce());
  EXPECT_EQ(service.batch_sizes, (std::vector<size_t>{100, 100, 50}));
  EXPECT_EQ(serviceContents(service).size(), 250u);
}

TEST(SyncDriverTest, RateLimitBacksOffThenTheLoopPushes) {
  ManualClock clock;
  fakes::FakePluginData service;
  service.rate_limited_pushes = 1;
  Tool a(clock, service, {.backoff_min = seconds(2)});
  // The loop is not running yet, so this Notify starts nothing by itself; the hook matters for "y"
  // below.
  a.store->SetChangeHook([&] { a.driver->Notify(); });
  a.add("x");
  auto st = a.driver->RunOnce();
  ASSERT_FALSE(st);
  EXPECT_TRUE(IsRateLimited(st.error()));
  EXPECT_EQ(a.store->PendingOutbox()->size(), 1u);  // nothing lost

  // The first refusal used up the counter, so it is set again for the loop's first run.
  service.rate_limited_pushes = 1;
  a.driver->Start();  // run 2: refused again, backs off
  ASSERT_TRUE(a.driver->WaitForRuns(2));
  // The loop must be waiting on its timer before the clock moves. Advancing earlier would let the
  // timer count from the later time, and nothing would move the clock again.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(2));  // the back-off passes: run 3 pushes
  ASSERT_TRUE(a.driver->WaitForRuns(3));
  EXPECT_EQ(serviceContents(service), (std::set<std::string>{"x"}));
  a.add("y");  // the change hook wakes the loop
  ASSERT_TRUE(a.driver->WaitForRuns(4));
  EXPECT_EQ(serviceContents(service), (std::set<std::string>{"x", "y"}));
  a.driver->Stop();
}

TEST(SyncDriverTest, ErrorTextsAreRecognised) {
  EXPECT_TRUE(IsRateLimited(Error::New("data.Push: 插件 clip 写入频率超过 20 次/秒")));
  EXPECT_FALSE(IsRateLimited(Error::New("dial parent rpc: refused")));
  // The service names the refused record only in its message, so the id is read from the quoted
  // text after local_id. A quoted name without local_id, as in the last case, gives nothing.
  EXPECT_EQ(RefusedLocalId(Error::New(R"(invalid op "x" for local_id "h-1")")), "h-1");
  EXPECT_EQ(RefusedLocalId(Error::New(R"(content exceeds 8388608 bytes for local_id "h-2")")), "h-2");
  EXPECT_EQ(RefusedLocalId(Error::New("unknown entity \"x\"")), std::nullopt);
}

}  // namespace
}  // namespace pelora::tool_runtime::sync
