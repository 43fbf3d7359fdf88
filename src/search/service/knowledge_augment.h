// The knowledge-base augment of a user search: beside the file search, the knowledge base of the
// semantic-search plugin ("rag.search_all") is asked for documents that match the query; when it
// answers within 1.5 s with strong matches (score >= 0.7), up to three knowledge items are delivered
// afterwards through the augment hook (the front end's "search:results-augment"). The file search
// never waits for it.
//
// Safe for concurrent use: one lock guards the bookkeeping (queries in flight, the last delivering
// query and when), never held while calling the plugin or the hook.
#pragma once

#include <memory>
#include <mutex>
#include <optional>
#include <set>
#include <string>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/executor.h"
#include "runtime/mutex.h"
#include "search/ports/kernel_hooks.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::search {
class SearchHost;
}  // namespace pelora::search

namespace pelora::search {

inline constexpr int kKnowledgeTopK = 12;
inline constexpr double kKnowledgeMinScore = 0.42;
inline constexpr double kKnowledgeItemMinScore = 0.7;
inline constexpr size_t kKnowledgeMaxItems = 3;

struct KnowledgeAugmentOptions {
  Duration budget = std::chrono::milliseconds(1500);  // wait for "rag.search_all"
  Duration repeat_after = std::chrono::seconds(60);   // a delivering query is not asked again before
  Clock* clock = nullptr;                             // real clock when null; must outlive the augmenter
  Executor* executor = nullptr;                       // shared executor when null; must outlive its tasks
};

// The knowledge items for `query` (already trimmed): the chunks of the reply grouped by document
// (kb_id "|" doc_id, each scored by its best chunk's reference score), sorted by score, those of
// at least 0.7, at most 3. Empty without a manager or hook, after the budget (a debug line; the call
// is left to finish), or for a reply that does not decode or has no chunks. Never fails.
std::vector<foundation::SearchItem> searchKnowledgeItems(const std::shared_ptr<search::SearchHost>& manager,
                                                    const std::string& query, foundation::Logger& logger,
                                                    const KnowledgeAugmentOptions& options);

class KnowledgeAugmenter : public std::enable_shared_from_this<KnowledgeAugmenter> {
 public:
  // `logger` may be null (process fallback logger).
  explicit KnowledgeAugmenter(std::shared_ptr<foundation::Logger> logger, KnowledgeAugmentOptions options = {});

  // Starts the augment of `query` and returns at once. Nothing starts without a manager or hook, for
  // a trimmed query of fewer than 2 characters, when `skip_semantic` (url, path and citation
  // queries), when the same query delivered items less than 60 s ago, or while it is in flight.
  // Answers whether a lookup was started.
  bool Schedule(std::shared_ptr<search::SearchHost> manager, const std::string& query, bool skip_semantic,
                KnowledgeAugmentHook hook);

 private:
  void run(std::shared_ptr<search::SearchHost> manager, std::string query, KnowledgeAugmentHook hook);

  std::shared_ptr<foundation::Logger> logger_;
  KnowledgeAugmentOptions options_;
  Clock& clock_;
  Executor& executor_;
  Mutex mu_;
  std::set<std::string> in_flight_ GUARDED_BY(mu_);
  std::string last_query_ GUARDED_BY(mu_);
  std::optional<MonoTime> last_at_ GUARDED_BY(mu_);
};

}  // namespace pelora::search
