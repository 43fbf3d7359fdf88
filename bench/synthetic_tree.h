// A synthetic file tree for the benchmarks that search a large index: Chinese and English names of
// two or three words, deep folders under a few roots, realistic extensions, sizes and dates. The
// same generator state gives the same tree, so a kept data root matches a later run.
#pragma once

#include <cstdint>
#include <random>
#include <string>
#include <vector>

#include <fmt/format.h>

#include "foundation/model/file_index_record.h"
#include "runtime/paths.h"
#include "runtime/text.h"
#include "storage/repository/search_repo.h"

namespace pelora::bench {

inline const std::vector<std::string> kEnglishWords = {
    "report",  "budget",   "invoice", "meeting",  "notes",    "project", "plan",     "design",  "review",
    "contract", "summary", "draft",   "final",    "proposal", "schedule", "analysis", "data",    "photo",
    "backup",  "readme",   "config",  "test",     "client",   "sales",   "market",   "quarterly", "annual",
    "weekly",  "team",     "roadmap", "spec",     "release",  "budgets", "receipt",  "travel",  "family",
    "holiday", "lecture",  "thesis",  "paper",    "slides",   "minutes", "agenda",   "resume",  "letter",
    "manual",  "guide",    "tutorial", "recipe",  "music",    "video",   "archive",  "export",  "import",
    "server",  "customer", "build",   "deploy",   "memo",     "history"};

inline const std::vector<std::string> kChineseWords = {
    "报告", "预算", "合同", "会议", "纪要", "项目", "计划", "总结", "设计", "方案", "年度", "季度", "财务", "销售",
    "市场", "客户", "发票", "照片", "备份", "说明", "需求", "测试", "周报", "月报", "培训", "资料", "笔记", "简历",
    "论文", "数据", "旅行", "家庭", "课程", "讲义", "合作", "协议", "审批", "申请", "通知", "规划"};

inline const std::vector<std::string> kTreeExtensions = {".docx", ".pdf", ".xlsx", ".pptx", ".txt", ".md",
                                                         ".jpg",  ".png", ".mp4",  ".zip",  ".cpp", ".h",
                                                         ".py",   ".json", ".csv", ".doc"};

inline const std::vector<std::string> kTreeRoots = {"/home/ann/文档", "/home/ann/Documents", "/home/ann/Downloads",
                                                    "/home/ann/projects", "/home/ann/图片", "/home/ann/Desktop",
                                                    "/data/shared", "/media/ann/USB"};

// Records [from, to) of the tree, keyed as the walker keys them and marked as in the full-text
// index (the benchmarks write both); every path is distinct.
inline std::vector<foundation::FileIndexRecord> SyntheticRecords(std::mt19937_64& rng, int64_t from, int64_t to) {
  auto pick = [&](const std::vector<std::string>& v) -> const std::string& { return v[rng() % v.size()]; };
  std::vector<foundation::FileIndexRecord> out;
  out.reserve(static_cast<size_t>(to - from));
  const char* seps[] = {" ", "_", "-"};
  for (int64_t i = from; i < to; ++i) {
    std::string dir = pick(kTreeRoots);
    const int depth = 1 + static_cast<int>(rng() % 6);
    for (int d = 0; d < depth; ++d) {
      dir += "/" + (rng() % 2 ? pick(kEnglishWords) : pick(kChineseWords)) + std::to_string(rng() % 20);
    }
    std::string stem;
    const int words = 2 + static_cast<int>(rng() % 2);
    if (rng() % 2) {
      const char* sep = seps[rng() % 3];
      for (int w = 0; w < words; ++w) stem += (w ? sep : "") + pick(kEnglishWords);
    } else {
      for (int w = 0; w < words; ++w) stem += pick(kChineseWords);
    }
    stem += fmt::format("_{}", i);
    const std::string name = stem + pick(kTreeExtensions);
    foundation::FileIndexRecord r;
    r.Path = dir + "/" + name;
    r.Name = name;
    r.LowerPath = text::ToLower(r.Path);
    r.LowerName = text::ToLower(r.Name);
    r.Size = 1 + static_cast<int64_t>(rng() % (50u << 20));
    r.ModifiedTime = 1600000000000 + static_cast<int64_t>(rng() % 200000000000ull);
    r.FileType = "file";
    r.Extension = text::ToLower(paths::Ext(name));
    r.Drive = storage::DriveOfPath(r.Path);
    r.IndexedAt = 1700000000000;
    r.FTSIndexed = true;  // written with its full-text row
    out.push_back(std::move(r));
  }
  return out;
}

}  // namespace pelora::bench
