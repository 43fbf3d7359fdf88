/*
 * Turns the embedded file lists into tables sorted by path and finds entries in them by binary
 * search. The front end's table joins the frontend and vendor lists, is built on first use and
 * then stays unchanged. Assets are views, so no file bytes are copied, and lookups hand out
 * pointers into the table itself.
 */
#include "shell/assets.h"

#include <algorithm>
#include <utility>
#include <vector>

#include "runtime/paths.h"
#include "runtime/text.h"

namespace pelora::shell {
namespace {

std::vector<Asset> BuildTable(std::span<const detail::EmbeddedFile> files) {
  std::vector<Asset> out;
  out.reserve(files.size());
  for (const auto& f : files) {
    // `end` is one past the last byte, so equal pointers give an empty file.
    std::string_view data(reinterpret_cast<const char*>(f.begin), static_cast<size_t>(f.end - f.begin));
    out.push_back(Asset{f.path, ContentTypeFor(f.path), data});
  }
  // FindAssetIn searches with this same byte-wise order; a different one here would make it miss
  // entries.
  std::sort(out.begin(), out.end(), [](const Asset& a, const Asset& b) { return a.Path < b.Path; });
  return out;
}

const std::vector<Asset>& Frontend() {
  static const std::vector<Asset> table = [] {
    std::vector<detail::EmbeddedFile> files(detail::FrontendFiles().begin(), detail::FrontendFiles().end());
    files.insert(files.end(), detail::VendorFiles().begin(), detail::VendorFiles().end());
    return BuildTable(files);
  }();
  return table;
}

}  // namespace

std::string_view ContentTypeFor(std::string_view path) {
  static constexpr std::pair<std::string_view, std::string_view> kTypes[] = {
      {".html", "text/html; charset=utf-8"},
      {".htm", "text/html; charset=utf-8"},
      {".js", "text/javascript; charset=utf-8"},
      {".mjs", "text/javascript; charset=utf-8"},
      {".css", "text/css; charset=utf-8"},
      {".json", "application/json"},
      {".map", "application/json"},
      {".txt", "text/plain; charset=utf-8"},
      {".svg", "image/svg+xml"},
      {".png", "image/png"},
      {".jpg", "image/jpeg"},
      {".jpeg", "image/jpeg"},
      {".gif", "image/gif"},
      {".webp", "image/webp"},
      {".ico", "image/x-icon"},
      {".bmp", "image/bmp"},
      {".avif", "image/avif"},
      {".woff", "font/woff"},
      {".woff2", "font/woff2"},
      {".ttf", "font/ttf"},
      {".otf", "font/otf"},
      {".wasm", "application/wasm"},
      {".mp3", "audio/mpeg"},
      {".wav", "audio/wav"},
      {".mp4", "video/mp4"},
      {".webm", "video/webm"},
  };
  // Lower-casing lets "/A.PNG" match ".png". The whole extension is compared, so ".json" is not
  // taken for ".js".
  const std::string ext = text::ToLower(paths::Ext(path));
  for (const auto& [e, type] : kTypes) {
    if (e == ext) return type;
  }
  return "application/octet-stream";
}

std::span<const Asset> AllAssets() { return Frontend(); }

std::vector<Asset> AssetTable(std::span<const detail::EmbeddedFile> files) { return BuildTable(files); }

const Asset* FindAsset(std::string_view path) { return FindAssetIn({}, path); }

// The result points into `table`, so the storage behind it must outlive the pointer.
const Asset* FindAssetIn(std::span<const Asset> table, std::string_view path) {
  if (path.empty() || path == "/") path = "/index.html";
  if (table.empty()) table = Frontend();
  auto it = std::lower_bound(table.begin(), table.end(), path,
                             [](const Asset& a, std::string_view p) { return a.Path < p; });
  // lower_bound gives the first path not below the wanted one: among "/a.js" and "/c.js", "/b.js"
  // lands on "/c.js", and this check turns that into null.
  if (it == table.end() || it->Path != path) return nullptr;
  return &*it;
}

const Asset& BrowserBridgeScript() {
  static const Asset script = [] {
    for (const auto& a : BuildTable(detail::BrowserPageFiles())) {
      // Returned by value because the table dies with the loop; the copy's views point at the
      // embedded bytes, which remain.
      if (a.Path == "/pelora-bridge.js") return a;
    }
    return Asset{"/pelora-bridge.js", "text/javascript; charset=utf-8", ""};
  }();
  return script;
}

}  // namespace pelora::shell
