// The FAQ documents (src/app/faqdata/), embedded in the program at build time by
// cmake/EmbedFiles.cmake. Constant data; safe from any thread.
#pragma once

#include <span>
#include <string_view>

namespace pelora::app::detail {

struct EmbeddedFile {
  std::string_view path;  // "/" + the path below faqdata
  const unsigned char* begin;
  const unsigned char* end;
};

std::span<const EmbeddedFile> FAQFiles();

}  // namespace pelora::app::detail
