// The client's cancellation by the caller's Context, against a real loopback server.
#include <httplib.h>

#include <atomic>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/http/client.h"

namespace pelora::foundation {
namespace {

class HttpContextTest : public ::testing::Test {
 protected:
  HttpContextTest() {
    server_.Get("/ok", [](const httplib::Request&, httplib::Response& res) { res.set_content("fine", "text/plain"); });
    // Answers nothing until the test ends.
    server_.Get("/hang", [this](const httplib::Request&, httplib::Response& res) {
      while (!release_.load()) std::this_thread::sleep_for(std::chrono::milliseconds(5));
      res.set_content("late", "text/plain");
    });
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
  }
  ~HttpContextTest() override {
    release_ = true;
    server_.stop();
    thread_.join();
  }
  std::string URL(const std::string& path) const { return "http://127.0.0.1:" + std::to_string(port_) + path; }

  httplib::Server server_;
  std::atomic<bool> release_{false};
  int port_ = 0;
  std::thread thread_;
  HttpClient client_{HttpClientOptions{.timeout = minutes(5)}};
};

TEST_F(HttpContextTest, ALiveContextLetsTheRequestFinish) {
  auto [ctx, cancel] = WithCancel(Context::Background());
  auto r = client_.Fetch(ctx, {.url = URL("/ok")}, 1024);
  cancel();
  ASSERT_TRUE(r) << r.error().Text();
  EXPECT_EQ(r->status, 200);
  EXPECT_EQ(r->body, "fine");
}

TEST_F(HttpContextTest, TheContextEndsAHangingRequest) {
  // Only the context can end these: the client's own time-out is five minutes away.
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread canceller([&] {
    std::this_thread::sleep_for(std::chrono::milliseconds(100));
    cancel();
  });
  auto r = client_.Fetch(ctx, {.url = URL("/hang")}, 1024);
  canceller.join();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ContextCanceled()));
  EXPECT_EQ(r.error().Text(), "GET " + URL("/hang") + ": context canceled");

  auto [dctx, dcancel] = WithTimeout(Context::Background(), milliseconds(100));
  r = client_.Fetch(dctx, {.url = URL("/hang")}, 1024);
  dcancel();
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ContextDeadlineExceeded()));

  // Already ended: nothing is sent.
  r = client_.Fetch(ctx, {.url = URL("/ok")}, 1024);
  ASSERT_FALSE(r);
  EXPECT_TRUE(Is(r.error(), ContextCanceled()));
}

TEST_F(HttpContextTest, TheWholeRequestTimeOutStillApplies) {
  HttpClient quick(HttpClientOptions{.timeout = milliseconds(150)});
  auto r = quick.Fetch(Context::Background(), {.url = URL("/hang")}, 1024);
  ASSERT_FALSE(r);
  EXPECT_FALSE(Is(r.error(), ContextCanceled()));
  EXPECT_NE(r.error().Text().find("GET " + URL("/hang") + ": Timeout was reached"), std::string::npos) << r.error().Text();
}

}  // namespace
}  // namespace pelora::foundation
