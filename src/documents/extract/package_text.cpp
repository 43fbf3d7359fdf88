#include "documents/extract/package_text.h"

#include <algorithm>

#include "documents/extract/extract_errors.h"
#include "documents/extract/text_limiter.h"
#include "documents/extract/xml_walk.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

// Opens `entry` (its failure unchanged), reads it under the caps and walks it; a failure of the walk
// comes back as "parse <label>: <cause>".
template <class Visitor>
Status walkEntry(ZipPackage& pkg, const std::string& entry, std::string_view label, Visitor& v) {
  auto reader = TRY(pkg.OpenEntry(entry));
  EntryBytes bytes = ZipPackage::ReadAll(*reader);
  reader.reset();
  Status st = WalkXml(bytes.data, bytes.err, v);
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

struct DocxVisitor {
  TextLimiter& out;
  bool in_text = false;
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (local == "p") {
      out.WriteByte('\n');
    } else if (local == "t") {
      in_text = true;
    }
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (local == "t") in_text = false;
    return !out.Full();
  }
  bool Text(std::string_view data) {
    if (in_text) out.Write(data);
    return !out.Full();
  }
};

struct SharedStringsVisitor {
  std::vector<std::string>& list;
  std::string current;
  bool in_item = false;
  bool in_text = false;
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (local == "si") {
      current.clear();
      in_item = true;
    } else if (local == "t" && in_item) {
      in_text = true;
    }
    return true;
  }
  bool End(std::string_view local) {
    if (local == "t") {
      in_text = false;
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

struct SheetVisitor {
  const std::vector<std::string>& shared;
  TextLimiter& out;
  std::string type, value, inline_text;
  bool in_value = false;
  bool in_inline = false;
  bool Start(std::string_view local, const pugi::xml_node& el) {
    if (local == "c") {
      type.assign(localAttr(el, "t"));
      value.clear();
      inline_text.clear();
    } else if (local == "v") {
      in_value = true;
    } else if (local == "t" && type == "inlineStr") {
      in_inline = true;
    }
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (local == "v") {
      in_value = false;
    } else if (local == "t") {
      in_inline = false;
    } else if (local == "c") {
      std::string_view cell = xlsxCellText(type, value, inline_text, shared);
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
  bool in_text = false;
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (local == "t") in_text = true;
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (local == "t") {
      in_text = false;
    } else if (local == "p") {
      out.WriteByte('\n');
    }
    return !out.Full();
  }
  bool Text(std::string_view data) {
    if (in_text) out.Write(data);
    return !out.Full();
  }
};

struct OdfVisitor {
  TextLimiter& out;
  bool in_para = false;
  bool Start(std::string_view local, const pugi::xml_node&) {
    if (local == "h" || local == "p") {
      in_para = true;
    } else if (local == "s") {
      out.WriteByte(' ');  // the repeat count is not read
    } else if (local == "tab") {
      out.WriteByte('\t');
    } else if (local == "line-break") {
      out.WriteByte('\n');
    }
    return !out.Full();
  }
  bool End(std::string_view local) {
    if (local == "h" || local == "p") {
      out.WriteByte('\n');
      in_para = false;
    }
    return !out.Full();
  }
  bool Text(std::string_view data) {
    if (in_para) out.Write(data);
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
  DocxVisitor v{out};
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

std::string_view xlsxCellText(std::string_view type, std::string_view value, std::string_view inline_text,
                              const std::vector<std::string>& shared) {
  if (type == "s") {
    auto idx = parseIndex(text::TrimSpace(value));
    if (!idx || *idx < 0 || static_cast<size_t>(*idx) >= shared.size()) return {};
    return shared[static_cast<size_t>(*idx)];
  }
  if (type == "inlineStr") return inline_text;
  return text::TrimSpace(value);
}

Status collectXlsxSheet(ZipPackage& pkg, const std::string& entry, const std::vector<std::string>& shared,
                        TextLimiter& out) {
  SheetVisitor v{shared, out, {}, {}, {}};
  return walkEntry(pkg, entry, entry, v);
}

Result<std::string> extractXlsxText(ZipPackage& pkg) {
  const std::vector<std::string> shared = TRY(readXlsxSharedStrings(pkg));
  const std::vector<std::string> sheets = rankedEntries(pkg, "xl/worksheets/");
  if (sheets.empty()) return Fail("no worksheet found in xlsx");
  TextLimiter out;
  for (const auto& sheet : sheets) {
    Status st = collectXlsxSheet(pkg, sheet, shared, out);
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
    auto reader = pkg.OpenEntry(slide);
    if (!reader) {
      if (Is(reader.error(), errZipEntryTooLarge)) {
        out.WriteByte('\n');
        continue;
      }
      return Fail(reader.error());
    }
    EntryBytes bytes = ZipPackage::ReadAll(**reader);
    reader->reset();
    SlideVisitor v{out};
    Status st = WalkXml(bytes.data, bytes.err, v);
    if (!st) return Fail(Wrap(st.error(), fmt::format("parse {}", slide)));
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
