/*
 * Finds pictures in a PDF's raw bytes or an office package's media folder and turns them into text
 * through the caller's OCR function. Both paths decode a picture, then recognisePicture scales it,
 * writes a temporary PNG and passes on its path. A picture that cannot be decoded or recognised is
 * skipped, so one bad picture does not fail the document. A PdfImage borrows the PDF's bytes, so
 * that buffer has to outlive it.
 */
#include "documents/extract/ocr_images.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <climits>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <system_error>

#include <stb_image.h>
#include <stb_image_resize.h>
#include <stb_image_write.h>

#include "documents/extract/extract_errors.h"
#include "documents/extract/zip_package.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

std::string osMessage(int err) { return std::error_code(err, std::generic_category()).message(); }

const stbi_uc* bytes(std::string_view s) { return reinterpret_cast<const stbi_uc*>(s.data()); }

// `s` cut to at most `limit` bytes, ending on a whole UTF-8 character.
std::string_view cutToCharBoundary(std::string_view s, size_t limit) {
  if (s.size() <= limit) return s;
  // s[end] is the first byte cut off; while it continues a character, the cut moves back. With
  // "aé" (61 C3 A9) and limit 2, s[2] is A9, so end drops to 1 and "a" remains.
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  return s.substr(0, end);
}

}  // namespace

// Running out of bytes gives 0, so a truncated picture has no extent. For the shortest accepted
// input, FF D8 FF D9, marker_pos is 2 and the result 4.
size_t jpegExtent(std::string_view d) {
  const size_t n = d.size();
  auto at = [&](size_t i) { return static_cast<unsigned char>(d[i]); };
  if (n < 4 || at(0) != 0xFF || at(1) != 0xD8) return 0;
  size_t i = 2;
  for (;;) {
    if (i >= n || at(i) != 0xFF) return 0;
    while (i < n && at(i) == 0xFF) ++i;  // fill bytes
    if (i >= n) return 0;
    const unsigned char marker = at(i);
    const size_t marker_pos = i - 1;
    // These markers stand alone without a length field, so only their two bytes are passed.
    if (marker == 0x01 || (marker >= 0xD0 && marker <= 0xD7)) {
      i = marker_pos + 2;
      continue;
    }
    if (marker == 0xD9) return marker_pos + 2;
    if (i + 2 >= n) return 0;
    // The big-endian length counts its own two bytes but not the marker, so less than 2 is
    // malformed and the next marker is due at i + 1 + len: with i = 3 and len = 16, at 20.
    const size_t len = (static_cast<size_t>(at(i + 1)) << 8) | at(i + 2);
    if (len < 2) return 0;
    if (marker == 0xDA) {
      i += 1 + len;  // past the scan header
      while (i < n) {
        if (at(i) != 0xFF) {
          ++i;
          continue;
        }
        if (i + 1 >= n) return 0;
        const unsigned char next = at(i + 1);
        // FF 00 is a data byte FF with its stuffing, and D0 to D7 are restart markers; neither
        // ends the scan.
        if (next == 0x00 || (next >= 0xD0 && next <= 0xD7) || next == 0xFF) {
          i += 2;
          continue;
        }
        if (next == 0xD9) return i + 2;
        break;  // another marker: resume the walk here
      }
      if (i >= n) return 0;
      continue;
    }
    if (i + 1 + len > n) return 0;
    i += 1 + len;
  }
}

bool isDuplicateImage(const std::vector<PdfImage>& kept, std::string_view img) {
  const size_t head = std::min<size_t>(img.size(), 32);
  for (const PdfImage& k : kept)
    if (k.data.size() == img.size() && k.data.substr(0, head) == img.substr(0, head)) return true;
  return false;
}

std::vector<PdfImage> extractPdfPageImages(std::string_view pdf, int most) {
  std::vector<PdfImage> kept;
  for (size_t i = 0; i + 3 <= pdf.size() && static_cast<int>(kept.size()) < most;) {
    if (!(static_cast<unsigned char>(pdf[i]) == 0xFF && static_cast<unsigned char>(pdf[i + 1]) == 0xD8 &&
          static_cast<unsigned char>(pdf[i + 2]) == 0xFF)) {
      ++i;
      continue;
    }
    const size_t len = jpegExtent(pdf.substr(i));
    if (len == 0) {
      ++i;
      continue;
    }
    std::string_view jpeg = pdf.substr(i, len);
    // Stepping over the whole JPEG before the tests keeps a thumbnail embedded in it from being
    // taken for a picture of its own, even when the outer one is rejected.
    i += len;
    auto dims = pictureDimensions(jpeg);
    if (!dims || dims->first < kMinPdfImageSide || dims->second < kMinPdfImageSide) continue;
    if (isDuplicateImage(kept, jpeg)) continue;
    kept.push_back(PdfImage{jpeg, dims->first, dims->second});
  }
  return kept;
}

Result<std::pair<int, int>> pictureDimensions(std::string_view data) {
  // stb_image takes the length as an int, which the cast below would otherwise truncate.
  if (data.size() > static_cast<size_t>(INT_MAX)) return Fail("picture too large");
  int w = 0, h = 0, c = 0;
  if (!stbi_info_from_memory(bytes(data), static_cast<int>(data.size()), &w, &h, &c)) {
    const char* why = stbi_failure_reason();
    return Fail(why != nullptr ? why : "unknown picture format");
  }
  return std::pair<int, int>{w, h};
}

Result<RGBAImage> decodePicture(std::string_view data) {
  auto [w, h] = TRY(pictureDimensions(data));
  // The product is taken in 64 bits because large sides overflow an int: 65535 x 65535 is
  // 4294836225.
  if (static_cast<int64_t>(w) * h > kMaxDecodePixels)
    return Failf("picture declares {}x{} pixels, more than {}", w, h, kMaxDecodePixels);
  int x = 0, y = 0, n = 0;
  // The final 4 asks for RGBA whatever the file holds (n gets the file's own channel count), so px
  // has x * y * 4 bytes.
  stbi_uc* px = stbi_load_from_memory(bytes(data), static_cast<int>(data.size()), &x, &y, &n, 4);
  if (px == nullptr) {
    const char* why = stbi_failure_reason();
    return Fail(why != nullptr ? why : "picture decoding failed");
  }
  RGBAImage img;
  img.width = x;
  img.height = y;
  img.pix.assign(px, px + static_cast<size_t>(x) * y * 4);
  stbi_image_free(px);
  return img;
}

std::pair<int, int> ocrPictureSize(int w, int h) {
  if (std::max(w, h) <= kMaxOCRPictureSide) return {w, h};
  // Multiplying in 64 bits before dividing avoids overflow and rounds down: 3200 x 1000 becomes
  // 1600 x 500. A 4000 x 1 strip would get height 0, which max lifts to 1.
  if (w >= h)
    return {kMaxOCRPictureSide, std::max(1, static_cast<int>(static_cast<int64_t>(h) * kMaxOCRPictureSide / w))};
  return {std::max(1, static_cast<int>(static_cast<int64_t>(w) * kMaxOCRPictureSide / h)), kMaxOCRPictureSide};
}

TempPicture::~TempPicture() {
  // An empty path, as after a move, means no file is owned.
  if (!path_.empty()) ::unlink(path_.c_str());
}

TempPicture& TempPicture::operator=(TempPicture&& o) noexcept {
  if (this != &o) {
    // The file already held is removed before its path is lost. The source is cleared afterwards
    // because a moved-from string may keep its text, and its destructor would then unlink this
    // file.
    if (!path_.empty()) ::unlink(path_.c_str());
    path_ = std::move(o.path_);
    o.path_.clear();
  }
  return *this;
}

Result<TempPicture> writeOCRImageFromImage(const RGBAImage& src) {
  if (src.width <= 0 || src.height <= 0) return Fail("empty picture");
  auto [w, h] = ocrPictureSize(src.width, src.height);
  RGBAImage scaled;
  const RGBAImage* img = &src;
  if (w != src.width || h != src.height) {
    scaled = RGBAImage::New(w, h);
    // Rows are packed at width * 4 bytes, and channel 3 is the alpha that weights the colours
    // while filtering.
    if (!stbir_resize_uint8_generic(src.pix.data(), src.width, src.height, src.width * 4, scaled.pix.data(), w, h,
                                    w * 4, 4, 3, 0, STBIR_EDGE_CLAMP, STBIR_FILTER_CATMULLROM,
                                    STBIR_COLORSPACE_LINEAR, nullptr))
      return Failf("scale picture {}x{} to {}x{} failed", src.width, src.height, w, h);
    img = &scaled;
  }
  const char* dir = std::getenv("TMPDIR");
  std::string tmpl = std::string(dir != nullptr && *dir != '\0' ? dir : "/tmp") + "/tolvane-ocr-XXXXXX.png";
  // mkstemps replaces the six X in place, so tmpl holds the real name afterwards; 4 is the length
  // of the ".png" suffix.
  int fd = ::mkstemps(tmpl.data(), 4);  // mode 0600
  if (fd < 0) return Failf("create temporary picture: {}", osMessage(errno));
  // Ownership starts as soon as the file exists, so the failure returns below remove it; fd still
  // has to be closed by hand.
  TempPicture file(tmpl);
  auto png = EncodePNG(*img);
  if (!png) {
    ::close(fd);
    return Fail(png.error());
  }
  std::string failure;
  for (size_t off = 0; off < png->size();) {
    // write may take fewer bytes than offered, hence the advancing offset.
    ssize_t n = ::write(fd, png->data() + off, png->size() - off);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      failure = fmt::format("write {}: {}", tmpl, osMessage(errno));
      break;
    }
    off += n;
  }
  // close can report a delayed write error, so it counts too, unless an earlier failure is already
  // recorded.
  if (::close(fd) != 0 && failure.empty()) failure = fmt::format("close {}: {}", tmpl, osMessage(errno));
  if (!failure.empty()) return Fail(failure);  // `file` removes it
  return file;
}

Result<TempPicture> writeOCRImagePNG(std::string_view jpeg) {
  auto img = TRY(decodePicture(jpeg));
  return writeOCRImageFromImage(img);
}

std::string recognisePicture(const RGBAImage& img, const OCRFunc& ocr) {
  // The file lives until this function returns, so it is on disk throughout the ocr call.
  auto file = writeOCRImageFromImage(img);
  if (!file) return "";
  auto text = ocr(file->path());
  if (!text) return "";
  return std::string(text::TrimSpace(*text));
}

Result<std::string> ocrScannedPdf(const std::string& path, std::string_view short_text, const OCRFunc& ocr,
                                  Clock& clock) {
  if (!ocr) return Fail(ErrNoExtractableText);
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, osMessage(errno));
  if (st.st_size > kMaxScannedPdfBytes) return Fail(ErrNoExtractableText);
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, osMessage(errno));
  std::string pdf((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Failf("read {}: input/output error", path);
  // The images are views into pdf, which must stay unchanged until the loop below is done.
  const std::vector<PdfImage> images = extractPdfPageImages(pdf);
  if (images.empty()) return Fail(ErrNoExtractableText);

  std::string out;
  if (std::string_view t = text::TrimSpace(short_text); !t.empty()) {
    out.append(t);
    out += '\n';
  }
  // The budget starts after the file is read and scanned. It is tested between pictures, so a
  // running OCR call is not cut short.
  const MonoTime deadline = clock.Monotonic() + kScannedPdfBudget;
  int recognised = 0;
  for (const PdfImage& img : images) {
    if (clock.Monotonic() > deadline) break;
    auto decoded = decodePicture(img.data);
    if (!decoded) continue;
    std::string text = recognisePicture(*decoded, ocr);
    if (text.empty()) continue;
    out += text;
    out += '\n';
    ++recognised;
    if (out.size() > kMaxOCRText - 1) break;
  }
  std::string_view trimmed = text::TrimSpace(out);
  // Without a recognised picture the call fails even if short_text put something into out.
  if (recognised == 0 || trimmed.empty()) return Fail(ErrNoExtractableText);
  return std::string(cutToCharBoundary(trimmed, kMaxOCRText));
}

bool isOfficeOCRImageEntry(std::string_view name) {
  if (!IsOfficeMediaEntry(name)) return false;
  const std::string lower = text::ToLower(name);
  for (std::string_view ext : {".png", ".jpg", ".jpeg", ".gif"})
    if (text::HasSuffix(lower, ext)) return true;
  return false;
}

namespace {

// `readZipEntryLimited`: the entry's bytes, at most 20 MiB; the entry is closed again.
Result<std::string> readZipEntryLimited(ZipPackage& pkg, const std::string& name, int64_t& declared) {
  auto reader = TRY(pkg.OpenEntry(name, false));
  declared = reader->declared();
  // A size out of range gives an empty string, not an error; the caller passes over both.
  if (declared < kMinPackageImageBytes || declared > kMaxPackageImageBytes) return std::string();
  EntryBytes got = ZipPackage::ReadAll(*reader, kMaxPackageImageBytes);
  if (got.err) return Fail(*got.err);
  return std::move(got.data);
}

}  // namespace

std::string ocrOfficePackageImages(ZipPackage& pkg, const OCRFunc& ocr, Clock& clock) {
  if (!ocr) return "";
  const MonoTime deadline = clock.Monotonic() + kPackageImagesBudget;
  std::string out;
  int recognised = 0;
  for (const std::string& name : pkg.Names()) {
    // Only pictures that gave text count towards the limit; the others cost time but no place.
    if (recognised >= kMaxPackageOCRImages || clock.Monotonic() > deadline) break;
    if (name.ends_with('/') || !isOfficeOCRImageEntry(name)) continue;
    int64_t declared = 0;
    auto data = readZipEntryLimited(pkg, name, declared);
    if (!data || data->empty()) continue;
    auto dims = pictureDimensions(*data);
    if (!dims || dims->first < kMinPackageImageSide || dims->second < kMinPackageImageSide) continue;
    auto img = decodePicture(*data);
    if (!img) continue;
    std::string text = recognisePicture(*img, ocr);
    if (text.empty()) continue;
    out += text;
    out += '\n';
    ++recognised;
    if (out.size() > kMaxOCRText - 1) break;
  }
  return std::string(text::TrimSpace(out));
}

// Unlike scannedPdfRow, this succeeds with "" when the pictures give no text.
Result<std::string> packageImagesRow(ZipPackage& pkg, const ImageRecognizer& ocr) {
  return ocrOfficePackageImages(pkg, ocr);
}

Result<std::string> scannedPdfRow(const std::string& path, std::string_view short_text, const ImageRecognizer& ocr) {
  return ocrScannedPdf(path, short_text, ocr);
}

}  // namespace pelora::documents
