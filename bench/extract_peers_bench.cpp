// Document text beside the established readers: a corpus of documents that nobody here wrote, read by
// this program and by the peer reader of each format in the same run. Per format: word recall and
// precision against the peer (as multisets of words), the time per file of each, and the peak memory
// of one extraction; then the peak memory of one extraction of a workbook of 40 large sheets.
//
// The corpus: every office, RTF and PDF document installed by Debian packages under /usr/share (up
// to --max-per-format of each format), and LibreOffice conversions of real text installed with the
// system (licence texts in English, and the Chinese and French texts given with --text). The peers,
// which scripts/bench installs and scripts/setup does not (CI need not carry LibreOffice):
//   docx, pptx, xlsx, odt, ods, odp, rtf, doc, xls, ppt: LibreOffice's text export (soffice --cat);
//   doc: antiword, else catdoc; xls: xls2csv; ppt: catppt; rtf: unrtf --text; pdf: pdftotext.
// A peer that is absent is skipped and said so; a format without a peer reports its own time only.
//
//   extract_peers_bench [--max-per-format N] [--text FILE]... [--keep]
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <iterator>
#include <map>
#include <string>
#include <unordered_map>
#include <vector>

#include <fmt/format.h>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/extract.h"
#include "platform/spawn.h"
#include "runtime/text.h"

namespace {

namespace fs = std::filesystem;
namespace docs = pelora::documents;
namespace fx = pelora::doc_fixtures;
using Clock = std::chrono::steady_clock;

const std::vector<std::string> kFormats = {".docx", ".pptx", ".xlsx", ".odt", ".ods", ".odp", ".doc",
                                           ".xls",  ".ppt",  ".rtf",  ".pdf"};

std::string Which(const std::string& name) {
  const char* path = std::getenv("PATH");
  for (const auto& dir : pelora::text::Split(path ? path : "/usr/bin:/bin", ":")) {
    const fs::path p = fs::path(dir) / name;
    if (::access(p.c_str(), X_OK) == 0) return p.string();
  }
  return "";
}

struct RunResult {
  bool ok = false;
  std::string out;
  double seconds = 0;
};

// Runs a peer with its standard output captured.
RunResult Run(std::vector<std::string> argv, const std::string& cwd = "") {
  RunResult r;
  pelora::platform::SpawnOptions so;
  so.argv = std::move(argv);
  so.pipe_stdout = true;
  if (!cwd.empty()) so.dir = cwd;
  const auto t0 = Clock::now();
  auto child = pelora::platform::Spawn(so);
  if (!child) return r;
  char buf[65536];
  ssize_t n;
  while ((n = ::read(child->stdout_fd(), buf, sizeof buf)) > 0) r.out.append(buf, static_cast<size_t>(n));
  auto st = child->Wait();
  r.seconds = std::chrono::duration<double>(Clock::now() - t0).count();
  r.ok = st.has_value();
  return r;
}

// Words: runs of letters or digits, lower-cased; each Han character is a word of its own, so that
// Chinese text, written without blanks, compares character by character.
std::unordered_map<std::string, int> Words(std::string_view s) {
  std::unordered_map<std::string, int> out;
  std::string cur;
  auto flush = [&] {
    if (!cur.empty()) ++out[pelora::text::ToLower(cur)];
    cur.clear();
  };
  while (!s.empty()) {
    auto [c, len] = pelora::text::DecodeRune(s);
    const std::string_view bytes = s.substr(0, len);
    s.remove_prefix(len);
    if (pelora::text::IsHan(c)) {
      flush();
      ++out[std::string(bytes)];
    } else if (pelora::text::IsLetter(c) || pelora::text::IsDigit(c)) {
      cur.append(bytes);
    } else {
      flush();
    }
  }
  flush();
  return out;
}

struct Overlap {
  double common = 0, ours = 0, peer = 0;
  double han_common = 0, han_peer = 0;
};

void AddOverlap(Overlap& o, std::string_view ours, std::string_view peer) {
  const auto a = Words(ours);
  const auto b = Words(peer);
  for (const auto& [w, n] : a) o.ours += n;
  for (const auto& [w, n] : b) {
    o.peer += n;
    auto it = a.find(w);
    const int common = it == a.end() ? 0 : std::min(n, it->second);
    o.common += common;
    if (pelora::text::IsHan(pelora::text::DecodeRune(w).first)) {
      o.han_peer += n;
      o.han_common += common;
    }
  }
}

// The peak resident set of a fresh process of this program that extracts `path` once (VmHWM starts
// afresh at exec).
double PeakMB(const std::string& path) {
  auto r = Run({fs::read_symlink("/proc/self/exe").string(), "--rss", path});
  return r.ok ? std::atof(r.out.c_str()) / 1024.0 : -1;
}

int RssMode(const std::string& path) {
  auto r = docs::ExtractDocumentText(path);
  std::ifstream status("/proc/self/status");
  long kb = -1;
  for (std::string line; std::getline(status, line);) {
    if (line.starts_with("VmHWM:")) kb = std::atol(line.c_str() + 6);
  }
  fmt::print("{}\n", r ? kb : -1);
  return 0;
}

std::string Lower(std::string s) { return pelora::text::ToLower(s); }

// A reader of one format: its name and how it reads one document.
struct Peer {
  std::string name;
  std::function<RunResult(const std::string& path)> read;
};

std::string ReadWhole(const fs::path& p) {
  std::ifstream in(p, std::ios::binary);
  return std::string(std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>());
}

// LibreOffice's text of a document: its text export for word processing (--cat), every sheet as CSV
// for spreadsheets, and for presentations the text of its PDF rendering through pdftotext.
RunResult LibreOfficeText(const std::string& soffice, const std::string& profile, const std::string& pdftotext,
                          const std::string& ext, const std::string& path, const fs::path& scratch) {
  const std::string env = "-env:UserInstallation=file://" + profile;
  if (ext == ".docx" || ext == ".odt" || ext == ".doc" || ext == ".rtf") {
    return Run({soffice, env, "--headless", "--cat", path});
  }
  std::error_code ec;
  fs::remove_all(scratch, ec);
  fs::create_directories(scratch);
  const bool sheets = ext == ".xlsx" || ext == ".ods" || ext == ".xls";
  const std::string filter = sheets ? "csv:Text - txt - csv (StarCalc):44,34,76,1,,0,false,true,false,false,false,-1"
                                    : "pdf";
  RunResult r = Run({soffice, env, "--headless", "--convert-to", filter, "--outdir", scratch.string(), path});
  if (!r.ok) return r;
  r.out.clear();
  for (const auto& f : fs::directory_iterator(scratch)) {
    if (sheets) {
      r.out += ReadWhole(f.path()) + "\n";
    } else if (!pdftotext.empty()) {
      const RunResult t = Run({pdftotext, "-q", "-enc", "UTF-8", f.path().string(), "-"});
      r.out += t.out;
      r.seconds += t.seconds;
    }
  }
  return r;
}

std::vector<Peer> PeersFor(const std::string& ext, const std::string& soffice, const std::string& profile,
                           const fs::path& scratch) {
  std::vector<Peer> peers;
  auto add = [&](const std::string& name, const std::string& tool, std::vector<std::string> args, bool dash) {
    const std::string bin = Which(tool);
    if (bin.empty()) return;
    args.insert(args.begin(), bin);
    peers.push_back({name, [args, dash](const std::string& path) {
                       std::vector<std::string> a = args;
                       a.push_back(path);
                       if (dash) a.push_back("-");  // to standard output
                       return Run(a);
                     }});
  };
  if (ext == ".pdf") add("pdftotext", "pdftotext", {"-q", "-enc", "UTF-8"}, true);
  if (ext == ".doc") {
    add("antiword", "antiword", {"-m", "UTF-8.txt", "-w", "0"}, false);
    if (peers.empty()) add("catdoc", "catdoc", {"-d", "utf-8", "-w"}, false);
  }
  if (ext == ".xls") add("xls2csv", "xls2csv", {"-d", "utf-8", "-q", "0", "-c", " "}, false);
  if (ext == ".ppt") add("catppt", "catppt", {"-d", "utf-8"}, false);
  if (ext == ".rtf") add("unrtf", "unrtf", {"--text", "--quiet"}, false);
  if (!soffice.empty() && ext != ".pdf") {
    const std::string pdftotext = Which("pdftotext");
    peers.push_back({"libreoffice", [=](const std::string& path) {
                       return LibreOfficeText(soffice, profile, pdftotext, ext, path, scratch);
                     }});
  }
  return peers;
}

// LibreOffice conversions of a text file into each office format.
std::vector<std::string> Convert(const std::string& soffice, const std::string& text_file, const fs::path& dir,
                                 const std::string& profile) {
  std::vector<std::string> made;
  const std::string stem = fs::path(text_file).stem().string();
  const fs::path src = dir / (stem + ".txt");
  if (fs::weakly_canonical(text_file) != fs::weakly_canonical(src)) {
    fs::copy_file(text_file, src, fs::copy_options::overwrite_existing);
  }
  struct Target {
    std::string ext, filter;
  };
  for (const Target& t : {Target{"docx", "docx:MS Word 2007 XML"}, Target{"odt", "odt"}, Target{"doc", "doc:MS Word 97"},
                          Target{"rtf", "rtf"}, Target{"pdf", "pdf"}}) {
    (void)Run({soffice, "-env:UserInstallation=file://" + profile, "--headless", "--infilter=Text (encoded):UTF8,LF,,,",
               "--convert-to", t.filter, "--outdir", dir.string(), src.string()});
    const fs::path out = dir / (stem + "." + t.ext);
    if (fs::exists(out)) made.push_back(out.string());
  }
  // Spreadsheets and presentations from the same words, a line to a cell and a paragraph to a slide.
  std::ifstream in(text_file);
  std::vector<std::string> lines;
  for (std::string line; std::getline(in, line) && lines.size() < 2000;) {
    if (!pelora::text::TrimSpace(line).empty()) lines.push_back(std::string(pelora::text::TrimSpace(line)));
  }
  std::string csv;
  for (const auto& l : lines) {
    std::string q = l;
    for (size_t p = 0; (p = q.find('"', p)) != std::string::npos; p += 2) q.insert(p, "\"");
    csv += "\"" + q + "\"\n";
  }
  const fs::path csv_path = dir / (stem + "-cells.csv");
  std::ofstream(csv_path) << csv;
  for (const char* ext : {"xlsx", "ods", "xls"}) {
    (void)Run({soffice, "-env:UserInstallation=file://" + profile, "--headless", "--infilter=CSV:44,34,76,1",
               "--convert-to", ext, "--outdir", dir.string(), csv_path.string()});
    const fs::path out = dir / (stem + "-cells." + std::string(ext));
    if (fs::exists(out)) made.push_back(out.string());
  }
  // A flat OpenDocument presentation, eight lines to a slide, which LibreOffice then writes as
  // .pptx, .odp and .ppt.
  std::string fodp =
      "<?xml version=\"1.0\" encoding=\"UTF-8\"?><office:document "
      "xmlns:office=\"urn:oasis:names:tc:opendocument:xmlns:office:1.0\" "
      "xmlns:draw=\"urn:oasis:names:tc:opendocument:xmlns:drawing:1.0\" "
      "xmlns:text=\"urn:oasis:names:tc:opendocument:xmlns:text:1.0\" "
      "xmlns:svg=\"urn:oasis:names:tc:opendocument:xmlns:svg-compatible:1.0\" office:version=\"1.2\" "
      "office:mimetype=\"application/vnd.oasis.opendocument.presentation\"><office:body><office:presentation>";
  int pages = 0;
  for (size_t i = 0; i < lines.size() && pages < 60; i += 8, ++pages) {
    fodp += fmt::format("<draw:page draw:name=\"page{}\"><draw:frame svg:x=\"1cm\" svg:y=\"1cm\" svg:width=\"26cm\" "
                        "svg:height=\"18cm\"><draw:text-box>", pages + 1);
    for (size_t k = i; k < lines.size() && k < i + 8; ++k) fodp += "<text:p>" + fx::XmlEscape(lines[k]) + "</text:p>";
    fodp += "</draw:text-box></draw:frame></draw:page>";
  }
  fodp += "</office:presentation></office:body></office:document>";
  const fs::path deck = dir / (stem + "-slides.fodp");
  std::ofstream(deck, std::ios::binary) << fodp;
  if (pages > 0) {
    for (const char* ext : {"pptx", "odp", "ppt"}) {
      (void)Run({soffice, "-env:UserInstallation=file://" + profile, "--headless", "--convert-to", ext, "--outdir",
                 dir.string(), deck.string()});
      const fs::path out = dir / (stem + "-slides." + std::string(ext));
      if (fs::exists(out)) made.push_back(out.string());
    }
  }
  return made;
}

struct FormatStats {
  int files = 0, ours_failed = 0;
  double ours_seconds = 0;
  double peak_mb = 0;
  std::map<std::string, Overlap> by_peer;
  std::map<std::string, double> peer_seconds;
  std::map<std::string, int> peer_files;
  std::map<std::string, int> peer_failed;
};

// A workbook of 40 sheets of `sheet_mb` MiB each, mostly styled empty cells with a few values: all
// of it must be read, none of it fills the text cap.
std::string WideWorkbook(const fs::path& dir, int sheet_mb) {
  std::string sheet = "<?xml version=\"1.0\" encoding=\"UTF-8\"?><worksheet><sheetData>";
  for (int row = 1; sheet.size() < static_cast<size_t>(sheet_mb) << 20; ++row) {
    sheet += fmt::format("<row r=\"{}\">", row);
    for (int col = 0; col < 40; ++col) sheet += "<c s=\"1\"/>";
    if (row % 1000 == 0) sheet += fmt::format("<c><v>{}</v></c>", row);
    sheet += "</row>";
  }
  sheet += "</sheetData></worksheet>";
  std::vector<fx::ZipEntry> entries = {{"xl/workbook.xml", "<workbook><sheets/></workbook>"}};
  for (int i = 1; i <= 40; ++i) entries.push_back({fmt::format("xl/worksheets/sheet{}.xml", i), sheet});
  const std::string path = (dir / "wide.xlsx").string();
  (void)fx::WriteZip(path, entries);
  return path;
}

}  // namespace

int main(int argc, char** argv) {
  if (argc == 3 && std::string(argv[1]) == "--rss") return RssMode(argv[2]);
  size_t max_per_format = 25;
  bool keep = false;
  std::vector<std::string> texts;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    if (a == "--max-per-format" && i + 1 < argc) max_per_format = static_cast<size_t>(std::atoi(argv[++i]));
    else if (a == "--text" && i + 1 < argc) texts.push_back(argv[++i]);
    else if (a == "--keep") keep = true;
  }
  const fs::path dir = fs::temp_directory_path() / fmt::format("extract_peers_bench-{}", ::getpid());
  fs::create_directories(dir);

  // Documents installed by Debian packages.
  std::map<std::string, std::vector<std::string>> corpus;
  std::error_code ec;
  for (auto it = fs::recursive_directory_iterator("/usr/share", fs::directory_options::skip_permission_denied, ec);
       it != fs::recursive_directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string ext = Lower(it->path().extension().string());
    if (std::find(kFormats.begin(), kFormats.end(), ext) == kFormats.end()) continue;
    auto& list = corpus[ext];
    if (list.size() < max_per_format && it->file_size(ec) > 0) list.push_back(it->path().string());
  }
  // LibreOffice conversions of real text.
  const std::string soffice = Which("soffice");
  const std::string profile = (dir / "lo-profile").string();
  if (soffice.empty()) {
    fmt::print("# soffice absent: no conversions, and the LibreOffice peer is skipped\n");
  } else {
    for (const char* t : {"/usr/share/common-licenses/GPL-3", "/usr/share/common-licenses/Apache-2.0"}) {
      if (fs::exists(t)) texts.push_back(t);
    }
    // The Debian reference in Chinese and in French, their first chapters.
    for (const char* lang : {"zh-cn", "fr"}) {
      const std::string gz = fmt::format("/usr/share/debian-reference/debian-reference.{}.txt.gz", lang);
      if (!fs::exists(gz)) {
        fmt::print("# {} absent (package debian-reference-{}): no {} text\n", gz, lang, lang);
        continue;
      }
      const RunResult whole = Run({"gzip", "-dc", gz});
      size_t cut = 0;
      for (int line = 0; line < 3000 && cut != std::string::npos; ++line) cut = whole.out.find('\n', cut + 1);
      const fs::path out = dir / fmt::format("reference-{}.txt", lang);
      std::ofstream(out, std::ios::binary) << whole.out.substr(0, cut);
      texts.push_back(out.string());
    }
    for (const auto& t : texts) {
      for (const auto& made : Convert(soffice, t, dir, profile)) {
        corpus[Lower(fs::path(made).extension().string())].push_back(made);
      }
    }
  }

  std::map<std::string, FormatStats> stats;
  for (const auto& ext : kFormats) {
    const auto& files = corpus[ext];
    auto& st = stats[ext];
    const auto peers = PeersFor(ext, soffice, profile, dir / "peer-out");
    for (const auto& path : files) {
      const auto t0 = Clock::now();
      auto ours = docs::ExtractDocumentText(path);
      const double took = std::chrono::duration<double>(Clock::now() - t0).count();
      ++st.files;
      st.ours_seconds += took;
      if (!ours) ++st.ours_failed;
      st.peak_mb = std::max(st.peak_mb, PeakMB(path));
      for (const auto& peer : peers) {
        auto got = peer.read(path);
        // A peer that gives nothing has failed on this document: it is no measure of ours.
        if (!got.ok || pelora::text::TrimSpace(got.out).empty()) {
          ++st.peer_failed[peer.name];
          continue;
        }
        AddOverlap(st.by_peer[peer.name], ours ? *ours : "", got.out);
        st.peer_seconds[peer.name] += got.seconds;
        ++st.peer_files[peer.name];
      }
    }
    if (st.files == 0) {
      fmt::print("# {}: no documents in the corpus\n", ext.substr(1));
      continue;
    }
    if (peers.empty()) fmt::print("# {}: no peer installed\n", ext.substr(1));
    const std::string f = ext.substr(1);
    fmt::print("{}_files: {} files\n", f, st.files);
    fmt::print("{}_failed: {} files\n", f, st.ours_failed);
    fmt::print("{}_time_per_file: {:.2f} ms\n", f, st.ours_seconds * 1000 / st.files);
    fmt::print("{}_peak_rss_max: {:.1f} MB\n", f, st.peak_mb);
    for (const auto& [peer, n] : st.peer_failed) fmt::print("# {}: {} gave no text for {} files\n", f, peer, n);
    for (const auto& [peer, o] : st.by_peer) {
      fmt::print("{}_recall_vs_{}: {:.3f}\n", f, peer, o.peer > 0 ? o.common / o.peer : 1.0);
      fmt::print("{}_precision_vs_{}: {:.3f}\n", f, peer, o.ours > 0 ? o.common / o.ours : 1.0);
      if (o.han_peer > 0) fmt::print("{}_han_recall_vs_{}: {:.4f}\n", f, peer, o.han_common / o.han_peer);
      const double peer_ms = st.peer_seconds[peer] * 1000 / std::max(1, st.peer_files[peer]);
      fmt::print("{}_{}_time_per_file: {:.2f} ms\n", f, peer, peer_ms);
      if (st.ours_seconds > 0) {
        fmt::print("{}_speedup_vs_{}: {:.1f} x\n", f, peer, peer_ms / (st.ours_seconds * 1000 / st.files));
      }
    }
  }

  const std::string wide = WideWorkbook(dir, 60);
  fmt::print("xlsx_40_sheets_input_size: {:.1f} MB\n", static_cast<double>(fs::file_size(wide)) / 1e6);
  fmt::print("xlsx_40_sheets_peak_rss: {:.1f} MB\n", PeakMB(wide));

  if (!keep) fs::remove_all(dir, ec);
  return 0;
}
