#pragma once

#include <chrono>
#include <cstdint>

namespace base::ringbuffer {

// Keeps a queue file that shrinks under its mapping from killing the process. The peer (or any
// process of the same user) can truncate a shared queue file at any time, and the next access
// past the new end raises SIGBUS. Every live queue mapping is entered in a fixed table, with its
// owner's descriptor of the file; a SIGBUS handler, installed with the first entry, maps
// anonymous zero pages over the whole mapping that faulted, marks it lost and returns, so the
// access completes on zeros and nothing touches the file again. The owner of a mapping asks
// lost() after any access it must be able to trust: once set, what it read or wrote since the mark
// may have been zeros.
//
// The process's SIGBUS chain, as a whole. Other handlers come and go: the crash report
// (utils/crash_dump.h), Python's faulthandler, a script's signal.signal, a library's own. A bus
// error is handled, in this order, by:
//  1. The guard. It must come first, or a handler in front of it (one that ends the process,
//     or SIG_IGN, which the kernel turns into the default for a fault) would kill the process on
//     a queue's fault. So keepFirst() takes first place back from whatever went in front of it
//     and enters that handler in the chain below. add() calls it, and so does a thread of the
//     guard's own, the watch, every kWatchInterval (200 ms, time_gate.h) while any queue is
//     mapped. The watch waits for nothing else (no lock of Python's, no callback), and a
//     process may fork without exec beside it (the child starts its own at its next add()).
//     A fault inside a live queue mapping ends here, cured.
//  2. The handlers that went in front of the guard, newest first, as they would have run had
//     the guard not come back: at most kMaxHandlersAbove distinct ones. The guard takes first
//     place all the same from one that comes when the chain is full, but leaves it out: a
//     fault outside the queues never reaches it, and goes to the others as if it had not been
//     installed. A handler installed again (faulthandler enabled twice) keeps its place.
//  3. The handler the guard displaced at its own install (often the crash report, which writes
//     its report and ends the process), then the default action.
// A handler in the chain passes the signal on as it would without the guard: by calling the
// handler it saved, by raising the signal again, or by returning. The chain is walked once: a
// signal that reaches the guard while a handler it called runs on that thread goes on to the
// next handler, never back to one it has been through: handed back (called with its record, or
// raised again) as the signal that handler was given, a fault inside that handler as a fault of
// its own. A signal sent when no handler of the chain runs there starts a walk of its own, from
// the top, with its own record. A handler that returns from a fault cured it when the
// faulting address reads again (utils::addressReadable asks the kernel to copy it into a pipe);
// if not, the fault goes on to the next one, and past the last the default action ends the
// process. A SIG_IGN in the chain ignores a sent signal and lets a fault kill, as the kernel
// would; SIG_DFL kills.
//
// The guard's handler allocates nothing and takes no lock: it reads and writes lock-free atomics
// in fixed tables (the mappings, the chain, each thread's walks) and makes system calls only:
// async-signal-safe ones of the C library (sigaction, pthread_sigmask, raise, getpid) and raw
// ones (mmap, whose sanitizer interceptors are not safe there; fstat, for a queue file's size;
// pipe2, write and close, to ask whether an address reads; gettid, sigaltstack, tgkill with no
// signal). Then whatever the chain's handlers call.
//
// What remains unguarded: from the install of a handler in front of the guard to the watch's
// next look (kWatchInterval at most, whatever the process's other threads do), a queue's fault
// meets that handler first.
//  - One that puts the guard back and raises the signal again (faulthandler does) reaches the
//    guard at once, which then cures every queue mapping whose file was cut: the access runs
//    again on zeros. A file is cut once its size no longer reaches the mapping's last page,
//    which holds from the moment a truncate sets the size, before the kernel drops the
//    mapping's pages first to last (the first page faults while the last still reads). A
//    mapping whose owner let its file go (forgetFile) is told cut by whether its last byte
//    reads, which misses a truncate still under way. One window is left: another thread that meets
//    the same cut while that handler runs for the first (its own fault, which the guard then cures,
//    or a look at the file's size, markLost) leaves the cut met before the raise comes, and the
//    raise is taken for the process's own (below), handed down the chain and ends the process.
//  - One that returns is called again and again, the faulting thread spinning, until the watch
//    puts the guard in front, and the fault is cured.
//  - SIG_IGN or SIG_DFL put in front, a handler that ends the process, or a raise that reaches
//    such a one before the guard: the process dies in that window.
// A raise of SIGBUS by the process itself, outside the chain's handlers, while a queue file is
// cut and neither an access nor a look at its size (markLost) has met the cut yet is taken for
// such a re-raise: the cut mapping is cured and the process lives.
// Limits: a thread needs a free one of 256 slots for its walks; with that many live threads
// that each left the chain by a jump and have not faulted since, a fault on another goes
// straight to 3. A handler that leaves the chain by a jump that keeps the signal mask
// (_longjmp, or sigsetjmp with 0), or one on a thread that blocks SIGSTKFLT itself, may have the
// thread's next signal from deeper down its stack taken for one inside that handler: it then
// goes to the handlers after it. Whether an address reads needs a pipe made for the question:
// while none can be made (the process has no two file descriptors free, or a sandbox refuses
// pipe2), no handler's return is taken for a cure, so these end the process: a fault that a
// handler in the chain cures, and a queue's fault that a handler in front of the guard hands to
// it and then judges (the crash report does).
class MappingGuard {
 public:
  static constexpr int kNone = -1;
  // Distinct handlers that went in front of the guard and are kept in the chain below it.
  static constexpr int kMaxHandlersAbove = 8;

  // Enters [base, base + reach) (reach: to the end of the last mapped page), a mapping of the
  // file `fd` from its start. The owner keeps `fd` open until remove() or forgetFile(). kNone
  // when the table is full; the mapping must not be used then.
  static int add(void* base, std::uint64_t reach, int fd);
  // Before the owner closes the descriptor it entered while the mapping stays: waits for a
  // handler that may be using it.
  static void forgetFile(int entry);
  // Before the range is unmapped: takes it out, waiting for a handler at work on it, so that
  // the handler never maps zeros over memory that is no longer the queue's.
  static void remove(int entry);
  static bool lost(int entry);
  // For a mapping whose file was found cut short by its size: zeros over it and the lost mark,
  // as a fault there would have had.
  static void markLost(int entry);
  // Takes first place back when another SIGBUS handler was installed over the guard's since
  // the last look; until then, a queue's fault goes to that other handler first.
  static void keepFirst();
  // How far apart the watch's looks are: kWatchInterval unless set. For tests that need a
  // handler they install to stay in front until they act.
  static void setWatchInterval(std::chrono::nanoseconds interval);
};

}  // namespace base::ringbuffer
