#include <algorithm>

#include "shell/tool_process.h"

namespace pelora::shell {

std::vector<Asset> ToolAssetTable(std::span<const detail::EmbeddedFile> pages) {
  std::vector<Asset> table = AssetTable(pages);
  // The tool pages talk to the program through the desktop front end's own bridge module, which
  // brings the modules it imports (the user-facing wording of failures and the element helpers).
  for (const char* shared : {"/bridge.js", "/messages.js", "/ui.js"}) {
    if (const Asset* a = FindAsset(shared); a != nullptr && FindAssetIn(table, shared) == nullptr) table.push_back(*a);
  }
  std::sort(table.begin(), table.end(), [](const Asset& a, const Asset& b) { return a.Path < b.Path; });
  return table;
}

}  // namespace pelora::shell
