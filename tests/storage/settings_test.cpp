/*
 * Exercises settings storage at two levels: a repository that keeps the whole record as one JSON
 * value under kConfigKey, and a service that loads that record when built, answers from memory and
 * saves its changes back. Tests reach past both layers through db_ to plant raw text, read the
 * stored bytes or close the store to force failures. What separates the layers matters here: the
 * repository reports a value it cannot decode, while the service falls back to defaults. Building
 * a second service over the same repository stands for a restart, so whatever it sees must have
 * been stored.
 */
#include <gtest/gtest.h>

#include <cmath>
#include <memory>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "runtime/clock.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "support/temp_dir.h"

namespace pelora {
namespace {

using foundation::SettingsDocument;
using nlohmann::json;
using storage::ConfigRepo;
using storage::kConfigKey;
using storage::ConfigService;

// gtest builds a new fixture object for each test, so no stored record carries over from one to
// the next. Members are destroyed in reverse order, which lets go of repo_ and db_ before the
// folder object that holds their files.
class SettingsTest : public ::testing::Test {
 protected:
  // A fatal failure here makes gtest skip the test body, so the tests can use db_ and repo_
  // without checking them.
  void SetUp() override {
    auto db = storage::DB::NewDB((tmp_ / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    // The store is shared with the repository, so a test that writes to or closes db_ changes what
    // the repository sees.
    db_ = std::move(*db);
    repo_ = std::make_shared<ConfigRepo>(db_);
  }

  // All services made in one test share the repository and clock_, so advancing the clock also
  // affects services already built.
  std::unique_ptr<ConfigService> newService() { return std::make_unique<ConfigService>(repo_, nullptr, clock_); }

  // Parses the stored text itself, bypassing the repository's decoding, so a test can tell what
  // was written from what a load fills in. Text that is not JSON makes the parse throw, so call it
  // where a valid document is expected.
  json stored() {
    auto v = db_->Get(kConfigKey);
    // A missing key becomes a JSON null, which is not the same as an empty document.
    if (!v) return nullptr;
    return json::parse(*v);
  }

  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<ConfigRepo> repo_;
};

// ---- Repository ----

TEST_F(SettingsTest, RepoLoadsDefaultsFromAnEmptyStoreWithoutWriting) {
  auto c = repo_->Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(*c, foundation::NewDefaultAppConfig());
  // The defaults start at version 1, below the current 5, so a fresh install still goes through
  // migration.
  EXPECT_EQ(c->ConfigVersion, 1);
  EXPECT_FALSE(db_->Get(kConfigKey)) << "nothing is written";
}

// Defaults stand in for a missing document, not for missing fields. With just thread_count stored,
// Desktop reads false and the version 0, although the default record has true and 1. A field newly
// added to the record therefore reads as zero from older documents unless a migration or a getter
// fills it.
TEST_F(SettingsTest, RepoDecodesOntoAZeroRecord) {
  ASSERT_TRUE(db_->Set(kConfigKey, R"({"thread_count":8})"));
  auto c = repo_->Load();
  ASSERT_TRUE(c);
  EXPECT_EQ(c->ThreadCount, 8);
  EXPECT_FALSE(c->IndexPaths.Desktop);
  EXPECT_FALSE(c->IndexPaths.Videos);
  EXPECT_EQ(c->IndexStrategy, "");
  EXPECT_EQ(c->HybridSearch, foundation::HybridConfig{});
  EXPECT_EQ(c->ConfigVersion, 0);
}

TEST_F(SettingsTest, RepoUndecodableValueFailsWithCode4) {
  ASSERT_TRUE(db_->Set(kConfigKey, "not json at all"));
  auto c = repo_->Load();
  ASSERT_FALSE(c);
  // rfind with position 0 can match at the very start alone, so a result of 0 means the message
  // begins with this prefix.
  EXPECT_EQ(c.error().Text().rfind("unmarshal config: ", 0), 0u) << c.error().Text();
  EXPECT_EQ(foundation::GetCode(c.error()), foundation::CodeDatabaseError);
  auto g = repo_->Get("first_run");
  ASSERT_FALSE(g);
  EXPECT_EQ(g.error().Text(), c.error().Text());
  // Set changes one field of the loaded record, so it has to fail when the load fails; starting
  // from defaults instead would overwrite the user's text.
  EXPECT_FALSE(repo_->Set("first_run", false));
  EXPECT_EQ(db_->Get(kConfigKey).value(), "not json at all") << "left untouched";
}

TEST_F(SettingsTest, RepoGetAndSetOfTheEightKeys) {
  // The repository knows fewer keys than the service, which does answer close_behavior. Reading
  // such a key here is an error, while setting it further down succeeds and changes nothing.
  auto close = repo_->Get("close_behavior");
  ASSERT_FALSE(close);
  EXPECT_EQ(close.error().Text(), "config key not found: close_behavior");
  EXPECT_EQ(foundation::GetCode(close.error()), foundation::CodeFileNotFound);

  // With nothing stored yet, Set starts from the defaults and writes the full record, not just the
  // one field.
  ASSERT_TRUE(repo_->Set("watcher_interval", 10));
  SettingsDocument want = foundation::NewDefaultAppConfig();
  want.WatcherInterval = 10;
  EXPECT_EQ(repo_->Load().value(), want) << "the default record with the interval written";

  // A value of another type, or another key: unchanged, written back, no error.
  ASSERT_TRUE(repo_->Set("watcher_interval", "20"));
  ASSERT_TRUE(repo_->Set("watcher_interval", 20.0));
  ASSERT_TRUE(repo_->Set("close_behavior", "tray"));
  EXPECT_EQ(repo_->Load().value(), want);

  ASSERT_TRUE(repo_->Set("watcher_paths", json::array({"D:\\a", "E:\\b"})));
  ASSERT_TRUE(repo_->Set("database", json{{"path", "/x"}, {"cache_size", 8}}));
  EXPECT_EQ(repo_->Get("watcher_paths").value().dump(), R"(["D:\\a","E:\\b"])");
  // Compared as text because member order counts: a plain nlohmann json object sorts its keys and
  // would put cache_size first, so the returned value must keep the order in which the fields were
  // written.
  EXPECT_EQ(repo_->Get("database").value().dump(), R"({"path":"/x","cache_size":8})");
  // Still 10, since neither the string "20" nor the floating-point 20.0 counts as an integer.
  EXPECT_EQ(repo_->Get("watcher_interval").value(), 10);
  EXPECT_EQ(repo_->Get("first_run").value(), true);
}

TEST_F(SettingsTest, RepoSaveFailures) {
  SettingsDocument c = foundation::NewDefaultAppConfig();
  // The JSON library writes NaN as null without complaint, so the error expected below needs a
  // check of its own in the save path. Without it the number would be lost silently.
  c.HybridSearch.Alpha = std::nan("");
  auto st = repo_->Save(c);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "marshal config: json: NaN is not a number JSON can hold");
  EXPECT_EQ(foundation::GetCode(st.error()), foundation::CodeDatabaseError);

  ASSERT_TRUE(db_->Close());
  st = repo_->Save(foundation::NewDefaultAppConfig());
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "set config: database: closed");
  EXPECT_EQ(foundation::GetCode(st.error()), foundation::CodeDatabaseError);
  // A store that cannot be read gives defaults, whereas a value that is read but cannot be decoded
  // gives an error. Callers of Load thus can't take success as proof that the store works.
  EXPECT_EQ(repo_->Load().value(), foundation::NewDefaultAppConfig()) << "an unreadable store gives the defaults";
}

// ---- Service ----

TEST_F(SettingsTest, FreshInstallStoresEveryDefaultAtVersion5) {
  auto svc = newService();
  EXPECT_FALSE(db_->Get(kConfigKey)) << "loading writes nothing";
  svc->MigrateConfig();
  SettingsDocument want = foundation::NewDefaultAppConfig();
  want.ConfigVersion = 5;
  EXPECT_EQ(repo_->Load().value(), want);
  const json doc = stored();
  // Empty lists are stored as [] and not null, so readers of the document can iterate over them
  // directly.
  EXPECT_EQ(doc["index_paths"]["custom"], json::array());
  EXPECT_EQ(doc["watcher_paths"], json::array());
  EXPECT_EQ(doc["hybrid_search"]["semantic_wait_ms"], 0);
  EXPECT_EQ(doc["nova_background"], "");
  EXPECT_EQ(svc->GetAll(), want);
}

TEST_F(SettingsTest, MigrationFromAnOldDocument) {
  SettingsDocument old = foundation::NewDefaultAppConfig();
  // Version 0 makes all the steps due. The fields below are set away from the values the migration
  // gives them, so a step that did not run would show.
  old.ConfigVersion = 0;
  old.WatcherEnabled = true;
  old.Stream.EnableStreamV2 = true;
  old.Stream.MaxToolRounds = 30;
  old.HybridSearch.MinSemanticQueryLen = 5;
  old.HybridSearch.FilenameTierGamma = 0;
  old.HybridSearch.SemanticRelativeRatio = -1;
  old.HybridSearch.ExactHitFastReturn = false;
  old.HybridSearch.RelevanceGateScore = 0;
  ASSERT_TRUE(repo_->Save(old));

  // Built after the save, because the service takes its copy of the record when it is constructed.
  auto svc = newService();
  svc->MigrateConfig();
  const SettingsDocument c = svc->GetAll();
  EXPECT_EQ(c.ConfigVersion, 5);
  EXPECT_FALSE(c.WatcherEnabled);
  EXPECT_EQ(c.Stream, foundation::DefaultStreamConfig());
  EXPECT_EQ(c.HybridSearch.MinSemanticQueryLen, 2);
  EXPECT_EQ(c.HybridSearch.FilenameTierGamma, 0.2);
  // Migration replaces the stored -1 with 0.85, while GetHybridConfig reads a negative ratio as 0.
  // After migrating, the old negative value no longer has that meaning.
  EXPECT_EQ(c.HybridSearch.SemanticRelativeRatio, 0.85);
  EXPECT_TRUE(c.HybridSearch.ExactHitFastReturn);
  EXPECT_EQ(c.HybridSearch.RelevanceGateScore, 0.6);
  EXPECT_EQ(repo_->Load().value(), c) << "saved";
}

TEST_F(SettingsTest, MigrationStepsRunOnlyWhenDue) {
  // The values 5 and 30 differ from the defaults 2 and 8, so an earlier step run again by mistake
  // would be noticed. The version must still climb from 3 to 5.
  SettingsDocument v3 = foundation::NewDefaultAppConfig();
  v3.ConfigVersion = 3;
  v3.WatcherEnabled = true;
  v3.HybridSearch.MinSemanticQueryLen = 5;
  v3.Stream.MaxToolRounds = 30;
  ASSERT_TRUE(repo_->Save(v3));
  auto svc = newService();
  svc->MigrateConfig();
  EXPECT_EQ(svc->GetAll().HybridSearch.MinSemanticQueryLen, 5) << "step 3 is past";
  EXPECT_EQ(svc->GetAll().Stream.MaxToolRounds, 30);
  EXPECT_TRUE(svc->GetAll().WatcherEnabled);
  EXPECT_EQ(svc->GetAll().ConfigVersion, 5);

  // At version 5 nothing is touched or saved: the stored bytes stay as they are.
  const std::string raw = R"({"config_version":5,"thread_count":3,"extra":"kept"})";
  // Raw text with an unknown member and most fields absent: saving a decoded record would write
  // out the absent fields, so comparing the bytes reveals even a save that changes no setting.
  ASSERT_TRUE(db_->Set(kConfigKey, raw));
  // The first service still holds the version 3 record in memory, so a new one is needed to load
  // the text just planted.
  auto svc5 = newService();
  svc5->MigrateConfig();
  EXPECT_EQ(db_->Get(kConfigKey).value(), raw);
}

TEST_F(SettingsTest, UndecodableDocumentStartsFromDefaultsWithoutSaving) {
  ASSERT_TRUE(db_->Set(kConfigKey, "{broken"));
  auto svc = newService();
  // The service hides the decode error that the repository's Load reports. Because loading does
  // not save, the broken text stays in the store.
  EXPECT_EQ(svc->GetAll(), foundation::NewDefaultAppConfig());
  EXPECT_EQ(db_->Get(kConfigKey).value(), "{broken");
}

TEST_F(SettingsTest, GetOfEveryKey) {
  auto svc = newService();
  // Expected values are JSON text, which also pins types and member order: 5 and 5.0 compare equal
  // as JSON numbers but print differently. A null answer does not prove that a key is unknown, as
  // search_heat is part of the stored record and yet answers null here.
  const std::pair<const char*, const char*> cases[] = {
      {"first_run", "true"},
      {"index_paths", R"({"desktop":true,"documents":true,"pictures":true,"videos":true,"custom":[]})"},
      {"index_strategy", R"("parallel")"},
      {"thread_count", "4"},
      {"database", R"({"path":"./data","cache_size":64})"},
      {"watcher_enabled", "false"},
      {"watcher_interval", "5"},
      {"watcher_paths", "[]"},
      {"watcher_excludes", "[]"},
      {"auto_analyze", "false"},
      {"index_checkpoint_path", R"("")"},
      {"index_checkpoint_count", "0"},
      {"config_version", "1"},
      {"close_behavior", R"("")"},
      {"nova_background", R"("")"},
      {"ai_consent", "null"},
      {"search_heat", "null"},
      {"no_such_key", "null"},
  };
  for (const auto& [key, want] : cases) {
    auto v = svc->Get(key);
    ASSERT_TRUE(v) << key;
    EXPECT_EQ(v->dump(), want) << key;
  }
  EXPECT_EQ(svc->Get("stream").value()["max_tool_rounds"], 8);
  EXPECT_EQ(svc->Get("notify").value()["daily_cap_per_plugin"], 200);
  EXPECT_EQ(svc->Get("hybrid_search").value()["fusion_mode"], "rrf");
}

TEST_F(SettingsTest, TypedSetTable) {
  // Rows run in order against one service, so a refused row expects what an earlier row left
  // behind: thread_count is set to 8, then 9.0 and "9" are refused and it stays 8. Moving or
  // removing a row can break the ones after it.
  struct Case {
    const char* key;
    json value;
    bool ok;
    const char* want;  // Get(key) afterwards
  };
  // Accepted values may be altered on the way in. "minimize" becomes the empty string, and the 3
  // and null among the watcher paths are dropped. An object replaces the old one instead of
  // merging: index_paths with just desktop resets the other folders to false and custom to null.
  // For notify, absent switches, quiet hours and the daily cap get defaults, but absent flags such
  // as native_enabled become false.
  const Case cases[] = {
      {"first_run", false, true, "false"},
      {"first_run", "false", false, "false"},
      {"thread_count", 8, true, "8"},
      {"thread_count", 9.0, false, "8"},
      {"thread_count", "9", false, "8"},
      {"watcher_interval", 30, true, "30"},
      {"index_strategy", "serial", true, R"("serial")"},
      {"index_strategy", 1, false, R"("serial")"},
      {"close_behavior", "tray", true, R"("tray")"},
      {"close_behavior", "exit", true, R"("exit")"},
      {"close_behavior", "minimize", true, R"("")"},
      {"close_behavior", true, false, R"("")"},
      {"watcher_paths", json::array({"D:\\a", 3, "E:\\b", nullptr}), true, R"(["D:\\a","E:\\b"])"},
      {"watcher_paths", "D:\\a", false, R"(["D:\\a","E:\\b"])"},
      {"watcher_excludes", json::array(), true, "[]"},
      {"auto_analyze", true, true, "true"},
      {"index_checkpoint_path", "C:\\x", true, R"("C:\\x")"},
      {"index_checkpoint_count", 42, true, "42"},
      {"config_version", 7, true, "7"},
      {"nova_background", "nova-ocean", true, R"("nova-ocean")"},
      {"nova_background", json::object(), false, R"("nova-ocean")"},
      {"database", json{{"path", "/data"}, {"cache_size", 32}}, true, R"({"path":"/data","cache_size":32})"},
      {"database", json{{"cache_size", "big"}}, false, R"({"path":"/data","cache_size":32})"},
      {"index_paths", json{{"desktop", true}}, true,
       R"({"desktop":true,"documents":false,"pictures":false,"videos":false,"custom":null})"},
      {"stream", json{{"max_tool_rounds", 3}}, true,
       R"({"enable_perf_v2":false,"enable_stream_v2":false,"enable_rag_cache":false,"enable_search_cache":false,)"
       R"("max_tool_rounds":3,"context_window_rounds":0,"http_pool_size":0,"http_idle_timeout":0,)"
       R"("search_cache_ttl_min":0,"search_cache_capacity":0})"},
      {"notify", json{{"master_enabled", false}, {"source_switches", {{"plugin", false}}}}, true,
       R"({"initialized":true,"master_enabled":false,"native_enabled":false,)"
       R"("source_switches":{"official":true,"plugin":false,"system":true,"todo":true},)"
       R"("quiet_hours":{"enabled":false,"start":"22:00","end":"08:00","allow_strong":false},)"
       R"("progress_enabled":false,"daily_cap_per_plugin":200})"},
  };
  auto svc = newService();
  for (const auto& c : cases) {
    auto st = svc->Set(c.key, c.value);
    EXPECT_EQ(st.has_value(), c.ok) << c.key << " " << c.value.dump();
    if (!st) {
      EXPECT_EQ(foundation::GetCode(st.error()), foundation::CodeInvalidParam) << c.key;
    }
    // Checked after refused rows as well, since a refusal must leave the previous value in place.
    EXPECT_EQ(svc->Get(c.key).value().dump(), c.want) << c.key << " " << c.value.dump();
  }
  // What was taken is stored and survives a restart.
  auto again = newService();
  // The second service has nothing but the store to load from, so equality shows that the accepted
  // rows were saved.
  EXPECT_EQ(again->GetAll(), svc->GetAll());
  EXPECT_EQ(again->Get("nova_background").value(), "nova-ocean");
}

TEST_F(SettingsTest, UnknownKeyIsAnErrorAndSavesNothing) {
  auto svc = newService();
  auto st = svc->Set("no_such_key", true);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "unknown setting: no_such_key");
  EXPECT_EQ(foundation::GetCode(st.error()), foundation::CodeInvalidParam);
  // Loading writes nothing, so a missing key proves that the refused change did not trigger a
  // save.
  EXPECT_FALSE(db_->Get(kConfigKey));
  auto wrong = svc->Set("thread_count", 8.0);
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "setting thread_count takes an integer");
  EXPECT_FALSE(db_->Get(kConfigKey));
}

TEST_F(SettingsTest, HybridDefaultsAreFilledOnTheCopyOnly) {
  auto svc = newService();
  // Zero and negative mean different things in this record. Zero or empty stands for unset and
  // takes a default, as with the length (0 to 2) and the gate score (0 to 0.6); a negative gamma
  // or ratio asks for a real zero, so -1 and -0.5 both read back as 0.
  foundation::HybridConfig h{};
  h.FilenameTierGamma = -1;
  h.SemanticRelativeRatio = -0.5;
  h.TopK = 3;
  ASSERT_TRUE(svc->SetHybridConfig(h));
  const auto filled = svc->GetHybridConfig();
  EXPECT_EQ(filled.FusionMode, "rrf");
  EXPECT_EQ(filled.MinSemanticQueryLen, 2);
  EXPECT_EQ(filled.FilenameTierGamma, 0);
  EXPECT_EQ(filled.SemanticRelativeRatio, 0);
  EXPECT_EQ(filled.RelevanceGateScore, 0.6);
  EXPECT_EQ(filled.TopK, 3);
  EXPECT_EQ(svc->Get("hybrid_search").value()["fusion_mode"], "") << "the stored value is unchanged";
  // Keeping -1 in the store preserves that distinction; writing back the filled 0 would make the
  // next read take it for unset.
  EXPECT_EQ(stored()["hybrid_search"]["filename_tier_gamma"], -1);
}

TEST_F(SettingsTest, ConsentTimesAreStored) {
  auto svc = newService();
  EXPECT_EQ(svc->GetPrivacyPolicyVersion(), "");
  EXPECT_FALSE(svc->IsPrivacyDeclined());

  ASSERT_TRUE(svc->MarkPrivacyDeclined());
  EXPECT_TRUE(svc->IsPrivacyDeclined());
  EXPECT_EQ(svc->GetPrivacyPolicyVersion(), "");

  // Moves time on from the decline, so the consent times checked later cannot match the earlier
  // moment by accident.
  clock_.Advance(std::chrono::seconds(5));
  // An empty version is accepted and recorded as "1.0", so that an empty stored version can keep
  // meaning that no consent was given.
  ASSERT_TRUE(svc->ConsentGlobalPrivacy(""));
  EXPECT_EQ(svc->GetPrivacyPolicyVersion(), "1.0");
  EXPECT_FALSE(svc->IsPrivacyDeclined()) << "accepting clears the decline";
  ASSERT_TRUE(svc->ConsentGlobalPrivacy("2.1"));
  EXPECT_EQ(svc->GetPrivacyPolicyVersion(), "2.1");

  EXPECT_FALSE(svc->IsPrivacyFeatureConsented("ai"));
  ASSERT_TRUE(svc->ConsentPrivacyFeature("ai"));
  ASSERT_TRUE(svc->ConsentPrivacyFeature("store"));
  EXPECT_TRUE(svc->IsPrivacyFeatureConsented("ai"));
  EXPECT_TRUE(svc->IsPrivacyFeatureConsented("store"));
  EXPECT_FALSE(svc->IsPrivacyFeatureConsented("market"));

  auto unknown = svc->ConsentPrivacyFeature("market");
  ASSERT_FALSE(unknown);
  EXPECT_EQ(unknown.error().Text(), "未知的授权类型: market");
  // This error carries no code of its own, unlike the CodeInvalidParam that Set gives for an
  // unknown key.
  EXPECT_FALSE(foundation::HasExplicitCode(unknown.error()));

  const json doc = stored();
  // The clock has not moved since the first consent, so one reading serves for all three times. A
  // time of 0 means that the event is not in force.
  const int64_t now = clock_.NowUnixMillis();
  EXPECT_EQ(doc["privacy_policy_version"], "2.1");
  EXPECT_EQ(doc["privacy_global_consented_at"], now);
  EXPECT_EQ(doc["privacy_ai_consented_at"], now);
  EXPECT_EQ(doc["privacy_store_consented_at"], now);
  EXPECT_EQ(doc["privacy_declined_at"], 0);

  auto again = newService();
  EXPECT_TRUE(again->IsPrivacyFeatureConsented("store"));
  EXPECT_EQ(again->GetPrivacyPolicyVersion(), "2.1");

  // Declining after consent withdraws it: the bound index and watcher facades refuse again and the
  // next start waits for consent.
  ASSERT_TRUE(svc->MarkPrivacyDeclined());
  // Declining undoes both halves of the global consent, the version and its time, but leaves the
  // times of single features alone.
  EXPECT_EQ(svc->GetPrivacyPolicyVersion(), "");
  EXPECT_EQ(stored()["privacy_global_consented_at"], 0);
  EXPECT_TRUE(svc->IsPrivacyFeatureConsented("ai")) << "feature consents are the user's own choices";
  EXPECT_TRUE(newService()->IsPrivacyDeclined());
}

TEST_F(SettingsTest, HeatSwitchNormalisesAndCallsTheEnabler) {
  SettingsDocument c = foundation::NewDefaultAppConfig();
  // One value out of range and one within it: K must go from 0 to 10 while 0.7 survives, which
  // shows that normalising works field by field and does not reset the whole group.
  c.SearchHeat.K = 0;
  c.SearchHeat.HotQuantile = 0.7;
  ASSERT_TRUE(repo_->Save(c));
  auto svc = newService();
  int calls = 0;
  // The callback holds a reference to calls, so the counter has to outlive any switching on the
  // service.
  svc->SetHeatEnabler([&] { ++calls; });

  ASSERT_TRUE(svc->SetHeatEnabled(false));
  EXPECT_EQ(calls, 0);
  EXPECT_FALSE(svc->GetHeatEnabled());

  ASSERT_TRUE(svc->SetHeatEnabled(true));
  EXPECT_EQ(calls, 1);
  EXPECT_TRUE(svc->GetHeatEnabled());
  EXPECT_EQ(stored()["search_heat"]["k"], 10) << "out-of-range values written back as defaults";
  EXPECT_EQ(stored()["search_heat"]["hot_quantile"], 0.7);

  ASSERT_TRUE(svc->SetHeatEnabled(true));
  EXPECT_EQ(calls, 2) << "called also when heat was on already";
}

TEST_F(SettingsTest, SwitchesAndNotifySettings) {
  auto svc = newService();
  ASSERT_TRUE(svc->SetAIConsent(true));
  ASSERT_TRUE(svc->SetBriefingEnabled(true));
  EXPECT_TRUE(svc->GetAIConsent());
  EXPECT_TRUE(svc->GetBriefingEnabled());
  EXPECT_TRUE(svc->GetBool("first_run", false));
  // ai_consent was set to true above, yet GetBool returns whatever fallback it is given. Asking
  // with both fallbacks proves that the stored value is not consulted; GetAIConsent is the way to
  // read it.
  EXPECT_TRUE(svc->GetBool("ai_consent", true)) << "other keys answer the fallback";
  EXPECT_FALSE(svc->GetBool("ai_consent", false));

  foundation::NotifySettings n{};
  n.DailyCapPerPlugin = -1;
  ASSERT_TRUE(svc->SetNotifySettings(n));
  const auto got = svc->GetNotifySettings();
  EXPECT_TRUE(got.Initialized);
  EXPECT_FALSE(got.MasterEnabled);
  // A cap of -1 is replaced by 200, and the absent source switches are filled in with four
  // entries, while the explicit false of MasterEnabled is kept.
  EXPECT_EQ(got.DailyCapPerPlugin, 200);
  EXPECT_EQ(got.SourceSwitches->size(), 4u);
  EXPECT_EQ(svc->GetStreamConfig(), foundation::DefaultStreamConfig());

  SettingsDocument copy = svc->GetAll();
  copy.ThreadCount = 99;
  EXPECT_EQ(svc->GetAll().ThreadCount, 4) << "GetAll hands out a copy";
}

TEST_F(SettingsTest, FailedSaveKeepsTheChangeInMemory) {
  auto svc = newService();
  ASSERT_TRUE(db_->Close());
  auto st = svc->Set("thread_count", 12);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "set config: database: closed");
  EXPECT_EQ(foundation::GetCode(st.error()), foundation::CodeDatabaseError);
  // Set changes memory before saving and does not roll back, so a caller that gets an error still
  // sees 12 until the service is rebuilt from the store.
  EXPECT_EQ(svc->Get("thread_count").value(), 12);
  svc->MigrateConfig();  // save failures are ignored
  EXPECT_EQ(svc->GetAll().ConfigVersion, 5);
}

TEST_F(SettingsTest, ConcurrentReadersAndWriters) {
  auto svc = newService();
  std::vector<std::jthread> threads;
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20; ++i) {
        // The ranges do not overlap (0 to 19, 100 to 119 and so on up to 319), so the final value
        // identifies one single write. An ASSERT inside the lambda ends just that thread's work,
        // not the test.
        ASSERT_TRUE(svc->Set("watcher_interval", t * 100 + i));
        (void)svc->GetHybridConfig();
        (void)svc->GetAll();
      }
    });
  }
  // Destroying a jthread joins it, so all writes are finished before the comparison.
  threads.clear();
  // Holds only if changes reach the store in the order they are made in memory. Were a save to run
  // outside the lock that guards the change, an older record could land last and the two would
  // differ.
  EXPECT_EQ(repo_->Load().value(), svc->GetAll());
}

}  // namespace
}  // namespace pelora
