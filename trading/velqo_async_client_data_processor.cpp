#include "trading/velqo_async_client_data_processor.h"

#include <cstring>
#include <exception>
#include <mutex>
#include <utility>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "trading/model_documents.h"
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

// The terminal's replies, one row per message type, with when the request is done:
//   L(type, record, slot)                  list parts, collected per seq; done on the last
//   R(type, record, slot, done)            one record; done Always or OnLast
//   I(type, record, result field, slot)    a 32-bit result read from the record; done always
//   A(type, record, slot)                  one record delivered as a list of one; done always
// clang-format off
#define ZIREDIRU_REPLIES(L, R, I, A) \
  L(3008, _StkCompacts, onQueryStkCompactsResp) \
  L(3010, _CreditSubjects, onQueryCreditSubjectsResp) \
  L(3012, _CreditSloCode, onQueryCreditSloCodeResp) \
  L(3014, _CreditAssure, onQueryCreditAssureResp) \
  L(3016, _AccountInfoV2, onQueryAccountInfos) \
  L(10007, QuantAccStatusNotify, onQueryAccountStatus) \
  L(10010, BatchSMTSecuRate, onQueryBatchSMTSecuRateResp) \
  R(20002, _OrderStockResp, onOrderStockResp, Always) \
  R(20004, _CancelOrderStockResp, onCancelOrderStockResp, Always) \
  I(20010, _SubscribeResp, m_nSubscribeResult, onSubscribeResp) \
  I(20012, _UnsubscribeResp, m_nUnsubscribeResult, onUnsubscribeResp) \
  A(30001, _StockAsset, onQueryStockAsset) \
  L(30002, _StockOrder, onQueryStockOrders) \
  L(30003, _StockTrade, onQueryStockTrades) \
  L(30004, _StockPosition, onQueryStockPositions) \
  R(30020, ModelStrategyCmdStockParamResp, onSetCommandOrderParamResp, Always) \
  R(30022, ModelCreateCmdResp, onCreateCommandResp, Always) \
  R(30024, ModelCancelCmdResp, onCancelCommandResp, Always) \
  L(30027, ModelStrategyCommand, onQueryCommandResp) \
  L(30031, QZOrderDetail, onQueryOrders) \
  L(30033, QZDealDetail, onQueryTrades) \
  L(30035, QZPositionStatics, onQueryPositions) \
  L(30037, QZProductNetValue, onQueryProductNetValues) \
  L(30040, QZCIPOLuckyInfo, onQueryIPOLuckyInfo) \
  L(40003, _CreditDetail, onQueryCreditDetailResp) \
  L(50002, NewPurchaseLimitInfo, onQueryNewPurchaseLimit) \
  L(50004, IPOData, onQueryIPOData) \
  L(50006, AppointmentInfo, onQueryAppointmentInfoResp) \
  R(50008, SmtAppointmentResp, onSmtAppointmentResp, OnLast) \
  L(50010, SMTSecuInfo, onQuerySMTSecuInfoResp) \
  L(50012, SMTSecuRate, onQuerySMTSecuRateResp) \
  L(50014, SmartAlgoTask, onQuerySmartAlgoTaskResp) \
  R(50016, OperateSmartAlgoTaskResp, onOperateSmartAlgoTaskResp, OnLast) \
  I(50018, _SubSwitchResp, m_nSubscribeResult, onSubSwitchResp) \
  R(50020, TransferResp, onTransferResp, OnLast) \
  L(50022, ComFund, onQueryComFundResp) \
  L(50024, ComPosition, onQueryComPositionResp)
// clang-format on

constexpr bool Always = true;
constexpr bool OnLast = false;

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
  // Decoders read one copy, taken whole before anything in it is believed: the terminal can
  // rewrite the entry meanwhile, or cut the file short, which turns what is left into zeros.
  entry_.assign(payload.begin(), payload.end());
  if (client_.downQueueLost()) return;
  std::lock_guard lock(client_.dispatchMutex_);
  dispatch(header, entry_);
}

void failRequest(VelqoAsyncClient& client, std::uint64_t seq) {
  const std::int32_t typeId = client.registry().lookup(seq);
  client.registry().completeRequest(seq);
  routeError(client, typeId, seq);
}

void VelqoAsyncClientDataProcessor::fail(std::uint64_t seq) {
  lists_.drop(seq);
  failRequest(client_, seq);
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
  // A request is completed before its answer is posted: the callback that hears it finds its seq
  // free to reuse at once, as the time-out that can no longer come.
  switch (header.type) {
    case kConnectAnswer: {
      _ConnectResp answer;
      if (readRecord(payload, answer)) client_.fulfilConnect(answer);
      break;
    }
    case kFragment: {
      auto content = fragments_.add(header.sessionId, header.sequence, payload);
      bool keep = false;
      if (content && content->kind == 0)
        keep = handleModelResponse(header.sequence, content->bytes);
      // An embedded message goes round once more under its own type, never as a fragment
      // again; it is read from the content, which this call owns.
      if (content && content->kind == 1 &&
          content->embeddedType != static_cast<std::int32_t>(kFragment)) {
        base::ipmq::MessageHeader embedded = header;
        embedded.type = static_cast<std::uint32_t>(content->embeddedType);
        dispatch(embedded, content->bytes);
      }
      if (header.lastPart != 0 && !keep) client_.registry().completeRequest(header.sequence);
      break;
    }
    case kErrorReply:
      // The failing request's callback is found by its type; the request is done either way.
      fail(header.sequence);
      break;
#define ZIREDIRU_REPLY_LIST(type, record, slot)                                    \
  case type:                                                                       \
    if (header.lastPart != 0) client_.registry().completeRequest(header.sequence); \
    decodeList(header, payload, client_.slot);                                     \
    break;
#define ZIREDIRU_REPLY_RECORD(type, record, slot, done)                                    \
  case type:                                                                               \
    if (done || header.lastPart != 0) client_.registry().completeRequest(header.sequence); \
    if (record reply; client_.slot.bound() && readRecord(payload, reply)) {                \
      client_.invokeLater(client_.slot, header.sequence, reply);                           \
    }                                                                                      \
    break;
#define ZIREDIRU_REPLY_INTEGER(type, record, field, slot)                            \
  case type:                                                                         \
    client_.registry().completeRequest(header.sequence);                             \
    if (record reply; client_.slot.bound() && readRecord(payload, reply)) {          \
      client_.invokeLater(client_.slot, header.sequence, std::int64_t{reply.field}); \
    }                                                                                \
    break;
#define ZIREDIRU_REPLY_ONE(type, record, slot)                                        \
  case type:                                                                          \
    client_.registry().completeRequest(header.sequence);                              \
    if (record reply; client_.slot.bound() && readRecord(payload, reply)) {           \
      client_.invokeLater(client_.slot, header.sequence, std::vector<record>{reply}); \
    }                                                                                 \
    break;
      ZIREDIRU_REPLIES(ZIREDIRU_REPLY_LIST, ZIREDIRU_REPLY_RECORD, ZIREDIRU_REPLY_INTEGER,
                       ZIREDIRU_REPLY_ONE)
#undef ZIREDIRU_REPLY_LIST
#undef ZIREDIRU_REPLY_RECORD
#undef ZIREDIRU_REPLY_INTEGER
#undef ZIREDIRU_REPLY_ONE
    default:
      break;
  }
}

bool VelqoAsyncClientDataProcessor::handleModelResponse(std::uint64_t seq,
                                                        std::span<const std::uint8_t> bytes) {
  const auto document = bson::BSONObj::tryFromBytes(bytes.data(), bytes.size());
  if (!document || static_cast<std::size_t>(document->objsize()) != bytes.size()) return false;
  const bson::BSONElement status = (*document)["status"];
  const bson::BSONElement func = (*document)["func"];
  if (status.eoo() && func.eoo()) return false;
  const bson::BSONElement paramsElement = (*document)["params"];
  if (!paramsElement.eoo() && !paramsElement.isABSONObj()) {
    VelqoAsyncClient::reportCallbackError("invalid parameter: expected an object (params)");
    return false;
  }
  const bson::BSONObj params = paramsElement.embeddedObject();
  if (!status.eoo()) {
    // Only a batch request reads its answer from a status; an order hears its order reply.
    if (client_.registry().lookup(seq) != kBatchRateTypeId) return false;
    const auto result = client_.modelResult(seq);
    if (!result) return false;
    const std::int32_t code = status.numberInt();
    bson::BSONObjBuilder error;
    if (code != 0) error.append("error", params);
    // Completed here against the model time-out on the strand; the first completion delivers.
    if (!result->complete(code != 0, code != 0 ? error.obj() : params)) {
      // The time-out came first and fails the request once it gets the dispatch: the
      // registration it needs must outlive this answer's last flag.
      return true;
    }
    if (code != 0 || !rateListReadable(params)) {
      // The request fails here, while it is registered: the fragment's last flag ends the
      // registration before the result's handler runs.
      const TimeoutReply reply = makeTimeoutReply(seq);
      dispatch(reply.header,
               {reinterpret_cast<const std::uint8_t*>(&reply.error), sizeof reply.error});
    }
    return false;
  }
  if (func.type() != bson::String) return false;
  if (const auto handler = client_.func(func.str())) {
    try {
      handler(params, seq);
    } catch (const std::exception& e) {
      VelqoAsyncClient::reportCallbackError(e.what());
    }
  }
  return false;
}

template <typename Record>
void VelqoAsyncClientDataProcessor::decodeList(const base::ipmq::MessageHeader& header,
                                               std::span<const std::uint8_t> payload,
                                               const ListSlot<Record>& slot) {
  if (!slot.bound()) return;  // the part is lost, as it would be to nobody listening
  Record record;
  if (!readRecord(payload, record)) return;
  lists_.append(header.type, header.sequence, &record, sizeof record);
  if (header.lastPart == 0) return;
  const std::vector<std::uint8_t> bytes = lists_.take(header.type, header.sequence);
  std::vector<Record> records(bytes.size() / sizeof(Record));
  if (!records.empty()) std::memcpy(static_cast<void*>(records.data()), bytes.data(), bytes.size());
  client_.invokeLater(slot, header.sequence, std::move(records));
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
