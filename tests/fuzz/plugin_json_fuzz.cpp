// A plugin's "plugin.json" read by the plugin configuration manager from its folder; a record it
// accepts must survive its own encoding unchanged.
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <string_view>

#include <nlohmann/json.hpp>

#include "fuzz_files.h"
#include "plugin/plugin_config.h"

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  using namespace pelora::plugin;
  const auto root = pelora::fuzz::FuzzDir() / "plugins";
  pelora::fuzz::WriteWholeFile(root / "p" / "plugin.json",
                               std::string_view(reinterpret_cast<const char*>(data), size));
  PluginConfigManager manager(root.string(), nullptr);
  auto loaded = manager.LoadConfig("p");
  if (!loaded) return 0;
  const std::string encoded = EncodePluginConfig(*loaded);
  PluginConfigFile again;
  if (!FromJson(nlohmann::json::parse(encoded), &again) || !(again == *loaded)) {
    std::fprintf(stderr, "plugin.json record changed through its own encoding:\n%s\n", encoded.c_str());
    std::abort();
  }
  return 0;
}
