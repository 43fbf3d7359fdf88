/*
 * Gets plain text out of an office document in two stages. Execute checks the path, tries the
 * general document extraction, and falls back to scanOOXMLText when that fails or gives blank
 * text. The scan opens the file as a zip archive, picks the parts that partFilter accepts, reads
 * each up to a limit, and collects the text runs that the patterns find, with character references
 * decoded. Nothing is shared between calls except the compiled patterns, which are built once and
 * then only read.
 */
#include "assistant/skills/office_read.h"

#include <zip.h>

#include <array>
#include <filesystem>
#include <memory>
#include <vector>

#include <re2/re2.h>

#include "documents/extract/extract.h"
#include "documents/extract/extract_errors.h"
#include "runtime/text.h"

namespace pelora::assistant::skills {

namespace fs = std::filesystem;

namespace {

// The match ignores case and needs a number where parts are numbered: "xl/worksheets/sheet1.xml"
// is taken, "xl/worksheets/sheet.xml" is not.
const RE2& partFilter() {
  static const RE2 re(
      R"((?i)^(word/document\.xml|word/header\d+\.xml|word/footer\d+\.xml|word/footnotes\.xml|word/endnotes\.xml|xl/sharedStrings\.xml|xl/worksheets/sheet\d+\.xml|ppt/slides/slide\d+\.xml|ppt/notesSlides/notesSlide\d+\.xml))");
  return re;
}

// The element name is anchored: "<w:t" must be followed by ">" or white space, so that <w:tab/>,
// <w:tbl>, <a:tbl> and <tableParts> are not taken for text runs.
const std::array<const RE2*, 3>& textPatterns() {
  // In all three patterns (?s) lets a run span line breaks, and the lazy group ends at the first
  // closing tag, so two neighbouring runs give two pieces instead of one long match.
  static const RE2 word(R"((?s)<w:t(?:\s[^>]*)?>(.*?)</w:t>)");
  static const RE2 drawing(R"((?s)<a:t(?:\s[^>]*)?>(.*?)</a:t>)");
  static const RE2 sheet(R"((?s)<t(?:\s[^>]*)?>(.*?)</t>)");
  static const std::array<const RE2*, 3> patterns = {&word, &drawing, &sheet};
  return patterns;
}

struct ZipCloser {
  void operator()(zip_t* z) const { zip_discard(z); }
};
struct ZipFileCloser {
  void operator()(zip_file_t* f) const { zip_fclose(f); }
};

// At most `limit` bytes of one entry; empty when it cannot be opened or read.
std::string readEntry(zip_t* archive, zip_uint64_t index, size_t limit) {
  std::unique_ptr<zip_file_t, ZipFileCloser> f(zip_fopen_index(archive, index, 0));
  if (!f) return "";
  std::string out;
  char buf[64 * 1024];
  while (out.size() < limit) {
    // The request shrinks to what is left of the limit, so `out` cannot exceed it: with a limit of
    // 100 KiB the second read asks for at most 36 KiB after a full first one.
    const zip_int64_t n = zip_fread(f.get(), buf, std::min(sizeof(buf), limit - out.size()));
    // A read error drops what was already read, so the caller skips the part as if it were empty.
    if (n < 0) return "";
    if (n == 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  return out;
}

// Zero, surrogates and values above 0x10FFFF are no characters XML text can hold; "&#xD800;"
// therefore becomes the replacement character.
void appendCodePoint(std::string& out, uint32_t cp) {
  if (cp == 0 || cp > 0x10FFFF || (cp >= 0xD800 && cp <= 0xDFFF)) {
    out += text::EncodeUtf8(text::kReplacementChar);
  } else {
    out += text::EncodeUtf8(static_cast<char32_t>(cp));
  }
}

}  // namespace

// Works in a single pass and never rescans its output, so "&amp;lt;" gives "&lt;" and not "<".
std::string decodeCharacterReferences(std::string_view s) {
  std::string out;
  out.reserve(s.size());
  size_t i = 0;
  while (i < s.size()) {
    if (s[i] != '&') {
      out += s[i++];
      continue;
    }
    const size_t semi = s.find(';', i + 1);
    // A reference may have at most 11 characters between "&" and ";"; with a more distant
    // semicolon the "&" is ordinary text.
    if (semi == std::string_view::npos || semi - i > 12) {
      out += s[i++];
      continue;
    }
    const std::string_view name = s.substr(i + 1, semi - i - 1);
    bool done = true;
    if (name == "amp") {
      out += '&';
    } else if (name == "lt") {
      out += '<';
    } else if (name == "gt") {
      out += '>';
    } else if (name == "quot") {
      out += '"';
    } else if (name == "apos") {
      out += '\'';
    } else if (name.size() >= 2 && name[0] == '#') {
      const bool hex = name[1] == 'x' || name[1] == 'X';
      const std::string_view digits = name.substr(hex ? 2 : 1);
      uint32_t cp = 0;
      done = !digits.empty();
      for (char c : digits) {
        int v = -1;
        if (c >= '0' && c <= '9') v = c - '0';
        if (hex && c >= 'a' && c <= 'f') v = c - 'a' + 10;
        if (hex && c >= 'A' && c <= 'F') v = c - 'A' + 10;
        // Testing cp before it is multiplied keeps it within 32 bits. "&#x110000;" passes the
        // limit on its last digit and becomes the replacement character; with one more digit it
        // stays as written.
        if (v < 0 || cp > 0x10FFFF) {
          done = false;
          break;
        }
        cp = cp * (hex ? 16 : 10) + static_cast<uint32_t>(v);
      }
      if (done) appendCodePoint(out, cp);
    } else {
      done = false;
    }
    if (done) {
      i = semi + 1;
    } else {
      // Only the "&" is copied, so a reference further on is still found: "&x&lt;" gives "&x<".
      out += s[i++];
    }
  }
  return out;
}

Result<std::string> scanOOXMLText(const Context& ctx, const std::string& path, const OfficeScanLimits& limits) {
  int err = 0;
  std::unique_ptr<zip_t, ZipCloser> archive(zip_open(path.c_str(), ZIP_RDONLY, &err));
  if (!archive) {
    zip_error_t ze;
    zip_error_init_with_code(&ze, err);
    Error e = Errorf("open zip {}: {}", path, zip_error_strerror(&ze));
    zip_error_fini(&ze);
    return Fail(e);
  }
  std::vector<std::string> pieces;
  size_t total = 0;
  const zip_int64_t n = zip_get_num_entries(archive.get(), 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    TRY(ctx.Err());
    const char* name = zip_get_name(archive.get(), static_cast<zip_uint64_t>(i), 0);
    if (!name || !RE2::PartialMatch(name, partFilter())) continue;
    const std::string data = readEntry(archive.get(), static_cast<zip_uint64_t>(i), limits.per_part);
    if (data.empty()) continue;
    total += data.size();
    // The part that crosses the limit is not scanned, but pieces already found are still returned.
    // With the default limits four full parts of 16 MiB fit exactly and a fifth ends the scan.
    if (total > limits.total) break;
    for (const RE2* re : textPatterns()) {
      // FindAndConsume advances `input`, so each pattern needs a fresh view of the part. Within
      // one part all matches of one pattern come before those of the next.
      re2::StringPiece input(data);
      std::string inner;
      while (RE2::FindAndConsume(&input, *re, &inner)) {
        std::string piece(text::TrimSpace(decodeCharacterReferences(inner)));
        if (!piece.empty()) pieces.push_back(std::move(piece));
      }
    }
  }
  if (pieces.empty()) return Fail(documents::ErrNoExtractableText);
  return text::Join(pieces, "\n");
}

Result<std::string> OfficeReadSkill::Execute(const Context& ctx, std::string_view input) {
  const std::string path(text::TrimSpace(input));
  if (path.empty()) return Fail("文件路径为空");
  TRY(ctx.Err());
  std::error_code ec;
  const fs::file_status st = fs::status(path, ec);
  if (ec || !fs::exists(st)) {
    const std::string why = ec ? ec.message() : "no such file or directory";
    return Fail(Error::WithCause("无法访问文件: " + why, Error::New(why)));
  }
  if (fs::is_directory(st)) return Fail("是目录，不是可读文档");
  // A failed extraction is not reported; it leads to the scan just as blank text does.
  if (auto extracted = documents::ExtractDocumentText(path); extracted && !text::TrimSpace(*extracted).empty()) {
    return std::string(text::TrimSpace(*extracted));
  }
  auto scanned = scanOOXMLText(ctx, path, limits_);
  // Cancellation and an expired deadline must reach the caller as they are. Other scan errors,
  // such as a file that is no zip archive, end in ErrNoExtractableText below.
  if (!scanned && (Is(scanned.error(), ContextCanceled()) || Is(scanned.error(), ContextDeadlineExceeded()))) {
    return Fail(scanned.error());
  }
  if (scanned && !text::TrimSpace(*scanned).empty()) return std::string(text::TrimSpace(*scanned));
  return Fail(documents::ErrNoExtractableText);
}

}  // namespace pelora::assistant::skills
