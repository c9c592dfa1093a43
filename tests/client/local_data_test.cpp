/*
 * Tests the readers of the local data directory (K-line .DAT files, per-day tick files and .bo
 * files), the path builders and openDataEntry, against files written by the test-side writers. The
 * LocalData fixture writes one tree for the whole suite. Each expectation is rebuilt with
 * generatedBar or generatedTick from the same index, so every bar or tick is checked field by
 * field. LocalDataSpecialFiles starts a fresh tree for every test to plant FIFOs and symbolic
 * links, and one test reruns a disabled test in a child process from another working directory.
 * The last test, disabled, writes seed files for the local-data fuzz target.
 */
#include "client/local_data.h"

#include <fcntl.h>
#include <fmt/format.h>
#include <gtest/gtest.h>
#include <sys/stat.h>
#include <unistd.h>

#include <cerrno>
#include <chrono>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <functional>
#include <future>
#include <memory>
#include <stdexcept>
#include <string>
#include <vector>

#include "tests/support/child_process.h"
#include "tests/support/local_data_files.h"

namespace se {
namespace {

namespace fs = std::filesystem;
using testsupport::generatedBar;
using testsupport::generatedTick;
using testsupport::writeBytes;

// The 1-minute file: 3000 64-byte bars, 1024 to a 65536-byte chunk.
constexpr int kMinuteBars = 3000;
constexpr int32_t kMinuteFirst = 1704159000;  // 2024-01-02 09:30 UTC+8
// The daily file: 2500 56-byte bars, 1170 to a 65520-byte chunk.
constexpr int kDailyBars = 2500;
constexpr int32_t kDailyFirst = 1104508800;  // 2005-01-01 00:00 UTC+8
// Seconds, unlike the millisecond times kJan2 and kJan3.
constexpr int32_t kDay = 86400;
// Ticks in each generated day file.
constexpr int kTicksPerDay = 60;
constexpr int64_t kJan2 = 1704124800000;  // 2024-01-02 00:00 UTC+8
// The following day, in milliseconds.
constexpr int64_t kJan3 = kJan2 + 86400000;

// Time of minute bar i in milliseconds; the widening to int64_t comes before the multiplications.
// minuteMs(1024) is the first bar of the second 1024-bar chunk.
int64_t minuteMs(int i) { return (int64_t{kMinuteFirst} + int64_t{i} * 60) * 1000; }
// Daily bar i in milliseconds; dailyMs(1170) opens the second 1170-bar chunk.
int64_t dailyMs(int i) { return (int64_t{kDailyFirst} + int64_t{i} * kDay) * 1000; }

// The same generatedBar calls that expectBars makes, so file and expectation agree bar by bar.
std::vector<testsupport::StoredBar> bars(int n, int32_t first, int32_t step) {
  std::vector<testsupport::StoredBar> out;
  for (int i = 0; i < n; ++i) out.push_back(generatedBar(i, first, step));
  return out;
}

// One day file's ticks; a different base tells which file a tick came from.
std::vector<testsupport::StoredTick> dayTicks(int64_t dayStart, int32_t base) {
  std::vector<testsupport::StoredTick> out;
  for (int k = 0; k < kTicksPerDay; ++k) out.push_back(generatedTick(k, dayStart, base));
  return out;
}

// The data directory lies two levels below the test's root, so that paths climbing out of it
// stay inside the root.
class LocalData : public testing::Test {
 protected:
  // Runs once for every LocalData test and writes the whole tree. The statics are heap-allocated,
  // and TearDownTestSuite deletes them.
  static void SetUpTestSuite() {
    made_ = new testsupport::TempDirectory;
    root_ = new fs::path(made_->path());
    dataDir_ = new std::string((*root_ / "terminal" / "userdata" / "data").string());
    const fs::path data = *dataDir_;
    writeBytes(data / "SH/60/600000.DAT",
               testsupport::kLineFileBytes(bars(kMinuteBars, kMinuteFirst, 60), true));
    writeBytes(data / "SZ/86400/000001.DAT",
               testsupport::kLineFileBytes(bars(kDailyBars, kDailyFirst, kDay), false));
    writeBytes(data / "ED/3600/IC00.DAT",
               testsupport::kLineFileBytes(bars(5, kMinuteFirst, 3600), true));
    // Seven bytes, shorter than the 8-byte header of the minute format, so the reader returns -90.
    writeBytes(data / "SH/60/SHORT.DAT", std::string(7, '\x01'));
    // A header with no bars, which reads as 0 bars and result 0.
    writeBytes(data / "SH/60/HEADER.DAT", testsupport::kLineFileBytes({}, true));
    const std::string three = testsupport::kLineFileBytes(bars(4, kMinuteFirst, 60), true);
    // Cut 60 bytes into the fourth 64-byte bar after the 8-byte header, leaving three whole bars.
    writeBytes(data / "SH/60/PARTIAL.DAT", three.substr(0, 8 + 3 * 64 + 60));
    const std::string two = testsupport::kLineFileBytes(bars(3, kDailyFirst, kDay), false);
    // The daily format has no header: two whole 56-byte bars and 30 bytes of a third.
    writeBytes(data / "SZ/86400/PARTIAL.DAT", two.substr(0, 2 * 56 + 30));
    // Out of order after the end: a reader that does not stop at the end time picks it up.
    auto stop = bars(5, kMinuteFirst, 60);
    stop[3].seconds = stop[1].seconds;
    writeBytes(data / "SH/60/STOP.DAT", testsupport::kLineFileBytes(stop, true));

    writeBytes(data / "SZ/0/000001/20240102.DAT",
               testsupport::tickFileBytes(dayTicks(kJan2, 20000)));
    writeBytes(data / "SZ/0/000001/20240103.DAT",
               testsupport::tickFileBytes(dayTicks(kJan3, 30000)));
    // Not a day file; the tick reader skips it.
    writeBytes(data / "SZ/0/000001/readme.txt", "not ticks\n");
    writeBytes(data / "SZ/0/000002/20240102.DAT",
               testsupport::tickFileBytes(dayTicks(kJan2, 20000)));
    // Both names read as the same date, since the number ends at 'b'. The tick test expects this
    // file's ticks (base 40000).
    writeBytes(data / "SZ/0/000002/20240102b.DAT",
               testsupport::tickFileBytes(dayTicks(kJan2, 40000)));
    // A directory named like a day, which yields no ticks.
    fs::create_directories(data / "SZ/0/000002/20240103");
    // Names read like atoll: blanks and a sign lead the date; a number whose low 32 bits are 0
    // is no date, and one past int64 saturates (to a day before any range).
    writeBytes(data / "SZ/0/000003/ 20240102.DAT",
               testsupport::tickFileBytes(dayTicks(kJan2, 20000)));
    writeBytes(data / "SZ/0/000003/+20240103.DAT",
               testsupport::tickFileBytes(dayTicks(kJan3, 30000)));
    writeBytes(data / "SZ/0/000003/4294967296.DAT",
               testsupport::tickFileBytes(dayTicks(kJan3, 50000)));
    writeBytes(data / "SZ/0/000003/99999999999999999999999.DAT",
               testsupport::tickFileBytes(dayTicks(kJan3, 60000)));
    // The five bytes readBsonFile must return unchanged.
    writeBytes(data / "SH/86400/600000_3001.bo", std::string("\x05\0\0\0\0", 5));
  }
  // The temporary directory is deleted last.
  static void TearDownTestSuite() {
    delete root_;
    delete dataDir_;
    delete made_;
  }

  static const std::string& dataDir() { return *dataDir_; }
  static const fs::path& root() { return *root_; }

 private:
  static testsupport::TempDirectory* made_;
  static fs::path* root_;
  static std::string* dataDir_;
};
testsupport::TempDirectory* LocalData::made_ = nullptr;
fs::path* LocalData::root_ = nullptr;
std::string* LocalData::dataDir_ = nullptr;

// Data type 3001 asks for K-lines. The path tests show periodMs turned into a directory named in
// seconds.
LocalDataRequest kLineRequest(const char* market, const char* code, int64_t periodMs) {
  return {market, code, 3001, periodMs};
}

// Data type 3000 with period 0 asks for ticks, read from a per-code directory under "0".
LocalDataRequest tickRequest(const char* market, const char* code) {
  return {market, code, 3000, 0};
}

// Bars first..last of a generated series, field by field.
void expectBars(const quoter::RecordList& out, int first, int last, int32_t firstSeconds,
                int32_t step, bool withHeader) {
  // last < first means no bars are expected.
  ASSERT_EQ(out.size(), static_cast<size_t>(last >= first ? last - first + 1 : 0));
  for (int i = first; i <= last; ++i) {
    SCOPED_TRACE(i);
    const auto& bar = dynamic_cast<const quoter::KLineData&>(*out[i - first]);
    const testsupport::StoredBar s = generatedBar(i, firstSeconds, step);
    // Stored prices are scaled by 1000, so the reader's prices are the stored values / 1000.
    ASSERT_EQ(bar.time, int64_t{s.seconds} * 1000);
    ASSERT_EQ(bar.open, s.open / 1000.0);
    ASSERT_EQ(bar.high, s.high / 1000.0);
    ASSERT_EQ(bar.low, s.low / 1000.0);
    ASSERT_EQ(bar.close, s.close / 1000.0);
    ASSERT_EQ(bar.volume, s.volume);
    ASSERT_EQ(bar.amount, static_cast<double>(s.amount));
    ASSERT_EQ(bar.openInterest, s.openInterest);
    // Files written without the header flag give zero preClose and suspendFlag.
    ASSERT_EQ(bar.preClose, withHeader ? s.preClose / 1000.0 : 0.0);
    ASSERT_EQ(bar.suspendFlag, withHeader ? s.suspendFlag : 0);
  }
}

struct RangeCase {
  const char* name;
  int64_t start;
  int64_t end;
  int32_t count;
  int first;  // expected bars; none when last < first
  int last;
};

TEST_F(LocalData, MinuteFileWithHeaderAcrossChunks) {
  // The count keeps the last count bars of the range: bars 100..2000 with 50 give 1951..2000, and
  // an open start to bar 2047 with 1500 give 548..2047. kNoCountLimit means no limit, while 0 or a
  // negative count gives nothing. Both ends are inclusive, so minuteMs(100) + 1 to minuteMs(200) -
  // 1 leaves bars 101..199.
  const RangeCase kCases[] = {
      {"whole file", kOpenStartMs, kOpenEndMs, kNoCountLimit, 0, 2999},
      {"count 1", kOpenStartMs, kOpenEndMs, 1, 2999, 2999},
      {"count 1, end between bars", kOpenStartMs, minuteMs(1500) + 30000, 1, 1500, 1500},
      {"count 40,000,000", kOpenStartMs, kOpenEndMs, 40000000, 0, 2999},
      {"count 40,000,000 from a start", minuteMs(100), kOpenEndMs, 40000000, 100, 2999},
      {"inside chunks", minuteMs(1500), minuteMs(2500), kNoCountLimit, 1500, 2500},
      {"between bars", minuteMs(100) + 1, minuteMs(200) - 1, kNoCountLimit, 101, 199},
      {"on chunk borders", minuteMs(1024), minuteMs(2047), kNoCountLimit, 1024, 2047},
      {"around a chunk border", minuteMs(1023), minuteMs(1025), kNoCountLimit, 1023, 1025},
      {"end exactly on a bar", kOpenStartMs, minuteMs(500), kNoCountLimit, 0, 500},
      {"count inside the range", minuteMs(100), minuteMs(2000), 50, 1951, 2000},
      {"count across chunks", kOpenStartMs, minuteMs(2047), 1500, 548, 2047},
      {"count beyond the range", minuteMs(2990), kOpenEndMs, 100, 2990, 2999},
      {"start before the file", minuteMs(0) - 3600000, minuteMs(3), kNoCountLimit, 0, 3},
      {"start on the first bar", minuteMs(0), minuteMs(0), kNoCountLimit, 0, 0},
      {"start after the file", minuteMs(2999) + 1, kOpenEndMs, kNoCountLimit, 1, 0},
      {"end before the file", kOpenStartMs, minuteMs(0) - 1, kNoCountLimit, 1, 0},
      {"start after end", minuteMs(20), minuteMs(10), kNoCountLimit, 1, 0},
      {"count 0", kOpenStartMs, kOpenEndMs, 0, 1, 0},
      {"negative count", kOpenStartMs, kOpenEndMs, -5, 1, 0},
  };
  for (const RangeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    quoter::RecordList out;
    // The reader appends to out, so each case starts with an empty list.
    EXPECT_EQ(readKLineDatFile(out, dataDir(), kLineRequest("SH", "600000", 60000),
                               {c.start, c.end, c.count}),
              0);
    expectBars(out, c.first, c.last, kMinuteFirst, 60, true);
  }
}

TEST_F(LocalData, DailyFileWithoutHeaderAcrossChunks) {
  // A count of 3 with the end on bar 1171 takes 1169..1171, across the first border at 1170. An
  // end just past bar 2000 with count 10 gives 1991..2000.
  const RangeCase kCases[] = {
      {"whole file", kOpenStartMs, kOpenEndMs, kNoCountLimit, 0, 2499},
      {"count 1", kOpenStartMs, kOpenEndMs, 1, 2499, 2499},
      {"count 40,000,000", kOpenStartMs, kOpenEndMs, 40000000, 0, 2499},
      {"on chunk borders", dailyMs(1170), dailyMs(2339), kNoCountLimit, 1170, 2339},
      {"inside chunks", dailyMs(1000), dailyMs(1300) + 1, kNoCountLimit, 1000, 1300},
      {"count with an end", kOpenStartMs, dailyMs(2000) + 1, 10, 1991, 2000},
      {"count across a border", dailyMs(5), dailyMs(1171), 3, 1169, 1171},
  };
  for (const RangeCase& c : kCases) {
    SCOPED_TRACE(c.name);
    quoter::RecordList out;
    EXPECT_EQ(readKLineDatFile(out, dataDir(), kLineRequest("SZ", "000001", 86400000),
                               {c.start, c.end, c.count}),
              0);
    expectBars(out, c.first, c.last, kDailyFirst, kDay, false);
  }
}

TEST_F(LocalData, KLineFileEdgeCases) {
  struct Case {
    const char* market;
    const char* code;
    int result;
    int bars;
    bool withHeader;
  };
  // -90 for a file shorter than its header and -86 for one that is not there. An empty or cut file
  // still returns 0 with its whole bars. The lowercase market names no directory in the tree.
  const Case kCases[] = {
      {"SH", "SHORT", -90, 0, true},   {"SH", "HEADER", 0, 0, true},
      {"SH", "PARTIAL", 0, 3, true},   {"SZ", "PARTIAL", 0, 2, false},
      {"SH", "MISSING", -86, 0, true}, {"sh", "600000", -86, 0, true},  // no case folding
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.code);
    const bool daily = std::string(c.market) == "SZ";
    quoter::RecordList out;
    EXPECT_EQ(readKLineDatFile(out, dataDir(),
                               kLineRequest(c.market, c.code, daily ? 86400000 : 60000), {}),
              c.result);
    // When c.bars is 0, last is -1 and no bars are expected.
    expectBars(out, 0, c.bars - 1, daily ? kDailyFirst : kMinuteFirst, daily ? kDay : 60,
               c.withHeader);
  }

  // The bar at the end time ends the reading: the out-of-order bar after it is never read.
  quoter::RecordList out;
  // The range ends on bar 2, so only bars 0..2 come back, although bar 3's time repeats bar 1's.
  EXPECT_EQ(readKLineDatFile(out, dataDir(), kLineRequest("SH", "STOP", 60000),
                             {kOpenStartMs, minuteMs(2), kNoCountLimit}),
            0);
  expectBars(out, 0, 2, kMinuteFirst, 60, true);

  out.clear();
  // The hourly period, 3600000 ms, maps to directory 3600.
  EXPECT_EQ(readKLineDatFile(out, dataDir(), kLineRequest("ED", "IC00", 3600000), {}), 0);
  expectBars(out, 0, 4, kMinuteFirst, 3600, true);
  // A tick request handed to the K-line reader returns -75.
  EXPECT_EQ(readKLineDatFile(out, dataDir(), tickRequest("SH", "600000"), {}), -75);
}

TEST_F(LocalData, ReadLocalDataDispatchesOnTheDataType) {
  const auto sentinel = std::make_shared<quoter::KLineData>();
  quoter::RecordList out{sentinel};
  // Unknown data type 1010 returns -309 and leaves the list, holding a sentinel, as it was.
  EXPECT_EQ(readLocalData(out, dataDir(), {"SH", "600000", 1010, 0}, {}), -309);
  EXPECT_EQ(out, quoter::RecordList{sentinel});

  out.clear();
  EXPECT_EQ(readLocalData(out, dataDir(), kLineRequest("SH", "600000", 60000), {}), 0);
  EXPECT_EQ(out.size(), static_cast<size_t>(kMinuteBars));
  out.clear();
  EXPECT_EQ(readLocalData(out, dataDir(), tickRequest("SZ", "000001"), {}), 0);
  // Both day files of 000001, 60 ticks each.
  EXPECT_EQ(out.size(), static_cast<size_t>(2 * kTicksPerDay));
}

// Ticks k of the day (0-based minute index from 09:30) with prices from base.
struct TickSpan {
  // Start of the day in milliseconds, as passed to generatedTick.
  int64_t day;
  // Price base of the file the ticks come from.
  int32_t base;
  // First and last tick index, both inclusive.
  int first;
  int last;
};

// Walks out in order through the spans, one record per index, then checks that nothing follows.
// Spans must be listed in the order the reader returns the ticks.
void expectTicks(const quoter::RecordList& out, const std::vector<TickSpan>& spans) {
  size_t at = 0;
  for (const TickSpan& span : spans) {
    for (int k = span.first; k <= span.last; ++k, ++at) {
      SCOPED_TRACE(testing::Message() << "day " << span.day << " tick " << k);
      ASSERT_LT(at, out.size());
      const auto& q = dynamic_cast<const quoter::QuoterAllData&>(*out[at]);
      const testsupport::StoredTick s = generatedTick(k, span.day, span.base);
      ASSERT_EQ(q.time, s.ms);
      ASSERT_EQ(q.lastPrice, s.lastPrice / 1000.0);
      ASSERT_EQ(q.open, s.open / 1000.0);
      ASSERT_EQ(q.high, s.high / 1000.0);
      ASSERT_EQ(q.low, s.low / 1000.0);
      ASSERT_EQ(q.lastClose, s.lastClose / 1000.0);
      ASSERT_EQ(q.volume, s.volume);
      ASSERT_EQ(q.amount, static_cast<double>(s.amount));
      // Only the first ask and bid levels are checked.
      ASSERT_EQ(q.askPrice[0], s.askPrice1 / 1000.0);
      ASSERT_EQ(q.bidPrice[0], s.bidPrice1 / 1000.0);
    }
  }
  EXPECT_EQ(at, out.size());
}

TEST_F(LocalData, TickDayFiles) {
  // Ten hours after the day start; with ticks counted in minutes from 09:30, this is tick 30.
  const int64_t tenOClock = 10 * 3600000;
  // Only the time of the last tick is used, so the base passed here plays no part.
  const int64_t lastTick = generatedTick(kTicksPerDay - 1, kJan3, 0).ms;
  struct Case {
    const char* name;
    const char* code;
    LocalDataRange range;
    std::vector<TickSpan> expected;
  };
  // Ranges are inclusive, and the count keeps the latest ticks. Count 100 takes all 60 of the
  // second day and the last 40 of the first, ticks 20..59. The default range {} reads every day.
  const Case kCases[] = {
      {"both days", "000001", {}, {{kJan2, 20000, 0, 59}, {kJan3, 30000, 0, 59}}},
      {"10:00 to 10:00",
       "000001",
       {kJan2 + tenOClock, kJan3 + tenOClock, kNoCountLimit},
       {{kJan2, 20000, 30, 59}, {kJan3, 30000, 0, 30}}},
      {"count 100",
       "000001",
       {kOpenStartMs, kOpenEndMs, 100},
       {{kJan2, 20000, 20, 59}, {kJan3, 30000, 0, 59}}},
      {"count 60", "000001", {kOpenStartMs, kOpenEndMs, 60}, {{kJan3, 30000, 0, 59}}},
      {"count 30", "000001", {kOpenStartMs, kOpenEndMs, 30}, {{kJan3, 30000, 30, 59}}},
      {"count 1", "000001", {kOpenStartMs, kOpenEndMs, 1}, {{kJan3, 30000, 59, 59}}},
      {"count 0", "000001", {kOpenStartMs, kOpenEndMs, 0}, {}},
      {"second day only", "000001", {kJan3, kOpenEndMs, kNoCountLimit}, {{kJan3, 30000, 0, 59}}},
      {"first day's last millisecond",
       "000001",
       {kOpenStartMs, kJan3 - 1, kNoCountLimit},
       {{kJan2, 20000, 0, 59}}},
      {"end on the last tick",
       "000001",
       {lastTick, lastTick, kNoCountLimit},
       {{kJan3, 30000, 59, 59}}},
      {"before the ticks of a day", "000001", {kJan2, kJan2 + 9 * 3600000, kNoCountLimit}, {}},
      {"no day in the range", "000001", {kJan3 + 86400000, kOpenEndMs, kNoCountLimit}, {}},
      {"the later name of one day wins", "000002", {}, {{kJan2, 40000, 0, 59}}},
      {"dates read like atoll", "000003", {}, {{kJan2, 20000, 0, 59}, {kJan3, 30000, 0, 59}}},
      {"no directory", "000009", {}, {}},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    quoter::RecordList out;
    // Always 0, even when nothing is found; the ticks tell the cases apart.
    EXPECT_EQ(readTickDatDir(out, dataDir(), tickRequest("SZ", c.code), c.range), 0);
    expectTicks(out, c.expected);
  }
}

TEST(LocalDataPaths, RelativePathsKeepTheirCase) {
  struct Case {
    LocalDataRequest request;
    const char* path;
  };
  // The period becomes seconds, market and code keep their case, and a tick path ends in a slash.
  // An unknown type or a code of ".." yields an empty path.
  const Case kCases[] = {
      {{"SH", "600000", 3001, 86400000}, "SH/86400/600000.DAT"},
      {{"ED", "IC00", 3001, 3600000}, "ED/3600/IC00.DAT"},
      {{"sh", "ab", 3001, 60000}, "sh/60/ab.DAT"},
      {{"SZ", "000001", 3000, 0}, "SZ/0/000001/"},
      {{"SH", "600000", 1010, 0}, ""},
      {{"SH", "..", 3001, 60000}, ""},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.path);
    EXPECT_EQ(makeDatFilePath(c.request), c.path);
  }
  EXPECT_EQ(makeBoFilePath("SH", 86400000, "600000", 3001), "SH/86400/600000_3001.bo");
  // A code holding a slash gives an empty path too.
  EXPECT_EQ(makeBoFilePath("SH", 60000, "a/b", 3001), "");
}

TEST_F(LocalData, RefusesCodesAndMarketsThatAreNotOneName) {
  // Each name is tried as market and as code: climbing names, separators, the empty name, a
  // control byte and an embedded zero.
  const std::string kBad[] = {
      "../../etc", "a/b", "..", ".", "", "x\\y", std::string("a\x01z"), std::string("a\0z", 3)};
  const std::string kPlanted = testsupport::kLineFileBytes(bars(3, kMinuteFirst, 60), true);
  for (const std::string& bad : kBad) {
    for (const bool asMarket : {false, true}) {
      SCOPED_TRACE(testing::Message() << (asMarket ? "market " : "code ") << '"' << bad << '"');
      const std::string market = asMarket ? bad : "SH";
      const std::string code = asMarket ? "600000" : bad;
      // A file where the plain join would land, inside or outside the data directory.
      const std::string cleanBad = bad.substr(0, bad.find('\0'));
      const std::string m = asMarket ? cleanBad : "SH";
      const std::string k = asMarket ? "600000" : cleanBad;
      // Planted where a reader joining names without checking would find real bars or ticks.
      writeBytes(fs::path(dataDir() + "/" + fmt::format("{}/60/{}.DAT", m, k)), kPlanted);
      writeBytes(fs::path(dataDir() + "/" + fmt::format("{}/0/{}/20240102.DAT", m, k)),
                 testsupport::tickFileBytes(dayTicks(kJan2, 1)));

      quoter::RecordList out;
      // -86, as for a missing file, whichever name is bad.
      EXPECT_EQ(readKLineDatFile(out, dataDir(), {market, code, 3001, 60000}, {}), -86);
      // The tick reader returns 0 and adds nothing, so out is still empty after both calls.
      EXPECT_EQ(readTickDatDir(out, dataDir(), {market, code, 3000, 0}, {}), 0);
      EXPECT_TRUE(out.empty());
      EXPECT_EQ(makeBoFilePath(market, 86400000, code, 3001), "");
    }
  }
}

TEST_F(LocalData, UsesOnlyAnAbsoluteExistingDataDirectory) {
  writeBytes(root() / "plain-file", "x");
  // The empty path, a relative path, a drive-style path, a missing directory and a plain file.
  const std::string kDirs[] = {"", "terminal/userdata/data", "C:\\data", (root() / "nope").string(),
                               (root() / "plain-file").string()};
  for (const std::string& dir : kDirs) {
    SCOPED_TRACE(dir);
    quoter::RecordList out;
    EXPECT_EQ(readKLineDatFile(out, dir, kLineRequest("SH", "600000", 60000), {}), -86);
    EXPECT_EQ(readTickDatDir(out, dir, tickRequest("SZ", "000001"), {}), 0);
    EXPECT_TRUE(out.empty());
    // openDataEntry checks the directory too, so a valid relative path fails under each of them.
    EXPECT_FALSE(openDataEntry(dir, "SH/86400/600000_3001.bo").isOpen());
  }
  // Run from the root, the relative directory would name the real data.
  const auto child = testsupport::runTestInChild(
      "LocalDataChild.DISABLED_RelativeDataDirectoryReadsNothing", {}, root().string());
  // The child's working directory is the root, where the relative path does lead to the file. It
  // passes only if the relative directory is refused for being relative.
  EXPECT_TRUE(child.passedOneTest()) << child.output;

  quoter::RecordList out;
  // A trailing slash on an absolute directory is accepted; count 1 keeps one bar.
  EXPECT_EQ(readKLineDatFile(out, dataDir() + "/", kLineRequest("SH", "600000", 60000),
                             {kOpenStartMs, kOpenEndMs, 1}),
            0);
  EXPECT_EQ(out.size(), 1u);
}

// Disabled so that it runs only in the child started above. It fails at once if the file cannot be
// seen from the working directory.
TEST(LocalDataChild, DISABLED_RelativeDataDirectoryReadsNothing) {
  ASSERT_TRUE(fs::exists("terminal/userdata/data/SH/60/600000.DAT"));
  quoter::RecordList out;
  EXPECT_EQ(
      readKLineDatFile(out, "terminal/userdata/data", kLineRequest("SH", "600000", 60000), {}),
      -86);
  EXPECT_TRUE(out.empty());
}

TEST_F(LocalData, OpenDataEntryAcceptsOnlyPlainComponents) {
  struct Case {
    const char* relative;
    bool ok;
  };
  // A relative path must be plain names joined by single slashes, with no leading slash and no
  // empty, "." or ".." component. A trailing slash asks for a directory, so it fails on a file,
  // and a directory is opened only with one.
  const Case kCases[] = {
      {"SH/60/600000.DAT", true},
      {"SZ/0/000001/", true},
      {"", false},
      {"/SH/60/600000.DAT", false},
      {"SH//600000.DAT", false},
      {"SH/60/../60/600000.DAT", false},
      {"./SH/60/600000.DAT", false},
      {"SH/60/600000.DAT/", false},
      {"SZ/0/000001//", false},
      {"SZ/0/000001", false},  // a directory where a file is wanted
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.relative);
    EXPECT_EQ(openDataEntry(dataDir(), c.relative).isOpen(), c.ok);
  }
}

// The three kinds of file read from the data directory, each with what it gives for a file
// that reads as missing.
struct ReaderCase {
  const char* name;
  const char* relative;  // the file the reader looks for
  // Runs the reader on the given directory and checks what it returns when its file reads as
  // missing.
  std::function<void(const std::string& dataDir)> expectMissing;
};

std::vector<ReaderCase> readerCases() {
  return {
      {"K-line file", "SH/60/600000.DAT",
       [](const std::string& dir) {
         quoter::RecordList out;
         EXPECT_EQ(readKLineDatFile(out, dir, kLineRequest("SH", "600000", 60000), {}), -86);
         EXPECT_TRUE(out.empty());
       }},
      // The other day file of the instrument is still read.
      {"tick day file", "SZ/0/000001/20240102.DAT",
       [](const std::string& dir) {
         quoter::RecordList out;
         EXPECT_EQ(readTickDatDir(out, dir, tickRequest("SZ", "000001"), {}), 0);
         expectTicks(out, {{kJan3, 30000, 0, 59}});
       }},
      {"BSON file", "SH/86400/600000_3001.bo",
       [](const std::string& dir) {
         // A missing .bo file throws rather than returning an empty string.
         EXPECT_THROW(readBsonFile(dir, "SH/86400/600000_3001.bo"), std::runtime_error);
       }},
  };
}

// A data directory of its own per test, with every reader's file in place and a directory
// outside it for links to point at.
class LocalDataSpecialFiles : public testing::Test {
 protected:
  // Also by a test that starts afresh: what an earlier call left goes first.
  void SetUp() override {
    // Clears the whole root, not just data_, because a test that calls SetUp again has moved files
    // into "outside" and "moved".
    for (const auto& entry : fs::directory_iterator(root_)) fs::remove_all(entry.path());
    data_ = root_ / "data";
    writeBytes(data_ / "SH/60/600000.DAT",
               testsupport::kLineFileBytes(bars(3, kMinuteFirst, 60), true));
    writeBytes(data_ / "SZ/0/000001/20240102.DAT",
               testsupport::tickFileBytes(dayTicks(kJan2, 20000)));
    writeBytes(data_ / "SZ/0/000001/20240103.DAT",
               testsupport::tickFileBytes(dayTicks(kJan3, 30000)));
    writeBytes(data_ / "SH/86400/600000_3001.bo", std::string("\x05\0\0\0\0", 5));
    // Target for linkOut and for directories linked outside.
    fs::create_directories(root_ / "outside");
  }

  // Moves the file out of the data directory and leaves a link to it in its place.
  void linkOut(const fs::path& relative) {
    // The link points at an absolute path that exists, so only the reader's refusal to follow it
    // makes the file read as missing.
    const fs::path moved = root_ / "outside" / relative.filename();
    fs::rename(data_ / relative, moved);
    fs::create_symlink(moved, data_ / relative);
  }

  // Declared before root_, which is initialised from it; members initialise in declaration order.
  const testsupport::TempDirectory made_;
  const fs::path root_ = made_.path();
  fs::path data_;
};

TEST_F(LocalDataSpecialFiles, FifoReadsAsMissingWithoutWaitingForAWriter) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    const fs::path fifo = data_ / c.relative;
    fs::remove(fifo);
    // A FIFO in place of the file; opening it to read would block until a writer comes.
    ASSERT_EQ(::mkfifo(fifo.c_str(), 0600), 0) << std::strerror(errno);
    // Run on its own thread, so a blocking reader shows up as a timeout. c and data_ are captured
    // by reference and outlive the wait.
    auto read = std::async(std::launch::async, [&] { c.expectMissing(data_.string()); });
    if (read.wait_for(std::chrono::seconds(10)) != std::future_status::ready) {
      // A writer ends the wait, so that the failure does not hang the run.
      const int writer = ::open(fifo.c_str(), O_WRONLY | O_NONBLOCK);
      // A std::async future's destructor would wait here anyway, so the writer must be opened
      // first.
      read.wait();
      if (writer >= 0) ::close(writer);
      ADD_FAILURE() << "the reader waited on the FIFO";
    }
  }
}

TEST_F(LocalDataSpecialFiles, NothingBelowTheDataDirectoryIsFollowed) {
  for (const ReaderCase& c : readerCases()) {
    SCOPED_TRACE(c.name);
    linkOut(c.relative);
    c.expectMissing(data_.string());
  }
  // A link to a file inside the data directory reads as missing too.
  fs::create_symlink(data_ / "SZ/0/000001/20240103.DAT", data_ / "SH/60/600001.DAT");
  quoter::RecordList out;
  EXPECT_EQ(readKLineDatFile(out, data_.string(), kLineRequest("SH", "600001", 60000), {}), -86);
}

TEST_F(LocalDataSpecialFiles, LinkedDirectoriesBelowTheDataDirectoryAreNotFollowed) {
  // Directories linked to outside, then to inside, at every level of the three paths.
  const char* kDirectories[] = {"SH", "SH/60", "SZ/0", "SZ/0/000001", "SH/86400"};
  for (const bool inside : {false, true}) {
    // A copy per name, so the concatenations below work on std::string.
    for (const std::string directory : kDirectories) {
      SCOPED_TRACE(directory + (inside ? " inside" : " outside"));
      // Rebuilds the tree for each directory and each target.
      SetUp();
      const fs::path target = (inside ? data_ / "moved" : root_ / "outside") / directory;
      // rename needs the target's parent to exist.
      fs::create_directories(target.parent_path());
      fs::rename(data_ / directory, target);
      fs::create_symlink(target, data_ / directory);
      // A file reached through the link reads as missing; a plain open would find it.
      auto through = [&](const std::string& path) {
        // The added slash makes "SH" match "SH/60/..." and "SH/86400/..." but no other name
        // starting with SH.
        const bool linked = path.starts_with(directory + "/");
        // fs::exists follows links, so the file is still reachable by a plain open.
        EXPECT_TRUE(fs::exists(data_ / path));
        return linked;
      };

      quoter::RecordList bars;
      const bool barsLinked = through("SH/60/600000.DAT");
      EXPECT_EQ(readKLineDatFile(bars, data_.string(), kLineRequest("SH", "600000", 60000), {}),
                barsLinked ? -86 : 0);
      EXPECT_EQ(bars.size(), barsLinked ? 0u : 3u);
      quoter::RecordList ticks;
      EXPECT_EQ(readTickDatDir(ticks, data_.string(), tickRequest("SZ", "000001"), {}), 0);
      // A linked tick directory gives 0 with no ticks; otherwise both days are read.
      EXPECT_EQ(ticks.size(), through("SZ/0/000001/20240102.DAT") ? 0u : 2u * kTicksPerDay);
      if (through("SH/86400/600000_3001.bo")) {
        EXPECT_THROW(readBsonFile(data_.string(), "SH/86400/600000_3001.bo"), std::runtime_error);
      } else {
        EXPECT_EQ(readBsonFile(data_.string(), "SH/86400/600000_3001.bo").size(), 5u);
      }
    }
  }
}

TEST_F(LocalDataSpecialFiles, TheDataDirectoryItselfMayBeALink) {
  const fs::path link = root_ / "link-to-data";
  // Readers follow links in the data directory path itself, even a link to a link.
  fs::create_symlink(data_, link);
  const fs::path twice = root_ / "link-to-link";
  fs::create_symlink(link, twice);
  for (const fs::path& dir : {link, twice}) {
    SCOPED_TRACE(dir);
    quoter::RecordList out;
    EXPECT_EQ(readKLineDatFile(out, dir.string(), kLineRequest("SH", "600000", 60000), {}), 0);
    EXPECT_EQ(readTickDatDir(out, dir.string(), tickRequest("SZ", "000001"), {}), 0);
    // Both reads go into one out and append: 3 bars and 120 ticks.
    EXPECT_EQ(out.size(), 3u + 2 * kTicksPerDay);
    EXPECT_EQ(readBsonFile(dir.string(), "SH/86400/600000_3001.bo").size(), 5u);
  }
}

TEST_F(LocalData, ReadBsonFileReturnsTheBytesOrThrows) {
  EXPECT_EQ(readBsonFile(dataDir(), makeBoFilePath("SH", 86400000, "600000", 3001)),
            std::string("\x05\0\0\0\0", 5));

  writeBytes(root() / "empty.bo", "");
  // An empty file gives an empty string, not an error.
  EXPECT_EQ(readBsonFile(root().string(), "empty.bo"), "");

  // A missing file and a directory both throw.
  for (const char* bad : {"missing.bo", "terminal/"}) {
    SCOPED_TRACE(bad);
    try {
      readBsonFile(root().string(), bad);
      ADD_FAILURE() << "no exception";
    } catch (const std::runtime_error& e) {
      // The message joins the directory and the relative path with one slash.
      EXPECT_EQ(std::string(e.what()), "Failed to open BSON file: " + root().string() + "/" + bad);
    }
  }
}

}  // namespace
}  // namespace se

namespace se {
namespace {

// Writes the seeds of the local-data fuzz target into $LOCAL_DATA_SEEDS: the parameter block
// (start, end, count, flags) followed by a file made by the test-side writer.
TEST(LocalDataFuzzSeeds, DISABLED_Write) {
  const char* dir = std::getenv("LOCAL_DATA_SEEDS");
  // Without the variable, the test is skipped rather than writing anywhere.
  if (dir == nullptr) GTEST_SKIP() << "LOCAL_DATA_SEEDS is not set";
  // Each seed is a 21-byte block, then the file bytes. The block holds start and end as int64,
  // count as int32 and one flag byte, copied in host byte order.
  const auto seed = [&](const char* name, int64_t start, int64_t end, int32_t count, char flags,
                        const std::string& file) {
    std::string bytes(21, '\0');
    std::memcpy(bytes.data(), &start, 8);
    std::memcpy(bytes.data() + 8, &end, 8);
    std::memcpy(bytes.data() + 16, &count, 4);
    bytes[20] = flags;
    writeBytes(fs::path(dir) / name, bytes + file);
  };
  // 1030 minute bars and 1200 daily bars reach just past one 1024-bar and one 1170-bar chunk.
  const std::string minute = testsupport::kLineFileBytes(bars(1030, kMinuteFirst, 60), true);
  const std::string daily = testsupport::kLineFileBytes(bars(1200, kDailyFirst, kDay), false);
  seed("kline64_whole", 0, 0, 0, 7, minute);
  // The range from bar 100 to bar 1025 crosses the first chunk border.
  seed("kline64_range_count", minuteMs(100), minuteMs(1025), 10, 0, minute);
  seed("kline56_count", 0, dailyMs(1180), 5, 1, daily);
  // Ticks from ten hours to ten and a half hours after the day start (36000000 to 37800000 ms).
  seed("ticks_range", kJan2 + 36000000, kJan2 + 37800000, 0, 2,
       testsupport::tickFileBytes(dayTicks(kJan2, 20000)));
  seed("kline64_header_only", 0, 0, 1, 5, testsupport::kLineFileBytes({}, true));
}

}  // namespace
}  // namespace se
