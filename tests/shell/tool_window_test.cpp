// The tool program's pages in the real WebKitGTK window (run under Xvfb by shell_tool_window_xvfb):
// the notes page over a real notes store, a note opened from the list, saved as a picture to look at;
// the window's close goes through the runtime's pre-close flush as the page answers it.
#include <regex>

#include <gtest/gtest.h>
#include <gtk/gtk.h>

#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <iostream>
#include <thread>

#include "app/tool/tool_services.h"
#include "shell/tool_process.h"
#include "shell/webkit/webkit_window.h"
#include "support/temp_dir.h"
#include "tool_runtime/notes/notes_store.h"

namespace pelora::shell {
namespace {

using namespace std::chrono_literals;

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

// Every module a tool page imports, and every module those import, is served with the pages: one
// missing file leaves the page without its script and never ready.
TEST(ToolAssetsTest, EveryModuleThePagesImportIsServed) {
  const std::vector<Asset> assets = ToolAssetTable(detail::ToolPageFiles());
  const std::regex import_from(R"re(\bfrom\s+"\./([A-Za-z0-9_.-]+\.js)")re");
  int imports = 0;
  for (const Asset& a : assets) {
    if (!a.Path.ends_with(".js")) continue;
    const std::string text(a.Data);
    for (std::sregex_iterator it(text.begin(), text.end(), import_from), end; it != end; ++it) {
      ++imports;
      const std::string wanted = "/" + (*it)[1].str();
      EXPECT_NE(FindAssetIn(assets, wanted), nullptr) << a.Path << " imports " << wanted;
    }
  }
  EXPECT_GT(imports, 5) << "the pages import their modules";
}

TEST(ToolWindowTest, NotesPageShowsANote) {
  if (!gtk_init_check(nullptr, nullptr)) GTEST_SKIP() << "no display";
  const std::vector<Asset> assets = ToolAssetTable(detail::ToolPageFiles());
  ASSERT_NE(FindAssetIn(assets, "/index.html"), nullptr);
  ASSERT_NE(FindAssetIn(assets, "/bridge.js"), nullptr) << "the shared bridge module is served to the tool pages";
  ASSERT_EQ(FindAssetIn(assets, "/app.js"), nullptr) << "the desktop front end is not the tool's";

  testing::TempDir dir;
  auto store = std::shared_ptr<tool_runtime::notes::NotesStore>(*tool_runtime::notes::NotesStore::Open(dir.str()));
  auto note = store->Create("周会纪要", "# 本周\n- [ ] 发布工具插件\n- [x] 写测试\n", "工作");
  ASSERT_TRUE(note);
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
    runner = std::jthread([ctx, id = note->id] {
      auto& c = *ctx;
      EXPECT_EQ(Eval(c, "for (let i = 0; i < 500 && !document.body.dataset.ready; i++)"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "return document.body.dataset.kind;"),
                "\"notes\"");
      EXPECT_EQ(Eval(c, "document.querySelector('#notes-list li.note-item').click();"
                        "for (let i = 0; i < 250; i++) {"
                        "  if (document.getElementById('note-title').value) break;"
                        "  await new Promise(r => setTimeout(r, 20));"
                        "}"
                        "return document.getElementById('note-editor').dataset.noteId;"),
                "\"" + id + "\"");
      std::this_thread::sleep_for(300ms);
      const auto png = OutputDir() / "webkit_tool_notes.png";
      EXPECT_TRUE(SaveSnapshotPNG(c, png.string()).has_value());
      std::cout << "screenshot: " << png.string() << "\n";
      // The runtime's pre-close flush, as the page answers it.
      c.Emit("dovrin:before-close", "null");
      for (int i = 0; i < 250; ++i) std::this_thread::sleep_for(20ms);
      c.Quit();
    });
  };
  auto status = RunWebKit(std::move(o));
  runner = {};
  ASSERT_TRUE(status.has_value()) << status.error().Text();
  EXPECT_TRUE(ready_to_close);
}

}  // namespace
}  // namespace pelora::shell
