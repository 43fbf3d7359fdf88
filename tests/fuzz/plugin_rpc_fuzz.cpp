// A process plugin's standard output as the host reads it: the bytes go through a real RPCClient over
// pipes while one call waits, so the line splitter (with a small line cap, to reach the skipping of
// long lines), the reply decoder and the matching of replies to calls all see them. "$ID" in the
// input stands for the waiting call's id. Every line is also decoded on its own.
#include <fcntl.h>
#include <poll.h>
#include <unistd.h>

#include <cerrno>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string>
#include <string_view>
#include <thread>

#include "plugin/rpc_client.h"

namespace {

void must(bool ok, const char* what) {
  if (!ok) {
    std::perror(what);
    std::abort();
  }
}

// The request line the client wrote: its id sits between the first pair of quotes after "id":.
std::string readRequestID(int fd) {
  std::string got;
  char buf[4096];
  while (got.find('\n') == std::string::npos) {
    // The fuzzer's timer interrupts system calls now and then.
    pollfd p{fd, POLLIN, 0};
    const int ready = poll(&p, 1, 10000);
    if (ready < 0 && errno == EINTR) continue;
    must(ready == 1, "poll request");
    const ssize_t n = read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    must(n > 0, "read request");
    got.append(buf, static_cast<size_t>(n));
  }
  const size_t at = got.find("\"id\":\"");
  must(at != std::string::npos, "request id");
  const size_t from = at + 6;
  return got.substr(from, got.find('"', from) - from);
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::plugin;
  const std::string_view input(reinterpret_cast<const char*>(data), size);
  for (size_t from = 0; from <= input.size();) {
    const size_t nl = input.find('\n', from);
    const size_t end = nl == std::string_view::npos ? input.size() : nl;
    (void)DecodeRPCResponse(input.substr(from, end - from));
    from = end + 1;
  }

  int to_plugin[2], from_plugin[2];
  must(pipe2(to_plugin, O_CLOEXEC) == 0 && pipe2(from_plugin, O_CLOEXEC) == 0, "pipe");
  RPCClient::Options options;
  options.max_line = 512;
  auto client = RPCClient::NewRPCClient(to_plugin[1], from_plugin[0], options);
  std::thread call([&] { (void)client->CallWithTimeout("fuzz", std::string("{}"), std::chrono::seconds(20)); });
  const std::string id = readRequestID(to_plugin[0]);
  std::string out(input);
  for (size_t at = out.find("$ID"); at != std::string::npos; at = out.find("$ID", at + id.size())) {
    out.replace(at, 3, id);
  }
  // The reader drains the pipe as it goes, so a write larger than the pipe still completes.
  for (size_t done = 0; done < out.size();) {
    const ssize_t n = write(from_plugin[1], out.data() + done, out.size() - done);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    done += static_cast<size_t>(n);
  }
  close(from_plugin[1]);
  call.join();
  client.reset();
  close(to_plugin[0]);
  return 0;
}
