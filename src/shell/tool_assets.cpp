#include <algorithm>

#include "shell/tool_process.h"

namespace pelora::shell {

std::vector<Asset> ToolAssetTable(std::span<const detail::EmbeddedFile> pages) {
  std::vector<Asset> table = AssetTable(pages);
  // The tool pages talk to the program through the desktop front end's own bridge module.
  if (const Asset* bridge = FindAsset("/bridge.js"); bridge != nullptr && FindAssetIn(table, "/bridge.js") == nullptr) {
    table.push_back(*bridge);
    std::sort(table.begin(), table.end(), [](const Asset& a, const Asset& b) { return a.Path < b.Path; });
  }
  return table;
}

}  // namespace pelora::shell
