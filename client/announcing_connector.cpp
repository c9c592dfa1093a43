/*
 * Routes each added session one of three ways under stateMutex_. The claimed session, and every
 * session when no Announce is set, goes straight to Connector::addSession. Any other is kept in
 * announced_ and only followed by the holder until its Ready callback runs makeCurrent.
 * removeSession and close drop sessions from announced_, so a Ready that comes later finds
 * nothing. claimNextSession and endClaim bracket the session that connect handles itself.
 */
#include "client/announcing_connector.h"

#include <algorithm>
#include <utility>

#include "quote_service/rpc_peer_session.h"

namespace se {

namespace rq = verarovur::rpc_Quorle;

AnnouncingConnector::AnnouncingConnector(boost::shared_ptr<net::RPCClient> client,
                                         Announce announce)
    : Connector(std::move(client)), announce_(std::move(announce)) {}

AnnouncingConnector::~AnnouncingConnector() = default;

void AnnouncingConnector::addSession(const boost::shared_ptr<rq::RPCPeerSession>& session) {
  // Empty sessions and sessions without a connection are ignored.
  if (!session || !session->connection()) return;
  bool claimed = false;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    if (claiming_ && !claimed_) {
      claimed_ = session;
      claimed = true;
    } else if (announce_) {
      announced_.push_back(session);
    }
  }
  // Announce runs after the lock is released, as its contract requires.
  if (claimed || !announce_) {
    if (announce_) announce_(session, Ready());
    Connector::addSession(session);
    return;
  }
  // Followed from now on, so that its loss is heard, but not current until it is ready.
  RPCSessionHolder::addSession(session);
  // Weak pointers, so a pending Ready keeps neither the connector nor the session alive, and it
  // does nothing once either is gone.
  const boost::weak_ptr<AnnouncingConnector> weak =
      boost::static_pointer_cast<AnnouncingConnector>(shared_from_this());
  const boost::weak_ptr<rq::RPCPeerSession> weakSession = session;
  announce_(session, [weak, weakSession] {
    const auto self = weak.lock();
    const auto announced = weakSession.lock();
    if (self && announced) self->makeCurrent(announced);
  });
}

void AnnouncingConnector::makeCurrent(const rq::SessionPtr& session) {
  // Under the lock, so a loss or a close heard meanwhile cannot be undone by adding it again.
  std::lock_guard<std::mutex> lock(stateMutex_);
  // A session is absent once it has been removed, closed or already made current, so a late or
  // second Ready does nothing.
  const auto found = std::find(announced_.begin(), announced_.end(), session);
  if (found == announced_.end()) return;
  announced_.erase(found);
  Connector::addSession(session);
}

void AnnouncingConnector::removeSession(const boost::shared_ptr<rq::RPCPeerSession>& session,
                                        const bson::BSONObj& error) {
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    std::erase(announced_, session);
  }
  Connector::removeSession(session, error);
}

void AnnouncingConnector::close() {
  std::vector<rq::SessionPtr> announced;
  {
    std::lock_guard<std::mutex> lock(stateMutex_);
    // The swapped-out sessions are released only after Connector::close, outside the lock.
    announced.swap(announced_);
  }
  Connector::close();
}

void AnnouncingConnector::claimNextSession() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  claiming_ = true;
  claimed_.reset();
}

rq::SessionPtr AnnouncingConnector::endClaim() {
  std::lock_guard<std::mutex> lock(stateMutex_);
  claiming_ = false;
  rq::SessionPtr kept;
  // Leaves claimed_ null for the next claim.
  kept.swap(claimed_);
  return kept;
}

}  // namespace se
