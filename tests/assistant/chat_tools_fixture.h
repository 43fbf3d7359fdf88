// The stand-ins behind the loop tests: a scripted "/chat/tools" server on loopback (the plugin's
// endpoint), a plugin host that reaches it over real HTTP (as the plugin manager does) and answers
// hooks through the shared scripted host, and a tool set whose answers the test scripts.
#pragma once

#include <atomic>
#include <condition_variable>
#include <deque>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/ports/plugin_host.h"
#include "foundation/http/client.h"
#include "support/fake_plugin_host.h"

namespace pelora::testing {

// A reply of the scripted endpoint.
struct ChatReply {
  // The server sends the status and body as they are, so a test can script failures and malformed
  // JSON as well.
  int status = 200;
  std::string body;
};

// {"code":0,"reply":...,"finish_reason":"stop"}
inline std::string StopReply(const std::string& reply) {
  return nlohmann::json{{"code", 0}, {"reply", reply}, {"finish_reason", "stop"}}.dump();
}
// One call: {"id","type","function":{"name","arguments"}}; `type` null leaves the key out.
inline nlohmann::json Call(const std::string& id, const std::string& name, const std::string& args,
                           const char* type = "function") {
  // The arguments are a string holding JSON text, not a nested object, so a test can also pass
  // text that does not parse.
  nlohmann::json c{{"id", id}, {"function", {{"name", name}, {"arguments", args}}}};
  if (type) c["type"] = type;
  return c;
}
// `calls` should be a JSON array of Call() values. The reasoning key is left out when empty, so
// replies with and without it can both be tested.
inline std::string CallsReply(const nlohmann::json& calls, const std::string& reasoning = "") {
  nlohmann::json j{{"code", 0}, {"reply", ""}, {"finish_reason", "tool_calls"}, {"tool_calls", calls}};
  if (!reasoning.empty()) j["reasoning_content"] = reasoning;
  return j.dump();
}

// Each request with the right token is recorded and then answered from the first source that has
// something: the queue filled by Then(), the function set by Always(), or a default reply. The
// handler runs on the server's threads while the test runs on its own, so the script and the
// record are shared under one mutex.
class ChatToolsServer {
 public:
  explicit ChatToolsServer(std::string token = "tok-123") : token_(std::move(token)) {
    server_.Post("/chat/tools", [this](const httplib::Request& req, httplib::Response& res) {
      ChatReply reply;
      {
        // The lock is held while the Always() function runs. That function must not call Then(),
        // Always(), Requests() or RawRequests() on this server, because the mutex is not recursive
        // and the call would deadlock.
        std::lock_guard lk(mu_);
        // A request with the wrong token is neither recorded nor allowed to use up a scripted
        // reply, so the counts in the tests cover accepted requests only.
        if (req.get_header_value("X-Auth-Token") != token_) {
          res.status = 401;
          res.set_content("bad token", "text/plain");
          return;
        }
        // Recorded before the reply is chosen, so requests answered with an error status count
        // too.
        requests_.push_back(req.body);
        if (!queue_.empty()) {
          reply = std::move(queue_.front());
          queue_.pop_front();
        } else if (fn_) {
          reply = fn_(req.body);
        } else {
          reply = {200, StopReply("默认回答")};
        }
      }
      res.status = reply.status;
      res.set_content(reply.body, "application/json");
    });
    // Binding happens before the thread starts, so the port is known once the constructor returns
    // and parallel test runs do not compete for a fixed one.
    port_ = server_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { server_.listen_after_bind(); });
    // stop() is lost on a server that has not begun to listen.
    while (!server_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  // stop() makes the listening call return, and only then can the join finish. The thread uses
  // this object, so it has to end before the members go.
  ~ChatToolsServer() {
    server_.stop();
    thread_.join();
  }
  int port() const { return port_; }
  const std::string& token() const { return token_; }
  // Replies are used once each, in the order they were added.
  void Then(ChatReply r) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(r));
  }
  void Then(std::string body) { Then(ChatReply{200, std::move(body)}); }
  // Takes effect only when the queue is empty, so a test can script the first replies with Then()
  // and leave the rest to this function.
  void Always(std::function<ChatReply(const std::string& body)> fn) {
    std::lock_guard lk(mu_);
    fn_ = std::move(fn);
  }
  // Parsing throws if a body is not JSON; RawRequests() returns the bytes as received.
  std::vector<nlohmann::json> Requests() {
    std::lock_guard lk(mu_);
    std::vector<nlohmann::json> out;
    for (const auto& b : requests_) out.push_back(nlohmann::json::parse(b));
    return out;
  }
  std::vector<std::string> RawRequests() {
    std::lock_guard lk(mu_);
    return requests_;
  }

 private:
  httplib::Server server_;
  std::thread thread_;
  int port_ = 0;
  std::string token_;
  std::mutex mu_;
  std::deque<ChatReply> queue_;
  std::function<ChatReply(const std::string&)> fn_;
  std::vector<std::string> requests_;
};

// The plugin host of the tests: hooks through the shared scripted host, "/chat/tools" over HTTP to
// the scripted server with the rules the plugin manager follows (token header, 16 MiB reply limit,
// 4 KiB of a failing body quoted).
class LoopbackPluginHost final : public assistant::PluginHost {
 public:
  // The hooks are held by reference and must outlive this host, while the token is a copy.
  LoopbackPluginHost(FakePluginHost& hooks, int port, std::string token)
      : hooks_(hooks), port_(port), token_(std::move(token)) {}

  bool HasHooks(std::string_view event) override { return hooks_.HasHooks(event); }
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    return hooks_.TriggerHookContext(ctx, event, body);
  }
  Result<std::string> CallPluginHTTPChatToolsContext(const Context& ctx, std::string_view plugin_id,
                                                     std::string_view body) override {
    // Any other plugin id fails here without touching the network.
    if (plugin_id != "vector") return Failf("plugin {} not found: plugin not registered", plugin_id);
    // The context is looked at only here, before anything is sent; Fetch does not receive it.
    if (auto st = ctx.Err(); !st) return Fail(Wrap(st.error(), "chat/tools request"));
    foundation::HttpClient client(foundation::HttpClientOptions{seconds(180)});
    foundation::HttpRequest req;
    req.method = "POST";
    req.url = fmt::format("http://127.0.0.1:{}/chat/tools", port_);
    req.headers = {{"Content-Type", "application/json"}, {"X-Auth-Token", token_}};
    req.body = std::string(body);
    auto res = client.Fetch(req, assistant::kChatToolsReplyLimit);
    if (!res) return Fail(Wrap(res.error(), "chat/tools request"));
    // A cut reply is an error, as half a JSON document would only fail later with a less clear
    // message. This comes before the status check, so an oversized error page is reported by its
    // size.
    if (res->truncated) return Fail("read chat/tools response: reply larger than 16 MiB");
    if (res->status != 200) {
      // substr stops at the end of a shorter body, so a ten-byte message is quoted whole.
      std::string quoted = res->body.substr(0, 4096);
      return Failf("chat/tools http status {}: {}", res->status, quoted);
    }
    return std::move(res->body);
  }

 private:
  FakePluginHost& hooks_;
  int port_;
  std::string token_;
};

// A tool set whose results the test scripts per tool name; records every call in order.
class ScriptedTools final : public assistant::ToolSet {
 public:
  struct Run {
    std::string name;
    std::string args;
  };
  // All tools share an empty parameter schema. The list is fixed and independent of Set(), which
  // changes results only.
  std::vector<assistant::ToolDef> Definitions() override {
    std::vector<assistant::ToolDef> out;
    for (const char* n : {"search_files", "search_media", "read_file", "create_file", "delete_file",
                          "list_directory", "open_ui", "ask_user"}) {
      out.push_back({n, std::string("工具 ") + n, R"({"type":"object","properties":{}})"});
    }
    return out;
  }
  std::string Dispatch(const Context& ctx, std::string_view name, std::string_view args,
                       const assistant::StatusCallback&) override {
    // The function is copied under the lock and called after its release, so a scripted tool may
    // block, or call Set() and Runs() itself, without a deadlock.
    std::function<std::string(const Context&, std::string_view)> fn;
    {
      std::lock_guard lk(mu_);
      // The call is recorded before its function runs, so one that blocks or throws is still in
      // the list.
      runs_.push_back({std::string(name), std::string(args)});
      auto it = results_.find(std::string(name));
      if (it != results_.end()) fn = it->second;
    }
    if (fn) return fn(ctx, args);
    // A tool without a script answers with its own name, which lets a test see which call a result
    // belongs to.
    return "工具结果：" + std::string(name);
  }
  // A second Set() for the same name replaces the first, and calls already running finish with the
  // copy they took.
  void Set(const std::string& name, std::function<std::string(const Context&, std::string_view)> fn) {
    std::lock_guard lk(mu_);
    results_[name] = std::move(fn);
  }
  void Set(const std::string& name, std::string result) {
    Set(name, [result](const Context&, std::string_view) { return result; });
  }
  std::vector<Run> Runs() {
    std::lock_guard lk(mu_);
    return runs_;
  }

 private:
  // Guards both the scripts and the record of calls.
  std::mutex mu_;
  std::map<std::string, std::function<std::string(const Context&, std::string_view)>> results_;
  std::vector<Run> runs_;
};

}  // namespace pelora::testing
