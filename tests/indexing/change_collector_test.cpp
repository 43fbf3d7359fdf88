/*
 * Drives the change collector on a manual clock against a writer that records its calls, so that
 * batch times can be checked exactly. A change goes from the test thread into the queue; the
 * collector's worker takes it into a batch and, at the flush, passes it to the batch hook and the
 * writer. Tests let Drain settle the queue and the timer before they advance the clock, then wait
 * for the writer's calls. Recorded calls and hook events are shared between the threads under
 * mutexes.
 */
#include "indexing/file_source/fs_collector.h"

#include <gtest/gtest.h>

#include <condition_variable>
#include <filesystem>
#include <mutex>

#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

using pelora::testing::Eventually;

using namespace std::chrono_literals;

// The writer stage as the collector sees it: records every call with the clock's time, and can hold
// the first call until the test lets it go (a long flush).
class RecordingWriter final : public FileChangeWriter {
 public:
  struct Call {
    std::string op;
    std::string path;
    MonoTime at;
  };

  explicit RecordingWriter(Clock& clock) : clock_(clock) {}

  Status WriteFile(const std::string& path) override { return Record("write", path); }
  Status DeleteFile(const std::string& path) override { return Record("delete", path); }

  // Call it before Start: the flag is set without the mutex, so it must be in place before a
  // worker thread can read it.
  void HoldFirstCall() { hold_ = true; }
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  // True once the first call is parked inside Record; false if that has not happened within five
  // seconds of real time, whatever the manual clock says.
  bool WaitHeld() {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return holding_; });
  }
  bool WaitCalls(size_t n) {
    std::unique_lock lk(mu_);
    return cv_.wait_for(lk, 5s, [&] { return calls_.size() >= n; });
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }

 private:
  Status Record(const char* op, const std::string& path) {
    std::unique_lock lk(mu_);
    // The call is recorded before it is held or fails, so a size of 1 marks the first call, and
    // waiters can count calls that have not returned or that end in an error.
    calls_.push_back({op, path, clock_.Monotonic()});
    cv_.notify_all();
    if (hold_ && calls_.size() == 1) {
      holding_ = true;
      cv_.notify_all();
      // Waiting gives up mu_, which lets the test call Release or Calls while the worker is parked
      // here.
      cv_.wait(lk, [&] { return released_; });
    }
    if (path.ends_with("fail")) return Fail("disk full");
    return Ok();
  }

  Clock& clock_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::vector<Call> calls_;
  bool hold_ = false, holding_ = false, released_ = false;
};

std::string ReadLogs(const testing::TempDir& dir) {
  std::string all;
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) all += testing::ReadFile(e.path());
  return all;
}
// Linux lists one entry per live thread of the process in this directory.
size_t ThreadCount() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : std::filesystem::directory_iterator("/proc/self/task")) ++n;
  return n;
}

class CollectorTest : public ::testing::Test {
 protected:
  CollectorTest()
      : writer_(std::make_shared<RecordingWriter>(clock_)),
        logger_(foundation::Logger::NewLoggerWithDir(logs_.str(), clock_)),
        collector_(std::make_unique<FSCollector>(CollectorConfig{}, writer_, logger_, clock_)) {
    collector_->SetBatchHook([this](const std::string& kind, const std::string& path) {
      std::lock_guard lk(hook_mu_);
      hooked_.emplace_back(kind, path);
    });
  }

  void Change(const std::string& kind, const std::string& path) {
    collector_->OnFileChange({kind, path, clock_.Now()});
  }
  // Waits until the worker has taken every queued change into its batch (and armed the timer).
  void Drain() {
    // An empty queue is not enough: if the clock moved before the timer was armed, the 500 ms
    // would count from the later time. A failed ASSERT here leaves Drain, not the calling test.
    ASSERT_TRUE(Eventually([&] { return collector_->QueueSize() == 0; }));
    ASSERT_TRUE(clock_.WaitForTimers(1));
  }
  std::vector<std::pair<std::string, std::string>> Hooked() {
    std::lock_guard lk(hook_mu_);
    return hooked_;
  }

  ManualClock clock_;
  testing::TempDir logs_;
  std::shared_ptr<RecordingWriter> writer_;
  std::shared_ptr<foundation::Logger> logger_;
  std::unique_ptr<FSCollector> collector_;
  std::mutex hook_mu_;
  std::vector<std::pair<std::string, std::string>> hooked_;
};

TEST_F(CollectorTest, LastChangeOfAPathWinsWithinABatch) {
  ASSERT_TRUE(collector_->Start(Context::Background()));
  // Four changes fold into two calls: created then deleted gives a delete for a.txt, deleted then
  // modified gives a write for b.txt.
  Change(kEventCreated, "/r/a.txt");
  Change(kEventDeleted, "/r/a.txt");
  Change(kEventDeleted, "/r/b.txt");
  Change(kEventModified, "/r/b.txt");
  Drain();
  clock_.Advance(500ms);
  ASSERT_TRUE(writer_->WaitCalls(2));
  auto calls = writer_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "delete");
  EXPECT_EQ(calls[0].path, "/r/a.txt");
  EXPECT_EQ(calls[1].op, "write");
  EXPECT_EQ(calls[1].path, "/r/b.txt");
  auto hooked = Hooked();
  ASSERT_EQ(hooked.size(), 2u);
  EXPECT_EQ(hooked[0], std::make_pair(std::string("deleted"), std::string("/r/a.txt")));
  EXPECT_EQ(hooked[1], std::make_pair(std::string("modified"), std::string("/r/b.txt")));
}

TEST_F(CollectorTest, BatchIsWrittenFiveHundredMillisecondsAfterItsFirstChange) {
  ASSERT_TRUE(collector_->Start(Context::Background()));
  const MonoTime t0 = clock_.Monotonic();
  Change(kEventCreated, "/r/first");
  Drain();
  clock_.Advance(400ms);
  Change(kEventModified, "/r/joins");  // 400 ms after the first: same batch
  Drain();
  // 400 + 99 = 499 ms, one short of the limit; the next 1 ms reaches it. Had the second change
  // restarted the timer, the batch would be due at 900 ms instead.
  clock_.Advance(99ms);
  EXPECT_TRUE(writer_->Calls().empty());
  clock_.Advance(1ms);
  ASSERT_TRUE(writer_->WaitCalls(2));
  clock_.Advance(100ms);
  Change(kEventCreated, "/r/next");  // 600 ms after the first: opens the next batch
  Drain();
  // The second batch opened at 600 ms, so it is due at 600 + 500 = 1100 ms.
  clock_.Advance(500ms);
  ASSERT_TRUE(writer_->WaitCalls(3));
  auto calls = writer_->Calls();
  EXPECT_EQ(calls[0].at - t0, 500ms);
  EXPECT_EQ(calls[1].at - t0, 500ms);
  EXPECT_EQ(calls[2].path, "/r/next");
  EXPECT_EQ(calls[2].at - t0, 1100ms);
}

TEST_F(CollectorTest, FullQueueDropsTheOldestChange) {
  writer_->HoldFirstCall();
  ASSERT_TRUE(collector_->Start(Context::Background()));
  Change(kEventCreated, "/r/busy");
  Drain();
  clock_.Advance(500ms);
  ASSERT_TRUE(writer_->WaitHeld());  // the worker is inside a long flush
  // The paths all differ, so none fold together. With 1000 places, the 1001st change pushes out
  // q0, which leaves q1 to q1000; with the busy file that makes 1001 calls.
  for (int i = 0; i < 1001; ++i) Change(kEventCreated, "/r/q" + std::to_string(i));
  EXPECT_EQ(collector_->QueueSize(), 1000u);
  writer_->Release();
  Drain();
  clock_.Advance(500ms);
  ASSERT_TRUE(writer_->WaitCalls(1001));
  auto calls = writer_->Calls();
  ASSERT_EQ(calls.size(), 1001u);
  EXPECT_EQ(calls[1].path, "/r/q1");  // q0 was dropped
  EXPECT_EQ(calls[1000].path, "/r/q1000");
}

TEST_F(CollectorTest, UnknownKindReachesTheHookAndWritesNothing) {
  ASSERT_TRUE(collector_->Start(Context::Background()));
  Change("attrib", "/r/x");
  Change(kEventRenamed, "/r/old");
  Change(kEventCreated, "/r/fail");
  Drain();
  clock_.Advance(500ms);
  // Three changes but two calls: the unknown kind reaches no writer method, and the failing write
  // still counts as a call.
  ASSERT_TRUE(writer_->WaitCalls(2));
  // The error is logged after the writer has returned, so the call count alone does not show that
  // the line is there yet.
  ASSERT_TRUE(Eventually([&] { return ReadLogs(logs_).find("WriteFile failed") != std::string::npos; }));
  auto calls = writer_->Calls();
  ASSERT_EQ(calls.size(), 2u);
  EXPECT_EQ(calls[0].op, "delete");  // the old name of a rename
  EXPECT_EQ(calls[0].path, "/r/old");
  EXPECT_EQ(Hooked().front(), std::make_pair(std::string("attrib"), std::string("/r/x")));
  const std::string logs = ReadLogs(logs_);
  EXPECT_NE(logs.find("[FSCollector] flushBatch: processing 3 events"), std::string::npos) << logs;
  EXPECT_NE(logs.find("Unknown event type: attrib for path: /r/x"), std::string::npos) << logs;
  EXPECT_NE(logs.find("WriteFile failed for /r/fail: disk full"), std::string::npos) << logs;
}

TEST_F(CollectorTest, StartTwiceRunsOneWorkerAndStopTwiceIsHarmless) {
  // Taken before Start, so threads that the fixture already runs are in the baseline and the
  // difference is the worker alone.
  const size_t before = ThreadCount();
  ASSERT_TRUE(collector_->Start(Context::Background()));
  ASSERT_TRUE(collector_->Start(Context::Background()));
  EXPECT_EQ(ThreadCount(), before + 1);
  EXPECT_TRUE(collector_->IsRunning());
  Change(kEventCreated, "/r/a");
  Drain();
  clock_.Advance(500ms);
  ASSERT_TRUE(writer_->WaitCalls(1));
  ASSERT_TRUE(collector_->Stop());
  ASSERT_TRUE(collector_->Stop());
  EXPECT_FALSE(collector_->IsRunning());
  EXPECT_EQ(Hooked().size(), 1u);
}

TEST_F(CollectorTest, CancelledContextDropsThePendingBatch) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  ASSERT_TRUE(collector_->Start(ctx));
  Change(kEventCreated, "/r/1");
  Change(kEventCreated, "/r/2");
  Change(kEventCreated, "/r/3");
  Drain();
  cancel();
  ASSERT_TRUE(Eventually([&] { return !collector_->IsRunning(); }));
  // The flush is logged with its three events even though the cancelled context keeps them from
  // the writer and the hook.
  ASSERT_TRUE(Eventually([&] {
    return ReadLogs(logs_).find("[FSCollector] flushBatch: processing 3 events") != std::string::npos;
  }));
  collector_.reset();  // joins the worker
  // Checked after the join, when no late call can still arrive.
  EXPECT_TRUE(writer_->Calls().empty());
  EXPECT_TRUE(Hooked().empty());
}

TEST_F(CollectorTest, StopWritesThePendingBatchAndRestartKeepsQueuedChanges) {
  ASSERT_TRUE(collector_->Start(Context::Background()));
  Change(kEventCreated, "/r/1");
  Change(kEventCreated, "/r/2");
  Drain();
  ASSERT_TRUE(collector_->Stop());
  ASSERT_TRUE(writer_->WaitCalls(2));  // without the timer firing
  Change(kEventModified, "/r/3");      // queued while stopped
  EXPECT_EQ(collector_->QueueSize(), 1u);
  ASSERT_TRUE(collector_->Start(Context::Background()));
  Drain();
  clock_.Advance(500ms);
  ASSERT_TRUE(writer_->WaitCalls(3));
  EXPECT_EQ(writer_->Calls()[2].path, "/r/3");
}

}  // namespace
}  // namespace pelora::indexing
