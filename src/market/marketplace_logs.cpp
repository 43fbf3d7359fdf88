// The log bundle upload: one multipart/form-data request (RFC 7578) with the manifest and the bundle.
#include <openssl/rand.h>

#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "foundation/verify/package_verify.h"
#include "market/marketplace_client.h"
#include "market/marketplace_internal.h"

namespace pelora::market {

namespace {

// The limit handed to Fetch for the reply, 65536 bytes; it says nothing about the size of the
// bundle being sent.
constexpr uint64_t kUploadReplyLimit = 64 * 1024;

// Thirty random bytes become 60 hex digits, within the 70 characters a multipart boundary may
// have. With 240 random bits a clash with the payload is not a practical concern, so the payload
// is not searched for the boundary.
Result<std::string> newBoundary() {
  unsigned char b[30];
  if (RAND_bytes(b, sizeof b) != 1) return Fail("random boundary unavailable");
  return foundation::HexLower(b);
}

// A quoted-string parameter value: backslash and double quote escaped.
std::string escapeQuotes(std::string_view s) {
  std::string out;
  for (char c : s) {
    // The backslash goes in front of the character it protects: a"b.zip becomes a\"b.zip, so the
    // quote does not end the filename value.
    if (c == '\\' || c == '"') out += '\\';
    out += c;
  }
  return out;
}

}  // namespace

Result<LogUploadAck> MarketplaceClient::UploadLogBundle(std::string_view manifest, const std::string& bundle_path,
                                                        std::string_view client_id, std::string_view token) const {
  // The bundle is read whole before anything is sent: a missing bundle never reaches the market.
  auto content = foundation::ReadWholeFile(bundle_path);
  if (!content) {
    // The start of the error text picks the wording: "open " means the file could not be opened,
    // anything else counts as a failed read.
    if (content.error().Text().starts_with("open ")) return Fail(Wrap(content.error(), "打开日志包失败"));
    return Fail(Wrap(content.error(), "读取日志包失败"));
  }
  auto boundary = newBoundary();
  if (!boundary) return Fail(Wrap(boundary.error(), "组装上传请求失败"));

  std::string body;
  // The fixed framing below takes 351 bytes with a 60-digit boundary, so 512 leaves 161 for the
  // escaped file name; a longer name only costs a reallocation.
  body.reserve(content->size() + manifest.size() + 512);
  body += "--" + *boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"manifest\"\r\n\r\n";
  body += manifest;
  // The CRLF before the dashes belongs to the delimiter, not to the manifest, so the manifest
  // arrives byte for byte.
  body += "\r\n--" + *boundary + "\r\n";
  body += "Content-Disposition: form-data; name=\"bundle\"; filename=\"" + escapeQuotes(paths::Base(bundle_path)) +
          "\"\r\n";
  body += "Content-Type: application/octet-stream\r\n\r\n";
  body += *content;
  body += "\r\n--" + *boundary + "--\r\n";

  foundation::HttpRequest req;
  req.method = "POST";
  req.url = url("/api/logs/upload");
  if (auto st = foundation::CheckURL(req.url); !st) return Fail(Wrap(st.error(), "创建上传请求失败"));
  req.headers.push_back({"Content-Type", "multipart/form-data; boundary=" + *boundary});
  if (!client_id.empty()) req.headers.push_back({"X-Client-Id", std::string(client_id)});
  if (!token.empty()) req.headers.push_back({"Authorization", "Bearer " + std::string(token)});
  req.origin_only_headers = {"Authorization", "X-Client-Id"};
  req.body = std::move(body);

  auto resp = upload_http_.Fetch(req, kUploadReplyLimit);
  if (!resp) return Fail(Wrap(resp.error(), "日志上传请求失败"));
  // Only 200 goes on to the envelope; even 204 ends in the default branch. The three named
  // statuses become fixed errors that a caller can tell apart without parsing text.
  switch (resp->status) {
    case 200: break;
    case 401: return Fail(ErrLogUploadUnauthorized);
    case 413: return Fail(ErrLogBundleTooLarge);
    case 429: return Fail(ErrLogUploadRateLimited);
    default: return Failf("日志上传失败: HTTP {} {}", resp->status, text::TrimSpace(resp->body));
  }
  auto env = detail::decodeEnvelope(resp->body);
  if (!env) return Fail(Wrap(env.error(), "解析上传响应失败"));
  if (!env->Success) return Failf("日志上传失败: {}", text::TrimSpace(env->Message));
  auto ack = TRY(detail::decodeData<LogUploadAck>(env->Data, "解析上传回执失败"));
  if (logger_) {
    logger_->Infof("[Marketplace] Log bundle uploaded: uid={} accepted={} rejected={}", ack.UploadUID,
                   ack.AcceptedFiles, ack.RejectedFiles.size());
  }
  return ack;
}

}  // namespace pelora::market
