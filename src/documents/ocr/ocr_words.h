// Word spaces of Latin text. The recognition model was trained mostly on Chinese lines, where a
// blank between glyphs means nothing, and it reads an English line as one run of letters; the gaps
// between words are plain in the picture, though. Measured in blank columns against the height the
// line's ink spans, proportional fonts leave about a tenth of it between the letters of a word and a
// quarter to a half for a space (a quarter where glyphs reach over: "your freedom"); monospaced fonts
// leave up to a third between narrow letters and over two thirds for a space. So a gap is a space when
// it is at least a fifth of that height and three times the line's median gap between characters,
// that bar held at a quarter of the height where the median or an uneven pitch says the font is proportional. Closing
// punctuation never gets a blank before it, nor an opening bracket after it; two digits get one only
// for a gap of at least 0.45 of the height (a narrow "1" stands in as wide a cell as any digit).
//
// Pure functions, safe for concurrent use.
#pragma once

#include <optional>
#include <string>
#include <utility>
#include <vector>

#include "documents/ocr/ocr_image.h"
#include "documents/ocr/ocr_strip.h"

namespace pelora::documents {

// A run of columns [first, last] without ink.
using ColumnRun = std::pair<int, int>;

// The blank columns of a picture and the height its ink spans (rows with at least two ink pixels).
// A pixel is ink when its luma is further from the background level than a quarter of the image's
// largest difference (at least 12 levels), so faint anti-aliased edges still count as ink.
struct InkColumns {
  std::vector<uint8_t> blank;  // per column
  int ink_height = 0;          // 0: no ink
};
InkColumns inkColumns(const RGBAImage& img);

// The runs of blank columns between ink (never at either end of the image) of at least a quarter of
// the ink's height and, on a line in a monospaced font, 2.5 times its median gap between glyphs:
// sure word gaps, where a long line may be cut.
std::vector<ColumnRun> wordGaps(const RGBAImage& img);

// `text`, decoded from a strip of `width` columns over `steps` model steps with its `pieces`, with a
// blank put between two printable ASCII characters next to each other in the text whose places in
// the strip have a word-sized gap of blank columns between them.
std::string withWordSpaces(const std::string& text, const std::vector<CTCPiece>& pieces, int steps, int width,
                           const InkColumns& ink);

// `text` with a letter or digit that the model read once over several strokes of one width, closer
// than a word gap, repeated once per stroke ("(i)" over the strokes of "(iii)"): greedy decoding
// merges a run of one class, and narrow letters side by side leave the model no blank step between
// them. `pieces` are updated to the new text.
std::string withRepeatedLetters(const std::string& text, std::vector<CTCPiece>& pieces, int steps, int width,
                                const InkColumns& ink);

// The runs of inked columns, left to right.
std::vector<ColumnRun> inkRuns(const InkColumns& ink);

// Whether the glyphs of a strip stand at one pitch, as a monospaced font sets them; none when the
// strip holds too few glyphs to tell.
std::optional<bool> monospaced(const InkColumns& ink);

// True when column `x` lies in one of `gaps`.
bool inGap(const std::vector<ColumnRun>& gaps, int x);

}  // namespace pelora::documents
