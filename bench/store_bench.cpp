// The plugin store over a real plugin host and tools/fake_market on loopback:
//   - install of a 100 MB, 1,000-file package of tools/test_plugin to loaded, beside its download,
//     signature check and extraction run alone on the same package (the pipeline's overhead; the
//     install's time includes removing its downloaded zip, the alone run's zip is removed untimed);
//   - an upgrade of the same plugin carrying 1 GB of user data, beside a plain install (the data
//     moves by renames: the difference is what carrying it costs), and the stop of a loaded copy's
//     process, the part of it that waits on another process;
//   - GetStoreCatalog of 50 market rows with 200 registered plugins, less the market round trip
//     (FetchPluginList alone).
// Each figure is the median of 15 rounds; the two differences are medians of per-round differences
// between peers measured side by side (with their quartiles, as the machine's noise is of the same
// order as the differences).
//
//   store_bench [work folder]   (default: a fresh folder under the temporary folder)
#include <fcntl.h>
#include <unistd.h>
#include <zip.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <map>
#include <sstream>
#include <string>
#include <vector>

#include <fmt/format.h>
#include <nlohmann/json.hpp>
#include <openssl/evp.h>
#include <openssl/pem.h>

#include "fake_market.h"
#include "foundation/config/app_config_manager.h"
#include "foundation/verify/package_verify.h"
#include "market/marketplace_extract.h"
#include "market/marketplace_manager.h"
#include "market/plugin_store.h"
#include "plugin/manager.h"
#include "rand.h"

namespace {

namespace fs = std::filesystem;
using namespace pelora;
using nlohmann::json;
using Steady = std::chrono::steady_clock;

double Ms(Steady::time_point since) { return std::chrono::duration<double, std::milli>(Steady::now() - since).count(); }

double Median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

std::string ReadAll(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  std::stringstream ss;
  ss << in.rdbuf();
  return ss.str();
}


// The package: plugin.json, the test plugin, its script and 997 stored files of random bytes, about
// 100 MB in all, in nested folders with Chinese and English names.
void WritePackage(const std::string& path, const std::string& id) {
  bench::Rand r{11};
  int err = 0;
  zip_t* za = zip_open(path.c_str(), ZIP_CREATE | ZIP_TRUNCATE, &err);
  auto add = [&](const std::string& name, const std::string& data, uint32_t mode) {
    auto* copy = static_cast<char*>(::malloc(std::max<size_t>(data.size(), 1)));
    std::memcpy(copy, data.data(), data.size());
    zip_source_t* src = zip_source_buffer(za, copy, data.size(), 1);
    zip_int64_t idx = zip_file_add(za, name.c_str(), src, ZIP_FL_ENC_UTF_8);
    zip_set_file_compression(za, static_cast<zip_uint64_t>(idx), ZIP_CM_STORE, 0);
    zip_file_set_external_attributes(za, static_cast<zip_uint64_t>(idx), 0, ZIP_OPSYS_UNIX, mode << 16);
  };
  add("plugin.json", json{{"id", id}, {"name", "Bench"}, {"version", "1.0.0"}, {"binary", id + "-plugin"}}.dump(),
      0100644);
  add(id + "-plugin", ReadAll(TEST_PLUGIN_PATH), 0100755);
  add("test_plugin.json", "{}", 0100644);
  const char* dirs[] = {"资源", "assets", "模型/分词", "lib/native", "文档"};
  for (int i = 0; i < 997; ++i) {
    std::string data(100 * 1024, '\0');
    for (auto& c : data) c = static_cast<char>(r.next());
    add(fmt::format("{}/file_{:04}.bin", dirs[i % 5], i), data, 0100644);
  }
  zip_close(za);
}

}  // namespace

int main(int argc, char** argv) {
  const fs::path work = argc > 1 ? fs::path(argv[1]) : fs::temp_directory_path() / fmt::format("store_bench_{}", ::getpid());
  fs::remove_all(work);
  fs::create_directories(work);
  ::setenv("PELORA_SECRET_KEY_FILE", (work / "secret.key").c_str(), 1);
  const fs::path plugins = work / "data" / "plugins";
  fs::create_directories(plugins);

  const bench::MarketKey key = bench::MakeMarketKey(work);
  const std::string pkg = (work / "pkg.zip").string();
  WritePackage(pkg, "77");
  json rows = json::array();
  for (int i = 0; i < 50; ++i) {
    rows.push_back({{"id", 1000 + i}, {"name", fmt::format("插件 {}", i)}, {"category_name", "工具效率"},
                    {"latestVersion", "1.0.0"}, {"variant", i % 2 ? "lite" : "full"}, {"icon", "/i.png"}});
  }
  auto envelope = [](json data) { return json{{"success", true}, {"data", std::move(data)}}; };
  const json script = {
      {"routes",
       {{{"path", "/api/plugins/public-key"},
         {"body_json", envelope({{"algorithm", "Ed25519"}, {"publicKey", key.public_pem}, {"fingerprint", "fp"}})}},
        {{"path", "/api/plugins/77"}, {"body_json", envelope({{"id", 77}, {"name", "Bench"}, {"version", "1.0.0"}})}},
        {{"path", "/api/plugins"}, {"body_json", envelope({{"list", rows}, {"total", 50}})}}}},
      {"packages", {{{"id", "77"}, {"version", "1.0.0"}, {"file", pkg}, {"private_key", key.private_path}}}}};
  bench::FakeMarket server(work, script.dump());

  auto cfg = foundation::AppConfigManager::NewAppConfigManager((work / "data" / "app_config.json").string(), nullptr);
  (void)cfg->Load();
  plugin::Manager::Options ho;
  auto host = std::make_shared<plugin::Manager>(plugins.string(), nullptr, ho);
  host->GetConfigManager().SetAppConfigManager(cfg);
  market::MarketplaceManagerOptions mo;
  mo.client.key_fingerprint = key.fingerprint;
  auto mm = std::make_shared<market::MarketplaceManager>(plugins.string(), nullptr, cfg, RealClock(), mo);
  mm->SetMarketplaceConfig(server.url(), "");
  // The pipeline's step marks of the current run, through its step seam (which never fails here):
  // the swap starts at 11, and 13 to 17 follow it (folders, plugin.json, version check, registration,
  // load). They time the part of an install after its extraction inside the same run, free of the
  // noise of the long download, check and extraction around it.
  std::map<int, Steady::time_point> marks;
  market::PluginStoreOptions so;
  so.step_fault = [&marks](int step) -> Status {
    marks[step] = Steady::now();
    return Ok();
  };
  market::PluginStore store(host, mm, nullptr, so);
  auto client = mm->marketplaceClientOrNil();
  const std::string downloads = (work / "data" / "marketplace" / "downloads").string();

  // Rounds of three peers, so that each upgrade is compared with an install of the same moment: the
  // steps alone, a fresh install to loaded, then an upgrade of that install with 1 GB of user data
  // (ten 100 MB files, allocated, not written) in its folder. Between rounds, untimed, the data is
  // parked outside the plugins folder, the plugin uninstalled and the trash emptied (so no upgrade
  // pays the trash retention's removal of an older backup).
  const fs::path data = plugins / "77" / "vector_storage";
  const fs::path parked = work / "parked_user_data";
  fs::create_directories(parked);
  for (int f = 0; f < 10; ++f) {
    const int fd = ::open((parked / fmt::format("shard{}.bin", f)).c_str(), O_CREAT | O_WRONLY | O_CLOEXEC, 0644);
    if (fd < 0 || ::posix_fallocate(fd, 0, 100 * 1024 * 1024) != 0) {
      fmt::print(stderr, "store_bench: cannot allocate the user data\n");
      return 1;
    }
    ::close(fd);
  }
  // The alone run and the install take turns at going first, so neither always follows the same
  // clean-up; many rounds, because both are long beside the difference and the machine's noise
  // moves each by tens of milliseconds.
  constexpr int kRounds = 15;
  std::vector<double> alone, install, upgrade, carry, overhead, stop, after_swap, load;
  for (int i = 0; i < kRounds; ++i) {
    // Each timed step starts with the previous one's 100 MB written back, so no peer pays for the
    // write-back of another's files. The alone run's zip is removed untimed.
    auto run_alone = [&]() -> bool {
      ::sync();
      auto t0 = Steady::now();
      auto dl = client->DownloadPlugin("", "77", "full", downloads);
      if (!dl || !client->VerifySignature(dl->ZipPath, dl->Signature, dl->FileHash) ||
          !market::extractPlugin(dl->ZipPath, (work / "alone").string(), nullptr)) {
        fmt::print(stderr, "store_bench: the steps alone failed\n");
        return false;
      }
      alone.push_back(Ms(t0));
      client->CleanupDownload(dl->ZipPath);
      fs::remove_all(work / "alone");
      return true;
    };
    if (i % 2 == 0 && !run_alone()) return 1;
    ::sync();
    marks.clear();
    auto t0 = Steady::now();
    if (auto st = store.InstallFromMarketplace("", "77", "full"); !st) {
      fmt::print(stderr, "store_bench: install failed: {}\n", st.error().Text());
      return 1;
    }
    const auto done = Steady::now();
    install.push_back(std::chrono::duration<double, std::milli>(done - t0).count());
    if (!marks.contains(13) || !marks.contains(17)) {
      fmt::print(stderr, "store_bench: the install passed no step marks\n");
      return 1;
    }
    after_swap.push_back(std::chrono::duration<double, std::milli>(done - marks[13]).count());
    load.push_back(std::chrono::duration<double, std::milli>(done - marks[17]).count());
    if (i % 2 == 1 && !run_alone()) return 1;

    fs::rename(parked, data);
    ::sync();
    t0 = Steady::now();
    if (auto st = store.UpgradeFromStore("77", "full"); !st) {
      fmt::print(stderr, "store_bench: upgrade failed: {}\n", st.error().Text());
      return 1;
    }
    upgrade.push_back(Ms(t0));
    if (!fs::exists(data / "shard9.bin")) {
      fmt::print(stderr, "store_bench: the user data was not carried over\n");
      return 1;
    }
    carry.push_back(upgrade.back() - install.back());
    overhead.push_back(install.back() - alone.back());

    // What the upgrade adds at the start of the swap: the loaded copy's process stopped (the pipeline
    // unregisters it, which stops it the same way).
    t0 = Steady::now();
    if (auto st = host->UnloadPlugin("77"); !st) {
      fmt::print(stderr, "store_bench: unload failed: {}\n", st.error().Text());
      return 1;
    }
    stop.push_back(Ms(t0));

    fs::rename(data, parked);
    if (auto st = store.UninstallPlugin("77", false); !st) {
      fmt::print(stderr, "store_bench: uninstall failed: {}\n", st.error().Text());
      return 1;
    }
    fs::remove_all(plugins / "_trash");
  }

  // The catalogue with 200 registered plugins.
  for (int i = 0; i < 200; ++i) {
    plugin::PluginConfigFile rec;
    rec.ID = fmt::format("p{}", i);
    rec.Name = fmt::format("插件 {}", i * 3);
    rec.Variant = i % 2 ? "lite" : "full";
    (void)host->RegisterRemotePlugin(rec);
  }
  std::vector<double> catalog, fetch;
  for (int i = 0; i < 20; ++i) {
    auto t0 = Steady::now();
    auto cards = store.GetStoreCatalog();
    catalog.push_back(Ms(t0));
    if (cards.size() != 50) {
      fmt::print(stderr, "store_bench: {} cards\n", cards.size());
      return 1;
    }
    t0 = Steady::now();
    (void)client->FetchPluginList();
    fetch.push_back(Ms(t0));
  }

  auto list = [](const std::vector<double>& v) {
    std::string out;
    for (double x : v) out += fmt::format("{}{:.1f}", out.empty() ? "" : " ", x);
    return out;
  };
  auto quartiles = [](std::vector<double> v) {
    std::sort(v.begin(), v.end());
    return fmt::format("{:.1f}..{:.1f}", v[v.size() / 4], v[v.size() * 3 / 4]);
  };
  const double in = Median(install);
  fmt::print("store_install_to_loaded: {:.1f} ms (100 MB, 1,000 files; goal <= 1000; quartiles {})\n", in,
             quartiles(install));
  fmt::print("store_steps_alone: {:.1f} ms (download, verify, extract; quartiles {})\n", Median(alone),
             quartiles(alone));
  fmt::print("store_pipeline_overhead: {:.1f} ms (goal <= 50; {} rounds, quartiles {}; per round: {}; fastest install "
             "less fastest alone run: {:.1f})\n",
             Median(overhead), overhead.size(), quartiles(overhead), list(overhead),
             *std::min_element(install.begin(), install.end()) - *std::min_element(alone.begin(), alone.end()));
  fmt::print("store_install_after_swap: {:.1f} ms (inside the install: folders, plugin.json, registration, the load to "
             "the plugin's init reply and the wait for the zip's removal; quartiles {}; the load alone {:.1f})\n",
             Median(after_swap), quartiles(after_swap), Median(load));
  fmt::print("store_upgrade_1gb_user_data: {:.1f} ms\n", Median(upgrade));
  fmt::print("store_upgrade_carry_cost: {:.1f} ms beyond the install (goal <= 50; per round: {}; fastest upgrade less "
             "fastest install: {:.1f})\n",
             Median(carry), list(carry),
             *std::min_element(upgrade.begin(), upgrade.end()) - *std::min_element(install.begin(), install.end()));
  fmt::print("store_loaded_copy_stop: {:.1f} ms (its process ended; per round: {})\n", Median(stop), list(stop));
  fmt::print("store_catalog_50_rows_200_plugins: {:.3f} ms beyond the market round trip (goal <= 2; round trip {:.3f} ms)\n",
             Median(catalog) - Median(fetch), Median(fetch));
  host->Shutdown();
  fs::remove_all(work);
  return 0;
}
