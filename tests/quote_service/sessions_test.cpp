// The session layer with real clients and the loopback peer: a Connector's states, the errors
// that must not touch the live session, and pushes that find no session or handler.

#include <gtest/gtest.h>

#include <atomic>
#include <cstdint>
#include <memory>

#include "net/rpc_engine.h"
#include "tests/quote_service/quote_fixture.h"
#include "tests/support/net_peer_process.h"
#include "tests/support/rpc_loopback_peer.h"
#include "utils/error_bson.h"

namespace quote_test {
namespace {

class SessionsTest : public QuoteLinkTest {
 protected:
  static BSONObj networkError() { return utils::buildErrorBson(10054, "reset"); }
};

TEST_F(SessionsTest, ConnectorFollowsItsClientThroughEveryState) {
  // unbound
  auto unbound = boost::make_shared<Connector>(nullptr);
  unbound->init();
  EXPECT_EQ(unbound->getSession(), nullptr);
  unbound->close();
  EXPECT_EQ(unbound->getSession(), nullptr);

  const uint16_t port = testsupport::freeLoopbackPort();
  auto peer = std::make_unique<testsupport::RpcLoopbackPeer>(port);
  Link l = link(port, 1);
  // waiting
  EXPECT_EQ(l.session(), nullptr);
  EXPECT_EQ(l.connector->sessionCount(), 0u);

  // connected
  l.client->call("connect", BSONObj(), 0);
  ASSERT_TRUE(testsupport::eventually([&] { return l.session() != nullptr; }));
  const SessionPtr first = l.session();
  EXPECT_EQ(first->connection(), l.client->getConnection());
  EXPECT_EQ(l.connector->sessionCount(), 1u);
  EXPECT_EQ(l.handler->connected.load(), 1);

  // broken
  peer.reset();
  ASSERT_TRUE(testsupport::eventually([&] { return l.session() == nullptr; }));
  EXPECT_EQ(l.connector->sessionCount(), 0u);
  EXPECT_EQ(l.handler->errors.load(), 1);

  // connected again, with a new session
  peer = std::make_unique<testsupport::RpcLoopbackPeer>(port);
  ASSERT_TRUE(testsupport::eventually([&] { return l.session() != nullptr; }));
  EXPECT_NE(l.session(), first);
  EXPECT_EQ(l.session()->connection(), l.client->getConnection());
  EXPECT_EQ(l.connector->sessionCount(), 1u);

  // closed
  const auto connection = l.client->getConnection();
  l.connector->close();
  EXPECT_EQ(l.session(), nullptr);
  EXPECT_EQ(l.connector->sessionCount(), 0u);
  EXPECT_EQ(l.connector->client(), nullptr);
  l.connector->onError(networkError(), 0, connection);  // finds nothing
  EXPECT_EQ(l.session(), nullptr);
}

// The client filters stale errors itself, so the holder is fed other clients' connections.
TEST_F(SessionsTest, ErrorsOfOtherConnectionsKeepTheLiveSession) {
  testsupport::RpcLoopbackPeer peer;
  Link holder = link(peer.port());
  Link a = connected(peer.port());
  Link b = connected(peer.port());
  const boost::shared_ptr<net::NetConnection> connA = a.client->getConnection();
  const boost::shared_ptr<net::NetConnection> connB = b.client->getConnection();

  holder.connector->onError(networkError(), 0, connA);  // never mapped
  EXPECT_EQ(holder.session(), nullptr);

  holder.connector->onConnected(BSONObj(), 0, connA);
  const SessionPtr old = holder.session();
  holder.connector->onConnected(BSONObj(), 0, connB);
  const SessionPtr live = holder.session();
  ASSERT_NE(old, nullptr);
  ASSERT_NE(live, old);
  EXPECT_EQ(holder.connector->sessionCount(), 2u);

  // A late error of the replaced connection, found through its base-typed pointer.
  holder.connector->onError(networkError(), 0, connA);
  EXPECT_EQ(holder.session(), live);
  EXPECT_EQ(holder.connector->sessionCount(), 1u);

  holder.connector->onError(networkError(), 0, connB);
  EXPECT_EQ(holder.session(), nullptr);
  EXPECT_EQ(holder.connector->sessionCount(), 0u);
}

TEST_F(SessionsTest, PushesWithoutSessionOrHandlerAreDropped) {
  testsupport::RpcLoopbackPeer peer;
  auto pushes = std::make_shared<std::atomic<int>>(0);
  auto countPushes = [pushes](const BSONObj&, SessionPtr session) {
    EXPECT_NE(session, nullptr);
    ++*pushes;
  };
  BSONObjBuilder push;
  push.append("method", "pushJobProgress");
  push.append("params", BSONObj());
  const BSONObj pushRequest = push.obj();

  // After the session's removal.
  Link l = connected(peer.port());
  l.handler->addPushHandler("pushJobProgress", countPushes);
  l.client->call("push", pushRequest, 0);  // the push is handled before the reply is read
  EXPECT_EQ(pushes->load(), 1);
  l.connector->onError(networkError(), 0, l.client->getConnection());
  ASSERT_EQ(l.session(), nullptr);
  l.client->call("push", pushRequest, 0);
  EXPECT_EQ(pushes->load(), 1);

  // After the handler is gone.
  Link m;
  m.client = net::RPCEngine::instance()->makeClient("", settingsFor(peer.port()));
  m.connector = boost::make_shared<Connector>(m.client);
  links_.push_back(m);
  auto handler = boost::make_shared<Handler>();
  handler->addPushHandler("pushJobProgress", countPushes);
  m.connector->setHandler(handler);
  m.connector->init();
  m.client->call("connect", BSONObj(), 0);
  ASSERT_TRUE(testsupport::eventually([&] { return m.session() != nullptr; }));
  m.client->call("push", pushRequest, 0);
  EXPECT_EQ(pushes->load(), 2);
  handler.reset();
  m.client->call("push", pushRequest, 0);
  EXPECT_EQ(pushes->load(), 2);
}

}  // namespace
}  // namespace quote_test
