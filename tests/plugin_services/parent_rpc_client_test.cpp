// The plugin-side client against the real server and against a silent loopback peer: typed calls,
// per-operation limits and their texts, the empty chunk push, dialling, Close, and that calls which
// time out leave no thread behind.
#include "plugin_services/rpc/parent_rpc_client.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <sys/socket.h>
#include <unistd.h>

#include <atomic>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

#include "foundation/errors/codes.h"
#include "plugin_services/rpc/json_rpc_codec.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "plugin_services/rpc_test_support.h"
#include "support/eventually.h"
#include "support/fake_rpc_host.h"
#include "support/temp_dir.h"

namespace pelora::plugin_services {
namespace {

// A listening socket on a loopback port the system picks.
struct LoopbackListener {
  explicit LoopbackListener(int backlog) {
    fd_ = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    sockaddr_in sa{};
    sa.sin_family = AF_INET;
    sa.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ::bind(fd_, reinterpret_cast<sockaddr*>(&sa), sizeof sa);
    ::listen(fd_, backlog);
    socklen_t len = sizeof sa;
    ::getsockname(fd_, reinterpret_cast<sockaddr*>(&sa), &len);
    addr_ = "127.0.0.1:" + std::to_string(ntohs(sa.sin_port));
  }
  ~LoopbackListener() { ::close(fd_); }
  int fd() const { return fd_; }
  const std::string& addr() const { return addr_; }
  int fd_ = -1;
  std::string addr_;
};

// A loopback listener that accepts and reads but never answers.
class SilentPeer {
 public:
  explicit SilentPeer(int backlog = 16) : listener_(backlog) {}
  // Takes the next connection and drains what it sends until it closes.
  void Serve() {
    reader_ = std::jthread([this](std::stop_token) {
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      char buf[65536];
      while (::recv(c, buf, sizeof buf, 0) > 0) {
      }
      ::close(c);
    });
  }
  const std::string& addr() const { return listener_.addr(); }

 private:
  std::jthread reader_;
  LoopbackListener listener_;  // last: closed before the reader is joined
};

class ParentRPCClientTest : public ::testing::Test {
 protected:
  void SetUp() override {
    auto s = ParentRPCServer::NewParentRPCServer(host_);
    ASSERT_TRUE(s);
    server_ = std::move(*s);
  }
  std::shared_ptr<ParentRPCClient> Dial(const std::string& token, ParentRPCClientOptions o = {}) {
    auto c = ParentRPCClient::NewParentRPCClient(server_->Addr(), token, o);
    EXPECT_TRUE(c) << c.error().Text();
    return *c;
  }

  testing::TempDir tmp_;
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  std::unique_ptr<ParentRPCServer> server_;
};

TEST_F(ParentRPCClientTest, TypedCallsReachTheServer) {
  auto client = Dial(server_->NewTokenForPlugin("vector"));
  host_->SetHotFiles([](int64_t, double) { return std::vector<HotFileItem>{{"g", {"/a"}, 1.5}}; });
  host_->SetFiles({{"/home/u/a.txt", "a.txt", 3}});
  host_->Always("vector.ping", R"({"pong":1})");
  host_->SetMainUI([](std::string_view, std::string_view) { return true; });
  EXPECT_EQ(client->GetHotFiles(5, 0.9).value(), (std::vector<HotFileItem>{{"g", {"/a"}, 1.5}}));
  auto vd = client->GetVectorData({}).value();
  ASSERT_EQ(vd.Files.size(), 1u);
  EXPECT_EQ(vd.Files[0].Path, "/home/u/a.txt");
  EXPECT_EQ(client->TriggerHook("vector.ping", "{}").value(), R"({"pong":1})");
  EXPECT_TRUE(client->RequestMainUI("knowledge.create", "").value());
  EXPECT_TRUE(client->GetMediaFiles().value().empty());
  auto err = client->GetLLMConfigs();
  ASSERT_FALSE(err);
  EXPECT_EQ(err.error().Text(), "config manager unavailable");
  EXPECT_FALSE(foundation::HasExplicitCode(err.error()));  // only the text travelled
}

// The lists read as views through the real server are the copied lists, strings that need escapes
// included, and a refused token fails the view calls with the same text.
TEST_F(ParentRPCClientTest, FileListViewsAreTheCopiedLists) {
  const std::string token = server_->NewTokenForPlugin("vector");
  auto client = Dial(token);
  auto file = [](std::string path, std::string name, std::string ext) {
    return foundation::FileInfo{.Path = std::move(path), .Name = std::move(name), .Size = 3, .ModifiedTime = 4500,
                                .Extension = std::move(ext)};
  };
  host_->SetFiles({file("/home/u/a.txt", "a.txt", ".txt"),
                   file("/home/u/文档/\"引号\"\\b.md", "\"引号\"\\b.md", ".md"),
                   file("/home/u/tab\tnew\nline.jpg", "tab\tnew\nline.jpg", ".jpg"),
                   file("/home/u/照片/猫😀.png", "猫😀.png", ".png"),
                   file("/home/u/ctrl\x01.mp4", "ctrl\x01.mp4", ".mp4")});
  auto copied = client->GetVectorData({}).value();
  auto views = client->GetVectorDataViews({}).value();
  ASSERT_FALSE(copied.Files.empty());
  EXPECT_EQ(views.Copy().Files, copied.Files);
  EXPECT_EQ(views.Copy().Keywords, copied.Keywords);
  auto media = client->GetMediaFiles().value();
  auto media_views = client->GetMediaFilesViews().value();
  ASSERT_EQ(media.size(), 3u);
  EXPECT_EQ(media_views.Copy(), media);
  server_->RevokeToken(token);
  auto a = client->GetVectorData({});
  auto b = client->GetVectorDataViews({});
  ASSERT_FALSE(a);
  ASSERT_FALSE(b);
  EXPECT_EQ(a.error().Text(), b.error().Text());
  auto m = client->GetMediaFilesViews();
  ASSERT_FALSE(m);
  EXPECT_EQ(m.error().Text(), "unauthorized: invalid session token");
}

TEST_F(ParentRPCClientTest, RevokedTokenIsRefusedByTheServer) {
  const std::string token = server_->NewTokenForPlugin("vector");
  auto client = Dial(token);
  ASSERT_TRUE(client->GetHotFiles(1, 0.9));
  server_->RevokeToken(token);
  auto r = client->GetHotFiles(1, 0.9);
  ASSERT_FALSE(r);
  EXPECT_EQ(r.error().Text(), "unauthorized: invalid session token");
}

// A loopback peer that answers each request with the replies of a script, "@ID@" standing for the
// request's id, written in pieces of `step` bytes, one send each.
class ScriptedPeer {
 public:
  ScriptedPeer() : listener_(4) {}
  void Set(std::vector<std::string> replies, size_t step) {
    std::lock_guard lk(mu_);
    replies_ = std::move(replies);
    step_ = step;
  }
  const std::string& addr() const { return listener_.addr(); }
  void Serve() {
    thread_ = std::jthread([this] {
      const int c = ::accept(listener_.fd(), nullptr, nullptr);
      if (c < 0) return;
      const int one = 1;
      (void)::setsockopt(c, IPPROTO_TCP, TCP_NODELAY, &one, sizeof one);
      std::string in;
      char buf[4096];
      for (;;) {
        const ssize_t n = ::recv(c, buf, sizeof buf, 0);
        if (n <= 0) break;
        in.append(buf, static_cast<size_t>(n));
        for (size_t at; (at = in.find("\"id\":")) != std::string::npos;) {
          const size_t close = in.find('}', at);
          if (close == std::string::npos) break;
          const std::string id = in.substr(at + 5, close - at - 5);
          in.erase(0, close + 1);
          std::string out;
          size_t step = 1;
          {
            std::lock_guard lk(mu_);
            for (std::string r : replies_) {
              for (size_t p; (p = r.find("@ID@")) != std::string::npos;) r.replace(p, 4, id);
              out += r + "\n";
            }
            step = step_;
          }
          for (size_t i = 0; i < out.size(); i += step) {
            const std::string_view piece = std::string_view(out).substr(i, step);
            if (::send(c, piece.data(), piece.size(), MSG_NOSIGNAL) != static_cast<ssize_t>(piece.size())) break;
          }
        }
      }
      ::close(c);
    });
  }
  ~ScriptedPeer() { ::shutdown(listener_.fd(), SHUT_RDWR); }

 private:
  LoopbackListener listener_;
  std::mutex mu_;
  std::vector<std::string> replies_;
  size_t step_ = 1;
  std::jthread thread_;
};

// What a file-list call answers for the replies that came for its id, read the plain way: each
// reply checked whole, the first valid one with the call's id answering, the others dropped.
std::string PlainAnswer(const std::vector<std::string>& replies, uint64_t id, bool media) {
  for (std::string r : replies) {
    for (size_t p; (p = r.find("@ID@")) != std::string::npos;) r.replace(p, 4, std::to_string(id));
    auto placed = DecodeReplyPlaced(r);
    if (!placed || placed->id != id) continue;
    if (placed->error) return "error: " + *placed->error;
    const auto [b, n] = placed->result.value_or(std::pair<size_t, size_t>{0, 0});
    const std::string result = placed->result ? r : std::string("null");
    if (media) {
      auto v = DecodeAcceptedMediaFilesView(std::string(result), placed->result ? b : 0, placed->result ? n : 4);
      if (!v) return "error: " + v.error().Text();
      std::string out;
      for (const auto& f : v->Copy()) out += f.Path + "|" + f.Name + "|" + std::to_string(f.Size) + "|" + f.Kind + ";";
      return out;
    }
    auto v = DecodeAcceptedVectorDataView(std::string(result), placed->result ? b : 0, placed->result ? n : 4);
    if (!v) return "error: " + v.error().Text();
    std::string out;
    for (const auto& f : v->Copy().Files) out += f.Path + "|" + f.Name + "|" + std::to_string(f.Priority) + ";";
    return out;
  }
  return "none";
}

// The client's answers to the file-list calls, as views and as copies, are the plain reading's for
// replies the server would write and for others: bytes that are not UTF-8, raw control characters,
// escapes, repeated or escaped id keys, replies to other ids, an error, invalid JSON in a balanced
// object; each script ends with a valid reply, and the bytes arrive in pieces of several sizes.
TEST(ParentRPCClientReplies, FileListAnswersAreThoseOfTheWholeCheck) {
  ScriptedPeer peer;
  peer.Serve();
  auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t").value();
  const std::string sentinel = R"({"id":@ID@,"result":{"Files":[{"path":"/sentinel","name":"s","size":1,"kind":"k"}]},"error":null})";
  const std::vector<std::string> firsts = {
      R"({"id":@ID@,"result":{"Files":[{"path":"/home/u/文档/a.md"},{"path":"/b"}],"Keywords":["季度"]},"error":null})",
      R"({"id":@ID@,"result":{"Files":[{"path":"/a.png","name":"a.png","size":3,"mod_time":4,"ext":".png","kind":"image"}]},"error":null})",
      "{\"id\":@ID@,\"result\":{\"Files\":[{\"path\":\"/bad\xC3\x28\"}]},\"error\":null}",
      "{\"id\":@ID@,\"result\":{\"Files\":[{\"path\":\"/bad\xED\xA0\x80\",\"name\":\"n\",\"size\":1,\"mod_time\":2,\"ext\":\".x\",\"kind\":\"image\"}]},\"error\":null}",
      "{\"id\":@ID@,\"result\":{\"Files\":[{\"path\":\"/tab\there\"}]},\"error\":null}",
      R"({"id":@ID@,"result":{"Files":[{"path":"/q\"uote\\d\u00e9"}]},"error":null})",
      R"({"\u0069d":@ID@,"result":{"Files":[{"path":"/escaped-key"}]},"error":null})",
      R"({"id":999999,"ID":@ID@,"result":{"Files":[{"path":"/two-ids"}]},"error":null})",
      R"({"ID":@ID@,"result":{"Files":[{"path":"/folded-id"}]},"error":null})",
      R"({"id":@ID@,"result":null,"error":"boom"})",
      R"({"id":@ID@,"result":{"Files":[{"path":"/trailing"},]},"error":null})",
      R"({"id":@ID@,"result":{"Files":[{"path":"/a"}]},"error":null,})",
      R"({"id":@ID@ ,"result":{"Files":[{"path":"/space"}]},"error":null})",
      R"({"id":424242,"result":{"Files":[{"path":"/other-call"}]},"error":null})",
      R"({"id":@ID@,"result":{"Files":[{"path":"/no-error-member"}]}})",
      R"({"id":"@ID@","result":{"Files":[{"path":"/string-id"}]},"error":null})",
  };
  uint64_t id = 0;
  for (const auto& first : firsts) {
    for (const size_t step : {size_t{1}, size_t{3}, size_t{16}, size_t{1} << 20}) {
      const std::vector<std::string> replies = {first, sentinel};
      peer.Set(replies, step);
      for (int form = 0; form < 4; ++form) {
        const bool media = form >= 2;
        const std::string want = PlainAnswer(replies, ++id, media);
        auto vector_text = [](const auto& r) {
          if (!r) return "error: " + r.error().Text();
          std::string out;
          for (const auto& f : r->Files) out += f.Path + "|" + f.Name + "|" + std::to_string(f.Priority) + ";";
          return out;
        };
        auto media_text = [](const auto& r) {
          if (!r) return "error: " + r.error().Text();
          std::string out;
          for (const auto& f : *r) out += f.Path + "|" + f.Name + "|" + std::to_string(f.Size) + "|" + f.Kind + ";";
          return out;
        };
        std::string got;
        if (form == 0) {
          auto v = client->GetVectorDataViews({});
          got = v ? vector_text(Result<GetVectorDataReply>(v->Copy())) : "error: " + v.error().Text();
        } else if (form == 1) {
          got = vector_text(client->GetVectorData({}));
        } else if (form == 2) {
          auto v = client->GetMediaFilesViews();
          got = v ? media_text(Result<std::vector<MediaFileEntry>>(v->Copy())) : "error: " + v.error().Text();
        } else {
          got = media_text(client->GetMediaFiles());
        }
        EXPECT_EQ(got, want) << first << " step " << step << " form " << form;
        EXPECT_EQ(client->Outstanding(), 0u);
      }
    }
  }
}

// A peer that answers each request with its own parameter as the result, the requests of one read in
// reverse order, and after each answer a second one for the same id and one for an id never sent.
class ReorderingEchoPeer {
 public:
  ReorderingEchoPeer() : listener_(4) { thread_ = std::jthread([this] { serve(); }); }
  ~ReorderingEchoPeer() {
    ::shutdown(listener_.fd(), SHUT_RDWR);
    thread_ = {};
  }
  const std::string& addr() const { return listener_.addr(); }

 private:
  void serve() {
    const int c = ::accept(listener_.fd(), nullptr, nullptr);
    if (c < 0) return;
    std::string in;
    char buf[65536];
    for (;;) {
      const ssize_t n = ::recv(c, buf, sizeof buf, 0);
      if (n <= 0) break;
      in.append(buf, static_cast<size_t>(n));
      std::vector<std::string> replies;
      for (;;) {
        const size_t p = in.find("\"params\":[");
        const size_t i = in.find("],\"id\":", p);
        const size_t e = i == std::string::npos ? i : in.find('}', i);
        if (p == std::string::npos || e == std::string::npos) break;
        const std::string params = in.substr(p + 10, i - p - 10);
        const std::string id = in.substr(i + 7, e - i - 7);
        in.erase(0, e + 1);
        replies.push_back("{\"id\":" + id + ",\"result\":" + params + ",\"error\":null}\n" + "{\"id\":" + id +
                          ",\"result\":\"late\",\"error\":null}\n{\"id\":99999999,\"result\":\"stray\",\"error\":null}\n");
      }
      std::string out;
      for (auto it = replies.rbegin(); it != replies.rend(); ++it) out += *it;
      for (std::string_view rest = out; !rest.empty();) {
        const ssize_t w = ::send(c, rest.data(), rest.size(), MSG_NOSIGNAL);
        if (w <= 0) break;
        rest.remove_prefix(static_cast<size_t>(w));
      }
    }
    ::close(c);
  }
  LoopbackListener listener_;
  std::jthread thread_;
};

// Many callers of one connection, their replies out of order and followed by repeats and strays:
// each call gets its own reply, no reply is lost or reaches another call, and none stays outstanding.
TEST(ParentRPCClientReplies, EachOfManyCallersGetsItsOwnReply) {
  ReorderingEchoPeer peer;
  auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t").value();
  constexpr int kCallers = 48, kCalls = 150;
  std::atomic<int> wrong{0}, failed{0};
  {
    std::vector<std::jthread> callers;
    for (int t = 0; t < kCallers; ++t) {
      callers.emplace_back([&, t] {
        for (int k = 0; k < kCalls; ++k) {
          const std::string mine = "\"caller " + std::to_string(t) + " call " + std::to_string(k) + "\"";
          auto r = client->Call("ParentRPC.Echo", mine, seconds(60), "Echo");
          if (!r) {
            failed.fetch_add(1);
          } else if (*r != mine) {
            wrong.fetch_add(1);
          }
        }
      });
    }
  }
  EXPECT_EQ(failed.load(), 0);
  EXPECT_EQ(wrong.load(), 0);
  EXPECT_EQ(client->Outstanding(), 0u);
  client->Close();
  EXPECT_EQ(client->Outstanding(), 0u);
}

TEST(ParentRPCClientLimits, EachOperationTimesOutWithItsText) {
  SilentPeer peer;
  peer.Serve();
  ParentRPCClientOptions o;
  for (Duration* d : {&o.get_vector_data, &o.get_media_files, &o.get_hot_files, &o.get_llm_configs,
                      &o.get_llm_failover_settings, &o.get_ocr_model_settings, &o.trigger_hook, &o.request_main_ui,
                      &o.push_file_chunks}) {
    *d = milliseconds(20);
  }
  auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t", o).value();
  auto text = [](const auto& r) {
    EXPECT_FALSE(r);
    EXPECT_EQ(foundation::GetCode(r.error()), foundation::ErrRPCTimeout);
    return r.error().Text();
  };
  EXPECT_EQ(text(client->GetVectorData({})), "parent rpc GetVectorData timeout");
  EXPECT_EQ(text(client->GetMediaFiles()), "parent rpc ParentRPC.GetMediaFiles timeout");
  EXPECT_EQ(text(client->GetVectorDataViews({})), "parent rpc GetVectorData timeout");
  EXPECT_EQ(text(client->GetMediaFilesViews()), "parent rpc ParentRPC.GetMediaFiles timeout");
  EXPECT_EQ(text(client->GetHotFiles(1, 0.5)), "parent rpc ParentRPC.GetHotFiles timeout");
  EXPECT_EQ(text(client->GetLLMConfigs()), "parent rpc ParentRPC.GetLLMConfigs timeout");
  EXPECT_EQ(text(client->GetLLMFailoverSettings()), "parent rpc ParentRPC.GetLLMFailoverSettings timeout");
  EXPECT_EQ(text(client->GetOCRModelSettings()), "parent rpc ParentRPC.GetOCRModelSettings timeout");
  EXPECT_EQ(text(client->TriggerHook("vector.x", "{}")), "parent rpc ParentRPC.TriggerHook timeout");
  EXPECT_EQ(text(client->TriggerHookWithTimeout(milliseconds(5), "vector.x", "{}")),
            "parent rpc ParentRPC.TriggerHook timeout");
  EXPECT_EQ(text(client->RequestMainUI("a", "")), "parent rpc ParentRPC.RequestMainUI timeout");
  EXPECT_EQ(text(client->PushFileChunks("f", "/p", {foundation::ChunkRecord{}})),
            "parent rpc ParentRPC.PushFileChunks timeout");
  EXPECT_EQ(client->Outstanding(), 0u);
}

TEST(ParentRPCClientLimits, LimitsFollowAManualClock) {
  SilentPeer peer;
  peer.Serve();
  ManualClock clock;
  ParentRPCClientOptions o;
  o.clock = &clock;
  auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t", o).value();
  std::optional<Result<GetLLMConfigsReply>> got;
  std::jthread caller([&] { got = client->GetLLMConfigs(); });
  ASSERT_TRUE(testing::Eventually([&] { return client->Outstanding() == 1; }));
  ASSERT_TRUE(clock.WaitForTimers(1));  // the call's limit is set after it is sent
  clock.Advance(seconds(9));
  EXPECT_EQ(client->Outstanding(), 1u);  // still waiting at 9 s
  clock.Advance(seconds(1));
  caller.join();
  ASSERT_TRUE(got && !*got);
  EXPECT_EQ(got->error().Text(), "parent rpc ParentRPC.GetLLMConfigs timeout");
}

TEST(ParentRPCClientLimits, EmptyChunkPushSendsNothing) {
  ParentRPCClientOptions o;
  o.push_file_chunks = milliseconds(1);
  SilentPeer peer;
  peer.Serve();
  auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t", o).value();
  EXPECT_TRUE(client->PushFileChunks("f", "/p", {}));  // a call would have timed out
}

TEST(ParentRPCClientLimits, DialThatCannotCompleteFailsWithinTheLimit) {
  SilentPeer peer(0);  // never accepts: once its queue is full, handshakes are not answered
  ParentRPCClientOptions o;
  o.dial = milliseconds(300);
  std::vector<std::shared_ptr<ParentRPCClient>> queued;
  auto last = ParentRPCClient::NewParentRPCClient(peer.addr(), "t", o);
  for (int i = 0; i < 8 && last; ++i) {
    queued.push_back(*last);  // the kernel completed this one into the queue; the next may not fit
    last = ParentRPCClient::NewParentRPCClient(peer.addr(), "t", o);
  }
  ASSERT_FALSE(last);
  EXPECT_EQ(last.error().Text().rfind("dial parent rpc: ", 0), 0u) << last.error().Text();
  EXPECT_EQ(foundation::GetCode(last.error()), foundation::ErrParentRPCFail);
  auto refused = ParentRPCClient::NewParentRPCClient("127.0.0.1:1", "t", o);
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text().rfind("dial parent rpc: ", 0), 0u);
}

TEST(ParentRPCClientLimits, CallsFailAtOnceAfterClose) {
  SilentPeer peer;
  peer.Serve();
  auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t").value();
  std::optional<Result<bool>> waiting;
  std::jthread caller([&] { waiting = client->GetLLMFailoverSettings(); });
  ASSERT_TRUE(testing::Eventually([&] { return client->Outstanding() == 1; }));
  client->Close();
  caller.join();
  ASSERT_TRUE(waiting && !*waiting);
  EXPECT_EQ(waiting->error().Text(), "parent rpc connection closed");
  auto later = client->GetHotFiles(1, 0.5);  // limit 10 s: it must not wait for it
  ASSERT_FALSE(later);
  EXPECT_EQ(later.error().Text(), "parent rpc connection closed");
}

// Close while callers are still writing ends every one of them without hanging, and no byte may leave
// through a descriptor that, once closed, the process hands out again, here to fresh connections made
// right after Close returns.
TEST(ParentRPCClientLimits, CloseUnderWritingCallersEndsThemAllAndWritesNothingThroughAReusedDescriptor) {
  for (int round = 0; round < 20; ++round) {
    SilentPeer peer;
    peer.Serve();
    auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t").value();
    const std::string params = "\"" + std::string(64 << 10, 'x') + "\"";
    std::atomic<int> closed_errors{0};
    std::vector<std::jthread> callers;
    for (int i = 0; i < 4; ++i) {
      callers.emplace_back([&] {
        for (;;) {
          auto r = client->Call("ParentRPC.Echo", params, milliseconds(200), "Echo");
          if (!r && r.error().Text() == "parent rpc connection closed") {
            closed_errors.fetch_add(1);
            return;
          }
        }
      });
    }
    std::this_thread::sleep_for(milliseconds(round % 5));
    client->Close();
    // Fresh sockets right after Close take the lowest free numbers, the client's among them.
    const int other = ::socket(AF_INET, SOCK_STREAM | SOCK_CLOEXEC, 0);
    int pair[2];
    ASSERT_EQ(::socketpair(AF_UNIX, SOCK_STREAM | SOCK_CLOEXEC, 0, pair), 0);
    callers.clear();
    EXPECT_EQ(closed_errors.load(), 4);
    char buf[16];
    EXPECT_EQ(::recv(pair[1], buf, sizeof buf, MSG_DONTWAIT), -1) << "bytes arrived through a reused descriptor";
    ::close(pair[0]);
    ::close(pair[1]);
    ::close(other);
  }
}

TEST(ParentRPCClientLimits, ThousandTimedOutCallsLeaveTheThreadCountFlat) {
  SilentPeer peer;
  peer.Serve();
  ParentRPCClientOptions o;
  o.get_hot_files = milliseconds(1);
  auto client = ParentRPCClient::NewParentRPCClient(peer.addr(), "t", o).value();
  ASSERT_FALSE(client->GetHotFiles(1, 0.5));
  const size_t before = testing::ThreadCount();
  for (int i = 0; i < 1000; ++i) ASSERT_FALSE(client->GetHotFiles(1, 0.5));
  EXPECT_EQ(testing::ThreadCount(), before);
  EXPECT_EQ(client->Outstanding(), 0u);
}

}  // namespace
}  // namespace pelora::plugin_services
