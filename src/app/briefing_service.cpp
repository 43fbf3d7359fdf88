#include "app/briefing_service.h"

namespace pelora::app {

BriefingService::BriefingService(std::shared_ptr<service::BriefingService> bs) : bs_(std::move(bs)) {}

Result<model::Briefing> BriefingService::GetBriefing() {
  if (bs_) return bs_->Get();
  model::Briefing empty;
  empty.Dirs.emplace();
  empty.Exts.emplace();
  return empty;
}

}  // namespace pelora::app
