/*
 * Turns PNG bytes into RGBA pixels with alpha multiplied in, writes such pixels back as PNG, and
 * supplies the luma measures, crops and resampling used on them. A file is gathered in memory and
 * handed to the memory decoder, which reads the declared size from the header before the pixels
 * are decoded. The functions return new values, leave their input unchanged and share no state.
 * Whole-image loops walk pix as one flat run, so it must hold exactly width × height × 4 bytes.
 */
#include "documents/ocr/ocr_image.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <climits>
#include <cstring>
#include <system_error>

#include <stb_image.h>
#include <stb_image_write.h>

namespace pelora::documents {

namespace {

constexpr uint8_t kPNGSignature[8] = {0x89, 'P', 'N', 'G', '\r', '\n', 0x1a, '\n'};

// PNG stores integers with the most significant byte first. Widening each byte before the shift
// keeps a top byte of 128 or more out of the sign bit of an int.
uint32_t be32(const uint8_t* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | uint32_t{p[3]};
}

std::string osMessage(int err) { return std::error_code(err, std::generic_category()).message(); }

// Premultiplies a straight-alpha channel in 16 bits: channel and alpha both widened by x257, multiplied,
// and the top 8 bits kept, so a translucent pixel rounds the same way on every path into the models.
uint8_t premultiply(uint8_t c, uint8_t a) {
  // The largest product, 65535 × 65535, still fits in 32 bits. Channel 200 with alpha 128 gives
  // 51400 × 32896 / 65535 = 25800, and the top byte of that is 100.
  uint32_t v = (uint32_t{c} * 0x101u) * (uint32_t{a} * 0x101u) / 0xffffu;
  return static_cast<uint8_t>(v >> 8);
}

}  // namespace

RGBAImage RGBAImage::New(int w, int h) {
  RGBAImage img;
  img.width = std::max(w, 0);
  img.height = std::max(h, 0);
  // The cast makes the whole product size_t; in int, 30000 × 30000 × 4 would overflow.
  img.pix.assign(static_cast<size_t>(img.width) * img.height * 4, 0);
  return img;
}

Result<std::pair<int64_t, int64_t>> PNGDimensions(std::span<const uint8_t> data) {
  // Signature, then the first chunk, which must be IHDR: length, type, width, height.
  if (data.size() < 24 || std::memcmp(data.data(), kPNGSignature, 8) != 0 ||
      std::memcmp(data.data() + 12, "IHDR", 4) != 0)
    return Fail("not a PNG file");
  // The width follows 8 signature bytes, 4 length bytes and 4 type bytes, hence offset 16.
  return std::pair<int64_t, int64_t>{be32(data.data() + 16), be32(data.data() + 20)};
}

Result<RGBAImage> DecodePNG(std::span<const uint8_t> data) {
  auto [w, h] = TRY(PNGDimensions(data));
  if (w * h > kMaxDecodePixels) return Failf("PNG declares {}x{} pixels, more than {}", w, h, kMaxDecodePixels);
  if (w == 0 || h == 0) return Fail("PNG declares an empty image");
  // The decoder takes the length as an int, so a larger size would be cut by the cast below.
  if (data.size() > static_cast<size_t>(INT_MAX)) return Fail("PNG file too large");
  int x = 0, y = 0, n = 0;
  // The last argument asks for four channels whatever the file holds, which the copy into pix
  // relies on.
  stbi_uc* px = stbi_load_from_memory(data.data(), static_cast<int>(data.size()), &x, &y, &n, 4);
  if (px == nullptr) {
    const char* why = stbi_failure_reason();
    return Fail(why != nullptr ? why : "PNG decoding failed");
  }
  RGBAImage img;
  img.width = x;
  img.height = y;
  img.pix.assign(px, px + static_cast<size_t>(x) * y * 4);
  stbi_image_free(px);
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    uint8_t a = img.pix[i + 3];
    // Alpha 255 would give back the same channel value, so skipping opaque pixels only saves time.
    if (a == 255) continue;
    for (int c = 0; c < 3; ++c) img.pix[i + c] = premultiply(img.pix[i + c], a);
  }
  return img;
}

Result<RGBAImage> DecodePNGFile(const std::string& path) {
  int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, osMessage(errno));
  std::vector<uint8_t> data;
  uint8_t buf[1 << 16];
  int read_err = 0;
  for (;;) {
    ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0 && errno == EINTR) continue;
    if (n < 0) {
      // Saved now because the close below may overwrite errno.
      read_err = errno;
      break;
    }
    if (n == 0) break;
    data.insert(data.end(), buf, buf + n);
    // The header is enough to refuse an oversized picture; no need to read the rest first.
    if (data.size() >= 24 && data.size() - n < 24) {
      // True once, on the read that brings the total to 24 bytes or more, so the header is parsed
      // a single time. After an early stop DecodePNG sees the same header and applies the same
      // limit.
      auto dims = PNGDimensions(data);
      if (dims && dims->first * dims->second > kMaxDecodePixels) break;
    }
  }
  ::close(fd);
  constexpr std::string_view kDecodeFailed = "图片解码失败（仅支持 PNG）";
  if (read_err != 0) {
    auto cause = Errorf("read {}: {}", path, osMessage(read_err));
    return Fail(Error::WithCause(fmt::format("{}: {}", kDecodeFailed, cause), cause));
  }
  auto img = DecodePNG(data);
  if (!img) return Fail(Error::WithCause(fmt::format("{}: {}", kDecodeFailed, img.error()), img.error()));
  return img;
}

Result<std::string> EncodePNG(const RGBAImage& img) {
  std::string out;
  // The writer hands over the file in pieces; ctx is the address of out, so the pieces are
  // appended in order.
  auto sink = [](void* ctx, void* data, int size) {
    static_cast<std::string*>(ctx)->append(static_cast<const char*>(data), static_cast<size_t>(size));
  };
  if (img.width <= 0 || img.height <= 0 ||
      stbi_write_png_to_func(sink, &out, img.width, img.height, 4, img.pix.data(), img.width * 4) == 0)
    return Failf("PNG encoding failed ({}x{})", img.width, img.height);
  return out;
}

std::array<int, 256> grayscaleHist(const RGBAImage& img) {
  std::array<int, 256> h{};
  // The luma weights add up to 1000, so the index stays within 0 to 255.
  for (size_t i = 0; i < img.pix.size(); i += 4) ++h[Luma(&img.pix[i])];
  return h;
}

int bgLuma(const RGBAImage& img) {
  auto h = grayscaleHist(img);
  int best = 0;
  for (int v = 1; v < 256; ++v)
    if (h[v] > h[best]) best = v;
  return best;
}

bool isNearFlat(const RGBAImage& img, int threshold) {
  // These starting values stay crossed only when there are no pixels, which the first test below
  // detects.
  int lo = 255, hi = 0;
  for (size_t i = 0; i < img.pix.size(); i += 4) {
    int l = Luma(&img.pix[i]);
    lo = std::min(lo, l);
    hi = std::max(hi, l);
  }
  if (hi < lo) return true;
  return hi - lo < threshold;
}

RGBAImage copySubRGBA(const RGBAImage& img, Rect r) {
  int x0 = std::clamp(r.x, 0, img.width), y0 = std::clamp(r.y, 0, img.height);
  // The right edge is taken from the unclipped r.x, so x = -5, w = 20 gives columns 0 to 14, not 0
  // to 19. The lower bound x0 keeps the width from going negative.
  int x1 = std::clamp(r.x + std::max(r.w, 0), x0, img.width);
  int y1 = std::clamp(r.y + std::max(r.h, 0), y0, img.height);
  RGBAImage out = RGBAImage::New(x1 - x0, y1 - y0);
  for (int y = y0; y < y1; ++y)
    std::memcpy(out.At(0, y - y0), img.At(x0, y), static_cast<size_t>(x1 - x0) * 4);
  return out;
}

RGBAImage invertRGBA(const RGBAImage& img) {
  RGBAImage out = img;
  for (size_t i = 0; i < out.pix.size(); i += 4) {
    out.pix[i] = 255 - out.pix[i];
    out.pix[i + 1] = 255 - out.pix[i + 1];
    out.pix[i + 2] = 255 - out.pix[i + 2];
    out.pix[i + 3] = 255;
  }
  return out;
}

// The point must lie inside the image, as the top-left neighbour is read without a check. On the
// last column or row the missing neighbour is replaced by the pixel itself.
Colour sampleBilinear(const RGBAImage& img, double x, double y) {
  int x0 = static_cast<int>(x), y0 = static_cast<int>(y);
  double fx = x - x0, fy = y - y0;
  int x1 = x0 + 1 < img.width ? x0 + 1 : img.width - 1;
  int y1 = y0 + 1 < img.height ? y0 + 1 : img.height - 1;
  const uint8_t* p00 = img.At(x0, y0);
  const uint8_t* p10 = img.At(x1, y0);
  const uint8_t* p01 = img.At(x0, y1);
  const uint8_t* p11 = img.At(x1, y1);
  uint8_t out[3];
  for (int c = 0; c < 3; ++c) {
    // Truncation happens here and again after the vertical step: from 10 to 20 at 0.59 gives 15,
    // not 16.
    int top = static_cast<int>(p00[c] + (p10[c] - p00[c]) * fx);
    int bottom = static_cast<int>(p01[c] + (p11[c] - p01[c]) * fx);
    out[c] = static_cast<uint8_t>(static_cast<int>(top + (bottom - top) * fy));
  }
  return Colour{out[0], out[1], out[2], 255};
}

RGBAImage scaleImage(const RGBAImage& img, int w, int h) {
  RGBAImage out = RGBAImage::New(w, h);
  // With no source pixels there is nothing to sample, so the target stays black and transparent.
  if (img.width <= 0 || img.height <= 0) return out;
  for (int i = 0; i < h; ++i) {
    double y = static_cast<double>(i) * img.height / h;
    for (int j = 0; j < w; ++j) {
      Colour c = sampleBilinear(img, static_cast<double>(j) * img.width / w, y);
      uint8_t* p = out.At(j, i);
      p[0] = c.r;
      p[1] = c.g;
      p[2] = c.b;
      p[3] = c.a;
    }
  }
  return out;
}

}  // namespace pelora::documents
