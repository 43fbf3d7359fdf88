// The assistant's tool executor: argument reading, the file tools under the path rules, the search
// tools, "open_ui", "use_skill" and "ask_user", each answering a Chinese text for the model.
#include "assistant/tool_runner.h"

#include <time.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <cmath>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "assistant/citations.h"
#include "assistant/relevance.h"
#include "assistant/tool_calls.h"
#include "assistant/tool_fs.h"
#include "assistant/turn_values.h"
#include "documents/extract/extract.h"
#include "foundation/audit/audit_log.h"
#include "foundation/log/logger.h"
#include "platform/secret_store.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "search/service/search_service_port.h"
#include "runtime/json_decode.h"

namespace pelora::assistant {

namespace {

// The marker goes at the front of the ask_user result text, because dispatchTool returns one plain
// string and has no other channel to tell a question from ordinary output.
constexpr std::string_view kAskUserPrefix = "ASK_USER:";
// Counted in bytes, not characters: 32,768 bytes hold about 10,900 three-byte Chinese characters.
// The truncation note is added on top of this limit.
constexpr size_t kSkillTextLimit = 32'768;
constexpr int64_t kDefaultMediaTopK = 8;
constexpr int64_t kMaxMediaTopK = 20;

// One row is both the permission and the wording: executeOpenUITool hands an action to the host
// only if its id matches a row, and the label is what the model reads back. Both views must point
// at text that lives as long as the table, as string literals do.
struct UIAction {
  std::string_view id;
  std::string_view label;
};
constexpr UIAction kUIActions[] = {{"knowledge.create", "打开知识库创建界面"}};

// The arguments of one call: the text members named, and the raw text of the others asked for.
struct Args {
  // std::less<> makes the lookup transparent, so find accepts a string_view or a literal without
  // first building a std::string.
  std::map<std::string, std::string, std::less<>> text;
  std::map<std::string, std::string, std::less<>> raw;
  // An absent member, a null one and an empty string all come back as "", so callers test for
  // emptiness and cannot tell these cases apart.
  std::string get(std::string_view k) const {
    auto it = text.find(k);
    return it == text.end() ? std::string() : it->second;
  }
};

// Reads just the members named by the caller and ignores the others. One member of the wrong type
// fails the whole call, so a tool never runs on half-read arguments. Text members must be JSON
// strings, while raw members may have any type and are left for the caller to interpret.
Result<Args> readArgs(std::string_view args, std::initializer_list<const char*> text_keys,
                      std::initializer_list<const char*> raw_keys = {}) {
  auto parsed = json::Parse(args);
  if (!parsed) return Fail(parsed.error());
  Args out;
  // A JSON null counts as a call without arguments; each tool then sees empty values and answers
  // with its own message for a missing argument.
  if (parsed->is_null()) return out;
  if (!parsed->is_object()) return Fail(json::MismatchError("arguments", "", "an object", *parsed));
  for (const char* k : text_keys) {
    auto it = parsed->find(k);
    if (it == parsed->end() || it->is_null()) continue;
    if (!it->is_string()) return Fail(json::MismatchError("arguments", k, "a string", *it));
    out.text[k] = it->get<std::string>();
  }
  for (const char* k : raw_keys) {
    auto it = parsed->find(k);
    // The value is dumped back to JSON, so a string keeps its quotes and a null becomes the text
    // "null". flexInt expects exactly these forms: 5 arrives as 5, "5" arrives with its quotes.
    if (it != parsed->end()) out.raw[k] = json::Dump(*it);
  }
  return out;
}

std::string parseFailure(const Error& e) { return fmt::format("参数解析失败: {}", e.Text()); }

std::string baseName(const std::string& path) { return std::filesystem::path(path).filename().string(); }

// The result keeps its leading dot and holds the last extension alone: "Report.DOCX" gives ".docx"
// and "a.tar.gz" gives ".gz".
std::string lowerExt(const std::string& path) { return text::ToLower(std::filesystem::path(path).extension().string()); }

// The first `n` characters of a valid UTF-8 text, and whether anything was cut.
std::pair<std::string, bool> firstChars(const std::string& s, size_t n) {
  size_t count = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    // Bytes of the form 10xxxxxx continue a character, so counting the other bytes counts
    // characters. The cut is made at the start of character n+1: with n = 3, "abcd" gives "abc"
    // and true, while "abc" runs to the end and gives false.
    if ((static_cast<unsigned char>(s[i]) & 0xC0) != 0x80) {
      if (count == n) return {s.substr(0, i), true};
      ++count;
    }
  }
  return {s, false};
}

// The longest beginning of at most `limit` bytes that ends on a whole character.
std::string cutOnCharacter(std::string_view s, size_t limit) {
  if (s.size() <= limit) return std::string(s);
  // s[end] is the first byte left out, and it exists because the text is longer than the limit.
  // While it is a continuation byte the cut would split a character, so the end moves back. With a
  // limit of 4, "ab中" (5 bytes) has continuation bytes at 4 and 3 and a lead byte at 2, so the
  // result is "ab".
  size_t end = limit;
  while (end > 0 && (static_cast<unsigned char>(s[end]) & 0xC0) == 0x80) --end;
  // For valid input the piece is already valid and the loop below stops at once. For invalid input
  // it drops bytes from the end until the rest is valid, possibly down to an empty text.
  std::string out(s.substr(0, end));
  while (!out.empty() && !text::IsValidUtf8(out)) out.pop_back();
  return out;
}

// Uses the time zone of the machine, so the same second can give different dates on two machines.
// localtime_r fills a local struct instead of a shared one, which matters because several turns
// run tools at once. A time that cannot be converted gives an empty text.
std::string localDate(int64_t unix_seconds) {
  const time_t t = static_cast<time_t>(unix_seconds);
  struct tm tm {};
  if (::localtime_r(&t, &tm) == nullptr) return "";
  return fmt::format("{:04d}-{:02d}-{:02d}", tm.tm_year + 1900, tm.tm_mon + 1, tm.tm_mday);
}

// What no tool may touch wherever it lies: the data root (the protected API keys) and the folder of
// the secret key that opens them, besides the configured roots.
std::vector<std::string> protectedRoots(const AIServiceOptions& o) {
  // Works on a copy, so the configured list stays unchanged. The result feeds the construction of
  // paths_, which is const, so a root added to the options later has no effect on an existing
  // ToolRunner.
  std::vector<std::string> roots = o.tools.protected_roots;
  if (!o.retrieval.data_root.empty()) roots.push_back(o.retrieval.data_root);
  // Protects the folder rather than just the key file. An empty key path is skipped, since its
  // parent would be an empty root.
  if (const std::string key = platform::SecretStore::DefaultKeyFile(); !key.empty()) {
    roots.push_back(std::filesystem::path(key).parent_path().string());
  }
  return roots;
}

// Shared by creating, deleting and listing. Reading has its own text because it also accepts
// indexed files outside the home directory.
constexpr std::string_view kPathRuleText = "路径不在安全目录内或属于敏感路径（仅允许在用户主目录下操作）";

}  // namespace

// ---------------------------------------------------------------- helpers of the tools

ToolRunner::ToolRunner(std::shared_ptr<foundation::Logger> logger, const AIServiceOptions& options,
                       const Wiring& wiring, Retrieval& retrieval, FileOpAudit& audit)
    : logger_(std::move(logger)),
      options_(options),
      wiring_(wiring),
      retrieval_(retrieval),
      audit_(audit),
      paths_(options.tools.home.empty() ? DefaultHomeDir() : options.tools.home, protectedRoots(options)) {}

Result<int64_t> flexInt(std::string_view raw) {
  std::string_view t = text::TrimSpace(raw);
  // Zero doubles as "not given": searchMedia treats it as out of range and puts its default in
  // place.
  if (t.empty() || t == "null") return 0;
  // The length check keeps a lone quote character from being taken for both the opening and the
  // closing quote, which would make the substr length wrap around.
  if (t.size() >= 2 && t.front() == '"' && t.back() == '"') {
    t = text::TrimSpace(t.substr(1, t.size() - 2));
    if (t.empty()) return 0;
  }
  int64_t whole = 0;
  // Whole numbers are tried first so that large values keep full precision, which a double loses
  // above 2^53. The end pointer must reach the end of the text: for "3.9" the parse stops after
  // the 3, so the value falls through to the decimal branch.
  if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), whole); ec == std::errc() && p == t.data() + t.size()) {
    return whole;
  }
  double d = 0;
  // Takes decimals and exponents: 3.9 gives 3, -2.7 gives -2 and 1e3 gives 1000. The bound 9.2e18
  // lies just under 2^63 (about 9.223e18); converting a double outside the int64_t range is
  // undefined behaviour, so such values, infinities and NaN end in the error below.
  if (auto [p, ec] = std::from_chars(t.data(), t.data() + t.size(), d); ec == std::errc() && p == t.data() + t.size() &&
                                                                     std::isfinite(d) && std::fabs(d) < 9.2e18) {
    return static_cast<int64_t>(std::trunc(d));
  }
  return Fail(Error::New(fmt::format("invalid integer {}", json::Dump(nlohmann::json(std::string(t))))));
}

std::string supportedUIActionsText() {
  std::vector<std::string> parts;
  for (const auto& a : kUIActions) parts.push_back(fmt::format("{}（{}）", a.id, a.label));
  return text::Join(parts, "、");
}

// ---------------------------------------------------------------- tool list and dispatch

std::vector<ToolDef> ToolRunner::getToolDefs(const Context& ctx) {
  auto c = wiring_.Snapshot();
  if (c.tools) return c.tools->Definitions();
  std::vector<ToolDef> defs = getBaseToolDefs();
  if (c.skills) {
    auto listed = c.skills->List(ctx);
    // A failed listing and an empty one are treated alike: the fixed tools still go out and the
    // turn continues.
    if (listed && !listed->empty()) defs.push_back(useSkillToolDef(*listed));
  }
  return defs;
}

std::string ToolRunner::dispatchTool(const Context& ctx, std::string_view name, std::string_view args,
                                    const StatusCallback& status) {
  // One snapshot serves both the test and the call, so the tool set checked is the one that runs.
  auto c = wiring_.Snapshot();
  if (c.tools) return c.tools->Dispatch(ctx, name, args, status);
  if (name == "open_ui") return executeOpenUITool(args);
  return executeToolWithStatus(ctx, name, args, status);
}

std::string ToolRunner::executeToolWithStatus(const Context& ctx, std::string_view name, std::string_view args,
                                             const StatusCallback& status) {
  if (name == "ask_user") {
    auto a = readArgs(args, {"question"});
    // The parse failure carries the prefix too, so this branch answers in the ASK_USER form
    // whatever the arguments were.
    if (!a) return fmt::format("{}参数解析失败: {}", kAskUserPrefix, a.error().Text());
    return std::string(kAskUserPrefix) + a->get("question");
  }
  if (name == "read_file") return readFileTool(ctx, args, status);
  if (name == "create_file") return createFileTool(ctx, args);
  if (name == "delete_file") return deleteFileTool(ctx, args);
  if (name == "list_directory") return listDirectoryTool(args);
  if (name == "search_files") return searchFilesTool(ctx, args, status);
  if (name == "search_media") return searchMediaTool(ctx, args);
  if (name == "use_skill") return executeSkillTool(ctx, args, status);
  if (name == "open_ui") return executeOpenUITool(args);
  return fmt::format("未知工具: {}", name);
}

// ---------------------------------------------------------------- file tools

std::string ToolRunner::readFileTool(const Context& ctx, std::string_view args, const StatusCallback& status) {
  auto a = readArgs(args, {"file_path", "chapter"});
  if (!a) return parseFailure(a.error());
  const std::string written = a->get("file_path");
  const std::string chapter = a->get("chapter");
  auto c = wiring_.Snapshot();
  auto resolved = paths_.resolveSafePath(written);
  // Tried second, as a fallback for files outside the home tree that the main program has indexed.
  // Creating, deleting and listing have no such fallback, so the index widens reading alone.
  if (!resolved) resolved = paths_.resolveIndexedReadPath(written, c.indexed);
  if (!resolved) {
    return fmt::format(
        "读取文件失败: 仅允许读取用户主目录内的文件，或已加入主程序索引的文件（敏感路径除外）: {}。如需读取该文件，请先在主程序中将其所在目录添加到索引",
        written);
  }
  const std::string& path = *resolved;
  const bool office = documents::IsOfficeDocExt(lowerExt(path));
  // Goes to the chapter reader for office documents even without a chapter, and for other files as
  // soon as a chapter is named. Without a reader the chapter is ignored and the start of the file
  // is shown.
  if ((office || !text::TrimSpace(chapter).empty()) && c.chapters) {
    std::string out = c.chapters(ctx, path, chapter, status);
    // The source mark at the front tells delivered content from other answers of the reader; just
    // the former is recorded as a successful read.
    if (text::HasPrefix(out, "[来源")) audit_.Record("read_file", path, fmt::format("{} chars", out.size()), "ok");
    return out;
  }
  // Without the chapter reader an office document goes straight to the document excerpt.
  Result<std::string> plain = office ? Result<std::string>(Fail("无可提取正文"))
                                     : [&]() -> Result<std::string> {
    auto data = TRY(ReadRegularFile(path, kReadFileMaxBytes));
    return readFileContentOf(std::move(data));
  }();
  foundation::Reference ref;
  ref.SourceFile = path;
  ref.Title = baseName(path);
  // Reached for office documents and for plain reads that failed, such as an oversized file. If
  // the excerpt fails as well, the audit and the answer carry the first error, not the one from
  // the excerpt.
  if (!plain) {
    auto excerpt = retrieval_.readLargeDocumentExcerpt(ctx, path, status);
    if (!excerpt) {
      audit_.Record("read_file", path, plain.error().Text(), "error");
      return fmt::format("读取文件失败: {}", plain.error().Text());
    }
    audit_.Record("read_file", path, fmt::format("{} chars (extracted)", excerpt->size()), "ok");
    // The citation is submitted once there is text to show, so a failed read adds no source to the
    // turn. The number returned goes into the answer so that the model can cite it.
    const int n = submitTurnRefs(ctx, {ref}, 0).front();
    return fmt::format("[来源{}] 文件 {} 的内容（大文档已按正文提取，仅展示开头部分）：\n{}", n, path, *excerpt);
  }
  // A second limit, in characters, after the 3,000-byte cut of readFileContentOf. Chinese text of
  // three bytes per character arrives here as about 1,000 characters plus the first truncation
  // note; with read_chars at 800 that note is cut away and replaced by the one below.
  auto [shown, cut] = firstChars(*plain, options_.tools.read_chars);
  if (cut) shown += fmt::format("\n...(文件较长，已截断显示前{}字符)", options_.tools.read_chars);
  audit_.Record("read_file", path, fmt::format("{} chars", shown.size()), "ok");
  const int n = submitTurnRefs(ctx, {ref}, 0).front();
  return fmt::format("[来源{}] 文件 {} 的内容：\n{}", n, path, shown);
}

std::string ToolRunner::createFileTool(const Context& ctx, std::string_view args) {
  auto a = readArgs(args, {"file_path", "content"});
  if (!a) return parseFailure(a.error());
  const std::string written = a->get("file_path");
  const std::string content = a->get("content");
  if (text::TrimSpace(content).empty()) {
    return "错误：文件内容不能为空。请提供完整的文件内容，或先调用 search_files 查找相关资料，或调用 ask_user 询问用户具体内容。";
  }
  // The user stopped the turn: nothing changes.
  if (auto st = ctx.Err(); !st) return fmt::format("创建文件失败: {}", st.error().Text());
  auto entry = paths_.resolveEntryPath(written);
  if (!entry) return fmt::format("创建文件失败: {}: {}", kPathRuleText, written);
  // The limit is in bytes, so a Chinese character typically counts as three.
  if (static_cast<int64_t>(content.size()) > options_.tools.create_max_bytes) {
    return fmt::format("创建文件失败: 内容超过 {} 字节上限", options_.tools.create_max_bytes);
  }
  auto ref = OpenParentNoFollow(*entry);
  if (!ref) {
    audit_.Record("create_file", *entry, ref.error().Text(), "error");
    return fmt::format("创建文件失败: {}", ref.error().Text());
  }
  // Checks for an existing entry before the hook runs, so before_create is not called for a file
  // that is refused here. The same parent reference then serves CreateNewFile.
  auto kind = EntryKindAt(*ref);
  if (!kind) return fmt::format("创建文件失败: {}", kind.error().Text());
  if (*kind) return fmt::format("创建文件失败: 文件已存在，拒绝覆盖: {}", *entry);
  if (options_.tools.before_create) options_.tools.before_create(*entry);
  // The entry may have appeared since the check above, for instance while the hook ran. That case
  // is recognised by the error kind and gets the same refusal text as the earlier check.
  if (auto st = CreateNewFile(*ref, content); !st) {
    if (FindKind(st.error(), kExistsKind)) return fmt::format("创建文件失败: 文件已存在，拒绝覆盖: {}", *entry);
    audit_.Record("create_file", *entry, st.error().Text(), "error");
    return fmt::format("创建文件失败: {}", st.error().Text());
  }
  audit_.Record("create_file", *entry, "本地创建", "ok");
  return fmt::format("文件创建成功：{}", *entry);
}

std::string ToolRunner::deleteFileTool(const Context& ctx, std::string_view args) {
  auto a = readArgs(args, {"file_path"});
  if (!a) return parseFailure(a.error());
  const std::string written = a->get("file_path");
  // Checked before the path is resolved and anything is opened, so a stopped turn leaves the disk
  // and the audit untouched.
  if (auto st = ctx.Err(); !st) return fmt::format("删除文件失败: {}", st.error().Text());
  auto entry = paths_.resolveEntryPath(written);
  if (!entry) return fmt::format("删除文件失败: {}: {}", kPathRuleText, written);
  auto ref = OpenParentNoFollow(*entry);
  // Folds a parent that cannot be opened and a removal that fails into one status, so both take
  // the same audit and answer path.
  Status st = ref ? RemoveEntry(*ref) : Status(Fail(ref.error()));
  if (!st) {
    audit_.Record("delete_file", *entry, st.error().Text(), "error");
    return fmt::format("删除文件失败: {}", st.error().Text());
  }
  audit_.Record("delete_file", *entry, "本地删除", "ok");
  return fmt::format("文件删除成功：{}", *entry);
}

std::string ToolRunner::listDirectoryTool(std::string_view args) {
  auto a = readArgs(args, {"dir_path"});
  if (!a) return parseFailure(a.error());
  const std::string written = a->get("dir_path");
  auto resolved = paths_.resolveSafePath(written);
  if (!resolved) return fmt::format("列目录失败: {}: {}", kPathRuleText, written);
  auto listing = ListDirectory(*resolved, options_.tools.list_entries);
  if (!listing) return fmt::format("读取目录失败: {}", listing.error().Text());
  std::string out = fmt::format("目录 {} 的内容：\n", *resolved);
  for (const auto& e : listing->entries) {
    if (e.is_dir) {
      out += fmt::format("  [目录] {}\n", e.name);
    } else {
      // The size is optional; an entry without one is listed by name alone instead of with a
      // misleading 0.
      out += fmt::format("  {}{}\n", e.name, e.size ? fmt::format(" ({}字节)", *e.size) : std::string());
    }
  }
  // The total counts more than was returned when the listing hit its limit: 250 entries with
  // list_entries at 200 show 200 lines and this note, so the model does not take the list for
  // complete.
  if (listing->total > listing->entries.size()) {
    out += fmt::format("...（共更多项目，仅显示前{}项）", options_.tools.list_entries);
  }
  return out;
}

// ---------------------------------------------------------------- search tools

std::string ToolRunner::searchFilesTool(const Context& ctx, std::string_view args, const StatusCallback& status) {
  auto a = readArgs(args, {"query"});
  if (!a) return parseFailure(a.error());
  std::string query = a->get("query");
  // Just the first rewrite is searched. Without rewrites the query goes on as the model wrote it,
  // and the log line is written when the text really changed.
  if (auto rewrites = shortQueryRewrites(query); !rewrites.empty()) {
    if (rewrites.front() != query && logger_) {
      logger_->WithTraceID(foundation::TraceIDFromContext(ctx))
          .Debugf("短查询改写：{} -> {}", json::Dump(nlohmann::json(query)), json::Dump(nlohmann::json(rewrites.front())));
    }
    query = rewrites.front();
  }
  return retrieval_.searchForTool(ctx, query, status);
}

std::string ToolRunner::searchMediaTool(const Context& ctx, std::string_view args) {
  auto a = readArgs(args, {"query", "media_type"}, {"top_k"});
  if (!a) return parseFailure(a.error());
  auto it = a->raw.find("top_k");
  // A missing top_k becomes an empty view, which flexInt reads as 0. The view points into a->raw,
  // which stays alive for the whole call.
  auto top_k = flexInt(it == a->raw.end() ? std::string_view() : std::string_view(it->second));
  if (!top_k) return parseFailure(top_k.error());
  return searchMedia(ctx, a->get("query"), a->get("media_type"), *top_k);
}

std::string ToolRunner::searchMedia(const Context& ctx, std::string_view query_in, std::string_view media_type_in,
                                   int64_t top_k) {
  (void)ctx;
  const std::string query(text::TrimSpace(query_in));
  if (query.empty()) return "缺少搜索描述，请提供想查找的媒体内容描述。";
  auto c = wiring_.Snapshot();
  if (!c.search) return "媒体检索服务未就绪，请稍后重试。";
  // Answers without touching the search service and tells the model how to word a visual request,
  // so it can correct the query in the next round.
  if (!isMediaQuery(query)) {
    return "当前查询不是视觉检索意图（未包含图片/照片/视频/截图等特征词），已跳过媒体检索；如需查找图片/视频，请给出明确的视觉描述（如「海边日落照片」「项目截图」）。";
  }
  std::string type(media_type_in);
  // An unknown type falls back to images instead of failing. The comparison is case-sensitive, so
  // "Video" also becomes "image".
  if (type != "image" && type != "video" && type != "audio" && type != "all") type = "image";
  // Out-of-range values take the default and are not clamped: 20 stays 20, but 21, 50 and 0 all
  // become 8.
  if (top_k < 1 || top_k > kMaxMediaTopK) top_k = kDefaultMediaTopK;
  foundation::MediaSearchRequest req;
  req.Query = query;
  req.MediaType = type;
  req.TopK = top_k;
  req.Limit = top_k;
  req.Offset = 0;
  const foundation::MediaSearchResult res = c.search->SearchMedia(req);
  // A missing list and an empty one both lead to the "not found" answer below.
  if (res.Items && !res.Items->empty()) {
    std::string out = fmt::format("在主程序媒体检索中找到 {} 个相关媒体（共 {} 个候选）：\n", res.Items->size(), res.Total);
    int i = 0;
    for (const auto& item : *res.Items) {
      out += fmt::format("{}. {}", ++i, item.Path);
      if (item.Width > 0 && item.Height > 0) out += fmt::format(" [{}x{}]", item.Width, item.Height);
      if (item.TakenAt > 0) out += fmt::format(" 拍摄于 {}", localDate(item.TakenAt));
      if (item.Match == "semantic" || item.Match == "hybrid") out += "（语义命中）";
      out += "\n";
    }
    // Tells the model that these hits come from file-name matching, so it does not present them as
    // matches on what the pictures show.
    if (res.Degraded && !res.Info.empty()) {
      out += fmt::format("注意：墨渊阁不可用或响应异常（{}），以上为文件名关键词匹配结果。\n", res.Info);
    }
    out += "以上为本地媒体文件路径，用户可在媒体库或文件管理器中查看。";
    return out;
  }
  std::string hint = "可尝试更简短的描述或换一组关键词";
  if (type == "video" || type == "audio") hint += "（该类型暂仅支持文件名关键词匹配）";
  const std::string_view word = type == "video" ? "视频" : type == "audio" ? "音频" : type == "all" ? "媒体" : "图片";
  std::string out = fmt::format("主程序媒体检索中未找到与「{}」相关的{}。{}。", query, word, hint);
  if (res.Degraded && !res.Info.empty()) out += fmt::format("（{}）", res.Info);
  return out;
}

// ---------------------------------------------------------------- interface and skill tools

std::string ToolRunner::executeOpenUITool(std::string_view args) {
  // params must arrive as a JSON string and is passed on as text; a nested object fails here with
  // a type error.
  auto a = readArgs(args, {"action", "params"});
  if (!a) return parseFailure(a.error());
  const std::string action(text::TrimSpace(a->get("action")));
  if (action.empty()) return "错误：action 不能为空。当前支持的动作：" + supportedUIActionsText();
  for (const auto& row : kUIActions) {
    // Exact match after trimming. The loop returns from inside the matching row, so falling out of
    // it means the action is not in the table.
    if (row.id != action) continue;
    auto c = wiring_.Snapshot();
    if (!c.ui) return fmt::format("界面动作不可用（主程序未就绪），未能执行「{}」。", row.label);
    if (c.ui(action, a->get("params"))) return fmt::format("已执行界面动作：{}。", row.label);
    return fmt::format("界面动作「{}」执行失败或被拒绝。", row.label);
  }
  return fmt::format("不支持的界面动作「{}」。当前支持的动作：{}", action, supportedUIActionsText());
}

std::string ToolRunner::executeSkillTool(const Context& ctx, std::string_view args, const StatusCallback& status) {
  auto c = wiring_.Snapshot();
  if (!c.skills) return "错误：技能管理插件未安装或未启用，无法调用技能。";
  auto a = readArgs(args, {"name", "request"});
  if (!a) return parseFailure(a.error());
  const std::string id(text::TrimSpace(a->get("name")));
  if (id.empty()) return "错误：缺少技能 ID（name）。";
  // Reported before Load so the user sees progress while the instructions are being fetched.
  reportSkillStatus(ctx, id, "正在加载技能说明", status);
  auto loaded = c.skills->Load(ctx, id);
  if (!loaded) return fmt::format("调用技能 {} 失败: {}", id, loaded.error().Text());
  std::string instructions = std::move(*loaded);
  // The cut falls on a whole character, because half a character would make the text sent to the
  // model invalid UTF-8.
  if (instructions.size() > kSkillTextLimit) {
    instructions = cutOnCharacter(instructions, kSkillTextLimit) + "\n…（技能说明过长，已截断）";
  }
  std::string out = fmt::format("【技能 {} 执行说明】\n{}", id, instructions);
  if (const std::string request(text::TrimSpace(a->get("request"))); !request.empty()) {
    out += fmt::format("\n\n【用户本次请求】\n{}", request);
  }
  out += "\n\n请严格按上述技能说明完成本次任务；说明中要求的脚本/文件若未随技能提供，请如实告知用户。";
  return out;
}

Result<std::string> readFileContent(std::string_view path) {
  const std::filesystem::path p{std::string(path)};
  std::error_code ec;
  const std::filesystem::file_status st = std::filesystem::status(p, ec);
  // A missing file can show up as an error code or as a not-found status, so both are tested; the
  // fixed wording serves when no code was set.
  if (ec || !std::filesystem::exists(st)) {
    return Fail(Error::WithCause(fmt::format("无法访问文件: {}", ec ? ec.message() : "no such file or directory"),
                                 Error::New(ec ? ec.message() : "no such file or directory")));
  }
  if (std::filesystem::is_directory(st)) return Fail("是目录");
  const auto size = std::filesystem::file_size(p, ec);
  if (ec) return Fail(Error::New(fmt::format("无法访问文件: {}", ec.message())));
  // Refuses by size before reading, so a huge file is never loaded into memory. Exactly 512,000
  // bytes pass and 512,001 do not. readFileContentOf checks again on the bytes actually read, as
  // the file can grow in between.
  if (static_cast<int64_t>(size) > kReadFileMaxBytes) return Failf("文件过大 ({} bytes)", size);
  std::ifstream in(p, std::ios::binary);
  if (!in) return Failf("读取失败: {}", std::strerror(errno));
  // The extra parentheses around the first iterator keep the line from being parsed as a function
  // declaration.
  std::string data((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  if (in.bad()) return Fail("读取失败: read error");
  return readFileContentOf(std::move(data));
}

Result<std::string> readFileContentOf(std::string data) {
  if (static_cast<int64_t>(data.size()) > kReadFileMaxBytes) return Failf("文件过大 ({} bytes)", data.size());
  // Judges all the bytes before anything is cut, so one invalid byte beyond the excerpt still
  // marks the file as binary. The answer is a normal text and not an error, so readFileTool does
  // not try the document excerpt for it.
  if (!text::IsValidUtf8(data)) return std::string("[二进制文件，无法读取文本内容]");
  if (data.size() <= kReadFileExcerptBytes) return data;
  // Valid UTF-8 cut on a character boundary stays valid, so nothing more is dropped.
  return cutOnCharacter(data, kReadFileExcerptBytes) + "\n...(内容已截断)";
}

}  // namespace pelora::assistant
