// What a file search over the full-text index reads from the store's file records, and how: the
// search hands FTSIndex::SearchWithCoverage a FileRecordSource (the search key repository is one),
// and the index asks it, downward, for the live files its filter keeps and, where the records hold
// the same rows as files_fts (the store's file table with its term index), for the ranked rows
// themselves. Nothing is called back upward: the filter is data, the source a port of this header.
#pragma once

#include <cstdint>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <vector>

#include "foundation/model/search.h"
#include "runtime/context.h"
#include "runtime/error.h"

namespace pelora::storage {

// What the ordering of a late answer reads of a file before the file itself is put together: its
// last path element, its name, its extension and when it was modified, and the last element as
// text::ToLower gives it (empty when not known). The views last only for the call they are handed to.
struct LateGlance {
  std::string_view tail, name, ext;
  int64_t modified = 0;
  std::string_view lower_tail;
};

// The files of a ranked answer of many, of which few are shown, handed out empty: only those asked
// for are put together, whole.
class LatePaths {
 public:
  virtual ~LatePaths() = default;
  // Puts each whole file files[at[k]] in place (`files` being the list as handed out, unmoved).
  // False when the rows were renumbered since the answer was made: the files cannot be known any
  // more and the answer must be asked for again.
  virtual bool Fill(const std::vector<uint32_t>& at, std::vector<foundation::FileInfo>& files) = 0;
  // Calls see(i, glance of files[i]) for each i of `at` in turn (for every file, in position order,
  // when `at` is null). False, having called nothing or only part, when the rows were renumbered.
  virtual bool Glance(const std::vector<uint32_t>* at,
                      const std::function<void(uint32_t i, const LateGlance& g)>& see) const = 0;
  // The list was cut down to the files at `kept` (ascending), in that order: file k is from now on
  // the one that stood at kept[k].
  virtual void Keep(const std::vector<uint32_t>& kept) = 0;
  // Whether files[a] comes before files[b] in rank order. Late files may come in no particular
  // order (their reader orders them anyway); this is the order they stand for.
  virtual bool Earlier(uint32_t a, uint32_t b) const { return a < b; }
};

// The rows matching a MATCH expression of files_fts, best first by bm25 with the weights 10 (name),
// 2 (path) and 0.5 (ext).
struct RankedRows {
  std::vector<std::string> paths;
  std::vector<int64_t> rowids;
  std::vector<std::string> names;  // the name column, or the base names when `base_names`
  std::vector<std::string> exts;
  bool base_names = false;
  // With a filter: the files of the rows it kept, file i being row i, holding path, base name and
  // extension; `paths` then stays empty, and `names` and `exts` too unless they hold the columns.
  std::vector<foundation::FileInfo> files;
  // Per row, how many of the terms asked for match it as prefix queries, when the source counted them.
  std::optional<std::vector<int>> coverage;
  // When set, `files` are empty until `late` puts them in, and come in no particular order:
  // late->Earlier gives their rank order.
  std::shared_ptr<LatePaths> late;
  // Rows the expression matched before the filter (as far as they were read), and how many of those
  // had a live record.
  int64_t matched = 0;
  int64_t live = 0;
  int64_t lookup_ns = 0;  // spent in the records' lookups of the filter

  size_t size() const { return files.empty() ? paths.size() : files.size(); }
  const std::string& path(size_t i) const { return files.empty() ? paths[i] : files[i].Path; }
  const std::string& name(size_t i) const { return names.empty() ? files[i].Name : names[i]; }
  const std::string& ext(size_t i) const { return exts.empty() ? files[i].Extension : exts[i]; }
};

// The character fallback's units as the coverage rule reads them: a kept row holds at least `need`
// of them as token prefixes and every Latin unit in its lower-cased path. A Han unit (one character
// of U+4E00..U+9FFF) can count only where the row's name, path or extension holds it; `others` is
// the number of units that may count anywhere.
struct FallbackUnits {
  std::vector<std::string> han, latin;
  size_t others = 0;
  size_t need = 0;
};

// The live files among some paths that pass a filter, in the paths' order (repeats repeat), and how
// many of the paths had a live record before the filter.
struct LiveFiles {
  std::vector<foundation::FileInfo> files;
  int64_t live = 0;
};

// The store's file records as a file search reads them. Safe for concurrent use.
class FileRecordSource {
 public:
  virtual ~FileRecordSource() = default;

  // The files of the live records of `paths` that pass `filters` and the noise rules (as
  // FilterFileRecord tests them). Never fails.
  virtual LiveFiles FilteredFiles(const std::vector<std::string>& paths, const foundation::SearchFilters& filters) = 0;

  // The number of rows the source can rank, when it holds the rows of the full-text index itself;
  // nullopt when it cannot rank now. The index compares it with its own row count: only the same
  // rows give the same ranks.
  virtual std::optional<int64_t> RankedRowCount() = 0;
  // The ranked MATCH of `expression` as files_fts answers it, at most `limit` rows (all when below
  // 1); with `filters` (may be null) only the live rows they keep, as their files, the limit counting
  // kept rows. With `cover` (may be null) it may count each row's coverage of those terms. With
  // `late_paths` the files may come empty, with `late` set. nullopt:
  // files_fts answers instead. Errors: the context's.
  virtual std::optional<Result<RankedRows>> RankRows(const Context& ctx, std::string_view expression, int limit,
                                                     const foundation::SearchFilters* filters,
                                                     const std::vector<std::string>* cover, bool late_paths) = 0;
  // Whether some live row may pass the fallback's coverage rule for `units`: false only when none
  // can; nullopt when unknown.
  virtual std::optional<bool> MayHoldUnits(const FallbackUnits& units) = 0;
};

}  // namespace pelora::storage
