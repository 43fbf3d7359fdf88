// The vision connection test's picture: a short text in black on white, drawn with a font file when
// one serves, else with a tiny bitmap font of our own, so a machine without fonts still has a picture.
#include <ft2build.h>
#include FT_FREETYPE_H
#include <stb_image_write.h>

#include <algorithm>
#include <array>
#include <cstdint>
#include <fstream>
#include <iterator>
#include <optional>
#include <string>
#include <vector>

#include "assistant/model_probe.h"
#include "foundation/secrets/secrets.h"

namespace pelora::assistant {
namespace {

struct Canvas {
  int w = 0;
  int h = 0;
  std::vector<uint8_t> rgba;

  Canvas(int width, int height) : w(width), h(height), rgba(static_cast<size_t>(width) * height * 4, 255) {}
  // Darkens the pixel by `coverage` (0..255) towards black.
  void Ink(int x, int y, int coverage) {
    if (x < 0 || y < 0 || x >= w || y >= h || coverage <= 0) return;
    uint8_t* p = &rgba[(static_cast<size_t>(y) * w + x) * 4];
    for (int c = 0; c < 3; ++c) p[c] = static_cast<uint8_t>(p[c] * (255 - std::min(coverage, 255)) / 255);
  }
};

// The next code point of UTF-8 text; a broken byte counts as U+FFFD.
char32_t NextCodePoint(const std::string& s, size_t& i) {
  const auto b = static_cast<unsigned char>(s[i]);
  int len = b < 0x80 ? 1 : (b >> 5) == 6 ? 2 : (b >> 4) == 14 ? 3 : (b >> 3) == 30 ? 4 : 0;
  if (len == 0 || i + len > s.size()) {
    ++i;
    return 0xFFFD;
  }
  char32_t cp = len == 1 ? b : (b & (0xFF >> (len + 1)));
  for (int k = 1; k < len; ++k) cp = (cp << 6) | (static_cast<unsigned char>(s[i + k]) & 0x3F);
  i += len;
  return cp;
}

std::optional<std::string> ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  return data;
}

// 460×90, 36 px per em without hinting, pen at (20, 60). nullopt when the file is not one font.
std::optional<Canvas> renderTextImage(const ProbeFont& font) {
  auto data = ReadWhole(font.path);
  // A collection holds several fonts; only a single font is taken.
  if (!data || data->size() < 4 || data->compare(0, 4, "ttcf") == 0) return std::nullopt;
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return std::nullopt;
  FT_Face face = nullptr;
  if (FT_New_Memory_Face(lib, reinterpret_cast<const FT_Byte*>(data->data()), static_cast<FT_Long>(data->size()), 0,
                         &face) != 0 ||
      FT_Set_Char_Size(face, 0, 36 * 64, 72, 72) != 0) {
    if (face != nullptr) FT_Done_Face(face);
    FT_Done_FreeType(lib);
    return std::nullopt;
  }
  Canvas c(460, 90);
  int pen = 20;
  constexpr int kBaseline = 60;
  for (size_t i = 0; i < font.text.size();) {
    const char32_t cp = NextCodePoint(font.text, i);
    if (FT_Load_Char(face, cp, FT_LOAD_RENDER | FT_LOAD_NO_HINTING) != 0) continue;
    const FT_GlyphSlot g = face->glyph;
    const FT_Bitmap& bm = g->bitmap;
    for (unsigned row = 0; row < bm.rows; ++row) {
      for (unsigned col = 0; col < bm.width; ++col) {
        int cov = 0;
        if (bm.pixel_mode == FT_PIXEL_MODE_GRAY) {
          cov = bm.buffer[row * bm.pitch + col];
        } else if (bm.pixel_mode == FT_PIXEL_MODE_MONO) {
          cov = (bm.buffer[row * bm.pitch + col / 8] & (0x80 >> (col % 8))) != 0 ? 255 : 0;
        }
        c.Ink(pen + g->bitmap_left + static_cast<int>(col), kBaseline - g->bitmap_top + static_cast<int>(row), cov);
      }
    }
    pen += static_cast<int>(g->advance.x >> 6);
  }
  FT_Done_Face(face);
  FT_Done_FreeType(lib);
  return c;
}

// The built-in 7×13 glyphs: two blank rows, nine rows of ink, two blank rows below the baseline.
struct Glyph {
  char ch;
  std::array<const char*, 9> rows;
};
constexpr Glyph kGlyphs[] = {
    {'O', {"..###..", ".#...#.", "#.....#", "#.....#", "#.....#", "#.....#", "#.....#", ".#...#.", "..###.."}},
    {'C', {"..####.", ".#....#", "#......", "#......", "#......", "#......", "#......", ".#....#", "..####."}},
    {'R', {"#####..", "#....#.", "#....#.", "#....#.", "#####..", "#..#...", "#...#..", "#....#.", "#.....#"}},
    {'1', {"...#...", "..##...", ".#.#...", "...#...", "...#...", "...#...", "...#...", "...#...", ".#####."}},
    {'2', {".####..", "#....#.", ".....#.", "....#..", "...#...", "..#....", ".#.....", "#......", "######."}},
    {'3', {".####..", "#....#.", ".....#.", ".....#.", "..###..", ".....#.", ".....#.", "#....#.", ".####.."}},
    {'4', {"....#..", "...##..", "..#.#..", ".#..#..", "#...#..", "######.", "....#..", "....#..", "....#.."}},
    {'5', {"######.", "#......", "#......", "#####..", ".....#.", ".....#.", ".....#.", "#....#.", ".####.."}},
};

// "OCR 12345" on (8n + 40)×30 with the pen at (20, 20), scaled by nearest neighbour to
// (24n + 120)×90.
Canvas renderBasicTextImage() {
  const std::string text = "OCR 12345";
  const int n = static_cast<int>(text.size());
  Canvas small(8 * n + 40, 30);
  constexpr int kBaseline = 20;
  int pen = 20;
  for (char ch : text) {
    for (const Glyph& g : kGlyphs) {
      if (g.ch != ch) continue;
      for (int row = 0; row < 9; ++row) {
        for (int col = 0; col < 7; ++col) {
          // Glyph row 2 of 13 is the first ink row; row 10 sits just above the baseline.
          if (g.rows[row][col] == '#') small.Ink(pen + col, kBaseline - 11 + 2 + row, 255);
        }
      }
    }
    pen += 8;
  }
  Canvas big(24 * n + 120, 90);
  for (int y = 0; y < big.h; ++y) {
    for (int x = 0; x < big.w; ++x) {
      const int sx = x * small.w / big.w;
      const int sy = y * small.h / big.h;
      std::copy_n(&small.rgba[(static_cast<size_t>(sy) * small.w + sx) * 4], 4,
                  &big.rgba[(static_cast<size_t>(y) * big.w + x) * 4]);
    }
  }
  return big;
}

void AppendPNG(void* ctx, void* data, int size) {
  static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
}

Result<std::string> pngDataURI(const Canvas& c) {
  std::string png;
  if (stbi_write_png_to_func(&AppendPNG, &png, c.w, c.h, 4, c.rgba.data(), c.w * 4) == 0 || png.empty()) {
    return Fail("png encode failed");
  }
  return "data:image/png;base64," + foundation::EncodeBase64(png);
}

}  // namespace

Result<std::string> ocrTestPNGDataURI(const std::vector<ProbeFont>& fonts) {
  for (const ProbeFont& f : fonts) {
    if (auto c = renderTextImage(f)) return pngDataURI(*c);
  }
  return pngDataURI(renderBasicTextImage());
}

}  // namespace pelora::assistant
