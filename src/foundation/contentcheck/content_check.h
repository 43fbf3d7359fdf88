// Whether a file's first bytes fit its extension, so that results whose file no longer holds what
// its name promises (an emptied file, another kind of file under a document's name, a damaged
// document) can be dropped. At most a small head of the file is read, never the whole file.
//
// The functions keep no state of their own (the extension sets are built once and only read), so
// any thread may call them at once.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::foundation {

// Why a check failed or was not conclusive; empty when the content fits.
using Reason = std::string;
inline constexpr std::string_view kReasonReadError = "read_error";
inline constexpr std::string_view kReasonEmptyFile = "empty_file";
inline constexpr std::string_view kReasonNoContent = "no_content";
inline constexpr std::string_view kReasonMagicMismatch = "magic_mismatch";
inline constexpr std::string_view kReasonBinaryContent = "binary_content";
inline constexpr std::string_view kReasonUnverified = "unverified";

inline constexpr int64_t kDefaultHeadLimit = 4096;

struct CheckResult {
  bool ok = false;
  Reason reason;
  double confidence = 0;  // 0 to 1; 0 whenever ok is false

  bool operator==(const CheckResult&) const = default;
};

// "" stays ""; otherwise the extension with a leading "." added when missing, in lower case.
std::string NormalizeExt(std::string_view ext);

// Whether the normalised extension is one of the text extensions.
bool IsTextExt(std::string_view ext);

// The 53 text extensions (lower case, with the dot).
const std::vector<std::string>& TextExtensions();

// The verdict on a head of `size`-byte file with extension `ext`; the first rule that applies:
// a read error -> "read_error"; size 0 or less -> "empty_file"; an empty head -> "no_content";
// ".pdf" needs "%PDF-" within the first 1024 bytes (0.95); ".rtf" needs "{\rtf" after leading
// blanks (0.9); zip-based office documents need "PK\x03\x04" (0.9); compound-file documents need
// D0 CF 11 E0 A1 B1 1A E1 (0.9); otherwise "magic_mismatch". A text extension needs a head that
// looks like text (0.8), else "binary_content" — except that a ".ts" file holding an MPEG
// transport stream passes as such (0.9). Any other extension: ok, "unverified", 0.5.
CheckResult Check(std::string_view ext, int64_t size, std::string_view head,
                  const std::optional<Error>& read_error = std::nullopt);

// Check of the file at `path`: its details and one read of at most `limit` bytes (4096 when
// `limit` is 0 or less). A path that cannot be examined or is a folder gives "read_error".
CheckResult CheckFileWithLimit(const std::string& path, int64_t limit);
// CheckFileWithLimit with 4096 bytes.
CheckResult CheckFile(const std::string& path);

}  // namespace pelora::foundation
