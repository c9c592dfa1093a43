#include "message_queue_writer.h"

#include <cstring>
#include <memory>
#include <utility>

#include "file_mapping_volume.h"
#include "shared_word.h"
#include "time_gate.h"

namespace base::ipmq {

using ringbuffer::FileMappingVolume;
using ringbuffer::ProducerBarrier;
using ringbuffer::RingBuffer;

namespace {

// Bytes 14 and 15 of the header keep what they held.
void writeHeader(std::uint8_t* entry, std::uint32_t type, std::uint64_t sequence, std::uint8_t kind,
                 std::uint64_t sessionId, std::uint8_t lastPart) {
  std::memcpy(entry + offsetof(MessageHeader, sequence), &sequence, sizeof sequence);
  std::memcpy(entry + offsetof(MessageHeader, type), &type, sizeof type);
  entry[offsetof(MessageHeader, kind)] = kind;
  entry[offsetof(MessageHeader, lastPart)] = lastPart;
  std::memcpy(entry + offsetof(MessageHeader, sessionId), &sessionId, sizeof sessionId);
}

}  // namespace

bool MessageQueueWriter::openExisting(const std::string& fileName) {
  return attach(fileName, false);
}

bool MessageQueueWriter::openMatching(const std::string& fileName) {
  return attach(fileName, true);
}

bool MessageQueueWriter::attach(const std::string& fileName, bool matching) {
  std::uint64_t ringSize = 0;
  if (matching) {
    const auto size = RingBuffer::ringSize(entrySize_, entryCount_, waitType_);
    if (!size) {
      lastError_ = "the writer's geometry is not supported";
      return false;
    }
    ringSize = *size;
  }
  auto volume = std::make_shared<FileMappingVolume>();
  if (!volume->open(fileName)) {
    lastError_ = volume->error();
    return false;
  }
  if (matching && volume->size() != ringSize) {
    lastError_ = "\"" + fileName + "\": size " + std::to_string(volume->size()) +
                 " does not match the ring size " + std::to_string(ringSize);
    return false;
  }
  std::uint64_t size = volume->size();
  std::string why;
  auto ring = RingBuffer::attach(volume->data(), size, volume->addressableSize(), &why);
  if (!ring) {
    lastError_ = "\"" + fileName + "\": " + why;
    return false;
  }
  // A file of the same size but another geometry would let a payload overrun its entry.
  if (matching && (ring->entrySize() != entrySize_ || ring->entryCount() != entryCount_ ||
                   ring->waitType() != waitType_)) {
    lastError_ = "\"" + fileName + "\": geometry differs from the writer's";
    return false;
  }
  closeRing();
  volume_ = std::move(volume);
  ring_ = std::move(ring);
  entrySize_ = ring_->entrySize();
  entryCount_ = ring_->entryCount();
  lastError_.clear();
  return true;
}

bool MessageQueueWriter::put(std::int64_t claimed, std::uint32_t type, const void* payload,
                             std::size_t length, std::uint64_t sequence, std::uint8_t kind,
                             std::uint64_t sessionId, std::uint8_t lastPart) {
  // Only a corrupt cursor in the file makes a claim fail.
  if (claimed == ProducerBarrier::kNoSequence) return false;
  // Both entries are found before the copies, through which the compiler must assume the ring's
  // fields change. The lines of `ahead` are asked for after the publication (see kPrefetchAhead).
  RingBuffer& ring = *ring_;
  std::uint8_t* entry = ring.entry(claimed);
  std::uint8_t* ahead = ring.entry(claimed + ringbuffer::MultiProducerBarrier::kPrefetchAhead);
  writeHeader(entry, type, sequence, kind, sessionId, lastPart);
  if (length != 0) std::memcpy(entry + kMessageHeaderSize, payload, length);
  ring.producerBarrier().publish(claimed);
  for (std::size_t offset = 0; offset < kMessageHeaderSize + length; offset += 64) {
    ringbuffer::prefetchForWrite(ahead + offset);
  }
  // A file cut short during the copies took the message with it.
  return !lost();
}

std::int64_t WaitingWriter::claimOne(const Interrupted& interrupted) {
  ProducerBarrier& barrier = ring_->producerBarrier();
  std::int64_t claimed = ProducerBarrier::kNoSequence;
  if (barrier.tryNext(claimed)) return claimed;
  // The ring is full. The caller's question may be costly (it may wait for a lock of its own),
  // so it is asked only now and then; cancellation is looked at on every turn.
  auto nextQuestion = std::chrono::steady_clock::now() + kInterruptCheckInterval;
  ringbuffer::TimeGate watch(ringbuffer::kWatchInterval);
  return barrier.nextInterruptible(1, [&] {
    if (waitsInterrupted_.load(std::memory_order_acquire)) return true;
    // A consumer that met a cut first reads no more, and waiting here touches only the
    // cursors, which a cut of the entries leaves in place: only the file's size tells.
    if (watch.open() && fileCutShort()) return true;
    if (!interrupted) return false;
    const auto now = std::chrono::steady_clock::now();
    if (now < nextQuestion) return false;
    nextQuestion = now + kInterruptCheckInterval;
    return interrupted();
  });
}

bool WaitingWriter::writePartInterruptible(std::uint32_t type, const void* payload,
                                           std::size_t length, std::uint64_t sequence,
                                           std::uint8_t kind, std::uint64_t sessionId,
                                           std::uint8_t lastPart, const Interrupted& interrupted) {
  if (!fits(length)) return false;
  return put(claimOne(interrupted), type, payload, length, sequence, kind, sessionId, lastPart);
}

bool WaitingWriter::tryWritePart(std::uint32_t type, const void* payload, std::size_t length,
                                 std::uint64_t sequence, std::uint8_t kind, std::uint64_t sessionId,
                                 std::uint8_t lastPart) {
  if (!fits(length)) return false;
  std::int64_t claimed = ProducerBarrier::kNoSequence;
  if (!ring_->producerBarrier().tryNext(claimed)) return false;
  return put(claimed, type, payload, length, sequence, kind, sessionId, lastPart);
}

MessageQueueWriter::Claim WaitingWriter::claimPart(std::uint32_t type, std::uint64_t sequence,
                                                   std::uint8_t kind, std::uint64_t sessionId,
                                                   std::uint8_t lastPart) {
  if (ring_ == nullptr || lost()) return {};
  const std::int64_t claimed = claimOne({});
  if (claimed == ProducerBarrier::kNoSequence) return {};
  std::uint8_t* entry = ring_->entry(claimed);
  writeHeader(entry, type, sequence, kind, sessionId, lastPart);
  return {ring_.get(), claimed, entry + kMessageHeaderSize,
          static_cast<std::size_t>(ring_->entrySize() - kMessageHeaderSize)};
}

}  // namespace base::ipmq
