#include "storage/repository/search_repo.h"

#include <algorithm>
#include <array>
#include <functional>
#include <future>
#include <memory>
#include <optional>
#include <unordered_set>
#include <utility>

#include <nlohmann/json.hpp>

#include "foundation/errors/codes.h"
#include "runtime/heap_trim.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "storage/repository/file_table.h"
#include "storage/repository/match_expression.h"
#include "runtime/json_decode.h"

namespace pelora::storage {

using foundation::FileIndexRecord;
using foundation::FileInfo;
using foundation::SearchFilters;

namespace {

Error dbError(const Error& cause, std::string_view context) {
  return foundation::WrapWithCode(Wrap(cause, context), foundation::CodeDatabaseError);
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

// The scan of one whole token: the paths behind the second ":" of the keys from "search:<token>:"
// to "search:<token>;" (the prefix with its last byte raised by one). Names tokens never hold ":",
// so a path p is in the set exactly when the key "search:<token>:p" exists. A scan that cannot open
// its iterator, or whose iterator fails, ends with what it has read.
class TokenScan {
 public:
  TokenScan(storage::DB& db, std::string_view token) : token_(token) {
    std::string lower;
    lower.append(kSearchKeyPrefix).append(token).append(":");
    std::string upper = lower;
    upper.back() = ';';
    if (auto it = db.NewIter({lower, upper})) {
      it_.emplace(std::move(*it));
      done_ = !it_->First();
    } else {
      done_ = true;
    }
  }

  // Reads up to `n` more keys (all with n == 0); true once the range is exhausted. With `within`, only
  // paths already in it are kept.
  bool Step(size_t n, const PathSet* within = nullptr) {
    for (size_t read = 0; !done_ && (n == 0 || read < n); ++read) {
      const std::string_view key = it_->Key();
      const size_t first = key.find(':');
      const size_t second = first == std::string_view::npos ? first : key.find(':', first + 1);
      if (second != std::string_view::npos) {
        const std::string_view path = key.substr(second + 1);
        if (!within || within->contains(path)) paths_.emplace(path);
      }
      done_ = !it_->Next();
    }
    if (done_ && it_) (void)it_->Close();  // the scan is over; closing only releases the iterator
    return done_;
  }

  bool Done() const { return done_; }
  const std::string& Token() const { return token_; }
  PathSet& Paths() { return paths_; }
  size_t Read() const { return paths_.size(); }

 private:
  std::string token_;
  std::optional<storage::Iter> it_;
  PathSet paths_;
  bool done_ = false;
};

// Up to this many candidates, the other tokens are checked key by key instead of scanned.
constexpr size_t kPointCheckLimit = 4096;
constexpr size_t kScanStep = 256;

// The paths named by every token (the intersection of the tokens' sets). The tokens are scanned side
// by side until the smallest set is complete; the others are then checked key by key for those
// candidates, or scanned to the end when the candidates are many. The answer does not depend on the
// order: it is the same intersection either way.
PathSet intersectTokens(storage::DB& db, const std::vector<std::string>& tokens) {
  std::vector<std::unique_ptr<TokenScan>> scans;
  for (const auto& t : tokens) {
    const bool repeated = std::any_of(scans.begin(), scans.end(), [&](const auto& s) { return s->Token() == t; });
    if (!repeated) scans.push_back(std::make_unique<TokenScan>(db, t));
  }
  size_t smallest = scans.size();
  while (smallest == scans.size()) {
    for (size_t i = 0; i < scans.size(); ++i) {
      if (scans[i]->Done() || scans[i]->Step(kScanStep)) {
        smallest = i;
        break;
      }
    }
  }
  PathSet candidates = std::move(scans[smallest]->Paths());
  for (size_t i = 0; i < scans.size() && !candidates.empty(); ++i) {
    if (i == smallest) continue;
    TokenScan& scan = *scans[i];
    if (candidates.size() > kPointCheckLimit) {
      // Finish the scan, keeping only what is already a candidate.
      PathSet kept;
      for (auto& p : scan.Paths())
        if (candidates.contains(p)) kept.insert(p);
      scan.Paths() = std::move(kept);
      scan.Step(0, &candidates);
      candidates = std::move(scan.Paths());
      continue;
    }
    std::vector<std::string> paths(candidates.begin(), candidates.end());
    std::vector<std::string> keys;
    keys.reserve(paths.size());
    for (const auto& p : paths) keys.push_back(std::string(kSearchKeyPrefix) + scan.Token() + ":" + p);
    const auto read = db.GetMany(keys, 8);
    PathSet kept;
    for (size_t j = 0; j < paths.size(); ++j)
      if (read.found[j]) kept.insert(std::move(paths[j]));
    candidates = std::move(kept);
  }
  return candidates;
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
  if (!parsed.is_array()) return Fail(json::MismatchError("history", "", "a list of strings", parsed));
  out.reserve(parsed.size());
  for (const auto& item : parsed) {
    if (item.is_null()) {
      out.emplace_back();
      continue;
    }
    if (!item.is_string()) return Fail(json::MismatchError("history item", "", "a string", item));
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

namespace {

// `s` lower-cased as text::ToLower does it, for texts compared with ASCII patterns. Only two
// characters outside ASCII lower-case into ASCII (U+0130 and the Kelvin sign U+212A); without them,
// folding A to Z alone gives the same ASCII bytes at the same places, at a fraction of the cost.
void lowerForASCIIMatch(std::string_view s, std::string& out) {
  if (s.find("\xC4\xB0") != std::string_view::npos || s.find("\xE2\x84\xAA") != std::string_view::npos) {
    out = text::ToLower(s);
    return;
  }
  out.assign(s);
  for (auto& c : out) c = foldASCII(c);
}

bool isASCII(std::string_view s) {
  return std::all_of(s.begin(), s.end(), [](char c) { return static_cast<unsigned char>(c) < 0x80; });
}

}  // namespace

std::string FilterExtension(std::string_view e) {
  std::string ext(e);
  if (isASCII(ext)) {
    for (auto& c : ext) c = foldASCII(c);
  } else {
    ext = text::ToLower(ext);
  }
  return ext;
}

namespace {

// Per byte of a path (either case of a letter): the noise fragments that begin with it, as a bit set
// over kNoisePaths.
struct NoiseStarts {
  std::array<uint32_t, 256> at{};
  NoiseStarts() {
    static_assert(kNoisePaths.size() <= 32);
    for (size_t i = 0; i < kNoisePaths.size(); ++i) {
      const auto c = static_cast<unsigned char>(kNoisePaths[i][0]);
      at[c] |= 1u << i;
      if (c >= 'a' && c <= 'z') at[c - 'a' + 'A'] |= 1u << i;
    }
  }
};

// Whether `path`, with only A to Z folded, holds a noise fragment: the fragments are lower-case
// ASCII, so they are compared with the path's own bytes folded one at a time, in one pass over it,
// rather than with a folded copy once per fragment.
bool foldedPathHoldsNoise(std::string_view path) {
  static const NoiseStarts starts;
  const size_t n = path.size();
  for (size_t i = 0; i < n; ++i) {
    uint32_t maybe = starts.at[static_cast<unsigned char>(path[i])];
    while (maybe != 0) {
      const std::string_view frag = kNoisePaths[static_cast<size_t>(__builtin_ctz(maybe))];
      maybe &= maybe - 1;
      if (n - i < frag.size()) continue;
      size_t k = 1;
      while (k < frag.size() && foldASCII(path[i + k]) == frag[k]) ++k;
      if (k == frag.size()) return true;
    }
  }
  return false;
}

// Whether the extension, lower-cased as FilterExtension does it, is a noise extension; without the
// string FilterExtension makes for the set, when the extension is short ASCII as nearly all are.
bool noiseExtension(std::string_view ext) {
  static constexpr size_t kLongest = 16;
  if (ext.size() > kLongest || !isASCII(ext)) return noiseExtensions().contains(FilterExtension(ext));
  char folded[kLongest];
  for (size_t i = 0; i < ext.size(); ++i) folded[i] = foldASCII(ext[i]);
  const std::string_view want(folded, ext.size());
  static const std::vector<std::string> all(noiseExtensions().begin(), noiseExtensions().end());
  for (const auto& e : all)
    if (e == want) return true;
  return false;
}

}  // namespace

bool IsNoiseRecord(const FileIndexRecord& r) {
  // Only these two characters lower-case into ASCII bytes that A-to-Z folding does not give.
  if (r.Path.find("\xC4\xB0") != std::string::npos || r.Path.find("\xE2\x84\xAA") != std::string::npos) {
    thread_local std::string lower_path;
    lowerForASCIIMatch(r.Path, lower_path);
    for (std::string_view noise : kNoisePaths)
      if (lower_path.find(noise) != std::string::npos) return true;
  } else if (foldedPathHoldsNoise(r.Path)) {
    return true;
  }
  return noiseExtension(r.Extension);
}

bool FilterFileRecord(const FileIndexRecord& r, const SearchFilters& f) {
  if (IsNoiseRecord(r)) return false;
  const std::string ext = FilterExtension(r.Extension);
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

namespace {

// ToFileInfo, taking the record's texts instead of copying them.
FileInfo toFileInfo(FileIndexRecord&& r) {
  FileInfo f;
  f.Path = std::move(r.Path);
  f.Name = std::move(r.Name);
  f.Size = r.Size;
  f.ModifiedTime = r.ModifiedTime;
  f.CreatedTime = r.CreatedTime;
  f.Extension = std::move(r.Extension);
  f.IsDirectory = r.FileType == "directory";
  f.VolumeSerial = std::move(r.VolumeSerial);
  return f;
}

}  // namespace

SearchRepo::SearchRepo(std::shared_ptr<storage::DB> db) : db_(db), ir_(db), table_(FileTable::Of(*db)) {
  // A first index grows the file table's arrays to tens of megabytes while the walk's threads
  // allocate beside it: with thresholds left to follow the largest block freed, each outgrown copy
  // stays in some thread's arena (about 50 MB more at the peak over a million files). Fixed before
  // the first batch, they are mapped on their own and unmapped when outgrown.
  HeapTrimmer::FixHeapThresholds();
}

void SearchRepo::StartFileTable(std::function<void(std::optional<int64_t>)> ended) {
  table_->StartLoad(std::move(ended));
}

void SearchRepo::EnableTermIndex() { table_->EnableTermIndex(); }

void SearchRepo::KeepFileTableImage(std::string path) { table_->KeepImage(std::move(path)); }

Status SearchRepo::BuildSearchIndex(const std::vector<FileIndexRecord>& records) {
  for (size_t start = 0; start < records.size(); start += kBuildGroup) {
    const size_t end = std::min(records.size(), start + kBuildGroup);
    auto batch = db_->NewBatch();
    if (!batch) return Fail(dbError(batch.error(), "create batch search index"));
    std::vector<std::string> keys;
    for (size_t i = start; i < end; ++i) {
      const FileIndexRecord& r = records[i];
      for (const auto& token : TokenizeForRepo(r.Name)) keys.push_back(nameTokenKey(token, r.Path));
      for (const auto& segment : TokenizePathForRepo(r.Path)) keys.push_back(pathSegmentKey(segment, r.Path));
    }
    // All values are empty, so the order inside the batch changes nothing but the speed: the store
    // inserts keys in ascending order much faster.
    std::sort(keys.begin(), keys.end());
    for (const auto& key : keys)
      if (auto st = batch->Set(key, ""); !st) return Fail(dbError(st.error(), "batch set search index"));
    if (auto st = batch->Commit(false); !st) return Fail(dbError(st.error(), "batch commit search index"));
    (void)batch->Close();  // committed above; closing only releases it
  }
  return Ok();
}

std::unique_ptr<SortedKeyLoad> SearchRepo::NewSearchKeyLoad(SortedKeyLoadOptions options) {
  return std::make_unique<SortedKeyLoad>(*db_, options);
}

Status SearchRepo::AddSearchKeys(SortedKeyLoad& load, const std::vector<FileIndexRecord>& records) {
  return AddSearchKeys(load, SearchKeyBatch::Cut(records));
}

Status SearchRepo::AddSearchKeys(SortedKeyLoad& load, const SearchKeyBatch& keys) {
  // The batch hands a folder's groups and a record's path as the same bytes for every key that
  // shares them, which the load then looks up once.
  thread_local std::vector<SortedKeyLoad::KeyView> views;
  views.clear();
  views.reserve(keys.Size());
  (void)keys.ForEach([&](std::string_view group, std::string_view path) {
    views.push_back({group, path});
    return Ok();
  });
  return load.AddViews(views);
}

SearchKeyBatch SearchKeyBatch::Cut(const std::vector<FileIndexRecord>& records, const std::vector<uint8_t>* take) {
  SearchKeyBatch out;
  size_t bytes = 0;
  for (const auto& r : records) bytes += 2 * r.Path.size() + r.Name.size() + 64;
  out.bytes_.reserve(bytes);
  out.paths_.reserve(records.size());
  out.keys_.reserve(records.size() * 8);
  for (size_t i = 0; i < records.size(); ++i)
    if (take == nullptr || (i < take->size() && (*take)[i])) out.cut(records[i]);
  return out;
}

// TokenizeForRepo and TokenizePathForRepo, written straight into the batch: a part of ASCII bytes
// (nearly all of them) is folded where it lands, the rest is lower-cased as those do it.
void SearchKeyBatch::cut(const FileIndexRecord& r) {
  const auto path = static_cast<uint32_t>(paths_.size());
  paths_.emplace_back(bytes_.size(), r.Path.size());
  bytes_.append(r.Path);
  const auto parts = [&](std::string_view text, std::string_view prefix, const auto& sep) {
    size_t start = 0;
    for (size_t i = 0; i <= text.size(); ++i) {
      if (i == text.size() || sep(text[i])) {
        if (i > start) addGroup(prefix, text.substr(start, i - start), path);
        start = i + 1;
      }
    }
  };
  const auto isPathSeparator = [](char c) { return c == '/' || c == '\\'; };
  parts(r.Name, kSearchKeyPrefix, isTokenSeparator);
  // The files of one folder come one after another: the folder's segments are cut and lower-cased
  // once, and their groups shared by the keys of every file in it.
  const std::string_view whole(r.Path);
  const size_t last = whole.find_last_of("/\\");
  const std::string_view folder = whole.substr(0, last == std::string_view::npos ? 0 : last + 1);
  if (folder != folder_) {
    folder_.assign(folder);
    folder_groups_.clear();
    const size_t first = keys_.size();
    parts(folder, kSearchPathKeyPrefix, isPathSeparator);
    for (size_t k = first; k < keys_.size(); ++k) folder_groups_.emplace_back(keys_[k].group_at, keys_[k].group_len);
  } else {
    for (const auto& [at, len] : folder_groups_) keys_.push_back(Key{at, len, path});
  }
  parts(whole.substr(folder.size()), kSearchPathKeyPrefix, isPathSeparator);
}

void SearchKeyBatch::addGroup(std::string_view prefix, std::string_view part, uint32_t path) {
  const size_t at = bytes_.size();
  bytes_.append(prefix);
  if (isASCII(part)) {
    const size_t from = bytes_.size();
    bytes_.append(part);
    for (size_t i = from; i < bytes_.size(); ++i)
      if (bytes_[i] >= 'A' && bytes_[i] <= 'Z') bytes_[i] = static_cast<char>(bytes_[i] + ('a' - 'A'));
  } else {
    bytes_.append(text::ToLower(part));
  }
  bytes_.push_back(':');
  keys_.push_back(Key{at, static_cast<uint32_t>(bytes_.size() - at), path});
}

Result<SearchPage> SearchRepo::FastSearch(const Context& ctx, std::string_view query, const SearchFilters& filters,
                                          int64_t limit, int64_t offset) {
  if (query.empty()) return Search(ctx, "", filters, "", "", limit, offset);
  const auto tokens = TokenizeForRepo(query);
  if (tokens.empty()) return SearchPage{};

  PathSet candidates = intersectTokens(*db_, tokens);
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

namespace {

// The order of SortResults for any row with Name, Size, ModifiedTime and Path.
template <class Row>
auto resultOrder(std::string_view sort_by, std::string_view sort_order) {
  const bool asc = sort_order == "asc";
  const int by = sort_by == "name" ? 0 : (sort_by == "size" ? 1 : 2);
  return [asc, by](const Row& a, const Row& b) {
    int c = 0;
    if (by == 0) {
      c = a.Name.compare(b.Name);
    } else {
      const int64_t x = by == 1 ? a.Size : a.ModifiedTime;
      const int64_t y = by == 1 ? b.Size : b.ModifiedTime;
      c = x < y ? -1 : (x > y ? 1 : 0);
    }
    if (c != 0) return asc ? c < 0 : c > 0;
    return a.Path < b.Path;
  };
}

}  // namespace

Result<SearchPage> SearchRepo::Search(const Context& ctx, std::string_view query, const SearchFilters& filters,
                                      std::string_view sort_by, std::string_view sort_order, int64_t limit,
                                      int64_t offset) {
  if (use_table_.load(std::memory_order_acquire)) {
    if (auto page = table_->Search(ctx, query, filters, sort_by, sort_order, limit, offset)) return std::move(*page);
    table_->StartLoad();
  }
  return SearchStore(ctx, query, filters, sort_by, sort_order, limit, offset);
}

Result<SearchPage> SearchRepo::SearchStore(const Context& ctx, std::string_view query, const SearchFilters& filters,
                                           std::string_view sort_by, std::string_view sort_order, int64_t limit,
                                           int64_t offset) {
  auto it = TRY(db_->NewIter(FileFamilyWalk()));
  const std::string q = text::ToLower(query);
  std::vector<FileInfo> matches;
  for (it.First(); it.Valid(); it.Next()) {
    TRY(contextError(ctx));
    if (!q.empty() && !keyContainsQuery(it.Key(), q)) continue;
    auto rec = DecodeFileRecord(it.Key(), it.Value());
    if (!rec || rec->Deleted) continue;
    if (!q.empty() && rec->LowerName.find(q) == std::string::npos && rec->LowerPath.find(q) == std::string::npos)
      continue;
    if (!FilterFileRecord(*rec, filters)) continue;
    matches.push_back(toFileInfo(std::move(*rec)));
  }
  TRY(it.Error());

  // The matches are sorted through their positions, which is cheaper than moving whole rows.
  std::vector<uint32_t> order(matches.size());
  for (uint32_t i = 0; i < order.size(); ++i) order[i] = i;
  const auto less = resultOrder<FileInfo>(sort_by, sort_order);
  std::stable_sort(order.begin(), order.end(), [&](uint32_t a, uint32_t b) { return less(matches[a], matches[b]); });

  SearchPage page;
  page.total = static_cast<int64_t>(matches.size());
  const int64_t start = std::clamp<int64_t>(offset, 0, page.total);
  const int64_t end = std::clamp<int64_t>(start + std::max<int64_t>(limit, 0), 0, page.total);
  page.files.reserve(static_cast<size_t>(end - start));
  for (int64_t i = start; i < end; ++i) page.files.push_back(std::move(matches[order[static_cast<size_t>(i)]]));
  return page;
}

void SearchRepo::SortResults(std::vector<FileInfo>& files, std::string_view sort_by, std::string_view sort_order) {
  if (files.empty()) return;
  std::stable_sort(files.begin(), files.end(), resultOrder<FileInfo>(sort_by, sort_order));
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
  if (use_table_.load(std::memory_order_acquire)) {
    if (auto found = table_->Lookup(paths, nullptr)) return std::move(found->files);
    table_->StartLoad();
  }
  const RecordMap live = ir_.GetMany(paths);
  out.reserve(live.size());
  for (const auto& path : paths) {
    TRY(contextError(ctx));
    if (auto it = live.find(path); it != live.end()) out.push_back(ToFileInfo(it->second));
  }
  return out;
}

RecordMap SearchRepo::GetMany(const std::vector<std::string>& paths) { return ir_.GetMany(paths); }

SearchRepo::LiveFiles SearchRepo::GetFilteredFiles(const std::vector<std::string>& paths, const SearchFilters& filters) {
  if (use_table_.load(std::memory_order_acquire)) {
    if (auto found = table_->Lookup(paths, &filters)) return LiveFiles{std::move(found->files), found->live};
    table_->StartLoad();
  }
  const RecordMap live = ir_.GetMany(paths);
  LiveFiles out;
  out.files.reserve(live.size());
  for (const auto& path : paths) {
    auto it = live.find(path);
    if (it == live.end()) continue;
    ++out.live;
    if (FilterFileRecord(it->second, filters)) out.files.push_back(ToFileInfo(it->second));
  }
  return out;
}

std::optional<int64_t> SearchRepo::RankedRowCount() {
  if (!UsesFileTable()) return std::nullopt;
  return table_->IndexedCount();
}

namespace {

// The files of a ranked answer's rows, put together from the table when asked for. The table is
// held, and a row's path never changes while its number stands; its other fields are read as they
// are when asked for, as a write just before the answer would have left them.
class TablePaths final : public LatePaths {
 public:
  TablePaths(std::shared_ptr<FileTable> table, std::vector<uint32_t> rows, uint64_t generation,
             std::vector<double> ranks, std::vector<int64_t> rowids)
      : table_(std::move(table)),
        rows_(std::move(rows)),
        generation_(generation),
        ranks_(std::move(ranks)),
        rowids_(std::move(rowids)) {}
  bool Fill(const std::vector<uint32_t>& at, std::vector<foundation::FileInfo>& files) override {
    return table_->FillFiles(generation_, rows_, at, files);
  }
  bool Glance(const std::vector<uint32_t>* at,
              const std::function<void(uint32_t, const LateGlance&)>& see) const override {
    return table_->GlanceRows(generation_, rows_, at, see);
  }
  void Keep(const std::vector<uint32_t>& kept) override {
    // Ascending: each file moves down or stays, so one pass moves them all.
    for (size_t k = 0; k < kept.size(); ++k) {
      rows_[k] = rows_[kept[k]];
      ranks_[k] = ranks_[kept[k]];
      rowids_[k] = rowids_[kept[k]];
    }
    rows_.resize(kept.size());
    ranks_.resize(kept.size());
    rowids_.resize(kept.size());
  }
  bool Earlier(uint32_t a, uint32_t b) const override {
    return RanksBefore(ScoredRow{ranks_[a], rowids_[a], 0}, ScoredRow{ranks_[b], rowids_[b], 0});
  }

 private:
  std::shared_ptr<FileTable> table_;
  std::vector<uint32_t> rows_;
  uint64_t generation_;
  std::vector<double> ranks_;   // per file, as the table ranked it
  std::vector<int64_t> rowids_;
};

}  // namespace

std::optional<Result<RankedRows>> SearchRepo::RankRows(const Context& ctx, std::string_view expression, int limit,
                                                       const SearchFilters* filters,
                                                       const std::vector<std::string>* cover, bool late_paths) {
  if (!UsesFileTable()) return std::nullopt;
  auto found = table_->Ranked(ctx, expression, limit, nullptr, filters, cover, late_paths && filters);
  if (!found) return std::nullopt;
  if (!*found) return Result<RankedRows>(Fail(found->error()));
  auto& got = **found;
  RankedRows out;
  out.paths = std::move(got.paths);
  out.rowids = std::move(got.rowids);
  out.names = std::move(got.names);
  out.exts = std::move(got.exts);
  out.files = std::move(got.files);
  out.base_names = true;
  out.coverage = std::move(got.coverage);
  if (got.late) {
    out.late = std::make_shared<TablePaths>(table_, std::move(got.rows), got.generation, std::move(got.ranks),
                                            out.rowids);
  }
  // Every row of the table is a live file.
  out.matched = out.live = got.matched;
  return Result<RankedRows>(std::move(out));
}

std::optional<bool> SearchRepo::MayHoldUnits(const FallbackUnits& units) {
  if (!UsesFileTable()) return std::nullopt;
  return table_->MayHoldUnits(units.han, units.latin, units.others, units.need);
}

Result<size_t> SearchRepo::SetMemtableBytes(size_t bytes) { return db_->SetMemtableBytes(bytes); }

Status SearchRepo::FavourBulkWrites(bool on) { return db_->FavourBulkWrites(on); }

Status SearchRepo::MarkFTSIndexed(const std::vector<std::string>& paths) { return ir_.BatchMarkFTSIndexed(paths); }

Status SearchRepo::IterateAllWithFTSStatus(const Context& ctx, const FileStatusFn& fn) {
  auto it = TRY(db_->NewIter(FileFamilyWalk()));
  for (it.First(); it.Valid(); it.Next()) {
    TRY(contextError(ctx));
    auto rec = DecodeFileRecord(it.Key(), it.Value());
    if (!rec || rec->Deleted) continue;
    const bool fts = rec->FTSIndexed;
    TRY(fn(toFileInfo(std::move(*rec)), fts));
  }
  return it.Error();
}

Status SearchRepo::IterateAll(const Context& ctx, const FileFn& fn) {
  return IterateAllWithFTSStatus(ctx, [&](const FileInfo& f, bool) { return fn(f); });
}

struct SearchRepo::CountScan {
  uint64_t gen = 0;
  std::shared_future<Result<int64_t>> result;
};

Result<int64_t> SearchRepo::GetFileCount() {
  if (use_table_.load(std::memory_order_acquire)) {
    if (auto live = table_->LiveCount()) return *live;
  }
  if (!count_dirty_.load(std::memory_order_acquire)) {
    const int64_t cached = cached_count_.load(std::memory_order_acquire);
    if (cached > 0) return cached;
  }
  // A full scan takes seconds over a million records while the table loads, and the status callers
  // ask together at start. The scan reads one snapshot taken after its generation was read, so a
  // caller that still sees that generation gets what its own scan would answer: any write it must
  // see was followed by a stale mark, which moves the generation and makes it scan afresh.
  std::promise<Result<int64_t>> mine;
  std::shared_ptr<CountScan> scan;
  std::shared_future<Result<int64_t>> running;
  {
    MutexLock lock(count_mu_);
    const uint64_t gen = count_gen_.load(std::memory_order_acquire);
    if (count_scan_ && count_scan_->gen == gen) {
      running = count_scan_->result;
    } else {
      scan = std::make_shared<CountScan>(CountScan{gen, mine.get_future().share()});
      count_scan_ = scan;
    }
  }
  if (running.valid()) return running.get();
  Result<int64_t> count = scanFileCount();
  {
    MutexLock lock(count_mu_);
    // A stale mark during the scan leaves the count stale: the scan may predate that write.
    if (count && count_gen_.load(std::memory_order_acquire) == scan->gen) {
      cached_count_.store(*count, std::memory_order_release);
      count_dirty_.store(false, std::memory_order_release);
    }
    if (count_scan_ == scan) count_scan_.reset();
  }
  mine.set_value(count);
  return count;
}

Result<int64_t> SearchRepo::scanFileCount() {
  auto it = TRY(db_->NewIter(FileFamilyWalk()));
  int64_t count = 0;
  for (it.First(); it.Valid(); it.Next()) {
    auto rec = foundation::UnmarshalFileIndexRecord(it.Value());
    if (rec && !rec->Deleted) ++count;
  }
  TRY(it.Error());
  return count;
}

void SearchRepo::InvalidateFileCount() {
  MutexLock lock(count_mu_);
  count_gen_.fetch_add(1, std::memory_order_acq_rel);
  count_dirty_.store(true, std::memory_order_release);
}

Result<std::vector<std::string>> SearchRepo::GetHistory(int limit) {
  auto value = db_->Get(kHistoryKey);
  if (!value) {
    if (Is(value.error(), storage::ErrNotFound())) return std::vector<std::string>{};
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
  auto it = TRY(db_->NewIter({lower, storage::PrefixUpperBound(lower)}));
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

}  // namespace pelora::storage
