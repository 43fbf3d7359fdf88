/*
 * Tests three layers of folder watching, each against the layers below it. Real temporary folders
 * drive the platform change watcher, whose batches a Reader thread gathers. FSWatcher is then fed
 * by real folders or by a scripted platform watcher, under a hand-moved clock, and its changes
 * land in a recording collector. Last, the real watcher, filter, collector, writer and database
 * run together. Since reports arrive on other threads, tests poll with Eventually, and prove that
 * something did not happen by waiting for a later "sentinel" change.
 */
#include <gtest/gtest.h>

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <nlohmann/json.hpp>
#include <set>

#include "runtime/format.h"
#include "runtime/json.h"
#include "indexing/file_source/fs_collector.h"
#include "indexing/file_source/fs_watcher.h"
#include "indexing/file_source/metadata_writer.h"
#include "platform/dir_watcher.h"
#include "storage/database/db.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

using pelora::testing::Eventually;

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using platform::DirBatch;
using platform::DirReport;

// Append mode keeps existing content, and the temporary stream closes at the end of the statement.
// On a missing file this gives a create and a close after writing, with no bytes written.
void Touch(const fs::path& p) { std::ofstream(p, std::ios::app) << ""; }
void Append(const fs::path& p, const std::string& s) { std::ofstream(p, std::ios::app) << s; }
// ---------------------------------------------------------------------------------------------------
// The platform's change watcher on real folders.

// Collects Next() answers on a thread until closed.
class Reader {
 public:
  // Next() is called outside the lock, so the test can read the results while the thread waits.
  // Reports and errors of the closing batch are stored before closed_ is set, so whoever sees
  // closed_ sees them too.
  explicit Reader(std::shared_ptr<platform::DirWatcher> w)
      : w_(std::move(w)), thread_([this] {
          // Stored before the first Next(), so a non-zero id means the loop is about to run or
          // already running.
          tid_.store(::gettid());
          while (true) {
            DirBatch b = w_->Next();
            std::lock_guard lk(mu_);
            for (auto& r : b.reports) reports_.push_back(r);
            for (auto& e : b.errors) errors_.push_back(e);
            if (b.closed) {
              closed_ = true;
              return;
            }
          }
        }) {}
  // Close() has to come before join(): it makes a waiting Next() answer closed, which ends the
  // loop. Joining first would hang on a thread that still waits for events.
  ~Reader() {
    w_->Close();
    thread_.join();
  }
  // Polls until a report has exactly this path and shares at least one bit with op. The lock is
  // taken anew on each try, so the reading thread can add reports in between.
  bool Has(const std::string& path, uint32_t op) {
    return Eventually([&] {
      std::lock_guard lk(mu_);
      return std::any_of(reports_.begin(), reports_.end(),
                         [&](const DirReport& r) { return r.path == path && (r.ops & op); });
    });
  }
  // Answers a copy, so callers can iterate or keep iterators into it while the thread goes on
  // appending.
  std::vector<DirReport> Reports() {
    std::lock_guard lk(mu_);
    return reports_;
  }
  std::vector<Error> Errors() {
    std::lock_guard lk(mu_);
    return errors_;
  }
  bool Closed() {
    std::lock_guard lk(mu_);
    return closed_;
  }
  // True once the reading thread sleeps in the kernel, that is inside Next() waiting for events.
  bool Blocked() const {
    const pid_t tid = tid_.load();
    // Zero means the thread has not stored its id yet, so it cannot be waiting in Next().
    if (tid == 0) return false;
    std::ifstream stat("/proc/self/task/" + std::to_string(tid) + "/stat");
    std::string line;
    std::getline(stat, line);
    // The stat line reads "id (name) state ...", and the name may itself hold spaces or brackets,
    // so the search is for the last ')'. In "12 (a) b) S 1" the state letter stands two places
    // after that bracket; 'S' is an interruptible sleep.
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'S';
  }

 private:
  std::shared_ptr<platform::DirWatcher> w_;
  std::atomic<pid_t> tid_{0};
  std::mutex mu_;
  std::vector<DirReport> reports_;
  std::vector<Error> errors_;
  bool closed_ = false;
  // Must stay the last member: members are built in the order of declaration, and the thread uses
  // w_, tid_, mu_ and the vectors as soon as it starts.
  std::thread thread_;
};

TEST(PlatformDirWatcherTest, ReportsEachKindOfChange) {
  testing::TempDir root;
  auto w = platform::NewDirWatcher();
  ASSERT_TRUE(w.has_value()) << w.error().Text();
  ASSERT_TRUE((*w)->Add(root.str()));
  ASSERT_TRUE((*w)->Add(root.str()));  // twice is one watch
  EXPECT_EQ((*w)->WatchCount(), 1u);
  Reader reader(*w);
  const std::string a = (root / "a.txt").string(), b = (root / "b.txt").string();
  Touch(a);
  // Each step waits for its report before the next change is made, so the changes cannot run
  // together and every expectation belongs to one step.
  EXPECT_TRUE(reader.Has(a, platform::kDirOpCreate));
  Append(a, "more");
  EXPECT_TRUE(reader.Has(a, platform::kDirOpWrite));
  ::chmod(a.c_str(), 0600);
  EXPECT_TRUE(reader.Has(a, platform::kDirOpChmod));
  fs::rename(a, b);
  // A rename inside one watched folder yields two reports: kDirOpRename for the old name and
  // kDirOpCreate for the new one.
  EXPECT_TRUE(reader.Has(a, platform::kDirOpRename));
  EXPECT_TRUE(reader.Has(b, platform::kDirOpCreate));
  fs::remove(b);
  EXPECT_TRUE(reader.Has(b, platform::kDirOpRemove));
  fs::create_directory(root / "sub");
  EXPECT_TRUE(reader.Has((root / "sub").string(), platform::kDirOpCreate));
  // Making the folder was the last change so far, so its report is the newest in the list.
  EXPECT_TRUE(reader.Reports().back().is_dir);
  // Not watched below: the sub-folder was not added. A file made after it in the watched folder is
  // the sentinel: one queue delivers every report in order, so a report of "x" would come first.
  Touch(root / "sub" / "x");
  Touch(root / "sentinel");
  ASSERT_TRUE(reader.Has((root / "sentinel").string(), platform::kDirOpCreate));
  for (const auto& r : reader.Reports()) EXPECT_NE(r.path, (root / "sub" / "x").string());
}

TEST(PlatformDirWatcherTest, AddFailsForAMissingFolderAndAfterClose) {
  testing::TempDir root;
  auto w = platform::NewDirWatcher();
  ASSERT_TRUE(w.has_value());
  EXPECT_FALSE((*w)->Add((root / "missing").string()));
  (*w)->Close();
  (*w)->Close();
  // After Close() even an existing folder is refused, which the missing one above could not show.
  // Next() must answer closed at once here, since no other thread would wake it.
  EXPECT_FALSE((*w)->Add(root.str()));
  EXPECT_TRUE((*w)->Next().closed);
}

TEST(PlatformDirWatcherTest, CloseEndsAWaitingNext) {
  testing::TempDir root;
  auto w = platform::NewDirWatcher();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(root.str()));
  Reader reader(*w);
  // Without this wait Close() might run before the thread entered Next(), and the test would only
  // repeat the case of calling Next() on a closed watcher.
  ASSERT_TRUE(Eventually([&] { return reader.Blocked(); }));
  (*w)->Close();
  EXPECT_TRUE(Eventually([&] { return reader.Closed(); }));
}

TEST(PlatformDirWatcherTest, MovedFolderKeepsItsWatchesUnderTheNewPath) {
  testing::TempDir root;
  fs::create_directories(root / "a" / "deep");
  auto w = platform::NewDirWatcher();
  ASSERT_TRUE(w.has_value());
  // A watch covers one folder and not the tree below it, so each level is added by itself.
  for (auto p : {root.path(), root / "a", root / "a" / "deep"}) ASSERT_TRUE((*w)->Add(p.string()));
  Reader reader(*w);
  fs::rename(root / "a", root / "b");
  ASSERT_TRUE(reader.Has((root / "b").string(), platform::kDirOpCreate));
  // The iterator found below points into this local copy, which the reader thread cannot change.
  auto reports = reader.Reports();
  auto moved = std::find_if(reports.begin(), reports.end(),
                            [&](const DirReport& r) { return r.path == (root / "b").string(); });
  ASSERT_NE(moved, reports.end());
  // moved_from ties the two halves of the rename together, so a receiver can tell a moved folder
  // from a new one.
  EXPECT_EQ(moved->moved_from, (root / "a").string());
  // Nobody added "b/deep": the watch was placed on "a/deep". The report carries the new path only
  // if the watcher also rewrites the paths of watches below the moved folder.
  Touch(root / "b" / "deep" / "f.txt");
  EXPECT_TRUE(reader.Has((root / "b" / "deep" / "f.txt").string(), platform::kDirOpCreate));
  // Root, "b" and "b/deep": the move neither lost a watch nor added a second one.
  EXPECT_EQ((*w)->WatchCount(), 3u);
}

TEST(PlatformDirWatcherTest, FolderMovedOutIsNoLongerWatched) {
  testing::TempDir root, outside;
  fs::create_directories(root / "a" / "deep");
  auto w = platform::NewDirWatcher();
  ASSERT_TRUE(w.has_value());
  for (auto p : {root.path(), root / "a", root / "a" / "deep"}) ASSERT_TRUE((*w)->Add(p.string()));
  Reader reader(*w);
  // rename() works only within one file system, so both temporary folders have to lie on the same
  // one.
  fs::rename(root / "a", outside / "a");
  ASSERT_TRUE(reader.Has((root / "a").string(), platform::kDirOpRename));
  // Three watches less "a" and "a/deep" leaves the root. Waiting here also makes sure the watches
  // are gone before the file below is made in the moved tree.
  EXPECT_TRUE(Eventually([&] { return (*w)->WatchCount() == 1; }));
  Touch(outside / "a" / "deep" / "f.txt");
  Touch(root / "sentinel");  // reported after anything the move-out left watched (see above)
  ASSERT_TRUE(reader.Has((root / "sentinel").string(), platform::kDirOpCreate));
  for (const auto& r : reader.Reports()) EXPECT_EQ(r.path.find("deep"), std::string::npos) << r.path;
}

TEST(PlatformDirWatcherTest, QueueOverflowIsReportedAsLostEvents) {
  testing::TempDir root;
  auto w = platform::NewDirWatcher();
  ASSERT_TRUE(w.has_value());
  ASSERT_TRUE((*w)->Add(root.str()));
  // The fallback stays in place if the file cannot be opened, because a stream that is already in
  // a failed state leaves its target untouched.
  int max_queued = 16384;
  std::ifstream("/proc/sys/fs/inotify/max_queued_events") >> max_queued;
  // The loop makes more than half that many files, so a large limit would mean over 50,000 of
  // them.
  if (max_queued > 100000) GTEST_SKIP() << "max_queued_events is " << max_queued;
  // Nobody reads while the kernel queue fills up.
  for (int i = 0; i < max_queued / 2 + 100; ++i) {
    // With a limit of 16384 the loop makes 8192 + 100 = 8292 files, which is 16584 events and so
    // 200 more than the queue holds.
    Touch(root / ("f" + std::to_string(i)));  // create + close_write: two events each
  }
  bool lost = false;
  // The loss is noted behind the events that still fitted, so many ordinary batches may come
  // first. The loop stops at the first sign of it, before another Next() could wait on an empty
  // queue.
  for (int i = 0; i < 1000 && !lost; ++i) {
    DirBatch b = (*w)->Next();
    for (const auto& e : b.errors) lost = lost || Is(e, platform::ErrEventsLost());
  }
  EXPECT_TRUE(lost);
}

// ---------------------------------------------------------------------------------------------------
// The directory watcher.

class RecordingCollector final : public FileCollector {
 public:
  // Runs on the watcher's thread while the test reads, hence the lock. The order of arrival is
  // kept, and tests index into it.
  void OnFileChange(ChangeEvent e) override {
    std::lock_guard lk(mu_);
    events_.push_back(std::move(e));
  }
  // Changes are recorded on the spot, so nothing is ever queued, and starting or stopping has
  // nothing to do.
  size_t QueueSize() const override { return 0; }
  Status Start(const Context&) override { return Ok(); }
  Status Stop() override { return Ok(); }
  std::vector<ChangeEvent> Events() {
    std::lock_guard lk(mu_);
    return events_;
  }
  // Matches by prefix: "/r/a" also counts "/r/a.txt" and "/r/ab". Callers add a trailing "/" to
  // count only what lies below a folder.
  size_t Count(const std::string& kind, const std::string& prefix) {
    std::lock_guard lk(mu_);
    return std::count_if(events_.begin(), events_.end(),
                         [&](const ChangeEvent& e) { return e.type == kind && e.path.starts_with(prefix); });
  }
  // Must not hold mu_ itself, because Count() locks it and a std::mutex cannot be locked twice by
  // one thread.
  bool Has(const std::string& kind, const std::string& path) {
    return Eventually([&] { return Count(kind, path) > 0; });
  }
  // For a folder whose content is reported too: the prefix match of Has() would already be
  // satisfied by a file inside it.
  bool HasExact(const std::string& kind, const std::string& path) {
    return Eventually([&] {
      std::lock_guard lk(mu_);
      return std::any_of(events_.begin(), events_.end(),
                         [&](const ChangeEvent& e) { return e.type == kind && e.path == path; });
    });
  }

 private:
  mutable std::mutex mu_;
  std::vector<ChangeEvent> events_;
};

// A platform watcher that answers what the test scripts, and can run out of watches.
class ScriptedDirWatcher final : public platform::DirWatcher {
 public:
  // The limit is on the total of successful calls. A folder added twice is listed twice and uses
  // two places, so Added() shows a needless second registration.
  Status Add(const std::string& dir) override {
    std::lock_guard lk(mu_);
    if (closed_) return Fail("closed");
    if (added_.size() >= limit_) return Fail(Wrap(platform::ErrWatchLimit(), "watch " + dir));
    added_.push_back(dir);
    return Ok();
  }
  // Leaves added_ alone, so neither the list nor WatchCount() shrinks and a place used up stays
  // used.
  Status Remove(const std::string&) override { return Ok(); }
  // Hands out one pushed batch per call, in the order pushed. Closing wins over waiting batches:
  // whatever is still pending then is never delivered.
  DirBatch Next() override {
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return closed_ || !pending_.empty(); });
    if (closed_) return DirBatch{.closed = true};
    DirBatch b = std::move(pending_.front());
    pending_.pop_front();
    return b;
  }
  void Close() override {
    std::lock_guard lk(mu_);
    closed_ = true;
    cv_.notify_all();
  }
  size_t WatchCount() const override {
    std::lock_guard lk(mu_);
    return added_.size();
  }
  // Batches are queued, so a test may push several in a row without waiting for the worker to read
  // them.
  void Push(std::vector<DirReport> reports, std::vector<Error> errors = {}) {
    std::lock_guard lk(mu_);
    pending_.push_back(DirBatch{std::move(reports), std::move(errors), false});
    cv_.notify_all();
  }
  // Counts the folders added already: with 5 in the list, a limit of 7 leaves room for 2 more.
  void SetLimit(size_t n) {
    std::lock_guard lk(mu_);
    limit_ = n;
  }
  std::vector<std::string> Added() {
    std::lock_guard lk(mu_);
    return added_;
  }

 private:
  mutable std::mutex mu_;
  std::condition_variable cv_;
  std::deque<DirBatch> pending_;
  std::vector<std::string> added_;
  size_t limit_ = SIZE_MAX;
  bool closed_ = false;
};

class WatcherTest : public ::testing::Test {
 protected:
  WatcherTest() : filter_(std::make_shared<PathFilter>(paths::PathStyle::kPosix)) {}

  // With scripted set, FSWatcher gets its platform watcher from the factory, which also keeps it
  // in scripted_. That pointer is null until FSWatcher calls the factory, so tests touch it only
  // after Watch().
  std::unique_ptr<FSWatcher> Make(bool scripted = false) {
    WatcherOptions opts;
    if (scripted) {
      opts.new_dir_watcher = [this]() -> Result<std::shared_ptr<platform::DirWatcher>> {
        scripted_ = std::make_shared<ScriptedDirWatcher>();
        return scripted_;
      };
    }
    auto w = std::make_unique<FSWatcher>(filter_, opts, clock_);
    w->SetCollector(collector_);
    // Captures the fixture, which is fine because each test holds the watcher in a local that is
    // destroyed before the fixture is. The lock is for callbacks that come from the worker thread.
    w->OnEvent([this](const std::string& name, const ChangeEntry& e) {
      std::lock_guard lk(mu_);
      sent_.emplace_back(name, e);
    });
    return w;
  }
  std::vector<ChangeEntry> Entries(const FSWatcher& w, const std::string& event) {
    std::vector<ChangeEntry> out;
    for (auto& e : w.GetLogs()) {
      if (e.event == event) out.push_back(e);
    }
    return out;
  }
  // Both event and message must match exactly, so a count inside a message is checked as well.
  bool WaitEntry(const FSWatcher& w, const std::string& event, const std::string& message) {
    return Eventually([&] {
      for (auto& e : w.GetLogs()) {
        if (e.event == event && e.message == message) return true;
      }
      return false;
    });
  }
  std::vector<std::pair<std::string, ChangeEntry>> Sent() {
    std::lock_guard lk(mu_);
    return sent_;
  }

  // Time stands still until a test calls Advance(), which makes throttle intervals and delays
  // exact instead of dependent on the speed of the machine.
  ManualClock clock_;
  std::shared_ptr<PathFilter> filter_;
  std::shared_ptr<RecordingCollector> collector_ = std::make_shared<RecordingCollector>();
  std::shared_ptr<ScriptedDirWatcher> scripted_;
  std::mutex mu_;
  std::vector<std::pair<std::string, ChangeEntry>> sent_;
  testing::TempDir root_;
};

TEST_F(WatcherTest, ReportsBecomeChangesOfOneKind) {
  auto w = Make(true);
  ASSERT_TRUE(w->Watch("/r"));
  ASSERT_TRUE(w->Start(Context::Background()));
  // Several bits on one path give one change: create wins over write, and write wins over chmod. A
  // chmod alone gives none, so five reports become four changes.
  scripted_->Push({
      {"/r/both.txt", platform::kDirOpCreate | platform::kDirOpWrite},
      {"/r/attr.txt", platform::kDirOpChmod},
      {"/r/w.txt", platform::kDirOpWrite | platform::kDirOpChmod},
      {"/r/gone.txt", platform::kDirOpRemove},
      {"/r/old.txt", platform::kDirOpRename},
  });
  ASSERT_TRUE(Eventually([&] { return collector_->Events().size() == 4; }));
  auto ev = collector_->Events();
  EXPECT_EQ(ev[0].type, "created");
  EXPECT_EQ(ev[0].path, "/r/both.txt");
  EXPECT_EQ(ev[1].type, "modified");
  EXPECT_EQ(ev[1].path, "/r/w.txt");
  EXPECT_EQ(ev[2].type, "deleted");
  EXPECT_EQ(ev[3].type, "renamed");
  EXPECT_EQ(ev[0].timestamp, clock_.Now());
  auto logs = w->GetLogs();
  const std::vector<std::pair<std::string, std::string>> want = {{"created", "文件已创建"},
                                                                 {"modified", "文件已修改"},
                                                                 {"deleted", "文件已删除"},
                                                                 {"renamed", "文件已重命名"}};
  // Watch() and Start() log entries of their own, so only the last four are compared. The size
  // check also keeps the unsigned subtraction below from wrapping around.
  ASSERT_GE(logs.size(), 4u);
  for (size_t i = 0; i < 4; ++i) {
    const auto& e = logs[logs.size() - 4 + i];
    EXPECT_EQ(e.event, want[i].first);
    EXPECT_EQ(e.message, want[i].second);
    EXPECT_EQ(e.time, format::FormatLocal(clock_.Now(), "%H:%M:%S"));
  }
  // Pins the field names and their order. In the format string "{{" and "}}" stand for single
  // braces, and "{}" takes the time.
  EXPECT_EQ(json::Dump(ToJson(logs.back())),
            fmt::format(R"({{"time":"{}","event":"renamed","path":"/r/old.txt","message":"文件已重命名"}})",
                        logs.back().time));
}

TEST_F(WatcherTest, FilteredChangesAreSummarisedAtMostEveryTenSeconds) {
  auto w = Make(true);
  ASSERT_TRUE(w->Watch("/r"));
  ASSERT_TRUE(w->Start(Context::Background()));
  scripted_->Push({{"/r/node_modules/a.js", platform::kDirOpCreate}});
  // The first filtered change is summarised at once, with a count of 1, and the ten-second
  // interval runs from there.
  ASSERT_TRUE(Eventually([&] { return Entries(*w, "FILTERED").size() == 1; }));
  auto f = Entries(*w, "FILTERED");
  // The entry names the folder, not the file that was filtered.
  EXPECT_EQ(f[0].path, "/r/node_modules");
  EXPECT_EQ(f[0].message, "已过滤 1 条无关文件变更（缓存/黑名单/自定义规则）");
  std::vector<DirReport> burst;
  for (int i = 0; i < 50; ++i) burst.push_back({"/r/x" + std::to_string(i) + ".tmp", platform::kDirOpWrite});
  scripted_->Push(burst);
  // The worker may handle the burst before or after this step. Either way less than ten seconds
  // have passed since the first summary, so the 50 changes are only counted.
  clock_.Advance(9s);
  scripted_->Push({{"/r/keep.txt", platform::kDirOpCreate}});
  // Batches are handled in order, so once this unfiltered file arrives the burst before it has
  // been dealt with.
  ASSERT_TRUE(collector_->Has("created", "/r/keep.txt"));
  EXPECT_EQ(Entries(*w, "FILTERED").size(), 1u);
  clock_.Advance(1s);
  // At 9 + 1 = 10 seconds the next filtered change brings the summary: 50 from the burst plus this
  // one makes 51. The kept file is not counted.
  scripted_->Push({{"/r/.git/index", platform::kDirOpWrite}});
  ASSERT_TRUE(Eventually([&] { return Entries(*w, "FILTERED").size() == 2; }));
  EXPECT_EQ(Entries(*w, "FILTERED")[1].message, "已过滤 51 条无关文件变更（缓存/黑名单/自定义规则）");
  EXPECT_EQ(collector_->Events().size(), 1u);  // no filtered path reached the collector
}

TEST_F(WatcherTest, ChangeLogKeepsTheNewestHundredAndTheCallbackIsThrottled) {
  auto w = Make(true);
  ASSERT_TRUE(w->Watch("/r"));  // 4 DEBUG entries and WATCH; the first reaches the callback
  ASSERT_TRUE(w->Start(Context::Background()));
  std::vector<DirReport> reports;
  // One more than the log holds: f0 to f100 are 101 entries, so f0 falls out together with the
  // earlier entries of Watch() and Start().
  for (int i = 0; i < 101; ++i) reports.push_back({"/r/f" + std::to_string(i), platform::kDirOpCreate});
  scripted_->Push(reports);
  ASSERT_TRUE(Eventually([&] { return collector_->Events().size() == 101; }));
  auto logs = w->GetLogs();
  ASSERT_EQ(logs.size(), 100u);
  EXPECT_EQ(logs.front().path, "/r/f1");
  EXPECT_EQ(logs.back().path, "/r/f100");
  ASSERT_EQ(Sent().size(), 1u);  // no time passed after the first entry
  EXPECT_EQ(Sent()[0].first, "watcher:change");
  EXPECT_EQ(Sent()[0].second.message, "Watch() called");

  // Long enough for the next entry to pass the throttle, while the 100 ms step further down is
  // not. An entry held back from the callback still goes into the log.
  clock_.Advance(200ms);
  scripted_->Push({{"/r/a", platform::kDirOpCreate}});
  ASSERT_TRUE(collector_->Has("created", "/r/a"));
  clock_.Advance(100ms);
  scripted_->Push({{"/r/b", platform::kDirOpCreate}});
  ASSERT_TRUE(collector_->Has("created", "/r/b"));
  auto sent = Sent();
  ASSERT_EQ(sent.size(), 2u);  // "/r/b" came 100 ms after "/r/a"
  EXPECT_EQ(sent[1].second.path, "/r/a");
  EXPECT_EQ(w->GetLogs().back().path, "/r/b");
}

TEST_F(WatcherTest, WatchTwiceUnknownRootsAndStop) {
  auto w = Make();
  ASSERT_TRUE(w->Watch(root_.str()));
  // Watching a root again succeeds but changes nothing: the DEBUG entries show the early return,
  // and there is still only one WATCH entry.
  ASSERT_TRUE(w->Watch(root_.str()));
  auto debug = Entries(*w, "DEBUG");
  ASSERT_GE(debug.size(), 2u);
  EXPECT_EQ(debug[debug.size() - 2].message, "Watch() called");
  EXPECT_EQ(debug.back().message, "Watch() already exists, returning");
  EXPECT_EQ(Entries(*w, "WATCH").size(), 1u);
  EXPECT_EQ(Entries(*w, "WATCH")[0].message, "添加监控目录");

  // Folders can only be populated below a root that was given to Watch() before. The refusal comes
  // back as an error and is not logged, as the single ERROR entry counted further down shows.
  auto err = w->PopulateWatchDirs("/nowhere", {"/nowhere/a"});
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "watch root not found: /nowhere");

  auto missing = w->Watch((root_ / "missing").string());
  EXPECT_FALSE(missing);
  EXPECT_EQ(Entries(*w, "ERROR").size(), 1u);
  // A root whose watch failed is not kept.
  EXPECT_EQ(w->WatchedPaths(), std::vector<std::string>{root_.str()});

  ASSERT_TRUE(w->Start(Context::Background()));
  // Starting or stopping a second time succeeds without effect, so START and STOP are each logged
  // once.
  ASSERT_TRUE(w->Start(Context::Background()));
  EXPECT_TRUE(w->IsRunning());
  EXPECT_EQ(Entries(*w, "START").size(), 1u);
  ASSERT_TRUE(w->Stop());
  ASSERT_TRUE(w->Stop());
  EXPECT_FALSE(w->IsRunning());
  // Stop() forgets the roots as well.
  EXPECT_TRUE(w->WatchedPaths().empty());
  EXPECT_EQ(Entries(*w, "STOP").size(), 1u);
  EXPECT_EQ(Entries(*w, "STOP")[0].message, "监控服务已停止");
  ASSERT_TRUE(w->Unwatch(root_.str()));  // unknown now: ignored
}

TEST_F(WatcherTest, PopulateRegistersSubfoldersAndReportsAFullWatchTable) {
  auto w = Make(true);
  ASSERT_TRUE(w->Watch("/r"));
  // "/r" is watched already and node_modules is filtered, so four of the six paths are new. "/r"
  // must not turn up twice in the list of added folders.
  ASSERT_TRUE(w->PopulateWatchDirs("/r", {"/r", "/r/a", "/r/node_modules", "/r/b", "/r/c", "/r/d"}));
  EXPECT_EQ(scripted_->Added(), (std::vector<std::string>{"/r", "/r/a", "/r/b", "/r/c", "/r/d"}));
  EXPECT_EQ(Entries(*w, "POPULATE").back().message, "批量挂载子目录监听 4 个");
  EXPECT_TRUE(Entries(*w, "ERROR").empty());

  scripted_->SetLimit(7);
  // Five places are used, so e and f fill the table up to 7, and g meets the limit. The call still
  // succeeds, with 2 folders mounted, and the shortage is logged under the root.
  ASSERT_TRUE(w->PopulateWatchDirs("/r", {"/r/e", "/r/f", "/r/g", "/r/h"}));
  EXPECT_EQ(Entries(*w, "POPULATE").back().message, "批量挂载子目录监听 2 个");
  auto errors = Entries(*w, "ERROR");
  ASSERT_EQ(errors.size(), 1u);  // once, not once per folder
  EXPECT_EQ(errors[0].path, "/r");
  // The message has to name the kernel setting that limits watches, so that a user knows what to
  // raise.
  EXPECT_NE(errors[0].message.find("max_user_watches"), std::string::npos) << errors[0].message;
}

TEST_F(WatcherTest, ErrorsOfTheChangeWatcherAreLoggedAndTheWorkerGoesOn) {
  auto w = Make(true);
  ASSERT_TRUE(w->Watch("/r"));
  ASSERT_TRUE(w->Start(Context::Background()));
  // A batch with an error and no reports. The file in the next batch reaches the collector only if
  // the worker did not stop at the error.
  scripted_->Push({}, {platform::ErrEventsLost()});
  scripted_->Push({{"/r/after.txt", platform::kDirOpCreate}});
  ASSERT_TRUE(collector_->Has("created", "/r/after.txt"));
  auto errors = Entries(*w, "ERROR");
  ASSERT_EQ(errors.size(), 1u);
  EXPECT_EQ(errors[0].message, platform::ErrEventsLost().Text());
}

TEST_F(WatcherTest, NewFolderRegistersAtMostAThousandFoldersInWalkOrder) {
  testing::TempDir outside;
  // The tree is built outside and moved in by one rename, so the watcher sees a single new folder
  // with everything in it. Zero padding makes name order the same as number order, which the cut
  // between d0998 and d0999 relies on.
  for (int i = 0; i < 1500; ++i) fs::create_directories(outside / "big" / fmt::format("d{:04}", i));
  auto w = Make();
  ASSERT_TRUE(w->Watch(root_.str()));
  ASSERT_TRUE(w->Start(Context::Background()));
  fs::rename(outside / "big", root_ / "big");
  ASSERT_TRUE(WaitEntry(*w, "CREATE_DIR", "新目录已添加监控"));
  ASSERT_TRUE(collector_->HasExact("created", (root_ / "big").string()));  // registered and scanned
  EXPECT_EQ(Entries(*w, "CREATE_DIR")[0].path, (root_ / "big").string());
  // The file in the watched folder, made second, is the sentinel: changes reach the collector in the
  // order they happened, so once it arrived a change below the unwatched folder would have too.
  Touch(root_ / "big" / "d0999" / "unseen.txt");  // the 1000th sub-folder: not watched
  Touch(root_ / "big" / "d0998" / "seen.txt");    // the 999th: watched
  ASSERT_TRUE(collector_->Has("created", (root_ / "big" / "d0998" / "seen.txt").string()));
  // The limit of 1000 includes "big" itself, which leaves room for 999 sub-folders, d0000 to
  // d0998.
  EXPECT_EQ(collector_->Count("created", (root_ / "big" / "d0999").string()), 0u);
}

TEST_F(WatcherTest, NewFolderIsScannedAtOnceAndBackFilledTwoSecondsLater) {
  testing::TempDir outside;
  fs::create_directories(outside / "drop" / "sub");
  // Even numbers go directly into "drop" and odd ones into "sub", 1250 files each, so the scan has
  // to go below the top folder to reach 2000.
  for (int i = 0; i < 2500; ++i) Touch(outside / "drop" / (i % 2 ? "sub" : "") / fmt::format("f{:04}.txt", i));
  auto w = Make();
  ASSERT_TRUE(w->Watch(root_.str()));
  ASSERT_TRUE(w->Start(Context::Background()));
  const std::string drop = (root_ / "drop").string();
  fs::rename(outside / "drop", drop);
  // The scan stops at 2000 of the 2500 files. The trailing "/" leaves the folder's own change out
  // of the count.
  ASSERT_TRUE(Eventually([&] { return collector_->Count("created", drop + "/") == 2000; }));
  EXPECT_TRUE(Entries(*w, "BACKFILL").empty());
  // The delay is counted on the manual clock from when the timer is set. Advancing before the
  // timer exists would use up the two seconds, and the back-fill would never come.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(2s);
  ASSERT_TRUE(WaitEntry(*w, "BACKFILL", "新目录既有文件补推 2000 个"));
  EXPECT_EQ(Entries(*w, "BACKFILL")[0].path, drop);
  // The back-fill pushes a further 2000 changes, under the same cap, whether or not the scan has
  // reported a file before.
  EXPECT_EQ(collector_->Count("created", drop + "/"), 4000u);
}

TEST_F(WatcherTest, NewNodeModulesFolderIsWatchedButItsTreeIsNot) {
  testing::TempDir outside;
  fs::create_directories(outside / "node_modules" / "pkg");
  Touch(outside / "node_modules" / "pkg" / "index.js");
  auto w = Make();
  ASSERT_TRUE(w->Watch(root_.str()));
  ASSERT_TRUE(w->Start(Context::Background()));
  fs::rename(outside / "node_modules", root_ / "node_modules");
  ASSERT_TRUE(WaitEntry(*w, "CREATE_DIR", "新目录已添加监控"));
  Touch(root_ / "node_modules" / "new.js");  // seen by the watch, then filtered
  // Only a watch on node_modules itself can have noticed new.js, so this entry shows that the
  // folder is watched.
  ASSERT_TRUE(Eventually([&] { return !Entries(*w, "FILTERED").empty(); }));
  Touch(root_ / "visible.txt");
  ASSERT_TRUE(collector_->Has("created", (root_ / "visible.txt").string()));
  // Neither the new folder, nor index.js inside it, nor new.js got to the collector; the visible
  // file, made last, is the sentinel.
  for (const auto& e : collector_->Events()) EXPECT_EQ(e.path, (root_ / "visible.txt").string());
}

TEST_F(WatcherTest, MovedFolderReportsOldPathsAsRenamedAndNewOnesAsCreated) {
  fs::create_directories(root_ / "docs" / "inner");
  Touch(root_ / "docs" / "a.txt");
  Touch(root_ / "docs" / "inner" / "b.txt");
  auto w = Make();
  ASSERT_TRUE(w->Watch(root_.str()));
  // Watch() covers the root folder alone, so the existing sub-folders are registered here, as they
  // must be before their changes can be seen.
  ASSERT_TRUE(w->PopulateWatchDirs(root_.str(), {(root_ / "docs").string(), (root_ / "docs" / "inner").string()}));
  ASSERT_TRUE(w->Start(Context::Background()));
  fs::rename(root_ / "docs", root_ / "papers");
  const std::string docs = (root_ / "docs").string(), papers = (root_ / "papers").string();
  ASSERT_TRUE(collector_->Has("renamed", docs));
  // The platform reports only the folder's move and nothing for the files in it. The watcher has
  // to work out a change for the old and the new path of each file.
  ASSERT_TRUE(collector_->Has("renamed", docs + "/a.txt"));
  ASSERT_TRUE(collector_->Has("renamed", docs + "/inner/b.txt"));
  ASSERT_TRUE(collector_->Has("created", papers + "/a.txt"));
  ASSERT_TRUE(collector_->Has("created", papers + "/inner/b.txt"));
  // The inner folder's watch follows it to the new path.
  Append(root_ / "papers" / "inner" / "b.txt", "edit");
  ASSERT_TRUE(collector_->Has("modified", papers + "/inner/b.txt"));
  // A watch that still carried its old path would have reported the edit under "docs".
  EXPECT_EQ(collector_->Count("modified", docs), 0u);
}

// ---------------------------------------------------------------------------------------------------
// The whole live path on a real root: watcher -> filter -> collector -> writer -> the file records, in
// real time.

class LiveChangesTest : public ::testing::Test {
 protected:
  // Builds the chain from the database up, as each part takes the one before it. A failed ASSERT
  // leaves the later members null.
  void SetUp() override {
    auto db = storage::DB::NewDB((data_ / "pebble.db").string());
    ASSERT_TRUE(db.has_value()) << db.error().Text();
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    repo_ = std::make_shared<storage::IndexRepo>(db_);
    MetadataWriterOptions opts;
    opts.batch_store = NewRecordBatchStore(db_);
    writer_ = std::make_shared<MetadataWriter>(repo_, std::make_shared<storage::SearchRepo>(db_), nullptr,
                                               std::make_shared<storage::IndexGeneration>(), std::move(opts));
    collector_ = std::make_shared<FSCollector>(CollectorConfig{}, writer_, nullptr);
    auto filter = std::make_shared<PathFilter>();
    // The database writes its own files in data_, and these must not count as changes to index.
    filter->SetSkipRoots({data_.str()});
    watcher_ = std::make_unique<FSWatcher>(filter);
    watcher_->SetCollector(collector_);
  }
  // Runs even if SetUp() failed half-way, hence the null checks. The source of changes stops
  // first, then the collector that still writes records, and the database closes last.
  void TearDown() override {
    if (watcher_) (void)watcher_->Stop();
    if (collector_) (void)collector_->Stop();
    watcher_.reset();
    collector_.reset();
    if (db_) (void)db_->Close();
  }

  // Waits (real time) until the record of `path` satisfies `want`; answers the time it took.
  std::optional<std::chrono::milliseconds> Until(const fs::path& path,
                                                 const std::function<bool(const std::optional<foundation::FileIndexRecord>&)>& want) {
    const auto start = std::chrono::steady_clock::now();
    // A failed Get() counts as "not yet" and is tried again. `want` receives an empty optional
    // when there is no record; after 3 seconds without success the answer is empty.
    if (!Eventually([&] {
          auto r = repo_->Get(path.string());
          return r.has_value() && want(*r);
        }, 3s)) {
      return std::nullopt;
    }
    return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start);
  }
  static bool Live(const std::optional<foundation::FileIndexRecord>& r) { return r && !r->Deleted; }
  // Needs a record that is marked deleted. A path that never had a record does not pass, so tests
  // make sure the record exists first.
  static bool Tombstone(const std::optional<foundation::FileIndexRecord>& r) { return r && r->Deleted; }
  // n is captured by value, because the returned function outlives this call.
  static std::function<bool(const std::optional<foundation::FileIndexRecord>&)> LiveOfSize(int64_t n) {
    return [n](const std::optional<foundation::FileIndexRecord>& r) { return r && !r->Deleted && r->Size == n; };
  }

  // Declared first and so destroyed last, after the members that use the folders.
  testing::TempDir data_, root_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<storage::IndexRepo> repo_;
  std::shared_ptr<MetadataWriter> writer_;
  std::shared_ptr<FSCollector> collector_;
  std::unique_ptr<FSWatcher> watcher_;
};

// Evaluates `took` once, so the wait inside it runs once. A timeout ends the test, since later
// steps build on this one, while a mere overrun of the limit is recorded and the test goes on.
#define EXPECT_WITHIN(took, limit)                    \
  do {                                                \
    auto t_ = (took);                                 \
    ASSERT_TRUE(t_.has_value()) << "never happened";  \
    EXPECT_LE(*t_, limit);                            \
  } while (0)

TEST_F(LiveChangesTest, RecordsFollowTheRootWithinASecondAndAHalf) {
  // Shorter than the 3 seconds Until() waits, so a late record is told apart from one that never
  // came.
  constexpr auto kBound = 1500ms;
  // An already indexed folder, as the bulk index left it.
  fs::create_directories(root_ / "docs" / "inner");
  testing::WriteFile(root_ / "docs" / "a.txt", "alpha");
  testing::WriteFile(root_ / "docs" / "inner" / "b.txt", "beta");
  // Written straight through the writer, before the watcher runs. These records must exist for the
  // moved folder to leave tombstones later.
  ASSERT_TRUE(writer_->WriteFile((root_ / "docs" / "a.txt").string()));
  ASSERT_TRUE(writer_->WriteFile((root_ / "docs" / "inner" / "b.txt").string()));

  // The collector starts before the watcher, so it is ready when the first change comes.
  ASSERT_TRUE(collector_->Start(Context::Background()));
  ASSERT_TRUE(watcher_->Watch(root_.str()));
  ASSERT_TRUE(watcher_->PopulateWatchDirs(root_.str(), {(root_ / "docs").string(), (root_ / "docs" / "inner").string()}));
  ASSERT_TRUE(watcher_->Start(Context::Background()));

  // A new file with content.
  testing::WriteFile(root_ / "hello.txt", "hello");
  EXPECT_WITHIN(Until(root_ / "hello.txt", LiveOfSize(5)), kBound);

  // touch makes an empty file, which is not recorded; appending to it is.
  Touch(root_ / "empty.txt");
  Append(root_ / "empty.txt", "x");
  EXPECT_WITHIN(Until(root_ / "empty.txt", LiveOfSize(1)), kBound);

  // Appending updates the record.
  Append(root_ / "hello.txt", " world");
  // 5 bytes plus the 6 of " world" make 11, a size that the old record cannot satisfy.
  EXPECT_WITHIN(Until(root_ / "hello.txt", LiveOfSize(11)), kBound);

  // mv: the old name becomes a tombstone, the new one a record.
  fs::rename(root_ / "hello.txt", root_ / "greeting.txt");
  EXPECT_WITHIN(Until(root_ / "hello.txt", Tombstone), kBound);
  EXPECT_WITHIN(Until(root_ / "greeting.txt", LiveOfSize(11)), kBound);

  // rm
  fs::remove(root_ / "greeting.txt");
  EXPECT_WITHIN(Until(root_ / "greeting.txt", Tombstone), kBound);

  // mkdir -p and a file written into the new tree at once.
  fs::create_directories(root_ / "new" / "deeper" / "deepest");
  testing::WriteFile(root_ / "new" / "deeper" / "deepest" / "n.txt", "nested");
  // The file may be written before any watch on the new folders exists. It is then found only
  // because a new folder is scanned as well as watched.
  EXPECT_WITHIN(Until(root_ / "new" / "deeper" / "deepest" / "n.txt", LiveOfSize(6)), kBound);
  // ... and the new tree is watched: a later file there is seen too.
  testing::WriteFile(root_ / "new" / "deeper" / "later.txt", "later");
  EXPECT_WITHIN(Until(root_ / "new" / "deeper" / "later.txt", LiveOfSize(5)), kBound);

  // A moved folder: its files' records move with it.
  fs::rename(root_ / "docs", root_ / "papers");
  // The sizes of "alpha" (5) and "beta" (4) come along to the new paths, although the files
  // themselves were not touched.
  EXPECT_WITHIN(Until(root_ / "papers" / "a.txt", LiveOfSize(5)), kBound);
  EXPECT_WITHIN(Until(root_ / "papers" / "inner" / "b.txt", LiveOfSize(4)), kBound);
  EXPECT_WITHIN(Until(root_ / "docs" / "a.txt", Tombstone), kBound);
  EXPECT_WITHIN(Until(root_ / "docs" / "inner" / "b.txt", Tombstone), kBound);
  // ... and its watches follow it.
  Append(root_ / "papers" / "inner" / "b.txt", "++");
  // 4 bytes plus 2. Without the new path on the inner watch the record would stay at 4.
  EXPECT_WITHIN(Until(root_ / "papers" / "inner" / "b.txt", LiveOfSize(6)), kBound);

  // A folder moved out of the root (as a file manager's Trash does): its files' records go.
  fs::create_directories(root_ / "outgoing" / "sub");
  testing::WriteFile(root_ / "outgoing" / "o.txt", "out");
  testing::WriteFile(root_ / "outgoing" / "sub" / "s.txt", "sub");
  // Waits for a record to exist, so that there is something to turn into a tombstone after the
  // move.
  EXPECT_WITHIN(Until(root_ / "outgoing" / "sub" / "s.txt", Live), kBound);
  testing::TempDir trash;
  fs::rename(root_ / "outgoing", trash / "outgoing");
  EXPECT_WITHIN(Until(root_ / "outgoing" / "o.txt", Tombstone), kBound);
  EXPECT_WITHIN(Until(root_ / "outgoing" / "sub" / "s.txt", Tombstone), kBound);

  // Noise stays out.
  fs::create_directories(root_ / "node_modules");
  testing::WriteFile(root_ / "node_modules" / "x.js", "x");
  testing::WriteFile(root_ / "scratch.tmp", "x");
  testing::WriteFile(root_ / "marker.txt", "m");
  // The marker is written after the noise, so once its record is there, records for the noise
  // would have shown up too.
  EXPECT_WITHIN(Until(root_ / "marker.txt", Live), kBound);
  // The outer value() unwraps the result of the lookup; the inner optional is empty only if there
  // is no record at all, not even a tombstone.
  EXPECT_FALSE(repo_->Get((root_ / "node_modules" / "x.js").string()).value().has_value());
  EXPECT_FALSE(repo_->Get((root_ / "scratch.tmp").string()).value().has_value());
  // Folders never become records.
  EXPECT_FALSE(repo_->Get((root_ / "new").string()).value().has_value());
  EXPECT_FALSE(repo_->Get((root_ / "papers").string()).value().has_value());
}

TEST_F(LiveChangesTest, AFolderMovedInFromOutsideIsIndexedWithItsSubfolders) {
  ASSERT_TRUE(collector_->Start(Context::Background()));
  ASSERT_TRUE(watcher_->Watch(root_.str()));
  ASSERT_TRUE(watcher_->Start(Context::Background()));
  testing::TempDir outside;
  const fs::path batch = outside / "batch";
  // Spreads 1000 files over ten folders of 100 each: f0 goes into d0, and f999 into d9 because 999
  // % 10 is 9.
  for (int i = 0; i < 1000; ++i)
    testing::WriteFile(batch / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt"), "data");
  fs::rename(batch, root_ / "batch");
  EXPECT_TRUE(Until(root_ / "batch" / "d0" / "f0.txt", Live).has_value());
  EXPECT_TRUE(Until(root_ / "batch" / "d9" / "f999.txt", Live).has_value());
  size_t live = 0;
  ASSERT_TRUE(Eventually([&] {
    // Counted afresh on each try. The variable lives outside the lambda so that the failure
    // message can show how far it got.
    live = 0;
    for (int i = 0; i < 1000; ++i) {
      auto r = repo_->Get((root_ / "batch" / ("d" + std::to_string(i % 10)) / ("f" + std::to_string(i) + ".txt")).string());
      if (r && *r && !(*r)->Deleted) ++live;
    }
    return live == 1000;
  }, 10s)) << live << " of 1000 records";
  // Its subfolders are watched.
  testing::WriteFile(root_ / "batch" / "d3" / "later.txt", "later");
  // This file did not exist when the folder was moved in, so finding it takes a watch on the
  // sub-folder.
  EXPECT_TRUE(Until(root_ / "batch" / "d3" / "later.txt", Live).has_value());
}

}  // namespace
}  // namespace pelora::indexing
