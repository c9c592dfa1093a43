/*
 * Spins up to kSpinReads sequentially consistent reads of the cursor, pausing the CPU between
 * them, and returns the last value read.
 */
#include "wait_strategy.h"

namespace base::ringbuffer {

std::int64_t spinOnCursor(std::int64_t sequence, const std::int64_t* cursor) {
  std::int64_t seen = loadSeqCst(cursor);
  for (int i = 0; i < kSpinReads && seen < sequence; ++i) {
    cpuRelax();
    seen = loadSeqCst(cursor);
  }
  return seen;
}

}  // namespace base::ringbuffer
