#pragma once

#include <cstdint>

namespace utils {

// The next number of the process-wide sequence: 1 on the first call, never repeated, on any thread.
int64_t nextSequence();

}  // namespace utils
