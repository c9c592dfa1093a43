#include "utils/fault_recurrence.h"

#include <sys/syscall.h>
#include <time.h>
#include <unistd.h>

#include <initializer_list>

namespace utils {
namespace {

constexpr std::uint64_t kThreadMask = 0xffffffffu;
constexpr std::uint64_t kWriting = std::uint64_t{1} << 32;
constexpr std::uint64_t kOneClaim = std::uint64_t{1} << 33;

pid_t currentThread() { return static_cast<pid_t>(::syscall(SYS_gettid)); }

pid_t threadOf(std::uint64_t owner) { return static_cast<pid_t>(owner & kThreadMask); }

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
    const std::uint64_t owner = slot.owner.load();
    if (threadOf(owner) != self || (owner & kWriting) != 0) continue;
    const int noted = slot.sig.load();
    const std::uintptr_t at = slot.address.load();
    const std::int64_t atMs = slot.atMs.load();
    const int mark = slot.mark.load();
    // Taken over while we read: what we read may be partly another thread's.
    if (slot.owner.load() != owner) return 0;
    if (noted != sig || at != reinterpret_cast<std::uintptr_t>(address) || now - atMs > windowMs_) {
      return 0;
    }
    return mark;
  }
  return 0;
}

void FaultRecurrence::note(int sig, const void* address, int mark) {
  const pid_t self = currentThread();
  const std::int64_t now = monotonicMs();
  // First this thread's own slot; then one that is free, or that nobody has noted in within the
  // window, whoever had it: threads end and their ids come back, and none of them says so.
  for (const bool own : {true, false}) {
    for (Slot& slot : slots_) {
      std::uint64_t owner = slot.owner.load();
      if ((owner & kWriting) != 0) continue;
      const pid_t thread = threadOf(owner);
      if (own ? thread != self : thread != 0 && now - slot.atMs.load() <= windowMs_) continue;
      const std::uint64_t claimed = (owner & ~kThreadMask & ~kWriting) + kOneClaim;
      if (!slot.owner.compare_exchange_strong(
              owner, claimed | kWriting | static_cast<std::uint32_t>(self))) {
        continue;
      }
      slot.sig.store(sig);
      slot.address.store(reinterpret_cast<std::uintptr_t>(address));
      slot.atMs.store(now);
      slot.mark.store(mark);
      slot.owner.store(claimed | static_cast<std::uint32_t>(self));
      return;
    }
  }
  // Too many threads faulting at once: this one's next fault counts as new.
}

}  // namespace utils
