#pragma once

#include <sys/syscall.h>
#include <unistd.h>

#include <type_traits>

namespace utils {

// syscall() with every argument widened to a long first. syscall() reads each argument as a
// long, and an int handed to it leaves the upper half of that slot to chance: in a register the
// compiler happens to clear it, but the sixth argument goes on the stack, where a 4-byte store
// leaves the other four bytes as they were (process_vm_readv then fails with EINVAL on a flags
// word that is not 0). Async-signal-safe, as syscall() is.
template <typename T>
long asSyscallArgument(T value) {
  if constexpr (std::is_integral_v<T>) {
    return static_cast<long>(value);
  } else {
    return reinterpret_cast<long>(value);
  }
}

template <typename... Args>
long rawSyscall(long number, Args... args) {
  return ::syscall(number, asSyscallArgument(args)...);
}

}  // namespace utils
