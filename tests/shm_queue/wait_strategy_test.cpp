/*
 * Drives the wait strategy of a HeapRing ring through a consumer's waitFor, first for every wait
 * type and then for the two timed types alone. The helpers downcast the ring's strategy to the
 * timed-count or named-semaphore kind, so tests can read and post its pending wake-up units.
 * Time-outs are set on the strategy before each wait, and a wait that gives up returns a sequence
 * below the one asked for. The named-semaphore tests tie the id stored in the file to a system
 * semaphore opened by name.
 */
#include "shm_queue/wait_strategy.h"

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <string>
#include <thread>

#include "shm_queue/named_semaphore.h"
#include "shm_queue/ring_buffer.h"
#include "shm_queue/semaphore_wait_strategy.h"
#include "shm_queue/shared_count_semaphore.h"
#include "shm_queue/timed_semaphore_wait_strategy.h"
#include "shm_queue/wait_strategy_factory.h"
#include "shm_queue/yielding_wait_strategy.h"
#include "tests/support/shm_block.h"

namespace {

namespace rb = base::ringbuffer;
using Clock = std::chrono::steady_clock;
using std::chrono::milliseconds;
using testsupport::HeapRing;

std::int64_t elapsedMs(Clock::time_point since) {
  return std::chrono::duration_cast<milliseconds>(Clock::now() - since).count();
}

// Units left in the ring's semaphore: the count in the file, or the named semaphore's value.
int semaphoreUnits(rb::RingBuffer& ring) {
  // The named strategy is tried first. A strategy of neither timed kind gives -1, which no unit
  // count can reach.
  if (auto* named = dynamic_cast<rb::TimedNamedWaitStrategy*>(ring.waitStrategy().get())) {
    return named->semaphore().value();
  }
  auto* timed = dynamic_cast<rb::TimedCountWaitStrategy*>(ring.waitStrategy().get());
  return timed != nullptr ? static_cast<int>(timed->semaphore().value()) : -1;
}

// Posts units the way a peer that signals every publication would.
void postUnits(rb::RingBuffer& ring, int units) {
  for (int i = 0; i < units; ++i) {
    if (auto* named = dynamic_cast<rb::TimedNamedWaitStrategy*>(ring.waitStrategy().get())) {
      named->semaphore().post();
    } else {
      // A dynamic_cast to a reference throws std::bad_cast for a strategy of neither kind, so
      // callers pass only timed rings.
      dynamic_cast<rb::TimedCountWaitStrategy&>(*ring.waitStrategy()).semaphore().post();
    }
  }
}

class EveryWaitType : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(EveryWaitType, AWaitWithoutTimeOutEndsWhenTheSequenceIsPublished) {
  HeapRing heap(64, 8, GetParam());
  ASSERT_TRUE(heap.ok());
  rb::RingBuffer& ring = heap.ring();
  // With 0 there is no time-out, so the loop below can end only once sequence 0 is published.
  ring.waitStrategy()->setTimeoutMs(0);
  std::thread producer([&] {
    // The 30 ms delay means the consumer is usually already waiting when the publish arrives.
    std::this_thread::sleep_for(milliseconds(30));
    ring.producerBarrier().publish(ring.producerBarrier().next());
  });
  // A consumer that sees the claim before its publish gives up after a short spin (a slow
  // producer under a thread checker); the claim must then exist, and a second wait finds it.
  std::int64_t got = ring.consumerBarrier().waitFor(0);
  while (got < 0) {
    ASSERT_GE(ring.producerBarrier().cursor(), 0);
    got = ring.consumerBarrier().waitFor(0);
  }
  EXPECT_EQ(got, 0);
  producer.join();
}

INSTANTIATE_TEST_SUITE_P(WaitTypes, EveryWaitType,
                         ::testing::Values(rb::kYielding, rb::kSemaphore, rb::kTimedCount,
                                           rb::kTimedNamedSemaphore));

class TimedWaitTypes : public ::testing::TestWithParam<std::int32_t> {};

TEST_P(TimedWaitTypes, AWaitWithoutProducerEndsAtItsTimeOutBelowTheSequence) {
  HeapRing heap(64, 8, GetParam());
  ASSERT_TRUE(heap.ok());
  heap.ring().waitStrategy()->setTimeoutMs(100);
  const auto start = Clock::now();
  // Nothing is ever published, so the wait runs its full 100 ms and returns below 0.
  EXPECT_LT(heap.ring().consumerBarrier().waitFor(0), 0);
  EXPECT_GE(elapsedMs(start), 100);
  EXPECT_LT(elapsedMs(start), 5000);  // ended, with room for a busy machine
}

TEST_P(TimedWaitTypes, SurplusUnitsAreDrainedOneLookEachThenTheWaitBlocks) {
  HeapRing heap(64, 8, GetParam());
  ASSERT_TRUE(heap.ok());
  rb::RingBuffer& ring = heap.ring();
  // Three units are posted with nothing published. The wait takes each unit, finds sequence 0
  // still absent each time, and only then blocks for the full 100 ms, leaving 0 units.
  postUnits(ring, 3);
  EXPECT_EQ(semaphoreUnits(ring), 3);
  ring.waitStrategy()->setTimeoutMs(100);
  const auto start = Clock::now();
  EXPECT_LT(ring.consumerBarrier().waitFor(0), 0);
  EXPECT_GE(elapsedMs(start), 100);
  EXPECT_EQ(semaphoreUnits(ring), 0);
}

TEST_P(TimedWaitTypes, ASignalAddsAUnitOnlyWhenNoneIsPending) {
  HeapRing heap(64, 8, GetParam());
  ASSERT_TRUE(heap.ok());
  rb::RingBuffer& ring = heap.ring();
  // Three signals with no consumer leave one unit, not three.
  for (int i = 0; i < 3; ++i) ring.waitStrategy()->signalAll();
  EXPECT_EQ(semaphoreUnits(ring), 1);
  ring.waitStrategy()->setTimeoutMs(10);
  EXPECT_LT(ring.consumerBarrier().waitFor(0), 0);  // took the unit, found nothing, timed out
  EXPECT_EQ(semaphoreUnits(ring), 0);
  // Publishing signals once more. The unit it adds lets the next wait return 0 at once.
  ring.producerBarrier().publish(ring.producerBarrier().next());
  EXPECT_EQ(semaphoreUnits(ring), 1);
  EXPECT_EQ(ring.consumerBarrier().waitFor(0), 0);
}

TEST_P(TimedWaitTypes, APublicationWakesABlockedWaitPromptly) {
  HeapRing heap(64, 8, GetParam());
  ASSERT_TRUE(heap.ok());
  rb::RingBuffer& ring = heap.ring();
  ring.waitStrategy()->setTimeoutMs(5000);
  Clock::time_point published;
  std::thread producer([&] {
    std::this_thread::sleep_for(milliseconds(50));
    // The time is taken before publish, so the measured delay covers the whole wake-up path.
    published = Clock::now();
    ring.producerBarrier().publish(ring.producerBarrier().next());
  });
  EXPECT_EQ(ring.consumerBarrier().waitFor(0), 0);
  producer.join();
  EXPECT_LT(elapsedMs(published), 2500);  // well before the wait's 5 s time-out
}

INSTANTIATE_TEST_SUITE_P(WaitTypes, TimedWaitTypes,
                         ::testing::Values(rb::kTimedCount, rb::kTimedNamedSemaphore));

TEST(NamedSemaphore, NameSpellsTheIdBytesInMemoryOrder) {
  EXPECT_EQ(rb::NamedSemaphore::nameFor(0x0102030405060708ull), "/boost.ipc0807060504030201");
  // Zero bytes are spelled out too, so every name has the same length after its prefix.
  EXPECT_EQ(rb::NamedSemaphore::nameFor(0xABull), "/boost.ipcAB00000000000000");
}

TEST(NamedSemaphore, FormatStoresTheIdAndMakesTheSemaphoreWithCountZero) {
  HeapRing heap(64, 8, rb::kTimedNamedSemaphore);
  ASSERT_TRUE(heap.ok());
  // The word at 72 holds the semaphore id, which must not be zero. The word at 80 holds the
  // address of that id within this block.
  const std::uint64_t id = heap.block().u64(72);
  EXPECT_NE(id, 0u);
  EXPECT_EQ(heap.block().u64(80), reinterpret_cast<std::uintptr_t>(heap.block().bytes() + 72));
  auto semaphore = rb::NamedSemaphore::open(id);
  ASSERT_TRUE(semaphore.has_value());
  EXPECT_EQ(semaphore->value(), 0);
  heap.ring().waitStrategy()->signalAll();
  EXPECT_EQ(semaphore->value(), 1);  // one semaphore, found by name from the file
}

TEST(NamedSemaphore, AttachingWithoutTheSemaphoreIsRefused) {
  HeapRing heap(64, 8, rb::kTimedNamedSemaphore);
  ASSERT_TRUE(heap.ok());
  // Only the system semaphore is removed and the file stays valid, so the attach can fail only on
  // opening it.
  ASSERT_TRUE(rb::NamedSemaphore::remove(heap.block().u64(72)));
  std::uint64_t size = heap.block().size();
  std::string error;
  EXPECT_EQ(rb::RingBuffer::attach(heap.block().bytes(), size, 0, &error), nullptr);
  EXPECT_NE(error.find("cannot open semaphore /boost.ipc"), std::string::npos) << error;
}

}  // namespace
