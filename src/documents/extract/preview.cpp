/*
 * Returns a document's text within a time budget and a byte cap, by one of two routes chosen on
 * the file extension. A PDF is streamed and keeps the pages read when it stops early. Other
 * formats run whole on an executor, raced against a deadline, and give their text cut to the cap,
 * or none. Calls on that second route share a map of running extractions: the first registers a
 * run and does the work, and later ones for the same file version wait for its result.
 */
#include "documents/extract/preview.h"

#include <sys/stat.h>

#include <condition_variable>
#include <map>
#include <mutex>

#include "documents/extract/extract.h"
#include "documents/extract/pdf_text.h"
#include "runtime/format.h"
#include "runtime/mutex.h"
#include "runtime/race.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace {

constexpr long long kDefaultCap = static_cast<long long>(kMaxDocumentText);

Error exceeded(Duration budget) {
  return Errorf("document extraction exceeded {}", format::FormatDuration(budget));
}

// One extraction of one file version; every caller that asks while it runs waits on it.
struct Run {
  pelora::Mutex mu;
  std::condition_variable cv;
  bool done GUARDED_BY(mu) = false;
  Result<std::string> value GUARDED_BY(mu);

  void Finish(Result<std::string> v) {
    pelora::MutexLock lk(mu);
    value = std::move(v);
    done = true;
    cv.notify_all();
  }
  // Returns a copy, so that each waiter has a result of its own; the loop tests done again because
  // a condition variable can wake without a notify.
  Result<std::string> Await() {
    pelora::MutexLock lk(mu);
    while (!done) cv.wait(lk.native());
    return value;
  }
};

// A file of 1200 bytes modified at 5 s and 7 ns gives its path, 1200 and 5.7 on three lines, so a
// new size or time starts a new run. When stat fails the key is empty, and that call shares its
// run with nobody.
std::string fileVersionKey(const std::string& path) {
  struct stat st;
  if (::stat(path.c_str(), &st) != 0) return "";
  return fmt::format("{}\n{}\n{}.{}", path, st.st_size, st.st_mtim.tv_sec, st.st_mtim.tv_nsec);
}

DocumentPreview extractPDFPreview(const std::string& path, Duration budget, long long cap, const PreviewEnv& env) {
  std::string text;
  PageStreamOptions opts;
  opts.Budget = budget;
  opts.MaxBytes = cap;
  opts.AllowCLI = true;
  opts.clock = env.clock;
  opts.tool = env.pdf_tool;
  auto res = ExtractPagesIncremental(
      Context::Background(), path,
      [&](int, std::string_view page) {
        text.append(page);
        return Ok();
      },
      opts);
  // A stream failure drops the pages already collected.
  if (!res) return {"", false, Fail(res.error())};
  text.resize(TrimTrailingPartialRune(text).size());
  if (!text::TrimSpace(text).empty()) return {std::move(text), res->Complete, Ok()};
  if (res->Complete) return {"", true, Fail(ErrNoExtractableText)};
  return {"", false, Fail(exceeded(budget))};
}

}  // namespace

struct PreviewRuns {
  pelora::Mutex mu;
  std::map<std::string, std::shared_ptr<Run>> running GUARDED_BY(mu);
};

std::shared_ptr<PreviewRuns> NewPreviewRuns() { return std::make_shared<PreviewRuns>(); }

namespace {

DocumentPreview extractWithinBudget(const std::string& path, Duration budget, long long cap, const PreviewEnv& env) {
  static const std::shared_ptr<PreviewRuns> process_runs = NewPreviewRuns();
  std::shared_ptr<PreviewRuns> runs = env.runs ? env.runs : process_runs;
  auto extract = env.extract ? env.extract
                             : [](const std::string& p) { return extractDocTextFileWithOCR(p, nullptr); };

  const std::string key = fileVersionKey(path);
  std::shared_ptr<Run> run;
  bool owner = true;
  {
    pelora::MutexLock lk(runs->mu);
    if (!key.empty()) {
      if (auto it = runs->running.find(key); it != runs->running.end()) {
        run = it->second;
        owner = false;
      }
    }
    if (!run) {
      run = std::make_shared<Run>();
      if (!key.empty()) runs->running[key] = run;
    }
  }
  // Captured by value, the map and the run outlive a caller that gave up. The pointer test keeps
  // this from removing a later run under the same key.
  auto release = [runs, key, run] {
    pelora::MutexLock lk(runs->mu);
    if (auto it = runs->running.find(key); it != runs->running.end() && it->second == run) runs->running.erase(it);
  };

  std::function<Result<std::string>(const Context&)> work;
  if (owner) {
    work = [run, release, extract, path](const Context&) {
      Result<std::string> r = extract(path);
      // Leaving the map before the result is published means that no new call joins a finished
      // run; those already waiting hold it by pointer.
      release();
      run->Finish(r);
      return r;
    };
  } else {
    work = [run](const Context&) { return run->Await(); };
  }
  Clock& clock = env.clock ? *env.clock : RealClock();
  Executor& executor = env.executor ? *env.executor : SharedExecutor();
  auto raced = RaceWithDeadline<Result<std::string>>(Context::Background(), budget, std::move(work), clock, executor);
  if (!raced) {
    // Nothing is released here, so a later call can still join the run while it works.
    if (Is(raced.error(), ContextDeadlineExceeded())) return {"", false, Fail(exceeded(budget))};
    // Not queued: the run never starts, so nobody may keep waiting on it.
    if (owner) {
      release();
      run->Finish(Fail(raced.error()));
    }
    return {"", false, Fail(raced.error())};
  }
  Result<std::string>& r = *raced;
  // The extractor ran to its end, so complete is true even for a failure.
  if (!r) return {"", true, Fail(r.error())};
  // The run carries the uncut text, so callers sharing it each apply their own cap.
  return {std::string(TrimToByteLimit(*r, cap > 0 ? cap : kDefaultCap)), true, Ok()};
}

}  // namespace

DocumentPreview ExtractDocumentPreviewWith(const std::string& path, Duration budget, long long max_bytes,
                                           const PreviewEnv& env) {
  const long long cap = max_bytes > 0 ? max_bytes : kDefaultCap;
  if (docExtension(path) == ".pdf") return extractPDFPreview(path, budget, cap, env);
  return extractWithinBudget(path, budget, cap, env);
}

DocumentPreview ExtractDocumentPreview(const std::string& path, Duration budget, long long max_bytes) {
  return ExtractDocumentPreviewWith(path, budget, max_bytes, PreviewEnv{});
}

}  // namespace pelora::documents
