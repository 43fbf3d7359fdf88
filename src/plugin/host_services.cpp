/*
 * Forwards plugin requests to whichever provider or sink is installed and decides what a caller
 * gets when the slot is empty: the history and hot file queries give an empty result, the UI
 * action false, the crash report nothing, and the file walk, publishing and snapshot calls an
 * error. The RPC server pointer is the one slot guarded by a lock; the others are read bare, so
 * they must not be replaced while calls run.
 */
#include "plugin/host_services.h"

namespace pelora::plugin {

void HostServices::SetParentRPCServer(std::shared_ptr<ParentRPCServer> server) {
  pelora::MutexLock lk(server_mu_);
  rpc_server_ = std::move(server);
}

// Hands out a shared copy, so the caller's server stays alive even if another is installed right
// after the lock is released.
std::shared_ptr<ParentRPCServer> HostServices::GetParentRPCServer() const {
  pelora::MutexLock lk(server_mu_);
  return rpc_server_;
}

Status HostServices::IterateAllFiles(const FileVisit& visit) {
  if (!file_iterator_) return Fail("file iterator not configured");
  return file_iterator_(visit);
}

Status HostServices::IterateAllFileInfo(const FileInfoVisit& visit) {
  if (file_info_iterator_) return file_info_iterator_(visit);
  // The lambda holds `visit` by reference, so the iterator has to finish its calls before it
  // returns.
  return IterateAllFiles([&](const std::string& path, const std::string& name) {
    foundation::FileInfo info;
    info.Path = path;
    info.Name = name;
    info.Size = -1;
    return visit(info);
  });
}

Result<std::vector<std::string>> HostServices::GetSearchHistory(int count) {
  if (!history_) return std::vector<std::string>{};
  return history_(count);
}

std::vector<HotFileItem> HostServices::GetHotFiles(int count, double min_score) {
  if (!hot_files_) return {};
  return hot_files_(count, min_score);
}

bool HostServices::RequestMainUIAction(const std::string& action, const std::string& argument) {
  return ui_action_ ? ui_action_(action, argument) : false;
}

Status HostServices::PublishFileChunks(const std::string& file_id, const std::string& path,
                                       std::vector<foundation::ChunkRecord> chunks) {
  if (!chunk_sink_) return Fail("主程序切片索引不可用");
  return chunk_sink_->PublishFileChunks({file_id, path, std::move(chunks)});
}

Status HostServices::PublishIndexProgress(const foundation::IndexProgressEvent& event) {
  if (!progress_sink_) return Fail("主程序索引进度通道不可用");
  return progress_sink_->PublishIndexProgress(event);
}

Result<IndexSnapshot> HostServices::ExportIndexSnapshot(const std::string& destination) {
  if (!snapshotter_) return Fail("主程序索引快照导出端不可用");
  return snapshotter_->ExportIndexSnapshot(destination);
}

void HostServices::ReportCrashLoop(const std::string& plugin_id) {
  if (crash_reporter_) crash_reporter_(plugin_id);
}

}  // namespace pelora::plugin
