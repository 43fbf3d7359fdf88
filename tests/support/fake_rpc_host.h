// The shared scripted plugin host (fake_plugin_host.h) with the collaborators the plugin RPC server
// reads: indexed entries to iterate (or an iteration failure), search history, hot files, the plugin
// configuration store with its application configuration store and its plugin.json records, the
// main-window action, a logger, and the sinks of the navigation and semantic plugins with the plugin
// data service.
// Hooks are scripted and recorded by the shared host itself. Every collaborator starts missing.
//
// Safe for concurrent use.
#pragma once

#include <functional>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <vector>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "plugin/manager.h"
#include "plugin/plugin_config.h"
#include "plugin_services/data/service.h"
#include "plugin_services/rpc/parent_rpc_host.h"
#include "search/navsite/nav_site_sink.h"
#include "storage/fts/plugin_ports.h"
#include "support/fake_plugin_host.h"

namespace pelora::testing {

// Hands the plugin RPC side whatever collaborators a test has set, on top of the hook scripting
// inherited from the shared fake. Setters store a value under the lock, and the overrides copy it
// out under the same lock, so a test may swap collaborators between or during calls. Callbacks run
// after the lock is released. This `mu_` is separate from the base class's private one: it guards
// the fields declared here, while scripts and recorded hook calls stay under the base's own lock.
class FakeRPCHost final : public FakePluginHost, public plugin_services::ParentRPCHost {
 public:
  using FakePluginHost::FakePluginHost;

  // ---- script ----
  void SetFiles(std::vector<foundation::FileInfo> files) {
    std::lock_guard lk(mu_);
    files_ = std::move(files);
  }
  // While a text is set, iteration fails with it; nullopt lets iteration work again over the files
  // set earlier, which are kept.
  void SetIterationError(std::optional<std::string> text) {
    std::lock_guard lk(mu_);
    iteration_error_ = std::move(text);
  }
  // Three cases can be scripted: nullopt for no history at all, a failed Result for a history that
  // cannot be read, and a list, which may be empty.
  void SetHistory(std::optional<Result<std::vector<std::string>>> history) {
    std::lock_guard lk(mu_);
    history_ = std::move(history);
  }
  // An empty function makes HotFiles answer nullopt, which differs from a function that returns an
  // empty list.
  void SetHotFiles(std::function<std::vector<plugin_services::HotFileItem>(int64_t, double)> fn) {
    std::lock_guard lk(mu_);
    hot_ = std::move(fn);
  }
  // No store at all (nullopt), a store without application configuration (null), or both.
  void SetPluginConfig(std::optional<std::shared_ptr<foundation::AppConfigManager>> app) {
    std::lock_guard lk(mu_);
    config_ = std::move(app);
  }
  // The plugin.json store seen beside the application configuration store (a store must be set with
  // SetPluginConfig for either to be seen).
  void SetPluginConfigStore(std::shared_ptr<plugin::PluginConfigManager> plugins) {
    std::lock_guard lk(mu_);
    plugins_ = std::move(plugins);
  }
  void SetPluginData(std::shared_ptr<plugin_services::PluginDataService> s) {
    std::lock_guard lk(mu_);
    data_ = std::move(s);
  }
  void SetNavSites(std::shared_ptr<search::NavSiteSink> s) {
    std::lock_guard lk(mu_);
    nav_ = std::move(s);
  }
  void SetSearchSink(std::shared_ptr<storage::PluginSearchSink> s) {
    std::lock_guard lk(mu_);
    search_sink_ = std::move(s);
  }
  void SetChunkSink(std::shared_ptr<plugin::FileChunkSink> s) {
    std::lock_guard lk(mu_);
    chunk_sink_ = std::move(s);
  }
  void SetProgressSink(std::shared_ptr<plugin::IndexProgressSink> s) {
    std::lock_guard lk(mu_);
    progress_sink_ = std::move(s);
  }
  // Both values are replaced together, so leaving out `live_index` clears a path set by an earlier
  // call.
  void SetSnapshotter(std::shared_ptr<plugin::IndexSnapshotter> s, std::string live_index = "") {
    std::lock_guard lk(mu_);
    snapshotter_ = std::move(s);
    live_index_ = std::move(live_index);
  }
  // The function's bool becomes the answer of RequestMainUI; with an empty function the answer is
  // nullopt, though the request is still recorded.
  void SetMainUI(std::function<bool(std::string_view, std::string_view)> fn) {
    std::lock_guard lk(mu_);
    main_ui_ = std::move(fn);
  }
  void SetAIHandler(std::shared_ptr<plugin::AIPublicHandler> h) {
    std::lock_guard lk(mu_);
    ai_ = std::move(h);
  }
  void SetLogger(std::shared_ptr<foundation::Logger> logger) {
    std::lock_guard lk(mu_);
    logger_ = std::move(logger);
  }
  // Returns a copy in call order, holding the actions without their params.
  std::vector<std::string> MainUICalls() {
    std::lock_guard lk(mu_);
    return main_ui_calls_;
  }

  // ---- ParentRPCHost ----
  Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo&)>& fn) override {
    // Works on a copy so that `fn` runs unlocked and may call back into this host; a SetFiles made
    // meanwhile shows up in the next iteration.
    std::vector<foundation::FileInfo> files;
    {
      std::lock_guard lk(mu_);
      // Checked before any file is visited, so a scripted failure means `fn` was not called at
      // all.
      if (iteration_error_) return Fail(*iteration_error_);
      files = files_;
    }
    // TRY leaves at the first failing status and returns it: if `fn` fails on the second of three
    // files, the third is not visited.
    for (const auto& f : files) TRY(fn(f));
    return Ok();
  }
  std::optional<Result<std::vector<std::string>>> SearchHistory(int limit) override {
    std::lock_guard lk(mu_);
    // The limit is recorded for the test to check but not applied: a scripted list of five comes
    // back whole for a limit of 2.
    history_limits_.push_back(limit);
    return history_;
  }
  std::optional<std::vector<plugin_services::HotFileItem>> HotFiles(int64_t limit, double quantile) override {
    std::function<std::vector<plugin_services::HotFileItem>(int64_t, double)> fn;
    {
      std::lock_guard lk(mu_);
      // Copied out so the function can use this host's setters and getters; calling it under the
      // non-recursive lock would deadlock.
      fn = hot_;
    }
    if (!fn) return std::nullopt;
    return fn(limit, quantile);
  }
  std::optional<plugin_services::PluginConfigView> PluginConfig() override {
    std::lock_guard lk(mu_);
    // Tests the outer optional, not the pointer inside. A null application store still yields a
    // view, and `plugins_` may be null in it as well.
    if (!config_) return std::nullopt;
    return plugin_services::PluginConfigView{*config_, plugins_};
  }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    // The qualified name runs the shared fake's scripts and recording; an unqualified call would
    // come back to this override and recurse without end. `mu_` is not taken here, so a held or
    // delayed hook does not block the other collaborators.
    return FakePluginHost::TriggerHookContext(ctx, event, body);
  }
  std::optional<bool> RequestMainUI(std::string_view action, std::string_view params) override {
    std::function<bool(std::string_view, std::string_view)> fn;
    {
      std::lock_guard lk(mu_);
      // Recorded before the function is looked at, so requests made with no main window scripted
      // show up in MainUICalls too.
      main_ui_calls_.emplace_back(action);
      fn = main_ui_;
    }
    if (!fn) return std::nullopt;
    return fn(action, params);
  }
  std::shared_ptr<foundation::Logger> HostLogger() override {
    std::lock_guard lk(mu_);
    return logger_;
  }

  std::shared_ptr<plugin_services::PluginDataService> PluginData() override {
    // As in the other sink and service getters, the lock covers the pointer and not the object
    // behind it. The returned shared_ptr keeps that object alive if the test replaces it while a
    // caller is still using it.
    std::lock_guard lk(mu_);
    return data_;
  }
  std::shared_ptr<search::NavSiteSink> NavSites() override {
    std::lock_guard lk(mu_);
    return nav_;
  }
  std::shared_ptr<storage::PluginSearchSink> SearchSink() override {
    std::lock_guard lk(mu_);
    return search_sink_;
  }
  std::shared_ptr<plugin::FileChunkSink> ChunkSink() override {
    std::lock_guard lk(mu_);
    return chunk_sink_;
  }
  std::shared_ptr<plugin::IndexProgressSink> ProgressSink() override {
    std::lock_guard lk(mu_);
    return progress_sink_;
  }
  std::shared_ptr<plugin::IndexSnapshotter> Snapshotter() override {
    std::lock_guard lk(mu_);
    return snapshotter_;
  }
  std::shared_ptr<plugin::AIPublicHandler> AIHandler() override {
    std::lock_guard lk(mu_);
    return ai_;
  }
  std::string LiveIndexPath() override {
    std::lock_guard lk(mu_);
    return live_index_;
  }

  // The limits passed to SearchHistory, in call order, including calls answered with nullopt or a
  // failure.
  std::vector<int> HistoryLimits() {
    std::lock_guard lk(mu_);
    return history_limits_;
  }

 private:
  std::mutex mu_;
  std::vector<foundation::FileInfo> files_;
  std::optional<std::string> iteration_error_;
  std::optional<Result<std::vector<std::string>>> history_;
  std::function<std::vector<plugin_services::HotFileItem>(int64_t, double)> hot_;
  // The outer optional says whether a store exists, the pointer whether it has application
  // configuration; merging them would lose the case of a store without one.
  std::optional<std::shared_ptr<foundation::AppConfigManager>> config_;
  std::function<bool(std::string_view, std::string_view)> main_ui_;
  std::shared_ptr<foundation::Logger> logger_;
  std::vector<std::string> main_ui_calls_;
  std::vector<int> history_limits_;
  std::shared_ptr<plugin::PluginConfigManager> plugins_;
  std::shared_ptr<plugin_services::PluginDataService> data_;
  std::shared_ptr<search::NavSiteSink> nav_;
  std::shared_ptr<storage::PluginSearchSink> search_sink_;
  std::shared_ptr<plugin::FileChunkSink> chunk_sink_;
  std::shared_ptr<plugin::IndexProgressSink> progress_sink_;
  std::shared_ptr<plugin::IndexSnapshotter> snapshotter_;
  std::string live_index_;
  std::shared_ptr<plugin::AIPublicHandler> ai_;
};

}  // namespace pelora::testing
