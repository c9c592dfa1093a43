#pragma once

// The boundary of every unit of packing work that runs on a pool thread (one instrument of a
// structured-array, "v2" or "v4" result). Tests hook it to make a unit throw there; the module
// never sets the hook.

#include <algorithm>
#include <atomic>
#include <cstdint>
#include <stdexcept>
#include <utility>

#include "client/request_data.h"
#include "pyboundary/interpreter_lock.h"

namespace pymodule_data {

using PackerUnitHook = void (*)(const se::StockJob& job);

// Null in the module. Set by a test before a call and cleared after it.
extern std::atomic<PackerUnitHook> packerUnitHook;

// Called first by every unit.
inline void enterPackerUnit(const se::StockJob& job) {
  if (PackerUnitHook hook = packerUnitHook.load(std::memory_order_acquire)) hook(job);
}

// Runs body under the interpreter lock (given back on every way out); throws once the
// interpreter is finalising.
template <typename F>
void underInterpreterLock(F&& body) {
  if (!pyboundary::withInterpreterLock(std::forward<F>(body))) {
    throw std::runtime_error("the interpreter is finalising");
  }
}

// Runs body(from, to) over [0, n) in blocks, each under one take of the interpreter lock: cells
// holding lists cost a lock take per block rather than per list, and other Python threads get
// the lock between blocks. Throws once the interpreter is finalising.
template <typename F>
void inLockedBlocks(uint64_t n, F&& body) {
  constexpr uint64_t kBlock = 1024;
  for (uint64_t from = 0; from < n; from += kBlock) {
    const uint64_t to = std::min(n, from + kBlock);
    underInterpreterLock([&] { body(from, to); });
  }
}

}  // namespace pymodule_data
