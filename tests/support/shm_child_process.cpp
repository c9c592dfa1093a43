/*
 * Forks a child that runs a callable and exits with its result. A bounded polling wait turns the
 * child's wait status into one int. An anonymous shared mapping lets the parent and children
 * forked after it exchange data.
 */
#include "tests/support/shm_child_process.h"

#include <signal.h>
#include <sys/mman.h>
#include <sys/wait.h>
#include <unistd.h>

#include <cstdio>
#include <stdexcept>
#include <thread>

namespace testsupport {

ChildProcess::ChildProcess(const std::function<int()>& body) {
  std::fflush(nullptr);  // or the child flushes the parent's buffered output a second time
  pid_ = ::fork();
  if (pid_ < 0) throw std::runtime_error("fork failed");
  if (pid_ == 0) {
    int status = 100;
    try {
      status = body();
    } catch (...) {
    }
    // _exit skips destructors and atexit handlers, so the child flushes its own stdio here.
    std::fflush(nullptr);
    ::_exit(status);
  }
}

ChildProcess::~ChildProcess() {
  if (pid_ > 0) {
    ::kill(pid_, SIGKILL);
    ::waitpid(pid_, nullptr, 0);
  }
}

int ChildProcess::wait(std::chrono::milliseconds limit) {
  if (pid_ <= 0) return -1;
  const auto deadline = std::chrono::steady_clock::now() + limit;
  int status = 0;
  for (;;) {
    const pid_t done = ::waitpid(pid_, &status, WNOHANG);
    if (done == pid_) break;
    if (std::chrono::steady_clock::now() >= deadline) {
      ::kill(pid_, SIGKILL);
      ::waitpid(pid_, nullptr, 0);
      // Cleared so the destructor neither kills nor reaps a second time.
      pid_ = -1;
      return -1000;
    }
    // WNOHANG plus a 2 ms sleep lets the deadline be checked between polls.
    std::this_thread::sleep_for(std::chrono::milliseconds(2));
  }
  pid_ = -1;
  // Exit code 3 returns 3; death by SIGKILL returns -9.
  if (WIFEXITED(status)) return WEXITSTATUS(status);
  if (WIFSIGNALED(status)) return -WTERMSIG(status);
  return -1;
}

SharedPage::SharedPage(std::size_t size) : size_(size) {
  data_ = ::mmap(nullptr, size, PROT_READ | PROT_WRITE, MAP_SHARED | MAP_ANONYMOUS, -1, 0);
  if (data_ == MAP_FAILED) throw std::runtime_error("mmap failed");
}

SharedPage::~SharedPage() { ::munmap(data_, size_); }

}  // namespace testsupport
