// The kernel's answers to the plugin host: the log line of each chunk backfill answer, and the
// window actions plugins and the assistant ask for.
#include "kernel/plugin_wiring.h"

#include <gtest/gtest.h>

#include "kernel_fixture.h"
#include "support/recording_shell.h"

namespace pelora::kernel {
namespace {

using namespace testsupport;

// The answer is read as JSON first and judged by code and status after that. A missing code counts
// as 0 and unknown fields are ignored, but a code of the wrong type ("0" as text) makes the whole
// answer undecodable, and it is then quoted as it came. Busy is an ordinary outcome and no
// warning.
TEST(BackfillAnswerTest, EachAnswerHasItsLine) {
  struct Case {
    std::string answer;
    bool warning;
    std::string line;
  } cases[] = {
      {R"({"code":0,"status":"backfilling"})", false, "[Backfill] chunk backfill dispatched to vector plugin"},
      {R"({"code":0,"status":"busy","message":"indexing"})", false, "[Backfill] plugin busy (indexing), will retry on next startup"},
      {R"({"code":20104,"status":"error","message":"not running","error":"down"})", true,
       "[Backfill] hook rejected (will retry on next startup): code=20104 error=down msg=not running"},
      {R"({"status":"backfilling","extra":[1]})", false, "[Backfill] chunk backfill dispatched to vector plugin"},
      {R"({"code":"0","status":"backfilling"})", true,
       R"([Backfill] unexpected hook response (will retry on next startup): {"code":"0","status":"backfilling"})"},
      {"plain", true, "[Backfill] unexpected hook response (will retry on next startup): plain"},
  };
  for (const auto& c : cases) {
    const auto got = DescribeBackfillAnswer(c.answer);
    EXPECT_EQ(got.warning, c.warning) << c.answer;
    EXPECT_EQ(got.text, c.line) << c.answer;
  }
  // At most 200 characters of an undecodable answer, counted as characters, not bytes.
  const std::string chinese = std::string(150, 'x') + [] {
    std::string s;
    for (int i = 0; i < 60; ++i) s += "字";
    return s;
  }();
  // The input has 150 + 60 = 210 characters in 330 bytes. The cut at 200 characters keeps 50 of
  // the three-byte ones, 300 bytes in all; a cut at 200 bytes would split the seventeenth of them.
  EXPECT_EQ(DescribeBackfillAnswer(chinese).text,
            "[Backfill] unexpected hook response (will retry on next startup): " + chinese.substr(0, 150 + 50 * 3));
}

TEST_F(KernelTest, KnowledgeCreateShowsTheWindowOnlyOnceItExists) {
  auto k = Kernel::NewKernel(Options());
  ASSERT_TRUE(k->InitializeMinimal());
  // No window is set yet, so the action reports false instead of claiming it was shown.
  EXPECT_FALSE(k->RunUIAction("knowledge.create", ""));
  auto window = std::make_shared<pelora::testing::RecordingWindow>();
  k->SetShellContext(window);
  EXPECT_TRUE(k->RunUIAction("knowledge.create", "ignored"));
  EXPECT_FALSE(k->RunUIAction("knowledge.open", ""));
  // Still one: neither the early call nor the unknown action showed the window.
  EXPECT_EQ(window->Shows(), 1);
  ASSERT_EQ(window->Events("kb:open-create").size(), 1u);
  // The argument "ignored" does not reach the page; the event carries a JSON null.
  EXPECT_EQ(window->Events("kb:open-create")[0].arg_json, "null");
  ASSERT_TRUE(k->Shutdown());
  const std::string log = Log();
  EXPECT_NE(log.find("[Kernel] Plugin requested knowledge create UI (window shown)"), std::string::npos);
  EXPECT_NE(log.find("[Kernel] Unknown plugin UI action: knowledge.open"), std::string::npos);
}

}  // namespace
}  // namespace pelora::kernel
