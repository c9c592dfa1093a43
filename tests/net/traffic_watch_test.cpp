/*
 * Tests a traffic counter that keeps per-name byte and package totals plus counts since the last
 * report, and prints a debug report of rates and totals. Time comes from the fake clock `gNow`, so
 * every rate is a known number of seconds. Reports are read back through `LogCapture` on the
 * watch's logger. The later tests cover the statistics settings, which names are collected, the
 * watch's own timer, concurrent recording and the process-wide instance.
 */
#include "net/traffic_watch.h"

#include <gtest/gtest.h>

#include <atomic>
#include <boost/asio/io_context.hpp>
#include <chrono>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <future>
#include <string>
#include <thread>
#include <vector>

#include "tests/support/log_capture.h"
#include "tests/support/process_files.h"
#include "utils/gklog.h"

namespace {

using testsupport::threadsNamed;

using testsupport::LogCapture;

// Atomic because the clock may be read from threads other than the test's; `makeWatch` sets it
// back to 1000.
std::atomic<int32_t> gNow{1000};
int32_t fakeNow() { return gNow.load(); }

class TrafficWatchTest : public ::testing::Test {
 protected:
  // The fixture's watch has a zero period; the timer tests make their own with 5 ms.
  TrafficWatchTest() : report_("test.traffic"), watch_(makeWatch(std::chrono::milliseconds(0))) {}

  // Resets the clock before creating the watch and then installs `fakeNow`, so every time the
  // watch reads comes from `gNow`.
  boost::shared_ptr<net::CTrafficWatch> makeWatch(std::chrono::milliseconds period) {
    gNow = 1000;
    auto watch = net::CTrafficWatch::create(io_, report_.logger(), period);
    watch->setClock(fakeNow);
    return watch;
  }

  static constexpr const char* kHeader = "--------------- traffic report ---------------";

  boost::asio::io_context io_;
  LogCapture report_;
  boost::shared_ptr<net::CTrafficWatch> watch_;
};

// A name's `lastReportTime` is the clock when it was first recorded: 1000 for pack_in, 1005 for
// the address. Fractional byte counts add up exactly: 100 + 50.5 = 150.5 over 2 packages.
TEST_F(TrafficWatchTest, RecordsAddUpPerNameFromTheTimeTheNameIsFirstSeen) {
  watch_->record("pack_in", 100);
  gNow = 1005;
  watch_->record("pack_in", 50.5);
  watch_->record("10.0.0.1:80", 7);
  const auto items = watch_->items();
  ASSERT_EQ(items.size(), 2u);
  const auto& packIn = items.at("pack_in");
  EXPECT_EQ(packIn.lastReportTime, 1000);
  EXPECT_DOUBLE_EQ(packIn.totalBytes, 150.5);
  EXPECT_DOUBLE_EQ(packIn.bytesSinceReport, 150.5);
  EXPECT_DOUBLE_EQ(packIn.totalPackages, 2);
  EXPECT_DOUBLE_EQ(packIn.packagesSinceReport, 2);
  EXPECT_EQ(items.at("10.0.0.1:80").lastReportTime, 1005);
}

// Over the 10 s from 1000 to 1010, Zeta's 3145728 B give 314572.8 B/s, shown as 307.20 K/s, and
// 3.00 M in total. Its one package gives 0.10 pkg/s. pack_in's 20480 B give 2.00 K/s and 0.02 M,
// and 0.20 pkg/s. "Zeta" comes first because uppercase sorts before lowercase.
TEST_F(TrafficWatchTest, ReportListsRatesAndTotalsInNameOrderAtDebug) {
  watch_->setReqStatisConfig(0, true, 0);
  watch_->record("pack_in", 10240);
  watch_->record("pack_in", 10240);
  watch_->record("Zeta", 3 * 1048576.0);
  gNow = 1010;
  watch_->collectReqStatis();
  gNow = 1010;  // a second report in the same second: no interval, rates 0
  watch_->collectReqStatis();

  const std::vector<std::string> expected = {
      kHeader,
      "Zeta: 307.20 K/s[3.00 M], 0.10 pkg/s[0.00 Mpkg], 3145728.00 B/pkg",
      "pack_in: 2.00 K/s[0.02 M], 0.20 pkg/s[0.00 Mpkg], 10240.00 B/pkg",
      "",
      kHeader,
      "Zeta: 0.00 K/s[3.00 M], 0.00 pkg/s[0.00 Mpkg], 3145728.00 B/pkg",
      "pack_in: 0.00 K/s[0.02 M], 0.00 pkg/s[0.00 Mpkg], 10240.00 B/pkg",
      "",
  };
  EXPECT_EQ(report_.messages(), expected);
  for (const auto& line : report_.lines()) EXPECT_EQ(line.level, utils::kLogDebug);
  // A report clears the since-report counters but not the totals, so bytes per package stay at
  // 10240 in the second report.
  EXPECT_DOUBLE_EQ(watch_->items().at("pack_in").bytesSinceReport, 0);
}

TEST_F(TrafficWatchTest, ReportWithoutItemsIsHeaderAndEmptyLine) {
  watch_->setReqStatisConfig(0, true, 0);
  watch_->collectReqStatis();
  EXPECT_EQ(report_.messages(), (std::vector<std::string>{kHeader, ""}));
}

// At Info level the debug report is suppressed, yet the interval still closes at 1003 and the
// since-report counters are zeroed.
TEST_F(TrafficWatchTest, IntervalCountersResetEvenWhenDebugIsOff) {
  report_.logger()->setLevel(log4cxx::Level::getInfo());
  watch_->setReqStatisConfig(0, true, 0);
  watch_->record("pack_out", 99);
  gNow = 1003;
  watch_->collectReqStatis();
  EXPECT_TRUE(report_.messages().empty());
  const auto item = watch_->items().at("pack_out");
  EXPECT_EQ(item.lastReportTime, 1003);
  EXPECT_DOUBLE_EQ(item.bytesSinceReport, 0);
  EXPECT_DOUBLE_EQ(item.packagesSinceReport, 0);
  EXPECT_DOUBLE_EQ(item.totalBytes, 99);
}

// The cases run in order on one watch, so a ratio that is kept is whatever the case before stored.
// Inside the open interval the stored ratio is half the given one: 0.5 gives 0.25 and 0.3 gives
// 0.15. A zero period is stored as 20, while a negative one is kept.
TEST_F(TrafficWatchTest, StatisticsConfigKeepsRatioOutsideTheOpenIntervalAndLogsIt) {
  LogCapture std("GKStdFile");
  struct Case {
    int period;
    bool on;
    double ratio;
    int storedPeriod;
    double storedRatio;
    const char* line;
  };
  const Case kCases[] = {
      {0, true, 0.0, 20, 0.2, "set record reqStatis is  on, ExtremumRatio for average is: 0.2 "},
      {30, true, 0.5, 30, 0.25, "set record reqStatis is  on, ExtremumRatio for average is: 0.25 "},
      {10, false, 1.0, 10, 0.25,
       "set record reqStatis is  off, ExtremumRatio for average is: 0.25 "},
      {0, true, 0.999995, 20, 0.25,
       "set record reqStatis is  on, ExtremumRatio for average is: 0.25 "},
      {-5, true, 0.3, -5, 0.15, "set record reqStatis is  on, ExtremumRatio for average is: 0.15 "},
  };
  // The expected log prefix is the watch's address as an integer, followed by the method name.
  const std::string prefix = "[" + std::to_string(reinterpret_cast<std::intptr_t>(watch_.get())) +
                             "] [net::CTrafficWatch::setReqStatisConfig] ";
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.line);
    std.clear();
    watch_->setReqStatisConfig(c.period, c.on, c.ratio);
    EXPECT_EQ(watch_->reqStatisPeriod(), c.storedPeriod);
    EXPECT_DOUBLE_EQ(watch_->extremumRatio(), c.storedRatio);
    ASSERT_EQ(std.lines().size(), 1u);
    EXPECT_EQ(std.lines()[0].level, utils::kLogInfo);
    EXPECT_EQ(std.lines()[0].message, prefix + c.line);
  }
}

// Only watched names that have been recorded yield a record: "zz" was never seen, so it gives
// none. Each record carries the collection time and zero current counts.
TEST_F(TrafficWatchTest, CollectionGivesOneRecordPerWatchedName) {
  for (const char* name : {"a", "b", "c"}) watch_->record(name, 1);

  EXPECT_TRUE(watch_->collectReqStatis().empty());  // statistics off: no records, no report
  EXPECT_TRUE(report_.messages().empty());

  watch_->setReqStatisConfig(0, true, 0);
  const auto namesCollected = [&] {
    std::vector<std::string> names;
    for (const auto& record : watch_->collectReqStatis()) {
      EXPECT_EQ(record->m_nTime, gNow.load());
      EXPECT_EQ(record->m_nCurrentNum, 0);
      EXPECT_DOUBLE_EQ(record->m_dCurrentTraffic, 0);
      names.push_back(record->m_strRequest);
    }
    return names;
  };
  watch_->setWatchedRequests({"b", "zz"});
  gNow = 2000;
  EXPECT_EQ(namesCollected(), std::vector<std::string>{"b"});
  EXPECT_EQ(namesCollected(), std::vector<std::string>{"b"});  // even with nothing new
  watch_->setWatchedRequests({"*"});
  EXPECT_EQ(namesCollected(), (std::vector<std::string>{"a", "b", "c"}));
  watch_->setWatchedRequests({"c"});  // watching all stays on
  EXPECT_EQ(namesCollected(), (std::vector<std::string>{"a", "b", "c"}));
  watch_->setReqStatisConfig(0, false, 0);
  EXPECT_TRUE(namesCollected().empty());
}

// The timer reports even though statistics were never turned on. 2048 B and 1 package over 2 s
// give 1.00 K/s and 0.50 pkg/s.
TEST_F(TrafficWatchTest, OwnTimerReportsEveryPeriod) {
  auto watch = makeWatch(std::chrono::milliseconds(5));
  watch->record("pack_in", 2048);
  gNow = 1002;
  ASSERT_EQ(io_.run_one_for(std::chrono::seconds(5)), 1u);
  EXPECT_EQ(report_.messages(),
            (std::vector<std::string>{
                kHeader, "pack_in: 1.00 K/s[0.00 M], 0.50 pkg/s[0.00 Mpkg], 2048.00 B/pkg", ""}));
  report_.clear();
  ASSERT_EQ(io_.run_one_for(std::chrono::seconds(5)), 1u);  // armed again
  EXPECT_EQ(report_.messages().size(), 3u);
}

// `stopped()` is true only when no handler is left, so the timer fired without reporting and was
// not armed again.
TEST_F(TrafficWatchTest, OwnTimerEndsOnceStatisticsAreOn) {
  auto watch = makeWatch(std::chrono::milliseconds(5));
  watch->record("pack_in", 1);
  watch->setReqStatisConfig(0, true, 0);
  io_.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io_.stopped());  // ran out of work: the timer was not armed again
  EXPECT_TRUE(report_.messages().empty());
}

TEST_F(TrafficWatchTest, NoTimerHandlerRunsOnADestroyedWatch) {
  auto watch = makeWatch(std::chrono::milliseconds(5));
  watch->record("pack_in", 1);
  watch.reset();
  io_.run_for(std::chrono::seconds(5));
  EXPECT_TRUE(io_.stopped());
  EXPECT_TRUE(report_.messages().empty());
}

// Odd `t` records pack_in. With 2 threads per name, that is 2 × 10000 = 20000 packages each, and
// pack_out's bytes are 20000 × 2 = 40000.
TEST_F(TrafficWatchTest, ConcurrentRecordsAreAllCounted) {
  constexpr int kThreads = 4;
  constexpr int kEach = 10000;
  std::vector<std::thread> threads;
  for (int t = 0; t < kThreads; ++t) {
    threads.emplace_back([this, t] {
      for (int i = 0; i < kEach; ++i) watch_->record(t % 2 ? "pack_in" : "pack_out", 2);
    });
  }
  for (auto& thread : threads) thread.join();
  const auto items = watch_->items();
  EXPECT_DOUBLE_EQ(items.at("pack_in").totalPackages, kThreads / 2 * kEach);
  EXPECT_DOUBLE_EQ(items.at("pack_out").totalBytes, kThreads / 2 * kEach * 2);
}

// Eight callers on other threads and one here must all get the same instance, and only one thread
// named "trafficwatch" may exist.
TEST(ProcessTrafficWatch, OneWatchAndOneNamedThreadWhateverTheCallers) {
  std::vector<std::future<boost::shared_ptr<net::CTrafficWatch>>> calls;
  for (int i = 0; i < 8; ++i) {
    calls.push_back(std::async(std::launch::async, [] { return net::processTrafficWatch(); }));
  }
  const auto first = net::processTrafficWatch();
  for (auto& call : calls) EXPECT_EQ(call.get(), first);
  EXPECT_EQ(threadsNamed("trafficwatch"), 1);
}

}  // namespace
