// The daily file-activity briefing.
//
// Plain values: copy freely; no operation here is tied to a thread.
#pragma once

#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include <nlohmann/json_fwd.hpp>

#include "runtime/error.h"

namespace pelora::foundation {

struct BriefingGroup {
  std::string Label;
  int64_t Count = 0;

  bool operator==(const BriefingGroup&) const = default;
};

struct Briefing {
  int64_t GeneratedAt = 0;  // ms
  std::string Date;
  bool Monitoring = false;
  bool HasData = false;
  int64_t TodayCreated = 0;
  int64_t TodayModified = 0;
  int64_t TodayDeleted = 0;
  int64_t YesterCreated = 0;
  int64_t YesterModified = 0;
  int64_t YesterDeleted = 0;
  std::optional<std::vector<BriefingGroup>> Dirs;  // nullopt as null
  std::optional<std::vector<BriefingGroup>> Exts;  // nullopt as null

  bool operator==(const Briefing&) const = default;
};

struct BriefingFile {
  std::string Path;
  std::string Name;
  std::string Extension;
  int64_t Size = 0;          // bytes
  int64_t ModifiedTime = 0;  // ms
  std::string Reason;

  bool operator==(const BriefingFile&) const = default;
};

// JSON forms as in search.h.
nlohmann::ordered_json ToJson(const BriefingGroup& r);
Status FromJson(const nlohmann::json& j, BriefingGroup* out);
nlohmann::ordered_json ToJson(const Briefing& r);
Status FromJson(const nlohmann::json& j, Briefing* out);
nlohmann::ordered_json ToJson(const BriefingFile& r);
Status FromJson(const nlohmann::json& j, BriefingFile* out);

}  // namespace pelora::foundation
