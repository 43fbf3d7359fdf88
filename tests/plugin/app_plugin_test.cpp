/*
 * Runs the plugin manager against real child processes made from a test plugin program, and checks
 * how window plugins are launched, shown, closed, adopted and searched. The fixture builds a
 * manager, a logger and a config store under one temporary folder; helpers save a plugin record,
 * register it and hand back the plugin's folder. A started plugin writes its port and token to an
 * endpoint file, which the host polls before it can send requests. It also records its arguments
 * and every HTTP request it gets, so tests compare the host's state, those records and the log
 * text. Most tests launch first, then wait for readiness.
 */
#include "plugin/app_plugin.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <signal.h>
#include <sys/socket.h>
#include <unistd.h>
#include <sys/stat.h>

#include <atomic>
#include <filesystem>
#include <fstream>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "platform/spawn.h"
#include "plugin/manager.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using search::PluginState;
using testing::Eventually;
using testing::TestPluginFolder;

// Builds one search item as a plugin would answer it. Tests vary only type and payload, because
// those decide whether two items count as the same; the action stays fixed.
json Item(const std::string& type, const std::string& payload, const std::string& title = "t") {
  return {{"type", type}, {"title", title}, {"action", "open_note"}, {"payload", payload}};
}

class AppPluginTest : public ::testing::Test {
 protected:
  // The default member initializers have already run here, so `root_` and `logger_` are set before
  // the manager is built from them. Every wait is set in milliseconds or a few seconds, which
  // bounds how long a test with a stuck plugin lasts.
  AppPluginTest() {
    Manager::Options o;
    o.process.stop_budget = milliseconds(500);
    o.process.exit_wait = milliseconds(500);
    o.process.exit_poll = milliseconds(5);
    o.app.endpoint_poll = milliseconds(10);
    o.app.close_grace = milliseconds(300);
    o.app.adopted_close_wait = seconds(2);
    o.app.adopted_close_poll = milliseconds(20);
    o.app.open_poll = milliseconds(10);
    manager_ = std::make_unique<Manager>(root_.string(), logger_, o);
    // The temporary folder is new, so there is no config file to read yet and the result of the
    // load is dropped. The store keeps the resident flag that the manager reads and changes.
    store_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), logger_);
    (void)store_->Load();
    manager_->GetConfigManager().SetAppConfigManager(store_);
  }
  // The manager goes first, while the plugin folders, the logger and the temporary folder still
  // exist. Instances in `leftovers_` were started by the fixture and not by the manager, so they
  // are killed by process group and then reaped here; otherwise they would outlive the test.
  ~AppPluginTest() override {
    manager_.reset();
    for (auto& c : leftovers_) {
      (void)c.KillGroup(SIGKILL);
      (void)c.Wait();
    }
  }

  // A window plugin: a copy of the test plugin in app mode, registered (enabled).
  TestPluginFolder& AddWindow(const std::string& id, json app = json::object(), const std::string& binary = "",
                              bool enabled = true) {
    // The folder must be on disk before the plugin is registered and launched. It is held by
    // pointer, so the reference returned below stays valid when a later call makes the vector
    // grow.
    folders_.push_back(std::make_unique<TestPluginFolder>(root_, id, json{{"app", app}}));
    PluginConfigFile rec;
    rec.ID = id;
    rec.Name = id;
    rec.Version = "1.0.0";
    rec.UIMode = "window";
    rec.Binary = binary;
    rec.Enabled = enabled;
    rec.Config = json::object();
    // The record is saved before it is registered. EXPECT is used because ASSERT returns nothing
    // and cannot stand in a function with a return value; a failed step is therefore reported but
    // the helper goes on.
    EXPECT_TRUE(manager_->GetConfigManager().Save(rec));
    EXPECT_TRUE(manager_->RegisterAppPlugin(rec));
    return *folders_.back();
  }
  // A running process plugin whose "search" answers `items`.
  TestPluginFolder& AddProcess(const std::string& id, const json& items) {
    // The folder's settings script the answer: a call to "search" returns an object whose "items"
    // is the given array. Unlike a window plugin, this one is also enabled here, so it can be
    // asked without a launch.
    folders_.push_back(std::make_unique<TestPluginFolder>(
        root_, id, json{{"methods", {{"search", {{{"result", {{"items", items}}}}}}}}}));
    PluginConfigFile rec;
    rec.ID = id;
    rec.Name = id;
    rec.Config = json::object();
    EXPECT_TRUE(manager_->GetConfigManager().Save(rec));
    EXPECT_TRUE(manager_->RegisterRemotePlugin(rec));
    EXPECT_TRUE(manager_->EnablePlugin(id));
    return *folders_.back();
  }
  // Gives a null pointer when the entry holds another kind of plugin. The entry itself is used
  // unchecked, so the id must have been registered before.
  std::shared_ptr<AppPlugin> App(const std::string& id) {
    return std::dynamic_pointer_cast<AppPlugin>(manager_->GetPluginEntry(id)->Plugin);
  }
  PluginState State(const std::string& id) { return manager_->GetPluginEntry(id)->State; }
  // A successful launch does not mean the endpoint is known yet, since the host finds it by
  // polling. Call this before reading `Endpoint()` or expecting a request to reach the plugin.
  bool Ready(const std::string& id) {
    return Eventually([&] { return App(id)->Endpoint().has_value(); });
  }
  // Keeps the order of the records, so `back()` on the result is the latest request and a changed
  // size means that something was asked in between.
  static std::vector<json> Http(const TestPluginFolder& f) {
    std::vector<json> out;
    for (const auto& r : f.Records()) {
      if (r.contains("http")) out.push_back(r);
    }
    return out;
  }
  // A start is the record that holds "argv"; the bool from `contains` adds 0 or 1. Starts made by
  // `StartLeftover` count too, because the program writes the record itself.
  static int Launches(const TestPluginFolder& f) {
    int n = 0;
    for (const auto& r : f.Records()) n += r.contains("argv");
    return n;
  }
  // The count once the started programs had the time to record their start (a sanitizer build on a
  // busy machine can take seconds to start one).
  static int LaunchesSettled(const TestPluginFolder& f, int expected) {
    // The result of the wait is ignored on purpose: when too few programs start, the count
    // returned below makes the caller's comparison fail with the real number.
    Eventually([&] { return Launches(f) >= expected; });
    return Launches(f);
  }
  // Reads the files anew on every call, so it can be polled for a line that is written later.
  // Lines from separate files are simply joined, in no fixed order.
  std::string Logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += testing::ReadFile(e.path());
    return out;
  }
  // An instance started outside the host, as an earlier run of the host leaves one.
  void StartLeftover(const TestPluginFolder& f) {
    // These arguments lack the internal id and the resident flag that the manager passes. The
    // process gets a group of its own so that `KillGroup` reaches it and whatever it starts, but
    // not the test.
    platform::SpawnOptions o;
    o.argv = {f.Binary().string(), "--app-launch", "--plugin-id=" + f.id(), "--plugins-dir=" + root_.string()};
    o.own_process_group = true;
    auto c = platform::Spawn(o);
    ASSERT_TRUE(c);
    // Stored before the wait below, so the destructor still ends the process if the endpoint never
    // shows up.
    leftovers_.push_back(std::move(*c));
    // Without this wait the manager could look for the endpoint file before it exists, and would
    // start a second instance instead of adopting this one. An ASSERT here only leaves the helper,
    // not the calling test.
    ASSERT_TRUE(Eventually([&] { return ReadMgmtPortFile(MgmtPortFile(f.dir().string())).has_value(); }));
  }

  // Members are initialized in this order: `root_` and `logger_` are derived from `tmp_`, so it
  // has to stay first. It is also destroyed last, after everything that uses files in it.
  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "plugins";
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::shared_ptr<foundation::AppConfigManager> store_;
  std::vector<std::unique_ptr<TestPluginFolder>> folders_;
  std::vector<platform::ChildProcess> leftovers_;
  std::unique_ptr<Manager> manager_;
};

// Follows one instance through its whole life: the state is running as soon as the launch returns,
// while the endpoint has to be waited for.
TEST_F(AppPluginTest, LaunchShowAndCloseARealInstance) {
  auto& f = AddWindow("notes");
  ASSERT_TRUE(manager_->LaunchAppPlugin("notes"));
  EXPECT_EQ(State("notes"), PluginState::kRunning);
  ASSERT_TRUE(Ready("notes"));
  // The first record is the start, as the program records its arguments before it serves anything.
  // The whole list is compared, so a changed order or an added argument fails as well.
  const json argv = f.Records().front()["argv"];
  EXPECT_EQ(argv, json({f.Binary().string(), "--app-launch", "--plugin-id=notes", "--internal-id=notes",
                        "--plugins-dir=" + root_.string(), "--resident=false"}));
  // The endpoint file holds the token: only its owner may read it.
  struct stat st {};
  ASSERT_EQ(::stat(MgmtPortFile(f.dir().string()).c_str(), &st), 0);
  // The mask drops the file type bits that `st_mode` also carries, leaving only the permissions.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
  EXPECT_EQ(App("notes")->Endpoint()->token.size(), 32u);

  // A running instance only gets "/app/show".
  ASSERT_TRUE(manager_->LaunchAppPlugin("notes"));
  // Still one start after two launches: the second call found the instance running and sent it a
  // request.
  EXPECT_EQ(Launches(f), 1);
  EXPECT_EQ(Http(f).back()["http"], "/app/show");
  EXPECT_EQ(manager_->ListAppPlugins().at(0).Running, true);

  ASSERT_TRUE(manager_->CloseAppPlugin("notes"));
  // Both conditions are polled together, because the end of the process is noticed in the
  // background and may come after the close has returned.
  EXPECT_TRUE(Eventually([&] { return State("notes") == PluginState::kUnloaded && !App("notes")->IsRunning(); }));
  EXPECT_EQ(Http(f).back()["http"], "/app/quit");
  EXPECT_NE(testing::ReadFile(f.dir() / "runtime_cache" / "logs" / "app-launch.log").find("mgmt endpoint on port"),
            std::string::npos);
  EXPECT_TRUE(Eventually([&] { return Logs().find("[AppPlugin] notes window closed (process exited)") != std::string::npos; }));
  // Closing what does not run asks nothing.
  const size_t requests = Http(f).size();
  ASSERT_TRUE(manager_->CloseAppPlugin("notes"));
  EXPECT_EQ(Http(f).size(), requests);
}

// Covers an instance that the manager did not start itself but finds through its endpoint file.
TEST_F(AppPluginTest, ALiveLeftoverIsAdoptedAndClearedOnceItIsGone) {
  auto& f = AddWindow("notes");
  StartLeftover(f);
  ASSERT_TRUE(manager_->LaunchAppPlugin("notes"));
  EXPECT_EQ(Launches(f), 1);  // the leftover's own start only
  EXPECT_TRUE(App("notes")->Adopted());
  // The instance is not a child of this manager, so there is no process id to report and no exit
  // to wait for. Its end can only be seen by its endpoint going away.
  EXPECT_EQ(App("notes")->ProcessID(), 0);
  EXPECT_EQ(State("notes"), PluginState::kRunning);
  EXPECT_EQ(Http(f).back()["http"], "/app/show");
  EXPECT_NE(Logs().find("[AppPlugin] notes adopted existing (orphan) instance"), std::string::npos);

  // Close asks it to quit, sees its endpoint go and clears the record; the next launch starts one.
  ASSERT_TRUE(manager_->CloseAppPlugin("notes"));
  // Checked without polling: for an adopted instance the close itself waits for the endpoint to
  // vanish, with the fixture's limit of 2 s, and clears the state before it returns.
  EXPECT_FALSE(App("notes")->IsRunning());
  EXPECT_EQ(State("notes"), PluginState::kUnloaded);
  ASSERT_TRUE(manager_->LaunchAppPlugin("notes"));
  // Two starts in all: the leftover's own and the fresh one. A process id above zero shows that
  // the second is a real child of the manager.
  EXPECT_EQ(LaunchesSettled(f, 2), 2);
  EXPECT_GT(App("notes")->ProcessID(), 0);
}

TEST_F(AppPluginTest, AnAdoptedInstanceThatDiedIsRelaunchedOnShow) {
  auto& f = AddWindow("notes");
  StartLeftover(f);
  ASSERT_TRUE(manager_->LaunchAppPlugin("notes"));
  ASSERT_TRUE(App("notes")->Adopted());
  (void)leftovers_.back().KillGroup(SIGKILL);
  (void)leftovers_.back().Wait();
  // The process has been killed and reaped, so its handle is removed; the destructor must not
  // signal a process id the system may have given to another process. SIGKILL leaves the program
  // no chance to remove its endpoint file, so the manager still believes in the instance.
  leftovers_.pop_back();
  // "/app/show" fails: the adopted instance counts as ended and a fresh one starts.
  ASSERT_TRUE(manager_->LaunchAppPlugin("notes"));
  EXPECT_EQ(LaunchesSettled(f, 2), 2);
  EXPECT_FALSE(App("notes")->Adopted());
  EXPECT_TRUE(Ready("notes"));
}

TEST_F(AppPluginTest, AnUnusableEndpointFileLeadsToAFreshLaunch) {
  // Three ways a file can be useless: a port of zero, text that is not JSON, and an empty token.
  // None may be adopted, and none may block the launch.
  for (const std::string content : {R"({"port":0,"token":"x"})", "not json", "{\"token\":\"\",\"port\":1}"}) {
    SCOPED_TRACE(content);
    // `AddWindow` adds one folder per round, so the ids run p0, p1, p2 and each case gets a clean
    // folder.
    const std::string id = "p" + std::to_string(folders_.size());
    auto& f = AddWindow(id);
    fs::create_directories(f.dir() / "runtime_cache");
    // The stream is a temporary that closes at the end of this statement, so the content is on
    // disk before the launch reads it.
    std::ofstream(MgmtPortFile(f.dir().string())) << content;
    ASSERT_TRUE(manager_->LaunchAppPlugin(id));
    EXPECT_EQ(LaunchesSettled(f, 1), 1);
    ASSERT_TRUE(Ready(id));
    // The new instance must have replaced the planted content; otherwise the endpoint seen above
    // could not be its own.
    EXPECT_NE(testing::ReadFile(MgmtPortFile(f.dir().string())), content);
    ASSERT_TRUE(manager_->CloseAppPlugin(id));
  }
}

// Something on the announced port that answers without being asked for a token is not the plugin
// (whose endpoint always has one): it is never taken over, and the plugin is launched afresh.
TEST_F(AppPluginTest, AnEndpointWithoutATokenIsNeverTakenOver) {
  // A plain TCP listener plays the foreign program. It binds to port zero on loopback, so the
  // system picks a free port, and `getsockname` then reads that port back into the same structure.
  const int listener = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(listener, 0);
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::bind(listener, reinterpret_cast<sockaddr*>(&sa), sizeof(sa)), 0);
  ASSERT_EQ(::listen(listener, 16), 0);
  socklen_t len = sizeof(sa);
  ASSERT_EQ(::getsockname(listener, reinterpret_cast<sockaddr*>(&sa), &len), 0);
  const int port = ntohs(sa.sin_port);
  std::atomic<int> answered{0};
  // Answers any request with 200, without looking at it, so a probe that only checked the status
  // would be fooled. The loop ends when `accept` fails, which the shutdown at the end of the test
  // brings about.
  std::thread server([&] {
    for (;;) {
      const int c = ::accept(listener, nullptr, nullptr);
      if (c < 0) return;
      char buf[4096];
      (void)::recv(c, buf, sizeof buf, 0);
      const std::string reply = "HTTP/1.1 200 OK\r\nContent-Length: 2\r\nConnection: close\r\n\r\nok";
      (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      ::close(c);
      ++answered;
    }
  });
  // Doubled braces are literal ones in a format string, so the first text reads
  // {"port":N,"token":""}. The cases are an empty token, no token at all and one made of blanks.
  for (const std::string& content : {fmt::format(R"({{"port":{},"token":""}})", port),
                                    fmt::format(R"({{"port":{}}})", port),
                                    fmt::format(R"({{"port":{},"token":"  "}})", port)}) {
    SCOPED_TRACE(content);
    const std::string id = "p" + std::to_string(folders_.size());
    auto& f = AddWindow(id);
    fs::create_directories(f.dir() / "runtime_cache");
    std::ofstream(MgmtPortFile(f.dir().string())) << content;
    ASSERT_TRUE(manager_->LaunchAppPlugin(id));
    EXPECT_EQ(LaunchesSettled(f, 1), 1);
    EXPECT_FALSE(App(id)->Adopted());
    ASSERT_TRUE(Ready(id));
    auto ep = ReadMgmtPortFile(MgmtPortFile(f.dir().string()));
    ASSERT_TRUE(ep.has_value());
    // The fresh instance has written its own endpoint over the planted one, with another port and
    // a full token.
    EXPECT_NE(ep->port, port);
    EXPECT_EQ(ep->token.size(), 32u);
    ASSERT_TRUE(manager_->CloseAppPlugin(id));
  }
  // Stronger than not adopting: over all three rounds the host never even sent a request to the
  // announced port.
  EXPECT_EQ(answered.load(), 0);
  ::shutdown(listener, SHUT_RDWR);
  ::close(listener);
  // Shutting the listener down wakes the blocked `accept`, which closing alone does not do on
  // Linux; without it this join would wait forever.
  server.join();
}

TEST_F(AppPluginTest, TheProgramStaysInsideItsFolder) {
  // One path climbs out of the folder, the other is absolute and names a program that exists. In
  // both cases the launch must succeed with the folder's own program, not with the one named.
  for (const std::string binary : {"../other/other-plugin", "/bin/sleep"}) {
    SCOPED_TRACE(binary);
    const std::string id = "p" + std::to_string(folders_.size());
    auto& f = AddWindow(id, json::object(), binary);
    ASSERT_TRUE(manager_->LaunchAppPlugin(id));
    ASSERT_EQ(LaunchesSettled(f, 1), 1);
    EXPECT_EQ(f.Records().front()["argv"][0], f.Binary().string());
    ASSERT_TRUE(manager_->CloseAppPlugin(id));
  }
  auto& f = AddWindow("gone");
  // With the program gone there is nothing to fall back to: the launch fails with a code, the
  // state becomes an error, and the log names the expected path, here the id "gone" followed by
  // "-plugin".
  fs::remove(f.Binary());
  auto st = manager_->LaunchAppPlugin("gone");
  ASSERT_FALSE(st);
  EXPECT_EQ(foundation::GetCode(st.error()), 10110);
  EXPECT_EQ(State("gone"), PluginState::kError);
  EXPECT_NE(Logs().find("app host binary missing: " + (f.dir() / "gone-plugin").string()), std::string::npos);
}

TEST_F(AppPluginTest, OneIgnoringQuitIsKilledAfterTheGrace) {
  auto& f = AddWindow("stubborn", {{"ignore_quit", true}});
  ASSERT_TRUE(manager_->LaunchAppPlugin("stubborn"));
  ASSERT_TRUE(Ready("stubborn"));
  // Taken while the process runs, since the number is needed after the close to look the process
  // up.
  const int pid = App("stubborn")->ProcessID();
  ASSERT_TRUE(manager_->CloseAppPlugin("stubborn"));
  EXPECT_EQ(Http(f).back()["http"], "/app/quit");
  EXPECT_TRUE(Eventually([&] { return State("stubborn") == PluginState::kUnloaded; }));
  // A killed child that nobody has waited for still has an entry in /proc, so its absence shows
  // that the process was reaped as well as killed.
  EXPECT_FALSE(fs::exists("/proc/" + std::to_string(pid)));
}

TEST_F(AppPluginTest, ResidentFlagAndWrongKinds) {
  AddWindow("notes");
  AddProcess("proc", json::array());
  EXPECT_FALSE(manager_->IsAppPluginResident("notes"));
  ASSERT_TRUE(manager_->SetAppPluginResident("notes", true));
  EXPECT_TRUE(manager_->IsAppPluginResident("notes"));
  // No launch is called in this test: turning the resident flag on is what starts the window.
  EXPECT_TRUE(Eventually([&] { return App("notes")->IsRunning(); }));
  EXPECT_TRUE(manager_->ListAppPlugins().at(0).Resident);

  auto st = manager_->SetAppPluginResident("proc", true);
  ASSERT_FALSE(st);
  // The wrong kind of plugin is refused with a text meant for the user, and each operation has its
  // own wording. An unknown id gives an error code instead.
  EXPECT_EQ(st.error().Text(), "该插件不是应用型插件，无法设置常驻后台");
  EXPECT_TRUE(foundation::IsUserFacing(st.error()));
  EXPECT_EQ(manager_->LaunchAppPlugin("proc").error().Text(), "该插件不是应用型插件，无法启动窗口");
  EXPECT_EQ(manager_->CloseAppPlugin("proc").error().Text(), "该插件不是应用型插件，无法关闭窗口");
  EXPECT_EQ(foundation::GetCode(manager_->LaunchAppPlugin("ghost").error()), 10105);
  EXPECT_EQ(manager_->FetchAppPluginJSON("proc", "/app/note?id=1", nullptr).error().Text(),
            "plugin proc is not an app plugin");
}

TEST_F(AppPluginTest, StartUpLaunchesOnlyResidentEnabledWindowPlugins) {
  // The records are saved but not registered here, unlike in `AddWindow`, so that `Initialize` has
  // to find them and decide by itself what to start.
  std::vector<std::unique_ptr<TestPluginFolder>> folders;
  for (const std::string id : {"res", "lazy"}) {
    folders.push_back(std::make_unique<TestPluginFolder>(root_, id, json{{"app", json::object()}}));
    PluginConfigFile rec;
    rec.ID = id;
    rec.Name = id;
    rec.UIMode = "window";
    rec.Enabled = true;
    rec.DefaultResident = id == "res";
    rec.Config = json::object();
    ASSERT_TRUE(manager_->GetConfigManager().Save(rec));
  }
  manager_->Initialize();
  // The first half guards against a null pointer while the entry does not hold a window plugin.
  EXPECT_TRUE(Eventually([&] { return App("res") && App("res")->Endpoint().has_value(); }));
  // Index 5 is the last argument: the program path is 0, followed by the launch switch, two ids,
  // the plugins folder and the resident flag.
  EXPECT_EQ(folders[0]->Records().front()["argv"][5], "--resident=true");
  ASSERT_TRUE(App("lazy"));
  EXPECT_FALSE(App("lazy")->IsRunning());
  EXPECT_EQ(State("lazy"), PluginState::kUnloaded);
  EXPECT_NE(Logs().find("[Plugin] Plugin lazy registered as app-type (window, on-demand)"), std::string::npos);
}

TEST_F(AppPluginTest, ManagementProtocol) {
  json items = json::array();
  // Thirty items exceed every limit asked for below, so the number returned is set by the limit
  // and not by the supply.
  for (int i = 0; i < 30; ++i) items.push_back(Item("note", std::to_string(i)));
  AddWindow("notes", {{"search", {{"items", items}}},
                      {"notes", {{"n1", {{"id", "n1"}, {"title", "T"}, {"content", "C"}, {"updated_at", "u"}}}}}});
  // Registered but not launched: the fetch reports that the endpoint is missing and does not start
  // the plugin.
  ASSERT_EQ(manager_->FetchAppPluginJSON("notes", "/app/note?id=n1", nullptr).error().Text(), "mgmt endpoint not ready");
  ASSERT_TRUE(manager_->LaunchAppPlugin("notes"));
  ASSERT_TRUE(Ready("notes"));
  const MgmtEndpoint ep = *App("notes")->Endpoint();

  EXPECT_TRUE(ProbeAppMgmt(ep, seconds(1)));
  EXPECT_FALSE(ProbeAppMgmt({ep.port, ""}, seconds(1)));  // no header: 401
  int status = 0;
  EXPECT_FALSE(AppMgmtGet(Context::Background(), {ep.port, ""}, "/app/show", seconds(1), nullptr, &status));
  EXPECT_EQ(status, 401);

  struct Case {
    std::string limit;
    size_t count;
  };
  // Zero and text that is no number fall back to 8, 50 is cut to 20, and 3 is taken as it is.
  for (const Case& c : std::vector<Case>{{"0", 8}, {"abc", 8}, {"50", 20}, {"3", 3}}) {
    std::string body;
    ASSERT_TRUE(AppMgmtGet(Context::Background(), ep, "/app/search?q=a+b&limit=" + c.limit, seconds(1), &body));
    EXPECT_EQ(json::parse(body)["items"].size(), c.count) << c.limit;
  }
  // In a query string a plus is a blank, so this query is empty after trimming and is refused with
  // 400.
  auto blank = AppMgmtGet(Context::Background(), ep, "/app/search?q=+++&limit=3", seconds(1));
  EXPECT_EQ(blank.error().Text(), "unexpected status 400");
  // Opening an item needs a POST; this helper sends a GET, hence 405.
  auto get_open = AppMgmtGet(Context::Background(), ep, "/app/open-item", seconds(1));
  EXPECT_EQ(get_open.error().Text(), "unexpected status 405");

  json note;
  ASSERT_TRUE(manager_->FetchAppPluginJSON("notes", "/app/note?id=n1", &note));
  EXPECT_EQ(note["content"], "C");
  EXPECT_EQ(manager_->FetchAppPluginJSON("notes", "/app/note?id=zz", &note).error().Text(), "unexpected status 404");
  EXPECT_EQ(manager_->FetchAppPluginJSON("ghost", "/app/note?id=zz", &note).error().Text(), "plugin not found: ghost");
}

TEST_F(AppPluginTest, AggregationMergesDeduplicatesAndSkips) {
  // The URL here and the one in "w1" differ only in case and outer blanks and count as one item.
  // The two notes differ in case as well, but both are kept. Four items therefore merge into
  // three.
  AddProcess("p1", json::array({Item("url", "https://Example.com/A "), Item("note", "Abc")}));
  AddWindow("w1", {{"search", {{"items", json::array({Item("url", " https://example.com/a"), Item("note", "abc")})}}}});
  AddWindow("w404", {{"search", {{"status", 404}}}});
  AddWindow("off", {{"search", {{"items", json::array({Item("note", "hidden")})}}}});
  for (const std::string id : {"w1", "w404", "off"}) {
    ASSERT_TRUE(manager_->LaunchAppPlugin(id));
    ASSERT_TRUE(Ready(id));
  }
  // Running but disabled: not asked.
  manager_->GetPluginEntry("off")->Info->Update([](PluginInfo& i) { i.Enabled = false; });

  EXPECT_TRUE(manager_->AggregateSearch(Context::Background(), "   ", 8).empty());
  auto items = manager_->AggregateSearch(Context::Background(), "abc", 0);
  std::multiset<std::string> keys;
  // A multiset keeps repeats countable. The payloads are compared as sent, blanks included,
  // because merging must not rewrite the item that survives.
  for (const auto& i : items) keys.insert(i.Type + "|" + i.Payload);
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(keys.count("note|Abc") + keys.count("note|abc"), 2u);
  // Either spelling may win, as the plugins are not answered in a fixed order; only the sum has to
  // be one.
  EXPECT_EQ(keys.count("url|https://Example.com/A ") + keys.count("url| https://example.com/a"), 1u);
  // Folders are numbered in the order they were added: p1, w1, w404, off. Index 3 is thus the
  // disabled plugin, which must not have been asked to search.
  for (const auto& r : Http(*folders_[3])) EXPECT_EQ(r["http"].get<std::string>().find("/app/search"), std::string::npos);
  // A 404 means the plugin offers no search, so it is passed over without a log line.
  EXPECT_EQ(Logs().find("[SearchAggregator] plugin w404 skipped"), std::string::npos);
  bool asked_limit = false;
  // The limit of 0 given to the aggregation reached the plugin as 8.
  for (const auto& r : Http(*folders_[1])) asked_limit |= r["http"] == "/app/search?q=abc&limit=8";
  EXPECT_TRUE(asked_limit);
}

TEST_F(AppPluginTest, ASlowPluginDoesNotEmptyTheOthersItems) {
  AddProcess("p1", json::array({Item("note", "p1")}));
  AddProcess("p2", json::array({Item("note", "p2")}));
  AddWindow("w1", {{"search", {{"items", json::array({Item("note", "w1")})}}}});
  AddWindow("w2", {{"search", {{"items", json::array({Item("note", "w2")})}}}});
  // A delay of 2000 ms is far beyond the 500 ms the search has, so this answer cannot arrive in
  // time.
  AddWindow("slow", {{"search", {{"items", json::array({Item("note", "slow")})}, {"delay_ms", 2000}}}});
  for (const std::string id : {"w1", "w2", "slow"}) {
    ASSERT_TRUE(manager_->LaunchAppPlugin(id));
    ASSERT_TRUE(Ready(id));
  }
  // The search service's own context ends after 500 ms, as the plugins' budgets do.
  auto [ctx, cancel] = WithTimeout(Context::Background(), milliseconds(500));
  auto items = manager_->AggregateSearch(ctx, "q", 8);
  cancel();
  std::set<std::string> got;
  for (const auto& i : items) got.insert(i.Payload);
  // Exact equality demands both things: all four quick plugins are present and the slow one is
  // missing.
  EXPECT_EQ(got, (std::set<std::string>{"p1", "p2", "w1", "w2"}));
}

TEST_F(AppPluginTest, ActivateAppItemLaunchesWaitsAndPosts) {
  auto& f = AddWindow("notes", {{"ready_delay_ms", 100}});
  AddProcess("proc", json::array());
  auto empty = manager_->ActivateAppItem("notes", "note", "   ");
  EXPECT_EQ(empty.error().Text(), "条目标识为空，无法打开");
  // A blank payload is refused before anything is started.
  EXPECT_EQ(Launches(f), 0);
  EXPECT_EQ(manager_->ActivateAppItem("proc", "note", "1").error().Text(), "该插件不支持在统一搜索中打开条目");
  EXPECT_EQ(foundation::GetCode(manager_->ActivateAppItem("ghost", "note", "1").error()), 10105);

  // Nothing runs yet, so this call launches the plugin, waits until it answers and then posts the
  // item. The blanks around the id and the payload are trimmed, as the recorded body below shows.
  ASSERT_TRUE(manager_->ActivateAppItem(" notes ", "note", " n1 "));
  EXPECT_EQ(LaunchesSettled(f, 1), 1);
  const auto http = Http(f);
  ASSERT_FALSE(http.empty());
  EXPECT_EQ(http.back()["http"], "/app/open-item");
  EXPECT_EQ(http.back()["method"], "POST");
  // Compared as text, so the order of the keys matters too.
  EXPECT_EQ(http.back()["body"], R"({"payload":"n1","type":"note"})");
  bool probed = false;
  for (const auto& r : http) probed |= r["http"] == "/health";
  EXPECT_TRUE(probed);
}

// One run with every wait at its default: the 300 ms endpoint poll and the 3 s close grace.
TEST_F(AppPluginTest, DefaultWaitsLaunchOpenAndClose) {
  // The fixture's manager is destroyed before its successor is built on the same folder. The new
  // one gets no options, which leaves every wait at its default.
  manager_.reset();
  manager_ = std::make_unique<Manager>(root_.string(), logger_);
  auto& f = AddWindow("notes");
  ASSERT_TRUE(manager_->ActivateAppItem("notes", "note", "n1"));
  EXPECT_EQ(Http(f).back()["http"], "/app/open-item");
  ASSERT_TRUE(manager_->CloseAppPlugin("notes"));
  EXPECT_TRUE(Eventually([&] { return !App("notes")->IsRunning(); }));
}

}  // namespace
}  // namespace pelora::plugin
