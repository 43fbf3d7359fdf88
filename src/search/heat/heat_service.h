// Search heat: which files matter to the user, learned from two signals, a file shown among the
// first results of a search (an exposure) and a file opened from the results (an open). The recent
// events of a file give it a score that falls as time passes after its last event:
//
//   score = (sum of event weights ÷ max(last − first event time, 60 s)) ÷ (1 + age ÷ half-life)
//
// The scores lift files in keyword ranking (HeatScores) and the hottest files form the hot-file list
// (HotFiles). Every record lives in memory while the program runs; a flush task writes changed
// records back to the heat repository every 30 s when enough are dirty or the flush interval has
// passed, and keeps the number of records bounded by evicting the coldest. Records of a volume that
// came back under another drive follow it by its serial when the service starts.
//
// Heat is off by default: the service stays idle until started (or enabled) while the settings have
// it on. With heat off, events are ignored and the reads answer nothing. No operation returns an
// error: store failures are logged as warnings and the in-memory state stays usable.
//
// Safe for concurrent use. Reads share the record lock; events and write-backs take it for their
// in-memory work only, and the synced disk write runs after it is released.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <shared_mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <vector>

#include "foundation/model/app_config.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"
#include "foundation/utils/drives.h"
#include "search/ports/heat.h"
#include "storage/repository/heat_repo.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::search {

// One entry of the hot-file list.
struct HeatHotFile {
  std::string ID;                  // the canonical key
  std::vector<std::string> Paths;  // a copy of the record's path variants
  double Score = 0;                // the score at the time of the call

  bool operator==(const HeatHotFile&) const = default;
};

// The current heat settings ("search_heat" of the settings document); read afresh by every operation.
using HeatConfigProvider = std::function<foundation::HeatConfig()>;

struct HeatServiceOptions {
  // Event times, score ages, flush intervals and the flush tick; the real clock when null. Must
  // outlive the service.
  Clock* clock = nullptr;
  // The style of the paths recorded (keys, volumes and drive remapping).
  paths::PathStyle style = paths::NativeStyle();
  // The volumes mounted now (serial -> drive), read once at start; the machine's drives when empty.
  std::function<foundation::VolumeMap()> volume_map;
  // Period of the flush task.
  Duration flush_tick = std::chrono::seconds(30);
  // Called by the flush task after each tick's write-back (for tests).
  std::function<void()> after_tick;
  // Asked before every store write; a failure is taken as the write's own failure (for tests of a
  // store that refuses a write and takes the next one).
  std::function<Status()> write_fault;
};

// Events a record remembers at most after two records merged at a drive remap.
inline constexpr size_t kHeatMergedEventCap = 100;
// Shortest span of a record's events, ms.
inline constexpr int64_t kHeatMinSpanMs = 60000;
// Fewer scored records than this keep the whole hot-file list (no quantile threshold).
inline constexpr size_t kHeatQuantileMinEntries = 200;

// The score of events at `now` (Unix ms), as in the header comment. 0 without events or with a
// weight sum of 0 or less; a half-life of 0 or less counts as 7 days.
double ComputeHeatScore(const std::vector<int64_t>& times, const std::vector<float>& weights, int64_t last_event,
                        int64_t now, double half_life_days);

class HeatService final : public HeatRecorder, public search::HeatProvider {
 public:
  // Builds an idle service with no records. Errors: "NewHeatService: repo is nil",
  // "NewHeatService: cfgProvider is nil", "NewHeatService: logger is nil".
  static Result<std::shared_ptr<HeatService>> NewHeatService(std::shared_ptr<storage::HeatRepo> repo,
                                                             HeatConfigProvider cfg_provider,
                                                             std::shared_ptr<foundation::Logger> logger,
                                                             HeatServiceOptions options = {});
  // Ends the flush task without a last write (Stop() makes that write).
  ~HeatService() override;
  HeatService(const HeatService&) = delete;
  HeatService& operator=(const HeatService&) = delete;

  // With heat on in the settings: loads the stored records, moves records of re-lettered volumes
  // (one synced write when anything moved or went offline), starts the flush task. With heat off:
  // logs "[Heat] disabled by config, service idle" the first time and stays idle, so a later call
  // tries again. Does nothing once started or stopped. Start and Enable are the same; the settings
  // service calls Enable when the user switches heat on.
  void Start();
  void Enable();

  // Ends the flush task, waits for it, then writes every dirty record. No later start. Safe to call
  // more than once (later calls only write what became dirty).
  void Stop();

  // The leading result paths of one search were shown: each is recorded with "exposure_weight".
  void RecordExposure(const std::vector<std::string>& paths) override;
  // `path` was opened from the results: recorded with "open_weight" and the serial of its volume
  // ("" when unknown).
  void RecordOpen(const std::string& path, const std::string& volume_serial) override;

  // Path (the caller's text) -> a number in (0, 1] for the hottest top (1 − "hot_quantile") share
  // (at least one) of the given paths that have heat; the hottest gets 1. A path whose key was
  // already given by an earlier path is passed over. Empty with heat off, no paths or no heat.
  std::unordered_map<std::string, double> HeatScores(const std::vector<std::string>& paths) override;
  std::unordered_map<std::string, double> HeatScoresOf(std::span<const std::string_view> paths) override;

  // The hottest files, highest score first (equal scores by key). A limit of 0 or less means
  // "hot_list_limit"; a quantile outside [0.5, 0.99] means "hot_quantile". With 200 or more scored
  // records only those at least as hot as the record at the quantile position stay. Empty with heat
  // off.
  std::vector<HeatHotFile> HotFiles(int64_t limit, double quantile);

  // For tests and benchmarks: one write-back as the flush task runs it (forced or not).
  void FlushForTest(bool force) { flush(force); }
  // For tests and benchmarks: number of records in memory and of dirty ones.
  size_t Size();
  size_t DirtyCount();

 private:
  // Records are indexed by the bytes of their key: hashing and comparing 16 bytes beats 32 hex
  // digits on the search path, and the key text is built only when a record is written or listed.
  using Id = storage::HeatDigest;
  struct IdHash {
    size_t operator()(const Id& id) const noexcept;
  };

  struct Mem {
    // Summary of the events, kept in step with them so that scoring reads neither list; first in
    // the record so that a lookup and its score touch one cache line.
    int64_t updated_at = 0;  // time of the last event
    double weight_sum = 0;
    int64_t span = 0;        // last minus first event time
    size_t events = 0;
    std::string key;
    std::vector<std::string> paths;
    std::string drive;
    std::string serial;
    std::string rel_path;
    std::vector<int64_t> times;
    std::vector<float> weights;
    double score = 0;
    bool offline = false;
    bool dirty = false;
    uint64_t version = 0;  // changes with every change, so a write-back knows what it has written
  };

  HeatService(std::shared_ptr<storage::HeatRepo> repo, HeatConfigProvider cfg_provider,
              std::shared_ptr<foundation::Logger> logger, HeatServiceOptions options);

  foundation::HeatConfig config() const;
  void record(const std::vector<std::string>& paths, double weight, const std::string& serial,
              const foundation::HeatConfig& cfg);
  void load();
  void remapVolumes();
  void flush(bool force);
  Status write(const std::vector<storage::HeatEntry>& entries, const std::vector<std::string>& deletes);
  void runFlushTask(Context ctx);

  // Under the record lock.
  void markDirty(Mem& m) REQUIRES(mu_);
  void markClean(Mem& m) REQUIRES(mu_);
  std::vector<std::string> collectOverflow(int64_t max_entries) REQUIRES(mu_);
  static storage::HeatEntry toEntry(const Mem& m);
  // Recomputes the summary after the events changed.
  static void summarize(Mem& m);
  // ComputeHeatScore of the record's events at `now`.
  static double scoreOf(const Mem& m, int64_t now, double half_life_days);
  static Mem fromEntry(storage::HeatEntry e);

  const std::shared_ptr<storage::HeatRepo> repo_;
  const HeatConfigProvider cfg_provider_;
  const std::shared_ptr<foundation::Logger> logger_;
  const HeatServiceOptions options_;
  Clock& clock_;

  SharedMutex mu_;  // the record lock
  std::unordered_map<Id, Mem, IdHash> records_ GUARDED_BY(mu_);
  size_t dirty_ GUARDED_BY(mu_) = 0;
  bool loaded_ GUARDED_BY(mu_) = false;

  Mutex flush_mu_;  // held for the whole of one write-back
  std::optional<MonoTime> last_flush_ GUARDED_BY(flush_mu_);

  Mutex state_mu_;  // orders start against stop
  bool started_ GUARDED_BY(state_mu_) = false;
  bool stopped_ GUARDED_BY(state_mu_) = false;
  bool idle_logged_ GUARDED_BY(state_mu_) = false;
  CancelFunc stop_ GUARDED_BY(state_mu_);
  std::jthread task_ GUARDED_BY(state_mu_);
};

}  // namespace pelora::search
