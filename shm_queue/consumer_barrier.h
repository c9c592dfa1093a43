#pragma once

#include <cstdint>
#include <memory>
#include <utility>

#include "barrier_viewer.h"
#include "wait_strategy.h"

namespace base::ringbuffer {

// The single consumer's side of a ring, over the consumer area of a queue file: waits for
// published entries and reports how far it has read.
class ConsumerBarrier {
 public:
  // `area` is the consumer area; the dependency is set after construction.
  ConsumerBarrier(std::uint8_t* area, std::shared_ptr<WaitStrategy> waitStrategy);
  virtual ~ConsumerBarrier() = default;
  ConsumerBarrier(const ConsumerBarrier&) = delete;
  ConsumerBarrier& operator=(const ConsumerBarrier&) = delete;

  // The highest sequence available to the consumer, or a value below `sequence` when the wait
  // ended without one. May raise what the wait strategy raises.
  virtual std::int64_t waitFor(std::int64_t sequence) = 0;
  // Whether `sequence` is available now; the highest available one goes to `highest`.
  virtual bool tryWaitFor(std::int64_t sequence, std::int64_t& highest) = 0;
  // The consumer has finished with everything up to `high`.
  virtual void commit(std::int64_t low, std::int64_t high) = 0;
  virtual void commit(std::int64_t sequence) = 0;
  virtual std::unique_ptr<ConsumerBarrierViewer> newViewer() const = 0;

  void setDependency(std::unique_ptr<ProducerBarrierViewer> dependency) {
    dependency_ = std::move(dependency);
  }
  // The highest sequence the consumer has finished with.
  std::int64_t cursor() const { return loadAcquire(cursor_); }
  const std::shared_ptr<WaitStrategy>& waitStrategy() const { return waitStrategy_; }

 protected:
  std::int64_t* cursor_;
  std::shared_ptr<WaitStrategy> waitStrategy_;
  std::unique_ptr<ProducerBarrierViewer> dependency_;
};

class SingleConsumerBarrier final : public ConsumerBarrier {
 public:
  using ConsumerBarrier::ConsumerBarrier;
  std::int64_t waitFor(std::int64_t sequence) override;
  bool tryWaitFor(std::int64_t sequence, std::int64_t& highest) override;
  void commit(std::int64_t, std::int64_t high) override { storeRelease(cursor_, high); }
  void commit(std::int64_t sequence) override { storeRelease(cursor_, sequence); }
  std::unique_ptr<ConsumerBarrierViewer> newViewer() const override {
    return std::make_unique<SingleConsumerBarrierViewer>(cursor_);
  }
};

}  // namespace base::ringbuffer
