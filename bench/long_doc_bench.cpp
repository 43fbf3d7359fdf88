// long_doc_bench: reading long documents by part and the architecture mode's search and repair.
// - the chapter index of a 16 MiB text with 3,000 headings (goal <= 150 ms), then its list and one
//   chapter (goal <= 20 ms); floor: grep -c of the heading lines of the same file;
// - the window index of a 16 MiB text without headings (goal <= 50 ms);
// - SearchDocs over a docs tree of 2,000 files (goal <= 200 ms); floor: head -c 65536 of the
//   candidates in one process;
// - RefCheck and DegradeReply of a 100 KB answer (goal <= 5 ms).
// Each figure is the best of several runs.
#include <fmt/format.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <unistd.h>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "assistant/archassist/arch_reply.h"
#include "assistant/archassist/arch_search.h"
#include "assistant/read_chapter.h"

namespace {

using namespace pelora;
using Steady = std::chrono::steady_clock;
namespace fs = std::filesystem;

template <class Fn>
double bestMs(int runs, Fn fn) {
  double best = 1e18;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Steady::now();
    fn();
    best = std::min(best, std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  return best;
}

double shellMs(const std::string& cmd) {
  return bestMs(3, [&] {
    if (std::system(cmd.c_str()) != 0) fmt::print(stderr, "failed: {}\n", cmd);
  });
}

std::string body(size_t bytes) {
  const std::string para = "这一段叙述了故事的进展，人物在城中往来，The plot moves on with more detail here.\n";
  std::string out;
  while (out.size() < bytes) out += para;
  return out;
}

}  // namespace

int main() {
  const fs::path dir = fs::temp_directory_path() / fmt::format("long_doc_bench_{}", ::getpid());
  fs::create_directories(dir);
  constexpr size_t kSize = 16u << 20;

  // Chapters.
  std::string chapters;
  const std::string chunk = body(kSize / 3000);
  for (int i = 1; i <= 3000; ++i) chapters += fmt::format("第{}章 第{}个标题\n", i, i) + chunk;
  const fs::path chapters_file = dir / "chapters.txt";
  std::ofstream(chapters_file, std::ios::binary) << chapters;
  std::vector<assistant::chapterMark> marks;
  const double index_ms = bestMs(5, [&] { marks = assistant::scanChapterMarks(chapters); });
  std::string list, part;
  const double list_ms = bestMs(20, [&] {
    list = assistant::listMarkHeadings(marks, assistant::kChapterListLimit);
    part = assistant::truncateChapterBody(assistant::extractMarkText(chapters, marks, 1500).body);
  });
  const double grep_ms = shellMs(fmt::format("grep -c '^第' '{}' > /dev/null", chapters_file.string()));
  fmt::print("chapter_index_16MiB_3000_headings: {:.1f} ms (marks {}, goal <= 150)\n", index_ms, marks.size());
  fmt::print("chapter_list_and_one_chapter: {:.2f} ms (goal <= 20)\n", list_ms);
  fmt::print("floor_grep_c_heading_lines: {:.1f} ms\n", grep_ms);

  // Windows.
  const std::string plain = body(kSize);
  std::vector<assistant::windowSpan> windows;
  const double window_ms = bestMs(5, [&] { windows = assistant::windowIndex(plain); });
  const double whole_ms = bestMs(3, [&] {
    (void)assistant::buildChapterIndex(Context::Background(), "/none.txt", ".txt", plain, nullptr, 0, 0,
                                       assistant::OutlineCache::Process());
  });
  fmt::print("window_index_16MiB: {:.1f} ms (windows {}, goal <= 50)\n", window_ms, windows.size());
  fmt::print("chapter_index_16MiB_no_headings_scan_then_windows: {:.1f} ms\n", whole_ms);

  // Document search.
  const fs::path docs = dir / "docs";
  const std::vector<std::string> subs = {"01-架构设计", "知识库/插件系统", "知识库/搜索服务", "04-技术规范", "技术规范"};
  for (int i = 0; i < 2000; ++i) {
    const fs::path sub = docs / subs[static_cast<size_t>(i) % subs.size()] / fmt::format("g{}", i % 40);
    fs::create_directories(sub);
    std::ofstream(sub / fmt::format("{}doc{}.md", i % 3 == 0 ? "插件" : "说明", i), std::ios::binary)
        << "# 标题 " << i << "\n\n导语。\n\n" << body(3000 + static_cast<size_t>(i % 7) * 2000) << "\n\n插件与索引的说明。\n";
  }
  fs::create_directories(docs / "01-架构设计");
  std::vector<assistant::archassist::DocExcerpt> found;
  const double search_ms = bestMs(5, [&] { found = assistant::archassist::SearchDocs("我们的插件架构", docs.string(), ""); });
  const double head_ms = shellMs(fmt::format(
      "find '{}' -name '*.md' -print0 | xargs -0 head -q -c 65536 > /dev/null", docs.string()));
  fmt::print("search_docs_2000_files: {:.1f} ms (excerpts {}, goal <= 200)\n", search_ms, found.size());
  fmt::print("floor_head_c_65536_of_candidates: {:.1f} ms\n", head_ms);

  // Repair of a 100 KB answer.
  std::string answer;
  for (int i = 0; answer.size() < 100'000; ++i) {
    answer += fmt::format("第{}点结论见[{}]与[{}-{}]，`code[{}]` 和 [链接](http://x/{})。[G{}]\n", i, i % 5 + 1, 1, 3, i, i, i % 2);
  }
  const std::vector<std::string> ids = {"doc:a", "doc:b", "doc:c", "doc:d", "doc:e", "doc:f"};
  const double refcheck_ms = bestMs(10, [&] { (void)assistant::archassist::RefCheck(answer, ids); });
  const double degrade_ms = bestMs(10, [&] { (void)assistant::archassist::DegradeReply(answer); });
  fmt::print("refcheck_100KB: {:.2f} ms (goal <= 5)\n", refcheck_ms);
  fmt::print("degrade_reply_100KB: {:.2f} ms (goal <= 5)\n", degrade_ms);

  std::error_code ec;
  fs::remove_all(dir, ec);
  return 0;
}
