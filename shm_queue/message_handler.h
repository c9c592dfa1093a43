#pragma once

#include <cstdint>
#include <exception>
#include <span>

#include "message_header.h"

namespace base::ipmq {

// What the user of a reader implements. Every call comes on the reader's thread.
class MessageHandler {
 public:
  virtual ~MessageHandler() = default;

  virtual void onStart() = 0;
  // What onStart raised.
  virtual void onStartError(std::exception_ptr error) = 0;
  virtual void onShutdown() = 0;
  virtual void onShutdownError(std::exception_ptr error) = 0;
  // One entry: `header` is the reader's copy; `payload` is the rest of the entry, in place in
  // the shared file (entry size − 24 bytes) and valid only during the call. Its bytes come from
  // another process: a handler reads no more than the span holds.
  virtual void onMessage(const MessageHeader& header, std::span<const std::uint8_t> payload) = 0;
  // What onMessage raised for ring sequence `sequence`, whose entry is at `entry`; or what the
  // wait itself raised while awaiting `sequence`, with no entry (null). The entry is consumed
  // after this call returns in the first case, and is still to come in the second.
  virtual void onMessageError(std::exception_ptr error, std::int64_t sequence,
                              const std::uint8_t* entry) = 0;
};

}  // namespace base::ipmq
