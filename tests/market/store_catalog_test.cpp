// The store's cards from the market's plugin list, the variant rules and the variant conflict of an
// install, over the real registry.
#include "foundation/errors/codes.h"
#include "store_fixture.h"

namespace pelora::market {
namespace {

using namespace testing;

json Row(int64_t id, const std::string& name, json extra = json::object()) {
  json r = {{"id", id}, {"name", name}, {"description", "d"}, {"author", "a"}, {"category_name", "工具效率"},
            {"icon", ""}, {"latestVersion", "2.0.0"}, {"variant", "full"}};
  r.update(extra);
  return r;
}

json ListRoute(json rows) {
  return {{"path", "/api/plugins"}, {"body_json", Envelope({{"list", std::move(rows)}, {"total", 0}})}};
}

class CatalogTest : public StoreFixture {};

TEST(VariantTest, NormalisationAndLabels) {
  for (const char* lite : {" LITE ", "Lite", "lite"}) EXPECT_EQ(normalizeVariant(lite), "lite") << lite;
  for (const char* full : {"Full", "", "beta"}) EXPECT_EQ(normalizeVariant(full), "full") << full;
  EXPECT_EQ(variantLabel("lite"), "轻量版");
  EXPECT_EQ(variantLabel("full"), "全量版");
}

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
  EXPECT_EQ(cards[0].Icon, "🧠");
  EXPECT_EQ(cards[0].IconURL, "");
  EXPECT_EQ(cards[1].Icon, "📦");
  EXPECT_EQ(cards[2].Icon, "/static/i.png");
  EXPECT_EQ(cards[2].IconURL, base + "/static/i.png");
  EXPECT_DOUBLE_EQ(cards[2].Price, 9.9);
  EXPECT_TRUE(cards[2].IsHot);
  EXPECT_EQ(cards[3].IconURL, "https://cdn.example/i.png");
  // 12 installed as lite: the lite card is installed with the installed version; the full one is not.
  EXPECT_TRUE(cards[1].Installed);
  EXPECT_EQ(cards[1].Version, "1.5.0");
  EXPECT_EQ(cards[1].LatestVersion, "2.0.0");
  EXPECT_EQ(cards[1].VariantName, "轻量版");
  EXPECT_FALSE(cards[6].Installed);
  EXPECT_EQ(cards[6].InstalledVariant, "lite");
  EXPECT_EQ(cards[6].Version, "2.0.0");
  // Recognised by the built-in catalogue's name, and by the legacy display name.
  EXPECT_EQ(cards[4].InstalledVariant, "full");
  EXPECT_FALSE(cards[4].Installed);
  EXPECT_TRUE(cards[5].Installed);
  EXPECT_EQ(cards[5].Version, "3.0.0");
  EXPECT_EQ(cards[5].VariantName, "全能版");
  EXPECT_TRUE(cards[0].IsCloud);
  EXPECT_EQ(cards[0].ID, "11");

  const auto j = ToJson(cards[6]);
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
  EXPECT_EQ(Downloads(), 0);
}

TEST_F(CatalogTest, AFailedDetailFetchStillRunsThePipeline) {
  // No detail route: the pre-install fetch fails, and so does the download's own detail fetch.
  auto& store = Start({}, {});
  auto st = store.InstallFromStore("12", "lite");
  ASSERT_FALSE(st);
  EXPECT_EQ(foundation::GetCode(st.error()), 10107);
  EXPECT_NE(Log().find("[Plugin] Pre-install info fetch failed for 12 (variant=lite)"), std::string::npos);
  EXPECT_NE(Log().find("[Marketplace] Starting install: plugin=12"), std::string::npos);
}

TEST_F(CatalogTest, AMarketThatIsDownOrNotConfiguredGivesAnEmptyList) {
  auto& store = Start({{{"path", "/api/plugins"}, {"status", 500}, {"body", "down"}}}, {});
  EXPECT_TRUE(store.GetStoreCatalog().empty());
  EXPECT_NE(Log().find("[Store] Failed to fetch cloud catalog: 获取插件列表失败: HTTP 500"), std::string::npos);
  PluginStore unconfigured(host_, nullptr, logger_);
  EXPECT_TRUE(unconfigured.GetStoreCatalog().empty());
}

}  // namespace
}  // namespace pelora::market
