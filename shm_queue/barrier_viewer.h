#pragma once

#include <bit>
#include <cstdint>

#include "queue_layout.h"
#include "shared_word.h"

namespace base::ringbuffer {

// The availability cells of a multi-producer ring, one per slot on a cache line of its own: a
// slot is published for a sequence when its cell holds that sequence's lap number.
class AvailabilityCells {
 public:
  AvailabilityCells(std::uint8_t* cells, std::int64_t bufferSize)
      : cells_(cells),
        mask_(static_cast<std::uint64_t>(bufferSize) - 1),
        shift_(std::countr_zero(static_cast<std::uint64_t>(bufferSize))) {}

  std::int64_t* cell(std::int64_t sequence) const {
    return reinterpret_cast<std::int64_t*>(cells_ + (static_cast<std::uint64_t>(sequence) & mask_) *
                                                        kCellStride);
  }
  void publish(std::int64_t sequence) const { storeRelease(cell(sequence), lap(sequence)); }
  bool isPublished(std::int64_t sequence) const {
    return loadAcquire(cell(sequence)) == lap(sequence);
  }

 private:
  std::int64_t lap(std::int64_t sequence) const { return sequence >> shift_; }

  std::uint8_t* cells_;
  std::uint64_t mask_;
  int shift_;
};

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
  MultiProducerBarrierViewer(const std::int64_t* cursor, AvailabilityCells cells,
                             std::int64_t bufferSize)
      : ProducerBarrierViewer(cursor), cells_(cells), bufferSize_(bufferSize) {}
  std::int64_t highestPublished(std::int64_t low, std::int64_t high) const override;

 private:
  AvailabilityCells cells_;
  std::int64_t bufferSize_;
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
