#pragma once

#include <atomic>
#include <chrono>
#include <cstdint>
#include <utility>

#include "named_semaphore.h"
#include "shared_count_semaphore.h"
#include "wait_strategy.h"

namespace base::ringbuffer {

// Wait types 2 (over the count in the file) and 3 (over a named semaphore): blocks at most the
// time-out per look at the cursor, measured on the steady clock. Each wake-up takes one unit
// and is followed by a fresh look, so surplus units drain one per look before the wait blocks.
template <typename Semaphore>
class TimedSemaphoreWaitStrategy final : public WaitStrategy {
 public:
  TimedSemaphoreWaitStrategy(std::uint8_t* area, Semaphore semaphore)
      : WaitStrategy(area), semaphore_(std::move(semaphore)) {}

  std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) override {
    for (;;) {
      const std::int64_t seen = spinOnCursor(sequence, cursor);
      if (seen >= sequence) return seen;
      const std::int32_t timeout = timeoutMs_.load(std::memory_order_relaxed);
      if (timeout <= 0) {
        semaphore_.wait();
        continue;
      }
      const Deadline deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
      if (!semaphore_.waitUntil(deadline)) return seen;
    }
  }
  void signalAll() override { semaphore_.postIfIdle(); }
  void setTimeoutMs(std::int32_t milliseconds) override {
    timeoutMs_.store(milliseconds, std::memory_order_relaxed);
  }

  Semaphore& semaphore() { return semaphore_; }

 private:
  Semaphore semaphore_;
  // Set by the ring's owner while the consumer may be waiting.
  std::atomic<std::int32_t> timeoutMs_{0};
};

using TimedCountWaitStrategy = TimedSemaphoreWaitStrategy<SharedCountSemaphore>;
using TimedNamedWaitStrategy = TimedSemaphoreWaitStrategy<NamedSemaphore>;

}  // namespace base::ringbuffer
