#pragma once

#include <atomic>

namespace testsupport {

// Makes the kernel refuse new threads as a system out of them would: from the call on, every
// clone and clone3 of the calling thread, and of the threads it makes afterwards, is handed to
// a watcher that lets the first `allowed` go ahead and fails the others with EAGAIN (so
// std::thread throws std::system_error). Threads made before the call are not held to it.
// For good: call it in a child process only.
class ThreadRefusal {
 public:
  // Null when the kernel cannot hand the calls over (seccomp user notification).
  static ThreadRefusal* install(int allowed);
  // Lets `more` further threads be made.
  void allow(int more);
  // Threads refused so far.
  int refused() const;

 private:
  ThreadRefusal() = default;

  std::atomic<int> allowed_{0};
  std::atomic<int> refused_{0};
};

}  // namespace testsupport
