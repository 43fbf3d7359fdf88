// The plugin market as the plugin host holds it: the one market client of the program, its address
// and cache folder. The market layer implements it and installs it into the `Manager`; the kernel
// configures it through the manager (at boot when consent is stored, again right after consent),
// and the store, the account and the log upload all use that one client and its login.
//
// Implementations are safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace pelora::plugin {

class MarketplacePort {
 public:
  virtual ~MarketplacePort() = default;
  // Builds a client for `base_url` (trailing "/" removed) and `cache_dir` ("" means the folder
  // "marketplace" beside the plugins folder) and makes it current.
  virtual void SetMarketplaceConfig(std::string_view base_url, std::string_view cache_dir) = 0;
  // The address as last configured, not trimmed; "" before the first configuration.
  virtual std::string GetMarketplaceURL() const = 0;
  virtual bool IsMarketplaceConfigured() const = 0;
};

}  // namespace pelora::plugin
