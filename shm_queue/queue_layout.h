#pragma once

#include <cstdint>
#include <optional>
#include <string>

namespace base::ringbuffer {

// Byte offsets and sizes of a queue file. All integers are little-endian.
inline constexpr std::uint64_t kHeaderTagOffset = 0;
inline constexpr std::uint64_t kEntrySizeOffset = 8;
inline constexpr std::uint64_t kEntryCountOffset = 16;
inline constexpr std::uint64_t kProducerKindOffset = 24;
inline constexpr std::uint64_t kConsumerKindOffset = 32;
inline constexpr std::uint64_t kWaitTypeOffset = 40;
inline constexpr std::uint64_t kWaitAreaOffset = 64;
inline constexpr std::uint64_t kTagSize = 8;

// Inside the producer and the consumer area.
inline constexpr std::uint64_t kCursorOffset = 8;
inline constexpr std::uint64_t kCellsOffset = 72;
inline constexpr std::uint64_t kCellStride = 64;
inline constexpr std::uint64_t kConsumerAreaSize = 72;

// Inside the wait area: the count (types 1 and 2) or the semaphore id (type 3), then (type 3)
// the creator's own address of the id.
inline constexpr std::uint64_t kWaitWordOffset = 8;
inline constexpr std::uint64_t kWaitAddressOffset = 16;

// The entries end this many bytes past the ring size: the entries tag is not counted in it.
inline constexpr std::uint64_t kEntryTailBytes = 8;

// Why a queue file is refused while its maker has not finished it: the file is empty, too
// short to hold the header tag, or the tag is still zero (RingBuffer::format writes it last).
// Another look a moment later finds the file made; a tag that is neither zero nor "Head" is a
// fault of its own.
inline constexpr char kBeingMade[] = "still being made: no header yet";

inline constexpr char kHeaderTag[kTagSize] = {'H', 'e', 'a', 'd', 0, 0, 0, 0};
inline constexpr char kEntriesTag[kTagSize] = {'E', 'n', 't', 'r', 'i', 'e', 's', 0};
inline constexpr char kYieldTag[kTagSize] = {'Y', 'W', ' ', ' ', ' ', ' ', ' ', 0};
inline constexpr char kSemaphoreTag[kTagSize] = {'S', 'W', ' ', ' ', ' ', ' ', ' ', 0};
inline constexpr char kTimedTag[kTagSize] = {'T', 'W', ' ', ' ', ' ', ' ', ' ', 0};
inline constexpr char kProducerTag[kTagSize] = {'M', 'P', ' ', ' ', ' ', ' ', ' ', 0};
inline constexpr char kConsumerTag[kTagSize] = {'S', 'C', ' ', ' ', ' ', ' ', ' ', 0};

// The one producer kind (several producers) and consumer kind (one consumer) there are.
inline constexpr std::int32_t kMultiProducer = 1;
inline constexpr std::int32_t kSingleConsumer = 0;

// How the consumer waits and producers wake it.
enum WaitType : std::int32_t {
  kYielding = 0,
  kSemaphore = 1,
  kTimedCount = 2,
  kTimedNamedSemaphore = 3,
};

// Geometries outside these bounds are refused: a file is written by another process and its
// numbers are not trusted.
inline constexpr std::uint64_t kMinEntrySize = 24;
inline constexpr std::uint64_t kMaxEntrySize = 65536;
inline constexpr std::uint64_t kMaxEntryCount = std::uint64_t{1} << 24;

// Where each area of a ring of one geometry lies.
struct QueueLayout {
  std::uint64_t entrySize = 0;
  std::uint64_t entryCount = 0;
  std::int32_t waitType = 0;
  std::uint64_t waitAreaSize = 0;
  std::uint64_t producerAreaOffset = 0;
  std::uint64_t consumerAreaOffset = 0;
  std::uint64_t entriesTagOffset = 0;
  std::uint64_t entriesOffset = 0;
  // S: what the peer makes its files and compares sizes with; the last entry ends 8 bytes later.
  std::uint64_t ringSize = 0;
  // S + 8: the bytes a block must reach for every entry to lie inside it. A queue file is S
  // bytes; its mapping reaches the 8 bytes past S only within the slack of its last page.
  std::uint64_t blockSize = 0;

  // The layout of a supported geometry; otherwise none, with the reason in `error`.
  static std::optional<QueueLayout> of(std::uint64_t entrySize, std::uint64_t entryCount,
                                       std::int32_t waitType, std::string* error = nullptr);
};

}  // namespace base::ringbuffer
