// The host side of a process plugin's JSON-lines channel: requests go to the plugin's standard input
// one per line, {"id":"rpc_<n>","method":…,"params":…,"proto":1}, and replies come back on its
// standard output, one per line, matched to their callers by "id". Many calls may be in flight;
// each has a budget and follows its caller's cancellation, and an abandoned call sends the plugin
// a "cancel" line. When the plugin's output ends every waiting call fails at once.
//
// Reply lines longer than the cap (64 MiB unless set) are skipped up to their line feed without ever
// being held whole, with a warning, so a runaway plugin cannot exhaust the host's memory. Writes to
// a plugin that has gone fail with "write request: …" (a broken pipe never signals the host).
//
// Threads: one reader thread per client, owned by it and joined on destruction. Safe for concurrent
// use.
#pragma once

#include <atomic>
#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <thread>

#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::plugin {

// One reply line. `Result` is the "result" value as compact JSON text ("" when absent).
struct RPCResponse {
  std::string ID;
  std::string Result;
  std::string Error;
  int64_t Code = 0;
  std::string Message;
  int64_t Proto = 0;
};

// Decodes one reply line; an error for anything that is not a whole reply object of the right types.
Result<RPCResponse> DecodeRPCResponse(std::string_view line);

// "500ms", "2s", "30s", "2m0s": a duration as the budget texts print it.
std::string FormatBudget(Duration d);

class RPCClient {
 public:
  struct Options {
    size_t max_line = 64u << 20;  // longer reply lines are skipped
    Clock* clock = nullptr;       // budgets; the real clock when null
    std::shared_ptr<foundation::Logger> logger;
  };

  // Takes ownership of both descriptors and starts the reader thread.
  static std::shared_ptr<RPCClient> NewRPCClient(int stdin_fd, int stdout_fd, Options options);
  RPCClient(int stdin_fd, int stdout_fd, Options options);
  // Closes the channel and joins the reader thread.
  ~RPCClient();
  RPCClient(const RPCClient&) = delete;
  RPCClient& operator=(const RPCClient&) = delete;

  // `params_json` is the parameters as JSON text; nullopt leaves "params" out. A budget of zero or
  // less means no limit. Errors: "plugin connection closed (method: m)", "rpc call canceled before
  // send (method: m): …", "write request: …" (among them "write request: plugin is not reading its
  // input" when the pipe stays full past the budget), "rpc error: <text>" (the reply's non-empty "error"),
  // "plugin connection closed: …" (the output ended while waiting), "rpc client closed", "rpc call
  // canceled (method: m): …", "rpc call timeout after 500ms (method: m)".
  Result<RPCResponse> CallContext(const Context& ctx, std::string_view method,
                                  const std::optional<std::string>& params_json, Duration budget);
  Result<RPCResponse> CallWithTimeout(std::string_view method, const std::optional<std::string>& params_json,
                                      Duration budget) {
    return CallContext(Context::Background(), method, params_json, budget);
  }
  Result<RPCResponse> Call(std::string_view method, const std::optional<std::string>& params_json) {
    return CallWithTimeout(method, params_json, seconds(30));
  }

  // Fails every waiting call with "rpc client closed" and closes the plugin's standard input (its
  // signal to end); answers the error of that close.
  Status Close();
  // True once the channel is closed (by Close or by the end of the plugin's output).
  bool Closed() const;

 private:
  struct Slot;
  void readLoop();
  void deliver(std::string_view line);
  void markClosed(const Error& why);
  // Writes one whole line, waiting for room in the pipe at most `budget` (none when zero or less) and
  // not past the end of `ctx`. A line cut by that wait closes the plugin's input.
  Status writeLine(const std::string& line, Duration budget, const Context& ctx);
  void sendCancel(const std::string& id);

  Options options_;
  Clock& clock_;
  int stdin_fd_;
  int stdout_fd_;
  int wake_[2] = {-1, -1};  // wakes the reader on destruction

  std::timed_mutex write_mu_;  // keeps each line whole; guards stdin_fd_ closing

  mutable pelora::Mutex pending_mu_;
  std::map<std::string, std::shared_ptr<Slot>, std::less<>> pending_ GUARDED_BY(pending_mu_);
  bool closed_ GUARDED_BY(pending_mu_) = false;
  std::optional<Error> close_error_ GUARDED_BY(pending_mu_);

  std::thread reader_;
};

}  // namespace pelora::plugin
