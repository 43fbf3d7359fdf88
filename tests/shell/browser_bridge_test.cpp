/*
 * Runs a real browser bridge on a free loopback port and checks it from outside, with an HTTP
 * client or a bare socket. The fixture binds a scripted Echo service and a folder-backed fallback,
 * calls Start, then leaves Run on its own thread until Quit or a signal ends it. Calls, events and
 * files take the way a page would use, with the token in a header, query or cookie. Test thread
 * and bridge callbacks share state through one mutex and condition variable or through atomics.
 * The last tests need no bridge: they cover asset lookup and the choice of back end.
 */
#include "shell/browser/browser_bridge.h"

#include <arpa/inet.h>
#include <netinet/in.h>
#include <sys/socket.h>
#include <signal.h>
#include <unistd.h>
#include <malloc.h>

#include <algorithm>
#include <cerrno>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <condition_variable>
#include <cstdio>
#include <filesystem>
#include <functional>
#include <future>
#include <map>
#include <optional>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>

#include "app/ai_service.h"
#include "app/binding.h"
#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "runtime/json_bytes.h"
#include "shell/assets.h"
#include "shell/bridge_protocol.h"
#include "support/eventually.h"
#include "support/temp_dir.h"

#include "support/live_heap.h"

namespace pelora::shell {
namespace {

using namespace std::chrono_literals;

// A small local-media-like fallback: "/files/<name>" from one folder, honouring one byte range.
WebResponse ServeFolder(const std::string& dir, const WebRequest& req) {
  // The prefix is replaced by the folder: "/files/movie.bin" is looked up as dir + "/movie.bin".
  const std::string prefix = "/files/";
  if (!req.Path.starts_with(prefix)) return WebResponse::NotFound();
  const std::string path = dir + "/" + req.Path.substr(prefix.size());
  std::error_code ec;
  // The error_code overload turns a missing file into a 404 instead of an exception thrown inside
  // the bridge's request handling.
  const auto size = std::filesystem::file_size(path, ec);
  if (ec) return WebResponse::NotFound();
  WebResponse res;
  res.Status = 200;
  res.Headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
  // Both ends are inclusive. For an empty file last wraps round to the largest uint64_t, and last
  // - first + 1 wraps back to 0, so the length still comes out right.
  uint64_t first = 0, last = size - 1;
  if (auto range = req.Header("Range")) {
    // Both numbers must be present and lie inside the file. With 200000 bytes,
    // "bytes=100000-150009" passes and "bytes=300000-300001" gets 416; an open range such as
    // "bytes=5-" yields one number and is refused too.
    if (std::sscanf(range->c_str(), "bytes=%lu-%lu", &first, &last) != 2 || last >= size || first > last) {
      WebResponse bad;
      bad.Status = 416;
      bad.Headers = {{"Content-Range", "bytes */" + std::to_string(size)}};
      return bad;
    }
    res.Status = 206;
    res.Headers.emplace_back("Content-Range", "bytes " + std::to_string(first) + "-" + std::to_string(last) + "/" +
                                                  std::to_string(size));
  }
  res.Headers.emplace_back("Content-Length", std::to_string(last - first + 1));
  // A HEAD answer keeps the status and headers, Content-Length included, and only leaves out the
  // file.
  if (req.Method != "HEAD") res.File = FileBody{path, first, last - first + 1};
  return res;
}

// The plugin host is only asked whether it is there; a scripted loop stands for its chat calls.
class IdleHost final : public assistant::PluginHost {
 public:
  bool HasHooks(std::string_view) override { return false; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return ""; }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context&, std::string_view, std::string_view) override {
    // A chat call that reached the host would fail, so it cannot pass for an answer of the
    // scripted loop.
    return Fail("unused");
  }
};

// Gives each test its own running bridge. SetUp returns only when the startup callback has
// delivered the window context, and TearDown ends the bridge and joins its thread, whether or not
// the test has already done so.
class BrowserBridgeTest : public ::testing::Test {
 protected:
  void SetUp() override {
    app::BoundService echo;
    echo.Name = "Echo";
    // The arguments' JSON text is handed back untouched, so the result a page sees is its own
    // argument array.
    echo.Methods["Echo"] = [](std::string_view args) -> Result<std::string> { return std::string(args); };
    echo.Methods["Empty"] = [](std::string_view) -> Result<std::string> { return std::string("null"); };
    // The message mixes Chinese text, angle brackets, an ampersand and quotes, so that the
    // escaping of error texts is tested along with their delivery.
    echo.Methods["Fail"] = [](std::string_view) -> Result<std::string> { return Fail("请先同意隐私政策 <b>&\"x\""); };
    // Stays inside the call until release_slow_ is set, or for 10 s at most, so a failing test
    // cannot hang on it. slow_started_ tells the test that the method has really been entered. The
    // wait gives up mu_ meanwhile, which lets the test thread take it.
    echo.Methods["Slow"] = [this](std::string_view) -> Result<std::string> {
      std::unique_lock lock(mu_);
      slow_started_ = true;
      cv_.notify_all();
      cv_.wait_for(lock, 10s, [&] { return release_slow_; });
      return std::string("\"slow\"");
    };

    WindowOptions o;
    o.Bind = {echo};
    o.Fallback = [dir = dir_.str()](const WebRequest& r) { return ServeFolder(dir, r); };
    // SetUp waits for ctx_ to be set here, so the store and the notification both belong to this
    // callback.
    o.OnStartup = [this](std::shared_ptr<kernel::ShellContext> ctx) {
      std::lock_guard lock(mu_);
      startups_++;
      ctx_ = std::move(ctx);
      cv_.notify_all();
    };
    // True means "stay open". The exchange clears the flag as it reads it, so one close request is
    // declined and the next goes through; a flag still true later proves that the question was
    // never asked.
    o.OnBeforeClose = [this] { return keep_open_.exchange(false); };
    o.OnShutdown = [this] { shutdowns_++; };

    bridge_ = std::make_unique<BrowserBridge>(std::move(o));
    // Port 0 lets the system pick a free port. Start must come before Run and before any use of
    // Port, which every client here needs.
    ASSERT_TRUE(bridge_->Start(0).has_value());
    // run_result_ is written on this thread without a lock, so read it only after runner_ has been
    // joined.
    runner_ = std::jthread([this] { run_result_ = bridge_->Run(); });
    std::unique_lock lock(mu_);
    // Once this wait is over ctx_ no longer changes, which is why the tests use it without taking
    // mu_.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return ctx_ != nullptr; }));
  }

  void TearDown() override {
    {
      std::lock_guard lock(mu_);
      // Frees a Slow call that a failed test may have left waiting; otherwise the shutdown could
      // be held up until its 10 s run out.
      release_slow_ = true;
    }
    cv_.notify_all();
    // The join below returns only if this request is accepted. A test that leaves keep_open_ true
    // must therefore have ended the bridge and joined runner_ itself, as the signal test does.
    if (bridge_) bridge_->Quit();
    if (runner_.joinable()) runner_.join();
  }

  // Builds a new client for each use, so no connection or header carries over from one request to
  // the next.
  httplib::Client Client() {
    httplib::Client c("127.0.0.1", bridge_->Port());
    c.set_read_timeout(10, 0);
    return c;
  }
  // The header form of the token; unlike the query form it makes the bridge set no cookie.
  httplib::Headers WithToken() { return {{std::string(kTokenHeader), bridge_->Token()}}; }

  // Sends just the headers it is given and adds no token, so the refusal tests can pass none or a
  // wrong one.
  httplib::Result Call(const std::string& body, httplib::Headers headers) {
    return Client().Post(std::string(kCallPath), headers, body, "application/json");
  }

  // Declared first and so destroyed last, after the bridge that serves from it.
  testing::TempDir dir_;
  std::unique_ptr<BrowserBridge> bridge_;
  // The mutex, condition variable and context are declared below and so are destroyed before this
  // thread would join by itself. TearDown has to join it while they still exist.
  std::jthread runner_;
  Status run_result_;
  std::mutex mu_;
  std::condition_variable cv_;
  std::shared_ptr<kernel::ShellContext> ctx_;
  int startups_ = 0;
  // These two are atomic because the tests read them while the bridge is still running and its
  // callbacks may change them.
  std::atomic<int> shutdowns_{0};
  std::atomic<bool> keep_open_{false};
  bool slow_started_ = false;
  bool release_slow_ = false;
};

TEST_F(BrowserBridgeTest, TokenIsThirtyTwoHexDigits) {
  EXPECT_EQ(bridge_->Token().size(), 32u);
  EXPECT_EQ(bridge_->Token().find_first_not_of("0123456789abcdef"), std::string::npos);
  // The address carries the token as a query, since a browser opening it for the first time has no
  // cookie yet.
  EXPECT_EQ(bridge_->Address(), "http://127.0.0.1:" + std::to_string(bridge_->Port()) + "/?token=" + bridge_->Token());
}

TEST_F(BrowserBridgeTest, RequestsWithoutTheTokenAreRefused) {
  const std::string call = R"({"service":"Echo","method":"Echo","args":[1]})";
  // This has the right length, so the cases using it test the content of the token and not its
  // size.
  const std::string wrong(32, '0');
  const std::string token = bridge_->Token();
  std::string last_changed = token;
  // Picks a digit that surely differs: a token ending in 0 now ends in 1, any other ends in 0.
  last_changed.back() = last_changed.back() == '0' ? '1' : '0';
  struct Case {
    std::string name;
    // Requests are held as functions, so each is sent only when the loop reaches it and a failure
    // is reported under its name.
    std::function<httplib::Result()> send;
  } cases[] = {
      {"asset", [&] { return Client().Get("/index.html"); }},
      {"bridge script", [&] { return Client().Get(std::string(kBridgeScriptPath)); }},
      {"fallback", [&] { return Client().Get("/files/a.bin"); }},
      {"services", [&] { return Client().Get(std::string(kServicesPath)); }},
      {"events", [&] { return Client().Get(std::string(kEventsPath)); }},
      {"call", [&] { return Call(call, {}); }},
      {"wrong header", [&] { return Call(call, {{std::string(kTokenHeader), wrong}}); }},
      {"short header", [&] { return Call(call, {{std::string(kTokenHeader), bridge_->Token().substr(1)}}); }},
      {"wrong query", [&] { return Client().Get("/pelora-bridge.js?token=" + wrong); }},
      {"wrong cookie", [&] { return Call(call, {{"Cookie", "pelora_token=" + wrong}}); }},
      // A check that compared only as many bytes as the caller sent would take each of these.
      {"empty query", [&] { return Client().Get("/pelora-bridge.js?token="); }},
      {"empty header", [&] { return Call(call, {{std::string(kTokenHeader), ""}}); }},
      {"empty cookie", [&] { return Call(call, {{"Cookie", "pelora_token="}}); }},
      {"only an unrelated cookie", [&] { return Call(call, {{"Cookie", "theme=dark"}}); }},
      {"first 31 characters", [&] { return Call(call, {{std::string(kTokenHeader), token.substr(0, 31)}}); }},
      {"first 31 in the query", [&] { return Client().Get("/pelora-bridge.js?token=" + token.substr(0, 31)); }},
      {"first 31 in the cookie", [&] { return Call(call, {{"Cookie", "pelora_token=" + token.substr(0, 31)}}); }},
      // A check that ignored the lengths would take these.
      {"one character added", [&] { return Call(call, {{std::string(kTokenHeader), token + "0"}}); }},
      {"one added in the query", [&] { return Client().Get("/pelora-bridge.js?token=" + token + "0"); }},
      {"one added in the cookie", [&] { return Call(call, {{"Cookie", "pelora_token=" + token + "0"}}); }},
      {"last character changed", [&] { return Call(call, {{std::string(kTokenHeader), last_changed}}); }},
      {"last changed in the cookie", [&] { return Call(call, {{"Cookie", "pelora_token=" + last_changed}}); }},
  };
  for (const auto& c : cases) {
    auto res = c.send();
    // A refusal has to be a proper answer: a dropped connection gives no result and fails here.
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 403) << c.name;
    EXPECT_EQ(res->body, "") << c.name;
  }

  // The same requests with the real token go through, so the refusals above are the token's doing.
  const struct {
    std::string name;
    std::function<httplib::Result()> send;
  } accepted[] = {
      {"query", [&] { return Client().Get("/pelora-bridge.js?token=" + token); }},
      {"header", [&] { return Call(call, {{std::string(kTokenHeader), token}}); }},
      {"cookie", [&] { return Call(call, {{"Cookie", "theme=dark; pelora_token=" + token}}); }},
  };
  for (const auto& c : accepted) {
    auto res = c.send();
    ASSERT_TRUE(res) << c.name;
    EXPECT_EQ(res->status, 200) << c.name;
    // Echo's result or the bridge script must come back, so an empty 200 does not count as
    // accepted.
    EXPECT_NE(res->body, "") << c.name;
  }
}

TEST_F(BrowserBridgeTest, HostMustBeTheLoopbackAddressWithThePort) {
  const std::string port = std::to_string(bridge_->Port());
  struct Case {
    std::string host;
    int want;
  } cases[] = {
      {"127.0.0.1:" + port, 200},     {"localhost:" + port, 200},   {"LOCALHOST:" + port, 200},
      {"evil.example:" + port, 403},  {"127.0.0.1", 403},           {"127.0.0.1:1", 403},
      {"localhost.evil.example:" + port, 403}, {"[::1]:" + port, 403},
  };
  for (const auto& c : cases) {
    auto headers = WithToken();
    // The token is valid throughout, so a 403 can only be due to the host.
    headers.emplace("Host", c.host);
    auto res = Client().Get(std::string(kBridgeScriptPath), headers);
    ASSERT_TRUE(res) << c.host;
    EXPECT_EQ(res->status, c.want) << c.host;
  }
}

TEST_F(BrowserBridgeTest, FirstLoadWithTheQueryTokenSetsTheCookie) {
  auto page = Client().Get("/pelora-bridge.js?token=" + bridge_->Token());
  ASSERT_TRUE(page);
  EXPECT_EQ(page->status, 200);
  EXPECT_NE(page->body.find("window.pelora"), std::string::npos);
  const std::string cookie = page->get_header_value("Set-Cookie");
  EXPECT_NE(cookie.find("pelora_token=" + bridge_->Token()), std::string::npos) << cookie;
  // HttpOnly keeps the cookie out of reach of page scripts, and SameSite=Strict keeps the browser
  // from sending it with requests that other sites start.
  EXPECT_NE(cookie.find("HttpOnly"), std::string::npos) << cookie;
  EXPECT_NE(cookie.find("SameSite=Strict"), std::string::npos) << cookie;

  // The browser sends it back with the next requests, among its other cookies.
  auto res = Call(R"({"service":"Echo","method":"Echo","args":["hi"]})",
                  {{"Cookie", "theme=dark; pelora_token=" + bridge_->Token() + "; x=1"}});
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(res->body, R"({"ok":true,"result":["hi"]})");

  // Requests that carry the token otherwise get no cookie.
  auto again = Client().Get(std::string(kBridgeScriptPath), WithToken());
  ASSERT_TRUE(again);
  EXPECT_FALSE(again->has_header("Set-Cookie"));
}

TEST_F(BrowserBridgeTest, CallsRoundTrip) {
  // The status tells two kinds of failure apart. A method's own error, an unknown name or
  // arguments that are not an array still give 200 with ok set to false; a call whose outer object
  // or names cannot be used gives 400. Missing args count as an empty array.
  struct Case {
    std::string body;
    int status;
    std::string want;
  } cases[] = {
      {R"({"service":"Echo","method":"Echo","args":[1,"二",{"a":null},[true]]})", 200,
       R"({"ok":true,"result":[1,"二",{"a":null},[true]]})"},
      {R"({"service":"Echo","method":"Echo"})", 200, R"({"ok":true,"result":[]})"},
      {R"({"service":"Echo","method":"Empty","args":[]})", 200, R"({"ok":true,"result":null})"},
      {R"({"service":"Echo","method":"Fail","args":[]})", 200,
       R"({"ok":false,"error":"请先同意隐私政策 \u003cb\u003e\u0026\"x\""})"},
      {R"({"service":"Nope","method":"Echo","args":[]})", 200, R"({"ok":false,"error":"unknown service: Nope"})"},
      {R"({"service":"Echo","method":"Nope","args":[]})", 200, R"({"ok":false,"error":"unknown method: Echo.Nope"})"},
      {R"({"service":"Echo","method":"Echo","args":{"a":1}})", 200,
       R"({"ok":false,"error":"invalid arguments: not a JSON array"})"},
      {R"({"service":1,"method":"Echo"})", 400,
       R"({"ok":false,"error":"invalid call: service and method must be strings"})"},
      {R"([1,2])", 400, R"({"ok":false,"error":"invalid call: not a JSON object"})"},
      // A name's byte that is not UTF-8, as the page sends it back.
      {R"({"service":"Echo","method":"Echo","args":["r\udce9.txt"]})", 200, R"({"ok":true,"result":["r\udce9.txt"]})"},
  };
  for (const auto& c : cases) {
    auto res = Call(c.body, WithToken());
    ASSERT_TRUE(res) << c.body;
    EXPECT_EQ(res->status, c.status) << c.body;
    EXPECT_EQ(res->body, c.want) << c.body;
    auto answer = json::ParseKeepingBytes(res->body);  // a page reads lone surrogates too
    EXPECT_TRUE(answer && answer->is_object()) << c.body;
  }
  // The error text the page gets is the method's, byte for byte.
  EXPECT_EQ(nlohmann::json::parse(Call(R"({"service":"Echo","method":"Fail"})", WithToken())->body)["error"],
            "请先同意隐私政策 <b>&\"x\"");

  // Browsers offer compression; on loopback every answer goes out plain.
  auto offered = WithToken();
  offered.emplace("Accept-Encoding", "gzip, deflate, br");
  auto plain = Call(R"({"service":"Echo","method":"Echo","args":["abc"]})", offered);
  ASSERT_TRUE(plain);
  EXPECT_FALSE(plain->has_header("Content-Encoding"));
  EXPECT_EQ(plain->body, R"({"ok":true,"result":["abc"]})");
  auto script = Client().Get(std::string(kBridgeScriptPath), offered);
  ASSERT_TRUE(script);
  EXPECT_FALSE(script->has_header("Content-Encoding"));
  EXPECT_NE(script->body.find("window.pelora"), std::string::npos);

  auto services = Client().Get(std::string(kServicesPath), WithToken());
  ASSERT_TRUE(services);
  EXPECT_EQ(services->body, R"({"Echo":["Echo","Empty","Fail","Slow"]})");
}

// A path whose bytes are not UTF-8 reaches a bound method with those bytes and comes back to the
// page in the same form, on the quick reading of a call and on the slow one alike.
TEST(BrowserBridgeBytesTest, PathsKeepTheirBytesBothWays) {
  // The bound method runs on one of the bridge's threads, so seen is shared and needs the lock.
  std::mutex mu;
  std::vector<std::string> seen;
  app::BoundService names;
  names.Name = "Names";
  names.Methods["Same"] = [&](std::string_view args) -> Result<std::string> {
    auto v = TRY(app::ParseCallArguments(args, "Names.Same", 1));
    const std::string path = v[0].get<std::string>();
    {
      std::lock_guard lock(mu);
      seen.push_back(path);
    }
    return json::DumpKeepingBytes(nlohmann::json{{"path", path}});
  };
  WindowOptions o;
  o.Bind = {names};
  o.OnBridgeAddress = [](const std::string&) {};
  BrowserBridge bridge(std::move(o));
  ASSERT_TRUE(bridge.Start(0).has_value());
  std::jthread runner([&] { (void)bridge.Run(); });
  httplib::Client client("127.0.0.1", bridge.Port());
  client.set_read_timeout(10, 0);
  const httplib::Headers token = {{std::string(kTokenHeader), bridge.Token()}};
  // The 0xFE and 0xE9 bytes are not valid UTF-8 here, while the last four bytes before .txt form a
  // valid emoji, so both kinds go through one path.
  const std::string bytes = "/home/u/sub\xFE/r\xE9sum\xE9 \xF0\x9F\x98\x80.txt";
  const std::string sent = R"("/home/u/sub\udcfe/r\udce9sum\udce9 \ud83d\ude00.txt")";
  const std::string back = "{\"ok\":true,\"result\":{\"path\":\"/home/u/sub\\udcfe/r\\udce9sum\\udce9 \xF0\x9F\x98\x80.txt\"}}";
  for (const std::string& body : {
           R"({"service":"Names","method":"Same","args":[)" + sent + "]}",
           // A key the quick reading cannot read sends the call the slow way.
           R"({"service":"Names","method":"Same","args":[)" + sent + R"(],"\udc80":1})",
       }) {
    auto res = client.Post(std::string(kCallPath), token, body, "application/json");
    ASSERT_TRUE(res) << body;
    EXPECT_EQ(res->status, 200) << body;
    EXPECT_EQ(res->body, back) << body;
  }
  {
    std::lock_guard lock(mu);
    // Two entries mean each body reached the method once, the first by the quick reading and the
    // second by the slow one.
    ASSERT_EQ(seen.size(), 2u);
    EXPECT_EQ(seen[0], bytes);
    EXPECT_EQ(seen[1], bytes);
  }
  // Needed before the end of the scope: the destructor of runner joins, and Run does not return
  // until the bridge is told to end.
  bridge.Quit();
}

using pelora::testing::LiveHeapPeak;

// A call carrying one long text is held once: the method's argument is decoded within the body the
// bridge read, escapes and a name's bytes that are not UTF-8 included.
TEST(BrowserBridgeBytesTest, ALongArgumentIsHeldOnce) {
  // 6 MiB, large enough to dwarf other allocations and still under the bridge's limit on bodies.
  constexpr size_t kLong = 6u << 20;
  std::mutex mu;
  std::string got_path, got_text;
  bool taken = false;
  app::BoundService names;
  names.Name = "Names";
  names.Methods["Keep"] = [&](std::string_view args) -> Result<std::string> {
    auto v = TRY(app::ParseCallArguments(args, "Names.Keep", 2));
    std::lock_guard lock(mu);
    // args lies inside the body, after the service and method names. A text that has taken over
    // the body's buffer starts at the front of that buffer, so its address is the lower one.
    taken = v[1].get_ref<std::string&>().data() < args.data();
    got_path = v[0].get<std::string>();
    // Moved, not copied, because a copy made by the test would add another 6 MiB to the peak being
    // measured.
    got_text = std::move(v[1].get_ref<std::string&>());
    return std::to_string(got_text.size());
  };
  WindowOptions o;
  o.Bind = {names};
  o.OnBridgeAddress = [](const std::string&) {};
  BrowserBridge bridge(std::move(o));
  ASSERT_TRUE(bridge.Start(0).has_value());
  std::jthread runner([&] { (void)bridge.Run(); });
  const std::string head_text = "line\\n\\u00e9\\ud83d\\ude00\\udcfe\\\"";
  std::string body = R"({"service":"Names","method":"Keep","args":["/h/r\udce9.txt",")" + head_text;
  body.append(kLong, 'x');
  body += R"("]})";
  // The decoded start is 13 bytes long, so with the filling the method must report 6291456 + 13 =
  // 6291469.
  std::string want_text = "line\n\xC3\xA9\xF0\x9F\x98\x80\xFE\"";
  want_text.append(kLong, 'x');
  // Started only once body and want_text exist. If those two counted, they alone would break the
  // 1.5 limit checked at the end.
  LiveHeapPeak heap(std::chrono::microseconds(100));
  // Sent from the test's own text, so that what is counted is the bridge's alone: its body and the
  // argument decoded out of it would be twice the text; the argument taking the body's buffer, once.
  const int fd = ::socket(AF_INET, SOCK_STREAM, 0);
  ASSERT_GE(fd, 0);
  sockaddr_in addr{};
  addr.sin_family = AF_INET;
  addr.sin_port = htons(static_cast<uint16_t>(bridge.Port()));
  addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
  ASSERT_EQ(::connect(fd, reinterpret_cast<sockaddr*>(&addr), sizeof addr), 0);
  // "Connection: close" makes the server hang up after its answer, which is what ends the reading
  // loop below.
  const std::string head = fmt::format("POST {} HTTP/1.1\r\nHost: 127.0.0.1:{}\r\n{}: {}\r\nContent-Type: application/json\r\n"
                                       "Content-Length: {}\r\nConnection: close\r\n\r\n",
                                       kCallPath, bridge.Port(), kTokenHeader, bridge.Token(), body.size());
  std::string answer;
  // MSG_NOSIGNAL turns a connection closed by the peer into an error return instead of a SIGPIPE
  // that would end the whole test program.
  ASSERT_EQ(::send(fd, head.data(), head.size(), MSG_NOSIGNAL), static_cast<ssize_t>(head.size()));
  // One send may take only part of a body this size, so the loop goes on from where the last one
  // stopped.
  for (size_t sent = 0; sent < body.size();) {
    const ssize_t w = ::send(fd, body.data() + sent, body.size() - sent, MSG_NOSIGNAL);
    if (w <= 0) break;
    sent += static_cast<size_t>(w);
  }
  char rbuf[4096];
  for (ssize_t r; (r = ::recv(fd, rbuf, sizeof rbuf, 0)) > 0;) answer.append(rbuf, static_cast<size_t>(r));
  ::close(fd);
  const size_t grown = heap.Stop();
  EXPECT_TRUE(answer.ends_with(R"({"ok":true,"result":)" + std::to_string(want_text.size()) + "}")) << answer;
  {
    std::lock_guard lock(mu);
    EXPECT_EQ(got_path, "/h/r\xE9.txt");
    EXPECT_TRUE(taken) << "the argument was copied out of the body";
    // Compared inside EXPECT_TRUE so that a mismatch prints 40 characters and not two texts of 6
    // MiB.
    EXPECT_TRUE(got_text == want_text) << got_text.substr(0, 40);
    got_text.clear();
    got_text.shrink_to_fit();
  }
  // One held copy gives a ratio near 1 and two give about 2, so 1.5 separates them with room for
  // small allocations.
  const double per_body = static_cast<double>(grown) / static_cast<double>(body.size());
  EXPECT_LT(per_body, 1.5) << "peak " << grown << " bytes for a body of " << body.size();
  bridge.Quit();
}

// A raw loopback connection to the bridge that has sent `text` and nothing more.
class RawConnection {
 public:
  // A constructor cannot report failure through ASSERT, so it leaves the outcome in ok_ and
  // callers must check ok(). An empty text counts as sent, since send then returns 0; that is how
  // idle connections are made.
  RawConnection(int port, std::string_view text) {
    fd_ = ::socket(AF_INET, SOCK_STREAM, 0);
    sockaddr_in addr{};
    addr.sin_family = AF_INET;
    addr.sin_port = htons(static_cast<uint16_t>(port));
    addr.sin_addr.s_addr = htonl(INADDR_LOOPBACK);
    ok_ = fd_ >= 0 && ::connect(fd_, reinterpret_cast<sockaddr*>(&addr), sizeof addr) == 0 &&
          ::send(fd_, text.data(), text.size(), MSG_NOSIGNAL) == static_cast<ssize_t>(text.size());
  }
  ~RawConnection() {
    if (fd_ >= 0) ::close(fd_);
  }
  bool ok() const { return ok_; }
  // Neither blocks nor reports: a full buffer drops the bytes, and a connection the server has
  // closed is no failure, as callers find that out through ClosedByServer.
  void Send(std::string_view text) { (void)::send(fd_, text.data(), text.size(), MSG_NOSIGNAL | MSG_DONTWAIT); }
  // What the server has sent so far and not yet read.
  std::string ReadAvailable() {
    // Returns at once, with an empty string when nothing has arrived. It does not tell silence
    // from a closed connection, and an answer may come in pieces, so callers collect over several
    // calls.
    std::string out;
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n <= 0) return out;
      out.append(buf, static_cast<size_t>(n));
    }
  }
  // Whether the server has closed the connection (reading what it sent on the way).
  bool ClosedByServer() {
    // A read of 0 means the server hung up; EAGAIN or EWOULDBLOCK means the connection is open but
    // quiet; another error, such as a reset, counts as closed. What is read here is thrown away,
    // so fetch wanted bytes with ReadAvailable first.
    char buf[4096];
    for (;;) {
      const ssize_t n = ::recv(fd_, buf, sizeof buf, MSG_DONTWAIT);
      if (n == 0) return true;
      if (n < 0) return errno != EAGAIN && errno != EWOULDBLOCK;
    }
  }

 private:
  int fd_ = -1;
  bool ok_ = false;
};

TEST_F(BrowserBridgeTest, OpenEventStreamsAndStalledHeadersLeaveCallsAnswered) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge_->Port());
  std::vector<std::unique_ptr<RawConnection>> streams, stalled;
  for (int i = 0; i < 80; ++i) {
    // This request is complete and carries the token, so it becomes a real event stream.
    streams.push_back(std::make_unique<RawConnection>(
        bridge_->Port(), fmt::format("GET {} HTTP/1.1\r\n{}{}: {}\r\n\r\n", kEventsPath, host, kTokenHeader, bridge_->Token())));
    // This head breaks off inside a header, with no blank line, so the server can never treat the
    // request as complete.
    stalled.push_back(std::make_unique<RawConnection>(bridge_->Port(), fmt::format("POST {} HTTP/1.1\r\n{}X-Slow: ", kCallPath, host)));
    ASSERT_TRUE(streams.back()->ok() && stalled.back()->ok());
  }
  auto c = Client();
  // Tighter than the fixture's 10 s, so a call left queueing behind the held connections fails the
  // test.
  c.set_connection_timeout(3, 0);
  c.set_read_timeout(3, 0);
  auto res = c.Post(std::string(kCallPath), WithToken(), R"({"service":"Echo","method":"Echo","args":[7]})", "application/json");
  ASSERT_TRUE(res) << "a call must get a thread while 160 connections are held";
  EXPECT_EQ(res->body, R"({"ok":true,"result":[7]})");
  // Headers that stall cost their connection a few seconds later; the streams stay open.
  EXPECT_TRUE(pelora::testing::Eventually([&] {
    // Asking again is harmless: a connection once seen as closed goes on answering true.
    return std::ranges::all_of(stalled, [](auto& t) { return t->ClosedByServer(); });
  }, 15s));
  EXPECT_TRUE(std::ranges::none_of(streams, [](auto& s) { return s->ClosedByServer(); }));
}

// What other local programs hold open must not keep the page waiting: open event streams (with the
// token), idle connections that never send a byte, and slow heads that trickle a byte at a time.
TEST_F(BrowserBridgeTest, CallsStayQuickWhileHundredsOfPeersHoldConnections) {
  // Three connections are made per round, 1800 in all.
  constexpr int kEach = 600;
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge_->Port());
  std::vector<std::unique_ptr<RawConnection>> held;
  for (int i = 0; i < kEach; ++i) {
    // The order within a round matters: stream, idle connection, slow head. The loops below find
    // the streams at 0, 3, 6 and the slow heads at 2, 5, 8.
    held.push_back(std::make_unique<RawConnection>(
        bridge_->Port(), fmt::format("GET {} HTTP/1.1\r\n{}{}: {}\r\n\r\n", kEventsPath, host, kTokenHeader, bridge_->Token())));
    held.push_back(std::make_unique<RawConnection>(bridge_->Port(), ""));
    held.push_back(std::make_unique<RawConnection>(bridge_->Port(), fmt::format("POST {} HTTP/1.1\r\n{}X-a: ", kCallPath, host)));
    ASSERT_TRUE(held[held.size() - 1]->ok() && held[held.size() - 2]->ok() && held[held.size() - 3]->ok()) << i;
  }
  std::atomic<bool> trickling{true};
  std::jthread slowloris([&] {
    while (trickling.load()) {
      for (size_t i = 2; i < held.size(); i += 3) held[i]->Send("a");
      // Waits about half a second between rounds in steps of 50 ms, so that clearing the flag ends
      // the thread quickly.
      for (int k = 0; k < 10 && trickling.load(); ++k) std::this_thread::sleep_for(50ms);
    }
  });

  auto c = Client();
  c.set_connection_timeout(5, 0);
  c.set_read_timeout(5, 0);
  std::vector<double> took_ms;
  for (int i = 0; i < 40; ++i) {
    const auto start = std::chrono::steady_clock::now();
    auto res = c.Post(std::string(kCallPath), WithToken(), fmt::format(R"({{"service":"Echo","method":"Echo","args":[{}]}})", i),
                      "application/json");
    // Taken before the result is checked, so the time covers the whole round trip of every call.
    took_ms.push_back(std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - start).count());
    ASSERT_TRUE(res) << "call " << i << " was not answered while " << held.size() << " connections are held";
    EXPECT_EQ(res->body, fmt::format(R"({{"ok":true,"result":[{}]}})", i));
  }
  std::sort(took_ms.begin(), took_ms.end());
  // Generous for a sanitizer build on a busy machine; without a worker free a call waits seconds.
  EXPECT_LT(took_ms[took_ms.size() * 95 / 100], 1000.0);
  trickling = false;
  // Joined before the streams are examined, so held is no longer in use on another thread.
  slowloris.join();
  // The event streams are all still open.
  for (size_t i = 0; i < held.size(); i += 3) EXPECT_FALSE(held[i]->ClosedByServer()) << i;
}

// A head that arrives a byte at a time is cut off when its time is up, however often bytes come.
TEST_F(BrowserBridgeTest, SlowHeadsAreClosedWhateverTheyTrickle) {
  // Only the request line is complete. The bytes sent below never form a line ending, so the head
  // cannot finish.
  RawConnection conn(bridge_->Port(), "GET / HTTP/1.1\r\n");
  ASSERT_TRUE(conn.ok());
  const auto start = std::chrono::steady_clock::now();
  bool closed = false;
  // The loop runs longer than the 15 s allowed below, so a connection closed too late can be told
  // from one never closed.
  while (std::chrono::steady_clock::now() - start < 30s) {
    conn.Send("x");
    if (conn.ClosedByServer()) {
      closed = true;
      break;
    }
    // Five bytes a second: a timeout that started afresh with each byte would never run out.
    std::this_thread::sleep_for(200ms);
  }
  EXPECT_TRUE(closed);
  EXPECT_LT(std::chrono::steady_clock::now() - start, 15s);
}

// A request is judged by its head: without the token, or with a body over the cap, the answer comes
// at once and the body is never read.
TEST_F(BrowserBridgeTest, BodiesAreReadOnlyForAcceptedCallsWithinTheCap) {
  const std::string host = fmt::format("Host: 127.0.0.1:{}\r\n", bridge_->Port());
  // Each head announces a body that is never sent, so a server that waited for it before answering
  // would run into the 5 s limit below.
  struct Case {
    std::string name;
    std::string head;
    std::string want_status;
  } cases[] = {
      {"no token", fmt::format("POST {} HTTP/1.1\r\n{}Content-Length: 1000000\r\n\r\n", kCallPath, host), " 403 "},
      {"60 MB body", fmt::format("POST {} HTTP/1.1\r\n{}{}: {}\r\nContent-Length: {}\r\n\r\n", kCallPath, host, kTokenHeader,
                                 bridge_->Token(), 60u << 20), " 413 "},
      {"chunked body", fmt::format("POST {} HTTP/1.1\r\n{}{}: {}\r\nTransfer-Encoding: chunked\r\n\r\n", kCallPath, host,
                                   kTokenHeader, bridge_->Token()), " 411 "},
  };
  for (const auto& c : cases) {
    RawConnection conn(bridge_->Port(), c.head);
    ASSERT_TRUE(conn.ok()) << c.name;
    std::string got;
    ASSERT_TRUE(pelora::testing::Eventually([&] {
      got += conn.ReadAvailable();
      // The blank line ends the answer's head, and the status checked next stands at its start.
      return got.find("\r\n\r\n") != std::string::npos;
    }, 5s)) << c.name << ": no answer before the body";
    EXPECT_TRUE(got.starts_with("HTTP/1.1" + c.want_status)) << c.name << ": " << got;
    // The server must also hang up, because it will not read the body the head promised.
    EXPECT_TRUE(pelora::testing::Eventually([&] { return conn.ClosedByServer(); }, 5s)) << c.name;
  }
  // Just under the cap is read and answered.
  const std::string big(7u << 20, 'x');
  auto res = Call(R"({"service":"Echo","method":"Echo","args":[")" + big + R"("]})", WithToken());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  // The wrapping around an empty string is 25 characters, so 7340032 bytes of text must give
  // 7340057. Comparing sizes avoids printing the text on a failure.
  EXPECT_EQ(res->body.size(), big.size() + std::string(R"({"ok":true,"result":[""]})").size());
}

// SIGTERM and SIGINT end the bridge whatever the close setting: the close question is not asked, the
// shutdown runs once.
TEST_F(BrowserBridgeTest, TerminationSignalShutsDownWithoutAsking) {
  keep_open_ = true;  // what "tray" answers
  // The signal goes to the whole test process, which survives only because the running bridge
  // handles it.
  ASSERT_EQ(::kill(::getpid(), SIGTERM), 0);
  // Returns without any Quit: the signal alone has to end Run. Joining also makes run_result_
  // readable.
  runner_.join();
  EXPECT_TRUE(run_result_.has_value());
  EXPECT_EQ(shutdowns_, 1);
  EXPECT_TRUE(keep_open_.load()) << "the close question was asked";
}

TEST_F(BrowserBridgeTest, ASlowCallDoesNotHoldOthers) {
  // Sent from a thread of its own, since the call does not return before the method is released.
  auto slow = std::async(std::launch::async, [&] { return Call(R"({"service":"Echo","method":"Slow"})", WithToken()); });
  {
    std::unique_lock lock(mu_);
    // Makes sure the Slow call is inside its method before the others are sent; otherwise they
    // might simply overtake it.
    ASSERT_TRUE(cv_.wait_for(lock, 10s, [&] { return slow_started_; }));
  }
  for (int i = 0; i < 20; ++i) {
    auto res = Call(R"({"service":"Echo","method":"Echo","args":[2]})", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, R"({"ok":true,"result":[2]})");
  }
  {
    std::lock_guard lock(mu_);
    // Set under the lock so that the waiting method cannot miss the change between its check and
    // its sleep.
    release_slow_ = true;
  }
  cv_.notify_all();
  auto res = slow.get();
  ASSERT_TRUE(res);
  EXPECT_EQ(res->body, R"({"ok":true,"result":"slow"})");
}

// Reads one event stream until `want` events arrived; answers their data lines.
class EventReader {
 public:
  // Stops at `want` events, or at the first whose data holds `until` when that is given.
  EventReader(int port, std::string token, size_t want, std::string until = {}) : want_(want), until_(std::move(until)) {
    // The thread starts in the constructor and works on the members under mu_, as the test thread
    // reads them at the same time.
    thread_ = std::jthread([this, port, token] {
      httplib::Client c("127.0.0.1", port);
      c.set_read_timeout(20, 0);
      c.Get(std::string(kEventsPath), {{std::string(kTokenHeader), token}}, [this](const char* data, size_t n) {
        std::lock_guard lock(mu_);
        // The chunks do not follow the frames: one may hold half an event or several. Bytes are
        // therefore gathered and cut at each blank line, and an unfinished rest stays for the next
        // chunk.
        buffer_.append(data, n);
        // Set by the first bytes of any kind, so WaitConnected relies on the bridge sending
        // something as soon as a stream opens, before any event.
        connected_ = true;
        for (size_t end; (end = buffer_.find("\n\n")) != std::string::npos;) {
          std::string frame = buffer_.substr(0, end);
          buffer_.erase(0, end + 2);
          // Only frames that begin with "data: " count as events; its 6 characters are cut off and
          // other frames are dropped.
          if (frame.starts_with("data: ")) events_.push_back(frame.substr(6));
          if (!until_.empty() && frame.find(until_) != std::string::npos) stop_ = true;
        }
        cv_.notify_all();
        // Answering false makes the client give up the request, which is how the stream, otherwise
        // endless, is left.
        return events_.size() < want_ && !stop_;
      });
      std::lock_guard lock(mu_);
      // Reached on a failed or timed-out request too, so Wait does not sit out its 30 s.
      finished_ = true;
      cv_.notify_all();
    });
  }

  bool WaitConnected() {
    // Call this before emitting, so that no event goes out while the page is not yet listening.
    std::unique_lock lock(mu_);
    return cv_.wait_for(lock, 10s, [&] { return connected_; });
  }
  std::vector<std::string> Wait() {
    std::unique_lock lock(mu_);
    // A stop caused by until_ shows up through finished_. On a timeout the events so far are
    // returned, so callers must check that they got what they need.
    cv_.wait_for(lock, 30s, [&] { return finished_ || events_.size() >= want_; });
    return events_;
  }

 private:
  size_t want_;
  std::string until_;
  bool stop_ = false;
  std::mutex mu_;
  std::condition_variable cv_;
  std::string buffer_;
  std::vector<std::string> events_;
  bool connected_ = false;
  bool finished_ = false;
  // Declared last: it starts when the other members are ready and is joined before they are
  // destroyed.
  std::jthread thread_;
};

TEST_F(BrowserBridgeTest, EventsFromTwoThreadsArriveInOrderAtEveryPage) {
  constexpr int kEach = 500;
  EventReader page1(bridge_->Port(), bridge_->Token(), 2 * kEach);
  EventReader page2(bridge_->Port(), bridge_->Token(), 2 * kEach);
  ASSERT_TRUE(page1.WaitConnected());
  ASSERT_TRUE(page2.WaitConnected());

  auto emitter = [&](std::string name) {
    return std::jthread([this, name] {
      // The payload spans three lines while the reader strips one "data: " per frame, so a bridge
      // that split it into several data lines would break the parsing below.
      for (int i = 0; i < kEach; ++i) ctx_->Emit(name, "{\n  \"i\": " + std::to_string(i) + "\n}");
    });
  };
  {
    // Both threads are joined at the end of this block, so all 1000 events have been emitted by
    // then.
    auto a = emitter("index:progress");
    auto b = emitter("watcher:change");
  }

  std::vector<std::string> seen1 = page1.Wait(), seen2 = page2.Wait();
  ASSERT_EQ(seen1.size(), 2u * kEach);
  EXPECT_EQ(seen1, seen2) << "every page sees the same order";
  // The two emitters may interleave in any way, but within one name the numbers must run 0, 1, 2
  // and so on without a gap or repeat.
  std::map<std::string, int> next;
  for (const auto& data : seen1) {
    auto ev = nlohmann::json::parse(data);
    const std::string name = ev["name"];
    ASSERT_EQ(ev["args"].size(), 1u);
    EXPECT_EQ(ev["args"][0]["i"], next[name]) << name;
    next[name]++;
  }
  EXPECT_EQ(next["index:progress"], kEach);
  EXPECT_EQ(next["watcher:change"], kEach);
}

// The assistant's events reach an open page with a cited file's real bytes, in the form the page
// sends back to open it.
TEST_F(BrowserBridgeTest, AssistantEventsCarryPathsWithTheirBytes) {
  const std::string path = "/h/sub\xFE/r\xE9sum\xE9.txt";
  assistant::AIServiceOptions options;
  options.tools.home = dir_.str();
  // Without the pause between pieces the answer is streamed at once and the test does not wait for
  // it.
  options.turn.pacing.pause = Duration::zero();
  auto engine = std::make_shared<assistant::AIService>(nullptr, options);
  engine->SetPluginManager(std::make_shared<IdleHost>());
  engine->SetToolLoop([&](const Context& ctx, const std::vector<foundation::ChatMessage>&, const assistant::StatusCallback&,
                          const assistant::StructuredStatusCallback&) -> Result<std::string> {
    // Adds the cited file to the citations of the current turn, found through the context, so that
    // the mark in the text below has a source to point to.
    assistant::turnCitationsFrom(ctx)->Append({foundation::Reference{0, path, "A", "c1", "正文", 0.9, 1, 2}}, 0.9);
    return std::string(60, 'x') + "。结论[来源1]。";
  });
  app::AIServiceDeps deps;
  deps.engine = engine;
  deps.window = [this]() -> std::shared_ptr<kernel::ShellWindow> { return ctx_; };
  // Stands in for the index: each path gets a record with nothing but that path, so the file need
  // not exist.
  deps.files_by_paths = [](const std::vector<std::string>& paths) {
    std::vector<foundation::FileInfo> out;
    for (const auto& p : paths) {
      foundation::FileInfo f;
      f.Path = p;
      out.push_back(f);
    }
    return out;
  };
  app::AIService service(std::move(deps));
  // 1000 is only an upper bound; the augment event ends the reading. Events in later chunks are
  // not seen, so ai-stream-done has to arrive by then.
  EventReader page(bridge_->Port(), bridge_->Token(), 1000, "search:results-augment");
  ASSERT_TRUE(page.WaitConnected());
  foundation::ChatRequest request;
  request.Messages = std::vector<foundation::ChatMessage>{{"user", "问题"}};
  ASSERT_TRUE(service.ChatStream(request));
  std::map<std::string, nlohmann::json> last;
  for (const auto& data : page.Wait()) {
    // Turns lone surrogates back into the bytes they stand for, so the paths can be compared with
    // the original string.
    auto ev = json::ParseKeepingBytes(data);
    ASSERT_TRUE(ev) << data;
    // A later event of the same name replaces the earlier one, which leaves the final state of
    // each.
    last[(*ev)["name"].get<std::string>()] = (*ev)["args"][0];
  }
  ASSERT_TRUE(last.contains("ai-stream-done"));
  ASSERT_TRUE(last.contains("search:results-augment"));
  EXPECT_EQ(last["ai-stream-done"]["references"][0]["source_file"], path);
  EXPECT_EQ(last["search:results-augment"]["files"][0]["path"], path);
}

TEST_F(BrowserBridgeTest, FallbackServesFilePartsAndHead) {
  std::string content;
  // The repeating alphabet makes a part cut at a slightly wrong offset differ from the expected
  // one.
  for (int i = 0; i < 200000; ++i) content += static_cast<char>('a' + i % 26);
  testing::WriteFile(dir_ / "movie.bin", content);

  auto whole = Client().Get("/files/movie.bin", WithToken());
  ASSERT_TRUE(whole);
  EXPECT_EQ(whole->status, 200);
  EXPECT_EQ(whole->body, content);

  auto headers = WithToken();
  // Both ends are included, hence 150009 - 100000 + 1 = 50010 bytes.
  headers.emplace("Range", "bytes=100000-150009");
  auto part = Client().Get("/files/movie.bin", headers);
  ASSERT_TRUE(part);
  EXPECT_EQ(part->status, 206);
  EXPECT_EQ(part->body, content.substr(100000, 50010));
  // The count is checked as well as the value, because the fallback sets this header itself and a
  // second one added on the way out would go unnoticed.
  EXPECT_EQ(part->get_header_value_count("Content-Range"), 1u);
  EXPECT_EQ(part->get_header_value("Content-Range"), "bytes 100000-150009/200000");
  EXPECT_EQ(part->get_header_value("Content-Length"), "50010");

  auto bad_headers = WithToken();
  bad_headers.emplace("Range", "bytes=300000-300001");
  auto bad = Client().Get("/files/movie.bin", bad_headers);
  ASSERT_TRUE(bad);
  EXPECT_EQ(bad->status, 416);

  auto head = Client().Head("/files/movie.bin", WithToken());
  ASSERT_TRUE(head);
  EXPECT_EQ(head->status, 200);
  EXPECT_EQ(head->body, "");
  // HEAD must announce the full size although no body follows.
  EXPECT_EQ(head->get_header_value("Content-Length"), "200000");

  auto missing = Client().Get("/files/none.bin", WithToken());
  ASSERT_TRUE(missing);
  EXPECT_EQ(missing->status, 404);
}

TEST_F(BrowserBridgeTest, QuitAsksBeforeCloseAndShutsDownOnce) {
  EXPECT_EQ(startups_, 1);
  keep_open_ = true;
  bridge_->Quit();
  // The first request was declined (the sentinel: the close question has been asked and answered
  // "keep open"): the bridge still answers.
  ASSERT_TRUE(pelora::testing::Eventually([&] { return !keep_open_.load(); }));
  auto res = Client().Get(std::string(kBridgeScriptPath), WithToken());
  ASSERT_TRUE(res);
  EXPECT_EQ(res->status, 200);
  EXPECT_EQ(shutdowns_, 0);

  // The flag was cleared by the declined request, so this one is accepted. It comes through the
  // context, the other way to ask for the end.
  ctx_->Quit();
  runner_.join();
  EXPECT_TRUE(run_result_.has_value());
  EXPECT_EQ(shutdowns_, 1);
  // No result at all is expected here: the port no longer accepts connections.
  EXPECT_FALSE(Client().Get(std::string(kBridgeScriptPath), WithToken()));
  // The context outlives the window: events are dropped, nothing fails.
  ctx_->Emit("late", "null");
}

TEST_F(BrowserBridgeTest, ContextHasNoDialogsAndNeverMinimises) {
  EXPECT_FALSE(ctx_->IsMinimised());
  // These three return nothing to check; the test only needs them to be callable without a window.
  ctx_->Show();
  ctx_->Hide();
  ctx_->Unminimise();
  auto dir = ctx_->OpenDirectoryDialog("选择文件夹");
  ASSERT_FALSE(dir.has_value());
  EXPECT_EQ(dir.error().Text(), "dialogs are not available in the browser bridge");
  auto file = ctx_->OpenFileDialog("t", {{"Images", "*.png"}});
  ASSERT_FALSE(file.has_value());
  EXPECT_EQ(file.error().Text(), "dialogs are not available in the browser bridge");
  auto msg = ctx_->MessageDialog("info", "t", "m");
  ASSERT_FALSE(msg.has_value());
  EXPECT_EQ(msg.error().Text(), "dialogs are not available in the browser bridge");
}

TEST_F(BrowserBridgeTest, ServesTheEmbeddedFrontEnd) {
  // Whatever frontend/ held at build time is served byte for byte with its type; "/" is the index.
  for (const Asset& a : AllAssets()) {
    auto res = Client().Get(std::string(a.Path), WithToken());
    ASSERT_TRUE(res) << a.Path;
    EXPECT_EQ(res->status, 200) << a.Path;
    EXPECT_EQ(res->body, a.Data) << a.Path;
    EXPECT_EQ(res->get_header_value("Content-Type"), a.ContentType) << a.Path;
  }
  if (const Asset* index = FindAsset("/index.html")) {
    auto res = Client().Get("/", WithToken());
    ASSERT_TRUE(res);
    EXPECT_EQ(res->body, index->Data);
  }
}

TEST(AssetsTest, LookupAndContentTypes) {
  EXPECT_EQ(FindAsset("/no/such/file.js"), nullptr);
  // Pointers are compared, so both names must lead to the same entry; without an index all of them
  // are null and still equal.
  EXPECT_EQ(FindAsset("/"), FindAsset("/index.html"));
  EXPECT_EQ(FindAsset(""), FindAsset("/index.html"));
  auto all = AllAssets();
  for (size_t i = 0; i < all.size(); ++i) {
    // The lookup has to return the table's own entry, not a copy or an equal one.
    EXPECT_EQ(FindAsset(all[i].Path), &all[i]);
    if (i > 0) {
      // Strictly ascending paths also rule out duplicates.
      EXPECT_LT(all[i - 1].Path, all[i].Path);
    }
  }
  EXPECT_NE(BrowserBridgeScript().Data.find("window.pelora"), std::string_view::npos);
  EXPECT_EQ(FindAsset(kBridgeScriptPath), nullptr) << "the bridge script is never part of frontend/";

  // The extension is matched in any letter case, as App.JS shows. Only a dot in the last path
  // element counts, so /dir.v2/file has no extension and gets the general binary type, like an
  // unknown one.
  struct Case {
    const char* path;
    const char* want;
  } cases[] = {
      {"/index.html", "text/html; charset=utf-8"}, {"/a/App.JS", "text/javascript; charset=utf-8"},
      {"/s.css", "text/css; charset=utf-8"},      {"/logo.svg", "image/svg+xml"},
      {"/i.png", "image/png"},                     {"/f.woff2", "font/woff2"},
      {"/d.json", "application/json"},             {"/noext", "application/octet-stream"},
      {"/x.unknown", "application/octet-stream"},  {"/dir.v2/file", "application/octet-stream"},
  };
  for (const auto& c : cases) EXPECT_EQ(ContentTypeFor(c.path), c.want) << c.path;
}

// Saves and restores one environment variable around a test.
class EnvVar {
 public:
  // An unset variable leaves saved_ empty, which the destructor must tell from one set to an empty
  // string: the first is unset again, the second set to "".
  explicit EnvVar(const char* name) : name_(name) {
    if (const char* v = std::getenv(name)) saved_ = v;
  }
  ~EnvVar() {
    if (saved_) {
      ::setenv(name_, saved_->c_str(), 1);
    } else {
      ::unsetenv(name_);
    }
  }
  // Null removes the variable and "" sets it to empty; the table below uses both. The environment
  // belongs to the whole process, so no other thread should be reading it meanwhile.
  void Set(const char* v) {
    if (v) {
      ::setenv(name_, v, 1);
    } else {
      ::unsetenv(name_);
    }
  }

 private:
  // Only the pointer is kept, so the name must outlive this object; string literals do.
  const char* name_;
  std::optional<std::string> saved_;
};

TEST(ChooseBackendTest, SettingWinsElseTheDisplayDecides) {
  EnvVar shell("PELORA_SHELL"), display("DISPLAY"), wayland("WAYLAND_DISPLAY");
  // A known setting wins even against the display, in any letter case. Without one, a non-empty
  // DISPLAY or WAYLAND_DISPLAY means WebKit; empty values count as no display.
  struct Case {
    const char* shell;
    const char* display;
    const char* wayland;
    Backend want;
  } cases[] = {
      {"browser", ":0", nullptr, Backend::kBrowser},
      {"BROWSER", ":0", nullptr, Backend::kBrowser},
      {"webkit", nullptr, nullptr, Backend::kWebKit},
      {nullptr, ":99", nullptr, Backend::kWebKit},
      {nullptr, nullptr, "wayland-0", Backend::kWebKit},
      {nullptr, nullptr, nullptr, Backend::kBrowser},
      {nullptr, "", "", Backend::kBrowser},
      {"something-else", nullptr, nullptr, Backend::kBrowser},
  };
  for (const auto& c : cases) {
    // All three are set anew for every case, so nothing is left over from the previous row or from
    // the machine running the test.
    shell.Set(c.shell);
    display.Set(c.display);
    wayland.Set(c.wayland);
    EXPECT_EQ(ChooseBackend(), c.want) << (c.shell ? c.shell : "-") << " " << (c.display ? c.display : "-");
  }
}

}  // namespace
}  // namespace pelora::shell
