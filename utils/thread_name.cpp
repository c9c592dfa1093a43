/*
 * Sets and reads thread names through pthread, cutting them to the kernel's limit.
 */
#include "utils/thread_name.h"

#include <cstring>

namespace utils {

void setThreadName(pthread_t thread, const char* name) {
  if (name == nullptr) return;
  // Zero-filled with room for a terminator, so a name cut by strncpy still ends in NUL.
  char cut[kMaxThreadNameBytes + 1] = {};
  std::strncpy(cut, name, kMaxThreadNameBytes);
  pthread_setname_np(thread, cut);
}

void setCurrentThreadName(const char* name) { setThreadName(pthread_self(), name); }

std::string currentThreadName() {
  char name[kMaxThreadNameBytes + 1] = {};
  if (pthread_getname_np(pthread_self(), name, sizeof name) != 0) return {};
  return name;
}

}  // namespace utils
