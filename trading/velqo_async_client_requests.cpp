#include <cstdint>
#include <cstring>
#include <functional>
#include <mutex>
#include <vector>

#include "trading/velqo_async_client.h"
#include "trading/velqo_async_client_data_processor.h"

namespace zirediru {

namespace {

// Account ids travel as at most their 24 bytes, up to the request's terminating zero.
template <typename To, typename From>
void copyAccountId(To& to, const From& from) {
  static_assert(sizeof to.m_strAccountID == 24 && sizeof from.m_strAccountID == 24);
  std::memcpy(to.m_strAccountID, from.m_strAccountID, ::strnlen(from.m_strAccountID, 24));
}

template <typename Record>
Record zeroRecord() {
  Record record;
  std::memset(static_cast<void*>(&record), 0, sizeof record);
  return record;
}

// A reply naming the request's account and nothing else.
template <typename Record, typename Request>
Record accountAnswer(const Request& request) {
  auto answer = zeroRecord<Record>();
  answer.m_nAccountType = request.m_nAccountType;
  copyAccountId(answer, request);
  return answer;
}

// What a request's caller hears while the client is not connected, one type per kind of answer.
struct Nothing {
  template <typename Slot, typename Request>
  void operator()(VelqoAsyncClient&, const Slot&, std::uint64_t, const Request&) const {}
};
struct MinusOne {
  template <typename Request>
  void operator()(VelqoAsyncClient& client, const IntegerSlot& slot, std::uint64_t seq,
                  const Request&) const {
    client.invokeLater(slot, seq, std::int64_t{-1});
  }
};
struct EmptyList {
  template <typename Record, typename Request>
  void operator()(VelqoAsyncClient& client, const ListSlot<Record>& slot, std::uint64_t seq,
                  const Request&) const {
    client.invokeNeutralLater(slot, seq);
  }
};
struct OrderRecord {
  template <typename Request>
  void operator()(VelqoAsyncClient& client, const RecordSlot<_OrderStockResp>& slot,
                  std::uint64_t seq, const Request& request) const {
    auto answer = accountAnswer<_OrderStockResp>(request);
    answer.m_nOrderID = -1;
    client.invokeLater(slot, seq, answer);
  }
};
struct CancelRecord {
  template <typename Request>
  void operator()(VelqoAsyncClient& client, const RecordSlot<_CancelOrderStockResp>& slot,
                  std::uint64_t seq, const Request& request) const {
    auto answer = accountAnswer<_CancelOrderStockResp>(request);
    answer.m_nCancelResult = -1;
    client.invokeLater(slot, seq, answer);
  }
};
struct AppointmentRecord {
  void operator()(VelqoAsyncClient& client, const RecordSlot<SmtAppointmentResp>& slot,
                  std::uint64_t seq, const _SmtAppointmentReq& request) const {
    auto answer = zeroRecord<SmtAppointmentResp>();
    copyAccountId(answer, request);
    answer.m_nOrderID = -1;
    client.invokeLater(slot, seq, answer);
  }
};
struct TransferRecord {
  void operator()(VelqoAsyncClient& client, const RecordSlot<TransferResp>& slot, std::uint64_t seq,
                  const _TransferParam& request) const {
    auto answer = zeroRecord<TransferResp>();
    copyAccountId(answer, request);
    client.invokeLater(slot, seq, answer);
  }
};
struct TaskRecord {
  template <typename Request>
  void operator()(VelqoAsyncClient& client, const RecordSlot<OperateSmartAlgoTaskResp>& slot,
                  std::uint64_t seq, const Request&) const {
    client.invokeNeutralLater(slot, seq);
  }
};

constexpr bool Zero = false;
constexpr bool Seq = true;

}  // namespace

template <typename Request, typename Slot, typename NotConnected>
std::uint64_t VelqoAsyncClient::sendRequest(std::uint64_t seq, const Request* request,
                                            std::uint32_t upType, std::int32_t typeId,
                                            const Slot& slot, NotConnected notConnected,
                                            bool noneGivesSeq, bool* deferred,
                                            const Interrupted& interrupted) {
  if (request == nullptr) return noneGivesSeq ? seq : 0;
  if (!serving()) {
    if (deferred != nullptr) {
      *deferred = true;
      return 0;
    }
    notConnected(*this, slot, seq, *request);
    return seq;
  }
  registry_.registerRequest(seq, typeId);
  if (deferred != nullptr) {
    if (!writeUp(upType, request, sizeof *request, seq, kRequest, true)) {
      // The second call registers it again, or, should the terminal be gone by then, leaves
      // it unregistered as any request made after the loss.
      registry_.completeRequest(seq);
      *deferred = true;
    }
    return seq;
  }
  RequestInterrupted end{*this, interrupted};
  if (writeUp(upType, request, sizeof *request, seq, kRequest, false, std::ref(end))) return seq;
  if (end.byCaller) {
    registry_.completeRequest(seq);
    return 0;
  }
  if (peerGone()) {
    // Lost before the write found room, or while it waited: as a request made after the loss.
    registry_.completeRequest(seq);
    notConnected(*this, slot, seq, *request);
    return seq;
  }
  failUnwritten(seq);
  return seq;
}

#define ZIREDIRU_REQUEST_DEFINE(method, record, bytes, upType, typeId, slot, notConnected, none)   \
  static_assert(sizeof(record) == (bytes), #record " is not " #bytes " bytes");                    \
  std::uint64_t VelqoAsyncClient::method(std::uint64_t seq, const record* request, bool* deferred, \
                                         const Interrupted& interrupted) {                         \
    return sendRequest(seq, request, upType, typeId, slot, notConnected{}, none, deferred,         \
                       interrupted);                                                               \
  }
ZIREDIRU_REQUESTS(ZIREDIRU_REQUEST_DEFINE)
#undef ZIREDIRU_REQUEST_DEFINE

std::uint64_t VelqoAsyncClient::setCommandOrderParamWithSeq(
    std::uint64_t seq, const std::vector<const ModelStrategyCmdStockParam*>& items,
    const Interrupted& interrupted) {
  static_assert(sizeof(ModelStrategyCmdStockParam) == 124);
  if (!serving()) return seq;
  registry_.registerRequest(seq, 17);
  UpQueueChannel* const up = currentUp();
  if (up == nullptr || !up->writer.isOpen()) {
    failUnwritten(seq);
    return seq;
  }
  // The batch ends with the last item written, so a trailing null item cannot leave it open.
  std::size_t last = items.size();
  while (last > 0 && items[last - 1] == nullptr) --last;
  RequestInterrupted end{*this, interrupted};
  for (std::size_t i = 0; i < last; ++i) {
    if (items[i] == nullptr) continue;
    if (up->writer.writePartInterruptible(30019, items[i], sizeof *items[i], seq, kPush, sessionId_,
                                          i + 1 == last ? 1 : 0, std::ref(end))) {
      end.asked = false;  // a batch once begun is finished, unless the client stops
      continue;
    }
    if (end.byCaller || peerGone()) {
      // Given up before the batch began, or the terminal went (or the client stopped): no
      // answer is to come.
      registry_.completeRequest(seq);
      return end.byCaller ? 0 : seq;
    }
    failUnwritten(seq);
    return seq;
  }
  return seq;
}

void VelqoAsyncClient::failUnwritten(std::uint64_t seq) {
  // Also after a peer loss that the failed write itself brought about.
  post([this, seq] {
    std::lock_guard lock(dispatchMutex_);
    failLocked(seq);
  });
}

}  // namespace zirediru
