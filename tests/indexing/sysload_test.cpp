// The system-load sampler: smoothing over a scripted reader on a manual clock, the once-only start
// and stop, and a real reading of this machine.
#include <gtest/gtest.h>

#include <deque>
#include <mutex>

#include "indexing/sysload/sampler.h"

namespace pelora::indexing {
namespace {

// Answers the scripted snapshots in order, then repeats the last one.
class ScriptedReader final : public SnapshotReader {
 public:
  // The sampler takes ownership of the reader, so the read counter is shared to keep it within the
  // test's reach. The script must hold at least one snapshot, since Read takes the front without
  // checking.
  explicit ScriptedReader(std::deque<Snapshot> script, std::shared_ptr<std::atomic<int>> reads)
      : script_(std::move(script)), reads_(std::move(reads)) {}
  Snapshot Read() override {
    ++*reads_;
    Snapshot s = script_.front();
    if (script_.size() > 1) script_.pop_front();
    return s;
  }

 private:
  std::deque<Snapshot> script_;
  std::shared_ptr<std::atomic<int>> reads_;
};

// Leaves the time stamp unset, so the sampler has to fill it in from its clock.
Snapshot cpu(double share, bool valid = true) {
  Snapshot s;
  s.Valid = valid;
  s.SysCPU = share;
  return s;
}

TEST(Sampler, LatestBeforeStartIsZero) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto s = NewSamplerWithReader({}, std::make_unique<ScriptedReader>(std::deque{cpu(1)}, reads));
  // Creating a sampler does not touch the reader. Until Start, Latest gives a zero snapshot that
  // is marked as not valid.
  Snapshot z = s->Latest();
  EXPECT_FALSE(z.Valid);
  EXPECT_EQ(z.At, WallTime{});
  EXPECT_EQ(z.BatteryPercent, 0);
  EXPECT_EQ(z.SysCPU, 0);
  EXPECT_EQ(*reads, 0);
}

TEST(Sampler, SmoothsTheProcessorShareEveryInterval) {
  ManualClock clock;
  auto reads = std::make_shared<std::atomic<int>>(0);
  Options o;
  o.Now = &clock;
  auto s = NewSamplerWithReader(o, std::make_unique<ScriptedReader>(std::deque{cpu(0), cpu(1)}, reads));
  s->Start();
  EXPECT_EQ(*reads, 1);  // the first sample is taken at once
  EXPECT_EQ(s->Latest().SysCPU, 0);
  EXPECT_EQ(s->Latest().At, clock.Now());  // an unstamped reading gets the clock's time

  // Each new value is 0.3 of the reading plus 0.7 of the previous value. With a steady reading of
  // 1 after a first 0: 0.3, then 0.3 + 0.7 * 0.3 = 0.51, then 0.3 + 0.7 * 0.51 = 0.657.
  const double want[] = {0.3, 0.51, 0.657};
  for (double w : want) {
    ASSERT_TRUE(clock.WaitForTimers(1));
    const int before = *reads;
    clock.Advance(seconds(2));
    // Samples after the first arrive in the background, so the test polls in real time, for about
    // a second at most. Counting the read is not enough, because the smoothed value is published
    // after it; the next loop waits for that.
    for (int i = 0; i < 500 && *reads == before; ++i) std::this_thread::sleep_for(milliseconds(2));
    for (int i = 0; i < 500 && std::abs(s->Latest().SysCPU - w) > 1e-9; ++i) std::this_thread::sleep_for(milliseconds(2));
    EXPECT_NEAR(s->Latest().SysCPU, w, 1e-9);
  }
  s->Stop();
}

TEST(Sampler, InvalidReadingIsPublishedUnsmoothed) {
  ManualClock clock;
  auto reads = std::make_shared<std::atomic<int>>(0);
  Options o;
  o.Now = &clock;
  o.Alpha = 7;  // out of range: 0.3
  o.Interval = Duration::zero();  // 2 s
  auto s = NewSamplerWithReader(o, std::make_unique<ScriptedReader>(std::deque{cpu(1), cpu(0.5, false)}, reads));
  s->Start();
  EXPECT_EQ(s->Latest().SysCPU, 1);
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(seconds(1));
  // Half of the two-second default has passed without a new reading, so the zero interval was
  // replaced and not used as it stood.
  EXPECT_EQ(*reads, 1);
  clock.Advance(seconds(1));
  for (int i = 0; i < 500 && s->Latest().Valid; ++i) std::this_thread::sleep_for(milliseconds(2));
  EXPECT_FALSE(s->Latest().Valid);
  // Smoothing would have given 0.3 * 0.5 + 0.7 * 1 = 0.85.
  EXPECT_EQ(s->Latest().SysCPU, 0.5);
  s->Stop();
}

TEST(Sampler, StartAfterStopTakesNoSamples) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto s = NewSamplerWithReader({}, std::make_unique<ScriptedReader>(std::deque{cpu(1)}, reads));
  // Stop is final even before a first Start: later calls to Start take no sample, and a second
  // Stop is harmless.
  s->Stop();
  s->Start();
  s->Start();
  EXPECT_EQ(*reads, 0);
  EXPECT_FALSE(s->Latest().Valid);
  s->Stop();
}

TEST(Sampler, StartTwiceSamplesOnce) {
  auto reads = std::make_shared<std::atomic<int>>(0);
  auto s = NewSamplerWithReader({}, std::make_unique<ScriptedReader>(std::deque{cpu(1)}, reads));
  s->Start();
  s->Start();
  EXPECT_EQ(*reads, 1);
  s->Stop();
}

// Usage is (1000 - 250) / 1000 = 0.75. A total of 0 gives 0 instead of a division by zero, and
// more available than total also gives 0, not a negative share.
TEST(Sampler, MemUsage) {
  Snapshot s;
  EXPECT_EQ(s.MemUsage(), 0);
  s.MemTotalMB = 1000;
  s.MemAvailableMB = 250;
  EXPECT_DOUBLE_EQ(s.MemUsage(), 0.75);
  s.MemAvailableMB = 5000;
  EXPECT_DOUBLE_EQ(s.MemUsage(), 0);
}

TEST(Sampler, OtherProcessesShare) {
  const MonoTime t0{};
  CpuSample a{100, 1000, 500, 10, 10, t0};
  // 2 processors over 1000 ns: total moved 2000, idle 500, this process 100 -> 1400 / 2000.
  CpuSample b{600, 2500, 1000, 60, 60, t0 + std::chrono::nanoseconds(1000)};
  EXPECT_NEAR(*OtherProcessesShare(a, b, 2), 0.7, 1e-12);
  EXPECT_FALSE(OtherProcessesShare(a, a, 2).has_value());  // no time passed
  CpuSample back = b;
  back.idle = 0;  // went backwards: counts as 0
  // With idle counted as 0, only this process is taken off: (2000 - 100) / 2000 = 0.95.
  EXPECT_NEAR(*OtherProcessesShare(a, back, 2), 0.95, 1e-12);
  CpuSample huge = b;
  huge.kernel = 1'000'000;
  // One processor has only 1000 ns in this span, so the far larger busy time is capped at 1.
  EXPECT_EQ(*OtherProcessesShare(a, huge, 1), 1.0);
}

TEST(Sampler, RealReadingOfThisMachine) {
  auto reader = NewSystemReader();
  Snapshot first = reader->Read();
  EXPECT_TRUE(first.Valid);
  EXPECT_GT(first.MemTotalMB, 0u);
  EXPECT_LE(first.MemAvailableMB, first.MemTotalMB);
  EXPECT_GT(first.DiskFreeMB, 0u);
  EXPECT_EQ(first.SysCPU, 0);  // the first reading has nothing to compare with
  EXPECT_GE(first.BatteryPercent, -1);
  EXPECT_LE(first.BatteryPercent, 100);
  EXPECT_NE(first.At, WallTime{});
  std::this_thread::sleep_for(milliseconds(50));
  // The pause gives the second reading an earlier one to compare with, so its share is a real
  // measurement. Only its range can be checked.
  Snapshot second = reader->Read();
  EXPECT_GE(second.SysCPU, 0);
  EXPECT_LE(second.SysCPU, 1);

  auto sampler = NewSampler();
  sampler->Start();
  // Start takes the first sample before it returns, so no waiting is needed here.
  EXPECT_TRUE(sampler->Latest().Valid);
  sampler->Stop();
}

}  // namespace
}  // namespace pelora::indexing
