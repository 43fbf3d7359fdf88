// The corpus replay of one fuzz target in the ordinary build: every file under the folders named on
// the command line goes through LLVMFuzzerTestOneInput once, in name order, so that a seed or a
// fixture of a fault found earlier keeps working without clang. A crash or sanitizer report ends the
// program as it would end the fuzzer; an input slower than the wall-clock limit fails the run.
#include <algorithm>
#include <chrono>
#include <cstdint>
#include <cstdio>
#include <cstdlib>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <string>
#include <vector>

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size);

namespace {

namespace fs = std::filesystem;

std::vector<fs::path> corpusFiles(int argc, char** argv) {
  std::vector<fs::path> files;
  for (int i = 1; i < argc; ++i) {
    const fs::path root = argv[i];
    if (fs::is_regular_file(root)) {
      files.push_back(root);
      continue;
    }
    for (const auto& entry : fs::recursive_directory_iterator(root)) {
      if (entry.is_regular_file()) files.push_back(entry.path());
    }
  }
  std::sort(files.begin(), files.end());
  return files;
}

}  // namespace

int main(int argc, char** argv) {
  // A stall (a lock never released, a read that never returns) costs no processor time, so the limit
  // is on the wall clock. PELORA_FUZZ_INPUT_SECONDS lowers or raises it.
  const char* env = std::getenv("PELORA_FUZZ_INPUT_SECONDS");
  const double limit = env != nullptr ? std::atof(env) : 10.0;
  const std::vector<fs::path> files = corpusFiles(argc, argv);
  if (files.empty()) {
    std::fprintf(stderr, "no corpus files\n");
    return 2;
  }
  int slow = 0;
  double slowest = 0;
  for (const fs::path& file : files) {
    std::ifstream in(file, std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    std::fprintf(stderr, "replay %s (%zu bytes)\n", file.c_str(), bytes.size());
    const auto start = std::chrono::steady_clock::now();
    LLVMFuzzerTestOneInput(reinterpret_cast<const uint8_t*>(bytes.data()), bytes.size());
    const double secs = std::chrono::duration<double>(std::chrono::steady_clock::now() - start).count();
    slowest = std::max(slowest, secs);
    if (secs > limit) {
      std::fprintf(stderr, "SLOW: %s took %.3f s (limit %.3f s)\n", file.c_str(), secs, limit);
      ++slow;
    }
  }
  std::printf("replayed %zu inputs, slowest %.3f s\n", files.size(), slowest);
  return slow == 0 ? 0 : 1;
}
