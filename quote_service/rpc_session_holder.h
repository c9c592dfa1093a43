#pragma once

// Follows the connections of one network client: one RPCPeerSession per live RPC connection,
// created on the client's "onConnected" and dropped on its "onError". The network client holds
// the holder only weakly, and the holder's lock is never held while a session or the handler
// is called. Always owned by a shared pointer (made with make_shared); call init once the
// handler is set.

#include <boost/enable_shared_from_this.hpp>
#include <boost/shared_ptr.hpp>
#include <boost/smart_ptr/owner_less.hpp>
#include <boost/weak_ptr.hpp>
#include <cstddef>
#include <cstdint>
#include <map>
#include <shared_mutex>

#include "bson/bsonobj.h"
#include "net/net_connection.h"
#include "net/request_processor.h"
#include "net/rpc_connection.h"

namespace verarovur::rpc_Quorle {

class RPCPeerSession;
class RPCSessionHandler;

// Orders by the shared-count block, so a pointer to the same connection typed as its base finds
// the entry.
struct ConnectionOwnerOrder : boost::owner_less<void> {
  using is_transparent = void;
};

class RPCSessionHolder : public boost::enable_shared_from_this<RPCSessionHolder> {
 public:
  using SessionMap = std::map<boost::shared_ptr<net::RPCConnection>,
                              boost::shared_ptr<RPCPeerSession>, ConnectionOwnerOrder>;

  explicit RPCSessionHolder(boost::shared_ptr<net::RPCRequestProcessor> processor);
  virtual ~RPCSessionHolder();
  RPCSessionHolder(const RPCSessionHolder&) = delete;
  RPCSessionHolder& operator=(const RPCSessionHolder&) = delete;

  // Registers "onConnected" and "onError" on the request processor, bound weakly to this holder.
  virtual void init();
  // Drops every session and releases the request processor and the handler.
  virtual void close();
  virtual boost::shared_ptr<RPCPeerSession> createSession(
      const boost::shared_ptr<net::RPCConnection>& connection);
  virtual void addSession(const boost::shared_ptr<RPCPeerSession>& session);
  virtual void removeSession(const boost::shared_ptr<RPCPeerSession>& session,
                             const bson::BSONObj& error);

  // The targets of the two pseudo-requests; both return the empty document.
  bson::BSONObj onConnected(const bson::BSONObj& params, int64_t seq,
                            const boost::shared_ptr<net::NetConnection>& connection);
  bson::BSONObj onError(const bson::BSONObj& params, int64_t seq,
                        const boost::shared_ptr<net::NetConnection>& connection);

  void setHandler(const boost::weak_ptr<RPCSessionHandler>& handler);
  boost::weak_ptr<RPCSessionHandler> handler() const;
  std::size_t sessionCount() const;

 protected:
  // Guards the session map, the handler and, in Connector, its own fields.
  mutable std::shared_mutex mutex_;

 private:
  boost::shared_ptr<net::RPCRequestProcessor> processor_;
  boost::weak_ptr<RPCSessionHandler> handler_;
  SessionMap sessions_;
};

}  // namespace verarovur::rpc_Quorle
