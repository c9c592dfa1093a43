/*
 * Polls the cursor with acquire loads, yielding the thread after the first 100 misses, until the
 * cursor reaches the sequence.
 */
#include "yielding_wait_strategy.h"

#include <thread>

namespace base::ringbuffer {

std::int64_t YieldingWaitStrategy::waitFor(std::int64_t sequence, const std::int64_t* cursor) {
  int spins = 100;
  for (;;) {
    const std::int64_t seen = loadAcquire(cursor);
    if (seen >= sequence) return seen;
    if (spins == 0) {
      std::this_thread::yield();
    } else {
      --spins;
    }
  }
}

}  // namespace base::ringbuffer
