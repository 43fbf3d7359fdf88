#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/governor/resource_manager.h"
#include "foundation/governor/resource_monitor.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

using pelora::testing::ReadFile;
using pelora::testing::Eventually;
using pelora::testing::TempDir;

MachineFacts Facts(int64_t cpus, std::optional<uint64_t> available_mb, uint64_t total_mb = 16384) {
  MachineFacts m;
  m.NumCPU = cpus;
  m.TotalMemoryMB = total_mb;
  m.AvailableMemoryMB = [available_mb] { return available_mb; };
  return m;
}

class GovernorTest : public ::testing::Test {
 protected:
  void SetUp() override { logger_ = Logger::NewLoggerWithDir((dir_ / "logs").string()); }
  std::string Log() const {
    return ReadFile(dir_ / "logs" / ("app-" + format::LocalDate(RealClock().Now()) + ".log"));
  }
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<Logger> logger_;
};

TEST_F(GovernorTest, SizingTable) {
  struct Case {
    int64_t cpus;
    std::optional<uint64_t> available;
    int64_t max_workers, worker_threads, batch, cpu_limit;
    uint64_t memory_limit;
  } cases[] = {
      {1, 20000, 1, 1, 200, 60, 14000},   // one processor: 200 before any memory factor
      {0, 20000, 1, 1, 200, 60, 14000},   // an unreadable count counts as one
      {2, 1000, 1, 2, 60, 60, 700},       // 200 × 0.3, bounds not applied
      {4, 5000, 2, 2, 400, 70, 3500},     // 500 × 0.8
      {6, 3000, 3, 2, 600, 80, 2100},     // 1000 × 0.6
      {8, 10000, 4, 2, 900, 80, 7000},    // 1000 × 0.9
      {16, 32000, 8, 2, 2000, 85, 22400},
      {12, std::nullopt, 6, 2, 1600, 85, 2867},  // unreadable: 4096 MB available, 2000 × 0.8
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.cpus);
    ResourceManager m(nullptr, Facts(c.cpus, c.available), clock_);
    ResourcePolicy& p = m.GetPolicy();
    EXPECT_EQ(p.MaxWorkers, c.max_workers);
    EXPECT_EQ(p.CurrentWorkers.load(), c.max_workers);
    EXPECT_EQ(p.WorkerThreads.load(), c.worker_threads);
    EXPECT_EQ(p.MaxWorkerThreads, c.worker_threads);
    EXPECT_EQ(p.BatchSize.load(), c.batch);
    EXPECT_EQ(m.GetCurrentBatchSize(), c.batch);
    EXPECT_EQ(m.GetCurrentWorkers(), c.max_workers);
    EXPECT_EQ(p.CPULimitPercent, c.cpu_limit);
    EXPECT_EQ(p.MemoryLimitMB.load(), c.memory_limit);
    EXPECT_EQ(p.InferBatchSize.load(), 64);
    EXPECT_EQ(p.MaxInferBatchSize, 96);
    EXPECT_EQ(p.MinBatchSize, 100);
    EXPECT_EQ(p.MaxBatchSize, 2000);
    EXPECT_EQ(p.AdjustmentInterval, seconds(10));
  }
}

TEST_F(GovernorTest, SizingIsLogged) {
  ResourceManager m(logger_, Facts(6, 3000, 0), clock_);
  std::string log = Log();
  EXPECT_NE(log.find("Detected high-end system (<=8 cores), setting aggressive policy"), std::string::npos) << log;
  EXPECT_NE(log.find("Resource policy initialized: CPU=6 cores, Memory=8192MB (available=3000MB), MaxWorkers=3, "
                     "CurrentWorkers=3, WorkerThreads=2, InferBatchSize=64, MaxInferBatchSize=96, BatchSize=600, "
                     "MemoryLimit=2100MB"),
            std::string::npos)
      << log;
  ResourceManager low(logger_, Facts(2, 9000), clock_);
  ResourceManager mid(logger_, Facts(3, 9000), clock_);
  ResourceManager big(logger_, Facts(9, 9000), clock_);
  log = Log();
  EXPECT_NE(log.find("Detected low-end system (<=2 cores), setting conservative policy"), std::string::npos);
  EXPECT_NE(log.find("Detected medium system (4 cores), setting balanced policy"), std::string::npos);
  EXPECT_NE(log.find("Detected workstation system (>8 cores), setting maximum policy"), std::string::npos);
}

TEST_F(GovernorTest, StartStopAreOneShot) {
  ResourceManager m(logger_, Facts(8, 10000), clock_);
  m.Stop();  // no index running: returns at once
  m.Stop();
  m.Start();  // after Stop: nothing
  EXPECT_EQ(clock_.PendingTimers(), 0u);

  ResourceManager m2(logger_, Facts(8, 10000), clock_);
  m2.Start();
  m2.Start();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(clock_.PendingTimers(), 1u);  // one loop
  // The loop finds no sample and changes nothing.
  clock_.Advance(seconds(10));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_EQ(m2.GetCurrentBatchSize(), 900);
  EXPECT_FALSE(m2.UnderPressure());
  m2.Stop();
  EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
}

TEST_F(GovernorTest, StopWaitsForTheIndexRun) {
  ResourceManager m(logger_, Facts(4, 10000), clock_);
  m.SetIndexingStatus(true);
  EXPECT_TRUE(m.IsIndexing());
  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    m.Stop();
    returned = true;
  });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(1));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  EXPECT_FALSE(returned.load());
  m.SetIndexingStatus(false);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  std::string log = Log();
  EXPECT_NE(log.find("Indexing started"), std::string::npos);
  EXPECT_NE(log.find("[警告] Indexing in progress, waiting for completion..."), std::string::npos);
  EXPECT_NE(log.find("Indexing completed, shutting down"), std::string::npos);
}

TEST_F(GovernorTest, StopGivesUpAfterThirtyMinutes) {
  ResourceManager m(logger_, Facts(4, 10000), clock_);
  m.SetIndexingStatus(true);
  std::atomic<bool> returned{false};
  std::jthread stopper([&] {
    m.Stop();
    returned = true;
  });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(minutes(29));
  for (int i = 0; i < 200 && !returned.load(); ++i) {
    if (clock_.WaitForTimers(1, std::chrono::milliseconds(200))) clock_.Advance(seconds(30));
  }
  ASSERT_TRUE(Eventually([&] { return returned.load(); }));
  EXPECT_NE(Log().find("[错误] Indexing timeout, force shutdown"), std::string::npos);
}

TEST_F(GovernorTest, AdjustmentStepUnderAndWithoutPressure) {
  ResourceManager m(logger_, Facts(16, 32000), clock_);
  m.adjust();  // empty slot: nothing
  EXPECT_EQ(m.GetCurrentWorkers(), 8);

  ResourceSnapshot heavy;
  heavy.AllocMB = 30000;  // above the 22400 MB limit
  m.setLastSnapshot(heavy);
  m.adjust();
  ResourcePolicy& p = m.GetPolicy();
  EXPECT_TRUE(m.UnderPressure());
  EXPECT_EQ(p.CurrentWorkers.load(), 5);    // 8 × 0.7
  EXPECT_EQ(p.WorkerThreads.load(), 1);     // 2 × 0.7 = 1.4
  EXPECT_EQ(p.InferBatchSize.load(), 44);   // 64 × 0.7
  EXPECT_EQ(p.BatchSize.load(), 1400);
  for (int i = 0; i < 10; ++i) m.adjust();
  EXPECT_EQ(p.CurrentWorkers.load(), 1);
  EXPECT_EQ(p.InferBatchSize.load(), 16);
  EXPECT_EQ(p.BatchSize.load(), 100);

  m.setLastSnapshot(ResourceSnapshot{});
  m.adjust();
  EXPECT_FALSE(m.UnderPressure());
  EXPECT_EQ(p.CurrentWorkers.load(), 2);   // ceil(1 × 1.3)
  EXPECT_EQ(p.WorkerThreads.load(), 2);
  EXPECT_EQ(p.InferBatchSize.load(), 21);  // ceil(16 × 1.3)
  EXPECT_EQ(p.BatchSize.load(), 130);
  for (int i = 0; i < 20; ++i) m.adjust();
  EXPECT_EQ(p.CurrentWorkers.load(), 8);
  EXPECT_EQ(p.WorkerThreads.load(), 2);
  EXPECT_EQ(p.InferBatchSize.load(), 96);
  EXPECT_EQ(p.BatchSize.load(), 2000);

  // Collection cycles: a rise of more than 50 since the last step is pressure; a fall counts as 0.
  ResourceSnapshot gc;
  gc.GCCount = 51;
  m.setLastSnapshot(gc);
  m.adjust();
  EXPECT_TRUE(m.UnderPressure());
  gc.GCCount = 10;
  m.setLastSnapshot(gc);
  m.adjust();
  EXPECT_FALSE(m.UnderPressure());
  // Tasks beyond 15 per worker.
  ResourceSnapshot tasks;
  tasks.LiveTasks = 121;
  m.setLastSnapshot(tasks);
  m.adjust();
  EXPECT_TRUE(m.UnderPressure());
  tasks.LiveTasks = 120;
  m.setLastSnapshot(tasks);
  m.adjust();
  EXPECT_FALSE(m.UnderPressure());

  std::string log = Log();
  EXPECT_NE(log.find("[警告] Resource pressure detected, reducing workers: 8 -> 5"), std::string::npos) << log;
  EXPECT_NE(log.find("Resource pressure detected, reducing batch size: 2000 -> 1400"), std::string::npos);
  EXPECT_NE(log.find("Resource pressure relieved, increasing infer batch: 16 -> 21"), std::string::npos);
}

TEST_F(GovernorTest, AdjustmentFollowsAvailableMemory) {
  auto available = std::make_shared<std::atomic<uint64_t>>(10000);
  MachineFacts f = Facts(4, 0);
  f.AvailableMemoryMB = [available]() -> std::optional<uint64_t> { return available->load(); };
  ResourceManager m(logger_, f, clock_);
  EXPECT_EQ(m.GetPolicy().MemoryLimitMB.load(), 7000u);
  available->store(2000);
  ResourceSnapshot s;
  s.AllocMB = 1500;  // above the new limit of 1400
  m.setLastSnapshot(s);
  m.adjust();
  EXPECT_EQ(m.GetPolicy().MemoryLimitMB.load(), 1400u);
  EXPECT_TRUE(m.UnderPressure());
  EXPECT_NE(Log().find("Updating memory limit based on available memory: 7000MB -> 1400MB (available=2000MB)"),
            std::string::npos);
}

TEST_F(GovernorTest, MonitorSamplesFilesPerSecondAndLogs) {
  ProcessSample fixed{512.25, 530.0, 0, 8};
  ResourceMonitor mon(logger_, seconds(2), clock_, [&] { return fixed; });
  EXPECT_FALSE(mon.GetLastSnapshot());
  mon.Start();
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return mon.GetLastSnapshot().has_value(); }));
  auto first = *mon.GetLastSnapshot();
  EXPECT_EQ(first.FilesPerSec, 0);  // nothing counted yet
  EXPECT_EQ(first.LiveTasks, 1);    // at least 1
  EXPECT_EQ(first.NumCPU, 8);
  EXPECT_EQ(first.Timestamp, clock_.Now());

  mon.IncrementFilesProcessed(60);
  mon.IncrementFilesProcessed(40);
  EXPECT_EQ(mon.GetFilesProcessed(), 100);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return mon.GetLastSnapshot()->FilesProcessed == 100; }));
  EXPECT_DOUBLE_EQ(mon.GetLastSnapshot()->FilesPerSec, 50.0);
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(2));
  ASSERT_TRUE(Eventually([&] { return mon.GetLastSnapshot()->Timestamp == clock_.Now(); }));
  EXPECT_EQ(mon.GetLastSnapshot()->FilesPerSec, 0);  // no growth since the last sample

  mon.Stop();
  EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
  mon.Start();  // after Stop: nothing
  mon.Stop();
  EXPECT_EQ(clock_.PendingTimers(), 0u);
  std::string log = Log();
  EXPECT_NE(log.find("[ResourceMonitor] CPU=8 cores | Threads=1 | Alloc=512.2MB | Sys=530.0MB | HeapObjects=0 | "
                     "GC=0(0.00ms) | Files=100(50/s)"),
            std::string::npos)
      << log;
}

TEST_F(GovernorTest, SecondStartBeforeStopRunsASecondSampler) {
  ResourceMonitor mon(nullptr, seconds(2), clock_, [] { return ProcessSample{}; });
  mon.Start();
  mon.Start();
  ASSERT_TRUE(clock_.WaitForTimers(2));
  mon.Stop();
  EXPECT_TRUE(Eventually([&] { return clock_.PendingTimers() == 0; }));
}

TEST(MachineFactsTest, ThisMachine) {
  MachineFacts f = ReadMachineFacts();
  EXPECT_GE(f.NumCPU, 1);
  EXPECT_GT(f.TotalMemoryMB, 0u);
  ASSERT_TRUE(f.AvailableMemoryMB);
  auto avail = f.AvailableMemoryMB();
  ASSERT_TRUE(avail);
  EXPECT_LE(*avail, f.TotalMemoryMB);
  ProcessSample p = ReadProcessSample();
  EXPECT_GT(p.AllocMB, 0);
  EXPECT_GE(p.SysMB, p.AllocMB);
  EXPECT_GE(p.LiveTasks, 1);
  std::jthread extra([] { std::this_thread::sleep_for(std::chrono::milliseconds(200)); });
  EXPECT_GE(ReadProcessSample().LiveTasks, 2);
  auto mgr = ResourceManager::NewResourceManager(nullptr);
  EXPECT_EQ(mgr->GetPolicy().MaxWorkers, std::max<int64_t>(1, f.NumCPU / 2));
}

}  // namespace
}  // namespace pelora::foundation
