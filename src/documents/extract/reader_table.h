// The extension point of the document dispatch: readers that live in their own files and plug in
// as rows of one table. A row left empty answers as documented on each field, so the dispatch works
// before the reader of that row exists.
#pragma once

#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"

namespace pelora::documents {

class ZipPackage;

// Recognises the text of one image (the path of a temporary PNG file). No caller of this program
// supplies one today; the readers take it so that image text can be added without new entries.
using ImageRecognizer = std::function<Result<std::string>(const std::string& png_path)>;

// A whole-file reader: the document's text (its own trimming rules apply) or its failure.
using FileReader = Result<std::string> (*)(const std::string& path);
// The stream names of an OLE compound file, or the failure to parse it.
using CompoundStreamLister = Result<std::vector<std::string>> (*)(const std::string& path);
// The recognised text of a package's images (`IsOfficeMediaEntry`); "" when none.
using PackageImageReader = Result<std::string> (*)(ZipPackage& pkg, const ImageRecognizer& ocr);
// The recognised text of a scanned PDF whose own text is `short_text`; "" when none.
using ScannedPdfReader = Result<std::string> (*)(const std::string& path, std::string_view short_text,
                                                 const ImageRecognizer& ocr);

struct ReaderTable {
  // Word, Excel and PowerPoint 97-2003 (".doc", ".xls", ".ppt" and the WPS family's compound
  // files). Empty: `errLegacyBinaryOffice`.
  FileReader word97 = nullptr;
  FileReader excel97 = nullptr;
  FileReader powerpoint97 = nullptr;
  // RTF. Empty: "unsupported doc format: .rtf".
  FileReader rtf = nullptr;
  // Lists a compound file's streams for the WPS family. Empty: no stream is known, so such a file
  // gives `errLegacyBinaryOffice`.
  CompoundStreamLister compound_streams = nullptr;
  // Image text of packages and of scanned PDFs, used only when a recogniser is given. Empty: nothing.
  PackageImageReader package_images = nullptr;
  ScannedPdfReader scanned_pdf = nullptr;
};

// The table, built once at start and only read afterwards.
const ReaderTable& Readers();

}  // namespace pelora::documents
