// The tool program's pages in the real WebKitGTK window (run under Xvfb by shell_tool_window_xvfb):
// the notes page over a real notes store, a note opened from the list, saved as a picture to look at;
// the window's close goes through the runtime's pre-close flush as the page answers it. Every tool
// page and its views at 1024 × 768 and 800 × 600 over real stores, each saved as a picture: nothing
// wider than its box, labels on one line, no English text or browser control in its own language,
// and the clipboard's times shown as a user reads them; a site the link check found invalid shown with
// its reason in the page's invalid-site view.
#include <httplib.h>

#include <regex>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include <fmt/format.h>

#include "app/tool/tool_services.h"
#include "platform/x11/desktop_backends.h"
#include "shell/tool_process.h"
#include "shell/webkit/webkit_window.h"
#include "support/temp_dir.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/hotkey/global_hotkey.h"
#include "tool_runtime/nav/nav_link_check.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/runtime.h"
#include "tool_runtime/screenshot/screenshot.h"

namespace pelora::shell {
namespace {

using namespace std::chrono_literals;

// Shows the tool pages in real windows over stores filled by the test, and lets scripts in the
// page decide whether each view is right. The first test needs no window and follows the modules'
// imports; the second opens a note and sends the pre-close event. The last fills the stores once
// and hands them to WalkTool for each page and size, so what one walk adds is still there in the
// next. In the window tests a second thread sends the scripts while RunWebKit holds the test's
// thread, and it has to call Quit for the window to end.
std::filesystem::path OutputDir() {
  const char* env = std::getenv("PELORA_TEST_OUTPUT");
  std::filesystem::path dir = env != nullptr ? std::filesystem::path(env) : std::filesystem::current_path() / "test-output";
  std::filesystem::create_directories(dir);
  return dir;
}

// Answers arrive as JSON text: true, [] or a string with its quotes. A script that fails is
// reported here and yields an empty string, which then also fails the caller's comparison.
std::string Eval(kernel::ShellContext& c, std::string_view body) {
  auto r = EvaluateInPage(c, body);
  EXPECT_TRUE(r.has_value()) << (r ? "" : r.error().Text());
  return r.value_or("");
}

// Every module a tool page imports, and every module those import, is served with the pages: one
// missing file leaves the page without its script and never ready.
TEST(ToolAssetsTest, EveryModuleThePagesImportIsServed) {
  const std::vector<Asset> assets = ToolAssetTable(detail::ToolPageFiles());
  // Matches a double-quoted import from the same folder: from "./bridge.js" captures bridge.js,
  // which is looked up as /bridge.js. An import written with single quotes or from a subfolder
  // would not be seen.
  const std::regex import_from(R"re(\bfrom\s+"\./([A-Za-z0-9_.-]+\.js)")re");
  int imports = 0;
  for (const Asset& a : assets) {
    // Going through the served scripts one by one also covers indirect imports: a module that is
    // found is itself an entry of this table and has its own imports checked.
    if (!a.Path.ends_with(".js")) continue;
    const std::string text(a.Data);
    for (std::sregex_iterator it(text.begin(), text.end(), import_from), end; it != end; ++it) {
      ++imports;
      const std::string wanted = "/" + (*it)[1].str();
      EXPECT_NE(FindAssetIn(assets, wanted), nullptr) << a.Path << " imports " << wanted;
    }
  }
  // Guards the check itself: if the pattern stopped matching the way imports are written, the loop
  // would find nothing and pass.
  EXPECT_GT(imports, 5) << "the pages import their modules";
}

TEST(ToolWindowTest, NotesPageShowsANote) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  const std::vector<Asset> assets = ToolAssetTable(detail::ToolPageFiles());
  ASSERT_NE(FindAssetIn(assets, "/index.html"), nullptr);
  ASSERT_NE(FindAssetIn(assets, "/bridge.js"), nullptr) << "the shared bridge module is served to the tool pages";
  ASSERT_EQ(FindAssetIn(assets, "/app.js"), nullptr) << "the desktop front end is not the tool's";

  testing::TempDir dir;
  // The store is shared by the test and the service's callback, so the note created below is the
  // one the page lists.
  auto store = std::shared_ptr<tool_runtime::notes::NotesStore>(*tool_runtime::notes::NotesStore::Open(dir.str()));
  auto note = store->Create("周会纪要", "# 本周\n- [ ] 发布工具插件\n- [x] 写测试\n", "工作");
  ASSERT_TRUE(note);
  // Set by the service when the page answers the pre-close event, and read only after the window
  // has ended and the thread is joined.
  bool ready_to_close = false;

  WindowOptions o;
  o.Title = "笔记";
  o.Width = 1100;
  o.Height = 760;
  o.Assets = assets;
  o.Bind.push_back(app::tool::BindToolService({.plugin_id = "notes",
                                               .internal_id = "notes",
                                               .title = "笔记",
                                               .consume_pending_open_item = [] { return std::nullopt; },
                                               .ready_to_close = [&] { ready_to_close = true; }}));
  o.Bind.push_back(app::tool::BindNotesService({.store = [&] { return store; }}));
  std::jthread runner;
  o.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
    // Takes a copy of the id and a share of the context, so the thread does not depend on the
    // callback's arguments, which are gone when it returns.
    runner = std::jthread([ctx, id = note->id] {
      auto& c = *ctx;
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 500 && !document.body.dataset.ready; i++)"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "return document.body.dataset.kind;"),
                "\"notes\"");
      // A filled title field is the sign that the note has loaded, polled for up to 250 × 20 ms =
      // 5 s. The editor's id is then compared with the stored one, so opening a different note
      // fails.
      EXPECT_EQ(Eval(c, "document.querySelector('#notes-list li.note-item').click();"
                        "for (let i = 0; i < 250; i++) {"
                        "  if (document.getElementById('note-title').value) break;"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "}"
                        "return document.getElementById('note-editor').dataset.noteId;"),
                "\"" + id + "\"");
      // Gives the page time to paint the opened note before its picture is taken.
      std::this_thread::sleep_for(300ms);
      const auto png = OutputDir() / "webkit_tool_notes.png";
      EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
      std::cout << "screenshot: " << png.string() << "\n";
      // The runtime's pre-close flush, as the page answers it.
      c.Emit("dovrin:before-close", "null");
      // Gives the page 5 s (250 × 20 ms) to flush and answer. The loop does not look at the flag,
      // so it takes the full time; quitting at once could end the page before its answer.
      for (int i = 0; i < 250; ++i) std::this_thread::sleep_for(20ms);
      c.Quit();
    });
  };
  auto status = RunWebKit(std::move(o));
  // Joins the thread before the status is examined, as the ASSERT below may leave the test.
  runner = {};
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(ready_to_close);
}


// ---- Every tool page at every width ----

// Polls, and what a tool page on screen shows that a user should not meet, as a list of texts.
constexpr std::string_view kTools = R"js(
const wait = async (f, n = 500) => {
  for (let i = 0; i < n; i++) { const v = await f(); if (v) return v; await new Promise(r => setTimeout(r, 20)); }
  return f();
};
const frames = () => new Promise(r => requestAnimationFrame(() => requestAnimationFrame(r)));
const faults = () => {
  const out = [];
  const shown = (n) => n.offsetParent !== null || getComputedStyle(n).position === "fixed";
  const page = document.querySelector("main.page:not([hidden])");
  if (!page) return ["no page shown"];
  if (document.documentElement.scrollWidth > innerWidth + 1) out.push("the window scrolls sideways");
  for (const n of [page, ...page.querySelectorAll("*")]) {
    if (!shown(n) || n.closest(".visually-hidden")) continue;
    const r = n.getBoundingClientRect();
    if (r.width > 0 && (r.right > innerWidth + 1 || r.left < -1)) out.push(`wider than the window: ${n.tagName}#${n.id}.${n.className}`);
    const st = getComputedStyle(n);
    if (/auto|scroll|hidden/.test(st.overflowX) && n.scrollWidth > n.clientWidth + 1 && !n.matches("textarea, input, select, pre"))
      out.push(`wider than its box: ${n.tagName}#${n.id}.${n.className} ${n.scrollWidth} > ${n.clientWidth}`);
    if (n.matches("input[type=file]")) out.push(`the browser's file field: #${n.id}`);
  }
  // A button's label on more lines than one is a box too narrow for it (a category's or a tag's
  // name is the user's own and may be long).
  for (const b of page.querySelectorAll("button")) {
    if (!shown(b) || !b.textContent.trim() || b.matches("button.cat, .tags button")) continue;
    const range = document.createRange(); range.selectNodeContents(b);
    const tops = [];
    for (const q of range.getClientRects()) if (q.width > 0 && !tops.some(y => Math.abs(y - q.top) < 4)) tops.push(q.top);
    if (tops.length > 1) out.push(`button label on ${tops.length} lines: ${b.textContent.trim()}`);
  }
  // English words outside what the user wrote or copied (entries, titles, addresses, fields).
  const own = ".list li .content, .list li .title, .list li span, .list li .meta, .grid li, .muted, textarea, option, .preview, #note-import-file-name";
  const allowed = new Set(["ctrl", "enter", "delete", "alt", "shift", "api", "url", "html", "utf", "gbk", "big", "shift_jis", "http", "https"]);
  const walk = document.createTreeWalker(page, NodeFilter.SHOW_TEXT);
  for (let t = walk.nextNode(); t; t = walk.nextNode()) {
    const host = t.parentElement;
    if (!host || !shown(host) || host.closest(own)) continue;
    for (const w of t.textContent.match(/[A-Za-z][A-Za-z_]{2,}/g) || []) if (!allowed.has(w.toLowerCase())) out.push(`English text: "${w}"`);
  }
  for (const f of page.querySelectorAll("input, textarea"))
    if (shown(f) && f.placeholder) for (const w of f.placeholder.match(/[A-Za-z]{3,}/g) || []) if (!allowed.has(w.toLowerCase())) out.push(`English placeholder: "${w}"`);
  return out;
};
)js";

// Each script runs as a function of its own and keeps nothing from the one before, so the helpers
// are put in front of every body that uses them.
std::string PageScript(std::string_view body) { return std::string(kTools) + std::string(body); }

// Holds the stores that every window of the walk shares. The services get copies of these
// pointers, so a note or event added at the first size is also present at the second, and the view
// scripts have to allow for that.
struct ToolStores {
  std::string plugin_dir;
  std::shared_ptr<tool_runtime::HistoryStore> history;
  std::shared_ptr<tool_runtime::notes::NotesStore> notes;
  std::shared_ptr<tool_runtime::nav::NavStore> nav;
  tool_runtime::Runtime* rt = nullptr;
  std::shared_ptr<tool_runtime::Screenshot> shot;
  std::shared_ptr<tool_runtime::GlobalHotkey> hotkey;
};

// Each view of a tool page: the script that brings it up (answering when it is on screen) and the
// picture's name.
struct View {
  // The script must answer exactly true to pass. Several return the text they found instead, so
  // that the failure message shows what was on the page.
  std::string name, script;
};

// Opens the tool's page at the size, brings up each view, saves its picture and checks it.
void WalkTool(const ToolStores& st, const std::string& kind, int width, int height, const std::vector<View>& views) {
  // Also the list of known pages: at() throws for a kind that is not in it, so a new page needs
  // its title here.
  const std::map<std::string, std::string> titles = {
      {"clipboard", "剪贴板"}, {"notes", "笔记"}, {"nav", "网址导航"}, {"screenshot", "截图"}};
  WindowOptions o;
  o.Title = titles.at(kind);
  o.Width = width;
  o.Height = height;
  const std::vector<Asset> assets = ToolAssetTable(detail::ToolPageFiles());
  o.Assets = assets;
  // The kind given here selects the page, which reports it back in body.dataset.kind. The services
  // of all four tools are bound whichever page is shown.
  o.Bind.push_back(app::tool::BindToolService({.plugin_id = kind,
                                               .internal_id = kind,
                                               .title = titles.at(kind),
                                               .consume_pending_open_item = [] { return std::nullopt; },
                                               .ready_to_close = [] {}}));
  // The two setters do nothing, so a click on an entry during the walk leaves the desktop's
  // clipboard as it was.
  o.Bind.push_back(app::tool::BindClipboardService({.plugin_dir = st.plugin_dir,
                                                    .store = [h = st.history] { return h; },
                                                    .set_text = [](const std::string&) {},
                                                    .set_png = [](const std::string&) {}}));
  o.Bind.push_back(app::tool::BindNotesService({.store = [n = st.notes] { return n; }}));
  // open_url reports success without starting a browser. The model settings are read below the
  // same temporary folder, where the test has written them.
  o.Bind.push_back(app::tool::BindNavService({.plugin_dir = st.plugin_dir,
                                              .store = [n = st.nav] { return n; },
                                              .open_url = [](const std::string&) { return Status{}; },
                                              .llm = {.plugins_dir = (std::filesystem::path(st.plugin_dir) / "plugins").string(),
                                                      .plugin_dir = st.plugin_dir}}));
  o.Bind.push_back(app::tool::BindScreenshotService({.screenshot = st.shot, .hotkey = st.hotkey}));
  std::jthread runner;
  o.OnStartup = [&](std::shared_ptr<kernel::ShellContext> ctx) {
    // views and kind are captured by reference. They stay valid because WalkTool does not return
    // before this thread has been joined.
    runner = std::jthread([ctx, &views, &kind, width] {
      auto& c = *ctx;
      EXPECT_EQ(Eval(c, PageScript("await wait(() => document.body.dataset.ready); return document.body.dataset.kind;")),
                "\"" + kind + "\"");
      // All views run in one page without a reload, so each script starts from the state the
      // previous one left, and their order in the list matters.
      for (const View& v : views) {
        EXPECT_EQ(Eval(c, PageScript(v.script)), "true") << kind << " " << v.name << " at " << width;
        (void)Eval(c, PageScript("await frames(); return true;"));
        // The picture is taken before the page is checked, so a view with faults still leaves one
        // to look at. The name holds the kind, view and width, as in webkit_tool_nav_form_800.png;
        // two sizes of equal width would overwrite each other.
        const auto png = OutputDir() / fmt::format("webkit_tool_{}_{}_{}.png", kind, v.name, width);
        EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
        std::cout << "screenshot: " << png.string() << "\n";
        // An empty list means no fault. Otherwise the comparison prints the list, which names the
        // element or the word concerned.
        EXPECT_EQ(Eval(c, PageScript("return faults();")), "[]") << kind << " " << v.name << " at " << width;
      }
      c.Quit();
    });
  };
  auto status = RunWebKit(std::move(o));
  runner = {};
  // A fatal failure here leaves only this walk; the calling test goes on with the next page.
  ASSERT_TRUE(status.has_value()) << status.error().Text();
}

TEST(ToolWindowTest, EveryToolPageAtEveryWidth) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  testing::TempDir dir;
  ToolStores st;
  st.plugin_dir = dir.str();
  st.history = std::shared_ptr<tool_runtime::HistoryStore>(*tool_runtime::HistoryStore::Open((dir / "runtime_cache").string()));
  ASSERT_TRUE(st.history->Add("text", "会议室预订确认：周五下午三点，三楼东侧。"));
  // The 160 letters without a break give the line no place to wrap, which would push a list
  // without overflow handling wider than the window.
  auto pinned = st.history->Add("text", std::string("https://example.com/a/very/long/address/") + std::string(160, 'x'));
  ASSERT_TRUE(pinned);
  // The pinned entry is the second of three added, yet the list view expects it first: this is
  // what puts the page's sorting to the test.
  ASSERT_TRUE(st.history->Pin(*pinned, true));
  // Nothing here writes this picture, so the page has to show an entry whose file is absent.
  ASSERT_TRUE(st.history->Add("image", (dir / "runtime_cache" / "history" / "images" / "gone.png").string()));
  st.notes = std::shared_ptr<tool_runtime::notes::NotesStore>(*tool_runtime::notes::NotesStore::Open((dir / "notes").string()));
  // One note serves two views: the editor finds it by its title, and its open item with priority
  // and due time gives the to-do view something to list.
  ASSERT_TRUE(st.notes->Create("周会纪要", "# 本周\n- [ ] 发布工具插件 !高 @2026-12-28 14:30\n- [x] 写测试\n", "工作"));
  st.nav = std::shared_ptr<tool_runtime::nav::NavStore>(*tool_runtime::nav::NavStore::Open((dir / "nav").string()));
  // Kept for the two sites added further down. The sites view picks this category by the start of
  // its name and expects exactly those two.
  const auto dev = st.nav->EnsureCategory("开发资料与常用文档");
  ASSERT_TRUE(dev);
  ASSERT_TRUE(st.nav->EnsureCategory(""));
  {
    // A site the link check found invalid (checked before the others are added, which would need the
    // network): its address answers 404.
    httplib::Server gone;
    gone.Get("/download", [](const httplib::Request&, httplib::Response& res) { res.status = 404; });
    // Binding first makes the system choose a free port, which has to be known before the site's
    // address can be stored.
    const int port = gone.bind_to_any_port("127.0.0.1");
    ASSERT_TRUE(st.nav->UpsertSite(*st.nav->EnsureCategory(""), "旧版下载页",
                                   fmt::format("http://127.0.0.1:{}/download", port), "", ""));
    // listen_after_bind does not return until stop() is called, so it needs its own thread, and
    // stop() has to come before join().
    std::thread serving([&] { gone.listen_after_bind(); });
    auto checked = tool_runtime::nav::RunNavLinkCheck(Context::Background(), *st.nav, st.plugin_dir,
                                                      {.timeout = std::chrono::seconds(5)});
    gone.stop();
    serving.join();
    // Checked only after the join: an ASSERT returns from the test at once, and destroying a
    // thread that is still joinable would terminate the whole program.
    ASSERT_TRUE(checked) << checked.error().Text();
    // The invalid view relies on this count, as it expects exactly one entry in its list.
    ASSERT_EQ(st.nav->CountInvalidSites(), 1);
  }
  ASSERT_TRUE(st.nav->UpsertSite(*dev, "示例仓库", "https://github.com/example/repo", "项目说明", ""));
  ASSERT_TRUE(st.nav->UpsertSite(*dev, "示例文档", "https://example.com/docs", "", ""));
  tool_runtime::Runtime rt;
  rt.PluginDir = dir.str();
  rt.InternalID = "screenshot";
  rt.Logger = foundation::Logger::NewLoggerWithDir((dir / "logs").string());
  st.hotkey = std::make_shared<tool_runtime::GlobalHotkey>(rt, platform::x11::NewDesktopGlobalHotkeys());
  st.shot = std::make_shared<tool_runtime::Screenshot>(rt, platform::x11::NewDesktopScreenCapture());
  // Saved as typed and registered as the launch does: the page names the canonical one in force.
  ASSERT_TRUE(st.hotkey->SaveHotkeySettings({.enabled = true, .accelerator = "alt + ctrl + F7"}));
  // Registers what was just saved. The typed "alt + ctrl + F7" has to come back on the page as
  // Ctrl+Alt+F7, with the modifiers in fixed order and no spaces.
  st.hotkey->ApplyHotkeySettings();
  // The host's two models, the second one chosen for the navigation tool.
  testing::WriteFile(dir / "data" / "app_config.json",
                     R"({"llms": [{"id": "m1", "name": "通用模型", "model": "chat-1"},
                                  {"id": "m2", "name": "分类模型", "model": "chat-2"}], "default_llm_id": "m1"})");
  // The host's default is m1, so the settings view, which expects m2, proves that the tool's own
  // choice wins. That view also waits for three options, one more than the two models.
  testing::WriteFile(dir / "plugin_config" / "llm.json", R"({"llm_id": "m2"})");

  // The list view waits for all three entries and then checks each time line, for example
  // 2026-01-05 09:30, with a prefix on the pinned one. If one does not fit, it returns all the
  // lines as the answer.
  const std::vector<View> clipboard = {
      {"list", R"js(
        const metas = await wait(() => { const m = [...document.querySelectorAll("#clip-list li .meta")]; return m.length === 3 && m; });
        // Year first, on the 24-hour clock, pinned ones saying so.
        const day = /^(已置顶 · )?\d{4}-\d{2}-\d{2} \d{2}:\d{2}$/;
        return metas.every(m => day.test(m.textContent)) && metas[0].textContent.startsWith("已置顶 · ") || metas.map(m => m.textContent);)js"},
      {"settings", R"js(
        document.getElementById("clip-settings-toggle").click();
        return Boolean(await wait(() => document.getElementById("clip-max-keep").value === "50" && !document.getElementById("clip-max-keep").disabled));)js"},
  };
  // The stores outlive a window, so import and calendar add their note and event again at the
  // second size. The import view therefore finds its note by the id just returned, not by its
  // title. The calendar view compares with the date its own form offers, so it does not depend on
  // the day of the run.
  const std::vector<View> notes = {
      {"editor", R"js(
        const item = () => [...document.querySelectorAll("#notes-list li.note-item")].find(li => li.textContent.startsWith("周会纪要"));
        (await wait(item)).click();
        return Boolean(await wait(() => document.getElementById("note-title").value === "周会纪要"));)js"},
      {"import", R"js(
        // A GBK text file imported through the page's service, then opened with its encoding panel.
        const { call } = await import("./bridge.js");
        const gbk = btoa(atob("1tDOxLLiytSjrLHKvMehowo=").repeat(10));
        const r = await call("NotesService", "ImportText", "会议记录.txt", gbk);
        document.querySelector("#notes-views [data-view=all]").click();
        (await wait(() => document.querySelector(`#notes-list li.note-item[data-id="${r.note.id}"]`))).click();
        const read = await wait(() => !document.getElementById("note-import").hidden && document.getElementById("note-import-encoding").textContent);
        const choice = document.getElementById("note-import-choice").value;
        return (read.startsWith(r.encoding) && choice === r.encoding) || `read as ${read}, the choice starts at ${choice}`;)js"},
      {"todos", R"js(
        document.querySelector("#notes-views [data-view=todos]").click();
        return Boolean(await wait(() => document.querySelector("#todo-list li.todo-item")));)js"},
      {"calendar", R"js(
        document.querySelector("#notes-views [data-view=calendar]").click();
        // An event of today, through the page's own form (the date field starts at today).
        const date = await wait(() => document.getElementById("event-date").value);
        document.getElementById("event-title").value = "版本评审";
        document.getElementById("event-time").value = "10:00";
        document.getElementById("event-end").value = "11:30";
        document.getElementById("event-create").click();
        const meta = await wait(() => document.querySelector("#event-list li .meta"));
        return meta.textContent === `${date} 10:00–11:30` || meta.textContent;)js"},
  };
  // The first view selects the category and the later ones build on it: settings opens a panel
  // over the same list and waits until the model field is filled and enabled, since its options
  // arrive after the panel is shown.
  std::vector<View> nav = {
      {"sites", R"js(
        const cat = await wait(() => [...document.querySelectorAll("#nav-categories button.cat")].find(b => b.textContent.startsWith("开发资料")));
        cat.click();
        return Boolean(await wait(() => document.querySelector("#nav-categories .cat-actions") && document.querySelectorAll("#nav-sites li").length === 2));)js"},
      {"settings", R"js(
        document.getElementById("nav-settings-toggle").click();
        const model = document.getElementById("nav-model");
        await wait(() => document.getElementById("nav-engines").value && model.options.length === 3 && !model.disabled);
        return model.value === "m2" || `the model shown: ${model.value}`;)js"},
  };
  // The same toggle that opened the settings closes them here, so this view must come right after
  // the settings view; on its own it would open the panel.
  nav.push_back({"form", R"js(
        document.getElementById("nav-settings-toggle").click();
        document.querySelector("#nav-sites li [data-action=edit]").click();
        return Boolean(await wait(() => !document.getElementById("nav-site-form").hidden && document.getElementById("site-title").value));)js"});
  // Cancels the form left open by the previous view, then switches to the invalid sites. The
  // single entry must carry the reason recorded by the link check, HTTP 404; if the text differs,
  // that text is the answer.
  nav.push_back({"invalid", R"js(
        document.getElementById("site-cancel").click();
        document.getElementById("nav-invalid-toggle").click();
        const err = await wait(() => document.querySelector("#nav-sites li .error"));
        const bar = await wait(() => !document.getElementById("nav-invalid-bar").hidden);
        return bar && document.querySelectorAll("#nav-sites li").length === 1 && err.textContent === "已失效：网页不存在（HTTP 404）" || err && err.textContent;)js"});
  // Waits for the shortcut field and the status line, which the page fills after loading, and then
  // expects the shortcut registered above to be in force.
  const std::vector<View> screenshot = {
      {"page", R"js(
        const line = document.getElementById("shot-hotkey-active");
        await wait(() => document.getElementById("shot-accel").value && line.textContent);
        return line.textContent === "快捷键已生效：Ctrl+Alt+F7" || `the shortcut line: "${line.textContent}"`;)js"},
  };
  // Opens eight windows one after the other, four pages at two sizes. The narrow size comes
  // second, so it also meets the longer lists left by the first round.
  for (const auto& [width, height] : std::vector<std::pair<int, int>>{{1024, 768}, {800, 600}}) {
    WalkTool(st, "clipboard", width, height, clipboard);
    WalkTool(st, "notes", width, height, notes);
    WalkTool(st, "nav", width, height, nav);
    WalkTool(st, "screenshot", width, height, screenshot);
  }
}

}  // namespace
}  // namespace pelora::shell
