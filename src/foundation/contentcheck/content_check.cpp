/*
 * Judges a file by its extension and its first bytes. CheckFileWithLimit gathers the evidence with
 * one stat and one read, then hands size, head and any read failure to Check, which holds all the
 * content rules and touches no file itself. Check normalises the extension first, because the
 * extension sets hold lower-case, dotted entries, and then applies the first rule family that
 * claims it: PDF, RTF, zip office, compound office, text, or the unverified fallback. The sets are
 * function-local statics, built on first use and only read afterwards.
 */
#include "foundation/contentcheck/content_check.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>
#include <unordered_set>

#include "runtime/paths.h"
#include "runtime/text.h"

namespace pelora::foundation {
namespace {

// Neither signature contains a zero byte, so a view built from the plain literal keeps its full
// length; a signature with a zero inside would be cut short there.
constexpr std::string_view kZipMagic = "PK\x03\x04";
constexpr std::string_view kCompoundFileMagic = "\xD0\xCF\x11\xE0\xA1\xB1\x1A\xE1";
constexpr size_t kPdfWindow = 1024;
constexpr size_t kTsPacket = 188;
constexpr size_t kM2tsPacket = 192;  // a 4-byte time code before each packet
constexpr char kTsSync = 0x47;

const std::unordered_set<std::string>& ZipOfficeExts() {
  static const std::unordered_set<std::string> s = {".docx", ".xlsx", ".pptx", ".odt", ".ods", ".odp"};
  return s;
}

const std::unordered_set<std::string>& CompoundOfficeExts() {
  static const std::unordered_set<std::string> s = {".doc", ".xls", ".ppt", ".wps", ".et", ".dps"};
  return s;
}

// Copied from TextExtensions() so the list is written once; both calls return the same static
// vector, which makes the iterator pair valid.
const std::unordered_set<std::string>& TextExtSet() {
  static const std::unordered_set<std::string> s(TextExtensions().begin(), TextExtensions().end());
  return s;
}

CheckResult NotOk(std::string_view reason) { return CheckResult{false, std::string(reason), 0}; }
CheckResult Fits(double confidence) { return CheckResult{true, "", confidence}; }

// Allows up to 2 percent control bytes, not counting 0x09 to 0x0D (tab, line ends); bytes from
// 0x80 up are not counted either, so UTF-8 passes. In a 4096-byte head 81 control bytes pass (8100
// <= 8192) and 82 fail. The UTF-16 marks must be tested before the loop, since UTF-16 text is full
// of zero bytes and a single zero rejects the head.
bool LooksLikeText(std::string_view head) {
  if (head.empty()) return false;
  if (head.starts_with("\xFF\xFE") || head.starts_with("\xFE\xFF")) return true;  // UTF-16 byte-order marks
  size_t control = 0;
  for (unsigned char c : head) {
    if (c == 0) return false;
    if ((c >= 0x01 && c <= 0x08) || (c >= 0x0E && c <= 0x1F) || c == 0x7F) ++control;
  }
  return control * 100 <= head.size() * 2;
}

// An MPEG transport stream: sync bytes 0x47 at every packet start the head reaches, with at least
// two packets seen (188-byte packets, or 192-byte ones with a 4-byte time code first).
bool LooksLikeTransportStream(std::string_view head) {
  // The size test makes sure the second sync byte lies inside the head: at least 189 bytes for
  // stride 188, 197 for stride 192 starting at 4. A 4096-byte head is tested at 0, 188, ... 3948,
  // which is 22 positions.
  auto synced = [&](size_t first, size_t stride) {
    if (head.size() <= first + stride) return false;
    for (size_t at = first; at < head.size(); at += stride) {
      if (head[at] != kTsSync) return false;
    }
    return true;
  };
  return synced(0, kTsPacket) || synced(4, kM2tsPacket);
}

}  // namespace

const std::vector<std::string>& TextExtensions() {
  static const std::vector<std::string> exts = {
      ".txt",  ".md",   ".markdown", ".rst",  ".go",  ".py",   ".js",   ".ts",         ".tsx",      ".jsx", ".java",
      ".c",    ".cpp",  ".h",        ".hpp",  ".cs",  ".rs",   ".rb",   ".php",        ".swift",    ".kt",  ".scala",
      ".lua",  ".r",    ".sql",      ".html", ".htm", ".css",  ".scss", ".less",       ".xml",      ".json", ".yaml",
      ".yml",  ".toml", ".ini",      ".cfg",  ".conf", ".env", ".sh",   ".bash",       ".zsh",      ".bat", ".ps1",
      ".dockerfile", ".makefile", ".cmake", ".log", ".csv", ".tsv", ".vue", ".svelte", ".astro"};
  return exts;
}

std::string NormalizeExt(std::string_view ext) {
  if (ext.empty()) return "";
  std::string out = text::ToLower(ext);
  if (out.front() != '.') out.insert(out.begin(), '.');
  return out;
}

bool IsTextExt(std::string_view ext) { return TextExtSet().contains(NormalizeExt(ext)); }

CheckResult Check(std::string_view ext_in, int64_t size, std::string_view head, const std::optional<Error>& read_error) {
  if (read_error) return NotOk(kReasonReadError);
  if (size <= 0) return NotOk(kReasonEmptyFile);
  if (head.empty()) return NotOk(kReasonNoContent);
  const std::string ext = NormalizeExt(ext_in);
  if (ext == ".pdf") {
    // The whole marker must lie inside the window, so it may start at offset 1019 at the latest;
    // substr shortens the window when the head is smaller.
    return head.substr(0, kPdfWindow).find("%PDF-") != std::string_view::npos ? Fits(0.95)
                                                                               : NotOk(kReasonMagicMismatch);
  }
  if (ext == ".rtf") {
    const size_t start = head.find_first_not_of(" \t\r\n");
    // The npos test has to come first: a head of blanks only would otherwise make substr throw.
    const bool fits = start != std::string_view::npos && head.substr(start).starts_with("{\\rtf");
    return fits ? Fits(0.9) : NotOk(kReasonMagicMismatch);
  }
  // Only the container is recognised, so any zip archive with this signature passes under any of
  // these extensions.
  if (ZipOfficeExts().contains(ext)) return head.starts_with(kZipMagic) ? Fits(0.9) : NotOk(kReasonMagicMismatch);
  if (CompoundOfficeExts().contains(ext)) {
    return head.starts_with(kCompoundFileMagic) ? Fits(0.9) : NotOk(kReasonMagicMismatch);
  }
  if (TextExtSet().contains(ext)) {
    if (LooksLikeText(head)) return Fits(0.8);
    // ".ts" also names MPEG transport-stream video, which must not be mistaken for broken source code.
    if (ext == ".ts" && LooksLikeTransportStream(head)) return Fits(0.9);
    return NotOk(kReasonBinaryContent);
  }
  // The one verdict that is ok and still carries a reason.
  return CheckResult{true, std::string(kReasonUnverified), 0.5};
}

CheckResult CheckFileWithLimit(const std::string& path, int64_t limit) {
  if (limit <= 0) limit = kDefaultHeadLimit;
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0 || S_ISDIR(st.st_mode)) return NotOk(kReasonReadError);
  // Returning here keeps an empty file reported as "empty_file"; further down, a read of zero
  // bytes would turn it into "read_error".
  if (st.st_size <= 0) return NotOk(kReasonEmptyFile);

  std::string head;
  std::optional<Error> read_error;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    read_error = Errorf("open {}: {}", path, std::strerror(errno));
  } else {
    head.resize(static_cast<size_t>(limit));
    ssize_t n;
    // Only an interrupted read is repeated. A short read is accepted, and the head is cut to the
    // bytes received.
    do {
      n = ::read(fd, head.data(), head.size());
    } while (n < 0 && errno == EINTR);
    // Saved before close, which may overwrite errno.
    const int err = errno;
    ::close(fd);
    if (n > 0) {
      head.resize(static_cast<size_t>(n));
    } else {
      // Zero bytes here means the file gave nothing although stat reported a size, for example
      // because it was truncated in between. It counts as a read error, so this path never yields
      // "no_content".
      head.clear();
      read_error = n < 0 ? Errorf("read {}: {}", path, std::strerror(err)) : Errorf("read {}: invalid argument", path);
    }
  }
  return Check(paths::Ext(path), st.st_size, head, read_error);
}

CheckResult CheckFile(const std::string& path) { return CheckFileWithLimit(path, kDefaultHeadLimit); }

}  // namespace pelora::foundation
