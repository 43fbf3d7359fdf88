// Media files and import archives of the notes store: names, clean-up, backups, re-decoding an import,
// the mojibake repair, and names or planted links that would write outside the store's folders.
#include <fcntl.h>
#include <sys/stat.h>
#include <unicode/ucnv.h>

#include <filesystem>

#include <re2/re2.h>

#include "runtime/format.h"
#include "tool_runtime/notes/notes_fixture.h"
#include "tool_runtime/textdecode/text_decode.h"

namespace pelora::tool_runtime::notes {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::WriteFile;

// Test input in GBK, converted by ICU from UTF-8. The buffer of twice the input plus 8 is large
// enough, since a GBK character takes at most two bytes and a UTF-8 one at least one byte.
std::string gbk(std::string_view utf8) {
  UErrorCode e = U_ZERO_ERROR;
  std::string out(utf8.size() * 2 + 8, '\0');
  const int32_t n = ucnv_convert("GBK", "UTF-8", out.data(), static_cast<int32_t>(out.size()), utf8.data(),
                                 static_cast<int32_t>(utf8.size()), &e);
  // ICU returns the number of bytes written; cutting to it drops the zero padding, which would
  // otherwise count as part of the file.
  out.resize(static_cast<size_t>(n));
  return out;
}

// Sets a file's age exactly. utimensat takes the access time first and the modification time
// second, and both get the same value: 1.5 s becomes tv_sec 1 and tv_nsec 500000000. With flags 0
// a symbolic link is followed, so its target would be changed.
void setMtime(const fs::path& p, WallTime t) {
  const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count();
  struct timespec ts[2];
  ts[0].tv_sec = ts[1].tv_sec = ns / 1000000000;
  ts[0].tv_nsec = ts[1].tv_nsec = ns % 1000000000;
  ASSERT_EQ(::utimensat(AT_FDCWD, p.c_str(), ts, 0), 0);
}

// Sorted, because a directory iterator gives names in no fixed order and the callers compare whole
// lists. A missing folder throws instead of reading as empty.
std::vector<std::string> filesIn(const fs::path& dir) {
  std::vector<std::string> out;
  for (const auto& e : fs::directory_iterator(dir)) out.push_back(e.path().filename().string());
  std::sort(out.begin(), out.end());
  return out;
}

TEST(NoteMediaTest, Extensions) {
  struct Case {
    const char* name;
    const char* ext;
  };
  // A short extension of letters and digits is kept in lower case, and everything else becomes
  // ".bin": six letters are too many, "-" is no letter or digit. In "a.b/c" the dot belongs to the
  // folder part, and a backslash separates folders just as a slash does.
  const Case cases[] = {
      {"photo.JPEG", ".jpeg"}, {"a.png", ".png"},      {"a.abcdef", ".bin"}, {"a.j-g", ".bin"},
      {"noext", ".bin"},       {"a.b/c", ".bin"},      {"x.png\\file", ".bin"}, {"dir/x.Mp4", ".mp4"},
      {".", ".bin"},           {"../x", ".bin"},
  };
  for (const Case& c : cases) EXPECT_EQ(SafeMediaExt(c.name), c.ext) << c.name;
  // Outer blanks are trimmed first, then each of / : * ? becomes "_"; a name with nothing left
  // gets the default note title.
  EXPECT_EQ(SafeFilename("  a/b:c*d?  "), "a_b_c_d_");
  EXPECT_EQ(SafeFilename(" "), "未命名笔记");
}

TEST(NoteMediaTest, SaveServeAndCollect) {
  NotesFixture f;
  const fs::path media = f.base() / "media";
  EXPECT_EQ(f.store->SaveMedia("x.png", "").error().Text(), "媒体内容为空");
  // The refusal comes before any write: the media folder exists after opening and is still empty.
  EXPECT_TRUE(filesIn(media).empty());
  auto saved = f.store->SaveMedia("../../x.PNG", "png-bytes");
  ASSERT_TRUE(saved);
  // The stored name is generated, a 14-digit stamp and 8 hex digits. Of the caller's name only the
  // lower-cased extension survives, so "../../" has no effect on the place.
  EXPECT_TRUE(RE2::FullMatch(*saved, "media/[0-9]{14}-[0-9a-f]{8}\\.png")) << *saved;
  // Drops the six characters of "media/": notes mention the path with its folder, while ReadMedia
  // takes the bare name.
  const std::string name = saved->substr(6);
  EXPECT_EQ(*f.store->ReadMedia(name), "png-bytes");
  EXPECT_EQ(f.store->ImportMediaFile("  ").error().Text(), "文件路径为空");
  WriteFile(f.dir / "pic.gif", "gif");
  auto imported = f.store->ImportMediaFile((f.dir / "pic.gif").string());
  ASSERT_TRUE(imported);
  EXPECT_TRUE(imported->ends_with(".gif"));

  // The page's media route: names only, regular files of the folder, links not followed.
  WriteFile(f.dir / "secret.txt", "secret");
  // The link's target exists and is readable, so the failed read below comes from its being a link
  // and not from a missing file.
  fs::create_symlink(f.dir / "secret.txt", media / "link.png");
  for (const char* bad : {"../notes.db", "link.png", "..", "a/b", ""}) {
    SCOPED_TRACE(bad);
    EXPECT_FALSE(f.store->ReadMedia(bad));
  }

  // Clean-up: old and unmentioned goes; young, mentioned (also by a trashed note) and links stay.
  WriteFile(media / "old.png", "o");
  WriteFile(media / "young.png", "y");
  WriteFile(media / "kept.png", "k");
  // Ages are measured from the manual clock, not from the time at which the files were really
  // written, so the one-minute and ten-minute ages are exact.
  const WallTime now = f.clock.Now();
  setMtime(media / "old.png", now - minutes(10));
  setMtime(media / "young.png", now - minutes(1));
  setMtime(media / "kept.png", now - minutes(10));
  setMtime(media / name, now - minutes(10));
  // The two mentioned files are ten minutes old, so only the mention keeps them, and it must count
  // although the note is in the trash.
  ASSERT_TRUE(f.store->SetTrashed(f.create("t", "see ![](media/kept.png) and media/" + name), true));
  const std::string gif = imported->substr(6);
  // No note mentions the imported file; its age of one minute is all that keeps it.
  setMtime(media / gif, now - minutes(1));
  // Only old.png is both old and unmentioned, hence exactly one removal.
  EXPECT_EQ(f.store->GCMedia(), 1);
  // Two of these names start with a generated stamp, so their place in the order is unknown until
  // run time and the expected list is sorted as well.
  auto want = std::vector<std::string>{gif, "kept.png", "link.png", name, "young.png"};
  std::sort(want.begin(), want.end());
  EXPECT_EQ(filesIn(media), want);
  EXPECT_EQ(ReadFile(f.dir / "secret.txt"), "secret");
}

TEST(NoteMediaTest, BackupsAndArchives) {
  NotesFixture f;
  EXPECT_EQ(f.store->BackupImport("a.txt", "").error().Text(), "原始文件为空，未备份");
  auto b1 = f.store->BackupImport("story.TXT", "one");
  // The backup name carries nine digits below the second, so one millisecond is enough to keep two
  // backups of the same file apart.
  f.clock.Advance(milliseconds(1));  // the same second
  auto b2 = f.store->BackupImport("story.TXT", "two");
  ASSERT_TRUE(b1 && b2);
  EXPECT_NE(*b1, *b2);
  // Unlike a media file, a backup keeps its own stem and the case of its extension, with the time
  // set between them.
  EXPECT_TRUE(RE2::FullMatch(fs::path(*b1).filename().string(), "story-[0-9]{8}-[0-9]{6}\\.[0-9]{9}\\.TXT"))
      << *b1;
  // Names that hold folders stay inside the backups folder.
  for (const char* n : {"../x.txt", "a.b/c", "..\\..\\y"}) {
    auto b = f.store->BackupImport(n, "z");
    ASSERT_TRUE(b) << n;
    EXPECT_EQ(fs::path(*b).parent_path(), f.base() / "backups") << *b;
  }
  EXPECT_EQ(f.store->ArchiveImport("", "b", "f", "UTF-8", true).error().Text(), "原始文件为空，未存档");

  // A link planted where the archive goes is replaced, never written through.
  const std::string id = f.create("未命名笔记", "old");
  WriteFile(f.dir / "victim", "mine");
  fs::create_symlink(f.dir / "victim", f.base() / "imports" / (id + ".orig"));
  // The second link sits on the temporary name beside the note's mirror, so the Save below runs
  // with it in place. One victim file serves both links, and a write through either would change
  // its text.
  fs::create_symlink(f.dir / "victim", f.base() / "md" / (id + ".md.tmp"));
  ASSERT_TRUE(f.store->ArchiveImport(id, gbk("\n123\n第一章 开始\n正文"), "dir/故事.txt", "UTF-8", false));
  ASSERT_TRUE(f.store->Save(id, "未命名笔记", "old", ""));
  EXPECT_EQ(ReadFile(f.dir / "victim"), "mine");
  EXPECT_FALSE(fs::is_symlink(f.base() / "imports" / (id + ".orig")));
  // The record is compared byte for byte, so the order of its fields counts too. The size is that
  // of the GBK bytes, not a character count, and the file name keeps its folder.
  EXPECT_EQ(ReadFile(f.base() / "imports" / (id + ".json")),
            fmt::format(R"({{"filename":"dir/故事.txt","encoding":"UTF-8","confident":false,"size":{},"saved_at":"{}"}})",
                        gbk("\n123\n第一章 开始\n正文").size(), format::FormatRFC3339Local(f.clock.Now())));
}

TEST(NoteMediaTest, ImportInfoPreviewAndRepair) {
  NotesFixture f;
  // The literal is split because a hex escape takes in every hex digit after it and would swallow
  // "bc". The text is four characters, one of them the replacement character, which gives the 25
  // per cent below.
  const std::string plain = f.create("own", "a\xEF\xBF\xBD" "bc");
  auto info = f.store->ImportInfo(plain);
  EXPECT_FALSE(info.has_original);
  EXPECT_EQ(info.filename, "");
  EXPECT_EQ(info.encoding, "");
  EXPECT_EQ(info.chars, 4);
  EXPECT_EQ(info.bad, 1);
  EXPECT_DOUBLE_EQ(info.bad_ratio, 25);
  EXPECT_FALSE(info.mojibake);
  EXPECT_EQ(f.store->PreviewImportDecode(plain, "GBK").error().Text(), "该笔记没有导入原文件存档，无法重新转码");

  const std::string text = "\n123\n第一章 开始\n正文内容";
  const std::string bytes = gbk(text);
  // The GBK bytes read as UTF-8: the body that an import with a wrongly detected encoding would
  // have stored.
  const std::string misread = textdecode::DecodeBytesWith(bytes, "UTF-8")->text;
  const std::string untitled = f.create("", misread);
  const std::string titled = f.create("Mine", misread);
  // This note has the default title, and its archive below holds only digits, so a repair finds no
  // title in the text.
  const std::string digits = f.create("未命名笔记", misread);
  for (const auto& id : {untitled, titled, digits}) {
    ASSERT_TRUE(f.store->ArchiveImport(id, id == digits ? gbk("123\n456") : bytes, "books/故事.txt", "UTF-8", false));
  }
  info = f.store->ImportInfo(untitled);
  EXPECT_TRUE(info.has_original);
  EXPECT_EQ(info.size, static_cast<int64_t>(bytes.size()));
  EXPECT_GT(info.bad, 0);
  auto preview = f.store->PreviewImportDecode(untitled, "gbk");
  ASSERT_TRUE(preview);
  // The encoding is matched in any case, and the answer repeats it as the caller wrote it.
  EXPECT_EQ(preview->encoding, "gbk");
  EXPECT_EQ(preview->preview, text);
  EXPECT_EQ(preview->bad, 0);
  EXPECT_EQ(f.store->Get(untitled)->content, misread);  // a preview stores nothing

  f.clock.Advance(seconds(3));
  auto r = f.store->RepairImportEncoding(untitled, "GBK");
  ASSERT_TRUE(r) << r.error().Text();
  // The note was created without a title, so the repair derives one from the decoded text: the
  // empty line and "123" have no letter, and the next line is taken.
  EXPECT_EQ(r->title, "第一章 开始");
  EXPECT_EQ(r->encoding, "GBK");
  EXPECT_EQ(r->new_bad, 0);
  EXPECT_GT(r->old_bad, 0);
  EXPECT_EQ(f.store->Get(untitled)->content, text);
  EXPECT_EQ(ReadFile(*f.store->MirrorPath(untitled)), text);
  // The repair also rewrites the archive's record: the chosen encoding replaces the detected one
  // and now counts as certain.
  EXPECT_NE(ReadFile(f.base() / "imports" / (untitled + ".json")).find(R"("encoding":"GBK","confident":true)"),
            std::string::npos);
  // A title given by the user survives the repair, although the same text would have yielded
  // another.
  EXPECT_EQ(f.store->RepairImportEncoding(titled, "GBK")->title, "Mine");
  // Falls back to the archived file name without its extension; the folder part stays.
  EXPECT_EQ(f.store->RepairImportEncoding(digits, "GBK")->title, "books/故事");  // no line with a letter
  EXPECT_EQ(f.store->RepairImportEncoding(titled, "latin1").error().Text(), "不支持的编码：latin1");
}

TEST(NoteMediaTest, FixMojibake) {
  NotesFixture f;
  const std::string clean = f.create("c", "正确的中文内容，没有问题。");
  const std::string before = f.store->Get(clean)->updated_at;
  const size_t lines = f.lines().size();
  // Time moves on, so a needless rewrite of the clean note would show as a new updated_at, just as
  // it would show as one more outbox line.
  f.clock.Advance(seconds(5));
  auto r = f.store->FixMojibake(clean);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->changed, 0);
  EXPECT_FALSE(r->bad_after.has_value());
  EXPECT_EQ(f.store->Get(clean)->updated_at, before);
  EXPECT_EQ(f.lines().size(), lines);

  // The UTF-8 bytes of the two characters read as GB18030, the opposite mistake to a GBK file read
  // as UTF-8. The ASCII title line is the same in both encodings, so the repair leaves it as it
  // is.
  const std::string misread = textdecode::DecodeBytesWith("中文", "GB18030")->text;
  const std::string broken = f.create("b", "title\n" + misread);
  EXPECT_TRUE(f.store->ImportInfo(broken).mojibake);
  r = f.store->FixMojibake(broken);
  ASSERT_TRUE(r);
  EXPECT_EQ(r->changed, 1);
  EXPECT_EQ(r->bad_after, 0);
  // Five letters, the line break and two Chinese characters make eight.
  EXPECT_EQ(r->chars, 8);
  EXPECT_EQ(f.store->Get(broken)->content, "title\n中文");
  EXPECT_EQ(f.store->FixMojibake("nope").error().Text(), "笔记不存在: nope");
}

}  // namespace
}  // namespace pelora::tool_runtime::notes
