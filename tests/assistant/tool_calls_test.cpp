// Leaked tool-call JSON in answers, and the failure prefixes of tool results.
#include "assistant/tool_calls.h"

#include <gtest/gtest.h>

namespace pelora::assistant {
namespace {

TEST(StripLeakedToolCalls, Cases) {
  struct Case {
    std::string answer;
    std::string text;
    bool removed;
  };
  const Case cases[] = {
      {R"({"action":"search","query":"合同"})", "", true},
      {R"({"action":" Execute ","cmd":"dir"})", "", true},  // trimmed, lower-cased verb
      {R"({"tool_calls":[{"id":"1"}]})", "", true},
      {R"({"name":"read_file","arguments":"{}"})", "", true},
      {"结论如下。\n```json\n{\"action\":\"read\",\"path\":\"a\"}\n```\n以上。", "结论如下。\n\n以上。", true},
      {"先看 {\"action\":\"delete\",\"path\":\"x\"} 再说", "先看  再说", true},
      {R"(配置是 {"action":"dance"} 和 {"name":"x"})", R"(配置是 {"action":"dance"} 和 {"name":"x"})", false},
      {"  干净的回答 [来源1]\n\n", "  干净的回答 [来源1]\n\n", false},  // byte for byte
      {"```json\n{\"a\":1}\n```", "```json\n{\"a\":1}\n```", false},
      {"未闭合 {\"action\":\"search\"", "未闭合 {\"action\":\"search\"", false},
  };
  for (const Case& c : cases) {
    const StrippedAnswer got = stripLeakedToolCalls(c.answer);
    EXPECT_EQ(got.text, c.text) << c.answer;
    EXPECT_EQ(got.removed, c.removed) << c.answer;
  }
}

TEST(IsToolFailureResult, Prefixes) {
  for (const char* r : {"", "  \n", "参数解析失败：x", "未找到与「合同」相关的文件", "读取文件失败: x", "未知工具：x",
                        "错误：无权限", "技能执行超时", "调用技能 a 失败"}) {
    EXPECT_TRUE(isToolFailureResult(r)) << r;
  }
  for (const char* r : {"【参考素材｜...】", "文件已创建", "ASK_USER:要哪一个？", " 错误：前面有空格"}) {
    EXPECT_FALSE(isToolFailureResult(r)) << r;
  }
}

}  // namespace
}  // namespace pelora::assistant
