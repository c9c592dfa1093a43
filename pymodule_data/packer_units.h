#pragma once

// The boundary of every unit of packing work that runs on a pool thread (one instrument of a
// structured-array, "v2" or "v4" result). Tests hook it to make a unit throw there; the module
// never sets the hook.

#include <atomic>

#include "client/request_data.h"

namespace pymodule_data {

using PackerUnitHook = void (*)(const se::StockJob& job);

// Null in the module. Set by a test before a call and cleared after it.
extern std::atomic<PackerUnitHook> packerUnitHook;

// Called first by every unit.
inline void enterPackerUnit(const se::StockJob& job) {
  if (PackerUnitHook hook = packerUnitHook.load(std::memory_order_acquire)) hook(job);
}

}  // namespace pymodule_data
