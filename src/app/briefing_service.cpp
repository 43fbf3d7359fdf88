/*
 * Passes on the core service's briefing or, without one, answers a zero briefing whose Dirs and
 * Exts are present but empty.
 */
#include "app/briefing_service.h"

namespace pelora::app {

BriefingService::BriefingService(std::shared_ptr<indexing::BriefingService> bs) : bs_(std::move(bs)) {}

Result<foundation::Briefing> BriefingService::GetBriefing() {
  if (bs_) return bs_->Get();
  foundation::Briefing empty;
  empty.Dirs.emplace();
  empty.Exts.emplace();
  return empty;
}

}  // namespace pelora::app
