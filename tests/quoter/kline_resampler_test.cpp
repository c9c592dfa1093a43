#include "quoter/kline_resampler.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <iterator>
#include <limits>
#include <memory>
#include <ostream>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "quoter/period_ends.h"
#include "tests/support/child_process.h"
#include "tests/support/reported_sessions.h"
#include "utils/time_utils.h"

// Week ends, trading days and bar ends count in UTC+8 and run here. Month to year ends and the
// minute resampler's same-day test use the machine's zone: those run in child processes with a
// pinned TZ (KLineResamplerInZone), since this binary has threads and TZ must not change under
// them.

namespace quoter {
namespace {

constexpr int64_t kMinute = 60000;
constexpr int64_t kDay = 86400000;
constexpr int32_t kBarsType = 3001;

int64_t ms(int32_t yyyymmdd, int32_t hhmmss) { return dateTimeToMs(yyyymmdd, hhmmss); }
int64_t lastMsOf(int32_t yyyymmdd) { return ms(yyyymmdd, 235959) + 999; }

std::shared_ptr<KLineData> bar(int64_t time, double high, double low, int64_t volume) {
  auto b = std::make_shared<KLineData>();
  b->time = time;
  b->high = high;
  b->low = low;
  b->volume = volume;
  return b;
}

// Day bars at 00:00 UTC+8 whose volumes are 1 << index, so a merged bar's volume names its
// sources.
RecordList dayBars(const std::vector<int32_t>& dates) {
  RecordList out;
  for (std::size_t i = 0; i < dates.size(); ++i) {
    out.push_back(bar(ms(dates[i], 0), 1, 1, int64_t{1} << i));
  }
  return out;
}

struct Merged {
  int64_t time;
  int64_t volume;
  bool operator==(const Merged&) const = default;
};

std::vector<Merged> merged(const RecordList& bars) {
  std::vector<Merged> out;
  for (const QuoterPtr& p : bars) {
    const auto* k = dynamic_cast<const KLineData*>(p.get());
    out.push_back({p->time, k != nullptr ? k->volume : -1});
  }
  return out;
}

void PrintTo(const Merged& m, std::ostream* os) { *os << "{" << m.time << ", " << m.volume << "}"; }

const TradingSessions kStockSessions = {{ms(20230601, 93000), ms(20230601, 113000)},
                                        {ms(20230601, 130000), ms(20230601, 150000)}};

TEST(KLineResampler, EqualPeriodsInsertTheSourcePointersAtTheFront) {
  const RecordList src = dayBars({20240102, 20240103});
  const QuoterPtr kept = bar(1, 1, 1, 1);
  for (int32_t kind : {0, 1, 4, 9}) {
    SCOPED_TRACE(kind);
    RecordList dst = {kept};
    KLineResampler resampler;
    EXPECT_EQ(resampler.resample(src, dst, "SH", "600000", kMinute, kMinute, kind, kBarsType,
                                 kStockSessions),
              0);
    EXPECT_EQ(dst, (RecordList{src[0], src[1], kept}));
  }
}

TEST(KLineResampler, TradingDayRefusals) {
  const RecordList src = dayBars({20240102, 20240103});
  struct Case {
    const char* name;
    int64_t period;
    bool emptySource;
    bool cleared;
  };
  const Case kCases[] = {
      {"not whole days", 90000000, false, false},
      {"zero", 0, false, false},
      {"negative", -2 * kDay, false, false},
      {"empty source", 2 * kDay, true, true},
  };
  KLineResampler resampler;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordList dst = {bar(1, 1, 1, 1)};
    EXPECT_EQ(resampler.resample(c.emptySource ? RecordList{} : src, dst, "SH", "600000", kDay,
                                 c.period, KLineResampler::kTradingDays, kBarsType, {}),
              1);
    EXPECT_EQ(dst.empty(), c.cleared);
  }
}

TEST(KLineResampler, TradingDaysGroupByCountAndBreakAtLongHolidays) {
  struct Case {
    const char* name;
    int64_t days;
    std::vector<int32_t> dates;
    std::vector<Merged> expected;
  };
  const std::vector<int32_t> twoWeeks = {20240108, 20240109, 20240110, 20240111, 20240112,
                                         20240115, 20240116, 20240117, 20240118, 20240119};
  const Case kCases[] = {
      {"weeks of five", 5, twoWeeks, {{ms(20240112, 0), 0x1F}, {ms(20240119, 0), 0x3E0}}},
      // The weekend is a gap longer than two days: the bar breaks there, and the next one takes
      // what the broken one still had to take.
      {"pairs",
       2,
       twoWeeks,
       {{ms(20240109, 0), 0x3},
        {ms(20240111, 0), 0xC},
        {ms(20240112, 0), 0x10},
        {ms(20240115, 0), 0x20},
        {ms(20240117, 0), 0xC0},
        {ms(20240119, 0), 0x300}}},
      {"holiday inside a week",
       5,
       {20240108, 20240109, 20240122, 20240123, 20240124, 20240125, 20240126, 20240129, 20240130},
       {{ms(20240109, 0), 0x3}, {ms(20240124, 0), 0x1C}, {ms(20240130, 0), 0x1E0}}},
      {"one bar", 5, {20240108}, {{ms(20240108, 0), 0x1}}},
  };
  KLineResampler resampler;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordList dst = {bar(1, 1, 1, 1)};
    ASSERT_EQ(resampler.resample(dayBars(c.dates), dst, "SH", "600000", kDay, c.days * kDay,
                                 KLineResampler::kTradingDays, kBarsType, {}),
              0);
    EXPECT_EQ(merged(dst), c.expected);
  }
}

TEST(KLineResampler, MinuteRefusals) {
  KLineResampler resampler;
  RecordList dst = {bar(1, 1, 1, 1)};
  const RecordList src = {bar(ms(20240102, 93100), 1, 1, 1)};
  EXPECT_EQ(resampler.resample(src, dst, "SH", "600000", kMinute, 90000, KLineResampler::kMinutes,
                               kBarsType, kStockSessions),
            2);
  EXPECT_EQ(resampler.resample({}, dst, "SH", "600000", kMinute, 5 * kMinute,
                               KLineResampler::kMinutes, kBarsType, kStockSessions),
            2);
  EXPECT_EQ(dst.size(), 1u);
}

// One-minute bars at `times`, each with open = close = its index: a merged bar's open and close
// name the first and last bar it took.
RecordList indexedBars(const std::vector<int64_t>& times) {
  RecordList out;
  for (std::size_t i = 0; i < times.size(); ++i) {
    auto b = bar(times[i], 1, 1, 1);
    b->open = static_cast<double>(i);
    b->close = static_cast<double>(i);
    out.push_back(std::move(b));
  }
  return out;
}

struct Span {
  int64_t time;
  double first;
  double last;
  bool operator==(const Span&) const = default;
};

void PrintTo(const Span& s, std::ostream* os) {
  *os << "{" << s.time << ", " << s.first << ".." << s.last << "}";
}

// The bar ends the resampler lays over `times`, and the bars it makes of them.
struct MinuteResult {
  std::vector<int64_t> ends;
  std::vector<Span> bars;
};

MinuteResult resampledOver(const std::vector<int64_t>& times, std::string_view market,
                           int64_t period, const TradingSessions& sessions) {
  MinuteResult result;
  EXPECT_EQ(minuteBarEndTimesNear(market, times, period, sessions, result.ends), 0);
  KLineResampler resampler;
  RecordList dst;
  EXPECT_EQ(resampler.resample(indexedBars(times), dst, market, "600000", kMinute, period,
                               KLineResampler::kMinutes, kBarsType, sessions),
            0);
  for (const QuoterPtr& p : dst) {
    const auto& k = dynamic_cast<const KLineData&>(*p);
    result.bars.push_back({k.time, k.open, k.close});
  }
  return result;
}

// The ends that bars at `times` can meet: from the first bar to the first end at or after the last
// one, in the table's order.
std::vector<int64_t> reachable(const std::vector<int64_t>& ends,
                               const std::vector<int64_t>& times) {
  int64_t last = std::numeric_limits<int64_t>::max();
  for (int64_t e : ends) {
    if (e >= times.back()) last = std::min(last, e);
  }
  std::vector<int64_t> out;
  std::copy_if(ends.begin(), ends.end(), std::back_inserter(out),
               [&](int64_t e) { return e >= times.front() && e <= last; });
  return out;
}

using testsupport::reportedSessions;

// Sessions that overlap, touch or repeat lay each bar end once, and give the bars of the one
// list that covers the same hours.
TEST(KLineResampler, OverlappingSessionsGiveTheBarsOfTheirUnion) {
  struct Case {
    const char* name;
    const char* market;
    int64_t period;
    TradingSessions sessions;
    TradingSessions covering;
  };
  const Case kCases[] = {
      {"whole day 16 times", "XX", 5 * kMinute, reportedSessions({{0, 235900}}, 16),
       reportedSessions({{0, 235900}})},
      {"stock day 16 times", "SH", 30 * kMinute,
       reportedSessions({{93000, 113000}, {130000, 150000}}, 16),
       reportedSessions({{93000, 113000}, {130000, 150000}})},
      {"overlapping", "SHFE", 15 * kMinute, reportedSessions({{90000, 101500}, {100000, 113000}}),
       reportedSessions({{90000, 113000}})},
      {"touching", "SHFE", 15 * kMinute, reportedSessions({{90000, 100000}, {100000, 113000}}),
       reportedSessions({{90000, 113000}})},
      {"nested", "SH", 5 * kMinute, reportedSessions({{93000, 150000}, {100000, 110000}}),
       reportedSessions({{93000, 150000}})},
      {"night session twice", "SHFE", 60 * kMinute,
       reportedSessions({{210000, 230000}, {90000, 101500}}, 2),
       reportedSessions({{210000, 230000}, {90000, 101500}})},
      {"afternoon first, twice", "SZ", 15 * kMinute,
       reportedSessions({{130000, 150000}, {93000, 113000}}, 2),
       reportedSessions({{93000, 113000}, {130000, 150000}})},
      // The night session's bars, on the evening before, meet the day session's of that evening.
      {"night overlapping the evening before", "XX", 60 * kMinute,
       reportedSessions({{90000, 210000}, {200000, 220000}}),
       reportedSessions({{90000, 210000}, {210000, 220000}})},
  };
  // A bar every seven minutes, day and night, for three days.
  std::vector<int64_t> times;
  for (int64_t t = ms(20240102, 0); t < ms(20240105, 0); t += 7 * kMinute) times.push_back(t);
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const MinuteResult got = resampledOver(times, c.market, c.period, c.sessions);
    const MinuteResult expected = resampledOver(times, c.market, c.period, c.covering);
    ASSERT_FALSE(expected.bars.empty());
    // At the table's first and last days a list may lay an end that the other lays only on a
    // day outside the table; no bar reaches those.
    EXPECT_EQ(reachable(got.ends, times), reachable(expected.ends, times));
    EXPECT_EQ(got.bars, expected.bars);
  }
}

// The case that made the table sixteen times its size: one bar a day for years, sixteen copies of
// a whole-day session.
TEST(KLineResampler, SixteenCopiesOfASessionCostWhatOneDoes) {
  std::vector<int64_t> times;
  for (int64_t t = ms(20200101, 120000); t < ms(20230101, 0); t += kDay) times.push_back(t);
  const TradingSessions one = reportedSessions({{0, 235900}});
  const MinuteResult once = resampledOver(times, "XX", 5 * kMinute, one);
  const MinuteResult sixteen =
      resampledOver(times, "XX", 5 * kMinute, reportedSessions({{0, 235900}}, 16));
  // Each day and the two after it, 289 ends a day: the open at 00:00, every five minutes, and the
  // close at 23:59.
  EXPECT_EQ(once.ends.size(), (times.size() + 2) * 289);
  EXPECT_EQ(sixteen.ends.size(), once.ends.size());
  std::vector<int64_t> table;
  ASSERT_EQ(minuteBarEndTimesNear("XX", times, 5 * kMinute, one, table), 0);
  const std::size_t oneCapacity = table.capacity();
  table = {};
  ASSERT_EQ(
      minuteBarEndTimesNear("XX", times, 5 * kMinute, reportedSessions({{0, 235900}}, 16), table),
      0);
  EXPECT_LE(table.capacity(), 2 * oneCapacity);
  EXPECT_EQ(sixteen.bars, once.bars);
  EXPECT_EQ(once.bars.size(), times.size());
}

TEST(KLineResampler, CalendarKindsWithoutWork) {
  const RecordList src = dayBars({20240102, 20240103});
  const QuoterPtr kept = bar(1, 1, 1, 1);
  KLineResampler ready;
  ready.initPeriodEnds();
  struct Case {
    const char* name;
    const KLineResampler* resampler;
    const RecordList* src;
    int32_t kind;
    RecordList expected;
  };
  const RecordList none;
  const KLineResampler unready;
  const Case kCases[] = {
      {"copy", &ready, &src, KLineResampler::kCopy, src},
      {"unknown kind", &ready, &src, 8, {kept}},
      {"negative kind", &ready, &src, -1, {kept}},
      {"empty source", &ready, &none, KLineResampler::kMonth, {kept}},
      // No period-end table yet: nothing to resample with.
      {"table not built", &unready, &src, KLineResampler::kMonth, {kept}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordList dst = {kept};
    EXPECT_EQ(
        c.resampler->resample(*c.src, dst, "SH", "600000", kDay, 2 * kDay, c.kind, kBarsType, {}),
        0);
    EXPECT_EQ(dst, c.expected);
  }
}

TEST(KLineResampler, WeeksEndOnSundayInUtc8AndTheLastIsStampedWithItsFriday) {
  KLineResampler resampler;
  resampler.initPeriodEnds();
  const RecordList src =
      dayBars({20240108, 20240109, 20240110, 20240111, 20240112, 20240115, 20240116, 20240117,
               20240118, 20240119, 20240122, 20240123, 20240124});
  RecordList dst;
  ASSERT_EQ(resampler.resample(src, dst, "SH", "600000", kDay, 7 * kDay, KLineResampler::kWeek,
                               kBarsType, {}),
            0);
  EXPECT_EQ(merged(dst), (std::vector<Merged>{{lastMsOf(20240114), 0x1F},
                                              {lastMsOf(20240121), 0x3E0},
                                              {ms(20240126, 160000), 0x1C00}}));
}

TEST(KLineResampler, MergeBarsTakesEndsExtremesAndSums) {
  const auto full = [](int64_t time, double open, double high, double low, double close,
                       int64_t volume) {
    auto b = bar(time, high, low, volume);
    b->open = open;
    b->close = close;
    b->preClose = open - 1;
    b->settelementPrice = close + 1;
    b->openInterest = time * 10;
    b->amount = volume * 2.5;
    b->dr = 0.5;
    b->totaldr = 0.25;
    b->suspendFlag = 1;
    return b;
  };
  const RecordList bars = {full(1, 10, 10, 9, 9.5, 3), full(2, 9.5, 12, 8, 11, 4),
                           full(3, 11, 11, 10, 10.5, 5)};
  RecordList dst;
  KLineResampler::mergeBars(bars, 0, 3, 77, dst, kBarsType);
  ASSERT_EQ(dst.size(), 1u);
  const auto& m = dynamic_cast<const KLineData&>(*dst[0]);
  EXPECT_EQ(m.time, 77);
  EXPECT_EQ(m.open, 10);
  EXPECT_EQ(m.preClose, 9);
  EXPECT_EQ(m.close, 10.5);
  EXPECT_EQ(m.settelementPrice, 11.5);
  EXPECT_EQ(m.openInterest, 30);
  EXPECT_EQ(m.high, 12);
  EXPECT_EQ(m.low, 8);
  EXPECT_EQ(m.volume, 12);
  EXPECT_EQ(m.amount, 30);
  EXPECT_EQ(m.dr, 1.0);
  EXPECT_EQ(m.totaldr, 1.0);
  EXPECT_EQ(m.suspendFlag, 0);

  // Negative prices: the running maximum starts below every finite double.
  dst.clear();
  KLineResampler::mergeBars({bar(1, -3, -5, 1), bar(2, -2, -4, 1)}, 0, 2, 9, dst, kBarsType);
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(dynamic_cast<const KLineData&>(*dst[0]).high, -2);
  EXPECT_EQ(dynamic_cast<const KLineData&>(*dst[0]).low, -5);
}

TEST(KLineResampler, MergeBarsSkipsOtherClassesAndBadSpans) {
  auto figures = [](int64_t item1, int64_t item0) {
    auto b = std::make_shared<BuySellData>();
    b->item1 = item1;
    b->item0 = item0;
    return b;
  };
  const QuoterPtr k1 = bar(1, 5, 1, 2);
  const QuoterPtr k2 = bar(2, 7, 3, 3);
  const QuoterPtr b1 = figures(1, 2);
  const QuoterPtr b2 = figures(10, 20);
  struct Case {
    const char* name;
    RecordList src;
    std::size_t first;
    std::size_t end;
    int32_t dataType;
    int64_t volume;  // of the merged K-line; -1 for none appended
  };
  const Case kCases[] = {
      {"other class inside", {k1, b1, k2}, 0, 3, kBarsType, 5},
      {"other class at the end", {k1, k2, b1}, 0, 3, kBarsType, -1},
      {"other class at the start", {b1, k1, k2}, 0, 3, kBarsType, -1},
      {"empty source", {}, 0, 1, kBarsType, -1},
      {"first past the end", {k1, k2}, 2, 3, kBarsType, -1},
      {"end zero", {k1, k2}, 0, 0, kBarsType, -1},
      {"end past the end", {k1, k2}, 0, 3, kBarsType, -1},
      {"empty span", {k1, k2}, 1, 1, kBarsType, -1},
      {"reversed span", {k1, k2}, 1, 0, kBarsType, -1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordList dst;
    KLineResampler::mergeBars(c.src, c.first, c.end, 9, dst, c.dataType);
    if (c.volume < 0) {
      EXPECT_TRUE(dst.empty());
    } else {
      ASSERT_EQ(dst.size(), 1u);
      EXPECT_EQ(dynamic_cast<const KLineData&>(*dst[0]).volume, c.volume);
      EXPECT_EQ(dynamic_cast<const KLineData&>(*dst[0]).high, 7);
    }
  }

  // Buy/sell figures sum over their own class, whatever the ends are.
  RecordList dst;
  KLineResampler::mergeBars({k1, b1, k2, b2}, 0, 4, 9, dst, KLineResampler::kBuySellDataType);
  ASSERT_EQ(dst.size(), 1u);
  const auto& sums = dynamic_cast<const BuySellData&>(*dst[0]);
  EXPECT_EQ(sums.time, 9);
  EXPECT_EQ(sums.item1, 11);
  EXPECT_EQ(sums.item0, 22);

  // Sums wrap instead of overflowing.
  dst.clear();
  KLineResampler::mergeBars({bar(1, 1, 1, std::numeric_limits<int64_t>::max()), bar(2, 1, 1, 1)}, 0,
                            2, 9, dst, kBarsType);
  ASSERT_EQ(dst.size(), 1u);
  EXPECT_EQ(dynamic_cast<const KLineData&>(*dst[0]).volume, std::numeric_limits<int64_t>::min());
}

TEST(PeriodEnds, WeekEndsAndCivilTimesCountInUtc8) {
  struct Case {
    const char* name;
    int64_t t;
    int64_t weekEnd;
  };
  const Case kCases[] = {
      {"Wednesday noon", ms(20240110, 120000), lastMsOf(20240114)},
      {"Monday 00:00", ms(20240108, 0), lastMsOf(20240114)},
      {"Sunday's last ms", lastMsOf(20240114), lastMsOf(20240114)},
      {"Sunday 23:59 the week before", ms(20240107, 235900), lastMsOf(20240107)},
      {"1970-01-01, a Thursday", 0, lastMsOf(19700104)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(weekEndMs(c.t), c.weekEnd);
  }
  // Clamped, never overflowed.
  EXPECT_GT(weekEndMs(std::numeric_limits<int64_t>::max()), 0);
  EXPECT_LT(weekEndMs(std::numeric_limits<int64_t>::min()), 0);

  EXPECT_EQ(civilToEpochSeconds(1970, 1, 1, 0, 0, 0), -28800);
  EXPECT_EQ(dateTimeToMs(19700101, 80000), 0);
  EXPECT_EQ(dateTimeToMs(20240229, 235959), 1709222399000);
  EXPECT_EQ(dateTimeToMs(20240301, 0) - dateTimeToMs(20240228, 0), 2 * kDay);
  EXPECT_EQ(dateTimeToMs(21000301, 0) - dateTimeToMs(21000228, 0), kDay);
  // Fields are not range-checked, and the largest inputs stay in range.
  EXPECT_EQ(dateTimeToMs(20240132, 0), dateTimeToMs(20240201, 0));
  EXPECT_GT(dateTimeToMs(std::numeric_limits<int32_t>::max(), std::numeric_limits<int32_t>::max()),
            dateTimeToMs(99991231, 0));
  EXPECT_LT(civilToEpochSeconds(std::numeric_limits<int32_t>::min(), 1, 1, 0, 0, 0), 0);
}

// ---- In the machine's zone: run in children under a pinned TZ ----

// One day of SH one-minute bars: 09:30, 09:31 ... 11:30, 13:01 ... 15:00, each of volume 1 and
// with open = close = its index in the day, minus the bars at the times listed in `missing`.
RecordList minuteDay(int32_t date, const std::vector<int32_t>& missing = {}) {
  RecordList out;
  int index = 0;
  const auto add = [&](int64_t time) {
    const bool skip = std::find_if(missing.begin(), missing.end(), [&](int32_t hhmmss) {
                        return ms(date, hhmmss) == time;
                      }) != missing.end();
    if (!skip) {
      auto b = bar(time, index + 0.5, index - 0.5, 1);
      b->open = index;
      b->close = index;
      out.push_back(b);
    }
    ++index;
  };
  for (int64_t t = ms(date, 93000); t <= ms(date, 113000); t += kMinute) add(t);
  for (int64_t t = ms(date, 130100); t <= ms(date, 150000); t += kMinute) add(t);
  return out;
}

RecordList concat(RecordList a, const RecordList& b) {
  a.insert(a.end(), b.begin(), b.end());
  return a;
}

// The five-minute bar ends of a full SH day.
std::vector<int64_t> fiveMinuteEnds(int32_t date) {
  std::vector<int64_t> out;
  for (int64_t t = ms(date, 93500); t <= ms(date, 113000); t += 5 * kMinute) out.push_back(t);
  for (int64_t t = ms(date, 130500); t <= ms(date, 150000); t += 5 * kMinute) out.push_back(t);
  return out;
}

RecordList resampleMinutes(const RecordList& src, int64_t period) {
  KLineResampler resampler;
  RecordList dst;
  EXPECT_EQ(resampler.resample(src, dst, "SH", "600000", kMinute, period, KLineResampler::kMinutes,
                               kBarsType, kStockSessions),
            0);
  return dst;
}

void expectFullDaysInFiveMinuteBars() {
  const RecordList dst =
      resampleMinutes(concat(minuteDay(20240102), minuteDay(20240103)), 5 * kMinute);
  std::vector<int64_t> ends = fiveMinuteEnds(20240102);
  const std::vector<int64_t> second = fiveMinuteEnds(20240103);
  ends.insert(ends.end(), second.begin(), second.end());
  ASSERT_EQ(dst.size(), ends.size());
  for (std::size_t i = 0; i < dst.size(); ++i) {
    SCOPED_TRACE(i);
    const auto& b = dynamic_cast<const KLineData&>(*dst[i]);
    EXPECT_EQ(b.time, ends[i]);
    // The opening bar at 09:30 joins the first five-minute bar.
    const bool opening = i % 48 == 0;
    EXPECT_EQ(b.volume, opening ? 6 : 5);
    EXPECT_EQ(b.close - b.open, opening ? 5 : 4);
  }
}

// Bars missing before the lunch break and before the close: the bar that the local day change
// cuts is stamped with its last record's time.
void expectCutBars(bool utc8) {
  const RecordList dst = resampleMinutes(
      concat(minuteDay(20240102, {112900, 113000, 145800, 145900, 150000}), minuteDay(20240103)),
      5 * kMinute);
  ASSERT_EQ(dst.size(), 96u);
  // In UTC+8 the lunch break is no day change, so the bar keeps its end; four hours west of
  // it the local date changes at 12:00 UTC+8 and the bar ends at its last record.
  EXPECT_EQ(merged({dst[23]}),
            (std::vector<Merged>{{utc8 ? ms(20240102, 113000) : ms(20240102, 112800), 3}}));
  // Before the next morning the local date changes in UTC+8 but not four hours west of it.
  EXPECT_EQ(merged({dst[47]}),
            (std::vector<Merged>{{utc8 ? ms(20240102, 145700) : ms(20240102, 150000), 2}}));
  EXPECT_EQ(dst[48]->time, ms(20240103, 93500));

  // A day whose last record lies past the current bar end still closes that day's bars: no bar
  // takes records of two trading days.
  const RecordList late = resampleMinutes(
      concat(minuteDay(20240102, {145600, 145800, 145900, 150000}), minuteDay(20240103)),
      5 * kMinute);
  ASSERT_EQ(late.size(), 96u);
  EXPECT_EQ(merged({late[46], late[47], late[48]}),
            (std::vector<Merged>{{ms(20240102, 145500), 5},
                                 {utc8 ? ms(20240102, 145700) : ms(20240102, 150000), 1},
                                 {ms(20240103, 93500), 6}}));
}

void expectMonthBars(bool utc8) {
  KLineResampler resampler;
  resampler.initPeriodEnds();
  RecordList dst;
  ASSERT_EQ(
      resampler.resample(dayBars({20240129, 20240130, 20240131, 20240201, 20240202}), dst, "SH",
                         "600000", kDay, 30 * kDay, KLineResampler::kMonth, kBarsType, {}),
      0);
  // The last bar is stamped with 00:00 of its month's last day.
  if (utc8) {
    EXPECT_EQ(merged(dst),
              (std::vector<Merged>{{lastMsOf(20240131), 0x7}, {ms(20240229, 0), 0x18}}));
  } else {
    // 1 February 00:00 UTC+8 is still 31 January four hours west of it: a second January bar.
    EXPECT_EQ(merged(dst),
              (std::vector<Merged>{
                  {lastMsOf(20240131), 0x7}, {lastMsOf(20240131), 0x8}, {ms(20240229, 0), 0x10}}));
  }
}

TEST(KLineResamplerInZone, DISABLED_Utc8) {
  ASSERT_STREQ(std::getenv("TZ"), "CST-8");
  struct Case {
    const char* name;
    int64_t (*end)(int64_t);
    int64_t t;
    int64_t expected;
  };
  const Case kCases[] = {
      {"leap February", &monthEndMs, ms(20240210, 120000), lastMsOf(20240229)},
      {"February of 2100", &monthEndMs, ms(21000210, 120000), lastMsOf(21000228)},
      {"February of 2000", &monthEndMs, ms(20000210, 120000), lastMsOf(20000229)},
      {"April", &monthEndMs, ms(20240410, 0), lastMsOf(20240430)},
      {"first of March", &monthEndMs, ms(20240301, 0), lastMsOf(20240331)},
      {"second quarter", &quarterEndMs, ms(20240515, 0), lastMsOf(20240630)},
      {"fourth quarter", &quarterEndMs, ms(20241101, 0), lastMsOf(20241231)},
      {"first half", &halfYearEndMs, ms(20240630, 120000), lastMsOf(20240630)},
      {"second half", &halfYearEndMs, ms(20240701, 0), lastMsOf(20241231)},
      {"year", &yearEndMs, ms(20240303, 0), lastMsOf(20241231)},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(c.end(c.t), c.expected);
  }
  // Absurd times give a defined date rather than an overflow.
  EXPECT_GT(yearEndMs(std::numeric_limits<int64_t>::max()), lastMsOf(99991231));

  expectFullDaysInFiveMinuteBars();
  expectCutBars(true);
  expectMonthBars(true);

  // Thirty-minute bars of a year of minute bars: eight a day, in one pass.
  RecordList year;
  std::vector<int32_t> dates;
  for (int64_t day = ms(20230102, 0); day < ms(20240101, 0); day += kDay) {
    const int64_t weekday = ((day + 8 * 3600000) / kDay + 3) % 7;  // 0 Monday
    if (weekday < 5) dates.push_back(utils::dateOfSecondsUtc8(day / 1000));
  }
  for (int32_t date : dates) year = concat(std::move(year), minuteDay(date));
  const RecordList halfHours = resampleMinutes(year, 30 * kMinute);
  ASSERT_EQ(halfHours.size(), dates.size() * 8);
  EXPECT_EQ(halfHours.back()->time, ms(dates.back(), 150000));
}

TEST(KLineResamplerInZone, DISABLED_WestOfUtc8) {
  ASSERT_STREQ(std::getenv("TZ"), "WEST4");
  EXPECT_EQ(monthEndMs(ms(20240301, 0)), lastMsOf(20240229));
  EXPECT_EQ(weekEndMs(ms(20240110, 120000)), lastMsOf(20240114));  // unaffected
  expectFullDaysInFiveMinuteBars();
  expectCutBars(false);
  expectMonthBars(false);
}

TEST(KLineResampler, LocalDatesFollowTheMachineZone) {
  struct Case {
    const char* test;
    const char* zone;
  };
  const Case kCases[] = {{"KLineResamplerInZone.DISABLED_Utc8", "TZ=CST-8"},
                         {"KLineResamplerInZone.DISABLED_WestOfUtc8", "TZ=WEST4"}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.zone);
    const auto child = testsupport::runTestInChild(c.test, {c.zone});
    EXPECT_TRUE(child.passedOneTest()) << child.output;
  }
}

}  // namespace
}  // namespace quoter
