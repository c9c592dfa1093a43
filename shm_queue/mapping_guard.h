#pragma once

#include <cstdint>

namespace base::ringbuffer {

// Keeps a queue file that shrinks under its mapping from killing the process. The peer (or any
// process of the same user) can truncate a shared queue file at any time, and the next access
// past the new end raises SIGBUS. Every live queue mapping is entered in a fixed table; a
// SIGBUS handler, installed with the first entry, maps anonymous zero pages over the whole
// mapping that faulted, marks it lost and returns, so the access completes on zeros and nothing
// touches the file again. The owner of a mapping asks lost() after any access it must be able
// to trust: once set, what it read or wrote since the mark may have been zeros.
//
// The process's SIGBUS chain, as a whole. Other handlers come and go: the crash report
// (utils/crash_dump.h), Python's faulthandler, a script's signal.signal, a library's own. A bus
// error is handled, in this order, by:
//  1. The guard. It must come first, or a handler in front of it (one that ends the process,
//     or SIG_IGN, which the kernel turns into the default for a fault) would kill the process on
//     a queue's fault. So keepFirst() takes first place back from whatever went in front of it
//     and enters that handler in the chain below. add() calls it, and so do the queue reader
//     at its turns and a writer waiting for room, on a time gate (kWatchInterval, in
//     time_gate.h): at most about 200 ms apart while messages flow, and at each reader wait
//     that finds nothing when none do; a started trading client's callback thread also calls
//     it every kWatchInterval. A fault inside a live queue mapping ends here, cured. (No
//     thread of the guard's own: a process that forks without exec must be able to.)
//  2. The handlers that went in front of the guard, newest first, as they would have run had
//     the guard not come back: at most kMaxHandlersAbove distinct ones. The guard takes first
//     place all the same from one that comes when the chain is full, but leaves it out: a
//     fault outside the queues never reaches it, and goes to the others as if it had not been
//     installed. A handler installed again (faulthandler enabled twice) keeps its place.
//  3. The handler the guard displaced at its own install (often the crash report, which writes
//     its report and ends the process), then the default action.
// A handler in the chain passes the signal on by calling the handler it saved or by raising
// the signal again; both come back to the guard, which hands the signal to the next one. It
// tells such a return from a new signal by a pass: the thread, the frame of the guard's own
// call that handed the signal on, and the signal as that call got it (the same record or
// context, or a signal raised by a thread of this process). A pass lives as long as that call:
// it ends when the call returns; when a handler left the call by siglongjmp, the thread's next
// entry into the guard at or above that frame ends it, and a thread that has ended gives it up
// to one that needs it. A SIG_IGN in the chain ignores a sent signal and lets a fault kill, as
// the kernel would; SIG_DFL kills.
// Recurrence: a handler that returns lets the faulting instruction run again. A fault that
// comes straight back (same thread, same address, within utils::FaultRecurrence::kWindowMs)
// was not cured by the handler it reached, and goes to the next one; past the last, the
// default action ends the process.
//
// The guard's handler allocates nothing and takes no lock: it reads and writes lock-free atomics
// in fixed tables (the mappings, the chain, the passes, the recurrence table) and makes system
// calls only: async-signal-safe ones of the C library (sigaction, raise, getpid,
// clock_gettime) and raw ones (mmap, whose sanitizer interceptors are not safe there,
// process_vm_readv, gettid, tgkill with no signal). Then whatever the chain's handlers call.
//
// What remains unguarded: from the install of a handler in front of the guard to the next
// keepFirst() (200 ms at most in a started trading client; for bare queues, about 200 ms with
// traffic and one reader wait without), a queue's fault meets that handler first.
//  - One that puts the guard back and raises the signal again (faulthandler does) reaches the
//    guard at once, which then cures every queue mapping whose file was cut: the access runs
//    again on zeros. No window.
//  - One that returns is called again and again, the faulting thread spinning, until another
//    thread's keepFirst() puts the guard in front, and the fault is cured. When the spinning
//    thread is the reader itself, that takes the client's callback thread, a writer waiting
//    for room or a new mapping.
//  - SIG_IGN or SIG_DFL put in front, a handler that ends the process, or a raise that reaches
//    such a one before the guard: the process dies in that window.
// A raise of SIGBUS by the process itself while a queue file is cut and nobody has touched it
// yet is taken for such a fault and cured instead of ending the process.
// A thread's pass needs a free one of 1024: with that many live threads that each jumped out
// of the chain and have not faulted since, a fault on another thread goes straight to 3.
class MappingGuard {
 public:
  static constexpr int kNone = -1;
  // Distinct handlers that went in front of the guard and are kept in the chain below it.
  static constexpr int kMaxHandlersAbove = 8;

  // Enters [base, base + reach) (reach: to the end of the last mapped page). kNone when the
  // table is full; the mapping must not be used then.
  static int add(void* base, std::uint64_t reach);
  // Before the range is unmapped: takes it out, waiting for a handler at work on it, so that
  // the handler never maps zeros over memory that is no longer the queue's.
  static void remove(int entry);
  static bool lost(int entry);
  // Takes first place back when another SIGBUS handler was installed over the guard's since
  // the last look; until then, a queue's fault goes to that other handler first.
  static void keepFirst();
};

}  // namespace base::ringbuffer
