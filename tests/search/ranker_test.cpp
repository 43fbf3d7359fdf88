#include "search/execution/ranker.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <functional>
#include <map>
#include <random>
#include <unordered_map>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "support/fake_plugin_host.h"
#include "foundation/log/logger.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::search {
namespace {

constexpr int64_t kDay = 86400000;

class RankerTest : public ::testing::Test {
 protected:
  RankerTest()
      : logger_(foundation::Logger::NewLoggerWithDir((dir_ / "logs").string(), clock_)),
        win_(logger_, clock_, paths::PathStyle::kWindows),
        posix_(logger_, clock_, paths::PathStyle::kPosix) {}

  // A file of age `days` (neither fresh nor old by default: no age factor).
  foundation::FileInfo File(const std::string& path, const std::string& name, const std::string& ext,
                       int64_t days = 60) {
    foundation::FileInfo f;
    f.Path = path;
    f.Name = name;
    f.Extension = ext;
    f.ModifiedTime = clock_.NowUnixMillis() - days * kDay;
    return f;
  }

  pelora::testing::TempDir dir_;
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_;
  Ranker win_;
  Ranker posix_;
};

TEST(FilenameTierTest, Table) {
  struct Case {
    const char* query;
    const char* path;
    int tier;
  };
  const Case cases[] = {
      {"report", "D:\\w\\report.docx", 2},
      {"report.pdf", "D:\\w\\report.pdf", 2},  // the query's own extension is dropped
      {"REPORT.PDF", "D:\\w\\report.pdf", 2},
      {"annual report", "D:\\w\\Annual_Report_2024.xlsx", 2},
      {"budget plan", "D:\\w\\budget-final.docx", 1},
      {"budget plan", "D:\\w\\other.docx", 0},
      {"", "D:\\w\\report.docx", 0},
      {"   ", "D:\\w\\report.docx", 0},
      {"report", "", 0},
      {"plan report", "/home/ann/report·plan.md", 2},  // every token, in any order
      {"年度 报告", "/home/ann/2024年度报告.docx", 2},
      {"报告", "/home/ann/报告/notes.txt", 0},  // only the folder matches
      {"x", "D:\\w\\.docx", 0},                 // the stem is empty
  };
  for (const auto& c : cases) {
    EXPECT_EQ(FilenameTier(c.query, c.path), c.tier) << c.query << " | " << c.path;
  }
}

TEST(FilenameTierTest, NormalisationDropsBlanksAndSeparators) {
  EXPECT_EQ(normalizeFilenameForMatch("Annual_Report-2024.v2 — final·x"), "annualreport2024v2finalx");
  EXPECT_EQ(filenameQueryTokens("budget  plan_2024\u3000表"), (std::vector<std::string>{"budget", "plan", "2024", "表"}));
  EXPECT_TRUE(filenameQueryTokens(" - _ ").empty());
  // ASCII text and text with other characters are normalised alike.
  EXPECT_EQ(normalizeFilenameForMatch("A-b_C.d e\tF\r\n"), "abcdef");
  EXPECT_EQ(normalizeFilenameForMatch("A-b_C.d e\tF\r\né"), "abcdefé");
}

TEST_F(RankerTest, WeightTable) {
  struct Case {
    const char* name;
    foundation::FileInfo file;
    const char* query;
    double weight;
  };
  const Case cases[] = {
      // starts with the query (3); 6/11 bytes is not above 0.8; .docx 1.5; 5 separators; 60 days.
      {"prefix", File("D:\\a\\b\\c\\d\\report.docx", "report.docx", ".docx"), "report", 3 * 1.5},
      // equal name: 3 × 2, ratio 1 → ×1.3, .pdf 1.5
      {"equal", File("D:\\a\\b\\c\\d\\report.pdf", "report.pdf", ".pdf"), "report.pdf", 6 * 1.3 * 1.5},
      // contained later in the name
      {"inside", File("D:\\a\\b\\c\\d\\my report.txt", "my report.txt", ".txt"), "report", 1.5 * 1.2},
      // only the path holds the query
      {"path only", File("D:\\a\\report\\c\\d\\x.zip", "x.zip", ".zip"), "report", 0.7 * 1.3 * 0.7},  // 6/5 bytes: ×1.3
      // AppData and Temp both match: the noise factor applies once; 6 separators
      {"noise once", File("C:\\Users\\x\\AppData\\Local\\Temp\\foo.bin", "foo.bin", ".bin"), "", 0.15},
      // user folder; 4 separators
      {"user folder", File("C:\\Users\\x\\Documents\\a.md", "a.md", ".md"), "", 1.2 * 1.5},
      // 3 separators
      {"shallow", File("C:\\a\\b\\c.log", "c.log", ".log"), "", 0.15 * 1.3},
      // 9 separators
      {"deep", File("C:\\1\\2\\3\\4\\5\\6\\7\\8\\x.tmp", "x.tmp", ".tmp"), "", 0.1 * 0.7},
      // in the future: 0 days old
      {"future", File("D:\\a\\b\\c\\d\\x.iso", "x.iso", ".iso", -5), "", 0.6 * 1.3},
      {"fresh", File("D:\\a\\b\\c\\d\\x.exe", "x.exe", ".EXE", 3), "", 0.5 * 1.3},
      {"month", File("D:\\a\\b\\c\\d\\x.sys", "x.sys", ".sys", 20), "", 0.3 * 1.1},
      {"old", File("D:\\a\\b\\c\\d\\x.gif", "x.gif", ".gif", 400), "", 0.8 * 0.8},
      {"no extension", File("D:\\a\\b\\c\\d\\Makefile", "Makefile", ""), "", 1.0},
  };
  for (const auto& c : cases) {
    EXPECT_NEAR(win_.CalcFileWeight(c.query, c.file), c.weight, 1e-9) << c.name;
  }
}

TEST_F(RankerTest, PosixStyleMatchesTheFragmentsWithSlashes) {
  EXPECT_NEAR(posix_.CalcFileWeight("", File("/home/ann/Documents/a/b/x.pdf", "x.pdf", ".pdf")), 1.5 * 1.5, 1e-9);
  EXPECT_NEAR(posix_.CalcFileWeight("", File("/home/ann/node_modules/a/x.json", "x.json", ".json")), 0.15, 1e-9);
  // Windows fragments do not match Posix paths by accident, nor the other way round.
  EXPECT_NEAR(win_.CalcFileWeight("", File("/home/ann/Documents/a/b/x.pdf", "x.pdf", ".pdf")), 1.5, 1e-9);
}

TEST_F(RankerTest, SortByWeightOrdersTierThenWeightThenPath) {
  std::vector<foundation::FileInfo> files = {
      File("D:\\a\\b\\c\\d\\report\\x.docx", "x.docx", ".docx"),   // tier 0
      File("D:\\a\\b\\c\\d\\budget-final.zip", "budget-final.zip", ".zip"),  // tier 1
      File("D:\\a\\b\\c\\d\\budget plan.zip", "budget plan.zip", ".zip"),    // tier 2, lower weight
      File("D:\\a\\b\\c\\d\\budget plan.pdf", "budget plan.pdf", ".pdf"),    // tier 2, higher weight
      File("D:\\a\\b\\c\\d\\budget plan.pdf2", "budget plan.pdf", ".pdf"),  // equal weight, later path
  };
  win_.SortByWeight(files, "budget plan");
  std::vector<std::string> got;
  for (const auto& f : files) got.push_back(f.Path);
  EXPECT_EQ(got, (std::vector<std::string>{
                     "D:\\a\\b\\c\\d\\budget plan.pdf",
                     "D:\\a\\b\\c\\d\\budget plan.pdf2",
                     "D:\\a\\b\\c\\d\\budget plan.zip",
                     "D:\\a\\b\\c\\d\\budget-final.zip",
                     "D:\\a\\b\\c\\d\\report\\x.docx",
                 }));
}

// The weight and tier written out plainly, one new string per step, as the ranker first computed
// them: the ranker's own form, which reuses buffers and reads each path once, must give exactly
// these numbers.
namespace plain {

std::string Lower(std::string_view s) { return text::ToLower(s); }
bool Has(std::string_view hay, std::string_view needle) { return hay.find(needle) != std::string_view::npos; }

double Weight(std::string_view query, const foundation::FileInfo& file, int64_t now, paths::PathStyle style) {
  static const std::map<std::string, double> ext = {
      {".doc", 1.5},  {".docx", 1.5}, {".pdf", 1.5},  {".xls", 1.4},  {".xlsx", 1.4}, {".ppt", 1.3},
      {".pptx", 1.3}, {".txt", 1.2},  {".md", 1.2},   {".csv", 1.2},  {".json", 1.0}, {".xml", 1.0},
      {".html", 1.0}, {".htm", 1.0},  {".jpg", 0.9},  {".jpeg", 0.9}, {".png", 0.9},  {".svg", 0.9},
      {".gif", 0.8},  {".bmp", 0.8},  {".mp4", 0.8},  {".avi", 0.8},  {".mkv", 0.8},  {".mp3", 0.8},
      {".wav", 0.8},  {".flac", 0.8}, {".zip", 0.7},  {".rar", 0.7},  {".7z", 0.7},   {".tar", 0.7},
      {".gz", 0.7},   {".iso", 0.6},  {".exe", 0.5},  {".dll", 0.5},  {".msi", 0.5},  {".sys", 0.3},
      {".log", 0.15}, {".tmp", 0.1},  {".temp", 0.1}, {".bak", 0.1},  {".cache", 0.1}, {".part", 0.1}};
  std::vector<std::string> noise = {"\\cache", "\\temp", "\\tmp", "\\appdata", "\\programdata", "\\windows",
                                    "\\prefetch", "\\cookies", "\\history", "\\recent", "thumbcache", "iconcache",
                                    "\\.gradle", "\\.npm", "\\.nuget", "\\.cargo", "\\node_modules", "\\.git",
                                    "__pycache__", "\\.venv", "venv", "\\.m2", "\\obj\\", "\\bin\\debug",
                                    "\\bin\\release"};
  std::vector<std::string> user = {"\\desktop", "\\documents", "\\downloads", "\\pictures",
                                   "\\videos",  "\\music",     "\\onedrive",  "\\dropbox"};
  if (style == paths::PathStyle::kPosix) {
    for (auto* list : {&noise, &user})
      for (auto& f : *list) std::replace(f.begin(), f.end(), '\\', '/');
  }
  double w = 1.0;
  const std::string p = Lower(file.Path);
  if (!query.empty()) {
    const std::string n = Lower(file.Name);
    const std::string q = Lower(query);
    if (n.starts_with(q)) {
      w = 3;
    } else if (Has(n, q)) {
      w = 1.5;
    }
    if (n == q) w *= 2;
    if (Has(p, q) && !Has(n, q)) w *= 0.7;
    if (!q.empty() && !n.empty() && static_cast<double>(q.size()) / static_cast<double>(n.size()) > 0.8) w *= 1.3;
  }
  if (auto it = ext.find(Lower(file.Extension)); it != ext.end()) w *= it->second;
  for (const auto& f : noise) {
    if (Has(p, f)) {
      w *= 0.15;
      break;
    }
  }
  for (const auto& f : user) {
    if (Has(p, f)) {
      w *= 1.5;
      break;
    }
  }
  const auto depth = std::count_if(file.Path.begin(), file.Path.end(), [](char c) { return c == '\\' || c == '/'; });
  if (depth <= 3) {
    w *= 1.3;
  } else if (depth > 8) {
    w *= 0.7;
  }
  int64_t days = (now - file.ModifiedTime) / 86400000;
  if (days < 0) days = 0;
  if (days < 7) {
    w *= 1.3;
  } else if (days < 30) {
    w *= 1.1;
  } else if (days > 365) {
    w *= 0.8;
  }
  return w;
}

// Lower case, white space and the name separators dropped, one character at a time.
std::string Norm(std::string_view s) {
  std::u32string out;
  for (char32_t c : text::DecodeUtf8(text::ToLower(s))) {
    if (text::IsSpace(c) || c == U'-' || c == U'_' || c == U'.' || c == 0x00B7 || c == 0x2014 || c == 0x2013 ||
        c == 0x3000)
      continue;
    out.push_back(c);
  }
  return text::EncodeUtf8(out);
}

int Tier(std::string_view query, std::string_view path) {
  std::string_view q = text::TrimSpace(query);
  if (q.empty() || path.empty()) return 0;
  const size_t cut = path.find_last_of("\\/");
  const std::string_view base = cut == std::string_view::npos ? path : path.substr(cut + 1);
  const size_t dot = base.rfind('.');
  const std::string_view ext = dot == std::string_view::npos ? std::string_view() : base.substr(dot);
  const std::string stem = Norm(dot == std::string_view::npos ? base : base.substr(0, dot));
  if (stem.empty()) return 0;
  if (!ext.empty() && q.size() > ext.size() && text::EqualFold(q.substr(q.size() - ext.size()), ext)) {
    q = q.substr(0, q.size() - ext.size());
  }
  const std::string nq = Norm(q);
  if (!nq.empty() && Has(stem, nq)) return 2;
  std::vector<std::string> tokens;
  std::u32string piece;
  for (char32_t c : text::DecodeUtf8(q)) {
    const bool cut_here = text::IsSpace(c) || c == U'-' || c == U'_' || c == U'.' || c == 0x00B7 || c == 0x2014 ||
                          c == 0x2013 || c == 0x3000;
    if (!cut_here) piece.push_back(c);
    if (cut_here && !piece.empty()) {
      if (auto t = Norm(text::EncodeUtf8(piece)); !t.empty()) tokens.push_back(t);
      piece.clear();
    }
  }
  if (!piece.empty()) {
    if (auto t = Norm(text::EncodeUtf8(piece)); !t.empty()) tokens.push_back(t);
  }
  if (tokens.empty()) return 0;
  size_t hits = 0;
  for (const auto& t : tokens) hits += Has(stem, t) ? 1 : 0;
  if (hits == 0) return 0;
  return hits == tokens.size() ? 2 : 1;
}

// Positions 0..n-1 as a stable sort of the whole list puts them: tier, coverage (when given) and
// weight descending, then the path ascending.
std::vector<uint32_t> Order(const std::vector<foundation::FileInfo>& files, const std::vector<int>& tiers,
                            const std::function<int(uint32_t)>& cov, const std::function<double(uint32_t)>& w) {
  std::vector<uint32_t> order(files.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = static_cast<uint32_t>(i);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) {
    if (tiers[a] != tiers[b]) return tiers[a] > tiers[b];
    if (cov(a) != cov(b)) return cov(a) > cov(b);
    if (w(a) != w(b)) return w(a) > w(b);
    return files[a].Path < files[b].Path;
  });
  return order;
}

}  // namespace plain

TEST_F(RankerTest, WeightsTiersAndOrderEqualThePlainForm) {
  // Names and folders that put every fragment at a folder's start, inside a name, at the name's
  // start and across the name's end, in both cases, with Han text and extensions in any case.
  const std::vector<std::string> folders = {
      "C:\\Users\\Ann\\Documents",  "C:\\Users\\Ann\\AppData\\Local\\Temp", "D:\\work\\obj\\x",
      "D:\\bin\\Debug\\a\\b\\c\\d\\e", "C:\\项目\\预算\\2024",              "E:\\",
      "C:\\Users\\Ann\\OneDrive\\venvs", "/home/ann/Documents",          "/home/ann/.cache/node_modules",
      "/srv/data/年度/总结/a/b/c/d/e/f", "/tmp",                            "C:\\Windows\\Prefetch",
      "D:\\Ärger\\Cache",            "/home/ann/Téléchargements/Desktop"};
  const std::vector<std::string> names = {"report.docx", "Report Final.PDF", "tempfile.tmp", "my-venv.zip",
                                          "预算 报告.xlsx", "thumbcache_32.db", "budget_plan.md", "README",
                                          "REPORT", "季度报告.pptx", "a.b.c.log", "__pycache__.json",
                                          "Makefile", "日志.LOG", "x.part", "Résumé Report.DOCX",
                                          "ＲＥＰＯＲＴ.pdf", "bad\xff name.txt", "ΣΊΣΥΦΟΣ.md", "𠀀报告.txt",
                                          "Re\tport\v-x.TXT", std::string("rep\0ort\r\n.md", 12), "~Report+1.doc",
                                          // Runs of eight ASCII bytes and more, with the bytes about the
                                          // upper-case letters, Han between them.
                                          "@AZ[`az{REPORT-Final.PDF", "ABCDEFGHIJKLMNOPQRSTUVWXYZ report.txt",
                                          "Quarterly REPORT 预算 SUMMARY@[.md", "REPORTREPORT",
                                          // Query tokens whole, cut by separators, or only in the
                                          // extension, in plain and other text.
                                          "Plan-Budget 2024.md", "bud_get.plan", "budgetplan.txt",
                                          "Re-port final.doc", "final report.BUDGET", "Budget Plän.md",
                                          // Stems of sixteen bytes and more: separators, upper case,
                                          // the bytes about their ranges, a zero byte, Han text and
                                          // other text at and across the sixteenth byte.
                                          "Annual_REPORT-Final.Summary Plan-Budget 2024.md",
                                          "abcdefghijklmnop预算qrstuvwxyz_ABC-DEF.txt", "abcdefghijklmno预算 Report.txt",
                                          std::string("ABCDEFGH\0IJKLMNO\tP\vQ\fR-S_T.U V\rW\nX.md", 37),
                                          "\x08\x0e\x1f!,+^`\x7f=:;ReportBudget Plan@[Z{.md",
                                          "REPORTreportREPORT_é_report.txt", "budget_plan_budget_plan_BUDGET-PLAN.md",
                                          "预算报告预算报告预算报告 budget_PLAN_final_report.xlsx"};
  const std::vector<std::string> queries = {"",     "report", "Report", "REPORT.pdf", "预算",    "budget plan",
                                            "temp", "venv",   "季度报告", "a.b",     "makefile", "x",
                                            "résumé", "Σίσυφος", "ｒｅｐｏｒｔ", "@az[`az{report",
                                            "reportreport", "report final", "plan  budget", "budget.plan",
                                            "re port", "finalsummary", "op预算qr", "ijklmnopqrstuvwx", "ghijk",
                                            "reportbudgetplan"};
  std::vector<foundation::FileInfo> files;
  int k = 0;
  for (const auto& folder : folders) {
    for (const auto& name : names) {
      const char sep = folder.front() == '/' ? '/' : '\\';
      const std::string path = folder.back() == sep ? folder + name : folder + sep + name;
      const size_t dot = name.rfind('.');
      auto f = File(path, name, dot == std::string::npos ? "" : name.substr(dot), (k * 37) % 500 - 3);
      files.push_back(std::move(f));
      ++k;
      // A name other than the path's last element: the weight reads the name itself.
      if (k % 3 == 0) {
        auto g = File((folder.back() == sep ? folder : folder + sep) + "x" + std::to_string(k) + ".bin", name,
                      dot == std::string::npos ? "" : name.substr(dot), (k * 41) % 500 - 3);
        files.push_back(std::move(g));
      }
    }
  }
  const int64_t now = clock_.NowUnixMillis();
  for (const auto* ranker : {&win_, &posix_}) {
    const auto style = ranker == &win_ ? paths::PathStyle::kWindows : paths::PathStyle::kPosix;
    for (const auto& q : queries) {
      const RankQuery rq(q);
      for (const auto& f : files) {
        EXPECT_EQ(ranker->CalcFileWeight(rq, f, now), plain::Weight(q, f, now, style)) << q << " " << f.Path;
        EXPECT_EQ(ranker->CalcFileWeight(q, f), plain::Weight(q, f, now, style)) << q << " " << f.Path;
        EXPECT_EQ(FilenameTier(rq, f.Path), plain::Tier(q, f.Path)) << q << " " << f.Path;
        EXPECT_EQ(FilenameTier(q, f.Path), plain::Tier(q, f.Path)) << q << " " << f.Path;
      }
      // The order: a stable sort of the whole list by tier, weight and path.
      struct Plain {
        std::string path;
        int tier;
        double w;
      };
      std::vector<Plain> want;
      for (const auto& f : files) want.push_back({f.Path, plain::Tier(q, f.Path), plain::Weight(q, f, now, style)});
      std::stable_sort(want.begin(), want.end(), [](const Plain& a, const Plain& b) {
        if (a.tier != b.tier) return a.tier > b.tier;
        if (a.w != b.w) return a.w > b.w;
        return a.path < b.path;
      });
      auto sorted = files;
      ranker->SortByWeight(sorted, q);
      ASSERT_EQ(sorted.size(), want.size());
      for (size_t i = 0; i < want.size(); ++i) EXPECT_EQ(sorted[i].Path, want[i].path) << q << " at " << i;
      // The first few of the order alone come out the same.
      std::vector<RankKey> keys;
      for (size_t i = 0; i < files.size(); ++i)
        keys.push_back({plain::Tier(q, files[i].Path), 0, plain::Weight(q, files[i], now, style),
                        static_cast<uint32_t>(i)});
      OrderRankKeys(keys, files, 7);
      for (size_t i = 0; i < 7; ++i) EXPECT_EQ(files[keys[i].at].Path, want[i].path) << q << " at " << i;
    }
  }
}

// Far more extensions than a thread keeps the weights of, asked in a random order so that they take
// each other's places: those of the table in any case, others sharing their first bytes, zero
// bytes inside and at the end, texts over eight bytes, texts outside ASCII, none at all. Each
// file's weight is the plain form's whatever was asked before it.
TEST_F(RankerTest, ExtensionWeightsEqualThePlainFormWhateverWasAskedBefore) {
  std::vector<std::string> exts = {"",         ".",          ".pdf",      ".PDF",       ".Pdf",
                                   ".pd",      ".pdfx",      ".docx",     ".DOCX",      ".doc",
                                   ".7z",      ".gz",        ".tar",      ".xlsx",      ".jpeg",
                                   ".cache",   ".CACHE",     ".temp",     ".part",      ".log",
                                   ".LOG",     ".md",        ".Md",       ".txt",       ".iso",
                                   ".İso",     ".ＰＤＦ",    ".pdf\xff",  "pdf",        ".cachexyz",
                                   ".pptx1234", ".1234567",  ".12345678", ".123456789", ".exe"};
  exts.emplace_back(".pd\0", 4);
  exts.emplace_back(".pdf\0", 5);
  exts.emplace_back(".\0pdf", 5);
  exts.emplace_back("\0", 1);
  exts.emplace_back(std::string(".cache\0\0", 8));
  for (int i = 0; i < 100; ++i) exts.push_back("." + std::to_string(i));
  const int64_t now = clock_.NowUnixMillis();
  std::mt19937 rng(5);
  for (const auto& q : {std::string(""), std::string("a")}) {
    const RankQuery rq(q);
    for (int i = 0; i < 4000; ++i) {
      const std::string& ext = exts[rng() % exts.size()];
      const auto f = File("/home/ann/a" + ext, "a" + ext, ext);
      ASSERT_EQ(posix_.CalcFileWeight(rq, f, now), plain::Weight(q, f, now, paths::PathStyle::kPosix))
          << q << " " << ::testing::PrintToString(ext);
    }
  }
}

// A list as the keyword searcher ranks it: runs of files of one folder and lone files, Latin and
// Han names, noise and user folders (some fragments crossing from the folder into the name), every
// depth, ages with many equal weights, names that differ from the path's last element, texts
// outside ASCII and Han, a repeated path. The relevance order of the best `want` (tiers and
// coverage first, weights only where they can matter, a folder read once per run) must equal the
// plain form: every file's tier and weight computed on its own and the whole list sorted stably.
TEST_F(RankerTest, RelevanceOrderEqualsThePlainWholeSort) {
  const std::vector<std::string> win_folders = {
      "C:\\Users\\Ann\\Documents\\年度", "C:\\Users\\Ann\\AppData\\Local\\Temp", "D:\\work\\obj",
      "D:\\src\\bin",                     "D:\\项目\\合同\\2024\\a\\b\\c\\d\\e\\f", "E:",
      "C:\\Users\\Ann\\OneDrive\\venvs",  "D:\\Ärger\\Cache",                      "C:\\Users\\Ann\\Desktop",
      "D:\\x\\node_modules\\y",           "D:\\THUMBCACHE",                        "D:\\a\\.git",
      "D:\\report",                       "D:\\年度\\总结",                        "C:\\Users\\Ann\\Downloads\\x\\y\\z"};
  const std::vector<std::string> posix_folders = {
      "/home/ann/Documents/年度", "/home/ann/.cache/x",     "/srv/work/obj",     "/srv/src/bin",
      "/data/项目/合同/2024/a/b/c/d/e/f", "",             "/home/ann/OneDrive/venvs", "/home/ann/Téléchargements",
      "/home/ann/Desktop",        "/srv/x/node_modules/y", "/tmp",              "/srv/a/.git",
      "/srv/report",              "/srv/年度/总结",        "/home/ann/Downloads/x/y/z"};
  const std::vector<std::string> names = {
      "report.docx",     "Report Final.PDF", "年度总结.xlsx",   "年度 总结 2024.pdf", "合同.doc",      "合同-final.zip",
      "Debug.exe",       "Release",          "budget_plan.md",  "venv.txt",           "tmpfile.tmp",   "__pycache__.json",
      "x.İso",           "Résumé report.DOCX", "bad\xff.txt",   "ＲＥＰＯＲＴ.pdf",   "thumbcache_32.db", ".hidden",
      "report.pdf",      "REPORT",           "总结报告.pptx",   "plan·年度.md",       "a.b.c.log"};
  const std::vector<int64_t> ages = {-5, 0, 3, 10, 29, 100, 366, 400, 2000};
  const std::vector<double> heats = {0, 0.25, 0.5, 1, -4};  // -4: a factor below zero
  const std::vector<std::string> queries = {"",        "report", "report.pdf", "年度 总结", "合同",  "budget plan",
                                            "temp",    "venv",   "x",          "bin\\debug", "bin/debug", "obj",
                                            "Résumé", "REPORT.DOCX", "年度/总结", "documents", " 总结 "};
  const int64_t now = clock_.NowUnixMillis();
  for (const auto* ranker : {&win_, &posix_}) {
    const bool win = ranker == &win_;
    const auto style = win ? paths::PathStyle::kWindows : paths::PathStyle::kPosix;
    const auto& folders = win ? win_folders : posix_folders;
    std::mt19937 rng(win ? 7 : 11);
    std::vector<foundation::FileInfo> files;
    std::vector<int> coverage;
    std::unordered_map<std::string, double> heat;
    size_t folder = 0;
    while (files.size() < 1500) {
      if (rng() % 3 == 0) folder = rng() % folders.size();  // else another file of the same folder
      std::string name = names[rng() % names.size()];
      if (rng() % 2) name.insert(0, std::to_string(rng() % 50));
      const char sep = win ? '\\' : '/';
      // Now and then a file without a folder.
      const std::string path = rng() % 40 == 0 ? name : folders[folder] + sep + name;
      const size_t dot = name.rfind('.');
      std::string ext = dot == std::string::npos ? "" : name.substr(dot);
      if (rng() % 5 == 0) {
        for (auto& c : ext) c = static_cast<char>(std::toupper(static_cast<unsigned char>(c)));
      }
      if (rng() % 7 == 0) ext = ".PDF";
      auto f = File(path, rng() % 10 == 0 ? "other " + name : name, ext, ages[rng() % ages.size()]);
      if (rng() % 3 == 0) f.ModifiedTime = now - static_cast<int64_t>(rng() % 1000) * kDay;
      files.push_back(f);
      if (rng() % 50 == 0) files.push_back(f);  // the same path twice: the position decides
      while (coverage.size() < files.size()) coverage.push_back(static_cast<int>(rng() % 4));
      if (rng() % 6 == 0) heat[f.Path] = heats[rng() % heats.size()];
    }
    const size_t n = files.size();
    for (const auto& q : queries) {
      std::vector<int> tiers(n);
      std::vector<double> weights(n);
      for (size_t i = 0; i < n; ++i) {
        tiers[i] = plain::Tier(q, files[i].Path);
        weights[i] = plain::Weight(q, files[i], now, style);
      }
      const RankQuery rq(q);
      for (bool with_cov : {false, true}) {
        for (bool with_heat : {false, true}) {
          auto w = [&](uint32_t i) {
            auto h = heat.find(files[i].Path);
            return with_heat && h != heat.end() ? weights[i] * (1 + 0.3 * h->second) : weights[i];
          };
          auto cov = [&](uint32_t i) { return with_cov ? coverage[i] : 0; };
          const auto plain_order = plain::Order(files, tiers, cov, w);
          for (size_t want : {size_t{0}, size_t{1}, size_t{7}, size_t{50}, n - 1, n, n + 5}) {
            SCOPED_TRACE(fmt::format("{} query \"{}\" coverage {} heat {} want {}", win ? "windows" : "posix", q,
                                     with_cov, with_heat, want));
            const auto got = ranker->RelevanceOrder(rq, files, with_cov ? &coverage : nullptr,
                                                    with_heat ? &heat : nullptr, want, now);
            const std::vector<uint32_t> expect(plain_order.begin(),
                                               plain_order.begin() + static_cast<ptrdiff_t>(std::min(want, n)));
            ASSERT_EQ(got, expect);
          }
        }
      }
      // SortByWeight is the same order without coverage and heat.
      auto sorted = files;
      ranker->SortByWeight(sorted, q);
      const auto plain_order = plain::Order(files, tiers, [](uint32_t) { return 0; }, [&](uint32_t i) { return weights[i]; });
      for (size_t i = 0; i < n; ++i) ASSERT_EQ(sorted[i], files[plain_order[i]]) << q << " at " << i;
    }
  }
}

// Late files in no particular order, with `earlier` standing for the order of the list they were
// cut from: one large group of equal weights, many paths twice (only that order tells them apart),
// coverage and heat. Every page equals the one of the ordered list, file for file; without
// `earlier` the repeated paths come out in the shuffled order instead.
TEST_F(RankerTest, FilesInNoParticularOrderRankAsTheOrderedListTheyStandFor) {
  const std::vector<std::string> folders = {"C:\\Users\\Ann\\Documents", "D:\\report", "E:",
                                            "C:\\Users\\Ann\\AppData\\Local\\Temp\\x"};
  std::mt19937 rng(29);
  std::vector<foundation::FileInfo> files;
  std::vector<int> coverage;
  std::unordered_map<std::string, double> heat;
  for (int i = 0; i < 900; ++i) {
    const std::string name = fmt::format("report {}.docx", i % 37);
    auto f = File(folders[i % folders.size()] + "\\" + name, name, ".docx", 60);
    const int times = i % 3 == 0 ? 3 : 1;  // the same path again, at once or later
    for (int t = 0; t < times; ++t) {
      files.push_back(f);
      coverage.push_back(static_cast<int>(rng() % 2));
    }
    if (i % 11 == 0) heat[f.Path] = 0.5;
  }
  const size_t n = files.size();
  // shuffled[i] is files[from[i]].
  std::vector<uint32_t> from(n);
  for (uint32_t i = 0; i < n; ++i) from[i] = i;
  std::shuffle(from.begin(), from.end(), rng);
  std::vector<foundation::FileInfo> shuffled;
  std::vector<int> shuffled_cov;
  for (uint32_t i : from) {
    shuffled.push_back(files[i]);
    shuffled_cov.push_back(coverage[i]);
  }
  const int64_t now = clock_.NowUnixMillis();
  int differs_without = 0;
  for (const bool with_heat : {false, true}) {
    for (const size_t want : {size_t{1}, size_t{7}, size_t{50}, size_t{200}, size_t{1000}, n}) {
      SCOPED_TRACE(fmt::format("heat {} want {}", with_heat, want));
      const auto expect = win_.RelevanceOrder(RankQuery("report"), files, &coverage, with_heat ? &heat : nullptr,
                                              want, now);
      LateFiles late;
      late.heat = with_heat;
      late.fill = [&](const std::vector<uint32_t>&) {
        return with_heat ? heat : std::unordered_map<std::string, double>{};
      };
      late.earlier = [&](uint32_t a, uint32_t b) { return from[a] < from[b]; };
      auto mapped = [&](const std::vector<uint32_t>& got) {
        std::vector<uint32_t> out;
        for (uint32_t i : got) out.push_back(from[i]);
        return out;
      };
      ASSERT_EQ(mapped(win_.RelevanceOrder(RankQuery("report"), shuffled, &shuffled_cov, late, want, now)), expect);
      late.earlier = nullptr;
      differs_without +=
          mapped(win_.RelevanceOrder(RankQuery("report"), shuffled, &shuffled_cov, late, want, now)) != expect;
    }
  }
  EXPECT_GE(differs_without, 4);
}

// One large tier-and-coverage group, where the ranker leaves out files by a bound on their weight:
// kinds of file whose bound overrates them (deep, noise folders), whose bound is exact (a shallow
// user folder) or between, in shuffled runs, with heat raising some, and with heat turning every
// weight below zero. Every page must equal the plain whole sort's first places.
TEST_F(RankerTest, PagesOfALargeGroupEqualThePlainWholeSort) {
  struct Kind {
    const char* folder;
    const char* name;  // {} is the file's number
    int64_t days;
    int count;
  };
  const Kind kinds[] = {
      {"C:\\Users\\Ann\\AppData\\Local\\Temp\\a\\b\\c", "report{}.docx", 2, 400},  // bound far above
      {"D:\\p\\q\\r\\s\\t\\u\\v\\w", "report{}.docx", 2, 300},                     // deep: ×0.7
      {"C:\\Desktop", "report{}.docx", 2, 20},                                     // bound exact
      {"E:", "report{}.pdf", 400, 60},                                             // shallow, old
      {"C:\\Users\\Ann\\Documents\\x", "report{}.txt", 20, 150},                   // user folder
      {"C:\\Desktop", "my report{}.md", 2, 30},                                    // later in the name
      {"E:", "x report{}.zip", 400, 100},
  };
  std::vector<foundation::FileInfo> files;
  for (const auto& k : kinds) {
    for (int i = 0; i < k.count; ++i) {
      const std::string name = fmt::format(fmt::runtime(k.name), i % 97);
      files.push_back(File(std::string(k.folder) + "\\" + name, name, name.substr(name.rfind('.')), k.days));
    }
  }
  // Shuffled in runs of up to four files of one folder.
  std::mt19937 rng(5);
  for (size_t i = 0; i + 4 < files.size(); i += 4) {
    const size_t other = i + 4 * (rng() % ((files.size() - i) / 4));
    std::swap_ranges(files.begin() + i, files.begin() + i + 4, files.begin() + other);
  }
  const int64_t now = clock_.NowUnixMillis();
  const size_t n = files.size();
  for (const std::string q : {"report", "report.docx", "my report"}) {
    for (int heat_kind : {0, 1, 2}) {  // none, some raised, every factor below zero
      std::unordered_map<std::string, double> heat;
      for (size_t i = 0; i < n; ++i) {
        if (heat_kind == 1 && i % 9 == 0) heat[files[i].Path] = 1;
        if (heat_kind == 2) heat[files[i].Path] = -4;
      }
      std::vector<double> w(n);
      std::vector<int> tiers(n);
      for (size_t i = 0; i < n; ++i) {
        tiers[i] = plain::Tier(q, files[i].Path);
        w[i] = plain::Weight(q, files[i], now, paths::PathStyle::kWindows);
        if (auto h = heat.find(files[i].Path); h != heat.end()) w[i] *= 1 + 0.3 * h->second;
      }
      const auto plain_order = plain::Order(files, tiers, [](uint32_t) { return 0; }, [&](uint32_t i) { return w[i]; });
      for (size_t want : {1, 5, 20, 50, 200, 700}) {
        SCOPED_TRACE(fmt::format("query \"{}\" heat {} want {}", q, heat_kind, want));
        const auto got = win_.RelevanceOrder(RankQuery(q), files, nullptr, &heat, want, now);
        ASSERT_EQ(got, std::vector<uint32_t>(plain_order.begin(), plain_order.begin() + static_cast<ptrdiff_t>(want)));
      }
    }
  }
}

// The whole list the keyword searcher ranks for a common word (as many files as the full-text step
// hands over, the word in most names, in some folders only), with coverage and heat: every page of
// 50 and of 200 down to the thousandth place equals the same places of the plain whole sort.
TEST_F(RankerTest, PagesOfACommonWordDownToTheThousandthPlaceEqualThePlainWholeSort) {
  const std::vector<std::string> folders = {"C:\\Users\\Ann\\Documents", "C:\\Users\\Ann\\AppData\\Local\\Temp",
                                            "D:\\report\\2024", "E:", "D:\\p\\q\\r\\s\\t\\u\\v\\w\\x",
                                            "C:\\Users\\Ann\\Desktop\\report"};
  const std::vector<std::string> names = {"report{}.docx", "Report {}.pdf", "report_{}.md", "my report {}.txt",
                                          "plan {}.xlsx",  "report.zip",    "notes{}.tmp",  "REPORT{}"};
  const std::vector<int64_t> ages = {1, 10, 29, 100, 400};
  std::mt19937 rng(13);
  std::vector<foundation::FileInfo> files;
  std::vector<int> coverage;
  std::unordered_map<std::string, double> heat;
  const int64_t now = clock_.NowUnixMillis();
  while (files.size() < 10000) {
    const std::string name = fmt::format(fmt::runtime(names[rng() % names.size()]), rng() % 300);
    const std::string path = folders[rng() % folders.size()] + "\\" + name;
    const size_t dot = name.rfind('.');
    files.push_back(File(path, name, dot == std::string::npos ? "" : name.substr(dot), ages[rng() % ages.size()]));
    coverage.push_back(static_cast<int>(rng() % 3));
    if (rng() % 11 == 0) heat[path] = rng() % 2 ? 1.0 : 0.25;
  }
  const size_t n = files.size();
  for (const std::string q : {"report", "report plan"}) {
    std::vector<int> tiers(n);
    std::vector<double> w(n);
    size_t in_names = 0;
    for (size_t i = 0; i < n; ++i) {
      tiers[i] = plain::Tier(q, files[i].Path);
      in_names += tiers[i] > 0;
      w[i] = plain::Weight(q, files[i], now, paths::PathStyle::kWindows);
      if (auto h = heat.find(files[i].Path); h != heat.end()) w[i] *= 1 + 0.3 * h->second;
    }
    EXPECT_GT(in_names, n / 2) << q;
    const auto plain_order =
        plain::Order(files, tiers, [&](uint32_t i) { return coverage[i]; }, [&](uint32_t i) { return w[i]; });
    for (size_t page : {50, 200}) {
      for (size_t offset : {0, 50, 350, 1000}) {
        SCOPED_TRACE(fmt::format("query \"{}\" page {} offset {}", q, page, offset));
        const auto got = win_.RelevanceOrder(RankQuery(q), files, &coverage, &heat, offset + page, now);
        ASSERT_EQ(got.size(), offset + page);
        for (size_t i = offset; i < got.size(); ++i) ASSERT_EQ(got[i], plain_order[i]) << i;
      }
    }
  }
}

class RerankTest : public RankerTest {
 protected:
  std::vector<foundation::FileInfo> Five() {
    std::vector<foundation::FileInfo> v;
    for (int i = 1; i <= 5; ++i) v.push_back(File("D:\\f" + std::to_string(i), "f" + std::to_string(i), ""));
    return v;
  }
  static std::vector<std::string> Names(const std::vector<foundation::FileInfo>& v) {
    std::vector<std::string> out;
    for (const auto& f : v) out.push_back(f.Name);
    return out;
  }
  pelora::testing::FakePluginHost host_;
};

TEST_F(RerankTest, ReplyOrderThenUnnamedThenRest) {
  host_.SetHook("rerank.rerank", [](const std::string&) {
    return R"({"results":[{"index":2,"relevance_score":0.9},{"index":0,"relevance_score":0.5},{"index":9}]})";
  });
  auto out = win_.RerankResults("q", Five(), &host_);
  EXPECT_EQ(Names(out), (std::vector<std::string>{"f3", "f1", "f2", "f4", "f5"}));
  auto calls = host_.HookCalls();
  ASSERT_EQ(calls.size(), 1u);
  auto body = nlohmann::json::parse(calls[0].body);
  EXPECT_EQ(body["query"], "q");
  EXPECT_EQ(body["documents"], (std::vector<std::string>{"f1", "f2", "f3", "f4", "f5"}));
  EXPECT_EQ(body["top_n"], 5);
}

TEST_F(RerankTest, OnlyTheFirstTwentyAreSent) {
  std::vector<foundation::FileInfo> many;
  for (int i = 0; i < 25; ++i) many.push_back(File("D:\\g" + std::to_string(i), "g" + std::to_string(i), ""));
  host_.SetHook("rerank.rerank", [](const std::string&) { return R"({"results":[{"index":19},{"index":19}]})"; });
  auto out = win_.RerankResults("q", many, &host_);
  ASSERT_EQ(out.size(), 25u);
  EXPECT_EQ(out[0].Name, "g19");
  EXPECT_EQ(out[1].Name, "g0");
  EXPECT_EQ(out[19].Name, "g18");
  EXPECT_EQ(out[20].Name, "g20");
  EXPECT_EQ(nlohmann::json::parse(host_.HookCalls()[0].body)["top_n"], 20);
}

TEST_F(RerankTest, UnchangedWithoutHostHookOrUsableReply) {
  const auto five = Names(Five());
  EXPECT_EQ(Names(win_.RerankResults("q", Five(), nullptr)), five);
  EXPECT_EQ(Names(win_.RerankResults("q", Five(), &host_)), five);  // no hook registered
  EXPECT_TRUE(host_.HookCalls().empty());
  for (const char* reply : {"", "not json", R"({"results":[]})", R"({"code":1,"error":"boom"})", "[1,2]"}) {
    host_.SetHook("rerank.rerank", [reply](const std::string&) { return std::string(reply); });
    EXPECT_EQ(Names(win_.RerankResults("q", Five(), &host_)), five) << reply;
  }
  // A single file is never sent.
  const size_t before = host_.HookCalls().size();
  EXPECT_EQ(win_.RerankResults("q", {File("D:\\x", "x", "")}, &host_).size(), 1u);
  EXPECT_EQ(host_.HookCalls().size(), before);
}

}  // namespace
}  // namespace pelora::search
