// The processes of the machine, as /proc shows them, and signals to them.
//
// Every function reads afresh on each call and is safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <vector>

#include "runtime/error.h"

namespace pelora::platform {

struct ProcessEntry {
  int pid = 0;
  int ppid = 0;       // the parent's id (0 when it has none)
  std::string name;   // base name of the executable; the kernel's short name (comm) when the
                      // executable's link cannot be read
};

// One process; nullopt when no process has that id or it vanished while being read.
std::optional<ProcessEntry> ReadProcess(int pid);

// Every process that could be read at the moment of the call (processes that end meanwhile are
// skipped); an error only when /proc itself cannot be listed.
Result<std::vector<ProcessEntry>> ListProcesses();

// True when a process with that id exists, also one that has ended but not yet been reaped, or one
// owned by another user. False for ids of 0 or less.
bool ProcessExists(int pid);

// Sends SIGKILL to every process but this one whose environment, as it was started, holds the entry
// `entry` ("NAME=value") exactly, also those that left their process group or session and those
// whose parent ended; processes of other users are not read. The number of processes signalled,
// each counted once; 0 for an entry without "=".
int KillProcessesWithEnvironmentEntry(const std::string& entry);

// Sends `signal` to the process; an error naming the id when it cannot (no such process, no right).
// Ids of 0 or less are refused, so that a process group is never signalled by accident.
Status SignalProcess(int pid, int signal);

}  // namespace pelora::platform
