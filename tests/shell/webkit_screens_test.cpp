// The real WebKitGTK window with the program's bound services over a real kernel (run under Xvfb by
// shell_webkit_screens_xvfb): the Nova start page, the help page and the close dialog that a close of
// the window brings up; the search page at 1024 and 800 px wide, whose header stays on one line and
// whose layout a long status message leaves alone; a PDF filling the preview pane; the assistant's
// screen without the semantic plugin and the store with no market reachable; every page in both
// themes; the model form filled with real clicks (XTest), each landing in the field it was aimed at. Each is saved as a picture to look at, and what it shows is asserted. The window's own
// close goes through the window service: the first close asks the page, QuitApp then lets the window
// close.
#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <array>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <functional>
#include <iostream>
#include <string>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "app/window_service.h"
#include "kernel/kernel.h"
#include "kernel/kernel_fixture.h"
#include "shell/assets.h"
#include "shell/entry.h"
#include "shell/local_media.h"
#include "shell/single_instance.h"
#include "shell/tray/tray.h"
#include "shell/webkit/webkit_window.h"
#include "storage/fts/fts_index.h"
#include "doc_fixtures/doc_fixtures.h"
#include "support/eventually.h"
#include "support/temp_dir.h"
// Last: Xlib's macros (None, Bool, True) must not reach the headers above.
#include "support/x11_desk.h"

namespace pelora::shell {
namespace {

using namespace std::chrono_literals;
using nlohmann::json;

std::filesystem::path OutputDir() {
  const char* env = std::getenv("PELORA_TEST_OUTPUT");
  std::filesystem::path dir = env != nullptr ? std::filesystem::path(env) : std::filesystem::current_path() / "test-output";
  std::filesystem::create_directories(dir);
  return dir;
}

std::string Eval(kernel::ShellContext& c, std::string_view body) {
  auto r = EvaluateInPage(c, body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or("");
}

void Snap(kernel::ShellContext& c, const std::string& name) {
  std::this_thread::sleep_for(300ms);  // let the last frame be painted
  const auto png = OutputDir() / name;
  EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
  std::cout << "screenshot: " << png.string() << "\n";
}

TEST(WebKitScreensTest, StartPageHelpAndCloseDialog) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  auto k = kernel::Kernel::NewKernel(kernel::testsupport::TestOptions(dir / "dataroot", dir.path()));
  ASSERT_TRUE(k->Initialize());

  HookParts parts;
  WindowOptions o;
  o.Title = "澜栖・青屿";
  o.Width = 1024;
  o.Height = 768;
  o.Bind = BuildBoundServices(k, &parts);
  o.Fallback = [](const WebRequest& r) { return LocalMediaHandler(r, [](const std::string&) { return true; }); };
  auto window_service = parts.window;
  std::jthread runner;
  o.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
    k->SetShellContext(ctx);
    window_service->SetContext(ctx);
    runner = std::jthread([ctx, window_service] {
      auto& c = *ctx;
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 500 && !document.body.dataset.ready; i++)"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "const d = document.getElementById('consent-dialog');"
                        "if (d.open) document.getElementById('consent-decline').click();"
                        "return document.body.dataset.ready;"),
                "\"true\"");
      // The Nova theme's start page.
      EXPECT_EQ(Eval(c, "document.getElementById('tab-settings').click();"
                        "const p = document.getElementById('theme-picker');"
                        "for (let i = 0; i < 250 && p.options.length < 2; i++) await new Promise(r => setTimeout(r, 20));"
                        "p.value = 'nova'; p.dispatchEvent(new Event('change'));"
                        "for (let i = 0; i < 250; i++) {"
                        "  const s = document.getElementById('start-page');"
                        "  if (s && !s.hidden) break;"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "}"
                        "return getComputedStyle(document.documentElement).getPropertyValue('--primary-color').trim();"),
                "\"#35e0c0\"");
      Snap(c, "webkit_start_page.png");
      // The help page with its first category rendered.
      EXPECT_EQ(Eval(c, "document.getElementById('start-enter').click();"
                        "document.getElementById('tab-help').click();"
                        "const doc = document.getElementById('help-doc');"
                        "for (let i = 0; i < 500 && !doc.querySelector('table'); i++) await new Promise(r => setTimeout(r, 20));"
                        "return doc.querySelectorAll('table').length > 0 && doc.querySelectorAll('pre code').length > 0;"),
                "true");
      Snap(c, "webkit_help.png");
      // A close of the window asks the page, which shows its dialog.
      c.Quit();
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 250; i++) {"
                        "  const d = document.getElementById('close-dialog');"
                        "  if (d && d.open) return true;"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "}"
                        "return false;"),
                "true");
      Snap(c, "webkit_close_dialog.png");
      EXPECT_FALSE(window_service->IsQuitRequested());
      window_service->QuitApp();
    });
  };
  o.OnBeforeClose = [window_service] { return window_service->BeforeClose(ExitRequestedByLaterInstance()); };
  o.OnShutdown = [k] { (void)k->Shutdown(); };
  auto status = RunWebKit(std::move(o));
  runner = {};
  (void)k->Shutdown();
  k->SetShellContext(nullptr);
  window_service->SetContext(nullptr);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(window_service->IsQuitRequested());
}

// ---- The search page, the preview, the assistant and the store as a new user meets them ----

namespace fs = std::filesystem;

// Small tools every script below starts with: a bounded poll, the lines a node's text takes, the box
// of an element, and two frames for what was just changed to be laid out and painted.
constexpr std::string_view kPageTools =
    "const wait = async (f, n = 500) => {"
    "  for (let i = 0; i < n; i++) { const v = f(); if (v) return v; await new Promise(r => setTimeout(r, 20)); }"
    "  return f();"
    "};"
    "const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));"
    "const lines = (node) => {"
    "  const tops = [];"
    "  const walk = document.createTreeWalker(node, NodeFilter.SHOW_TEXT);"
    "  for (let t = walk.nextNode(); t; t = walk.nextNode()) {"
    "    if (!t.textContent.trim()) continue;"
    "    const r = document.createRange(); r.selectNodeContents(t);"
    "    for (const q of r.getClientRects()) if (q.width > 0 && !tops.some(y => Math.abs(y - q.top) < 4)) tops.push(q.top);"
    "  }"
    "  return tops.length;"
    "};"
    "const box = (node) => { const r = node.getBoundingClientRect();"
    "  return [Math.round(r.left), Math.round(r.top), Math.round(r.width), Math.round(r.height)]; };"
    "const tabs = () => [...document.querySelectorAll('.tabs [role=tab]')].filter(t => !t.hidden);";

std::string Page(std::string_view body) { return std::string(kPageTools) + std::string(body); }

// The page ready, the consent dialog out of the way (the stored consent never opens it).
constexpr std::string_view kReady =
    "await wait(() => document.body.dataset.ready, 1000);"
    "const d = document.getElementById('consent-dialog');"
    "if (d.open) document.getElementById('consent-accept').click();"
    "await wait(() => !d.open);"
    "return document.body.dataset.ready;";

// Types `query` into the search box and waits for its answer on screen.
std::string TypeQuery(std::string_view query) {
  return Page(fmt::format(
      "const input = document.getElementById('search-input');"
      "document.getElementById('tab-search').click();"
      "input.focus(); input.value = '{0}'; input.dispatchEvent(new Event('input', {{bubbles: true}}));"
      "const list = document.getElementById('result-list');"
      "await wait(() => list.dataset.query === '{0}' && list.dataset.state === 'done');"
      "await frames();"
      "return list.querySelectorAll('li.row').length;",
      query));
}

void Picture(kernel::ShellContext& c, const std::string& name) {
  (void)Eval(c, Page("await frames(); return true;"));
  const auto png = OutputDir() / name;
  EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
  std::cout << "screenshot: " << png.string() << "\n";
}

// A saved picture read back, for what its pixels show.
class Pixels {
 public:
  explicit Pixels(const fs::path& png) : pix_(gdk_pixbuf_new_from_file(png.string().c_str(), nullptr)) {}
  ~Pixels() {
    if (pix_ != nullptr) g_object_unref(pix_);
  }
  Pixels(const Pixels&) = delete;
  Pixels& operator=(const Pixels&) = delete;
  // The colour at (x, y); {-1, -1, -1} outside the picture or when it could not be read.
  std::array<int, 3> At(int x, int y) const {
    if (pix_ == nullptr || x < 0 || y < 0 || x >= gdk_pixbuf_get_width(pix_) || y >= gdk_pixbuf_get_height(pix_)) return {-1, -1, -1};
    const guchar* p = gdk_pixbuf_read_pixels(pix_) + static_cast<size_t>(y) * gdk_pixbuf_get_rowstride(pix_) +
                      static_cast<size_t>(x) * gdk_pixbuf_get_n_channels(pix_);
    return {p[0], p[1], p[2]};
  }
  // Whether the box [x0, x1) × [y0, y1) holds a dark pixel (drawn text).
  bool DarkIn(int x0, int y0, int x1, int y1) const {
    for (int y = y0; y < y1; y++)
      for (int x = x0; x < x1; x++) {
        const auto p = At(x, y);
        if (p[0] >= 0 && p[0] < 110 && p[1] < 110 && p[2] < 110) return true;
      }
    return false;
  }

 private:
  GdkPixbuf* pix_;
};

// A home with a few dozen documents and a PDF, indexed on a first start with consent stored; the
// market, when `market_url` is given, is that address.
std::shared_ptr<kernel::Kernel> IndexedKernel(const testing::TempDir& dir, const std::string& market_url = "") {
  const fs::path root = dir / "dataroot";
  const fs::path files = dir / "home";
  for (int i = 0; i < 24; i++) testing::WriteFile(files / "文档" / fmt::format("invoice 2026-{:02d}.txt", i + 1), "text\n");
  testing::WriteFile(files / "文档" / "meeting notes.md", "# notes\n");
  std::vector<doc_fixtures::PdfPage> pages(3);
  pages[0].lines = {"Pelora manual", "page one"};
  pages[1].lines = {"page two"};
  pages[2].lines = {"page three"};
  EXPECT_TRUE(doc_fixtures::WritePdf((files / "manual-2026.pdf").string(), pages).has_value());
  // A site the navigation tool pushed, found beside the files for "manual".
  testing::WriteFile(root / "data" / "nav_sites.json",
                     json{{"version", 1},
                          {"plugin", "nav"},
                          {"categories", json::array({json{{"id", 1},
                                                           {"name", "常用"},
                                                           {"sites", json::array({json{{"type", "url"},
                                                                                       {"provider", "nav"},
                                                                                       {"title", "manual 使用手册站点"},
                                                                                       {"subtitle", "https://docs.example.com/"},
                                                                                       {"action", "open_url"},
                                                                                       {"payload", "https://docs.example.com/"}}})}}})}}
                         .dump());
  if (!market_url.empty()) {
    testing::WriteFile(root / "data" / "app_config.json",
                       json{{"version", 1}, {"migrated", false}, {"marketplace_url", market_url}, {"plugins", json::object()},
                            {"api_keys", json::object()}}
                           .dump());
  }
  auto options = kernel::testsupport::TestOptions(root, dir.path());
  options.index_drives = [files] { return std::vector<std::string>{files.string()}; };
  {
    auto first = kernel::Kernel::NewKernel(options);
    EXPECT_TRUE(first->InitializeMinimal());
    EXPECT_TRUE(first->GetCoreConfigService()->ConsentGlobalPrivacy("1.0"));
    EXPECT_TRUE(first->Shutdown());
  }
  auto k = kernel::Kernel::NewKernel(options);
  EXPECT_TRUE(k->Initialize());
  EXPECT_TRUE(testing::Eventually([&] {
    return k->IsInitialScanDone() && k->GetFTSIndex() && k->GetFTSIndex()->GetCount().value_or(0) >= 26;
  }, 60s));
  return k;
}

// Runs the window over `k` at `width` × `height` with `script` on a thread of its own, then quits.
void RunScreens(const std::shared_ptr<kernel::Kernel>& k, int width, int height,
                const std::function<void(kernel::ShellContext&)>& script, bool settle = true) {
  HookParts parts;
  WindowOptions o;
  o.Title = "澜栖・青屿";
  o.Width = width;
  o.Height = height;
  o.Bind = BuildBoundServices(k, &parts);
  o.Fallback = [](const WebRequest& r) { return LocalMediaHandler(r, [](const std::string&) { return true; }); };
  auto window_service = parts.window;
  std::jthread runner;
  o.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
    k->SetShellContext(ctx);
    window_service->SetContext(ctx);
    runner = std::jthread([ctx, window_service, script, settle] {
      EXPECT_EQ(Eval(*ctx, Page(settle ? kReady : "return await wait(() => document.body.dataset.ready, 1000);")), "\"true\"");
      script(*ctx);
      window_service->QuitApp();
    });
  };
  o.OnBeforeClose = [window_service] { return window_service->BeforeClose(ExitRequestedByLaterInstance()); };
  o.OnShutdown = [k] { (void)k->Shutdown(); };
  auto status = RunWebKit(std::move(o));
  runner = {};
  (void)k->Shutdown();
  k->SetShellContext(nullptr);
  window_service->SetContext(nullptr);
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

// Where the header's tabs and the search page's parts are, and whether every tab label is one line.
constexpr std::string_view kLayout =
    "const t = tabs();"
    "const nav = document.querySelector('.tabs');"
    "return {"
    "  one_line: t.filter(x => lines(x) !== 1).map(x => x.textContent),"
    "  tab_heights: [...new Set(t.map(x => Math.round(x.getBoundingClientRect().height)))].length,"
    "  fits: nav.scrollWidth <= nav.clientWidth + 1 && t.every(x => x.getBoundingClientRect().right <= innerWidth),"
    "  boxes: [document.querySelector('.app-header'), nav, ...t, document.getElementById('search-input'),"
    "          document.getElementById('sort-by'), document.getElementById('search-info'),"
    "          document.getElementById('result-list')].map(box),"
    "};";

void SearchPageHoldsItsLayout(int width) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  auto k = IndexedKernel(dir);
  RunScreens(k, width, 768, [width](kernel::ShellContext& c) {
    EXPECT_GE(std::stoi(Eval(c, TypeQuery("invoice 2026"))), 20);
    const json before = json::parse(Eval(c, Page(kLayout)));
    EXPECT_EQ(before["one_line"], json::array()) << "tab labels on more than one line at " << width << " px";
    EXPECT_EQ(before["tab_heights"], 1);
    EXPECT_TRUE(before["fits"].get<bool>()) << "the tabs do not fit at " << width << " px";
    // A file-name query is a file search: no word that the assistant is missing.
    const std::string info = json::parse(Eval(c, "return document.getElementById('search-info').textContent;"));
    EXPECT_EQ(info.find("不可用"), std::string::npos) << info;
    EXPECT_NE(info.find("找到 24 个结果"), std::string::npos) << info;
    Picture(c, fmt::format("webkit_search_{}.png", width));

    // A long status message, as opening a deep folder gives: shown on one line, nothing moves.
    const json status = json::parse(Eval(c, Page(
        "const ui = await import('./ui.js');"
        "ui.setStatus('已打开文件夹 ' + '/home/user/文档/一个很长的文件夹名字/项目资料'.repeat(8), 'detail');"
        "await frames();"
        "const s = document.getElementById('app-status');"
        "const r = s.getBoundingClientRect();"
        "return {shown: !s.hidden && r.width > 0, lines: lines(s), inside: r.right <= innerWidth && r.bottom <= innerHeight};")));
    EXPECT_TRUE(status["shown"].get<bool>());
    EXPECT_EQ(status["lines"], 1);
    EXPECT_TRUE(status["inside"].get<bool>());
    const json during = json::parse(Eval(c, Page(kLayout)));
    EXPECT_EQ(during, before) << "a status message moved the page at " << width << " px";
    Picture(c, fmt::format("webkit_search_{}_status.png", width));
    // It goes by itself, and the page is as it was.
    EXPECT_EQ(Eval(c, Page("return await wait(() => document.getElementById('app-status').hidden, 750);")), "true");
    EXPECT_EQ(json::parse(Eval(c, Page(kLayout))), before);

    // With the preview open beside the list, a row still shows its name and the pane its text.
    const json preview = json::parse(Eval(c, Page(
        "document.getElementById('preview-toggle').click();"
        "const pane = document.getElementById('preview-pane');"
        "await wait(() => pane.dataset.state === 'shown');"
        "await frames();"
        "const name = document.querySelector('#result-list li.row .name span');"
        "const r = name.getBoundingClientRect(), p = pane.getBoundingClientRect();"
        "return {name: Math.round(r.width), clipped: name.scrollWidth > name.clientWidth + 1, pane: [Math.round(p.left), Math.round(p.width)],"
        "        apart: r.right <= p.left + 1};")));
    EXPECT_TRUE(preview["apart"].get<bool>()) << preview.dump();
    EXPECT_FALSE(preview["clipped"].get<bool>()) << "a short name is cut with the preview open at " << width << ": " << preview.dump();
    Picture(c, fmt::format("webkit_search_{}_preview.png", width));
    (void)Eval(c, "document.getElementById('preview-toggle').click(); return true;");

    // A file and a navigation site: the site is labelled by its tool, and the count line counts both.
    const int rows = std::stoi(Eval(c, TypeQuery("manual")));
    const json mixed = json::parse(Eval(c, Page(
        "const item = document.querySelector('#result-list li.item');"
        "return {info: document.getElementById('search-info').textContent, files: document.querySelectorAll('#result-list li.row:not(.item)').length,"
        "        tag: item ? item.querySelector('.tag').textContent : ''};")));
    EXPECT_GE(mixed["files"].get<int>(), 1) << mixed.dump();
    EXPECT_EQ(mixed["tag"], "网址导航") << mixed.dump();
    EXPECT_EQ(mixed["info"].get<std::string>().rfind(fmt::format("找到 {} 个结果", rows), 0), 0u) << mixed.dump();
    Picture(c, fmt::format("webkit_search_{}_items.png", width));
  });
}

TEST(WebKitScreensTest, SearchPageAt1024HoldsItsLayoutUnderALongStatus) { SearchPageHoldsItsLayout(1024); }
TEST(WebKitScreensTest, SearchPageAt800HoldsItsLayoutUnderALongStatus) { SearchPageHoldsItsLayout(800); }

// A file an answer of the assistant cited comes to the list late ("AI 引用"); the same query asked
// again (here by a new sort) keeps it, in the real window at both widths.
void ACitedFileStaysWhenTheQueryIsAskedAgain(int width) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  auto k = IndexedKernel(dir);
  const std::string cited = (dir / "home" / "manual-2026.pdf").string();
  RunScreens(k, width, 768, [width, &cited](kernel::ShellContext& c) {
    EXPECT_EQ(Eval(c, TypeQuery("meeting notes")), "1");
    const std::string rowOfTheCitedFile = fmt::format(
        "const row = document.querySelector('#result-list li.row[data-path=\"' + CSS.escape({0}) + '\"]');", json(cited).dump());
    const json late = json::parse(Eval(c, Page(fmt::format(
        "window.pelora.__emit('search:results-augment', [{{query: 'meeting notes', source: 'ai_ref',"
        "  files: [{{path: {0}, name: 'manual-2026.pdf', size: 1234, modified_time: 1766000000000}}]}}]);"
        "await frames();"
        "{1}"
        "return {{shown: !!row && row.textContent.includes('AI 引用'), rows: document.querySelectorAll('#result-list li.row').length}};",
        json(cited).dump(), rowOfTheCitedFile))));
    EXPECT_TRUE(late["shown"].get<bool>()) << late.dump();
    EXPECT_EQ(late["rows"], 2);
    const json again = json::parse(Eval(c, Page(fmt::format(
        "const list = document.getElementById('result-list');"
        "const info = document.getElementById('search-info');"
        "const sort = document.getElementById('sort-by');"
        "sort.value = 'name'; sort.dispatchEvent(new Event('change', {{bubbles: true}}));"
        "await wait(() => !list.hasAttribute('aria-busy') && list.dataset.state === 'done' && info.textContent !== '');"
        "await frames();"
        "{0}"
        "return {{shown: !!row && row.textContent.includes('AI 引用'), rows: list.querySelectorAll('li.row').length}};",
        rowOfTheCitedFile))));
    EXPECT_TRUE(again["shown"].get<bool>()) << "the cited file left the list at " << width << " px: " << again.dump();
    EXPECT_EQ(again["rows"], 2);
    Picture(c, fmt::format("webkit_search_{}_cited_kept.png", width));

    // A query the search found nothing for: the line keeps saying so when it is asked again, as it
    // did when the cited file came in, instead of counting the cited file as a search result.
    EXPECT_EQ(Eval(c, TypeQuery("zzqx nothing here")), "0");
    const json lone = json::parse(Eval(c, Page(fmt::format(
        "const list = document.getElementById('result-list');"
        "const info = document.getElementById('search-info');"
        "window.pelora.__emit('search:results-augment', [{{query: 'zzqx nothing here', source: 'ai_ref',"
        "  files: [{{path: {0}, name: 'manual-2026.pdf', size: 1234, modified_time: 1766000000000}}]}}]);"
        "await frames();"
        "const live = info.textContent;"
        "const sort = document.getElementById('sort-by');"
        "sort.value = 'size'; sort.dispatchEvent(new Event('change', {{bubbles: true}}));"
        "await wait(() => !list.hasAttribute('aria-busy') && list.dataset.state === 'done' && info.textContent !== '');"
        "await frames();"
        "{1}"
        "return {{live, again: info.textContent, shown: !!row && row.textContent.includes('AI 引用')}};",
        json(cited).dump(), rowOfTheCitedFile))));
    EXPECT_TRUE(lone["shown"].get<bool>()) << lone.dump();
    const std::string liveLine = lone["live"], againLine = lone["again"];
    EXPECT_NE(liveLine.find("没有找到匹配的文件"), std::string::npos) << liveLine;
    EXPECT_NE(againLine.find("没有找到匹配的文件"), std::string::npos) << "asked again at " << width << " px: " << againLine;
    EXPECT_EQ(againLine.find("找到 1 个结果"), std::string::npos) << againLine;
    Picture(c, fmt::format("webkit_search_{}_cited_alone.png", width));
  });
}

TEST(WebKitScreensTest, ACitedFileStaysAt1024WhenTheQueryIsAskedAgain) { ACitedFileStaysWhenTheQueryIsAskedAgain(1024); }
TEST(WebKitScreensTest, ACitedFileStaysAt800WhenTheQueryIsAskedAgain) { ACitedFileStaysWhenTheQueryIsAskedAgain(800); }

// The first start from a fresh data root at 1024 × 768 and 800 × 600: the consent dialog lies inside
// the window with both its buttons; declined, the restricted mode's banner and its button fit the
// window too.
TEST(WebKitScreensTest, FirstStartAtEveryWidth) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1024, 768}, {800, 600}}) {
    testing::TempDir dir;
    auto k = kernel::Kernel::NewKernel(kernel::testsupport::TestOptions(dir / "dataroot", dir.path()));
    ASSERT_TRUE(k->Initialize());
    RunScreens(k, width, height, [width = width](kernel::ShellContext& c) {
      constexpr std::string_view kInside =
          "const inside = (n) => { const r = n.getBoundingClientRect();"
          "  return r.width > 0 && r.left >= 0 && r.top >= 0 && r.right <= innerWidth && r.bottom <= innerHeight; };";
      const json dialog = json::parse(Eval(c, Page(std::string(kInside) +
          "const d = await wait(() => { const x = document.getElementById('consent-dialog'); return x.open && x; });"
          "if (!d) return {open: false};"
          "await frames();"
          "return {open: true, inside: inside(d), accept: inside(document.getElementById('consent-accept')),"
          "        decline: inside(document.getElementById('consent-decline'))};")));
      ASSERT_TRUE(dialog["open"].get<bool>()) << "no consent asked on a fresh data root";
      EXPECT_TRUE(dialog["inside"].get<bool>()) << dialog.dump() << " at " << width;
      EXPECT_TRUE(dialog["accept"].get<bool>()) << dialog.dump() << " at " << width;
      EXPECT_TRUE(dialog["decline"].get<bool>()) << dialog.dump() << " at " << width;
      Picture(c, fmt::format("webkit_first_start_{}.png", width));
      const json banner = json::parse(Eval(c, Page(std::string(kInside) +
          "document.getElementById('consent-decline').click();"
          "const b = await wait(() => { const x = document.getElementById('privacy-banner'); return !x.hidden && x; });"
          "if (!b) return {shown: false};"
          "await frames();"
          "const open = document.getElementById('privacy-banner-open');"
          "return {shown: true, inside: inside(b), button: open.hidden || inside(open), lines: lines(document.getElementById('privacy-banner-text'))};")));
      ASSERT_TRUE(banner["shown"].get<bool>()) << "no banner in the restricted mode";
      EXPECT_TRUE(banner["inside"].get<bool>()) << banner.dump() << " at " << width;
      EXPECT_TRUE(banner["button"].get<bool>()) << banner.dump() << " at " << width;
      EXPECT_EQ(banner["lines"], 1) << banner.dump() << " at " << width;
      Picture(c, fmt::format("webkit_restricted_{}.png", width));
    }, false);
  }
}

TEST(WebKitScreensTest, PdfPreviewFillsThePane) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  auto k = IndexedKernel(dir);
  RunScreens(k, 1024, 768, [](kernel::ShellContext& c) {
    EXPECT_EQ(Eval(c, TypeQuery("manual-2026")), "1");
    const json shown = json::parse(Eval(c, Page(
        "document.getElementById('preview-toggle').click();"
        "const pane = document.getElementById('preview-pane');"
        "await wait(() => pane.dataset.state === 'shown' && pane.dataset.category === 'pdf');"
        "const view = await wait(() => pane.querySelector('.preview-pdf'));"
        // WebKitGTK's viewer is a frame inside the blob's own small page: its box is what shows.
        "await wait(() => view.dataset.fitted === 'true');"
        "const inner = view.contentDocument && view.contentDocument.body.querySelector(':scope > iframe, :scope > embed');"
        // The viewer's first page drawn, where its page can be read (it is the engine's own).
        "const readable = (() => { try { return !!(inner && inner.contentDocument); } catch { return false; } })();"
        "if (readable) await wait(() => inner.contentDocument.querySelector('.page canvas, .page img'), 500);"
        "await frames();"
        "const body = document.getElementById('preview-body');"
        "const b = body.getBoundingClientRect(), f = view.getBoundingClientRect();"
        "const i = inner ? inner.getBoundingClientRect() : {left: 0, top: 0, width: 0, height: 0};"
        "const v = {left: f.left + i.left, top: f.top + i.top, width: i.width, height: i.height};"
        "v.right = v.left + v.width; v.bottom = v.top + v.height;"
        "return {fitted: view.dataset.fitted || '', at: [Math.round(v.left), Math.round(v.top)], readable, drawn: readable && !!inner.contentDocument.querySelector('.page canvas, .page img'), body: [Math.round(b.width), Math.round(b.height)], view: [Math.round(v.width), Math.round(v.height)],"
        "        inside: v.left >= b.left - 1 && v.right <= b.right + 1 && v.top >= b.top - 1 && v.bottom <= b.bottom + 1};")));
    EXPECT_EQ(shown["fitted"], "true") << shown.dump();
    const int bw = shown["body"][0], bh = shown["body"][1], vw = shown["view"][0], vh = shown["view"][1];
    EXPECT_GE(vw, bw - 30) << shown.dump();
    EXPECT_GE(vh, bh - 80) << shown.dump();
    EXPECT_GE(vh, 400) << shown.dump();
    EXPECT_TRUE(shown["inside"].get<bool>()) << shown.dump();
    // The viewer's page is its own: drawn once the middle of the view is the page's white.
    const int cx = shown["at"][0].get<int>() + vw / 2, cy = shown["at"][1].get<int>() + vh / 2;
    const auto png = OutputDir() / "webkit_preview_pdf.png";
    EXPECT_TRUE(testing::Eventually([&] {
      if (!SaveSnapshotPNG(c, png.string()).has_value()) return false;
      const Pixels shot(png);
      return shot.At(cx, cy) == std::array<int, 3>{255, 255, 255} && shot.DarkIn(cx - vw / 2, cy - vh / 2 + 40, cx, cy - vh / 2 + 160);
    }, 30s)) << "the PDF's page was not drawn in the pane";
    std::cout << "screenshot: " << png.string() << "\n";
  });
}

TEST(WebKitScreensTest, AssistantWithoutThePluginAndStoreWithoutAMarket) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  // An address where nothing listens: the market cannot be reached.
  auto k = IndexedKernel(dir, "http://127.0.0.1:9/");
  RunScreens(k, 1024, 768, [](kernel::ShellContext& c) {
    const json chat = json::parse(Eval(c, Page(
        "document.getElementById('tab-chat').click();"
        "const intro = await wait(() => document.querySelector('#chat-intro[data-state]:not([data-state=unknown])'));"
        "return {state: intro ? intro.dataset.state : '', text: intro ? intro.textContent : '',"
        "        errors: document.querySelectorAll('#panel-chat .chat-error, #panel-chat [role=alert]').length};")));
    EXPECT_EQ(chat["state"], "missing");
    const std::string hint = chat["text"];
    EXPECT_NE(hint.find("AI 助手需要「墨渊阁」语义搜索插件"), std::string::npos) << hint;
    EXPECT_NE(hint.find("插件商城"), std::string::npos) << hint;
    EXPECT_NE(hint.find("不装插件也能用"), std::string::npos) << hint;
    EXPECT_EQ(chat["errors"], 0);
    Picture(c, "webkit_assistant_no_plugin.png");

    const json store = json::parse(Eval(c, Page(
        "document.getElementById('tab-store').click();"
        "const h = document.getElementById('store-health');"
        "await wait(() => h.dataset.reachable === 'false', 1000);"
        "await frames();"
        "const visible = [...document.querySelectorAll('#panel-store *')]"
        "  .filter(n => n.offsetParent !== null && !n.closest('details:not([open]) > :not(summary)'))"
        "  .map(n => [...n.childNodes].filter(t => t.nodeType === 3).map(t => t.textContent).join('')).join(' ');"
        "return {reachable: h.dataset.reachable, text: h.querySelector('.msg-text') ? h.querySelector('.msg-text').textContent : h.textContent,"
        "        detail: h.dataset.detail || '', visible};")));
    EXPECT_EQ(store["reachable"], "false");
    const std::string text = store["text"], visible = store["visible"];
    EXPECT_NE(text.find("无法连接插件商城"), std::string::npos) << text;
    EXPECT_EQ(visible.find("http"), std::string::npos) << visible;
    EXPECT_EQ(visible.find("127.0.0.1"), std::string::npos) << visible;
    EXPECT_EQ(visible.find("Couldn"), std::string::npos) << visible;
    EXPECT_EQ(visible.find("GET "), std::string::npos) << visible;
    EXPECT_NE(store["detail"].get<std::string>().find("127.0.0.1:9"), std::string::npos) << "the cause is kept in the detail";
    Picture(c, "webkit_store_no_market.png");
  });
}

// The log page's fields, typed in alike, look alike: the description's and the steps' text areas
// show the same background as the contact and date fields, in the page's styles and on screen.
void FieldsShareOneBackground(kernel::ShellContext& c, const std::string& png, const std::string& theme) {
  const json fields = json::parse(Eval(c, Page(
      "return ['log-desc', 'log-steps', 'log-contact', 'log-since'].map(id => {"
      "  const n = document.getElementById(id); const r = n.getBoundingClientRect();"
      "  return {id, bg: getComputedStyle(n).backgroundColor, x: Math.round(r.left + r.width - 12), y: Math.round(r.top + r.height / 2)};"
      "});")));
  const Pixels shot(OutputDir() / png);
  const json& contact = fields[2];
  const auto expected = shot.At(contact["x"], contact["y"]);
  for (const auto& f : fields) {
    EXPECT_EQ(f["bg"], contact["bg"]) << f["id"] << " in " << theme;
    const auto seen = shot.At(f["x"], f["y"]);
    for (int i = 0; i < 3; i++) {
      EXPECT_NEAR(seen[i], expected[i], 6) << f["id"] << " in " << theme << " is drawn unlike the contact field";
    }
  }
}

// Every page in both themes at `width` × `height`: shown, tab labels on one line, nothing wider
// than the window (no element's box leaves it sideways, no page scrolls sideways).
void EveryPageInBothThemes(int width, int height) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  auto k = IndexedKernel(dir, "http://127.0.0.1:9/");
  const std::string size = width == 1024 ? "" : fmt::format("_{}", width);
  RunScreens(k, width, height, [&size](kernel::ShellContext& c) {
    const json themes = json::parse(Eval(c, Page(
        "document.getElementById('tab-settings').click();"
        "const p = document.getElementById('theme-picker');"
        "await wait(() => p.options.length >= 2);"
        "return [...p.options].map(o => o.value);")));
    ASSERT_GE(themes.size(), 2u);
    // The web view speaks the page's language, not the machine's locale.
    EXPECT_EQ(Eval(c, "return navigator.language;"), "\"zh-CN\"");
    // Adding a model opens its form with the first field focused; the page scrolls no further than
    // needed to show the form, so what is under the pointer stays put for the next click.
    const json form = json::parse(Eval(c, Page(
        "const panel = document.getElementById('panel-settings');"
        "const add = await wait(() => { const b = document.getElementById('llm-add'); return b && b.offsetParent && b; });"
        "if (!add) return {found: false};"
        "add.scrollIntoView({block: 'end'}); await frames();"
        "const before = panel.scrollTop;"
        "add.click(); await frames(); await frames();"
        "const f = document.getElementById('llm-form').getBoundingClientRect();"
        "const p = panel.getBoundingClientRect();"
        "const field = document.getElementById('llm-provider').getBoundingClientRect();"
        "const fits = f.height <= p.height;"
        "const out = {found: true, focused: document.activeElement.id, scrolled: Math.round(panel.scrollTop - before),"
        "  need: Math.max(0, Math.round(f.bottom + (panel.scrollTop - before) - p.bottom)), fits, top_shown: f.top >= p.top - 1,"
        "  field_shown: field.top >= p.top && field.bottom <= p.bottom};"
        "document.getElementById('llm-cancel').click(); await frames();"
        "return out;")));
    ASSERT_TRUE(form["found"].get<bool>());
    EXPECT_EQ(form["focused"], "llm-provider") << form.dump();
    EXPECT_TRUE(form["field_shown"].get<bool>()) << form.dump();
    EXPECT_TRUE(form["top_shown"].get<bool>()) << form.dump();
    if (form["fits"].get<bool>()) {
      EXPECT_LE(form["scrolled"].get<int>(), form["need"].get<int>() + 1) << form.dump();
    }

    for (const auto& theme : themes) {
      const std::string id = theme;
      EXPECT_EQ(Eval(c, Page(fmt::format(
                    "document.getElementById('tab-settings').click();"
                    "const p = document.getElementById('theme-picker');"
                    "if (p.value !== '{0}') {{ p.value = '{0}'; p.dispatchEvent(new Event('change')); }}"
                    "await wait(() => document.documentElement.dataset.theme === '{0}');"
                    "return document.documentElement.dataset.theme;",
                    id))),
                "\"" + id + "\"");
      if (id == "nova") {
        // Nova opens on its start page, left settings shown before: Enter there shows the results of
        // what was typed, on the search page.
        const json start = json::parse(Eval(c, Page(
            "const s = await wait(() => { const p = document.getElementById('start-page'); return p && !p.hidden && p; });"
            "if (!s) return {shown: false};"
            "const q = document.getElementById('start-search');"
            "q.value = 'meeting notes';"
            "q.dispatchEvent(new KeyboardEvent('keydown', {key: 'Enter', bubbles: true}));"
            "const list = document.getElementById('result-list');"
            "await wait(() => list.dataset.query === 'meeting notes' && list.dataset.state === 'done');"
            "return {shown: true, gone: s.hidden, search: !document.getElementById('panel-search').hidden,"
            "        rows: list.querySelectorAll('li.row').length};")));
        EXPECT_TRUE(start["shown"].get<bool>()) << start.dump();
        EXPECT_TRUE(start.value("gone", false)) << start.dump();
        EXPECT_TRUE(start.value("search", false)) << start.dump();
        EXPECT_EQ(start.value("rows", 0), 1) << start.dump();
      }
      (void)Eval(c, TypeQuery("invoice 2026"));
      const json names = json::parse(Eval(c, Page("return tabs().map(t => t.id.slice(4));")));
      for (const auto& name : names) {
        const std::string tab = name;
        const json page = json::parse(Eval(c, Page(fmt::format(
            "document.getElementById('tab-{0}').click();"
            "const panel = document.getElementById('panel-{0}');"
            "await wait(() => !panel.hidden);"
            "await wait(() => !panel.querySelector('[aria-busy=true]'), 100);"
            "await frames();"
            "const start = document.getElementById('start-page');"
            "const wide = [...panel.querySelectorAll('*')].filter(n => n.offsetParent && !n.closest('.result-list, .tabs, pre, code, table, .help-doc'))"
            "  .filter(n => {{ const r = n.getBoundingClientRect(); return r.width > 0 && (r.right > innerWidth + 1 || r.left < -1); }})"
            "  .map(n => n.tagName + (n.id ? '#' + n.id : '') + (n.className ? '.' + String(n.className).split(' ')[0] : '') + ' ' + Math.round(n.getBoundingClientRect().right));"
            // A primary button's label against its own colour, by the contrast ratio of the two.
            "const lum = (c) => {{ const v = c.match(/[\\d.]+/g).slice(0, 3).map(x => {{ const f = Number(x) / 255;"
            "  return f <= 0.03928 ? f / 12.92 : ((f + 0.055) / 1.055) ** 2.4; }}); return 0.2126 * v[0] + 0.7152 * v[1] + 0.0722 * v[2]; }};"
            "const faint = [...panel.querySelectorAll('button.primary')].filter(b => b.offsetParent && !b.disabled).map(b => {{"
            "  const st = getComputedStyle(b); const a = lum(st.color), z = lum(st.backgroundColor);"
            "  return [b.id || b.textContent, Math.round((Math.max(a, z) + 0.05) / (Math.min(a, z) + 0.05) * 10) / 10]; }}).filter(x => x[1] < 3);"
            // Rules between rows take the theme's border colour, as the list's head does.
            "const rule = getComputedStyle(document.querySelector('.result-head')).borderBottomColor;"
            "const rules = [...panel.querySelectorAll('#result-list li.row, .watch-log li')].filter(n => n.offsetParent)"
            "  .map(n => getComputedStyle(n).borderBottomColor).filter(c => c !== rule);"
            "return {{shown: !panel.hidden && panel.getBoundingClientRect().height > 0 && !(start && !start.hidden),"
            "        one_line: tabs().every(t => lines(t) === 1), wide: wide.slice(0, 5), faint, rules: [...new Set(rules)],"
            "        sideways: panel.scrollWidth > panel.clientWidth + 1 || document.documentElement.scrollWidth > innerWidth + 1}};",
            tab))));
        EXPECT_TRUE(page["shown"].get<bool>()) << tab;
        EXPECT_TRUE(page["one_line"].get<bool>()) << tab << " in " << id;
        EXPECT_EQ(page["wide"], json::array()) << tab << " in " << id << " is wider than the window" << size;
        EXPECT_FALSE(page["sideways"].get<bool>()) << tab << " in " << id << " scrolls sideways" << size;
        EXPECT_EQ(page["rules"], json::array()) << tab << " in " << id << ": rows ruled off the theme's border colour";
        EXPECT_EQ(page["faint"], json::array()) << tab << " in " << id << ": a primary button's label can hardly be read";
        const std::string png = fmt::format("webkit_{}_{}{}.png", id, tab, size);
        Picture(c, png);
        if (tab == "logs") FieldsShareOneBackground(c, png, id);
      }
    }
  });
}

TEST(WebKitScreensTest, EveryPageInBothThemes) { EveryPageInBothThemes(1024, 768); }
TEST(WebKitScreensTest, EveryPageInBothThemesAt800) { EveryPageInBothThemes(800, 600); }

}  // namespace
}  // namespace pelora::shell

namespace pelora::shell {
namespace {

// Where the page's (0, 0) is on the screen, found by a real click on a spot of the page that does
// nothing (`spot`, in page coordinates, relative to the window's own screen position).
std::array<int, 2> PageOrigin(kernel::ShellContext& c, testing::XDesk& desk, int spot_x, int spot_y) {
  const json win = json::parse(Eval(c, "window.__down = null;"
                                       "document.addEventListener('mousedown', e => { window.__down = [e.screenX - e.clientX, e.screenY - e.clientY]; },"
                                       "  {capture: true, once: true});"
                                       "return [screenX, screenY];"));
  desk.Click(win[0].get<int>() + spot_x, win[1].get<int>() + spot_y);
  const json at = json::parse(Eval(c, Page("return await wait(() => window.__down, 250);")));
  if (!at.is_array()) return {win[0].get<int>(), win[1].get<int>()};
  return {at[0].get<int>(), at[1].get<int>()};
}

// A user fills the model form with the pointer: each click lands in the field it was aimed at, where
// the field was seen when the form opened, and nothing over the form takes a click meant for a field
// (WebKitGTK shows an input's suggestion list as a popup that holds the next click).
TEST(WebKitScreensTest, ModelFormTakesEveryClickWhereItIsAimed) {
  testing::XDesk desk;
  if (!desk.ok() || !gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  if (FindAsset("/index.html") == nullptr) GTEST_SKIP() << "no front end embedded";
  testing::TempDir dir;
  auto k = IndexedKernel(dir);
  RunScreens(k, 1024, 768, [&](kernel::ShellContext& c) {
    (void)Eval(c, Page("document.getElementById('tab-settings').click();"
                       "await wait(() => document.getElementById('llm-add') && document.getElementById('llm-add').offsetParent);"
                       "document.getElementById('panel-settings').scrollTop = 0; await frames(); return true;"));
    const auto origin = PageOrigin(c, desk, 700, 90);
    const auto click = [&](const json& at) { desk.Click(origin[0] + at[0].get<int>(), origin[1] + at[1].get<int>()); };
    const auto focused = [&](const std::string& id) {
      return json::parse(Eval(c, Page("await wait(() => document.activeElement.id === '" + id + "', 100);"
                                      "return document.activeElement.id;")))
          .get<std::string>();
    };
    constexpr std::string_view kCentre =
        "const at = (id) => { const b = document.getElementById(id).getBoundingClientRect();"
        "  return [Math.round(b.left + Math.min(24, b.width / 2)), Math.round(b.top + b.height / 2)]; };";
    click(json::parse(Eval(c, Page(std::string(kCentre) + "return at('llm-add');"))));
    const json form = json::parse(Eval(c, Page(std::string(kCentre) +
        "const f = document.getElementById('llm-form');"
        "await wait(() => !f.hidden && document.activeElement.id === 'llm-provider');"
        "await frames(); await frames();"
        "const panel = document.getElementById('panel-settings');"
        "const ids = ['llm-name', 'llm-base-url', 'llm-model', 'llm-key'];"
        "const choice = f.querySelector('#llm-model-options button');"
        "return {open: !f.hidden, scroll: panel.scrollTop, provider: document.getElementById('llm-provider').value,"
        "        fields: ids.map(id => [id, at(id)]), inside: ids.every(id => { const b = document.getElementById(id).getBoundingClientRect();"
        "          return b.top >= panel.getBoundingClientRect().top && b.bottom <= innerHeight; }),"
        "        choice: choice ? [choice.dataset.model, (() => { const b = choice.getBoundingClientRect(); return [Math.round(b.left + b.width / 2), Math.round(b.top + b.height / 2)]; })()] : null};")));
    ASSERT_TRUE(form["open"].get<bool>()) << form.dump();
    ASSERT_TRUE(form["inside"].get<bool>()) << "the form's fields are not all on screen: " << form.dump();
    for (const auto& f : form["fields"]) {
      click(f[1]);
      EXPECT_EQ(focused(f[0]), f[0].get<std::string>()) << "a click aimed at " << f[0] << " landed elsewhere: " << form.dump();
    }
    // The provider's models are offered in the page: picking one fills the field, and the next
    // field still takes its click.
    ASSERT_TRUE(form["choice"].is_array()) << "no model offered for " << form["provider"];
    click(form["choice"][1]);
    EXPECT_EQ(focused("llm-model"), "llm-model");
    click(form["fields"][3][1]);
    EXPECT_EQ(focused("llm-key"), "llm-key");
    const json after = json::parse(Eval(c, Page(
        "return {model: document.getElementById('llm-model').value, provider: document.getElementById('llm-provider').value,"
        "        scroll: document.getElementById('panel-settings').scrollTop};")));
    EXPECT_EQ(after["model"], form["choice"][0]);
    EXPECT_EQ(after["provider"], form["provider"]) << "a click changed the provider";
    EXPECT_EQ(after["scroll"], form["scroll"]) << "the page scrolled under the pointer";
    Picture(c, "webkit_settings_model_form.png");
    (void)Eval(c, "document.getElementById('llm-cancel').click(); return true;");
  });
}

}  // namespace
}  // namespace pelora::shell
