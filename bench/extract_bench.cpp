// Document text throughput: MB/s of input for a 20 MB text-heavy .docx, a 100,000-cell .xlsx and a
// .pptx, each beside its floor (libzip inflating the same entries and nothing else); pages/s of a
// 300-page PDF through the page stream with pdftotext and through poppler alone, beside the floor of
// one `pdftotext -layout` run; the peak resident memory of a process that extracts each document;
// and how far ExtractDocumentPreview overruns its budget on a slow .docx.
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/extract.h"
#include "documents/extract/pdf_text.h"
#include "documents/extract/preview.h"
#include "platform/spawn.h"
#include "rand.h"

namespace {

namespace fx = pelora::doc_fixtures;
namespace docs = pelora::documents;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kEnglish = {"report", "quarter", "revenue", "budget",  "design", "review",
                                           "project", "meeting", "summary", "growth", "market", "customer",
                                           "delivery", "schedule", "risk",   "quality", "team",  "system"};

// Common Chinese characters: CJK ideographs from the most used block.
std::string ChineseChar(pelora::bench::Rand& r) {
  const char32_t c = 0x4E00 + static_cast<char32_t>(r.below(3500));
  std::string s;
  s += static_cast<char>(0xE0 | (c >> 12));
  s += static_cast<char>(0x80 | ((c >> 6) & 0x3F));
  s += static_cast<char>(0x80 | (c & 0x3F));
  return s;
}

std::string Sentence(pelora::bench::Rand& r, int words) {
  std::string s;
  for (int i = 0; i < words; ++i) {
    if (r.below(2) == 0) {
      s += kEnglish[r.below(kEnglish.size())] + " ";
    } else {
      for (int k = 0; k < 2 + static_cast<int>(r.below(3)); ++k) s += ChineseChar(r);
    }
  }
  return s;
}

template <class F>
double BestSeconds(int runs, F&& f) {
  double best = 1e9;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Clock::now();
    f();
    best = std::min(best, std::chrono::duration<double>(Clock::now() - t0).count());
  }
  return best;
}

// libzip inflating the entries and doing nothing else with them.
void InflateEntries(const std::string& path, const std::vector<std::string>& prefixes) {
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  std::vector<char> buf(1 << 18);
  const zip_int64_t n = zip_get_num_entries(za, 0);
  for (zip_int64_t i = 0; i < n; ++i) {
    std::string name = zip_get_name(za, static_cast<zip_uint64_t>(i), 0);
    if (std::none_of(prefixes.begin(), prefixes.end(), [&](const std::string& p) { return name.starts_with(p); }))
      continue;
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    while (zip_fread(f, buf.data(), buf.size()) > 0) {
    }
    zip_fclose(f);
  }
  zip_discard(za);
}

double FileMB(const std::string& path) { return static_cast<double>(std::filesystem::file_size(path)) / 1e6; }

// The peak resident set of a fresh process of this program that extracts `path` once.
long PeakRssKB(const std::string& path) {
  pelora::platform::SpawnOptions so;
  so.argv = {std::filesystem::read_symlink("/proc/self/exe").string(), "--rss", path};
  so.pipe_stdout = true;
  auto child = pelora::platform::Spawn(so);
  if (!child) return -1;
  std::string out;
  char buf[256];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) out.append(buf, static_cast<size_t>(n));
  (void)child->Wait();
  return std::atol(out.c_str());
}

// The peak resident set of this process image (VmHWM, which starts afresh at exec, unlike
// getrusage's figure, which a spawned child inherits from its parent).
int RssMode(const std::string& path) {
  auto r = docs::ExtractDocumentText(path);
  std::ifstream status("/proc/self/status");
  std::string line;
  long kb = -1;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) kb = std::atol(line.c_str() + 6);
  }
  fmt::print("{}\n", r ? kb : -1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rss") return RssMode(argv[2]);
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("extract_bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  pelora::bench::Rand r{42};

  // A 20 MB text-heavy Word document (its text passes the 16 MiB cap, where reading stops).
  const std::string docx = (dir / "big.docx").string();
  {
    std::vector<std::string> paras;
    size_t bytes = 0;
    while (bytes < 46'000'000) {
      paras.push_back(Sentence(r, 40));
      bytes += paras.back().size() + 60;
    }
    (void)fx::WriteDocx(docx, fx::DocxXml(paras));
  }
  // 100,000 cells: shared strings, numbers and inline strings.
  const std::string xlsx = (dir / "cells.xlsx").string();
  {
    std::string shared = "<sst>";
    for (int i = 0; i < 2000; ++i) shared += "<si><t>" + Sentence(r, 3) + "</t></si>";
    shared += "</sst>";
    std::vector<std::vector<std::string>> rows;
    for (int row = 0; row < 10'000; ++row) {
      std::vector<std::string> cells;
      for (int col = 0; col < 10; ++col) {
        switch (col % 3) {
          case 0: cells.push_back(fmt::format("<c t=\"s\"><v>{}</v></c>", r.below(2000))); break;
          case 1: cells.push_back(fmt::format("<c><v>{}.{}</v></c>", r.below(100000), r.below(100))); break;
          default: cells.push_back("<c t=\"inlineStr\"><is><t>" + Sentence(r, 2) + "</t></is></c>"); break;
        }
      }
      rows.push_back(std::move(cells));
    }
    (void)fx::WriteXlsx(xlsx, shared, {{"sheet1.xml", fx::SheetXml(rows)}});
  }
  // 300 slides of 20 paragraphs.
  const std::string pptx = (dir / "deck.pptx").string();
  {
    std::vector<std::pair<int, std::string>> slides;
    for (int s = 1; s <= 300; ++s) {
      std::vector<std::string> paras;
      for (int p = 0; p < 20; ++p) paras.push_back(Sentence(r, 8));
      slides.push_back({s, fx::SlideXml(paras)});
    }
    (void)fx::WritePptx(pptx, slides);
  }
  // A 300-page text PDF.
  const std::string pdf = (dir / "long.pdf").string();
  {
    std::vector<fx::PdfPage> pages;
    for (int p = 1; p <= 300; ++p) {
      fx::PdfPage page;
      page.lines.push_back(fmt::format("Chapter {} of the annual report", p));
      for (int l = 0; l < 40; ++l) {
        std::string line;
        for (int w = 0; w < 10; ++w) line += kEnglish[r.below(kEnglish.size())] + " ";
        page.lines.push_back(line);
      }
      pages.push_back(std::move(page));
    }
    (void)fx::WritePdf(pdf, pages);
  }

  struct Doc {
    std::string name, path;
    std::vector<std::string> entries;
  };
  for (const Doc& d : {Doc{"docx", docx, {"word/document.xml"}}, Doc{"xlsx", xlsx, {"xl/"}},
                       Doc{"pptx", pptx, {"ppt/slides/"}}}) {
    const double mb = FileMB(d.path);
    size_t text_bytes = 0;
    const double t = BestSeconds(3, [&] { text_bytes = docs::ExtractDocumentText(d.path).value_or("").size(); });
    const double floor = BestSeconds(3, [&] { InflateEntries(d.path, d.entries); });
    fmt::print("{}_input_size: {:.1f} MB\n", d.name, mb);
    fmt::print("{}_text_size: {:.1f} MB\n", d.name, static_cast<double>(text_bytes) / 1e6);
    fmt::print("{}_extract_throughput: {:.1f} MB/s\n", d.name, mb / t);
    fmt::print("{}_inflate_only_floor: {:.1f} MB/s\n", d.name, mb / floor);
  }

  const std::string tool = docs::locatePDFCLI("", std::getenv("PATH") ? std::getenv("PATH") : "");
  auto stream_pages = [&](bool cli) {
    docs::PageStreamOptions o;
    o.AllowCLI = cli;
    o.tool = cli ? tool : "";
    int pages = 0;
    (void)docs::ExtractPagesIncremental(pelora::Context::Background(), pdf,
                                        [&](int, std::string_view) {
                                          ++pages;
                                          return pelora::Ok();
                                        },
                                        o);
    return pages;
  };
  const double t_cli = BestSeconds(3, [&] { stream_pages(true); });
  const double t_lib = BestSeconds(3, [&] { stream_pages(false); });
  const double t_tool = BestSeconds(3, [&] {
    pelora::platform::SpawnOptions so;
    so.argv = {tool, "-q", "-layout", "-enc", "UTF-8", pdf, "-"};
    so.pipe_stdout = true;
    auto c = pelora::platform::Spawn(so);
    char buf[65536];
    while (c && ::read(c->stdout_fd(), buf, sizeof buf) > 0) {
    }
    if (c) (void)c->Wait();
  });
  fmt::print("pdf_stream_pdftotext_pages: {:.0f} pages/s\n", 300 / t_cli);
  fmt::print("pdf_stream_poppler_only_pages: {:.0f} pages/s\n", 300 / t_lib);
  fmt::print("pdf_pdftotext_layout_alone_floor: {:.0f} pages/s\n", 300 / t_tool);

  for (const auto& [name, path] : std::vector<std::pair<std::string, std::string>>{
           {"docx", docx}, {"xlsx", xlsx}, {"pptx", pptx}, {"pdf", pdf}}) {
    fmt::print("{}_peak_rss: {:.1f} MB\n", name, static_cast<double>(PeakRssKB(path)) / 1024.0);
  }

  // The overrun past the budget on a document slower than the budget.
  const double full = BestSeconds(1, [&] { (void)docs::ExtractDocumentText(docx); });
  const auto budget = std::chrono::duration_cast<pelora::Duration>(std::chrono::duration<double>(full / 4));
  double worst = 0;
  for (int i = 0; i < 5; ++i) {
    const auto t0 = Clock::now();
    auto p = docs::ExtractDocumentPreview(docx, budget, 8388608);
    const double over = std::chrono::duration<double>(Clock::now() - t0 - budget).count();
    if (!p.complete) worst = std::max(worst, over);
  }
  fmt::print("preview_budget: {:.0f} ms\n", std::chrono::duration<double, std::milli>(budget).count());
  fmt::print("preview_budget_overrun_max: {:.2f} ms\n", worst * 1000);
  std::this_thread::sleep_for(std::chrono::duration<double>(full * 2));  // let the abandoned run end

  if (!std::getenv("EXTRACT_BENCH_KEEP")) std::filesystem::remove_all(dir);
  return 0;
}
