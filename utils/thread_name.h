#pragma once

#include <pthread.h>

#include <cstddef>
#include <string>

namespace utils {

// Linux keeps at most 15 bytes of a thread name; longer names are cut, never refused.
inline constexpr std::size_t kMaxThreadNameBytes = 15;

// Names the thread for debuggers, `ps` and /proc. Never fails and never throws.
void setThreadName(pthread_t thread, const char* name);

// Names the calling thread.
void setCurrentThreadName(const char* name);

// The calling thread's name as the kernel holds it (empty if it cannot be read).
std::string currentThreadName();

}  // namespace utils
