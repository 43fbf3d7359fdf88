// The bound theme service over a real theme manager and data directory: the theme calls as the front
// end makes them, and the start page's background picture (size limit, types, replacement, removal,
// data URL).
#include "app/theme_service.h"

#include <gtest/gtest.h>

#include <filesystem>

#include "app/bindings.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "foundation/secrets/secrets.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

namespace fs = std::filesystem;
using pelora::testing::ReadFile;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

class ThemeServiceTest : public ::testing::Test {
 protected:
  void SetUp() override {
    // No theme files are written to this folder, so the two themes the test lists come from the
    // manager itself.
    manager_ = std::make_shared<kernel::theme::Manager>((tmp_ / "themes").string(), nullptr);
    ASSERT_TRUE(manager_->LoadThemes());
    svc_ = std::make_shared<ThemeService>(manager_, (tmp_ / "data").string());
  }
  fs::path bg() const { return tmp_ / "data" / "backgrounds"; }
  // Sorted because directory order is unspecified. The iterator throws if the folder does not
  // exist, so call this only after a picture has been accepted.
  std::vector<std::string> Backgrounds() {
    std::vector<std::string> out;
    for (const auto& e : fs::directory_iterator(bg())) out.push_back(e.path().filename().string());
    std::sort(out.begin(), out.end());
    return out;
  }
  // The source lies outside the data folder, so whatever Backgrounds() lists was put there by the
  // service.
  std::string Picture(const std::string& name, const std::string& bytes) {
    WriteFile(tmp_ / "pics" / name, bytes);
    return (tmp_ / "pics" / name).string();
  }

  TempDir tmp_;
  std::shared_ptr<kernel::theme::Manager> manager_;
  std::shared_ptr<ThemeService> svc_;
};

TEST_F(ThemeServiceTest, ThemeCallsAsTheFrontEndMakesThem) {
  // Goes through the bound methods: arguments arrive as a JSON array in text, and results come
  // back as JSON text.
  BoundService b = BindThemeService(svc_);
  auto list = json::Parse(*b.Methods.at("ListThemes")("[]"));
  ASSERT_TRUE(list);
  ASSERT_EQ(list->size(), 2u);
  EXPECT_EQ((*list)[1]["id"], "nova");
  EXPECT_EQ((*list)[1]["layout"], "start");
  // A theme without a layout leaves the key out instead of sending an empty string.
  EXPECT_FALSE((*list)[0].contains("layout"));

  auto applied = json::Parse(*b.Methods.at("ApplyTheme")(R"(["nova"])"));
  EXPECT_EQ((*applied)["name"], "Nova");
  auto vars = json::Parse(*b.Methods.at("GetCurrentVariables")("[]"));
  EXPECT_EQ((*vars)["--primary-color"], "#35e0c0");
  EXPECT_EQ((*json::Parse(*b.Methods.at("GetCurrentTheme")("[]")))["id"], "nova");
  auto missing = b.Methods.at("ApplyTheme")(R"(["sepia"])");
  ASSERT_FALSE(missing);
  EXPECT_EQ(missing.error().Text(), "theme not found: sepia");

  // Without a manager the list calls answer empty, while asking for the current theme is an error.
  ThemeService none(nullptr, "");
  EXPECT_TRUE(none.ListThemes().empty());
  EXPECT_TRUE(none.GetCurrentVariables().empty());
  EXPECT_EQ(none.GetCurrentTheme().error().Text(), "theme manager not available");
}

TEST_F(ThemeServiceTest, TheSizeLimitHoldsToTheByte) {
  const std::string exact(static_cast<size_t>(kMaxBackgroundBytes), 'x');
  auto ok = svc_->SetNovaBackground(Picture("exact.jpg", exact));
  ASSERT_TRUE(ok) << ok.error().Text();
  EXPECT_EQ(*ok, "data:image/jpeg;base64," + foundation::EncodeBase64(exact));

  // One byte over the limit. The .png extension differs from the accepted .jpg, so a wrongly
  // stored picture would show up as a second file.
  auto big = svc_->SetNovaBackground(Picture("big.png", exact + "y"));
  ASSERT_FALSE(big);
  EXPECT_EQ(big.error().Text(), "image too large (max 20MB)");
  // The refused picture left the earlier one alone.
  EXPECT_EQ(Backgrounds(), (std::vector<std::string>{"nova-bg.jpg"}));
}

TEST_F(ThemeServiceTest, BackgroundTypesReplacementAndRemoval) {
  struct Case {
    std::string name;
    std::string want_error;
  };
  // Only the last extension counts, so "a.png.exe" is refused as .exe; a name without one leaves
  // the text after the colon empty.
  const Case refused[] = {
      {"scan.tiff", "unsupported image type: .tiff"},
      {"noext", "unsupported image type: "},
      {"a.png.exe", "unsupported image type: .exe"},
  };
  for (const Case& c : refused) {
    auto r = svc_->SetNovaBackground(Picture(c.name, "data"));
    ASSERT_FALSE(r) << c.name;
    EXPECT_EQ(r.error().Text(), c.want_error);
  }
  auto gone = svc_->SetNovaBackground((tmp_ / "pics" / "missing.png").string());
  ASSERT_FALSE(gone);
  EXPECT_TRUE(text::HasPrefix(gone.error().Text(), "background image not found: "));
  // Having no background is a success with an empty string, not an error.
  EXPECT_EQ(*svc_->GetNovaBackground(), "");

  ASSERT_TRUE(svc_->SetNovaBackground(Picture("first.jpg", "JPEG")));
  // Capitals in the extension are stored in lower case; the new picture is the only one.
  auto png = svc_->SetNovaBackground(Picture("second.PNG", "PNG!"));
  ASSERT_TRUE(png);
  // The file holds just the four characters "PNG!", so the type in the URL comes from the
  // extension and not from the content.
  EXPECT_EQ(*png, "data:image/png;base64,UE5HIQ==");
  // The two pictures have different extensions and so different stored names; writing the new one
  // does not overwrite the old, which has to be removed separately.
  EXPECT_EQ(Backgrounds(), (std::vector<std::string>{"nova-bg.png"}));
  EXPECT_EQ(*svc_->GetNovaBackground(), *png);

  // A leftover ".tmp" is never the background.
  WriteFile(bg() / "nova-bg.gif.tmp", "half");
  EXPECT_EQ(*svc_->GetNovaBackground(), *png);

  // An empty path is the request to remove the background.
  EXPECT_EQ(*svc_->SetNovaBackground(""), "");
  EXPECT_EQ(*svc_->GetNovaBackground(), "");
  // Lists every file in the folder, so the leftover .tmp must be gone too, while the folder itself
  // stays.
  EXPECT_TRUE(Backgrounds().empty());
}

}  // namespace
}  // namespace pelora::app
