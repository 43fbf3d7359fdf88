// The text of pictures inside documents, when the extractor's caller supplies an OCR function: the
// pictures of office packages' media folders and the JPEGs stored as they are in a PDF (what a
// scanned PDF consists of). Pictures are decoded (PNG, JPEG, GIF), scaled to at most 1600 pixels on
// the longer side (Catmull-Rom) and handed to the function as a temporary PNG file. At most 8
// pictures per document, 20 s for a package's pictures and 55 s for a PDF's on the given clock.
//
// Temporary pictures are files "tolvane-ocr-*.png" made with mkstemps in $TMPDIR (else /tmp), mode
// 0600, and removed when the TempPicture goes away, whatever the OCR call answered.
//
// Pure functions apart from the temporary files; safe for concurrent use.
#pragma once

#include <cstdint>
#include <functional>
#include <string>
#include <string_view>
#include <vector>

#include "documents/extract/reader_table.h"
#include "documents/ocr/ocr_image.h"
#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::documents {

class ZipPackage;

// Recognises the text of the PNG file at the given path.
using OCRFunc = ImageRecognizer;

inline constexpr int kMaxOCRPictureSide = 1600;
inline constexpr int kMaxPackageOCRImages = 8;
inline constexpr int kMinPackageImageSide = 160;
inline constexpr int64_t kMinPackageImageBytes = 6144;
inline constexpr int64_t kMaxPackageImageBytes = 20971520;
inline constexpr Duration kPackageImagesBudget = std::chrono::seconds(20);
inline constexpr int kMaxPdfOCRImages = 8;
inline constexpr int kMinPdfImageSide = 400;
inline constexpr int64_t kMaxScannedPdfBytes = 67108864;
inline constexpr Duration kScannedPdfBudget = std::chrono::seconds(55);
inline constexpr size_t kMaxOCRText = 16777216;

// One JPEG found in a PDF: its bytes (a view into the PDF's bytes) and its size.
struct PdfImage {
  std::string_view data;
  int width = 0;
  int height = 0;
};

// The length of the JPEG that starts at data[0], by walking its markers; 0 when it is not a
// complete JPEG.
size_t jpegExtent(std::string_view data);

// The JPEGs stored as they are in a PDF's bytes, in file order: at least 400 × 400 pixels, at most
// `most`, each distinct (isDuplicateImage).
std::vector<PdfImage> extractPdfPageImages(std::string_view pdf, int most = kMaxPdfOCRImages);

// True when a kept image has the same length and the same first 32 bytes as `img`.
bool isDuplicateImage(const std::vector<PdfImage>& kept, std::string_view img);

// The width and height a PNG, JPEG or GIF declares; fails when the data is none of them.
Result<std::pair<int, int>> pictureDimensions(std::string_view data);

// Decodes a PNG, JPEG or GIF (its first frame) to RGBA. Pictures declaring more than
// kMaxDecodePixels are refused before decoding.
Result<RGBAImage> decodePicture(std::string_view data);

// The size a w × h picture is scaled to: unchanged up to 1600 on the longer side, else the longer
// side 1600 and the other in proportion (at least 1).
std::pair<int, int> ocrPictureSize(int w, int h);

// A temporary PNG file, removed when this goes away.
class TempPicture {
 public:
  TempPicture() = default;
  explicit TempPicture(std::string path) : path_(std::move(path)) {}
  ~TempPicture();
  TempPicture(TempPicture&& o) noexcept : path_(std::move(o.path_)) { o.path_.clear(); }
  TempPicture& operator=(TempPicture&& o) noexcept;
  TempPicture(const TempPicture&) = delete;
  TempPicture& operator=(const TempPicture&) = delete;
  const std::string& path() const { return path_; }

 private:
  std::string path_;
};

// `writeOCRImageFromImage`: scales the picture when needed (ocrPictureSize, Catmull-Rom) and writes
// it as PNG into a new temporary file. A failure removes the file.
Result<TempPicture> writeOCRImageFromImage(const RGBAImage& img);
// `writeOCRImagePNG`: decodes a JPEG, then as writeOCRImageFromImage.
Result<TempPicture> writeOCRImagePNG(std::string_view jpeg);

// `ocrScannedPdf`: the text of the JPEGs of a PDF with almost no text of its own, after the
// trimmed `short_text` and a line feed. Fails with ErrNoExtractableText without a function, for a
// file over 64 MiB, without images or when no image gave text; a stat or read failure is returned.
// Stops at the first image after 55 s on `clock`, or once the text passes 16 MiB; the answer is cut
// to 16 MiB on a character boundary.
Result<std::string> ocrScannedPdf(const std::string& path, std::string_view short_text, const OCRFunc& ocr,
                                  Clock& clock = RealClock());

// True when the entry lies in a package's media folder and its lower-cased name ends with ".png",
// ".jpg", ".jpeg" or ".gif".
bool isOfficeOCRImageEntry(std::string_view name);

// `ocrOfficePackageImages`: the trimmed texts of the package's pictures (isOfficeOCRImageEntry,
// declared size 6 KiB to 20 MiB, both sides at least 160 pixels), one per line, in directory order;
// "" without a function or when nothing was recognised. Pictures that cannot be read, decoded or
// recognised are skipped. Stops after 8 pictures with text, 20 s on `clock`, or 16 MiB of text.
std::string ocrOfficePackageImages(ZipPackage& pkg, const OCRFunc& ocr, Clock& clock = RealClock());

// The rows of the extractor's reader table (the real clock).
Result<std::string> packageImagesRow(ZipPackage& pkg, const ImageRecognizer& ocr);
Result<std::string> scannedPdfRow(const std::string& path, std::string_view short_text, const ImageRecognizer& ocr);

// Runs `ocr` on the picture and removes its file: the trimmed text, "" when blank or failed.
std::string recognisePicture(const RGBAImage& img, const OCRFunc& ocr);

}  // namespace pelora::documents
