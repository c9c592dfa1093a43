#pragma once

#include <cstddef>

namespace utils {

// Largest package frame, and so the largest body any decoder will produce. A size from outside
// beyond it is corrupt or hostile: a decode failure, never an allocation.
inline constexpr std::size_t kMaxPayloadBytes = std::size_t{512} << 20;

}  // namespace utils
