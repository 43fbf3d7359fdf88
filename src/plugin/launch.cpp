/*
 * Checks that a program path really lies in its folder and builds the environment a plugin process
 * starts with. EndProcessTree searches for the same name=value entry that ChildEnvironment adds,
 * so the two must keep spelling it alike.
 */
#include "plugin/launch.h"

#include <climits>
#include <cstdlib>
#include <cstring>

#include <random>

#include <fmt/format.h>

#include "platform/processes.h"
#include "runtime/paths.h"

extern char** environ;

namespace pelora::plugin {

namespace {

std::optional<std::string> RealPath(const std::string& p) {
  char buf[PATH_MAX];
  if (!::realpath(p.c_str(), buf)) return std::nullopt;
  return std::string(buf);
}

}  // namespace

bool IsFile(const std::filesystem::path& p) {
  std::error_code ec;
  return std::filesystem::is_regular_file(p, ec);
}

bool StaysInsideResolved(const std::string& dir, const std::string& rel) {
  const auto real_dir = RealPath(dir);
  const auto real_file = RealPath(paths::Join(dir, rel, paths::PathStyle::kPosix));
  if (!real_dir || !real_file) return true;
  // The added slash keeps out siblings that share a prefix: for /p/a, the file /p/a/run passes and
  // /p/ab/run does not.
  return *real_file == *real_dir || real_file->rfind(*real_dir + "/", 0) == 0;
}

std::string NewProcessTreeMark(const std::string& plugin_id) {
  // One generator per thread, so no lock is needed.
  static thread_local std::mt19937_64 rng{std::random_device{}()};
  return fmt::format("{}-{:016x}", plugin_id, rng());
}

std::vector<std::string> ChildEnvironment(const std::optional<std::string>& token, const std::string& tree_mark) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kSessionTokenVariable) + "=";
  const std::string mark_prefix = std::string(kProcessTreeVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    // The prefix ends in "=", so a variable whose longer name merely begins alike is kept.
    // Dropping the inherited entry leaves the child at most one value per name.
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) == 0) continue;
    if (std::strncmp(*e, mark_prefix.c_str(), mark_prefix.size()) == 0) continue;
    env.emplace_back(*e);
  }
  if (token) env.push_back(prefix + *token);
  if (!tree_mark.empty()) env.push_back(mark_prefix + tree_mark);
  return env;
}

int EndProcessTree(const std::string& tree_mark) {
  if (tree_mark.empty()) return 0;
  return platform::KillProcessesWithEnvironmentEntry(std::string(kProcessTreeVariable) + "=" + tree_mark);
}

}  // namespace pelora::plugin
