// The metadata writer's after-write and after-delete hooks: live file changes reach the full-text
// index at once, in the writer's thread, and the plugins through one sender thread of their own.
//
// The writer only queues a path for the plugins, so a slow or hung plugin never stalls live indexing.
// FileHookSender keeps, per path, only the newest operation (a write then a delete of one path sends
// only the delete), sends in the order the paths were last queued, and reads a file's content only
// when it sends it. The queue is bounded: past `max_paths` the oldest change is dropped and counted
// with a warning.
//
// What each change sends, through the plugin host's gated hook call:
//   - written file with a media extension (image, video, audio), non-empty: "starcase.ingest"
//     {"files":[{"ext","kind","mod_time","name","path","size"}]} (mod_time in Unix seconds);
//   - written file the embedding rules accept: "vector.sync" {"content","path"}, content being the
//     bytes of a text file below `text_limit` bytes (read never beyond it), else ""; an answer's
//     non-empty "extract_status" goes to the file's record;
//   - deleted file: "vector.sync_delete" {"path"} and "starcase.remove" {"paths":[path]}.
// Each only when a plugin handles it. Bodies are compact JSON with sorted keys, invalid UTF-8 as
// U+FFFD. Refusals and undecodable answers are at most debug lines.
//
// Stop cancels the call in flight, drops what is still queued and joins the thread; the kernel stops
// the sender before the stores close. Safe for concurrent use.
#pragma once

#include <condition_variable>
#include <cstdint>
#include <functional>
#include <list>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <unordered_map>
#include <utility>

#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation
namespace pelora::search {
class SearchHost;
}  // namespace pelora::search
namespace pelora::indexing {
class IndexService;
class WatcherService;
}  // namespace pelora::indexing

namespace pelora::kernel {

class FileHookSender {
 public:
  struct Options {
    size_t max_paths = 10000;        // queued paths kept at most; beyond, the oldest is dropped
    uint64_t text_limit = 1048576;   // text content is sent only for files smaller than this
  };
  // Records a non-empty "extract_status" answer for a path.
  using ExtractStatusFn = std::function<void(const std::string& path, const std::string& status)>;

  // `host` is the plugin host (not null); `set_extract_status` may be empty; `logger` may be null.
  // The sender thread starts at once.
  FileHookSender(std::shared_ptr<search::SearchHost> host, ExtractStatusFn set_extract_status,
                 std::shared_ptr<foundation::Logger> logger, Options options);
  ~FileHookSender();
  FileHookSender(const FileHookSender&) = delete;
  FileHookSender& operator=(const FileHookSender&) = delete;

  // Queue the change of `path` (replacing an earlier one of the same path). After Stop: ignored.
  void Written(const std::string& path);
  void Deleted(const std::string& path);

  // Cancels the call in flight, drops the queue and joins the thread. Idempotent.
  void Stop();

  // Changes dropped because the queue was full.
  uint64_t Dropped() const;
  // Nothing queued and nothing being sent.
  bool Idle() const;

 private:
  enum class Op { kWrite, kDelete };
  struct Entry {
    std::string path;
    Op op;
  };
  void enqueue(const std::string& path, Op op);
  void run();
  void sendWrite(const std::string& path);
  void sendDelete(const std::string& path);
  void mediaIngest(const std::string& path, const std::string& ext, const std::string& kind);
  // The plugin host's answer to one hook call, made with the sender's context.
  std::string trigger(const char* event, const std::string& body);

  std::shared_ptr<search::SearchHost> host_;
  ExtractStatusFn set_extract_status_;
  std::shared_ptr<foundation::Logger> logger_;
  Options options_;
  // Ends the call in flight at Stop.
  std::pair<Context, CancelFunc> scope_ = WithCancel(Context::Background());

  mutable pelora::Mutex mu_;
  std::condition_variable cv_;
  std::list<Entry> queue_ GUARDED_BY(mu_);
  std::unordered_map<std::string, std::list<Entry>::iterator> by_path_ GUARDED_BY(mu_);
  bool stopped_ GUARDED_BY(mu_) = false;
  bool busy_ GUARDED_BY(mu_) = false;
  uint64_t dropped_ GUARDED_BY(mu_) = 0;
  std::once_flag join_once_;
  std::thread thread_;
};

// Installs the metadata writer's two hooks on `watcher`: IncrementalFTSUpdate / IncrementalFTSDelete of
// `index` (held weakly; a failure is a debug line), then, when `sender` is set, the queueing of the
// change for the plugins. Both hooks always answer Ok.
void InstallFileHooks(indexing::WatcherService& watcher, const std::shared_ptr<indexing::IndexService>& index,
                      std::shared_ptr<FileHookSender> sender, std::shared_ptr<foundation::Logger> logger);

// The extension of a path: from its last "." when no "/" or "\" follows it, case kept; else "".
std::string PathExtension(std::string_view path);

}  // namespace pelora::kernel
