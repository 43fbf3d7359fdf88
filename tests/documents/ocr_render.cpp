/*
 * Draws text with FreeType into plain RGB canvases and gives the tests pictures whose wording is
 * known. Strings are decoded to code points, wrapped by measured width and drawn glyph by glyph,
 * and every pixel drawn ends in one clipped blending function. Faces are opened on first use and
 * kept until the renderer goes, so the library handle must outlive them. Finished canvases can be
 * turned by an angle or written as PNG.
 */
#include "ocr_render.h"

#include <ft2build.h>
#include FT_FREETYPE_H

#include <algorithm>
#include <cmath>

#include <stb_image_write.h>

namespace pelora::documents::ocrtest {

namespace {

// The lead byte sets the length and each further byte adds six bits: E7 89 88 gives 0x7, then
// 0x1C9, then 0x7248. The input must be valid UTF-8, as nothing here checks it; a sequence cut off
// at the end stops at the last byte.
std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    const unsigned char c = s[i];
    char32_t cp;
    int n;
    if (c < 0x80) {
      cp = c;
      n = 1;
    } else if (c < 0xE0) {
      cp = c & 0x1F;
      n = 2;
    } else if (c < 0xF0) {
      cp = c & 0x0F;
      n = 3;
    } else {
      cp = c & 0x07;
      n = 4;
    }
    for (int k = 1; k < n && i + k < s.size(); ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

std::string encode(const std::u32string& s) {
  std::string out;
  for (char32_t c : s) {
    if (c < 0x80) {
      out += static_cast<char>(c);
    } else if (c < 0x800) {
      out += static_cast<char>(0xC0 | (c >> 6));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else if (c < 0x10000) {
      out += static_cast<char>(0xE0 | (c >> 12));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    } else {
      out += static_cast<char>(0xF0 | (c >> 18));
      out += static_cast<char>(0x80 | ((c >> 12) & 0x3F));
      out += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
      out += static_cast<char>(0x80 | (c & 0x3F));
    }
  }
  return out;
}

// The CJK blocks begin at 0x2E80, so ideographs and full-width punctuation count as wide, and
// Latin letters do not.
bool isWide(char32_t c) { return c >= 0x2E80; }

// Pixels outside the canvas are dropped, so callers may draw over the edge. Alpha runs from 0,
// which leaves the pixel, to 255, which replaces it: 0x11 over white at 128 gives (17 * 128 + 255
// * 127) / 255 = 135.
void put(Canvas& c, int x, int y, uint32_t colour, unsigned alpha) {
  if (x < 0 || y < 0 || x >= c.w || y >= c.h) return;
  uint8_t* d = &c.rgb[(static_cast<size_t>(y) * c.w + x) * 3];
  const unsigned fg[3] = {(colour >> 16) & 0xFF, (colour >> 8) & 0xFF, colour & 0xFF};
  for (int k = 0; k < 3; ++k) d[k] = static_cast<uint8_t>((fg[k] * alpha + d[k] * (255 - alpha)) / 255);
}

}  // namespace

Canvas Canvas::Filled(int w, int h, uint32_t colour) {
  Canvas c;
  c.w = w;
  c.h = h;
  // The cast comes first so that the product is computed in size_t and cannot overflow int.
  c.rgb.resize(static_cast<size_t>(w) * h * 3);
  c.FillRect(0, 0, w, h, colour);
  return c;
}

void Canvas::FillRect(int x, int y, int rw, int rh, uint32_t colour) {
  for (int yy = std::max(y, 0); yy < std::min(y + rh, h); ++yy)
    for (int xx = std::max(x, 0); xx < std::min(x + rw, w); ++xx) put(*this, xx, yy, colour, 255);
}

// The one-pixel border lies inside the rectangle: with x 690 and width 200 the right edge is
// column 889.
void Canvas::StrokeRect(int x, int y, int rw, int rh, uint32_t colour) {
  FillRect(x, y, rw, 1, colour);
  FillRect(x, y + rh - 1, rw, 1, colour);
  FillRect(x, y, 1, rh, colour);
  FillRect(x + rw - 1, y, 1, rh, colour);
}

struct TextRenderer::Face {
  FT_Face face = nullptr;
  ~Face() {
    if (face != nullptr) FT_Done_Face(face);
  }
};

TextRenderer::TextRenderer() {
  FT_Library lib = nullptr;
  if (FT_Init_FreeType(&lib) != 0) return;
  lib_ = lib;
  ok_ = true;
  // One font that fails to open makes the renderer not ok, and the fonts after it are then not
  // tried here.
  for (const char* f : {kFontSans, kFontSerif, kFontMono, kFontCondensed, kFontHei}) ok_ = ok_ && face(f).face != nullptr;
}

TextRenderer::~TextRenderer() {
  // FT_Done_FreeType also destroys the faces still open, so they must be released first or each
  // would be freed twice.
  faces_.clear();
  if (lib_ != nullptr) FT_Done_FreeType(static_cast<FT_Library>(lib_));
}

// A failed open is remembered as a null face and not tried again. The reference stays valid while
// other fonts are added, as each Face has its own allocation.
TextRenderer::Face& TextRenderer::face(const char* font) {
  auto& slot = faces_[font];
  if (!slot) {
    slot = std::make_unique<Face>();
    if (lib_ != nullptr && FT_New_Face(static_cast<FT_Library>(lib_), font, 0, &slot->face) != 0) slot->face = nullptr;
  }
  return *slot;
}

// Returns the pen position after the last glyph, or x unchanged if the font is not open.
int TextRenderer::Draw(Canvas& c, const char* font, int px, int x, int baseline, const std::string& text, uint32_t fg) {
  FT_Face f = face(font).face;
  if (f == nullptr) return x;
  FT_Set_Pixel_Sizes(f, 0, px);
  int pen = x;
  for (char32_t cp : decode(text)) {
    if (FT_Load_Char(f, cp, FT_LOAD_RENDER) != 0) continue;
    const FT_Bitmap& bm = f->glyph->bitmap;
    for (unsigned r = 0; r < bm.rows; ++r)
      for (unsigned col = 0; col < bm.width; ++col)
        put(c, pen + f->glyph->bitmap_left + static_cast<int>(col), baseline - f->glyph->bitmap_top + static_cast<int>(r),
            fg, bm.buffer[r * bm.pitch + col]);
    // Advances are in 1/64 pixel: 640 becomes 10, and a fraction is dropped. Width rounds the same
    // way, glyph by glyph, so that measured and drawn lengths agree.
    pen += static_cast<int>(f->glyph->advance.x >> 6);
  }
  return pen;
}

int TextRenderer::Width(const char* font, int px, const std::string& text) {
  FT_Face f = face(font).face;
  if (f == nullptr) return 0;
  FT_Set_Pixel_Sizes(f, 0, px);
  int w = 0;
  for (char32_t cp : decode(text))
    if (FT_Load_Char(f, cp, FT_LOAD_DEFAULT) == 0) w += static_cast<int>(f->glyph->advance.x >> 6);
  return w;
}

std::vector<std::string> TextRenderer::Wrap(const char* font, int px, const std::string& text, int width) {
  // Tokens: a Latin word, or one CJK character; `spaced` tells whether blanks came before it.
  struct Token {
    std::u32string s;
    bool spaced;
  };
  std::vector<Token> tokens;
  bool pending_space = false;
  for (char32_t c : decode(text)) {
    if (c == U' ' || c == U'\n' || c == U'\t') {
      pending_space = true;
      continue;
    }
    // A new token starts at a wide character, after a blank, or right after a wide character;
    // otherwise the letter joins the current word. "索引ab c" gives 索, 引, "ab" and "c", and only "c"
    // is marked as spaced.
    if (isWide(c) || tokens.empty() || pending_space || isWide(tokens.back().s.back())) {
      tokens.push_back({std::u32string(1, c), pending_space});
    } else {
      tokens.back().s += c;
    }
    pending_space = false;
  }
  std::vector<std::string> lines;
  std::u32string line;
  for (const Token& t : tokens) {
    std::u32string next = line;
    if (!line.empty() && t.spaced) next += U' ';
    next += t.s;
    // A token is not cut: one wider than the limit gets a line of its own. The blank before a
    // token that moves to the next line is dropped.
    if (!line.empty() && Width(font, px, encode(next)) > width) {
      lines.push_back(encode(line));
      line = t.s;
    } else {
      line = std::move(next);
    }
  }
  if (!line.empty()) lines.push_back(encode(line));
  return lines;
}

Picture TextRenderer::Paragraphs(std::string name, const char* font, int px, int width,
                                 const std::vector<std::string>& paragraphs, uint32_t fg, uint32_t bg,
                                 double line_gap, int margin) {
  std::vector<std::string> lines;
  std::vector<bool> blank_before;
  for (size_t p = 0; p < paragraphs.size(); ++p) {
    auto wrapped = Wrap(font, px, paragraphs[p], width - 2 * margin);
    for (size_t i = 0; i < wrapped.size(); ++i) {
      lines.push_back(wrapped[i]);
      blank_before.push_back(p > 0 && i == 0);
    }
  }
  const int step = static_cast<int>(std::lround(px * line_gap));
  int rows = 0;
  // The first line of each paragraph after the first takes two rows, one of them blank: paragraphs
  // of three and two lines need six rows.
  for (bool b : blank_before) rows += b ? 2 : 1;
  Picture pic;
  pic.name = std::move(name);
  pic.canvas = Canvas::Filled(width, rows * step + 2 * margin, bg);
  // The first baseline lies one font size below the margin, so that the letters stand under it and
  // not in it.
  int baseline = margin + px;
  for (size_t i = 0; i < lines.size(); ++i) {
    if (blank_before[i]) baseline += step;
    Draw(pic.canvas, font, px, margin, baseline, lines[i], fg);
    baseline += step;
    // The expected text has one newline per drawn line; the blank row between paragraphs adds
    // none.
    if (!pic.text.empty()) pic.text += '\n';
    pic.text += lines[i];
  }
  return pic;
}

// The canvas keeps its size, so corners turned outside are lost and uncovered areas take the
// background. A positive angle turns the picture anticlockwise as seen: at 90 degrees a target
// right of the centre takes its colour from below it.
Canvas Rotated(const Canvas& c, double degrees, uint32_t bg) {
  Canvas out = Canvas::Filled(c.w, c.h, bg);
  const double a = degrees * M_PI / 180.0, ca = std::cos(a), sa = std::sin(a);
  const double cx = c.w / 2.0, cy = c.h / 2.0;
  const uint8_t bgc[3] = {static_cast<uint8_t>(bg >> 16), static_cast<uint8_t>(bg >> 8), static_cast<uint8_t>(bg)};
  // Samples outside the source count as background, which blends the edges of the picture smoothly
  // into it.
  auto at = [&](int x, int y, int k) -> double {
    if (x < 0 || y < 0 || x >= c.w || y >= c.h) return bgc[k];
    return c.rgb[(static_cast<size_t>(y) * c.w + x) * 3 + k];
  };
  for (int y = 0; y < c.h; ++y) {
    for (int x = 0; x < c.w; ++x) {
      // The source of a target pixel: the target turned back by the angle (y grows downwards).
      const double dx = x - cx, dy = y - cy;
      const double sx = cx + dx * ca - dy * sa, sy = cy + dx * sa + dy * ca;
      // Floor and not a plain cast, which rounds towards zero: -0.3 must give pixel -1 with a
      // fraction of 0.7 to keep the weights between 0 and 1.
      const int x0 = static_cast<int>(std::floor(sx)), y0 = static_cast<int>(std::floor(sy));
      const double fx = sx - x0, fy = sy - y0;
      for (int k = 0; k < 3; ++k) {
        // The four weights add up to 1, so the result stays within 0 to 255 and fits a byte.
        const double v = at(x0, y0, k) * (1 - fx) * (1 - fy) + at(x0 + 1, y0, k) * fx * (1 - fy) +
                         at(x0, y0 + 1, k) * (1 - fx) * fy + at(x0 + 1, y0 + 1, k) * fx * fy;
        out.rgb[(static_cast<size_t>(y) * c.w + x) * 3 + k] = static_cast<uint8_t>(std::lround(v));
      }
    }
  }
  return out;
}

bool WritePNG(const Canvas& c, const std::string& path) {
  // Rows are packed without padding, so the stride is three bytes times the width.
  return stbi_write_png(path.c_str(), c.w, c.h, 3, c.rgb.data(), c.w * 3) != 0;
}

}  // namespace pelora::documents::ocrtest
