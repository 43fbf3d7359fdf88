// Search feedback counters: clicks, likes and dislikes of search results per query kind and result
// modality, kept in "search_feedback.json", and the weight that hybrid search gives the semantic side
// of a query kind (ModalityBias).
//
// The file is a JSON object from counter key ("<query>|<modality>", both trimmed, such as
// "short|semantic") to {"clicks", "likes", "dislikes"}, indented by two blanks, keys in ascending
// order. It is read once, on the first operation that needs the counts (a file that cannot be read or
// decoded starts the counts from zero and is not read again), and rewritten whole through "<path>.tmp"
// after every counted event. Nothing here reports a failure: a failed write is dropped and the counts
// stay in memory for the next write.
//
// A missing store is the caller's null pointer: callers treat it as "nothing recorded" and a bias of
// 1.0.
//
// Safe for concurrent use: one mutex guards reading, counting and writing; ModalityBias computes
// outside it.
#pragma once

#include <cstdint>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <string_view>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {

struct Counters {
  int64_t Clicks = 0;
  int64_t Likes = 0;
  int64_t Dislikes = 0;

  bool operator==(const Counters&) const = default;
};

nlohmann::ordered_json ToJson(const Counters& c);
Status FromJson(const nlohmann::json& j, Counters* out);

// "<trimmed query>|<trimmed modality>".
std::string counterKey(std::string_view query, std::string_view modality);

class Store {
 public:
  // An empty store over `path` (nothing is read yet). An empty path keeps the counts in memory only.
  explicit Store(std::string path);
  static std::shared_ptr<Store> NewStore(std::string path);

  Store(const Store&) = delete;
  Store& operator=(const Store&) = delete;

  // Counts one event and writes the file. Ignored when the trimmed query or modality is empty, or
  // the action (trimmed, lower-cased) is not "click", "like" or "dislike".
  void Record(std::string_view query, std::string_view modality, std::string_view action);

  // The weight of semantic against keyword results for this query kind, from 0.85 to 1.15:
  // 1 + 0.3 × (approval rate of "semantic" − approval rate of "keyword"), where a side's rate is
  // likes / (likes + dislikes), or 0.5 without votes. 1.0 for a blank query, when neither side has
  // counters, or with 5 votes or fewer on both sides together. Clicks never count.
  double ModalityBias(std::string_view query);

  // A copy of every counter by key.
  std::map<std::string, Counters> Snapshot();

 private:
  void loadLocked() REQUIRES(mu_);
  void saveLocked() REQUIRES(mu_);

  Mutex mu_;  // also keeps one writer of the file at a time
  std::string path_;
  std::map<std::string, Counters> counters_ GUARDED_BY(mu_);
  bool loaded_ GUARDED_BY(mu_) = false;
};

}  // namespace pelora::foundation
