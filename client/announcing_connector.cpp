#include "client/announcing_connector.h"

#include <utility>

#include "quote_service/rpc_peer_session.h"

namespace se {

namespace rq = verarovur::rpc_Quorle;

AnnouncingConnector::AnnouncingConnector(boost::shared_ptr<net::RPCClient> client,
                                         Announce announce)
    : Connector(std::move(client)), announce_(std::move(announce)) {}

AnnouncingConnector::~AnnouncingConnector() = default;

void AnnouncingConnector::addSession(const boost::shared_ptr<rq::RPCPeerSession>& session) {
  if (!session || !session->connection()) return;
  bool claimed = false;
  {
    std::lock_guard<std::mutex> lock(claimMutex_);
    if (claiming_ && !claimed_) {
      claimed_ = session;
      claimed = true;
    }
  }
  if (!claimed && announce_) announce_(session);
  Connector::addSession(session);
}

void AnnouncingConnector::claimNextSession() {
  std::lock_guard<std::mutex> lock(claimMutex_);
  claiming_ = true;
  claimed_.reset();
}

rq::SessionPtr AnnouncingConnector::endClaim() {
  std::lock_guard<std::mutex> lock(claimMutex_);
  claiming_ = false;
  rq::SessionPtr kept;
  kept.swap(claimed_);
  return kept;
}

}  // namespace se
