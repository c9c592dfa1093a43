#include "tests/support/refused_threads.h"

#include <sys/ioctl.h>
#include <sys/prctl.h>
#include <sys/syscall.h>
#include <unistd.h>

#include <atomic>
#include <cerrno>
#include <cstring>
#include <future>
#include <thread>
#include <vector>

#include "tests/support/seccomp_filter.h"

namespace testsupport {

ThreadRefusal* ThreadRefusal::install(int allowed) {
  seccomp_notif_sizes sizes{};
  if (::syscall(SYS_seccomp, SECCOMP_GET_NOTIF_SIZES, 0, &sizes) != 0) return nullptr;
  // Never destroyed once installed: the watcher uses it until the process ends.
  auto* refusal = new ThreadRefusal;
  refusal->allowed_.store(allowed);
  // The watcher is made first: made afterwards, its own clone would wait for itself.
  std::promise<int> listenerMade;
  std::promise<void> watcherRuns;
  std::future<void> running = watcherRuns.get_future();
  std::thread([refusal, sizes, listener = listenerMade.get_future(),
               runs = std::move(watcherRuns)]() mutable {
    runs.set_value();
    const int fd = listener.get();
    if (fd < 0) return;
    std::vector<unsigned char> request(sizes.seccomp_notif);
    std::vector<unsigned char> response(sizes.seccomp_notif_resp);
    auto* notification = reinterpret_cast<seccomp_notif*>(request.data());
    auto* answer = reinterpret_cast<seccomp_notif_resp*>(response.data());
    for (;;) {
      std::memset(request.data(), 0, request.size());
      if (::ioctl(fd, SECCOMP_IOCTL_NOTIF_RECV, notification) != 0) {
        if (errno == EINTR || errno == ENOENT) continue;
        return;
      }
      std::memset(response.data(), 0, response.size());
      answer->id = notification->id;
      int left = refusal->allowed_.load();
      while (left > 0 && !refusal->allowed_.compare_exchange_weak(left, left - 1)) {
      }
      if (left > 0) {
        answer->flags = SECCOMP_USER_NOTIF_FLAG_CONTINUE;
      } else {
        refusal->refused_.fetch_add(1);
        answer->error = -EAGAIN;
      }
      // ENOENT: the caller was interrupted meanwhile and will ask again.
      ::ioctl(fd, SECCOMP_IOCTL_NOTIF_SEND, answer);
    }
  }).detach();
  // Its start must be over before the filter can hold a clone: AddressSanitizer's start of a
  // thread waits for a lock that the next thread creation holds while its clone waits for the
  // watcher.
  running.wait();
  std::vector<sock_filter> filter = seccompFilterByNumber();
  filter.insert(filter.end(), {
                                  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone, 2, 0),
                                  BPF_JUMP(BPF_JMP | BPF_JEQ | BPF_K, SYS_clone3, 1, 0),
                                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_ALLOW),
                                  BPF_STMT(BPF_RET | BPF_K, SECCOMP_RET_USER_NOTIF),
                              });
  sock_fprog program{static_cast<unsigned short>(filter.size()), filter.data()};
  const int fd = ::prctl(PR_SET_NO_NEW_PRIVS, 1, 0, 0, 0) != 0
                     ? -1
                     : static_cast<int>(::syscall(SYS_seccomp, SECCOMP_SET_MODE_FILTER,
                                                  SECCOMP_FILTER_FLAG_NEW_LISTENER, &program));
  listenerMade.set_value(fd);
  if (fd >= 0) return refusal;
  delete refusal;  // the watcher has ended, or ends without touching it
  return nullptr;
}

void ThreadRefusal::allow(int more) { allowed_.fetch_add(more); }

int ThreadRefusal::refused() const { return refused_.load(); }

}  // namespace testsupport
