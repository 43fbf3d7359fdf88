/*
 * Checks that a model endpoint answers by sending it one small request and judging the shape of
 * the reply. Each of the four probes lets CheckInputs fill in the URL and reject missing inputs,
 * builds its JSON body, and hands both to Post. Post does the exchange and the timing, then passes
 * the decoded body to the summariser chosen by the probe, which both validates it and words the
 * success text. Failures met along the way end up as text in the result's error field.
 */
#include "assistant/model_probe.h"

#include <chrono>
#include <optional>
#include <sstream>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/model_settings.h"
#include "foundation/http/client.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::assistant {
namespace {

using Json = nlohmann::json;
using OJson = nlohmann::ordered_json;

constexpr std::string_view kVisionPrompt = "请识别图片中的文字，直接输出识别结果";
constexpr std::string_view kEmbedInput = "嵌入连通性测试";
constexpr std::string_view kRerankQuery = "重排连通性测试";
constexpr std::string_view kRerankDoc1 = "苹果是一种常见的水果";
constexpr std::string_view kRerankDoc2 = "今天天气晴朗适合出行";

// Every copy of the key in a text that may reach the user is masked.
std::string Redact(std::string s, std::string_view key) {
  // An empty key would match at every position, and the loop below would insert masks without end.
  if (key.empty()) return s;
  size_t at = 0;
  while ((at = s.find(key, at)) != std::string::npos) {
    s.replace(at, key.size(), "***");
    // Searching resumes after the mask, so a key such as "*" cannot match inside its own
    // replacement and loop forever.
    at += 3;
  }
  return s;
}

// What the reply shapes have in common: an optional {"error":{"message"}}. A present, non-null field
// of the wrong type makes the whole reply undecodable, as a typed decoder would.
struct Decoded {
  Json body;
  std::string error_message;
};

// Passes when the field is absent, null or of the wanted type. On a value that is not an object,
// find returns the end and the check would pass, so callers establish first that they hold an
// object.
bool IsNullOr(const Json& obj, std::string_view key, bool (Json::*check)() const noexcept) {
  auto it = obj.find(key);
  return it == obj.end() || it->is_null() || ((*it).*check)();
}

std::optional<Decoded> DecodeCommon(const std::string& raw) {
  Decoded d;
  try {
    // Stream extraction stops after one value, whereas json::parse on the string would reject
    // trailing text. An empty body still throws and counts as undecodable.
    std::istringstream in(raw);
    in >> d.body;  // one JSON value; whatever follows it is not read
  } catch (const std::exception&) {
    return std::nullopt;
  }
  // A literal null is a valid reply with no fields, which is why the summarisers accept a null
  // body.
  if (d.body.is_null()) return d;
  if (!d.body.is_object()) return std::nullopt;
  if (!IsNullOr(d.body, "error", &Json::is_object)) return std::nullopt;
  if (auto it = d.body.find("error"); it != d.body.end() && it->is_object()) {
    if (!IsNullOr(*it, "message", &Json::is_string)) return std::nullopt;
    if (auto m = it->find("message"); m != it->end() && m->is_string()) d.error_message = m->get<std::string>();
  }
  return d;
}

// The summary of a decoded reply, or nullopt when the reply does not have the probe's shape.
using Summarise = std::optional<std::string> (*)(const Json& body);

// Every choice is type-checked, but only the first one's content is returned. A numeric content in
// the second choice therefore makes the whole reply undecodable, while a null first choice leaves
// the text empty even if the second has some.
std::optional<std::string> ChatSummary(const Json& body) {
  if (body.is_null()) return std::string();
  if (!IsNullOr(body, "choices", &Json::is_array)) return std::nullopt;
  std::string first;
  auto it = body.find("choices");
  if (it == body.end() || it->is_null()) return first;
  for (size_t i = 0; i < it->size(); ++i) {
    const Json& c = (*it)[i];
    if (c.is_null()) continue;
    if (!c.is_object() || !IsNullOr(c, "message", &Json::is_object)) return std::nullopt;
    auto m = c.find("message");
    if (m == c.end() || m->is_null()) continue;
    if (!IsNullOr(*m, "content", &Json::is_string)) return std::nullopt;
    if (i == 0) {
      if (auto ct = m->find("content"); ct != m->end() && ct->is_string()) {
        first = std::string(text::TrimSpace(ct->get<std::string>()));
      }
    }
  }
  return first;
}

// Rows are counted whole, null ones included, while the dimension comes from the first row alone:
// rows of 3 and 1 numbers report 2 vectors of 3 dimensions. The elements of later rows are still
// type-checked.
std::optional<std::string> EmbeddingSummary(const Json& body) {
  size_t rows = 0;
  size_t dims = 0;
  if (!body.is_null()) {
    if (!IsNullOr(body, "data", &Json::is_array)) return std::nullopt;
    if (auto it = body.find("data"); it != body.end() && it->is_array()) {
      rows = it->size();
      for (size_t i = 0; i < it->size(); ++i) {
        const Json& row = (*it)[i];
        if (row.is_null()) continue;
        if (!row.is_object() || !IsNullOr(row, "embedding", &Json::is_array)) return std::nullopt;
        auto e = row.find("embedding");
        if (e == row.end() || e->is_null()) continue;
        for (const Json& v : *e) {
          if (!v.is_number() && !v.is_null()) return std::nullopt;
        }
        if (i == 0) dims = e->size();
      }
    }
  }
  return fmt::format("返回 {} 条向量（{} 维）", rows, dims);
}

std::optional<std::string> RerankSummary(const Json& body) {
  size_t n = 0;
  if (!body.is_null()) {
    if (!IsNullOr(body, "results", &Json::is_array)) return std::nullopt;
    if (auto it = body.find("results"); it != body.end() && it->is_array()) {
      n = it->size();
      for (const Json& r : *it) {
        if (r.is_null()) continue;
        if (!r.is_object()) return std::nullopt;
        // The index must be written as an integer, so 1.0 is refused here, while the score may be
        // any JSON number.
        if (!IsNullOr(r, "index", &Json::is_number_integer)) return std::nullopt;
        if (!IsNullOr(r, "relevance_score", &Json::is_number)) return std::nullopt;
      }
    }
  }
  return fmt::format("返回 {} 条重排结果", n);
}

// The steady clock is immune to changes of the system time. The cast truncates, so 1.9 ms counts
// as 1.
int64_t MillisSince(std::chrono::steady_clock::time_point start) {
  return std::chrono::duration_cast<std::chrono::milliseconds>(std::chrono::steady_clock::now() - start).count();
}

// Steps 4 to 9 of every probe: send, time, decode, judge.
ProbeResult Post(ProbeResult r, std::string_view key, const std::string& body, const ProbeOptions& options,
                 Summarise summarise) {
  // Needs r.url already filled in; an address without a usable origin ends the probe before a
  // client is built.
  if (auto origin = foundation::URLOrigin(r.url); !origin) {
    r.error = Redact("构造请求失败: " + origin.error().Text(), key);
    return r;
  }
  foundation::HttpClient client(foundation::HttpClientOptions{.timeout = options.timeout,
                                                              .ca_file = options.ca_file,
                                                              .follow_redirects = false,
                                                              .allow_private_http = true});
  foundation::HttpRequest req;
  req.method = "POST";
  req.url = r.url;
  req.headers = {{"Content-Type", "application/json"}, {"Authorization", "Bearer " + std::string(key)}};
  req.body = body;

  int status = 0;
  bool too_long = false;
  std::string raw;
  // Stays empty when no response head arrives, for instance when the connection fails; the latency
  // then falls back to the time the whole call took.
  std::optional<int64_t> head_ms;
  const auto start = std::chrono::steady_clock::now();
  auto head = client.Do(
      req,
      [&](const foundation::HttpResponseHead& h) -> Status {
        // Taken when the head arrives, so the time spent reading the body is not part of the
        // latency.
        head_ms = MillisSince(start);
        status = h.status;
        return Ok();
      },
      [&](std::string_view piece) -> Status {
        // The size is tested before appending, so the buffer never passes the limit and the piece
        // that would cross it is left out entirely.
        if (raw.size() + piece.size() > kProbeBodyLimit) {
          too_long = true;
          return Fail(foundation::StopReading());
        }
        raw.append(piece);
        return Ok();
      });
  r.latency_ms = head_ms.value_or(MillisSince(start));
  if (!head) {
    r.error = Redact("请求失败: " + head.error().Text(), key);
    return r;
  }
  status = head->status;
  std::optional<Decoded> decoded;
  std::optional<std::string> summary;
  // A cut-off body must not be decoded: the decoder ignores what follows the first value, so a
  // truncated reply could pass for a complete one.
  if (!too_long) decoded = DecodeCommon(raw);
  if (decoded) summary = summarise(decoded->body);
  // Shape is judged before status. An HTML page with status 500 gives the parse error naming 500;
  // a decodable 401 goes on to the checks below.
  if (!decoded || !summary) {
    r.error = fmt::format("响应解析失败 (HTTP {})", status);
    return r;
  }
  // Only 200 counts as success; a well-formed reply with 201 ends as "HTTP 201" or the service's
  // own message.
  if (status == 200) {
    r.ok = true;
    r.reply = std::move(*summary);
    return r;
  }
  // The service's message may quote the key it was sent, so it is masked; without a message, the
  // status stands in.
  r.error = decoded->error_message.empty() ? fmt::format("HTTP {}", status) : Redact(decoded->error_message, key);
  return r;
}

// Steps 1 and 2: the URL, then the model and the key. nullopt when the probe may go on.
std::optional<ProbeResult> CheckInputs(ProbeResult& r, std::string_view url, std::string_view key,
                                       std::string_view model) {
  // Stored before any check, so an early result still shows the address, and the caller's own
  // result carries it on to Post. Only the first missing input is reported.
  r.url = std::string(url);
  if (r.url.empty()) {
    r.error = "缺少 API 地址";
    return r;
  }
  if (text::TrimSpace(model).empty()) {
    r.error = "缺少模型 ID";
    return r;
  }
  // Trimming here only tests for blankness; each probe trims the key again before sending it.
  if (text::TrimSpace(key).empty()) {
    r.error = "缺少 API Key";
    return r;
  }
  return std::nullopt;
}

// Text and vision probes share this step because both read their answer from the chat reply shape.
ProbeResult PostChatCompletion(ProbeResult r, std::string_view key, const OJson& body, const ProbeOptions& options) {
  return Post(std::move(r), key, json::Dump(body), options, &ChatSummary);
}

}  // namespace

OJson ToJson(const ProbeResult& r) {
  OJson j = OJson::object();
  json::Put(j, "ok", r.ok);
  json::Put(j, "url", r.url);
  json::Put(j, "latency_ms", r.latency_ms);
  json::Put(j, "reply", r.reply);
  // The error field is present only when there is one, whereas the reply is written even when
  // empty.
  if (!r.error.empty()) json::Put(j, "error", r.error);
  return j;
}

ProbeResult TestLLMConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                const ProbeOptions& options) {
  ProbeResult r;
  if (auto early = CheckInputs(r, foundation::ChatCompletionsURL(base_url), api_key, model)) return *early;
  const std::string key(text::TrimSpace(api_key));
  OJson msg = OJson::object();
  json::Put(msg, "content", "hi");
  json::Put(msg, "role", "user");
  OJson body = OJson::object();
  // One token is enough, since the shape of the reply decides the outcome and its wording does
  // not.
  json::Put(body, "max_tokens", int64_t{1});
  // The explicit array call guarantees a one-element array; plain braces around a single JSON
  // value may copy that value instead.
  body["messages"] = OJson::array({msg});
  json::Put(body, "model", model);
  json::Put(body, "stream", false);
  return PostChatCompletion(std::move(r), key, body, options);
}

ProbeResult TestVisionConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                   const ProbeOptions& options) {
  ProbeResult r;
  if (auto early = CheckInputs(r, foundation::ChatCompletionsURL(base_url), api_key, model)) return *early;
  const std::string key(text::TrimSpace(api_key));
  // The picture is made only after the inputs pass, and a failure to make it ends the probe before
  // any request is sent.
  auto picture = ocrTestPNGDataURI(options.fonts);
  if (!picture) {
    r.error = "构造测试图片失败: " + picture.error().Text();
    return r;
  }
  OJson text_part = OJson::object();
  json::Put(text_part, "text", kVisionPrompt);
  json::Put(text_part, "type", "text");
  OJson url = OJson::object();
  json::Put(url, "url", *picture);
  OJson image_part = OJson::object();
  image_part["image_url"] = std::move(url);
  json::Put(image_part, "type", "image_url");
  OJson msg = OJson::object();
  // The content is an array of a text part and an image part, unlike the plain string of the text
  // probe.
  msg["content"] = OJson::array({std::move(text_part), std::move(image_part)});
  json::Put(msg, "role", "user");
  OJson body = OJson::object();
  // Reading text off the picture needs more room than a greeting, hence 32 tokens instead of 1.
  json::Put(body, "max_tokens", int64_t{32});
  body["messages"] = OJson::array({std::move(msg)});
  json::Put(body, "model", model);
  json::Put(body, "stream", false);
  return PostChatCompletion(std::move(r), key, body, options);
}

ProbeResult TestEmbeddingsConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                       const ProbeOptions& options) {
  ProbeResult r;
  if (auto early = CheckInputs(r, foundation::EmbeddingsURL(base_url), api_key, model)) return *early;
  const std::string key(text::TrimSpace(api_key));
  OJson body = OJson::object();
  json::Put(body, "input", kEmbedInput);
  json::Put(body, "model", model);
  return Post(std::move(r), key, json::Dump(body), options, &EmbeddingSummary);
}

ProbeResult TestRerankConnectivity(std::string_view base_url, std::string_view api_key, std::string_view model,
                                   int64_t top_n, const ProbeOptions& options) {
  ProbeResult r;
  if (auto early = CheckInputs(r, foundation::RerankURL(base_url), api_key, model)) return *early;
  const std::string key(text::TrimSpace(api_key));
  OJson body = OJson::object();
  body["documents"] = OJson::array({std::string(kRerankDoc1), std::string(kRerankDoc2)});
  json::Put(body, "model", model);
  json::Put(body, "query", kRerankQuery);
  // Zero or a negative value leaves the field out, so the service applies its own default. The
  // summary reports however many results come back and does not compare them with this number.
  if (top_n > 0) json::Put(body, "top_n", top_n);
  return Post(std::move(r), key, json::Dump(body), options, &RerankSummary);
}

}  // namespace pelora::assistant
