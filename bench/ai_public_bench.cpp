// ai_public_bench: what the AI services for plugins cost.
//   - cloud OCR of a 10 MiB image sent to tools/fake_provider on loopback: read, base64, body and
//     round trip, p50 over 10 runs, after the fake has been warmed up; the body's building alone; the
//     peak resident set a call adds (a child process measures one call against its own baseline);
//   - floors in the same run: a POST of the prebuilt body through the same HTTP client, and
//     `base64 -w0` of the file;
//   - AISummarize through the real plugin RPC client and server with a handler that answers at once:
//     p50 and p99 over 5,000 calls, and the threads of the process before and after.
#include <poll.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <random>
#include <vector>

#include <fmt/format.h>

#include "documents/ocr/cloud_ocr.h"
#include "foundation/http/client.h"
#include "platform/spawn.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"

namespace fs = std::filesystem;
using namespace pelora;

namespace {

// Writes a random image file, starts a child server on loopback, and in ten rounds times the body
// build, the whole OCR call, a bare POST and a shell base64 one after another, so all four meet
// the same conditions. The program then starts itself once more with --rss, and that child sends
// its single call to the same server, which therefore has to stay up until the child's output has
// been read. Only then is the server stopped and the plugin RPC pair set up, with Host handing out
// the handler that answers the timed calls. Samples are collected in vectors and reduced by pct.
constexpr size_t kImage = 10u << 20;

double msSince(std::chrono::steady_clock::time_point t) {
  return std::chrono::duration<double, std::milli>(std::chrono::steady_clock::now() - t).count();
}

// Sorts its own copy, so the caller's samples keep their order. The index is p times the count,
// rounded down and capped at the last element: 10 samples at 0.5 give index 5, the sixth smallest,
// and 5,000 at 0.99 give index 4950. Needs at least one sample.
double pct(std::vector<double> v, double p) {
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

// The key must include the colon, because atol starts right behind it, skips the blanks and stops
// at the unit: "VmHWM:   1234 kB" gives 1234. -1 means that no line starts with the key.
long statusKB(const char* key) {
  std::ifstream in("/proc/self/status");
  std::string line;
  while (std::getline(in, line))
    if (line.starts_with(key)) return std::atol(line.c_str() + std::strlen(key));
  return -1;
}

// Linux keeps one directory per live thread under /proc/self/task, so the number of entries is the
// number of threads.
size_t threads() {
  size_t n = 0;
  for ([[maybe_unused]] const auto& e : fs::directory_iterator("/proc/self/task")) ++n;
  return n;
}

struct Provider {
  platform::ChildProcess child;
  int port = 0;
};

// Returns nullopt only when the spawn fails. A child that ends or stays silent before printing a
// number yields port 0, which main has to reject as well.
std::optional<Provider> startProvider() {
  platform::SpawnOptions o;
  o.argv = {FAKE_PROVIDER_PATH, "--mode", "fixed", "--content", "识别的文字"};
  o.pipe_stdin = true;
  o.pipe_stdout = true;
  auto child = platform::Spawn(o);
  if (!child) return std::nullopt;
  std::string line;
  char c = 0;
  // Reads one byte at a time so that nothing behind the newline is taken from the pipe. The 20
  // seconds limit the wait for each byte, not for the whole line.
  while (line.find('\n') == std::string::npos) {
    pollfd p{child->stdout_fd(), POLLIN, 0};
    if (::poll(&p, 1, 20000) <= 0 || ::read(child->stdout_fd(), &c, 1) != 1) break;
    line += c;
  }
  // The port is the number after the first space, so "x 8080" gives 8080. Without a space, npos +
  // 1 wraps to 0 and the whole line is parsed; an empty line gives 0.
  Provider p{std::move(*child), std::atoi(line.substr(line.find(' ') + 1).c_str())};
  return p;
}

documents::OCRModelConfig settings(int port) {
  return {"bench", "sk-bench", fmt::format("http://127.0.0.1:{}/v1", port), "vision"};
}

// One call in a fresh process: the peak resident set it adds over the process's own baseline.
int rssMode(int port, const std::string& image) {
  // VmHWM is a high-water mark, so the difference shows only how far the call pushed the peak
  // beyond the earlier one. In a process that had already used much memory the call could vanish
  // below the old peak.
  const long before = statusKB("VmHWM:");
  auto r = documents::cloudOCRRecognize(settings(port), image, seconds(60));
  const long after = statusKB("VmHWM:");
  // The printed number is the parent's only sign of failure, since the exit code is 0 either way.
  fmt::print("{}\n", r ? after - before : -1);
  return 0;
}

class Instant final : public plugin::AIPublicHandler {
 public:
  Result<std::string> Classify(const Context&, const std::string&, const std::vector<std::string>& c) override {
    // Relies on the caller passing at least one category, as front() of an empty vector is
    // undefined.
    return c.front();
  }
  Result<plugin::AIEmbedding> Embed(const Context&, const std::vector<std::string>&) override {
    return plugin::AIEmbedding{};
  }
  Result<std::vector<std::string>> ExtractTags(const Context&, const std::string&, int) override {
    return std::vector<std::string>{};
  }
  Result<std::string> OCRImage(const Context&, const std::string&) override { return std::string(); }
  Result<std::string> OCRImageLocal(const Context&, const std::string&) override { return std::string(); }
  // The cut counts bytes: the timed text of 400 letters comes back as 12 letters, and the warm-up
  // text, four characters of three bytes each, comes back whole.
  Result<std::string> Summarize(const Context&, const std::string& text, int) override { return text.substr(0, 12); }
};

// The least a host can offer: optional answers are nullopt, the file iteration succeeds without
// calling back, and only AIHandler returns something that does work.
class Host final : public plugin_services::ParentRPCHost {
 public:
  Status IterateAllFileInfo(const std::function<Status(const foundation::FileInfo&)>&) override { return Ok(); }
  std::optional<Result<std::vector<std::string>>> SearchHistory(int) override { return std::nullopt; }
  std::optional<std::vector<plugin_services::HotFileItem>> HotFiles(int64_t, double) override { return std::nullopt; }
  std::optional<plugin_services::PluginConfigView> PluginConfig() override { return std::nullopt; }
  std::string TriggerHookContext(const Context&, std::string_view, std::string_view) override { return "{}"; }
  std::optional<bool> RequestMainUI(std::string_view, std::string_view) override { return std::nullopt; }
  std::shared_ptr<foundation::Logger> HostLogger() override { return nullptr; }
  std::shared_ptr<plugin::AIPublicHandler> AIHandler() override { return handler; }
  // Created once with the host and shared, so AIHandler costs no more than a pointer copy per
  // call.
  std::shared_ptr<plugin::AIPublicHandler> handler = std::make_shared<Instant>();
};

}  // namespace

int main(int argc, char** argv) {
  // Comes before any set-up, so the measuring child neither writes an image nor starts a provider
  // of its own; it uses the port and path it was given.
  if (argc == 4 && std::string(argv[1]) == "--rss") return rssMode(std::atoi(argv[2]), argv[3]);
  const fs::path dir = fs::temp_directory_path() / fmt::format("ai_public_bench-{}", ::getpid());
  fs::create_directories(dir);
  const std::string image = (dir / "image.png").string();
  {
    // The fixed seed gives the same bytes on every run, so figures from different runs describe
    // the same input.
    std::mt19937_64 rng(42);
    std::string bytes(kImage, '\0');
    for (auto& b : bytes) b = static_cast<char>(rng());
    // The stream is a temporary, destroyed at the end of the statement, so the file is flushed and
    // closed before anything reads it.
    std::ofstream(image, std::ios::binary) << bytes;
  }
  auto provider = startProvider();
  if (!provider || provider->port <= 0) {
    fmt::print(stderr, "fake_provider did not start\n");
    return 0;
  }
  const auto cfg = settings(provider->port);

  std::vector<double> ocr, post, b64;
  // Serves twice: as the payload of the floor POST and as the reference that each body built from
  // the file is compared with.
  const std::string body = [&] {
    std::ifstream in(image, std::ios::binary);
    std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
    return documents::cloudOCRBody(cfg.Model, bytes);
  }();
  foundation::HttpClientOptions co;
  co.timeout = seconds(60);
  co.max_redirects = 0;
  const foundation::HttpClient client(co);
  // The fake's first requests of this size are much slower than the later ones (its memory for a
  // 13 MiB body is fresh until its allocator keeps it), so neither figure below waits for that.
  for (int i = 0; i < 8; ++i) {
    foundation::HttpRequest req;
    req.method = "POST";
    req.url = documents::cloudOCRURL(cfg.BaseURL);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
    req.body = body;
    (void)client.Fetch(req, 4u << 20);
  }
  std::vector<double> build;
  for (int i = 0; i < 10; ++i) {
    auto t = std::chrono::steady_clock::now();
    auto built = documents::cloudOCRBodyFromFile(cfg.Model, image);
    build.push_back(msSince(t));
    // The comparison runs after the sample is taken, so it adds nothing to the build figure.
    if (!built || *built != body) fmt::print(stderr, "the body built from the file differs from the prebuilt one\n");

    t = std::chrono::steady_clock::now();
    auto r = documents::cloudOCRRecognize(cfg, image, seconds(60));
    ocr.push_back(msSince(t));
    if (!r) fmt::print(stderr, "cloud OCR failed: {}\n", r.error().Text());

    foundation::HttpRequest req;
    req.method = "POST";
    req.url = documents::cloudOCRURL(cfg.BaseURL);
    req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer sk-bench"}};
    // Copied before the clock starts. Base64 turns 10,485,760 bytes into 13,981,016, and copying
    // that much would otherwise count as part of the round trip.
    req.body = body;
    t = std::chrono::steady_clock::now();
    (void)client.Fetch(req, 4u << 20);
    post.push_back(msSince(t));

    platform::SpawnOptions so;
    // This floor includes starting the shell and base64 itself, not just the encoding.
    so.argv = {"/bin/sh", "-c", "base64 -w0 '" + image + "' > /dev/null"};
    t = std::chrono::steady_clock::now();
    if (auto child = platform::Spawn(so)) (void)child->Wait();
    b64.push_back(msSince(t));
  }
  fmt::print("cloud_ocr_10mib_p50: {:.1f} ms\n", pct(ocr, 0.5));
  fmt::print("cloud_ocr_10mib_body_from_file_p50: {:.1f} ms\n", pct(build, 0.5));
  fmt::print("floor_post_prebuilt_body_p50: {:.1f} ms\n", pct(post, 0.5));
  fmt::print("floor_base64_w0_p50: {:.1f} ms\n", pct(b64, 0.5));
  {
    platform::SpawnOptions so;
    so.argv = {"/proc/self/exe", "--rss", std::to_string(provider->port), image};
    // Resolves the link here, where /proc/self still means this process, and passes on the real
    // path of the running executable.
    so.argv[0] = fs::read_symlink("/proc/self/exe").string();
    so.pipe_stdout = true;
    if (auto child = platform::Spawn(so)) {
      std::string out;
      char buf[64];
      ssize_t n;
      while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
      (void)child->Wait();
      // The child reports KiB and this converts to MiB. The ratio below divides by the image's 10
      // MiB, so 25 MiB of added peak prints as 2.50 x.
      const double added = static_cast<double>(std::atol(out.c_str())) / 1024.0;
      fmt::print("cloud_ocr_10mib_added_peak_rss: {:.1f} MiB\n", added);
      fmt::print("cloud_ocr_10mib_added_peak_rss_per_image: {:.2f} x\n", added / 10.0);
    }
  }
  // The pipe is closed before the wait, so the provider sees end of input while this process
  // blocks on its exit.
  provider->child.CloseStdin();
  (void)provider->child.Wait();

  auto host = std::make_shared<Host>();
  // The result is dereferenced unchecked here and for the client below, so both must succeed for
  // the rest to run.
  auto server = std::move(*plugin_services::ParentRPCServer::NewParentRPCServer(host));
  auto rpc = *plugin_services::ParentRPCClient::NewParentRPCClient(server->Addr(), server->NewTokenForPlugin("bench"));
  // Untimed calls come first, and the thread count is taken after them, so threads that the
  // warm-up starts belong to the "before" figure.
  for (int i = 0; i < 200; ++i) (void)rpc->AISummarize("预热文本", 0);
  const size_t before = threads();
  std::vector<double> calls;
  const std::string text(400, 'a');
  for (int i = 0; i < 5000; ++i) {
    auto t = std::chrono::steady_clock::now();
    (void)rpc->AISummarize(text, 0);
    calls.push_back(msSince(t));
  }
  const size_t after = threads();
  fmt::print("ai_summarize_instant_p50: {:.3f} ms\n", pct(calls, 0.5));
  fmt::print("ai_summarize_instant_p99: {:.3f} ms\n", pct(calls, 0.99));
  fmt::print("ai_summarize_threads_before: {}\n", before);
  fmt::print("ai_summarize_threads_after: {}\n", after);
  // The client goes first, while the server it is connected to still exists.
  rpc->Close();
  server.reset();
  fs::remove_all(dir);
  return 0;
}
