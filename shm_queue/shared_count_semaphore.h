#pragma once

#include <cstdint>

#include "shared_word.h"
#include "wait_strategy.h"

namespace base::ringbuffer {

// A counting semaphore held in a 32-bit word of the queue file, so both processes share it.
// Waiting polls with back-off (pauses, then yields, then short sleeps).
class SharedCountSemaphore {
 public:
  explicit SharedCountSemaphore(std::uint32_t* count) : count_(count) {}
  void post() { fetchAdd<std::uint32_t>(count_, 1); }
  // Posts only when no unit is pending: a pending unit wakes the consumer just as well.
  void postIfIdle() {
    if (loadSeqCst(count_) == 0) post();
  }
  bool tryWait();
  void wait();
  bool waitUntil(Deadline deadline);
  std::uint32_t value() const { return loadAcquire(count_); }

 private:
  std::uint32_t* count_;
};

}  // namespace base::ringbuffer
