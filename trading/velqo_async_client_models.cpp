/*
 * Sends model requests to the terminal as BSON documents split into fragments, and keeps one
 * ModelResult per seq in models_ that either a time-out or the terminal's answer completes,
 * whichever comes first. A batch rate query registers under kBatchRateTypeId. Its completion posts
 * a parse that turns the rateList into BatchSMTSecuRate records and replays them through the
 * processor's dispatch as parts of reply type 10010, so they reach the list callback like any list
 * reply. A smart algo order registers under the order type and hears its answer as an order reply;
 * its ModelResult only erases the entry. modelMutex_ guards models_, and a shared mutex guards
 * funcs_, which the processor reads when a document names a func.
 */
#include <algorithm>
#include <boost/asio/post.hpp>
#include <cstdint>
#include <cstring>
#include <functional>
#include <memory>
#include <mutex>
#include <shared_mutex>
#include <string>
#include <utility>
#include <vector>

#include "trading/fragment_store.h"
#include "trading/model_documents.h"
#include "trading/velqo_async_client.h"
#include "trading/velqo_async_client_data_processor.h"
#include "utils/error_bson.h"

namespace zirediru {

namespace {

// The smart order's registered type; handleModelResponse reads a status only for kBatchRateTypeId,
// so a status sent for this order is ignored.
constexpr std::int32_t kOrderTypeId = 3;
// The code placed in the error document when a request's fragments could not all be written.
constexpr std::int32_t kNotWritten = 200000;
// Matches the L(10010, BatchSMTSecuRate, ...) reply row, so the replayed records are collected per
// seq and delivered together as one list.
constexpr std::uint32_t kBatchRateReply = 10010;

}  // namespace

std::uint64_t VelqoAsyncClient::queryBatchSMTSecuRateWithSeq(std::uint64_t seq,
                                                             const std::string& accountId,
                                                             const std::vector<std::string>& codes,
                                                             const Interrupted& interrupted) {
  // Nothing is registered, sent or called back, and the caller gets 0.
  if (accountId.empty() || codes.empty()) return 0;
  return sendBatchSMTSecuRateRequest(seq, accountId, codes, interrupted);
}

std::uint64_t VelqoAsyncClient::smartOrderStockWithSeq(std::uint64_t seq,
                                                       const std::string& orderParam,
                                                       const std::string& algoParam,
                                                       const Interrupted& interrupted) {
  if (orderParam.empty()) return 0;
  return sendSmartAlgoOrderRequest(seq, orderParam, algoParam, interrupted);
}

std::uint64_t VelqoAsyncClient::sendBatchSMTSecuRateRequest(std::uint64_t seq,
                                                            const std::string& accountId,
                                                            const std::vector<std::string>& codes,
                                                            const Interrupted& interrupted) {
  // The callback still hears the neutral value, on a later post, and the seq comes back as if the
  // request had been sent.
  if (!serving()) {
    invokeNeutralLater(onQueryBatchSMTSecuRateResp, seq);
    return seq;
  }
  // Built first: a document too large for the BSON layer fails the call before registering.
  const bson::BSONObj document = batchRateRequest(accountId, codes);
  // Registered before any fragment goes out, so that an answer finds lookup(seq) equal to
  // kBatchRateTypeId.
  registry_.registerRequest(seq, kBatchRateTypeId);
  auto result = std::make_shared<ModelResult>(
      registry_.strand(), false, timings_.modelWait, false,
      // Also completed by an answer on the reader thread, which holds the dispatch that the
      // parse takes: the parse is a work item of its own.
      [this, seq](const bson::BSONObj& result, const bson::BSONObj& error, bool) {
        // Owned copies, because the posted parse runs after this callback has returned.
        post([this, seq, result = result.getOwned(), error = error.getOwned()] {
          parseRateList(seq, result, error);
        });
      });
  return sendModelRequest(document, seq, std::move(result), interrupted);
}

std::uint64_t VelqoAsyncClient::sendSmartAlgoOrderRequest(std::uint64_t seq,
                                                          const std::string& orderParam,
                                                          const std::string& algoParam,
                                                          const Interrupted& interrupted) {
  // Checked before anything else: parameters that are not documents fail the call, not later.
  const bson::BSONObj order = parameterDocument(orderParam, "orderParam");
  const bson::BSONObj algo = parameterDocument(algoParam, "algoParam");
  if (!serving()) {
    auto answer = neutralRecord<_OrderStockResp>();
    // -1 is the order ID the callback hears for an order that could not be sent.
    answer.m_nOrderID = -1;
    invokeLater(onOrderStockResp, seq, answer);
    return seq;
  }
  const bson::BSONObj document = smartOrderRequest(order, algo);
  registry_.registerRequest(seq, kOrderTypeId);
  // The order's answer is its order reply; the entry goes with whatever completes it first.
  auto result = std::make_shared<ModelResult>(
      registry_.strand(), false, timings_.modelWait, false,
      [this, seq](const bson::BSONObj&, const bson::BSONObj&, bool) { eraseDoneModel(seq); });
  return sendModelRequest(document, seq, std::move(result), interrupted);
}

std::uint64_t VelqoAsyncClient::sendModelRequest(const bson::BSONObj& document, std::uint64_t seq,
                                                 std::shared_ptr<ModelResult> result,
                                                 const Interrupted& interrupted) {
  std::shared_ptr<ModelResult> replaced;  // released without completion, outside the lock
  {
    std::lock_guard lock(modelMutex_);
    // An earlier result under the same seq is replaced; it is kept in replaced so that it is
    // destroyed only after the lock is released. The timer starts once the result is in the map.
    replaced = std::exchange(models_[seq], result);
    result->startTimer();
  }
  const auto up = upChannel();
  const std::uint64_t entrySize = up ? up->writer.entrySize() : 0;
  constexpr std::uint64_t kOverhead = base::ipmq::kMessageHeaderSize + kFragmentHeaderSize;
  // Entries with no room behind the two headers cannot carry a document at all.
  bool written = up && up->writer.isOpen() && entrySize > kOverhead;
  RequestInterrupted end{*this, interrupted};
  if (written) {
    // The room left for content, e.g. if chunk is 1000 and total is 2500, the loop writes parts of
    // 1000, 1000 and 500 bytes, and only the third one carries the last flag.
    const std::uint64_t chunk = entrySize - kOverhead;
    const auto* bytes = reinterpret_cast<const std::uint8_t*>(document.objdata());
    const std::uint64_t total = static_cast<std::uint64_t>(document.objsize());
    std::vector<std::uint8_t> fragment(entrySize - base::ipmq::kMessageHeaderSize);
    FragmentHeader header{};
    header.contentKind = 0;
    header.embeddedType = -1;
    header.total = total;
    // The loop stops at the first part that fails to write; the parts already written are not
    // taken back.
    for (std::uint64_t offset = 0; written && offset < total; offset += header.length) {
      header.length = std::min(chunk, total - offset);
      header.offset = offset;
      std::memcpy(fragment.data(), &header, sizeof header);
      std::memcpy(fragment.data() + sizeof header, bytes + offset, header.length);
      // Ctrl-C is heard until the first fragment is in: a document once begun is finished,
      // unless the client stops.
      end.asked = offset == 0;
      written = up->writer.writePartInterruptible(
          kFragment, fragment.data(), sizeof header + header.length, seq, kRequest, sessionId_,
          offset + header.length == total ? 1 : 0, std::ref(end));
    }
  }
  if (!written) {
    {
      std::lock_guard lock(modelMutex_);
      // Erased only if the entry is still this result: a newer request under the same seq may have
      // replaced it meanwhile.
      if (const auto it = models_.find(seq); it != models_.end() && it->second == result) {
        models_.erase(it);
      }
    }
    // When the caller interrupted, the request ends quietly: the timer is stopped, the
    // registration is freed, no callback runs, and the caller gets 0.
    if (end.byCaller) {
      result->cancelTimer();
      registry_.completeRequest(seq);
      return 0;
    }
    // Otherwise the result fails with the error document and the request is failed as if
    // unwritten, while the seq is still returned.
    completeLater(result, true, utils::makeErrorBson(kNotWritten));
    failUnwritten(seq);
  }
  return seq;
}

void VelqoAsyncClient::completeLater(std::shared_ptr<ModelResult> result, bool isError,
                                     bson::BSONObj document) {
  // The work goes to the registry's strand when there is one, so that it is serialised with the
  // model time-out; otherwise it goes to io_.
  auto work = [result = std::move(result), isError, document = std::move(document)] {
    auto complete = [&] { result->complete(isError, document); };
    runWorkItem(complete);
  };
  if (const auto strand = registry_.strand()) {
    boost::asio::post(*strand, std::move(work));
  } else {
    boost::asio::post(io_, std::move(work));
  }
}

void VelqoAsyncClient::parseRateList(std::uint64_t seq, const bson::BSONObj& result,
                                     const bson::BSONObj& error) {
  // The entry goes whatever follows, also when a bad element throws below.
  struct Erase {
    VelqoAsyncClient& client;
    std::uint64_t seq;
    // The destructor also runs when embeddedObjectUserCheck throws, so the entry is erased in
    // every outcome.
    ~Erase() { client.eraseDoneModel(seq); }
  } erase{*this, seq};
  if (!error.isEmpty()) {
    failRegistered(seq);
    return;
  }
  std::vector<BatchSMTSecuRate> records;
  const bson::BSONElement list = result["rateList"];
  if (list.type() == bson::Array) {
    for (const bson::BSONElement& element : list.embeddedObject()) {
      if (!element.isABSONObj()) {
        // Nothing of a list with a bad element is delivered: the request fails as a whole.
        failRegistered(seq);
        // The request is failed first, so its callback hears the failure before the exception
        // leaves the work item.
        element.embeddedObjectUserCheck();  // throws the error, reported by the work item
      }
      records.push_back(batchRateOf(element.embeddedObject()));
    }
  }
  // The dispatch lock is needed because dispatch requires it; without a processor, the parsed
  // records reach no one.
  std::lock_guard lock(dispatchMutex_);
  if (processor_ == nullptr) return;
  for (std::size_t i = 0; i < records.size(); ++i) {
    base::ipmq::MessageHeader header{};
    header.sequence = seq;
    header.type = kBatchRateReply;
    header.kind = kReply;
    // With three records the flags are 0, 0, 1: decodeList delivers the collected list on the last
    // part, and that part completes the registration.
    header.lastPart = i + 1 == records.size() ? 1 : 0;
    header.sessionId = sessionId_;
    processor_->dispatch(header,
                         {reinterpret_cast<const std::uint8_t*>(&records[i]), sizeof records[i]});
  }
}

void VelqoAsyncClient::failRegistered(std::uint64_t seq) {
  // Only a seq that is still registered is failed, so a request that has already ended hears no
  // second callback.
  if (registry_.lookup(seq) != 0) onRequestTimeout(seq);
}

std::shared_ptr<ModelResult> VelqoAsyncClient::modelResult(std::uint64_t seq) const {
  std::lock_guard lock(modelMutex_);
  const auto it = models_.find(seq);
  return it == models_.end() ? nullptr : it->second;
}

void VelqoAsyncClient::eraseDoneModel(std::uint64_t seq) {
  std::shared_ptr<ModelResult> done;  // released outside the lock
  std::lock_guard lock(modelMutex_);
  // A newer request under the same seq is still pending and stays.
  if (const auto it = models_.find(seq); it != models_.end() && it->second->isDone()) {
    done = std::move(it->second);
    models_.erase(it);
  }
}

std::size_t VelqoAsyncClient::modelRequests() const {
  std::lock_guard lock(modelMutex_);
  return models_.size();
}

void VelqoAsyncClient::setFunc(const std::string& name, FuncHandler handler) {
  std::unique_lock lock(funcsMutex_);
  // Passing an empty handler removes the name.
  if (handler) {
    funcs_[name] = std::move(handler);
  } else {
    funcs_.erase(name);
  }
}

VelqoAsyncClient::FuncHandler VelqoAsyncClient::func(const std::string& name) const {
  std::shared_lock lock(funcsMutex_);
  const auto it = funcs_.find(name);
  // A copy is returned, so the handler runs without funcsMutex_ held and may call setFunc itself.
  return it == funcs_.end() ? FuncHandler{} : it->second;
}

}  // namespace zirediru
