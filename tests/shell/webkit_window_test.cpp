// The real WebKitGTK window under a display (the test registration runs it under xvfb-run): the page
// loads from the app scheme, calls from the page reach the bound services and come back, events
// from other threads arrive in order, the fallback streams byte ranges, dialogs run on the GTK
// thread, and the before-close hook decides whether the window closes.
#include "shell/webkit/webkit_window.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <functional>
#include <future>
#include <iostream>
#include <mutex>
#include <set>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <signal.h>
#include <unistd.h>
#include <nlohmann/json.hpp>

#include "kernel/kernel_fixture.h"
#include "shell/assets.h"
#include "shell/entry.h"
#include "shell/local_media.h"
#include "storage/fts/fts_index.h"
#include "support/temp_dir.h"

namespace pelora::shell {
namespace {

using nlohmann::json;
using namespace std::chrono_literals;

constexpr std::string_view kFailText = "索引服务未就绪: please retry";

std::filesystem::path OutputDir() {
  const char* env = std::getenv("PELORA_TEST_OUTPUT");
  std::filesystem::path dir = env != nullptr ? std::filesystem::path(env) : std::filesystem::current_path() / "test-output";
  std::filesystem::create_directories(dir);
  return dir;
}

// The page when no front end is embedded: it draws something to look at and loads a module script
// from the app scheme.
constexpr std::string_view kTestPage = R"(<!doctype html>
<html><head><meta charset="utf-8"><title>test page</title>
<script src="/pelora-bridge.js"></script>
<script>window.__early = []; window.pelora.on('test:early', v => window.__early.push(v));</script>
<script type="module" src="/test-module.js"></script>
<style>
 body { margin: 0; font: 32px sans-serif; color: #f0f4f8; background: linear-gradient(135deg, #1b2636, #3a6ea5); height: 100vh; }
 h1 { margin: 0; padding: 60px; } .box { margin: 0 60px; width: 300px; height: 120px; background: #e8a33d; border-radius: 16px; }
</style></head>
<body><h1>tolvane-pelora · WebKit window</h1><div class="box"></div></body></html>
)";

// A fallback in the shape of the local media handler: the test page, a module, and files with
// byte ranges, streamed from disk.
struct TestFallback {
  std::filesystem::path media_dir;

  WebResponse operator()(const WebRequest& req) const {
    WebResponse r;
    if (req.Path == "/index.html" || req.Path == "/") {
      r.Status = 200;
      r.Headers = {{"Content-Type", "text/html; charset=utf-8"}};
      r.Body = std::string(kTestPage);
      return r;
    }
    if (req.Path == "/test-module.js") {
      r.Status = 200;
      r.Headers = {{"Content-Type", "text/javascript; charset=utf-8"}};
      r.Body = "window.__module = 'loaded';";
      return r;
    }
    const std::string prefix = "/media/";
    if (req.Path.rfind(prefix, 0) != 0) return WebResponse::NotFound();
    const auto file = media_dir / req.Path.substr(prefix.size());
    std::error_code ec;
    const uint64_t size = std::filesystem::file_size(file, ec);
    if (ec) return WebResponse::NotFound();
    r.Headers = {{"Content-Type", "application/octet-stream"}, {"Accept-Ranges", "bytes"}};
    uint64_t first = 0, last = size - 1;
    if (auto range = req.Header("Range")) {
      unsigned long long a = 0, b = 0;
      if (std::sscanf(range->c_str(), "bytes=%llu-%llu", &a, &b) == 2 && a <= b && b < size) {
        first = a;
        last = b;
        r.Status = 206;
        r.Headers.emplace_back("Content-Range", fmt::format("bytes {}-{}/{}", first, last, size));
      }
    }
    if (r.Status != 206) r.Status = 200;
    r.Headers.emplace_back("Content-Length", std::to_string(last - first + 1));
    r.File = FileBody{file.string(), first, last - first + 1};
    return r;
  }
};

// The bound service the tests call from the page.
struct TestService {
  std::atomic<bool> released{false};

  app::BoundService Bind() {
    app::BoundService s;
    s.Name = "Test";
    s.Methods["Echo"] = [](std::string_view args) -> Result<std::string> { return std::string(args); };
    s.Methods["Empty"] = [](std::string_view) -> Result<std::string> { return std::string("null"); };
    s.Methods["Fail"] = [](std::string_view) -> Result<std::string> { return Fail(std::string(kFailText)); };
    s.Methods["Slow"] = [this](std::string_view) -> Result<std::string> {
      const auto deadline = std::chrono::steady_clock::now() + 20s;
      while (!released.load() && std::chrono::steady_clock::now() < deadline) std::this_thread::sleep_for(5ms);
      return std::string(released.load() ? "\"slow done\"" : "\"slow timed out\"");
    };
    s.Methods["Release"] = [this](std::string_view) -> Result<std::string> {
      released.store(true);
      return std::string("null");
    };
    return s;
  }
};

bool HasDisplay() { return std::getenv("DISPLAY") != nullptr || std::getenv("WAYLAND_DISPLAY") != nullptr; }

class WebKitWindowTest : public ::testing::Test {
 protected:
  void SetUp() override {
    if (!HasDisplay()) GTEST_SKIP() << "no display (the registered test runs this program under xvfb-run)";
    // The file chooser saves its settings; keep them in memory, away from the user's own.
    setenv("GSETTINGS_BACKEND", "memory", 1);
    media_ = dir_.path() / "media";
    std::filesystem::create_directories(media_);
    std::string small(1000, '\0');
    for (size_t i = 0; i < small.size(); ++i) small[i] = static_cast<char>(i % 251);
    testing::WriteFile(media_ / "range.bin", small);
    std::string big(3 * 1024 * 1024 + 17, 'x');
    testing::WriteFile(media_ / "big.bin", big);
  }

  // Runs a window whose start hook runs `script` on its own thread; the window is asked to quit
  // when the script ends.
  Status RunWindow(WindowOptions options, std::function<void(std::shared_ptr<kernel::ShellContext>)> script) {
    std::jthread runner;
    options.Fallback = TestFallback{media_};
    options.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
      // Emitted before the page has loaded: held until it has.
      ctx->Emit("test:early", R"("before load")");
      runner = std::jthread([ctx, script] {
        script(ctx);
        ctx->Quit();
      });
    };
    return RunWebKit(std::move(options));
  }

  WindowOptions BaseOptions() {
    WindowOptions o;
    o.Title = "澜栖・青屿";
    o.Width = 1024;
    o.Height = 768;
    o.Background = Colour{27, 38, 54, 1};
    o.Bind.push_back(service_.Bind());
    o.Bind.push_back(probe_.Service());
    return o;
  }

  static std::string Eval(kernel::ShellContext& ctx, std::string_view body) {
    auto r = EvaluateInPage(ctx, body);
    EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text()) << "\nscript: " << body;
    return r.value_or("<error>");
  }

  testing::TempDir dir_;
  std::filesystem::path media_;
  TestService service_;
  RoundTripProbe probe_;
};

TEST_F(WebKitWindowTest, ShowsThePageAndServesCallsEventsAndRanges) {
  const bool frontend = FindAsset("/index.html") != nullptr;
  std::cout << "page: " << (frontend ? "embedded front end" : "test page through the fallback") << "\n";

  auto status = RunWindow(BaseOptions(), [&](std::shared_ptr<kernel::ShellContext> ctx) {
    auto& c = *ctx;
    EXPECT_EQ(Eval(c, "return window.pelora && window.pelora.backend;"), "\"webkit\"");
    if (!frontend) {
      EXPECT_EQ(Eval(c, "return document.title;"), "\"test page\"");
      // Module scripts load from the app scheme.
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 100 && !window.__module; i++) await new Promise(r => setTimeout(r, 20));"
                        "return window.__module;"),
                "\"loaded\"");
      EXPECT_EQ(Eval(c, "return window.__early;"), R"(["before load"])");
    }

    // Resolve with the JSON result; arguments arrive as the JSON array the page passed.
    EXPECT_EQ(json::parse(Eval(c, "return await window.pelora.call('Test', 'Echo', 1, 'zwei', {drei: [3]}, null);")),
              json::parse(R"([1, "zwei", {"drei": [3]}, null])"));
    EXPECT_EQ(Eval(c, "return await window.pelora.call('Test', 'Empty');"), "null");
    // Reject with an Error whose message is the error text unchanged.
    const json rejected = json::parse(Eval(c,
        "const out = [];"
        "for (const [s, m] of [['Test', 'Fail'], ['Nope', 'X'], ['Test', 'Nope']]) {"
        "  try { await window.pelora.call(s, m); out.push('resolved'); }"
        "  catch (e) { out.push([e instanceof Error, e.message]); } }"
        "return out;"));
    ASSERT_EQ(rejected.size(), 3u);
    EXPECT_EQ(rejected[0], json::array({true, std::string(kFailText)}));
    EXPECT_EQ(rejected[1], json::array({true, "unknown service: Nope"}));
    EXPECT_EQ(rejected[2], json::array({true, "unknown method: Test.Nope"}));
    // The page learns the bound services.
    EXPECT_EQ(json::parse(Eval(c, "return await window.pelora.services();")).value("Test", json()),
              json::parse(R"(["Echo", "Empty", "Fail", "Release", "Slow"])"));
    EXPECT_TRUE(json::parse(Eval(c, "return await window.pelora.services();")).contains("PeloraProbe"));

    // A slow call holds only its own worker: a later call answers while it still runs.
    EXPECT_EQ(Eval(c,
                   "const slow = window.pelora.call('Test', 'Slow');"
                   "let slowDone = false; slow.then(() => { slowDone = true; });"
                   "const fast = await window.pelora.call('Test', 'Echo', 'fast');"
                   "const before = slowDone;"
                   "await window.pelora.call('Test', 'Release');"
                   "return [fast, before, await slow];"),
              R"([["fast"],false,"slow done"])");

    // Events from another thread arrive in the order they were emitted, arguments intact.
    EXPECT_EQ(Eval(c, "window.__got = []; window.__off = window.pelora.on('test:tick', v => window.__got.push(v));"
                      "return true;"),
              "true");
    constexpr int kEvents = 300;
    {
      std::jthread emitter([&] {
        for (int i = 0; i < kEvents; ++i) c.Emit("test:tick", std::to_string(i));
        c.Emit("test:tick", R"({"text":"</script>\u2028\"quoted\""})");
        c.Emit("test:tick", "not json");
      });
    }
    const json got = json::parse(Eval(c, fmt::format(
        "for (let i = 0; i < 500 && window.__got.length < {}; i++) await new Promise(r => setTimeout(r, 10));"
        "window.__off(); return window.__got;", kEvents + 2)));
    ASSERT_EQ(got.size(), static_cast<size_t>(kEvents + 2));
    for (int i = 0; i < kEvents; ++i) ASSERT_EQ(got[i], i) << "event " << i;
    EXPECT_EQ(got[kEvents], json::parse(R"({"text":"</script>\u2028\"quoted\""})"));
    EXPECT_EQ(got[kEvents + 1], "not json");

    // Throughput of events into the page.
    {
      constexpr int kMany = 20000;
      EXPECT_EQ(Eval(c, "window.__n = 0; window.__offMany = window.pelora.on('test:many', () => { window.__n++; });"
                        "return true;"),
                "true");
      const auto start = std::chrono::steady_clock::now();
      {
        std::jthread emitter([&] {
          for (int i = 0; i < kMany; ++i) c.Emit("test:many", R"({"path":"/home/user/file.txt","kind":"modified"})");
        });
      }
      EXPECT_EQ(Eval(c, fmt::format("while (window.__n < {}) await new Promise(r => setTimeout(r, 1));"
                                    "window.__offMany(); return window.__n;", kMany)),
                std::to_string(kMany));
      const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
      std::cout << fmt::format("webkit events delivered to the page: {:.0f} per second ({} events)\n", kMany / secs, kMany);
    }

    // The fallback answers a byte range with its status, headers and exactly those bytes.
    const json range = json::parse(Eval(c,
        "const r = await fetch('/media/range.bin', {headers: {Range: 'bytes=10-19'}});"
        "const b = new Uint8Array(await r.arrayBuffer());"
        "return {status: r.status, range: r.headers.get('Content-Range'), type: r.headers.get('Content-Type'),"
        "        bytes: Array.from(b)};"));
    EXPECT_EQ(range["status"], 206);
    EXPECT_EQ(range["range"], "bytes 10-19/1000");
    EXPECT_EQ(range["type"], "application/octet-stream");
    EXPECT_EQ(range["bytes"], json::parse("[10,11,12,13,14,15,16,17,18,19]"));
    const json whole = json::parse(Eval(c,
        "const r = await fetch('/media/big.bin'); const b = await r.arrayBuffer();"
        "const h = await fetch('/media/big.bin', {method: 'HEAD'});"
        "const nf = await fetch('/media/missing.bin');"
        "return {status: r.status, size: b.byteLength, head: h.status, missing: nf.status};"));
    EXPECT_EQ(whole["status"], 200);
    EXPECT_EQ(whole["size"], 3 * 1024 * 1024 + 17);
    EXPECT_EQ(whole["head"], 200);
    EXPECT_EQ(whole["missing"], 404);

    // A picture of the window, to look at.
    std::this_thread::sleep_for(300ms);  // let the last frame be painted
    const auto png = OutputDir() / "webkit_window.png";
    auto snap = SaveSnapshotPNG(c, png.string());
    ASSERT_TRUE(snap.has_value()) << snap.error().Text();
    std::cout << "screenshot: " << png.string() << "\n";
    cairo_surface_t* image = cairo_image_surface_create_from_png(png.string().c_str());
    ASSERT_EQ(cairo_surface_status(image), CAIRO_STATUS_SUCCESS);
    const int width = cairo_image_surface_get_width(image), height = cairo_image_surface_get_height(image);
    EXPECT_GE(width, 800);
    EXPECT_GE(height, 600);
    std::set<uint32_t> colours;
    const unsigned char* data = cairo_image_surface_get_data(image);
    const int stride = cairo_image_surface_get_stride(image);
    for (int y = 0; y < height; y += 7) {
      for (int x = 0; x < width; x += 7) colours.insert(*reinterpret_cast<const uint32_t*>(data + y * stride + x * 4));
    }
    cairo_surface_destroy(image);
    EXPECT_GT(colours.size(), 20u) << "the screenshot looks blank";

    // The round trip of an empty call as the page sees it.
    auto figures = probe_.Measure(c, 2000);
    ASSERT_TRUE(figures.has_value()) << figures.error().Text();
    std::cout << fmt::format(
        "webkit bound call round trip over {} calls: p50 {:.3f} ms, p95 {:.3f} ms, max {:.3f} ms, mean {:.3f} ms\n",
        figures->Calls, figures->P50Ms, figures->P95Ms, figures->MaxMs, figures->MeanMs);
    EXPECT_EQ(figures->Calls, 2000);
    EXPECT_GT(figures->P50Ms, 0.0);
    EXPECT_LE(figures->P50Ms, figures->P95Ms);
  });
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

TEST_F(WebKitWindowTest, BeforeCloseKeepsOrClosesTheWindowThenShutdownRuns) {
  std::mutex mu;
  std::vector<std::string> order;
  std::atomic<bool> keep_open{true};
  std::atomic<int> asked{0};
  auto options = BaseOptions();
  options.OnBeforeClose = [&] {
    asked.fetch_add(1);
    std::lock_guard lock(mu);
    order.push_back(keep_open.load() ? "before-close: keep" : "before-close: close");
    return keep_open.load();
  };
  options.OnShutdown = [&] {
    std::lock_guard lock(mu);
    order.push_back("shutdown");
  };
  auto status = RunWindow(std::move(options), [&](std::shared_ptr<kernel::ShellContext> ctx) {
    EXPECT_EQ(Eval(*ctx, "return 1 + 1;"), "2");
    ctx->Quit();
    for (int i = 0; i < 500 && asked.load() == 0; ++i) std::this_thread::sleep_for(10ms);
    EXPECT_EQ(asked.load(), 1);
    // Kept open: the page still answers.
    EXPECT_EQ(Eval(*ctx, "return await window.pelora.call('Test', 'Echo', 'still here');"), R"(["still here"])");
    keep_open.store(false);
    // The script's end asks to quit again; this time the window closes.
  });
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_EQ(order, (std::vector<std::string>{"before-close: keep", "before-close: close", "shutdown"}));
}

TEST_F(WebKitWindowTest, TerminationSignalClosesTheWindowAndShutsDownInOrder) {
  for (int sig : {SIGTERM, SIGINT}) {
    std::atomic<int> asked{0};
    std::atomic<int> shutdowns{0};
    auto options = BaseOptions();
    options.OnBeforeClose = [&] {
      asked.fetch_add(1);
      return true;  // a window kept open (tray mode) must still end on a signal
    };
    options.OnShutdown = [&] { shutdowns.fetch_add(1); };
    auto status = RunWindow(std::move(options), [&](std::shared_ptr<kernel::ShellContext> ctx) {
      EXPECT_EQ(Eval(*ctx, "return 1 + 1;"), "2");
      ::kill(::getpid(), sig);
      // The script's end asks to quit; the window is already going.
    });
    ASSERT_TRUE(status.has_value()) << status.error().Text();
    EXPECT_EQ(shutdowns.load(), 1) << sig;
    struct sigaction now {};
    sigaction(sig, nullptr, &now);
    EXPECT_EQ(now.sa_handler, SIG_DFL) << "a second signal ends the program at once";
  }
}

// Whether the program's window is visible, asked on the GTK thread.
bool WindowVisible() {
  struct Ask {
    std::promise<bool> answer;
  } ask;
  auto future = ask.answer.get_future();
  g_idle_add(
      [](gpointer data) -> gboolean {
        bool visible = false;
        GList* tops = gtk_window_list_toplevels();
        for (GList* l = tops; l != nullptr; l = l->next) {
          const char* title = gtk_window_get_title(GTK_WINDOW(l->data));
          if (title != nullptr && std::string_view(title) == "澜栖・青屿") visible = gtk_widget_get_visible(GTK_WIDGET(l->data));
        }
        g_list_free(tops);
        static_cast<Ask*>(data)->answer.set_value(visible);
        return G_SOURCE_REMOVE;
      },
      &ask);
  return future.get();
}

TEST_F(WebKitWindowTest, HideAndShowFromAnotherThread) {
  auto status = RunWindow(BaseOptions(), [&](std::shared_ptr<kernel::ShellContext> ctx) {
    EXPECT_TRUE(WindowVisible());
    ctx->Hide();
    EXPECT_FALSE(WindowVisible());
    ctx->Show();
    EXPECT_TRUE(WindowVisible());
    ctx->Unminimise();
    EXPECT_TRUE(WindowVisible());
    EXPECT_FALSE(ctx->IsMinimised());
  });
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

TEST_F(WebKitWindowTest, DialogsFromWorkersRunOnTheWindowThreadAndContextOutlivesTheWindow) {
  std::shared_ptr<kernel::ShellContext> kept;
  auto status = RunWindow(BaseOptions(), [&](std::shared_ptr<kernel::ShellContext> ctx) {
    kept = ctx;
    // Answer the dialog as a user would, from the GTK thread.
    g_timeout_add(
        50,
        [](gpointer) -> gboolean {
          GList* tops = gtk_window_list_toplevels();
          bool answered = false;
          for (GList* l = tops; l != nullptr; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
              EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(l->data)), "删除文件？");
              gtk_dialog_response(GTK_DIALOG(l->data), GTK_RESPONSE_YES);
              answered = true;
            }
          }
          g_list_free(tops);
          return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        nullptr);
    auto answer = ctx->MessageDialog("question", "删除文件？", "确定要删除吗？");
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(*answer, "Yes");

    // A dialog with a button of its own shows that one button in place of "OK"; its label is the
    // answer, even when the dialog is closed without it.
    g_timeout_add(
        50,
        [](gpointer) -> gboolean {
          GList* tops = gtk_window_list_toplevels();
          bool answered = false;
          for (GList* l = tops; l != nullptr; l = l->next) {
            if (GTK_IS_MESSAGE_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) {
              GtkDialog* dialog = GTK_DIALOG(l->data);
              EXPECT_STREQ(gtk_window_get_title(GTK_WINDOW(dialog)), "注意");
              GtkWidget* ok = gtk_dialog_get_widget_for_response(dialog, GTK_RESPONSE_OK);
              EXPECT_TRUE(ok != nullptr && GTK_IS_BUTTON(ok));
              if (ok != nullptr && GTK_IS_BUTTON(ok)) {
                EXPECT_STREQ(gtk_button_get_label(GTK_BUTTON(ok)), "我知道了");
              }
              GList* buttons = gtk_container_get_children(GTK_CONTAINER(gtk_widget_get_parent(ok)));
              EXPECT_EQ(g_list_length(buttons), 1u);
              g_list_free(buttons);
              gtk_dialog_response(dialog, GTK_RESPONSE_DELETE_EVENT);
              answered = true;
            }
          }
          g_list_free(tops);
          return answered ? G_SOURCE_REMOVE : G_SOURCE_CONTINUE;
        },
        nullptr);
    answer = ctx->MessageDialog("warning", "注意", "第一段。\n\n第二段。", "我知道了");
    ASSERT_TRUE(answer.has_value()) << answer.error().Text();
    EXPECT_EQ(*answer, "我知道了");
    EXPECT_FALSE(ctx->IsMinimised());
    EXPECT_FALSE(ctx->OpenURL("file:///etc/passwd").has_value());
  });
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  // After the window closed: events are dropped, dialogs answer an error, nothing waits.
  ASSERT_NE(kept, nullptr);
  kept->Emit("late", "null");
  kept->Show();
  auto late = kept->OpenDirectoryDialog("late");
  ASSERT_FALSE(late.has_value());
  EXPECT_EQ(late.error().Text(), "window closed");
}

// What the test's "user" does with the next file chooser: pick `path`, after checking the filters.
struct ChooserAnswer {
  std::string path;
  std::vector<std::string> filters_seen;
  int ticks = 0;
};

gboolean AnswerChooser(gpointer data) {
  auto* answer = static_cast<ChooserAnswer*>(data);
  GList* tops = gtk_window_list_toplevels();
  GtkWidget* chooser = nullptr;
  for (GList* l = tops; l != nullptr; l = l->next) {
    if (GTK_IS_FILE_CHOOSER_DIALOG(l->data) && gtk_widget_get_visible(GTK_WIDGET(l->data))) chooser = GTK_WIDGET(l->data);
  }
  g_list_free(tops);
  if (chooser == nullptr) return G_SOURCE_CONTINUE;
  // First select the file, then answer a few ticks later, once the chooser has taken it in.
  if (answer->ticks++ == 0) {
    GSList* filters = gtk_file_chooser_list_filters(GTK_FILE_CHOOSER(chooser));
    for (GSList* f = filters; f != nullptr; f = f->next) {
      answer->filters_seen.emplace_back(gtk_file_filter_get_name(GTK_FILE_FILTER(f->data)));
    }
    g_slist_free(filters);
    gtk_file_chooser_select_filename(GTK_FILE_CHOOSER(chooser), answer->path.c_str());
    return G_SOURCE_CONTINUE;
  }
  if (answer->ticks < 10) return G_SOURCE_CONTINUE;
  gtk_dialog_response(GTK_DIALOG(chooser), GTK_RESPONSE_ACCEPT);
  return G_SOURCE_REMOVE;
}

TEST_F(WebKitWindowTest, FileDialogFromAWorkerAnswersThePickedFile) {
  ChooserAnswer answer{(media_ / "range.bin").string(), {}, 0};
  auto status = RunWindow(BaseOptions(), [&](std::shared_ptr<kernel::ShellContext> ctx) {
    g_timeout_add(50, AnswerChooser, &answer);
    auto picked = ctx->OpenFileDialog("选择文件", {{"Data", "*.bin; *.dat"}, {"All", "*"}});
    ASSERT_TRUE(picked.has_value()) << picked.error().Text();
    EXPECT_EQ(*picked, answer.path);
    EXPECT_EQ(answer.filters_seen, (std::vector<std::string>{"Data", "All"}));
  });
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

// The program's own bound services over a real kernel that has indexed a folder: the search page
// finds the file the user types and shows it first; a picture of that page is saved to look at.
TEST_F(WebKitWindowTest, SearchPageOverARealKernelShowsTheTypedFileFirst) {
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  const auto root = dir_.path() / "dataroot";
  const auto files = dir_.path() / "files";
  for (const char* name : {"季度报告-2026.txt", "季度总结.docx", "invoice-march.pdf", "会议纪要.md"}) {
    testing::WriteFile(files / name, "text\n");
  }
  auto options = kernel::testsupport::TestOptions(root, dir_.path());
  options.index_drives = [files] { return std::vector<std::string>{files.string()}; };
  {
    auto first = kernel::Kernel::NewKernel(options);
    ASSERT_TRUE(first->InitializeMinimal());
    ASSERT_TRUE(first->GetCoreConfigService()->ConsentGlobalPrivacy("1.0"));
    ASSERT_TRUE(first->Shutdown());
  }
  // With consent stored, the first start indexes the only drive by itself.
  auto k = kernel::Kernel::NewKernel(options);
  ASSERT_TRUE(k->Initialize());
  ASSERT_TRUE(testing::Eventually([&] {
    return k->IsInitialScanDone() && k->GetFTSIndex() && k->GetFTSIndex()->GetCount().value_or(0) >= 4;
  }));

  WindowOptions o = BaseOptions();
  o.Bind = BuildBoundServices(k);
  o.Fallback = [](const WebRequest& r) { return LocalMediaHandler(r, [](const std::string&) { return true; }); };
  std::jthread runner;
  o.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
    k->SetShellContext(ctx);
    runner = std::jthread([ctx, files] {
      auto& c = *ctx;
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 500 && !document.body.dataset.ready; i++)"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "return document.body.dataset.ready;"),
                "\"true\"");
      const json first = json::parse(Eval(c,
          "const input = document.getElementById('search-input');"
          "input.focus(); input.value = '季度报告'; input.dispatchEvent(new Event('input', {bubbles: true}));"
          "const list = document.getElementById('result-list');"
          "for (let i = 0; i < 500 && list.dataset.query !== '季度报告'; i++) await new Promise(r => setTimeout(r, 20));"
          "const row = list.querySelector('li.row');"
          "return {query: list.dataset.query || '', path: row ? row.dataset.path : '',"
          "        rows: list.querySelectorAll('li.row').length};"));
      EXPECT_EQ(first["query"], "季度报告");
      EXPECT_GE(first["rows"].get<int>(), 1);
      EXPECT_EQ(first["path"], (files / "季度报告-2026.txt").string());
      std::this_thread::sleep_for(300ms);  // let the last frame be painted
      const auto png = OutputDir() / "webkit_search.png";
      EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
      std::cout << "screenshot: " << png.string() << "\n";
      c.Quit();
    });
  };
  o.OnShutdown = [k] { (void)k->Shutdown(); };
  auto status = RunWebKit(std::move(o));
  runner = {};
  (void)k->Shutdown();
  k->SetShellContext(nullptr);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

TEST(WebKitWindowNoDisplayTest, AnswersAnErrorWithoutADisplay) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  EXPECT_EXIT(
      {
        unsetenv("DISPLAY");
        unsetenv("WAYLAND_DISPLAY");
        bool started = false;
        WindowOptions o;
        o.OnStartup = [&](std::shared_ptr<kernel::ShellContext>) { started = true; };
        auto s = RunWebKit(std::move(o));
        std::exit(!s.has_value() && s.error().Text().rfind("no display", 0) == 0 && !started ? 0 : 1);
      },
      ::testing::ExitedWithCode(0), "");
}

}  // namespace
}  // namespace pelora::shell
