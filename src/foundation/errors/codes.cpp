/*
 * Turns failures into numeric codes and codes into user messages. Explicit codes travel as tagged
 * links in an error's cause chain, and GetCode prefers such a link; only without one does it fall
 * back to MapToCode, which searches the error text with ordered word rules. ErrorMessage looks
 * messages up by binary search, so the table has to stay sorted by code. The overloads taking an
 * optional treat an absent error as success: wrappers return nothing, queries return false or
 * CodeSuccess.
 */
#include "foundation/errors/codes.h"

#include <algorithm>
#include <array>
#include <initializer_list>

#include "foundation/model/permanent_error.h"

namespace pelora::foundation {
namespace {

// A new row goes at its place in code order, and the array size must grow with it. Too many rows
// do not compile; too few leave zero-filled rows at the end, whose code 0 breaks the ascending
// order and trips the assertion below.
constexpr std::array<CodeEntry, 71> kTable = {{
    {CodeIndexInProgress, "CodeIndexInProgress", "索引正在后台进行中"},
    {CodeInvalidParam, "CodeInvalidParam", "请求参数不合法"},
    {CodeIndexNotReady, "CodeIndexNotReady", "索引数据未就绪"},
    {CodeDatabaseError, "CodeDatabaseError", "数据库操作异常"},
    {CodeFileNotFound, "CodeFileNotFound", "文件未找到"},
    {CodePermissionDenied, "CodePermissionDenied", "文件访问权限不足"},
    {CodeUnknownError, "CodeUnknownError", "未知错误"},
    {ErrMgmtParamInvalid, "ErrMgmtParamInvalid", "请求参数格式不正确"},
    {ErrMgmtTimeout, "ErrMgmtTimeout", "管理操作超时，请稍后重试"},
    {ErrPluginNotRunning, "ErrPluginNotRunning", "插件未启动，请先启动插件"},
    {ErrConfigReadFail, "ErrConfigReadFail", "配置文件读取失败，请检查文件权限"},
    {ErrConfigWriteFail, "ErrConfigWriteFail", "配置文件写入失败，请检查磁盘空间或权限"},
    {ErrHealthCheckFail, "ErrHealthCheckFail", "插件健康检查失败，建议重启插件"},
    {ErrPluginNotInstalled, "ErrPluginNotInstalled", "插件未安装，请先安装插件"},
    {ErrModeSwitchFail, "ErrModeSwitchFail", "模式切换失败，已回滚到原模式"},
    {ErrPluginInstallFail, "ErrPluginInstallFail", "插件安装失败，请稍后重试；若持续失败，请到插件管理页查看详情或联系插件提供方"},
    {ErrPluginUpgradeFail, "ErrPluginUpgradeFail", "插件升级失败，请稍后重试；若持续失败，请重新安装该插件"},
    {ErrPluginUninstallFail, "ErrPluginUninstallFail", "插件卸载失败，请先停止该插件后再试"},
    {ErrPluginBinaryBroken, "ErrPluginBinaryBroken", "插件程序无法启动，请确认插件包完整，或更新到最新版本后重试"},
    {ErrPluginLoadFail, "ErrPluginLoadFail", "插件加载失败，请尝试禁用后重新启用该插件"},
    {ErrPluginStartFail, "ErrPluginStartFail", "插件启动失败，请稍后重试或重启插件"},
    {ErrPluginStopFail, "ErrPluginStopFail", "插件停止失败，请稍后重试"},
    {ErrModeSwitchBusy, "ErrModeSwitchBusy", "向量化进行中，禁止切换模型，请等待向量化完成后再试"},
    {ErrVectorConfigLocked, "ErrVectorConfigLocked", "插件运行中，配置已锁定；请先停止插件，修改配置后重新启动即可生效"},
    {ErrKBNotFound, "ErrKBNotFound", "知识库不存在，请刷新列表"},
    {ErrKBDuplicateName, "ErrKBDuplicateName", "知识库名称已存在，请使用其他名称"},
    {ErrSkillListFail, "ErrSkillListFail", "技能列表获取失败，请检查插件状态"},
    {ErrBizParamInvalid, "ErrBizParamInvalid", "请求参数不合法，请检查输入"},
    {ErrBizTimeout, "ErrBizTimeout", "操作超时，请稍后重试"},
    {ErrSearchFail, "ErrSearchFail", "搜索服务异常，已自动降级到本地搜索"},
    {ErrSearchNoResult, "ErrSearchNoResult", "未找到匹配结果，请尝试其他关键词"},
    {ErrSearchRateLimited, "ErrSearchRateLimited", "操作过于频繁，请稍后重试"},
    {ErrSearchPluginDown, "ErrSearchPluginDown", "向量插件暂时不可用，已切换到本地搜索"},
    {ErrChatFail, "ErrChatFail", "AI 对话失败，已尝试降级方案"},
    {ErrChatCircuitOpen, "ErrChatCircuitOpen", "AI 服务暂时不可用，请稍后重试"},
    {ErrChatStreamTimeout, "ErrChatStreamTimeout", "AI 响应超时，请重试或切换模型"},
    {ErrEmbeddingFail, "ErrEmbeddingFail", "文本向量化失败，请检查模型文件"},
    {ErrTextTooLong, "ErrTextTooLong", "文本超过模型最大输入长度，已自动截断"},
    {ErrRAGChatFail, "ErrRAGChatFail", "知识库对话失败，已降级到普通对话"},
    {ErrDocImportFail, "ErrDocImportFail", "文档导入失败，请检查文件格式"},
    {ErrSkillNotFound, "ErrSkillNotFound", "技能不存在，请刷新列表"},
    {ErrSkillImportFail, "ErrSkillImportFail", "技能导入失败，请检查文件格式"},
    {ErrSkillExecTimeout, "ErrSkillExecTimeout", "技能执行超时，已自动终止"},
    {ErrRerankFail, "ErrRerankFail", "重排序失败，已跳过重排"},
    {ErrAPIKeyInvalid, "ErrAPIKeyInvalid", "API Key 未配置或已失效，请在插件设置中配置"},
    {ErrBalanceInsufficient, "ErrBalanceInsufficient", "API 余额不足，请充值后重试"},
    {ErrRateLimited, "ErrRateLimited", "API 请求频率超限，请稍后重试"},
    {ErrAuthFailed, "ErrAuthFailed", "API 认证失败，请检查 API Key 是否正确"},
    {ErrLLMStreamFail, "ErrLLMStreamFail", "AI 服务响应异常，已尝试降级方案"},
    {ErrLLMReasoningTimeout, "ErrLLMReasoningTimeout", "模型推理时间过长，已自动重试"},
    {ErrRebuildIndexFail, "ErrRebuildIndexFail", "索引重建失败，请检查磁盘空间后重试"},
    {ErrRebuildInProgress, "ErrRebuildInProgress", "索引重建已在进行中，请等待完成"},
    {ErrIndexCorrupted, "ErrIndexCorrupted", "索引文件损坏，建议清空重建"},
    {ErrModelDownloadFail, "ErrModelDownloadFail", "模型下载失败，请尝试切换镜像源"},
    {ErrModelFileCorrupt, "ErrModelFileCorrupt", "模型文件校验失败，请重新下载"},
    {ErrModelImportFail, "ErrModelImportFail", "模型导入失败，请检查文件是否完整"},
    {ErrOnnxRuntimeNotFound, "ErrOnnxRuntimeNotFound", "ONNX Runtime 组件缺失，请下载后重试"},
    {ErrBackupFail, "ErrBackupFail", "向量库备份/恢复失败，请检查磁盘空间或 Qdrant 状态"},
    {ErrVectorStoreUnavailable, "ErrVectorStoreUnavailable", "向量存储服务（Qdrant）不可用，向量化已暂停；请在墨渊阁面板选择重试或切换存储"},
    {ErrRPCTimeout, "ErrRPCTimeout", "插件通信超时，插件可能异常，建议重启"},
    {ErrRPCConnBroken, "ErrRPCConnBroken", "插件进程断开，正在尝试自动恢复"},
    {ErrPluginNotLoaded, "ErrPluginNotLoaded", "插件未加载，请先加载插件"},
    {ErrMgmtChannelDown, "ErrMgmtChannelDown", "管理通道不可用，已自动降级"},
    {ErrParentRPCFail, "ErrParentRPCFail", "数据同步失败，正在重试"},
    {ErrHookPanic, "ErrHookPanic", "插件执行异常，请重启插件后重试"},
    {ErrDataCapacityExceeded, "ErrDataCapacityExceeded", "插件数据量已达上限，请先清理历史数据后重试"},
    {ErrDataBatchTooLarge, "ErrDataBatchTooLarge", "单批数据条数超限，请拆分为更小的批次"},
    {ErrDataRevConflict, "ErrDataRevConflict", "数据版本冲突，已保留主库版本并记录冲突"},
    {ErrDataSourceMismatch, "ErrDataSourceMismatch", "插件身份校验失败，禁止访问其他插件的数据"},
    {ErrDataSchemaInvalid, "ErrDataSchemaInvalid", "数据格式校验失败，请检查实体类型、字段长度与 data_scopes 声明"},
    {ErrDataMaintenance, "ErrDataMaintenance", "数据迁移维护中，请稍后重试"},
}};

// ErrorMessage's binary search depends on this order. Equal neighbours would still pass the check,
// and the search would then find only the first of them.
static_assert(std::is_sorted(kTable.begin(), kTable.end(),
                             [](const CodeEntry& a, const CodeEntry& b) { return a.code < b.code; }));

// One rule matches when any of its words occurs in the text. The initializer_list does not own its
// words; they stay valid because the brace lists initialise arrays at namespace scope and live as
// long as those arrays. A Rule assigned from a temporary list inside a function would be left
// dangling.
struct Rule {
  std::initializer_list<std::string_view> words;
  int64_t code;
};

// Provider rules, tried first for permanent errors only.
const Rule kPermanentRules[] = {
    {{"余额不足"}, ErrBalanceInsufficient},
    {{"认证失败", "401", "Unauthorized"}, ErrAuthFailed},
    {{"频率超限", "429"}, ErrRateLimited},
    {{"invalid", "Invalid"}, ErrAPIKeyInvalid},
};

// Order is part of the meaning, because texts often contain words of several rules. "search index
// timeout" gives ErrRPCTimeout, since the timeout rule stands before those for "search" and
// "index"; "plugin not found" gives ErrPluginNotLoaded only because that rule precedes the general
// "not found". Moving or inserting a rule can therefore change the code of existing errors.
const Rule kRules[] = {
    {{"qdrant", "Qdrant", "vector store"}, ErrVectorStoreUnavailable},
    {{"timeout", "Timeout", "deadline exceeded", "context deadline"}, ErrRPCTimeout},
    {{"connection refused", "broken pipe", "connection reset", "EOF", "closed"}, ErrRPCConnBroken},
    {{"not registered", "not loaded", "plugin not found"}, ErrPluginNotLoaded},
    {{"search", "Search"}, ErrSearchFail},
    {{"chat", "Chat"}, ErrChatFail},
    {{"embedding", "Embedding", "vector", "Vector"}, ErrEmbeddingFail},
    {{"rag", "RAG", "kb", "KB"}, ErrRAGChatFail},
    {{"skill", "Skill"}, ErrSkillExecTimeout},
    {{"rerank", "Rerank"}, ErrRerankFail},
    {{"config", "Config"}, ErrConfigReadFail},
    {{"health", "Health"}, ErrHealthCheckFail},
    {{"not running", "NotRunning"}, ErrPluginNotRunning},
    {{"rebuild", "Rebuild", "index"}, ErrRebuildIndexFail},
    {{"download", "Download"}, ErrModelDownloadFail},
    {{"import", "Import"}, ErrModelImportFail},
    {{"not found", "no such file", "does not exist"}, CodeFileNotFound},
    {{"permission", "denied", "access"}, CodePermissionDenied},
};

// Rule order decides, not the position of a word in the text. Matching is case-sensitive and not
// bound to whole words, which is why the tables list spellings such as "timeout" and "Timeout"
// separately; "TIMEOUT" matches neither.
template <size_t N>
std::optional<int64_t> FirstMatch(const Rule (&rules)[N], std::string_view text) {
  for (const Rule& rule : rules) {
    for (std::string_view word : rule.words) {
      if (text.find(word) != std::string_view::npos) return rule.code;
    }
  }
  return std::nullopt;
}

}  // namespace

std::span<const CodeEntry> CodeTable() { return kTable; }

std::string ErrorMessage(int64_t code) {
  const auto it = std::lower_bound(kTable.begin(), kTable.end(), code,
                                   [](const CodeEntry& e, int64_t c) { return e.code < c; });
  // lower_bound gives the first row whose code is not smaller, which need not be an exact hit: 7
  // lands on the row for 99, and 42907 runs off the end. Both get the unknown-error text.
  if (it == kTable.end() || it->code != code) return "未知错误";
  return std::string(it->message);
}

// Wrapping an already coded error puts the new code in front of the old one in the chain, so
// GetCode then reports the new code.
Error WrapWithCode(Error err, int64_t code) { return Error::Tagged(kCodedKind, code, std::move(err)); }

std::optional<Error> WrapWithCode(std::optional<Error> err, int64_t code) {
  if (!err) return std::nullopt;
  // The dereferenced value selects the plain Error overload, so this does not call itself.
  return WrapWithCode(std::move(*err), code);
}

// A code without a table row keeps its number but gets the unknown-error text.
Error NewCodedError(int64_t code) { return WrapWithCode(Error::New(ErrorMessage(code)), code); }

// The 0 is only a filler: GetCode looks for the coded kind alone, so a user-facing error with no
// coded link still gets its code from its text.
Error NewUserFacing(Error err) { return Error::Tagged(kUserFacingKind, 0, std::move(err)); }

std::optional<Error> NewUserFacing(std::optional<Error> err) {
  if (!err) return std::nullopt;
  return NewUserFacing(std::move(*err));
}

bool IsUserFacing(const Error& err) { return FindKind(err, kUserFacingKind).has_value(); }
bool IsUserFacing(const std::optional<Error>& err) { return err && IsUserFacing(*err); }

bool HasExplicitCode(const Error& err) { return FindKind(err, kCodedKind).has_value(); }
bool HasExplicitCode(const std::optional<Error>& err) { return err && HasExplicitCode(*err); }

// An explicit code anywhere in the chain wins over the text, even when the words would suggest
// another code.
int64_t GetCode(const Error& err) {
  if (auto coded = FindKind(err, kCodedKind)) return coded->Code();
  return MapToCode(err);
}
int64_t GetCode(const std::optional<Error>& err) { return err ? GetCode(*err) : CodeSuccess; }

// Works on the text alone and ignores a code the error may carry; callers who want that code use
// GetCode. A permanent error that matches no provider rule still goes through the general rules. A
// permanent "401 invalid key" gives ErrAuthFailed, because that rule precedes "invalid"; a
// non-permanent "401 Unauthorized" matches no general rule and gives CodeUnknownError.
int64_t MapToCode(const Error& err) {
  const std::string_view text = err.Text();
  if (foundation::IsPermanentError(err)) {
    if (auto code = FirstMatch(kPermanentRules, text)) return *code;
  }
  return FirstMatch(kRules, text).value_or(CodeUnknownError);
}
int64_t MapToCode(const std::optional<Error>& err) { return err ? MapToCode(*err) : CodeSuccess; }

// Since the cause survives only as text, a code or user-facing mark it carried can no longer be
// found in the chain. MapToCode does see its words: the bare error gives CodePermissionDenied,
// while "file access denied: no such file" gives CodeFileNotFound, whose rule comes earlier.
Error NewFileAccessError(const std::optional<Error>& cause) {
  if (!cause) return ErrFileAccessDenied;
  return Error::WithCause(ErrFileAccessDenied.Text() + ": " + cause->Text(), ErrFileAccessDenied);
}

}  // namespace pelora::foundation
