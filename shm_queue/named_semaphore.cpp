#include "named_semaphore.h"

#include <fcntl.h>
#include <time.h>

#include <atomic>
#include <cerrno>
#include <chrono>
#include <cstring>
#include <system_error>

namespace base::ringbuffer {

namespace {

timespec toTimespec(Deadline deadline) {
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  return ts;
}

}  // namespace

std::string NamedSemaphore::nameFor(std::uint64_t id) {
  static constexpr char kHex[] = "0123456789ABCDEF";
  std::uint8_t bytes[sizeof id];
  std::memcpy(bytes, &id, sizeof id);
  std::string name = "/boost.ipc";
  for (std::uint8_t b : bytes) {
    name += kHex[b >> 4];
    name += kHex[b & 15];
  }
  return name;
}

bool NamedSemaphore::remove(std::uint64_t id) { return sem_unlink(nameFor(id).c_str()) == 0; }

std::optional<NamedSemaphore> NamedSemaphore::create(std::uint64_t id, std::string* error) {
  const std::string name = nameFor(id);
  sem_unlink(name.c_str());
  sem_t* handle = sem_open(name.c_str(), O_CREAT | O_EXCL, 0600, 0);
  if (handle == SEM_FAILED) {
    if (error != nullptr) *error = "cannot create semaphore " + name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return NamedSemaphore(handle);
}

std::optional<NamedSemaphore> NamedSemaphore::open(std::uint64_t id, std::string* error) {
  const std::string name = nameFor(id);
  sem_t* handle = sem_open(name.c_str(), 0);
  if (handle == SEM_FAILED) {
    if (error != nullptr) *error = "cannot open semaphore " + name + ": " + std::strerror(errno);
    return std::nullopt;
  }
  return NamedSemaphore(handle);
}

// A failed post (the count at its maximum) loses nothing: the count only wakes the consumer.
void NamedSemaphore::post() { sem_post(handle_); }

// The library reads and takes the value with atomics of its own choosing. On x86-64 its
// locked instructions already keep a later load from passing them; elsewhere a fence does, so
// that a claim and a pending unit are never both missed (see postIfIdle).
void NamedSemaphore::orderAfterWait() {
#if !defined(__x86_64__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
}

void NamedSemaphore::postIfIdle() {
#if !defined(__x86_64__)
  std::atomic_thread_fence(std::memory_order_seq_cst);
#endif
  if (value() == 0) post();
}

bool NamedSemaphore::spinTryWait() {
  for (int i = 0; i < kSpinReads; ++i) {
    if (sem_trywait(handle_) == 0) return true;
    cpuRelax();
  }
  return false;
}

void NamedSemaphore::wait() {
  if (!spinTryWait()) {
    while (sem_wait(handle_) != 0) {
      if (errno != EINTR) throw std::system_error(errno, std::system_category(), "semaphore wait");
    }
  }
  orderAfterWait();
}

bool NamedSemaphore::waitUntil(Deadline deadline) {
  if (!spinTryWait()) {
    const timespec until = toTimespec(deadline);
    while (sem_clockwait(handle_, CLOCK_MONOTONIC, &until) != 0) {
      if (errno == ETIMEDOUT) return false;
      if (errno != EINTR) throw std::system_error(errno, std::system_category(), "semaphore wait");
    }
  }
  orderAfterWait();
  return true;
}

int NamedSemaphore::value() const {
  int value = 0;
  sem_getvalue(handle_, &value);
  return value;
}

}  // namespace base::ringbuffer
