// The tool executor over a temporary home with real files, links, a FIFO and a real audit log: the
// path rules refuse every way out of home for every file tool; create, delete, read and list do what
// the model asked and nothing else.
#include <sys/stat.h>
#include <unistd.h>

#include <filesystem>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "assistant/ai_service.h"
#include "assistant/citations.h"
#include "assistant/tool_calls.h"
#include "foundation/audit/audit_log.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "search/service/search_service.h"
#include "storage/database/db.h"
#include "storage/repository/config_repo.h"
#include "storage/repository/search_repo.h"
#include "storage/service/settings_service.h"
#include "support/temp_dir.h"

namespace pelora::assistant {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::WriteFile;

// The tools take their arguments as the JSON text a model would send, so the tests build an object
// and dump it here.
std::string args(const nlohmann::json& j) { return json::Dump(j); }

// Each test gets its own home with ordinary files, sensitive folders and links that lead inside or
// outside, next to a tree the tools must not reach.
class ToolExecTest : public ::testing::Test {
 protected:
  ToolExecTest() {
    // home_ and outside_ are siblings, so "../outside" from home reaches a file that really exists
    // and a refusal cannot be mistaken for a missing file.
    home_ = tmp_ / "home";
    outside_ = tmp_ / "outside";
    // The data root lies inside home, so refusing it needs a rule of its own; the check against
    // leaving home would let it pass.
    data_ = home_ / "pelora-data";
    fs::create_directories(home_ / "docs");
    fs::create_directories(home_ / "notes");
    fs::create_directories(data_);
    WriteFile(home_ / "docs" / "a.txt", "hello");
    // Nothing above creates .ssh, .config or outside_; they appear because WriteFile makes the
    // missing parent folders.
    WriteFile(home_ / ".ssh" / "id_rsa", "PRIVATE KEY");
    WriteFile(home_ / ".config" / "app.ini", "k=v");
    WriteFile(outside_ / "secret.txt", "outside secret");
    fs::create_symlink("/etc/passwd", home_ / "passwd");
    fs::create_symlink(home_ / ".ssh", home_ / "sshlink");
    fs::create_symlink(outside_, home_ / "linkdir");
    // The target does not exist. A create that followed this link would make new.txt outside home,
    // and exists() reports false for the link because it follows it.
    fs::create_symlink(outside_ / "new.txt", home_ / "dangling");
    // The one link whose target is allowed, so it shows that links are judged by where they lead
    // and are not refused outright.
    fs::create_symlink(home_ / "docs" / "a.txt", home_ / "inlink");
    WriteFile(data_ / "config.json", "{\"api_key\":\"dpapi:x\"}");
    engine_ = makeEngine();
  }

  // before_create runs after the path has been checked and before the file is made, and receives
  // the path of the new entry. Tests use it to change the disk in that gap.
  std::unique_ptr<AIService> makeEngine(std::function<void(const std::string&)> before_create = nullptr) {
    AIServiceOptions o;
    o.tools.home = home_.string();
    o.retrieval.data_root = data_.string();
    o.tools.before_create = std::move(before_create);
    return std::make_unique<AIService>(nullptr, o);
  }

  std::string call(const std::string& name, const nlohmann::json& a) { return call(name, args(a)); }
  // Without this overload a string literal would be ambiguous, since it converts equally well to
  // std::string and to a JSON value.
  std::string call(const std::string& name, const char* a) { return call(name, std::string(a)); }
  std::string call(const std::string& name, const std::string& a) {
    // The engine gets the arguments as raw text, so broken JSON reaches it unchanged; the null is
    // the status callback.
    return engine_->dispatchTool(ctx_, name, a, nullptr);
  }
  std::string h(const std::string& rel) { return (home_ / rel).string(); }
  std::vector<nlohmann::json> auditLines() {
    std::vector<nlohmann::json> out;
    for (const auto& line : text::Split(ReadFile(foundation::LogPath(data_.string())), "\n")) {
      // The piece after the last newline is empty and does not parse, so it is dropped. A damaged
      // line would be dropped too, which is why the tests check the number of lines.
      if (auto j = json::Parse(line)) out.push_back(*j);
    }
    return out;
  }

  // tmp_ is declared first and so destroyed last, after the engine that works on files inside it.
  pelora::testing::TempDir tmp_;
  fs::path home_, outside_, data_;
  std::unique_ptr<AIService> engine_;
  // This must precede ctx_, which is built from it. One object serves every call() of a test, so
  // reference numbers run on from call to call.
  std::shared_ptr<TurnCitations> citations_ = std::make_shared<TurnCitations>();
  Context ctx_ = WithTurnCitations(Context::Background(), citations_);
};

TEST_F(ToolExecTest, SafePathTable) {
  struct Case {
    std::string path;
    std::string resolved;  // "" = refused
  };
  const std::string home = home_.string();
  // Accepted paths come back absolute, with ".." and links resolved, and need not exist: "Program
  // Files (x86)/x" was never created. On Linux "docs\.aws\c" is one file name, yet it is refused
  // because "\" is treated as a separator as well.
  const Case cases[] = {
      {"docs/a.txt", h("docs/a.txt")},                  // relative to home
      {home, home},                                     // home itself
      {h("docs/../docs/a.txt"), h("docs/a.txt")},
      {h("inlink"), h("docs/a.txt")},                   // a link inside home
      {h("Program Files (x86)/x"), h("Program Files (x86)/x")},
      {"", ""},
      {"   ", ""},
      {"../outside/secret.txt", ""},                    // ".." out of home
      {h("docs/../../outside/secret.txt"), ""},
      {(outside_ / "secret.txt").string(), ""},         // another tree
      {h(".ssh/id_rsa"), ""},
      {h(".SSH/id_rsa"), ""},                           // any case
      {h("AppData/Roaming/x"), ""},
      {h("docs\\.aws\\c"), ""},                         // "\" separates too
      {".config/app.ini", ""},
      {h(".cache/x"), ""},
      {h("passwd"), ""},                                // link to /etc/passwd
      {h("sshlink/id_rsa"), ""},                        // link into ~/.ssh
      {h("linkdir/secret.txt"), ""},                    // through a linked parent
      {h("pelora-data/config.json"), ""},               // the data root
      {h("pelora-data"), ""},
  };
  for (const Case& c : cases) {
    // A refusal is turned into "", which no accepted path can equal because those are absolute.
    EXPECT_EQ(engine_->Paths().resolveSafePath(c.path).value_or(""), c.resolved) << c.path;
  }
  EXPECT_TRUE(engine_->Paths().isSafeManagedPath(home + "/"));
  // For a home of "/t/home" this is "/t/homex/a": a comparison of plain text prefixes would accept
  // it, so the match has to end at a separator.
  EXPECT_FALSE(engine_->Paths().isSafeManagedPath(home + "x/a"));  // a sibling sharing the prefix
  // An empty home manages nothing; it must not act as a prefix of every path.
  EXPECT_FALSE(SafePaths("").isSafeManagedPath("a"));
}

TEST_F(ToolExecTest, EveryFileToolRefusesEveryWayOut) {
  // The list mixes links to a file, to a folder and to nothing, a step up with "..", an absolute
  // path elsewhere, a sensitive folder and the data root.
  const std::string refused[] = {h("passwd"), h("sshlink/id_rsa"), h("linkdir/secret.txt"), h("linkdir"),
                                 "../outside/secret.txt", (outside_ / "secret.txt").string(), h(".config/app.ini"),
                                 h("pelora-data/config.json"), h("dangling")};
  for (const std::string& p : refused) {
    EXPECT_TRUE(isToolFailureResult(call("read_file", {{"file_path", p}}))) << p;
    EXPECT_TRUE(isToolFailureResult(call("create_file", {{"file_path", p}, {"content", "x"}}))) << p;
    EXPECT_TRUE(isToolFailureResult(call("delete_file", {{"file_path", p}}))) << p;
    // symlink_status looks at the link itself. It is checked right after each delete attempt, so a
    // removed link is reported with the path that caused it.
    EXPECT_TRUE(fs::exists(fs::symlink_status(home_ / "dangling"))) << p;
    EXPECT_TRUE(isToolFailureResult(call("list_directory", {{"dir_path", p}}))) << p;
  }
  // made.txt does not exist, so the refusal has to come from resolving its parent, the link to
  // outside_. The message repeats the path as it was asked for.
  EXPECT_EQ(call("create_file", {{"file_path", h("linkdir/made.txt")}, {"content", "x"}}),
            "创建文件失败: 路径不在安全目录内或属于敏感路径（仅允许在用户主目录下操作）: " + h("linkdir/made.txt"));
  // Nothing made or changed outside home, nothing removed inside it.
  EXPECT_FALSE(fs::exists(outside_ / "new.txt"));
  // Files are checked on disk as well, because a tool could report a failure and still have left
  // something behind.
  EXPECT_FALSE(fs::exists(outside_ / "made.txt"));
  EXPECT_EQ(ReadFile(outside_ / "secret.txt"), "outside secret");
  EXPECT_EQ(ReadFile(home_ / ".ssh" / "id_rsa"), "PRIVATE KEY");
  EXPECT_TRUE(fs::is_symlink(home_ / "dangling"));
  EXPECT_TRUE(fs::exists(data_ / "config.json"));
  // Reading has a refusal text of its own: it names the index as the second way to be allowed,
  // which the other file tools do not have.
  EXPECT_EQ(call("read_file", {{"file_path", h("passwd")}}),
            "读取文件失败: 仅允许读取用户主目录内的文件，或已加入主程序索引的文件（敏感路径除外）: " + h("passwd") +
                "。如需读取该文件，请先在主程序中将其所在目录添加到索引");
  // The relative path is shown as the model wrote it, not resolved.
  EXPECT_EQ(call("list_directory", {{"dir_path", "../"}}),
            "列目录失败: 路径不在安全目录内或属于敏感路径（仅允许在用户主目录下操作）: ../");
}

TEST_F(ToolExecTest, CreateFile) {
  // The path is given relative to home, and the reply names the absolute path that was really
  // used.
  EXPECT_EQ(call("create_file", {{"file_path", "notes/new.txt"}, {"content", "第一行\n"}}),
            "文件创建成功：" + h("notes/new.txt"));
  EXPECT_EQ(ReadFile(home_ / "notes" / "new.txt"), "第一行\n");
  struct stat st {};
  ASSERT_EQ(::stat(h("notes/new.txt").c_str(), &st), 0);
  // umask can only be read by setting it, so it is set to 0 and put back at once; it applies to
  // the whole process.
  const mode_t mask = ::umask(0);
  ::umask(mask);
  // The file asks for 0644 and the process mask takes bits away: a mask of 022 leaves 0644, a mask
  // of 077 leaves 0600.
  EXPECT_EQ(st.st_mode & 0777, 0644 & ~mask);

  // Content of nothing but blanks counts as empty and is refused before a file is made.
  EXPECT_TRUE(call("create_file", {{"file_path", "notes/blank.txt"}, {"content", " \n\t"}}).starts_with("错误：文件内容不能为空。"));
  EXPECT_FALSE(fs::exists(home_ / "notes" / "blank.txt"));
  EXPECT_EQ(call("create_file", {{"file_path", h("docs/a.txt")}, {"content", "new"}}),
            "创建文件失败: 文件已存在，拒绝覆盖: " + h("docs/a.txt"));
  EXPECT_EQ(ReadFile(home_ / "docs" / "a.txt"), "hello");
  // The path is allowed but its folder is missing. The tool does not create parent folders and
  // passes on the system's message.
  EXPECT_EQ(call("create_file", {{"file_path", h("nowhere/x.txt")}, {"content", "x"}}),
            "创建文件失败: No such file or directory");
  EXPECT_EQ(call("create_file", {{"file_path", h("AppData/x.txt")}, {"content", "x"}}),
            "创建文件失败: 路径不在安全目录内或属于敏感路径（仅允许在用户主目录下操作）: " + h("AppData/x.txt"));
  // 10 << 20 is 10,485,760, so this content is one byte over the limit; a content of exactly that
  // size is not covered here.
  EXPECT_EQ(call("create_file", {{"file_path", "big.txt"}, {"content", std::string((10 << 20) + 1, 'a')}}),
            "创建文件失败: 内容超过 10485760 字节上限");
  EXPECT_TRUE(call("create_file", "{not json").starts_with("参数解析失败: "));
  // A number where text is expected counts as a parse failure and is not converted to "1".
  EXPECT_TRUE(call("create_file", R"({"file_path":1,"content":"x"})").starts_with("参数解析失败: "));
}

TEST_F(ToolExecTest, FileMadeBetweenCheckAndCreateIsNeverOverwritten) {
  // The path check saw no file, and the hook then writes one. Only a create that fails on an
  // existing entry can notice this; check first and open later would overwrite it.
  engine_ = makeEngine([](const std::string& entry) { WriteFile(entry, "arrived first"); });
  EXPECT_EQ(call("create_file", {{"file_path", "notes/race.txt"}, {"content", "model text"}}),
            "创建文件失败: 文件已存在，拒绝覆盖: " + h("notes/race.txt"));
  EXPECT_EQ(ReadFile(home_ / "notes" / "race.txt"), "arrived first");
  // A link put where the file goes after the check is not followed either.
  engine_ = makeEngine([&](const std::string& entry) { fs::create_symlink(outside_ / "via-link.txt", entry); });
  // The link's target does not exist either, so a create that followed the link would succeed and
  // leave via-link.txt outside home.
  EXPECT_TRUE(isToolFailureResult(call("create_file", {{"file_path", "notes/link.txt"}, {"content", "x"}})));
  EXPECT_FALSE(fs::exists(outside_ / "via-link.txt"));
  // A folder on the way swapped for a link after the check.
  fs::create_directories(home_ / "sub");
  // remove() works because "sub" is still empty. From here on the checked path leads through the
  // link into outside_, so the tool may not simply walk the path again.
  engine_ = makeEngine([&](const std::string&) {
    fs::remove(home_ / "sub");
    fs::create_symlink(outside_, home_ / "sub");
  });
  EXPECT_TRUE(call("create_file", {{"file_path", "sub/x.txt"}, {"content", "x"}}).starts_with("创建文件失败: "));
  EXPECT_FALSE(fs::exists(outside_ / "x.txt"));
}

TEST_F(ToolExecTest, CancelledTurnChangesNothing) {
  // call() always uses ctx_, so this test passes its cancelled context to dispatchTool directly.
  auto [ctx, cancel] = WithCancel(ctx_);
  cancel();
  // The path is allowed and the content is not blank, so the cancelled context is the only reason
  // to fail.
  EXPECT_EQ(engine_->dispatchTool(ctx, "create_file", args({{"file_path", "notes/c.txt"}, {"content", "x"}}), nullptr),
            "创建文件失败: context canceled");
  EXPECT_FALSE(fs::exists(home_ / "notes" / "c.txt"));
  EXPECT_EQ(engine_->dispatchTool(ctx, "delete_file", args({{"file_path", h("docs/a.txt")}}), nullptr),
            "删除文件失败: context canceled");
  EXPECT_TRUE(fs::exists(home_ / "docs" / "a.txt"));
}

TEST_F(ToolExecTest, DeleteFile) {
  WriteFile(home_ / "notes" / "gone.txt", "x");
  EXPECT_EQ(call("delete_file", {{"file_path", "notes/gone.txt"}}), "文件删除成功：" + h("notes/gone.txt"));
  EXPECT_FALSE(fs::exists(home_ / "notes" / "gone.txt"));
  // A link is removed itself; its target stays.
  EXPECT_EQ(call("delete_file", {{"file_path", h("inlink")}}), "文件删除成功：" + h("inlink"));
  // The file type is read from the link, so this shows that the entry itself is gone, while the
  // next line shows the target is intact.
  EXPECT_FALSE(fs::is_symlink(home_ / "inlink"));
  EXPECT_EQ(ReadFile(home_ / "docs" / "a.txt"), "hello");
  // Deleting is not recursive: docs still holds a.txt and stays, while the empty folder below can
  // go.
  EXPECT_EQ(call("delete_file", {{"file_path", h("docs")}}), "删除文件失败: Directory not empty");
  fs::create_directories(home_ / "empty");
  EXPECT_EQ(call("delete_file", {{"file_path", "empty"}}), "文件删除成功：" + h("empty"));
  EXPECT_EQ(call("delete_file", {{"file_path", "missing.txt"}}), "删除文件失败: No such file or directory");
  // The confirmation shows the same entry the tool removes.
  fs::create_symlink(home_ / "docs", home_ / "docslink");
  // Links among the parents are resolved but the last part is kept: "docslink/a.txt" becomes
  // "docs/a.txt", while "docslink" remains the link. Resolving the last part as well would name
  // the folder behind it instead.
  EXPECT_EQ(engine_->Paths().resolveEntryPath(h("docslink/a.txt")).value_or(""), h("docs/a.txt"));
  EXPECT_EQ(engine_->Paths().resolveEntryPath(h("docslink")).value_or(""), h("docslink"));
}

TEST_F(ToolExecTest, ConfirmationShowsTheEntryTheToolActsOn) {
  fs::create_symlink(home_ / "docs", home_ / "docslink");
  std::vector<ActionPlan> plans;
  // The plan is answered with false, a refusal, from inside the emitter, so ResolveActionPlan has
  // to accept an answer while the plan is still being emitted.
  engine_->SetActionPlanEmitter([&](const ActionPlan& p) {
    plans.push_back(p);
    engine_->ResolveActionPlan(p.ID, false);
  });
  // The three calls cover a relative path to a link, an absolute path through a linked folder, and
  // an absolute path that needs no resolving.
  const std::vector<AIService::ToolCallView> calls = {
      {"c1", "delete_file", args({{"file_path", "inlink"}})},
      {"c2", "delete_file", args({{"file_path", h("docslink/a.txt")}})},
      {"c3", "create_file", args({{"file_path", h("notes/n.txt")}, {"content", "x"}})}};
  engine_->confirmActionPlan(ctx_, "q", calls, nullptr, 0, MonoTime{});
  // The three calls of one turn are put to the user as a single plan, with its actions in the
  // order of the calls.
  ASSERT_EQ(plans.size(), 1u);
  ASSERT_EQ(plans[0].Actions.size(), 3u);
  EXPECT_EQ(plans[0].Actions[0].Summary, "删除文件：inlink（实际路径：" + h("inlink") + "）");  // the link, not its target
  EXPECT_EQ(plans[0].Actions[1].Summary, "删除文件：" + h("docslink/a.txt") + "（实际路径：" + h("docs/a.txt") + "）");
  // The asked path is already the real one, so no second path is added as in the two summaries
  // above. For a create the content appears only as its length.
  EXPECT_EQ(plans[0].Actions[2].Summary, "创建文件：" + h("notes/n.txt") + "（内容 1 字符）");
  EXPECT_TRUE(fs::exists(home_ / "docs" / "a.txt"));
}

TEST_F(ToolExecTest, OfficeDocumentsAndChaptersGoToTheChapterReader) {
  // This is not a real document; the stub reader below never opens it, so the extension alone
  // decides who handles it.
  WriteFile(home_ / "docs" / "plan.docx", "PK");
  WriteFile(home_ / "docs" / "book.txt", "正文");
  std::vector<std::pair<std::string, std::string>> asked;
  // The stub records what it was asked and fails for everything but .docx, which gives one success
  // and one failure to compare in the audit log.
  engine_->SetChapterReader([&](const Context&, const std::string& path, const std::string& chapter, const StatusCallback&) {
    asked.emplace_back(path, chapter);
    return path.ends_with(".docx") ? "[来源1] 文件 " + path + " 的结构" : std::string("读取文件失败: 无章节");
  });
  EXPECT_EQ(call("read_file", {{"file_path", "docs/plan.docx"}}), "[来源1] 文件 " + h("docs/plan.docx") + " 的结构");
  // A .txt file is normally read directly; naming a chapter is what sends this one to the reader.
  EXPECT_EQ(call("read_file", {{"file_path", "docs/book.txt"}, {"chapter", "list"}}), "读取文件失败: 无章节");
  ASSERT_EQ(asked.size(), 2u);
  // The reader receives the resolved absolute path, not the relative one from the call, and the
  // chapter unchanged.
  EXPECT_EQ(asked[1], std::make_pair(h("docs/book.txt"), std::string("list")));
  const auto lines = auditLines();
  ASSERT_EQ(lines.size(), 1u);  // only the reader's success is audited
  // size() counts the bytes of the reader's whole answer, its "[来源1]" heading included, although
  // the log calls them chars.
  EXPECT_EQ(lines[0]["detail"], fmt::format("{} chars", ("[来源1] 文件 " + h("docs/plan.docx") + " 的结构").size()));
}

TEST_F(ToolExecTest, FifoIsAnsweredAtOnce) {
  // Nothing ever writes to this pipe. An ordinary open for reading would wait for a writer and the
  // test would hang, so the tool must find out the file type without blocking.
  ASSERT_EQ(::mkfifo(h("pipe").c_str(), 0600), 0);
  EXPECT_EQ(call("read_file", {{"file_path", h("pipe")}}), "读取文件失败: 不是可读的普通文件");
  EXPECT_EQ(call("create_file", {{"file_path", h("pipe")}, {"content", "x"}}),
            "创建文件失败: 文件已存在，拒绝覆盖: " + h("pipe"));
  // The path itself is allowed, so this is the message of a failed read and not the one for a
  // refused path.
  EXPECT_EQ(call("list_directory", {{"dir_path", h("pipe")}}), "读取目录失败: Not a directory");
}

TEST_F(ToolExecTest, ReadFileCutsAndNumbersItsReference) {
  // 2,000 bytes stay below the 3,000 bytes a plain read keeps, so only the cut to 1,500 characters
  // applies.
  WriteFile(home_ / "docs" / "long.txt", std::string(2000, 'x'));
  const std::string first = call("read_file", {{"file_path", "docs/long.txt"}});
  EXPECT_EQ(first, "[来源1] 文件 " + h("docs/long.txt") + " 的内容：\n" + std::string(1500, 'x') +
                       "\n...(文件较长，已截断显示前1500字符)");
  // A second file in the same turn gets the next number, 2; its short text comes back whole and
  // without a notice.
  EXPECT_EQ(call("read_file", {{"file_path", h("docs/a.txt")}}), "[来源2] 文件 " + h("docs/a.txt") + " 的内容：\nhello");
  // A file cited earlier in the turn keeps its number.
  EXPECT_TRUE(call("read_file", {{"file_path", h("docs/long.txt")}}).starts_with("[来源1] "));
  // 1,600 characters of 3 bytes are 4,800 bytes. The byte limit leaves 3,000 of them, which is
  // 1,000 characters and thus under the 1,500-character cut, so the other notice is the one that
  // appears.
  std::string chinese;
  for (int i = 0; i < 1600; ++i) chinese += "字";
  WriteFile(home_ / "docs" / "zh.txt", chinese);
  const std::string zh = call("read_file", {{"file_path", "docs/zh.txt"}});
  // The plain read keeps 3,000 bytes, cut on a whole character.
  EXPECT_TRUE(zh.ends_with("的内容：\n" + chinese.substr(0, 3000) + "\n...(内容已截断)"));
  // A missing file inside home gets the system's message, not the refusal about allowed folders.
  EXPECT_EQ(call("read_file", {{"file_path", "docs/none.txt"}}), "读取文件失败: 无法访问文件: No such file or directory");
  EXPECT_EQ(call("read_file", {{"file_path", "docs"}}), "读取文件失败: 是目录");
}

TEST_F(ToolExecTest, AuditLinesOfCreateReadAndDelete) {
  call("create_file", {{"file_path", "notes/au.txt"}, {"content", "审计"}});
  call("read_file", {{"file_path", "notes/au.txt"}});
  call("delete_file", {{"file_path", "notes/au.txt"}});
  // The file is already gone, so this delete fails; failed deletes must be logged as well.
  call("delete_file", {{"file_path", "notes/au.txt"}});
  const auto lines = auditLines();
  ASSERT_EQ(lines.size(), 4u);
  const std::string path = h("notes/au.txt");
  struct Want {
    std::string action, detail, result;
  };
  // The content "审计" is 2 characters of 3 bytes each, hence "6 chars". A failed action carries the
  // system's message as its detail.
  const Want want[] = {{"create_file", "本地创建", "ok"},
                       {"read_file", "6 chars", "ok"},  // bytes, not characters
                       {"delete_file", "本地删除", "ok"},
                       {"delete_file", "No such file or directory", "error"}};
  for (size_t i = 0; i < 4; ++i) {
    EXPECT_EQ(lines[i]["category"], "file_op");
    EXPECT_EQ(lines[i]["action"], want[i].action);
    // The calls used a relative path, but the log records the absolute one, so an entry is clear
    // without knowing home.
    EXPECT_EQ(lines[i]["path"], path);
    EXPECT_EQ(lines[i]["detail"], want[i].detail);
    EXPECT_EQ(lines[i]["result"], want[i].result);
  }
}

TEST_F(ToolExecTest, ListDirectory) {
  fs::create_directories(home_ / "fifty");
  // The two-digit numbers make alphabetical order the same as numeric order, so f00 to f49 can be
  // expected in sequence.
  for (int i = 0; i < 50; ++i) WriteFile(home_ / "fifty" / fmt::format("f{:02d}.txt", i), "abc");
  const std::string fifty = call("list_directory", {{"dir_path", "fifty"}});
  EXPECT_TRUE(fifty.starts_with("目录 " + h("fifty") + " 的内容：\n  f00.txt (3字节)\n  f01.txt (3字节)\n"));
  // Exactly 50 entries all fit, so the text ends with the last file and no notice.
  EXPECT_TRUE(fifty.ends_with("  f49.txt (3字节)\n"));
  // "zz" is entry 51 and sorts last, so it falls off the end. Being a folder does not move it to
  // the front.
  fs::create_directories(home_ / "fifty" / "zz");
  const std::string more = call("list_directory", {{"dir_path", "fifty"}});
  EXPECT_TRUE(more.ends_with("  f49.txt (3字节)\n...（共更多项目，仅显示前50项）"));
  EXPECT_EQ(more.find("zz"), std::string::npos);
  // "a-dir" sorts before "f00.txt" and so lies within the first 50, which shows how a folder is
  // marked.
  fs::create_directories(home_ / "fifty" / "a-dir");
  EXPECT_NE(call("list_directory", {{"dir_path", "fifty"}}).find("\n  [目录] a-dir\n"), std::string::npos);
  // Home itself may be listed, not only the folders below it.
  const std::string top = call("list_directory", {{"dir_path", home_.string()}});
  EXPECT_TRUE(top.starts_with("目录 " + home_.string() + " 的内容：\n"));
  EXPECT_NE(top.find("  passwd ("), std::string::npos);  // the link itself, not followed
  EXPECT_NE(top.find("  [目录] docs\n"), std::string::npos);
}

TEST_F(ToolExecTest, AskUserAndUnknownTools) {
  EXPECT_EQ(call("ask_user", {{"question", "要哪一份？"}}), "ASK_USER:要哪一份？");
  // Even a parse failure keeps the "ASK_USER:" prefix, so the reply still has the form of a
  // question.
  EXPECT_TRUE(call("ask_user", "{").starts_with("ASK_USER:参数解析失败: "));
  // A name no tool has is answered with text, so a made-up call does not end the turn.
  EXPECT_EQ(call("rm_rf", "{}"), "未知工具: rm_rf");
}

// The second chance of read_file: a file outside home that the real search service's store indexes.
TEST_F(ToolExecTest, IndexedFileOutsideHomeIsReadable) {
  WriteFile(outside_ / "indexed.txt", "索引里的文件");
  // This file gets an index record too, so its refusal below can only come from the rule on
  // sensitive folders.
  WriteFile(outside_ / ".aws" / "credentials", "k");
  fs::create_directories(tmp_ / "store");
  auto opened = storage::DB::NewDB((tmp_ / "store" / "pebble.db").string());
  ASSERT_TRUE(opened);
  // The database is moved into a shared pointer because the search repository and the config
  // repository both use it.
  std::shared_ptr<storage::DB> db(std::move(*opened));
  auto repo = std::make_shared<storage::SearchRepo>(db);
  std::vector<foundation::FileIndexRecord> records;
  // The records are written by hand and not found by a scan, so the index holds exactly these two
  // files and secret.txt is left out.
  for (const fs::path& p : {outside_ / "indexed.txt", outside_ / ".aws" / "credentials"}) {
    foundation::FileIndexRecord r;
    r.Path = p.string();
    r.Name = p.filename().string();
    r.LowerPath = text::ToLower(r.Path);
    r.LowerName = text::ToLower(r.Name);
    // The size is not the real one; the read below still returns the whole text, so the content
    // comes from the disk.
    r.Size = 1;
    r.FileType = "file";
    r.Extension = text::ToLower(paths::Ext(r.Name));
    r.Drive = storage::DriveOfPath(r.Path);
    records.push_back(r);
  }
  // The records are stored before the search service is built over the same repository.
  ASSERT_TRUE(repo->Records().BatchInsert(records));
  auto logger = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string());
  auto config = std::make_shared<storage::ConfigService>(std::make_shared<storage::ConfigRepo>(db), logger);
  search::SearchServiceOptions options;
  options.data_dir = (tmp_ / "store").string();
  auto service = search::SearchService::NewSearchService(repo, config, logger, options);
  ASSERT_TRUE(service);
  // Until this call the engine has no index to ask, so a file outside home would be refused.
  engine_->SetSearchService(*service);
  EXPECT_EQ(call("read_file", {{"file_path", (outside_ / "indexed.txt").string()}}),
            "[来源1] 文件 " + (outside_ / "indexed.txt").string() + " 的内容：\n索引里的文件");
  // secret.txt lies in the same folder as the indexed file but has no record: permission is given
  // for a file, not for its folder.
  EXPECT_TRUE(call("read_file", {{"file_path", (outside_ / "secret.txt").string()}}).starts_with("读取文件失败: 仅允许"));
  EXPECT_TRUE(call("read_file", {{"file_path", (outside_ / ".aws" / "credentials").string()}}).starts_with("读取文件失败: 仅允许"));
  // Only reading gets the second chance.
  EXPECT_TRUE(call("delete_file", {{"file_path", (outside_ / "indexed.txt").string()}}).starts_with("删除文件失败: 路径不在"));
  // The refused delete must also have left the indexed file on disk.
  EXPECT_TRUE(fs::exists(outside_ / "indexed.txt"));
}

}  // namespace
}  // namespace pelora::assistant
