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

// Read-modify-writes, and the loads that pair with them, are sequentially consistent: a producer
// that claims and then finds a wake-up already pending, and a consumer that takes that wake-up
// and then looks at the cursor, must not both miss the other's write. On x86-64 this costs
// nothing over acquire and release.
template <typename T>
inline T loadSeqCst(const T* word) {
  return std::atomic_ref<T>(*const_cast<T*>(word)).load(std::memory_order_seq_cst);
}

template <typename T>
inline bool compareExchange(T* word, T& expected, T desired) {
  return std::atomic_ref<T>(*word).compare_exchange_weak(expected, desired,
                                                         std::memory_order_seq_cst);
}

template <typename T>
inline T fetchAdd(T* word, T delta) {
  return std::atomic_ref<T>(*word).fetch_add(delta, std::memory_order_seq_cst);
}

// Asks for the line at `address` with the intent to write it, so that a later store finds it
// owned. __builtin_prefetch's write hint becomes a plain read prefetch unless the whole build
// targets processors with PREFETCHW; a line fetched for reading must still be taken over from
// the core that read it last, and that wait then falls on the store.
inline void prefetchForWrite(const void* address) {
#if defined(__x86_64__)
  asm volatile("prefetchw %0" : : "m"(*static_cast<const char*>(address)));
#else
  __builtin_prefetch(address, 1);
#endif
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
