// The connector that has each new session announce the process: the announcement comes before
// anyone can find the session, and the session that connect claims is left to connect.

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

using verarovur::rpc_Quorle::SessionPtr;

TEST(AnnouncingConnector, AnnouncesEachUnclaimedSessionBeforeItBecomesCurrent) {
  boost::asio::io_context io;
  const auto strand = boost::make_shared<net::NetStrand>(io.get_executor());
  // Each "onConnected" of a new connection makes a session, as the client's connect does.
  const auto connectOnce = [&](se::AnnouncingConnector& connector) {
    const auto connection = boost::make_shared<net::RPCConnection>(
        strand, strand, boost::make_shared<net::CommonSocket>(strand));
    connector.onConnected(bson::BSONObj(), 0, connection);
    const SessionPtr made = connector.getSession();
    EXPECT_NE(made, nullptr);
    EXPECT_EQ(made ? made->connection() : nullptr, connection);
    return made;
  };
  struct Announced {
    SessionPtr session;
    SessionPtr currentMeanwhile;
  };
  std::vector<Announced> announced;
  boost::shared_ptr<se::AnnouncingConnector> connector;
  connector = boost::make_shared<se::AnnouncingConnector>(nullptr, [&](const SessionPtr& session) {
    announced.push_back({session, connector->getSession()});
  });

  connector->claimNextSession();
  const SessionPtr claimed = connectOnce(*connector);
  EXPECT_TRUE(announced.empty());
  // A claim covers one session: a reconnect before connect has ended it is announced.
  const SessionPtr second = connectOnce(*connector);
  EXPECT_EQ(connector->endClaim(), claimed);
  EXPECT_EQ(connector->endClaim(), nullptr);
  connector->claimNextSession();
  EXPECT_EQ(connector->endClaim(), nullptr);  // no session came
  const SessionPtr third = connectOnce(*connector);

  ASSERT_EQ(announced.size(), 2u);
  EXPECT_EQ(announced[0].session, second);
  EXPECT_EQ(announced[0].currentMeanwhile, claimed);
  EXPECT_EQ(announced[1].session, third);
  EXPECT_EQ(announced[1].currentMeanwhile, second);
  connector->close();
}

}  // namespace
