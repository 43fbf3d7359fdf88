/*
 * Holds one market client behind mu_ and settles whether its configuration or the client arrives
 * first. Before installation a configuration waits in pending_, and InstallMarketplace hands it
 * over once; afterwards it goes directly to the client.
 */
#include "plugin/market_slot.h"

#include "foundation/log/logger.h"

namespace pelora::plugin {

void MarketSlot::SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir) {
  pelora::MutexLock lk(mu_);
  if (market_) {
    market_->SetMarketplaceConfig(base_url, cache_dir);
    return;
  }
  // A later call replaces the waiting pair, so only the last one is applied.
  pending_.emplace(std::string(base_url), std::string(cache_dir));
  if (logger_) logger_->Debugf("[Marketplace] Market not installed yet, configuration kept: baseURL={}", base_url);
}

std::string MarketSlot::GetMarketplaceURL() const {
  pelora::MutexLock lk(mu_);
  return market_ ? market_->GetMarketplaceURL() : std::string();
}

std::shared_ptr<MarketplacePort> MarketSlot::InstallMarketplace(
    const std::function<std::shared_ptr<MarketplacePort>()>& make) {
  pelora::MutexLock lk(mu_);
  // If make returns null, pending_ survives for the next attempt.
  if (market_ || !make) return market_;
  market_ = make();
  if (market_ && pending_) {
    market_->SetMarketplaceConfig(pending_->first, pending_->second);
    pending_.reset();
  }
  return market_;
}

std::shared_ptr<MarketplacePort> MarketSlot::GetMarketplace() const {
  pelora::MutexLock lk(mu_);
  return market_;
}

}  // namespace pelora::plugin
