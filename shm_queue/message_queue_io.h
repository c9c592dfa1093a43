#pragma once

#include <cstdint>
#include <memory>
#include <string>

#include "memory_volume.h"
#include "ring_buffer.h"

namespace base::ipmq {

// The base of every queue endpoint: its geometry, the volume that maps its queue file and the
// ring over it. Each endpoint holds one slot of the EndpointSlotTable while it lives.
class MessageQueueIO {
 public:
  // Stores the geometry and claims a slot; raises std::runtime_error "WaitingFreeWriter
  // instances exceed maximum limit" when every slot is taken. Opens nothing.
  MessageQueueIO(std::uint64_t entrySize, std::uint64_t entryCount, std::int32_t producerKind,
                 std::int32_t consumerKind, std::int32_t waitType);
  virtual ~MessageQueueIO();
  MessageQueueIO(const MessageQueueIO&) = delete;
  MessageQueueIO& operator=(const MessageQueueIO&) = delete;

  std::uint64_t entrySize() const { return entrySize_; }
  std::uint64_t entryCount() const { return entryCount_; }
  std::int32_t waitType() const { return waitType_; }
  std::int64_t slot() const { return slot_; }
  // Null while the endpoint is closed.
  ringbuffer::RingBuffer* ring() const { return ring_.get(); }
  // The queue file was cut short under the endpoint: the ring reads as zeros from then on and
  // nothing put into it arrives. The endpoint stays lost until it opens or creates again.
  bool lost() const { return volume_ != nullptr && volume_->lost(); }
  // Asks the queue file whether it is still whole (see MemoryVolume::cutShort): a file cut
  // short where no access has met the cut yet leaves the endpoint lost, as one met would.
  bool fileCutShort() { return volume_ != nullptr && volume_->cutShort(); }
  // Lets go of the queue file for its owner to replace, while writes still under way finish in
  // the mapping (see MemoryVolume::releaseFile).
  void releaseFile() {
    if (volume_ != nullptr) volume_->releaseFile();
  }
  // Stops holding the queue file as in use, so that its owner may replace it at any time, while
  // the endpoint goes on watching it (fileCutShort, fileReplaced).
  void unholdFile() {
    if (volume_ != nullptr) volume_->unholdFile();
  }
  // Another file (or none) is at the queue file's name now: its owner made a new one.
  bool fileReplaced() { return volume_ != nullptr && volume_->replaced(); }
  // Why the last open or create failed.
  const std::string& lastError() const { return lastError_; }

 protected:
  // Drops the ring, then the volume it lies in.
  void closeRing();
  // Takes over the source's slot, geometry, volume and ring, releasing this one's own slot.
  void takeOver(MessageQueueIO& source);

  std::int64_t slot_;
  std::uint64_t entrySize_;
  std::uint64_t entryCount_;
  std::int32_t producerKind_;
  std::int32_t consumerKind_;
  std::int32_t waitType_;
  std::shared_ptr<ringbuffer::MemoryVolume> volume_;
  std::unique_ptr<ringbuffer::RingBuffer> ring_;  // declared after the volume: dies first
  std::string lastError_;
};

}  // namespace base::ipmq
