// The bound preview service as the shell calls it: JSON arguments in, the PreviewData's JSON out,
// every failure inside the record and never as an error of the call.
#include "app/preview_service.h"

#include <gtest/gtest.h>

#include <nlohmann/json.hpp>

#include "app/bindings.h"
#include "documents/preview/preview_service.h"
#include "runtime/json.h"
#include "support/temp_dir.h"

namespace pelora::app {
namespace {

using pelora::testing::TempDir;
using pelora::testing::WriteFile;

std::string Call(const BoundService& s, const std::string& method, const nlohmann::json& args) {
  auto r = s.Methods.at(method)(args.dump());
  EXPECT_TRUE(r) << method << ": " << (r ? "" : r.error().Text());
  return r ? *r : std::string();
}

TEST(PreviewServiceBindingTest, ForwardsToThePreviewAndAnswersJson) {
  TempDir dir;
  WriteFile(dir / "说明.txt", "第一行\n<b>caf\xe9</b>");
  auto bound = BindPreviewService(
      std::make_shared<PreviewService>(documents::PreviewService::NewPreviewService(nullptr)));
  ASSERT_EQ(bound.Name, "PreviewService");

  const std::string path = (dir / "说明.txt").string();
  // The byte that is not UTF-8 goes as \udce9, which the page shows as U+FFFD.
  EXPECT_EQ(Call(bound, "GetPreviewData", {path}),
            R"({"can_preview":true,"category":"text","mime_type":"text/plain","content":"第一行\n\u003cb\u003ecaf\udce9\u003c/b\u003e",)"
            R"("name":"说明.txt","size":21,"text_lines":2})");
  EXPECT_EQ(Call(bound, "CanPreview", {path}), "true");
  EXPECT_EQ(Call(bound, "CanPreview", {"/x/readme"}), "false");
  EXPECT_EQ(Call(bound, "GetPreviewData", {"/x/readme"}).find(R"("error":"文件不存在或无法访问: )") != std::string::npos,
            true);
  EXPECT_EQ(Call(bound, "GetKnowledgePreview", {"kb", "d"}),
            R"({"can_preview":false,"category":"","mime_type":"","content":"","name":"","size":0,"error":"知识库功能未就绪"})");
  EXPECT_EQ(Call(bound, "GetNotePreview", {"42"}),
            R"({"can_preview":false,"category":"","mime_type":"","content":"","name":"","size":0,"error":"笔记预览不可用"})");
  EXPECT_FALSE(bound.Methods.at("GetPreviewData")("[]"));  // a wrong count is refused
}

TEST(PreviewServiceBindingTest, WithoutAPreviewEveryCallSaysSo) {
  PreviewService s(nullptr);
  EXPECT_EQ(s.GetPreviewData("/a.txt").value().Error, "预览服务未初始化");
  EXPECT_EQ(s.GetNotePreview("1").value().Error, "预览服务未初始化");
  EXPECT_FALSE(s.CanPreview("/a.txt"));
}

}  // namespace
}  // namespace pelora::app

namespace pelora::app {
namespace {

// The local media a preview may show lie beside the documents recently previewed; nothing else is
// known without the index (no kernel here).
TEST(PreviewServiceMediaTest, FilesBesideRecentPreviewsAreKnown) {
  PreviewService preview(nullptr);
  const std::weak_ptr<kernel::Kernel> no_kernel;
  EXPECT_FALSE(MediaKnownTo(no_kernel, &preview, "/home/u/docs/a.png"));
  (void)preview.GetPreviewData("/home/u/docs/readme.md");
  struct Case {
    std::string path;
    bool known;
  } cases[] = {
      {"/home/u/docs/a.png", true},        {"/home/u/docs/img/b.jpg", true},
      {"/home/u/docs", false},             {"/home/u/docsX/a.png", false},
      {"/home/u/other/a.png", false},      {"/home/u/docs/../secret/a.png", false},
      {"/etc/a.png", false},
  };
  for (const auto& c : cases) EXPECT_EQ(MediaKnownTo(no_kernel, &preview, c.path), c.known) << c.path;
  // Only the last few previews count.
  for (size_t i = 0; i < PreviewService::kRecentPreviews; ++i) (void)preview.GetPreviewData("/p" + std::to_string(i) + "/x.md");
  EXPECT_FALSE(MediaKnownTo(no_kernel, &preview, "/home/u/docs/a.png"));
  EXPECT_TRUE(MediaKnownTo(no_kernel, &preview, "/p0/a.png"));
  EXPECT_EQ(preview.RecentPreviews().front(), "/p" + std::to_string(PreviewService::kRecentPreviews - 1) + "/x.md");
  EXPECT_FALSE(MediaKnownTo(no_kernel, nullptr, "/p0/a.png"));
}

}  // namespace
}  // namespace pelora::app
