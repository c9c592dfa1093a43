#pragma once

#include <atomic>
#include <cstring>
#include <mutex>
#include <new>

namespace utils {

// Process-wide object created on first use and never destroyed: threads that run until the
// process exits may keep using it while static destructors run.
//
// Each type has its own creation mutex, so creating one singleton never waits for another.
// The mutex is constant-initialised, so it exists before any static initialiser can ask for
// an instance. Storage is zero-filled before T's default constructor runs.
template <typename T>
class CSingletonT {
 public:
  static T* instance() {
    T* existing = instance_.load(std::memory_order_acquire);
    if (existing != nullptr) return existing;
    std::lock_guard<std::mutex> lock(mutex_);
    existing = instance_.load(std::memory_order_relaxed);
    if (existing == nullptr) {
      existing = create();
      instance_.store(existing, std::memory_order_release);
    }
    return existing;
  }

 protected:
  CSingletonT() = default;

 private:
  static T* create() {
    void* storage = ::operator new(sizeof(T), std::align_val_t(alignof(T)));
    std::memset(storage, 0, sizeof(T));
    // GCC treats stores made before a constructor starts as dead (-flifetime-dse) and drops the
    // fill; an opaque use of the storage keeps it.
    asm volatile("" : : "r"(storage) : "memory");
    try {
      return new (storage) T();
    } catch (...) {
      ::operator delete(storage, std::align_val_t(alignof(T)));
      throw;  // the pointer stays null, so the next call tries again
    }
  }

  static inline std::atomic<T*> instance_{nullptr};
  static inline std::mutex mutex_;
};

}  // namespace utils
