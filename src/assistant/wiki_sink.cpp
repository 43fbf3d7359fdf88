/*
 * Stores an answer in a knowledge base by exchanging JSON text with the plugin's hooks. Sink
 * drives the steps in order, and each step that needs the plugin goes through callHook, which runs
 * the hook on an executor under a time limit. Replies are read with DecodeObject, TextOf and
 * ListOf, which take an absent or null value as empty and a wrong type as an error. The steps that
 * only help (listing, duplicate search) log such errors and go on with nothing, while reading and
 * writing return them to the caller. The free functions at the top derive titles by peeling markup
 * and polite openings off a line.
 */
#include "assistant/wiki_sink.h"

#include <unicode/uchar.h>

#include <atomic>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/executor.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/race.h"
#include "runtime/text.h"
#include "runtime/json_decode.h"

namespace pelora::assistant {

namespace {

// A score must be above this, not equal to it, to count as a duplicate.
constexpr double kDuplicateScore = 0.85;
constexpr size_t kTitleRunes = 30;
// Limits the part of the answer sent as a search query, in characters, not bytes.
constexpr size_t kQueryRunes = 600;
constexpr std::string_view kAppendSeparator = "\n\n---\n\n";

std::string Trim(std::string_view s) { return std::string(text::TrimSpace(s)); }

// Folds A to Z only and leaves the bytes of other characters alone, which is enough for the mode
// words compared in Sink.
std::string Lower(std::string_view s) {
  std::string out(s);
  for (char& c : out) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return out;
}

// The first `n` characters of `s`.
std::string_view FirstRunes(std::string_view s, size_t n) {
  size_t i = 0;
  for (size_t k = 0; k < n && i < s.size(); ++k) {
    auto [c, len] = text::DecodeRune(s.substr(i));
    (void)c;
    // A zero length still moves on by one byte, so the loop cannot stall and a character of
    // several bytes is never cut in the middle.
    i += len == 0 ? 1 : len;
  }
  return s.substr(0, i);
}

bool InSet(char32_t c, std::u32string_view set) { return set.find(c) != std::u32string_view::npos; }

// Returns a view into `s`, so the text behind it must outlive the result; the same holds for
// TrimTrailingOf.
std::string_view TrimLeadingOf(std::string_view s, std::u32string_view set) {
  while (!s.empty()) {
    auto [c, len] = text::DecodeRune(s);
    if (len == 0 || !InSet(c, set)) break;
    s.remove_prefix(len);
  }
  return s;
}

std::string_view TrimTrailingOf(std::string_view s, std::u32string_view set) {
  while (!s.empty()) {
    auto [c, len] = text::DecodeLastRune(s);
    if (len == 0 || !InSet(c, set)) break;
    s.remove_suffix(len);
  }
  return s;
}

std::string StripMarkers(std::string_view line) {
  // Order matters: the "**" pairs go before the closing punctuation is trimmed, since they may
  // hide it. "## **结论：**" loses "## **" at the front, then "**" at the end, and only then its
  // colon, leaving "结论".
  std::string s(TrimLeadingOf(text::TrimSpace(line), U"#>*-+ \t"));
  for (size_t at; (at = s.find("**")) != std::string::npos;) s.erase(at, 2);
  return std::string(TrimTrailingOf(text::TrimSpace(s), U"：:。.，,、；;！!？?"));
}

std::string StripFiller(std::string text) {
  // The first match wins, so a longer phrase stands before the shorter one it begins with: with
  // "当然" ahead of "当然可以" the rest would keep "可以".
  static constexpr std::string_view kFillers[] = {"当然可以", "当然没问题", "没问题", "好的", "当然", "以下是", "下面是", "以下"};
  for (;;) {
    const std::string_view* hit = nullptr;
    for (const auto& f : kFillers) {
      if (std::string_view(text).starts_with(f)) {
        hit = &f;
        break;
      }
    }
    // Openings can follow one another, so the search repeats until none matches: "好的，以下是部署步骤"
    // becomes "以下是部署步骤" and then "部署步骤". Each hit shortens the text, so the loop ends, and a line
    // made only of fillers ends up empty.
    if (hit == nullptr) return text;
    std::string_view rest = std::string_view(text).substr(hit->size());
    // `rest` points into `text`; Trim makes a new string from it before the assignment replaces
    // what it points to.
    text = Trim(TrimLeadingOf(rest, U"，,、；;：:！!？?。. \t"));
  }
}

bool HasTitleText(std::string_view s) {
  while (!s.empty()) {
    auto [c, len] = text::DecodeRune(s);
    if (len == 0) break;
    // Chinese characters count as letters for ICU, so a Chinese heading passes, while a rule such
    // as "---" or bare punctuation does not.
    if (u_isalpha(static_cast<UChar32>(c)) || u_isdigit(static_cast<UChar32>(c))) return true;
    s.remove_prefix(len);
  }
  return false;
}

// A reply as an object: null counts as an empty one, anything else that is not an object fails.
Result<nlohmann::json> DecodeObject(std::string_view reply) {
  auto j = TRY(json::Parse(reply));
  if (j.is_null()) return nlohmann::json::object();
  if (!j.is_object()) return Fail(json::MismatchError("reply", "", "an object", j));
  return j;
}

// A text member: absent or null give "", another type fails.
Result<std::string> TextOf(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return std::string();
  if (!it->is_string()) return Fail(json::MismatchError("reply", key, "a string", *it));
  return it->get<std::string>();
}

template <class T>
Result<std::vector<T>> ListOf(const nlohmann::json& obj, const char* key) {
  std::vector<T> out;
  auto it = obj.find(key);
  if (it == obj.end() || it->is_null()) return out;
  if (!it->is_array()) return Fail(json::MismatchError("reply", key, "a list", *it));
  for (const auto& item : *it) {
    T v{};
    // One item that cannot be decoded fails the whole list; no partial list is returned.
    TRY(foundation::FromJson(item, &v));
    out.push_back(std::move(v));
  }
  return out;
}

}  // namespace

std::string TruncateRunes(std::string_view text, size_t n) {
  const std::string t = Trim(text);
  if (text::RuneCount(t) <= n) return t;
  // The mark comes on top of the limit: 31 characters with n = 30 give 30 and the "…", or fewer
  // when the cut leaves a blank at the end.
  return Trim(FirstRunes(t, n)) + "…";
}

std::string DeriveWikiTitle(std::string_view title, std::string_view content, WallTime now) {
  if (!Trim(title).empty()) return TruncateRunes(title, kTitleRunes);
  bool in_code = false;
  size_t start = 0;
  // The bound includes size() so that empty content and the piece after a final newline still
  // count as a line. After the last line `start` is size() + 1, which ends the loop.
  while (start <= content.size()) {
    size_t end = content.find('\n', start);
    if (end == std::string_view::npos) end = content.size();
    const std::string line = Trim(content.substr(start, end - start));
    start = end + 1;
    // A fence line only flips the state and is never a title itself. After a fence that is not
    // closed, the remaining lines count as code and the dated name is used unless a title was
    // found earlier.
    if (line.starts_with("```")) {
      in_code = !in_code;
      continue;
    }
    if (in_code) continue;
    const std::string cleaned = StripFiller(StripMarkers(line));
    if (HasTitleText(cleaned)) return TruncateRunes(cleaned, kTitleRunes);
  }
  return "Wiki_" + format::FormatLocal(now, "%Y%m%d_%H%M");
}

std::string WikiChunkTitle(const foundation::Chunk& chunk) {
  if (auto t = Trim(chunk.Metadata.DocTitle); !t.empty()) return t;
  if (auto t = Trim(chunk.Metadata.Title); !t.empty()) return t;
  if (!Trim(chunk.Metadata.SourceFile).empty()) {
    std::string_view base = chunk.Metadata.SourceFile;
    // Both separators are accepted because the path may come from Windows. Only the last extension
    // goes: "docs/plan.v2.md" gives "plan.v2".
    if (auto slash = base.find_last_of("\\/"); slash != std::string_view::npos) base.remove_prefix(slash + 1);
    if (base != "." && base != "\\") {
      if (auto dot = base.rfind('.'); dot != std::string_view::npos) base = base.substr(0, dot);
      return std::string(base);
    }
  }
  return "已有笔记";
}

WikiSinkService::WikiSinkService(std::function<std::shared_ptr<PluginHost>()> provider,
                                 std::shared_ptr<foundation::Logger> logger, WikiSinkOptions options)
    : provider_(std::move(provider)), logger_(std::move(logger)), options_(options) {}

Result<std::string> WikiSinkService::callHook(const Context& ctx, const std::shared_ptr<PluginHost>& pm,
                                              std::string_view hook, std::string body, Duration limit) {
  if (!pm->HasHooks(hook)) return Failf("墨渊阁未注册 {} 能力", hook);
  // The worker owns what it touches: a reply after the limit lands here and is dropped, with a
  // debug line naming what the plugin did (a write may still have been stored).
  auto abandoned = std::make_shared<std::atomic<bool>>(false);
  // The task captures copies and no `this`: it may still run after the caller has returned, and
  // its shared pointer keeps the plugin host alive until then.
  std::function<std::string(const Context&)> work = [pm, hook = std::string(hook), body = std::move(body), abandoned,
                                                     logger = logger_](const Context& c) {
    std::string reply = pm->TriggerHookContext(c, hook, body);
    // The flag is set only when the caller has given up, so a reply that came in time is not
    // logged as late. Reading the document id is best effort and falls back to an empty one.
    if (abandoned->load() && logger) {
      std::string doc;
      if (auto j = DecodeObject(reply); j && j->contains("doc") && (*j)["doc"].is_object()) {
        doc = TextOf((*j)["doc"], "id").value_or("");
      }
      logger->Debugf("[WikiSink] late reply of {} dropped (doc {})", hook, doc);
    }
    return reply;
  };
  Executor& executor = options_.executor ? *options_.executor : SharedExecutor();
  auto reply = RaceWithDeadline<std::string>(ctx, limit, std::move(work), clock(), executor);
  if (!reply) {
    // Set before returning, so that a worker finishing later can tell that nobody takes its reply.
    abandoned->store(true);
    // Only the deadline gets the timeout message; another failure of the race, such as a cancelled
    // context, is passed on as it is.
    if (Is(reply.error(), ContextDeadlineExceeded())) {
      return Failf("知识库响应超时（{}）", format::FormatDuration(limit));
    }
    return Fail(reply.error());
  }
  // An empty reply is an error here, unlike the JSON text "null", which DecodeObject reads as an
  // empty object.
  if (reply->empty()) return Fail("知识库返回空响应");
  return std::move(*reply);
}

std::vector<WikiSinkService::KB> WikiSinkService::listKnowledgeBases(const Context& ctx,
                                                                     const std::shared_ptr<PluginHost>& pm) {
  auto reply = callHook(ctx, pm, "rag.list_kb", "{}", options_.read_limit);
  if (!reply) {
    if (logger_) logger_->Debugf("[WikiSink] list kb failed: {}", reply.error().Text());
    return {};
  }
  // The decoding sits in a lambda because TRY returns from the function around it: the error lands
  // in `decoded`, where it can be logged, instead of leaving the method.
  auto decoded = [&]() -> Result<std::vector<KB>> {
    auto obj = TRY(DecodeObject(*reply));
    std::vector<KB> out;
    auto it = obj.find("kbs");
    if (it == obj.end() || it->is_null()) return out;
    if (!it->is_array()) return Fail(json::MismatchError("reply", "kbs", "a list", *it));
    for (const auto& kb : *it) {
      if (kb.is_null()) {
        // A null entry becomes a knowledge base with empty id and name and does not fail the list.
        out.push_back({});
        continue;
      }
      if (!kb.is_object()) return Fail(json::MismatchError("reply", "kbs", "a list of objects", kb));
      out.push_back({TRY(TextOf(kb, "id")), TRY(TextOf(kb, "name"))});
    }
    return out;
  }();
  if (!decoded) {
    if (logger_) logger_->Debugf("[WikiSink] list kb unmarshal failed: {}", decoded.error().Text());
    return {};
  }
  return std::move(*decoded);
}

WikiSinkService::KB WikiSinkService::pickKnowledgeBase(const Context& ctx, const std::shared_ptr<PluginHost>& pm,
                                                       const std::string& kb_id) {
  // The list is fetched even when an id is given, since the reply is the source of the display
  // name.
  const auto kbs = listKnowledgeBases(ctx, pm);
  if (!kb_id.empty()) {
    for (const auto& kb : kbs) {
      if (kb.id == kb_id) return kb;
    }
    // An id that is not listed is still used, with no name, because the listing may simply have
    // failed; the write then decides whether the id is good.
    return {kb_id, ""};
  }
  // An empty id tells Sink that there is no target, which it answers with "need_kb".
  if (kbs.empty()) return {};
  return kbs.front();
}

std::optional<foundation::WikiSinkDuplicate> WikiSinkService::findDuplicate(const Context& ctx,
                                                                            const std::shared_ptr<PluginHost>& pm,
                                                                            const std::string& title,
                                                                            const std::string& content) {
  std::string query = Trim(title + "\n" + std::string(FirstRunes(Trim(content), kQueryRunes)));
  if (query.empty()) query = Trim(title);
  // Asks for one passage with no minimum score, since the threshold is applied below, where the
  // score is known.
  nlohmann::json body = {{"query", query}, {"top_k", 1}, {"min_score", 0}};
  auto reply = callHook(ctx, pm, "rag.search_all", json::Dump(body), options_.read_limit);
  if (!reply) {
    if (logger_) logger_->Debugf("[WikiSink] duplicate check skipped: {}", reply.error().Text());
    return std::nullopt;
  }
  std::vector<foundation::Chunk> chunks;
  std::vector<foundation::Reference> refs;
  auto decoded = [&]() -> Status {
    auto obj = TRY(DecodeObject(*reply));
    chunks = TRY(ListOf<foundation::Chunk>(obj, "chunks"));
    refs = TRY(ListOf<foundation::Reference>(obj, "references"));
    return Ok();
  }();
  if (!decoded) {
    if (logger_) logger_->Debugf("[WikiSink] duplicate check unmarshal failed: {}", decoded.error().Text());
    return std::nullopt;
  }
  // Passages and scores arrive in separate lists, joined by passage id. If an id occurs twice
  // among the references, the last score stands.
  std::map<std::string, double> scores;
  for (const auto& r : refs) scores[r.ChunkID] = r.Score;
  std::optional<foundation::WikiSinkDuplicate> best;
  for (const auto& c : chunks) {
    // Without both ids the document could not be named as the target of a later overwrite or
    // append.
    if (c.KBID.empty() || c.DocID.empty()) continue;
    auto it = scores.find(c.ID);
    const double score = it == scores.end() ? 0 : it->second;
    // A passage without a reference scores 0 and so never qualifies. Of equal scores the first is
    // kept, because a later one must be strictly higher.
    if (score > kDuplicateScore && (!best || score > best->Score)) {
      best = foundation::WikiSinkDuplicate{c.KBID, c.DocID, WikiChunkTitle(c), score};
    }
  }
  return best;
}

Result<std::string> WikiSinkService::readDocument(const Context& ctx, const std::shared_ptr<PluginHost>& pm,
                                                  const std::string& kb_id, const std::string& doc_id) {
  nlohmann::json body = {{"kb_id", kb_id}, {"doc_id", doc_id}};
  auto reply = TRY(callHook(ctx, pm, "rag.get_document_content", json::Dump(body), options_.read_limit));
  auto fields = [&]() -> Result<std::pair<std::string, std::string>> {
    auto obj = TRY(DecodeObject(reply));
    return std::pair(TRY(TextOf(obj, "content")), TRY(TextOf(obj, "error")));
  }();
  if (!fields) return Fail(Wrap(fields.error(), "解析原文档内容失败"));
  // An "error" text in a well-formed reply is also a failure and is returned word for word.
  if (!fields->second.empty()) return Fail(fields->second);
  return std::move(fields->first);
}

Result<std::string> WikiSinkService::writeDocument(const Context& ctx, const std::shared_ptr<PluginHost>& pm,
                                                   const std::string& kb_id, const std::string& doc_id,
                                                   const std::string& title, const std::string& content) {
  nlohmann::json body = {{"kb_id", kb_id}, {"title", title}, {"content", content}};
  // The id is sent only when an existing document is to be replaced; Sink reports a write without
  // it as "created".
  if (!doc_id.empty()) body["doc_id"] = doc_id;
  auto reply = TRY(callHook(ctx, pm, "rag.create_document", json::Dump(body), options_.write_limit));
  auto fields = [&]() -> Result<std::pair<std::string, std::string>> {
    auto obj = TRY(DecodeObject(reply));
    // These two members are only checked for their type; the values are not used, but a wrong type
    // fails the reply.
    TRY(TextOf(obj, "status"));
    TRY(TextOf(obj, "message"));
    std::string id;
    if (auto it = obj.find("doc"); it != obj.end() && !it->is_null()) {
      if (!it->is_object()) return Fail(json::MismatchError("reply", "doc", "an object", *it));
      id = TRY(TextOf(*it, "id"));
    }
    return std::pair(std::move(id), TRY(TextOf(obj, "error")));
  }();
  if (!fields) return Fail(Wrap(fields.error(), "解析知识库写入结果失败"));
  if (!fields->second.empty()) return Fail(fields->second);
  // A reply that names no document falls back to the id asked for, which is empty for a new
  // document.
  return fields->first.empty() ? doc_id : fields->first;
}

Result<foundation::WikiSinkResult> WikiSinkService::Sink(const Context& ctx, std::string_view title_in,
                                                         std::string_view content_in, std::string_view kb_id_in,
                                                         std::string_view mode_in, std::string_view doc_id_in) {
  std::string content = Trim(content_in);
  if (content.empty()) return Fail("AI 回复内容为空，无法沉淀");
  // The host is asked for once and then used for the whole call, so all steps talk to the same one
  // even if the provider's answer changes meanwhile.
  std::shared_ptr<PluginHost> pm = provider_ ? provider_() : nullptr;
  if (!pm || !pm->HasHooks("rag.search_all")) return Fail("墨渊阁未运行，暂时无法写入知识库");
  const std::string title = DeriveWikiTitle(title_in, content, clock().Now());
  const std::string mode = Lower(Trim(mode_in));
  const KB target = pickKnowledgeBase(ctx, pm, Trim(kb_id_in));
  foundation::WikiSinkResult out;
  if (target.id.empty()) {
    out.Status = "need_kb";
    return out;
  }
  // An empty mode means the user has not yet been asked. With any other mode the check is skipped,
  // so repeating the call with a mode after a conflict does not end in the same conflict.
  if (mode.empty()) {
    if (auto dup = findDuplicate(ctx, pm, title, content)) {
      std::string name = target.name;
      // The search is not limited to the target, so the duplicate may sit in another knowledge
      // base, whose name is looked up here.
      for (const auto& kb : listKnowledgeBases(ctx, pm)) {
        if (kb.id == dup->KBID) {
          if (!kb.name.empty()) name = kb.name;
          break;
        }
      }
      out.Status = "conflict";
      out.KBID = dup->KBID;
      out.KBName = name;
      out.DocID = dup->DocID;
      out.Title = dup->Title;
      out.Score = dup->Score;
      out.Existing = *dup;
      return out;
    }
  }
  // Stays empty for a mode other than "overwrite" and "append", which leads to a new document.
  std::string doc_id;
  if (mode == "overwrite" || mode == "append") {
    doc_id = Trim(doc_id_in);
    if (doc_id.empty()) return Fail("缺少目标文档 ID，无法覆盖或追加");
    if (mode == "append") {
      // A failed read ends the call before the write. Going on would replace the stored text with
      // the new part alone.
      const std::string existing = TRY(readDocument(ctx, pm, target.id, doc_id));
      // The write replaces the whole text, so the old content is sent along: "A" and "B" become
      // "A", a rule and "B". A blank document gets no leading rule.
      if (!Trim(existing).empty()) content = existing + std::string(kAppendSeparator) + content;
    }
  }
  const std::string written = TRY(writeDocument(ctx, pm, target.id, doc_id, title, content));
  out.Status = doc_id.empty() ? "created" : "updated";
  out.KBID = target.id;
  out.KBName = target.name;
  out.DocID = written;
  out.Title = title;
  return out;
}

}  // namespace pelora::assistant
