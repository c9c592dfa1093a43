#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "wait_strategy.h"

namespace base::ringbuffer {

enum class WaitAreaInit {
  kFormat,  // writes the tag and the initial state (and makes the named semaphore)
  kAttach,  // writes nothing
};

// The strategy of `waitType` over the wait area at `area`; none (reason in `error`) for an
// unknown type or a named semaphore that cannot be made or opened.
std::shared_ptr<WaitStrategy> makeWaitStrategy(std::int32_t waitType, std::uint8_t* area,
                                               WaitAreaInit init, std::string* error = nullptr);

}  // namespace base::ringbuffer
