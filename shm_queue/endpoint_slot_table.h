#pragma once

#include <atomic>
#include <cstdint>

namespace base::ipmq {

// The process-wide limit on queue endpoints alive at once. Lives until the process ends.
class EndpointSlotTable {
 public:
  static constexpr std::int64_t kSlots = 1024;

  static EndpointSlotTable& instance();

  // A free slot's index, or −1 when every slot is in use.
  std::int64_t claim();
  // Returns a slot; an index out of range or a slot already free is ignored.
  void release(std::int64_t index);
  std::uint64_t inUse() const { return inUse_.load(std::memory_order_acquire); }

  constexpr EndpointSlotTable() = default;

 private:
  std::atomic<std::int64_t> hint_{0};
  std::atomic<std::uint64_t> inUse_{0};
  std::atomic<std::uint8_t> flags_[kSlots] = {};
};

}  // namespace base::ipmq
