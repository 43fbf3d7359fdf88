// The vocabulary of the plugin data store: scopes, identifiers, the normalisation of a batch and the
// time rule.
#include "plugin_services/data/models.h"

#include <cstdint>
#include <map>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "runtime/json.h"
#include "plugin_services/data/search_projection.h"
#include "plugin_services/data/times.h"

namespace pelora::plugin_services {
namespace {

// Scope names are plural and entity names singular, and one scope can cover two entities: "links"
// opens both "link" and "link_category". Every row is asked for both rights, so a mode that leaks
// the other right fails too.
TEST(DataModelsTest, ScopeTable) {
  struct Case {
    std::vector<std::string> scopes;
    const char* entity;
    bool write, read;
  };
  // A bare scope name grants both rights, as "rw" does, while "w" and "r" grant one each. Case and
  // blanks around the name and the mode are dropped before matching, so " Notes : RW " counts as
  // "notes:rw". An unknown mode grants nothing rather than falling back to the bare name's rights.
  const Case cases[] = {
      {{"notes"}, "note", true, true},
      {{" Notes : RW "}, "note", true, true},
      {{"notes:w"}, "note", true, false},
      {{"NOTES: W"}, "note", true, false},
      {{"notes:r"}, "note", false, true},
      {{"notes:"}, "note", false, false},     // an empty mode grants nothing
      {{"notes:x"}, "note", false, false},
      {{"note"}, "note", false, false},       // the entity name is not a scope name
      {{"links"}, "link", true, true},
      {{"links"}, "link_category", true, true},
      {{"links:r"}, "link_category", false, true},
      {{}, "note", false, false},
      {{"notes"}, "notes", false, false},     // not an entity
      {{"todos", "history:r"}, " history ", false, true},
  };
  for (const auto& c : cases) {
    // One row has no scopes at all, so scopes[0] may only be read for the message after the empty
    // check.
    EXPECT_EQ(HasWriteScope(c.scopes, c.entity), c.write) << c.entity << " " << (c.scopes.empty() ? "" : c.scopes[0]);
    EXPECT_EQ(HasReadScope(c.scopes, c.entity), c.read) << c.entity << " " << (c.scopes.empty() ? "" : c.scopes[0]);
  }
  // Entity names are trimmed but not case-folded, unlike scope strings: " link_category " still
  // finds its table, while "Note" gives the empty string, which is how an unknown entity is
  // reported.
  EXPECT_EQ(TableForEntity(" link_category "), "plugin_link_categories");
  EXPECT_EQ(ScopeForEntity("link_category"), "links");
  EXPECT_EQ(TableForEntity("Note"), "");
}

TEST(DataModelsTest, Identifiers) {
  EXPECT_TRUE(ValidPluginID("nav-2_x"));
  EXPECT_FALSE(ValidPluginID("Nav"));
  // Plugin ids may hold 64 characters: 65 is refused here and exactly 64 passes on the next line.
  EXPECT_FALSE(ValidPluginID(std::string(65, 'a')));
  EXPECT_TRUE(ValidPluginID(std::string(64, 'a')));
  EXPECT_TRUE(ValidLocalID("笔记-1_a.b:c@d#e"));
  EXPECT_TRUE(ValidLocalID("Ωμέγα٣"));  // letters and digits of any script
  EXPECT_FALSE(ValidLocalID("a b"));
  EXPECT_FALSE(ValidLocalID("a/b"));
  EXPECT_TRUE(ValidIdempotencyKey("push:2024.1-a_b"));
  // "#" and "@" are fine in a local id but not in an idempotency key, so the two checks can't be
  // merged into one. The key of 129 characters below is refused for its length alone.
  EXPECT_FALSE(ValidIdempotencyKey("k#1"));
  EXPECT_FALSE(ValidIdempotencyKey("k@1"));
  EXPECT_FALSE(ValidIdempotencyKey(std::string(129, 'k')));
}

// A record that passes normalisation when its id is valid. Tests then spoil one field, so the
// error they get can only come from that field.
Record Rec(std::string id) {
  Record r;
  r.LocalID = std::move(id);
  r.UpdatedAt = "2024-05-01T10:00:00+08:00";
  return r;
}

TEST(DataModelsTest, NormalisationMessages) {
  const WallTime now = std::chrono::system_clock::now();
  struct Case {
    std::vector<Record> batch;
    std::string text;
  };
  auto with = [](auto f) {
    Record r = Rec("a");
    f(r);
    return r;
  };
  // Oversized values sit just past their limits: 2049 against 2048, 1025 against 1024, 8388609
  // against 8388608. The large meta is a quoted string of 65536 + 2 = 65538 bytes, which is valid
  // JSON, so only its size can be the reason for refusal. Ids are trimmed before the duplicate
  // check, so "a" and " a " collide.
  const Case cases[] = {
      {{Rec("a b")}, R"(invalid local_id "a b")"},
      {{Rec(std::string(129, 'x'))}, "invalid local_id \"" + std::string(129, 'x') + "\""},
      {{Rec("a"), Rec(" a ")}, R"(duplicate local_id "a" in one batch)"},
      {{with([](Record& r) { r.Op = "Delete"; })}, R"(invalid op "Delete" for local_id "a")"},
      {{with([](Record& r) { r.Rev = -1; })}, R"(negative rev for local_id "a")"},
      {{with([](Record& r) { r.Title = std::string(2049, 'x'); })}, R"(title exceeds 2048 runes for local_id "a")"},
      {{with([](Record& r) { r.Body = std::string(2049, 'x'); })}, R"(body exceeds 2048 runes for local_id "a")"},
      {{with([](Record& r) { r.Content = std::string(8388609, 'x'); })}, R"(content exceeds 8388608 bytes for local_id "a")"},
      {{with([](Record& r) { r.Tags = std::string(1025, 'x'); })}, R"(tags exceeds 1024 runes for local_id "a")"},
      {{with([](Record& r) { r.Meta = "\"" + std::string(65536, 'x') + "\""; })}, R"(meta exceeds 65536 bytes for local_id "a")"},
      {{with([](Record& r) { r.Meta = "{"; })}, R"(meta is not valid JSON for local_id "a")"},
      {{with([](Record& r) { r.UpdatedAt = "yesterday"; })},
       R"(invalid updated_at for local_id "a": parsing time "yesterday": not RFC 3339)"},
      {{with([](Record& r) { r.CreatedAt = "2024-13-01T00:00:00Z"; })},
       R"(invalid created_at for local_id "a": parsing time "2024-13-01T00:00:00Z": month out of range)"},
  };
  // Each case is copied because NormalizeRecords rewrites the batch in place and the table is
  // const.
  for (auto c : cases) {
    Status st = NormalizeRecords(c.batch, now);
    // This must be an ASSERT, since the lines after it read st.error(), which exists only on
    // failure.
    ASSERT_FALSE(st) << c.text;
    EXPECT_EQ(st.error().Text(), c.text);
    EXPECT_EQ(foundation::GetCode(st.error()), foundation::ErrDataSchemaInvalid);
  }
}

TEST(DataModelsTest, NormalisationRewrites) {
  // The four ids must differ after trimming, or the batch would be refused as holding a duplicate.
  std::vector<Record> batch = {Rec(" 笔记 "), Rec("b"), Rec("c"), Rec("d")};
  batch[0].Op = "  ";
  batch[0].Meta = "";
  // Passing here shows that the title limit counts characters, not bytes. The content two lines
  // down sits exactly on its own limit, which counts bytes.
  for (int i = 0; i < 2048; ++i) batch[0].Title += "中";  // 2048 characters, 6144 bytes
  batch[0].Content = std::string(8388608, 'c');
  batch[0].UpdatedAt = "2024-05-01T10:00:00.123456700+08:00";
  // Only an empty meta becomes "{}". "null" and "[]" are valid JSON and are kept as they are.
  batch[1].Meta = "null";
  batch[1].Op = "delete";
  batch[1].UpdatedAt = "2024-05-01T02:00:00.000000000+00:00";
  batch[2].Meta = "[]";
  batch[2].UpdatedAt = "";
  batch[3].CreatedAt = "2024-01-01T00:00:00Z";
  ASSERT_TRUE(NormalizeRecords(batch, std::chrono::system_clock::now()));
  EXPECT_EQ(batch[0].LocalID, "笔记");
  EXPECT_EQ(batch[0].Op, "upsert");
  EXPECT_EQ(batch[0].Meta, "{}");
  // The offset is kept and only trailing zeros of the fraction go: .123456700 becomes .1234567. In
  // batch[1] the whole fraction is zero and disappears, and +00:00 is written as Z.
  EXPECT_EQ(batch[0].UpdatedAt, "2024-05-01T10:00:00.1234567+08:00");
  EXPECT_EQ(batch[0].CreatedAt, "");  // filled from updated_at only when the row is inserted
  EXPECT_EQ(batch[1].Meta, "null");
  EXPECT_EQ(batch[1].UpdatedAt, "2024-05-01T02:00:00Z");
  EXPECT_EQ(batch[2].Meta, "[]");
  EXPECT_FALSE(batch[2].UpdatedAt.empty());  // the batch's local time
  // The exact text depends on the clock and the machine's zone, so the test asks only that it can
  // be parsed.
  EXPECT_TRUE(ParseRFC3339(batch[2].UpdatedAt));
  EXPECT_EQ(batch[3].CreatedAt, "2024-01-01T00:00:00Z");
}

TEST(DataModelsTest, TimeOrderAndStamps) {
  // 10:00 at +08:00 is 02:00 UTC, so these are equal as instants although their texts differ. The
  // next line adds half a second to the first and makes it the later one.
  EXPECT_EQ(CompareUpdatedAt("2024-05-01T10:00:00+08:00", "2024-05-01T02:00:00Z"), 0);
  EXPECT_EQ(CompareUpdatedAt("2024-05-01T10:00:00.5+08:00", "2024-05-01T02:00:00Z"), 1);
  EXPECT_EQ(CompareUpdatedAt("b", "a"), 1);  // texts when either does not parse
  auto t = ParseRFC3339("2024-05-01T10:00:00+08:00").value();
  // The stamp is in UTC with nine fraction digits even when they are zero. This fixed width makes
  // text order the same as time order.
  EXPECT_EQ(V2Stamp(t.instant), "2024-05-01T02:00:00.000000000Z");
  // Blank input returns the fallback untouched, without checking that it is a time.
  EXPECT_EQ(NormalizeTime("  ", "fallback").value(), "fallback");
}

// A receipt's stored result read back: what decodes is replayed, what does not is replaced, so a
// wrong type anywhere must fail rather than replay a half-read result.
TEST(DataModelsTest, ReceiptResultReader) {
  struct Case {
    const char* json;
    bool ok;
    std::map<std::string, int64_t> revs;
  };
  // Absent and null members read as empty and unknown ones are ignored, but a wrong type fails the
  // whole read. 9223372036854775807 is the largest int64_t and passes; one more must fail rather
  // than wrap or round.
  const Case cases[] = {
      {R"({"applied":1,"skipped":0,"conflicts":0,"server_rev":{"a":3,"b":0},"conflict_detail":[]})", true,
       {{"a", 3}, {"b", 0}}},
      {R"({"applied":1})", true, {}},
      {R"({"applied":1,"server_rev":null,"conflict_detail":null})", true, {}},
      {R"({"applied":1,"server_rev":{},"extra":"x"})", true, {}},
      {R"({"server_rev":{"a":9223372036854775807}})", true, {{"a", INT64_MAX}}},
      {R"({"server_rev":[]})", false, {}},
      {R"({"server_rev":"a"})", false, {}},
      {R"({"server_rev":{"a":"3"}})", false, {}},
      {R"({"server_rev":{"a":1.5}})", false, {}},
      {R"({"server_rev":{"a":9223372036854775808}})", false, {}},
      {R"({"applied":"1"})", false, {}},
      {R"({"conflict_detail":[{"local_id":"a","client_rev":"2"}]})", false, {}},
      {R"([])", false, {}},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.json);
    PushResult r;
    // The target starts with an old entry to show that reading replaces the map and doesn't merge
    // into it: {"applied":1} must leave it empty.
    r.ServerRev = {{"stale", 1}};
    const Status st = FromJson(json::Parse(c.json).value(), &r);
    EXPECT_EQ(st.has_value(), c.ok) << (st ? "" : st.error().Text());
    if (c.ok) {
      EXPECT_EQ(r.ServerRev, c.revs);
    }
  }
  // What a push stores reads back equal.
  PushResult full;
  full.Applied = 2;
  full.Skipped = 1;
  full.Conflicts = 1;
  // The keys are given out of order on purpose. The stored text sorts them by bytes, so "n:2"
  // comes before "笔记-1".
  full.ServerRev = {{"笔记-1", 4}, {"n:2", 0}};
  full.ConflictDetails = {{"笔记-1", 3, 4, "updated_at 与 rev 相同但内容不同"}};
  PushResult back;
  ASSERT_TRUE(FromJson(json::Parse(json::Dump(ToJson(full))).value(), &back));
  EXPECT_EQ(back, full);
  // Its stored text, byte for byte (receipts written by earlier runs are read back by this one).
  EXPECT_EQ(json::Dump(ToJson(full)),
            R"({"applied":2,"skipped":1,"conflicts":1,"server_rev":{"n:2":0,"笔记-1":4},"conflict_detail":[)"
            R"({"local_id":"笔记-1","client_rev":3,"server_rev":4,"reason":"updated_at 与 rev 相同但内容不同"}]})");
  ConflictDetail detail;
  ASSERT_TRUE(FromJson(json::Parse(R"({"local_id":"x","client_rev":2,"server_rev":5,"reason":"r","more":1})").value(),
                       &detail));
  EXPECT_EQ(detail, (ConflictDetail{"x", 2, 5, "r"}));
  EXPECT_FALSE(FromJson(json::Parse(R"({"reason":7})").value(), &detail));
}

// A link's meta is read as a record of three optional texts; meta that does not read so has none
// of them, so the link gets no search item.
TEST(DataModelsTest, LinkMetaReader) {
  struct Case {
    const char* meta;
    const char* payload;  // nullptr: no item
    const char* icon;
  };
  // The favicon wins, and an absent, empty or null one gives way to the icon. A wrong type in any
  // of the three fields discards them all, so "icon":5 costs the link its item even though its url
  // is good; other members such as "tags" may have any type.
  const Case cases[] = {
      {R"({"url":" https://a.example ","favicon":"f.ico","icon":"i.png"})", "https://a.example", "f.ico"},
      {R"({"url":"https://a.example","icon":"i.png"})", "https://a.example", "i.png"},
      {R"({"url":"https://a.example","favicon":"","icon":"i.png"})", "https://a.example", "i.png"},
      {R"({"url":"https://a.example","favicon":null,"tags":[1,2],"n":{"x":1}})", "https://a.example", ""},
      {R"({"url":"https://a.example","icon":5})", nullptr, ""},
      {R"({"url":["https://a.example"]})", nullptr, ""},
      {R"({"url":null,"icon":"i.png"})", nullptr, ""},
      {R"({"url":"   "})", nullptr, ""},
      {"null", nullptr, ""},
      {"[]", nullptr, ""},
      {"{", nullptr, ""},
      {"", nullptr, ""},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.meta);
    Record r;
    r.LocalID = "l1";
    r.Op = "upsert";
    r.Meta = c.meta;
    auto item = SearchItemForRecord("p1", "link", r);
    ASSERT_EQ(item.has_value(), c.payload != nullptr);
    if (!item) continue;
    EXPECT_EQ(item->Payload, c.payload);
    // The record has no title, so the item takes the trimmed URL as its title.
    EXPECT_EQ(item->Title, c.payload);
    EXPECT_EQ(item->Icon, c.icon);
  }
}

}  // namespace
}  // namespace pelora::plugin_services
