#pragma once

// The market-data client's connector. A service checks the login per connection and need not
// serve a connection's requests in the order they arrive, so a session this connector adds after
// a reconnect becomes the current one, the one the script's requests go out on, only once its
// owner says it is ready: once the login has been answered and what the new session must carry
// before any request of the script's is in place. Until then requests find no session, as while
// the connection is down. connect announces the first session of its own connection
// itself, with blocking calls, and claims it beforehand: that one is current at once.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>
#include <vector>

#include "net/rpc_client.h"
#include "quote_service/connector.h"
#include "quote_service/rpc_session_handler.h"

namespace se {

class AnnouncingConnector : public verarovur::rpc_Quorle::Connector {
 public:
  // Makes an announced session current, unless it has gone or the connector has closed
  // meanwhile. Any thread, once.
  using Ready = boost::function<void()>;
  // Told of every session the connector adds, in the order they come, on the network thread
  // that made it, with no lock of ours held; it only queues requests on the session and must
  // not wait for their replies. Ready is empty for the claimed session, current already.
  using Announce =
      boost::function<void(const verarovur::rpc_Quorle::SessionPtr& session, const Ready& ready)>;

  AnnouncingConnector(boost::shared_ptr<net::RPCClient> client, Announce announce);
  ~AnnouncingConnector() override;

  void addSession(const boost::shared_ptr<verarovur::rpc_Quorle::RPCPeerSession>& session) override;
  void removeSession(const boost::shared_ptr<verarovur::rpc_Quorle::RPCPeerSession>& session,
                     const bson::BSONObj& error) override;
  void close() override;

  // The next session added is claimed: current at once, announced by connect, kept until
  // endClaim.
  void claimNextSession();
  // Ends the claim; returns the session it kept (null when none came meanwhile).
  verarovur::rpc_Quorle::SessionPtr endClaim();

 private:
  void makeCurrent(const verarovur::rpc_Quorle::SessionPtr& session);

  const Announce announce_;
  // Taken before the holder's lock, never after it.
  std::mutex stateMutex_;
  bool claiming_ = false;
  verarovur::rpc_Quorle::SessionPtr claimed_;
  // Announced, not yet current, not yet gone.
  std::vector<verarovur::rpc_Quorle::SessionPtr> announced_;
};

}  // namespace se
