/*
 * Takes the circuit breaker through its closed, open and half-open states on a hand-driven clock,
 * so cooldowns pass without waiting. RecordFailure returns true on the failure that opens the
 * breaker, and RecordSuccess on the success that closes it. Allow is more than a query: once the
 * cooldown is over, the first call uses up the single probe, so the order of Allow calls matters.
 */
#include "search/health/circuit_breaker.h"

#include <gtest/gtest.h>

#include "runtime/clock.h"

namespace pelora::search {
namespace {

class CircuitBreakerTest : public ::testing::Test {
 protected:
  // Must stay declared before breaker_, which is constructed with it.
  ManualClock clock_;
  CircuitBreaker breaker_{3, seconds(30), clock_};

  // Uses up the limit of 3 without moving the clock, so the cooldown starts at the current time.
  void open() {
    EXPECT_FALSE(breaker_.RecordFailure());
    EXPECT_FALSE(breaker_.RecordFailure());
    EXPECT_TRUE(breaker_.RecordFailure());
  }
};

TEST_F(CircuitBreakerTest, OpensOnTheThirdConsecutiveFailure) {
  EXPECT_FALSE(breaker_.RecordFailure());
  EXPECT_FALSE(breaker_.RecordFailure());
  auto [ok, reason] = breaker_.Allow();
  EXPECT_TRUE(ok);
  EXPECT_EQ(reason, "");
  EXPECT_FALSE(breaker_.IsBroken());
  const WallTime opened = clock_.Now();
  EXPECT_TRUE(breaker_.RecordFailure());
  EXPECT_TRUE(breaker_.IsBroken());
  EXPECT_EQ(breaker_.BrokenAt(), opened);
  // A fourth failure during the cooldown only raises the count.
  clock_.Advance(seconds(5));
  EXPECT_FALSE(breaker_.RecordFailure());
  EXPECT_EQ(breaker_.FailureCount(), 4);
  EXPECT_EQ(breaker_.BrokenAt(), opened);
  EXPECT_EQ(breaker_.Allow().second, "circuit breaker active, cooldown remaining: 25s");
}

TEST_F(CircuitBreakerTest, CooldownTextRoundsToWholeSeconds) {
  CircuitBreaker long_breaker(1, seconds(90), clock_);
  EXPECT_TRUE(long_breaker.RecordFailure());
  // 90 - 24.6 leaves 65.4 s, shown as 1m5s. The later step leaves 0.6 s, shown as 1s, so the text
  // rounds to the nearest second instead of cutting off.
  clock_.Advance(milliseconds(24600));
  auto [ok, reason] = long_breaker.Allow();
  EXPECT_FALSE(ok);
  EXPECT_EQ(reason, "circuit breaker active, cooldown remaining: 1m5s");
  clock_.Advance(milliseconds(64800));  // 0.6 s left
  EXPECT_EQ(long_breaker.Allow().second, "circuit breaker active, cooldown remaining: 1s");
}

TEST_F(CircuitBreakerTest, OneHalfOpenProbeAfterTheCooldown) {
  open();
  // Exactly 30 s is enough: the end of the cooldown counts as over.
  clock_.Advance(seconds(30));
  EXPECT_FALSE(breaker_.IsBroken());  // cooldown over, even before any probe
  auto [ok, reason] = breaker_.Allow();
  EXPECT_TRUE(ok);
  EXPECT_EQ(reason, "circuit breaker half-open probe");
  for (int i = 0; i < 3; ++i) {
    auto [again, why] = breaker_.Allow();
    EXPECT_FALSE(again);
    EXPECT_EQ(why, "circuit breaker half-open probe pending, awaiting result");
  }
}

TEST_F(CircuitBreakerTest, FailedProbeStartsAFreshCooldownKeepingBrokenAt) {
  const WallTime opened = clock_.Now();
  open();
  clock_.Advance(seconds(31));
  ASSERT_TRUE(breaker_.Allow().first);
  // False because the breaker was already open. The new cooldown runs from this failure at second
  // 31, so the full 30 s remain, while BrokenAt still names second 0.
  EXPECT_FALSE(breaker_.RecordFailure());
  EXPECT_TRUE(breaker_.IsBroken());
  EXPECT_EQ(breaker_.BrokenAt(), opened);
  EXPECT_EQ(breaker_.Allow().second, "circuit breaker active, cooldown remaining: 30s");
  clock_.Advance(seconds(29));
  EXPECT_FALSE(breaker_.Allow().first);
  clock_.Advance(seconds(1));
  EXPECT_EQ(breaker_.Allow().second, "circuit breaker half-open probe");
}

TEST_F(CircuitBreakerTest, SuccessfulProbeCloses) {
  open();
  clock_.Advance(seconds(30));
  ASSERT_TRUE(breaker_.Allow().first);
  EXPECT_TRUE(breaker_.RecordSuccess());
  EXPECT_EQ(breaker_.FailureCount(), 0);
  EXPECT_FALSE(breaker_.IsBroken());
  EXPECT_EQ(breaker_.Allow(), std::make_pair(true, std::string()));
  // It takes three fresh failures to open again.
  EXPECT_FALSE(breaker_.RecordFailure());
  EXPECT_FALSE(breaker_.RecordFailure());
  EXPECT_TRUE(breaker_.RecordFailure());
}

TEST_F(CircuitBreakerTest, SuccessOnAClosedBreakerResetsTheCount) {
  breaker_.RecordFailure();
  breaker_.RecordFailure();
  EXPECT_FALSE(breaker_.RecordSuccess());
  EXPECT_EQ(breaker_.FailureCount(), 0);
  // Had the two earlier failures still counted, this would be the third and return true.
  EXPECT_FALSE(breaker_.RecordFailure());
}

TEST_F(CircuitBreakerTest, ResetAndConfig) {
  open();
  breaker_.Reset();
  EXPECT_FALSE(breaker_.IsBroken());
  EXPECT_EQ(breaker_.FailureCount(), 0);
  // A default WallTime stands for a breaker that is not broken.
  EXPECT_EQ(breaker_.BrokenAt(), WallTime{});
  EXPECT_TRUE(breaker_.Allow().first);
  auto [limit, cooldown] = breaker_.Config();
  EXPECT_EQ(limit, 3);
  EXPECT_EQ(cooldown, Duration(seconds(30)));
}

}  // namespace
}  // namespace pelora::search
