// Pages and outline of long notes, to-do lines, calendar events, media and import archives of the
// notes store.
#include <fcntl.h>
#include <sys/stat.h>
#include <unistd.h>

#include <algorithm>
#include <cerrno>
#include <cstring>
#include <filesystem>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <re2/re2.h>

#include "foundation/config/file_io.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/sqlite.h"
#include "runtime/text.h"
#include "tool_runtime/notes/notes_internal.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/textdecode/text_decode.h"

namespace pelora::tool_runtime::notes {
namespace fs = std::filesystem;
namespace {

constexpr size_t kMaxOutline = 3000;
// GCMedia spares files changed within this time: a saved file is named by no note until the body
// that refers to it is stored.
constexpr Duration kMediaGrace = std::chrono::seconds(300);
constexpr std::string_view kMojibakeChars = "锛銆鎸鐨鏄鎬鑳缁鏋妯潡绫閿欐€鍔鏂浠涓鍑嗗垯瀵昏抗";
constexpr const char* kNoArchive = "该笔记没有导入原文件存档，无法重新转码";

// Lines of `s` split at "\n", as views into it.
std::vector<std::string_view> splitLines(std::string_view s) {
  // The result holds at least one view: "" gives {""} and "a\n" gives {"a", ""}. Because the last
  // empty piece is kept, joinLines restores the body byte for byte. The views are valid only while
  // the text behind `s` lives unchanged.
  std::vector<std::string_view> out;
  size_t pos = 0;
  for (;;) {
    const size_t nl = s.find('\n', pos);
    if (nl == std::string_view::npos) {
      out.push_back(s.substr(pos));
      return out;
    }
    out.push_back(s.substr(pos, nl - pos));
    pos = nl + 1;
  }
}

// Undoes splitLines. The size estimate counts one line feed per line, one more than is written, so
// the appends need no regrowth.
std::string joinLines(const std::vector<std::string_view>& lines) {
  std::string out;
  size_t total = lines.size();
  for (auto l : lines) total += l.size();
  out.reserve(total);
  for (size_t i = 0; i < lines.size(); ++i) {
    if (i) out += '\n';
    out += lines[i];
  }
  return out;
}

// Steps rune by rune, so the cut never falls inside a character. The step of at least one byte
// keeps the loop moving should the decoder report a length of zero. Text shorter than `n` comes
// back whole.
std::string_view cutChars(std::string_view s, size_t n) {
  size_t i = 0, c = 0;
  while (i < s.size() && c < n) {
    i += std::max<size_t>(1, text::DecodeRune(s.substr(i)).second);
    ++c;
  }
  return s.substr(0, i);
}

std::string_view trimCR(std::string_view s) {
  if (!s.empty() && s.back() == '\r') s.remove_suffix(1);
  return s;
}

struct TodoMatch {
  std::string indent, bullet, mark, text;
};

bool isSpace(char c) { return c == ' ' || c == '\t' || c == '\n' || c == '\f' || c == '\r'; }

// The to-do line pattern "^(\s*)([-*+])\s+\[([ xX])\]\s?(.*)$" (\s: tab, line feed, form feed,
// carriage return, blank) matched by hand: list building runs it over every line of every note.
bool matchTodo(std::string_view line, TodoMatch* m) {
  // For "  - [x] buy" the indent ends at 2, the bullet is at 2, "[" at 4, the mark at 5 and "]" at
  // 6, which leaves "buy" as text. `m` is written only after the whole line has matched, so a
  // failed match leaves it as it was.
  size_t i = 0;
  while (i < line.size() && isSpace(line[i])) ++i;
  const size_t indent = i;
  if (i >= line.size() || (line[i] != '-' && line[i] != '*' && line[i] != '+')) return false;
  const size_t bullet = i++;
  if (i >= line.size() || !isSpace(line[i])) return false;
  while (i < line.size() && isSpace(line[i])) ++i;
  // This bound check covers all three characters of the box, so the reads at i + 1 and i + 2 below
  // stay inside the line.
  if (i + 3 > line.size() || line[i] != '[' || line[i + 2] != ']') return false;
  const char mark = line[i + 1];
  if (mark != ' ' && mark != 'x' && mark != 'X') return false;
  i += 3;
  // One blank at most is dropped here. Further blanks, and a "\r" from a CRLF body, stay in the
  // text, so that a rewritten line keeps its line ending.
  if (i < line.size() && isSpace(line[i])) ++i;
  m->indent.assign(line.substr(0, indent));
  m->bullet.assign(1, line[bullet]);
  m->mark.assign(1, mark);
  m->text.assign(line.substr(i));
  return true;
}

// What is known of an imported file, stored as "<id>.json" beside the original bytes in
// "<id>.orig".
struct ImportMetaRecord {
  std::string filename, encoding;
  bool confident = false;
  int64_t size = 0;
  std::string saved_at;
};

std::string encodeImportMeta(const ImportMetaRecord& m) {
  nlohmann::ordered_json j = nlohmann::ordered_json::object();
  json::Put(j, "filename", m.filename);
  json::Put(j, "encoding", m.encoding);
  json::Put(j, "confident", m.confident);
  json::Put(j, "size", m.size);
  json::Put(j, "saved_at", m.saved_at);
  return json::Dump(j);
}

// A missing file, broken JSON, a value that is no object and a field the reader rejects all give
// nullopt, so callers see either a whole record or none.
std::optional<ImportMetaRecord> readImportMeta(const std::string& path) {
  auto data = foundation::ReadWholeFile(path);
  if (!data) return std::nullopt;
  auto parsed = json::Parse(*data);
  if (!parsed || !parsed->is_object()) return std::nullopt;
  json::FieldReader r(*parsed, "importMeta");
  ImportMetaRecord m;
  r.Read("filename", m.filename);
  r.Read("encoding", m.encoding);
  r.Read("confident", m.confident);
  r.Read("size", m.size);
  r.Read("saved_at", m.saved_at);
  if (!r.ok()) return std::nullopt;
  return m;
}

// Compares code points, not bytes, since a byte search could match parts of two neighbouring
// characters. The set is decoded once, on first use, and a single hit is enough for true.
bool hasMojibakeChar(std::string_view body) {
  static const std::u32string set = text::DecodeUtf8(kMojibakeChars);
  for (char32_t c : text::DecodeUtf8(body)) {
    if (set.find(c) != std::u32string::npos) return true;
  }
  return false;
}

}  // namespace

// ---- Pages and outline ----

Result<NotePage> NotesStore::Page(const std::string& id, int64_t index) {
  MutexLock lock(mu_);
  auto body = TRY(bodyLocked(id));
  auto [pages, chars] = NotePageRanges(body.content, kPageSize);
  const int64_t count = static_cast<int64_t>(pages.size());
  // An index outside the note moves to the nearest page: with 3 pages, 9 becomes 2 and -1 becomes
  // 0. The clamp and the lookup below need at least one page from NotePageRanges, for an empty
  // body too.
  index = std::clamp<int64_t>(index, 0, count - 1);
  const PageRange& p = pages[static_cast<size_t>(index)];
  NotePage out{index, count, p.start_char, p.end_char, chars, {}};
  // The cut uses the byte bounds, while the result reports the character bounds of the same range.
  // Mixing the two would go wrong as soon as a body holds a multi-byte character.
  out.text = body.content.substr(static_cast<size_t>(p.start_byte), static_cast<size_t>(p.end_byte - p.start_byte));
  return out;
}

// Walks the body line by line with a running character offset, and finds the page of each heading
// by looking that offset up in the same page ranges that Page uses, so both agree on page numbers.
Result<std::vector<NoteOutlineItem>> NotesStore::Outline(const std::string& id) {
  MutexLock lock(mu_);
  auto body = TRY(bodyLocked(id));
  auto [pages, chars] = NotePageRanges(body.content, kPageSize);
  std::vector<NoteOutlineItem> out;
  int64_t offset = 0;
  for (std::string_view line : splitLines(body.content)) {
    const int64_t line_offset = offset;
    // Counts the untrimmed line, "\r" included, plus one for the line feed that the split removed.
    // In "ab\n# C" the second line thus starts at offset 3.
    offset += static_cast<int64_t>(text::RuneCount(line)) + 1;
    std::string_view t = text::TrimSpace(trimCR(line));
    // A cheap test of the first character keeps the regular expression away from ordinary lines,
    // which make up the bulk of a long note.
    if (t.empty() || (t[0] != '#' && !t.starts_with("第"))) continue;
    if (!RE2::PartialMatch(re2::StringPiece(t.data(), t.size()), OutlineHeadingPattern())) continue;
    std::string_view title = t;
    while (!title.empty() && (title.front() == '#' || title.front() == ' ' || title.front() == '\t')) {
      title.remove_prefix(1);
    }
    title = text::TrimSpace(title);
    // Finds the first page whose exclusive end lies beyond the line start. With pages ending at
    // 100 and 200, offset 99 gives page 0 and offset 100 gives page 1. The search needs the pages
    // in ascending order.
    auto it = std::upper_bound(pages.begin(), pages.end(), line_offset,
                               [](int64_t off, const PageRange& p) { return off < p.end_char; });
    const int64_t page = it == pages.end() ? static_cast<int64_t>(pages.size()) - 1 : it - pages.begin();
    out.push_back({std::string(cutChars(title, 60)), page});
    if (out.size() >= kMaxOutline) break;
  }
  return out;
}

// ---- To-dos ----

Result<std::vector<TodoItem>> NotesStore::todoListLocked(bool include_done) {
  // The caller holds mu_. This helper takes no lock, so that Stats can use it while holding the
  // lock itself.
  TRY(checkOpen());
  std::vector<TodoItem> out;
  // In index order, not through a sort of every body (see listLocked).
  auto st = TRY(db_->Prepare(
      "SELECT id, title, content FROM notes WHERE +trashed = 0 AND archived = 0"
      " ORDER BY pinned DESC, updated_at DESC, rowid"));
  for (;;) {
    auto row = st.Step();
    if (!row || !*row) break;
    // The view points into the current row and dies with the next Step, so whatever goes into an
    // item is copied out of it.
    std::string_view body = st.ColumnTextView(2);
    // A to-do line needs a "[", so a body without one is skipped before its id and title are
    // copied.
    if (body.find('[') == std::string_view::npos) continue;
    const std::string note_id = st.ColumnText(0);
    const std::string title = st.ColumnText(1);
    int64_t ordinal = 0, line_no = 0;
    TodoMatch m;
    size_t pos = 0;
    for (;;) {
      const size_t nl = body.find('\n', pos);
      const std::string_view line = body.substr(pos, nl == std::string_view::npos ? std::string_view::npos : nl - pos);
      const int64_t this_line = line_no++;
      if (matchTodo(line, &m)) {
        const bool done = m.mark != " ";
        // Finished items use up an ordinal even when they are left out, so an item has the same
        // ordinal with and without include_done.
        const int64_t ord = ordinal++;
        if (!done || include_done) {
          std::string item_text(text::TrimSpace(m.text));
          // Both values must be read before the text is moved into the item on the next line.
          std::string due = TodoDueOf(item_text), prio = TodoPriorityOf(item_text);
          out.push_back({note_id, title, this_line, ord, std::move(item_text), std::move(due), std::move(prio), done});
        }
      }
      if (nl == std::string_view::npos) break;
      pos = nl + 1;
    }
  }
  return out;
}

Result<std::vector<TodoItem>> NotesStore::TodoList(bool include_done) {
  MutexLock lock(mu_);
  return todoListLocked(include_done);
}

// Stores the body in the row, then in the mirror file, then queues the change, so that the queued
// entry picks up the new updated_at. A null title leaves the title alone. An unknown id is not
// noticed here: callers find the note through bodyLocked first, under the same lock.
Status NotesStore::rewriteBodyLocked(const std::string& id, const std::string& content, const std::string* title) {
  TRY(CheckNoteId(id));
  if (title) {
    TRY(db_->Exec("UPDATE notes SET title=?1, content=?2, updated_at=?3 WHERE id=?4", *title, content, now(), id));
  } else {
    TRY(db_->Exec("UPDATE notes SET content=?1, updated_at=?2 WHERE id=?3", content, now(), id));
  }
  TRY(writeMirror(id, content));
  markChangedLocked(id, false);
  return Ok();
}

namespace {
// The line number comes from an earlier listing and the note may have changed since, so both the
// range and the to-do pattern are checked again. On success `m` holds the parts to rebuild the
// line from.
Status checkTodoLine(const std::vector<std::string_view>& lines, int64_t line, TodoMatch* m) {
  if (line < 0 || line >= static_cast<int64_t>(lines.size())) return Failf("行号越界: {}", line);
  if (!matchTodo(lines[static_cast<size_t>(line)], m)) return Fail("该行不是待办项");
  return Ok();
}
}  // namespace

Status NotesStore::TodoToggle(const std::string& id, int64_t line) {
  MutexLock lock(mu_);
  auto body = TRY(bodyLocked(id));
  // The lines are views into `body.content`, which must stay untouched until joinLines has built
  // the new text.
  auto lines = splitLines(body.content);
  TodoMatch m;
  TRY(checkTodoLine(lines, line, &m));
  const bool done = m.mark == "x" || m.mark == "X";
  // Rebuilding evens out the spacing around the box: "  -   [X]pay" becomes "  - [ ] pay". An
  // upper-case mark counts as done, and marking done writes a lower-case "x".
  const std::string rebuilt = m.indent + m.bullet + " [" + (done ? " " : "x") + "] " + m.text;
  // The list stores only a view, so `rebuilt` has to be a named string that lives past the
  // joinLines call.
  lines[static_cast<size_t>(line)] = rebuilt;
  return rewriteBodyLocked(id, joinLines(lines), nullptr);
}

// An empty result of NormalizeDue clears the reminder. The input is checked before the lock is
// taken, so a badly formed time costs no wait and no database read.
Status NotesStore::TodoSetDue(const std::string& id, int64_t line, const std::string& due) {
  auto normalized = NormalizeDue(due);
  if (!normalized) return Fail(Error::WithCause(fmt::format("提醒时间格式应为 YYYY-MM-DD HH:MM: {}", normalized.error()),
                                                normalized.error()));
  MutexLock lock(mu_);
  auto body = TRY(bodyLocked(id));
  auto lines = splitLines(body.content);
  TodoMatch m;
  TRY(checkTodoLine(lines, line, &m));
  std::string rest;
  // Every due mark in the text is removed, not just the first, so at most the one appended below
  // remains. The done mark of the line is kept as it is.
  RE2::GlobalReplace(&m.text, TodoDuePattern(), "");
  rest = std::string(text::TrimSpace(m.text));
  if (!normalized->empty()) rest = rest.empty() ? "@" + *normalized : rest + " @" + *normalized;
  const std::string rebuilt = m.indent + m.bullet + " [" + m.mark + "] " + rest;
  lines[static_cast<size_t>(line)] = rebuilt;
  return rewriteBodyLocked(id, joinLines(lines), nullptr);
}

// ---- Calendar ----

namespace {
EventItem readEvent(const sqlite::Statement& st) {
  return EventItem{st.ColumnText(0), st.ColumnText(1), st.ColumnText(2), st.ColumnText(3), st.ColumnText(4),
                   st.ColumnText(5), st.ColumnText(6), st.ColumnText(7), st.ColumnText(8)};
}
// readEvent takes these columns by position, 0 to 8, and fills EventItem in the same order. A
// change here needs the same change there.
constexpr const char* kEventColumns = "id, title, date, time, end_time, note, note_id, created_at, updated_at";

struct EventFields {
  std::string title, date, time, end_time;
};
// Create and update share this check and store only its normalized output. It touches no store
// state, so both run it before taking the lock.
Result<EventFields> checkEvent(const std::string& title, const std::string& date, const std::string& time,
                               const std::string& end_time) {
  EventFields f;
  f.title = std::string(text::TrimSpace(title));
  if (f.title.empty()) return Fail("日程标题不能为空");
  f.date = TRY(NormalizeEventDate(date));
  f.time = TRY(NormalizeEventTime(time));
  f.end_time = TRY(NormalizeEventTime(end_time));
  return f;
}
}  // namespace

Result<EventItem> NotesStore::eventGetLocked(const std::string& id) {
  TRY(checkOpen());
  auto st = TRY(db_->Prepare(fmt::format("SELECT {} FROM events WHERE id=?1", kEventColumns)));
  TRY(st.Bind(1, id));
  if (!TRY(st.Step())) return Fail("日程不存在");
  return readEvent(st);
}

Result<EventItem> NotesStore::EventGet(const std::string& id) {
  MutexLock lock(mu_);
  return eventGetLocked(id);
}

// Both bounds are inclusive and an empty one is left out. They are compared as text and not
// normalized here, so they must have the form in which dates are stored.
Result<std::vector<EventItem>> NotesStore::EventList(const std::string& from, const std::string& to) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  std::string cond = "1=1";
  std::vector<std::string> args;
  if (!from.empty()) {
    args.push_back(from);
    // The placeholder number is the argument count after the push: `to` becomes ?2 when `from` is
    // given and ?1 when it stands alone. Only numbers and fixed column names enter the SQL text;
    // the values are bound.
    cond += fmt::format(" AND date >= ?{}", args.size());
  }
  if (!to.empty()) {
    args.push_back(to);
    cond += fmt::format(" AND date <= ?{}", args.size());
  }
  auto st = TRY(db_->Prepare(
      fmt::format("SELECT {} FROM events WHERE {} ORDER BY date, time, created_at, rowid", kEventColumns, cond)));
  for (size_t i = 0; i < args.size(); ++i) TRY(st.Bind(static_cast<int>(i + 1), args[i]));
  std::vector<EventItem> out;
  while (TRY(st.Step())) out.push_back(readEvent(st));
  return out;
}

Result<EventItem> NotesStore::EventCreate(const std::string& title, const std::string& date, const std::string& time,
                                          const std::string& end_time, const std::string& note,
                                          const std::string& note_id) {
  EventFields f = TRY(checkEvent(title, date, time, end_time));
  MutexLock lock(mu_);
  TRY(checkOpen());
  const std::string id = newName("");
  const std::string t = now();
  // ?8 appears twice, so a new event starts with equal created_at and updated_at.
  TRY(db_->Exec(
      "INSERT INTO events(id, title, date, time, end_time, note, note_id, created_at, updated_at)"
      " VALUES(?1, ?2, ?3, ?4, ?5, ?6, ?7, ?8, ?8)",
      id, f.title, f.date, f.time, f.end_time, note, note_id, t));
  return eventGetLocked(id);
}

Status NotesStore::EventUpdate(const std::string& id, const std::string& title, const std::string& date,
                               const std::string& time, const std::string& end_time, const std::string& note,
                               const std::string& note_id) {
  EventFields f = TRY(checkEvent(title, date, time, end_time));
  MutexLock lock(mu_);
  TRY(checkOpen());
  TRY(db_->Exec(
      "UPDATE events SET title=?1, date=?2, time=?3, end_time=?4, note=?5, note_id=?6, updated_at=?7 WHERE id=?8",
      f.title, f.date, f.time, f.end_time, note, note_id, now(), id));
  // SQLite counts a matched row as changed even when its values stay the same, so zero means that
  // no event has this id.
  if (db_->Changes() == 0) return Fail("日程不存在");
  return Ok();
}

Status NotesStore::EventDelete(const std::string& id) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  TRY(db_->Exec("DELETE FROM events WHERE id=?1", id));
  if (db_->Changes() == 0) return Fail("日程不存在");
  return Ok();
}

// ---- Media ----

Result<std::string> NotesStore::SaveMedia(const std::string& file_name, std::string_view bytes) {
  if (bytes.empty()) return Fail("媒体内容为空");
  MutexLock lock(mu_);
  const std::string ext = SafeMediaExt(file_name);
  // Up to nine names are tried, attempts 0 to 8, and only while the failure is a name already
  // taken. Any other error ends the loop at once.
  for (int attempt = 0;; ++attempt) {
    const std::string name = newName(ext);
    auto st = CreateFileIn(media_dir_, name, bytes);
    // The returned text is what a note body has to contain: GCMedia looks for "media/" followed by
    // the name to decide that a file is in use.
    if (st) return "media/" + name;
    if (!IsExists(st.error()) || attempt >= 8) return Fail(st.error());
  }
}

// Reads the file before SaveMedia takes the lock, so a slow disk does not hold up the store. For
// the same reason it must not be called with mu_ held.
Result<std::string> NotesStore::ImportMediaFile(const std::string& path) {
  const std::string p(text::TrimSpace(path));
  if (p.empty()) return Fail("文件路径为空");
  auto data = TRY(foundation::ReadWholeFile(p));
  return SaveMedia(std::string(LastElement(p)), data);
}

// Collects the media names found in the notes, trashed and archived ones included, then removes
// old regular files that are not among them. Returns the number removed, and 0 when the store is
// closed.
int64_t NotesStore::GCMedia() {
  MutexLock lock(mu_);
  if (!db_) return 0;
  static const RE2 ref("media/([A-Za-z0-9._-]+)");
  std::set<std::string> used;
  {
    auto st = db_->Prepare("SELECT content FROM notes");
    if (!st) return 0;
    for (;;) {
      auto row = st->Step();
      // Stops without deleting anything when a row cannot be read. With an incomplete set of
      // names, files still in use would look unused.
      if (!row) return 0;
      if (!*row) break;
      std::string_view body = st->ColumnTextView(0);
      re2::StringPiece in(body.data(), body.size());
      std::string name;
      while (RE2::FindAndConsume(&in, ref, &name)) used.insert(name);
    }
  }
  std::error_code ec;
  fs::directory_iterator it(media_dir_, ec);
  if (ec) return 0;
  const WallTime cutoff = clock_->Now() - kMediaGrace;
  int64_t removed = 0;
  for (; it != fs::directory_iterator(); it.increment(ec)) {
    if (ec) break;
    const std::string name = it->path().filename().string();
    if (used.contains(name)) continue;
    struct stat sb {};
    // lstat looks at the entry itself, so links and folders are skipped instead of being judged by
    // what they point to.
    if (::lstat(it->path().c_str(), &sb) != 0 || !S_ISREG(sb.st_mode)) continue;
    const WallTime mtime{std::chrono::duration_cast<WallTime::duration>(
        std::chrono::seconds(sb.st_mtim.tv_sec) + std::chrono::nanoseconds(sb.st_mtim.tv_nsec))};
    // A file changed 299 seconds ago stays, one changed 300 seconds ago goes.
    if (mtime > cutoff) continue;
    if (::unlink(it->path().c_str()) == 0) ++removed;
  }
  return removed;
}

Result<std::string> NotesStore::ReadMedia(const std::string& name) {
  static const RE2 safe("[A-Za-z0-9._-]+");
  // "." and ".." consist of allowed characters and pass the pattern, so they are refused by name.
  // The pattern has no "/", which keeps the name a single path element.
  if (!RE2::FullMatch(name, safe) || name == "." || name == "..") return Failf("无效的媒体名: {}", format::Quote(name));
  MutexLock lock(mu_);
  const int dir = ::open(media_dir_.c_str(), O_RDONLY | O_DIRECTORY | O_CLOEXEC);
  if (dir < 0) return Failf("open {}: {}", media_dir_, std::strerror(errno));
  // O_NOFOLLOW makes a link fail to open. O_NONBLOCK matters for a FIFO: a plain open would wait
  // for a writer with mu_ held, whereas this returns and the file type check below turns it down.
  const int fd = ::openat(dir, name.c_str(), O_RDONLY | O_NOFOLLOW | O_CLOEXEC | O_NONBLOCK);
  // Saved at once, because the close that follows may overwrite errno.
  const int open_err = errno;
  ::close(dir);
  if (fd < 0) return Failf("open media/{}: {}", name, std::strerror(open_err));
  struct stat sb {};
  if (::fstat(fd, &sb) != 0 || !S_ISREG(sb.st_mode)) {
    ::close(fd);
    return Failf("media/{} is not a regular file", name);
  }
  std::string out;
  out.resize(static_cast<size_t>(sb.st_size));
  size_t got = 0;
  // A read may return less than asked, so it repeats until the size from fstat is reached. If the
  // file shrank meanwhile, read returns 0 and the buffer is cut to the bytes received.
  while (got < out.size()) {
    const ssize_t n = ::read(fd, out.data() + got, out.size() - got);
    if (n < 0 && errno == EINTR) continue;
    if (n <= 0) break;
    got += static_cast<size_t>(n);
  }
  ::close(fd);
  out.resize(got);
  return out;
}

// ---- Import archives ----

Result<std::string> NotesStore::BackupImport(const std::string& file_name, std::string_view bytes) {
  if (bytes.empty()) return Fail("原始文件为空，未备份");
  const std::string_view ext = ExtOf(file_name);
  // For "a.b.txt" the extension is ".txt" and the stem is made from "a.b".
  const std::string stem = SafeFilename(std::string_view(file_name).substr(0, file_name.size() - ext.size()));
  for (int attempt = 0;; ++attempt) {
    const WallTime t = clock_->Now();
    const auto ns = std::chrono::duration_cast<std::chrono::nanoseconds>(t.time_since_epoch()).count() % 1000000000;
    // The nanoseconds within the second are padded to nine digits, and each retry adds one more,
    // so the name changes even if the clock stands still: 5 gives "000000005", then "000000006".
    // Exclusive creation settles the case of two callers picking the same name, as no lock is held
    // here.
    const std::string name = fmt::format("{}-{}.{:09d}{}", stem, format::FormatLocal(t, "%Y%m%d-%H%M%S"),
                                         ns + attempt, ext);
    auto st = CreateFileIn(backups_dir_, name, bytes);
    if (st) return (fs::path(backups_dir_) / name).string();
    if (!IsExists(st.error()) || attempt >= 8) return Fail(st.error());
  }
}

Status NotesStore::ArchiveImport(const std::string& id, std::string_view bytes, const std::string& file_name,
                                 const std::string& encoding, bool confident) {
  if (id.empty() || bytes.empty()) return Fail("原始文件为空，未存档");
  TRY(CheckNoteId(id));
  // The original goes first, since it is what a later decoding needs. If writing the record then
  // fails, ImportInfo still reports the original as present.
  TRY(ReplaceFileIn(imports_dir_, id + ".orig", bytes));
  ImportMetaRecord m{file_name, encoding, confident, static_cast<int64_t>(bytes.size()), now()};
  return ReplaceFileIn(imports_dir_, id + ".json", encodeImportMeta(m));
}

// Reports whatever can be found and has no error result: a bad id, a missing record or an
// unreadable note just leaves the matching fields at their defaults.
ImportInfoRecord NotesStore::ImportInfo(const std::string& id) {
  MutexLock lock(mu_);
  ImportInfoRecord r;
  r.note_id = id;
  if (!IsPlainFileName(id)) return r;
  if (auto m = readImportMeta(importPath(id, ".json"))) {
    r.filename = m->filename;
    r.encoding = m->encoding;
    r.confident = m->confident;
    r.size = m->size;
  }
  struct stat sb {};
  if (::stat(importPath(id, ".orig").c_str(), &sb) == 0) {
    r.has_original = true;
    // The recorded size wins; the size on disk fills in when there is no record or it says 0.
    if (r.size == 0) r.size = sb.st_size;
  }
  if (auto body = bodyLocked(id)) {
    const BadStats s = TextBadStats(body->content);
    r.bad = s.bad;
    r.chars = s.chars;
    r.bad_ratio = s.ratio;
    r.mojibake = hasMojibakeChar(body->content);
  }
  return r;
}

Result<DecodePreview> NotesStore::PreviewImportDecode(const std::string& id, const std::string& encoding) {
  MutexLock lock(mu_);
  TRY(CheckNoteId(id));
  auto bytes = foundation::ReadWholeFile(importPath(id, ".orig"));
  if (!bytes) return Fail(kNoArchive);
  auto d = TRY(textdecode::DecodeBytesWith(*bytes, encoding));
  // The counts cover the whole decoded text, although the preview carries only its first 1200
  // characters.
  const BadStats s = TextBadStats(d.text);
  return DecodePreview{d.encoding, std::string(cutChars(d.text, 1200)), s.chars, s.bad, s.ratio};
}

// Decodes the archived original again with the chosen encoding and replaces the body with the
// result. The archive, the old body and the decoding are all obtained before the first write, so a
// failure in any of them leaves the note unchanged.
Result<RepairResult> NotesStore::RepairImportEncoding(const std::string& id, const std::string& encoding) {
  MutexLock lock(mu_);
  TRY(checkOpen());
  TRY(CheckNoteId(id));
  const std::string orig = importPath(id, ".orig");
  auto bytes = foundation::ReadWholeFile(orig);
  if (!bytes) return Fail(kNoArchive);
  auto body = TRY(bodyLocked(id));
  auto d = TRY(textdecode::DecodeBytesWith(*bytes, encoding));
  auto meta = readImportMeta(importPath(id, ".json"));
  std::string title = body.title;
  const std::string_view trimmed = text::TrimSpace(title);
  // The title is kept unless it is blank, the untitled placeholder, or contains bad characters
  // itself. The fallback is the imported file's name without its extension, such as "report" for
  // "report.txt".
  if (trimmed.empty() || title == kUntitled || TextBadStats(title).bad > 0) {
    std::string fallback;
    if (meta) fallback = meta->filename.substr(0, meta->filename.size() - ExtOf(meta->filename).size());
    title = DeriveTitle(d.text, fallback);
  }
  TRY(rewriteBodyLocked(id, d.text, &title));
  if (meta) {
    meta->encoding = d.encoding;
    meta->confident = true;
    meta->size = static_cast<int64_t>(bytes->size());
    (void)ReplaceFileIn(imports_dir_, id + ".json", encodeImportMeta(*meta));  // the record is a hint only
  }
  const BadStats now_stats = TextBadStats(d.text);
  return RepairResult{id, title, d.encoding, now_stats.chars, TextBadStats(body.content).bad, now_stats.bad,
                      now_stats.ratio};
}

Result<FixResult> NotesStore::FixMojibake(const std::string& id) {
  MutexLock lock(mu_);
  auto body = TRY(bodyLocked(id));
  const BadStats before = TextBadStats(body.content);
  auto fixed = textdecode::DemojibakeText(body.content);
  FixResult r{fixed.repairs, before.chars, before.bad, std::nullopt};
  // With nothing repaired the note is not written, so its updated_at stays, no change is queued,
  // and bad_after remains empty.
  if (fixed.repairs > 0) {
    TRY(rewriteBodyLocked(id, fixed.text, nullptr));
    const BadStats after = TextBadStats(fixed.text);
    r.bad_after = after.bad;
    r.chars = after.chars;
  }
  return r;
}

}  // namespace pelora::tool_runtime::notes
