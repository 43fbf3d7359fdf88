// The notes store on real files: titles, tags, search, views, the garbled-save refusal, mirrors and
// their import, deletion, and ids that would reach outside the store's folders.
#include <sys/stat.h>

#include <filesystem>
#include <map>

#include <re2/re2.h>

#include "tool_runtime/notes/notes_fixture.h"

namespace pelora::tool_runtime::notes {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// A failed listing becomes one entry with the error's text, so a comparison with expected titles
// fails and shows the cause instead of reading a missing value.
std::vector<std::string> titles(const Result<std::vector<NoteItem>>& r) {
  std::vector<std::string> out;
  if (!r) return {"error: " + r.error().Text()};
  for (const auto& n : *r) out.push_back(n.title);
  return out;
}

// A body of exactly `total` characters whose first `bad` are replacement characters. With a total
// of 100, `bad` is the percentage that the save check sees, although each bad character takes
// three bytes.
std::string withBad(int bad, int total) {
  std::string s;
  for (int i = 0; i < total; ++i) s += i < bad ? "\xEF\xBF\xBD" : "a";
  return s;
}

TEST(NotesStoreTest, TitlesTagsAndMirrors) {
  NotesFixture f;
  auto blank = f.store->Create("   ", "body", "");
  ASSERT_TRUE(blank);
  EXPECT_EQ(blank->title, "未命名笔记");
  auto spaced = f.store->Create("  word  ", "body", "a, b;a，c");
  ASSERT_TRUE(spaced);
  // A title is replaced only when it is blank; otherwise its outer blanks are stored as given.
  EXPECT_EQ(spaced->title, "  word  ");
  // Tags are split at ASCII and full-width separators, trimmed, and kept once each in order of
  // first appearance.
  EXPECT_EQ(spaced->tags, "a,b,c");
  EXPECT_EQ(NormalizeTags("x\ty、z；x"), "x,y,z");
  EXPECT_EQ(NormalizeTags(" "), "");
  EXPECT_EQ(titles(f.store->List("", "b", "all")), std::vector<std::string>{"  word  "});
  // A tag is compared as a whole: "a,b" occurs in the stored text "a,b,c" but is not one of its
  // tags.
  EXPECT_TRUE(f.store->List("", "a,b", "all")->empty());
  EXPECT_EQ(*f.store->Tags(), (std::vector<std::string>{"a", "b", "c"}));
  // Ids: 14 digits of local time, "-", 8 hex digits; the mirror holds the body.
  EXPECT_TRUE(RE2::FullMatch(spaced->id, "[0-9]{14}-[0-9a-f]{8}")) << spaced->id;
  EXPECT_EQ(ReadFile(*f.store->MirrorPath(spaced->id)), "body");
  EXPECT_EQ(spaced->size, 4);
  EXPECT_EQ(spaced->created_at, spaced->updated_at);
}

TEST(NotesStoreTest, QueriesMatchLiterallyAndViewsChooseTheState) {
  NotesFixture f;
  f.create("pct", "100% done");
  f.create("plain", "100 done");
  f.create("under", "a_b");
  f.create("other", "axb");
  const std::string arch = f.create("arch", "x");
  // Besides the four active notes there is one archived, one trashed, and one that is both, which
  // shows which flag wins.
  const std::string both = f.create("both", "x");
  const std::string trash = f.create("trash", "x");
  ASSERT_TRUE(f.store->SetArchived(arch, true));
  ASSERT_TRUE(f.store->SetArchived(both, true));
  ASSERT_TRUE(f.store->SetTrashed(both, true));
  ASSERT_TRUE(f.store->SetTrashed(trash, true));
  struct Case {
    std::string query, view;
    std::vector<std::string> want;
  };
  // As wildcards, "%" and "_" would match every active note; taken literally they find one each.
  // The note with both flags appears in the trash and not in the archive. Searching "x" finds only
  // "axb", as the other bodies with an x belong to notes that are not active.
  const Case cases[] = {
      {"%", "all", {"pct"}},
      {"_", "all", {"under"}},
      {"PCT", "all", {"pct"}},  // ASCII letters in any case
      {"", "archived", {"arch"}},
      {"", "trash", {"trash", "both"}},
      {"x", "whatever", {"other"}},  // an unknown view lists the active notes
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.query + "/" + c.view);
    auto got = titles(f.store->List(c.query, "", c.view));
    // Both sides are sorted because this test is about which notes are listed; their order has a
    // test of its own.
    std::sort(got.begin(), got.end());
    auto want = c.want;
    std::sort(want.begin(), want.end());
    EXPECT_EQ(got, want);
  }
  // ListMeta drops the bodies, keeps size and excerpt.
  auto meta = f.store->ListMeta("%", "", "all");
  ASSERT_EQ(meta->size(), 1u);
  EXPECT_EQ((*meta)[0].content, "");
  EXPECT_EQ((*meta)[0].size, 9);
  EXPECT_EQ((*meta)[0].excerpt, "100% done");
  auto stats = f.store->Stats();
  // The total counts active notes only, and the note with both flags counts as trashed, not as
  // archived.
  EXPECT_EQ(stats->total, 4);
  EXPECT_EQ(stats->archived, 1);
  EXPECT_EQ(stats->trashed, 2);
  EXPECT_EQ(stats->data_dir, f.base().string());
}

TEST(NotesStoreTest, GarbledSaveIsRefusedWithItsText) {
  NotesFixture f;
  const std::string id = f.create("t", withBad(0, 100));
  // Six replacement characters in 100 are over 5 per cent and more than the stored body's none;
  // the save is refused only when both hold.
  auto refused = f.store->Save(id, "t", withBad(6, 100), "");
  ASSERT_FALSE(refused);
  EXPECT_EQ(refused.error().Text(),
            "正文疑似乱码（替换字符 6 个，占 6.0%），已阻止覆盖以保护原文；可在编辑页右上角「修复乱码」重新转码");
  EXPECT_EQ(f.store->Get(id)->content, withBad(0, 100));
  EXPECT_TRUE(f.store->Save(id, "t", withBad(5, 100), ""));  // 5 per cent is accepted
  // Create does not apply this check, so a garbled body can be stored and then edited.
  const std::string id2 = f.create("t2", withBad(6, 100));
  // 6 of 101 is still 5.9 per cent, but the stored text already has six, so the save makes nothing
  // worse and passes.
  EXPECT_TRUE(f.store->Save(id2, "t2", withBad(6, 100) + "x", ""));  // no more than stored
}

TEST(NotesStoreTest, MirrorFilesBecomeNotesAtOpen) {
  NotesFixture f;
  // The extension matches in any case and the rest of the name becomes the id. The title comes
  // from the first line that yields one, without its "#".
  WriteFile(f.base() / "md" / "X.MD", "\n   \n# Hello there\nbody");
  // Neither line has a letter, so the title falls back to the file's name.
  WriteFile(f.base() / "md" / "NoLetter.md", "123\n---");
  WriteFile(f.base() / "md" / "Y.md.tmp", "leftover");
  // The folder is read when the store opens, so the files written above become notes only now.
  f.reopen();
  auto x = f.store->Get("X");
  ASSERT_TRUE(x) << x.error().Text();
  EXPECT_EQ(x->title, "Hello there");
  EXPECT_EQ(x->content, "\n   \n# Hello there\nbody");
  EXPECT_EQ(x->tags, "");
  EXPECT_EQ(f.store->Get("NoLetter")->title, "NoLetter");
  EXPECT_FALSE(f.store->Get("Y"));
  EXPECT_FALSE(f.store->Get("Y.md"));
  // Each of the two imported notes adds an outbox line; the temporary file adds none.
  EXPECT_EQ(f.lines().size(), 2u);
}

TEST(NotesStoreTest, ExcerptsAndTitles) {
  // The fence lines go but the code between them stays, marks are removed, and the lines are
  // joined by single blanks.
  EXPECT_EQ(MakeExcerpt("# Word\n```\ncode line\n```\n**bold** second", 80), "Word code line bold second");
  EXPECT_EQ(MakeExcerpt("- `a` *b*", 80), "a b");
  // The limit counts text only; the ellipsis comes on top of it and appears when something was
  // cut.
  EXPECT_EQ(MakeExcerpt(std::string(100, 'x'), 80), std::string(80, 'x') + "…");
  EXPECT_EQ(DeriveTitle("\n## 第一章 开始\n", "f"), "第一章 开始");
  // The order is a line with a letter, then the name passed in, then the default title.
  EXPECT_EQ(DeriveTitle("123\n456", "file"), "file");
  EXPECT_EQ(DeriveTitle("", ""), "未命名笔记");
  // A derived title is cut at 40 characters, without an ellipsis.
  EXPECT_EQ(DeriveTitle(std::string(50, 'a'), ""), std::string(40, 'a'));
}

TEST(NotesStoreTest, SaveToAnUnknownIdLeavesNoNoteBehind) {
  NotesFixture f;
  // The call succeeds although no row has this id, so its result does not tell a caller that
  // anything was stored.
  EXPECT_TRUE(f.store->Save("20240101000000-deadbeef", "t", "ghost", ""));
  // A mirror written here would come back as a note at the next open, since files in this folder
  // are imported. The reopening below checks for exactly that.
  EXPECT_FALSE(fs::exists(f.base() / "md" / "20240101000000-deadbeef.md"));
  f.reopen();
  EXPECT_TRUE(f.store->List("", "", "all")->empty());
  EXPECT_TRUE(f.lines().empty());
}

TEST(NotesStoreTest, DeletionRemovesFilesFirstAndFailsWhenItCannot) {
  NotesFixture f;
  const std::string keep = f.create("keep", "k");
  const std::string gone = f.create("gone", "g");
  // Gives the note an archive and its record besides the mirror, so that three files must
  // disappear with it.
  ASSERT_TRUE(f.store->ArchiveImport(gone, "bytes", "a.txt", "UTF-8", true));
  ASSERT_TRUE(f.store->DeleteForever(gone));
  EXPECT_FALSE(f.store->Get(gone));
  for (const char* ext : {".orig", ".json"}) EXPECT_FALSE(fs::exists(f.base() / "imports" / (gone + ext)));
  EXPECT_FALSE(fs::exists(f.base() / "md" / (gone + ".md")));
  EXPECT_TRUE(f.store->DeleteForever("20990101000000-00000000"));  // unknown: nothing, no error

  // A mirror that cannot be removed (a folder in its place): the deletion fails and keeps the note.
  const fs::path mirror = f.base() / "md" / (keep + ".md");
  fs::remove(mirror);
  // A folder with something in it cannot be removed like a plain file, which makes the deletion
  // fail at its file step.
  WriteFile(mirror / "inside", "x");
  const size_t lines_before = f.lines().size();
  EXPECT_FALSE(f.store->DeleteForever(keep));
  EXPECT_TRUE(f.store->Get(keep));
  // The failed deletion must not be announced either: a line here would report a note as deleted
  // that still exists.
  EXPECT_EQ(f.lines().size(), lines_before);
  ASSERT_TRUE(f.store->SetTrashed(keep, true));
  // Emptying the trash meets the same obstacle and must report it, keeping the note for another
  // try.
  EXPECT_FALSE(f.store->EmptyTrash());
  EXPECT_TRUE(f.store->Get(keep));
  f.reopen();
  EXPECT_EQ(f.store->List("", "", "trash")->size(), 1u);
}

TEST(NotesStoreTest, IdsThatNameOtherFoldersAreRefusedBeforeAnythingChanges) {
  NotesFixture f;
  // The file that the first id would name as a mirror: from notes/md, three steps up lead to the
  // test folder. The next file is where "../x" would lead from notes/imports.
  WriteFile(f.dir / "outside.md", "mine");
  WriteFile(f.dir / "runtime_cache" / "notes" / "x.orig", "mine");
  for (const std::string id : {"../../../outside", "../x", "a/b", "a\\b", "c:d", "..", "."}) {
    SCOPED_TRACE(id);
    // Create generates its ids itself, so a row with such an id has to be put in through the
    // second connection.
    f.insertRaw(id, "body");
    EXPECT_FALSE(f.store->MirrorPath(id));
    EXPECT_FALSE(f.store->Save(id, "t", "new", ""));
    EXPECT_FALSE(f.store->DeleteForever(id));
    EXPECT_FALSE(f.store->TodoToggle(id, 0));
    EXPECT_FALSE(f.store->ArchiveImport(id, "b", "f", "UTF-8", true));
    EXPECT_FALSE(f.store->RepairImportEncoding(id, "UTF-8"));
    // Checked in the database after all the calls: the row is still there with its first body, so
    // no call changed the row and only then stumbled over the file.
    EXPECT_EQ(f.num(fmt::format("SELECT COUNT(*) FROM notes WHERE id='{}' AND content='body'", id)), 1);
  }
  EXPECT_EQ(ReadFile(f.dir / "outside.md"), "mine");
  EXPECT_EQ(ReadFile(f.dir / "runtime_cache" / "notes" / "x.orig"), "mine");
  EXPECT_TRUE(f.lines().empty());
}

// Lists and to-dos walk the (pinned, updated_at) index instead of sorting every body: the order must
// be the one the sorted statement gives, ties included, in every view and with a query or a tag.
TEST(NotesStoreTest, ListOrderMatchesTheSortedStatementTiesIncluded) {
  NotesFixture f;
  {
    // The connection lives only in this block, so it is closed before the store reads the rows.
    auto c = f.raw();
    for (int i = 0; i < 300; ++i) {
      // Few distinct times, so most keys tie; rows inserted out of id order.
      const int k = (i * 37) % 300;
      ASSERT_TRUE(c->Exec("INSERT INTO notes(id, title, content, tags, pinned, archived, trashed, created_at, updated_at)"
                          " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, 't', ?8)",
                          fmt::format("20240101000000-{:08x}", k), fmt::format("n{}", k),
                          fmt::format("{}\n- [ ] todo {}", k % 4 == 0 ? "report" : "memo", k), k % 3 ? "a" : "a,b",
                          k % 7 == 0 ? 1 : 0, k % 5 == 0 ? 1 : 0, k % 11 == 0 ? 1 : 0,
                          fmt::format("2024-01-0{}T00:00:00Z", 1 + k % 3)));
    }
  }
  // The reference order. The statement names no third sort key, so tied rows come in SQLite's own
  // order, and the store's list has to give that same one. The limit of 2000 lies above the 300
  // rows.
  const auto sorted = [&](const std::string& cond) {
    auto c = f.raw();
    auto st = *c->Prepare("SELECT title FROM notes WHERE " + cond + " ORDER BY pinned DESC, updated_at DESC LIMIT 2000");
    std::vector<std::string> out;
    while (*st.Step()) out.push_back(st.ColumnText(0));
    return out;
  };
  // Each `cond` is the SQL form of the arguments before it. For the tag "b" equality is enough,
  // since the rows have only "a" or "a,b", and for the query the body is enough, as no title
  // contains "report".
  struct Case {
    std::string query, tag, view, cond;
  } cases[] = {
      {"", "", "all", "trashed = 0 AND archived = 0"},
      {"", "", "archived", "trashed = 0 AND archived = 1"},
      {"", "", "trash", "trashed = 1"},
      {"report", "", "all", "trashed = 0 AND archived = 0 AND content LIKE '%report%'"},
      {"", "b", "all", "trashed = 0 AND archived = 0 AND tags = 'a,b'"},
  };
  for (const auto& c : cases) {
    const auto want = sorted(c.cond);
    // Guards against a condition that selects nothing, where two empty lists would agree and prove
    // nothing.
    EXPECT_GT(want.size(), 5u) << c.cond;
    EXPECT_EQ(titles(f.store->List(c.query, c.tag, c.view)), want) << c.cond;
  }
  std::vector<std::string> todo_titles;
  const auto todos = f.store->TodoList(false);
  ASSERT_TRUE(todos);
  // Each body has exactly one open to-do, so the titles of the to-do list must be the order of the
  // active notes.
  for (const auto& t : *todos) todo_titles.push_back(t.note_title);
  EXPECT_EQ(todo_titles, sorted("trashed = 0 AND archived = 0"));
}

// Sizes in a list are counted without SQLite; they must be what its length() says of every body,
// malformed ones included.
TEST(NotesStoreTest, ListSizesAreSQLiteCharacterCounts) {
  NotesFixture f;
  // The explicit length of 9 keeps the zero byte, at which length() stops counting. The rest
  // covers stray continuation bytes, lead bytes without a full sequence and a cut character after
  // a long ASCII run. The last two put the non-ASCII bytes at or across the eighth byte, where
  // counting in blocks of eight would have to take care.
  const std::string bodies[] = {
      "", "plain", "中文和 English", "😀 four bytes", std::string("nul\0after", 9), "\x80 leading continuation",
      "a\x80\x80" "b stray after ASCII", "\xC3\x80\x80\x80 long run after a lead", "lone lead \xE4", "\xFF\xFE bytes",
      std::string(5000, 'x') + "\xE4\xB8", "1234567a\x80", "1234567\xE4\xB8\xAD",
  };
  int i = 0;
  for (const auto& b : bodies) f.insertRaw(fmt::format("20240101000000-{:08x}", i++), b);
  // The expected sizes come from SQLite itself, read through the second connection, so no number
  // is written down here.
  auto c = f.raw();
  auto st = *c->Prepare("SELECT id, length(content) FROM notes");
  std::map<std::string, int64_t> want;
  while (*st.Step()) want[st.ColumnText(0)] = st.ColumnInt64(1);
  auto list = f.store->ListMeta("", "", "all");
  ASSERT_TRUE(list);
  // Checked before the loop, because looking up an unknown id in the map would add it with a size
  // of 0.
  ASSERT_EQ(list->size(), want.size());
  for (const auto& n : *list) EXPECT_EQ(n.size, want[n.id]) << n.id;
}

TEST(NotesStoreTest, FlagsKnowledgeBaseAndClose) {
  NotesFixture f;
  const std::string a = f.create("a", "x");
  const std::string b = f.create("b", "x");
  ASSERT_TRUE(f.store->SetKBState(a, true, "kb1", "d1"));
  // A document id without a knowledge base id: with no key to group it under, this note is left
  // out of the map below even when trashed.
  ASSERT_TRUE(f.store->SetKBState(b, true, "", "d2"));
  ASSERT_TRUE(f.store->SetTrashed(a, true));
  ASSERT_TRUE(f.store->SetTrashed(b, true));
  auto ids = f.store->KBTrashDocIDs();
  ASSERT_TRUE(ids);
  EXPECT_EQ(*ids, (std::map<std::string, std::vector<std::string>>{{"kb1", {"d1"}}}));
  // A trashed note can still be read. The meta form drops the body but keeps its size.
  auto meta = f.store->GetMeta(a);
  EXPECT_TRUE(meta->kb_state);
  EXPECT_EQ(meta->content, "");
  EXPECT_EQ(meta->size, 1);
  EXPECT_TRUE(f.store->SetPinned("unknown", true));  // no row, no error, no line
  // Two creations, two knowledge base changes and two moves to the trash make six; the pin on an
  // unknown id adds nothing.
  EXPECT_EQ(f.lines().size(), 6u);
  ASSERT_TRUE(f.store->Close());
  // After Close a call returns an error instead of failing on the closed database.
  EXPECT_EQ(f.store->List("", "", "all").error().Text(), "notes store closed");
}

}  // namespace
}  // namespace pelora::tool_runtime::notes
