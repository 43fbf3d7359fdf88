// The plugin data service: the one way plugins (through the data channel of the plugin RPC) and the
// plugin host reach the plugin data store. It checks each request against the plugin's identity, its
// declared data scopes and the limits, throttles pushes per plugin (a token bucket of 20 a second),
// audits pushes and acks into logs/skill_audit.jsonl, and hands the work to the repository and its
// search projection.
//
// Errors are coded: 42905 for a request that breaks a rule, 42902 for too many records or ids, 42901
// for a full table, 20703 for a plugin pushing too often, 40005 for a store that is missing or fails.
//
// Safe for concurrent use: the limiter's lock is released before the repository is called, and the
// repository serialises its own work.
#pragma once

#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin_services/data/models.h"
#include "plugin_services/data/repository.h"
#include "storage/fts/plugin_ports.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin_services {

// What the plugin RPC's data channel, the navigation plugin's methods and the plugin host call.
class PluginDataService {
 public:
  virtual ~PluginDataService() = default;
  virtual Result<AckResult> Ack(AckRequest req) = 0;
  virtual Status ClearPluginSearchItems(std::string_view plugin_id) = 0;
  virtual Result<PullResult> Pull(PullRequest req, const std::vector<std::string>& scopes) = 0;
  virtual Result<PushResult> Push(PushRequest req, const std::vector<std::string>& scopes) = 0;
  virtual Result<int64_t> SyncPluginSearchItems(std::string_view plugin_id,
                                                const std::vector<foundation::SearchItem>& items) = 0;
};

// The answer for a call that finds no service (code 40005, "插件数据服务未初始化").
Error PluginDataServiceMissing();

struct ServiceOptions {
  size_t max_batch = 100;          // records in one push
  double push_rate = 20;           // pushes per second and burst, per plugin
  size_t max_pull_ids = 100;       // local ids in one pull
  size_t max_cursor_runes = 512;
  std::string data_dir;            // where logs/skill_audit.jsonl lives; "" writes no audit
  Clock* clock = nullptr;          // the limiter's and the normalisation's time; the real clock when null
};

class Service final : public PluginDataService, public storage::PluginItemSearcher {
 public:
  Service(std::shared_ptr<Repository> repo, std::shared_ptr<foundation::Logger> logger, ServiceOptions options = {});

  // Validates (plugin id, entity, write scope, key, batch size, records), takes a limiter token,
  // pushes. Every outcome is audited ("denied", "error" or "ok").
  Result<PushResult> Push(PushRequest req, const std::vector<std::string>& scopes) override;
  // Validates (plugin id, entity, read scope, cursor length, id count, ids) and pulls. Not audited.
  Result<PullResult> Pull(PullRequest req, const std::vector<std::string>& scopes) override;
  // Validates (plugin id, entity when given) and acknowledges; audited when it succeeds.
  Result<AckResult> Ack(AckRequest req) override;
  Status ClearPluginSearchItems(std::string_view plugin_id) override;
  Result<int64_t> SyncPluginSearchItems(std::string_view plugin_id,
                                        const std::vector<foundation::SearchItem>& items) override;
  // storage::PluginItemSearcher.
  Result<std::vector<foundation::SearchItem>> SearchPluginItems(std::string_view query, int limit) override;
  Result<int64_t> ImportLegacySearchItems(const std::vector<foundation::SearchItem>& items);
  // The repository's rebuild of the search projection.
  Result<int64_t> RebuildSearchProjection();
  // Closes the repository.
  Status Close();

  const std::shared_ptr<Repository>& repository() const { return repo_; }

 private:
  Clock& clock() const { return options_.clock ? *options_.clock : RealClock(); }
  bool allow(const std::string& plugin_id);
  void audit(const PushRequest& req, const PushResult* result, std::string_view outcome);

  std::shared_ptr<Repository> repo_;
  std::shared_ptr<foundation::Logger> logger_;
  ServiceOptions options_;
  struct Bucket {
    double tokens = 0;
    MonoTime last{};
  };
  pelora::Mutex limiter_mu_;
  std::map<std::string, Bucket> buckets_ GUARDED_BY(limiter_mu_);
};

}  // namespace pelora::plugin_services
