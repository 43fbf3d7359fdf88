/*
 * Stands between the front end and the watcher, settings and kernel ports, testing on each call
 * that the collaborator it needs is present before forwarding. Starting and adding a folder pass
 * the consent test first, then the null test, and only then reach the watcher, whose own status
 * goes back unchanged. The file picker turns its pattern text into dialog filters before it asks
 * the kernel.
 */
#include "app/watcher_service.h"

#include "foundation/log/logger.h"
#include "runtime/text.h"

namespace pelora::app {

const std::string_view kWatcherNoConsentMessage = "尚未同意隐私政策，目录监控不可用，请先在设置中同意隐私政策";

namespace {
constexpr std::string_view kNotInitialized = "watcher service not initialized";
}

// Order and duplicates are kept. "*.pdf; ;a.txt" gives "PDF 文件" for "*.pdf" and "A.TXT 文件" for
// "a.txt"; the blank middle piece is dropped.
std::vector<FileFilter> BuildFileFilters(std::string_view patterns) {
  std::vector<FileFilter> out;
  if (patterns.empty()) return out;
  for (const auto& raw : text::Split(patterns, ";")) {
    std::string piece(text::TrimSpace(raw));
    if (piece.empty()) continue;
    std::string name = text::HasPrefix(piece, "*.") ? piece.substr(2) : piece;
    // Only ASCII letters change: the bytes of a multi-byte UTF-8 character lie outside a to z and
    // pass intact. The pattern itself keeps its case.
    for (auto& c : name)
      if (c >= 'a' && c <= 'z') c = static_cast<char>(c - 'a' + 'A');
    out.push_back(FileFilter{name + " 文件", piece});
  }
  return out;
}

WatcherService::WatcherService(std::shared_ptr<WatcherKernelPort> k, std::shared_ptr<indexing::WatcherServicePort> watcher,
                               std::shared_ptr<storage::ConfigService> config)
    : k_(std::move(k)), watcher_(std::move(watcher)), config_(std::move(config)) {}

// Asks the settings on each call instead of keeping the answer here.
bool WatcherService::consented() { return config_ && !config_->GetPrivacyPolicyVersion().empty(); }

// A null kernel or a null kernel logger leads to a new logger, so callers log without a null test.
std::shared_ptr<foundation::Logger> WatcherService::logger() {
  std::shared_ptr<foundation::Logger> l = k_ ? k_->Logger() : nullptr;
  return l ? l : foundation::Logger::NewLogger();
}

Status WatcherService::Start() {
  logger()->Info("[WatcherService] Start() called from the front end");
  if (!consented()) return Fail(std::string(kWatcherNoConsentMessage));
  if (!watcher_) return Fail(std::string(kNotInitialized));
  return watcher_->Start();
}

Status WatcherService::Stop() {
  if (!watcher_) return Fail(std::string(kNotInitialized));
  return watcher_->Stop();
}

Status WatcherService::AddWatch(const std::string& root) {
  logger()->Infof("[WatcherService] AddWatch({}) called from the front end", root);
  if (!consented()) return Fail(std::string(kWatcherNoConsentMessage));
  if (!watcher_) return Fail(std::string(kNotInitialized));
  return watcher_->AddWatch(root);
}

std::vector<indexing::WatcherLogEntry> WatcherService::GetWatcherLogs() {
  return watcher_ ? watcher_->GetLogs() : std::vector<indexing::WatcherLogEntry>{};
}

void WatcherService::SetWatcherExcludes(const std::vector<std::string>& rules) {
  if (watcher_) watcher_->SetWatcherExcludes(rules);
}

std::map<std::string, int64_t> WatcherService::CleanupInvalidIndexes() {
  // Keeps the three keys present with zero counts instead of answering an empty map.
  if (!watcher_) return {{"scanned", 0}, {"cleaned", 0}, {"failed", 0}};
  return watcher_->CleanupInvalidIndexes();
}

Result<std::string> WatcherService::SelectFile(std::string_view title, std::string_view patterns) {
  if (!k_) return Fail("file dialog not available");
  return k_->SelectFileDialog(title, BuildFileFilters(patterns));
}

Result<std::string> WatcherService::SelectFolderWithTitle(std::string_view title) {
  if (!k_) return Fail("folder dialog not available");
  return k_->SelectFolderDialog(title);
}

}  // namespace pelora::app
