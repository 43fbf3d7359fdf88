// The self-update from tools/fake_market on loopback: a 300 MB package of 2,000 files through
// UpdateService (check, download, verification, extraction), timed from its progress events; then
// the verification and the extraction of the same package alone, beside `unzip -q` of it (the floor
// of the same run); last, the apply script: the time from the old program's exit to the new one
// running, 200 files replaced.
//
//   update_bench [work folder]   (default: a fresh folder under the temporary folder)
#include <signal.h>
#include <unistd.h>
#include <zlib.h>

#include <chrono>
#include <cstring>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "app/update_service.h"
#include "foundation/secrets/secrets.h"
#include "kernel/shell_context.h"
#include "market/update/apply_script.h"
#include "market/update/update_package.h"
#include "platform/spawn.h"
#include "fake_market.h"
#include "rand.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using Steady = std::chrono::steady_clock;

double Seconds(Steady::time_point a, Steady::time_point b) { return std::chrono::duration<double>(b - a).count(); }

// Parent folders are made first, since an ofstream does not create them; an existing file is
// replaced whole.
void WriteText(const fs::path& p, const std::string& s) {
  fs::create_directories(p.parent_path());
  std::ofstream out(p, std::ios::binary | std::ios::trunc);
  out << s;
}
// Reads the bytes unchanged into memory. A file that can't be opened gives an empty string, the
// same as an empty file.
std::string ReadText(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), {});
}


// Appends the low byte first, as zip fields require whatever the machine's byte order: 0x0314
// becomes 14 03. The braces select the character-list append, so zero bytes are kept.
void Put16(std::string& s, uint16_t v) { s.append({static_cast<char>(v), static_cast<char>(v >> 8)}); }
// The low half goes first, so 0x04034b50 comes out as 50 4b 03 04, the "PK" mark that starts a zip
// entry.
void Put32(std::string& s, uint32_t v) {
  Put16(s, static_cast<uint16_t>(v));
  Put16(s, static_cast<uint16_t>(v >> 16));
}

// A zip of stored entries written as it goes (no Zip64: the package stays below 4 GiB and 65,535
// entries).
class ZipWriter {
 public:
  explicit ZipWriter(const fs::path& p) : out_(p, std::ios::binary | std::ios::trunc) {}
  // Writes the local header and the data at once, and keeps the matching central directory record
  // in cd_ until Finish. The whole entry is in memory, so its checksum and size are known before
  // the header is written and no trailing data descriptor is needed. The fields shared by both
  // records must stay equal.
  void Add(const std::string& name, const std::string& data, uint32_t mode = 0100644) {
    const uint32_t crc = static_cast<uint32_t>(crc32(0, reinterpret_cast<const Bytef*>(data.data()),
                                                     static_cast<uInt>(data.size())));
    std::string h;
    Put32(h, 0x04034b50);
    Put16(h, 20);
    // Bit 11 of the flags: the name is UTF-8.
    Put16(h, 0x0800);
    // Method 0, stored. The bytes are written as they are, which is why the compressed and the
    // plain size below are the same number.
    Put16(h, 0);
    Put32(h, 0);
    Put32(h, crc);
    Put32(h, static_cast<uint32_t>(data.size()));
    Put32(h, static_cast<uint32_t>(data.size()));
    Put16(h, static_cast<uint16_t>(name.size()));
    Put16(h, 0);
    out_ << h << name << data;
    Put32(cd_, 0x02014b50);
    Put16(cd_, 0x0314);  // made on Unix, so the mode below counts
    Put16(cd_, 20);
    Put16(cd_, 0x0800);
    Put16(cd_, 0);
    Put32(cd_, 0);
    Put32(cd_, crc);
    Put32(cd_, static_cast<uint32_t>(data.size()));
    Put32(cd_, static_cast<uint32_t>(data.size()));
    Put16(cd_, static_cast<uint16_t>(name.size()));
    Put16(cd_, 0);
    Put16(cd_, 0);
    Put16(cd_, 0);
    Put16(cd_, 0);
    // Unix permissions and file type sit in the upper 16 bits of the external attributes: 0100755
    // is 0x81ED and is stored as 0x81ED0000.
    Put32(cd_, mode << 16);
    // Where this entry's local header starts, so it has to be taken before offset_ moves on. The
    // fixed header is 30 bytes: after a first entry at 0 with an 18-byte name, the second starts
    // at 48 plus the first one's data size.
    Put32(cd_, static_cast<uint32_t>(offset_));
    cd_ += name;
    offset_ += h.size() + name.size() + data.size();
    ++count_;
  }
  // Call once, after the last Add. By then offset_ equals the length of all entries, which is
  // exactly where the central directory begins. Closing here flushes the stream, so the file is
  // complete for whoever opens it next.
  void Finish() {
    std::string end;
    Put32(end, 0x06054b50);
    Put16(end, 0);
    Put16(end, 0);
    Put16(end, static_cast<uint16_t>(count_));
    Put16(end, static_cast<uint16_t>(count_));
    Put32(end, static_cast<uint32_t>(cd_.size()));
    Put32(end, static_cast<uint32_t>(offset_));
    Put16(end, 0);
    out_ << cd_ << end;
    out_.close();
  }

 private:
  std::ofstream out_;
  std::string cd_;
  uint64_t offset_ = 0;
  size_t count_ = 0;
};

// Fills whole 8-byte words only; a remainder stays zero. With n = 20, two words cover 16 bytes and
// the last 4 are zeros.
std::string Noise(bench::Rand& r, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i + 8 <= n; i += 8) {
    const uint64_t v = r.next();
    std::memcpy(s.data() + i, &v, 8);
  }
  return s;
}


// Stamps the first "extracting" and the "ready" event.
class StampWindow final : public kernel::ShellContext {
 public:
  bool IsMinimised() override { return false; }
  // Finds the phase by searching the event text for the quoted word. The first "extracting" is
  // kept and later ones are ignored, while "done" is stamped again by each final event. An "error"
  // stamps it too, so that a failed update also ends the wait in main.
  void Emit(std::string_view, std::string_view arg) override {
    std::lock_guard lk(mu_);
    if (arg.find("\"extracting\"") != std::string_view::npos && extracting == Steady::time_point{}) {
      extracting = Steady::now();
    }
    if (arg.find("\"ready\"") != std::string_view::npos || arg.find("\"error\"") != std::string_view::npos) {
      done = Steady::now();
      last = std::string(arg);
    }
  }
  void Show() override {}
  void Hide() override {}
  void Unminimise() override {}
  void Minimise() override {}
  void Quit() override {}
  Result<std::string> OpenDirectoryDialog(std::string_view) override { return std::string(); }
  Result<std::string> OpenFileDialog(std::string_view, const std::vector<kernel::DialogFilter>&) override {
    return std::string();
  }
  Result<std::string> MessageDialog(std::string_view, std::string_view, std::string_view, std::string_view) override {
    return std::string();
  }
  Status OpenURL(std::string_view) override { return Ok(); }

  // Guards the three fields below; main takes it as well when it reads them.
  std::mutex mu_;
  // The zero time point means "not seen yet".
  Steady::time_point extracting{}, done{};
  std::string last;
};

// Waits for the program to end and answers its exit code, or -1 when it could not be started or
// waited for.
int Run(const std::vector<std::string>& argv) {
  platform::SpawnOptions o;
  o.argv = argv;
  auto child = platform::Spawn(o);
  if (!child) return -1;
  auto rc = child->Wait();
  return rc ? *rc : -1;
}

// A missing file counts as 0 lines, so callers can poll before it exists. Text after the last
// newline counts as a line.
size_t Lines(const fs::path& p) {
  std::ifstream in(p);
  size_t n = 0;
  for (std::string l; std::getline(in, l);) ++n;
  return n;
}

}  // namespace

int main(int argc, char** argv) {
  fs::path dir = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("update-bench-{}", ::getpid());
  fs::create_directories(dir);
  const bench::MarketKey key = bench::MakeMarketKey(dir);
  const std::string dummy = ReadText(UPDATE_DUMMY_PATH);
  bench::Rand rnd{7};

  // ---- the package: the main program and 1,999 theme files, 300 MB in all ----
  const fs::path zip = dir / "update.zip";
  {
    ZipWriter w(zip);
    w.Add("pkg/tolvane-pelora", dummy, 0100755);
    // The division rounds down, leaving the total less than 1,999 bytes short. With a program of
    // 1,000,000 bytes each file gets 149,574. The program must be smaller than 300,000,000 bytes,
    // because the subtraction is unsigned.
    const size_t each = (300'000'000 - dummy.size()) / 1999;
    for (int i = 1; i < 2000; ++i) w.Add(fmt::format("pkg/themes/t{:02d}/f{:04d}.bin", i % 40, i), Noise(rnd, each));
    w.Finish();
  }
  // Size of the zip in units of 1,000,000 bytes, headers included; every MB/s figure below divides
  // this by a time.
  const double mb = static_cast<double>(fs::file_size(zip)) / 1e6;
  fmt::print("package: {:.1f} MB, 2000 files\n", mb);

  const std::string script = fmt::format(
      R"({{"software":[{{"id":"1","latest_version":"v0.9.49","file":"{}","private_key":"{}"}}]}})", zip.string(),
      key.private_path);
  {
    bench::FakeMarket fake(dir, script);
    const fs::path data = dir / "data";
    fs::create_directories(data);
    app::UpdateServiceOptions o;
    // The callbacks hold references to key and dir, which are declared outside this block and so
    // outlive the service.
    o.public_key = [&] { return key.public_pem; };
    o.executable = [&]() -> Result<std::string> { return (dir / "install" / "tolvane-pelora").string(); };
    o.device_id = [] { return std::string("bench-device"); };
    auto service = std::make_shared<app::UpdateService>(data.string(), fake.url(), o);
    auto window = std::make_shared<StampWindow>();
    service->SetContext(window);

    auto t0 = Steady::now();
    auto check = service->CheckForUpdate();
    fmt::print("check: {:.1f} ms\n", Seconds(t0, Steady::now()) * 1000);
    t0 = Steady::now();
    if (auto st = service->DownloadUpdate(check->DownloadURL); !st) {
      fmt::print(stderr, "download refused: {}\n", st.error().Text());
      return 0;
    }
    for (;;) {
      auto p = service->GetUpdateState().Phase;
      if (p == "ready" || p == "error" || p == "idle") break;
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    // The state changes just before its event is sent.
    for (;;) {
      {
        // The lock is dropped before each sleep; otherwise Emit could not get in to set the stamp.
        std::lock_guard lk(window->mu_);
        if (window->done != Steady::time_point{}) break;
      }
      std::this_thread::sleep_for(std::chrono::milliseconds(1));
    }
    std::lock_guard lk(window->mu_);
    if (service->GetUpdateState().Phase != "ready") {
      fmt::print(stderr, "update failed: {}\n", window->last);
      return 0;
    }
    // The first "extracting" event is the dividing point: all time from the DownloadUpdate call up
    // to it counts as download, the rest up to the final event as verification and extraction.
    const double dl = Seconds(t0, window->extracting);
    const double ve = Seconds(window->extracting, window->done);
    fmt::print("service download: {:.0f} MB/s ({:.3f} s; goal >= 500 MB/s)\n", mb / dl, dl);
    fmt::print("service verification + extraction: {:.3f} s\n", ve);
    // The next section works on this copy, taken while the service and its folder are still in use
    // here.
    fs::copy_file(service->zipPath(), dir / "kept.zip", fs::copy_options::overwrite_existing);
  }

  // ---- the verification and the extraction alone, and unzip of the same package ----
  {
    const std::string pkg = (dir / "kept.zip").string();
    std::string sig, hash;
    {
      // What the fake signs: recomputed here from the kept copy, as the service received it.
      BIO* bio = BIO_new_file(key.private_path.c_str(), "r");
      EVP_PKEY* pkey = PEM_read_bio_PrivateKey(bio, nullptr, nullptr, nullptr);
      BIO_free(bio);
      const std::string body = ReadText(pkg);
      EVP_MD_CTX* ctx = EVP_MD_CTX_new();
      // No digest is named because the key type hashes for itself, as Ed25519 does. That calls for
      // the one-shot EVP_DigestSign over the whole body, and 64 bytes is the length of such a
      // signature.
      EVP_DigestSignInit(ctx, nullptr, nullptr, nullptr, pkey);
      std::string s(64, '\0');
      size_t len = s.size();
      EVP_DigestSign(ctx, reinterpret_cast<unsigned char*>(s.data()), &len,
                     reinterpret_cast<const unsigned char*>(body.data()), body.size());
      EVP_MD_CTX_free(ctx);
      EVP_PKEY_free(pkey);
      sig = foundation::EncodeBase64(s);
      unsigned char md[32];
      unsigned int md_len = 0;
      EVP_Digest(body.data(), body.size(), md, &md_len, EVP_sha256(), nullptr);
      // Two lowercase digits a byte, zero-padded, so 32 bytes give 64 characters.
      for (unsigned i = 0; i < md_len; ++i) hash += fmt::format("{:02x}", md[i]);
    }
    // Signing and hashing are finished by now and stay out of the verification time.
    auto t = Steady::now();
    auto v = market::update::verifyUpdatePackage(pkg, sig, hash, key.public_pem);
    const double verify = Seconds(t, Steady::now());
    fmt::print("verification: {:.3f} s ({}; goal <= 0.6 s)\n", verify, v ? "valid" : v.error().Text());

    const std::string staging = (dir / "staging-alone").string();
    t = Steady::now();
    auto x = market::update::extractUpdate(pkg, staging, RealClock(), nullptr);
    const double extract = Seconds(t, Steady::now());
    fmt::print("extraction: {:.0f} MB/s ({:.3f} s{}; goal >= 300 MB/s)\n", mb / extract, extract,
               x ? "" : ", " + x.error().Text());
    t = Steady::now();
    // With -o unzip overwrites without asking; a prompt would stall the run. The time includes
    // starting the process.
    const int rc = Run({"unzip", "-q", "-o", pkg, "-d", (dir / "unzip-floor").string()});
    const double floor = Seconds(t, Steady::now());
    if (rc == 0) fmt::print("unzip -q floor: {:.0f} MB/s ({:.3f} s)\n", mb / floor, floor);
    else fmt::print("unzip -q floor: not run (exit {})\n", rc);
  }

  // ---- the apply script: the old program's exit to the new one running, 200 files ----
  {
    const fs::path install = dir / "apply" / "install";
    const fs::path updates = dir / "apply" / "updates";
    const fs::path staging = updates / "staging";
    fs::create_directories(install / "themes");
    fs::create_directories(staging);
    fs::copy_file(UPDATE_DUMMY_PATH, install / "tolvane-pelora");
    fs::copy_file(UPDATE_DUMMY_PATH, staging / "tolvane-pelora");
    WriteText(install / "themes/version.txt", "old");
    WriteText(staging / "themes/version.txt", "new");
    // Together with the program and version.txt these make the 200 files. Number 137 becomes
    // themes/t07/f137.css in both trees.
    for (int i = 0; i < 198; ++i) {
      const std::string rel = fmt::format("themes/t{:02d}/f{:03d}.css", i % 10, i);
      WriteText(install / rel, "old");
      WriteText(staging / rel, "new");
    }
    platform::SpawnOptions o;
    o.argv = {(install / "tolvane-pelora").string()};
    // Nothing goes on until record.txt has its first line, the sign that the old program is up. A
    // second line later stands for the new one.
    auto old = std::move(*platform::Spawn(o));
    while (Lines(install / "record.txt") < 1) std::this_thread::sleep_for(std::chrono::milliseconds(1));
    auto written = market::update::writeApplyScript(updates.string());
    market::update::ApplyPlan plan{old.pid(), (install / "tolvane-pelora").string(), install.string(), staging.string(),
                                   (updates / "download.zip").string(), std::chrono::seconds(20)};
    if (!written || !market::update::startApplyScript(*written, plan)) {
      fmt::print(stderr, "apply script did not start\n");
      return 0;
    }
    // The script's own start-up falls into this pause and not into the measured time.
    std::this_thread::sleep_for(std::chrono::milliseconds(300));  // the script is waiting
    (void)old.Kill(SIGTERM);
    (void)old.Wait();
    // Taken after Wait has reaped the old program: an exited child keeps its pid until then, so a
    // watcher of that pid would still find it.
    const auto exited = Steady::now();
    // Polling every 200 microseconds keeps the error small beside a goal in milliseconds. After 20
    // s the loop gives up and the report below goes by the text of the record.
    while (Lines(install / "record.txt") < 2 && Seconds(exited, Steady::now()) < 20) {
      std::this_thread::sleep_for(std::chrono::microseconds(200));
    }
    const double took = Seconds(exited, Steady::now());
    const std::string rec = ReadText(install / "record.txt");
    fmt::print("apply script, exit to new program running (200 files): {:.0f} ms ({}; goal <= 300 ms)\n",
               took * 1000, rec.find(" new") != std::string::npos ? "new version" : "NOT updated");
    // The new program is not a child of this process, so its pid has to come from the record. From
    // a second line such as "4321 new", stoi reads 4321 and stops at the space.
    const std::string line2 = rec.substr(rec.find('\n') + 1);
    if (!line2.empty()) ::kill(std::stoi(line2), SIGKILL);
  }
  std::error_code ec;
  // A folder named on the command line is left in place with its results. The error code form
  // keeps a failed removal from throwing.
  if (argc <= 1) fs::remove_all(dir, ec);
  return 0;
}
