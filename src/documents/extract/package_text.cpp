#include "documents/extract/package_text.h"

#include <algorithm>
#include <charconv>
#include <optional>
#include <unordered_map>

#include "documents/extract/extract_errors.h"
#include "documents/extract/text_limiter.h"
#include "documents/extract/cell_format.h"
#include "documents/extract/xml_stream.h"
#include "documents/extract/xml_walk.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

// The byte source of StreamXml over one entry: the read that fails (the inflation cap, a damaged
// stream, a size or checksum that does not match) ends the bytes, and its failure is kept.
struct EntrySource {
  ZipEntryReader& reader;
  std::optional<Error> err;
  size_t Read(char* p, size_t n) {
    if (err) return 0;
    return reader.Read(p, n, err);
  }
};

// Opens `entry` (its failure unchanged) and walks it as it inflates, a segment at a time; a failure
// of the reading or of the XML comes back as "parse <label>: <cause>".
template <class Visitor>
Status walkEntry(ZipPackage& pkg, const std::string& entry, std::string_view label, Visitor& v) {
  auto reader = TRY(pkg.OpenEntry(entry));
  EntrySource src{*reader, std::nullopt};
  bool stopped = false;
  Status st = StreamXml(src, v, stopped);
  if (stopped && !src.err) {
    // The text is full before the entry ends; the rest is still inflated (within the caps) so that
    // an entry whose size or checksum does not match its headers fails rather than reads as text.
    static thread_local std::string scratch(256 * 1024, '\0');
    while (src.Read(scratch.data(), scratch.size()) > 0) {
    }
    if (src.err && Is(*src.err, errZipEntryCorrupt)) st = Fail(*src.err);
  } else if (!stopped && src.err) {
    st = Fail(*src.err);
  }
  if (!st) return Fail(Wrap(st.error(), fmt::format("parse {}", label)));
  return Ok();
}

// Entries that start with `prefix` and end with ".xml", in rank order.
std::vector<std::string> rankedEntries(const ZipPackage& pkg, std::string_view prefix) {
  std::vector<std::string> out;
  for (const auto& n : pkg.Names()) {
    if (n.starts_with(prefix) && n.ends_with(".xml")) out.push_back(n);
  }
  std::stable_sort(out.begin(), out.end(),
                   [](const std::string& a, const std::string& b) { return entryRank(a) < entryRank(b); });
  return out;
}

Result<std::string> finish(TextLimiter& out) {
  if (text::TrimSpace(out.str()).empty()) return Fail(ErrNoExtractableText);
  return out.Take();
}

// Of the branches of an mc:AlternateContent (a text box as DrawingML and again as VML, say), only
// the first is read: they are the same content in two markups.
struct Branches {
  std::vector<bool> taken;  // per open AlternateContent: whether a branch was read
  int skip = 0;             // depth inside a branch that is left out
  // True when the element starting is left out, with everything inside it.
  bool StartSkips(std::string_view local) {
    if (skip > 0) {
      ++skip;
      return true;
    }
    if (local == "AlternateContent") {
      taken.push_back(false);
    } else if ((local == "Choice" || local == "Fallback") && !taken.empty()) {
      if (taken.back()) {
        skip = 1;
        return true;
      }
      taken.back() = true;
    }
    return false;
  }
  // True when the element ending was left out.
  bool EndSkips(std::string_view local) {
    if (skip > 0) {
      --skip;
      return true;
    }
    if (local == "AlternateContent" && !taken.empty()) taken.pop_back();
    return false;
  }
  bool Skipping() const { return skip > 0; }
};

struct DocxVisitor {
  TextLimiter& out;
  Branches branches;
  bool in_text = false;
  int in_tabs = 0;  // inside a paragraph's tab stops, whose w:tab elements are no tabs
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (branches.StartSkips(local)) return true;
    if (local == "p") {
      out.WriteByte('\n');
    } else if (local == "t") {
      in_text = true;
    } else if (local == "tabs") {
      ++in_tabs;
    } else if (local == "tab" || local == "ptab") {
      if (in_tabs == 0) out.WriteByte('\t');
    } else if (local == "br" || local == "cr") {
      out.WriteByte('\n');
    } else if (local == "noBreakHyphen") {
      out.WriteByte('-');
    }
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (branches.EndSkips(local)) return true;
    if (local == "t") {
      in_text = false;
    } else if (local == "txbxContent") {
      out.WriteByte('\n');  // the paragraph around a text box goes on after it, on a line of its own
    } else if (local == "tabs" && in_tabs > 0) {
      --in_tabs;
    }
    return !out.Full();
  }
  bool Text(std::string_view data) {
    if (in_text && !branches.Skipping()) out.Write(data);
    return !out.Full();
  }
};

struct SharedStringsVisitor {
  std::vector<std::string>& list;
  std::string current;
  bool in_item = false;
  bool in_text = false;
  int in_phonetic = 0;  // rPh: the reading of East Asian text, not shown in the cell
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (local == "si") {
      current.clear();
      in_item = true;
    } else if (local == "rPh") {
      ++in_phonetic;
    } else if (local == "t" && in_item && in_phonetic == 0) {
      in_text = true;
    }
    return true;
  }
  bool End(std::string_view local) {
    if (local == "t") {
      in_text = false;
    } else if (local == "rPh" && in_phonetic > 0) {
      --in_phonetic;
    } else if (local == "si") {
      list.push_back(std::move(current));
      current.clear();
      in_item = false;
    }
    return true;
  }
  bool Text(std::string_view data) {
    if (in_text) current.append(data);
    return true;
  }
};

// The number formats of a workbook: each cell style's format code, and the date system.
struct NumberFormats {
  std::vector<std::string> by_style;  // cellXfs, by the index a cell's "s" names
  bool date1904 = false;
  std::string_view For(std::string_view style) const {
    size_t idx = 0;
    auto [p, ec] = std::from_chars(style.data(), style.data() + style.size(), idx);
    if (style.empty() || ec != std::errc() || p != style.data() + style.size() || idx >= by_style.size()) return {};
    return by_style[idx];
  }
};

struct StylesVisitor {
  NumberFormats& formats;
  std::unordered_map<int, std::string> custom;
  std::vector<int> xf_ids;
  int in_cell_xfs = 0;
  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (local == "numFmt") {
      int id = -1;
      const std::string_view sid = localAttr(el, "numFmtId");
      std::from_chars(sid.data(), sid.data() + sid.size(), id);
      if (id >= 0) custom[id] = std::string(localAttr(el, "formatCode"));
    } else if (local == "cellXfs") {
      ++in_cell_xfs;
    } else if (local == "xf" && in_cell_xfs > 0) {
      int id = 0;
      const std::string_view sid = localAttr(el, "numFmtId");
      std::from_chars(sid.data(), sid.data() + sid.size(), id);
      xf_ids.push_back(id);
    }
    return true;
  }
  bool End(std::string_view local) {
    if (local == "cellXfs" && in_cell_xfs > 0) --in_cell_xfs;
    return true;
  }
  bool Text(std::string_view) { return true; }
  void Finish() {
    formats.by_style.reserve(xf_ids.size());
    for (int id : xf_ids) {
      auto it = custom.find(id);
      formats.by_style.emplace_back(it != custom.end() ? std::string_view(it->second) : builtinNumberFormat(id));
    }
  }
};

struct WorkbookVisitor {
  bool& date1904;
  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (local == "workbookPr") {
      const std::string_view v = localAttr(el, "date1904");
      date1904 = v == "1" || v == "true";
      return false;
    }
    return local != "sheets";  // the properties come before the sheet list
  }
  bool End(std::string_view) { return true; }
  bool Text(std::string_view) { return true; }
};

// Styles and the date system; a workbook without them, or with damaged ones, shows General.
NumberFormats readNumberFormats(ZipPackage& pkg) {
  NumberFormats formats;
  if (pkg.Has("xl/styles.xml")) {
    StylesVisitor v{formats, {}, {}, 0};
    if (walkEntry(pkg, "xl/styles.xml", "styles.xml", v)) v.Finish();
  }
  if (pkg.Has("xl/workbook.xml")) {
    WorkbookVisitor v{formats.date1904};
    // Without a readable workbook the dates keep the 1900 system, the default.
    (void)walkEntry(pkg, "xl/workbook.xml", "workbook.xml", v);
  }
  return formats;
}

struct SheetVisitor {
  const std::vector<std::string>& shared;
  const NumberFormats& formats;
  TextLimiter& out;
  Branches branches;
  std::string type, style, value, inline_text;
  bool in_value = false;
  bool in_inline = false;
  int in_phonetic = 0;
  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (branches.StartSkips(local)) return true;
    if (local == "c") {
      type.assign(localAttr(el, "t"));
      style.assign(localAttr(el, "s"));
      value.clear();
      inline_text.clear();
    } else if (local == "v") {
      in_value = true;
    } else if (local == "rPh") {
      ++in_phonetic;
    } else if (local == "t" && type == "inlineStr" && in_phonetic == 0) {
      in_inline = true;
    }
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (branches.EndSkips(local)) return true;
    if (local == "v") {
      in_value = false;
    } else if (local == "t") {
      in_inline = false;
    } else if (local == "rPh" && in_phonetic > 0) {
      --in_phonetic;
    } else if (local == "c") {
      const std::string cell = xlsxCellText(type, value, inline_text, shared, formats.For(style), formats.date1904);
      if (!cell.empty()) {
        out.Write(cell);
        out.WriteByte('\t');
      }
    } else if (local == "row") {
      out.WriteByte('\n');
    }
    return !out.Full();
  }
  bool Text(std::string_view data) {
    if (in_value) value.append(data);
    if (in_inline) inline_text.append(data);
    return !out.Full();
  }
};

struct SlideVisitor {
  TextLimiter& out;
  Branches branches;
  bool in_text = false;
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (branches.StartSkips(local)) return true;
    if (local == "t") {
      in_text = true;
    } else if (local == "br") {
      out.WriteByte('\n');
    }
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (branches.EndSkips(local)) return true;
    if (local == "t") {
      in_text = false;
    } else if (local == "p") {
      out.WriteByte('\n');
    }
    return !out.Full();
  }
  bool Text(std::string_view data) {
    if (in_text && !branches.Skipping()) out.Write(data);
    return !out.Full();
  }
};

// The most one repeated cell or row is written out: a sheet may repeat a filled cell over a whole
// row of 16,384 columns, and a filled row over a million rows, which the text cap ends anyway.
constexpr long long kMaxRepeat = 1 << 20;

long long repeatCount(const pugi::xml_node& el, std::string_view attr) {
  const std::string_view v = localAttr(el, attr);
  long long n = 1;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), n);
  if (v.empty() || ec != std::errc() || n < 1) return 1;
  return std::min(n, kMaxRepeat);
}

struct OdfVisitor {
  TextLimiter& out;
  int para_depth = 0;  // paragraphs nest: a frame's text box inside a paragraph holds its own
  int skip = 0;        // inside an element whose text is not shown (comments, old versions, titles)
  // Repeated table cells and rows: their text is gathered once and written as often as they repeat.
  struct Repeat {
    std::string text;
    long long count;
  };
  std::vector<Repeat> repeats;

  void write(std::string_view s) {
    if (repeats.empty()) {
      out.Write(s);
    } else if (repeats.back().text.size() < kMaxDocumentText) {
      repeats.back().text.append(s);
    }
  }
  void writeRepeated(const Repeat& r) {
    if (text::TrimSpace(r.text).empty()) return;  // empty cells and rows are never expanded
    for (long long i = 0; i < r.count; ++i) {
      if (repeats.empty() && out.Full()) return;
      write(r.text);
      if (!repeats.empty() && repeats.back().text.size() >= kMaxDocumentText) return;
    }
  }
  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (skip > 0) {
      ++skip;
      return true;
    }
    if (local == "annotation" || local == "tracked-changes" ||
        ((local == "title" || local == "desc") && std::string_view(el.name()).starts_with("svg:"))) {
      skip = 1;
    } else if (local == "h" || local == "p") {
      ++para_depth;
    } else if (local == "s") {
      write(" ");  // the repeat count is not read
    } else if (local == "tab") {
      write("\t");
    } else if (local == "line-break") {
      write("\n");
    } else if (local == "table-cell" || local == "covered-table-cell") {
      repeats.push_back({{}, repeatCount(el, "number-columns-repeated")});
    } else if (local == "table-row") {
      repeats.push_back({{}, repeatCount(el, "number-rows-repeated")});
    }
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (skip > 0) {
      --skip;
      return true;
    }
    if (local == "h" || local == "p") {
      write("\n");
      if (para_depth > 0) --para_depth;
    } else if ((local == "table-cell" || local == "covered-table-cell" || local == "table-row") && !repeats.empty()) {
      Repeat r = std::move(repeats.back());
      repeats.pop_back();
      writeRepeated(r);
    }
    return !out.Full();
  }
  bool Text(std::string_view data) {
    if (para_depth > 0 && skip == 0) write(data);
    return !out.Full();
  }
};

// A decimal index as Atoi reads it (optional sign, digits only); nullopt otherwise.
std::optional<long long> parseIndex(std::string_view s) {
  bool neg = false;
  if (!s.empty() && (s[0] == '+' || s[0] == '-')) {
    neg = s[0] == '-';
    s.remove_prefix(1);
  }
  if (s.empty() || s.size() > 18) return std::nullopt;
  long long v = 0;
  for (char c : s) {
    if (c < '0' || c > '9') return std::nullopt;
    v = v * 10 + (c - '0');
  }
  return neg ? -v : v;
}

}  // namespace

Result<std::string> extractDocxTextFromZip(ZipPackage& pkg) {
  TextLimiter out;
  DocxVisitor v{out, {}};
  TRY(walkEntry(pkg, "word/document.xml", "document.xml", v));
  return finish(out);
}

Result<std::vector<std::string>> readXlsxSharedStrings(ZipPackage& pkg) {
  std::vector<std::string> list;
  if (!pkg.Has("xl/sharedStrings.xml")) return list;
  SharedStringsVisitor v{list};
  TRY(walkEntry(pkg, "xl/sharedStrings.xml", "sharedStrings.xml", v));
  return list;
}

std::string xlsxCellText(std::string_view type, std::string_view value, std::string_view inline_text,
                         const std::vector<std::string>& shared, std::string_view number_format, bool date1904) {
  if (type == "s") {
    auto idx = parseIndex(text::TrimSpace(value));
    if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= shared.size()) return {};
    return shared[static_cast<size_t>(*idx)];
  }
  if (type == "inlineStr") return std::string(inline_text);
  const std::string_view v = text::TrimSpace(value);
  if (type == "b") {
    if (v == "1") return "TRUE";
    if (v == "0") return "FALSE";
    return std::string(v);
  }
  if (!type.empty() && type != "n") return std::string(v);  // errors, formula strings, ISO dates
  double num = 0;
  auto [p, ec] = std::from_chars(v.data(), v.data() + v.size(), num);
  if (v.empty() || ec != std::errc() || p != v.data() + v.size()) return std::string(v);
  return formatCellNumber(num, number_format, date1904);
}

Status collectXlsxSheet(ZipPackage& pkg, const std::string& entry, const std::vector<std::string>& shared,
                        TextLimiter& out) {
  const NumberFormats formats = readNumberFormats(pkg);
  SheetVisitor v{shared, formats, out, {}, {}, {}, {}, {}};
  return walkEntry(pkg, entry, entry, v);
}

Result<std::string> extractXlsxText(ZipPackage& pkg) {
  const std::vector<std::string> shared = TRY(readXlsxSharedStrings(pkg));
  const std::vector<std::string> sheets = rankedEntries(pkg, "xl/worksheets/");
  if (sheets.empty()) return Fail("no worksheet found in xlsx");
  const NumberFormats formats = readNumberFormats(pkg);
  TextLimiter out;
  for (const auto& sheet : sheets) {
    SheetVisitor v{shared, formats, out, {}, {}, {}, {}, {}};
    Status st = walkEntry(pkg, sheet, sheet, v);
    if (!st) {
      // An oversized sheet is given up; the others are still worth reading.
      if (Is(st.error(), errZipEntryTooLarge)) continue;
      return Fail(st.error());
    }
    out.WriteByte('\n');
    if (out.Full()) break;
  }
  return finish(out);
}

Result<std::string> extractPptxText(ZipPackage& pkg) {
  const std::vector<std::string> slides = rankedEntries(pkg, "ppt/slides/slide");
  if (slides.empty()) return Fail("no slide found in pptx");
  TextLimiter out;
  for (const auto& slide : slides) {
    if (auto opened = pkg.OpenEntry(slide); !opened) {
      if (Is(opened.error(), errZipEntryTooLarge)) {
        out.WriteByte('\n');
        continue;
      }
      return Fail(opened.error());
    }
    SlideVisitor v{out, {}};
    TRY(walkEntry(pkg, slide, slide, v));
    out.WriteByte('\n');
    if (out.Full()) break;
  }
  return finish(out);
}

Result<std::string> extractOdfText(ZipPackage& pkg) {
  TextLimiter out;
  OdfVisitor v{out};
  TRY(walkEntry(pkg, "content.xml", "content.xml", v));
  return finish(out);
}

}  // namespace pelora::documents
