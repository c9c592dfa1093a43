/*
 * Lays out a ring over a block of shared memory and builds the objects that work on it. format
 * writes a fresh block and attach checks one that another process formatted; both derive a
 * QueueLayout, make the wait strategy over the wait area, then construct the ring, whose
 * constructor links the producer and consumer barriers to each other. The ring never owns the
 * block. Fields are copied with memcpy rather than read through cast pointers, except the header
 * tag, which is loaded and stored atomically.
 */
#include "ring_buffer.h"

#include <algorithm>
#include <cstring>
#include <utility>

#include "wait_strategy_factory.h"

namespace base::ringbuffer {

namespace {

std::unique_ptr<RingBuffer> refuse(std::string* error, std::string why) {
  if (error != nullptr) *error = std::move(why);
  return nullptr;
}

std::uint64_t readU64(const std::uint8_t* at) {
  std::uint64_t value = 0;
  std::memcpy(&value, at, sizeof value);
  return value;
}

void writeU64(std::uint8_t* at, std::uint64_t value) { std::memcpy(at, &value, sizeof value); }

bool tagIs(const std::uint8_t* at, const char (&tag)[kTagSize]) {
  return std::memcmp(at, tag, kTagSize) == 0;
}

// The tag as the word that format stores and attach compares, in the machine's own byte order, so
// both sides agree when they run on one machine.
std::uint64_t tagWord(const char (&tag)[kTagSize]) {
  std::uint64_t word = 0;
  std::memcpy(&word, tag, sizeof word);
  return word;
}

// Cursors and cells are accessed atomically, which needs them 8-byte aligned; every offset in
// the layout is a multiple of 8, so the block's base must be too.
bool aligned(const void* memory) { return reinterpret_cast<std::uintptr_t>(memory) % 8 == 0; }

std::string lastEntryOutside(const QueueLayout& layout) {
  return "the last entry ends " + std::to_string(kEntryTailBytes) + " bytes past the ring size " +
         std::to_string(layout.ringSize) + ", outside what the block maps";
}

}  // namespace

// producerBarrier_ is declared before consumerBarrier_, so it copies waitStrategy before the
// consumer's initialiser moves it; reversing the declarations would give the producer an empty
// pointer.
RingBuffer::RingBuffer(const QueueLayout& layout, std::uint8_t* base,
                       std::shared_ptr<WaitStrategy> waitStrategy)
    : entrySize_(layout.entrySize),
      entryCount_(layout.entryCount),
      mask_(layout.entryCount - 1),
      waitType_(layout.waitType),
      producerBarrier_(
          std::make_unique<MultiProducerBarrier>(static_cast<std::int64_t>(layout.entryCount),
                                                 base + layout.producerAreaOffset, waitStrategy)),
      consumerBarrier_(std::make_unique<SingleConsumerBarrier>(base + layout.consumerAreaOffset,
                                                               std::move(waitStrategy))),
      entries_(base + layout.entriesOffset) {
  // Each barrier gets a viewer of the other's cursor: the producer's gate is the consumer, the
  // consumer's dependency is the producer; both barriers already exist here.
  producerBarrier_->setGate(consumerBarrier_->newViewer());
  consumerBarrier_->setDependency(producerBarrier_->newViewer());
}

std::optional<std::uint64_t> RingBuffer::ringSize(std::uint64_t entrySize, std::uint64_t entryCount,
                                                  std::int32_t waitType) {
  const auto layout = QueueLayout::of(entrySize, entryCount, waitType);
  if (!layout) return std::nullopt;
  return layout->ringSize;
}

std::unique_ptr<RingBuffer> RingBuffer::format(void* memory, std::uint64_t& size,
                                               std::uint64_t entrySize, std::uint64_t entryCount,
                                               std::int32_t producerKind, std::int32_t consumerKind,
                                               std::int32_t waitType, std::uint64_t addressable,
                                               std::string* error) {
  if (producerKind != kMultiProducer) return refuse(error, "producer kind must be 1");
  if (consumerKind != kSingleConsumer) return refuse(error, "consumer kind must be 0");
  const auto layout = QueueLayout::of(entrySize, entryCount, waitType, error);
  if (!layout) return nullptr;
  // The size check comes before the memory check, so a size query (null memory, size 0) gets S,
  // e.g. 568 for 24 bytes, 4 entries, type 0.
  if (size < layout->ringSize) {
    size = layout->ringSize;
    return refuse(error, "block of " + std::to_string(size) + " bytes needed");
  }
  if (memory == nullptr) return refuse(error, "no memory to format");
  // With S 568, a size of 568 and no addressable is refused, but addressable 4096 (one page)
  // covers the 576 bytes the last entry needs.
  if (std::max(size, addressable) < layout->blockSize)
    return refuse(error, lastEntryOutside(*layout));
  if (!aligned(memory)) return refuse(error, "block is not 8-byte aligned");

  auto* base = static_cast<std::uint8_t*>(memory);
  // The wait strategy is made before the producer, consumer and entries areas are written, so its
  // failure leaves those areas untouched.
  std::shared_ptr<WaitStrategy> strategy =
      makeWaitStrategy(waitType, base + kWaitAreaOffset, WaitAreaInit::kFormat, error);
  if (!strategy) return nullptr;

  std::uint8_t* producer = base + layout->producerAreaOffset;
  std::memcpy(producer, kProducerTag, kTagSize);
  // The cursor and every cell start at all ones (-1 as a signed sequence), below any sequence from
  // 0 up.
  writeU64(producer + kCursorOffset, static_cast<std::uint64_t>(-1));
  for (std::uint64_t i = 0; i < entryCount; ++i) {
    writeU64(producer + kCellsOffset + i * kCellStride, static_cast<std::uint64_t>(-1));
  }
  std::uint8_t* consumer = base + layout->consumerAreaOffset;
  std::memcpy(consumer, kConsumerTag, kTagSize);
  writeU64(consumer + kCursorOffset, static_cast<std::uint64_t>(-1));
  std::memcpy(base + layout->entriesTagOffset, kEntriesTag, kTagSize);
  std::memset(base + layout->entriesOffset, 0, entrySize * entryCount);

  // The header fields are written only after every area, and the tag after them, so an attacher
  // that sees the tag also sees these.
  writeU64(base + kEntrySizeOffset, entrySize);
  writeU64(base + kEntryCountOffset, entryCount);
  writeU64(base + kProducerKindOffset, static_cast<std::uint64_t>(kMultiProducer));
  writeU64(base + kConsumerKindOffset, static_cast<std::uint64_t>(kSingleConsumer));
  // waitType is sign-extended to 64 bits; attach reads it back truncated to 32.
  writeU64(base + kWaitTypeOffset, static_cast<std::uint64_t>(std::int64_t{waitType}));
  // The header tag goes last: a process that attaches meanwhile sees no tag and is refused as
  // too early (kBeingMade), instead of claiming against cursors that are still being written.
  storeRelease(reinterpret_cast<std::uint64_t*>(base + kHeaderTagOffset), tagWord(kHeaderTag));

  return std::unique_ptr<RingBuffer>(new RingBuffer(*layout, base, std::move(strategy)));
}

std::unique_ptr<RingBuffer> RingBuffer::attach(void* memory, std::uint64_t& size,
                                               std::uint64_t addressable, std::string* error) {
  if (memory == nullptr) return refuse(error, "no memory to attach to");
  if (!aligned(memory)) return refuse(error, "block is not 8-byte aligned");
  auto* base = static_cast<std::uint8_t*>(memory);
  // A block its maker is still writing (see format) is told from a broken one: the maker has
  // not yet reached its tag, which it writes last.
  if (size < kTagSize) return refuse(error, kBeingMade);
  // The acquire pairs with format's release store: once the tag is seen, the maker's earlier
  // writes to the block are visible too.
  const std::uint64_t tag = loadAcquire(reinterpret_cast<const std::uint64_t*>(base));
  if (tag == 0) return refuse(error, kBeingMade);
  if (tag != tagWord(kHeaderTag)) return refuse(error, "header tag is not \"Head\"");
  // The fixed header must be inside the block before any more of it is read.
  if (size < kWaitAreaOffset) return refuse(error, "block shorter than the queue header");

  const std::uint64_t entrySize = readU64(base + kEntrySizeOffset);
  const std::uint64_t entryCount = readU64(base + kEntryCountOffset);
  const auto producerKind = static_cast<std::int32_t>(readU64(base + kProducerKindOffset));
  const auto consumerKind = static_cast<std::int32_t>(readU64(base + kConsumerKindOffset));
  const auto waitType = static_cast<std::int32_t>(readU64(base + kWaitTypeOffset));
  if (producerKind != kMultiProducer) {
    return refuse(error, "producer kind " + std::to_string(producerKind) + " is not 1");
  }
  if (consumerKind != kSingleConsumer) {
    return refuse(error, "consumer kind " + std::to_string(consumerKind) + " is not 0");
  }
  // The numbers come from another process, so they pass the same bounds as format's before any
  // offset is computed from them.
  const auto layout = QueueLayout::of(entrySize, entryCount, waitType, error);
  if (!layout) return nullptr;
  // Unlike format, the size is checked only after the header is read, because S depends on numbers
  // stored in the block.
  if (size < layout->ringSize) {
    const std::string why = "block of " + std::to_string(size) +
                            " bytes is too small for a ring of " +
                            std::to_string(layout->ringSize) + " bytes";
    size = layout->ringSize;
    return refuse(error, why);
  }
  if (std::max(size, addressable) < layout->blockSize)
    return refuse(error, lastEntryOutside(*layout));
  // Read only once S is known to lie inside the block.
  if (!tagIs(base + layout->entriesTagOffset, kEntriesTag)) {
    return refuse(error, "entries tag is not \"Entries\"");
  }
  std::shared_ptr<WaitStrategy> strategy =
      makeWaitStrategy(waitType, base + kWaitAreaOffset, WaitAreaInit::kAttach, error);
  if (!strategy) return nullptr;
  return std::unique_ptr<RingBuffer>(new RingBuffer(*layout, base, std::move(strategy)));
}

}  // namespace base::ringbuffer
