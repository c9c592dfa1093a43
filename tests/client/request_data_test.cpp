// The query object without a network: validation with its printed messages, the worker pool
// and its error rule, the time axis over two calendars, alignment and placeholder bars.

#include "client/request_data.h"

#include <gtest/gtest.h>
#include <pthread.h>

#include <atomic>
#include <boost/make_shared.hpp>
#include <chrono>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <initializer_list>
#include <memory>
#include <stdexcept>
#include <string>
#include <thread>
#include <vector>

#include "client/async_caller.h"
#include "tests/client/tesora_client_fixture.h"

namespace {

using quoter::KLineData;

// 00:00 UTC+8 of a day of January 2024, and a time of day.
constexpr int64_t day(int d) { return 1704038400000 + (d - 1) * 86400000LL; }
constexpr int64_t hm(int h, int m) { return (h * 60LL + m) * 60000; }

std::shared_ptr<KLineData> bar(int64_t t, double close) {
  auto b = std::make_shared<KLineData>();
  b->time = t;
  b->open = b->high = b->low = b->close = close;
  b->volume = 100;
  return b;
}

// "SH" with its two day sessions, "NM" with a night session and one morning session.
boost::shared_ptr<se::MarketInfo> marketInfo(bool night) {
  auto info = boost::make_shared<se::MarketInfo>();
  for (int d : {2, 3, 4, 5, 8, 9, 10, 11, 12}) info->tradingDays.push_back(day(d));
  if (night) {
    info->openTimes = {{-hm(3, 0), -hm(1, 0)}, {hm(9, 0), hm(11, 0)}};
  } else {
    info->openTimes = {{hm(9, 30), hm(11, 30)}, {hm(13, 0), hm(15, 0)}};
  }
  return info;
}

struct ValidateCase {
  std::vector<std::string> stocks;
  const char* period;
  const char* start;
  const char* end;
  const char* adjust;
  int32_t count;
  bool ok;
  const char* printed;
  std::vector<std::string> keys;
  std::vector<std::string> markets;
};

TEST(RequestDataTest, ValidatePrintsFaultsInOrderAndConvertsArguments) {
  const ValidateCase kCases[] = {
      {{"600000.sh", "000001.SZ", "600000.SH"},
       "1m",
       "",
       "",
       "none",
       0,
       true,
       "",
       {"600000.SH", "000001.SZ", "600000.SH"},
       {"SH", "SZ"}},
      {{"bad", "x"},
       "1d",
       "",
       "",
       "front",
       3,
       true,
       "代码错误，代码:bad\n代码错误，代码:x\n",
       {"bad", "x"},
       {}},
      {{"bad", "1.a"},
       "2m",
       "",
       "",
       "none",
       0,
       false,
       "代码错误，代码:bad\n周期错误\n",
       {"bad", "1.A"},
       {"A"}},
      {{}, "1m", "2024", "", "none", 0, false, "起始时间错误\n", {}, {}},
      {{}, "1m", "", "20240101x", "none", 0, false, "结束时间错误\n", {}, {}},
      {{}, "1m", "", "", "Front", 0, false, "除权方式错误\n", {}, {}},
      {{"1.SH"}, "1w", "", "", "back_ratio", -5, true, "", {"1.SH"}, {"SH"}},
      {{}, "tick", "", "", "none", 0, true, "", {}, {}},
  };
  for (const ValidateCase& c : kCases) {
    SCOPED_TRACE(c.printed);
    se::RequestData query;
    query.stockList = c.stocks;
    query.periodText = c.period;
    query.startText = c.start;
    query.endText = c.end;
    query.adjustText = c.adjust;
    query.countArg = c.count;
    testing::internal::CaptureStdout();
    const bool ok = query.validate();
    EXPECT_EQ(testing::internal::GetCapturedStdout(), c.printed);
    EXPECT_EQ(ok, c.ok);
    EXPECT_EQ(query.codes(), c.keys);
    std::vector<std::string> markets;
    for (const auto& [name, entry] : query.markets) markets.push_back(name);
    EXPECT_EQ(markets, c.markets);
    if (ok) {
      EXPECT_EQ(query.range.count, c.count > 0 ? c.count : 2147483647);
    }
  }
}

TEST(RequestDataTest, ValidateReadsTimesAndTables) {
  struct Case {
    const char* start;
    const char* end;
    int64_t startMs, endMs;
  };
  const Case kCases[] = {
      {"", "", se::kOpenStartMs, se::kOpenEndMs},
      {"20240102", "20240103", day(2), day(4) - 1},
      {"20240102093000", "20240103150000", day(2) + hm(9, 30), day(3) + hm(15, 0)},
  };
  for (const Case& c : kCases) {
    se::RequestData query;
    query.periodText = "1h";
    query.adjustText = "back";
    query.startText = c.start;
    query.endText = c.end;
    ASSERT_TRUE(query.validate());
    EXPECT_EQ(query.range.startMs, c.startMs) << c.start;
    EXPECT_EQ(query.range.endMs, c.endMs) << c.end;
    EXPECT_EQ(query.request.periodMs, 3600000);
    EXPECT_EQ(query.request.dataType, 3001);
    EXPECT_EQ(query.adjustType, 2);
  }
}

TEST(RequestDataTest, PoolNamesItsWorkersAndIsJoinedWithTheQuery) {
  const int n = se::RequestData::workerCount();
  ASSERT_GE(n, 1);
  {
    se::RequestData query;
    EXPECT_THROW(query.runAlignJobs(), std::logic_error);
    query.startWorkers();
    EXPECT_EQ(static_cast<int>(query.workers.size()), n);
    for (int i = 0; i < n; ++i) EXPECT_EQ(tesora_test::threadsNamed("dov_" + std::to_string(i)), 1);
    EXPECT_EQ(tesora_test::threadsNamed("dov_py_0"), 1);
  }
  for (int i = 0; i < n; ++i) EXPECT_EQ(tesora_test::threadsNamed("dov_" + std::to_string(i)), 0);
  EXPECT_EQ(tesora_test::threadsNamed("dov_py_0"), 0);
}

TEST(RequestDataTest, FailingJobsRethrowTheFirstInListOrderAfterAllAreDone) {
  se::RequestData query;
  query.stockList = {"1.SH", "2.SH", "3.SH", "4.SH"};
  query.periodText = "1m";
  query.adjustText = "none";
  query.startWorkers();
  ASSERT_TRUE(query.validate());
  query.runJobs();  // no loader: nothing runs
  std::atomic<int> ran{0};
  query.loader = [&ran](se::StockJob& job) {
    ++ran;
    if (job.code == "4") throw std::runtime_error("fourth");
    if (job.code == "2") {
      std::this_thread::sleep_for(std::chrono::milliseconds(50));
      throw std::runtime_error("second");
    }
    job.records.push_back(bar(1, 1));
  };
  try {
    query.runJobs();
    ADD_FAILURE() << "no error";
  } catch (const std::runtime_error& e) {
    EXPECT_STREQ(e.what(), "second");
  }
  EXPECT_EQ(ran, 4);
  EXPECT_EQ(query.jobs[2].records.size(), 1u);
  // The pool is still usable after a failed fan-out.
  query.loader = [](se::StockJob& job) { job.records.clear(); };
  query.runJobs();
  EXPECT_TRUE(query.jobs[2].records.empty());
}

// Python ends a thread that asks for its lock while it finalises, by a forced unwind. On any
// thread of the pool's the unwind goes on (swallowed, it would abort the process) and leaves
// nobody waiting for the thread nor anything of the fan-out in use.
TEST(RequestDataTest, AThreadEndedUnderPoolWorkLeavesNobodyWaiting) {
  se::RequestData query;
  query.startWorkers();
  auto threadEnded = [](const std::function<void()>& call) {
    try {
      call();
      ADD_FAILURE() << "no error";
    } catch (const std::runtime_error& e) {
      EXPECT_STREQ(e.what(), "a thread of the query was ended");
    }
  };

  // The caller, in finished: it leaves only once no unit may still use its frame.
  std::atomic<int> started{0}, ended{0};
  std::thread caller([&] {
    query.runOnPool(
        16,
        [&](std::size_t) {
          ++started;
          std::this_thread::sleep_for(std::chrono::milliseconds(20));
          ++ended;
        },
        [](std::size_t) { pthread_exit(nullptr); });
  });
  caller.join();
  EXPECT_GE(started, 1);
  EXPECT_EQ(started, ended);

  // The array thread, in its task.
  threadEnded([&] { query.runOnArrayThread([] { pthread_exit(nullptr); }); });

  // A worker, in a unit: the caller gets an error for it (last: it may be the only worker).
  threadEnded([&] {
    query.runOnPool(4, [](std::size_t i) {
      if (i == 0) pthread_exit(nullptr);
    });
  });
}

// Ctrl-C as the Python module hears it: only on the thread that waits for the fan-out.
std::thread::id interruptedThread;
std::atomic<int> interruptChecks{0};
std::atomic<int> unitsBegun{0};
bool interruptOnceAUnitHasBegun() {
  if (std::this_thread::get_id() != interruptedThread) return false;
  ++interruptChecks;
  return unitsBegun > 0;
}

// A fan-out that may stop (the loading, the alignment) leaves as soon as the check says so: the
// waits of its running units give up and units not begun never run. One that must finish
// (releasing the records, packing) never asks the check, however long it waits.
TEST(RequestDataTest, AnInterruptStopsOnlyTheFanOutsThatMayStop) {
  using StringCaller = se::AsyncCaller2<boost::function<void(std::string, const bson::BSONObj&)>>;
  se::RequestData query;
  query.startWorkers();
  const std::size_t workers = query.workers.size();
  interruptedThread = std::this_thread::get_id();
  tesora_test::InstalledInterruptCheck installed(&interruptOnceAUnitHasBegun);

  // Never answered: only the interruption can end these waits before their time-out.
  constexpr int kNeverMs = 10000;
  const std::size_t count = 2 * workers;
  std::atomic<int> gaveUp{0};
  unitsBegun = 0;
  auto waitForNothing = [&](std::size_t) {
    ++unitsBegun;
    try {
      boost::make_shared<StringCaller>()->wait(kNeverMs);
    } catch (const se::WaitInterrupted&) {
      ++gaveUp;
      throw;
    }
  };
  EXPECT_THROW(query.runOnPool(count, waitForNothing, nullptr, se::RequestData::OnInterrupt::kStop),
               se::WaitInterrupted);
  EXPECT_GE(interruptChecks, 1);
  EXPECT_GE(unitsBegun, 1);
  EXPECT_LE(static_cast<std::size_t>(unitsBegun), workers);
  EXPECT_EQ(gaveUp, unitsBegun);

  // Each unit's wait runs to its own time-out, slices of the caller's wait passing meanwhile.
  interruptChecks = 0;
  unitsBegun = 0;
  std::atomic<int> timedOut{0};
  query.runOnPool(count, [&](std::size_t) {
    ++unitsBegun;
    if (!boost::make_shared<StringCaller>()->wait(3 * se::kWaitSlice.count())) ++timedOut;
  });
  EXPECT_EQ(interruptChecks, 0);
  EXPECT_EQ(static_cast<std::size_t>(timedOut), count);
}

// For bars, runJobs keeps each job's record times on the worker, and the axis and the alignment
// use them in place of the records' own. Both ways must give the same axis and cells, through a
// second axis and alignment over the nulls the first one left.
TEST(RequestDataTest, KeptRecordTimesGiveTheSameAxisAndAlignment) {
  using Times = std::vector<int64_t>;
  struct Case {
    const char* name;
    std::vector<Times> jobs;
  };
  const Case kCases[] = {
      {"all on one axis", {{10, 20, 30}, {10, 20, 30}, {10, 20, 30}}},
      {"union of different times", {{10, 30}, {20, 30, 40}, {40}}},
      {"equal times and disorder", {{10, 20, 20, 30}, {30, 10}, {20}}},
      {"an empty job", {{}, {10, 20}, {20}}},
  };
  auto cells = [](const se::RequestData& query) {
    std::vector<std::string> out;
    for (const se::StockJob& job : query.jobs) {
      std::string row;
      for (const quoter::QuoterPtr& r : job.records) {
        row += r ? std::to_string(r->time) + ":" +
                       std::to_string(static_cast<int>(dynamic_cast<KLineData&>(*r).close)) + " "
                 : "- ";
      }
      out.push_back(row);
    }
    return out;
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    std::vector<std::string> steps[2];
    for (const bool kept : {false, true}) {
      se::RequestData query;
      query.stockList = {"1.SH", "2.SH", "3.SH"};
      query.periodText = "1d";
      query.adjustText = "none";
      query.startWorkers();
      ASSERT_TRUE(query.validate());
      auto fill = [&c](se::StockJob& job) {
        const Times& times = c.jobs[std::stoi(job.code) - 1];
        job.records.clear();
        for (std::size_t i = 0; i < times.size(); ++i) job.records.push_back(bar(times[i], i));
      };
      if (kept) {
        query.loader = fill;
        query.runJobs();
        for (const se::StockJob& job : query.jobs) ASSERT_TRUE(job.recordTimes);
      } else {
        for (se::StockJob& job : query.jobs) fill(job);
      }
      for (int round = 0; round < 2; ++round) {
        query.buildTimeAxis();
        query.runAlignJobs();
        std::string step;
        for (int64_t t : query.timeAxis) step += std::to_string(t) + " ";
        for (const std::string& row : cells(query)) step += "| " + row;
        steps[kept].push_back(step);
        // What the alignment keeps is again the times of the non-null records.
        for (const se::StockJob& job : query.jobs) {
          std::vector<int64_t> times;
          for (const quoter::QuoterPtr& r : job.records) {
            if (r) times.push_back(r->time);
          }
          ASSERT_TRUE(job.recordTimes);
          EXPECT_EQ(*job.recordTimes, times);
        }
      }
    }
    EXPECT_EQ(steps[1], steps[0]);
  }
}

// Two instruments of two markets with different calendars, bars in 1h.
class AxisTest : public ::testing::Test {
 protected:
  void SetUp() override {
    query.stockList = {"600000.SH", "ag.NM"};
    query.periodText = "1h";
    query.adjustText = "none";
    ASSERT_TRUE(query.validate());
    query.markets["SH"].info = marketInfo(false);
    query.markets["NM"].info = marketInfo(true);
    query.startWorkers();
  }

  void load(bool fill, int32_t count) {
    query.fillData = fill;
    query.range.count = count > 0 ? count : se::kNoCountLimit;
    // 10:15 is no bar end of the calendar.
    query.jobs[0].records = {bar(day(3) + hm(10, 15), 9), bar(day(3) + hm(10, 30), 10),
                             bar(day(3) + hm(15, 0), 11)};
    query.jobs[1].records = {bar(day(3) + hm(10, 0), 5)};
    query.buildTimeAxis();
    query.runAlignJobs();
  }

  // One cell per axis time: "-" null, "r<close>" a real bar, "p<close>" a placeholder.
  std::string cells(const se::StockJob& job) const {
    std::string out;
    for (const quoter::QuoterPtr& r : job.records) {
      const auto* b = dynamic_cast<const KLineData*>(r.get());
      if (!b) {
        out += "- ";
        continue;
      }
      out += b->suspendFlag ? "p" : "r";
      out += std::isnan(b->close) ? "nan" : std::to_string(static_cast<int>(b->close));
      out += " ";
    }
    return out;
  }

  std::vector<int64_t> axis() const { return {query.timeAxis.begin(), query.timeAxis.end()}; }

  se::RequestData query;
};

TEST_F(AxisTest, FillWalksEachCalendarBackFromTheEndOfTheData) {
  load(true, 0);
  EXPECT_EQ(axis(),
            (std::vector<int64_t>{day(3) + hm(10, 0), day(3) + hm(10, 30), day(3) + hm(11, 0),
                                  day(3) + hm(11, 30), day(3) + hm(14, 0), day(3) + hm(15, 0)}));
  EXPECT_EQ(cells(query.jobs[0]), "pnan r10 p10 p10 p10 r11 ");
  EXPECT_EQ(cells(query.jobs[1]), "r5 p5 p5 p5 p5 p5 ");
  EXPECT_EQ(query.markets["NM"].axisStartMs, day(3) + hm(10, 0));
  EXPECT_EQ(query.markets["NM"].axisEndMs, day(3) + hm(15, 0));
}

TEST_F(AxisTest, FillWithCountKeepsTheLatestOfTheUnion) {
  load(true, 3);
  EXPECT_EQ(axis(),
            (std::vector<int64_t>{day(3) + hm(11, 30), day(3) + hm(14, 0), day(3) + hm(15, 0)}));
  EXPECT_EQ(cells(query.jobs[0]), "p10 p10 r11 ");
  EXPECT_EQ(cells(query.jobs[1]), "p5 p5 p5 ");
}

TEST_F(AxisTest, WithoutFillTheAxisIsTheUnionOfTheBars) {
  load(false, 0);
  const std::vector<int64_t> expected = {day(3) + hm(10, 0), day(3) + hm(10, 15),
                                         day(3) + hm(10, 30), day(3) + hm(15, 0)};
  EXPECT_EQ(axis(), expected);
  EXPECT_EQ(cells(query.jobs[0]), "- r9 r10 r11 ");
  EXPECT_EQ(cells(query.jobs[1]), "r5 - - - ");
  // Built again from the aligned records, the axis stays.
  query.buildTimeAxis();
  EXPECT_EQ(axis(), expected);
  EXPECT_EQ(query.timeTexts().size(), 4u);
}

TEST_F(AxisTest, FillWithoutRecordsGivesAnEmptyAxis) {
  query.fillData = true;
  query.range.count = se::kNoCountLimit;
  query.buildTimeAxis();
  query.runAlignJobs();
  EXPECT_TRUE(query.timeAxis.empty());
  EXPECT_TRUE(query.jobs[0].records.empty());
}

TEST_F(AxisTest, AlignKeepsTheFirstOfEqualTimesAndNeverTakesPrevFromAPlaceholder) {
  query.fillData = true;
  query.timeAxis = {10, 20, 30, 40};
  auto first = bar(20, 7);
  query.jobs[0].records = {bar(5, 3), first, bar(20, 8), bar(35, 4)};
  query.alignToTimeAxis(query.jobs[0]);
  EXPECT_EQ(cells(query.jobs[0]), "p3 r7 p8 p4 ");
  EXPECT_EQ(query.jobs[0].records[1], first);
}

TEST(RequestDataTest, PlaceholderBarCarriesThePreviousClose) {
  for (const bool withPrev : {false, true}) {
    auto prev = bar(1, 12.5);
    const auto made = se::RequestData::makePlaceholderBar(99, withPrev ? prev : nullptr);
    const auto* b = dynamic_cast<const KLineData*>(made.get());
    ASSERT_NE(b, nullptr);
    EXPECT_EQ(b->time, 99);
    for (double price : {b->open, b->high, b->low, b->close, b->preClose}) {
      if (withPrev) {
        EXPECT_EQ(price, 12.5);
      } else {
        EXPECT_TRUE(std::isnan(price));
      }
    }
    EXPECT_EQ(b->volume, 0);
    EXPECT_EQ(b->amount, 0.0);
    EXPECT_EQ(b->settelementPrice, 0.0);
    EXPECT_EQ(b->openInterest, 1);
    EXPECT_EQ(b->dr, 1.0);
    EXPECT_EQ(b->totaldr, 1.0);
    EXPECT_EQ(b->suspendFlag, 1);
  }
}

}  // namespace
