// A plugin package (a zip whose root holds "plugin.json") becomes a plugin folder: safe extraction
// into a staging folder beside the target, then a swap that keeps the previous copy as "<target>.bak"
// for the carry-over and the rollback. Removals and renames are retried with pauses, because plugin
// folders are often held open for a while (a scanner, a plugin process not quite ended); when the
// previous copy cannot be moved aside at all, the new files are copied over it in place.
//
// Every rename, removal and copy goes through a `PluginDiskOps` seam and every pause through the
// `Clock`, so the retry budgets (17 s to move the old copy aside, 7.5 s to move the new one in) are
// tested without sleeping.
//
// Thread use: a PluginSwapper runs in its caller's thread and holds no state between calls; one swap
// per target at a time is the caller's limit. InstallWarnings is safe for concurrent use.
#pragma once

#include <cstdint>
#include <map>
#include <mutex>
#include <string>
#include <string_view>
#include <sys/types.h>

#include "runtime/clock.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

struct zip;  // libzip's archive (zip_t)

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::market {

// ---- the file-system seam ----

// The disk operations the swap and the carry-over use. The real one is `RealDiskOps()`; tests derive
// from it and make chosen calls fail.
class PluginDiskOps {
 public:
  virtual ~PluginDiskOps() = default;
  // rename(2). Error: "rename <from> <to>: <reason>".
  virtual Status Rename(const std::string& from, const std::string& to);
  // Removes a file or a folder tree; a missing path is removed already. Error: "remove <path>: <reason>".
  virtual Status RemoveAll(const std::string& path);
  // Copies one regular file whole, replacing `to`, created with `mode`, flushed to disk.
  // Errors: "open <path>: <reason>", "write <path>: <reason>", "read <path>: <reason>".
  virtual Status CopyFile(const std::string& from, const std::string& to, mode_t mode);
};

// The process's real disk operations. Never destroyed.
PluginDiskOps& RealDiskOps();

// ---- extraction ----

struct ExtractLimits {
  uint64_t max_entry_size = 536870912;   // one entry, declared and written
  uint64_t max_total_size = 2147483648;  // the sum of the declared sizes, and of the bytes written
  uint64_t max_entries = 100000;         // entries of one archive
};

// Unpacks the zip at `zip_path` into `dest` (created, 0755). Before anything is written every entry
// count and declared size is checked: more than `max_entries` entries "zip 包条目数 <n> 超过上限
// <max>，拒绝解压"; one file above the entry cap "zip 内文件 <name> 声明大小 <n> 字节超过单文件上限
// 536870912 字节，拒绝解压"; a running total above the total cap "zip 包解压总大小 <n> 字节超过上限
// 2147483648 字节，疑似 zip bomb，拒绝解压". Entry names: "\" is read as "/"; an empty name or one
// naming `dest` itself is skipped; an absolute name, a drive letter, any ".." segment, or a link,
// device or other non-regular entry refuses the whole package before anything is written, with the
// warning "[Marketplace] 可疑路径，拒绝整个插件包: <name>" and the error "zip 包含可疑条目 <name>，
// 拒绝解压" (a package made to escape its folder is not installed in part).
// Folders are made 0755; files are created exclusively (never through a link), 0755 when the
// entry's Unix mode has an execute bit, else 0644. While writing, an entry past the entry cap fails
// with "解压文件 <name> 超过单文件上限 536870912 字节", and the bytes written in all past the total
// cap with the zip-bomb text (declared sizes can lie). Other errors: "打开 zip 文件失败: …",
// "创建插件目录失败: …", "创建目录失败 <dir>: …", "打开 zip 内文件 <name> 失败: …", "创建目标文件
// <path> 失败: …", "解压文件 <name> 失败: …" (the reader's own errors, a CRC mismatch among them). On
// failure what was written stays for the caller to discard.
Status extractPlugin(const std::string& zip_path, const std::string& dest, foundation::Logger* logger,
                     const ExtractLimits& limits = {});
// The same, reading from `archive`, the caller's open archive of `zip_path` (its central directory
// already read), which stays open; a null `archive` opens `zip_path` as above.
Status extractPlugin(const std::string& zip_path, zip* archive, const std::string& dest, foundation::Logger* logger,
                     const ExtractLimits& limits = {});

// ---- the swap ----

struct SwapOptions {
  ExtractLimits limits;
  int cleanup_tries = 3;
  Duration cleanup_pause = std::chrono::milliseconds(300);
  int backup_tries = 12;                                        // moving the previous copy aside
  Duration backup_first_pause = std::chrono::milliseconds(200);  // doubled after each failure, at most 2 s
  Duration backup_max_pause = std::chrono::milliseconds(2000);
  int staged_tries = 15;  // moving the staged copy in
  Duration staged_pause = std::chrono::milliseconds(500);
};

// The warning of an in-place overwrite, handed to the front end once.
inline constexpr std::string_view kInPlaceOverwriteWarning =
    "本次升级为原地覆盖（旧版本目录被占用，无法生成备份），没有 .bak 回滚点，升级后无法自动回滚";

class PluginSwapper {
 public:
  PluginSwapper(PluginDiskOps& disk, Clock& clock, foundation::Logger* logger, SwapOptions options = {});

  // Extracts into "<target>.tmp" and swaps it in as `target`. Returns the warning text ("" in the
  // ordinary case, kInPlaceOverwriteWarning after an in-place overwrite). Order and errors: a
  // leftover staging folder removed ("清理旧的临时目录失败: …"); extraction ("解压到临时目录失败:
  // …"); no "plugin.json" at the staging root ("解压后缺少 plugin.json，安装拒绝"); when `target` is
  // a folder: a leftover "<target>.bak" is archived into "_trash" beside it, never deleted, since
  // after a failed carry-over it holds the user's data ("清理旧备份目录失败: …" when that fails);
  // the target renamed to the backup (12 tries, pauses 200 ms doubling to 2 s); when that keeps
  // failing the staged files are copied over the target in place (its extra files stay) and the
  // warning returned, or, when that copy fails too, "备份旧版本失败: <rename error>（…）"; then the
  // staged folder renamed to the target (15 tries, 500 ms); when that keeps failing, copied into it;
  // when that fails too, the backup is put back under the target's name and "原子替换失败: <rename
  // error>". Every failure after the first step removes the staging folder. `recover`, when set,
  // runs after each failed attempt to move the previous copy aside. `archive`, when set, is the
  // caller's open archive of `zip_path`, extracted from without opening the file again.
  Result<std::string> extractPluginAtomicWithRecoverResult(const std::string& zip_path, const std::string& target,
                                                           const std::function<void()>& recover = {},
                                                           zip* archive = nullptr);

  // A folder tree removed, up to `tries` attempts with `pause` after every failed one (the last
  // included); a missing folder counts as removed. Returns the last error.
  Status removeDirRetry(const std::string& path, int tries, Duration pause);
  // A rename, the same way.
  Status renameDirRetry(const std::string& from, const std::string& to, int tries, Duration pause);
  // A rename up to `tries` times; after each failure `recover` runs (when set); after the last the
  // error returns at once, else a pause that starts at `first_pause` and doubles up to the maximum.
  Status renameDirRetryWithRecover(const std::string& from, const std::string& to, int tries, Duration first_pause,
                                   const std::function<void()>& recover);
  // Creates `dest` ("创建目标目录失败: …") and copies the tree of `src` into it: folders with their
  // mode, files whole with their mode, replacing files of the same name; links are not followed
  // (skipped). The first error ends the copy.
  Status copyDirContents(const std::string& src, const std::string& dest);
  // Copies one file up to `tries` times with `pause` after every failed attempt.
  Status copyFileRetry(const std::string& from, const std::string& to, int tries, Duration pause);

  // Moves `path` (a ".bak" folder of `key`) into "<plugins>/_trash" as "<key>_<unix seconds>.bak";
  // a name already taken moves on to the next free second. Returns the new path. Errors:
  // "mkdir <trash>: <reason>", the rename's error.
  Result<std::string> archiveIntoTrash(const std::string& plugins_dir, const std::string& key,
                                       const std::string& path);

  PluginDiskOps& disk() { return disk_; }
  Clock& clock() { return clock_; }
  foundation::Logger* logger() const { return logger_; }
  const SwapOptions& options() const { return options_; }

 private:
  void pause(Duration d);

  PluginDiskOps& disk_;
  Clock& clock_;
  foundation::Logger* logger_;
  SwapOptions options_;
};

// ---- install warnings ----

// The per-plugin warning an install leaves for the front end (an in-place overwrite).
class InstallWarnings {
 public:
  explicit InstallWarnings(Clock& clock, Duration max_age = std::chrono::seconds(600));
  // Stores `text` under `key` with the current time, replacing an earlier one; empty key or text:
  // nothing.
  void setInstallWarning(std::string_view key, std::string_view text);
  // Takes the entry out: its text when at most `max_age` old, else "" (also for none).
  std::string ConsumeInstallWarning(std::string_view key);

 private:
  struct Entry {
    std::string message;
    MonoTime at;
  };
  Clock& clock_;
  Duration max_age_;
  pelora::Mutex mu_;
  std::map<std::string, Entry, std::less<>> warnings_ GUARDED_BY(mu_);
};

}  // namespace pelora::market
