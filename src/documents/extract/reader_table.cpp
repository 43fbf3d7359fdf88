#include "documents/extract/reader_table.h"

namespace pelora::documents {

const ReaderTable& Readers() {
  // Each reader fills its row here when it lands: `.word97 = &extractDocText` and so on.
  static const ReaderTable table{};
  return table;
}

}  // namespace pelora::documents
