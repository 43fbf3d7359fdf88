// The assistant's retrieval: what "search_files" answers and where the material of the other tools
// comes from. A search runs the knowledge-base stage (the semantic plugin, behind its health probe,
// with a soft and a hard deadline and a cache of recent answers), then the main keyword search, then
// the chunk store, and hands back numbered passages under the fixed header, labelled with the turn's
// citation numbers. The material text of a file is read once per version (office and PDF documents
// through the document cache) and its blocks go to the chunk store for the next search.
//
// Thread use: safe for concurrent use; several turns search at once. A knowledge-base search may
// outlive the call that started it (it fills the cache for the next turn): it holds a token of the
// engine's TaskCounter, and the engine waits for those before it lets this object go.
#pragma once

#include <cstddef>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "assistant/engine_options.h"
#include "assistant/material.h"
#include "assistant/rag_cache.h"
#include "assistant/wiring.h"
#include "foundation/model/chunk.h"
#include "foundation/model/search.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"
#include "runtime/executor.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::assistant {

class Retrieval {
 public:
  // The engine's shared parts: they outlive this object. `executor` runs the knowledge-base searches
  // and the lazy indexing; `life` ends with the engine's Close (no chunk-store write after it).
  Retrieval(std::shared_ptr<foundation::Logger> logger, const AIServiceOptions& options, Clock& clock,
            const Wiring& wiring, TaskCounter& tasks, Executor& executor, Context life);
  Retrieval(const Retrieval&) = delete;
  Retrieval& operator=(const Retrieval&) = delete;

  // The flags of one retrieval call; each call owns its own.
  struct SearchFlags {
    bool floor_filtered = false;
    bool relevance_gate = false;
    std::string health_reason;
  };

  // The retrieval behind "search_files": numbered material under the fixed header, possibly led by
  // signal lines, or a single signal line. Never fails. Labels carry the turn's numbers.
  std::string searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status);
  // The same, with the call's flags handed back (for tests and logs).
  std::string searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status, SearchFlags& flags);

  // The passages of one file for one query and their location ("" when none). Errors: "文件标识为空",
  // the reading errors of materialText.
  Result<std::pair<std::string, std::string>> materialContentWithLocation(const Context& ctx, std::string_view path,
                                                                          std::string_view query,
                                                                          const StatusCallback& status);
  // The whole usable text of a file. Errors: "无法访问文件: ...", "是目录", "无可提取正文", "不是可读的普通文件",
  // "敏感或受保护的路径，不读取", "文档过大 (%d bytes)", "读取失败: ...", ErrNoTextLayer().
  Result<MaterialBody> materialText(const Context& ctx, std::string_view path, const StatusCallback& status);
  // The text of an office or PDF document, cached while the file is unchanged.
  Result<std::string> loadDocumentText(const Context& ctx, const std::string& path, int64_t size, int64_t mod_time_ns,
                                       const StatusCallback& status);
  // The same text as the cache holds it, without a copy.
  Result<std::shared_ptr<const std::string>> loadDocumentShared(const Context& ctx, const std::string& path, int64_t size,
                                                                int64_t mod_time_ns, const StatusCallback& status);
  // The excerpt the read_file tool shows when its plain read fails; nullopt when there is none.
  std::optional<std::string> readLargeDocumentExcerpt(const Context& ctx, std::string_view path,
                                                      const StatusCallback& status);
  // Queues the blocks of `text` for the chunk store (file id = path, source "text"); nobody waits.
  void indexMaterialChunksAsync(const std::string& path, std::string_view text);
  // The chunk store's passages of one file for a query (none when they are all video frames).
  std::vector<MaterialSnippet> fileChunkSnippets(std::string_view path, std::string_view query);

  // The health probe of the semantic plugin: true when it answered healthy in time; `reason` gets the
  // failure reason ("" on success).
  bool isVectorPluginQuickAvailable(std::string& reason);

  // The knowledge-base stage: material already renumbered to the turn and its state
  // (0 material, 1 nothing usable, 2 hard time-out, 3 unavailable, 4 below floor).
  struct KBStage {
    std::string text;
    int state = 1;
  };
  KBStage searchKnowledgeBaseWithTimeout(const Context& ctx, std::string_view query, const StatusCallback& status,
                                         SearchFlags& flags);

  // The relevance gate setting (relevance_gate_score of the hybrid settings) when above 0, else 0.6.
  double relevanceGateThreshold();

  RAGCache& RagCache() { return rag_cache_; }
  MaterialCache& DocumentCache() { return material_cache_; }

 private:
  struct KBResultView {
    std::string text;
    std::vector<foundation::Reference> refs;
    double conf = 0;
    bool unavailable = false;
    bool floor_filtered = false;
    std::string health_reason;
  };
  Status checkMaterialPath(const std::string& path);
  Result<std::string> runLocalReadSkill(const Context& ctx, const std::string& path, const StatusCallback& status);
  Context detachedTurnContext(const Context& ctx, const std::shared_ptr<void>& guard);
  KBResultView retrieveKnowledgeBase(const Context& ctx, std::string_view query, const StatusCallback& status);
  void cacheKBResult(std::string_view query, const std::string& text, const std::vector<foundation::Reference>& refs,
                     bool late);
  std::pair<std::string, std::optional<foundation::SearchResult>> searchLocalFiles(const Context& ctx,
                                                                                   std::string_view query,
                                                                                   const StatusCallback& status,
                                                                                   SearchFlags& flags);
  std::vector<int> rebuildReferencesFromSearchResult(const Context& ctx,
                                                     const std::optional<foundation::SearchResult>& result);
  std::pair<std::string, std::vector<foundation::Reference>> searchChunksAsMaterials(const Context& ctx,
                                                                                    std::string_view query);
  std::string searchFiles(const Context& ctx, std::string_view query, const StatusCallback& status, SearchFlags& flags);

  std::shared_ptr<foundation::Logger> logger_;
  const AIServiceOptions& options_;
  Clock& clock_;
  const Wiring& wiring_;
  TaskCounter& tasks_;
  Executor& executor_;
  const Context life_;
  RAGCache rag_cache_;
  MaterialCache material_cache_;
};

}  // namespace pelora::assistant
