// The real program, started as a child process on a temporary data root with the browser bridge:
// the test switch, a normal start and stop, and a kernel that cannot start. Each run checks what the
// program leaves behind: the lock file and empty crash logs.
#include "shell/entry.h"

#include <fcntl.h>
#include <poll.h>
#include <signal.h>
#include <sys/stat.h>
#include <sys/wait.h>
#include <unistd.h>

#include <gtest/gtest.h>

#include <algorithm>
#include <chrono>
#include <cstdlib>
#include <mutex>
#include <thread>
#include <filesystem>
#include <optional>
#include <string>
#include <vector>

#include <httplib.h>
#include <nlohmann/json.hpp>

#include "foundation/model/search.h"
#include "kernel/kernel.h"
#include "shell/bridge_protocol.h"
#include "support/recording_shell.h"
#include "support/temp_dir.h"

#ifndef PELORA_PROGRAM_PATH
#error "PELORA_PROGRAM_PATH must name the built program"
#endif

namespace pelora::shell {
namespace {

namespace fs = std::filesystem;
using namespace std::chrono_literals;
using Clock = std::chrono::steady_clock;

// Generous: the program runs under the sanitizers on a busy machine.
constexpr auto kStartBudget = 90s;
constexpr auto kExitBudget = 90s;

// One run of the program with its standard output and error on pipes.
class Program {
 public:
  // `shell` null leaves PELORA_SHELL unset; `display` null leaves no display.
  Program(const std::string& data_root, std::vector<std::string> args, const char* shell = "browser",
          const char* display = nullptr) {
    int out[2], err[2];
    EXPECT_EQ(pipe2(out, O_CLOEXEC), 0);
    EXPECT_EQ(pipe2(err, O_CLOEXEC), 0);
    pid_ = fork();
    if (pid_ == 0) {
      dup2(out[1], 1);
      dup2(err[1], 2);
      setenv("PELORA_DATA_ROOT", data_root.c_str(), 1);
      if (shell != nullptr) {
        setenv("PELORA_SHELL", shell, 1);
      } else {
        unsetenv("PELORA_SHELL");
      }
      if (display != nullptr) {
        setenv("DISPLAY", display, 1);
      } else {
        unsetenv("DISPLAY");
      }
      unsetenv("WAYLAND_DISPLAY");
      unsetenv("PELORA_BRIDGE_PORT");
      std::vector<char*> argv;
      std::string program = PELORA_PROGRAM_PATH;
      argv.push_back(program.data());
      for (auto& a : args) argv.push_back(a.data());
      argv.push_back(nullptr);
      execv(program.c_str(), argv.data());
      _exit(127);
    }
    close(out[1]);
    close(err[1]);
    out_ = out[0];
    err_ = err[0];
  }
  ~Program() {
    if (pid_ > 0 && !reaped_) {
      kill(pid_, SIGKILL);
      int status = 0;
      waitpid(pid_, &status, 0);
    }
    close(out_);
    close(err_);
  }

  int pid() const { return pid_; }

  // The next whole line of standard output, or nullopt when the program ends or the time is up.
  std::optional<std::string> ReadLine(Clock::duration budget) {
    const auto deadline = Clock::now() + budget;
    while (true) {
      if (auto pos = out_buf_.find('\n'); pos != std::string::npos) {
        std::string line = out_buf_.substr(0, pos);
        out_buf_.erase(0, pos + 1);
        return line;
      }
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      if (!pump(static_cast<int>(left))) return std::nullopt;
    }
  }

  // Whether standard error shows `text` within `budget`.
  bool StderrShows(std::string_view text, Clock::duration budget) {
    const auto deadline = Clock::now() + budget;
    while (err_all_.find(text) == std::string::npos) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0 || !pump(static_cast<int>(left))) return err_all_.find(text) != std::string::npos;
    }
    return true;
  }

  // Waits for the exit and collects the rest of both streams; the exit code, or nullopt when the
  // program did not end in time or ended by a signal.
  std::optional<int> Wait(Clock::duration budget) {
    const auto deadline = Clock::now() + budget;
    while (out_ >= 0 || err_ >= 0) {
      const auto left = std::chrono::duration_cast<std::chrono::milliseconds>(deadline - Clock::now()).count();
      if (left <= 0) return std::nullopt;
      if (!pump(static_cast<int>(left))) break;
    }
    int status = 0;
    while (true) {
      pid_t got = waitpid(pid_, &status, WNOHANG);
      if (got == pid_) {
        reaped_ = true;
        break;
      }
      if (Clock::now() > deadline) return std::nullopt;
      std::this_thread::sleep_for(10ms);
    }
    if (!WIFEXITED(status)) return std::nullopt;
    exit_code_ = WEXITSTATUS(status);
    return exit_code_;
  }

  const std::string& Stdout() const { return out_all_; }
  const std::string& Stderr() const { return err_all_; }

 private:
  // Reads what is available within `timeout_ms`; false when both streams have ended.
  bool pump(int timeout_ms) {
    std::vector<pollfd> fds;
    if (out_ >= 0) fds.push_back({out_, POLLIN, 0});
    if (err_ >= 0) fds.push_back({err_, POLLIN, 0});
    if (fds.empty()) return false;
    int n = poll(fds.data(), fds.size(), timeout_ms);
    if (n <= 0) return true;
    for (auto& p : fds) {
      if (!(p.revents & (POLLIN | POLLHUP | POLLERR))) continue;
      char buf[4096];
      ssize_t got = read(p.fd, buf, sizeof buf);
      const bool is_out = p.fd == out_;
      if (got <= 0) {
        close(p.fd);
        (is_out ? out_ : err_) = -1;
        continue;
      }
      if (is_out) {
        out_buf_.append(buf, got);
        out_all_.append(buf, got);
      } else {
        err_all_.append(buf, got);
      }
    }
    return true;
  }

  pid_t pid_ = -1;
  int out_ = -1;
  int err_ = -1;
  std::string out_buf_;
  std::string out_all_;
  std::string err_all_;
  std::optional<int> exit_code_;
  bool reaped_ = false;
};

std::vector<std::string> CrashLogs(const fs::path& logs) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("crash-") && name.ends_with(".log")) out.push_back(name);
  }
  return out;
}

class EntryTest : public ::testing::Test {
 protected:
  fs::path LockFile() const { return root_ / "data" / ".app.lock"; }
  fs::path Logs() const { return root_ / "logs"; }

  // Nothing the run should have removed is left: no lock file and no empty crash log.
  void ExpectCleanExit() {
    EXPECT_FALSE(fs::exists(LockFile()));
    for (const auto& name : CrashLogs(Logs())) {
      EXPECT_NE(fs::file_size(Logs() / name), 0u) << "empty crash log left: " << name;
    }
  }

  pelora::testing::TempDir root_;
};

TEST_F(EntryTest, TestSwitchAsFirstArgumentIsRefused) {
  // An empty crash log of an earlier run is swept; one that holds a report stays.
  pelora::testing::WriteFile(Logs() / "crash-20250101-101010-7.log", "");
  pelora::testing::WriteFile(Logs() / "crash-20250101-101011-8.log", "SIGSEGV\n");

  Program p(root_.str(), {"--test", "--other"});
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << p.Stderr();
  EXPECT_EQ(*code, 0);
  EXPECT_EQ(p.Stdout(), std::string(kTestModeRefusal) + "\n");
  EXPECT_EQ(p.Stderr().find("[LockFile]"), std::string::npos) << p.Stderr();
  EXPECT_FALSE(fs::exists(root_ / "data" / "pebble.db"));  // no kernel was built
  ExpectCleanExit();
  EXPECT_EQ(CrashLogs(Logs()), std::vector<std::string>{"crash-20250101-101011-8.log"});
}

TEST_F(EntryTest, TestSwitchAsSecondArgumentStartsAndStopsCleanly) {
  Program p(root_.str(), {"--verbose", "--test"});
  auto line = p.ReadLine(kStartBudget);
  ASSERT_TRUE(line) << "no bridge line; stderr:\n" << p.Stderr();
  ASSERT_TRUE(line->starts_with(kBridgeAddressPrefix)) << *line;

  // While it runs it holds the lock (its process id, nothing else) and its crash log.
  EXPECT_EQ(pelora::testing::ReadFile(LockFile()), std::to_string(p.pid()));
  const auto logs = CrashLogs(Logs());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_TRUE(logs[0].ends_with("-" + std::to_string(p.pid()) + ".log")) << logs[0];

  // The services the front end can call, in binding order.
  const std::string address = line->substr(kBridgeAddressPrefix.size());
  const auto port_at = address.find(":", 7) + 1;
  const int port = std::stoi(address.substr(port_at));
  const std::string token = address.substr(address.find("token=") + 6);
  httplib::Client client("127.0.0.1", port);
  client.set_read_timeout(30, 0);
  auto res = client.Get(std::string(kServicesPath), {{std::string(kTokenHeader), token}});
  ASSERT_TRUE(res);
  ASSERT_EQ(res->status, 200) << res->body;
  auto described = nlohmann::ordered_json::parse(res->body);
  std::vector<std::string> names;
  for (const auto& [name, methods] : described.items()) names.push_back(name);
  ASSERT_GE(names.size(), 5u) << res->body;
  EXPECT_EQ(std::vector<std::string>(names.begin(), names.begin() + 2),
            (std::vector<std::string>{"IndexService", "SearchService"}));
  auto pos = [&](std::string_view n) { return std::find(names.begin(), names.end(), n) - names.begin(); };
  EXPECT_LT(pos("SearchService"), pos("WatcherService"));
  EXPECT_LT(pos("WatcherService"), pos("BriefingService"));
  EXPECT_LT(pos("BriefingService"), pos("NotificationService"));
  EXPECT_LT(pos("NotificationService"), pos("PreviewService"));
  EXPECT_LT(pos("PreviewService"), pos("PrivacyService"));
  EXPECT_LT(pos("PrivacyService"), static_cast<long>(names.size()));

  // A bound call through the bridge.
  auto call = client.Post(std::string(kCallPath), {{std::string(kTokenHeader), token}},
                          R"({"service":"SearchService","method":"ClassifyIntent","args":["https://example.com"]})",
                          "application/json");
  ASSERT_TRUE(call);
  EXPECT_EQ(nlohmann::json::parse(call->body), nlohmann::json::parse(R"({"ok":true,"result":"url"})"));

  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << p.Stderr();
  EXPECT_EQ(*code, 0) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[LockFile] Lock acquired, PID: " + std::to_string(p.pid()) + "\n"), std::string::npos)
      << p.Stderr();
  EXPECT_NE(p.Stderr().find(std::string(kExitNormalLine) + "\n[LockFile] Lock released\n"), std::string::npos)
      << p.Stderr();
  ExpectCleanExit();
}

TEST_F(EntryTest, SecondStartBringsTheRunningOneToTheFront) {
  Program first(root_.str(), {});
  auto line = first.ReadLine(kStartBudget);
  ASSERT_TRUE(line) << "no bridge line; stderr:\n" << first.Stderr();

  Program second(root_.str(), {});
  auto code = second.Wait(kExitBudget);
  ASSERT_TRUE(code) << second.Stderr();
  EXPECT_EQ(*code, 0);
  EXPECT_NE(second.Stderr().find("[LockFile] Previous instance activated, exiting current process\n"),
            std::string::npos)
      << second.Stderr();
  EXPECT_EQ(second.Stderr().find("Initializing kernel"), std::string::npos) << second.Stderr();
  EXPECT_TRUE(second.Stdout().empty()) << second.Stdout();
  // The running one still holds the lock and has heard the request.
  EXPECT_EQ(pelora::testing::ReadFile(LockFile()), std::to_string(first.pid()));

  EXPECT_TRUE(first.StderrShows("[Startup] Second instance detected, restoring existing window", kExitBudget))
      << first.Stderr();

  ASSERT_EQ(kill(first.pid(), SIGTERM), 0);
  auto first_code = first.Wait(kExitBudget);
  ASSERT_TRUE(first_code) << first.Stderr();
  EXPECT_EQ(*first_code, 0);
  ExpectCleanExit();
}

// The bridge's address and token from its address line.
struct BridgeAddress {
  int port = 0;
  std::string token;
};
BridgeAddress ParseAddress(const std::string& line) {
  const std::string address = line.substr(kBridgeAddressPrefix.size());
  const auto port_at = address.find(":", 7) + 1;
  return {std::stoi(address.substr(port_at)), address.substr(address.find("token=") + 6)};
}

nlohmann::json BridgeCall(const BridgeAddress& a, const std::string& body) {
  httplib::Client client("127.0.0.1", a.port);
  client.set_read_timeout(30, 0);
  auto res = client.Post(std::string(kCallPath), {{std::string(kTokenHeader), a.token}}, body, "application/json");
  if (!res) return nullptr;
  return nlohmann::json::parse(res->body, nullptr, false);
}

// What the run's logs say, all days together.
std::string AppLogs(const fs::path& logs) {
  std::string all;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(logs, ec)) {
    const std::string name = e.path().filename().string();
    if (name.starts_with("app-") && name.ends_with(".log")) all += pelora::testing::ReadFile(e.path());
  }
  return all;
}

// A store closed cleanly leaves no write-ahead log behind; one left open (a process killed) does.
std::vector<std::string> LeftOpenStores(const fs::path& data) {
  std::vector<std::string> out;
  std::error_code ec;
  for (const auto& e : fs::directory_iterator(data, ec)) {
    const std::string name = e.path().filename().string();
    if (name.ends_with("-wal") || name.ends_with("-journal")) out.push_back(name);
  }
  return out;
}

// SIGTERM (a session ending, a service manager stopping the program) ends the program at the first
// signal even when closing the window only hides it: the shutdown runs in order and the stores close.
TEST_F(EntryTest, TerminationSignalEndsTheProgramWhateverTheCloseSetting) {
  {
    Program p(root_.str(), {});
    auto line = p.ReadLine(kStartBudget);
    ASSERT_TRUE(line) << "no bridge line; stderr:\n" << p.Stderr();
    const BridgeAddress a = ParseAddress(*line);
    EXPECT_EQ(BridgeCall(a, R"({"service":"WindowService","method":"SetCloseBehavior","args":["tray"]})")["ok"], true);
    EXPECT_EQ(BridgeCall(a, R"({"service":"WindowService","method":"GetCloseBehavior","args":[]})"),
              nlohmann::json::parse(R"({"ok":true,"result":"tray"})"));

    ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
    auto code = p.Wait(kExitBudget);
    ASSERT_TRUE(code) << "one SIGTERM did not end the program; stderr:\n" << p.Stderr();
    EXPECT_EQ(*code, 0) << p.Stderr();
    EXPECT_NE(p.Stderr().find(std::string(kExitNormalLine)), std::string::npos) << p.Stderr();
    ExpectCleanExit();
    EXPECT_NE(AppLogs(Logs()).find("[Shutdown] Kernel shutdown completed"), std::string::npos);
    EXPECT_EQ(LeftOpenStores(root_ / "data"), std::vector<std::string>{});
  }

  // The WebKitGTK window, with the same setting, where a display exists (the suite runs once more
  // under Xvfb).
  const char* display = std::getenv("DISPLAY");
  if (display == nullptr || *display == '\0') GTEST_SKIP() << "no display for the WebKitGTK window";
  const size_t logged_before = AppLogs(Logs()).size();
  Program p(root_.str(), {}, "webkit", display);
  // Logged by the window's start hook.
  ASSERT_TRUE(p.StderrShows("[Tray] native tray", kStartBudget)) << "the window did not start; stderr:\n" << p.Stderr();
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << "one SIGTERM did not end the program; stderr:\n" << p.Stderr();
  EXPECT_EQ(*code, 0) << p.Stderr();
  ExpectCleanExit();
  EXPECT_NE(AppLogs(Logs()).find("[Shutdown] Kernel shutdown completed", logged_before), std::string::npos);
  EXPECT_EQ(LeftOpenStores(root_ / "data"), std::vector<std::string>{});
}

TEST_F(EntryTest, CrashLogWithAReportStays) {
  Program p(root_.str(), {});
  auto line = p.ReadLine(kStartBudget);
  ASSERT_TRUE(line) << "no bridge line; stderr:\n" << p.Stderr();
  ASSERT_EQ(kill(p.pid(), SIGABRT), 0);
  EXPECT_FALSE(p.Wait(kExitBudget));  // ended by the signal, not with an exit code
  const auto logs = CrashLogs(Logs());
  ASSERT_EQ(logs.size(), 1u);
  EXPECT_GT(fs::file_size(Logs() / logs[0]), 0u);
}

TEST_F(EntryTest, EverythingCreatedUnderTheDataRootIsForTheUserAlone) {
  // The session's umask would leave files readable by everyone; the stores hold every indexed path.
  const mode_t session = ::umask(022);
  Program p(root_.str(), {});
  ::umask(session);
  auto line = p.ReadLine(kStartBudget);
  ASSERT_TRUE(line) << "no bridge line; stderr:\n" << p.Stderr();
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << p.Stderr();
  EXPECT_EQ(*code, 0);

  int folders = 0, files = 0;
  for (auto it = fs::recursive_directory_iterator(root_.path()); it != fs::recursive_directory_iterator(); ++it) {
    struct stat st {};
    ASSERT_EQ(::lstat(it->path().c_str(), &st), 0) << it->path();
    if (S_ISLNK(st.st_mode)) continue;
    (S_ISDIR(st.st_mode) ? folders : files) += 1;
    EXPECT_EQ(st.st_mode & 077, 0u) << it->path() << " has mode " << std::oct << (st.st_mode & 0777);
  }
  // The run made its folders (data, logs, the key-value store) and its files (stores, logs, settings).
  EXPECT_GE(folders, 3);
  EXPECT_GE(files, 3);
}

TEST_F(EntryTest, WindowThatCannotRunEndsWithCodeOne) {
  // The WebKitGTK window without a display.
  Program p(root_.str(), {}, "webkit");
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << p.Stderr();
  EXPECT_EQ(*code, 1) << p.Stderr();
  const auto failure = p.Stderr().find(kExitFailureLine);
  ASSERT_NE(failure, std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[LockFile] Lock released\n", failure), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find(kExitNormalLine), std::string::npos);
  ExpectCleanExit();
}

TEST_F(EntryTest, DisplayThatCannotBeOpenedFallsBackToTheBrowser) {
  // A display number no X server listens on.
  Program p(root_.str(), {}, nullptr, ":87");
  auto line = p.ReadLine(kStartBudget);
  ASSERT_TRUE(line) << "no bridge line; stderr:\n" << p.Stderr();
  EXPECT_TRUE(line->starts_with(kBridgeAddressPrefix)) << *line;
  EXPECT_NE(p.Stderr().find("No display could be opened"), std::string::npos) << p.Stderr();
  ASSERT_EQ(kill(p.pid(), SIGTERM), 0);
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << p.Stderr();
  EXPECT_EQ(*code, 0);
  ExpectCleanExit();
}

TEST_F(EntryTest, KernelThatCannotStartReleasesTheLockAndEndsWithCodeOne) {
  // A file where the key-value store's folder must go: the kernel's minimal start fails.
  pelora::testing::WriteFile(root_ / "data" / "pebble.db", "not a database");

  Program p(root_.str(), {});
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << p.Stderr();
  EXPECT_EQ(*code, 1) << p.Stderr();
  EXPECT_EQ(p.Stdout().find(kBridgeAddressPrefix), std::string::npos) << p.Stdout();
  EXPECT_NE(p.Stderr().find("[LockFile] Lock acquired"), std::string::npos) << p.Stderr();
  const auto failure = p.Stderr().find(kExitFailureLine);
  ASSERT_NE(failure, std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("pebble.db", failure), std::string::npos) << p.Stderr();
  EXPECT_NE(p.Stderr().find("[LockFile] Lock released\n", failure), std::string::npos) << p.Stderr();
  EXPECT_EQ(p.Stderr().find(kExitNormalLine), std::string::npos);
  ExpectCleanExit();
}

TEST_F(EntryTest, DataDirectoryThatCannotBeCreatedEndsWithCodeOne) {
  // A file where the data directory must go: the lock cannot be taken and nothing starts.
  pelora::testing::WriteFile(root_ / "data", "");
  Program p(root_.str(), {});
  auto code = p.Wait(kExitBudget);
  ASSERT_TRUE(code) << p.Stderr();
  EXPECT_EQ(*code, 1) << p.Stderr();
  EXPECT_TRUE(p.Stderr().starts_with("Failed to ensure single instance: create lock dir: ")) << p.Stderr();
  EXPECT_NE(p.Stderr().find(std::string("\n") + std::string(kExitFailureLine) + "create lock dir: "),
            std::string::npos)
      << p.Stderr();
  EXPECT_EQ(p.Stderr().find("[LockFile] Lock released"), std::string::npos) << p.Stderr();
  EXPECT_TRUE(p.Stdout().empty()) << p.Stdout();
  EXPECT_TRUE(fs::is_regular_file(root_ / "data"));
  ExpectCleanExit();
}

TEST(SearchHooksTest, EmitThroughTheWindowContextOnceItExists) {
  auto k = kernel::Kernel::NewKernel();
  auto backfill = SemanticBackfillEmitter(k);
  auto knowledge = KnowledgeAugmentEmitter(k);
  foundation::FileInfo file;
  file.Path = "/home/u/报告.docx";
  file.Name = "报告.docx";
  file.From = "semantic";
  foundation::SearchItem item;
  item.Type = "kb";
  item.Title = "年度<总结>";

  // Before the window context exists: nothing is sent and nothing fails.
  backfill("报告", {file});
  knowledge("报告", {item});

  auto window = std::make_shared<pelora::testing::RecordingWindow>();
  k->SetShellContext(window);
  backfill("报告", {file});
  knowledge("报告", {item});
  knowledge("空", {});
  auto events = window->Events();
  ASSERT_EQ(events.size(), 3u);
  for (const auto& e : events) EXPECT_EQ(e.name, kEventSearchResultsAugment);

  // One object argument, keys in alphabetical order, records as their JSON.
  const auto& semantic = events[0].arg_json;
  EXPECT_TRUE(semantic.starts_with(R"({"files":[{"path":"/home/u/报告.docx",)")) << semantic;
  EXPECT_TRUE(semantic.ends_with(R"(],"query":"报告","source":"semantic"})")) << semantic;
  auto files = nlohmann::json::parse(semantic)["files"];
  ASSERT_EQ(files.size(), 1u);
  EXPECT_EQ(files[0]["name"], "报告.docx");
  const auto& kb = events[1].arg_json;
  EXPECT_TRUE(kb.starts_with(R"({"items":[{"type":"kb",)")) << kb;
  EXPECT_NE(kb.find(R"("title":"年度\u003c总结\u003e")"), std::string::npos) << kb;
  EXPECT_TRUE(kb.ends_with(R"(],"query":"报告","source":"knowledge"})")) << kb;
  EXPECT_EQ(events[2].arg_json, R"({"items":[],"query":"空","source":"knowledge"})");

  // Once the kernel is gone the hooks still answer, sending nothing.
  k.reset();
  backfill("报告", {file});
  EXPECT_EQ(window->Events().size(), 3u);
}

}  // namespace
}  // namespace pelora::shell
