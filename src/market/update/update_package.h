// The self-update's package: "download.zip" proved to be the maker's (an Ed25519 signature over the
// whole file by the pinned update key, and its SHA-256) before the archive is opened, then checked
// against fixed limits and the files an update may replace extracted into "staging".
//
// Linux table: the main program is "tolvane-pelora"; an update may replace files under "themes/",
// the main program and shared libraries (".so", ".so.N"). Staged paths keep "/"; the main program
// is staged 0755, everything else 0644.
//
// Everything here runs in its caller's thread and shares no state.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::market::update {

inline constexpr std::string_view kMainProgram = "tolvane-pelora";

struct UpdateLimits {
  uint64_t max_entries = 10000;
  uint64_t max_total_size = 4294967296;  // recorded uncompressed sizes of the file entries
  uint64_t max_package_size = 4294967296;
  Duration progress_interval = std::chrono::milliseconds(300);
};

// Proves the package at `zip_path` before anything reads it as an archive. `signature` is the base64
// "X-Update-Signature", `hash` the hex "X-Update-Hash" of the download reply, `public_key` the pinned
// update key (PEM, or its base64 body). Errors: "更新包缺少签名或哈希，拒绝安装" (either empty);
// "未配置更新公钥，拒绝安装"; "更新公钥无效: …"; "更新包签名格式错误: …"; "读取更新包失败: …";
// "更新包超过大小上限 <n> 字节"; "更新包签名验证失败: 更新包可能被篡改"; "更新包哈希校验失败: 期望
// <16>, 实际 <16>" (letter case ignored). The signature is judged before the hash.
Status verifyUpdatePackage(const std::string& zip_path, std::string_view signature, std::string_view hash,
                           std::string_view public_key, const UpdateLimits& limits = {});

// Every "\" turned into "/", then every leading "./" removed.
std::string normalizeZipEntryName(std::string_view name);
// The one first component (with "/") that every file name shares, "" when a file lies at the top,
// two first components differ, or there is no file. `files` are normalised names of file entries.
std::string detectRootPrefix(const std::vector<std::string>& files);
// Refuses (normalised once more) an empty name, one starting with "/", holding ":", "..", or a
// control character: "更新包含异常路径 <quoted>，已中止安装".
Status checkZipEntryName(std::string_view name);
// True for "themes/..." (letter case ignored), the main program, and shared libraries.
bool updateWhitelisted(std::string_view name);

// One progress report: the position of the entry extracted last, in percent of all entries.
using ExtractProgress = std::function<void(int percent)>;

// Checks and extracts the package into `staging` (removed first, then made 0755). Errors in the
// order tested: "更新包损坏或格式不正确: …"; "更新包含 <n> 个条目，超出安全限制"; "更新包缺少主程序
// 文件，请检查更新包"; "更新包解压体积超出安全限制"; "清理暂存目录失败: …"; "创建暂存目录失败: …";
// per entry "更新包含异常路径 …", "读取更新包失败: …", "创建更新目录失败: …", "写入更新文件失败: …",
// "更新包完整性校验失败（<name>）" (the file removed), "解压更新文件失败: …", "保存更新文件失败: …";
// last "更新包解压后缺少主程序". Files extracted before a failure stay. `progress` (may be empty)
// runs after an extracted file when `progress_interval` has passed on `clock` since the last report.
Status extractUpdate(const std::string& zip_path, const std::string& staging, Clock& clock,
                     const ExtractProgress& progress, const UpdateLimits& limits = {});

}  // namespace pelora::market::update
