#include "documents/extract/reader_table.h"

#include "documents/extract/ocr_images.h"

namespace pelora::documents {

const ReaderTable& Readers() {
  // Each reader fills its row here when it lands: `.word97 = &extractDocText` and so on.
  static const ReaderTable table{
      .package_images = &packageImagesRow,
      .scanned_pdf = &scannedPdfRow,
  };
  return table;
}

}  // namespace pelora::documents
