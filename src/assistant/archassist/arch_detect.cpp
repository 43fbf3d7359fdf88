/*
 * Decides by plain substring search whether a question is about this program's architecture, and
 * lays out excerpts as prompt text. A question needs both a topic word and a project word:
 * "本项目的架构" passes, while "架构" alone does not.
 */
#include "assistant/archassist/arch_detect.h"

#include <algorithm>
#include <array>

#include <fmt/format.h>

#include "runtime/text.h"

namespace pelora::assistant::archassist {

namespace {

constexpr std::array<std::string_view, 16> kArchKeywords = {"架构", "重构", "演进",   "选型", "方案", "设计",
                                                            "约束", "技术栈", "评分卡", "取舍", "迁移", "升级",
                                                            "插件", "性能", "索引",   "数据库"};

// Latin entries must be written in lower case, because HasProjectSignal lower-cases the question
// and not this list.
constexpr std::array<std::string_view, 15> kProjectSignals = {
    "本项目", "这个项目", "该项目", "我们项目", "我们的项目", "当前项目", "本软件", "该软件",
    "本系统", "我们系统", "本仓库", "这个仓库", "我们的",     "tolvane",  "澜栖"};

template <size_t N>
bool containsAny(std::string_view s, const std::array<std::string_view, N>& words) {
  return std::any_of(words.begin(), words.end(), [&](std::string_view w) { return s.find(w) != std::string_view::npos; });
}

}  // namespace

bool IsArchKeyword(std::string_view question) {
  if (text::TrimSpace(question).empty()) return false;
  return containsAny(question, kArchKeywords);
}

bool HasProjectSignal(std::string_view question) {
  const std::string q = text::ToLower(text::TrimSpace(question));
  if (q.empty()) return false;
  return containsAny(std::string_view(q), kProjectSignals);
}

bool IsArchQuery(std::string_view question) { return IsArchKeyword(question) && HasProjectSignal(question); }

std::string FormatExcerptSection(const std::vector<DocExcerpt>& excerpts) {
  if (excerpts.empty()) return "";
  std::string out = "【参考素材｜自行判断取舍，无关内容直接忽略；不要向用户描述检索过程】\n";
  out += fmt::format("以下为本地文档摘录（共 {} 篇），编号 [n] 仅供引用定位，正文不必复述编号：\n\n", excerpts.size());
  for (size_t i = 0; i < excerpts.size(); ++i) {
    // Numbers start at 1, so [n] stands for excerpts[n - 1]. The source ids given to RefCheck must
    // keep this order for the citations to match.
    out += fmt::format("[{}] {}\n{}\n\n", i + 1, excerpts[i].SourceID, excerpts[i].Content);
  }
  return out;
}

}  // namespace pelora::assistant::archassist
