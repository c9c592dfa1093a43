#pragma once

#include <cstdint>
#include <cstring>
#include <memory>
#include <string>
#include <vector>

#include "shm_queue/named_semaphore.h"
#include "shm_queue/ring_buffer.h"
#include "shm_queue/wait_strategy.h"

namespace testsupport {

// An 8-byte aligned heap block standing in for a mapped queue file.
class AlignedBlock {
 public:
  explicit AlignedBlock(std::uint64_t size, std::uint8_t fill = 0)
      : words_((size + 7) / 8), size_(size) {
    std::memset(words_.data(), fill, words_.size() * 8);
  }
  std::uint8_t* bytes() { return reinterpret_cast<std::uint8_t*>(words_.data()); }
  std::uint64_t size() const { return size_; }

  std::uint64_t u64(std::uint64_t offset) const {
    std::uint64_t value;
    std::memcpy(&value, reinterpret_cast<const std::uint8_t*>(words_.data()) + offset, 8);
    return value;
  }
  void setU64(std::uint64_t offset, std::uint64_t value) {
    std::memcpy(bytes() + offset, &value, 8);
  }
  std::string text(std::uint64_t offset, std::size_t length) const {
    return std::string(reinterpret_cast<const char*>(words_.data()) + offset, length);
  }

 private:
  std::vector<std::uint64_t> words_;
  std::uint64_t size_;
};

// A ring formatted over a heap block of exactly the size it needs. The named semaphore of a
// wait-type-3 ring is removed with it.
class HeapRing {
 public:
  HeapRing(std::uint64_t entrySize, std::uint64_t entryCount, std::int32_t waitType)
      : block_(blockSize(entrySize, entryCount, waitType)) {
    std::uint64_t size = block_.size();
    ring_ = base::ringbuffer::RingBuffer::format(block_.bytes(), size, entrySize, entryCount, 1, 0,
                                                 waitType);
  }
  ~HeapRing() {
    ring_.reset();
    if (block_.u64(base::ringbuffer::kWaitTypeOffset) == base::ringbuffer::kTimedNamedSemaphore) {
      base::ringbuffer::NamedSemaphore::remove(
          block_.u64(base::ringbuffer::kWaitAreaOffset + base::ringbuffer::kWaitWordOffset));
    }
  }

  base::ringbuffer::RingBuffer& ring() { return *ring_; }
  bool ok() const { return ring_ != nullptr; }
  AlignedBlock& block() { return block_; }

  // The ring size S, which the size query reports, and the 8 bytes by which the last entry
  // ends past it: a heap block has no page slack to hold them.
  static std::uint64_t blockSize(std::uint64_t entrySize, std::uint64_t entryCount,
                                 std::int32_t waitType) {
    std::uint64_t size = 0;
    base::ringbuffer::RingBuffer::format(nullptr, size, entrySize, entryCount, 1, 0, waitType);
    return size + base::ringbuffer::kEntryTailBytes;
  }

 private:
  AlignedBlock block_;
  std::unique_ptr<base::ringbuffer::RingBuffer> ring_;
};

}  // namespace testsupport
