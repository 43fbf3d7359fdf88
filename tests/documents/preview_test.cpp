// Document text within a budget, on the manual clock: an overrun gives up on a slow extraction,
// calls on one slow file share one run, the byte cap cuts on a whole character, PDFs stream.
#include "documents/extract/preview.h"

#include <gtest/gtest.h>

#include <atomic>
#include <future>
#include <thread>

#include "doc_fixtures/doc_fixtures.h"
#include "documents/extract/extract.h"
#include "runtime/text.h"
#include "support/temp_dir.h"

namespace pelora::documents {
namespace {

namespace fx = doc_fixtures;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// An extraction that holds until the test opens the gate, counting its runs.
struct SlowExtraction {
  std::promise<void> gate;
  // Built from gate, so it must stay declared after it. More than one run can wait on the shared
  // future, and a run that starts after the opening passes straight through.
  std::shared_future<void> opened = gate.get_future().share();
  std::atomic<int> runs{0};
  // The returned function holds this, so the struct must outlive each run made from it. It ignores
  // the path, which is why a file holding just PK will do.
  std::function<Result<std::string>(const std::string&)> Fn() {
    return [this](const std::string&) -> Result<std::string> {
      // Counted before the wait, so a run still held at the gate already shows in the total.
      runs++;
      opened.wait();
      return std::string("slow text");
    };
  }
};

TEST(PreviewBudgetTest, ASlowExtractionIsGivenUpAtTheBudget) {
  TempDir dir;
  WriteFile(dir / "slow.docx", "PK");
  ManualClock clock;
  Executor executor(4, 16);
  SlowExtraction slow;
  PreviewEnv env{&clock, &executor, slow.Fn(), NewPreviewRuns(), ""};

  auto late = std::async(std::launch::async, [&] {
    return ExtractDocumentPreviewWith((dir / "slow.docx").string(), std::chrono::seconds(20), 8388608, env);
  });
  // Advancing before the call has set its timer would leave its deadline 20 s beyond the new time,
  // and late.get() would wait for a moment that never comes.
  ASSERT_TRUE(clock.WaitForTimers(1));
  clock.Advance(std::chrono::seconds(20));
  DocumentPreview p = late.get();
  // err tests true on success and false when it carries an error.
  ASSERT_FALSE(p.err);
  EXPECT_EQ(p.err.error().Text(), "document extraction exceeded 20s");
  EXPECT_FALSE(p.complete);
  EXPECT_EQ(p.text, "");

  slow.gate.set_value();  // the abandoned run ends; its answer reaches nobody
  // The gate is open, so this call needs no clock step. The cap of 4 cuts the nine bytes of "slow
  // text", yet complete stays true because the extraction itself ended in time.
  DocumentPreview again = ExtractDocumentPreviewWith((dir / "slow.docx").string(), std::chrono::seconds(20), 4, env);
  ASSERT_TRUE(again.err);
  EXPECT_EQ(again.text, "slow") << "cut at the cap";
  EXPECT_TRUE(again.complete);
}

TEST(PreviewBudgetTest, TwoCallsOnOneSlowFileRunOneExtraction) {
  TempDir dir;
  WriteFile(dir / "slow.xlsx", "PK");
  ManualClock clock;
  Executor executor(4, 16);
  SlowExtraction slow;
  PreviewEnv env{&clock, &executor, slow.Fn(), NewPreviewRuns(), ""};
  auto call = [&] {
    return ExtractDocumentPreviewWith((dir / "slow.xlsx").string(), std::chrono::seconds(20), 0, env);
  };
  auto first = std::async(std::launch::async, call);
  ASSERT_TRUE(clock.WaitForTimers(1));
  auto second = std::async(std::launch::async, call);
  // Both timers must be pending before the gate opens. Opened sooner, the first run could finish
  // before the second call arrives, and that call would start a run of its own.
  ASSERT_TRUE(clock.WaitForTimers(2));
  slow.gate.set_value();
  for (auto* f : {&first, &second}) {
    DocumentPreview p = f->get();
    ASSERT_TRUE(p.err) << p.err.error().Text();
    EXPECT_EQ(p.text, "slow text");
    EXPECT_TRUE(p.complete);
  }
  EXPECT_EQ(slow.runs.load(), 1);
}

TEST(PreviewBudgetTest, ByteCapOnAWholeCharacterAndFailuresInTime) {
  TempDir dir;
  std::string cell = "<c t=\"inlineStr\"><is><t>";
  for (int i = 0; i < 333; ++i) cell += "表格a";  // 1332 bytes, so 8 MiB falls inside a character
  cell += "</t></is></c>";
  std::vector<std::vector<std::string>> rows(7900, std::vector<std::string>{cell});
  const std::string xlsx = (dir / "big.xlsx").string();
  ASSERT_TRUE(fx::WriteXlsx(xlsx, "", {{"sheet1.xml", fx::SheetXml(rows)}}));

  DocumentPreview capped = ExtractDocumentPreview(xlsx, std::chrono::seconds(60), 8388608);
  ASSERT_TRUE(capped.err) << capped.err.error().Text();
  EXPECT_TRUE(capped.complete);
  EXPECT_LE(capped.text.size(), 8388608u);
  // Backing up to a whole UTF-8 character drops at most 3 bytes, the longest unfinished start of a
  // four-byte one.
  EXPECT_GE(capped.text.size(), 8388608u - 3);
  EXPECT_TRUE(text::IsValidUtf8(capped.text));

  DocumentPreview whole = ExtractDocumentPreview(xlsx, std::chrono::seconds(60), 0);
  ASSERT_TRUE(whole.err);
  EXPECT_GT(whole.text.size(), 10u << 20) << "a cap of 0 means 16 MiB";
  EXPECT_EQ(whole.text, *ExtractDocumentText(xlsx));

  DocumentPreview missing = ExtractDocumentPreview((dir / "none.docx").string(), std::chrono::seconds(60), 0);
  ASSERT_FALSE(missing.err);
  EXPECT_TRUE(missing.complete) << "failed in time";
}

TEST(PreviewBudgetTest, PdfsStreamPageByPage) {
  TempDir dir;
  const std::string pdf = (dir / "Doc.PDF").string();
  ASSERT_TRUE(fx::WritePdf(pdf, {{{"First page of the report"}}, {{"Second page"}}}));
  ManualClock clock;
  // A PDF sent down the route of the other formats would meet a null executor and a function that
  // only fails, so the page text below has to come from streaming.
  PreviewEnv env{&clock, nullptr, [](const std::string&) -> Result<std::string> { return Fail("not streamed"); },
                 NewPreviewRuns(), ""};
  DocumentPreview p = ExtractDocumentPreviewWith(pdf, std::chrono::seconds(20), 0, env);
  ASSERT_TRUE(p.err) << p.err.error().Text();
  EXPECT_TRUE(p.complete);
  EXPECT_NE(p.text.find("First page of the report"), std::string::npos);
  EXPECT_NE(p.text.find("Second page"), std::string::npos);

  DocumentPreview cut = ExtractDocumentPreviewWith(pdf, std::chrono::seconds(20), 10, env);
  ASSERT_TRUE(cut.err);
  EXPECT_EQ(cut.text.size(), 10u);
  // Unlike the capped extractions above, a streamed PDF stopped by the cap reports itself
  // incomplete.
  EXPECT_FALSE(cut.complete);

  const std::string scanned = (dir / "scan.pdf").string();
  // Two pages without a line of text. The read still finishes, so complete is true beside the
  // error.
  ASSERT_TRUE(fx::WritePdf(scanned, {{}, {}}));
  DocumentPreview none = ExtractDocumentPreviewWith(scanned, std::chrono::seconds(20), 0, env);
  ASSERT_FALSE(none.err);
  EXPECT_TRUE(Is(none.err.error(), ErrNoExtractableText));
  EXPECT_TRUE(none.complete);
}

}  // namespace
}  // namespace pelora::documents
