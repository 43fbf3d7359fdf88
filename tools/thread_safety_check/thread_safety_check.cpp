// Compiles every source file of a build's compile_commands.json that lies under a given folder with
// Clang's lock analysis on (-fsyntax-only -Wthread-safety -Werror=thread-safety), so that a member
// touched without the lock its GUARDED_BY names fails the build's tests. The build itself may be
// made with GCC: its flags are carried over and the few Clang does not know are dropped.
//
//   thread_safety_check --compiler=clang++-16 --jobs=3 --under=<repo>/src
//                       [--needs=runtime/thread_annotations.h] <build>/compile_commands.json
//   thread_safety_check ... --sample=<file.cpp> --like=<repo>/src/runtime/clock.cpp <compile_commands>
//
// With --needs, a file is compiled only when it or a header it includes (quoted includes, followed
// through the entry's -I folders) names that header: the standard library carries no lock
// attributes, so a file that never sees ours cannot have findings, and skipping it saves most of
// the check's time.
// Without --needs every file under --under is compiled (to compare runs over all of src/).
// The files of one set of flags are compiled in batches of up to --batch (16): one generated file
// that includes them, so that their shared headers are read and the templates those instantiate
// are built once a batch rather than once a file, which is most of a file's time. Diagnostics
// still name the real file and line. A file whose macros or file-wide `using namespace` could
// change how the next ones read is compiled alone; so is, in the end, any file of a batch that
// fails for a reason other than the lock analysis (two files' internal helpers of one name).
// --batch=1 compiles file by file; --no-pch goes without the precompiled headers.
// The second form compiles only <file.cpp>, with the flags of the --like entry (to show the check
// fails on a deliberately unguarded access). Prints each failing file's diagnostics, then
// a count of clean files and of files with findings; exits 1 when any has findings.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <condition_variable>
#include <cstdio>
#include <cstdlib>
#include <deque>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <set>
#include <sstream>
#include <string>
#include <string_view>
#include <thread>
#include <utility>
#include <vector>

#include <nlohmann/json.hpp>

namespace {

struct Entry {
  std::string directory;
  std::string file;
  std::vector<std::string> args;  // without the compiler, the output and the source
  std::vector<std::string> include_dirs;  // the -I folders, absolute
};

// Splits a command line as a POSIX shell would for the quoting CMake writes (" ' and \).
std::vector<std::string> SplitCommand(const std::string& s) {
  std::vector<std::string> out;
  std::string cur;
  bool any = false;
  char quote = 0;
  for (size_t i = 0; i < s.size(); ++i) {
    const char c = s[i];
    if (quote) {
      if (c == quote) {
        quote = 0;
      } else if (c == '\\' && quote == '"' && i + 1 < s.size()) {
        cur += s[++i];
      } else {
        cur += c;
      }
    } else if (c == '"' || c == '\'') {
      quote = c;
      any = true;
    } else if (c == '\\' && i + 1 < s.size()) {
      cur += s[++i];
      any = true;
    } else if (c == ' ' || c == '\t' || c == '\n') {
      if (any || !cur.empty()) out.push_back(cur);
      cur.clear();
      any = false;
    } else {
      cur += c;
    }
  }
  if (any || !cur.empty()) out.push_back(cur);
  return out;
}

bool StartsWith(const std::string& s, const char* p) { return s.rfind(p, 0) == 0; }

// The GCC-only flags and those that make a syntax check produce files or fail on other warnings.
bool Dropped(const std::string& a) {
  static const char* const kPrefixes[] = {"-fsanitize", "-fno-sanitize", "-fdiagnostics-color", "-Werror",
                                          "-Wno-restrict", "-Wno-maybe-uninitialized", "-fno-semantic-interposition"};
  for (const char* p : kPrefixes) {
    if (StartsWith(a, p)) return true;
  }
  return a == "-c" || a == "-MD" || a == "-MMD";
}

Entry ToEntry(const nlohmann::json& j) {
  Entry e;
  e.directory = j.value("directory", "");
  e.file = j.value("file", "");
  std::vector<std::string> raw;
  if (j.contains("arguments")) {
    raw = j["arguments"].get<std::vector<std::string>>();
  } else {
    raw = SplitCommand(j.value("command", ""));
  }
  for (size_t i = 1; i < raw.size(); ++i) {
    const std::string& a = raw[i];
    if (a == "-o" || a == "-MF" || a == "-MT" || a == "-MQ") {
      ++i;
      continue;
    }
    if (a == e.file || Dropped(a)) continue;
    if (a == "-I" && i + 1 < raw.size()) {
      e.include_dirs.push_back(raw[i + 1]);
    } else if (StartsWith(a, "-I")) {
      e.include_dirs.push_back(a.substr(2));
    }
    // Clang 16 names the coming standard c++2b.
    if (a == "-std=gnu++23" || a == "-std=c++23") {
      e.args.push_back(a == "-std=gnu++23" ? "-std=gnu++2b" : "-std=c++2b");
      continue;
    }
    e.args.push_back(a);
  }
  return e;
}

// Answers whether a file sees a given header through its quoted includes. Conditional includes
// count as taken, so the answer errs towards compiling a file.
class IncludeScan {
 public:
  explicit IncludeScan(std::string needed) : needed_(std::move(needed)) {}

  bool Sees(const Entry& e) {
    std::vector<std::string> dirs;
    for (const auto& d : e.include_dirs) {
      const std::filesystem::path p(d);
      dirs.push_back(p.is_absolute() ? d : (std::filesystem::path(e.directory) / p).string());
    }
    return Visit(std::filesystem::path(e.directory) / e.file, dirs);
  }

 private:
  // Whether a path is the needed header: equal to it or ending in "/" and it.
  bool Names(const std::string& path) const {
    return path == needed_ ||
           (path.size() > needed_.size() && path.compare(path.size() - needed_.size(), needed_.size(), needed_) == 0 &&
            path[path.size() - needed_.size() - 1] == '/');
  }

  bool Visit(const std::filesystem::path& file, const std::vector<std::string>& dirs) {
    std::error_code ec;
    const std::string key = std::filesystem::weakly_canonical(file, ec).string();
    if (auto it = seen_.find(key); it != seen_.end()) return it->second;
    if (Names(key)) return seen_[key] = true;
    seen_[key] = false;  // an include cycle ends here
    std::ifstream in(key);
    static const std::regex kInclude(R"re(^\s*#\s*include\s*"([^"]+)")re");
    std::string line;
    std::vector<std::string> includes;
    while (std::getline(in, line)) {
      std::smatch m;
      if (line.find("include") != std::string::npos && std::regex_search(line, m, kInclude)) {
        includes.push_back(m[1].str());
      }
    }
    bool sees = false;
    for (const auto& inc : includes) {
      if (Names(inc)) {
        sees = true;
        break;
      }
      std::vector<std::filesystem::path> candidates{std::filesystem::path(key).parent_path() / inc};
      for (const auto& d : dirs) candidates.push_back(std::filesystem::path(d) / inc);
      for (const auto& c : candidates) {
        if (std::filesystem::is_regular_file(c, ec)) {
          sees = Visit(c, dirs);
          break;
        }
      }
      if (sees) break;
    }
    seen_[key] = sees;
    return sees;
  }

  std::string needed_;
  std::map<std::string, bool> seen_;
};

// The flags every run adds. libstdc++ 12 offers std::expected only where __cpp_concepts says
// 202002; Clang 16 implements what that needs (conditionally trivial special members) but still
// reports 201907.
const char* const kLanguageFlags[] = {"-Wno-builtin-macro-redefined", "-U__cpp_concepts", "-D__cpp_concepts=202002L",
                                      "-Wno-everything"};

// Runs argv in `directory`; returns its exit code and fills `output` with what it printed.
int Run(std::vector<std::string> argv, const std::string& directory, std::string& output) {
  int fds[2];
  if (pipe(fds) != 0) return 127;
  const pid_t pid = fork();
  if (pid == 0) {
    dup2(fds[1], 1);
    dup2(fds[1], 2);
    close(fds[0]);
    close(fds[1]);
    if (!directory.empty() && chdir(directory.c_str()) != 0) _exit(127);
    std::vector<char*> cargv;
    for (auto& a : argv) cargv.push_back(a.data());
    cargv.push_back(nullptr);
    execvp(cargv[0], cargv.data());
    _exit(127);
  }
  close(fds[1]);
  char buf[4096];
  ssize_t n;
  while ((n = read(fds[0], buf, sizeof buf)) > 0) output.append(buf, static_cast<size_t>(n));
  close(fds[0]);
  int status = 0;
  if (pid < 0 || waitpid(pid, &status, 0) < 0) return 127;
  return WIFEXITED(status) ? WEXITSTATUS(status) : 128;
}

// Runs the analysis on one file, with `pch` (when not empty) standing for the standard library and
// the JSON and format libraries: under -fsyntax-only parsing those is half of a file's time, and
// they carry no lock attributes.
int Compile(const std::string& compiler, const Entry& e, const std::string& file, const std::string& pch,
            std::string& output) {
  std::vector<std::string> argv{compiler};
  argv.insert(argv.end(), e.args.begin(), e.args.end());
  for (const char* a : kLanguageFlags) argv.emplace_back(a);
  // No limit on errors: a batch reports the findings of all its sources.
  for (const char* a : {"-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety", "-ferror-limit=0"}) {
    argv.emplace_back(a);
  }
  if (!pch.empty()) {
    argv.emplace_back("-include-pch");
    argv.push_back(pch);
  }
  argv.push_back(file);
  return Run(std::move(argv), e.directory, output);
}

// The outside headers nearly every file includes, precompiled once per distinct set of flags.
const char* const kPrecompiled[] = {"algorithm", "atomic", "chrono", "condition_variable", "deque", "expected",
                                    "filesystem", "fstream", "functional", "map", "memory", "mutex", "optional",
                                    "set", "sstream", "string", "thread", "unordered_map", "variant", "vector",
                                    "nlohmann/json.hpp", "fmt/format.h"};

// Builds `pch` from `header` with the flags of `e`; false when the compiler refuses (the files of
// those flags are then checked without it).
bool Precompile(const std::string& compiler, const Entry& e, const std::string& header, const std::string& pch) {
  std::vector<std::string> argv{compiler};
  argv.insert(argv.end(), e.args.begin(), e.args.end());
  for (const char* a : kLanguageFlags) argv.emplace_back(a);
  for (const std::string& a : {std::string("-x"), std::string("c++-header"), header, std::string("-o"), pch}) {
    argv.push_back(a);
  }
  std::string output;
  return Run(std::move(argv), e.directory, output) == 0;
}

// Whether a source must be compiled on its own rather than in a batch: one that defines or
// undefines a macro, opens a namespace for all of the file, or includes a windowing toolkit's C
// headers (Xlib's None, Status, Bool ...) would change how the sources after it in the batch read,
// with no error to show it.
bool Alone(const std::string& path) {
  static const std::regex kLeaks(
      R"re(^\s*#\s*(define|undef)\b|^using\s+namespace\b|^\s*#\s*include\s*<(X11|gtk|gdk|glib|webkit|windows)[/.])re");
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (std::regex_search(line, kLeaks)) return true;
  }
  return false;
}

// The names a source declares at file scope (on unindented lines): functions, constants, types.
// Sources that share one go to different batches, since the internal helpers of two sources
// (an anonymous namespace's `Coded`, a static `ErrnoText`) clash in one file. The reading is
// rough: a name it takes for a clash only costs a batch more, and a clash it misses shows as a
// failed batch that is then split.
std::set<std::string> FileScopeNames(const std::string& path) {
  static const std::regex kFunction(R"re(^(?:[A-Za-z_][\w:<>,*& ]*[*& ])?([A-Za-z_]\w*)\s*\()re");
  static const std::regex kConstant(
      R"re(^(?:static\s+)?(?:inline\s+)?(?:constexpr|const)\s[^=;({]*?\b(\w+)\s*(?:=|\{|\[))re");
  static const std::regex kType(R"re(^(?:struct|class|enum(?:\s+class)?|union|using)\s+(\w+)\s*[^;]*$)re");
  static const std::set<std::string> kKeywords{"if", "for", "while", "switch", "return", "namespace", "sizeof",
                                               "static_assert", "decltype", "alignof", "catch", "TEST", "TEST_F"};
  std::set<std::string> names;
  std::ifstream in(path);
  std::string line;
  while (std::getline(in, line)) {
    if (line.empty() || std::string_view(" \t#/}").find(line[0]) != std::string_view::npos) continue;
    std::smatch m;
    if (std::regex_search(line, m, kType) || std::regex_search(line, m, kConstant) ||
        std::regex_search(line, m, kFunction)) {
      if (!kKeywords.count(m[1].str())) names.insert(m[1].str());
    }
  }
  return names;
}

// What a batch's diagnostics say, member by member. A finding is an error of the lock analysis;
// any other error (two sources defining the same internal name, say) makes the batch's answer
// worthless, since the analysis skips functions once the file has failed to compile.
struct Reading {
  std::vector<bool> findings;  // per member
  std::vector<bool> suspects;  // per member: named by an error that is not a finding
  bool other = false;          // some error was not a finding
  bool unplaced = false;       // some error could not be tied to a member
};

Reading Read(const std::string& output, const std::string& batch, const std::vector<std::string>& members) {
  Reading r;
  r.findings.assign(members.size(), false);
  r.suspects.assign(members.size(), false);
  static const std::regex kDiagnostic(R"re(^(.+?):\d+:\d+: (?:fatal )?error: (.*)$)re");
  const std::string included = "In file included from " + batch + ":";
  constexpr size_t kNone = static_cast<size_t>(-1);
  // Clang prints the include stack only when it changes, so the member of the last stack holds.
  size_t current = kNone;
  std::istringstream in(output);
  std::string line;
  while (std::getline(in, line)) {
    if (StartsWith(line, included.c_str())) {
      // Line 1 of a batch is a comment (the precompiled header counts as included there);
      // member k is on line k + 2.
      const long n = std::atol(line.c_str() + included.size());
      current = n >= 2 && static_cast<size_t>(n - 2) < members.size() ? static_cast<size_t>(n - 2) : kNone;
      continue;
    }
    std::smatch m;
    if (line.find("error: ") == std::string::npos || !std::regex_search(line, m, kDiagnostic)) continue;
    size_t who = current;
    for (size_t k = 0; k < members.size(); ++k) {
      if (m[1].str() == members[k]) who = k;
    }
    const bool finding = m[2].str().find("[-Werror,-Wthread-safety") != std::string::npos;
    if (!finding) r.other = true;
    if (who == kNone) {
      r.unplaced = true;
    } else {
      (finding ? r.findings : r.suspects)[who] = true;
    }
  }
  return r;
}

struct Options {
  std::string compiler = "clang++";
  int jobs = 2;
  size_t batch = 16;
  bool pch = true;
  std::string under;
  std::string sample;
  std::string like;
  std::string needs;
  std::string database;
};

Options Parse(int argc, char** argv) {
  Options o;
  for (int i = 1; i < argc; ++i) {
    const std::string a = argv[i];
    auto value = [&](const char* name) { return a.substr(std::string(name).size()); };
    if (StartsWith(a, "--compiler=")) o.compiler = value("--compiler=");
    else if (StartsWith(a, "--jobs=")) o.jobs = std::max(1, std::atoi(value("--jobs=").c_str()));
    else if (StartsWith(a, "--batch=")) o.batch = std::max(1UL, std::strtoul(value("--batch=").c_str(), nullptr, 10));
    else if (a == "--no-pch") o.pch = false;
    else if (StartsWith(a, "--under=")) o.under = value("--under=");
    else if (StartsWith(a, "--sample=")) o.sample = value("--sample=");
    else if (StartsWith(a, "--like=")) o.like = value("--like=");
    else if (StartsWith(a, "--needs=")) o.needs = value("--needs=");
    else o.database = a;
  }
  return o;
}

struct Work {
  Entry entry;
  std::string file;  // absolute
  size_t set = 0;    // index of its set of flags
};

// The sources to check: those under --under (or the --sample with its --like entry's flags) that
// see --needs. Fills `skipped` with the count of those that do not.
std::vector<Work> Collect(const Options& o, const nlohmann::json& db, size_t& skipped) {
  std::vector<Work> work;
  IncludeScan scan(o.needs);
  for (const auto& j : db) {
    Entry e = ToEntry(j);
    std::string file;
    if (!o.sample.empty()) {
      if (e.file != o.like) continue;
      file = o.sample;
    } else if (StartsWith(e.file, o.under.c_str())) {
      file = e.file;
    } else {
      continue;
    }
    Entry probe = e;
    probe.file = file;
    if (!o.needs.empty() && !scan.Sees(probe)) {
      ++skipped;
      continue;
    }
    const std::filesystem::path p(file);
    work.push_back({std::move(e), p.is_absolute() ? file : (std::filesystem::path(probe.directory) / p).string(), 0});
  }
  return work;
}

// Runs the jobs on `jobs` threads; a job may queue more.
class Pool {
 public:
  using Job = std::vector<size_t>;  // members, all of one set of flags
  void Add(Job job) {
    std::lock_guard lk(mu_);
    queue_.push_back(std::move(job));
    cv_.notify_one();
  }
  void Run(int jobs, const std::function<void(const Job&)>& fn) {
    std::vector<std::thread> threads;
    for (int t = 0; t < jobs; ++t)
      threads.emplace_back([&] {
        for (;;) {
          Job job;
          {
            std::unique_lock lk(mu_);
            while (queue_.empty() && busy_ > 0) cv_.wait(lk);
            if (queue_.empty()) return;
            job = std::move(queue_.front());
            queue_.pop_front();
            ++busy_;
          }
          fn(job);
          std::lock_guard lk(mu_);
          --busy_;
          cv_.notify_all();
        }
      });
    for (auto& t : threads) t.join();
  }

 private:
  std::mutex mu_;
  std::condition_variable cv_;
  std::deque<Job> queue_;
  int busy_ = 0;
};

// Checks the work, batch by batch: the sources of one set of flags are compiled as one file that
// includes them, so the headers they share are read and their templates instantiated once, not
// once a source. A batch that fails on anything but findings is split: the sources its errors
// name are compiled alone, the others as a new batch.
struct Checker {
  const Options& o;
  const std::vector<Work>& work;
  const std::vector<std::string>& pch_for;  // per set
  std::string scratch;
  Pool pool;
  std::mutex print_mu;
  std::atomic<int> failed{0};
  std::atomic<int> batches{0};
  std::atomic<int> splits{0};

  void Report(const std::vector<size_t>& members, const std::vector<bool>& bad, int rc, const std::string& output) {
    std::lock_guard lk(print_mu);
    for (size_t k = 0; k < members.size(); ++k) {
      if (!bad[k]) continue;
      ++failed;
      std::printf("FAILED %s (exit %d)\n", work[members[k]].file.c_str(), rc);
    }
    std::printf("%s\n", output.c_str());
  }

  void Single(size_t i) {
    std::string output;
    const int rc = Compile(o.compiler, work[i].entry, work[i].file, pch_for[work[i].set], output);
    if (rc != 0) Report({i}, {true}, rc, output);
  }

  void Batch(const std::vector<size_t>& members) {
    const std::string path = scratch + "/batch" + std::to_string(batches++) + ".cpp";
    std::vector<std::string> files;
    {
      std::ofstream out(path);
      out << "// sources checked together (member k on line k + 2)\n";
      for (size_t i : members) {
        files.push_back(work[i].file);
        out << "#include \"" << work[i].file << "\"\n";
      }
    }
    std::string output;
    const int rc = Compile(o.compiler, work[members[0]].entry, path, pch_for[work[members[0]].set], output);
    if (rc == 0) return;
    const Reading r = Read(output, path, files);
    const bool any_finding = std::find(r.findings.begin(), r.findings.end(), true) != r.findings.end();
    if (!r.other && !r.unplaced && any_finding) return Report(members, r.findings, rc, output);
    ++splits;
    const auto named_count = static_cast<size_t>(std::count(r.suspects.begin(), r.suspects.end(), true));
    if (named_count == 0 || named_count == members.size()) {
      for (size_t i : members) pool.Add({i});
      return;
    }
    // A clash is reported at the later of the two definitions, so the named sources rarely clash
    // with each other: they make a batch of their own. Both parts are smaller, so this ends; a
    // batch whose errors name no member or all of them is compiled source by source.
    std::vector<size_t> named;
    std::vector<size_t> rest;
    for (size_t k = 0; k < members.size(); ++k) (r.suspects[k] ? named : rest).push_back(members[k]);
    pool.Add(std::move(named));
    if (!rest.empty()) pool.Add(std::move(rest));
  }

  void Run() {
    pool.Run(o.jobs, [&](const Pool::Job& job) { job.size() == 1 ? Single(job[0]) : Batch(job); });
  }
};

// One precompiled header per set of flags that has at least three compiles (a library's files share
// theirs): building one costs about what reading its headers twice does. An empty name where the
// compiler refused or none is wanted.
std::vector<std::string> PrecompileSets(const Options& o, const std::vector<Work>& work,
                                        const std::vector<size_t>& first_with, const std::vector<size_t>& compiles,
                                        const std::string& scratch) {
  std::vector<std::string> pch_for(first_with.size());
  if (scratch.empty() || !o.pch) return pch_for;
  const std::string header = scratch + "/outside.h";
  {
    std::ofstream h(header);
    for (const char* inc : kPrecompiled) h << "#include <" << inc << ">\n";
  }
  std::atomic<size_t> next{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < o.jobs; ++t)
    threads.emplace_back([&] {
      for (size_t k = next++; k < first_with.size(); k = next++) {
        if (compiles[k] < 3) continue;
        const std::string pch = scratch + "/" + std::to_string(k) + ".pch";
        if (Precompile(o.compiler, work[first_with[k]].entry, header, pch)) pch_for[k] = pch;
      }
    });
  for (auto& t : threads) t.join();
  return pch_for;
}

}  // namespace

int main(int argc, char** argv) {
  const Options o = Parse(argc, argv);
  std::ifstream in(o.database);
  if (!in) {
    std::fprintf(stderr, "thread_safety_check: cannot open %s\n", o.database.c_str());
    return 2;
  }
  const nlohmann::json db = nlohmann::json::parse(in, nullptr, false);
  if (!db.is_array()) {
    std::fprintf(stderr, "thread_safety_check: %s is not a compile database\n", o.database.c_str());
    return 2;
  }
  size_t skipped = 0;
  std::vector<Work> work = Collect(o, db, skipped);
  if (work.empty()) {
    std::fprintf(stderr, "thread_safety_check: no source to compile\n");
    return 2;
  }
  std::map<std::string, size_t> set_of;  // directory and flags -> set
  std::vector<size_t> first_with;        // a work item of each set
  for (size_t i = 0; i < work.size(); ++i) {
    std::string k = work[i].entry.directory;
    for (const auto& a : work[i].entry.args) k += '\x1f' + a;
    auto [it, added] = set_of.emplace(k, first_with.size());
    if (added) first_with.push_back(i);
    work[i].set = it->second;
  }
  char tmpl[] = "/tmp/thread_safety_check.XXXXXX";
  const std::string scratch = mkdtemp(tmpl) ? tmpl : "";
  // Batches of up to --batch sources of one set; the largest first, so that the last to finish
  // are short. Without a scratch folder every source is compiled alone.
  std::vector<std::vector<size_t>> jobs;
  struct Open {
    std::vector<size_t> members;
    std::set<std::string> names;
  };
  std::vector<std::vector<Open>> open(first_with.size());  // per set
  for (size_t i = 0; i < work.size(); ++i) {
    if (scratch.empty() || o.batch == 1 || Alone(work[i].file)) {
      jobs.push_back({i});
      continue;
    }
    const std::set<std::string> names = FileScopeNames(work[i].file);
    auto fits = [&](const Open& b) {
      return b.members.size() < o.batch &&
             std::none_of(names.begin(), names.end(), [&](const std::string& n) { return b.names.count(n) > 0; });
    };
    auto& sets = open[work[i].set];
    auto it = std::find_if(sets.begin(), sets.end(), fits);
    if (it == sets.end()) it = sets.insert(sets.end(), Open{});
    it->members.push_back(i);
    it->names.insert(names.begin(), names.end());
  }
  for (auto& sets : open) {
    for (auto& b : sets) jobs.push_back(std::move(b.members));
  }
  std::stable_sort(jobs.begin(), jobs.end(), [](const auto& a, const auto& b) { return a.size() > b.size(); });
  std::vector<size_t> compiles(first_with.size());
  for (const auto& j : jobs) ++compiles[work[j[0]].set];
  const std::vector<std::string> pch_for = PrecompileSets(o, work, first_with, compiles, scratch);
  Checker checker{o, work, pch_for, scratch};
  for (auto& j : jobs) checker.pool.Add(std::move(j));
  checker.Run();
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  const auto refused = static_cast<size_t>(std::count(pch_for.begin(), pch_for.end(), std::string()));
  std::printf("thread_safety_check: %zu sets of flags, %zu with a precompiled header, %d batches, %d split\n",
              pch_for.size(), pch_for.size() - refused, checker.batches.load(), checker.splits.load());
  const int bad = checker.failed.load();
  std::printf("thread_safety_check: %zu files clean, %d with findings, %zu never see %s\n",
              work.size() - static_cast<size_t>(bad), bad, skipped, o.needs.empty() ? "-" : o.needs.c_str());
  return bad == 0 ? 0 : 1;
}
