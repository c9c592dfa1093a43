#include "utils/saved_handler.h"

#include <fcntl.h>
#include <unistd.h>

#include <cerrno>

#include "utils/raw_syscall.h"

namespace utils {

// sa_handler and sa_sigaction share their storage, so sa_handler reads the value either way.

bool namesSignalHandler(const struct sigaction& action) {
  return action.sa_handler != SIG_DFL && action.sa_handler != SIG_IGN;
}

bool callSignalHandler(const struct sigaction& action, int sig, siginfo_t* info, void* context) {
  if (!namesSignalHandler(action)) return false;
  if ((action.sa_flags & SA_SIGINFO) != 0) {
    action.sa_sigaction(sig, info, context);
  } else {
    action.sa_handler(sig);
  }
  return true;
}

bool sameSignalHandler(const struct sigaction& a, const struct sigaction& b) {
  if (a.sa_handler != b.sa_handler) return false;
  return !namesSignalHandler(a) || (a.sa_flags & SA_SIGINFO) == (b.sa_flags & SA_SIGINFO);
}

bool addressReadable(const void* address) {
  const int savedErrno = errno;
  // The kernel copies the byte into a pipe of our own and answers EFAULT where a read of ours
  // would fault. Any process may make a pipe, sandboxed or not, and a fresh one takes a byte
  // without blocking; made here, it needs no descriptor that the process might have closed.
  // Raw calls, as the guard makes its calls in its handler: no sanitizer's interceptor between
  // the handler and the kernel.
  int ends[2];
  bool faults = false;
  if (rawSyscall(SYS_pipe2, ends, O_CLOEXEC) == 0) {
    faults = rawSyscall(SYS_write, ends[1], address, 1) == -1 && errno == EFAULT;
    rawSyscall(SYS_close, ends[0]);
    rawSyscall(SYS_close, ends[1]);
  }
  errno = savedErrno;
  return !faults;
}

}  // namespace utils
