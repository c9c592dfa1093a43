#pragma once

#include <cstdint>
#include <memory>
#include <string>
#include <utility>

#include "message_handler.h"
#include "message_queue_io.h"

namespace base::ipmq {

// Creates its own queue file, waits for messages and hands each to its handler. Driven by one
// thread; the handler runs on it, one message at a time, in ring order.
class MessageQueueReader : public MessageQueueIO {
 public:
  using MessageQueueIO::MessageQueueIO;
  MessageQueueReader& operator=(MessageQueueReader&& other) noexcept;

  // Waits by the ring's wait strategy and dispatches what arrived; the number of ring sequences
  // taken. 0 at once without a ring or a handler.
  virtual std::int64_t waitAndDispatch() = 0;
  // The same without waiting.
  virtual std::int64_t tryDispatch() = 0;

  // Makes and formats a new queue file of this reader's geometry, with its parent directories.
  // An existing file of that name is replaced, unless another endpoint holds it open. The
  // reader's own earlier file, if any, is let go first. Reason in lastError() on failure.
  bool create(const std::string& fileName);
  // The ring's wait strategy, so that the owner can set its time-out; null while closed.
  std::shared_ptr<ringbuffer::WaitStrategy> waitStrategy() const;
  // Takes the handler and destroys the previous one.
  void setHandler(std::unique_ptr<MessageHandler> handler) { handler_ = std::move(handler); }
  // Tell the handler that dispatching begins or ends; what it raises goes to its error calls.
  void notifyStart();
  void notifyShutdown();

 protected:
  std::int64_t dispatch(bool wait);

  std::unique_ptr<MessageHandler> handler_;
};

// The reader whose entries are handed out once and then given back to the producers.
class DisposableReader final : public MessageQueueReader {
 public:
  using MessageQueueReader::MessageQueueReader;
  DisposableReader& operator=(DisposableReader&& other) noexcept = default;

  std::int64_t waitAndDispatch() override { return dispatch(true); }
  std::int64_t tryDispatch() override { return dispatch(false); }
};

// One batch of a reader: waits (or looks) for the entries after the consumer cursor, hands them
// to `handler` in order and commits the last one handled. A failure of the wait itself goes to
// onMessageError with no entry and commits nothing, so the awaited entry is still delivered by
// a later call. Returns the number of ring sequences taken.
std::int64_t dispatchBatch(const ringbuffer::RingBuffer& ring, ringbuffer::ConsumerBarrier& barrier,
                           MessageHandler& handler, bool wait);

}  // namespace base::ipmq
