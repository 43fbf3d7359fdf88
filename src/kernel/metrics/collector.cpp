/*
 * Recordings add to running totals held in atomics, and search durations also enter a bounded
 * window behind a mutex. Averages, rates and the percentile are not stored: Snapshot derives them
 * on demand from the totals and a copy of the window. ToJson and ExportPrometheusText only render
 * such a Summary, so a new figure has to be filled in Snapshot before either can show it.
 */
#include "kernel/metrics/collector.h"

#include <algorithm>
#include <charconv>
#include <cmath>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

namespace pelora::kernel {

// An ordered_json object keeps insertion order, so the order of these assignments is the key order
// of the output.
nlohmann::ordered_json ToJson(const Summary& s) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  j["search_total"] = s.search_total;
  j["search_avg_ms"] = s.search_avg_ms;
  j["search_max_ms"] = s.search_max_ms;
  j["search_p95_ms"] = s.search_p95_ms;
  j["search_hits_total"] = s.search_hits_total;
  j["cache_hit_rate"] = s.cache_hit_rate;
  j["sem_cache_hit_rate"] = s.sem_cache_hit_rate;
  j["index_total"] = s.index_total;
  j["indexed_total"] = s.indexed_total;
  j["index_errors"] = s.index_errors;
  j["ai_ttft_avg_ms"] = s.ai_ttft_avg_ms;
  j["ai_ttft_count"] = s.ai_ttft_count;
  j["last_event_at"] = s.last_event_at;
  return j;
}

Collector::Collector(Clock& clock) : clock_(clock) {}

void Collector::RecordSearch(int64_t /*unused*/, int64_t duration_ms, int64_t hits, int64_t cache_hits,
                             int64_t cache_misses, int64_t sem_cache_hits, int64_t sem_cache_misses) {
  search_total_.fetch_add(1);
  search_duration_ms_.fetch_add(duration_ms);
  search_hits_total_.fetch_add(hits);
  cache_hits_.fetch_add(cache_hits);
  cache_misses_.fetch_add(cache_misses);
  sem_cache_hits_.fetch_add(sem_cache_hits);
  sem_cache_misses_.fetch_add(sem_cache_misses);
  int64_t seen = search_max_ms_.load();
  // A failed exchange reloads `seen`, so the loop ends once this duration is stored or another
  // thread has stored one at least as large.
  while (duration_ms > seen && !search_max_ms_.compare_exchange_weak(seen, duration_ms)) {
  }
  pushSample(duration_ms);
  touch();
}

void Collector::RecordIndex(int64_t indexed, int64_t /*duration_ms*/, const std::string& err_msg) {
  index_total_.fetch_add(1);
  indexed_total_.fetch_add(indexed);
  // A failed run still counts in index_total_ and adds its files above.
  if (!err_msg.empty()) index_errors_.fetch_add(1);
  touch();
}

void Collector::RecordTTFT(int64_t ms) {
  // A negative sample adds nothing but is still counted below: 5 and -3 average to 2.5.
  ttft_total_ms_.fetch_add(std::max<int64_t>(ms, 0));
  ttft_count_.fetch_add(1);
  touch();
}

void Collector::pushSample(int64_t duration_ms) {
  MutexLock lock(samples_mu_);
  // Dropping the oldest before adding keeps the window within kMaxSamples.
  if (samples_.size() >= kMaxSamples) samples_.pop_front();
  samples_.push_back(duration_ms);
}

// Copies under the lock so that the sorting in Percentile does not hold up recording threads.
std::vector<int64_t> Collector::sampleCopy() {
  MutexLock lock(samples_mu_);
  return {samples_.begin(), samples_.end()};
}

void Collector::touch() { last_event_at_.store(clock_.NowUnixMillis()); }

int64_t Percentile(std::vector<int64_t> samples, double p) {
  if (samples.empty()) return 0;
  std::sort(samples.begin(), samples.end());
  const auto n = static_cast<int64_t>(samples.size());
  // Adding 0.5 before the cast rounds to nearest: 100 samples at p=95 give rank 95, index 94. A p
  // of 0 gives -1, which the clamp lifts to 0.
  int64_t idx = static_cast<int64_t>(p / 100.0 * static_cast<double>(n) + 0.5) - 1;
  idx = std::clamp<int64_t>(idx, 0, n - 1);
  return samples[static_cast<size_t>(idx)];
}

namespace {
// A zero `whole` gives 0, so figures without recordings never become NaN.
double ratio(int64_t part, int64_t whole) {
  return whole == 0 ? 0.0 : static_cast<double>(part) / static_cast<double>(whole);
}
}  // namespace

Summary Collector::Snapshot() {
  Summary s;
  s.search_total = search_total_.load();
  s.search_avg_ms = ratio(search_duration_ms_.load(), s.search_total);
  s.search_max_ms = search_max_ms_.load();
  // Covers only the sample window, while the average and maximum span the collector's whole life.
  s.search_p95_ms = Percentile(sampleCopy(), 95);
  s.search_hits_total = search_hits_total_.load();
  // Loaded once so that the same hits stand above and below the line; a second load could include
  // a concurrent recording.
  const int64_t hits = cache_hits_.load();
  s.cache_hit_rate = ratio(hits, hits + cache_misses_.load());
  const int64_t sem_hits = sem_cache_hits_.load();
  s.sem_cache_hit_rate = ratio(sem_hits, sem_hits + sem_cache_misses_.load());
  s.index_total = index_total_.load();
  s.indexed_total = indexed_total_.load();
  s.index_errors = index_errors_.load();
  const int64_t ttft_count = ttft_count_.load();
  s.ai_ttft_avg_ms = ratio(ttft_total_ms_.load(), ttft_count);
  s.ai_ttft_count = ttft_count;
  s.last_event_at = last_event_at_.load();
  return s;
}

std::string FormatGoFloat(double v) {
  if (std::isnan(v)) return "NaN";
  if (std::isinf(v)) return v > 0 ? "+Inf" : "-Inf";
  if (v == 0) return std::signbit(v) ? "-0" : "0";
  // The shortest round-trip digits in scientific form, e.g. "1.234567e+06" or "5e-05".
  char buf[64];
  auto res = std::to_chars(buf, buf + sizeof buf, v, std::chars_format::scientific);
  std::string sci(buf, res.ptr);
  const size_t epos = sci.find('e');
  std::string mant = sci.substr(0, epos);
  // std::stoi accepts the signed, zero-padded exponent: "+06" gives 6.
  const int exp = std::stoi(sci.substr(epos + 1));
  std::string sign;
  if (!mant.empty() && mant[0] == '-') {
    sign = "-";
    mant.erase(0, 1);
  }
  std::string digits;
  for (char c : mant) {
    if (c != '.') digits += c;
  }
  // 1234567 has exponent 6 and becomes "1.234567e+06"; 0.00005 becomes "5e-05", its exponent
  // padded to two digits.
  if (exp < -4 || exp >= 6) {
    std::string out = sign + digits.substr(0, 1);
    if (digits.size() > 1) out += "." + digits.substr(1);
    out += exp < 0 ? "e-" : "e+";
    const int a = std::abs(exp);
    if (a < 10) out += "0";
    out += std::to_string(a);
    return out;
  }
  // Plain decimal: the point sits after exp+1 digits.
  const int point = exp + 1;
  std::string out;
  // The three cases by example: 0.00123 has digits "123" and point -2, giving "0." + "00" + "123";
  // 150 has "15" and point 3, so one zero is appended; 12.5 has "125" and point 2, so the digits
  // are split.
  if (point <= 0) {
    out = "0." + std::string(static_cast<size_t>(-point), '0') + digits;
  } else if (static_cast<size_t>(point) >= digits.size()) {
    out = digits + std::string(static_cast<size_t>(point) - digits.size(), '0');
  } else {
    out = digits.substr(0, static_cast<size_t>(point)) + "." + digits.substr(static_cast<size_t>(point));
  }
  return sign + out;
}

namespace {
// Name and help go in unescaped, so they must hold no line break.
void writeCounter(std::string& out, const char* name, const char* help, int64_t v) {
  out += fmt::format("# HELP {} {}\n# TYPE {} counter\n{} {}\n", name, help, name, name, v);
}
void writeGauge(std::string& out, const char* name, const char* help, double v) {
  out += fmt::format("# HELP {} {}\n# TYPE {} gauge\n{} {}\n", name, help, name, name, FormatGoFloat(v));
}
}  // namespace

std::string Collector::ExportPrometheusText() {
  // One snapshot serves the whole text, so an average and its count come from the same reading.
  const Summary s = Snapshot();
  std::string out;
  writeCounter(out, "search_total", "混合搜索请求总数", s.search_total);
  writeCounter(out, "search_hits_total", "搜索命中文件总数", s.search_hits_total);
  writeGauge(out, "search_duration_avg_ms", "搜索平均耗时(毫秒)", s.search_avg_ms);
  writeGauge(out, "search_duration_max_ms", "搜索最大耗时(毫秒)", static_cast<double>(s.search_max_ms));
  writeGauge(out, "search_duration_p95_ms", "搜索P95耗时(毫秒)", static_cast<double>(s.search_p95_ms));
  writeGauge(out, "search_cache_hit_rate", "PerfV2搜索缓存命中率", s.cache_hit_rate);
  writeGauge(out, "sem_cache_hit_rate", "语义结果复用缓存命中率", s.sem_cache_hit_rate);
  writeCounter(out, "index_total", "索引构建次数", s.index_total);
  writeCounter(out, "indexed_total", "索引文件总数", s.indexed_total);
  writeCounter(out, "index_errors", "索引失败次数", s.index_errors);
  writeCounter(out, "ai_ttft_total", "AI首Token响应采样次数", s.ai_ttft_count);
  writeGauge(out, "ai_ttft_avg_ms", "AI首Token平均耗时(毫秒)", s.ai_ttft_avg_ms);
  // Written as an integer because writeGauge would switch a millisecond timestamp to exponent
  // form.
  out += fmt::format("# TYPE search_last_event_timestamp gauge\nsearch_last_event_timestamp {}\n", s.last_event_at);
  return out;
}

}  // namespace pelora::kernel
