// Pages and outline of long notes, to-do lines and the calendar of the notes store.
#include <random>

#include <re2/re2.h>

#include "runtime/text.h"
#include "tool_runtime/notes/notes_internal.h"
#include "tool_runtime/notes/notes_fixture.h"

namespace pelora::tool_runtime::notes {
namespace {

using testing::ReadFile;

// Builds the long bodies; a count of zero or less gives an empty string.
std::string rep(std::string_view s, int n) {
  std::string out;
  for (int i = 0; i < n; ++i) out += s;
  return out;
}

// Pages hold at most 30000 characters, and a page ends early only after a line break that lies
// past its middle. Lengths count characters while slices are bytes, so both are checked: 30000
// times "中" is one page of 90000 bytes.
TEST(NotePagesTest, PageCuts) {
  struct Case {
    const char* name;
    std::string text;
    std::vector<int64_t> page_chars;
  };
  // In the third case the break follows 20000 characters and stays with the first page, giving
  // 20001 and 19999. In the fourth it follows exactly 15000, which is not past the middle, so the
  // page runs to the full 30000. Empty text still has one page, of length zero.
  const Case cases[] = {
      {"exactly one page", rep("中", 30000), {30000}},
      {"one more character", rep("中", 30001), {30000, 1}},
      {"break past the middle", rep("a", 20000) + "\n" + rep("b", 19999), {20001, 19999}},
      {"break at the middle does not count", rep("a", 15000) + "\n" + rep("b", 24999), {30000, 10000}},
      {"empty", "", {0}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    auto [pages, chars] = NotePageRanges(c.text, 0);
    std::vector<int64_t> got;
    // Holds the end of the page before. Each page must start there and the last must end at the
    // size of the text, so no byte is lost or shown twice.
    int64_t bytes = 0;
    for (const auto& p : pages) {
      got.push_back(p.end_char - p.start_char);
      EXPECT_EQ(p.start_byte, bytes);
      bytes = p.end_byte;
    }
    EXPECT_EQ(got, c.page_chars);
    EXPECT_EQ(bytes, static_cast<int64_t>(c.text.size()));
    EXPECT_EQ(chars, static_cast<int64_t>(text::RuneCount(c.text)));
  }
}

TEST(NotePagesTest, PageAndOutlineOfANote) {
  NotesFixture f;
  // Three pages of 30000 characters; a heading opens the second page.
  std::string body = "# Start\n## Word\n#\n第二回 相会\n第二\n#####   deep\n";
  // Fills the first page to exactly 30000 characters: the run of x is as long as the headings
  // leave room for, less one for the line break that ends the page.
  body += rep("x", 30000 - 1 - static_cast<int>(text::RuneCount(body))) + "\n";
  // The heading with its "\r\n" is 8 characters, so 30000 - 8 times y completes the second page.
  // Its only line break comes far before the middle and does not shorten it. The 100 z are left
  // for the third.
  body += "第3节 再见\r\n" + rep("y", 30000 - 8) + rep("z", 100);
  const std::string id = f.create("book", body);
  auto p = f.store->Page(id, 5);
  ASSERT_TRUE(p);
  // An index past the end gives the last page, here 2 of 0 to 2, and a negative one gives the
  // first.
  EXPECT_EQ(p->index, 2);
  EXPECT_EQ(p->count, 3);
  // Start and end are character offsets in the whole note: two full pages lie before this one.
  EXPECT_EQ(p->start, 60000);
  EXPECT_EQ(p->end, 60100);
  EXPECT_EQ(p->chars, 60100);
  EXPECT_EQ(p->text, rep("z", 100));
  EXPECT_EQ(f.store->Page(id, -1)->index, 0);
  auto outline = f.store->Outline(id);
  ASSERT_TRUE(outline);
  std::vector<std::pair<std::string, int64_t>> got;
  for (const auto& o : *outline) got.emplace_back(o.title, o.page);
  // A lone "#" has no title and "第二" lacks the chapter word after its number, so neither is
  // listed. Marks, extra blanks and the "\r" are gone from the titles, and each heading carries
  // the index of the page it stands on.
  EXPECT_EQ(got, (std::vector<std::pair<std::string, int64_t>>{
                     {"Start", 0}, {"Word", 0}, {"第二回 相会", 0}, {"deep", 0}, {"第3节 再见", 1}}));
  auto empty = f.store->Page(f.create("e", ""), 0);
  EXPECT_EQ(empty->count, 1);
  EXPECT_EQ(empty->text, "");
  EXPECT_EQ(f.store->Page("nope", 0).error().Text(), "笔记不存在: nope");
}

TEST(NoteTodosTest, MarkersDueAndPriority) {
  struct Case {
    const char* text;
    const char* due;
    const char* priority;
  };
  // The last marker of a kind decides. A date without a time means 09:00, and a "T" before the
  // time reads as a blank. In the third case the last date does not exist, so there is no due time
  // at all: the earlier valid date is not used instead.
  const Case cases[] = {
      {"buy milk !高 @2024-05-01", "2024-05-01 09:00", "高"},
      {"a @2024-05-01 10:30 b @2024-06-02T08:00", "2024-06-02 08:00", ""},
      {"a @2024-05-01 10:30 !低 b @2024-02-30 !中", "", "中"},
      {"no markers", "", ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.text);
    EXPECT_EQ(TodoDueOf(c.text), c.due);
    EXPECT_EQ(TodoPriorityOf(c.text), c.priority);
  }
}

// The markers are scanned by hand; they must read exactly as the expressions they stand for.
TEST(NoteTodosTest, MarkerScannersAgreeWithTheirExpressions) {
  // The time is an optional group: a date followed by anything but a full HH:MM still matches,
  // just without a time.
  const RE2 due_re(R"(@(\d{4}-\d{2}-\d{2})(?:[ T](\d{2}:\d{2}))?)");
  const RE2 prio_re("!(高|中|低)");
  const auto dueByExpression = [&](std::string_view t) -> std::string {
    re2::StringPiece in(t.data(), t.size());
    std::string day, time, last_day, last_time;
    bool any = false;
    while (RE2::FindAndConsume(&in, due_re, &day, &time)) {
      any = true;
      last_day = day;
      last_time = time;
      time.clear();
    }
    // The date is checked after the loop, on the last match only. Checking inside it would let an
    // earlier real date win over a later impossible one.
    if (!any || !IsRealDate(last_day)) return {};
    return last_day + " " + (last_time.empty() ? std::string("09:00") : last_time);
  };
  const auto priorityByExpression = [&](std::string_view t) {
    re2::StringPiece in(t.data(), t.size());
    std::string level, last;
    while (RE2::FindAndConsume(&in, prio_re, &level)) last = level;
    return last;
  };
  // Whole markers and fragments of them. Joined at random they give complete markers, such as "@",
  // "2024", "-", "05", "-", "01", and near misses such as a date cut short or a time run into more
  // digits.
  const std::vector<std::string> atoms = {"@", "!", "高", "中", "低", "2024", "05", "01", "-", " ", "T", ":",
                                          "1", "x", "@2024-05-01", " 10:30", "T08:00", "@2024-02-30", "!!"};
  // A fixed seed gives the same 20000 strings on every run, so a failure can be repeated. Each has
  // 0 to 11 atoms, which includes the empty string.
  std::mt19937 rng(7);
  for (int i = 0; i < 20000; ++i) {
    std::string t;
    const int n = static_cast<int>(rng() % 12);
    for (int k = 0; k < n; ++k) t += atoms[rng() % atoms.size()];
    ASSERT_EQ(TodoDueOf(t), dueByExpression(t)) << t;
    ASSERT_EQ(TodoPriorityOf(t), priorityByExpression(t)) << t;
  }
}

TEST(NoteTodosTest, ListToggleAndDue) {
  NotesFixture f;
  const std::string body =
      "intro\n  * [X] buy milk !高 @2024-05-01\n-   [ ]   call\n-[ ] touching\n+ [x] done two\r\n- [ ] last @2024-01-01 8:00 ";
  const std::string id = f.create("list", body);
  f.clock.Advance(seconds(1));
  const std::string pinned = f.create("pinned", "- [ ] first");
  ASSERT_TRUE(f.store->SetPinned(pinned, true));
  // An archived note's to-do stays out of both lists and out of the count in Stats.
  const std::string arch = f.create("arch", "- [ ] hidden");
  ASSERT_TRUE(f.store->SetArchived(arch, true));

  auto open = f.store->TodoList(false);
  ASSERT_TRUE(open);
  std::vector<std::tuple<std::string, int64_t, int64_t, std::string>> got;
  for (const auto& t : *open) got.emplace_back(t.text, t.line, t.ordinal, t.due);
  // The pinned note comes first. Ordinals count the done items too, so "call" is 1 and "last" is 3
  // even where the done ones are left out.
  EXPECT_EQ(got, (std::vector<std::tuple<std::string, int64_t, int64_t, std::string>>{
                     {"first", 0, 0, ""},
                     {"call", 2, 1, ""},
                     {"last @2024-01-01 8:00", 5, 3, "2024-01-01 09:00"},  // a one-digit hour is no time
                 }));
  auto all = *f.store->TodoList(true);
  ASSERT_EQ(all.size(), 5u);
  EXPECT_EQ(all[1].text, "buy milk !高 @2024-05-01");
  EXPECT_TRUE(all[1].done);
  EXPECT_EQ(all[1].due, "2024-05-01 09:00");
  EXPECT_EQ(all[1].priority, "高");
  EXPECT_EQ(all[3].text, "done two");  // the "\r" trimmed away
  EXPECT_EQ(f.store->Stats()->todos, 3);

  ASSERT_TRUE(f.store->TodoToggle(id, 2));
  // Toggling rewrites the blanks between the dash and the box to a single one and keeps those
  // before the text. Toggling back restores the state, not the old spacing.
  EXPECT_EQ(text::Split(f.store->Get(id)->content, "\n")[2], "- [x]   call");
  ASSERT_TRUE(f.store->TodoToggle(id, 2));
  EXPECT_EQ(text::Split(f.store->Get(id)->content, "\n")[2], "- [ ]   call");

  // The hour may have one digit here and is stored with two. The old marker is replaced in its
  // place, while indentation, bullet and the capital X stay.
  ASSERT_TRUE(f.store->TodoSetDue(id, 1, "2024-05-01 9:00"));
  EXPECT_EQ(text::Split(f.store->Get(id)->content, "\n")[1], "  * [X] buy milk !高 @2024-05-01 09:00");
  ASSERT_TRUE(f.store->TodoSetDue(id, 5, " "));
  // A blank due time removes the marker. "8:00" was never part of it and remains, with the blanks
  // from both sides of the marker before it.
  EXPECT_EQ(text::Split(f.store->Get(id)->content, "\n")[5], "- [ ] last  8:00");
  ASSERT_TRUE(f.store->TodoSetDue(id, 4, ""));
  // There was no marker to remove, but the rewritten line loses its trailing "\r".
  EXPECT_EQ(text::Split(f.store->Get(id)->content, "\n")[4], "+ [x] done two");
  const std::string mirror = ReadFile(*f.store->MirrorPath(id));
  EXPECT_EQ(mirror, f.store->Get(id)->content);

  struct Bad {
    std::string id;
    int64_t line;
    std::string due, error;
  };
  // Lines count from 0, so the number of lines is the first index out of range.
  const int64_t lines = static_cast<int64_t>(text::Split(f.store->Get(id)->content, "\n").size());
  const Bad bads[] = {
      {id, lines, "", fmt::format("行号越界: {}", lines)},
      {id, -1, "", "行号越界: -1"},
      {id, 0, "", "该行不是待办项"},
      {id, 3, "", "该行不是待办项"},
      {"nope", 0, "", "笔记不存在: nope"},
  };
  const std::string before = f.store->Get(id)->content;
  for (const Bad& b : bads) {
    SCOPED_TRACE(b.error);
    // Both calls must give the same error for a bad note or line; the due time is empty, which is
    // valid, so it cannot be the cause.
    EXPECT_EQ(f.store->TodoToggle(b.id, b.line).error().Text(), b.error);
    EXPECT_EQ(f.store->TodoSetDue(b.id, b.line, b.due).error().Text(), b.error);
  }
  // Only the hour may be short; month and day need two digits. The next call has the right form
  // but names a day that does not exist.
  auto bad_due = f.store->TodoSetDue(id, 2, "2024-5-1 9:00");
  ASSERT_FALSE(bad_due);
  EXPECT_TRUE(bad_due.error().Text().starts_with("提醒时间格式应为 YYYY-MM-DD HH:MM: ")) << bad_due.error().Text();
  EXPECT_FALSE(f.store->TodoSetDue(id, 2, "2024-02-30 09:00"));
  EXPECT_EQ(f.store->Get(id)->content, before);
}

TEST(NoteCalendarTest, DatesAndTimes) {
  struct Case {
    const char* in;
    const char* want;  // "" with `error` set: the call fails
    const char* error;
  };
  // Blanks around a date are trimmed. 2024 is a leap year, so the 29th of February passes and the
  // 30th does not, and a real date with one-digit parts is still refused.
  const Case dates[] = {
      {" 2024-02-29 ", "2024-02-29", nullptr},
      {"2024-02-30", nullptr, "日期格式应为 YYYY-MM-DD：2024-02-30"},
      {"2024-2-3", nullptr, "日期格式应为 YYYY-MM-DD：2024-2-3"},
      {"  ", nullptr, "日期不能为空"},
  };
  for (const Case& c : dates) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeEventDate(c.in);
    if (c.error) EXPECT_EQ(r.error().Text(), c.error);
    else EXPECT_EQ(*r, c.want);
  }
  // An hour of one digit is padded and seconds are dropped, but minutes need two digits. Unlike a
  // date, a time may be empty, as in the all-day event of the next test.
  const Case times[] = {
      {"9:05", "09:05", nullptr},        {"09:05:59", "09:05", nullptr}, {"", "", nullptr},
      {"24:00", nullptr, "时间格式应为 HH:MM：24:00"}, {"9:5", nullptr, "时间格式应为 HH:MM：9:5"},
  };
  for (const Case& c : times) {
    SCOPED_TRACE(c.in);
    auto r = NormalizeEventTime(c.in);
    if (c.error) EXPECT_EQ(r.error().Text(), c.error);
    else EXPECT_EQ(*r, c.want);
  }
}

TEST(NoteCalendarTest, EventsInOrder) {
  NotesFixture f;
  // The date is bad as well, but the title is checked first and gives the error.
  EXPECT_EQ(f.store->EventCreate("  ", "bad", "", "", "", "").error().Text(), "日程标题不能为空");
  auto late = f.store->EventCreate("late", "2024-05-01", "10:00", "", "", "");
  f.clock.Advance(seconds(1));
  // Stored as "09:00"; as text, an unpadded "9:00" would sort after "10:00". It also makes this
  // event tie with ten-b, and the second between them puts the earlier-created one first.
  auto first_ten = f.store->EventCreate("ten-a", "2024-05-01", "9:00", "", "", "");
  f.clock.Advance(seconds(1));
  auto second_ten = f.store->EventCreate("ten-b", "2024-05-01", "09:00", "", "memo", "n1");
  auto allday = f.store->EventCreate("all day", "2024-05-01", "", "", "", "");
  auto other = f.store->EventCreate("other", "2024-05-02", "", "", "", "");
  ASSERT_TRUE(late && first_ten && second_ten && allday && other);
  EXPECT_EQ(second_ten->end_time, "");
  EXPECT_EQ(second_ten->note_id, "n1");
  auto titles = [&](const std::string& from, const std::string& to) {
    std::vector<std::string> out;
    // The result needs a name: looping directly over a dereferenced temporary would leave the loop
    // reading a list that is already destroyed.
    auto list = f.store->EventList(from, to);
    for (const auto& e : *list) out.push_back(e.title);
    return out;
  };
  // By date, then by time. The empty time of an all-day event sorts before any hour.
  EXPECT_EQ(titles("", ""), (std::vector<std::string>{"all day", "ten-a", "ten-b", "late", "other"}));
  // Both ends of the range are included, so the same day twice selects that day.
  EXPECT_EQ(titles("2024-05-02", "2024-05-02"), std::vector<std::string>{"other"});
  ASSERT_TRUE(f.store->EventUpdate(other->id, "other", "2024-05-02", "", "", "", ""));  // same values count
  EXPECT_EQ(f.store->EventUpdate("nope", "t", "2024-05-02", "", "", "", "").error().Text(), "日程不存在");
  EXPECT_EQ(f.store->EventDelete("nope").error().Text(), "日程不存在");
  EXPECT_EQ(f.store->EventGet("nope").error().Text(), "日程不存在");
  ASSERT_TRUE(f.store->EventDelete(other->id));
  EXPECT_EQ(ToJson(*first_ten), fmt::format(R"({{"id":"{}","title":"ten-a","date":"2024-05-01","time":"09:00",)"
                                            R"("end_time":"","note":"","note_id":"","created_at":"{}","updated_at":"{}"}})",
                                            first_ten->id, first_ten->created_at, first_ten->created_at));
  EXPECT_TRUE(f.lines().empty());  // events are not synced
}

}  // namespace
}  // namespace pelora::tool_runtime::notes
