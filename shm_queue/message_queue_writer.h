#pragma once

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <string>

#include "message_header.h"
#include "message_queue_io.h"

namespace base::ipmq {

// Puts messages into a queue file that another party created. Any number of threads, of this
// and other processes, may write at once.
class MessageQueueWriter : public MessageQueueIO {
 public:
  // A claimed entry whose header is written: fill `payload` (at most `capacity` bytes), then
  // publish `sequence` through the ring's producer barrier. Empty when nothing was claimed.
  struct Claim {
    ringbuffer::RingBuffer* ring = nullptr;
    std::int64_t sequence = ringbuffer::ProducerBarrier::kNoSequence;
    std::uint8_t* payload = nullptr;
    std::size_t capacity = 0;
    explicit operator bool() const { return ring != nullptr; }
  };

  using MessageQueueIO::MessageQueueIO;

  // Puts one message part into the queue, waiting without limit while the ring is full. False
  // (nothing claimed) when the payload exceeds entry size − 24 or the writer is closed or lost,
  // and false when the file was cut short while the part was put. A wait for room looks at the
  // file's size every kWatchInterval: a file found cut short ends it (false, nothing claimed,
  // the writer lost).
  virtual bool writePart(std::uint32_t type, const void* payload, std::size_t length,
                         std::uint64_t sequence, std::uint8_t kind, std::uint64_t sessionId,
                         std::uint8_t lastPart) = 0;
  // writePart with the last-part flag set.
  virtual bool write(std::uint32_t type, const void* payload, std::size_t length,
                     std::uint64_t sequence, std::uint8_t kind, std::uint64_t sessionId) = 0;
  // Claims an entry (waiting while the ring is full) and writes its header; no length is
  // checked: the caller writes at most `capacity` bytes.
  virtual Claim claimPart(std::uint32_t type, std::uint64_t sequence, std::uint8_t kind,
                          std::uint64_t sessionId, std::uint8_t lastPart) = 0;
  virtual Claim claim(std::uint32_t type, std::uint64_t sequence, std::uint8_t kind,
                      std::uint64_t sessionId) = 0;

  // Attaches to a queue file and adopts its entry size and count. On failure (reason in
  // lastError()) a writer keeps the ring it had, if any.
  bool openExisting(const std::string& fileName);
  // Attaches only to a file of this writer's own geometry: its size must be the ring size S
  // (as the peer makes them) or S + 8 (as this system makes them, covering the last entry),
  // and the entry size, count and wait type in it must be the writer's.
  bool openMatching(const std::string& fileName);
  bool isOpen() const { return ring_ != nullptr; }

 protected:
  // Header and payload into an entry claimed with `claimed`, then publishes it.
  bool put(std::int64_t claimed, std::uint32_t type, const void* payload, std::size_t length,
           std::uint64_t sequence, std::uint8_t kind, std::uint64_t sessionId,
           std::uint8_t lastPart);
  bool fits(std::size_t length) const {
    return ring_ != nullptr && !lost() && length <= ring_->entrySize() - kMessageHeaderSize;
  }

 private:
  bool attach(const std::string& fileName, bool matching);
};

// The writer that waits while the ring is full.
class WaitingWriter final : public MessageQueueWriter {
 public:
  using MessageQueueWriter::MessageQueueWriter;

  // Asked while a write waits for room; true ends the wait.
  using Interrupted = std::function<bool()>;
  // How often a waiting write asks `interrupted`.
  static constexpr std::chrono::milliseconds kInterruptCheckInterval{100};

  bool writePart(std::uint32_t type, const void* payload, std::size_t length,
                 std::uint64_t sequence, std::uint8_t kind, std::uint64_t sessionId,
                 std::uint8_t lastPart) override {
    return writePartInterruptible(type, payload, length, sequence, kind, sessionId, lastPart, {});
  }
  bool write(std::uint32_t type, const void* payload, std::size_t length, std::uint64_t sequence,
             std::uint8_t kind, std::uint64_t sessionId) override {
    return writePart(type, payload, length, sequence, kind, sessionId, 1);
  }
  // As writePart, but while the ring is full `interrupted` is asked every kInterruptCheckInterval,
  // on the writing thread with nothing of the writer's held; true ends the wait with nothing
  // claimed and false returned. The ring stays as consistent as if the write had never been tried.
  bool writePartInterruptible(std::uint32_t type, const void* payload, std::size_t length,
                              std::uint64_t sequence, std::uint8_t kind, std::uint64_t sessionId,
                              std::uint8_t lastPart, const Interrupted& interrupted);
  Claim claimPart(std::uint32_t type, std::uint64_t sequence, std::uint8_t kind,
                  std::uint64_t sessionId, std::uint8_t lastPart) override;
  Claim claim(std::uint32_t type, std::uint64_t sequence, std::uint8_t kind,
              std::uint64_t sessionId) override {
    return claimPart(type, sequence, kind, sessionId, 1);
  }

  // As writePart, but a full ring fails at once instead of waiting: for the messages the
  // system sends on its own (wake-ups, heartbeats), which must never wait for ever on a
  // consumer that has stopped.
  bool tryWritePart(std::uint32_t type, const void* payload, std::size_t length,
                    std::uint64_t sequence, std::uint8_t kind, std::uint64_t sessionId,
                    std::uint8_t lastPart);
  bool tryWrite(std::uint32_t type, const void* payload, std::size_t length, std::uint64_t sequence,
                std::uint8_t kind, std::uint64_t sessionId) {
    return tryWritePart(type, payload, length, sequence, kind, sessionId, 1);
  }

  // Makes every write or claim waiting on a full ring, and every later one that finds the ring
  // full, end and report failure: for an owner that finds the consumer gone while other
  // threads may still be writing. Any thread; there is no way back.
  void interruptWaits() { waitsInterrupted_.store(true, std::memory_order_release); }
  bool waitsInterrupted() const { return waitsInterrupted_.load(std::memory_order_acquire); }

 private:
  // One sequence: at once when there is room, else after waiting until there is, the waits
  // are interrupted or `interrupted` says so (kNoSequence then).
  std::int64_t claimOne(const Interrupted& interrupted);

  std::atomic<bool> waitsInterrupted_{false};
};

}  // namespace base::ipmq
