// Both service clients over a real RPC client against the loopback peer on 127.0.0.1, which
// plays the name service and the log center. One engine serves every test of the process.

#include <gtest/gtest.h>

#include <boost/make_shared.hpp>
#include <chrono>
#include <condition_variable>
#include <cstdint>
#include <functional>
#include <future>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "net/rpc_client.h"
#include "net/rpc_engine.h"
#include "net/rpc_logcenter_client.h"
#include "net/rpc_nameservice_client.h"
#include "tests/support/rpc_loopback_peer.h"
#include "tests/support/rpc_test_support.h"
#include "utils/configuration.h"
#include "utils/error_bson.h"

namespace {

using testsupport::eventually;

using namespace std::chrono_literals;
using bson::BSONObj;
using bson::BSONObjBuilder;
using ClientPtr = boost::shared_ptr<net::RPCClient>;

// Runs the filler on a fresh builder and returns the finished object, so each expected document or
// canned reply is written as one lambda.
BSONObj build(const std::function<void(BSONObjBuilder&)>& fill) {
  BSONObjBuilder b;
  fill(b);
  return b.obj();
}

// Each test gets its own loopback peer and an RPC client aimed at that peer's port; SetUp starts
// the shared engine before it asks the engine for a client.
class ServiceClientsEndToEnd : public ::testing::Test {
 protected:
  void SetUp() override {
    testsupport::startTestEngine();
    // The address is loopback plus the port the peer reports, so this client reaches only this
    // test's peer.
    client_ = net::RPCEngine::instance()->createClient("127.0.0.1:" + std::to_string(peer_.port()));
    ASSERT_TRUE(client_);
  }
  // clearCallbacks runs while the fixture still holds client_, so a reply that arrives late finds
  // no handler to run.
  void TearDown() override {
    // Handlers hold the service clients: none may run once the test has dropped them.
    if (client_) client_->clearCallbacks();
  }

  // peer_ is declared before client_, and members are destroyed in reverse order, so client_ is
  // released while the peer still exists.
  testsupport::RpcLoopbackPeer peer_;
  ClientPtr client_;
};

// The blocking forms must send the expected parameters and fill their out-parameters from the
// reply; an error thrown by a peer handler must come back wrapped; the callback forms must report
// the same results.
TEST_F(ServiceClientsEndToEnd, NameServiceFormsReachThePeerAndReadItsReplies) {
  testsupport::RecordingHandler registered, requested, tagInfo, unregistered;
  peer_.processor()->addHandler(
      "registerServer", registered.answer(build([](auto& b) { b.append("success", true); })));
  peer_.processor()->addHandler(
      "requestServer", requested.answer(build([](auto& b) { b.append("address", "10.1.1.1:7"); })));
  peer_.processor()->addHandler("getTagInfo", tagInfo.answer(build([](auto& b) {
    {
      bson::BSONArrayBuilder s(b.subarrayStart("servers"));
      s.append("a:1").append("b:2");
    }
    bson::BSONArrayBuilder t(b.subarrayStart("tags"));
    t.append("zone").append("east");
  })));
  peer_.processor()->addHandler(
      "unregisterServer",
      [](const BSONObj&, int64_t, const boost::shared_ptr<net::NetConnection>&) -> BSONObj {
        throw utils::buildErrorBson(200005, "no such server");
      });

  net::rpc_NameService_client names(client_);
  BSONObj error = build([](auto& b) { b.append("marker", 1); });
  names.connect(&error);
  EXPECT_TRUE(error.isEmpty()) << error.jsonString();

  bool success = false;
  names.registerServer("quote", "10.0.0.1:9000", success, &error);
  EXPECT_TRUE(success);
  ASSERT_EQ(registered.params().size(), 1u);
  // binaryEqual compares bytes, so the request must hold tag before address, with no other field.
  EXPECT_TRUE(registered.params()[0].binaryEqual(
      build([](auto& b) { b.append("tag", "quote").append("address", "10.0.0.1:9000"); })));

  std::string address = "prev";
  names.requestServer("quote", address, &error);
  EXPECT_EQ(address, "10.1.1.1:7");

  std::vector<std::string> servers;
  std::map<std::string, std::string> tags;
  names.getTagInfo("quote", servers, tags, &error);
  EXPECT_EQ(servers, (std::vector<std::string>{"a:1", "b:2"}));
  EXPECT_EQ(tags, (std::map<std::string, std::string>{{"zone", "east"}}));

  success = true;
  names.unregisterServer("quote", "10.0.0.1:9000", success, &error);
  EXPECT_TRUE(success);  // left as it was
  // The service's own errors arrive wrapped as {error: {...}}.
  const BSONObj wrapped =
      build([](auto& b) { b.append("error", utils::buildErrorBson(200005, "no such server")); });
  EXPECT_TRUE(error.binaryEqual(wrapped)) << error.jsonString();

  // getOwned copies the error into its own buffer, so the pair stays readable after the callback
  // returns.
  std::promise<std::pair<std::string, BSONObj>> answered;
  names.requestServer("quote", [&answered](std::string a, BSONObj e) {
    answered.set_value({a, e.getOwned()});
  });
  auto future = answered.get_future();
  // The 10 s bound turns a lost reply into a failed assertion instead of a hung test.
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [asyncAddress, asyncError] = future.get();
  EXPECT_EQ(asyncAddress, "10.1.1.1:7");
  EXPECT_TRUE(asyncError.isEmpty());
  // back() is used because the blocking requestServer call has already been recorded once.
  EXPECT_TRUE(
      requested.params().back().binaryEqual(build([](auto& b) { b.append("tag", "quote"); })));

  std::promise<std::pair<bool, BSONObj>> refused;
  // The address differs from the registered one, but the handler throws whatever the parameters
  // are.
  names.unregisterServer("quote", "x:1", [&refused](bool ok, BSONObj e) {
    refused.set_value({ok, e.getOwned()});
  });
  auto refusedFuture = refused.get_future();
  ASSERT_EQ(refusedFuture.wait_for(10s), std::future_status::ready);
  const auto [ok, refusal] = refusedFuture.get();
  EXPECT_FALSE(ok);
  EXPECT_TRUE(refusal.binaryEqual(wrapped)) << refusal.jsonString();
}

// Adds a traffic watch on the engine's dispatcher and a log-center client over the same RPC
// client, so tests can read both the peer's records and the watch's counters.
class LogCenterEndToEnd : public ServiceClientsEndToEnd {
 protected:
  void SetUp() override {
    ServiceClientsEndToEnd::SetUp();
    watch_ =
        net::CTrafficWatch::create(net::RPCEngine::instance()->dispatcherService(), nullptr, 0ms);
    logCenter_ = boost::make_shared<net::CLogCenterClient>(client_, watch_);
  }

  // A callback that fulfils the promise with what it was given.
  static net::rpc_logcenter_client::SuccessCallback into(
      std::shared_ptr<std::promise<std::pair<bool, BSONObj>>> promise) {
    // The callback holds the promise through a shared pointer; a second set_value would throw, so
    // each promise serves one call only.
    return [promise](bool ok, BSONObj error) { promise->set_value({ok, error.getOwned()}); };
  }

  boost::shared_ptr<net::CTrafficWatch> watch_;
  boost::shared_ptr<net::CLogCenterClient> logCenter_;
};

// A record queued before start must wait, and start must connect and then send it.
TEST_F(LogCenterEndToEnd, StartConnectsAndSendsTheQueuedRecords) {
  testsupport::RecordingHandler logs;
  peer_.processor()->addHandler("writeLog",
                                logs.answer(build([](auto& b) { b.append("success", true); })));
  logCenter_->queueLog(
      boost::make_shared<net::CLogInfo>(net::CLogInfo{"7", "INFO", "robot", "started"}));
  // Queueing alone does not connect the client.
  EXPECT_FALSE(logCenter_->isConnected());

  logCenter_->start();
  ASSERT_TRUE(eventually([&] { return logCenter_->isConnected(); }));
  EXPECT_EQ(logCenter_->queuedCount(), 0u);
  ASSERT_TRUE(eventually([&] { return logs.params().size() == 1; }));
  // The fields are compared as bytes, so the order is fixed: serviceTag, content, typeID,
  // logLevel, which differs from the order of the CLogInfo initializer.
  EXPECT_TRUE(logs.params()[0].binaryEqual(build([](auto& b) {
    b.append("serviceTag", "robot").append("content", "started");
    b.append("typeID", "7").append("logLevel", "INFO");
  }))) << logs.params()[0].jsonString();
}

TEST_F(LogCenterEndToEnd, WriteTopoInfoReachesThePeerAsItsDocument) {
  testsupport::RecordingHandler topo;
  peer_.processor()->addHandler("writeTopoInfo",
                                topo.answer(build([](auto& b) { b.append("success", true); })));
  logCenter_->start();
  ASSERT_TRUE(eventually([&] { return logCenter_->isConnected(); }));

  // m_strStatus is never set here; the expected document shows it sent as an empty string.
  auto info = boost::make_shared<net::CTopoInfo>();
  info->m_strServer = "quote";
  info->m_strclient = "robot";
  info->m_dDelay = 0.125;
  info->m_nTime = 1700000000;
  auto done = std::make_shared<std::promise<std::pair<bool, BSONObj>>>();
  logCenter_->writeTopoInfo(info, into(done), 0);
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  const auto [ok, error] = future.get();
  EXPECT_TRUE(ok);
  EXPECT_TRUE(error.isEmpty());

  ASSERT_EQ(topo.params().size(), 1u);
  // The record is sent nested under topoInfoPtr, with one field per member in the order shown.
  const BSONObj expected = build([](auto& b) {
    BSONObjBuilder t(b.subobjStart("topoInfoPtr"));
    t.append("m_strServer", "quote").append("m_strclient", "robot").append("m_dDelay", 0.125);
    t.append("m_strStatus", "").append("m_nTime", 1700000000);
  });
  EXPECT_TRUE(topo.params()[0].binaryEqual(expected)) << topo.params()[0].jsonString();

  // The reply is counted after the callback has run.
  ASSERT_TRUE(eventually([&] { return watch_->items().count("on_writeTopoInfo") == 1; }));
  const auto items = watch_->items();
  ASSERT_EQ(items.count("writeTopoInfo"), 1u);
  // The reply entry counts exactly the reply's bytes; for the request only a lower bound, above
  // the size of the parameters, is checked.
  EXPECT_EQ(items.at("on_writeTopoInfo").totalBytes,
            build([](auto& b) { b.append("success", true); }).objsize());
  EXPECT_GT(items.at("writeTopoInfo").totalBytes, expected.objsize());
}

TEST_F(LogCenterEndToEnd, WriteReqStatisWithNoReportsSendsAnEmptyArray) {
  testsupport::RecordingHandler statis;
  // The peer answers with an int32 success, not a boolean.
  peer_.processor()->addHandler("writeReqStatis",
                                statis.answer(build([](auto& b) { b.append("success", 1); })));
  logCenter_->start();
  ASSERT_TRUE(eventually([&] { return logCenter_->isConnected(); }));

  auto done = std::make_shared<std::promise<std::pair<bool, BSONObj>>>();
  logCenter_->writeReqStatis("robot", {}, into(done), 0);
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_FALSE(future.get().first);  // an int 1 is no boolean
  ASSERT_EQ(statis.params().size(), 1u);
  const BSONObj expected = build([](auto& b) {
    b.append("service", "robot");
    // The temporary array builder is finished at once, so reports is sent as an empty array.
    bson::BSONArrayBuilder(b.subarrayStart("reports")).done();
  });
  EXPECT_TRUE(statis.params()[0].binaryEqual(expected)) << statis.params()[0].jsonString();
}

// The handler sleeps 100 ms, so the request is still waiting for its reply when the test drops its
// last reference.
TEST_F(LogCenterEndToEnd, APendingRequestKeepsTheClientAlive) {
  peer_.processor()->addHandler(
      "writeTopoInfo", [](const BSONObj&, int64_t, const boost::shared_ptr<net::NetConnection>&) {
        std::this_thread::sleep_for(100ms);
        return build([](auto& b) { b.append("success", true); });
      });
  // start is never called here, so the RPC client is connected directly before the write.
  ASSERT_TRUE(client_->connect(false));
  ASSERT_TRUE(eventually([&] { return client_->isConnected(); }));
  auto done = std::make_shared<std::promise<std::pair<bool, BSONObj>>>();
  logCenter_->writeTopoInfo(boost::make_shared<net::CTopoInfo>(), into(done), 0);
  // The weak pointer watches the client without keeping it alive; after the reset, only the
  // pending request can still hold it.
  const boost::weak_ptr<net::CLogCenterClient> weak = logCenter_;
  logCenter_.reset();
  EXPECT_FALSE(weak.expired());
  auto future = done->get_future();
  ASSERT_EQ(future.wait_for(10s), std::future_status::ready);
  EXPECT_TRUE(future.get().first);
  // Once the reply has been delivered nothing holds the client, and it is destroyed.
  EXPECT_TRUE(eventually([&] { return weak.expired(); }));
}

// Closing the peer's side of the first connection must clear the flag; the client's reconnect must
// then set it again.
TEST_F(LogCenterEndToEnd, ConnectionErrorClearsTheFlagAndTheReconnectSetsItAgain) {
  logCenter_->start();
  ASSERT_TRUE(eventually([&] { return logCenter_->isConnected(); }));
  const auto first = peer_.waitForConnection();
  ASSERT_TRUE(first);
  first->close(true);
  ASSERT_TRUE(eventually([&] { return !logCenter_->isConnected(); }));
  // The client reconnects after its 1 s; the listener's handler runs again.
  ASSERT_TRUE(eventually([&] { return logCenter_->isConnected(); }));
  // A connection other than the first shows that the peer accepted a new one.
  EXPECT_TRUE(eventually([&] { return peer_.waitForConnection() != first; }));
}

}  // namespace
