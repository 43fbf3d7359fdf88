/*
 * Runs RemotePlugin against real child processes and checks what they leave behind: exit
 * callbacks, log text, crash reports and process ids. A JSON script tells the test plugin how to
 * answer each method, and the folder's Records and Requests show what that process saw. Make
 * builds a handle, Init starts the process, and the callbacks append to one shared call list that
 * tests poll, because an exit is reported asynchronously. The last two tests work as a pair: one
 * runs this same binary again as a host and kills it, to see that its plugin dies too.
 */
#include "plugin/remote_plugin.h"

#include <signal.h>
#include <unistd.h>

#include <condition_variable>
#include <csignal>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "platform/spawn.h"
#include "plugin/hook_manager.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::plugin {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using testing::Eventually;
using testing::TestPluginFolder;

// True once `pid` is gone or a zombie (a reparented process may wait for a reaper that never comes).
bool Gone(int pid) {
  // The state letter follows the command name, which stands in parentheses and may itself contain
  // ')'. Searching from the right finds the true end: in "12 (a) b) Z 1" the last ')' is followed
  // by a space and then 'Z', so close + 2 is the state.
  return Eventually([pid] {
    std::ifstream stat("/proc/" + std::to_string(pid) + "/stat");
    std::string line;
    // A stat file that can't be opened also makes getline fail, and that is how a process that is
    // already reaped is recognised.
    if (!std::getline(stat, line)) return true;
    const size_t close = line.rfind(')');
    return close != std::string::npos && close + 2 < line.size() && line[close + 2] == 'Z';
  });
}

// Stands in for the host's RPC server. The token is fixed, so tests can compare it literally with
// what the plugin received and with what was revoked on stop.
class FakeRPCServer : public ParentRPCServer {
 public:
  std::string Addr() const override { return "127.0.0.1:4321"; }
  std::string NewTokenForPlugin(const std::string& id) override {
    std::lock_guard lk(mu);
    issued.push_back(id);
    return "0123456789abcdef0123456789abcdef";
  }
  void RevokeToken(const std::string& token) override {
    std::lock_guard lk(mu);
    revoked.push_back(token);
  }
  std::mutex mu;
  std::vector<std::string> issued, revoked;
};

// What the callbacks were told, in order.
struct Calls {
  // Guards log, since exit callbacks may add entries while the test thread is polling.
  std::mutex mu;
  std::vector<std::string> log;
  void Add(std::string s) {
    std::lock_guard lk(mu);
    log.push_back(std::move(s));
  }
  std::vector<std::string> Get() {
    std::lock_guard lk(mu);
    return log;
  }
  // Waits for at least n entries and takes the lock afresh on each poll, so callbacks can get in
  // between. It does not show that no further entry follows; tests compare the whole list for
  // that.
  bool WaitFor(size_t n) {
    return Eventually([&] { return Get().size() >= n; });
  }
};

class RemotePluginTest : public ::testing::Test {
 protected:
  // Lays out the plugin folder and makes the handle (no process yet).
  std::shared_ptr<RemotePlugin> Make(const std::string& id, json script, std::string binary = "") {
    // The script has to be on disk before Init starts the process. Folders are kept in the order
    // of the Make calls, which is the index Folder(i) takes, and holding them by pointer keeps
    // references valid while the vector grows.
    folders_.push_back(std::make_unique<TestPluginFolder>(root_, id, std::move(script)));
    PluginInfo info;
    info.ID = id;
    info.Binary = std::move(binary);
    info.Description = "from plugin.json";
    RemotePlugin::Options o;
    // Short limits keep the forced-kill path under a second. The 300 ms and 500 ms also appear
    // literally in the log lines that the stubborn plugin's test expects, so change both together.
    o.stop_budget = milliseconds(300);
    o.exit_wait = milliseconds(500);
    o.exit_poll = milliseconds(5);
    auto p = RemotePlugin::NewRemotePlugin(std::make_shared<SharedPluginInfo>(info), root_.string(), logger_, o);
    // Both callbacks capture the fixture, so no plugin may report after the fixture is gone. The
    // texts have the form "exit plain true" and "crash c0 2", which the tests compare as whole
    // strings.
    p->SetOnExit([this](const std::string& pid, bool requested) { calls_.Add(fmt::format("exit {} {}", pid, requested)); });
    p->SetOnCrash([this](const std::string& pid, int64_t code) { calls_.Add(fmt::format("crash {} {}", pid, code)); });
    return p;
  }
  // With a null server the plugin gets no --parent-rpc argument and an empty token.
  std::shared_ptr<PluginContext> Ctx(const std::string& id, std::shared_ptr<ParentRPCServer> server = nullptr) {
    auto c = std::make_shared<PluginContext>();
    c->PluginID = id;
    c->PluginsDir = root_.string();
    c->RPCServer = std::move(server);
    return c;
  }
  // Joins whatever files the log folder holds, in directory order, which is unspecified. Cutting
  // off an earlier length, as ProgramTable does, needs the new text to come last, as it does with
  // one growing file.
  std::string Logs() {
    std::string out;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) out += testing::ReadFile(e.path());
    return out;
  }
  std::vector<fs::path> Reports(const std::string& id) {
    std::vector<fs::path> out;
    std::error_code ec;
    // The error_code overload turns a missing logs folder into an empty range instead of an
    // exception, so a plugin that wrote no report simply yields an empty list.
    for (const auto& e : fs::directory_iterator(root_ / id / "logs", ec)) out.push_back(e.path());
    return out;
  }
  TestPluginFolder& Folder(size_t i = 0) { return *folders_.at(i); }

  // Declared first because root_ and logger_ are initialised from it, and members are destroyed in
  // reverse order, so the directory outlives everything that uses it.
  testing::TempDir tmp_;
  fs::path root_ = tmp_ / "plugins";
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::vector<std::unique_ptr<TestPluginFolder>> folders_;
  Calls calls_;
};

TEST_F(RemotePluginTest, ProgramTable) {
  const fs::path dir = root_ / "p";
  fs::create_directories(dir / "bin");
  auto touch = [](const fs::path& f) { testing::WriteFile(f, "#!/bin/true\n"); };
  struct Case {
    const char* binary;
    std::vector<std::string> files;  // in the plugin folder
    std::string want;                // "" for none
    // Whether the "Reject unsafe manifest binary" warning must appear. A rejected path still falls
    // back to the conventional name, so the returned program alone can't tell rejection from
    // absence.
    bool rejected;
  } cases[] = {
      {"../q/p-plugin", {"p-plugin"}, "p-plugin", true},           // climbs out
      {"/bin/true", {"p-plugin"}, "p-plugin", true},               // absolute
      {"link-out", {"p-plugin"}, "p-plugin", true},                // a link leaving the folder
      {"bin/tool", {"p-plugin", "bin/tool"}, "bin/tool", false},   // a subfolder
      {"bin/missing", {"p-plugin"}, "p-plugin", false},            // accepted but absent
      {"", {"vector-plugin"}, "vector-plugin", false},             // legacy name
      {"", {}, "", false},
  };
  for (const auto& c : cases) {
    // Starts each case from an empty folder; a p-plugin left by an earlier case would otherwise
    // satisfy the fallback.
    fs::remove_all(dir);
    fs::create_directories(dir / "bin");
    fs::create_directories(root_ / "q");
    // The targets outside the folder really exist, so those cases can only be refused for where
    // they point and not because the file is missing.
    touch(root_ / "q" / "p-plugin");
    fs::create_symlink("/bin/true", dir / "link-out");
    for (const auto& f : c.files) touch(dir / f);
    const std::string before = Logs();
    auto got = FindPluginProgram(root_.string(), "p", c.binary, logger_.get());
    if (c.want.empty()) {
      EXPECT_FALSE(got) << c.binary;
    } else {
      // value_or turns an empty result into a readable mismatch instead of an exception that would
      // end the whole table.
      EXPECT_EQ(got.value_or("none"), (dir / c.want).string()) << c.binary;
    }
    const std::string warning = fmt::format("Reject unsafe manifest binary \"{}\" for plugin p", c.binary);
    // Looks only at text logged since this case began, and compares two booleans, so a missing
    // warning and an unwanted one both fail.
    EXPECT_EQ(Logs().substr(before.size()).find(warning) != std::string::npos, c.rejected) << c.binary;
  }
  // Comes from the last case, which has neither a manifest binary nor a file with a known name.
  EXPECT_NE(Logs().find("[RemotePlugin] No plugin binary found for p in " + root_.string()), std::string::npos);
}

TEST_F(RemotePluginTest, CommandLineTokenAndStopWithAndWithoutServer) {
  // The flag doubles as the folder index below: false is folder 0 ("plain"), true is folder 1
  // ("served").
  for (bool with_server : {false, true}) {
    const std::string id = with_server ? "served" : "plain";
    auto server = std::make_shared<FakeRPCServer>();
    auto p = Make(id, json::object());
    ASSERT_TRUE(p->Init(Ctx(id, with_server ? server : nullptr), json{{"k", "<v>"}}));
    EXPECT_TRUE(p->IsRunningFlag());
    EXPECT_TRUE(p->IsProcessAlive());
    // The first record is what the process noted about itself at start: its arguments, token, pid
    // and process group.
    auto head = Folder(with_server).Records().at(0);
    std::vector<std::string> argv = {Folder(with_server).Binary().string(), "--plugin-id=" + id,
                                     "--plugins-dir=" + root_.string()};
    if (with_server) argv.push_back("--parent-rpc=127.0.0.1:4321");
    EXPECT_EQ(head["argv"].get<std::vector<std::string>>(), argv);
    EXPECT_EQ(head["token"], with_server ? "0123456789abcdef0123456789abcdef" : "");
    EXPECT_EQ(head["pgid"], head["pid"]);  // a group of its own
    EXPECT_EQ(head["pid"].get<int>(), p->ProcessID());
    // The init request: config as given (HTML characters escaped), the context in field order.
    const auto init = Folder(with_server).Requests().at(0);
    EXPECT_EQ(init["method"], "init");
    EXPECT_EQ(init["params"]["config"], (json{{"k", "<v>"}}));
    EXPECT_EQ(init["params"]["context"]["plugin_id"], id);

    // Taken before Stop, while the handle still refers to the running process.
    const int pid = p->ProcessID();
    EXPECT_TRUE(p->Stop());
    // The call list is not cleared between rounds, so the second round waits for two entries in
    // total.
    ASSERT_TRUE(calls_.WaitFor(with_server ? 2 : 1));
    EXPECT_TRUE(Gone(pid));
    EXPECT_FALSE(p->IsRunningFlag());
    EXPECT_TRUE(p->NeedsReinit());
    // The token issued for a plugin has to be given back once it stops; without a server there is
    // nothing to revoke.
    EXPECT_EQ(server->revoked, with_server ? std::vector<std::string>{"0123456789abcdef0123456789abcdef"}
                                           : std::vector<std::string>{});
  }
  EXPECT_EQ(calls_.Get(), (std::vector<std::string>{"exit plain true", "exit served true"}));
  EXPECT_EQ(Folder().Requests().back()["method"], "stop");
}

TEST_F(RemotePluginTest, InitReplies) {
  // Without a result: killed, no callback. With null: no record. With keys: they overwrite.
  auto bad = Make("bad", {{"methods", {{"init", {{{"raw", R"({"id":"{id}"})"}}}}}}});
  auto st = bad->Init(Ctx("bad"), nullptr);
  ASSERT_FALSE(st);
  // rfind with start position 0 is a prefix test, used because the decoder's own words follow the
  // prefix.
  EXPECT_EQ(st.error().Text().rfind("unmarshal init result: ", 0), 0u) << st.error().Text();
  // The pid comes from the plugin's own record, as the handle is not running after a failed Init.
  EXPECT_TRUE(Gone(Folder(0).Records().at(0)["pid"].get<int>()));
  EXPECT_FALSE(bad->IsRunningFlag());

  auto none = Make("none", {{"methods", {{"init", {{{"result", nullptr}}}}}}});
  ASSERT_TRUE(none->Init(Ctx("none"), nullptr));
  // A null result leaves the defaults in place: the name falls back to the ID and the version to
  // "unknown".
  EXPECT_EQ(none->Name(), "none");
  EXPECT_EQ(none->Version(), "unknown");

  auto named = Make("named", {{"methods", {{"init", {{{"result", {{"name", "Echo"}, {"version", "1.2"}}}}}}}}});
  ASSERT_TRUE(named->Init(Ctx("named"), nullptr));
  EXPECT_EQ(named->Name(), "Echo");
  EXPECT_EQ(named->Version(), "1.2");
  EXPECT_EQ(named->ID(), "named");
  EXPECT_EQ(named->Description(), "from plugin.json");  // keys the reply leaves out stay

  auto failing = Make("failing", {{"methods", {{"init", {{{"error", "no model"}}}}}}});
  st = failing->Init(Ctx("failing"), nullptr);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "rpc error: no model");
  // Two starts have failed and two plugins are still running, and neither situation may count as
  // an exit.
  EXPECT_TRUE(calls_.Get().empty());
}

TEST_F(RemotePluginTest, APluginIgnoringStopAndEOFIsKilledWithItsGrandchild) {
  // Each setting defeats one gentle way to end: no reply uses up the 300 ms stop budget, and
  // ignoring the end of input uses up the 500 ms wait. Only a forced kill is left.
  auto p = Make("stubborn", {{"ignore_stdin_eof", true}, {"spawn_child", true}, {"methods", {{"stop", {{{"no_reply", true}}}}}}});
  ASSERT_TRUE(p->Init(Ctx("stubborn"), nullptr));
  // The grandchild's pid arrives in a second record, so reading at(1) without this wait could
  // throw.
  ASSERT_TRUE(Eventually([&] { return Folder().Records().size() >= 2; }));
  const int pid = p->ProcessID();
  const int grandchild = Folder().Records().at(1)["grandchild_pid"].get<int>();
  EXPECT_TRUE(p->Stop());
  EXPECT_TRUE(Gone(pid));
  // Killing just the plugin's own pid would leave this process running, so this checks that the
  // kill reaches its descendants.
  EXPECT_TRUE(Gone(grandchild));
  ASSERT_TRUE(calls_.WaitFor(1));
  EXPECT_EQ(calls_.Get(), std::vector<std::string>{"exit stubborn true"});
  const std::string logs = Logs();
  EXPECT_NE(logs.find("Stop RPC for stubborn timed out after 300ms, force killing"), std::string::npos);
  EXPECT_NE(logs.find("Plugin stubborn did not exit within 500ms after stop RPC, forcing termination"), std::string::npos);
  // 137 is 128 plus signal number 9, the usual way to express death by SIGKILL as an exit code.
  EXPECT_NE(logs.find("Plugin stubborn stopped on request (PID: " + std::to_string(pid) + "), exit code: 137 → SIGKILL"),
            std::string::npos);
}

TEST_F(RemotePluginTest, UnexpectedEnds) {
  struct Case {
    json step;
    bool report;
    std::vector<std::string> calls;
    std::string verdict;
  } cases[] = {
      {{{"exit", 2}}, true, {"exit c0 false", "crash c0 2"}, "退出码: 2 (0x00000002) → 应用退出码 2"},
      {{{"exit", 1}}, true, {"exit c1 false"}, "退出码: 1 (0x00000001) → 应用退出码 1"},
      {{{"exit", 0}}, false, {"exit c2 false"}, ""},
      {{{"signal", SIGSEGV}}, true, {"exit c3 false"}, "退出码: 139 (0x0000008B) → SIGSEGV"},
  };
  int i = 0;
  for (const auto& c : cases) {
    const std::string id = "c" + std::to_string(i++);
    // Drops the previous case's entries, so that the count and the comparison below cover this
    // plugin alone.
    calls_.log.clear();
    // Steps are used up one per call: the first status query writes the stderr line and gets an
    // answer, the second one ends the process. That line must then turn up in the report as its
    // last output.
    auto p = Make(id, {{"methods", {{"get_vector_status", {{{"stderr", {"last words"}}}, c.step}}}}});
    ASSERT_TRUE(p->Init(Ctx(id), nullptr));
    EXPECT_EQ(p->GetVectorStatus().Status, "");  // a null result decodes to nothing
    (void)p->GetVectorStatus();
    ASSERT_TRUE(calls_.WaitFor(c.calls.size())) << id;
    EXPECT_EQ(calls_.Get(), c.calls) << id;
    EXPECT_FALSE(p->IsRunningFlag());
    const auto reports = Reports(id);
    // Checked right after the callbacks are in, so the report has to be on disk before the last of
    // them fires.
    ASSERT_EQ(reports.size(), c.report ? 1u : 0u) << id;
    if (c.report) {
      const std::string text = testing::ReadFile(reports[0]);
      EXPECT_NE(text.find(c.verdict), std::string::npos) << text;
      EXPECT_NE(text.find("触发源: monitorProcess: unexpected exit\n"), std::string::npos);
      EXPECT_NE(text.find("(最近 1 行) ---\nlast words\n"), std::string::npos) << text;
    }
    // With the process gone the handle answers by itself, and "stopped" differs from the empty
    // status a live plugin gave above.
    EXPECT_EQ(p->GetVectorStatus().Status, "stopped");
  }
}

TEST_F(RemotePluginTest, AnOlderGenerationsExitChangesNothing) {
  auto p = Make("gen", json::object());
  ASSERT_TRUE(p->Init(Ctx("gen"), nullptr));
  const int old_pid = p->ProcessID();
  // A second Init without a Stop replaces the process. The handle now stands for the new one, and
  // the end of the old one must not be taken for its exit.
  ASSERT_TRUE(p->Init(Ctx("gen"), nullptr));
  ASSERT_NE(p->ProcessID(), old_pid);
  ::kill(old_pid, SIGKILL);  // it may have ended already: its channel was replaced
  // Reaped by its monitor, which then only compares generations.
  EXPECT_TRUE(Eventually([&] { return !fs::exists("/proc/" + std::to_string(old_pid)); }));
  // The old process being reaped does not mean its monitor has finished, so this leaves time for a
  // wrong callback or report to show up.
  std::this_thread::sleep_for(milliseconds(50));
  // The sentinel: the current process still answers, and nothing was reported.
  EXPECT_EQ(p->GetVectorStatus().Status, "");
  EXPECT_TRUE(p->IsRunning());
  EXPECT_TRUE(calls_.Get().empty());
  EXPECT_TRUE(Reports("gen").empty());
}

TEST_F(RemotePluginTest, StandardErrorLevelsAndAnOverlongLine) {
  // Two steps again: the first query writes four levelled lines and one of 2 << 20 bytes (2 MiB),
  // the second exits with code 1 so that a report is written.
  auto p = Make("noisy", {{"methods",
                           {{"get_vector_status",
                             {{{"stderr", {"level=warning disk low", "level=info hello", "level=error broken", "plain line"}},
                               {"huge_stderr_line", 2 << 20}},
                              {{"exit", 1}}}}}}});
  ASSERT_TRUE(p->Init(Ctx("noisy"), nullptr));
  (void)p->GetVectorStatus();
  (void)p->GetVectorStatus();
  ASSERT_TRUE(calls_.WaitFor(1));
  const std::string logs = Logs();
  EXPECT_NE(logs.find("[警告] [RemotePlugin:noisy] level=warning disk low\n"), std::string::npos);
  EXPECT_NE(logs.find("[错误] [RemotePlugin:noisy] level=error broken\n"), std::string::npos);
  EXPECT_EQ(logs.find("level=info hello"), std::string::npos);  // debug
  EXPECT_NE(logs.find("] [RemotePlugin:noisy] plain line\n"), std::string::npos);
  // A line without a level is logged, but not as a warning.
  EXPECT_EQ(logs.find("[警告] [RemotePlugin:noisy] plain line"), std::string::npos);
  // The 2 MiB line kept its first 1 MiB and the plugin went on to its next step.
  const auto reports = Reports("noisy");
  ASSERT_EQ(reports.size(), 1u);
  const std::string text = testing::ReadFile(reports[0]);
  // The line breaks on both sides make the match exact: 1 << 20 = 1048576 letters and no more. The
  // next check rules out a longer run anywhere in the report.
  EXPECT_NE(text.find("\n" + std::string(1 << 20, 'e') + "\n"), std::string::npos);
  EXPECT_EQ(text.find(std::string((1 << 20) + 1, 'e')), std::string::npos);
}

TEST_F(RemotePluginTest, HooksOnTheRealBus) {
  // One hook for each kind of reply: h.echo has no script, h.obj returns an object, h.text returns
  // JSON inside a string, and h.die exits without replying.
  auto p = Make("h", {{"methods",
                       {{"list_hooks", {{{"result", json::array({{{"event", "h.echo"}, {"priority", 5}},
                                                                 {{"event", "h.obj"}, {"priority", 1}},
                                                                 {{"event", "h.text"}, {"priority", 1}},
                                                                 {{"event", "h.die"}, {"priority", 1}}})}}}},
                        {"trigger_hook:h.obj", {{{"result", {{"a", 1}}}}}},
                        {"trigger_hook:h.text", {{{"result", R"({"x":2})"}}}},
                        {"trigger_hook:h.die", {{{"no_reply", true}, {"exit", 3}}}}}}});
  ASSERT_TRUE(p->Init(Ctx("h"), nullptr));
  HookManager bus(logger_);
  p->RegisterHooks(bus);
  EXPECT_EQ(bus.HookCount("h.echo"), 1);
  EXPECT_EQ(bus.GetPluginIDForEvent("h.obj"), "h");
  EXPECT_EQ(bus.TriggerHook("h.echo", R"({"q":"<a>"})"), R"({"q":"<a>"})");
  // A result that is an object does not replace the payload, so the caller gets its input back.
  // Only the string result of h.text below is taken as the new payload.
  EXPECT_EQ(bus.TriggerHook("h.obj", R"({"q":1})"), R"({"q":1})");
  EXPECT_EQ(bus.TriggerHook("h.text", R"({"q":1})"), R"({"x":2})");
  const auto trigger = Folder().Requests().back();
  // The payload travels as a JSON string inside params, not as a nested object. This has to be
  // read before h.die is triggered, while h.text is still the latest request.
  EXPECT_EQ(trigger["params"], (json{{"event", "h.text"}, {"params", R"({"q":1})"}}));
  // A dead plugin found by a hook call is reported at once.
  const std::string reply = bus.TriggerHook("h.die", "{}");
  EXPECT_NE(reply.find("remote hook error: plugin connection closed: "), std::string::npos) << reply;
  ASSERT_TRUE(calls_.WaitFor(1));
  // Looks at the first entry only, so whatever callback may follow the exit does not matter here.
  EXPECT_EQ(calls_.Get().at(0), "exit h false");
  EXPECT_FALSE(p->IsRunningFlag());
  // The hooks stay on the bus after the plugin's death, and a call to one gives an error text
  // rather than hanging.
  EXPECT_NE(bus.TriggerHook("h.echo", "{}").find("plugin not running: h"), std::string::npos);
}

TEST_F(RemotePluginTest, SetSearchingCoalescesAgainstASlowPlugin) {
  // The 300 ms delay keeps the first call in flight while the later values are set, and that is
  // when coalescing applies.
  auto p = Make("s", {{"methods", {{"set_searching", {{{"delay_ms", 300}}}}}}});
  ASSERT_TRUE(p->Init(Ctx("s"), nullptr));
  auto sent = [&] {
    std::vector<json> out;
    for (const auto& r : Folder().Requests()) {
      if (r["method"] == "set_searching") out.push_back(r["params"]);
    }
    return out;
  };
  // Ten equal values must lead to a single request.
  for (int i = 0; i < 10; ++i) p->SetSearching(true);
  // true, false, true during the slow call: the pending value equals the one sent, nothing more.
  p->SetSearching(false);
  p->SetSearching(true);
  // The sentinel: a status query issued after them is answered after the first call was read.
  (void)p->GetVectorStatus();
  // Three requests are expected by now: init, one set_searching and the status query.
  ASSERT_TRUE(Eventually([&] { return Folder().Requests().size() >= 3; }));
  std::this_thread::sleep_for(milliseconds(500));  // past the slow reply
  EXPECT_EQ(sent(), std::vector<json>{true});
  // The last value sent was true, so false is a real change and must produce a second request.
  p->SetSearching(false);
  ASSERT_TRUE(Eventually([&] { return sent().size() == 2; }));
  EXPECT_EQ(sent().back(), false);
}

TEST_F(RemotePluginTest, StatusQueriesAndTheHealthPortCache) {
  auto p = Make("v", {{"methods",
                       {{"get_health_port", {{{"result", {{"port", 0}, {"token", ""}}}}, {{"result", {{"port", 8123}, {"token", "tk"}}}}}},
                        {"get_vector_status",
                         {{{"result", {{"status", "indexing"}, {"count", 3}, {"total", 9}, {"phase", "text"}, {"error", ""}}}},
                          {{"result", "wrong"}}}},
                        {"get_vector_status_detail", {{{"result", {{"status", "ok"}, {"eta_seconds", 7}}}}}}}}});
  // Before Init there is no process to ask, so the handle answers with its defaults: "stopped", an
  // unknown remaining time of -1 and port 0.
  EXPECT_EQ(p->GetVectorStatusDetail().Status, "stopped");
  EXPECT_EQ(p->GetVectorStatusDetail().EtaSeconds, -1);
  EXPECT_EQ(p->GetHealthPort(), 0);
  ASSERT_TRUE(p->Init(Ctx("v"), nullptr));
  auto asked = [&] {
    int n = 0;
    // The comparison adds 1 for each matching request and 0 for the others.
    for (const auto& r : Folder().Requests()) n += r["method"] == "get_health_port";
    return n;
  };
  // The first scripted reply has port 0, so the next call asks again and gets 8123. From then on
  // port and token come from the cache, which leaves the number of requests at 2.
  EXPECT_EQ(p->GetHealthPort(), 0);  // 0 is not kept
  EXPECT_EQ(p->GetHealthPort(), 8123);
  EXPECT_EQ(p->GetHealthAuthToken(), "tk");
  EXPECT_EQ(p->GetHealthPort(), 8123);
  EXPECT_EQ(asked(), 2);
  p->ResetHealthPortCache();
  // Reading the token does not ask the plugin; it stays empty until GetHealthPort fetches port and
  // token again, which is the third request.
  EXPECT_EQ(p->GetHealthAuthToken(), "");
  EXPECT_EQ(p->GetHealthPort(), 8123);
  EXPECT_EQ(asked(), 3);

  auto s = p->GetVectorStatus();
  EXPECT_EQ(s.Status, "indexing");
  EXPECT_EQ(s.Indexed, 3);
  EXPECT_EQ(s.Total, 9);
  // The second scripted result is a string where an object is expected, and that shows as status
  // "error" instead of being passed on.
  EXPECT_EQ(p->GetVectorStatus().Status, "error");
  auto d = p->GetVectorStatusDetail();
  EXPECT_EQ(d.Status, "ok");
  EXPECT_EQ(d.EtaSeconds, 7);
}

// Run as the host in a process of its own: starts a plugin, tells its pid, then waits to be killed.
TEST(RemotePluginHostDeath, Child) {
  // Without this variable the test skips itself, so a normal run of the whole binary never reaches
  // the endless wait below.
  const char* dir = std::getenv("PELORA_TEST_HOST_DIR");
  if (!dir) GTEST_SKIP() << "runs only as the host of HostKilledLeavesNoPlugin";
  PluginInfo info;
  info.ID = "orphan";
  auto p = RemotePlugin::NewRemotePlugin(std::make_shared<SharedPluginInfo>(info), dir, nullptr);
  auto ctx = std::make_shared<PluginContext>();
  ASSERT_TRUE(p->Init(ctx, nullptr));
  // Written under another name and then renamed, so the waiting parent can't read a half-written
  // pid. The temporary stream closes at the end of this statement, before the rename.
  std::ofstream(fs::path(dir) / "pid.tmp") << p->ProcessID();
  fs::rename(fs::path(dir) / "pid.tmp", fs::path(dir) / "pid");
  // pause returns after a handled signal, hence the loop. The handle must stay alive here, so that
  // only the kill from outside ends the plugin.
  for (;;) ::pause();
}

TEST_F(RemotePluginTest, AHostKilledWithSIGKILLLeavesNoPlugin) {
  // The host's death closes the plugin's input, and a plugin that heeds this would exit by itself.
  // Ignoring it makes the test depend on some other means of ending the plugin.
  TestPluginFolder folder(root_, "orphan", {{"ignore_stdin_eof", true}});
  platform::SpawnOptions o;
  // Runs this same test binary again, limited to the Child test, and the variable set below makes
  // that test act as the host.
  o.argv = {fs::read_symlink("/proc/self/exe").string(), "--gtest_filter=RemotePluginHostDeath.Child"};
  o.env = std::vector<std::string>{"PELORA_TEST_HOST_DIR=" + root_.string(), "PATH=/usr/bin:/bin"};
  auto host = platform::Spawn(o);
  ASSERT_TRUE(host) << host.error().Text();
  ASSERT_TRUE(Eventually([&] { return fs::exists(root_ / "pid"); }));
  const int plugin_pid = std::stoi(testing::ReadFile(root_ / "pid"));
  // Signal 0 only probes for the process. Without this check, a plugin that had died early would
  // let the final expectation pass for the wrong reason.
  ASSERT_EQ(::kill(plugin_pid, 0), 0);
  ASSERT_TRUE(host->Kill(SIGKILL));
  // Confirms that the host died from the signal (128 + 9 = 137) and had no chance to run its own
  // cleanup.
  EXPECT_EQ(host->Wait().value_or(-1), 128 + SIGKILL);
  EXPECT_TRUE(Gone(plugin_pid));
}

}  // namespace
}  // namespace pelora::plugin
