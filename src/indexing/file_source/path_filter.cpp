/*
 * Judges a path by its text alone, never touching the disk. Each setter builds a complete new list
 * from its input and then swaps one shared pointer under the writer lock. ShouldIgnore copies both
 * pointers under the reader lock and matches after letting it go, so a check finishes with the
 * lists it started with. Rules are lower-cased when compiled and tried on the lower-cased path, so
 * both sides must keep that folding.
 */
#include "indexing/file_source/path_filter.h"

#include <re2/re2.h>

#include <mutex>
#include <unordered_set>

#include "runtime/text.h"

namespace pelora::indexing {

namespace {

// Folders whose whole tree is noise: caches, tool and version-control folders, system folders and the
// folders of chat programs and game launchers. Compared with whole path elements, lower-cased.
const std::unordered_set<std::string_view>& IgnoredFolderNames() {
  // The set holds views, not copies, so an entry must be a string literal or other text that lives
  // as long as the program. Entries must be lower-case, since lookups use lower-cased names.
  static const std::unordered_set<std::string_view> names = {
      "tolvane-pelora",        // the program's own folder
      "runtime_cache",         "temp",
      "cache",                 "logs",
      "log",                   "appdata",
      "windows",               "program files",
      "program files (x86)",   "programdata",
      "$recycle.bin",          "system volume information",
      "config.msi",            "msocache",
      "recovery",              "node_modules",
      ".git",                  ".svn",
      ".hg",                   "__pycache__",
      ".venv",                 "venv",
      ".idea",                 ".vs",
      ".vscode",               "wxwork",
      "wechat",                "wechat files",
      "xwechat_files",         "tencent files",
      "dingtalk",              "cefcache",
      "webstorage",            "steamapps",
      "wegameapps",            "rail_apps",
      "wegame",                "tencent games",
      "epic games",            "gog games",
      "gog galaxy",            "battle.net",
      "blizzard entertainment", "riot games",
      "ubisoft game launcher", "ea games",
      "origin games",          "xboxgames",
  };
  return names;
}

// Extensions of temporary, lock, build, binary and system files, dot included, lower-cased.
const std::unordered_set<std::string_view>& NoiseExtensions() {
  static const std::unordered_set<std::string_view> exts = {
      ".tmp", ".temp", ".log", ".journal", ".lock", ".swp", ".crdownload", ".part", ".ldb",
      ".pdb", ".obj",  ".lib", ".bin",     ".dat",  ".pak", ".exe",        ".dll",  ".so",
      ".sys", ".msi",  ".etl", ".evtx",    ".lnk",  ".dmp", ".iso",
  };
  return exts;
}

// Built before any filter exists, so that readers never race the first use.
[[maybe_unused]] const bool kTablesReady = (IgnoredFolderNames(), NoiseExtensions(), true);

// Answers false at or past the end, so callers need no length check of their own.
bool HasSeparatorAt(std::string_view s, size_t i, paths::PathStyle style) {
  return i < s.size() && paths::IsSeparator(s[i], style);
}

}  // namespace

// Turns the rule into a regular expression between two boundary groups. In Posix style "*.tmp"
// becomes (?:^|/).*\.tmp(?:$|/), which finds "/a/x.tmp" and "/a/x.tmp/b" but not "/a/x.tmpl".
Result<WildcardPattern> compileWildcardRule(std::string_view rule, paths::PathStyle style) {
  const std::string lower = text::ToLower(rule);
  std::string expr = style == paths::PathStyle::kWindows ? "(?:^|[\\\\/])" : "(?:^|/)";
  std::string literal;
  // Ordinary characters gather here until a wildcard or the rule's end, then go in escaped, so
  // that "." or "(" stands for itself.
  auto flush_literal = [&] {
    if (literal.empty()) return;
    expr += RE2::QuoteMeta(literal);
    literal.clear();
  };
  for (char c : lower) {
    if (c == '*') {
      flush_literal();
      expr += ".*";
    } else if (c == '?') {
      flush_literal();
      expr += ".";
    } else {
      literal.push_back(c);
    }
  }
  // Adds the text after the last wildcard; without this "*.tmp" would lose its ".tmp".
  flush_literal();
  expr += style == paths::PathStyle::kWindows ? "(?:$|[\\\\/])" : "(?:$|/)";

  RE2::Options opts;
  opts.set_log_errors(false);
  auto re = std::make_shared<const RE2>(expr, opts);
  if (!re->ok()) return Failf("compile wildcard rule {}: {}", rule, re->error());
  return re;
}

// Both lists start empty rather than null, and the setters never store null, so readers
// dereference them unchecked.
PathFilter::PathFilter(paths::PathStyle style)
    : style_(style),
      rules_(std::make_shared<const std::vector<WildcardPattern>>()),
      skip_roots_(std::make_shared<const std::vector<std::string>>()) {}

void PathFilter::SetCustomRules(const std::vector<std::string>& rules) {
  auto compiled = std::make_shared<std::vector<WildcardPattern>>();
  for (const auto& r : rules) {
    const std::string_view trimmed = text::TrimSpace(r);
    if (trimmed.empty()) continue;
    auto pattern = compileWildcardRule(trimmed, style_);
    if (pattern) compiled->push_back(std::move(*pattern));
  }
  // Compiling is done before the lock is taken, so running checks wait only for the pointer swap.
  WriterLock lk(mu_);
  rules_ = std::move(compiled);
}

void PathFilter::SetSkipRoots(const std::vector<std::string>& roots) {
  auto cleaned = std::make_shared<std::vector<std::string>>();
  for (const auto& r : roots) {
    std::string_view v = text::TrimSpace(r);
    while (!v.empty() && paths::IsSeparator(v.back(), style_)) v.remove_suffix(1);
    if (style_ == paths::PathStyle::kWindows) {
      std::string lower = text::ToLower(v);
      // Measured after the separators are cut: "C:\" has become "c:" by now. Kept as a root, it
      // would match everything on that drive.
      if (lower.size() <= 2) continue;  // a bare drive such as "c:"
      cleaned->push_back(std::move(lower));
    } else {
      // An empty root is a prefix of every path and would ignore each one that starts with "/".
      if (v.empty()) continue;  // "/" itself
      cleaned->emplace_back(v);
    }
  }
  WriterLock lk(mu_);
  skip_roots_ = std::move(cleaned);
}

size_t PathFilter::CustomRuleCount() const {
  ReaderLock lk(mu_);
  return rules_->size();
}

bool PathFilter::ShouldIgnore(std::string_view path) const {
  if (path.empty()) return true;

  const std::string lower = text::ToLower(path);
  size_t end = lower.size();
  while (end > 0 && paths::IsSeparator(lower[end - 1], style_)) --end;
  size_t start = end;
  while (start > 0 && !paths::IsSeparator(lower[start - 1], style_)) --start;
  // The last element without trailing separators: "/a/b.tmp/" gives "b.tmp", and a path of
  // separators alone gives an empty name. The view points into lower, which must stay unchanged
  // while it is used.
  const std::string_view base(lower.data() + start, end - start);

  std::shared_ptr<const std::vector<WildcardPattern>> rules;
  std::shared_ptr<const std::vector<std::string>> skip_roots;
  {
    ReaderLock lk(mu_);
    rules = rules_;
    skip_roots = skip_roots_;
  }

  // Skip roots: Windows paths compare without case, Posix paths as they are.
  const std::string_view subject = style_ == paths::PathStyle::kWindows ? std::string_view(lower) : path;
  for (const auto& root : *skip_roots) {
    if (subject.size() < root.size() || subject.compare(0, root.size(), root) != 0) continue;
    // The prefix must end at an element boundary: root "/data/old" covers "/data/old" and
    // "/data/old/x", but not "/data/older".
    if (subject.size() == root.size() || HasSeparatorAt(subject, root.size(), style_)) return true;
  }

  // Needs its own test because the extension of "index.db-journal" is ".db-journal", which the
  // table does not hold.
  if (base.ends_with("-journal")) return true;

  const auto& folders = IgnoredFolderNames();
  std::string_view prev;
  // Tests every element, the last included, so a plain file named "temp" is ignored while
  // "temp.txt" passes this step.
  for (size_t i = 0; i < lower.size();) {
    while (i < lower.size() && paths::IsSeparator(lower[i], style_)) ++i;
    size_t j = i;
    while (j < lower.size() && !paths::IsSeparator(lower[j], style_)) ++j;
    if (j > i) {
      const std::string_view piece(lower.data() + i, j - i);
      if (folders.contains(piece)) return true;
      // The two must be neighbours: "/x/resources/app/main.js" is ignored, "/x/resources/lib/app"
      // is not.
      if (prev == "resources" && piece == "app") return true;
      prev = piece;
    }
    i = j;
  }

  // Only the text from the last dot counts: "a.txt.tmp" is noise, "a.tmp.txt" is not.
  if (const size_t dot = base.rfind('.'); dot != std::string_view::npos) {
    if (NoiseExtensions().contains(base.substr(dot))) return true;
  }

  for (const auto& re : *rules) {
    // A partial match suffices because each pattern carries its own boundaries.
    if (RE2::PartialMatch(lower, *re)) return true;
  }
  return false;
}

bool IsNoiseExtension(std::string_view lower_ext) { return NoiseExtensions().contains(lower_ext); }

}  // namespace pelora::indexing
