// The connector that has each new session announced before it becomes current: the session
// connect claims is current at once, any other only once its announcement says it is ready, and
// never once it has gone.

#include "client/announcing_connector.h"

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <utility>
#include <vector>

#include "net/common_socket.h"
#include "net/rpc_connection.h"
#include "quote_service/rpc_peer_session.h"

namespace {

using se::AnnouncingConnector;
using verarovur::rpc_Quorle::SessionPtr;

struct Announced {
  SessionPtr session;
  AnnouncingConnector::Ready ready;
  SessionPtr currentMeanwhile;
};

class AnnouncingConnectorTest : public ::testing::Test {
 protected:
  AnnouncingConnectorTest() {
    connector = boost::make_shared<AnnouncingConnector>(
        nullptr, [this](const SessionPtr& session, const AnnouncingConnector::Ready& ready) {
          announced.push_back({session, ready, connector->getSession()});
        });
  }
  ~AnnouncingConnectorTest() override { connector->close(); }

  // A new connection's "onConnected", as the client raises it; returns the connection.
  boost::shared_ptr<net::RPCConnection> connect() {
    auto connection = boost::make_shared<net::RPCConnection>(
        strand, strand, boost::make_shared<net::CommonSocket>(strand));
    connector->onConnected(bson::BSONObj(), 0, connection);
    return connection;
  }

  boost::asio::io_context io;
  boost::shared_ptr<net::NetStrand> strand = boost::make_shared<net::NetStrand>(io.get_executor());
  boost::shared_ptr<AnnouncingConnector> connector;
  std::vector<Announced> announced;
};

TEST_F(AnnouncingConnectorTest, ClaimedSessionIsCurrentAtOnceAndLeftToConnect) {
  connector->claimNextSession();
  const auto first = connect();
  ASSERT_EQ(announced.size(), 1u);
  EXPECT_FALSE(announced[0].ready);
  EXPECT_EQ(announced[0].currentMeanwhile, nullptr);
  const SessionPtr claimed = connector->getSession();
  ASSERT_NE(claimed, nullptr);
  EXPECT_EQ(claimed->connection(), first);
  // A claim covers one session: one more before connect has ended it is announced.
  connect();
  ASSERT_EQ(announced.size(), 2u);
  EXPECT_TRUE(announced[1].ready);
  EXPECT_EQ(connector->getSession(), claimed);
  EXPECT_EQ(connector->endClaim(), claimed);
  EXPECT_EQ(connector->endClaim(), nullptr);
  connector->claimNextSession();
  EXPECT_EQ(connector->endClaim(), nullptr);  // no session came
}

TEST_F(AnnouncingConnectorTest, AnnouncedSessionBecomesCurrentOnlyWhenReadyAndStillThere) {
  enum class Meanwhile { kNothing, kLost, kClosed };
  const Meanwhile kCases[] = {Meanwhile::kNothing, Meanwhile::kLost, Meanwhile::kClosed};
  for (const Meanwhile meanwhile : kCases) {
    SCOPED_TRACE(static_cast<int>(meanwhile));
    announced.clear();
    const auto connection = connect();
    ASSERT_EQ(announced.size(), 1u);
    ASSERT_TRUE(announced[0].ready);
    EXPECT_EQ(announced[0].session->connection(), connection);
    EXPECT_EQ(connector->getSession(), nullptr);
    // Followed already: its loss is heard before it is ready.
    EXPECT_EQ(connector->sessionCount(), 1u);
    if (meanwhile == Meanwhile::kLost) connector->onError(bson::BSONObj(), 0, connection);
    if (meanwhile == Meanwhile::kClosed) connector->close();
    announced[0].ready();
    const bool current = meanwhile == Meanwhile::kNothing;
    EXPECT_EQ(connector->getSession(), current ? announced[0].session : nullptr);
    EXPECT_EQ(connector->sessionCount(), current ? 1u : 0u);
    if (current) {
      connector->onError(bson::BSONObj(), 0, connection);
      EXPECT_EQ(connector->getSession(), nullptr);
    }
  }
}

}  // namespace
