// Local OCR against tesseract on pictures drawn here with FreeType: English paragraphs of licence
// texts Debian installs (/usr/share/common-licenses) in several fonts and sizes, Chinese and mixed
// paragraphs of systemd's Simplified Chinese message catalogue (built-in sentences when it is
// missing), a 1280 × 720 screenshot with widgets, a paragraph turned by 2°, 9-point English (12 px),
// low-contrast text and lines closer than the reading-order band.
//
// Both readers get the same PNG files. Per category and reader: character accuracy (1 − edit
// distance ÷ reference length, over the characters other than white space, full-width forms folded
// to ASCII), word recall (reference words found in the output, counted with repeats; a word is a run
// of Latin letters and digits or one CJK character) and the warm time per picture (median of three).
// Goals: each English category's accuracy and recall at least tesseract's; Chinese at least 0.98;
// warm time per picture at most tesseract's; peak memory of our process at most 400 MiB.
//
// tesseract runs in a child process (so that its memory is not ours) through libtesseract's C API
// with the languages loaded once, as warm as ours; without the library the tesseract program is run
// per picture (its load then counts in its time); without either the comparison is skipped with a
// message. Standard error goes to /dev/null while the engines run so their log lines do not set the
// pace.
//
//   build/release/bench/ocr_bench            (all categories)
//   build/release/bench/ocr_bench english    (the categories named)
//   OCR_BENCH_LINE_WORKERS=1 …               (lines read one after another; 4 at a time by default)
#include <dlfcn.h>
#include <fcntl.h>
#include <sys/resource.h>
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <map>
#include <set>
#include <sstream>
#include <string>
#include <vector>

#include "documents/ocr/ocr_service.h"
#include "foundation/log/logger.h"
#include "ocr_render.h"
#include "runtime/text.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora::documents::ocrtest;
using pelora::documents::OCRService;
using pelora::documents::OCRServiceOptions;
using pelora::documents::OCRStageTimes;
using Clock = std::chrono::steady_clock;

// The host's folders under a data root: "data/ocr_models" shared, "plugins/screenshot" the tool's.
class BenchRuntime final : public pelora::documents::OCRRuntime {
 public:
  // `root` is main's temporary folder. The paths returned below have to agree with the folders
  // main fills: the models are copied under data/ocr_models there.
  BenchRuntime(fs::path root, std::shared_ptr<pelora::foundation::Logger> logger)
      : root_(std::move(root)), logger_(std::move(logger)) {}
  std::string sharedOCRDir() const override { return (root_ / "data/ocr_models").string(); }
  std::string pluginDir() const override { return (root_ / "plugins/screenshot").string(); }
  // The reference stays valid as long as this runtime holds its `logger_`. The method can be const
  // because constness of the shared pointer does not extend to the logger behind it.
  pelora::foundation::Logger& logger() const override { return *logger_; }

 private:
  fs::path root_;
  std::shared_ptr<pelora::foundation::Logger> logger_;
};

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }

// A file that cannot be opened reads as an empty string, without an error. The callers build on
// this: a missing licence text gives no paragraphs, a missing catalogue leads to the built-in
// sentences, and runTesseract tests separately whether a result file exists.
std::string readFile(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
}

// Takes a copy because sorting reorders the values. With three runs the middle one is index 1, so
// {30, 10, 20} gives 20; an even count gives the upper of the two middle values.
double median(std::vector<double> v) {
  if (v.empty()) return 0;
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

// ---- Corpus ----

std::string collapse(const std::string& s) {
  std::string out;
  bool space = false;
  for (char c : s) {
    if (c == ' ' || c == '\n' || c == '\t' || c == '\r') {
      // White space is only remembered here and written before the next visible character. Leading
      // space is dropped because `out` is still empty, and trailing space is never written: "  a
      // \n b " becomes "a b".
      space = !out.empty();
      continue;
    }
    if (space) out += ' ';
    space = false;
    out += c;
  }
  return out;
}

// Paragraphs (blank-line separated) of a licence text, white space collapsed, of at least 120 bytes.
std::vector<std::string> licenceParagraphs(const char* path) {
  std::vector<std::string> out;
  std::istringstream in(readFile(path));
  std::string line, para;
  auto flush = [&] {
    std::string p = collapse(para);
    // The length is tested after collapsing, in bytes. Blocks with a dashed rule are left out
    // whole, and `para` is cleared whether or not the paragraph was kept.
    if (p.size() >= 120 && p.find("----") == std::string::npos) out.push_back(p);
    para.clear();
  };
  while (std::getline(in, line)) {
    if (line.find_first_not_of(" \t\r") == std::string::npos) flush();
    else para += line + "\n";
  }
  // The last paragraph need not be followed by a blank line, so it has to be flushed here.
  flush();
  return out;
}

// Tests the same range as words(), U+4E00 to U+9FFF. Chinese punctuation such as U+3002 lies
// outside it, so a text of punctuation alone does not count.
bool hasCJK(const std::string& s) {
  for (char32_t c : pelora::text::DecodeUtf8(s))
    if (c >= 0x4E00 && c <= 0x9FFF) return true;
  return false;
}

// The message texts of the Simplified Chinese systemd catalogue (no headers, comments or
// placeholders), one paragraph per entry.
std::vector<std::string> chineseParagraphs() {
  std::vector<std::string> out;
  std::istringstream in(readFile("/usr/lib/systemd/catalog/systemd.zh_CN.catalog"));
  std::string line, para;
  auto flush = [&] {
    // An '@' anywhere drops the whole entry, since the reference must be the finished text that is
    // drawn. The minimum of 30 is in bytes, which is ten Chinese characters at three bytes each in
    // UTF-8.
    if (hasCJK(para) && para.find('@') == std::string::npos && para.size() >= 30) out.push_back(para);
    para.clear();
  };
  while (std::getline(in, line)) {
    // A line starting with "--" begins the next entry, so it closes the one collected so far.
    if (line.starts_with("--")) {
      flush();
      continue;
    }
    // Blank lines are skipped without a flush, so several paragraphs of one entry become one. The
    // test for ": " removes header fields, and with them any body line that contains the same two
    // characters.
    if (line.empty() || line.starts_with('#') || line.find(": ") != std::string::npos) continue;
    // Lines are joined with nothing between them, as a line break inside Chinese text does not
    // stand for a space.
    para += line;
  }
  flush();
  // With fewer than six entries the list is replaced, not topped up. None of the built-in
  // sentences holds an ASCII letter or digit, so corpus() sorts all eight into its purely Chinese
  // group.
  if (out.size() < 6) {
    out = {"系统日志进程已启动，已打开供写入的日志文件并准备好处理请求。",
           "某个服务在一个时间周期内记录了太多消息，从该服务而来的消息已被丢弃。",
           "请注意只有由有问题的服务传来的消息被丢弃，其它服务的消息不受影响。",
           "因日志系统对内核消息的处理速度不够快，部分信息已经遗失。",
           "这通常意味着崩溃程序中存在编程错误，并应当将此错误向其开发者报告。",
           "可以在配置文件中设定限制的值以控制丢弃信息的数量，请参见手册以了解详情。",
           "新的会话已经为用户创建，该会话的主进程号已经记录在日志中。",
           "系统正在关机，所有的服务都将被停止，所有的文件系统都将被卸载。"};
  }
  return out;
}

// One picture with its reference text in `pic.text`. `pic.name` also names the PNG and tesseract's
// two result files, so it must be unique across the corpus or one picture's results would
// overwrite another's.
struct Sample {
  std::string category;
  std::string lang;  // tesseract's languages
  Picture pic;
  // Left empty by corpus(); main sets it when it writes the PNG.
  std::string path;
};

// Draws the window and builds its reference text in the same pass. The reference lists the strings
// in drawing order, the whole sidebar before the result list, although the two stand side by side.
// Character accuracy therefore depends on the order in which a reader outputs them, while word
// recall does not.
Picture screenshot(TextRenderer& r) {
  Picture p;
  p.name = "screenshot";
  p.canvas = Canvas::Filled(1280, 720, 0xF3F4F6);
  std::vector<std::string> lines;
  // Drawing and recording go together, so a string added to the picture cannot be forgotten in the
  // reference. Text drawn with r.Draw directly would be missing from it.
  auto text = [&](const char* font, int px, int x, int baseline, const std::string& s, uint32_t fg) {
    r.Draw(p.canvas, font, px, x, baseline, s, fg);
    lines.push_back(s);
  };
  // Title and menu bar.
  p.canvas.FillRect(0, 0, 1280, 36, 0x2B3A55);
  text(kFontHei, 18, 16, 24, "文件搜索 - Tolvane Pelora", 0xFFFFFF);
  p.canvas.FillRect(0, 36, 1280, 30, 0xE5E7EB);
  text(kFontSans, 15, 16, 57, "File   Edit   View   Search   Tools   Help", 0x1F2937);
  // Search field and button.
  p.canvas.FillRect(20, 84, 900, 40, 0xFFFFFF);
  p.canvas.StrokeRect(20, 84, 900, 40, 0x9CA3AF);
  text(kFontHei, 18, 32, 110, "quarterly budget report 2024", 0x111827);
  p.canvas.FillRect(940, 84, 120, 40, 0x2563EB);
  text(kFontHei, 18, 972, 110, "搜索", 0xFFFFFF);
  p.canvas.FillRect(1080, 84, 170, 40, 0xFFFFFF);
  p.canvas.StrokeRect(1080, 84, 170, 40, 0x9CA3AF);
  text(kFontSans, 16, 1094, 110, "Sort by date", 0x374151);
  // Sidebar.
  p.canvas.FillRect(20, 144, 220, 556, 0xFFFFFF);
  p.canvas.StrokeRect(20, 144, 220, 556, 0xD1D5DB);
  const char* side[] = {"全部文件", "Documents", "图片", "Recent downloads", "收藏夹"};
  for (int i = 0; i < 5; ++i) text(kFontHei, 17, 40, 180 + i * 40, side[i], 0x1F2937);
  // Result list.
  const char* rows[] = {"Quarterly budget report 2024.xlsx   modified 2024-03-15",
                        "项目计划书_第二版.docx   修改于 2024-02-28",
                        "Meeting notes for the product review.pdf",
                        "会议纪要：新版本发布时间确定为六月",
                        "Travel expenses and receipts (March).zip",
                        "客户反馈汇总与改进建议.txt",
                        "Annual security audit findings.pptx",
                        "照片备份/2023/杭州西湖.jpg"};
  for (int i = 0; i < 8; ++i) {
    // Rows are 56 px apart and 48 px high, which leaves a gap of 8. The last one, i = 7, starts at
    // 536 and ends at 584, clear of the status bar at 690.
    const int y = 144 + i * 56;
    p.canvas.FillRect(260, y, 1000, 48, i % 2 ? 0xFFFFFF : 0xF9FAFB);
    p.canvas.StrokeRect(260, y, 1000, 48, 0xE5E7EB);
    p.canvas.FillRect(272, y + 12, 24, 24, 0x93C5FD);
    text(kFontHei, 17, 310, y + 30, rows[i], 0x111827);
  }
  // Status bar.
  p.canvas.FillRect(0, 690, 1280, 30, 0xE5E7EB);
  text(kFontHei, 15, 16, 710, "已索引 52318 个文件 Indexed in 4 minutes", 0x374151);
  for (const auto& l : lines) p.text += (p.text.empty() ? "" : "\n") + l;
  return p;
}

// Two short lines 16 px apart, the lower one further left: a band of 20 rows holds the tops of both.
Picture closeLines(TextRenderer& r) {
  Picture p;
  p.name = "close_lines";
  p.canvas = Canvas::Filled(640, 90, 0xFFFFFF);
  r.Draw(p.canvas, kFontSans, 13, 60, 34, "Second reading of the minutes", 0x111111);
  r.Draw(p.canvas, kFontSans, 13, 20, 52, "followed by a vote of the members", 0x111111);
  // The upper line comes first although it starts at x = 60 and the lower one at x = 20. A reader
  // that puts both into one band and sorts by x would swap them and lose character accuracy.
  p.text = "Second reading of the minutes\nfollowed by a vote of the members";
  return p;
}

// Draws the pictures of all categories; main drops those not asked for afterwards. An empty result
// means that the English texts are missing, and main then ends without a measurement.
std::vector<Sample> corpus(TextRenderer& r) {
  std::vector<Sample> out;
  auto gpl = licenceParagraphs("/usr/share/common-licenses/GPL-3");
  auto apache = licenceParagraphs("/usr/share/common-licenses/Apache-2.0");
  auto mpl = licenceParagraphs("/usr/share/common-licenses/MPL-2.0");
  std::vector<std::string> english;
  // At most eight paragraphs come from each licence, 24 in total, so one long text cannot fill the
  // corpus.
  for (auto* src : {&gpl, &apache, &mpl})
    for (size_t i = 0; i < src->size() && i < 8; ++i) english.push_back((*src)[i]);
  // The highest index asked of pick() below is 11, so with twelve paragraphs the modulo never
  // wraps. It also follows that at least two of the three licences must be readable, as one gives
  // no more than eight.
  if (english.size() < 12) {
    std::fprintf(stderr, "ocr_bench: the licence texts of /usr/share/common-licenses are missing\n");
    return out;
  }
  auto pick = [&](size_t from, size_t n) {
    std::vector<std::string> v;
    for (size_t i = 0; i < n; ++i) v.push_back(english[(from + i) % english.size()]);
    return v;
  };
  struct Font {
    const char* path;
    const char* name;
  };
  const Font fonts[] = {{kFontSans, "sans"}, {kFontSerif, "serif"}, {kFontMono, "mono"},
                        {kFontCondensed, "condensed"}, {kFontHei, "hei"}};
  const int sizes[] = {16, 20, 24, 18, 22};
  // Font i goes with size i and with paragraphs 2i and 2i + 1. For i = 2 that is the mono font at
  // 24 px with paragraphs 4 and 5.
  for (int i = 0; i < 5; ++i)
    out.push_back({"english", "eng",
                   r.Paragraphs(std::string("english_") + fonts[i].name + "_" + std::to_string(sizes[i]), fonts[i].path,
                                sizes[i], 1000, pick(i * 2, 2)),
                   ""});
  const auto zh = chineseParagraphs();
  std::vector<std::string> zh_only, zh_mixed;
  for (const auto& p : zh) {
    bool ascii = false;
    // A single ASCII letter or digit moves the paragraph to the mixed group, which is read with
    // both languages. The cast is needed because bytes of UTF-8 characters can be negative as
    // char, and std::isalnum is undefined for those.
    for (char c : p) ascii = ascii || std::isalnum(static_cast<unsigned char>(c));
    (ascii ? zh_mixed : zh_only).push_back(p);
  }
  // Wraps around when the list is short, and returns nothing for an empty list instead of dividing
  // by zero in the modulo. With the eight built-in sentences, take(v, 6, 3) gives the seventh, the
  // eighth and the first again.
  auto take = [](const std::vector<std::string>& v, size_t from, size_t n) {
    std::vector<std::string> o;
    for (size_t i = 0; i < n && !v.empty(); ++i) o.push_back(v[(from + i) % v.size()]);
    return o;
  };
  const int zh_sizes[] = {16, 20, 28};
  for (int i = 0; i < 3; ++i)
    out.push_back({"chinese", "chi_sim",
                   r.Paragraphs("chinese_hei_" + std::to_string(zh_sizes[i]), kFontHei, zh_sizes[i], 900,
                                take(zh_only, i * 3, 3)),
                   ""});
  // Needed above all with the built-in sentences, which leave this group empty. Three paragraphs
  // are taken from it below, so with these two the first appears twice.
  if (zh_mixed.size() < 2) zh_mixed = {"可以在 /etc/systemd/journald.conf 中设定 RateLimitIntervalSec= 以及 RateLimitBurst= 的值。",
                                       "请参见 journald.conf(5) 以了解详情，或者运行 systemctl status 查看服务状态。"};
  out.push_back({"mixed", "chi_sim+eng", r.Paragraphs("mixed_hei_18", kFontHei, 18, 1000, take(zh_mixed, 0, 3)), ""});
  out.push_back({"mixed", "chi_sim+eng",
                 r.Paragraphs("mixed_lines_20", kFontHei, 20, 900,
                              {"版本 3.2 发布于 2024 年 5 月，新增 PDF 预览与 OCR 识别功能。",
                               "Open the 设置 page and choose 本地模型 to run OCR offline.",
                               "错误代码 E1024：network timeout after 30 seconds"}),
                 ""});
  out.push_back({"screenshot", "chi_sim+eng", screenshot(r), ""});
  {
    Picture p = r.Paragraphs("rotated_2deg", kFontSans, 20, 1000, pick(3, 2));
    // Only the pixels are turned. `text` stays as Paragraphs() set it, so the reference is that of
    // the upright page.
    p.canvas = Rotated(p.canvas, 2.0, 0xFFFFFF);
    out.push_back({"rotated", "eng", std::move(p), ""});
    Picture q = r.Paragraphs("rotated_minus_2deg", kFontSerif, 20, 1000, pick(7, 1));
    q.canvas = Rotated(q.canvas, -2.0, 0xFFFFFF);
    out.push_back({"rotated", "eng", std::move(q), ""});
  }
  out.push_back({"small", "eng", r.Paragraphs("small_sans_12", kFontSans, 12, 800, pick(5, 2), 0x111111, 0xFFFFFF, 1.3), ""});
  out.push_back({"small", "eng", r.Paragraphs("small_serif_12", kFontSerif, 12, 800, pick(9, 2), 0x111111, 0xFFFFFF, 1.3), ""});
  out.push_back({"low_contrast", "eng",
                 r.Paragraphs("low_contrast_light", kFontSans, 18, 1000, pick(1, 2), 0xB8B8B8, 0xFFFFFF), ""});
  // The two greys are 32 levels apart in each channel (0x7A − 0x5A), against 71 for the light grey
  // on white above.
  out.push_back({"low_contrast", "eng",
                 r.Paragraphs("low_contrast_grey", kFontSerif, 18, 1000, pick(11, 1), 0x5A5A5A, 0x7A7A7A), ""});
  out.push_back({"order", "eng", closeLines(r), ""});
  return out;
}

// ---- Scoring ----

char32_t fold(char32_t c) {
  if (c >= 0xFF01 && c <= 0xFF5E) return c - 0xFEE0;
  if (c == 0x201C || c == 0x201D) return U'"';
  if (c == 0x2018 || c == 0x2019) return U'\'';
  if (c == 0x3000) return U' ';
  return c;
}

std::u32string letters(const std::string& s) {
  std::u32string out;
  // Folding comes before the test so that the ideographic space U+3000 is dropped like a plain
  // one. Line breaks go too, so where a reader breaks its lines does not change the accuracy.
  for (char32_t c : pelora::text::DecodeUtf8(s))
    if (!pelora::text::IsSpace(fold(c))) out += fold(c);
  return out;
}

// Edit distance with insertions, deletions and substitutions at cost 1, keeping two rows of the
// table instead of all of them. Wanted "abcd" and got "abxd" is distance 1 of 4, so 0.75. An empty
// reference scores 1 whatever was read.
double charAccuracy(const std::string& want, const std::string& got) {
  const std::u32string a = letters(want), b = letters(got);
  if (a.empty()) return 1.0;
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row 0: turning an empty reference into the first j characters of the output takes j
  // insertions.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // After the swap `prev` holds the row just finished. This is why the result is read from
    // `prev` once the loop ends, also when the output is empty.
    std::swap(prev, cur);
  }
  // Surplus output can make the distance larger than the reference: "ab" read as "wxyz" is 1 − 4/2
  // = −1, which is raised to 0.
  return std::max(0.0, 1.0 - static_cast<double>(prev[b.size()]) / a.size());
}

// A multiset, because wordRecall() counts repeats. Case is kept, so "Open" and "open" differ.
// Punctuation only separates: "3.2" gives "3" and "2", and "OCR识别" gives "OCR", "识" and "别".
std::multiset<std::u32string> words(const std::string& s) {
  std::multiset<std::u32string> out;
  std::u32string w;
  for (char32_t c : pelora::text::DecodeUtf8(s)) {
    c = fold(c);
    const bool latin = (c >= U'a' && c <= U'z') || (c >= U'A' && c <= U'Z') || (c >= U'0' && c <= U'9');
    if (latin) {
      w += c;
      continue;
    }
    if (!w.empty()) out.insert(w);
    w.clear();
    if (c >= 0x4E00 && c <= 0x9FFF) out.insert(std::u32string(1, c));
  }
  // A run that reaches the end of the text has no separator after it to store it.
  if (!w.empty()) out.insert(w);
  return out;
}

// Ignores order and does not punish surplus words, so it complements charAccuracy(): a page read
// in the wrong order loses accuracy but keeps its recall.
double wordRecall(const std::string& want, const std::string& got) {
  auto a = words(want), b = words(got);
  if (a.empty()) return 1.0;
  size_t hit = 0;
  for (const auto& w : a) {
    auto it = b.find(w);
    if (it != b.end()) {
      ++hit;
      // Erasing by iterator removes one copy, where erasing by value would remove all equal ones.
      // A reference of "the the" against a single "the" thus scores 0.5.
      b.erase(it);
    }
  }
  return static_cast<double>(hit) / a.size();
}

// ---- tesseract ----

struct Outcome {
  std::string text;
  double warm_ms = 0;
  bool ok = false;
};

// The few entries of libtesseract's C API that are needed, looked up at run time.
struct TessAPI {
  void* lib = nullptr;
  void* (*create)() = nullptr;
  int (*init3)(void*, const char*, const char*) = nullptr;
  void (*set_psm)(void*, int) = nullptr;
  void (*set_image)(void*, const unsigned char*, int, int, int, int) = nullptr;
  void (*set_resolution)(void*, int) = nullptr;
  char* (*get_text)(void*) = nullptr;
  void (*delete_text)(const char*) = nullptr;
  void (*destroy)(void*) = nullptr;
  // False when the library or one of the entries is missing. In the second case `lib` stays set,
  // so the caller has to close it even after a failure.
  bool Load() {
    lib = ::dlopen("libtesseract.so.5", RTLD_NOW | RTLD_LOCAL);
    if (lib == nullptr) return false;
    // Takes the function type from the field being filled, so each entry's signature is written
    // once, at its declaration. The && chain below stops at the first name not found.
    auto sym = [&](auto& fn, const char* name) {
      fn = reinterpret_cast<std::remove_reference_t<decltype(fn)>>(::dlsym(lib, name));
      return fn != nullptr;
    };
    return sym(create, "TessBaseAPICreate") && sym(init3, "TessBaseAPIInit3") &&
           sym(set_psm, "TessBaseAPISetPageSegMode") && sym(set_image, "TessBaseAPISetImage") &&
           sym(set_resolution, "TessBaseAPISetSourceResolution") && sym(get_text, "TessBaseAPIGetUTF8Text") &&
           sym(delete_text, "TessDeleteText") && sym(destroy, "TessBaseAPIDelete");
  }
};

// Looks through PATH for an executable file. With PATH unset the answer is false, and empty
// entries are passed over.
bool haveProgram(const char* name) {
  const char* path = std::getenv("PATH");
  std::istringstream in(path ? path : "");
  std::string dir;
  while (std::getline(in, dir, ':'))
    if (!dir.empty() && ::access((fs::path(dir) / name).c_str(), X_OK) == 0) return true;
  return false;
}

// Runs tesseract on every sample in a child process; answers each one's outcome, or nothing with
// `why` set when tesseract is not installed.
std::vector<Outcome> runTesseract(const std::vector<Sample>& samples, const fs::path& dir, std::string& mode,
                                  std::string& why) {
  // This load only tells whether the library can be used. It is closed again before the fork, so
  // the process whose peak memory is reported does not keep it; the child loads its own copy.
  TessAPI probe;
  const bool library = probe.Load();
  if (probe.lib != nullptr) ::dlclose(probe.lib);
  if (!library && !haveProgram("tesseract")) {
    why = "tesseract is not installed (apt tesseract-ocr tesseract-ocr-chi-sim, scripts/bench installs them)";
    return {};
  }
  mode = library ? "library" : "program";
  // The child inherits the samples with their pixels through fork, so nothing has to be sent to
  // it. Its results come back as files in `dir`.
  const pid_t pid = ::fork();
  if (pid == 0) {
    int null_fd = ::open("/dev/null", O_WRONLY);
    ::dup2(null_fd, 2);
    TessAPI api;
    std::map<std::string, void*> engines;
    if (library) api.Load();
    for (size_t i = 0; i < samples.size(); ++i) {
      const Sample& s = samples[i];
      std::string text;
      std::vector<double> times;
      bool ok = true;
      if (library) {
        // A reference into the map: the first picture of a language finds null and creates the
        // engine there, and later ones reuse it. Creating and initialising happen before the clock
        // starts.
        void*& h = engines[s.lang];
        if (h == nullptr) {
          h = api.create();
          if (api.init3(h, nullptr, s.lang.c_str()) != 0) ok = false;
          api.set_psm(h, 3);
        }
        for (int run = 0; ok && run < 3; ++run) {
          const auto t = Clock::now();
          // Setting the image again discards the previous recognition, so each of the three runs
          // does the full work. Rows are packed at three bytes per pixel, 3840 bytes for a width
          // of 1280. The pixels come straight from the canvas, so no PNG decoding is in this time.
          api.set_image(h, s.pic.canvas.rgb.data(), s.pic.canvas.w, s.pic.canvas.h, 3, s.pic.canvas.w * 3);
          // Has to follow set_image, since the resolution belongs to the image that is set.
          api.set_resolution(h, 96);
          char* out = api.get_text(h);
          times.push_back(msSince(t));
          text = out ? out : "";
          // The buffer belongs to the library's allocator and goes back through its own function,
          // after `text` has taken a copy.
          if (out) api.delete_text(out);
        }
      } else {
        // Each run starts a new process, so start-up, language loading and PNG decoding are all
        // part of the time. pclose waits for the exit, so that is included as well.
        for (int run = 0; run < 3; ++run) {
          const auto t = Clock::now();
          const std::string cmd = "tesseract '" + s.path + "' stdout -l " + s.lang + " 2>/dev/null";
          FILE* f = ::popen(cmd.c_str(), "r");
          text.clear();
          char buf[4096];
          size_t n;
          while (f && (n = std::fread(buf, 1, sizeof buf, f)) > 0) text.append(buf, n);
          ok = f && ::pclose(f) == 0;
          times.push_back(msSince(t));
        }
      }
      // Both streams are temporaries, closed at the end of their statements. This matters because
      // the child leaves with _exit, which runs no destructors; it also keeps stdio buffers
      // inherited from the parent from being written twice.
      std::ofstream(dir / (s.pic.name + ".tess.txt"), std::ios::binary) << text;
      // A time of −1 marks a failed picture, which the parent turns into `ok` = false.
      std::ofstream(dir / (s.pic.name + ".tess.ms")) << (ok ? median(times) : -1.0);
    }
    ::_exit(0);
  }
  int status = 0;
  ::waitpid(pid, &status, 0);
  std::vector<Outcome> out;
  for (const Sample& s : samples) {
    Outcome o;
    o.text = readFile(dir / (s.pic.name + ".tess.txt"));
    std::istringstream(readFile(dir / (s.pic.name + ".tess.ms"))) >> o.warm_ms;
    // A missing file leaves `warm_ms` at 0, which would pass for a time, so its existence is
    // tested too. This covers a child that ended before reaching the picture.
    o.ok = o.warm_ms >= 0 && fs::exists(dir / (s.pic.name + ".tess.ms"));
    out.push_back(std::move(o));
  }
  return out;
}

// Running sums over pictures. The averages give each picture the same weight whatever its length,
// and are 0 when nothing was added.
struct Score {
  double acc = 0, recall = 0, ms = 0;
  int n = 0;
  void Add(double a, double r, double t) {
    acc += a;
    recall += r;
    ms += t;
    ++n;
  }
  double Acc() const { return n ? acc / n : 0; }
  double Recall() const { return n ? recall / n : 0; }
  double Ms() const { return n ? ms / n : 0; }
};

}  // namespace

int main(int argc, char** argv) {
  std::set<std::string> only;
  for (int i = 1; i < argc; ++i) only.insert(argv[i]);
  // The process number keeps the folders of benches running at the same time apart.
  const fs::path root = fs::temp_directory_path() / ("pelora-ocr-bench-" + std::to_string(::getpid()));
  const fs::path models = root / "data/ocr_models/models/mobile";
  const fs::path pics = root / "pictures";
  fs::create_directories(models);
  fs::create_directories(pics);
  const fs::path src(PELORA_OCR_MODELS);
  // The files are renamed while copied, which gives the service the folder layout it searches
  // through BenchRuntime. copy_file throws when a source is missing.
  fs::copy_file(src / "ch_PP-OCRv4_det_infer.onnx", models / "det.onnx");
  fs::copy_file(src / "ch_PP-OCRv4_rec_infer.onnx", models / "rec.onnx");
  fs::copy_file(src / "ppocr_keys_v1.txt", models / "ppocr_keys_v1.txt");

  std::vector<Sample> samples;
  {
    // The inner scope releases the renderer and its fonts before the engines run. Missing fonts
    // end the bench with status 0, as a skip and not a failure.
    TextRenderer r;
    if (!r.ok()) {
      std::fprintf(stderr, "ocr_bench: fonts missing (fonts-dejavu-core, fonts-wqy-microhei)\n");
      fs::remove_all(root);
      return 0;
    }
    for (auto& s : corpus(r)) {
      // Filtering before WritePNG spares the files of categories not asked for. A name that
      // matches no category leaves `samples` empty and the bench ends quietly.
      if (!only.empty() && !only.count(s.category)) continue;
      s.path = (pics / (s.pic.name + ".png")).string();
      WritePNG(s.pic.canvas, s.path);
      samples.push_back(std::move(s));
    }
  }
  if (samples.empty()) {
    fs::remove_all(root);
    return 0;
  }

  // tesseract first, in its own process, before this one starts any threads.
  std::string tess_mode, tess_missing;
  // A fork copies only the calling thread; a lock held by another thread at that moment would stay
  // locked in the child. This is why the logger and the service are created afterwards.
  const std::vector<Outcome> tess = runTesseract(samples, pics, tess_mode, tess_missing);

  int null_fd = ::open("/dev/null", O_WRONLY);
  // Keeps the real standard error so that it can be put back, both for the error message below and
  // after the measurement.
  int saved_err = ::dup(2);
  ::dup2(null_fd, 2);
  auto logger = pelora::foundation::Logger::NewLoggerWithDir((root / "logs").string());
  auto rt = std::make_shared<BenchRuntime>(root, logger);
  // Declared before `engine`, which is given a pointer to it, so it is destroyed after the engine.
  OCRStageTimes times;
  OCRServiceOptions options{2, &times};
  if (const char* w = std::getenv("OCR_BENCH_LINE_WORKERS")) options.line_workers = std::atoi(w);
  OCRService engine(rt, options);
  // The clock starts after the constructor, so the cold figure covers the first call alone.
  const auto t0 = Clock::now();
  auto first = engine.RecognizeImageLocal(samples.front().path);
  const double cold = msSince(t0);
  if (!first) {
    ::dup2(saved_err, 2);
    std::fprintf(stderr, "ocr_bench: %s\n", first.error().Text().c_str());
    fs::remove_all(root);
    return 1;
  }
  std::vector<Outcome> ours;
  // The counters grow from the first call on. Subtracting these values later leaves only the warm
  // runs in the per-picture figures.
  const int64_t runs_before = times.recognition_runs, det_before = times.detection_ns, rec_before = times.recognition_ns;
  const int64_t decode_before = times.decode_ns, prep_before = times.resize_normalise_ns,
                regions_before = times.regions_ns, page_before = times.page_ns, wall_before = times.lines_wall_ns;
  for (const Sample& s : samples) {
    Outcome o;
    std::vector<double> t;
    for (int run = 0; run < 3; ++run) {
      const auto start = Clock::now();
      auto text = engine.RecognizeImageLocal(s.path);
      t.push_back(msSince(start));
      o.ok = static_cast<bool>(text);
      // A failed call leaves its error text here, which is then scored like any other output and
      // shown in verbose mode.
      o.text = text ? *text : text.error().Text();
    }
    o.warm_ms = median(t);
    ours.push_back(std::move(o));
  }
  // Peak resident size so far, which Linux reports in KiB. RUSAGE_SELF leaves out the tesseract
  // child, and reading it here keeps the scoring tables below out of the figure.
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  ::dup2(saved_err, 2);

  const bool verbose = std::getenv("OCR_BENCH_VERBOSE") != nullptr;
  std::map<std::string, Score> mine, theirs;
  std::vector<std::string> order;
  Score all_mine, all_theirs;
  for (size_t i = 0; i < samples.size(); ++i) {
    const Sample& s = samples[i];
    // Must come before Add, which creates the entry. `order` keeps the categories as the corpus
    // lists them, where the map would sort them by name.
    if (!mine.count(s.category)) order.push_back(s.category);
    const double a = charAccuracy(s.pic.text, ours[i].text), r = wordRecall(s.pic.text, ours[i].text);
    mine[s.category].Add(a, r, ours[i].warm_ms);
    all_mine.Add(a, r, ours[i].warm_ms);
    std::printf("ocr_picture_%s: %.3f accuracy %.3f recall %.0f ms", s.pic.name.c_str(), a, r, ours[i].warm_ms);
    if (!tess.empty()) {
      const double ta = charAccuracy(s.pic.text, tess[i].text), tr = wordRecall(s.pic.text, tess[i].text);
      theirs[s.category].Add(ta, tr, tess[i].warm_ms);
      all_theirs.Add(ta, tr, tess[i].warm_ms);
      std::printf(" | tesseract %.3f accuracy %.3f recall %.0f ms", ta, tr, tess[i].warm_ms);
    }
    std::printf("\n");
    if (verbose) {
      std::printf("---- want\n%s\n---- ours\n%s\n", s.pic.text.c_str(), ours[i].text.c_str());
      if (!tess.empty()) std::printf("---- tesseract\n%s\n", tess[i].text.c_str());
    }
  }
  if (tess.empty()) std::printf("ocr_tesseract: skipped (%s)\n", tess_missing.c_str());
  else std::printf("ocr_tesseract_mode: %s\n", tess_mode.c_str());
  bool met = true;
  for (const auto& c : order) {
    const Score& m = mine[c];
    std::printf("ocr_%s_char_accuracy: %.3f ratio\n", c.c_str(), m.Acc());
    std::printf("ocr_%s_word_recall: %.3f ratio\n", c.c_str(), m.Recall());
    std::printf("ocr_%s_warm_ms_per_picture: %.0f ms\n", c.c_str(), m.Ms());
    // Chinese has fixed limits, for recall as well as accuracy. The other categories, mixed and
    // screenshot included, are held against tesseract and so go unchecked when it was skipped.
    if (c == "chinese") met = met && m.Acc() >= 0.98 && m.Recall() >= 0.98;
    if (!tess.empty()) {
      const Score& t = theirs[c];
      std::printf("tesseract_%s_char_accuracy: %.3f ratio\n", c.c_str(), t.Acc());
      std::printf("tesseract_%s_word_recall: %.3f ratio\n", c.c_str(), t.Recall());
      std::printf("tesseract_%s_warm_ms_per_picture: %.0f ms\n", c.c_str(), t.Ms());
      if (c != "chinese") met = met && m.Acc() >= t.Acc() && m.Recall() >= t.Recall();
    }
  }
  const double n = static_cast<double>(samples.size());
  std::printf("ocr_warm_ms_per_picture: %.0f ms\n", all_mine.Ms());
  if (!tess.empty()) {
    std::printf("tesseract_warm_ms_per_picture: %.0f ms\n", all_theirs.Ms());
    // Time is compared once, as the average over the pictures measured, so a slow category can be
    // made up for by a fast one.
    met = met && all_mine.Ms() <= all_theirs.Ms();
  }
  std::printf("ocr_cold_first_call: %.0f ms\n", cold);
  // Nanoseconds to milliseconds, divided by the 3n warm calls. With 10 pictures, 6e9 ns is 6000 ms
  // over 30 calls, or 200 ms.
  std::printf("ocr_detection_model_per_picture: %.0f ms\n", (times.detection_ns - det_before) / 1e6 / (3 * n));
  std::printf("ocr_recognition_model_per_picture: %.0f ms\n", (times.recognition_ns - rec_before) / 1e6 / (3 * n));
  std::printf("ocr_recognition_runs_per_picture: %.1f runs\n", (times.recognition_runs - runs_before) / (3 * n));
  auto per = [&](const char* name, int64_t ns) { std::printf("%s: %.1f ms\n", name, ns / 1e6 / (3 * n)); };
  per("ocr_decode_per_picture", times.decode_ns - decode_before);
  per("ocr_page_adjust_per_picture", times.page_ns - page_before);
  per("ocr_resize_normalise_per_picture", times.resize_normalise_ns - prep_before);
  per("ocr_detection_regions_per_picture", times.regions_ns - regions_before);
  per("ocr_lines_wall_per_picture", times.lines_wall_ns - wall_before);
  std::printf("ocr_peak_rss: %.0f MiB\n", ru.ru_maxrss / 1024.0);
  met = met && ru.ru_maxrss / 1024.0 <= 400;
  // The result is only printed; the exit status is 0 whether or not the goals are met.
  std::printf("ocr_goals_met: %d bool\n", met ? 1 : 0);
  fs::remove_all(root);
  return 0;
}
