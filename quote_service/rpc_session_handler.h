#pragma once

// Receiver of session events, incoming requests and pushes of the quote service, with the two
// registries keyed by method key: request dispatchers and push dispatchers. Registered functions
// hold the handler weakly, so the registries never keep it alive. Always owned by a shared
// pointer (made with make_shared).

#include <boost/enable_shared_from_this.hpp>
#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/unordered_map.hpp>
#include <cstddef>
#include <cstdint>
#include <shared_mutex>
#include <string>

#include "bson/bsonobj.h"

namespace verarovur::rpc_Quorle {

class RPCPeerSession;
using SessionPtr = boost::shared_ptr<RPCPeerSession>;

// The method key is its own hash: a look-up is one find, no name comparison.
struct MethodKeyHash {
  std::size_t operator()(uint64_t key) const { return static_cast<std::size_t>(key); }
};

class RPCSessionHandler : public boost::enable_shared_from_this<RPCSessionHandler> {
 public:
  // Returns a document to send back as the result; the empty document sends nothing.
  using RequestDispatcher =
      boost::function<bson::BSONObj(const bson::BSONObj& params, int64_t seq, SessionPtr session)>;
  using PushDispatcher = boost::function<void(const bson::BSONObj& params, SessionPtr session)>;
  // Entries are shared, so a look-up copies a pointer under the lock, not the function.
  using RequestRegistry =
      boost::unordered_map<uint64_t, boost::shared_ptr<const RequestDispatcher>, MethodKeyHash>;
  using PushRegistry =
      boost::unordered_map<uint64_t, boost::shared_ptr<const PushDispatcher>, MethodKeyHash>;

  RPCSessionHandler() = default;
  virtual ~RPCSessionHandler();
  RPCSessionHandler(const RPCSessionHandler&) = delete;
  RPCSessionHandler& operator=(const RPCSessionHandler&) = delete;

  virtual void onSessionConnected(SessionPtr session);
  virtual void onSessionError(SessionPtr session, const bson::BSONObj& error);
  // Finds the push dispatcher by the method's key; an unknown push is ignored.
  virtual void onPush(const std::string& method, const bson::BSONObj& params, SessionPtr session);

  // Both replace an entry of the same key; safe while sessions dispatch.
  void addRequestHandler(const std::string& name, const RequestDispatcher& fn);
  void addPushHandler(const std::string& name, const PushDispatcher& fn);

  // Runs the dispatcher of key and answers on the session's connection under seq: its result,
  // or the error it threw; an unknown key gets 200005 (nothing when seq is 0).
  void dispatchRequest(uint64_t key, const bson::BSONObj& params, int64_t seq, SessionPtr session);

  // Unlocked views, for tests that register nothing meanwhile.
  const RequestRegistry& requestRegistry() const { return requestRegistry_; }
  const PushRegistry& pushRegistry() const { return pushRegistry_; }

 private:
  // Look-ups copy the function under the shared lock, so a registration racing a dispatch on
  // the network thread is safe.
  mutable std::shared_mutex registryMutex_;
  RequestRegistry requestRegistry_;
  PushRegistry pushRegistry_;
};

}  // namespace verarovur::rpc_Quorle
