// A system-load sampler that always reports one snapshot, so that a watcher's
// idle and lock rules see a machine in a known state. Header-only: the support
// library needs none of indexing.
#pragma once

#include "indexing/sysload/sampler.h"

namespace pelora::testing {

class FixedSampler final : public indexing::Sampler {
public:
  explicit FixedSampler(indexing::Snapshot s) : s_(s) {}
  indexing::Snapshot Latest() const override { return s_; }
  void Start() override {}
  void Stop() override {}

private:
  indexing::Snapshot s_;
};

// A user at the machine: activity known, screen unlocked or locked as asked.
inline indexing::Snapshot UserPresent(bool screen_locked = false) {
  indexing::Snapshot s;
  s.Valid = s.ActivityKnown = true;
  s.ScreenLocked = screen_locked;
  return s;
}

} // namespace pelora::testing
