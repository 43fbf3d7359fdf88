// The tools offered to the model with every request of a turn: eight fixed tools, and "use_skill"
// while the skills plugin lists at least one skill. Names, descriptions and parameter schemas are the
// contract with the model; the engine's executor (ToolRunner::dispatchTool, tool_runner.h) runs the calls.
//
// Pure functions; safe for concurrent use.
#pragma once

#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "assistant/skills/skill.h"

namespace pelora::assistant {

// One tool definition sent as {"type":"function","function":{"name","description","parameters"}}.
struct ToolDef {
  std::string Name;
  std::string Description;
  std::string Parameters;  // JSON schema text
};

// "search_files", "search_media", "read_file", "create_file", "delete_file", "list_directory",
// "open_ui", "ask_user", in this order.
std::vector<ToolDef> getBaseToolDefs();

// "use_skill" listing the first 20 skills ("- id：name（description）", the description trimmed, the
// name when it is empty, cut to 120 characters and "…"), then "- 其余 %d 个技能未列出" for the rest.
ToolDef useSkillToolDef(const std::vector<skills::RemoteSkillInfo>& skills);

// The "tools" array of a request; a schema text that does not parse becomes {}.
nlohmann::ordered_json toolDefsJson(const std::vector<ToolDef>& defs);

}  // namespace pelora::assistant
