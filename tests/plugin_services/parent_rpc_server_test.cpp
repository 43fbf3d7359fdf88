// The plugin RPC server over real loopback sockets: the token table, the wire rules (letter case of
// keys, unknown keys, null lists, unknown methods, replies out of order, no codes), Close, and what a
// misbehaving peer can cost (non-JSON streams, oversize requests, descriptor exhaustion).
#include "plugin_services/rpc/parent_rpc_server.h"

#include <atomic>
#include <malloc.h>
#include "support/live_heap.h"
#include <sys/resource.h>
#include <fcntl.h>

#include <map>
#include <set>
#include <thread>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "plugin_services/rpc/json_rpc_codec.h"
#include "plugin_services/rpc_test_support.h"
#include "support/eventually.h"
#include "support/fake_rpc_host.h"
#include "support/other_user.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

using nlohmann::json;
using testing::RawConn;
using testing::RoundTrip;

class ParentRPCServerTest : public ::testing::Test {
 protected:
  void SetUp() override {
    host_->SetLogger(foundation::Logger::NewLoggerWithDir(tmp_.str() + "/logs"));
    auto s = ParentRPCServer::NewParentRPCServer(host_, options_);
    ASSERT_TRUE(s) << s.error().Text();
    server_ = std::move(*s);
  }
  void TearDown() override {
    host_->ReleaseHangs();  // a held call would otherwise hold up the server's teardown
    server_.reset();
  }
  std::string Mint(const std::string& plugin) { return server_->NewTokenForPlugin(plugin); }

  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  ParentRPCServerOptions options_;
  std::unique_ptr<ParentRPCServer> server_;
};

TEST_F(ParentRPCServerTest, AddrIsLoopbackWithSystemPort) {
  EXPECT_EQ(server_->Addr().rfind("127.0.0.1:", 0), 0u);
  EXPECT_NE(server_->Addr(), "127.0.0.1:0");
}

TEST_F(ParentRPCServerTest, TokensAre32LowerHexAndDistinct) {
  const std::string a = Mint("vector"), b = Mint("vector");
  EXPECT_NE(a, b);
  for (const auto& t : {a, b}) {
    ASSERT_EQ(t.size(), 32u);
    EXPECT_EQ(t.find_first_not_of("0123456789abcdef"), std::string::npos) << t;
  }
}

TEST_F(ParentRPCServerTest, EmptyNeverIssuedAndRevokedTokensAreRefused) {
  const std::string revoked = Mint("vector");
  server_->RevokeToken(revoked);
  server_->RevokeToken("never-issued");  // ignored
  const std::string live = Mint("vector");
  RawConn c(server_->Addr());
  ASSERT_TRUE(c.Ok());
  for (const std::string& token : {std::string(), std::string(32, 'a'), revoked, live.substr(0, 31), live + "0"}) {
    json reply = RoundTrip(c, "ParentRPC.GetHotFiles", {{"Token", token}});
    EXPECT_TRUE(reply["result"].is_null()) << token;
    EXPECT_EQ(reply["error"], "unauthorized: invalid session token") << token;
  }
  json ok = RoundTrip(c, "ParentRPC.GetHotFiles", {{"Token", live}});
  EXPECT_TRUE(ok["error"].is_null());
  EXPECT_EQ(ok["result"], json::parse(R"({"Items":[]})"));
}

TEST_F(ParentRPCServerTest, RestartedPluginsNewTokenWorksAndOldDoesNot) {
  const std::string first = Mint("vector");
  server_->RevokeToken(first);  // the host stops the plugin
  const std::string second = Mint("vector");
  RawConn c(server_->Addr());
  EXPECT_EQ(RoundTrip(c, "ParentRPC.GetLLMFailoverSettings", {{"Token", first}})["error"],
            "unauthorized: invalid session token");
  host_->SetPluginConfig(nullptr);
  EXPECT_EQ(RoundTrip(c, "ParentRPC.GetLLMFailoverSettings", {{"Token", second}})["error"],
            "app config manager unavailable");
}

TEST_F(ParentRPCServerTest, UnboundTokenPassesHostDataButNotKeyBearingMethods) {
  const std::string unbound = server_->NewToken();
  const std::string bound = Mint("vector");
  auto store = foundation::AppConfigManager::NewAppConfigManager(tmp_.str() + "/app_config.json", nullptr);
  ASSERT_TRUE(store->Load());
  host_->SetPluginConfig(store);
  RawConn c(server_->Addr());
  for (const char* m : {"ParentRPC.GetVectorData", "ParentRPC.GetHotFiles", "ParentRPC.GetMediaFiles",
                        "ParentRPC.GetLLMFailoverSettings"}) {
    EXPECT_TRUE(RoundTrip(c, m, {{"Token", unbound}})["error"].is_null()) << m;
  }
  for (const char* m : {"ParentRPC.GetLLMConfigs", "ParentRPC.GetOCRModelSettings"}) {
    EXPECT_EQ(RoundTrip(c, m, {{"Token", unbound}})["error"], "unauthorized: invalid session token") << m;
    EXPECT_TRUE(RoundTrip(c, m, {{"Token", bound}})["error"].is_null()) << m;
  }
}

TEST_F(ParentRPCServerTest, KeysReadWithoutCaseUnknownKeysIgnoredNullListsEmpty) {
  const std::string token = Mint("vector");
  host_->SetFiles({{"/home/u/a.txt", "a.txt", 10}});
  RawConn c(server_->Addr());
  json reply = RoundTrip(c, "ParentRPC.GetVectorData", {{"token", token}, {"sCoPe", nullptr}, {"Extra", {1, 2}}});
  ASSERT_TRUE(reply["error"].is_null()) << reply.dump();
  EXPECT_EQ(reply["result"], json::parse(R"({"Files":[{"path":"/home/u/a.txt"}],"Keywords":[]})"));
}

// A connection from a process of another user is dropped before anything of it is read, even with a
// valid token; this user's connection is served.
TEST_F(ParentRPCServerTest, ConnectionsOfAnotherUserAreDroppedUnread) {
  const std::string token = Mint("vector");
  const std::string addr = server_->Addr();
  const std::string request =
      json{{"method", "ParentRPC.GetHotFiles"}, {"params", json::array({{{"Token", token}}})}, {"id", 1}}.dump() + "\n";
  auto outcome = testing::RunAsNobody([&] {
    RawConn c(addr);
    if (!c.Ok()) return 2;
    (void)c.Send(request);
    if (c.ReadLine(std::chrono::seconds(10))) return 3;  // answered: the check let it through
    return 0;
  });
  if (!outcome) GTEST_SKIP() << "no process of another user can be made here (the suite is not root)";
  EXPECT_EQ(*outcome, 0) << "2: could not connect, 3: another user's request was answered";
  RawConn mine(addr);
  ASSERT_TRUE(mine.Ok());
  EXPECT_TRUE(RoundTrip(mine, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
}

TEST_F(ParentRPCServerTest, UnknownMethodIsAnsweredAndConnectionReused) {
  const std::string token = Mint("vector");
  RawConn c(server_->Addr());
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"ParentRPC.NoSuchMethod", "rpc: can't find method ParentRPC.NoSuchMethod"},
      {"parentrpc.GetHotFiles", "rpc: can't find service parentrpc.GetHotFiles"},
      {"ParentRPC.AISummarize", "unauthorized: invalid session token"},  // registered: reads "token", not "Token"
      {"data.Push", "缺少 plugin_id"},  // registered: its own caller check answers
      {"Data.Push", "rpc: can't find service Data.Push"},
  };
  int id = 1;
  for (const auto& [method, text] : cases) {
    json reply = RoundTrip(c, method, {{"Token", token}}, id);
    EXPECT_EQ(reply["id"], id);
    EXPECT_EQ(reply["error"], text);
    ++id;
  }
  // A record of the wrong type is answered too, and the connection still serves.
  EXPECT_FALSE(RoundTrip(c, "ParentRPC.GetHotFiles", {{"Token", 5}})["error"].is_null());
  EXPECT_TRUE(RoundTrip(c, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
}

TEST_F(ParentRPCServerTest, SlowThenFastRepliesFastFirstWithOwnIds) {
  const std::string token = Mint("vector");
  host_->Always("vector.slow", testing::FakePluginHost::Answer{R"({"slow":true})", {}, true});
  host_->Always("vector.fast", R"({"fast":true})");
  RawConn c(server_->Addr());
  ASSERT_TRUE(c.Send(testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}}, "s") +
                     testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.fast"}}, "f")));
  json first = json::parse(c.ReadLine().value());
  EXPECT_EQ(first["id"], "f");
  EXPECT_EQ(first["result"]["Result"], R"({"fast":true})");
  host_->ReleaseHangs();
  json second = json::parse(c.ReadLine().value());
  EXPECT_EQ(second["id"], "s");
  EXPECT_EQ(second["result"]["Result"], R"({"slow":true})");
}

TEST_F(ParentRPCServerTest, AfterCloseNewConnectionsAreRefusedOldOnesAnswered) {
  const std::string token = Mint("vector");
  RawConn old_conn(server_->Addr());
  ASSERT_TRUE(old_conn.Ok());
  ASSERT_TRUE(RoundTrip(old_conn, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
  server_->Close();
  RawConn fresh(server_->Addr());
  EXPECT_FALSE(fresh.Ok());
  EXPECT_TRUE(RoundTrip(old_conn, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
}

TEST_F(ParentRPCServerTest, NoNumericCodeInAnyReply) {
  const std::string token = Mint("vector");
  RawConn c(server_->Addr());
  const std::vector<std::pair<std::string, json>> calls = {
      {"ParentRPC.GetHotFiles", {{"Token", ""}}},                                     // 6
      {"ParentRPC.TriggerHook", {{"Token", token}, {"Event", "notes.list"}}},          // 6
      {"ParentRPC.RequestMainUI", {{"Token", token}, {"Action", "knowledge.create"}}},  // 40005
      {"ParentRPC.GetLLMConfigs", {{"Token", token}}},                                // 40005
  };
  for (const auto& [m, p] : calls) {
    auto line = (c.Send(testing::Request(m, p, 7)), c.ReadLine());
    ASSERT_TRUE(line);
    json reply = json::parse(*line);
    EXPECT_EQ(reply.size(), 3u) << *line;
    EXPECT_TRUE(reply["error"].is_string()) << *line;
    EXPECT_EQ(line->find("\"code\""), std::string::npos) << *line;
    EXPECT_EQ(line->find("40005"), std::string::npos) << *line;
  }
}

TEST_F(ParentRPCServerTest, NonJSONStreamEndsOnlyItsConnection) {
  const std::string token = Mint("vector");
  RawConn good(server_->Addr()), bad(server_->Addr()), worse(server_->Addr());
  ASSERT_TRUE(bad.Send("hello, this is not JSON\n"));
  ASSERT_TRUE(worse.Send("{\"method\": nope}\n"));
  EXPECT_TRUE(bad.Ended());
  EXPECT_TRUE(worse.Ended());
  EXPECT_TRUE(RoundTrip(good, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
}

class SmallLimitServerTest : public ParentRPCServerTest {
 protected:
  void SetUp() override {
    options_.max_request_bytes = 1 << 20;
    ParentRPCServerTest::SetUp();
  }
};

TEST_F(SmallLimitServerTest, OversizeRequestIsAnsweredUnbufferedAndConnectionStaysUsable) {
  const std::string token = Mint("vector");
  RawConn good(server_->Addr()), big(server_->Addr());
  const size_t before = testing::ResidentBytes();
  // 96 MiB in one request, its id after the payload: sent while another connection is served.
  std::thread sender([&] {
    std::string chunk(1 << 20, 'x');
    big.Send(R"({"method":"ParentRPC.GetHotFiles","params":[{"Token":")" + token + R"(","Pad":")");
    for (int i = 0; i < 96; ++i) big.Send(chunk);
    big.Send(R"("}],"id":"huge"})");
    big.Send(testing::Request("ParentRPC.GetHotFiles", {{"Token", token}}, "after"));
  });
  for (int i = 0; i < 20; ++i) {
    EXPECT_TRUE(RoundTrip(good, "ParentRPC.GetHotFiles", {{"Token", token}}, i)["error"].is_null());
  }
  sender.join();
  json first = json::parse(big.ReadLine().value());
  EXPECT_EQ(first["id"], "huge");
  EXPECT_EQ(first["error"], "request exceeds 1048576 bytes");
  json second = json::parse(big.ReadLine().value());
  EXPECT_EQ(second["id"], "after");
  EXPECT_TRUE(second["error"].is_null());
  EXPECT_LT(testing::ResidentBytes(), before + (32u << 20));  // never near the 96 MiB sent
}

using pelora::testing::LiveHeapPeak;

// A message just under the cap is held once while it is read and answered, not once per step (the
// buffer it is gathered in, its parameter cut out of it, the method's reading of its record).
TEST_F(ParentRPCServerTest, AMessageNearTheCapIsNotHeldOncePerStep) {
  const std::string token = Mint("vector");
  RawConn big(server_->Addr());
  constexpr size_t kChunks = 60;
  LiveHeapPeak heap(std::chrono::microseconds(200));
  {
    // Sent in 1 MiB pieces, so the test's own side never holds the message.
    std::string chunk(1 << 20, 'x');
    big.Send(R"({"method":"ParentRPC.GetHotFiles","params":[{"Token":")" + token + R"(","Pad":")");
    for (size_t i = 0; i < kChunks; ++i) big.Send(chunk);
    big.Send(R"("}],"id":"big"})");
  }
  json reply = json::parse(big.ReadLine().value());
  const size_t grown = heap.Stop();
  EXPECT_EQ(reply["id"], "big");
  EXPECT_TRUE(reply["error"].is_null()) << reply.dump();
  // The gathering buffer (rounded up to 64 MiB) and the record's text read once: about twice. The
  // member no field names is not copied again. Before, the parameter was copied out, read through a
  // growing token buffer and copied once more by the key folding: five times.
  const double per_byte = static_cast<double>(grown) / static_cast<double>(kChunks << 20);
  EXPECT_LT(per_byte, 2.5) << "peak " << grown << " bytes over " << (kChunks << 20);
}

TEST_F(ParentRPCServerTest, MethodExceptionIsItsErrorReply) {
  using Cost = ParentRPCServer::Cost;
  for (const auto& [name, cost] : {std::pair{"ParentRPC.Throws", Cost::kMayBlock}, std::pair{"ParentRPC.ThrowsQuick", Cost::kQuick}}) {
    server_->RegisterMethod(
        name, [](const Context&, const ParentRPCServer::Call&) -> Result<std::string> { throw std::runtime_error("boom"); },
        cost);
    RawConn c(server_->Addr());
    EXPECT_EQ(RoundTrip(c, name, json::object())["error"], std::string(name) + ": boom");
    EXPECT_TRUE(RoundTrip(c, "ParentRPC.GetHotFiles", {{"Token", Mint("x")}})["error"].is_null()) << name;
  }
}

TEST_F(ParentRPCServerTest, QuickMethodsAreAnsweredWhileAPooledCallOfTheirConnectionHangs) {
  const std::string token = Mint("vector");
  host_->Always("vector.slow", testing::FakePluginHost::Answer{R"({"slow":true})", {}, true});
  host_->SetHotFiles([](int64_t limit, double) {
    return std::vector<HotFileItem>{{"g", {"/a/" + std::to_string(limit)}, 1.0}};
  });
  // One send: the hanging hook, then quick calls of every kind the reading thread answers itself (a
  // hot-files call, one padded past what it reads in place, an unknown method, a bad record), then a
  // second pooled call that answers at once.
  std::string burst = testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}}, "slow");
  constexpr int kQuick = 50;
  for (int i = 0; i < kQuick; ++i) burst += testing::Request("ParentRPC.GetHotFiles", {{"Token", token}, {"Limit", i + 1}}, i);
  burst += testing::Request("ParentRPC.GetHotFiles", {{"Token", token}, {"Limit", 7}, {"Pad", std::string(200 << 10, 'p')}}, "padded");
  burst += testing::Request("ParentRPC.Nope", {{"Token", token}}, "unknown");
  burst += testing::Request("ParentRPC.GetHotFiles", {{"Token", 5}}, "bad");
  host_->Always("vector.fast", R"({"fast":true})");
  burst += testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.fast"}}, "fast");
  RawConn c(server_->Addr());
  ASSERT_TRUE(c.Send(burst));
  std::map<std::string, json> got;
  for (int i = 0; i < kQuick + 4; ++i) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line) << "reply " << i;
    json reply = json::parse(*line);
    got[reply["id"].dump()] = reply;
  }
  EXPECT_FALSE(got.contains("\"slow\""));
  for (int i = 0; i < kQuick; ++i) {
    const json& r = got[std::to_string(i)];
    ASSERT_TRUE(r["error"].is_null()) << r.dump();
    EXPECT_EQ(r["result"]["Items"][0]["paths"][0], "/a/" + std::to_string(i + 1));
  }
  EXPECT_EQ(got["\"padded\""]["result"]["Items"][0]["paths"][0], "/a/7");
  EXPECT_EQ(got["\"unknown\""]["error"], "rpc: can't find method ParentRPC.Nope");
  EXPECT_TRUE(got["\"bad\""]["error"].is_string());
  EXPECT_EQ(got["\"fast\""]["result"]["Result"], R"({"fast":true})");
  host_->ReleaseHangs();
  json last = json::parse(c.ReadLine().value());
  EXPECT_EQ(last["id"], "slow");
  EXPECT_EQ(last["result"]["Result"], R"({"slow":true})");
}

class WidePoolServerTest : public ParentRPCServerTest {
 protected:
  void SetUp() override {
    options_.worker_threads = 64;  // more threads than one connection may use
    ParentRPCServerTest::SetUp();
  }
};

TEST_F(WidePoolServerTest, InFlightRequestsOfOneConnectionAreCapped) {
  const std::string token = Mint("vector");
  host_->Always("vector.hang", testing::FakePluginHost::Answer{"{}", {}, true});
  RawConn c(server_->Addr());
  std::string burst;
  for (int i = 0; i < 40; ++i) {
    burst += testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.hang"}}, i);
  }
  ASSERT_TRUE(c.Send(burst));
  ASSERT_TRUE(host_->WaitInFlight(32));
  // The reader waits for a free slot: while 32 hang, the rest of the burst (already in its buffer)
  // does not reach the host, though another connection is served meanwhile.
  RawConn other(server_->Addr());
  EXPECT_TRUE(RoundTrip(other, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
  EXPECT_EQ(host_->InFlight(), 32);
  host_->ReleaseHangs();
  for (int i = 0; i < 40; ++i) ASSERT_TRUE(c.ReadLine()) << i;
}

// Every hanging call of a connection hands its reading on in turn: while five hang, the calls sent
// after each of them are answered, and the hung ones answer their own ids once released.
TEST_F(ParentRPCServerTest, EachBlockingCallHandsTheReadingOnWhileTheRestAnswer) {
  const std::string token = Mint("vector");
  host_->Always("vector.slow", testing::FakePluginHost::Answer{R"({"slow":true})", {}, true});
  host_->Always("vector.fast", R"({"fast":true})");
  constexpr int kHangs = 5;
  std::string burst;
  for (int i = 0; i < kHangs; ++i) {
    burst += testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}}, "slow" + std::to_string(i));
    burst += testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.fast"}}, "fast" + std::to_string(i));
    burst += testing::Request("ParentRPC.GetHotFiles", {{"Token", token}}, "hot" + std::to_string(i));
  }
  RawConn c(server_->Addr());
  ASSERT_TRUE(c.Send(burst));
  std::map<std::string, json> got;
  for (int i = 0; i < 2 * kHangs; ++i) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line) << "reply " << i << " of the calls behind the hangs";
    json reply = json::parse(*line);
    got[reply["id"].get<std::string>()] = reply;
  }
  EXPECT_EQ(host_->InFlight(), kHangs);
  for (int i = 0; i < kHangs; ++i) {
    EXPECT_EQ(got["fast" + std::to_string(i)]["result"]["Result"], R"({"fast":true})") << i;
    EXPECT_TRUE(got["hot" + std::to_string(i)]["error"].is_null()) << i;
  }
  host_->ReleaseHangs();
  for (int i = 0; i < kHangs; ++i) {
    json reply = json::parse(c.ReadLine().value());
    got[reply["id"].get<std::string>()] = reply;
  }
  for (int i = 0; i < kHangs; ++i) EXPECT_EQ(got["slow" + std::to_string(i)]["result"]["Result"], R"({"slow":true})") << i;
  EXPECT_EQ(got.size(), 3u * kHangs);
}

// 8 connections with 16 calls in flight each: every reply carries the answer of its own id, whether
// the readings are handed on rarely (the default budget) or after every call (no budget).
void EightCallersAnswerTheirOwnIds(ParentRPCServer& server, testing::FakeRPCHost& host, const std::string& token) {
  constexpr int kEvents = 8, kCallers = 8, kInFlight = 16, kRounds = 40;
  for (int e = 0; e < kEvents; ++e) host.Always("vector.e" + std::to_string(e), fmt::format(R"({{"e":{}}})", e));
  std::atomic<int> wrong{0}, missing{0};
  std::vector<std::thread> callers;
  for (int k = 0; k < kCallers; ++k) {
    callers.emplace_back([&, k] {
      RawConn c(server.Addr());
      for (int round = 0; round < kRounds; ++round) {
        std::string burst;
        for (int j = 0; j < kInFlight; ++j) {
          const int id = (k * kRounds + round) * kInFlight + j;
          if (j % 4 == 3) {
            burst += testing::Request("ParentRPC.GetHotFiles", {{"Token", token}}, id);
          } else {
            burst += testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.e" + std::to_string(id % kEvents)}}, id);
          }
        }
        if (!c.Send(burst)) {
          missing += kInFlight;
          return;
        }
        std::set<int> seen;
        for (int j = 0; j < kInFlight; ++j) {
          auto line = c.ReadLine();
          if (!line) {
            ++missing;
            continue;
          }
          json reply = json::parse(*line);
          const int id = reply["id"].get<int>();
          const bool mine = id / kInFlight == k * kRounds + round && seen.insert(id).second;
          const bool right = id % kInFlight % 4 == 3 ? reply["error"].is_null()
                                                     : reply["result"]["Result"] == fmt::format(R"({{"e":{}}})", id % kEvents);
          if (!mine || !right) ++wrong;
        }
      }
    });
  }
  for (auto& t : callers) t.join();
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(missing.load(), 0);
}

TEST_F(ParentRPCServerTest, AnswersMatchTheirIdsWithEightCallersOfSixteenInFlight) {
  EightCallersAnswerTheirOwnIds(*server_, *host_, Mint("vector"));
}

class EveryCallHandedOnServerTest : public ParentRPCServerTest {
 protected:
  void SetUp() override {
    options_.inline_budget = Duration::zero();  // the watchdog hands every inline call on at its next look
    ParentRPCServerTest::SetUp();
  }
};

TEST_F(EveryCallHandedOnServerTest, AnswersMatchTheirIdsWithEightCallersOfSixteenInFlight) {
  EightCallersAnswerTheirOwnIds(*server_, *host_, Mint("vector"));
}

// Replies of every kind in one connection, megabytes among them, sent from the reading thread, from
// threads the reading was handed on from, and batched behind quick answers: each line is exactly the
// codec's reply for its id and result.
void RepliesAreTheCodecsBytes(ParentRPCServer& server) {
  using Cost = ParentRPCServer::Cost;
  const auto filled = [](const ParentRPCServer::Call& call) -> Result<std::string> {
    const json p = json::parse(call.params);
    if (p.value("fail", false)) return Fail(p.value("text", std::string("failed")));
    const auto n = p["n"].get<size_t>();
    std::string out = "\"";
    for (size_t i = 0; i < n; ++i) out.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
    return out + "\"";
  };
  server.RegisterMethod("ParentRPC.Filled", [filled](const Context&, const ParentRPCServer::Call& c) { return filled(c); });
  server.RegisterMethod(
      "ParentRPC.FilledQuick", [filled](const Context&, const ParentRPCServer::Call& c) { return filled(c); }, Cost::kQuick);
  struct Case {
    std::string method;
    json params;
    std::string result;  // empty: an error reply
    std::string error;
  };
  std::vector<Case> cases;
  for (const size_t n : {size_t{0}, size_t{1}, size_t{4095}, size_t{100} << 10, size_t{3} << 20}) {
    for (const char* method : {"ParentRPC.Filled", "ParentRPC.FilledQuick"}) {
      std::string result = "\"";
      for (size_t i = 0; i < n; ++i) result.push_back(static_cast<char>('a' + (i * 7 + n) % 26));
      cases.push_back({method, {{"n", n}}, result + "\"", ""});
    }
  }
  cases.push_back({"ParentRPC.Filled", {{"fail", true}, {"text", "boom \"quoted\""}}, "", "boom \"quoted\""});
  cases.push_back({"ParentRPC.FilledQuick", {{"fail", true}, {"text", "quick boom"}}, "", "quick boom"});
  cases.push_back({"ParentRPC.NoSuch", json::object(), "", "rpc: can't find method ParentRPC.NoSuch"});
  RawConn c(server.Addr());
  std::map<std::string, std::string> want;
  std::string requests;
  for (int round = 0; round < 3; ++round) {
    for (size_t i = 0; i < cases.size(); ++i) {
      const Case& k = cases[i];
      const std::string id = fmt::format("\"r{}-{}\"", round, i);
      requests += testing::Request(k.method, k.params, json::parse(id));
      std::string line = k.error.empty() ? EncodeReply(id, k.result, std::nullopt) : EncodeReply(id, std::nullopt, k.error);
      line.pop_back();  // the line feed, which ReadLine drops
      want[id] = std::move(line);
    }
  }
  ASSERT_TRUE(c.Send(requests));
  std::set<std::string> seen;
  for (size_t i = 0; i < want.size(); ++i) {
    auto line = c.ReadLine();
    ASSERT_TRUE(line) << "reply " << i << " of " << want.size();
    const std::string id = json::parse(*line)["id"].dump();
    ASSERT_TRUE(want.contains(id)) << id;
    EXPECT_TRUE(seen.insert(id).second) << id;
    EXPECT_TRUE(*line == want[id]) << id << ": " << line->size() << " bytes, want " << want[id].size();
  }
}

TEST_F(ParentRPCServerTest, RepliesAreTheCodecsBytesWhetherSentAloneOrBatched) { RepliesAreTheCodecsBytes(*server_); }

TEST_F(EveryCallHandedOnServerTest, RepliesAreTheCodecsBytesWhetherSentAloneOrBatched) {
  RepliesAreTheCodecsBytes(*server_);
}

// A peer that hangs up while its calls hang and its reading has moved on: the connection ends once
// those calls return (their replies go nowhere), and the server serves others meanwhile and after.
TEST_F(ParentRPCServerTest, AConnectionClosedWhileItsReadingWasHandedOnEndsAfterItsCalls) {
  const std::string token = Mint("vector");
  host_->Always("vector.slow", testing::FakePluginHost::Answer{R"({"slow":true})", {}, true});
  {
    RawConn c(server_->Addr());
    std::string burst;
    for (int i = 0; i < 3; ++i) burst += testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}}, i);
    ASSERT_TRUE(c.Send(burst));
    ASSERT_TRUE(host_->WaitInFlight(3));  // the third started only after two hand-overs
    EXPECT_TRUE(RoundTrip(c, "ParentRPC.GetHotFiles", {{"Token", token}}, 9)["error"].is_null());
  }
  RawConn other(server_->Addr());
  EXPECT_TRUE(RoundTrip(other, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
  EXPECT_EQ(server_->OpenConnections(), 2u);  // the closed one waits for its three calls
  host_->ReleaseHangs();
  EXPECT_TRUE(testing::Eventually([&] { return server_->OpenConnections() == 1; }));
  EXPECT_TRUE(RoundTrip(other, "ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}})["error"].is_null());
}

// Destruction with calls hung on connections whose reading moved on: they end, and so does the server.
TEST_F(ParentRPCServerTest, DestructionWhileReadingsAreHandedOnEndsEveryConnection) {
  const std::string token = Mint("vector");
  host_->Always("vector.slow", testing::FakePluginHost::Answer{R"({"slow":true})", {}, true});
  RawConn a(server_->Addr()), b(server_->Addr());
  for (RawConn* c : {&a, &b}) {
    ASSERT_TRUE(c->Send(testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}}, 1) +
                        testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}}, 2)));
  }
  ASSERT_TRUE(host_->WaitInFlight(4));
  RawConn probe(server_->Addr());
  ASSERT_TRUE(RoundTrip(probe, "ParentRPC.GetHotFiles", {{"Token", token}})["error"].is_null());
  std::thread release([&] {
    // The hangs stand for plugins that answer within their budget: released once the destruction has
    // shut every connection (the idle probe sees its end first).
    EXPECT_TRUE(probe.Ended());
    host_->ReleaseHangs();
  });
  server_.reset();
  release.join();
  EXPECT_TRUE(a.Ended());
  EXPECT_TRUE(b.Ended());
}

class LongBudgetServerTest : public ParentRPCServerTest {
 protected:
  void SetUp() override {
    options_.inline_budget = std::chrono::seconds(60);
    ParentRPCServerTest::SetUp();
  }
};

// The watchdog's look at long calls waits half the budget; the server's end does not wait for it.
TEST_F(LongBudgetServerTest, DestructionDoesNotWaitForTheWatchdogsNextLook) {
  const std::string token = Mint("vector");
  host_->Always("vector.slow", testing::FakePluginHost::Answer{R"({"slow":true})", {}, true});
  RawConn c(server_->Addr());
  ASSERT_TRUE(c.Send(testing::Request("ParentRPC.TriggerHook", {{"Token", token}, {"Event", "vector.slow"}}, 1)));
  ASSERT_TRUE(host_->WaitInFlight(1));  // inline on the reader: the watchdog is awake and waiting
  host_->ReleaseHangs();
  EXPECT_EQ(json::parse(c.ReadLine().value())["result"]["Result"], R"({"slow":true})");
  std::atomic<bool> gone{false};
  std::thread end([&] {
    server_.reset();
    gone = true;
  });
  EXPECT_TRUE(testing::Eventually([&] { return gone.load(); }, std::chrono::milliseconds(10000)));
  end.join();
}

TEST_F(ParentRPCServerTest, AcceptLoopSurvivesDescriptorExhaustion) {
  const std::string token = Mint("vector");
  rlimit old{};
  ASSERT_EQ(::getrlimit(RLIMIT_NOFILE, &old), 0);
  // The client's socket exists before the table fills; then every free descriptor is taken.
  int client = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
  ASSERT_GE(client, 0);
  rlimit low = old;
  low.rlim_cur = 256;
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &low), 0);
  std::vector<int> hogs;
  for (int fd; (fd = ::open("/dev/null", O_RDONLY | O_CLOEXEC)) >= 0;) hogs.push_back(fd);
  ASSERT_EQ(errno, EMFILE);
  const size_t colon = server_->Addr().rfind(':');
  sockaddr_in sa{};
  sa.sin_family = AF_INET;
  sa.sin_port = htons(static_cast<uint16_t>(std::stoi(server_->Addr().substr(colon + 1))));
  sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(client, reinterpret_cast<sockaddr*>(&sa), sizeof sa), 0);  // queued by the kernel
  // Two failed accepts: the loop went on after the first.
  const bool retried = testing::Eventually([&] { return server_->AcceptFailures() >= 2; });
  for (int fd : hogs) ::close(fd);
  ASSERT_EQ(::setrlimit(RLIMIT_NOFILE, &old), 0);
  EXPECT_TRUE(retried);
  bool logged = false;
  for (const auto& line : testing::LogLines(tmp_.str() + "/logs")) {
    logged = logged || line.find("[ParentRPC] accept failed: Too many open files; retrying in") != std::string::npos;
  }
  EXPECT_TRUE(logged);
  const std::string req = testing::Request("ParentRPC.GetHotFiles", {{"Token", token}}, 1);
  ASSERT_EQ(::send(client, req.data(), req.size(), MSG_NOSIGNAL), static_cast<ssize_t>(req.size()));
  pollfd p{client, POLLIN, 0};
  ASSERT_EQ(::poll(&p, 1, 20000), 1);
  char buf[256];
  const ssize_t n = ::recv(client, buf, sizeof buf, 0);
  ::close(client);
  ASSERT_GT(n, 0);
  EXPECT_EQ(json::parse(std::string(buf, static_cast<size_t>(n)))["error"], nullptr);
}

TEST_F(ParentRPCServerTest, DestructionClosesOpenConnections) {
  RawConn c(server_->Addr());
  ASSERT_TRUE(RoundTrip(c, "ParentRPC.GetHotFiles", {{"Token", Mint("v")}})["error"].is_null());
  server_.reset();
  EXPECT_TRUE(c.Ended());
}

}  // namespace
}  // namespace pelora::plugin_services
