#include "utils/fault_recurrence.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

namespace utils {
namespace {

pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

std::int64_t monotonicMs() {
  timespec now{};
  ::clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::int64_t>(now.tv_sec) * 1000 + now.tv_nsec / 1000000;
}

}  // namespace

int FaultRecurrence::recall(int sig, const void* address) {
  const pid_t self = currentThread();
  const std::int64_t now = monotonicMs();
  for (Slot& slot : slots_) {
    if (slot.thread.load() != self) continue;
    if (slot.sig.load() != sig ||
        slot.address.load() != reinterpret_cast<std::uintptr_t>(address) ||
        now - slot.atMs.load() > kWindowMs) {
      return 0;
    }
    return slot.mark.load();
  }
  return 0;
}

void FaultRecurrence::note(int sig, const void* address, int mark) {
  const pid_t self = currentThread();
  const std::int64_t now = monotonicMs();
  Slot* mine = nullptr;
  for (Slot& slot : slots_) {
    if (slot.thread.load() == self) {
      mine = &slot;
      break;
    }
  }
  // A slot nobody has noted in within the window is free, whoever had it: threads end and
  // their ids come back, and none of them says so.
  for (int i = 0; mine == nullptr && i < kThreads; ++i) {
    Slot& slot = slots_[i];
    pid_t owner = slot.thread.load();
    if ((owner == 0 || now - slot.atMs.load() > kWindowMs) &&
        slot.thread.compare_exchange_strong(owner, self)) {
      mine = &slot;
    }
  }
  if (mine == nullptr) return;  // too many threads faulting at once: each counts as new
  mine->mark.store(0);          // while the fields change, a recall finds no mark
  mine->sig.store(sig);
  mine->address.store(reinterpret_cast<std::uintptr_t>(address));
  mine->atMs.store(now);
  mine->mark.store(mark);
}

bool namesSignalHandler(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0
             ? action.sa_sigaction != nullptr
             : action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool callSignalHandler(const struct sigaction& action, int sig, siginfo_t* info, void* context) {
  if (!namesSignalHandler(action)) return false;
  if ((action.sa_flags & SA_SIGINFO) != 0) {
    action.sa_sigaction(sig, info, context);
  } else {
    action.sa_handler(sig);
  }
  return true;
}

}  // namespace utils
