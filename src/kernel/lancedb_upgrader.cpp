/*
 * Keeps the native LanceDB library of the vector plugin current while the program runs. Run waits
 * once, then calls CheckOnce at each tick until its context is cancelled; a round that fails is
 * logged and a later one starts afresh. A round first looks for a pending library already lying
 * beside the live one, and otherwise compares the installed version with the market's latest. A
 * newer package passes through Download (signing key, transfer, size, signature) and
 * ExtractLibrary (one entry, size, ELF header) inside a private temporary folder. Both routes end
 * in Swap, which stops the plugin, renames the new library over the live one, records the version
 * and starts the plugin again, in that order.
 */
#include "kernel/lancedb_upgrader.h"

#include <elf.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <charconv>
#include <cstring>
#include <exception>
#include <filesystem>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/config/file_io.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/exception_text.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/zip_handles.h"
#include "foundation/secrets/secrets.h"
#include "foundation/verify/package_verify.h"
#include "plugin/manager.h"

namespace pelora::kernel {

namespace fs = std::filesystem;

namespace {

// The name inside the private download folder; a fixed name cannot collide there, because each
// download gets a folder of its own.
constexpr std::string_view kPackageFile = "lancedb_go_host_upgrade.zip";
// Upper bound, 1 MiB, for the two small JSON replies (public key and latest version); the package
// itself is bounded by max_package instead.
constexpr size_t kEnvelopeLimit = 1 << 20;
constexpr double kMiB = 1024.0 * 1024.0;

std::string errnoText(int e) { return std::strerror(e); }

// Sole owner of a file descriptor, with -1 meaning none. Copying is deleted because two owners
// would close the same number twice, the second time perhaps hitting a file opened in between.
struct Fd {
  int fd = -1;
  Fd() = default;
  explicit Fd(int f) : fd(f) {}
  Fd(const Fd&) = delete;
  Fd& operator=(const Fd&) = delete;
  ~Fd() { reset(); }
  // Closes early where a later step works on the file by its path. It may be called repeatedly: fd
  // is -1 afterwards, so the destructor finds nothing to close.
  void reset() {
    if (fd >= 0) ::close(fd);
    fd = -1;
  }
};

// Writes the whole of `data` or fails; an error can leave a partial file behind, which the callers
// remove.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    ssize_t w = ::write(fd, data.data(), data.size());
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) return Failf("write {}: {}", path, errnoText(errno));
    // write may take less than it was offered: of 1000 bytes with 600 taken, the next pass offers
    // the remaining 400.
    data.remove_prefix(static_cast<size_t>(w));
  }
  return Ok();
}

// The size of a regular file; nullopt when it is missing or cannot be read.
std::optional<uint64_t> fileSize(const std::string& path) {
  struct stat st{};
  // stat follows symbolic links, so a link to a regular file counts with its target's size, while
  // a folder answers nullopt.
  if (::stat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) return std::nullopt;
  return static_cast<uint64_t>(st.st_size);
}

// The result is dropped on purpose: callers also use this for a file that may never have been
// created.
void removeFile(const std::string& path) { (void)::unlink(path.c_str()); }

// A private folder for one download (mkdtemp makes it 0700), removed with everything in it.
class PrivateFolder {
 public:
  static Result<std::unique_ptr<PrivateFolder>> Make(const std::string& root) {
    std::string tmpl = paths::Join(root, "lancedb_go_host_XXXXXX");
    // mkdtemp replaces the X characters inside `tmpl` itself, so afterwards the string holds the
    // real folder name and is moved into the object.
    if (::mkdtemp(tmpl.data()) == nullptr) return Failf("mkdtemp {}: {}", tmpl, errnoText(errno));
    return std::unique_ptr<PrivateFolder>(new PrivateFolder(std::move(tmpl)));
  }
  ~PrivateFolder() {
    // The error_code form reports a failed removal instead of throwing, which in a destructor
    // would end the program.
    std::error_code ec;
    fs::remove_all(path_, ec);
  }
  const std::string& path() const { return path_; }

 private:
  explicit PrivateFolder(std::string p) : path_(std::move(p)) {}
  std::string path_;
};

// The folder's entry for a renamed file reaches the disk too.
void syncFolder(const std::string& dir) {
  // On POSIX systems a rename lives in the directory, so the directory needs its own fsync to
  // survive a power loss. Failure is ignored, since the rename itself has already taken effect.
  Fd d(::open(dir.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC));
  if (d.fd >= 0) (void)::fsync(d.fd);
}

// The leading digits of one version part; 0 without digits or beyond 64 bits.
uint64_t partValue(std::string_view part) {
  size_t n = 0;
  while (n < part.size() && part[n] >= '0' && part[n] <= '9') ++n;
  uint64_t v = 0;
  auto [ptr, ec] = std::from_chars(part.data(), part.data() + n, v);
  (void)ptr;
  // "12-beta" gives 12, while "rc1" has no leading digit and gives 0. A digit run too large for 64
  // bits also gives 0 rather than a wrapped number.
  return (n == 0 || ec != std::errc()) ? 0 : v;
}

// Splits into three numbers, with missing parts left at 0 and a fourth ignored: "v0.12.3-beta"
// gives {0, 12, 3} and "1.2" gives {1, 2, 0}.
std::array<uint64_t, 3> versionParts(std::string_view v) {
  if (v.starts_with('v')) v.remove_prefix(1);
  std::array<uint64_t, 3> out{};
  for (size_t i = 0; i < out.size(); ++i) {
    const size_t dot = v.find('.');
    // Without a further dot, `dot` is npos and substr takes the whole rest, so the last part is
    // still read before the loop breaks.
    out[i] = partValue(v.substr(0, dot));
    if (dot == std::string_view::npos) break;
    v.remove_prefix(dot + 1);
  }
  return out;
}

// Cuts at either slash, because entry names in a zip may have been written with backslashes.
std::string_view baseName(std::string_view name) {
  const size_t cut = name.find_last_of("/\\");
  return cut == std::string_view::npos ? name : name.substr(cut + 1);
}

// The key the package must be signed with: fetched from the market's public-key route and used only
// when it matches the pin of the settings.
Result<foundation::Ed25519PublicKey> fetchSigningKey(const Context& ctx, const std::string& market, std::string_view pin,
                                                     Duration timeout) {
  // Checked before any request is made: without a pin no fetched key could be accepted.
  if (text::TrimSpace(pin).empty()) return Fail("no package-signing key is pinned in the settings");
  foundation::HttpClient http({.timeout = timeout});
  foundation::HttpRequest req;
  req.url = market + "/api/plugins/public-key";
  auto resp = http.Fetch(ctx, req, kEnvelopeLimit);
  if (!resp) return Fail(Wrap(resp.error(), "fetch public key"));
  if (resp->status != 200) return Failf("fetch public key: status {}", resp->status);
  auto doc = json::Parse(resp->body);
  if (!doc) return Fail(Wrap(doc.error(), "fetch public key"));
  const auto& j = *doc;
  // Each level is tested for presence and type before it is read, since operator[] on a const JSON
  // object must not be given a missing key and get throws on a wrong type.
  if (!j.is_object() || !j.contains("success") || !j["success"].is_boolean() || !j["success"].get<bool>() ||
      !j.contains("data") || !j["data"].is_object() || !j["data"].contains("publicKey") ||
      !j["data"]["publicKey"].is_string()) {
    return Fail("fetch public key: invalid response");
  }
  auto key = foundation::ParseEd25519PublicKeyPEM(j["data"]["publicKey"].get<std::string>());
  if (!key) return Fail(Wrap(key.error(), "public key refused"));
  // The key comes from the same market as the package, so a signature alone would only show that
  // the two agree. The pin ties the key to the settings.
  if (auto st = foundation::CheckKeyPin(*key, pin); !st) return Fail(Wrap(st.error(), "public key refused"));
  return std::move(*key);
}

}  // namespace

// Strictly greater, compared as numbers and not as text: "0.10.0" against "0.9.2" is decided by
// the second part, 10 over 9. Suffixes do not count, so "1.2.3-beta" and "1.2.3" are equal and
// neither is greater.
bool lanceDBDepVersionGreater(std::string_view a, std::string_view b) {
  const auto pa = versionParts(a);
  const auto pb = versionParts(b);
  for (size_t i = 0; i < pa.size(); ++i) {
    if (pa[i] != pb[i]) return pa[i] > pb[i];
  }
  return false;
}

// Answers "" for an unreadable file as well as for a blank one; CheckOnce takes that as version
// unknown and goes on to upgrade.
std::string readLanceDBDepVersion(const std::string& path) {
  auto content = foundation::ReadWholeFile(path);
  if (!content) return "";
  return std::string(text::TrimSpace(*content));
}

// Judges the file by its header alone and never loads it, so none of the library's code runs in
// this process.
Status CheckELFSharedObject(const std::string& path) {
  Fd fd(::open(path.c_str(), O_RDONLY | O_CLOEXEC));
  if (fd.fd < 0) return Failf("open {}: {}", path, errnoText(errno));
  Elf64_Ehdr h{};
  const ssize_t n = ::pread(fd.fd, &h, sizeof h, 0);
  // Too few bytes for the identification block, or the wrong magic, means this is no ELF file at
  // all. A valid but unsuitable one, such as a 32-bit library, gets past here and is refused below
  // with the other message.
  if (n < static_cast<ssize_t>(EI_NIDENT) || std::memcmp(h.e_ident, ELFMAG, SELFMAG) != 0) {
    return Fail("not an ELF file");
  }
  // The complete header must have been read before e_type and e_machine mean anything, as they lie
  // beyond the identification bytes.
  if (n != static_cast<ssize_t>(sizeof h) || h.e_ident[EI_CLASS] != ELFCLASS64 || h.e_ident[EI_DATA] != ELFDATA2LSB ||
      h.e_ident[EI_VERSION] != EV_CURRENT || h.e_type != ET_DYN || h.e_machine != EM_X86_64) {
    return Fail("not a 64-bit x86-64 shared object");
  }
  return Ok();
}

// `manager` and `config` may be null: without a manager no plugin is found and each round ends at
// once, and without a configuration the built-in market address and key pin apply. `logger` is
// used unchecked and must be set.
LanceDBUpgrader::LanceDBUpgrader(std::shared_ptr<plugin::Manager> manager,
                                 std::shared_ptr<foundation::AppConfigManager> config, Clock& clock,
                                 std::shared_ptr<foundation::Logger> logger, LanceDBUpgraderOptions options)
    : manager_(std::move(manager)),
      config_(std::move(config)),
      clock_(clock),
      logger_(std::move(logger)),
      options_(std::move(options)) {}

LanceDBUpgrader::~LanceDBUpgrader() = default;

// Trailing slashes are removed because the routes appended to the address begin with one.
std::string LanceDBUpgrader::marketURL() const {
  std::string url = config_ ? config_->GetMarketplaceURL() : std::string(foundation::kDefaultMarketplaceURL);
  while (url.ends_with('/')) url.pop_back();
  return url;
}

// Blocks its caller until `ctx` is cancelled. The do-while form makes the first check follow the
// first wait directly, rather than a whole interval later.
void LanceDBUpgrader::Run(const Context& ctx) {
  try {
    if (!SleepFor(ctx, clock_, options_.first_wait)) return;
    logger_->Info("[LanceDBUpgrader] runtime dependency auto-upgrader started");
    WarnLegacyVectorPluginDir();
    Ticker ticker(clock_, options_.interval);
    do {
      CheckOnce(ctx);
    } while (ticker.Wait(ctx));
  } catch (...) {
    // CheckOnce handles its own exceptions and the loop goes on; one that arrives here, for
    // instance from the legacy folder scan, ends the upgrader.
    logger_->Errorf("[LanceDBUpgrader] panicked: {}", ExceptionText(std::current_exception()));
  }
}

// Prefers the plugin the manager knows as "vector". Otherwise it looks for a plugin folder that
// holds the library and has an entry in the manager; nullopt means there is nothing to upgrade.
std::optional<std::string> LanceDBUpgrader::ResolvePluginID() const {
  if (!manager_) return std::nullopt;
  if (auto e = manager_->GetPluginEntry("vector"); e && e->Plugin) return e->Plugin->ID();
  std::vector<std::string> names;
  std::error_code ec;
  for (const auto& d : fs::directory_iterator(manager_->GetPluginsDir(), ec)) {
    std::error_code ec2;
    if (d.is_directory(ec2)) names.push_back(d.path().filename().string());
  }
  // Directory iteration has no defined order; sorting makes the same folder win in each round when
  // several would qualify.
  std::sort(names.begin(), names.end());
  for (const auto& name : names) {
    const std::string lib = paths::Join(paths::Join(manager_->GetPluginsDir(), name), kLanceDBRuntime.library);
    if (!fileSize(lib)) continue;
    // A folder with the library but without a manager entry is passed over, since Swap must be
    // able to stop and start the plugin by this name.
    if (manager_->GetPluginEntry(name)) return name;
  }
  return std::nullopt;
}

// Only reports: a "vector" folder left beside a plugin active under another id is counted and
// logged, and nothing in it is touched.
void LanceDBUpgrader::WarnLegacyVectorPluginDir() const {
  auto id = ResolvePluginID();
  // When the active id is itself "vector", that folder is the one in use and not a leftover.
  if (!id || *id == "vector") return;
  const std::string legacy = paths::Join(manager_->GetPluginsDir(), "vector");
  std::error_code ec;
  if (!fs::is_directory(legacy, ec)) return;
  uint64_t files = 0;
  uint64_t bytes = 0;
  // Iteration uses the error_code forms, so an unreadable subfolder ends the count with the totals
  // so far instead of throwing.
  for (fs::recursive_directory_iterator it(legacy, ec), end; !ec && it != end; it.increment(ec)) {
    std::error_code ec2;
    if (it->is_regular_file(ec2)) {
      ++files;
      bytes += it->file_size(ec2);
    }
  }
  logger_->Warnf(
      "[Plugin] legacy plugin dir detected: {} (active={}, {} files, {:.1f} MB); it is not in use, back it up and "
      "delete manually after confirming no referenced models",
      legacy, *id, files, static_cast<double>(bytes) / kMiB);
}

// One round. A pending library takes precedence over the market, and a round handles at most one
// of the two.
void LanceDBUpgrader::CheckOnce(const Context& ctx) {
  try {
    auto id = ResolvePluginID();
    if (!id) return;
    const std::string dir = paths::Join(manager_->GetPluginsDir(), *id);
    const std::string live = paths::Join(dir, kLanceDBRuntime.library);
    const std::string version_file = paths::Join(dir, kLanceDBRuntime.version);
    const std::string pending = live + std::string(kLanceDBRuntime.pending);

    // A pending file below min_library is ignored here, and the round continues with the market
    // check.
    if (auto first = fileSize(pending); first && *first >= options_.min_library) {
      // Measures the size twice, pending_settle apart, to tell a finished file from one still
      // being written: 80 MB followed by 95 MB is left for the next round.
      if (!SleepFor(ctx, clock_, options_.pending_settle)) return;
      auto second = fileSize(pending);
      if (second && *second == *first) {
        // The empty version lets Swap take it from the pending version file. The pending library
        // is deleted only after a successful swap, so a failed one can be repeated from the same
        // file.
        if (Swap(ctx, *id, pending, live, version_file, "")) removeFile(pending);
      } else {
        logger_->Warnf("[LanceDBUpgrader] pending dll unstable (size={}), skip this round", *first);
      }
      return;
    }

    // Upgrades only replace a library that is already there in full; a first installation is left
    // to the plugin.
    if (auto size = fileSize(live); !size || *size < options_.min_library) {
      logger_->Debugf("[LanceDBUpgrader] skip: dll missing or incomplete ({}), plugin will download on demand", live);
      return;
    }
    const std::string installed = readLanceDBDepVersion(version_file);
    auto latest = FetchLatest(ctx);
    if (!latest) {
      logger_->Debugf("[LanceDBUpgrader] fetch latest version failed (retry next round): {}", latest.error().Text());
      return;
    }
    // Equal or older versions on the market stop here, so there is no downgrade: installed 0.13.0
    // against latest 0.12.5 is up to date. An unknown installed version skips this comparison.
    if (!installed.empty() && !lanceDBDepVersionGreater(*latest, installed)) {
      logger_->Debugf("[LanceDBUpgrader] up to date: installed={} latest={} ({})", installed, *latest, live);
      return;
    }
    logger_->Infof("[LanceDBUpgrader] upgrade needed: installed={} latest={}, downloading...", format::Quote(installed),
                   *latest);
    const std::string root = options_.temp_root.empty() ? fs::temp_directory_path().string() : options_.temp_root;
    // Must stay in scope until Swap has copied the library out, because its destructor deletes the
    // folder with the library in it.
    auto folder = PrivateFolder::Make(root);
    if (!folder) {
      logger_->Warnf("[LanceDBUpgrader] download failed (retry next round): {}", folder.error().Text());
      return;
    }
    auto library = Download(ctx, (*folder)->path());
    if (!library) {
      logger_->Warnf("[LanceDBUpgrader] download failed (retry next round): {}", library.error().Text());
      return;
    }
    (void)Swap(ctx, *id, *library, live, version_file, *latest);  // logs its own failure; retried next round
    removeFile(*library);
  } catch (...) {
    // File system calls in this round may throw; catching here costs one round and keeps Run's
    // loop alive.
    logger_->Errorf("[LanceDBUpgrader] check panicked: {}", ExceptionText(std::current_exception()));
  }
}

// Answers the version only from a 200 reply with "success" true and a non-empty string under
// "data"."version"; anything else is an error that CheckOnce logs at debug level.
Result<std::string> LanceDBUpgrader::FetchLatest(const Context& ctx) const {
  foundation::HttpClient http({.timeout = options_.latest_timeout});
  foundation::HttpRequest req;
  req.url = marketURL() + "/api/deps/" + std::string(kLanceDBRuntime.deps_package) + "/latest";
  auto resp = TRY(http.Fetch(ctx, req, kEnvelopeLimit));
  if (resp.status != 200) return Failf("latest check: status {}", resp.status);
  auto doc = TRY(json::Parse(resp.body));
  if (!doc.is_object()) return Fail("latest check: invalid response");
  auto success = doc.find("success");
  auto data = doc.find("data");
  if (success == doc.end() || !success->is_boolean() || !success->get<bool>() || data == doc.end() ||
      !data->is_object()) {
    return Fail("latest check: invalid response");
  }
  auto version = data->find("version");
  // An empty version is refused because Swap reads "" as no version given and would leave the
  // version file as it was.
  if (version == data->end() || !version->is_string() || version->get<std::string>().empty()) {
    return Fail("latest check: invalid response");
  }
  return version->get<std::string>();
}

// Answers the path of the checked library inside `work_dir`, which the caller must keep until it
// has used the file.
Result<std::string> LanceDBUpgrader::Download(const Context& ctx, const std::string& work_dir) const {
  const std::string market = marketURL();
  const std::string pin =
      config_ ? config_->GetMarketplaceKeyFingerprint() : std::string(foundation::kDefaultMarketplaceKeyFingerprint);
  // Fetched before the package, so that a missing or refused key costs no large transfer.
  auto key = fetchSigningKey(ctx, market, pin, options_.latest_timeout);
  if (!key) return Fail(Wrap(key.error(), "package-signing key"));

  const std::string zip_path = paths::Join(work_dir, kPackageFile);
  // Removes the zip on every way out, success included. Being declared before `file`, it is
  // destroyed after it, so the descriptor is closed before the name goes.
  struct RemoveOnExit {
    std::string path;
    ~RemoveOnExit() { removeFile(path); }
  } zip_guard{zip_path};

  foundation::HttpClient http({.timeout = options_.download_timeout});
  foundation::HttpRequest req;
  req.url = market + "/api/deps/" + std::string(kLanceDBRuntime.deps_package);
  int status = 0;
  std::string signature;
  Fd file;
  uint64_t received = 0;
  // Holds the exact reason when a callback aborts the transfer; it is preferred below over the
  // error the client reports.
  std::optional<Error> own;
  // Runs before the body arrives. A status other than 200 is let through without opening a file,
  // and on_data then stops the reading, so an error page is never written to disk.
  auto on_head = [&](const foundation::HttpResponseHead& head) -> Status {
    status = head.status;
    if (status != 200) return Ok();
    // Without a signature the package could not be accepted later, so the transfer is abandoned
    // before the first byte is saved.
    signature = foundation::FindHeader(head.headers, "X-Plugin-Signature").value_or("");
    if (text::TrimSpace(signature).empty()) {
      own = Error::New("download zip: the reply carries no X-Plugin-Signature");
      return Fail(*own);
    }
    file.fd = ::open(zip_path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, 0600);
    if (file.fd < 0) {
      own = Errorf("create tmp zip: open {}: {}", zip_path, errnoText(errno));
      return Fail(*own);
    }
    return Ok();
  };
  auto on_data = [&](std::string_view piece) -> Status {
    if (status != 200) return Fail(foundation::StopReading());
    // Counted before writing, so the file never grows past the limit: with a limit of 100, 90
    // received and a piece of 20, the sum 110 is refused and the file stays at 90.
    received += piece.size();
    if (received > options_.max_package) {
      own = Errorf("download zip: package exceeds {} bytes", options_.max_package);
      return Fail(*own);
    }
    if (auto st = writeAll(file.fd, piece, zip_path); !st) {
      own = Wrap(st.error(), "save tmp zip");
      return Fail(*own);
    }
    return Ok();
  };
  auto head = http.Do(ctx, req, on_head, on_data);
  if (!head) {
    if (own) return Fail(*own);
    return Fail(Wrap(head.error(), "download zip"));
  }
  if (status != 200) return Failf("download zip: status {}", status);
  file.reset();
  // Catches a short reply that came with status 200 before any signature work is done.
  if (received < options_.min_package) {
    return Failf("downloaded zip too small ({} bytes), likely an error page", received);
  }
  logger_->Infof("[LanceDBUpgrader] dependency zip downloaded: {:.1f} MB", static_cast<double>(received) / kMiB);

  auto sig = foundation::DecodeBase64(text::TrimSpace(signature));
  if (!sig) return Fail(Wrap(sig.error(), "package signature: decode"));
  // Two separate outcomes follow: an error means the check could not be carried out, while
  // signature_valid being false means it ran and the signature did not match.
  auto check = foundation::CheckSignedFile(*key, zip_path, *sig, options_.max_package, false);
  if (!check) return Fail(Wrap(check.error(), "package signature"));
  if (!check->signature_valid) return Fail("package signature check failed: the package may have been tampered with");
  // Comes last on purpose: the archive is opened and unpacked only once its signature has matched.
  return ExtractLibrary(zip_path, work_dir);
}

// Unpacks the single entry whose base name is the library's. The entry's folders are ignored and
// the output name is built here, so the archive has no say in where the file lands.
Result<std::string> LanceDBUpgrader::ExtractLibrary(const std::string& zip_path, const std::string& work_dir) const {
  ZipArchive ar;
  if (std::string why; !OpenZipForReading(zip_path, ar, why)) {
    return Fail(Error::WithCause("open zip: " + why, Error::New(why)));
  }
  const zip_int64_t count = zip_get_num_entries(ar.za, 0);
  std::optional<zip_uint64_t> found;
  std::string entry_name;
  // The first match in archive order wins, and later entries of the same name are not looked at.
  for (zip_int64_t i = 0; i < count && !found; ++i) {
    const char* raw = zip_get_name(ar.za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    std::string_view name = raw != nullptr ? raw : "";
    // Names ending in a slash are folders; unreadable names were turned into "" above and are
    // skipped too.
    if (name.empty() || name.ends_with('/') || name.ends_with('\\')) continue;
    if (!text::EqualFold(baseName(name), kLanceDBRuntime.library)) continue;
    found = static_cast<zip_uint64_t>(i);
    entry_name = std::string(name);
  }
  if (!found) return Failf("{} not found in zip (entries: {})", kLanceDBRuntime.library, std::max<zip_int64_t>(count, 0));

  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(ar.za, *found, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    // For entries made on Unix the upper 16 bits hold the file mode: 0100644 is a regular file and
    // passes, 0120777 is a symbolic link and is refused. A type of 0 says nothing about the kind
    // and passes.
    const mode_t type = static_cast<mode_t>(attr >> 16) & S_IFMT;
    if (type != 0 && type != S_IFREG) return Failf("zip entry {} is not a regular file, refused", entry_name);
  }
  zip_stat_t st;
  zip_stat_init(&st);
  // Refuses early on the declared size, when there is one. The loop below still counts the real
  // bytes, because the declaration can be absent or wrong.
  if (zip_stat_index(ar.za, *found, 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE) && st.size > options_.max_package) {
    return Failf("zip entry {} declares {} bytes, above the {}-byte limit", entry_name, st.size, options_.max_package);
  }

  ZipEntryFile ef{zip_fopen_index(ar.za, *found, 0)};
  if (ef.f == nullptr) {
    std::string why = zip_strerror(ar.za);
    return Fail(Error::WithCause("open zip entry: " + why, Error::New(why)));
  }
  const auto nanos = std::chrono::duration_cast<std::chrono::nanoseconds>(clock_.Now().time_since_epoch()).count();
  // The time stamp distinguishes the name, and O_EXCL below makes an existing file of that name an
  // error instead of overwriting it.
  const std::string out_path = paths::Join(work_dir, fmt::format(fmt::runtime(kLanceDBRuntime.extracted), nanos));
  Fd out(::open(out_path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, 0600));
  if (out.fd < 0) return Failf("create tmp dll: open {}: {}", out_path, errnoText(errno));
  // Shared exit for failures while copying: closes first, then deletes the partial library, so
  // that no truncated file remains under a usable name.
  const auto fail_extract = [&](Error e) -> Result<std::string> {
    out.reset();
    removeFile(out_path);
    return Fail(std::move(e));
  };
  uint64_t written = 0;
  std::vector<char> buf(1 << 20);
  for (;;) {
    zip_int64_t n = zip_fread(ef.f, buf.data(), buf.size());
    if (n < 0) return fail_extract(Errorf("extract dll: {}", zip_file_strerror(ef.f)));
    if (n == 0) break;
    written += static_cast<uint64_t>(n);
    // Tested before the write, so at most max_package bytes ever reach the disk.
    if (written > options_.max_package) {
      return fail_extract(Errorf("extract dll: entry exceeds {} bytes", options_.max_package));
    }
    if (auto w = writeAll(out.fd, std::string_view(buf.data(), static_cast<size_t>(n)), out_path); !w) {
      return fail_extract(Wrap(w.error(), "extract dll"));
    }
  }
  out.reset();
  // Reaching the end of the entry does not prove the content is whole; a library below the minimum
  // is deleted here, just as CheckOnce refuses to count one as installed.
  if (written < options_.min_library) {
    removeFile(out_path);
    return Failf("extracted dll too small ({} bytes), possibly corrupted", written);
  }
  logger_->Infof("[LanceDBUpgrader] dll extracted from zip entry: {} ({:.1f} MB)", entry_name,
                 static_cast<double>(written) / kMiB);
  if (auto elf = CheckELFSharedObject(out_path); !elf) {
    removeFile(out_path);
    return Fail(Wrap(elf.error(), "dll load check failed (corrupted or wrong arch)"));
  }
  return out_path;
}

// Puts `new_library` in place of `live` and answers true once the rename has succeeded, even if
// recording the version or restarting the plugin then fails. After the plugin has been stopped,
// each way out starts it again. `new_library` itself is only copied; removing it is the caller's
// task.
bool LanceDBUpgrader::Swap(const Context& ctx, const std::string& plugin_id, const std::string& new_library,
                           const std::string& live, const std::string& version_file, std::string new_version) {
  if (ctx.Done() || !manager_) return false;
  // The plugin must let go of the library before the file changes. If it cannot be stopped,
  // nothing has been altered yet and no restart is needed.
  if (auto st = manager_->StopLoadedPlugin(plugin_id); !st) {
    logger_->Warnf("[LanceDBUpgrader] stop vector plugin failed (retry next round): {}", st.error().Text());
    return false;
  }
  const std::string upgrading = live + std::string(kLanceDBRuntime.upgrading);
  // Copied beside the live file first, because rename works only within one file system and the
  // download folder may be on another.
  if (auto st = foundation::CopyFile(new_library, upgrading); !st) {
    logger_->Warnf("[LanceDBUpgrader] stage new dll failed: {}", st.error().Text());
    removeFile(upgrading);
    restartPlugin(plugin_id);
    return false;
  }
  // Renamed over the live library in one step: the folder never lacks a library, and a failed
  // rename leaves the old one in use.
  if (::rename(upgrading.c_str(), live.c_str()) != 0) {
    logger_->Warnf("[LanceDBUpgrader] install new dll failed: rename {} {}: {}", upgrading, live, errnoText(errno));
    removeFile(upgrading);
    restartPlugin(plugin_id);
    return false;
  }
  syncFolder(paths::Dir(live));

  const std::string pending_version = version_file + std::string(kLanceDBRuntime.pending);
  // A non-blank pending version overrides the argument and is then consumed. With "0.14.0" in that
  // file and an empty argument, "0.14.0" is recorded.
  if (auto staged = foundation::ReadWholeFile(pending_version); staged) {
    if (auto v = text::TrimSpace(*staged); !v.empty()) {
      new_version = std::string(v);
      removeFile(pending_version);
    }
  }
  // With neither source giving a version, the existing version file is left unchanged.
  if (!new_version.empty()) {
    // A failure is only a warning, since the new library is already in place and is not rolled
    // back.
    if (auto st = foundation::WriteFileAtomic(version_file, new_version, 0644); !st) {
      logger_->Warnf("[LanceDBUpgrader] write version file failed: {}", st.error().Text());
    }
  }
  // Started only after the version file is written, so the plugin comes up with library and
  // version already settled.
  restartPlugin(plugin_id);
  logger_->Infof("[LanceDBUpgrader] LanceDB runtime upgraded to {}, vector plugin restarted", new_version);
  return true;
}

// A failed start is logged and not reported to Swap, whose answer concerns the installed file and
// not the state of the plugin.
void LanceDBUpgrader::restartPlugin(const std::string& plugin_id) {
  if (auto st = manager_->StartLoadedPlugin(plugin_id); !st) {
    logger_->Errorf("[LanceDBUpgrader] restart vector plugin failed (watchdog will recover): {}", st.error().Text());
  }
}

}  // namespace pelora::kernel
