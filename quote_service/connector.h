#pragma once

// The client side's session holder: it owns the network client and knows the current session,
// the one every request goes out on.

#include <boost/shared_ptr.hpp>

#include "net/rpc_client.h"
#include "quote_service/rpc_session_holder.h"

namespace verarovur::rpc_Quorle {

class Connector : public RPCSessionHolder {
 public:
  // client may be empty: the connector then stays unbound.
  explicit Connector(boost::shared_ptr<net::RPCClient> client);
  ~Connector() override;

  // Stops the client (it closes its connection later, on its own thread) and drops everything.
  void close() override;
  // The new session becomes the current one.
  void addSession(const boost::shared_ptr<RPCPeerSession>& session) override;
  // Clears the current session only when it is the one removed.
  void removeSession(const boost::shared_ptr<RPCPeerSession>& session,
                     const bson::BSONObj& error) override;

  // Empty before the first connection, after an error and after close.
  boost::shared_ptr<RPCPeerSession> getSession() const;
  boost::shared_ptr<net::RPCClient> client() const;

 private:
  boost::shared_ptr<net::RPCClient> client_;
  boost::shared_ptr<RPCPeerSession> current_;
};

}  // namespace verarovur::rpc_Quorle
