// Requests the peer sends to the client reach the session's handler and are answered on the same
// connection: a result, an unknown method, and what each kind of throw becomes.

#include <gtest/gtest.h>

#include <cstdint>
#include <stdexcept>
#include <string>

#include "net/rpc_result.h"
#include "tests/quote_service/quote_fixture.h"
#include "tests/support/rpc_loopback_peer.h"

namespace quote_test {
namespace {

class PeerRequestsTest : public QuoteLinkTest {};

TEST_F(PeerRequestsTest, RequestsAreDispatchedByKeyAndAnsweredOnTheirConnection) {
  testsupport::RpcLoopbackPeer peer;
  Link l = connected(peer.port());
  const boost::weak_ptr<Handler> weak = l.handler;
  // A slot left at its default, reached the way the service's dispatchers reach it.
  l.handler->addRequestHandler("getDataDir", [weak](const BSONObj&, int64_t seq, SessionPtr s) {
    std::string dir;
    if (auto h = weak.lock()) h->getDataDir(dir, seq, s);
    return BSONObj();
  });
  l.handler->addRequestHandler(
      "answers", [](const BSONObj& params, int64_t, SessionPtr) { return params.getOwned(); });
  l.handler->addRequestHandler("refuses", [](const BSONObj&, int64_t, SessionPtr) -> BSONObj {
    BSONObjBuilder b;
    b.append("error", "not logined");
    throw b.obj();
  });
  l.handler->addRequestHandler("fails", [](const BSONObj&, int64_t, SessionPtr) -> BSONObj {
    throw std::runtime_error("x");
  });

  const boost::shared_ptr<net::RPCConnection> toClient = peer.waitForConnection();
  ASSERT_NE(toClient, nullptr);
  const BSONObj params = BSONObjBuilder().append("v", 3).obj();
  const struct {
    const char* method;
    const char* result;  // JSON of the reply's params, or of the error it carried
    bool error;
  } kCases[] = {
      {"getDataDir", R"({ "ErrorID" : 300000, "ErrorMsg" : "function not realize" })", true},
      {"authpid", R"({ "ErrorID" : 200005, "ErrorMsg" : "未找到处理函数" })", true},
      {"answers", R"({ "v" : 3 })", false},
      {"refuses", R"({ "error" : "not logined" })", true},
      {"fails", R"({ "ErrorID" : 300000, "ErrorMsg" : "未知错误" })", true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.method);
    auto result = boost::make_shared<net::IoserviceResult>(toClient->dispatchStrand(), false, 5,
                                                           true, nullptr);
    toClient->sendRPCRequest(c.method, params, result, 0);
    result->wait();
    BSONObj error;
    const BSONObj reply = result->getResult(&error);
    if (c.error) {
      EXPECT_EQ(error["error"].Obj().jsonString(), c.result);
    } else {
      EXPECT_TRUE(error.isEmpty()) << error.jsonString();
      EXPECT_EQ(reply.jsonString(), c.result);
    }
  }
}

}  // namespace
}  // namespace quote_test
