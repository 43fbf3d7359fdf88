/*
 * Keeps two feedback counters in memory and mirrors them to a JSON file. Record and Snapshot both
 * load the file first, so stored counts are in place before one is raised or returned; Record then
 * writes both counters back while still holding the mutex.
 */
#include "foundation/feedback/ai_store.h"

#include <filesystem>

#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "runtime/json.h"

namespace pelora::foundation {

nlohmann::ordered_json ToJson(const AICounters& c) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "likes", c.Likes);
  json::Put(j, "dislikes", c.Dislikes);
  return j;
}

Status FromJson(const nlohmann::json& j, AICounters* out) {
  json::FieldReader f(j, "AICounters");
  f.Read("likes", out->Likes);
  f.Read("dislikes", out->Dislikes);
  return f.Finish();
}

AIStore::AIStore(std::string path) : path_(std::move(path)) {}

std::shared_ptr<AIStore> AIStore::NewAIStore(std::string path) { return std::make_shared<AIStore>(std::move(path)); }

void AIStore::loadLocked() {
  if (loaded_) return;
  // Set before the read, so a failed one is not repeated on each call.
  loaded_ = true;
  if (path_.empty()) return;
  auto bytes = foundation::ReadWholeFile(path_);
  if (!bytes) return;
  auto parsed = json::Parse(*bytes);
  if (!parsed) return;
  // Decoded into a local, so a record that fails halfway leaves counters_ untouched.
  AICounters c;
  if (FromJson(*parsed, &c)) counters_ = c;
}

void AIStore::saveLocked() {
  if (path_.empty()) return;
  std::filesystem::path p(path_);
  std::error_code ec;
  if (p.has_parent_path()) {
    std::filesystem::create_directories(p.parent_path(), ec);
    if (ec) return;
  }
  // Counters are cheap to lose: a failed write is retried with the next change.
  (void)foundation::WriteFilePlain(path_, json::Dump(ToJson(counters_)), 0644);
}

bool AIStore::Record(std::string_view action) {
  // Checked before the lock, so a rejected action neither loads nor writes the file.
  if (action != "like" && action != "dislike") return false;
  MutexLock lk(mu_);
  loadLocked();
  if (action == "like") ++counters_.Likes;
  else ++counters_.Dislikes;
  saveLocked();
  return true;
}

AICounters AIStore::Snapshot() {
  MutexLock lk(mu_);
  loadLocked();
  return counters_;
}

}  // namespace pelora::foundation
