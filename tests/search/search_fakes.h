// Stand-ins for the neighbours of the search service that belong to other subsystems or to the
// desktop: a scripted volume layer with Windows drive letters, a drive monitor, a recording opener,
// heat, navigation sites and the semantic engines. Each records what it was asked.
//
// Safe for concurrent use.
#pragma once

#include <atomic>
#include <condition_variable>
#include <functional>
#include <cctype>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "support/fake_plugin_host.h"
#include "platform/opener.h"
#include "search/ports/heat.h"
#include "search/ports/nav_sites.h"
#include "search/ports/semantic_engine.h"
#include "search/ports/volume_map_source.h"
#include "search/service/volume_layer.h"

namespace pelora::testing {

// Windows-style drives: paths are "X:\..." and a drive is its upper-cased letter and colon.
class FakeVolumes final : public search::VolumeLayer {
 public:
  // The two fields are independent: Stat looks only at state, and CheckContent only at content_ok.
  struct Entry {
    PathState state = PathState::kExists;
    bool content_ok = true;
  };

  // Paths are matched as exact strings, with no folding of case or separators. An entry for
  // "F:\a.jpg" is not found under "f:\a.jpg".
  void Set(const std::string& path, PathState state, bool content_ok = true) {
    std::lock_guard lk(mu_);
    entries_[path] = Entry{state, content_ok};
  }
  // The key must have the form DriveOf returns, such as "E:", if the code under test asks with
  // that result.
  void SetRemovable(const std::string& drive, bool removable) {
    std::lock_guard lk(mu_);
    removable_[drive] = removable;
  }
  // Replaces the whole map from volume serial to drive. Passing an empty map plays the part of
  // unplugging every volume.
  void SetVolumeMap(std::map<std::string, std::string> m) {
    std::lock_guard lk(mu_);
    volume_map_ = std::move(m);
  }
  // Called at the start of every Stat (outside the fake's lock).
  void OnStat(std::function<void()> fn) {
    std::lock_guard lk(mu_);
    on_stat_ = std::move(fn);
  }
  // Stat of `path` waits at `gate` first.
  void HangOn(const std::string& path, std::shared_ptr<Gate> gate) {
    // Only one path can hang at a time; a second call replaces both the path and the gate.
    std::lock_guard lk(mu_);
    hang_path_ = path;
    gate_ = gate;
  }

  // Holds paths in the order they were asked for, including a Stat still waiting at its gate,
  // because the path is recorded before the wait.
  std::vector<std::string> Stats() {
    std::lock_guard lk(mu_);
    return stats_;
  }
  std::map<std::string, int> RemovableAsks() {
    std::lock_guard lk(mu_);
    return removable_asks_;
  }

  paths::PathStyle Style() const override { return paths::PathStyle::kWindows; }
  // Runs in three steps: the hook, then recording and lookup under the lock, then the gate. A path
  // without an entry is reported missing. The entry is copied before the wait, so a Set made while
  // the call hangs does not change its answer.
  Probe Stat(const std::string& path) override {
    std::shared_ptr<Gate> gate;
    Entry e{PathState::kMissing, false};
    std::function<void()> on_stat;
    {
      std::lock_guard lk(mu_);
      on_stat = on_stat_;
    }
    // The hook runs without the lock, so it may call Set or SetVolumeMap itself; the mutex is not
    // recursive and would deadlock otherwise. What it sets is seen by this same Stat.
    if (on_stat) on_stat();
    {
      std::lock_guard lk(mu_);
      stats_.push_back(path);
      if (path == hang_path_) gate = gate_;
      if (auto it = entries_.find(path); it != entries_.end()) e = it->second;
    }
    // Waiting happens outside the lock so that other threads can still use the fake while this
    // call hangs.
    if (gate != nullptr) gate->Wait();
    switch (e.state) {
      case PathState::kExists: return {e.state, ""};
      case PathState::kMissing: return {e.state, "The system cannot find the file specified."};
      default: return {e.state, "The device is not ready."};
    }
  }
  // An unknown path gets the same mismatch as an entry whose content_ok is false.
  foundation::CheckResult CheckContent(const std::string& path, int64_t) override {
    std::lock_guard lk(mu_);
    auto it = entries_.find(path);
    if (it != entries_.end() && it->second.content_ok) return {true, "", 0.9};
    return {false, "magic_mismatch", 0};
  }
  std::string DriveOf(const std::string& path) override {
    if (path.size() < 2 || path[1] != ':') return "";
    // For example, "e:\x" gives "E:", while a path without a colon in second place gives an empty
    // string. The cast to unsigned char is needed because toupper is undefined for negative
    // values, which bytes outside ASCII can be.
    return std::string(1, static_cast<char>(std::toupper(static_cast<unsigned char>(path[0])))) + ":";
  }
  bool IsRemovableDrive(const std::string& drive) override {
    std::lock_guard lk(mu_);
    // Counted before the lookup, so drives that were never scripted show up too; those are
    // answered as not removable.
    ++removable_asks_[drive];
    auto it = removable_.find(drive);
    return it != removable_.end() && it->second;
  }
  std::map<std::string, std::string> VolumeToDriveMap() override {
    std::lock_guard lk(mu_);
    return volume_map_;
  }
  std::string Absolute(const std::string& path) override { return path; }

 private:
  std::mutex mu_;
  std::map<std::string, Entry> entries_;
  std::map<std::string, bool> removable_;
  std::map<std::string, std::string> volume_map_;
  std::string hang_path_;
  std::shared_ptr<Gate> gate_;
  std::function<void()> on_stat_;
  std::vector<std::string> stats_;
  std::map<std::string, int> removable_asks_;
};

// The map is fixed at construction and only copied out afterwards, so concurrent reads need no
// lock.
class FakeDriveMonitor final : public search::VolumeMapSource {
 public:
  explicit FakeDriveMonitor(std::map<std::string, std::string> m) : map_(std::move(m)) {}
  std::map<std::string, std::string> GetVolumeMap() override { return map_; }

 private:
  std::map<std::string, std::string> map_;
};

class RecordingOpener final : public platform::Opener {
 public:
  struct Call {
    std::string what;  // "path", "folder", "url"
    std::string target;
  };
  // The failure stays in force for later calls of all three kinds until it is set again; an empty
  // text restores success.
  void FailWith(std::string text) {
    std::lock_guard lk(mu_);
    fail_ = std::move(text);
  }
  std::vector<Call> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  Status OpenPath(const std::string& path) override { return record("path", path); }
  Status ShowInFolder(const std::string& path) override { return record("folder", path); }
  Status OpenURL(const std::string& url) override { return record("url", url); }

 private:
  Status record(const char* what, const std::string& target) {
    std::lock_guard lk(mu_);
    // The call is recorded before the failure is decided, so a refused open still appears in
    // Calls().
    calls_.push_back({what, target});
    if (!fail_.empty()) return Fail(fail_);
    return Ok();
  }
  std::mutex mu_;
  std::string fail_;
  std::vector<Call> calls_;
};

class RecordingHeat final : public search::HeatRecorder {
 public:
  struct Open {
    std::string path;
    std::string serial;
  };
  void RecordExposure(const std::vector<std::string>& paths) override {
    std::lock_guard lk(mu_);
    // Each call is kept as its own batch, so a test can tell two exposures of one path from one
    // exposure of two.
    exposures_.push_back(paths);
  }
  void RecordOpen(const std::string& path, const std::string& serial) override {
    std::lock_guard lk(mu_);
    opens_.push_back({path, serial});
  }
  std::vector<std::vector<std::string>> Exposures() {
    std::lock_guard lk(mu_);
    return exposures_;
  }
  std::vector<Open> Opens() {
    std::lock_guard lk(mu_);
    return opens_;
  }

 private:
  std::mutex mu_;
  std::vector<std::vector<std::string>> exposures_;
  std::vector<Open> opens_;
};

class FakeNavSites final : public search::NavSiteSearcher {
 public:
  explicit FakeNavSites(std::vector<foundation::SearchItem> sites) : sites_(std::move(sites)) {}
  // Reads sites_ without the lock, which is fine only as long as nothing changes the list after
  // construction.
  int64_t Count() override { return static_cast<int64_t>(sites_.size()); }
  // Returns the full list for any query and ignores the second argument, so filtering or limiting
  // cannot be tested through this fake.
  std::vector<foundation::SearchItem> Search(std::string_view query, int) override {
    std::lock_guard lk(mu_);
    queries_.emplace_back(query);
    return sites_;
  }
  std::vector<std::string> Queries() {
    std::lock_guard lk(mu_);
    return queries_;
  }

 private:
  std::mutex mu_;
  std::vector<foundation::SearchItem> sites_;
  std::vector<std::string> queries_;
};

class FakeSemantic final : public search::SemanticAvailability {
 public:
  explicit FakeSemantic(bool available) : available_(available) {}
  std::pair<bool, std::string> IsAvailable() override {
    ++asks;
    return {available_, available_ ? "ok" : "plugin not running"};
  }
  // Returns true when the state differs from the last one stored, and always on the first call.
  // Storing (true, "ok") twice gives true and then false; a new reason alone also counts as a
  // change.
  bool UpdateStateCache(bool available, const std::string& reason) override {
    std::lock_guard lk(mu_);
    const bool changed = !last_ || last_->first != available || last_->second != reason;
    last_ = std::make_pair(available, reason);
    return changed;
  }
  // Atomic because tests read it directly, without the mutex.
  std::atomic<int> asks{0};

 private:
  bool available_;
  std::mutex mu_;
  std::optional<std::pair<bool, std::string>> last_;
};

// Answers every search with a scripted result, after waiting at its gate when it has one.
class FakeHybrid final : public search::HybridEngine {
 public:
  explicit FakeHybrid(foundation::SearchResult answer, std::shared_ptr<Gate> gate = nullptr)
      : answer_(std::move(answer)), gate_(std::move(gate)) {}
  foundation::SearchResult Search(const Context&, const foundation::SearchRequest& request,
                                  const search::CheckedQuery*) override {
    // The wait comes before the lock and before recording, so a held search is not yet in
    // Requests(), unlike a held Stat in FakeVolumes. Other calls can go on meanwhile.
    if (gate_) gate_->Wait();
    std::lock_guard lk(mu_);
    requests_.push_back(request);
    return answer_;
  }
  // A fixed pair, whatever searches were made, so a test can recognise it where it comes out.
  std::pair<int64_t, int64_t> SemanticCacheStats() override { return {7, 3}; }
  // The hook is stored but never called; tests can only ask through HasBackfill whether one was
  // installed.
  void SetBackfillHook(search::SemanticBackfillHook hook) override {
    std::lock_guard lk(mu_);
    backfill_ = std::move(hook);
  }
  void SetQueryWeightBiasProvider(std::function<double(const std::string&)> bias) override {
    std::lock_guard lk(mu_);
    bias_ = std::move(bias);
  }
  std::vector<foundation::SearchRequest> Requests() {
    std::lock_guard lk(mu_);
    return requests_;
  }
  bool HasBackfill() {
    std::lock_guard lk(mu_);
    return static_cast<bool>(backfill_);
  }
  bool HasBias() {
    std::lock_guard lk(mu_);
    // An empty std::function converts to false, so a provider that was set to an empty function
    // counts as absent.
    return static_cast<bool>(bias_);
  }

 private:
  std::mutex mu_;
  foundation::SearchResult answer_;
  std::shared_ptr<Gate> gate_;
  std::vector<foundation::SearchRequest> requests_;
  search::SemanticBackfillHook backfill_;
  std::function<double(const std::string&)> bias_;
};

}  // namespace pelora::testing
