// What the plugin host hands plugins from the rest of the program without knowing it: providers
// (function values) and sinks (interfaces) that the kernel installs before plugins start, the
// crash reporter that tells the user a plugin stopped restarting, the plugin data service, and the
// loopback RPC server that plugins call back into. The plugin RPC server and the plugin context
// reach them through the pass-throughs below, each with a fixed answer while nothing is installed.
//
// The providers and sinks are set by the kernel's boot thread before plugins start and only read
// afterwards; the RPC server may be set at any time (its own lock). The pass-throughs add no
// validation: the plugin RPC checks callers, limits and paths before it calls them.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <mutex>
#include <string>
#include <vector>

#include "foundation/event/events.h"
#include "foundation/model/search.h"
#include "runtime/error.h"
#include "runtime/mutex.h"
#include "plugin/plugin.h"
#include "plugin/ports/ai_public_handler.h"

namespace pelora::plugin {

// One group of frequently used files handed to plugins.
struct HotFileItem {
  std::string ID;
  std::vector<std::string> Paths;
  double Score = 0;
};

class FileChunkSink {
 public:
  virtual ~FileChunkSink() = default;
  virtual Status PublishFileChunks(const foundation::VectorChunksEvent& event) = 0;
};
class IndexProgressSink {
 public:
  virtual ~IndexProgressSink() = default;
  virtual Status PublishIndexProgress(const foundation::IndexProgressEvent& event) = 0;
};
struct IndexSnapshot {
  int64_t FTSRows = 0;
  int64_t ChunkRows = 0;
  std::string HostVersion;
};
class IndexSnapshotter {
 public:
  virtual ~IndexSnapshotter() = default;
  virtual Result<IndexSnapshot> ExportIndexSnapshot(const std::string& destination) = 0;
};
class PluginSearchSink {
 public:
  virtual ~PluginSearchSink() = default;
  virtual Status ClearPluginItems(const std::string& plugin_id) = 0;
  virtual Status SyncPluginItems(const std::string& plugin_id, const std::vector<foundation::SearchItem>& items) = 0;
};
class PluginDataService {
 public:
  virtual ~PluginDataService() = default;
  virtual Status ClearPluginSearchItems(const std::string& plugin_id) = 0;
};

class HostServices {
 public:
  using FileVisit = std::function<Status(const std::string& path, const std::string& name)>;
  using FileInfoVisit = std::function<Status(const foundation::FileInfo& info)>;
  using CrashReporter = std::function<void(const std::string& plugin_id)>;

  // ---- installed by the kernel ----
  void SetFileIterator(std::function<Status(FileVisit)> fn) { file_iterator_ = std::move(fn); }
  void SetFileInfoIterator(std::function<Status(FileInfoVisit)> fn) { file_info_iterator_ = std::move(fn); }
  void SetSearchHistoryProvider(std::function<Result<std::vector<std::string>>(int)> fn) { history_ = std::move(fn); }
  void SetHotFilesProvider(std::function<std::vector<HotFileItem>(int, double)> fn) { hot_files_ = std::move(fn); }
  void SetMainUIActionHandler(std::function<bool(const std::string&, const std::string&)> fn) { ui_action_ = std::move(fn); }
  void SetPluginSearchSink(std::shared_ptr<PluginSearchSink> s) { search_sink_ = std::move(s); }
  void SetFileChunkSink(std::shared_ptr<FileChunkSink> s) { chunk_sink_ = std::move(s); }
  void SetIndexProgressSink(std::shared_ptr<IndexProgressSink> s) { progress_sink_ = std::move(s); }
  void SetIndexSnapshotter(std::shared_ptr<IndexSnapshotter> s) { snapshotter_ = std::move(s); }
  void SetPluginDataService(std::shared_ptr<PluginDataService> s) { data_ = std::move(s); }
  void SetAIPublicHandler(std::shared_ptr<AIPublicHandler> h) { ai_public_ = std::move(h); }
  void SetCrashReporter(CrashReporter fn) { crash_reporter_ = std::move(fn); }
  // Null while none runs (plugins then start without "--parent-rpc=" and with an empty token).
  void SetParentRPCServer(std::shared_ptr<ParentRPCServer> server);
  std::shared_ptr<ParentRPCServer> GetParentRPCServer() const;

  // ---- what is installed ----
  bool HasSearchHistoryProvider() const { return static_cast<bool>(history_); }
  bool HasHotFilesProvider() const { return static_cast<bool>(hot_files_); }
  bool HasMainUIActionHandler() const { return static_cast<bool>(ui_action_); }
  bool HasCrashReporter() const { return static_cast<bool>(crash_reporter_); }
  std::shared_ptr<PluginSearchSink> GetPluginSearchSink() const { return search_sink_; }
  std::shared_ptr<FileChunkSink> GetFileChunkSink() const { return chunk_sink_; }
  std::shared_ptr<IndexProgressSink> GetIndexProgressSink() const { return progress_sink_; }
  std::shared_ptr<IndexSnapshotter> GetIndexSnapshotter() const { return snapshotter_; }
  std::shared_ptr<PluginDataService> GetPluginDataService() const { return data_; }
  std::shared_ptr<AIPublicHandler> GetAIPublicHandler() const { return ai_public_; }

  // ---- pass-throughs ----
  // Error "file iterator not configured" without an iterator; a visit's error stops the walk and
  // comes back.
  Status IterateAllFiles(const FileVisit& visit);
  // Without a record iterator, the path iterator with records of path and name, size -1.
  Status IterateAllFileInfo(const FileInfoVisit& visit);
  // Empty without a provider.
  Result<std::vector<std::string>> GetSearchHistory(int count);
  std::vector<HotFileItem> GetHotFiles(int count, double min_score);
  bool RequestMainUIAction(const std::string& action, const std::string& argument);
  Status PublishFileChunks(const std::string& file_id, const std::string& path,
                           std::vector<foundation::ChunkRecord> chunks);  // "主程序切片索引不可用"
  Status PublishIndexProgress(const foundation::IndexProgressEvent& event);  // "主程序索引进度通道不可用"
  Result<IndexSnapshot> ExportIndexSnapshot(const std::string& destination);  // "主程序索引快照导出端不可用"
  // Tells the user that a plugin's automatic restarts ran out; nothing without a reporter.
  void ReportCrashLoop(const std::string& plugin_id);

 private:
  std::function<Status(FileVisit)> file_iterator_;
  std::function<Status(FileInfoVisit)> file_info_iterator_;
  std::function<Result<std::vector<std::string>>(int)> history_;
  std::function<std::vector<HotFileItem>(int, double)> hot_files_;
  std::function<bool(const std::string&, const std::string&)> ui_action_;
  std::shared_ptr<PluginSearchSink> search_sink_;
  std::shared_ptr<FileChunkSink> chunk_sink_;
  std::shared_ptr<IndexProgressSink> progress_sink_;
  std::shared_ptr<IndexSnapshotter> snapshotter_;
  std::shared_ptr<PluginDataService> data_;
  std::shared_ptr<AIPublicHandler> ai_public_;
  CrashReporter crash_reporter_;

  mutable pelora::Mutex server_mu_;
  std::shared_ptr<ParentRPCServer> rpc_server_ GUARDED_BY(server_mu_);
};

}  // namespace pelora::plugin
