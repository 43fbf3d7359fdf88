/*
 * Forwards each port call to the kernel an adapter holds, and answers a neutral value when that
 * pointer is null: a null pointer, false, zero or empty text. The adapters cache nothing, so a
 * window that appears after they are built is found by the next dialog call.
 */
#include "app/kernel_ports.h"

#include <utility>

namespace pelora::app {
namespace {

// A null kernel and a missing window give the same successful "", so only an error from the dialog
// itself reaches the caller as a failure.
Result<std::string> FolderDialog(const std::shared_ptr<kernel::Kernel>& k, std::string_view title) {
  auto window = k ? k->GetShellContext() : nullptr;
  if (!window) return std::string();
  return window->OpenDirectoryDialog(title);
}

}  // namespace

KernelIndexPort::KernelIndexPort(std::shared_ptr<kernel::Kernel> k) : k_(std::move(k)) {}

std::shared_ptr<foundation::Bus> KernelIndexPort::EventBus() { return k_ ? k_->EventBus() : nullptr; }

std::shared_ptr<foundation::Logger> KernelIndexPort::Logger() { return k_ ? k_->GetLogger() : nullptr; }

bool KernelIndexPort::IsInitialScanning() { return k_ && k_->IsInitialScanning(); }

bool KernelIndexPort::IsInitialScanDone() { return k_ && k_->IsInitialScanDone(); }
bool KernelIndexPort::IsCatchingUp() { return k_ && k_->IsCatchingUp(); }

int64_t KernelIndexPort::NavSiteCount() {
  return k_ ? k_->NavSiteCount() : 0;
}

Result<std::string> KernelIndexPort::SelectFolderDialog(std::string_view title) { return FolderDialog(k_, title); }

KernelWatcherPort::KernelWatcherPort(std::shared_ptr<kernel::Kernel> k) : k_(std::move(k)) {}

std::shared_ptr<foundation::Logger> KernelWatcherPort::Logger() { return k_ ? k_->GetLogger() : nullptr; }

Result<std::string> KernelWatcherPort::SelectFileDialog(std::string_view title,
                                                        const std::vector<FileFilter>& filters) {
  auto window = k_ ? k_->GetShellContext() : nullptr;
  if (!window) return std::string();
  std::vector<kernel::DialogFilter> dialog_filters;
  dialog_filters.reserve(filters.size());
  // The port's FileFilter and the shell's DialogFilter are separate types, so the entries are
  // converted one by one, keeping the caller's order.
  for (const auto& f : filters) dialog_filters.push_back({f.DisplayName, f.Pattern});
  return window->OpenFileDialog(title, dialog_filters);
}

Result<std::string> KernelWatcherPort::SelectFolderDialog(std::string_view title) { return FolderDialog(k_, title); }

}  // namespace pelora::app
