#include "mapping_guard.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

namespace base::ringbuffer {

namespace {

// Everything the handler reads is a fixed array of atomics: no allocation, no lock, nothing
// that a signal arriving in the middle of an update could find half made.
struct Entry {
  std::atomic<std::uintptr_t> begin{0};  // 0: free
  std::atomic<std::uintptr_t> end{0};
  std::atomic<bool> taken{false};
  std::atomic<bool> lost{false};
  std::atomic<int> handlers{0};  // handlers looking at this entry right now
};

// Two per endpoint: a writer maps its new file before it lets go of the old one.
constexpr int kEntries = 2048;
Entry gEntries[kEntries];
struct sigaction gPrevious = {};
std::once_flag gInstalled;

// Zeros over the mapping that holds `address`; true when it is one of ours and now readable.
bool repair(std::uintptr_t address) {
  for (Entry& entry : gEntries) {
    if (address < entry.begin.load(std::memory_order_relaxed) ||
        address >= entry.end.load(std::memory_order_relaxed)) {
      continue;
    }
    // Announced before the range is read again: remove() either sees us and waits, or has
    // cleared begin, which we then see (both sequentially consistent).
    entry.handlers.fetch_add(1);
    const std::uintptr_t begin = entry.begin.load();
    const std::uintptr_t end = entry.end.load();
    bool repaired = false;
    if (begin != 0 && address >= begin && address < end) {
      // Marked before the zeros appear, so whoever reads a zero from them then sees the mark.
      entry.lost.store(true);
      // The raw call: the sanitizers' interceptors of mmap are not safe in a signal handler.
      const long mapped = ::syscall(SYS_mmap, begin, end - begin, PROT_READ | PROT_WRITE,
                                    MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
      repaired = mapped != -1;
    }
    entry.handlers.fetch_sub(1);
    if (repaired) return true;
  }
  return false;
}

// What would have happened without us.
void forward(int sig, siginfo_t* info, void* context) {
  const bool fault = info != nullptr && info->si_code > 0;
  if ((gPrevious.sa_flags & SA_SIGINFO) != 0) {
    if (gPrevious.sa_sigaction != nullptr) gPrevious.sa_sigaction(sig, info, context);
    return;
  }
  if (gPrevious.sa_handler != SIG_DFL && gPrevious.sa_handler != SIG_IGN) {
    gPrevious.sa_handler(sig);
    return;
  }
  // An ignored signal is ignored; an ignored fault, like an unhandled one, ends the process.
  if (gPrevious.sa_handler == SIG_IGN && !fault) return;
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // A fault runs its instruction again and dies of it; a sent signal is sent once more, and
  // arrives when this handler returns.
  if (!fault) ::raise(sig);
}

void onSigbus(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only a fault the kernel reports carries an address to look up.
  if (info == nullptr || info->si_code <= 0 ||
      !repair(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    forward(sig, info, context);
  }
  errno = savedErrno;
}

void install() {
  struct sigaction action = {};
  action.sa_sigaction = onSigbus;
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART;
  sigemptyset(&action.sa_mask);
  ::sigaction(SIGBUS, &action, &gPrevious);
}

}  // namespace

int MappingGuard::add(void* base, std::uint64_t reach) {
  if (base == nullptr || reach == 0) return kNone;
  std::call_once(gInstalled, install);
  for (int i = 0; i < kEntries; ++i) {
    Entry& entry = gEntries[i];
    bool free = false;
    if (!entry.taken.compare_exchange_strong(free, true)) continue;
    entry.lost.store(false);
    entry.end.store(reinterpret_cast<std::uintptr_t>(base) + reach);
    entry.begin.store(reinterpret_cast<std::uintptr_t>(base));  // last: the entry is live
    return i;
  }
  return kNone;
}

void MappingGuard::remove(int entry) {
  if (entry < 0 || entry >= kEntries) return;
  Entry& e = gEntries[entry];
  e.begin.store(0);
  while (e.handlers.load() != 0) ::sched_yield();
  e.end.store(0);
  e.taken.store(false);
}

bool MappingGuard::lost(int entry) {
  return entry >= 0 && entry < kEntries && gEntries[entry].lost.load();
}

}  // namespace base::ringbuffer
