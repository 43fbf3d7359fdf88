// Lays out a plugin folder for tools/test_plugin and reads what the running copy recorded: the
// program is copied (not linked) in as "<id>-plugin" next to its script `test_plugin.json`, so
// several copies run side by side, each with its own script. The script format is documented in
// tools/test_plugin/test_plugin.cpp; "record" is filled in here.
#pragma once

#include <chrono>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

namespace pelora::testing {

class TestPluginFolder {
 public:
  // Creates "<plugins_root>/<id>/" with the program and the script `script` (an object).
  TestPluginFolder(const std::filesystem::path& plugins_root, std::string id, nlohmann::json script,
                   const std::string& program = TEST_PLUGIN_PATH)
      : id_(std::move(id)), dir_(plugins_root / id_) {
    std::filesystem::create_directories(dir_);
    std::filesystem::copy_file(program, Binary(), std::filesystem::copy_options::overwrite_existing);
    if (!script.contains("record")) script["record"] = (dir_ / "record.jsonl").string();
    record_ = script["record"].get<std::string>();
    std::ofstream(dir_ / "test_plugin.json") << script.dump();
  }

  const std::string& id() const { return id_; }
  const std::filesystem::path& dir() const { return dir_; }
  std::filesystem::path Binary() const { return dir_ / (id_ + "-plugin"); }

  // Every recorded line, in order.
  std::vector<nlohmann::json> Records() const {
    std::vector<nlohmann::json> out;
    std::ifstream in(record_);
    std::string line;
    while (std::getline(in, line)) {
      auto j = nlohmann::json::parse(line, nullptr, false);
      if (!j.is_discarded()) out.push_back(std::move(j));
    }
    return out;
  }
  // The request lines received so far, parsed.
  std::vector<nlohmann::json> Requests() const {
    std::vector<nlohmann::json> out;
    for (const auto& r : Records()) {
      if (r.contains("request")) out.push_back(nlohmann::json::parse(r["request"].get<std::string>(), nullptr, false));
    }
    return out;
  }
  // Waits (real time, up to 10 s) until at least `n` requests were received.
  bool WaitForRequests(size_t n) const {
    for (int i = 0; i < 1000; ++i) {
      if (Requests().size() >= n) return true;
      std::this_thread::sleep_for(std::chrono::milliseconds(10));
    }
    return false;
  }

 private:
  std::string id_;
  std::filesystem::path dir_;
  std::string record_;
};

}  // namespace pelora::testing
