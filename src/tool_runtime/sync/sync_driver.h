// The sync loop of a tool process, one for all its stores: for each source it runs the bootstrap,
// pushes the pending lines in batches, records the service's revisions, drops the lines the service
// took, acknowledges the batch's key, then pulls pages until the service has no more.
//
// Batches: at most `batch_size` local ids, each with its latest pending line (the service refuses a
// local id twice in one batch); all lines of those ids go once the push succeeded. The idempotency key
// comes from the batch's content ("<entity>:" + SHA-256 of its local-id/revision pairs), never from
// outbox ids, which start again at 1 once an outbox empties: a reused key would replay an old
// receipt over new data. The service's revisions are recorded and the lines it took go once per pass
// over the pending lines, and the keys are acknowledged after that; a failed ack is retried on the
// next run.
//
// Failures: a push refused by the rate limit ends the run and the loop backs off (doubling from
// `backoff_min` to `backoff_max`); a batch refused by validation because of one record sets that
// record aside (its lines are dropped, a warning names its id) and the rest goes on; other failures
// end the run and the next run tries again. Log lines carry ids and counts, never contents.
//
// Thread safety: RunOnce is for one thread at a time (tests, or the loop's own thread). Start, Notify
// and Stop are safe from any thread; Notify is what a store's change hook calls.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "tool_runtime/sync/plugin_data_client.h"
#include "tool_runtime/sync/sync_source.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::tool_runtime::sync {

struct SyncDriverOptions {
  std::string plugin_id;
  int batch_size = 100;
  int pull_limit = 200;
  Duration interval = std::chrono::minutes(2);  // timer between runs without changes
  Duration backoff_min = std::chrono::seconds(2);
  Duration backoff_max = std::chrono::minutes(5);
  Clock* clock = nullptr;  // nullptr: the real clock
  std::shared_ptr<foundation::Logger> logger;
};

struct SyncStats {
  int64_t pushed = 0;     // records the service took
  int64_t set_aside = 0;  // records refused by validation
  int64_t pulled = 0;     // pulled records applied or deleted here
  int64_t runs = 0;       // finished runs, successful or not
};

class SyncDriver {
 public:
  // `client` and the sources must outlive the driver.
  SyncDriver(PluginDataClient& client, std::vector<SyncSource*> sources, SyncDriverOptions options);
  ~SyncDriver();
  SyncDriver(const SyncDriver&) = delete;
  SyncDriver& operator=(const SyncDriver&) = delete;

  // One run over every source. Ok, or the first failure (the other sources still run).
  Status RunOnce();

  // Starts the loop's thread: a run at once, then on every Notify and every `interval`.
  void Start();
  // Asks for a run soon (after a back-off, once it has passed).
  void Notify();
  // Stops the loop and waits for its thread.
  void Stop();

  SyncStats Stats() const;
  // Blocks (real time, at most `limit`) until `n` runs have finished. For tests.
  bool WaitForRuns(int64_t n, std::chrono::milliseconds limit = std::chrono::milliseconds(10000)) const;

 private:
  Status runSource(SyncSource& src);
  Status pushAll(SyncSource& src);
  Status pullAll(SyncSource& src);
  void flushAcks(SyncSource& src);
  void loop(std::stop_token stop);
  void warn(const std::string& msg) const;

  PluginDataClient& client_;
  std::vector<SyncSource*> sources_;
  SyncDriverOptions opts_;
  Clock* clock_;

  mutable pelora::Mutex mu_;
  mutable std::condition_variable cv_;
  bool wake_ GUARDED_BY(mu_) = false;
  MonoTime not_before_ GUARDED_BY(mu_) = {};
  Duration backoff_ GUARDED_BY(mu_) = Duration{0};
  SyncStats stats_ GUARDED_BY(mu_);
  std::vector<std::pair<std::string, std::string>> unacked_ GUARDED_BY(mu_);  // entity, key
  std::jthread thread_;
};

}  // namespace pelora::tool_runtime::sync
