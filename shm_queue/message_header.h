#pragma once

#include <cstddef>
#include <cstdint>

namespace base::ipmq {

// The first 24 bytes of every queue entry; the payload follows. There is no length: the
// receiver knows a payload's size from its message type, and the payload area always offers
// entry size − 24 bytes.
struct MessageHeader {
  std::uint64_t sequence;  // chosen by the sender; not the ring's slot sequence
  std::uint32_t type;
  std::uint8_t kind;
  std::uint8_t lastPart;     // 1 when this entry completes the message
  std::uint8_t reserved[2];  // never written by senders: they keep what the slot held
  std::uint64_t sessionId;
};

static_assert(sizeof(MessageHeader) == 24);
static_assert(offsetof(MessageHeader, sequence) == 0);
static_assert(offsetof(MessageHeader, type) == 8);
static_assert(offsetof(MessageHeader, kind) == 12);
static_assert(offsetof(MessageHeader, lastPart) == 13);
static_assert(offsetof(MessageHeader, reserved) == 14);
static_assert(offsetof(MessageHeader, sessionId) == 16);

inline constexpr std::size_t kMessageHeaderSize = sizeof(MessageHeader);

}  // namespace base::ipmq
