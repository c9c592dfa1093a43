// The market information cache against our quote server, with a clock the test moves.

#include <algorithm>
#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <vector>

#include "client/async_caller.h"
#include "tests/client/tesora_client_fixture.h"

namespace tesora_test {
namespace {

// Tests the client's per-market cache, where each entry's age is read from nowMs through the clock
// set in SetUp, so a test ages entries only by adding to nowMs.
class MarketInfoTest : public TesoraTest {
 protected:
  void SetUp() override {
    TesoraTest::SetUp();
    // The scripted replies are keyed by exact market text: "SH" and "sh" get different lists, and
    // "EMPTY" gets a calendar with no days.
    script(R"({"getOpenTimeList": [{"when": {"market": "SH"}, "result": {"result": [570, 690]}},
                                   {"when": {"market": "sh"}, "result": {"result": [1, 2]}}],
               "getTradingDatesByMarket": [
                 {"when": {"marketCode": "SH"}, "result": {"result": [1704124800000,
                   1704211200000, 1704297600000, 1704384000000, 1704643200000, 1704729600000,
                   1704816000000, 1704902400000, 1704988800000]}},
                 {"when": {"marketCode": "sh"}, "result": {"result": [5]}},
                 {"when": {"marketCode": "EMPTY"}, "result": {"result": []}}]})");
    connectClient();
    // The clock hands the client seconds as a double, so nowMs 1704988800000 reads as
    // 1704988800.0.
    client->setClock([this] { return nowMs / 1000.0; });
  }

  // Requests of the three kinds made since the last call.
  std::string counts() {
    // Reports "last trade date, trading dates, open times", each as the growth since the previous
    // call; one new open-time request and nothing else gives "0 0 1".
    std::string delta;
    const std::size_t m[] = {requestsOf("getMarketLastTradeDate"),
                             requestsOf("getTradingDatesByMarket"), requestsOf("getOpenTimeList")};
    for (int i = 0; i < 3; ++i) {
      delta += (i ? " " : "") + std::to_string(m[i] - seen_[i]);
      // Keeping the totals makes each call report only what came after the one before, so a test
      // calls counts() once to discard earlier requests.
      seen_[i] = m[i];
    }
    return delta;
  }

  // Starts equal to the last day in the SH calendar, which is also the stamp an entry built now
  // carries.
  int64_t nowMs = 1704988800000;

 private:
  std::size_t seen_[3] = {0, 0, 0};
};

// The nine values the SH rule returns, used to check lists held by older entries.
const std::vector<int64_t> kShDays = {1704124800000, 1704211200000, 1704297600000,
                                      1704384000000, 1704643200000, 1704729600000,
                                      1704816000000, 1704902400000, 1704988800000};

TEST_F(MarketInfoTest, FetchesBothListsWithOpenBounds) {
  // Discards the requests made while connecting.
  counts();
  const auto info = client->getMarketInfo("SH", false);
  // A first fetch asks for both lists but not for the last trade date.
  EXPECT_EQ(counts(), "0 1 1");
  EXPECT_EQ(info->tradingDays, kShDays);
  // The flat reply 570, 690 becomes one open-to-close map entry.
  EXPECT_EQ(info->openTimes, (std::map<int64_t, int64_t>{{570, 690}}));
  EXPECT_EQ(info->updateTimeMs, nowMs);
  const auto requests = server->requests();
  const auto dates = std::find_if(requests.begin(), requests.end(), [](const auto& r) {
    return r.func == "getTradingDatesByMarket";
  });
  ASSERT_NE(dates, requests.end());
  // The calendar is asked over open start and end bounds with the largest int32 count instead of a
  // window.
  EXPECT_EQ(dates->params.jsonString(),
            json(R"({"marketCode": "SH", "startTime": {"$numberLong": "-2524550400000"},
                     "endTime": {"$numberLong": "2147483646000"}, "count": 2147483647})")
                .jsonString());
}

TEST_F(MarketInfoTest, AgeAndLastTradeDateDecideWhatIsAsked) {
  const auto first = client->getMarketInfo("SH", false);
  counts();
  struct Step {
    int64_t advanceMs;
    bool force;
    const char* requests;  // last trade date, trading dates, open times
    bool sameObject;
  };
  // At 2999 ms the entry is used without asking; at 3000 ms one last-trade-date request confirms
  // it and the same object comes back; force skips the check and builds a new object from both
  // lists.
  const Step kSteps[] = {
      {2999, false, "0 0 0", true},  // still fresh
      {1, false, "1 0 0", true},     // 3000 ms: confirmed by the last trade date
      {0, true, "0 1 1", false},     // forced
  };
  // Each step compares with the pointer the previous step returned.
  auto current = first;
  for (const Step& s : kSteps) {
    SCOPED_TRACE(s.requests);
    nowMs += s.advanceMs;
    const auto info = client->getMarketInfo("SH", s.force);
    EXPECT_EQ(counts(), s.requests);
    EXPECT_EQ(info == current, s.sameObject);
    current = info;
  }
  // The forced step adds 0 ms, so nowMs still equals the confirmation time, and the confirmation
  // changed the stamp inside the object first still points to.
  EXPECT_EQ(first->updateTimeMs, nowMs);  // moved by the confirmation
}

TEST_F(MarketInfoTest, NewTradingDayReplacesTheEntryAndOldHoldersKeepTheirLists) {
  const auto old = client->getMarketInfo("SH", false);
  // A last trade date later than the cached calendar's last day, with a calendar that now ends on
  // it.
  script(R"({"getMarketLastTradeDate": {"result": {"result": 1705075200000}},
             "getTradingDatesByMarket": {"result": {"result": [1704988800000, 1705075200000]}}})");
  // 5000 ms is past the 3000 ms age, so the last trade date is asked first; being new, it brings
  // both lists again.
  nowMs += 5000;
  counts();
  const auto fresh = client->getMarketInfo("SH", false);
  EXPECT_EQ(counts(), "1 1 1");
  EXPECT_NE(fresh, old);
  EXPECT_EQ(fresh->tradingDays.back(), 1705075200000);
  // The new entry is a separate object; the old one keeps its nine days.
  EXPECT_EQ(old->tradingDays, kShDays);
  // Within the age, later calls return the new entry.
  EXPECT_EQ(client->getMarketInfo("SH", false), fresh);
}

// With no days cached there is nothing for the last trade date to confirm, so after 3000 ms both
// lists are fetched again.
TEST_F(MarketInfoTest, EmptyCalendarIsRefetchedWithoutAskingTheLastTradeDate) {
  script(R"({"getOpenTimeList": {"result": {"result": []}}})");
  client->getMarketInfo("EMPTY", false);
  counts();
  nowMs += 3000;
  client->getMarketInfo("EMPTY", false);
  EXPECT_EQ(counts(), "0 1 1");
}

TEST_F(MarketInfoTest, MarketsAreExactText) {
  const auto upper = client->getMarketInfo("SH", false);
  const auto lower = client->getMarketInfo("sh", false);
  // Market text is not folded: "sh" gets its own entry and its own lists.
  EXPECT_NE(upper, lower);
  EXPECT_EQ(lower->tradingDays, std::vector<int64_t>{5});
  EXPECT_EQ(lower->openTimes, (std::map<int64_t, int64_t>{{1, 2}}));
}

// The calendar succeeds but the session list fails, so the entry is never built.
TEST_F(MarketInfoTest, FailedSessionListPublishesNothing) {
  script(
      R"({"getOpenTimeList": {"when": {"market": "SZ"}, "error": {"ErrorID": 9, "ErrorMsg": "x"}},
             "getTradingDatesByMarket": {"result": {"result": [1704988800000]}},
             "getMarketLastTradeDate": {"result": {"result": 1704988800000}}})");
  EXPECT_NE(errorIdOf([&] { client->getMarketInfo("SZ", false); }), 0);
  script(R"({"getOpenTimeList": {"result": {"result": [570, 690]}}})");
  nowMs += 5000;
  counts();
  // A published half entry would now be confirmed by the last trade date, sessions empty.
  const auto info = client->getMarketInfo("SZ", false);
  // Both lists are fetched and no last trade date is asked, which shows no half-built entry was
  // cached.
  EXPECT_EQ(counts(), "0 1 1");
  EXPECT_EQ(info->openTimes, (std::map<int64_t, int64_t>{{570, 690}}));
}

// A failed confirmation leaves the cached object and its stamp as they were.
TEST_F(MarketInfoTest, FailedLastTradeDateLeavesTheEntry) {
  const auto first = client->getMarketInfo("SH", false);
  const int64_t stamp = first->updateTimeMs;
  script(R"({"getMarketLastTradeDate": {"error": {"ErrorID": 9, "ErrorMsg": "x"}}})");
  nowMs += 5000;
  EXPECT_NE(errorIdOf([&] { client->getMarketInfo("SH", false); }), 0);
  EXPECT_EQ(first->updateTimeMs, stamp);
  // A last trade date equal to the cached last day confirms the entry.
  script(R"({"getMarketLastTradeDate": {"result": {"result": 1704988800000}}})");
  EXPECT_EQ(client->getMarketInfo("SH", false), first);
  // The successful confirmation moves the same object's stamp to now.
  EXPECT_EQ(first->updateTimeMs, nowMs);
}

TEST_F(MarketInfoTest, NoSessionThrows200000) {
  // After shutdown even a forced fetch fails with 200000 instead of reaching the server.
  client->shutdown();
  EXPECT_EQ(errorIdOf([&] { client->getMarketInfo("SH", true); }), 200000);
}

}  // namespace
}  // namespace tesora_test
