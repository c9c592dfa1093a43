#include "endpoint_slot_table.h"

namespace base::ipmq {

namespace {
// Constant-initialised and trivially destructible: usable from any static initialiser and by
// threads still running while the process exits.
constinit EndpointSlotTable table;
}  // namespace

EndpointSlotTable& EndpointSlotTable::instance() { return table; }

std::int64_t EndpointSlotTable::claim() {
  // Reserve the count first: once it is ours a free flag exists, so the search below ends.
  std::uint64_t used = inUse_.load(std::memory_order_acquire);
  do {
    if (used >= static_cast<std::uint64_t>(kSlots)) return -1;
  } while (!inUse_.compare_exchange_weak(used, used + 1, std::memory_order_acq_rel));
  std::int64_t index = hint_.load(std::memory_order_relaxed);
  for (;;) {
    if (index < 0 || index >= kSlots) index = 0;
    std::uint8_t free = 0;
    if (flags_[index].compare_exchange_strong(free, 1, std::memory_order_acq_rel)) {
      hint_.exchange(index + 1 == kSlots ? 0 : index + 1, std::memory_order_relaxed);
      return index;
    }
    ++index;
  }
}

void EndpointSlotTable::release(std::int64_t index) {
  if (index < 0 || index >= kSlots) return;
  std::uint8_t used = 1;
  if (flags_[index].compare_exchange_strong(used, 0, std::memory_order_acq_rel)) {
    inUse_.fetch_sub(1, std::memory_order_acq_rel);
  }
}

}  // namespace base::ipmq
