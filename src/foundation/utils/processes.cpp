/*
 * Thin wrappers over the platform layer that probe and kill processes, plus a clean-up that walks
 * one process listing and kills the web view helpers of a given parent.
 */
#include "foundation/utils/processes.h"

#include <algorithm>
#include <csignal>
#include <mutex>

#include "platform/processes.h"
#include "platform/system_facts.h"

namespace pelora::foundation {

platform::SpawnAttr NoWindowSpawnAttr() { return platform::SpawnAttr{.hide_window = true}; }

bool IsProcessAlive(int pid) { return platform::ProcessExists(pid); }

void TerminateProcessByPID(int pid) {
  // For kill(2), 0 means the caller's own process group and -1 every process it may signal, so
  // such ids must stop here.
  if (pid <= 0) return;
  (void)platform::SignalProcess(pid, SIGKILL);  // a process that is already gone is what the caller wants
}

const std::vector<std::string>& WebViewProcessNames() {
  static const std::vector<std::string> names = {"WebKitWebProcess", "WebKitNetworkProcess", "WebKitGPUProcess"};
  return names;
}

std::vector<int> KillChildWebViewProcessesOf(int parent_pid) {
  std::vector<int> killed;
  auto list = platform::ListProcesses();
  if (!list) return killed;
  const auto& names = WebViewProcessNames();
  for (const platform::ProcessEntry& p : *list) {
    if (p.ppid != parent_pid || p.pid <= 0) continue;
    if (std::find(names.begin(), names.end(), p.name) == names.end()) continue;
    // Only an id whose signal was accepted is reported; a helper that ended after the listing is
    // left out.
    if (platform::SignalProcess(p.pid, SIGKILL)) killed.push_back(p.pid);
  }
  return killed;
}

void KillOwnWebViewProcesses() {
  static std::once_flag once;
  // Threads that arrive during the first call wait until it is done; later calls return at once.
  std::call_once(once, [] { KillChildWebViewProcessesOf(platform::CurrentProcessID()); });
}

}  // namespace pelora::foundation
