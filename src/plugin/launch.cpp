#include "plugin/launch.h"

#include <climits>
#include <cstdlib>
#include <cstring>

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
  return *real_file == *real_dir || real_file->rfind(*real_dir + "/", 0) == 0;
}

std::vector<std::string> ChildEnvironment(const std::optional<std::string>& token) {
  std::vector<std::string> env;
  const std::string prefix = std::string(kSessionTokenVariable) + "=";
  for (char** e = environ; e && *e; ++e) {
    if (std::strncmp(*e, prefix.c_str(), prefix.size()) != 0) env.emplace_back(*e);
  }
  if (token) env.push_back(prefix + *token);
  return env;
}

}  // namespace pelora::plugin
