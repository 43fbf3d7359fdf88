// What the bound front-end services, the kernel and the assistant may ask of the settings service.
// The operations are listed in slot order. Implemented by ConfigService (settings_service.h).
//
// Implementations are safe for concurrent use.
#pragma once

#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/model/app_config.h"
#include "runtime/error.h"

namespace pelora::storage {

class ConfigServicePort {
 public:
  virtual ~ConfigServicePort() = default;

  // A copy of one setting as a JSON value; null for a key the document does not carry.
  virtual Result<nlohmann::ordered_json> Get(std::string_view key) = 0;
  virtual bool GetAIConsent() = 0;
  // A copy of the whole document; the caller owns it.
  virtual foundation::SettingsDocument GetAll() = 0;
  virtual bool GetBriefingEnabled() = 0;
  virtual bool GetHeatEnabled() = 0;
  // The hybrid settings with defaults filled in for unset values.
  virtual foundation::HybridConfig GetHybridConfig() = 0;
  // The notification settings, normalised.
  virtual foundation::NotifySettings GetNotifySettings() = 0;
  // Saves the whole document.
  virtual Status Save() = 0;
  // Changes one setting and saves; an unknown key or a value of the wrong type is an error and
  // changes nothing.
  virtual Status Set(std::string_view key, const nlohmann::json& value) = 0;
  virtual Status SetAIConsent(bool on) = 0;
  virtual Status SetBriefingEnabled(bool on) = 0;
  virtual Status SetHeatEnabled(bool on) = 0;
  virtual Status SetHybridConfig(const foundation::HybridConfig& settings) = 0;
  virtual Status SetNotifySettings(const foundation::NotifySettings& settings) = 0;
};

}  // namespace pelora::storage
