/*
 * Numbers calls process-wide from one relaxed atomic counter.
 */
#include "utils/sequence.h"

#include <atomic>

namespace utils {
namespace {

constinit std::atomic<int64_t> gSequence{0};

}  // namespace

// fetch_add returns the prior value, hence the added one.
int64_t nextSequence() { return gSequence.fetch_add(1, std::memory_order_relaxed) + 1; }

}  // namespace utils
