/*
 * Checks the table of numeric error codes, the wrappers that attach a code or a user-facing mark
 * to an Error, and the rules that derive a code from an error's text. GetCode prefers a code found
 * in the chain of causes and falls back on the text, so explicit codes and MapToCode are tested
 * apart. The last part covers which errors count as permanent, a property that decides which of
 * MapToCode's rules apply. Wrapping runs through the tests because text, cause, code and mark have
 * to survive it.
 */
#include "foundation/errors/codes.h"

#include <gtest/gtest.h>

#include <set>

#include "foundation/model/permanent_error.h"

namespace pelora::foundation {
namespace {

TEST(CodedErrorsTest, TableHasSeventyOneUniqueSortedCodes) {
  const auto table = CodeTable();
  // An assertion rather than an expectation, because front() and back() below are undefined on an
  // empty table.
  ASSERT_EQ(table.size(), 71u);
  // A set drops duplicates, so 71 entries left from 71 rows prove that no code and no name occurs
  // twice.
  std::set<int64_t> codes;
  std::set<std::string_view> names;
  for (const auto& row : table) {
    codes.insert(row.code);
    names.insert(row.name);
    EXPECT_EQ(ErrorMessage(row.code), row.message) << row.name;
  }
  EXPECT_EQ(codes.size(), 71u);
  EXPECT_EQ(names.size(), 71u);
  // Pins both ends of the table. A row added before the first or after the last one has to be
  // entered here, and any new row changes the count of 71.
  EXPECT_EQ(table.front().code, CodeIndexInProgress);
  EXPECT_EQ(table.front().name, "CodeIndexInProgress");
  EXPECT_EQ(table.back().code, 42906);
  EXPECT_EQ(table.back().name, "ErrDataMaintenance");
  EXPECT_EQ(ErrDataMaintenance, 42906);
  EXPECT_EQ(CodeUnknownError, 99);
  EXPECT_EQ(CodeSuccess, 0);
}

TEST(CodedErrorsTest, ErrorMessageLooksUpTheTable) {
  EXPECT_EQ(ErrorMessage(20702), "API 余额不足，请充值后重试");
  EXPECT_EQ(ErrorMessage(30109),
            "向量存储服务（Qdrant）不可用，向量化已暂停；请在墨渊阁面板选择重试或切换存储");
  // Zero is CodeSuccess, yet it gets the same fallback text as 12345 and -1, so a caller has to
  // rule out success before showing a message.
  EXPECT_EQ(ErrorMessage(0), "未知错误");
  EXPECT_EQ(ErrorMessage(12345), "未知错误");
  EXPECT_EQ(ErrorMessage(-1), "未知错误");
}

TEST(CodedErrorsTest, WrapWithCodeKeepsTextAndCause) {
  // An absent error stays absent: wrapping must not turn a success into a failure that carries
  // code 4.
  EXPECT_EQ(WrapWithCode(std::optional<Error>(), 4), std::nullopt);

  const Error inner = Error::New("leveldb: corrupted block");
  const Error coded = WrapWithCode(inner, CodeDatabaseError);
  // The code travels beside the text and is not printed in it, and the inner error stays reachable
  // as the cause.
  EXPECT_EQ(coded.Text(), inner.Text());
  EXPECT_TRUE(Is(coded, inner));
  EXPECT_TRUE(HasExplicitCode(coded));
  EXPECT_EQ(GetCode(coded), CodeDatabaseError);
  EXPECT_FALSE(IsUserFacing(coded));

  // Only a code is passed in, so the readable text has to be found from the code.
  const Error hidden = NewCodedError(ErrPluginLoadFail);
  EXPECT_EQ(hidden.Text(), "插件加载失败，请尝试禁用后重新启用该插件");
  EXPECT_EQ(GetCode(hidden), ErrPluginLoadFail);
}

TEST(CodedErrorsTest, GetCodeLooksThroughWrapping) {
  const Error coded = WrapWithCode(Error::New("load failed"), 10111);
  // Each Wrap puts its context in front, so the outermost word comes first in the text, while the
  // code is found two levels down.
  const Error twice = Wrap(Wrap(coded, "start plugin"), "boot");
  EXPECT_EQ(twice.Text(), "boot: start plugin: load failed");
  EXPECT_TRUE(HasExplicitCode(twice));
  EXPECT_EQ(GetCode(twice), 10111);

  // The outermost code wins.
  EXPECT_EQ(GetCode(WrapWithCode(Wrap(coded, "x"), 4)), 4);

  // Without a code the text decides.
  EXPECT_EQ(GetCode(Error::New("dial tcp: connection refused")), ErrRPCConnBroken);
  // No error yields 0, the value of CodeSuccess, although HasExplicitCode says that no code was
  // attached.
  EXPECT_EQ(GetCode(std::optional<Error>()), 0);
  EXPECT_FALSE(HasExplicitCode(std::optional<Error>()));
}

TEST(CodedErrorsTest, UserFacingMarksTheChain) {
  const Error plain = Error::New("索引路径不存在");
  const Error user = NewUserFacing(plain);
  EXPECT_EQ(user.Text(), plain.Text());
  EXPECT_TRUE(Is(user, plain));
  EXPECT_TRUE(IsUserFacing(user));
  EXPECT_TRUE(IsUserFacing(Wrap(user, "save")));
  // NewUserFacing returns a new marked error and leaves the one passed in unmarked.
  EXPECT_FALSE(IsUserFacing(plain));
  EXPECT_FALSE(IsUserFacing(std::optional<Error>()));
  EXPECT_EQ(NewUserFacing(std::optional<Error>()), std::nullopt);
}

TEST(CodedErrorsTest, MapToCodeRules) {
  struct Case {
    const char* text;
    int64_t want;
  };
  // Rules are tried in order and the first match decides, so texts that fit two rules pin that
  // order: "search timeout after 30s" gives 40001, while "Search backend down" gives 20101.
  // Keywords match inside longer words as well, so a short new keyword can capture unrelated
  // texts.
  const Case cases[] = {
      {"dial tcp 127.0.0.1:9: connection refused", 40002},
      {"plugin not found: vector", 40003},         // rule 4 before rule 17
      {"search timeout after 30s", 40001},         // rule 2 before rule 5
      {"something odd happened", 99},
      {"open x.txt: no such file or directory", 5},
      {"storage failure", 20201},                  // "rag" inside a word
      {"qdrant unreachable", 30109},
      {"write to vector store", 30109},            // rule 1 before rule 7
      {"context deadline exceeded", 40001},
      {"unexpected EOF", 40002},
      {"database: closed", 40002},
      {"hook not registered", 40003},
      {"Search backend down", 20101},
      {"chat stream ended", 20105},
      {"Embedding dimension mismatch", 20110},
      {"KB missing", 20201},
      {"Skill crashed", 20503},
      {"rerank failed", 20601},
      {"bad config", 10102},
      {"Health probe failed", 10104},
      {"process not running", 10101},
      {"Rebuild failed", 30101},
      {"download failed", 30104},
      {"Import failed", 30106},
      {"file does not exist", 5},
      {"permission denied", 6},
      {"access is refused", 6},
      {"Timeout", 40001},
      {"HTTP 401", 99},  // provider rules apply to permanent errors only
      {"余额不足", 99},
  };
  for (const auto& c : cases) EXPECT_EQ(MapToCode(Error::New(c.text)), c.want) << c.text;
  EXPECT_EQ(MapToCode(std::optional<Error>()), 0);
}

TEST(CodedErrorsTest, MapToCodeProviderRulesForPermanentErrors) {
  struct Case {
    Error err;
    int64_t want;
  };
  // Being permanent opens the provider rules: the ordinary error "HTTP 401" gives 99 above, while
  // a permanent "401 Unauthorized" gives 20704. The sentinel is also recognised as the cause of an
  // error with a longer text.
  const Case cases[] = {
      {foundation::ErrAuthenticationFailed, 20704},
      {foundation::ErrInsufficientBalance, 20702},
      {Error::WithCause(foundation::ErrAuthenticationFailed.Text() + ": status 401",
                        foundation::ErrAuthenticationFailed),
       20704},
      {foundation::PermanentError("HTTP 429 Too Many Requests"), 20703},
      {foundation::PermanentError("请求频率超限"), 20703},
      {foundation::PermanentError("401 Unauthorized"), 20704},
      {foundation::PermanentError("invalid api key"), 20701},
      {foundation::PermanentError("Invalid request"), 20701},
      // A permanent error matching no provider rule falls through to the general rules.
      {foundation::PermanentError("chat refused"), 20105},
      {foundation::PermanentError("quota"), 99},
  };
  for (const auto& c : cases) EXPECT_EQ(MapToCode(c.err), c.want) << c.err.Text();
}

TEST(CodedErrorsTest, FileAccessError) {
  // Without a cause the result is the sentinel itself, not a new error with equal text.
  EXPECT_TRUE(NewFileAccessError().SameAs(ErrFileAccessDenied));
  EXPECT_EQ(ErrFileAccessDenied.Text(), "file access denied");

  const Error cause = Error::New("ShellExecute returned 5");
  const Error err = NewFileAccessError(cause);
  EXPECT_EQ(err.Text(), "file access denied: ShellExecute returned 5");
  EXPECT_TRUE(Is(err, ErrFileAccessDenied));
  // The cause is only copied into the text. The chain holds ErrFileAccessDenied, so a caller that
  // needs the original error has to keep it.
  EXPECT_FALSE(Is(err, cause));
}

}  // namespace
}  // namespace pelora::foundation

namespace pelora::foundation {
namespace {

TEST(PermanentErrorTest, Recognition) {
  EXPECT_EQ(ErrInsufficientBalance.Text(), "API 账户余额不足，请充值后重试");
  EXPECT_EQ(ErrAuthenticationFailed.Text(), "API 认证失败，请检查 API Key 是否正确");

  struct Case {
    const char* name;
    std::optional<Error> err;
    bool want;
  };
  const Error other_permanent = PermanentError("quota exhausted");
  // Recognition goes by identity, not by text. The two sentinels are found below any wrapping
  // tried here, but another permanent value counts only at the top: "quota exhausted" is permanent
  // by itself and no longer so after Wrap.
  const Case cases[] = {
      {"no error", std::nullopt, false},
      {"sentinel", ErrAuthenticationFailed, true},
      {"sentinel wrapped with %w: %s",
       Error::WithCause(ErrAuthenticationFailed.Text() + ": key sk-… rejected", ErrAuthenticationFailed),
       true},
      {"balance sentinel wrapped twice", Wrap(Wrap(ErrInsufficientBalance, "chat"), "round 2"), true},
      {"permanent value at the top", other_permanent, true},
      {"other permanent wrapped", Wrap(other_permanent, "call provider"), false},
      {"ordinary error with the same text", Error::New("API 认证失败，请检查 API Key 是否正确"), false},
      {"ordinary error", Error::New("boom"), false},
  };
  for (const auto& c : cases) EXPECT_EQ(IsPermanentError(c.err), c.want) << c.name;
}

}  // namespace
}  // namespace pelora::foundation
