// Every client stub, generated from the method table, held against a table of keys and BSON types
// written out by hand here: client and service share the method table, so only this catches a
// typo in it. Stubs run without a session and against the loopback peer.

#include <gtest/gtest.h>

#include <chrono>
#include <cstdint>
#include <functional>
#include <map>
#include <memory>
#include <mutex>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "tests/quote_service/quote_fixture.h"
#include "tests/support/rpc_loopback_peer.h"

namespace quote_test {
namespace {

// BSON element type codes as BSONElement::type() returns them: string 2, object 3, array 4, int32
// 16, int64 18.
constexpr int kString = 2;
constexpr int kArray = 4;
constexpr int kInt32 = 16;
constexpr int kInt64 = 18;
constexpr int kObject = 3;

using Keys = std::vector<std::pair<std::string, int>>;

// What each request carries in params, in order.
const std::map<std::string, Keys>& expectedParams() {
  // Written by hand rather than from the method table, so a typo in a key or type there shows up
  // as a mismatch; keys are listed in send order.
  static const std::map<std::string, Keys> table = {
      {"authPid", {{"pid", kInt32}}},
      {"getIndustry", {{"industryName", kString}}},
      {"getStockListInSector", {{"sectorName", kString}, {"realtime", kInt32}}},
      {"getWeightInIndex", {{"indexCode", kString}}},
      {"getFinancialData",
       {{"stockList", kArray},
        {"tableList", kArray},
        {"startDate", kString},
        {"endDate", kString},
        {"reportType", kString}}},
      {"getDividFactors", {{"stockCode", kString}, {"startTime", kString}, {"endTime", kString}}},
      {"getMainContract", {{"codeMarket", kString}}},
      {"getTradingDatesByMarket",
       {{"marketCode", kString}, {"startTime", kInt64}, {"endTime", kInt64}, {"count", kInt32}}},
      {"getFullTick", {{"stockMarkets", kArray}}},
      {"getSectorList", {}},
      {"addSector", {{"sectorName", kString}, {"stockList", kArray}, {"opType", kInt32}}},
      {"getInstrumentDetail", {{"stockCode", kString}}},
      {"downIndexWeight", {}},
      {"downHistoryContracts", {}},
      {"downAllSectorData", {}},
      {"getEtfInfo", {{"stockCode", kString}}},
      {"downChangeBondData", {}},
      {"getChangeBondInfo", {{"stockCode", kString}}},
      {"getMarketLastTradeDate", {{"marketCode", kString}}},
      {"subscribeQuote", {{"meta", kObject}, {"region", kObject}, {"count", kInt32}}},
      {"subscribeWholeQuote", {{"codes", kArray}}},
      {"getAllSubscribeQuote", {}},
      {"unsubscribeQuote", {{"seq", kInt64}}},
      {"supplyHistoryData",
       {{"stkCode", kString}, {"period", kString}, {"startTime", kString}, {"endTime", kString}}},
      {"supplyHistoryData2",
       {{"stockList", kArray},
        {"period", kString},
        {"startTime", kString},
        {"endTime", kString},
        {"jobID", kInt64}}},
      {"stopSupplyHistoryData2", {{"jobID", kInt64}}},
      {"supplyFinanceData", {{"stockCode", kArray}, {"tableList", kArray}, {"jobID", kInt64}}},
      {"supplyFinanceDataWithRegion",
       {{"stockCode", kArray},
        {"tableList", kArray},
        {"jobID", kInt64},
        {"startTime", kString},
        {"endTime", kString}}},
      {"requestFromCache",
       {{"stockCode", kString},
        {"period", kInt64},
        {"metaID", kInt32},
        {"startTime", kInt64},
        {"endTime", kInt64},
        {"count", kInt32},
        {"drType", kInt32},
        {"method", kInt32}}},
      {"getOpenTimeList", {{"market", kString}}},
      {"getStockType", {{"marketCode", kString}}},
      {"isStockType", {{"marketCode", kString}, {"tag", kInt32}}},
      {"getAppBinDir", {}},
      {"getDataDir", {}},
      {"getTag", {}},
      {"getOpenCloseTime", {{"market", kString}, {"stockCode", kString}}},
      {"getHolidays", {}},
      {"getIpoInfo", {{"startTime", kInt64}, {"endTime", kInt64}}},
      {"createView", {{"viewID", kString}, {"param", kObject}}},
      {"destoryView", {{"viewID", kString}}},
      {"subscribeFormula", {{"formulaID", kString}, {"datas", kObject}}},
      {"bindViewFormula", {{"viewID", kString}, {"formulaID", kString}}},
      {"callFormula", {{"formulaID", kString}, {"type", kString}, {"datas", kObject}}},
      {"commonControl", {{"cmd", kString}, {"data", kObject}}},
      {"customDataControl", {{"cmd", kString}, {"data", kObject}}},
  };
  return table;
}

// Three bytes with a zero byte in the middle, so a stub that stopped at the zero would send a
// shorter string and fail the valuestrsize check.
std::string sampleString() { return std::string("a\0b", 3); }
std::vector<std::string> sampleStringArray() { return {"x", "y"}; }
int sampleInt32() { return 7; }
int64_t sampleInt64() { return 5; }  // small, and still an int64 on the wire
// One small object, so that object parameters are not empty.
BSONObj sampleObject() {
  BSONObjBuilder b;
  b.append("k", 1);
  return b.obj();
}

// One stub called with sample arguments; an empty log means an empty callback.
struct StubCall {
  // The stub's method name, matched against expectedParams.
  std::string name;
  // Calls the stub on the handler with sample arguments and the given session; a null log leaves
  // the callback empty.
  std::function<ResultPtr(Handler&, SessionPtr, const std::shared_ptr<CallLog>&)> call;
};

#define SAMPLE_ARG(type, key) sample##type(),
// For each method with a stub, one StubCall entry followed by a comma; methods without a stub add
// nothing, and every call passes timeout 5.
#define STUB_CALL(name, form, stub)                                                           \
  QUOTE_IF_STUB_##stub(                                                                       \
      StubCall{#name, [](Handler& h, SessionPtr s, const std::shared_ptr<CallLog>& log) {     \
                 form##Callback callback;                                                     \
                 if (log) callback = log->callback();                                         \
                 return h.name(QUOTE_PARAMS_##name(SAMPLE_ARG) callback, std::move(s), 0, 5); \
               }}, )
const std::vector<StubCall> kStubCalls = {QUOTE_METHODS(STUB_CALL)};
#undef STUB_CALL
#undef SAMPLE_ARG

// Every element's name and BSON type, in order and with duplicates kept, for a direct comparison
// with a Keys row.
Keys keysOf(const BSONObj& params) {
  Keys keys;
  for (const bson::BSONElement& e : params) keys.emplace_back(e.fieldName(), e.type());
  return keys;
}

TEST(RequestStubsTest, EveryStubIsInTheHandWrittenTable) {
  // Both counts are fixed at 45 and every stub name must be in the table, so a stub added or
  // removed without updating the table fails here.
  ASSERT_EQ(kStubCalls.size(), 45u);
  ASSERT_EQ(expectedParams().size(), 45u);
  for (const auto& stub : kStubCalls) EXPECT_EQ(expectedParams().count(stub.name), 1u) << stub.name;
}

TEST(RequestStubsTest, WithoutSessionEveryStubCallsBackAtOnceWithDefaults) {
  auto handler = boost::make_shared<Handler>();
  for (const auto& stub : kStubCalls) {
    SCOPED_TRACE(stub.name);
    auto log = std::make_shared<CallLog>();
    // With a null session each stub returns no result and calls back at once on this thread with
    // ErrorID 200000, the fixed message and defaults set.
    EXPECT_EQ(stub.call(*handler, nullptr, log), nullptr);
    const auto calls = log->calls();
    ASSERT_EQ(calls.size(), 1u);
    EXPECT_EQ(calls[0].error["ErrorID"].numberInt(), 200000);
    EXPECT_EQ(calls[0].error["ErrorMsg"].String(), "未建立连接");
    EXPECT_TRUE(calls[0].defaults);
    EXPECT_EQ(calls[0].thread, std::this_thread::get_id());
    // An empty callback is never called.
    EXPECT_EQ(stub.call(*handler, nullptr, nullptr), nullptr);
  }
}

class RequestStubsLinkTest : public QuoteLinkTest {};

TEST_F(RequestStubsLinkTest, EveryStubSendsItsKeysAndTypesInOrder) {
  testsupport::RpcLoopbackPeer peer;
  std::mutex mutex;
  std::map<std::string, BSONObj> received;
  for (const auto& [name, keys] : expectedParams()) {
    // Each method's peer handler keeps a copy of its params and answers with answered true; name
    // is copied into the capture because a structured binding cannot be captured by a lambda
    // before C++20.
    peer.processor()->addHandler(name,
                                 [&, name = name](const BSONObj& params, int64_t,
                                                  const boost::shared_ptr<net::NetConnection>&) {
                                   // received is filled by the peer's handlers and read by the
                                   // test thread at the end, so every access holds the mutex.
                                   std::lock_guard<std::mutex> lock(mutex);
                                   received[name] = params.getOwned();
                                   BSONObjBuilder reply;
                                   reply.append("answered", true);
                                   return reply.obj();
                                 });
  }
  Link link = connected(peer.port());
  auto handler = boost::make_shared<Handler>();
  auto log = std::make_shared<CallLog>();
  for (const auto& stub : kStubCalls) {
    ResultPtr result = stub.call(*handler, link.session(), log);
    ASSERT_NE(result, nullptr);
    // A sent request has a positive sequence number.
    EXPECT_GT(result->seq.load(), 0);
  }
  ASSERT_TRUE(log->waitFor(kStubCalls.size()));
  for (const auto& call : log->calls())
    EXPECT_TRUE(call.error.isEmpty()) << call.error.jsonString();

  std::lock_guard<std::mutex> lock(mutex);
  // All 45 methods reached the peer under distinct names.
  ASSERT_EQ(received.size(), 45u);
  for (const auto& [name, keys] : expectedParams()) {
    SCOPED_TRACE(name);
    const BSONObj& params = received[name];
    EXPECT_EQ(keysOf(params), keys);
    for (const bson::BSONElement& e : params) {
      // Strings go over their whole length, the zero byte included.
      if (e.type() == kString) {
        // valuestrsize counts the terminating zero, so the three sample bytes give 4.
        EXPECT_EQ(e.valuestrsize(), 4);
      }
    }
  }
}

TEST_F(RequestStubsLinkTest, OversizeParamsThrowAndNothingIsSentOrCalled) {
  testsupport::RpcLoopbackPeer peer;
  testsupport::RecordingHandler industry;
  peer.processor()->addHandler("getIndustry", industry.answerSuccess());
  Link link = connected(peer.port());
  auto handler = boost::make_shared<Handler>();
  auto log = std::make_shared<CallLog>();

  // 0x8020000 bytes of 'x', which the stub must refuse by throwing before anything is queued on
  // the connection.
  const std::string huge(0x8020000, 'x');
  EXPECT_ANY_THROW(handler->getIndustry(huge, log->callback(), link.session(), 0, 5));
  EXPECT_EQ(link.session()->connection()->pendingCount(), 0u);

  // The next request is the first the peer sees.
  ASSERT_NE(handler->getIndustry("small", log->callback(), link.session(), 0, 5), nullptr);
  ASSERT_TRUE(log->waitFor(1));
  // The pause gives any late callback from the refused call time to show up; the count must stay
  // at 1.
  std::this_thread::sleep_for(100ms);
  EXPECT_EQ(log->count(), 1u);
  // The peer saw only the small request.
  ASSERT_EQ(industry.params().size(), 1u);
  EXPECT_EQ(industry.params()[0]["industryName"].String(), "small");
}

}  // namespace
}  // namespace quote_test
