/*
 * Tests adjustKLines, which rewrites in place the open, high, low, close and preClose of K-line
 * bars, given a list of dividend events and one of four modes. The expectations show front modes
 * changing bars before an event's time and back modes changing bars at or after it. Modes 1 and 2
 * use the interest, bonus, gift and rights fields; modes 3 and 4 use only the ratio dr. Bars start
 * at 10.0 with fixed non-price fields, so adjustedPrices can check that the prices move together
 * and nothing else moves. Events with a zero, negative or non-finite divisor or ratio are skipped,
 * and records that are not bars are dropped.
 */
#include "client/dividend_adjust.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <memory>
#include <vector>

namespace se {
namespace {

constexpr int64_t kT = 1704124800000;  // the event's ex-rights time
// Milliseconds, matching the millisecond times of bars and events.
constexpr int64_t kDay = 86400000;
// The values passed as mode; the last test also passes 0 and 5, under which nothing is adjusted.
enum Mode { kFront = 1, kBack = 2, kFrontRatio = 3, kBackRatio = 4 };

// All five prices start equal. The non-price fields carry distinct values that adjustedPrices
// checks are kept.
std::shared_ptr<quoter::KLineData> bar(int64_t time, double price = 10.0) {
  auto b = std::make_shared<quoter::KLineData>();
  b->time = time;
  b->open = b->high = b->low = b->close = b->preClose = price;
  b->volume = 12345;
  b->amount = 678.5;
  b->openInterest = 42;
  b->settelementPrice = 10.25;
  b->suspendFlag = 1;
  return b;
}

// Every field defaults to zero, so a case names only the fields it sets; time defaults to kT.
struct Event {
  int64_t time = kT;
  double interest = 0;
  double stockBonus = 0;
  double stockGift = 0;
  double allotNum = 0;
  double allotPrice = 0;
  double dr = 0;
};

// DividData entries are pushed in list order; two entries may share one time.
DividList events(std::initializer_list<Event> list) {
  DividList out;
  for (const Event& e : list) {
    auto d = std::make_shared<quoter::DividData>();
    d->time = e.time;
    d->interest = e.interest;
    d->stockBonus = e.stockBonus;
    d->stockGift = e.stockGift;
    d->allotNum = e.allotNum;
    d->allotPrice = e.allotPrice;
    d->dr = e.dr;
    out.push_back(d);
  }
  return out;
}

// Adjusts bars at the given times (all priced 10.0) and returns each bar's five prices, which
// must agree with each other.
std::vector<double> adjustedPrices(const std::vector<int64_t>& times, const DividList& divids,
                                   int32_t mode) {
  quoter::RecordList records;
  for (int64_t t : times) records.push_back(bar(t));
  adjustKLines(records, divids, mode);
  std::vector<double> prices;
  for (const auto& r : records) {
    const auto& b = dynamic_cast<const quoter::KLineData&>(*r);
    EXPECT_EQ(b.open, b.high);
    EXPECT_EQ(b.open, b.low);
    EXPECT_EQ(b.open, b.close);
    EXPECT_EQ(b.open, b.preClose);
    // The fields that are not prices never change.
    EXPECT_EQ(b.volume, 12345);
    EXPECT_EQ(b.amount, 678.5);
    EXPECT_EQ(b.openInterest, 42);
    EXPECT_EQ(b.settelementPrice, 10.25);
    EXPECT_EQ(b.suspendFlag, 1);
    // bar() never sets dr or totaldr, so these check that the adjustment leaves them at 1.0.
    EXPECT_EQ(b.dr, 1.0);
    EXPECT_EQ(b.totaldr, 1.0);
    prices.push_back(b.open);
  }
  return prices;
}

TEST(AdjustKLines, OneEventAtTheExRightsTime) {
  struct Case {
    const char* name;
    int32_t mode;
    Event event;
    double before, at, after;  // bars at T - 1 day, T, T + 1 day
  };
  // Worked from the expectations. Front takes (price - interest + allotNum × allotPrice) / (1 +
  // bonus + gift + allotNum), so rights of 0.25 at 4 give (10 + 1) / 1.25 = 8.8. Back multiplies
  // by that sum, adds the interest and subtracts the rights cost: 10 × 1.25 - 1 = 11.5. Ratio
  // modes divide or multiply by dr. Front leaves the bar at T alone; back changes it.
  const Case kCases[] = {
      {"front interest", kFront, {.interest = 0.5}, 9.5, 10.0, 10.0},
      {"back interest", kBack, {.interest = 0.5}, 10.0, 10.5, 10.5},
      {"front bonus", kFront, {.stockBonus = 1.0}, 5.0, 10.0, 10.0},
      {"back bonus", kBack, {.stockBonus = 1.0}, 10.0, 20.0, 20.0},
      {"front gift", kFront, {.stockGift = 1.0}, 5.0, 10.0, 10.0},
      {"front rights", kFront, {.allotNum = 0.3, .allotPrice = 10}, 10.0, 10.0, 10.0},
      {"front rights at 4", kFront, {.allotNum = 0.25, .allotPrice = 4}, 8.8, 10.0, 10.0},
      {"back rights at 4", kBack, {.allotNum = 0.25, .allotPrice = 4}, 10.0, 11.5, 11.5},
      {"front ratio", kFrontRatio, {.dr = 1.25}, 8.0, 10.0, 10.0},
      {"back ratio", kBackRatio, {.dr = 1.25}, 10.0, 12.5, 12.5},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Event e = c.event;
    e.time = kT;
    EXPECT_EQ(adjustedPrices({kT - kDay, kT, kT + kDay}, events({e}), c.mode),
              (std::vector<double>{c.before, c.at, c.after}));
  }
}

TEST(AdjustKLines, EventsOutsideTheBars) {
  // Before both bars: only back modes see it, giving 10 + 0.5 or 10 × 2 on each bar.
  const Event early{.time = kT - 10 * kDay, .interest = 0.5, .dr = 2.0};
  // After both bars: only front modes see it, giving 10 - 0.5 or 10 / 2.
  const Event late{.time = kT + 10 * kDay, .interest = 0.5, .dr = 2.0};
  const std::vector<int64_t> times{kT - kDay, kT};
  struct Case {
    int32_t mode;
    Event event;
    std::vector<double> expected;
  };
  const Case kCases[] = {
      {kFront, early, {10.0, 10.0}}, {kFrontRatio, early, {10.0, 10.0}},
      {kBack, early, {10.5, 10.5}},  {kBackRatio, early, {20.0, 20.0}},
      {kFront, late, {9.5, 9.5}},    {kFrontRatio, late, {5.0, 5.0}},
      {kBack, late, {10.0, 10.0}},   {kBackRatio, late, {10.0, 10.0}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << "mode " << c.mode << " event " << c.event.time);
    EXPECT_EQ(adjustedPrices(times, events({c.event}), c.mode), c.expected);
  }
}

TEST(AdjustKLines, ThreeEventsAroundTwoWeeklyBars) {
  const int64_t b1 = kT;
  const int64_t b2 = kT + 7 * kDay;
  const DividList divids = events({{.time = b1 + kDay, .interest = 0.5, .dr = 2.0},
                                   {.time = b1 + 2 * kDay, .interest = 0.25, .dr = 4.0},
                                   {.time = b2 + kDay, .interest = 1.0, .dr = 8.0}});
  // front: all three events reach B1, only the third B2; back: B2 gets the first two.
  EXPECT_EQ(adjustedPrices({b1, b2}, divids, kFront), (std::vector<double>{8.25, 9.0}));
  // Back: B1 precedes every event, and B2 gets 10 + 0.5 + 0.25. Front gives B1 10 - 0.5 - 0.25 -
  // 1.0 = 8.25 and B2 10 - 1.0.
  EXPECT_EQ(adjustedPrices({b1, b2}, divids, kBack), (std::vector<double>{10.0, 10.75}));
  // Ratios compound: B1 is 10 / (2 × 4 × 8) = 0.15625 and B2 is 10 / 8.
  EXPECT_EQ(adjustedPrices({b1, b2}, divids, kFrontRatio), (std::vector<double>{0.15625, 1.25}));
  // B2 gets 10 × 2 × 4 = 80.
  EXPECT_EQ(adjustedPrices({b1, b2}, divids, kBackRatio), (std::vector<double>{10.0, 80.0}));
}

TEST(AdjustKLines, SkipsEventsWithoutAUsableDivisorOrRatio) {
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const Event good{.time = kT + kDay, .interest = 0.5, .dr = 2.0};
  struct Case {
    const char* name;
    int32_t mode;
    Event bad;
  };
  // Front divisors of 1 + (-1) = 0, 1 - 1 - 0.5 = -0.5 and NaN; back multipliers of 1 - 1 = 0 and
  // infinity; ratios of zero, negative, infinite or NaN.
  const Case kCases[] = {
      {"front, divisor 0", kFront, {.interest = 0.5, .stockBonus = -1.0}},
      {"front, divisor below 0", kFront, {.interest = 0.5, .stockGift = -1.0, .allotNum = -0.5}},
      {"front, divisor NaN", kFront, {.stockBonus = nan}},
      {"back, multiplier 0", kBack, {.interest = 0.5, .stockGift = -1.0}},
      {"back, multiplier infinite", kBack, {.stockBonus = inf}},
      {"front ratio, missing dr", kFrontRatio, {.dr = 0}},
      {"front ratio, negative dr", kFrontRatio, {.dr = -1.25}},
      {"front ratio, infinite dr", kFrontRatio, {.dr = inf}},
      {"back ratio, missing dr", kBackRatio, {.dr = 0}},
      {"back ratio, NaN dr", kBackRatio, {.dr = nan}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    Event bad = c.bad;
    bad.time = kT;
    // Bars before, at and two days after T, so both modes have bars on both sides of the bad event
    // at T and of the good one at T + 1 day.
    const std::vector<int64_t> times{kT - kDay, kT, kT + 2 * kDay};
    // Alone, the event changes nothing; beside a good event, only the good one counts.
    EXPECT_EQ(adjustedPrices(times, events({bad}), c.mode),
              (std::vector<double>{10.0, 10.0, 10.0}));
    // With the good event beside it, the result must equal the good event alone, not merely differ
    // from 10.
    EXPECT_EQ(adjustedPrices(times, events({bad, good}), c.mode),
              adjustedPrices(times, events({good}), c.mode));
  }
}

TEST(AdjustKLines, TwoEventsOfOneTimeBothReachTheBarAtThatTime) {
  // Both events take the default time kT.
  const DividList divids = events({{.dr = 2.0}, {.dr = 4.0}});
  // Back: the bars at and after T get 10 × 2 × 4 = 80.
  EXPECT_EQ(adjustedPrices({kT - kDay, kT, kT + kDay}, divids, kBackRatio),
            (std::vector<double>{10.0, 80.0, 80.0}));
  // Front: the bar before T gets 10 / (2 × 4) = 1.25.
  EXPECT_EQ(adjustedPrices({kT - kDay, kT, kT + kDay}, divids, kFrontRatio),
            (std::vector<double>{1.25, 10.0, 10.0}));
}

TEST(AdjustKLines, EachPriceFieldMovesOnItsOwn) {
  auto b = bar(kT - kDay);
  b->open = 10;
  b->high = 12;
  b->low = 8;
  b->close = 11;
  b->preClose = 9;
  quoter::RecordList records{b};
  // Each field drops by 0.5 on its own value, so none is copied from another.
  adjustKLines(records, events({{.interest = 0.5}}), kFront);
  EXPECT_EQ(b->open, 9.5);
  EXPECT_EQ(b->high, 11.5);
  EXPECT_EQ(b->low, 7.5);
  EXPECT_EQ(b->close, 10.5);
  EXPECT_EQ(b->preClose, 8.5);
}

TEST(AdjustKLines, LeavesTheRecordsWithoutWork) {
  // A tick record, not a bar.
  const auto tick = std::make_shared<quoter::QuoterAllData>();
  const auto kline = bar(kT - kDay);
  const DividList divids = events({{.interest = 0.5}});
  struct Case {
    const char* name;
    quoter::RecordList records;
    DividList divids;
    int32_t mode;
    size_t expectedSize;
    double expectedPrice;  // of the bar, when it is kept
  };
  // In each case the list must come back equal and the shared bar unadjusted. The loop runs before
  // the mixed call below, which is the only call that changes kline.
  const Case kCases[] = {
      {"no events", {kline}, {}, kFront, 1, 10.0},
      {"no bars", {tick}, divids, kFront, 1, 10.0},
      {"none", {kline}, divids, 0, 1, 10.0},
      {"unknown type", {kline}, divids, 5, 1, 10.0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    quoter::RecordList records = c.records;
    adjustKLines(records, c.divids, c.mode);
    EXPECT_EQ(records, c.records);
    EXPECT_EQ(kline->open, c.expectedPrice);
  }

  // Records that are not bars are dropped from an adjusted series.
  quoter::RecordList mixed{tick, kline, nullptr};
  // The tick and the null entry are removed, and the bar is adjusted to 10 - 0.5.
  adjustKLines(mixed, divids, kFront);
  EXPECT_EQ(mixed, (quoter::RecordList{kline}));
  EXPECT_EQ(kline->open, 9.5);
}

}  // namespace
}  // namespace se
