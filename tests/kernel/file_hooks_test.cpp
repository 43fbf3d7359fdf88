// The plugin half of the live file hooks against the scripted plugin host: which hooks each change
// sends, their bodies byte for byte, the text content limit, the newest operation per path, the
// bounded queue, and the answers read back.
#include "kernel/file_hooks.h"

#include <filesystem>
#include <fstream>
#include <map>
#include <mutex>

#include <gtest/gtest.h>

#include "support/eventually.h"
#include "support/fake_plugin_host.h"
#include "support/temp_dir.h"

namespace pelora::kernel {
namespace {

namespace fs = std::filesystem;
using pelora::testing::Eventually;
using pelora::testing::FakePluginHost;

// Binary mode keeps the bytes and the size exact. The temporary stream closes at the end of the
// statement, so the file is complete before a sender reads it.
void Write(const fs::path& p, const std::string& bytes) { std::ofstream(p, std::ios::binary) << bytes; }

// Runs a real FileHookSender against a scripted host that records each hook call. Tests report
// writes and deletes, wait until the sender is idle, then compare the recorded calls or the
// statuses gathered in extract_. Senders are locals of the tests, so they end before the members
// their callback uses.
class FileHooksTest : public ::testing::Test {
 protected:
  void SetUp() override {
    dir_ = tmp_.path() / "files";
    fs::create_directories(dir_);
    for (const char* e : {"vector.sync", "vector.sync_delete", "starcase.ingest", "starcase.remove"})
      host_->Always(e, R"({"status":"ok"})");
  }
  std::unique_ptr<FileHookSender> Sender(FileHookSender::Options o = {}) {
    return std::make_unique<FileHookSender>(
        host_,
        [this](const std::string& path, const std::string& status) {
          // The callback can run outside the test's thread, so extract_ is written, and later
          // read, under mu_.
          std::lock_guard lk(mu_);
          extract_[path] = status;
        },
        nullptr, o);
  }
  std::vector<std::string> Calls() {
    std::vector<std::string> out;
    for (const auto& c : host_->HookCalls()) out.push_back(c.event + " " + c.body);
    return out;
  }
  pelora::testing::TempDir tmp_;
  fs::path dir_;
  std::shared_ptr<FakePluginHost> host_ = std::make_shared<FakePluginHost>();
  std::mutex mu_;
  std::map<std::string, std::string> extract_;
};

TEST_F(FileHooksTest, WritesAndDeletesSendTheirHooksWithExactBodies) {
  // The two sizes straddle the limit of 1 MiB: 1048575 bytes are sent as content, while exactly
  // 1048576 give an empty content with the path still sent.
  const std::string below(1048575, 'a'), at(1048576, 'b');
  Write(dir_ / "below.txt", below);
  Write(dir_ / "at.txt", at);
  Write(dir_ / "bad.txt", std::string("ok\xff<") );
  Write(dir_ / "Photo.JPG", "jpegbytes");
  Write(dir_ / "empty.jpg", "");
  const std::string photo = (dir_ / "Photo.JPG").string();
  // Converts the file clock to whole seconds since the Unix epoch, the form mod_time has in the
  // body.
  const auto mtime = std::chrono::duration_cast<std::chrono::seconds>(
      std::chrono::file_clock::to_sys(fs::last_write_time(photo)).time_since_epoch()).count();
  auto s = Sender();
  for (const char* f : {"below.txt", "at.txt", "bad.txt", "Photo.JPG", "empty.jpg"}) s->Written((dir_ / f).string());
  s->Deleted((dir_ / "gone.bin").string());
  // Six calls are due: three text writes, one photo, and two for the delete. Waiting for at least
  // six lets a surplus call end the wait and fail the size check below.
  ASSERT_TRUE(Eventually([&] { return s->Idle() && host_->HookCalls().size() >= 6; })) << [&] { std::string o; for (auto& c : host_->HookCalls()) o += c.event + " " + c.body.substr(0, 80) + "\n"; return o; }();
  const std::string d = dir_.string();
  const std::vector<std::string> want = {
      "vector.sync {\"content\":\"" + below + "\",\"path\":\"" + d + "/below.txt\"}",
      "vector.sync {\"content\":\"\",\"path\":\"" + d + "/at.txt\"}",
      "vector.sync {\"content\":\"ok\\ufffd\\u003c\",\"path\":\"" + d + "/bad.txt\"}",
      "starcase.ingest {\"files\":[{\"ext\":\".JPG\",\"kind\":\"image\",\"mod_time\":" + std::to_string(mtime) +
          ",\"name\":\"Photo.JPG\",\"path\":\"" + photo + "\",\"size\":9}]}",
      "vector.sync_delete {\"path\":\"" + d + "/gone.bin\"}",
      "starcase.remove {\"paths\":[\"" + d + "/gone.bin\"]}",
  };
  // Photos are no embeddable type: no "vector.sync"; the empty one sends nothing at all. (Compared whole but
  // not printed: the first body is a megabyte.)
  const auto got = Calls();
  ASSERT_EQ(got.size(), want.size());
  for (size_t i = 0; i < want.size(); ++i) EXPECT_TRUE(got[i] == want[i]) << "call " << i << ": " << got[i].substr(0, 200);
}

TEST_F(FileHooksTest, KeepsTheNewestOperationPerPathAndDropsTheOldestBeyondTheBound) {
  // Declared before the sender, so it is destroyed after it; the hook holds a reference to the
  // gate.
  pelora::testing::Gate gate;
  host_->SetHook("vector.sync", [&](const std::string&) {
    gate.Wait();
    return std::string(R"({"status":"ok"})");
  });
  for (const char* f : {"first.txt", "p.txt", "a.txt", "b.txt", "c.txt"}) Write(dir_ / f, "x");
  FileHookSender::Options o;
  o.max_paths = 3;
  auto s = Sender(o);
  s->Written((dir_ / "first.txt").string());  // held inside the plugin while the rest queue up
  // Until the plugin holds first.txt, that path could still be queued and take one of the three
  // places.
  ASSERT_TRUE(gate.WaitForWaiters(1));
  s->Written((dir_ / "p.txt").string());
  s->Written((dir_ / "a.txt").string());
  s->Deleted((dir_ / "p.txt").string());  // replaces the write, moving to the end: a, p
  s->Written((dir_ / "b.txt").string());
  s->Written((dir_ / "c.txt").string());  // a is the oldest of four: dropped
  // Only a counts as dropped. Replacing p's write by its delete is no drop, and first.txt, already
  // being sent, does not count towards the bound.
  EXPECT_EQ(s->Dropped(), 1u);
  gate.Open();
  ASSERT_TRUE(Eventually([&] { return s->Idle() && host_->HookCalls().size() >= 5; }));
  std::vector<std::string> got;
  // Keeps only what follows the last slash of the body, which works because the path comes last in
  // it; the closing quote and brackets stay on.
  for (const auto& c : host_->HookCalls()) got.push_back(c.event + " " + fs::path(c.body.substr(c.body.rfind('/') + 1)).string());
  EXPECT_EQ(got, (std::vector<std::string>{"vector.sync first.txt\"}", "vector.sync_delete p.txt\"}",
                                           "starcase.remove p.txt\"]}", "vector.sync b.txt\"}", "vector.sync c.txt\"}"}));
}

TEST_F(FileHooksTest, ReadsExtractStatusAndIgnoresAnswersThatAreNotObjects) {
  Write(dir_ / "a.pdf", "%PDF-1.4");
  Write(dir_ / "b.pdf", "%PDF-1.4");
  Write(dir_ / "c.pdf", "%PDF-1.4");
  // The answers are used up in order, one per file: a string status is reported, an array is
  // ignored, and a status that is a number is ignored too. So only a.pdf ends up in extract_.
  host_->Then("vector.sync", {R"({"status":"skipped","extract_status":"ocr_needed"})"});
  host_->Then("vector.sync", {R"(["extract_status"])"});
  host_->Then("vector.sync", {R"({"status":"ok","extract_status":5})"});
  auto s = Sender();
  for (const char* f : {"a.pdf", "b.pdf", "c.pdf"}) s->Written((dir_ / f).string());
  ASSERT_TRUE(Eventually([&] { return s->Idle() && host_->HookCalls().size() == 3; }));
  std::lock_guard lk(mu_);
  EXPECT_EQ(extract_, (std::map<std::string, std::string>{{(dir_ / "a.pdf").string(), "ocr_needed"}}));
}

TEST_F(FileHooksTest, NothingIsSentWithoutHandlersOrAfterStop) {
  for (const char* e : {"vector.sync", "vector.sync_delete", "starcase.ingest", "starcase.remove"}) host_->Unregister(e);
  Write(dir_ / "a.txt", "x");
  auto s = Sender();
  s->Written((dir_ / "a.txt").string());
  s->Deleted((dir_ / "a.txt").string());
  // The first two operations must be through before a handler is registered again, or they could
  // still reach it.
  ASSERT_TRUE(Eventually([&] { return s->Idle(); }));
  host_->Always("vector.sync", R"({"status":"ok"})");
  s->Stop();
  // A handler exists again by now, so the empty call list shows that Stop itself keeps this write
  // from being sent.
  s->Written((dir_ / "a.txt").string());
  EXPECT_TRUE(host_->HookCalls().empty());
}

// The case is kept, and dots in folder names do not count, with "/" or "\" as separator on any
// platform. A leading dot does count, unlike in std::filesystem, where ".hidden" has no extension.
TEST(PathExtensionTest, TakesTheLastDotOfTheLastElement) {
  EXPECT_EQ(PathExtension("/a/b.Tar.GZ"), ".GZ");
  EXPECT_EQ(PathExtension("/a.d/b"), "");
  EXPECT_EQ(PathExtension("C:\\a.d\\b"), "");
  EXPECT_EQ(PathExtension("/a/.hidden"), ".hidden");
}

}  // namespace
}  // namespace pelora::kernel
