// What the store suites share: a real plugin host (registry, lifecycle, `plugin.json` store) over a
// temporary plugins folder, tools/fake_market serving packages of tools/test_plugin signed with a
// key the test made, a market manager pinned to that key, and the store over both.
#pragma once

#include <cstdlib>
#include <filesystem>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "market/marketplace_manager.h"
#include "market/plugin_store.h"
#include "market_fixture.h"
#include "plugin/manager.h"
#include "zip_fixture.h"

namespace pelora::market::testing {

namespace fs = std::filesystem;

// Real disk operations with chosen ones failing: renames whose destination ends with a suffix, and
// removals of paths that end with one, each a given number of times (-1: always).
class FaultyDisk : public PluginDiskOps {
 public:
  // An injected failure returns before the hook and before the disk is touched, so on_rename sees
  // only renames that are about to be carried out.
  Status Rename(const std::string& from, const std::string& to) override {
    if (hit(rename_, to)) return Failf("rename {} {}: device or resource busy", from, to);
    if (on_rename) on_rename(from, to);
    return PluginDiskOps::Rename(from, to);
  }
  Status RemoveAll(const std::string& path) override {
    if (hit(remove_, path)) return Failf("remove {}: device or resource busy", path);
    return PluginDiskOps::RemoveAll(path);
  }
  // Setting the same suffix again replaces its count, and 0 switches the fault off.
  void FailRenamesTo(const std::string& suffix, int n = -1) {
    std::lock_guard lk(mu_);
    rename_[suffix] = n;
  }
  void FailRemovalsOf(const std::string& suffix, int n = -1) {
    std::lock_guard lk(mu_);
    remove_[suffix] = n;
  }
  // Counts only the calls that were made to fail, renames and removals together, since both tables
  // share the counter. A suffix that was never hit gives 0.
  int RemoveAttempts(const std::string& suffix) {
    std::lock_guard lk(mu_);
    return attempts_[suffix];
  }
  // Called without the lock held, so the hook may use the other methods. It is also read without
  // the lock, so set it before starting the operation to be watched.
  std::function<void(const std::string&, const std::string&)> on_rename;

 private:
  bool hit(std::map<std::string, int>& table, const std::string& path) {
    std::lock_guard lk(mu_);
    for (auto& [suffix, left] : table) {
      // An exhausted suffix is skipped and the search goes on, so another matching one can still
      // fail the call. With a count of 2, two calls fail and the third goes through; a negative
      // count is not decremented and never runs out.
      if (!path.ends_with(suffix) || left == 0) continue;
      ++attempts_[suffix];
      if (left > 0) --left;
      return true;
    }
    return false;
  }
  // Guards the three tables below, as the store may call from a thread other than the test's.
  std::mutex mu_;
  std::map<std::string, int> rename_;
  std::map<std::string, int> remove_;
  std::map<std::string, int> attempts_;
};

// Tests fill the plugins folder through Installed, call Start with the market's routes and
// packages, and then drive the store it returns. The host exists from SetUp on, while the market
// and the store exist only after Start.
class StoreFixture : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
    fs::create_directories(plugins_);
    app_config_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_);
    (void)app_config_->Load();
    plugin::Manager::Options o;
    // Short waits keep the shutdown in TearDown from slowing down each test.
    o.process.exit_wait = std::chrono::milliseconds(500);
    o.process.exit_poll = std::chrono::milliseconds(5);
    host_ = std::make_shared<plugin::Manager>(plugins_.string(), logger_, o);
    host_->GetConfigManager().SetAppConfigManager(app_config_);
  }
  // The store goes first because it works with the host and the market. The host is shut down
  // before it is released, and the null check covers a SetUp that did not get as far as creating
  // it.
  void TearDown() override {
    store_.reset();
    if (host_) host_->Shutdown();
    host_.reset();
    market_server_.reset();
    ::unsetenv("PELORA_SECRET_KEY_FILE");
  }

  // A package of tools/test_plugin: "plugin.json" from `manifest` (left out when null), the program
  // under its "binary" (else "<id>-plugin"), an empty script and `extra` entries.
  std::string Package(const std::string& name, const json& manifest, std::vector<ZipEntry> extra = {}) {
    std::vector<ZipEntry> entries;
    std::string binary = "plugin-bin";
    if (!manifest.is_null()) {
      entries.push_back({"plugin.json", manifest.dump()});
      // A manifest with only the id "12" gives "12-plugin", one without an id gives "p-plugin",
      // and a missing manifest leaves "plugin-bin".
      binary = manifest.value("binary", manifest.value("id", std::string("p")) + "-plugin");
    }
    // Read once per test process, since the same program goes into each package.
    static const std::string program = ReadFile(TEST_PLUGIN_PATH);
    // The mode marks a regular file that is executable, which the host needs in order to run the
    // program after unpacking.
    entries.push_back({binary, program, 0100755});
    entries.push_back({"test_plugin.json", "{}"});
    for (auto& e : extra) entries.push_back(std::move(e));
    const std::string path = (tmp_ / (name + ".zip")).string();
    WriteZip(path, entries);
    return path;
  }
  // The detail route of a market id.
  static json Detail(const std::string& id, const std::string& name = "Plugin", const std::string& min_sdk = "") {
    // The id must be numeric, as stoll throws on anything else.
    json data = {{"id", std::stoll(id)}, {"name", name}, {"version", "1.0.0"}, {"author", "作者"}, {"category", "工具效率"}};
    if (!min_sdk.empty()) data["min_sdk_version"] = min_sdk;
    return {{"path", "/api/plugins/" + id}, {"body_json", Envelope(data)}};
  }
  json PackageEntry(const std::string& id, const std::string& version, const std::string& file,
                    json signature = true) {
    return {{"id", id}, {"version", version}, {"file", file}, {"private_key", key_.private_pem_path},
            {"signature", signature}};
  }
  // Starts the market with `routes` (the public key added) and `packages`, configures the manager
  // and builds the store.
  PluginStore& Start(json routes, json packages, PluginStoreOptions options = {}, bool configure = true) {
    // Appending turns a null value into an array, so a test may pass {} for no routes and still
    // get the key route.
    routes.push_back(PublicKeyRoute(key_.public_pem));
    market_server_ = std::make_unique<FakeMarket>(tmp_.path(), json{{"routes", routes}, {"packages", packages}});
    MarketplaceManagerOptions mo;
    mo.client.key_fingerprint = key_.fingerprint;
    market_ = std::make_shared<MarketplaceManager>(plugins_.string(), logger_, app_config_, RealClock(), mo);
    // Without this step the manager has no market address, for tests of the unconfigured state.
    if (configure) market_->SetMarketplaceConfig(market_server_->url() + url_suffix_, "");
    // Only pauses equal to these two values are shortened. Any other value a test sets, such as
    // zero, is kept.
    if (options.delete_pause == std::chrono::milliseconds(300)) options.delete_pause = std::chrono::milliseconds(1);
    if (options.move_pause == std::chrono::milliseconds(500)) options.move_pause = std::chrono::milliseconds(1);
    // The swap pauses and the kill waits below are overwritten whatever the caller passed.
    options.swap.cleanup_pause = options.swap.backup_first_pause = options.swap.backup_max_pause =
        options.swap.staged_pause = std::chrono::milliseconds(1);
    options.kill.wait = std::chrono::milliseconds(2000);
    options.kill.poll = std::chrono::milliseconds(10);
    store_ = std::make_unique<PluginStore>(host_, market_, logger_, std::move(options));
    return *store_;
  }
  // Download requests received so far.
  int Downloads() {
    int n = 0;
    for (const auto& r : market_server_->Requests()) {
      if (r["path"].get<std::string>().ends_with("/download")) ++n;
    }
    return n;
  }
  // The downloads folder lies beside the plugins folder, not inside it.
  std::vector<std::string> DownloadFiles() { return FileNames(plugins_.parent_path() / "marketplace" / "downloads"); }
  static plugin::PluginConfigFile Rec(const std::string& id, const std::string& name, const std::string& version = "",
                                      const std::string& variant = "", const std::string& internal_id = "") {
    plugin::PluginConfigFile r;
    r.ID = id;
    r.Name = name;
    r.Version = version;
    r.Variant = variant;
    r.InternalID = internal_id;
    return r;
  }
  // Registers a plugin folder with `record` as plugin.json (unloaded; no process).
  void Installed(plugin::PluginConfigFile record, std::vector<std::string> files = {}) {
    fs::create_directories(plugins_ / record.ID);
    // Fills in an empty object so that the saved record has a config.
    if (!record.Config) record.Config = nlohmann::json::object();
    // A failed assertion leaves only this helper, not the calling test, which goes on with its
    // next line.
    ASSERT_TRUE(host_->GetConfigManager().Save(record));
    // The content names the file, so a test can tell after a move where a file came from.
    for (const auto& f : files) WriteFile(plugins_ / record.ID / f, "data of " + f);
    ASSERT_TRUE(host_->RegisterRemotePlugin(record));
  }
  std::string Log() { return LogText(tmp_ / "logs"); }
  json PluginJSON(const std::string& id) { return json::parse(ReadFile(plugins_ / id / "plugin.json")); }
  // Empty when the plugin is not registered, which is how tests check that an uninstall took
  // effect.
  std::optional<search::PluginState> State(const std::string& id) { return host_->GetRegistry().StateOf(id); }

  // Declared first because the members below take their paths from it, and so destroyed last,
  // after everything that may still have files open in it.
  TempDir tmp_;
  // The extra "data" level gives the folders that are created beside "plugins" a place of their
  // own, apart from the logs and the key.
  fs::path plugins_ = tmp_ / "data" / "plugins";
  std::string url_suffix_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> app_config_;
  std::shared_ptr<plugin::Manager> host_;
  SigningKey key_ = MakeSigningKey(tmp_.path());
  std::unique_ptr<FakeMarket> market_server_;
  std::shared_ptr<MarketplaceManager> market_;
  std::unique_ptr<PluginStore> store_;
};

}  // namespace pelora::market::testing
