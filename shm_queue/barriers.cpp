#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <thread>
#include <utility>

#include "consumer_barrier.h"
#include "producer_barrier.h"
#include "queue_layout.h"

namespace base::ringbuffer {

namespace {
// About as long as a producer takes to write one entry.
constexpr int kPublishSpins = 64;
}  // namespace

std::int64_t MultiProducerBarrierViewer::highestPublished(std::int64_t low,
                                                          std::int64_t high) const {
  // No run is longer than the ring; a corrupt cursor cannot make the walk longer either.
  if (high < low) return low - 1;
  if (static_cast<std::uint64_t>(high) - static_cast<std::uint64_t>(low) >=
      static_cast<std::uint64_t>(bufferSize_)) {
    high = low + bufferSize_ - 1;
  }
  for (std::int64_t s = low; s <= high; ++s) {
    if (!cells_.isPublished(s)) return s - 1;
  }
  return high;
}

ProducerBarrier::ProducerBarrier(std::int64_t bufferSize, std::uint8_t* area,
                                 std::shared_ptr<WaitStrategy> waitStrategy)
    : bufferSize_(bufferSize),
      cursor_(reinterpret_cast<std::int64_t*>(area + kCursorOffset)),
      waitStrategy_(std::move(waitStrategy)) {}

MultiProducerBarrier::MultiProducerBarrier(std::int64_t bufferSize, std::uint8_t* area,
                                           std::shared_ptr<WaitStrategy> waitStrategy)
    : ProducerBarrier(bufferSize, area, std::move(waitStrategy)),
      cells_(area + kCellsOffset, bufferSize) {}

std::int64_t MultiProducerBarrier::claim(std::int64_t n, bool wait,
                                         const std::function<bool()>* interrupted) {
  if (n < 1 || n > bufferSize_ || !gate_) return kNoSequence;
  // The first attempt compares against the last cursor this barrier claimed up to instead of
  // loading it: while one producer writes, the guess is right and the compare-and-swap is the
  // only access to the cursor's line. A wrong guess fails and returns the real value.
  std::int64_t current = cursorHint_.load(std::memory_order_relaxed);
  for (;;) {
    if (current < -1 || current > kMaxSequence) return kNoSequence;
    const std::int64_t candidate = current + n;
    const std::int64_t wrapPoint = candidate - bufferSize_;
    // Acquire and release: a producer that trusts a value another one cached must also see
    // the consumer's reads of the previous lap finished, as that producer did when it read
    // the consumer cursor; otherwise its entry write races with them.
    const std::int64_t cached = cachedGatingSequence_.load(std::memory_order_acquire);
    if (wrapPoint > cached || cached > current) {
      const std::int64_t gating = gate_->gatingSequence();
      cachedGatingSequence_.store(gating, std::memory_order_release);
      if (wrapPoint > gating) {
        if (!wait) return kNoSequence;
        if (interrupted != nullptr && *interrupted && (*interrupted)()) return kNoSequence;
        std::this_thread::yield();
        current = loadAcquire(cursor_);
        continue;
      }
    }
    if (compareExchange(cursor_, current, candidate)) {
      cursorHint_.store(candidate, std::memory_order_relaxed);
      return candidate;
    }
  }
}

std::int64_t MultiProducerBarrier::next(std::int64_t n) { return claim(n, true); }

std::int64_t MultiProducerBarrier::nextInterruptible(std::int64_t n,
                                                     const std::function<bool()>& interrupted) {
  return claim(n, true, &interrupted);
}

bool MultiProducerBarrier::tryNext(std::int64_t n, std::int64_t& highest) {
  const std::int64_t claimed = claim(n, false);
  if (claimed == kNoSequence) return false;
  highest = claimed;
  return true;
}

void MultiProducerBarrier::publish(std::int64_t low, std::int64_t high) {
  for (std::int64_t s = low; s <= high; ++s) cells_.publish(s);
  waitStrategy_->signalAll();
}

void MultiProducerBarrier::publish(std::int64_t sequence) {
  cells_.publish(sequence);
  // The cell a few claims ahead, for the same reason the writer fetches that entry early.
  prefetchForWrite(cells_.cell(sequence + kPrefetchAhead));
  waitStrategy_->signalAll();
}

std::unique_ptr<ProducerBarrierViewer> MultiProducerBarrier::newViewer() const {
  return std::make_unique<MultiProducerBarrierViewer>(cursor_, cells_, bufferSize_);
}

ConsumerBarrier::ConsumerBarrier(std::uint8_t* area, std::shared_ptr<WaitStrategy> waitStrategy)
    : cursor_(reinterpret_cast<std::int64_t*>(area + kCursorOffset)),
      waitStrategy_(std::move(waitStrategy)) {}

std::int64_t SingleConsumerBarrier::waitFor(std::int64_t sequence) {
  if (!dependency_) return sequence - 1;
  const std::int64_t available = waitStrategy_->waitFor(sequence, dependency_->cursorAddress());
  if (available < sequence) return available;
  // Claimed but not yet published: the producer is writing the entry. Give it a moment here,
  // polling the one cell gently, rather than going back to the cursor it has to change next.
  std::int64_t published = dependency_->highestPublished(sequence, available);
  for (int i = 0; i < kPublishSpins && published < sequence; ++i) {
    cpuRelax();
    published = dependency_->highestPublished(sequence, available);
  }
  return published;
}

bool SingleConsumerBarrier::tryWaitFor(std::int64_t sequence, std::int64_t& highest) {
  if (!dependency_) return false;
  const std::int64_t cursor = dependency_->cursor();
  if (cursor < sequence) return false;
  highest = dependency_->highestPublished(sequence, cursor);
  return highest >= sequence;
}

}  // namespace base::ringbuffer
