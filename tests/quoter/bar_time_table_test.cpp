#include "quoter/bar_time_table.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <limits>
#include <map>
#include <string>
#include <vector>

#include "quoter/period_ends.h"
#include "tests/support/local_load_fuzz.h"
#include "tests/support/reported_sessions.h"

// Everything here counts in the fixed UTC+8 zone: no test depends on the machine's zone.

namespace quoter {
namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kHour = 3600000;
constexpr int64_t kDay = 86400000;

// ms from 00:00 of a day.
constexpr int64_t at(int hour, int minute) { return hour * kHour + minute * kMinute; }

// UTC+8 date and time of day to epoch ms.
int64_t ms(int32_t yyyymmdd, int32_t hhmmss) { return dateTimeToMs(yyyymmdd, hhmmss); }

using Sessions = std::map<int64_t, int64_t>;
const Sessions kStockSessions = {{at(9, 30), at(11, 30)}, {at(13, 0), at(15, 0)}};
// A futures market with a night session from 21:00 the evening before.
const Sessions kNightSessions = {{at(-3, 0), at(-1, 0)},
                                 {at(9, 0), at(10, 15)},
                                 {at(10, 30), at(11, 30)},
                                 {at(13, 30), at(15, 0)}};

TEST(MarketGroups, MatchWholeCodesExactly) {
  struct Case {
    const char* market;
    bool stock;
    bool financialFutures;
  };
  const Case kCases[] = {{"SH", true, false},    {"SZ", true, false},   {"BJ", true, false},
                         {"SSE", true, false},   {"SZSE", true, false}, {"IF", false, true},
                         {"CFFEX", false, true}, {"sh", false, false},  {"SHO", false, false},
                         {"SHFE", false, false}, {"IFO", false, false}, {"", false, false}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.market);
    EXPECT_EQ(isStockExchangeMarket(c.market), c.stock);
    EXPECT_EQ(isFinancialFuturesMarket(c.market), c.financialFutures);
  }
}

TEST(BarTimeTable, BuildsTheBarEndOffsetsOfATradingDay) {
  struct Case {
    const char* name;
    const char* market;
    Sessions sessions;
    int64_t period;
    std::size_t count;
    std::vector<int64_t> head;  // the first offsets
    int64_t last;
  };
  const Case kCases[] = {
      // One-minute bars of a stock market also end at the opening.
      {"SH minutes", "SH", kStockSessions, kMinute, 241, {at(9, 30), at(9, 31)}, at(15, 0)},
      {"IF minutes", "IF", kStockSessions, kMinute, 241, {at(9, 30)}, at(15, 0)},
      {"SHFE minutes", "SHFE", kStockSessions, kMinute, 240, {at(9, 31)}, at(15, 0)},
      {"SH five minutes", "SH", kStockSessions, 5 * kMinute, 48, {at(9, 35)}, at(15, 0)},
      // Partial bars at 11:30 and 15:00.
      {"SH 90 minutes",
       "SH",
       kStockSessions,
       90 * kMinute,
       4,
       {at(11, 0), at(11, 30), at(14, 30), at(15, 0)},
       at(15, 0)},
      {"night hours",
       "SHFE",
       kNightSessions,
       kHour,
       7,
       {at(-2, 0), at(-1, 0), at(10, 0), at(10, 15), at(11, 30), at(14, 30), at(15, 0)},
       at(15, 0)},
      {"one day", "SH", kStockSessions, kDay, 1, {0}, 0},
      {"no sessions", "SH", {}, kMinute, 0, {}, 0},
  };
  const std::vector<int64_t> days = {ms(20240102, 0)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BarTimeTable table;
    table.sessions = &c.sessions;
    table.period = c.period;
    table.market = c.market;
    table.tradingDays = &days;
    ASSERT_TRUE(table.build());
    const std::vector<int64_t>& offsets = table.barOffsets();
    ASSERT_EQ(offsets.size(), c.count);
    if (c.count == 0) continue;
    EXPECT_EQ(std::vector<int64_t>(offsets.begin(), offsets.begin() + c.head.size()), c.head);
    EXPECT_EQ(offsets.back(), c.last);
  }
}

TEST(BarTimeTable, BuildRefusesUnusableInput) {
  const std::vector<int64_t> days = {ms(20240102, 0), ms(20240103, 0)};
  const std::vector<int64_t> unordered = {ms(20240103, 0), ms(20240102, 0)};
  const std::vector<int64_t> endless = {ms(20240102, 0), std::numeric_limits<int64_t>::max()};
  const Sessions overlapping = {{at(9, 0), at(12, 0)}, {at(10, 0), at(11, 0)}};
  const Sessions beyondADay = {{at(9, 0), 1000 * kDay}};
  struct Case {
    const char* name;
    const Sessions* sessions;
    const std::vector<int64_t>* days;
    int64_t period;
  };
  const Case kCases[] = {
      {"period over a day", &kStockSessions, &days, 90000000},
      {"zero period", &kStockSessions, &days, 0},
      {"negative period", &kStockSessions, &days, -1},
      {"null sessions", nullptr, &days, kMinute},
      {"null calendar", &kStockSessions, nullptr, kMinute},
      {"calendar out of order", &kStockSessions, &unordered, kMinute},
      {"calendar beyond any date", &kStockSessions, &endless, kMinute},
      {"overlapping sessions", &overlapping, &days, kMinute},
      {"session beyond a day", &beyondADay, &days, kMinute},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    BarTimeTable table;
    table.sessions = c.sessions;
    table.period = c.period;
    table.market = "SH";
    table.tradingDays = c.days;
    EXPECT_FALSE(table.build());
    EXPECT_TRUE(table.barOffsets().empty());
  }
}

class BarTimeTableWalk : public ::testing::Test {
 protected:
  void build(const Sessions& sessions, const char* market, int64_t period) {
    table_.sessions = &sessions;
    table_.period = period;
    table_.market = market;
    table_.tradingDays = &days_;
    ASSERT_TRUE(table_.build());
  }

  // Tuesday 2 January 2024 to Monday 8 January, with the weekend.
  std::vector<int64_t> days_ = {ms(20240102, 0), ms(20240103, 0), ms(20240104, 0), ms(20240105, 0),
                                ms(20240108, 0)};
  BarTimeTable table_;
};

TEST_F(BarTimeTableWalk, SeekFindsTheFirstBarEndingAfterTheTime) {
  build(kStockSessions, "SH", 30 * kMinute);
  struct Case {
    const char* name;
    int64_t t;
    int64_t end;
  };
  const Case kCases[] = {
      {"inside a bar", ms(20240103, 101500), ms(20240103, 103000)},
      {"on a bar end", ms(20240103, 103000), ms(20240103, 110000)},
      {"lunch break", ms(20240103, 120000), ms(20240103, 133000)},
      {"after the close", ms(20240103, 160000), ms(20240104, 100000)},
      {"Friday evening", ms(20240105, 200000), ms(20240108, 100000)},
      {"Saturday", ms(20240106, 100000), ms(20240108, 100000)},
      {"before the first day", ms(20231229, 100000), ms(20240102, 100000)},
      {"first morning", ms(20240102, 90000), ms(20240102, 100000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    table_.seek(c.t);
    EXPECT_EQ(table_.barEndTime(), c.end);
  }
  table_.seek(ms(20231229, 100000));
  EXPECT_TRUE(table_.atBegin());
}

TEST_F(BarTimeTableWalk, SeekPastTheCalendarLeavesOnlyAStepBack) {
  build(kStockSessions, "SH", 30 * kMinute);
  table_.seek(ms(20240108, 160000));
  EXPECT_FALSE(table_.atBegin());
  EXPECT_EQ(table_.barEndTime(), std::numeric_limits<int64_t>::max());
  table_.stepBack();
  EXPECT_EQ(table_.barEndTime(), ms(20240108, 150000));

  // Absurd times are clamped, never overflowed.
  table_.seek(std::numeric_limits<int64_t>::max());
  table_.stepBack();
  EXPECT_EQ(table_.barEndTime(), ms(20240108, 150000));
  table_.seek(std::numeric_limits<int64_t>::min());
  EXPECT_TRUE(table_.atBegin());
}

TEST_F(BarTimeTableWalk, BackwardWalkCollectsBarsBetweenStartAndEnd) {
  build(kStockSessions, "SH", 30 * kMinute);
  // The client's walk: seek the end, step back, take times not before the start.
  const auto walk = [&](int64_t start, int64_t end) {
    std::vector<int64_t> taken;
    table_.seek(end);
    if (table_.atBegin()) return taken;
    table_.stepBack();
    for (int64_t t = table_.barEndTime(); t >= start; t = table_.barEndTime()) {
      taken.push_back(t);
      if (table_.atBegin()) break;
      table_.stepBack();
    }
    return taken;
  };
  EXPECT_EQ(
      walk(ms(20240103, 140000), ms(20240104, 111000)),
      (std::vector<int64_t>{ms(20240104, 110000), ms(20240104, 103000), ms(20240104, 100000),
                            ms(20240103, 150000), ms(20240103, 143000), ms(20240103, 140000)}));

  // Down to the beginning of the calendar: the day's first bar, then all eight of the first day.
  const std::vector<int64_t> all = walk(0, ms(20240103, 101500));
  ASSERT_EQ(all.size(), 9u);
  EXPECT_EQ(all.front(), ms(20240103, 100000));
  EXPECT_EQ(all[1], ms(20240102, 150000));
  EXPECT_EQ(all.back(), ms(20240102, 100000));
  EXPECT_TRUE(table_.atBegin());
  table_.stepBack();  // nothing before the beginning
  EXPECT_EQ(table_.barEndTime(), ms(20240102, 100000));
}

TEST_F(BarTimeTableWalk, NightSessionBarsLieOnTheEveningBefore) {
  build(kNightSessions, "SHFE", kHour);
  ASSERT_EQ(table_.firstSessionStart(), at(-3, 0));
  struct Case {
    const char* name;
    int64_t t;
    int64_t end;
  };
  const Case kCases[] = {
      // Friday evening and Saturday belong to Monday: its night bars lie on the Friday evening.
      {"Friday night", ms(20240105, 213000), ms(20240105, 220000)},
      {"Saturday", ms(20240106, 100000), ms(20240108, 100000)},
      {"Sunday evening", ms(20240107, 213000), ms(20240108, 100000)},
      {"Thursday night", ms(20240104, 223000), ms(20240104, 230000)},
      {"Thursday lunch", ms(20240104, 120000), ms(20240104, 143000)},
      {"Thursday after the close", ms(20240104, 153000), ms(20240104, 220000)},
      {"evening before the first day", ms(20240101, 213000), ms(20240101, 220000)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    table_.seek(c.t);
    EXPECT_EQ(table_.barEndTime(), c.end);
  }

  // Back from Monday's first night bar to Friday's close.
  table_.seek(ms(20240105, 213000));
  table_.stepBack();
  EXPECT_EQ(table_.barEndTime(), ms(20240105, 150000));
}

// ---- minuteBarEndTimes ----

using testsupport::reportedSessions;

// The same times of day on each of `days` (UTC+8 dates); a negative time lies on the evening
// before.
std::vector<int64_t> onEachDay(const std::vector<int32_t>& days,
                               const std::vector<int64_t>& times) {
  std::vector<int64_t> out;
  for (int32_t day : days) {
    for (int64_t t : times) out.push_back(ms(day, 0) + t);
  }
  return out;
}

TEST(MinuteBarEndTimes, FollowTheSessionsOfEachDay) {
  const TradingSessions stock = reportedSessions({{93000, 113000}, {130000, 150000}});
  const TradingSessions futures =
      reportedSessions({{90000, 101500}, {103000, 113000}, {133000, 150000}});
  const TradingSessions night = reportedSessions({{210000, 230000}, {90000, 101500}});
  const TradingSessions midnight =
      reportedSessions({{210000, 235959}, {0, 23000}, {90000, 101500}});
  const TradingSessions allDay = reportedSessions({{0, 200000}});
  struct Case {
    const char* name;
    const char* market;
    const TradingSessions* sessions;
    int64_t period;
    std::vector<int64_t> day;  // bar ends of one day, from its 00:00 UTC+8
  };
  const Case kCases[] = {
      // The lunch break carries what is left of a bar into the afternoon.
      {"SH 90 minutes", "SH", &stock, 90 * kMinute, {at(11, 0), at(14, 0), at(15, 0)}},
      {"SH 2 hours", "SH", &stock, 120 * kMinute, {at(11, 30), at(15, 0)}},
      {"SH 330 minutes", "SH", &stock, 330 * kMinute, {at(15, 0)}},
      {"SH capped at 330", "SH", &stock, 600 * kMinute, {at(15, 0)}},
      {"SZ 30 minutes",
       "SZ",
       &stock,
       30 * kMinute,
       {at(10, 0), at(10, 30), at(11, 0), at(11, 30), at(13, 30), at(14, 0), at(14, 30),
        at(15, 0)}},
      {"futures hour",
       "SHFE",
       &futures,
       kHour,
       {at(10, 0), at(10, 15), at(11, 30), at(14, 30), at(15, 0)}},
      // Night-session bars belong to the evening before.
      {"night hour", "SHFE", &night, kHour, {at(-2, 0), at(-1, 0), at(10, 0), at(10, 15)}},
      // A night session that runs past midnight carries its open bar into the small hours.
      {"midnight 40 minutes",
       "SHFE",
       &midnight,
       40 * kMinute,
       {at(-3, 0) + 40 * kMinute, at(-3, 0) + 80 * kMinute, at(-1, 0), at(-1, 0) + 40 * kMinute, 0,
        at(0, 20), at(1, 0), at(1, 40), at(2, 20), at(2, 30), at(9, 40), at(10, 15)}},
      {"midnight 90 minutes",
       "SHFE",
       &midnight,
       90 * kMinute,
       {at(-1, 0) - 30 * kMinute, 0, at(1, 30), at(2, 30), at(10, 15)}},
      // Other markets cap the period at 360 minutes, IF at 330.
      {"capped at 360",
       "XX",
       &allDay,
       420 * kMinute,
       {0, at(6, 0), at(12, 0), at(18, 0), at(20, 0)}},
      {"IF capped at 330",
       "IF",
       &allDay,
       420 * kMinute,
       {0, at(5, 30), at(11, 0), at(16, 30), at(20, 0)}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> out = {1, 2, 3};  // replaced
    ASSERT_EQ(minuteBarEndTimes(c.market, ms(20240103, 100000), ms(20240103, 100000), c.period,
                                *c.sessions, out),
              0);
    // From the start's day to two days after the end's.
    EXPECT_EQ(out, onEachDay({20240103, 20240104, 20240105}, c.day));
  }
}

TEST(MinuteBarEndTimes, RefusesPeriodsThatAreNotWholeMinutes) {
  const TradingSessions stock = reportedSessions({{93000, 113000}, {130000, 150000}});
  struct Case {
    const char* name;
    int64_t period;
    int64_t start;
    int64_t end;
  };
  const int64_t t = ms(20240103, 100000);
  const Case kCases[] = {
      {"90 seconds", 90000, t, t},
      {"zero", 0, t, t},  // would never leave a session
      {"negative", -kMinute, t, t},
      {"start after end", kMinute, t + 1, t},
      {"beyond the calendar", kMinute, t, std::numeric_limits<int64_t>::max()},
      {"over a century", kMinute, t, t + 36601 * kDay},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<int64_t> out = {7};
    EXPECT_EQ(minuteBarEndTimes("SH", c.start, c.end, c.period, stock, out), 2);
    EXPECT_EQ(out, std::vector<int64_t>{7});
  }
  std::vector<int64_t> out = {7};
  EXPECT_EQ(minuteBarEndTimes("SH", t, t, kMinute, {}, out), 2);
  EXPECT_TRUE(out.empty());
}

TEST(MinuteBarEndTimes, CoverEveryDayFromStartToTwoDaysAfterTheEnd) {
  const TradingSessions stock = reportedSessions({{93000, 113000}, {130000, 150000}});
  std::vector<int64_t> out;
  ASSERT_EQ(
      minuteBarEndTimes("SH", ms(20240103, 140000), ms(20240104, 93000), 5 * kMinute, stock, out),
      0);
  ASSERT_EQ(out.size(), 4u * 48);
  EXPECT_EQ(out.front(), ms(20240103, 93500));
  EXPECT_EQ(out.back(), ms(20240106, 150000));
}

TEST(MinuteBarEndTimes, RepeatedNightSessionsEnd) {
  // A carry left by a session that runs to midnight must not keep a later night session open.
  const TradingSessions twice = reportedSessions({{210000, 235959}, {210000, 235959}});
  std::vector<int64_t> out;
  ASSERT_EQ(minuteBarEndTimes("SHFE", ms(20240103, 100000), ms(20240103, 100000), 40 * kMinute,
                              twice, out),
            0);
  // Both lay the same four ends a day; the table holds each once.
  EXPECT_EQ(out, onEachDay({20240103, 20240104, 20240105},
                           {at(-3, 40), at(-2, 20), at(-1, 0), at(-1, 40)}));
  for (int64_t t : out) EXPECT_GE(t - (ms(20240102, 0)), at(21, 0));
}

// Bars far apart ask only for the bar ends of their own days, and the first end at or after
// each bar is the one the table of every day gives, in whatever order the sessions come.
TEST(MinuteBarEndTimes, NearTheBarsOnlyTheirOwnDays) {
  const TradingSessions stock = reportedSessions({{93000, 113000}, {130000, 150000}});
  const TradingSessions night = reportedSessions({{210000, 230000}, {90000, 101500}});
  const TradingSessions midnight =
      reportedSessions({{210000, 235959}, {0, 23000}, {90000, 101500}});
  const TradingSessions afternoonFirst = reportedSessions({{130000, 150000}, {93000, 113000}});
  const TradingSessions wholeDay = reportedSessions({{0, 235900}});
  // The test quote server's default list.
  const TradingSessions serverDefault = reportedSessions({{173000, 193000}, {210000, 230000}});
  // A session to midnight whose first bar reaches past its close: its carry compares with the
  // last end, which only the day before has made.
  const TradingSessions lateMidnight = reportedSessions({{200000, 235959}, {100000, 210000}});
  struct Case {
    const char* market;
    const TradingSessions* sessions;
    int64_t period;
  };
  const Case kCases[] = {{"SH", &stock, 90 * kMinute},
                         {"SZ", &stock, 15 * kMinute},
                         {"SHFE", &night, kHour},
                         {"SHFE", &midnight, 40 * kMinute},
                         {"SHFE", &midnight, 90 * kMinute},
                         {"XX", &stock, 420 * kMinute},
                         {"SH", &afternoonFirst, 90 * kMinute},
                         {"XX", &wholeDay, 40 * kMinute},
                         {"SH", &serverDefault, 15 * kMinute},
                         {"SHFE", &serverDefault, kHour},
                         {"SHFE", &lateMidnight, 240 * kMinute}};
  // A cluster of days, a lone day a week later, and bars on the evening before a trading day.
  const std::vector<int64_t> times = {
      ms(20240102, 93100),  ms(20240102, 145900), ms(20240103, 220000), ms(20240104, 10000),
      ms(20240104, 100000), ms(20240111, 133000), ms(20240111, 235900), ms(20240112, 90000)};
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.market << " " << c.period / kMinute);
    std::vector<int64_t> all;
    std::vector<int64_t> near;
    ASSERT_EQ(minuteBarEndTimes(c.market, times.front(), times.back(), c.period, *c.sessions, all),
              0);
    ASSERT_EQ(minuteBarEndTimesNear(c.market, times, c.period, *c.sessions, near), 0);
    EXPECT_LT(near.size(), all.size());
    EXPECT_TRUE(testsupport::nearBarEndsAgree(c.market, times, c.period, *c.sessions));
  }

  // Two bars a year apart: six days of bar ends, not a year's.
  std::vector<int64_t> out;
  ASSERT_EQ(minuteBarEndTimesNear("SH", {ms(20230103, 93500), ms(20240103, 93500)}, 15 * kMinute,
                                  stock, out),
            0);
  EXPECT_EQ(out.size(), 6u * 16);
  std::vector<int64_t> none;
  EXPECT_EQ(minuteBarEndTimesNear("SH", {}, 15 * kMinute, stock, none), 2);
}

}  // namespace
}  // namespace quoter
