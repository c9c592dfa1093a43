/*
 * Tests toUISMData of the quoter record classes. For each record it appends the time to out.first
 * and, for each requested field code, appends the selected field to the column of the same index
 * in out.second. Columns start with marker values, proving that results are appended after what
 * the caller already holds. Unknown codes leave their column as it was, and empty record lists
 * change nothing. Records of another class are skipped, with an error logged for buy/sell and
 * real-time data.
 */
#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <memory>
#include <string>
#include <vector>

#include "quoter/klinedatadef.h"
#include "tests/support/log_capture.h"
#include "utils/gklog.h"

namespace quoter {
namespace {

// Field i of the request corresponds to column i of out.second.
TSMRequest request(std::initializer_list<const char*> codes) {
  TSMRequest r;
  for (const char* code : codes) r.fields.push_back({code});
  return r;
}

// Columns of the request, each pre-filled with one marker that must stay first.
TSMColumns markedColumns(std::size_t count) {
  TSMColumns out;
  // Time marker -1 and value marker -7 must stay at the front; losing them would mean toUISMData
  // cleared the columns.
  out.first = {-1};
  out.second.assign(count, std::vector<double>{-7});
  return out;
}

std::vector<double> marked(std::vector<double> values) {
  values.insert(values.begin(), -7);
  return values;
}

TEST(FieldColumns, KLineCodesSelectTheirFields) {
  RecordList bars;
  for (int i = 1; i <= 2; ++i) {
    auto b = std::make_shared<KLineData>();
    b->time = i * 1000;
    b->open = i + 0.1;
    b->high = i + 0.2;
    b->low = i + 0.3;
    b->close = i + 0.4;
    b->preClose = i + 0.5;
    b->volume = i * 10;
    b->amount = i * 100.5;
    b->openInterest = i * 7;
    b->dr = i + 0.6;
    b->totaldr = i + 0.7;
    b->settelementPrice = i + 0.8;
    bars.push_back(b);
  }
  struct Case {
    const char* code;
    std::vector<double> values;  // empty: the column stays as it was
  };
  // Codes match exactly: "00" to "03" and "06" select the same fields as "0" to "3" and "6", while
  // "04", "30", uppercase "A", the empty code and "3 " with a trailing space select nothing. For
  // example, code "6" gives amount 1 x 100.5 and 2 x 100.5 = 201.
  const Case kCases[] = {
      {"0", {1.1, 2.1}},  {"1", {1.2, 2.2}},  {"2", {1.3, 2.3}},   {"3", {1.4, 2.4}},
      {"4", {1.5, 2.5}},  {"5", {10, 20}},    {"6", {100.5, 201}}, {"7", {7, 14}},
      {"a", {1.6, 2.6}},  {"b", {1.7, 2.7}},  {"d", {1.8, 2.8}},   {"00", {1.1, 2.1}},
      {"01", {1.2, 2.2}}, {"02", {1.3, 2.3}}, {"03", {1.4, 2.4}},  {"06", {100.5, 201}},
      {"8", {}},          {"c", {}},          {"30", {}},          {"04", {}},
      {"A", {}},          {"", {}},           {"3 ", {}},
  };
  TSMRequest all;
  for (const Case& c : kCases) all.fields.push_back({c.code});
  TSMColumns out = markedColumns(all.fields.size());
  // Called on a fresh object, which only picks the class's code mapping; the data comes from
  // `bars`.
  KLineData().toUISMData(all, out, bars);
  EXPECT_EQ(out.first, (std::vector<int64_t>{-1, 1000, 2000}));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].code);
    EXPECT_EQ(out.second[i], marked(kCases[i].values));
  }
}

template <typename R>
class BookColumns : public ::testing::Test {};
using BookClasses = ::testing::Types<QuoterAllData, QuoterDepthData>;
TYPED_TEST_SUITE(BookColumns, BookClasses);

// Runs once for each book class and expects the same codes in both. Codes "d" to "g" give only
// level 0 of the bid and ask arrays.
TYPED_TEST(BookColumns, CodesSelectTheirFieldsAndTheBestLevelOnly) {
  auto q = std::make_shared<TypeParam>();
  q->time = 5000;
  q->lastPrice = 10.5;
  q->volume = 11;
  q->amount = 12.5;
  q->openInt = 13;
  q->lastSettlementPrice = 14.5;
  q->transactionNum = 15;
  q->pe = 16.5;
  q->open = 17.5;
  q->high = 18.5;
  q->low = 19.5;
  q->settlementPrice = 20.5;
  q->lastClose = 21.5;
  // Distinct numbers per level mean any level other than 0 would show as 31, 41, 51 or 61.
  for (std::size_t level = 0; level < q->bidPrice.size(); ++level) {
    q->bidPrice[level] = 30 + level;
    q->bidVol[level] = 40 + level;
    q->askPrice[level] = 50 + level;
    q->askVol[level] = 60 + level;
  }
  q->stockStatus = 22;
  q->pvolume = 23;
  struct Case {
    const char* code;
    std::vector<double> values;
  };
  // Unlike the K-line mapping, "7" and "00" select nothing here, and "v" gives pvolume.
  const Case kCases[] = {
      {"0", {10.5}}, {"1", {11}},   {"2", {12.5}}, {"3", {13}},   {"4", {14.5}}, {"5", {15}},
      {"6", {16.5}}, {"8", {17.5}}, {"9", {18.5}}, {"a", {19.5}}, {"b", {20.5}}, {"c", {21.5}},
      {"d", {30}},   {"e", {40}},   {"f", {50}},   {"g", {60}},   {"h", {22}},   {"v", {23}},
      {"7", {}},     {"00", {}},    {"i", {}},
  };
  TSMRequest all;
  for (const Case& c : kCases) all.fields.push_back({c.code});
  TSMColumns out = markedColumns(all.fields.size());
  TypeParam().toUISMData(all, out, {q});
  EXPECT_EQ(out.first, (std::vector<int64_t>{-1, 5000}));
  for (std::size_t i = 0; i < std::size(kCases); ++i) {
    SCOPED_TRACE(kCases[i].code);
    EXPECT_EQ(out.second[i], marked(kCases[i].values));
  }
}

TEST(FieldColumns, EmptyRecordListsChangeNothing) {
  const TSMRequest req = request({"0", "1"});
  const KLineData kline;
  const QuoterAllData snapshot;
  const QuoterDepthData depth;
  const BuySellData buySell;
  const RealTimeData realTime;
  // Calls through QuoterBase pointers, so each class's own toUISMData is reached virtually.
  for (const QuoterBase* version :
       {static_cast<const QuoterBase*>(&kline), static_cast<const QuoterBase*>(&snapshot),
        static_cast<const QuoterBase*>(&depth), static_cast<const QuoterBase*>(&buySell),
        static_cast<const QuoterBase*>(&realTime)}) {
    TSMColumns out = markedColumns(2);
    version->toUISMData(req, out, {});
    // Equal to fresh marked columns: no time and no value was appended, and no column was resized.
    EXPECT_EQ(out, markedColumns(2));
  }
}

TEST(FieldColumns, ColumnsTheCallerDidNotSizeAreAdded) {
  auto b = std::make_shared<KLineData>();
  b->close = 3;
  TSMColumns out;
  // With no pre-sized columns, one column per requested field is added, and the unknown code "x"
  // gets an empty one.
  KLineData().toUISMData(request({"3", "x", "03"}), out, {b});
  ASSERT_EQ(out.second.size(), 3u);
  EXPECT_EQ(out.second[0], std::vector<double>{3});
  EXPECT_TRUE(out.second[1].empty());
  EXPECT_EQ(out.second[2], std::vector<double>{3});
}

TEST(FieldColumns, RecordsOfAnotherClassAreSkippedAndReported) {
  // Captures the lines logged to "GKStdFile", so each skipped record's error can be counted.
  testsupport::LogCapture capture("GKStdFile");
  auto figures = std::make_shared<BuySellData>();
  figures->time = 1000;
  figures->item0 = 4;
  figures->item1 = 5;
  auto live = std::make_shared<RealTimeData>();
  live->time = 2000;
  live->item0 = 6.5;
  live->item1 = 7;
  const auto other = std::make_shared<KLineData>();
  const TSMRequest req = request({"1", "0"});

  const BuySellData buySellVersion;
  const RealTimeData realTimeVersion;
  const QuoterAllData snapshotVersion;
  struct Case {
    const char* name;
    const QuoterBase* version;
    RecordList records;
    std::vector<int64_t> times;
    std::vector<double> column1;
    std::vector<double> column0;
    const char* message;
  };
  // For buysell, the K-line record and the null pointer are both skipped, so only `figures`
  // contributes, and its time 1000 is the only one.
  const Case kCases[] = {
      {"buysell",
       &buySellVersion,
       {other, figures, nullptr},
       {1000},
       {5},
       {4},
       "null data in buysell"},
      {"realtime", &realTimeVersion, {live, other}, {2000}, {7}, {6.5}, "null data in realtime"},
      // Snapshots skip without a word.
      {"snapshot", &snapshotVersion, {other}, {}, {}, {}, nullptr},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    capture.clear();
    TSMColumns out;
    // Request codes "1" and "0" put item1 in column 0 and item0 in column 1.
    out.second.resize(2);
    c.version->toUISMData(req, out, c.records);
    EXPECT_EQ(out.first, c.times);
    EXPECT_EQ(out.second[0], c.column1);
    EXPECT_EQ(out.second[1], c.column0);
    const std::vector<testsupport::CapturedLine> lines = capture.lines();
    // Each record that added no time was skipped: 3 - 1 = 2 for buysell, 1 for realtime, 1 for
    // snapshot.
    const std::size_t skipped = c.records.size() - c.times.size();
    // One error line per skipped record, or none at all for snapshots, whose message is nullptr.
    ASSERT_EQ(lines.size(), c.message != nullptr ? skipped : 0u);
    for (const auto& line : lines) {
      EXPECT_EQ(line.level, utils::kLogError);
      EXPECT_NE(line.message.find(c.message), std::string::npos) << line.message;
    }
  }
}

}  // namespace
}  // namespace quoter
