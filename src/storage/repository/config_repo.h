// The settings repository: the settings document (foundation::SettingsDocument) as one compact JSON value under
// "config:app" in the key-value store. It keeps nothing in memory; the settings service loads the
// document once and saves the whole document after every change.
//
// Safe for concurrent use (no state of its own); Get-then-Set sequences are not atomic against other
// writers of the key.
#pragma once

#include <memory>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "foundation/model/app_config.h"
#include "runtime/error.h"
#include "storage/database/db.h"

namespace pelora::storage {

inline constexpr std::string_view kConfigKey = "config:app";

class ConfigRepo {
 public:
  explicit ConfigRepo(std::shared_ptr<storage::DB> db);

  // The stored document, decoded onto a zero record (missing keys stay zero). When the value cannot
  // be read at all (missing key, closed store, storage failure) the answer is a fresh default
  // document and nothing is written. A value that does not decode fails with code 4,
  // "unmarshal config: <cause>".
  Result<foundation::SettingsDocument> Load();

  // Writes the whole document, synced. Code 4: "marshal config: ..." or "set config: ...".
  Status Save(const foundation::SettingsDocument& c);

  // One of eight settings of the stored document (loaded afresh): "first_run", "index_paths",
  // "index_strategy", "thread_count", "database", "watcher_enabled", "watcher_interval",
  // "watcher_paths", as a JSON value of its own type. Any other key fails with code 5,
  // "config key not found: <key>"; load errors pass unchanged.
  Result<nlohmann::ordered_json> Get(std::string_view key);

  // Loads afresh, changes the setting when the key is one of the eight and `value` has exactly its
  // type (a boolean, an integer, a text, a list of texts, or an object that decodes as the record),
  // and writes the whole document back in every case, answering the save's result. A load error is
  // answered and nothing is written.
  Status Set(std::string_view key, const nlohmann::json& value);

 private:
  std::shared_ptr<storage::DB> db_;
};

}  // namespace pelora::storage
