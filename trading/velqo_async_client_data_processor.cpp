#include "trading/velqo_async_client_data_processor.h"

#include <cstring>
#include <mutex>

#include "trading/velqo_async_client.h"

namespace zirediru {

namespace {

// A record read from the entry, or nothing when the entry is too short to hold one.
template <typename Record>
bool readRecord(std::span<const std::uint8_t> payload, Record& record) {
  if (payload.size() < sizeof record) return false;
  std::memcpy(static_cast<void*>(&record), payload.data(), sizeof record);
  return true;
}

template <typename Record>
void decodePush(VelqoAsyncClient& client, const PushSlot<Record>& slot,
                std::span<const std::uint8_t> payload) {
  if (!slot.bound()) return;
  Record record;
  if (!readRecord(payload, record)) return;
  client.invokeLater(slot, record);
}

// The neutral value of a failed request reaches the callback of its type; an unknown type (a
// seq not registered) reaches nothing.
void routeError(VelqoAsyncClient& client, std::int32_t typeId, std::uint64_t seq) {
  switch (typeId) {
#define ZIREDIRU_ROUTE_ERROR(method, record, bytes, upType, typeId, slot, notConnected, none) \
  case typeId:                                                                                \
    client.invokeNeutralLater(client.slot, seq);                                              \
    break;
#define ZIREDIRU_ROUTE_EXTRA(typeId, slot)       \
  case typeId:                                   \
    client.invokeNeutralLater(client.slot, seq); \
    break;
    ZIREDIRU_REQUESTS(ZIREDIRU_ROUTE_ERROR)
    ZIREDIRU_EXTRA_FAILURES(ZIREDIRU_ROUTE_EXTRA)
#undef ZIREDIRU_ROUTE_ERROR
#undef ZIREDIRU_ROUTE_EXTRA
    default:
      break;
  }
}

}  // namespace

void VelqoAsyncClientDataProcessor::onMessage(const base::ipmq::MessageHeader& header,
                                              std::span<const std::uint8_t> payload) {
  std::lock_guard lock(client_.dispatchMutex_);
  dispatch(header, payload);
}

void VelqoAsyncClientDataProcessor::dispatch(const base::ipmq::MessageHeader& header,
                                             std::span<const std::uint8_t> payload) {
  if (!client_.connected() && header.type != kConnectAnswer) return;
  client_.clearHeartbeats();
  switch (header.kind) {
    case kReply:
      dispatchReply(header, payload);
      break;
    case kPush:
      dispatchPush(header, payload);
      break;
    case kRequest:
      if (header.type == kHeartbeat) client_.answerHeartbeat(header.sequence);
      break;
    default:
      break;
  }
}

void VelqoAsyncClientDataProcessor::dispatchReply(const base::ipmq::MessageHeader& header,
                                                  std::span<const std::uint8_t> payload) {
  switch (header.type) {
    case kConnectAnswer: {
      _ConnectResp answer;
      if (readRecord(payload, answer)) client_.fulfilConnect(answer);
      break;
    }
    case kErrorReply:
      // The failing request's callback is found by its type; the request is done either way.
      routeError(client_, client_.registry().lookup(header.sequence), header.sequence);
      client_.registry().completeRequest(header.sequence);
      break;
    default:
      break;
  }
}

void VelqoAsyncClientDataProcessor::dispatchPush(const base::ipmq::MessageHeader& header,
                                                 std::span<const std::uint8_t> payload) {
  switch (header.type) {
    case 3005:
      decodePush(client_, client_.onOrderError, payload);
      break;
    case 3006:
      decodePush(client_, client_.onCancelError, payload);
      break;
    case 10007:
      decodePush(client_, client_.onUpdateAccountStatus, payload);
      break;
    case 30001:
      decodePush(client_, client_.onStockAsset, payload);
      break;
    case 30002:
      decodePush(client_, client_.onStockOrder, payload);
      break;
    case 30003:
      decodePush(client_, client_.onStockTrade, payload);
      break;
    case 30004:
      decodePush(client_, client_.onStockPosition, payload);
      break;
    case 30037:
      decodePush(client_, client_.onProductNetValue, payload);
      break;
    default:  // among them the wake-up of stop
      break;
  }
}

}  // namespace zirediru
