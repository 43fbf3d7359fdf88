/*
 * Turns one file action into an audit entry and appends it under the configured folder, stamped
 * through the injected clock.
 */
#include "assistant/file_audit.h"

#include "foundation/audit/audit_log.h"

namespace pelora::assistant {

void FileOpAudit::Record(std::string_view action, std::string_view path, std::string_view detail,
                         std::string_view result) {
  if (audit_dir_.empty()) return;
  foundation::Append(audit_dir_, foundation::FileOpEntry(action, path, detail, result), clock_);
}

}  // namespace pelora::assistant
