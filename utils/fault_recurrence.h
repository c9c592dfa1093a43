#pragma once

#include <signal.h>
#include <sys/types.h>

#include <atomic>
#include <cstdint>

namespace utils {

// Tells a fault that came straight back from a new one. A handler that hands a kernel-reported
// fault to another handler, which returns, lets the faulting instruction run again: when the
// same thread faults again at the same address at once, that handler did not cure it, and the
// process would loop for ever on it. Per thread, lock-free and async-signal-safe; a thread
// that faulted longer than kWindowMs ago is forgotten, and so is every thread once more than
// kThreads of them faulted within that time.
class FaultRecurrence {
 public:
  static constexpr std::int64_t kWindowMs = 200;

  // The mark noted for this thread's fault `sig` at `address` within the window; 0 when there
  // is none (a new fault).
  int recall(int sig, const void* address);
  // Notes `mark` (not 0) for this thread's fault `sig` at `address`.
  void note(int sig, const void* address, int mark);

 private:
  static constexpr int kThreads = 64;
  struct Slot {
    std::atomic<pid_t> thread{0};
    std::atomic<int> sig{0};
    std::atomic<std::uintptr_t> address{0};
    std::atomic<std::int64_t> atMs{0};
    std::atomic<int> mark{0};
  };
  Slot slots_[kThreads];
};

// Whether a disposition names a function (not SIG_DFL, SIG_IGN). Async-signal-safe.
bool namesSignalHandler(const struct sigaction& action);

// Calls the handler that a saved disposition names, as the kernel would have called it. False
// when it names none (SIG_DFL, SIG_IGN): what then happens is the caller's to decide.
// Async-signal-safe.
bool callSignalHandler(const struct sigaction& action, int sig, siginfo_t* info, void* context);

}  // namespace utils
