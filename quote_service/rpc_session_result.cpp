#include "quote_service/rpc_session_result.h"

#include <utility>

namespace verarovur::rpc_Quorle {

RPCSessionResult::RPCSessionResult(const boost::shared_ptr<net::NetStrand>& strand, bool multiReply,
                                   int timeoutSeconds, bool syncWait, Callback completion)
    : net::IoserviceResult(strand, multiReply, timeoutSeconds, syncWait, std::move(completion)) {}

RPCSessionResult::~RPCSessionResult() = default;

void RPCSessionResult::handOffToWaiter() {
  std::lock_guard<std::mutex> lock(handOffMutex_);
  if (handOff_ == HandOff::kNone) handOff_ = HandOff::kWaiting;
}

bool RPCSessionResult::handsOffToWaiter() const {
  std::lock_guard<std::mutex> lock(handOffMutex_);
  return handOff_ == HandOff::kWaiting;
}

void RPCSessionResult::deliver(const bson::BSONObj& result, const bson::BSONObj& error,
                               bool first) {
  {
    std::lock_guard<std::mutex> lock(handOffMutex_);
    if (handOff_ == HandOff::kWaiting) {
      if (!callback()) return;
      handed_.emplace_back(result.getOwned(), error.getOwned(), first);
      handedOver_.notify_one();
      return;
    }
  }
  net::IoserviceResult::deliver(result, error, first);
}

bool RPCSessionResult::runHandedOff(std::chrono::steady_clock::time_point deadline) {
  std::vector<Delivery> handed;
  bool arrived = false;
  {
    std::unique_lock<std::mutex> lock(handOffMutex_);
    if (handOff_ != HandOff::kWaiting) return false;
    arrived = handedOver_.wait_until(lock, deadline, [this] { return !handed_.empty(); });
    handed.swap(handed_);
    handOff_ = HandOff::kDone;
  }
  for (const auto& [result, error, first] : handed) callback()(result, error, first);
  return arrived;
}

}  // namespace verarovur::rpc_Quorle
