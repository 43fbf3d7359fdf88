// Package download, the signing key and its cache, the signature check and the host SDK check.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstring>
#include <filesystem>

#include <openssl/rand.h>

#include "foundation/config/file_io.h"
#include "foundation/errors/codes.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "foundation/secrets/secrets.h"
#include "foundation/verify/package_verify.h"
#include "market/marketplace_client.h"
#include "market/marketplace_extract.h"
#include "market/marketplace_internal.h"

namespace pelora::market {

namespace {

// GetPublicKey reads this file back and FetchPublicKey rewrites it through cachePublicKey; it
// holds the PEM text as the market sent it.
constexpr std::string_view kKeyCacheFile = "marketplace_public_key.pem";
// Written next to the key but not read by GetPublicKey, which judges the cached PEM by the
// configured pin instead.
constexpr std::string_view kFingerprintCacheFile = "marketplace_public_key.fingerprint";
constexpr size_t kErrorBodyLimit = 1024;

// An id or version text that becomes part of a URL path or a file name: it must not be empty, hold a
// control character, or name another folder.
bool isSafeName(std::string_view s) {
  if (s.empty()) return false;
  for (unsigned char c : s) {
    // The loop variable is unsigned on purpose: with a signed char, the bytes of UTF-8 text (0x80
    // and up) would be negative, fall below 0x20 and be refused as control characters.
    if (c < 0x20 || c == 0x7f) return false;
  }
  // ".." is refused anywhere in the text, so "a..b" fails while "1.0.0" passes.
  return s.find('/') == std::string_view::npos && s.find('\\') == std::string_view::npos &&
         s.find(':') == std::string_view::npos && s.find("..") == std::string_view::npos;
}

std::string randomSuffix() {
  unsigned char b[4] = {0};
  if (RAND_bytes(b, sizeof b) != 1) {
    // Only the name's uniqueness depends on it, and O_EXCL still guards the file.
    auto t = static_cast<uint32_t>(std::chrono::steady_clock::now().time_since_epoch().count());
    std::memcpy(b, &t, sizeof b);
  }
  // Four bytes give eight hex digits, so a package file is named like "demo-v1.2.0-0a1b2c3d.zip".
  return foundation::HexLower(b);
}

std::string errnoText(int e) { return std::strerror(e); }

// The package file being written: removed unless Keep() was called.
class PackageFile {
 public:
  // Every early return of DownloadPlugin relies on this to leave no partial package behind. An
  // empty path means Create never succeeded, so there is nothing to remove.
  ~PackageFile() {
    if (fd_ >= 0) ::close(fd_);
    if (!path_.empty() && !kept_) ::unlink(path_.c_str());
  }
  Status Create(const std::string& dir, std::string_view id, std::string_view version) {
    // Only a name that is already taken earns another attempt with a fresh suffix; any other open
    // error would repeat itself and ends the loop at once.
    for (int attempt = 0; attempt < 8; ++attempt) {
      std::string name = fmt::format("{}-v{}-{}.zip", id, version, randomSuffix());
      std::string path = paths::Join(dir, name);
      // O_EXCL makes the open fail on an existing name, a symbolic link included, so another
      // download's file is never truncated or shared.
      int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_CLOEXEC, 0600);
      if (fd >= 0) {
        fd_ = fd;
        // Set only once the open succeeded; set earlier, the destructor could unlink a file that
        // belongs to someone else.
        path_ = std::move(path);
        return Ok();
      }
      if (errno != EEXIST) return Failf("open {}: {}", path, errnoText(errno));
    }
    return Fail("no free file name");
  }
  Status Write(std::string_view data) {
    // write() may take less than it was given: if it accepts 4096 bytes of a 10000-byte piece, the
    // remaining 5904 go into the next round.
    while (!data.empty()) {
      ssize_t n = ::write(fd_, data.data(), data.size());
      if (n < 0) {
        if (errno == EINTR) continue;
        return Failf("write {}: {}", path_, errnoText(errno));
      }
      data.remove_prefix(static_cast<size_t>(n));
    }
    return Ok();
  }
  Status Close() {
    // The descriptor is forgotten before it is closed, so the destructor cannot close the same
    // number again after another thread has been given it. A second Close() is a no-op that
    // returns Ok.
    int fd = std::exchange(fd_, -1);
    // Some file systems report a failed write only at close, so the result counts as a write
    // error.
    if (fd >= 0 && ::close(fd) != 0) return Failf("close {}: {}", path_, errnoText(errno));
    return Ok();
  }
  bool created() const { return !path_.empty(); }
  const std::string& path() const { return path_; }
  void Keep() { kept_ = true; }

 private:
  int fd_ = -1;
  std::string path_;
  bool kept_ = false;
};

// Shortens hashes for logs and error texts; a text under 16 characters comes back whole.
std::string first16(std::string_view s) { return std::string(s.substr(0, 16)); }

}  // namespace

Status checkPluginSDKCompatibility(std::string_view min_sdk_version) {
  std::string_view v = text::TrimSpace(min_sdk_version);
  if (v.empty()) return Ok();
  // Only a strictly higher minimum is refused: against "1.0.0", "1.1.0" fails and "1.0.0" itself
  // passes.
  if (compareAPIVersion(v, kHostPluginSDKVersion) > 0) {
    return Fail(foundation::NewUserFacing(
        Errorf("插件需要宿主插件 SDK {} 及以上版本，当前主程序仅提供 {}，请先升级主程序后再安装/升级该插件", v,
               kHostPluginSDKVersion)));
  }
  return Ok();
}

Result<std::string> parseEd25519PublicKey(std::string_view pem) {
  auto key = TRY(foundation::ParseEd25519PublicKeyPEM(pem));
  // The result is raw key bytes, not text; the explicit length keeps any zero byte inside the key
  // from ending the string early.
  return std::string(reinterpret_cast<const char*>(key.raw.data()), key.raw.size());
}

Result<DownloadResult> MarketplaceClient::DownloadPlugin(std::string_view token, std::string_view plugin_id,
                                                         std::string_view variant,
                                                         const std::string& download_dir) const {
  const std::string v = normalizeVariant(variant);
  if (logger_) logger_->Infof("[Marketplace] Downloading plugin {} (variant={})", plugin_id, v);
  // Checked before any request: the detail route would already carry the id in its path.
  if (!isSafeName(plugin_id)) return Failf("插件 ID 不合法: {}", format::Quote(plugin_id));

  auto info = getPluginInfo(plugin_id, v);
  if (!info) return Fail(Wrap(info.error(), "获取插件信息失败"));
  // Returned without a prefix so that the error stays user-facing, and checked here so that an
  // incompatible plugin costs no package transfer.
  TRY(checkPluginSDKCompatibility(info->MinSDKVersion));

  foundation::HttpRequest req;
  req.url = url("/api/plugins/") + std::string(plugin_id) + "/download";
  if (v == "lite") req.url += "?variant=" + foundation::QueryEscape(v);
  if (auto st = foundation::CheckURL(req.url); !st) return Fail(Wrap(st.error(), "创建下载请求失败"));
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.headers.push_back({"X-Client-SDK-Version", std::string(kHostPluginSDKVersion)});
  if (std::string id = deviceID(); !id.empty()) req.headers.push_back({"X-Device-Id", id});
  req.origin_only_headers = {"Authorization", "X-Device-Id"};

  int status = 0;
  std::string error_body;
  std::string signature, version, announced_hash;
  // Lives outside the callbacks so that it outlasts the transfer; each return before Keep()
  // deletes the file.
  PackageFile file;
  foundation::Sha256 digest;
  uint64_t received = 0;
  // Set by a callback just before it aborts the transfer, which lets the code after Do tell such a
  // refusal from a transport failure.
  std::optional<Error> own;  // a failure of ours, returned as it is

  auto on_head = [&](const foundation::HttpResponseHead& head) -> Status {
    status = head.status;
    // An error reply is let through without header checks or a file, so that on_data can collect
    // its body for the message.
    if (status != 200) return Ok();
    signature = foundation::FindHeader(head.headers, "X-Plugin-Signature").value_or("");
    version = foundation::FindHeader(head.headers, "X-Plugin-Version").value_or("");
    announced_hash = foundation::FindHeader(head.headers, "X-Plugin-Hash").value_or("");
    if (signature.empty()) own = Error::New("响应中缺少 X-Plugin-Signature 签名头");
    else if (!isSafeName(version)) own = Errorf("插件版本号不合法: {}", format::Quote(version));
    if (own) return Fail(*own);
    if (logger_) logger_->Infof("[Marketplace] Download headers: version={}, hash={}", version, announced_hash);
    std::error_code ec;
    std::filesystem::create_directories(download_dir, ec);
    if (ec) own = Error::New(fmt::format("创建下载目录失败: mkdir {}: {}", download_dir, ec.message()));
    else if (auto st = file.Create(download_dir, plugin_id, version); !st) own = Wrap(st.error(), "创建文件失败");
    if (own) return Fail(*own);
    return Ok();
  };
  auto on_data = [&](std::string_view piece) -> Status {
    if (status != 200) {
      // Cannot underflow, because reading stops as soon as the text reaches the limit. With 1000
      // bytes held, a 500-byte piece adds only 24 and ends the reading.
      size_t room = kErrorBodyLimit - error_body.size();
      error_body.append(piece.substr(0, room));
      if (error_body.size() >= kErrorBodyLimit) return Fail(foundation::StopReading());
      return Ok();
    }
    // Counted before the write, so the piece that crosses the limit never reaches the disk, while
    // a package of exactly the limit passes.
    received += piece.size();
    if (received > options_.max_package_size) {
      own = Errorf("插件包超过大小上限 {} 字节，拒绝保存", options_.max_package_size);
      return Fail(*own);
    }
    if (auto st = file.Write(piece); !st) {
      own = Wrap(st.error(), "写入文件失败");
      return Fail(*own);
    }
    // Updated only after the piece was written in full, so the digest covers the same bytes in the
    // same order as the file.
    digest.Update(piece);
    return Ok();
  };

  auto head = http_.Do(req, on_head, on_data);
  if (!head) {
    if (own) return Fail(*own);
    // A failure after the package began is a broken copy; before it, a failed request.
    if (foundation::IsHttpBodyError(head.error()) && status == 200) return Fail(Wrap(head.error(), "写入文件失败"));
    return Fail(Wrap(head.error(), "下载请求失败"));
  }
  if (status != 200) return Failf("下载失败 (HTTP {}): {}", status, error_body);
  if (!file.created()) {
    // A 200 whose headers were accepted always has its file; this guards the impossible path.
    return Fail("写入文件失败: no file");
  }
  // Must come before the hash is reported and the file kept, since a failed close means the copy
  // may be incomplete.
  if (auto st = file.Close(); !st) return Fail(Wrap(st.error(), "写入文件失败"));

  DownloadResult out;
  out.FileHash = digest.FinishHex();
  if (logger_) {
    logger_->Infof("[Marketplace] Downloaded {}, size={} bytes, sha256={}", paths::Base(file.path()), received,
                   first16(out.FileHash));
  }
  // The announced hash is optional: without the header the comparison is skipped, and FileHash
  // still carries the computed value.
  if (!announced_hash.empty() && !text::EqualFold(announced_hash, out.FileHash)) {
    return Failf("文件哈希校验失败: 期望 {}, 实际 {}", first16(announced_hash), first16(out.FileHash));
  }
  // The last check has passed; from here on the destructor leaves the file alone and the caller
  // owns it.
  file.Keep();
  out.ZipPath = file.path();
  out.PluginInfo = std::move(*info);
  out.Version = version;
  // Handed on as received; nothing here checks it against the key, which is the work of
  // VerifySignature.
  out.Signature = signature;
  out.Variant = v;
  return out;
}

Status MarketplaceClient::ExtractPlugin(const std::string& zip_path, const std::string& dest) const {
  return extractPlugin(zip_path, dest, logger_.get());
}

Result<std::string> MarketplaceClient::ExtractPluginAtomic(const std::string& zip_path, const std::string& target,
                                                           Clock& clock) const {
  // The swapper lives for this one call and keeps no state between installs.
  PluginSwapper swapper(RealDiskOps(), clock, logger_.get());
  return swapper.extractPluginAtomicWithRecoverResult(zip_path, target);
}

Status MarketplaceClient::VerifySignature(const std::string& path, std::string_view signature,
                                          std::string_view expected_hash) const {
  if (logger_) logger_->Infof("[Marketplace] Verifying signature for {}", paths::Base(path));
  auto pem = GetPublicKey();
  if (!pem) return Fail(Wrap(pem.error(), "获取公钥失败"));
  auto key = foundation::ParseEd25519PublicKeyPEM(*pem);
  if (!key) return Fail(Wrap(key.error(), "解析公钥失败"));
  auto sig = foundation::DecodeBase64(signature);
  if (!sig) return Fail(Wrap(sig.error(), "解码签名失败"));
  auto size = foundation::FileSize(path);
  if (!size) return Fail(Wrap(size.error(), "读取文件信息失败"));
  // Refuses an oversized file by its size alone, before any of its content is hashed.
  if (*size > options_.max_package_size) {
    return Failf("插件包超过大小上限 {} 字节，拒绝验签", options_.max_package_size);
  }
  // A hash of blanks only counts as none given, and then the signature alone decides.
  const bool with_hash = !text::TrimSpace(expected_hash).empty();
  auto check = foundation::CheckSignedFile(*key, path, *sig, options_.max_package_size, with_hash);
  if (!check) return Fail(Wrap(check.error(), "读取文件失败"));
  if (check->size > options_.max_package_size) {  // the file grew after its size was read
    return Failf("插件包超过大小上限 {} 字节，拒绝验签", options_.max_package_size);
  }
  if (!check->signature_valid) return Fail("签名验证失败: 插件包可能被篡改");
  if (with_hash && !text::EqualFold(text::TrimSpace(expected_hash), check->sha256_hex)) {
    return Failf("文件哈希校验失败: 期望 {}, 实际 {}", first16(text::TrimSpace(expected_hash)),
                 first16(check->sha256_hex));
  }
  if (logger_) logger_->Infof("[Marketplace] Signature verification passed for {}", paths::Base(path));
  return Ok();
}

Result<std::string> MarketplaceClient::GetPublicKey() const {
  auto cached = foundation::ReadWholeFile(paths::Join(cache_dir_, kKeyCacheFile));
  if (cached && !cached->empty()) {
    auto key = foundation::ParseEd25519PublicKeyPEM(*cached);
    // The pin is checked on every read, not just when the key was stored, so a changed pin or an
    // altered cache file leads to a new fetch.
    if (key && foundation::CheckKeyPin(*key, options_.key_fingerprint)) {
      if (logger_) logger_->Debug("[Marketplace] Using cached public key");
      return std::move(*cached);
    }
  }
  return FetchPublicKey();
}

Result<std::string> MarketplaceClient::FetchPublicKey() const {
  foundation::HttpRequest req;
  req.url = url("/api/plugins/public-key");
  if (logger_) logger_->Infof("[Marketplace] Fetching public key from {}", req.url);
  auto data = TRY(detail::getEnvelopeData(
      http_, req, options_.envelope_limit,
      {"获取公钥失败", "获取公钥失败", "解析公钥响应失败", "获取公钥失败", "解析公钥数据失败"}));
  auto key_data = TRY(detail::decodeData<PublicKeyData>(data, "解析公钥数据失败"));
  auto key = foundation::ParseEd25519PublicKeyPEM(key_data.PublicKey);
  if (!key) return Fail(Wrap(key.error(), "商城公钥被拒绝"));
  if (auto st = foundation::CheckKeyPin(*key, options_.key_fingerprint); !st) {
    return Fail(Wrap(st.error(), "商城公钥被拒绝"));
  }
  // Reached only after the key parsed and matched the pin. A cache that cannot be written does not
  // fail the call; the key is still returned.
  cachePublicKey(key_data.PublicKey, key_data.Fingerprint);
  if (logger_) logger_->Infof("[Marketplace] Public key fetched, fingerprint: {}", key_data.Fingerprint);
  return key_data.PublicKey;
}

void MarketplaceClient::cachePublicKey(std::string_view pem, std::string_view fingerprint) const {
  std::error_code ec;
  std::filesystem::create_directories(cache_dir_, ec);
  // Without the folder neither file can be written, so both are skipped.
  if (ec) {
    if (logger_) logger_->Warnf("[Marketplace] Failed to create cache dir: mkdir {}: {}", cache_dir_, ec.message());
    return;
  }
  if (auto st = foundation::WriteFileAtomic(paths::Join(cache_dir_, kKeyCacheFile), pem, 0644, false); !st) {
    if (logger_) logger_->Warnf("[Marketplace] Failed to cache public key: {}", st.error().Text());
  }
  // Without the fingerprint the cached key is fetched again next time: a cache, not a record.
  (void)foundation::WriteFileAtomic(paths::Join(cache_dir_, kFingerprintCacheFile), fingerprint, 0644, false);
}

void MarketplaceClient::CleanupDownload(const std::string& path) const {
  // The unlink is the left operand, so it runs with or without a logger. A file that is already
  // gone is logged as a failure too.
  if (::unlink(path.c_str()) != 0 && logger_) {
    logger_->Warnf("[Marketplace] Failed to cleanup {}: remove {}: {}", path, path, errnoText(errno));
  }
}

}  // namespace pelora::market
