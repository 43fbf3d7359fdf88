// Local OCR of a 1280 × 720 screenshot with about 15 lines of Chinese and Latin text, through the
// real PP-OCRv4 models: the cold first call (ONNX Runtime and session load included), warm calls
// with the engine's 2 threads per operator and with 4, the time per stage, recognitions per second
// with 4 callers on one engine, and peak memory. There is no other OCR on this machine to compare
// with: the model runs alone (detection plus recognition sessions) are the floor the rest of the
// pipeline adds to. Standard error goes to /dev/null so the engine's log lines do not set the pace.
#include <fcntl.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <chrono>
#include <cstdio>
#include <filesystem>
#include <fstream>
#include <string>
#include <thread>
#include <vector>

#include "documents/ocr/ocr_service.h"
#include "foundation/log/logger.h"
#include "runtime/text.h"
#include "tool_runtime/runtime.h"

namespace {

namespace fs = std::filesystem;
using pelora::documents::OCRService;
using pelora::documents::OCRServiceOptions;
using pelora::documents::OCRStageTimes;
using Clock = std::chrono::steady_clock;

double msSince(Clock::time_point t) { return std::chrono::duration<double, std::milli>(Clock::now() - t).count(); }
double ms(int64_t ns) { return ns / 1e6; }

// 1 − edit distance ÷ length over the characters other than white space.
double accuracy(const std::string& want, const std::string& got) {
  auto letters = [](const std::string& s) {
    std::u32string out;
    for (char32_t c : pelora::text::DecodeUtf8(s))
      if (!pelora::text::IsSpace(c)) out += c;
    return out;
  };
  const std::u32string a = letters(want), b = letters(got);
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    cur[0] = i;
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    std::swap(prev, cur);
  }
  return 1.0 - static_cast<double>(prev[b.size()]) / a.size();
}

double median(std::vector<double> v) {
  std::sort(v.begin(), v.end());
  return v[v.size() / 2];
}

}  // namespace

int main() {
  const fs::path root = fs::temp_directory_path() / ("pelora-ocr-bench-" + std::to_string(::getpid()));
  const fs::path models = root / "data/ocr_models/models/mobile";
  fs::create_directories(models);
  const fs::path src(PELORA_OCR_MODELS);
  fs::copy_file(src / "ch_PP-OCRv4_det_infer.onnx", models / "det.onnx");
  fs::copy_file(src / "ch_PP-OCRv4_rec_infer.onnx", models / "rec.onnx");
  fs::copy_file(src / "ppocr_keys_v1.txt", models / "ppocr_keys_v1.txt");
  int null_fd = ::open("/dev/null", O_WRONLY);
  int saved_err = ::dup(2);
  ::dup2(null_fd, 2);

  auto logger = pelora::foundation::Logger::NewLoggerWithDir((root / "logs").string());
  auto rt = pelora::tool_runtime::NewHostOCRRuntime(root.string(), logger);
  const std::string screen = PELORA_OCR_SCREEN;
  constexpr int kWarmRuns = 7;

  // Cold: library, environment, sessions and the first picture.
  OCRStageTimes times2;
  OCRService engine2(rt, OCRServiceOptions{2, &times2});
  auto t0 = Clock::now();
  auto first = engine2.RecognizeImageLocal(screen);
  const double cold = msSince(t0);
  if (!first) {
    ::dup2(saved_err, 2);
    std::fprintf(stderr, "ocr_bench: %s\n", first.error().Text().c_str());
    fs::remove_all(root);
    return 0;
  }
  // Stage times from here on: the warm runs only.
  auto snapshot = [&] {
    return std::vector<int64_t>{times2.decode_ns, times2.resize_normalise_ns, times2.detection_ns, times2.regions_ns,
                                times2.line_split_ns, times2.recognition_ns, times2.ctc_ns, times2.recognition_runs};
  };
  const std::vector<int64_t> before = snapshot();

  // The first call succeeded, so later calls on the same picture do too; their text is not needed.
  std::vector<double> warm2;
  for (int i = 0; i < kWarmRuns; ++i) {
    auto t = Clock::now();
    (void)engine2.RecognizeImageLocal(screen);
    warm2.push_back(msSince(t));
  }
  std::vector<int64_t> stage = snapshot();
  for (size_t i = 0; i < stage.size(); ++i) stage[i] -= before[i];

  OCRService engine4(rt, OCRServiceOptions{4, nullptr});
  (void)engine4.RecognizeImageLocal(screen);
  std::vector<double> warm4;
  for (int i = 0; i < kWarmRuns; ++i) {
    auto t = Clock::now();
    (void)engine4.RecognizeImageLocal(screen);
    warm4.push_back(msSince(t));
  }

  // Four callers on the engine with 2 threads per operator, as the host runs it.
  constexpr int kCallers = 4, kPerCaller = 3;
  auto tc = Clock::now();
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < kCallers; ++c)
      callers.emplace_back([&] {
        for (int i = 0; i < kPerCaller; ++i) (void)engine2.RecognizeImageLocal(screen);
      });
  }
  const double concurrent_s = msSince(tc) / 1000.0;

  ::dup2(saved_err, 2);
  size_t lines = 1;
  for (char c : *first) lines += c == '\n';
  struct rusage ru {};
  ::getrusage(RUSAGE_SELF, &ru);
  const double n = kWarmRuns;
  std::ifstream txt(fs::path(screen).replace_extension(".txt"), std::ios::binary);
  const std::string want((std::istreambuf_iterator<char>(txt)), std::istreambuf_iterator<char>());
  std::printf("ocr_lines_read: %zu lines\n", lines);
  std::printf("ocr_character_accuracy: %.1f %%\n", 100.0 * accuracy(want, *first));
  std::printf("ocr_cold_first_call: %.0f ms\n", cold);
  std::printf("ocr_warm_2_threads: %.0f ms\n", median(warm2));
  std::printf("ocr_warm_4_threads: %.0f ms\n", median(warm4));
  const char* names[] = {"decode", "resize_normalise", "detection_model", "regions", "line_split",
                         "recognition_model", "ctc"};
  for (size_t i = 0; i < std::size(names); ++i) std::printf("ocr_stage_%s: %.1f ms\n", names[i], ms(stage[i]) / n);
  std::printf("ocr_recognition_runs_per_picture: %.1f runs\n", stage[7] / n);
  std::printf("ocr_floor_model_runs_alone: %.0f ms\n", ms(stage[2] + stage[5]) / n);
  std::printf("ocr_4_callers: %.2f recognitions/s\n", kCallers * kPerCaller / concurrent_s);
  std::printf("ocr_peak_rss: %.0f MiB\n", ru.ru_maxrss / 1024.0);
  fs::remove_all(root);
  return 0;
}
