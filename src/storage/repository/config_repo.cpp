/*
 * Turns the settings document into one stored JSON value and back. Load reads and decodes it, Save
 * encodes and writes it, and the keyed Get and Set both start from a fresh Load, so a change to
 * one setting is a read, a change in memory and a write of the whole document. The object holds
 * nothing but the database handle, so the stored value is the one state its methods share.
 */
#include "storage/repository/config_repo.h"

#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "storage/repository/config_value.h"

namespace pelora::storage {

namespace cv = config_value;
using foundation::SettingsDocument;

namespace {

// The context goes on before the code, so the code sits on the finished message, such as "set
// config: <cause>".
Error coded(const Error& cause, std::string_view context, int64_t code) {
  return foundation::WrapWithCode(Wrap(cause, context), code);
}

}  // namespace

ConfigRepo::ConfigRepo(std::shared_ptr<storage::DB> db) : db_(std::move(db)) {}

Result<SettingsDocument> ConfigRepo::Load() {
  auto value = db_->Get(kConfigKey);
  if (!value) return foundation::NewDefaultAppConfig();
  auto doc = foundation::UnmarshalAppConfig(*value);
  if (!doc) return Fail(coded(doc.error(), "unmarshal config", foundation::CodeDatabaseError));
  return std::move(*doc);
}

Status ConfigRepo::Save(const SettingsDocument& c) {
  auto text = foundation::MarshalAppConfig(c);
  if (!text) return Fail(coded(text.error(), "marshal config", foundation::CodeDatabaseError));
  if (auto st = db_->Set(kConfigKey, *text); !st) return Fail(coded(st.error(), "set config", foundation::CodeDatabaseError));
  return Ok();
}

Result<nlohmann::ordered_json> ConfigRepo::Get(std::string_view key) {
  const SettingsDocument c = TRY(Load());
  if (key == "first_run") return nlohmann::ordered_json(c.FirstRun);
  if (key == "index_paths") return ToJson(c.IndexPaths);
  if (key == "index_strategy") return nlohmann::ordered_json(c.IndexStrategy);
  if (key == "thread_count") return nlohmann::ordered_json(c.ThreadCount);
  if (key == "database") return ToJson(c.Database);
  if (key == "watcher_enabled") return nlohmann::ordered_json(c.WatcherEnabled);
  if (key == "watcher_interval") return nlohmann::ordered_json(c.WatcherInterval);
  // A list that was never filled comes out as null, an empty one as [].
  if (key == "watcher_paths") return cv::ListValue(c.WatcherPaths);
  return Fail(foundation::WrapWithCode(Errorf("config key not found: {}", key), foundation::CodeFileNotFound));
}

Status ConfigRepo::Set(std::string_view key, const nlohmann::json& value) {
  SettingsDocument c = TRY(Load());
  if (key == "first_run") {
    if (auto v = cv::AsBool(value)) c.FirstRun = *v;
  } else if (key == "index_paths") {
    // The decoded record replaces the whole setting, so fields left out of the object do not keep
    // their stored values.
    if (auto v = cv::AsRecord<foundation::IndexPathConfig>(value)) c.IndexPaths = std::move(*v);
  } else if (key == "index_strategy") {
    if (auto v = cv::AsText(value)) c.IndexStrategy = std::move(*v);
  } else if (key == "thread_count") {
    // A value of another type leaves the loaded setting alone: 8 is taken, while 8.0 and "8" are
    // not.
    if (auto v = cv::AsInt(value)) c.ThreadCount = *v;
  } else if (key == "database") {
    if (auto v = cv::AsRecord<foundation::DatabaseConfig>(value)) c.Database = std::move(*v);
  } else if (key == "watcher_enabled") {
    if (auto v = cv::AsBool(value)) c.WatcherEnabled = *v;
  } else if (key == "watcher_interval") {
    if (auto v = cv::AsInt(value)) c.WatcherInterval = *v;
  } else if (key == "watcher_paths") {
    if (auto v = cv::AsTextList(value)) c.WatcherPaths = std::move(*v);
  }
  // Also reached for an unknown key or a refused value, so success means that the save worked, not
  // that a setting changed.
  return Save(c);
}

}  // namespace pelora::storage
