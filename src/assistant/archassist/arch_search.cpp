/*
 * Turns a question into a few short document excerpts by plain keyword matching. SearchDocs
 * matches the question against a fixed topic table, gathers repository and documentation files,
 * scores them by file name, folder and age, then passes the best through readHead, makeExcerpt and
 * TakeWithinTokenBudget. The source ids made there tie the steps together: scopes are searched for
 * inside them, and BuildArchReferences uses them to find a cited excerpt again. The only shared
 * state is two function-local statics, the topic table and the process roots, each built on first
 * use and only read afterwards.
 */
#include "assistant/archassist/arch_search.h"

#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <mutex>
#include <set>

#include "runtime/text.h"

namespace pelora::assistant::archassist {

namespace fs = std::filesystem;

namespace {

// A keyword looked for in the question, and the id fragments that mark its files. The scope
// "repo:" is special: it stands for the repository files as a group and is not searched for as
// text.
struct Topic {
  std::string_view keyword;
  std::vector<std::string_view> scopes;
};

// SearchDocs keeps pointers into this table, so it must stay unchanged once built.
const std::vector<Topic>& topics() {
  static const std::vector<Topic> t = {
      {"插件", {"docs/知识库/插件系统/", "docs/知识库/插件服务/", "docs/01-架构设计/"}},
      {"隔离", {"docs/知识库/插件系统/"}},
      {"舱壁", {"docs/知识库/插件系统/"}},
      {"熔断", {"docs/知识库/插件系统/", "docs/知识库/墨渊阁/"}},
      {"性能", {"docs/知识库/搜索服务/", "docs/知识库/索引服务/"}},
      {"索引", {"docs/知识库/索引服务/", "docs/知识库/搜索服务/"}},
      {"搜索", {"docs/知识库/搜索服务/"}},
      {"向量", {"docs/知识库/向量插件/", "docs/知识库/向量服务/"}},
      {"RAG", {"docs/知识库/RAG知识库/"}},
      {"架构", {"docs/01-架构设计/"}},
      {"重构", {"docs/01-架构设计/", "docs/技术规范/"}},
      {"审计", {"docs/技术规范/", "docs/知识库/代码审计/"}},
      {"痛点", {"docs/技术规范/"}},
      {"修复", {"docs/技术规范/", "docs/知识库/"}},
      {"规范", {"docs/04-技术规范/"}},
      {"错误码", {"docs/04-技术规范/"}},
      {"编码", {"docs/04-技术规范/"}},
      {"接口", {"docs/04-技术规范/"}},
      {"版本", {"repo:"}},
      {"发布", {"repo:"}},
      {"AI助手", {"docs/知识库/AI助手/"}},
      {"对话", {"docs/知识库/AI助手/"}},
      {"知识库", {"docs/知识库/RAG知识库/", "docs/知识库/插件服务/"}},
      {"数据库", {"docs/04-技术规范/", "docs/知识库/数据库/"}},
      {"打包", {"docs/技术规范/"}},
      {"前端", {"docs/知识库/前端/", "docs/04-技术规范/"}},
  };
  return t;
}

// Only these folders under the docs root are walked. Their order is also the last tie-break in the
// ranking, because the sort there is stable.
constexpr std::array<std::string_view, 4> kDocSubfolders = {"01-架构设计", "知识库", "04-技术规范", "技术规范"};
constexpr int64_t kRecentSeconds = 7'776'000;  // 90 days
constexpr size_t kHeadBytes = 65'536;
constexpr size_t kMaxExcerpts = 6;
constexpr int64_t kTokenBudget = 8'000;
constexpr size_t kExcerptBytes = 2'000;

// The head stays empty until the file has ranked high enough to be read; score and mtime are
// filled in during scoring.
struct Candidate {
  std::string id;
  std::string path;
  bool repo = false;
  double score = 0;
  int64_t mtime = 0;
  std::string head;
};

// A link to a folder counts as a folder, since stat follows links; a failing stat counts as no.
bool isDir(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISDIR(st.st_mode);
}
bool isFile(const std::string& p) {
  struct stat st {};
  return ::stat(p.c_str(), &st) == 0 && S_ISREG(st.st_mode);
}

std::string join(const std::string& a, std::string_view b) {
  if (a.empty()) return std::string(b);
  return a.back() == '/' ? a + std::string(b) : a + "/" + std::string(b);
}

// Depth-first in name order; folder links are not followed (a loop would never end).
void walk(const fs::path& dir, std::vector<fs::path>& files) {
  std::error_code ec;
  // With the error code, a folder that cannot be opened adds no files instead of throwing.
  fs::directory_iterator it(dir, ec);
  if (ec) return;
  std::vector<fs::directory_entry> entries;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    entries.push_back(*it);
  }
  // Directory iteration has no defined order. Sorting makes the candidate order, and with it the
  // outcome of ties, repeatable.
  std::sort(entries.begin(), entries.end(),
            [](const auto& a, const auto& b) { return a.path().filename().string() < b.path().filename().string(); });
  for (const auto& e : entries) {
    const std::string name = e.path().filename().string();
    std::error_code lec;
    // is_directory looks through a link and is_symlink does not, so a linked folder gives true for
    // both and is skipped below, while a linked file can still be taken.
    const bool link = e.is_symlink(lec);
    const bool dir = e.is_directory(lec);
    if (dir) {
      if (link || (!name.empty() && name[0] == '.') || name == "node_modules") continue;
      walk(e.path(), files);
      continue;
    }
    const size_t dot = name.rfind('.');
    if (dot == std::string::npos) continue;
    const std::string ext = text::ToLower(name.substr(dot));
    if (ext == ".md" || ext == ".txt") files.push_back(e.path());
  }
}

// The first 64 KiB without a byte-order mark and without a character cut at the end.
std::optional<std::string> readHead(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::string buf(kHeadBytes, '\0');
  in.read(buf.data(), static_cast<std::streamsize>(buf.size()));
  // A file shorter than the buffer sets the end and fail flags but not bad, so a short read goes
  // on with the count actually read.
  if (in.bad()) return std::nullopt;
  buf.resize(static_cast<size_t>(in.gcount()));
  // A byte-order mark left in place would stand before a leading "# " and hide the title from
  // makeExcerpt.
  if (buf.starts_with("\xEF\xBB\xBF")) buf.erase(0, 3);
  // Drop an incomplete sequence at the end: step back over continuation bytes to the lead byte.
  size_t i = buf.size();
  size_t back = 0;
  while (i > 0 && back < 3 && (static_cast<unsigned char>(buf[i - 1]) & 0xC0) == 0x80) {
    --i;
    ++back;
  }
  if (i > 0) {
    const unsigned char lead = static_cast<unsigned char>(buf[i - 1]);
    size_t need = 1;
    if ((lead & 0xE0) == 0xC0) need = 2;
    else if ((lead & 0xF0) == 0xE0) need = 3;
    else if ((lead & 0xF8) == 0xF0) need = 4;
    // The lead byte tells the full length, and back + 1 bytes of it are present. For a head ending
    // in E4 B8, need is 3 and back is 1, so both bytes go; a complete character stays.
    if (need > 1 && back + 1 < need) buf.resize(i - 1);
  }
  return buf;
}

// Keeps at most n characters, not bytes, and adds the ellipsis only when something was cut: with n
// = 3, "abcd" gives "abc…" and "abc" stays as it is. Each step advances at least one byte, so the
// loop ends on malformed input too.
std::string cutRunes(std::string_view s, size_t n) {
  size_t pos = 0, count = 0;
  while (pos < s.size() && count < n) {
    pos += std::max<size_t>(1, text::DecodeRune(s.substr(pos)).second);
    ++count;
  }
  if (pos >= s.size()) return std::string(s);
  return std::string(s.substr(0, pos)) + "…";
}

// Builds the text from the title, the first paragraph that does not start with "#", and then the
// paragraphs naming a matched keyword, in file order.
DocExcerpt makeExcerpt(const Candidate& c, const std::vector<std::string>& keywords) {
  DocExcerpt ex;
  ex.SourceID = c.id;
  ex.Path = c.path;
  ex.Score = c.score;
  ex.ModTime = c.mtime;
  std::vector<std::string> kept;
  bool fenced = false;
  bool titled = false;
  for (const std::string& line : text::Split(c.head, "\n")) {
    const std::string_view t = text::TrimSpace(line);
    // Fence lines and what lies between them are dropped before the title test, so a "# " comment
    // in a code block is not taken for the title. A fence left open drops the rest of the head.
    if (text::HasPrefix(t, "```")) {
      fenced = !fenced;
      continue;
    }
    if (fenced) continue;
    if (!titled && text::HasPrefix(t, "# ")) {
      ex.Title = std::string(text::TrimSpace(t.substr(2)));
      titled = true;
    }
    kept.push_back(line);
  }
  std::vector<std::string> paras;
  for (const std::string& p : text::Split(text::Join(kept, "\n"), "\n\n")) {
    const std::string_view t = text::TrimSpace(p);
    if (!t.empty()) paras.emplace_back(t);
  }
  std::string out;
  if (!ex.Title.empty()) out += ex.Title + "\n\n";
  std::string lead;
  bool has_lead = false;
  for (const auto& p : paras) {
    if (p.starts_with("#")) continue;
    lead = cutRunes(p, 300);
    has_lead = true;
    out += lead + "\n\n";
    break;
  }
  // Both sides are lowered, so the keyword "RAG" also finds "rag" in a paragraph.
  std::vector<std::string> lowered;
  for (const auto& k : keywords) lowered.push_back(text::ToLower(k));
  for (const auto& p : paras) {
    if (has_lead && p == lead) continue;
    // The size is tested before a paragraph is added, so the last one may carry the text past the
    // limit.
    if (out.size() >= kExcerptBytes) break;
    const std::string lp = text::ToLower(p);
    if (std::any_of(lowered.begin(), lowered.end(), [&](const std::string& k) { return lp.find(k) != std::string::npos; })) {
      out += p + "\n\n";
    }
  }
  ex.Content = cutRunes(text::TrimSpace(out), kExcerptBytes);
  return ex;
}

}  // namespace

int64_t EstimateTokens(std::string_view s) {
  int64_t cjk = 0, other = 0;
  for (char32_t c : text::DecodeUtf8(s)) {
    if ((c >= 0x4E00 && c <= 0x9FFF) || (c >= 0x3400 && c <= 0x4DBF) || (c >= 0x3000 && c <= 0x303F) ||
        (c >= 0xFF00 && c <= 0xFFEF)) {
      ++cjk;
    } else {
      ++other;
    }
  }
  // Adding 3 before the division rounds up: three ideographs and five letters give 3 + (5 + 3) / 4
  // = 5.
  return cjk + (other + 3) / 4;
}

DocRoots FindDocRoots(std::string_view env_docs, std::string_view env_repo, const std::string& start) {
  DocRoots r{std::string(env_docs), std::string(env_repo)};
  if (start.empty()) return r;
  fs::path d(start);
  // Six rounds cover the start and five parents. Each root is settled by the nearest folder that
  // fits, so the two may come from different levels.
  for (int i = 0; i < 6 && (r.docs.empty() || r.repo.empty()); ++i) {
    const std::string ds = d.string();
    if (r.docs.empty() && isDir(join(ds, "docs/01-架构设计"))) r.docs = join(ds, "docs");
    if (r.repo.empty()) {
      if (isFile(join(ds, kModuleManifest))) {
        r.repo = ds;
      } else if (isFile(join(join(ds, "tolvane-pelora"), kModuleManifest))) {
        r.repo = join(ds, "tolvane-pelora");
      }
    }
    // The file system root is its own parent, and a relative path runs out of parents; both end
    // the climb.
    if (!d.has_parent_path() || d.parent_path() == d) break;
    d = d.parent_path();
  }
  return r;
}

DocRoots ProcessDocRoots() {
  // The initializer runs once even when threads arrive together. Later changes to the environment
  // or the working folder have no effect.
  static const DocRoots roots = [] {
    const char* docs = std::getenv("ARCHASSIST_DOCS_ROOT");
    const char* repo = std::getenv("ARCHASSIST_REPO_ROOT");
    std::error_code ec;
    const fs::path cwd = fs::current_path(ec);
    // If the working folder cannot be determined, the start is empty and only the environment
    // values count.
    return FindDocRoots(docs ? docs : "", repo ? repo : "", ec ? std::string() : cwd.string());
  }();
  return roots;
}

std::vector<DocExcerpt> SearchDocs(std::string_view question, const std::string& docs_root,
                                   const std::string& repo_root) {
  if (docs_root.empty() && repo_root.empty()) return {};
  std::vector<const Topic*> matched;
  for (const auto& t : topics()) {
    // This match is case-sensitive, unlike those on file names and paragraphs. One question can
    // match several topics: "插件隔离" matches both "插件" and "隔离".
    if (question.find(t.keyword) != std::string_view::npos) matched.push_back(&t);
  }
  if (matched.empty()) return {};
  std::vector<std::string> keywords;
  for (const Topic* t : matched) keywords.emplace_back(t->keyword);

  std::vector<Candidate> cands;
  std::set<std::string> seen;
  if (!repo_root.empty()) {
    // These are added without checking that they exist; the stat in the scoring loop drops the
    // absent ones.
    for (std::string_view name : {std::string_view("CHANGELOG.md"), std::string_view("VERSION"), kModuleManifest,
                                  std::string_view("frontend/package.json")}) {
      std::string id = "repo:" + std::string(name);
      if (seen.insert(id).second) cands.push_back({id, join(repo_root, name), true, 0, 0, ""});
    }
  }
  if (!docs_root.empty()) {
    const fs::path root(docs_root);
    for (std::string_view sub : kDocSubfolders) {
      std::vector<fs::path> files;
      const fs::path start = root / fs::path(std::string(sub));
      if (!isDir(start.string())) continue;
      walk(start, files);
      for (const auto& f : files) {
        // The id begins with "doc:docs/" whatever the root folder is called, because the scopes in
        // the topic table begin with "docs/".
        std::string id = "doc:docs/" + f.lexically_relative(root).generic_string();
        if (seen.insert(id).second) cands.push_back({id, f.string(), false, 0, 0, ""});
      }
    }
  }

  const int64_t now = std::chrono::duration_cast<std::chrono::seconds>(
                          std::chrono::system_clock::now().time_since_epoch())
                          .count();
  std::vector<Candidate> scored;
  for (auto& c : cands) {
    struct stat st {};
    if (::stat(c.path.c_str(), &st) != 0 || !S_ISREG(st.st_mode)) continue;
    const std::string lname = text::ToLower(fs::path(c.path).filename().string());
    double score = 0;
    // Each topic adds 3 for its keyword in the file name and at most one scope bonus. For "插件隔离",
    // docs/知识库/插件系统/隔离.md gets 1.5 from the first topic and 3 + 1.5 from the second, so 6, or 6.5
    // when recent.
    for (const Topic* t : matched) {
      if (lname.find(text::ToLower(t->keyword)) != std::string::npos) score += 3;
      for (std::string_view scope : t->scopes) {
        if (scope == "repo:") {
          if (c.repo) {
            score += 1;
            break;
          }
          continue;
        }
        if (!c.repo && c.id.find(scope) != std::string::npos) {
          score += 1.5;
          break;
        }
      }
    }
    // This must come before the recency bonus, or every recently changed file would qualify
    // without matching a topic.
    if (score == 0) continue;
    c.mtime = st.st_mtim.tv_sec;
    if (now - c.mtime <= kRecentSeconds - 1) score += 0.5;
    c.score = score;
    scored.push_back(std::move(c));
  }
  // Scores are sums of multiples of 0.5, which a double holds exactly, so comparing them with !=
  // is reliable. Equal scores put the newer file first, then keep candidate order, with repository
  // files ahead of documents.
  std::stable_sort(scored.begin(), scored.end(), [](const Candidate& a, const Candidate& b) {
    if (a.score != b.score) return a.score > b.score;
    return a.mtime > b.mtime;
  });
  // A file that cannot be read drops out and the next one takes its place: reading the heads in rank
  // order until six are read gives the same six as reading every candidate first.
  std::vector<DocExcerpt> excerpts;
  for (auto& c : scored) {
    if (excerpts.size() >= kMaxExcerpts) break;
    auto head = readHead(c.path);
    if (!head) continue;
    c.head = std::move(*head);
    excerpts.push_back(makeExcerpt(c, keywords));
  }
  // The budget applies after the six are chosen, so an excerpt dropped here is not replaced by a
  // lower-ranked file.
  return TakeWithinTokenBudget(std::move(excerpts));
}

std::vector<DocExcerpt> TakeWithinTokenBudget(std::vector<DocExcerpt> excerpts) {
  std::vector<DocExcerpt> out;
  int64_t total = 0;
  for (auto& ex : excerpts) {
    const int64_t tokens = EstimateTokens(ex.Content);
    // With estimates of 5,000, 4,000 and 2,500, the second is skipped and the third still fits,
    // for 7,500 in all.
    if (!out.empty() && total + tokens > kTokenBudget) continue;
    total += tokens;
    out.push_back(std::move(ex));
  }
  return out;
}

std::optional<Enrichment> BuildEnrichment(std::string_view question, const DocRoots& roots) {
  if (roots.docs.empty() && roots.repo.empty()) return std::nullopt;
  auto excerpts = SearchDocs(question, roots.docs, roots.repo);
  // An enrichment that is returned therefore holds at least one excerpt.
  if (excerpts.empty()) return std::nullopt;
  return Enrichment{std::move(excerpts)};
}

std::optional<Enrichment> BuildEnrichment(std::string_view question) {
  return BuildEnrichment(question, ProcessDocRoots());
}

std::vector<std::string> SourceIDs(const Enrichment& e) {
  std::vector<std::string> out;
  for (const auto& x : e.Excerpts) out.push_back(x.SourceID);
  return out;
}

std::vector<foundation::Reference> BuildArchReferences(const std::vector<DocExcerpt>& excerpts,
                                                       const std::vector<std::string>& source_ids) {
  std::vector<foundation::Reference> out;
  for (size_t i = 0; i < source_ids.size(); ++i) {
    auto it = std::find_if(excerpts.begin(), excerpts.end(),
                           [&](const DocExcerpt& e) { return e.SourceID == source_ids[i]; });
    // An unknown id still uses up its number: for a known, an unknown and a known id the
    // references get 1 and 3, so each index keeps matching the position in the id list.
    if (it == excerpts.end()) continue;
    foundation::Reference r;
    r.Index = static_cast<int64_t>(i) + 1;
    r.SourceFile = it->Path.empty() ? it->SourceID : it->Path;
    if (!it->Title.empty()) {
      r.Content = it->Title;
    } else {
      for (const std::string& line : text::Split(it->Content, "\n")) {
        const std::string_view t = text::TrimSpace(line);
        if (!t.empty()) {
          r.Content = std::string(t);
          break;
        }
      }
    }
    r.Score = it->Score;
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace pelora::assistant::archassist
