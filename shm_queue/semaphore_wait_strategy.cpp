/*
 * Alternates spinning on the cursor with taking one unit from the shared count until the cursor
 * reaches the sequence.
 */
#include "semaphore_wait_strategy.h"

namespace base::ringbuffer {

std::int64_t SemaphoreWaitStrategy::waitFor(std::int64_t sequence, const std::int64_t* cursor) {
  for (;;) {
    const std::int64_t seen = spinOnCursor(sequence, cursor);
    if (seen >= sequence) return seen;
    semaphore_.wait();
  }
}

}  // namespace base::ringbuffer
