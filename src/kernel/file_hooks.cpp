/*
 * Carries live file changes from the watcher's hooks to the plugins. Threads that report a change
 * put its path into a bounded list guarded by mu_. One thread takes entries from the front, builds
 * a JSON body from what the file looks like at that moment and calls the plugin host with the lock
 * released. The cancellable context in scope_ is tested before each plugin call, and Stop cancels
 * it before waiting for the thread. InstallFileHooks connects the watcher to this queue and
 * updates the full-text index first.
 */
#include "kernel/file_hooks.h"

#include <chrono>
#include <filesystem>
#include <fstream>
#include <system_error>

#include <nlohmann/json.hpp>

#include "foundation/contentcheck/content_check.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "foundation/utils/media_kinds.h"
#include "indexing/embedrules/embedrules.h"
#include "indexing/index_service/index_service.h"
#include "indexing/watcher_service/watcher_service.h"
#include "search/ports/plugin_host.h"

namespace pelora::kernel {

namespace fs = std::filesystem;

namespace {

constexpr const char* kVectorSync = "vector.sync";
constexpr const char* kVectorSyncDelete = "vector.sync_delete";
constexpr const char* kStarcaseIngest = "starcase.ingest";
constexpr const char* kStarcaseRemove = "starcase.remove";

// The last path element, whichever separator precedes it.
std::string BaseName(const std::string& path) {
  // Both separators count on every platform: "C:\docs/a.txt" gives "a.txt". A path that ends in a
  // separator gives "".
  const size_t at = path.find_last_of("/\\");
  return at == std::string::npos ? path : path.substr(at + 1);
}

// The answer's text value of `key`; "" when missing or not text.
std::string TextKey(const nlohmann::json& answer, const char* key) {
  auto it = answer.find(key);
  return it != answer.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The answer as a JSON object, or null when it is not one.
nlohmann::json AnswerObject(const std::string& answer) {
  auto parsed = json::Parse(answer);
  // Unparsable text and valid JSON such as an array both become null, so callers need only the
  // is_object test.
  if (!parsed || !parsed->is_object()) return nlohmann::json();
  return std::move(*parsed);
}

// At most `limit` - 1 bytes: the whole file when it is smaller than `limit`, else "". Never reads
// past the limit, whatever the file's size was when it was looked at.
std::string ReadSmallFile(const std::string& path, uint64_t limit) {
  std::ifstream in(path, std::ios::binary);
  if (!in || limit == 0) return {};
  // Asking for `limit` bytes shows whether the file is too big without trusting an earlier size.
  // With a limit of 4, a 3-byte file yields 3 bytes and is returned, while a 4-byte file fills the
  // buffer and gives "".
  std::string buf(limit, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(limit));
  const auto got = static_cast<uint64_t>(in.gcount());
  // A short read sets the stream's fail bit as well, so only bad() marks a real read error here.
  if (got >= limit || in.bad()) return {};
  buf.resize(got);
  return buf;
}

}  // namespace

std::string PathExtension(std::string_view path) {
  // "a.tar.gz" gives ".gz" and "x/.git" gives ".git". In "/a.b/c" a separator follows the last
  // dot, so the dot belongs to a directory and the result is "".
  const size_t dot = path.rfind('.');
  if (dot == std::string_view::npos) return {};
  if (path.find_first_of("/\\", dot) != std::string_view::npos) return {};
  return std::string(path.substr(dot));
}

FileHookSender::FileHookSender(std::shared_ptr<search::SearchHost> host, ExtractStatusFn set_extract_status,
                               std::shared_ptr<foundation::Logger> logger, Options options)
    : host_(std::move(host)),
      set_extract_status_(std::move(set_extract_status)),
      logger_(std::move(logger)),
      options_(options) {
  // Started in the body, when the lock, queue and flags that run() uses have all been constructed.
  thread_ = std::thread([this] { run(); });
}

FileHookSender::~FileHookSender() { Stop(); }

void FileHookSender::Written(const std::string& path) { enqueue(path, Op::kWrite); }
void FileHookSender::Deleted(const std::string& path) { enqueue(path, Op::kDelete); }

void FileHookSender::enqueue(const std::string& path, Op op) {
  uint64_t dropped = 0;
  {
    MutexLock lk(mu_);
    if (stopped_) return;
    // A path has at most one entry, and a repeated change moves it to the back: write a, write b,
    // delete a leaves write b, delete a. Removing the old entry first also means that requeueing a
    // path in a full queue drops nothing.
    if (auto it = by_path_.find(path); it != by_path_.end()) {
      queue_.erase(it->second);
      by_path_.erase(it);
    }
    queue_.push_back(Entry{path, op});
    // List iterators stay valid while other entries come and go, which lets the map point into the
    // queue. The two must change together under mu_.
    by_path_[path] = std::prev(queue_.end());
    // One push can exceed the limit by one at most, so a single removal is enough. With max_paths
    // 2 and a, b queued, adding c drops a. The map entry goes first because its key is read from
    // the front element.
    if (queue_.size() > options_.max_paths) {
      by_path_.erase(queue_.front().path);
      queue_.pop_front();
      dropped = ++dropped_;
    }
  }
  // One line at the first drop and every thousandth after it: a burst does not flood the log.
  if (dropped != 0 && logger_ && (dropped == 1 || dropped % 1000 == 0)) {
    logger_->Warnf("[Kernel] Plugin file hook queue full ({} paths): oldest change dropped ({} dropped so far)",
                   options_.max_paths, dropped);
  }
  cv_.notify_one();
}

void FileHookSender::Stop() {
  {
    MutexLock lk(mu_);
    // Set in the same locked section that empties the queue, so no later enqueue can add an entry
    // behind it.
    stopped_ = true;
    queue_.clear();
    by_path_.clear();
  }
  // Cancelled before the join, since the thread may be inside a plugin call and the join would
  // otherwise wait for its full answer.
  scope_.second();
  cv_.notify_all();
  // Concurrent callers of Stop wait here until the first has finished joining. The id check keeps
  // the sender thread from joining itself.
  std::call_once(join_once_, [this] {
    if (thread_.joinable() && thread_.get_id() != std::this_thread::get_id()) thread_.join();
  });
}

uint64_t FileHookSender::Dropped() const {
  MutexLock lk(mu_);
  return dropped_;
}

bool FileHookSender::Idle() const {
  MutexLock lk(mu_);
  // run() removes an entry and sets busy_ under one hold of mu_, so a change about to be sent is
  // never missed by this test.
  return queue_.empty() && !busy_;
}

void FileHookSender::run() {
  // The lock is held throughout the loop except while waiting and while sending.
  MutexLock lk(mu_);
  for (;;) {
    busy_ = false;
    while (!stopped_ && queue_.empty()) cv_.wait(lk.native());
    if (stopped_) return;
    Entry e = std::move(queue_.front());
    queue_.pop_front();
    // The path leaves the map before it is sent, so a change that arrives during the send becomes
    // a new entry and is sent afterwards.
    by_path_.erase(e.path);
    busy_ = true;
    lk.Unlock();
    // An exception that left the thread function would end the process, so a failed path is logged
    // and the loop goes on with the next.
    try {
      if (e.op == Op::kWrite) {
        sendWrite(e.path);
      } else {
        sendDelete(e.path);
      }
    } catch (const std::exception& ex) {
      if (logger_) logger_->Warnf("[Kernel] Plugin file hook failed for {}: {}", e.path, ex.what());
    }
    lk.Lock();
  }
}

std::string FileHookSender::trigger(const char* event, const std::string& body) {
  return host_->TriggerHookContext(scope_.first, event, body);
}

void FileHookSender::sendWrite(const std::string& path) {
  const std::string ext = PathExtension(path);
  // Media files may go out twice: first as an ingest, then as a vector sync if the checks below
  // accept them. A failed ingest check does not stop the sync.
  if (const std::string kind = foundation::MediaKindOf(ext); !kind.empty()) mediaIngest(path, ext, kind);
  if (scope_.first.Done() || !host_->HasHooks(kVectorSync)) return;

  std::error_code ec;
  // The file is examined now, not when it was queued, because it may have been removed or replaced
  // in between.
  const auto status = fs::status(path, ec);
  if (ec || !fs::is_regular_file(status)) return;
  const auto size = fs::file_size(path, ec);
  if (ec || !indexing::IsIndexablePath(path, static_cast<int64_t>(size))) return;
  std::string content;
  // The size test avoids opening large files, and ReadSmallFile applies the limit again in case
  // the file has grown since. The event is sent either way, with empty content when nothing was
  // read.
  if (foundation::IsTextExt(foundation::NormalizeExt(ext)) && size < options_.text_limit) {
    content = ReadSmallFile(path, options_.text_limit);
  }
  nlohmann::json body = nlohmann::json::object();
  body["content"] = std::move(content);
  body["path"] = path;
  const nlohmann::json answer = AnswerObject(trigger(kVectorSync, json::Dump(body)));
  if (!answer.is_object()) return;
  // Recorded whatever "status" says, so an answer that refuses the sync can still update the
  // file's record.
  if (const std::string extract = TextKey(answer, "extract_status"); !extract.empty() && set_extract_status_) {
    set_extract_status_(path, extract);
  }
  if (const std::string st = TextKey(answer, "status"); st != "ok" && logger_) {
    logger_->Debugf("[Kernel] Vector sync skipped for {}: {}", path, st);
  }
}

void FileHookSender::mediaIngest(const std::string& path, const std::string& ext, const std::string& kind) {
  if (scope_.first.Done() || !host_->HasHooks(kStarcaseIngest)) return;
  std::error_code ec;
  const auto status = fs::status(path, ec);
  if (ec || fs::is_directory(status) || !fs::is_regular_file(status)) return;
  const auto size = fs::file_size(path, ec);
  if (ec || size == 0) return;
  const auto mtime = fs::last_write_time(path, ec);
  if (ec) return;
  // The file clock's epoch depends on the platform, so the time is converted to the system clock
  // first. Fractions are cut off: 1700000000.9 becomes 1700000000.
  const int64_t mod_time =
      std::chrono::duration_cast<std::chrono::seconds>(std::chrono::file_clock::to_sys(mtime).time_since_epoch()).count();
  nlohmann::json file = nlohmann::json::object();
  file["ext"] = ext;
  file["kind"] = kind;
  file["mod_time"] = mod_time;
  file["name"] = BaseName(path);
  file["path"] = path;
  file["size"] = static_cast<int64_t>(size);
  nlohmann::json body = nlohmann::json::object();
  body["files"] = nlohmann::json::array({std::move(file)});
  const nlohmann::json answer = AnswerObject(trigger(kStarcaseIngest, json::Dump(body)));
  if (!answer.is_object()) return;
  if (const std::string st = TextKey(answer, "status"); st != "ok" && logger_) {
    logger_->Debugf("[Kernel] Starcase ingest skipped for {}: {}", path, st);
  }
}

void FileHookSender::sendDelete(const std::string& path) {
  // The two events are independent: a refusal of the first does not hold back the second.
  // Cancellation is tested again between them, so a Stop during the first call skips the second.
  if (!scope_.first.Done() && host_->HasHooks(kVectorSyncDelete)) {
    nlohmann::json body = nlohmann::json::object();
    body["path"] = path;
    const nlohmann::json answer = AnswerObject(trigger(kVectorSyncDelete, json::Dump(body)));
    if (answer.is_object()) {
      if (const std::string st = TextKey(answer, "status"); st != "ok" && logger_) {
        logger_->Debugf("[Kernel] Vector sync-delete skipped for {}: {}", path, st);
      }
    }
  }
  if (!scope_.first.Done() && host_->HasHooks(kStarcaseRemove)) {
    nlohmann::json body = nlohmann::json::object();
    body["paths"] = nlohmann::json::array({path});
    const nlohmann::json answer = AnswerObject(trigger(kStarcaseRemove, json::Dump(body)));
    if (answer.is_object()) {
      if (const std::string st = TextKey(answer, "status"); st != "ok" && logger_) {
        logger_->Debugf("[Kernel] Starcase remove skipped for {}: {}", path, st);
      }
    }
  }
}

void InstallFileHooks(indexing::WatcherService& watcher, const std::shared_ptr<indexing::IndexService>& index,
                      std::shared_ptr<FileHookSender> sender, std::shared_ptr<foundation::Logger> logger) {
  // The hooks share ownership of the sender but not of the index. Once the index service is gone,
  // its update is skipped and the change is still queued for the plugins.
  std::weak_ptr<indexing::IndexService> weak = index;
  watcher.SetVectorSyncHook([weak, sender, logger](const std::string& path) -> Status {
    if (auto s = weak.lock(); s) {
      if (auto st = s->IncrementalFTSUpdate(path); !st && logger)
        logger->Debugf("[Kernel] IncrementalFTSUpdate failed for {}: {}", path, st.error().Text());
    }
    if (sender) sender->Written(path);
    return Ok();
  });
  watcher.SetVectorDeleteHook([weak, sender, logger](const std::string& path) -> Status {
    if (auto s = weak.lock(); s) {
      if (auto st = s->IncrementalFTSDelete(path); !st && logger)
        logger->Debugf("[Kernel] IncrementalFTSDelete failed for {}: {}", path, st.error().Text());
    }
    if (sender) sender->Deleted(path);
    return Ok();
  });
}

}  // namespace pelora::kernel
