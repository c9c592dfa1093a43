/*
 * Turns a ring geometry (entry size, entry count, wait type) into the byte offsets of its areas,
 * and refuses geometries outside the supported bounds with the reason in the caller's string. The
 * areas follow one another: the fixed header, the wait area, the producer area with one 64-byte
 * cell per entry, the consumer area, the entries tag, then the entries.
 */
#include "queue_layout.h"

#include <string>
#include <utility>

namespace base::ringbuffer {

namespace {

std::optional<QueueLayout> refuse(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return std::nullopt;
}

}  // namespace

std::optional<QueueLayout> QueueLayout::of(std::uint64_t entrySize, std::uint64_t entryCount,
                                           std::int32_t waitType, std::string* error) {
  if (entrySize < kMinEntrySize || entrySize > kMaxEntrySize) {
    return refuse(error, "entry size " + std::to_string(entrySize) + " outside 24..65536");
  }
  // Clearing the lowest set bit leaves zero only for a power of two: 4 & 3 is 0, but 6 & 5 is 4,
  // so 6 is refused; RingBuffer::entry masks sequences with count - 1 and relies on this.
  if (entryCount == 0 || entryCount > kMaxEntryCount || (entryCount & (entryCount - 1)) != 0) {
    return refuse(error, "entry count " + std::to_string(entryCount) +
                             " is not a power of two between 1 and 2^24");
  }
  if (waitType < kYielding || waitType > kTimedNamedSemaphore) {
    return refuse(error, "unknown wait type " + std::to_string(waitType));
  }
  QueueLayout layout;
  layout.entrySize = entrySize;
  layout.entryCount = entryCount;
  layout.waitType = waitType;
  layout.waitAreaSize = waitType == kYielding ? 8 : 72;
  layout.producerAreaOffset = kWaitAreaOffset + layout.waitAreaSize;
  // The bounds above keep every sum far from overflow; the checks hold should they ever grow.
  std::uint64_t cells = 0;
  std::uint64_t entries = 0;
  bool overflow = __builtin_mul_overflow(entryCount, kCellStride, &cells);
  overflow |= __builtin_add_overflow(layout.producerAreaOffset, kCellsOffset + cells,
                                     &layout.consumerAreaOffset);
  overflow |= __builtin_add_overflow(layout.consumerAreaOffset, kConsumerAreaSize,
                                     &layout.entriesTagOffset);
  overflow |= __builtin_mul_overflow(entrySize, entryCount, &entries);
  overflow |= __builtin_add_overflow(layout.entriesTagOffset, entries, &layout.ringSize);
  overflow |= __builtin_add_overflow(layout.ringSize, kEntryTailBytes, &layout.blockSize);
  if (overflow) return refuse(error, "ring size overflows");
  // Worked for entry size 24, count 4, wait type 0: producer area at 72, consumer area at
  // 72+72+256 = 400, entries tag at 472, entries at 480, ring size 472+96 = 568, block size 576,
  // exactly where the fourth entry ends.
  layout.entriesOffset = layout.entriesTagOffset + kTagSize;
  return layout;
}

}  // namespace base::ringbuffer
