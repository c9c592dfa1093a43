/*
 * Delivers ring entries to a MessageHandler and creates the reader's queue file. dispatchBatch
 * reads the consumer cursor, waits for or polls the next published sequences, copies each header
 * and passes it with the in-place payload to the handler, then commits the batch. A handler error
 * stops the batch after committing up to the failed entry. create checks the path and ring size,
 * then formats a ring into a fresh file mapping. Forced unwinds are rethrown, not passed to the
 * handler's error calls.
 */
#include "message_queue_reader.h"

#include <cstring>
#include <exception>
#include <utility>

#include "file_mapping_volume.h"
#include "queue_file.h"
#include "utils/forced_unwind.h"

namespace base::ipmq {

using ringbuffer::FileMappingVolume;
using ringbuffer::MultiProducerBarrier;
using ringbuffer::RingBuffer;

namespace {

// Commits the failed entry even when the handler's error call raises in turn, so that one bad
// entry is never delivered again.
class CommitOnExit {
 public:
  CommitOnExit(ringbuffer::ConsumerBarrier& barrier, std::int64_t sequence)
      : barrier_(barrier), sequence_(sequence) {}
  ~CommitOnExit() { barrier_.commit(sequence_); }
  CommitOnExit(const CommitOnExit&) = delete;
  CommitOnExit& operator=(const CommitOnExit&) = delete;

 private:
  ringbuffer::ConsumerBarrier& barrier_;
  std::int64_t sequence_;
};

}  // namespace

// Returns how many entries this call consumed. For example, with cursor 9 and waitFor returning
// 14, entries 10 to 14 are handled, 14 is committed and 5 is returned; if entry 12 throws, 12 is
// committed and 3 is returned.
std::int64_t dispatchBatch(const RingBuffer& ring, ringbuffer::ConsumerBarrier& barrier,
                           MessageHandler& handler, bool wait) {
  const std::int64_t consumed = barrier.cursor();
  // Only a corrupt file puts the cursor out of this range.
  if (consumed < -1 || consumed >= MultiProducerBarrier::kMaxSequence) return 0;
  const std::int64_t start = consumed + 1;
  std::int64_t end = consumed;
  if (wait) {
    try {
      end = barrier.waitFor(start);
    } catch (...) {
      utils::rethrowForcedUnwind();
      // Nothing is committed here, so sequence `start` is still delivered on a later call.
      handler.onMessageError(std::current_exception(), start, nullptr);
      return 0;
    }
  } else if (!barrier.tryWaitFor(start, end)) {
    return 0;
  }
  // The wait found nothing published past the cursor.
  if (end < start) return 0;

  const std::size_t payloadSize = ring.entrySize() - kMessageHeaderSize;
  for (std::int64_t s = start; s <= end; ++s) {
    const std::uint8_t* entry = ring.entry(s);
    MessageHeader header;
    // memcpy reads the header out of the shared bytes without depending on their alignment.
    std::memcpy(&header, entry, sizeof header);
    try {
      handler.onMessage(header, {entry + kMessageHeaderSize, payloadSize});
    } catch (...) {
      utils::rethrowForcedUnwind();
      // This is declared after the rethrow, so a forced unwind leaves without a commit; otherwise
      // its destructor commits `s` even when onMessageError throws.
      CommitOnExit commit(barrier, s);
      handler.onMessageError(std::current_exception(), s, entry);
      return s - consumed;
    }
  }
  // The whole batch is committed with a single call after every entry was handled.
  barrier.commit(end);
  return end - consumed;
}

MessageQueueReader& MessageQueueReader::operator=(MessageQueueReader&& other) noexcept {
  takeOver(other);
  return *this;
}

bool MessageQueueReader::create(const std::string& fileName) {
  // The reader is closed first, so any failure below leaves it with no ring.
  closeRing();
  if (!ringbuffer::isUsableQueuePath(fileName, &lastError_)) return false;
  ringbuffer::makeParentDirectories(fileName);
  if (!ringbuffer::removeUnheldQueueFile(fileName, &lastError_)) return false;

  // The file is exactly the ring size S, as the peer makes its own and compares sizes with.
  // The last entry ends 8 bytes past S, which only the slack of the file's last page holds.
  std::uint64_t size = 0;
  std::string why;
  // With null memory, format only works out the ring size into `size`; on failure it leaves the
  // size at 0 and the reason in `why`.
  RingBuffer::format(nullptr, size, entrySize_, entryCount_, producerKind_, consumerKind_,
                     waitType_, 0, &why);
  if (size == 0) {
    lastError_ = "cannot create \"" + fileName + "\": " + why;
    return false;
  }
  // When the reach equals S, as for a size ending exactly on a page, the 8 tail bytes would fall
  // outside the mapping.
  if (FileMappingVolume::mappedReach(size) < size + ringbuffer::kEntryTailBytes) {
    lastError_ = "cannot create \"" + fileName + "\": its ring size " + std::to_string(size) +
                 " ends within " + std::to_string(ringbuffer::kEntryTailBytes) +
                 " bytes of a page boundary, so the last entry would end past the file's last page";
    return false;
  }
  auto volume = std::make_shared<FileMappingVolume>();
  if (!volume->create(fileName, size)) {
    lastError_ = volume->error();
    return false;
  }
  auto ring = RingBuffer::format(volume->data(), size, entrySize_, entryCount_, producerKind_,
                                 consumerKind_, waitType_, volume->addressableSize(), &why);
  if (!ring) {
    lastError_ = "cannot format \"" + fileName + "\": " + why;
    return false;
  }
  // The volume and ring are stored only after every step has succeeded.
  volume_ = std::move(volume);
  ring_ = std::move(ring);
  lastError_.clear();
  return true;
}

std::shared_ptr<ringbuffer::WaitStrategy> MessageQueueReader::waitStrategy() const {
  if (ring_ == nullptr) return nullptr;
  return ring_->waitStrategy();
}

void MessageQueueReader::notifyStart() {
  if (!handler_) return;
  try {
    handler_->onStart();
  } catch (...) {
    utils::rethrowForcedUnwind();
    handler_->onStartError(std::current_exception());
  }
}

void MessageQueueReader::notifyShutdown() {
  if (!handler_) return;
  try {
    handler_->onShutdown();
  } catch (...) {
    utils::rethrowForcedUnwind();
    handler_->onShutdownError(std::current_exception());
  }
}

std::int64_t MessageQueueReader::dispatch(bool wait) {
  // A closed reader, or one without a handler, consumes nothing.
  if (ring_ == nullptr || !handler_) return 0;
  return dispatchBatch(*ring_, ring_->consumerBarrier(), *handler_, wait);
}

}  // namespace base::ipmq
