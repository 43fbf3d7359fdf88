/*
 * Exercises Bus from the subscriber's side: call order, payload delivery, failing handlers,
 * unsubscription, nested calls and use from several threads. Two further tests pin the JSON form
 * of IndexProgressEvent and the topic strings. Most bus tests subscribe handlers made by Recorder,
 * publish, then compare the names taken from it. A publish works on the subscribers present when
 * it starts, so changes made by a handler show up only in the next one. Handles returned by
 * Subscribe are often dropped, because losing one does not end the subscription.
 */
#include "foundation/event/bus.h"

#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <condition_variable>
#include <filesystem>
#include <mutex>
#include <stdexcept>
#include <thread>
#include <vector>

#include <nlohmann/json.hpp>

#include "foundation/event/events.h"
#include "foundation/log/logger.h"
#include "runtime/json.h"
#include "support/temp_dir.h"

namespace pelora::foundation {
namespace {

using Calls = std::vector<std::string>;

// Records handler names in call order; safe to share between threads.
struct Recorder {
  std::mutex mu;
  Calls calls;
  // The handler owns a copy of the name but holds a plain pointer to the recorder, so the recorder
  // must outlive the last publish that can reach it.
  Handler Named(std::string name) {
    return [this, name](const std::string&, const std::any&) {
      std::lock_guard lock(mu);
      calls.push_back(name);
    };
  }
  // Hands over the list and leaves it empty under one lock, so each check sees only the calls made
  // since the previous Take.
  Calls Take() {
    std::lock_guard lock(mu);
    return std::exchange(calls, {});
  }
};

TEST(EventBusTest, HandlersRunInAscendingPriorityThenSubscriptionOrder) {
  Bus bus;
  Recorder rec;
  // Subscribed in the order 5, -1, 5, 0 so that neither subscription order nor its reverse could
  // pass. Sorting gives -1, 0, 5, 5, and the two equal priorities keep the order in which they
  // subscribed.
  const auto a = bus.Subscribe("t", rec.Named("first 5"), 5);
  const auto b = bus.Subscribe("t", rec.Named("-1"), -1);
  const auto c = bus.Subscribe("t", rec.Named("second 5"), 5);
  const auto d = bus.Subscribe("t", rec.Named("0"), 0);
  bus.Publish("t");
  EXPECT_EQ(rec.Take(), (Calls{"-1", "0", "first 5", "second 5"}));

  // Ids are unique within the bus and start at 1.
  EXPECT_EQ(a.ID(), 1);
  EXPECT_EQ(b.ID(), 2);
  EXPECT_EQ(c.ID(), 3);
  EXPECT_EQ(d.ID(), 4);
  EXPECT_EQ(d.Topic(), "t");
}

TEST(EventBusTest, PayloadAndTopicArePassedUntouched) {
  Bus bus;
  std::string seen_topic;
  SearchCompletedEvent seen;
  const void* seen_address = nullptr;
  auto shared = std::make_shared<int>(42);
  bus.Subscribe(kTopicSearchCompleted, [&](const std::string& topic, const std::any& payload) {
    seen_topic = topic;
    // The reference form of any_cast throws on a wrong type. The bus catches what handlers throw,
    // so a mismatch would appear as default values in the checks below.
    seen = std::any_cast<const SearchCompletedEvent&>(payload);
  });
  bus.Subscribe(kTopicPluginsInitialized, [&](const std::string&, const std::any& payload) {
    // Casting by value copies the shared_ptr, not the int. An equal address therefore proves that
    // the receiver gets the sender's own object.
    seen_address = std::any_cast<std::shared_ptr<int>>(payload).get();
  });

  SearchCompletedEvent ev;
  ev.Query = "报告 2024";
  ev.DurationMs = 12;
  ev.Hits = 7;
  ev.CacheHits = 3;
  ev.SemCacheMiss = 1;
  bus.Publish(kTopicSearchCompleted, ev);
  bus.Publish(kTopicPluginsInitialized, shared);

  EXPECT_EQ(seen_topic, "search:completed");
  EXPECT_EQ(seen.Query, "报告 2024");
  EXPECT_EQ(seen.Hits, 7);
  EXPECT_EQ(seen.CacheHits, 3);
  EXPECT_EQ(seen.SemCacheMiss, 1);
  EXPECT_EQ(seen_address, shared.get());
}

TEST(EventBusTest, ChunkPayloadArrivesIntact) {
  Bus bus;
  VectorChunksEvent seen;
  bus.Subscribe(kTopicVectorChunks, [&](const std::string&, const std::any& payload) {
    // The pointer form of any_cast gives null on a wrong type instead of throwing, which would
    // leave seen empty.
    if (const auto* ev = std::any_cast<VectorChunksEvent>(&payload)) seen = *ev;
  });
  VectorChunksEvent ev;
  ev.FileID = "id-1";
  ev.Path = "/docs/a.pdf";
  foundation::ChunkRecord chunk;
  chunk.FileID = "id-1";
  chunk.ChunkIndex = 2;
  chunk.Text = "第三段";
  ev.Chunks = {chunk, chunk};
  bus.Publish(kTopicVectorChunks, ev);
  EXPECT_EQ(seen.Path, "/docs/a.pdf");
  // Must be an ASSERT, since indexing Chunks[1] below needs two elements.
  ASSERT_EQ(seen.Chunks.size(), 2u);
  EXPECT_EQ(seen.Chunks[1], chunk);
}

TEST(EventBusTest, FailingHandlerDoesNotStopTheNext) {
  Bus bus;
  Recorder rec;
  // The three failing handlers cover different catch paths: a std::exception, a thrown int that
  // has no what(), and the bad_any_cast raised because the payload is a string. Priorities 0 to 2
  // put them all ahead of the recorder at 3.
  bus.Subscribe("t", [](const std::string&, const std::any&) { throw std::runtime_error("boom"); }, 0);
  bus.Subscribe("t", [](const std::string&, const std::any&) { throw 7; }, 1);
  bus.Subscribe("t", [](const std::string&, const std::any& p) { (void)std::any_cast<int>(p); }, 2);
  bus.Subscribe("t", rec.Named("after"), 3);
  for (int i = 0; i < 3; ++i) EXPECT_NO_THROW(bus.Publish("t", std::string("not an int")));
  EXPECT_EQ(rec.Take(), (Calls{"after", "after", "after"}));

  // With a logger, each failure leaves a line naming the topic.
  pelora::testing::TempDir dir;
  bus.SetLogger(Logger::NewLoggerWithDir(dir.str()));
  // The failing handlers are still subscribed after three rounds, so this fourth publish makes
  // each fail again, now with a logger to report it.
  bus.Publish("t", std::string("not an int"));
  EXPECT_EQ(rec.Take(), (Calls{"after"}));
  std::string log;
  // Joins every file in the folder, so the check does not depend on the log's file name.
  for (const auto& e : std::filesystem::directory_iterator(dir.path())) log += pelora::testing::ReadFile(e.path());
  EXPECT_NE(log.find("[EventBus] handler of t failed: boom"), std::string::npos) << log;
  EXPECT_NE(log.find("[EventBus] handler of t failed: unknown exception"), std::string::npos) << log;
  // This wording is what() of the standard library's bad_any_cast, as libstdc++ spells it; the bus
  // adds only the prefix.
  EXPECT_NE(log.find("[EventBus] handler of t failed: bad any_cast"), std::string::npos) << log;
}

TEST(EventBusTest, UnsubscribeDuringPublishTakesEffectNextTime) {
  Bus bus;
  Recorder rec;
  // Declared before the first handler because that lambda captures it by reference. It is assigned
  // further down, before any publish can run the lambda.
  Subscription victim;
  bus.Subscribe("t", [&](const std::string&, const std::any&) {
    rec.Named("killer")("t", {});
    victim.Unsubscribe();
  }, 0);
  victim = bus.Subscribe("t", rec.Named("victim"), 1);

  bus.Publish("t");
  // The victim still runs although it was removed a step earlier, yet the count below is already
  // 1: removal is immediate for the bus but not for a publish under way.
  EXPECT_EQ(rec.Take(), (Calls{"killer", "victim"}));
  EXPECT_EQ(bus.SubscriberCount("t"), 1u);
  bus.Publish("t");
  EXPECT_EQ(rec.Take(), (Calls{"killer"}));
}

TEST(EventBusTest, UnsubscribeTwiceAndCountsPerTopic) {
  Bus bus;
  Recorder rec;
  auto a = bus.Subscribe("t", rec.Named("a"));
  auto b = bus.Subscribe("t", rec.Named("b"));
  auto other = bus.Subscribe("u", rec.Named("u"));
  EXPECT_EQ(bus.SubscriberCount("t"), 2u);
  EXPECT_EQ(bus.SubscriberCount("u"), 1u);
  EXPECT_EQ(bus.SubscriberCount("nobody"), 0u);

  // The copy names the same subscription as a. Once a is removed, repeating the call on either
  // must change nothing, so the count stays 1 and b keeps receiving.
  const Subscription copy_of_a = a;
  a.Unsubscribe();
  EXPECT_EQ(bus.SubscriberCount("t"), 1u);
  a.Unsubscribe();
  Subscription(copy_of_a).Unsubscribe();
  EXPECT_EQ(bus.SubscriberCount("t"), 1u);
  bus.Publish("t");
  EXPECT_EQ(rec.Take(), (Calls{"b"}));

  b.Unsubscribe();
  EXPECT_EQ(bus.SubscriberCount("t"), 0u);
  bus.Publish("t");
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(bus.SubscriberCount("u"), 1u);

  // A default subscription, and one that outlives its bus, unsubscribe harmlessly.
  Subscription().Unsubscribe();
  Subscription orphan;
  {
    Bus short_lived;
    orphan = short_lived.Subscribe("t", rec.Named("x"));
  }
  orphan.Unsubscribe();
  other.Unsubscribe();
  EXPECT_EQ(bus.SubscriberCount("u"), 0u);
}

TEST(EventBusTest, PublishingToATopicWithoutSubscribersDoesNothing) {
  auto bus = NewBus();
  EXPECT_NO_THROW(bus->Publish("kernel:shutdown:begin"));
  EXPECT_EQ(bus->SubscriberCount("kernel:shutdown:begin"), 0u);
}

// Handlers call back into the bus on the publishing thread, which would deadlock if Publish held a
// non-recursive lock around them.
TEST(EventBusTest, HandlersMayPublishSubscribeAndUnsubscribe) {
  Bus bus;
  Recorder rec;
  Subscription self;
  std::atomic<int> added_runs{0};
  self = bus.Subscribe("outer", [&](const std::string&, const std::any&) {
    rec.Named("outer")("", {});
    bus.Publish("inner");  // nested publish on the same thread
    // Priority -10 would place this handler first, yet it must wait for the next publish. It
    // captures added_runs, a local of the test, so it stays usable after the outer handler has
    // been removed.
    bus.Subscribe("outer", [&](const std::string&, const std::any&) { ++added_runs; }, -10);
    self.Unsubscribe();  // a handler may remove itself
  });
  bus.Subscribe("inner", rec.Named("inner"));

  bus.Publish("outer");
  EXPECT_EQ(rec.Take(), (Calls{"outer", "inner"}));
  EXPECT_EQ(added_runs.load(), 0);  // subscribed during the publish: not part of it
  bus.Publish("outer");
  // The outer handler removed itself, so nothing is recorded, and no second counting handler was
  // added, which keeps added_runs at 1.
  EXPECT_TRUE(rec.Take().empty());
  EXPECT_EQ(added_runs.load(), 1);
}

TEST(EventBusTest, ConcurrentPublishesRunHandlersAtTheSameTime) {
  Bus bus;
  std::mutex mu;
  std::condition_variable cv;
  int inside = 0;
  bool both_inside = false;
  bus.Subscribe("t", [&](const std::string&, const std::any&) {
    // A unique_lock is needed because wait_for releases mu while waiting. That lets the other
    // handler raise inside and wake this one.
    std::unique_lock lock(mu);
    ++inside;
    cv.notify_all();
    // Only possible when the bus holds no lock while a handler runs.
    if (cv.wait_for(lock, std::chrono::seconds(10), [&] { return inside >= 2; })) both_inside = true;
  });
  std::jthread t1([&] { bus.Publish("t"); });
  std::jthread t2([&] { bus.Publish("t"); });
  // Joining first makes it valid to read both_inside below without taking mu.
  t1.join();
  t2.join();
  EXPECT_TRUE(both_inside);
}

TEST(EventBusTest, ConcurrentPublishSubscribeAndUnsubscribe) {
  Bus bus;
  std::atomic<int64_t> stable_calls{0};
  // Each publish adds its payload of 1, so a skipped or repeated call changes the total. With 6
  // publishers of 2000 calls each it must reach exactly 12000.
  bus.Subscribe("t", [&](const std::string&, const std::any& p) {
    stable_calls += std::any_cast<int>(p);
  });
  constexpr int kPublishers = 6;
  constexpr int kPerThread = 2000;
  std::vector<std::jthread> threads;
  for (int i = 0; i < kPublishers; ++i) {
    threads.emplace_back([&] {
      for (int n = 0; n < kPerThread; ++n) bus.Publish("t", 1);
    });
  }
  // Churn on the same topic while the publishers run.
  threads.emplace_back([&] {
    for (int n = 0; n < 500; ++n) {
      // The priority cycles through -1, 0 and 1, so entries come and go at changing places in the
      // ordered list.
      auto s = bus.Subscribe("t", [](const std::string&, const std::any&) {}, n % 3 - 1);
      s.Unsubscribe();
    }
  });
  for (auto& t : threads) t.join();
  EXPECT_EQ(stable_calls.load(), int64_t{kPublishers} * kPerThread);
  EXPECT_EQ(bus.SubscriberCount("t"), 1u);
}

TEST(EventPayloadTest, IndexProgressJsonKeepsEveryKeyInOrder) {
  // Comparing the text rather than parsed values pins the key order too, and shows that empty and
  // zero fields are still written.
  EXPECT_EQ(json::Dump(ToJson(IndexProgressEvent{})),
            R"({"file_id":"","path":"","stage":"","page_current":0,"page_total":0,"percent":0,)"
            R"("message":"","source":"","at":0})");

  IndexProgressEvent ev;
  ev.FileID = "f1";
  ev.Path = "C:\\docs\\报告.pdf";
  ev.Stage = "ocr";
  ev.PageCurrent = 3;
  ev.PageTotal = 10;
  ev.Percent = 30;
  ev.Message = "a<b";
  ev.Source = "vector";
  // Too large for 32 bits, so the round trip also checks that the field and the parser keep the
  // full value.
  ev.At = 1704164645000;
  const std::string text = json::Dump(ToJson(ev));
  EXPECT_EQ(text,
            R"({"file_id":"f1","path":"C:\\docs\\报告.pdf","stage":"ocr","page_current":3,)"
            R"("page_total":10,"percent":30,"message":"a\u003cb","source":"vector","at":1704164645000})");

  auto parsed = json::Parse(text);
  ASSERT_TRUE(parsed.has_value());
  IndexProgressEvent back;
  ASSERT_TRUE(FromJson(*parsed, &back).has_value());
  EXPECT_EQ(back.Path, ev.Path);
  EXPECT_EQ(back.Message, ev.Message);
  EXPECT_EQ(back.PageTotal, 10);
  EXPECT_EQ(back.At, ev.At);

  // This is valid JSON, so Parse succeeds; it is FromJson that must reject a string where a number
  // belongs.
  auto wrong = json::Parse(R"({"percent":"half"})");
  ASSERT_TRUE(wrong.has_value());
  EXPECT_FALSE(FromJson(*wrong, &back).has_value());
}

// The strings are spelled out here because code that shares the constants would not notice a
// changed value.
TEST(EventPayloadTest, TopicNames) {
  EXPECT_EQ(kTopicIndexProgress, "index:progress");
  EXPECT_EQ(kTopicVectorChunks, "vector:chunks");
  EXPECT_EQ(kTopicIndexCompleted, "index:completed");
  EXPECT_EQ(kTopicSearchCompleted, "search:completed");
  EXPECT_EQ(kTopicPluginsInitialized, "kernel:plugins:initialized");
  EXPECT_EQ(kTopicBootCompleted, "kernel:boot:completed");
  EXPECT_EQ(kTopicShutdownBegin, "kernel:shutdown:begin");
  EXPECT_EQ(kTopicShutdownComplete, "kernel:shutdown:complete");
  EXPECT_EQ(ErrBusUnavailable.Text(), "event bus unavailable");
}

}  // namespace
}  // namespace pelora::foundation
