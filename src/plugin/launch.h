// What starting a plugin's program needs, whatever kind of plugin it is: where its program may lie
// and the environment it is started with.
//
// Pure apart from reading the file system and the process environment; safe for concurrent use.
#pragma once

#include <filesystem>
#include <optional>
#include <string>
#include <vector>

namespace pelora::plugin {

// The variable that carries the plugin's session token to its program (never its command line,
// which every local user can read).
inline constexpr const char* kSessionTokenVariable = "KRV_PARENT_SESSION_TOKEN";

// A regular file (links followed) at `p`.
bool IsFile(const std::filesystem::path& p);

// Whether `rel` stays inside `dir` once every link is resolved (the folder itself is resolved too, so
// a plugins root reached through a link is fine). True when either does not exist: there is nothing
// there to leave through.
bool StaysInsideResolved(const std::string& dir, const std::string& rel);

// The variable that marks every process a plugin's program starts, and what they start in turn
// (children inherit it, also those that leave the process group or the session), so that they end
// with the plugin: the value is the mark of one start of the program.
inline constexpr const char* kProcessTreeVariable = "PELORA_PLUGIN_TREE";

// A mark no other start shares: the plugin id and 64 random bits.
std::string NewProcessTreeMark(const std::string& plugin_id);

// This process's environment without an inherited session token or tree mark, plus `token` when
// one is given (an empty one too: the variable is then set and empty) and `tree_mark` when not empty.
std::vector<std::string> ChildEnvironment(const std::optional<std::string>& token, const std::string& tree_mark = "");

// Ends every process still carrying `tree_mark` (SIGKILL); the number ended. Nothing for "".
int EndProcessTree(const std::string& tree_mark);

}  // namespace pelora::plugin
