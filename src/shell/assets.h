// The front end's files (frontend/), embedded in the program at build time, and the browser
// bridge's page script. Both backends serve the same bytes: the WebKitGTK window on its app://
// scheme, the browser bridge over loopback HTTP.
//
// Thread safety: everything here reads constant data and may be called from any thread.
#pragma once

#include <span>
#include <string_view>
#include <vector>

namespace pelora::shell {

struct Asset {
  std::string_view Path;         // "/index.html", "/assets/app.js"
  std::string_view ContentType;  // from the extension; "application/octet-stream" when unknown
  std::string_view Data;         // the file's bytes, valid for the life of the program
};

// The embedded front-end file at `path` (the URL path, already percent-decoded, starting with "/";
// "/" and "" mean "/index.html"), or null when there is none.
const Asset* FindAsset(std::string_view path);

// Every embedded front-end file, sorted by path.
std::span<const Asset> AllAssets();

// The file at `path` (as FindAsset reads it) in `table`, a list sorted by path; an empty table means
// the program's own front end (AllAssets).
const Asset* FindAssetIn(std::span<const Asset> table, std::string_view path);

// The browser bridge's own page script (served at "/pelora-bridge.js"; never part of frontend/).
const Asset& BrowserBridgeScript();

// The Content-Type for a file name by its extension (compared without regard to case).
std::string_view ContentTypeFor(std::string_view path);

namespace detail {
// One embedded file as the generated sources list it.
struct EmbeddedFile {
  std::string_view path;
  const unsigned char* begin;
  const unsigned char* end;
};
// Defined by the sources generated from frontend/ and src/shell/browser/page/.
std::span<const EmbeddedFile> FrontendFiles();
std::span<const EmbeddedFile> BrowserPageFiles();
// The vendored scripts under "/vendor/" (markdown-it's bundle); empty when scripts/setup has not fetched them.
std::span<const EmbeddedFile> VendorFiles();
}  // namespace detail

// `files` as assets with their content types, sorted by path: the page table of a program other than
// this one's own front end. The assets point into `files`' bytes.
std::vector<Asset> AssetTable(std::span<const detail::EmbeddedFile> files);

}  // namespace pelora::shell
