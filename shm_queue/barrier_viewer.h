#pragma once

#include <cstdint>

#include "shared_word.h"

namespace base::ringbuffer {

// A read-only view of a producer barrier's state in the file: what the consumer looks at.
class ProducerBarrierViewer {
 public:
  explicit ProducerBarrierViewer(const std::int64_t* cursor) : cursor_(cursor) {}
  virtual ~ProducerBarrierViewer() = default;

  // The highest sequence claimed by any producer.
  std::int64_t cursor() const { return loadAcquire(cursor_); }
  const std::int64_t* cursorAddress() const { return cursor_; }
  // The end of the contiguous published run that starts at `low`, at most `high`: low − 1 when
  // `low` itself is not published yet.
  virtual std::int64_t highestPublished(std::int64_t low, std::int64_t high) const = 0;

 protected:
  const std::int64_t* cursor_;
};

// Reads the availability cells of a multi-producer barrier.
class MultiProducerBarrierViewer final : public ProducerBarrierViewer {
 public:
  MultiProducerBarrierViewer(const std::int64_t* cursor, const std::uint8_t* cells,
                             std::int64_t bufferSize);
  std::int64_t highestPublished(std::int64_t low, std::int64_t high) const override;

 private:
  const std::uint8_t* cells_;
  std::int64_t bufferSize_;
  std::uint64_t mask_;
  int shift_;
};

// A read-only view of a consumer barrier: what producers look at before they lap the consumer.
class ConsumerBarrierViewer {
 public:
  explicit ConsumerBarrierViewer(const std::int64_t* cursor) : cursor_(cursor) {}
  virtual ~ConsumerBarrierViewer() = default;
  // The highest sequence that producers must not lap.
  virtual std::int64_t gatingSequence() const = 0;

 protected:
  const std::int64_t* cursor_;
};

// With one consumer the gate is the consumer cursor itself.
class SingleConsumerBarrierViewer final : public ConsumerBarrierViewer {
 public:
  using ConsumerBarrierViewer::ConsumerBarrierViewer;
  std::int64_t gatingSequence() const override { return loadAcquire(cursor_); }
};

}  // namespace base::ringbuffer
