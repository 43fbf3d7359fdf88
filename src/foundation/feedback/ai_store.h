// Likes and dislikes of the assistant's answers, kept in "ai_feedback.json" as one compact JSON
// object {"likes": n, "dislikes": n}, written in place after every counted event.
//
// The file is read once, on the first operation that needs the counts; a file that cannot be read or
// decoded starts the counts from zero. Failures are never reported.
//
// Safe for concurrent use (one mutex).
#pragma once

#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {

struct AICounters {
  int64_t Likes = 0;
  int64_t Dislikes = 0;

  bool operator==(const AICounters&) const = default;
};

nlohmann::ordered_json ToJson(const AICounters& c);
Status FromJson(const nlohmann::json& j, AICounters* out);

class AIStore {
 public:
  // Zero counters over `path` (nothing is read yet). An empty path keeps the counts in memory only.
  explicit AIStore(std::string path);
  static std::shared_ptr<AIStore> NewAIStore(std::string path);

  AIStore(const AIStore&) = delete;
  AIStore& operator=(const AIStore&) = delete;

  // Counts exactly "like" or "dislike" (case-sensitive, not trimmed) and writes the file; true when
  // counted, false for any other text.
  bool Record(std::string_view action);

  // A copy of the two counters.
  AICounters Snapshot();

 private:
  void loadLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);

  Mutex mu_;  // also keeps one writer of the file at a time
  std::string path_;
  AICounters counters_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

}  // namespace pelora::foundation
