// The RPC client against real peers on 127.0.0.1: our loopback RPC peer, scripted silent peers,
// a TLS echo server and the real proxies. One engine serves every test of the process.

#include "net/rpc_client.h"

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <future>
#include <iostream>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/rpc_engine.h"
#include "net/rpc_param_builder.h"
#include "tests/support/child_process.h"
#include "tests/support/log_capture.h"
#include "tests/support/net_peer_process.h"
#include "tests/support/net_real_proxy.h"
#include "tests/support/net_scripted_peer.h"
#include "tests/support/net_tls_peer.h"
#include "tests/support/rpc_loopback_peer.h"
#include "tests/support/rpc_test_support.h"
#include "utils/configuration.h"

namespace {

using namespace std::chrono_literals;
using bson::BSONObj;
using bson::BSONObjBuilder;
using ClientPtr = boost::shared_ptr<net::RPCClient>;

BSONObj doc(const char* key, int value) {
  BSONObjBuilder builder;
  builder.append(key, value);
  return builder.obj();
}

// The error document a call threw; empty when it returned.
BSONObj thrownBy(const std::function<void()>& call) {
  try {
    call();
  } catch (const BSONObj& error) {
    return error;
  }
  return BSONObj();
}

// Completions a callback received, in order. Shared with the callbacks, which may outlive a test.
struct Replies : std::enable_shared_from_this<Replies> {
  struct Reply {
    BSONObj result;
    BSONObj error;
    bool first;
  };

  net::RPCClient::Callback callback() {
    return [self = shared_from_this()](const BSONObj& result, const BSONObj& error, bool first) {
      std::lock_guard<std::mutex> guard(self->mutex);
      self->got.push_back({result.getOwned(), error.getOwned(), first});
      self->changed.notify_all();
    };
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return got.size() >= count; });
  }
  std::vector<Reply> replies() {
    std::lock_guard<std::mutex> guard(mutex);
    return got;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Reply> got;
};

// The "onConnected" and "onError" events a client raised, with the time they came. Shared with
// the client's handlers.
struct Events : std::enable_shared_from_this<Events> {
  struct Event {
    std::string name;
    int32_t errorId;
    std::chrono::steady_clock::time_point when;
  };

  void watch(net::RPCClient& client) {
    for (const char* name : {"onConnected", "onError"}) {
      client.addHandler(
          name, [self = shared_from_this(), name](const BSONObj& params, int64_t,
                                                  const boost::shared_ptr<net::NetConnection>&) {
            std::lock_guard<std::mutex> guard(self->mutex);
            self->got.push_back(
                {name, params.getField("error id").numberInt(), std::chrono::steady_clock::now()});
            self->changed.notify_all();
            return BSONObj();
          });
    }
  }
  bool waitFor(std::size_t count, std::chrono::milliseconds timeout = 10s) {
    std::unique_lock<std::mutex> lock(mutex);
    return changed.wait_for(lock, timeout, [&] { return got.size() >= count; });
  }
  std::vector<Event> events() {
    std::lock_guard<std::mutex> guard(mutex);
    return got;
  }

  std::mutex mutex;
  std::condition_variable changed;
  std::vector<Event> got;
};

class RPCClientTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::startTestEngine(); }

  void TearDown() override {
    for (const auto& client : clients_) client->clearCallbacks();
  }

  static net::NetClientConfig settingsFor(uint16_t port) {
    net::NetClientConfig config;
    config.address = "127.0.0.1:" + std::to_string(port);
    config.requestTimeoutSecond = 5;
    config.timeoutSecond = 0;
    config.keepAliveCheckSecond = 0;
    return config;
  }

  ClientPtr make(const net::NetClientConfig& config) {
    ClientPtr client = net::RPCEngine::instance()->makeClient("", config);
    clients_.push_back(client);
    return client;
  }

  ClientPtr connected(const net::NetClientConfig& config) {
    ClientPtr client = make(config);
    const BSONObj error = thrownBy([&] { client->call("connect", BSONObj(), 0); });
    EXPECT_TRUE(error.isEmpty()) << error.jsonString();
    return client;
  }

  std::vector<ClientPtr> clients_;
};

// Both parameter forms of every request method, on a client that never connected.
TEST_F(RPCClientTest, RequestsWithoutConnectionFailWith200000) {
  ClientPtr client = make(settingsFor(testsupport::freeLoopbackPort()));
  EXPECT_EQ(thrownBy([&] { client->call("echo", doc("a", 1), 0); })["ErrorID"].numberInt(), 200000);
  net::RPCCommonParamBuilder builder;
  builder.setFunc("echo");
  builder.params().append("a", 1);
  builder.done();
  EXPECT_EQ(thrownBy([&] { client->call("echo", builder, 0); })["ErrorID"].numberInt(), 200000);

  auto replies = std::make_shared<Replies>();
  EXPECT_EQ(client->callAsync("echo", doc("a", 1), replies->callback(), 0), 0);
  EXPECT_EQ(client->callAsyncMulti("multi", doc("count", 2), replies->callback()), 0);
  ASSERT_TRUE(replies->waitFor(2));
  for (const auto& reply : replies->replies()) {
    EXPECT_TRUE(reply.result.isEmpty());
    EXPECT_EQ(reply.error["ErrorID"].numberInt(), 200000);
  }
}

TEST_F(RPCClientTest, CallFormsReachThePeer) {
  testsupport::RpcLoopbackPeer peer;
  ClientPtr client = connected(settingsFor(peer.port()));
  ASSERT_TRUE(client->isConnected());

  EXPECT_EQ(client->call("echo", doc("a", 7), 0)["echo"].Obj()["a"].numberInt(), 7);
  net::RPCCommonParamBuilder builder;
  builder.setFunc("echo");
  builder.params().append("b", 8);
  builder.done();
  EXPECT_EQ(client->call("echo", builder, 0)["echo"].Obj()["b"].numberInt(), 8);

  auto single = std::make_shared<Replies>();
  EXPECT_GT(client->callAsync("echo", doc("c", 9), single->callback(), 0), 0);
  ASSERT_TRUE(single->waitFor(1));
  EXPECT_EQ(single->replies()[0].result["echo"].Obj()["c"].numberInt(), 9);
  EXPECT_TRUE(single->replies()[0].first);

  auto multi = std::make_shared<Replies>();
  EXPECT_GT(client->callAsyncMulti("multi", doc("count", 3), multi->callback()), 0);
  ASSERT_TRUE(multi->waitFor(3));

  auto blockingMulti = std::make_shared<Replies>();
  int64_t sequence = 0;
  const BSONObj first =
      client->callMulti("multi", doc("count", 3), blockingMulti->callback(), &sequence);
  EXPECT_GT(sequence, 0);
  EXPECT_EQ(first["i"].numberInt(), 0);
  ASSERT_TRUE(blockingMulti->waitFor(3));

  for (const auto& replies : {multi, blockingMulti}) {
    const auto got = replies->replies();
    ASSERT_EQ(got.size(), 3u);
    for (int i = 0; i < 3; ++i) {
      SCOPED_TRACE(i);
      EXPECT_EQ(got[i].result["i"].numberInt(), i);
      EXPECT_EQ(got[i].first, i == 0);
      EXPECT_TRUE(got[i].error.isEmpty());
    }
  }
}

// Later parts may land before the woken caller reads its reply; it must still get the first.
TEST_F(RPCClientTest, BlockingCallOnAReplyInPartsReturnsTheFirstPart) {
  testsupport::RpcLoopbackPeer peer;
  ClientPtr client = connected(settingsFor(peer.port()));
  for (int i = 0; i < 200; ++i) {
    SCOPED_TRACE(i);
    BSONObj reply;
    if (i % 2 == 0) {
      reply = client->call("multi", doc("count", 3), 0);
    } else {
      net::RPCCommonParamBuilder builder;
      builder.setFunc("multi");
      builder.params().append("count", 3);
      builder.done();
      reply = client->call("multi", builder, 0);
    }
    ASSERT_EQ(reply["i"].numberInt(), 0);
  }
}

TEST_F(RPCClientTest, ConnectOnAConnectedClientAnswersAtOnce) {
  testsupport::RpcLoopbackPeer peer;
  ClientPtr client = connected(settingsFor(peer.port()));
  const auto start = std::chrono::steady_clock::now();
  EXPECT_TRUE(client->call("connect", BSONObj(), 0).isEmpty());
  EXPECT_LT(std::chrono::steady_clock::now() - start, 1s);
  ASSERT_NE(peer.waitForConnection(), nullptr);
}

TEST_F(RPCClientTest, SilentPeerTimesOutWith200003) {
  testsupport::RpcLoopbackPeer peer;
  net::NetClientConfig config = settingsFor(peer.port());
  config.requestTimeoutSecond = 1;
  ClientPtr client = connected(config);
  const auto start = std::chrono::steady_clock::now();
  EXPECT_EQ(thrownBy([&] { client->call("silence", BSONObj(), 0); })["ErrorID"].numberInt(),
            200003);
  const auto waited = std::chrono::steady_clock::now() - start;
  EXPECT_GE(waited, 900ms);
  EXPECT_LT(waited, 4s);  // its own second, not the usual five
}

// A refused port reports the network error; the client tries again only when its settings say
// so and it was not closed.
TEST_F(RPCClientTest, RefusedConnectReportsNetErrorAndReconnectsAsConfigured) {
  struct Case {
    int reconnectSecond;
    bool closeAfterFirst;
    std::size_t minErrors;  // in the end
    std::size_t maxErrors;  // within 2.5 s
  };
  const Case kCases[] = {{1, false, 2, 3}, {-1, false, 1, 1}, {1, true, 1, 1}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.reconnectSecond << " close " << c.closeAfterFirst);
    net::NetClientConfig config = settingsFor(testsupport::freeLoopbackPort());
    config.reconnectSecond = c.reconnectSecond;
    ClientPtr client = make(config);
    auto events = std::make_shared<Events>();
    events->watch(*client);
    const BSONObj error = thrownBy([&] { client->call("connect", BSONObj(), 0); });
    EXPECT_TRUE(error["isNetError"].Bool()) << error.jsonString();
    EXPECT_EQ(error["error id"].numberInt(), 10061);
    if (c.closeAfterFirst) client->close();
    std::this_thread::sleep_for(2500ms);
    ASSERT_LE(events->events().size(), c.maxErrors);
    // On a busy machine the retry may trail its second.
    ASSERT_TRUE(events->waitFor(c.minErrors));
    const auto got = events->events();
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].name, "onError");
      EXPECT_EQ(got[i].errorId, 10061);
      if (i > 0) {
        EXPECT_GE(got[i].when - got[i - 1].when, 900ms);
      }
    }
    client->clearCallbacks();
  }
}

TEST_F(RPCClientTest, ReconnectsWhenThePeerComesBackOnItsPort) {
  auto peer = std::make_unique<testsupport::RpcLoopbackPeer>();
  const uint16_t port = peer->port();
  net::NetClientConfig config = settingsFor(port);
  config.reconnectSecond = 1;
  ClientPtr client = connected(config);
  auto events = std::make_shared<Events>();
  events->watch(*client);

  peer.reset();
  ASSERT_TRUE(events->waitFor(1));
  EXPECT_EQ(events->events()[0].name, "onError");
  EXPECT_TRUE(testsupport::eventually([&] { return !client->isConnected(); }));

  peer = std::make_unique<testsupport::RpcLoopbackPeer>(port);
  ASSERT_TRUE(testsupport::eventually([&] { return client->isConnected(); }));
  // The event is raised on the network thread just after the connection turns current.
  EXPECT_TRUE(testsupport::eventually([&] {
    const auto seen = events->events();
    return !seen.empty() && seen.back().name == "onConnected";
  }));
  EXPECT_EQ(client->call("echo", doc("back", 1), 0)["echo"].Obj()["back"].numberInt(), 1);
}

// A connection that a framing fault ended leaves the client's set like one the peer closed, so
// reconnects never pile up connections and their buffers.
TEST_F(RPCClientTest, FaultedConnectionsLeaveTheClientAcrossReconnects) {
  struct Case {
    const char* name;
    std::vector<char> fault;  // empty: the peer closes
  };
  const Case kCases[] = {
      {"crc mismatch", testsupport::RpcLoopbackPeer::badCrcFrame(doc("status", 0), 1)},
      {"length error", testsupport::RpcLoopbackPeer::badLengthFrame()},
      {"peer close", {}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::RpcLoopbackPeer peer;
    net::NetClientConfig config = settingsFor(peer.port());
    config.reconnectSecond = 1;
    ClientPtr client = connected(config);
    for (int round = 0; round < 3; ++round) {
      SCOPED_TRACE(round);
      const auto before = peer.waitForConnection();
      ASSERT_NE(before, nullptr);
      if (c.fault.empty()) {
        before->postClose();
      } else {
        ASSERT_TRUE(peer.sendRaw(c.fault));
      }
      ASSERT_TRUE(testsupport::eventually(
          [&] { return peer.waitForConnection() != before && client->isConnected(); }));
    }
    EXPECT_TRUE(testsupport::eventually([&] { return client->connectionCount() == 1; }));
    client->clearCallbacks();
  }
}

// Keep-alives hold a quiet line open while the peer answers them; a peer that says nothing at
// all is dropped with 10060 once the receive time-out has passed.
TEST_F(RPCClientTest, KeepAliveHoldsTheLineAndSilenceTimesOut) {
  testsupport::RpcLoopbackPeer answering;
  testsupport::NetScriptedPeer silent(
      [](testsupport::NetPeerConnection& connection) { connection.waitForClose(30s); });
  struct Case {
    uint16_t port;
    bool stays;
  };
  const Case kCases[] = {{answering.port(), true}, {silent.port(), false}};
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.stays);
    net::NetClientConfig config = settingsFor(c.port);
    config.timeoutSecond = 3;
    config.keepAliveCheckSecond = 1;
    ClientPtr client = connected(config);
    auto events = std::make_shared<Events>();
    events->watch(*client);
    if (c.stays) {
      std::this_thread::sleep_for(4500ms);
      EXPECT_TRUE(client->isConnected());
      EXPECT_TRUE(events->events().empty());
    } else {
      ASSERT_TRUE(events->waitFor(1, 10s));
      EXPECT_EQ(events->events()[0].errorId, 10060);
      EXPECT_FALSE(client->isConnected());
    }
    client->clearCallbacks();
  }
}

// An attempt that the peer never finishes (a TLS handshake nobody answers, directly or through a
// real proxy's tunnel): a second connect meanwhile joins it and starts no second attempt, and the
// attempt ends at its deadline, timeoutSecond, with 10060 through the error path, so the reconnect
// reaches the peer again. Each step waits on the event it is about, never on the deadline's length:
// the join is shown on an attempt that only the peer ends, the deadline on one of its own.
TEST_F(RPCClientTest, UnfinishedConnectIsBoundedAndNotDoubled) {
  const testsupport::TempDirectory dir;
  for (const int proxyType : {0, 1}) {
    SCOPED_TRACE(proxyType);
    std::promise<void> letGo;
    const std::shared_future<void> released = letGo.get_future().share();
    testsupport::NetScriptedPeer held(
        [released](testsupport::NetPeerConnection&) { released.wait_for(30s); });
    testsupport::NetScriptedPeer silent(
        [](testsupport::NetPeerConnection& connection) { connection.waitForClose(30s); });
    net::NetClientConfig config = settingsFor(held.port());
    std::unique_ptr<testsupport::NetPeerProcess> proxy;
    if (proxyType != 0) {
      const uint16_t proxyPort = testsupport::freeLoopbackPort();
      proxy =
          testsupport::startRealProxy(testsupport::RealProxy::kTinyproxy, proxyPort, dir.path());
      if (!proxy) {
        std::cout << "skipped: tinyproxy not installed\n";
        continue;
      }
      config.proxyType = proxyType;
      config.proxyIp = "127.0.0.1";
      config.proxyPort = proxyPort;
    }
    config.isUseSSL = true;
    config.sslCaPath = testsupport::NetTestCertificates::get().caPem;
    // The waiting connects' own time-out stays out of the way: each ends with the attempt.
    config.requestTimeoutSecond = 30;

    // Joined: timeoutSecond 0 leaves the attempt its default deadline (60 s), and no reconnect
    // follows, so every connection the peer accepts is one the connects started.
    config.reconnectSecond = 0;
    ClientPtr joining = make(config);
    auto first = std::make_shared<Replies>();
    auto second = std::make_shared<Replies>();
    EXPECT_EQ(joining->callAsync("connect", BSONObj(), first->callback(), 0), -1);
    ASSERT_TRUE(testsupport::eventually([&] { return held.accepted() == 1; }));
    EXPECT_EQ(joining->callAsync("connect", BSONObj(), second->callback(), 0), -1);
    // Replaced, not ended with the attempt: 300000 rather than a network error.
    ASSERT_TRUE(first->waitFor(1));
    EXPECT_EQ(first->replies()[0].error["ErrorID"].numberInt(), 300000);
    letGo.set_value();
    ASSERT_TRUE(second->waitFor(1));
    EXPECT_TRUE(second->replies()[0].error["isNetError"].Bool())
        << second->replies()[0].error.jsonString();
    EXPECT_EQ(held.accepted(), 1);
    joining->clearCallbacks();

    // Bounded: the silent peer would hold the attempt for 30 s.
    config.address = "127.0.0.1:" + std::to_string(silent.port());
    config.timeoutSecond = 1;
    config.reconnectSecond = 1;
    ClientPtr client = make(config);
    auto bounded = std::make_shared<Replies>();
    const auto start = std::chrono::steady_clock::now();
    EXPECT_EQ(client->callAsync("connect", BSONObj(), bounded->callback(), 0), -1);
    ASSERT_TRUE(bounded->waitFor(1));
    EXPECT_GE(std::chrono::steady_clock::now() - start, 1s);
    const BSONObj error = bounded->replies()[0].error;
    EXPECT_EQ(error["error id"].numberInt(), 10060) << error.jsonString();
    EXPECT_TRUE(error["isNetError"].Bool());
    EXPECT_TRUE(testsupport::eventually([&] { return silent.accepted() == 2; }));

    // A blocking connect ends with an attempt, not at its own time-out (200003).
    EXPECT_EQ(thrownBy([&] { client->call("connect", BSONObj(), 0); })["error id"].numberInt(),
              10060);

    // A standing listener hears every outcome that follows.
    auto standing = std::make_shared<Replies>();
    client->callAsyncMulti("connect", BSONObj(), standing->callback());
    ASSERT_TRUE(standing->waitFor(2, 15s));
    for (const auto& reply : standing->replies()) {
      EXPECT_EQ(reply.error["error id"].numberInt(), 10060) << reply.error.jsonString();
    }
    client->clearCallbacks();
  }
}

// Closing while an attempt is in flight tells the waiting "connect" at once (995), and nothing
// reconnects afterwards.
TEST_F(RPCClientTest, CloseDuringAnAttemptEndsTheWaitingConnect) {
  testsupport::NetScriptedPeer silent(
      [](testsupport::NetPeerConnection& connection) { connection.waitForClose(30s); });
  for (const bool standing : {false, true}) {
    SCOPED_TRACE(standing);
    net::NetClientConfig config = settingsFor(silent.port());
    config.isUseSSL = true;
    config.sslCaPath = testsupport::NetTestCertificates::get().caPem;
    config.reconnectSecond = 1;
    ClientPtr client = make(config);
    const int acceptedBefore = silent.accepted();
    auto waiting = std::make_shared<Replies>();
    if (standing) {
      client->callAsyncMulti("connect", BSONObj(), waiting->callback());
    } else {
      client->callAsync("connect", BSONObj(), waiting->callback(), 0);
    }
    ASSERT_TRUE(testsupport::eventually([&] { return silent.accepted() == acceptedBefore + 1; }));
    // A close from another thread, racing whatever step the attempt is in.
    std::thread([client] { client->close(); }).join();
    // Without the close's answer the attempt has no deadline and the peer holds it for 30 s.
    ASSERT_TRUE(waiting->waitFor(1, 5s));
    const BSONObj error = waiting->replies()[0].error;
    EXPECT_EQ(error["error id"].numberInt(), 995) << error.jsonString();
    EXPECT_TRUE(error["isNetError"].Bool());
    std::this_thread::sleep_for(1500ms);
    EXPECT_EQ(silent.accepted(), acceptedBefore + 1);
    EXPECT_EQ(waiting->replies().size(), 1u);
    client->clearCallbacks();
  }
}

// "disconnect" answers sequence 0 and status 0 in every form and state, and stops reconnecting.
TEST_F(RPCClientTest, DisconnectFormsCloseAndStopReconnecting) {
  struct Case {
    bool builderForm;
    bool connectFirst;
  };
  const Case kCases[] = {{false, true}, {true, true}, {false, false}, {true, false}};
  testsupport::RpcLoopbackPeer peer;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message()
                 << "builder " << c.builderForm << " connected " << c.connectFirst);
    net::NetClientConfig config =
        settingsFor(c.connectFirst ? peer.port() : testsupport::freeLoopbackPort());
    config.reconnectSecond = 1;
    ClientPtr client = c.connectFirst ? connected(config) : make(config);
    auto events = std::make_shared<Events>();
    events->watch(*client);
    if (!c.connectFirst) {
      // A refused attempt arms the reconnect that disconnect must cancel.
      client->callAsync("connect", BSONObj(), nullptr, 0);
      ASSERT_TRUE(events->waitFor(1));
    }
    auto replies = std::make_shared<Replies>();
    int64_t sequence = -5;
    auto result = boost::make_shared<net::IoserviceResult>(client->dispatchStrand(), false, 5,
                                                           false, replies->callback());
    if (c.builderForm) {
      net::RPCCommonParamBuilder builder;
      builder.setFunc("disconnect");
      builder.done();
      client->sendRequest("disconnect", builder, result, &sequence, 0);
    } else {
      client->sendRequest("disconnect", BSONObj(), result, &sequence, 0);
    }
    EXPECT_EQ(sequence, 0);
    ASSERT_TRUE(replies->waitFor(1));
    EXPECT_TRUE(replies->replies()[0].error.isEmpty());
    EXPECT_TRUE(testsupport::eventually([&] { return !client->isConnected(); }));
    const std::size_t before = events->events().size();
    std::this_thread::sleep_for(1500ms);
    EXPECT_FALSE(client->isConnected());
    // At most the close of the connection itself; no refused reconnect attempt.
    for (std::size_t i = before; i < events->events().size(); ++i) {
      EXPECT_NE(events->events()[i].errorId, 10061);
    }
    client->clearCallbacks();
  }
}

// clearCallbacks on a client waiting to reconnect ends the waiting: no attempt follows.
TEST_F(RPCClientTest, ClearCallbacksCancelsAPendingReconnect) {
  net::NetClientConfig config = settingsFor(testsupport::freeLoopbackPort());
  config.reconnectSecond = 1;
  ClientPtr client = make(config);
  auto events = std::make_shared<Events>();
  events->watch(*client);
  client->callAsync("connect", BSONObj(), nullptr, 0);
  ASSERT_TRUE(events->waitFor(1));
  client->clearCallbacks();
  std::this_thread::sleep_for(1800ms);
  EXPECT_EQ(events->events().size(), 1u);
}

// Pushes reach the push callback of connections made after it was set.
TEST_F(RPCClientTest, PushCallbackReceivesPushes) {
  testsupport::RpcLoopbackPeer peer;
  ClientPtr client = make(settingsFor(peer.port()));
  std::mutex mutex;
  std::condition_variable changed;
  std::vector<std::string> methods;
  client->setPushCallback([&](const std::string& method, const BSONObj&) {
    std::lock_guard<std::mutex> guard(mutex);
    methods.push_back(method);
    changed.notify_all();
  });
  client->call("connect", BSONObj(), 0);
  BSONObjBuilder params;
  params.append("method", "quote");
  params.append("params", doc("x", 1));
  EXPECT_TRUE(client->call("push", params.obj(), 0)["pushed"].Bool());
  std::unique_lock<std::mutex> lock(mutex);
  ASSERT_TRUE(changed.wait_for(lock, 5s, [&] { return !methods.empty(); }));
  EXPECT_EQ(methods[0], "quote");
}

// TLS end to end: the echo server sends our own request back, our handler answers it, and the
// echoed answer completes the call, so a round trip crosses the TLS link twice each way.
TEST_F(RPCClientTest, TlsConnectsOnlyToTheRightCertifiedPeer) {
  const auto& certificates = testsupport::NetTestCertificates::get();
  const testsupport::TempDirectory empty;
  struct Case {
    const char* name;
    const std::string& pem;
    const std::string& key;
    std::string caPath;
    bool ok;
  };
  const Case kCases[] = {
      {"good", certificates.serverPem, certificates.serverKey, certificates.caPem, true},
      {"wrong name", certificates.otherNamePem, certificates.otherNameKey, certificates.caPem,
       false},
      {"wrong CA", certificates.strangerPem, certificates.strangerKey, certificates.caPem, false},
      {"missing CA file", certificates.serverPem, certificates.serverKey, empty.file("missing.pem"),
       false},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    testsupport::NetTlsEchoServer server(c.pem, c.key);
    net::NetClientConfig config = settingsFor(server.port());
    config.isUseSSL = true;
    config.sslCaPath = c.caPath;
    ClientPtr client = make(config);
    client->addHandler(
        "ping", [](const BSONObj& params, int64_t, const boost::shared_ptr<net::NetConnection>&) {
          return doc("pong", params["n"].numberInt() + 1);
        });
    testsupport::LogCapture log("GKStdFile");
    const BSONObj error = thrownBy([&] { client->call("connect", BSONObj(), 0); });
    bool caFileNamed = false;
    for (const auto& line : log.messages()) {
      caFileNamed |= line.find("load_verify_file") != std::string::npos;
    }
    // Only a CA file that cannot be read fails before the handshake, and says so.
    EXPECT_EQ(caFileNamed, c.caPath != certificates.caPem);
    if (!c.ok) {
      EXPECT_TRUE(error["isNetError"].Bool()) << error.jsonString();
      EXPECT_FALSE(client->isConnected());
      continue;
    }
    ASSERT_TRUE(error.isEmpty()) << error.jsonString();
    EXPECT_EQ(client->call("ping", doc("n", 41), 0)["pong"].numberInt(), 42);
  }
}

TEST_F(RPCClientTest, CallsGoThroughEveryRealProxy) {
  struct Case {
    testsupport::RealProxy kind;
    int type;
    const char* user;
    const char* password;
  };
  const Case kCases[] = {
      {testsupport::RealProxy::kTinyproxy, 1, "", ""},
      {testsupport::RealProxy::kMicrosocks, 3, "user", "secret"},
      {testsupport::RealProxy::kDante, 2, "", ""},
      {testsupport::RealProxy::kDante, 3, "", ""},
  };
  testsupport::RpcLoopbackPeer peer;
  const testsupport::TempDirectory dir;
  for (const auto& c : kCases) {
    SCOPED_TRACE(testing::Message() << testsupport::realProxyProgram(c.kind) << " " << c.type);
    const uint16_t port = testsupport::freeLoopbackPort();
    auto proxy = testsupport::startRealProxy(c.kind, port, dir.path(), c.user, c.password);
    if (!proxy) {
      std::cout << "skipped: " << testsupport::realProxyProgram(c.kind) << " not installed\n";
      continue;
    }
    net::NetClientConfig config = settingsFor(peer.port());
    config.proxyType = c.type;
    config.proxyIp = "127.0.0.1";
    config.proxyPort = port;
    config.proxyNeedCheck = *c.user != '\0';
    config.proxyUserName = c.user;
    config.proxyPassword = c.password;
    ClientPtr client = connected(config);
    EXPECT_EQ(client->call("echo", doc("via", c.type), 0)["echo"].Obj()["via"].numberInt(), c.type);
    client->clearCallbacks();
  }
}

}  // namespace
