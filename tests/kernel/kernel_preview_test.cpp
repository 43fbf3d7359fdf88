// The file preview in the kernel: built at boot with nothing to reach plugins, and handed the plugin
// manager as its knowledge source once the plugin host boots after consent.
#include <gtest/gtest.h>

#include "documents/preview/preview_port.h"
#include "kernel_fixture.h"

namespace pelora::kernel {
namespace {

using namespace testsupport;

TEST_F(KernelTest, ThePreviewIsBuiltAtBootAndReachesPluginsOnceTheHostBoots) {
  auto before = Kernel::NewKernel(Options());
  ASSERT_TRUE(before->InitializeMinimal());
  auto ps = before->GetPreviewService();
  ASSERT_NE(ps, nullptr);
  pelora::testing::WriteFile(root() / "a.txt", "text");
  EXPECT_EQ(ps->GetPreviewData((root() / "a.txt").string()).Content, "text");
  EXPECT_EQ(ps->GetKnowledgePreview("kb", "d").Error, "知识库功能未就绪");
  EXPECT_EQ(ps->GetNotePreview("1").Error, "笔记预览不可用");
  ASSERT_TRUE(before->Shutdown());

  StoreConsent();
  auto k = Start(Options());
  ps = k->GetPreviewService();
  ASSERT_NE(ps, nullptr);
  // No plugin offers the hooks, and the manager serves no notes endpoint.
  EXPECT_EQ(ps->GetKnowledgePreview("kb", "d").Error, "读取知识库文档失败: 墨渊阁未运行，无法读取知识库");
  EXPECT_EQ(ps->GetNotePreview("1").Error, "笔记插件未运行或笔记不存在，无法预览");
  ASSERT_TRUE(k->Shutdown());
}

}  // namespace
}  // namespace pelora::kernel
