// Encode and decode rate of stored file records on one core. Decoding bounds every full scan of the
// file records, so it is measured both through the byte-level decoder the stores use and through the
// general JSON path.
#include <chrono>
#include <cstdio>
#include <random>
#include <string>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/model/file_index_record.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace {

using pelora::foundation::FileIndexRecord;

// Builds n records from a fixed seed, so a given n yields the same data in every run. Each value
// comes from the one generator in sequence, so adding, dropping or moving a draw changes
// everything after it.
std::vector<FileIndexRecord> MakeRecords(size_t n) {
  const std::vector<std::string> dirs = {
      "Users",    "张三",     "Documents", "工作",      "项目资料", "2024年",  "第一季度", "Projects",
      "tolvane",  "src",      "会议纪要",  "Downloads", "照片",     "Archive", "客户",     "合同",
      "reports",  "设计稿",   "backup",    "财务",      "Music",    "视频",    "old",      "学习笔记"};
  const std::vector<std::string> stems = {
      "季度报告 (最终版)", "README",       "会议记录_20240315", "budget-plan",   "产品需求文档 v2.3",
      "IMG_20230812_1432", "合同扫描件",   "main",              "学习笔记-第三章", "invoice 2024-05",
      "项目计划书",        "notes",        "演示文稿（终稿）",  "setup",         "数据分析结果"};
  const std::vector<std::string> exts = {".docx", ".pdf", ".xlsx", ".jpg", ".md", ".cpp", ".pptx", ".txt",
                                         ".mp4",  ".zip", ""};
  std::mt19937_64 rng(42);
  std::vector<FileIndexRecord> out;
  out.reserve(n);
  for (size_t i = 0; i < n; ++i) {
    // Every third record goes on D:. VolumeSerial below repeats the same i % 3 test, which keeps
    // each drive paired with one serial.
    const char* drive = (i % 3 == 0) ? "D:" : "C:";
    std::string path = std::string(drive);
    // Gives 3 to 9 folders between the drive and the name.
    const int depth = 3 + static_cast<int>(rng() % 7);
    for (int d = 0; d < depth; ++d) path += "\\" + dirs[rng() % dirs.size()];
    const bool is_dir = rng() % 10 == 0;
    // Directories skip this draw and the size draw. Files can also end up without an extension,
    // since the last entry of exts is empty.
    const std::string ext = is_dir ? "" : exts[rng() % exts.size()];
    const std::string name = stems[rng() % stems.size()] + ext;
    path += "\\" + name;
    FileIndexRecord r;
    r.Path = path;
    r.Name = name;
    r.LowerPath = pelora::text::ToLower(path);
    r.LowerName = pelora::text::ToLower(name);
    r.Size = is_dir ? 0 : static_cast<int64_t>(rng() % 50'000'000);
    r.ModifiedTime = 1'600'000'000'000 + static_cast<int64_t>(rng() % 150'000'000'000);
    // Subtracting a non-negative offset keeps creation at or before modification.
    r.CreatedTime = r.ModifiedTime - static_cast<int64_t>(rng() % 10'000'000'000);
    r.FileType = is_dir ? "directory" : "file";
    r.Extension = ext;
    r.Attributes = is_dir ? 0x10 : 0x20;
    r.Drive = drive;
    r.VolumeSerial = i % 3 == 0 ? "5E7A19C2" : "9C3F12AB";
    r.IndexedAt = 1'715'000'000'000 + static_cast<int64_t>(i);
    r.FTSIndexed = rng() % 2 == 0;
    out.push_back(std::move(r));
  }
  return out;
}

// Each call of round must process exactly count_per_round items. The clock is read only between
// rounds, so the last one may overrun, but its items and time both count: with 20000 items and 30
// ms a round, 27 rounds take 810 ms, giving 540000 / 0.81, about 666,667 per second.
template <class Fn>
double RatePerSecond(size_t count_per_round, Fn&& round) {
  using Clock = std::chrono::steady_clock;
  round();  // warm up
  size_t done = 0;
  const auto start = Clock::now();
  // Starting at zero elapsed time guarantees at least one timed round, so the division below has a
  // non-zero duration.
  auto now = start;
  while (now - start < std::chrono::milliseconds(800)) {
    round();
    done += count_per_round;
    now = Clock::now();
  }
  return static_cast<double>(done) / std::chrono::duration<double>(now - start).count();
}

}  // namespace

int main() {
  const auto records = MakeRecords(20000);
  std::vector<std::string> encoded;
  encoded.reserve(records.size());
  size_t total_bytes = 0;
  for (const auto& r : records) {
    encoded.push_back(pelora::foundation::MarshalFileIndexRecord(r));
    total_bytes += encoded.back().size();
  }
  // Collects something from every result and is printed at the end, so the compiler cannot drop
  // the measured work as unused.
  size_t sink = 0;

  const double enc_fast = RatePerSecond(records.size(), [&] {
    for (const auto& r : records) sink += pelora::foundation::MarshalFileIndexRecord(r).size();
  });
  const double enc_general = RatePerSecond(records.size(), [&] {
    for (const auto& r : records) sink += pelora::json::Dump(pelora::foundation::ToJson(r)).size();
  });
  // Shared by both decoders and raised in every round, warm-up included, so one undecodable record
  // is counted many times.
  size_t failures = 0;
  const double dec_fast = RatePerSecond(encoded.size(), [&] {
    for (const auto& s : encoded) {
      auto r = pelora::foundation::UnmarshalFileIndexRecord(s);
      if (r) {
        sink += r->Path.size();
      } else {
        ++failures;
      }
    }
  });
  const double dec_general = RatePerSecond(encoded.size(), [&] {
    for (const auto& s : encoded) {
      auto j = pelora::json::Parse(s);
      FileIndexRecord r;
      // The parse result is tested first, so it is dereferenced only when parsing succeeded.
      if (j && pelora::foundation::FromJson(*j, &r)) {
        sink += r.Path.size();
      } else {
        ++failures;
      }
    }
  });

  std::printf("record_bytes_avg: %.1f bytes\n", static_cast<double>(total_bytes) / records.size());
  std::printf("file_record_encode: %.0f records/s\n", enc_fast);
  std::printf("file_record_encode_general: %.0f records/s\n", enc_general);
  std::printf("file_record_decode: %.0f records/s\n", dec_fast);
  std::printf("file_record_decode_general: %.0f records/s\n", dec_general);
  std::printf("file_record_decode_failures: %zu count\n", failures);
  // Varies between runs, because sink grows with the number of rounds that fit into the time
  // window.
  std::printf("checksum: %zu\n", sink % 1000);
  return failures == 0 ? 0 : 1;
}
