// The system prompts of the tool-calling loop: the base prompt (tool rules, the conversation-context
// block and the intent hint of the question) and the architecture block appended for architecture
// questions. The model is steered by these texts: the answer's citations "[来源N]", the leaked-tool-call
// filter and the arch_context block all rely on the model following them, so they change only on
// purpose.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <string_view>

namespace pelora::assistant {

// The tool rule text (introduction and six sections), shared with the plain chat path.
std::string_view ToolRuleText();

// The block "## 会话检索上下文规则（最高优先级）".
std::string_view ConversationContextBlock();

// The intent hint of one intent kind ("general", "project", "material", "ambiguous"): the line
// "## 本轮意图（系统判定）" and one line, each ending in a line break; "" for any other kind.
std::string_view IntentHint(std::string_view kind);

// The tool rules, then the conversation-context block, then the hint of the question's intent.
// The same question always gives the same text; the prompt never holds retrieved material.
std::string buildBaseSystemPrompt(std::string_view question);

// The architecture block around `excerpt_section` (archassist::FormatExcerptSection; "" when no
// excerpt was found, which puts the "本次无匹配素材" lines in its place).
std::string buildArchAssistPrompt(std::string_view excerpt_section);

}  // namespace pelora::assistant
