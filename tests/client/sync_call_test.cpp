// Blocking calls: the one-shot holder, the time-outs derived from the settings, and every stub
// of the method table through syncCall against our quote server.

#include <atomic>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <initializer_list>
#include <limits>
#include <mutex>
#include <stdexcept>
#include <string>
#include <thread>
#include <utility>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "client/async_caller.h"
#include "quote_service/quote_method_table.h"
#include "quote_service/reply_senders.h"
#include "tests/client/tesora_client_fixture.h"
#include "tests/support/quote_reply_samples.h"

namespace tesora_test {
namespace {

using namespace verarovur::rpc_Quorle;
using bson::BSONObj;

TEST(RequestTimeouts, WaitAndStubSecondsFollowTheSetting) {
  constexpr int32_t kMax = std::numeric_limits<int32_t>::max();
  constexpr int32_t kMin = std::numeric_limits<int32_t>::min();
  struct Case {
    int32_t setting, waitMs, stubSeconds;
    int64_t connectWaitMs;
  };
  // The setting is in seconds: 60 gives a 60000 ms wait, 60 stub seconds and 3*60000 = 180000 ms
  // to connect. A setting of 0 gives ten minutes, and negatives pass through scaled. 2147483 is
  // the largest setting whose milliseconds fit in int32. Beyond it, waitMs stays at the int32
  // limit and stubSeconds is that limit divided by 1000. connectWaitMs is int64, so three times a
  // limit does not overflow.
  const Case kCases[] = {{60, 60000, 60, 180000},
                         {1, 1000, 1, 3000},
                         {0, 600000, 600, 1800000},  // ten minutes each: half an hour
                         {-5, -5000, -5, -15000},
                         {2147483, 2147483000, 2147483, 6442449000},
                         {kMax, kMax, kMax / 1000, 3 * int64_t{kMax}},
                         {kMin, kMin, kMin / 1000, 3 * int64_t{kMin}}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.setting);
    const se::RequestTimeouts t = se::requestTimeouts(c.setting);
    EXPECT_EQ(t.waitMs, c.waitMs);
    EXPECT_EQ(t.stubSeconds, c.stubSeconds);
    EXPECT_EQ(t.connectWaitMs, c.connectWaitMs);
  }
}

using StringCaller = se::AsyncCaller2<StringReplyCallback>;

// The setter bound by bindSetter keeps the first completion only. A later one, even one carrying
// an error, is ignored.
TEST(AsyncCaller2, FirstCompletionWins) {
  auto caller = boost::make_shared<StringCaller>();
  StringReplyCallback callback = caller->bindSetter();
  callback("first", BSONObj());
  callback("second", utils::buildErrorBson(1, "late"));
  // wait(0) returns true at once because the result is already set.
  EXPECT_TRUE(caller->wait(0));
  EXPECT_EQ(std::get<0>(caller->result()), "first");
  EXPECT_TRUE(std::get<1>(caller->result()).isEmpty());
}

TEST(AsyncCaller2, WaitGivesUpWithTimeoutAndKeepsIt) {
  auto caller = boost::make_shared<StringCaller>();
  StringReplyCallback callback = caller->bindSetter();
  const auto start = std::chrono::steady_clock::now();
  // A timed-out wait stores the 200003 timeout error as the result and marks the holder done. The
  // late callback after it is then dropped, and a further wait returns true at once.
  EXPECT_FALSE(caller->wait(50));
  EXPECT_GE(std::chrono::steady_clock::now() - start, 50ms);
  callback("late", BSONObj());
  EXPECT_EQ(std::get<0>(caller->result()), "");
  EXPECT_EQ(std::get<1>(caller->result()).jsonString(),
            utils::buildErrorBson(200003, "timeout").jsonString());
  EXPECT_TRUE(caller->wait(50));  // done stays done

  auto other = boost::make_shared<StringCaller>();
  EXPECT_FALSE(other->wait(-1));  // no wait at all
}

TEST(AsyncCaller2, CompletionFromAnotherThreadWakesTheWaiter) {
  auto caller = boost::make_shared<StringCaller>();
  // The bound callback moves into the thread and completes the holder after 20 ms, so the wait
  // must wake on it well inside its 10 s limit.
  std::thread completer([callback = caller->bindSetter()] {
    std::this_thread::sleep_for(20ms);
    callback("x", BSONObj());
  });
  EXPECT_TRUE(caller->wait(10000));
  EXPECT_EQ(std::get<0>(caller->result()), "x");
  completer.join();
}

// The check runs between slices, never with the holder's lock held (it may wait for another
// lock); one that says stop ends the wait at once, and the reply that follows is dropped.
std::atomic<int> checksRun{0};
// countingCheck says stop once checksRun reaches this count. It is set again for each case.
std::atomic<int> stopAfter{0};
// Set for each case before the wait so countingCheck can try its mutex, and reset when the test
// ends.
boost::shared_ptr<StringCaller> checkedCaller;
bool countingCheck() {
  // The lock is free: a completion from here would deadlock on it otherwise.
  std::unique_lock<std::mutex> lock(checkedCaller->mutex, std::try_to_lock);
  EXPECT_TRUE(lock.owns_lock());
  // A true result asks the wait to stop.
  return ++checksRun >= stopAfter;
}

TEST(AsyncCaller2, InterruptCheckEndsTheWaitAndTheReplyIsDropped) {
  InstalledInterruptCheck installed(&countingCheck);
  struct Case {
    int stopAfter;
    int completeAfterMs;  // -1: never
    bool interrupted;
  };
  // In the first case no reply comes, so the third check stops the wait and it throws
  // WaitInterrupted. In the second, the reply arrives after 20 ms, long before 1000 checks, and
  // the wait returns with it.
  const Case kCases[] = {{3, -1, true}, {1000, 20, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.stopAfter);
    checksRun = 0;
    stopAfter = c.stopAfter;
    checkedCaller = boost::make_shared<StringCaller>();
    StringReplyCallback callback = checkedCaller->bindSetter();
    std::thread completer;
    if (c.completeAfterMs >= 0) {
      completer = std::thread([callback, ms = c.completeAfterMs] {
        std::this_thread::sleep_for(std::chrono::milliseconds(ms));
        callback("reply", BSONObj());
      });
    }
    const auto start = std::chrono::steady_clock::now();
    bool threw = false;
    try {
      // The 30 s limit is never reached; both cases must end in under 2 s, as checked below.
      EXPECT_TRUE(checkedCaller->wait(30000));
    } catch (const se::WaitInterrupted&) {
      threw = true;
    }
    const auto took = std::chrono::steady_clock::now() - start;
    if (completer.joinable()) completer.join();
    EXPECT_EQ(threw, c.interrupted);
    EXPECT_LT(took, 2s);
    if (c.interrupted) {
      EXPECT_EQ(checksRun, c.stopAfter);
      // Three checks before the stop mean at least two full slices have elapsed.
      EXPECT_GE(took, 2 * se::kWaitSlice);
      // The result keeps an empty string, which shows this reply after the interrupted wait was
      // dropped.
      callback("late", BSONObj());
      EXPECT_EQ(std::get<0>(checkedCaller->result()), "");
    } else {
      EXPECT_EQ(std::get<0>(checkedCaller->result()), "reply");
    }
  }
  checkedCaller.reset();
}

// Appends each selected value under the key with the same index, in order, through a fold over the
// index pack.
template <std::size_t... I, typename Tuple>
BSONObj encodeValues(const char* const* keys, const Tuple& values, std::index_sequence<I...>) {
  bson::BSONObjBuilder b;
  (appendReplyValue(b, keys[I], std::get<I>(values)), ...);
  return b.obj();
}

// The result values of a syncCall under the form's keys; the error part must be empty.
template <typename Tuple>
BSONObj encodeResult(std::initializer_list<const char*> keys, const Tuple& values) {
  // The last tuple element is the error object. n counts the values before it, and only those n
  // are encoded.
  constexpr std::size_t n = std::tuple_size_v<Tuple> - 1;
  EXPECT_TRUE(std::get<n>(values).isEmpty());
  return encodeValues(keys.begin(), values, std::make_index_sequence<n>());
}

// Each SC_ARG_ macro yields one sample argument of its type with a leading comma, so a parameter
// list expands into extra arguments after t.session().
#define SC_ARG_String , std::string("a")
#define SC_ARG_StringArray \
  , std::vector<std::string> { "a" }
#define SC_ARG_Int32 , 1
#define SC_ARG_Int64 \
  , int64_t { 1 }
#define SC_ARG_Object , BSONObj()
// The key is ignored; only the type picks the sample.
#define SC_ARG(type, key) SC_ARG_##type
// Turns each result key into a string literal followed by a comma.
#define SC_KEY(type, key) #key,
// For a method with a stub, expands to a branch that calls it through syncCall with sample
// arguments and encodes the reply under its form's keys. The closing "" absorbs the last comma
// from SC_KEY and is never read, since only n keys are used.
#define SC_CALL(name, form, has)                                                                   \
  QUOTE_IF_STUB_##has(if (method == #name) {                                                       \
    return encodeResult({QUOTE_RESULTS_##form(SC_KEY) ""},                                         \
                        se::syncCall(se::stub::name, t, t.session() QUOTE_PARAMS_##name(SC_ARG))); \
  })
// Compares the name with each stub's name in turn. A name that matches none records a failure and
// returns an empty object.
BSONObj callBlocking(se::Tesora& t, const std::string& method) {
  QUOTE_METHODS(SC_CALL)
  ADD_FAILURE() << "no stub " << method;
  return BSONObj();
}
#undef SC_CALL

TEST_F(TesoraTest, EveryBlockingMethodReturnsItsFormsValues) {
  std::string rules;
  std::size_t methods = 0;
  for (const MethodInfo& m : kQuoteMethods) {
    // subscribeFormula is never a blocking call; authPid keeps its login rule.
    if (!m.hasStub || m.name == "subscribeFormula" || m.name == "authPid") continue;
    // Each entry starts with a comma, and substr(1) below drops the first one.
    rules +=
        ", \"" + std::string(m.name) + "\": {\"result\": " + testsupport::replySample(m.form) + "}";
    ++methods;
  }
  script("{" + rules.substr(1) + "}");
  connectClient();
  // 44 is every stubbed method but subscribeFormula: the scripted ones plus authPid.
  EXPECT_EQ(methods + 1, 44u);
  for (const MethodInfo& m : kQuoteMethods) {
    // authPid is called here too, answered by its login rule, and must still give its form's
    // sample.
    if (!m.hasStub || m.name == "subscribeFormula") continue;
    SCOPED_TRACE(m.name);
    EXPECT_EQ(callBlocking(*client, std::string(m.name)).jsonString(),
              json(testsupport::replySample(m.form)).jsonString());
  }
}

TEST_F(TesoraTest, ErrorReplyIsThrownAsItsJson) {
  // The scripted error comes back as a runtime_error whose message is the reply's JSON.
  script(R"({"getMainContract": {"error": {"ErrorID": 42, "ErrorMsg": "bad"}}})");
  connectClient();
  try {
    se::syncCall(se::stub::getMainContract, *client, client->session(), std::string("IF"));
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_EQ(std::string(e.what()),
              json(R"({"error": {"ErrorID": 42, "ErrorMsg": "bad"}})").jsonString());
  }
}

TEST_F(TesoraTest, SilenceTimesOutAfterTheSetting) {
  script(R"({"getMainContract": {"noReply": true}})");
  // This client's time-out setting is one second.
  client = makeClient(1);
  ASSERT_EQ(client->connect().first, 0);
  const auto start = std::chrono::steady_clock::now();
  // errorIdOf gives the error id of the thrown exception; 200003 is the timeout error set by the
  // holder.
  EXPECT_EQ(
      errorIdOf([&] { se::syncCall(se::stub::getMainContract, *client, client->session(), "IF"); }),
      200003);
  const auto took = std::chrono::steady_clock::now() - start;
  EXPECT_GE(took, 900ms);
  EXPECT_LT(took, 4s);  // its own second, not the usual five
}

TEST_F(TesoraTest, NegativeTimeoutIsRefusedAndTheOneInUseStays) {
  // A negative wait would give up before this reply, as at once as it could.
  script(R"({"getMarketLastTradeDate": {"delayMs": 300, "result": {"result": 1}}})");
  connectClient();
  // The load is refused with -93. Both the address and the 5 s time-out in use stay, so the reply
  // delayed 300 ms still arrives.
  EXPECT_EQ(
      client->load_config(writeConfig("[client]", {"address=1.1.1.1:1", "requestTimeoutSecond=-1"}),
                          "client"),
      -93);
  EXPECT_EQ(client->requestTimeoutSecond(), 5);
  EXPECT_EQ(client->get_config_addr(), address());
  EXPECT_EQ(client->get_market_last_trade_date("SH"), 1);
}

TEST_F(TesoraTest, RepliesInPartsAndLateRepliesChangeNothing) {
  // Rules are chosen by codeMarket: parts is answered in two chunks, late after 1500 ms, and
  // anything else at once.
  script(R"({"getMainContract": [
      {"when": {"codeMarket": "parts"}, "chunks": [{"result": "one"}, {"result": "two"}]},
      {"when": {"codeMarket": "late"}, "delayMs": 1500, "result": {"result": "late"}},
      {"result": {"result": "now"}}]})");
  client = makeClient(1);
  ASSERT_EQ(client->connect().first, 0);
  auto call = [&](const char* code) {
    return std::get<0>(
        se::syncCall(se::stub::getMainContract, *client, client->session(), std::string(code)));
  };
  // Only the first of the two chunks becomes the result.
  EXPECT_EQ(call("parts"), "one");
  // The one-second time-out ends this call before the 1500 ms reply.
  EXPECT_EQ(errorIdOf([&] { call("late"); }), 200003);
  // The late reply lands on a holder nobody waits for; the next call is not disturbed by it.
  std::this_thread::sleep_for(700ms);
  // The 700 ms sleep after the one-second time-out passes the 1500 ms delay, so the late reply has
  // arrived before this call begins.
  EXPECT_EQ(call("now"), "now");
}

}  // namespace
}  // namespace tesora_test
