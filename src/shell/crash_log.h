// The process's crash log: a file "crash-YYYYMMDD-HHMMSS-<pid>.log" (local time) in the data root's
// "logs" folder that receives the report of a fatal failure no code handled: an uncaught exception
// (std::terminate) or a fatal signal (SIGSEGV, SIGABRT, SIGBUS, SIGFPE, SIGILL). Standard error is
// left alone, since it carries the program's own console lines. The report is the failure's name and
// a backtrace; the signal is then raised again with its default action, so the process still ends
// as it would have.
//
// One crash log per process. OpenCrashLog and RemoveCrashLogIfEmpty are called from the entry
// thread; the handlers may run on any thread.
#pragma once

#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace pelora::shell {

// The file name for a start at `now` by process `pid`: "crash-" + local YYYYMMDD-HHMMSS + "-" + pid + ".log".
std::string CrashLogFileName(WallTime now, int pid);

// Creates `logs_dir` (with parents), deletes the empty crash logs in it, creates (or truncates) this
// process's crash log and installs the crash handlers. Answers the log's path; "" when the folder or
// the file cannot be created (the process then runs without a crash log, and no handler is
// installed). A second call while a log is open answers the open log's path and does nothing else.
std::string OpenCrashLog(const std::string& logs_dir);

// The path of the open crash log; "" when none is open or it was forgotten.
std::string CrashLogPath();

// When a crash log is open and its size can be read and is 0, closes and deletes it. In every case
// forgets it, so a second call does nothing. A non-empty log stays on disk and keeps receiving
// crash reports until the process ends.
void RemoveCrashLogIfEmpty();

}  // namespace pelora::shell
