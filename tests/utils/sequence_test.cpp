/*
 * Checks that nextSequence starts at 1 in a fresh process and that concurrent threads never draw
 * the same number.
 */
#include "utils/sequence.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <thread>
#include <vector>

namespace {

// Run in a fresh process (the threadsafe style re-executes the binary), where nothing has drawn
// yet.
TEST(SequenceDeathTest, FirstNumberInAProcessIsOne) {
  GTEST_FLAG_SET(death_test_style, "threadsafe");
  // The child exits with 0 only if its first two draws are 1 and then 2.
  EXPECT_EXIT(std::exit(utils::nextSequence() == 1 && utils::nextSequence() == 2 ? 0 : 1),
              testing::ExitedWithCode(0), "");
}

TEST(Sequence, ThreadsNeverDrawTheSameNumber) {
  constexpr int kThreads = 8;
  constexpr int kDraws = 20000;
  std::vector<std::vector<int64_t>> drawn(kThreads);
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&drawn, t] {
      for (int i = 0; i < kDraws; ++i) drawn[t].push_back(utils::nextSequence());
    });
  }
  for (auto& thread : threads) thread.join();
  std::vector<int64_t> all;
  for (const auto& d : drawn) {
    // Each thread's own draws must rise, since later calls on one thread never get a smaller
    // number.
    EXPECT_TRUE(std::is_sorted(d.begin(), d.end()));
    all.insert(all.end(), d.begin(), d.end());
  }
  std::sort(all.begin(), all.end());
  // After sorting, any number drawn twice sits next to its copy, which adjacent_find would find.
  EXPECT_EQ(std::adjacent_find(all.begin(), all.end()), all.end());
  EXPECT_GE(all.front(), 1);
}

}  // namespace
