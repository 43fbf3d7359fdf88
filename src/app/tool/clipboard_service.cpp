/*
 * Binds the clipboard history to the page as named calls, each with a signature string and a
 * handler that turns arguments into store calls and results into JSON. The history store is
 * fetched anew for each call that needs it, so a missing store fails that call and not the
 * binding. Entry pictures are files whose path is the entry's content; listing and copying both
 * read them through PictureBytes. Settings live in the plugin directory and are saved first, then
 * applied to the store.
 */
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <sstream>

#include "app/tool/tool_binding.h"
#include "app/tool/tool_services.h"
#include "foundation/secrets/secrets.h"
#include "tool_runtime/clipboard_settings.h"
#include "tool_runtime/history_store.h"

namespace pelora::app::tool {
namespace {

namespace fs = std::filesystem;
namespace tr = tool_runtime;

// Pictures bigger than this are listed without their bytes.
constexpr uintmax_t kMaxInlinePicture = 16u << 20;

// The bytes of a picture entry's file, only when it is a regular file directly inside the store's
// image folder (the path comes from the database, which sync fills too).
std::optional<std::string> PictureBytes(const tr::HistoryStore& store, const std::string& path) {
  std::error_code ec;
  // Resolves links in the folder's own path, so an entry may spell its parent either as
  // ImagesDir() does or in resolved form.
  const fs::path dir = fs::weakly_canonical(store.ImagesDir(), ec);
  if (ec) return std::nullopt;
  const fs::path p(path);
  // Normalising first defeats "..": for "/d/images/../x.png" the parent becomes "/d/", which is
  // not "/d/images".
  if (p.parent_path().lexically_normal() != fs::path(store.ImagesDir()).lexically_normal() &&
      p.parent_path().lexically_normal() != dir) {
    return std::nullopt;
  }
  struct stat st {};
  // lstat looks at the entry itself, so a symbolic link is not a regular file here and is refused
  // even inside the folder.
  if (::lstat(path.c_str(), &st) != 0 || !S_ISREG(st.st_mode) || static_cast<uintmax_t>(st.st_size) > kMaxInlinePicture) {
    return std::nullopt;
  }
  std::ifstream in(path, std::ios::binary);
  if (!in) return std::nullopt;
  std::ostringstream ss;
  ss << in.rdbuf();
  return ss.str();
}

OJson ItemJson(const tr::HistoryStore& store, const tr::HistoryItem& it) {
  OJson j = OJson::object();
  j["id"] = it.id;
  j["kind"] = it.kind;
  // A picture's content is its file path; the page gets "" in its place.
  j["content"] = it.kind == "image" ? std::string() : it.content;
  OJson meta = OJson::object();
  for (const auto& [k, v] : it.meta) meta[k] = v;
  j["meta"] = std::move(meta);
  j["pinned"] = it.pinned;
  j["created_at"] = it.created_at;
  if (it.kind == "image") {
    // When the bytes are refused or unreadable the "image" key is left out and the entry is still
    // listed.
    if (auto bytes = PictureBytes(store, it.content)) {
      j["image"] = "data:image/png;base64," + foundation::EncodeBase64(*bytes);
    }
  }
  return j;
}

OJson SettingsJson(const tr::ClipboardSettings& s) {
  OJson j = OJson::object();
  j["max_keep"] = s.max_keep;
  j["clean_days"] = s.clean_days;
  j["ocr_search"] = s.ocr_search;
  return j;
}

}  // namespace

// Reads the settings back from `plugin_dir`, so a caller with new values must save them before
// calling this.
void ApplyClipboardSettings(const std::string& plugin_dir, tr::HistoryStore& store) {
  const auto s = tr::LoadClipboardSettings(plugin_dir);
  store.SetMaxKeep(static_cast<int>(s.max_keep));
  // A prune that fails leaves the old entries to the next start's prune; the limits above apply anyway.
  if (s.clean_days > 0) (void)store.PruneOlderThan(static_cast<int>(s.clean_days));
}

BoundService BindClipboardService(ClipboardParts parts) {
  // The handlers outlive this function and share one copy of the parts through this pointer.
  auto p = std::make_shared<ClipboardParts>(std::move(parts));
  // Asks for the store at each call; the returned pointer keeps it alive while the handler works.
  auto store = [p]() -> Result<std::shared_ptr<tr::HistoryStore>> {
    std::shared_ptr<tr::HistoryStore> s = p->store ? p->store() : nullptr;
    if (s == nullptr) return Fail("剪贴板历史不可用");
    return s;
  };
  // Searches by scanning a single listing asked for 1000 entries; an id not in that listing is
  // answered as missing.
  auto findItem = [](const std::shared_ptr<tr::HistoryStore>& s, int64_t id) -> Result<tr::HistoryItem> {
    auto all = TRY(s->List("", "", 1000));
    for (auto& it : all) {
      if (it.id == id) return it;
    }
    return Failf("记录不存在: {}", id);
  };
  return MakeToolService(
      "ClipboardService",
      {
          {"List", "ssi",
           [store](const Args& a) -> Result<OJson> {
             // The signature has one letter per argument, matching the accessors: s for Str, i for
             // Int, b for Bool, o for Obj. Keep the string and the indexes used in the handler in
             // step.
             auto s = TRY(store());
             auto items = TRY(s->List(a.Str(0), a.Str(1), static_cast<int>(a.Int(2))));
             OJson out = OJson::array();
             for (const auto& it : items) out.push_back(ItemJson(*s, it));
             return out;
           }},
          {"Stats", "",
           [store](const Args&) -> Result<OJson> {
             auto s = TRY(store());
             auto stats = TRY(s->Stats());
             OJson out = OJson::object();
             for (const auto& [k, v] : stats) out[k] = v;
             return out;
           }},
          {"Copy", "i",
           [p, store, findItem](const Args& a) -> Result<OJson> {
             auto s = TRY(store());
             auto it = TRY(findItem(s, a.Int(0)));
             if (it.kind == "image") {
               // Here a refused picture fails the call, unlike in List: there would be nothing to
               // put on the clipboard.
               auto bytes = PictureBytes(*s, it.content);
               if (!bytes) return Fail("图片文件不存在");
               if (p->set_png) p->set_png(*bytes);
             } else if (p->set_text) {
               // An unset callback is skipped and the call still answers null.
               p->set_text(it.content);
             }
             return OJson(nullptr);
           }},
          {"Pin", "ib", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->Pin(a.Int(0), a.Bool(1))); }},
          {"Delete", "i", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->Delete(a.Int(0))); }},
          {"Clear", "s", [store](const Args& a) -> Result<OJson> { return Done(TRY(store())->Clear(a.Str(0))); }},
          {"GetSettings", "",
           [p](const Args&) -> Result<OJson> { return SettingsJson(tr::LoadClipboardSettings(p->plugin_dir)); }},
          {"SaveSettings", "o",
           [p, store](const Args& a) -> Result<OJson> {
             const Json& o = a.Obj(0);
             // Starts from the saved settings, so a key that is absent or of the wrong type keeps
             // its value. Any number is taken for the two limits and a fraction is cut: 7.9
             // becomes 7.
             tr::ClipboardSettings s = tr::LoadClipboardSettings(p->plugin_dir);
             if (auto it = o.find("max_keep"); it != o.end() && it->is_number()) s.max_keep = it->get<int64_t>();
             if (auto it = o.find("clean_days"); it != o.end() && it->is_number()) s.clean_days = it->get<int64_t>();
             if (auto it = o.find("ocr_search"); it != o.end() && it->is_boolean()) s.ocr_search = it->get<bool>();
             // Normalised before saving, so the file, the store and the answer agree.
             s = tr::NormalizeClipboardSettings(s);
             TRY(tr::SaveClipboardSettings(p->plugin_dir, s));
             // Runs after the save because ApplyClipboardSettings loads the file again. Without a
             // store the settings are still saved and answered.
             if (auto h = p->store ? p->store() : nullptr) ApplyClipboardSettings(p->plugin_dir, *h);
             return SettingsJson(s);
           }},
      });
}

}  // namespace pelora::app::tool
