// The notes store of the notes tool: notes and calendar events in "notes/notes.db", a markdown copy
// ("mirror") of every note body in "notes/md", pasted media in "notes/media", the bytes and decode
// record of imported files in "notes/imports", backups of imported files in "notes/backups".
//
// Every change of a note raises its revision (max(rev, server_rev) + 1) and appends one line to the
// store's own outbox "notes/outbox.jsonl"; the sync driver pushes those lines as the entity "note"
// and hands pulled notes back through ApplyNotesRemote. A pulled note is applied when its id has no
// pending line and the local note is missing or not newer. A failed outbox append is dropped (its
// outbox id is never reused); the next change of the note queues it again.
//
// Note ids name files (the mirror, the import archive): every operation that builds a path from an
// id first checks that it is a plain file name ("\", "/", ":", ".", ".." refused) and fails before
// changing anything. Files in media, imports and backups are created exclusively or through a fresh
// temporary name and a rename, never through a link planted there. Deleting a note removes its mirror
// and import archive first; a removal that fails (other than a missing file) fails the deletion with
// the note kept, so that a leftover mirror never brings a deleted note back at the next open.
//
// Folders are made with mode 0700 and files with mode 0600 (the user's notes are the user's alone).
// Times are RFC 3339 local time to the second, from the store's Clock.
//
// Thread safety: one lock per store serialises every operation (database, files, outbox); the store
// is safe for concurrent use. The change hook runs under that lock and must not call the store.
#pragma once

#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <set>
#include <string>
#include <string_view>
#include <vector>

#include "runtime/clock.h"
#include "runtime/mutex.h"
#include "runtime/error.h"
#include "tool_runtime/outbox.h"

namespace pelora::sqlite {
class Connection;
}
namespace pelora::foundation {
class Logger;
}

namespace pelora::tool_runtime::notes {

inline constexpr std::string_view kUntitled = "未命名笔记";
inline constexpr int kPageSize = 30000;

struct NoteItem {
  std::string id, title, content, tags;
  bool pinned = false, archived = false, trashed = false;
  std::string created_at, updated_at;
  std::string excerpt;
  int64_t size = 0;  // characters of the body
  bool kb_state = false;
  std::string kb_id, doc_id;
};

struct NotesStats {
  int64_t total = 0, archived = 0, trashed = 0, todos = 0;
  std::string data_dir;
};

struct NotePage {
  int64_t index = 0, count = 0, start = 0, end = 0, chars = 0;
  std::string text;
};

struct NoteOutlineItem {
  std::string title;
  int64_t page = 0;
};

struct TodoItem {
  std::string note_id, note_title;
  int64_t line = 0, ordinal = 0;
  std::string text, due, priority;
  bool done = false;
};

struct EventItem {
  std::string id, title, date, time, end_time, note, note_id, created_at, updated_at;
};

struct ImportInfoRecord {
  std::string note_id;
  bool has_original = false;
  std::string filename, encoding;
  bool confident = false;
  int64_t size = 0, chars = 0, bad = 0;
  double bad_ratio = 0;
  bool mojibake = false;
};

struct DecodePreview {
  std::string encoding, preview;
  int64_t chars = 0, bad = 0;
  double bad_ratio = 0;
};

struct RepairResult {
  std::string id, title, encoding;
  int64_t chars = 0, old_bad = 0, new_bad = 0;
  double bad_ratio = 0;
};

struct FixResult {
  int64_t changed = 0, chars = 0, bad_before = 0;
  std::optional<int64_t> bad_after;  // set when something changed
};

// One note pulled from the data service.
struct PulledNote {
  std::string local_id, title, content, tags;
  std::string meta;  // raw JSON: pinned, archived, trashed, kb_state (flags), kb_id, doc_id
  int64_t rev = 0;
  bool deleted = false;
  std::string created_at, updated_at;
};

// A note as the sync pushes it.
struct NoteSyncRow {
  std::string title, content, tags, created_at, updated_at;
  std::string meta;  // compact JSON of the six meta members
};

// JSON of the records, keys in field order.
std::string ToJson(const NoteItem& n);
std::string ToJson(const NotePage& p);
std::string ToJson(const NoteOutlineItem& o);
std::string ToJson(const TodoItem& t);
std::string ToJson(const EventItem& e);
std::string ToJson(const ImportInfoRecord& r);
std::string ToJson(const DecodePreview& p);

struct NotesOptions {
  Clock* clock = nullptr;  // nullptr: the real clock
  std::shared_ptr<foundation::Logger> logger;
};

class NotesStore {
 public:
  // Opens (creating) `folder`/notes with its folders and notes.db, adds missing columns, imports
  // mirror files that have no note, and reads the outbox's last id. Errors: a folder or the database
  // cannot be made, the schema fails.
  static Result<std::unique_ptr<NotesStore>> Open(const std::string& folder, NotesOptions options = {});
  ~NotesStore();
  // Closes the database; later calls fail with "notes store closed".
  Status Close();

  const std::string& Path() const { return path_; }
  const std::string& DataDir() const { return base_dir_; }
  const std::string& MediaDir() const { return media_dir_; }
  const std::string& OutboxPath() const { return outbox_path_; }
  // The mirror of `id`; fails when the id is not a plain file name.
  Result<std::string> MirrorPath(std::string_view id) const;

  // ---- Notes ----

  // Up to 2000 notes of the view ("trash", "archived", anything else: active) whose title or body
  // contains `query` literally and whose tags hold `tag` whole; pinned first, newest first.
  Result<std::vector<NoteItem>> List(const std::string& query, const std::string& tag, const std::string& view);
  // As List, bodies left out ("size" and "excerpt" kept).
  Result<std::vector<NoteItem>> ListMeta(const std::string& query, const std::string& tag, const std::string& view);
  // The first `limit` (at most 2000) notes of ListMeta(query, "", "") that are in a knowledge base;
  // the rows after them are not read.
  Result<std::vector<NoteItem>> ListKBMeta(const std::string& query, int limit);
  // One note; "笔记不存在: <id>" when missing.
  Result<NoteItem> Get(const std::string& id);
  Result<NoteItem> GetMeta(const std::string& id);
  Result<NoteItem> Create(const std::string& title, const std::string& content, const std::string& tags);
  // Refuses a body that reads as more garbled than the stored one (see the error text). An unknown id
  // changes nothing and writes no mirror.
  Status Save(const std::string& id, const std::string& title, const std::string& content, const std::string& tags);
  Status SaveMeta(const std::string& id, const std::string& title, const std::string& tags);
  Status SetPinned(const std::string& id, bool on);
  Status SetArchived(const std::string& id, bool on);
  Status SetTrashed(const std::string& id, bool on);
  Status SetKBState(const std::string& id, bool in, const std::string& kb_id, const std::string& doc_id);
  // Knowledge-base id → document ids of trashed notes in it.
  Result<std::map<std::string, std::vector<std::string>>> KBTrashDocIDs();
  // Removes mirror and import archive, then the note (an unknown id: nothing, no error).
  Status DeleteForever(const std::string& id);
  // DeleteForever for every trashed note; the first failing removal stops with its error.
  Status EmptyTrash();
  Result<std::vector<std::string>> Tags();
  Result<NotesStats> Stats();

  // ---- Pages, outline, to-dos ----

  Result<NotePage> Page(const std::string& id, int64_t index);
  Result<std::vector<NoteOutlineItem>> Outline(const std::string& id);
  Result<std::vector<TodoItem>> TodoList(bool include_done);
  Status TodoToggle(const std::string& id, int64_t line);
  Status TodoSetDue(const std::string& id, int64_t line, const std::string& due);

  // ---- Calendar ----

  Result<std::vector<EventItem>> EventList(const std::string& from, const std::string& to);
  Result<EventItem> EventGet(const std::string& id);
  Result<EventItem> EventCreate(const std::string& title, const std::string& date, const std::string& time,
                                const std::string& end_time, const std::string& note, const std::string& note_id);
  Status EventUpdate(const std::string& id, const std::string& title, const std::string& date,
                     const std::string& time, const std::string& end_time, const std::string& note,
                     const std::string& note_id);
  Status EventDelete(const std::string& id);

  // ---- Media and import archives ----

  // Stores `bytes` under a new name in the media folder; answers "media/<name>".
  Result<std::string> SaveMedia(const std::string& file_name, std::string_view bytes);
  Result<std::string> ImportMediaFile(const std::string& path);
  // Removes media files no note mentions that are older than 5 minutes; answers how many went.
  int64_t GCMedia();
  // The bytes of "media/<name>" for the notes page: only names of [A-Za-z0-9._-] (not "." or ".."),
  // only regular files of the media folder, links not followed. Errors name the refusal.
  Result<std::string> ReadMedia(const std::string& name);
  Result<std::string> BackupImport(const std::string& file_name, std::string_view bytes);
  Status ArchiveImport(const std::string& id, std::string_view bytes, const std::string& file_name,
                       const std::string& encoding, bool confident);
  ImportInfoRecord ImportInfo(const std::string& id);
  Result<DecodePreview> PreviewImportDecode(const std::string& id, const std::string& encoding);
  Result<RepairResult> RepairImportEncoding(const std::string& id, const std::string& encoding);
  Result<FixResult> FixMojibake(const std::string& id);

  // ---- Sync ----

  void SetChangeHook(std::function<void()> fn);
  Result<std::vector<NotesOutboxEntry>> PendingNotesOutbox();
  Status RemoveNotesOutboxEntries(const std::vector<int64_t>& ids);
  void ApplyNotesServerRevs(const std::map<std::string, int64_t>& revs);
  std::string PullCursor();
  Result<int64_t> EnqueueAllNotesForBootstrap();
  struct ApplyCounts {
    int64_t applied = 0, deleted = 0;
  };
  // Applies pulled notes one by one and saves `next_cursor` when not blank. The first failure ends
  // the run with its error; notes applied before it stay applied.
  Result<ApplyCounts> ApplyNotesRemote(const std::vector<PulledNote>& records, const std::string& next_cursor);
  // The rows behind these ids (missing ones left out).
  Result<std::map<std::string, NoteSyncRow>> RowsForSync(const std::vector<std::string>& ids);
  // Drops every pending line of these ids (notes the service refused).
  Status SetAside(const std::set<std::string>& ids);

 private:
  struct Body {
    std::string title, content;
  };

  NotesStore() = default;
  Status initSchema() REQUIRES(mu_);
  void importMirrors() REQUIRES(mu_);
  Status checkOpen() const REQUIRES(mu_);
  std::string now() const;
  std::string newName(std::string_view ext) const;
  // `kb_only` keeps notes in a knowledge base; at most `limit` rows are read.
  Result<std::vector<NoteItem>> listLocked(const std::string& query, const std::string& tag, const std::string& view,
                                           bool with_content, bool kb_only = false, int limit = 2000) REQUIRES(mu_);
  Result<NoteItem> getLocked(const std::string& id) REQUIRES(mu_);
  Result<Body> bodyLocked(const std::string& id) REQUIRES(mu_);
  Status writeMirror(const std::string& id, std::string_view text) REQUIRES(mu_);
  Status removeNoteFiles(const std::string& id) REQUIRES(mu_);
  Status deleteOneLocked(const std::string& id) REQUIRES(mu_);
  Status setFlagLocked(const char* column, const std::string& id, bool on) REQUIRES(mu_);
  // Writes body (and title when given) and updated_at, the mirror, and feeds an upsert.
  Status rewriteBodyLocked(const std::string& id, const std::string& content, const std::string* title) REQUIRES(mu_);
  Result<std::vector<TodoItem>> todoListLocked(bool include_done) REQUIRES(mu_);
  Result<EventItem> eventGetLocked(const std::string& id) REQUIRES(mu_);
  std::string importPath(const std::string& id, std::string_view ext) const;
  void markChangedLocked(const std::string& id, bool deleted) REQUIRES(mu_);
  Result<std::set<std::string>> pendingIdsLocked() REQUIRES(mu_);
  void warn(const std::string& msg) const;

  // Guards the database, the outbox sequence, the change hook and every file of the store (the
  // mirrors, media, imports and backups: REQUIRES on the functions that write them). The folders,
  // paths, clock and logger are set once by Open.
  mutable Mutex mu_;
  std::unique_ptr<sqlite::Connection> db_ GUARDED_BY(mu_);
  std::string base_dir_, md_dir_, media_dir_, imports_dir_, backups_dir_;
  std::string path_, outbox_path_, sync_path_;
  int64_t outbox_seq_ GUARDED_BY(mu_) = 0;
  std::function<void()> on_change_ GUARDED_BY(mu_);
  Clock* clock_ = nullptr;
  std::shared_ptr<foundation::Logger> logger_;
};

// ---- Pure pieces, exposed for tests ----

// True when `id` can name a file inside a folder: not blank, no "\", "/" or ":", not "." or "..".
bool IsPlainFileName(std::string_view id);
std::string MakeExcerpt(std::string_view text, size_t limit);
std::string DeriveTitle(std::string_view text, std::string_view fallback);
std::string NormalizeTags(std::string_view tags);
struct BadStats {
  int64_t bad = 0, chars = 0;
  double ratio = 0;
};
BadStats TextBadStats(std::string_view text);
struct PageRange {
  int64_t start_byte = 0, end_byte = 0, start_char = 0, end_char = 0;
};
// Pages of at most `size` characters (below 1: 30000), ending at a line break past the middle of a
// page when there is one; answers the pages and the character count.
std::pair<std::vector<PageRange>, int64_t> NotePageRanges(std::string_view text, int64_t size);
std::string TodoDueOf(std::string_view text);
std::string TodoPriorityOf(std::string_view text);
Result<std::string> NormalizeEventDate(std::string_view text);
Result<std::string> NormalizeEventTime(std::string_view text);
std::string SafeMediaExt(std::string_view file_name);
std::string SafeFilename(std::string_view name);

}  // namespace pelora::tool_runtime::notes
