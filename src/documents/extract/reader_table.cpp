/*
 * Fills the one table through which the document dispatch reaches its readers, giving every row a
 * function.
 */
#include "documents/extract/reader_table.h"

#include "documents/extract/cfb_reader.h"
#include "documents/extract/doc_reader.h"
#include "documents/extract/ocr_images.h"
#include "documents/extract/ppt_reader.h"
#include "documents/extract/rtf_reader.h"
#include "documents/extract/xls_reader.h"

namespace pelora::documents {

const ReaderTable& Readers() {
  // Initialised once, on the first call, even when several threads make it together; later calls
  // get the same constant object.
  static const ReaderTable table{
      .word97 = &extractDocBinary,
      .excel97 = &extractXlsBinary,
      .powerpoint97 = &extractPptBinary,
      .rtf = &extractRtfText,
      .compound_streams = &listCFBStreams,
      .package_images = &packageImagesRow,
      .scanned_pdf = &scannedPdfRow,
  };
  return table;
}

}  // namespace pelora::documents
