/*
 * Proves a downloaded update and unpacks the part of it that may be installed. verifyUpdatePackage
 * has to succeed before extractUpdate gets the same path, because extraction neither repeats the
 * signature check nor asks whether it was made. Extraction goes over the entries twice: the first
 * pass looks at names and recorded sizes and can refuse while the old staging folder is still
 * untouched, the second checks, filters and writes. A failure in the second pass returns at once,
 * so only a staging folder from a successful return is complete.
 */
#include "market/update/update_package.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>
#include <zlib.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>

#include <fmt/format.h>

#include "runtime/format.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/zip_handles.h"
#include "foundation/secrets/secrets.h"
#include "foundation/verify/package_verify.h"

namespace pelora::market::update {

namespace fs = std::filesystem;

namespace {

// substr stops at the end of a shorter string, so a short hash is shown whole.
std::string first16(std::string_view s) { return std::string(s.substr(0, 16)); }

// Needs a normalised name: "themes\" counts as a folder only once its backslash has been turned.
bool isDirName(std::string_view name) { return name.ends_with('/'); }

// ".so" at the end, or ".so." followed only by digits and dots (libfoo.so.1, libfoo.so.1.2.3).
bool isSharedLibrary(std::string_view lower) {
  if (lower.ends_with(".so")) return true;
  // "libfoo.so.1.2" leaves "1.2" and passes; "libfoo.so.bak" fails on its letters, and
  // "libfoo.so." fails because nothing is left.
  size_t at = lower.rfind(".so.");
  if (at == std::string_view::npos) return false;
  std::string_view rest = lower.substr(at + 4);
  return !rest.empty() && std::all_of(rest.begin(), rest.end(), [](char c) { return (c >= '0' && c <= '9') || c == '.'; });
}

Error wrapText(std::string text, const Error& cause) { return Error::WithCause(text + cause.Text(), cause); }

// Writes one entry below `staging`. The name must already have passed checkZipEntryName, since it
// is joined to the folder as it stands.
Status extractZipFile(zip_t* za, zip_uint64_t index, const std::string& name, const std::string& staging) {
  zip_stat_t st;
  zip_stat_init(&st);
  zip_stat_index(za, index, 0, &st);
  ZipEntryFile ef{zip_fopen_index(za, index, 0)};
  if (ef.f == nullptr) return Fail(wrapText("读取更新包失败: ", Error::New(zip_strerror(za))));
  const std::string target = paths::Join(staging, name);
  std::error_code ec;
  fs::create_directories(paths::Dir(target), ec);
  if (ec) return Fail(wrapText("创建更新目录失败: ", Error::New("mkdir " + paths::Dir(target) + ": " + ec.message())));
  // The main program must be executable to be started after the update. The fchmod below sets the
  // mode again because the umask can take bits away from the one given to open.
  const mode_t mode = name == kMainProgram ? 0755 : 0644;
  // O_NOFOLLOW refuses a symbolic link at the target itself. O_TRUNC lets a later entry of the
  // same name replace an earlier one.
  int fd = ::open(target.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, mode);
  if (fd < 0) return Fail(wrapText("写入更新文件失败: ", Errorf("open {}: {}", target, std::strerror(errno))));
  ::fchmod(fd, mode);
  // For a CRC mismatch that libzip reports while reading; the partly written file is removed.
  auto integrity = [&] {
    ::close(fd);
    ::unlink(target.c_str());
    return Failf("更新包完整性校验失败（{}）", name);
  };
  uLong crc = crc32(0L, Z_NULL, 0);
  std::vector<char> buf(1 << 20);
  for (;;) {
    zip_int64_t n = zip_fread(ef.f, buf.data(), buf.size());
    if (n < 0) {
      zip_error_t* ze = zip_file_get_error(ef.f);
      if (zip_error_code_zip(ze) == ZIP_ER_CRC) return integrity();
      std::string why = zip_error_strerror(ze);
      ::close(fd);
      return Fail(wrapText("解压更新文件失败: ", Error::New(why)));
    }
    if (n == 0) break;
    crc = crc32(crc, reinterpret_cast<const Bytef*>(buf.data()), static_cast<uInt>(n));
    // write may take less than it was given: of 1048576 bytes it might accept 700000, and the next
    // round then writes the remaining 348576.
    for (zip_int64_t off = 0; off < n;) {
      ssize_t w = ::write(fd, buf.data() + off, static_cast<size_t>(n - off));
      if (w < 0 && errno == EINTR) continue;
      if (w < 0) {
        // The reason is taken before close, which may change errno.
        std::string why = std::strerror(errno);
        ::close(fd);
        return Fail(wrapText("解压更新文件失败: ", Errorf("write {}: {}", target, why)));
      }
      off += w;
    }
  }
  // close can report a write error that came late, so the file counts as saved only after it
  // succeeds.
  if (::close(fd) != 0) return Fail(wrapText("保存更新文件失败: ", Errorf("close {}: {}", target, std::strerror(errno))));
  // Compares the CRC of the bytes handed to write with the recorded one, if the archive has
  // recorded one.
  if ((st.valid & ZIP_STAT_CRC) && crc != st.crc) {
    ::unlink(target.c_str());
    return Failf("更新包完整性校验失败（{}）", name);
  }
  return Ok();
}

}  // namespace

Status verifyUpdatePackage(const std::string& zip_path, std::string_view signature, std::string_view hash,
                           std::string_view public_key, const UpdateLimits& limits) {
  // Trimmed before the test for empty, so a value of nothing but spaces counts as missing.
  signature = text::TrimSpace(signature);
  hash = text::TrimSpace(hash);
  if (signature.empty() || hash.empty()) return Fail("更新包缺少签名或哈希，拒绝安装");
  if (text::TrimSpace(public_key).empty()) return Fail("未配置更新公钥，拒绝安装");
  auto key = foundation::ParseEd25519PublicKeyPEM(public_key);
  if (!key) return Fail(wrapText("更新公钥无效: ", key.error()));
  auto sig = foundation::DecodeBase64(signature);
  if (!sig) return Fail(wrapText("更新包签名格式错误: ", sig.error()));
  auto check = foundation::CheckSignedFile(*key, zip_path, *sig, limits.max_package_size, true);
  if (!check) return Fail(wrapText("读取更新包失败: ", check.error()));
  // Tested before the signature's result, so a package over the limit is reported as too large and
  // not as tampered with.
  if (check->size > limits.max_package_size) return Failf("更新包超过大小上限 {} 字节", limits.max_package_size);
  if (!check->signature_valid) return Fail("更新包签名验证失败: 更新包可能被篡改");
  if (!text::EqualFold(hash, check->sha256_hex)) {
    return Failf("更新包哈希校验失败: 期望 {}, 实际 {}", first16(hash), first16(check->sha256_hex));
  }
  return Ok();
}

// The backslashes must be turned first, or a leading ".\" would not be recognised:
// ".\.\themes\a.css" becomes "././themes/a.css" and then "themes/a.css".
std::string normalizeZipEntryName(std::string_view name) {
  std::string n(name);
  std::replace(n.begin(), n.end(), '\\', '/');
  while (n.starts_with("./")) n.erase(0, 2);
  return n;
}

// "pkg/tolvane-pelora" and "pkg/themes/a.css" give "pkg/"; one more file "readme.txt" at the top
// makes it "".
std::string detectRootPrefix(const std::vector<std::string>& files) {
  std::optional<std::string> first;
  for (const auto& f : files) {
    size_t slash = f.find('/');
    if (slash == std::string::npos || slash == 0) return "";
    std::string head = f.substr(0, slash);
    if (!first) first = head;
    else if (head != *first) return "";
  }
  return first ? *first + "/" : "";
}

Status checkZipEntryName(std::string_view raw) {
  const std::string name = normalizeZipEntryName(raw);
  // The cast keeps the bytes of UTF-8 names, which are negative where char is signed, from
  // counting as control characters.
  const bool control = std::any_of(name.begin(), name.end(), [](char c) {
    return static_cast<unsigned char>(c) < 0x20 || c == 0x7f;
  });
  // ".." is refused anywhere in the name, not just as a whole component, so "a..b" fails too.
  if (name.empty() || name.starts_with('/') || name.find(':') != std::string::npos ||
      name.find("..") != std::string::npos || control) {
    return Failf("更新包含异常路径 {}，已中止安装", format::Quote(name));
  }
  return Ok();
}

// The main program must match exactly and lie at the top, while a shared library passes in any
// folder.
bool updateWhitelisted(std::string_view name) {
  const std::string lower = text::ToLower(name);
  return lower.starts_with("themes/") || name == kMainProgram || isSharedLibrary(lower);
}

Status extractUpdate(const std::string& zip_path, const std::string& staging, Clock& clock,
                     const ExtractProgress& progress, const UpdateLimits& limits) {
  ZipArchive ar;
  if (std::string why; !OpenZipForReading(zip_path, ar, why)) {
    return Fail(wrapText("更新包损坏或格式不正确: ", Error::New(why)));
  }
  const zip_int64_t count = zip_get_num_entries(ar.za, 0);
  // Tested before the vectors below are sized from the count.
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    return Failf("更新包含 {} 个条目，超出安全限制", count);
  }
  std::vector<std::string> names(static_cast<size_t>(count));
  std::vector<std::string> files;
  for (zip_int64_t i = 0; i < count; ++i) {
    // The raw flag returns the stored bytes without conversion. A missing name becomes "", which
    // checkZipEntryName refuses later.
    const char* raw = zip_get_name(ar.za, static_cast<zip_uint64_t>(i), ZIP_FL_ENC_RAW);
    names[static_cast<size_t>(i)] = normalizeZipEntryName(raw != nullptr ? raw : "");
    if (!isDirName(names[static_cast<size_t>(i)])) files.push_back(names[static_cast<size_t>(i)]);
  }
  const std::string prefix = detectRootPrefix(files);
  uint64_t total = 0;
  bool has_main = false;
  for (zip_int64_t i = 0; i < count; ++i) {
    const std::string& n = names[static_cast<size_t>(i)];
    if (isDirName(n)) continue;
    zip_stat_t st;
    zip_stat_init(&st);
    // Counts every file entry, including those the whitelist will skip; an entry without a
    // recorded size adds nothing.
    if (zip_stat_index(ar.za, static_cast<zip_uint64_t>(i), 0, &st) == 0 && (st.valid & ZIP_STAT_SIZE)) total += st.size;
    if (n == prefix + std::string(kMainProgram)) has_main = true;
  }
  if (!has_main) return Fail("更新包缺少主程序文件，请检查更新包");
  if (total > limits.max_total_size) return Fail("更新包解压体积超出安全限制");

  std::error_code ec;
  // Files left from an earlier attempt would otherwise be installed along with this update.
  fs::remove_all(staging, ec);
  if (ec) return Fail(wrapText("清理暂存目录失败: ", Error::New("remove " + staging + ": " + ec.message())));
  if (::mkdir(staging.c_str(), 0755) != 0) {
    return Fail(wrapText("创建暂存目录失败: ", Errorf("mkdir {}: {}", staging, std::strerror(errno))));
  }

  MonoTime last = clock.Monotonic();
  for (zip_int64_t i = 0; i < count; ++i) {
    std::string name = names[static_cast<size_t>(i)];
    if (isDirName(name)) continue;
    if (!prefix.empty() && name.starts_with(prefix)) name.erase(0, prefix.size());
    // Checked after the prefix is cut, because cutting can expose a bad name: "pkg//etc/x" becomes
    // "/etc/x". It also comes before the whitelist, so a bad name stops the update even in a file
    // that would be skipped.
    TRY(checkZipEntryName(name));
    if (!updateWhitelisted(name)) continue;
    TRY(extractZipFile(ar.za, static_cast<zip_uint64_t>(i), name, staging));
    if (progress && clock.Monotonic() - last >= limits.progress_interval) {
      // With 200 entries, index 50 reports 25. The last index is count - 1, so 100 is never
      // reported.
      progress(static_cast<int>(i * 100 / count));
      last = clock.Monotonic();
    }
  }
  // The first pass found the main program only by name in the archive; this confirms that it
  // reached the disk.
  if (!fs::exists(paths::Join(staging, kMainProgram), ec)) return Fail("更新包解压后缺少主程序");
  return Ok();
}

}  // namespace pelora::market::update
