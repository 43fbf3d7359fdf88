/*
 * Binds the notes store to the page: notes, to-dos, events, media and the import and repair of
 * text files. Nearly every handler fetches the store, makes one store call and returns its record
 * as JSON through Rec or Recs, or only its success through Done. Binary content arrives as base64
 * and is decoded here before it reaches the store. An imported text becomes a note and its
 * original bytes are archived under that note's id.
 */
#include <filesystem>

#include "app/tool/tool_binding.h"
#include "app/tool/tool_services.h"
#include "foundation/secrets/secrets.h"
#include "tool_runtime/notes/notes_store.h"
#include "tool_runtime/textdecode/text_decode.h"
#include "runtime/json.h"
#include "runtime/json_decode.h"

namespace pelora::app::tool {
namespace {

namespace nt = tool_runtime::notes;

// The store's records are written by its own encoders; the page gets the same keys.
template <class T>
OJson Rec(const T& v) {
  // Our own encoder wrote it, so it always reads back.
  return json::ParseOrdered(nt::ToJson(v)).value();
}

// An empty list gives an empty array, not null.
template <class T>
OJson Recs(const std::vector<T>& list) {
  OJson out = OJson::array();
  for (const auto& v : list) out.push_back(Rec(v));
  return out;
}

// The title of an imported file: its name without the extension.
std::string StemOf(const std::string& file_name) {
  // Only the last extension goes: "report.txt" gives "report", "a.tar.gz" gives "a.tar". Leading
  // folders are dropped as well.
  std::string stem = std::filesystem::path(file_name).stem().string();
  // The stem is empty for a name such as "dir/" or for ""; the name is then used as given.
  return stem.empty() ? file_name : stem;
}

}  // namespace

BoundService BindNotesService(NotesParts parts) {
  // One copy of the parts, kept alive by the handlers that capture it.
  auto p = std::make_shared<NotesParts>(std::move(parts));
  // Resolved per call; the shared pointer holds the store until the handler is done, even if its
  // owner lets go meanwhile.
  auto store = [p]() -> Result<std::shared_ptr<nt::NotesStore>> {
    std::shared_ptr<nt::NotesStore> s = p->store ? p->store() : nullptr;
    if (s == nullptr) return Fail("笔记库不可用");
    return s;
  };
  // Makes a handler from a store method that takes an id and a bool, so the three SetX calls below
  // share one body. A method with another parameter list does not fit the pointer type and needs
  // its own handler.
  auto flag = [store](Status (nt::NotesStore::*fn)(const std::string&, bool)) {
    return [store, fn](const Args& a) -> Result<OJson> {
      // Kept in a local, as the call through the member pointer needs the object itself.
      auto s = TRY(store());
      return Done(((*s).*fn)(a.Str(0), a.Bool(1)));
    };
  };
  return MakeToolService(
      "NotesService",
      {
          {"List", "sss",
           [store](const Args& a) -> Result<OJson> { return Recs(TRY(TRY(store())->ListMeta(a.Str(0), a.Str(1), a.Str(2)))); }},
          {"Get", "s", [store](const Args& a) -> Result<OJson> { return Rec(TRY(TRY(store())->Get(a.Str(0)))); }},
          {"Create", "sss",
           [store](const Args& a) -> Result<OJson> { return Rec(TRY(TRY(store())->Create(a.Str(0), a.Str(1), a.Str(2)))); }},
          {"Save", "ssss",
           [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->Save(a.Str(0), a.Str(1), a.Str(2), a.Str(3))); }},
          {"SetPinned", "sb", flag(&nt::NotesStore::SetPinned)},
          {"SetArchived", "sb", flag(&nt::NotesStore::SetArchived)},
          {"SetTrashed", "sb", flag(&nt::NotesStore::SetTrashed)},
          {"DeleteForever", "s", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->DeleteForever(a.Str(0))); }},
          {"EmptyTrash", "", [store](const Args&) -> Result<OJson> { return Done(TRY(store())->EmptyTrash()); }},
          {"Tags", "",
           [store](const Args&) -> Result<OJson> {
             // Handlers with a nested TRY call store methods that return a value or an error: the
             // inner one unwraps the store, the outer one the value. Methods that return only a
             // status go through Done with a single TRY.
             OJson out = OJson::array();
             for (auto& t : TRY(TRY(store())->Tags())) out.push_back(t);
             return out;
           }},
          {"Stats", "",
           [store](const Args&) -> Result<OJson> {
             auto s = TRY(TRY(store())->Stats());
             OJson j = OJson::object();
             // Written key by key rather than through Rec, so a new counter in the store's type
             // reaches the page only when it is added here.
             j["total"] = s.total;
             j["archived"] = s.archived;
             j["trashed"] = s.trashed;
             j["todos"] = s.todos;
             return j;
           }},
          {"Page", "si", [store](const Args& a) -> Result<OJson> { return Rec(TRY(TRY(store())->Page(a.Str(0), a.Int(1)))); }},
          {"Outline", "s", [store](const Args& a) -> Result<OJson> { return Recs(TRY(TRY(store())->Outline(a.Str(0)))); }},
          {"TodoList", "b", [store](const Args& a) -> Result<OJson> { return Recs(TRY(TRY(store())->TodoList(a.Bool(0)))); }},
          {"TodoToggle", "si",
           [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->TodoToggle(a.Str(0), a.Int(1))); }},
          {"TodoSetDue", "sis",
           [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->TodoSetDue(a.Str(0), a.Int(1), a.Str(2))); }},
          {"EventList", "ss",
           [store](const Args& a) -> Result<OJson> { return Recs(TRY(TRY(store())->EventList(a.Str(0), a.Str(1)))); }},
          {"EventCreate", "ssssss",
           [store](const Args& a) -> Result<OJson> {
             // The arguments are passed by position and nearly all are strings, so a swapped pair
             // would still compile; keep the order equal to the store method's.
             return Rec(TRY(TRY(store())->EventCreate(a.Str(0), a.Str(1), a.Str(2), a.Str(3), a.Str(4), a.Str(5))));
           }},
          {"EventUpdate", "sssssss",
           [store](const Args& a) -> Result<OJson> {
             // Takes one argument more than EventCreate, so the indexes of the two calls do not
             // line up.
             return Done(TRY(store())->EventUpdate(a.Str(0), a.Str(1), a.Str(2), a.Str(3), a.Str(4), a.Str(5), a.Str(6)));
           }},
          {"EventDelete", "s", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->EventDelete(a.Str(0))); }},
          {"SaveMedia", "ss",
           [store](const Args& a) -> Result<OJson> {
             auto s = TRY(store());
             // Invalid base64 is refused before the store writes anything.
             auto bytes = foundation::DecodeBase64(a.Str(1));
             if (!bytes) return Fail("图片数据无效");
             return OJson(TRY(s->SaveMedia(a.Str(0), *bytes)));
           }},
          {"ImportText", "ss",
           [store](const Args& a) -> Result<OJson> {
             // The store is fetched first, so without one the file is not decoded at all.
             auto s = TRY(store());
             const std::string name = a.Str(0);
             auto bytes = foundation::DecodeBase64(a.Str(1));
             if (!bytes) return Fail("文件数据无效");
             // Yields the text, the encoding it settled on and whether it is confident. The last
             // two are archived and also answered, so the page can tell the user about a doubtful
             // guess.
             const auto decoded = tool_runtime::textdecode::DecodeTextFileEx(*bytes);
             // The note comes first because the archive entry needs its id. If archiving then
             // fails, the call answers that error although the note has been created.
             auto note = TRY(s->Create(StemOf(name), decoded.text, ""));
             // Stores the undecoded bytes, not `decoded.text`: a wrong guess of the encoding may
             // lose characters that only the original still has.
             TRY(s->ArchiveImport(note.id, *bytes, name, decoded.encoding, decoded.confident));
             OJson j = OJson::object();
             // The note as Create returned it, before the archive step.
             j["note"] = Rec(note);
             j["encoding"] = decoded.encoding;
             j["confident"] = decoded.confident;
             return j;
           }},
          {"ImportInfo", "s", [store](const Args& a) -> Result<OJson> { return Rec(TRY(store())->ImportInfo(a.Str(0))); }},
          {"PreviewImportDecode", "ss",
           [store](const Args& a) -> Result<OJson> { return Rec(TRY(TRY(store())->PreviewImportDecode(a.Str(0), a.Str(1)))); }},
          {"RepairImportEncoding", "ss",
           [store](const Args& a) -> Result<OJson> {
             // The counts and the ratio are passed on as the store computed them; nothing is
             // judged here.
             auto r = TRY(TRY(store())->RepairImportEncoding(a.Str(0), a.Str(1)));
             OJson j = OJson::object();
             j["id"] = r.id;
             j["title"] = r.title;
             j["encoding"] = r.encoding;
             j["chars"] = r.chars;
             j["old_bad"] = r.old_bad;
             j["new_bad"] = r.new_bad;
             j["bad_ratio"] = r.bad_ratio;
             return j;
           }},
          {"FixMojibake", "s",
           [store](const Args& a) -> Result<OJson> {
             auto r = TRY(TRY(store())->FixMojibake(a.Str(0)));
             OJson j = OJson::object();
             j["changed"] = r.changed;
             j["chars"] = r.chars;
             j["bad_before"] = r.bad_before;
             // Null tells the page that there is no second count, which differs from a count of 0.
             j["bad_after"] = r.bad_after ? OJson(*r.bad_after) : OJson(nullptr);
             return j;
           }},
      });
}

}  // namespace pelora::app::tool
