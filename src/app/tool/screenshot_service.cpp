#include <algorithm>
#include <filesystem>

#include "app/tool/tool_binding.h"
#include "app/tool/tool_services.h"
#include "foundation/config/file_io.h"
#include "foundation/secrets/secrets.h"
#include "tool_runtime/hotkey/global_hotkey.h"
#include "tool_runtime/screenshot/screenshot.h"

namespace pelora::app::tool {
namespace {

namespace fs = std::filesystem;

// A shot as the page shows it. The picture goes as a data: URL: the page loads nothing by address.
Result<OJson> ShotJson(const fs::path& path) {
  auto bytes = foundation::ReadWholeFile(path.string());
  if (!bytes) return Fail("读取截图失败：" + bytes.error().Text());
  OJson j = OJson::object();
  j["name"] = path.filename().string();
  j["path"] = path.string();
  j["image"] = "data:image/png;base64," + foundation::EncodeBase64(*bytes);
  return j;
}

// The newest "shot-<stamp>.png": the stamp sorts as time does.
std::optional<fs::path> NewestShot(const std::string& dir) {
  std::optional<fs::path> best;
  std::error_code ec;
  for (fs::directory_iterator it(dir, ec), end; !ec && it != end; it.increment(ec)) {
    const std::string name = it->path().filename().string();
    if (name.rfind("shot-", 0) != 0 || it->path().extension() != ".png" || !it->is_regular_file(ec)) continue;
    if (!best || name > best->filename().string()) best = it->path();
  }
  return best;
}

OJson HotkeyJson(bool enabled, const std::string& accelerator) {
  OJson j = OJson::object();
  j["enabled"] = enabled;
  j["accelerator"] = accelerator;
  return j;
}

}  // namespace

BoundService BindScreenshotService(ScreenshotParts parts) {
  auto p = std::make_shared<ScreenshotParts>(std::move(parts));
  return MakeToolService(
      "ScreenshotService",
      {
          {"Capture", "",
           [p](const Args&) -> Result<OJson> {
             if (!p->screenshot) return Fail("截图不可用");
             return ShotJson(TRY(p->screenshot->ScreenshotCapture()));
           }},
          {"Latest", "",
           [p](const Args&) -> Result<OJson> {
             if (!p->screenshot) return OJson(nullptr);
             auto newest = NewestShot(p->screenshot->shotsDir());
             if (!newest) return OJson(nullptr);
             return ShotJson(*newest);
           }},
          {"GetHotkey", "",
           [p](const Args&) -> Result<OJson> {
             if (!p->hotkey) return Fail("快捷键不可用");
             const auto s = p->hotkey->LoadHotkeySettings();
             return HotkeyJson(s.enabled, s.accelerator);
           }},
          // What is saved may differ from what is registered: the launch's apply can have been
          // refused (the combination taken by another program), and a saved text is canonical
          // only once applied.
          {"ActiveHotkey", "",
           [p](const Args&) -> Result<OJson> {
             if (!p->hotkey) return Fail("快捷键不可用");
             return HotkeyJson(p->hotkey->hotkeyEnabled(), p->hotkey->hotkeyAccel());
           }},
          {"SaveHotkey", "bs",
           [p](const Args& a) -> Result<OJson> {
             if (!p->hotkey) return Fail("快捷键不可用");
             tool_runtime::HotkeySettings s{.enabled = a.Bool(0), .accelerator = a.Str(1)};
             TRY(p->hotkey->SaveHotkeySettings(s));
             TRY(p->hotkey->hotkeyApply(s.enabled, s.accelerator));
             return HotkeyJson(p->hotkey->hotkeyEnabled(), p->hotkey->hotkeyAccel());
           }},
      });
}

}  // namespace pelora::app::tool
