// The plugin host's fixed tables that other components read. The media extension sets are those of
// search/ports/media_kinds.h (MediaExts).
#pragma once

#include <array>
#include <optional>
#include <string>
#include <string_view>

namespace pelora::plugin {

// Plugins that may push text chunks, index progress and index snapshots over the plugin RPC.
inline constexpr std::array<std::string_view, 1> kChunkPushPlugins = {"vector"};
// Plugins that may push or remove searchable items over the plugin RPC.
inline constexpr std::array<std::string_view, 1> kSearchItemPlugins = {"nav"};

// Data folders that belong to one plugin when retired.
struct RetiredDataFolder {
  std::string_view Folder;
  std::string_view PluginID;
};
inline constexpr std::array<RetiredDataFolder, 2> kRetiredDataFolders = {{
    {"vector_storage", "vector"},
    {"runtime_cache_rag", "vector"},
}};

// The time stamp of a retired folder: a name ending in "_YYYYMMDD_HHMMSS", optionally followed by "_"
// and digits, shown as "YYYY-MM-DD HH:MM:SS"; nullopt for any other name or an impossible date.
std::optional<std::string> RetiredFolderTime(std::string_view name);

// Display names looked up under another name when finding an installed plugin by its catalogue name.
struct LegacyDisplayName {
  std::string_view Old;
  std::string_view Current;
};
inline constexpr std::array<LegacyDisplayName, 1> kLegacyDisplayNames = {{{"云舟手札", "笔记"}}};

// The built-in catalogue.
struct BuiltinPlugin {
  std::string_view ID;
  std::string_view Name;
  std::string_view AliasOf;  // "" when none
};
inline constexpr std::array<BuiltinPlugin, 3> kBuiltinCatalogue = {{
    {"vector", "墨渊阁", ""},
    {"knowledge", "知识库", "vector"},
    {"starcase", "星河画匣", ""},
}};

}  // namespace pelora::plugin
