#pragma once

// Which process made a client. A forked child holds copies of its parent's clients: their
// threads exist only in the parent, and their queues, sockets and sessions are the parent's, so
// the child leaves them alone (its exit neither stops nor waits for them, dropping one frees
// nothing) and a call on one raises.

#include <sys/types.h>

namespace pyboundary {

// The calling process's id, kept up to date across forks without a system call per look.
pid_t thisProcess();

// Marks what it is part of with the process that made it.
class MadeInProcess {
 public:
  MadeInProcess() : process_(thisProcess()) {}
  bool here() const { return process_ == thisProcess(); }
  // Throws std::runtime_error (RuntimeError in Python) in any process but the one that made
  // it; `what` names the thing made.
  void check(const char* what) const;

 private:
  pid_t process_;
};

}  // namespace pyboundary
