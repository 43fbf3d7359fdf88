// The client's opt-in rules: answering a redirect instead of following it, plain http to
// private-network addresses, and plain http anywhere for requests that carry nothing secret.
#include <httplib.h>

#include <thread>

#include <gtest/gtest.h>

#include "foundation/http/client.h"

namespace pelora::foundation {
namespace {

TEST(HttpClientOptionsTest, ARedirectIsAnsweredAsItIsWhenNotFollowed) {
  httplib::Server server;
  int hits = 0;
  server.Post("/moved", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "https://example.invalid/elsewhere");
    res.set_content("moved", "text/plain");
  });
  server.Get("/elsewhere", [&](const httplib::Request&, httplib::Response&) { ++hits; });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  HttpClient client(HttpClientOptions{.timeout = seconds(30), .follow_redirects = false});
  HttpRequest req{.method = "POST", .url = "http://127.0.0.1:" + std::to_string(port) + "/moved", .body = "{}"};
  auto res = client.Fetch(req, 1024);
  server.stop();
  t.join();
  ASSERT_TRUE(res) << res.error().Text();
  EXPECT_EQ(res->status, 302);
  EXPECT_EQ(res->body, "moved");
  EXPECT_EQ(FindHeader(res->headers, "location"), "https://example.invalid/elsewhere");
  EXPECT_EQ(hits, 0);
}

TEST(HttpClientOptionsTest, PrivateHostsAreLiteralPrivateAddressesOnly) {
  const struct {
    const char* host;
    bool is_private;
  } cases[] = {
      {"10.0.0.1", true},      {"10.255.255.255", true}, {"172.16.0.1", true},   {"172.31.255.1", true},
      {"172.32.0.1", false},   {"172.15.0.1", false},    {"192.168.1.20", true}, {"192.169.0.1", false},
      {"8.8.8.8", false},      {"127.0.0.1", false},     {"[fd12::1]", true},    {"fc00::1", true},
      {"fe80::1", false},      {"2001:db8::1", false},   {"nas.local", false},   {"localhost", false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPrivateHost(c.host), c.is_private) << c.host;
}

TEST(HttpClientOptionsTest, PlainHttpToAPublicHostIsRefusedBeforeConnecting) {
  const struct {
    bool allow_private;
    const char* url;
    const char* error;
  } cases[] = {
      {false, "http://192.168.1.20:8080/v1", "plain http is allowed only to a loopback host, not 192.168.1.20"},
      {true, "http://example.com/v1",
       "plain http is allowed only to a loopback or private-network host, not example.com"},
      {true, "http://8.8.8.8/v1", "plain http is allowed only to a loopback or private-network host, not 8.8.8.8"},
  };
  for (const auto& c : cases) {
    HttpClient client(HttpClientOptions{.timeout = seconds(5), .allow_private_http = c.allow_private});
    auto res = client.Fetch(HttpRequest{.method = "POST", .url = c.url, .body = "{}"}, 1024);
    ASSERT_FALSE(res) << c.url;
    EXPECT_EQ(res.error().Text(), c.error);
  }
}

TEST(HttpClientOptionsTest, PlainHttpAnywhereAlsoFollowsRedirectsToHttpButNoOtherScheme) {
  httplib::Server server;
  server.Get("/to-http", [](const httplib::Request& req, httplib::Response& res) {
    res.status = 301;
    res.set_header("Location", "http://localhost:" + std::to_string(req.local_port) + "/there");
  });
  server.Get("/to-ftp", [](const httplib::Request&, httplib::Response& res) {
    res.status = 302;
    res.set_header("Location", "ftp://localhost/file");
  });
  server.Get("/there", [](const httplib::Request&, httplib::Response& res) { res.set_content("here", "text/plain"); });
  const int port = server.bind_to_any_port("127.0.0.1");
  std::thread t([&] { server.listen_after_bind(); });
  const std::string base = "http://127.0.0.1:" + std::to_string(port);
  HttpClient strict(HttpClientOptions{.timeout = seconds(30)});
  HttpClient plain(HttpClientOptions{.timeout = seconds(30), .allow_plain_http = true});
  auto refused = strict.Fetch(HttpRequest{.url = base + "/to-http"}, 1024);
  auto followed = plain.Fetch(HttpRequest{.url = base + "/to-http"}, 1024);
  auto ftp = plain.Fetch(HttpRequest{.url = base + "/to-ftp"}, 1024);
  // A public host is contacted, not refused by rule: the name does not resolve.
  auto pub = plain.Fetch(HttpRequest{.url = "http://no-such-host.invalid/"}, 1024);
  server.stop();
  t.join();
  ASSERT_FALSE(refused);
  EXPECT_NE(refused.error().Text().find("only https is followed"), std::string::npos) << refused.error().Text();
  ASSERT_TRUE(followed) << followed.error().Text();
  EXPECT_EQ(followed->body, "here");
  ASSERT_FALSE(ftp);
  EXPECT_NE(ftp.error().Text().find("refused redirect to ftp://localhost/file"), std::string::npos) << ftp.error().Text();
  ASSERT_FALSE(pub);
  EXPECT_EQ(pub.error().Text().find("plain http"), std::string::npos) << pub.error().Text();
}

TEST(HttpClientOptionsTest, OriginsNameTheEndpointWithItsPort) {
  const struct {
    const char* url;
    const char* origin;
  } cases[] = {
      {"https://API.example.com/v1/chat/completions", "https://api.example.com:443"},
      {"http://127.0.0.1:8080/v1", "http://127.0.0.1:8080"},
      {"http://localhost/v1", "http://localhost:80"},
      {"HTTPS://example.com:8443", "https://example.com:8443"},
  };
  for (const auto& c : cases) {
    auto o = URLOrigin(c.url);
    ASSERT_TRUE(o) << c.url;
    EXPECT_EQ(*o, c.origin);
  }
  EXPECT_FALSE(URLOrigin("no scheme here"));
}

}  // namespace
}  // namespace pelora::foundation
