// Writers of small office packages and PDFs for the document tests and benchmarks: zip packages
// through libzip (with an option to understate an entry's size, as a zip bomb does) and PDFs from a
// tiny writer of our own (Helvetica for ASCII lines, the non-embedded STSong-Light in UniGB-UCS2-H
// for Chinese ones), so that no office suite is needed.
#pragma once

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "runtime/error.h"

namespace pelora::doc_fixtures {

struct ZipEntry {
  std::string name;
  std::string data;
  // The uncompressed size written into the headers instead of the real one (-1: the real one).
  int64_t declared_size = -1;
};

// Writes a deflated zip package with these entries in this order.
Status WriteZip(const std::string& path, const std::vector<ZipEntry>& entries);

// Word document.xml with one w:p per paragraph (each a single run; "" gives an empty paragraph).
std::string DocxXml(const std::vector<std::string>& paragraphs);
// A .docx package around a document.xml.
Status WriteDocx(const std::string& path, const std::string& document_xml);
// A .xlsx package: a workbook, the shared strings when not empty, and the sheets as (entry name
// under xl/worksheets/, xml).
Status WriteXlsx(const std::string& path, const std::string& shared_strings_xml,
                 const std::vector<std::pair<std::string, std::string>>& sheets);
// A sheet whose rows are lists of cells given as raw <c> elements.
std::string SheetXml(const std::vector<std::vector<std::string>>& rows);
// A .pptx package with slides as (number, xml).
Status WritePptx(const std::string& path, const std::vector<std::pair<int, std::string>>& slides);
// A slide whose paragraphs each hold one text run.
std::string SlideXml(const std::vector<std::string>& paragraphs);
// An OpenDocument package around a content.xml.
Status WriteOdf(const std::string& path, const std::string& content_xml);

// One PDF page: its lines from the top; no lines makes a blank page.
struct PdfPage {
  std::vector<std::string> lines;
};
Status WritePdf(const std::string& path, const std::vector<PdfPage>& pages);

// Escapes text for XML character data.
std::string XmlEscape(const std::string& s);

}  // namespace pelora::doc_fixtures
