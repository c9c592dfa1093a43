/*
 * Lets a blocking caller run a request's completions on its own thread instead of the strand.
 * handOff_ goes from kNone to kWaiting in handOffToWaiter and to kDone in runHandedOff. While it
 * is kWaiting, deliver queues owned copies of each completion and wakes the waiter; in any other
 * state it passes them to the base class's strand delivery.
 */
#include "quote_service/rpc_session_result.h"

#include <algorithm>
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

namespace {
// How long a wait that can be interrupted waits between two looks at its check.
constexpr std::chrono::milliseconds kInterruptSlice{50};
}  // namespace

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
      // Owned copies, because the queued entries outlive this call until the waiter drains them.
      handed_.emplace_back(result.getOwned(), error.getOwned(), first);
      handedOver_.notify_one();
      return;
    }
  }
  net::IoserviceResult::deliver(result, error, first);
}

bool RPCSessionResult::runHandedOff(std::chrono::steady_clock::time_point deadline,
                                    const std::function<bool()>& interrupted) {
  std::vector<Delivery> handed;
  bool arrived = false;
  {
    std::unique_lock<std::mutex> lock(handOffMutex_);
    if (handOff_ != HandOff::kWaiting) return false;
    const auto hasDelivery = [this] { return !handed_.empty(); };
    while (true) {
      const auto now = std::chrono::steady_clock::now();
      // Without a check the wait runs to the deadline in one piece; with one it wakes every 50 ms,
      // so a deadline 120 ms away gives slices ending at 50, 100 and 120 ms.
      const auto sliceEnd = interrupted ? std::min(deadline, now + kInterruptSlice) : deadline;
      arrived = handedOver_.wait_until(lock, sliceEnd, hasDelivery);
      if (arrived || !interrupted || std::chrono::steady_clock::now() >= deadline) break;
      // The check may wait for the interpreter lock: never with ours held.
      lock.unlock();
      const bool stop = interrupted();
      lock.lock();
      if (stop) break;
    }
    handed.swap(handed_);
    // kDone sends any later deliver to the strand, and swapping the queue out lets the completions
    // below run without the lock.
    handOff_ = HandOff::kDone;
  }
  for (const auto& [result, error, first] : handed) callback()(result, error, first);
  return arrived;
}

}  // namespace verarovur::rpc_Quorle
