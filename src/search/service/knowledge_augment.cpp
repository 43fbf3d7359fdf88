/*
 * Asks a plugin hook for knowledge chunks and turns the reply into at most three result items, one
 * per document. Schedule filters out queries not worth asking, marks the query as in flight and
 * hands run to the executor. run does the blocking lookup, updates the bookkeeping under the lock
 * and calls the hook after releasing it. A query has to leave the in-flight set both when the
 * submit fails and when run ends, or it could not be scheduled again.
 */
#include "search/service/knowledge_augment.h"

#include <algorithm>
#include <unordered_map>

#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/race.h"
#include "runtime/text.h"
#include "search/ports/plugin_host.h"

namespace pelora::search {

using nlohmann::json;

namespace {

constexpr const char* kHook = "rag.search_all";
constexpr size_t kSubtitleRunes = 100;

// Reads a string field leniently: a non-object, a missing key or a value of another type gives "",
// so a malformed reply costs a field and not an exception.
std::string str(const json& j, const char* key) {
  if (!j.is_object()) return "";
  auto it = j.find(key);
  return it != j.end() && it->is_string() ? it->get<std::string>() : "";
}

// The base name of a Windows or Posix path without its extension; empty for "." or "\".
std::string titleFromSource(std::string_view source) {
  const size_t cut = source.find_last_of("/\\");
  std::string_view base = cut == std::string_view::npos ? source : source.substr(cut + 1);
  if (base.empty() || base == "." || base == "\\") return "";
  // Just the last extension goes: "/a/report.tar.gz" gives "report.tar". A name such as ".env"
  // becomes empty, and itemOf then uses its fixed title.
  const size_t dot = base.rfind('.');
  if (dot != std::string_view::npos) base = base.substr(0, dot);
  return std::string(base);
}

// Folds each run of white space into one blank and drops it at both ends, since a blank is written
// just before the next visible character. The cut counts code points, so no UTF-8 sequence is
// split: 130 of them become the first 100 plus the ellipsis.
std::string subtitleOf(std::string_view content) {
  std::u32string out;
  bool space = false;
  for (char32_t c : text::DecodeUtf8(content)) {
    if (text::IsSpace(c)) {
      space = true;
      continue;
    }
    if (space && !out.empty()) out.push_back(U' ');
    space = false;
    out.push_back(c);
  }
  if (out.size() > kSubtitleRunes) return text::EncodeUtf8(std::u32string_view(out).substr(0, kSubtitleRunes)) + "…";
  return text::EncodeUtf8(out);
}

foundation::SearchItem itemOf(const json& chunk, const std::string& key, double score) {
  const json meta = chunk.is_object() && chunk.contains("metadata") ? chunk["metadata"] : json::object();
  foundation::SearchItem item;
  item.Type = "knowledge";
  item.Provider = "vector";
  const std::string source(text::TrimSpace(str(meta, "source_file")));
  std::string title(text::TrimSpace(str(meta, "doc_title")));
  if (title.empty()) title = std::string(text::TrimSpace(str(meta, "title")));
  if (title.empty() && !source.empty()) title = titleFromSource(source);
  if (title.empty()) title = "知识库文档";
  item.Title = title;
  item.Subtitle = subtitleOf(str(chunk, "content"));
  item.Action = "open_knowledge";
  item.Payload = key;
  item.PreviewPath = source;
  item.Score = score;
  return item;
}

}  // namespace

std::vector<foundation::SearchItem> searchKnowledgeItems(const std::shared_ptr<search::SearchHost>& manager,
                                                    const std::string& query, foundation::Logger& logger,
                                                    const KnowledgeAugmentOptions& options) {
  if (!manager || !manager->HasHooks(kHook)) return {};
  const std::string body =
      pelora::json::DumpNoEscape(json{{"query", query}, {"top_k", kKnowledgeTopK}, {"min_score", kKnowledgeMinScore}});
  // The task holds its own copies of the manager and the body, because a call that overruns the
  // budget goes on after this function has returned.
  auto reply = RaceWithDeadline<std::string>(
      Context::Background(), options.budget,
      [manager, body](const Context&) { return manager->TriggerHookContext(Context::Background(), kHook, body); },
      options.clock ? *options.clock : RealClock(), options.executor ? *options.executor : SharedExecutor());
  if (!reply) {
    logger.Debugf("[Search] Knowledge augment timeout: query={}, budget={}", format::Quote(query),
                  format::FormatDuration(options.budget));
    return {};
  }
  auto parsed = pelora::json::Parse(*reply);
  if (!parsed || !parsed->is_object()) return {};
  const json j = std::move(*parsed);
  // A refusal or failure envelope from the host carries no "chunks", so it ends here as an empty
  // result.
  auto chunks = j.find("chunks");
  if (chunks == j.end() || !chunks->is_array() || chunks->empty()) return {};
  std::unordered_map<std::string, double> scores;
  if (auto refs = j.find("references"); refs != j.end() && refs->is_array()) {
    for (const auto& r : *refs) {
      if (!r.is_object()) continue;
      auto s = r.find("score");
      scores[str(r, "chunk_id")] = s != r.end() && s->is_number() ? s->get<double>() : 0.0;
    }
  }
  std::vector<foundation::SearchItem> items;
  // Holds positions, not pointers, because `items` may move its elements as it grows.
  std::unordered_map<std::string, size_t> by_key;
  for (const auto& c : *chunks) {
    const std::string kb = str(c, "kb_id"), doc = str(c, "doc_id");
    if (kb.empty() || doc.empty()) continue;
    auto s = scores.find(str(c, "id"));
    const double score = s == scores.end() ? 0.0 : s->second;
    const std::string key = kb + "|" + doc;
    if (auto it = by_key.find(key); it != by_key.end()) {
      // Two chunks of "kb1|d1" scored 0.72 and 0.91 make one item at 0.91, with title and subtitle
      // from the first chunk; "kb1|d2" at 0.65 is erased below.
      items[it->second].Score = std::max(items[it->second].Score, score);
      continue;
    }
    by_key.emplace(key, items.size());
    items.push_back(itemOf(c, key, score));
  }
  std::stable_sort(items.begin(), items.end(), [](const auto& a, const auto& b) { return a.Score > b.Score; });
  std::erase_if(items, [](const auto& i) { return i.Score < kKnowledgeItemMinScore; });
  if (items.size() > kKnowledgeMaxItems) items.resize(kKnowledgeMaxItems);
  return items;
}

KnowledgeAugmenter::KnowledgeAugmenter(std::shared_ptr<foundation::Logger> logger, KnowledgeAugmentOptions options)
    : logger_(logger ? std::move(logger) : foundation::Logger::NewLogger()),
      options_(options),
      clock_(options.clock ? *options.clock : RealClock()),
      executor_(options.executor ? *options.executor : SharedExecutor()) {}

bool KnowledgeAugmenter::Schedule(std::shared_ptr<search::SearchHost> manager, const std::string& query,
                                  bool skip_semantic, KnowledgeAugmentHook hook) {
  const std::string q(text::TrimSpace(query));
  if (!manager || text::RuneCount(q) < 2 || skip_semantic) return false;
  {
    MutexLock lk(mu_);
    if (!hook) return false;
    // One delivering query is remembered, so after A and then B have delivered, A may be asked
    // again at once.
    if (q == last_query_ && last_at_ && clock_.Monotonic() - *last_at_ < options_.repeat_after) return false;
    if (in_flight_.contains(q)) return false;
    // Test and insert share one lock, so two searches for the same text cannot both start a
    // lookup.
    in_flight_.insert(q);
  }
  // The task shares ownership, so the augmenter outlives a lookup still running when its owner
  // lets go.
  auto self = shared_from_this();
  if (!executor_.Submit([self, manager, q, hook] { self->run(manager, q, hook); })) {
    MutexLock lk(mu_);
    in_flight_.erase(q);
    return false;
  }
  return true;
}

void KnowledgeAugmenter::run(std::shared_ptr<search::SearchHost> manager, std::string query,
                             KnowledgeAugmentHook hook) {
  std::vector<foundation::SearchItem> items = searchKnowledgeItems(manager, query, *logger_, options_);
  {
    MutexLock lk(mu_);
    in_flight_.erase(query);
    // An empty answer leaves the last query as it was, so the same text may be tried again without
    // waiting.
    if (!items.empty()) {
      last_query_ = query;
      last_at_ = clock_.Monotonic();
    }
  }
  if (!items.empty()) hook(query, items);
}

}  // namespace pelora::search
