#include "documents/ocr/cloud_ocr.h"

#include <fcntl.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cstring>
#include <memory>
#include <utility>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "foundation/http/client.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "foundation/secrets/secrets.h"

namespace pelora::documents {

namespace {

constexpr size_t kErrorBodyBytes = 300;

std::string osMessage(int err) { return std::error_code(err, std::generic_category()).message(); }

// `s` cut to at most `n` bytes without splitting a character (an error text travels in JSON replies,
// where half a character would be replaced or break the reply).
std::string cutWhole(std::string_view s, size_t n) {
  if (s.size() <= n) return std::string(s);
  size_t end = n;
  size_t lead = end;
  while (lead > 0 && (static_cast<unsigned char>(s[lead - 1]) & 0xC0) == 0x80 && end - lead < 3) --lead;
  if (lead > 0) {
    const unsigned char c = static_cast<unsigned char>(s[lead - 1]);
    const size_t need = c >= 0xF0 ? 4 : c >= 0xE0 ? 3 : c >= 0xC0 ? 2 : 1;
    if (need > 1 && (end - (lead - 1)) < need) end = lead - 1;
  }
  return std::string(s.substr(0, end));
}

// Every occurrence of the key replaced by "***".
std::string redact(std::string s, std::string_view key) {
  if (key.empty()) return s;
  for (size_t at = s.find(key); at != std::string::npos; at = s.find(key, at + 3)) s.replace(at, key.size(), "***");
  return s;
}

std::string jsonString(std::string_view v) {
  std::string out;
  json::AppendString(out, v);
  return out;
}

// The body is written by hand rather than through a JSON tree: the image is up to 10 MiB and its
// base64 is written once, straight into the body. The keys are in the order the provider is sent them.
constexpr std::string_view kBodyHead = R"({"max_tokens":2048,"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,)";

size_t base64Size(size_t n) { return 4 * ((n + 2) / 3); }

std::string bodyTail(std::string_view model) {
  return R"("},"type":"image_url"},{"text":)" + jsonString(kCloudOCRInstruction) +
         R"(,"type":"text"}],"role":"user"}],"model":)" + jsonString(model) + R"(,"stream":false,"temperature":0.1})";
}

size_t bodySize(std::string_view model, size_t image_bytes) {
  return kBodyHead.size() + base64Size(image_bytes) + bodyTail(model).size();
}

void appendBodyTail(std::string& body, std::string_view model) { body.append(bodyTail(model)); }

// Appends the standard base64 of `n` bytes (with padding) to `out`, encoded in place.
void appendBase64(std::string& out, const unsigned char* p, size_t n) {
  if (n == 0) return;
  const size_t at = out.size();
  const size_t len = base64Size(n);
  // One byte more than the text: the encoder ends what it writes with a NUL.
  if (at + len + 1 > out.capacity()) out.reserve(std::max(at + len + 1, out.capacity() * 2));
  out.resize_and_overwrite(at + len + 1, [&](char* d, size_t) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(d + at), p, static_cast<int>(n));
    return at + len;
  });
}

// A large buffer about to be written once from end to end: asked to be backed by huge pages where
// the system offers them on request, as a 13 MiB body otherwise takes one page fault per 4 KiB and
// those faults, not the encoding, were most of the time of building it.
void adviseHugePages(std::string& buf) {
  const uintptr_t huge = uintptr_t{2} << 20;
  const uintptr_t begin = (reinterpret_cast<uintptr_t>(buf.data()) + huge - 1) & ~(huge - 1);
  const uintptr_t end = (reinterpret_cast<uintptr_t>(buf.data()) + buf.capacity()) & ~(huge - 1);
  if (end > begin) (void)::madvise(reinterpret_cast<void*>(begin), end - begin, MADV_HUGEPAGE);
}

// An image file opened for reading: a regular file no larger than `max_bytes` (the texts of
// checkOCRImageFile otherwise), opened without waiting for a writer of a FIFO.
struct ImageFile {
  int fd = -1;
  size_t size = 0;
  ImageFile() = default;
  ImageFile(const ImageFile&) = delete;
  ImageFile& operator=(const ImageFile&) = delete;
  ImageFile(ImageFile&& o) noexcept : fd(std::exchange(o.fd, -1)), size(o.size) {}
  ~ImageFile() {
    if (fd >= 0) ::close(fd);
  }
};

Result<ImageFile> openImageFile(const std::string& path, size_t max_bytes) {
  ImageFile f;
  f.fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (f.fd < 0) return Failf("open {}: {}", path, osMessage(errno));
  struct stat st {};
  if (::fstat(f.fd, &st) != 0) return Failf("stat {}: {}", path, osMessage(errno));
  if (S_ISDIR(st.st_mode)) return Failf("image path is a directory: {}", path);
  if (!S_ISREG(st.st_mode)) return Failf("image path is not a regular file: {}", path);
  if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    return Failf("image too large: {} bytes > {} limit", st.st_size, max_bytes);
  }
  f.size = static_cast<size_t>(st.st_size);
  return f;
}

// Reads at most `room` bytes into `to`; 0 at the end of the file.
Result<size_t> readSome(const ImageFile& f, const std::string& path, unsigned char* to, size_t room) {
  for (;;) {
    const ssize_t n = ::read(f.fd, to, room);
    if (n >= 0) return static_cast<size_t>(n);
    if (errno != EINTR) return Failf("read {}: {}", path, osMessage(errno));
  }
}

}  // namespace

bool cloudOCRUsable(std::string_view key, std::string_view base_url, std::string_view model) {
  return !text::TrimSpace(key).empty() && !text::TrimSpace(base_url).empty() && !text::TrimSpace(model).empty();
}

std::string cloudOCRURL(std::string_view base_url) {
  std::string base(text::TrimSpace(base_url));
  if (!base.empty() && base.back() == '/') base.pop_back();
  return base + "/chat/completions";
}

std::string cloudOCRBody(std::string_view model, std::string_view image) {
  std::string body;
  body.reserve(bodySize(model, image.size()));
  body.append(kBodyHead);
  appendBase64(body, reinterpret_cast<const unsigned char*>(image.data()), image.size());
  appendBodyTail(body, model);
  return body;
}

Status checkOCRImageFile(const std::string& path, size_t max_bytes) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat image: stat {}: {}", path, osMessage(errno));
  if (S_ISDIR(st.st_mode)) return Failf("image path is a directory: {}", path);
  if (!S_ISREG(st.st_mode)) return Failf("image path is not a regular file: {}", path);
  if (static_cast<uint64_t>(st.st_size) > max_bytes)
    return Failf("image too large: {} bytes > {} limit", st.st_size, max_bytes);
  return Ok();
}

Result<std::string> readOCRImageFile(const std::string& path, size_t max_bytes) {
  auto f = TRY(openImageFile(path, max_bytes));
  // One byte beyond the size is asked for, so a file that grew since it was opened is seen as too large.
  std::string out(std::min(f.size, max_bytes) + 1, '\0');
  size_t got = 0;
  for (;;) {
    const size_t n = TRY(readSome(f, path, reinterpret_cast<unsigned char*>(out.data()) + got, out.size() - got));
    if (n == 0) break;
    got += n;
    if (got > max_bytes) return Failf("image too large: more than {} bytes", max_bytes);
    if (got == out.size()) out.resize(std::min(max_bytes + 1, out.size() * 2));
  }
  out.resize(got);
  return out;
}

Result<std::string> cloudOCRBodyFromFile(std::string_view model, const std::string& path, size_t max_bytes) {
  auto f = TRY(openImageFile(path, max_bytes));
  std::string body;
  body.reserve(bodySize(model, f.size) + 1);
  adviseHugePages(body);
  body.append(kBodyHead);
  // Whole groups of three bytes are encoded as they arrive; up to two wait for the next read, and the
  // last ones get the padding.
  constexpr size_t kChunk = 3 * 64 * 1024;
  std::unique_ptr<unsigned char[]> chunk(new unsigned char[kChunk]);
  size_t held = 0;
  size_t total = 0;
  for (;;) {
    const size_t n = TRY(readSome(f, path, chunk.get() + held, kChunk - held));
    total += n;
    if (total > max_bytes) return Failf("image too large: more than {} bytes", max_bytes);
    held += n;
    const size_t whole = n == 0 ? held : held - held % 3;
    appendBase64(body, chunk.get(), whole);
    std::memmove(chunk.get(), chunk.get() + whole, held - whole);
    held -= whole;
    if (n == 0) break;
  }
  appendBodyTail(body, model);
  return body;
}

Result<std::string> cloudOCRRecognize(const std::optional<OCRModelConfig>& settings, const std::string& image_path,
                                      Duration limit, const CloudOCROptions& options) {
  if (!settings) return Fail("云端 OCR 未配置");
  auto body = cloudOCRBodyFromFile(settings->Model, image_path, options.max_image_bytes);
  if (!body) return Fail(Wrap(body.error(), "读取图片失败"));

  foundation::HttpClientOptions co;
  co.timeout = limit;
  co.ca_file = options.ca_file;
  co.max_redirects = 0;
  co.allow_private_http = true;
  const foundation::HttpClient client(co);
  foundation::HttpRequest req;
  req.method = "POST";
  req.url = cloudOCRURL(settings->BaseURL);
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + settings->APIKey}};
  req.origin_only_headers = {"Authorization"};
  req.body = std::move(*body);
  auto resp = client.Fetch(Context::Background(), req, options.max_reply_bytes);
  req.body.clear();
  req.body.shrink_to_fit();
  if (!resp) {
    // A failure while the body was read is the reply's; anything before it, the request's.
    const std::string cause = redact(resp.error().Text(), settings->APIKey);
    if (foundation::IsHttpBodyError(resp.error())) return Failf("读取响应失败: {}", cause);
    return Failf("请求失败: {}", cause);
  }
  if (resp->status != 200) {
    const std::string quoted = redact(std::string(text::TrimSpace(resp->body)), settings->APIKey);
    return Failf("HTTP {}: {}", resp->status, cutWhole(quoted, kErrorBodyBytes));
  }
  auto parsed = json::Parse(resp->body);
  if (!parsed) return Failf("解析响应失败: {}", parsed.error());
  const nlohmann::json& j = *parsed;
  if (!j.is_object()) return Fail("解析响应失败: reply is not a JSON object");
  if (auto e = j.find("error"); e != j.end() && !e->is_null()) {
    if (!e->is_object()) return Fail("解析响应失败: \"error\" is not an object");
    if (auto m = e->find("message"); m != e->end() && !m->is_null()) {
      if (!m->is_string()) return Fail("解析响应失败: \"error.message\" is not a string");
      const std::string msg = m->get<std::string>();
      if (!text::TrimSpace(msg).empty()) return Failf("云端返回错误: {}", redact(msg, settings->APIKey));
    }
  }
  auto choices = j.find("choices");
  if (choices != j.end() && !choices->is_null() && !choices->is_array())
    return Fail("解析响应失败: \"choices\" is not a list");
  if (choices == j.end() || choices->is_null() || choices->empty()) return Fail("云端未返回识别结果");
  const nlohmann::json& first = choices->front();
  std::string content;
  if (first.is_object()) {
    if (auto msg = first.find("message"); msg != first.end() && msg->is_object()) {
      if (auto c = msg->find("content"); c != msg->end() && c->is_string()) content = c->get<std::string>();
    }
  }
  std::string trimmed(text::TrimSpace(content));
  if (trimmed.empty()) return Fail("云端识别结果为空");
  return trimmed;
}

std::optional<OCRModelConfig> globalOCRFromFile(const std::string& plugins_dir) {
  namespace fs = std::filesystem;
  fs::path plugins(plugins_dir);
  if (!plugins.has_filename()) plugins = plugins.parent_path();
  const fs::path path = plugins.parent_path() / "data" / "app_config.json";
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string bytes((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return std::nullopt;
  std::string_view view(bytes);
  if (view.starts_with("\xEF\xBB\xBF")) view.remove_prefix(3);
  auto doc = json::Parse(view);
  if (!doc || !doc->is_object()) return std::nullopt;
  auto it = doc->find("ocr_model");
  if (it == doc->end() || !it->is_object()) return std::nullopt;
  auto field = [&](const char* key) -> std::string {
    auto f = it->find(key);
    return f != it->end() && f->is_string() ? f->get<std::string>() : std::string();
  };
  OCRModelConfig cfg{field("provider"), foundation::Decrypt(field("api_key")), field("base_url"), field("model")};
  if (!cloudOCRUsable(cfg.APIKey, cfg.BaseURL, cfg.Model)) return std::nullopt;
  return cfg;
}

}  // namespace pelora::documents
