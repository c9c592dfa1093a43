#pragma once

#include <cstdint>

#include "wait_strategy.h"

namespace base::ringbuffer {

// Wait type 0: spins 100 reads, then yields the thread between reads. Never gives up.
class YieldingWaitStrategy final : public WaitStrategy {
 public:
  using WaitStrategy::WaitStrategy;
  std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) override;
  void signalAll() override {}
};

}  // namespace base::ringbuffer
