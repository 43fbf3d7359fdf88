// Where the plugin host keeps the program's one market client: installed by the market layer
// (behind `MarketplacePort`), configured by the kernel. A configuration asked for before the
// market is installed is kept and applied when it is, so the order in which the program builds its
// parts does not matter; configurations apply one at a time, in the order asked.
//
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>

#include "plugin/ports/marketplace_port.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

class MarketSlot {
 public:
  explicit MarketSlot(std::shared_ptr<foundation::Logger> logger) : logger_(std::move(logger)) {}

  void SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir);
  // The installed market's address as last configured, not trimmed; "" before.
  std::string GetMarketplaceURL() const;
  // The installed market; else the one `make` builds, installed now and given the configuration
  // asked for before, if any. Every caller gets the same market.
  std::shared_ptr<MarketplacePort> InstallMarketplace(const std::function<std::shared_ptr<MarketplacePort>()>& make);
  // Null until one is installed.
  std::shared_ptr<MarketplacePort> GetMarketplace() const;

 private:
  std::shared_ptr<foundation::Logger> logger_;
  // Guards market_ and pending_; held while a configuration applies, so that they apply in the
  // order asked (building a client reaches no network).
  mutable pelora::Mutex mu_;
  std::shared_ptr<MarketplacePort> market_ GUARDED_BY(mu_);
  std::optional<std::pair<std::string, std::string>> pending_ GUARDED_BY(mu_);  // base URL, cache folder
};

}  // namespace pelora::plugin
