#include "market/marketplace_extract.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>
#include <optional>
#include <vector>

#include <fmt/format.h>

#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/context.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "runtime/zip_handles.h"
#include "market/path_checks.h"

namespace pelora::market {

namespace fs = std::filesystem;

namespace {

std::string errnoText(int e) { return std::strerror(e); }

struct Fd {
  int fd = -1;
  ~Fd() {
    if (fd >= 0) ::close(fd);
  }
};

// The entry's name as a path inside the destination, or "" when it must be skipped: "\" is read as
// "/", and an empty name, an absolute one, a drive letter or any ".." segment never reaches the disk.
std::string safeEntryPath(const std::string& dest, std::string_view raw) {
  std::string name(raw);
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.empty() || name.front() == '/') return "";
  if (name.size() >= 2 && name[1] == ':') return "";
  for (const std::string& seg : text::Split(name, "/")) {
    if (seg == "..") return "";
  }
  std::string joined = paths::Join(dest, name);
  if (!joined.starts_with(dest + "/")) return "";
  return joined;
}

// The entry count the archive's end record announces, read from its last bytes without opening it
// as an archive (the reader would first load and index the whole central directory, about a second
// for 100,000 entries); nullopt when no end record is found, and the reader then judges the file.
std::optional<uint64_t> announcedEntryCount(const std::string& path) {
  Fd fd{::open(path.c_str(), O_RDONLY | O_CLOEXEC)};
  if (fd.fd < 0) return std::nullopt;
  struct stat st{};
  if (::fstat(fd.fd, &st) != 0 || st.st_size < 22) return std::nullopt;
  const uint64_t size = static_cast<uint64_t>(st.st_size);
  const uint64_t tail_size = std::min<uint64_t>(size, 65557);  // end record + the longest comment
  std::string tail(tail_size, '\0');
  if (::pread(fd.fd, tail.data(), tail_size, static_cast<off_t>(size - tail_size)) != static_cast<ssize_t>(tail_size)) {
    return std::nullopt;
  }
  auto u16 = [](const char* p) { return static_cast<uint64_t>(static_cast<uint8_t>(p[0]) | (static_cast<uint8_t>(p[1]) << 8)); };
  auto u64 = [](const char* p) {
    uint64_t v = 0;
    for (int i = 7; i >= 0; --i) v = (v << 8) | static_cast<uint8_t>(p[i]);
    return v;
  };
  for (size_t i = tail_size - 22 + 1; i-- > 0;) {
    if (tail.compare(i, 4, "PK\x05\x06") != 0) continue;
    const uint64_t count = u16(tail.data() + i + 10);
    if (count != 0xFFFF) return count;
    // Zip64: the locator right before the end record names the Zip64 end record.
    if (i < 20 || tail.compare(i - 20, 4, "PK\x06\x07") != 0) return std::nullopt;
    const uint64_t at = u64(tail.data() + i - 20 + 8);
    char rec[56];
    if (at + sizeof rec > size || ::pread(fd.fd, rec, sizeof rec, static_cast<off_t>(at)) != static_cast<ssize_t>(sizeof rec) ||
        std::string_view(rec, 4) != "PK\x06\x06") {
      return std::nullopt;
    }
    return u64(rec + 32);
  }
  return std::nullopt;
}

// An empty name, or one of "." segments only (the folder itself): written nowhere, and harmless.
bool namesNothing(std::string name) {
  std::replace(name.begin(), name.end(), '\\', '/');
  if (name.starts_with('/')) return false;
  for (const std::string& seg : text::Split(name, "/")) {
    if (!seg.empty() && seg != ".") return false;
  }
  return true;
}

// The Unix mode an entry carries; 0 when it carries none.
mode_t entryMode(zip_t* za, zip_uint64_t index) {
  zip_uint8_t opsys = 0;
  zip_uint32_t attr = 0;
  if (zip_file_get_external_attributes(za, index, 0, &opsys, &attr) == 0 && opsys == ZIP_OPSYS_UNIX) {
    return static_cast<mode_t>(attr >> 16);
  }
  return 0;
}

// The name of an entry that must never reach the disk (see safeEntryPath; only folders and regular
// files are made: a link entry could point a later entry's write out of the folder, a device entry
// has no business in a plugin); nullopt for an entry that may.
std::optional<std::string> suspiciousEntry(zip_t* za, const std::string& dest, zip_uint64_t index) {
  const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
  std::string name = raw != nullptr ? raw : "";
  const mode_t type = entryMode(za, index) & S_IFMT;
  if (type != 0 && type != S_IFREG && type != S_IFDIR) return name;
  if (safeEntryPath(dest, name).empty() && !namesNothing(name)) return name;
  return std::nullopt;
}

Status makeDirs(const std::string& dir) {
  std::error_code ec;
  fs::create_directories(dir, ec);
  if (ec) return Fail(ec.message());
  return Ok();
}

}  // namespace

// ---- the seam ----

Status PluginDiskOps::Rename(const std::string& from, const std::string& to) {
  if (::rename(from.c_str(), to.c_str()) != 0) return Failf("rename {} {}: {}", from, to, errnoText(errno));
  return Ok();
}

Status PluginDiskOps::RemoveAll(const std::string& path) {
  std::error_code ec;
  fs::remove_all(path, ec);
  if (ec) return Failf("remove {}: {}", path, ec.message());
  return Ok();
}

Status PluginDiskOps::CopyFile(const std::string& from, const std::string& to, mode_t mode) {
  return foundation::CopyFile(from, to, {.mode = mode, .sync = true, .through_temp = false, .follow_source_link = false});
}

PluginDiskOps& RealDiskOps() {
  static PluginDiskOps* ops = new PluginDiskOps();
  return *ops;
}

// ---- extraction ----

Status extractPlugin(const std::string& zip_path, const std::string& dest, foundation::Logger* logger,
                     const ExtractLimits& limits) {
  return extractPlugin(zip_path, nullptr, dest, logger, limits);
}

Status extractPlugin(const std::string& zip_path, zip_t* archive, const std::string& dest_in,
                     foundation::Logger* logger, const ExtractLimits& limits) {
  const std::string dest = paths::Clean(dest_in);
  if (logger) logger->Infof("[Marketplace] Extracting {} to {}", paths::Base(zip_path), dest);
  if (auto announced = announcedEntryCount(zip_path); announced && *announced > limits.max_entries) {
    return Failf("zip 包条目数 {} 超过上限 {}，拒绝解压", *announced, limits.max_entries);
  }
  ZipArchive own;
  if (archive == nullptr) {
    if (std::string why; !OpenZipForReading(zip_path, own, why)) {
      return Fail(Error::WithCause("打开 zip 文件失败: " + why, Error::New(why)));
    }
  }
  zip_t* const za = archive != nullptr ? archive : own.za;
  const zip_int64_t count = zip_get_num_entries(za, 0);
  if (count < 0 || static_cast<uint64_t>(count) > limits.max_entries) {
    return Failf("zip 包条目数 {} 超过上限 {}，拒绝解压", count, limits.max_entries);
  }

  // Pre-scan: nothing is written unless every entry may be written and every declared size fits. A
  // package holding an entry that climbs out of its folder or is a link or a device was made to do
  // harm, so none of it is installed.
  uint64_t total = 0;
  for (zip_int64_t i = 0; i < count; ++i) {
    if (auto bad = suspiciousEntry(za, dest, static_cast<zip_uint64_t>(i))) {
      if (logger) logger->Warnf("[Marketplace] 可疑路径，拒绝整个插件包: {}", *bad);
      return Failf("zip 包含可疑条目 {}，拒绝解压", *bad);
    }
    zip_stat_t st;
    zip_stat_init(&st);
    if (zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st) != 0) continue;
    std::string_view name = (st.valid & ZIP_STAT_NAME) ? st.name : "";
    if (name.ends_with('/') || name.ends_with('\\')) continue;
    const uint64_t size = (st.valid & ZIP_STAT_SIZE) ? st.size : 0;
    if (size > limits.max_entry_size) {
      return Failf("zip 内文件 {} 声明大小 {} 字节超过单文件上限 {} 字节，拒绝解压", name, size, limits.max_entry_size);
    }
    total += size;
    if (total > limits.max_total_size) {
      return Failf("zip 包解压总大小 {} 字节超过上限 {} 字节，疑似 zip bomb，拒绝解压", total, limits.max_total_size);
    }
  }

  if (auto st = makeDirs(dest); !st) return Fail(Error::WithCause("创建插件目录失败: " + st.error().Text(), st.error()));

  uint64_t written_total = 0;
  std::vector<char> buf(1 << 20);
  for (zip_int64_t i = 0; i < count; ++i) {
    const auto index = static_cast<zip_uint64_t>(i);
    const char* raw = zip_get_name(za, index, ZIP_FL_ENC_RAW);
    std::string name = raw != nullptr ? raw : "";
    std::string path = safeEntryPath(dest, name);
    const bool is_dir = name.ends_with('/') || name.ends_with('\\');
    const mode_t unix_mode = entryMode(za, index);
    const mode_t type = unix_mode & S_IFMT;
    if (type != 0 && type != S_IFREG && type != S_IFDIR) return Failf("zip 包含可疑条目 {}，拒绝解压", name);
    if (path.empty()) continue;  // the folder itself: the pre-scan refused every other such name
    if (is_dir || type == S_IFDIR) {
      // A folder that cannot be made fails the first file written into it, which is reported.
      (void)makeDirs(path);
      continue;
    }
    const std::string parent = paths::Dir(path);
    if (auto st = makeDirs(parent); !st) {
      return Fail(Error::WithCause(fmt::format("创建目录失败 {}: {}", parent, st.error().Text()), st.error()));
    }
    ZipEntryFile ef{zip_fopen_index(za, index, 0)};
    if (ef.f == nullptr) {
      std::string why = zip_strerror(za);
      return Fail(Error::WithCause(fmt::format("打开 zip 内文件 {} 失败: {}", name, why), Error::New(why)));
    }
    // Never setuid, setgid or world-writable: only the execute bit of the entry's mode is kept.
    const mode_t mode = (unix_mode & 0111) != 0 ? 0755 : 0644;
    Fd out{::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, mode)};
    if (out.fd < 0) {
      std::string why = errnoText(errno);
      return Fail(Error::WithCause(fmt::format("创建目标文件 {} 失败: open {}: {}", path, path, why), Error::New(why)));
    }
    ::fchmod(out.fd, mode);  // the umask must not decide the mode either way
    uint64_t written = 0;
    for (;;) {
      zip_int64_t n = zip_fread(ef.f, buf.data(), buf.size());
      if (n < 0) {
        std::string why = zip_file_strerror(ef.f);
        return Fail(Error::WithCause(fmt::format("解压文件 {} 失败: {}", name, why), Error::New(why)));
      }
      if (n == 0) break;
      written += static_cast<uint64_t>(n);
      written_total += static_cast<uint64_t>(n);
      if (written > limits.max_entry_size) {
        return Failf("解压文件 {} 超过单文件上限 {} 字节", name, limits.max_entry_size);
      }
      if (written_total > limits.max_total_size) {
        return Failf("zip 包解压总大小 {} 字节超过上限 {} 字节，疑似 zip bomb，拒绝解压", written_total,
                     limits.max_total_size);
      }
      for (zip_int64_t off = 0; off < n;) {
        ssize_t w = ::write(out.fd, buf.data() + off, static_cast<size_t>(n - off));
        if (w < 0 && errno == EINTR) continue;
        if (w < 0) {
          std::string why = errnoText(errno);
          return Fail(Error::WithCause(fmt::format("解压文件 {} 失败: write {}: {}", name, path, why), Error::New(why)));
        }
        off += w;
      }
    }
  }
  if (logger) logger->Infof("[Marketplace] Extracted {} files to {}", count, dest);
  return Ok();
}

// ---- the swap ----

PluginSwapper::PluginSwapper(PluginDiskOps& disk, Clock& clock, foundation::Logger* logger, SwapOptions options)
    : disk_(disk), clock_(clock), logger_(logger), options_(std::move(options)) {}

void PluginSwapper::pause(Duration d) { (void)SleepFor(Context::Background(), clock_, d); }

Status PluginSwapper::removeDirRetry(const std::string& path, int tries, Duration p) {
  Status last = Ok();
  for (int i = 0; i < tries; ++i) {
    if (!ExistsNoFollow(path)) return Ok();
    last = disk_.RemoveAll(path);
    if (last) return Ok();
    pause(p);
  }
  return last;
}

Status PluginSwapper::renameDirRetry(const std::string& from, const std::string& to, int tries, Duration p) {
  Status last = Ok();
  for (int i = 0; i < tries; ++i) {
    last = disk_.Rename(from, to);
    if (last) return Ok();
    pause(p);
  }
  return last;
}

Status PluginSwapper::renameDirRetryWithRecover(const std::string& from, const std::string& to, int tries,
                                                Duration first_pause, const std::function<void()>& recover) {
  Status last = Ok();
  Duration p = first_pause;
  for (int i = 0; i < tries; ++i) {
    last = disk_.Rename(from, to);
    if (last) return Ok();
    if (recover) recover();
    if (i == tries - 1) break;
    pause(p);
    p = std::min<Duration>(p * 2, options_.backup_max_pause);
  }
  return last;
}

Status PluginSwapper::copyDirContents(const std::string& src, const std::string& dest) {
  if (auto st = makeDirs(dest); !st) return Fail(Error::WithCause("创建目标目录失败: " + st.error().Text(), st.error()));
  std::error_code ec;
  fs::recursive_directory_iterator it(src, fs::directory_options::none, ec);
  if (ec) return Failf("read {}: {}", src, ec.message());
  for (; it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) return Failf("read {}: {}", src, ec.message());
    const fs::path rel = fs::relative(it->path(), src, ec);
    if (ec) return Failf("read {}: {}", it->path().string(), ec.message());
    const std::string to = (fs::path(dest) / rel).string();
    struct stat st{};
    if (::lstat(it->path().c_str(), &st) != 0) return Failf("stat {}: {}", it->path().string(), errnoText(errno));
    if (S_ISDIR(st.st_mode)) {
      if (::mkdir(to.c_str(), st.st_mode & 07777) != 0 && errno != EEXIST) {
        return Failf("mkdir {}: {}", to, errnoText(errno));
      }
    } else if (S_ISREG(st.st_mode)) {
      TRY(disk_.CopyFile(it->path().string(), to, st.st_mode & 0777));
    }
  }
  return Ok();
}

Status PluginSwapper::copyFileRetry(const std::string& from, const std::string& to, int tries, Duration p) {
  Status last = Ok();
  for (int i = 0; i < tries; ++i) {
    struct stat st{};
    mode_t mode = ::stat(from.c_str(), &st) == 0 ? (st.st_mode & 0777) : 0644;
    last = disk_.CopyFile(from, to, mode);
    if (last) return Ok();
    pause(p);
  }
  return last;
}

Result<std::string> PluginSwapper::archiveIntoTrash(const std::string& plugins_dir, const std::string& key,
                                                    const std::string& path) {
  const std::string trash = paths::Join(plugins_dir, "_trash");
  if (::mkdir(trash.c_str(), 0755) != 0 && errno != EEXIST) return Failf("mkdir {}: {}", trash, errnoText(errno));
  int64_t second = std::chrono::duration_cast<std::chrono::seconds>(clock_.Now().time_since_epoch()).count();
  // Two archivings in one second would share a name: the later one takes the next free second, so
  // neither backup is lost and the name keeps the "<key>_<n>.bak" form the trash retention reads.
  std::string to = paths::Join(trash, fmt::format("{}_{}.bak", key, second));
  while (ExistsNoFollow(to)) to = paths::Join(trash, fmt::format("{}_{}.bak", key, ++second));
  TRY(disk_.Rename(path, to));
  return to;
}

Result<std::string> PluginSwapper::extractPluginAtomicWithRecoverResult(const std::string& zip_path,
                                                                        const std::string& target_in,
                                                                        const std::function<void()>& recover,
                                                                        zip_t* archive) {
  const std::string target = paths::Clean(target_in);
  const std::string staging = target + ".tmp";
  const std::string backup = target + ".bak";
  const auto& o = options_;
  if (logger_) logger_->Infof("[Marketplace] Atomic extracting {} to {}", paths::Base(zip_path), target);

  if (auto st = removeDirRetry(staging, o.cleanup_tries, o.cleanup_pause); !st) {
    return Fail(Error::WithCause("清理旧的临时目录失败: " + st.error().Text(), st.error()));
  }
  auto drop_staging = [&] { (void)removeDirRetry(staging, o.cleanup_tries, o.cleanup_pause); };
  if (auto st = extractPlugin(zip_path, archive, staging, logger_, o.limits); !st) {
    drop_staging();
    return Fail(Error::WithCause("解压到临时目录失败: " + st.error().Text(), st.error()));
  }
  if (!ExistsNoFollow(paths::Join(staging, "plugin.json"))) {
    drop_staging();
    return Fail("解压后缺少 plugin.json，安装拒绝");
  }

  bool backed_up = false;
  if (IsDirNoFollow(target)) {
    if (ExistsNoFollow(backup)) {
      // A leftover backup may be the only copy of the user's data (a carry-over that failed), so it
      // is archived, never deleted.
      const std::string plugins_dir = paths::Dir(target);
      auto archived = archiveIntoTrash(plugins_dir, paths::Base(target), backup);
      if (!archived) {
        drop_staging();
        return Fail(Error::WithCause("清理旧备份目录失败: " + archived.error().Text(), archived.error()));
      }
      if (logger_) logger_->Warnf("[Marketplace] Archived leftover backup {} to {}", backup, *archived);
    }
    auto moved = renameDirRetryWithRecover(target, backup, o.backup_tries, o.backup_first_pause, recover);
    if (!moved) {
      if (logger_) {
        logger_->Warnf("[Marketplace] Backup rename failed after {} retries ({}), falling back to in-place overwrite",
                       o.backup_tries, moved.error().Text());
      }
      if (auto copied = copyDirContents(staging, target); !copied) {
        if (logger_) logger_->Error("[Marketplace] In-place overwrite also failed, aborting upgrade");
        drop_staging();
        return Fail(Error::WithCause(
            "备份旧版本失败: " + moved.error().Text() +
                "（旧版本目录被其他程序长期占用；常见原因：杀毒软件正在扫描插件文件、或旧插件进程未完全退出。"
                "请稍候重试，若仍失败请重启主程序后再导入）",
            moved.error()));
      }
      drop_staging();
      if (logger_) {
        logger_->Warnf("[Marketplace] In-place overwrite upgrade complete: {} (no .bak rollback for this upgrade)",
                       target);
      }
      return std::string(kInPlaceOverwriteWarning);
    }
    backed_up = true;
    if (logger_) logger_->Infof("[Marketplace] Backed up old version to {}", backup);
  }

  auto renamed = renameDirRetry(staging, target, o.staged_tries, o.staged_pause);
  if (renamed) {
    if (logger_) logger_->Infof("[Marketplace] Atomic extraction complete: {}", target);
    return std::string();
  }
  if (auto copied = copyDirContents(staging, target); copied) {
    drop_staging();
    if (logger_) {
      logger_->Warnf("[Marketplace] Atomic rename failed ({}), fell back to directory copy: {}",
                     renamed.error().Text(), target);
    }
    return std::string();
  }
  if (backed_up && ExistsNoFollow(backup)) {
    // Best effort to put the backup back; the failure reported is the install's.
    (void)disk_.RemoveAll(target);
    (void)disk_.Rename(backup, target);
  }
  drop_staging();
  return Fail(Error::WithCause("原子替换失败: " + renamed.error().Text(), renamed.error()));
}

// ---- install warnings ----

InstallWarnings::InstallWarnings(Clock& clock, Duration max_age) : clock_(clock), max_age_(max_age) {}

void InstallWarnings::setInstallWarning(std::string_view key, std::string_view text) {
  if (key.empty() || text.empty()) return;
  pelora::MutexLock lk(mu_);
  warnings_.insert_or_assign(std::string(key), Entry{std::string(text), clock_.Monotonic()});
}

std::string InstallWarnings::ConsumeInstallWarning(std::string_view key) {
  pelora::MutexLock lk(mu_);
  auto it = warnings_.find(key);
  if (it == warnings_.end()) return "";
  Entry e = std::move(it->second);
  warnings_.erase(it);
  if (clock_.Monotonic() - e.at > max_age_) return "";
  return e.message;
}

}  // namespace pelora::market
