#pragma once

#include <time.h>

#include <chrono>
#include <cstdint>

namespace base::ringbuffer {

// How far apart, at most, the looks at the queues' mappings are: the guard's watch puts the
// SIGBUS guard back in front at this pace, and a busy endpoint asks its file's size at it, so a
// handler installed over the guard, or a cut no access has met, is found within about this
// long whatever the traffic.
inline constexpr std::chrono::milliseconds kWatchInterval{200};

// Opens at most once per interval, the first time one interval after it is made: for a look
// that a path running far more often takes now and then. An ask costs one read of the coarse
// clock (a few nanoseconds, no system call; it moves in steps of a few milliseconds). One
// thread at a time.
class TimeGate {
 public:
  explicit TimeGate(std::chrono::nanoseconds interval)
      : interval_(interval.count()), next_(now() + interval_) {}

  bool open() {
    const std::int64_t at = now();
    if (at < next_) return false;
    next_ = at + interval_;
    return true;
  }

 private:
  static std::int64_t now() {
    struct timespec ts;
    ::clock_gettime(CLOCK_MONOTONIC_COARSE, &ts);
    return std::int64_t{ts.tv_sec} * 1'000'000'000 + ts.tv_nsec;
  }

  std::int64_t interval_;
  std::int64_t next_;
};

}  // namespace base::ringbuffer
