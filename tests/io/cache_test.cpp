#include "io/cache.h"

#include <chrono>
#include <memory>
#include <set>
#include <thread>
#include <vector>

#include <gmock/gmock.h>
#include <gtest/gtest.h>
#include <hiredis/hiredis.h>

#include "base/error.h"
#include "base/json.h"
#include "base/text.h"
#include "support/servers.h"
#include "support/threads.h"

BRIMOR_CONCURRENT_TESTS("CacheTest.IncrementStartsAtTheInitialValueAndCountsAtomically");

namespace {

using namespace std::chrono_literals;

using io::Cache;

class CacheTest : public ::testing::Test {
 protected:
  Cache cache{test::slot().cache_url};

  // The tests of one process share its database, so each test keeps to keys of its own.
  static std::string key(std::string_view name) {
    return std::string(::testing::UnitTest::GetInstance()->current_test_info()->name()) + ":" +
           std::string(name);
  }
};

TEST_F(CacheTest, GivesBackEachKindOfValueAsItWasStored) {
  const std::vector<base::Value> values = {
      1,
      1.0,
      true,
      nullptr,
      "text with \"quotes\"",
      std::string("a\0b", 3),
      -1.5e300,
      base::List{1, 1.0, false},
      base::Map{{"z", 1}, {"a", base::Map{{"nested", base::List{}}}}}};
  for (const base::Value& value : values) {
    cache.set(key("key"), value);
    const auto back = cache.get(key("key"));
    ASSERT_TRUE(back) << base::to_json(value);
    EXPECT_EQ(*back, value) << base::to_json(value);
    EXPECT_EQ(base::to_json(*back), base::to_json(value));
  }
  EXPECT_EQ(cache.get(key("absent")), std::nullopt);
  cache.erase(key("key"));
  EXPECT_EQ(cache.get(key("key")), std::nullopt);
  cache.erase(key("key"));
}

TEST_F(CacheTest, KeysMayHoldAnyBytes) {
  const std::string odd = key(std::string("with space\0and nul", 18));
  cache.set(odd, "value");
  EXPECT_EQ(cache.get(odd), base::Value("value"));
  EXPECT_EQ(cache.get(key("with space")), std::nullopt);
}

TEST_F(CacheTest, EntriesExpireAfterTheirLifetime) {
  cache.set(key("short"), "lived", 1s);
  cache.set(key("long"), "lived", 3600s);
  cache.set(key("forever"), "lived");
  EXPECT_EQ(cache.get(key("short")), base::Value("lived"));
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (cache.get(key("short"))) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the entry did not expire";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(cache.get(key("long")), base::Value("lived"));
  EXPECT_EQ(cache.get(key("forever")), base::Value("lived"));
  EXPECT_THROW(cache.set(key("never"), 1, 0s), base::Error);
}

TEST_F(CacheTest, IncrementStartsAtTheInitialValueAndCountsAtomically) {
  constexpr int kThreads = 8;
  constexpr int kEach = 50;
  std::vector<std::vector<std::int64_t>> seen(kThreads);
  {
    std::vector<std::jthread> threads;
    for (int thread = 0; thread < kThreads; ++thread) {
      threads.emplace_back([&, thread] {
        for (int count = 0; count < kEach; ++count) {
          seen[thread].push_back(cache.increment(key("counter"), 100, 60s));
        }
      });
    }
  }
  std::set<std::int64_t> all;
  for (const auto& each : seen) all.insert(each.begin(), each.end());
  ASSERT_EQ(all.size(), static_cast<std::size_t>(kThreads * kEach));
  EXPECT_EQ(*all.begin(), 101);
  EXPECT_EQ(*all.rbegin(), 100 + kThreads * kEach);
  EXPECT_EQ(cache.get(key("counter")), base::Value(100 + kThreads * kEach));
}

TEST_F(CacheTest, ACounterLivesForTheLifetimeThatCreatedIt) {
  EXPECT_EQ(cache.increment(key("counter"), 0, 1s), 1);
  EXPECT_EQ(cache.increment(key("counter"), 0, 3600s), 2);
  const auto give_up = std::chrono::steady_clock::now() + 5s;
  while (cache.get(key("counter"))) {
    ASSERT_LT(std::chrono::steady_clock::now(), give_up) << "the counter did not expire";
    std::this_thread::sleep_for(50ms);
  }
  EXPECT_EQ(cache.increment(key("counter"), 41, 60s), 42);
  cache.set(key("text"), "not a number");
  EXPECT_THROW(cache.increment(key("text"), 0, 60s), base::Error);
  EXPECT_THROW(cache.increment(key("counter"), 0, 0s), base::Error);
}

// Cuts the cache's connections to the test's database, as a restart of the server would.
void cut_connections(const std::string& cache_url) {
  const auto at = cache_url.rfind('@');
  const auto colon = cache_url.find(':', at);
  const auto slash = cache_url.find('/', at);
  const std::string password = cache_url.substr(9, at - 9);
  const std::string database = cache_url.substr(slash + 1);
  const int port = std::stoi(cache_url.substr(colon + 1, slash - colon - 1));
  const std::unique_ptr<redisContext, decltype(&redisFree)> redis(redisConnect("127.0.0.1", port),
                                                                  &redisFree);
  ASSERT_TRUE(redis && redis->err == 0);
  const auto run = [&](const std::string& command) {
    return std::unique_ptr<redisReply, decltype(&freeReplyObject)>(
        static_cast<redisReply*>(redisCommand(redis.get(), command.c_str())), &freeReplyObject);
  };
  run("AUTH " + password);
  const auto list = run("CLIENT LIST");
  ASSERT_TRUE(list && list->type == REDIS_REPLY_STRING);
  int cut = 0;
  for (const std::string& line : base::split(std::string_view(list->str, list->len), "\n")) {
    if (line.find(" db=" + database + " ") == std::string::npos) continue;
    const auto id = line.substr(3, line.find(' ') - 3);
    run("CLIENT KILL ID " + id);
    ++cut;
  }
  ASSERT_GT(cut, 0);
}

TEST_F(CacheTest, CarriesOnAfterItsConnectionsWereCut) {
  cache.set(key("kept"), 1);
  cut_connections(test::slot().cache_url);
  EXPECT_EQ(cache.get(key("kept")), base::Value(1));
  EXPECT_EQ(cache.increment(key("counter"), 0, 60s), 1);
}

TEST(CacheServer, IsUnavailableAtOnceWhenNothingListens) {
  Cache cache("redis://:secret@127.0.0.1:9/0");
  const auto started = std::chrono::steady_clock::now();
  EXPECT_THROW(cache.get("key"), base::Unavailable);
  EXPECT_THROW(cache.set("key", 1), base::Unavailable);
  EXPECT_THROW(cache.increment("key", 0, 60s), base::Unavailable);
  EXPECT_LT(std::chrono::steady_clock::now() - started, 2s);
}

TEST(CacheServer, IsUnavailableWithTheWrongPassword) {
  std::string url = test::slot().cache_url;
  url.replace(url.find("://:") + 4, url.rfind('@') - url.find("://:") - 4, "wrong");
  Cache cache(url);
  EXPECT_THROW(cache.get("key"), base::Unavailable);
}

TEST(CacheServer, RefusesAUrlOfAnotherKind) {
  for (const std::string url :
       {"http://127.0.0.1:6379/0", "redis://127.0.0.1:6379/x", "nonsense"}) {
    EXPECT_THROW(Cache{url}, base::Error) << url;
  }
}

}  // namespace
