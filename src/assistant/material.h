// The material text of one file for one query: the passages the assistant hands the model. The
// chunk store is asked first; otherwise the file's text is read (office and PDF documents through the
// budgeted extraction with a small cache and the local "office_read" skill as a second try, other
// files whole or, when large, their first 1 MiB), queued for indexing into the chunk store, and the
// blocks of 500 characters that hold most of the query's keywords are chosen.
//
// The pure helpers here are safe for concurrent use; MaterialCache locks itself.
#pragma once

#include <cstdint>
#include <list>
#include <map>
#include <memory>
#include <mutex>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/safe_paths.h"  // hitsSensitivePath
#include "foundation/model/chunk.h"
#include "runtime/error.h"
#include "runtime/mutex.h"

namespace pelora::assistant {

// One passage taken from the chunk store.
struct MaterialSnippet {
  std::string text;  // trimmed
  int64_t page_num = 0;
  int64_t start_ms = 0;
  int64_t end_ms = 0;
  std::string source;  // "frame" marks the text of a video frame

  bool operator==(const MaterialSnippet&) const = default;
};

// Handed to the model instead of text when a document has no text layer.
inline constexpr std::string_view kNoTextMessage =
    "（本文档未能提取到文字内容，可能是扫描件/图片型 PDF、加密或损坏文档。可先在墨渊阁完成该文档的向量化（启用 OCR），再换用语义问答获取内容。）";

// "document has no extractable text layer"; compared by identity through wrapping.
const Error& ErrNoTextLayer();

// The hits whose trimmed text is not empty, as snippets.
std::vector<MaterialSnippet> chunkHitsToSnippets(const std::vector<foundation::ChunkHit>& hits);
// Each frame is merged ("<frame> / <text>") into the first earlier non-frame snippet whose start lies
// within 30 s of its own; otherwise kept as it is.
std::vector<MaterialSnippet> mergeMediaSnippets(const std::vector<MaterialSnippet>& snippets);
// True when every snippet is a video frame (also for none).
bool onlyFrameSnippets(const std::vector<MaterialSnippet>& snippets);
// "第 %d 页", a clock text or range, or "".
std::string snippetLocation(const MaterialSnippet& s);
// One snippet: its text and location. Several: "〔location〕text" (or the text) joined by "\n…\n", no
// location. None: empty.
std::pair<std::string, std::string> renderMaterialSnippets(const std::vector<MaterialSnippet>& snippets);

// Blocks of at most `limit` characters (500 when 0 or less): lines are trimmed, a blank line ends a
// block, a line longer than the limit is cut into blocks of exactly the limit, other lines join with
// one line feed while they fit.
std::vector<std::string> splitMaterialBlocks(std::string_view text, int limit);
// Up to three blocks holding most of the query's keywords, in text order, joined by "\n…\n"; the whole
// text when it forms fewer than 2 blocks; the first block when none holds a keyword.
std::string selectRelevantSnippets(std::string_view text, std::string_view query);

// One read of at most `n` bytes from the start of the file, without a trailing partial character.
// Errors: "读取失败: ...".
Result<std::string> readHeadWindow(const std::string& path, size_t n);


// A file's usable text: `text` lies within the string `owner` keeps alive (a cached document's text
// is handed out without a copy).
struct MaterialBody {
  std::shared_ptr<const std::string> owner;
  std::string_view text;
};

// The document text cache: entries valid while the file's size and modification time are unchanged;
// after a store, entries are evicted from the least recently used end while `max_entries` or more
// remain or their texts exceed `max_bytes`, as long as at least 2 remain. Safe for concurrent use.
class MaterialCache {
 public:
  explicit MaterialCache(size_t max_entries = 5, size_t max_bytes = 64u << 20)
      : max_entries_(max_entries), max_bytes_(max_bytes) {}
  // The stored text itself, shared: a document's text runs to megabytes, and a copy of it at every
  // read would cost more than the rest of a cached read. Null on a miss.
  std::shared_ptr<const std::string> Get(const std::string& path, int64_t size, int64_t mod_time_ns);
  // Returns the stored text; null when `text` is blank and nothing was stored.
  std::shared_ptr<const std::string> Put(const std::string& path, std::string text, int64_t size, int64_t mod_time_ns);
  size_t TotalBytes() const;
  size_t Size() const;

  // The cache key: the path with redundant separators and dot elements removed (letter case kept:
  // names are case-sensitive here).
  static std::string Key(const std::string& path);

 private:
  struct Entry {
    std::shared_ptr<const std::string> text;
    int64_t size = 0;
    int64_t mod_time_ns = 0;
    std::list<std::string>::iterator pos;
  };
  size_t max_entries_;
  size_t max_bytes_;
  mutable pelora::Mutex mu_;
  std::map<std::string, Entry> entries_ GUARDED_BY(mu_);
  std::list<std::string> lru_ GUARDED_BY(mu_);  // least recently used first
  size_t total_ GUARDED_BY(mu_) = 0;
};

}  // namespace pelora::assistant
