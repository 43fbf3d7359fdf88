// The program killed with SIGKILL while it follows live changes of a watched folder, with more
// changes (a folder renamed, one deleted, one created, files created, renamed, modified and deleted)
// made while it is down: the next start notices the unclean stop, says so in the index status while
// it compares the folder with the disk at once, and afterwards search answers every file as the disk
// holds it and no file that is gone.
#include <signal.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <map>
#include <random>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <fmt/ranges.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "indexing/index_service/index_service.h"
#include "kernel/kernel.h"
#include "kernel/run_marker.h"
#include "storage/service/settings_service.h"
#include "kernel_fixture.h"
#include "program_run.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using testsupport::ProgramRun;
using testsupport::SteadyClock;
using testsupport::ReadLogs;

// Generous: the program runs under the sanitizers on a busy machine.
constexpr auto kStartBudget = 180s;
constexpr auto kCatchUpBudget = 300s;

// The watched folder and every change made to it, with each file named by a token of its own so a
// search for the token finds exactly the paths that carry it.
class Workload {
 public:
  explicit Workload(fs::path root) : root_(std::move(root)) {}

  const fs::path& root() const { return root_; }
  const std::set<std::string>& EverUsed() const { return ever_; }

  fs::path NewFile(const fs::path& folder, int bytes = 40) {
    const fs::path p = folder / fmt::format("kq{:05d}.txt", next_++);
    write(p, std::string(static_cast<size_t>(bytes), 'a'));
    return p;
  }
  void Fill(const fs::path& folder, int files) {
    fs::create_directories(folder);
    for (int i = 0; i < files; ++i) NewFile(folder, 30 + i);
  }

  // One random change of a file: create, modify (it grows), delete or rename (in or across folders).
  void RandomChange(std::mt19937& rng) {
    auto files = Files();
    auto folders = Folders();
    const int kind = static_cast<int>(rng() % 4);
    if (files.empty() || kind == 0) {
      NewFile(folders[rng() % folders.size()], 20 + static_cast<int>(rng() % 200));
      return;
    }
    const fs::path f = files[rng() % files.size()];
    if (kind == 1) {
      std::ofstream(f, std::ios::app) << std::string(7 + rng() % 50, 'm');
    } else if (kind == 2) {
      fs::remove(f);
    } else {
      const fs::path to = folders[rng() % folders.size()] / fmt::format("kq{:05d}.txt", next_++);
      fs::rename(f, to);
      ever_.insert(to.string());
    }
  }
  void RenameFolder(const fs::path& from, const fs::path& to) {
    fs::rename(from, to);
    remember(to);
  }

  std::vector<fs::path> Files() const {
    std::vector<fs::path> out;
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_regular_file()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }
  std::vector<fs::path> Folders() const {
    std::vector<fs::path> out{root_};
    for (const auto& e : fs::recursive_directory_iterator(root_))
      if (e.is_directory()) out.push_back(e.path());
    std::sort(out.begin(), out.end());
    return out;
  }

 private:
  void write(const fs::path& p, const std::string& body) {
    std::ofstream(p, std::ios::binary) << body;
    ever_.insert(p.string());
  }
  void remember(const fs::path& folder) {
    for (const auto& e : fs::recursive_directory_iterator(folder))
      if (e.is_regular_file()) ever_.insert(e.path().string());
  }

  fs::path root_;
  int next_ = 0;
  std::set<std::string> ever_;
};

std::string tokenOf(const std::string& path) { return fs::path(path).stem().string(); }

class UncleanStopProgramTest : public ::testing::Test {
 protected:
  fs::path dataRoot() const { return tmp_ / "dataroot"; }
  fs::path dataDir() const { return dataRoot() / "data"; }

  // A first run (in this process) stores consent, the watched folder and its files' records, as a
  // user who indexed the folder and turned watching on would leave them.
  void Seed(const fs::path& watched) {
    auto opts = testsupport::TestOptions(dataRoot(), tmp_.path());
    auto k = Kernel::NewKernel(opts);
    ASSERT_TRUE(k->InitializeMinimal());
    auto cfg = k->GetCoreConfigService();
    ASSERT_TRUE(cfg->ConsentGlobalPrivacy("1.0"));
    ASSERT_TRUE(cfg->Set("watcher_paths", std::vector<std::string>{watched.string()}));
    ASSERT_TRUE(cfg->Set("first_run", false));
    // Closing ends the program (the test's clean stop is one SIGTERM).
    ASSERT_TRUE(cfg->Set("close_behavior", std::string("exit")));
    foundation::IndexRequest req;
    req.Scope = "path";
    req.Path = watched.string();
    req.Strategy = "parallel";
    req.Timeout = 600;
    auto indexed = k->GetCoreIndexService()->ExecuteIndex(req);
    ASSERT_TRUE(indexed) << indexed.error().Text();
    ASSERT_GT(indexed->IndexedFiles, 0);
    ASSERT_TRUE(k->Shutdown());
  }

  // Polls `fn` until it holds or `budget` runs out.
  template <class Fn>
  static bool WaitFor(Fn fn, SteadyClock::duration budget) {
    const auto deadline = SteadyClock::now() + budget;
    while (SteadyClock::now() < deadline) {
      if (fn()) return true;
      std::this_thread::sleep_for(20ms);
    }
    return fn();
  }

  std::string Logs() const { return ReadLogs(dataRoot()); }

  pelora::testing::TempDir tmp_;
};

TEST_F(UncleanStopProgramTest, KillDuringLiveChangesThenChangesWhileDownLeaveNothingWrong) {
  Workload w(tmp_ / "watched");
  for (int d = 0; d < 8; ++d) w.Fill(w.root() / fmt::format("d{}", d), 30);
  w.Fill(w.root() / "move_me", 20);
  w.Fill(w.root() / "drop_me", 20);
  w.Fill(w.root() / "live_move", 15);
  w.Fill(w.root() / "live_drop", 15);
  Seed(w.root());

  std::mt19937 rng(74);
  int changes = 0;
  {
    ProgramRun run(dataRoot().string(), (tmp_ / "first").string());
    ASSERT_TRUE(run.Connect(kStartBudget)) << run.Stderr();
    // Live changes reach the records once the watcher has registered the folder's sub-folders.
    ASSERT_TRUE(WaitFor(
        [&] {
          auto logs = run.Call("WatcherService", "GetWatcherLogs");
          if (!logs || !(*logs)["ok"].get<bool>()) return false;
          for (const auto& e : (*logs)["result"])
            if (e.value("event", "") == "POPULATE") return true;
          return false;
        },
        kStartBudget))
        << run.Stderr();
    ASSERT_TRUE(fs::exists(dataDir() / kRunMarkerName));
    // 300 changes over about 12 s, a folder renamed and one deleted among them; the kill lands at
    // the 250th, so the last batches heard are never written and the rest happen with nobody watching.
    for (; changes < 300; ++changes) {
      if (changes == 250) {
        ASSERT_EQ(run.Stop(SIGKILL, 30s), std::nullopt);  // ended by the signal
      }
      if (changes == 100) {
        w.RenameFolder(w.root() / "live_move", w.root() / "live_moved");
      } else if (changes == 180) {
        fs::remove_all(w.root() / "live_drop");
      } else {
        w.RandomChange(rng);
      }
      std::this_thread::sleep_for(40ms);
    }
  }
  ASSERT_TRUE(fs::exists(dataDir() / kRunMarkerName)) << "a killed run leaves its run marker";

  // While it is down: a folder renamed, one deleted, one created, and file changes.
  w.RenameFolder(w.root() / "move_me", w.root() / "moved_away");
  fs::remove_all(w.root() / "drop_me");
  w.Fill(w.root() / "made_while_down", 12);
  changes += 3;
  for (; changes < 500; ++changes) w.RandomChange(rng);

  ProgramRun run(dataRoot().string(), (tmp_ / "second").string());
  ASSERT_TRUE(run.Connect(kStartBudget)) << run.Stderr();
  const std::string at_once = fmt::format("[WatcherService] catch-up scan of {} runs at once", w.root().string());
  const std::string finished = fmt::format("catch-up scan finished: root={} ", w.root().string());
  bool said_recovering = false;
  ASSERT_TRUE(WaitFor(
      [&] {
        if (auto st = run.Call("IndexService", "GetIndexStatus"); st && (*st)["ok"].get<bool>()) {
          said_recovering = said_recovering || (*st)["result"].value("rebuild_status", "") == "recovering";
        }
        const std::string logs = Logs();
        const auto began = logs.find(at_once);
        return began != std::string::npos && logs.find(finished, began) != std::string::npos;
      },
      kCatchUpBudget))
      << Logs();
  EXPECT_TRUE(said_recovering) << "the index status never said that the folder was being caught up";
  auto st = run.Call("IndexService", "GetIndexStatus");
  ASSERT_TRUE(st && (*st)["ok"].get<bool>());
  EXPECT_NE((*st)["result"].value("rebuild_status", ""), "recovering");

  // Every path the workload ever used: found by its token with the disk's size when the file is
  // there, never returned when it is gone.
  std::map<std::string, int64_t> on_disk;
  for (const auto& f : w.Files()) on_disk[f.string()] = static_cast<int64_t>(fs::file_size(f));
  std::map<std::string, std::set<std::string>> by_token;
  for (const auto& p : w.EverUsed()) by_token[tokenOf(p)].insert(p);
  std::vector<std::string> wrong;
  size_t checked = 0;
  for (const auto& [token, paths] : by_token) {
    nlohmann::json req{{"query", token}, {"filters", nlohmann::json::object()}, {"limit", 100}};
    auto res = run.Call("SearchService", "Search", nlohmann::json::array({req}));
    ASSERT_TRUE(res && (*res)["ok"].get<bool>()) << token << ": " << (res ? res->dump() : "no answer");
    std::map<std::string, int64_t> found;
    const auto& data = (*res)["result"]["data"];
    if (data.is_object() && data.contains("files") && data["files"].is_array()) {
      for (const auto& f : data["files"]) found[f.value("path", "")] = f.value("size", int64_t{-1});
    }
    for (const auto& p : paths) {
      ++checked;
      const auto disk = on_disk.find(p);
      const auto hit = found.find(p);
      if (disk == on_disk.end() && hit != found.end()) {
        wrong.push_back("gone but returned: " + p);
      } else if (disk != on_disk.end() && hit == found.end()) {
        wrong.push_back("on disk but not found: " + p);
      } else if (disk != on_disk.end() && hit->second != disk->second) {
        wrong.push_back(fmt::format("size {} instead of {}: {}", hit->second, disk->second, p));
      }
    }
  }
  EXPECT_GE(checked, 500u);
  EXPECT_GE(changes, 500);
  EXPECT_TRUE(wrong.empty()) << wrong.size() << " of " << checked << " paths wrong, first: "
                             << fmt::format("{}", fmt::join(wrong.begin(), wrong.begin() + std::min<size_t>(20, wrong.size()), "\n"));

  // A clean stop takes the run marker away: the start after it has nothing to catch up at once.
  EXPECT_EQ(run.Stop(SIGTERM, 120s), 0) << run.Stderr();
  EXPECT_FALSE(fs::exists(dataDir() / kRunMarkerName));
}

}  // namespace
}  // namespace pelora::kernel
