#include "mapping_guard.h"

#include <linux/futex.h>
#include <pthread.h>
#include <sched.h>
#include <signal.h>
#include <sys/mman.h>
#include <sys/stat.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <ctime>
#include <mutex>

#include "shm_queue/time_gate.h"
#include "utils/raw_syscall.h"
#include "utils/saved_handler.h"

namespace base::ringbuffer {

namespace {

// --- The mappings. Everything the handler reads is a fixed array of atomics: no allocation, no
// lock, nothing that a signal arriving in the middle of an update could find half made.

struct Entry {
  std::atomic<std::uintptr_t> begin{0};  // 0: free
  std::atomic<std::uintptr_t> end{0};
  // The owner's descriptor of the mapped file while it keeps it open (-1 once it let it go), and
  // where the mapping's last page begins in the file: the file's size tells whether a page of
  // the mapping now lies past its end.
  std::atomic<int> fd{-1};
  std::atomic<std::uint64_t> lastPage{0};
  std::atomic<bool> taken{false};
  std::atomic<bool> lost{false};
  std::atomic<int> handlers{0};  // handlers looking at this entry right now
};

// Two per endpoint: a writer maps its new file before it lets go of the old one.
constexpr int kEntries = 2048;
Entry gEntries[kEntries];

static_assert(std::atomic<std::uintptr_t>::is_always_lock_free &&
                  std::atomic<bool>::is_always_lock_free && std::atomic<int>::is_always_lock_free &&
                  std::atomic<pid_t>::is_always_lock_free,
              "read and written inside the signal handler");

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
  const long mapped = utils::rawSyscall(SYS_mmap, begin, end - begin, PROT_READ | PROT_WRITE,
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

// Whether the entry's file was cut so that a page of the mapping faults. Any such cut leaves
// the mapping's last page past the file's end. Told by the file's size, which a truncate sets
// before the kernel drops the mapping's pages, first to last: between the two, the first page
// faults while the last one still reads, so what the pages show cannot tell. Once the owner
// let the file go, or should its descriptor be closed under it, by whether the last byte reads.
bool fileCut(Entry& entry, std::uintptr_t end) {
  struct stat st {};
  // The raw call, as for mmap: no sanitizer's interceptor inside the handler.
  if (utils::rawSyscall(SYS_fstat, entry.fd.load(), &st) == 0) {
    return static_cast<std::uint64_t>(st.st_size) <= entry.lastPage.load();
  }
  return !utils::addressReadable(reinterpret_cast<void*>(end - 1));
}

// Zeros over every mapping whose file was cut under it and that nobody cured yet; true when
// there was one.
bool repairCutRanges() {
  bool repaired = false;
  for (Entry& entry : gEntries) {
    if (entry.begin.load(std::memory_order_relaxed) == 0 || entry.lost.load()) continue;
    repaired = withLiveRange(entry,
                             [&](std::uintptr_t begin, std::uintptr_t end) {
                               return !entry.lost.load() && fileCut(entry, end) &&
                                      mapZeros(entry, begin, end);
                             }) ||
               repaired;
  }
  return repaired;
}

// --- The chain below the guard, as it would be had the guard not come first again: the
// handlers that went in front of it, oldest first, then the one it displaced at its install.
// An entry of gAbove is written before gAboveCount counts it and never changes after.

constexpr int kMaxAbove = MappingGuard::kMaxHandlersAbove;
struct sigaction gBelow = {};
struct sigaction gAbove[kMaxAbove];
std::atomic<int> gAboveCount{0};
bool gInstalled = false;  // under gInstallMutex
std::mutex gInstallMutex;

bool isKernelFault(const siginfo_t* info) { return info != nullptr && info->si_code > 0; }

// Sent by a thread of this process: raise, pthread_kill, kill of our own pid.
bool raisedHere(const siginfo_t* info) {
  return info != nullptr && (info->si_code == SI_TKILL || info->si_code == SI_USER) &&
         info->si_pid == ::getpid();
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

// Hands the signal to the chain's handler at `step` (0: the newest of the `above` that went in
// front of the guard; `above`: gBelow). False when there was none to call: the chain ended there
// (the default action is in force) or ignored a sent signal.
bool handOn(int above, int step, int sig, siginfo_t* info, void* context) {
  const bool fault = isKernelFault(info);
  if (step > above) {
    endChain(sig, fault);
    return false;
  }
  const struct sigaction& next = step < above ? gAbove[above - 1 - step] : gBelow;
  if (utils::callSignalHandler(next, sig, info, context)) return true;
  // An ignored signal is ignored; an ignored fault, like an unhandled one, ends the process.
  if (next.sa_handler != SIG_IGN || fault) endChain(sig, fault);
  return false;
}

// --- Deliveries. The guard walks a signal down the chain once: a signal that reaches it while
// a handler it called runs on that thread (the handler calls the handler it saved, which is
// ours, raises the signal again, or faults) goes on to the next handler, never back to one it
// has been through. So the guard notes, per thread, the walks under way there.
//
// Whether a walk is still under way cannot be told from the stack alone: a handler may leave it
// by siglongjmp, and the thread then fault again from deeper down, where a handler's own fault
// would come from too. The signal mask tells: the guard blocks kInChain while it has a handler
// running, and siglongjmp restores the mask of its sigsetjmp, without it. A handler that leaves
// by a jump that keeps the mask (_longjmp, sigsetjmp with 0) leaves the thread looking inside
// the chain: the stack then tells what it can.

// Nothing sends it (the kernel never raises it), so blocking it a while delays nobody.
constexpr int kInChain = SIGSTKFLT;

struct Delivery {
  std::uintptr_t frame;  // the guard call that walks it
  siginfo_t* info;       // its record: to know it when a handler hands it back, and to hand on
  void* context;
  int sig;
  int above;   // how many handlers were in front of gBelow when it began
  int step;    // the handler that has it
  bool ended;  // the chain ended: the default action is in force
};

// Each walk inside a handler starts further down the chain than the one it ran inside.
constexpr int kMaxDepth = kMaxAbove + 2;

// One thread's walks under way, outermost first. Once claimed, only the owner touches it.
struct Walks {
  std::atomic<pid_t> thread{0};  // 0: free
  int depth = 0;
  Delivery open[kMaxDepth];
};
// Well above the threads that could be inside the chain at once: a thread that left it by a
// jump holds its slot until it enters the guard again or ends.
constexpr int kThreads = 256;
Walks gWalks[kThreads];

Walks* walksOf(pid_t self) {
  for (Walks& walks : gWalks) {
    if (walks.thread.load() == self) return &walks;
  }
  for (Walks& walks : gWalks) {
    pid_t free = 0;
    if (walks.thread.compare_exchange_strong(free, self)) {
      walks.depth = 0;
      return &walks;
    }
  }
  // All taken: a thread that jumped out of the chain and then ended left its slot behind.
  const pid_t process = ::getpid();
  for (Walks& walks : gWalks) {
    pid_t owner = walks.thread.load();
    if (owner == 0 || utils::rawSyscall(SYS_tgkill, process, owner, 0) == 0 || errno != ESRCH ||
        !walks.thread.compare_exchange_strong(owner, self)) {
      continue;
    }
    walks.depth = 0;
    return &walks;
  }
  return nullptr;
}

bool handlerOfTheChainRuns() {
  sigset_t now;
  return ::pthread_sigmask(SIG_BLOCK, nullptr, &now) == 0 && sigismember(&now, kInChain) == 1;
}

// Whether the guard call at `walked` is over, seen from the one at `frame` on the same thread:
// stacks grow down, and a call on the alternate signal stack is over once the thread is off it.
bool callOver(std::uintptr_t walked, std::uintptr_t frame) {
  stack_t alt = {};
  const bool hasAlt =
      utils::rawSyscall(SYS_sigaltstack, nullptr, &alt) == 0 && (alt.ss_flags & SS_DISABLE) == 0;
  const auto onAlt = [&](std::uintptr_t at) {
    const auto base = reinterpret_cast<std::uintptr_t>(alt.ss_sp);
    return hasAlt && at >= base && at < base + alt.ss_size;
  };
  if (onAlt(walked) != onAlt(frame)) return onAlt(walked);
  return walked <= frame;
}

bool sameRecord(const Delivery& d, const siginfo_t* info, const void* context) {
  return info == d.info || context == d.context;
}

// Walks the signal down the chain from `step` as a new delivery on this thread: a fault on to
// the next handler until one cures it (returns, and the faulting address reads again), a sent
// signal to the first handler there is.
void walk(Walks& walks, std::uintptr_t frame, int sig, siginfo_t* info, void* context, int above,
          int step) {
  const bool fault = isKernelFault(info);
  if (walks.depth == kMaxDepth) {
    endChain(sig, fault);
    return;
  }
  const bool outermost = walks.depth == 0;
  sigset_t inChain;
  sigemptyset(&inChain);
  sigaddset(&inChain, kInChain);
  sigset_t before;
  if (outermost) ::pthread_sigmask(SIG_BLOCK, &inChain, &before);
  Delivery& d = walks.open[walks.depth++];
  d = {frame, info, context, sig, above, step, false};
  const void* address = fault ? info->si_addr : nullptr;
  const bool readBefore = fault && utils::addressReadable(address);
  for (;;) {
    if (!handOn(d.above, d.step, sig, info, context)) d.ended = true;
    if (d.ended || !fault || (!readBefore && utils::addressReadable(address))) break;
    ++d.step;
  }
  --walks.depth;
  // Nothing is left to call for the walk it ran inside either.
  if (d.ended && walks.depth > 0) walks.open[walks.depth - 1].ended = true;
  if (outermost && sigismember(&before, kInChain) == 0) {
    ::pthread_sigmask(SIG_UNBLOCK, &inChain, nullptr);
  }
}

void onSigbus(int sig, siginfo_t* info, void* context) {
  const int savedErrno = errno;
  const bool fault = isKernelFault(info);
  // Only a fault the kernel reports carries an address to look up.
  if (fault && repair(reinterpret_cast<std::uintptr_t>(info->si_addr))) {
    errno = savedErrno;
    return;
  }
  const auto frame = reinterpret_cast<std::uintptr_t>(__builtin_frame_address(0));
  Walks* walks = walksOf(static_cast<pid_t>(utils::rawSyscall(SYS_gettid)));
  if (walks == nullptr) {
    // Nowhere to note a walk, so a handler that hands the signal back would start the chain
    // over, without end: straight to the handler the guard displaced at its install.
    const bool readBefore = fault && utils::addressReadable(info->si_addr);
    if (handOn(0, 0, sig, info, context) && fault &&
        (readBefore || !utils::addressReadable(info->si_addr))) {
      endChain(sig, true);
    }
    errno = savedErrno;
    return;
  }
  // The walks under way here: those whose guard call is not over, once the mask says that a
  // handler of the chain runs; else only up to one whose record comes back (a handler that set
  // a mask of its own, then handed the signal on).
  int live = 0;
  while (live < walks->depth && !callOver(walks->open[live].frame, frame)) ++live;
  if (!handlerOfTheChainRuns()) {
    while (live > 0 && !sameRecord(walks->open[live - 1], info, context)) --live;
  }
  walks->depth = live;
  if (live > 0) {
    Delivery& d = walks->open[live - 1];
    if (!fault || sameRecord(d, info, context)) {
      // Handed back (called with its record, or raised again): on to the next handler, as the
      // signal the walk began with. Its record is still there: the walk's call is not over.
      if (d.ended) {
        endChain(d.sig, isKernelFault(d.info));
      } else if (!handOn(d.above, ++d.step, d.sig, d.info, d.context)) {
        d.ended = true;
      }
    } else {
      // A fault of the handler's own: down the rest of the chain, never back to that handler.
      walk(*walks, frame, sig, info, context, d.above, d.step + 1);
    }
  } else if (raisedHere(info) && repairCutRanges()) {
    // A handler that went in front of ours met a queue's fault, put ours back and raised it
    // again (faulthandler does): the fault's address is gone, but the cut is there to see.
    // Once we return, and the raiser does, the access runs again on zeros; had it been
    // elsewhere, it faults again, to us first.
  } else {
    walk(*walks, frame, sig, info, context, gAboveCount.load(std::memory_order_acquire), 0);
  }
  if (walks->depth == 0) walks->thread.store(0);
  errno = savedErrno;
}

bool isOurs(const struct sigaction& action) {
  return (action.sa_flags & SA_SIGINFO) != 0 && action.sa_sigaction == onSigbus;
}

// Puts our handler first: installs it the first time; later, when another went in front of it,
// takes that one into the chain and our place back. Under gInstallMutex.
void takeFirstPlace() {
  struct sigaction action = {};
  action.sa_sigaction = onSigbus;
  // SA_NODEFER: a handler we hand a signal to that raises it again (Python's faulthandler
  // does, after putting back the handler it displaced: ours) reaches us at once, inside the
  // walk, and not as a new signal after it.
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

// --- The watch: a thread of the guard's own that takes first place back every kWatchInterval
// while any queue is mapped, whatever the process's other threads wait for, and waits without
// end while none is. Between its start and its end it only waits on a futex and takes first
// place: it holds no lock of the C library or of a sanitizer that a child forked without exec
// would need, and a fork (which takes gWatchMutex first) never meets it half started or half
// ended. A fork while no queue is mapped ends it, so that a process with no queue of its own
// forks single-threaded as it would without us; a child starts its own at its next add().

std::mutex gWatchMutex;
int gMapped = 0;             // live entries, under gWatchMutex
bool gWatchRunning = false;  // under gWatchMutex
pthread_t gWatchThread;
std::atomic<bool> gAnyMapped{false};  // gMapped > 0, for the watch
std::atomic<bool> gWatchStop{false};
std::atomic<int> gWatchStarted{0};  // futex words
std::atomic<int> gWatchNews{0};     // changed, and woken, when the watch has more to do
std::atomic<std::int64_t> gWatchIntervalNs{std::chrono::nanoseconds(kWatchInterval).count()};

void futexWait(std::atomic<int>& word, int expected, const timespec* timeout) {
  utils::rawSyscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAIT_PRIVATE, expected, timeout,
                    nullptr, 0);
}

void futexWake(std::atomic<int>& word) {
  utils::rawSyscall(SYS_futex, reinterpret_cast<int*>(&word), FUTEX_WAKE_PRIVATE, 1, nullptr,
                    nullptr, 0);
}

void tellWatch() {
  gWatchNews.fetch_add(1);
  futexWake(gWatchNews);
}

void* watchLoop(void*) {
  ::pthread_setname_np(::pthread_self(), "queueGuardWatch");
  gWatchStarted.store(1);
  futexWake(gWatchStarted);
  while (!gWatchStop.load()) {
    const int news = gWatchNews.load();
    if (!gAnyMapped.load()) {
      futexWait(gWatchNews, news, nullptr);
      continue;
    }
    const std::int64_t interval = gWatchIntervalNs.load();
    const timespec pause{static_cast<time_t>(interval / 1'000'000'000), interval % 1'000'000'000};
    futexWait(gWatchNews, news, &pause);
    if (gWatchStop.load() || !gAnyMapped.load()) continue;
    std::lock_guard lock(gInstallMutex);
    takeFirstPlace();
  }
  return nullptr;
}

// Under gWatchMutex.
void stopWatch() {
  gWatchStop.store(true);
  tellWatch();
  ::pthread_join(gWatchThread, nullptr);
  gWatchRunning = false;
}

// Under gWatchMutex.
void startWatch() {
  static const bool forkSafe = ::pthread_atfork(
                                   [] {
                                     gWatchMutex.lock();
                                     if (gWatchRunning && gMapped == 0) stopWatch();
                                     gInstallMutex.lock();
                                   },
                                   [] {
                                     gInstallMutex.unlock();
                                     gWatchMutex.unlock();
                                   },
                                   [] {
                                     gWatchRunning = false;
                                     gInstallMutex.unlock();
                                     gWatchMutex.unlock();
                                   }) == 0;
  if (!forkSafe) return;
  gWatchStarted.store(0);
  gWatchStop.store(false);
  // All signals blocked, so that none meant for the process lands on it.
  sigset_t all, before;
  sigfillset(&all);
  ::pthread_sigmask(SIG_SETMASK, &all, &before);
  gWatchRunning = ::pthread_create(&gWatchThread, nullptr, watchLoop, nullptr) == 0;
  ::pthread_sigmask(SIG_SETMASK, &before, nullptr);
  // Returns once the thread runs our code: its runtime's start is behind it.
  while (gWatchRunning && gWatchStarted.load() == 0) futexWait(gWatchStarted, 0, nullptr);
}

}  // namespace

int MappingGuard::add(void* base, std::uint64_t reach, int fd) {
  const auto page = static_cast<std::uint64_t>(::sysconf(_SC_PAGESIZE));
  if (base == nullptr || reach < page || reach % page != 0 || fd < 0) return kNone;
  {
    std::lock_guard lock(gInstallMutex);
    takeFirstPlace();
  }
  for (int i = 0; i < kEntries; ++i) {
    Entry& entry = gEntries[i];
    bool free = false;
    if (!entry.taken.compare_exchange_strong(free, true)) continue;
    entry.fd.store(fd);
    entry.lastPage.store(reach - page);
    entry.lost.store(false);
    entry.end.store(reinterpret_cast<std::uintptr_t>(base) + reach);
    entry.begin.store(reinterpret_cast<std::uintptr_t>(base));  // last: the entry is live
    std::lock_guard lock(gWatchMutex);
    if (gMapped++ == 0) {
      gAnyMapped.store(true);
      tellWatch();
    }
    if (!gWatchRunning) startWatch();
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
  e.fd.store(-1);
  e.end.store(0);
  e.taken.store(false);
  std::lock_guard lock(gWatchMutex);
  if (--gMapped == 0) gAnyMapped.store(false);
}

void MappingGuard::forgetFile(int entry) {
  if (entry < 0 || entry >= kEntries) return;
  Entry& e = gEntries[entry];
  // A handler that took the descriptor before it went is waited for, as remove() waits.
  e.fd.store(-1);
  while (e.handlers.load() != 0) ::sched_yield();
}

void MappingGuard::setWatchInterval(std::chrono::nanoseconds interval) {
  gWatchIntervalNs.store(interval.count());
}

bool MappingGuard::lost(int entry) {
  return entry >= 0 && entry < kEntries && gEntries[entry].lost.load();
}

void MappingGuard::markLost(int entry) {
  if (entry < 0 || entry >= kEntries) return;
  Entry& e = gEntries[entry];
  withLiveRange(e,
                [&](std::uintptr_t begin, std::uintptr_t end) { return mapZeros(e, begin, end); });
}

}  // namespace base::ringbuffer
