// The engine over the real PP-OCRv4 models: recognition accuracy on rendered pictures, the model
// files and the engine setting, ONNX Runtime's location, bad pictures and concurrent callers.
#include <atomic>
#include <chrono>
#include <cstdlib>
#include <thread>
#include <vector>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "documents/ocr/ocr_service.h"
#include "runtime/text.h"
#include "ocr_test_support.h"

namespace pelora::documents {
namespace {

using namespace ocrtest;

// Characters without white space: the models' spaces between words carry no meaning here.
std::u32string letters(const std::string& s) {
  // Decoding to code points first makes a Chinese character count as one edit rather than as its
  // three UTF-8 bytes, so Chinese and Latin errors weigh the same in the accuracy figures.
  std::u32string out;
  for (char32_t c : text::DecodeUtf8(s))
    if (!text::IsSpace(c)) out += c;
  return out;
}

// Levenshtein distance: the fewest insertions, deletions and substitutions that turn a into b.
// Only two rows of the table are kept, so memory grows with b alone. "abc" against "abd" gives 1,
// and an empty a gives b.size().
size_t editDistance(const std::u32string& a, const std::u32string& b) {
  std::vector<size_t> prev(b.size() + 1), cur(b.size() + 1);
  // Row 0: an empty prefix of a needs j insertions to become the first j characters of b.
  for (size_t j = 0; j <= b.size(); ++j) prev[j] = j;
  for (size_t i = 1; i <= a.size(); ++i) {
    // Column 0: i deletions turn the first i characters of a into nothing.
    cur[0] = i;
    // The three candidates are a deletion, an insertion, and a match or substitution on the
    // diagonal, which costs nothing when the characters are equal.
    for (size_t j = 1; j <= b.size(); ++j)
      cur[j] = std::min({prev[j] + 1, cur[j - 1] + 1, prev[j - 1] + (a[i - 1] == b[j - 1] ? 0 : 1)});
    // The finished row moves to prev, and the stale one in cur is overwritten in the next round.
    // That is why the result is read from prev, also when a is empty and the loop never runs.
    std::swap(prev, cur);
  }
  return prev[b.size()];
}

// Accuracy is pooled over the characters of all seven pictures instead of averaged per picture. A
// long text such as "screen" therefore weighs more than a one-line picture, and one poor short
// picture need not fail the test. The printed lines show which picture lost characters.
TEST(OCREngine, ReadsRenderedPicturesAccurately) {
  Root root;
  auto engine = root.engine();
  size_t total = 0, errors = 0;
  for (const char* name :
       {"light_chinese", "dark_latin", "mixed_line", "long_line", "paragraph", "tight_lines", "screen"}) {
    // The expected text is the .txt file that render_fixtures.cpp writes beside the picture of the
    // same name, so both must come from the same run.
    const std::string want = readText(fixture(std::string(name) + ".txt"));
    auto got = engine->RecognizeImageLocal(fixture(std::string(name) + ".png"));
    ASSERT_TRUE(got) << name << ": " << got.error().Text();
    const auto w = letters(want), g = letters(*got);
    const size_t d = editDistance(w, g);
    total += w.size();
    errors += d;
    std::printf("%-14s accuracy %.3f  got %s\n", name, 1.0 - static_cast<double>(d) / w.size(), got->c_str());
  }
  // Five wrong characters in a hundred give exactly 0.95, which still passes.
  const double accuracy = 1.0 - static_cast<double>(errors) / total;
  std::printf("overall accuracy %.3f over %zu characters\n", accuracy, total);
  EXPECT_GE(accuracy, 0.95);
}

TEST(OCREngine, MultiLineImageGivesSeveralBoxes) {
  Root root;
  auto engine = root.engine();
  // detect is called directly here instead of through RecognizeImageLocal, so the engine is made
  // ready by hand first.
  ASSERT_TRUE(engine->ensureReady());
  auto img = DecodePNGFile(fixture("paragraph.png"));
  ASSERT_TRUE(img);
  auto boxes = engine->detect(*img);
  ASSERT_TRUE(boxes);
  // An ASSERT, since the position checks below make sense only for one box per line.
  ASSERT_EQ(boxes->size(), 4u);
  // The lines of this picture are drawn with baselines 70 pixels apart (50, 120, 190, 260).
  // Requiring more than 40 proves top-to-bottom order and still lets the box edges shift by some
  // pixels.
  for (size_t i = 1; i < boxes->size(); ++i) EXPECT_GT((*boxes)[i].Y, (*boxes)[i - 1].Y + 40);
}

TEST(OCREngine, BoxHoldingSeveralLinesIsReadLineByLine) {
  Root root;
  auto engine = root.engine();
  ASSERT_TRUE(engine->ensureReady());
  // The picture is 520 × 124, so the box below measures 504 × 116 and covers the baselines at 38,
  // 72 and 106. With 30-pixel type only 34 pixels apart, the lines leave hardly any gap.
  auto img = DecodePNGFile(fixture("tight_lines.png"));
  ASSERT_TRUE(img);
  // One box over all three lines, as detection gives for lines that nearly touch.
  auto got = engine->recognizeCrop(*img, TextBox{8, 4, img->width - 16, img->height - 8});
  ASSERT_TRUE(got) << got.error().Text();
  const auto want = letters(readText(fixture("tight_lines.txt")));
  // The expected text has 34 characters without spaces, and 34 / 20 is 1 in integer division, so a
  // single wrong character is tolerated.
  EXPECT_LE(editDistance(letters(*got), want), want.size() / 20) << *got;
  // Three lines joined by line feeds, with none after the last.
  EXPECT_EQ(countOf(*got, "\n"), 2u);
  // The log line proves that the box went through the splitting step, which the text alone would
  // not show.
  EXPECT_NE(root.log().find("split into 3 line(s)"), std::string::npos);
}

// ---- Setting and files ----

TEST(OCREngine, EngineSettingChoosesTheTier) {
  struct Case {
    const char* shared;  // nullptr: no shared file
    const char* legacy;  // nullptr: no legacy file
    const char* tier;
  };
  // The shared file is asked first. When it is missing, blank or not JSON, the legacy file
  // decides, and without either the tier is "mobile". Values are trimmed and lower-cased, so "
  // Server " selects "server", while an unknown name ends at "mobile".
  const Case cases[] = {
      {R"({"engine": " Server "})", nullptr, "server"},
      {R"({"engine": "cloud"})", nullptr, "mobile"},  // cloud runs the mobile models locally
      {R"({"engine": "weird"})", nullptr, "mobile"},
      {nullptr, nullptr, "mobile"},
      {R"({"engine": ""})", R"({"engine": "server"})", "server"},  // blank counts as missing
      {"not json", R"({"engine": "SERVER"})", "server"},
  };
  for (const Case& c : cases) {
    // A new Root for each case keeps the setting files of one case from deciding the next.
    Root root(false);
    if (c.shared) testing::WriteFile(root.sharedSetting(), c.shared);
    if (c.legacy) testing::WriteFile(root.legacySetting(), c.legacy);
    EXPECT_EQ(root.engine()->currentTier(), c.tier)
        << (c.shared ? c.shared : "-") << " / " << (c.legacy ? c.legacy : "-");
  }
}

TEST(OCREngine, LegacySettingIsCopiedToTheSharedFile) {
  Root root(false);
  testing::WriteFile(root.legacySetting(), R"({"engine":"server"})");
  // Checked before the load, so that the shared file found afterwards can only come from
  // LoadOCREngine.
  EXPECT_FALSE(fs::exists(root.sharedSetting()));
  EXPECT_EQ(LoadOCREngine(*root.runtime()), "server");
  // Reading has a side effect: the value is written out anew as indented JSON, not copied byte for
  // byte, since the legacy file above has no spaces.
  EXPECT_EQ(readText(root.sharedSetting()), "{\n  \"engine\": \"server\"\n}");
  EXPECT_TRUE(EngineExplicitlySet(*root.runtime()));
  // The shared file wins from now on.
  testing::WriteFile(root.legacySetting(), R"({"engine":"mobile"})");
  EXPECT_EQ(LoadOCREngine(*root.runtime()), "server");
}

TEST(OCREngine, SaveFallsBackToTheLegacyFileWhenTheSharedFolderCannotBeMade) {
  Root root(false);
  // A file where the shared folder should be.
  testing::WriteFile(root.path() / "data/ocr_models", "x");
  ASSERT_TRUE(SaveOCREngine(*root.runtime(), "Cloud"));
  // The name is lower-cased but kept as "cloud". Mapping it to the mobile models happens when the
  // tier is worked out, not when the setting is saved.
  EXPECT_EQ(readText(root.legacySetting()), "{\n  \"engine\": \"cloud\"\n}");
  EXPECT_FALSE(EngineExplicitlySet(*Root(false).runtime()));
}

TEST(OCREngine, LegacyModelsAreCopiedOnceAndRemoved) {
  Root root(false);
  // Only the legacy folder receives models here, so recognition can succeed only after they have
  // been moved to the shared one.
  copyModels(root.legacyTier("mobile"));
  auto engine = root.engine();
  // Nothing asks for the migration explicitly; the first recognition triggers it.
  auto got = engine->RecognizeImageLocal(fixture("light_chinese.png"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "我来到北京清华大学");
  for (const char* f : {"det.onnx", "rec.onnx", "ppocr_keys_v1.txt"}) {
    // Each file must exist in the new place and be gone from the old one, which together make the
    // copy a move.
    EXPECT_TRUE(fs::is_regular_file(root.sharedTier("mobile") / f)) << f;
    EXPECT_FALSE(fs::exists(root.legacyTier("mobile") / f)) << f;
  }
  EXPECT_EQ(countOf(root.log(), "[OCR] Models migrated to shared dir: "), 1u);
  // Equal sizes show that the large model arrived whole and was not cut short.
  EXPECT_EQ(fs::file_size(root.sharedTier("mobile") / "rec.onnx"),
            fs::file_size(fs::path(PELORA_OCR_MODELS) / "ch_PP-OCRv4_rec_infer.onnx"));
}

TEST(OCREngine, LegacyCopyFailingMidwayLeavesNothingUnderTheFinalName) {
  Root root(false);
  copyModels(root.legacyTier("mobile"));
  // A character list that opens but cannot be read: the copy fails after its target was created.
  fs::remove(root.legacyTier("mobile") / "ppocr_keys_v1.txt");
  // Opening /proc/self/mem succeeds, but reading it from offset 0 fails because no memory is
  // mapped there. The error therefore comes in the middle of the copy rather than at the open.
  fs::create_symlink("/proc/self/mem", root.legacyTier("mobile") / "ppocr_keys_v1.txt");
  auto engine = root.engine();
  EXPECT_FALSE(engine->ensureReady());
  EXPECT_FALSE(fs::exists(root.sharedTier("mobile") / "ppocr_keys_v1.txt"));
  // Models copied before the failure may stay, as they are complete. A partial or temporary file
  // would show up here by its different extension.
  for (const auto& e : fs::directory_iterator(root.sharedTier("mobile")))
    EXPECT_EQ(e.path().extension(), ".onnx") << e.path();  // no temporary file left behind
  EXPECT_TRUE(fs::exists(root.legacyTier("mobile") / "det.onnx"));  // legacy files stay
  EXPECT_EQ(countOf(root.log(), "[OCR] Migrate ppocr_keys_v1.txt failed: read "), 1u);
  // The second call fails as well, but the count below stays at one, so the failed migration is
  // remembered by the engine.
  EXPECT_FALSE(engine->ensureReady());
  EXPECT_EQ(countOf(root.log(), "[OCR] Migrate "), 1u);  // the same engine does not try again
}

TEST(OCREngine, MissingRecognitionModelIsReported) {
  Root root;
  // Now neither folder is complete: the shared one lacks rec.onnx, and the legacy one loses the
  // same file below.
  fs::remove(root.sharedTier("mobile") / "rec.onnx");
  copyModels(root.legacyTier("mobile"));
  fs::remove(root.legacyTier("mobile") / "rec.onnx");  // an incomplete legacy folder is not copied
  auto got = root.engine()->RecognizeImageLocal(fixture("light_chinese.png"));
  ASSERT_FALSE(got);
  EXPECT_EQ(got.error().Text(), "OCR 模型未就绪，请先在插件内下载或手动导入模型");
  // The legacy files that do exist must stay, since they are removed only after a full migration.
  EXPECT_TRUE(fs::exists(root.legacyTier("mobile") / "det.onnx"));
}

TEST(OCREngine, CharacterListLines) {
  testing::TempDir dir;
  // Traced line by line: "a" is kept, the empty line is dropped, a line holding one space is kept
  // as the entry " ", "b" is kept, the next empty line is dropped, and "c" counts although no line
  // end follows it. Carriage returns are stripped, but spaces are not.
  testing::WriteFile(dir / "crlf.txt", "a\r\n\r\n \r\nb\n\nc");
  auto dict = OCRService::loadDict((dir / "crlf.txt").string());
  ASSERT_TRUE(dict);
  EXPECT_EQ(*dict, (std::vector<std::string>{"a", " ", "b", "c"}));

  Root root;
  // A list of nothing but line ends leaves no entry, and that has to fail the loading instead of
  // giving an engine without characters.
  testing::WriteFile(root.sharedTier("mobile") / "ppocr_keys_v1.txt", "\n\r\n\n");
  auto st = root.engine()->ensureReady();
  ASSERT_FALSE(st);
  EXPECT_EQ(st.error().Text(), "加载字典失败: 字典为空");
}

TEST(OCREngine, OnnxRuntimeLocation) {
  // Taken before the variable is set, as the baseline: an unusable ONNXRUNTIME_DLL must lead back
  // to this same path.
  const std::string beside = OCRService::findOnnxRuntimeDLL();
  EXPECT_TRUE(text::HasSuffix(beside, "/libonnxruntime.so")) << beside;
  EXPECT_TRUE(fs::is_regular_file(beside));

  ::setenv("ONNXRUNTIME_DLL", "/nonexistent/libonnxruntime.so", 1);
  // The variable names a file that does not exist, so it is passed over without an error.
  EXPECT_EQ(OCRService::findOnnxRuntimeDLL(), beside);
  testing::TempDir dir;
  ::setenv("ONNXRUNTIME_DLL", dir.str().c_str(), 1);  // a folder is not a library
  EXPECT_EQ(OCRService::findOnnxRuntimeDLL(), beside);
  ::unsetenv("ONNXRUNTIME_DLL");
}

// One engine goes through two failures and then a success, which shows that a failed start is not
// remembered and that the variable is looked up again on each attempt.
TEST(OCREngine, LibraryThatIsNotOnnxRuntimeFailsAndTheNextCallRetries) {
  Root root;
  testing::TempDir dir;
  const std::string fake = (dir / "libonnxruntime.so").string();
  testing::WriteFile(fake, "not a shared library");
  auto engine = root.engine();
  ::setenv("ONNXRUNTIME_DLL", fake.c_str(), 1);
  auto st = engine->ensureReady();
  ASSERT_FALSE(st);
  // Only the beginning is compared, because the system loader's own message follows it.
  EXPECT_TRUE(text::HasPrefix(st.error().Text(), fmt::format("初始化 ONNX 运行时失败 (DLL: {}): ", fake)))
      << st.error().Text();
  // A real library without ONNX Runtime's entry point.
  ::setenv("ONNXRUNTIME_DLL", "/lib/x86_64-linux-gnu/libz.so.1", 1);
  st = engine->ensureReady();
  ASSERT_FALSE(st);
  // This library loads without trouble, so the failure comes one step later, when the entry point
  // is looked up.
  EXPECT_NE(st.error().Text().find("OrtGetApiBase not found"), std::string::npos) << st.error().Text();
  ::unsetenv("ONNXRUNTIME_DLL");
  // With the variable removed, the same engine finds the usual library and reads normally.
  auto got = engine->RecognizeImageLocal(fixture("light_chinese.png"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "我来到北京清华大学");
}

TEST(OCREngine, LoadedSessionsOutliveATierChange) {
  Root root;
  auto engine = root.engine();
  // Loads the mobile sessions that the following steps depend on.
  ASSERT_TRUE(engine->RecognizeImageLocal(fixture("light_chinese.png")));
  // A tool plugin switches to "server", whose files are present but useless: the loaded mobile
  // sessions go on reading.
  ASSERT_TRUE(SaveOCREngine(*root.runtime(), "server"));
  // Garbage is enough at this point, because with sessions loaded the files of the current tier
  // are only checked for presence and not opened as models.
  testing::WriteFile(root.sharedTier("server") / "det.onnx", "garbage");
  testing::WriteFile(root.sharedTier("server") / "rec.onnx", "garbage");
  testing::WriteFile(root.sharedTier("server") / "ppocr_keys_v1.txt", "a\n");
  auto got = engine->RecognizeImageLocal(fixture("light_chinese.png"));
  ASSERT_TRUE(got) << got.error().Text();
  EXPECT_EQ(*got, "我来到北京清华大学");
  // Without the server files the call fails, though the sessions are loaded.
  fs::remove(root.sharedTier("server") / "rec.onnx");
  got = engine->RecognizeImageLocal(fixture("light_chinese.png"));
  ASSERT_FALSE(got);
  // The presence check runs on each call, before the loaded sessions are used.
  EXPECT_EQ(got.error().Text(), kOCRModelsNotReady);
  // Closing the sessions makes the next call load the current tier, whose model is unreadable.
  testing::WriteFile(root.sharedTier("server") / "rec.onnx", "garbage");
  engine->closeSessions();
  got = engine->RecognizeImageLocal(fixture("light_chinese.png"));
  ASSERT_FALSE(got);
  // The detection model is the first to be parsed, so its error is reported although both models
  // are garbage.
  EXPECT_TRUE(text::HasPrefix(got.error().Text(), "解析检测模型输入输出失败: ")) << got.error().Text();
}

// ---- Bad pictures ----

// A PNG header (signature and IHDR with a correct CRC) declaring w × h, with no pixel data.
std::string pngHeader(uint32_t w, uint32_t h) {
  // PNG stores integers with the highest byte first: 13 becomes 00 00 00 0D.
  auto be = [](std::string& s, uint32_t v) {
    for (int k = 3; k >= 0; --k) s += static_cast<char>((v >> (8 * k)) & 0xFF);
  };
  // The CRC of a PNG chunk covers its type and data but not its length, so the type starts this
  // buffer and the length is added later.
  std::string chunk = "IHDR";
  be(chunk, w);
  be(chunk, h);
  // The explicit length keeps the zero bytes, at which a plain string literal would end.
  chunk += std::string("\x08\x06\x00\x00\x00", 5);
  uint32_t crc = 0xFFFFFFFFu;
  for (unsigned char c : chunk) {
    crc ^= c;
    // One bit of CRC-32 per round. The term 0u - (crc & 1u) is all ones when the low bit is set
    // and zero otherwise, so the polynomial is mixed in without a branch.
    for (int k = 0; k < 8; ++k) crc = (crc >> 1) ^ (0xEDB88320u & (0u - (crc & 1u)));
  }
  std::string out("\x89PNG\r\n\x1a\n", 8);
  be(out, 13);
  out += chunk;
  be(out, crc ^ 0xFFFFFFFFu);
  return out;
}

TEST(OCREngine, BadPictures) {
  Root root;
  testing::TempDir dir;
  const std::string png = readText(fixture("light_chinese.png"));
  // The count of 11 includes the zero byte after JFIF. The content, not the .png name, has to
  // decide the refusal.
  testing::WriteFile(dir / "photo.png", std::string("\xFF\xD8\xFF\xE0\x00\x10JFIF\x00", 11) + std::string(100, '\0'));
  // Half of a real picture keeps a valid signature, so it gets past the first check and fails in
  // the decoder, whose wording the table leaves open.
  testing::WriteFile(dir / "truncated.png", png.substr(0, png.size() / 2));
  testing::WriteFile(dir / "empty.png", "");
  // 100000 × 100000 is 10,000,000,000 pixels, far above the limit of 64,000,000. The refusal has
  // to come from the header alone, before memory for the pixels is reserved.
  testing::WriteFile(dir / "huge.png", pngHeader(100000, 100000) + std::string(64, '\0'));
  fs::create_directories(dir / "folder.png");
  const std::string decode = "图片解码失败（仅支持 PNG）: ";
  struct Case {
    std::string file, error;
  };
  // The errors are compared as prefixes. A folder can be opened but not read, so it carries the
  // decode prefix, while a missing file already fails at the open and does not.
  const Case cases[] = {
      {"photo.png", decode + "not a PNG file"},
      {"truncated.png", decode},
      {"empty.png", decode + "not a PNG file"},
      {"huge.png", decode + "PNG declares 100000x100000 pixels, more than 64000000"},
      {"folder.png", decode + "read " + (dir / "folder.png").string() + ": Is a directory"},
      {"missing.png", "open " + (dir / "missing.png").string() + ": No such file or directory"},
  };
  auto engine = root.engine();
  for (const Case& c : cases) {
    auto got = engine->RecognizeImageLocal((dir / c.file).string());
    ASSERT_FALSE(got) << c.file;
    EXPECT_TRUE(text::HasPrefix(got.error().Text(), c.error)) << c.file << ": " << got.error().Text();
  }
  // A PNG named .jpg is read: the name does not matter.
  testing::WriteFile(dir / "named.jpg", png);
  auto got = engine->RecognizeImageLocal((dir / "named.jpg").string());
  ASSERT_TRUE(got);
  EXPECT_EQ(*got, "我来到北京清华大学");
}

TEST(OCREngine, FlatAndTinyPicturesGiveNoTextWithoutAModelRun) {
  Root root;
  // Declared before the engine, which gets a pointer to it, so the counters are destroyed after
  // the engine.
  OCRStageTimes times;
  auto engine = root.engine(OCRServiceOptions{2, &times});
  testing::TempDir dir;
  RGBAImage flat = RGBAImage::New(300, 120);
  for (size_t i = 0; i < flat.pix.size(); i += 4) {
    // Grey levels run from 200 to 209 and repeat, so the picture is nearly flat but not uniform.
    // It must still count as empty.
    flat.pix[i] = flat.pix[i + 1] = flat.pix[i + 2] = static_cast<uint8_t>(200 + (i / 4) % 10);
    flat.pix[i + 3] = 255;
  }
  RGBAImage dot = RGBAImage::New(1, 1);
  testing::WriteFile(dir / "flat.png", *EncodePNG(flat));
  testing::WriteFile(dir / "dot.png", *EncodePNG(dot));
  for (const char* f : {"flat.png", "dot.png"}) {
    auto got = engine->RecognizeImageLocal((dir / f).string());
    ASSERT_TRUE(got) << f << ": " << got.error().Text();
    // No text is a success with an empty string, not an error.
    EXPECT_EQ(*got, "") << f;
  }
  // Zero runs prove that both pictures were turned away before the first model, not merely that
  // nothing was recognised.
  EXPECT_EQ(times.detection_runs.load(), 0);
  EXPECT_EQ(times.recognition_runs.load(), 0);
}

// ---- Concurrency ----

TEST(OCREngine, CallersOnAColdEngineLoadItOnce) {
  Root root;
  auto engine = root.engine();
  // All eight slots exist before the threads start. Each thread writes its own slot and the vector
  // never grows, so no lock is needed.
  std::vector<Result<std::string>> results(8, std::string());
  {
    // The vector of jthreads joins its threads when the scope ends, so the results are complete
    // when they are read below.
    std::vector<std::jthread> callers;
    for (int i = 0; i < 8; ++i)
      callers.emplace_back([&, i] { results[i] = engine->RecognizeImageLocal(fixture("mixed_line.png")); });
  }
  // A second engine on the same Root gives the reference text, and it adds the second "Engine
  // ready" line counted at the end.
  auto single = root.engine()->RecognizeImageLocal(fixture("mixed_line.png"));
  ASSERT_TRUE(single);
  for (const auto& r : results) {
    ASSERT_TRUE(r) << r.error().Text();
    EXPECT_EQ(*r, *single);
  }
  EXPECT_EQ(countOf(root.log(), "[OCR] Engine ready"), 2u);  // this engine once, the single caller's once
}

TEST(OCREngine, ClosingWhileRecognitionsRunFreesNothingInUse) {
  Root root;
  auto engine = root.engine();
  // Counts the callers still at work. Each one lowers it after its three recognitions, which ends
  // the closing loop below.
  std::atomic<int> running{3};
  // One list per caller, so the threads append without sharing a vector.
  std::vector<std::vector<Result<std::string>>> results(3);
  {
    std::vector<std::jthread> callers;
    for (int c = 0; c < 3; ++c)
      callers.emplace_back([&, c] {
        for (int i = 0; i < 3; ++i) results[c].push_back(engine->RecognizeImageLocal(fixture("light_chinese.png")));
        --running;
      });
    // A recognition keeps the sessions it began with: a close only makes the next call load again.
    while (running > 0) {
      // Closing every 20 ms is meant to hit recognitions at different stages, including one that
      // is just loading its sessions again.
      engine->closeSessions();
      std::this_thread::sleep_for(std::chrono::milliseconds(20));
    }
  }
  for (const auto& per : results)
    for (const auto& r : per) {
      ASSERT_TRUE(r) << r.error().Text();
      EXPECT_EQ(*r, "我来到北京清华大学");
    }
}

}  // namespace
}  // namespace pelora::documents
