// The bound watcher service: what the front end calls to start and stop live watching, add watched
// folders, read the change log, set the exclusion rules and clean invalid records, plus the generic
// file and folder pickers that several pages use. Starting and adding a folder need the user's
// privacy consent (a consented policy version in the settings): without it they answer the error
// "尚未同意隐私政策，目录监控不可用，请先在设置中同意隐私政策" and change nothing. Stopping and
// clean-up need no consent.
//
// The pickers run through the kernel's shell dialogs; without a kernel (no desktop shell yet) they
// answer the error "file dialog not available" / "folder dialog not available".
//
// Safe for concurrent use (it keeps no state of its own).
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "indexing/watcher_service/watcher_service_port.h"
#include "storage/service/settings_service.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::app {

// One filter of the open-file dialog: "PDF 文件" for "*.pdf".
struct FileFilter {
  std::string DisplayName;
  std::string Pattern;
  bool operator==(const FileFilter&) const = default;
};

// The filters of a pattern text: split at ";", each piece trimmed, empty pieces dropped; the display
// name is the piece without a leading "*.", upper-cased, followed by " 文件".
std::vector<FileFilter> BuildFileFilters(std::string_view patterns);

// What the bound watcher service needs of the kernel.
class WatcherKernelPort {
 public:
  virtual ~WatcherKernelPort() = default;
  // The kernel's logger; null when there is none.
  virtual std::shared_ptr<foundation::Logger> Logger() = 0;
  // The shell's open-file dialog on the window context (a background one before the window exists):
  // the chosen path, "" when the user cancels.
  virtual Result<std::string> SelectFileDialog(std::string_view title, const std::vector<FileFilter>& filters) = 0;
  // The shell's folder dialog: the chosen folder, "" when the user cancels.
  virtual Result<std::string> SelectFolderDialog(std::string_view title) = 0;
};

// "尚未同意隐私政策，目录监控不可用，请先在设置中同意隐私政策".
extern const std::string_view kWatcherNoConsentMessage;

class WatcherService {
 public:
  // Any collaborator may be null: without `watcher` the commands answer "watcher service not
  // initialized" (the list and the counts are empty); without `config` there is no consent.
  WatcherService(std::shared_ptr<WatcherKernelPort> k, std::shared_ptr<indexing::WatcherServicePort> watcher,
                 std::shared_ptr<storage::ConfigService> config);

  Status Start();
  Status Stop();
  Status AddWatch(const std::string& root);
  std::vector<indexing::WatcherLogEntry> GetWatcherLogs();
  void SetWatcherExcludes(const std::vector<std::string>& rules);
  std::map<std::string, int64_t> CleanupInvalidIndexes();
  // The chosen file, "" when cancelled.
  Result<std::string> SelectFile(std::string_view title, std::string_view patterns);
  // The chosen folder, "" when cancelled.
  Result<std::string> SelectFolderWithTitle(std::string_view title);

 private:
  bool consented();
  std::shared_ptr<foundation::Logger> logger();

  std::shared_ptr<WatcherKernelPort> k_;
  std::shared_ptr<indexing::WatcherServicePort> watcher_;
  std::shared_ptr<storage::ConfigService> config_;
};

}  // namespace pelora::app
