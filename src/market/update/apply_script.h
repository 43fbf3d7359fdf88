// The apply step of a self-update on Linux: "apply_update.sh" in the updates folder (0700), a fixed
// text that takes everything it acts on as arguments, so no name from a package ever becomes shell
// text. Started detached (its own session), it waits while /proc/<pid>/exe is still the running
// program (at most the wait limit, else it copies nothing and exits), then replaces each staged
// file of the installation by a rename, keeping the old file aside, never writing into it (another
// instance may still run it). On any failure it puts every replaced file back, removes the files it
// added and restarts the old program; on success it removes the kept files, the staging folder, the
// package and itself, then starts the new program once. The waiting and the replacement run in one
// /usr/bin/perl process (perl-base is part of every Debian system), so the new program runs within
// moments of the old one's end however many files change.
//
// Thread use: both functions run in their caller's thread.
#pragma once

#include <string>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::market::update {

struct ApplyPlan {
  int pid = 0;               // the running program's process id
  std::string program;       // its executable's full path, what /proc/<pid>/exe names
  std::string install_dir;   // the folder the staged files replace files of
  std::string staging_dir;   // the staged update
  std::string package;       // "download.zip", removed on success
  Duration wait_limit = std::chrono::seconds(120);
};

// Writes the script into `updates_dir` (created or replaced, 0700); returns its path.
// Error: "write <path>: <reason>".
Result<std::string> writeApplyScript(const std::string& updates_dir);

// Starts `script` detached with the plan as its arguments; returns once it runs on its own. The
// program to restart is `install_dir`/tolvane-pelora. Error: "start <script>: <reason>".
Status startApplyScript(const std::string& script, const ApplyPlan& plan);

}  // namespace pelora::market::update
