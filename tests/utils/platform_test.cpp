/*
 * Checks two platform helpers: a thread name longer than 15 bytes is cut when it is set, and
 * CSingletonT builds its instance once when many threads reach it first at the same time, and
 * builds it again after a constructor throws.
 */
#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "utils/singleton.h"
#include "utils/thread_name.h"

namespace {

TEST(ThreadName, LongNamesAreCutTo15Bytes) {
  std::string seen;
  std::thread([&] {
    // The name is 16 bytes long, so dropping its last byte leaves the 15-byte "dispatchThread1".
    utils::setCurrentThreadName("dispatchThread10");
    seen = utils::currentThreadName();
  }).join();
  EXPECT_EQ(seen, "dispatchThread1");
}

struct Counted {
  static inline std::atomic<int> constructed{0};
  int untouched;  // zero-filled storage: the constructor leaves it alone
  Counted() {
    ++constructed;
    std::this_thread::sleep_for(std::chrono::milliseconds(20));
  }
};
// Counted comes first among the bases, so its counting constructor runs each time the singleton is
// built.
struct CountedSingleton : Counted, utils::CSingletonT<CountedSingleton> {};

TEST(Singleton, ConcurrentFirstUseConstructsOnce) {
  CountedSingleton* seen[8] = {};
  std::vector<std::thread> threads;
  // Eight threads race on first use, and the 20 ms sleep in the constructor widens the window in
  // which a second construction could start.
  for (auto& slot : seen) threads.emplace_back([&slot] { slot = CountedSingleton::instance(); });
  for (auto& t : threads) t.join();
  for (auto* p : seen) EXPECT_EQ(p, seen[0]);
  EXPECT_EQ(Counted::constructed.load(), 1);
  EXPECT_EQ(seen[0]->untouched, 0);
}

struct Throwing : utils::CSingletonT<Throwing> {
  static inline int attempts = 0;
  Throwing() {
    // Only the first construction throws, so a retry succeeds and attempts ends at 2.
    if (++attempts == 1) throw std::runtime_error("first try fails");
  }
};

TEST(Singleton, FailedCreationIsRetried) {
  EXPECT_THROW(Throwing::instance(), std::runtime_error);
  EXPECT_NE(Throwing::instance(), nullptr);
  EXPECT_EQ(Throwing::attempts, 2);
}

}  // namespace
