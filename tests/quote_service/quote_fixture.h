#pragma once

// What the quote-service tests share: a client linked through a Connector to a peer, a handler
// that counts session events, and a recorder of stub callbacks of any reply form.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <cfloat>
#include <chrono>
#include <condition_variable>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <tuple>
#include <utility>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "net/net_package.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "quote_service/connector.h"
#include "quote_service/handler.h"
#include "quote_service/rpc_peer_session.h"
#include "tests/support/eventually.h"
#include "tests/support/rpc_test_support.h"

namespace quote_test {

using namespace std::chrono_literals;
using namespace verarovur::rpc_Quorle;
using bson::BSONObj;
using bson::BSONObjBuilder;

// Whether a decoded value is still the default a reply did not overwrite.
inline bool isDefault(bool v) { return !v; }
inline bool isDefault(int64_t v) { return v == INT64_MAX; }
inline bool isDefault(double v) { return v == DBL_MAX; }
inline bool isDefault(const BSONObj& v) { return v.isEmpty(); }
inline bool isDefault(const utils::GKError& v) {
  return v.getErrorId() == 0 && v.getErrorMsg().empty();
}
template <typename Container>
bool isDefault(const Container& v) {
  return v.empty();
}

// Every call a stub's callback received: its error document, whether the values were all at
// their defaults, the thread. Shared with the callbacks, which may outlive a test.
class CallLog : public std::enable_shared_from_this<CallLog> {
 public:
  struct Call {
    BSONObj error;
    bool defaults;
    std::thread::id thread;
  };

  // Converts to the callback of any reply form.
  auto callback() {
    return [self = shared_from_this()](const auto&... args) { self->record(args...); };
  }

  bool waitFor(std::size_t count, std::chrono::milliseconds limit = 10s) {
    std::unique_lock<std::mutex> lock(mutex_);
    return changed_.wait_for(lock, limit, [&] { return calls_.size() >= count; });
  }
  std::vector<Call> calls() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_;
  }
  std::size_t count() {
    std::lock_guard<std::mutex> lock(mutex_);
    return calls_.size();
  }

 private:
  template <typename... Args>
  void record(const Args&... args) {
    const auto all = std::forward_as_tuple(args...);
    constexpr std::size_t n = sizeof...(Args);
    bool defaults = true;
    [&]<std::size_t... I>(std::index_sequence<I...>) {
      ((defaults = defaults && isDefault(std::get<I>(all))), ...);
    }
    (std::make_index_sequence<n - 1>());
    std::lock_guard<std::mutex> lock(mutex_);
    calls_.push_back({std::get<n - 1>(all).getOwned(), defaults, std::this_thread::get_id()});
    changed_.notify_all();
  }

  std::mutex mutex_;
  std::condition_variable changed_;
  std::vector<Call> calls_;
};

// Counts the session events it is told of.
class CountingHandler : public Handler {
 public:
  void onSessionConnected(SessionPtr) override { ++connected; }
  void onSessionError(SessionPtr, const BSONObj&) override { ++errors; }

  std::atomic<int> connected{0};
  std::atomic<int> errors{0};
};

// One client on the engine, its Connector and handler.
struct Link {
  boost::shared_ptr<net::RPCClient> client;
  boost::shared_ptr<Connector> connector;
  boost::shared_ptr<CountingHandler> handler;

  SessionPtr session() const { return connector->getSession(); }
};

class QuoteLinkTest : public ::testing::Test {
 protected:
  static void SetUpTestSuite() { testsupport::startTestEngine(); }

  void TearDown() override {
    for (const auto& link : links_) link.connector->close();
  }

  static net::NetClientConfig settingsFor(uint16_t port, int reconnectSecond = -1) {
    net::NetClientConfig config;
    config.address = "127.0.0.1:" + std::to_string(port);
    config.requestTimeoutSecond = 5;
    config.timeoutSecond = 0;
    config.keepAliveCheckSecond = 0;
    config.reconnectSecond = reconnectSecond;
    return config;
  }

  // A linked client that has not connected yet.
  Link link(uint16_t port, int reconnectSecond = -1) {
    Link l;
    l.client = net::RPCEngine::instance()->makeClient("", settingsFor(port, reconnectSecond));
    l.connector = boost::make_shared<Connector>(l.client);
    l.handler = boost::make_shared<CountingHandler>();
    l.connector->setHandler(l.handler);
    l.connector->init();
    links_.push_back(l);
    return l;
  }

  // A linked client with its session.
  Link connected(uint16_t port, int reconnectSecond = -1) {
    Link l = link(port, reconnectSecond);
    try {
      l.client->call("connect", BSONObj(), 0);
    } catch (const BSONObj& error) {
      ADD_FAILURE() << "connect: " << error.jsonString();
    }
    EXPECT_TRUE(testsupport::eventually([&] { return l.session() != nullptr; }));
    return l;
  }

  std::vector<Link> links_;
};

// Sends a reply document as the peer would, chunk marker and all.
inline void sendReplyDocument(const boost::shared_ptr<net::NetConnection>& connection, int64_t seq,
                              const BSONObj& params, int marker = -1) {
  BSONObjBuilder reply;
  reply.append("status", 0);
  reply.append("params", params);
  if (marker >= 0) reply.append("marker", marker);
  net::sendPackage(reply.obj(), static_cast<uint64_t>(seq), connection,
                   static_cast<uint16_t>(net::NetPackageType::Rpc), 0);
}

}  // namespace quote_test
