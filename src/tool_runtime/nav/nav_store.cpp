/*
 * Keeps navigation categories and sites in memory, saves them as a JSON cache with a backup, and
 * queues local edits in an outbox for sync. The touch and delete helpers raise a record's revision
 * and add an entry to pending_; a flush appends pending_ to the outbox while the new cache is
 * written beside it. Pulled records go straight into state_ unless an outbox entry for the same
 * record is waiting. Searches read rows of lowered text, rebuilt when the change generation has
 * moved on. Methods ending in Locked expect the caller to hold the store's lock.
 */
#include "tool_runtime/nav/nav_store.h"

#include <fcntl.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <charconv>
#include <chrono>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <future>
#include <limits>
#include <optional>
#include <system_error>
#include <thread>

#include <fmt/format.h>
#include <nlohmann/json.hpp>

#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "tool_runtime/nav/nav_files.h"
#include "tool_runtime/outbox.h"
#include "tool_runtime/private_files.h"

namespace pelora::tool_runtime::nav {
namespace fs = std::filesystem;
namespace {

using OJ = nlohmann::ordered_json;
constexpr std::string_view kLink = "link";
constexpr std::string_view kCategory = "link_category";

std::string key(std::string_view entity, int64_t id) { return fmt::format("{}:{}", entity, id); }

// Cuts to at most n code points, not bytes, so a multi-byte character stays whole. The step is at
// least one byte, which keeps the loop moving on input that does not decode.
std::string cutChars(std::string_view s, size_t n) {
  size_t i = 0, c = 0;
  while (i < s.size() && c < n) {
    i += std::max<size_t>(1, text::DecodeRune(s.substr(i)).second);
    ++c;
  }
  return std::string(s.substr(0, i));
}

// Accepts a string only when all of it is one decimal number that fits: "12" gives 12, while
// "12a", " 12", an empty string and an overflowing value give nullopt. Negative numbers pass, so
// the functions that build records check for IDs below 1 themselves.
std::optional<int64_t> parseId(std::string_view s) {
  int64_t v = 0;
  auto [end, ec] = std::from_chars(s.data(), s.data() + s.size(), v);
  if (ec != std::errc() || end != s.data() + s.size()) return std::nullopt;
  return v;
}

// Takes the number after the larger of the local counter and the highest ID pulled from the
// server, so a new record does not take the ID of a pulled one: 5 and 9 give 10. At the int64
// maximum it returns 1 instead of overflowing.
int64_t nextId(int64_t seq, int64_t remote_max) {
  const int64_t top = std::max(seq, remote_max);
  return top == std::numeric_limits<int64_t>::max() ? 1 : top + 1;
}

// Truncates the file and writes it in place, so a crash can leave it short; the cache goes through
// a ".tmp" name for that reason. O_NOFOLLOW makes the open fail when the last path component is a
// symbolic link.
Status writeSynced(const std::string& path, std::string_view data) {
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return Fail(FileError("open", path, errno));
  return WriteAllSyncAndClose(fd, path, data);
}

void sortCategories(std::vector<NavCategory>& v) {
  std::stable_sort(v.begin(), v.end(), [](const NavCategory& a, const NavCategory& b) {
    return a.Sort != b.Sort ? a.Sort < b.Sort : a.ID < b.ID;
  });
}

void sortSites(std::vector<NavSite>& v) {
  std::stable_sort(v.begin(), v.end(), [](const NavSite& a, const NavSite& b) {
    return a.Sort != b.Sort ? a.Sort < b.Sort : a.ID > b.ID;
  });
}

// Decides which outbox entries count, and fills in a missing op as "upsert". Reading and removing
// both go through it, so an entry that reading leaves out is not dropped by ID either.
bool navFilter(NavOutboxEntry& e) {
  if (e.id < 1 || text::TrimSpace(e.local_id).empty()) return false;
  if (e.entity != kLink && e.entity != kCategory) return false;
  if (e.op.empty()) e.op = "upsert";
  return true;
}

// Seconds and nanoseconds of an RFC 3339 time with optional fraction, or nullopt.
std::optional<std::pair<int64_t, int64_t>> parseRFC3339(std::string_view s) {
  auto num = [&](size_t pos, size_t len) -> std::optional<int> {
    if (pos + len > s.size()) return std::nullopt;
    int v = 0;
    for (size_t i = pos; i < pos + len; ++i) {
      if (s[i] < '0' || s[i] > '9') return std::nullopt;
      v = v * 10 + (s[i] - '0');
    }
    return v;
  };
  // The shortest accepted form, date, "T", time and "Z", has 20 characters. The length test comes
  // first, which keeps the fixed positions after it inside the string.
  if (s.size() < 20 || s[4] != '-' || s[7] != '-' || (s[10] != 'T' && s[10] != 't') || s[13] != ':' || s[16] != ':') {
    return std::nullopt;
  }
  auto y = num(0, 4), mo = num(5, 2), d = num(8, 2), h = num(11, 2), mi = num(14, 2), se = num(17, 2);
  if (!y || !mo || !d || !h || !mi || !se) return std::nullopt;
  size_t i = 19;
  int64_t nanos = 0;
  if (i < s.size() && s[i] == '.') {
    ++i;
    int digits = 0;
    while (i < s.size() && s[i] >= '0' && s[i] <= '9') {
      // Digits past the ninth are read but ignored, and the loop below pads short fractions: ".5"
      // becomes 500000000 nanoseconds.
      if (digits < 9) nanos = nanos * 10 + (s[i] - '0'), ++digits;
      ++i;
    }
    if (digits == 0) return std::nullopt;
    while (digits++ < 9) nanos *= 10;
  }
  int64_t offset = 0;
  if (i < s.size() && (s[i] == 'Z' || s[i] == 'z')) {
    ++i;
  } else if (i < s.size() && (s[i] == '+' || s[i] == '-')) {
    auto oh = num(i + 1, 2), om = num(i + 4, 2);
    if (!oh || !om || i + 3 >= s.size() || s[i + 3] != ':') return std::nullopt;
    // The offset is subtracted from the clock time at the end: 08:30 at +08:00 has an offset of
    // 28800 and gives 00:30 UTC.
    offset = (*oh * 3600 + *om * 60) * (s[i] == '-' ? -1 : 1);
    i += 6;
  } else {
    return std::nullopt;
  }
  if (i != s.size()) return std::nullopt;
  std::tm tm{};
  tm.tm_year = *y - 1900;
  tm.tm_mon = *mo - 1;
  tm.tm_mday = *d;
  tm.tm_hour = *h;
  tm.tm_min = *mi;
  tm.tm_sec = *se;
  return std::make_pair(static_cast<int64_t>(::timegm(&tm)) - offset, nanos);
}

// True when `a` is newer than `b`.
bool navTimeAfter(const std::string& a, const std::string& b) {
  // Compares instants because text order fails across offsets: on one day, 09:00+08:00 is 01:00
  // UTC and so older than 02:00Z, though its text sorts higher.
  auto ta = parseRFC3339(a), tb = parseRFC3339(b);
  if (!ta || !tb) return a > b;
  return *ta > *tb;
}

}  // namespace

std::optional<int64_t> NavTimeSeconds(std::string_view s) {
  auto t = parseRFC3339(s);
  if (!t) return std::nullopt;
  return t->first;
}

// ---- Pure pieces ----

namespace {
// Lower case into `buf` (reused between calls): ASCII in place, anything else through ICU.
std::string_view lowerInto(std::string_view s, std::string& buf) {
  bool ascii = true;
  for (char c : s) ascii = ascii && static_cast<unsigned char>(c) < 0x80;
  if (!ascii) {
    buf = text::ToLower(s);
    return buf;
  }
  buf.assign(s);
  for (char& c : buf) {
    if (c >= 'A' && c <= 'Z') c = static_cast<char>(c - 'A' + 'a');
  }
  return buf;
}
}  // namespace

namespace {
// The text a site is found by its name with: the trimmed title, or the URL when the title is blank.
std::string_view nameText(const NavSite& s) {
  const std::string_view title = text::TrimSpace(s.Title);
  return title.empty() ? std::string_view(s.URL) : title;
}

// The score from lower-cased texts; `url` and `desc` are asked for only when the name does not match.
template <class Url, class Desc>
int scoreLowered(std::string_view name, std::string_view q, Url&& url, Desc&& desc) {
  // Tests run from best to worst and stop at the first match. For "map", the name "map" scores
  // 100, "maps" 90 and "roadmap" 80; a match only in the URL gives 60 and only in the description
  // 40. An empty q would match every name, so the searches deal with blank queries before scoring.
  if (name == q) return 100;
  if (name.starts_with(q)) return 90;
  if (name.find(q) != std::string_view::npos) return 80;
  if (url().find(q) != std::string_view::npos) return 60;
  if (desc().find(q) != std::string_view::npos) return 40;
  return 0;
}
}  // namespace

int NavSiteSearchScore(const NavSite& s, std::string_view q) {
  // q must already be lower case, since only the site's texts are lowered here. URL and
  // description can share a buffer because the URL's search is over before the description is
  // lowered.
  thread_local std::string name_buf, buf;
  return scoreLowered(lowerInto(nameText(s), name_buf), q, [&] { return lowerInto(s.URL, buf); },
                      [&] { return lowerInto(s.Desc, buf); });
}

std::string NavURLFromBody(std::string_view body) {
  auto lines = text::Split(text::TrimSpace(body), "\n");
  // Searches from the end because touchSiteLocked puts the URL on the last line, after a
  // description that may hold links of its own.
  for (auto it = lines.rbegin(); it != lines.rend(); ++it) {
    std::string_view l = text::TrimSpace(*it);
    if (l.starts_with("http://") || l.starts_with("https://")) return std::string(l);
  }
  return {};
}

std::string NavDescFromBody(std::string_view body, std::string_view url) {
  std::string_view b = text::TrimSpace(body);
  if (b.empty()) return {};
  if (url.empty()) return std::string(b);
  if (b == url) return {};
  // Undoes the join made by touchSiteLocked: a body of "Daily notes", a newline and the URL gives
  // "Daily notes". The newline form is tried first; the plain one covers a body with the URL at
  // the end of a longer line.
  const std::string tail = "\n" + std::string(url);
  if (b.ends_with(tail)) b.remove_suffix(tail.size());
  else if (b.ends_with(url)) b.remove_suffix(url.size());
  return std::string(text::TrimSpace(b));
}

// ---- Opening, loading, writing ----

Status WriteFileSynced(const std::string& path, std::string_view data) { return writeSynced(path, data); }

Error FileError(std::string_view what, const std::string& path, int err) {
  return Errorf("{} {}: {}", what, path, std::strerror(err));
}

// Owns fd from here on and closes it on success and on failure. The first failure is the one
// reported: a failed write skips the sync, and a failed close counts only if nothing failed
// before.
Status WriteAllSyncAndClose(int fd, const std::string& path, std::string_view data) {
  Status st = Ok();
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      st = Fail(FileError("write", path, errno));
      break;
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  if (st && ::fdatasync(fd) != 0) st = Fail(FileError("sync", path, errno));
  if (::close(fd) != 0 && st) st = Fail(FileError("close", path, errno));
  return st;
}

NavStore::~NavStore() {
  if (!saver_.joinable()) return;
  {
    // The flag changes under the mutex so that a thread testing it under the same mutex cannot
    // miss the notification between its test and its wait.
    pelora::MutexLock lk(saver_mu_);
    saver_stop_ = true;
  }
  saver_cv_.notify_all();
  saver_.join();  // the saver writes what is still due first
}

// Builds the store in a fixed order: cache or backup, then the older database if neither was
// readable, then the journal, then the outbox, and last the search rows, which need the final
// sites. A failed write on the way fails the open; an unreadable outbox does not.
Result<std::unique_ptr<NavStore>> NavStore::Open(const std::string& folder, NavStoreOptions options) {
  std::unique_ptr<NavStore> s(new NavStore());
  s->clock_ = options.clock ? options.clock : &RealClock();
  s->logger_ = std::move(options.logger);
  TRY(EnsurePrivateDir(folder));
  s->folder_ = folder;
  s->cache_path_ = (fs::path(folder) / "cache.json").string();
  s->outbox_path_ = (fs::path(folder) / "outbox.jsonl").string();
  s->journal_path_ = (fs::path(folder) / "cache.json.journal").string();
  pelora::WriterLock lock(s->mu_);
  bool loaded = false;
  {
    // Loading sets the state; an empty state with version 0 means nothing could be read.
    s->loadCacheLocked();
    loaded = s->state_.version != 0;
    if (!loaded) s->state_.version = 1;
  }
  if (!loaded) {
    auto imported = s->importLegacyNavDBLocked();
    if (imported && *imported) TRY(s->flushLocked());
  }
  s->replayJournalLocked();
  // The outbox can be ahead of the cache when the append succeeded and the cache write did not.
  // With outbox_seq 40 in the cache and an entry 43 in the outbox, the counter moves to 43 and the
  // next entry gets 44; with a reused number, RemoveOutboxEntries would drop two entries for one
  // ID.
  if (auto records = s->readOutboxLocked()) {
    int64_t top = 0;
    for (const auto& r : *records) top = std::max(top, r.id);
    if (top > s->state_.outbox_seq) {
      s->state_.outbox_seq = top;
      TRY(s->writeCacheLocked());
    }
  }
  s->rebuildSearchRowsLocked();
  return s;
}

// Tries the main file, then the backup, and takes the first that decodes. Version 0 tells Open
// that neither did; normalizeLocked makes sure that a file which did decode does not carry it.
void NavStore::loadCacheLocked() {
  index_dirty_ = true;
  state_ = NavCacheFile{};
  state_.version = 0;
  for (const std::string& path : {cache_path_, cache_path_ + ".bak"}) {
    auto data = foundation::ReadWholeFile(path);
    if (!data) continue;
    auto f = DecodeCacheFile(*data);
    if (!f) {
      warn(fmt::format("[Dovrin] nav cache unreadable: {}: {}", path, f.error()));
      continue;
    }
    state_ = std::move(*f);
    normalizeLocked();
    if (path != cache_path_) (void)writeCacheLocked();  // the backup becomes the main file again; best effort
    return;
  }
  std::error_code ec;
  // Reached only when neither file could be used. The main file is moved aside with the time in
  // its name, so the next write does not turn it into the backup.
  if (fs::exists(cache_path_, ec)) {
    const auto unix_seconds = std::chrono::duration_cast<std::chrono::seconds>(clock_->Now().time_since_epoch()).count();
    fs::rename(cache_path_, fmt::format("{}.corrupt-{}", cache_path_, unix_seconds), ec);  // a failed move is left
  }
  state_ = NavCacheFile{};
  state_.version = 0;
}

// Raises both counters to the highest ID in the lists, so that a new ID is not one already in use:
// a stored counter of 3 with a site 8 becomes 8, and the next site gets 9 if no higher ID was
// pulled.
void NavStore::normalizeLocked() {
  if (state_.version == 0) state_.version = 1;
  for (const auto& c : state_.categories) state_.category_seq = std::max(state_.category_seq, c.ID);
  for (const auto& s : state_.sites) state_.site_seq = std::max(state_.site_seq, s.ID);
}

std::string NavStore::now() const { return format::FormatRFC3339NanoLocal(clock_->Now()); }

void NavStore::warn(const std::string& msg) const {
  if (logger_) logger_->Warn(msg);
}

Status NavStore::writeCacheLocked() {
  TRY(writeCacheTmpLocked());
  return placeCacheLocked();
}

// Writes and syncs the ".tmp" file only; cache.json is untouched until placeFileLocked does its
// renames, so a failure here leaves the last saved cache in place.
Status NavStore::writeCacheTmpLocked() {
  state_.version = 1;
  state_.saved_at = now();
  return writeSynced(cache_path_ + ".tmp", encoder_.Encode(state_));
}

namespace {

void closeOffPath(int fd) {
  try {
    std::thread([fd] { ::close(fd); }).detach();
  } catch (const std::system_error&) {
    ::close(fd);  // no thread to spare: here
  }
}

}  // namespace

Status NavStore::placeCacheLocked() {
  TRY(placeFileLocked(cache_path_ + ".tmp"));
  markPlacedLocked(change_gen_, state_.outbox_seq);
  return Ok();
}

// Moves the current cache to ".bak" and then the new file to its place. Between the two renames
// there is no cache.json; a crash there leaves the backup, which loadCacheLocked reads next. Only
// the second rename decides the result.
Status NavStore::placeFileLocked(const std::string& from) {
  std::error_code ec;
  if (fs::exists(cache_path_, ec)) {
    const std::string bak = cache_path_ + ".bak";
    // The rename replaces the old backup in one step. Freeing the old backup's blocks takes some
    // milliseconds for a file of 20,000 sites; it happens when its last descriptor closes, so one is
    // held across the rename and closed off the caller's path.
    const int old = ::open(bak.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC);
    ::rename(cache_path_.c_str(), bak.c_str());  // a failure leaves the old backup
    if (old >= 0) closeOffPath(old);
  }
  if (::rename(from.c_str(), cache_path_.c_str()) != 0) return Fail(FileError("rename", from, errno));
  return Ok();
}

// Starts the outbox append and returns its result as a future. With nothing pending the future is
// not valid, which flushLocked tests before waiting. The task reads pending_ without a copy, so
// pending_ must not change until the future is done.
std::future<Status> NavStore::startAppendLocked() {
  if (pending_.empty()) return {};
  // Runs on another thread while this one holds the lock and waits for it.
  auto append = [this, records = &pending_] {
    auto olock = OutboxLock(outbox_path_);
    return AppendOutboxRecords(outbox_path_, *records);
  };
  try {
    return std::async(std::launch::async, append);
  } catch (const std::system_error&) {
    std::promise<Status> done;  // no thread to spare: here, one after the other
    done.set_value(append());
    return done.get_future();
  }
}

// The hook is called only after records have reached the outbox, and while the caller still holds
// the store's lock.
void NavStore::finishAppendLocked(const Status& appended) {
  if (!appended) return;  // the records stay pending for the next flush
  pending_.clear();
  if (on_change_) on_change_();
}

Status NavStore::flushLocked() {
  // The outbox append and the cache file's write each wait for the disk. The append runs beside the
  // encoding and syncing of "cache.json.tmp", and the new file takes the place of "cache.json" only
  // after the append has ended, as when the two ran one after the other.
  std::future<Status> appended = startAppendLocked();
  Status w = writeCacheTmpLocked();
  std::optional<Status> out;
  // The wait happens even when the cache write failed, because the append still reads pending_.
  // The cache is then placed even if the append failed, and the append's error is the one
  // returned.
  if (appended.valid()) out = appended.get();
  if (w) w = placeCacheLocked();
  if (out) finishAppendLocked(*out);
  if (out && !*out) return *out;
  return w;
}

// Inside a bulk section nothing is written here: state_ and pending_ gather the changes until the
// last EndBulk flushes them together.
Status NavStore::persistLocked() {
  if (bulk_ > 0) return Ok();
  return flushLocked();
}

void NavStore::SetChangeHook(std::function<void()> fn) {
  pelora::WriterLock lock(mu_);  // no change of the sites: the search rows stay current
  on_change_ = std::move(fn);
}

Status NavStore::Close() {
  ChangeLock lock(*this);
  return flushLocked();
}

void NavStore::BeginBulk() {
  ChangeLock lock(*this);
  ++bulk_;
}

// Sections nest, and only the call that finds the count at zero afterwards writes. The search rows
// are rebuilt here, so the first search after an import does not have to do it. An EndBulk without
// a BeginBulk leaves the count at zero and still flushes.
void NavStore::EndBulk() {
  ChangeLock lock(*this);
  if (bulk_ > 0) --bulk_;
  if (bulk_ == 0) {
    (void)flushLocked();  // the changes are in memory; the next flush retries
    rebuildSearchRowsLocked();
  }
}

NavCacheFile NavStore::Snapshot() {
  pelora::ReaderLock lock(mu_);  // a copy changes nothing
  return state_;
}

// ---- Records ----

int64_t NavStore::nextCategoryIdLocked() {
  state_.category_seq = nextId(state_.category_seq, state_.remote_max_category_id);
  return state_.category_seq;
}

int64_t NavStore::nextSiteIdLocked() {
  state_.site_seq = nextId(state_.site_seq, state_.remote_max_site_id);
  return state_.site_seq;
}

// Scans the list. The pointer goes into the vector, so it is good only until a category is added
// or removed.
NavCategory* NavStore::categoryLocked(int64_t id) {
  for (auto& c : state_.categories) {
    if (c.ID == id) return &c;
  }
  return nullptr;
}

NavSite* NavStore::siteLocked(int64_t id) {
  for (auto& s : state_.sites) {
    if (s.ID == id) return &s;
  }
  return nullptr;
}

std::string NavStore::categoryNameLocked(int64_t id) {
  const NavCategory* c = categoryLocked(id);
  return c ? c->Name : std::string();
}

// Records a changed category for sync without writing to disk; the caller persists. The creation
// time is set once and then kept, while the update time and revision move with each call: a new
// record goes from revision 0 to 1, and one raised to 7 by the server goes to 8.
void NavStore::touchCategoryLocked(const NavCategory& c) {
  const std::string t = now();
  const std::string k = key(kCategory, c.ID);
  std::string& created = state_.created_at[k];
  if (created.empty()) created = t;
  state_.updated_at[k] = t;
  const int64_t rev = ++state_.revs[k];
  OJ meta = OJ::object();
  json::Put(meta, "icon", c.Icon);
  json::Put(meta, "sort", c.Sort);
  NavOutboxEntry e{++state_.outbox_seq, "upsert", std::string(kCategory), std::to_string(c.ID),
                   NavOutboxPayload{cutChars(c.Name, 2048), "", "", json::Dump(meta), created, t}, rev, t};
  pending_.push_back(std::move(e));
}

void NavStore::touchSiteLocked(const NavSite& s, const std::string& category_name) {
  const std::string t = now();
  const std::string k = key(kLink, s.ID);
  std::string created(text::TrimSpace(s.CreatedAt));
  if (created.empty()) created = state_.created_at[k];
  if (created.empty()) created = t;
  state_.created_at[k] = created;
  state_.updated_at[k] = t;
  const int64_t rev = ++state_.revs[k];
  const std::string desc(text::TrimSpace(s.Desc));
  std::string body;
  // NavURLFromBody and NavDescFromBody take this body apart again when a record is pulled. A
  // description that already contains the URL, in whatever case, is not given it a second time.
  if (desc.empty()) body = s.URL;
  else if (text::ToLower(desc).find(text::ToLower(s.URL)) != std::string::npos) body = desc;
  else body = desc + "\n" + s.URL;
  // The meta object written directly (a bookmark import makes 20,000 of these).
  std::string meta = "{\"category_id\":";
  json::AppendInt(meta, s.CategoryID);
  meta += ",\"category_name\":";
  json::AppendString(meta, category_name);
  meta += ",\"checked_at\":";
  json::AppendString(meta, s.CheckedAt);
  meta += ",\"favicon\":";
  json::AppendString(meta, s.Favicon);
  meta += ",\"last_error\":";
  json::AppendString(meta, s.LastError);
  meta += ",\"sort\":";
  json::AppendInt(meta, s.Sort);
  meta += ",\"status\":";
  json::AppendInt(meta, s.Status);
  meta += ",\"url\":";
  // The URL goes into the meta uncut, while the body is cut to 2048 characters; siteFromRemote
  // takes it from the meta first, so a long description cannot push it out.
  json::AppendString(meta, s.URL);
  meta += "}";
  NavOutboxEntry e{++state_.outbox_seq,
                   "upsert",
                   std::string(kLink),
                   std::to_string(s.ID),
                   NavOutboxPayload{cutChars(s.Title, 2048), cutChars(body, 2048), cutChars(category_name, 1024),
                                    std::move(meta), created, t},
                   rev,
                   t};
  pending_.push_back(std::move(e));
}

// Queues the deletion only; the caller removes the record itself. The revision is raised and kept,
// not erased, so the deletion is numbered above the record's earlier edits.
void NavStore::enqueueDeleteLocked(const std::string& entity, int64_t id) {
  const std::string t = now();
  const std::string k = key(entity, id);
  state_.updated_at[k] = t;
  const int64_t rev = ++state_.revs[k];
  pending_.push_back(
      NavOutboxEntry{++state_.outbox_seq, "delete", entity, std::to_string(id), NavOutboxPayload{"", "", "", "", "", t}, rev, t});
}

// ---- Categories ----

int64_t NavStore::ensureCategoryLocked(const std::string& name, bool* created) {
  *created = false;
  for (const auto& c : state_.categories) {
    if (c.Name == name) return c.ID;
  }
  // A new category goes last: with positions 1, 2 and 5 it gets 6, and in an empty list it gets 1.
  int64_t top = 0;
  for (const auto& c : state_.categories) top = std::max(top, c.Sort);
  NavCategory c{nextCategoryIdLocked(), name, "", top + 1};
  state_.categories.push_back(c);
  touchCategoryLocked(c);
  *created = true;
  return c.ID;
}

Result<int64_t> NavStore::EnsureCategory(const std::string& name) {
  ChangeLock lock(*this);
  std::string n(text::TrimSpace(name));
  if (n.empty()) n = kUncategorized;
  bool created = false;
  const int64_t id = ensureCategoryLocked(n, &created);
  if (created) TRY(persistLocked());
  return id;
}

std::vector<NavCategory> NavStore::ListCategories() {
  pelora::ReaderLock lock(mu_);
  auto out = state_.categories;
  sortCategories(out);
  return out;
}

Status NavStore::RenameCategory(int64_t id, const std::string& name) {
  ChangeLock lock(*this);
  const std::string n(text::TrimSpace(name));
  if (n.empty()) return Fail("分类名不能为空");
  NavCategory* c = categoryLocked(id);
  if (!c) return Failf("分类不存在: {}", id);
  for (const auto& o : state_.categories) {
    if (o.ID != id && o.Name == n) return Failf("分类名已存在: {}", n);
  }
  c->Name = n;
  // Only the category is queued. Sites refer to it by ID, and siteFromRemote uses that ID and not
  // category_name from the meta, so the sites need no entries of their own.
  touchCategoryLocked(*c);
  return persistLocked();
}

Status NavStore::UpdateCategoryIcon(int64_t id, const std::string& icon) {
  ChangeLock lock(*this);
  NavCategory* c = categoryLocked(id);
  if (!c) return Failf("分类不存在: {}", id);
  c->Icon = icon;
  touchCategoryLocked(*c);
  return persistLocked();
}

Status NavStore::MoveCategory(int64_t id, int64_t index) {
  ChangeLock lock(*this);
  if (!categoryLocked(id)) return Failf("分类不存在: {}", id);
  std::vector<NavCategory> order = state_.categories;
  sortCategories(order);
  auto it = std::find_if(order.begin(), order.end(), [&](const NavCategory& c) { return c.ID == id; });
  NavCategory moved = *it;
  order.erase(it);
  // The index counts positions in the list without the moved category. Moving A in A, B, C to
  // index 2 gives B, C, A; 99 is clamped to 2, the end, and a negative index to 0.
  index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(order.size()));
  order.insert(order.begin() + index, moved);
  // Every category is renumbered from 1 and queued, even if its position stays the same, so one
  // move adds as many outbox entries as there are categories.
  for (size_t i = 0; i < order.size(); ++i) {
    NavCategory* c = categoryLocked(order[i].ID);
    c->Sort = static_cast<int64_t>(i) + 1;
    touchCategoryLocked(*c);
  }
  return persistLocked();
}

Status NavStore::DeleteCategory(int64_t id) {
  ChangeLock lock(*this);
  if (!categoryLocked(id)) return Failf("分类不存在: {}", id);
  std::vector<NavSite> kept;
  for (auto& s : state_.sites) {
    // Each site of the category gets its own delete entry, ahead of the category's in the outbox.
    if (s.CategoryID == id) enqueueDeleteLocked(std::string(kLink), s.ID);
    else kept.push_back(std::move(s));
  }
  state_.sites = std::move(kept);
  index_dirty_ = true;
  std::erase_if(state_.categories, [&](const NavCategory& c) { return c.ID == id; });
  enqueueDeleteLocked(std::string(kCategory), id);
  return persistLocked();
}

// ---- Sites ----

Result<int64_t> NavStore::UpsertSite(int64_t category_id, const std::string& title, const std::string& url,
                                     const std::string& desc, const std::string& favicon) {
  // The URL decides between update and insert, across all categories and by exact text after
  // trimming. An existing site keeps its ID, position, creation time and check result but takes
  // the new title, description, favicon and category, so adding a known URL moves it instead of
  // making a second one.
  ChangeLock lock(*this);
  std::string t(text::TrimSpace(title));
  const std::string u(text::TrimSpace(url));
  if (u.empty()) return Fail("网址不能为空");
  const NavCategory* cat = categoryLocked(category_id);
  if (!cat) return Failf("分类不存在: {}", category_id);
  const std::string cat_name = cat->Name;
  if (t.empty()) t = u;
  rebuildIndexLocked();
  if (auto it = url_index_.find(u); it != url_index_.end()) {
    NavSite& s = state_.sites[site_at_[it->second]];
    s.Title = t;
    s.Desc = desc;
    s.Favicon = favicon;
    if (s.CategoryID != category_id) {
      // The site brings its position along, so the new category's top must cover it; the next site
      // added there could otherwise share the number.
      max_sort_[category_id] = std::max(max_sort_[category_id], s.Sort);
      s.CategoryID = category_id;
    }
    touchSiteLocked(s, cat_name);
    TRY(persistSiteLocked(s));
    return s.ID;
  }
  if (static_cast<int64_t>(state_.sites.size()) >= kMaxSites) return Failf("书签数量已达上限 {}", kMaxSites);
  int64_t& top = max_sort_[category_id];
  NavSite s;
  s.ID = nextSiteIdLocked();
  s.CategoryID = category_id;
  s.Title = t;
  s.URL = u;
  s.Desc = desc;
  s.Favicon = favicon;
  s.Sort = ++top;
  s.CreatedAt = now();
  // The index is kept current by hand, so a run of inserts does not rebuild it each time. The slot
  // is read before the push: with three sites stored, the new one is at 3.
  site_at_[s.ID] = state_.sites.size();
  url_index_.emplace(s.URL, s.ID);
  state_.sites.push_back(s);
  touchSiteLocked(s, cat_name);
  TRY(persistSiteLocked(s));
  return s.ID;
}

// Rebuilds the lookup maps only when a change has set index_dirty_. site_at_ holds positions in
// state_.sites, so code that removes or reorders sites must set the flag, or an upsert would edit
// the wrong site.
void NavStore::rebuildIndexLocked() {
  if (!index_dirty_) return;
  url_index_.clear();
  max_sort_.clear();
  site_at_.clear();
  for (size_t i = 0; i < state_.sites.size(); ++i) {
    const NavSite& s = state_.sites[i];
    url_index_.emplace(s.URL, s.ID);  // the first site of a URL, as a scan in list order finds it
    site_at_[s.ID] = i;
    int64_t& top = max_sort_[s.CategoryID];
    top = std::max(top, s.Sort);
  }
  index_dirty_ = false;
}

std::vector<NavSite> NavStore::sortedSitesLocked(int64_t category_id) const {
  std::vector<NavSite> out;
  for (const auto& s : state_.sites) {
    if (category_id <= 0 || s.CategoryID == category_id) out.push_back(s);
  }
  sortSites(out);
  return out;
}

std::vector<NavSite> NavStore::ListSites(int64_t category_id) {
  pelora::ReaderLock lock(mu_);
  return sortedSitesLocked(category_id);
}

std::string_view NavStore::loweredField(LoweredField& f, std::string_view source) {
  if (f.source != source) {
    f.source.assign(source);
    lowerInto(source, f.lower);
  }
  return f.lower;
}


void NavStore::rebuildSearchRowsLocked() {
  // Past twice the site count plus 64 the map is emptied and refilled, so with 100 sites it may
  // hold up to 264 entries before that.
  if (lowered_.size() > state_.sites.size() * 2 + 64) lowered_.clear();  // ids of removed sites
  row_text_.clear();
  rows_.clear();
  rows_.reserve(state_.sites.size());
  for (const auto& s : state_.sites) {
    LoweredSite& l = lowered_[s.ID];
    const std::string_view name = loweredField(l.name, nameText(s));
    const std::string_view url = loweredField(l.url, s.URL);
    const std::string_view desc = loweredField(l.desc, s.Desc);
    // The three texts lie one after another in row_text_, and a row keeps the start and the
    // lengths: lengths 5, 10 and 3 from offset 0 put the next row at 18. Row i belongs to
    // state_.sites[i], which scoreRowsLocked relies on.
    rows_.push_back({row_text_.size(), name.size(), url.size(), desc.size()});
    row_text_.append(name).append(url).append(desc);
  }
  rows_gen_ = change_gen_;
}

template <class F>
auto NavStore::withSearchRows(F&& f) {
  {
    // The common case shares the lock with other readers. The generation is tested again under the
    // writer lock, because another thread may have rebuilt the rows between the two locks. f must
    // not return views into the store, since the lock ends with this call.
    pelora::ReaderLock lock(mu_);
    if (rows_gen_ == change_gen_) return f();
  }
  // Rebuilding changes no site, so it leaves the generation as it is.
  pelora::WriterLock lock(mu_);
  if (rows_gen_ != change_gen_) rebuildSearchRowsLocked();
  return f();
}

void NavStore::scoreRowsLocked(std::string_view lq, bool skip, int64_t skip_status,
                               std::vector<std::pair<int, size_t>>& out) const {
  const char* text = row_text_.data();
  for (size_t i = 0; i < rows_.size(); ++i) {
    const SearchRow& r = rows_[i];
    const std::string_view name(text + r.off, r.name_len);
    const int score = scoreLowered(name, lq, [&] { return std::string_view(text + r.off + r.name_len, r.url_len); },
                                   [&] { return std::string_view(text + r.off + r.name_len + r.url_len, r.desc_len); });
    if (score > 0 && !(skip && state_.sites[i].Status == skip_status)) out.emplace_back(score, i);
  }
}

std::vector<NavSite> NavStore::SearchSites(const std::string& query) {
  const std::string_view q = text::TrimSpace(query);
  if (q.empty()) return ListSites(0);
  const std::string lq = text::ToLower(q);
  // Only the matching sites are copied: at 20,000 sites a copy of everything would cost more than the
  // scoring.
  std::vector<std::pair<int, NavSite>> scored;
  withSearchRows([&] {
    // withSearchRows runs this with the lock held; a lambda is analysed on its own, so it is told.
    mu_.AssertReaderHeld();
    std::vector<std::pair<int, size_t>> hits;
    scoreRowsLocked(lq, false, 0, hits);
    scored.reserve(hits.size());
    for (const auto& [score, i] : hits) scored.emplace_back(score, state_.sites[i]);
  });
  // Position is sorted first and score second: the second sort is stable, so sites of equal score
  // keep this order.
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) {
    return a.second.Sort != b.second.Sort ? a.second.Sort < b.second.Sort : a.second.ID > b.second.ID;
  });
  std::stable_sort(scored.begin(), scored.end(), [](const auto& a, const auto& b) { return a.first > b.first; });
  std::vector<NavSite> out;
  out.reserve(scored.size());
  for (auto& [score, s] : scored) out.push_back(std::move(s));
  return out;
}

std::vector<std::pair<int, NavSite>> NavStore::SearchSitesTop(const std::string& query, size_t limit,
                                                               int64_t skip_status) {
  std::vector<std::pair<int, NavSite>> out;
  if (limit == 0) return out;
  const std::string_view q = text::TrimSpace(query);
  // A blank query lists sites in their normal order with score 0. Skipped sites do not use up the
  // limit.
  if (q.empty()) {
    for (NavSite& s : ListSites(0)) {
      if (out.size() >= limit) break;
      if (s.Status != skip_status) out.emplace_back(0, std::move(s));
    }
    return out;
  }
  const std::string lq = text::ToLower(q);
  withSearchRows([&] {
    // withSearchRows runs this with the lock held; a lambda is analysed on its own, so it is told.
    mu_.AssertReaderHeld();
    std::vector<std::pair<int, size_t>> scored;
    scoreRowsLocked(lq, true, skip_status, scored);
    // SearchSites' two stable sorts, as one order: score, then position, then the newer id first.
    const auto& sites = state_.sites;
    auto before = [&](const auto& a, const auto& b) {
      if (a.first != b.first) return a.first > b.first;
      const NavSite& x = sites[a.second];
      const NavSite& y = sites[b.second];
      if (x.Sort != y.Sort) return x.Sort < y.Sort;
      return x.ID > y.ID;
    };
    // Only the first n places are put in order, and only those sites are copied. partial_sort is
    // not stable, but distinct IDs settle ties, so the result does not depend on that.
    const size_t n = std::min(limit, scored.size());
    std::partial_sort(scored.begin(), scored.begin() + static_cast<std::ptrdiff_t>(n), scored.end(), before);
    out.reserve(n);
    for (size_t i = 0; i < n; ++i) out.emplace_back(scored[i].first, sites[scored[i].second]);
  });
  return out;
}

Result<NavSite> NavStore::GetSite(int64_t id) {
  pelora::ReaderLock lock(mu_);
  const NavSite* s = siteLocked(id);
  if (!s) return Failf("站点不存在: {}", id);
  return *s;
}

Status NavStore::UpdateSite(int64_t id, int64_t category_id, const std::string& title, const std::string& desc) {
  ChangeLock lock(*this);
  const std::string t(text::TrimSpace(title));
  if (t.empty()) return Fail("站点名不能为空");
  NavSite* s = siteLocked(id);
  if (!s) return Failf("站点不存在: {}", id);
  const NavCategory* cat = categoryLocked(category_id);
  if (!cat) return Failf("分类不存在: {}", category_id);
  s->Title = t;
  s->Desc = desc;
  s->CategoryID = category_id;
  index_dirty_ = true;
  touchSiteLocked(*s, cat->Name);
  return persistSiteLocked(*s);
}

// Works like MoveCategory, but only among the sites of one category: positions become 1 to n
// there, and each of these sites is queued.
Status NavStore::MoveSite(int64_t id, int64_t index) {
  ChangeLock lock(*this);
  const NavSite* moved_site = siteLocked(id);
  if (!moved_site) return Failf("站点不存在: {}", id);
  const int64_t cat = moved_site->CategoryID;
  std::vector<NavSite> order = sortedSitesLocked(cat);
  auto it = std::find_if(order.begin(), order.end(), [&](const NavSite& s) { return s.ID == id; });
  NavSite moved = *it;
  order.erase(it);
  index = std::clamp<int64_t>(index, 0, static_cast<int64_t>(order.size()));
  order.insert(order.begin() + index, moved);
  const std::string name = categoryNameLocked(cat);
  for (size_t i = 0; i < order.size(); ++i) {
    NavSite* s = siteLocked(order[i].ID);
    s->Sort = static_cast<int64_t>(i) + 1;
    touchSiteLocked(*s, name);
  }
  index_dirty_ = true;
  return persistLocked();
}

Status NavStore::DeleteSite(int64_t id) {
  ChangeLock lock(*this);
  if (!siteLocked(id)) return Failf("站点不存在: {}", id);
  std::erase_if(state_.sites, [&](const NavSite& s) { return s.ID == id; });
  index_dirty_ = true;
  enqueueDeleteLocked(std::string(kLink), id);
  return persistLocked();
}

int64_t NavStore::CountSites() {
  pelora::ReaderLock lock(mu_);
  return static_cast<int64_t>(state_.sites.size());
}

std::vector<NavSite> NavStore::ListInvalidSites() {
  pelora::ReaderLock lock(mu_);
  std::vector<NavSite> out;
  for (const auto& s : state_.sites) {
    if (s.Status == 1) out.push_back(s);
  }
  std::stable_sort(out.begin(), out.end(), [](const NavSite& a, const NavSite& b) { return a.ID > b.ID; });
  return out;
}

// Saves the check result locally without a touch: no revision, update time or outbox entry
// changes, so checking many links does not queue them for sync. The result travels with the site's
// next queued edit.
Status NavStore::SetSiteCheck(int64_t id, int64_t status, const std::string& last_error) {
  ChangeLock lock(*this);
  NavSite* s = siteLocked(id);
  if (!s) return Failf("站点不存在: {}", id);
  s->Status = status;
  s->CheckedAt = format::FormatRFC3339Local(clock_->Now());
  s->LastError = last_error;
  return persistLocked();
}

int64_t NavStore::CountInvalidSites() {
  pelora::ReaderLock lock(mu_);
  return std::count_if(state_.sites.begin(), state_.sites.end(), [](const NavSite& s) { return s.Status == 1; });
}

// Drops the sites with status 1 in one pass and persists once, even when none was found. A failed
// persist returns the error instead of the count, though the sites are already gone from memory.
Result<int64_t> NavStore::DeleteInvalidSites() {
  ChangeLock lock(*this);
  int64_t removed = 0;
  std::vector<NavSite> kept;
  for (auto& s : state_.sites) {
    if (s.Status == 1) {
      enqueueDeleteLocked(std::string(kLink), s.ID);
      ++removed;
    } else {
      kept.push_back(std::move(s));
    }
  }
  state_.sites = std::move(kept);
  index_dirty_ = true;
  TRY(persistLocked());
  return removed;
}

// ---- Sync ----

Result<std::vector<NavOutboxEntry>> NavStore::readOutboxLocked() {
  // The store's lock is taken before the outbox file's lock, here and in RemoveOutboxEntries; keep
  // that order, since two threads taking them in opposite orders could wait on each other.
  auto olock = OutboxLock(outbox_path_);
  return ReadOutboxRecords<NavOutboxEntry>(outbox_path_, static_cast<int64_t>(kMaxOutboxLine), navFilter);
}

Result<std::set<std::string>> NavStore::pendingKeysLocked() {
  auto records = TRY(readOutboxLocked());
  std::set<std::string> out;
  for (const auto& r : records) out.insert(r.entity + ":" + std::string(text::TrimSpace(r.local_id)));
  return out;
}

Result<std::vector<NavOutboxEntry>> NavStore::PendingOutbox() {
  ChangeLock lock(*this);
  return readOutboxLocked();
}

Status NavStore::RemoveOutboxEntries(const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  ChangeLock lock(*this);
  const std::set<int64_t> drop(ids.begin(), ids.end());
  auto olock = OutboxLock(outbox_path_);
  // Works on the raw lines, so a line that does not decode, is too long or fails the filter is
  // written back as it was. Without a match the file is not rewritten.
  auto raw = TRY(ReadOutboxRawLines(outbox_path_));
  std::vector<std::string> keep;
  keep.reserve(raw.size());
  size_t dropped = 0;
  for (std::string& piece : raw) {
    std::string_view line = text::TrimSpace(piece);
    NavOutboxEntry e;
    if (line.size() <= kMaxOutboxLine && DecodeOutboxLine(line, &e) && navFilter(e) && drop.contains(e.id)) {
      ++dropped;
      continue;
    }
    keep.push_back(std::move(piece));
  }
  if (dropped == 0) return Ok();
  return RewriteOutboxLines(outbox_path_, keep);
}

Status NavStore::SetAside(const std::string& entity, const std::set<std::string>& local_ids) {
  std::vector<int64_t> ids;
  {
    // The inner block releases the lock before RemoveOutboxEntries takes it. An edit queued in
    // between has a new ID and so stays in the outbox.
    ChangeLock lock(*this);
    auto records = TRY(readOutboxLocked());
    for (const auto& r : records) {
      if (r.entity == entity && local_ids.contains(std::string(text::TrimSpace(r.local_id)))) ids.push_back(r.id);
    }
  }
  return RemoveOutboxEntries(ids);
}

void NavStore::ApplyServerRevs(const std::string& entity, const std::map<std::string, int64_t>& revs) {
  if (revs.empty()) return;
  ChangeLock lock(*this);
  for (const auto& [id, rev] : revs) {
    const std::string k = entity + ":" + id;
    state_.server_rev[k] = rev;
    // The local revision only goes up: 3 locally and 7 from the server give 7, so the next edit is
    // 8; 9 and 7 stay 9.
    int64_t& local = state_.revs[k];
    local = std::max(local, rev);
  }
  (void)writeCacheLocked();  // the revisions are in memory; the next write keeps them
}

std::string NavStore::PullCursor(const std::string& entity) {
  ChangeLock lock(*this);
  auto it = state_.pull_cursors.find(entity);
  return it == state_.pull_cursors.end() ? std::string() : it->second;
}

void NavStore::dropMetaLocked(const std::string& k) {
  state_.revs.erase(k);
  state_.server_rev.erase(k);
  state_.created_at.erase(k);
  state_.updated_at.erase(k);
}

namespace {

struct RemoteMeta {
  std::string icon, url, favicon, category_name, checked_at, last_error;
  int64_t category_id = 0, sort = 0, status = 0;
};

RemoteMeta parseRemoteMeta(const std::string& raw) {
  RemoteMeta m;
  if (raw.empty()) return m;
  auto parsed = json::Parse(raw);
  if (!parsed || !parsed->is_object()) return m;
  json::FieldReader r(*parsed, "navRemoteMeta");
  RemoteMeta g;
  r.Read("icon", g.icon);
  r.Read("url", g.url);
  r.Read("favicon", g.favicon);
  r.Read("category_id", g.category_id);
  r.Read("category_name", g.category_name);
  r.Read("sort", g.sort);
  r.Read("status", g.status);
  r.Read("checked_at", g.checked_at);
  r.Read("last_error", g.last_error);
  if (!r.ok()) return m;  // a meta that does not decode leaves every field empty
  return g;
}

std::optional<NavSite> siteFromRemote(const NavPulledRecord& r, const std::string& local_id) {
  auto id = parseId(local_id);
  if (!id || *id < 1) return std::nullopt;
  RemoteMeta m = parseRemoteMeta(r.meta);
  NavSite s;
  s.ID = *id;
  s.URL = std::string(text::TrimSpace(m.url));
  // A record without a usable meta can still yield a site: the URL comes from the body, and
  // category and position are 0.
  if (s.URL.empty()) s.URL = NavURLFromBody(r.body);
  s.Title = std::string(text::TrimSpace(r.title));
  if (s.Title.empty()) s.Title = s.URL;
  s.Desc = NavDescFromBody(r.body, s.URL);
  s.CategoryID = m.category_id;
  s.Favicon = m.favicon;
  s.Sort = m.sort;
  s.Status = m.status;
  s.CheckedAt = m.checked_at;
  s.LastError = m.last_error;
  s.CreatedAt = r.created_at;
  return s;
}

std::optional<NavCategory> categoryFromRemote(const NavPulledRecord& r, const std::string& local_id) {
  auto id = parseId(local_id);
  if (!id || *id < 1) return std::nullopt;
  RemoteMeta m = parseRemoteMeta(r.meta);
  NavCategory c;
  c.ID = *id;
  c.Name = std::string(text::TrimSpace(r.title));
  if (c.Name.empty()) c.Name = kUncategorized;
  c.Icon = m.icon;
  c.Sort = m.sort;
  return c;
}

}  // namespace

// Merges pulled records into the store. A record's revision is noted even when a waiting local
// edit keeps its content out. The cursor is saved in the same cache file as the records it covers,
// so the two reach the disk together.
Result<NavStore::ApplyCounts> NavStore::ApplyRemote(const std::string& entity,
                                                   const std::vector<NavPulledRecord>& records,
                                                   const std::string& next_cursor) {
  ChangeLock lock(*this);
  auto pending = TRY(pendingKeysLocked());
  const std::string t = now();
  ApplyCounts counts;
  index_dirty_ = true;
  for (const NavPulledRecord& r : records) {
    const std::string id(text::TrimSpace(r.local_id));
    if (id.empty()) continue;
    const std::string k = entity + ":" + id;
    state_.server_rev[k] = r.rev;
    int64_t& local = state_.revs[k];
    local = std::max(local, r.rev);
    if (pending.contains(k)) continue;
    std::string updated(text::TrimSpace(r.updated_at));
    if (updated.empty()) updated = t;
    state_.updated_at[k] = updated;
    if (r.deleted) {
      bool removed = false;
      if (auto num = parseId(id)) {
        if (entity == kLink) removed = std::erase_if(state_.sites, [&](const NavSite& s) { return s.ID == *num; }) > 0;
        else if (entity == kCategory) {
          // Sites of the removed category stay; NavSiteGroups later lists them as uncategorised.
          removed = std::erase_if(state_.categories, [&](const NavCategory& c) { return c.ID == *num; }) > 0;
        }
      }
      // This also erases the server revision set above. The reference local points into the erased
      // entry and must not be used after this.
      dropMetaLocked(k);
      if (removed) ++counts.deleted;
      continue;
    }
    std::string created(text::TrimSpace(r.created_at));
    if (created.empty()) created = updated;
    state_.created_at[k] = created;
    if (entity == kLink) {
      auto site = siteFromRemote(r, id);
      if (!site) continue;
      site->CreatedAt = created;
      if (NavSite* old = siteLocked(site->ID)) *old = *site;
      else state_.sites.push_back(*site);
      // Feeds nextId, so a site added here later gets a number above those already pulled.
      state_.remote_max_site_id = std::max(state_.remote_max_site_id, site->ID);
    } else if (entity == kCategory) {
      auto cat = categoryFromRemote(r, id);
      if (!cat) continue;
      if (NavCategory* old = categoryLocked(cat->ID)) *old = *cat;
      else state_.categories.push_back(*cat);
      state_.remote_max_category_id = std::max(state_.remote_max_category_id, cat->ID);
    } else {
      continue;
    }
    ++counts.applied;
  }
  // A blank cursor keeps the stored one, so the position reached by earlier pulls is not lost.
  if (!text::TrimSpace(next_cursor).empty()) state_.pull_cursors[entity] = next_cursor;
  pruneLocked(pending);
  TRY(writeCacheLocked());
  return counts;
}

// Limits the local cache without telling the server: no delete entry is queued. Sites with a
// waiting outbox entry are kept outside the quota. With a quota of 3 and five sites, one of them
// waiting, the waiting site and the three most recently updated others stay, and one is dropped.
void NavStore::pruneLocked(const std::set<std::string>& pending) {
  if (state_.sites.size() <= kKeptSites) return;
  struct Timed {
    std::string time;
    NavSite* site;
  };
  std::vector<Timed> timed;
  timed.reserve(state_.sites.size());
  for (auto& s : state_.sites) {
    auto it = state_.updated_at.find(key(kLink, s.ID));
    timed.push_back({it != state_.updated_at.end() ? it->second : s.CreatedAt, &s});
  }
  std::stable_sort(timed.begin(), timed.end(), [](const Timed& a, const Timed& b) { return navTimeAfter(a.time, b.time); });
  std::vector<NavSite> kept;
  size_t others = 0;
  std::vector<std::string> dropped;
  for (const Timed& t : timed) {
    const std::string k = key(kLink, t.site->ID);
    if (pending.contains(k)) {
      kept.push_back(*t.site);
    } else if (others < kKeptSites) {
      kept.push_back(*t.site);
      ++others;
    } else {
      dropped.push_back(k);
    }
  }
  // timed points into state_.sites, so the list is replaced only after the loop. The kept sites
  // now stand in order of update time, which changes their places and makes the index stale.
  state_.sites = std::move(kept);
  index_dirty_ = true;
  for (const auto& k : dropped) dropMetaLocked(k);
}

Status NavStore::PruneCache() {
  ChangeLock lock(*this);
  auto pending = TRY(pendingKeysLocked());
  const size_t before = state_.sites.size();
  pruneLocked(pending);
  if (state_.sites.size() == before) return Ok();
  return writeCacheLocked();
}

// ---- The older database ----

Result<bool> NavStore::importLegacyNavDBLocked() {
  // False means nothing was imported, whether the file is absent or unreadable, and Open goes on
  // with an empty store. Rows are gathered in local lists first, so a read that fails halfway
  // leaves state_ untouched.
  const std::string path = (fs::path(folder_) / "nav.db").string();
  std::error_code ec;
  if (!fs::exists(path, ec)) return false;
  std::vector<NavCategory> cats;
  std::vector<NavSite> sites;
  {
    sqlite::OpenOptions oo;
    oo.read_only = true;
    oo.create = false;
    oo.wal = false;
    auto db = sqlite::Connection::Open(path, oo);
    if (!db) {
      warn(fmt::format("[Dovrin] nav.db import skipped: {}", db.error()));
      return false;
    }
    auto read = [&]() -> Status {
      TRY((*db)->Exec("PRAGMA query_only = ON"));
      {
        auto st = TRY((*db)->Prepare("SELECT id, name, icon, sort FROM categories ORDER BY sort, id"));
        while (TRY(st.Step())) {
          if (st.IsNull(0) || st.IsNull(1) || st.IsNull(2) || st.IsNull(3)) continue;
          cats.push_back({st.ColumnInt64(0), st.ColumnText(1), st.ColumnText(2), st.ColumnInt64(3)});
        }
      }
      std::set<std::string> cols;
      if (auto st = (*db)->Prepare("SELECT name FROM pragma_table_info(?)"); st && st->Bind(1, "sites")) {
        for (;;) {
          auto row = st->Step();
          if (!row || !*row) break;
          cols.insert(st->ColumnText(0));
        }
      }
      // The three check columns may be absent from the table; a constant takes the place of a
      // missing one, so the column numbers below stay the same.
      const std::string sql = fmt::format(
          "SELECT id, category_id, title, url, desc, favicon, sort, created_at,\n\t\t{}, {}, {} FROM sites ORDER BY sort, id",
          cols.contains("status") ? "status" : "0", cols.contains("checked_at") ? "checked_at" : "''",
          cols.contains("last_error") ? "last_error" : "''");
      auto st = TRY((*db)->Prepare(sql));
      while (TRY(st.Step())) {
        bool null = false;
        for (int i = 0; i < 11; ++i) null = null || st.IsNull(i);
        if (null) continue;
        NavSite s;
        s.ID = st.ColumnInt64(0);
        s.CategoryID = st.ColumnInt64(1);
        s.Title = st.ColumnText(2);
        s.URL = st.ColumnText(3);
        s.Desc = st.ColumnText(4);
        s.Favicon = st.ColumnText(5);
        s.Sort = st.ColumnInt64(6);
        s.CreatedAt = st.ColumnText(7);
        s.Status = st.ColumnInt64(8);
        s.CheckedAt = st.ColumnText(9);
        s.LastError = st.ColumnText(10);
        sites.push_back(std::move(s));
      }
      return Ok();
    };
    if (auto st = read(); !st) {
      warn(fmt::format("[Dovrin] nav.db import skipped: {}", st.error()));
      return false;
    }
  }
  std::set<int64_t> cat_ids;
  for (const auto& c : cats) {
    state_.categories.push_back(c);
    // The counter must pass the imported IDs before ensureCategoryLocked can run, or the new
    // category could take one of them.
    state_.category_seq = std::max(state_.category_seq, c.ID);
    cat_ids.insert(c.ID);
  }
  std::optional<int64_t> orphans;
  for (auto& s : sites) {
    // Sites whose category is not among the imported ones share one uncategorised category, looked
    // up or created at the first such site.
    if (!cat_ids.contains(s.CategoryID)) {
      if (!orphans) {
        bool created = false;
        orphans = ensureCategoryLocked(std::string(kUncategorized), &created);
      }
      s.CategoryID = *orphans;
    }
    state_.site_seq = std::max(state_.site_seq, s.ID);
    state_.sites.push_back(std::move(s));
  }
  index_dirty_ = true;
  // Everything imported is queued as an upsert, which Open then flushes to the outbox. Categories
  // come ahead of the sites that refer to them.
  for (const auto& c : state_.categories) touchCategoryLocked(c);
  for (const auto& s : state_.sites) touchSiteLocked(s, categoryNameLocked(s.CategoryID));
  ::rename(path.c_str(), (path + ".migrated").c_str());  // failures here are left: the cache now wins
  ::unlink((path + "-wal").c_str());
  ::unlink((path + "-shm").c_str());
  return true;
}

}  // namespace pelora::tool_runtime::nav
