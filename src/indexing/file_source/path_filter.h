// The noise filter of the live change path: decides whether a path that the watcher, the catch-up
// scan or the clean-up meets must stay out of the index (caches, version-control folders, temporary
// and system files, the program's own data, and the user's own wildcard rules).
//
// The rules are written for Windows paths ("\" and "/" both separate, names compare without case);
// the same rules run on Posix paths with the style kPosix: only "/" separates, a backslash is an
// ordinary character, and skip roots compare with case (the file system's names are case-sensitive),
// while folder names, extensions and wildcard rules still compare without case, as they describe
// kinds of noise rather than particular paths.
//
// Safe for concurrent use: ShouldIgnore may run on many threads while the setters replace the rules.
#pragma once

#include <memory>
#include <shared_mutex>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/error.h"
#include "runtime/mutex.h"
#include "runtime/paths.h"

namespace re2 {
class RE2;
}

namespace pelora::indexing {

// One compiled wildcard rule.
using WildcardPattern = std::shared_ptr<const re2::RE2>;

// Compiles a wildcard rule: the rule, lower-cased, must cover a whole run of path elements: it starts
// at the path's start or just after a separator and ends at the path's end or just before one; "*" is
// any run of characters (separators included), "?" any one character, every other character itself.
// Answers the pattern, or an error when the rule cannot be compiled.
Result<WildcardPattern> compileWildcardRule(std::string_view rule, paths::PathStyle style = paths::NativeStyle());

class PathFilter {
 public:
  // A filter without custom rules and skip roots.
  explicit PathFilter(paths::PathStyle style = paths::NativeStyle());

  // Replaces every custom rule. Rules are trimmed; empty ones and ones that do not compile are
  // dropped without a message.
  void SetCustomRules(const std::vector<std::string>& rules);

  // Replaces every skip root (a folder whose whole tree is ignored). Roots are trimmed and lose their
  // trailing separators; Windows style lower-cases them and drops a bare drive ("C:", "C:\"); Posix
  // style drops "/" and empty roots.
  void SetSkipRoots(const std::vector<std::string>& roots);

  // True when the path is noise: empty, under a skip root, a "-journal" file, inside one of the
  // ignored folders (whole names), inside "resources" + "app", with a noise extension, or matched by
  // a custom rule (tried last, in order).
  bool ShouldIgnore(std::string_view path) const;

  // The style the filter runs in, and its separator for building folder paths ("dir" + separator).
  paths::PathStyle Style() const { return style_; }
  char Separator() const { return paths::Separator(style_); }

  // The number of custom rules in force (the accepted ones).
  size_t CustomRuleCount() const;

 private:
  const paths::PathStyle style_;
  mutable SharedMutex mu_;  // each field is swapped whole
  std::shared_ptr<const std::vector<WildcardPattern>> rules_ GUARDED_BY(mu_);
  std::shared_ptr<const std::vector<std::string>> skip_roots_ GUARDED_BY(mu_);
};

// True for an extension (lower-cased, dot included) of temporary, lock, build, binary or system
// files; the live filter and the exclusion-aware scanner skip the same ones.
bool IsNoiseExtension(std::string_view lower_ext);

}  // namespace pelora::indexing
