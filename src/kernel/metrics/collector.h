// Latency metrics: counts searches, index runs and the assistant's time to first token, keeps the
// durations of the latest searches for a 95th percentile, and renders everything as a summary record
// or as Prometheus text.
//
// Thread safety: every method of Collector may be called from any thread at the same time. Counters
// change by single atomic operations; a Snapshot reads them one by one, not as one consistent set.
#pragma once

#include <atomic>
#include <cstdint>
#include <deque>
#include <mutex>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/mutex.h"

namespace pelora::kernel {

// A point-in-time view of the collector. JSON keys in field order.
struct Summary {
  int64_t search_total = 0;
  double search_avg_ms = 0;
  int64_t search_max_ms = 0;
  int64_t search_p95_ms = 0;
  int64_t search_hits_total = 0;
  double cache_hit_rate = 0;      // 0..1
  double sem_cache_hit_rate = 0;  // 0..1
  int64_t index_total = 0;
  int64_t indexed_total = 0;
  int64_t index_errors = 0;
  double ai_ttft_avg_ms = 0;
  int64_t ai_ttft_count = 0;
  int64_t last_event_at = 0;  // Unix milliseconds of the latest recording, 0 before any
};

nlohmann::ordered_json ToJson(const Summary& s);

// What other components may ask of the collector.
class MetricsPort {
 public:
  virtual ~MetricsPort() = default;
  // The metrics in the Prometheus text exposition format.
  virtual std::string ExportPrometheusText() = 0;
  // Records one time-to-first-token sample in milliseconds (negative counts as 0).
  virtual void RecordTTFT(int64_t ms) = 0;
  // The current figures.
  virtual Summary Snapshot() = 0;
};

class Collector final : public MetricsPort {
 public:
  // How many search durations the percentile looks at (the newest ones).
  static constexpr size_t kMaxSamples = 1024;

  // `clock` stamps last_event_at; it must outlive the collector.
  explicit Collector(Clock& clock = RealClock());

  // Records one search. The first value is not read (callers pass 1); the rest are the duration in
  // milliseconds, the hit count, search-cache hits and misses, semantic-cache hits and misses.
  void RecordSearch(int64_t unused, int64_t duration_ms, int64_t hits, int64_t cache_hits, int64_t cache_misses,
                    int64_t sem_cache_hits, int64_t sem_cache_misses);
  // Records one index run; a non-empty error text counts it as failed. The duration is not read.
  void RecordIndex(int64_t indexed, int64_t duration_ms, const std::string& err_msg);
  void RecordTTFT(int64_t ms) override;

  Summary Snapshot() override;
  std::string ExportPrometheusText() override;

 private:
  void pushSample(int64_t duration_ms);
  std::vector<int64_t> sampleCopy();
  void touch();

  Clock& clock_;
  std::atomic<int64_t> search_total_{0};
  std::atomic<int64_t> search_duration_ms_{0};
  std::atomic<int64_t> search_max_ms_{0};
  std::atomic<int64_t> search_hits_total_{0};
  std::atomic<int64_t> cache_hits_{0};
  std::atomic<int64_t> cache_misses_{0};
  std::atomic<int64_t> sem_cache_hits_{0};
  std::atomic<int64_t> sem_cache_misses_{0};
  std::atomic<int64_t> index_total_{0};
  std::atomic<int64_t> indexed_total_{0};
  std::atomic<int64_t> index_errors_{0};
  std::atomic<int64_t> ttft_total_ms_{0};
  std::atomic<int64_t> ttft_count_{0};
  pelora::Mutex samples_mu_;
  std::deque<int64_t> samples_ GUARDED_BY(samples_mu_);  // oldest first, at most kMaxSamples
  std::atomic<int64_t> last_event_at_{0};
};

// The element at zero-based position int(p/100*n + 0.5) - 1 of the sorted samples, clamped to the
// list; 0 for an empty list.
int64_t Percentile(std::vector<int64_t> samples, double p);

// A floating-point number in its shortest decimal form that reads back exactly, switching to the
// exponent form ("1e+06", "1.5e-05") from a decimal exponent of 6 upward or below -4.
std::string FormatGoFloat(double v);

}  // namespace pelora::kernel
