/*
 * Runs AppConfigManager on real files in a temporary folder: loading, saving, the ".bak" copy,
 * stored secrets, plugin entries and their match with the plugins folder. A test builds a manager
 * with Make, calls Load, makes changes, then compares getters, file bytes and log text. One
 * folder, clock and logger serve all managers of a test, so a second Make acts as a restart on the
 * same files. RegisterPlugin, SetPluginEnabled and SetAPIKey change memory only, until Save; the
 * model, store account and failover setters and a successful UnregisterPlugin after Load write at
 * once.
 */
#include "foundation/config/app_config_manager.h"

#include <sys/stat.h>

#include <cstdlib>
#include <functional>
#include <filesystem>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "foundation/secrets/secrets.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Each test gets a fresh folder, clock and logger. The secret key path travels in a process-wide
// environment variable, so tests of this fixture must not run side by side in one process.
class AppConfigManagerTest : public ::testing::Test {
 protected:
  // The variable has to be set before the first secret is stored, so that the key lands in the
  // temporary folder and not in the user's own place.
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (dir_ / "key" / "secret.key").c_str(), 1);
    logger_ = foundation::Logger::NewLoggerWithDir((dir_ / "logs").string());
  }
  // Without this, later suites in the same process would inherit a path into this test's folder.
  void TearDown() override { ::unsetenv("PELORA_SECRET_KEY_FILE"); }

  std::string path() const { return (dir_ / "app_config.json").string(); }
  // The new manager holds no configuration until Load is called; several may be made on the same
  // path within one test.
  std::unique_ptr<AppConfigManager> Make() { return std::make_unique<AppConfigManager>(path(), logger_, clock_); }
  // The logger gets no clock from the fixture, so the day in its file name is taken from the real
  // clock and not from clock_.
  std::string Log() const {
    return ReadFile(dir_ / "logs" / ("app-" + format::LocalDate(RealClock().Now()) + ".log"));
  }
  // Nothing here advances clock_, so a time written by the manager can be compared exactly with
  // the one formed later by the test.
  std::string Now() const { return format::FormatRFC3339Local(clock_.Now()); }

  // Declared first and therefore destroyed last, after the fixture has let go of its logger, whose
  // files lie in this folder.
  TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_;
};

// Load succeeds with neither file present. It tries the main file, then ".bak", then takes the
// default, and the log shows these steps in that order.
TEST_F(AppConfigManagerTest, FirstStartWithoutFileUsesDefaultAndWritesNothing) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->GetConfig(), newDefaultConfig());
  EXPECT_EQ(m->GetMarketplaceURL(), kDefaultMarketplaceURL);
  EXPECT_FALSE(m->IsMigrated());
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_FALSE(fs::exists(path() + ".bak"));
  std::string log = Log();
  // The search text ends at "open " because the path and the system's reason follow there.
  EXPECT_NE(log.find("[警告] [AppConfig] Failed to load config, trying backup: read file: open "), std::string::npos)
      << log;
  EXPECT_NE(log.find("[警告] [AppConfig] Backup also failed, creating empty config: read file: open "),
            std::string::npos);
  EXPECT_NE(log.find("[AppConfig] Loaded: 0 plugins, 0 api_key sets"), std::string::npos);

  // Nothing loaded at all: the built-in default too.
  EXPECT_EQ(Make()->GetMarketplaceURL(), kDefaultMarketplaceURL);
}

// Compares the whole text, which pins member order, two-space indent and the missing final line
// feed. Plugins and key names come out sorted: "alpha" precedes "vector" although it was added
// later. "resident" appears only where it was set, so "alpha" has none.
TEST_F(AppConfigManagerTest, FileBytesFollowTheDocumentLayout) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  m->RegisterPlugin("vector", "", "1.2.0");
  m->SetPluginResident("vector", false);
  // No RegisterPlugin call for this id: the entry is created here, with a date and folder but with
  // empty version and status.
  m->SetPluginEnabled("alpha", true);
  // Values that already carry a "dpapi:" or "enc:" prefix are stored as given, which keeps the
  // expected bytes predictable.
  ASSERT_TRUE(m->SetAPIKey("vector", "llm_api_key", "dpapi:AAAA"));
  ASSERT_TRUE(m->SetAPIKey("vector", "api_key", "enc:BBBB"));
  ASSERT_TRUE(m->Save());
  const std::string t = Now();
  EXPECT_EQ(ReadFile(path()),
            "{\n"
            "  \"version\": 1,\n"
            "  \"migrated\": false,\n"
            "  \"marketplace_url\": \"" + std::string(kDefaultMarketplaceURL) + "\",\n"
            "  \"plugins\": {\n"
            "    \"alpha\": {\n"
            "      \"enabled\": true,\n"
            "      \"version\": \"\",\n"
            "      \"installed_at\": \"" + t + "\",\n"
            "      \"plugin_dir\": \"plugins/alpha\",\n"
            "      \"status\": \"\"\n"
            "    },\n"
            "    \"vector\": {\n"
            "      \"enabled\": false,\n"
            "      \"version\": \"1.2.0\",\n"
            "      \"installed_at\": \"" + t + "\",\n"
            "      \"plugin_dir\": \"plugins/vector\",\n"
            "      \"status\": \"installed\",\n"
            "      \"resident\": false\n"
            "    }\n"
            "  },\n"
            "  \"api_keys\": {\n"
            "    \"vector\": {\n"
            "      \"api_key\": \"enc:BBBB\",\n"
            "      \"llm_api_key\": \"dpapi:AAAA\"\n"
            "    }\n"
            "  }\n"
            "}");
}

// Follows the file through four writes, keeping the text after each of the first three so that
// ".bak" can be matched with the one before. Two forced failures then show what a broken write
// leaves behind.
TEST_F(AppConfigManagerTest, SaveGoesThroughTmpAndEveryWriteRefreshesBak) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  m->RegisterPlugin("one", "", "1");
  ASSERT_TRUE(m->Save());
  EXPECT_FALSE(fs::exists(path() + ".bak"));  // nothing to back up on the first save
  EXPECT_FALSE(fs::exists(path() + ".tmp"));
  const std::string first = ReadFile(path());

  m->RegisterPlugin("two", "", "2");
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(ReadFile(path() + ".bak"), first);
  const std::string second = ReadFile(path());
  EXPECT_NE(second.find("\"two\""), std::string::npos);

  // Writes of single operations refresh ".bak" too: it holds the file each write replaced.
  ASSERT_TRUE(m->SetAutoFailoverLLM(true));
  const std::string third = ReadFile(path());
  EXPECT_EQ(ReadFile(path() + ".bak"), second);
  // Needs no Save: removing a plugin writes the file itself, so ".bak" moves on to the text of the
  // previous write.
  ASSERT_TRUE(m->UnregisterPlugin("one"));
  EXPECT_EQ(ReadFile(path() + ".bak"), third);
  EXPECT_FALSE(fs::exists(path() + ".bak.tmp"));
  EXPECT_NE(ReadFile(path()).find("\"auto_failover_llm\": true"), std::string::npos);
  EXPECT_FALSE(fs::exists(path() + ".tmp"));

  // The temporary file is where the bytes go first: when it cannot be made, the save fails and the
  // file on disk is untouched.
  const std::string before = ReadFile(path());
  // A folder under the temporary name cannot be opened for writing, not even by root, so the
  // failure does not depend on permissions.
  fs::create_directories(path() + ".tmp");
  auto st = m->Save();
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("save config: write tmp: open ")) << st.error().Text();
  EXPECT_EQ(ReadFile(path()), before);
  fs::remove(path() + ".tmp");

  // A failed rename removes the temporary file and reports "rename: ...".
  TempDir other;
  // A file cannot be renamed onto a folder, so the write gets as far as its last step and fails
  // there. Load still succeeds, because a main file that cannot be read leads to the backup and
  // then to the default.
  fs::create_directories(other / "app_config.json" / "occupied");
  AppConfigManager blocked((other / "app_config.json").string(), logger_, clock_);
  ASSERT_TRUE(blocked.Load());
  auto st2 = blocked.SetAutoFailoverLLM(true);
  ASSERT_FALSE(st2);
  // A single operation returns the bare error; only Save puts "save config: " in front, as checked
  // above.
  EXPECT_TRUE(st2.error().Text().starts_with("rename: rename ")) << st2.error().Text();
  EXPECT_FALSE(fs::exists(other / "app_config.json.tmp"));
  EXPECT_TRUE(blocked.GetAutoFailoverLLM());  // the change stays in memory
}

// Gives 0 when the file cannot be examined. Two missing files would thus compare equal, so the
// main file must exist before a comparison means anything.
ino_t InodeOf(const std::string& path) {
  struct stat st {};
  return ::stat(path.c_str(), &st) == 0 ? st.st_ino : 0;
}

// Every operation that writes the file, the model and key settings included, first makes the file it
// replaces ".bak": the very file (same inode, so never a half-written copy), one write behind.
TEST_F(AppConfigManagerTest, EveryWriteKeepsTheFileItReplacesAsBackup) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  ASSERT_TRUE(m->SetAutoFailoverLLM(false));  // a first file to back up
  // Filled by the first case and read by the update, default and delete cases, which is why the
  // lambdas capture by reference.
  std::string llm;
  struct Case {
    const char* what;
    std::function<bool()> write;
  };
  // The cases run in this order on one manager and build on each other: the model must be created
  // before it is updated, made default or deleted. Moving "SaveLLMConfig (new)" down would hand an
  // empty id to the others.
  const Case cases[] = {
      {"SaveLLMConfig (new)",
       [&] {
         auto r = m->SaveLLMConfig("", "Chat", "deepseek", "sk-chat-1", "", "", {});
         if (r) llm = r->ID;
         return r.has_value();
       }},
      {"SaveLLMConfig (update)", [&] { return m->SaveLLMConfig(llm, "Chat2", "deepseek", "", "", "", {}).has_value(); }},
      {"SetDefaultLLMConfig", [&] { return m->SetDefaultLLMConfig(llm).has_value(); }},
      {"SetAutoFailoverLLM", [&] { return m->SetAutoFailoverLLM(true).has_value(); }},
      {"SaveOCRModel", [&] { return m->SaveOCRModel("siliconflow", "sk-ocr", "", "").has_value(); }},
      {"SaveRerankModel", [&] { return m->SaveRerankModel(true, "siliconflow", "sk-rr", "", "", 5).has_value(); }},
      {"SaveTextEmbeddingModel", [&] { return m->SaveTextEmbeddingModel("siliconflow", "sk-emb", "", "").has_value(); }},
      {"SaveVLEmbeddingModel", [&] { return m->SaveVLEmbeddingModel("siliconflow", "sk-vl", "", "").has_value(); }},
      {"SetStoreAuth", [&] { return m->SetStoreAuth("alice", "tok").has_value(); }},
      {"ClearStoreAuth", [&] { return m->ClearStoreAuth().has_value(); }},
      {"DeleteLLMConfig", [&] { return m->DeleteLLMConfig(llm).has_value(); }},
      {"Save", [&] { return m->Save().has_value(); }},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(c.what);
    // Text and inode are taken before the write, since afterwards the path names another file.
    const std::string before = ReadFile(path());
    const ino_t inode = InodeOf(path());
    ASSERT_TRUE(c.write());
    EXPECT_EQ(ReadFile(path() + ".bak"), before);
    EXPECT_EQ(InodeOf(path() + ".bak"), inode);
    // A rewrite in place would keep the inode, and since ".bak" is that same file, it would change
    // the backup too. A new inode shows that the bytes went to a new file first.
    EXPECT_NE(InodeOf(path()), inode);
    EXPECT_FALSE(fs::exists(path() + ".bak.tmp"));
  }
}

// A user who only ever sets models and keys (no full save) still has a sound backup: with the main
// file damaged, the next start comes back with the settings of the write before the last.
TEST_F(AppConfigManagerTest, DamagedFileAfterModelWritesOnlyRestoresThemFromBackup) {
  {
    // Three writes in a row: the first leaves no backup, the second backs up the chat model alone,
    // the third backs up chat and OCR. The embedding model is therefore in the main file only. The
    // scope ends this manager before the damage is done.
    auto m = Make();
    ASSERT_TRUE(m->Load());
    ASSERT_TRUE(m->SaveLLMConfig("", "Chat", "deepseek", "sk-chat-1", "", "", {}));
    ASSERT_TRUE(m->SaveOCRModel("siliconflow", "sk-ocr", "", ""));
    ASSERT_TRUE(m->SaveTextEmbeddingModel("siliconflow", "sk-emb", "", ""));
  }
  const std::string full = ReadFile(path());
  // Half of the text lacks the closing braces, so it cannot parse.
  WriteFile(path(), full.substr(0, full.size() / 2));  // cut short from outside

  auto m = Make();
  ASSERT_TRUE(m->Load());
  const auto llms = m->GetLLMConfigs();
  ASSERT_EQ(llms.size(), 1u);
  EXPECT_EQ(llms[0].APIKey, "sk-chat-1");
  ASSERT_TRUE(m->GetOCRModel());
  EXPECT_EQ(m->GetOCRModel()->APIKey, "sk-ocr");
  EXPECT_FALSE(m->GetTextEmbeddingModel());  // the last write is the one the backup is behind
  EXPECT_NE(Log().find("[AppConfig] Recovered from backup file"), std::string::npos);
  // The restore rewrote the main file without taking the damaged one over the backup.
  EXPECT_EQ(ReadFile(path()), ReadFile(path() + ".bak"));
}

// The main file damaged from outside while the program runs: the next write does not make it the
// backup, so the backup that still parses stays.
TEST_F(AppConfigManagerTest, MainFileDamagedSinceLoadIsNotTakenOverTheBackup) {
  // The first write creates the file, the second turns it into ".bak"; this backup, with the model
  // in it, is what must survive the third write.
  auto m = Make();
  ASSERT_TRUE(m->Load());
  ASSERT_TRUE(m->SaveLLMConfig("", "Chat", "deepseek", "sk-chat-1", "", "", {}));
  ASSERT_TRUE(m->SetAutoFailoverLLM(true));
  const std::string bak = ReadFile(path() + ".bak");
  WriteFile(path(), "{\"version\": 1, \"plu");
  // The write still succeeds, because the document comes from memory and not from the damaged
  // file. Only the backup step is skipped, and logged.
  ASSERT_TRUE(m->SetAutoFailoverLLM(false));
  EXPECT_EQ(ReadFile(path() + ".bak"), bak);
  EXPECT_NE(Log().find("[AppConfig] Backup kept: the current file does not parse: "), std::string::npos);
}

// SaveIfChanged compares the encoded document with the bytes on disk, not with a note of earlier
// changes. That is why a file altered from outside is written again even though nothing changed in
// memory.
TEST_F(AppConfigManagerTest, SaveIfChangedWritesOnlyADocumentTheFileDoesNotHold) {
  auto m = Make();
  // Without a loaded document there is nothing to compare or write, and the call fails.
  EXPECT_EQ(m->SaveIfChanged().error().Text(), "config not loaded");
  ASSERT_TRUE(m->Load());
  ASSERT_TRUE(m->SaveIfChanged());  // no file yet: written
  const std::string first = ReadFile(path());
  EXPECT_FALSE(fs::exists(path() + ".bak"));

  // The same document again: neither the file nor ".bak" is touched.
  m->SetPluginEnabled("one", false);
  ASSERT_TRUE(m->Save());
  // With ".bak" removed, a needless write would show itself by creating it again.
  ASSERT_TRUE(fs::remove(path() + ".bak"));
  const std::string second = ReadFile(path());
  m->SetPluginEnabled("one", false);
  ASSERT_TRUE(m->SaveIfChanged());
  EXPECT_FALSE(fs::exists(path() + ".bak"));
  EXPECT_EQ(ReadFile(path()), second);

  // A change, or a file that differs from the document, is saved as Save does.
  m->SetPluginEnabled("one", true);
  ASSERT_TRUE(m->SaveIfChanged());
  EXPECT_EQ(ReadFile(path() + ".bak"), second);
  EXPECT_NE(ReadFile(path()).find("\"enabled\": true"), std::string::npos);
  const std::string third = ReadFile(path());
  // Puts the oldest text back from outside. It still parses, so the save below takes it as the
  // backup and restores the third text as the main file.
  WriteFile(path(), first);
  ASSERT_TRUE(m->SaveIfChanged());
  EXPECT_EQ(ReadFile(path()), third);
  EXPECT_EQ(ReadFile(path() + ".bak"), first);
}

// The backup replaces the damaged document as a whole; nothing is merged from the readable start
// of the main file.
TEST_F(AppConfigManagerTest, DamagedFileRecoversFromBackupAndRewritesMain) {
  // Compact on purpose of comparison: the rewritten main file is indented, so a plain copy of the
  // backup would not match the encoded text expected below.
  const std::string bak =
      "{\"version\":1,\"migrated\":true,\"marketplace_url\":\"http://127.0.0.1:9/m\","
      "\"plugins\":{\"kb\":{\"enabled\":true,\"version\":\"3\",\"installed_at\":\"x\",\"plugin_dir\":\"plugins/kb\","
      "\"status\":\"installed\"}},\"api_keys\":{}}";
  WriteFile(path() + ".bak", bak);
  WriteFile(path(), "{\"version\": 1, \"plugins\": {");
  auto m = Make();
  ASSERT_TRUE(m->Load());
  EXPECT_TRUE(m->IsPluginEnabled("kb"));
  EXPECT_TRUE(m->IsMigrated());
  EXPECT_EQ(m->GetMarketplaceURL(), "http://127.0.0.1:9/m");
  // EncodeAppConfig gives the very text that the manager writes, so the document and the file can
  // be compared without parsing.
  EXPECT_EQ(ReadFile(path()), EncodeAppConfig(m->GetConfig()));
  EXPECT_EQ(ReadFile(path() + ".bak"), bak);
  std::string log = Log();
  EXPECT_NE(log.find("Failed to load config, trying backup: unmarshal: "), std::string::npos) << log;
  EXPECT_NE(log.find("[AppConfig] Recovered from backup file"), std::string::npos);
}

// "[1,2]" is valid JSON but not an object, and counts as damaged just like text that does not
// parse. Load leaves both files as they are, so the old bytes stay until something is saved.
TEST_F(AppConfigManagerTest, BothFilesDamagedGiveDefaultWithoutWriting) {
  WriteFile(path(), "not json");
  WriteFile(path() + ".bak", "[1,2]");
  auto m = Make();
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->GetConfig(), newDefaultConfig());
  EXPECT_EQ(ReadFile(path()), "not json");
  EXPECT_NE(Log().find("Backup also failed, creating empty config: unmarshal: "), std::string::npos);
}

// Decoding starts from zero values and not from the default document: a missing version reads as
// 0, although the default has 1. Null maps become empty ones and are written back as {}, while the
// unknown "extra" is dropped on saving.
TEST_F(AppConfigManagerTest, NullMapsMissingVersionAndUnknownMembers) {
  WriteFile(path(), R"({"migrated":true,"plugins":null,"api_keys":null,"extra":{"a":1},"llms":null})");
  auto m = Make();
  ASSERT_TRUE(m->Load());
  AppConfig c = m->GetConfig();
  EXPECT_TRUE(c.Plugins.empty());
  EXPECT_TRUE(c.APIKeys.empty());
  EXPECT_EQ(c.Version, 0);
  EXPECT_EQ(c.MarketplaceURL, "");
  // The stored address stays empty and the getter puts the default in its place. Save therefore
  // writes "" and does not fix today's default in the user's file.
  EXPECT_EQ(m->GetMarketplaceURL(), kDefaultMarketplaceURL);
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(ReadFile(path()),
            "{\n  \"version\": 0,\n  \"migrated\": true,\n  \"marketplace_url\": \"\",\n  \"plugins\": {},\n"
            "  \"api_keys\": {}\n}");
}

// One member of the wrong type rejects the whole main file, even though it is sound JSON. The
// backup needs no full entry: a plugin with "resident" alone is accepted, and version 7 is kept as
// read.
TEST_F(AppConfigManagerTest, WrongTypesFallBackToBackup) {
  WriteFile(path(), R"({"version":"one"})");
  WriteFile(path() + ".bak", R"({"version":7,"plugins":{"p":{"resident":true}}})");
  auto m = Make();
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->GetConfig().Version, 7);
  EXPECT_EQ(m->GetPluginResident("p"), std::optional<bool>(true));
}

// Three kinds of value go in: plain text is protected, text already marked "dpapi:" is kept
// unchanged, and an empty value is accepted but counts as no key.
TEST_F(AppConfigManagerTest, APIKeysStoredProtectedAndReadBack) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  ASSERT_TRUE(m->SetAPIKey("vector", "api_key", "sk-secret-123"));
  ASSERT_TRUE(m->SetAPIKey("vector", "rerank_api_key", "dpapi:keepme"));
  ASSERT_TRUE(m->SetAPIKey("vector", "custom_api_key", ""));
  std::string stored = m->GetEncryptedAPIKey("vector", "api_key");
  EXPECT_TRUE(stored.starts_with("dpapi:"));
  EXPECT_EQ(m->GetAPIKey("vector", "api_key"), "sk-secret-123");
  EXPECT_EQ(m->GetEncryptedAPIKey("vector", "rerank_api_key"), "dpapi:keepme");
  EXPECT_EQ(m->GetAPIKey("vector", "rerank_api_key"), "");  // not openable here
  EXPECT_FALSE(m->HasAPIKey("vector", "custom_api_key"));
  EXPECT_TRUE(m->HasAPIKey("vector", "api_key"));
  // An unknown plugin and an unknown key name both answer with an empty string, so the getters
  // alone cannot tell "never set" from "cannot be opened". HasAPIKey makes the first case visible.
  EXPECT_EQ(m->GetAPIKey("vector", "nope"), "");
  EXPECT_EQ(m->GetAPIKey("nobody", "api_key"), "");
  EXPECT_EQ(m->GetEncryptedAPIKey("nobody", "api_key"), "");
  ASSERT_TRUE(m->Save());
  EXPECT_EQ(ReadFile(path()).find("sk-secret-123"), std::string::npos);

  // Plain text of older files is accepted on reading.
  WriteFile(path(), R"({"api_keys":{"vector":{"api_key":"sk-hand-written"}}})");
  auto m2 = Make();
  ASSERT_TRUE(m2->Load());
  EXPECT_EQ(m2->GetAPIKey("vector", "api_key"), "sk-hand-written");
}

// When a secret cannot be protected it is refused, never stored as plain text. The earlier value
// must survive in memory as well as on disk, and no secret may reach the log.
TEST_F(AppConfigManagerTest, UnprotectableSecretsAreRefusedAndPreviousValuesStay) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  ASSERT_TRUE(m->SetAPIKey("vector", "api_key", "sk-first"));
  ASSERT_TRUE(m->SetStoreAuth("alice", "tok-first"));
  const std::string file_before = ReadFile(path());

  // A regular file stands where the key's folder should be, so no key can be read or created below
  // it, whoever runs the test. The new path takes effect on a manager already in use.
  WriteFile(dir_ / "blocker", "x");
  ::setenv("PELORA_SECRET_KEY_FILE", (dir_ / "blocker" / "secret.key").c_str(), 1);
  auto st = m->SetAPIKey("vector", "api_key", "sk-second-never-stored");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "API Key 加密失败");
  auto st2 = m->SetStoreAuth("bob", "tok-second-never-stored");
  ASSERT_FALSE(st2);
  EXPECT_EQ(ReadFile(path()), file_before);

  ::setenv("PELORA_SECRET_KEY_FILE", (dir_ / "key" / "secret.key").c_str(), 1);
  // With the first key path back in place the old values open again, which shows that the refused
  // calls replaced nothing in memory.
  EXPECT_EQ(m->GetAPIKey("vector", "api_key"), "sk-first");
  EXPECT_EQ(m->GetStoreUsername(), "alice");
  EXPECT_EQ(m->GetStoreToken(), "tok-first");
  std::string log = Log();
  EXPECT_EQ(log.find("never-stored"), std::string::npos);
  EXPECT_EQ(log.find("sk-first"), std::string::npos);
  EXPECT_EQ(log.find("tok-first"), std::string::npos);
}

// Only the token is protected; the user name stays readable. SetStoreAuth writes at once, so the
// file can be searched for the plain token without a Save.
TEST_F(AppConfigManagerTest, StoreAccountIsWrittenProtected) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->GetStoreToken(), "");
  EXPECT_EQ(m->GetStoreUsername(), "");
  ASSERT_TRUE(m->SetStoreAuth("alice", "tok-123"));
  EXPECT_FALSE(fs::exists(path() + ".bak"));  // there was no file to back up
  AppConfig c = m->GetConfig();
  ASSERT_TRUE(c.MarketplaceStore);
  EXPECT_EQ(c.MarketplaceStore->Username, "alice");
  EXPECT_TRUE(c.MarketplaceStore->Token.starts_with("dpapi:"));
  EXPECT_EQ(c.MarketplaceStore->LoggedAt, Now());
  EXPECT_EQ(m->GetStoreToken(), "tok-123");
  EXPECT_EQ(ReadFile(path()).find("tok-123"), std::string::npos);
  // Signing out removes the whole member from the file instead of leaving empty fields.
  ASSERT_TRUE(m->ClearStoreAuth());
  EXPECT_EQ(ReadFile(path()).find("marketplace_store"), std::string::npos);
  EXPECT_EQ(m->GetStoreUsername(), "");
}

// Walks one entry through the setters, each of which fills a different part of it.
TEST_F(AppConfigManagerTest, RegistryEntriesAndOverrides) {
  auto m = Make();
  // Before Load: unregistering writes nothing and succeeds; reads answer empty.
  ASSERT_TRUE(m->UnregisterPlugin("x"));
  EXPECT_FALSE(fs::exists(path()));
  EXPECT_FALSE(m->IsPluginEnabled("x"));
  // Save refuses before Load; otherwise an unloaded manager could replace a good file with an
  // empty document.
  EXPECT_FALSE(m->Save());
  EXPECT_EQ(m->Save().error().Text(), "config not loaded");
  ASSERT_TRUE(m->Load());

  // Creates the entry if needed but sets nothing else: folder and status stay empty until another
  // call fills them.
  m->SetPluginResident("win", true);
  AppConfig c = m->GetConfig();
  // Asserted first, because operator[] on the copy would add a missing entry and hide its absence.
  ASSERT_TRUE(c.Plugins.contains("win"));
  EXPECT_EQ(c.Plugins["win"].Version, "");
  EXPECT_EQ(c.Plugins["win"].PluginDir, "");
  EXPECT_EQ(c.Plugins["win"].Status, "");
  EXPECT_EQ(m->GetPluginResident("win"), std::optional<bool>(true));
  m->SetPluginResident("win", std::nullopt);
  EXPECT_EQ(m->GetPluginResident("win"), std::nullopt);
  EXPECT_EQ(m->GetPluginResident("absent"), std::nullopt);

  // Fills the empty folder and date of an existing entry, yet leaves the status empty, since
  // enabling is not installing.
  m->SetPluginEnabled("win", true);
  c = m->GetConfig();
  EXPECT_TRUE(c.Plugins["win"].Enabled);
  EXPECT_EQ(c.Plugins["win"].PluginDir, "plugins/win");
  EXPECT_EQ(c.Plugins["win"].InstalledAt, Now());
  EXPECT_EQ(c.Plugins["win"].Status, "");

  // Replaces the entry as a whole: the plugin enabled just before is disabled again. A given
  // folder is kept; an empty one would become "plugins/win".
  m->RegisterPlugin("win", "custom/dir", "2.0");
  c = m->GetConfig();
  EXPECT_EQ(c.Plugins["win"], (PluginEntry{false, "2.0", Now(), "custom/dir", "installed", std::nullopt}));
  EXPECT_TRUE(m->HasPlugin("win"));

  // Gives the plugin a key so that the removal below can be seen to take the key set along with
  // the entry.
  ASSERT_TRUE(m->SetAPIKey("win", "api_key", "dpapi:x"));
  ASSERT_TRUE(m->UnregisterPlugin("win"));
  EXPECT_FALSE(m->HasPlugin("win"));
  EXPECT_FALSE(m->GetConfig().APIKeys.contains("win"));

  // GetConfig hands out an independent copy.
  m->RegisterPlugin("p", "", "1");
  AppConfig copy = m->GetConfig();
  copy.Plugins["p"].Enabled = true;
  copy.Plugins.erase("p");
  EXPECT_TRUE(m->HasPlugin("p"));
  EXPECT_FALSE(m->IsPluginEnabled("p"));
  m->SetMigrated();
  EXPECT_TRUE(m->IsMigrated());
}

// A folder directly under the plugins folder counts as a plugin only if it holds a plugin.json. A
// registered id whose folder lacks one is removed, while an id whose folder is gone is merely
// marked, so that its entry can come back.
TEST_F(AppConfigManagerTest, ReconcileFollowsThePluginsFolder) {
  const fs::path plugins = dir_ / "plugins";
  WriteFile(plugins / "ghost" / "readme.txt", "no manifest");
  // An empty object is enough: the content is not used for the entry, whose version stays empty.
  WriteFile(plugins / "fresh1" / "plugin.json", "{}");
  WriteFile(plugins / "fresh2" / "plugin.json", "{}");
  WriteFile(plugins / "stray-file.json", "{}");
  fs::create_directories(plugins / "empty-folder");

  auto m = Make();
  ASSERT_TRUE(m->Load());
  m->RegisterPlugin("ghost", "", "1");
  ASSERT_TRUE(m->SetAPIKey("ghost", "api_key", "dpapi:g"));
  ReconcileReport r = m->Reconcile(plugins.string());
  // Two added are fresh1 and fresh2, one cleaned is ghost; counts of zero are left out of the
  // text. The keys of ghost go with its entry and are not reported separately.
  EXPECT_EQ(r.Summary(), "+2 registered, -1 cleaned");
  EXPECT_FALSE(r.IsEmpty());
  EXPECT_EQ(r.Removed, std::vector<std::string>{"ghost"});
  AppConfig c = m->GetConfig();
  EXPECT_FALSE(c.Plugins.contains("ghost"));
  EXPECT_FALSE(c.APIKeys.contains("ghost"));
  EXPECT_FALSE(c.Plugins.contains("empty-folder"));
  EXPECT_FALSE(c.Plugins.contains("stray-file.json"));
  EXPECT_EQ(c.Plugins["fresh1"], (PluginEntry{false, "", Now(), "plugins/fresh1", "installed", std::nullopt}));
  EXPECT_FALSE(fs::exists(path()));  // reconcile writes nothing itself

  // A folder that goes away is marked once, and restored when it comes back.
  fs::remove_all(plugins / "fresh1");
  r = m->Reconcile(plugins.string());
  EXPECT_EQ(r.Summary(), "!1 missing");
  EXPECT_EQ(r.Marked, std::vector<std::string>{"fresh1"});
  // The status already says "missing", so a second run finds nothing to do.
  EXPECT_EQ(m->Reconcile(plugins.string()).Summary(), "no changes");
  WriteFile(plugins / "fresh1" / "plugin.json", "{}");
  r = m->Reconcile(plugins.string());
  EXPECT_EQ(r.Summary(), "~1 restored");
  EXPECT_EQ(m->GetConfig().Plugins["fresh1"].Status, "installed");

  // Key sets of ids that are not registered go.
  ASSERT_TRUE(m->SetAPIKey("orphan", "api_key", "dpapi:o"));
  r = m->Reconcile(plugins.string());
  EXPECT_EQ(r.Removed, std::vector<std::string>{"orphan_api_keys"});
  EXPECT_EQ(r.Summary(), "-1 cleaned");
  EXPECT_TRUE(r.IsEmpty() == false);
  EXPECT_TRUE(m->Reconcile(plugins.string()).IsEmpty());
  std::string log = Log();
  EXPECT_NE(log.find("[AppConfig] Plugin ghost has no plugin.json, removed ghost entry"), std::string::npos);
  EXPECT_NE(log.find("[AppConfig] Plugin fresh1 directory missing, marked as 'missing'"), std::string::npos);
  EXPECT_NE(log.find("[AppConfig] Plugin fresh1 directory restored, marked as 'installed'"), std::string::npos);
  EXPECT_NE(log.find("[AppConfig] Plugin fresh2 found on disk, registered in app_config"), std::string::npos);
  EXPECT_NE(log.find("[AppConfig] Cleaned orphan API keys for orphan"), std::string::npos);
}

// A plugins folder that does not exist is treated as one without any plugin. Of the three entries
// only "a" and "b" have the status "installed", hence "!2 missing".
TEST_F(AppConfigManagerTest, ReconcileWithoutPluginsFolderMarksInstalledEntriesOnly) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  m->RegisterPlugin("a", "", "1");
  m->RegisterPlugin("b", "", "1");
  m->SetPluginEnabled("flag-only", true);  // status "" stays as it is
  ReconcileReport r = m->Reconcile((dir_ / "no-such-folder").string());
  EXPECT_EQ(r.Summary(), "!2 missing");
  EXPECT_TRUE(r.Added.empty());
  EXPECT_EQ(m->GetConfig().Plugins["flag-only"].Status, "");
  EXPECT_EQ(ReconcileReport{}.Summary(), "no changes");
  EXPECT_TRUE(ReconcileReport{}.IsEmpty());
}

// Each thread works on its own plugin id, but all share the document, the file and its temporary
// name. Calls must therefore be serialised inside the manager.
TEST_F(AppConfigManagerTest, ConcurrentReadersAndWriters) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  {
    // The threads are joined at the end of this scope, so the code after it sees the work of all
    // four.
    std::vector<std::jthread> threads;
    for (int t = 0; t < 4; ++t) {
      threads.emplace_back([&, t] {
        for (int i = 0; i < 50; ++i) {
          std::string id = "p" + std::to_string(t);
          m->SetPluginEnabled(id, i % 2 == 0);
          (void)m->SetAPIKey(id, "api_key", "dpapi:" + std::to_string(i));
          (void)m->IsPluginEnabled(id);
          (void)m->GetConfig();
          // Saves at 0, 10, 20, 30 and 40, which makes 20 overlapping saves in all.
          if (i % 10 == 0) (void)m->Save();
        }
      });
    }
  }
  // The changes after round 40 are only in memory at this point; without this save the reloaded
  // document would differ.
  ASSERT_TRUE(m->Save());
  auto again = Make();
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->GetConfig(), m->GetConfig());
}

// An empty fingerprint makes the getter answer with the built-in one, while the encoded document
// leaves the member out. The default thus never enters the file as if the user had chosen it.
TEST_F(AppConfigManagerTest, MarketKeyFingerprintIsReadAndOmittedWhenEmpty) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->GetMarketplaceKeyFingerprint(), std::string(kDefaultMarketplaceKeyFingerprint));
  EXPECT_EQ(EncodeAppConfig(m->GetConfig()).find("marketplace_key_fingerprint"), std::string::npos);
  WriteFile(path(), "{\"version\":1,\"marketplace_url\":\"\",\"marketplace_key_fingerprint\":\"ab12\","
                    "\"plugins\":{},\"api_keys\":{}}");
  auto again = Make();
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->GetMarketplaceKeyFingerprint(), "ab12");
  EXPECT_NE(EncodeAppConfig(again->GetConfig()).find("\"marketplace_key_fingerprint\": \"ab12\""), std::string::npos);
}

// Follows the same rule as the marketplace fingerprint: the default comes from the getter alone,
// and a value in the file takes its place exactly as written.
TEST_F(AppConfigManagerTest, UpdatePublicKeyIsReadAndOmittedWhenEmpty) {
  auto m = Make();
  ASSERT_TRUE(m->Load());
  EXPECT_EQ(m->GetUpdatePublicKey(), std::string(kDefaultUpdatePublicKey));
  EXPECT_EQ(EncodeAppConfig(m->GetConfig()).find("update_public_key"), std::string::npos);
  WriteFile(path(), "{\"version\":1,\"marketplace_url\":\"\",\"update_public_key\":\"MCowBQYDK2VwAyEA\","
                    "\"plugins\":{},\"api_keys\":{}}");
  auto again = Make();
  ASSERT_TRUE(again->Load());
  EXPECT_EQ(again->GetUpdatePublicKey(), "MCowBQYDK2VwAyEA");
  EXPECT_NE(EncodeAppConfig(again->GetConfig()).find("\"update_public_key\": \"MCowBQYDK2VwAyEA\""), std::string::npos);
}

}  // namespace
}  // namespace pelora::foundation
