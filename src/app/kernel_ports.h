// The kernel as the bound index and watcher services see it: adapters that implement their narrow
// ports over the one Kernel. (The index service's view of the search service, IndexSearchPort, is
// the kernel's own: Kernel::GetIndexSearchPort.)
//
// Dialogs run on the kernel's window context. Before the window's start hook has handed it over
// there is no window to show a dialog on, and the dialog answers "" (as if the user cancelled).
//
// The kernel may be null: then there is no bus and no logger, the flags read false, no navigation
// sites are counted and every dialog answers "".
//
// Both adapters are safe for concurrent use; they share the kernel's ownership.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "app/index_service.h"
#include "app/watcher_service.h"
#include "kernel/kernel.h"

namespace pelora::app {

class KernelIndexPort final : public IndexKernelPort {
 public:
  explicit KernelIndexPort(std::shared_ptr<kernel::Kernel> k);

  std::shared_ptr<foundation::Bus> EventBus() override;
  std::shared_ptr<foundation::Logger> Logger() override;
  bool IsInitialScanning() override;
  bool IsInitialScanDone() override;
  bool IsCatchingUp() override;
  // The navigation-site store's count; 0 without a store.
  int64_t NavSiteCount() override;
  // The window's folder dialog; "" without a window or when cancelled; the shell's error when no
  // dialog can be shown.
  Result<std::string> SelectFolderDialog(std::string_view title) override;

 private:
  std::shared_ptr<kernel::Kernel> k_;
};

class KernelWatcherPort final : public WatcherKernelPort {
 public:
  explicit KernelWatcherPort(std::shared_ptr<kernel::Kernel> k);

  std::shared_ptr<foundation::Logger> Logger() override;
  // The window's open-file dialog with one filter per entry; "" without a window or when cancelled.
  Result<std::string> SelectFileDialog(std::string_view title, const std::vector<FileFilter>& filters) override;
  // The window's folder dialog; "" without a window or when cancelled.
  Result<std::string> SelectFolderDialog(std::string_view title) override;

 private:
  std::shared_ptr<kernel::Kernel> k_;
};

}  // namespace pelora::app
