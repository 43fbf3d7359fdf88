// The AI methods through the real server and client on loopback, with a scripted handler of our own:
// the text budget, defaults, request checks, the order of the checks, the time limits on the
// server's manual clock, the silent local OCR fallback, and a disconnect that stops nothing.
#include "plugin_services/rpc/ai_methods.h"

#include <condition_variable>
#include <mutex>

#include <fmt/format.h>
#include <gtest/gtest.h>

#include "runtime/text.h"
#include "plugin_services/rpc/parent_rpc_client.h"
#include "plugin_services/rpc/parent_rpc_server.h"
#include "support/eventually.h"
#include "support/fake_rpc_host.h"

namespace pelora::plugin_services {
namespace {

using testing::Eventually;

// Answers from the arguments it got, records every call; `hold` makes an operation wait until its
// context ends or the test releases it.
class ScriptedAI final : public plugin::AIPublicHandler {
 public:
  // wait() reads this once on entry, so clearing it affects later calls only. A call already
  // blocked needs Release() or the end of its context.
  std::atomic<bool> hold{false};
  // Empty means the attempt succeeds. No lock covers these two, so a test may change them only
  // while no operation can read them.
  std::optional<std::string> local_error, online_error;

  // One-way: released_ is not reset, so after this even a call made with hold set returns at once.
  void Release() {
    std::lock_guard lk(mu_);
    released_ = true;
    cv_.notify_all();
  }
  std::vector<std::string> Calls() {
    std::lock_guard lk(mu_);
    return calls_;
  }
  // Whether the context of the last held call had ended when the call returned.
  bool LastHeldCtxEnded() {
    std::lock_guard lk(mu_);
    return last_ended_;
  }
  // Counts only calls that entered wait() with hold set. Tests poll it before reading
  // LastHeldCtxEnded().
  int HeldReturns() {
    std::lock_guard lk(mu_);
    return held_returns_;
  }

  // The call is recorded before it waits, so a test can see it has started while it is still held.
  // The reply carries the character count and the first six bytes, which shows the text as the
  // server passed it on.
  Result<std::string> Summarize(const Context& ctx, const std::string& text, int max) override {
    record(fmt::format("Summarize {} {}", text::RuneCount(text), max));
    TRY(wait(ctx));
    return fmt::format("{}|{}", text::RuneCount(text), text.substr(0, 6));
  }
  Result<std::vector<std::string>> ExtractTags(const Context& ctx, const std::string& text, int max) override {
    record(fmt::format("ExtractTags {} {}", text::RuneCount(text), max));
    TRY(wait(ctx));
    return std::vector<std::string>{"t" + std::to_string(max)};
  }
  // Picks the last candidate, so {"x", "y"} gives "y". An empty list must be refused before it
  // gets here, since back() needs an element.
  Result<std::string> Classify(const Context& ctx, const std::string&, const std::vector<std::string>& c) override {
    record(fmt::format("Classify {}", c.size()));
    TRY(wait(ctx));
    return c.back();
  }
  Result<plugin::AIEmbedding> Embed(const Context& ctx, const std::vector<std::string>& texts) override {
    record(fmt::format("Embed {}", texts.size()));
    TRY(wait(ctx));
    plugin::AIEmbedding e;
    for (size_t i = 0; i < texts.size(); ++i) e.Vectors.push_back({static_cast<float>(i), 0.1f});
    e.Dim = 2;
    return e;
  }
  // Ignores hold, so the online attempt answers at once even while a local one is blocked.
  Result<std::string> OCRImage(const Context&, const std::string& path) override {
    record("OCRImage " + path);
    if (online_error) return Fail(*online_error);
    return "online:" + path;
  }
  Result<std::string> OCRImageLocal(const Context& ctx, const std::string& path) override {
    record("OCRImageLocal " + path);
    // Waiting comes before the scripted error, so a context that ends during the hold returns its
    // own error and local_error is not read.
    TRY(wait(ctx));
    if (local_error) return Fail(*local_error);
    return "local:" + path;
  }

 private:
  void record(std::string s) {
    std::lock_guard lk(mu_);
    calls_.push_back(std::move(s));
  }
  // Returns Ok at once when hold is off. Otherwise it blocks, then passes on ctx.Err(): after a
  // time-out TRY leaves the operation with that error, after Release() on a live context the
  // operation goes on to its normal answer.
  Status wait(const Context& ctx) {
    if (!hold.load()) return Ok();
    // The callback takes mu_ before notifying. Without that, the context could end between the
    // predicate check and the sleep below, and the wake-up would be lost.
    const uint64_t id = ctx.OnDone([this] {
      std::lock_guard lk(mu_);
      cv_.notify_all();
    });
    std::unique_lock lk(mu_);
    cv_.wait(lk, [&] { return released_ || ctx.Done(); });
    // Both values change under one lock, so a test that sees the new count also reads the flag
    // that belongs to it.
    last_ended_ = ctx.Done();
    ++held_returns_;
    // The callback needs mu_ too, so the lock is dropped before deregistering and a callback
    // running at that moment can finish.
    lk.unlock();
    ctx.RemoveOnDone(id);
    return ctx.Err();
  }

  // Guards released_, last_ended_, held_returns_ and calls_.
  std::mutex mu_;
  std::condition_variable cv_;
  bool released_ = false;
  bool last_ended_ = false;
  int held_returns_ = 0;
  std::vector<std::string> calls_;
};

class AIMethodsTest : public ::testing::Test {
 protected:
  void SetUp() override {
    ParentRPCServerOptions o;
    o.clock = &clock_;
    server_ = std::move(*ParentRPCServer::NewParentRPCServer(host_, o));
    host_->SetAIHandler(ai_);
    client_ = *ParentRPCClient::NewParentRPCClient(server_->Addr(), server_->NewTokenForPlugin("notes"));
  }
  // Gives "ok" for a success, so an unexpected success fails the comparison with readable text.
  std::string err(const auto& r) { return r ? std::string("ok") : r.error().Text(); }

  // Declared before server_, which is given its address: members are destroyed in reverse order,
  // so the clock outlives the server.
  ManualClock clock_;
  std::shared_ptr<testing::FakeRPCHost> host_ = std::make_shared<testing::FakeRPCHost>();
  std::shared_ptr<ScriptedAI> ai_ = std::make_shared<ScriptedAI>();
  std::unique_ptr<ParentRPCServer> server_;
  std::shared_ptr<ParentRPCClient> client_;
};

std::string repeat(std::string_view unit, size_t n) {
  std::string s;
  for (size_t i = 0; i < n; ++i) s += unit;
  return s;
}

// The budget is 500 characters, not bytes: 500 "中" take 1500 bytes and still pass uncut, while one
// more is cut for either alphabet.
TEST_F(AIMethodsTest, TextBudgetAndDefaults) {
  struct Case {
    std::string text;
    bool truncated;
  };
  const Case cases[] = {
      {repeat("中", 500), false}, {repeat("中", 501), true}, {repeat("a", 500), false}, {repeat("a", 501), true},
  };
  for (const auto& c : cases) {
    auto s = client_->AISummarize(c.text, 0);
    ASSERT_TRUE(s) << s.error().Text();
    EXPECT_EQ(s->Truncated, c.truncated);
    // The handler sees 500 characters in all four cases, either the whole text or what the cut
    // left.
    EXPECT_EQ(s->Summary, fmt::format("500|{}", c.text.substr(0, 6)));
    auto t = client_->AIExtractTags(c.text, 0);
    ASSERT_TRUE(t);
    EXPECT_EQ(t->Truncated, c.truncated);
    auto k = client_->AIClassify(c.text, {"x", "y"});
    ASSERT_TRUE(k);
    EXPECT_EQ(k->Truncated, c.truncated);
    EXPECT_EQ(k->Category, "y");
  }
  // An invalid byte counts as one character and becomes U+FFFD when cut.
  auto [cut, was_cut] = CutToRunes("ab\xFF" "cd", 3);
  // Three characters are kept: a, b and the bad byte, which becomes the three bytes EF BF BD. The
  // input literal is split because c and d are hex digits and would otherwise extend the \xFF
  // escape.
  EXPECT_EQ(cut, "ab\xEF\xBF\xBD");
  EXPECT_TRUE(was_cut);

  ASSERT_TRUE(client_->AISummarize("x", -1));
  ASSERT_TRUE(client_->AISummarize("x", 0));
  ASSERT_TRUE(client_->AISummarize("x", 37));
  auto tags = client_->AIExtractTags("x", 0);
  EXPECT_EQ(tags->Tags, (std::vector<std::string>{"t10"}));
  EXPECT_EQ(client_->AIExtractTags("x", 3)->Tags, (std::vector<std::string>{"t3"}));
  auto calls = ai_->Calls();
  // The loop above already recorded twelve calls, so only the last five are compared. They show
  // that -1 and 0 both turn into the default of 200, that tags default to 10, and that positive
  // limits pass unchanged.
  EXPECT_EQ(std::vector<std::string>(calls.end() - 5, calls.end()),
            (std::vector<std::string>{"Summarize 1 200", "Summarize 1 200", "Summarize 1 37", "ExtractTags 1 10",
                                      "ExtractTags 1 3"}));
}

TEST_F(AIMethodsTest, RequestChecks) {
  const std::vector<std::string> twenty(20, "c"), twentyone(21, "c");
  EXPECT_EQ(client_->AIClassify("x", twenty)->Category, "c");
  EXPECT_EQ(err(client_->AIClassify("x", twentyone)), "too many candidates: 21 > 20");
  EXPECT_EQ(err(client_->AIClassify("x", {})), "candidates must not be empty");

  auto emb = client_->AIEmbed(std::vector<std::string>(16, "t"));
  ASSERT_TRUE(emb) << emb.error().Text();
  EXPECT_EQ(emb->Vectors.size(), 16u);
  EXPECT_EQ(emb->Dim, 2);
  EXPECT_FLOAT_EQ(emb->Vectors[3][1], 0.1f);
  EXPECT_EQ(err(client_->AIEmbed(std::vector<std::string>(17, "t"))), "too many texts: 17 > 16");
  EXPECT_EQ(err(client_->AIEmbed({})), "texts must not be empty");
  const size_t before = ai_->Calls().size();
  // texts[1] has exactly 2000 characters and passes; the error gives the zero-based index of the
  // first text over the limit.
  EXPECT_EQ(err(client_->AIEmbed({"a", repeat("中", 2000), repeat("中", 2001), "b"})), "texts[2] exceeds 2000 runes");
  EXPECT_EQ(ai_->Calls().size(), before);  // nothing embedded
  EXPECT_EQ(err(client_->AIOCRImage("")), "image_path must not be empty");
  EXPECT_EQ(*client_->AIOCRImage("  "), "online:  ");  // blanks pass unchanged
}

// The three empty requests would also fail their own checks, so getting the "unavailable" error
// shows that the handler is looked at first.
TEST_F(AIMethodsTest, TokenFirstThenTheHandlerBeforeAnyCheck) {
  host_->SetAIHandler(nullptr);
  EXPECT_EQ(err(client_->AIClassify("x", {})), "ai public service unavailable");
  EXPECT_EQ(err(client_->AIEmbed({})), "ai public service unavailable");
  EXPECT_EQ(err(client_->AIOCRImage("")), "ai public service unavailable");
  EXPECT_EQ(err(client_->AISummarize("x", 1)), "ai public service unavailable");
  EXPECT_EQ(err(client_->AIExtractTags("x", 1)), "ai public service unavailable");
  // Connecting with a bad token succeeds and the refusal comes with the call. The handler is still
  // null and the list empty, so the token check wins over both.
  auto stranger = *ParentRPCClient::NewParentRPCClient(server_->Addr(), "bogus");
  EXPECT_EQ(err(stranger->AIClassify("x", {})), "unauthorized: invalid session token");
}

TEST_F(AIMethodsTest, TimeLimitsOnTheServerClock) {
  ai_->hold = true;
  // Runs on a second thread because the client call blocks the test. Advancing before both timers
  // exist would spend the time too early, and the call would then hang, as only Advance() moves
  // this clock.
  auto waitAndAdvance = [&](Duration d) {
    ASSERT_TRUE(clock_.WaitForTimers(2));  // the handler's deadline and the race's timer
    clock_.Advance(d);
  };
  std::jthread t1([&] { waitAndAdvance(seconds(60)); });
  EXPECT_EQ(err(client_->AISummarize("x", 1)), "ai public call timeout after 1m0s");
  t1.join();
  // The client can have its time-out answer before the handler has woken, so the return is polled.
  ASSERT_TRUE(Eventually([&] { return ai_->HeldReturns() == 1; }));
  EXPECT_TRUE(ai_->LastHeldCtxEnded());  // the handler saw its context end

  // prefer_local: the local attempt runs out its 90 s, then the online one answers, silently.
  std::jthread t2([&] { waitAndAdvance(seconds(90)); });
  EXPECT_EQ(*client_->AIOCRImageLocal("/img.png"), "online:/img.png");
  t2.join();
  ai_->hold = false;
  ai_->local_error = "ONNX Runtime missing";
  EXPECT_EQ(*client_->AIOCRImageLocal("/img.png"), "online:/img.png");
  ai_->online_error = "cloud OCR not configured";
  // When both attempts fail, the caller gets the online error, not the local one.
  EXPECT_EQ(err(client_->AIOCRImageLocal("/img.png")), "cloud OCR not configured");
  ai_->local_error.reset();
  EXPECT_EQ(*client_->AIOCRImageLocal("/img.png"), "local:/img.png");
  EXPECT_EQ(err(client_->AIOCRImage("/img.png")), "cloud OCR not configured");  // no local attempt
  auto calls = ai_->Calls();
  EXPECT_EQ(calls.back(), "OCRImage /img.png");
  // The entry before the last is the successful local call. Had the server also gone online after
  // that success, an OCRImage entry would stand here instead.
  EXPECT_EQ(calls[calls.size() - 2], "OCRImageLocal /img.png");

  // A time-out on the online attempt reads 1m30s (the handler here never answers in time).
  class SlowOnline final : public plugin::AIPublicHandler {
   public:
    Result<std::string> Classify(const Context&, const std::string&, const std::vector<std::string>&) override {
      return Fail("x");
    }
    Result<plugin::AIEmbedding> Embed(const Context&, const std::vector<std::string>&) override { return Fail("x"); }
    Result<std::vector<std::string>> ExtractTags(const Context&, const std::string&, int) override { return Fail("x"); }
    Result<std::string> OCRImage(const Context& ctx, const std::string&) override {
      // Blocks until the deadline ends the context, which happens when the helper thread advances
      // the clock by 90 s.
      ctx.Wait();
      return Fail(ctx.Err().error());
    }
    Result<std::string> OCRImageLocal(const Context&, const std::string&) override { return Fail("x"); }
    Result<std::string> Summarize(const Context&, const std::string&, int) override { return Fail("x"); }
  };
  host_->SetAIHandler(std::make_shared<SlowOnline>());
  std::jthread t3([&] { waitAndAdvance(seconds(90)); });
  EXPECT_EQ(err(client_->AIOCRImage("/img.png")), "ai public call timeout after 1m30s");
}

TEST_F(AIMethodsTest, ADisconnectStopsNothing) {
  ai_->hold = true;
  // A separate connection, so client_ stays open for the last check.
  auto other = *ParentRPCClient::NewParentRPCClient(server_->Addr(), server_->NewTokenForPlugin("notes"));
  std::jthread call([&] { (void)other->AISummarize("x", 1); });
  // Close() must come after the handler has started, or the test would not show a running call
  // surviving the disconnect.
  ASSERT_TRUE(Eventually([&] { return ai_->Calls().size() == 1; }));
  other->Close();
  call.join();
  EXPECT_EQ(ai_->HeldReturns(), 0);  // still running after the caller left
  // The clock has not moved, so no deadline can have ended the context, and this is what lets the
  // handler go on.
  ai_->Release();
  // The handler finished on its own: its context never ended.
  ASSERT_TRUE(Eventually([&] { return ai_->HeldReturns() == 1; }));
  EXPECT_FALSE(ai_->LastHeldCtxEnded());
  ai_->hold = false;
  EXPECT_TRUE(client_->AISummarize("y", 1));
}

}  // namespace
}  // namespace pelora::plugin_services
