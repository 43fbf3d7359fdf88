// The knowledge-base retrieval cache on the manual clock: lifetime, least-recently-used eviction at the
// real capacity, renewal, expired entries counting until touched, keys, shared values, and its bound
// under eight threads.
#include "assistant/rag_cache.h"

#include <thread>
#include <vector>

#include <gtest/gtest.h>

namespace pelora::assistant {
namespace {

std::string Key(int i) { return "k" + std::to_string(i); }

TEST(RAGCacheTest, LifetimeIsThreeHundredSecondsFromTheLastSet) {
  ManualClock clock;
  RAGCache cache(256, seconds(300), clock);
  cache.Set("a", MakeRAGValue(1));
  clock.Advance(seconds(300));
  ASSERT_NE(cache.Get("a"), nullptr);  // exactly at its expiry: still there
  clock.Advance(std::chrono::nanoseconds(1));
  EXPECT_EQ(cache.Get("a"), nullptr);
  EXPECT_EQ(cache.Size(), 0u);  // the failed read removed it

  cache.Set("b", MakeRAGValue(2));
  clock.Advance(seconds(200));
  cache.Set("b", MakeRAGValue(3));  // renews
  clock.Advance(seconds(200));
  ASSERT_NE(cache.Get("b"), nullptr);
  EXPECT_EQ(std::any_cast<int>(*cache.Get("b")), 3);
}

TEST(RAGCacheTest, FullCacheEvictsTheLeastRecentlyUsedAndAReadCountsAsUse) {
  ManualClock clock;
  RAGCache cache(256, seconds(300), clock);
  for (int i = 0; i < 256; ++i) cache.Set(Key(i), MakeRAGValue(i));
  ASSERT_NE(cache.Get(Key(0)), nullptr);  // k0 is now the most recently used
  cache.Set(Key(0), MakeRAGValue(100));   // a present key when full: renewed, nothing evicted
  EXPECT_EQ(cache.Size(), 256u);
  ASSERT_NE(cache.Get(Key(1)), nullptr);
  cache.Set(Key(256), MakeRAGValue(256));  // the 257th key evicts k2, the least recently used
  EXPECT_EQ(cache.Size(), 256u);
  EXPECT_EQ(cache.Get(Key(2)), nullptr);
  EXPECT_NE(cache.Get(Key(0)), nullptr);
  EXPECT_NE(cache.Get(Key(1)), nullptr);

  // Expired entries still count and still take their place until read, cleaned or evicted.
  clock.Advance(seconds(301));
  EXPECT_EQ(cache.Size(), 256u);
  cache.Set("fresh", MakeRAGValue(0));  // evicts the oldest, expired or not
  EXPECT_EQ(cache.Size(), 256u);
  cache.CleanExpired();
  EXPECT_EQ(cache.Size(), 1u);
  cache.Clear();
  EXPECT_EQ(cache.Size(), 0u);
}

TEST(RAGCacheTest, KeysAreTheMD5OfTheExactBytesAndHitsShareTheValue) {
  EXPECT_EQ(CacheKey(""), "d41d8cd98f00b204e9800998ecf8427e");
  EXPECT_EQ(CacheKey("abc"), "900150983cd24fb0d6963f7d28e17f72");
  EXPECT_NE(CacheKey("报销"), CacheKey(" 报销"));
  EXPECT_NE(CacheKey("Abc"), CacheKey("abc"));

  RAGCache cache;
  auto value = MakeRAGValue(std::string(1 << 20, 'x'));
  cache.Set("big", value);
  auto a = cache.Get("big");
  auto b = cache.Get("big");
  EXPECT_EQ(a.get(), value.get());  // the same stored value, not a copy
  EXPECT_EQ(b.get(), value.get());
}

TEST(RAGCacheTest, EightThreadsNeverPassTheCapacity) {
  RAGCache cache(256, seconds(300));
  std::atomic<size_t> most{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < 8; ++t) {
    threads.emplace_back([&, t] {
      for (int i = 0; i < 20000; ++i) {
        const std::string key = Key((i * 7 + t * 131) % 1000);
        if (i % 3 == 0) cache.Set(key, MakeRAGValue(i));
        else (void)cache.Get(key);
        if (i % 100 == 0) {
          size_t seen = cache.Size(), cur = most.load();
          while (seen > cur && !most.compare_exchange_weak(cur, seen)) {
          }
        }
      }
    });
  }
  for (auto& th : threads) th.join();
  EXPECT_LE(most.load(), 256u);
  EXPECT_EQ(cache.Size(), 256u);
}

}  // namespace
}  // namespace pelora::assistant
