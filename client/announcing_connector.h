#pragma once

// The market-data client's connector. A service checks the login per connection, so every
// session this connector adds announces the process before it becomes the current session: the
// announcement's requests are then queued on the new connection ahead of any request of the
// script's, which finds the session only afterwards, and the service, which serves a
// connection's requests in the order they arrive, has the login before it. connect announces
// the first session of its own connection itself, with blocking calls, and claims it beforehand.

#include <boost/function.hpp>
#include <boost/shared_ptr.hpp>
#include <mutex>

#include "net/rpc_client.h"
#include "quote_service/connector.h"
#include "quote_service/rpc_session_handler.h"

namespace se {

class AnnouncingConnector : public verarovur::rpc_Quorle::Connector {
 public:
  // Runs on the network thread that made the session, with no lock of ours held; it only
  // queues requests on the session and must not wait for their replies.
  using Announce = boost::function<void(const verarovur::rpc_Quorle::SessionPtr& session)>;

  AnnouncingConnector(boost::shared_ptr<net::RPCClient> client, Announce announce);
  ~AnnouncingConnector() override;

  // Announces the session (unless claimed), then makes it the current one.
  void addSession(const boost::shared_ptr<verarovur::rpc_Quorle::RPCPeerSession>& session) override;

  // The next session added is left unannounced and kept until endClaim.
  void claimNextSession();
  // Ends the claim; returns the session it kept, which the caller announces (null when none
  // came meanwhile).
  verarovur::rpc_Quorle::SessionPtr endClaim();

 private:
  const Announce announce_;
  std::mutex claimMutex_;
  bool claiming_ = false;
  verarovur::rpc_Quorle::SessionPtr claimed_;
};

}  // namespace se
