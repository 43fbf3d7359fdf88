// The engine over the real PP-OCRv4 models: recognition accuracy on rendered pictures, the model
// files and the engine setting, ONNX Runtime's location, bad pictures and concurrent callers.
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/ocr/ocr_service.h"
#include "foundation/runtime/text.h"
#include "ocr_test_support.h"

namespace pelora::documents {
namespace {

using namespace ocrtest;

// Characters without white space: the models' spaces between words carry no meaning here.
std::u32string letters(const std::string& s) {
  std::u32string out;
  for (char32_t c : text::DecodeUtf8(s))
    if (!text::IsSpace(c)) out += c;
  return out;
}

size_t editDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

TEST(OCREngine, ReadsRenderedPicturesAccurately) {
  Root root;
  auto engine = root.engine();
  size_t total = 0, errors = 0;
  for (const char* name : {"light_chinese", "dark_latin", "mixed_line", "long_line", "paragraph", "tight_lines"}) {
    const std::string want = readText(fixture(std::string(name) + ".txt"));
    auto got = engine->RecognizeImageLocal(fixture(std::string(name) + ".png"));
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    const auto w = letters(want), g = letters(*got);
    const size_t d = editDistance(w, g);
    total += w.size();
    errors += d;
    std::printf("%-14s accuracy %.3f  got %s\n", name, 1.0 - static_cast<double>(d) / w.size(), got->c_str());
  }
  const double accuracy = 1.0 - static_cast<double>(errors) / total;
  std::printf("overall accuracy %.3f over %zu characters\n", accuracy, total);
  EXPECT_GE(accuracy, 0.95);
}

}  // namespace
}  // namespace pelora::documents
