// The bound briefing service: hands the front end the daily file-activity briefing when the
// notification panel opens (the front end asks only while the briefing switch is on; this service
// does not check it).
//
// Safe for concurrent use (it keeps no state of its own).
#pragma once

#include <memory>

#include "foundation/model/briefing.h"
#include "runtime/error.h"
#include "indexing/activity/briefing_service.h"

namespace pelora::app {

class BriefingService {
 public:
  // `bs` may be null.
  explicit BriefingService(std::shared_ptr<indexing::BriefingService> bs);

  // The core service's briefing; without one a briefing with every field zero or empty (date "",
  // generated_at 0) and empty dirs and exts. Never fails.
  Result<foundation::Briefing> GetBriefing();

 private:
  std::shared_ptr<indexing::BriefingService> bs_;
};

}  // namespace pelora::app
