#pragma once

#include <cstdint>

namespace base::ringbuffer {

// Keeps a queue file that shrinks under its mapping from killing the process. The peer (or any
// process of the same user) can truncate a shared queue file at any time, and the next access
// past the new end raises SIGBUS. Every live queue mapping is entered in a fixed table; a
// SIGBUS handler, installed with the first entry, maps anonymous zero pages over the whole
// mapping that faulted, marks it lost and returns, so the access completes on zeros and nothing
// touches the file again.
//
// That handler must come first: one installed later (a crash reporter, Python's faulthandler)
// would end the process on a queue's fault. So it takes first place back whenever it finds
// another in front of it, and hands every SIGBUS that is not a queue's to the chain as it would
// have been: the handlers that went in front, newest first, then the one it displaced. A
// handler there that passes the signal on (calls or raises it) reaches the next one; a fault
// that comes straight back after one of them returned goes on to the next one too.
//
// The owner of a mapping asks lost() after any access it must be able to trust: once set, what
// it read or wrote since the mark may have been zeros.
class MappingGuard {
 public:
  static constexpr int kNone = -1;

  // Enters [base, base + reach) (reach: to the end of the last mapped page). kNone when the
  // table is full; the mapping must not be used then.
  static int add(void* base, std::uint64_t reach);
  // Before the range is unmapped: takes it out, waiting for a handler at work on it, so that
  // the handler never maps zeros over memory that is no longer the queue's.
  static void remove(int entry);
  static bool lost(int entry);
  // Takes first place back when another SIGBUS handler was installed over the guard's since
  // the last look. Called by add(), and every kWatchInterval (time_gate.h) by a reader at its
  // turns and by a writer waiting for room; until then, a queue's fault goes to that other
  // handler first.
  static void keepFirst();
};

}  // namespace base::ringbuffer
