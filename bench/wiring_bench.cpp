// wiring_bench: what the plugin half of the live file hooks costs the metadata writer's thread, and how
// long a change takes to be answered by the semantic plugin. 5,000 small text files are written at
// 500 per second; for each, the writer's share is the file write alone (floor) and the queueing for
// the plugins (added). The plugin is tools/test_plugin as "vector", answering at once, started by
// the real plugin host; queue-to-answer is the time from queueing a path to the plugin's answer to
// its "vector.sync" (the watcher's own batching comes on top in the program). Then the whole path as
// the user meets it: 500 files written into a watched folder at 50 per second, each timed from the
// end of its write to the plugin's answer through the watcher, the collector's 500 ms batch window,
// the metadata writer's synced store write and its after-write hook; the batch window is the floor
// (the first change of each batch waits all of it).
//
// Second half, the runtime library upgrader: a signed 50 MB package (one stored x86-64 ELF library)
// served by a loopback market; the upgrader's whole download (key, package, signature, extraction,
// header check) is timed, and its signature check and extraction on their own, beside `sha256sum`
// and `ziptool cat` of the same package and a bare loopback transfer of it in the same run (the
// median of 3 runs each).
#include <elf.h>
#include <stdlib.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "foundation/secrets/secrets.h"
#include "foundation/verify/package_verify.h"
#include "indexing/file_source/fs_collector.h"
#include "indexing/file_source/fs_watcher.h"
#include "indexing/file_source/metadata_writer.h"
#include "kernel/file_hooks.h"
#include "storage/database/db.h"
#include "storage/repository/index_repo.h"
#include "storage/repository/search_repo.h"
#include "kernel/lancedb_upgrader.h"
#include "plugin/manager.h"
#include "rand.h"

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

namespace {

// Times each "vector.sync" answer against the moment its path was queued.
class TimingHost final : public search::SearchHost {
 public:
  explicit TimingHost(std::shared_ptr<plugin::Manager> m) : m_(std::move(m)) {}
  // Stamps the moment a path is handed over. Call it before the step that can lead to the answer,
  // because an answer for a path with no stamp is ignored. Queueing the same path again overwrites
  // its earlier stamp.
  void Queued(const std::string& path) {
    std::lock_guard lk(mu_);
    queued_[path] = Steady::now();
  }
  // Returns a copy made under the lock, so the wait loops can poll its size while answers are
  // still being added.
  std::vector<double> Latencies() {
    std::lock_guard lk(mu_);
    return latencies_;
  }
  Result<search::PluginEntryView> GetPlugin(std::string_view id) override { return m_->GetPlugin(id); }
  bool IsPluginQuickAlive(std::string_view id) override { return m_->IsPluginQuickAlive(id); }
  bool IsPluginBusy(std::string_view id) override { return m_->IsPluginBusy(id); }
  bool HasHooks(std::string_view event) override { return m_->HasHooks(event); }
  // Forwards the call first and takes the time as soon as it returns. The lock is taken only
  // afterwards, so a slow plugin call does not hold up Queued(), which would spoil the pace of the
  // writing loop.
  std::string TriggerHookContext(const Context& ctx, std::string_view event, std::string_view body) override {
    std::string reply = m_->TriggerHookContext(ctx, event, body);
    const auto now = Steady::now();
    // Cuts the path out of the JSON text without parsing it, which needs "path" to be the last
    // field. The marker is 8 characters and the closing quote and brace are 2, hence the 10. For
    // {"path":"/a"}, at is 1 and the size 13, so substr(9, 2) gives /a. Escapes are not undone, so
    // the path must appear in the body exactly as it was queued.
    const auto at = body.rfind("\"path\":\"");
    if (at != std::string_view::npos) {
      const std::string path(body.substr(at + 8, body.size() - at - 10));
      std::lock_guard lk(mu_);
      if (auto it = queued_.find(path); it != queued_.end()) {
        latencies_.push_back(std::chrono::duration<double, std::milli>(now - it->second).count());
      }
    }
    return reply;
  }
  void SetSearching(bool s) override { m_->SetSearching(s); }
  std::vector<foundation::SearchItem> AggregateSearch(const Context& ctx, std::string_view q, int limit) override {
    return m_->AggregateSearch(ctx, q, limit);
  }
  Status ActivateAppItem(std::string_view a, std::string_view b, std::string_view c) override {
    return m_->ActivateAppItem(a, b, c);
  }

 private:
  std::shared_ptr<plugin::Manager> m_;
  // Guards queued_ and latencies_, which the writing loop and the hook calls may use from
  // different threads.
  std::mutex mu_;
  std::map<std::string, Steady::time_point> queued_;
  std::vector<double> latencies_;
};

// Takes the element at index p * n of the sorted values, capped at the last one. With 5,000
// values, p = 0.50 reads index 2500, and p = 1.0 would read 5000 but is capped to 4999, the
// maximum. The vector is passed by value, so sorting leaves the caller's order alone; an empty one
// gives 0.
double Pct(std::vector<double> v, double p) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[std::min(v.size() - 1, static_cast<size_t>(p * static_cast<double>(v.size())))];
}

double SecondsSince(Steady::time_point t0) { return std::chrono::duration<double>(Steady::now() - t0).count(); }

// Three runs give the element at index 1; an even count would give the upper of the two middle
// values. A -1 from TimeCommand sorts to the front, so one failed run of three still leaves a real
// time, while two failures show as -1.
double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v.empty() ? 0 : v[v.size() / 2];
}

// Wall time of a shell command whose output is discarded; negative when it failed.
double TimeCommand(const std::string& cmd) {
  const auto t0 = Steady::now();
  // The time includes starting the shell and waiting for the command to end. Only standard output
  // is discarded, so error messages still reach the terminal.
  const int rc = std::system((cmd + " > /dev/null").c_str());
  const double s = SecondsSince(t0);
  return rc == 0 ? s : -1;
}

// The root must already exist. mkdtemp replaces the six X characters in place, which is why it
// gets the string's own writable buffer. An empty string means that the folder could not be made.
std::string MakeTempDir(const fs::path& root) {
  std::string t = (root / "work_XXXXXX").string();
  if (::mkdtemp(t.data()) == nullptr) return "";
  return t;
}

// Builds, signs and serves the package within this process, then measures each step three times. A
// failed step is counted and the remaining runs go on; one failure is enough for a return value of
// 1. The caller removes the root folder, also after an early return.
int UpgraderBench(const fs::path& root) {
  constexpr size_t kLibrary = 50'000'000;
  fs::create_directories(root);
  // The library: an ELF header, then bytes that do not compress (stored in the zip anyway).
  std::string lib(kLibrary, '\0');
  bench::Rand r{42};
  // Fills eight bytes per step, and 50,000,000 divides evenly by 8, so no tail is left as zeros.
  // The starting value is fixed, which keeps the content the same from one run of the benchmark to
  // the next.
  for (size_t i = 0; i + 8 <= lib.size(); i += 8) {
    const uint64_t v = r.next();
    std::memcpy(lib.data() + i, &v, 8);
  }
  // Header fields not set below stay zero. The header has to be copied in after the random fill,
  // which would otherwise overwrite it.
  Elf64_Ehdr h{};
  std::memcpy(h.e_ident, ELFMAG, SELFMAG);
  h.e_ident[EI_CLASS] = ELFCLASS64;
  h.e_ident[EI_DATA] = ELFDATA2LSB;
  h.e_ident[EI_VERSION] = EV_CURRENT;
  h.e_type = ET_DYN;
  h.e_machine = EM_X86_64;
  std::memcpy(lib.data(), &h, sizeof h);

  const std::string package_path = (root / "package.zip").string();
  {
    int err = 0;
    zip_t* za = zip_open(package_path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
    // The final 0 tells libzip not to take ownership of the buffer. It is not copied either, so
    // lib must stay unchanged until zip_close has read it.
    zip_source_t* src = zip_source_buffer(za, lib.data(), lib.size(), 0);
    const zip_int64_t idx = zip_file_add(za, "linux-x64/lancedb_go.so", src, ZIP_FL_ENC_RAW);
    // Storing without compression means that the extraction time below contains no decompression
    // work.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    // The archive is written to disk only here; the calls above just describe it.
    if (zip_close(za) != 0) {
      fmt::print(stderr, "zip_close failed\n");
      return 1;
    }
  }
  lib.clear();
  // clear() keeps the capacity, so this asks for the 50 MB to be given back before the package is
  // loaded into memory.
  lib.shrink_to_fit();
  std::string package;
  {
    std::ifstream in(package_path, std::ios::binary);
    package.assign(std::istreambuf_iterator<char>(in), {});
  }

  // A new key pair for each run of the program, so no key has to be kept on disk.
  EVP_PKEY* pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
  // An Ed25519 signature is 64 bytes long. sig_len goes in as the room available and comes back as
  // the length written.
  std::string sig(64, '\0');
  size_t sig_len = sig.size();
  EVP_MD_CTX* mctx = EVP_MD_CTX_new();
  // Ed25519 does its own hashing, so the digest argument must be null, and the whole message has
  // to be signed in one call. This is why the package is held in memory.
  EVP_DigestSignInit(mctx, nullptr, nullptr, nullptr, pkey);
  EVP_DigestSign(mctx, reinterpret_cast<unsigned char*>(sig.data()), &sig_len,
                 reinterpret_cast<const unsigned char*>(package.data()), package.size());
  EVP_MD_CTX_free(mctx);
  BIO* bio = BIO_new(BIO_s_mem());
  PEM_write_bio_PUBKEY(bio, pkey);
  char* pem_data = nullptr;
  // The pointer leads into memory owned by the BIO, so the text is copied into pem before
  // BIO_free.
  const long pem_len = BIO_get_mem_data(bio, &pem_data);
  const std::string pem(pem_data, static_cast<size_t>(pem_len));
  BIO_free(bio);
  EVP_PKEY_free(pkey);
  auto key = foundation::ParseEd25519PublicKeyPEM(pem);
  if (!key) {
    fmt::print(stderr, "key: {}\n", key.error().Text());
    return 1;
  }
  // The header carries the base64 form, while the direct check further down takes the raw bytes in
  // sig.
  const std::string signature = foundation::EncodeBase64(sig);

  httplib::Server srv;
  // The handlers hold pem, signature and package by reference, so these must live until the server
  // thread has been joined.
  srv.Get("/api/plugins/public-key", [&](const httplib::Request&, httplib::Response& res) {
    nlohmann::json body = {{"success", true}, {"data", {{"algorithm", "Ed25519"}, {"publicKey", pem}, {"fingerprint", "fp"}}}};
    res.set_content(body.dump(), "application/json");
  });
  srv.Get("/api/deps/lancedb-go-linux-x64", [&](const httplib::Request&, httplib::Response& res) {
    res.set_header("X-Plugin-Signature", signature);
    res.set_content(package, "application/zip");
  });
  // Binding before the thread starts makes the port known here, in time for the config file and
  // the request URLs.
  const int port = srv.bind_to_any_port("127.0.0.1");
  std::thread server([&] { srv.listen_after_bind(); });
  while (!srv.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));

  const std::string config_path = (root / "app_config.json").string();
  // The temporary stream closes at the end of this statement, so the file is complete before
  // Load() reads it. The address and the key fingerprint belong to this run's server and key.
  std::ofstream(config_path) << nlohmann::json{{"version", 1},
                                               {"marketplace_url", fmt::format("http://127.0.0.1:{}", port)},
                                               {"marketplace_key_fingerprint", foundation::KeyFingerprint(*key)},
                                               {"plugins", nlohmann::json::object()},
                                               {"api_keys", nlohmann::json::object()}}
                                    .dump();
  auto config = foundation::AppConfigManager::NewAppConfigManager(config_path, nullptr);
  (void)config->Load();
  auto logger = foundation::Logger::NewLoggerWithDir((root / "logs").string());
  kernel::LanceDBUpgraderOptions options;
  options.temp_root = root.string();
  kernel::LanceDBUpgrader upgrader(nullptr, config, RealClock(), logger, options);

  std::vector<double> total, signature_s, extraction, transfer, sha, ziptool;
  int failures = 0;
  for (int run = 0; run < 3; ++run) {
    // Each run gets an empty folder, and making and removing it stays outside the timed part.
    const std::string work = MakeTempDir(root);
    auto t0 = Steady::now();
    auto got = upgrader.Download(Context::Background(), work);
    // The time is kept even when the download failed, so the medians are meaningful only if
    // upgrader_failures is 0.
    total.push_back(SecondsSince(t0));
    if (!got) {
      fmt::print(stderr, "download: {}\n", got.error().Text());
      ++failures;
    }
    fs::remove_all(work);

    t0 = Steady::now();
    auto check = foundation::CheckSignedFile(*key, package_path, sig, 2147483648ULL, false);
    signature_s.push_back(SecondsSince(t0));
    // Two things can go wrong: the check could not be carried out, or it ran and found the
    // signature invalid. Both count as a failure.
    if (!check || !check->signature_valid) ++failures;

    const std::string work2 = MakeTempDir(root);
    t0 = Steady::now();
    auto lib_path = upgrader.ExtractLibrary(package_path, work2);
    extraction.push_back(SecondsSince(t0));
    if (!lib_path) {
      fmt::print(stderr, "extract: {}\n", lib_path.error().Text());
      ++failures;
    }
    fs::remove_all(work2);

    {
      foundation::HttpClient http;
      foundation::HttpRequest req;
      req.url = fmt::format("http://127.0.0.1:{}/api/deps/lancedb-go-linux-x64", port);
      t0 = Steady::now();
      // Both callbacks accept everything and drop it, so no disk write, hashing or signature check
      // enters this time.
      auto head = http.Do(req, [](const foundation::HttpResponseHead&) -> Status { return Ok(); },
                          [](std::string_view) -> Status { return Ok(); });
      transfer.push_back(SecondsSince(t0));
      if (!head) ++failures;
    }
    sha.push_back(TimeCommand("sha256sum " + package_path));
    // Index 0 is the library, the only entry in the package.
    ziptool.push_back(TimeCommand("ziptool " + package_path + " cat 0"));
  }
  // stop() makes listen_after_bind return, so the join can finish. Both must happen before the
  // strings used by the handlers go out of scope.
  srv.stop();
  server.join();

  fmt::print("upgrader_package_size: {:.1f} MB\n", static_cast<double>(package.size()) / 1e6);
  fmt::print("upgrader_download_total: {:.3f} s\n", Median(total));
  fmt::print("upgrader_signature_check: {:.3f} s\n", Median(signature_s));
  fmt::print("upgrader_extraction: {:.3f} s\n", Median(extraction));
  fmt::print("loopback_transfer_only: {:.3f} s\n", Median(transfer));
  fmt::print("sha256sum_package: {:.3f} s\n", Median(sha));
  fmt::print("ziptool_cat_package: {:.3f} s\n", Median(ziptool));
  fmt::print("upgrader_failures: {}\n", failures);
  return failures == 0 ? 0 : 1;
}

// Files written into a watched folder, each timed from its write to the plugin's "vector.sync" answer.
int WriteToPluginBench(const fs::path& root, const std::shared_ptr<plugin::Manager>& manager) {
  using namespace indexing;
  // The store and the logs live beside the watched folder, not in it, so that their own writes do
  // not raise change events.
  const fs::path watched = root / "watched", data = root / "data";
  fs::create_directories(watched);
  fs::create_directories(data);
  auto db = storage::DB::NewDB((data / "pebble.db").string());
  if (!db) {
    fmt::print(stderr, "open store: {}\n", db.error().Text());
    return 1;
  }
  std::shared_ptr<storage::DB> store(std::move(*db));
  auto logger = foundation::Logger::NewLoggerWithDir((data / "logs").string());
  // A separate host, so its samples cover only this part, while the running plugin is shared with
  // the caller.
  auto host = std::make_shared<TimingHost>(manager);
  auto sender = std::make_unique<kernel::FileHookSender>(host, kernel::FileHookSender::ExtractStatusFn{}, nullptr,
                                                         kernel::FileHookSender::Options{});
  auto writer = std::make_shared<MetadataWriter>(std::make_shared<storage::IndexRepo>(store),
                                                 std::make_shared<storage::SearchRepo>(store), logger,
                                                 std::make_shared<storage::IndexGeneration>(), MetadataWriterOptions{});
  // The hook uses sender by reference, so the sender must outlive the last write. The shutdown
  // below keeps to this by stopping the watcher and the collector first.
  writer->SetAfterWriteHook([&](const std::string& p) {
    sender->Written(p);
    return Ok();
  });
  const CollectorConfig config;
  auto collector = std::make_shared<FSCollector>(config, writer, logger);
  auto watcher = std::make_unique<FSWatcher>(std::make_shared<PathFilter>());
  watcher->SetCollector(collector);
  (void)collector->Start(Context::Background());
  (void)watcher->Watch(watched.string());
  (void)watcher->Start(Context::Background());

  constexpr int kFiles = 500;
  constexpr auto kEvery = std::chrono::milliseconds(20);
  auto next = Steady::now();
  for (int i = 0; i < kFiles; ++i) {
    std::this_thread::sleep_until(next);
    // The schedule advances in fixed steps from the start, so a late write does not shift the ones
    // after it. At 20 ms each, 500 files take about 10 s.
    next += kEvery;
    const std::string path = (watched / fmt::format("笔记-{:04}.txt", i)).string();
    std::ofstream(path) << "some text of file " << i << "\n";
    // The temporary stream above has already closed the file, so the clock starts after the write
    // is complete.
    host->Queued(path);
  }
  // Waits for at most 400 x 25 ms = 10 s and ends early once there are as many samples as files.
  for (int i = 0; i < 400 && host->Latencies().size() < kFiles; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto lat = host->Latencies();
  (void)watcher->Stop();
  (void)collector->Stop();
  // Stopping goes from the source to the end of the path: watcher, collector, sender, and last the
  // store that the writer uses.
  sender->Stop();
  watcher.reset();
  collector.reset();
  (void)store->Close();
  const double window_ms = std::chrono::duration<double, std::milli>(config.batch_delay).count();
  fmt::print("write_to_vector_sync_answer_p50: {:.1f} ms\n", Pct(lat, 0.50));
  fmt::print("write_to_vector_sync_answer_p95: {:.1f} ms\n", Pct(lat, 0.95));
  fmt::print("write_to_vector_sync_answer_max: {:.1f} ms\n", Pct(lat, 1.0));
  fmt::print("write_to_vector_sync_answered: {} files of {}\n", lat.size(), kFiles);
  fmt::print("floor_collector_batch_window: {:.0f} ms\n", window_ms);
  // The first change of a batch waits the whole window, so the slowest file shows what the path adds.
  fmt::print("write_to_vector_sync_beyond_window_max: {:.1f} ms\n", Pct(lat, 1.0) - window_ms);
  return lat.size() == kFiles ? 0 : 1;
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / fmt::format("wiring_bench_{}", ::getpid());
  const fs::path plugins = root / "plugins";
  const fs::path files = root / "files";
  fs::create_directories(plugins / "vector");
  fs::create_directories(files);
  fs::copy_file(TEST_PLUGIN_PATH, plugins / "vector" / "vector-plugin");
  std::ofstream(plugins / "vector" / "test_plugin.json") << R"({"hooks":["vector.sync"]})";
  std::ofstream(plugins / "vector" / "plugin.json") << R"({"id":"vector","name":"vector","enabled":true,"config":{}})";

  auto manager = std::make_shared<plugin::Manager>(plugins.string(), nullptr);
  manager->Initialize();
  // Polls for up to 200 x 25 ms = 5 s, because nothing can be measured until the hook is
  // registered.
  for (int i = 0; i < 200 && !manager->HasHooks("vector.sync"); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  if (!manager->HasHooks("vector.sync")) {
    fmt::print(stderr, "the test plugin did not register vector.sync\n");
    return 1;
  }
  auto host = std::make_shared<TimingHost>(manager);
  kernel::FileHookSender sender(host, {}, nullptr, {});

  constexpr int kFiles = 5000;
  constexpr auto kEvery = std::chrono::microseconds(2000);  // 500 files per second
  std::vector<double> floor_us, added_us;
  auto next = Steady::now();
  for (int i = 0; i < kFiles; ++i) {
    std::this_thread::sleep_until(next);
    next += kEvery;
    const std::string path = (files / fmt::format("f{}.txt", i)).string();
    // a to b is the file write including its close, and c to d is the hand-over to the sender. The
    // stamp taken between b and c counts towards neither, but it has to come before Written() so
    // that a quick answer finds it.
    const auto a = Steady::now();
    std::ofstream(path) << "some text of file " << i << "\n";
    const auto b = Steady::now();
    host->Queued(path);
    const auto c = Steady::now();
    sender.Written(path);
    const auto d = Steady::now();
    floor_us.push_back(std::chrono::duration<double, std::micro>(b - a).count());
    added_us.push_back(std::chrono::duration<double, std::micro>(d - c).count());
  }
  for (int i = 0; i < 400 && host->Latencies().size() < kFiles; ++i) std::this_thread::sleep_for(std::chrono::milliseconds(25));
  const auto lat = host->Latencies();
  // This sender is stopped before the next part, so that the two do not compete for the plugin.
  // The manager is shut down only after both are done.
  sender.Stop();
  const int chain_rc = WriteToPluginBench(root / "chain", manager);
  manager->Shutdown();
  fs::remove_all(root);

  fmt::print("writer_file_write_p50: {:.1f} us\n", Pct(floor_us, 0.50));
  fmt::print("writer_file_write_p95: {:.1f} us\n", Pct(floor_us, 0.95));
  fmt::print("writer_hook_added_p50: {:.1f} us\n", Pct(added_us, 0.50));
  fmt::print("writer_hook_added_p95: {:.1f} us\n", Pct(added_us, 0.95));
  fmt::print("queue_to_vector_sync_answer_p50: {:.2f} ms\n", Pct(lat, 0.50));
  fmt::print("queue_to_vector_sync_answer_p95: {:.2f} ms\n", Pct(lat, 0.95));
  fmt::print("vector_sync_answered: {} files\n", lat.size());
  fmt::print("dropped: {} files\n", sender.Dropped());
  // A folder of its own, since the first root has already been removed.
  const fs::path upgrader_root = fs::temp_directory_path() / fmt::format("wiring_bench_upgrader_{}", ::getpid());
  const int rc = UpgraderBench(upgrader_root);
  fs::remove_all(upgrader_root);
  // A failure in the upgrader part takes precedence; otherwise the result of the watched-folder
  // part becomes the exit code.
  return rc != 0 ? rc : chain_rc;
}
