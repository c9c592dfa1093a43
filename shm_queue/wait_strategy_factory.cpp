/*
 * Builds the wait strategy named by a wait type over a queue file's wait area. With kFormat it
 * writes the tag and the initial state; with kAttach it builds on what another process already
 * wrote. The count strategies keep a 32-bit counter at kWaitWordOffset, which formatting zeroes.
 * The named-semaphore strategy stores a fresh 64-bit id at that same offset, and attaching
 * processes read it back to open the same semaphore. Every failure returns null, with the reason
 * in the error string when one is given.
 */
#include "wait_strategy_factory.h"

#include <time.h>

#include <cstring>
#include <optional>
#include <utility>

#include "named_semaphore.h"
#include "queue_layout.h"
#include "semaphore_wait_strategy.h"
#include "shared_count_semaphore.h"
#include "timed_semaphore_wait_strategy.h"
#include "yielding_wait_strategy.h"

namespace base::ringbuffer {

namespace {

void writeTag(std::uint8_t* at, const char (&tag)[kTagSize]) { std::memcpy(at, tag, kTagSize); }

// The id of a new named semaphore: the monotonic clock in nanoseconds, as a high-resolution
// counter that two processes practically never read alike.
std::uint64_t newSemaphoreId() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  // The value is seconds times one billion plus nanoseconds: 2 s and 5 ns give 2000000005.
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

}  // namespace

std::shared_ptr<WaitStrategy> makeWaitStrategy(std::int32_t waitType, std::uint8_t* area,
                                               WaitAreaInit init, std::string* error) {
  const bool format = init == WaitAreaInit::kFormat;
  auto* count = reinterpret_cast<std::uint32_t*>(area + kWaitWordOffset);
  switch (waitType) {
    case kYielding:
      if (format) writeTag(area, kYieldTag);
      return std::make_shared<YieldingWaitStrategy>(area);
    case kSemaphore:
      if (format) {
        writeTag(area, kSemaphoreTag);
        storeRelease<std::uint32_t>(count, 0);
      }
      return std::make_shared<SemaphoreWaitStrategy>(area, SharedCountSemaphore(count));
    case kTimedCount:
      if (format) {
        writeTag(area, kTimedTag);
        storeRelease<std::uint32_t>(count, 0);
      }
      return std::make_shared<TimedCountWaitStrategy>(area, SharedCountSemaphore(count));
    case kTimedNamedSemaphore: {
      std::optional<NamedSemaphore> semaphore;
      if (format) {
        const std::uint64_t id = newSemaphoreId();
        // This records the address of the wait word as mapped in the formatting process, and
        // stores it at kWaitAddressOffset next to the id.
        const auto self = reinterpret_cast<std::uintptr_t>(area + kWaitWordOffset);
        writeTag(area, kTimedTag);
        std::memcpy(area + kWaitWordOffset, &id, sizeof id);
        std::memcpy(area + kWaitAddressOffset, &self, sizeof self);
        semaphore = NamedSemaphore::create(id, error);
      } else {
        std::uint64_t id = 0;
        std::memcpy(&id, area + kWaitWordOffset, sizeof id);
        // The id must be the one the formatting process wrote, or open finds no semaphore. A
        // failed create or open leaves the optional empty, and the check below then returns null.
        semaphore = NamedSemaphore::open(id, error);
      }
      if (!semaphore) return nullptr;
      return std::make_shared<TimedNamedWaitStrategy>(area, std::move(*semaphore));
    }
    default:
      if (error != nullptr) *error = "unknown wait type " + std::to_string(waitType);
      return nullptr;
  }
}

}  // namespace base::ringbuffer
