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
      // an "action" object between two sentences: the blanks around it stay
      {"先看 {\"action\":\"search\",\"query\":\"合同\"} 再说", "先看  再说", true},
      {R"({"action":" Execute ","cmd":"dir"})", "", true},  // trimmed, lower-cased verb
      {R"({"tool_calls":[{"id":"1"}]})", "", true},
      // a fenced block tagged json holding name and arguments goes with its fences
      {"结论如下。\n```json\n{\"name\":\"read_file\",\"arguments\":\"{}\"}\n```\n以上。", "结论如下。\n\n以上。", true},
      // a fenced block of program code naming "action" and "open"
      {"示例：\n```python\ncall({\"action\": \"open\", \"x\": 1})\n```\n", "示例：\n\n", true},
      // an ordinary JSON example stays byte for byte
      {"配置：{\"color\": \"blue\"} 即可", "配置：{\"color\": \"blue\"} 即可", false},
      {"```json\n{\"a\":1}\n```", "```json\n{\"a\":1}\n```", false},
      {R"(配置是 {"action":"dance"} 和 {"name":"x"})", R"(配置是 {"action":"dance"} 和 {"name":"x"})", false},
      // "}" inside a string and an escaped quote do not end the object early
      {"a{\"name\":\"x}\",\"arguments\":\"q\\\"}\"}b", "ab", true},
      {"a{\"note\":\"x}\\\"\"}b", "a{\"note\":\"x}\\\"\"}b", false},
      // an object open at the end with "tool_calls" in quotes is removed
      {"答案。{\"tool_calls\": [{\"id\": \"1\"", "答案。", true},
      {"未闭合 {\"action\":\"search\"", "未闭合 ", true},
      {"未闭合 {\"colour\":\"red\"", "未闭合 {\"colour\":\"red\"", false},
      // a lone "}" passes; only "{" and three backticks start anything
      {"a } b `` c ` d", "a } b `` c ` d", false},
      // a lone "{" in prose is prose: a later "tool_calls" does not swallow the answer
      {"集合 {a, b} 与 { 空格; 之后提到 \"tool_calls\" 一词", "集合 {a, b} 与 { 空格; 之后提到 \"tool_calls\" 一词", false},
      {"前 { 后 {\"tool_calls\":[]} 尾", "前 { 后  尾", true},
      {"  干净的回答 [来源1]\n\n", "  干净的回答 [来源1]\n\n", false},
      {"", "", false},
      // an unclosed block is finished at the end
      {"看：```\n{\"action\":\"read\"}", "看：", true},
      {"看：```\nplain", "看：```\nplain", false},
  };
  for (const Case& c : cases) {
    const StrippedAnswer got = stripLeakedToolCalls(c.answer);
    EXPECT_EQ(got.text, c.text) << c.answer;
    EXPECT_EQ(got.removed, c.removed) << c.answer;
  }
}

TEST(StripLeakedToolCalls, Predicates) {
  EXPECT_TRUE(isLeakedToolCallJSON("  {\"name\":1,\"arguments\":{}} "));
  EXPECT_FALSE(isLeakedToolCallJSON("[{\"tool_calls\":1}]"));
  EXPECT_FALSE(isLeakedToolCallJSON("{\"action\":5}"));
  EXPECT_TRUE(looksLikeToolCallPrefix("{\"tool_calls\""));
  EXPECT_TRUE(looksLikeToolCallPrefix("\"action\": \"mkdir\""));
  EXPECT_FALSE(looksLikeToolCallPrefix("\"action\": \"dance\" open"));
}

TEST(IsToolFailureResult, Prefixes) {
  for (const char* r : {"", "  \n", "参数解析失败: x", "未找到与「合同」相关的文件", "读取文件失败: x", "创建文件失败: x",
                        "删除文件失败: x", "读取目录失败: x", "列目录失败: x", "技能执行失败", "技能执行超时",
                        "技能执行响应解析失败", "调用技能 a 失败", "未知工具: x", "错误：无权限"}) {
    EXPECT_TRUE(isToolFailureResult(r)) << r;
  }
  for (const char* r : {"【参考素材｜...】", "文件创建成功：/h/a", "ASK_USER:要哪一个？", " 错误：前面有空格", "已执行界面动作：x。"}) {
    EXPECT_FALSE(isToolFailureResult(r)) << r;
  }
}

}  // namespace
}  // namespace pelora::assistant
