/*
 * Exercises the outbox, a text file with one JSON object per line, through the functions that
 * read, append to and trim it. History and navigation lines share one file and are told apart by
 * "entity", so reading or removing history must leave navigation lines alone. The tests write
 * files by hand or through the append calls, then compare the parsed entries or the raw bytes.
 * Where two threads work on one file, each append or removal runs under OutboxLock.
 */
#include "tool_runtime/outbox.h"

#include <sys/stat.h>

#include <optional>
#include <thread>

#include <gtest/gtest.h>

#include "support/temp_dir.h"

namespace pelora::tool_runtime {
namespace {

using testing::ReadFile;
using testing::TempDir;
using testing::WriteFile;

// Keeps the order of the entries, so comparing with it checks the reading order as well.
std::vector<int64_t> ids(const std::vector<HistoryOutboxEntry>& v) {
  std::vector<int64_t> out;
  for (const auto& e : v) out.push_back(e.id);
  return out;
}

// A history line of exactly `size` bytes (the "ts" value pads it).
std::string lineOfSize(int64_t id, size_t size) {
  std::string head = "{\"id\":" + std::to_string(id) + ",\"op\":\"upsert\",\"local_id\":\"h-big\",\"rev\":1,\"ts\":\"";
  // The 2 stands for the closing quote and brace. `size` must be at least head.size() + 2, or the
  // unsigned subtraction wraps round.
  return head + std::string(size - head.size() - 2, 'x') + "\"}";
}

TEST(OutboxTest, ReaderSkipsWhatItCannotUse) {
  TempDir dir;
  const auto path = (dir / "outbox.jsonl").string();
  // Each line with the id the reader keeps, or nullopt when it skips the line.
  const std::vector<std::pair<std::string, std::optional<int64_t>>> cases = {
      {"   \t ", std::nullopt},                                                                  // blank
      {"not json", std::nullopt},                                                               // not JSON
      {R"({"id":0,"op":"upsert","local_id":"h-a","rev":1,"ts":"t"})", std::nullopt},            // id 0
      {R"({"id":2,"op":"upsert","local_id":"  ","rev":1,"ts":"t"})", std::nullopt},             // blank local id
      {R"({"id":"3","op":"upsert","local_id":"h-a","rev":1,"ts":"t"})", std::nullopt},          // id of the wrong type
      {R"({"id":4,"op":"upsert","entity":"link","local_id":"7","rev":1,"ts":"t"})", std::nullopt},  // navigation line
      {R"(  {"id":5,"local_id":"h-b","rev":2,"ts":"t"}  )", 5},                                 // no op, padded
      {R"({"id":6,"op":"delete","local_id":"h-c","rev":3,"updated_at":"u","ts":"t"})", 6},
      {lineOfSize(7, kMaxOutboxLine), 7},                                                       // exactly 8 MiB
      {lineOfSize(8, kMaxOutboxLine + 1), std::nullopt},                                        // one byte more
      {"[1,2]", std::nullopt},                                                                  // not an object
  };
  std::string content;
  std::vector<int64_t> want;
  for (const auto& [line, id] : cases) {
    // The newline does not count towards the limit: the line of exactly kMaxOutboxLine bytes gets
    // one here and is still kept.
    content += line + "\n";
    // Tests whether an id is present, not its value. `want` ends up as 5, 6, 7.
    if (id) want.push_back(*id);
  }
  WriteFile(path, content);
  auto got = ReadHistoryOutbox(path);
  ASSERT_TRUE(got) << got.error().Text();
  // Kept lines come back in file order, and an unusable line costs only itself: 5 is read after
  // six skipped lines.
  EXPECT_EQ(ids(*got), want);
  EXPECT_EQ((*got)[0].op, "upsert");  // a line without "op" is an upsert
  // The notes reader applies the same skipping rules to these lines.
  auto notes = ReadNotesOutbox(path);
  ASSERT_TRUE(notes);
  EXPECT_EQ(ids(*notes), want);
}

TEST(OutboxTest, MissingFileReadsEmpty) {
  TempDir dir;
  auto got = ReadHistoryOutbox((dir / "none.jsonl").string());
  // A file that does not exist yet is a success with no entries, not an error.
  ASSERT_TRUE(got);
  EXPECT_TRUE(got->empty());
}

TEST(OutboxTest, EmptyAppendMakesNoFile) {
  TempDir dir;
  const auto path = (dir / "outbox.jsonl").string();
  ASSERT_TRUE(AppendOutboxRecords(path, std::vector<HistoryOutboxEntry>{}));
  EXPECT_FALSE(std::filesystem::exists(path));
}

TEST(OutboxTest, EscapedTextReadsBackAndFileIsPrivate) {
  TempDir dir;
  const auto path = (dir / "outbox.jsonl").string();
  // The empty fifth field is the update time, which the expected line leaves out altogether.
  HistoryOutboxEntry e{1, "upsert", "h-<a&b>", 2, "", "2024-01-02T03:04:05Z"};
  ASSERT_TRUE(AppendOutboxRecords(path, std::vector{e}));
  EXPECT_EQ(ReadFile(path),
            "{\"id\":1,\"op\":\"upsert\",\"local_id\":\"h-\\u003ca\\u0026b\\u003e\",\"rev\":2,"
            "\"ts\":\"2024-01-02T03:04:05Z\"}\n");
  auto got = ReadHistoryOutbox(path);
  ASSERT_TRUE(got);
  ASSERT_EQ(got->size(), 1u);
  EXPECT_EQ((*got)[0].local_id, "h-<a&b>");
  struct stat st{};
  ASSERT_EQ(::stat(path.c_str(), &st), 0);
  // The mask drops the file type bits and leaves the permissions: read and write for the owner,
  // nothing for others.
  EXPECT_EQ(st.st_mode & 0777, 0600u);
}

TEST(OutboxTest, RemovingHistoryLinesKeepsNavigationLinesByteForByte) {
  TempDir dir;
  const auto path = (dir / "outbox.jsonl").string();
  // The space after the first comma, the bare "<" and the leading blanks of nav2 would be lost if
  // a rewrite parsed and encoded these lines again. Their ids 1 and 2 repeat those of the history
  // lines, so an id alone must not select a line.
  const std::string nav1 = R"({"id":1, "op":"upsert","entity":"link","local_id":"3","payload":{"title":"a<b"},"rev":1,"ts":"t"})";
  const std::string nav2 = R"(  {"id":2,"op":"delete","entity":"link_category","local_id":"9","rev":4,"ts":"t"})";
  const std::string hist1 = R"({"id":1,"op":"upsert","local_id":"h-a","rev":1,"ts":"t"})";
  const std::string hist2 = R"({"id":2,"op":"upsert","local_id":"h-b","rev":1,"ts":"t"})";
  WriteFile(path, hist1 + "\n" + nav1 + "\n" + hist2 + "\n" + nav2 + "\n");
  // Held to the end of the test, across every removal.
  auto lock = OutboxLock(path);
  auto n = RemoveHistoryLines(path, {1});
  ASSERT_TRUE(n);
  // The count is 1 although two lines carry id 1, because the navigation line is not a match.
  EXPECT_EQ(*n, 1u);
  EXPECT_EQ(ReadFile(path), nav1 + "\n" + hist2 + "\n" + nav2 + "\n");
  ASSERT_TRUE(RemoveHistoryLines(path, {2}));
  EXPECT_EQ(ReadFile(path), nav1 + "\n" + nav2 + "\n");
  // No matching id: the file is not rewritten.
  const auto before = std::filesystem::last_write_time(path);
  ASSERT_TRUE(RemoveHistoryLines(path, {42}));
  EXPECT_EQ(std::filesystem::last_write_time(path), before);
}

TEST(OutboxTest, NavigationAppendsDuringHistoryRewritesAreNeverLost) {
  TempDir dir;
  const auto path = (dir / "outbox.jsonl").string();
  constexpr int kNav = 400;
  std::jthread nav([&] {
    for (int i = 1; i <= kNav; ++i) {
      // Taken anew for each append. A rewrite replaces the file's content, so a line added between
      // its read and its write would vanish without the lock.
      auto lock = OutboxLock(path);
      ASSERT_TRUE(AppendOutboxLines(path, {R"({"id":)" + std::to_string(i) +
                                           R"(,"op":"upsert","entity":"link","local_id":"1","rev":1,"ts":"t"})"}));
    }
  });
  for (int i = 1; i <= kNav; ++i) {
    {
      // The inner scope frees the lock between the append and the removal, which gives the other
      // thread a chance to get its line in between.
      auto lock = OutboxLock(path);
      ASSERT_TRUE(AppendOutboxRecords(path, std::vector{HistoryOutboxEntry{i, "upsert", "h-x", i, "", "t"}}));
    }
    auto lock = OutboxLock(path);
    ASSERT_TRUE(RemoveHistoryLines(path, {i}));
  }
  // All appends must be finished before the lines are counted.
  nav.join();
  auto raw = ReadOutboxRawLines(path);
  ASSERT_TRUE(raw);
  // Every history line was removed again, so exactly the 400 navigation lines remain.
  EXPECT_EQ(raw->size(), static_cast<size_t>(kNav));
  auto hist = ReadHistoryOutbox(path);
  ASSERT_TRUE(hist);
  EXPECT_TRUE(hist->empty());
}

}  // namespace
}  // namespace pelora::tool_runtime
