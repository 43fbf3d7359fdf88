// The bound services of the tool program (tolvane-pelora-tool), one per tool kind plus the window's
// own. Each is built over getters of the tool's stores, which the runtime opens (the navigation and
// notes stores lazily): a getter answering null makes every call of that service fail with the
// store's "not available" text, and the next call asks again.
//
// Methods (arguments, then the result):
//
// ToolService
//   Info() -> {plugin_id, internal_id, title, standalone}
//   ConsumePendingOpenItem() -> {type, payload} | null (the item handed over by the host, once)
//   ReadyToClose() -> null (the page has saved what it holds; a pending close goes on)
// ClipboardService
//   List(kind, query, limit) -> [{id, kind, content, meta, pinned, created_at, image}] (pinned first,
//       newest first; "image" is a data: URL of a picture entry, else absent)
//   Stats() -> {kind: count}
//   Copy(id) -> null (puts the entry back on the clipboard)
//   Pin(id, on), Delete(id), Clear(kind) -> null
//   GetSettings() -> {max_keep, clean_days, ocr_search}
//   SaveSettings({max_keep, clean_days, ocr_search}) -> the settings as saved (applied to the store)
// NotesService
//   List(query, tag, view) -> [note without content]; Get(id) -> note
//   Create(title, content, tags) -> note; Save(id, title, content, tags) -> null (a refused body
//       answers the store's text); SetPinned / SetArchived / SetTrashed(id, on) -> null
//   DeleteForever(id), EmptyTrash() -> null; Tags() -> [text]; Stats() -> {total, archived, trashed, todos}
//   Page(id, index) -> NotePage; Outline(id) -> [{title, page}]
//   TodoList(include_done) -> [todo]; TodoToggle(id, line), TodoSetDue(id, line, due) -> null
//   EventList(from, to) -> [event]; EventCreate(title, date, time, end_time, note, note_id) -> event
//   EventUpdate(id, title, date, time, end_time, note, note_id), EventDelete(id) -> null
//   SaveMedia(file_name, base64) -> "media/<name>" (shown by the page at "/notes-media/<name>")
//   ImportText(file_name, base64) -> {note, encoding, confident}
//   ImportInfo(id) -> import record; PreviewImportDecode(id, encoding) -> {encoding, preview, chars, bad, bad_ratio}
//   RepairImportEncoding(id, encoding) -> {id, title, encoding, chars, old_bad, new_bad, bad_ratio}
//   FixMojibake(id) -> {changed, chars, bad_before, bad_after}
// NavService
//   Categories() -> [{id, name, icon, sort, count}]; AddCategory(name) -> id; RenameCategory(id, name),
//   MoveCategory(id, index), DeleteCategory(id) -> null
//   Sites(category_id) -> [site] (0: all); Search(query) -> [site]; AddSite(category_id, title, url, desc)
//       -> id; UpdateSite(id, category_id, title, desc), MoveSite(id, index), DeleteSite(id) -> null
//   Open(url) -> null (http and https only, in the default browser)
//   InvalidSites() -> [site]; DeleteInvalidSites() -> count
//   GetSettings() -> {engines, check_enabled, check_interval_days, auto_remove_invalid}; SaveSettings(same) -> same
//   Models() -> [{id, name, model, is_default}]; ChooseModel(id) -> null ("" for the host's default)
//   ChosenModel() -> id (the saved choice; "" for the host's default)
//   ImportBookmarks(html, use_ai) -> {total, imported, ai_count, fallback, categories}
// A site: {id, category_id, title, url, desc, favicon, sort, status, last_error}.
// ScreenshotService
//   Capture() -> shot (a new shot of the primary display, the window hidden meanwhile)
//   Latest() -> shot | null (the newest shot file)
//   GetHotkey() -> {enabled, accelerator} (as saved; blank when never saved)
//   ActiveHotkey() -> {enabled, accelerator} (the shortcut in force: registered, canonical text)
//   SaveHotkey(enabled, accelerator) -> {enabled, accelerator} (saves, then applies; answers the
//       shortcut in force, or the apply's error text with the file already saved)
// A shot: {name, path, image} ("image" a data: URL of the PNG).
//
// Thread safety: the services hold no state of their own; the stores serialise themselves.
#pragma once

#include <functional>
#include <map>
#include <memory>
#include <optional>
#include <string>

#include "app/binding.h"
#include "runtime/error.h"
#include "tool_runtime/nav/nav_llm.h"

namespace pelora::tool_runtime {
class GlobalHotkey;
class HistoryStore;
class Screenshot;
namespace nav {
class NavStore;
}
namespace notes {
class NotesStore;
}
}  // namespace pelora::tool_runtime

namespace pelora::app::tool {

struct ToolWindowParts {
  std::string plugin_id, internal_id, title;
  bool standalone = false;
  std::function<std::optional<std::map<std::string, std::string>>()> consume_pending_open_item;
  std::function<void()> ready_to_close;
};
BoundService BindToolService(ToolWindowParts parts);

struct ClipboardParts {
  std::string plugin_dir;
  std::function<std::shared_ptr<tool_runtime::HistoryStore>()> store;
  // Put a text, or PNG bytes, on the desktop's clipboard as the tool's own.
  std::function<void(const std::string&)> set_text;
  std::function<void(const std::string&)> set_png;
};
BoundService BindClipboardService(ClipboardParts parts);

struct NotesParts {
  std::function<std::shared_ptr<tool_runtime::notes::NotesStore>()> store;
};
BoundService BindNotesService(NotesParts parts);

struct NavParts {
  std::string plugin_dir;
  std::function<std::shared_ptr<tool_runtime::nav::NavStore>()> store;
  // Opens a web address in the default browser (refusing what is not http or https).
  std::function<Status(const std::string&)> open_url;
  // Where the bookmark import's chat model comes from.
  tool_runtime::nav::LLMContext llm;
};
BoundService BindNavService(NavParts parts);

struct ScreenshotParts {
  // Either may be null: its methods then fail (Latest answers null).
  std::shared_ptr<tool_runtime::Screenshot> screenshot;
  std::shared_ptr<tool_runtime::GlobalHotkey> hotkey;
};
BoundService BindScreenshotService(ScreenshotParts parts);

// Applies the saved clipboard settings to the store: the kept count, and the cleaning of old entries.
void ApplyClipboardSettings(const std::string& plugin_dir, tool_runtime::HistoryStore& store);

}  // namespace pelora::app::tool
