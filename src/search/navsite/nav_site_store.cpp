/*
 * Holds pushed navigation links in two forms: the categories as delivered, and a flat,
 * lower-cased, de-duplicated list that searches scan. A push is normalised, merged into the
 * current categories when it targets one category, written to disk, and only then swapped into
 * memory under the writer lock. Load takes the opposite way once at start, decoding the file,
 * normalising again and filling the same two members. Both forms are swapped together, so a reader
 * under the lock sees them agree. Searches copy the shared pointer to the flat list and score it
 * without holding a lock.
 */
#include "search/navsite/nav_site_store.h"

#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <unordered_set>
#include <utility>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"
#include "runtime/json_decode.h"

namespace pelora::search {

namespace fs = std::filesystem;
using foundation::NavSiteGroup;
using foundation::SearchItem;

namespace {

// Stands in when a stored category has no update time or the clock's time cannot be formatted, so
// the field still holds a well-formed time text.
constexpr std::string_view kZeroTime = "0001-01-01T00:00:00Z";

// The text of an errno as the system's messages print it ("permission denied").
std::string errnoText(int err) {
  std::string s = std::strerror(err);
  if (!s.empty() && s[0] >= 'A' && s[0] <= 'Z') s[0] = static_cast<char>(s[0] - 'A' + 'a');
  return s;
}

// The errno comes in as an argument because a later call, such as a close, may overwrite the
// global one. A result reads like "open nav_sites.json: permission denied".
Error pathError(std::string_view op, std::string_view path, int err) {
  return Errorf("{} {}: {}", op, path, errnoText(err));
}

// The first `n` characters of `s` (an invalid byte counts as one character and is kept).
std::string_view cutChars(std::string_view s, size_t n) {
  // The limit is tested before a character is decoded, so a text of exactly `n` characters comes
  // back whole. The cut falls between characters: with n = 2, "aéb" gives "aé", which is 3 bytes.
  // The result is a view into `s` and lives no longer than its text.
  size_t pos = 0;
  for (size_t count = 0; pos < s.size(); ++count) {
    if (count == n) return s.substr(0, pos);
    const auto b = static_cast<unsigned char>(s[pos]);
    // The minimum of 1 guarantees progress, since a decoded length of 0 would loop forever.
    pos += b < 0x80 ? 1 : std::max<size_t>(text::DecodeRune(s.substr(pos)).second, 1);
  }
  return s;
}

// Trimming comes before cutting, so leading blanks do not use up the character limit.
std::string cleanField(std::string_view s) { return std::string(cutChars(text::TrimSpace(s), kMaxNavFieldChars)); }

// The terms of a query: the runs between white space.
std::vector<std::string> fields(std::string_view s) {
  std::vector<std::string> out;
  // `npos` means that no term is open. " ab  c" opens a term at 1, closes it at 3, opens the next
  // at 5, and the text ends with that one still open.
  size_t start = std::string_view::npos;
  size_t pos = 0;
  while (pos < s.size()) {
    auto [c, n] = text::DecodeRune(s.substr(pos));
    if (n == 0) n = 1;
    if (text::IsSpace(c)) {
      if (start != std::string_view::npos) out.emplace_back(s.substr(start, pos - start));
      start = std::string_view::npos;
    } else if (start == std::string_view::npos) {
      start = pos;
    }
    pos += n;
  }
  // A term that runs to the end of the text meets no closing white space and is added here.
  if (start != std::string_view::npos) out.emplace_back(s.substr(start));
  return out;
}

std::string groupName(std::string_view name) {
  std::string n(text::TrimSpace(name));
  return n.empty() ? std::string(kUncategorized) : n;
}

// Local time with the fractional seconds that are not zero; the zero time when the zone cannot say.
std::string formatLocalNano(WallTime t) {
  std::string out = format::FormatRFC3339NanoLocal(t);
  return out.empty() ? std::string(kZeroTime) : out;
}

bool digits(std::string_view s, size_t pos, size_t n) {
  // The length test lets callers probe positions past the end and simply get false.
  if (pos + n > s.size()) return false;
  for (size_t i = pos; i < pos + n; ++i) {
    if (s[i] < '0' || s[i] > '9') return false;
  }
  return true;
}

// A stored RFC 3339 time in the form it is written back (fraction without trailing zeros), or an
// error for a text that is not one.
Result<std::string> parseTime(std::string_view s) {
  auto bad = [&] { return Failf("parsing time {} as \"2006-01-02T15:04:05Z07:00\": cannot parse", format::Quote(s)); };
  // The order of the tests matters: `s.size() > 19` must hold before single characters are
  // indexed, and it also guarantees that the character at 19 read below exists.
  if (!(digits(s, 0, 4) && s.size() > 19 && s[4] == '-' && digits(s, 5, 2) && s[7] == '-' && digits(s, 8, 2) &&
        s[10] == 'T' && digits(s, 11, 2) && s[13] == ':' && digits(s, 14, 2) && s[16] == ':' && digits(s, 17, 2))) {
    return bad();
  }
  std::string out(s.substr(0, 19));
  size_t pos = 19;
  if (s[pos] == '.') {
    size_t end = pos + 1;
    while (end < s.size() && s[end] >= '0' && s[end] <= '9') ++end;
    if (end == pos + 1) return bad();
    // At most nine fractional digits are kept, further ones are cut and not rounded. Then trailing
    // zeros go: ".500" becomes ".5", and ".000" disappears together with its point.
    std::string frac(s.substr(pos + 1, std::min<size_t>(end - pos - 1, 9)));
    while (!frac.empty() && frac.back() == '0') frac.pop_back();
    if (!frac.empty()) out += "." + frac;
    pos = end;
  }
  const std::string_view zone = s.substr(pos);
  if (zone == "Z") {
    out += "Z";
  } else if (zone.size() == 6 && (zone[0] == '+' || zone[0] == '-') && digits(zone, 1, 2) && zone[3] == ':' &&
             digits(zone, 4, 2)) {
    // Both spellings of a zero offset are unified to "Z"; other offsets are kept as written.
    out += zone == "+00:00" || zone == "-00:00" ? std::string("Z") : std::string(zone);
  } else {
    return bad();
  }
  return out;
}

// An absent or null field keeps its default, while a field of the wrong type fails the whole
// category. A null category decodes to an empty one, which Load later drops because it has no
// sites.
Status readCategory(const nlohmann::json& j, NavSiteCategory& out) {
  out = NavSiteCategory{};
  out.UpdatedAt = std::string(kZeroTime);
  if (j.is_null()) return Ok();
  if (!j.is_object()) return Fail(json::MismatchError("navSiteCategory", "", "an object", j));
  if (auto it = j.find("id"); it != j.end() && !it->is_null()) {
    // The JSON library holds non-negative integers as unsigned, so a number above INT64_MAX would
    // pass the integer test and then wrap to a negative id in the conversion.
    if (!it->is_number_integer() || (it->is_number_unsigned() && it->get<uint64_t>() > INT64_MAX)) {
      return Fail(json::MismatchError("navSiteCategory", "id", "a whole number within int64", *it));
    }
    out.ID = it->get<int64_t>();
  }
  if (auto it = j.find("name"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(json::MismatchError("navSiteCategory", "name", "a string", *it));
    out.Name = it->get<std::string>();
  }
  if (auto it = j.find("updated_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(json::MismatchError("navSiteCategory", "updated_at", "a time text", *it));
    out.UpdatedAt = TRY(parseTime(it->get_ref<const std::string&>()));
  }
  if (auto it = j.find("sites"); it != j.end() && !it->is_null()) {
    if (!it->is_array()) return Fail(json::MismatchError("navSiteCategory", "sites", "a list", *it));
    out.Sites.reserve(it->size());
    for (const auto& site : *it) {
      SearchItem item;
      TRY(foundation::FromJson(site, &item));
      out.Sites.push_back(std::move(item));
    }
  }
  return Ok();
}

// All or nothing: one bad category or site fails the whole decode, and Load then moves the file
// aside. A null document, or one without categories, is valid and gives an empty list.
Result<std::vector<NavSiteCategory>> decodeSnapshot(std::string_view data) {
  const nlohmann::json j = TRY(json::Parse(data));
  std::vector<NavSiteCategory> cats;
  if (j.is_null()) return cats;
  if (!j.is_object()) return Fail(json::MismatchError("navSiteSnapshot", "", "an object", j));
  if (auto it = j.find("updated_at"); it != j.end() && !it->is_null()) {
    if (!it->is_string()) return Fail(json::MismatchError("navSiteSnapshot", "updated_at", "a time text", *it));
    // Parsed only as a check; the value itself is not kept, because every write stamps a new one.
    TRY(parseTime(it->get_ref<const std::string&>()));
  }
  auto it = j.find("categories");
  if (it == j.end() || it->is_null()) return cats;
  if (!it->is_array()) return Fail(json::MismatchError("navSiteSnapshot", "categories", "a list", *it));
  cats.reserve(it->size());
  for (const auto& c : *it) {
    NavSiteCategory cat;
    TRY(readCategory(c, cat));
    cats.push_back(std::move(cat));
  }
  return cats;
}

// Creates `dir` and its missing parents with mode 0755.
Status mkdirAll(const fs::path& dir) {
  // A snapshot path without a directory part has an empty parent, and there is nothing to create
  // then.
  if (dir.empty()) return Ok();
  struct stat st {};
  if (::stat(dir.c_str(), &st) == 0) {
    if (S_ISDIR(st.st_mode)) return Ok();
    return Fail(pathError("mkdir", dir.string(), ENOTDIR));
  }
  // Parents are made first, by recursion. The comparison with `dir` ends it at the root, whose
  // parent is itself.
  if (dir.has_parent_path() && dir.parent_path() != dir) TRY(mkdirAll(dir.parent_path()));
  // EEXIST counts as success, since another process may create the directory between the stat and
  // this call.
  if (::mkdir(dir.c_str(), 0755) != 0 && errno != EEXIST) return Fail(pathError("mkdir", dir.string(), errno));
  return Ok();
}

// Writes `data` to `path` (created or truncated) with owner-only permissions and syncs it.
Status writeOwnerOnly(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0600);
  if (fd < 0) return Fail(pathError("open", path, errno));
  auto fail = [&](std::string_view op) {
    // Saved first because `close` may change errno, and the error should name the step that
    // failed.
    const int err = errno;
    ::close(fd);
    return Fail(pathError(op, path, err));
  };
  // A temporary file left by an older run keeps its own mode through O_CREAT.
  if (::fchmod(fd, 0600) != 0) return fail("chmod");
  size_t done = 0;
  while (done < data.size()) {
    // A write may take only part of the data, so the loop continues from `done`; an interrupted
    // call is repeated.
    const ssize_t n = ::write(fd, data.data() + done, data.size() - done);
    if (n < 0) {
      if (errno == EINTR) continue;
      return fail("write");
    }
    done += static_cast<size_t>(n);
  }
  // The rename below must never publish a file whose content is not on disk yet.
  if (::fsync(fd) != 0) return fail("sync");
  // `close` can still report a failed write, so its result counts as well. The `fail` helper is
  // not used here, as it would close the descriptor a second time.
  if (::close(fd) != 0) return Fail(pathError("close", path, errno));
  return Ok();
}

}  // namespace

std::vector<SearchItem> NormalizeNavSites(const std::vector<SearchItem>& sites) {
  std::vector<SearchItem> out;
  out.reserve(sites.size());
  std::unordered_set<std::string> seen;
  seen.reserve(sites.size());
  for (const auto& s : sites) {
    std::string payload = cleanField(s.Payload);
    if (payload.empty()) continue;
    if (!seen.insert(text::ToLower(payload)).second) continue;
    // Built from a fresh item rather than copied: only link, title, subtitle and icon come from
    // the caller, so a pushed type, action or score has no effect.
    SearchItem item;
    item.Type = "url";
    item.Provider = "nav";
    item.Title = cleanField(s.Title);
    if (item.Title.empty()) item.Title = payload;
    item.Subtitle = cleanField(s.Subtitle);
    item.Icon = cleanField(s.Icon);
    item.Action = "open_url";
    item.Payload = std::move(payload);
    item.Score = 1;
    out.push_back(std::move(item));
  }
  return out;
}

std::shared_ptr<NavSiteStore> NavSiteStore::NewNavSiteStore(std::string path, std::shared_ptr<foundation::Logger> logger,
                                                            Clock* clock) {
  // The constructor is private, which rules out `std::make_shared` here.
  return std::shared_ptr<NavSiteStore>(
      new NavSiteStore(std::move(path), std::move(logger), clock ? *clock : RealClock()));
}

// `items_` starts as an empty list, not null, so Search and Count can dereference it before
// anything has been loaded or pushed.
NavSiteStore::NavSiteStore(std::string path, std::shared_ptr<foundation::Logger> logger, Clock& clock)
    : path_(std::move(path)), logger_(std::move(logger)), clock_(clock), items_(std::make_shared<EntryList>()) {}

std::string NavSiteStore::nowText() const { return formatLocalNano(clock_.Now()); }

// The searched list: the sites of all categories in order, each link (trimmed, lower-cased) once,
// under its first category.
std::shared_ptr<const NavSiteStore::EntryList> NavSiteStore::flatten(const std::vector<NavSiteCategory>& cats) {
  // A new list is built for each change and the old one is left untouched, because running
  // searches may still be reading it. Duplicates across categories disappear only here; the
  // categories keep them.
  auto items = std::make_shared<EntryList>();
  std::unordered_set<std::string> taken;
  for (const auto& c : cats) {
    for (const auto& site : c.Sites) {
      std::string key = text::ToLower(text::TrimSpace(site.Payload));
      if (key.empty() || !taken.insert(std::move(key)).second) continue;
      items->push_back({site, text::ToLower(site.Title), text::ToLower(site.Payload), text::ToLower(site.Subtitle)});
    }
  }
  return items;
}

Result<int64_t> NavSiteStore::ReplaceNavSites(std::string_view scope, int64_t category_id,
                                              const std::vector<NavSiteGroup>& groups) {
  // Held until the return, hence also while the change callback runs: a callback must not call
  // ReplaceNavSites on the same thread, as this mutex is not recursive.
  std::lock_guard replace_lk(replace_mu_);
  std::vector<NavSiteCategory> pushed;
  size_t total = 0;
  for (const auto& g : groups) {
    // A group without a site list counts as an empty one, and groups with no usable site are
    // dropped. The group checks below therefore see only groups that still have sites.
    auto sites = NormalizeNavSites(g.Sites.value_or(std::vector<SearchItem>{}));
    if (sites.empty()) continue;
    total += sites.size();
    pushed.push_back({g.ID, groupName(g.Name), "", std::move(sites)});
  }
  // An empty push is refused before anything is touched, so the collection cannot be cleared this
  // way. `total` counts links shared between groups repeatedly: two groups of 3 with one link in
  // common make 6 here, but 5 in the answer of a full replacement.
  if (total == 0) return Fail("站点快照为空");
  if (total > kMaxNavSites) return Failf("站点数量超过上限 {}", kMaxNavSites);

  const std::string now = nowText();
  std::vector<NavSiteCategory> next;
  // With scope "category" but an id of 0 or less, the push replaces the whole collection.
  if (text::TrimSpace(scope) == "category" && category_id > 0) {
    auto target = std::find_if(pushed.begin(), pushed.end(), [&](const auto& c) { return c.ID == category_id; });
    if (target == pushed.end()) {
      // A single group is accepted whatever id it carries and takes over the requested one. With
      // several groups and no matching id, the choice would be ambiguous.
      if (pushed.size() != 1) return Fail("推送数据与目标分类不匹配");
      target = pushed.begin();
      target->ID = category_id;
    }
    target->UpdatedAt = now;
    {
      ReaderLock lk(mu_);
      // Works on a copy, so a failed file write leaves the held categories as they were.
      // `replace_mu_` keeps another replacement from slipping in between this copy and the swap.
      next = cats_;
    }
    bool replaced = false;
    for (auto& c : next) {
      // The scan goes on after a match, so every category with this id is updated; that is why the
      // sites are copied, not moved. An updated category keeps its position, a new one goes to the
      // end.
      if (c.ID != category_id) continue;
      c.Name = target->Name;
      c.Sites = target->Sites;
      c.UpdatedAt = now;
      replaced = true;
    }
    if (!replaced) next.push_back(std::move(*target));
  } else {
    next = std::move(pushed);
    for (auto& c : next) c.UpdatedAt = now;
  }

  // The file comes before memory: if writing fails, this returns with the old collection still
  // being served.
  TRY(writeSnapshot(next));

  // The list is built before the writer lock is taken, so readers are held up only for the swap.
  // Both counts are read now because `next` and `items` are moved away below.
  auto items = flatten(next);
  const auto count = static_cast<int64_t>(items->size());
  const size_t cat_count = next.size();
  std::function<void()> on_change;
  {
    WriterLock lk(mu_);
    cats_ = std::move(next);
    items_ = std::move(items);
    // Copied under the lock and called after its release, so the callback may itself use Count,
    // Search or Categories without deadlock.
    on_change = on_change_;
  }
  if (on_change) on_change();
  if (logger_) {
    logger_->Infof("[NavSiteStore] Snapshot replaced: scope={} category={} groups={} sites={}", scope, category_id,
                   cat_count, count);
  }
  return count;
}

// The caller must hold `replace_mu_`: the temporary file has a fixed name, and two writers at once
// would mix their contents.
Status NavSiteStore::writeSnapshot(const std::vector<NavSiteCategory>& cats) {
  std::string data;
  try {
    // The ordered variant writes keys in the order they are inserted here.
    nlohmann::ordered_json snap = nlohmann::ordered_json::object();
    snap["version"] = 1;
    snap["plugin"] = "nav";
    snap["updated_at"] = nowText();
    nlohmann::ordered_json list = nlohmann::ordered_json::array();
    for (const auto& c : cats) {
      nlohmann::ordered_json cat = nlohmann::ordered_json::object();
      cat["id"] = c.ID;
      cat["name"] = c.Name;
      cat["updated_at"] = c.UpdatedAt;
      nlohmann::ordered_json sites = nlohmann::ordered_json::array();
      for (const auto& s : c.Sites) sites.push_back(foundation::ToJson(s));
      cat["sites"] = std::move(sites);
      list.push_back(std::move(cat));
    }
    snap["categories"] = std::move(list);
    data = json::DumpIndent(snap, " ");
  } catch (const std::exception& e) {
    return Fail(Wrap(Error::New(e.what()), "序列化快照失败"));
  }
  if (auto st = mkdirAll(fs::path(path_).parent_path()); !st) return Fail(Wrap(st.error(), "创建数据目录失败"));
  // The temporary file sits in the same directory as the target, since a rename replaces a file
  // atomically only within one file system.
  const std::string tmp = path_ + ".tmp";
  if (auto st = writeOwnerOnly(tmp, data); !st) return Fail(Wrap(st.error(), "写入快照失败"));
  if (::rename(tmp.c_str(), path_.c_str()) != 0) {
    // errno is kept before `unlink` can change it.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(Wrap(Errorf("rename {} {}: {}", tmp, path_, errnoText(err)), "替换快照失败"));
  }
  return Ok();
}

namespace {

// The whole content of `path`, or the error of opening or reading it (ENOENT for a missing file).
Result<std::string> readWholeFile(const std::string& path, int& err) {
  // `err` carries the raw errno beside the error text, so that Load can tell a missing file from
  // an unreadable one.
  err = 0;
  const int fd = ::open(path.c_str(), O_RDONLY | O_CLOEXEC);
  if (fd < 0) {
    err = errno;
    return Fail(pathError("open", path, err));
  }
  std::string data;
  char buf[1 << 16];
  for (;;) {
    const ssize_t n = ::read(fd, buf, sizeof buf);
    if (n < 0) {
      if (errno == EINTR) continue;
      err = errno;
      ::close(fd);
      return Fail(pathError("read", path, err));
    }
    if (n == 0) break;
    data.append(buf, static_cast<size_t>(n));
  }
  ::close(fd);
  return data;
}

}  // namespace

// Fills memory only: neither the snapshot file nor the change callback is used to report what was
// loaded.
void NavSiteStore::Load() {
  int err = 0;
  auto read = readWholeFile(path_, err);
  if (!read) {
    if (err != ENOENT && logger_) logger_->Warnf("[NavSiteStore] Read snapshot failed: {}", read.error());
    return;
  }
  const std::string data = std::move(*read);
  auto decoded = decodeSnapshot(data);
  if (!decoded) {
    if (logger_) logger_->Warnf("[NavSiteStore] Corrupted snapshot {}: {} (ignored)", path_, decoded.error());
    keepDamagedAside();
    return;
  }
  std::vector<NavSiteCategory> cats;
  size_t total = 0;
  for (auto& c : *decoded) {
    if (total >= kMaxNavSites) break;
    // Stored sites go through the same normalising as pushed ones, so a file edited by hand cannot
    // break the rules Search relies on.
    auto sites = NormalizeNavSites(c.Sites);
    if (sites.empty()) continue;
    // Fills up to the limit exactly: with 19990 sites taken and 30 in this category, its first 10
    // stay and later categories are not looked at.
    if (sites.size() > kMaxNavSites - total) sites.resize(kMaxNavSites - total);
    total += sites.size();
    cats.push_back({c.ID, groupName(c.Name), std::move(c.UpdatedAt), std::move(sites)});
  }
  auto items = flatten(cats);
  const size_t count = items->size();
  const size_t cat_count = cats.size();
  {
    WriterLock lk(mu_);
    cats_ = std::move(cats);
    items_ = std::move(items);
  }
  if (logger_) {
    logger_->Infof("[NavSiteStore] Loaded {} pushed sites ({} categories) from {}", count, cat_count, path_);
  }
}

void NavSiteStore::keepDamagedAside() {
  const WallTime now = clock_.Now();
  const std::time_t tt = std::chrono::system_clock::to_time_t(now);
  std::tm tm{};
  localtime_r(&tt, &tm);
  char stamp[32];
  std::strftime(stamp, sizeof stamp, "%Y%m%d-%H%M%S", &tm);
  std::string candidate = fmt::format("{}.corrupt-{}", path_, stamp);
  // The first name has no counter; if it is taken, "-2" is tried next, then "-3". `symlink_status`
  // does not follow links, so a dangling link counts as taken too.
  for (int counter = 2; counter < 100000; ++counter) {
    std::error_code ec;
    if (fs::symlink_status(candidate, ec).type() == fs::file_type::not_found) break;
    candidate = fmt::format("{}.corrupt-{}-{}", path_, stamp, counter);
  }
  if (::rename(path_.c_str(), candidate.c_str()) != 0) {
    if (logger_) {
      logger_->Warnf("[NavSiteStore] Could not keep the corrupted snapshot aside: {}",
                     Errorf("rename {} {}: {}", path_, candidate, errnoText(errno)));
    }
    return;
  }
  if (logger_) logger_->Warnf("[NavSiteStore] Corrupted snapshot kept as {}", candidate);

  // Only the newest few are kept.
  const fs::path file(path_);
  // A bare file name has no parent path, and the directory listing needs a real directory.
  fs::path dir = file.parent_path();
  if (dir.empty()) dir = ".";
  const std::string prefix = file.filename().string() + ".corrupt-";
  std::vector<std::pair<fs::file_time_type, fs::path>> found;
  std::error_code ec;
  // With the error code, a directory that cannot be opened gives an empty listing instead of an
  // exception.
  for (const auto& e : fs::directory_iterator(dir, ec)) {
    const std::string name = e.path().filename().string();
    if (name.compare(0, prefix.size(), prefix) != 0) continue;
    std::error_code e2;
    if (!e.is_regular_file(e2)) continue;
    auto t = fs::last_write_time(e.path(), e2);
    if (!e2) found.emplace_back(t, e.path());
  }
  if (found.size() <= kNavCorruptKept) return;
  // Newest first by modification time, which a rename does not change, so a file's age runs from
  // its last write and not from when it was set aside. Equal times fall back to the name, for a
  // definite order.
  std::sort(found.begin(), found.end(), [](const auto& a, const auto& b) {
    if (a.first != b.first) return a.first > b.first;
    return a.second.filename().string() > b.second.filename().string();
  });
  for (size_t i = kNavCorruptKept; i < found.size(); ++i) fs::remove(found[i].second, ec);
}

std::vector<SearchItem> NavSiteStore::Search(std::string_view query, int limit) {
  const std::vector<std::string> terms = fields(text::ToLower(text::TrimSpace(query)));
  if (terms.empty()) return {};
  std::shared_ptr<const EntryList> items;
  {
    ReaderLock lk(mu_);
    // Sharing the pointer keeps this list alive until the function returns, even if a replacement
    // swaps in another; the `Hit` entries point into it.
    items = items_;
  }
  struct Hit {
    const Entry* entry;
    int total;
  };
  std::vector<Hit> hits;
  for (const Entry& e : *items) {
    int total = 0;
    for (const auto& term : terms) {
      // Each term earns points from its best match only, tested from strongest to weakest. For
      // "git hub" and the title "GitHub", "git" starts the title (90) and "hub" is inside it (80),
      // 170 in total.
      int points = 0;
      const std::string_view title = e.title;
      if (title == term) {
        points = 100;
      } else if (title.starts_with(term)) {
        points = 90;
      } else if (title.find(term) != std::string_view::npos) {
        points = 80;
      } else if (std::string_view(e.payload).find(term) != std::string_view::npos) {
        points = 60;
      } else if (std::string_view(e.subtitle).find(term) != std::string_view::npos) {
        points = 40;
      } else {
        // One unmatched term rules the site out, so points from earlier terms are discarded as
        // well.
        total = 0;
        break;
      }
      total += points;
    }
    if (total > 0) hits.push_back({&e, total});
  }
  std::stable_sort(hits.begin(), hits.end(), [](const Hit& a, const Hit& b) { return a.total > b.total; });
  if (limit > 0 && static_cast<size_t>(limit) < hits.size()) hits.resize(static_cast<size_t>(limit));
  std::vector<SearchItem> out;
  out.reserve(hits.size());
  // The best possible sum, 100 per term, so scores cannot exceed 1. The "git hub" case gives 170 /
  // 200 = 0.85; the lowest possible score is 0.4, when every term is found only in the subtitle.
  const double full = static_cast<double>(terms.size()) * 100.0;
  for (const auto& h : hits) {
    SearchItem item = h.entry->item;
    item.Score = static_cast<double>(h.total) / full;
    out.push_back(std::move(item));
  }
  return out;
}

int64_t NavSiteStore::Count() {
  ReaderLock lk(mu_);
  // Counts the flat list, not the categories, and so agrees with what ReplaceNavSites answers.
  return static_cast<int64_t>(items_->size());
}

void NavSiteStore::SetOnChange(std::function<void()> fn) {
  WriterLock lk(mu_);
  // A replacement that has already copied the previous function may still call it once after this
  // returns.
  on_change_ = std::move(fn);
}

std::vector<NavSiteCategory> NavSiteStore::Categories() {
  ReaderLock lk(mu_);
  // Returns a full copy, so the caller can keep it without the lock; a link pushed in two
  // categories appears in both.
  return cats_;
}

}  // namespace pelora::search
