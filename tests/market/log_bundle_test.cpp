// The log bundle read back with libzip: entry names, order and compression, the manifest byte for
// byte, and the compressed-size sample of the estimate.
#include "market/diagnostics/log_bundle.h"

#include <zip.h>

#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "foundation/verify/package_verify.h"
#include "support/temp_dir.h"

namespace pelora::market {
namespace {

using nlohmann::ordered_json;
using pelora::testing::TempDir;
using pelora::testing::WriteFile;

// Builds log bundles in temporary directories, opens the zip again with libzip and compares its
// entries and the manifest with expected values. Main writes a log file and describes it as a
// source, buildLogBundle turns the sources and the request into a zip, and ReadZip and Keys make
// the result comparable. The tests create the output directory first and hand it to the builder.
// Two further tests call the file name cleaning and the compressed-size estimate directly, without
// a bundle.
struct Entry {
  std::string name;
  std::string content;
  uint16_t method = 0;
};

// Entries come back in archive index order, which the callers rely on when they pair entry i with
// manifest file i. An archive that cannot be opened records a failure and gives an empty vector,
// so the caller's size assertion ends the test.
std::vector<Entry> ReadZip(const std::string& path) {
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_RDONLY, &err);
  EXPECT_NE(za, nullptr);
  std::vector<Entry> out;
  if (za == nullptr) return out;
  for (zip_int64_t i = 0; i < zip_get_num_entries(za, 0); ++i) {
    zip_stat_t st;
    zip_stat_index(za, static_cast<zip_uint64_t>(i), 0, &st);
    // The name belongs to the archive handle, so it is copied here, before zip_close. st.size is
    // the uncompressed size, the right buffer length because zip_fread inflates.
    Entry e{st.name, std::string(st.size, '\0'), st.comp_method};
    zip_file_t* f = zip_fopen_index(za, static_cast<zip_uint64_t>(i), 0);
    // A short read would leave NUL bytes at the end of the content, which the manifest and SHA-256
    // comparisons would show.
    if (st.size > 0) zip_fread(f, e.content.data(), st.size);
    zip_fclose(f);
    out.push_back(std::move(e));
  }
  zip_close(za);
  return out;
}

// The ID has the same three parts as the plugin source in the first test, with an empty middle
// part, hence the four colons.
ResolvedSource Main(const TempDir& dir, const std::string& name, const std::string& content) {
  const auto path = dir / "logs" / name;
  WriteFile(path, content);
  LogSource s;
  s.LogType = "main";
  s.FileName = name;
  s.ID = "main::::" + name;
  return {s, path.string()};
}

// ordered_json keeps the keys in document order. The plain json type sorts them, and a change of
// order in the manifest would go unnoticed.
std::vector<std::string> Keys(const ordered_json& j) {
  std::vector<std::string> out;
  for (auto it = j.begin(); it != j.end(); ++it) out.push_back(it.key());
  return out;
}

TEST(LogBundleTest, EntriesAndManifest) {
  TempDir dir;
  const auto tmp = dir / "tmp";
  std::filesystem::create_directories(tmp);
  std::string big;
  // 20001 lines are one more than the 20000 that are kept, the smallest input that is cut.
  for (int i = 0; i < 20001; ++i) big += fmt::format("[2024-05-06 10:00:00] line {}\n", i);
  ResolvedSource cn = Main(dir, "日志.log", "[2024-05-06 10:00:00] [警告] hello\n");
  ResolvedSource many = Main(dir, "app-2024-05-06.log", big);
  ResolvedSource plugin;
  // The fields are set by position, so this list has to follow the member order of LogSource.
  plugin.Source = {"plugin::vec::p.log", "plugin", "vec", "向量", "1.2.0", "p.log", 0, ""};
  plugin.Path = (dir / "plugins" / "vec" / "logs" / "p.log").string();
  WriteFile(plugin.Path, "panic: boom\n\tat frame\n");

  // The dates and levels in the request show up as manifest text. The filter is a separate
  // argument, empty here, which is why all 20001 info lines are still counted although the request
  // names ERROR and WARN.
  BundleRequest req{"描述", "步骤", "me@example.com", "2024-05-01", "", {"ERROR", "WARN"}};
  auto built = buildLogBundle(tmp.string(), {cn, many, plugin}, {}, req, ManifestEnv{});
  ASSERT_TRUE(built) << built.error().Text();
  // One cut source out of three is enough to set the flag for the whole bundle.
  EXPECT_TRUE(built->Truncated);
  EXPECT_EQ(built->BundleBytes, static_cast<int64_t>(std::filesystem::file_size(built->ZipPath)));
  // Only the owner may read and write the bundle, since it holds logs and contact data.
  EXPECT_EQ(std::filesystem::status(built->ZipPath).permissions() & std::filesystem::perms::all,
            std::filesystem::perms::owner_read | std::filesystem::perms::owner_write);

  auto entries = ReadZip(built->ZipPath);
  ASSERT_EQ(entries.size(), 4u);
  // The number follows the order of the sources, starting at 1, and the cleaned file name comes
  // after it.
  EXPECT_EQ(entries[0].name, "files/0001-__.log");
  EXPECT_EQ(entries[1].name, "files/0002-app-2024-05-06.log");
  EXPECT_EQ(entries[2].name, "files/0003-p.log");
  EXPECT_EQ(entries[3].name, "manifest.json");
  for (const auto& e : entries) EXPECT_EQ(e.method, ZIP_CM_DEFLATE) << e.name;
  EXPECT_EQ(entries[3].content, built->ManifestBytes);

  auto m = ordered_json::parse(built->ManifestBytes);
  EXPECT_EQ(Keys(m), (std::vector<std::string>{"session_id", "app_version", "build_no", "channel", "user_desc",
                                               "repro_steps", "contact", "env", "files"}));
  // The fixed 4 and the [89ab] are the version and variant digits of a random (version 4) UUID.
  EXPECT_TRUE(RE2::FullMatch(m["session_id"].get<std::string>(),
                             "[0-9a-f]{8}-[0-9a-f]{4}-4[0-9a-f]{3}-[89ab][0-9a-f]{3}-[0-9a-f]{12}"));
  EXPECT_EQ(m["app_version"], "v0.9.48");
  EXPECT_EQ(m["build_no"], "");
  EXPECT_EQ(m["channel"], "stable");
  EXPECT_EQ(m["contact"], "me@example.com");
  // Comparing the dumped text checks key order too, and that unknown values stay as empty strings
  // instead of being left out.
  EXPECT_EQ(m["env"].dump(),
            R"({"os":"","os_version":"","arch":"","runtime":"","locale":"","timezone":"","install_type":"","screen":"","network":""})");

  const auto& f = m["files"];
  ASSERT_EQ(f.size(), 3u);
  // The exact list also proves absence: a main log has no plugin keys, and an uncut file has no
  // truncated_keep_lines.
  EXPECT_EQ(Keys(f[0]), (std::vector<std::string>{"index", "log_type", "file_name", "source_path", "date_range",
                                                  "level_filter", "size_bytes", "sha256", "is_truncated", "line_count",
                                                  "error_count", "warn_count", "has_stack"}));
  // The manifest keeps the original name, while the zip entry carries the cleaned one.
  EXPECT_EQ(f[0]["file_name"], "日志.log");
  EXPECT_EQ(f[0]["source_path"], "logs/日志.log");
  EXPECT_EQ(f[0]["date_range"], "2024-05-01 ~");
  EXPECT_EQ(f[0]["level_filter"], "ERROR,WARN");
  EXPECT_EQ(f[1]["is_truncated"], true);
  EXPECT_EQ(f[1]["truncated_keep_lines"], 20000);
  // Counts the lines that passed the filter before the cut, not the lines written.
  EXPECT_EQ(f[1]["line_count"], 20001);
  EXPECT_EQ(Keys(f[2]), (std::vector<std::string>{"index", "log_type", "plugin_id", "plugin_name", "plugin_version",
                                                  "file_name", "source_path", "date_range", "level_filter",
                                                  "size_bytes", "sha256", "is_truncated", "line_count",
                                                  "error_count", "warn_count", "has_stack"}));
  // The path starts at "plugins", so the temporary directory in front of it does not reach the
  // manifest.
  EXPECT_EQ(f[2]["source_path"], "plugins/vec/logs/p.log");
  EXPECT_EQ(f[2]["has_stack"], true);
  // Neither line has a level mark: the first counts through the word "panic", the second through
  // its leading tab.
  EXPECT_EQ(f[2]["error_count"], 2);
  for (size_t i = 0; i < 3; ++i) {
    EXPECT_EQ(f[i]["index"], i + 1);
    // Size and hash describe the uncompressed entry as stored, after cutting and redaction, not
    // the source file.
    EXPECT_EQ(f[i]["size_bytes"], entries[i].content.size());
    EXPECT_EQ(f[i]["sha256"], foundation::Sha256Hex(entries[i].content));
  }
}

TEST(LogBundleTest, DateRangeForms) {
  struct Case {
    std::string since, until, want;
  };
  for (const auto& c : std::vector<Case>{{"2024-05-01", "2024-05-02", "2024-05-01 ~ 2024-05-02"},
                                         {"2024-05-01", "", "2024-05-01 ~"},
                                         {"", "2024-05-02", "~ 2024-05-02"},
                                         {"", "", ""}}) {
    TempDir dir;
    std::filesystem::create_directories(dir / "tmp");
    auto src = Main(dir, "a.log", "x\n");
    BundleRequest req;
    req.Since = c.since;
    req.Until = c.until;
    auto built = buildLogBundle((dir / "tmp").string(), {src}, {}, req, {});
    ASSERT_TRUE(built);
    auto file = ordered_json::parse(built->ManifestBytes)["files"][0];
    // With neither bound the key is missing altogether, not present with an empty string.
    if (c.want.empty()) {
      EXPECT_FALSE(file.contains("date_range"));
    } else {
      EXPECT_EQ(file["date_range"], c.want);
    }
  }
}

TEST(LogBundleTest, ProcessingFailureFailsTheBundle) {
  TempDir dir;
  std::filesystem::create_directories(dir / "tmp");
  ResolvedSource gone = Main(dir, "a.log", "x\n");
  // Changed after Main has written the file, so the source names a path that does not exist.
  gone.Path += ".missing";
  auto built = buildLogBundle((dir / "tmp").string(), {gone}, {}, {}, {});
  ASSERT_FALSE(built);
  // The bundle's own prefix stands before the filter's message, so the user sees both the failed
  // task and its cause.
  EXPECT_TRUE(built.error().Text().starts_with("打包日志失败：打开日志文件失败: ")) << built.error().Text();
}

// Each replaced character gives one underscore, whatever its byte length: "é" is two bytes in
// UTF-8 and becomes a single "_". Directories are dropped, and a name with nothing usable left
// falls back to "log.txt".
TEST(LogBundleTest, SanitizedNames) {
  const std::vector<std::pair<std::string, std::string>> cases = {
      {"日志.log", "__.log"}, {"a b+c.log", "a_b_c.log"}, {"dir/x.log", "x.log"},
      {"..", "log.txt"},     {"", "log.txt"},            {"é.log", "_.log"},
  };
  for (const auto& [in, want] : cases) EXPECT_EQ(sanitizeFileName(in), want) << in;
}

TEST(LogBundleTest, SampleCompressesOnlyTheFirst256KiB) {
  // 256 KiB of one repeated line, then 768 KiB of random bytes: the estimate scales the sample's
  // ratio to the whole, so it stays near a quarter of what compressing everything would give.
  SampleDeflateWriter w;
  std::string line = "[2024-05-06 10:00:00] the same line again and again\n";
  std::string head;
  while (head.size() < 256 * 1024) head += line;
  // Whole lines overshoot the sample size. Cutting to exactly 256 KiB makes the noise start right
  // behind the sample.
  head.resize(256 * 1024);
  std::mt19937 rng(7);
  std::string noise(768 * 1024, '\0');
  for (char& c : noise) c = static_cast<char>(rng());
  ASSERT_TRUE(w.Write(head));
  ASSERT_TRUE(w.Write(noise));
  EXPECT_EQ(w.Total(), 1024 * 1024);
  auto est = w.EstimatedCompressed();
  ASSERT_TRUE(est);
  EXPECT_GT(*est, 0);
  // The whole is four times the sample, so the bound holds if the 256 KiB sample deflates to less
  // than 16 KiB.
  EXPECT_LT(*est, 64 * 1024);  // random data compressed whole would exceed 768 KiB
  // Asking again must not change the estimate.
  EXPECT_EQ(*w.EstimatedCompressed(), *est);

  SampleDeflateWriter empty;
  // With nothing written there is no ratio to scale, and the answer is 0, not an error.
  EXPECT_EQ(*empty.EstimatedCompressed(), 0);
}

}  // namespace
}  // namespace pelora::market
