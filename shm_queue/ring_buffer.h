#pragma once

#include <cstdint>
#include <memory>
#include <optional>
#include <string>

#include "consumer_barrier.h"
#include "producer_barrier.h"
#include "queue_layout.h"
#include "wait_strategy.h"

namespace base::ringbuffer {

// A ring of fixed-size entries over a formatted block of memory (a mapped queue file). The ring
// does not own the block: whoever maps it keeps it alive at least as long as the ring.
class RingBuffer {
 public:
  // Formats `memory` as a new ring. `size` is the block's size in bytes and must reach the
  // ring size S; with too small a size, or no memory (the size query: pass 0), S is stored
  // into `size` and none is returned. The last entry ends 8 bytes past S, so `addressable`
  // (how far the block may be touched; a file mapping reaches to the end of its last page)
  // or `size` must cover S + 8. Unsupported geometries and kinds fail with `size` untouched.
  static std::unique_ptr<RingBuffer> format(void* memory, std::uint64_t& size,
                                            std::uint64_t entrySize, std::uint64_t entryCount,
                                            std::int32_t producerKind, std::int32_t consumerKind,
                                            std::int32_t waitType, std::uint64_t addressable = 0,
                                            std::string* error = nullptr);

  // Attaches to a block that another party formatted; nothing is written. Every number read
  // from the block is checked first. `size` is the block's size, which must reach the ring
  // size S; `addressable` (at least `size`) is how far the block may be touched, which must
  // cover the whole last entry: a file mapping reaches to the end of its last page. On a
  // block smaller than S, S is stored into `size`. A block whose header tag is still zero, or
  // too short to hold it, is refused with kBeingMade: its maker has not finished it yet.
  static std::unique_ptr<RingBuffer> attach(void* memory, std::uint64_t& size,
                                            std::uint64_t addressable = 0,
                                            std::string* error = nullptr);

  // S for a supported geometry: the size the peer makes its queue files and compares with.
  static std::optional<std::uint64_t> ringSize(std::uint64_t entrySize, std::uint64_t entryCount,
                                               std::int32_t waitType);

  // The entry of `sequence`; sequences a lap apart share it.
  std::uint8_t* entry(std::int64_t sequence) const {
    return entries_ + (static_cast<std::uint64_t>(sequence) & mask_) * entrySize_;
  }
  std::uint64_t entrySize() const { return entrySize_; }
  std::uint64_t entryCount() const { return entryCount_; }
  std::int32_t waitType() const { return waitType_; }
  MultiProducerBarrier& producerBarrier() const { return *producerBarrier_; }
  SingleConsumerBarrier& consumerBarrier() const { return *consumerBarrier_; }
  const std::shared_ptr<WaitStrategy>& waitStrategy() const {
    return consumerBarrier_->waitStrategy();
  }

 private:
  RingBuffer(const QueueLayout& layout, std::uint8_t* base,
             std::shared_ptr<WaitStrategy> waitStrategy);

  std::uint64_t entrySize_;
  std::uint64_t entryCount_;
  std::uint64_t mask_;
  std::int32_t waitType_;
  std::unique_ptr<MultiProducerBarrier> producerBarrier_;
  std::unique_ptr<SingleConsumerBarrier> consumerBarrier_;
  std::uint8_t* entries_;
};

}  // namespace base::ringbuffer
