// Photoshop files by the JPEG thumbnail Photoshop embeds (only the header and the image resources
// section are read, whatever the size of the layers behind them), Illustrator files saved in the
// PDF-compatible form as the PDF they are.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>

#include "documents/preview/preview_registry.h"

namespace pelora::documents {

using foundation::PreviewData;

namespace {

uint32_t be32(const unsigned char* p) {
  return (uint32_t{p[0]} << 24) | (uint32_t{p[1]} << 16) | (uint32_t{p[2]} << 8) | p[3];
}
uint16_t be16(const unsigned char* p) { return static_cast<uint16_t>((p[0] << 8) | p[1]); }

// Reads exactly `n` bytes; "unexpected EOF" when the file ends first.
Status readFull(int fd, char* buf, size_t n) {
  size_t got = 0;
  while (got < n) {
    const ssize_t r = ::read(fd, buf + got, n - got);
    if (r < 0) {
      if (errno == EINTR) continue;
      return Fail(std::string(std::strerror(errno)));
    }
    if (r == 0) return Fail(got == 0 ? "EOF" : "unexpected EOF");
    got += static_cast<size_t>(r);
  }
  return Ok();
}

Result<std::string> extractJPEG(std::string_view data) {
  static constexpr std::string_view kSOI("\xFF\xD8\xFF", 3);
  static constexpr std::string_view kEOI("\xFF\xD9", 2);
  const size_t start = data.find(kSOI);
  if (start == std::string_view::npos) return Fail("缩略图资源中未找到 JPEG 数据");
  const size_t end = data.rfind(kEOI);
  if (end == std::string_view::npos || end < start) return std::string(data.substr(start));
  return std::string(data.substr(start, end + 2 - start));
}

}  // namespace

Result<std::string> findPsdThumbnail(std::string_view section) {
  const auto* s = reinterpret_cast<const unsigned char*>(section.data());
  const size_t n = section.size();
  size_t pos = 0;
  while (n - pos >= 12 && pos < n) {
    if (section.substr(pos, 4) != "8BIM") {
      ++pos;  // resynchronise over padding or damage
      continue;
    }
    const uint16_t id = be16(s + pos + 4);
    size_t p = pos + 6;
    const size_t name_len = s[p];
    size_t name_field = 1 + name_len;
    if (name_field % 2 != 0) ++name_field;
    if (name_field > n - p || n - p - name_field < 4) break;
    p += name_field;
    const uint32_t size = be32(s + p);
    p += 4;
    if (size > n - p) break;
    if (id == 1033 || id == 1036) return extractJPEG(section.substr(p, size));
    pos = p + size + (size % 2);
  }
  return Fail("PSD 中未找到内嵌缩略图");
}

Result<std::string> extractPsdThumbnail(const std::string& path) {
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct Closer {
    int fd;
    ~Closer() { ::close(fd); }
  } closer{fd};
  struct stat st {};
  if (::fstat(fd, &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  if (!S_ISREG(st.st_mode)) return Failf("{}: 不是普通文件", path);

  unsigned char header[26];
  if (auto r = readFull(fd, reinterpret_cast<char*>(header), sizeof header); !r) {
    return Failf("读取文件头失败: {}", r.error().Text());
  }
  if (std::memcmp(header, "8BPS", 4) != 0) return Fail("不是有效的 PSD 文件");
  unsigned char len[4];
  TRY(readFull(fd, reinterpret_cast<char*>(len), 4));
  const off_t skip = be32(len);
  if (::lseek(fd, skip, SEEK_CUR) < 0) return Fail(std::string(std::strerror(errno)));
  TRY(readFull(fd, reinterpret_cast<char*>(len), 4));
  const uint32_t section_len = be32(len);
  // No more memory than the rest of the file can fill: a length that claims 4 GiB in a small file
  // fails as the short read it is.
  const off_t here = ::lseek(fd, 0, SEEK_CUR);
  const int64_t rest = here < 0 ? 0 : std::max<int64_t>(st.st_size - here, 0);
  if (static_cast<int64_t>(section_len) > rest) {
    return Fail("读取图像资源区失败: unexpected EOF");
  }
  std::string section(section_len, '\0');
  if (auto r = readFull(fd, section.data(), section.size()); !r) {
    return Failf("读取图像资源区失败: {}", r.error().Text());
  }
  return findPsdThumbnail(section);
}

PreviewData previewAdobe(const RenderEnv& env, const std::string& path, PreviewData data, bool) {
  Result<std::string> text;
  if (previewExt(path) == ".psd") {
    auto jpeg = extractPsdThumbnail(path);
    if (jpeg) {
      text = base64Encode(*jpeg);
    } else {
      text = Fail(jpeg.error());
    }
  } else {
    // The file is encoded as it is read, like a PDF: up to 50 MiB is never held twice. Its first
    // bytes decide before anything is encoded.
    text = readFileBase64(path, env.read_limit, [](std::string_view head) -> Status {
      if (head.size() <= 3 || !head.starts_with("%PDF")) {
        return Fail("仅支持 PDF 兼容格式的 .ai 文件（旧版 Illustrator 私有格式暂不支持）");
      }
      return Ok();
    });
  }
  if (!text) {
    env.Warn(fmt::format("[Preview] 解析Adobe文件失败: {}, err: {}", path, text.error().Text()));
    data.Error = fmt::format("解析Adobe文件失败: {}", text.error().Text());
    return data;
  }
  data.CanPreview = true;
  data.Content = std::move(*text);
  return data;
}

}  // namespace pelora::documents
