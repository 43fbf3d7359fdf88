/*
 * Drives PluginConfigManager against real files: plugin.json manifests in a temporary plugins
 * folder, the app_config.json store beside it, and the log text. Tests put raw manifest text on
 * disk, load it through a manager, and then compare three views of the result: the file's bytes,
 * the manager's cached record and what the store answers. Comparing bytes rather than parsed
 * values shows whether a file was rewritten, since the encoder's indented layout differs from the
 * compact text most tests write. Attaching the store decides whether enabled flags are reconciled
 * and API keys moved, so tests of plain file handling mostly leave it out.
 */
#include "plugin/plugin_config.h"

#include <cstdlib>
#include <filesystem>
#include <map>
#include <string>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "support/temp_dir.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Every key, the settings in byte order, "<" and "&" escaped, no final newline.
constexpr std::string_view kFull = R"({
  "id": "vector",
  "internal_id": "vector-pro",
  "name": "墨渊阁",
  "version": "1.2.3",
  "description": "a \u003cb\u003e \u0026 c",
  "author": "tolvane",
  "category": "search",
  "dependencies": [
    "rag"
  ],
  "ui_component": "VectorPanel",
  "binary": "bin/vector-plugin",
  "config": {
    "a": {
      "c": 2,
      "d": [
        1,
        "x"
      ]
    },
    "b": true,
    "z": null
  },
  "enabled": true,
  "variant": "pro",
  "min_sdk_version": "1.0",
  "sdk_version": "1.1",
  "data_scopes": [
    "notes"
  ],
  "ui_mode": "window",
  "auto_start": true,
  "default_resident": true,
  "window": {
    "width": 800,
    "height": 600,
    "min_width": 400,
    "min_height": 300,
    "resizable": true,
    "always_on_top": false
  },
  "icon": "icon.png"
})";

// Every omittable key empty: left out; "dependencies" and "config" null.
constexpr std::string_view kSparse = R"({
  "id": "p",
  "name": "",
  "version": "",
  "description": "",
  "author": "",
  "category": "",
  "dependencies": null,
  "ui_component": "",
  "binary": "",
  "config": null,
  "enabled": false,
  "ui_mode": "",
  "auto_start": false,
  "default_resident": false
})";

// Holds the temporary directory, the logger and one store that the managers of a test share. A
// test that calls Manager() twice gets a new manager over the same files and the same store, which
// is how a restart is imitated.
class PluginConfigTest : public ::testing::Test {
 protected:
  // The key file path is set before a test can protect a key, and it lies inside the temporary
  // directory so that no key outside it is touched.
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
    store_ = std::make_shared<foundation::AppConfigManager>((tmp_ / "app_config.json").string(), nullptr);
    // Nothing in the fixture has written app_config.json yet, so loading must succeed without the
    // file.
    ASSERT_TRUE(store_->Load());
  }
  // The environment belongs to the whole process, so a path left set would reach later tests after
  // their own directory has replaced this one.
  void TearDown() override { ::unsetenv("PELORA_SECRET_KEY_FILE"); }

  fs::path Root() const { return tmp_ / "plugins"; }
  fs::path File(const std::string& folder) const { return Root() / folder / "plugin.json"; }
  void Put(const std::string& folder, std::string_view text) { WriteFile(File(folder), std::string(text)); }
  // With attach false the manager has no store: it reads and writes manifests but neither
  // reconciles flags nor migrates keys.
  std::unique_ptr<PluginConfigManager> Manager(bool attach = true) {
    auto m = std::make_unique<PluginConfigManager>(Root().string(), logger_);
    if (attach) m->SetAppConfigManager(store_);
    return m;
  }
  // Joins the log files in whatever order the directory yields them, so callers search for single
  // lines and do not rely on order across files. The logger is still open when this runs, so its
  // lines must already have reached the disk.
  std::string Logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += ReadFile(e.path());
    return out;
  }

  // Must stay the first member: the initializer of logger_ uses tmp_, and members are built in the
  // order they are declared.
  TempDir tmp_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> store_;
};

// Save finds the target from the record's ID, so the folder name has to match the "id" in the
// text: "vector" for the full record and "p" for the sparse one.
TEST_F(PluginConfigTest, RecordsRoundTripByteForByte) {
  for (std::string_view text : {kFull, kSparse}) {
    const std::string folder = text == kFull ? "vector" : "p";
    Put(folder, text);
    auto m = Manager(false);
    auto rec = m->LoadConfig(folder);
    ASSERT_TRUE(rec) << rec.error().Text();
    ASSERT_TRUE(m->Save(*rec));
    // Save leaves a file alone when it already holds the encoded bytes, so this fails exactly when
    // the encoder would have produced something other than the text.
    EXPECT_EQ(ReadFile(File(folder)), text);
  }
  // A record with nothing but an ID encodes to the same sparse text, which ties the defaults of
  // the struct to the empty values in the file.
  PluginConfigFile sparse;
  sparse.ID = "p";
  EXPECT_EQ(EncodePluginConfig(sparse), kSparse);
}

TEST_F(PluginConfigTest, SettingsAreWrittenInKeyOrderAndABOMIsAccepted) {
  // The "{" after \xBF is not a hex digit, so the escape ends there and three BOM bytes precede
  // the JSON. The keys are written in reverse at both levels, "zeta" before "alpha" and "y" before
  // "x", so a rewrite that kept the input order would fail.
  Put("bom", "\xEF\xBB\xBF{\"id\":\"bom\",\"config\":{\"zeta\":1,\"alpha\":{\"y\":1,\"x\":2}}}");
  auto m = Manager(false);
  auto rec = m->LoadConfig("bom");
  ASSERT_TRUE(rec) << rec.error().Text();
  ASSERT_TRUE(m->Save(*rec));
  const std::string text = ReadFile(File("bom"));
  EXPECT_LT(text.find("\"alpha\""), text.find("\"zeta\""));
  EXPECT_LT(text.find("\"x\""), text.find("\"y\""));
}

// Of the six entries, one does not parse, two folders start with an underscore and one is a file
// directly in the root. That leaves two records, returned in folder order.
TEST_F(PluginConfigTest, LoadAllSkipsBrokenFilesAndUnderscoreFoldersAndCachesByRecordId) {
  Put("a-good", R"({"id":"a-good","name":"A"})");
  Put("b-broken", R"({"id":"b-broken",)");
  Put("c-folder", R"({"id":"c-record","name":"C"})");
  Put("_trash", R"({"id":"_trash"})");
  Put("_retired", R"({"id":"_retired"})");
  WriteFile(Root() / "stray.json", "{}");
  auto m = Manager(false);
  auto all = m->LoadAll();
  ASSERT_TRUE(all) << all.error().Text();
  ASSERT_EQ(all->size(), 2u);
  EXPECT_EQ((*all)[0].ID, "a-good");
  EXPECT_EQ((*all)[1].ID, "c-record");
  // LoadAll files the record of folder "c-folder" under its own ID "c-record", so the folder name
  // misses.
  EXPECT_TRUE(m->GetConfig("c-record"));
  EXPECT_FALSE(m->GetConfig("c-folder"));
  EXPECT_FALSE(m->GetConfig("_trash"));

  // The file that LoadAll passed over gives an error when asked for by name. The prefix tells a
  // file that does not parse from one that cannot be read.
  auto broken = m->LoadConfig("b-broken");
  ASSERT_FALSE(broken);
  EXPECT_TRUE(broken.error().Text().starts_with("unmarshal config: ")) << broken.error().Text();
  auto missing = m->LoadConfig("nope");
  ASSERT_FALSE(missing);
  EXPECT_TRUE(missing.error().Text().starts_with("read config file: ")) << missing.error().Text();

  // LoadConfig caches under the folder name.
  ASSERT_TRUE(m->LoadConfig("c-folder"));
  // The key and the record's ID now differ: asking for "c-folder" gives a record whose ID is
  // "c-record".
  EXPECT_EQ(m->GetConfig("c-folder")->ID, "c-record");
}

// A plain ID works as a fallback, so "vector" finds the record whose internal ID is "vector-pro".
// An empty key matches nothing.
TEST_F(PluginConfigTest, LookupByInternalId) {
  Put("vector", kFull);
  auto m = Manager(false);
  ASSERT_TRUE(m->LoadAll());
  EXPECT_EQ(m->GetConfigByInternalID("vector-pro")->ID, "vector");
  EXPECT_EQ(m->GetConfigByInternalID("vector")->ID, "vector");
  EXPECT_FALSE(m->GetConfigByInternalID(""));
  EXPECT_FALSE(m->GetConfigByInternalID("other"));
}

TEST_F(PluginConfigTest, AFailedWriteKeepsTheOldFileAndCacheEntry) {
  Put("p", kSparse);
  auto m = Manager(false);
  auto rec = m->LoadConfig("p");
  ASSERT_TRUE(rec);
  // A directory that is not empty occupies the temporary file's name, so it can be neither opened
  // as a file nor cleared by a plain remove.
  fs::create_directories(Root() / "p" / "plugin.json.tmp" / "blocker");
  PluginConfigFile changed = *rec;
  changed.Name = "changed";
  auto st = m->Save(changed);
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("write tmp config: ")) << st.error().Text();
  EXPECT_EQ(ReadFile(File("p")), kSparse);
  // The cache must not run ahead of the disk: the failed Save leaves the old empty name in place.
  EXPECT_EQ(m->GetConfig("p")->Name, "");
}

TEST_F(PluginConfigTest, SavingWhatTheFilesHoldWritesNothing) {
  // A directory in the way of "plugin.json.tmp" makes every real write fail.
  Put("p", kSparse);
  // Holds a valid record in compact form, so its bytes differ from what the encoder would write
  // for it.
  Put("compact", R"({"id":"compact","enabled":false})");
  auto m = Manager();
  for (const char* folder : {"p", "compact"}) fs::create_directories(Root() / folder / "plugin.json.tmp" / "blocker");
  auto rec = m->LoadConfig("p");
  ASSERT_TRUE(rec) << rec.error().Text();
  // Success here proves that no write was tried, because the blocker would have made one fail.
  // Flipping one field below does need a write, and that one fails.
  EXPECT_TRUE(m->Save(*rec));
  EXPECT_EQ(ReadFile(File("p")), kSparse);
  PluginConfigFile changed = *rec;
  changed.Enabled = true;
  EXPECT_FALSE(m->Save(changed));

  // The same record in other bytes is rewritten in the store's layout.
  auto compact = m->LoadConfig("compact");
  ASSERT_TRUE(compact) << compact.error().Text();
  // Comparing records alone would call this unchanged. The comparison is on bytes, so a write is
  // attempted and hits the blocker until it is removed.
  EXPECT_FALSE(m->Save(*compact));
  fs::remove_all(Root() / "compact" / "plugin.json.tmp");
  ASSERT_TRUE(m->Save(*compact));
  EXPECT_EQ(ReadFile(File("compact")), EncodePluginConfig(*compact));

  // The enabled flag app_config.json already holds is not saved again: no fresh ".bak" copy.
  const fs::path app = tmp_ / "app_config.json";
  m->SetPluginEnabled("p", true);
  ASSERT_TRUE(fs::exists(app));
  // Clears a backup the first save may have left, so that a ".bak" found afterwards can only come
  // from a later save. Removing a file that is not there is no error.
  fs::remove(app.string() + ".bak");
  const std::string saved = ReadFile(app);
  m->SetPluginEnabled("p", true);
  EXPECT_FALSE(fs::exists(app.string() + ".bak"));
  EXPECT_EQ(ReadFile(app), saved);
  m->SetPluginEnabled("p", false);
  // A real change does save, and the backup holds the content from just before it.
  EXPECT_EQ(ReadFile(app.string() + ".bak"), saved);
  EXPECT_FALSE(store_->IsPluginEnabled("p"));
}

// Between BeginDeferredSyncs and EndDeferredSyncs every read answers the latest write, several writes
// of one file end with the last, and a write that fails is reported by the end while the others land.
TEST_F(PluginConfigTest, DeferredWritesLandInTheOrderMadeByTheEnd) {
  const std::vector<std::string> folders = {"a", "b", "c", "d", "e", "f"};
  for (const std::string& f : folders) Put(f, R"({"id":")" + f + R"(","enabled":false})");
  auto m = Manager(false);
  ASSERT_TRUE(m->LoadAll());
  std::map<std::string, PluginConfigFile> last;
  m->BeginDeferredSyncs();
  // Thirty saves go to six files. Enabled is true for even v, so the last round, v = 4, leaves the
  // name "v4" with the flag on.
  for (int v = 0; v < 5; ++v) {
    for (const std::string& f : folders) {
      PluginConfigFile rec = *m->GetConfig(f);
      rec.Name = "v" + std::to_string(v);
      rec.Enabled = v % 2 == 0;
      ASSERT_TRUE(m->Save(rec)) << f << " " << v;
      EXPECT_EQ(m->GetConfig(f)->Name, rec.Name);
      // LoadConfig must see the queued record even if the file on disk has not caught up yet.
      auto read = m->LoadConfig(f);
      ASSERT_TRUE(read) << read.error().Text();
      EXPECT_EQ(*read, rec) << f << " " << v;
      last[f] = rec;
    }
  }
  ASSERT_TRUE(m->EndDeferredSyncs());
  for (const std::string& f : folders) {
    EXPECT_EQ(ReadFile(File(f)), EncodePluginConfig(last[f])) << f;
    EXPECT_FALSE(fs::exists(File(f).string() + ".tmp")) << f;
  }

  // A directory in the way of "a"'s temporary file: the end reports it, "a" keeps its file, "b" lands.
  fs::create_directories(Root() / "a" / "plugin.json.tmp" / "blocker");
  m->BeginDeferredSyncs();
  for (const char* f : {"a", "b"}) {
    PluginConfigFile rec = last[f];
    rec.Name = "after";
    // Both saves succeed, including the one for "a" that cannot be written: inside the window Save
    // does not report the failure, EndDeferredSyncs does.
    ASSERT_TRUE(m->Save(rec));
  }
  auto st = m->EndDeferredSyncs();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("write tmp config: ")) << st.error().Text();
  // last still holds the "v4" records because the loop changed copies, so this is the content from
  // before the failed write.
  EXPECT_EQ(ReadFile(File("a")), EncodePluginConfig(last["a"]));
  PluginConfigFile b = last["b"];
  b.Name = "after";
  EXPECT_EQ(ReadFile(File("b")), EncodePluginConfig(b));
  EXPECT_NE(Logs().find("[PluginConfig] Failed to write " + File("a").string() + ": write tmp config: "), std::string::npos);

  // Outside the window a write is on disk when Save returns.
  b.Name = "sync";
  ASSERT_TRUE(m->Save(b));
  EXPECT_EQ(ReadFile(File("b")), EncodePluginConfig(b));
  EXPECT_TRUE(m->EndDeferredSyncs());  // nothing queued: nothing to report
}

TEST_F(PluginConfigTest, DeleteRemovesTheFolderAndTheCacheEntry) {
  Put("p", kSparse);
  auto m = Manager(false);
  ASSERT_TRUE(m->LoadAll());
  ASSERT_TRUE(m->Delete("p"));
  EXPECT_FALSE(fs::exists(Root() / "p"));
  EXPECT_FALSE(m->GetConfig("p"));
}

// Covers the three cases of reconciling. "conflict" differs from the store, so the store's false
// wins and the file is rewritten. "nokey" has no flag of its own and takes the store's true in
// memory while its file stays as it was. "unknown" has no entry in the store and keeps its own
// true.
TEST_F(PluginConfigTest, EnabledFlagsConvergeOnAppConfig) {
  store_->SetPluginEnabled("conflict", false);
  store_->SetPluginEnabled("nokey", true);
  ASSERT_TRUE(store_->Save());
  Put("conflict", R"({"id":"conflict","enabled":true})");
  Put("nokey", R"({"id":"nokey"})");
  Put("unknown", R"({"id":"unknown","enabled":true})");
  auto m = Manager();
  auto all = m->LoadAll();
  ASSERT_TRUE(all);
  EXPECT_FALSE(m->GetConfig("conflict")->Enabled);
  // The space after the colon is the encoder's layout, so finding it also shows that the compact
  // file was rewritten.
  EXPECT_TRUE(ReadFile(File("conflict")).find("\"enabled\": false") != std::string::npos);
  EXPECT_TRUE(m->GetConfig("nokey")->Enabled);
  EXPECT_EQ(ReadFile(File("nokey")), R"({"id":"nokey"})");
  EXPECT_TRUE(m->GetConfig("unknown")->Enabled);
  EXPECT_EQ(ReadFile(File("unknown")), R"({"id":"unknown","enabled":true})");
  const std::string logs = Logs();
  EXPECT_NE(logs.find("[PluginConfig] Enabled state conflict for conflict: plugin.json=true, app_config.json=false"),
            std::string::npos);
  // The count is 1 because filling in the flag for "nokey" is not counted as a conflict.
  EXPECT_NE(logs.find("[PluginConfig] Enabled state converged for 1 plugin(s)"), std::string::npos);

  // Flags set through the manager reach app_config.json only; the next load converges the file.
  m->SetPluginEnabled("unknown", false);
  EXPECT_FALSE(store_->IsPluginEnabled("unknown"));
  auto again = m->LoadConfig("unknown");
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->Enabled);
  EXPECT_TRUE(ReadFile(File("unknown")).find("\"enabled\": false") != std::string::npos);
}

// A setting moves when it is a non-empty string under a key such as "api_key" or "custom_api_key".
// The empty "llm_api_key", the number 7 under "rerank_api_key" and the unrelated "model" stay,
// which gives the 2 keys named in the log line.
TEST_F(PluginConfigTest, ApiKeysMoveIntoAppConfigOnce) {
  Put("vector", R"({"id":"vector","version":"2.0","enabled":true,"config":{"api_key":"sk-1","llm_api_key":"",)"
                R"("rerank_api_key":7,"model":"m"}})");
  Put("plain", R"({"id":"plain","config":{"custom_api_key":"sk-2"}})");
  Put("nocfg", R"({"id":"nocfg","config":null})");
  auto m = Manager();
  ASSERT_TRUE(m->LoadAll());

  EXPECT_TRUE(store_->IsMigrated());
  // The store keeps a protected form with a prefix, and GetAPIKey turns it back into the original
  // text.
  EXPECT_TRUE(store_->GetEncryptedAPIKey("vector", "api_key").starts_with("dpapi:"));
  EXPECT_EQ(store_->GetAPIKey("vector", "api_key"), "sk-1");
  EXPECT_EQ(store_->GetAPIKey("plain", "custom_api_key"), "sk-2");
  EXPECT_FALSE(store_->HasAPIKey("vector", "llm_api_key"));
  EXPECT_FALSE(store_->HasAPIKey("vector", "rerank_api_key"));
  auto cfg = store_->GetConfig();
  EXPECT_EQ(cfg.Plugins["vector"].PluginDir, "plugins/vector");
  EXPECT_EQ(cfg.Plugins["vector"].Version, "2.0");
  EXPECT_TRUE(cfg.Plugins["vector"].Enabled);
  // A manifest without settings gets no entry. contains is used because operator[] would add the
  // entry it was asked about.
  EXPECT_FALSE(cfg.Plugins.contains("nocfg"));

  // The manifests lose the migrated keys and keep everything else.
  const std::string vector_file = ReadFile(File("vector"));
  EXPECT_EQ(vector_file.find("sk-1"), std::string::npos);
  EXPECT_NE(vector_file.find("\"llm_api_key\": \"\""), std::string::npos);
  EXPECT_NE(vector_file.find("\"rerank_api_key\": 7"), std::string::npos);
  EXPECT_NE(vector_file.find("\"model\": \"m\""), std::string::npos);
  EXPECT_EQ(ReadFile(File("plain")).find("sk-2"), std::string::npos);
  EXPECT_FALSE(m->GetConfig("vector")->Config->contains("api_key"));

  // A second load migrates nothing more.
  Put("plain", R"({"id":"plain","config":{"custom_api_key":"sk-3"}})");
  // A new manager has an empty cache, so what stops the second migration is the mark kept in the
  // store. The store keeps "sk-2" and the file keeps "sk-3".
  ASSERT_TRUE(Manager()->LoadAll());
  EXPECT_EQ(store_->GetAPIKey("plain", "custom_api_key"), "sk-2");
  EXPECT_NE(ReadFile(File("plain")).find("sk-3"), std::string::npos);
  EXPECT_NE(Logs().find("[PluginConfig] Migration completed: 2 API keys migrated to app_config.json"),
            std::string::npos);
}

TEST_F(PluginConfigTest, AKeyThatCannotBeProtectedStaysAndTheMigrationRunsAgain) {
  const std::string text = R"({"id":"vector","config":{"api_key":"sk-1"}})";
  Put("vector", text);
  // A regular file stands where the key's parent directory would have to be, so the key file
  // cannot be created.
  WriteFile(tmp_ / "blocker", "x");
  ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "blocker" / "secret.key").c_str(), 1);
  ASSERT_TRUE(Manager()->LoadAll());
  // The migration is not marked as done while a key could not be protected. If it were, the load
  // after the path is restored would skip the key and leave it in the manifest.
  EXPECT_FALSE(store_->IsMigrated());
  EXPECT_FALSE(store_->HasAPIKey("vector", "api_key"));
  EXPECT_EQ(ReadFile(File("vector")), text);

  ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
  ASSERT_TRUE(Manager()->LoadAll());
  EXPECT_TRUE(store_->IsMigrated());
  EXPECT_EQ(store_->GetAPIKey("vector", "api_key"), "sk-1");
  EXPECT_EQ(ReadFile(File("vector")).find("sk-1"), std::string::npos);
}

TEST_F(PluginConfigTest, WithoutAStoreNothingMigratesAndFlagsStayAsRead) {
  Put("vector", R"({"id":"vector","enabled":true,"config":{"api_key":"sk-1"}})");
  auto m = Manager(false);
  ASSERT_TRUE(m->LoadAll());
  EXPECT_TRUE(m->GetConfig("vector")->Enabled);
  EXPECT_NE(ReadFile(File("vector")).find("sk-1"), std::string::npos);
  EXPECT_NE(Logs().find("[PluginConfig] AppConfigManager not set, skipping migration"), std::string::npos);
  m->SetPluginResident("vector", true);  // no store: nothing happens
  // The resident flag lives in the store, so without one the setter has no effect and the getter
  // answers false.
  EXPECT_FALSE(m->GetPluginResident("vector"));
}

// Needs no files, since FromJson works on parsed JSON. A null block is accepted and leaves Config
// empty, while an array or a string is refused with the field and the type found.
TEST(PluginConfigFileTest, ASettingsBlockOfTheWrongShapeIsNamedInTheProgramsWords) {
  for (auto [text, want] : std::initializer_list<std::pair<const char*, const char*>>{
           {R"({"id":"p","config":[1]})", "json: PluginConfigFile.config must be an object, not an array"},
           {R"({"id":"p","config":"x"})", "json: PluginConfigFile.config must be an object, not a string"},
       }) {
    PluginConfigFile out;
    Status st = FromJson(nlohmann::json::parse(text), &out);
    ASSERT_FALSE(st) << text;
    EXPECT_EQ(st.error().Text(), want);
  }
  PluginConfigFile out;
  ASSERT_TRUE(FromJson(nlohmann::json::parse(R"({"id":"p","config":null})"), &out));
  EXPECT_FALSE(out.Config);
}

}  // namespace
}  // namespace pelora::plugin
