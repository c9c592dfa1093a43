#pragma once

#include <semaphore.h>

#include <atomic>
#include <chrono>
#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "shared_word.h"

namespace base::ringbuffer {

using Deadline = std::chrono::steady_clock::time_point;

// Reads the producer cursor a few hundred times with processor pauses in between (some
// microseconds) and returns as soon as it reaches `sequence`. The blocking strategies look at the
// cursor this way before each wait on their semaphore, so that a publication that follows
// closely is seen without a sleep or a system call, and without touching the semaphore.
std::int64_t spinOnCursor(std::int64_t sequence, const std::int64_t* cursor);

// How the consumer of a ring waits for entries and how producers wake it. One object over the
// wait area of a queue file, shared by the ring's two barriers.
class WaitStrategy {
 public:
  explicit WaitStrategy(std::uint8_t* area) : area_(area) {}
  virtual ~WaitStrategy() = default;
  WaitStrategy(const WaitStrategy&) = delete;
  WaitStrategy& operator=(const WaitStrategy&) = delete;

  // Waits until the producer cursor reaches `sequence` and returns the cursor as last read:
  // below `sequence` when the wait ended without it. The named-semaphore strategy raises
  // std::system_error when the operating system's wait fails.
  virtual std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) = 0;
  // Wakes the consumer after a publication. The semaphore strategies add a unit only when none
  // is pending: the consumer takes a unit and then looks at the cursor, which already shows the
  // claim of whoever found that unit pending, so no wake-up is lost, units do not pile up
  // while the consumer is busy, and a steady stream of messages costs no locked instruction.
  virtual void signalAll() = 0;
  // Bounds each wait; 0 or less waits without limit. Ignored by the untimed strategies.
  virtual void setTimeoutMs(std::int32_t) {}

  std::uint8_t* area() const { return area_; }

 protected:
  std::uint8_t* area_;
};

// Wait type 0: spins 100 reads, then yields the thread between reads. Never gives up.
class YieldingWaitStrategy final : public WaitStrategy {
 public:
  using WaitStrategy::WaitStrategy;
  std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) override;
  void signalAll() override {}
};

// A counting semaphore held in a 32-bit word of the queue file, so both processes share it.
// Waiting polls with back-off (pauses, then yields, then short sleeps).
class SharedCountSemaphore {
 public:
  explicit SharedCountSemaphore(std::uint32_t* count) : count_(count) {}
  void post() { fetchAdd<std::uint32_t>(count_, 1); }
  // Posts only when no unit is pending: a pending unit wakes the consumer just as well.
  void postIfIdle() {
    if (loadSeqCst(count_) == 0) post();
  }
  bool tryWait();
  void wait();
  bool waitUntil(Deadline deadline);
  std::uint32_t value() const { return loadAcquire(count_); }

 private:
  std::uint32_t* count_;
};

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

// Wait type 1: blocks on the count in the file until the cursor reaches the sequence.
class SemaphoreWaitStrategy final : public WaitStrategy {
 public:
  SemaphoreWaitStrategy(std::uint8_t* area, SharedCountSemaphore semaphore)
      : WaitStrategy(area), semaphore_(semaphore) {}
  std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) override;
  void signalAll() override { semaphore_.postIfIdle(); }

 private:
  SharedCountSemaphore semaphore_;
};

// Wait types 2 (over the count in the file) and 3 (over a named semaphore): blocks at most the
// time-out per look at the cursor, measured on the steady clock. Each wake-up takes one unit
// and is followed by a fresh look, so surplus units drain one per look before the wait blocks.
template <typename Semaphore>
class TimedSemaphoreWaitStrategy final : public WaitStrategy {
 public:
  TimedSemaphoreWaitStrategy(std::uint8_t* area, Semaphore semaphore)
      : WaitStrategy(area), semaphore_(std::move(semaphore)) {}

  std::int64_t waitFor(std::int64_t sequence, const std::int64_t* cursor) override {
    for (;;) {
      const std::int64_t seen = spinOnCursor(sequence, cursor);
      if (seen >= sequence) return seen;
      const std::int32_t timeout = timeoutMs_.load(std::memory_order_relaxed);
      if (timeout <= 0) {
        semaphore_.wait();
        continue;
      }
      const Deadline deadline =
          std::chrono::steady_clock::now() + std::chrono::milliseconds(timeout);
      if (!semaphore_.waitUntil(deadline)) return seen;
    }
  }
  void signalAll() override { semaphore_.postIfIdle(); }
  void setTimeoutMs(std::int32_t milliseconds) override {
    timeoutMs_.store(milliseconds, std::memory_order_relaxed);
  }

  Semaphore& semaphore() { return semaphore_; }

 private:
  Semaphore semaphore_;
  // Set by the ring's owner while the consumer may be waiting.
  std::atomic<std::int32_t> timeoutMs_{0};
};

using TimedCountWaitStrategy = TimedSemaphoreWaitStrategy<SharedCountSemaphore>;
using TimedNamedWaitStrategy = TimedSemaphoreWaitStrategy<NamedSemaphore>;

enum class WaitAreaInit {
  kFormat,  // writes the tag and the initial state (and makes the named semaphore)
  kAttach,  // writes nothing
};

// The strategy of `waitType` over the wait area at `area`; none (reason in `error`) for an
// unknown type or a named semaphore that cannot be made or opened.
std::shared_ptr<WaitStrategy> makeWaitStrategy(std::int32_t waitType, std::uint8_t* area,
                                               WaitAreaInit init, std::string* error = nullptr);

}  // namespace base::ringbuffer
