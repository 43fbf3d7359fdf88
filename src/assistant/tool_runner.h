// The assistant's tools as the model calls them: the definitions sent every round (the eight fixed
// tools, then "use_skill" when the skill provider lists a skill) and the execution of one call —
// the file tools under the path rules of SafePaths, with each action in the file audit; the search
// tools through the retrieval and the main program's media search; "open_ui"; the skills. A
// stand-in ToolSet the host set answers both instead.
//
// Thread use: safe for concurrent use; the calls of several turns run at once.
#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <string_view>
#include <vector>

#include "assistant/engine_options.h"
#include "assistant/file_audit.h"
#include "assistant/retrieval.h"
#include "assistant/safe_paths.h"
#include "assistant/tool_defs.h"
#include "assistant/wiring.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::foundation {
class Logger;
}  // namespace pelora::foundation

namespace pelora::assistant {

class ToolRunner {
 public:
  // Everything handed in outlives this object. The file tools' tree is options.tools.home
  // (DefaultHomeDir() when empty); the data root, the secret key's folder and the configured
  // protected roots are refused wherever they lie.
  ToolRunner(std::shared_ptr<foundation::Logger> logger, const AIServiceOptions& options, const Wiring& wiring,
             Retrieval& retrieval, FileOpAudit& audit);
  ToolRunner(const ToolRunner&) = delete;
  ToolRunner& operator=(const ToolRunner&) = delete;

  // The tools of one run; the skill provider's failure only leaves "use_skill" out.
  std::vector<ToolDef> getToolDefs(const Context& ctx);
  // Runs one call and answers its result text, never an error: a failure is a text that
  // isToolFailureResult recognises; "ASK_USER:<question>" ends the turn with a question. Unknown
  // names answer "未知工具: %s". The call's Context carries the turn's citations and skill-status
  // handler; a cancelled one makes create_file and delete_file change nothing.
  std::string dispatchTool(const Context& ctx, std::string_view name, std::string_view args,
                           const StatusCallback& status);
  std::string executeToolWithStatus(const Context& ctx, std::string_view name, std::string_view args,
                                    const StatusCallback& status);
  // "search_media": the main program's media search, worded for the model.
  std::string searchMedia(const Context& ctx, std::string_view query, std::string_view media_type, int64_t top_k);
  // "open_ui" with {"action","params"}.
  std::string executeOpenUITool(std::string_view args);
  // "use_skill" with {"name","request"}: the skill's instructions (at most 32,768 bytes) for the model.
  std::string executeSkillTool(const Context& ctx, std::string_view args, const StatusCallback& status);
  // The path rules of the file tools.
  const SafePaths& Paths() const { return paths_; }

 private:
  std::string readFileTool(const Context& ctx, std::string_view args, const StatusCallback& status);
  std::string createFileTool(const Context& ctx, std::string_view args);
  std::string deleteFileTool(const Context& ctx, std::string_view args);
  std::string listDirectoryTool(std::string_view args);
  std::string searchFilesTool(const Context& ctx, std::string_view args, const StatusCallback& status);
  std::string searchMediaTool(const Context& ctx, std::string_view args);

  std::shared_ptr<foundation::Logger> logger_;
  const AIServiceOptions& options_;
  const Wiring& wiring_;
  Retrieval& retrieval_;
  FileOpAudit& audit_;
  const SafePaths paths_;
};

// A whole number read leniently ("top_k"): the raw JSON value trimmed; empty or null is 0; a quoted
// value is unquoted and trimmed (empty is 0); a whole number as it is; a decimal number with its
// fraction cut off. Error "invalid integer %q".
Result<int64_t> flexInt(std::string_view raw);

// The interface actions for messages: "knowledge.create（打开知识库创建界面）".
std::string supportedUIActionsText();

// Reads a small text file for the model: errors "无法访问文件: ..." (no such entry), "是目录",
// "文件过大 (%d bytes)" (512,001 bytes or more), "读取失败: ..."; content that is not valid UTF-8
// answers "[二进制文件，无法读取文本内容]". Text over 3,000 bytes is cut back to a whole character
// within them and "\n...(内容已截断)" appended.
Result<std::string> readFileContent(std::string_view path);
// The same over bytes already read (at most kReadFileMaxBytes + 1 of them).
Result<std::string> readFileContentOf(std::string data);

inline constexpr int64_t kReadFileMaxBytes = 512'000;
inline constexpr size_t kReadFileExcerptBytes = 3'000;

}  // namespace pelora::assistant
