/*
 * Counts search feedback per query and modality, and turns the votes into a weight for semantic
 * results. Every public operation that needs the counts takes the mutex and calls loadLocked
 * first; Record then rewrites the file before it releases the mutex. ModalityBias only reads,
 * copying the two entries it needs.
 */
#include "foundation/feedback/store.h"

#include <algorithm>
#include <optional>
#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::foundation {
namespace {

constexpr int64_t kMinVotes = 5;  // at most this many votes say nothing yet
constexpr double kBiasSpan = 0.3;
constexpr double kMinBias = 0.85;
constexpr double kMaxBias = 1.15;

// A side without votes is neutral at 0.5, which also avoids dividing by zero.
double approvalRate(const std::optional<Counters>& c) {
  if (!c) return 0.5;
  int64_t votes = c->Likes + c->Dislikes;
  if (votes <= 0) return 0.5;
  return static_cast<double>(c->Likes) / static_cast<double>(votes);
}

}  // namespace

nlohmann::ordered_json ToJson(const Counters& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "clicks", c.Clicks);
  json::Put(j, "likes", c.Likes);
  json::Put(j, "dislikes", c.Dislikes);
  return j;
}

Status FromJson(const nlohmann::json& j, Counters* out) {
  json::FieldReader f(j, "Counters");
  f.Read("clicks", out->Clicks);
  f.Read("likes", out->Likes);
  f.Read("dislikes", out->Dislikes);
  return f.Finish();
}

// Trims but does not fold case, so "Short" and "short" are counted apart.
std::string counterKey(std::string_view query, std::string_view modality) {
  return std::string(text::TrimSpace(query)) + "|" + std::string(text::TrimSpace(modality));
}

Store::Store(std::string path) : path_(std::move(path)) {}

std::shared_ptr<Store> Store::NewStore(std::string path) { return std::make_shared<Store>(std::move(path)); }

void Store::loadLocked() {
  if (loaded_) return;
  loaded_ = true;  // a failed read is not tried again
  if (path_.empty()) return;
  auto bytes = foundation::ReadWholeFile(path_);
  if (!bytes) return;
  auto parsed = json::Parse(*bytes);
  if (!parsed || parsed->is_null() || !parsed->is_object()) return;
  // Filled aside and moved in at the end: one entry that cannot be decoded discards the whole file
  // rather than leaving part of it loaded.
  std::map<std::string, Counters> read;
  for (auto& [key, value] : parsed->items()) {
    Counters c;
    // A null entry is accepted and counts as zeros.
    if (!value.is_null() && !FromJson(value, &c)) return;
    read[key] = c;
  }
  counters_ = std::move(read);
}

void Store::saveLocked() {
  if (path_.empty()) return;
  // counters_ is ordered by key, so the map comes out sorted and each entry in its field order.
  nlohmann::ordered_json out = nlohmann::ordered_json::object();
  for (const auto& [key, c] : counters_) out[key] = ToJson(c);
  std::string bytes = json::DumpIndent(out, "  ");
  std::error_code ec;
  std::filesystem::path p(path_);
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return;
  }
  // Counters are cheap to lose and written on every click: no flush to disk per event.
  // A failed write is retried with the next change.
  (void)foundation::WriteFileAtomic(path_, bytes, 0644, /*sync=*/false);
}

void Store::Record(std::string_view query, std::string_view modality, std::string_view action) {
  std::string_view q = text::TrimSpace(query), m = text::TrimSpace(modality);
  if (q.empty() || m.empty()) return;
  std::string a = text::ToLower(text::TrimSpace(action));
  if (a != "click" && a != "like" && a != "dislike") return;
  MutexLock lk(mu_);
  loadLocked();
  // The first event for a key creates its entry with zero counters.
  Counters& c = counters_[counterKey(q, m)];
  if (a == "click") ++c.Clicks;
  else if (a == "like") ++c.Likes;
  else ++c.Dislikes;
  saveLocked();
}

double Store::ModalityBias(std::string_view query) {
  std::string_view q = text::TrimSpace(query);
  if (q.empty()) return 1.0;
  std::optional<Counters> semantic, keyword;
  {
    MutexLock lk(mu_);
    loadLocked();
    // Uses find, not operator[], so asking for a bias never adds an entry. The modality must have
    // been recorded in exactly this lower-case spelling to be found.
    if (auto it = counters_.find(counterKey(q, "semantic")); it != counters_.end()) semantic = it->second;
    if (auto it = counters_.find(counterKey(q, "keyword")); it != counters_.end()) keyword = it->second;
  }
  if (!semantic && !keyword) return 1.0;
  int64_t votes = 0;
  if (semantic) votes += semantic->Likes + semantic->Dislikes;
  if (keyword) votes += keyword->Likes + keyword->Dislikes;
  if (votes <= kMinVotes) return 1.0;
  // With 6 likes and 2 dislikes for semantic and no keyword votes, the rates are 0.75 and 0.5,
  // giving 1 + 0.3 × 0.25 = 1.075.
  double bias = 1.0 + kBiasSpan * (approvalRate(semantic) - approvalRate(keyword));
  // Rates differ by at most 1, so the raw value lies between 0.7 and 1.3; the clamp takes effect
  // once they differ by more than 0.5.
  return std::clamp(bias, kMinBias, kMaxBias);
}

std::map<std::string, Counters> Store::Snapshot() {
  MutexLock lk(mu_);
  loadLocked();
  return counters_;
}

}  // namespace pelora::foundation
