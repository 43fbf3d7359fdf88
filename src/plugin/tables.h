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

// The built-in catalogue: the plugins the host knows without the market. A plugin found on disk with
// only its binary is registered from its row.
struct BuiltinPlugin {
  std::string_view ID;
  std::string_view Name;
  std::string_view AliasOf;    // "" when none
  std::string_view Version;
  std::string_view Author;
  std::string_view Category;
  std::string_view UIComponent;
  std::string_view DependsOn;  // "" when none
  std::string_view Description;
};
inline constexpr std::array<BuiltinPlugin, 3> kBuiltinCatalogue = {{
    {"vector", "墨渊阁", "", "0.3.43", "澜栖", "AI / 检索", "plugins/vector", "",
     "本地语义检索与大模型接入插件。\n\n为文件建立向量索引，让搜索能按意思找到文件，并为 AI 助手提供对话与嵌入能力。"},
    {"knowledge", "知识库", "vector", "0.3.43", "澜栖", "AI / 知识管理", "plugins/vector", "vector",
     "个人知识库。\n\n把文档与 AI 回答整理成可检索的知识条目，由墨渊阁提供检索能力。"},
    {"starcase", "星河画匣", "", "0.1.12", "澜栖", "媒体 / 管理", "plugins/starcase", "",
     "本地媒体库。\n\n整理图片与视频，按内容和时间浏览、搜索你的媒体文件。"},
}};

}  // namespace pelora::plugin
