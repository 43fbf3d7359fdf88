// Connection tests of the AI model settings: one small request of the model's kind (chat, vision,
// embeddings, rerank) sent straight to the provider, answered as a ProbeResult that the settings page
// shows as it is.
//
// Rules every probe follows, because the key it carries is the user's paid credential:
//   - the key travels only in the "Authorization" header; an error text quoting the provider has every
//     copy of the key replaced by "***", and no key reaches a log line;
//   - https with verified certificates; plain http only to loopback and private-network addresses
//     (refused before connecting, as "请求失败: …");
//   - a redirect is never followed: its status answers "HTTP %d";
//   - at most kProbeBodyLimit bytes of the reply are read; a longer reply fails to parse.
//
// Latency is the time from starting the request (connection included) to the first byte of the
// response head; on a failure, the time until the failure.
//
// The functions are safe for concurrent use; each makes its own HTTP client.
#pragma once

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/clock.h"
#include "runtime/error.h"

namespace pelora::assistant {

inline constexpr size_t kProbeBodyLimit = 16u << 20;

// A font the vision test picture may be drawn with, and the text drawn with it.
struct ProbeFont {
  std::string path;
  std::string text;
};

struct ProbeOptions {
  Duration timeout = seconds(30);  // the whole exchange, body included
  // Tried in order for the vision test picture; the first file holding a single TrueType or
  // OpenType font is used. None serving: the built-in bitmap font.
  std::vector<ProbeFont> fonts;
  std::string ca_file;  // PEM file of the only CAs to trust; "" trusts the system's
};

// What a probe answers.
struct ProbeResult {
  bool ok = false;
  std::string url;         // the endpoint called, or that would have been; "" without a base URL
  int64_t latency_ms = 0;  // 0 when nothing was sent
  std::string reply;       // the success summary; "" on failure
  std::string error;       // the failure text; "" on success
};

// {"ok", "url", "latency_ms", "reply"} and "error" only when not empty.
nlohmann::ordered_json ToJson(const ProbeResult& r);

// POSTs {"max_tokens":1,"messages":[{"content":"hi","role":"user"}],"model":…,"stream":false} to the
// chat-completions URL of `base_url`. Reply: the first choice's content, trimmed ("" without choices).
ProbeResult TestLLMConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                const ProbeOptions& options = {});
// The same request with the test picture and the instruction to read it, "max_tokens" 32.
ProbeResult TestVisionConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                   const ProbeOptions& options = {});
// POSTs {"input":"嵌入连通性测试","model":…} to the embeddings URL. Reply "返回 %d 条向量（%d 维）".
ProbeResult TestEmbeddingsConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                       const ProbeOptions& options = {});
// POSTs {"documents":[two texts],"model":…,"query":"重排连通性测试"} (and "top_n" when above 0) to the
// rerank URL. Reply "返回 %d 条重排结果".
ProbeResult TestRerankConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                   int64_t top_n, const ProbeOptions& options = {});

// The vision test picture as "data:image/png;base64,…": drawn with the first font of `fonts` that
// serves (460×90), else with the built-in 7×13 bitmap font ("OCR 12345", 336×90). Error: the PNG
// encoder's failure.
Result<std::string> ocrTestPNGDataURI(const std::vector<ProbeFont>& fonts);

}  // namespace pelora::assistant
