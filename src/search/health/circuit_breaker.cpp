/*
 * Tracks three states with two flags: closed while is_broken_ is false, open once it is set,
 * half-open when half_open_ is set as well. No timer runs; an expired cooldown takes effect at the
 * next Allow, which hands out the probe. Cooldowns use the monotonic clock, so wall-clock changes
 * cannot stretch them; the wall clock supplies just broken_at_.
 */
#include "search/health/circuit_breaker.h"

#include "runtime/format.h"

namespace pelora::search {

namespace {

// Rounds half away from zero to whole seconds, as the remaining time is shown.
Duration roundToSecond(Duration d) {
  const auto s = std::chrono::duration_cast<Duration>(seconds(1)).count();
  const auto n = d.count();
  // Integer division truncates toward zero, so negatives are negated first: 1.5 s gives 2 s and
  // -1.5 s gives -2 s.
  const auto q = n >= 0 ? (n + s / 2) / s : -((-n + s / 2) / s);
  return Duration(q * s);
}

}  // namespace

CircuitBreaker::CircuitBreaker(int failure_limit, Duration cooldown, Clock& clock)
    : clock_(clock), failure_limit_(failure_limit), cooldown_duration_(cooldown) {}

std::pair<bool, std::string> CircuitBreaker::Allow() {
  pelora::MutexLock lk(mu_);
  if (!is_broken_) return {true, ""};
  const MonoTime now = clock_.Monotonic();
  if (has_cooldown_ && now < cooldown_until_) {
    return {false, "circuit breaker active, cooldown remaining: " + format::FormatDuration(roundToSecond(cooldown_until_ - now))};
  }
  if (half_open_) return {false, "circuit breaker half-open probe pending, awaiting result"};
  half_open_ = true;
  return {true, "circuit breaker half-open probe"};
}

bool CircuitBreaker::RecordFailure() {
  pelora::MutexLock lk(mu_);
  ++failure_count_;
  if (failure_count_ < failure_limit_) return false;
  const MonoTime now = clock_.Monotonic();
  if (!is_broken_) {
    is_broken_ = true;
    broken_at_ = clock_.Now();
    cooldown_until_ = now + cooldown_duration_;
    has_cooldown_ = true;
    return true;
  }
  // A late failure from a call admitted before the opening is counted but leaves the cooldown
  // alone; a failed probe restarts it.
  if (half_open_) {
    half_open_ = false;
    cooldown_until_ = now + cooldown_duration_;
    has_cooldown_ = true;
  }
  return false;
}

bool CircuitBreaker::RecordSuccess() {
  pelora::MutexLock lk(mu_);
  const bool was_open = is_broken_;
  failure_count_ = 0;
  is_broken_ = false;
  half_open_ = false;
  has_cooldown_ = false;
  cooldown_until_ = MonoTime{};
  return was_open;
}

bool CircuitBreaker::IsBroken() {
  pelora::MutexLock lk(mu_);
  return is_broken_ && has_cooldown_ && clock_.Monotonic() < cooldown_until_;
}

int CircuitBreaker::FailureCount() {
  pelora::MutexLock lk(mu_);
  return failure_count_;
}

WallTime CircuitBreaker::BrokenAt() {
  pelora::MutexLock lk(mu_);
  return broken_at_;
}

std::pair<int, Duration> CircuitBreaker::Config() {
  pelora::MutexLock lk(mu_);
  return {failure_limit_, cooldown_duration_};
}

void CircuitBreaker::Reset() {
  pelora::MutexLock lk(mu_);
  failure_count_ = 0;
  is_broken_ = false;
  half_open_ = false;
  has_cooldown_ = false;
  cooldown_until_ = MonoTime{};
  // Unlike RecordSuccess, this also forgets when the breaker last opened.
  broken_at_ = WallTime{};
}

}  // namespace pelora::search
