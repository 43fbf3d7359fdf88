/*
 * Turns PDF files into text, page by page, and bounds how much text and time that may take.
 * ExtractPagesIncremental runs the page loop: a batch comes from runPdfToText and splitCLIPages
 * or, failing that, from pagePlainText, and its pages go through Stream::emitOnePage, which counts
 * them and applies the byte cap. ExtractPDFPages and extractPdfText are callers that collect the
 * emitted pages, and extractPdfTextWithOCR adds a fallback for documents with hardly any text.
 * Process-wide state is limited to the message sink behind its mutex and the tool path, which is
 * looked up once.
 */
#include "documents/extract/pdf_text.h"

#include <poll.h>
#include <sys/stat.h>
#include <unistd.h>

#include <poppler-document.h>
#include <poppler-global.h>
#include <poppler-page.h>

#include <filesystem>
#include <memory>
#include <mutex>
#include <optional>
#include <thread>

#include "documents/extract/extract.h"
#include "documents/extract/extract_errors.h"
#include "documents/extract/text_limiter.h"
#include "runtime/format.h"
#include "runtime/text.h"
#include "platform/spawn.h"

namespace pelora::documents {

namespace {

constexpr int kDefaultBatch = 50;
// Applies to one run of the tool, not to the stream: 200 pages in batches of 50 may use it four
// times.
constexpr Duration kToolLimit = std::chrono::seconds(60);
constexpr long long kDefaultMaxBytes = static_cast<long long>(kMaxDocumentText);

// --- poppler diagnostics -------------------------------------------------------------------------

std::mutex g_sink_mu;  // guards g_sink
std::function<void(std::string_view)> g_sink;

// The lock is held while the sink runs, so messages of concurrent streams arrive one at a time,
// and after SetPDFMessageSink returns the previous sink is no longer in use. A sink must not call
// SetPDFMessageSink itself: the mutex is not recursive.
void popplerMessage(const std::string& msg, void*) {
  std::lock_guard lk(g_sink_mu);
  if (g_sink) g_sink(msg);
}

// The poppler hook is global to the process; call_once keeps streams that start together from
// setting it at the same time.
void installPopplerHandler() {
  static std::once_flag once;
  std::call_once(once, [] { poppler::set_debug_error_function(&popplerMessage, nullptr); });
}

// --- the tool ------------------------------------------------------------------------------------

bool isRegularFile(const std::string& p) {
  struct stat st;
  return ::stat(p.c_str(), &st) == 0 && !S_ISDIR(st.st_mode);
}

// An empty answer makes locatePDFCLI skip the program's directory and go straight to PATH.
std::string executableDir() {
  std::error_code ec;
  auto exe = std::filesystem::read_symlink("/proc/self/exe", ec);
  if (ec) return "";
  return exe.parent_path().string();
}

const std::string& locatedTool() {
  static const std::string tool = [] {
    const char* path_env = std::getenv("PATH");
    return locatePDFCLI(executableDir(), path_env ? path_env : "");
  }();
  return tool;
}

// --- the stream ----------------------------------------------------------------------------------

struct Stream {
  // Held by reference, so the callback must outlive the Stream.
  const PageEmitFunc& emit;
  PageStreamResult res;
  long long max_bytes;
  enum class Next { kGoOn, kStop };

  Result<Next> emitOnePage(int page, std::string_view text) {
    // Comes before the cap test, so blank pages after the cap is reached do not stop the stream,
    // and it can still finish as complete.
    if (text::TrimSpace(text).empty()) return Next::kGoOn;
    if (res.Bytes >= max_bytes) return Next::kStop;
    bool cut = false;
    const long long room = max_bytes - res.Bytes;
    // With a cap of 10 and 7 bytes already emitted, a page of 5 bytes is cut to 3, or fewer if
    // that would split a character, and the stream stops. A page of exactly 3 bytes goes out whole
    // and the stream goes on.
    if (static_cast<long long>(text.size()) > room) {
      text = TrimTrailingPartialRune(text.substr(0, static_cast<size_t>(room)));
      cut = true;
    }
    if (Status st = emit(page, text); !st) return Fail(Wrap(st.error(), fmt::format("emit page {}", page)));
    res.Pages++;
    res.Bytes += static_cast<long long>(text.size());
    if (res.FirstPage == 0) res.FirstPage = page;
    return cut ? Next::kStop : Next::kGoOn;
  }
};

// Splits the tool's output at form feeds into `count` pages; nullopt when the count differs.
std::optional<std::vector<std::string_view>> splitCLIPages(std::string_view out, int count) {
  std::vector<std::string_view> parts;
  size_t start = 0;
  for (;;) {
    const size_t ff = out.find('\f', start);
    if (ff == std::string_view::npos) {
      parts.push_back(out.substr(start));
      break;
    }
    parts.push_back(out.substr(start, ff - start));
    start = ff + 1;
  }
  // A form feed ends each page, so "a\fb\f" splits into "a", "b" and an empty rest: three parts
  // for two pages. The blank rest is dropped before the counts are compared.
  if (static_cast<int>(parts.size()) == count + 1 && text::TrimSpace(parts.back()).empty()) parts.pop_back();
  if (static_cast<int>(parts.size()) != count) return std::nullopt;
  // The parts are views into the tool's output, which must outlive them.
  return parts;
}

// The plain text of one page; nullopt when poppler fails or faults on it (the page is skipped).
std::optional<std::string> pagePlainText(const poppler::document& doc, int page) {
  try {
    // Pages count from 1 here and from 0 in poppler.
    std::unique_ptr<poppler::page> p(doc.create_page(page - 1));
    if (!p) return std::nullopt;
    poppler::byte_array bytes = p->text().to_utf8();
    return std::string(bytes.begin(), bytes.end());
  } catch (...) {
    return std::nullopt;
  }
}

}  // namespace

void SetPDFMessageSink(std::function<void(std::string_view)> sink) {
  installPopplerHandler();
  std::lock_guard lk(g_sink_mu);
  g_sink = std::move(sink);
}

std::string locatePDFCLI(std::string_view exe_dir, std::string_view path_env) {
  if (!exe_dir.empty()) {
    for (const char* rel : {"tools/pdftotext", "bin/pdftotext", "pdftotext"}) {
      std::string candidate = fmt::format("{}/{}", exe_dir, rel);
      if (isRegularFile(candidate)) return candidate;
    }
  }
  size_t start = 0;
  // With <= an empty last entry is visited too: for "/a:" the second pass starts at 3, the size,
  // and yields an empty entry, which stands for the current directory.
  while (start <= path_env.size()) {
    size_t end = path_env.find(':', start);
    if (end == std::string_view::npos) end = path_env.size();
    std::string_view dir = path_env.substr(start, end - start);
    std::string candidate = fmt::format("{}/pdftotext", dir.empty() ? "." : dir);
    if (isRegularFile(candidate) && ::access(candidate.c_str(), X_OK) == 0) return candidate;
    start = end + 1;
  }
  return "";
}

bool PDFCLIAvailable() { return !locatedTool().empty(); }

Result<std::string> runPdfToText(const Context& ctx, const std::string& tool, const std::string& path, int from,
                                 int to, Duration limit) {
  if (tool.empty()) return Fail(errPDFToolUnavailable);
  if (from <= 0 || to < from) {
    return Fail(Error::WithCause(fmt::format("{}: from={} to={}", errInvalidPageRange.Text(), from, to),
                                 errInvalidPageRange));
  }
  // The absolute path, so that a file named like an option ("-f.pdf") is never read as one.
  std::error_code ec;
  std::string abs = std::filesystem::absolute(path, ec).string();
  if (ec) abs = path;
  platform::SpawnOptions so;
  // The final "-" sends the text to standard output, where the pipe picks it up.
  so.argv = {tool, "-q", "-f", std::to_string(from), "-l", std::to_string(to), "-enc", "UTF-8", "-layout", abs, "-"};
  so.pipe_stdout = true;
  auto spawned = platform::Spawn(so);
  if (!spawned) return Fail(Wrap(spawned.error(), "pdftotext failed"));
  platform::ChildProcess child = std::move(*spawned);

  const auto started = std::chrono::steady_clock::now();
  auto deadline = started + limit;
  // The earlier of the two wins, so a context that ends in 10 s shortens a limit of 60 s.
  if (auto d = ctx.Deadline(); d && *d < deadline) deadline = *d;
  auto ended = [&] { return ctx.Done() || std::chrono::steady_clock::now() >= deadline; };
  auto timeout = [&]() -> Result<std::string> {
    // Timed out: a child that ended meanwhile makes these fail, and the time-out is the answer.
    (void)child.Kill();
    (void)child.Wait();
    return Failf("pdftotext timeout after {}", format::FormatDuration(limit));
  };

  std::string out;
  char buf[65536];
  for (;;) {
    if (ended()) return timeout();
    pollfd pfd{child.stdout_fd(), POLLIN, 0};
    // Waits in steps of 50 ms so that a tool that writes nothing still has its deadline and the
    // context checked.
    const int r = ::poll(&pfd, 1, 50);
    if (r < 0 && errno != EINTR) break;
    if (r <= 0) continue;
    const ssize_t n = ::read(child.stdout_fd(), buf, sizeof buf);
    if (n < 0 && (errno == EINTR || errno == EAGAIN)) continue;
    // Zero is the end of the output. The tool may still be running then, so its exit status is
    // awaited separately below.
    if (n <= 0) break;
    out.append(buf, static_cast<size_t>(n));
  }
  std::optional<int> status;
  // Waiting comes after reading to the end: a child blocked on a full pipe would never exit. The
  // deadline still holds here for a tool that closed its output but keeps running.
  while (!(status = child.TryWait())) {
    if (ended()) return timeout();
    std::this_thread::sleep_for(std::chrono::milliseconds(5));
  }
  // Text already read is dropped, so a failed run never passes for a short document.
  if (*status != 0) return Fail(Wrap(Errorf("exit status {}", *status), "pdftotext failed"));
  return out;
}

Result<std::string> ExtractPDFRangeCLI(const Context& ctx, const std::string& path, int from, int to) {
  return runPdfToText(ctx, locatedTool(), path, from, to, kToolLimit);
}

Result<PageStreamResult> ExtractPagesIncremental(const Context& ctx, const std::string& path,
                                                 const PageEmitFunc& emit, const PageStreamOptions& opts) {
  if (docExtension(path) != ".pdf") {
    return Fail(Error::WithCause(fmt::format("{}: {}", errNotPDF.Text(), baseName(path)), errNotPDF));
  }
  if (!emit) return Fail("page emit func is nil");
  installPopplerHandler();
  std::unique_ptr<poppler::document> doc;
  try {
    doc.reset(poppler::document::load_from_file(path));
  } catch (...) {
    doc.reset();
  }
  if (!doc) return Fail(Wrap(Errorf("cannot load {}", baseName(path)), "open pdf"));
  if (doc->is_locked()) return Fail(Wrap(errDocumentEncrypted, "open pdf"));
  const int count = doc->pages();
  if (count <= 0) return Fail(ErrNoExtractableText);

  Stream s{emit, {}, opts.MaxBytes > 0 ? opts.MaxBytes : kDefaultMaxBytes};
  int start = opts.Resume > 0 ? opts.Resume : opts.From;
  if (start <= 0) start = 1;
  const int end = (opts.To > 0 && opts.To <= count) ? opts.To : count;
  // A start past the end skips the loop: with 10 pages and From 15, start becomes 11 and the
  // stream ends complete with nothing emitted.
  if (start > count) start = count + 1;
  s.res.NextPage = start;
  const int batch = opts.BatchSize > 0 ? opts.BatchSize : kDefaultBatch;
  Clock& clock = opts.clock ? *opts.clock : RealClock();
  const bool has_deadline = opts.Budget > Duration::zero();
  const MonoTime deadline = clock.Monotonic() + opts.Budget;
  auto expired = [&] { return has_deadline && clock.Monotonic() > deadline; };
  const std::string& tool = opts.tool.empty() ? locatedTool() : opts.tool;
  const bool use_cli = opts.AllowCLI && !tool.empty();

  while (start <= end) {
    // With the tool in use the budget is checked only between batches; the poppler loop below also
    // checks it before each page.
    if (expired()) return s.res;
    const int last = std::min(start + batch - 1, end);
    bool delivered = false;
    if (use_cli) {
      if (auto out = runPdfToText(ctx, tool, path, start, last, kToolLimit)) {
        if (auto pages = splitCLIPages(*out, last - start + 1)) {
          // The page count was verified before anything was emitted, so the poppler fallback never
          // repeats a page the callback has already seen.
          delivered = true;
          s.res.UsedCLI = true;
          for (int i = 0; i < static_cast<int>(pages->size()); ++i) {
            auto next = TRY(s.emitOnePage(start + i, (*pages)[static_cast<size_t>(i)]));
            // NextPage still names the page that hit the cap, so a resumed stream reads that page
            // again from its beginning.
            if (next == Stream::Next::kStop) return s.res;
            s.res.NextPage = start + i + 1;
          }
        }
      }
    }
    if (!delivered) {
      for (int page = start; page <= last; ++page) {
        if (expired()) return s.res;
        std::optional<std::string> text = pagePlainText(*doc, page);
        if (text) {
          auto next = TRY(s.emitOnePage(page, *text));
          if (next == Stream::Next::kStop) return s.res;
        }
        // Moves on even when poppler could not read the page; otherwise a resumed stream would
        // start at the same unreadable page again.
        s.res.NextPage = page + 1;
      }
    }
    s.res.NextPage = last + 1;
    start = last + 1;
  }
  s.res.Complete = true;
  s.res.NextPage = end + 1;
  return s.res;
}

Result<PageChunks> ExtractPDFPages(const std::string& path, int from, int to, Duration budget, Clock& clock) {
  PageChunks out;
  PageStreamOptions opts;
  opts.From = from;
  opts.To = to;
  opts.Budget = budget;
  opts.clock = &clock;
  auto res = TRY(ExtractPagesIncremental(
      Context::Background(), path,
      [&](int page, std::string_view text) {
        // The view is valid only during the callback, hence the copy.
        out.chunks.push_back({page, std::string(text)});
        return Ok();
      },
      opts));
  out.complete = res.Complete;
  return out;
}

// A text cut at the cap is returned as a success, and a document of blank pages gives an empty
// string, not an error.
Result<std::string> extractPdfText(const std::string& path) {
  std::string text;
  PageStreamOptions opts;
  opts.MaxBytes = kDefaultMaxBytes;
  opts.AllowCLI = true;
  TRY(ExtractPagesIncremental(
      Context::Background(), path,
      [&](int, std::string_view page) {
        text.append(page);
        return Ok();
      },
      opts));
  text.resize(TrimTrailingPartialRune(text).size());
  return text;
}

Result<std::string> extractPdfTextWithOCR(const std::string& path, const ImageRecognizer& ocr) {
  Result<std::string> full = extractPdfText(path);
  const std::string_view text = full ? std::string_view(*full) : std::string_view();
  // Counts characters, not bytes: 12 two-byte letters are 24 bytes but still too few. Trimming
  // serves the count only; the text is returned as read.
  if (text::RuneCount(text::TrimSpace(text)) >= 20) return full;
  Error scanned_err = ErrNoExtractableText;
  if (ocr && Readers().scanned_pdf != nullptr) {
    auto scanned = Readers().scanned_pdf(path, text, ocr);
    // A blank result does not count as success and leaves ErrNoExtractableText as the answer.
    if (scanned && !text::TrimSpace(*scanned).empty()) return scanned;
    if (!scanned) scanned_err = scanned.error();
  }
  // The stream's own failure, such as an encrypted document, takes precedence over whatever the
  // scanned reader reported.
  if (!full) return Fail(full.error());
  return Fail(scanned_err);
}

}  // namespace pelora::documents
