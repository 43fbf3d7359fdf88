// The clipboard tool's capture against a real X server (the registered test runs this program under
// xvfb-run) with xclip as the other program: texts and pictures become entries, a secret does not,
// this program's own selection is served to others and not recorded again.
#include "tool_runtime/clipboard_capture.h"

#include <gtk/gtk.h>

#include <atomic>
#include <chrono>
#include <cstdlib>
#include <filesystem>
#include <thread>

#include <gtest/gtest.h>

#include "foundation/log/logger.h"
#include "platform/clipboard.h"
#include "support/temp_dir.h"
#include "tool_runtime/history_store.h"

namespace pelora::tool_runtime {
namespace {

namespace fs = std::filesystem;
using testing::ReadFile;
using testing::TempDir;

// Runs the GTK loop until `done` holds; gives up after a generous real-time guard so that a broken
// X server fails the test instead of hanging it.
template <class Pred>
bool pumpUntil(Pred done) {
  const auto guard = std::chrono::steady_clock::now() + std::chrono::seconds(20);
  while (!done()) {
    if (std::chrono::steady_clock::now() > guard) return false;
    while (g_main_context_iteration(nullptr, FALSE)) {
    }
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  return true;
}

// Runs a shell command on a thread while the GTK loop keeps serving the selection.
int runWhilePumping(const std::string& cmd) {
  std::atomic<bool> finished{false};
  int rc = -1;
  std::thread t([&] {
    rc = std::system(cmd.c_str());
    finished = true;
  });
  pumpUntil([&] { return finished.load(); });
  t.join();
  return rc;
}

TEST(ClipboardCaptureTest, XclipCopiesBecomeEntriesSecretsDoNot) {
  if (!std::getenv("DISPLAY")) GTEST_SKIP() << "no display (the registered test runs this program under xvfb-run)";
  if (std::system("command -v xclip >/dev/null") != 0) GTEST_SKIP() << "xclip missing";
  ASSERT_TRUE(gtk_init_check(nullptr, nullptr));
  TempDir dir, logs;
  auto logger = foundation::Logger::NewLoggerWithDir(logs.str());
  auto store = std::move(*HistoryStore::Open((dir / "runtime_cache").string(), {nullptr, logger}));
  ClipboardCapture capture(*store);
  int reports = 0;
  auto clip = platform::Clipboard::Watch([&](platform::ClipboardContent c) {
    ++reports;
    auto id = capture.Record(c);
    EXPECT_TRUE(id) << id.error().Text();
  });
  ASSERT_TRUE(clip) << clip.error().Text();
  auto count = [&](const std::string& kind) { return store->List(kind, "", 1000)->size(); };

  ASSERT_EQ(runWhilePumping("printf 'hello clip' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(pumpUntil([&] { return count("text") == 1; }));
  EXPECT_EQ(store->List("text", "", 10)->at(0).content, "hello clip");

  // A picture copied twice: one entry, one file named by its digest.
  const fs::path png = dir / "pic.png";
  GdkPixbuf* pix = gdk_pixbuf_new(GDK_COLORSPACE_RGB, FALSE, 8, 4, 4);
  gdk_pixbuf_fill(pix, 0x3366ccff);
  ASSERT_TRUE(gdk_pixbuf_save(pix, png.c_str(), "png", nullptr, nullptr));
  g_object_unref(pix);
  const std::string copy_png = "xclip -selection clipboard -t image/png -i " + png.string();
  ASSERT_EQ(runWhilePumping(copy_png), 0);
  ASSERT_TRUE(pumpUntil([&] { return count("image") == 1; }));
  ASSERT_EQ(runWhilePumping("printf 'between' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(pumpUntil([&] { return count("text") == 2; }));
  const int before = reports;
  ASSERT_EQ(runWhilePumping(copy_png), 0);
  ASSERT_TRUE(pumpUntil([&] { return reports == before + 1; }));
  EXPECT_EQ(count("image"), 1u);
  auto image = store->List("image", "", 10)->at(0);
  EXPECT_EQ(ReadFile(image.content), ReadFile(png));
  EXPECT_EQ(fs::path(image.content).filename().string(), image.meta["hash"] + ".png");
  EXPECT_EQ(fs::status(image.content).permissions() & fs::perms::all, fs::perms::owner_read | fs::perms::owner_write);

  // A copy that carries the password-manager hint is not recorded; the copy after it is.
  ASSERT_EQ(runWhilePumping("printf 'secret' | xclip -selection clipboard -t x-kde-passwordManagerHint -i"), 0);
  ASSERT_EQ(runWhilePumping("printf 'after the secret' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(pumpUntil([&] { return count("text") == 3; }));
  EXPECT_EQ(store->List("", "secret", 10)->size(), 1u);  // only "after the secret"

  // This program's own selection is served to xclip and not recorded again.
  (*clip)->SetText("back to you");
  const fs::path out = dir / "out.txt";
  ASSERT_EQ(runWhilePumping("xclip -selection clipboard -o > " + out.string()), 0);
  EXPECT_EQ(ReadFile(out), "back to you");
  ASSERT_EQ(runWhilePumping("printf 'last' | xclip -selection clipboard -i"), 0);
  ASSERT_TRUE(pumpUntil([&] { return count("text") == 4; }));
  EXPECT_TRUE(store->List("", "back to you", 10)->empty());

  clip->reset();
  logger->Close();
  std::string log;
  for (const auto& e : fs::directory_iterator(logs.path())) log += ReadFile(e.path());
  for (const char* s : {"hello clip", "between", "after the secret", "back to you"}) {
    EXPECT_EQ(log.find(s), std::string::npos) << s;
  }
}

}  // namespace
}  // namespace pelora::tool_runtime
