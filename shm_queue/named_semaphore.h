#pragma once

#include <semaphore.h>

#include <cstdint>
#include <optional>
#include <string>

#include "wait_strategy.h"

namespace base::ringbuffer {

// A POSIX named semaphore whose name derives from the 64-bit id stored in the wait area. Its
// handle stays open until the process ends, as two processes find it by name.
class NamedSemaphore {
 public:
  // "/boost.ipc" followed by the id's eight bytes in memory order, two upper-case hex digits each.
  static std::string nameFor(std::uint64_t id);
  // Removes the semaphore of that id; false when there was none or it could not be removed.
  static bool remove(std::uint64_t id);
  // A new semaphore with count 0, owner-only; a stale one of the same name is removed first.
  static std::optional<NamedSemaphore> create(std::uint64_t id, std::string* error = nullptr);
  // The existing semaphore of that id.
  static std::optional<NamedSemaphore> open(std::uint64_t id, std::string* error = nullptr);

  void post();
  // Posts only when no unit is pending: a pending unit wakes the consumer just as well.
  void postIfIdle();
  void wait();
  bool waitUntil(Deadline deadline);
  int value() const;

 private:
  explicit NamedSemaphore(sem_t* handle) : handle_(handle) {}
  // Takes a unit that arrives within a short spin, sparing the producer a wake-up system call.
  bool spinTryWait();
  static void orderAfterWait();
  sem_t* handle_;
};

}  // namespace base::ringbuffer
