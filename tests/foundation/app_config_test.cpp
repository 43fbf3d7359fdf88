/*
 * Checks the settings document without any file: MarshalAppConfig turns a SettingsDocument into
 * compact JSON, UnmarshalAppConfig reads it back, and Normalize repairs the heat and notification
 * sections. Decoding begins with zero values and not with defaults, so a sparse document comes
 * back with gaps. Normalize closes such gaps in its two sections. Text that cannot be decoded and
 * numbers that cannot be encoded come back as errors in the result.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <limits>

#include <nlohmann/json.hpp>

#include "foundation/model/app_config.h"

namespace pelora::foundation {
namespace {

// Comparing the full text pins names, order and number format: a whole double such as open_weight
// is written as 1, not 1.0. A new or moved member has to be entered here too.
TEST(AppConfigTest, DefaultDocumentAsJson) {
  auto text = MarshalAppConfig(NewDefaultAppConfig());
  ASSERT_TRUE(text);
  EXPECT_EQ(*text,
            R"({"first_run":true,)"
            R"("index_paths":{"desktop":true,"documents":true,"pictures":true,"videos":true,"custom":[]},)"
            R"("index_strategy":"parallel","thread_count":4,"database":{"path":"./data","cache_size":64},)"
            R"("watcher_enabled":false,"watcher_interval":5,"watcher_paths":[],"watcher_excludes":[],)"
            R"("hybrid_search":{"enabled":false,"alpha":0.5,"beta":0.5,"top_k":10,"fusion_mode":"rrf",)"
            R"("min_semantic_query_len":2,"semantic_wait_ms":0,"filename_tier_gamma":0.2,)"
            R"("semantic_relative_ratio":0.85,"exact_hit_fast_return":true,"relevance_gate_score":0.6},)"
            R"("search_heat":{"enabled":false,"k":10,"half_life_days":7,"flush_interval_sec":300,)"
            R"("flush_dirty_threshold":500,"max_entries":50000,"hot_list_limit":5000,"hot_quantile":0.8,)"
            R"("exposure_top_n":5,"exposure_weight":0.1,"open_weight":1},)"
            R"("auto_analyze":false,)"
            R"("stream":{"enable_perf_v2":false,"enable_stream_v2":false,"enable_rag_cache":false,)"
            R"("enable_search_cache":false,"max_tool_rounds":8,"context_window_rounds":4,"http_pool_size":10,)"
            R"("http_idle_timeout":90,"search_cache_ttl_min":5,"search_cache_capacity":256},)"
            R"("index_checkpoint_path":"","index_checkpoint_count":0,"config_version":1,"ai_consent":false,)"
            R"("privacy_policy_version":"","privacy_global_consented_at":0,"privacy_ai_consented_at":0,)"
            R"("privacy_store_consented_at":0,"privacy_declined_at":0,"briefing_enabled":false,)"
            R"("notify":{"initialized":true,"master_enabled":true,"native_enabled":true,)"
            R"("source_switches":{"official":true,"plugin":true,"system":true,"todo":true},)"
            R"("quiet_hours":{"enabled":false,"start":"22:00","end":"08:00","allow_strong":true},)"
            R"("progress_enabled":false,"daily_cap_per_plugin":200},)"
            R"("close_behavior":"","nova_background":""})");
}

// A full document must survive the round trip unchanged; a backslash, non-ASCII text and a
// fraction are put in because they are the likeliest to suffer.
TEST(AppConfigTest, RoundTripAndDecodingOntoZero) {
  SettingsDocument c = NewDefaultAppConfig();
  c.WatcherPaths = std::vector<std::string>{"D:\\a", "项目"};
  c.HybridSearch.Alpha = 0.3;
  c.NovaBackground = "nova-ocean";
  auto back = UnmarshalAppConfig(MarshalAppConfig(c).value());
  ASSERT_TRUE(back);
  EXPECT_EQ(*back, c);

  // Only "thread_count": every other field stays empty or zero, lists never filled.
  auto sparse = UnmarshalAppConfig(R"({"thread_count":8,"unknown":{"x":1}})");
  ASSERT_TRUE(sparse);
  EXPECT_EQ(sparse->ThreadCount, 8);
  // False, although the default document has true: absence is not replaced by the default on
  // reading.
  EXPECT_FALSE(sparse->IndexPaths.Desktop);
  EXPECT_EQ(sparse->IndexStrategy, "");
  EXPECT_EQ(sparse->HybridSearch, HybridConfig{});
  EXPECT_FALSE(sparse->WatcherPaths.has_value());
  EXPECT_FALSE(sparse->Notify.SourceSwitches.has_value());

  // A never-filled list is written as null, an emptied one as [].
  const auto j = nlohmann::json::parse(MarshalAppConfig(*sparse).value());
  EXPECT_TRUE(j["watcher_paths"].is_null());
  EXPECT_TRUE(j["notify"]["source_switches"].is_null());
}

// Types are not converted: 8.5 is not cut to 8, and 1 is not taken as true. An error deep inside,
// such as one bad switch, rejects the whole document.
TEST(AppConfigTest, DecodingFailures) {
  const char* bad[] = {
      "not json",
      R"({"thread_count":"8"})",
      R"({"thread_count":8.5})",
      R"({"first_run":1})",
      R"({"notify":{"source_switches":{"system":"yes"}}})",
      R"({"notify":{"source_switches":[true]}})",
      R"([1,2])",
  };
  for (const char* text : bad) EXPECT_FALSE(UnmarshalAppConfig(text)) << text;
}

// JSON has no notation for these numbers, so encoding fails and names the value instead of writing
// something else in its place.
TEST(AppConfigTest, NonFiniteNumbersCannotBeSaved) {
  SettingsDocument c = NewDefaultAppConfig();
  c.SearchHeat.HotQuantile = std::numeric_limits<double>::quiet_NaN();
  auto r = MarshalAppConfig(c);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "json: NaN is not a number JSON can hold");
  c = NewDefaultAppConfig();
  c.HybridSearch.Beta = -std::numeric_limits<double>::infinity();
  EXPECT_EQ(MarshalAppConfig(c).error().Text(), "json: -Inf is not a number JSON can hold");
}

// A value out of range goes to its default and is not moved to the nearest limit: 101 becomes 10,
// not 100.
TEST(AppConfigTest, NormalizeHeatConfig) {
  struct Case {
    int64_t k;
    double quantile;
    int64_t want_k;
    double want_quantile;
  };
  // The accepted ranges, ends included, are 1 to 100 for K and 0.5 to 0.99 for the quantile. NaN
  // falls outside as well, which a check built only on "less than" and "greater than" the limits
  // would miss.
  const Case cases[] = {
      {0, 0.5, 10, 0.5},     {100, 0.99, 100, 0.99}, {101, 0.995, 10, 0.8},
      {1, 0.49, 1, 0.8},     {-3, std::nan(""), 10, 0.8},
  };
  for (const auto& c : cases) {
    HeatConfig in = DefaultHeatConfig();
    in.Enabled = true;
    in.K = c.k;
    in.HotQuantile = c.quantile;
    const HeatConfig out = Normalize(in);
    EXPECT_EQ(out.K, c.want_k) << c.k;
    EXPECT_EQ(out.HotQuantile, c.want_quantile) << c.quantile;
    EXPECT_TRUE(out.Enabled);
  }
  // Each field falls back on its own.
  HeatConfig in{};
  in.HalfLifeDays = 3;
  in.OpenWeight = -1;
  in.ExposureTopN = 7;
  const HeatConfig out = Normalize(in);
  EXPECT_EQ(out.HalfLifeDays, 3);
  EXPECT_EQ(out.OpenWeight, 1.0);
  EXPECT_EQ(out.ExposureTopN, 7);
  EXPECT_EQ(out.MaxEntries, 50000);
  EXPECT_FALSE(out.Enabled);
}

// Initialized decides how a section is read. If it is false, everything else is discarded, even a
// master switch turned off; if it is true, given values stay and only gaps are filled.
TEST(AppConfigTest, NormalizeNotifySettings) {
  NotifySettings off{};
  off.MasterEnabled = false;
  EXPECT_EQ(Normalize(off), DefaultNotifySettings()) << "not initialised: the defaults";

  // One switch, one end time and the master switch are given. The other three switches, the start
  // time and the daily cap of 0 are then filled from the defaults.
  NotifySettings partial{};
  partial.Initialized = true;
  partial.MasterEnabled = false;
  partial.SourceSwitches = std::map<std::string, bool>{{"plugin", false}};
  partial.QuietHours.End = "07:30";
  const NotifySettings out = Normalize(partial);
  EXPECT_FALSE(out.MasterEnabled);
  EXPECT_EQ(*out.SourceSwitches,
            (std::map<std::string, bool>{{"plugin", false}, {"system", true}, {"official", true}, {"todo", true}}));
  EXPECT_EQ(out.QuietHours.Start, "22:00");
  EXPECT_EQ(out.QuietHours.End, "07:30");
  EXPECT_EQ(out.DailyCapPerPlugin, 200);

  // Here the map is absent altogether, and all four switches are supplied.
  NotifySettings absent{};
  absent.Initialized = true;
  absent.DailyCapPerPlugin = 5;
  EXPECT_EQ(Normalize(absent).SourceSwitches->size(), 4u);
  EXPECT_EQ(Normalize(absent).DailyCapPerPlugin, 5);

  // Fresh maps: changing one default does not change the next.
  NotifySettings a = DefaultNotifySettings();
  (*a.SourceSwitches)["system"] = false;
  EXPECT_TRUE(DefaultNotifySettings().SourceSwitches->at("system"));
}

// The colon matters: "plugin:" selects the plugin switch even with no name after it, while a bare
// "plugin" is an unknown source. Unknown and empty sources fall under "system", so each source has
// a switch.
TEST(AppConfigTest, SourceSwitchKey) {
  const std::pair<const char*, const char*> cases[] = {
      {"plugin:vector", "plugin"}, {"plugin:", "plugin"}, {"plugin", "system"}, {"todo", "todo"},
      {"official", "official"},    {"system", "system"},  {"market", "system"}, {"", "system"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(SourceSwitchKey(in), want) << in;
}

}  // namespace
}  // namespace pelora::foundation
