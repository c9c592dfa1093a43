#pragma once

#include <chrono>
#include <cstdint>

#include "shared_word.h"

namespace base::ringbuffer {

using Deadline = std::chrono::steady_clock::time_point;

// How often a wait polls before it blocks: the cursor before touching the semaphore, and a
// named semaphore before sleeping on it.
inline constexpr int kSpinReads = 256;

// Reads the producer cursor a few hundred times with processor pauses in between (some
// microseconds) and returns as soon as it reaches `sequence`. The blocking strategies look at the
// cursor this way before each wait on their semaphore, so that a publication that follows
// closely is seen without a sleep or a system call, and without touching the semaphore.
std::int64_t spinOnCursor(std::int64_t sequence, const std::int64_t* cursor);

// How the consumer of a ring waits for entries and how producers wake it. One object over the
// wait area of a queue file, shared by the ring's two barriers.
class WaitStrategy {
 public:
  explicit WaitStrategy(std::uint8_t* area) : area_(area) {}
  virtual ~WaitStrategy() = default;
  WaitStrategy(const WaitStrategy&) = delete;
  WaitStrategy& operator=(const WaitStrategy&) = delete;

  // Waits until the producer cursor reaches `sequence` and returns the cursor as last read:
  // below `sequence` when the wait ended without it. The named-semaphore strategy raises
  // std::system_error when the operating system's wait fails.
  virtual std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) = 0;
  // Wakes the consumer after a publication. The semaphore strategies add a unit only when none
  // is pending: the consumer takes a unit and then looks at the cursor, which already shows the
  // claim of whoever found that unit pending, so no wake-up is lost, units do not pile up
  // while the consumer is busy, and a steady stream of messages costs no locked instruction.
  virtual void signalAll() = 0;
  // Bounds each wait; 0 or less waits without limit. Ignored by the untimed strategies.
  virtual void setTimeoutMs(std::int32_t) {}

  std::uint8_t* area() const { return area_; }

 protected:
  std::uint8_t* area_;
};

}  // namespace base::ringbuffer
