#include "mapping_guard.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "utils/fault_recurrence.h"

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

// The handler chain as it would be had we not come first again: the handlers that went in
// front of ours, oldest first, then the one we displaced at our own install. An entry of
// gAbove is written before gAboveCount counts it and never changes after.
constexpr int kMaxAbove = 8;
struct sigaction gBelow = {};
struct sigaction gAbove[kMaxAbove];
std::atomic<int> gAboveCount{0};
bool gInstalled = false;  // under gInstallMutex
std::mutex gInstallMutex;

// A thread whose signal is being handed down the chain: a handler there that passes it on
// calls or raises into ours again, which then hands it to the next one.
struct Pass {
  std::atomic<pid_t> thread{0};  // 0: free; the other fields are the owning thread's
  int step = 0;                  // 0: the newest of gAbove; past the oldest, gBelow
  siginfo_t* info = nullptr;     // the signal as it first came, with the kernel's address
  void* context = nullptr;
};
constexpr int kPasses = 64;
Pass gPasses[kPasses];
utils::FaultRecurrence gRecurrence;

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

void onSigbus(int sig, siginfo_t* info, void* context);

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onSigbus;
}

bool sameHandler(const struct sigaction& a, const struct sigaction& b) {
  return (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO) &&
         ((a.sa_flags & SA_SIGINFO) != 0 ? a.sa_sigaction == b.sa_sigaction
                                         : a.sa_handler == b.sa_handler);
}

// What the chain's handler at `step` would have done with the signal.
void handOn(int step, int sig, siginfo_t* info, void* context) {
  const int above = gAboveCount.load(std::memory_order_acquire);
  const struct sigaction& next = step < above ? gAbove[above - 1 - step] : gBelow;
  if (utils::callSignalHandler(next, sig, info, context)) return;
  const bool fault = info != nullptr && info->si_code > 0;
  // An ignored signal is ignored; an ignored fault, like an unhandled one, ends the process.
  if (next.sa_handler == SIG_IGN && (next.sa_flags & SA_SIGINFO) == 0 && !fault) return;
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  // A fault runs its instruction again and dies of it; a sent signal is sent once more.
  if (!fault) ::raise(sig);
}

Pass* passOf(pid_t thread) {
  for (Pass& pass : gPasses) {
    if (pass.thread.load() == thread) return &pass;
  }
  return nullptr;
}

Pass* claimPass(pid_t thread) {
  for (Pass& pass : gPasses) {
    pid_t free = 0;
    if (pass.thread.compare_exchange_strong(free, thread)) return &pass;
  }
  return nullptr;
}

void onSigbus(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only a fault the kernel reports carries an address to look up.
  const bool fault = info != nullptr && info->si_code > 0;
  const auto address = fault ? reinterpret_cast<std::uintptr_t>(info->si_addr) : 0;
  if (fault && repair(address)) {
    errno = savedErrno;
    return;
  }
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  if (Pass* pass = passOf(self)) {
    // Passed back to us by a handler we handed it to: on to the next one down.
    handOn(++pass->step, sig, pass->info, pass->context);
    errno = savedErrno;
    return;
  }
  // The same fault straight back after a handler returned: that one did not cure it.
  const int recurred = fault ? gRecurrence.recall(sig, info->si_addr) : 0;
  Pass* pass = claimPass(self);
  if (pass == nullptr) {
    // Without a record of the pass a handler that passes it back would loop: the last one.
    handOn(kMaxAbove, sig, info, context);
  } else {
    pass->step = recurred;
    pass->info = info;
    pass->context = context;
    handOn(pass->step, sig, info, context);
    const int reached = pass->step;
    pass->thread.store(0);
    if (fault) gRecurrence.note(sig, info->si_addr, reached + 1);
  }
  errno = savedErrno;
}

// Puts our handler first: installs it the first time; later, when another went in front of it,
// takes that one into the chain and our place back. Under gInstallMutex.
void takeFirstPlace() {
  struct sigaction action = {};
  action.sa_sigaction = onSigbus;
  // SA_NODEFER: a handler we hand a signal to that raises it again (Python's faulthandler
  // does, after putting back the handler it displaced: ours) reaches us at once, inside the
  // pass, and not as a new signal after it.
  action.sa_flags = SA_SIGINFO | SA_ONSTACK | SA_RESTART | SA_NODEFER;
  sigemptyset(&action.sa_mask);
  if (!gInstalled) {
    gInstalled = ::sigaction(SIGBUS, &action, &gBelow) == 0;
    return;
  }
  struct sigaction current = {};
  if (::sigaction(SIGBUS, nullptr, &current) != 0 || isOurs(current)) return;
  const int above = gAboveCount.load();
  bool known = false;
  for (int i = 0; i < above; ++i) known = known || sameHandler(gAbove[i], current);
  if (!known && above == kMaxAbove) return;  // a chain this long: stay where we are
  // Swapped in one call, so that a handler installed meanwhile is not lost; until it is
  // entered below, a signal handed on skips it.
  struct sigaction displaced = {};
  if (::sigaction(SIGBUS, &action, &displaced) != 0) return;
  for (int i = 0; i < above; ++i) {
    if (sameHandler(gAbove[i], displaced)) return;  // enabled again: already in the chain
  }
  if (above == kMaxAbove) return;
  gAbove[above] = displaced;
  gAboveCount.store(above + 1, std::memory_order_release);
}

}  // namespace

int MappingGuard::add(void* base, std::uint64_t reach) {
  if (base == nullptr || reach == 0) return kNone;
  {
    std::lock_guard lock(gInstallMutex);
    takeFirstPlace();
  }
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

void MappingGuard::keepFirst() {
  std::lock_guard lock(gInstallMutex);
  if (gInstalled) takeFirstPlace();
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
