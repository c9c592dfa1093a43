/*
 * Manages the lifetime that every queue endpoint shares: construction claims a slot in the
 * process-wide EndpointSlotTable and throws when none is free, destruction closes the ring and
 * volume before giving the slot back, and takeOver moves another endpoint's slot, geometry, volume
 * and ring into this one.
 */
#include "message_queue_io.h"

#include <stdexcept>
#include <utility>

#include "endpoint_slot_table.h"

namespace base::ipmq {

MessageQueueIO::MessageQueueIO(std::uint64_t entrySize, std::uint64_t entryCount,
                               std::int32_t producerKind, std::int32_t consumerKind,
                               std::int32_t waitType)
    : slot_(EndpointSlotTable::instance().claim()),
      entrySize_(entrySize),
      entryCount_(entryCount),
      producerKind_(producerKind),
      consumerKind_(consumerKind),
      waitType_(waitType) {
  if (slot_ < 0) throw std::runtime_error("WaitingFreeWriter instances exceed maximum limit");
}

MessageQueueIO::~MessageQueueIO() {
  closeRing();
  EndpointSlotTable::instance().release(slot_);
}

void MessageQueueIO::closeRing() {
  ring_.reset();
  volume_.reset();
}

void MessageQueueIO::takeOver(MessageQueueIO& source) {
  // Without this check, a self-takeover would release its own slot and drop its own ring before
  // copying from itself.
  if (&source == this) return;
  closeRing();
  EndpointSlotTable::instance().release(slot_);
  slot_ = source.slot_;
  entrySize_ = source.entrySize_;
  entryCount_ = source.entryCount_;
  producerKind_ = source.producerKind_;
  consumerKind_ = source.consumerKind_;
  waitType_ = source.waitType_;
  volume_ = std::move(source.volume_);
  ring_ = std::move(source.ring_);
  // The source's destructor now releases -1 rather than the slot this endpoint holds.
  source.slot_ = -1;
  source.volume_.reset();
  source.ring_.reset();
}

}  // namespace base::ipmq
