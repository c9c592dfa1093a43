#include "wait_strategy.h"

#include <fcntl.h>
#include <time.h>

#include <algorithm>
#include <atomic>
#include <cerrno>
#include <cstring>
#include <system_error>
#include <thread>

#include "queue_layout.h"

namespace base::ringbuffer {

namespace {

// Back-off between polls of the shared count: processor pauses for some microseconds, then
// thread yields, then sleeps that double from 50 us to 1 ms (so a short stall of the producer
// costs little latency and a long idle little processor) and never overshoot the deadline.
class SpinBackoff {
 public:
  void pause(Deadline deadline = Deadline::max()) {
    if (round_ < kPauseRounds) {
      const unsigned pauses = 1u << std::min(round_, 6u);
      for (unsigned i = 0; i < pauses; ++i) cpuRelax();
    } else if (round_ < kPauseRounds + kYieldRounds) {
      std::this_thread::yield();
    } else {
      const auto now = std::chrono::steady_clock::now();
      if (now >= deadline) return;
      std::this_thread::sleep_for(
          std::min<std::chrono::steady_clock::duration>(sleep_, deadline - now));
      sleep_ = std::min<std::chrono::microseconds>(sleep_ * 2, std::chrono::milliseconds(1));
    }
    if (round_ < kPauseRounds + kYieldRounds) ++round_;
  }

 private:
  static constexpr unsigned kPauseRounds = 16;
  static constexpr unsigned kYieldRounds = 32;
  unsigned round_ = 0;
  std::chrono::microseconds sleep_{50};
};

timespec toTimespec(Deadline deadline) {
  const auto since = deadline.time_since_epoch();
  const auto seconds = std::chrono::duration_cast<std::chrono::seconds>(since);
  timespec ts{};
  ts.tv_sec = static_cast<time_t>(seconds.count());
  ts.tv_nsec = static_cast<long>(
      std::chrono::duration_cast<std::chrono::nanoseconds>(since - seconds).count());
  return ts;
}

void writeTag(std::uint8_t* at, const char (&tag)[kTagSize]) { std::memcpy(at, tag, kTagSize); }

// The id of a new named semaphore: the monotonic clock in nanoseconds, as a high-resolution
// counter that two processes practically never read alike.
std::uint64_t newSemaphoreId() {
  timespec now{};
  clock_gettime(CLOCK_MONOTONIC, &now);
  return static_cast<std::uint64_t>(now.tv_sec) * 1000000000u +
         static_cast<std::uint64_t>(now.tv_nsec);
}

// How often a wait polls before it blocks: the cursor before touching the semaphore, and a
// named semaphore before sleeping on it.
constexpr int kSpinReads = 256;

}  // namespace

std::int64_t spinOnCursor(std::int64_t sequence, const std::int64_t* cursor) {
  std::int64_t seen = loadSeqCst(cursor);
  for (int i = 0; i < kSpinReads && seen < sequence; ++i) {
    cpuRelax();
    seen = loadSeqCst(cursor);
  }
  return seen;
}

std::int64_t YieldingWaitStrategy::waitFor(std::int64_t sequence, const std::int64_t* cursor) {
  int spins = 100;
  for (;;) {
    const std::int64_t seen = loadAcquire(cursor);
    if (seen >= sequence) return seen;
    if (spins == 0) {
      std::this_thread::yield();
    } else {
      --spins;
    }
  }
}

bool SharedCountSemaphore::tryWait() {
  std::uint32_t seen = loadAcquire(count_);
  while (seen != 0) {
    if (compareExchange<std::uint32_t>(count_, seen, seen - 1)) return true;
  }
  return false;
}

void SharedCountSemaphore::wait() {
  SpinBackoff backoff;
  while (!tryWait()) backoff.pause();
}

bool SharedCountSemaphore::waitUntil(Deadline deadline) {
  if (tryWait()) return true;
  SpinBackoff backoff;
  for (;;) {
    if (std::chrono::steady_clock::now() >= deadline) return false;
    if (tryWait()) return true;
    backoff.pause(deadline);
  }
}

std::int64_t SemaphoreWaitStrategy::waitFor(std::int64_t sequence, const std::int64_t* cursor) {
  for (;;) {
    const std::int64_t seen = spinOnCursor(sequence, cursor);
    if (seen >= sequence) return seen;
    semaphore_.wait();
  }
}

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

std::shared_ptr<WaitStrategy> makeWaitStrategy(std::int32_t waitType, std::uint8_t* area,
                                               WaitAreaInit init, std::string* error) {
  const bool format = init == WaitAreaInit::kFormat;
  auto* count = reinterpret_cast<std::uint32_t*>(area + kWaitWordOffset);
  switch (waitType) {
    case kYielding:
      if (format) writeTag(area, kYieldTag);
      return std::make_shared<YieldingWaitStrategy>(area);
    case kSemaphore:
      if (format) {
        writeTag(area, kSemaphoreTag);
        storeRelease<std::uint32_t>(count, 0);
      }
      return std::make_shared<SemaphoreWaitStrategy>(area, SharedCountSemaphore(count));
    case kTimedCount:
      if (format) {
        writeTag(area, kTimedTag);
        storeRelease<std::uint32_t>(count, 0);
      }
      return std::make_shared<TimedCountWaitStrategy>(area, SharedCountSemaphore(count));
    case kTimedNamedSemaphore: {
      std::optional<NamedSemaphore> semaphore;
      if (format) {
        const std::uint64_t id = newSemaphoreId();
        const auto self = reinterpret_cast<std::uintptr_t>(area + kWaitWordOffset);
        writeTag(area, kTimedTag);
        std::memcpy(area + kWaitWordOffset, &id, sizeof id);
        std::memcpy(area + kWaitAddressOffset, &self, sizeof self);
        semaphore = NamedSemaphore::create(id, error);
      } else {
        std::uint64_t id = 0;
        std::memcpy(&id, area + kWaitWordOffset, sizeof id);
        semaphore = NamedSemaphore::open(id, error);
      }
      if (!semaphore) return nullptr;
      return std::make_shared<TimedNamedWaitStrategy>(area, std::move(*semaphore));
    }
    default:
      if (error != nullptr) *error = "unknown wait type " + std::to_string(waitType);
      return nullptr;
  }
}

}  // namespace base::ringbuffer
