// Model management of the OCR engine: the readiness record, the engine switch and the sessions, the
// download lock (stale, refreshed by another process), downloads from pinned mirrors served by
// tools/fake_provider, and imports that are all or nothing.
#include <fcntl.h>
#include <sys/stat.h>

#include <filesystem>
#include <fstream>
#include <thread>

#include <gtest/gtest.h>
#include <nlohmann/json.hpp>

#include "documents/ocr/ocr_service.h"
#include "foundation/verify/package_verify.h"
#include "ocr_test_support.h"
#include "platform/spawn.h"
#include "support/fake_provider_proc.h"

namespace pelora::documents {
namespace {

using namespace ocrtest;
using nlohmann::json;
using testing::FakeProviderProc;

// Runs the engine against a temporary model folder filled with small fake files, and checks the
// status, the files on disk, the log and the events that come out. Most tests build on a fixture
// whose runtime records events and supplies the cloud settings; only the session test loads real
// models. Time is driven by a manual clock where a lock is waited for, and downloads go to a local
// server process whose request list shows what was fetched and in which order. Several tests plant
// an old model file first, to show that a failed download or import leaves it in place.
std::string errText(const pelora::Status& s) { return s ? "ok" : s.error().Text(); }

// Creates the missing parent folders and replaces what the file held before, so tests can lay out
// a model folder in any order.
void writeFile(const fs::path& p, std::string_view bytes) {
  fs::create_directories(p.parent_path());
  std::ofstream(p, std::ios::binary).write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
}

// The host runtime that records the events it is asked to send and has the cloud settings it is given.
class RecordingRuntime : public HostRuntime {
 public:
  using HostRuntime::HostRuntime;
  // Hands out the field as it is at the moment of the call, so a test can change the cloud
  // settings after the engine was built.
  std::optional<OCRModelConfig> ResolveGlobalOCR() const override { return cloud; }
  // The payload is parsed at once, so events compare as JSON values whatever the order of their
  // keys; text that is not JSON would throw here. The method is const in the interface, hence the
  // mutable list and mutex.
  void Emit(std::string_view name, std::string_view payload) const override {
    std::lock_guard lk(mu_);
    events.push_back(json{{"event", name}, {"payload", json::parse(payload)}});
  }
  // Returns a copy taken under the lock, so the caller can walk it while more events arrive.
  std::vector<json> Events() const {
    std::lock_guard lk(mu_);
    return events;
  }
  std::optional<OCRModelConfig> cloud;

 private:
  mutable std::mutex mu_;
  mutable std::vector<json> events;
};

struct Fixture {
  // The order of these members matters: the logger is built from the root's path, and the runtime
  // from both.
  Root root{false};
  std::shared_ptr<foundation::Logger> logger = foundation::Logger::NewLoggerWithDir((root.path() / "logs").string());
  std::shared_ptr<RecordingRuntime> rt = std::make_shared<RecordingRuntime>(root.path(), logger);
  std::unique_ptr<OCRService> engine(OCRServiceOptions o = {}) { return std::make_unique<OCRService>(rt, o); }
  fs::path tier(const std::string& t = "mobile") const { return root.sharedTier(t); }
  std::string read(const fs::path& p) const { return readText(p); }
};

TEST(OCRModels, StatusRecord) {
  Fixture f;
  auto engine = f.engine();
  // One MiB plus half a MiB gives the 1.5 expected in size_mb. The dictionary is still missing, so
  // the record as a whole is not ready although both models are.
  writeFile(f.tier() / "det.onnx", std::string(1024 * 1024, 'd'));
  writeFile(f.tier() / "rec.onnx", std::string(512 * 1024, 'r'));
  json s = engine->Status();
  EXPECT_EQ(s, json({{"engine", "mobile"}, {"tier", "mobile"}, {"det_ready", true}, {"rec_ready", true},
                     {"dict_ready", false}, {"ready", false}, {"model_dir", f.tier().string()}, {"size_mb", 1.5}}));
  writeFile(f.tier() / "ppocr_keys_v1.txt", "a\n");
  // The cloud engine keeps reporting the local tier, here mobile, and its readiness; cloud_ready
  // is a separate entry that appears only while the cloud is selected.
  ASSERT_TRUE(engine->SetEngine("cloud"));
  s = engine->Status();
  EXPECT_EQ(s["engine"], "cloud");
  EXPECT_EQ(s["tier"], "mobile");
  EXPECT_EQ(s["ready"], true);
  EXPECT_EQ(s["cloud_ready"], false);
  EXPECT_FALSE(s.contains("cloud_model"));
  // Set on the runtime with no call to the engine: the next status must pick it up by asking
  // again.
  f.rt->cloud = OCRModelConfig{"p", "k", "https://h/v1", "vision-9"};
  s = engine->Status();
  EXPECT_EQ(s["cloud_ready"], true);
  EXPECT_EQ(s["cloud_model"], "vision-9");
  // The name is accepted in capitals: the tier and the folder come out in lower case, while the
  // log line keeps the spelling that was passed.
  ASSERT_TRUE(engine->SetEngine("SERVER"));
  s = engine->Status();
  EXPECT_EQ(s["tier"], "server");
  EXPECT_FALSE(s.contains("cloud_ready"));
  EXPECT_EQ(s["model_dir"], f.tier("server").string());
  EXPECT_NE(f.root.log().find("[OCR] Engine switched: cloud -> SERVER"), std::string::npos);
}

TEST(OCRModels, EngineSwitchKeepsOrClosesSessions) {
  Root root;  // the real mobile models
  auto engine = root.engine();
  ASSERT_TRUE(engine->ensureReady());
  RGBAImage strip = DecodePNGFile(fixture("light_chinese.png")).value();
  // Sessions must exist before the switch, or the next check could not tell kept sessions from
  // newly loaded ones as clearly.
  ASSERT_TRUE(engine->recognize(strip));  // sessions loaded
  ASSERT_TRUE(engine->SetEngine("cloud"));
  EXPECT_TRUE(engine->recognize(strip)) << "mobile -> cloud keeps the sessions";
  ASSERT_TRUE(engine->SetEngine("server"));
  // The error is the visible sign of the closed sessions: had the mobile ones stayed open, the
  // strip would still be read.
  EXPECT_EQ(engine->recognize(strip).error().Text(), std::string(kOCRModelsNotReady)) << "-> server closes them";
}

TEST(OCRModels, StaleLockIsRemovedAtOnce) {
  Fixture f;
  fs::create_directories(f.tier());
  const fs::path lock = f.tier() / ".download.lock";
  writeFile(lock, "");
  // Sets access and modification time to 660 seconds, eleven minutes, ago by the system clock,
  // since file times do not follow the manual clock.
  const timespec old[2] = {{::time(nullptr) - 660, 0}, {::time(nullptr) - 660, 0}};
  ASSERT_EQ(::utimensat(AT_FDCWD, lock.c_str(), old, 0), 0);
  ManualClock clock;  // never advanced: the stale lock needs no wait
  OCRServiceOptions o;
  o.clock = &clock;
  auto engine = f.engine(o);
  auto release = engine->acquireOCRLock(f.tier().string());
  ASSERT_TRUE(release) << release.error().Text();
  // The stale file is gone but a lock exists again, now held by this engine; calling the returned
  // function deletes it.
  EXPECT_TRUE(fs::exists(lock));
  (*release)();
  EXPECT_FALSE(fs::exists(lock));
}

TEST(OCRModels, LockRefreshedByAnotherProcessFailsAfterTheWait) {
  Fixture f;
  fs::create_directories(f.tier());
  const fs::path lock = f.tier() / ".download.lock";
  // Another process holds the lock and keeps it fresh.
  platform::SpawnOptions so;
  // The shell touches the file about every 0.2 seconds. In bash a read that times out returns a
  // status above 128, which keeps the loop going, while end of input returns 1 and ends it;
  // closing the child's stdin is thus enough to stop it.
  so.argv = {"/bin/bash", "-c", "touch '" + lock.string() + "'; while read -t 0.2 x || [ $? -gt 128 ]; do touch '" +
                                  lock.string() + "'; done"};
  so.pipe_stdin = true;
  auto other = platform::Spawn(so);
  ASSERT_TRUE(other) << other.error().Text();
  // Waits at most 500 times 10 ms, five seconds of real time, for the child's first touch.
  for (int i = 0; i < 500 && !fs::exists(lock); ++i) std::this_thread::sleep_for(std::chrono::milliseconds(10));
  ASSERT_TRUE(fs::exists(lock));

  ManualClock clock;
  OCRServiceOptions o;
  o.clock = &clock;
  auto engine = f.engine(o);
  std::atomic<bool> done{false};
  // DownloadModel blocks this thread, so another one moves the clock. It advances by 500 ms only
  // when something waits on a timer, so time does not run on once the wait is over; the 50 ms
  // limit lets it notice the done flag.
  std::jthread driver([&] {
    while (!done.load()) {
      if (clock.WaitForTimers(1, std::chrono::milliseconds(50))) clock.Advance(milliseconds(500));
    }
  });
  const MonoTime start = clock.Monotonic();
  auto got = engine->DownloadModel();
  done = true;
  EXPECT_EQ(errText(got), "另一个插件正在下载 OCR 模型，请稍后重试");
  // Exactly 90 seconds of manual time, reached in 180 steps of 500 ms; the test itself takes far
  // less.
  EXPECT_EQ(clock.Monotonic() - start, seconds(90));
  auto events = f.rt->Events();
  // A single event: the failure comes before any "start" is sent, since the lock was never
  // obtained.
  ASSERT_EQ(events.size(), 1u);
  EXPECT_EQ(events[0]["payload"], json({{"stage", "failed"}, {"message", "另一个插件正在下载 OCR 模型，请稍后重试"}}));
  other->CloseStdin();
  (void)other->Wait();
}

// A mirror folder of fake model files with their pins.
struct Mirror {
  fs::path dir;
  std::map<std::string, std::string> bytes;
  // Builds the pins from the good bytes, whatever the server really holds under that name. A
  // folder with altered content therefore yields a row whose check must fail. A name missing from
  // the map throws.
  OCRMirror row(const FakeProviderProc& p, const std::string& name) const {
    OCRMirror m;
    // This order is the order of the requests the tests expect, and it makes files[0] the
    // detection model.
    const char* files[] = {"det.onnx", "rec.onnx", "ppocr_keys_v1.txt"};
    for (size_t i = 0; i < 3; ++i) {
      const std::string& b = bytes.at(files[i]);
      m.files[i] = {p.base("/files/" + name + "/" + files[i]), b.size(), foundation::Sha256Hex(b)};
    }
    return m;
  }
};

TEST(OCRModels, DownloadFallsThroughMirrorsAndVerifiesEveryFile) {
  Fixture f;
  const fs::path served = f.root.path() / "served";
  const std::map<std::string, std::string> good = {
      {"det.onnx", "det-model-bytes"}, {"rec.onnx", std::string(300000, 'R')}, {"ppocr_keys_v1.txt", "a\nb\n"}};
  for (const auto& [n, b] : good) writeFile(served / "m2" / n, b);
  writeFile(served / "m1" / "det.onnx", good.at("det.onnx"));  // mirror 1 lacks rec.onnx: 404
  for (const auto& [n, b] : good) writeFile(served / "bad" / n, n == "rec.onnx" ? b + "X" : b);
  FakeProviderProc p(f.root.path(), {}, served.string());
  const Mirror m{served, good};

  // The old set stays until a whole new one is verified.
  writeFile(f.tier() / "det.onnx", "old-det");
  OCRServiceOptions o;
  o.mirrors.mobile = {m.row(p, "m1"), m.row(p, "m2")};
  auto engine = f.engine(o);
  ASSERT_EQ(errText(engine->DownloadModel()), "ok");
  for (const auto& [n, b] : good) EXPECT_EQ(f.read(f.tier() / n), b) << n;
  std::vector<std::string> gets;
  for (const auto& r : p.requests()) {
    gets.push_back(r["path"]);
    EXPECT_EQ(r["user_agent"], "tolvane-dovrin/0.1");
  }
  // The second mirror starts again at det.onnx although the first had delivered it: a set is taken
  // from one mirror and not pieced together from two.
  EXPECT_EQ(gets, (std::vector<std::string>{"/files/m1/det.onnx", "/files/m1/rec.onnx", "/files/m2/det.onnx",
                                            "/files/m2/rec.onnx", "/files/m2/ppocr_keys_v1.txt"}));
  const std::string log = f.root.log();
  EXPECT_NE(log.find("[OCR] Trying mirror 1/2"), std::string::npos);
  EXPECT_NE(log.find("[OCR] Mirror download " + p.base("/files/m1/rec.onnx") + " failed: http 404"), std::string::npos);
  EXPECT_NE(log.find("[OCR] Model download complete"), std::string::npos);
  std::vector<std::string> stages;
  for (const auto& e : f.rt->Events()) stages.push_back(e["payload"]["stage"]);
  // Five "file" events match the five requests, the one that ended in 404 included; moving to the
  // second mirror sends no second "start".
  EXPECT_EQ(stages, (std::vector<std::string>{"start", "file", "file", "file", "file", "file", "done"}));
  EXPECT_EQ(f.rt->Events()[1]["payload"], json({{"stage", "file"}, {"file", "det.onnx"}, {"index", 1}, {"total", 3}}));
  EXPECT_FALSE(fs::exists(f.tier() / ".download.lock"));
  for (const auto& e : fs::directory_iterator(f.tier().parent_path()))
    EXPECT_EQ(e.path().filename(), "mobile") << "no staging folder left";

  // Complete already (another process finished): nothing fetched.
  const size_t before = p.requests().size();
  // With the three files in place the call succeeds without a request, so the count taken before
  // must not change.
  ASSERT_EQ(errText(engine->DownloadModel()), "ok");
  EXPECT_EQ(p.requests().size(), before);
  EXPECT_NE(f.root.log().find("[OCR] Models already downloaded by another plugin: " + f.tier().string()),
            std::string::npos);
}

TEST(OCRModels, EveryMirrorFailingKeepsTheOldSet) {
  Fixture f;
  const fs::path served = f.root.path() / "served";
  const std::map<std::string, std::string> good = {
      {"det.onnx", "det-model-bytes"}, {"rec.onnx", "rec-model-bytes"}, {"ppocr_keys_v1.txt", "a\nb\n"}};
  // The altered file has the same 15 bytes in length as the pinned one, so only the digest can
  // tell them apart.
  for (const auto& [n, b] : good) writeFile(served / "digest" / n, n == "det.onnx" ? "det-model-bytez" : b);
  // Here the body is 100015 bytes against a pinned 15, so the size limit stops it before the
  // digest matters.
  for (const auto& [n, b] : good) writeFile(served / "big" / n, n == "det.onnx" ? b + std::string(100000, '!') : b);
  FakeProviderProc p(f.root.path(), {}, served.string());
  const Mirror m{served, good};
  // Keeps the pins of a normal row and changes only the first URL, so the refusal is due to the
  // redirect alone.
  OCRMirror redirect = m.row(p, "digest");
  redirect.files[0].url = p.base("/redirect?to=http%3A%2F%2F93.184.216.34%2Fdet.onnx");
  OCRMirror unknown;  // bytes not pinned: never fetched
  unknown.files[0].url = p.base("/files/digest/det.onnx");
  writeFile(f.tier() / "det.onnx", "old-det");
  writeFile(f.tier() / "rec.onnx", "old-rec");
  OCRServiceOptions o;
  o.mirrors.mobile = {unknown, m.row(p, "digest"), m.row(p, "big"), redirect};
  auto engine = f.engine(o);
  const std::string err = errText(engine->DownloadModel());
  // The message carries the error of the last row tried, which is why the redirect row stands at
  // the end of the list.
  EXPECT_TRUE(err.starts_with("所有镜像下载失败（末次错误: refused redirect to http://93.184.216.34/det.onnx")) << err;
  EXPECT_TRUE(err.ends_with("）；可手动下载 det.onnx / rec.onnx / ppocr_keys_v1.txt 后通过「导入模型」按钮导入")) << err;
  const std::string log = f.root.log();
  EXPECT_NE(log.find("failed: sha256 "), std::string::npos);
  EXPECT_NE(log.find("failed: body exceeds 15 bytes"), std::string::npos);
  EXPECT_EQ(f.read(f.tier() / "det.onnx"), "old-det");
  EXPECT_EQ(f.read(f.tier() / "rec.onnx"), "old-rec");
  // The dictionary was not there before and must not appear: no part of a failed set is left
  // beside the old files.
  EXPECT_FALSE(fs::exists(f.tier() / "ppocr_keys_v1.txt"));
  auto events = f.rt->Events();
  ASSERT_FALSE(events.empty());
  EXPECT_EQ(events.back()["payload"], json({{"stage", "failed"}, {"message", "所有镜像下载失败，可在设置中手动导入模型"}}));
  EXPECT_EQ(events.back()["event"], "ocr:model-download");
  std::vector<std::string> gets;
  for (const auto& r : p.requests()) gets.push_back(r["path"]);
  // The unknown row is skipped; each other row stops at its first bad file.
  EXPECT_EQ(gets, (std::vector<std::string>{"/files/digest/det.onnx", "/files/big/det.onnx", "/redirect"}));
  // The skipped row still counts in the numbering: the log never shows 1/4, and the last attempt
  // is 4/4.
  EXPECT_EQ(log.find("Trying mirror 1/4"), std::string::npos);
  EXPECT_NE(log.find("Trying mirror 4/4"), std::string::npos);
}

TEST(OCRModels, ImportIsAllOrNothing) {
  Fixture f;
  auto engine = f.engine();
  const fs::path src = f.root.path() / "import";
  writeFile(src / "det.onnx", "new-det");
  writeFile(src / "ppocr_keys_v1.txt", "x\n");
  writeFile(f.tier() / "det.onnx", "old-det");
  // A folder as the first argument stands for the three files under their usual names; the error
  // gives the full path of the one that is missing.
  EXPECT_EQ(errText(engine->ImportModel(src.string(), "", "")), "模型文件不存在: " + (src / "rec.onnx").string());
  EXPECT_EQ(f.read(f.tier() / "det.onnx"), "old-det");

  // The second copy fails (a file whose reading fails): nothing of the new set lands.
  const std::string err = errText(engine->ImportModel((src / "det.onnx").string(), "/proc/self/mem",
                                                      (src / "ppocr_keys_v1.txt").string()));
  EXPECT_TRUE(err.starts_with("read /proc/self/mem: ")) << err;
  EXPECT_EQ(f.read(f.tier() / "det.onnx"), "old-det");
  EXPECT_FALSE(fs::exists(f.tier() / "ppocr_keys_v1.txt"));

  writeFile(src / "rec.onnx", "new-rec");
  // With a folder given, the other two arguments play no part; were they used as paths, the import
  // would fail.
  ASSERT_EQ(errText(engine->ImportModel(src.string(), "ignored", "ignored")), "ok");
  EXPECT_EQ(f.read(f.tier() / "det.onnx"), "new-det");
  EXPECT_EQ(f.read(f.tier() / "rec.onnx"), "new-rec");
  EXPECT_NE(f.root.log().find("[OCR] Model imported from " + (src / "det.onnx").string()), std::string::npos);
  // Three separate files, and a FIFO refused as missing rather than read for ever.
  const fs::path fifo = src / "pipe";
  // Opening a FIFO for reading blocks until a writer comes, and none does here, so an engine that
  // tried would hang the test.
  ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0);
  EXPECT_EQ(errText(engine->ImportModel((src / "det.onnx").string(), fifo.string(), (src / "ppocr_keys_v1.txt").string())),
            "模型文件不存在: " + fifo.string());
  for (const auto& e : fs::directory_iterator(f.tier().parent_path()))
    EXPECT_EQ(e.path().filename(), "mobile") << "no staging folder left";
}

}  // namespace
}  // namespace pelora::documents
