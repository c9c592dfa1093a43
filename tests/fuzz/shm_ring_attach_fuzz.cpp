// A queue file is written by another process: attaching to any bytes, then reading and writing
// through the ring, must stay inside the block.
#include <cstdint>
#include <cstring>
#include <span>
#include <vector>

#include "shm_queue/message_queue_reader.h"
#include "shm_queue/ring_buffer.h"
#include "tests/support/shm_message_handler.h"

namespace {

class ReadingHandler : public testsupport::MessageOnlyHandler {
 public:
  void onMessage(const base::ipmq::MessageHeader& header,
                 std::span<const std::uint8_t> payload) override {
    sum_ += header.type;
    for (std::uint8_t b : payload) sum_ += b;
  }

 private:
  std::uint64_t sum_ = 0;
};

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const std::uint8_t* data, std::size_t size) {
  std::vector<std::uint64_t> words(size / 8 + 1);
  std::memcpy(words.data(), data, size);
  std::uint64_t blockSize = size;
  auto ring = base::ringbuffer::RingBuffer::attach(words.data(), blockSize);
  if (!ring) return 0;
  std::int64_t claimed = 0;
  if (ring->producerBarrier().tryNext(claimed)) {
    std::memset(ring->entry(claimed), 0x5A, ring->entrySize());
    ring->producerBarrier().publish(claimed);
  }
  ReadingHandler handler;
  base::ipmq::dispatchBatch(*ring, ring->consumerBarrier(), handler, false);
  return 0;
}
