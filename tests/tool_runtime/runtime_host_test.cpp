// The tool runtime's life in a tool process: start (degraded or refused), the window's close, hide and
// quit rules on a manual clock with a recording window, the memory return after hides, the stores,
// opening bookmarks, the launch arguments, and the host's plugin RPC through a peer that restarts.
#include <netinet/in.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "runtime/clock.h"
#include "platform/opener.h"
#include "plugin_services/rpc/json_rpc_codec.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/recording_window.h"
#include "tool_runtime/runtime.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;
using pelora::testing::Eventually;
using pelora::testing::RecordingToolWindow;
using pelora::testing::TempDir;
using pelora::testing::WindowCall;

// Points $XDG_RUNTIME_DIR at a folder of the test's own, so the single-instance lock is the test's.
class RuntimeDirScope {
 public:
  RuntimeDirScope() {
    // Copied into a string at once, because the setenv that follows may invalidate the pointer
    // getenv returned.
    if (const char* old = std::getenv("XDG_RUNTIME_DIR")) old_ = old;
    ::setenv("XDG_RUNTIME_DIR", dir_.str().c_str(), 1);
  }
  ~RuntimeDirScope() {
    // A variable that was not set is removed again rather than left as an empty string.
    if (old_) {
      ::setenv("XDG_RUNTIME_DIR", old_->c_str(), 1);
    } else {
      ::unsetenv("XDG_RUNTIME_DIR");
    }
  }

 private:
  // Members go after the destructor's body, so the variable no longer names this folder when the
  // folder is deleted.
  TempDir dir_;
  std::optional<std::string> old_;
};

// A runtime wired to a manual clock, a recording window and counters in place of the real memory
// return and process exit. The constructor only fills in fields: a test calls Init when it needs
// folders, stores and the server, and SetShellCtx when it needs the window.
struct Tool {
  TempDir root;
  ManualClock clock;
  std::shared_ptr<RecordingToolWindow> window = std::make_shared<RecordingToolWindow>();
  // Atomic because the runtime may call the hook from a background task.
  std::atomic<int> memory_returns{0};
  std::atomic<int> exits{0};
  // Declared last so that it is destroyed first: its options point to the clock and its hooks
  // write to the counters above.
  std::unique_ptr<Runtime> rt = std::make_unique<Runtime>();

  explicit Tool(std::string kind = "clipboard") {
    rt->PluginID = kind;
    rt->InternalID = kind;
    rt->PluginsDir = (root / "plugins").string();
    rt->PluginDir = (root / "plugins" / kind).string();
    rt->Options.clock = &clock;
    rt->Options.return_memory = [this] { ++memory_returns; };
    // Exit code 0 adds 1 and any other code adds 100, so exits == 1 means one exit, with code 0.
    rt->Options.exit_process = [this](int code) { exits += code == 0 ? 1 : 100; };
  }
  fs::path portFile() const { return fs::path(rt->PluginDir) / "runtime_cache" / "mgmt.port"; }
};

TEST(RuntimeHost, InitMakesTheFoldersTheLogAndTheServer) {
  Tool t("notes");
  ASSERT_TRUE(t.rt->Init());
  for (const char* dir : {"model", "plugin_config", "runtime_cache", "runtime_cache/logs"}) {
    EXPECT_TRUE(fs::is_directory(fs::path(t.rt->PluginDir) / dir)) << dir;
  }
  EXPECT_EQ(t.rt->Logger->Dir(), t.rt->LogDir());
  EXPECT_NE(t.rt->History(), nullptr);
  EXPECT_GT(t.rt->MgmtPort(), 0);
  // The port file is how others find the management server, so it has to exist once Init returns.
  EXPECT_TRUE(fs::exists(t.portFile()));
  t.rt->Close();
}

TEST(RuntimeHost, HistoryThatCannotOpenLeavesTheToolDegradedButServing) {
  Tool t;
  // A folder where the database file must go: the store cannot open it.
  fs::create_directories(fs::path(t.rt->PluginDir) / "runtime_cache" / "history.db");
  // Init succeeds without history. The null store and the log line are the only signs of the
  // failure checked here, while the server and its port file are there as usual.
  ASSERT_TRUE(t.rt->Init());
  EXPECT_EQ(t.rt->History(), nullptr);
  EXPECT_GT(t.rt->MgmtPort(), 0);
  EXPECT_TRUE(fs::exists(t.portFile()));
  const std::string log = pelora::testing::ReadFile(fs::path(t.rt->LogDir()) / ("app-" + t.rt->Logger->CurrentDay() + ".log"));
  EXPECT_NE(log.find("[Dovrin] History store init failed (degraded): "), std::string::npos) << log;
  t.rt->Close();
}

TEST(RuntimeHost, SecondStandaloneInstanceIsRefusedAndWakesTheFirst) {
  // Declared before the tools, so the variable is restored only after they have gone.
  RuntimeDirScope scope;
  Tool first("notes");
  first.rt->Standalone = true;
  ASSERT_TRUE(first.rt->Init());
  // Set before the second start, because the wake-up is seen as a "show" call on this window.
  first.rt->SetShellCtx(first.window);
  // Kept to prove later that the refused instance neither rewrote nor removed the port file, which
  // both would place in the same folder.
  const std::string port_bytes = pelora::testing::ReadFile(first.portFile());

  auto second = std::make_unique<Runtime>();
  second->InternalID = "notes";
  second->PluginDir = first.rt->PluginDir;
  second->Standalone = true;
  auto st = second->Init();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), kStandaloneSingleInstance);
  EXPECT_EQ(second->History(), nullptr);
  EXPECT_EQ(second->MgmtPort(), 0);
  // The wake-up reaches the first instance in the background, so the test waits for it.
  EXPECT_TRUE(Eventually([&] { return first.window->Count("show") == 1; }));

  // Both Close and the destructor run on the refused runtime before the check, since either could
  // clean up files it does not own.
  second->Close();
  second.reset();
  // The refused instance took nothing of the first one's away.
  EXPECT_EQ(pelora::testing::ReadFile(first.portFile()), port_bytes);
  first.rt->Close();
}

TEST(RuntimeHost, CloseRunsOnceAndRemovesTheEndpoint) {
  Tool t("nav");
  ASSERT_TRUE(t.rt->Init());
  // The handles are kept past Close, to show that a store still held by a caller answers with an
  // error afterwards.
  auto nav = t.rt->Nav();
  auto notes = t.rt->Notes();
  auto history = t.rt->History();
  ASSERT_TRUE(nav && notes && history);
  EXPECT_EQ(t.rt->Nav(), nav);  // kept, not opened again
  ASSERT_TRUE(nav->EnsureCategory("工作"));
  // Worked out while the runtime is still open, and read after Close.
  const std::string log_path = (fs::path(t.rt->LogDir()) / ("app-" + t.rt->Logger->CurrentDay() + ".log")).string();

  t.rt->Close();
  // The second call must do nothing, which the single shutdown line in the log confirms.
  t.rt->Close();
  EXPECT_FALSE(fs::exists(t.portFile()));
  EXPECT_FALSE(history->List("", "", 10));  // "history store closed"
  EXPECT_FALSE(notes->List("", "", ""));    // "notes store closed"
  // The category is in the cache file after Close, so closing does not lose what the navigation
  // store held.
  EXPECT_NE(pelora::testing::ReadFile(fs::path(t.rt->CacheDir()) / "cache.json").find("工作"), std::string::npos);
  EXPECT_EQ(t.rt->Nav(), nullptr);  // nothing is opened after the end
  const std::string log = pelora::testing::ReadFile(log_path);
  size_t n = 0;
  for (size_t at = log.find("[Dovrin] Host shutting down"); at != std::string::npos;
       at = log.find("[Dovrin] Host shutting down", at + 1)) {
    ++n;
  }
  EXPECT_EQ(n, 1u) << log;
}

TEST(RuntimeHost, WindowOperationsWaitForTheWindow) {
  Tool t;
  // Without a window these calls are dropped, not queued: the list below starts with the first
  // event sent after SetShellCtx.
  t.rt->ShowWindow();
  t.rt->HideWindow();
  t.rt->Emit("x", "1");
  EXPECT_FALSE(t.rt->WindowHidden());
  EXPECT_EQ(t.memory_returns, 0);

  t.rt->SetShellCtx(t.window);
  EXPECT_EQ(t.rt->ShellCtx(), t.window);
  // An empty argument is sent as the JSON value null, as the expected calls show.
  t.rt->Emit("dovrin:custom", "");
  t.rt->ShowWindow();
  t.rt->HideWindow();
  EXPECT_TRUE(t.rt->WindowHidden());
  t.rt->ShowWindow();
  EXPECT_FALSE(t.rt->WindowHidden());
  // The window acts first and the front end is told afterwards, for showing and hiding alike.
  EXPECT_EQ(t.window->Calls(), (std::vector<WindowCall>{
                                   {"emit", "dovrin:custom", "null"},
                                   {"show", "", ""},
                                   {"emit", "dovrin:window-shown", "null"},
                                   {"hide", "", ""},
                                   {"emit", "dovrin:window-hidden", "null"},
                                   {"show", "", ""},
                                   {"emit", "dovrin:window-shown", "null"},
                               }));
}

TEST(RuntimeHost, ResidentCloseHidesAndQuitEnds) {
  Tool t;
  t.rt->Resident = true;
  t.rt->SetShellCtx(t.window);
  // The close is refused at once and the hide follows in the background, hence the waiting below.
  EXPECT_TRUE(t.rt->ShouldBlockClose());
  ASSERT_TRUE(Eventually([&] { return t.window->Count("hide") == 1; }));
  // The front end hears of the close before the window is hidden. This event carries an empty
  // argument, not "null" as events sent through Emit do.
  EXPECT_EQ(t.window->Calls().front(), (WindowCall{"emit", "dovrin:before-close", ""}));
  // The hidden flag and the event may come after the hide call already seen, so both are waited
  // for.
  EXPECT_TRUE(Eventually([&] { return t.rt->WindowHidden() && t.window->Events("dovrin:window-hidden").size() == 1; }));
  EXPECT_EQ(t.window->Count("quit"), 0u);

  // The host's quit: the shell is asked to quit, and its close then goes through.
  t.rt->ForceQuit();
  EXPECT_EQ(t.window->Count("quit"), 1u);
  EXPECT_FALSE(t.rt->ShouldBlockClose());
  // With a window the runtime leaves the ending to the shell and does not exit the process itself.
  EXPECT_EQ(t.exits, 0);
}

TEST(RuntimeHost, PreCloseFlushWaitsForTheFrontEndAtMostTheFlushTime) {
  {
    // No report: the quit comes 1.5 s later; a second close meanwhile closes at once.
    Tool t("notes");
    t.rt->PreCloseFlush = true;
    t.rt->SetShellCtx(t.window);
    EXPECT_TRUE(t.rt->ShouldBlockClose());
    EXPECT_EQ(t.window->Events("dovrin:before-close"), (std::vector<WindowCall>{{"emit", "dovrin:before-close", ""}}));
    // One millisecond short of the 1500 ms limit, so the timer must not have fired yet.
    t.clock.Advance(milliseconds(1499));
    EXPECT_EQ(t.window->Count("quit"), 0u);
    EXPECT_FALSE(t.rt->ShouldBlockClose());
    t.clock.Advance(milliseconds(1));
    EXPECT_EQ(t.window->Count("quit"), 1u);
    EXPECT_FALSE(t.rt->ShouldBlockClose());
    // The second close did not ask the front end to flush again.
    EXPECT_EQ(t.window->Events("dovrin:before-close").size(), 1u);
  }
  {
    // The front end reports its flush: the quit comes at once, and only once.
    Tool t("notes");
    t.rt->PreCloseFlush = true;
    t.rt->SetShellCtx(t.window);
    t.rt->ReadyToClose();  // nothing was asked yet
    EXPECT_EQ(t.window->Count("quit"), 0u);
    EXPECT_TRUE(t.rt->ShouldBlockClose());
    // The report ends the wait, with no move of the clock.
    t.rt->ReadyToClose();
    EXPECT_EQ(t.window->Count("quit"), 1u);
    // Goes past the 1.5 s limit, so a timer still armed would show up as a second quit.
    t.clock.Advance(seconds(2));
    t.rt->ReadyToClose();
    EXPECT_EQ(t.window->Count("quit"), 1u);
  }
  {
    // Without a window there is nobody to flush: the close goes through.
    Tool t("notes");
    t.rt->PreCloseFlush = true;
    EXPECT_FALSE(t.rt->ShouldBlockClose());
    // A close that goes through at once must not leave a flush timer behind.
    EXPECT_EQ(t.clock.PendingTimers(), 0u);
  }
  {
    // Neither resident nor flushing: nothing holds the close.
    Tool t;
    t.rt->SetShellCtx(t.window);
    EXPECT_FALSE(t.rt->ShouldBlockClose());
    EXPECT_TRUE(t.window->Calls().empty());
  }
}

TEST(RuntimeHost, QuitWithoutAWindowClosesBeforeItEnds) {
  Tool t("nav");
  ASSERT_TRUE(t.rt->Init());
  auto nav = t.rt->Nav();
  ASSERT_TRUE(nav);
  nav->BeginBulk();  // a bulk import whose records are still in memory
  ASSERT_TRUE(nav->UpsertSite(*nav->EnsureCategory("导入"), "Example", "https://example.com", "", ""));
  // There is no window to ask, so the runtime closes itself first and then calls the exit hook.
  // Ending the process first would lose the bulk records.
  t.rt->ForceQuit();
  EXPECT_EQ(t.exits, 1);
  EXPECT_FALSE(fs::exists(t.portFile()));
  // The address reaches the file although the bulk was never ended by the test.
  EXPECT_NE(pelora::testing::ReadFile(fs::path(t.rt->CacheDir()) / "cache.json").find("https://example.com"),
            std::string::npos);
}

// On the manual clock the hides fall at 0, 0, 60, 61 and 61 seconds. Memory is returned at 0 and
// at 61: more than a minute must have passed since the last return, and the two repeats come too
// soon.
TEST(RuntimeHost, MemoryGoesBackAtMostOncePerMinute) {
  Tool t;
  t.rt->SetShellCtx(t.window);
  t.rt->HideWindow();  // the first hide always returns memory
  t.rt->HideWindow();
  t.clock.Advance(seconds(60));
  t.rt->HideWindow();  // exactly a minute: not yet
  t.clock.Advance(seconds(1));
  t.rt->HideWindow();
  t.rt->HideWindow();
  ASSERT_TRUE(Eventually([&] { return t.memory_returns == 2; }));
  // Reaching 2 does not rule out a third return still under way. Destroying the runtime waits for
  // it, so the count below is final.
  t.rt.reset();  // waits for every background task
  EXPECT_EQ(t.memory_returns, 2);
}

// Records the addresses handed to the browser.
class RecordingOpener final : public platform::Opener {
 public:
  // The path calls fail, so an address sent the wrong way shows up as an error instead of passing
  // unnoticed.
  Status OpenPath(const std::string&) override { return Fail("not a path opener"); }
  Status ShowInFolder(const std::string&) override { return Fail("not a path opener"); }
  Status OpenURL(const std::string& url) override {
    std::lock_guard lock(mu);
    opened.push_back(url);
    return Ok();
  }
  std::mutex mu;
  std::vector<std::string> opened;
};

TEST(RuntimeHost, BookmarkOpenTakesOnlyWebAddresses) {
  struct Case {
    std::string address;
    std::string opened;  // "" when refused
    std::string error;
  };
  const Case cases[] = {
      {"example.com/docs?q=1", "https://example.com/docs?q=1", ""},
      {"  http://Example.com:8080/a b  ", "http://Example.com:8080/a%20b", ""},
      {"https://例子.测试/路径", "https://例子.测试/%e8%b7%af%e5%be%84", ""},
      {"www.example.com", "https://www.example.com/", ""},
      {"   ", "", "网址不能为空"},
      {"", "", "网址不能为空"},
      {"https://", "", "网址格式不正确: https://"},
      {"http:///only/path", "", "网址格式不正确: http:///only/path"},
      {"file:///etc/passwd", "", "网址格式不正确: file:///etc/passwd"},
      {"smb://server/share", "", "网址格式不正确: smb://server/share"},
      {"javascript:alert(1)", "", "网址格式不正确: https://javascript:alert(1)"},
      {"tolvane://open?x=1", "", "网址格式不正确: tolvane://open?x=1"},
  };
  for (const Case& c : cases) {
    // A new runtime and opener for each case, so the count of opened addresses starts at zero.
    // Opening needs neither Init nor a window.
    Runtime rt;
    auto opener = std::make_shared<RecordingOpener>();
    rt.Options.opener = opener;
    auto st = rt.BookmarkOpen(c.address);
    if (c.error.empty()) {
      ASSERT_TRUE(st) << c.address << ": " << st.error().Text();
      ASSERT_EQ(opener->opened.size(), 1u) << c.address;
      EXPECT_EQ(opener->opened[0], c.opened) << c.address;
    } else {
      ASSERT_FALSE(st) << c.address;
      EXPECT_EQ(st.error().Text(), c.error) << c.address;
      // A refused address must not reach the browser at all.
      EXPECT_TRUE(opener->opened.empty()) << c.address;
    }
  }
}

TEST(RuntimeHost, LaunchArgumentsFillTheRuntime) {
  const std::vector<std::string> args = {"--app-launch",          "--plugin-id=notes",   "--internal-id=notes",
                                         "--plugins-dir=/d/plugins", "--resident=true", "--parent-rpc=127.0.0.1:4567",
                                         "--unknown=1"};
  // The unknown option is passed over without disturbing the others.
  const ToolLaunch l = ParseToolLaunch(args);
  EXPECT_TRUE(l.app_launch);
  EXPECT_TRUE(l.resident);
  EXPECT_EQ(l.plugins_dir, "/d/plugins");
  EXPECT_EQ(l.parent_rpc, "127.0.0.1:4567");

  Runtime launched;
  launched.ConfigureFromLaunch(l, "/d/plugins/notes/notes-plugin", "tok");
  EXPECT_FALSE(launched.Standalone);
  // The tool's folder is taken from the path of the executable, the plugins folder from its
  // argument.
  EXPECT_EQ(launched.PluginDir, "/d/plugins/notes");
  EXPECT_EQ(launched.PluginsDir, "/d/plugins");
  EXPECT_TRUE(launched.Resident);
  EXPECT_TRUE(launched.residentOrig);
  EXPECT_TRUE(launched.PreCloseFlush);
  EXPECT_EQ(launched.SessionToken, "tok");
  EXPECT_EQ(launched.ParentRPCAddr, "127.0.0.1:4567");
  // The models lie beside the plugins folder: /d/plugins leads to /d/data/ocr_models.
  EXPECT_EQ(launched.sharedOCRDir(), "/d/data/ocr_models");

  struct Case {
    std::string exe, plugin_dir, plugins_dir, internal_id;
  };
  // Without --app-launch everything comes from the executable's path. The id is the file name
  // without "-plugin". The first path has the plugins/nav layout and yields a plugins folder,
  // while the second does not and leaves it empty.
  for (const Case& c : {Case{"/d/plugins/nav/nav-plugin", "/d/plugins/nav", "/d/plugins", "nav"},
                        Case{"/opt/tools/clipboard-plugin", "/opt/tools", "", "clipboard"}}) {
    Runtime rt;
    // A standalone tool has no host to talk to, so the token passed in is not kept.
    rt.ConfigureFromLaunch(ParseToolLaunch({"--resident=false"}), c.exe, "ignored");
    EXPECT_TRUE(rt.Standalone) << c.exe;
    EXPECT_EQ(rt.PluginDir, c.plugin_dir) << c.exe;
    EXPECT_EQ(rt.PluginsDir, c.plugins_dir) << c.exe;
    EXPECT_EQ(rt.InternalID, c.internal_id) << c.exe;
    EXPECT_EQ(rt.PluginID, c.internal_id) << c.exe;
    EXPECT_TRUE(rt.SessionToken.empty()) << c.exe;
    EXPECT_FALSE(rt.PreCloseFlush) << c.exe;
  }
}

TEST(RuntimeHost, SessionTokenLeavesTheEnvironment) {
  ::setenv("KRV_PARENT_SESSION_TOKEN", "secret-token", 1);
  // Taking the token also removes it from the environment, so processes started later do not
  // inherit it. A second call therefore gets an empty string.
  EXPECT_EQ(TakeParentSessionToken(), "secret-token");
  EXPECT_EQ(std::getenv("KRV_PARENT_SESSION_TOKEN"), nullptr);
  EXPECT_EQ(TakeParentSessionToken(), "");
}

TEST(RuntimeHost, DisplayNames) {
  EXPECT_EQ(ToolDisplayName("clipboard"), "剪贴板");
  EXPECT_EQ(ToolDisplayName("nav"), "网址导航");
  EXPECT_EQ(ToolDisplayName("notes"), "笔记");
  EXPECT_EQ(ToolDisplayName("colorpicker"), "拾色器");
  // An id without a name of its own gets the general one.
  EXPECT_EQ(ToolDisplayName("other"), "苇集");
}

// A plugin-RPC peer on a fixed loopback port that answers every request with the method's name, and
// can go away and come back on the same port, as a restarted host would.
class RestartingPeer {
 public:
  // Port 0 lets the system pick a free port, which listen stores in port_ so that Start can bind
  // the same one again.
  RestartingPeer() { listen(0); }
  ~RestartingPeer() { stop(); }
  std::string Addr() const { return "127.0.0.1:" + std::to_string(port_); }

  void Stop() { stop(); }
  void Start() { listen(port_); }

 private:
  void listen(int port) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    // Lets the restarted peer bind its old port while earlier connections on it are still winding
    // down.
    int one = 1;
    ::setsockopt(fd_, SOL_SOCKET, SO_REUSEADDR, &one, sizeof one);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    addr.sin_port = htons(static_cast<uint16_t>(port));
    ASSERT_EQ(::bind(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
    ASSERT_EQ(::listen(fd_, 16), 0);
    socklen_t len = sizeof addr;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&addr), &len);
    // Read back from the socket, because with port 0 the number is known only after the bind.
    port_ = ntohs(addr.sin_port);
    // The descriptor is captured by value, since stop() sets fd_ to -1 while this thread may still
    // be running.
    acceptor_ = std::jthread([this, fd = fd_] {
      while (true) {
        const int c = ::accept4(fd, nullptr, nullptr, SOCK_CLOEXEC);
        // The accept fails once stop() shuts the socket down, and that ends the thread.
        if (c < 0) return;
        std::lock_guard lock(mu_);
        conns_.push_back(c);
        workers_.emplace_back([c] { serve(c); });
      }
    });
  }

  // Runs on a worker thread and uses only its own socket. It never takes mu_, so stop() can hold
  // that lock while it joins the workers.
  static void serve(int c) {
    plugin_services::JsonStreamSplitter splitter(1 << 20);
    char buf[4096];
    while (true) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) return;
      // TCP keeps no message borders: one read may hold part of a request or several. The splitter
      // calls back once for each complete item.
      splitter.Feed(std::string_view(buf, static_cast<size_t>(n)), [&](plugin_services::JsonStreamSplitter::Item&& item) {
        auto req = plugin_services::DecodeRequest(item.text);
        if (!req) return;
        // The result is the method's name as a JSON string, and nullopt means that there is no
        // error.
        const std::string reply = plugin_services::EncodeReply(req->id, "\"" + req->method + "\"", std::nullopt);
        (void)::send(c, reply.data(), reply.size(), MSG_NOSIGNAL);
      });
    }
  }

  // Ends the acceptor first, so no connection can be added while the list is worked off. It is
  // joined before mu_ is taken, because it needs that lock itself. Shutting the connections down
  // wakes the workers from recv, and the sockets are closed only after the joins, so no worker
  // reads from a reused descriptor. A second call returns at the first line, which lets the
  // destructor follow Stop().
  void stop() {
    if (fd_ < 0) return;
    ::shutdown(fd_, SHUT_RDWR);
    ::close(fd_);
    fd_ = -1;
    if (acceptor_.joinable()) acceptor_.join();
    std::lock_guard lock(mu_);
    for (int c : conns_) ::shutdown(c, SHUT_RDWR);
    for (auto& w : workers_) w.join();
    for (int c : conns_) ::close(c);
    conns_.clear();
    workers_.clear();
  }

  int fd_ = -1;
  int port_ = 0;
  std::jthread acceptor_;
  std::mutex mu_;
  std::vector<int> conns_;
  std::vector<std::jthread> workers_;
};

TEST(RuntimeHost, ParentRPCReachesARestartedHostAgain) {
  RestartingPeer peer;
  Runtime rt;
  EXPECT_EQ(rt.parentRPC(), nullptr);  // no address: no parent
  // The earlier null was not remembered: with an address set, the next call dials.
  rt.ParentRPCAddr = peer.Addr();
  rt.SessionToken = "tok";

  auto first = rt.parentRPC();
  ASSERT_NE(first, nullptr);
  EXPECT_EQ(rt.parentRPC(), first);  // kept
  auto got = first->Call("ParentRPC.Ping", "{}", seconds(5), "Ping");
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "\"ParentRPC.Ping\"");

  peer.Stop();
  // The client notices the lost connection in the background, so the test waits before relying on
  // it.
  ASSERT_TRUE(Eventually([&] { return first->Broken(); }));
  EXPECT_FALSE(first->Call("ParentRPC.Ping", "{}", seconds(5), "Ping"));
  // The broken client is not handed out again. A new dial is tried and fails, as nothing listens
  // on the port.
  EXPECT_EQ(rt.parentRPC(), nullptr);  // the host is away: the dial fails, and is tried again later

  peer.Start();
  // The peer is back on the same port, so the unchanged address works and the runtime makes a new
  // client instead of reviving the old one.
  auto second = rt.parentRPC();
  ASSERT_NE(second, nullptr);
  EXPECT_NE(second, first);
  auto again = second->Call("ParentRPC.Ping", "{}", seconds(5), "Ping");
  ASSERT_TRUE(again) << again.error().Text();
  EXPECT_EQ(*again, "\"ParentRPC.Ping\"");
}

}  // namespace
}  // namespace pelora::tool_runtime
