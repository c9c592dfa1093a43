#pragma once

#include <chrono>
#include <functional>

namespace testsupport {

// Polls the condition until it holds or the limit passes; true when it held.
bool eventually(const std::function<bool()>& condition,
                std::chrono::milliseconds limit = std::chrono::seconds(10));

}  // namespace testsupport
