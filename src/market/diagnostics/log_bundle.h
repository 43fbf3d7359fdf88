// The diagnostic log bundle: the records the log-upload page exchanges with the program, the
// "bundle.zip" of processed log files with its "manifest.json", and the compressed-size sample of
// the estimate.
//
// Every function is safe for concurrent use on different arguments; a writer object belongs to one
// thread.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"
#include "runtime/version.h"
#include "market/diagnostics/log_filter.h"
#include "market/marketplace_types.h"

namespace pelora::market {

// ---- front-end records ----

// One log file. "id" is "<log_type>::<plugin_id>::<file_name>" (main logs: "main::::<file>").
struct LogSource {
  std::string ID;
  std::string LogType;  // "main" or "plugin"
  std::string PluginID, PluginName, PluginVersion;  // empty for main logs
  std::string FileName;
  int64_t SizeBytes = 0;
  std::string ModTime;  // local "YYYY-MM-DD HH:MM"
};
nlohmann::ordered_json ToJson(const LogSource& s);

struct LogSourceList {
  std::vector<LogSource> Main;
  std::vector<LogSource> Plugins;
};
nlohmann::ordered_json ToJson(const LogSourceList& l);

struct LogUploadRequest {
  std::vector<std::string> IDs;
  std::string Since, Until;  // "YYYY-MM-DD" or ""
  std::vector<std::string> Levels;
  std::string UserDesc, ReproSteps, Contact;
  bool CollectEnv = false;
  std::string Locale, Screen, Network;
};
Status FromJson(const nlohmann::json& j, LogUploadRequest* out);
nlohmann::ordered_json ToJson(const LogUploadRequest& r);

struct BundleEstimate {
  int64_t RawBytes = 0;
  int64_t EstimatedBytes = 0;
  int64_t FileCount = 0;
  bool Anonymous = false;
  int64_t AnonLimitBytes = 0;
  bool OverAnonLimit = false, GrayZone = false, HasPluginLogs = false, Truncated = false;
  std::string WarnMessage;
};
nlohmann::ordered_json ToJson(const BundleEstimate& e);

struct LogUploadResult {
  std::string UploadUID;
  int64_t AcceptedFiles = 0;
  std::vector<LogRejectedFile> RejectedFiles;
  int64_t BundleBytes = 0;
  bool Truncated = false;
  std::string Message;
};
nlohmann::ordered_json ToJson(const LogUploadResult& r);

// ---- the bundle ----

struct ResolvedSource {
  LogSource Source;
  std::string Path;  // the file's full path
};

// The environment of the manifest: nine texts, all empty unless the user allowed collecting them.
struct ManifestEnv {
  std::string OS, OSVersion, Arch, Runtime, Locale, Timezone, InstallType, Screen, Network;
};

// What the manifest takes from the request besides the files.
struct BundleRequest {
  std::string UserDesc, ReproSteps, Contact;
  std::string Since, Until;
  std::vector<std::string> Levels;
};

struct BuiltBundle {
  std::string ZipPath;
  int64_t BundleBytes = 0;
  std::string ManifestBytes;  // compact JSON, the same bytes as the entry "manifest.json"
  bool Truncated = false;
};

inline constexpr std::string_view kBundleAppVersion = foundation::kAppVersion;
inline constexpr std::string_view kBundleChannel = "stable";

// Writes `temp_dir`/"bundle.zip" (created exclusively, 0600): one Deflate entry
// "files/%04d-<sanitised name>" per source in order, stamped now, holding the file processed with
// `filter` (keep limit 20,000), then "manifest.json" (no time stamp). Errors: "创建打包文件失败";
// "打包日志失败：<cause>" for a processing, zip or close failure; "读取打包结果失败".
Result<BuiltBundle> buildLogBundle(const std::string& temp_dir, const std::vector<ResolvedSource>& sources,
                                   const LogFilterOptions& filter, const BundleRequest& request,
                                   const ManifestEnv& env);

// "logs/<file>" for main logs, "plugins/<id>/logs/<file>" for plugin logs.
std::string relativePath(const ResolvedSource& s);
// A UUID version 4 from the secure random source; the current Unix time in nanoseconds when none.
std::string newSessionID();
// The last path element with every character other than ASCII letters, digits, "-", "." and "_"
// replaced by one "_"; "log.txt" for "", "." and "..".
std::string sanitizeFileName(std::string_view name);

// Counts what is offered and compresses only the first `sample_max` bytes with Deflate at the
// default level, to estimate the compressed size of the whole.
class SampleDeflateWriter : public LogWriter {
 public:
  explicit SampleDeflateWriter(int64_t sample_max = 256 * 1024);
  ~SampleDeflateWriter() override;
  SampleDeflateWriter(const SampleDeflateWriter&) = delete;
  SampleDeflateWriter& operator=(const SampleDeflateWriter&) = delete;

  // Always takes the whole piece; fails only when the compressor does.
  Status Write(std::string_view data) override;
  int64_t Total() const { return total_; }
  // Finishes the compressor (once): Total × compressed ÷ compressed input, 0 when nothing was
  // compressed.
  Result<int64_t> EstimatedCompressed();

 private:
  struct Impl;
  std::unique_ptr<Impl> impl_;
  int64_t total_ = 0;
  int64_t sample_max_;
  int64_t sample_n_ = 0;
};

}  // namespace pelora::market
