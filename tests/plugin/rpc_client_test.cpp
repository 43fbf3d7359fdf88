#include "plugin/rpc_client.h"

#include <atomic>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <fcntl.h>
#include <unistd.h>

#include "foundation/log/logger.h"
#include "platform/spawn.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::plugin {
namespace {

using nlohmann::json;
using testing::TestPluginFolder;

long RssKiB() {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line)) {
    if (line.rfind("VmRSS:", 0) == 0) return std::atol(line.c_str() + 6);
  }
  return -1;
}

class RPCClientTest : public ::testing::Test {
 protected:
  // Starts a copy of the test plugin with `script` and a client over its standard streams.
  void Start(json script, size_t max_line = 64u << 20) {
    folder_ = std::make_unique<TestPluginFolder>(tmp_ / "plugins", "probe", std::move(script));
    platform::SpawnOptions o;
    o.argv = {folder_->Binary().string(), "--plugin-id=probe"};
    o.pipe_stdin = o.pipe_stdout = true;
    auto child = platform::Spawn(o);
    ASSERT_TRUE(child) << child.error().Text();
    child_ = std::move(*child);
    const int in = ::dup(child_.stdin_fd()), out = ::dup(child_.stdout_fd());
    child_.CloseStdin();
    client_ = RPCClient::NewRPCClient(in, out, {max_line, &clock_, logger_});
  }
  void TearDown() override {
    if (client_) (void)client_->Close();
    (void)child_.Kill();
    (void)child_.Wait();
  }
  // Calls on a thread of its own, with the budget on the manual clock.
  std::thread Async(std::string method, Result<RPCResponse>* out, Duration budget = seconds(30),
                    Context ctx = Context::Background()) {
    return std::thread([=, this] { *out = client_->CallContext(ctx, method, std::nullopt, budget); });
  }
  // A call whose budget runs out on the manual clock.
  Result<RPCResponse> TimedOut(const std::string& method, Duration budget) {
    Result<RPCResponse> r = Fail("unset");
    std::thread t = Async(method, &r, budget);
    EXPECT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(budget);
    t.join();
    return r;
  }
  std::string Logs() {
    std::string out;
    for (const auto& e : std::filesystem::directory_iterator(tmp_ / "logs")) out += testing::ReadFile(e.path());
    return out;
  }

  testing::TempDir tmp_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  std::unique_ptr<TestPluginFolder> folder_;
  platform::ChildProcess child_;
  std::shared_ptr<RPCClient> client_;
};

TEST(RPCBudgetTextTest, CompactDurations) {
  EXPECT_EQ(FormatBudget(milliseconds(500)), "500ms");
  EXPECT_EQ(FormatBudget(seconds(2)), "2s");
  EXPECT_EQ(FormatBudget(seconds(30)), "30s");
  EXPECT_EQ(FormatBudget(minutes(2)), "2m0s");
  EXPECT_EQ(FormatBudget(seconds(90)), "1m30s");
  EXPECT_EQ(FormatBudget(milliseconds(1500)), "1.5s");
}

TEST(RPCResponseTest, DecodesWholeRepliesOnly) {
  auto ok = DecodeRPCResponse(R"({"id":"rpc_1","result":{"a":"<"},"error":"","code":7,"proto":1})");
  ASSERT_TRUE(ok);
  EXPECT_EQ(ok->Result, R"({"a":"\u003c"})");
  EXPECT_EQ(ok->Code, 7);
  for (std::string_view bad : {"", "hello", "[1]", R"({"id":"rpc_1","code":"x"})", R"({"id":5})"}) {
    EXPECT_FALSE(DecodeRPCResponse(bad)) << bad;
  }
  // A reply of the wrong shape is refused in the program's own words, as every record decoder says it.
  auto list = DecodeRPCResponse("[1]");
  ASSERT_FALSE(list);
  EXPECT_EQ(list.error().Text(), "json: rpcResponse must be an object, not an array");
}

TEST_F(RPCClientTest, RepliesReachTheirCallsInAnyOrder) {
  Start({{"methods", {{"slow", {{{"delay_ms", 300}, {"result", "first asked"}}}},
                      {"fast", {{{"result", "second asked"}}}}}}});
  Result<RPCResponse> slow = Fail("unset"), fast = Fail("unset");
  std::thread a = Async("slow", &slow);
  ASSERT_TRUE(folder_->WaitForRequests(1));
  std::thread b = Async("fast", &fast);
  b.join();
  ASSERT_TRUE(fast) << fast.error().Text();
  EXPECT_EQ(fast->Result, R"("second asked")");
  a.join();
  ASSERT_TRUE(slow) << slow.error().Text();
  EXPECT_EQ(slow->Result, R"("first asked")");
  // Requests are whole lines with a process-wide counter.
  auto reqs = folder_->Requests();
  ASSERT_EQ(reqs.size(), 2u);
  EXPECT_TRUE(reqs[0]["id"].get<std::string>().starts_with("rpc_"));
  EXPECT_EQ(reqs[0]["proto"], 1);
  EXPECT_FALSE(reqs[0].contains("params"));
}

TEST_F(RPCClientTest, ALateReplyIsDroppedAndTheNextCallWorks) {
  Start({{"methods", {{"late", {{{"delay_ms", 300}, {"result", 1}}}}, {"ping", {{{"result", "pong"}}}}}}});
  auto r = TimedOut("search", milliseconds(500));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc call timeout after 500ms (method: search)");
  auto late = TimedOut("late", milliseconds(100));
  ASSERT_FALSE(late);
  std::this_thread::sleep_for(std::chrono::milliseconds(400));  // the late reply arrives and is dropped
  auto ping = client_->CallWithTimeout("ping", std::nullopt, seconds(0));
  ASSERT_TRUE(ping) << ping.error().Text();
  EXPECT_EQ(ping->Result, R"("pong")");
  // Each abandoned call was followed by a cancel line naming it.
  auto reqs = folder_->Requests();
  ASSERT_GE(reqs.size(), 5u);
  EXPECT_EQ(reqs[1]["method"], "cancel");
  EXPECT_EQ(reqs[1]["params"]["id"], reqs[0]["id"]);
}

TEST_F(RPCClientTest, NoiseGarbageAndWrongTypesDisturbNothing) {
  Start({{"methods",
          {{"noisy", {{{"stdout", {"plugin log line", "{not json", R"({"id":"rpc_999999999","result":1})", ""}},
                       {"result", "ok"}}}},
           {"wrong", {{{"raw", R"({"id":"{id}","code":"not a number","result":1})"}}}}}}});
  auto noisy = client_->Call("noisy", std::nullopt);
  ASSERT_TRUE(noisy) << noisy.error().Text();
  EXPECT_EQ(noisy->Result, R"("ok")");

  auto wrong = TimedOut("wrong", seconds(2));
  ASSERT_FALSE(wrong);
  EXPECT_EQ(wrong.error().Text(), "rpc call timeout after 2s (method: wrong)");
  ASSERT_TRUE(folder_->WaitForRequests(3));
  auto reqs = folder_->Requests();
  EXPECT_EQ(reqs[2]["method"], "cancel");
  EXPECT_EQ(reqs[2]["params"]["id"], reqs[1]["id"]);
}

TEST_F(RPCClientTest, ErrorsInRepliesAndAnEmptySuccess) {
  Start({{"methods", {{"boom", {{{"error", "index busy"}}}}, {"empty", {{{"raw", R"({"id":"{id}","error":""})"}}}}}}});
  auto boom = client_->Call("boom", std::string(R"({"q":"<x>"})"));
  ASSERT_FALSE(boom);
  EXPECT_EQ(boom.error().Text(), "rpc error: index busy");
  auto empty = client_->Call("empty", std::nullopt);
  ASSERT_TRUE(empty) << empty.error().Text();
  EXPECT_EQ(empty->Result, "");
  EXPECT_EQ(folder_->Requests()[0]["params"]["q"], "<x>");
}

TEST_F(RPCClientTest, AnExitFailsEveryWaitingCallAtOnce) {
  Start({{"methods", {{"wait", {{{"no_reply", true}}}}, {"bye", {{{"no_reply", true}, {"exit", 0}}}}}}});
  Result<RPCResponse> r[3] = {Fail("unset"), Fail("unset"), Fail("unset")};
  std::vector<std::thread> calls;
  for (auto& slot : r) calls.push_back(Async("wait", &slot, seconds(0)));
  ASSERT_TRUE(folder_->WaitForRequests(3));
  auto bye = client_->Call("bye", std::nullopt);
  for (auto& t : calls) t.join();
  for (auto& slot : r) {
    ASSERT_FALSE(slot);
    EXPECT_EQ(slot.error().Text(), "plugin connection closed: EOF");
  }
  ASSERT_FALSE(bye);
  auto after = client_->Call("ping", std::nullopt);
  ASSERT_FALSE(after);
  EXPECT_EQ(after.error().Text(), "plugin connection closed (method: ping)");
}

TEST_F(RPCClientTest, CancellationAndClose) {
  Start({{"methods", {{"wait", {{{"no_reply", true}}}}}}});
  auto [done, cancel_done] = WithCancel(Context::Background());
  cancel_done();
  auto before = client_->CallContext(done, "wait", std::nullopt, seconds(1));
  ASSERT_FALSE(before);
  EXPECT_EQ(before.error().Text(), "rpc call canceled before send (method: wait): context canceled");

  auto [ctx, cancel] = WithCancel(Context::Background());
  Result<RPCResponse> r = Fail("unset");
  std::thread t = Async("wait", &r, seconds(30), ctx);
  ASSERT_TRUE(folder_->WaitForRequests(1));
  cancel();
  t.join();
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "rpc call canceled (method: wait): context canceled");
  ASSERT_TRUE(folder_->WaitForRequests(2));
  EXPECT_EQ(folder_->Requests()[1]["method"], "cancel");

  Result<RPCResponse> w = Fail("unset");
  std::thread t2 = Async("wait", &w, seconds(0));
  ASSERT_TRUE(folder_->WaitForRequests(3));
  ASSERT_TRUE(client_->Close());
  t2.join();
  ASSERT_FALSE(w);
  EXPECT_EQ(w.error().Text(), "rpc client closed");
  EXPECT_TRUE(client_->Closed());
}

TEST_F(RPCClientTest, AnOverlongLineIsSkippedWithoutHoldingIt) {
  Start({{"methods", {{"flood", {{{"huge_line", 48u << 20}, {"result", "after"}}}}}}}, 1u << 20);
  const long before = RssKiB();
  auto r = client_->Call("flood", std::nullopt);
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->Result, R"("after")");
  EXPECT_LT(RssKiB() - before, 16 * 1024);
  EXPECT_NE(Logs().find("[RPCClient] Dropped a reply line longer than 1048576 bytes"), std::string::npos);
}

TEST_F(RPCClientTest, AWriteToAGonePluginFailsWithoutSignallingTheHost) {
  Start({{"methods", {{"bye", {{{"exit", 0}}}}}}});
  (void)client_->Call("bye", std::nullopt);
  (void)child_.Wait();
  // The output has ended, so the client is closed; a raw client over a dead pipe reports the write.
  int p[2];
  ASSERT_EQ(::pipe(p), 0);
  ::close(p[0]);
  int q[2];
  ASSERT_EQ(::pipe(q), 0);
  RPCClient raw(p[1], q[0], {});
  auto r = raw.CallWithTimeout("x", std::nullopt, seconds(1));
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "write request: write |1: broken pipe");
  ::close(q[1]);
}

// A plugin that stops reading its input fills the pipe; a call then waits for room no longer than its
// budget, its caller's context or a close of the client, and a line cut by that wait closes the
// plugin's input so that no half line runs into the next one.
TEST(RPCClientStallTest, AWriteIntoAFullPipeEndsWithTheCallsLimits) {
  struct Case {
    std::string name;
    bool prefill;          // the pipe is full before the call (nothing of its line is written)
    size_t params;         // bytes of params; more than the pipe holds cuts the line
    bool cancel;           // the caller's context ends during the wait (its deadline, 300 ms on)
    bool close;            // the client is closed during the wait
    std::string want;      // the call's error
    bool input_closed;     // the plugin's input was closed (a read of the pipe meets its end)
  };
  const std::string stalled = "write request: plugin is not reading its input";
  const std::string canceled = "write request: canceled while the plugin was not reading its input";
  const Case cases[] = {
      {"full before the call, budget runs out", true, 10, false, false, stalled, false},
      {"the line itself fills the pipe", false, 1u << 20, false, false, stalled, true},
      {"the caller gives up", true, 10, true, false, canceled, false},
      {"the client is closed", true, 10, false, true, "", true},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    int in[2], out[2];
    ASSERT_EQ(::pipe(in), 0);
    ASSERT_EQ(::pipe(out), 0);
    if (c.prefill) {
      ASSERT_EQ(::fcntl(in[1], F_SETFL, ::fcntl(in[1], F_GETFL) | O_NONBLOCK), 0);
      const std::string block(4096, 'z');
      while (::write(in[1], block.data(), block.size()) > 0) {
      }
    }
    auto client = RPCClient::NewRPCClient(in[1], out[0], {});
    auto [ctx, cancel] = c.cancel ? WithTimeout(Context::Background(), milliseconds(300))
                                  : WithCancel(Context::Background());
    Result<RPCResponse> r = Fail("unset");
    std::atomic<bool> returned{false};
    const auto start = std::chrono::steady_clock::now();
    std::thread caller([&, ctx = ctx] {
      r = client->CallContext(ctx, "x", "\"" + std::string(c.params, 'p') + "\"", c.cancel || c.close ? seconds(60)
                                                                                                         : milliseconds(300));
      returned = true;
    });
    if (c.close) {
      (void)client->Close();
    }
    caller.join();
    EXPECT_TRUE(returned.load());
    EXPECT_LT(std::chrono::steady_clock::now() - start, std::chrono::seconds(10));
    ASSERT_FALSE(r);
    if (!c.want.empty()) {
      EXPECT_EQ(r.error().Text(), c.want);
    }
    // Drain what was written; an end of the pipe shows the input was closed.
    ASSERT_EQ(::fcntl(in[0], F_SETFL, ::fcntl(in[0], F_GETFL) | O_NONBLOCK), 0);
    char buf[65536];
    ssize_t n = 0;
    while ((n = ::read(in[0], buf, sizeof(buf))) > 0) {
    }
    EXPECT_EQ(n == 0, c.input_closed) << n;
    cancel();
    client.reset();
    ::close(in[0]);
    ::close(out[1]);
  }
}

}  // namespace
}  // namespace pelora::plugin
