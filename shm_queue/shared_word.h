#pragma once

#include <atomic>
#include <cstdint>

namespace base::ringbuffer {

// Words of a queue file are read and written by two processes at once: every access goes through
// an atomic, or the compiler may keep a value in a register and never see the other side.
template <typename T>
inline T loadAcquire(const T* word) {
  return std::atomic_ref<T>(*const_cast<T*>(word)).load(std::memory_order_acquire);
}

template <typename T>
inline void storeRelease(T* word, T value) {
  std::atomic_ref<T>(*word).store(value, std::memory_order_release);
}

template <typename T>
inline bool compareExchange(T* word, T& expected, T desired) {
  return std::atomic_ref<T>(*word).compare_exchange_weak(
      expected, desired, std::memory_order_acq_rel, std::memory_order_acquire);
}

template <typename T>
inline T fetchAdd(T* word, T delta) {
  return std::atomic_ref<T>(*word).fetch_add(delta, std::memory_order_acq_rel);
}

// One processor hint inside a spin loop.
inline void cpuRelax() {
#if defined(__x86_64__) || defined(__i386__)
  __builtin_ia32_pause();
#elif defined(__aarch64__)
  asm volatile("yield");
#endif
}

}  // namespace base::ringbuffer
