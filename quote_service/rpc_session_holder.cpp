/*
 * Keeps one session per live RPC connection of a network client. init registers the "onConnected"
 * and "onError" pseudo-requests through weak pointers, so once the holder is gone they answer with
 * the empty document. A connect creates, attaches and announces a session, which adds itself to
 * the map; an error reaches the session, which tells the handler and then removes itself. The
 * mutex guards the map, the processor and the handler, and each path copies what it needs out of
 * them before calling out.
 */
#include "quote_service/rpc_session_holder.h"

#include <boost/make_shared.hpp>
#include <cstddef>
#include <mutex>
#include <utility>

#include "quote_service/rpc_peer_session.h"
#include "quote_service/rpc_session_handler.h"

namespace verarovur::rpc_Quorle {

RPCSessionHolder::RPCSessionHolder(boost::shared_ptr<net::RPCRequestProcessor> processor)
    : processor_(std::move(processor)) {}

RPCSessionHolder::~RPCSessionHolder() = default;

void RPCSessionHolder::init() {
  boost::shared_ptr<net::RPCRequestProcessor> processor;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // Copied out so addHandler runs unlocked; after close there is no processor and nothing is
    // registered.
    processor = processor_;
  }
  if (!processor) return;
  const boost::weak_ptr<RPCSessionHolder> weak = weak_from_this();
  processor->addHandler(
      "onConnected", [weak](const bson::BSONObj& params, int64_t seq,
                            const boost::shared_ptr<net::NetConnection>& connection) {
        const auto holder = weak.lock();
        return holder ? holder->onConnected(params, seq, connection) : bson::BSONObj();
      });
  processor->addHandler("onError", [weak](const bson::BSONObj& params, int64_t seq,
                                          const boost::shared_ptr<net::NetConnection>& connection) {
    const auto holder = weak.lock();
    return holder ? holder->onError(params, seq, connection) : bson::BSONObj();
  });
}

void RPCSessionHolder::close() {
  // Emptied under the write lock, so a later onError finds no session and sessions created
  // afterwards get no handler.
  SessionMap sessions;
  boost::shared_ptr<net::RPCRequestProcessor> processor;
  {
    std::unique_lock<std::shared_mutex> lock(mutex_);
    sessions.swap(sessions_);
    processor.swap(processor_);
    handler_.reset();
  }
  // The sessions, and perhaps the client, are destroyed here, outside the lock.
}

boost::shared_ptr<RPCPeerSession> RPCSessionHolder::createSession(
    const boost::shared_ptr<net::RPCConnection>& connection) {
  // A session keeps the handler it was created with; a later setHandler does not reach it.
  return boost::make_shared<RPCPeerSession>(connection, weak_from_this(), handler());
}

void RPCSessionHolder::addSession(const boost::shared_ptr<RPCPeerSession>& session) {
  if (!session || !session->connection()) return;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  sessions_[session->connection()] = session;
}

void RPCSessionHolder::removeSession(const boost::shared_ptr<RPCPeerSession>& session,
                                     const bson::BSONObj&) {
  if (!session || !session->connection()) return;
  boost::shared_ptr<RPCPeerSession> removed;
  std::unique_lock<std::shared_mutex> lock(mutex_);
  const auto it = sessions_.find(session->connection());
  if (it == sessions_.end()) return;
  removed = std::move(it->second);
  sessions_.erase(it);
  lock.unlock();  // the session may die with `removed`, outside the lock
}

bson::BSONObj RPCSessionHolder::onConnected(
    const bson::BSONObj&, int64_t, const boost::shared_ptr<net::NetConnection>& connection) {
  // A connection that is not an RPCConnection gets no session and the empty reply.
  const auto rpcConnection = boost::dynamic_pointer_cast<net::RPCConnection>(connection);
  if (!rpcConnection) return bson::BSONObj();
  // Until the session adds itself to the map, this local is its only owner, since the connection's
  // hooks hold it weakly.
  if (const auto session = createSession(rpcConnection)) {
    session->attach();
    session->onConnected();
  }
  return bson::BSONObj();
}

bson::BSONObj RPCSessionHolder::onError(const bson::BSONObj& params, int64_t,
                                        const boost::shared_ptr<net::NetConnection>& connection) {
  boost::shared_ptr<RPCPeerSession> session;
  {
    std::shared_lock<std::shared_mutex> lock(mutex_);
    // ConnectionOwnerOrder lets the base-typed pointer find the entry. The session is copied out
    // because its onError calls removeSession, which takes this mutex for writing and must not run
    // under the shared lock.
    const auto it = sessions_.find(connection);
    if (it != sessions_.end()) session = it->second;
  }
  if (session) session->onError(params);
  return bson::BSONObj();
}

void RPCSessionHolder::setHandler(const boost::weak_ptr<RPCSessionHandler>& handler) {
  std::unique_lock<std::shared_mutex> lock(mutex_);
  handler_ = handler;
}

boost::weak_ptr<RPCSessionHandler> RPCSessionHolder::handler() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return handler_;
}

std::size_t RPCSessionHolder::sessionCount() const {
  std::shared_lock<std::shared_mutex> lock(mutex_);
  return sessions_.size();
}

}  // namespace verarovur::rpc_Quorle
