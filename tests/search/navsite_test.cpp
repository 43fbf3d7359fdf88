/*
 * Checks the store of navigation sites that are pushed in by groups, kept in memory and saved as
 * one JSON snapshot. A push is normalised and checked, written to a temporary file and moved over
 * the snapshot; memory and the change callback follow only when that has worked. Load reads the
 * snapshot back in a new store and sets damaged files aside, and Search scores the sites held in
 * memory. The fixture's stores share one file, one clock and one change counter, so tests can open
 * a second store on what the first has written.
 */
#include <gtest/gtest.h>
#include <sys/stat.h>

#include <filesystem>
#include <memory>
#include <string>
#include <type_traits>
#include <utility>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/clock.h"
#include "search/navsite/nav_site_store.h"
#include "support/temp_dir.h"

namespace pelora {
namespace {

namespace fs = std::filesystem;
using foundation::NavSiteGroup;
using foundation::SearchItem;
using search::NavSiteStore;

// The kernel hands one store to the search service and to the plugin host.
static_assert(std::is_convertible_v<std::shared_ptr<NavSiteStore>, std::shared_ptr<search::NavSiteSearcher>>);
static_assert(std::is_convertible_v<std::shared_ptr<NavSiteStore>, std::shared_ptr<search::NavSiteSink>>);

// Sets just the three fields that the tests vary; the others keep their defaults, and
// normalisation has to fill in type, provider, action and score.
SearchItem Site(std::string payload, std::string title = "", std::string subtitle = "") {
  SearchItem s;
  s.Payload = std::move(payload);
  s.Title = std::move(title);
  s.Subtitle = std::move(subtitle);
  return s;
}

NavSiteGroup Group(int64_t id, std::string name, std::vector<SearchItem> sites) {
  return NavSiteGroup{id, std::move(name), std::move(sites)};
}

// Every link differs by its number, and the tag separates one batch from another. Without that,
// deduplication would shrink the lists and the tests of the 20000 limit would miss their mark.
std::vector<SearchItem> ManySites(int n, std::string_view tag) {
  std::vector<SearchItem> out;
  out.reserve(static_cast<size_t>(n));
  for (int i = 0; i < n; ++i) out.push_back(Site(fmt::format("https://{}.example.com/{}", tag, i)));
  return out;
}

// Gives each test its own folder. The "data" folder is not created here, so the first successful
// push also shows that the store makes it.
class NavSiteTest : public ::testing::Test {
 protected:
  // This is 2024-01-02 03:04:05.500 UTC. The half second is there to show how fractions are
  // written.
  NavSiteTest() : clock_(WallTime(std::chrono::milliseconds(1704164645500))) {}

  void SetUp() override {
    logger_ = foundation::Logger::NewLoggerWithDir((tmp_ / "logs").string(), clock_);
    store_ = newStore();
  }

  std::shared_ptr<NavSiteStore> newStore() {
    auto s = NavSiteStore::NewNavSiteStore(file_.string(), logger_, &clock_);
    // All stores made here raise the same counter, so changes_ is the total over them.
    s->SetOnChange([this] { ++changes_; });
    return s;
  }

  // Joins the log files in whatever order the directory yields them, so tests may search the text
  // for a line but not rely on the order of lines from different files.
  std::string logs() {
    std::string all;
    for (const auto& e : fs::directory_iterator(tmp_ / "logs")) all += testing::ReadFile(e.path());
    return all;
  }

  std::vector<std::string> titles(const std::vector<SearchItem>& items) {
    std::vector<std::string> out;
    for (const auto& i : items) out.push_back(i.Title);
    return out;
  }

  // Members are built in the order of declaration: file_ is derived from tmp_, so tmp_ has to come
  // first.
  testing::TempDir tmp_;
  fs::path file_ = tmp_ / "data" / "nav_sites.json";
  ManualClock clock_;
  std::shared_ptr<foundation::Logger> logger_;
  std::shared_ptr<NavSiteStore> store_;
  int changes_ = 0;
};

TEST(NavSiteNormalizeTest, SitesAreRebuiltTrimmedCutAndDeduplicated) {
  // Every field is filled with something foreign. Type, provider, action and score must be
  // overwritten with fixed values, the preview path must be dropped, and the link, subtitle and
  // icon are kept but trimmed.
  SearchItem rich = Site("  https://Example.com/a \t", "", " sub ");
  rich.Type = "note";
  rich.Provider = "other";
  rich.Action = "run";
  rich.Icon = " icon.png ";
  rich.PreviewPath = "C:\\x";
  rich.Score = 7;
  const std::string long_title(3000, 'x');
  // The part before the filler is 14 characters but 16 bytes long. A cut at 2048 characters
  // therefore keeps 2034 of the "y" and yields 2050 bytes.
  const std::string han_link = "https://例.com/" + std::string(3000, 'y');
  auto out = search::NormalizeNavSites({rich, Site(""), Site("   "), Site("HTTPS://example.COM/A", "dup"),
                                         Site("https://b.com", long_title), Site(han_link)});
  ASSERT_EQ(out.size(), 3u);
  SearchItem want;
  want.Type = "url";
  want.Provider = "nav";
  want.Title = "https://Example.com/a";  // no title: the link
  want.Subtitle = "sub";
  want.Icon = "icon.png";
  want.Action = "open_url";
  want.Payload = "https://Example.com/a";
  want.Score = 1;
  EXPECT_EQ(out[0], want);
  EXPECT_EQ(out[1].Title, std::string(2048, 'x'));
  // Cut by characters, not bytes: "例" is one character of three bytes.
  EXPECT_EQ(out[2].Payload, han_link.substr(0, 2048 + 2));
}

TEST_F(NavSiteTest, ReplaceWritesAnOwnerOnlySnapshotWithOneBlankIndent) {
  // The third group has no sites and must vanish from the snapshot, while the second has no name
  // and must get the default one.
  auto n = store_->ReplaceNavSites("all", 0, {Group(1, " 工具 ", {Site("https://github.com", "GitHub")}),
                                              Group(2, "", {Site("https://a.com")}), Group(3, "empty", {})});
  ASSERT_TRUE(n) << n.error().Text();
  EXPECT_EQ(*n, 2);
  EXPECT_EQ(store_->Count(), 2);
  EXPECT_EQ(changes_, 1);
  // The temporary file has been renamed to the snapshot, so none may be left.
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));

  struct stat st {};
  ASSERT_EQ(::stat(file_.c_str(), &st), 0);
  EXPECT_EQ(st.st_mode & 0777, 0600u);

  const std::string text = testing::ReadFile(file_);
  // Compared as raw text, because parsing would hide the order of the keys and the indent.
  EXPECT_TRUE(text.starts_with("{\n \"version\": 1,\n \"plugin\": \"nav\",\n \"updated_at\": \"")) << text;
  EXPECT_NE(text.find("\n \"categories\": [\n  {\n   \"id\": 1,\n   \"name\": \"工具\",\n"), std::string::npos) << text;
  const auto j = nlohmann::json::parse(text);
  ASSERT_EQ(j["categories"].size(), 2u);
  EXPECT_EQ(j["categories"][1]["name"], "未分类");
  // The comparison is exact, so it also proves that empty fields such as the subtitle and the icon
  // are left out of the file.
  EXPECT_EQ(j["categories"][0]["sites"][0],
            nlohmann::json::parse(R"({"type":"url","provider":"nav","title":"GitHub","action":"open_url",)"
                                  R"("payload":"https://github.com","score":1})"));
  // Times carry their fraction without trailing zeros and the local offset.
  const std::string at = j["updated_at"];
  // The first 16 characters run up to the minutes, as in "2024-01-02T03:04". Just the seconds are
  // compared, since the hour and even the minutes depend on the local time zone of the machine.
  EXPECT_EQ(at.substr(16, 5), ":05.5");
  EXPECT_TRUE(at[21] == 'Z' || at[21] == '+' || at[21] == '-') << at;
  // A full replacement stamps each category with the time of the snapshot.
  EXPECT_EQ(j["categories"][0]["updated_at"], at);
  EXPECT_NE(logs().find("[NavSiteStore] Snapshot replaced: scope=all category=0 groups=2 sites=2"), std::string::npos);
}

TEST_F(NavSiteTest, EmptyOrOversizedPushFailsAndKeepsThePreviousSnapshot) {
  // Gives the store a state that the refused pushes below could destroy.
  ASSERT_TRUE(store_->ReplaceNavSites("", 0, {Group(1, "a", {Site("https://a.com")})}));
  const std::string before = testing::ReadFile(file_);
  struct Case {
    std::vector<NavSiteGroup> groups;
    std::string error;
  } cases[] = {
      {{}, "站点快照为空"},
      {{Group(1, "a", {Site(""), Site("  ")})}, "站点快照为空"},
      {{Group(1, "a", ManySites(20000, "x")), Group(2, "b", ManySites(1, "y"))}, "站点数量超过上限 20000"},
  };
  for (const auto& c : cases) {
    auto n = store_->ReplaceNavSites("", 0, c.groups);
    ASSERT_FALSE(n);
    EXPECT_EQ(n.error().Text(), c.error);
  }
  EXPECT_EQ(store_->Count(), 1);
  // A refused push must not touch the file at all; even a rewrite of the same sites would change
  // its timestamps.
  EXPECT_EQ(testing::ReadFile(file_), before);
  EXPECT_EQ(changes_, 1);
  // Exactly 20000 is taken.
  auto n = store_->ReplaceNavSites("", 0, {Group(1, "a", ManySites(20000, "x"))});
  ASSERT_TRUE(n);
  EXPECT_EQ(*n, 20000);
}

TEST_F(NavSiteTest, DuplicateLinksAcrossCategoriesAreFoundOnce) {
  auto n = store_->ReplaceNavSites("", 0,
                                   {Group(1, "first", {Site("https://Git.com", "Git one"), Site("https://git.com", "x")}),
                                    Group(2, "second", {Site("https://GIT.com", "Git two"), Site("https://b.com")})});
  ASSERT_TRUE(n);
  // Links are counted once over all categories, regardless of case: git.com and b.com make 2,
  // although the categories hold 1 + 2 = 3 entries.
  EXPECT_EQ(*n, 2);
  auto cats = store_->Categories();
  ASSERT_EQ(cats.size(), 2u);
  EXPECT_EQ(cats[0].Sites.size(), 1u);
  EXPECT_EQ(cats[1].Sites.size(), 2u) << "stored in both categories";
  // The entry of the earlier category wins. A limit of 0 means no limit.
  EXPECT_EQ(titles(store_->Search("git", 0)), std::vector<std::string>{"Git one"});
}

TEST_F(NavSiteTest, CategoryScopeReplacesAppendsOrRefuses) {
  ASSERT_TRUE(store_->ReplaceNavSites("all", 0,
                                      {Group(1, "one", {Site("https://1.com")}), Group(7, "seven", {Site("https://7.com")}),
                                       Group(9, "nine", {Site("https://9.com")})}));
  const std::string first_time = store_->Categories()[0].UpdatedAt;
  // Moves time on so that a category stamped by the next push can be told from those left alone.
  clock_.Advance(std::chrono::seconds(61));

  // One group of another id stands for category 7, in place.
  auto n = store_->ReplaceNavSites(" category ", 7, {Group(3, "new seven", {Site("https://7b.com"), Site("https://7c.com")})});
  ASSERT_TRUE(n) << n.error().Text();
  // The result counts the whole store, not just the push: 1 + 2 + 1 = 4 sites.
  EXPECT_EQ(*n, 4);
  auto cats = store_->Categories();
  ASSERT_EQ(cats.size(), 3u);
  EXPECT_EQ(cats[1].ID, 7);
  EXPECT_EQ(cats[1].Name, "new seven");
  EXPECT_EQ(cats[1].Sites.size(), 2u);
  EXPECT_NE(cats[1].UpdatedAt, first_time);
  EXPECT_EQ(cats[0].UpdatedAt, first_time) << "other categories keep their time";

  // Of several groups, the one with the id is taken.
  ASSERT_TRUE(store_->ReplaceNavSites("category", 9, {Group(8, "x", {Site("https://x.com")}), Group(9, "nine!", {Site("https://9b.com")})}));
  EXPECT_EQ(store_->Categories()[2].Name, "nine!");

  // An unknown category is appended.
  ASSERT_TRUE(store_->ReplaceNavSites("category", 12, {Group(0, "twelve", {Site("https://12.com")})}));
  cats = store_->Categories();
  ASSERT_EQ(cats.size(), 4u);
  EXPECT_EQ(cats[3].ID, 12);

  // Several groups, none with the id: refused, nothing changed.
  const int before = changes_;
  auto bad = store_->ReplaceNavSites("category", 7, {Group(3, "a", {Site("https://a.com")}), Group(4, "b", {Site("https://b.com")})});
  ASSERT_FALSE(bad);
  EXPECT_EQ(bad.error().Text(), "推送数据与目标分类不匹配");
  EXPECT_EQ(changes_, before);
  // The list fetched before the refused push must equal the current one, times included.
  EXPECT_EQ(store_->Categories(), cats);

  // Any other scope, or an id of 0, replaces everything.
  ASSERT_TRUE(store_->ReplaceNavSites("category", 0, {Group(5, "only", {Site("https://only.com")})}));
  EXPECT_EQ(store_->Categories().size(), 1u);
}

TEST_F(NavSiteTest, SearchScoresTermsByWhereTheyMatch) {
  ASSERT_TRUE(store_->ReplaceNavSites(
      "", 0,
      {Group(1, "dev",
             {Site("https://github.com", "GitHub"), Site("https://gitlab.com", "GitLab"), Site("https://git-scm.com", "git"),
              Site("https://x.com/git", "Docs"), Site("https://y.com", "Notes", "my git notes"),
              Site("https://z.com", "Legit tools"), Site("https://hub.docker.com", "Docker Hub")})}));
  struct Case {
    std::string query;
    std::vector<std::pair<std::string, double>> want;  // title, score
  } cases[] = {
      {"git", {{"git", 1.0}, {"GitHub", 0.9}, {"GitLab", 0.9}, {"Legit tools", 0.8}, {"Docs", 0.6}, {"Notes", 0.4}}},
      {"  GIT   Hub ", {{"GitHub", 0.85}}},
      {"docker hub", {{"Docker Hub", 0.85}}},
      {"nothing", {}},
      {"   ", {}},
  };
  for (const auto& c : cases) {
    auto got = store_->Search(c.query, 0);
    std::vector<std::pair<std::string, double>> have;
    for (const auto& i : got) have.emplace_back(i.Title, i.Score);
    EXPECT_EQ(have, c.want) << c.query;
  }
  // The limit is applied after sorting: "git" was stored third but comes first here.
  EXPECT_EQ(titles(store_->Search("git", 2)), (std::vector<std::string>{"git", "GitHub"}));
  auto copy = store_->Search("github", 1);
  ASSERT_EQ(copy.size(), 1u);
  EXPECT_EQ(copy[0].Type, "url");
  EXPECT_EQ(copy[0].Action, "open_url");
  EXPECT_EQ(store_->Search("github", 1)[0].Score, 1.0) << "the stored site keeps its own score";
}

TEST_F(NavSiteTest, LoadReadsBackAndCapsAtTwentyThousand) {
  ASSERT_TRUE(store_->ReplaceNavSites("", 0, {Group(4, "a", {Site("https://a.com", "A")}), Group(5, "b", {Site("https://b.com")})}));
  auto again = newStore();
  again->Load();
  // Compares ids, names, sites and times, so nothing may be lost or reformatted between writing
  // and loading.
  EXPECT_EQ(again->Categories(), store_->Categories());
  EXPECT_EQ(again->Count(), 2);

  // 25000 stored sites in three categories: 20000 load, the second category cut to the room left.
  nlohmann::ordered_json snap = {{"version", 1}, {"plugin", "nav"}, {"updated_at", "2024-01-02T03:04:05.120+08:00"}};
  nlohmann::ordered_json cats = nlohmann::ordered_json::array();
  // The first category takes 15000 of the 20000 places, the second gets the remaining 5000 of its
  // 8000, and the third finds no room and is left out altogether.
  int sizes[] = {15000, 8000, 2000};
  for (int c = 0; c < 3; ++c) {
    nlohmann::ordered_json sites = nlohmann::ordered_json::array();
    for (int i = 0; i < sizes[c]; ++i) sites.push_back({{"payload", fmt::format("https://{}.com/{}", c, i)}});
    cats.push_back({{"id", c + 1}, {"name", fmt::format("c{}", c)}, {"updated_at", "2024-01-02T03:04:05.120+08:00"},
                    {"sites", sites}});
  }
  snap["categories"] = cats;
  testing::WriteFile(file_, snap.dump());
  auto big = newStore();
  big->Load();
  EXPECT_EQ(big->Count(), 20000);
  auto loaded = big->Categories();
  ASSERT_EQ(loaded.size(), 2u);
  EXPECT_EQ(loaded[1].Sites.size(), 5000u);
  // The time is parsed and written anew: the fraction .120 loses its trailing zero, but the stored
  // offset stays as it was.
  EXPECT_EQ(loaded[0].UpdatedAt, "2024-01-02T03:04:05.12+08:00");
  EXPECT_NE(logs().find(fmt::format("[NavSiteStore] Loaded 20000 pushed sites (2 categories) from {}", file_.string())),
            std::string::npos);

  // A missing file leaves the store empty without a word; one that cannot be read is logged and left alone.
  fs::remove(file_);
  auto none = newStore();
  none->Load();
  EXPECT_EQ(none->Count(), 0);
  EXPECT_EQ(logs().find("Read snapshot failed"), std::string::npos);
  // A folder under the snapshot's name exists but cannot be read as a file. That is a read error,
  // not damaged content, so it is not moved aside.
  fs::create_directories(file_);
  none->Load();
  EXPECT_EQ(none->Count(), 0);
  EXPECT_TRUE(fs::is_directory(file_));
  EXPECT_NE(logs().find(fmt::format("[NavSiteStore] Read snapshot failed: read {}: is a directory", file_.string())),
            std::string::npos);
}

TEST_F(NavSiteTest, DamagedSnapshotIsIgnoredButKeptAside) {
  // Four kinds of damage: text that breaks off, an id that is a string, a time that cannot be
  // parsed, and valid JSON that is an array instead of an object.
  for (const char* damaged : {"{\"categories\": [", "{\"categories\": [{\"id\": \"7\"}]}",
                              "{\"categories\": [{\"updated_at\": \"yesterday\"}]}", "[1,2]"}) {
    testing::WriteFile(file_, damaged);
    auto s = newStore();
    s->Load();
    EXPECT_EQ(s->Count(), 0) << damaged;
    // The damaged file must be gone from its old name, so that a later push cannot overwrite it.
    EXPECT_FALSE(fs::exists(file_)) << damaged;
    // Sets the files aside at different times, so that the count of four below does not depend on
    // two being moved in the same second.
    clock_.Advance(std::chrono::seconds(1));
  }
  EXPECT_NE(logs().find(fmt::format("[NavSiteStore] Corrupted snapshot {}: ", file_.string())), std::string::npos);
  EXPECT_NE(logs().find("(ignored)"), std::string::npos);

  std::vector<std::string> aside;
  for (const auto& e : fs::directory_iterator(file_.parent_path())) aside.push_back(testing::ReadFile(e.path()));
  ASSERT_EQ(aside.size(), 4u);
  EXPECT_NE(std::find(aside.begin(), aside.end(), "{\"categories\": ["), aside.end()) << "the damaged bytes survive";

  // A push after that writes a fresh file beside the damaged ones.
  auto s = newStore();
  ASSERT_TRUE(s->ReplaceNavSites("", 0, {Group(1, "a", {Site("https://a.com")})}));
  // Four damaged files and the new snapshot.
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 5);

  // Only the five newest damaged files are kept.
  for (int i = 0; i < 3; ++i) {
    // The first round overwrites the good snapshot, so no valid file is left after the loop. With
    // 4 + 3 = 7 files set aside and the two oldest removed, the folder holds 5 again, this time
    // all of them damaged ones.
    testing::WriteFile(file_, "broken");
    clock_.Advance(std::chrono::seconds(1));
    newStore()->Load();
  }
  EXPECT_EQ(std::distance(fs::directory_iterator(file_.parent_path()), fs::directory_iterator()), 5);
}

TEST_F(NavSiteTest, WriteFailuresLeaveMemoryAndFileAsTheyWere) {
  // The data folder cannot be made: a file stands where it should be.
  testing::WriteFile(tmp_ / "blocked", "x");
  // Built directly, since newStore would use the fixture's usual path.
  auto blocked = NavSiteStore::NewNavSiteStore((tmp_ / "blocked" / "nav_sites.json").string(), logger_, &clock_);
  auto n = blocked->ReplaceNavSites("", 0, {Group(1, "a", {Site("https://a.com")})});
  ASSERT_FALSE(n);
  EXPECT_TRUE(n.error().Text().starts_with("创建数据目录失败: mkdir ")) << n.error().Text();
  EXPECT_EQ(blocked->Count(), 0);

  // The snapshot's name is taken by a folder: the move fails and the temporary file goes.
  fs::create_directories(file_ / "occupied");
  auto st = store_->ReplaceNavSites("", 0, {Group(1, "a", {Site("https://a.com")})});
  ASSERT_FALSE(st);
  EXPECT_TRUE(st.error().Text().starts_with("替换快照失败: rename ")) << st.error().Text();
  EXPECT_FALSE(fs::exists(file_.string() + ".tmp"));
  // Memory must not run ahead of the disk: the sites become visible only once the file is in
  // place.
  EXPECT_EQ(store_->Count(), 0);
  EXPECT_EQ(changes_, 0);

  // A leftover temporary file of wider permissions is narrowed.
  fs::remove_all(file_);
  testing::WriteFile(file_.string() + ".tmp", "old");
  // Mode 0744. A rename keeps the mode of the file it moves, so the permissions must be narrowed
  // on the temporary file for the snapshot to end up as 0600.
  fs::permissions(file_.string() + ".tmp", fs::perms::owner_all | fs::perms::group_read | fs::perms::others_read);
  ASSERT_TRUE(store_->ReplaceNavSites("", 0, {Group(1, "a", {Site("https://a.com")})}));
  struct stat sb {};
  ASSERT_EQ(::stat(file_.c_str(), &sb), 0);
  EXPECT_EQ(sb.st_mode & 0777, 0600u);
}

}  // namespace
}  // namespace pelora
