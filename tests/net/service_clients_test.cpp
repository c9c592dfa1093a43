// The name-service and log-center clients without a connection, and their reply handlers fed
// directly: what reaches the callbacks, the out-parameters and the traffic watch.

#include <gtest/gtest.h>

#include <boost/asio/io_context.hpp>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cstddef>
#include <functional>
#include <map>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "net/rpc_logcenter_client.h"
#include "net/rpc_nameservice_client.h"
#include "net/traffic_watch.h"
#include "tests/support/log_capture.h"
#include "utils/error_bson.h"
#include "utils/gklog.h"

namespace {

using bson::BSONObj;
using bson::BSONObjBuilder;

// Runs the filler on a fresh builder and returns the finished object.
BSONObj build(const std::function<void(BSONObjBuilder&)>& fill) {
  BSONObjBuilder b;
  fill(b);
  return b.obj();
}

// Built once on first use: the error with ID 200000 that the clients report when they have no RPC
// client.
const BSONObj& notConnected() {
  static const BSONObj error = utils::makeErrorBson(200000);
  return error;
}

// What one callback of the log-center client saw.
struct Seen {
  int calls = 0;
  // Starts true, so a false can come only from the callback.
  bool success = true;
  // 99 means the callback never set it; only the two query cases report a size.
  std::size_t entries = 99;  // list or map size
  BSONObj error;
};

// The client is built with a null RPC client, and the watch runs on a local io_context that is
// never run, so any result must arrive synchronously, inside the call.
class LogCenterClientTest : public ::testing::Test {
 protected:
  LogCenterClientTest()
      : watch_(net::CTrafficWatch::create(io_, nullptr, std::chrono::milliseconds(0))),
        client_(boost::make_shared<net::CLogCenterClient>(nullptr, watch_)) {}

  // Captures seen by reference, so seen must outlive the call that receives the callback.
  net::rpc_logcenter_client::SuccessCallback successInto(Seen& seen) {
    return [&seen](bool success, BSONObj error) {
      ++seen.calls;
      seen.success = success;
      seen.error = error;
    };
  }

  // Packages and bytes recorded under the name; (0, 0) when never recorded.
  std::pair<double, double> recorded(const std::string& name) const {
    // items() is copied once, so the lookup and the read come from the same snapshot.
    const auto items = watch_->items();
    const auto it = items.find(name);
    if (it == items.end()) return {0, 0};
    return {it->second.totalPackages, it->second.totalBytes};
  }

  // io_ is declared first, so it is built before watch_, whose initializer uses it.
  boost::asio::io_context io_;
  boost::shared_ptr<net::CTrafficWatch> watch_;
  boost::shared_ptr<net::CLogCenterClient> client_;
};

// Every callback form must call back once, during the call, with false and error 200000;
// countsReply marks the forms whose reply handler still records an entry in the watch.
TEST_F(LogCenterClientTest, EveryCallbackFormWithoutAClientAnswers200000AtOnce) {
  struct Case {
    const char* method;
    std::function<void(net::rpc_logcenter_client&, Seen&)> call;
    bool countsReply;
  };
  const Case kCases[] = {
      {"writeLog",
       [this](auto& c, Seen& s) { c.writeLog("tag", "text", "1", "INFO", successInto(s), 0); },
       true},
      {"writeTopoInfo", [this](auto& c, Seen& s) { c.writeTopoInfo(nullptr, successInto(s), 0); },
       true},
      {"writeReqStatis",
       [this](auto& c, Seen& s) { c.writeReqStatis("svc", {}, successInto(s), 0); }, true},
      {"queryTopoInfo",
       [](auto& c, Seen& s) {
         c.queryTopoInfo(
             [&s](const net::TopoInfoList& list, bool success, BSONObj error) {
               ++s.calls;
               s.entries = list.size();
               s.success = success;
               s.error = error;
             },
             0);
       },
       true},
      {"queryReqStatis",
       [](auto& c, Seen& s) {
         c.queryReqStatis(
             [&s](const net::ReqStatisMap& map, bool success, BSONObj error) {
               ++s.calls;
               s.entries = map.size();
               s.success = success;
               s.error = error;
             },
             0);
       },
       true},
      {"disconnect", [this](auto& c, Seen& s) { c.disconnect(successInto(s)); }, false},
      {"connect",
       [](auto& c, Seen& s) {
         c.connect([&s](BSONObj error) {
           ++s.calls;
           s.success = false;
           s.error = error;
         });
       },
       false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.method);
    Seen seen;
    c.call(*client_, seen);
    EXPECT_EQ(seen.calls, 1);
    EXPECT_FALSE(seen.success);
    EXPECT_TRUE(seen.error.binaryEqual(notConnected())) << seen.error.jsonString();
    // Only the query cases change entries from 99, and they must report an empty result.
    if (seen.entries != 99) {
      EXPECT_EQ(seen.entries, 0u);
    }
    // Nothing went out; the handler counted an empty reply.
    EXPECT_EQ(recorded(c.method), std::make_pair(0.0, 0.0));
    const auto reply = recorded(std::string("on_") + c.method);
    // An empty BSON object takes 5 bytes, a 4-byte length plus the terminator, so one counted
    // empty reply reads as (1, 5).
    EXPECT_EQ(reply, c.countsReply ? std::make_pair(1.0, 5.0) : std::make_pair(0.0, 0.0));
  }
}

// The blocking forms store error 200000 but leave success and the result containers as they were.
TEST_F(LogCenterClientTest, BlockingFormsWithoutAClientStore200000AndLeaveResults) {
  BSONObj error;
  bool success = true;
  client_->writeLog("tag", "text", "1", "INFO", success, &error, 0);
  EXPECT_TRUE(error.binaryEqual(notConnected()));
  EXPECT_TRUE(success);

  const net::TopoInfoList earlier{boost::make_shared<net::CTopoInfo>()};
  net::TopoInfoList list = earlier;
  error = BSONObj();
  client_->queryTopoInfo(list, success, &error, 0);
  EXPECT_TRUE(error.binaryEqual(notConnected()));
  EXPECT_EQ(list, earlier);

  error = BSONObj();
  client_->connect(&error);
  EXPECT_TRUE(error.binaryEqual(notConnected()));
  // With no error pointer the error is dropped, and success is still left untouched.
  client_->writeReqStatis("svc", {}, success, nullptr, 0);  // no error pointer: dropped
  EXPECT_TRUE(success);
}

// success comes only from a boolean success field, and only when the error is empty; any error is
// passed through as it is.
TEST_F(LogCenterClientTest, ReplyHandlersReadFieldsOnlyWithoutAnError) {
  const BSONObj ok = build([](auto& b) { b.append("success", true); });
  const BSONObj okWithError = utils::makeErrorBson(200003);
  struct Case {
    const char* what;
    BSONObj reply, error;
    bool success;
  };
  const Case kCases[] = {
      {"boolean true", ok, BSONObj(), true},
      {"int32 1", build([](auto& b) { b.append("success", 1); }), BSONObj(), false},
      {"absent", BSONObj(), BSONObj(), false},
      {"an error wins over the fields", ok, okWithError, false},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    Seen seen;
    const auto before = recorded("on_writeTopoInfo");
    client_->on_writeTopoInfo(c.reply, c.error, true, successInto(seen));
    EXPECT_EQ(seen.calls, 1);
    EXPECT_EQ(seen.success, c.success);
    EXPECT_TRUE(seen.error.binaryEqual(c.error));
    const auto after = recorded("on_writeTopoInfo");
    EXPECT_EQ(after.first - before.first, 1.0);
    // The watch counts each reply's size, including the 5 bytes of the empty reply in the "absent"
    // case.
    EXPECT_EQ(after.second - before.second, double(c.reply.objsize()));
  }
}

TEST_F(LogCenterClientTest, QueryHandlersDeliverTheRecordsOfTheReply) {
  const BSONObj reply = build([](auto& b) {
    {
      bson::BSONArrayBuilder a(b.subarrayStart("topoInfoPtrs"));
      // The array holds a document, the int 3 and a document; the int yields a null pointer at
      // index 1, so the list keeps all three positions.
      a.append(build([](auto& d) { d.append("m_strServer", "one"); })).append(3);
      a.append(build([](auto& d) { d.append("m_strServer", "three"); }));
    }
    b.append("success", true);
  });
  net::TopoInfoList got;
  bool success = false;
  client_->on_queryTopoInfo(reply, BSONObj(), true,
                            [&](const net::TopoInfoList& list, bool ok, BSONObj error) {
                              got = list;
                              success = ok;
                              EXPECT_TRUE(error.isEmpty());
                            });
  ASSERT_EQ(got.size(), 3u);
  EXPECT_TRUE(success);
  EXPECT_EQ(got[0]->m_strServer, "one");
  EXPECT_FALSE(got[1]);
  EXPECT_EQ(got[2]->m_strServer, "three");

  // The map is filled beforehand; the error reply replaces it with an empty one, so the fields of
  // the reply are ignored.
  net::ReqStatisMap map{{"x", {}}};
  client_->on_queryReqStatis(reply, utils::makeErrorBson(200003), true,
                             [&](const net::ReqStatisMap& m, bool ok, BSONObj) {
                               map = m;
                               success = ok;
                             });
  EXPECT_TRUE(map.empty());
  EXPECT_FALSE(success);
}

// With no RPC client start leaves the client disconnected; the null record is not queued, so the
// count is 1.
TEST_F(LogCenterClientTest, StartWithoutAClientStaysDisconnectedAndKeepsTheQueue) {
  client_->start();
  EXPECT_FALSE(client_->isConnected());
  client_->queueLog(boost::make_shared<net::CLogInfo>(net::CLogInfo{"1", "INFO", "tag", "a"}));
  client_->queueLog(nullptr);
  EXPECT_EQ(client_->queuedCount(), 1u);
}

// An empty error marks the client connected and sends the whole queue; each write fails at once,
// so the two records count as two 5-byte replies, (2, 10).
TEST_F(LogCenterClientTest, ConnectSendsTheQueueAndRefusedRecordsAreLoggedAtError) {
  testsupport::LogCapture log("GKStdFile");
  client_->queueLog(boost::make_shared<net::CLogInfo>(net::CLogInfo{"1", "INFO", "tag", "a"}));
  client_->queueLog(boost::make_shared<net::CLogInfo>(net::CLogInfo{"2", "WARN", "tag", "b"}));
  client_->onConnect(BSONObj());
  EXPECT_TRUE(client_->isConnected());
  EXPECT_EQ(client_->queuedCount(), 0u);
  // Without an RPC client each write fails at once with 200000.
  EXPECT_EQ(recorded("on_writeLog"), std::make_pair(2.0, 10.0));
  // The capture shows only ASCII faithfully: the error's text is left out of the comparison.
  const std::string expected = R"(writeLog error, errorMsg: { "ErrorID" : 200000, "ErrorMsg" : )";
  // Only error-level lines are counted; each must begin with the expected prefix.
  int errors = 0;
  for (const auto& line : log.lines()) {
    if (line.level != utils::kLogError) continue;
    ++errors;
    EXPECT_EQ(line.message.substr(0, expected.size()), expected);
  }
  EXPECT_EQ(errors, 2);

  // Connected: a record goes out at once instead of waiting.
  client_->queueLog(boost::make_shared<net::CLogInfo>(net::CLogInfo{"3", "INFO", "tag", "c"}));
  EXPECT_EQ(client_->queuedCount(), 0u);
  // The third record brings the count of writeLog replies to 3.
  EXPECT_EQ(recorded("on_writeLog").first, 3.0);

  log.clear();
  const BSONObj refused = utils::buildErrorBson(10061, "refused");
  // A non-empty error clears the flag and is logged once, at trace level, as JSON.
  client_->onConnect(refused);
  EXPECT_FALSE(client_->isConnected());
  const auto lines = log.lines();
  ASSERT_EQ(lines.size(), 1u);
  EXPECT_EQ(lines[0].level, utils::kLogTrace);
  EXPECT_EQ(lines[0].message, "connect logCenter is error, errorMsg: " + refused.jsonString());
}

// Unlike the log-center client, this default-built client calls no callback and changes no
// out-parameter when it has no RPC client.
TEST(NameServiceClient, WithoutAClientNothingIsCalledBackOrChanged) {
  net::rpc_NameService_client client;
  int calls = 0;
  client.connect([&](BSONObj) { ++calls; });
  client.disconnect([&](bool, BSONObj) { ++calls; });
  client.registerServer("t", "a:1", [&](bool, BSONObj) { ++calls; });
  client.unregisterServer("t", "a:1", [&](bool, BSONObj) { ++calls; });
  client.requestServer("t", [&](std::string, BSONObj) { ++calls; });
  client.getTagInfo("t", [&](const auto&, const auto&, BSONObj) { ++calls; });
  EXPECT_EQ(calls, 0);

  const BSONObj marker = build([](auto& b) { b.append("untouched", 1); });
  BSONObj error = marker;
  bool success = true;
  std::string address = "prev";
  std::vector<std::string> servers{"s"};
  std::map<std::string, std::string> tags{{"k", "v"}};
  client.connect(&error);
  client.disconnect(success, &error);
  client.registerServer("t", "a:1", success, &error);
  client.requestServer("t", address, &error);
  client.getTagInfo("t", servers, tags, &error);
  EXPECT_TRUE(error.binaryEqual(marker));
  EXPECT_TRUE(success);
  EXPECT_EQ(address, "prev");
  EXPECT_EQ(servers, std::vector<std::string>{"s"});
  EXPECT_EQ(tags, (std::map<std::string, std::string>{{"k", "v"}}));
}

TEST(NameServiceClient, HandlersGiveDefaultsUnlessTheReplyHoldsTheField) {
  net::rpc_NameService_client client;
  const BSONObj error = utils::makeErrorBson(200003);
  const BSONObj full = build([](auto& b) {
    b.append("success", true).append("address", "h:1");
    {
      bson::BSONArrayBuilder a(b.subarrayStart("servers"));
      a.append("s0");
    }
    bson::BSONArrayBuilder a(b.subarrayStart("tags"));
    // The tags array is flat key/value pairs, so "k", "v" makes one map entry.
    a.append("k").append("v");
  });
  struct Case {
    const char* what;
    BSONObj reply, error;
    bool success;
    std::string address;
    std::size_t servers, tags;
  };
  const Case kCases[] = {
      {"full reply", full, BSONObj(), true, "h:1", 1, 1},
      {"error reply with fields", full, error, false, "", 0, 0},
      {"wrong types", build([](auto& b) { b.append("success", 1).append("address", 5); }),
       BSONObj(), false, "", 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each value starts away from the expected one, so every check shows that the handler wrote
    // it.
    bool success = !c.success;
    std::string address = "prev";
    std::size_t servers = 99, tags = 99;
    BSONObj seenError;
    client.on_registerServer(c.reply, c.error, true, [&](bool s, BSONObj e) {
      success = s;
      seenError = e;
    });
    client.on_requestServer(c.reply, c.error, true, [&](std::string a, BSONObj) { address = a; });
    client.on_getTagInfo(c.reply, c.error, true, [&](const auto& s, const auto& t, BSONObj) {
      servers = s.size();
      tags = t.size();
    });
    EXPECT_EQ(success, c.success);
    EXPECT_TRUE(seenError.binaryEqual(c.error));
    EXPECT_EQ(address, c.address);
    EXPECT_EQ(servers, c.servers);
    EXPECT_EQ(tags, c.tags);
  }
}

}  // namespace
