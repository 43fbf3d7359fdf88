// PNG encoding: every option set decodes back to the same pixels (opaque pictures written as RGB,
// others as RGBA), a full disk is an error, and a malformed image is refused.
#include "tool_runtime/screenshot/png_writer.h"

#include <gtest/gtest.h>
#include <stb_image.h>

#include <cstdio>
#include <cstring>

namespace pelora::tool_runtime {
namespace {

// Gives each channel its own gradient, so swapped channels or shifted rows show up in a
// comparison. When not opaque, alpha is x + y, at most 36 + 22 = 58 for the 37x23 picture, so no
// pixel there is fully opaque.
platform::RgbaImage Picture(int w, int h, bool opaque) {
  platform::RgbaImage img{w, h, {}};
  img.pixels.resize(static_cast<size_t>(w) * h * 4);
  for (int y = 0; y < h; ++y) {
    for (int x = 0; x < w; ++x) {
      uint8_t* p = img.pixels.data() + (static_cast<size_t>(y) * w + x) * 4;
      p[0] = static_cast<uint8_t>(x * 5);
      p[1] = static_cast<uint8_t>(y * 9);
      p[2] = static_cast<uint8_t>(x ^ y);
      p[3] = opaque ? 255 : static_cast<uint8_t>(x + y);
    }
  }
  return img;
}

TEST(PngWriterTest, DecodesBackToTheSamePixels) {
  const PngOptions options[] = {
      {},
      PngOptions::LibpngDefaults(),
      {0, PngOptions::Filter::kNone, true},
      {9, PngOptions::Filter::kPaeth, true},
      {6, PngOptions::Filter::kUp, false},
  };
  for (bool opaque : {true, false}) {
    auto img = Picture(37, 23, opaque);
    for (const auto& o : options) {
      SCOPED_TRACE(::testing::Message() << "opaque=" << opaque << " level=" << o.level);
      auto png = EncodePng(img, o);
      // An encoder error must stop the test here, because the lines below dereference the result.
      ASSERT_TRUE(png) << png.error().Text();
      // IHDR's colour type: 2 = RGB, 6 = RGBA.
      int colour = static_cast<uint8_t>((*png)[25]);
      // The colour type is byte 25: 8 of signature, 4 of chunk length, 4 of chunk type, 8 of width
      // and height and 1 of bit depth come before it. An opaque picture stays RGBA when the option
      // to drop alpha is off.
      EXPECT_EQ(colour, opaque && o.drop_opaque_alpha ? 2 : 6);
      int w = 0, h = 0, n = 0;
      // Asking for 4 channels makes stb fill in alpha 255 for an RGB file, so the same memcmp
      // works for both colour types.
      uint8_t* px = stbi_load_from_memory(reinterpret_cast<const stbi_uc*>(png->data()), static_cast<int>(png->size()),
                                          &w, &h, &n, 4);
      ASSERT_NE(px, nullptr);
      EXPECT_EQ(w, 37);
      EXPECT_EQ(h, 23);
      EXPECT_EQ(std::memcmp(px, img.pixels.data(), img.pixels.size()), 0);
      stbi_image_free(px);
    }
  }
}

TEST(PngWriterTest, FullDiskIsAnError) {
  std::FILE* full = std::fopen("/dev/full", "wb");
  ASSERT_NE(full, nullptr);
  // Without buffering, the write to /dev/full fails inside WritePng; a buffered stream could hold
  // bytes back until fclose, whose result is not looked at here.
  std::setvbuf(full, nullptr, _IONBF, 0);
  auto st = WritePng(full, Picture(64, 64, true));
  std::fclose(full);
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "png encode: write failed");
}

TEST(PngWriterTest, MalformedImageIsRefused) {
  // A 4x4 RGBA picture needs 4 * 4 * 4 = 64 bytes, so 10 cannot be right.
  platform::RgbaImage bad{4, 4, std::vector<uint8_t>(10)};
  auto png = EncodePng(bad);
  ASSERT_FALSE(png);
  EXPECT_EQ(png.error().Text(), "png encode: bad image 4x4 with 10 bytes");
  EXPECT_FALSE(EncodePng(platform::RgbaImage{}));
}

}  // namespace
}  // namespace pelora::tool_runtime
