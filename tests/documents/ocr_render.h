// Pictures of text for the OCR suites and ocr_bench, drawn with FreeType in Debian's fonts
// (fonts-dejavu-core, fonts-wqy-microhei): paragraphs wrapped to a width, lines at given places,
// boxes and bars for widgets, a rotation and a PNG file. Each picture carries the text it shows, line
// by line, so that a reader's output can be scored against it.
//
// Not thread-safe: one renderer per thread.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <string>
#include <vector>

namespace pelora::documents::ocrtest {

inline constexpr const char* kFontSans = "/usr/share/fonts/truetype/dejavu/DejaVuSans.ttf";
inline constexpr const char* kFontSerif = "/usr/share/fonts/truetype/dejavu/DejaVuSerif.ttf";
inline constexpr const char* kFontMono = "/usr/share/fonts/truetype/dejavu/DejaVuSansMono.ttf";
inline constexpr const char* kFontCondensed = "/usr/share/fonts/truetype/dejavu/DejaVuSansCondensed.ttf";
inline constexpr const char* kFontHei = "/usr/share/fonts/truetype/wqy/wqy-microhei.ttc";

// An RGB picture, 3 bytes a pixel, rows top to bottom.
struct Canvas {
  int w = 0, h = 0;
  std::vector<uint8_t> rgb;
  static Canvas Filled(int w, int h, uint32_t colour);
  void FillRect(int x, int y, int rw, int rh, uint32_t colour);
  void StrokeRect(int x, int y, int rw, int rh, uint32_t colour);
};

// A picture and the text it shows, lines joined with "\n".
struct Picture {
  std::string name;
  Canvas canvas;
  std::string text;
};

class TextRenderer {
 public:
  TextRenderer();
  ~TextRenderer();
  TextRenderer(const TextRenderer&) = delete;
  TextRenderer& operator=(const TextRenderer&) = delete;

  // Whether every font named above loads.
  bool ok() const { return ok_; }
  // Draws `text` (UTF-8) with its baseline at `baseline`, starting at `x`; answers the pen's end.
  int Draw(Canvas& c, const char* font, int px, int x, int baseline, const std::string& text, uint32_t fg);
  // The advance of `text` in pixels.
  int Width(const char* font, int px, const std::string& text);
  // `text` broken at blanks (and between CJK characters) into lines no wider than `width`.
  std::vector<std::string> Wrap(const char* font, int px, const std::string& text, int width);
  // A picture of `paragraphs`, each wrapped to the width less two margins, lines `line_gap` times the
  // size apart, an empty line between paragraphs.
  Picture Paragraphs(std::string name, const char* font, int px, int width, const std::vector<std::string>& paragraphs,
                     uint32_t fg = 0x111111, uint32_t bg = 0xFFFFFF, double line_gap = 1.5, int margin = 20);

 private:
  struct Face;
  Face& face(const char* font);
  void* lib_ = nullptr;
  bool ok_ = false;
  std::map<std::string, std::unique_ptr<Face>> faces_;
};

// `c` turned by `degrees` (counter-clockwise) about its centre, bilinear, corners filled with `bg`.
Canvas Rotated(const Canvas& c, double degrees, uint32_t bg);
// Writes `c` as a PNG file; false on failure.
bool WritePNG(const Canvas& c, const std::string& path);

}  // namespace pelora::documents::ocrtest
