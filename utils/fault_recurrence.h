#pragma once

#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace utils {

// Tells a fault that came straight back from a new one. A handler that hands a kernel-reported
// fault to another handler, which returns, lets the faulting instruction run again: when the
// same thread faults again at the same address at once, that handler did not cure it, and the
// process would loop for ever on it. Per thread, lock-free and async-signal-safe; a thread
// that faulted longer than the window ago is forgotten, and so is every thread once more than
// kThreads of them faulted within that time.
class FaultRecurrence {
 public:
  static constexpr std::int64_t kWindowMs = 200;

  constexpr FaultRecurrence() = default;
  // A shorter window, for tests that need slots to go stale at once.
  constexpr explicit FaultRecurrence(std::int64_t windowMs) : windowMs_(windowMs) {}

  // The mark noted for this thread's fault `sig` at `address` within the window; 0 when there
  // is none (a new fault).
  int recall(int sig, const void* address);
  // Notes `mark` (not 0) for this thread's fault `sig` at `address`.
  void note(int sig, const void* address, int mark);

 private:
  static constexpr int kThreads = 64;
  struct Slot {
    // The owning thread (low 32 bits), a writing flag (bit 32) and a count of claims (above).
    // A thread writes a slot only after one compare-and-swap set the flag, its own slot as
    // much as another's gone stale, so no two threads ever write one slot; the count makes a
    // claim that looked at the slot before its owner renewed it fail.
    std::atomic<std::uint64_t> owner{0};
    std::atomic<int> sig{0};
    std::atomic<std::uintptr_t> address{0};
    std::atomic<std::int64_t> atMs{0};
    std::atomic<int> mark{0};
  };
  static_assert(std::atomic<std::uint64_t>::is_always_lock_free &&
                    std::atomic<std::uintptr_t>::is_always_lock_free &&
                    std::atomic<std::int64_t>::is_always_lock_free &&
                    std::atomic<int>::is_always_lock_free,
                "read and written inside signal handlers");

  std::int64_t windowMs_ = kWindowMs;
  Slot slots_[kThreads];
};

}  // namespace utils
