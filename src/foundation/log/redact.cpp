// Redaction of log text: known folders, then credentials, tokens and identity-card numbers.
//
// The four rules are regular expressions compiled once. Most log lines hold none of what they look
// for, so a cheap scan first tells which rules can match at all; a rule runs only when the text
// holds the literal it cannot match without.
#include <re2/re2.h>

#include <algorithm>
#include <cstring>

#include "foundation/log/logger.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "platform/system_facts.h"

namespace pelora::foundation {
namespace {

struct Rules {
  RE2 jwt;
  RE2 authorization;
  RE2 credential;
  RE2 id_card;

  static RE2::Options Opts() {
    // Byte semantics: a value is cut only where the patterns say, whatever bytes it holds.
    RE2::Options o;
    o.set_encoding(RE2::Options::EncodingLatin1);
    o.set_log_errors(false);
    return o;
  }

  Rules()
      : jwt(R"(\beyJ[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\.[A-Za-z0-9_-]{8,}\b)", Opts()),
        authorization(R"((?i)(["']?)(\w{0,40}?authorization)(["']?)(\s*[:=]\s*)(["']?)([^\n,;"]{4,})(["']?))", Opts()),
        credential(
            R"((?i)(["']?)(\w{0,40}?(?:api[_-]?key|client[_-]?secret|private[_-]?key|secret|token|password|passwd|authorization))(["']?)(\s*[:=]\s*)(["']?)([^"'\s,;{}&\[\]]{4,})(["']?))",
            Opts()),
        id_card(R"(\b\d{17}[\dXx]\b)", Opts()) {}
};

const Rules& TheRules() {
  static const Rules rules;
  return rules;
}

// Which rules can match: each needs a literal that a quick pass finds. Replacements made by an
// earlier rule never create one of these literals, so the answers hold for the whole run.
struct Hints {
  bool jwt = false;
  bool authorization = false;
  bool credential = false;
  bool id_card = false;
};

bool ContainsLower(std::string_view lowered, std::string_view needle) {
  return lowered.find(needle) != std::string_view::npos;
}

Hints Scan(std::string_view s) {
  Hints h;
  h.jwt = s.find("eyJ") != std::string_view::npos;
  int digits = 0;
  for (char c : s) {
    if (c >= '0' && c <= '9') {
      if (++digits >= 17) {
        h.id_card = true;
        break;
      }
    } else {
      digits = 0;
    }
  }
  if (std::memchr(s.data(), '=', s.size()) || std::memchr(s.data(), ':', s.size())) {
    thread_local std::string lowered;
    lowered.assign(s);
    for (char& c : lowered) {
      if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
    }
    h.authorization = ContainsLower(lowered, "authorization");
    h.credential = h.authorization || ContainsLower(lowered, "key") || ContainsLower(lowered, "secret") ||
                   ContainsLower(lowered, "token") || ContainsLower(lowered, "passw");
  }
  return h;
}

// Characters that end a path in free text (and so may stand right before one begins).
bool EndsPath(char c) {
  switch (c) {
    case ' ': case '\t': case '\n': case '\r': case '"': case '\'': case '`': case '=': case ':':
    case ',': case ';': case '(': case ')': case '[': case ']': case '{': case '}': case '<': case '>':
      return true;
    default:
      return false;
  }
}

// The next place at or after `from` where a path begins with `folder` as a whole folder: the text
// there starts a path (start of text, or after a character that ends one) and the folder is followed
// by "/" or by the end of the path. "/root" is found in "cd /root/x" but not in "/tmp/x/root/data"
// nor in "/rooted".
size_t FindFolder(std::string_view text, std::string_view folder, size_t from) {
  for (size_t p = text.find(folder, from); p != std::string_view::npos; p = text.find(folder, p + 1)) {
    const size_t end = p + folder.size();
    const bool starts = p == 0 || EndsPath(text[p - 1]);
    const bool whole = end == text.size() || text[end] == '/' || EndsPath(text[end]);
    if (starts && whole) return p;
  }
  return std::string_view::npos;
}

std::string CleanFolder(const std::string& dir) {
  if (dir.empty()) return "";
  return paths::Clean(dir);
}

}  // namespace

std::string RedactSensitive(std::string_view text) {
  std::string out(text);
  if (out.empty()) return out;
  const Hints h = Scan(text);
  if (!(h.jwt || h.authorization || h.credential || h.id_card)) return out;
  const Rules& r = TheRules();
  if (h.jwt) RE2::GlobalReplace(&out, r.jwt, "[JWT_****]");
  if (h.authorization) RE2::GlobalReplace(&out, r.authorization, R"(\1\2\3\4\5[****]\7)");
  if (h.credential) RE2::GlobalReplace(&out, r.credential, R"(\1\2\3\4\5[****]\7)");
  if (h.id_card) RE2::GlobalReplace(&out, r.id_card, "************[IDCARD_****]");
  return out;
}

PathRedactor::PathRedactor(std::vector<std::pair<std::string, std::string>> pairs) {
  for (auto& [folder, replacement] : pairs) {
    // The bare root would swallow every separator of every path.
    if (folder.empty() || folder == "/") continue;
    // A repeated folder text can never match after its first pair did.
    const bool seen = std::any_of(pairs_.begin(), pairs_.end(), [&](const auto& p) { return p.first == folder; });
    if (!seen) pairs_.emplace_back(std::move(folder), std::move(replacement));
  }
}

PathRedactor PathRedactor::ForFolders(const std::string& install_dir, const std::string& home_dir) {
  std::vector<std::pair<std::string, std::string>> pairs;
  const std::string install = CleanFolder(install_dir);
  const std::string home = CleanFolder(home_dir);
  if (!install.empty()) {
    pairs.emplace_back(install, "[安装目录]");
    pairs.emplace_back(text::ToLower(install), "[安装目录]");
  }
  if (!home.empty()) {
    pairs.emplace_back(home, "[用户目录]");
    pairs.emplace_back(text::ToLower(home), "[用户目录]");
  }
  return PathRedactor(std::move(pairs));
}

std::string PathRedactor::Redact(std::string_view text) const {
  constexpr size_t npos = std::string_view::npos;
  // The next occurrence of each folder at or after the scan position.
  const size_t n = pairs_.size();
  size_t on_stack[8];
  std::vector<size_t> on_heap(n > 8 ? n : 0);
  size_t* next = n > 8 ? on_heap.data() : on_stack;
  bool any = false;
  for (size_t i = 0; i < n; ++i) {
    next[i] = FindFolder(text, pairs_[i].first, 0);
    any = any || next[i] != npos;
  }
  if (!any) return std::string(text);
  std::string out;
  out.reserve(text.size() + 16);
  size_t pos = 0;
  for (;;) {
    size_t best = npos, which = 0;
    for (size_t i = 0; i < n; ++i) {
      if (next[i] < best) {
        best = next[i];
        which = i;
      }
    }
    if (best == npos) break;
    out.append(text.substr(pos, best - pos));
    out.append(pairs_[which].second);
    pos = best + pairs_[which].first.size();
    for (size_t i = 0; i < n; ++i) {
      if (next[i] != npos && next[i] < pos) next[i] = FindFolder(text, pairs_[i].first, pos);
    }
  }
  out.append(text.substr(pos));
  return out;
}

std::string RedactPaths(std::string_view text) {
  static const PathRedactor redactor = [] {
    std::string install;
    if (auto exe = platform::ExecutablePath()) install = paths::Dir(*exe);
    return PathRedactor::ForFolders(install, platform::HomeDirectory());
  }();
  return redactor.Redact(text);
}

std::string RedactLogText(std::string_view text) { return RedactSensitive(RedactPaths(text)); }

}  // namespace pelora::foundation
