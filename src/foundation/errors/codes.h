// The one vocabulary of failures shared with the front end and with plugins: a table of numeric
// codes with Chinese messages that may be shown to the user unchanged, the coded error (an error
// carrying one of those codes), the user-facing error (an error whose own text is written for the
// user), a text heuristic that guesses a code for an uncoded error, and the "file access denied"
// error.
//
// Components that hide a technical failure log the technical text and return
// NewCodedError(code); an error that already carries a code (HasExplicitCode) or is user-facing
// (IsUserFacing) passes through unchanged.
//
// Everything here is pure and safe for concurrent use.
#pragma once

#include <cstdint>
#include <optional>
#include <span>
#include <string>
#include <string_view>

#include "runtime/error.h"

namespace pelora::foundation {

// Kind tags of the two error kinds (see Error::Tagged).
inline constexpr std::string_view kCodedKind = "coded";
inline constexpr std::string_view kUserFacingKind = "user_facing";

// Success; not a row of the table.
inline constexpr int64_t CodeSuccess = 0;

// Generic (1 to 6, 99); 100xx management requests; 101xx plugin life cycle; 102xx knowledge-base
// management; 105xx skill management; 200xx generic business failures; 201xx search and chat;
// 202xx knowledge-base chat and document import; 205xx skills; 206xx reranking; 207xx the AI
// provider account; 301xx index, model files and vector store; 400xx plugin channel; 429xx plugin
// data service.
inline constexpr int64_t CodeIndexInProgress = 1;
inline constexpr int64_t CodeInvalidParam = 2;
inline constexpr int64_t CodeIndexNotReady = 3;
inline constexpr int64_t CodeDatabaseError = 4;
inline constexpr int64_t CodeFileNotFound = 5;
inline constexpr int64_t CodePermissionDenied = 6;
inline constexpr int64_t CodeUnknownError = 99;
inline constexpr int64_t ErrMgmtParamInvalid = 10001;
inline constexpr int64_t ErrMgmtTimeout = 10002;
inline constexpr int64_t ErrPluginNotRunning = 10101;
inline constexpr int64_t ErrConfigReadFail = 10102;
inline constexpr int64_t ErrConfigWriteFail = 10103;
inline constexpr int64_t ErrHealthCheckFail = 10104;
inline constexpr int64_t ErrPluginNotInstalled = 10105;
inline constexpr int64_t ErrModeSwitchFail = 10106;
inline constexpr int64_t ErrPluginInstallFail = 10107;
inline constexpr int64_t ErrPluginUpgradeFail = 10108;
inline constexpr int64_t ErrPluginUninstallFail = 10109;
inline constexpr int64_t ErrPluginBinaryBroken = 10110;
inline constexpr int64_t ErrPluginLoadFail = 10111;
inline constexpr int64_t ErrPluginStartFail = 10112;
inline constexpr int64_t ErrPluginStopFail = 10113;
inline constexpr int64_t ErrModeSwitchBusy = 10114;
inline constexpr int64_t ErrVectorConfigLocked = 10115;
inline constexpr int64_t ErrKBNotFound = 10201;
inline constexpr int64_t ErrKBDuplicateName = 10202;
inline constexpr int64_t ErrSkillListFail = 10501;
inline constexpr int64_t ErrBizParamInvalid = 20001;
inline constexpr int64_t ErrBizTimeout = 20002;
inline constexpr int64_t ErrSearchFail = 20101;
inline constexpr int64_t ErrSearchNoResult = 20102;
inline constexpr int64_t ErrSearchRateLimited = 20103;
inline constexpr int64_t ErrSearchPluginDown = 20104;
inline constexpr int64_t ErrChatFail = 20105;
inline constexpr int64_t ErrChatCircuitOpen = 20106;
inline constexpr int64_t ErrChatStreamTimeout = 20107;
inline constexpr int64_t ErrEmbeddingFail = 20110;
inline constexpr int64_t ErrTextTooLong = 20111;
inline constexpr int64_t ErrRAGChatFail = 20201;
inline constexpr int64_t ErrDocImportFail = 20202;
inline constexpr int64_t ErrSkillNotFound = 20501;
inline constexpr int64_t ErrSkillImportFail = 20502;
inline constexpr int64_t ErrSkillExecTimeout = 20503;
inline constexpr int64_t ErrRerankFail = 20601;
inline constexpr int64_t ErrAPIKeyInvalid = 20701;
inline constexpr int64_t ErrBalanceInsufficient = 20702;
inline constexpr int64_t ErrRateLimited = 20703;
inline constexpr int64_t ErrAuthFailed = 20704;
inline constexpr int64_t ErrLLMStreamFail = 20705;
inline constexpr int64_t ErrLLMReasoningTimeout = 20706;
inline constexpr int64_t ErrRebuildIndexFail = 30101;
inline constexpr int64_t ErrRebuildInProgress = 30102;
inline constexpr int64_t ErrIndexCorrupted = 30103;
inline constexpr int64_t ErrModelDownloadFail = 30104;
inline constexpr int64_t ErrModelFileCorrupt = 30105;
inline constexpr int64_t ErrModelImportFail = 30106;
inline constexpr int64_t ErrOnnxRuntimeNotFound = 30107;
inline constexpr int64_t ErrBackupFail = 30108;
inline constexpr int64_t ErrVectorStoreUnavailable = 30109;
inline constexpr int64_t ErrRPCTimeout = 40001;
inline constexpr int64_t ErrRPCConnBroken = 40002;
inline constexpr int64_t ErrPluginNotLoaded = 40003;
inline constexpr int64_t ErrMgmtChannelDown = 40004;
inline constexpr int64_t ErrParentRPCFail = 40005;
inline constexpr int64_t ErrHookPanic = 40006;
inline constexpr int64_t ErrDataCapacityExceeded = 42901;
inline constexpr int64_t ErrDataBatchTooLarge = 42902;
inline constexpr int64_t ErrDataRevConflict = 42903;
inline constexpr int64_t ErrDataSourceMismatch = 42904;
inline constexpr int64_t ErrDataSchemaInvalid = 42905;
inline constexpr int64_t ErrDataMaintenance = 42906;

// One row of the code table.
struct CodeEntry {
  int64_t code;
  std::string_view name;
  std::string_view message;
};

// All 71 rows, in ascending code order.
std::span<const CodeEntry> CodeTable();

// The message of `code`; "未知错误" for a code not in the table (0 included).
std::string ErrorMessage(int64_t code);

// A coded error holding `err` and `code`. Its text is `err`'s text alone (the code is not printed)
// and its cause is `err`. No error stays no error.
Error WrapWithCode(Error err, int64_t code);
std::optional<Error> WrapWithCode(std::optional<Error> err, int64_t code);

// The coded error of `code` over a new error whose text is ErrorMessage(code).
Error NewCodedError(int64_t code);

// `err` marked as written for the user: same text, `err` as its cause. No error stays no error.
Error NewUserFacing(Error err);
std::optional<Error> NewUserFacing(std::optional<Error> err);

// True when some link of `err`'s chain is a user-facing error; false for no error.
bool IsUserFacing(const Error& err);
bool IsUserFacing(const std::optional<Error>& err);

// True when some link of `err`'s chain is a coded error; false for no error.
bool HasExplicitCode(const Error& err);
bool HasExplicitCode(const std::optional<Error>& err);

// The code of the first coded error in `err`'s chain; without one, MapToCode(err). 0 for no error.
int64_t GetCode(const Error& err);
int64_t GetCode(const std::optional<Error>& err);

// A code guessed from `err`'s full text by case-sensitive substring rules, the first matching rule
// deciding (provider rules first for permanent errors; 99 when nothing matches). 0 for no error.
int64_t MapToCode(const Error& err);
int64_t MapToCode(const std::optional<Error>& err);

// Returned when opening a file with the desktop fails.
inline const Error ErrFileAccessDenied = Error::New("file access denied");

// Without a cause, ErrFileAccessDenied itself. With one, an error whose text is
// "file access denied: " + the cause's text and whose wrapped cause is ErrFileAccessDenied (the
// cause's text is copied; the cause itself is not kept in the chain).
Error NewFileAccessError(const std::optional<Error>& cause = std::nullopt);

}  // namespace pelora::foundation
