#include "documents/ocr/cloud_ocr.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>
#include <openssl/evp.h>

#include "foundation/http/client.h"
#include "foundation/runtime/json.h"
#include "foundation/runtime/text.h"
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
  // Written by hand rather than through a JSON tree: the image is up to 10 MiB and its base64 is
  // written once, straight into the body. The keys are in the order the provider is sent them.
  const std::string head = R"({"max_tokens":2048,"messages":[{"content":[{"image_url":{"url":"data:image/png;base64,)";
  const std::string tail = R"("},"type":"image_url"},{"text":)" + jsonString(kCloudOCRInstruction) +
                           R"(,"type":"text"}],"role":"user"}],"model":)" + jsonString(model) +
                           R"(,"stream":false,"temperature":0.1})";
  const size_t b64 = 4 * ((image.size() + 2) / 3);
  std::string body;
  body.resize(head.size() + b64 + tail.size());
  std::copy(head.begin(), head.end(), body.begin());
  if (!image.empty()) {
    EVP_EncodeBlock(reinterpret_cast<unsigned char*>(body.data() + head.size()),
                    reinterpret_cast<const unsigned char*>(image.data()), static_cast<int>(image.size()));
  }
  std::copy(tail.begin(), tail.end(), body.begin() + static_cast<ptrdiff_t>(head.size() + b64));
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
  // Non-blocking, so that opening a FIFO does not wait for a writer; it is refused just below.
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC | O_NONBLOCK);
  if (fd < 0) return Failf("open {}: {}", path, osMessage(errno));
  struct stat st {};
  std::string out;
  std::string failure;
  if (::fstat(fd, &st) != 0) {
    failure = fmt::format("stat {}: {}", path, osMessage(errno));
  } else if (S_ISDIR(st.st_mode)) {
    failure = fmt::format("image path is a directory: {}", path);
  } else if (!S_ISREG(st.st_mode)) {
    failure = fmt::format("image path is not a regular file: {}", path);
  } else if (static_cast<uint64_t>(st.st_size) > max_bytes) {
    failure = fmt::format("image too large: {} bytes > {} limit", st.st_size, max_bytes);
  } else {
    // One byte beyond the limit is asked for, so a file that grew since fstat is seen as too large.
    out.resize(static_cast<size_t>(st.st_size) + 1 <= max_bytes + 1 ? static_cast<size_t>(st.st_size) + 1
                                                                    : max_bytes + 1);
    size_t got = 0;
    while (got < out.size()) {
      const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
      if (n < 0 && errno == EINTR) continue;
      if (n < 0) {
        failure = fmt::format("read {}: {}", path, osMessage(errno));
        break;
      }
      if (n == 0) break;
      got += static_cast<size_t>(n);
      if (got == out.size() && got <= max_bytes) out.resize(std::min(max_bytes + 1, out.size() * 2));
    }
    if (failure.empty() && got > max_bytes) failure = fmt::format("image too large: more than {} bytes", max_bytes);
    out.resize(got);
  }
  ::close(fd);
  if (!failure.empty()) return Fail(failure);
  return out;
}

Result<std::string> cloudOCRRecognize(const std::optional<OCRModelConfig>& settings, const std::string& image_path,
                                      Duration limit, const CloudOCROptions& options) {
  if (!settings) return Fail("云端 OCR 未配置");
  std::string body;
  {
    auto image = readOCRImageFile(image_path, options.max_image_bytes);
    if (!image) return Fail(Wrap(image.error(), "读取图片失败"));
    body = cloudOCRBody(settings->Model, *image);
  }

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
  req.body = std::move(body);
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
