/*
 * Turns a path into preview data by checking the file's metadata, choosing a handler by extension,
 * comparing the size with that handler's limits and only then running its renderer. Knowledge-base
 * documents go the same way when their original file can be shown richly, and otherwise fall back
 * to text fetched through a hook and shown as Markdown; notes go straight to Markdown. Failures
 * come back as an error text inside the preview data. The source pointer is the only state that
 * changes after construction: callers copy it out under the lock and use the copy with the lock
 * released.
 */
#include "documents/preview/preview_service.h"

#include <sys/stat.h>

#include <cerrno>
#include <cstring>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "documents/preview/preview_registry.h"
#include "foundation/http/client.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/race.h"
#include "runtime/text.h"

namespace pelora::documents {

using text::TrimSpace;

using foundation::PreviewData;
using foundation::PreviewInfo;

namespace {

// The most of a failure's text that reaches the pane or one log line.
constexpr size_t kMaxPreviewErrorBytes = 1024;

// The file's metadata, following links. Anything but a regular file is refused here: reading a
// FIFO waits for a writer for ever and /dev/zero never ends, so neither may reach a renderer.
Result<int64_t> regularFileSize(const std::string& path) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) return Failf("stat {}: {}", path, std::strerror(errno));
  // stat also succeeds on a directory, so this test is what turns one away.
  if (!S_ISREG(st.st_mode)) return Failf("stat {}: 不是普通文件", path);
  return static_cast<int64_t>(st.st_size);
}

std::string trimmed(std::string_view s) { return std::string(TrimSpace(s)); }

// A missing key, a null and a value of another type all read as "", so callers cannot tell them
// apart. Where the type matters it has to be checked beforehand, as GetNotePreview does.
std::string stringField(const nlohmann::json& obj, const char* key) {
  auto it = obj.find(key);
  return it != obj.end() && it->is_string() ? it->get<std::string>() : std::string();
}

// The reply as an object; a reply that is not one fails as a parse failure.
Result<nlohmann::json> parseObject(const std::string& reply) {
  auto j = json::Parse(reply);
  if (!j) return Fail(j.error());
  // An array or a bare string is valid JSON, but every later field lookup on it would come back
  // empty and hide the bad reply.
  if (!j->is_object()) return Fail("invalid reply: not a JSON object");
  return std::move(*j);
}

// The last element of a path, "" for ".", "\" and "/" as well.
std::string lastElement(std::string_view p) {
  // "docs/a.pdf" gives "a.pdf"; "docs/" gives "" because nothing follows the last separator; "."
  // holds no separator and comes back unchanged, which is why the caller tests for it.
  const size_t at = p.find_last_of("/\\");
  std::string_view base = at == std::string_view::npos ? p : p.substr(at + 1);
  return std::string(base);
}

// "docs/a.md" gives "docs", "/a.md" keeps the root as "/", and a bare "a.md" gives ".".
std::string parentDir(std::string_view p) {
  const size_t at = p.find_last_of("/\\");
  if (at == std::string_view::npos) return ".";
  if (at == 0) return std::string(p.substr(0, 1));
  return std::string(p.substr(0, at));
}

// The categories for which a knowledge-base document is shown from its original file. Any other
// category, plain text included, is shown from the content the knowledge base returns.
bool isRichPreviewCategory(std::string_view c) {
  return c == "pdf" || c == "adobe" || c == "image" || c == "office" || c == "mindmap";
}

}  // namespace

// One entry of the "documents" reply. A member the reply lacks is an empty string here.
struct PreviewService::KnowledgeDoc {
  std::string id;
  std::string source_path;
  std::string file_name;
  std::string file_type;
  std::string origin_path;
};

std::shared_ptr<PreviewService> PreviewService::NewPreviewService(std::shared_ptr<foundation::Logger> logger,
                                                                  PreviewServiceOptions options) {
  return std::make_shared<PreviewService>(std::move(logger), options);
}

PreviewService::PreviewService(std::shared_ptr<foundation::Logger> logger, PreviewServiceOptions options)
    : logger_(std::move(logger)), options_(options) {
  (void)previewRegistry();  // complete before the first call, so a faulty table stops the start
}

void PreviewService::Warn(const std::string& line) const {
  if (logger_) logger_->Warn(text::Excerpt(line, kMaxPreviewErrorBytes));
}

// A call already running keeps the source it copied out; the new one is seen from the next
// source() on.
void PreviewService::SetKnowledgePreviewSource(std::shared_ptr<KnowledgePreviewSource> source) {
  pelora::MutexLock lk(mu_);
  source_ = std::move(source);
}

// Returns an owning copy, so the source stays alive for the caller even if it is replaced or
// cleared meanwhile.
std::shared_ptr<KnowledgePreviewSource> PreviewService::source() const {
  pelora::MutexLock lk(mu_);
  return source_;
}

// Judges by the extension alone: the file may be missing or too large, and GetPreviewData can
// still refuse it.
bool PreviewService::CanPreview(const std::string& path) { return lookupPreview(path) != nullptr; }

// Fills in as much as it can and stops early without an error text: a file that cannot be examined
// leaves only path and name, an unknown extension adds size and type.
PreviewInfo PreviewService::GetPreviewInfo(const std::string& path) {
  PreviewInfo info;
  info.Path = path;
  info.Name = previewBaseName(path);
  auto size = regularFileSize(path);
  if (!size) return info;
  info.Size = *size;
  info.FileType = previewExt(path);
  const PreviewHandler* h = lookupPreview(path);
  if (!h) return info;
  info.Category = h->category;
  info.MimeType = h->mime(info.FileType);
  // Matches the refusal test in GetPreviewData, so a file that can only be shown in part still
  // counts as previewable.
  info.CanPreview = info.Size <= std::max(h->max_full, h->max_partial);
  return info;
}

// Reports every refusal in data.Error. A file that cannot be examined is also logged here, while
// an unsupported type or an excessive size is not.
PreviewData PreviewService::GetPreviewData(const std::string& path) {
  PreviewData data;
  data.Name = previewBaseName(path);
  auto size = regularFileSize(path);
  if (!size) {
    Warn(fmt::format("[Preview] 文件不存在或无法访问: {}, err: {}", path, size.error().Text()));
    data.Error = fmt::format("文件不存在或无法访问: {}", size.error().Text());
    return data;
  }
  data.Size = *size;
  const PreviewHandler* h = lookupPreview(path);
  if (!h) {
    data.Error = "不支持的文件类型";
    return data;
  }
  data.Category = h->category;
  data.MimeType = h->mime(previewExt(path));
  // With limits of 2 MiB full and 10 MiB partial, a 1 MiB file is rendered whole, an 8 MiB file in
  // part, and a 12 MiB file is refused with 10.0MB as the quoted limit. With a partial limit of 0,
  // a 3 MiB file is refused and 2.0MB is quoted.
  if (data.Size > h->max_full && (h->max_partial == 0 || data.Size > h->max_partial)) {
    const int64_t limit = h->max_partial > 0 ? h->max_partial : h->max_full;
    data.Error = fmt::format("文件过大（{}），最大支持 {}", formatSize(data.Size), formatSize(limit));
    return data;
  }
  const bool partial = data.Size > h->max_full;
  // The size above was taken before the renderer opens the file, which may have grown since, so
  // the renderer gets a read limit of its own.
  RenderEnv env{this, std::max(h->max_full, h->max_partial)};
  data = h->render(env, path, std::move(data), partial);
  // A renderer's failure may quote the file (a parser echoing the text it choked on): the pane and
  // the log get a bounded excerpt of it.
  if (data.Error.size() > kMaxPreviewErrorBytes) data.Error = text::Excerpt(data.Error, kMaxPreviewErrorBytes);
  return data;
}

// ---- knowledge-base documents and notes ----

Result<std::string> PreviewService::triggerHook(const std::string& name, const std::string& body) {
  // One copy serves both the hook check and the call, so a source replaced in between cannot split
  // them over two objects.
  auto src = source();
  if (!src || !src->HasHooks(name)) return Fail("墨渊阁未运行，无法读取知识库");
  Clock& clock = options_.clock ? *options_.clock : RealClock();
  Executor& executor = options_.executor ? *options_.executor : SharedExecutor();
  // The worker owns the source and its arguments: it may outlive this call.
  auto reply = RaceWithDeadline<std::string>(
      Context::Background(), options_.hook_budget,
      [src, name, body](const Context&) { return src->TriggerHook(name, body); }, clock, executor);
  if (!reply) {
    // Only the expired budget gets a message of its own; any other error is passed on unchanged.
    if (Is(reply.error(), ContextDeadlineExceeded())) return Fail("知识库响应超时");
    return Fail(reply.error());
  }
  if (reply->empty()) return Fail("知识库无响应");
  return std::move(*reply);
}

// Fetches the whole document list of the knowledge base and searches it in order; the first entry
// with a matching id wins.
Result<PreviewService::KnowledgeDoc> PreviewService::knowledgeDoc(const std::string& kb_id,
                                                                  const std::string& doc_id) {
  nlohmann::ordered_json req = {{"kb_id", kb_id}};
  auto reply = triggerHook("rag.get_documents", json::Dump(req));
  if (!reply) return Fail(reply.error());
  auto j = parseObject(*reply);
  if (!j) return Fail(j.error());
  // Stands in for a missing or null list. It must outlive docs, which is a reference to either
  // this or the reply's own array.
  const nlohmann::json empty = nlohmann::json::array();
  auto docs_it = j->find("documents");
  const nlohmann::json& docs = docs_it != j->end() && docs_it->is_array() ? *docs_it : empty;
  if (docs_it != j->end() && !docs_it->is_array() && !docs_it->is_null()) {
    return Fail("invalid reply: \"documents\" is not a list");
  }
  const std::string error = stringField(*j, "error");
  // An error that arrives together with documents is ignored, and the search goes on over what was
  // delivered.
  if (!error.empty() && docs.empty()) return Fail(error);
  for (const auto& d : docs) {
    if (!d.is_object() || stringField(d, "id") != doc_id) continue;
    return KnowledgeDoc{stringField(d, "id"), stringField(d, "source_path"), stringField(d, "file_name"),
                        stringField(d, "file_type"), stringField(d, "origin_path")};
  }
  return Failf("文档不存在: {}", doc_id);
}

Result<std::string> PreviewService::knowledgeContent(const std::string& kb_id, const std::string& doc_id) {
  nlohmann::ordered_json req = {{"doc_id", doc_id}, {"kb_id", kb_id}};
  auto reply = triggerHook("rag.get_document_content", json::Dump(req));
  if (!reply) return Fail(reply.error());
  auto j = parseObject(*reply);
  if (!j) return Fail(j.error());
  std::string content = stringField(*j, "content");
  // Content of nothing but spaces is returned from here too, without a look at the error members;
  // the caller tests for blank text.
  if (!content.empty()) return content;
  // "error" is tried before "message", and blank values are passed over. If neither says anything,
  // the result is a successful empty string, which GetKnowledgePreview reports as an empty
  // document.
  for (const char* key : {"error", "message"}) {
    std::string v = stringField(*j, key);
    if (!TrimSpace(v).empty()) return Fail(v);
  }
  return std::string();
}

PreviewData PreviewService::GetKnowledgePreview(const std::string& kb_id, const std::string& doc_id) {
  // Gives the "not ready" answer before any hook runs. triggerHook checks again, since the source
  // may be cleared between the calls.
  if (!source()) return previewErrorData("知识库功能未就绪");
  auto doc = knowledgeDoc(kb_id, doc_id);
  if (!doc) return previewErrorData(fmt::format("读取知识库文档失败: {}", doc.error().Text()));

  // The title: the file name, else the base name (less its extension) of the origin or source path.
  std::string title = trimmed(doc->file_name);
  if (title.empty()) {
    for (const std::string& p : {trimmed(doc->origin_path), trimmed(doc->source_path)}) {
      std::string base = lastElement(p);
      if (base.empty() || base == "." || base == "\\") continue;
      // Only the last extension is cut: "docs/report.final.pdf" gives the title "report.final".
      if (const size_t dot = base.rfind('.'); dot != std::string::npos) base.resize(dot);
      title = base;
      break;
    }
  }
  if (title.empty()) title = "知识库文档";

  std::string origin = trimmed(doc->origin_path);
  if (origin.empty()) origin = trimmed(doc->source_path);
  if (!origin.empty()) {
    // Asked first because GetPreviewInfo logs nothing: a missing original then leads quietly to
    // the text fallback instead of a warning from GetPreviewData.
    PreviewInfo info = GetPreviewInfo(origin);
    if (info.CanPreview && isRichPreviewCategory(info.Category)) {
      PreviewData data = GetPreviewData(origin);
      // If rendering fails, its error is dropped and the document is shown from its text content
      // below.
      if (data.CanPreview) {
        data.Name = title;
        return data;
      }
    }
  }

  auto content = knowledgeContent(kb_id, doc_id);
  if (!content) return previewErrorData(fmt::format("读取文档正文失败: {}", content.error().Text()));
  if (TrimSpace(*content).empty()) return previewErrorData("文档正文为空");

  // A manual document's images lie beside its origin; any other's beside the plugin's copy.
  const std::string media_base = trimmed(doc->file_type == "manual" ? doc->origin_path : doc->source_path);
  std::string media_dir;
  if (!media_base.empty()) {
    media_dir = parentDir(media_base);
    // A bare file name has no folder worth passing on, so "a.md" yields an empty directory while
    // "docs/a.md" yields "docs".
    if (media_dir == "." || media_dir == "\\") media_dir.clear();
  }
  return markdownPreviewData(title, *content, media_dir);
}

// Every failure after the source check gives the same message, whether the fetch failed, the reply
// was not an object or a member had the wrong type. Unlike a knowledge-base document, a note with
// empty content is still shown.
PreviewData PreviewService::GetNotePreview(const std::string& note_id) {
  auto src = source();
  if (!src) return previewErrorData("笔记预览不可用");
  // Escaping keeps an id with a space or "&" inside the single query value.
  const std::string path = "/app/note?id=" + foundation::QueryEscape(TrimSpace(note_id));
  const std::string failed = "笔记插件未运行或笔记不存在，无法预览";
  auto body = src->FetchAppPluginJSON("notes", path);
  if (!body) return previewErrorData(failed);
  auto j = parseObject(*body);
  if (!j) return previewErrorData(failed);
  // stringField would turn a number into "", so wrong types are caught here first. Missing and
  // null members pass: the title then gets its default and the content is empty.
  for (const char* key : {"id", "title", "content", "updated_at"}) {
    auto it = j->find(key);
    if (it != j->end() && !it->is_string() && !it->is_null()) return previewErrorData(failed);
  }
  std::string title = trimmed(stringField(*j, "title"));
  if (title.empty()) title = "未命名笔记";
  return markdownPreviewData(title, stringField(*j, "content"), "");
}

}  // namespace pelora::documents
