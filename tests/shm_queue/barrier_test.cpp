#include <gtest/gtest.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <cstring>
#include <memory>
#include <thread>
#include <vector>

#include "shm_queue/ring_buffer.h"
#include "tests/support/shm_block.h"

namespace {

namespace rb = base::ringbuffer;
using testsupport::HeapRing;
constexpr std::int64_t kNone = rb::ProducerBarrier::kNoSequence;

class Barriers : public ::testing::Test {
 protected:
  static constexpr std::int64_t N = 8;
  Barriers() : heap_(64, N, rb::kYielding) {}
  rb::MultiProducerBarrier& producer() { return heap_.ring().producerBarrier(); }
  rb::SingleConsumerBarrier& consumer() { return heap_.ring().consumerBarrier(); }
  std::unique_ptr<rb::ProducerBarrierViewer> viewer() { return producer().newViewer(); }

  HeapRing heap_;
};

TEST_F(Barriers, ClaimsOutsideOneToNOrWithoutAGateClaimNothing) {
  std::int64_t out = 42;
  EXPECT_EQ(producer().next(0), kNone);
  EXPECT_EQ(producer().next(N + 1), kNone);
  EXPECT_FALSE(producer().tryNext(0, out));
  EXPECT_FALSE(producer().tryNext(N + 1, out));
  EXPECT_EQ(out, 42);
  // A barrier over the same area that was never given a gate.
  auto* area = reinterpret_cast<std::uint8_t*>(heap_.block().bytes()) + 72;
  rb::MultiProducerBarrier ungated(N, area, heap_.ring().waitStrategy());
  EXPECT_EQ(ungated.next(), kNone);
  EXPECT_FALSE(ungated.tryNext(out));
  EXPECT_EQ(producer().cursor(), -1);
}

TEST_F(Barriers, AFullRingRefusesTryNextAndHoldsNextUntilTheConsumerCommits) {
  for (std::int64_t i = 0; i < N; ++i) EXPECT_EQ(producer().next(), i);
  std::int64_t out = 42;
  EXPECT_FALSE(producer().tryNext(out));
  EXPECT_EQ(producer().cursor(), N - 1);

  std::atomic<std::int64_t> ninth{-2};
  std::thread claimer([&] { ninth = producer().next(); });
  std::this_thread::sleep_for(std::chrono::milliseconds(50));
  EXPECT_EQ(ninth.load(), -2);
  consumer().commit(0);
  claimer.join();
  EXPECT_EQ(ninth.load(), N);
}

TEST_F(Barriers, ClaimingSeveralReturnsTheHighest) {
  EXPECT_EQ(producer().next(3), 2);
  std::int64_t out = 0;
  EXPECT_TRUE(producer().tryNext(5, out));
  EXPECT_EQ(out, 7);
  EXPECT_FALSE(producer().tryNext(1, out));
  producer().publish(0, 7);
  EXPECT_EQ(consumer().waitFor(0), 7);
}

TEST_F(Barriers, OnlyTheContiguousPublishedRunIsVisible) {
  EXPECT_EQ(producer().next(6), 5);
  producer().publish(0, 3);
  producer().publish(5);
  EXPECT_EQ(viewer()->highestPublished(4, 5), 3);
  EXPECT_EQ(consumer().waitFor(4), 3);  // claimed, not yet published: below the request
  std::int64_t out = -9;
  EXPECT_FALSE(consumer().tryWaitFor(4, out));
  producer().publish(4);
  EXPECT_EQ(viewer()->highestPublished(4, 5), 5);
  EXPECT_TRUE(consumer().tryWaitFor(4, out));
  EXPECT_EQ(out, 5);
}

TEST_F(Barriers, ASlotHoldingThePreviousLapReadsAsUnpublished) {
  producer().next(N);
  producer().publish(0, N - 1);
  consumer().commit(N - 1);
  EXPECT_EQ(producer().next(), N);  // same slot as 0, next lap
  EXPECT_EQ(viewer()->highestPublished(N, N), N - 1);
  producer().publish(N);
  EXPECT_EQ(viewer()->highestPublished(N, N), N);
  EXPECT_EQ(viewer()->highestPublished(0, 0), -1);  // slot 0 now holds lap 1
}

TEST_F(Barriers, TryWaitBeyondTheProducerCursorReturnsAtOnce) {
  std::int64_t out = -9;
  EXPECT_FALSE(consumer().tryWaitFor(0, out));
  producer().publish(producer().next());
  EXPECT_FALSE(consumer().tryWaitFor(1, out));
  EXPECT_TRUE(consumer().tryWaitFor(0, out));
  EXPECT_EQ(out, 0);
}

TEST_F(Barriers, ACorruptCursorFailsClaimsInsteadOfOverflowing) {
  auto* cursor = reinterpret_cast<std::int64_t*>(heap_.block().bytes() + 72 + 8);
  for (std::int64_t bad : {INT64_MAX, INT64_MIN, std::int64_t{-2}}) {
    SCOPED_TRACE(bad);
    *cursor = bad;
    std::int64_t out = 0;
    EXPECT_EQ(producer().next(), kNone);
    EXPECT_FALSE(producer().tryNext(out));
  }
  // The consumer's walk over the cells stays within one lap however far the cursor claims.
  EXPECT_EQ(viewer()->highestPublished(0, INT64_MAX), -1);
}

// Producers that share one barrier over a small ring lap the consumer many times. Each entry
// is written plainly, as an endpoint writes it; under ThreadSanitizer a claim that trusted
// another producer's cached view of the consumer, without the consumer's progress ordered
// before it, shows up as a race between two laps' writes of one entry.
TEST_F(Barriers, ProducersSharingABarrierNeverOverwriteAnEntryBeforeItIsRead) {
  constexpr int kProducers = 4;
  constexpr std::int64_t kEach = 50000;
  std::vector<std::thread> producers;
  for (int p = 0; p < kProducers; ++p) {
    producers.emplace_back([this, p] {
      for (std::int64_t i = 0; i < kEach; ++i) {
        const std::int64_t s = producer().next();
        const std::int64_t word[2] = {p, i};
        std::memcpy(heap_.ring().entry(s), word, sizeof word);
        producer().publish(s);
      }
    });
  }
  std::int64_t next[kProducers] = {};
  bool ordered = true;
  std::int64_t consumed = -1;
  while (consumed + 1 < kProducers * kEach) {
    const std::int64_t end = consumer().waitFor(consumed + 1);
    for (std::int64_t s = consumed + 1; s <= end; ++s) {
      std::int64_t word[2];
      std::memcpy(word, heap_.ring().entry(s), sizeof word);
      const bool known = word[0] >= 0 && word[0] < kProducers;
      ordered &= known && word[1] == next[word[0]];
      if (known) ++next[word[0]];
    }
    if (end > consumed) {
      consumer().commit(end);
      consumed = end;
    }
  }
  for (auto& t : producers) t.join();
  EXPECT_TRUE(ordered);
  for (const std::int64_t n : next) EXPECT_EQ(n, kEach);
}

}  // namespace
