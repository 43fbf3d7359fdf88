// The store's cards from the market's plugin list, the variant rules and the variant conflict of an
// install, over the real registry.
#include <algorithm>

#include "foundation/errors/codes.h"
#include "plugin/plugin.h"
#include "store_fixture.h"

namespace pelora::market {
namespace {

using namespace testing;

// `extra` is merged last, so it can replace a default such as "variant" as well as add a field
// such as "current_price".
json Row(int64_t id, const std::string& name, json extra = json::object()) {
  json r = {{"id", id}, {"name", name}, {"description", "d"}, {"author", "a"}, {"category_name", "工具效率"},
            {"icon", ""}, {"latestVersion", "2.0.0"}, {"variant", "full"}};
  r.update(extra);
  return r;
}

// The total is 0 whatever the number of rows, so a test that gets its cards also shows that they
// come from the rows and not from the total.
json ListRoute(json rows) {
  return {{"path", "/api/plugins"}, {"body_json", Envelope({{"list", std::move(rows)}, {"total", 0}})}};
}

class CatalogTest : public StoreFixture {};

// Case and surrounding blanks are ignored for "lite", and an empty or unknown value falls back to
// "full".
TEST(VariantTest, NormalisationAndLabels) {
  for (const char* lite : {" LITE ", "Lite", "lite"}) EXPECT_EQ(normalizeVariant(lite), "lite") << lite;
  for (const char* full : {"Full", "", "beta"}) EXPECT_EQ(normalizeVariant(full), "full") << full;
  EXPECT_EQ(variantLabel("lite"), "轻量版");
  EXPECT_EQ(variantLabel("full"), "全量版");
}

// The base and a relative path are joined by exactly one slash, however many the base ends with.
// An absolute address passes unchanged, an empty base leaves the path alone, and an empty asset
// stays empty instead of becoming the base.
TEST(AssetURLTest, Resolution) {
  struct Case {
    const char* base;
    const char* asset;
    const char* want;
  };
  const Case cases[] = {
      {"https://m.example/", "/icons/a.png", "https://m.example/icons/a.png"},
      {"https://m.example//", "icons/a.png", "https://m.example/icons/a.png"},
      {"https://m.example", "https://cdn.example/a.png", "https://cdn.example/a.png"},
      {"", "icons/a.png", "icons/a.png"},
      {"https://m.example", "", ""},
  };
  for (const auto& c : cases) EXPECT_EQ(resolveAssetURL(c.base, c.asset), c.want) << c.base << " " << c.asset;
}

TEST_F(CatalogTest, CardsTellIconsVariantsAndWhatIsInstalled) {
  // Start reads this when it configures the manager, so it must be set before that call.
  url_suffix_ = "/";  // configured with a trailing "/"
  json rows = json::array({
      Row(11, "Brain", {{"category_name", "AI/检索"}}),
      Row(12, "Notes", {{"category_name", "AI / 检索"}, {"variant", "lite"}, {"variant_name", ""}}),
      Row(13, "Icons", {{"icon", "/static/i.png"}, {"current_price", "9.9"}, {"is_hot", 1}}),
      Row(14, "Remote", {{"icon", "https://cdn.example/i.png"}}),
      Row(15, "墨渊阁", {{"variant", "lite"}}),
      Row(16, "云舟手札", {{"variant_name", "全能版"}}),
      Row(12, "Notes", {{"variant", "full"}}),
  });
  auto& store = Start({ListRoute(rows)}, {});
  Installed(Rec("12", "Notes", "1.5.0", "lite"));
  Installed(Rec("vector", "墨渊阁", "0.3.43"));
  Installed(Rec("notes", "笔记", "3.0.0"));

  auto cards = store.GetStoreCatalog();
  ASSERT_EQ(cards.size(), 7u);
  const std::string base = market_server_->url();
  // The category is compared as written: "AI/检索" has its own icon, while the same words with
  // blanks around the slash, on the next card, get the default one.
  EXPECT_EQ(cards[0].Icon, "🧠");
  EXPECT_EQ(cards[0].IconURL, "");
  EXPECT_EQ(cards[1].Icon, "📦");
  EXPECT_EQ(cards[2].Icon, "/static/i.png");
  // The configured address ends with a slash and the icon path begins with one, yet only one
  // remains between them.
  EXPECT_EQ(cards[2].IconURL, base + "/static/i.png");
  // The market sent the price as a string and the hot flag as a number, and both are converted.
  EXPECT_DOUBLE_EQ(cards[2].Price, 9.9);
  EXPECT_TRUE(cards[2].IsHot);
  EXPECT_EQ(cards[3].IconURL, "https://cdn.example/i.png");
  // 12 installed as lite: the lite card is installed with the installed version; the full one is not.
  EXPECT_TRUE(cards[1].Installed);
  EXPECT_EQ(cards[1].Version, "1.5.0");
  EXPECT_EQ(cards[1].LatestVersion, "2.0.0");
  // The row's variant_name is empty, so the label of the variant is used. Card 5 further down has
  // a name of its own and keeps it.
  EXPECT_EQ(cards[1].VariantName, "轻量版");
  EXPECT_FALSE(cards[6].Installed);
  EXPECT_EQ(cards[6].InstalledVariant, "lite");
  // A card that is not installed in its own variant shows the market's version, not the 1.5.0 of
  // the lite one.
  EXPECT_EQ(cards[6].Version, "2.0.0");
  // Recognised by the built-in catalogue's name, and by the legacy display name.
  EXPECT_EQ(cards[4].InstalledVariant, "full");
  // The record names no variant and counts as full, while the card is the lite one: the plugin is
  // recognised but this card is not installed.
  EXPECT_FALSE(cards[4].Installed);
  EXPECT_TRUE(cards[5].Installed);
  EXPECT_EQ(cards[5].Version, "3.0.0");
  EXPECT_EQ(cards[5].VariantName, "全能版");
  EXPECT_TRUE(cards[0].IsCloud);
  EXPECT_EQ(cards[0].ID, "11");

  const auto j = ToJson(cards[6]);
  // Empty or unset fields such as the icon address, the price and the hot flag are left out of the
  // JSON, while "installed" is written even when false.
  EXPECT_EQ(j.dump(),
            R"({"id":"12","name":"Notes","version":"2.0.0","latest_version":"2.0.0","description":"d","author":"a",)"
            R"("category":"工具效率","icon":"🔧","size_mb":0,"is_builtin":false,"installed":false,"is_cloud":true,)"
            R"("variant":"full","variant_name":"全量版","installed_variant":"lite"})");
}

TEST_F(CatalogTest, InstallingTheOtherVariantIsRefusedWithBothLabels) {
  auto& store = Start({Detail("12", "Notes")}, {});
  Installed(Rec("12", "Notes", "1.5.0", "lite"));
  auto st = store.InstallFromStore("12", "full");
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "本地已安装该插件的轻量版，请先卸载当前版本后再安装全量版");
  EXPECT_TRUE(foundation::IsUserFacing(st.error()));
  // The conflict is found before any package is requested from the market.
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(CatalogTest, AFailedDetailFetchStillRunsThePipeline) {
  // No detail route: the pre-install fetch fails, and so does the download's own detail fetch.
  auto& store = Start({}, {});
  auto st = store.InstallFromStore("12", "lite");
  ASSERT_FALSE(st);
  EXPECT_EQ(foundation::GetCode(st.error()), 10107);
  EXPECT_NE(Log().find("[Plugin] Pre-install info fetch failed for 12 (variant=lite)"), std::string::npos);
  // The second message shows that the failed fetch was only logged and the install went on to the
  // pipeline, whose own failure gives the code above.
  EXPECT_NE(Log().find("[Marketplace] Starting install: plugin=12"), std::string::npos);
}

// A registry row without a descriptive record, which only a plugin registered by hand has.
class BarePlugin final : public plugin::Plugin {
 public:
  explicit BarePlugin(std::string id) : id_(std::move(id)) {}
  std::string Author() const override { return ""; }
  std::string Category() const override { return ""; }
  std::vector<std::string> Dependencies() const override { return {}; }
  std::string Description() const override { return ""; }
  std::string ID() const override { return id_; }
  Status Init(std::shared_ptr<plugin::PluginContext>, const plugin::ConfigMap&) override { return Ok(); }
  // The name equals the id, which lets the query "40" / "40" reach this row by either of them.
  std::string Name() const override { return id_; }
  void RegisterHooks(plugin::HookManager&) override {}
  Status Start() override { return Ok(); }
  Status Stop() override { return Ok(); }
  std::string Version() const override { return ""; }

 private:
  std::string id_;
};

// The catalogue lists the registry once and resolves every card from that list; the per-card
// lookups against the live registry (findInstalledEntry) are the reference it must equal.
TEST_F(CatalogTest, CardsResolvedFromOneListingEqualThePerCardLookups) {
  struct Query {
    const char* id;
    const char* name;
  };
  const Query queries[] = {
      {"12", "x"},      {"30", "Notes"},    {"99", "Notes"},  {"500", ""},       {"13", ""},
      {"99", "墨渊阁"}, {"99", "知识库"},   {"99", "云舟手札"}, {"99", "笔记"},  {"40", ""},
      {"40", "40"},     {"99", "星河画匣"}, {"99", ""},       {"100", "Q"},      {"99", "Nothing"},
      {"41", "Zeta"},   {"", "Alpha"},      {"vector", ""},   {"q", ""},         {"shared", "x"},
  };
  json rows = json::array();
  for (size_t i = 0; i < std::size(queries); ++i) {
    const std::string id = queries[i].id;
    // A market id is a number, so queries with an empty or textual id get no row. They are checked
    // only by the direct lookups below.
    if (id.empty() || id.find_first_not_of("0123456789") != std::string::npos) continue;
    // The variant alternates with the query's position so that some cards meet their installed
    // variant and others the opposite one.
    rows.push_back(Row(std::stoll(id), queries[i].name, {{"variant", i % 2 ? "lite" : "full"}}));
  }
  auto& store = Start({ListRoute(rows)}, {});
  Installed(Rec("12", "Notes", "1.5.0", "lite"));
  Installed(Rec("30", "Notes", "9.0.0", "full"));         // a later row of the same name
  Installed(Rec("zeta", "Zeta", "1.0.0", "full", "500"));  // first registered with internal id 500,
  Installed(Rec("alpha", "Alpha", "", "lite", "500"));     // but the lower id wins it
  Installed(Rec("13", "Thirteen", "1.3.0"));
  Installed(Rec("q", "Q", "0.1.0", "lite", "13"));          // an internal id that is another row's id
  Installed(Rec("77", "墨渊阁本地", "0.3.43", "LITE", "vector"));  // the built-in id as internal id
  Installed(Rec("kb9", "知识库", "1.0.0"));                 // the built-in name, its id not registered
  Installed(Rec("notes", "笔记", "3.0.0"));
  Installed(Rec("41", "", "1.0.0"));
  ASSERT_TRUE(host_->GetRegistry().Register(std::make_shared<BarePlugin>("40"), nullptr));

  // A snapshot of the registry, so it has to be taken after the last registration above.
  const InstalledPlugins listed(host_->GetRegistry().ListAll());
  for (const auto& q : queries) {
    SCOPED_TRACE(std::string(q.id) + " / " + q.name);
    const auto want = store.findInstalledEntry(q.id, q.name);
    const auto* got = listed.Find(q.id, q.name);
    // Finding nothing must agree too. Only when both sides found a plugin are the details
    // compared.
    ASSERT_EQ(got != nullptr, want.has_value());
    if (!want) continue;
    EXPECT_EQ(got->ID, want->Plugin->ID());
    ASSERT_EQ(got->HasInfo, want->Info != nullptr);
    if (want->Info) {
      EXPECT_EQ(got->Variant, want->Info->Get().Variant);
      EXPECT_EQ(got->Version, want->Info->Get().Version);
    }
  }
  // Spot checks that the table reaches the rules it is meant to.
  EXPECT_EQ(listed.Find("500", "")->ID, "alpha");
  // A plugin's own id goes before another's internal id: "q" carries 13 as its internal id but
  // loses to the plugin "13".
  EXPECT_EQ(listed.Find("13", "")->ID, "13");
  // Plugin 77 has a different display name. It is found because the name asked for leads to the
  // built-in id "vector", which is its internal id.
  EXPECT_EQ(listed.Find("99", "墨渊阁")->ID, "77");
  // Plugins 12 and 30 share this name, and no plugin has the id 99, so the name decides and 12 is
  // taken.
  EXPECT_EQ(listed.Find("99", "Notes")->ID, "12");
  EXPECT_EQ(listed.Find("99", "云舟手札")->ID, "notes");
  EXPECT_EQ(listed.Find("40", "40")->HasInfo, false);
  EXPECT_EQ(listed.Find("99", "星河画匣"), nullptr);

  // Whole cards: the catalogue against cards built from the per-card lookups.
  const auto cards = store.GetStoreCatalog();
  ASSERT_EQ(cards.size(), rows.size());
  for (size_t i = 0; i < cards.size(); ++i) {
    const auto& r = rows[i];
    // Starts from the card itself and recomputes only the four fields that depend on what is
    // installed, so a difference in the dump points to one of those.
    StoreItem want = cards[i];
    want.Installed = false;
    want.InstalledVariant.clear();
    want.Version = r["latestVersion"].get<std::string>();
    if (auto e = store.findInstalledEntry(std::to_string(r["id"].get<int64_t>()), r["name"].get<std::string>())) {
      // A plugin without a record, such as "40", counts as the full variant.
      want.InstalledVariant = e->Info ? normalizeVariant(e->Info->Get().Variant) : "full";
      want.Installed = want.InstalledVariant == normalizeVariant(r["variant"].get<std::string>());
      const std::string version = e->Info ? e->Info->Get().Version : "";
      // An unknown installed version leaves the market's in place. The card for 500 is lite and
      // resolves to "alpha", which is lite without a version, so it is installed and still shows
      // 2.0.0.
      if (want.Installed && !version.empty()) want.Version = version;
    }
    EXPECT_EQ(ToJson(cards[i]).dump(), ToJson(want).dump()) << i;
  }
  // Guards against an empty comparison: both an installed card and a card whose other variant is
  // installed must occur in the table.
  EXPECT_TRUE(std::any_of(cards.begin(), cards.end(), [](const StoreItem& c) { return c.Installed; }));
  EXPECT_TRUE(std::any_of(cards.begin(), cards.end(),
                          [](const StoreItem& c) { return !c.Installed && !c.InstalledVariant.empty(); }));
}

TEST_F(CatalogTest, AMarketThatIsDownOrNotConfiguredGivesAnEmptyList) {
  auto& store = Start({{{"path", "/api/plugins"}, {"status", 500}, {"body", "down"}}}, {});
  EXPECT_TRUE(store.GetStoreCatalog().empty());
  EXPECT_NE(Log().find("[Store] Failed to fetch cloud catalog: 获取插件列表失败: HTTP 500"), std::string::npos);
  // A second store without a market manager, sharing only the host and the logger with the first.
  PluginStore unconfigured(host_, nullptr, logger_);
  EXPECT_TRUE(unconfigured.GetStoreCatalog().empty());
}

}  // namespace
}  // namespace pelora::market
