// The two faces of search heat the search engine uses: the recorder that learns from what the user
// was shown and opened, and the provider whose scores lift keyword results. The heat service
// implements both; either may be absent (no heat).
//
// Implementations are safe for concurrent use.
#pragma once

#include <span>
#include <string>
#include <string_view>
#include <unordered_map>
#include <vector>

namespace pelora::search {

class HeatRecorder {
 public:
  virtual ~HeatRecorder() = default;
  // The paths of the leading results of one search were shown to the user.
  virtual void RecordExposure(const std::vector<std::string>& paths) = 0;
  // The user opened `path` from the results; `volume_serial` from its record, or "".
  virtual void RecordOpen(const std::string& path, const std::string& volume_serial) = 0;
};

}  // namespace pelora::search

namespace pelora::search {

class HeatProvider {
 public:
  virtual ~HeatProvider() = default;
  // Scores in (0, 1] for the hottest of `paths`, keyed by the caller's text; empty for none.
  virtual std::unordered_map<std::string, double> HeatScores(const std::vector<std::string>& paths) = 0;
  // The same over views of the paths, for a caller whose paths live in its own records: the up to
  // 10,000 paths of one search need not be copied to be asked about.
  virtual std::unordered_map<std::string, double> HeatScoresOf(std::span<const std::string_view> paths) {
    return HeatScores(std::vector<std::string>(paths.begin(), paths.end()));
  }
};

}  // namespace pelora::search
