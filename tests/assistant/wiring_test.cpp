/*
 * Checks that a snapshot of shared collaborators is a set of its own that later updates leave
 * alone, and that waiting for idle lasts until the last copy of each outstanding token is gone. A
 * fake tool set answers a dispatch with its own name, which shows which object a snapshot holds.
 * The threaded tests gather their results in atomics and check them on the main thread after
 * joining the workers.
 */
#include "assistant/wiring.h"

#include <atomic>
#include <memory>
#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelora::assistant {
namespace {

class NamedTools : public ToolSet {
 public:
  explicit NamedTools(std::string name) : name_(std::move(name)) {}
  std::vector<ToolDef> Definitions() override { return {}; }
  std::string Dispatch(const Context&, std::string_view, std::string_view, const StatusCallback&) override {
    return name_;
  }

 private:
  std::string name_;
};

TEST(WiringTest, SnapshotKeepsWhatWasSetWhenItWasTaken) {
  Wiring wiring;
  EXPECT_EQ(wiring.Snapshot().tools, nullptr);
  auto first = std::make_shared<NamedTools>("first");
  wiring.Update([&](Collaborators& c) { c.tools = first; });
  const Collaborators taken = wiring.Snapshot();
  wiring.Update([](Collaborators& c) { c.tools = std::make_shared<NamedTools>("second"); });
  ASSERT_NE(taken.tools, nullptr);
  EXPECT_EQ(taken.tools->Dispatch(Context::Background(), "", "", nullptr), "first");
  EXPECT_EQ(wiring.Snapshot().tools->Dispatch(Context::Background(), "", "", nullptr), "second");
  wiring.Update([](Collaborators& c) { c.tools.reset(); });
  EXPECT_EQ(wiring.Snapshot().tools, nullptr);
  EXPECT_NE(taken.tools, nullptr);
}

TEST(WiringTest, ConcurrentUpdatesAndSnapshotsEachSeeAWholeSet) {
  Wiring wiring;
  std::vector<std::thread> threads;
  std::atomic<int> torn{0};
  for (int t = 0; t < 4; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 500; ++i) {
        auto tools = std::make_shared<NamedTools>(std::to_string(t));
        wiring.Update([&](Collaborators& c) {
          c.tools = tools;
          c.ui = [tools](std::string_view, std::string_view) { return tools != nullptr; };
        });
        const Collaborators c = wiring.Snapshot();
        // Both sides are true when their member is unset, so they differ only if a snapshot caught
        // one member of an update without the other.
        if ((c.tools == nullptr) != !c.ui) torn.fetch_add(1);
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_EQ(torn.load(), 0);
}

TEST(TaskCounterTest, WaitIdleReturnsAtOnceWithoutTokens) {
  TaskCounter tasks;
  tasks.WaitIdle();
  { auto token = tasks.Begin(); }
  tasks.WaitIdle();
}

TEST(TaskCounterTest, WaitIdleWaitsForEveryTokenOnOtherThreads) {
  for (int round = 0; round < 20; ++round) {
    TaskCounter tasks;
    std::atomic<int> dropped{0};
    std::vector<TaskCounter::Token> tokens;
    for (int i = 0; i < 3; ++i) tokens.push_back(tasks.Begin());
    // A copy of a token counts once: the task ends when its last copy goes.
    TaskCounter::Token copy = tokens.front();
    std::atomic<bool> waiting{false};
    std::atomic<int> seen_at_return{-1};
    std::thread waiter([&] {
      waiting = true;
      tasks.WaitIdle();
      // The count is read as soon as the wait returns, so a wait that ended before the last token
      // went would store less than 4.
      seen_at_return = dropped.load();
    });
    while (!waiting.load()) std::this_thread::yield();
    std::vector<std::thread> droppers;
    for (auto& token : tokens) {
      droppers.emplace_back([&dropped, token = std::move(token)]() mutable {
        dropped.fetch_add(1);
        token.reset();
      });
    }
    for (auto& d : droppers) d.join();
    // The copy's drop is counted before the copy is released. In the other order the waiter could
    // wake in between and read 3.
    dropped.fetch_add(1);
    copy.reset();
    waiter.join();
    EXPECT_EQ(seen_at_return.load(), 4) << "round " << round;
  }
}

}  // namespace
}  // namespace pelora::assistant
