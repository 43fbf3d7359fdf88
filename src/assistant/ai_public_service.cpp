/*
 * Sends text and embedding requests to plugin hooks as JSON and turns the replies, often loosely
 * formatted model text, into checked values or errors. The text operations build an instruction
 * and go through complete; tags and categories then pass through the parsers above the class
 * methods, while Embed has its own hook and reply reader. The OCR methods check the image file
 * before handing it to the documents code. Shared collaborators are copied under mu_ and used
 * after it is released, so a call finishes with the ones it started with even if a setter replaces
 * them.
 */
#include "assistant/ai_public_service.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/app_config_manager.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr std::string_view kChatHook = "vector.chat";
constexpr std::string_view kEmbedHook = "vector.generate_embeddings";

// Filled in by fmt, like kTagsInstruction, so a literal brace in either would have to be doubled.
// kClassifyInstruction is joined as plain text and has no such rule.
constexpr std::string_view kSummaryInstruction =
    "你是一个精准的文本摘要助手。请把用户给出的文本概括为不超过 {} "
    "个汉字的摘要，保留关键信息、直接输出摘要正文，不要输出标题、引号、项目符号或任何解释。";
constexpr std::string_view kTagsInstruction =
    "你是一个关键词抽取助手。请从用户给出的文本中抽取至多 {} "
    "个最具代表性的关键词或标签，用 JSON 字符串数组输出，例如 [\"标签1\",\"标签2\"]；不要输出除 JSON "
    "以外的任何内容。";
constexpr std::string_view kClassifyInstruction =
    "你是一个文本分类器。请把用户给出的文本归入指定候选类别中的恰好一个，只输出该候选类别的原文，不要输出解释、"
    "标点或任何多余内容。候选类别：";

std::string trimmed(std::string_view s) { return std::string(text::TrimSpace(s)); }

bool inSet(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// `s` without the characters of `set` at either end.
std::string trimSet(std::string_view s, std::u32string_view set) {
  // Works on code points because the sets hold characters of several bytes, which a byte-wise trim
  // could cut apart. A text made only of set characters ends with a == b and gives "".
  std::u32string u = text::DecodeUtf8(s);
  size_t a = 0, b = u.size();
  while (a < b && inSet(u[a], set)) ++a;
  while (b > a && inSet(u[b - 1], set)) --b;
  return text::EncodeUtf8(std::u32string_view(u).substr(a, b - a));
}

bool asciiDigits(std::string_view s) {
  if (s.empty()) return false;
  for (char c : s)
    if (c < '0' || c > '9') return false;
  return true;
}

// A JSON array of strings, or nothing.
std::optional<std::vector<std::string>> stringList(std::string_view s) {
  // One element of another type rejects the whole array, so ["a",1] gives nullopt, while [] gives
  // an empty list, which parseTagList accepts as the final answer.
  auto j = json::Parse(s);
  if (!j || !j->is_array()) return std::nullopt;
  std::vector<std::string> out;
  for (const auto& v : *j) {
    if (!v.is_string()) return std::nullopt;
    out.push_back(v.get<std::string>());
  }
  return out;
}

}  // namespace

// ---- reading the answers ----

std::string trimLeadingMarker(std::string_view tag) {
  // Removes at most one bullet and then one number marker: "- 1. 天气" becomes "1. 天气", then "天气".
  // Digits without a marker behind them belong to the tag, so "2024年" stays whole.
  std::string t = trimmed(tag);
  for (std::string_view m : {"-", "*", "·"}) {
    if (t.starts_with(m)) {
      t = trimmed(std::string_view(t).substr(m.size()));
      break;
    }
  }
  size_t digits = 0;
  while (digits < t.size() && t[digits] >= '0' && t[digits] <= '9') ++digits;
  if (digits > 0) {
    const std::string_view rest = std::string_view(t).substr(digits);
    for (std::string_view m : {")", ".", "、", "．"}) {
      if (rest.starts_with(m)) {
        // trimmed builds a new string before the assignment, so `rest`, a view into t, is still
        // valid while it is read.
        t = trimmed(rest.substr(m.size()));
        break;
      }
    }
  }
  return trimmed(t);
}

std::vector<std::string> normalizeTags(const std::vector<std::string>& raw, int max_tags) {
  static constexpr std::u32string_view kStrip = U"\"'`\u201C\u201D\u2018\u2019\u300A\u300B[]()\uFF08\uFF09";
  std::vector<std::string> out;
  for (const auto& r : raw) {
    if (static_cast<int>(out.size()) >= max_tags) break;
    std::string t = trimmed(trimSet(trimmed(r), kStrip));
    t = trimLeadingMarker(t);
    if (t.empty() || asciiDigits(t)) continue;
    // Compares the normalised tags byte for byte, so "AI" and "ai" both stay. Dropped entries do
    // not use up the limit, and the first occurrence sets the order.
    if (std::find(out.begin(), out.end(), t) != out.end()) continue;
    out.push_back(std::move(t));
  }
  return out;
}

std::vector<std::string> parseTagList(std::string_view reply, int max_tags) {
  const std::string r = trimmed(reply);
  if (r.empty()) return {};
  if (auto list = stringList(r)) return normalizeTags(*list, max_tags);
  const size_t open = r.find('[');
  const size_t close = r.rfind(']');
  // Finds a list wrapped in prose: in `Tags: ["a","b"] ok` the brackets sit at 6 and 14, so 9
  // bytes are cut out, both brackets included. If that part is no string list either, the reply is
  // split below.
  if (open != std::string::npos && close != std::string::npos && close > open) {
    if (auto list = stringList(std::string_view(r).substr(open, close - open + 1))) return normalizeTags(*list, max_tags);
  }
  // Splitting also covers a list without quotes: [a, b] gives "[a" and " b]", and normalizeTags
  // strips the brackets and the space.
  static constexpr std::u32string_view kSeparators = U"\t\n\r,;\u3001\uFF0C\uFF1B";
  std::vector<std::string> pieces;
  std::u32string cur;
  for (char32_t c : text::DecodeUtf8(r)) {
    if (inSet(c, kSeparators)) {
      if (!cur.empty()) pieces.push_back(text::EncodeUtf8(cur));
      cur.clear();
    } else {
      cur += c;
    }
  }
  // The last piece has no separator after it, so the loop has not stored it yet.
  if (!cur.empty()) pieces.push_back(text::EncodeUtf8(cur));
  return normalizeTags(pieces, max_tags);
}

std::string normalizeCategory(std::string_view s) {
  // Dropped everywhere, not just at the ends, so "Tech News." becomes "technews". The result
  // serves only for comparison; matchCategory returns the candidate in its own spelling.
  static constexpr std::u32string_view kDrop = U"\t\n\r !\"'*,.:?`\u3001\u3002\uFF01\uFF0C\uFF1A\uFF1F";
  std::u32string out;
  for (char32_t c : text::DecodeUtf8(text::TrimSpace(s)))
    if (!inSet(c, kDrop)) out += c;
  return text::ToLower(text::EncodeUtf8(out));
}

Result<std::string> matchCategory(std::string_view reply, const std::vector<std::string>& candidates) {
  const std::string r = trimmed(reply);
  if (r.empty()) return Fail("llm returned empty category");
  const std::string want = normalizeCategory(r);
  std::vector<std::string> norms;
  for (const auto& c : candidates) norms.push_back(normalizeCategory(c));
  // Equality is tried on all candidates before containment: with "Martial arts" and "Art", the
  // reply "art" finds "Art", although "martialarts" comes first and contains it.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (norms[i] == want) return candidates[i];
  // Containment counts in both directions, so the reply "类别是体育" still finds "体育". When several
  // candidates fit, the earliest wins, which makes the caller's order matter.
  for (size_t i = 0; i < candidates.size(); ++i)
    if (norms[i].find(want) != std::string::npos || want.find(norms[i]) != std::string::npos) return candidates[i];
  return Failf("llm category {} is not among candidates", format::Quote(r));
}

Result<plugin::AIEmbedding> parseEmbeddingsReply(std::string_view reply, size_t expected) {
  auto j = json::Parse(reply);
  if (!j) return Failf("parse embeddings response: {}", j.error());
  if (!j->is_object()) return Fail("parse embeddings response: reply is not a JSON object");
  int64_t code = 0, dimension = 0;
  std::string message, detail;
  plugin::AIEmbedding out;
  // get throws when a member has an unsuitable type, and the catch turns that into a returned
  // error. Null reads as absent, and an absent code stays 0, which counts as success.
  try {
    if (auto it = j->find("code"); it != j->end() && !it->is_null()) code = it->get<int64_t>();
    if (auto it = j->find("message"); it != j->end() && !it->is_null()) message = it->get<std::string>();
    if (auto it = j->find("detail"); it != j->end() && !it->is_null()) detail = it->get<std::string>();
    if (auto it = j->find("dimension"); it != j->end() && !it->is_null()) dimension = it->get<int64_t>();
    if (auto it = j->find("vectors"); it != j->end() && !it->is_null())
      out.Vectors = it->get<std::vector<std::vector<float>>>();
  } catch (const std::exception& e) {
    return Failf("parse embeddings response: {}", e.what());
  }
  // Comes before the check for vectors, so a failed call reports the plugin's own text and not
  // "embedding returned no vectors".
  if (code != 0) return Failf("embedding failed: {}", detail.empty() ? message : detail);
  if (out.Vectors.empty()) return Fail("embedding returned no vectors");
  if (expected > 0 && out.Vectors.size() != expected)
    return Failf("embedding count mismatch: got {} want {}", out.Vectors.size(), expected);
  // front() is valid because an empty list has already returned. Without a reported dimension, the
  // length of the first vector is used: [[0.1,0.2,0.3]] gives 3.
  out.Dim = dimension != 0 ? dimension : static_cast<int64_t>(out.Vectors.front().size());
  return out;
}

// ---- the service ----

AIPublicService::AIPublicService(std::shared_ptr<foundation::Logger> logger, std::shared_ptr<PluginHost> plugin_manager,
                                 AppConfigSource app_config, std::shared_ptr<documents::LocalOCRHandler> local_ocr,
                                 AIPublicOptions options)
    : options_(std::move(options)),
      logger_(std::move(logger)),
      plugin_manager_(std::move(plugin_manager)),
      app_config_(std::move(app_config)),
      local_ocr_(std::move(local_ocr)) {}

void AIPublicService::SetLocalOCR(std::shared_ptr<documents::LocalOCRHandler> local_ocr) {
  pelora::MutexLock lk(mu_);
  local_ocr_ = std::move(local_ocr);
}

// Both members change under one lock, and OCRImage copies both under one lock, so it cannot pair
// an old plugin manager with a new configuration source.
void AIPublicService::SetPluginManager(std::shared_ptr<PluginHost> plugin_manager, AppConfigSource app_config) {
  pelora::MutexLock lk(mu_);
  plugin_manager_ = std::move(plugin_manager);
  app_config_ = std::move(app_config);
}

Result<std::string> AIPublicService::complete(const Context& ctx, const std::string& instruction,
                                              const std::string& text) {
  std::shared_ptr<PluginHost> pm;
  {
    pelora::MutexLock lk(mu_);
    pm = plugin_manager_;
  }
  if (!pm || !pm->HasHooks(kChatHook)) return Fail("llm channel unavailable: vector plugin not ready");
  nlohmann::ordered_json body;
  body["message"] = text;
  body["system"] = instruction;
  // The last point at which ctx can stop the operation, since the hook below gets a background
  // context.
  TRY(ctx.Err());
  const std::string reply = pm->TriggerHookContext(Context::Background(), kChatHook, json::Dump(body));
  auto j = json::Parse(reply);
  if (!j) return Failf("parse llm response: {}", j.error());
  if (!j->is_object()) return Fail("parse llm response: reply is not a JSON object");
  std::string answer, error;
  // A missing or null member leaves its string empty, so "error": null is no error; a member of
  // another type fails the call.
  for (auto [key, out] : {std::pair{"reply", &answer}, std::pair{"error", &error}}) {
    auto it = j->find(key);
    if (it == j->end() || it->is_null()) continue;
    if (!it->is_string()) return Failf("parse llm response: \"{}\" is not a string", key);
    *out = it->get<std::string>();
  }
  // Tested before the answer, so a reply that carries both members is reported as an error.
  if (!error.empty()) return Failf("llm error: {}", error);
  std::string t = trimmed(answer);
  if (t.empty()) return Fail("llm returned empty reply");
  return t;
}

Result<std::string> AIPublicService::Summarize(const Context& ctx, const std::string& text, int max_chars) {
  if (max_chars <= 0) max_chars = 200;
  return complete(ctx, fmt::format(fmt::runtime(kSummaryInstruction), max_chars), text);
}

Result<std::vector<std::string>> AIPublicService::ExtractTags(const Context& ctx, const std::string& text,
                                                              int max_tags) {
  if (max_tags <= 0) max_tags = 10;
  // The limit is used twice, as a request in the instruction and as a cap in parseTagList, because
  // the model may return more tags than asked for.
  auto reply = TRY(complete(ctx, fmt::format(fmt::runtime(kTagsInstruction), max_tags), text));
  auto tags = parseTagList(reply, max_tags);
  if (tags.empty()) return Fail("llm returned no valid tags");
  return tags;
}

Result<std::string> AIPublicService::Classify(const Context& ctx, const std::string& text,
                                              const std::vector<std::string>& candidates) {
  std::string instruction(kClassifyInstruction);
  instruction += "\n";
  // Puts one candidate on each line, so a candidate should not contain a line break itself.
  // matchCategory gets the same list, so a successful result is one of the caller's own strings.
  instruction += text::Join(candidates, "\n");
  auto reply = TRY(complete(ctx, instruction, text));
  return matchCategory(reply, candidates);
}

Result<plugin::AIEmbedding> AIPublicService::Embed(const Context& ctx, const std::vector<std::string>& texts) {
  std::shared_ptr<PluginHost> pm;
  {
    pelora::MutexLock lk(mu_);
    pm = plugin_manager_;
  }
  if (!pm || !pm->HasHooks(kEmbedHook)) return Fail("embed channel unavailable: vector plugin not ready");
  TRY(ctx.Err());
  nlohmann::ordered_json body;
  body["texts"] = texts;
  const std::string reply = pm->TriggerHookContext(Context::Background(), kEmbedHook, json::Dump(body));
  return parseEmbeddingsReply(reply, texts.size());
}

Result<std::string> AIPublicService::OCRImage(const Context&, const std::string& image_path) {
  std::shared_ptr<PluginHost> pm;
  AppConfigSource source;
  {
    pelora::MutexLock lk(mu_);
    pm = plugin_manager_;
    source = app_config_;
  }
  if (!pm) return Fail("plugin manager unavailable");
  TRY(documents::checkOCRImageFile(image_path, options_.cloud.max_image_bytes));
  // The getter runs outside mu_, on the copy taken above. An empty std::function would throw when
  // called, so it is treated like a getter that returns null.
  std::shared_ptr<foundation::AppConfigManager> store = source ? source() : nullptr;
  if (!store) return Fail("config manager unavailable");
  auto ocr = store->GetOCRModel();
  if (!ocr || !documents::cloudOCRUsable(ocr->APIKey, ocr->BaseURL, ocr->Model)) return Fail("cloud OCR not configured");
  return documents::cloudOCRRecognize(documents::OCRModelConfig{ocr->Provider, ocr->APIKey, ocr->BaseURL, ocr->Model},
                                      image_path, options_.cloud_ocr_timeout, options_.cloud);
}

Result<std::string> AIPublicService::OCRImageLocal(const Context& ctx, const std::string& image_path) {
  std::shared_ptr<documents::LocalOCRHandler> local;
  {
    pelora::MutexLock lk(mu_);
    local = local_ocr_;
  }
  if (!local) return Fail("local ocr unavailable");
  // Tested before the file check, so an ended context costs no file access. Unlike the cloud path,
  // ctx is also passed on to the engine.
  TRY(ctx.Err());
  TRY(documents::checkOCRImageFile(image_path, options_.cloud.max_image_bytes));
  return local->RecognizeImageLocal(ctx, image_path);
}

}  // namespace pelora::assistant
