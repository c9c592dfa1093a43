#include "shared_count_semaphore.h"

#include <algorithm>
#include <chrono>
#include <thread>

namespace base::ringbuffer {

namespace {

// Back-off between polls of the shared count: processor pauses for some microseconds, then
// thread yields, then sleeps that double from 50 us to 1 ms (so a short stall of the producer
// costs little latency and a long idle little processor) and never overshoot the deadline.
class SpinBackoff {
 public:
  void pause(Deadline deadline = Deadline::max()) {
    if (round_ < kPauseRounds) {
      const unsigned pauses = 1u << std::min(round_, 6u);
      for (unsigned i = 0; i < pauses; ++i) cpuRelax();
    } else if (round_ < kPauseRounds + kYieldRounds) {
      std::this_thread::yield();
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(sleep_, deadline - now));
      sleep_ = std::min<std::chrono::microseconds>(sleep_ * 2, std::chrono::milliseconds(1));
    }
    if (round_ < kPauseRounds + kYieldRounds) ++round_;
  }

 private:
  static constexpr unsigned kPauseRounds = 16;
  static constexpr unsigned kYieldRounds = 32;
  unsigned round_ = 0;
  std::chrono::microseconds sleep_{50};
};

}  // namespace

bool SharedCountSemaphore::tryWait() {
  std::uint32_t seen = loadAcquire(count_);
  while (seen != 0) {
    if (compareExchange<std::uint32_t>(count_, seen, seen - 1)) return true;
  }
  return false;
}

void SharedCountSemaphore::wait() {
  SpinBackoff backoff;
  while (!tryWait()) backoff.pause();
}

bool SharedCountSemaphore::waitUntil(Deadline deadline) {
  if (tryWait()) return true;
  SpinBackoff backoff;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (tryWait()) return true;
    backoff.pause(deadline);
  }
}

}  // namespace base::ringbuffer
