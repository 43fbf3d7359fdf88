// The runtime library upgrader against a loopback market (cpp-httplib) on a manual clock, with
// tools/test_plugin running as the semantic plugin "vector" under the real plugin host: what is
// asked, what is installed, when the plugin is restarted, and what is refused.
#include <elf.h>
#include <sys/stat.h>
#include <zip.h>

#include <cstring>
#include <filesystem>
#include <fstream>
#include <memory>
#include <mutex>
#include <thread>
#include <vector>

#include <gtest/gtest.h>
#include <httplib.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "foundation/config/app_config_manager.h"
#include "foundation/log/logger.h"
#include "foundation/secrets/secrets.h"
#include "foundation/verify/package_verify.h"
#include "kernel/lancedb_upgrader.h"
#include "kernel_fixture.h"
#include "plugin/manager.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
#include "support/test_plugin_folder.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelora::testing::Eventually;
using pelora::testing::ReadFile;
using pelora::testing::WriteFile;

// The tests sit on both sides of a 10 MiB limit: libraries of 9 MiB are refused or left alone,
// those of 10 MiB and more are accepted.
constexpr size_t kMiB = 1024 * 1024;
// The package itself is served at this path and the version answer at this path plus "/latest", so
// the tests can count the two kinds of request apart.
const std::string kDeps = "/api/deps/lancedb-go-linux-x64";

// `size` bytes of `fill` behind the header of an x86-64 ELF shared object (or none).
std::string FakeLibrary(size_t size, char fill, bool elf = true) {
  // The header replaces the first bytes and adds none, so the result is exactly `size` long. With
  // elf set, size must be at least the 64 bytes of an Elf64_Ehdr, or the copy below would run past
  // the string; the smallest caller asks for 128.
  std::string out(size, fill);
  if (elf) {
    // Zeroed first, so the fields not set here, such as the program and section tables, read as
    // absent. The result passes a header check but could not really be loaded.
    Elf64_Ehdr h{};
    std::memcpy(h.e_ident, ELFMAG, SELFMAG);
    h.e_ident[EI_CLASS] = ELFCLASS64;
    h.e_ident[EI_DATA] = ELFDATA2LSB;
    h.e_ident[EI_VERSION] = EV_CURRENT;
    h.e_type = ET_DYN;
    h.e_machine = EM_X86_64;
    h.e_version = EV_CURRENT;
    std::memcpy(out.data(), &h, sizeof h);
  }
  return out;
}

struct Entry {
  std::string name;
  std::string content;
  // File type and permissions in octal: 0100644 is a regular file with rw-r--r--. The "link entry"
  // case passes 0120777, a symbolic link, to see it refused.
  uint32_t unix_mode = 0100644;
};

// A zip of stored (uncompressed) entries, as bytes.
std::string MakeZip(const fs::path& scratch, const std::vector<Entry>& entries) {
  const std::string path = (scratch / "build.zip").string();
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  if (za == nullptr) throw std::runtime_error("zip_open");
  for (const auto& e : entries) {
    // The last argument 0 leaves the buffer with the caller. libzip reads it only in zip_close, so
    // the entries must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.content.data(), e.content.size(), 0);
    zip_int64_t idx = zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_RAW);
    if (idx < 0) throw std::runtime_error(zip_strerror(za));
    // Stored entries keep the package as large as its content. A fake library is one repeated byte
    // and would deflate to a few kilobytes, which would trip the check on the size of the
    // download.
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    // In a zip made on Unix the mode sits in the upper 16 bits of the external attributes, so
    // 0100644 (0x81A4) becomes 0x81A40000.
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, e.unix_mode << 16);
  }
  // The archive is written only here, so this result decides whether the package exists at all.
  if (zip_close(za) != 0) throw std::runtime_error("zip_close");
  std::string bytes = ReadFile(path);
  // The scratch name is fixed, so the file is removed to keep it out of the next package and out
  // of the test's folder.
  fs::remove(path);
  return bytes;
}

// What the loopback market answers; changed between checks.
struct Script {
  int latest_status = 200;
  std::string latest_body;
  std::string public_pem;
  std::string package;
  std::string signature;    // "" sends no "X-Plugin-Signature"
  bool truncate = false;    // announce the whole package, send half of it, then drop the connection
};

// A real HTTP server on a loopback port. Handlers run on the server's threads while the test
// changes the script and reads the paths, so script_ and paths_ are touched only under mu_.
class Market {
 public:
  Market() {
    srv_.Get(kDeps + "/latest", [this](const httplib::Request& r, httplib::Response& res) {
      // Works on a copy of the script, so a Set during the request cannot mix two scripts in one
      // answer.
      auto s = seen(r);
      res.status = s.latest_status;
      res.set_content(s.latest_body, "application/json");
    });
    srv_.Get("/api/plugins/public-key", [this](const httplib::Request& r, httplib::Response& res) {
      auto s = seen(r);
      // The fingerprint sent here is a fixed text that does not match the pin in the settings.
      // Installs must succeed all the same, so the pin has to be checked against the key itself
      // and not against what the market says about it.
      json body = {{"success", true}, {"data", {{"algorithm", "Ed25519"}, {"publicKey", s.public_pem}, {"fingerprint", "fp"}}}};
      res.set_content(body.dump(), "application/json");
    });
    srv_.Get(kDeps, [this](const httplib::Request& r, httplib::Response& res) {
      auto s = seen(r);
      if (!s.signature.empty()) res.set_header("X-Plugin-Signature", s.signature);
      if (!s.truncate) {
        res.set_content(s.package, "application/zip");
        return;
      }
      // The provider runs after this handler has returned and s is gone, so the body is shared
      // with the lambda to keep it alive.
      auto body = std::make_shared<std::string>(s.package);
      res.set_content_provider(body->size(), "application/zip",
                               [body](size_t offset, size_t, httplib::DataSink& sink) {
                                 // The first call sends half and reports success; the next comes
                                 // with an offset above 0, and false drops the connection. For a
                                 // package of 100 bytes the client is promised 100 and gets 50.
                                 if (offset > 0) return false;
                                 sink.write(body->data(), body->size() / 2);
                                 return true;
                               });
    });
    // Binding before the thread starts makes the port known to url() as soon as the constructor
    // returns; the system picks a free one, so tests can run side by side.
    port_ = srv_.bind_to_any_port("127.0.0.1");
    thread_ = std::thread([this] { srv_.listen_after_bind(); });
    while (!srv_.is_running()) std::this_thread::sleep_for(std::chrono::milliseconds(1));
  }
  ~Market() {
    // The thread sits in listen_after_bind until the server is stopped, so stop must come before
    // join or the join would wait forever.
    srv_.stop();
    thread_.join();
  }
  std::string url() const { return "http://127.0.0.1:" + std::to_string(port_); }
  void Set(Script s) {
    std::lock_guard lk(mu_);
    script_ = std::move(s);
  }
  Script Get() {
    std::lock_guard lk(mu_);
    return script_;
  }
  std::vector<std::string> Paths() {
    std::lock_guard lk(mu_);
    return paths_;
  }
  // Compares whole paths, so counting kDeps leaves out the requests for kDeps + "/latest". Paths()
  // takes and releases the lock itself, so the lock must not be held here.
  size_t Count(const std::string& path) {
    size_t n = 0;
    for (const auto& p : Paths()) n += p == path ? 1 : 0;
    return n;
  }

 private:
  // Notes the request and copies the script under one lock. Once a test sees the path counted, the
  // answer to that request is settled, and a later Set affects only the requests after it.
  Script seen(const httplib::Request& r) {
    std::lock_guard lk(mu_);
    paths_.push_back(r.path);
    return script_;
  }
  httplib::Server srv_;
  std::thread thread_;
  int port_ = 0;
  std::mutex mu_;
  Script script_;
  std::vector<std::string> paths_;
};

// An Ed25519 key pair with the two forms of its public half that the upgrader needs: the PEM text
// that the market serves and the fingerprint that the settings pin.
struct SigningKey {
  EVP_PKEY* pkey = nullptr;
  std::string pem;
  std::string fingerprint;
  SigningKey() {
    pkey = EVP_PKEY_Q_keygen(nullptr, nullptr, "ED25519");
    BIO* pub = BIO_new(BIO_s_mem());
    PEM_write_bio_PUBKEY(pub, pkey);
    char* data = nullptr;
    // data points into the BIO's own memory, so it is copied into pem before BIO_free releases it.
    long n = BIO_get_mem_data(pub, &data);
    pem.assign(data, static_cast<size_t>(n));
    BIO_free(pub);
    unsigned char* der = nullptr;
    // With der null, OpenSSL allocates the buffer itself, which is why it is given back with
    // OPENSSL_free.
    int len = i2d_PUBKEY(pkey, &der);
    // The fingerprint is the SHA-256 of the DER form of the public key, not of the PEM text.
    // Hashing the PEM instead would give a pin that the served key does not match.
    fingerprint = foundation::Sha256Hex(std::string_view(reinterpret_cast<char*>(der), static_cast<size_t>(len)));
    OPENSSL_free(der);
  }
  ~SigningKey() { EVP_PKEY_free(pkey); }
  std::string Sign(std::string_view data) const {
    EVP_MD_CTX* c = EVP_MD_CTX_new();
    // An Ed25519 signature is 64 bytes long.
    std::string sig(64, '\0');
    size_t n = sig.size();
    // No digest is named because Ed25519 does its own hashing; OpenSSL accepts it only through the
    // one-shot EVP_DigestSign with the whole message.
    EVP_DigestSignInit(c, nullptr, nullptr, nullptr, pkey);
    EVP_DigestSign(c, reinterpret_cast<unsigned char*>(sig.data()), &n,
                   reinterpret_cast<const unsigned char*>(data.data()), data.size());
    EVP_MD_CTX_free(c);
    // The raw signature bytes cannot travel in an HTTP header, so they are sent as Base64.
    return foundation::EncodeBase64(sig);
  }
};

// The settings document with the market's URL and the key pin.
void WriteConfig(const fs::path& path, const std::string& market, const std::string& pin) {
  json doc = {{"version", 1}, {"marketplace_url", market}, {"plugins", json::object()}, {"api_keys", json::object()}};
  // An empty pin leaves the key out of the document altogether, which is the state that
  // WithoutAPinnedKeyNothingIsDownloaded checks.
  if (!pin.empty()) doc["marketplace_key_fingerprint"] = pin;
  WriteFile(path, doc.dump());
}

// Each started plugin process leaves a record with its pid, so the size is the number of starts
// and the last entry the newest process. One restart takes it from 1 to 2.
std::vector<int> Pids(const pelora::testing::TestPluginFolder& folder) {
  std::vector<int> out;
  for (const auto& r : folder.Records())
    if (r.contains("pid")) out.push_back(r["pid"].get<int>());
  return out;
}

// Looks through the whole history of the folder, so it stays true after the plugin has been
// started again.
bool Stopped(const pelora::testing::TestPluginFolder& folder) {
  for (const auto& r : folder.Requests())
    if (r.value("method", "") == "stop") return true;
  return false;
}

std::vector<std::string> Listing(const fs::path& dir) {
  std::vector<std::string> out;
  // With the error code a missing folder gives an empty list instead of an exception. The sort is
  // needed because directory order is not defined.
  std::error_code ec;
  for (const auto& e : fs::recursive_directory_iterator(dir, ec)) out.push_back(e.path().lexically_relative(dir).string());
  std::sort(out.begin(), out.end());
  return out;
}

// Runs the upgrader against real parts: a plugin process under the plugin manager, a loopback
// market and files in a temporary folder. Only time is simulated, through clock_, so a wait of
// hours ends as soon as a test advances it.
class LanceDBUpgraderTest : public ::testing::Test {
 protected:
  void SetUp() override {
    fs::create_directories(temp());
    plugin_ = std::make_unique<pelora::testing::TestPluginFolder>(plugins(), "vector", json{{"hooks", json::array()}});
    // The description and the old library must be in place before the manager is initialised
    // below, as that is when it finds and starts the plugin.
    WriteFile(dir() / "plugin.json", R"({"id":"vector","name":"vector","enabled":true,"config":{}})");
    WriteFile(live(), old_lib_);
    logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
    manager_ = std::make_shared<plugin::Manager>(plugins().string(), logger_);
    manager_->Initialize();
    // Every test counts starts from this point, so SetUp ends only with exactly one process
    // recorded and the manager calling it running.
    ASSERT_TRUE(Eventually([&] { return Pids(*plugin_).size() == 1 && running(); }));
    // The pin is the fingerprint of key_, the same key that signs in Offer, so packages pass by
    // default and a test has to break something to see a refusal.
    WriteConfig(tmp_ / "app_config.json", market_.url(), key_.fingerprint);
    config_ = foundation::AppConfigManager::NewAppConfigManager((tmp_ / "app_config.json").string(), nullptr);
    (void)config_->Load();
  }
  void TearDown() override { manager_->Shutdown(); }

  // Asks the manager, whereas Pids asks the plugin's own records. The tests wait for both, because
  // a new process may have written its pid before the manager counts it as running.
  bool running() {
    for (const auto& d : manager_->ListPlugins())
      if (d.ID == "vector" && d.State == search::PluginState::kRunning) return true;
    return false;
  }
  fs::path plugins() const { return tmp_ / "plugins"; }
  fs::path dir() const { return plugins() / "vector"; }
  fs::path live() const { return dir() / "lancedb_go.so"; }
  fs::path version() const { return dir() / "lancedb_go.version"; }
  fs::path temp() const { return tmp_ / "tmp"; }
  std::string Log() const {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += ReadFile(e.path());
    return all;
  }
  // Each call builds a new upgrader over the same manager, settings and clock, so what carries
  // over between two of them is what lies on disk.
  std::unique_ptr<LanceDBUpgrader> Upgrader() {
    LanceDBUpgraderOptions o;
    // Puts the temporary files under the test's own folder, where ExpectNothingLeft can list them.
    o.temp_root = temp().string();
    return std::make_unique<LanceDBUpgrader>(manager_, config_, clock_, logger_, o);
  }
  // A market offering `latest` as a signed package of `entries`.
  Script Offer(const std::string& latest, const std::vector<Entry>& entries) {
    Script s;
    s.latest_body = json{{"success", true}, {"data", {{"version", latest}}}}.dump();
    s.public_pem = key_.pem;
    s.package = MakeZip(tmp_.path(), entries);
    // The signature covers the package bytes as they are now. A case that wants other contents to
    // get past the signature check has to call Offer again instead of editing s.package.
    s.signature = key_.Sign(s.package);
    return s;
  }
  // Whatever the outcome, the plugin folder holds no staging copy and the temporary root is empty.
  void ExpectNothingLeft() {
    EXPECT_FALSE(fs::exists(live().string() + ".upgrading"));
    // Prints the names of the left-over files when the check fails.
    EXPECT_TRUE(Listing(temp()).empty()) << ::testing::PrintToString(Listing(temp()));
  }

  // Declared first and so destroyed last, after the manager, the logger and the market that use
  // files or objects declared above them.
  pelora::testing::TempDir tmp_;
  ManualClock clock_;
  SigningKey key_;
  Market market_;
  const std::string old_lib_ = FakeLibrary(10 * kMiB, 'o');
  // Differs from the old library in both fill and size, so comparing the contents shows without
  // doubt which of the two is live.
  const std::string new_lib_ = FakeLibrary(10 * kMiB + 4096, 'n');
  std::unique_ptr<pelora::testing::TestPluginFolder> plugin_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<plugin::Manager> manager_;
  std::shared_ptr<foundation::AppConfigManager> config_;
};

// The parts compare as numbers: in "v1.2.10" against "1.2.9" the third part decides with 10 > 9,
// where a comparison as text would put "10" first. Equal versions count as not greater, so they
// cause no download.
TEST(LanceDBVersionOrder, ComparesThreeLeadingNumbers) {
  struct Case {
    const char* a;
    const char* b;
    bool newer;
  } cases[] = {
      {"v1.2.10", "1.2.9", true},
      {"1.2", "1.2.0", false},
      {"1.2.3.9", "1.2.3", false},           // only three parts count
      {"1.2.1", "1.2.10-hotfix", false},     // "10-hotfix" counts 10, so no downgrade
      {"1.2.10-hotfix", "1.2.1", true},
      {"1.2.11", "1.2.10-hotfix", true},
      {"2", "1.9.9", true},
      {"v1.0.0", "1.0.0", false},
      {"x.y.z", "0.0.0", false},              // no digits: 0
      {"1.99999999999999999999", "1.0", false},  // beyond 64 bits: 0
      {"1.0.1", "1.0.0-rc2", true},
  };
  for (const auto& c : cases) EXPECT_EQ(lanceDBDepVersionGreater(c.a, c.b), c.newer) << c.a << " vs " << c.b;
}

TEST_F(LanceDBUpgraderTest, FirstCheckAfter120SecondsThenEverySixHoursUntilShutdown) {
  // The line break at the end must not make "1.0.0" differ from the market's "1.0.0".
  WriteFile(version(), "1.0.0\n");
  market_.Set(Offer("1.0.0", {{"lancedb_go.so", new_lib_}}));
  auto up = Upgrader();
  auto [ctx, cancel] = WithCancel(Context::Background());
  // Run blocks until its context ends, so it gets a thread of its own. The lambda copies ctx,
  // while cancel stays here to end the loop.
  std::thread loop([&, c = ctx] { up->Run(c); });
  // The clock may move only once Run has set its timer; otherwise the 119 seconds could pass
  // before the wait has begun, and the first check would come late.
  ASSERT_TRUE(clock_.WaitForTimers(1));
  clock_.Advance(seconds(119));
  EXPECT_EQ(market_.Count(kDeps + "/latest"), 0u);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return market_.Count(kDeps + "/latest") == 1; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));  // the check ended; the 6 h beat waits
  // One second short of the beat, the same way as 119 + 1 above, so both waits are pinned to the
  // second.
  clock_.Advance(hours(6) - seconds(1));
  EXPECT_EQ(market_.Count(kDeps + "/latest"), 1u);
  clock_.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return market_.Count(kDeps + "/latest") == 2; }));
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  loop.join();  // the beat's wait ends with the context
  EXPECT_EQ(market_.Count(kDeps), 0u);  // up to date: nothing downloaded
  EXPECT_NE(Log().find("[LanceDBUpgrader] runtime dependency auto-upgrader started"), std::string::npos);
  // Still the one process from SetUp: a check that finds nothing new does not disturb the plugin.
  EXPECT_EQ(Pids(*plugin_).size(), 1u);
}

TEST_F(LanceDBUpgraderTest, ShutdownEndsTheFirstWaitAndTheStagedLibraryWait) {
  auto up = Upgrader();
  {
    auto [ctx, cancel] = WithCancel(Context::Background());
    std::thread loop([&, c = ctx] { up->Run(c); });
    ASSERT_TRUE(clock_.WaitForTimers(1));
    cancel();
    loop.join();
  }
  // A staged library makes CheckOnce wait on the clock to see whether its size holds, and this is
  // the wait that gets cancelled.
  WriteFile(live().string() + ".pending", new_lib_);
  auto [ctx, cancel] = WithCancel(Context::Background());
  std::thread check([&, c = ctx] { up->CheckOnce(c); });
  ASSERT_TRUE(clock_.WaitForTimers(1));
  cancel();
  check.join();
  // A wait cut short counts neither as stable nor as failed: nothing is installed, the market is
  // not asked and the plugin is not stopped.
  EXPECT_EQ(ReadFile(live()), old_lib_);
  EXPECT_TRUE(market_.Paths().empty());
  EXPECT_FALSE(Stopped(*plugin_));
}

TEST_F(LanceDBUpgraderTest, ALiveLibraryBelowTenMiBAsksNothing) {
  // 9 MiB is below the limit for a live library. Version 9.9.9 on offer would be an upgrade
  // otherwise, so the silence comes from the size alone.
  WriteFile(live(), FakeLibrary(9 * kMiB, 'o'));
  market_.Set(Offer("9.9.9", {{"lancedb_go.so", new_lib_}}));
  Upgrader()->CheckOnce(Context::Background());
  EXPECT_TRUE(market_.Paths().empty());
  EXPECT_EQ(Pids(*plugin_).size(), 1u);
}

// The library is found by its base name in any folder and letter case, installed over the live one
// with the plugin stopped and started again, and its version recorded.
TEST_F(LanceDBUpgraderTest, WithoutAVersionFileTheLatestBuildIsInstalled) {
  for (const std::string entry : {"lancedb_go.so", "deps/x64/LanceDB_Go.SO"}) {
    SCOPED_TRACE(entry);
    // The first round recorded 1.2.3. Left in place, it would equal the offer and the second round
    // would download nothing.
    fs::remove(version());
    WriteFile(live(), old_lib_);
    // The process records pile up over both rounds, so each round is measured against its own
    // starting count.
    const size_t pids_before = Pids(*plugin_).size();
    market_.Set(Offer("1.2.3", {{"README.txt", "read me"}, {entry, new_lib_}}));
    Upgrader()->CheckOnce(Context::Background());
    // Compared inside EXPECT_TRUE, so a failure does not print two libraries of 10 MiB.
    EXPECT_TRUE(ReadFile(live()) == new_lib_);
    EXPECT_EQ(ReadFile(version()), "1.2.3");
    ASSERT_TRUE(Eventually([&] { return Pids(*plugin_).size() == pids_before + 1 && running(); }));
    // The newest pid must differ from the one running before, so the plugin was really replaced by
    // a new process.
    EXPECT_NE(Pids(*plugin_).back(), Pids(*plugin_)[pids_before - 1]);
    ExpectNothingLeft();
  }
  EXPECT_NE(Log().find("[LanceDBUpgrader] upgrade needed: installed=\"\" latest=1.2.3, downloading..."),
            std::string::npos);
  // The entry is logged with its folder and letter case as packed, although it is installed as
  // lancedb_go.so. The size is 10 MiB + 4096 bytes, which rounds to 10.0 MB.
  EXPECT_NE(Log().find("[LanceDBUpgrader] dll extracted from zip entry: deps/x64/LanceDB_Go.SO (10.0 MB)"),
            std::string::npos);
  EXPECT_NE(Log().find("[LanceDBUpgrader] LanceDB runtime upgraded to 1.2.3, vector plugin restarted"),
            std::string::npos);
}

// Every refused download leaves the live library, its version and the running plugin alone.
TEST_F(LanceDBUpgraderTest, RefusedPackagesChangeNothing) {
  // A case spoils one thing in a good offer. log is the text that names the refusing check, and
  // package_asked tells whether the refusal comes only after the package was requested.
  struct Case {
    const char* name;
    std::function<void(Script&)> change;
    const char* log;
    bool package_asked;
  };
  // A genuine signature by the pinned key, but over other bytes, so only a check against the
  // actual package can refuse it.
  const auto other = [&](Script& s) { s.signature = key_.Sign(s.package + "x"); };
  SigningKey stranger;
  // Cases aimed at the contents build a new offer, signed afresh, so that they pass the signature
  // and are stopped by the check they name. In "small library" the 2 MiB pad brings the package to
  // about 11 MiB, so its download size is not the reason; the library's 9 × 1048576 = 9437184
  // bytes are.
  const Case cases[] = {
      {"error page", [&](Script& s) { s = Offer("2.0.0", {{"lancedb_go.so", std::string(900 * 1024, 'e')}}); },
       "downloaded zip too small (", true},
      {"no signature", [](Script& s) { s.signature.clear(); }, "the reply carries no X-Plugin-Signature", true},
      {"bad signature", other, "package signature check failed", true},
      {"signature not base64", [](Script& s) { s.signature = "%%%"; }, "package signature: decode", true},
      {"truncated", [](Script& s) { s.truncate = true; }, "download failed (retry next round): download zip: GET ", true},
      {"not ELF", [&](Script& s) { s = Offer("2.0.0", {{"lancedb_go.so", FakeLibrary(10 * kMiB, 'n', false)}}); },
       "dll load check failed (corrupted or wrong arch): not an ELF file", true},
      {"link entry", [&](Script& s) { s = Offer("2.0.0", {{"lancedb_go.so", new_lib_, 0120777}}); },
       "zip entry lancedb_go.so is not a regular file, refused", true},
      {"no library", [&](Script& s) { s = Offer("2.0.0", {{"lancedb_go.dll", new_lib_}}); },
       "lancedb_go.so not found in zip (entries: 1)", true},
      {"small library", [&](Script& s) { s = Offer("2.0.0", {{"pad", std::string(2 * kMiB, 'p')}, {"lancedb_go.so", FakeLibrary(9 * kMiB, 'n')}}); },
       "extracted dll too small (9437184 bytes), possibly corrupted", true},
      {"key of another signer", [&](Script& s) { s.public_pem = stranger.pem; }, "public key refused", false},
  };
  // Older than the 2.0.0 on offer, so every case gets past the version comparison.
  WriteFile(version(), "1.0.0");
  for (const auto& c : cases) {
    SCOPED_TRACE(c.name);
    Script s = Offer("2.0.0", {{"lancedb_go.so", new_lib_}});
    c.change(s);
    market_.Set(s);
    const size_t asked = market_.Count(kDeps);
    // The log grows over all cases. Searching only what follows this mark keeps a message from an
    // earlier case from satisfying the current one.
    const size_t mark = Log().size();
    Upgrader()->CheckOnce(Context::Background());
    EXPECT_NE(Log().substr(mark).find(c.log), std::string::npos) << Log().substr(mark);
    // Of all the cases only the foreign key is refused before the download, so the signing key is
    // checked before the package is asked for.
    EXPECT_EQ(market_.Count(kDeps), asked + (c.package_asked ? 1 : 0));
    EXPECT_TRUE(ReadFile(live()) == old_lib_);
    EXPECT_EQ(ReadFile(version()), "1.0.0");
    EXPECT_FALSE(Stopped(*plugin_));
    EXPECT_EQ(Pids(*plugin_).size(), 1u);
    ExpectNothingLeft();
  }
}

TEST_F(LanceDBUpgraderTest, WithoutAPinnedKeyNothingIsDownloaded) {
  // Rewrites the settings without the pin; the reload below puts the change into config_, which
  // the upgrader shares.
  WriteConfig(tmp_ / "app_config.json", market_.url(), "");
  ASSERT_TRUE(config_->Load());
  market_.Set(Offer("2.0.0", {{"lancedb_go.so", new_lib_}}));
  Upgrader()->CheckOnce(Context::Background());
  EXPECT_EQ(market_.Count(kDeps), 0u);
  // Without a pin a served key could not be checked against anything, so the key is not even
  // requested.
  EXPECT_EQ(market_.Count("/api/plugins/public-key"), 0u);
  EXPECT_NE(Log().find("download failed (retry next round): package-signing key: no package-signing key is pinned"),
            std::string::npos);
  EXPECT_TRUE(ReadFile(live()) == old_lib_);
  ExpectNothingLeft();
}

TEST_F(LanceDBUpgraderTest, OnlyANewerVersionIsDownloaded) {
  struct Case {
    const char* installed;
    const char* latest;
    bool download;
  } cases[] = {
      {"1.2.10-hotfix", "1.2.1", false},
      {"v1.2.9", "1.2.10", true},
      {"1.2.0", "1.2", false},
      {"1.2.3", "1.2.3.9", false},
  };
  for (const auto& c : cases) {
    SCOPED_TRACE(std::string(c.installed) + " -> " + c.latest);
    // Spaces before and a line break after, to show that the recorded version is trimmed before it
    // is compared.
    WriteFile(version(), std::string("  ") + c.installed + "\n");
    // An earlier case may have installed the new library, so each case begins with the old one
    // live.
    WriteFile(live(), old_lib_);
    market_.Set(Offer(c.latest, {{"lancedb_go.so", new_lib_}}));
    const size_t asked = market_.Count(kDeps);
    Upgrader()->CheckOnce(Context::Background());
    EXPECT_EQ(market_.Count(kDeps), asked + (c.download ? 1 : 0));
    // Checks both directions at once: the new library is live exactly when a download was due. For
    // "v1.2.9" to "1.2.10" that is true, as 10 > 9.
    EXPECT_EQ(ReadFile(live()) == new_lib_, c.download);
  }
}

TEST_F(LanceDBUpgraderTest, AFailedLatestCheckEndsTheCheck) {
  for (auto [status, body] : std::vector<std::pair<int, std::string>>{
           {500, "{}"}, {200, "not json"}, {200, R"({"success":false,"data":{"version":"9.0.0"}})"},
           {200, R"({"success":true,"data":{"version":""}})"}}) {
    // Behind each bad answer stands a valid newer package, so the zero downloads below are due to
    // the answer to "/latest" alone.
    Script s = Offer("9.0.0", {{"lancedb_go.so", new_lib_}});
    s.latest_status = status;
    s.latest_body = body;
    market_.Set(s);
    Upgrader()->CheckOnce(Context::Background());
  }
  // Four answers and four requests: a check that fails here is not repeated within the same round.
  EXPECT_EQ(market_.Count(kDeps + "/latest"), 4u);
  EXPECT_EQ(market_.Count(kDeps), 0u);
  EXPECT_EQ(Pids(*plugin_).size(), 1u);
}

// A staged library still growing is skipped; once it keeps its size for 30 s it is installed with
// its staged version, and the next check asks the market again.
TEST_F(LanceDBUpgraderTest, AStagedLibraryIsInstalledOnceItsSizeIsStable) {
  // Staged files lie beside the live ones under the same name with ".pending" added, one for the
  // library and one for its version.
  const std::string pending = live().string() + ".pending";
  WriteFile(pending, new_lib_);
  WriteFile(version().string() + ".pending", " 3.1.4 \n");
  WriteFile(version(), "1.0.0");
  market_.Set(Offer("1.0.0", {{"lancedb_go.so", new_lib_}}));
  auto up = Upgrader();
  {
    // CheckOnce blocks until the clock moves, so it runs beside the test, which changes the file
    // and advances the time.
    std::thread check([&] { up->CheckOnce(Context::Background()); });
    ASSERT_TRUE(clock_.WaitForTimers(1));
    // Written while the upgrader waits, that is after it has noted the first size: 10489856 bytes
    // become 10489860 and the file counts as unstable. The log line below reports the first of the
    // two sizes.
    std::ofstream(pending, std::ios::app) << "more";
    clock_.Advance(seconds(30));
    check.join();
  }
  EXPECT_NE(Log().find("[LanceDBUpgrader] pending dll unstable (size=" + std::to_string(new_lib_.size()) +
                       "), skip this round"),
            std::string::npos);
  EXPECT_TRUE(ReadFile(live()) == old_lib_);
  EXPECT_FALSE(Stopped(*plugin_));
  // Includes the four added bytes, so this and not new_lib_ is what must end up live.
  const std::string staged = ReadFile(pending);
  {
    std::thread check([&] { up->CheckOnce(Context::Background()); });
    // The same wait again with the file left alone; only this difference lets the library through.
    ASSERT_TRUE(clock_.WaitForTimers(1));
    clock_.Advance(seconds(30));
    check.join();
  }
  EXPECT_TRUE(ReadFile(live()) == staged);
  EXPECT_EQ(ReadFile(version()), "3.1.4");
  // Both staged files must go, or the next check would install them again instead of asking the
  // market.
  EXPECT_FALSE(fs::exists(pending));
  EXPECT_FALSE(fs::exists(version().string() + ".pending"));
  ASSERT_TRUE(Eventually([&] { return Pids(*plugin_).size() == 2 && running(); }));
  EXPECT_TRUE(market_.Paths().empty());  // a staged library is installed without asking the market
  up->CheckOnce(Context::Background());
  // Nothing is staged any more, so the check goes to the market. The recorded 3.1.4 is newer than
  // the 1.0.0 on offer, and the library stays.
  EXPECT_EQ(market_.Count(kDeps + "/latest"), 1u);
  ExpectNothingLeft();
}

// A swap that gets past stopping the plugin restarts it even when the new library cannot be put in
// place; the old library stays.
TEST_F(LanceDBUpgraderTest, AFailedSwapKeepsTheOldLibraryAndRestartsThePlugin) {
  const std::string upgrading = live().string() + ".upgrading";
  // The entry inside makes the folder non-empty, so a plain remove of the path would not clear the
  // way.
  fs::create_directories(fs::path(upgrading) / "blocker");  // a folder where the copy must go
  const std::string source = (tmp_ / "new.so").string();
  WriteFile(source, new_lib_);
  // Called directly, without market or staging, so that the failure happens inside the swap.
  EXPECT_FALSE(Upgrader()->Swap(Context::Background(), "vector", source, live().string(), version().string(), "5.0.0"));
  EXPECT_TRUE(ReadFile(live()) == old_lib_);
  // The version file must describe the live library, so a swap that failed leaves no 5.0.0 behind.
  EXPECT_FALSE(fs::exists(version()));
  EXPECT_TRUE(Stopped(*plugin_));
  // Two starts: the one from SetUp and the restart after the failed copy, so the plugin is not
  // left stopped.
  ASSERT_TRUE(Eventually([&] { return Pids(*plugin_).size() == 2 && running(); }));
  EXPECT_NE(Log().find("[LanceDBUpgrader] stage new dll failed: "), std::string::npos);
}

// Without a registered "vector", the first plugin folder holding the library is the semantic plugin;
// a left-over "vector" folder is reported once and kept.
TEST(LanceDBPluginID, AFolderHoldingTheLibraryNamesThePluginAndALegacyFolderIsOnlyReported) {
  pelora::testing::TempDir tmp;
  const fs::path plugins = tmp / "plugins";
  pelora::testing::TestPluginFolder semantic(plugins, "semantic", json{{"hooks", json::array()}});
  // The plugin is disabled, so it must be found by its registration and its library, not by
  // running.
  WriteFile(plugins / "semantic" / "plugin.json", R"({"id":"semantic","name":"semantic","enabled":false,"config":{}})");
  WriteFile(plugins / "semantic" / "lancedb_go.so", "x");
  // "aaa" also comes first by name, so a search that looked at folders alone would pick it.
  WriteFile(plugins / "aaa" / "lancedb_go.so", "x");  // holds the library but is no plugin
  // One file lies two folders deep, so the count and the size must come from the whole tree: 1.5
  // MiB + 0.5 MiB in 2 files gives the "2 files, 2.0 MB" of the log line.
  WriteFile(plugins / "vector" / "models" / "m1.bin", std::string(1536 * 1024, 'm'));
  WriteFile(plugins / "vector" / "index.lance", std::string(512 * 1024, 'i'));
  auto logger = foundation::Logger::NewLoggerWithDir((tmp / "logs").string());
  auto manager = std::make_shared<plugin::Manager>(plugins.string(), logger);
  manager->Initialize();
  ManualClock clock;
  // No settings are passed, as neither of the two calls under test depends on them.
  LanceDBUpgrader up(manager, nullptr, clock, logger);
  EXPECT_EQ(up.ResolvePluginID(), std::optional<std::string>("semantic"));
  up.WarnLegacyVectorPluginDir();
  std::string log;
  for (const auto& e : fs::directory_iterator(tmp / "logs")) log += ReadFile(e.path());
  EXPECT_NE(log.find("[Plugin] legacy plugin dir detected: " + (plugins / "vector").string() +
                     " (active=semantic, 2 files, 2.0 MB); it is not in use, back it up and delete manually after "
                     "confirming no referenced models"),
            std::string::npos)
      << log;
  // The folder may hold models that someone still needs, so the warning must leave it untouched.
  EXPECT_TRUE(fs::exists(plugins / "vector" / "index.lance"));
  manager->Shutdown();
}

TEST(LanceDBELFCheck, AcceptsOnlyX8664SharedObjects) {
  pelora::testing::TempDir tmp;
  const auto write = [&](const std::string& name, std::string bytes) {
    WriteFile(tmp / name, bytes);
    return (tmp / name).string();
  };
  // Each bad header starts from a good one and has a single field changed, so a refusal points to
  // that field.
  std::string exec = FakeLibrary(128, 'x');
  reinterpret_cast<Elf64_Ehdr*>(exec.data())->e_type = ET_EXEC;
  std::string arm = FakeLibrary(128, 'x');
  reinterpret_cast<Elf64_Ehdr*>(arm.data())->e_machine = EM_AARCH64;
  std::string elf32 = FakeLibrary(128, 'x');
  // The class is one byte of e_ident at the start of the file, so it can be set through the string
  // itself.
  elf32[EI_CLASS] = ELFCLASS32;
  EXPECT_TRUE(CheckELFSharedObject(write("ok.so", FakeLibrary(128, 'x'))));
  EXPECT_EQ(CheckELFSharedObject(write("zip.so", "PK\x03\x04 not a library")).error().Text(), "not an ELF file");
  // The magic alone, 4 bytes and no full header, gets the same message as a foreign file. The
  // literal is split because "E" is a hex digit and would otherwise be read as part of \x7f.
  EXPECT_EQ(CheckELFSharedObject(write("short.so", "\x7f" "ELF")).error().Text(), "not an ELF file");
  for (const auto& bad : {exec, arm, elf32}) {
    EXPECT_EQ(CheckELFSharedObject(write("bad.so", bad)).error().Text(), "not a 64-bit x86-64 shared object");
  }
}

// The kernel starts the upgrader in its privacy-sensitive phase: 120 s later the semantic plugin's
// library is brought to the market's version.
class KernelUpgraderTest : public testsupport::KernelTest {};

TEST_F(KernelUpgraderTest, TheKernelUpgradesTheRuntimeLibrary120SecondsAfterConsent) {
  // Consent is stored before the start, so the kernel enters its background phase by itself and no
  // acceptance is needed in the test.
  StoreConsent();
  SigningKey key;
  Market market;
  // One byte longer than the library it replaces and with another fill, so the two cannot be
  // confused.
  const std::string lib = FakeLibrary(10 * kMiB + 1, 'k');
  Script s;
  s.latest_body = R"({"success":true,"data":{"version":"0.9.1"}})";
  s.public_pem = key.pem;
  s.package = MakeZip(tmp_.path(), {{"lancedb_go.so", lib}});
  s.signature = key.Sign(s.package);
  market.Set(s);
  pelora::testing::TestPluginFolder folder(root() / "plugins", "vector", json{{"hooks", json::array()}});
  WriteFile(root() / "plugins" / "vector" / "plugin.json", R"({"id":"vector","name":"vector","enabled":true,"config":{}})");
  // No version file is written beside it, so any version the market names counts as newer, 0.9.1
  // included.
  WriteFile(root() / "plugins" / "vector" / "lancedb_go.so", FakeLibrary(10 * kMiB, 'o'));
  // The kernel reads its settings from the data folder when it starts, so the market's address and
  // the pin must be there first.
  WriteConfig(dataDir() / "app_config.json", market.url(), key.fingerprint);
  {
    auto store = foundation::AppConfigManager::NewAppConfigManager((dataDir() / "app_config.json").string(), nullptr);
    (void)store->Load();
    // Switches the plugin on in the document written above. Saving it must keep the address and
    // the pin, or the upgrader would have no market to ask and no key to accept.
    store->SetPluginEnabled("vector", true);
    ASSERT_TRUE(store->Save());
  }
  ManualClock clock;
  auto opts = Options();
  // The kernel keeps a pointer to this clock. The clock is declared before k and so outlives it.
  opts.clock = &clock;
  auto k = Start(opts);
  // Waits for the first process, so that the second pid further down can only be the restart after
  // the upgrade.
  ASSERT_TRUE(Eventually([&] { return Pids(folder).size() == 1; }));
  clock.Advance(seconds(119));
  // One second before the first check the market has received no request of any kind, not even for
  // the latest version.
  EXPECT_TRUE(market.Paths().empty());
  clock.Advance(seconds(1));
  ASSERT_TRUE(Eventually([&] { return ReadFile(root() / "plugins" / "vector" / "lancedb_go.version") == "0.9.1"; }))
      << Log();
  EXPECT_TRUE(ReadFile(root() / "plugins" / "vector" / "lancedb_go.so") == lib);
  // The version file shows that the library was installed; the second process shows that the
  // plugin came back to load it.
  ASSERT_TRUE(Eventually([&] { return Pids(folder).size() == 2; }));
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
