// File preview latency and memory: GetPreviewData p50/p95 of a 10 MiB Chinese/English .docx (its
// document.xml under the 30 MiB entry cap, rendered in full), of a 50 MiB .pptx (rendered in part)
// and of a 50 MiB PDF (base64 whole), each beside its floor in the same run (libzip inflating that
// document.xml alone; reading the PDF alone); the peak resident memory of a fresh process that
// previews each file once, against the goal of 4x the file size (and of a small .docx whose part
// nests without end); then the bound call from the page
// to the text shown in the pane, in headless Chromium (preview_bench.js).
//
//   preview_bench [--runs N] [--program PATH] [--no-page]
#include <spawn.h>
#include <sys/wait.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/preview/preview_service.h"
#include "rand.h"

extern char** environ;

namespace {

namespace fx = pelora::doc_fixtures;
namespace docs = pelora::documents;
using Steady = std::chrono::steady_clock;
constexpr int64_t kMiB = 1048576;

const std::vector<std::string> kEnglish = {"report", "quarter", "revenue", "budget", "design", "review",
                                           "project", "meeting", "summary", "growth", "market", "customer"};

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

std::string RandomBytes(pelora::bench::Rand& r, size_t n) {
  std::string s(n, '\0');
  for (size_t i = 0; i < n; i += 8) {
    const uint64_t v = r.next();
    for (size_t k = 0; k < 8 && i + k < n; ++k) s[i + k] = static_cast<char>(v >> (8 * k));
  }
  return s;
}

// A package of `entries` grown to `size` bytes with an incompressible media entry.
void WriteOfSize(const std::string& path, std::vector<fx::ZipEntry> entries, int64_t size, pelora::bench::Rand& r) {
  entries.push_back({"word/media/image1.bin", ""});
  int64_t pad = 0;
  for (int round = 0; round < 8; ++round) {
    entries.back().data = RandomBytes(r, static_cast<size_t>(std::max<int64_t>(pad, 0)));
    (void)fx::WriteZip(path, entries);
    const int64_t got = static_cast<int64_t>(std::filesystem::file_size(path));
    if (got == size) return;
    pad += size - got;
  }
}

struct Stats {
  double p50 = 0, p95 = 0;
};

template <class F>
Stats Measure(int runs, F&& f) {
  std::vector<double> ms;
  for (int i = 0; i < runs; ++i) {
    const auto t0 = Steady::now();
    f();
    ms.push_back(std::chrono::duration<double, std::milli>(Steady::now() - t0).count());
  }
  std::sort(ms.begin(), ms.end());
  auto at = [&](double p) { return ms[std::min(ms.size() - 1, static_cast<size_t>(p * static_cast<double>(ms.size() - 1) + 0.5))]; };
  return {at(0.5), at(0.95)};
}

void Print(const std::string& name, const Stats& s) {
  fmt::print("{}_p50: {:.1f} ms\n{}_p95: {:.1f} ms\n", name, s.p50, name, s.p95);
}

void InflateEntry(const std::string& path, const char* name) {
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, nullptr);
  zip_file_t* f = zip_fopen(za, name, 0);
  std::vector<char> buf(1 << 18);
  while (zip_fread(f, buf.data(), buf.size()) > 0) {
  }
  zip_fclose(f);
  zip_discard(za);
}

// The file into one buffer of its size, and nothing else.
void ReadWhole(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::string s(static_cast<size_t>(std::filesystem::file_size(path)), '\0');
  in.read(s.data(), static_cast<std::streamsize>(s.size()));
  if (in.gcount() != static_cast<std::streamsize>(s.size())) fmt::print(stderr, "short read\n");
}

// Runs `args` with inherited streams (or stdout into `out`); the exit code, or -1.
int Run(const std::vector<std::string>& args, std::string* out = nullptr) {
  std::vector<char*> argv;
  for (const auto& a : args) argv.push_back(const_cast<char*>(a.c_str()));
  argv.push_back(nullptr);
  int fds[2] = {-1, -1};
  posix_spawn_file_actions_t fa;
  posix_spawn_file_actions_init(&fa);
  if (out) {
    if (::pipe(fds) != 0) return -1;
    posix_spawn_file_actions_adddup2(&fa, fds[1], 1);
    posix_spawn_file_actions_addclose(&fa, fds[0]);
  }
  pid_t pid = 0;
  const int rc = posix_spawnp(&pid, argv[0], &fa, nullptr, argv.data(), environ);
  posix_spawn_file_actions_destroy(&fa);
  if (out) {
    ::close(fds[1]);
    char buf[512];
    ssize_t n;
    while ((n = ::read(fds[0], buf, sizeof buf)) > 0) out->append(buf, static_cast<size_t>(n));
    ::close(fds[0]);
  }
  if (rc != 0) return -1;
  int status = 0;
  while (waitpid(pid, &status, 0) < 0) {
  }
  return WIFEXITED(status) ? WEXITSTATUS(status) : -1;
}

// In a fresh process: previews `path` once and prints VmHWM in KiB (-1 when the preview failed).
int RssMode(const std::string& path) {
  auto ps = docs::PreviewService::NewPreviewService(nullptr);
  const auto d = ps->GetPreviewData(path);
  std::ifstream status("/proc/self/status");
  std::string line;
  long kb = -1;
  while (std::getline(status, line)) {
    if (line.starts_with("VmHWM:")) kb = std::atol(line.c_str() + 6);
  }
  fmt::print("{}\n", d.CanPreview ? kb : -1);
  return 0;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rss") return RssMode(argv[2]);
  int runs = 21;
  std::string program = PELORA_PROGRAM_PATH;
  bool page = true;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--runs" && i + 1 < argc) runs = std::stoi(argv[++i]);
    else if (a == "--program" && i + 1 < argc) program = argv[++i];
    else if (a == "--no-page") page = false;
  }
  const auto dir = std::filesystem::temp_directory_path() / fmt::format("preview_bench-{}", ::getpid());
  std::filesystem::create_directories(dir);
  pelora::bench::Rand r{7};

  // A 10 MiB Word document whose document.xml is about 24 MiB of Chinese and English text.
  const std::string docx = (dir / "mixed.docx").string();
  {
    std::vector<std::string> paras;
    size_t bytes = 0;
    while (bytes < 24 * kMiB) {
      paras.push_back(Sentence(r, 30));
      bytes += paras.back().size() + 60;
    }
    WriteOfSize(docx, {{"word/document.xml", fx::DocxXml(paras)}}, 10 * kMiB, r);
  }
  // A 50 MiB presentation of 300 text slides and its pictures: rendered in part (5 slides).
  const std::string pptx = (dir / "deck.pptx").string();
  {
    std::vector<fx::ZipEntry> slides;
    for (int i = 1; i <= 300; ++i) {
      std::vector<std::string> paras;
      for (int k = 0; k < 20; ++k) paras.push_back(Sentence(r, 12));
      slides.push_back({fmt::format("ppt/slides/slide{}.xml", i), fx::SlideXml(paras)});
    }
    WriteOfSize(pptx, slides, 50 * kMiB, r);
  }
  // A 50 MiB PDF (its bytes are passed on, never parsed).
  const std::string pdf = (dir / "scan.pdf").string();
  {
    std::ofstream(pdf, std::ios::binary) << "%PDF-1.7\n" << RandomBytes(r, 50 * kMiB - 9);
  }

  auto ps = docs::PreviewService::NewPreviewService(nullptr);
  for (const auto& p : {docx, pptx, pdf}) {
    auto d = ps->GetPreviewData(p);
    if (!d.CanPreview) fmt::print(stderr, "preview_bench: {} failed: {}\n", p, d.Error);
  }
  Print("docx_10MiB_full", Measure(runs, [&] { (void)ps->GetPreviewData(docx); }));
  Print("floor_inflate_document_xml", Measure(runs, [&] { InflateEntry(docx, "word/document.xml"); }));
  Print("pptx_50MiB_partial", Measure(runs, [&] { (void)ps->GetPreviewData(pptx); }));
  Print("pdf_50MiB", Measure(runs, [&] { (void)ps->GetPreviewData(pdf); }));
  Print("floor_read_pdf", Measure(runs, [&] { ReadWhole(pdf); }));

  // A small .docx whose document.xml inflates to 28 MiB of elements nested without end: a part that
  // cannot be read a segment at a time.
  const std::string nested = (dir / "nested.docx").string();
  {
    std::string xml = "<w:document xmlns:w=\"w\"><w:body>";
    while (xml.size() < 28 * kMiB) xml += "<w:p>";
    (void)fx::WriteZip(nested, {{"word/document.xml", xml}});
  }

  const std::string self = std::filesystem::read_symlink("/proc/self/exe").string();
  {
    std::string out;
    (void)Run({self, "--rss", nested}, &out);
    fmt::print("peak_rss_docx_nested_{}KB: {:.1f} MiB\n", std::filesystem::file_size(nested) / 1024,
               static_cast<double>(std::atol(out.c_str())) / 1024.0);
  }
  for (const auto& [name, p] : {std::pair{"docx", docx}, {"pptx", pptx}, {"pdf", pdf}}) {
    std::string out;
    (void)Run({self, "--rss", p}, &out);
    const double mb = static_cast<double>(std::atol(out.c_str())) / 1024.0;
    const double file_mb = static_cast<double>(std::filesystem::file_size(p)) / static_cast<double>(kMiB);
    fmt::print("peak_rss_{}: {:.1f} MiB\npeak_rss_{}_per_file_size: {:.2f} x\n", name, mb, name, mb / file_mb);
  }

  // The page: the bound call to the text shown in the pane.
  std::fflush(stdout);  // the page's figures come after these
  if (page) (void)Run({"node", PELORA_PREVIEW_BENCH_JS, program, dir.string()});
  std::filesystem::remove_all(dir);
  return 0;
}
