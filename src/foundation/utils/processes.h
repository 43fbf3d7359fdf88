// Process operations shared across subsystems: the start attributes of children that must show no
// window, liveness, termination by id, and the end-of-run clean-up of the web view's helper
// processes. On Linux they stand on /proc and kill(2).
//
// Every function is safe for concurrent use and reports no failure.
#pragma once

#include <string>
#include <vector>

#include "platform/spawn.h"

namespace pelora::foundation {

// The start attributes for child processes that must show no window.
platform::SpawnAttr NoWindowSpawnAttr();

// True when a process with this id exists, also one that has ended but is not yet reaped or one of
// another user. False for ids of 0 or less.
bool IsProcessAlive(int pid);

// Ends the process with this id at once (SIGKILL). Ids of 0 or less are ignored; failures are not
// reported.
void TerminateProcessByPID(int pid);

// The executable names of the web view's helper processes (WebKitGTK).
const std::vector<std::string>& WebViewProcessNames();

// Ends every process whose executable is one of WebViewProcessNames() and whose parent is
// `parent_pid`; answers the ids it signalled. Processes of other parents are never touched; when the
// process list cannot be read nothing happens.
std::vector<int> KillChildWebViewProcessesOf(int parent_pid);

// KillChildWebViewProcessesOf(this process), done at most once per process even when called from
// several threads. The kernel calls it as the last step of shutdown.
void KillOwnWebViewProcesses();

}  // namespace pelora::foundation
