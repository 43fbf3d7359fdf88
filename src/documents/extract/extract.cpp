/*
 * Picks a reader for a document and returns its text. The public entry passes through the guarded
 * one, which rejects folders, empty files and blank results, to a dispatch on the extension.
 * Modern and ambiguous formats then have their first bytes checked, and zip packages are told
 * apart by entry names, compound files by stream names. The legacy, RTF and image readers are
 * reached through function pointers in the table from Readers(), where a null pointer means that
 * the reader is not available.
 */
#include "documents/extract/extract.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <array>
#include <cerrno>
#include <cstring>

#include "documents/extract/package_text.h"
#include "documents/extract/pdf_text.h"
#include "documents/extract/zip_package.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

constexpr std::array<std::string_view, 14> kOfficeExts = {".doc", ".docx", ".xls", ".xlsx", ".ppt", ".pptx", ".wps",
                                                          ".et",  ".dps",  ".odt", ".ods",  ".odp", ".rtf",  ".pdf"};

// The error number comes in as an argument, so the caller fixes which errno is reported before
// other calls can change it.
Error sysError(std::string_view op, const std::string& path, int err) {
  return Errorf("{} {}: {}", op, path, std::strerror(err));
}

enum class Container { kZip, kCompound };

// The first bytes decide: 50 4B 03 04 a zip package, D0 CF 11 E0 an OLE compound file.
Result<Container> sniffOfficeContainer(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Fail(sysError("open", path, errno));
  unsigned char magic[8];
  size_t got = 0;
  // read() may deliver fewer bytes than asked for, so the loop goes on until 8 bytes or the end of
  // the file.
  while (got < sizeof magic) {
    const ssize_t n = ::read(fd, magic + got, sizeof magic - got);
    if (n == 0) break;
    if (n < 0) {
      if (errno == EINTR) continue;
      // The message is built before close(), which may overwrite errno.
      Error cause = sysError("read", path, errno);
      ::close(fd);
      return Fail(Wrap(cause, "read magic"));
    }
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  // A shorter file leaves part of magic unset, so the signatures are compared only when four bytes
  // were read.
  if (got >= 4) {
    if (magic[0] == 0x50 && magic[1] == 0x4B && magic[2] == 0x03 && magic[3] == 0x04) return Container::kZip;
    if (magic[0] == 0xD0 && magic[1] == 0xCF && magic[2] == 0x11 && magic[3] == 0xE0) return Container::kCompound;
  }
  // Prints just the bytes that were read: a file holding "Hi" gives "48 69".
  std::string hex;
  for (size_t i = 0; i < got; ++i) hex += fmt::format("{}{:02X}", i ? " " : "", magic[i]);
  return Failf("unknown container magic: {}", hex);
}

// The package reader: the kind comes from the entry names, never from the extension.
Result<std::string> extractZipOfficeText(const std::string& path, const ImageRecognizer& ocr) {
  auto opened = ZipPackage::Open(path);
  if (!opened) return Fail(Wrap(opened.error(), "open office zip"));
  ZipPackage& pkg = **opened;
  // The lambda keeps a failure as a value instead of leaving the function, so that text recognised
  // in the images can still be returned when the package text could not be read.
  Result<std::string> text = [&]() -> Result<std::string> {
    const auto& names = pkg.Names();
    // The first match wins, so a package with entries of several kinds is read as a spreadsheet
    // before a presentation, and as a presentation before a text document.
    if (pkg.Has("xl/workbook.xml") || pkg.Has("xl/sharedStrings.xml")) return extractXlsxText(pkg);
    for (const auto& n : names)
      if (n.starts_with("ppt/slides/")) return extractPptxText(pkg);
    if (pkg.Has("word/document.xml")) return extractDocxTextFromZip(pkg);
    if (pkg.Has("content.xml")) return extractOdfText(pkg);
    return Failf("unrecognized OOXML/ODF package: {}", baseName(path));
  }();
  if (!ocr || Readers().package_images == nullptr) return text;
  // A failed or blank image pass is dropped without a message, and the package result, success or
  // failure, is returned as it was.
  if (auto images = Readers().package_images(pkg, ocr); images && !text::TrimSpace(*images).empty()) {
    // A failed package text counts as empty here; the line feed that then leads the joined text is
    // removed by the final trim.
    std::string joined(text ? text::TrimSpace(*text) : std::string_view());
    joined += '\n';
    joined += *images;
    // The limit is applied to the joined text, since adding the images can pass it even when the
    // package text alone does not.
    return std::string(TrimToByteLimit(text::TrimSpace(joined), static_cast<long long>(kMaxDocumentText)));
  }
  return text;
}

Result<std::string> legacyRow(FileReader reader, const std::string& path) {
  if (reader == nullptr) return Fail(errLegacyBinaryOffice);
  return reader(path);
}

bool hasStream(const std::vector<std::string>& streams, std::string_view want) {
  for (const auto& s : streams) {
    // Names are compared without regard to case; the size test comes first to spare the
    // lower-casing of names that cannot match.
    if (s.size() == want.size() && text::ToLower(s) == text::ToLower(want)) return true;
  }
  return false;
}

// ".wps", ".et", ".dps": a zip package, or a compound file named by its streams.
Result<std::string> extractZipOrCompound(const std::string& path, const ImageRecognizer& ocr) {
  const Container kind = TRY(sniffOfficeContainer(path));
  if (kind == Container::kZip) return extractZipOfficeText(path, ocr);
  // The raw size cap is applied to the compound branch, after zip packages have gone their own
  // way.
  TRY(checkOfficeRawSize(path));
  const ReaderTable& rows = Readers();
  std::vector<std::string> streams;
  // Without a stream lister the list stays empty, no name matches and the call ends in
  // errLegacyBinaryOffice.
  if (rows.compound_streams != nullptr) {
    auto listed = rows.compound_streams(path);
    if (!listed) return Fail(Wrap(listed.error(), "ole container"));
    streams = std::move(*listed);
  }
  if (hasStream(streams, "WordDocument")) return legacyRow(rows.word97, path);
  if (hasStream(streams, "Workbook") || hasStream(streams, "Book")) return legacyRow(rows.excel97, path);
  if (hasStream(streams, "PowerPoint Document")) return legacyRow(rows.powerpoint97, path);
  return Fail(errLegacyBinaryOffice);
}

Result<std::string> extractModernOffice(const std::string& path, const ImageRecognizer& ocr) {
  auto kind = sniffOfficeContainer(path);
  if (!kind) return Fail(kind.error());
  if (*kind == Container::kZip) return extractZipOfficeText(path, ocr);
  // A compound file under a modern extension is reported as encrypted. The cause is attached so
  // that callers can test for errDocumentEncrypted with Is() despite the longer message.
  return Fail(Error::WithCause(
      fmt::format("{}: {} 为 OLE 容器（通常是设置了打开密码）", errDocumentEncrypted.Text(), baseName(path)),
      errDocumentEncrypted));
}

}  // namespace

std::string docExtension(std::string_view path) {
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return "";
  std::string_view ext = path.substr(dot);
  // The last dot may belong to a folder: "/a.d/file" yields ".d/file" here, which is no extension.
  if (ext.find_first_of("/\\") != std::string_view::npos) return "";
  return text::ToLower(ext);
}

std::string baseName(std::string_view path) {
  while (path.size() > 1 && path.back() == '/') path.remove_suffix(1);
  if (path.empty()) return ".";
  const size_t slash = path.rfind('/');
  // The size test keeps the root path: "/" stays "/", while "/a/b/" has lost its trailing slash by
  // now and gives "b".
  if (slash == std::string_view::npos || path.size() == 1) return std::string(path);
  return std::string(path.substr(slash + 1));
}

bool IsOfficeDocExt(std::string_view ext) {
  const std::string lower = text::ToLower(ext);
  for (auto e : kOfficeExts)
    if (lower == e) return true;
  return false;
}

Status checkOfficeRawSize(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  // The cap itself is allowed: 209715200 bytes pass and 209715201 fail.
  if (st.st_size > kMaxOfficeRawBytes) {
    return Fail(Error::WithCause(fmt::format("{}: {} bytes", errDocumentTooLarge.Text(), st.st_size),
                                 errDocumentTooLarge));
  }
  return Ok();
}

Result<std::string> extractDocTextWithOCR(const std::string& path, const ImageRecognizer& ocr) {
  const std::string ext = docExtension(path);
  const ReaderTable& rows = Readers();
  if (ext == ".docx" || ext == ".xlsx" || ext == ".pptx" || ext == ".odt" || ext == ".ods" || ext == ".odp") {
    return extractModernOffice(path, ocr);
  }
  if (ext == ".wps" || ext == ".et" || ext == ".dps") return extractZipOrCompound(path, ocr);
  if (ext == ".doc") return legacyRow(rows.word97, path);
  if (ext == ".xls") return legacyRow(rows.excel97, path);
  if (ext == ".ppt") return legacyRow(rows.powerpoint97, path);
  // With no RTF reader in the table, ".rtf" falls through to the unsupported-format failure at the
  // end.
  if (ext == ".rtf" && rows.rtf != nullptr) return rows.rtf(path);
  if (ext == ".pdf") return extractPdfTextWithOCR(path, ocr);
  return Failf("unsupported doc format: {}", ext);
}

Result<std::string> extractDocTextFileWithOCR(const std::string& path, const ImageRecognizer& ocr) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return Fail(sysError("stat", path, errno));
  if (S_ISDIR(st.st_mode) || st.st_size == 0) return Fail(ErrNoExtractableText);
  std::string text = TRY(extractDocTextWithOCR(path, ocr));
  // Trimming serves the blank test alone; the text is returned as the reader gave it.
  if (text::TrimSpace(text).empty()) return Fail(ErrNoExtractableText);
  return text;
}

Result<std::string> ExtractDocumentText(const std::string& path) { return extractDocTextFileWithOCR(path, nullptr); }

}  // namespace pelora::documents
