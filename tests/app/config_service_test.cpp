// The bound configuration service over a real settings store (RocksDB), a real AppConfigManager on a
// temporary app_config.json, the scripted plugin host recording the reload notices, and
// tools/fake_provider for the connection tests.
#include "app/config_service.h"

#include <cstdlib>
#include <filesystem>
#include <future>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/service/settings_service.h"
#include "support/fake_plugin_host.h"
#include "support/fake_provider_process.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::FakePluginHost;
using testing::FakeProviderProcess;
using testing::ReadFile;
using testing::TempDir;

constexpr char kReload[] = R"({"action":"reload"})";
constexpr char kHook[] = "vector.llm_config";
// Long enough to be masked as its first and last four characters, sk-l****0123, and distinctive
// enough that a search of the config file, the log or a JSON reply shows whether it was written
// out in full.
constexpr char kKey[] = "sk-live-abcdefghijklmnopqrstuvwxyz0123";  // 38 bytes

// One service over shared collaborators. A test changes state through svc_, then looks at models_,
// the recorded hook calls, the config file or the log to see what the change left behind. A second
// service from Make works on the same store, manager and host, so its effects show up in the same
// places.
class ConfigServiceTest : public ::testing::Test {
 protected:
  // The key file variable is set before any component is built, so that it already points into
  // tmp_ when the store and the manager start. A failed ASSERT in here makes GoogleTest skip the
  // test body but still run TearDown.
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
    fs::create_directories(tmp_ / "data");
    auto db = storage::DB::NewDB((tmp_ / "data" / "pebble.db").string());
    ASSERT_TRUE(db) << db.error().Text();
    // The opened database moves out of the result into shared ownership, because the repository
    // built below holds it as well as the fixture.
    db_ = std::shared_ptr<storage::DB>(std::move(*db));
    logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    settings_ = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db_), logger_);
    models_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_);
    ASSERT_TRUE(models_->Load());
    // The plugin's default answer has to be in place before the first change is made. Tests that
    // need a failing or hanging plugin call Always again for the same hook.
    host_->Always(kHook, "{}");
    svc_ = Make();
  }
  // The environment belongs to the whole process, so the variable is removed here; otherwise a
  // later test would inherit a path into a deleted directory.
  void TearDown() override { ::unsetenv("PELORA_SECRET_KEY_FILE"); }

  // Each flag leaves one collaborator out: with_models false gives a service without a
  // configuration manager, with_host false one without a hook function. The remaining parts are
  // shared with svc_, not copied.
  std::shared_ptr<ConfigService> Make(bool with_models = true, bool with_host = true) {
    ConfigServiceParts p;
    p.settings = settings_;
    if (with_models) p.models = models_;
    p.logger = logger_;
    if (with_host) {
      // The lambda captures its own copy of the host pointer instead of the fixture, so the hook
      // stays valid for as long as the service holds it.
      p.hooks = [host = host_](const Context& ctx, std::string_view e, std::string_view b) -> std::optional<std::string> {
        return host->TriggerHookContext(ctx, e, b);
      };
    }
    p.probe.timeout = seconds(30);
    return std::make_shared<ConfigService>(std::move(p));
  }
  // Joins the text of every regular file below the log directory, so callers need not know how log
  // files are named or split. Iteration order is unspecified, so the result suits substring
  // searches only. The existence check matters because the iterator throws on a missing directory.
  std::string Log() {
    std::string out;
    if (!fs::exists(tmp_ / "logs")) return out;
    for (const auto& e : fs::recursive_directory_iterator(tmp_ / "logs")) {
      if (e.is_regular_file()) out += ReadFile(e.path());
    }
    return out;
  }
  std::string File() { return ReadFile(tmp_ / "app_config.json"); }
  // Counts hook calls that reached the host, whatever it answered. A notice answered with an error
  // or left hanging still counts, and so do those of another service made with the host.
  int Notices() { return host_->CallCount(kHook); }
  // Saves a chat model and returns the stored item. It returns a value, so it cannot use ASSERT; a
  // refused save is recorded as a test failure and yields an empty item, whose ID is empty too.
  // The error text is read only when the expectation fails.
  LLMSettingItem Add(const std::string& provider, const std::string& key, const std::string& base = "",
                     const std::string& model = "m1", const std::string& id = "") {
    auto r = svc_->SaveLLMSetting(id, "", provider, key, base, model, {});
    EXPECT_TRUE(r) << r.error().Text();
    return r ? *r : LLMSettingItem{};
  }

  // Declared first and so destroyed last: the database, the logger and the services that have
  // files in this directory are released before it goes.
  TempDir tmp_;
  std::shared_ptr<storage::DB> db_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<storage::ConfigService> settings_;
  std::shared_ptr<foundation::AppConfigManager> models_;
  std::shared_ptr<FakePluginHost> host_ = std::make_shared<FakePluginHost>();
  std::shared_ptr<ConfigService> svc_;
};

// ---- settings document ----

TEST_F(ConfigServiceTest, SetAndGetFollowTheSettingsTable) {
  // The rows run in order against one store, so a row may depend on the one before. "minimise" is
  // accepted but replaces the stored "tray" with an empty value, the number 3 is dropped from the
  // path list, and the refused string "false" leaves the earlier boolean in place.
  const struct {
    const char* key;
    json value;
    bool ok;
    json stored;  // what Get answers afterwards
  } cases[] = {
      {"nova_background", "aurora", true, "aurora"},
      {"close_behavior", "tray", true, "tray"},
      {"close_behavior", "minimise", true, ""},
      {"watcher_paths", json::array({"/a", "/b", 3}), true, json::array({"/a", "/b"})},
      {"watcher_enabled", false, true, false},
      {"watcher_enabled", "false", false, false},
      {"no_such_key", true, false, nullptr},
  };
  for (const auto& c : cases) {
    auto st = svc_->Set(c.key, c.value);
    EXPECT_EQ(st.has_value(), c.ok) << c.key << " " << c.value.dump();
    if (!st) {
      EXPECT_EQ(st.error().Code(), 2) << c.key;
    }
    // Get must succeed even for a key that Set refused as unknown; the answer is then a JSON null,
    // not an error.
    auto got = svc_->Get(c.key);
    ASSERT_TRUE(got) << c.key;
    // Parsing the dumped text again compares JSON values, so the type counts as well: a stored
    // false is not equal to the string "false".
    EXPECT_EQ(json::parse(got->dump()), c.stored) << c.key << " " << c.value.dump();
  }
  EXPECT_EQ(svc_->GetVersion(), "v0.9.48");
}

TEST_F(ConfigServiceTest, BoundCallsCarryAnyJsonValueAndAnswerNullForUnknownKeys) {
  // Bound methods take their arguments as the text of a JSON array and answer with JSON text. That
  // is why the version comes back with its quotes and a successful Set, which has no value to
  // return, answers null.
  BoundService b = BindConfigService(svc_);
  EXPECT_EQ(*b.Methods.at("GetVersion")(""), R"("v0.9.48")");
  EXPECT_EQ(*b.Methods.at("Set")(R"(["watcher_excludes", ["x", 1, "y"]])"), "null");
  EXPECT_EQ(*b.Methods.at("Get")(R"(["watcher_excludes"])"), R"(["x","y"])");
  EXPECT_EQ(*b.Methods.at("Get")(R"(["nope"])"), "null");
  auto refused = b.Methods.at("Set")(R"(["first_run", "yes"])");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Code(), 2);
}

TEST_F(ConfigServiceTest, SwitchingHeatOnRunsTheKernelsEnabler) {
  int started = 0;
  // The callback counts into a local variable while settings_ outlives the test body, so heat must
  // not be switched on after this test returns.
  settings_->SetHeatEnabler([&] { ++started; });
  ASSERT_TRUE(svc_->SetHeatEnabled(false));
  EXPECT_FALSE(svc_->GetHeatEnabled());
  EXPECT_EQ(started, 0);
  ASSERT_TRUE(svc_->SetHeatEnabled(true));
  EXPECT_TRUE(svc_->GetHeatEnabled());
  EXPECT_EQ(started, 1);
}

// ---- chat models ----

TEST_F(ConfigServiceTest, TheFormCheckRefusesBeforeAnythingIsStored) {
  const struct {
    const char* provider;
    const char* base;
    const char* model;
    const char* error;  // "" accepted
  } cases[] = {
      {"  ", "", "", "请选择模型服务商"},
      {"custom", " ", "m", "自定义服务商需要填写 API 地址"},
      {"custom", " https://x.example/v1", "m", "API 地址需以 http:// 或 https:// 开头"},
      {"custom", "HTTPS://x.example/v1", "m", "API 地址需以 http:// 或 https:// 开头"},
      {"custom", "https://x.example/v1", " ", "自定义服务商需要填写模型 ID"},
      {"custom", "https://x.example/v1", "m", ""},
      {"deepseek", "", "", ""},
  };
  for (const auto& c : cases) {
    auto st = validateLLMForm(c.provider, c.base, c.model);
    EXPECT_EQ(st ? "" : st.error().Text(), c.error) << c.provider << "|" << c.base;
  }
  // The save runs the same check first, so a single leading space in the address leaves no entry
  // in the list and sends no notice.
  auto r = svc_->SaveLLMSetting("", "", "custom", kKey, " https://x.example/v1", "m", {});
  ASSERT_FALSE(r);
  EXPECT_TRUE(svc_->ListLLMSettings().empty());
  EXPECT_EQ(Notices(), 0);
}

// The key is trimmed before its length is judged. Up to 15 characters give only "****", so a short
// key reveals nothing; from 16 on, the first and last four are shown. The last row is 20
// characters long, 16 after trimming, and becomes 1234****cdef.
TEST_F(ConfigServiceTest, KeysAreMaskedByLength) {
  const struct {
    std::string key;
    std::string masked;
  } cases[] = {
      {"", ""},
      {"   ", ""},
      {"12345678", "****"},
      {"123456789012345", "****"},
      {"1234567890123456", "1234****3456"},
      {std::string("sk-0") + std::string(32, 'x') + "WXYZ", "sk-0****WXYZ"},
      {"  1234567890abcdef  ", "1234****cdef"},
  };
  for (const auto& c : cases) EXPECT_EQ(maskLLMSecret(c.key), c.masked) << c.key.size();
}

// Follows one configuration through adding, updating, choosing a default and deleting, and counts
// notices on the way, so inserting a step means adjusting the later totals.
TEST_F(ConfigServiceTest, ChatModelsAreStoredProtectedListedMaskedAndAnnounced) {
  EXPECT_TRUE(svc_->ListLLMSettings().empty());
  // With an empty model the entry is named after its provider alone; with a model the name joins
  // both, as in "acme · m1" below.
  auto first = Add("deepseek", kKey, "", "");
  EXPECT_EQ(first.ProviderName, "DeepSeek");
  EXPECT_EQ(first.Name, "DeepSeek");
  EXPECT_EQ(first.BaseURL, "");  // a chat entry is not filled from its provider row
  EXPECT_TRUE(first.HasAPIKey);
  EXPECT_EQ(first.APIKeyMasked, "sk-l****0123");
  EXPECT_TRUE(first.IsDefault);

  // An empty key keeps the stored one; an unknown id adds a new entry under a new id.
  auto updated = svc_->SaveLLMSetting(first.ID, "主力", "deepseek", "", "", "deepseek-v4-pro", {});
  ASSERT_TRUE(updated);
  EXPECT_TRUE(updated->HasAPIKey);
  EXPECT_EQ(updated->APIKeyMasked, "sk-l****0123");
  auto second = Add("custom", "sk-second-key-1234567890", "http://127.0.0.1:9/v1", "m2", "no-such-id");
  EXPECT_NE(second.ID, "no-such-id");
  EXPECT_FALSE(second.IsDefault);
  EXPECT_EQ(second.ProviderName, "自定义 (OpenAI 兼容)");

  // The empty key that was fine for the update above is refused here, because without an existing
  // entry there is no stored key to keep.
  auto missing = svc_->SaveLLMSetting("", "", "deepseek", "", "", "", {});
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "新增模型配置必须提供 API Key");
  EXPECT_EQ(Notices(), 3);

  // Default, fail-over, deletion.
  EXPECT_EQ(svc_->SetDefaultLLMSetting("nope").error().Text(), "大模型配置不存在");
  EXPECT_EQ(Notices(), 3);
  // An empty id is accepted and counts as a successful change with its own notice, unlike the
  // unknown id just refused.
  ASSERT_TRUE(svc_->SetDefaultLLMSetting(""));
  ASSERT_TRUE(svc_->SetDefaultLLMSetting(second.ID));
  ASSERT_TRUE(svc_->SetAutoFailoverLLM(true));
  EXPECT_TRUE(svc_->GetAutoFailoverLLM());
  // Deleting an id that does not exist succeeds too, and is announced like a real deletion.
  ASSERT_TRUE(svc_->DeleteLLMSetting("unknown"));
  ASSERT_TRUE(svc_->DeleteLLMSetting(second.ID));
  auto list = svc_->ListLLMSettings();
  ASSERT_EQ(list.size(), 1u);  // after deleting the default, the first remaining entry is the default
  EXPECT_EQ(list[0].ID, first.ID);
  EXPECT_TRUE(list[0].IsDefault);
  EXPECT_EQ(list[0].Name, "主力");

  // A provider outside the table is named by its id.
  auto other = Add("acme", "sk-acme-0000000000000000");
  EXPECT_EQ(other.ProviderName, "acme");
  EXPECT_EQ(other.Name, "acme · m1");

  // Every successful change sent the same 19 bytes; nothing else did.
  auto bodies = host_->Calls(kHook);
  // Nine are three saves, two default changes, the fail-over switch, two deletions and the last
  // save. The save without a key and the default "nope" failed and sent nothing.
  EXPECT_EQ(bodies.size(), 9u);
  for (const auto& b : bodies) EXPECT_EQ(b, kReload);
  EXPECT_EQ(std::string(kReload).size(), 19u);

  const std::string file = File();
  // The key is stored in a marked, protected form, so the file must hold the prefix and must not
  // hold the plain text.
  EXPECT_NE(file.find("\"dpapi:"), std::string::npos);
  EXPECT_EQ(file.find(kKey), std::string::npos);
  const std::string log = Log();
  EXPECT_NE(log.find("[ConfigService] 已通知墨渊阁按最新大模型配置重建 LLM 客户端"), std::string::npos);
  EXPECT_EQ(log.find(kKey), std::string::npos);
  // Only the start of the second key is searched for, so a shortened copy of it in the log would
  // be found as well.
  EXPECT_EQ(log.find("sk-second-key"), std::string::npos);

  // The listed JSON never carries the key.
  BoundService b = BindConfigService(svc_);
  auto listed = b.Methods.at("ListLLMSettings")("");
  ASSERT_TRUE(listed);
  EXPECT_EQ(listed->find(kKey), std::string::npos);
  EXPECT_EQ(json::parse(*listed)[0].size(), 18u);
}

// The four are saving, choosing the default, switching fail-over and deleting. Slot settings are
// saved by the same service but must not make the plugin rebuild its chat client, so the count
// stays at 4.
TEST_F(ConfigServiceTest, ExactlyTheFourSuccessfulChangesAreAnnounced) {
  auto a = Add("deepseek", kKey);
  ASSERT_EQ(Notices(), 1);
  ASSERT_TRUE(svc_->SetDefaultLLMSetting(a.ID));
  ASSERT_TRUE(svc_->SetAutoFailoverLLM(false));
  ASSERT_TRUE(svc_->DeleteLLMSetting(a.ID));
  EXPECT_EQ(Notices(), 4);
  // Reads and the other slots announce nothing.
  (void)svc_->ListLLMSettings();
  (void)svc_->GetAutoFailoverLLM();
  ASSERT_TRUE(svc_->SaveOCRSetting("siliconflow", kKey, "", ""));
  ASSERT_TRUE(svc_->SaveRerankSetting(true, "siliconflow", kKey, "", "", 5));
  ASSERT_TRUE(svc_->SaveTextEmbeddingSetting("siliconflow", kKey, "", ""));
  ASSERT_TRUE(svc_->SaveVLEmbeddingSetting("siliconflow", kKey, "", ""));
  EXPECT_EQ(Notices(), 4);
}

TEST_F(ConfigServiceTest, AFailingOrHungPluginNeverFailsAChange) {
  // The hook now answers with a 503 envelope. Add itself expects the save to succeed, so the
  // plugin's error must not reach the caller.
  host_->Always(kHook, FakePluginHost::Envelope(503, "plugin unavailable", "not running", kHook));
  auto a = Add("deepseek", kKey);
  EXPECT_FALSE(a.ID.empty());

  host_->Always(kHook, FakePluginHost::Answer{"{}", {}, true});
  // The change runs on its own thread because its notice hangs in the host. The test waits until
  // that call is in flight, releases it, and only then collects the result; calling it directly
  // would leave nobody to release it.
  auto pending = std::async(std::launch::async, [&] { return svc_->SetAutoFailoverLLM(true); });
  ASSERT_TRUE(host_->WaitInFlight(1));
  host_->ReleaseHangs();
  EXPECT_TRUE(pending.get());
  // Read from the manager itself, not through the service, to show that the value was really
  // changed.
  EXPECT_TRUE(models_->GetAutoFailoverLLM());

  // No plugin host at all: the change stands, nothing is sent.
  auto bare = Make(true, false);
  ASSERT_TRUE(bare->SetAutoFailoverLLM(false));
  // The two are the refused notice from Add and the hung one; the service without a host added
  // none.
  EXPECT_EQ(Notices(), 2);
}

TEST_F(ConfigServiceTest, WithoutAConfigurationManagerReadsAnswerNothingAndChangesFail) {
  auto bare = Make(false);
  EXPECT_TRUE(bare->ListLLMSettings().empty());
  EXPECT_FALSE(bare->GetAutoFailoverLLM());
  EXPECT_FALSE(bare->GetOCRSetting());
  // The form is checked before the manager is looked for: a valid form reports the missing
  // manager, while the next call, with an empty provider, still gets the provider message.
  EXPECT_EQ(bare->SaveLLMSetting("", "", "deepseek", kKey, "", "", {}).error().Text(), "配置管理器未初始化");
  EXPECT_EQ(bare->SaveLLMSetting("", "", "", kKey, "", "", {}).error().Text(), "请选择模型服务商");
  EXPECT_EQ(bare->DeleteLLMSetting("x").error().Text(), "配置管理器未初始化");
  EXPECT_EQ(bare->SetDefaultLLMSetting("x").error().Text(), "配置管理器未初始化");
  EXPECT_EQ(bare->SetAutoFailoverLLM(true).error().Text(), "配置管理器未初始化");
  EXPECT_EQ(bare->SaveOCRSetting("siliconflow", kKey, "", "").error().Text(), "配置管理器未初始化");
  EXPECT_EQ(Notices(), 0);
  // The provider table does not depend on the manager, so it is complete even here, with "custom"
  // as its last row.
  EXPECT_EQ(bare->GetLLMProviders().size(), 16u);
  EXPECT_EQ(bare->GetLLMProviders().back().ID, "custom");
}

// ---- OCR, rerank and embedding slots ----

TEST_F(ConfigServiceTest, SlotsAreFilledFromTheirProviderRows) {
  EXPECT_FALSE(svc_->GetOCRSetting());
  EXPECT_FALSE(svc_->GetRerankSetting());
  EXPECT_FALSE(svc_->GetTextEmbeddingSetting());
  EXPECT_FALSE(svc_->GetVLEmbeddingSetting());
  BoundService b = BindConfigService(svc_);
  EXPECT_EQ(*b.Methods.at("GetOCRSetting")(""), "null");

  // The first save of a slot needs a key. Once one is stored, an empty key keeps it, as the third
  // save shows by changing only the model.
  EXPECT_EQ(svc_->SaveOCRSetting("siliconflow", "", "", "").error().Text(), "新增模型配置必须提供 API Key");
  auto ocr = svc_->SaveOCRSetting("siliconflow", kKey, "", "");
  ASSERT_TRUE(ocr);
  EXPECT_EQ(ocr->BaseURL, "https://api.siliconflow.cn/v1");
  EXPECT_EQ(ocr->Model, "PaddlePaddle/PaddleOCR-VL-1.5");
  EXPECT_EQ(ocr->ProviderName, "硅基流动 (SiliconFlow)");
  EXPECT_EQ(ocr->APIKeyMasked, "sk-l****0123");
  auto kept = svc_->SaveOCRSetting("siliconflow", "", "", "deepseek-ai/DeepSeek-OCR");
  ASSERT_TRUE(kept);
  EXPECT_TRUE(kept->HasAPIKey);
  // The update time differs on every run, so it is spliced in from the returned item. The raw
  // strings need a delimiter because the provider name ends in a bracket followed by a quote,
  // which would close a plain one.
  EXPECT_EQ(json::parse(*b.Methods.at("GetOCRSetting")("")),
            json::parse(R"x({"provider":"siliconflow","provider_name":"硅基流动 (SiliconFlow)",)x"
                        R"x("base_url":"https://api.siliconflow.cn/v1","model":"deepseek-ai/DeepSeek-OCR",)x"
                        R"x("updated_at":")x" + kept->UpdatedAt + R"x(","has_api_key":true,)x"
                        R"x("api_key_masked":"sk-l****0123","configured":true})x"));

  EXPECT_EQ(svc_->SaveRerankSetting(false, " ", "", "", "", 0).error().Text(), "请选择重排服务商");
  EXPECT_EQ(svc_->SaveRerankSetting(true, "custom", kKey, "", "m", 0).error().Text(),
            "自定义服务商需要填写 API 地址");
  // A disabled reranker may be saved without a key, but its provider is still checked, as the
  // blank one above shows. TopN is limited to 0 through 20: 50 becomes 20 here and -3 becomes 0
  // below.
  auto off = svc_->SaveRerankSetting(false, "siliconflow", "", "", "", 50);
  ASSERT_TRUE(off) << off.error().Text();
  EXPECT_EQ(off->BaseURL, "https://api.siliconflow.cn/v1");
  EXPECT_EQ(off->Model, "BAAI/bge-reranker-v2-m3");
  EXPECT_EQ(off->TopN, 20);
  EXPECT_FALSE(off->HasAPIKey);
  auto low = svc_->SaveRerankSetting(true, "siliconflow", kKey, "", "", -3);
  ASSERT_TRUE(low);
  EXPECT_EQ(low->TopN, 0);
  EXPECT_TRUE(svc_->GetRerankSetting()->Enabled);

  auto text = svc_->SaveTextEmbeddingSetting("siliconflow", kKey, "", "");
  ASSERT_TRUE(text);
  EXPECT_EQ(text->Model, "BAAI/bge-m3");
  auto vl = svc_->SaveVLEmbeddingSetting("siliconflow", kKey, "", "");
  ASSERT_TRUE(vl);
  EXPECT_EQ(vl->Model, "Qwen/Qwen3-VL-Embedding-8B");
  // Both embedding slots are read back after both were saved, so one overwriting the other would
  // show.
  EXPECT_EQ(svc_->GetVLEmbeddingSetting()->Model, "Qwen/Qwen3-VL-Embedding-8B");
  EXPECT_EQ(svc_->GetTextEmbeddingSetting()->Model, "BAAI/bge-m3");
  EXPECT_EQ(File().find(kKey), std::string::npos);
  EXPECT_EQ(Notices(), 0);
}

// ---- connection tests ----

class ConfigServiceProbeTest : public ConfigServiceTest {
 protected:
  // Starts a separate local provider that answers "pong" unless other arguments are given. It
  // records the requests it receives, which is how the tests see what was really sent.
  FakeProviderProcess Fake(std::vector<std::string> args = {"--mode", "fixed", "--content", "pong"}) {
    return FakeProviderProcess(tmp_.path(), FAKE_PROVIDER_PATH, std::move(args));
  }
  // Goes through the JSON the result is turned into, so a test can tell a field that is absent
  // from one that is empty.
  static json Map(const ConnectionTestResult& r) { return json::parse(ToJson(r).dump()); }
};

TEST_F(ConfigServiceProbeTest, AListedModelIsTestedWithItsOwnValues) {
  auto fake = Fake();
  auto a = Add("custom", kKey, fake.base(), "m1");
  auto r = Map(svc_->TestLLMSettings(a.ID, "", "", "", ""));
  EXPECT_EQ(r["ok"], true) << r.dump();
  EXPECT_EQ(r["reply"], "pong");
  EXPECT_EQ(r["url"], fake.base("/v1/chat/completions"));
  EXPECT_GE(r["latency_ms"].get<int64_t>(), 0);
  EXPECT_FALSE(r.contains("error"));
  ASSERT_EQ(fake.requests().size(), 1u);
  EXPECT_EQ(fake.requests()[0]["authorization"], std::string("Bearer ") + kKey);

  ASSERT_TRUE(svc_->DeleteLLMSetting(a.ID));
  // The whole object is compared: a deleted entry yields only ok and error, with no url or
  // latency, since no request was prepared.
  EXPECT_EQ(Map(svc_->TestLLMSettings(a.ID, "", "", "", "")), json::parse(R"({"ok":false,"error":"该模型配置不存在"})"));
}

TEST_F(ConfigServiceProbeTest, AStoredKeyTravelsOnlyToItsOwnEndpoint) {
  auto home = Fake();
  auto other = Fake();
  // Without any stored model a form without key fails before sending.
  auto none = Map(svc_->TestLLMSettings("", "custom", "", home.base(), "m"));
  EXPECT_EQ(none["error"], "缺少 API Key");
  // Address and key are both missing here and the address is reported first. The url field is
  // still present, but empty.
  EXPECT_EQ(Map(svc_->TestLLMSettings("", "custom", "", "", ""))["error"], "缺少 API 地址");
  EXPECT_EQ(Map(svc_->TestLLMSettings("", "custom", "", "", ""))["url"], "");

  auto a = Add("custom", kKey, home.base(), "m1");
  // The stored key may be used only if scheme, host and port match the entry it belongs to. A
  // trailing slash or another model does not matter, but https on the same port does, and so does
  // a change of provider, which fills in that provider's own address.
  const struct {
    std::string id, provider, base, model;
    bool sent_home;
    const char* error;
  } cases[] = {
      {a.ID, "custom", "", "", true, ""},                           // the entry fills URL and model
      {a.ID, "custom", home.base("/v1/"), "m9", true, ""},           // same endpoint, typed
      {"", "custom", home.base(), "m9", true, ""},                   // the default entry, same endpoint
      {a.ID, "custom", other.base(), "m9", false, "缺少 API Key"},  // another port
      {"", "custom", other.base(), "", false, "缺少 API Key"},      // the default's key, another host
      {a.ID, "custom", "https://127.0.0.1:" + std::to_string(home.port()) + "/v1", "m", false, "缺少 API Key"},
      {a.ID, "deepseek", "", "", false, "缺少 API Key"},            // the row's address is not the entry's
  };
  size_t home_seen = 0;
  for (const auto& c : cases) {
    auto r = Map(svc_->TestLLMSettings(c.id, c.provider, "", c.base, c.model));
    EXPECT_EQ(r.value("error", ""), c.error) << c.base << " " << c.provider;
    if (c.sent_home) ++home_seen;
    // Checked after every row, so a key sent by mistake is pinned to the row that caused it. The
    // expected count rises for the first three rows and stays at 3 for the other four.
    EXPECT_EQ(home.requests().size(), home_seen) << c.base;
  }
  EXPECT_TRUE(other.requests().empty());
  for (const auto& req : home.requests()) EXPECT_EQ(req["authorization"], std::string("Bearer ") + kKey);
  // A typed key goes wherever it is aimed.
  auto typed = Map(svc_->TestLLMSettings("", "custom", "sk-typed", other.base(), "m"));
  EXPECT_EQ(typed["ok"], true);
  ASSERT_EQ(other.requests().size(), 1u);
  EXPECT_EQ(other.requests()[0]["authorization"], "Bearer sk-typed");
  EXPECT_EQ(Log().find(kKey), std::string::npos);
}

TEST_F(ConfigServiceProbeTest, SlotTestsTakeStoredValuesFirstThenTheProviderRow) {
  // Nothing stored: the row fills address and model, the missing key stops it.
  auto bare = Map(svc_->TestOCRSetting("siliconflow", "", "", ""));
  // The address is filled in and reported although nothing is sent, because the key is checked
  // after the provider row has been applied.
  EXPECT_EQ(bare["url"], "https://api.siliconflow.cn/v1/chat/completions");
  EXPECT_EQ(bare["error"], "缺少 API Key");

  auto fake = Fake();
  // All four slots point at one fake server, so its request list gives the order of the tests that
  // follow.
  ASSERT_TRUE(svc_->SaveOCRSetting("custom", kKey, fake.base(), "ocr-1"));
  ASSERT_TRUE(svc_->SaveRerankSetting(true, "custom", kKey, fake.base(), "rr-1", 7));
  ASSERT_TRUE(svc_->SaveTextEmbeddingSetting("custom", kKey, fake.base(), "te-1"));
  ASSERT_TRUE(svc_->SaveVLEmbeddingSetting("custom", kKey, fake.base(), "ve-1"));

  EXPECT_EQ(Map(svc_->TestOCRSetting("", "", "", ""))["ok"], true);
  EXPECT_EQ(Map(svc_->TestRerankSetting("", "", "", ""))["reply"], "返回 2 条重排结果");
  EXPECT_EQ(Map(svc_->TestRerankSetting("custom", "sk-typed", fake.base(), "rr-2"))["ok"], true);
  EXPECT_EQ(Map(svc_->TestTextEmbeddingSetting("", "", "", ""))["reply"], "返回 1 条向量（4 维）");
  // Stored and typed values mix field by field: only the model is typed here, while the address
  // and key come from the slot.
  EXPECT_EQ(Map(svc_->TestVLEmbeddingSetting("", "", "", "ve-2"))["ok"], true);
  // The stored key is not sent to the row's address of another provider.
  EXPECT_EQ(Map(svc_->TestTextEmbeddingSetting("siliconflow", "", "https://api.siliconflow.cn/v1", ""))["error"],
            "缺少 API Key");

  auto seen = fake.requests();
  // Six tests ran but only five requests arrived; the siliconflow one stopped for lack of a key.
  // Index 0 is OCR, 1 and 2 are rerank, 3 is text and 4 is VL.
  ASSERT_EQ(seen.size(), 5u);
  // The server records each body as a string inside its own JSON, so it has to be parsed a second
  // time.
  auto body = [&](size_t i) { return json::parse(seen[i]["body"].get<std::string>()); };
  EXPECT_EQ(body(0)["model"], "ocr-1");
  EXPECT_EQ(body(1)["top_n"], 7);  // stored top_n when a value was taken from the slot
  // Here every value was typed and nothing came from the slot, so the stored limit of 7 is not
  // sent either.
  EXPECT_FALSE(body(2).contains("top_n"));
  EXPECT_EQ(seen[2]["authorization"], "Bearer sk-typed");
  EXPECT_EQ(body(3)["model"], "te-1");
  EXPECT_EQ(body(4)["model"], "ve-2");
  for (size_t i : {0u, 1u, 3u, 4u}) EXPECT_EQ(seen[i]["authorization"], std::string("Bearer ") + kKey);
}

}  // namespace
}  // namespace pelora::app
