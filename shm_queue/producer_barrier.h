#pragma once

#include <atomic>
#include <cstdint>
#include <functional>
#include <memory>
#include <utility>

#include "barrier_viewer.h"
#include "queue_layout.h"
#include "wait_strategy.h"

namespace base::ringbuffer {

// Hands out ring sequences to producers and records which are published, over the producer area
// of a queue file. Producers of both processes share the cursor and the cells.
class ProducerBarrier {
 public:
  // What a claim returns when it claimed nothing; never a valid sequence (they start at 0).
  static constexpr std::int64_t kNoSequence = -1;

  // `area` is the producer area; the gate is set after construction.
  ProducerBarrier(std::int64_t bufferSize, std::uint8_t* area,
                  std::shared_ptr<WaitStrategy> waitStrategy);
  virtual ~ProducerBarrier() = default;
  ProducerBarrier(const ProducerBarrier&) = delete;
  ProducerBarrier& operator=(const ProducerBarrier&) = delete;

  // Claims n sequences, yielding while the ring is full; the highest of them, or kNoSequence
  // when n is outside 1..N or no gate is set.
  virtual std::int64_t next(std::int64_t n) = 0;
  virtual std::int64_t next() = 0;
  // As next(n), but ends with kNoSequence once `interrupted` returns true; it is asked after
  // each look that finds the ring full, so that a writer waiting on a consumer that has gone,
  // or whose caller no longer wants to wait, can be freed.
  virtual std::int64_t nextInterruptible(std::int64_t n,
                                         const std::function<bool()>& interrupted) = 0;
  // Claims n sequences only when there is room now; the highest goes to `highest`.
  virtual bool tryNext(std::int64_t n, std::int64_t& highest) = 0;
  virtual bool tryNext(std::int64_t& sequence) = 0;
  // Marks claimed sequences whose entries are written as readable, then wakes the consumer.
  virtual void publish(std::int64_t low, std::int64_t high) = 0;
  virtual void publish(std::int64_t sequence) = 0;
  virtual std::unique_ptr<ProducerBarrierViewer> newViewer() const = 0;

  // The consumer's view that keeps producers at most N sequences ahead of it.
  void setGate(std::unique_ptr<ConsumerBarrierViewer> gate) { gate_ = std::move(gate); }
  // The highest sequence claimed by any producer.
  std::int64_t cursor() const { return loadAcquire(cursor_); }
  std::int64_t bufferSize() const { return bufferSize_; }

 protected:
  std::int64_t bufferSize_;
  std::int64_t* cursor_;
  std::shared_ptr<WaitStrategy> waitStrategy_;
  std::unique_ptr<ConsumerBarrierViewer> gate_;
};

// Any number of producers in any number of processes: they race on the cursor with
// compare-and-swap and publish each slot by storing its lap number into the slot's cell.
class MultiProducerBarrier final : public ProducerBarrier {
 public:
  // Sequences beyond this come only from a corrupt file; claims then fail rather than overflow.
  static constexpr std::int64_t kMaxSequence = std::int64_t{1} << 62;
  // How many claims ahead writers fetch the lines they will write: a claim's locked instruction
  // waits for every pending store, and a line still held by the consumer's core stalls it.
  static constexpr std::int64_t kPrefetchAhead = 8;

  MultiProducerBarrier(std::int64_t bufferSize, std::uint8_t* area,
                       std::shared_ptr<WaitStrategy> waitStrategy);

  std::int64_t next(std::int64_t n) override;
  std::int64_t next() override { return next(1); }
  std::int64_t nextInterruptible(std::int64_t n, const std::function<bool()>& interrupted) override;
  bool tryNext(std::int64_t n, std::int64_t& highest) override;
  bool tryNext(std::int64_t& sequence) override { return tryNext(1, sequence); }
  void publish(std::int64_t low, std::int64_t high) override;
  void publish(std::int64_t sequence) override;
  std::unique_ptr<ProducerBarrierViewer> newViewer() const override;

 private:
  // One claim attempt loop; `wait` decides whether a full ring yields or fails, `interrupted`
  // (when given) ends a wait.
  std::int64_t claim(std::int64_t n, bool wait, const std::function<bool()>* interrupted = nullptr);

  // The consumer cursor as last read, so that most claims skip the consumer's cache line.
  // Producer threads of this process overwrite it concurrently; it never goes to the file.
  std::atomic<std::int64_t> cachedGatingSequence_{-1};
  // The cursor as this barrier last claimed up to it: the first guess of every claim.
  std::atomic<std::int64_t> cursorHint_{-1};
  AvailabilityCells cells_;
};

}  // namespace base::ringbuffer
