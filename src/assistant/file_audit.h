// The audit of the file tools: one "file_op" line per action (read, create, delete and their
// failures) in the logs/ folder under the audit folder; nothing when that folder is not set.
// Safe for concurrent use (the audit log serialises its appends).
#pragma once

#include <string>
#include <string_view>

#include "runtime/clock.h"

namespace pelora::assistant {

class FileOpAudit {
 public:
  FileOpAudit(std::string audit_dir, Clock& clock) : audit_dir_(std::move(audit_dir)), clock_(clock) {}

  void Record(std::string_view action, std::string_view path, std::string_view detail, std::string_view result);
  // A read that failed: action "read_file", result "error".
  void ReadFailed(std::string_view path, std::string_view detail) { Record("read_file", path, detail, "error"); }

 private:
  const std::string audit_dir_;
  Clock& clock_;
};

}  // namespace pelora::assistant
