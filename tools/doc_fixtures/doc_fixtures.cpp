/*
 * Builds zip-based office packages and PDFs in memory and writes them to disk. DocxXml, SheetXml
 * and SlideXml return the markup of one part, which the caller hands to the matching Write
 * function; that function adds the fixed parts and passes the list to WriteZip. WriteZip lets
 * libzip finish the archive and only then patches declared sizes into the closed file. WritePdf
 * works alone, numbering objects by their position in a vector and noting byte offsets as it joins
 * them.
 */
#include "doc_fixtures/doc_fixtures.h"

#include <zip.h>

#include <cstdio>
#include <fstream>
#include <sstream>

#include "runtime/text.h"

namespace pelora::doc_fixtures {

namespace {

// Little-endian read; b[at] to b[at + 3] must exist. The cast through unsigned char stops a byte
// such as 0xFF from sign-extending over the others. Bytes 50 4B 05 06 give 0x06054B50.
uint32_t le32(const std::string& b, size_t at) {
  return static_cast<uint32_t>(static_cast<unsigned char>(b[at])) |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 1])) << 8 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 2])) << 16 |
         static_cast<uint32_t>(static_cast<unsigned char>(b[at + 3])) << 24;
}
uint16_t le16(const std::string& b, size_t at) {
  return static_cast<uint16_t>(static_cast<unsigned char>(b[at]) | static_cast<unsigned char>(b[at + 1]) << 8);
}
void put32(std::string& b, size_t at, uint32_t v) {
  for (int i = 0; i < 4; ++i) b[at + i] = static_cast<char>((v >> (8 * i)) & 0xFF);
}

// Rewrites the uncompressed size of `name` in its central and local headers.
Status forgeSize(const std::string& path, const std::string& name, uint32_t size) {
  std::ifstream in(path, std::ios::binary);
  std::string b((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  in.close();
  // The end record closes the archive, so the search runs backwards. It holds the entry count at
  // +10 and the offset of the central directory at +16.
  size_t eocd = b.rfind(std::string("PK\x05\x06", 4));
  if (eocd == std::string::npos) return Fail("no end of central directory");
  const uint16_t count = le16(b, eocd + 10);
  size_t at = le32(b, eocd + 16);
  for (uint16_t i = 0; i < count; ++i) {
    // Name, extra field and comment follow the 46 fixed bytes of a central header, so their
    // lengths give the step to the next one: a 17-byte name with neither of the others advances 63
    // bytes.
    const uint16_t nlen = le16(b, at + 28), xlen = le16(b, at + 30), clen = le16(b, at + 32);
    const uint32_t local = le32(b, at + 42);
    // The whole stored name has to match, not just a prefix. The loop goes on after a match, so
    // duplicates of the name are patched too.
    if (b.compare(at + 46, nlen, name) == 0) {
      // Only the uncompressed size changes; the compressed size, CRC and data stay, so the entry
      // still inflates to its real length. Overwriting in place keeps every offset in the archive
      // valid.
      put32(b, at + 24, size);
      put32(b, local + 22, size);
    }
    at += 46 + nlen + xlen + clen;
  }
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(b.data(), static_cast<std::streamsize>(b.size()));
  return out ? Ok() : Fail("rewrite " + path);
}

// A single non-ASCII character moves the whole line to F2. F1 and F2 must match the font names in
// the page resources of WritePdf.
std::string pdfString(const std::string& line) {
  bool ascii = true;
  for (unsigned char c : line) ascii = ascii && c < 0x80;
  if (ascii) {
    std::string s = "/F1 12 Tf (";
    for (char c : line) {
      if (c == '(' || c == ')' || c == '\\') s += '\\';
      s += c;
    }
    return s + ") Tj";
  }
  std::string hex = "/F2 12 Tf <";
  // Four hex digits per character, as the two-byte encoding of F2 expects: U+4E2D becomes 4E2D.
  // Only the low 16 bits are kept, so lines should stay within U+FFFF.
  for (char32_t c : text::DecodeUtf8(line)) hex += fmt::format("{:04X}", static_cast<unsigned>(c) & 0xFFFF);
  return hex + "> Tj";
}

const char* kContentTypes =
    "<?xml version=\"1.0\" encoding=\"UTF-8\"?><Types "
    "xmlns=\"http://schemas.openxmlformats.org/package/2006/content-types\"/>";

}  // namespace

// Quotes pass through unchanged, so the result suits element text but not attribute values.
std::string XmlEscape(const std::string& s) {
  std::string out;
  for (char c : s) {
    switch (c) {
      case '&': out += "&amp;"; break;
      case '<': out += "&lt;"; break;
      case '>': out += "&gt;"; break;
      default: out += c;
    }
  }
  return out;
}

Status WriteZip(const std::string& path, const std::vector<ZipEntry>& entries) {
  int code = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &code);
  if (!za) return Failf("zip_open {}: {}", path, code);
  for (const auto& e : entries) {
    // The final 0 leaves the buffer with the caller. libzip reads it during zip_close, so entries
    // must stay alive and unchanged until then.
    zip_source_t* src = zip_source_buffer(za, e.data.data(), e.data.size(), 0);
    const zip_int64_t idx = src ? zip_file_add(za, e.name.c_str(), src, ZIP_FL_ENC_UTF_8) : -1;
    if (idx < 0) {
      // zip_file_add takes over the source only on success. The error text is built before
      // zip_discard because it belongs to the archive handle.
      if (src) zip_source_free(src);
      Error err = Errorf("add {}: {}", e.name, zip_strerror(za));
      zip_discard(za);
      return Fail(err);
    }
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_DEFLATE, 1);
  }
  // The archive is written here. A failed close leaves the handle open, so it still has to be
  // discarded.
  if (zip_close(za) != 0) {
    Error err = Errorf("close {}: {}", path, zip_strerror(za));
    zip_discard(za);
    return Fail(err);
  }
  // The headers exist on disk only after the close. A declared size of 0 counts as a real value;
  // negative ones are skipped.
  for (const auto& e : entries) {
    if (e.declared_size >= 0) TRY(forgeSize(path, e.name, static_cast<uint32_t>(e.declared_size)));
  }
  return Ok();
}

std::string DocxXml(const std::vector<std::string>& paragraphs) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\" standalone=\"yes\"?>\n"
      "<w:document xmlns:w=\"http://schemas.openxmlformats.org/wordprocessingml/2006/main\"><w:body>";
  for (const auto& p : paragraphs) {
    if (p.empty()) {
      x += "<w:p/>";
    } else {
      // Without xml:space, readers may drop leading and trailing spaces of the run.
      x += "<w:p><w:r><w:t xml:space=\"preserve\">" + XmlEscape(p) + "</w:t></w:r></w:p>";
    }
  }
  return x + "</w:body></w:document>";
}

Status WriteDocx(const std::string& path, const std::string& document_xml) {
  return WriteZip(path, {{"[Content_Types].xml", kContentTypes}, {"word/document.xml", document_xml}});
}

std::string SheetXml(const std::vector<std::vector<std::string>>& rows) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet "
      "xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheetData>";
  for (const auto& row : rows) {
    x += "<row>";
    // Cells go in unescaped, so callers escape their own text.
    for (const auto& c : row) x += c;
    x += "</row>";
  }
  return x + "</sheetData></worksheet>";
}

Status WriteXlsx(const std::string& path, const std::string& shared_strings_xml,
                 const std::vector<std::pair<std::string, std::string>>& sheets) {
  std::vector<ZipEntry> entries = {
      {"[Content_Types].xml", kContentTypes},
      {"xl/workbook.xml",
       "<workbook xmlns=\"http://schemas.openxmlformats.org/spreadsheetml/2006/main\"><sheets/></workbook>"}};
  if (!shared_strings_xml.empty()) entries.push_back({"xl/sharedStrings.xml", shared_strings_xml});
  // The name needs its extension: "sheet1.xml" becomes "xl/worksheets/sheet1.xml".
  for (const auto& [name, xml] : sheets) entries.push_back({"xl/worksheets/" + name, xml});
  return WriteZip(path, entries);
}

std::string SlideXml(const std::vector<std::string>& paragraphs) {
  std::string x =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><p:sld xmlns:a=\"http://schemas.openxmlformats.org/drawingml/2006/main\" "
      "xmlns:p=\"http://schemas.openxmlformats.org/presentationml/2006/main\"><p:cSld><p:spTree><p:sp><p:txBody>";
  for (const auto& p : paragraphs) x += "<a:p><a:r><a:t>" + XmlEscape(p) + "</a:t></a:r></a:p>";
  return x + "</p:txBody></p:sp></p:spTree></p:cSld></p:sld>";
}

Status WritePptx(const std::string& path, const std::vector<std::pair<int, std::string>>& slides) {
  std::vector<ZipEntry> entries = {{"[Content_Types].xml", kContentTypes},
                                   {"ppt/presentation.xml", "<p:presentation xmlns:p=\"p\"/>"}};
  // The number only shapes the name; entries keep the order of the list, so slide 10 may be stored
  // before slide 2.
  for (const auto& [num, xml] : slides) entries.push_back({fmt::format("ppt/slides/slide{}.xml", num), xml});
  return WriteZip(path, entries);
}

Status WriteOdf(const std::string& path, const std::string& content_xml) {
  return WriteZip(path, {{"mimetype", "application/vnd.oasis.opendocument.text"}, {"content.xml", content_xml}});
}

Status WritePdf(const std::string& path, const std::vector<PdfPage>& pages) {
  // The first six objects are referred to by fixed numbers in the strings below, so inserting or
  // reordering one means renumbering those references.
  std::vector<std::string> objs;  // object i+1
  objs.push_back("<< /Type /Catalog /Pages 2 0 R >>");
  objs.push_back("");  // the page tree, filled below
  objs.push_back("<< /Type /Font /Subtype /Type1 /BaseFont /Helvetica /Encoding /WinAnsiEncoding >>");
  objs.push_back("<< /Type /Font /Subtype /Type0 /BaseFont /STSong-Light /Encoding /UniGB-UCS2-H "
                 "/DescendantFonts [5 0 R] >>");
  objs.push_back("<< /Type /Font /Subtype /CIDFontType0 /BaseFont /STSong-Light /CIDSystemInfo << /Registry (Adobe) "
                 "/Ordering (GB1) /Supplement 2 >> /FontDescriptor 6 0 R /DW 1000 >>");
  objs.push_back("<< /Type /FontDescriptor /FontName /STSong-Light /Flags 6 /FontBBox [0 -200 1000 900] "
                 "/ItalicAngle 0 /Ascent 880 /Descent -120 /CapHeight 880 /StemV 93 >>");
  std::string kids;
  for (const auto& page : pages) {
    std::string content;
    if (!page.lines.empty()) {
      content = "BT 16 TL 56 800 Td\n";
      for (const auto& l : page.lines) content += pdfString(l) + " T*\n";
      content += "ET\n";
    }
    // The page is pushed first and its content next: with six objects present, the page becomes 7
    // and the content 8.
    const size_t content_id = objs.size() + 2;
    objs.push_back(fmt::format("<< /Type /Page /Parent 2 0 R /MediaBox [0 0 595 842] /Resources << /Font << /F1 3 0 R "
                               "/F2 4 0 R >> >> /Contents {} 0 R >>",
                               content_id));
    kids += fmt::format("{} 0 R ", objs.size());
    objs.push_back(fmt::format("<< /Length {} >>\nstream\n{}endstream", content.size(), content));
  }
  objs[1] = fmt::format("<< /Type /Pages /Kids [{}] /Count {} >>", kids, pages.size());
  std::string out = "%PDF-1.4\n%\xE2\xE3\xCF\xD3\n";
  std::vector<size_t> offsets;
  for (size_t i = 0; i < objs.size(); ++i) {
    // Taken before the object is appended, so it points at the "N 0 obj" line as the xref table
    // requires.
    offsets.push_back(out.size());
    out += fmt::format("{} 0 obj\n{}\nendobj\n", i + 1, objs[i]);
  }
  const size_t xref = out.size();
  out += fmt::format("xref\n0 {}\n0000000000 65535 f \n", objs.size() + 1);
  // Each xref entry must be exactly 20 bytes, hence the zero padding and the space before the
  // newline.
  for (size_t off : offsets) out += fmt::format("{:010d} 00000 n \n", off);
  out += fmt::format("trailer\n<< /Size {} /Root 1 0 R >>\nstartxref\n{}\n%%EOF\n", objs.size() + 1, xref);
  std::ofstream f(path, std::ios::binary | std::ios::trunc);
  f.write(out.data(), static_cast<std::streamsize>(out.size()));
  return f ? Ok() : Failf("write {}", path);
}

}  // namespace pelora::doc_fixtures
