// The assistant's retrieval: the knowledge-base stage with its deadlines and cache, the main keyword
// search, the fallback over the chunk store and the plugin's vector search, and the material text of
// the files they pick.
#include "assistant/retrieval.h"

#include <sys/stat.h>

#include <algorithm>
#include <condition_variable>
#include <filesystem>
#include <fstream>
#include <iterator>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/citations.h"
#include "assistant/ports/plugin_host.h"
#include "assistant/relevance.h"
#include "assistant/skills/skill.h"
#include "assistant/tool_runner.h"
#include "assistant/turn_values.h"
#include "documents/extract/extract.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/preview.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/mutex.h"
#include "runtime/race.h"
#include "runtime/text.h"
#include "search/execution/search/semantic_searcher.h"
#include "search/execution/search/chunk_id.h"
#include "search/service/search_service.h"
#include "search/service/search_service_port.h"
#include "storage/fts/chunk_ports.h"
#include "storage/service/config_service_port.h"

namespace pelora::assistant {

namespace fs = std::filesystem;
using njson = nlohmann::json;

namespace {

// This text and the bracketed signals below become part of the string handed back to the model, so
// their wording steers its answer. kMaterialHeader opens each block of numbered sources.
constexpr std::string_view kMaterialHeader = "【参考素材｜自行判断取舍，无关内容直接忽略；不要向用户描述检索过程】";
constexpr std::string_view kNoTextNote = "（未能提取正文，仅提供路径；请勿再调用 read_file 读取该文件）";
constexpr std::string_view kDegradedPrefix =
    "[⚠️注意：语义向量检索未在时限内完成，当前为关键词粗排结果，覆盖不完整。请勿频繁更换同义词反复重试（最多再检索 1 次）；请基于当前结果直接作答，必要时说明结果可能不完整。]";
constexpr std::string_view kFallbackSignal =
    "[RETRIEVAL_FALLBACK] 本地语义检索当前不可用；以下结果来自关键词匹配，可能不完整。请先明确告知用户「以下结果来自关键词匹配」，再基于这些素材作答，不得编造未出现的文件名或路径。";
constexpr std::string_view kUnavailableSignal =
    "[RETRIEVAL_UNAVAILABLE] 本地检索服务暂时不可用；可按通用知识作答，但必须如实说明未检索到本地资料，不得编造文件名或路径。";
constexpr std::string_view kBelowFloorSignal =
    "[BELOW_CITATION_FLOOR] 检索到的本地内容相关度均低于引用阈值，不足以为据；请忽略这些素材，直接使用你自己的通用知识回答，不要强行生搬硬套，也不要编造来源或声称解析了本地文档。";
constexpr std::string_view kWeakMatchSignal =
    "[WEAK_LOCAL_MATCH] 本地知识库未找到强相关内容（最高相似度低于阈值）；请忽略任何低分参考素材，直接使用你自己的通用知识回答，不要强行把无关素材与问题拼在一起，也不要编造本地文件来源。";
constexpr std::string_view kNoMatchSignal = "[NO_LOCAL_MATCH] 本地无匹配素材；直接按通用知识作答，不要提及检索失败，也不要编造来源。";
constexpr std::string_view kAsyncSignal =
    "[RETRIEVAL_ASYNC] 以下结果来自上一轮检索的异步补入（非本轮实时结果），如与用户当前问题相关再使用；如需最新资料请重新检索。";

// Outcomes of the knowledge-base stage. searchForTool uses them to choose between plain results,
// degraded results and the final signal. The hard timeout also stands for a task the executor
// refused to queue.
constexpr int kStateOK = 0, kStateNoMatch = 1, kStateHardTimeout = 2, kStateUnavailable = 3, kStateBelowFloor = 4;

// What rag_cache_ holds for a query. Text still carries its local source labels, because the
// numbers differ from turn to turn and are put in when the entry is read. Async marks a result
// that came after its own turn had stopped waiting.
struct RagCacheValue {
  std::string Text;
  std::vector<foundation::Reference> Refs;
  bool Async = false;
};

// Cuts by code points, so a multi-byte character is never split. A title of 61 characters becomes
// its first 60 plus the ellipsis.
std::string truncateMaterialTitle(std::string_view title) {
  const std::u32string r = text::DecodeUtf8(title);
  if (r.size() <= 60) return std::string(title);
  return text::EncodeUtf8(std::u32string_view(r).substr(0, 60)) + "…";
}

std::string baseName(std::string_view p) {
  const size_t cut = p.find_last_of("/\\");
  return std::string(cut == std::string_view::npos ? p : p.substr(cut + 1));
}

std::string materialTitle(std::string_view title, std::string_view path) {
  std::string t(text::TrimSpace(title));
  const std::string_view p = text::TrimSpace(path);
  // A title that merely repeats the path is replaced by the file name. A path ending in a
  // separator has an empty file name and so falls through to the placeholder title below.
  if (t.empty() || t == p) t = baseName(p);
  if (t.empty() || t == "." || t == "\\") t = "未命名资料";
  return truncateMaterialTitle(t);
}

// The number n is local to the text being built and starts at 1. Callers later pass the whole text
// through remapSourceLabels, so the label format here and the one expected there must stay in
// step.
void appendMaterialEntry(std::string& b, int n, std::string_view title, std::string_view path, std::string_view location,
                         std::string_view content) {
  b += fmt::format("[来源{}] 《{}》", n, materialTitle(title, path));
  if (!location.empty()) b += fmt::format(" {}", location);
  b += "\n";
  if (const std::string_view p = text::TrimSpace(path); !p.empty()) b += fmt::format("路径：{}\n", p);
  b.append(content);
  b += "\n\n";
}

std::string fallbackSignalFor(std::string_view reason) {
  if (text::TrimSpace(reason).empty()) return std::string(kFallbackSignal);
  return fmt::format("{}（不可用原因：{}）", kFallbackSignal, reason);
}

// Warns the model when scored evidence is thin: fewer than three distinct sources or references,
// and a best score under 0.55. Two references to one file with scores 0.5 and 0.4 count as 1 file
// and 2 snippets with a top of 0.50, so the signal is written. No references at all give no
// signal.
std::string sparseLocalMatchSignalFor(const std::vector<foundation::Reference>& refs) {
  if (refs.empty()) return "";
  std::vector<std::string> keys;
  double top = 0;
  for (const auto& r : refs) {
    // A reference without a source file is told apart by its chunk id. One that has neither adds
    // no source but still counts in refs.size().
    const std::string key = !r.SourceFile.empty() ? r.SourceFile : r.ChunkID;
    if (!key.empty() && std::find(keys.begin(), keys.end(), key) == keys.end()) keys.push_back(key);
    top = std::max(top, r.Score);
  }
  if ((keys.size() < 3 || refs.size() < 3) && top < 0.55) {
    return fmt::format(
        "[SPARSE_LOCAL_MATCH] 本轮本地素材稀疏（来自 {} 个文件、{} 条片段，最高相关度 {:.2f}）；请严格区分「本地资料」与「通用知识」：只把素材中明确出现的事实当作本地依据，缺失的细节明确写「本地资料未覆盖」，可用通用知识补充但必须标注（通用建议），不得把通用知识写成对本地文件的描述，也不得编造型号参数、接口协议或实现细节。",
        keys.size(), refs.size(), top);
  }
  return "";
}

// Recognises a chunk that carries no real text: its content is blank or just the file's own name.
// retrieveKnowledgeBase then reads the file's material instead.
bool isMainIndexPlaceholderChunk(const foundation::Chunk& c) {
  const std::string_view content = text::TrimSpace(c.Content);
  if (content.empty()) return true;
  const std::string_view src = text::TrimSpace(c.Metadata.SourceFile);
  if (src.empty()) return false;
  return content == baseName(src);
}

bool isDegradedSearchResult(const std::optional<foundation::SearchResult>& r) {
  if (!r) return false;
  if (r->Timeout) return true;
  // The search service reports a skipped or unfinished semantic part only as text in HybridInfo,
  // so these phrases must match its wording exactly.
  for (std::string_view s : {"语义搜索进行中", "语义降级", "语义搜索不可用"}) {
    if (r->HybridInfo.find(s) != std::string::npos) return true;
  }
  return false;
}

// The file's size and modification time in nanoseconds (symbolic links followed).
struct FileFacts {
  bool is_dir = false;
  bool is_regular = false;
  int64_t size = 0;
  int64_t mod_time_ns = 0;
};
std::optional<FileFacts> statFile(const std::string& path, std::string& why) {
  struct stat st {};
  if (::stat(path.c_str(), &st) != 0) {
    why = std::strerror(errno);
    return std::nullopt;
  }
  FileFacts f;
  f.is_dir = S_ISDIR(st.st_mode);
  f.is_regular = S_ISREG(st.st_mode);
  f.size = static_cast<int64_t>(st.st_size);
  // Seconds are widened to 64 bits before the multiplication. The nanosecond value and the size
  // together tell the document cache whether a file has changed.
  f.mod_time_ns = static_cast<int64_t>(st.st_mtim.tv_sec) * 1'000'000'000 + st.st_mtim.tv_nsec;
  return f;
}

std::string extensionOf(std::string_view path) {
  const size_t slash = path.find_last_of("/\\");
  const size_t dot = path.find_last_of('.');
  // A dot before the last separator belongs to a folder: "/a.b/notes" has no extension. The dot is
  // part of the result, and letter case is kept.
  if (dot == std::string_view::npos || (slash != std::string_view::npos && dot < slash)) return "";
  return std::string(path.substr(dot));
}

// Confidence for a list of references, capped at 1. Unscored entries count as 0 and pull it down,
// unlike the mean in retrieveKnowledgeBase, which leaves them out.
double meanScore(const std::vector<foundation::Reference>& refs) {
  if (refs.empty()) return 0;
  double sum = 0;
  for (const auto& r : refs) sum += r.Score;
  return std::min(1.0, sum / static_cast<double>(refs.size()));
}

// A status callback that can be switched off: late tasks keep calling it after the turn went on,
// and must then reach nothing of the turn.
struct GuardedStatus {
  Mutex mu;  // held while a callback runs, so that none runs once Off returns
  bool on GUARDED_BY(mu) = true;
  StatusCallback status;     // set before the guard is shared
  SkillStatusHandler skill;  // set before the guard is shared
  // Takes the mutex that callbacks hold while they run, so it waits for one in progress.
  void Off() {
    MutexLock lk(mu);
    on = false;
  }
};

}  // namespace

Retrieval::Retrieval(std::shared_ptr<foundation::Logger> logger, const AIServiceOptions& options, Clock& clock,
                     const Wiring& wiring, TaskCounter& tasks, Executor& executor, Context life)
    : logger_(std::move(logger)),
      options_(options),
      clock_(clock),
      wiring_(wiring),
      tasks_(tasks),
      executor_(executor),
      life_(std::move(life)),
      rag_cache_(options.retrieval.rag_cache_entries, options.retrieval.rag_cache_ttl, clock),
      material_cache_(options.retrieval.doc_cache_entries, options.retrieval.doc_cache_bytes) {}

// Reads the gate from the current wiring on each call, so a changed setting takes effect with the
// next search. A missing configuration service or a value of 0 or less gives the default.
double Retrieval::relevanceGateThreshold() {
  auto c = wiring_.Snapshot();
  if (!c.config) return kDefaultRelevanceGate;
  const double v = c.config->GetHybridConfig().RelevanceGateScore;
  return v > 0 ? v : kDefaultRelevanceGate;
}

// ---------------------------------------------------------------- material text of a file

std::vector<MaterialSnippet> Retrieval::fileChunkSnippets(std::string_view path, std::string_view query) {
  // Asks the chunk store for at most 3 hits within this one file. An empty result tells
  // materialContentWithLocation to read the file instead; that covers a missing store, a failed
  // search and hits that are only video frames.
  std::shared_ptr<storage::ChunkReader> chunks = wiring_.Snapshot().chunks;
  if (!chunks || text::TrimSpace(query).empty()) return {};
  auto hits = chunks->SearchChunksInFile(path, query, 3);
  if (!hits || hits->empty()) return {};
  auto snippets = mergeMediaSnippets(chunkHitsToSnippets(*hits));
  if (onlyFrameSnippets(snippets)) return {};
  return snippets;
}

Status Retrieval::checkMaterialPath(const std::string& path) {
  // A path the executor would refuse is never read for the model either: the main index or a plugin
  // may name a key file, a protected folder or the program's own stores.
  if (hitsSensitivePath(path)) return Fail("敏感或受保护的路径，不读取");
  std::error_code ec;
  // The path is tested a second time after links and ".." are resolved, so a harmless name that
  // leads to a protected place is refused as well.
  const fs::path resolved = fs::weakly_canonical(path, ec);
  if (!ec && hitsSensitivePath(resolved.string())) return Fail("敏感或受保护的路径，不读取");
  if (!options_.retrieval.data_root.empty() && !ec) {
    const fs::path root = fs::weakly_canonical(options_.retrieval.data_root, ec);
    if (!ec) {
      // A relative path that starts with ".." lies outside the data root. With the root "/data",
      // "/data/index.db" gives "index.db" and is refused, while "/home/a.txt" gives
      // "../home/a.txt" and passes.
      auto rel = resolved.lexically_relative(root);
      if (!rel.empty() && *rel.begin() != "..") return Fail("敏感或受保护的路径，不读取");
    }
  }
  return Ok();
}

// Returns the trimmed body of a file as a view together with the string that owns it. Office
// documents go through the shared document cache; other files are read afresh. The tests on file
// type and path come before any read, and a body that is blank or just the binary marker is a
// failure.
Result<MaterialBody> Retrieval::materialText(const Context& ctx, std::string_view path_in, const StatusCallback& status) {
  const std::string path(path_in);
  std::string why;
  auto facts = statFile(path, why);
  if (!facts) return Fail(Error::WithCause("无法访问文件: " + why, Error::New(why)));
  if (facts->is_dir) return Fail("是目录");
  // A FIFO or a device named by a hit would hang the turn or read without end.
  if (!facts->is_regular) return Fail("不是可读的普通文件");
  TRY(checkMaterialPath(path));
  if (documents::IsOfficeDocExt(extensionOf(path))) {
    auto doc = TRY(loadDocumentShared(ctx, path, facts->size, facts->mod_time_ns, status));
    const std::string_view t = text::TrimSpace(*doc);
    if (t.empty() || text::HasPrefix(t, "[二进制文件")) return Fail("无可提取正文");
    // The view points into the string that doc owns. Moving the shared pointer leaves that string
    // where it is, so the view stays valid.
    return MaterialBody{std::move(doc), t};
  }
  std::string body;
  if (facts->size <= kReadFileMaxBytes) {
    // The whole small file: the read_file excerpt would hide everything past its first 3,000 bytes
    // from block choice and from the chunk store.
    std::ifstream in(path, std::ios::binary);
    if (!in) return Failf("读取失败: {}", std::strerror(errno));
    body.assign(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
    // The marker is written here only to be caught by the prefix test below, which turns invalid
    // UTF-8 into the same failure as a file without text.
    if (!text::IsValidUtf8(body)) body = "[二进制文件，无法读取文本内容]";
  } else {
    body = TRY(readHeadWindow(path, options_.retrieval.head_window));
  }
  const std::string_view t = text::TrimSpace(body);
  if (t.empty() || text::HasPrefix(t, "[二进制文件")) return Fail("无可提取正文");
  // Moving a short string can copy its characters into the new object, which would leave the view
  // t dangling. The offset and length are therefore noted first, and the view is rebuilt over the
  // string that the shared pointer owns.
  const size_t head = static_cast<size_t>(t.data() - body.data());
  const size_t len = t.size();
  auto owner = std::make_shared<const std::string>(std::move(body));
  return MaterialBody{owner, std::string_view(*owner).substr(head, len)};
}

Result<std::string> Retrieval::loadDocumentText(const Context& ctx, const std::string& path, int64_t size,
                                                int64_t mod_time_ns, const StatusCallback& status) {
  auto text = TRY(loadDocumentShared(ctx, path, size, mod_time_ns, status));
  return *text;
}

// Gets a document's text from the cache, then from the extractor, then from the office_read skill.
// Text found on either of the last two ways is stored under the path with its size and
// modification time, so an edited file is not served from its old entry.
Result<std::shared_ptr<const std::string>> Retrieval::loadDocumentShared(const Context& ctx, const std::string& path,
                                                                         int64_t size, int64_t mod_time_ns,
                                                                         const StatusCallback& status) {
  if (auto hit = material_cache_.Get(path, size, mod_time_ns)) return hit;
  // Tested after the cache, so the limit guards only the cost of a new extraction.
  if (size > options_.retrieval.doc_max_bytes) return Failf("文档过大 ({} bytes)", size);
  documents::DocumentPreview preview =
      documents::ExtractDocumentPreview(path, options_.retrieval.extract_budget, options_.retrieval.extract_max_bytes);
  std::optional<Error> first_failure;
  // Despite its name, err is true when extraction succeeded; its error is read only in the else
  // branch. Success with blank text is treated as a missing text layer and still gives the skill a
  // chance.
  if (preview.err) {
    if (text::TrimSpace(preview.text).empty()) {
      first_failure = ErrNoTextLayer();
    } else {
      return material_cache_.Put(path, std::move(preview.text), size, mod_time_ns);
    }
  } else {
    first_failure = preview.err.error();
  }
  auto skill_text = runLocalReadSkill(ctx, path, status);
  if (skill_text && !text::TrimSpace(*skill_text).empty()) {
    return material_cache_.Put(path, std::move(*skill_text), size, mod_time_ns);
  }
  // The caller gets the extractor's failure, not the skill's. The extractor's "no text" error is
  // mapped to ErrNoTextLayer, because callers test for that one to show a message instead of
  // failing.
  if (Is(*first_failure, documents::ErrNoExtractableText)) return Fail(ErrNoTextLayer());
  return Fail(*first_failure);
}

Result<std::string> Retrieval::runLocalReadSkill(const Context& ctx, const std::string& path, const StatusCallback& status) {
  auto skill = skills::Default().Get("office_read");
  if (!skill) return Failf("skill not registered: {}", "office_read");
  const std::string message = "正在本地解析 " + baseName(path);
  // Announced before Execute, since the parse may take a while. The handler comes from the context
  // and the status line from the argument, and either may be absent.
  if (const auto* handler = SkillStatusHandlerFrom(ctx)) (*handler)(skill->Name(), message);
  if (status) status(fmt::format("🛠 调用技能 {}：{}", skill->Name(), message));
  auto out = TRY(skill->Execute(ctx, path));
  return std::string(text::TrimSpace(out));
}

// Gives the start of a file, at most 1500 characters and a notice when it was cut. A missing text
// layer returns a readable message, while other failures and blank or binary content return
// nothing, so the caller can tell "no text in it" from "could not be read".
std::optional<std::string> Retrieval::readLargeDocumentExcerpt(const Context& ctx, std::string_view path_in,
                                                               const StatusCallback& status) {
  const std::string path(path_in);
  std::string why;
  auto facts = statFile(path, why);
  if (!facts || facts->is_dir || !facts->is_regular || !checkMaterialPath(path)) return std::nullopt;
  Result<std::string> body = documents::IsOfficeDocExt(extensionOf(path))
                                 ? loadDocumentText(ctx, path, facts->size, facts->mod_time_ns, status)
                                 : readHeadWindow(path, options_.retrieval.head_window);
  if (!body) {
    if (Is(body.error(), ErrNoTextLayer())) return std::string(kNoTextMessage);
    return std::nullopt;
  }
  if (text::TrimSpace(*body).empty() || text::HasPrefix(*body, "[二进制文件")) return std::nullopt;
  // Counted and cut in code points: a body of 2000 characters yields the first 1500 and the
  // notice, one of exactly 1500 comes back whole.
  const std::u32string r = text::DecodeUtf8(*body);
  if (r.size() <= 1500) return *body;
  return text::EncodeUtf8(std::u32string_view(r).substr(0, 1500)) + "\n...(内容较长，已截断)";
}

// Stores a body that was just read as chunks, so that a later query can be answered by
// fileChunkSnippets without reading the file again. The work runs on the executor and its failure
// is only logged; the current answer does not depend on it.
void Retrieval::indexMaterialChunksAsync(const std::string& path, std::string_view body) {
  std::shared_ptr<storage::ChunkReader> chunks = wiring_.Snapshot().chunks;
  if (!chunks || text::TrimSpace(body).empty()) return;
  std::vector<std::string> blocks = splitMaterialBlocks(body, 500);
  if (blocks.empty()) return;
  // Limits how much one large file can add to the store. Blocks past the limit are dropped from
  // the end, so the start of the text stays searchable.
  if (blocks.size() > options_.retrieval.max_index_blocks) blocks.resize(options_.retrieval.max_index_blocks);
  std::vector<foundation::ChunkRecord> records;
  records.reserve(blocks.size());
  for (size_t i = 0; i < blocks.size(); ++i) {
    foundation::ChunkRecord r;
    r.FileID = path;
    // The index is the block's position in the text, starting at 0.
    r.ChunkIndex = static_cast<int64_t>(i);
    r.Text = std::move(blocks[i]);
    r.Source = "text";
    records.push_back(std::move(r));
  }
  auto logger = logger_;
  auto life = life_;
  // The task holds its own copies of everything it needs and does not capture this, so it may run
  // after the call has returned.
  const bool queued = executor_.Submit([chunks, logger, life, path, records = std::move(records)] {
    // After Close the engine writes no store.
    if (life.Done()) return;
    auto n = chunks->UpsertChunks(path, records);
    if (!n && logger) logger->Warnf("[AIService] 懒入库失败（file={}, chunks={}）：{}", path, records.size(), n.error().Text());
  });
  // The records were moved into the refused task, so their number is no longer known here and 0 is
  // logged.
  if (!queued && logger_) logger_->Warnf("[AIService] 懒入库失败（file={}, chunks={}）：{}", path, 0, "executor saturated");
}

// Produces the passages of one file that fit the query, with their location if known. Stored
// chunks are tried first because they carry a location; otherwise the body is read, queued for
// indexing and cut down by selectRelevantSnippets. The path is checked before either source is
// used.
Result<std::pair<std::string, std::string>> Retrieval::materialContentWithLocation(const Context& ctx,
                                                                                   std::string_view path_in,
                                                                                   std::string_view query,
                                                                                   const StatusCallback& status) {
  const std::string path(text::TrimSpace(path_in));
  if (path.empty()) return Fail("文件标识为空");
  TRY(checkMaterialPath(path));
  if (auto snippets = fileChunkSnippets(path, query); !snippets.empty()) {
    if (logger_) logger_->Debugf("切片回填命中：{}（{} 条）", path, snippets.size());
    return renderMaterialSnippets(snippets);
  }
  auto body = materialText(ctx, path, status);
  if (!body) {
    // Reported as success with a fixed message, so the entry tells the model that the file has no
    // text layer. Other failures go to the caller, which then keeps its own content or writes
    // kNoTextNote.
    if (Is(body.error(), ErrNoTextLayer())) return std::make_pair(std::string(kNoTextMessage), std::string());
    return Fail(body.error());
  }
  indexMaterialChunksAsync(path, body->text);
  return std::make_pair(selectRelevantSnippets(body->text, query), std::string());
}

// ---------------------------------------------------------------- knowledge base and health probe

bool Retrieval::isVectorPluginQuickAvailable(std::string& reason) {
  // Clears what an earlier probe left, so a true result comes with an empty reason.
  reason.clear();
  auto c = wiring_.Snapshot();
  if (!c.host) {
    reason = "插件管理器未初始化";
    return false;
  }
  if (!c.host->HasHooks("vector.health")) {
    reason = "vector 插件未注册 vector.health Hook";
    return false;
  }
  auto host = c.host;
  // Probes run on a pool of their own: a knowledge-base task that probes from a worker of the task pool
  // must never wait for a probe queued behind it on that same pool.
  Executor& executor = options_.retrieval.probe_executor ? *options_.retrieval.probe_executor : SharedExecutor();
  auto reply = RaceWithDeadline<std::string>(
      Context::Background(), options_.retrieval.health_wait,
      [host](const Context&) { return host->TriggerHookContext(Context::Background(), "vector.health", "{}"); }, clock_,
      executor);
  if (!reply) {
    reason = fmt::format("健康检查超时（{} 无响应）", format::FormatDuration(options_.retrieval.health_wait));
    if (logger_) logger_->Warnf("[AI] Vector plugin health check timeout ({}), skipping plugin search",
                                format::FormatDuration(options_.retrieval.health_wait));
    return false;
  }
  auto parsed = json::Parse(*reply);
  if (parsed && parsed->is_object()) {
    // The plugin's own error text is looked at before "healthy", so the user gets the more telling
    // reason.
    if (auto e = parsed->find("error"); e != parsed->end() && e->is_string() && !e->get<std::string>().empty()) {
      reason = "健康检查返回错误: " + e->get<std::string>();
      return false;
    }
  }
  if (!parsed) {
    reason = "健康检查响应解析失败: " + parsed.error().Text();
    return false;
  }
  bool healthy = false;
  if (parsed->is_object()) {
    auto h = parsed->find("healthy");
    if (h != parsed->end() && !h->is_boolean() && !h->is_null()) {
      reason = "健康检查响应解析失败: healthy is not a bool";
      return false;
    }
    healthy = h != parsed->end() && h->is_boolean() && h->get<bool>();
  } else {
    reason = "健康检查响应解析失败: not an object";
    return false;
  }
  if (!healthy) {
    reason = "插件未就绪（healthy=false，可能正在初始化或索引构建中）";
    return false;
  }
  return true;
}

// Builds the context for a search that may outlive its turn. Cancelling the turn does not stop the
// task, which can then still fill the cache for a later question.
Context Retrieval::detachedTurnContext(const Context& ctx, const std::shared_ptr<void>& guard_any) {
  // The values of the turn (trace id, citations, skill status) without its cancellation.
  Context out = foundation::ContextWithTraceID(Context::Background(), foundation::TraceIDFromContext(ctx));
  if (auto citations = sharedTurnCitations(ctx)) out = WithTurnCitations(out, std::move(citations));
  // GuardedStatus is private to this source file, so it travels as a shared_ptr<void>. The cast is
  // unchecked: passing anything but a GuardedStatus is undefined behaviour.
  auto guard = std::static_pointer_cast<GuardedStatus>(guard_any);
  if (guard->skill) {
    // The closure holds the guard by shared pointer, so a late skill message finds a live object,
    // sees that it is switched off and does nothing.
    out = WithSkillStatusHandler(out, [guard](const std::string& skill, const std::string& t) {
      MutexLock lk(guard->mu);
      if (guard->on) guard->skill(skill, t);
    });
  }
  return out;
}

// Does the whole knowledge-base stage on a worker: probe, plugin query, gate, per-hit tests, cliff
// and text. The result separates three kinds of empty: unavailable when the plugin cannot be
// asked, floor_filtered when hits were too weak, and neither when nothing was found or the reply
// was not an object.
Retrieval::KBResultView Retrieval::retrieveKnowledgeBase(const Context& ctx, std::string_view query,
                                                         const StatusCallback& status) {
  KBResultView out;
  auto c = wiring_.Snapshot();
  if (!c.host) {
    out.unavailable = true;
    out.health_reason = "插件管理器未初始化";
    return out;
  }
  if (!isVectorPluginQuickAvailable(out.health_reason)) {
    if (logger_) logger_->Warn("向量插件不可用，跳过知识库检索");
    out.unavailable = true;
    return out;
  }
  if (!c.host->HasHooks("rag.search_all")) {
    out.unavailable = true;
    return out;
  }
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  // The plugin is asked for 5 hits from 0.42 up, which is looser than the 0.6 citation floor. Weak
  // hits thus arrive here and can be reported as below the floor rather than as no match.
  json::Put(req, "query", query);
  json::Put(req, "top_k", int64_t{5});
  json::Put(req, "min_score", 0.42);
  const std::string reply = c.host->TriggerHookContext(Context::Background(), "rag.search_all", json::Dump(req));
  auto parsed = json::Parse(reply);
  if (!parsed || !parsed->is_object()) return out;
  std::vector<foundation::Chunk> chunks;
  std::vector<foundation::Reference> refs;
  if (auto it = parsed->find("chunks"); it != parsed->end() && it->is_array()) {
    for (const auto& j : *it) {
      foundation::Chunk ch;
      if (FromJson(j, &ch)) chunks.push_back(std::move(ch));
    }
  }
  if (auto it = parsed->find("references"); it != parsed->end() && it->is_array()) {
    for (const auto& j : *it) {
      foundation::Reference r;
      if (FromJson(j, &r)) refs.push_back(std::move(r));
    }
  }
  if (chunks.empty()) return out;
  double top = 0;
  for (const auto& r : refs) top = std::max(top, r.Score);
  // The gate judges the best score alone. For a two-character query and the default gate it is
  // 0.468, so a top of 0.5 passes here, yet that hit is dropped below because each scored hit must
  // also reach 0.6.
  const double gate = effectiveRelevanceGate(query, relevanceGateThreshold());
  if (belowRelevanceGate(top, gate)) {
    if (logger_) {
      logger_->Warnf("相关性熔断（知识库）：Top1 相似度 {:.3f} < 阈值 {:.2f}，判定本地未命中（query={}）", top, gate,
                     format::Quote(query));
    }
    out.floor_filtered = true;
    return out;
  }
  struct Kept {
    foundation::Chunk chunk;
    std::optional<foundation::Reference> ref;
  };
  // Chunks and references are paired by position. A chunk without a reference, or with a score of
  // 0 or less, cannot be judged and skips both tests.
  std::vector<Kept> kept;
  for (size_t i = 0; i < chunks.size(); ++i) {
    std::optional<foundation::Reference> ref;
    if (i < refs.size()) ref = refs[i];
    if (ref && ref->Score > 0) {
      if (belowCitationFloor(ref->Score)) continue;
      if (!keepRelevantHit(ref->SourceFile, chunks[i].Metadata.DocTitle, query, ref->Score)) continue;
    }
    kept.push_back({chunks[i], ref});
  }
  if (kept.empty()) {
    out.floor_filtered = true;
    return out;
  }
  // A chunk without a reference enters as 0. cliffKeepCount then keeps the whole list, so a single
  // unscored hit switches the cliff off.
  std::vector<double> scores;
  for (const auto& k : kept) scores.push_back(k.ref ? k.ref->Score : 0);
  const size_t n = cliffKeepCount(scores);
  if (n < kept.size()) kept.resize(n);
  std::vector<foundation::Reference> kept_refs;
  double sum = 0;
  int positive = 0;
  // The confidence is the mean of the positive scores only: 0.8, 0.7 and one unscored hit give
  // 0.75, not 0.5.
  for (const auto& k : kept) {
    if (!k.ref) continue;
    kept_refs.push_back(*k.ref);
    if (k.ref->Score > 0) {
      sum += k.ref->Score;
      ++positive;
    }
  }
  out.conf = positive > 0 ? std::min(1.0, sum / positive) : 0;
  const std::string sparse = sparseLocalMatchSignalFor(kept_refs);
  std::string b;
  if (!sparse.empty()) b += sparse + "\n";
  b += std::string(kMaterialHeader) + "\n";
  int number = 0;
  for (const auto& k : kept) {
    std::string content = k.chunk.Content;
    std::string location;
    // Only chunks without a knowledge-base id are replaced by text from their file. If the file
    // yields nothing, the chunk's own content stays.
    if (k.chunk.KBID.empty() && isMainIndexPlaceholderChunk(k.chunk)) {
      auto m = materialContentWithLocation(ctx, k.chunk.Metadata.SourceFile, query, status);
      if (m && !text::TrimSpace(m->first).empty()) {
        content = "相关段落：\n" + m->first;
        location = m->second;
      }
    }
    appendMaterialEntry(b, ++number, k.chunk.Metadata.DocTitle, k.chunk.Metadata.SourceFile, location, content);
  }
  out.text = std::move(b);
  out.refs = std::move(kept_refs);
  return out;
}

// Stores a finished text with its references. An empty text is not stored, so a miss or an
// unavailable plugin is tried afresh next time.
void Retrieval::cacheKBResult(std::string_view query, const std::string& body,
                              const std::vector<foundation::Reference>& refs, bool late) {
  if (body.empty()) return;
  rag_cache_.Set(CacheKey(query), MakeRAGValue(RagCacheValue{body, refs, late}));
}

// Runs retrieveKnowledgeBase on the executor and waits for it up to the hard deadline, with one
// notice to the user at the soft deadline. Whoever loses the race leaves the other in order: a
// caller that gives up silences the status callbacks, and a worker that comes late stores its text
// for a later turn.
Retrieval::KBStage Retrieval::searchKnowledgeBaseWithTimeout(const Context& ctx, std::string_view query_in,
                                                             const StatusCallback& status, SearchFlags& flags) {
  const std::string query(query_in);
  if (auto cached = rag_cache_.Get(CacheKey(query))) {
    if (const auto* v = std::any_cast<RagCacheValue>(cached.get()); v && !v->Text.empty()) {
      // References are registered with the current turn even for a cached text; the numbers this
      // returns replace the local labels.
      const std::vector<int> numbers = submitTurnRefs(ctx, v->Refs, meanScore(v->Refs));
      // The notice is added on reading and is not part of the stored text, so an entry marked late
      // carries it on each hit until it is replaced or expires.
      std::string body = v->Async ? std::string(kAsyncSignal) + "\n" + v->Text : v->Text;
      return {remapSourceLabels(body, numbers), kStateOK};
    }
  }
  // The meeting point of caller and worker. The worker sets result and then waits for late; the
  // caller sets late in both of its exits. A new way out of the waiting loop must set it too, or
  // the worker would block for good.
  struct Slot {
    Mutex mu;
    std::condition_variable cv;
    std::optional<KBResultView> result GUARDED_BY(mu);
    std::optional<bool> late GUARDED_BY(mu);  // set once the caller stopped waiting (true) or took the result
    bool soft_fired GUARDED_BY(mu) = false;
  };
  auto slot = std::make_shared<Slot>();
  auto guard = std::make_shared<GuardedStatus>();
  guard->status = status;
  if (const auto* h = SkillStatusHandlerFrom(ctx)) guard->skill = *h;
  const Context task_ctx = detachedTurnContext(ctx, guard);
  StatusCallback task_status;
  if (status) {
    task_status = [guard](const std::string& line) {
      MutexLock lk(guard->mu);
      if (guard->on) guard->status(line);
    };
  }
  Executor& executor = executor_;
  const Duration hard = options_.retrieval.hard_deadline;
  auto logger = logger_;
  // The task may outlive this call and the turn: it owns what it touches (the slot, the guard) and
  // reaches the engine only while the engine lives (the engine outlives every turn and task it runs).
  TaskCounter::Token token = tasks_.Begin();
  const bool queued = executor.Submit([this, token, slot, task_ctx, task_status, query, hard, logger] {
    KBResultView r = retrieveKnowledgeBase(task_ctx, query, task_status);
    MutexLock lk(slot->mu);
    // Stored as a copy, because the worker still needs r for the cache after the caller has taken
    // the result.
    slot->result = r;
    slot->cv.notify_all();
    while (!slot->late.has_value()) slot->cv.wait(lk.native());
    // Only the caller knows whether the result was used in time, so the worker reads its verdict
    // before it marks the cache entry. The lock is then released, which keeps cache and log work
    // outside it.
    const bool late = *slot->late;
    lk.Unlock();
    if (!r.text.empty()) {
      cacheKBResult(query, r.text, r.refs, late);
      if (late && logger) {
        logger->Warnf("语义检索迟到（超过硬截止 {}），已标记异步补入：query={}", format::FormatDuration(hard),
                      format::Quote(query));
      }
    }
  });
  // A full executor means no result will come, so the stage reports a timeout at once and the
  // keyword search takes over.
  if (!queued) return {"", kStateHardTimeout};
  auto [hard_ctx, release] = WithTimeout(ctx, hard, clock_);
  // The timer and the OnDone callback share the slot by pointer, so one that fires late still
  // finds it alive.
  TimerHandle soft = clock_.AfterFunc(options_.retrieval.soft_deadline, [slot] {
    MutexLock lk(slot->mu);
    slot->soft_fired = true;
    slot->cv.notify_all();
  });
  // A condition variable knows nothing of contexts, so the deadline has to wake it. Taking the
  // mutex first closes the gap between the loop's test of Done and its wait; a notification sent
  // in that gap would be lost.
  const uint64_t done_id = hard_ctx.OnDone([slot] {
    MutexLock lk(slot->mu);
    slot->cv.notify_all();
  });
  bool soft_reported = false;
  MutexLock lk(slot->mu);
  KBStage out{"", kStateHardTimeout};
  while (true) {
    // Wakes for a result, for the hard deadline or for a soft deadline not yet reported. Once
    // soft_reported is set, soft_fired alone no longer ends the wait, which would otherwise spin.
    while (!slot->result.has_value() && !hard_ctx.Done() && !(slot->soft_fired && !soft_reported)) {
      slot->cv.wait(lk.native());
    }
    // Tested before the deadline, so a result that arrives together with it is still used.
    if (slot->result) {
      slot->late = false;
      slot->cv.notify_all();
      KBResultView r = *slot->result;
      lk.Unlock();
      flags.health_reason = r.health_reason;
      if (!r.text.empty()) {
        const std::vector<int> numbers = submitTurnRefs(ctx, r.refs, r.conf);
        out = {remapSourceLabels(r.text, numbers), kStateOK};
      } else {
        // Unavailable outranks floor_filtered. searchForTool explains the first to the user as a
        // degraded search and answers the second with its own signal.
        out.state = r.unavailable ? kStateUnavailable : (r.floor_filtered ? kStateBelowFloor : kStateNoMatch);
      }
      break;
    }
    if (hard_ctx.Done()) {
      slot->late = true;
      slot->cv.notify_all();
      // The slot is released before Off, which may have to wait for a running callback; the worker
      // is not held up meanwhile. After Off no status line of the task reaches the turn.
      lk.Unlock();
      guard->Off();
      if (logger_) logger_->Warnf("语义检索达到硬截止（{}），放弃等待并降级为关键词检索", format::FormatDuration(hard));
      break;
    }
    // The soft deadline: tell the user once that the search goes on.
    soft_reported = true;
    // The user's callback runs without the lock, so a slow one cannot stop the worker from
    // delivering. A result that arrives in the meantime is seen when the loop tests its conditions
    // again.
    lk.Unlock();
    if (status) status("⏳ 本地资料较多，正在深度检索中...");
    if (logger_) {
      logger_->Warnf("语义检索超过软截止（{}），已提示用户继续等待", format::FormatDuration(options_.retrieval.soft_deadline));
    }
    lk.Lock();
  }
  // Both exits from the loop have released the lock, so a timer or deadline callback that is
  // running at this moment can finish.
  soft.Stop();
  hard_ctx.RemoveOnDone(done_id);
  release();
  return out;
}

// ---------------------------------------------------------------- the stages of search_files

std::pair<std::string, std::optional<foundation::SearchResult>> Retrieval::searchLocalFiles(const Context& ctx,
                                                                                            std::string_view query,
                                                                                            const StatusCallback& status,
                                                                                            SearchFlags& flags) {
  std::shared_ptr<search::SearchServicePort> search = wiring_.Snapshot().search;
  if (!search) {
    if (logger_) logger_->Warn("搜索服务未初始化，无法降级到本地检索");
    return {"", std::nullopt};
  }
  foundation::SearchRequest req;
  req.Query = std::string(query);
  req.Limit = 3;
  req.Offset = 0;
  req.SortBy = "relevance";
  req.SortOrder = "desc";
  req.Timeout = 5;
  req.TraceID = foundation::TraceIDFromContext(ctx);
  foundation::SearchResult result = search->Search(req);
  if (!result.ErrorMessage.empty()) {
    if (logger_) logger_->Warnf("本地检索失败：{}", result.ErrorMessage);
    return {"", result};
  }
  const double gate = effectiveRelevanceGate(query, relevanceGateThreshold());
  if (belowRelevanceGate(result.TopScore, gate)) {
    // Remembered beyond this call: it keeps searchFiles from going on to the vector search and
    // selects the weak-match signal at the end.
    flags.relevance_gate = true;
    if (logger_) {
      logger_->Warnf("相关性熔断：Top1 相似度 {:.3f} < 阈值 {:.2f}，判定本地未命中（query={}）", result.TopScore, gate,
                     format::Quote(query));
    }
    return {"", result};
  }
  std::vector<foundation::FileInfo> docs;
  for (const auto& f : result.Files.value_or(std::vector<foundation::FileInfo>{})) {
    if (!isNonDocFile(f.Path)) docs.push_back(f);
  }
  // Applied after the non-document filter, so the first file, which is kept without a keyword
  // test, is a document.
  docs = filterFallbackMaterialFiles(docs, query);
  if (docs.empty()) return {"", result};
  // The copy holds exactly the files that are written below, in the same order.
  // rebuildReferencesFromSearchResult builds its references from it, so entry 1 and reference 1
  // name the same file.
  foundation::SearchResult kept = result;
  kept.Files = docs;
  kept.Total = static_cast<int64_t>(docs.size());
  std::string b = std::string(kMaterialHeader) + "\n";
  int n = 0;
  for (const auto& f : docs) {
    auto m = materialContentWithLocation(ctx, f.Path, query, status);
    // A file whose text cannot be read keeps its number and is listed with its path and a note, so
    // numbers and references stay aligned.
    if (!m || text::TrimSpace(m->first).empty()) {
      appendMaterialEntry(b, ++n, "", f.Path, "", kNoTextNote);
    } else {
      appendMaterialEntry(b, ++n, "", f.Path, m->second, "相关段落：\n" + m->first);
    }
  }
  return {b, kept};
}

// Registers the files of a keyword result as references of the turn and returns their numbers for
// remapSourceLabels. Keyword hits carry no similarity, so the score stays unset and the confidence
// is 0.
std::vector<int> Retrieval::rebuildReferencesFromSearchResult(const Context& ctx,
                                                              const std::optional<foundation::SearchResult>& result) {
  if (!result || !result->Files || result->Files->empty()) return {};
  std::vector<foundation::Reference> refs;
  for (const auto& f : *result->Files) {
    if (refs.size() >= 3) break;
    foundation::Reference r;
    r.SourceFile = f.Path;
    refs.push_back(std::move(r));
  }
  return submitTurnRefs(ctx, refs, 0);
}

// Builds material straight from the chunk store: up to 3 files with up to 2 snippets each, picked
// from 20 hits. Files keep the order of their first hit, which the vector remembers because the
// map sorts by name.
std::pair<std::string, std::vector<foundation::Reference>> Retrieval::searchChunksAsMaterials(const Context& ctx,
                                                                                             std::string_view query) {
  (void)ctx;
  std::shared_ptr<storage::ChunkReader> chunks = wiring_.Snapshot().chunks;
  if (!chunks || text::TrimSpace(query).empty()) return {};
  auto hits = chunks->SearchChunks(query, 20);
  if (!hits) {
    if (logger_) logger_->Warnf("切片库检索失败：{}", hits.error().Text());
    return {};
  }
  std::vector<std::string> order;
  std::map<std::string, std::vector<MaterialSnippet>> by_file;
  for (const auto& h : *hits) {
    const std::string t(text::TrimSpace(h.Text));
    if (t.empty()) continue;
    if (!by_file.contains(h.FileID)) {
      // A fourth file is skipped, but the loop goes on, since later hits may add a second snippet
      // to a file already chosen.
      if (order.size() >= 3) continue;
      order.push_back(h.FileID);
    }
    auto& list = by_file[h.FileID];
    if (list.size() < 2) list.push_back({t, h.PageNum, h.TSStartMs, h.TSEndMs, h.Source});
  }
  std::string b = std::string(kMaterialHeader) + "\n";
  std::vector<foundation::Reference> refs;
  for (const auto& file : order) {
    auto merged = mergeMediaSnippets(by_file[file]);
    if (merged.empty() || onlyFrameSnippets(merged)) continue;
    auto [t, loc] = renderMaterialSnippets(merged);
    if (text::TrimSpace(t).empty()) continue;
    // The number comes from the references collected so far, so a file skipped above leaves no
    // hole between labels and references.
    appendMaterialEntry(b, static_cast<int>(refs.size()) + 1, "", file, loc, "相关段落：\n" + t);
    foundation::Reference r;
    r.SourceFile = file;
    refs.push_back(std::move(r));
  }
  if (refs.empty()) return {};
  return {b, refs};
}

// Tries three sources in turn and returns the first that yields text: keyword search, chunk store,
// then the plugin's vector search. An empty string means that none did, and the flags say why.
std::string Retrieval::searchFiles(const Context& ctx, std::string_view query, const StatusCallback& status,
                                   SearchFlags& flags) {
  auto c = wiring_.Snapshot();
  if (!c.host) return "";
  // Cleared so that it reflects this search alone. searchForTool also tests the state of the
  // knowledge-base stage, so a weak hit found there is not forgotten.
  flags.floor_filtered = false;
  auto [keyword_text, result] = searchLocalFiles(ctx, query, status, flags);
  if (!keyword_text.empty()) return remapSourceLabels(keyword_text, rebuildReferencesFromSearchResult(ctx, result));
  auto [chunk_text, chunk_refs] = searchChunksAsMaterials(ctx, query);
  if (!chunk_text.empty()) return remapSourceLabels(chunk_text, submitTurnRefs(ctx, chunk_refs, 0));
  // Once the gate has judged the best local hit too weak, the vector search is not tried. The flag
  // may come from this keyword search or from an earlier one with the same flags.
  if (flags.relevance_gate) return "";
  if (!isVectorPluginQuickAvailable(flags.health_reason)) {
    if (logger_) logger_->Warn("向量插件不可用，跳过向量搜索");
    return "";
  }
  if (!c.host->HasHooks("vector.search")) return "";
  nlohmann::ordered_json req = nlohmann::ordered_json::object();
  json::Put(req, "query", query);
  json::Put(req, "top_k", int64_t{5});
  json::Put(req, "min_score", 0.42);
  auto parsed = json::Parse(c.host->TriggerHookContext(Context::Background(), "vector.search", json::Dump(req)));
  if (!parsed || !parsed->is_object()) return "";
  if (auto e = parsed->find("error"); e != parsed->end() && e->is_string() && !e->get<std::string>().empty()) return "";
  auto hits_it = parsed->find("hits");
  if (hits_it == parsed->end() || !hits_it->is_array() || hits_it->empty()) return "";
  struct Hit {
    std::string file;
    double score = 0;
  };
  std::vector<Hit> hits;
  for (const auto& h : *hits_it) {
    if (!h.is_object()) continue;
    Hit hit;
    if (auto f = h.find("file_id"); f != h.end() && f->is_string()) hit.file = f->get<std::string>();
    if (auto s = h.find("score"); s != h.end() && s->is_number()) hit.score = s->get<double>();
    // The plugin may name a chunk instead of a file. An id that decodes is replaced by its file,
    // so that the path tests and the reading below get a real path.
    if (auto d = search::DecodeChunkID(hit.file); d.ok) hit.file = d.file_id;
    hits.push_back(std::move(hit));
  }
  // Only documents count for the top, so an image with 0.9 cannot carry a weak document past the
  // gate. If no hit is a document, the top stays 0, the gate does not trip and the empty list
  // below reports floor_filtered.
  double top = 0;
  for (const auto& h : hits) {
    if (!isNonDocFile(h.file)) top = std::max(top, h.score);
  }
  const double gate = effectiveRelevanceGate(query, relevanceGateThreshold());
  if (belowRelevanceGate(top, gate)) {
    flags.relevance_gate = true;
    if (logger_) {
      logger_->Warnf("相关性熔断（纯向量）：Top1 相似度 {:.3f} < 阈值 {:.2f}，判定本地未命中（query={}）", top, gate,
                     format::Quote(query));
    }
    return "";
  }
  std::vector<Hit> kept;
  for (const auto& h : hits) {
    // A hit without a score stays at 0 and is dropped here by keepRelevantHit, whereas the
    // knowledge-base stage keeps unscored chunks. What remains has at least 0.6.
    if (isNonDocFile(h.file) || belowCitationFloor(h.score) || !keepRelevantHit(h.file, "", query, h.score)) continue;
    kept.push_back(h);
  }
  if (kept.empty()) {
    flags.floor_filtered = true;
    return "";
  }
  std::vector<double> scores;
  for (const auto& h : kept) scores.push_back(h.score);
  // Relies on the plugin listing its hits best first, since they are not sorted here.
  const size_t n = cliffKeepCount(scores);
  if (n < kept.size()) kept.resize(n);
  std::vector<foundation::Reference> refs;
  for (size_t i = 0; i < kept.size() && i < 5; ++i) {
    foundation::Reference r;
    r.SourceFile = kept[i].file;
    r.Score = kept[i].score;
    refs.push_back(std::move(r));
  }
  const std::vector<int> numbers = submitTurnRefs(ctx, refs, meanScore(refs));
  std::string b = std::string(kMaterialHeader) + "\n";
  int number = 0;
  // Each reference gets an entry even when its file gives no text, so the labels 1, 2, 3 match the
  // numbers returned for refs.
  for (const auto& r : refs) {
    auto m = materialContentWithLocation(ctx, r.SourceFile, query, status);
    if (!m || text::TrimSpace(m->first).empty()) {
      appendMaterialEntry(b, ++number, "", r.SourceFile, "", kNoTextNote);
    } else {
      appendMaterialEntry(b, ++number, "", r.SourceFile, m->second, "相关段落：\n" + m->first);
    }
  }
  return remapSourceLabels(b, numbers);
}

std::string Retrieval::searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status) {
  SearchFlags flags;
  return searchForTool(ctx, query, status, flags);
}

// Runs the whole search for the model's tool call: knowledge base, keyword search, then
// searchFiles. It always returns something to read, either material, material marked as degraded,
// or one signal that explains why there is none.
std::string Retrieval::searchForTool(const Context& ctx, std::string_view query, const StatusCallback& status,
                                     SearchFlags& flags) {
  // The flags are shared by all stages of one search, so those of an earlier search must not leak
  // in.
  flags = SearchFlags{};
  KBStage kb = searchKnowledgeBaseWithTimeout(ctx, query, status, flags);
  if (!kb.text.empty()) return kb.text;
  if (kb.state == kStateBelowFloor) {
    if (logger_) logger_->Warnf("KB 弱命中：最高相似度不足引用下限，降级继续尝试关键词兜底（query={}）", format::Quote(query));
    flags.floor_filtered = true;
  }
  auto [keyword_text, result] = searchLocalFiles(ctx, query, status, flags);
  if (!keyword_text.empty()) {
    const std::string renumbered = remapSourceLabels(keyword_text, rebuildReferencesFromSearchResult(ctx, result));
    // A knowledge base that answered without a usable hit does not make the keyword result
    // second-rate, so it is returned unmarked. Only a timeout, an unavailable plugin or a degraded
    // search adds the warnings.
    if (kb.state != kStateHardTimeout && kb.state != kStateUnavailable && !isDegradedSearchResult(result)) {
      return renumbered;
    }
    const std::string hybrid = result ? result->HybridInfo : "";
    if (logger_) {
      logger_->Warnf("检索降级为关键词粗排：query={} state={} hybrid={}", format::Quote(query), kb.state,
                     format::Quote(hybrid));
    }
    // The knowledge-base cause goes first and the search service's own note is used last. An empty
    // reason leaves the signal without its bracketed explanation.
    std::string reason;
    if (kb.state == kStateHardTimeout) {
      reason = fmt::format("语义检索超时（{} 内未返回）", format::FormatDuration(options_.retrieval.hard_deadline));
    } else if (kb.state == kStateUnavailable) {
      reason = flags.health_reason.empty() ? "向量插件未就绪" : flags.health_reason;
    } else if (isDegradedSearchResult(result) && !hybrid.empty()) {
      reason = hybrid;
    }
    return std::string(kDegradedPrefix) + "\n" + fallbackSignalFor(reason) + "\n" + renumbered;
  }
  if (isVectorPluginQuickAvailable(flags.health_reason)) {
    const std::string fallback = searchFiles(ctx, query, status, flags);
    if (!fallback.empty()) {
      // The probe cleared health_reason when it succeeded, so the signal appears here without a
      // reason.
      return std::string(kDegradedPrefix) + "\n" + fallbackSignalFor(flags.health_reason) + "\n" + fallback;
    }
  }
  // A failed search service is reported before the weak-match signals, because the lack of hits
  // then says nothing about the user's files.
  if (result && !result->ErrorMessage.empty()) {
    if (logger_) logger_->Warnf("本地检索服务异常：{}", result->ErrorMessage);
    return std::string(kUnavailableSignal);
  }
  // Hits that were found but were too weak to cite outrank the relevance gate, and the plain
  // no-match signal remains for a search that met neither.
  if (kb.state == kStateBelowFloor || flags.floor_filtered) return std::string(kBelowFloorSignal);
  if (flags.relevance_gate) return std::string(kWeakMatchSignal);
  return std::string(kNoMatchSignal);
}

}  // namespace pelora::assistant
