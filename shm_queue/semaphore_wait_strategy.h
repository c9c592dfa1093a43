#pragma once

#include <cstdint>

#include "shared_count_semaphore.h"
#include "wait_strategy.h"

namespace base::ringbuffer {

// Wait type 1: blocks on the count in the file until the cursor reaches the sequence.
class SemaphoreWaitStrategy final : public WaitStrategy {
 public:
  SemaphoreWaitStrategy(std::uint8_t* area, SharedCountSemaphore semaphore)
      : WaitStrategy(area), semaphore_(semaphore) {}
  std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) override;
  void signalAll() override { semaphore_.postIfIdle(); }

 private:
  SharedCountSemaphore semaphore_;
};

}  // namespace base::ringbuffer
