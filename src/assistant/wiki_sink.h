// Saving an assistant answer as a document of a knowledge base of the semantic-search plugin. The
// sink derives a title, picks the target knowledge base, looks for a near-duplicate (unless the user
// already chose what to do with one), reads the existing document when appending, and writes. Every
// step in the knowledge base is a "rag." hook of the plugin, bounded by its own time limit; listing
// and the duplicate check never fail the sink (no list, no duplicate), only a read or the write do.
//
// Nothing is written before the final write, so a failure leaves the knowledge base unchanged, except
// a write that runs past its limit: the plugin may still complete it after the sink has answered (its
// late reply is dropped and only logged).
//
// Safe for concurrent use: it keeps no state between calls; each hook call runs on a worker of its own
// and owns everything it touches.
#pragma once

#include <functional>
#include <memory>
#include <string>
#include <string_view>

#include "assistant/ports/plugin_host.h"
#include "foundation/model/chunk.h"
#include "foundation/model/wiki_sink.h"
#include "runtime/clock.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora {
class Executor;
}  // namespace pelora

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::assistant {

struct WikiSinkOptions {
  Duration read_limit = seconds(3);    // listing, the duplicate check, reading a document
  Duration write_limit = seconds(60);  // writing the document
  Clock* clock = nullptr;              // the real clock when null
  Executor* executor = nullptr;        // the shared executor when null
};

class WikiSinkService {
 public:
  // `provider` answers the plugin host, or null while there is none; `logger` may be null.
  WikiSinkService(std::function<std::shared_ptr<PluginHost>()> provider, std::shared_ptr<foundation::Logger> logger,
                  WikiSinkOptions options = {});

  // Status "created", "updated", "conflict" (with the duplicate in Existing, nothing written) or
  // "need_kb" (no knowledge base, nothing written). Errors: "AI 回复内容为空，无法沉淀",
  // "墨渊阁未运行，暂时无法写入知识库", "缺少目标文档 ID，无法覆盖或追加", "墨渊阁未注册 %s 能力",
  // "知识库返回空响应", "知识库响应超时（%s）", "解析原文档内容失败: ...", "解析知识库写入结果失败: ...",
  // or the plugin's own "error" text.
  Result<foundation::WikiSinkResult> Sink(const Context& ctx, std::string_view title, std::string_view content,
                                          std::string_view kb_id, std::string_view mode, std::string_view doc_id);

 private:
  struct KB {
    std::string id;
    std::string name;
  };
  Result<std::string> callHook(const Context& ctx, const std::shared_ptr<PluginHost>& pm, std::string_view hook,
                               std::string body, Duration limit);
  std::vector<KB> listKnowledgeBases(const Context& ctx, const std::shared_ptr<PluginHost>& pm);
  KB pickKnowledgeBase(const Context& ctx, const std::shared_ptr<PluginHost>& pm, const std::string& kb_id);
  std::optional<foundation::WikiSinkDuplicate> findDuplicate(const Context& ctx, const std::shared_ptr<PluginHost>& pm,
                                                             const std::string& title, const std::string& content);
  Result<std::string> readDocument(const Context& ctx, const std::shared_ptr<PluginHost>& pm, const std::string& kb_id,
                                   const std::string& doc_id);
  Result<std::string> writeDocument(const Context& ctx, const std::shared_ptr<PluginHost>& pm,
                                    const std::string& kb_id, const std::string& doc_id, const std::string& title,
                                    const std::string& content);
  Clock& clock() const { return options_.clock ? *options_.clock : RealClock(); }

  std::function<std::shared_ptr<PluginHost>()> provider_;
  std::shared_ptr<foundation::Logger> logger_;
  WikiSinkOptions options_;
};

// The title of a saved answer: the given title cut to 30 characters, else the first line of the
// answer outside code blocks that keeps a letter or digit once its markers and fillers are gone,
// cut likewise, else "Wiki_YYYYMMDD_HHMM" in local time.
std::string DeriveWikiTitle(std::string_view title, std::string_view content, WallTime now);
// Trimmed; at most `n` characters, a longer text cut to its first n, trimmed again, and "…" added.
std::string TruncateRunes(std::string_view text, size_t n);
// The title of an existing passage's document: "doc_title", "title", the file name of "source_file"
// without its extension, else "已有笔记".
std::string WikiChunkTitle(const foundation::Chunk& chunk);

}  // namespace pelora::assistant
