/*
 * Maps a path's lower-case extension to the handler that renders its preview, and supplies what
 * renderers share: bounded file reads, base64, size and name formatting, ready-made results. The
 * handler table is built once, on first use, and only read afterwards, so lookups take no lock.
 * Both file readers go through openRegular, which checks the opened descriptor, and then count the
 * bytes they really get, because the size seen at opening may already be out of date.
 */
#include "documents/preview/preview_registry.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <cerrno>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <vector>

#include <fmt/format.h>

#include "documents/preview/preview_service.h"
#include "runtime/text.h"
#include "documents/huge_pages.h"

namespace pelora::documents {

using text::ToLower;

namespace {

using Registry = std::map<std::string, PreviewHandler, std::less<>>;
using MimeTable = std::map<std::string, std::string, std::less<>>;

// Keys are lower case with the leading dot, the form previewExt yields; a key written otherwise
// would never be found.
const MimeTable& imageTable() {
  static const MimeTable t = {
      {".jpg", "image/jpeg"},  {".jpeg", "image/jpeg"}, {".png", "image/png"},   {".gif", "image/gif"},
      {".bmp", "image/bmp"},   {".svg", "image/svg+xml"}, {".webp", "image/webp"}, {".ico", "image/x-icon"},
      {".tiff", "image/tiff"}, {".tif", "image/tiff"},
  };
  return t;
}

const MimeTable& textTable() {
  static const MimeTable t = {
      {".txt", "text/plain"},         {".csv", "text/csv"},         {".json", "application/json"},
      {".xml", "text/xml"},           {".html", "text/html"},       {".htm", "text/html"},
      {".css", "text/css"},           {".js", "text/javascript"},   {".ts", "text/typescript"},
      {".md", "text/markdown"},       {".log", "text/plain"},       {".ini", "text/plain"},
      {".cfg", "text/plain"},         {".conf", "text/plain"},      {".toml", "text/plain"},
      {".sh", "text/x-shellscript"},  {".bat", "text/x-bat"},       {".ps1", "text/x-powershell"},
      {".py", "text/x-python"},       {".go", "text/x-go"},         {".java", "text/x-java"},
      {".c", "text/x-c"},             {".cpp", "text/x-c++"},       {".h", "text/x-c"},
      {".rs", "text/x-rust"},         {".sql", "text/x-sql"},       {".yaml", "text/yaml"},
      {".yml", "text/yaml"},
  };
  return t;
}

const MimeTable& officeTable() {
  static const MimeTable t = {
      {".docx", "application/vnd.openxmlformats-officedocument.wordprocessingml.document"},
      {".xlsx", "application/vnd.openxmlformats-officedocument.spreadsheetml.sheet"},
      {".pptx", "application/vnd.openxmlformats-officedocument.presentationml.presentation"},
  };
  return t;
}

// Every extension of the table under one category, sharing limits and renderer.
void registerCategory(Registry& r, const std::string& category, const MimeTable& table, const std::string& def_mime,
                      int64_t max_full, int64_t max_partial, PreviewRenderFunc render) {
  for (const auto& [ext, mime] : table) {
    (void)mime;
    // The handler receives the whole table, not this row's type: PreviewHandler::mime picks the
    // type by extension later.
    registerPreview(r, ext, PreviewHandler{category, def_mime, table, max_full, max_partial, render});
  }
}

void registerSingle(Registry& r, const std::string& ext, const std::string& category, const std::string& mime,
                    int64_t max_full, PreviewRenderFunc render) {
  // With an empty table, mime() answers the default type whatever the extension.
  registerPreview(r, ext, PreviewHandler{category, mime, {}, max_full, 0, render});
}

Registry buildRegistry() {
  Registry r;
  registerCategory(r, "image", imageTable(), "", 20 * kMiB, 0, previewImage);
  registerCategory(r, "text", textTable(), "text/plain", 2 * kMiB, 0, previewText);
  registerSingle(r, ".pdf", "pdf", "application/pdf", 50 * kMiB, previewPdf);
  registerSingle(r, ".psd", "adobe", "image/jpeg", 100 * kMiB, previewAdobe);
  registerSingle(r, ".ai", "adobe", "application/pdf", 50 * kMiB, previewAdobe);
  for (const char* ext : {".xmind", ".mm", ".opml"}) {
    registerSingle(r, ext, "mindmap", "application/x-mindtree", 20 * kMiB, previewMindmap);
  }
  // Only this category passes a non-zero partial limit.
  registerCategory(r, "office", officeTable(), "", 10 * kMiB, 50 * kMiB, previewOffice);
  return r;
}

}  // namespace

void RenderEnv::Warn(const std::string& line) const {
  // Without a service the line is dropped, so a renderer can run on its own.
  if (service) service->Warn(line);
}

std::string PreviewHandler::mime(std::string_view ext) const {
  // An exact match: ".JPG" would miss and get the default type, so pass what previewExt returned.
  auto it = mime_by_ext.find(ext);
  return it != mime_by_ext.end() ? it->second : default_mime;
}

void registerPreview(Registry& registry, const std::string& ext, PreviewHandler handler) {
  // emplace leaves an existing entry alone and reports false, so a second handler for an extension
  // is noticed instead of silently replacing the first.
  if (!registry.emplace(ext, std::move(handler)).second) {
    // A programming fault in the table itself: the program must not start with it.
    std::fputs(fmt::format("preview: duplicate handler for {}\n", ext).c_str(), stderr);
    std::abort();
  }
}

const Registry& previewRegistry() {
  // Concurrent first callers wait for one build. The map never changes afterwards, so the pointers
  // lookupPreview hands out stay valid until the program's statics are destroyed.
  static const Registry r = buildRegistry();
  return r;
}

std::string previewExt(std::string_view path) {
  // Walks back from the end, so the last dot wins and a separator met first means no extension:
  // "a.tar.GZ" gives ".gz", "/a.b/readme" gives "". The test comes before the decrement, which
  // keeps the unsigned index from wrapping on an empty path.
  for (size_t i = path.size(); i-- > 0;) {
    const char c = path[i];
    if (c == '/' || c == '\\') return "";
    if (c == '.') return ToLower(path.substr(i));
  }
  return "";
}

const PreviewHandler* lookupPreview(std::string_view path) {
  const auto& r = previewRegistry();
  auto it = r.find(previewExt(path));
  // A path without an extension ends here too, as no handler is registered under "".
  return it == r.end() ? nullptr : &it->second;
}

std::string previewBaseName(std::string_view path) {
  // Trailing separators do not make an empty name.
  while (path.size() > 1 && (path.back() == '/' || path.back() == '\\')) path.remove_suffix(1);
  // Both separators count on every platform: "/a/b//" gives "b" and "C:\docs\x.txt" gives "x.txt".
  const size_t at = path.find_last_of("/\\");
  return std::string(at == std::string_view::npos ? path : path.substr(at + 1));
}

// 1536 gives "1.5KB". MB is the largest unit, so bigger sizes just get more digits.
std::string formatSize(int64_t bytes) {
  if (bytes < 1024) return fmt::format("{}B", bytes);
  if (bytes < kMiB) return fmt::format("{:.1f}KB", static_cast<double>(bytes) / 1024.0);
  return fmt::format("{:.1f}MB", static_cast<double>(bytes) / static_cast<double>(kMiB));
}

namespace {

constexpr char kBase64Alphabet[] = "ABCDEFGHIJKLMNOPQRSTUVWXYZabcdefghijklmnopqrstuvwxyz0123456789+/";

// The two characters of every 12-bit group: one lookup per half of a triple.
const std::array<std::array<char, 2>, 4096>& base64Pairs() {
  static const auto table = [] {
    std::array<std::array<char, 2>, 4096> t{};
    for (size_t v = 0; v < t.size(); ++v) t[v] = {kBase64Alphabet[v >> 6], kBase64Alphabet[v & 63]};
    return t;
  }();
  return table;
}

// Encodes the whole triples of `in` (n a multiple of 3) to `o`; answers the end of the output.
char* base64Triples(const unsigned char* p, size_t n, char* o) {
  const auto& pairs = base64Pairs();
  for (; n >= 3; n -= 3, p += 3, o += 4) {
    // For "Man" v is 0x4D616E: the upper 12 bits, 1238, split into 19 and 22 ("TW"), the lower 12,
    // 366, into 5 and 46 ("Fu").
    const uint32_t v = (uint32_t{p[0]} << 16) | (uint32_t{p[1]} << 8) | p[2];
    std::memcpy(o, pairs[v >> 12].data(), 2);
    std::memcpy(o + 2, pairs[v & 4095].data(), 2);
  }
  return o;
}

// The last one or two bytes, padded.
char* base64Tail(const unsigned char* p, size_t n, char* o) {
  // Input that is a multiple of 3 gets no padding at all.
  if (n == 0) return o;
  // Missing bytes count as zero bits: "M" gives "TQ==", "Ma" gives "TWE=". n must not exceed 2.
  const uint32_t v = (uint32_t{p[0]} << 16) | (n == 2 ? uint32_t{p[1]} << 8 : 0);
  *o++ = kBase64Alphabet[v >> 18];
  *o++ = kBase64Alphabet[(v >> 12) & 63];
  *o++ = n == 2 ? kBase64Alphabet[(v >> 6) & 63] : '=';
  *o++ = '=';
  return o;
}

// Opens `path` for reading after the checks of readFileLimited; the descriptor and its size.
Result<std::pair<int, int64_t>> openRegular(const std::string& path) {
  // O_NONBLOCK: should the path have become a FIFO since it was checked, the open must not wait
  // for a writer; the type is checked on the open descriptor before any read.
  const int fd = ::open(path.c_str(), O_RDONLY | O_NONBLOCK | O_CLOEXEC);
  if (fd < 0) return Failf("open {}: {}", path, std::strerror(errno));
  struct stat st {};
  if (::fstat(fd, &st) != 0) {
    // Saved first, since close may overwrite errno.
    const int e = errno;
    ::close(fd);
    return Failf("stat {}: {}", path, std::strerror(e));
  }
  // A directory opens for reading without an error, so this is where it is refused.
  if (!S_ISREG(st.st_mode)) {
    ::close(fd);
    return Failf("{}: 不是普通文件", path);
  }
  // From here the caller owns the descriptor; the error paths above have closed it.
  return std::pair{fd, static_cast<int64_t>(std::max<off_t>(st.st_size, 0))};
}

// Closes the descriptor on every way out of a reader. It must not be copied, or the same
// descriptor would be closed twice.
struct FdCloser {
  int fd;
  ~FdCloser() { ::close(fd); }
};

}  // namespace

std::string base64Encode(std::string_view in) {
  std::string out;
  const auto* p = reinterpret_cast<const unsigned char*>(in.data());
  const size_t whole = in.size() / 3 * 3;
  // The size is the one written: this libstdc++ may hand the operation its capacity instead.
  out.resize_and_overwrite((in.size() + 2) / 3 * 4, [&](char* o, size_t) {
    // The inner call runs first, and the end it answers is where the tail starts. 8 bytes make 6
    // whole, 2 in the tail and 12 characters.
    return static_cast<size_t>(base64Tail(p + whole, in.size() - whole, base64Triples(p, whole, o)) - o);
  });
  return out;
}

Result<std::string> readFileBase64(const std::string& path, int64_t limit,
                                   const std::function<Status(std::string_view head)>& check_head) {
  auto opened = openRegular(path);
  if (!opened) return Fail(opened.error());
  FdCloser closer{opened->first};
  const int fd = opened->first;
  std::string out;
  // The encoding of the size seen now; a file that grows still grows the text, up to the limit.
  out.reserve(static_cast<size_t>((std::min(opened->second, limit) + 2) / 3 * 4));
  AdviseHugePages(out.data(), out.capacity());
  // A chunk of whole triples: only the last read may leave one or two bytes over.
  constexpr size_t kChunk = 3 * 64 * 1024;
  std::vector<unsigned char> chunk(kChunk);
  int64_t total = 0;
  size_t have = 0;
  for (;;) {
    // have is below kChunk at every read, so the request is never empty and a result of 0 really
    // means the end of the file.
    const ssize_t n = ::read(fd, chunk.data() + have, kChunk - have);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path, std::strerror(errno));
    }
    total += n;
    // A file of exactly the limit passes; one byte more fails, however small it looked when
    // opened.
    if (total > limit) return Failf("文件大小超过上限 {}", formatSize(limit));
    have += static_cast<size_t>(n);
    const bool end = n == 0;
    // Short reads are gathered until the chunk is full, otherwise padding could land in the middle
    // of the text.
    if (have < kChunk && !end) continue;
    // True only for the first chunk, before have is reset, so the check runs once and before
    // anything is encoded. An empty file is checked with an empty head.
    if (check_head && total == static_cast<int64_t>(have)) {
      TRY(check_head(std::string_view(reinterpret_cast<const char*>(chunk.data()), have)));
    }
    const size_t whole = have / 3 * 3;
    const size_t old = out.size();
    // o points to the start of the whole string, hence o + old. A full chunk of 196608 bytes adds
    // 262144 characters.
    out.resize_and_overwrite(old + (have + 2) / 3 * 4, [&](char* o, size_t) {
      char* e = base64Triples(chunk.data(), whole, o + old);
      if (end) e = base64Tail(chunk.data() + whole, have - whole, e);
      return static_cast<size_t>(e - o);
    });
    if (end) break;
    have = 0;  // kChunk is a multiple of 3: nothing is left over
  }
  return out;
}

Result<std::string> readFileLimited(const std::string& path, int64_t limit) {
  auto opened = openRegular(path);
  if (!opened) return Fail(opened.error());
  FdCloser closer{opened->first};
  const int fd = opened->first;
  std::string out;
  // The spare byte lets the end be seen without growing when the size was right, and exposes a
  // file over the limit: with limit 10 and 25 bytes on disk, 11 are read and the call fails.
  out.resize(static_cast<size_t>(std::min<int64_t>(opened->second, limit)) + 1);
  size_t got = 0;
  for (;;) {
    if (got == out.size()) {
      if (static_cast<int64_t>(got) > limit) break;
      // Reached only when the file outgrew the size seen at opening. Growth stops at limit + 1, so
      // memory stays bounded however fast the file grows.
      out.resize(std::min<size_t>(out.size() * 2 + 4096, static_cast<size_t>(limit) + 1));
    }
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0) {
      if (errno == EINTR) continue;
      return Failf("read {}: {}", path, std::strerror(errno));
    }
    if (n == 0) break;
    got += static_cast<size_t>(n);
  }
  if (static_cast<int64_t>(got) > limit) return Failf("文件大小超过上限 {}", formatSize(limit));
  // Cuts off the spare byte and any unused growth.
  out.resize(got);
  return out;
}

foundation::PreviewData markdownPreviewData(const std::string& name, const std::string& content,
                                            const std::string& media_base_dir) {
  foundation::PreviewData d;
  d.CanPreview = true;
  d.Category = "markdown";
  d.MimeType = "text/markdown;charset=utf-8";
  d.Content = content;
  d.Name = name;
  // The length of the Markdown in bytes, not the size of a file on disk.
  d.Size = static_cast<int64_t>(content.size());
  d.MediaBaseDir = media_base_dir;
  return d;
}

foundation::PreviewData previewErrorData(const std::string& error) {
  foundation::PreviewData d;
  d.Error = error;
  return d;
}

}  // namespace pelora::documents
