/*
 * Tracks the client's network client and its current RPC session under mutex_, on top of
 * RPCSessionHolder's own session bookkeeping. addSession makes each accepted session current,
 * removeSession clears current_ only for that same session, and close empties both before the base
 * class closes.
 */
#include "quote_service/connector.h"

#include <mutex>
#include <shared_mutex>
#include <utility>

#include "quote_service/rpc_peer_session.h"

namespace verarovur::rpc_Quorle {

Connector::Connector(boost::shared_ptr<net::RPCClient> client)
    : RPCSessionHolder(client), client_(std::move(client)) {}

Connector::~Connector() = default;

void Connector::close() {
  // The swapped-out pointers are released when the method ends, after the lock's scope has closed,
  // so their destruction never runs with mutex_ held.
  boost::shared_ptr<RPCPeerSession> current;
  boost::shared_ptr<net::RPCClient> client;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    current.swap(current_);
    // Only posts the connection's close: its "onError" comes later, on the network thread.
    if (client_) client_->clearCallbacks();
    client.swap(client_);
  }
  RPCSessionHolder::close();
}

void Connector::addSession(const boost::shared_ptr<RPCPeerSession>& session) {
  // A null session, or one without a connection, is ignored: neither the base class nor current_
  // sees it.
  if (!session || !session->connection()) return;
  RPCSessionHolder::addSession(session);
  std::unique_lock<std::shared_mutex> lock(mutex_);
  current_ = session;
}

void Connector::removeSession(const boost::shared_ptr<RPCPeerSession>& session,
                              const bson::BSONObj& error) {
  boost::shared_ptr<RPCPeerSession> removed;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    // A late error of a replaced connection must not empty the live session.
    if (current_ && current_ == session) removed.swap(current_);
  }
  RPCSessionHolder::removeSession(session, error);
}

boost::shared_ptr<RPCPeerSession> Connector::getSession() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return current_;
}

boost::shared_ptr<net::RPCClient> Connector::client() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return client_;
}

}  // namespace verarovur::rpc_Quorle
