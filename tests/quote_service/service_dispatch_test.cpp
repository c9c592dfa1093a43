// The service half over a real connection: the registry's replies, the request dispatchers'
// reading of parameters and their replies, and the reply senders' bytes.

#include <gtest/gtest.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <climits>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <mutex>
#include <optional>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "quote_service/handler.h"
#include "quote_service/reply_senders.h"
#include "tests/quote_service/service_wire.h"

namespace quote_service_test {
namespace {

using namespace verarovur::rpc_Quorle;
using bson::BSONObj;
using bson::BSONObjBuilder;

// Comma-joins items; an empty item leaves an empty slot, so {"a", "", "b"} gives "a,,b".
std::string join(const std::vector<std::string>& items) {
  std::string out;
  for (std::size_t i = 0; i < items.size(); ++i) out += (i ? "," : "") + items[i];
  return out;
}

// Records what its slots receive as text and answers as told.
class RecordingHandler : public Handler {
 public:
  // Returning false refuses every request before any slot runs.
  bool checkRequest(const std::string&, const BSONObj&, int64_t, SessionPtr) override {
    return allow;
  }

  using Handler::isStockType;
  // Each slot turns the parameters it received into text, so dispatcher reading can be checked
  // against a plain string.
  bool isStockType(const std::string& marketCode, int tag, bool&, int64_t, SessionPtr) override {
    return note(marketCode + "|" + std::to_string(tag));
  }
  using Handler::getTradingDatesByMarket;
  bool getTradingDatesByMarket(const std::string& market, int64_t start, int64_t end, int count,
                               std::vector<int64_t>&, int64_t, SessionPtr) override {
    return note(market + "|" + std::to_string(start) + "|" + std::to_string(end) + "|" +
                std::to_string(count));
  }
  using Handler::getFinancialData;
  bool getFinancialData(const std::vector<std::string>& stocks,
                        const std::vector<std::string>& tables, const std::string&,
                        const std::string&, const std::string&, BSONObj&, int64_t,
                        SessionPtr) override {
    return note(join(stocks) + "|" + join(tables));
  }
  using Handler::createView;
  bool createView(const std::string& view, const BSONObj& param, BSONObj&, int64_t,
                  SessionPtr) override {
    return note(view + "|" + param.jsonString());
  }
  using Handler::unsubscribeQuote;
  bool unsubscribeQuote(int64_t seq, int64_t, SessionPtr) override {
    return note(std::to_string(seq));
  }
  using Handler::getMarketLastTradeDate;
  bool getMarketLastTradeDate(const std::string&, int64_t&, int64_t, SessionPtr) override {
    return note("");
  }
  using Handler::requestFromCache;
  bool requestFromCache(const std::string&, int64_t, int, int64_t, int64_t, int, int, int, BSONObj&,
                        double&, int64_t, SessionPtr) override {
    return note("");
  }
  using Handler::subscribeQuote;
  bool subscribeQuote(const BSONObj&, const BSONObj&, int, int64_t&, utils::GKError&, int64_t,
                      SessionPtr) override {
    return note("");
  }
  using Handler::checkVersion;
  bool checkVersion(const std::string&, int&, std::string&, int64_t, SessionPtr) override {
    return note("");
  }
  // Answers itself through a sender, but without the session.
  using Handler::getTag;
  // Calls a sender with no session; the sender's throw is what the dispatcher turns into the error
  // reply checked in the getTag test.
  bool getTag(BSONObj&, int64_t seq, SessionPtr) override {
    sendObjectReply(BSONObj(), BSONObj(), seq, SessionPtr(), net::kSingleReply);
    return false;
  }

  // Copied under the lock because slots run on the connection's thread.
  std::vector<std::string> notes() {
    std::lock_guard<std::mutex> lock(mutex_);
    return notes_;
  }

  bool allow = true;
  // What every recording slot returns; false leaves the request unanswered.
  bool answer = true;

 private:
  bool note(std::string text) {
    std::lock_guard<std::mutex> lock(mutex_);
    notes_.push_back(std::move(text));
    return answer;
  }

  std::mutex mutex_;
  std::vector<std::string> notes_;
};

// registerMethods installs the dispatchers for the named methods, which the wire needs before it
// sends requests.
boost::shared_ptr<RecordingHandler> recordingHandler() {
  auto handler = boost::make_shared<RecordingHandler>();
  handler->registerMethods();
  return handler;
}

// Field order is compared byte for byte: error replies and answers from addRequestHandler put
// params first, while sender and dispatcher replies put status first.
BSONObj reply(int32_t status, const BSONObj& params, bool paramsFirst = false) {
  BSONObjBuilder b;
  if (paramsFirst) {
    b.append("params", params);
    b.append("status", status);
  } else {
    b.append("status", status);
    b.append("params", params);
  }
  return b.obj();
}

BSONObj errorDoc(int32_t code, const std::string& text) {
  BSONObjBuilder b;
  b.append("ErrorID", code);
  b.append("ErrorMsg", text);
  return b.obj();
}

template <typename Fill>
BSONObj doc(Fill fill) {
  BSONObjBuilder b;
  fill(b);
  return b.obj();
}

// Wraps the document's bytes in a Frame body to reuse its hex rendering.
std::string hexOf(const BSONObj& obj) {
  Frame f;
  f.body.assign(obj.objdata(), static_cast<std::size_t>(obj.objsize()));
  return f.hex();
}

// The next frame's sequence number and body, or -1 and "" when none comes.
std::pair<int64_t, std::string> nextReply(ServiceWire& wire) {
  // An empty optional means no frame came within the wire's wait.
  const std::optional<Frame> frame = wire.next();
  if (!frame) return {-1, ""};
  return {static_cast<int64_t>(frame->header.sequence), frame->hex()};
}

// 50 request methods and 6 pushes; registering again must keep the count and leave the entry under
// this key unchanged.
TEST(ServiceRegistry, RegistersFiftyMethodsAndSixPushesOnce) {
  auto handler = boost::make_shared<Handler>();
  handler->registerMethods();
  EXPECT_EQ(handler->requestRegistry().size(), 50u);
  EXPECT_EQ(handler->pushRegistry().size(), 6u);
  EXPECT_EQ(handler->requestRegistry().count(0x214A0837912BD9E7ULL), 1u);
  // A second init must leave the registries alone: they are read by the network thread.
  const auto before = handler->requestRegistry().at(0x214A0837912BD9E7ULL);
  handler->registerMethods();
  EXPECT_EQ(handler->requestRegistry().size(), 50u);
  EXPECT_EQ(handler->requestRegistry().at(0x214A0837912BD9E7ULL), before);
}

TEST(ServiceRegistry, UnknownNamesDefaultSlotsAndRefusedLogins) {
  auto handler = boost::make_shared<Handler>();
  handler->registerMethods();
  ServiceWire wire(handler);
  // Another letter case is another key; at seq 0 nothing answers, so seq 9's reply comes first.
  wire.request("authpid", BSONObj(), 7);
  EXPECT_EQ(nextReply(wire),
            std::make_pair(int64_t{7},
                           std::string("4f00000003706172616d730036000000104572726f72494400450d03000"
                                       "24572726f724d73670016000000e69caae689bee588b0e5a484e79086e5"
                                       "87bde695b0000010737461747573000100000000")));
  // A request at seq 0 gets no reply for the unknown name, so seq 9's reply is the next frame.
  wire.request("authpid", BSONObj(), 0);
  wire.request("getDataDir", BSONObj(), 9);
  EXPECT_EQ(
      nextReply(wire),
      std::make_pair(int64_t{9}, hexOf(reply(1, errorDoc(300000, "function not realize"), true))));

  // A refused request is answered at every seq, 0 included, unlike an unknown name at 0; no slot
  // runs.
  auto refusing = recordingHandler();
  refusing->allow = false;
  ServiceWire refused(refusing);
  BSONObjBuilder notLogined;
  notLogined.append("error", "not logined");
  const std::string expected = hexOf(reply(1, notLogined.obj(), true));
  for (const int64_t seq : {5, 0}) {
    refused.request("isStockType", BSONObj(), seq);
    EXPECT_EQ(nextReply(refused), std::make_pair(seq, expected));
  }
  EXPECT_TRUE(refusing->notes().empty());
}

// A second addRequestHandler under the same name replaces the first; an empty document sends no
// reply; a throwing handler yields status 1 with error 300000; and keepAlive is answered by the
// connection itself, never by the registered handler.
TEST(ServiceRegistry, DispatcherOutcomesAndTheConnectionsOwnKeepAlive) {
  auto handler = boost::make_shared<Handler>();
  const auto answer = [](const char* value) {
    return [value](const BSONObj&, int64_t, SessionPtr) {
      BSONObjBuilder b;
      b.append("v", value);
      return b.obj();
    };
  };
  handler->addRequestHandler("twice", answer("first"));
  handler->addRequestHandler("twice", answer("second"));
  handler->addRequestHandler("quiet",
                             [](const BSONObj&, int64_t, SessionPtr) { return BSONObj(); });
  handler->addRequestHandler("throws", [](const BSONObj&, int64_t, SessionPtr) -> BSONObj {
    throw std::runtime_error("boom");
  });
  handler->addRequestHandler("keepAlive", answer("never"));
  ServiceWire wire(handler);

  BSONObjBuilder second;
  second.append("v", "second");
  wire.request("twice", BSONObj(), 1);
  EXPECT_EQ(nextReply(wire), std::make_pair(int64_t{1}, hexOf(reply(0, second.obj(), true))));
  wire.request("quiet", BSONObj(), 2);
  // The quiet request at seq 2 sends nothing, so the next frame is seq 3's.
  wire.request("throws", BSONObj(), 3);
  EXPECT_EQ(nextReply(wire),
            std::make_pair(int64_t{3}, hexOf(reply(1, errorDoc(300000, "未知错误"), true))));
  BSONObjBuilder success;
  success.append("success", true);
  wire.request("keepAlive", BSONObj(), 4);
  EXPECT_EQ(nextReply(wire), std::make_pair(int64_t{4}, hexOf(reply(0, success.obj()))));
}

// One thread keeps re-registering while requests are dispatched; each of the 200 must still be
// answered, in order.
TEST(ServiceRegistry, RegistrationRacingDispatchIsSafe) {
  auto handler = recordingHandler();
  ServiceWire wire(handler);
  const auto answer = [](const BSONObj&, int64_t, SessionPtr) {
    return doc([](BSONObjBuilder& b) { b.append("v", 1); });
  };
  std::atomic<bool> stop{false};
  std::thread registrar([&] {
    while (!stop) {
      handler->addRequestHandler("x", answer);
      handler->registerMethods();
    }
  });
  for (int64_t seq = 1; seq <= 200; ++seq) {
    wire.request("x", BSONObj(), seq);
    ASSERT_EQ(nextReply(wire).first, seq);
  }
  stop = true;
  registrar.join();
}

// Dispatchers read parameters by key: a missing marketCode gives "" and tag INT_MAX, a double tag
// is truncated (3.9 → 3), a string tag gives 0, and a repeated key takes its first value.
TEST(RequestDispatchers, ReadParametersByKeyWithDefaultsAndConversions) {
  struct Case {
    const char* func;
    BSONObj params;
    bool asArray;
    const char* seen;
  };
  const BSONObj mixedList = doc([](BSONObjBuilder& b) {
    bson::BSONArrayBuilder list(b.subarrayStart("stockList"));
    list.append("a").append(int32_t{5}).append("b");
    list.done();
  });
  const BSONObj viewWithObject = doc([](BSONObjBuilder& b) {
    b.append("param", doc([](BSONObjBuilder& p) { p.append("k", int32_t{1}); }));
    b.append("viewID", "v");
  });
  const Case cases[] = {
      {"isStockType", doc([](BSONObjBuilder& b) { b.append("marketCode", "SH"); }), false,
       "SH|2147483647"},
      {"isStockType", doc([](BSONObjBuilder& b) { b.append("tag", 3.9); }), false, "|3"},
      {"isStockType", doc([](BSONObjBuilder& b) { b.append("tag", "x"); }), false, "|0"},
      {"isStockType", doc([](BSONObjBuilder& b) {
         b.append("tag", 1);
         b.append("tag", 2);
       }),
       false, "|1"},
      {"getTradingDatesByMarket", doc([](BSONObjBuilder& b) {
         b.append("count", 2);
         b.append("marketCode", "SZ");
       }),
       true, "SZ|9223372036854775807|9223372036854775807|2"},
      {"getFinancialData", mixedList, false, "a,,b|"},
      {"getFinancialData", doc([](BSONObjBuilder& b) { b.append("stockList", "a"); }), false, "|"},
      {"createView", doc([](BSONObjBuilder& b) {
         b.append("viewID", "v");
         b.append("param", 5);
       }),
       false, "v|{ }"},
      {"createView", viewWithObject, false, "v|{ \"k\" : 1 }"},
      {"createView", viewWithObject, true, "v|{ \"k\" : 1 }"},
      {"unsubscribeQuote", doc([](BSONObjBuilder& b) { b.append("seq", 42LL); }), false, "42"},
  };
  auto handler = recordingHandler();
  ServiceWire wire(handler);
  int64_t seq = 100;
  for (const Case& c : cases) {
    SCOPED_TRACE(std::string(c.func) + " " + c.params.jsonString());
    // seq is pre-incremented, so the first request uses 101.
    wire.request(c.func, c.params, ++seq, c.asArray);
    const std::optional<Frame> frame = wire.next();
    ASSERT_TRUE(frame);
    EXPECT_EQ(static_cast<int64_t>(frame->header.sequence), seq);
    EXPECT_EQ(frame->doc().getField("status").numberInt(), 0);
    // No marker field: these are single replies.
    EXPECT_FALSE(frame->doc().hasField("marker"));
    ASSERT_FALSE(handler->notes().empty());
    EXPECT_EQ(handler->notes().back(), c.seen);
  }
}

// Slots that return true without writing their outputs send the initial values: INT64_MAX, an
// empty result with DBL_MAX, a zero error, and INT_MAX with "".
TEST(RequestDispatchers, UntouchedResultsGoOutAtTheirInitialValues) {
  const std::pair<const char*, BSONObj> cases[] = {
      {"getMarketLastTradeDate",
       doc([](BSONObjBuilder& b) { b.append("result", static_cast<long long>(INT64_MAX)); })},
      {"requestFromCache", doc([](BSONObjBuilder& b) {
         b.append("result", BSONObj());
         b.append("priceTick", 1.7976931348623157e308);
       })},
      {"subscribeQuote", doc([](BSONObjBuilder& b) {
         b.append("seq", static_cast<long long>(INT64_MAX));
         b.append("error", errorDoc(0, ""));
       })},
      {"checkVersion", doc([](BSONObjBuilder& b) {
         b.append("result", int32_t{INT_MAX});
         b.append("msg", "");
       })},
  };
  auto handler = recordingHandler();
  ServiceWire wire(handler);
  for (const auto& [func, expected] : cases) {
    SCOPED_TRACE(func);
    wire.request(func, BSONObj(), 5);
    EXPECT_EQ(nextReply(wire), std::make_pair(int64_t{5}, hexOf(reply(0, expected))));
  }
}

// With answer false, seq 10 gets no reply, so seq 11's unknown-method reply comes first, and one
// note shows that slot did run.
TEST(RequestDispatchers, NoReplyFromAFalseSlotOrAGoneHandler) {
  auto handler = recordingHandler();
  handler->answer = false;
  ServiceWire wire(handler);
  wire.request("isStockType", BSONObj(), 10);
  wire.request("noSuchMethod", BSONObj(), 11);
  EXPECT_EQ(nextReply(wire).first, 11);
  EXPECT_EQ(handler->notes().size(), 1u);

  // The session holds its handler weakly: once it is gone, nothing answers but the connection.
  handler.reset();
  // With the handler gone, seq 12 goes unanswered and keepAlive at 13 is answered by the
  // connection.
  wire.request("isStockType", BSONObj(), 12);
  wire.request("keepAlive", BSONObj(), 13);
  EXPECT_EQ(nextReply(wire).first, 13);
}

TEST(RequestDispatchers, ASenderWithoutSessionFailsTheRequestInsteadOfCrashing) {
  auto handler = recordingHandler();
  ServiceWire wire(handler);
  wire.request("getTag", BSONObj(), 21);
  EXPECT_EQ(nextReply(wire),
            std::make_pair(int64_t{21}, hexOf(reply(1, errorDoc(300000, "未知错误"), true))));
  // A direct call without a session throws invalid_argument.
  EXPECT_THROW(sendVoidReply(BSONObj(), 1, SessionPtr(), net::kSingleReply), std::invalid_argument);
}

TEST(ReplySenders, GoldenBytesOfTheSingleAndPartialForms) {
  auto handler = boost::make_shared<Handler>();
  ServiceWire wire(handler);
  sendVoidReply(BSONObj(), 3, wire.session, net::kSingleReply);
  EXPECT_EQ(nextReply(wire),
            std::make_pair(int64_t{3},
                           std::string("1e00000010737461747573000000000003706172616d73000500000000"
                                       "00")));
  // A partial reply of a map given in unsorted order.
  sendInt64MapReply({{5, 50}, {1, 10}}, BSONObj(), 4, wire.session, net::kPartialReply);
  EXPECT_EQ(
      nextReply(wire),
      std::make_pair(int64_t{4},
                     std::string("6a00000010737461747573000000000003706172616d73004500000004726573"
                                 "756c74003100000012300001000000000000001231000a000000000000001232"
                                 "0005000000000000001233003200000000000000000"
                                 "86c617374000000106d61726b6572000000000000")));
}

// Each sender's output is compared byte for byte with a document built by hand, all at seq 1.
TEST(ReplySenders, FormsKindsAndErrors) {
  const auto array = [](auto fill) {
    BSONObjBuilder b;
    bson::BSONArrayBuilder a(b.subarrayStart("result"));
    fill(a);
    a.done();
    return b.obj();
  };
  auto handler = boost::make_shared<Handler>();
  ServiceWire wire(handler);
  const SessionPtr& s = wire.session;
  struct Case {
    const char* name;
    std::function<void()> send;
    BSONObj expected;
  };
  const BSONObj error = errorDoc(7, "e");
  const Case cases[] = {
      {"pairs",
       [&] {
         sendInt64PairArrayReply({{1, 2}, {3, 4}}, BSONObj(), 1, s, net::kSingleReply);
       },
       reply(0, array([](bson::BSONArrayBuilder& a) {
               bson::BSONArrayBuilder p1(a.subarrayStart());
               p1.append(1LL).append(2LL);
               p1.done();
               bson::BSONArrayBuilder p2(a.subarrayStart());
               p2.append(3LL).append(4LL);
               p2.done();
             }))},
      {"string keys in byte order",
       [&] {
         // Keys go out in byte order, uppercase before lowercase (0x42 < 0x61), giving B, a, b,
         // each followed by its value.
         sendStringDoubleMapReply({{"b", 2}, {"B", 1}, {"a", 3}}, BSONObj(), 1, s,
                                  net::kSingleReply);
       },
       reply(0, array([](bson::BSONArrayBuilder& a) {
               a.append("B").append(1.0).append("a").append(3.0).append("b").append(2.0);
             }))},
      {"nested map",
       [&] {
         // Nested maps are flattened in the same key-then-value order at each level, inner integer
         // keys sorted as 1 then 2.
         sendNestedMapReply({{"o", {{"m", {{2, 0.5}, {1, 1.5}}}}}}, BSONObj(), 1, s,
                            net::kSingleReply);
       },
       reply(0, array([](bson::BSONArrayBuilder& a) {
               a.append("o");
               bson::BSONArrayBuilder middle(a.subarrayStart());
               middle.append("m");
               bson::BSONArrayBuilder inner(middle.subarrayStart());
               inner.append(1LL).append(1.5).append(2LL).append(0.5);
               inner.done();
               middle.done();
             }))},
      {"error at kind 2", [&] { sendBoolReply(true, error, 1, s, net::kFinalReply); },
       reply(1, error)},
      {"kind 7 as kind 0",
       [&] { sendStringReply("x", BSONObj(), 1, s, static_cast<net::NetResponseType>(7)); },
       reply(0, doc([](BSONObjBuilder& b) { b.append("result", "x"); }))},
      {"final part", [&] { sendBoolReply(true, BSONObj(), 1, s, net::kFinalReply); },
       doc([](BSONObjBuilder& b) {
         b.append("status", 0);
         b.append("params", doc([](BSONObjBuilder& p) {
                    p.append("result", true);
                    p.append("last", true);
                  }));
         b.append("marker", 1);
       })},
      {"subscribe error value",
       [&] { sendSubscribeReply(9, utils::GKError(), BSONObj(), 1, s, net::kSingleReply); },
       reply(0, doc([](BSONObjBuilder& b) {
               b.append("seq", 9LL);
               b.append("error", errorDoc(0, ""));
             }))},
  };
  for (const Case& c : cases) {
    SCOPED_TRACE(c.name);
    c.send();
    EXPECT_EQ(nextReply(wire), std::make_pair(int64_t{1}, hexOf(c.expected)));
  }
}

// A string of 0x8020000 bytes makes the BSON builder throw code 10334; a send after the connection
// closes is swallowed.
TEST(ReplySenders, OversizedRepliesThrowAndClosedConnectionsSwallow) {
  auto handler = boost::make_shared<Handler>();
  ServiceWire wire(handler);
  try {
    sendStringReply(std::string(0x8020000, 'x'), BSONObj(), 1, wire.session, net::kSingleReply);
    ADD_FAILURE() << "no size error";
  } catch (const bson::AssertionException& e) {
    EXPECT_EQ(e.code(), 10334);
  }
  sendVoidReply(BSONObj(), 2, wire.session, net::kSingleReply);
  // The oversized reply sent nothing: the next frame is seq 2's.
  EXPECT_EQ(nextReply(wire).first, 2);  // nothing went out before it

  wire.connection->close(true);
  EXPECT_NO_THROW(sendVoidReply(BSONObj(), 3, wire.session, net::kSingleReply));
  // -1 means no frame arrived after the close.
  EXPECT_EQ(nextReply(wire).first, -1);
}

}  // namespace
}  // namespace quote_service_test
