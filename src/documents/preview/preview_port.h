// The two narrow interfaces of the file preview: what the front end's bound PreviewService calls
// (PreviewServicePort), and what the preview needs of the plugin host to show knowledge-base
// documents and notes (KnowledgePreviewSource, which the kernel fills with the plugin manager).
//
// No operation of either interface fails as a call: a preview's every outcome is one PreviewData
// whose `CanPreview` and `Error` tell what happened; a source's hook failures come back inside the
// reply bytes. Implementations are safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

#include "foundation/model/preview.h"
#include "runtime/error.h"

namespace pelora::documents {

class PreviewServicePort {
 public:
  virtual ~PreviewServicePort() = default;

  // True when the path's lower-case extension has a handler; the file is not touched.
  virtual bool CanPreview(const std::string& path) = 0;
  // Whether and how the file can be previewed, from its metadata only. Never empty: a missing file
  // still carries `Name` and `Path`.
  virtual foundation::PreviewInfo GetPreviewInfo(const std::string& path) = 0;
  // The preview of the file, or `Error` ("文件不存在或无法访问: …", "不支持的文件类型",
  // "文件过大（…），最大支持 …", or a renderer's text).
  virtual foundation::PreviewData GetPreviewData(const std::string& path) = 0;
  // A document of a knowledge base: its origin file when that previews richly, else its text as
  // Markdown. "知识库功能未就绪" before the plugin host has booted.
  virtual foundation::PreviewData GetKnowledgePreview(const std::string& kb_id, const std::string& doc_id) = 0;
  // A note of the "notes" window plugin as Markdown. "笔记预览不可用" before the plugin host has booted.
  virtual foundation::PreviewData GetNotePreview(const std::string& note_id) = 0;
};

class KnowledgePreviewSource {
 public:
  virtual ~KnowledgePreviewSource() = default;

  // GETs `path` ("/app/note?id=42") from the running window plugin `plugin_id`'s management endpoint
  // (with its token, 5 s) and answers the JSON body of a 200 reply. Errors: the plugin is unknown,
  // not a window plugin or not running, another status ("unexpected status 404"), transport
  // failures and the time-out.
  virtual Result<std::string> FetchAppPluginJSON(std::string_view plugin_id, std::string_view path) = 0;
  // Whether any plugin has registered the hook `name`.
  virtual bool HasHooks(std::string_view name) = 0;
  // Runs the hook and answers its JSON reply; a failure comes back as a JSON envelope with "error".
  // May take as long as the plugin takes: the caller bounds the wait.
  virtual std::string TriggerHook(std::string_view name, std::string_view body) = 0;
};

}  // namespace pelora::documents
