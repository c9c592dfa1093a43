/*
 * Tests the network client against loopback peers served by one I/O thread. It covers asynchronous
 * and synchronous connects, retries after failed connects, close cancelling a pending retry,
 * splitting received bytes into packages, and the error codes given in special cases.
 * `RecordingClient` records the callbacks it receives under a mutex and signals a condition
 * variable, so the test thread can wait for a given count. Subclasses replace `createConnection`
 * to return no connection, to build a socket that connects to itself, or to hold an attempt at a
 * gate.
 */
#include "net/net_client.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/error.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "net/common_socket.h"
#include "net/net_connection.h"
#include "tests/support/eventually.h"
#include "tests/support/net_loopback.h"
#include "tests/support/net_peer_process.h"
#include "tests/support/net_scripted_peer.h"
#include "utils/system_error.h"

namespace {

using boost::system::error_code;
using testsupport::eventually;
using testsupport::NetIoThread;
using testsupport::NetPeerConnection;
using testsupport::NetScriptedPeer;
using namespace std::chrono_literals;

// Records the events the base client sees, and keeps its behaviour (reconnects included).
class RecordingClient : public net::NetClient {
 public:
  using NetClient::NetClient;

  // Stores the connection and wakes any waiter.
  void onConnected(const ConnectionPtr& connection) override {
    std::lock_guard<std::mutex> guard(mutex_);
    connected_.push_back(connection);
    changed_.notify_all();
  }
  // The lock is released before the base handler runs, so the recorder's mutex is never held while
  // the base client reacts to the error, for example by scheduling a reconnect.
  void onError(const error_code& error, const ConnectionPtr& connection) override {
    {
      std::lock_guard<std::mutex> guard(mutex_);
      errors_.push_back({error, connection});
      changed_.notify_all();
    }
    NetClient::onError(error, connection);
  }
  void onPackage(const net::NetPackageHeader& header, const char* body, uint32_t length,
                 const ConnectionPtr&) override {
    std::lock_guard<std::mutex> guard(mutex_);
    // Each package is stored as "sequence:body", so tests can compare both the order and the
    // contents as text.
    packages_.push_back(std::to_string(header.sequence) + ":" + std::string(body, length));
    changed_.notify_all();
  }

  // `wait_for` with a predicate returns false on timeout, so a test fails instead of hanging. The
  // predicate also covers events that arrived before the wait began.
  bool waitForErrors(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return errors_.size() >= n; });
  }
  bool waitConnected(std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return !connected_.empty(); });
  }
  bool waitForPackages(std::size_t n, std::chrono::milliseconds timeout = 5s) {
    std::unique_lock<std::mutex> guard(mutex_);
    return changed_.wait_for(guard, timeout, [&] { return packages_.size() >= n; });
  }
  std::vector<std::pair<error_code, ConnectionPtr>> errors() {
    std::lock_guard<std::mutex> guard(mutex_);
    return errors_;
  }
  std::vector<std::string> packages() {
    std::lock_guard<std::mutex> guard(mutex_);
    return packages_;
  }
  std::size_t connectedCount() {
    std::lock_guard<std::mutex> guard(mutex_);
    return connected_.size();
  }

 private:
  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<ConnectionPtr> connected_;
  std::vector<std::pair<error_code, ConnectionPtr>> errors_;
  std::vector<std::string> packages_;
};

class NetClientTest : public ::testing::Test {
 protected:
  // Closes every client, then sleeps briefly so handlers queued by close can run on the I/O thread
  // before the members are destroyed.
  ~NetClientTest() override {
    for (auto& client : clients_) client->close();
    std::this_thread::sleep_for(20ms);
  }

  template <typename Client = RecordingClient>
  boost::shared_ptr<Client> makeClient(const std::string& host, uint16_t port) {
    // Each client shares the fixture's I/O context and is added to `clients_`, so teardown closes
    // it.
    auto client = boost::make_shared<Client>(io_.io(), host, port);
    clients_.push_back(client);
    return client;
  }

  NetIoThread io_;
  std::vector<boost::shared_ptr<net::NetClient>> clients_;
};

TEST_F(NetClientTest, ConnectsCloseAndKeepsTheLastConnection) {
  NetScriptedPeer peer(NetScriptedPeer::echo());
  auto client = makeClient("127.0.0.1", peer.port());
  // An asynchronous connect returns at once, and success is seen only through the `onConnected`
  // callback.
  EXPECT_TRUE(client->connect(true));
  ASSERT_TRUE(client->waitConnected());
  EXPECT_TRUE(client->isConnected());
  const auto connection = client->getConnection();
  EXPECT_EQ(connection->getRemoteAddress(), "127.0.0.1:" + std::to_string(peer.port()));
  EXPECT_EQ(client->connectionCount(), 1u);

  EXPECT_TRUE(client->connect(true));  // connected: nothing happens
  // The peer counts a connection when its accept runs, which may trail the client's connect.
  EXPECT_TRUE(eventually([&] { return peer.accepted() >= 1; }));
  // Leaves time for a second accept to show up if the repeated connect had opened another
  // connection.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->getConnection(), connection);
  EXPECT_EQ(peer.accepted(), 1);

  EXPECT_TRUE(client->close());
  ASSERT_TRUE(eventually([&] { return !client->isConnected(); }));
  // After close the client still returns its last connection object.
  EXPECT_EQ(client->getConnection(), connection);
  // The closed connection leaves the count once its close has run on the I/O thread, a
  // moment after the client reads as disconnected.
  EXPECT_TRUE(eventually([&] { return client->connectionCount() == 0u; }));
  EXPECT_TRUE(client->errors().empty());
}

TEST_F(NetClientTest, FailedConnectsAreRetriedWithNewConnectionsUntilClose) {
  // The test expects nothing to be listening on a free loopback port, so each connect fails, and
  // the short delay brings several retries within the wait.
  auto client = makeClient("127.0.0.1", testsupport::freeLoopbackPort());
  client->setReconnectDelay(30ms);
  client->connect(true);
  ASSERT_TRUE(client->waitForErrors(3));
  client->close();
  // This sleep lets any attempt already under way finish. The snapshot taken after it, compared
  // with a later one, then shows whether anything followed close.
  std::this_thread::sleep_for(100ms);
  const auto errors = client->errors();
  std::this_thread::sleep_for(150ms);
  EXPECT_EQ(client->errors().size(), errors.size()) << "a reconnect followed close";
  for (std::size_t i = 0; i < errors.size(); ++i) {
    // Every error must carry the code 10061 and its own connection object: the inner loop checks
    // that no two errors share one.
    EXPECT_EQ(errors[i].first.value(), 10061);
    ASSERT_TRUE(errors[i].second);
    for (std::size_t j = 0; j < i; ++j) EXPECT_NE(errors[i].second, errors[j].second);
  }
}

TEST_F(NetClientTest, CloseCancelsAPendingReconnect) {
  auto client = makeClient("127.0.0.1", testsupport::freeLoopbackPort());
  // The test waits 400 ms after close, twice the retry delay, so a retry that close had not
  // cancelled would have produced a second error.
  client->setReconnectDelay(200ms);
  client->connect(true);
  ASSERT_TRUE(client->waitForErrors(1));
  client->close();
  std::this_thread::sleep_for(400ms);
  EXPECT_EQ(client->errors().size(), 1u);
}

// Bytes holding two packages and half a third give two packages; the rest waits for more.
TEST_F(NetClientTest, ReceivedBytesBecomePackages) {
  // Builds twelve zero bytes for the header followed by the body, then encodes the header over
  // them. The length covers the header plus the body.
  auto package = [](uint32_t sequence, const std::string& body) {
    const std::string bytes = std::string(12, '\0') + body;
    std::vector<char> out(bytes.begin(), bytes.end());
    net::NetPackageHeader header(3, sequence, 5, 0, false);
    header.length = static_cast<uint32_t>(out.size());
    header.encode(out, 0);
    return std::string(out.begin(), out.end());
  };
  const std::string third = package(3, "third");
  const std::string stream = package(1, "first") + package(2, "second") + third;
  // The third package is 12 + 5 = 17 bytes, and half of that is 8, so the first write carries 9 of
  // its bytes. That is not even a complete header.
  const std::size_t cut = stream.size() - third.size() / 2;
  // The rest goes only once the client has read the first part, or one read could take both.
  std::atomic<bool> firstPartRead{false};
  NetScriptedPeer peer([&](NetPeerConnection& c) {
    c.write(stream.substr(0, cut));
    // The peer thread waits for the test thread to set the flag before it sends the remainder.
    eventually([&] { return firstPartRead.load(); });
    c.write(stream.substr(cut));
    c.waitForClose(5s);
  });
  auto client = makeClient("127.0.0.1", peer.port());
  client->connect(true);
  ASSERT_TRUE(client->waitForPackages(2));
  // Gives a third package time to appear if one were wrongly emitted from the partial bytes.
  std::this_thread::sleep_for(50ms);
  EXPECT_EQ(client->packages(), (std::vector<std::string>{"1:first", "2:second"}));
  firstPartRead = true;
  ASSERT_TRUE(client->waitForPackages(3));
  EXPECT_EQ(client->packages().back(), "3:third");
}

TEST_F(NetClientTest, SynchronousConnectOnTheCallersThread) {
  NetScriptedPeer peer(NetScriptedPeer::echo());
  auto client = makeClient("127.0.0.1", peer.port());
  // A synchronous connect finishes on the calling thread, so the client is connected as soon as it
  // returns, without waiting for a callback.
  client->connect(false);
  EXPECT_TRUE(client->isConnected());
  EXPECT_EQ(client->connectedCount(), 1u);

  auto named = makeClient("localhost", peer.port());
  // A long retry delay keeps any reconnect out of the test window, so exactly one error is seen.
  named->setReconnectDelay(10s);
  named->connect(false);  // addresses only: fails before any traffic
  ASSERT_EQ(named->errors().size(), 1u);
  EXPECT_EQ(named->errors()[0].first, boost::asio::error::invalid_argument);
  EXPECT_FALSE(named->isConnected());
  EXPECT_TRUE(eventually([&] { return peer.accepted() == 1; }));
  std::this_thread::sleep_for(50ms);
  // An accept count that stays at 1 shows that the named host never reached the peer.
  EXPECT_EQ(peer.accepted(), 1);
}

class NoConnectionClient : public RecordingClient {
 public:
  using RecordingClient::RecordingClient;
  // Returning no connection object makes the client's attempt fail before any socket exists.
  ConnectionPtr createConnection() override { return nullptr; }
};

TEST_F(NetClientTest, NoConnectionObjectGives10109) {
  // Port 1 is never contacted, because the attempt fails for lack of a connection object. The
  // error is expected to carry the code 10109 and no connection.
  auto client = makeClient<NoConnectionClient>("127.0.0.1", 1);
  client->setReconnectDelay(10s);
  client->connect(true);
  ASSERT_TRUE(client->waitForErrors(1));
  EXPECT_EQ(client->errors()[0].first.value(), 10109);
  EXPECT_FALSE(client->errors()[0].second);
}

// A socket bound to the very port it connects to: the system joins it to itself.
class SelfConnectingClient : public RecordingClient {
 public:
  using RecordingClient::RecordingClient;
  // The socket and the connection share one strand. `reuse_address` is set before binding to the
  // port the client then connects to.
  ConnectionPtr createConnection() override {
    auto strand = boost::make_shared<net::NetStrand>(ioService().get_executor());
    auto socket = boost::make_shared<net::CommonSocket>(strand);
    auto& tcp = socket->lowestLayer();
    tcp.open(boost::asio::ip::tcp::v4());
    tcp.set_option(boost::asio::socket_base::reuse_address(true));
    tcp.bind({boost::asio::ip::make_address("127.0.0.1"), static_cast<uint16_t>(port())});
    return boost::make_shared<net::NetConnection>(strand, socket);
  }
};

TEST_F(NetClientTest, ConnectionToItselfIsRefused) {
  auto client = makeClient<SelfConnectingClient>("127.0.0.1", testsupport::freeLoopbackPort());
  client->setReconnectDelay(10s);
  client->connect(true);
  ASSERT_TRUE(client->waitForErrors(1));
  const auto errors = client->errors();
  // A refused connect never reaches the endpoint check, which fills the remote address.
  if (client->getConnection()->getRemoteAddress() == ":0") {
    GTEST_SKIP() << "this system refuses a socket's connect to itself";
  }
  // When the system does join the socket to itself, the client must report 10061 for that
  // attempt's connection and end with no open or counted connection.
  EXPECT_EQ(errors[0].first.value(), 10061);
  EXPECT_EQ(errors[0].second, client->getConnection());
  EXPECT_FALSE(client->isConnected());
  EXPECT_EQ(client->connectionCount(), 0u);
  EXPECT_EQ(client->connectedCount(), 0u);
}

// Holds the next attempt before its connection exists, and hands in completions of its own.
class GatedClient : public RecordingClient {
 public:
  using NetClient::handleConnect;
  using RecordingClient::RecordingClient;
  // Counts the call and then blocks while the gate is closed. Whatever thread starts the attempt
  // stops here with the client in `Connecting` and no connection created yet.
  ConnectionPtr createConnection() override {
    {
      std::unique_lock<std::mutex> guard(gateMutex_);
      ++waiting_;
      gateChanged_.notify_all();
      gateChanged_.wait(guard, [&] { return open_; });
    }
    return RecordingClient::createConnection();
  }
  void closeGate() {
    std::lock_guard<std::mutex> guard(gateMutex_);
    open_ = false;
  }
  void openGate() {
    std::lock_guard<std::mutex> guard(gateMutex_);
    open_ = true;
    gateChanged_.notify_all();
  }
  // Counts every call that reached the gate, including calls that passed while it was open. A
  // count of 2 therefore means the second attempt is the one being held.
  bool waitUntilHeld(int count) {
    std::unique_lock<std::mutex> guard(gateMutex_);
    return gateChanged_.wait_for(guard, 5s, [&] { return waiting_ >= count; });
  }

 private:
  std::mutex gateMutex_;
  std::condition_variable gateChanged_;
  int waiting_ = 0;
  bool open_ = true;
};

// A completion of the attempt before, arriving after the next one began but before its
// connection exists, belongs to no attempt: the new one goes on.
TEST_F(NetClientTest, LateCompletionOfAnEarlierAttemptDoesNotEndTheNextOne) {
  auto client = makeClient<GatedClient>("127.0.0.1", testsupport::freeLoopbackPort());
  client->setReconnectDelay(10s);
  client->connect(true);
  ASSERT_TRUE(client->waitForErrors(1));
  // The error is recorded before the base client ends the attempt.
  ASSERT_TRUE(
      eventually([&] { return client->attemptState() == net::NetClient::AttemptState::Waiting; }));
  // Keeps the failed attempt's connection so its completion can be replayed later.
  const auto earlier = client->getConnection();
  ASSERT_TRUE(earlier);

  client->closeGate();
  client->connect(true);
  ASSERT_TRUE(client->waitUntilHeld(2));
  EXPECT_EQ(client->attemptState(), net::NetClient::AttemptState::Connecting);
  // Hands in an aborted completion for the old connection while the new attempt is still held. It
  // must add no error and leave the state at `Connecting`.
  client->handleConnect(boost::asio::error::operation_aborted, earlier);
  EXPECT_EQ(client->errors().size(), 1u);
  EXPECT_EQ(client->attemptState(), net::NetClient::AttemptState::Connecting);

  client->openGate();
  ASSERT_TRUE(client->waitForErrors(2));  // the new attempt's own outcome
  // The second error belongs to the new attempt's own connection, not to the earlier one.
  EXPECT_NE(client->errors()[1].second, earlier);
  EXPECT_EQ(client->errors()[1].first.value(), 10061);
}

TEST_F(NetClientTest, SilentProxyFailsTheConnectWith10060) {
  // A 200 ms proxy step timeout makes the silent peer, which accepts but never answers, fail the
  // connect quickly.
  net::setProxyStepTimeout(200ms);
  NetScriptedPeer silent([](NetPeerConnection& c) { c.waitForClose(5s); });
  // The target port is never reached, because the connect stops at the proxy.
  auto client = makeClient("127.0.0.1", 9);
  client->setReconnectDelay(10s);
  net::ProxyConfig proxy;
  proxy.type = 3;
  proxy.ip = "127.0.0.1";
  proxy.port = silent.port();
  client->setProxy(proxy);
  client->connect(true);
  ASSERT_TRUE(client->waitForErrors(1));
  // Sets the step timeout to 10 s after the wait, so later tests do not run with 200 ms.
  net::setProxyStepTimeout(10s);
  EXPECT_EQ(client->errors()[0].first.value(), 10060);
  // The proxy peer accepted exactly one connection, so the client made no retry inside the long
  // delay.
  EXPECT_EQ(silent.accepted(), 1);
}

}  // namespace
