/*
 * Takes a picture to its text in stages, with each level handing smaller pieces to the next: page,
 * box, line, segment, strip, model run. An entry point first obtains a shared, read-only set of
 * sessions and dictionary and passes it down by reference, so a whole recognition works on one set
 * even if the service drops its own. Failures shrink with the pieces: a bad segment, line or box
 * is logged and left out, while an ended context stops everything. The rest decides which engine
 * setting and which model folder apply, with a legacy place behind each shared one.
 */
#include "documents/ocr/ocr_service.h"

#include <fcntl.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstdlib>
#include <exception>
#include <filesystem>
#include <fstream>
#include <functional>
#include <system_error>
#include <thread>

#include <nlohmann/json.hpp>

#include "documents/ocr/ocr_page.h"
#include "documents/ocr/ocr_split.h"
#include "documents/ocr/ocr_words.h"
#include "documents/ocr/ort_session.h"
#include "foundation/config/file_io.h"
#include "runtime/format.h"
#include "runtime/json.h"
#include "runtime/text.h"

namespace pelora::documents {

namespace fs = std::filesystem;

namespace {

// A tier counts as usable only with all three present. The readiness check, the copy and the
// removal of legacy files walk this one list, so a name added here takes part in all of them;
// readyModels spells the names out itself and needs the same change.
constexpr const char* kModelFiles[] = {"det.onnx", "rec.onnx", "ppocr_keys_v1.txt"};

// Follows the rules of fs::path: an absolute `b` replaces `a` altogether, and an empty `a` gives
// just `b`. Callers therefore pass relative names as the second part.
std::string joinPath(std::string_view a, std::string_view b) { return (fs::path(a) / fs::path(b)).string(); }

// Follows symbolic links, so a link to a model file counts and a dangling one does not. A failed
// status query reads as absent instead of throwing.
bool fileExists(const std::string& path) {
  std::error_code ec;
  auto st = fs::status(path, ec);
  return !ec && fs::exists(st) && !fs::is_directory(st);
}

// Takes the number as an argument so that a caller can save errno before a later system call
// overwrites it, as writeFileAtomic does around its unlink.
std::string osMessage(int err) { return std::error_code(err, std::generic_category()).message(); }

// The engine value of one "ocr.json", or "" when the file is missing, unreadable, not the setting
// or blank.
std::string readEngineValue(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return "";
  std::string body((std::istreambuf_iterator<char>(in)), std::istreambuf_iterator<char>());
  auto v = json::Parse(body);
  if (!v || !v->is_object()) return "";
  auto it = v->find("engine");
  if (it == v->end() || !it->is_string()) return "";
  std::string value = it->get<std::string>();
  // Only the test trims; the value goes back as it was read, so callers that compare it pass it
  // through NormalizeOCREngine first.
  if (text::TrimSpace(value).empty()) return "";
  return value;
}

std::string sharedSettingPath(const OCRRuntime& rt) { return joinPath(rt.sharedOCRDir(), "ocr.json"); }
std::string legacySettingPath(const OCRRuntime& rt) {
  return joinPath(joinPath(rt.pluginDir(), "plugin_config"), "ocr.json");
}

}  // namespace

Status copyModelFile(const std::string& from, const std::string& to) {
  return foundation::CopyFile(from, to, {.mode = 0666, .sync = false, .through_temp = true});
}

namespace {

// Blank-separated for logs and errors: the dimensions 1, 40 and 100 give "[1 40 100]", and no
// dimensions give "[]".
std::string dimsText(const std::vector<int64_t>& dims) {
  std::string s = "[";
  for (size_t i = 0; i < dims.size(); ++i) s += (i ? " " : "") + std::to_string(dims[i]);
  return s + "]";
}

// Adds the time since `start` to `slot` when the benchmark asked for stage times.
class StageTimer {
 public:
  // A null slot turns the timer off entirely: the clock is not read here or in Stop, so ordinary
  // recognitions pay nothing for the measuring.
  explicit StageTimer(std::atomic<int64_t>* slot) : slot_(slot) {
    if (slot_ != nullptr) start_ = std::chrono::steady_clock::now();
  }
  // Covers the early returns that TRY makes in the middle of a stage, whose time is then still
  // counted.
  ~StageTimer() { Stop(); }
  void Stop() {
    if (slot_ == nullptr) return;
    slot_->fetch_add(std::chrono::duration_cast<std::chrono::nanoseconds>(std::chrono::steady_clock::now() - start_)
                         .count());
    // Clearing the slot makes a second Stop do nothing. Without it, the destructor would add the
    // same span again after an explicit Stop.
    slot_ = nullptr;
  }

 private:
  std::atomic<int64_t>* slot_;
  std::chrono::steady_clock::time_point start_;
};

}  // namespace

// ---- Engine setting ----

std::string NormalizeOCREngine(std::string_view name) {
  // " Server " becomes "server", while "gpu" and "" both fall through to "mobile". Since each
  // result maps to itself, normalising twice is harmless.
  std::string v(text::TrimSpace(text::ToLower(name)));
  if (v == "cloud" || v == "server") return v;
  return "mobile";
}

std::string LoadOCREngine(const OCRRuntime& rt) {
  // A shared file with any non-blank value ends the search, even an unknown name, which then reads
  // as "mobile"; the legacy file is consulted only when the shared one yields nothing.
  if (std::string v = readEngineValue(sharedSettingPath(rt)); !v.empty()) return NormalizeOCREngine(v);
  if (std::string v = readEngineValue(legacySettingPath(rt)); !v.empty()) {
    std::string engine = NormalizeOCREngine(v);
    // The value read is the answer whether or not the shared copy could be written; the next read
    // simply tries the copy again.
    (void)SaveOCREngine(rt, engine);
    return engine;
  }
  return "mobile";
}

bool EngineExplicitlySet(const OCRRuntime& rt) {
  return !readEngineValue(sharedSettingPath(rt)).empty() || !readEngineValue(legacySettingPath(rt)).empty();
}

Status SaveOCREngine(const OCRRuntime& rt, std::string_view engine) {
  nlohmann::ordered_json obj;
  obj["engine"] = NormalizeOCREngine(engine);
  const std::string body = json::DumpIndent(obj, "  ");
  const std::string shared = sharedSettingPath(rt);
  std::error_code ec;
  fs::create_directories(fs::path(shared).parent_path(), ec);
  // A failure to write the shared file is dropped here on purpose of the fallback: only the legacy
  // attempt below decides the returned status. create_directories clears `ec` when it succeeds, so
  // an error from the first attempt does not carry over to the second.
  if (!ec && writeFileAtomic(shared, body)) return Ok();
  const std::string legacy = legacySettingPath(rt);
  fs::create_directories(fs::path(legacy).parent_path(), ec);
  if (ec) return Failf("mkdir {}: {}", fs::path(legacy).parent_path().string(), ec.message());
  return writeFileAtomic(legacy, body);
}

Status writeFileAtomic(const std::string& path, std::string_view bytes) {
  // The temporary name sits beside the target, which keeps both on one file system as rename
  // requires, and carries the process id so that two processes saving at once do not write into
  // the same temporary file.
  const std::string tmp = fmt::format("{}.{}.tmp", path, ::getpid());
  int fd = ::open(tmp.c_str(), O_WRONLY | O_CREAT | O_TRUNC | O_CLOEXEC, 0644);
  if (fd < 0) return Failf("open {}: {}", tmp, osMessage(errno));
  std::string failure;
  // write may take fewer bytes than offered: if 60 of 100 are accepted, the next round offers the
  // remaining 40 from offset 60. An interrupted call is repeated from the same offset.
  for (size_t off = 0; off < bytes.size();) {
    ssize_t w = ::write(fd, bytes.data() + off, bytes.size() - off);
    if (w < 0 && errno == EINTR) continue;
    if (w < 0) {
      failure = fmt::format("write {}: {}", tmp, osMessage(errno));
      break;
    }
    off += w;
  }
  // Some file systems report a failed write only at close, so its result counts too. An earlier
  // write error keeps precedence because it names the first cause.
  if (::close(fd) != 0 && failure.empty()) failure = fmt::format("close {}: {}", tmp, osMessage(errno));
  if (!failure.empty()) return Fail(failure);
  // rename swaps the name in one step, so a reader opening `path` finds either the old content or
  // the whole new one.
  if (::rename(tmp.c_str(), path.c_str()) != 0) {
    // Saved first because the unlink that follows may change errno.
    int err = errno;
    ::unlink(tmp.c_str());
    return Failf("rename {} {}: {}", tmp, path, osMessage(err));
  }
  return Ok();
}

// ---- Model files and sessions ----

struct OCRService::Loaded {
  std::shared_ptr<ModelSession> det;
  std::shared_ptr<ModelSession> rec;
  // Entries stand in file order, which is what gives a decoded class its character; ctcDecode
  // receives the list unchanged.
  std::vector<std::string> dict;
  // The shape the model file declares for its first output. runRec turns it into the concrete
  // shape of each run, which depends on that run's width.
  std::vector<int64_t> rec_out_shape;
};

OCRService::OCRService(std::shared_ptr<const OCRRuntime> rt, OCRServiceOptions options)
    : rt_(std::move(rt)), options_(options) {}

OCRService::~OCRService() = default;

// The setting "cloud" maps to the mobile tier here, so the local fallback of RecognizeImage still
// has a definite set of models to load.
std::string OCRService::currentTier() const {
  return NormalizeOCREngine(LoadOCREngine(*rt_)) == "server" ? "server" : "mobile";
}

std::string OCRService::sharedModelDirForTier(std::string_view tier) const {
  return joinPath(joinPath(rt_->sharedOCRDir(), "models"), tier);
}

// The layout is uneven: legacy mobile files lie directly in "model", and the server files in
// "model/server" below them.
std::string OCRService::legacyModelDirForTier(std::string_view tier) const {
  std::string dir = joinPath(rt_->pluginDir(), "model");
  return tier == "server" ? joinPath(dir, "server") : dir;
}

// Judges by presence alone and opens nothing. A damaged file passes here and comes to light only
// when readyModels opens it.
bool OCRService::tierModelsReady(const std::string& dir) const {
  for (const char* f : kModelFiles)
    if (!fileExists(joinPath(dir, f))) return false;
  return true;
}

// Prefers the shared folder, then a complete legacy one, which keeps recognition working when the
// migration could not copy. With neither complete it still answers the shared path, so the result
// is a place to look and not proof that the files are there.
std::string OCRService::readModelDir(std::string_view tier) const {
  std::string shared = sharedModelDirForTier(tier);
  if (tierModelsReady(shared)) return shared;
  std::string legacy = legacyModelDirForTier(tier);
  if (fs::path(legacy).lexically_normal() != fs::path(shared).lexically_normal() && tierModelsReady(legacy))
    return legacy;
  return shared;
}

void OCRService::migrateLegacyModels() {
  // Runs once per service object, and a copy that failed is not tried again by the same object.
  // Legacy models go first, so a complete legacy set takes the shared place before the bundled one
  // is considered.
  std::call_once(migrate_once_, [this] {
    for (const char* tier : {"mobile", "server"}) migrateOneTier(tier);
    for (const char* tier : {"mobile", "server"}) seedTierFromBundle(tier);
  });
}

// A program installed where its data root is elsewhere (a package, or a data root chosen by
// PELORA_DATA_ROOT) brings its models in its own folder; the shared folder gets a copy, so that the
// tool plugins, the model status and an import or download all see one place.
bool OCRService::copyTierInto(std::string_view tier, const std::string& from, std::string_view what) {
  auto& log = rt_->logger();
  const std::string shared = sharedModelDirForTier(tier);
  // Three cases need no copy: the shared tier is complete, source and target are the same folder,
  // or the source is incomplete. The folder comparison is on the path text only and does not
  // resolve symbolic links.
  if (tierModelsReady(shared) || fs::path(from).lexically_normal() == fs::path(shared).lexically_normal() ||
      !tierModelsReady(from))
    return false;
  std::error_code ec;
  fs::create_directories(shared, ec);
  if (ec) {
    log.Warnf("[OCR] Create shared model dir failed: {}", fmt::format("mkdir {}: {}", shared, ec.message()));
    return false;
  }
  for (const char* f : kModelFiles) {
    if (auto st = copyModelFile(joinPath(from, f), joinPath(shared, f)); !st) {
      log.Warnf("[OCR] {} {} failed: {}", what, f, st.error());
      return false;
    }
  }
  // True means that all three files were copied in this call. migrateOneTier deletes the legacy
  // originals on the strength of it, so no other outcome may answer true.
  return true;
}

void OCRService::seedTierFromBundle(std::string_view tier) {
  const std::string bundle_root = rt_->bundledOCRDir();
  if (bundle_root.empty()) return;
  const std::string bundle = joinPath(joinPath(bundle_root, "models"), tier);
  if (!copyTierInto(tier, bundle, "Copy bundled model")) return;
  rt_->logger().Infof("[OCR] Models copied from the program's folder {} to {}", bundle, sharedModelDirForTier(tier));
}

void OCRService::migrateOneTier(std::string_view tier) {
  const std::string legacy = legacyModelDirForTier(tier);
  if (!copyTierInto(tier, legacy, "Migrate")) return;
  auto& log = rt_->logger();
  log.Infof("[OCR] Models migrated to shared dir: {}", sharedModelDirForTier(tier));
  // Reached only after the whole tier was copied, so no original disappears before its copy
  // exists. A file that cannot be removed only costs a warning, since readModelDir looks in the
  // shared folder first.
  for (const char* f : kModelFiles) {
    const std::string p = joinPath(legacy, f);
    if (::unlink(p.c_str()) != 0)
      log.Warnf("[OCR] Remove legacy model {} failed: {}", f, fmt::format("remove {}: {}", p, osMessage(errno)));
  }
}

std::string OCRService::findOnnxRuntimeDLL() {
  constexpr const char* kName = "libonnxruntime.so";
  if (const char* env = std::getenv("ONNXRUNTIME_DLL"); env != nullptr && *env != '\0' && fileExists(env))
    return env;
  std::error_code ec;
  fs::path exe = fs::read_symlink("/proc/self/exe", ec);
  if (!ec) {
    // From /opt/app/bin/tool the folders tried are /opt/app/bin, /opt/app, /opt and /. The parent
    // of the root is the root itself, so the break after testing it is what ends the loop.
    for (fs::path dir = exe.parent_path();; dir = dir.parent_path()) {
      if (fileExists((dir / kName).string())) return (dir / kName).string();
      if (dir == dir.root_path() || dir.empty()) break;
    }
  }
  return kName;
}

Result<std::vector<std::string>> OCRService::loadDict(const std::string& path) {
  std::ifstream in(path, std::ios::binary);
  if (!in) return Failf("open {}: {}", path, osMessage(errno));
  std::vector<std::string> entries;
  std::string line;
  while (std::getline(in, line)) {
    if (!line.empty() && line.back() == '\r') line.pop_back();
    // Only truly empty lines are dropped. A line holding a single blank is a character of the
    // dictionary and stays, which is why nothing is trimmed beyond the CR.
    if (!line.empty()) entries.push_back(line);
  }
  if (in.bad()) return Failf("read {}: input/output error", path);
  if (entries.empty()) return Fail("字典为空");
  return entries;
}

Status OCRService::ensureReady() {
  TRY(readyModels());
  return Ok();
}

Result<std::shared_ptr<const OCRService::Loaded>> OCRService::readyModels() {
  // Held through migration, file checks and loading, so concurrent first callers do not load the
  // models twice. Code called from here must not take mu_ again.
  pelora::MutexLock lock(mu_);
  auto& log = rt_->logger();
  migrateLegacyModels();
  const std::string dir = readModelDir(currentTier());
  const std::string det_path = joinPath(dir, "det.onnx");
  const std::string rec_path = joinPath(dir, "rec.onnx");
  const std::string dict_path = joinPath(dir, "ppocr_keys_v1.txt");
  // Checked before the cached set is returned, so removing a file makes the next call fail even
  // though the sessions are still in memory.
  if (!fileExists(det_path) || !fileExists(rec_path) || !fileExists(dict_path))
    return Fail(std::string(kOCRModelsNotReady));
  if (loaded_ != nullptr) return loaded_;

  // The environment is kept apart from the sessions: closeSessions leaves it in place, and a model
  // that fails to open later does not cause the library to be loaded again at the next call.
  if (env_ == nullptr) {
    const std::string lib = findOnnxRuntimeDLL();
    log.Infof("[OCR] ONNX Runtime DLL: {}", lib);
    auto rt = LoadOrtRuntime(lib);
    if (!rt)
      return Fail(Error::WithCause(fmt::format("初始化 ONNX 运行时失败 (DLL: {}): {}", lib, rt.error()), rt.error()));
    env_ = *rt;
  }

  // Opening a session is what reads a model's declared inputs and outputs, so a file that cannot
  // be read that far is reported as unreadable inputs and outputs.
  ModelSessionOptions opts{options_.intra_op_threads, 1};
  // Detection's one planned block for a whole run of a 1280-pixel picture stays in the arena beside
  // the blocks of the tensors themselves, about 100 MiB more at the peak for no quicker a run; its
  // tensors are taken from the arena one by one instead.
  opts.memory_pattern = false;
  auto det = OpenModelSession(env_, det_path, opts);
  if (!det) return Failf("解析检测模型输入输出失败: {}", det.error());
  opts.memory_pattern = true;
  auto rec = OpenModelSession(env_, rec_path, opts);
  if (!rec) return Failf("解析识别模型输入输出失败: {}", rec.error());
  // runRec reads positions 1 and 2 of the output shape as time steps and classes, so a model with
  // fewer dimensions is refused here instead of at the first line.
  if ((*rec)->outputs().front().dims.size() < 3)
    return Failf("解析识别模型输入输出失败: output {} has {} dimensions, 3 needed", (*rec)->outputs().front().name,
                 (*rec)->outputs().front().dims.size());
  auto dict = loadDict(dict_path);
  if (!dict) return Fail(Error::WithCause(fmt::format("加载字典失败: {}", dict.error()), dict.error()));

  // Filled completely before it is published in loaded_. Any failure above returns with loaded_
  // still null, so no caller meets a set that lacks its dictionary, and the next call starts the
  // loading afresh.
  auto l = std::make_shared<Loaded>();
  l->det = *det;
  l->rec = *rec;
  l->dict = std::move(*dict);
  l->rec_out_shape = l->rec->outputs().front().dims;
  log.Infof("[OCR] Engine ready (dict={} chars, rec output={})", l->dict.size(), dimsText(l->rec_out_shape));
  loaded_ = std::move(l);
  return loaded_;
}

void OCRService::closeSessions() {
  // Declared outside the locked block, so that if this is the last reference the sessions are
  // destroyed after mu_ is released and other callers do not wait for it.
  std::shared_ptr<const Loaded> old;
  {
    pelora::MutexLock lock(mu_);
    old.swap(loaded_);
  }
  // A run still holding the sessions releases them when it ends.
}

Result<std::shared_ptr<const OCRService::Loaded>> OCRService::loaded() const {
  pelora::MutexLock lock(mu_);
  if (loaded_ == nullptr) return Fail(std::string(kOCRModelsNotReady));
  return loaded_;
}

// ---- Recognition ----

Result<std::string> OCRService::RecognizeImageLocal(const Context& ctx, const std::string& path) {
  TRY(ctx.Err());
  // This local reference keeps the sessions alive until the text is returned; everything below
  // works on `*models` and does not look at loaded_ again.
  auto models = TRY(readyModels());
  StageTimer t(options_.stage_times ? &options_.stage_times->decode_ns : nullptr);
  auto img = TRY(DecodePNGFile(path));
  t.Stop();
  return recognize(ctx, *models, img);
}

std::string OCRService::effectiveEngine() const {
  const std::string engine = LoadOCREngine(*rt_);
  // The checks run from the setting outwards: a "mobile" that someone wrote into a file is
  // respected and stays local, and only an unset one lets the cloud settings decide.
  if (options_.prefer_cloud && engine == "mobile" && !EngineExplicitlySet(*rt_) && rt_->ResolveGlobalOCR())
    return "cloud";
  return engine;
}

Result<std::string> OCRService::RecognizeImage(const std::string& path) {
  auto& log = rt_->logger();
  if (effectiveEngine() == "cloud") {
    // The settings are resolved afresh here, so they may be gone even though effectiveEngine just
    // found them; that case takes the same local fallback as a failed call.
    if (auto cfg = rt_->ResolveGlobalOCR()) {
      auto text = cloudOCRRecognize(cfg, path, options_.cloud_timeout, options_.cloud);
      if (text) {
        log.Infof("[OCR] Cloud recognize ok (model={})", cfg->Model);
        return text;
      }
      log.Warnf("[OCR] Cloud recognize failed, fallback to local: {}", text.error());
    } else {
      log.Warn("[OCR] Cloud engine selected but OCR model not configured, fallback to local");
    }
  }
  return RecognizeImageLocal(path);
}

Result<std::string> OCRService::recognize(const RGBAImage& img) {
  auto models = TRY(loaded());
  return recognize(Context::Background(), *models, img);
}

Result<std::vector<TextBox>> OCRService::detect(const RGBAImage& img) {
  auto models = TRY(loaded());
  return detect(*models, img);
}

Result<std::string> OCRService::recognizeCrop(const RGBAImage& img, const TextBox& box) {
  auto models = TRY(loaded());
  return recognizeCrop(Context::Background(), *models, img, box);
}

Result<std::string> OCRService::recognizeStrip(const RGBAImage& strip) {
  auto models = TRY(loaded());
  return recognizeStrip(Context::Background(), *models, strip);
}

Result<std::vector<TextBox>> OCRService::detect(const Loaded& m, const RGBAImage& img) {
  OCRStageTimes* st = options_.stage_times;
  StageTimer prep(st ? &st->resize_normalise_ns : nullptr);
  // The model sees the picture at this size, not its own. detBoxes gets both sizes, because the
  // boxes are used to crop from `img` itself.
  const DetSize size = detInputSize(img.width, img.height);
  std::vector<float> input = detNormalize(img, size);
  prep.Stop();
  std::vector<float> out(static_cast<size_t>(size.w) * size.h);
  // Height comes before width in both shapes. The output holds one value per input pixel: a 1280 ×
  // 736 input needs 1 × 1 × 736 × 1280 = 942,080 floats.
  const int64_t in_shape[] = {1, 3, size.h, size.w};
  const int64_t out_shape[] = {1, 1, size.h, size.w};
  StageTimer run(st ? &st->detection_ns : nullptr);
  TRY(m.det->Run(input, in_shape, out, out_shape));
  run.Stop();
  if (st) st->detection_runs.fetch_add(1);
  StageTimer regions(st ? &st->regions_ns : nullptr);
  std::vector<float> prob = detProbMap(out, size);
  return detBoxes(prob, size, img.width, img.height);
}

Result<std::string> OCRService::recognize(const Context& ctx, const Loaded& m, const RGBAImage& img) {
  auto& log = rt_->logger();
  // A picture whose every pixel lies within 16 luma levels holds no legible line anywhere (each of
  // its lines would be skipped as flat), so the models are not run at all.
  if (img.width <= 0 || img.height <= 0 || isNearFlat(img, 16)) return std::string();
  const auto start = std::chrono::steady_clock::now();
  // Stretching and levelling each copy the picture; beyond 12 million pixels (a 4000 × 3000 photo)
  // the picture is read as it is, so that one recognition never holds several copies of a huge one.
  StageTimer page_time(options_.stage_times ? &options_.stage_times->page_ns : nullptr);
  // The product is taken in 64 bits so that large sides cannot overflow, and the limit is
  // inclusive: 4000 × 3000 is exactly 12,000,000 and is still adjusted.
  const bool adjust = static_cast<int64_t>(img.width) * img.height <= kMaxAdjustedPixels;
  std::optional<RGBAImage> adjusted = adjust ? stretchContrast(img) : std::nullopt;
  // Points at whichever picture is current. After levelling it must be set again, because without
  // a stretch it still points at the caller's image.
  const RGBAImage* page = adjusted ? &*adjusted : &img;
  // estimateSkew answers exactly 0 for a picture to be left alone, so the comparison needs no
  // tolerance. The skew is measured on the stretched picture when there is one. The log shows the
  // turn, not the slant: a slant of 2 is logged as -2.00.
  if (const double skew = adjust ? estimateSkew(*page) : 0.0; skew != 0) {
    adjusted = levelImage(*page, skew);
    page = &*adjusted;
    log.Infof("[OCR] Picture turned by {:.2f} degrees to level its lines", -skew);
  }
  const RGBAImage& work = *page;
  page_time.Stop();
  auto boxes = detect(m, work);
  if (!boxes) return Fail(Error::WithCause(fmt::format("文字检测失败: {}", boxes.error()), boxes.error()));
  log.Infof("[OCR] Detected {} text boxes in {}", boxes->size(),
            format::FormatDuration(std::chrono::duration_cast<Duration>(std::chrono::steady_clock::now() - start)));
  // Uses the same `work` picture as detection, since the boxes are in its coordinates and would
  // miss the text in the unturned original. Result i belongs to box i.
  std::vector<Result<std::string>> read = TRY(recognizeBoxes(ctx, m, work, *boxes));
  std::vector<std::string> texts;
  for (size_t i = 0; i < boxes->size(); ++i) {
    const TextBox& b = (*boxes)[i];
    if (!read[i]) {
      log.Warnf("[OCR] rec crop #{} failed (box {}x{}@{},{}): {}", i, b.W, b.H, b.X, b.Y, read[i].error());
      continue;
    }
    log.Infof("[OCR] rec crop #{} (box {}x{}@{},{}) -> {} chars", i, b.W, b.H, b.X, b.Y, text::RuneCount(*read[i]));
    texts.push_back(std::move(*read[i]));
  }
  return joinLines(texts);
}

Result<std::string> OCRService::recognizeCrop(const Context& ctx, const Loaded& m, const RGBAImage& img,
                                              const TextBox& box) {
  std::vector<Result<std::string>> read = TRY(recognizeBoxes(ctx, m, img, std::vector<TextBox>{box}));
  // One box in gives exactly one result out, so front() exists whenever the call succeeded.
  return std::move(read.front());
}

namespace {

// Runs fn(0) … fn(n − 1) on the calling thread and up to `workers` − 1 helpers, each index once.
// Where no helper thread can be started the calling thread does the rest.
void forEachIndex(size_t n, int workers, const std::function<void(size_t)>& fn) {
  std::atomic<size_t> next{0};
  auto drain = [&] {
    // The shared counter hands each index to one thread, and a thread that finishes early simply
    // takes the next. Counting past n is harmless, as each thread stops at its first index out of
    // range.
    for (size_t i = next.fetch_add(1); i < n; i = next.fetch_add(1)) fn(i);
  };
  std::vector<std::thread> helpers;
  // The caller is one of the workers: 3 lines with 4 workers give 3 threads, of which 2 are
  // helpers. A worker count of 0 or less is treated as 1.
  const size_t wanted = std::min(n, static_cast<size_t>(std::max(workers, 1)));
  for (size_t k = 1; k < wanted; ++k) {
    try {
      helpers.emplace_back(drain);
    } catch (const std::system_error&) {
      break;
    }
  }
  drain();
  for (auto& t : helpers) t.join();
}

}  // namespace

Result<std::vector<Result<std::string>>> OCRService::recognizeBoxes(const Context& ctx, const Loaded& m,
                                                                    const RGBAImage& img,
                                                                    const std::vector<TextBox>& boxes) {
  auto& log = rt_->logger();
  OCRStageTimes* st = options_.stage_times;
  // Every line of every box, in reading order; a box of fewer than two lines is one line.
  struct Line {
    size_t box;
    int top, bottom;
    Result<std::string> text = std::string();
  };
  std::vector<Line> lines;
  // 0 marks a box read as a single line; otherwise the value is the number of its entries in
  // `lines`, at least 2. The reassembly below relies on this to know how many entries to take.
  std::vector<size_t> split_into(boxes.size(), 0);
  {
    StageTimer split(st ? &st->line_split_ns : nullptr);
    for (size_t i = 0; i < boxes.size(); ++i) {
      const TextBox& b = boxes[i];
      const std::vector<LineRange> ranges = splitTextLines(copySubRGBA(img, Rect{b.X, b.Y, b.W, b.H}));
      if (ranges.size() < 2) {
        lines.push_back(Line{i, 0, b.H});
        continue;
      }
      split_into[i] = ranges.size();
      for (auto [a, e] : ranges) lines.push_back(Line{i, a, e});
    }
  }
  // Lines are read side by side, the widest first, so that a long line started last does not keep
  // the others waiting; each model run is the same whichever thread makes it, so the texts are those
  // of reading the lines one after another.
  std::vector<size_t> order(lines.size());
  for (size_t i = 0; i < order.size(); ++i) order[i] = i;
  std::stable_sort(order.begin(), order.end(), [&](size_t x, size_t y) {
    const TextBox& bx = boxes[lines[x].box];
    const TextBox& by = boxes[lines[y].box];
    // Compares width to height without dividing, since strips are scaled to one height and the
    // ratio sets the model's work. A 600 × 30 line (ratio 20) goes before an 800 × 80 one (ratio
    // 10): 600 · 80 = 48,000 exceeds 800 · 30 = 24,000.
    return static_cast<int64_t>(bx.W) * (lines[y].bottom - lines[y].top) >
           static_cast<int64_t>(by.W) * (lines[x].bottom - lines[x].top);
  });
  StageTimer wall(st ? &st->lines_wall_ns : nullptr);
  // Each thread writes only the text of its own line, and `lines` no longer grows, so no lock is
  // needed. All helpers are joined before the texts are read.
  forEachIndex(order.size(), options_.line_workers, [&](size_t k) {
    Line& l = lines[order[k]];
    // Once the context has ended, the remaining lines fail at once without a model run, so the
    // workers drain the list quickly.
    if (auto err = ctx.Err(); !err) {
      l.text = Fail(err.error());
      return;
    }
    const TextBox& b = boxes[l.box];
    // An exception must not leave a helper thread (that would end the process): it fails the line.
    try {
      // The line's range counts from the top of its box, so the box's Y is added to reach the
      // picture: a box at Y 100 with a line from 20 to 45 crops 25 rows from 120.
      l.text = recognizeLine(ctx, m, copySubRGBA(img, Rect{b.X, b.Y + l.top, b.W, l.bottom - l.top}));
    } catch (const std::exception& e) {
      l.text = Fail(std::string(e.what()));
    }
  });
  wall.Stop();
  TRY(ctx.Err());

  std::vector<Result<std::string>> out;
  out.reserve(boxes.size());
  // Walks `lines` in the order they were built, not the order they were read. With split_into of
  // 0, 3, 0 the boxes take entry 0, entries 1 to 3, and entry 4.
  size_t next = 0;
  for (size_t i = 0; i < boxes.size(); ++i) {
    if (split_into[i] == 0) {
      // An unsplit box passes its line's failure on as its own. A split box below succeeds even
      // when lines fail, with the texts that were read.
      out.push_back(std::move(lines[next++].text));
      continue;
    }
    std::vector<std::string> texts;
    for (size_t k = 0; k < split_into[i]; ++k) {
      Line& l = lines[next++];
      if (!l.text) {
        log.Warnf("[OCR] rec line y={}..{} failed: {}", l.top, l.bottom, l.text.error());
        continue;
      }
      texts.push_back(std::move(*l.text));
    }
    log.Infof("[OCR] crop {}x{} split into {} line(s)", boxes[i].W, boxes[i].H, split_into[i]);
    out.push_back(joinLines(texts));
  }
  return out;
}

Result<std::string> OCRService::recognizeLine(const Context& ctx, const Loaded& m, const RGBAImage& line) {
  auto& log = rt_->logger();
  const int w = line.width, h = line.height;
  if (w <= 0 || h <= 0) return Failf("空文本条 {}x{}", w, h);
  if (isNearFlat(line, 16)) return std::string();
  const int natural = lineNaturalWidth(w, h);
  // Only a line whose width at the model's height exceeds the limit is cut. If the cutting yields
  // a single piece, the line falls through and is read whole.
  if (natural > kMaxLineNaturalWidth) {
    OCRStageTimes* st = options_.stage_times;
    StageTimer split(st ? &st->line_split_ns : nullptr);
    const std::vector<ColumnRun> gaps = wordGaps(line);
    std::vector<int> starts;
    std::vector<RGBAImage> segs = splitLineSegments(line, natural, &gaps, &starts);
    split.Stop();
    if (segs.size() > 1) {
      log.Infof("[OCR] long line {}x{} (naturalW={}) split into {} segment(s)", w, h, natural, segs.size());
      std::vector<std::string> texts;
      for (size_t i = 0; i < segs.size(); ++i) {
        TRY(ctx.Err());
        auto t = recognizeStrip(ctx, m, segs[i]);
        if (!t) {
          log.Warnf("[OCR] rec segment {}/{} failed: {}", i + 1, segs.size(), t.error());
          // An empty text holds the place of the failed segment. Leaving it out would shift the
          // later texts against `spaced`, and blanks would be decided by the wrong cuts.
          texts.emplace_back();
          continue;
        }
        texts.push_back(std::move(*t));
      }
      std::vector<bool> spaced(segs.size(), false);
      // Entry i describes the cut before segment i, true when it fell into a gap between words.
      // Entry 0 stays false because nothing precedes the first segment.
      for (size_t i = 1; i < segs.size() && i < starts.size(); ++i) spaced[i] = inGap(gaps, starts[i]);
      return joinSegmentsAtCuts(texts, spaced);
    }
  }
  return recognizeStrip(ctx, m, line);
}

Result<std::string> OCRService::recognizeStrip(const Context& ctx, const Loaded& m, const RGBAImage& strip) {
  auto& log = rt_->logger();
  const int w = strip.width, h = strip.height;
  if (w <= 0 || h <= 0) return Failf("空文本条 {}x{}", w, h);
  // Attempts are tried in order until one reads something. An empty text moves on to the next
  // attempt, whereas a failed model run ends the strip with its error.
  const std::vector<Attempt> plan = planAttempts(w, h, bgLuma(strip));
  StripDiagnostics last;
  for (size_t i = 0; i < plan.size(); ++i) {
    const Attempt& a = plan[i];
    TRY(ctx.Err());
    auto r = TRY(runRec(m, a.invert ? invertRGBA(strip) : strip, a.w));
    if (!r.first.empty()) {
      if (i > 0) log.Infof("[OCR] rec retry #{} hit (invert={} width={}): strip {}x{}", i, a.invert, a.w, w, h);
      return std::move(r.first);
    }
    // Only the final attempt's diagnostics survive, and they serve the log line alone; a strip
    // that no attempt could read is an empty text and not a failure.
    last = r.second;
  }
  auto [debug, line] = emptyStripLog(last, static_cast<int>(plan.size()), w, h);
  if (debug) log.Debug(line);
  else log.Warn(line);
  return std::string();
}

Result<std::pair<std::string, StripDiagnostics>> OCRService::runRec(const Loaded& m, const RGBAImage& strip,
                                                                    int width) {
  OCRStageTimes* st = options_.stage_times;
  StageTimer prep(st ? &st->resize_normalise_ns : nullptr);
  const RGBAImage scaled = scaleImage(strip, width, kRecHeight);
  std::vector<float> input = recNormalize(scaled);
  prep.Stop();
  // The buffer must be sized before the run, so the declared shape is made concrete for this width
  // and dictionary size. A dimension of 0 makes the product 0 and is refused below.
  const std::vector<int64_t> shape = recOutputShape(m.rec_out_shape, width, m.dict.size());
  int64_t count = 1;
  for (int64_t d : shape) count *= d;
  if (count <= 0) return Failf("识别模型输出形状无效: {}", dimsText(shape));
  std::vector<float> out(static_cast<size_t>(count));
  const int64_t in_shape[] = {1, 3, kRecHeight, width};
  StageTimer run(st ? &st->recognition_ns : nullptr);
  TRY(m.rec->Run(input, in_shape, out, shape));
  run.Stop();
  if (st) st->recognition_runs.fetch_add(1);
  StageTimer ctc(st ? &st->ctc_ns : nullptr);
  std::vector<CTCPiece> pieces;
  auto decoded = ctcDecode(out, static_cast<int>(shape[1]), static_cast<int>(shape[2]), m.dict, &pieces);
  decoded.second.recW = width;
  // An empty text skips the corrections, so it stays empty and recognizeStrip goes on to its next
  // attempt.
  if (!decoded.first.empty()) {
    // Measured on the scaled strip, so the ink columns and the model's time steps refer to the
    // same width.
    const InkColumns ink = inkColumns(scaled);
    const int steps = static_cast<int>(shape[1]);
    decoded.first = withRepeatedLetters(decoded.first, pieces, steps, width, ink);
    decoded.first = withWordSpaces(decoded.first, pieces, steps, width, ink);
  }
  return decoded;
}

}  // namespace pelora::documents
