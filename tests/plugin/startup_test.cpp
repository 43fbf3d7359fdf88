// Plugin-host start-up over a prepared plugins root, and the host's answers for the semantic
// plugin's settings while its process is down.
#include <fcntl.h>
#include <signal.h>
#include <spawn.h>
#include <sys/wait.h>
#include <linux/fs.h>
#include <sys/ioctl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cstdlib>
#include <filesystem>

#include <gtest/gtest.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "plugin/manager.h"
#include "plugin/plugin_config.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using search::PluginState;
using testing::TestPluginFolder;

// Sets or clears the immutable flag (root only); false when the file system refuses.
bool SetImmutable(const fs::path& p, bool on) {
  // A read-only descriptor is enough for both ioctls, and it can be opened on a directory as well
  // as on a file. The tests use both kinds.
  const int fd = ::open(p.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return false;
  int flags = 0;
  bool ok = ::ioctl(fd, FS_IOC_GETFLAGS, &flags) == 0;
  if (ok) {
    // Read, change, write back: only the immutable bit changes, and the entry's other flags keep
    // the values just read.
    flags = on ? (flags | FS_IMMUTABLE_FL) : (flags & ~FS_IMMUTABLE_FL);
    ok = ::ioctl(fd, FS_IOC_SETFLAGS, &flags) == 0;
  }
  ::close(fd);
  return ok;
}

// Sets access and modification time alike. The nanosecond count is split into whole seconds and a
// remainder, so 1500000000 ns becomes 1 s and 500000000 ns. The result of the call is not checked.
void SetModTime(const fs::path& p, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  timespec times[2] = {{ns / 1000000000, ns % 1000000000}, {ns / 1000000000, ns % 1000000000}};
  ::utimensat(AT_FDCWD, p.c_str(), times, 0);
}

// Holds a plugins root, a settings store and a log directory under one temporary directory. A test
// lays out folders and settings first and then calls Make, because the manager exists only from
// that point on.
class StartupTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
    // The root has to exist before a test puts residue, trash or plugin folders into it.
    fs::create_directories(root_);
    store_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_);
    (void)store_->Load();
  }
  // The manager goes first, so its own shutdown still runs with the key path set.
  void TearDown() override {
    manager_.reset();
    ::unsetenv("PELORA_SECRET_KEY_FILE");
  }
  // Builds a manager over whatever the root holds now but does not initialize it, so a test
  // chooses between Initialize and the single steps.
  Manager& Make() {
    Manager::Options o;
    // Two clocks: ages, backup names and timeouts of the manager follow the manual clock, while
    // waits for child processes use real time, since a real process does not end because a test
    // clock moved.
    o.clock = &clock_;
    o.process.clock = &RealClock();
    o.process.exit_wait = milliseconds(500);
    o.process.exit_poll = milliseconds(5);
    manager_ = std::make_unique<Manager>(root_.string(), logger_, o);
    // The store must be attached before Initialize, which reads the enabled settings of the
    // plugins through it.
    manager_->GetConfigManager().SetAppConfigManager(store_);
    return *manager_;
  }
  // A plugin folder with the test plugin and a plugin.json.
  TestPluginFolder& Plugin(const std::string& folder, json manifest, json script = json::object()) {
    // The position in folders_ follows the order of the calls, and tests index by it: the third
    // call is folders_[2]. The manifest is written as given, so its id may differ from the folder
    // name.
    folders_.push_back(std::make_unique<TestPluginFolder>(root_, folder, std::move(script)));
    testing::WriteFile(root_ / folder / "plugin.json", manifest.dump());
    return *folders_.back();
  }
  // Joins the log files in directory order, which is unspecified, so callers search for text and
  // do not rely on the order of files. It throws if the log directory does not exist.
  std::string Logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += testing::ReadFile(e.path());
    return out;
  }
  // The entry is used unchecked, so the id must be registered.
  PluginState State(const std::string& id) { return manager_->GetPluginEntry(id)->State; }

  // Declared first because the initialisers of root_ and logger_ use it. Members are destroyed in
  // reverse, so the directory outlives the manager, the folders and the store.
  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "plugins";
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> store_;
  // Held by pointer so that the references Plugin returns stay valid when the vector grows.
  std::vector<std::unique_ptr<TestPluginFolder>> folders_;
  std::unique_ptr<Manager> manager_;
};

TEST_F(StartupTest, StartUpOverAPreparedPluginsRoot) {
  // Residue: two removable, one that cannot be removed.
  fs::create_directories(root_ / "a.tmp" / "x");
  fs::create_directories(root_ / "b.old");
  fs::create_directories(root_ / "c.tmp");
  // Removing c.tmp means unlinking this file first, and an immutable file cannot be unlinked, not
  // even by root.
  testing::WriteFile(root_ / "c.tmp" / "locked", "x");
  // Kept because setting the flag needs root and a file system that supports it. Without it c.tmp
  // can be removed, and the checks on the failure are skipped.
  const bool immutable = SetImmutable(root_ / "c.tmp" / "locked", true);
  // A .bak directory directly in the root is not residue; only the .tmp and .old ones are to go.
  fs::create_directories(root_ / "keep.bak");
  // Trash: four fresh backups of "vector", one 8-day-old backup of "rerank".
  const fs::path trash = root_ / "_trash";
  // A higher number means a younger backup: vector_1001 is 4 hours old and vector_1004 is 1 hour
  // old. With a limit of three, only vector_1001 is over the count.
  for (int i = 1; i <= 4; ++i) {
    fs::create_directories(trash / fmt::format("vector_{}.bak", 1000 + i));
    // Ages are taken from the manual clock, the same one the manager reads, so they are exact and
    // do not depend on how long the test runs.
    SetModTime(trash / fmt::format("vector_{}.bak", 1000 + i), clock_.Now() - hours(5 - i));
  }
  fs::create_directories(trash / "rerank_7.bak");
  // 24 * 8 gives the 192 hours that the expiry line reports. It is the only backup of rerank, so
  // age and not count removes it.
  SetModTime(trash / "rerank_7.bak", clock_.Now() - hours(24 * 8));
  // Plugins.
  Plugin("knowledge", {{"id", "knowledge"}, {"enabled", true}});
  // The folder is named echo and the manifest says old-echo; the folder name is to win.
  Plugin("echo", {{"id", "old-echo"}, {"name", "Echo"}, {"config", json::object()}});
  Plugin("runner", {{"id", "runner"}, {"config", {{"k", 1}}}});
  Plugin("idle", {{"id", "idle"}});
  // A local object outside folders_, so the indexes used below do not shift. It gets no
  // plugin.json.
  TestPluginFolder bare(root_, "vector", json::object());
  // The binary takes the name vector-plugin, which is what lets start-up see a plugin in a folder
  // without a manifest.
  fs::rename(bare.Binary(), root_ / "vector" / "vector-plugin");
  // Neither manifest has an enabled key, so the store alone decides that runner starts and idle
  // does not.
  store_->SetPluginEnabled("runner", true);
  store_->SetPluginEnabled("idle", false);
  ASSERT_TRUE(store_->Save());

  Make().Initialize();
  // One snapshot taken after Initialize has returned; the log checks below search it and do not
  // read the files again.
  const std::string logs = Logs();

  EXPECT_FALSE(fs::exists(root_ / "a.tmp"));
  EXPECT_FALSE(fs::exists(root_ / "b.old"));
  EXPECT_TRUE(fs::exists(root_ / "keep.bak"));
  if (immutable) {
    EXPECT_TRUE(fs::exists(root_ / "c.tmp"));
    EXPECT_NE(logs.find("[警告] [Plugin] Failed to remove stale residue c.tmp: "), std::string::npos);
    // Cleared again so that the temporary directory can be deleted at the end of the test.
    SetImmutable(root_ / "c.tmp" / "locked", false);
  }
  EXPECT_FALSE(fs::exists(trash / "vector_1001.bak"));
  // Dropping one backup brings the count from four to three, so the next oldest stays.
  EXPECT_TRUE(fs::exists(trash / "vector_1002.bak"));
  EXPECT_NE(logs.find("Trash cleanup: removing backup " + (trash / "vector_1001.bak").string() + ", reason=over count (4/3)"),
            std::string::npos);
  EXPECT_FALSE(fs::exists(trash / "rerank_7.bak"));
  EXPECT_NE(logs.find("reason=expired (age=192h0m0s)"), std::string::npos);

  // The alias folder went into the trash, unregistered.
  EXPECT_FALSE(fs::exists(root_ / "knowledge"));
  // The manual clock has not moved since Initialize, so this gives the same second that went into
  // the backup's name.
  const auto unix_s = std::chrono::duration_cast<seconds>(clock_.Now().time_since_epoch()).count();
  EXPECT_TRUE(fs::exists(trash / fmt::format("knowledge_{}.bak", unix_s) / "plugin.json"));
  EXPECT_FALSE(manager_->GetPluginEntry("knowledge"));

  // The mismatched id is aligned and written back.
  auto echo = manager_->GetPluginEntry("echo");
  ASSERT_TRUE(echo);
  EXPECT_EQ(echo->Info->Get().InternalID, "old-echo");
  auto echo_file = json::parse(testing::ReadFile(root_ / "echo" / "plugin.json"));
  EXPECT_EQ(echo_file["id"], "echo");
  EXPECT_EQ(echo_file["internal_id"], "old-echo");
  // The old id still finds the entry, whose plugin now goes by the folder name.
  EXPECT_EQ(manager_->GetPluginEntry("old-echo")->Plugin->ID(), "echo");

  // The binary-only "vector" got a catalogue plugin.json, disabled, and stays unloaded.
  auto vector_file = json::parse(testing::ReadFile(root_ / "vector" / "plugin.json"));
  EXPECT_EQ(vector_file["name"], "墨渊阁");
  EXPECT_EQ(vector_file["version"], "0.3.43");
  EXPECT_EQ(vector_file["enabled"], false);
  EXPECT_EQ(State("vector"), PluginState::kUnloaded);

  // Enabled plugins run with their settings; disabled ones stay unloaded.
  EXPECT_EQ(State("runner"), PluginState::kRunning);
  // Index 2 is runner, after knowledge and echo. Its first request carries the settings from its
  // plugin.json.
  EXPECT_EQ(folders_[2]->Requests().at(0)["params"]["config"], (json{{"k", 1}}));
  EXPECT_EQ(State("idle"), PluginState::kUnloaded);
  EXPECT_EQ(State("echo"), PluginState::kUnloaded);
  EXPECT_TRUE(fs::is_directory(root_ / "runner" / "runtime_cache" / "logs"));

  // Read while the manager is alive; the record belongs to the first process, the only one started
  // for runner here.
  const int pid = folders_[2]->Records().at(0)["pid"].get<int>();
  manager_.reset();
  // An entry in /proc lasts until the process has been reaped, so this waits for more than its
  // exit.
  EXPECT_TRUE(testing::Eventually([&] { return !fs::exists("/proc/" + std::to_string(pid)); }));
}

// A host process killed at any point of its first start over a freshly laid root (hand-written
// plugin.json, app_config.json not yet migrated) leaves each plugin.json whole: the hand-written file
// or the file an uninterrupted start writes, byte for byte.
TEST_F(StartupTest, AKillDuringTheFirstStartLeavesEachPluginJsonOldOrNew) {
  constexpr int kPlugins = 6;
  const fs::path app = tmp_ / "app_config.json";
  auto id_of = [](int i) { return fmt::format("p{}", i); };
  // Puts the root and the settings back to the state before a first start. It uses ASSERT inside a
  // lambda, which only leaves the lambda, so callers wrap it in ASSERT_NO_FATAL_FAILURE.
  auto lay = [&] {
    folders_.clear();
    fs::remove_all(root_);
    fs::create_directories(root_);
    // The .bak and .tmp neighbours go too, so settings left over from an earlier round cannot be
    // picked up. Removing a file that is absent is no error.
    for (const char* suffix : {"", ".bak", ".tmp"}) fs::remove(app.string() + suffix);
    auto store = foundation::AppConfigManager::NewAppConfigManager(app.string(), nullptr);
    (void)store->Load();
    for (int i = 0; i < kPlugins; ++i) {
      Plugin(id_of(i), {{"id", id_of(i)}, {"enabled", true}, {"config", json::object()}});
      store->SetPluginEnabled(id_of(i), true);
    }
    ASSERT_TRUE(store->Save());
  };
  // Must build the same object that lay passes to Plugin. Keys are sorted on output, so equal
  // content gives equal bytes.
  auto old_bytes = [&](int i) { return json{{"id", id_of(i)}, {"enabled", true}, {"config", json::object()}}.dump(); };
  // Counts the plugins that have written a record file, which is the sign that their process got
  // under way.
  auto started = [&] {
    int n = 0;
    for (int i = 0; i < kPlugins; ++i) n += fs::exists(root_ / id_of(i) / "record.jsonl") ? 1 : 0;
    return n;
  };
  // Runs a host's start in a child process of this program (StartupChild.HostStart); answers its pid.
  const fs::path done = tmp_ / "child_done";
  // The paths travel through this process's environment, which the child inherits through environ,
  // and are unset again right after the spawn.
  auto spawn = [&] {
    // A marker left by an earlier child would end the wait of the next round at once.
    fs::remove(done);
    ::setenv("PELORA_TEST_CHILD_ROOT", root_.c_str(), 1);
    ::setenv("PELORA_TEST_CHILD_APP", app.c_str(), 1);
    ::setenv("PELORA_TEST_CHILD_DONE", done.c_str(), 1);
    posix_spawn_file_actions_t actions;
    posix_spawn_file_actions_init(&actions);
    // Descriptor 1 goes to /dev/null so the child's test report does not mix with this one. Its
    // stderr is left alone.
    posix_spawn_file_actions_addopen(&actions, 1, "/dev/null", O_WRONLY, 0);
    std::string self = fs::read_symlink("/proc/self/exe").string();
    std::string filter = "--gtest_filter=StartupChild.HostStart";
    // posix_spawn takes writable char pointers, so the two strings must be named variables that
    // live until the call.
    char* argv[] = {self.data(), filter.data(), nullptr};
    pid_t pid = -1;
    // posix_spawn returns an error number and may leave pid unset, so failure is turned into -1
    // for the callers' checks.
    if (::posix_spawn(&pid, self.c_str(), &actions, nullptr, argv, environ) != 0) pid = -1;
    posix_spawn_file_actions_destroy(&actions);
    for (const char* name : {"PELORA_TEST_CHILD_ROOT", "PELORA_TEST_CHILD_APP", "PELORA_TEST_CHILD_DONE"}) ::unsetenv(name);
    return pid;
  };

  // An uninterrupted first start gives the new files.
  ASSERT_NO_FATAL_FAILURE(lay());
  std::vector<std::string> fresh;
  {
    const pid_t pid = spawn();
    ASSERT_GT(pid, 0);
    int status = 0;
    ::waitpid(pid, &status, 0);
    // The exit status alone proves too little: a child that skipped its test would also exit with
    // 0. The marker shows that Initialize returned.
    ASSERT_TRUE(fs::exists(done));
    ASSERT_TRUE(WIFEXITED(status) && WEXITSTATUS(status) == 0) << status;
    for (int i = 0; i < kPlugins; ++i) {
      const fs::path file = root_ / id_of(i) / "plugin.json";
      fresh.push_back(testing::ReadFile(file));
      EXPECT_FALSE(fs::exists(file.string() + ".tmp")) << i;
      PluginConfigFile rec;
      ASSERT_TRUE(FromJson(json::parse(fresh.back()), &rec)) << fresh.back();
      EXPECT_TRUE(rec.Enabled) << i;
      // Parsing and encoding again gives the same bytes, so the file is exactly what the encoder
      // writes.
      EXPECT_EQ(fresh.back(), EncodePluginConfig(rec)) << i;
      // If old and new bytes were equal, the kill rounds below could not tell the two states
      // apart.
      EXPECT_NE(fresh.back(), old_bytes(i)) << i;
    }
  }

  // Killed once 0, 1, ... plugins are running: every file is one of the two, whole.
  for (int round = 0; round <= kPlugins; ++round) {
    ASSERT_NO_FATAL_FAILURE(lay());
    const pid_t pid = spawn();
    // Must stop the test on -1, because kill(-1, SIGKILL) would signal every process this user may
    // signal.
    ASSERT_GT(pid, 0);
    // EXPECT and not ASSERT, so the child is still killed and reaped when the wait fails.
    EXPECT_TRUE(testing::Eventually([&] { return started() >= round || fs::exists(done); })) << "round " << round;
    ::kill(pid, SIGKILL);
    int status = 0;
    ::waitpid(pid, &status, 0);
    for (int i = 0; i < kPlugins; ++i) {
      const std::string now = testing::ReadFile(root_ / id_of(i) / "plugin.json");
      // Comparing with fresh[i] works because a start writes the same bytes each time; a
      // half-written or empty file matches neither side.
      EXPECT_TRUE(now == old_bytes(i) || now == fresh[i]) << "round " << round << " plugin " << i << ": " << now;
    }
  }
}

// The host process of AKillDuringTheFirstStartLeavesEachPluginJsonOldOrNew; skipped when run alone.
TEST(StartupChild, HostStart) {
  const char* root = std::getenv("PELORA_TEST_CHILD_ROOT");
  if (!root) GTEST_SKIP() << "runs only as the child of a start-up test";
  auto store = foundation::AppConfigManager::NewAppConfigManager(std::getenv("PELORA_TEST_CHILD_APP"), nullptr);
  (void)store->Load();
  // Runs with default options and no logger, on the real clock of the child.
  Manager m(root, nullptr);
  m.GetConfigManager().SetAppConfigManager(store);
  m.Initialize();
  // Written between Initialize and Shutdown, so the marker means that start-up finished and says
  // nothing about the shutdown.
  testing::WriteFile(std::getenv("PELORA_TEST_CHILD_DONE"), "done");
  m.Shutdown();
}

// Sends the vector plugin's settings event through the ordinary hook call. With the process down
// the host answers and stores the values; with it running the plugin answers.
class TakeoverTest : public StartupTest {
 protected:
  // "vector" loaded with its process ended (started, then stopped), or running.
  void Prepare(bool running) {
    // The script makes the test plugin name the settings event in its list_hooks answer.
    Plugin("vector", {{"id", "vector"}, {"config", json::object()}},
           {{"methods", {{"list_hooks", {{{"result", json::array({{{"event", "vector.set_multimodal_mode"}}})}}}}}}});
    // The folder is already on disk here, so LoadAll can find it. Loading, registering and
    // enabling then run in that order, each needing the one before.
    Make();
    ASSERT_TRUE(manager_->GetConfigManager().LoadAll());
    ASSERT_TRUE(manager_->RegisterPluginByType(*manager_->GetConfigManager().GetConfig("vector")));
    ASSERT_TRUE(manager_->EnablePlugin("vector"));
    if (!running) {
      // Stopping this way ends the process but leaves the plugin loaded, which is the state the
      // host answers for.
      ASSERT_TRUE(manager_->StopLoadedPlugin("vector"));
    }
  }
  std::string Set(const std::string& body) {
    return manager_->TriggerHookContext(Context::Background(), "vector.set_multimodal_mode", body);
  }
  // Reads the file and not the manager's memory, so it shows what was really saved.
  json Stored() { return json::parse(testing::ReadFile(root_ / "vector" / "plugin.json"))["config"]; }
};

TEST_F(TakeoverTest, ValuesAreCheckedAndKeptForTheNextStart) {
  Prepare(false);
  EXPECT_EQ(State("vector"), PluginState::kLoaded);
  // An empty object changes nothing and answers the current mode, so the tests also use it as a
  // query. Before any mode is stored it is "off".
  EXPECT_EQ(Set("{}"), R"({"code":0,"status":"ok","multimodal_mode":"off"})");
  EXPECT_EQ(Set(R"({"multimodal_mode":"eg2","eg2_dim":768})"), R"({"code":0,"status":"ok","multimodal_mode":"eg2"})");
  EXPECT_EQ(Stored()["multimodal_mode"], "eg2");
  EXPECT_EQ(Stored()["eg2_dim"], 768);
  // The saved value must reach the registered entry too, not only the file.
  EXPECT_EQ(manager_->GetPluginEntry("vector")->Config["eg2_dim"], 768);

  // Each refused body has one bad value and a reply that is compared whole. The first reply uses
  // the delimiter j because its text contains a closing parenthesis followed by a quote, which
  // would end a plain raw string.
  struct Case {
    const char* body;
    const char* reply;
  } refused[] = {
      {R"({"eg2_dim":1024})", R"j({"code":20001,"message":"请求参数不合法，请检查输入","detail":"invalid eg2_dim: 1024 (allowed: 512/768)"})j"},
      {R"({"multimodal_mode":"max"})", R"({"code":10106,"message":"模式切换失败，已回滚到原模式","detail":"invalid multimodal mode: max"})"},
      {R"({"eg2_precision":"fp16"})", R"({"code":20001,"message":"请求参数不合法，请检查输入","detail":"invalid eg2_precision: fp16"})"},
      {R"({"eg2_modalities":["text","audio"]})", R"({"code":20001,"message":"请求参数不合法，请检查输入","detail":"invalid eg2 modality: audio"})"},
  };
  const std::string before = testing::ReadFile(root_ / "vector" / "plugin.json");
  for (const auto& c : refused) EXPECT_EQ(Set(c.body), c.reply) << c.body;
  // Only the start is compared, as the parser's own message follows. rfind with position 0 returns
  // 0 exactly when the text begins with the prefix.
  EXPECT_EQ(Set("[1]").rfind(R"({"code":20001,"message":"请求参数不合法，请检查输入","detail":"invalid params: )", 0), 0u);
  // Byte for byte the same: a refused call must not even rewrite the file.
  EXPECT_EQ(testing::ReadFile(root_ / "vector" / "plugin.json"), before);
  EXPECT_EQ(Set("{}"), R"({"code":0,"status":"ok","multimodal_mode":"eg2"})");

  // Keys: a masked one is ignored, another stored protected.
  EXPECT_EQ(Set(R"({"eg2_api_key":"sk-****1234"})"), R"({"code":0,"status":"ok","multimodal_mode":"eg2"})");
  EXPECT_FALSE(Stored().contains("eg2_api_key"));
  ASSERT_EQ(Set(R"({"eg2_api_key":"sk-real"})"), R"({"code":0,"status":"ok","multimodal_mode":"eg2"})");
  const std::string stored_key = Stored()["eg2_api_key"];
  // The stored form carries a prefix and is not the plain key that was sent.
  EXPECT_EQ(stored_key.rfind("dpapi:", 0), 0u);
  // A key that cannot be protected: 10103, the stored key stays.
  testing::WriteFile(tmp_ / "blocker", "x");
  ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "blocker" / "secret.key").c_str(), 1);
  // The key file now lies below a regular file, so its path can be neither opened nor created, and
  // the new key cannot be protected.
  EXPECT_EQ(Set(R"({"eg2_api_key":"sk-other"})").rfind(R"({"code":10103,"message":"配置文件写入失败，请检查磁盘空间或权限","detail":"persist plugin.json: )", 0), 0u);
  EXPECT_EQ(Stored()["eg2_api_key"], stored_key);

  // A failed save: 10103, and the change is not written by the next save.
  if (SetImmutable(root_ / "vector", true)) {
    // The flag sits on the folder, so no entry can be created, replaced or renamed in it, although
    // plugin.json itself is not flagged.
    EXPECT_EQ(Set(R"({"multimodal_mode":"off"})").rfind(R"({"code":10103,)", 0), 0u);
    // Cleared before the next checks, since later saves and the removal of the temporary directory
    // need a writable folder.
    SetImmutable(root_ / "vector", false);
    EXPECT_EQ(Set("{}"), R"({"code":0,"status":"ok","multimodal_mode":"eg2"})");
    EXPECT_EQ(Stored()["multimodal_mode"], "eg2");
  }
  // The next start gets the stored values.
  ::setenv("PELORA_SECRET_KEY_FILE", (tmp_ / "key" / "secret.key").c_str(), 1);
  ASSERT_TRUE(manager_->StartLoadedPlugin("vector"));
  const auto inits = folders_[0]->Requests();
  json last_init;
  // The record holds the requests of both processes, the one Prepare started and this one, so the
  // last init is the one that counts. If there were none, last_init would stay null and the
  // comparison would fail.
  for (const auto& r : inits) {
    if (r["method"] == "init") last_init = r;
  }
  EXPECT_EQ(last_init["params"]["config"]["eg2_dim"], 768);
}

TEST_F(TakeoverTest, ARunningPluginAnswersItself) {
  Prepare(true);
  // The test plugin echoes the payload: the host did not take over.
  EXPECT_EQ(Set(R"({"multimodal_mode":"eg2"})"), R"({"multimodal_mode":"eg2"})");
  // The plugin got the value, and the host wrote nothing to the file on its behalf.
  EXPECT_FALSE(Stored().contains("multimodal_mode"));
}

}  // namespace
}  // namespace pelora::plugin
