// The full-text index under a realistic load: synthetic file rows (names in Chinese and English,
// camera and screenshot names, folders 2 to 7 deep on three drives) segmented and written the way the
// bulk builder writes them, then SearchWithCoverage timed by query class, searches timed while a
// writer adds rows beside them, and the index's size on disk.
//
//   fts_bench [--rows N] [--queries Q] [--dir DIR [--reuse]] [--no-writer]
//     N defaults to 1,000,000 rows; Q to 300 queries per class; DIR to a fresh temp folder (kept when
//     given). --reuse queries the index already in DIR (built with the same N) instead of building;
//     --no-writer leaves out the phase with a writer beside the searches (which adds rows);
//     --small-batches also times the rows written in transactions of 1000 (incremental passes);
//     --no-raw leaves out the raw insert beside the build (a minute at 3 million rows).
// The build is the builder's bulk load (the rows spilled in buckets by row id, then written in row-id
// order in slices of at least --slice rows, the builder's own default, one merge), against the floor
// of a raw FTS5 insert of the same rows in one transaction (FTS5's default merging as it goes); the
// merge that would bring the raw index to one segment as the builder's is timed apart beside it.
#include <algorithm>
#include <array>
#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <string>
#include <string_view>
#include <thread>
#include <unordered_set>
#include <vector>

#include <fmt/format.h>

#include "runtime/sqlite.h"
#include "storage/fts/fts_builder.h"
#include "storage/fts/fts_index.h"
#include "rand.h"

namespace {

namespace fs = std::filesystem;
using pelora::storage::FileRecord;
using pelora::storage::FTSIndex;
using SteadyClock = std::chrono::steady_clock;

double secondsSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double>(SteadyClock::now() - t0).count();
}
double msSince(SteadyClock::time_point t0) {
  return std::chrono::duration<double, std::milli>(SteadyClock::now() - t0).count();
}

using pelora::bench::Rand;

// Words people put in file and folder names.
constexpr std::array<const char*, 234> kEnglish = {
    "report", "budget", "invoice", "meeting", "notes", "draft", "final", "review", "plan", "project", "summary", "proposal", "contract", "agenda", "minutes", "schedule", "design", "spec", "requirements", "roadmap", "presentation", "slides", "chart", "analysis", "data", "export", "import", "backup", "archive", "photo", "scan", "receipt", "statement", "tax", "salary", "payroll", "expense", "travel", "flight", "hotel", "booking", "ticket", "resume", "cover", "letter", "application", "offer", "interview", "training", "manual", "guide", "tutorial", "readme", "license", "changelog", "release", "version", "build", "test", "demo", "sample", "template", "form", "survey", "feedback", "customer", "client", "vendor", "supplier", "order", "purchase", "quote", "price", "catalog", "product", "inventory", "stock", "sales", "marketing", "campaign", "brand", "logo", "banner", "poster", "flyer", "brochure", "newsletter", "blog", "article", "paper", "thesis", "research", "experiment", "results", "figure", "table", "appendix", "chapter", "book", "novel", "story", "poem", "lyrics", "music", "song", "album", "video", "movie", "clip", "recording", "podcast", "lecture", "course", "lesson", "homework", "exam", "quiz", "grade", "transcript", "certificate", "diploma", "passport", "visa", "insurance", "policy", "claim", "medical", "health", "doctor", "prescription", "lab", "xray", "appointment", "calendar", "contacts", "address", "phone", "email", "message", "chat", "log", "config", "settings", "setup", "install", "driver", "firmware", "update", "patch", "script", "source", "code", "module", "library", "package", "database", "schema", "query", "server", "network", "security", "password", "key", "audit", "compliance", "risk", "strategy", "vision", "mission", "goals", "okr", "kpi", "metrics", "dashboard", "quarterly", "annual", "monthly", "weekly", "daily", "q1", "q2", "q3", "q4", "january", "february", "march", "april", "may", "june", "july", "august", "september", "october", "november", "december", "team", "staff", "hr", "finance", "legal", "support", "operations", "engineering", "personal", "family", "kids", "school", "wedding", "birthday", "holiday", "vacation", "trip", "beach", "mountain", "garden", "house", "apartment", "rent", "lease", "mortgage", "loan", "bank", "account", "card", "wallet", "crypto", "game", "save", "mod", "screenshot", "wallpaper", "icon", "font", "theme"};

constexpr std::array<const char*, 155> kChinese = {
    "项目", "计划", "报告", "会议", "纪要", "合同", "财务", "预算", "设计", "图片", "学习", "笔记", "数据", "分析", "产品", "需求", "客户", "资料", "总结", "方案", "年度", "季度", "月度", "工作", "周报", "日报", "汇报", "演示", "文档", "表格", "统计", "发票", "报销", "差旅", "申请", "审批", "通知", "公告", "制度", "流程", "规范", "标准", "手册", "指南", "教程", "培训", "考试", "成绩", "简历", "面试", "招聘", "员工", "工资", "社保", "保险", "税务", "银行", "账单", "收据", "订单", "采购", "供应商", "库存", "销售", "市场", "推广", "品牌", "宣传", "海报", "视频", "音乐", "照片", "旅行", "家庭", "孩子", "学校", "作业", "论文", "研究", "实验", "结果", "附件", "目录", "章节", "小说", "故事", "诗歌", "课程", "讲义", "课件", "复习", "答案", "试卷", "证书", "护照", "签证", "病历", "体检", "医院", "药品", "租房", "房屋", "装修", "贷款", "理财", "基金", "股票", "投资", "风险", "审计", "合规", "战略", "目标", "绩效", "考核", "部门", "团队", "人事", "行政", "法务", "技术", "开发", "测试", "运维", "安全", "网络", "服务器", "数据库", "接口", "文件", "备份", "归档", "草稿", "终稿", "修订", "初稿", "模板", "样例", "说明", "介绍", "简介", "协议", "授权", "许可", "证明", "报价", "清单", "明细", "汇总", "对账", "预测", "回顾", "复盘", "规划", "安排"};

constexpr std::array<const char*, 24> kExt = {".docx", ".xlsx", ".pptx", ".pdf", ".txt", ".md", ".jpg", ".png",
                                              ".mp4", ".mp3", ".zip", ".csv", ".json", ".xml", ".html", ".doc",
                                              ".xls", ".ppt", ".rar", ".7z", ".psd", ".ai", ".mov", ".wav"};
constexpr std::array<const char*, 6> kUsers = {"alice", "bob", "zhang.wei", "li.na", "wang.fang", "admin"};
constexpr std::array<const char*, 9> kRoots = {"Documents", "Desktop", "Downloads", "Pictures", "Videos",
                                               "Music", "工作", "项目资料", "OneDrive"};

// Word frequencies in names follow a Zipf law (rank r weighs 1/r) over a vocabulary of the real
// words above, then many generated ones, as in a real disk where a few words are everywhere and most
// are rare.
struct Zipf {
  std::vector<double> cdf;
  explicit Zipf(size_t n) {
    double sum = 0;
    for (size_t r = 1; r <= n; ++r) sum += 1.0 / static_cast<double>(r);
    double acc = 0;
    for (size_t r = 1; r <= n; ++r) {
      acc += 1.0 / static_cast<double>(r) / sum;
      cdf.push_back(acc);
    }
  }
  size_t draw(Rand& rnd) const {
    auto it = std::lower_bound(cdf.begin(), cdf.end(), rnd.unit());
    return std::min(static_cast<size_t>(it - cdf.begin()), cdf.size() - 1);
  }
};

struct Vocab {
  std::vector<std::string> en, cn;
  Zipf en_zipf{1}, cn_zipf{1};
  Vocab() {
    for (const char* w : kEnglish) en.push_back(w);
    constexpr std::array<const char*, 40> syl = {"ka", "lo", "mi", "ter", "son", "ra", "ble", "ven", "dor", "pa",
                                                 "qui", "sel", "tan", "mo", "re", "fi", "gar", "nel", "bo", "cas",
                                                 "lin", "ment", "pro", "vis", "dat", "ex", "port", "plan", "na",
                                                 "tri", "cor", "ul", "zen", "hu", "wex", "jo", "stra", "gle", "dun",
                                                 "fy"};
    for (const char* a : syl)
      for (const char* b : syl)
        for (const char* c : {"", "x", "ly", "ton", "er"}) en.push_back(std::string(a) + b + c);
    for (const char* w : kChinese) cn.push_back(w);
    const std::string han =
        "的一是在不了有和人这中大为上个国我以要他时来用们生到作地于出就分对成会可主发年动同工也能下过子说产种面而方后"
        "多定行学法所民得经十三之进着等部度家电力里如水化高自二理起小物现实加量都两体制机当使点从业本去把性好应开它合还"
        "因由其些然前外天政四日那社义事平形相全表间样与关各重新线内数正心反你明看原又么利比或但质气第向道命此变条只没结"
        "解问意建月公无系军很情者最立代想已通并提直题党程展五果料象员革位入常文总次品式活设及管特件长求老头基资边流路级"
        "少图山统接知较将组见计别她手角期根论运农指几九区强放决西被干做必战先回则任取据处队南给色光门即保治北造百规热领"
        "七海口东导器压志世金增争济阶油思术极交受联什认六共权收证改清己美再采转更单风切打白教速花带安场身车例真务具万每";
    std::vector<std::string> chars;
    for (size_t i = 0; i < han.size(); i += 3) chars.push_back(han.substr(i, 3));
    Rand r{99};
    for (int i = 0; i < 6000; ++i) cn.push_back(chars[r.below(chars.size())] + chars[r.below(chars.size())]);
    en_zipf = Zipf(en.size());
    cn_zipf = Zipf(cn.size());
  }
};

const Vocab& vocab() {
  static const Vocab v;
  return v;
}

// The words a name was made of (for drawing queries the way a user remembers a file).
struct Words {
  std::vector<std::string> en, cn;
};

std::string enWord(Rand& r, Words* w = nullptr) {
  std::string s = vocab().en[vocab().en_zipf.draw(r)];
  if (w) w->en.push_back(s);
  return s;
}
std::string cnWord(Rand& r, Words* w = nullptr) {
  std::string s = vocab().cn[vocab().cn_zipf.draw(r)];
  if (w) w->cn.push_back(s);
  return s;
}

std::string capitalise(std::string w) {
  if (!w.empty() && w[0] >= 'a' && w[0] <= 'z') w[0] = static_cast<char>(w[0] - 'a' + 'A');
  return w;
}

std::string folderName(Rand& r) {
  switch (r.below(4)) {
    case 0: return capitalise(enWord(r));
    case 1: return cnWord(r);
    case 2: return cnWord(r) + cnWord(r);
    default: return fmt::format("{}_{}", enWord(r), 2015 + r.below(11));
  }
}

std::string fileBase(Rand& r, size_t i, Words* w) {
  const size_t kind = r.below(100);
  if (kind < 40) {  // English words
    const char* seps[] = {" ", "_", "-", ""};
    const char* sep = seps[r.below(4)];
    std::string s = r.below(3) == 0 ? capitalise(enWord(r, w)) : enWord(r, w);
    const size_t words = 1 + r.below(3);
    for (size_t k = 1; k < words; ++k) s += sep[0] ? std::string(sep) + enWord(r, w) : capitalise(enWord(r, w));
    if (r.below(3) == 0) s += fmt::format("{}{}", sep[0] ? sep : "_", 2015 + r.below(11));
    if (r.below(5) == 0) s += fmt::format("_v{}", 1 + r.below(9));
    return s;
  }
  if (kind < 75) {  // Chinese words
    std::string s;
    if (r.below(4) == 0) s += fmt::format("{}年", 2015 + r.below(11));
    const size_t words = 1 + r.below(3);
    for (size_t k = 0; k < words; ++k) s += cnWord(r, w);
    if (r.below(5) == 0) s += r.below(2) ? "（终稿）" : "_修订版";
    if (r.below(6) == 0) s += fmt::format("_{}", enWord(r, w));
    return s;
  }
  if (kind < 85) return fmt::format("IMG_2023{:02d}{:02d}_{:06d}", 1 + r.below(12), 1 + r.below(28), i % 1000000);
  if (kind < 92) return fmt::format("微信图片_2023{:02d}{:02d}{:06d}", 1 + r.below(12), 1 + r.below(28), i % 1000000);
  if (kind < 96) return fmt::format("Screenshot 2024-{:02d}-{:02d} {:06d}", 1 + r.below(12), 1 + r.below(28), i % 1000000);
  return fmt::format("DSC{:05d}", i % 100000);
}

FileRecord makeRow(size_t i, Words* words = nullptr) {
  Rand r{i * 7919 + 17};
  const char* drives[] = {"C:", "D:", "E:"};
  std::string path = drives[r.below(3)];
  if (path == "C:") path += fmt::format("\\Users\\{}\\{}", kUsers[r.below(kUsers.size())], kRoots[r.below(kRoots.size())]);
  else path += fmt::format("\\{}", kRoots[r.below(kRoots.size())]);
  const size_t depth = 1 + r.below(5);
  for (size_t d = 0; d < depth; ++d) path += "\\" + folderName(r);
  const std::string ext = kExt[r.below(kExt.size())];
  const std::string name = fileBase(r, i, words) + ext;
  path += "\\" + name;
  return FileRecord{path, pelora::storage::FTSNameColumn(name), path, ext};
}

struct Stats {
  double p50 = 0, p95 = 0, max = 0, mean = 0;
};
Stats stats(std::vector<double> v) {
  Stats s;
  if (v.empty()) return s;
  std::sort(v.begin(), v.end());
  auto at = [&](double q) { return v[std::min(v.size() - 1, static_cast<size_t>(q * static_cast<double>(v.size())))]; };
  s.p50 = at(0.5);
  s.p95 = at(0.95);
  s.max = v.back();
  double sum = 0;
  for (double x : v) sum += x;
  s.mean = sum / static_cast<double>(v.size());
  return s;
}

struct QueryClass {
  std::string name;
  std::vector<std::string> queries;
};

// Queries a user types to find a file they have: words of the name of a random file of the index
// (so common words come up as often as they occur), two of them, Chinese words of 2 to 4 characters,
// and misses; then one ASCII word and Chinese words drawn evenly from the vocabulary.
std::vector<QueryClass> makeQueries(size_t per_class, size_t rows) {
  Rand r{424242};
  std::vector<QueryClass> classes = {{"one_ascii_word", {}}, {"two_ascii_words", {}}, {"han_2_to_4", {}}, {"miss", {}},
                                     {"one_ascii_word_uniform", {}}, {"han_2_to_4_uniform", {}}};
  auto wordsOf = [&](auto want) {
    while (true) {
      Words w;
      (void)makeRow(r.below(rows), &w);
      if (want(w)) return w;
    }
  };
  for (size_t i = 0; i < per_class; ++i) {
    auto one = wordsOf([](const Words& w) { return !w.en.empty(); });
    classes[0].queries.push_back(one.en[r.below(one.en.size())]);
    auto two = wordsOf([](const Words& w) { return w.en.size() >= 2; });
    const size_t k = r.below(two.en.size() - 1);
    classes[1].queries.push_back(two.en[k] + " " + two.en[k + 1]);
    auto han = wordsOf([](const Words& w) { return !w.cn.empty(); });
    const size_t j = r.below(han.cn.size());
    std::string q = han.cn[j];
    if (j + 1 < han.cn.size()) {
      switch (r.below(3)) {
        case 0: q += han.cn[j + 1]; break;                // 4 characters
        case 1: q += han.cn[j + 1].substr(0, 3); break;   // 3 characters
        default: break;                                   // 2 characters
      }
    }
    classes[2].queries.push_back(q);
    const char* misses[] = {"zqxv", "qwpfk", "xjzv", "鼹鼠龘", "犇骉"};
    classes[3].queries.push_back(fmt::format("{}{}", misses[r.below(5)], r.below(10) == 0 ? "" : std::to_string(r.below(1000))));
    // The same classes with every word of the vocabulary equally likely (most words are rare).
    const auto& v = vocab();
    classes[4].queries.push_back(v.en[r.below(v.en.size())]);
    std::string u = v.cn[r.below(v.cn.size())];
    if (r.below(2) == 0) u += v.cn[r.below(v.cn.size())];
    classes[5].queries.push_back(u);
  }
  return classes;
}

struct ClassTiming {
  std::vector<double> ms;
  size_t errors = 0;
  size_t hits = 0;
};

ClassTiming timeClass(FTSIndex& idx, const QueryClass& c) {
  ClassTiming t;
  for (const auto& q : c.queries) {
    const auto t0 = SteadyClock::now();
    auto r = idx.SearchWithCoverage(q, 10000);
    t.ms.push_back(msSince(t0));
    if (!r) ++t.errors;
    else t.hits += r->paths.size();
  }
  return t;
}

uint64_t dirSize(const fs::path& dir) {
  uint64_t total = 0;
  for (const auto& e : fs::recursive_directory_iterator(dir)) {
    if (e.is_regular_file()) total += e.file_size();
  }
  return total;
}

}  // namespace

int main(int argc, char** argv) {
  size_t rows = 1'000'000;
  size_t per_class = 300;
  std::string dir_arg;
  bool reuse = false;
  bool no_writer = false;
  bool verbose = false;
  bool small_batches = false;
  bool raw = true;
  size_t bulk_slice = pelora::storage::FTSBuilderOptions{}.bulk_slice;
  for (int i = 1; i < argc; ++i) {
    std::string_view a = argv[i];
    if (a == "--rows" && i + 1 < argc) rows = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--queries" && i + 1 < argc) per_class = std::strtoull(argv[++i], nullptr, 10);
    else if (a == "--dir" && i + 1 < argc) dir_arg = argv[++i];
    else if (a == "--reuse") reuse = true;
    else if (a == "--no-writer") no_writer = true;
    else if (a == "--verbose") verbose = true;
    else if (a == "--small-batches") small_batches = true;
    else if (a == "--no-raw") raw = false;
    else if (a == "--slice" && i + 1 < argc) bulk_slice = std::strtoull(argv[++i], nullptr, 10);
    else {
      std::fprintf(stderr, "usage: fts_bench [--rows N] [--queries Q] [--dir DIR [--reuse]] [--no-writer] [--small-batches] [--no-raw] [--slice ROWS]\n");
      return 2;
    }
  }
  const bool own_dir = dir_arg.empty();
  const fs::path dir = own_dir ? fs::temp_directory_path() / fmt::format("fts_bench_{}", ::getpid()) : fs::path(dir_arg);
  fs::create_directories(dir);
  const std::string db_path = (dir / "fts_index.db").string();
  if (!reuse) {
    fs::remove(db_path);
    fs::remove(db_path + "-wal");
    fs::remove(db_path + "-shm");
  }

  auto opened = FTSIndex::NewFTSIndex(db_path);
  if (!opened) {
    std::fprintf(stderr, "open: %s\n", opened.error().Text().c_str());
    return 1;
  }
  auto idx = *opened;
  fmt::print("rows: {} rows\n", rows);

  // Segmentation alone, on the names of the first rows.
  if (!reuse) {
    const size_t n = std::min<size_t>(rows, 200000);
    std::vector<std::string> names;
    names.reserve(n);
    for (size_t i = 0; i < n; ++i) {
      const auto row = makeRow(i);
      names.push_back(row.Path.substr(row.Path.rfind('\\') + 1));
    }
    size_t bytes = 0;
    const auto t0 = SteadyClock::now();
    for (const auto& nm : names) bytes += pelora::storage::TokenizeChinese(nm).size();
    const double s = secondsSince(t0);
    fmt::print("segment_names_per_s: {:.0f} names/s\n", static_cast<double>(n) / s);
    if (bytes == 0) return 1;
  }

  // The rows, made (and their names segmented) before any timing.
  std::vector<FileRecord> all;
  if (!reuse) {
    const auto g0 = SteadyClock::now();
    all.reserve(rows);
    // Generated paths repeat now and then; a file is one row, so the later ones are dropped.
    std::unordered_set<int64_t> seen;
    seen.reserve(rows);
    for (size_t i = 0; all.size() < rows; ++i) {
      FileRecord r = makeRow(i);  // makeRow segments the name
      if (seen.insert(pelora::storage::FileRowID(r.FileID)).second) all.push_back(std::move(r));
    }
    fmt::print("row_generation: {:.2f} s\n", secondsSince(g0));
  }

  // The floor: a raw FTS5 insert of the same rows into a table of the same definition, in one
  // transaction, in row-id order, with the same page size and cache, nothing else in the file.
  double raw_s = 0;
  double raw_merge_s = 0;
  if (!reuse && raw) {
    const std::string raw_path = (dir / "raw_fts.db").string();
    fs::remove(raw_path);
    pelora::sqlite::OpenOptions o;
    o.page_size = 8192;
    o.cache_size_kib = 64 * 1024;
    auto conn = pelora::sqlite::Connection::Open(raw_path, o);
    if (!conn) {
      std::fprintf(stderr, "open raw: %s\n", conn.error().Text().c_str());
      return 1;
    }
    auto& db = **conn;
    if (auto c = db.Exec("CREATE VIRTUAL TABLE files_fts USING fts5(name, path, ext, tokenize='unicode61', prefix='1')");
        !c) {
      std::fprintf(stderr, "create raw: %s\n", c.error().Text().c_str());
      return 1;
    }
    std::vector<std::pair<int64_t, const FileRecord*>> order;
    order.reserve(all.size());
    const auto t0 = SteadyClock::now();
    for (const auto& r : all) order.emplace_back(pelora::storage::FileRowID(r.FileID), &r);
    std::sort(order.begin(), order.end(), [](const auto& x, const auto& y) { return x.first < y.first; });
    auto tx = pelora::sqlite::Transaction::Begin(db);
    auto st = db.Prepare("INSERT INTO files_fts (rowid, name, path, ext) VALUES (?, ?, ?, ?)");
    if (!tx || !st) return 1;
    for (const auto& [rowid, r] : order) {
      st->Reset();
      (void)st->Bind(1, rowid);
      (void)st->Bind(2, std::string_view(r->Name));
      (void)st->Bind(3, std::string_view(r->Path));
      (void)st->Bind(4, std::string_view(r->Ext));
      if (auto run = st->Run(); !run) {
        std::fprintf(stderr, "raw insert: %s\n", run.error().Text().c_str());
        return 1;
      }
    }
    if (!tx->Commit()) return 1;
    raw_s = secondsSince(t0);
    fmt::print("raw_insert_total: {:.2f} s\n", raw_s);
    fmt::print("raw_insert_rows_per_s: {:.0f} rows/s\n", static_cast<double>(rows) / raw_s);
    // The raw insert merges as it goes (FTS5's default automerge) and ends with several segments; the
    // builder ends with one. The merge that would bring the raw index there, timed apart.
    const auto m0 = SteadyClock::now();
    if (!db.Exec("INSERT INTO files_fts(files_fts) VALUES('optimize')")) return 1;
    raw_merge_s = secondsSince(m0);
    fmt::print("raw_insert_optimize: {:.2f} s\n", raw_merge_s);
    conn->reset();
    fs::remove(raw_path);
    fs::remove(raw_path + "-wal");
    fs::remove(raw_path + "-shm");
  }
  if (!reuse) {
    // The builder's bulk load: the rows as the records come (here in generation order, which is no
    // row-id order), kept on disk in buckets by row id, then written in row-id order in slices of at
    // least bulk_slice rows, one merge at the end.
    const auto b0 = SteadyClock::now();
    if (auto s = idx->BeginBulkLoad(true); !s) {
      std::fprintf(stderr, "begin: %s\n", s.error().Text().c_str());
      return 1;
    }
    double spill_s = 0;
    {
      pelora::storage::FTSRowLoad load(idx, db_path + ".bulk-rows.tmp", bulk_slice);
      for (const auto& r : all) {
        if (auto s = load.Add(r); !s) {
          std::fprintf(stderr, "spill: %s\n", s.error().Text().c_str());
          return 1;
        }
      }
      spill_s = secondsSince(b0);
      if (auto s = load.Load(); !s) {
        std::fprintf(stderr, "slice: %s\n", s.error().Text().c_str());
        return 1;
      }
    }
    const double load_s = secondsSince(b0);
    if (auto s = idx->EndBulkLoad(true); !s) {
      std::fprintf(stderr, "end: %s\n", s.error().Text().c_str());
      return 1;
    }
    const double total = secondsSince(b0);
    fmt::print("build_bulk_spill: {:.2f} s\n", spill_s);
    fmt::print("build_bulk_slices: {:.2f} s\n", load_s - spill_s);
    fmt::print("build_bulk_merge: {:.2f} s\n", total - load_s);
    fmt::print("build_total: {:.2f} s\n", total);
    fmt::print("build_rows_per_s: {:.0f} rows/s\n", static_cast<double>(rows) / total);
    if (raw) {
      fmt::print("build_vs_raw_insert: {:.2f} x\n", raw_s / total);
      fmt::print("build_vs_raw_insert_and_optimize: {:.2f} x\n", (raw_s + raw_merge_s) / total);
    }
  }
  // The small transactions of incremental passes (1000 rows each), into a file of its own, for the
  // share the bulk load saves; --small-batches only.
  if (!reuse && small_batches) {
    const std::string small_path = (dir / "small_fts.db").string();
    auto small = FTSIndex::NewFTSIndex(small_path);
    if (!small) return 1;
    const auto t0 = SteadyClock::now();
    std::vector<FileRecord> batch;
    for (size_t i = 0; i < all.size(); i += 1000) {
      batch.assign(all.begin() + static_cast<ptrdiff_t>(i),
                   all.begin() + static_cast<ptrdiff_t>(std::min(all.size(), i + 1000)));
      if (!(*small)->BatchIndexFiles(batch)) return 1;
    }
    const double total = secondsSince(t0);
    fmt::print("build_small_batches_total: {:.2f} s\n", total);
    fmt::print("build_small_batches_rows_per_s: {:.0f} rows/s\n", static_cast<double>(rows) / total);
    (void)(*small)->Close();
    small->reset();
    fs::remove(small_path);
  }
  all.clear();
  all.shrink_to_fit();
  {
    auto n = idx->GetCount();
    fmt::print("rows_in_index: {} rows\n", n ? *n : -1);
    fmt::print("index_size_after_build: {:.1f} MiB\n", static_cast<double>(dirSize(dir)) / (1024.0 * 1024.0));
  }

  // Queries by class, on a quiet index (each class once to warm the page cache, then timed).
  const auto classes = makeQueries(per_class, rows);
  for (const auto& c : classes) (void)timeClass(*idx, c);
  std::vector<double> all_quiet;
  for (const auto& c : classes) {
    const auto t = timeClass(*idx, c);
    const auto s = stats(t.ms);
    fmt::print("search_{}_p50: {:.2f} ms\n", c.name, s.p50);
    fmt::print("search_{}_p95: {:.2f} ms\n", c.name, s.p95);
    fmt::print("search_{}_max: {:.2f} ms\n", c.name, s.max);
    fmt::print("search_{}_mean_hits: {:.0f} paths\n", c.name, static_cast<double>(t.hits) / static_cast<double>(c.queries.size()));
    fmt::print("search_{}_errors: {} queries\n", c.name, t.errors);
    if (verbose) {
      std::vector<size_t> order(t.ms.size());
      for (size_t k = 0; k < order.size(); ++k) order[k] = k;
      std::sort(order.begin(), order.end(), [&](size_t a, size_t b) { return t.ms[a] > t.ms[b]; });
      for (size_t k = 0; k < std::min<size_t>(5, order.size()); ++k) {
        std::fprintf(stderr, "  slow %s: %.2f ms %s\n", c.name.c_str(), t.ms[order[k]], c.queries[order[k]].c_str());
      }
    }
    all_quiet.insert(all_quiet.end(), t.ms.begin(), t.ms.end());
  }
  // The most frequent word of the names, the worst case of its class.
  {
    std::vector<double> ms;
    size_t hits = 0;
    for (int i = 0; i < 20; ++i) {
      const auto t0 = SteadyClock::now();
      auto r = idx->SearchWithCoverage(kEnglish[0], 10000);
      ms.push_back(msSince(t0));
      if (r) hits = r->paths.size();
    }
    fmt::print("search_most_common_word_p50: {:.2f} ms\n", stats(ms).p50);
    fmt::print("search_most_common_word_hits: {} paths\n", hits);
  }

  // Readers beside a busy writer: a thread writes further rows in batches of 1000 while the same
  // queries run.
  if (!no_writer) {
    std::atomic<bool> stop{false};
    std::atomic<size_t> written{0};
    std::thread writer([&] {
      std::vector<FileRecord> batch;
      size_t i = rows;
      while (!stop) {
        for (int k = 0; k < 1000; ++k) batch.push_back(makeRow(i++));
        if (!idx->BatchIndexFiles(batch)) break;
        written += batch.size();
        batch.clear();
      }
    });
    std::vector<double> busy;
    std::vector<double> counts;
    for (const auto& c : classes) {
      auto t = timeClass(*idx, c);
      busy.insert(busy.end(), t.ms.begin(), t.ms.end());
      const auto t0 = SteadyClock::now();
      (void)idx->GetCount();
      counts.push_back(msSince(t0));
    }
    stop = true;
    writer.join();
    const auto q = stats(all_quiet);
    const auto b = stats(busy);
    fmt::print("search_all_quiet_p50: {:.2f} ms\n", q.p50);
    fmt::print("search_all_quiet_p95: {:.2f} ms\n", q.p95);
    fmt::print("search_all_while_writing_p50: {:.2f} ms\n", b.p50);
    fmt::print("search_all_while_writing_p95: {:.2f} ms\n", b.p95);
    fmt::print("rows_written_during_searches: {} rows\n", written.load());
    fmt::print("count_while_writing_max: {:.2f} ms\n", stats(counts).max);
  }

  if (auto s = idx->Close(); !s) std::fprintf(stderr, "close: %s\n", s.error().Text().c_str());
  idx.reset();
  fmt::print("index_size_on_disk_at_end: {:.1f} MiB\n", static_cast<double>(dirSize(dir)) / (1024.0 * 1024.0));
  if (own_dir) fs::remove_all(dir);
  return 0;
}
