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
// The second form compiles only <file.cpp>, with the flags of the --like entry (to show the check
// fails on a deliberately unguarded access). Prints each failing file's diagnostics, then
// a count of clean files and of files with findings; exits 1 when any has findings.
#include <sys/wait.h>
#include <unistd.h>

#include <algorithm>
#include <atomic>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <map>
#include <mutex>
#include <regex>
#include <sstream>
#include <string>
#include <thread>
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
  for (const char* a : {"-fsyntax-only", "-Wthread-safety", "-Werror=thread-safety"}) argv.emplace_back(a);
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

struct Options {
  std::string compiler = "clang++";
  int jobs = 2;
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
    else if (StartsWith(a, "--under=")) o.under = value("--under=");
    else if (StartsWith(a, "--sample=")) o.sample = value("--sample=");
    else if (StartsWith(a, "--like=")) o.like = value("--like=");
    else if (StartsWith(a, "--needs=")) o.needs = value("--needs=");
    else o.database = a;
  }
  return o;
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
  // (entry, file to compile): the sample borrows the flags of its --like entry.
  std::vector<std::pair<Entry, std::string>> work;
  IncludeScan scan(o.needs);
  size_t skipped = 0;
  for (const auto& j : db) {
    Entry e = ToEntry(j);
    if (!o.sample.empty()) {
      if (e.file != o.like) continue;
      Entry sample = e;
      sample.file = o.sample;
      if (!o.needs.empty() && !scan.Sees(sample)) {
        ++skipped;
        continue;
      }
      work.emplace_back(e, o.sample);
    } else if (StartsWith(e.file, o.under.c_str())) {
      if (!o.needs.empty() && !scan.Sees(e)) {
        ++skipped;
        continue;
      }
      work.emplace_back(e, e.file);
    }
  }
  if (work.empty()) {
    std::fprintf(stderr, "thread_safety_check: no source to compile\n");
    return 2;
  }
  // One precompiled header per distinct set of flags (a library's files share theirs).
  char tmpl[] = "/tmp/thread_safety_check.XXXXXX";
  const std::string scratch = mkdtemp(tmpl) ? tmpl : "";
  std::map<std::string, size_t> key_of;  // flags -> index into pch_for
  std::vector<size_t> first_with;        // a work item of each distinct set
  std::vector<size_t> key(work.size());
  for (size_t i = 0; i < work.size(); ++i) {
    std::string k = work[i].first.directory;
    for (const auto& a : work[i].first.args) k += '\x1f' + a;
    auto [it, added] = key_of.emplace(k, first_with.size());
    if (added) first_with.push_back(i);
    key[i] = it->second;
  }
  std::vector<std::string> pch_for(first_with.size());
  const std::string header = scratch + "/outside.h";
  if (!scratch.empty()) {
    std::ofstream h(header);
    for (const char* inc : kPrecompiled) h << "#include <" << inc << ">\n";
  }
  auto parallel = [&](size_t count, const std::function<void(size_t)>& fn) {
    std::atomic<size_t> next{0};
    std::vector<std::thread> threads;
    for (int t = 0; t < o.jobs; ++t)
      threads.emplace_back([&] {
        for (size_t i = next++; i < count; i = next++) fn(i);
      });
    for (auto& t : threads) t.join();
  };
  if (!scratch.empty()) {
    parallel(first_with.size(), [&](size_t k) {
      const std::string pch = scratch + "/" + std::to_string(k) + ".pch";
      if (Precompile(o.compiler, work[first_with[k]].first, header, pch)) pch_for[k] = pch;
    });
  }
  std::atomic<int> failed{0};
  std::mutex print_mu;
  parallel(work.size(), [&](size_t i) {
    {
      std::string output;
      const int rc = Compile(o.compiler, work[i].first, work[i].second, pch_for[key[i]], output);
      if (rc != 0) {
        ++failed;
        std::lock_guard lk(print_mu);
        std::printf("FAILED %s (exit %d)\n%s\n", work[i].second.c_str(), rc, output.c_str());
      }
    }
  });
  if (!scratch.empty()) {
    std::error_code ec;
    std::filesystem::remove_all(scratch, ec);
  }
  const auto refused = static_cast<size_t>(std::count(pch_for.begin(), pch_for.end(), std::string()));
  std::printf("thread_safety_check: %zu sets of flags, %zu without a precompiled header\n", pch_for.size(), refused);
  const int bad = failed.load();
  std::printf("thread_safety_check: %zu files clean, %d with findings, %zu never see %s\n",
              work.size() - static_cast<size_t>(bad), bad, skipped, o.needs.empty() ? "-" : o.needs.c_str());
  return failed == 0 ? 0 : 1;
}
