// The tool program's bound services over real stores in a temporary plugin folder: the argument
// rules, the clipboard history (pinned first, copy back, pictures only from the image folder, the
// settings applied), the notes (a refused save's text, a GBK file imported, a missing store) and the
// navigation sites (search, open, bookmarks imported by folder).
#include "app/tool/tool_services.h"

#include <filesystem>
#include <string>
#include <vector>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/secrets/secrets.h"
#include "support/temp_dir.h"
#include "tool_runtime/clipboard_settings.h"
#include "tool_runtime/history_store.h"
#include "tool_runtime/nav/nav_store.h"
#include "tool_runtime/notes/notes_store.h"

namespace pelora::app::tool {
namespace {

namespace fs = std::filesystem;
using nlohmann::json;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Calls `method` of `svc` with the arguments; answers the parsed result or the error text as a string
// prefixed with "ERR: ".
json Call(const BoundService& svc, const std::string& method, const json& args = json::array()) {
  // A missing method and a failed call both come back as strings starting with "ERR: ", so a test
  // compares outcomes by plain equality. A successful result must be JSON text, or the parse
  // throws and the test fails.
  auto it = svc.Methods.find(method);
  if (it == svc.Methods.end()) return "ERR: no method";
  auto r = it->second(args.dump());
  if (!r) return "ERR: " + r.error().Text();
  return json::parse(*r);
}

TEST(ToolServicesTest, ArgumentsAreCheckedBeforeTheCall) {
  TempDir dir;
  bool called = false;
  NotesParts parts;
  // The service asks for its store through this callback, so the flag tells whether a call got
  // past the argument checks.
  parts.store = [&]() -> std::shared_ptr<tool_runtime::notes::NotesStore> {
    called = true;
    return nullptr;
  };
  const BoundService svc = BindNotesService(parts);
  struct Case {
    std::string method;
    json args;
    std::string want;
  };
  // Argument positions in the messages count from 1. The value 1.5 is refused where a whole number
  // is wanted, though its type is still reported as "number", and an object is refused even for
  // List, whose arguments are not in question.
  const std::vector<Case> cases = {
      {"Get", json::array(), "ERR: invalid arguments for NotesService.Get: want 1 argument, got 0"},
      {"Get", json::array({1}), "ERR: invalid arguments for NotesService.Get: argument 1: want string, got number"},
      {"SetPinned", json::array({"a", "yes"}), "ERR: invalid arguments for NotesService.SetPinned: argument 2: want boolean, got string"},
      {"Page", json::array({"a", 1.5}), "ERR: invalid arguments for NotesService.Page: argument 2: want whole number, got number"},
      {"List", json::object(), "ERR: invalid arguments for NotesService.List: want an array of arguments, got object"},
  };
  for (const auto& c : cases) EXPECT_EQ(Call(svc, c.method, c.args), c.want) << c.method;
  // Has to stand before the next call, which passes the checks and sets the flag.
  EXPECT_FALSE(called);
  // Well-formed, but no store: the store's own text.
  EXPECT_EQ(Call(svc, "Get", json::array({nullptr})), "ERR: 笔记库不可用");
  // Null was let through for the same string argument that refused the number 1, so the call went
  // on to ask for the store.
  EXPECT_TRUE(called);
}

TEST(ToolServicesTest, ClipboardListsCopiesBackAndAppliesSettings) {
  TempDir dir;
  // The test keeps a share of this store and the callback below hands out the same one, so records
  // added directly here are what the service lists.
  auto store = std::shared_ptr<tool_runtime::HistoryStore>(*tool_runtime::HistoryStore::Open((dir / "runtime_cache").string()));
  std::vector<std::string> copied;
  ClipboardParts parts;
  parts.plugin_dir = dir.str();
  parts.store = [&] { return store; };
  // Both setters write to one vector with a prefix for the kind, so a single comparison later
  // checks the bytes, the kind and the order of the copies.
  parts.set_text = [&](const std::string& t) { copied.push_back("text:" + t); };
  parts.set_png = [&](const std::string& p) { copied.push_back("png:" + p); };
  const BoundService svc = BindClipboardService(parts);

  // The markup and the Chinese text must come back exactly as stored, neither escaped nor
  // stripped.
  const int64_t first = *store->Add("text", "<b>第一条</b>");
  ASSERT_TRUE(store->Add("text", "second"));
  // A picture in the image folder, and an entry whose path leads outside it.
  fs::create_directories(store->ImagesDir());
  // The file needs real bytes, because the listing embeds them and Copy hands them on.
  WriteFile(fs::path(store->ImagesDir()) / "abc.png", "PNGBYTES");
  WriteFile(dir / "outside.png", "SECRET");
  const int64_t inside = *store->Add("image", (fs::path(store->ImagesDir()) / "abc.png").string(), {{"hash", "abc"}});
  // The file at this path does exist, so what follows for this entry is decided by its location
  // and not by a failed read.
  const int64_t outside = *store->Add("image", (dir / "outside.png").string(), {{"hash", "def"}});

  // A method without a result answers JSON null, which equals nullptr here; an error would be a
  // string and fail the comparison.
  ASSERT_EQ(Call(svc, "Pin", json::array({first, true})), nullptr);
  json list = Call(svc, "List", json::array({"", "", 50}));
  ASSERT_TRUE(list.is_array()) << list;
  ASSERT_EQ(list.size(), 4u);
  EXPECT_EQ(list[0]["id"], first);
  EXPECT_EQ(list[0]["pinned"], true);
  EXPECT_EQ(list[0]["content"], "<b>第一条</b>");
  // Looks entries up by id, since only the pinned one has a place the test relies on.
  for (const auto& item : list) {
    if (item["id"] == inside) {
      EXPECT_EQ(item["image"], "data:image/png;base64," + foundation::EncodeBase64("PNGBYTES"));
    }
    if (item["id"] == outside) {
      // The entry is still listed, just without picture data.
      EXPECT_FALSE(item.contains("image"));
    }
    if (item["kind"] == "image") {
      // Holds for both pictures: the stored path is not handed to the page.
      EXPECT_EQ(item["content"], "");
    }
  }
  EXPECT_EQ(Call(svc, "List", json::array({"image", "", 50})).size(), 2u);
  EXPECT_EQ(Call(svc, "List", json::array({"", "second", 50})).size(), 1u);

  EXPECT_EQ(Call(svc, "Copy", json::array({first})), nullptr);
  EXPECT_EQ(Call(svc, "Copy", json::array({inside})), nullptr);
  // The same text as for a missing file, although outside.png is there.
  EXPECT_EQ(Call(svc, "Copy", json::array({outside})), "ERR: 图片文件不存在");
  EXPECT_EQ(Call(svc, "Copy", json::array({999})), "ERR: 记录不存在: 999");
  // Two entries for four Copy calls: the refused ones reached neither setter.
  EXPECT_EQ(copied, (std::vector<std::string>{"text:<b>第一条</b>", "png:PNGBYTES"}));

  // Saved normalised (150 is nearest 200; 900 days capped) and applied: the store keeps 200 now.
  json saved = Call(svc, "SaveSettings", json::array({{{"max_keep", 150}, {"clean_days", 900}, {"ocr_search", false}}}));
  EXPECT_EQ(saved, json({{"max_keep", 200}, {"clean_days", 365}, {"ocr_search", false}}));
  // Read straight from the plugin folder, which shows the settings were written and not merely
  // echoed by the call.
  EXPECT_EQ(tool_runtime::LoadClipboardSettings(dir.str()).max_keep, 200);
  EXPECT_EQ(Call(svc, "GetSettings"), saved);

  EXPECT_EQ(Call(svc, "Delete", json::array({outside})), nullptr);
  // An empty kind clears the pinned entry too: the list that follows is empty, although the first
  // entry was pinned and never unpinned.
  EXPECT_EQ(Call(svc, "Clear", json::array({""})), nullptr);
  EXPECT_EQ(Call(svc, "List", json::array({"", "", 50})), json::array());
}

TEST(ToolServicesTest, NotesSaveRefusalAndGBKImport) {
  TempDir dir;
  auto store = std::shared_ptr<tool_runtime::notes::NotesStore>(*tool_runtime::notes::NotesStore::Open(dir.str()));
  const BoundService svc = BindNotesService({.store = [&] { return store; }});

  json note = Call(svc, "Create", json::array({"周会", "本周进展良好。\n- [ ] 买牛奶", "工作"}));
  ASSERT_TRUE(note.is_object()) << note;
  const std::string id = note["id"];
  // A body of U+FFFD characters reads as garbled: the store's refusal comes back unchanged.
  std::string garbled;
  // Each round adds the three UTF-8 bytes of one U+FFFD, so the refused body is 3 readable
  // characters followed by 40 replacement characters.
  for (int i = 0; i < 40; ++i) garbled += "\xEF\xBF\xBD";
  json refused = Call(svc, "Save", json::array({id, "周会", "好好好" + garbled, ""}));
  ASSERT_TRUE(refused.is_string());
  // A search from the end limited to position 0 is a starts-with test; the rest of the message is
  // left open.
  EXPECT_EQ(refused.get<std::string>().rfind("ERR: 正文疑似乱码", 0), 0u) << refused;
  // The refused save must leave the earlier body as it was.
  EXPECT_EQ(Call(svc, "Get", json::array({id}))["content"], "本周进展良好。\n- [ ] 买牛奶");

  json todos = Call(svc, "TodoList", json::array({false}));
  ASSERT_EQ(todos.size(), 1u);
  // The to-do is taken out of the note's body, with its "- [ ] " marker removed.
  EXPECT_EQ(todos[0]["text"], "买牛奶");

  // "中文测试" in GBK, five lines.
  std::string gbk;
  // These bytes are not valid UTF-8 (0xD6 opens a two-byte sequence that 0xD0 cannot continue), so
  // the import has to recognise the encoding.
  for (int i = 0; i < 5; ++i) gbk += "\xD6\xD0\xCE\xC4\xB2\xE2\xCA\xD4\n";
  // Base64 carries the raw bytes, which a JSON string could not hold.
  json imported = Call(svc, "ImportText", json::array({"记录.txt", foundation::EncodeBase64(gbk)}));
  ASSERT_TRUE(imported.is_object()) << imported;
  EXPECT_EQ(imported["note"]["title"], "记录");
  // 13 bytes are four characters of 3 bytes each in UTF-8 plus the newline.
  EXPECT_EQ(imported["note"]["content"].get<std::string>().substr(0, 13), "中文测试\n");
  json info = Call(svc, "ImportInfo", json::array({imported["note"]["id"]}));
  EXPECT_EQ(info["has_original"], true);
  EXPECT_EQ(info["filename"], "记录.txt");
  EXPECT_EQ(Call(svc, "ImportText", json::array({"x.txt", "***"})), "ERR: 文件数据无效");

  json list = Call(svc, "List", json::array({"", "", "all"}));
  // The created and the imported note; neither the refused save nor the failed import left a
  // third.
  ASSERT_EQ(list.size(), 2u);
  EXPECT_EQ(list[0]["content"], "");  // the list leaves bodies out
  EXPECT_EQ(Call(svc, "Tags"), json::array({"工作"}));
}

TEST(ToolServicesTest, NavSitesSearchOpenAndBookmarkImport) {
  TempDir dir;
  auto store = std::shared_ptr<tool_runtime::nav::NavStore>(*tool_runtime::nav::NavStore::Open((dir / "runtime_cache").string()));
  std::vector<std::string> opened;
  NavParts parts;
  parts.plugin_dir = dir.str();
  parts.store = [&] { return store; };
  // Records the address instead of starting a browser.
  parts.open_url = [&](const std::string& u) -> Status {
    opened.push_back(u);
    return Ok();
  };
  // Points the model lookup at the empty temporary folder too, which the refused import with a
  // model below depends on.
  parts.llm.plugin_dir = dir.str();
  const BoundService svc = BindNavService(parts);

  const json cat = Call(svc, "AddCategory", json::array({"常用"}));
  ASSERT_TRUE(cat.is_number_integer()) << cat;
  const json site = Call(svc, "AddSite", json::array({cat, "示例文档", "https://example.com/docs", "说明"}));
  ASSERT_TRUE(site.is_number_integer()) << site;
  // Blanks count as no address at all.
  EXPECT_EQ(Call(svc, "AddSite", json::array({cat, "空", "  ", ""})), "ERR: 网址不能为空");
  json found = Call(svc, "Search", json::array({"示例"}));
  ASSERT_EQ(found.size(), 1u);
  EXPECT_EQ(found[0]["url"], "https://example.com/docs");
  EXPECT_EQ(Call(svc, "Open", json::array({found[0]["url"]})), nullptr);
  EXPECT_EQ(opened, (std::vector<std::string>{"https://example.com/docs"}));

  // In this bookmark format an H3 names a folder and the DL after it holds that folder's links.
  const std::string html =
      "<DL><p><DT><H3>开发</H3><DL><p>"
      "<DT><A HREF=\"https://github.com/a/b\">仓库</A>"
      "<DT><A HREF=\"https://docs.example.org/\">文档</A>"
      "</DL><p></DL><p>";
  json r = Call(svc, "ImportBookmarks", json::array({html, false}));
  ASSERT_TRUE(r.is_object()) << r;
  EXPECT_EQ(r["total"], 2);
  EXPECT_EQ(r["imported"], 2);
  EXPECT_EQ(r["categories"], json({{"开发", 2}}));
  EXPECT_EQ(Call(svc, "ImportBookmarks", json::array({"<p>nothing</p>", false})), "ERR: 书签文件中没有可导入的网址");
  // No model configured anywhere: the import with the model says so and changes nothing.
  EXPECT_EQ(Call(svc, "ImportBookmarks", json::array({html, true})), "ERR: 未配置可用的对话模型，无法智能分类");
  // Two categories, the one added by hand and the imported folder. The count of 2 further down
  // shows that the refused second import of the same links added nothing.
  json cats = Call(svc, "Categories");
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[1]["name"], "开发");
  EXPECT_EQ(cats[1]["count"], 2);
}

// The page reopens its settings on the saved choice: what ChooseModel wrote is read back, trimmed as
// stored, and a missing or broken file reads as the host's default.
TEST(ToolServicesTest, NavChosenModelReadsTheSavedChoice) {
  TempDir dir;
  NavParts parts;
  parts.plugin_dir = dir.str();
  parts.llm.plugin_dir = dir.str();
  // No store is set: choosing a model works from the plugin folder alone.
  const BoundService svc = BindNavService(parts);
  EXPECT_EQ(Call(svc, "ChosenModel"), "") << "never chosen";
  struct Case {
    std::string chosen, read;
  };
  // Each round overwrites the last choice, and the final empty one clears it.
  for (const Case& c : std::vector<Case>{{" m2 ", "m2"}, {"m1", "m1"}, {"", ""}}) {
    SCOPED_TRACE(c.chosen);
    EXPECT_EQ(Call(svc, "ChooseModel", json::array({c.chosen})), nullptr);
    EXPECT_EQ(Call(svc, "ChosenModel"), c.read);
  }
  // The JSON stops before its value, so it cannot be parsed; the read must still answer an empty
  // string and not an error.
  pelora::testing::WriteFile(dir / "plugin_config" / "llm.json", "{\"llm_id\": ");
  EXPECT_EQ(Call(svc, "ChosenModel"), "");
}

}  // namespace
}  // namespace pelora::app::tool
