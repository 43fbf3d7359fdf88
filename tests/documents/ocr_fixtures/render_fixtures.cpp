// Renders the OCR test pictures and writes each one's text beside it (<name>.png, <name>.txt).
// Run once through render.sh; the tests read the committed results and never need this program,
// FreeType or the fonts.
#include <ft2build.h>
#include FT_FREETYPE_H

#include <cstdio>
#include <cstdlib>
#include <fstream>
#include <string>
#include <vector>

#include <stb_image_write.h>

namespace {

// One line of text: x is where the pen starts, baseline is measured in pixels from the top of the
// picture, and size is the pixel size of the type.
struct Line {
  int x, baseline, size;
  std::string text;
};

struct Picture {
  std::string name;
  int w, h;
  unsigned bg, fg;  // 0xRRGGBB
  const char* font;
  std::vector<Line> lines;
};

const char* kHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";
const char* kDejaVu = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";

// Decodes UTF-8 into code points. The lead byte gives the length, and each following byte adds six
// bits: E4 B8 AD becomes 4, then 0x138, then 0x4E2D. The input must be well-formed, as the
// literals in main are.
std::u32string decode(const std::string& s) {
  std::u32string out;
  for (size_t i = 0; i < s.size();) {
    unsigned char c = s[i];
    char32_t cp;
    int n;
    if (c < 0x80) { cp = c; n = 1; }
    else if (c < 0xE0) { cp = c & 0x1F; n = 2; }
    else if (c < 0xF0) { cp = c & 0x0F; n = 3; }
    else { cp = c & 0x07; n = 4; }
    for (int k = 1; k < n; ++k) cp = (cp << 6) | (s[i + k] & 0x3F);
    out += cp;
    i += n;
  }
  return out;
}

// Draws the lines of one picture over a plain background, then writes the PNG and the text that
// the tests compare with. A font that cannot be opened ends the program, since a picture without
// glyphs would be a useless fixture.
void render(FT_Library lib, const Picture& p, const std::string& dir) {
  FT_Face face;
  if (FT_New_Face(lib, p.font, 0, &face)) { std::fprintf(stderr, "font %s\n", p.font); std::exit(1); }
  std::vector<unsigned char> px(static_cast<size_t>(p.w) * p.h * 3);
  for (int i = 0; i < p.w * p.h; ++i) {
    px[i * 3] = p.bg >> 16; px[i * 3 + 1] = (p.bg >> 8) & 0xFF; px[i * 3 + 2] = p.bg & 0xFF;
  }
  std::string text;
  for (const Line& l : p.lines) {
    // Set for each line, because one face serves the whole picture.
    FT_Set_Pixel_Sizes(face, 0, l.size);
    int pen = l.x;
    for (char32_t cp : decode(l.text)) {
      // A character that fails to load is left out and the pen does not move for it.
      if (FT_Load_Char(face, cp, FT_LOAD_RENDER)) continue;
      FT_Bitmap& bm = face->glyph->bitmap;
      for (unsigned r = 0; r < bm.rows; ++r) {
        for (unsigned c = 0; c < bm.width; ++c) {
          int x = pen + face->glyph->bitmap_left + static_cast<int>(c);
          // bitmap_top counts upwards from the baseline while y grows downwards, so it is
          // subtracted: baseline 46 and top 28 put the first glyph row at y 18.
          int y = l.baseline - face->glyph->bitmap_top + static_cast<int>(r);
          // Parts of a glyph outside the picture are clipped; writing them would run past the
          // pixel buffer.
          if (x < 0 || y < 0 || x >= p.w || y >= p.h) continue;
          unsigned a = bm.buffer[r * bm.pitch + c];
          unsigned char* d = &px[(static_cast<size_t>(y) * p.w + x) * 3];
          unsigned fg[3] = {p.fg >> 16, (p.fg >> 8) & 0xFF, p.fg & 0xFF};
          // Blends by glyph coverage: 255 gives the text colour and 0 keeps the background. Black
          // on white at coverage 128 gives 255 * 127 / 255 = 127.
          for (int k = 0; k < 3; ++k) d[k] = static_cast<unsigned char>((fg[k] * a + d[k] * (255 - a)) / 255);
        }
      }
      // FreeType gives the advance in 1/64 pixel, so 2048 moves the pen by 32.
      pen += face->glyph->advance.x >> 6;
    }
    // Line feeds go between lines only, so the file has none at its end.
    if (!text.empty()) text += "\n";
    text += l.text;
  }
  FT_Done_Face(face);
  stbi_write_png((dir + "/" + p.name + ".png").c_str(), p.w, p.h, 3, px.data(), p.w * 3);
  std::ofstream(dir + "/" + p.name + ".txt", std::ios::binary) << text;
}

}  // namespace

int main(int argc, char** argv) {
  std::string dir = argc > 1 ? argv[1] : ".";
  // The names are the ones the engine test asks for. Positions matter too: the test of several
  // boxes relies on the 70-pixel line distance in "paragraph", and the splitting test on the tight
  // 34 pixels in "tight_lines".
  std::vector<Picture> pics = {
      {"light_chinese", 420, 70, 0xFFFFFF, 0x111111, kHei, {{16, 46, 32, "我来到北京清华大学"}}},
      {"dark_latin", 560, 70, 0x1E2430, 0xF0F0F0, kDejaVu, {{16, 46, 30, "Release notes for version 2024"}}},
      {"mixed_line", 520, 70, 0xF4F1E8, 0x202020, kHei, {{16, 46, 30, "版本3.2发布于2024年5月"}}},
      {"long_line", 1500, 60, 0xFFFFFF, 0x000000, kHei,
       {{12, 40, 28, "The quick brown fox jumps over the lazy dog while 中文和English混排的长句子继续向右延伸到很远的地方"}}},
      {"paragraph", 640, 300, 0xFFFFFF, 0x222222, kHei,
       {{20, 50, 28, "第一行：今天天气很好"},
        {20, 120, 28, "Second line with words"},
        {20, 190, 28, "第三行包含数字12345"},
        {20, 260, 28, "最后一行 the end"}}},
      {"tight_lines", 520, 124, 0xFFFFFF, 0x000000, kHei,
       {{16, 38, 30, "紧密排列的第一行文字"}, {16, 72, 30, "第二行紧跟其后显示"}, {16, 106, 30, "Third line is here"}}},
      {"screen", 1280, 720, 0xFAFAFA, 0x1A1A1A, kHei,
       {{40, 50, 24, "文件  编辑  视图  帮助"},
        {40, 100, 20, "搜索结果：共找到 128 个文件"},
        {40, 145, 20, "项目计划书_2024.docx   修改于 2024-03-15"},
        {40, 185, 20, "季度财务报表.xlsx   修改于 2024-02-28"},
        {40, 225, 20, "Meeting notes - product review.pdf"},
        {40, 265, 20, "会议纪要：新版本发布时间确定为六月"},
        {40, 305, 20, "README.md   Updated 3 days ago"},
        {40, 345, 20, "设计稿/首页/banner_v3.png"},
        {40, 385, 20, "客户反馈汇总（第二季度）.txt"},
        {40, 425, 20, "Budget forecast for the next fiscal year"},
        {40, 465, 20, "照片/2023/旅行/杭州西湖.jpg"},
        {40, 505, 20, "合同草案_最终版_v7.doc"},
        {40, 545, 20, "Weekly report: indexing speed improved by 35%"},
        {40, 585, 20, "安装包下载地址与校验说明"},
        {40, 625, 20, "状态：已索引 52,318 个文件，耗时 4 分 12 秒"}}},
  };
  FT_Library lib;
  if (FT_Init_FreeType(&lib)) return 1;
  for (const Picture& p : pics) render(lib, p, dir);
  FT_Done_FreeType(lib);
  return 0;
}
