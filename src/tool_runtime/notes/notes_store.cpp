/*
 * Keeps notes in an SQLite database, mirrors each body to a Markdown file and records changes in
 * an outbox file for syncing. Public operations take mu_ and then call helpers ending in "Locked",
 * which expect it to be held. A local edit goes to the row, then to the mirror if the body
 * changed, then to markChangedLocked, which raises the revision and appends the outbox line.
 * Pulled changes write row and mirror but queue nothing, so they are not sent back. Open sets up
 * folders, schema and outbox numbering before it takes in mirrors that have no row; after Close,
 * checkOpen turns operations on the database away.
 */
#include "tool_runtime/notes/notes_store.h"

#include <dirent.h>
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/rand.h>

#include "foundation/config/file_io.h"
#include "foundation/log/logger.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "tool_runtime/notes/notes_internal.h"
#include "tool_runtime/private_files.h"
#include "tool_runtime/sync_state.h"

namespace pelora::tool_runtime::notes {
namespace fs = std::filesystem;

// ---- Files ----

namespace {

constexpr std::string_view kExistsKind = "notes_exists";

// The error number is passed in, because errno may change before the text is built. Only EEXIST
// gets the tag that IsExists looks for, which lets callers try another name.
Error errnoError(std::string_view what, const std::string& path, int err) {
  Error e = Errorf("{} {}: {}", what, path, std::strerror(err));
  return err == EEXIST ? Error::Tagged(kExistsKind, err, e) : e;
}

// write may accept only part of the data, so the written part is dropped from the front until none
// is left. An interrupted call is simply repeated.
Status writeAll(int fd, std::string_view data, const std::string& path) {
  while (!data.empty()) {
    const ssize_t n = ::write(fd, data.data(), data.size());
    if (n < 0) {
      if (errno == EINTR) continue;
      return Fail(errnoError("write", path, errno));
    }
    data.remove_prefix(static_cast<size_t>(n));
  }
  return Ok();
}

Status createExclusive(const std::string& path, std::string_view data) {
  // O_EXCL with O_CREAT fails if the name exists in any form, a dangling link included, so success
  // proves that this call made the file.
  const int fd = ::open(path.c_str(), O_WRONLY | O_CREAT | O_EXCL | O_NOFOLLOW | O_CLOEXEC, kPrivateFileMode);
  if (fd < 0) return Fail(errnoError("create", path, errno));
  Status st = writeAll(fd, data, path);
  // Some file systems report a failed write only at close, so its result counts too, but it does
  // not replace an earlier error.
  if (::close(fd) != 0 && st) st = Fail(errnoError("close", path, errno));
  // Removes a half-written file. Nobody else's file can be hit, since the exclusive open above
  // created it.
  if (!st) ::unlink(path.c_str());
  return st;
}

}  // namespace

Status CreateFileIn(const std::string& dir, const std::string& name, std::string_view data) {
  return createExclusive((fs::path(dir) / name).string(), data);
}

bool IsExists(const Error& err) { return FindKind(err, kExistsKind).has_value(); }

Status ReplaceFileIn(const std::string& dir, const std::string& name, std::string_view data) {
  const std::string target = (fs::path(dir) / name).string();
  // The temporary file lies in the same folder, so the rename stays within one file system and
  // swaps the content in one step: a reader sees the old file or the new one, never a part.
  const std::string tmp = target + ".tmp";
  if (::unlink(tmp.c_str()) != 0 && errno != ENOENT) return Fail(errnoError("remove", tmp, errno));
  TRY(createExclusive(tmp, data));
  if (::rename(tmp.c_str(), target.c_str()) != 0) {
    // Keeps the rename error, which the unlink below could overwrite.
    const int err = errno;
    ::unlink(tmp.c_str());
    return Fail(errnoError("rename", target, err));
  }
  return Ok();
}

Status RemoveFileIn(const std::string& dir, const std::string& name) {
  const std::string path = (fs::path(dir) / name).string();
  if (::unlink(path.c_str()) != 0 && errno != ENOENT) return Fail(errnoError("remove", path, errno));
  return Ok();
}

// ---- JSON ----

namespace {
using OJ = nlohmann::ordered_json;

// The ordered type writes keys in the order they are put, so the order of these lines is the order
// of the output.
OJ noteJson(const NoteItem& n) {
  OJ j = OJ::object();
  json::Put(j, "id", n.id);
  json::Put(j, "title", n.title);
  json::Put(j, "content", n.content);
  json::Put(j, "tags", n.tags);
  json::Put(j, "pinned", n.pinned);
  json::Put(j, "archived", n.archived);
  json::Put(j, "trashed", n.trashed);
  json::Put(j, "created_at", n.created_at);
  json::Put(j, "updated_at", n.updated_at);
  json::Put(j, "excerpt", n.excerpt);
  json::Put(j, "size", n.size);
  json::Put(j, "kb_state", n.kb_state);
  json::Put(j, "kb_id", n.kb_id);
  json::Put(j, "doc_id", n.doc_id);
  return j;
}
}  // namespace

std::string ToJson(const NoteItem& n) { return json::Dump(noteJson(n)); }

std::string ToJson(const NotePage& p) {
  OJ j = OJ::object();
  json::Put(j, "index", p.index);
  json::Put(j, "count", p.count);
  // Start and end count characters of the body, not bytes, and the page index counts from zero.
  json::Put(j, "start", p.start);
  json::Put(j, "end", p.end);
  json::Put(j, "chars", p.chars);
  json::Put(j, "text", p.text);
  return json::Dump(j);
}

std::string ToJson(const NoteOutlineItem& o) {
  OJ j = OJ::object();
  json::Put(j, "title", o.title);
  json::Put(j, "page", o.page);
  return json::Dump(j);
}

std::string ToJson(const TodoItem& t) {
  OJ j = OJ::object();
  json::Put(j, "note_id", t.note_id);
  json::Put(j, "note_title", t.note_title);
  json::Put(j, "line", t.line);
  json::Put(j, "ordinal", t.ordinal);
  json::Put(j, "text", t.text);
  json::Put(j, "due", t.due);
  json::Put(j, "priority", t.priority);
  json::Put(j, "done", t.done);
  return json::Dump(j);
}

std::string ToJson(const EventItem& e) {
  OJ j = OJ::object();
  json::Put(j, "id", e.id);
  json::Put(j, "title", e.title);
  json::Put(j, "date", e.date);
  json::Put(j, "time", e.time);
  json::Put(j, "end_time", e.end_time);
  json::Put(j, "note", e.note);
  json::Put(j, "note_id", e.note_id);
  json::Put(j, "created_at", e.created_at);
  json::Put(j, "updated_at", e.updated_at);
  return json::Dump(j);
}

std::string ToJson(const ImportInfoRecord& r) {
  OJ j = OJ::object();
  json::Put(j, "note_id", r.note_id);
  json::Put(j, "has_original", r.has_original);
  json::Put(j, "filename", r.filename);
  json::Put(j, "encoding", r.encoding);
  json::Put(j, "confident", r.confident);
  json::Put(j, "size", r.size);
  json::Put(j, "chars", r.chars);
  json::Put(j, "bad", r.bad);
  // A percentage from 0 to 100, the unit in which Save compares and prints it.
  json::Put(j, "bad_ratio", r.bad_ratio);
  json::Put(j, "mojibake", r.mojibake);
  return json::Dump(j);
}

std::string ToJson(const DecodePreview& p) {
  OJ j = OJ::object();
  json::Put(j, "encoding", p.encoding);
  json::Put(j, "preview", p.preview);
  json::Put(j, "chars", p.chars);
  json::Put(j, "bad", p.bad);
  json::Put(j, "bad_ratio", p.bad_ratio);
  return json::Dump(j);
}

// ---- Opening ----

namespace {

// 256 << 20 is 268,435,456 bytes, or 256 MiB.
constexpr int64_t kMmapBytes = 256LL << 20;
// Counted in KiB: 64 << 10 is 65,536 KiB, or 64 MiB.
constexpr int64_t kCacheKiB = 64 << 10;

// readNote relies on these positions, 0 to 11. getLocked and GetMeta add the body length as column
// 12, so a new column here moves that index too.
constexpr const char* kNoteColumns =
    "id, title, content, tags, pinned, archived, trashed, created_at, updated_at, kb_state, kb_id, doc_id";

// Without content the body is not copied, which is the point of the metadata lists. Size and
// excerpt are left for the caller to fill in.
NoteItem readNote(const sqlite::Statement& st, bool with_content = true) {
  NoteItem n;
  n.id = st.ColumnText(0);
  n.title = st.ColumnText(1);
  if (with_content) n.content = st.ColumnText(2);
  n.tags = st.ColumnText(3);
  n.pinned = st.ColumnInt64(4) == 1;
  n.archived = st.ColumnInt64(5) == 1;
  n.trashed = st.ColumnInt64(6) == 1;
  n.created_at = st.ColumnText(7);
  n.updated_at = st.ColumnText(8);
  n.kb_state = st.ColumnInt64(9) == 1;
  n.kb_id = st.ColumnText(10);
  n.doc_id = st.ColumnText(11);
  return n;
}

// The count SQLite's length() gives for a body, in loops the compiler turns into byte-wide vector
// adds, instead of SQLite's byte-at-a-time loop (it was most of a list's time over long bodies):
// characters up to the first NUL, where a run of continuation bytes belongs to the lead byte (0xC0 and
// up) before it and counts byte by byte after an ASCII byte or at the start.
int64_t bodyLength(std::string_view s) {
  if (const size_t nul = s.find('\0'); nul != std::string_view::npos) s = s.substr(0, nul);
  const auto* p = reinterpret_cast<const unsigned char*>(s.data());
  const size_t n = s.size();
  if (n == 0) return 0;
  const auto isCont = [](unsigned char c) { return static_cast<unsigned char>((c & 0xC0) == 0x80); };
  // The first byte has no predecessor to look at, so it is judged apart: a continuation byte at
  // the very start is a stray one.
  size_t conts = isCont(p[0]), stray = conts;
  // Blocks of 255 bytes keep the per-block sums within a byte.
  for (size_t i = 1; i < n;) {
    const size_t end = std::min(n, i + 255);
    unsigned char c = 0, st = 0;
    for (size_t k = i; k < end; ++k) {
      const unsigned char cont = isCont(p[k]);
      c += cont;
      // Marks a continuation byte that directly follows an ASCII byte. Only the first of such a
      // run is marked, which is enough, as the total is only tested for zero.
      st += cont & static_cast<unsigned char>(p[k - 1] < 0x80);
    }
    conts += c;
    stray += st;
    i = end;
  }
  // With no strays, each continuation byte belongs to a lead byte and adds no character: "é"
  // followed by "a" is 3 bytes with 1 continuation, so 2 characters.
  if (stray == 0) return static_cast<int64_t>(n - conts);
  // The slower exact count for malformed text. An "a" followed by two continuation bytes counts as
  // 3, where the subtraction above would give 1.
  size_t count = 0;
  for (size_t k = 0; k < n;) {
    const unsigned char c = p[k++];
    ++count;
    if (c >= 0xC0) {
      while (k < n && (p[k] & 0xC0) == 0x80) ++k;
    }
  }
  return static_cast<int64_t>(count);
}

// Save recognises a missing note by comparing error texts with this one, so bodyLocked must keep
// reporting it through this function.
Error notFound(const std::string& id) { return Errorf("笔记不存在: {}", id); }

// Makes LIKE take the user's text literally: "50%_a" becomes "50\%\_a". It works only in a query
// that names the backslash with ESCAPE.
std::string escapeLike(std::string_view s) {
  std::string out;
  for (char c : s) {
    if (c == '\\') out += "\\\\";
    else if (c == '%') out += "\\%";
    else if (c == '_') out += "\\_";
    else out += c;
  }
  return out;
}

}  // namespace

Status CheckNoteId(std::string_view id) {
  if (!IsPlainFileName(id)) return Failf("无效的笔记 ID: {}", format::Quote(id));
  return Ok();
}

NotesStore::~NotesStore() = default;

Result<std::unique_ptr<NotesStore>> NotesStore::Open(const std::string& folder, NotesOptions options) {
  std::unique_ptr<NotesStore> s(new NotesStore());
  // Nobody else sees the store yet; the lock is taken so that the setup writes as every later
  // operation does.
  MutexLock lock(s->mu_);
  // Only the pointer is kept, so a clock passed in the options must outlive the store.
  s->clock_ = options.clock ? options.clock : &RealClock();
  s->logger_ = std::move(options.logger);
  const fs::path base = fs::path(folder) / "notes";
  s->base_dir_ = base.string();
  s->md_dir_ = (base / "md").string();
  s->media_dir_ = (base / "media").string();
  s->imports_dir_ = (base / "imports").string();
  s->backups_dir_ = (base / "backups").string();
  for (const std::string* d : {&s->md_dir_, &s->media_dir_, &s->imports_dir_, &s->backups_dir_}) {
    TRY(EnsurePrivateDir(*d));
  }
  s->path_ = (base / "notes.db").string();
  s->outbox_path_ = (base / "outbox.jsonl").string();
  s->sync_path_ = (base / "sync.json").string();
  // The file is prepared before SQLite opens it, so that SQLite does not create it with its own
  // default permissions.
  TRY(EnsurePrivateFile(s->path_));
  // Lists read every active body (2,000 notes of a few kilobytes each): mapping the file and a page
  // cache that holds them spare a system call per page.
  sqlite::OpenOptions oo;
  oo.mmap_size = kMmapBytes;
  oo.cache_size_kib = kCacheKiB;
  s->db_ = TRY(sqlite::Connection::Open(s->path_, oo));
  if (auto st = s->initSchema(); !st) {
    s->db_.reset();
    return Fail(st.error());
  }
  // Numbering goes on from the last line in the outbox, so new entries do not reuse a number still
  // waiting there. This must come before importMirrors, which already queues entries.
  s->outbox_seq_ = LastHistoryLineId(s->outbox_path_);
  s->importMirrors();
  return s;
}

Status NotesStore::initSchema() {
  TRY(db_->Exec(
      "CREATE TABLE IF NOT EXISTS notes ("
      " id TEXT PRIMARY KEY,"
      " title TEXT NOT NULL DEFAULT '',"
      " content TEXT NOT NULL DEFAULT '',"
      " tags TEXT NOT NULL DEFAULT '',"
      " pinned INTEGER NOT NULL DEFAULT 0,"
      " archived INTEGER NOT NULL DEFAULT 0,"
      " trashed INTEGER NOT NULL DEFAULT 0,"
      " created_at TEXT NOT NULL,"
      " updated_at TEXT NOT NULL,"
      " kb_state INTEGER NOT NULL DEFAULT 0,"
      " kb_id TEXT NOT NULL DEFAULT '',"
      " doc_id TEXT NOT NULL DEFAULT '',"
      " rev INTEGER NOT NULL DEFAULT 0,"
      " server_rev INTEGER NOT NULL DEFAULT 0);"
      "CREATE INDEX IF NOT EXISTS idx_notes_updated ON notes(pinned DESC, updated_at DESC);"
      "CREATE INDEX IF NOT EXISTS idx_notes_trashed ON notes(trashed);"
      "CREATE TABLE IF NOT EXISTS events ("
      " id TEXT PRIMARY KEY,"
      " title TEXT NOT NULL DEFAULT '',"
      " date TEXT NOT NULL,"
      " time TEXT NOT NULL DEFAULT '',"
      " end_time TEXT NOT NULL DEFAULT '',"
      " note TEXT NOT NULL DEFAULT '',"
      " note_id TEXT NOT NULL DEFAULT '',"
      " created_at TEXT NOT NULL,"
      " updated_at TEXT NOT NULL);"
      "CREATE INDEX IF NOT EXISTS idx_events_date ON events(date);"));
  // CREATE TABLE IF NOT EXISTS leaves an existing table as it is, so the columns really present
  // are read and the ones lacking are added.
  std::set<std::string> cols;
  {
    auto st = TRY(db_->Prepare("PRAGMA table_info(notes)"));
    while (TRY(st.Step())) cols.insert(st.ColumnText(1));
  }
  // A column added later belongs both in the CREATE statement and in this list. SQLite accepts a
  // NOT NULL column in ALTER TABLE only with a default that is not null.
  static constexpr std::pair<const char*, const char*> kAdded[] = {
      {"kb_state", "INTEGER NOT NULL DEFAULT 0"}, {"kb_id", "TEXT NOT NULL DEFAULT ''"},
      {"doc_id", "TEXT NOT NULL DEFAULT ''"},     {"rev", "INTEGER NOT NULL DEFAULT 0"},
      {"server_rev", "INTEGER NOT NULL DEFAULT 0"}};
  for (const auto& [name, def] : kAdded) {
    if (!cols.contains(name)) TRY(db_->Exec(fmt::format("ALTER TABLE notes ADD COLUMN {} {}", name, def)));
  }
  return Ok();
}

// Turns Markdown files without a row into notes, such as files copied into the folder by hand. One
// file's failure skips that file alone, and none of it stops the store from opening.
void NotesStore::importMirrors() {
  std::error_code ec;
  fs::directory_iterator it(md_dir_, ec);
  if (ec) return;
  const std::string t = now();
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    if (!it->is_regular_file(ec) || it->is_symlink(ec)) continue;
    const std::string name = it->path().filename().string();
    if (!text::HasSuffix(text::ToLower(name), ".md")) continue;
    // Only the last extension is removed, so "a.b.md" gets the id "a.b".
    const std::string id = it->path().stem().string();
    if (id.empty() || !IsPlainFileName(id)) continue;
    auto exists = db_->Prepare("SELECT 1 FROM notes WHERE id=?1");
    if (!exists || !exists->Bind(1, id)) continue;
    auto row = exists->Step();
    // An existing row wins without any comparison of contents, and a failed lookup counts as
    // existing, so a note is not overwritten from its mirror.
    if (!row || *row) continue;
    auto data = foundation::ReadWholeFile(it->path().string());
    if (!data) continue;
    if (!db_->Exec("INSERT INTO notes(id, title, content, tags, created_at, updated_at) VALUES(?1, ?2, ?3, '', ?4, ?4)",
                   id, DeriveTitle(*data, id), *data, t)) {
      continue;
    }
    markChangedLocked(id, false);
  }
}

// Dropping the connection is the whole closed state: checkOpen tests the pointer, and so do the
// methods that return no error. A second call does nothing more.
Status NotesStore::Close() {
  MutexLock lock(mu_);
  db_.reset();
  return Ok();
}

Status NotesStore::checkOpen() const {
  if (!db_) return Fail("notes store closed");
  return Ok();
}

std::string NotesStore::now() const { return format::FormatRFC3339Local(clock_->Now()); }

// Builds a local time stamp, a dash and four random bytes in hex before the extension: bytes 0a 00
// ff 3c with ".png" end the name in "-0a00ff3c.png". Names are unlikely to collide but not proven
// unique, which is why SaveMedia creates its files exclusively and retries.
std::string NotesStore::newName(std::string_view ext) const {
  unsigned char r[4] = {};
  if (RAND_bytes(r, sizeof r) != 1) {
    // The random source failing is near impossible; the time keeps names apart the same second.
    const auto ns = clock_->Now().time_since_epoch().count();
    std::memcpy(r, &ns, sizeof r);
  }
  return fmt::format("{}-{:02x}{:02x}{:02x}{:02x}{}", format::FormatLocal(clock_->Now(), "%Y%m%d%H%M%S"), r[0], r[1],
                     r[2], r[3], ext);
}

void NotesStore::warn(const std::string& msg) const {
  if (logger_) logger_->Warn(msg);
}

Result<std::string> NotesStore::MirrorPath(std::string_view id) const {
  TRY(CheckNoteId(id));
  return (fs::path(md_dir_) / (std::string(id) + ".md")).string();
}

// Joins the path without checking the id. Callers check it first, so that an id with a path
// separator cannot lead out of the folder.
std::string NotesStore::importPath(const std::string& id, std::string_view ext) const {
  return (fs::path(imports_dir_) / (id + std::string(ext))).string();
}

Status NotesStore::writeMirror(const std::string& id, std::string_view body) {
  TRY(CheckNoteId(id));
  return ReplaceFileIn(md_dir_, id + ".md", body);
}

// Stops at the first failure. As a missing file is no error, a later call can finish what an
// earlier one left.
Status NotesStore::removeNoteFiles(const std::string& id) {
  TRY(CheckNoteId(id));
  TRY(RemoveFileIn(md_dir_, id + ".md"));
  TRY(RemoveFileIn(imports_dir_, id + ".orig"));
  return RemoveFileIn(imports_dir_, id + ".json");
}

// ---- Listing and reading ----

Result<std::vector<NoteItem>> NotesStore::listLocked(const std::string& query, const std::string& tag,
                                                     const std::string& view, bool with_content, bool kb_only,
                                                     int limit) {
  TRY(checkOpen());
  // Stored tags never hold a comma, so a filter that does names no whole tag (the LIKE below would
  // otherwise match two neighbouring tags at once).
  if (tag.find(',') != std::string::npos) return std::vector<NoteItem>{};
  // "+trashed" keeps SQLite off the trashed index: through it every matching row, bodies included, went
  // into a temporary sort tree before the first came out. Walking the (pinned, updated_at) index yields
  // the rows already in order, and equal keys in row-id order, as that stable sort left them.
  std::string cond;
  // Any view other than "trash" and "archived", the empty one included, means the active notes.
  // Trashed notes show up in the trash alone, archived or not.
  if (view == "trash") cond = "+trashed = 1";
  else if (view == "archived") cond = "+trashed = 0 AND archived = 1";
  else cond = "+trashed = 0 AND archived = 0";
  if (kb_only) cond += " AND kb_state = 1";
  std::vector<std::string> args;
  if (!query.empty()) {
    // ?1 appears twice but is bound once, so title and body are searched for the same pattern.
    cond += " AND (title LIKE ?1 ESCAPE '\\' OR content LIKE ?1 ESCAPE '\\')";
    args.push_back("%" + escapeLike(query) + "%");
  }
  if (!tag.empty()) {
    // Commas around both sides make the match cover whole tags: "work,home" becomes ",work,home,",
    // which contains ",home," but not ",hom,". The placeholder is ?2 after a query and ?1 without
    // one.
    cond += fmt::format(" AND (',' || tags || ',') LIKE ?{} ESCAPE '\\'", args.size() + 1);
    args.push_back("%," + escapeLike(tag) + ",%");
  }
  // The clamp also takes care of a negative limit, which SQLite would read as no limit at all;
  // here it becomes 0 and yields no rows.
  auto st = TRY(db_->Prepare(fmt::format("SELECT {} FROM notes WHERE {}"
                                         " ORDER BY pinned DESC, updated_at DESC, rowid LIMIT {}",
                                         kNoteColumns, cond, std::clamp(limit, 0, 2000))));
  for (size_t i = 0; i < args.size(); ++i) TRY(st.Bind(static_cast<int>(i + 1), args[i]));
  std::vector<NoteItem> out;
  for (;;) {
    auto row = st.Step();
    if (!row) break;  // a row that cannot be read ends nothing but itself; SQLite stops here
    if (!*row) break;
    NoteItem n = readNote(st, with_content);
    const std::string_view body = st.ColumnTextView(2);
    // Counts over the row's own bytes, so the size is known even when the body is not copied. The
    // view is valid only until the next Step.
    n.size = bodyLength(body);
    n.excerpt = MakeExcerpt(body, 80);
    out.push_back(std::move(n));
  }
  return out;
}

Result<std::vector<NoteItem>> NotesStore::List(const std::string& query, const std::string& tag,
                                               const std::string& view) {
  MutexLock lock(mu_);
  return listLocked(query, tag, view, true);
}

Result<std::vector<NoteItem>> NotesStore::ListMeta(const std::string& query, const std::string& tag,
                                                   const std::string& view) {
  MutexLock lock(mu_);
  return listLocked(query, tag, view, false);
}

// Passes an empty view, so only active notes are listed, and trashed or archived ones are left out
// even if their kb_state is set.
Result<std::vector<NoteItem>> NotesStore::ListKBMeta(const std::string& query, int limit) {
  MutexLock lock(mu_);
  return listLocked(query, "", "", false, true, limit);
}

Result<NoteItem> NotesStore::getLocked(const std::string& id) {
  TRY(checkOpen());
  auto st = TRY(db_->Prepare(fmt::format("SELECT {}, length(content) FROM notes WHERE id=?1", kNoteColumns)));
  TRY(st.Bind(1, id));
  if (!TRY(st.Step())) return Fail(notFound(id));
  NoteItem n = readNote(st);
  n.size = st.ColumnInt64(12);
  n.excerpt = MakeExcerpt(n.content, 80);
  return n;
}

Result<NoteItem> NotesStore::Get(const std::string& id) {
  MutexLock lock(mu_);
  return getLocked(id);
}

Result<NoteItem> NotesStore::GetMeta(const std::string& id) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  // The first 200 characters stand in the content column, so readNote still fits and the excerpt
  // can be built without loading a long body. The length is taken from the full content.
  auto st = TRY(db_->Prepare(
      "SELECT id, title, substr(content, 1, 200), tags, pinned, archived, trashed, created_at, updated_at,"
      " kb_state, kb_id, doc_id, length(content) FROM notes WHERE id=?1"));
  TRY(st.Bind(1, id));
  if (!TRY(st.Step())) return Fail(notFound(id));
  NoteItem n = readNote(st);
  n.size = st.ColumnInt64(12);
  n.excerpt = MakeExcerpt(n.content, 80);
  // Cleared so that nobody takes the 200-character piece for the whole body and saves it back.
  n.content.clear();
  return n;
}

// Returns copies, so the result stays valid after the statement is gone and the row is rewritten.
Result<NotesStore::Body> NotesStore::bodyLocked(const std::string& id) {
  TRY(checkOpen());
  auto st = TRY(db_->Prepare("SELECT title, content FROM notes WHERE id=?1"));
  TRY(st.Bind(1, id));
  if (!TRY(st.Step())) return Fail(notFound(id));
  return Body{st.ColumnText(0), st.ColumnText(1)};
}

// ---- Changing ----

Result<NoteItem> NotesStore::Create(const std::string& title, const std::string& content, const std::string& tags) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  const std::string id = newName("");
  // Only a blank title is replaced; any other is stored as given, outer blanks included.
  const std::string stored_title = text::TrimSpace(title).empty() ? std::string(kUntitled) : title;
  const std::string t = now();
  TRY(db_->Exec("INSERT INTO notes(id, title, content, tags, created_at, updated_at) VALUES(?1, ?2, ?3, ?4, ?5, ?5)",
                id, stored_title, content, NormalizeTags(tags), t));
  // If the mirror cannot be written the new row is taken out again, so a failed Create leaves no
  // note behind. Queueing comes after this point, so nothing is announced for it either.
  if (auto st = writeMirror(id, content); !st) {
    (void)db_->Exec("DELETE FROM notes WHERE id=?1", id);  // the mirror error is the one to report
    return Fail(st.error());
  }
  markChangedLocked(id, false);
  return getLocked(id);
}

// Replaces title, body and tags after comparing the damage in the new body with that in the stored
// one.
Status NotesStore::Save(const std::string& id, const std::string& title, const std::string& content,
                        const std::string& tags) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  TRY(CheckNoteId(id));
  auto old = bodyLocked(id);
  if (!old) {
    // An unknown id: nothing to save. Writing its mirror would bring the note back at the next open.
    if (old.error().Text() == notFound(id).Text()) return Ok();
    return Fail(old.error());
  }
  const BadStats was = TextBadStats(old->content);
  const BadStats now_stats = TextBadStats(content);
  // All three conditions must hold to refuse. Going from no bad characters to 30 in 500, or 6%, is
  // blocked. A note already at 8% may be saved at 6%, so an editor can still clean up a damaged
  // note step by step.
  if (now_stats.ratio > 5 && now_stats.bad > was.bad && now_stats.ratio > was.ratio) {
    return Failf(
        "正文疑似乱码（替换字符 {} 个，占 {:.1f}%），已阻止覆盖以保护原文；可在编辑页右上角「修复乱码」重新转码",
        now_stats.bad, now_stats.ratio);
  }
  TRY(db_->Exec("UPDATE notes SET title=?1, content=?2, tags=?3, updated_at=?4 WHERE id=?5", title, content,
                NormalizeTags(tags), now(), id));
  TRY(writeMirror(id, content));
  markChangedLocked(id, false);
  return Ok();
}

// The body does not change, so neither does the mirror file. An unknown id is no error: no row
// changes and nothing is queued.
Status NotesStore::SaveMeta(const std::string& id, const std::string& title, const std::string& tags) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  TRY(db_->Exec("UPDATE notes SET title=?1, tags=?2, updated_at=?3 WHERE id=?4", title, NormalizeTags(tags), now(),
                id));
  if (db_->Changes() > 0) markChangedLocked(id, false);
  return Ok();
}

Status NotesStore::setFlagLocked(const char* column, const std::string& id, bool on) {
  TRY(checkOpen());
  // SQL cannot bind a column name, so it is formatted into the text. It must be a fixed name from
  // the code, as in the three callers below, and never user input.
  TRY(db_->Exec(fmt::format("UPDATE notes SET {}=?1, updated_at=?2 WHERE id=?3", column), on ? 1 : 0, now(), id));
  if (db_->Changes() > 0) markChangedLocked(id, false);
  return Ok();
}

Status NotesStore::SetPinned(const std::string& id, bool on) {
  MutexLock lock(mu_);
  return setFlagLocked("pinned", id, on);
}
Status NotesStore::SetArchived(const std::string& id, bool on) {
  MutexLock lock(mu_);
  return setFlagLocked("archived", id, on);
}
Status NotesStore::SetTrashed(const std::string& id, bool on) {
  MutexLock lock(mu_);
  return setFlagLocked("trashed", id, on);
}

// Counts as an edit: updated_at moves, which also moves the note in the lists, and the change is
// queued for sync.
Status NotesStore::SetKBState(const std::string& id, bool in, const std::string& kb_id, const std::string& doc_id) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  TRY(db_->Exec("UPDATE notes SET kb_state=?1, kb_id=?2, doc_id=?3, updated_at=?4 WHERE id=?5", in ? 1 : 0, kb_id,
                doc_id, now(), id));
  if (db_->Changes() > 0) markChangedLocked(id, false);
  return Ok();
}

// Groups the document ids of trashed notes by kb_id, oldest change first within each group. Notes
// with an empty kb_id or doc_id are left out.
Result<std::map<std::string, std::vector<std::string>>> NotesStore::KBTrashDocIDs() {
  MutexLock lock(mu_);
  TRY(checkOpen());
  std::map<std::string, std::vector<std::string>> out;
  auto st = TRY(db_->Prepare(
      "SELECT kb_id, doc_id FROM notes WHERE trashed = 1 AND kb_state = 1 AND doc_id != '' ORDER BY updated_at"));
  while (TRY(st.Step())) {
    std::string kb = st.ColumnText(0);
    if (kb.empty()) continue;
    out[kb].push_back(st.ColumnText(1));
  }
  return out;
}

Status NotesStore::deleteOneLocked(const std::string& id) {
  TRY(CheckNoteId(id));
  // The files go first: a mirror left behind would bring the note back at the next open.
  TRY(removeNoteFiles(id));
  // Must run before the row is deleted, because it reads the revision from that row and queues
  // nothing when the row is gone.
  markChangedLocked(id, true);
  return db_->Exec("DELETE FROM notes WHERE id=?1", id);
}

Status NotesStore::DeleteForever(const std::string& id) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  TRY(CheckNoteId(id));
  auto exists = TRY(db_->Prepare("SELECT 1 FROM notes WHERE id=?1"));
  TRY(exists.Bind(1, id));
  // An unknown id is no error, so deleting twice succeeds. The files are then left alone too.
  if (!TRY(exists.Step())) return Ok();
  return deleteOneLocked(id);
}

Status NotesStore::EmptyTrash() {
  MutexLock lock(mu_);
  TRY(checkOpen());
  // The ids are collected first, so that the SELECT is finished before its table is changed.
  std::vector<std::string> ids;
  {
    auto st = TRY(db_->Prepare("SELECT id FROM notes WHERE trashed = 1"));
    while (TRY(st.Step())) ids.push_back(st.ColumnText(0));
  }
  for (const std::string& id : ids) {
    if (!IsPlainFileName(id)) {
      // A note whose id names no file of ours: only its row goes.
      markChangedLocked(id, true);
      TRY(db_->Exec("DELETE FROM notes WHERE id=?1", id));
      continue;
    }
    // The first failure ends the run. Notes deleted up to then stay deleted, and a later call goes
    // on with the rest.
    TRY(deleteOneLocked(id));
  }
  return Ok();
}

// The set removes duplicates and sorts by byte value. Tags of archived notes are included, those
// of trashed notes are not.
Result<std::vector<std::string>> NotesStore::Tags() {
  MutexLock lock(mu_);
  TRY(checkOpen());
  std::set<std::string> tags;
  auto st = TRY(db_->Prepare("SELECT tags FROM notes WHERE trashed = 0 AND tags != ''"));
  while (TRY(st.Step())) {
    for (const std::string& t : text::Split(st.ColumnTextView(0), ",")) {
      std::string_view v = text::TrimSpace(t);
      if (!v.empty()) tags.insert(std::string(v));
    }
  }
  return std::vector<std::string>(tags.begin(), tags.end());
}

Result<NotesStats> NotesStore::Stats() {
  MutexLock lock(mu_);
  TRY(checkOpen());
  NotesStats s;
  s.total = TRY(db_->QueryInt64("SELECT COUNT(*) FROM notes WHERE trashed = 0 AND archived = 0")).value_or(0);
  s.archived = TRY(db_->QueryInt64("SELECT COUNT(*) FROM notes WHERE trashed = 0 AND archived = 1")).value_or(0);
  s.trashed = TRY(db_->QueryInt64("SELECT COUNT(*) FROM notes WHERE trashed = 1")).value_or(0);
  s.todos = static_cast<int64_t>(TRY(todoListLocked(false)).size());
  s.data_dir = base_dir_;
  return s;
}

// ---- Sync ----

void NotesStore::SetChangeHook(std::function<void()> fn) {
  // The hook is called later with mu_ held, from markChangedLocked, so it should only signal other
  // code and must not call back into the store's locking methods.
  MutexLock lock(mu_);
  on_change_ = std::move(fn);
}

// Gives the note a new revision and appends a matching outbox line. The caller must have written
// the row already, or for a deletion not yet have removed it. Failures do not reach the caller:
// the local edit stands, and a failed append is logged.
void NotesStore::markChangedLocked(const std::string& id, bool deleted) {
  if (text::TrimSpace(id).empty() || !db_) return;
  int64_t rev = 0, server_rev = 0;
  std::string updated_at;
  {
    auto st = db_->Prepare("SELECT rev, server_rev, updated_at FROM notes WHERE id=?1");
    if (!st || !st->Bind(1, id)) return;
    auto row = st->Step();
    if (!row || !*row) return;
    rev = st->ColumnInt64(0);
    server_rev = st->ColumnInt64(1);
    updated_at = st->ColumnText(2);
  }
  // One above both known revisions, so the change counts as newer than either side: rev 3 and
  // server_rev 5 give 6.
  const int64_t new_rev = std::max(rev, server_rev) + 1;
  // For a deletion the revision goes only into the outbox line, since the row is about to
  // disappear.
  if (!deleted && !db_->Exec("UPDATE notes SET rev=?1 WHERE id=?2", new_rev, id)) return;
  NotesOutboxEntry e{++outbox_seq_, deleted ? "delete" : "upsert", id, new_rev, updated_at, now()};
  Status st;
  {
    // The block ends the outbox lock before the hook runs, so the lock is held for the append
    // alone.
    auto olock = OutboxLock(outbox_path_);
    st = AppendOutboxRecords(outbox_path_, std::vector<NotesOutboxEntry>{e});
  }
  if (!st) {
    warn(fmt::format("[Dovrin] notes outbox append failed: id={} err={}", id, st.error()));
    return;
  }
  if (on_change_) on_change_();
}

// Takes the outbox lock itself, for the read only. The order is mu_ first and the outbox lock
// second, as in the other methods here; the reverse order could deadlock.
Result<std::set<std::string>> NotesStore::pendingIdsLocked() {
  auto olock = OutboxLock(outbox_path_);
  auto lines = TRY(ReadNotesOutbox(outbox_path_));
  std::set<std::string> out;
  // Trimmed in the same way as the ids in ApplyNotesRemote, which are looked up in this set.
  for (const auto& l : lines) out.insert(std::string(text::TrimSpace(l.local_id)));
  return out;
}

Result<std::vector<NotesOutboxEntry>> NotesStore::PendingNotesOutbox() {
  MutexLock lock(mu_);
  auto olock = OutboxLock(outbox_path_);
  return ReadNotesOutbox(outbox_path_);
}

Status NotesStore::RemoveNotesOutboxEntries(const std::vector<int64_t>& ids) {
  if (ids.empty()) return Ok();
  MutexLock lock(mu_);
  auto olock = OutboxLock(outbox_path_);
  TRY(RemoveHistoryLines(outbox_path_, std::set<int64_t>(ids.begin(), ids.end())));
  return Ok();
}

Status NotesStore::SetAside(const std::set<std::string>& ids) {
  if (ids.empty()) return Ok();
  MutexLock lock(mu_);
  auto olock = OutboxLock(outbox_path_);
  return RemoveHistoryLinesOf(outbox_path_, ids);
}

void NotesStore::ApplyNotesServerRevs(const std::map<std::string, int64_t>& revs) {
  MutexLock lock(mu_);
  if (!db_) return;
  // One transaction saves a commit per row, and immediate mode takes the write lock at the start.
  // If it cannot begin, the updates below still run, each on its own.
  auto tx = sqlite::Transaction::Begin(*db_, sqlite::Transaction::Mode::kImmediate);
  // The server revision is always stored, but the local one only ever rises: acknowledging 6 turns
  // a local 4 into 6, while a local 8, edited since, stays 8.
  for (const auto& [id, rev] : revs) {
    if (id.empty() || rev <= 0) continue;
    (void)db_->Exec("UPDATE notes SET server_rev=?1, rev=CASE WHEN rev < ?1 THEN ?1 ELSE rev END WHERE id=?2", rev,
                    id);  // failures are ignored: the next acknowledgement sets it again
  }
  if (tx) (void)tx->Commit();  // as each row: the next acknowledgement repeats it
}



// Reads only the sync file, so it needs no open database.
std::string NotesStore::PullCursor() {
  MutexLock lock(mu_);
  return std::string(text::TrimSpace(ReadSyncState(sync_path_).cursor));
}

// Queues every note once, trashed and archived ones included, so that the server gets what existed
// before syncing began. Returns the number of lines added, and 0 once it has been done.
Result<int64_t> NotesStore::EnqueueAllNotesForBootstrap() {
  MutexLock lock(mu_);
  TRY(checkOpen());
  SyncState f = ReadSyncState(sync_path_);
  if (f.bootstrapped) return int64_t{0};
  auto pending = TRY(pendingIdsLocked());
  const std::string ts = now();
  std::vector<NotesOutboxEntry> lines;
  {
    auto st = TRY(db_->Prepare("SELECT id, rev, server_rev, updated_at FROM notes ORDER BY updated_at"));
    while (TRY(st.Step())) {
      std::string id = st.ColumnText(0);
      // A note already waiting in the outbox needs no second line. This also makes a repeated run
      // after a failure add only what is lacking.
      if (pending.contains(id)) continue;
      lines.push_back({++outbox_seq_, "upsert", std::move(id), std::max(st.ColumnInt64(1), st.ColumnInt64(2)) + 1,
                       st.ColumnText(3), ts});
    }
  }
  {
    auto olock = OutboxLock(outbox_path_);
    TRY(AppendOutboxRecords(outbox_path_, lines));
  }
  // Set only after the append has succeeded, so a failure before this leaves the work to be tried
  // again.
  f.bootstrapped = true;
  TRY(WriteSyncState(sync_path_, f));
  return static_cast<int64_t>(lines.size());
}

Result<NotesStore::ApplyCounts> NotesStore::ApplyNotesRemote(const std::vector<PulledNote>& records,
                                                             const std::string& next_cursor) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  // Read once for the whole batch. A note with an unsent local change is skipped below, so that
  // pulling does not overwrite the edit.
  auto pending = TRY(pendingIdsLocked());
  const std::string now_text = now();
  ApplyCounts counts;
  // Logs how far the batch got before passing the error on. Records applied up to that point stay
  // applied.
  auto fail = [&](const Error& e) -> Result<ApplyCounts> {
    warn(fmt::format("[Dovrin] notes pull stopped after applied={} deleted={}: {}", counts.applied, counts.deleted, e));
    return Fail(e);
  };
  for (const PulledNote& rec : records) {
    const std::string id(text::TrimSpace(rec.local_id));
    if (id.empty() || pending.contains(id) || !IsPlainFileName(id)) continue;
    {
      auto st = db_->Prepare("SELECT rev FROM notes WHERE id=?1");
      if (!st) return fail(st.error());
      if (auto b = st->Bind(1, id); !b) return fail(b.error());
      auto row = st->Step();
      if (!row) return fail(row.error());
      // Only a strictly higher local revision wins. An equal one is written again, which lets the
      // same batch be repeated with the same outcome.
      if (*row && st->ColumnInt64(0) > rec.rev) continue;
    }
    if (rec.deleted) {
      // Files go before the row here too, for the reason given in deleteOneLocked. No outbox line
      // is written, as the server already knows of the deletion.
      if (auto st = removeNoteFiles(id); !st) return fail(st.error());
      if (auto st = db_->Exec("DELETE FROM notes WHERE id=?1", id); !st) return fail(st.error());
      ++counts.deleted;
      continue;
    }
    std::string updated(text::TrimSpace(rec.updated_at));
    if (updated.empty()) updated = now_text;
    std::string created(text::TrimSpace(rec.created_at));
    if (created.empty()) created = updated;
    bool pinned = false, archived = false, trashed = false, kb_state = false;
    std::string kb_id, doc_id;
    // Unreadable metadata, a missing key or a value of the wrong type leaves the defaults, false
    // and "", rather than rejecting the note.
    if (auto meta = json::Parse(rec.meta); meta && meta->is_object()) {
      auto flag = [&](const char* k, bool& out) {
        if (auto it = meta->find(k); it != meta->end() && it->is_boolean()) out = it->get<bool>();
      };
      auto str = [&](const char* k, std::string& out) {
        if (auto it = meta->find(k); it != meta->end() && it->is_string()) out = it->get<std::string>();
      };
      flag("pinned", pinned);
      flag("archived", archived);
      flag("trashed", trashed);
      flag("kb_state", kb_state);
      str("kb_id", kb_id);
      str("doc_id", doc_id);
    }
    // ?13 fills both rev and server_rev, so the note counts as level with the server, and the next
    // local edit gets rec.rev + 1.
    auto st = db_->Exec(
        "INSERT INTO notes(id, title, content, tags, pinned, archived, trashed, created_at, updated_at, kb_state,"
        " kb_id, doc_id, rev, server_rev) VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?9, ?10, ?11, ?12, ?13, ?13)"
        " ON CONFLICT(id) DO UPDATE SET title=excluded.title, content=excluded.content, tags=excluded.tags,"
        " pinned=excluded.pinned, archived=excluded.archived, trashed=excluded.trashed,"
        " created_at=excluded.created_at, updated_at=excluded.updated_at, kb_state=excluded.kb_state,"
        " kb_id=excluded.kb_id, doc_id=excluded.doc_id, rev=excluded.rev, server_rev=excluded.server_rev",
        id, rec.title, rec.content, rec.tags, pinned ? 1 : 0, archived ? 1 : 0, trashed ? 1 : 0, created, updated,
        kb_state ? 1 : 0, kb_id, doc_id, rec.rev);
    if (!st) return fail(st.error());
    if (auto m = writeMirror(id, rec.content); !m) return fail(m.error());
    ++counts.applied;
  }
  // Saved last, after all records went in. If anything failed before, the old cursor stays and the
  // next pull fetches the batch again.
  TRY(SaveSyncCursor(sync_path_, next_cursor));
  return counts;
}

Result<std::map<std::string, NoteSyncRow>> NotesStore::RowsForSync(const std::vector<std::string>& ids) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  std::map<std::string, NoteSyncRow> out;
  auto st = TRY(db_->Prepare(fmt::format("SELECT {} FROM notes WHERE id=?1", kNoteColumns)));
  for (const auto& id : ids) {
    // One statement serves all ids. SQLite refuses to bind a new value to a statement that has
    // been stepped until it is reset.
    st.Reset();
    TRY(st.Bind(1, id));
    // An id without a row is simply absent from the result, and the caller has to allow for that.
    if (!TRY(st.Step())) continue;
    NoteItem n = readNote(st);
    // These six keys are the ones ApplyNotesRemote reads back, with the same JSON types. A key
    // added here has no effect on the other side until it is read there.
    OJ meta = OJ::object();
    json::Put(meta, "pinned", n.pinned);
    json::Put(meta, "archived", n.archived);
    json::Put(meta, "trashed", n.trashed);
    json::Put(meta, "kb_state", n.kb_state);
    json::Put(meta, "kb_id", n.kb_id);
    json::Put(meta, "doc_id", n.doc_id);
    out[id] = NoteSyncRow{n.title, n.content, n.tags, n.created_at, n.updated_at, json::Dump(meta)};
  }
  return out;
}

}  // namespace pelora::tool_runtime::notes
