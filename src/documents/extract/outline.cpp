/*
 * Builds a flat list of titles, choosing by extension between three readers that share the cap
 * kMaxEntries. The PDF reader filters the first useful line of each streamed page, the Word reader
 * looks for paragraphs with a heading level, and the PowerPoint reader takes one text per slide
 * file. The last two drive small visitors through WalkXml, whose callbacks return false to end the
 * walk early. Fewer than two entries is an error, not a short outline.
 */
#include "documents/extract/outline.h"

#include <re2/re2.h>

#include <algorithm>
#include <map>

#include "documents/extract/xml_walk.h"
#include "documents/extract/zip_package.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

constexpr size_t kMaxEntries = 400;
constexpr size_t kTitleRunes = 60;

// Matches a trimmed line that is only a page label, such as "- 12 -", "xiv" or "第 3 页".
const RE2& pageLabelPattern() {
  static const RE2 re("^[\\s\\-—–·.。0-9０-９ivxlcIVXLC]+$|^第[\\s0-9０-９]+页$");
  return re;
}
// A single digit is allowed, so "Heading 10" is no heading. The alternative that matches fills its
// own group and leaves the other empty.
const RE2& headingStylePattern() {
  static const RE2 re("^(?i)heading\\s*([1-9])$|^标题\\s*([1-9])$");
  return re;
}
// The anchors keep out the relationship parts under ppt/slides/_rels.
const RE2& slideEntryPattern() {
  static const RE2 re("^ppt/slides/slide([0-9]+)\\.xml$");
  return re;
}

Result<std::vector<OutlineEntry>> pdfPageOutline(const Context& ctx, const std::string& path,
                                                 const PageStreamOptions& base) {
  struct FirstLine {
    int page;
    std::string title;
  };
  std::vector<FirstLine> lines;
  PageStreamOptions opts;
  opts.From = 1;
  opts.To = 400;
  opts.Budget = std::chrono::seconds(15);
  opts.MaxBytes = 4194304;
  opts.AllowCLI = true;
  opts.clock = base.clock;
  opts.tool = base.tool;
  auto streamed = ExtractPagesIncremental(
      ctx, path,
      [&](int page, std::string_view text) {
        if (auto title = pdfFirstMeaningfulLine(text)) lines.push_back({page, std::move(*title)});
        return Ok();
      },
      opts);
  // A stream that breaks off still serves if it delivered titles.
  if (!streamed && lines.empty()) return Fail(streamed.error());
  if (lines.empty()) return Fail("outline: no pages extracted");
  std::map<std::string, size_t> seen;
  for (const auto& l : lines) seen[l.title]++;
  // A title found more often than this is dropped from all its pages. With 70 lines the threshold
  // is 10, so 11 uses drop it; with 14 it is 3, so 4 do.
  const size_t threshold = std::max<size_t>(lines.size() / 7, 3);
  std::vector<OutlineEntry> out;
  for (const auto& l : lines) {
    if (seen[l.title] > threshold) continue;  // a running header or footer
    out.push_back({1, l.title, l.page});
    if (out.size() >= kMaxEntries) break;
  }
  if (out.size() < 2) return Failf("outline: pdf page directory too sparse ({})", out.size());
  return out;
}

// Holds the paragraph being walked: buf gathers its text, and level stays 0 until a heading style
// or outline level sets it. Only a paragraph with a level becomes an entry.
struct DocxOutlineVisitor {
  std::vector<OutlineEntry>& out;
  bool in_para = false;
  int level = 0;
  std::string buf;

  void emitParagraph() {
    if (in_para && level > 0) {
      std::string_view t = text::TrimSpace(buf);
      if (!t.empty()) out.push_back({level, shortenTitle(t), 0});
    }
    buf.clear();
    level = 0;
    in_para = false;
  }
  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (local == "p") {
      // A paragraph nested in an open heading, as in a text box, would wipe buf, so the heading's
      // text so far is emitted first.
      if (in_para && level > 0) emitParagraph();
      buf.clear();
      level = 0;
      in_para = true;
    } else if (local == "pStyle" && in_para) {
      level = headingLevelFromStyle(localAttr(el, "val"));
    } else if (local == "outlineLvl" && in_para && level == 0) {
      // The attribute counts from 0, so "0" becomes level 1 and "8" level 9; "9" means body text
      // and gives 0. A level already set by the style wins.
      std::string_view v = localAttr(el, "val");
      level = (v.size() == 1 && v[0] >= '0' && v[0] <= '8') ? v[0] - '0' + 1 : 0;
    }
    return out.size() < kMaxEntries;
  }
  bool End(std::string_view local) {
    if (local == "p") emitParagraph();
    return out.size() < kMaxEntries;
  }
  bool Text(std::string_view data) {
    if (in_para) buf.append(data);
    return true;
  }
};

Result<std::vector<OutlineEntry>> docxOutline(const std::string& path) {
  auto pkg = TRY(ZipPackage::Open(path));
  if (!pkg->Has("word/document.xml")) return Fail("outline: word/document.xml not found");
  auto reader = TRY(pkg->OpenEntry("word/document.xml", /*check_declared=*/false));
  EntryBytes bytes = ZipPackage::ReadAll(*reader, kMaxZipEntryBytes);
  reader.reset();
  std::vector<OutlineEntry> out;
  DocxOutlineVisitor v{out};
  Status st = WalkXml(bytes.data, bytes.err, v);
  if (!st) {
    // Headings found before the damage are kept when there are at least two.
    if (out.size() > 1) return out;
    return Fail(Wrap(st.error(), "outline: parse document.xml"));
  }
  if (out.size() < 2) return Failf("outline: docx headings too sparse ({})", out.size());
  return out;
}

// Ends the walk at the first t element that holds more than white space.
struct FirstTextVisitor {
  std::string buf;
  std::string result;
  bool in_text = false;
  bool found = false;
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (local == "t") {
      buf.clear();
      in_text = true;
    }
    return true;
  }
  bool End(std::string_view local) {
    if (local != "t") return true;
    in_text = false;
    std::string_view t = text::TrimSpace(buf);
    if (t.empty()) return true;
    result.assign(t);
    found = true;
    return false;
  }
  bool Text(std::string_view data) {
    if (in_text) buf.append(data);
    return true;
  }
};

std::string pptxFirstText(ZipPackage& pkg, const std::string& entry) {
  auto reader = pkg.OpenEntry(entry, /*check_declared=*/false);
  if (!reader) return "";
  EntryBytes bytes = ZipPackage::ReadAll(**reader, kMaxZipEntryBytes);
  reader->reset();
  FirstTextVisitor v;
  // A broken part still gives what was read before the break; nothing found is answered below.
  (void)WalkXml(bytes.data, bytes.err, v);
  if (v.found) return v.result;
  // When the XML breaks inside a t element, its End never came and the text read so far is still
  // in buf.
  return std::string(text::TrimSpace(v.buf));
}

Result<std::vector<OutlineEntry>> pptxOutline(const std::string& path) {
  auto pkg = TRY(ZipPackage::Open(path));
  struct SlideFile {
    long long num;
    std::string file;
  };
  std::vector<SlideFile> slides;
  for (const auto& n : pkg->Names()) {
    std::string digits;
    if (RE2::FullMatch(n, slideEntryPattern(), &digits)) {
      long long num = 0;
      // The cap at each step keeps num * 10 from overflowing, however many digits the name has.
      for (char c : digits) num = std::min<long long>(num * 10 + (c - '0'), 1LL << 40);
      slides.push_back({num, n});
    }
  }
  if (slides.size() < 2) return Failf("outline: pptx slides too sparse ({})", slides.size());
  // Sorting by number puts slide10 after slide2, whatever the directory order.
  std::stable_sort(slides.begin(), slides.end(), [](const auto& a, const auto& b) { return a.num < b.num; });
  std::vector<OutlineEntry> out;
  for (const auto& s : slides) {
    std::string title = pptxFirstText(*pkg, s.file);
    if (title.empty()) title = fmt::format("第 {} 页（无标题文本）", s.num);
    out.push_back({1, shortenTitle(title), static_cast<int>(s.num)});
    if (out.size() >= kMaxEntries) break;
  }
  return out;
}

}  // namespace

std::string shortenTitle(std::string_view title) {
  size_t runes = 0;
  size_t i = 0;
  while (i < title.size()) {
    // Tested before the next character is decoded, so a title of exactly 60 stays whole and a 61st
    // brings the ellipsis.
    if (runes == kTitleRunes) return std::string(title.substr(0, i)) + "…";
    auto [c, n] = text::DecodeRune(title.substr(i));
    (void)c;
    i += n;
    ++runes;
  }
  return std::string(title);
}

std::optional<std::string> pdfFirstMeaningfulLine(std::string_view page_text) {
  size_t start = 0;
  // "12\n\nIntro" passes over the label and the blank line and gives "Intro". A last line without
  // a line feed ends at the text's size, after which start lies beyond it and the loop stops.
  while (start <= page_text.size()) {
    size_t end = page_text.find('\n', start);
    if (end == std::string_view::npos) end = page_text.size();
    std::string_view line = text::TrimSpace(page_text.substr(start, end - start));
    // The pattern is matched against the trimmed line; blanks inside are part of the label class.
    if (!line.empty() && !RE2::PartialMatch(line, pageLabelPattern())) return shortenTitle(line);
    start = end + 1;
  }
  return std::nullopt;
}

int headingLevelFromStyle(std::string_view style) {
  std::string a, b;
  // "Heading2" fills a and "标题 3" fills b; 0 means the style is no heading.
  if (!RE2::FullMatch(text::TrimSpace(style), headingStylePattern(), &a, &b)) return 0;
  const std::string& d = a.empty() ? b : a;
  return d.empty() ? 0 : d[0] - '0';
}

Result<std::vector<OutlineEntry>> ExtractOutline(const Context& ctx, const std::string& path, std::string_view ext,
                                                 const PageStreamOptions& pdf) {
  const std::string lower = text::ToLower(ext);
  if (lower == ".pdf") return pdfPageOutline(ctx, path, pdf);
  if (lower == ".docx") return docxOutline(path);
  if (lower == ".pptx") return pptxOutline(path);
  return Failf("outline: unsupported ext {}", ext);
}

}  // namespace pelora::documents
