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

// This process's environment without an inherited session token, plus `token` when one is given
// (an empty one too: the variable is then set and empty).
std::vector<std::string> ChildEnvironment(const std::optional<std::string>& token);

}  // namespace pelora::plugin
