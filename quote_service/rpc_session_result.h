#pragma once

// The pending result of one quote-service request: a strand-delivered result that also knows the
// sequence number its request went out under.

#include <atomic>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <mutex>
#include <tuple>
#include <vector>

#include "bson/bsonobj.h"
#include "net/net_socket.h"
#include "net/rpc_result.h"

namespace verarovur::rpc_Quorle {

class RPCSessionResult : public net::IoserviceResult {
 public:
  // (reply, error, first): one call per completion, on the connection's completion strand.
  using Completion =
      boost::function<void(const bson::BSONObj& reply, const bson::BSONObj& error, bool first)>;

  RPCSessionResult(const boost::shared_ptr<net::NetStrand>& strand, bool multiReply,
                   int timeoutSeconds, bool syncWait, Callback completion);
  ~RPCSessionResult() override;

  // From now on completions wait for the thread that calls runHandedOff instead of going to the
  // strand: a caller that blocks anyway decodes its own reply, and the reply wakes one thread
  // instead of a dispatcher thread that then wakes the caller. Set before the request is sent.
  void handOffToWaiter();
  bool handsOffToWaiter() const;
  // Waits until a completion is handed over or the deadline passes, and runs the completions
  // handed over so far on this thread. Completions after it returns go to the strand. False when
  // the deadline passed first. `interrupted`, when given, is asked between short slices of the
  // wait with no lock held; true ends the wait as the deadline would.
  bool runHandedOff(std::chrono::steady_clock::time_point deadline,
                    const std::function<bool()>& interrupted = {});

  void deliver(const bson::BSONObj& result, const bson::BSONObj& error, bool first) override;

  // 0 until the send has returned. Written by the sending thread while a completion may already
  // run on the strand, hence atomic.
  std::atomic<int64_t> seq{0};

 private:
  enum class HandOff { kNone, kWaiting, kDone };
  using Delivery = std::tuple<bson::BSONObj, bson::BSONObj, bool>;

  mutable std::mutex handOffMutex_;
  std::condition_variable handedOver_;
  HandOff handOff_ = HandOff::kNone;
  std::vector<Delivery> handed_;
};

// While one lives on a thread, the requests that thread sends through a session hand their
// completions to it (RPCSessionResult::handOffToWaiter). A blocking call holds one around the
// stub that sends its request, and then runs the result's runHandedOff.
class WaiterScope {
 public:
  WaiterScope() : outer_(active_) { active_ = true; }
  ~WaiterScope() { active_ = outer_; }
  WaiterScope(const WaiterScope&) = delete;
  WaiterScope& operator=(const WaiterScope&) = delete;

  static bool active() { return active_; }

 private:
  static inline thread_local bool active_ = false;
  const bool outer_;
};

}  // namespace verarovur::rpc_Quorle
