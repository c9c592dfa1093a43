#include "utils/fault_recurrence.h"

#include <gtest/gtest.h>
#include <signal.h>

#include <atomic>
#include <cstdint>
#include <thread>
#include <vector>

namespace {

TEST(FaultRecurrence, RecallsOnlyTheSameThreadsSameFault) {
  utils::FaultRecurrence recurrence;
  int here = 0, there = 0;
  recurrence.note(SIGBUS, &here, 3);
  EXPECT_EQ(recurrence.recall(SIGBUS, &here), 3);
  EXPECT_EQ(recurrence.recall(SIGBUS, &there), 0);
  EXPECT_EQ(recurrence.recall(SIGSEGV, &here), 0);
  int elsewhere = -1;
  std::thread([&] { elsewhere = recurrence.recall(SIGBUS, &here); }).join();
  EXPECT_EQ(elsewhere, 0);
}

// More threads than slots, each noting its own fault over and over with a window that lets
// every slot go stale within a millisecond: slots change hands all the time, and a thread
// renewing its own slot races one taking it over. A slot written by two threads at once would
// give a thread another's mark for its own fault.
TEST(FaultRecurrence, SlotsChangingHandsNeverMixTwoThreadsFaults) {
  utils::FaultRecurrence recurrence(0);
  constexpr int kThreads = 96, kRounds = 20000;
  std::atomic<int> mixed{0}, recalled{0};
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([&, t] {
      const auto* address = reinterpret_cast<const void*>(std::uintptr_t{4096} * (t + 1));
      for (int i = 0; i < kRounds; ++i) {
        recurrence.note(SIGBUS, address, t + 1);
        const int mark = recurrence.recall(SIGBUS, address);
        if (mark != 0 && mark != t + 1) ++mixed;
        if (mark == t + 1) ++recalled;
      }
    });
  }
  for (auto& thread : threads) thread.join();
  EXPECT_EQ(mixed.load(), 0);
  EXPECT_GT(recalled.load(), 0);  // the check above had something to look at
}

}  // namespace
