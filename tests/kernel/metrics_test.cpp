/*
 * Feeds a Collector known searches, index runs and first-token times, then compares what comes out
 * as a Summary, as JSON and as Prometheus text. Each collector gets its own ManualClock, declared
 * first so that it outlives the collector, and the clock is not advanced, which keeps timestamps
 * comparable. The percentile and number formatting are also called directly, because the exported
 * text depends on their exact results.
 */
#include "kernel/metrics/collector.h"

#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

namespace pelora::kernel {
namespace {

TEST(MetricsCollector, FreshCollectorRendersZeros) {
  ManualClock clock;
  Collector c(clock);
  // Compared as one string, so the order of the metrics, their help texts and the final newline
  // all count. The last gauge has a TYPE line but no HELP line.
  const std::string want =
      "# HELP search_total 混合搜索请求总数\n# TYPE search_total counter\nsearch_total 0\n"
      "# HELP search_hits_total 搜索命中文件总数\n# TYPE search_hits_total counter\nsearch_hits_total 0\n"
      "# HELP search_duration_avg_ms 搜索平均耗时(毫秒)\n# TYPE search_duration_avg_ms gauge\nsearch_duration_avg_ms 0\n"
      "# HELP search_duration_max_ms 搜索最大耗时(毫秒)\n# TYPE search_duration_max_ms gauge\nsearch_duration_max_ms 0\n"
      "# HELP search_duration_p95_ms 搜索P95耗时(毫秒)\n# TYPE search_duration_p95_ms gauge\nsearch_duration_p95_ms 0\n"
      "# HELP search_cache_hit_rate PerfV2搜索缓存命中率\n# TYPE search_cache_hit_rate gauge\nsearch_cache_hit_rate 0\n"
      "# HELP sem_cache_hit_rate 语义结果复用缓存命中率\n# TYPE sem_cache_hit_rate gauge\nsem_cache_hit_rate 0\n"
      "# HELP index_total 索引构建次数\n# TYPE index_total counter\nindex_total 0\n"
      "# HELP indexed_total 索引文件总数\n# TYPE indexed_total counter\nindexed_total 0\n"
      "# HELP index_errors 索引失败次数\n# TYPE index_errors counter\nindex_errors 0\n"
      "# HELP ai_ttft_total AI首Token响应采样次数\n# TYPE ai_ttft_total counter\nai_ttft_total 0\n"
      "# HELP ai_ttft_avg_ms AI首Token平均耗时(毫秒)\n# TYPE ai_ttft_avg_ms gauge\nai_ttft_avg_ms 0\n"
      "# TYPE search_last_event_timestamp gauge\nsearch_last_event_timestamp 0\n";
  EXPECT_EQ(c.ExportPrometheusText(), want);
  // ordered_json keeps insertion order, so key order is checked too; 0.0 against 0 tells the
  // floating-point fields from the integer ones.
  EXPECT_EQ(nlohmann::ordered_json(ToJson(c.Snapshot())).dump(),
            R"({"search_total":0,"search_avg_ms":0.0,"search_max_ms":0,"search_p95_ms":0,"search_hits_total":0,)"
            R"("cache_hit_rate":0.0,"sem_cache_hit_rate":0.0,"index_total":0,"indexed_total":0,"index_errors":0,)"
            R"("ai_ttft_avg_ms":0.0,"ai_ttft_count":0,"last_event_at":0})");
}

TEST(MetricsCollector, SearchFiguresAndText) {
  ManualClock clock;
  Collector c(clock);
  // The last four arguments are summed over the calls before dividing: 3 and 1 give the cache rate
  // 3/4, 1 and 3 give the semantic rate 1/4.
  c.RecordSearch(1, 10, 5, 3, 1, 0, 2);
  c.RecordSearch(1, 20, 1, 0, 0, 1, 0);
  c.RecordSearch(1, 30, 0, 0, 0, 0, 0);
  c.RecordSearch(1, 40, 4, 0, 0, 0, 1);
  const Summary s = c.Snapshot();
  EXPECT_EQ(s.search_total, 4);
  EXPECT_DOUBLE_EQ(s.search_avg_ms, 25);
  EXPECT_EQ(s.search_max_ms, 40);
  EXPECT_EQ(s.search_p95_ms, 40);  // int(0.95*4 + 0.5) - 1 = 3
  EXPECT_EQ(s.search_hits_total, 10);
  EXPECT_DOUBLE_EQ(s.cache_hit_rate, 0.75);
  EXPECT_DOUBLE_EQ(s.sem_cache_hit_rate, 0.25);
  EXPECT_EQ(s.last_event_at, clock.NowUnixMillis());

  const std::string text = c.ExportPrometheusText();
  // The newlines on both sides force a whole-line match, so neither a TYPE line nor a value such
  // as 40 can satisfy the search.
  EXPECT_NE(text.find("\nsearch_total 4\n"), std::string::npos);
  EXPECT_NE(text.find("\nsearch_duration_avg_ms 25\n"), std::string::npos);
  EXPECT_NE(text.find("\nsearch_cache_hit_rate 0.75\n"), std::string::npos);
  EXPECT_NE(text.find("\nsem_cache_hit_rate 0.25\n"), std::string::npos);
  EXPECT_NE(text.find(fmt::format("\nsearch_last_event_timestamp {}\n", clock.NowUnixMillis())), std::string::npos);
}

TEST(MetricsCollector, KeepsOnlyTheNewest1024Durations) {
  ManualClock clock;
  Collector c(clock);
  // 2000 searches: 1..976 are long, the newest 1024 are all short.
  for (int i = 0; i < 2000; ++i) c.RecordSearch(1, i < 976 ? 100000 : 7, 0, 0, 0, 0, 0);
  const Summary s = c.Snapshot();
  EXPECT_EQ(s.search_total, 2000);
  // The maximum covers all searches, although the long ones have left the window. A percentile
  // over all 2000 would take position 1899 and give 100000, not 7.
  EXPECT_EQ(s.search_max_ms, 100000);
  EXPECT_EQ(s.search_p95_ms, 7);
}

TEST(MetricsCollector, PercentilePositions) {
  EXPECT_EQ(Percentile({}, 95), 0);
  EXPECT_EQ(Percentile({42}, 95), 42);
  EXPECT_EQ(Percentile({40, 10, 30, 20}, 95), 40);
  std::vector<int64_t> twenty;
  // Filled in descending order, so the result needs sorting: int(0.95*20 + 0.5) - 1 = 18, which
  // holds 19.
  for (int i = 20; i >= 1; --i) twenty.push_back(i);
  EXPECT_EQ(Percentile(twenty, 95), 19);  // the 19th smallest
  EXPECT_EQ(Percentile({1, 2, 3}, 0), 1);  // clamped to the first
}

TEST(MetricsCollector, IndexAndTTFT) {
  ManualClock clock;
  Collector c(clock);
  c.RecordIndex(100, 5, "");
  EXPECT_EQ(c.Snapshot().index_errors, 0);
  // A failed run still adds its 7 files to the total, hence 107.
  c.RecordIndex(7, 5, "disk gone");
  // The negative sample is kept as 0, giving (0 + 300) / 2; dropping it would give 300.
  c.RecordTTFT(-5);
  c.RecordTTFT(300);
  const Summary s = c.Snapshot();
  EXPECT_EQ(s.index_total, 2);
  EXPECT_EQ(s.indexed_total, 107);
  EXPECT_EQ(s.index_errors, 1);
  EXPECT_EQ(s.ai_ttft_count, 2);
  EXPECT_DOUBLE_EQ(s.ai_ttft_avg_ms, 150);  // -5 counted as 0
  const std::string text = c.ExportPrometheusText();
  EXPECT_NE(text.find("\nai_ttft_total 2\n"), std::string::npos);
  EXPECT_NE(text.find("\nai_ttft_avg_ms 150\n"), std::string::npos);
}

TEST(MetricsCollector, GaugeNumberForms) {
  // Whole values carry no ".0", exponents have at least two digits, and exponent form is used from
  // 1e6 upwards and below 0.0001.
  const std::pair<double, const char*> cases[] = {
      {0, "0"},          {1, "1"},          {0.75, "0.75"},      {123456, "123456"},
      {1e6, "1e+06"},    {1234567, "1.234567e+06"}, {0.0001, "0.0001"}, {0.00001, "1e-05"},
      {1.0 / 3, "0.3333333333333333"}, {2.5e-7, "2.5e-07"}, {1e21, "1e+21"}, {-12.5, "-12.5"},
  };
  for (const auto& [v, want] : cases) EXPECT_EQ(FormatGoFloat(v), want) << v;
}

TEST(MetricsCollector, ConcurrentRecording) {
  ManualClock clock;
  Collector c(clock);
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&c, t] {
      for (int i = 0; i < 1000; ++i) c.RecordSearch(1, t * 1000 + i, 1, 1, 0, 0, 0);
    });
  }
  // Destroying a jthread joins it, so all 4000 calls are finished before the snapshot is taken.
  threads.clear();
  const Summary s = c.Snapshot();
  EXPECT_EQ(s.search_total, 4000);
  EXPECT_EQ(s.search_hits_total, 4000);
  EXPECT_EQ(s.search_max_ms, 3999);
}

}  // namespace
}  // namespace pelora::kernel
