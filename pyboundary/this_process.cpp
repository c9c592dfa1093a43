#include "pyboundary/this_process.h"

#include <pthread.h>
#include <unistd.h>

#include <atomic>
#include <stdexcept>
#include <string>

namespace pyboundary {

namespace {
std::atomic<pid_t> process{0};

void rememberProcess() { process.store(getpid(), std::memory_order_relaxed); }
}  // namespace

pid_t thisProcess() {
  // Registered before the first client is made, so before any fork that copies one.
  static const bool followsForks = [] {
    rememberProcess();
    pthread_atfork(nullptr, nullptr, &rememberProcess);
    return true;
  }();
  static_cast<void>(followsForks);
  return process.load(std::memory_order_relaxed);
}

void MadeInProcess::check(const char* what) const {
  if (here()) return;
  throw std::runtime_error(std::string(what) +
                           " was made in another process, of which this one is a fork: make a "
                           "client with its own session in this process");
}

}  // namespace pyboundary
