#include "storage/repository/search_repo.h"

#include <algorithm>
#include <array>
#include <functional>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "foundation/runtime/json.h"
#include "foundation/runtime/text.h"

namespace pelora::repository {

using model::FileIndexRecord;
using model::FileInfo;
using model::SearchFilters;

namespace {

Error dbError(const Error& cause, std::string_view context) {
  return errors::WrapWithCode(Wrap(cause, context), errors::CodeDatabaseError);
}

constexpr size_t kBuildGroup = 100;

bool isTokenSeparator(char c) {
  switch (c) {
    case ' ': case '!': case '(': case ')': case ',': case '-': case '.': case ':':
    case ';': case '?': case '[': case ']': case '_': case '{': case '}':
      return true;
    default:
      return false;
  }
}

// Splits at every byte for which `sep` holds. The separators are ASCII, and no byte of a multi-byte
// UTF-8 character is ASCII, so cutting bytes never splits a character.
template <class Sep>
std::vector<std::string> cutLower(std::string_view text, Sep sep) {
  std::vector<std::string> out;
  size_t start = 0;
  for (size_t i = 0; i <= text.size(); ++i) {
    if (i == text.size() || sep(text[i])) {
      if (i > start) out.push_back(text::ToLower(text.substr(start, i - start)));
      start = i + 1;
    }
  }
  return out;
}

constexpr std::array<std::string_view, 25> kNoisePaths = {
    "$recycle.bin",
    "system volume information",
    "\\appdata\\local\\temp",
    "\\appdata\\local\\packages",
    "\\appdata\\local\\microsoft\\windows\\explorer",
    "\\appdata\\local\\crashdumps",
    "\\appdata\\local\\d3dscache",
    "\\appdata\\local\\fontcache",
    "\\appdata\\locallow",
    "\\appdata\\roaming\\microsoft\\windows\\recent",
    "\\appdata\\local\\microsoft\\windows\\inetcache",
    "\\appdata\\local\\google\\chrome\\user data\\default\\cache",
    "\\appdata\\local\\microsoft\\edge\\user data\\default\\cache",
    "\\appdata\\local\\mozilla\\firefox\\profiles",
    "\\appdata\\local\\microsoft\\windows\\history",
    "\\appdata\\local\\microsoft\\windows\\temporary internet files",
    "\\windows\\prefetch",
    "\\windows\\temp",
    "\\windows\\serviceprofiles",
    "ntuser.dat",
    "\\usrdat",
    "\\usrclass.dat",
    "thumbcache",
    "iconcache",
    "\\appdata\\local\\iconcache",
};

const std::unordered_set<std::string>& noiseExtensions() {
  static const std::unordered_set<std::string> set = {
      ".tmp", ".temp", ".log", ".bak", ".cache", ".thumbs.db", ".ds_store",
      ".swp", ".swo",  ".~",   ".part", ".crdownload", ".download",
  };
  return set;
}

char foldASCII(char c) { return (c >= 'A' && c <= 'Z') ? static_cast<char>(c + ('a' - 'A')) : c; }

// The key, with only A to Z folded, holds `q` as a run of bytes.
bool keyContainsQuery(std::string_view key, std::string_view q) {
  return std::search(key.begin(), key.end(), q.begin(), q.end(),
                     [](char a, char b) { return foldASCII(a) == b; }) != key.end();
}

std::string nameTokenKey(std::string_view token, std::string_view path) {
  std::string key;
  key.reserve(kSearchKeyPrefix.size() + token.size() + 1 + path.size());
  key.append(kSearchKeyPrefix).append(token).append(":").append(path);
  return key;
}

std::string pathSegmentKey(std::string_view segment, std::string_view path) {
  std::string key;
  key.reserve(kSearchPathKeyPrefix.size() + segment.size() + 1 + path.size());
  key.append(kSearchPathKeyPrefix).append(segment).append(":").append(path);
  return key;
}

struct PathHash {
  using is_transparent = void;
  size_t operator()(std::string_view s) const { return std::hash<std::string_view>{}(s); }
};
using PathSet = std::unordered_set<std::string, PathHash, std::equal_to<>>;

// The paths of one whole token: everything behind the second ":" of the keys from
// "search:<token>:" to "search:<token>;". With `within`, only paths already in it are kept.
// A failing iterator ends the scan with what it has.
PathSet prefixScan(database::DB& db, std::string_view token, const PathSet* within) {
  PathSet out;
  std::string lower;
  lower.append(kSearchKeyPrefix).append(token).append(":");
  std::string upper = lower;
  upper.back() = ';';
  auto it = db.NewIter({lower, upper});
  if (!it) return out;
  for (it->First(); it->Valid(); it->Next()) {
    const std::string_view key = it->Key();
    const size_t first = key.find(':');
    if (first == std::string_view::npos) continue;
    const size_t second = key.find(':', first + 1);
    if (second == std::string_view::npos) continue;
    const std::string_view path = key.substr(second + 1);
    if (within && !within->contains(path)) continue;
    out.emplace(path);
  }
  return out;
}

Status contextError(const Context& ctx) {
  if (auto st = ctx.Err(); !st) return st;
  return Ok();
}

// Decodes the history value: a JSON list of texts, null read as empty.
Result<std::vector<std::string>> decodeHistory(std::string_view value) {
  auto parsed = TRY(json::Parse(value));
  std::vector<std::string> out;
  if (parsed.is_null()) return out;
  if (!parsed.is_array()) return Failf("json: cannot unmarshal {} into Go value of type []string", parsed.type_name());
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return Failf("json: cannot unmarshal {} into Go value of type string", item.type_name());
    out.push_back(item.get<std::string>());
  }
  return out;
}

std::string encodeHistory(const std::vector<std::string>& list) {
  if (list.empty()) return "null";
  nlohmann::json arr = nlohmann::json::array();
  for (const auto& q : list) arr.push_back(q);
  return json::Dump(arr);
}

}  // namespace

std::vector<std::string> TokenizeForRepo(std::string_view text) { return cutLower(text, isTokenSeparator); }

std::vector<std::string> TokenizePathForRepo(std::string_view path) {
  return cutLower(path, [](char c) { return c == '/' || c == '\\'; });
}

bool FilterFileRecord(const FileIndexRecord& r, const SearchFilters& f) {
  const std::string lower_path = text::ToLower(r.Path);
  for (std::string_view noise : kNoisePaths)
    if (lower_path.find(noise) != std::string::npos) return false;
  const std::string ext = text::ToLower(r.Extension);
  if (noiseExtensions().contains(ext)) return false;
  if (!f.FileTypes.empty()) {
    const bool match = std::any_of(f.FileTypes.begin(), f.FileTypes.end(),
                                   [&](const std::string& t) { return text::ToLower(t) == ext; });
    if (!match) return false;
  }
  if (f.MinSize > 0 && r.Size < f.MinSize) return false;
  if (f.MaxSize > 0 && r.Size > f.MaxSize) return false;
  if (f.DateFrom > 0 && r.ModifiedTime < f.DateFrom) return false;
  if (f.DateTo > 0 && r.ModifiedTime > f.DateTo) return false;
  if (!f.Drives.empty() && std::find(f.Drives.begin(), f.Drives.end(), r.Drive) == f.Drives.end()) return false;
  return true;
}

FileInfo ToFileInfo(const FileIndexRecord& r) {
  FileInfo f;
  f.Path = r.Path;
  f.Name = r.Name;
  f.Size = r.Size;
  f.ModifiedTime = r.ModifiedTime;
  f.CreatedTime = r.CreatedTime;
  f.Extension = r.Extension;
  f.IsDirectory = r.FileType == "directory";
  f.VolumeSerial = r.VolumeSerial;
  return f;
}

SearchRepo::SearchRepo(std::shared_ptr<database::DB> db) : db_(db), ir_(std::move(db)) {}

Status SearchRepo::BuildSearchIndex(const std::vector<FileIndexRecord>& records) {
  for (size_t start = 0; start < records.size(); start += kBuildGroup) {
    const size_t end = std::min(records.size(), start + kBuildGroup);
    auto batch = db_->NewBatch();
    if (!batch) return Fail(dbError(batch.error(), "create batch search index"));
    for (size_t i = start; i < end; ++i) {
      const FileIndexRecord& r = records[i];
      for (const auto& token : TokenizeForRepo(r.Name))
        if (auto st = batch->Set(nameTokenKey(token, r.Path), ""); !st)
          return Fail(dbError(st.error(), "batch set search index"));
      for (const auto& segment : TokenizePathForRepo(r.Path))
        if (auto st = batch->Set(pathSegmentKey(segment, r.Path), ""); !st)
          return Fail(dbError(st.error(), "batch set search index"));
    }
    if (auto st = batch->Commit(false); !st) return Fail(dbError(st.error(), "batch commit search index"));
    (void)batch->Close();
  }
  return Ok();
}

Result<SearchPage> SearchRepo::FastSearch(const Context& ctx, std::string_view query, const SearchFilters& filters,
                                          int64_t limit, int64_t offset) {
  if (query.empty()) return Search(ctx, "", filters, "", "", limit, offset);
  const auto tokens = TokenizeForRepo(query);
  if (tokens.empty()) return SearchPage{};

  PathSet candidates = prefixScan(*db_, tokens[0], nullptr);
  for (size_t i = 1; i < tokens.size() && !candidates.empty(); ++i)
    candidates = prefixScan(*db_, tokens[i], &candidates);
  if (candidates.empty()) return SearchPage{};

  SearchPage page;
  page.total = static_cast<int64_t>(candidates.size());
  std::vector<std::string> sorted(std::make_move_iterator(candidates.begin()),
                                  std::make_move_iterator(candidates.end()));
  candidates.clear();
  std::sort(sorted.begin(), sorted.end());

  // The records are read in path order a slice at a time, so a small page reads only what it shows.
  const int64_t want = std::max<int64_t>(offset, 0) + std::max<int64_t>(limit, 1);
  const size_t slice = static_cast<size_t>(std::clamp<int64_t>(want, 64, 4096));
  int64_t skipped = 0;
  for (size_t start = 0; start < sorted.size(); start += slice) {
    const size_t end = std::min(sorted.size(), start + slice);
    std::vector<std::string> paths(sorted.begin() + static_cast<ptrdiff_t>(start),
                                   sorted.begin() + static_cast<ptrdiff_t>(end));
    const RecordMap live = ir_.GetMany(paths);
    for (const auto& path : paths) {
      TRY(contextError(ctx));
      const auto it = live.find(path);
      if (it == live.end() || !FilterFileRecord(it->second, filters)) continue;
      if (skipped < offset) {
        ++skipped;
        continue;
      }
      page.files.push_back(ToFileInfo(it->second));
      if (static_cast<int64_t>(page.files.size()) >= limit) return page;
    }
  }
  return page;
}

Result<SearchPage> SearchRepo::Search(const Context& ctx, std::string_view query, const SearchFilters& filters,
                                      std::string_view sort_by, std::string_view sort_order, int64_t limit,
                                      int64_t offset) {
  auto it = TRY(db_->NewIter({std::string(kFileKeyPrefix), FileKeyUpperBound()}));
  const std::string q = text::ToLower(query);
  std::vector<FileInfo> files;
  for (it.First(); it.Valid(); it.Next()) {
    TRY(contextError(ctx));
    if (!q.empty() && !keyContainsQuery(it.Key(), q)) continue;
    auto rec = model::UnmarshalFileIndexRecord(it.Value());
    if (!rec || rec->Deleted) continue;
    if (!q.empty() && rec->LowerName.find(q) == std::string::npos && rec->LowerPath.find(q) == std::string::npos)
      continue;
    if (!FilterFileRecord(*rec, filters)) continue;
    files.push_back(ToFileInfo(*rec));
  }
  TRY(it.Error());
  SortResults(files, sort_by, sort_order);

  SearchPage page;
  page.total = static_cast<int64_t>(files.size());
  const size_t start = static_cast<size_t>(std::clamp<int64_t>(offset, 0, page.total));
  const size_t end = static_cast<size_t>(std::clamp<int64_t>(static_cast<int64_t>(start) + std::max<int64_t>(limit, 0),
                                                             0, page.total));
  page.files.assign(std::make_move_iterator(files.begin() + static_cast<ptrdiff_t>(start)),
                    std::make_move_iterator(files.begin() + static_cast<ptrdiff_t>(end)));
  return page;
}

void SearchRepo::SortResults(std::vector<FileInfo>& files, std::string_view sort_by, std::string_view sort_order) {
  if (files.empty()) return;
  const bool asc = sort_order == "asc";
  auto compareKey = [&](const FileInfo& a, const FileInfo& b) -> int {
    if (sort_by == "name") return a.Name.compare(b.Name);
    const int64_t x = sort_by == "size" ? a.Size : a.ModifiedTime;
    const int64_t y = sort_by == "size" ? b.Size : b.ModifiedTime;
    return x < y ? -1 : (x > y ? 1 : 0);
  };
  std::stable_sort(files.begin(), files.end(), [&](const FileInfo& a, const FileInfo& b) {
    const int c = compareKey(a, b);
    if (c != 0) return asc ? c < 0 : c > 0;
    return a.Path < b.Path;
  });
}

bool SearchRepo::FilterFile(std::string_view path, const SearchFilters& filters) {
  auto rec = ir_.Get(path);
  if (!rec || !rec->has_value()) return false;
  return FilterFileRecord(**rec, filters);
}

Result<std::vector<FileInfo>> SearchRepo::GetFilesByPaths(const Context& ctx, const std::vector<std::string>& paths) {
  TRY(contextError(ctx));
  std::vector<FileInfo> out;
  if (paths.empty()) return out;
  const RecordMap live = ir_.GetMany(paths);
  out.reserve(live.size());
  for (const auto& path : paths) {
    TRY(contextError(ctx));
    if (auto it = live.find(path); it != live.end()) out.push_back(ToFileInfo(it->second));
  }
  return out;
}

RecordMap SearchRepo::GetMany(const std::vector<std::string>& paths) { return ir_.GetMany(paths); }

Status SearchRepo::MarkFTSIndexed(const std::vector<std::string>& paths) { return ir_.BatchMarkFTSIndexed(paths); }

Status SearchRepo::IterateAllWithFTSStatus(const Context& ctx, const FileStatusFn& fn) {
  auto it = TRY(db_->NewIter({std::string(kFileKeyPrefix), FileKeyUpperBound()}));
  for (it.First(); it.Valid(); it.Next()) {
    TRY(contextError(ctx));
    auto rec = model::UnmarshalFileIndexRecord(it.Value());
    if (!rec || rec->Deleted) continue;
    TRY(fn(ToFileInfo(*rec), rec->FTSIndexed));
  }
  return it.Error();
}

Status SearchRepo::IterateAll(const Context& ctx, const FileFn& fn) {
  return IterateAllWithFTSStatus(ctx, [&](const FileInfo& f, bool) { return fn(f); });
}

Result<int64_t> SearchRepo::GetFileCount() {
  if (!count_dirty_.load(std::memory_order_acquire)) {
    const int64_t cached = cached_count_.load(std::memory_order_acquire);
    if (cached > 0) return cached;
  }
  auto it = TRY(db_->NewIter({std::string(kFileKeyPrefix), FileKeyUpperBound()}));
  int64_t count = 0;
  for (it.First(); it.Valid(); it.Next()) {
    auto rec = model::UnmarshalFileIndexRecord(it.Value());
    if (rec && !rec->Deleted) ++count;
  }
  TRY(it.Error());
  cached_count_.store(count, std::memory_order_release);
  count_dirty_.store(false, std::memory_order_release);
  return count;
}

void SearchRepo::InvalidateFileCount() { count_dirty_.store(true, std::memory_order_release); }

Result<std::vector<std::string>> SearchRepo::GetHistory(int limit) {
  auto value = db_->Get(kHistoryKey);
  if (!value) {
    if (Is(value.error(), database::ErrNotFound())) return std::vector<std::string>{};
    return Fail(value.error());
  }
  auto list = TRY(decodeHistory(*value));
  if (limit > 0 && list.size() > static_cast<size_t>(limit)) list.resize(static_cast<size_t>(limit));
  return list;
}

Status SearchRepo::AddToHistory(std::string_view query) {
  const auto old = TRY(GetHistory(9));
  std::vector<std::string> list;
  list.reserve(old.size() + 1);
  list.emplace_back(query);
  for (const auto& q : old)
    if (q != query) list.push_back(q);
  return db_->Set(kHistoryKey, encodeHistory(list));
}

Status SearchRepo::RemoveHistory(std::string_view query) {
  const auto old = TRY(GetHistory(0));
  std::vector<std::string> list;
  for (const auto& q : old)
    if (q != query) list.push_back(q);
  return db_->Set(kHistoryKey, encodeHistory(list));
}

Status SearchRepo::ClearHistory() { return db_->Delete(kHistoryKey); }

Result<std::vector<std::string>> SearchRepo::SearchByPrefix(std::string_view prefix, int limit) {
  std::string lower(kSearchKeyPrefix);
  lower += text::ToLower(prefix);
  auto it = TRY(db_->NewIter({lower, database::PrefixUpperBound(lower)}));
  std::vector<std::string> out;
  std::unordered_set<std::string> seen;
  for (it.First(); it.Valid(); it.Next()) {
    const std::string_view rest = it.Key().substr(kSearchKeyPrefix.size());
    const size_t colon = rest.find(':');
    if (colon == std::string_view::npos) continue;
    std::string path(rest.substr(colon + 1));
    if (!seen.insert(path).second) continue;
    out.push_back(std::move(path));
    if (limit > 0 && out.size() >= static_cast<size_t>(limit)) break;
  }
  TRY(it.Error());
  return out;
}

}  // namespace pelora::repository
