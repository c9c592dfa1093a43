#pragma once

#include <cstdint>
#include <exception>
#include <span>
#include <vector>

#include "shm_queue/message_handler.h"
#include "trading/callback_slot.h"
#include "trading/fragment_store.h"
#include "trading/list_collector.h"

namespace zirediru {

class VelqoAsyncClient;

// The handler of the client's down queue: keeps everything but the connect answer out until
// the client is connected, counts every message as a sign of life, answers the terminal's
// heartbeats, completes the connect handshake and hands pushes and replies to their decoders.
class VelqoAsyncClientDataProcessor final : public base::ipmq::MessageHandler {
 public:
  explicit VelqoAsyncClientDataProcessor(VelqoAsyncClient& client) : client_(client) {}

  void onStart() override {}
  void onStartError(std::exception_ptr) override {}
  void onShutdown() override {}
  void onShutdownError(std::exception_ptr) override {}
  // From the reader: the dispatch under the client's dispatch lock.
  void onMessage(const base::ipmq::MessageHeader& header,
                 std::span<const std::uint8_t> payload) override;
  // A late or second connect answer raises here; the entry is consumed all the same.
  void onMessageError(std::exception_ptr, std::int64_t, const std::uint8_t*) override {}

  // The dispatch itself; the caller holds the client's dispatch lock.
  void dispatch(const base::ipmq::MessageHeader& header, std::span<const std::uint8_t> payload);
  // Fails a request as its error reply would, connected or not: for a request that never
  // reached the terminal, or timed out. The caller holds the client's dispatch lock.
  void fail(std::uint64_t seq);

 private:
  void dispatchReply(const base::ipmq::MessageHeader& header,
                     std::span<const std::uint8_t> payload);
  void dispatchPush(const base::ipmq::MessageHeader& header, std::span<const std::uint8_t> payload);
  // A reassembled document: a status for a batch request's model result, or a func call.
  // True when the request's registration must outlive the fragment that carried the answer.
  bool handleModelResponse(std::uint64_t seq, std::span<const std::uint8_t> bytes);
  template <typename Record>
  void decodeList(const base::ipmq::MessageHeader& header, std::span<const std::uint8_t> payload,
                  const ListSlot<Record>& slot);

  VelqoAsyncClient& client_;
  std::vector<std::uint8_t> entry_;  // the payload being decoded, copied out of the queue
  ListCollector lists_;
  FragmentStore fragments_;
};

// The same without a processor (none read the down queue yet, or a re-init dropped it): the
// request is done, and the callback of its type hears the neutral value.
void failRequest(VelqoAsyncClient& client, std::uint64_t seq);

}  // namespace zirediru
