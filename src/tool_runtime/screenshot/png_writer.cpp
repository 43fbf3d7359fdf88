/*
 * Encodes an RGBA picture as PNG through libpng, into an open stdio stream or a string in memory.
 * Both entry points fill one output field of a Sink and run the same encode, which checks the
 * picture, configures libpng and passes it row pointers. libpng hands the Sink back to the
 * callbacks: output leaves through writeBytes, and a failure stores its text there before jumping
 * back into encode.
 */
#include "tool_runtime/screenshot/png_writer.h"

#include <png.h>

#include <csetjmp>
#include <vector>

namespace pelora::tool_runtime {

namespace {

struct Sink {
  std::FILE* file = nullptr;
  std::string* bytes = nullptr;
  std::string error;
};

// libpng requires that an error handler does not return. The text is copied first because encode
// reads it from the Sink after the jump.
void onError(png_structp png, png_const_charp msg) {
  static_cast<Sink*>(png_get_error_ptr(png))->error = msg ? msg : "libpng error";
  png_longjmp(png, 1);
}
void onWarning(png_structp, png_const_charp) {}

void writeBytes(png_structp png, png_bytep data, png_size_t n) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->bytes) {
    sink->bytes->append(reinterpret_cast<const char*>(data), n);
  } else if (std::fwrite(data, 1, n, sink->file) != n) {
    png_error(png, "write failed");
  }
}
// Supplied because libpng's default flush would take the io pointer for a FILE*, and here it is a
// Sink.
void flushBytes(png_structp png) {
  auto* sink = static_cast<Sink*>(png_get_io_ptr(png));
  if (sink->file) std::fflush(sink->file);
}

// ANDs the alpha bytes: ff, ff, 80 leaves 80, so one translucent pixel gives false. The step of 4
// relies on encode's size check.
bool allOpaque(const platform::RgbaImage& img) {
  const uint8_t* p = img.pixels.data();
  size_t n = img.pixels.size();
  uint8_t acc = 0xff;
  for (size_t i = 3; i < n; i += 4) acc &= p[i];
  return acc == 0xff;
}

int filterBits(PngOptions::Filter f) {
  switch (f) {
    case PngOptions::Filter::kNone: return PNG_FILTER_NONE;
    case PngOptions::Filter::kSub: return PNG_FILTER_SUB;
    case PngOptions::Filter::kUp: return PNG_FILTER_UP;
    case PngOptions::Filter::kPaeth: return PNG_FILTER_PAETH;
    case PngOptions::Filter::kLibpngDefault: break;
  }
  return -1;
}

// Runs libpng over `sink`; everything libpng allocates is released on every way out.
Status encode(Sink& sink, const platform::RgbaImage& img, const PngOptions& opts) {
  // Widening before the multiplication avoids int overflow: 30000 x 30000 x 4 is 3.6 billion. A
  // 2x2 picture must bring exactly 16 bytes.
  if (img.width <= 0 || img.height <= 0 ||
      img.pixels.size() != static_cast<size_t>(img.width) * static_cast<size_t>(img.height) * 4) {
    return Failf("png encode: bad image {}x{} with {} bytes", img.width, img.height, img.pixels.size());
  }
  bool rgb = opts.drop_opaque_alpha && allOpaque(img);
  png_structp png = png_create_write_struct(PNG_LIBPNG_VER_STRING, &sink, onError, onWarning);
  if (!png) return Failf("png encode: out of memory");
  png_infop info = png_create_info_struct(png);
  if (!info) {
    png_destroy_write_struct(&png, nullptr);
    return Failf("png encode: out of memory");
  }
  // Built before setjmp, so the error return below still destroys it normally.
  std::vector<png_bytep> rows(static_cast<size_t>(img.height));
  if (setjmp(png_jmpbuf(png))) {
    png_destroy_write_struct(&png, &info);
    return Failf("png encode: {}", sink.error);
  }
  png_set_write_fn(png, &sink, writeBytes, flushBytes);
  png_set_IHDR(png, info, static_cast<png_uint_32>(img.width), static_cast<png_uint_32>(img.height), 8,
               rgb ? PNG_COLOR_TYPE_RGB : PNG_COLOR_TYPE_RGB_ALPHA, PNG_INTERLACE_NONE, PNG_COMPRESSION_TYPE_DEFAULT,
               PNG_FILTER_TYPE_DEFAULT);
  if (opts.level >= 0) png_set_compression_level(png, opts.level);
  if (int bits = filterBits(opts.filter); bits >= 0) png_set_filter(png, PNG_FILTER_TYPE_BASE, bits);
  png_write_info(png, info);
  // Must follow png_write_info, which gives the write struct the colour type the filler setting
  // depends on.
  if (rgb) png_set_filler(png, 0, PNG_FILLER_AFTER);  // the rows stay RGBA; libpng drops the fourth byte
  for (int y = 0; y < img.height; ++y) {
    // At width 1920 a row takes 7680 bytes, so row 2 starts at byte 15360.
    rows[static_cast<size_t>(y)] = const_cast<png_bytep>(img.pixels.data() + static_cast<size_t>(y) * img.width * 4);
  }
  png_write_image(png, rows.data());
  png_write_end(png, nullptr);
  png_destroy_write_struct(&png, &info);
  return Ok();
}

}  // namespace

Status WritePng(std::FILE* out, const platform::RgbaImage& img, const PngOptions& opts) {
  Sink sink;
  sink.file = out;
  return encode(sink, img, opts);
}

Result<std::string> EncodePng(const platform::RgbaImage& img, const PngOptions& opts) {
  std::string bytes;
  Sink sink;
  sink.bytes = &bytes;
  TRY(encode(sink, img, opts));
  return bytes;
}

}  // namespace pelora::tool_runtime
