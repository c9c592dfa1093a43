#include "mapping_guard.h"

#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <mutex>

#include "utils/fault_recurrence.h"
#include "utils/saved_handler.h"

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
constexpr int kMaxAbove = MappingGuard::kMaxHandlersAbove;
struct sigaction gBelow = {};
struct sigaction gAbove[kMaxAbove];
std::atomic<int> gAboveCount{0};
bool gInstalled = false;  // under gInstallMutex
std::mutex gInstallMutex;

// A call of our handler that handed a signal down the chain and has not come back yet. A
// handler there that passes the signal on calls or raises into ours again, on the same thread
// and on top of that call; ours then finds the pass and hands the signal to the next one.
struct Pass {
  std::atomic<pid_t> thread{0};          // 0: free; the fields below are the owning thread's
  std::atomic<std::uintptr_t> frame{0};  // the claiming call's frame; 0 while being claimed
  int sig = 0;
  int step = 0;               // 0: the newest of gAbove; then older ones, gBelow, the end
  siginfo_t* info = nullptr;  // the signal as that call got it, with the kernel's address
  void* context = nullptr;
};
// Well above the threads that could be inside the chain at once: a thread that left it by a
// jump holds its pass until it enters the guard again or ends.
constexpr int kPasses = 1024;
Pass gPasses[kPasses];
utils::FaultRecurrence gRecurrence;

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "read and written inside the signal handler");

bool isKernelFault(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

// Sent by a thread of this process: raise, pthread_kill, kill of our own pid.
bool raisedHere(const siginfo_t* info) {
  return info != nullptr && (info->si_code == SI_TKILL || info->si_code == SI_USER) &&
         info->si_pid == ::getpid();
}

// Runs `cure` on the entry's range, which stays mapped meanwhile: remove() either sees us and
// waits, or has cleared begin, which we then see (both sequentially consistent).
template <typename Cure>
bool withLiveRange(Entry& entry, Cure cure) {
  entry.handlers.fetch_add(1);
  const std::uintptr_t begin = entry.begin.load();
  const std::uintptr_t end = entry.end.load();
  const bool cured = begin != 0 && cure(begin, end);
  entry.handlers.fetch_sub(1);
  return cured;
}

// Zeros over the entry's whole range; true when it is readable again.
bool mapZeros(Entry& entry, std::uintptr_t begin, std::uintptr_t end) {
  // Marked before the zeros appear, so whoever reads a zero from them then sees the mark.
  entry.lost.store(true);
  // The raw call: the sanitizers' interceptors of mmap are not safe in a signal handler.
  const long mapped = ::syscall(SYS_mmap, begin, end - begin, PROT_READ | PROT_WRITE,
                                MAP_PRIVATE | MAP_ANONYMOUS | MAP_FIXED, -1, 0);
  return mapped != -1;
}

// Zeros over the mapping that holds `address`; true when it is one of ours and now readable.
bool repair(std::uintptr_t address) {
  for (Entry& entry : gEntries) {
    if (address < entry.begin.load(std::memory_order_relaxed) ||
        address >= entry.end.load(std::memory_order_relaxed)) {
      continue;
    }
    const bool repaired = withLiveRange(entry, [&](std::uintptr_t begin, std::uintptr_t end) {
      return address >= begin && address < end && mapZeros(entry, begin, end);
    });
    if (repaired) return true;
  }
  return false;
}

// Whether the last byte before `end` lies past the end of its file. Asked through the kernel,
// which answers EFAULT where an access of ours would raise SIGBUS. Any cut that can raise one
// leaves the last page of the mapping past the file's end.
bool lastPageCut(std::uintptr_t end) {
  char byte = 0;
  iovec local{&byte, 1};
  iovec remote{reinterpret_cast<void*>(end - 1), 1};
  return ::syscall(SYS_process_vm_readv, ::getpid(), &local, 1, &remote, 1, 0) == -1 &&
         errno == EFAULT;
}

// Zeros over every mapping whose file was cut under it; true when there was one.
bool repairCutRanges() {
  bool repaired = false;
  for (Entry& entry : gEntries) {
    if (entry.begin.load(std::memory_order_relaxed) == 0) continue;
    repaired = withLiveRange(entry,
                             [&](std::uintptr_t begin, std::uintptr_t end) {
                               return lastPageCut(end) && mapZeros(entry, begin, end);
                             }) ||
               repaired;
  }
  return repaired;
}

void onSigbus(int sig, siginfo_t* info, void* context);

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onSigbus;
}

// What the kernel does when nobody handles the signal: a fault runs its instruction again and
// dies of it; a sent signal is sent once more.
void endChain(int sig, bool fault) {
  struct sigaction fallback = {};
  fallback.sa_handler = SIG_DFL;
  sigemptyset(&fallback.sa_mask);
  ::sigaction(sig, &fallback, nullptr);
  if (!fault) ::raise(sig);
}

// What `next` would have done with the signal.
void handTo(const struct sigaction& next, int sig, siginfo_t* info, void* context) {
  if (utils::callSignalHandler(next, sig, info, context)) return;
  const bool fault = isKernelFault(info);
  // An ignored signal is ignored; an ignored fault, like an unhandled one, ends the process.
  if (next.sa_handler == SIG_IGN && !fault) return;
  endChain(sig, fault);
}

// What the chain's handler at `step` would have done with the signal; past gBelow, the end.
void handOn(int step, int sig, siginfo_t* info, void* context) {
  const int above = gAboveCount.load(std::memory_order_acquire);
  if (step < above) {
    handTo(gAbove[above - 1 - step], sig, info, context);
  } else if (step == above) {
    handTo(gBelow, sig, info, context);
  } else {
    endChain(sig, isKernelFault(info));
  }
}

// This thread's innermost pass whose call is still under way: its frame lies above ours (stacks
// grow down). One whose frame does not belongs to a call that is over, left by a jump rather
// than a return; it is let go here.
Pass* openPass(pid_t self, std::uintptr_t frame) {
  Pass* innermost = nullptr;
  std::uintptr_t innermostFrame = 0;
  for (Pass& pass : gPasses) {
    if (pass.thread.load() != self) continue;
    const std::uintptr_t at = pass.frame.load();
    if (at == 0) continue;  // a call of ours interrupted while claiming it
    if (at <= frame) {
      pass.frame.store(0);
      pass.thread.store(0);
    } else if (innermost == nullptr || at < innermostFrame) {
      innermost = &pass;
      innermostFrame = at;
    }
  }
  return innermost;
}

// Whether the signal is the pass's own, handed back by the handler it reached: called with what
// that handler got, or raised again. A new fault on top of the call (a handler that faults, or
// a thread that jumped out and faults deeper down) comes with the kernel's own new record.
bool handedBack(const Pass& pass, int sig, const siginfo_t* info, const void* context) {
  return sig == pass.sig && (info == pass.info || context == pass.context || raisedHere(info));
}

Pass* claimPass(pid_t self) {
  for (Pass& pass : gPasses) {
    pid_t free = 0;
    if (pass.thread.compare_exchange_strong(free, self)) return &pass;
  }
  // All taken: a thread that jumped out of the chain and then ended left its pass behind.
  const pid_t process = ::getpid();
  for (Pass& pass : gPasses) {
    pid_t owner = pass.thread.load();
    if (owner == 0 || owner == self || ::syscall(SYS_tgkill, process, owner, 0) == 0 ||
        errno != ESRCH || !pass.thread.compare_exchange_strong(owner, self)) {
      continue;
    }
    pass.frame.store(0);
    return &pass;
  }
  return nullptr;
}

// A signal that no handler of the chain has seen yet: down the chain from the top, or, for a
// fault that came straight back, from the one after the handler that let it.
void startPass(pid_t self, std::uintptr_t frame, int sig, siginfo_t* info, void* context) {
  const bool fault = isKernelFault(info);
  const int recurred = fault ? gRecurrence.recall(sig, info->si_addr) : 0;
  Pass* pass = claimPass(self);
  if (pass == nullptr) {
    // Without a pass, a handler that hands the signal back would start the chain over, without
    // end: straight to the handler the guard displaced at its install.
    handTo(gBelow, sig, info, context);
    return;
  }
  pass->sig = sig;
  pass->step = recurred;
  pass->info = info;
  pass->context = context;
  pass->frame.store(frame);
  handOn(recurred, sig, info, context);
  const int reached = pass->step;
  pass->frame.store(0);
  pass->thread.store(0);
  if (fault) gRecurrence.note(sig, info->si_addr, reached + 1);
}

void onSigbus(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  // Only a fault the kernel reports carries an address to look up.
  if (isKernelFault(info) && repair(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    errno = savedErrno;
    return;
  }
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  const auto self = static_cast<pid_t>(::syscall(SYS_gettid));
  Pass* pass = openPass(self, frame);
  if (pass != nullptr && handedBack(*pass, sig, info, context)) {
    handOn(++pass->step, sig, pass->info, pass->context);
  } else if (pass == nullptr && raisedHere(info) && repairCutRanges()) {
    // A handler that went in front of ours met a queue's fault, put ours back and raised it
    // again (faulthandler does): the fault's address is gone, but the cut is there to see.
    // Once we return, and the raiser does, the access runs again on zeros; had it been
    // elsewhere, it faults again, to us first.
  } else {
    startPass(self, frame, sig, info, context);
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
  // Swapped in one call, so that a handler installed meanwhile is not lost; until it is
  // entered below, a signal handed on skips it.
  struct sigaction displaced = {};
  if (::sigaction(SIGBUS, &action, &displaced) != 0) return;
  const int above = gAboveCount.load();
  for (int i = 0; i < above; ++i) {
    if (utils::sameSignalHandler(gAbove[i], displaced)) return;  // already in the chain
  }
  if (above == kMaxAbove) return;  // left out: first place matters more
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
