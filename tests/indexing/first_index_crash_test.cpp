// A first index (the bulk walk into records feeding the full-text builder's bulk load; on a later
// start, with records stored, the walk and then the builder's pass) run in a child
// process that is killed with SIGKILL at several points. Every start after a kill opens every store,
// sees the index as unfinished, and the next index ends with every record, row and search key.
//
// The child is this test binary run again with only FirstIndexCrashChild.Run selected: a forked copy
// of a process whose store threads already run would lack them.
#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>
#include <functional>
#include <random>
#include <string>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "indexing/index_service/index_service.h"
#include "storage/database/db.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "storage/repository/config_repo.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

constexpr int kFiles = 2400;
constexpr const char* kChildEnv = "PELORA_FIRST_INDEX_CHILD";

// The stores of one start, opened over the data folder.
struct Stores {
  std::shared_ptr<storage::DB> db;
  std::shared_ptr<storage::IndexRepo> repo;
  std::shared_ptr<storage::SearchRepo> search;
  std::shared_ptr<storage::ConfigService> config;
  std::shared_ptr<storage::FTSIndex> fts;
  std::shared_ptr<foundation::Logger> logger;
  std::shared_ptr<IndexService> svc;

  static Result<Stores> Open(const fs::path& data, IndexServiceOptions o = {}) {
    Stores s;
    s.logger = foundation::Logger::NewLoggerWithDir((data / "logs").string());
    auto db = TRY(storage::DB::NewDB((data / "pebble.db").string()));
    if (!db->GetCorruptBackupPath().empty()) return Fail("the store was moved aside");
    s.db = std::shared_ptr<storage::DB>(std::move(db));
    s.repo = std::make_shared<storage::IndexRepo>(s.db);
    s.search = std::make_shared<storage::SearchRepo>(s.db);
    s.config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(s.db), s.logger);
    s.fts = TRY(storage::FTSIndex::NewFTSIndex((data / "fts_index.db").string()));
    foundation::MachineFacts facts;
    facts.NumCPU = 8;
    facts.TotalMemoryMB = 16384;
    facts.AvailableMemoryMB = [] { return std::optional<uint64_t>(8192); };
    o.governor = std::make_shared<foundation::ResourceManager>(s.logger, facts);
    s.svc = std::make_shared<IndexService>(s.repo, s.search, s.config, s.logger, nullptr, std::move(o));
    return s;
  }

  // An index as the program runs it: the walk (which feeds the builder's load over an empty store),
  // then the builder's pass (which does the work when the walk did not).
  // `walked` (may be empty) is called once the walk's run has returned, before the builder's pass.
  Status Index(const fs::path& tree, storage::FTSBuilderOptions o = {}, const std::function<void()>& walked = {}) {
    foundation::IndexRequest r;
    r.Scope = "path";
    r.Path = tree.string();
    r.Strategy = "recursive";
    r.Timeout = 120;
    o.bulk_slice = 1000;
    auto builder = std::make_shared<storage::FTSBuilder>(search, fts, logger, std::move(o));
    svc->SetFTSBuilder(builder);
    auto result = TRY(svc->ExecuteIndex(r));
    if (walked) walked();
    svc->SetFTSBuilder(nullptr);
    if (!result.Success) return Fail(result.ErrorMessage);
    builder->BuildAsync();
    builder->Wait();
    if (!builder->IsBuilt()) return Fail("the full-text pass failed");
    return Ok();
  }

  void Close() {
    svc->Close();
    (void)fts->Close();
    (void)db->Close();
  }
};

void MakeTree(const fs::path& tree) {
  for (int i = 0; i < kFiles; ++i)
    WriteFile(tree / ("盘" + std::to_string(i % 6)) / ("folder " + std::to_string(i % 40)) /
                  ("report_" + std::to_string(10000 + i) + ".txt"),
              "data");
}

// Where the child stops and waits for its end: after the n-th walked record, the n-th gathered
// record of the full-text pass, the slice that brings the loaded rows to n or past it, or once the
// search keys are in the store ("keys", before the store compacts the records); "ran" once the walk's
// run has returned; "free" runs to the end.
struct KillPoint {
  std::string stage;
  int n = 0;
};

// The child: runs a first index and, at its kill point, tells the parent and waits.
TEST(FirstIndexCrashChild, Run) {
  const char* env = std::getenv(kChildEnv);
  if (env == nullptr) GTEST_SKIP() << "run only as the child of FirstIndexCrashTest";
  // "<data>|<tree>|<stage>|<n>|<fd>"
  std::vector<std::string> parts;
  std::string rest = env;
  for (size_t cut; (cut = rest.find('|')) != std::string::npos; rest.erase(0, cut + 1))
    parts.push_back(rest.substr(0, cut));
  parts.push_back(rest);
  ASSERT_EQ(parts.size(), 5u);
  const fs::path data = parts[0], tree = parts[1];
  const KillPoint point{parts[2], std::stoi(parts[3])};
  const int fd = std::stoi(parts[4]);
  const auto reached = [fd] {
    (void)!::write(fd, "K", 1);
    while (true) ::pause();
  };

  std::atomic<int> walked{0};
  IndexServiceOptions io;
  io.on_record = [&](const foundation::FileIndexRecord&) {
    if (point.stage == "walk" && ++walked == point.n) reached();
  };
  auto stores = Stores::Open(data, std::move(io));
  ASSERT_TRUE(stores) << stores.error().Text();
  int gathered = 0;
  storage::FTSBuilderOptions fo;
  fo.on_gathered = [&](size_t) {
    if (point.stage == "gather" && ++gathered == point.n) reached();
  };
  fo.on_slice = [&](int64_t loaded) {
    // A fed load's slices are whole buckets of rows: the first slice that brings the rows to n.
    if (point.stage == "slice" && loaded >= point.n) reached();
  };
  fo.on_keys_stored = [&] {
    if (point.stage == "keys") reached();
  };
  ASSERT_TRUE(stores->Index(tree, std::move(fo), [&] {
    if (point.stage == "ran") reached();
  }));
  (void)!::write(fd, "D", 1);  // done before any kill
  while (true) ::pause();
}

class FirstIndexCrashTest : public ::testing::Test {
 protected:
  // Starts the child at `point` and kills it once it reports the point (or after `delay` for "free").
  void RunAndKill(const KillPoint& point, std::chrono::milliseconds delay = {}) {
    int fds[2];
    EXPECT_EQ(::pipe2(fds, O_CLOEXEC), 0);
    const std::string env = fmt::format("{}={}|{}|{}|{}|{}", kChildEnv, data_.str(), (tree_ / "t").string(),
                                        point.stage, point.n, fds[1]);
    std::vector<char*> envp;
    for (char** e = environ; *e != nullptr; ++e) envp.push_back(*e);
    envp.push_back(const_cast<char*>(env.c_str()));
    envp.push_back(nullptr);
    const char* self = "/proc/self/exe";
    const char* filter = "--gtest_filter=FirstIndexCrashChild.Run";
    const pid_t pid = ::fork();
    if (pid == 0) {
      // Only async-signal-safe calls between fork and exec.
      ::fcntl(fds[1], F_SETFD, 0);
      char* argv[] = {const_cast<char*>(self), const_cast<char*>(filter), nullptr};
      ::execve(self, argv, envp.data());
      ::_exit(127);
    }
    ::close(fds[1]);
    char got = 0;
    if (point.stage == "free") {
      std::this_thread::sleep_for(delay);
    } else {
      pollfd p{fds[0], POLLIN, 0};
      EXPECT_EQ(::poll(&p, 1, 120000), 1) << "the child never reached " << point.stage << " " << point.n;
      EXPECT_EQ(::read(fds[0], &got, 1), 1);
      EXPECT_EQ(got, 'K') << "the child finished before " << point.stage << " " << point.n;
    }
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    EXPECT_TRUE(WIFSIGNALED(status) && WTERMSIG(status) == SIGKILL) << "child status " << status;
    ::close(fds[0]);
  }

  void ExpectAStartSeesItUnfinishedAndTheNextIndexCompletes(const KillPoint& point, const std::string& what) {
    SCOPED_TRACE(what);
    auto stores = Stores::Open(data_.path());
    ASSERT_TRUE(stores) << stores.error().Text();
    const bool walk_unfinished = stores->svc->LastRunInterrupted();
    const bool load_unfinished = stores->fts->RecoveredUnfinishedLoad();
    if (point.stage == "walk") {
      EXPECT_TRUE(walk_unfinished);
    }
    if (point.stage == "gather" || point.stage == "slice" || point.stage == "keys") {
      EXPECT_TRUE(load_unfinished);
    }
    if (point.stage == "ran") {
      // A run that has returned is done: the next start neither walks again nor lacks a record.
      EXPECT_FALSE(walk_unfinished);
      int64_t stored = 0;
      ASSERT_TRUE(stores->repo->IterateAll([&](const foundation::FileIndexRecord&) -> Status {
        ++stored;
        return Ok();
      }));
      EXPECT_EQ(stored, kFiles) << "every record of a finished run outlives the kill";
    }
    // A kill at a random moment may also come after the last write: what it must show is that every
    // store opens and the next index completes.
    ASSERT_TRUE(stores->Index(tree_ / "t"));
    EXPECT_FALSE(stores->svc->LastRunInterrupted());
    EXPECT_FALSE(stores->fts->BulkLoadPending().value());
    int64_t records = 0;
    ASSERT_TRUE(stores->repo->IterateAll([&](const foundation::FileIndexRecord& r) -> Status {
      records += r.FTSIndexed ? 1 : 0;
      return Ok();
    }));
    EXPECT_EQ(records, kFiles);
    EXPECT_EQ(stores->fts->GetCount().value(), kFiles);
    EXPECT_EQ(stores->fts->SearchWithCoverage("report_12345", 10)->paths.size(), 1u);
    auto keyed = stores->search->FastSearch(Context::Background(), "report_12345.txt", {}, 10, 0);
    ASSERT_TRUE(keyed) << keyed.error().Text();
    EXPECT_EQ(keyed->files.size(), 1u);
    stores->Close();
  }

  TempDir data_;
  TempDir tree_;
};

TEST_F(FirstIndexCrashTest, KilledAtAnyPointTheNextStartIndexesAgain) {
  if (std::getenv(kChildEnv) != nullptr) GTEST_SKIP();
  MakeTree(tree_ / "t");
  const KillPoint points[] = {
      {"walk", 50},         // before the first checkpoint
      {"walk", 1700},       // in the middle of the walk
      {"ran", 0},           // the run returned, the load's end under way
      {"gather", 300},      // the load begun, records stored marked, rows waiting on disk
      {"gather", 1600},     // most records stored, some keys sorted into runs
      {"slice", 2000},      // the walk over, slices committed
      {"slice", kFiles},    // every row in, the load not ended
      {"keys", 0},          // the keys' tables in the store, its records not yet compacted
  };
  for (const auto& p : points) {
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    RunAndKill(p);
    ExpectAStartSeesItUnfinishedAndTheNextIndexCompletes(p, fmt::format("{} {}", p.stage, p.n));
  }
  // Kills at random moments.
  std::mt19937 rng(24);
  for (int i = 0; i < 3; ++i) {
    fs::remove_all(data_.path());
    fs::create_directories(data_.path());
    const auto delay = std::chrono::milliseconds(100 + rng() % 1500);
    RunAndKill({"free", 0}, delay);
    ExpectAStartSeesItUnfinishedAndTheNextIndexCompletes({"free", 0}, fmt::format("free after {} ms", delay.count()));
  }
}

}  // namespace
}  // namespace pelora::indexing
