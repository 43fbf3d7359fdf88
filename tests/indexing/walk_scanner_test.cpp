// The exclusion-aware scanner on real temporary trees.
#include <sys/stat.h>
#include <utime.h>

#include <atomic>
#include <filesystem>
#include <set>

#include <gtest/gtest.h>

#include "indexing/walk/fs_scanner.h"
#include "support/temp_dir.h"

namespace pelora::indexing {
namespace {

namespace fs = std::filesystem;
using testing::TempDir;
using testing::WriteFile;

// Builds small trees in a fresh temporary folder, runs the scanner over them and compares the
// paths handed to the callback with an expected set. The drive check and the serial lookup are
// replaced by lambdas, so results do not depend on the machine's volumes. Gathering into a set
// hides order and repeats; tests that care about order, event type or a failing handler call the
// scan methods directly. Progress is read after a scan, from the same scanner object.
class ScannerTest : public ::testing::Test {
 protected:
  FSScanner scanner(std::function<bool(const std::string&)> ready = {}) {
    FSScanner::Options o;
    o.drive_ready = ready ? std::move(ready) : [](const std::string&) { return true; };
    o.volume_serial = [](const std::string&) { return std::string("1B6F2C8E"); };
    return FSScanner(o);
  }
  std::string p(const std::string& rel) const { return (tree_ / rel).string(); }
  void file(const std::string& rel, const std::string& content = "data") { WriteFile(tree_ / rel, content); }
  // Sets access and modified time alike, in whole seconds. The file must exist already, so this
  // comes after file(). A failed assertion here leaves only this helper; the calling test runs on.
  void age(const std::string& rel, int64_t seconds_ago) {
    const auto t = std::chrono::system_clock::to_time_t(std::chrono::system_clock::now()) - seconds_ago;
    struct utimbuf times {t, t};
    ASSERT_EQ(::utime(p(rel).c_str(), &times), 0);
  }

  // Expects the scan itself to succeed, so callers that get an empty set also know that no error
  // came back. `infos`, when given, keeps every record in the order handed over.
  std::set<std::string> scan(FSScanner& s, const ScannerConfig& cfg, std::vector<foundation::FileInfo>* infos = nullptr) {
    std::set<std::string> out;
    auto st = s.Scan(Context::Background(), cfg, [&](const foundation::FileInfo& f) -> Status {
      out.insert(f.Path);
      if (infos) infos->push_back(f);
      return Ok();
    });
    EXPECT_TRUE(st) << st.error().Text();
    return out;
  }

  TempDir tree_;
};

TEST_F(ScannerTest, FullScanAppliesTheRulesAndStampsTheSerial) {
  file("a/b.txt");
  file("a/b/c.txt");
  file("setup.exe");
  file("x.iso");
  file("lib.so");
  file("note.txt", "");
  file("node_modules/m.js");
  file("Tools/resources/app/main.js");
  file("report.PDF");
  auto s = scanner();
  ScannerConfig cfg;
  cfg.RootDirs = {tree_.str()};
  std::vector<foundation::FileInfo> infos;
  auto got = scan(s, cfg, &infos);
  EXPECT_EQ(got, (std::set<std::string>{p("a/b.txt"), p("a/b/c.txt"), p("report.PDF")}));
  for (const auto& f : infos) {
    EXPECT_EQ(f.VolumeSerial, "1B6F2C8E");
    EXPECT_EQ(f.CreatedTime, 0);
    EXPECT_GT(f.ModifiedTime, 0);
    EXPECT_FALSE(f.IsDirectory);
    EXPECT_EQ(f.From, "");
  }
  auto pdf = std::find_if(infos.begin(), infos.end(), [](auto& f) { return f.Name == "report.PDF"; });
  ASSERT_NE(pdf, infos.end());
  EXPECT_EQ(pdf->Extension, ".pdf");
  EXPECT_EQ(pdf->Size, 4);

  const auto progress = s.Progress();
  // The other three are the files handed over; those turned away by folder or extension never
  // reach this count.
  EXPECT_EQ(progress.scanned_files, 4);  // note.txt is counted before its size passes it over
  EXPECT_EQ(progress.added_files, 3);
  EXPECT_FALSE(progress.current_file.empty());
}

TEST_F(ScannerTest, DepthExtensionAndSizeLimits) {
  file("a/b.txt", "12345");
  file("a/b/c.txt", "12345");
  file("top.md", "1");
  file("big.md", std::string(100, 'x'));
  file("skip.Pdf", "12345");
  auto s = scanner();
  ScannerConfig depth;
  depth.RootDirs = {tree_.str()};
  // a/b.txt lies one folder below the root and stays; a/b/c.txt lies two below and drops out.
  depth.MaxDepth = 1;
  EXPECT_EQ(scan(s, depth), (std::set<std::string>{p("a/b.txt"), p("top.md"), p("big.md"), p("skip.Pdf")}));

  ScannerConfig limits;
  limits.RootDirs = {tree_.str()};
  // Matches skip.Pdf, so case is ignored on both sides. Its 5 bytes fit the size limits, which
  // leaves the extension as the only reason to drop it. top.md (1 byte) and big.md (100) fall
  // outside 2 to 50.
  limits.ExcludeExts = {".PDF"};
  limits.MinFileSize = 2;
  limits.MaxFileSize = 50;
  EXPECT_EQ(scan(s, limits), (std::set<std::string>{p("a/b.txt"), p("a/b/c.txt")}));
}

TEST_F(ScannerTest, MissingRootsAndDrivesThatAreNotReadyGiveNothing) {
  file("a.txt");
  auto s = scanner();
  ScannerConfig cfg;
  cfg.RootDirs = {p("missing"), "relative/path"};
  EXPECT_TRUE(scan(s, cfg).empty());

  // The root holds a.txt, so an empty result can only come from the drive check.
  auto gone = scanner([](const std::string&) { return false; });
  cfg.RootDirs = {tree_.str()};
  EXPECT_TRUE(scan(gone, cfg).empty());
}

TEST_F(ScannerTest, ADrivePulledOutDuringTheWalkEndsItsFolder) {
  for (int i = 0; i < 10; ++i) file("d/f" + std::to_string(i) + ".txt");
  std::atomic<int> asks{0};
  // Ready for the root check and the first few entries, then gone.
  auto s = scanner([&](const std::string&) { return asks.fetch_add(1) < 5; });
  ScannerConfig cfg;
  cfg.RootDirs = {tree_.str()};
  auto got = scan(s, cfg);
  // Only an upper bound: the test does not fix how many asks an entry takes. The scan still ends
  // without an error.
  EXPECT_LT(got.size(), 10u);
}

TEST_F(ScannerTest, IncrementalScanHandsOnlyNewerFilesAsModified) {
  file("old.txt");
  file("new.txt");
  file("new.exe");
  age("old.txt", 3600);
  auto s = scanner();
  ScannerConfig cfg;
  cfg.RootDirs = {tree_.str()};
  // Depth 0 still takes the files lying directly in the root.
  cfg.MaxDepth = 0;
  std::vector<std::pair<std::string, std::string>> seen;
  auto since = std::chrono::system_clock::now() - std::chrono::minutes(10);
  ASSERT_TRUE(s.ScanIncremental(Context::Background(), cfg, since,
                                [&](const foundation::FileInfo& f, const FileEventType& t) -> Status {
                                  seen.emplace_back(f.Name, t);
                                  return Ok();
                                }));
  EXPECT_EQ(seen, (std::vector<std::pair<std::string, std::string>>{{"new.txt", "modified"}}));
  // Neither old.txt, an hour old against a ten-minute cutoff, nor new.exe is counted.
  EXPECT_EQ(s.Progress().scanned_files, 1);

  seen.clear();
  ASSERT_TRUE(s.ScanIncremental(Context::Background(), cfg, std::chrono::system_clock::now() + std::chrono::hours(1),
                                [&](const foundation::FileInfo& f, const FileEventType& t) -> Status {
                                  seen.emplace_back(f.Name, t);
                                  return Ok();
                                }));
  EXPECT_TRUE(seen.empty());
  // The count starts over with each scan; otherwise the 1 from the scan before would remain.
  EXPECT_EQ(s.Progress().scanned_files, 0);
}

TEST_F(ScannerTest, HandlerErrorsEndTheirRootContextErrorsEndTheScan) {
  file("A/a1.txt");
  file("A/a2.txt");
  file("B/b.txt");
  auto s = scanner();
  ScannerConfig cfg;
  cfg.RootDirs = {p("A"), p("B")};
  std::vector<std::string> names;
  auto st = s.Scan(Context::Background(), cfg, [&](const foundation::FileInfo& f) -> Status {
    names.push_back(f.Name);
    if (f.Name == "a1.txt") return Fail("stop this root");
    return Ok();
  });
  EXPECT_TRUE(st);
  // a2.txt is missing because the error ended root A, yet B is still walked and the scan reports
  // success.
  EXPECT_EQ(names, (std::vector<std::string>{"a1.txt", "b.txt"}));

  auto [ctx, cancel] = WithCancel(Context::Background());
  // Cancelled before the scan starts; the handler returns only Ok, so the error must come from the
  // context.
  cancel();
  auto cancelled = s.Scan(ctx, cfg, [](const foundation::FileInfo&) -> Status { return Ok(); });
  ASSERT_FALSE(cancelled);
  EXPECT_TRUE(Is(cancelled.error(), ContextCanceled()));
}

}  // namespace
}  // namespace pelora::indexing
