#pragma once

#include <cstdint>

namespace base::ringbuffer {

// Keeps a queue file that shrinks under its mapping from killing the process. The peer (or any
// process of the same user) can truncate a shared queue file at any time, and the next access
// past the new end raises SIGBUS. Every live queue mapping is entered in a fixed table; a
// SIGBUS handler, installed with the first entry, maps anonymous zero pages over the whole
// mapping that faulted, marks it lost and returns, so the access completes on zeros and nothing
// touches the file again. A SIGBUS anywhere else goes to the handler installed before. (A
// handler that someone installs after the first queue mapping is called before this one, and
// a crash reporter among them would end the process on a queue's fault.)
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
};

}  // namespace base::ringbuffer
