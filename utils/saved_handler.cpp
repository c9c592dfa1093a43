#include "utils/saved_handler.h"

#include <sys/uio.h>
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
  char byte = 0;
  iovec local{&byte, 1};
  iovec remote{const_cast<void*>(address), 1};
  // Raw, as the guard makes its calls in its handler: no sanitizer's interceptor between the
  // handler and the kernel.
  const bool faults =
      utils::rawSyscall(SYS_process_vm_readv, ::getpid(), &local, 1, &remote, 1, 0) == -1 &&
      errno == EFAULT;
  errno = savedErrno;
  return !faults;
}

}  // namespace utils
