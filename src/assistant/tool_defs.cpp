/*
 * Builds the tool definitions that go with a chat request and turns them into JSON. One builder
 * returns fixed literals, the other writes its description from the skills it is given; both yield
 * ToolDef values whose schema is still text. The serialiser parses that text and rebuilds it with
 * sorted keys, so a syntax error in a schema shows up there as an empty object and not as a
 * failure. No state is kept between calls.
 */
#include "assistant/tool_defs.h"

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::assistant {

namespace {

constexpr size_t kListedSkills = 20;
// Counted in code points, so a Chinese description gets as many characters as an English one
// although it takes more bytes.
constexpr size_t kSkillDescriptionChars = 120;

// The value with object members in key order (how the schemas go out, whatever order they were
// written in).
nlohmann::ordered_json sortedCopy(const nlohmann::json& v) {
  if (v.is_object()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::object();
    // nlohmann::json iterates its members by key and ordered_json keeps insertion order, so
    // copying in iteration order fixes the result: a schema written as type, properties, required
    // goes out as properties, required, type.
    for (auto it = v.begin(); it != v.end(); ++it) out[it.key()] = sortedCopy(it.value());
    return out;
  }
  if (v.is_array()) {
    nlohmann::ordered_json out = nlohmann::ordered_json::array();
    for (const auto& e : v) out.push_back(sortedCopy(e));
    return out;
  }
  return nlohmann::ordered_json(v);  // a scalar: the same value
}

}  // namespace

// The three strings of an entry are matched to Name, Description and Parameters by position alone,
// so swapping two of them still compiles.
std::vector<ToolDef> getBaseToolDefs() {
  return {
      {R"__(search_files)__",
       R"__(搜索本地文件索引与知识库（索引已覆盖数十万条文件记录，毫秒级返回）。凡是要找文件、查资料、确认文件是否存在，一律先调本工具，不要用 PowerShell/Get-ChildItem/dir 遍历目录。如果用户明确要求创建新文件，请勿调用此工具。)__",
       R"__({"type": "object", "properties": {"query": {"type": "string", "description": "搜索关键词"}}, "required": ["query"]})__"},
      {R"__(search_media)__",
       R"__(主程序媒体检索：搜索本地图片/视频/音频。支持自然语言语义描述（如「海边日落」「猫的特写」），图片走向量语义检索，视频与音频走文件名关键词匹配。当用户想找照片、截图、视频或音频文件时使用。)__",
       R"__({"type": "object", "properties": {"query": {"type": "string", "description": "自然语言描述或关键词，如「海边日落」"}, "media_type": {"type": "string", "description": "媒体类型：image（默认）/ video / audio"}, "top_k": {"type": "integer", "description": "返回数量上限，默认 8，最大 20"}}, "required": ["query"]})__"},
      {R"__(read_file)__",
       R"__(读取指定文件的文本内容。支持 PDF/DOCX/XLSX/PPTX 等办公文档的正文提取（无需原始字节）。长文档可传 chapter 参数做结构定位：先传 chapter="list" 获取结构地图（自动识别——「第N章」标题 / DOCX 标题大纲 / PDF 页目录 / 无结构长文的滑动窗口地图），再按地图提示传编号（如 chapter="10"）读取对应章节/条目/页/窗口全文。适用于「《某书》第 N 章讲了什么」「这份标书第 12 页写了啥」等章节级/段落级问题，回答前务必用搜索命中的文件路径调用本工具核实正文，不要凭目录猜测内容。)__",
       R"__({"type": "object", "properties": {"file_path": {"type": "string", "description": "文件路径"}, "chapter": {"type": "string", "description": "结构定位（可选）：传 \"list\" 获取结构地图（章节目录/大纲/页目录/窗口地图）；再按地图提示传编号读取对应部分全文"}}, "required": ["file_path"]})__"},
      {R"__(create_file)__",
       R"__(用于创建新文件。当用户明确说'创建'、'新建'、'写一个'并指定了文件路径和内容时，必须使用此工具。不要先搜索再创建，除非用户额外要求检查重名。)__",
       R"__({"type": "object", "properties": {"file_path": {"type": "string", "description": "文件路径"}, "content": {"type": "string", "description": "文件内容"}}, "required": ["file_path", "content"]})__"},
      {R"__(delete_file)__",
       R"__(删除指定文件。)__",
       R"__({"type": "object", "properties": {"file_path": {"type": "string", "description": "文件路径"}}, "required": ["file_path"]})__"},
      {R"__(list_directory)__",
       R"__(列出指定目录下的文件和子目录。)__",
       R"__({"type": "object", "properties": {"dir_path": {"type": "string", "description": "目录路径"}}, "required": ["dir_path"]})__"},
      {R"__(open_ui)__",
       R"__(打开主程序内的某个界面或发起界面级操作（仅切换界面/打开弹窗，不读写文件）。当用户要求「打开知识库创建界面」「新建知识库」「跳转到知识库」等界面操作时使用。)__",
       R"__({"type": "object", "properties": {"action": {"type": "string", "description": "界面动作标识，当前支持：knowledge.create（打开知识库创建界面）"}}, "required": ["action"]})__"},
      {R"__(ask_user)__",
       R"__(向用户提问获取缺失信息。)__",
       R"__({"type": "object", "properties": {"question": {"type": "string", "description": "问题"}}, "required": ["question"]})__"},
  };
}

// An empty list still gives a definition, with the heading and no entries; leaving the tool out is
// up to the caller.
ToolDef useSkillToolDef(const std::vector<skills::RemoteSkillInfo>& skills) {
  std::string desc =
      "调用本机已启用的 AI 技能（SKILL.md 指令集）。当用户任务与下列技能描述匹配时调用，返回该技能的完整执行说明。\n可用技能：\n";
  for (size_t i = 0; i < skills.size() && i < kListedSkills; ++i) {
    const auto& s = skills[i];
    std::string shortText(text::TrimSpace(s.Description));
    if (shortText.empty()) shortText = s.Name;
    if (text::RuneCount(shortText) > kSkillDescriptionChars) {
      // Cutting the decoded text keeps a multi-byte character from being split.
      std::u32string runes = text::DecodeUtf8(shortText);
      runes.resize(kSkillDescriptionChars);
      // Trimmed again because the cut can fall just after a space. The ellipsis comes on top of
      // the limit: 130 characters become 120 and "…", while exactly 120 stay whole.
      shortText = std::string(text::TrimSpace(text::EncodeUtf8(runes))) + "…";
    }
    desc += fmt::format("- {}：{}（{}）\n", s.ID, s.Name, shortText);
  }
  // With 23 skills, 20 are listed and this line reports the other 3.
  if (skills.size() > kListedSkills) desc += fmt::format("- 其余 {} 个技能未列出\n", skills.size() - kListedSkills);
  return {"use_skill", desc,
          R"__({"type":"object","properties":{"name":{"type":"string","description":"技能 ID（必须来自可用技能清单）"},"request":{"type":"string","description":"用户本次的具体诉求（可选，用于让技能说明聚焦当前任务）"}},"required":["name"]})__"};
}

// Keeps the order of the definitions; an empty vector gives [] and not null.
nlohmann::ordered_json toolDefsJson(const std::vector<ToolDef>& defs) {
  nlohmann::ordered_json out = nlohmann::ordered_json::array();
  for (const auto& d : defs) {
    nlohmann::ordered_json fn = nlohmann::ordered_json::object();
    fn["name"] = d.Name;
    fn["description"] = d.Description;
    auto params = json::Parse(d.Parameters.empty() ? "{}" : d.Parameters);
    // Valid JSON that is not an object, such as [], is replaced by {} too, so "parameters" is an
    // object in every definition.
    fn["parameters"] = params && params->is_object() ? sortedCopy(*params) : nlohmann::ordered_json::object();
    nlohmann::ordered_json def = nlohmann::ordered_json::object();
    def["type"] = "function";
    def["function"] = std::move(fn);
    out.push_back(std::move(def));
  }
  return out;
}

}  // namespace pelora::assistant
