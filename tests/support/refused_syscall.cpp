/*
 * Installs a seccomp filter that fails process_vm_readv with EPERM for the whole process, then
 * checks that the refusal is in force by trying a one-byte read of its own memory.
 */
#include "tests/support/refused_syscall.h"

#include <sys/prctl.h>
#include <sys/syscall.h>
#include <sys/uio.h>
#include <unistd.h>

#include <cerrno>
#include <vector>

#include "tests/support/seccomp_filter.h"

namespace testsupport {

bool refuseProcessVmReadv() {
  std::vector<sock_filter> filter = seccompFilterByNumber();
  // After the prelude has loaded the call number, a match falls through to the EPERM return, and
  // any other number skips one step to ALLOW.
  filter.insert(filter.end(), {
                                  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_process_vm_readv, 0, 1),
                                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ERRNO | EPERM),
                                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                              });
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  // TSYNC: threads already running (a sanitizer's own) are held to it too.
  if (::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0 ||
      ::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER, SECCOMP_FILTER_FLAG_TSYNC, &program) != 0) {
    return false;
  }
  char byte = 0, copy = 0;
  iovec local{&copy, 1};
  iovec remote{&byte, 1};
  // The call must fail with EPERM; success or any other errno returns false.
  return ::syscall(SYS_process_vm_readv, static_cast<long>(::getpid()), &local, 1L, &remote, 1L,
                   0L) == -1 &&
         errno == EPERM;
}

}  // namespace testsupport
