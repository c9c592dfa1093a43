/*
 * Drives quoter::decodeQuoteData and the by-value decoders with payloads built by the test support
 * helpers, then compares each record field by field. decode wraps a payload into a reply with
 * quotePayloadReply, uses market "SH", code "600000" and a price unit of 0.01 by default, and
 * hands back the success flag; decodeOk also expects success. Counted payloads carry their row
 * count in "SIZE" and a time column "G". Numbered payloads carry it in "L" and the time in column
 * "0". The expected records spell out the decoding rules: prices are raw integers times the unit,
 * times become milliseconds, and ladder and bar prices are offsets from a base.
 */
#include "quoter/market_data_decoders.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "quoter/p4delta.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_payload_expect.h"
#include "tests/support/quote_payload_samples.h"

namespace {

using quoter::RecordList;
using testsupport::BlockForm;
using testsupport::expectQuoteRecords;
using testsupport::quotePayload;
using testsupport::quotePayloadReply;
using testsupport::QuoteReplyOptions;
namespace dt = quoter::data_type;

// Every scaled field in the expectations is a raw integer times this unit; for example, 1050
// becomes 10.5.
constexpr double kUnit = 0.01;

RecordList decode(int32_t dataType, const bson::BSONObj& payload, bool* ok,
                  std::string_view market = "SH", double unit = kUnit) {
  // out is returned whether or not decoding succeeded, so callers can check that a failure leaves
  // it empty.
  RecordList out;
  *ok = quoter::decodeQuoteData(market, "600000", dataType, quotePayloadReply(payload), out, unit);
  return out;
}

RecordList decodeOk(int32_t dataType, const bson::BSONObj& payload, std::string_view market = "SH",
                    double unit = kUnit) {
  bool ok = false;
  RecordList out = decode(dataType, payload, &ok, market, unit);
  EXPECT_TRUE(ok);
  return out;
}

// Builds the four-field deal record shared by the bid and ask types, so one check serves both.
template <typename R>
R deal(int64_t time, double item0, int64_t item1, double item2, int32_t item3) {
  R r;
  r.time = time;
  r.item0 = item0;
  r.item1 = item1;
  r.item2 = item2;
  r.item3 = item3;
  return r;
}

// Prices in columns 0 and 2 are scaled by the unit, while quantities in 1 and 3 are not. G's
// seconds become milliseconds (1700000000 to 1700000000000). Column 3's second value, 2^32 + 9, is
// expected as 9, so item3 keeps only the low 32 bits.
template <typename R>
void checkActiveDeals(int32_t dataType) {
  const bson::BSONObj payload = quotePayload("SIZE", 2,
                                             {{"G", {1700000000, 1700000003}},
                                              {"0", {1050, -20}},
                                              {"1", {300, 5}},
                                              {"2", {999, 0}},
                                              {"3", {7, (int64_t{1} << 32) + 9}}});
  expectQuoteRecords<R>(decodeOk(dataType, payload),
                        {deal<R>(1700000000000, 1050 * kUnit, 300, 999 * kUnit, 7),
                         deal<R>(1700000003000, -20 * kUnit, 5, 0 * kUnit, 9)});
}

TEST(MarketDataDecoders, ActiveDealsScalePricesAndTakeSeconds) {
  checkActiveDeals<quoter::ActiveBidDealData>(dt::kActiveBidDeal);
  checkActiveDeals<quoter::ActiveAskDealData>(dt::kActiveAskDeal);
}

// The counted procedure's row-count rules, for every counted decoder.
TEST(MarketDataDecoders, RowCountRulesOfCountedDecoders) {
  // kAbsent leaves the count out, kZero writes 0, and kNegative writes -3.
  enum Size { kAbsent, kZero, kNegative };
  struct Case {
    int32_t dataType;
    Size size;
    bool ok;
  };
  // Expected flags: active-deal, order-queue and thousand types fail on the sampled absent or
  // negative counts but succeed on zero. Every other sampled type succeeds in each case. All cases
  // must yield no records, although G holds one row.
  const Case kCases[] = {
      {dt::kActiveAskDeal, kAbsent, false},   {dt::kActiveAskDeal, kZero, true},
      {dt::kActiveBidDeal, kNegative, false}, {dt::kL2QuoteAux, kAbsent, true},
      {dt::kL2QuoteAux, kNegative, true},     {dt::kQuoteAuxLevel1, kAbsent, true},
      {dt::kKLineColumns, kAbsent, true},     {dt::kKLineColumns, kZero, true},
      {dt::kL2Order, kAbsent, true},          {dt::kL2Transaction, kNegative, true},
      {dt::kTransactionCount, kAbsent, true}, {dt::kL2OrderQueue, kAbsent, false},
      {dt::kL2OrderQueue, kZero, true},       {dt::kL2Thousand, kNegative, false},
      {dt::kL2Thousand, kZero, true},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.dataType << " size case " << c.size);
    // Each decoder gets the block form it reads: wide 64-bit for level-1 quote aux, narrow 32-bit
    // for k-line columns, and narrow 64-bit for the rest.
    const BlockForm form = c.dataType == dt::kQuoteAuxLevel1 ? BlockForm::kWide64
                           : c.dataType == dt::kKLineColumns ? BlockForm::kNarrow32
                                                             : BlockForm::kNarrow64;
    const bson::BSONObj payload =
        quotePayload(c.size == kAbsent ? "" : "SIZE", c.size == kZero ? 0 : -3,
                     {{"G", {1700000000}}, {"BL", {1}}, {"OL", {1}}}, form);
    // Starts opposite the expected flag, so the check below fails unless decode actually writes
    // it.
    bool ok = !c.ok;
    EXPECT_TRUE(decode(c.dataType, payload, &ok).empty());
    EXPECT_EQ(ok, c.ok);
  }
}

// Column 1 is left out, so totalBidQuantity is expected to be 0 in both rows. Columns 0 to 7
// otherwise map in order onto the eight fields, with prices and amounts scaled and quantities not.
TEST(MarketDataDecoders, QuoteAuxFollowsFieldOrderAndAbsentColumnsAreZero) {
  const bson::BSONObj payload = quotePayload("SIZE", 2,
                                             {{"G", {1700000000, 1700000001}},
                                              {"0", {1001, 1}},
                                              {"2", {1003, 3}},
                                              {"3", {4004, 4}},
                                              {"4", {5005, 5}},
                                              {"5", {6006, 6}},
                                              {"6", {7007, 7}},
                                              {"7", {8008, 8}}});
  std::vector<quoter::QuoteAux> want(2);
  const int64_t v[2][8] = {{1001, 0, 1003, 4004, 5005, 6006, 7007, 8008}, {1, 0, 3, 4, 5, 6, 7, 8}};
  for (int r = 0; r < 2; ++r) {
    want[r].time = (1700000000 + r) * int64_t{1000};
    want[r].avgBidPrice = v[r][0] * kUnit;
    want[r].totalBidQuantity = v[r][1];
    want[r].avgOffPrice = v[r][2] * kUnit;
    want[r].totalOffQuantity = v[r][3];
    want[r].withdrawBidQuantity = v[r][4];
    want[r].withdrawBidAmount = v[r][5] * kUnit;
    want[r].withdrawOffQuantity = v[r][6];
    want[r].withdrawOffAmount = v[r][7] * kUnit;
  }
  expectQuoteRecords(decodeOk(dt::kL2QuoteAux, payload), want);
}

// In the wide level-1 form, the G value is already milliseconds. Column 1's 2^40 arrives
// unchanged, so item1 holds more than 32 bits.
TEST(MarketDataDecoders, QuoteAuxLevel1ReadsWideBlocksAndMilliseconds) {
  const bson::BSONObj payload = quotePayload(
      "SIZE", 1,
      {{"G", {1700000000123}}, {"0", {250}}, {"1", {int64_t{1} << 40}}, {"2", {-3}}, {"3", {77}}},
      BlockForm::kWide64);
  quoter::QuoteAuxLevel1 want;
  want.time = 1700000000123;
  want.item0 = 250 * kUnit;
  want.item1 = int64_t{1} << 40;
  want.item2 = -3 * kUnit;
  want.item3 = 77;
  expectQuoteRecords<quoter::QuoteAuxLevel1>(decodeOk(dt::kQuoteAuxLevel1, payload), {want});

  // The same time column in a quote-aux payload counts seconds.
  const RecordList aux =
      decodeOk(dt::kL2QuoteAux, quotePayload("SIZE", 1, {{"G", {1700000000123}}}));
  ASSERT_EQ(aux.size(), 1u);
  // 1700000000123 seconds times 1000 gives 1700000000123000; no range check or wrap is expected
  // here.
  EXPECT_EQ(aux[0]->time, 1700000000123000);
}

// Raw column 2 is the low price, and columns 0, 1 and 3 are offsets added to it. Row 0 gives low
// 10.00, open 10.05, high 10.20 and close 10.12. Appending column 4 afterwards must change
// nothing.
TEST(MarketDataDecoders, KLineColumnsAreOffsetsFromLowAndIgnoreColumnFour) {
  std::vector<testsupport::QuoteColumn> columns = {{"G", {1700000000, 1700000060}},
                                                   {"0", {5, 0}},
                                                   {"1", {20, 30}},
                                                   {"2", {1000, 1010}},
                                                   {"3", {12, -4}}};
  std::vector<quoter::KLineData> want(2);
  const int64_t v[2][4] = {{5, 20, 1000, 12}, {0, 30, 1010, -4}};
  for (int r = 0; r < 2; ++r) {
    want[r].time = (1700000000 + 60 * r) * int64_t{1000};
    want[r].low = v[r][2] * kUnit;
    want[r].open = want[r].low + v[r][0] * kUnit;
    want[r].high = want[r].low + v[r][1] * kUnit;
    want[r].close = want[r].low + v[r][3] * kUnit;
  }
  const RecordList without =
      decodeOk(dt::kKLineColumns, quotePayload("SIZE", 2, columns, BlockForm::kNarrow32));
  expectQuoteRecords(without, want);
  columns.push_back({"4", {99, -98}});
  expectQuoteRecords(
      decodeOk(dt::kKLineColumns, quotePayload("SIZE", 2, columns, BlockForm::kNarrow32)), want);
}

// Numbered bar payload: time in column 0, low in column 2, and column 3 holding three offsets per
// row (open, high, close) from that low.
TEST(MarketDataDecoders, BarsFromEveryNumberedColumn) {
  const bson::BSONObj payload = quotePayload("L", 2,
                                             {{"0", {1700000000, 1700000060}},
                                              {"1", {555, 555}},
                                              {"2", {1000, 2000}},
                                              {"3", {5, 20, 12, 0, -7, 3}},
                                              {"4", {300, 0}},
                                              {"5", {1234, 9}},
                                              {"6", {17, 18}},
                                              {"7", {1111, 0}},
                                              {"8", {56, 1}},
                                              {"9", {-3, 4}},
                                              {"10", {1, (int64_t{1} << 32) + 2}}});
  std::vector<quoter::KLineData> want(2);
  want[0].time = 1700000000000;
  want[0].low = 1000 * kUnit;
  want[0].open = want[0].low + 5 * kUnit;
  want[0].high = want[0].low + 20 * kUnit;
  want[0].close = want[0].low + 12 * kUnit;
  want[0].volume = 300;
  // Amount is volume times unit times column 5, plus column 8 times the unit: 300 × 0.01 × 1234 =
  // 3702, plus 0.56, gives the 3702.56 checked below.
  want[0].amount = (300.0 * kUnit) * 1234.0;
  want[0].amount += 56 * kUnit;
  want[0].openInterest = 17;
  want[0].settelementPrice = 1111 * kUnit;
  // preClose is column 9 taken as an offset from the low: 10.00 - 0.03.
  want[0].preClose = want[0].low + -3 * kUnit;
  // The suspend flag is column 10 cut to its low 32 bits, so row 1's 2^32 + 2 becomes 2.
  want[0].suspendFlag = 1;
  want[1].time = 1700000060000;
  want[1].low = 2000 * kUnit;
  want[1].open = want[1].low + 0 * kUnit;
  // The high offset -7 puts row 1's high below its low, and the decoder is expected to keep it.
  // Row 1's volume is 0, so its amount is only column 8's 1 × 0.01.
  want[1].high = want[1].low + -7 * kUnit;
  want[1].close = want[1].low + 3 * kUnit;
  want[1].amount = (0.0 * kUnit) * 9.0;
  want[1].amount += 1 * kUnit;
  want[1].openInterest = 18;
  want[1].settelementPrice = 0;
  want[1].preClose = want[1].low + 4 * kUnit;
  want[1].suspendFlag = 2;
  const RecordList bars = decodeOk(dt::kBar, payload);
  expectQuoteRecords(bars, want);

  const auto& first = static_cast<const quoter::KLineData&>(*bars[0]);
  EXPECT_DOUBLE_EQ(first.low, 10.0);
  EXPECT_DOUBLE_EQ(first.open, 10.05);
  EXPECT_DOUBLE_EQ(first.high, 10.2);
  EXPECT_DOUBLE_EQ(first.close, 10.12);
  EXPECT_DOUBLE_EQ(first.amount, 3702.56);
  // No column feeds dr or totaldr; both are expected to be 1.0.
  EXPECT_EQ(first.dr, 1.0);
  EXPECT_EQ(first.totaldr, 1.0);
}

TEST(MarketDataDecoders, BarPricesWithoutLowAreOffsetsFromZero) {
  const RecordList bars =
      decodeOk(dt::kBar, quotePayload("L", 1, {{"0", {1700000000}}, {"3", {5, 20, 12}}}));
  ASSERT_EQ(bars.size(), 1u);
  const auto& bar = static_cast<const quoter::KLineData&>(*bars[0]);
  // With column 2 absent the base is 0, so the offsets alone become the prices.
  EXPECT_EQ(bar.low, 0.0);
  EXPECT_DOUBLE_EQ(bar.open, 0.05);
  EXPECT_DOUBLE_EQ(bar.high, 0.2);
  EXPECT_DOUBLE_EQ(bar.close, 0.12);
}

// Only market "GI", matched case-sensitively, wraps. From 1956499200 seconds upward, the expected
// time is (seconds − 4294967295) × 1000: 1956499200 gives −2338468095000, and 4294967295 gives 0.
// The same seconds under "SH" or "gi" convert plainly.
TEST(MarketDataDecoders, BarTimesOfMarketGIWrapBefore1970) {
  struct Case {
    const char* market;
    int64_t seconds;
    int64_t time;
  };
  const Case kCases[] = {
      {"GI", 1956499199, 1956499199000}, {"GI", 1956499200, -2338468095000}, {"GI", 4294967295, 0},
      {"SH", 1956499200, 1956499200000}, {"gi", 1956499200, 1956499200000},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.market << " " << c.seconds);
    const RecordList bars =
        decodeOk(dt::kBar, quotePayload("L", 1, {{"0", {c.seconds}}}), c.market);
    ASSERT_EQ(bars.size(), 1u);
    EXPECT_EQ(bars[0]->time, c.time);
  }
}

// "L" decides the count of every numbered decoder; its type is read as a number.
TEST(MarketDataDecoders, NumberedRowCount) {
  struct Case {
    const char* name;
    void (*append)(bson::BSONObjBuilder&);
    bool ok;
    std::size_t records;
  };
  // Expected outcomes: a missing L succeeds with no rows; zero, negative or text fails. A double
  // is truncated (2.9 to 2). An int64 keeps its low 32 bits ((2^32) + 3 to 3). With L written
  // twice, the first one counts.
  const Case kCases[] = {
      {"absent", [](bson::BSONObjBuilder&) {}, true, 0},
      {"zero", [](bson::BSONObjBuilder& b) { b.append("L", int32_t{0}); }, false, 0},
      {"negative", [](bson::BSONObjBuilder& b) { b.append("L", int32_t{-1}); }, false, 0},
      {"double 2.9", [](bson::BSONObjBuilder& b) { b.append("L", 2.9); }, true, 2},
      {"int64 low bits", [](bson::BSONObjBuilder& b) { b.append("L", (1LL << 32) + 3); }, true, 3},
      {"text", [](bson::BSONObjBuilder& b) { b.append("L", "2"); }, false, 0},
      {"first of two", [](bson::BSONObjBuilder& b) { b.append("L", 1).append("L", 5); }, true, 1},
  };
  // The same count rules are checked for the bar, tick and depth decoders, each over three time
  // values in column 0.
  for (const int32_t type : {dt::kBar, dt::kTick, dt::kL2Quote}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << type << " " << c.name);
      bson::BSONObjBuilder b;
      c.append(b);
      testsupport::appendQuoteColumn(b, "0", {1700000000, 1700000001, 1700000002});
      bool ok = !c.ok;
      EXPECT_EQ(decode(type, b.obj(), &ok).size(), c.records);
      EXPECT_EQ(ok, c.ok);
    }
  }
}

// Every tick column, two rows: the ladder entries of row r follow those of row r - 1.
TEST(MarketDataDecoders, TicksFromEveryNumberedColumn) {
  // Tick layout as used below: 2 last price, 3 volume, 4 and 27 feed amount, 5 open interest, 6
  // last settlement, 7 transaction count, 9 to 14 pe, open, high, low, settlement and last close.
  // Column 26 adds milliseconds to the time.
  std::vector<testsupport::QuoteColumn> columns = {
      {"0", {1700000000, 1700000003}},
      {"1", {9, 9}},
      {"2", {1000, 2000}},
      {"3", {300, 400}},
      {"4", {1234, 10}},
      {"5", {(int64_t{1} << 32) + 5, -1}},
      {"6", {990, 0}},
      {"7", {(int64_t{1} << 33) + 1, 2}},
      {"8", {7, 7}},
      {"9", {901, 902}},
      {"10", {1001, 1002}},
      {"11", {1101, 1102}},
      {"12", {991, 992}},
      {"13", {1003, 1004}},
      {"14", {995, 996}},
  };
  // Ladder volumes: bidVol and askVol of each level, row by row.
  const int64_t bidVol[2][5] = {{100, 200, 0, 0, 0}, {7, 0, 0, 0, 1}};
  const int64_t askVol[2][5] = {{50, 0, 10, 0, 0}, {0, 0, 0, 0, 0}};
  // Columns 15 to 24 alternate bid and ask volume. An even offset from 15 is a bid, an odd one an
  // ask, at level (k − 15) / 2.
  for (int k = 15; k < 25; ++k) {
    const int level = (k - 15) / 2;
    const bool bid = (k - 15) % 2 == 0;
    columns.push_back(
        {std::to_string(k),
         {bid ? bidVol[0][level] : askVol[0][level], bid ? bidVol[1][level] : askVol[1][level]}});
  }
  // Steps: five bids then five asks per row.
  columns.push_back({"25", {1, 1, 0, 0, 0, 2, 0, 3, 0, 5, 0, 0, 0, 0, 4, 0, 0, 0, 0, -1}});
  columns.push_back({"26", {250, 999}});
  columns.push_back({"27", {56, 0}});
  columns.push_back({"28", {11, 12}});
  columns.push_back({"29", {13, 14}});
  columns.push_back({"30", {15, 16}});

  std::vector<quoter::QuoterAllData> want(2);
  for (int r = 0; r < 2; ++r) {
    quoter::QuoterAllData& q = want[r];
    q.volume = r == 0 ? 300 : 400;
    q.amount = (static_cast<double>(q.volume) * kUnit) * (r == 0 ? 1234.0 : 10.0);
    q.amount += (r == 0 ? 56 : 0) * kUnit;
    q.lastPrice = (r == 0 ? 1000 : 2000) * kUnit;
    // openInt keeps column 5's low 32 bits ((2^32 + 5) becomes 5), while transactionNum keeps
    // column 7 whole at 64 bits.
    q.openInt = r == 0 ? 5 : -1;
    q.lastSettlementPrice = (r == 0 ? 990 : 0) * kUnit;
    q.transactionNum = r == 0 ? (int64_t{1} << 33) + 1 : 2;
    q.pe = (901 + r) * kUnit;
    q.open = (1001 + r) * kUnit;
    q.high = (1101 + r) * kUnit;
    q.low = (991 + r) * kUnit;
    q.settlementPrice = (1003 + r) * kUnit;
    q.lastClose = (995 + r) * kUnit;
    for (int j = 0; j < 5; ++j) {
      q.bidVol[j] = bidVol[r][j];
      q.askVol[j] = askVol[r][j];
    }
    q.item28 = (11 + r) * kUnit;
    q.item29 = 13 + r;
    q.item30 = (15 + r) * kUnit;
  }
  // Column 26 adds milliseconds to column 0's seconds: 1700000003 s and 999 give 1700000003999.
  want[0].time = 1700000000250;
  want[1].time = 1700000003999;
  // A nonzero step moves from the previous level's price (the last price for level 0), down for
  // bids and up for asks, whatever the volume. A zero step on a zero-volume level gives 0, so row
  // 0's ask level 2 starts from 0 and reaches 0.03.
  want[0].bidPrice = {want[0].lastPrice - 1 * kUnit, want[0].lastPrice - 1 * kUnit - 1 * kUnit, 0,
                      0, 0};
  want[0].askPrice = {want[0].lastPrice + 2 * kUnit, 0, 0 + 3 * kUnit, 0, 0 + 5 * kUnit};
  // Step 0 with a volume repeats the previous level's price.
  want[1].bidPrice = {want[1].lastPrice, 0, 0, 0, 0 - 4 * kUnit};
  want[1].askPrice = {0, 0, 0, 0, 0 + -1 * kUnit};
  const RecordList ticks = decodeOk(dt::kTick, quotePayload("L", 2, columns));
  expectQuoteRecords(ticks, want);

  const auto& first = static_cast<const quoter::QuoterAllData&>(*ticks[0]);
  EXPECT_DOUBLE_EQ(first.bidPrice[0], 9.99);
  EXPECT_DOUBLE_EQ(first.bidPrice[1], 9.98);
  // No tick column feeds stockStatus or pvolume, so both stay 0.
  EXPECT_EQ(first.stockStatus, 0);
  EXPECT_EQ(first.pvolume, 0);
}

// Level 0 starts from the last price and is never zeroed; later levels drop to 0 within 1e-5.
TEST(MarketDataDecoders, LadderZeroesTinyPricesFromLevelOne) {
  // A unit of 1e-6 puts every small step under the 1e-5 cutoff.
  const double unit = 0.000001;
  std::vector<testsupport::QuoteColumn> columns = {{"0", {1700000000}}, {"2", {0}}};
  for (int k = 15; k < 25; ++k) columns.push_back({std::to_string(k), {1}});
  // With every volume 1, zero steps repeat the previous price. The bid step -4 moves level 0 up to
  // 4e-6. Level 1 repeats 4e-6 and is zeroed. Ask level 2 adds 20 steps to that zeroed 0, giving
  // 2e-5 rather than 2.4e-5, and level 3 repeats it.
  columns.push_back({"25", {-4, 0, 0, 0, 0, 4, 0, 20, 0, 0}});
  const RecordList ticks = decodeOk(dt::kTick, quotePayload("L", 1, columns), "SH", unit);
  ASSERT_EQ(ticks.size(), 1u);
  const auto& q = static_cast<const quoter::QuoterAllData&>(*ticks[0]);
  EXPECT_EQ(q.askPrice[0], 4 * unit);
  EXPECT_EQ(q.askPrice[1], 0.0);
  EXPECT_EQ(q.askPrice[2], 20 * unit);
  EXPECT_EQ(q.askPrice[3], 20 * unit);
  EXPECT_EQ(q.bidPrice[0], 4 * unit);
  EXPECT_EQ(q.bidPrice[1], 0.0);
}

// Depth rows carry ten ladder levels. Columns 15 to 34 alternate bid and ask volumes, column 35
// holds twenty steps (ten bid, then ten ask), 36 is the status, 37 and 38 make pvolume, 39 feeds
// amount, and 40 to 42 are trailing fields.
TEST(MarketDataDecoders, DepthFromEveryNumberedColumn) {
  std::vector<testsupport::QuoteColumn> columns = {
      {"0", {1700000000}},
      {"2", {1000}},
      {"3", {300}},
      {"4", {1234}},
      {"5", {-7}},
      {"6", {990}},
      {"7", {(int64_t{1} << 33) + 1}},
      {"9", {901}},
      {"10", {1001}},
      {"11", {1101}},
      {"12", {991}},
      {"13", {1003}},
      {"14", {995}},
  };
  quoter::QuoterDepthData want;
  for (int k = 15; k < 35; ++k) {
    const int level = (k - 15) / 2;
    const int64_t volume = 10 * k;
    columns.push_back({std::to_string(k), {volume}});
    ((k - 15) % 2 == 0 ? want.bidVol : want.askVol)[level] = volume;
  }
  // Bid steps are 1 to 10 and ask steps 0, 2, …, 18. Every level has a nonzero volume (10 × k), so
  // each level moves from the one before it.
  std::vector<int64_t> steps(20);
  for (int j = 0; j < 10; ++j) {
    steps[j] = j + 1;
    steps[10 + j] = 2 * j;
  }
  columns.push_back({"35", steps});
  columns.push_back({"36", {3}});
  columns.push_back({"37", {5}});
  columns.push_back({"38", {1}});
  columns.push_back({"39", {56}});
  columns.push_back({"40", {11}});
  columns.push_back({"41", {13}});
  columns.push_back({"42", {15}});

  want.time = 1700000000000;
  want.lastPrice = 1000 * kUnit;
  want.volume = 300;
  want.amount = (300.0 * kUnit) * 1234.0;
  want.amount += 56 * kUnit;
  want.openInt = -7;
  want.lastSettlementPrice = 990 * kUnit;
  want.transactionNum = 1;  // int32 here, unlike ticks
  want.pe = 901 * kUnit;
  want.open = 1001 * kUnit;
  want.high = 1101 * kUnit;
  want.low = 991 * kUnit;
  want.settlementPrice = 1003 * kUnit;
  want.lastClose = 995 * kUnit;
  // Rebuilds the expected ladder with that rule: level 0 from the last price, each later level
  // from the previous one.
  for (int j = 0; j < 10; ++j) {
    const double bidFrom = j == 0 ? want.lastPrice : want.bidPrice[j - 1];
    const double askFrom = j == 0 ? want.lastPrice : want.askPrice[j - 1];
    want.bidPrice[j] = bidFrom - steps[j] * kUnit;
    want.askPrice[j] = askFrom + steps[10 + j] * kUnit;
  }
  want.stockStatus = 3;
  // Column 38 is the high half and 37 the low half: 1 × 2^32 + 5.
  want.pvolume = 4294967301;
  want.item40 = 11 * kUnit;
  want.item41 = 13;
  want.item42 = 15 * kUnit;
  expectQuoteRecords<quoter::QuoterDepthData>(decodeOk(dt::kL2Quote, quotePayload("L", 1, columns)),
                                              {want});
}

// Expected pvolume is high × 2^32 plus the low column read as unsigned 32 bits. A low of -1 gives
// 4294967295, and an absent column counts as 0. Low -2 with high -1 gives −2^32 + 4294967294 = -2.
// A high of 2^32 + 2 gives 2 × 2^32, its upper bits lost.
TEST(MarketDataDecoders, DepthPVolumeFromLowAndHighParts) {
  struct Case {
    std::vector<int64_t> low, high;  // empty: column absent
    int64_t pvolume;
  };
  const Case kCases[] = {
      {{-1}, {0}, 4294967295},
      {{5}, {1}, 4294967301},
      {{5}, {}, 5},
      {{}, {1}, 4294967296},
      {{-2}, {-1}, -2},
      {{0}, {(int64_t{1} << 32) + 2}, 2 * 4294967296},
  };
  for (const Case& c : kCases) {
    std::vector<testsupport::QuoteColumn> columns = {{"0", {1}}};
    if (!c.low.empty()) columns.push_back({"37", c.low});
    if (!c.high.empty()) columns.push_back({"38", c.high});
    const RecordList depth = decodeOk(dt::kL2Quote, quotePayload("L", 1, columns));
    ASSERT_EQ(depth.size(), 1u);
    EXPECT_EQ(static_cast<const quoter::QuoterDepthData&>(*depth[0]).pvolume, c.pvolume);
  }
}

// The depth payload is always the zlib payload form of "B": "T" is not consulted.
TEST(MarketDataDecoders, DepthUnpacksBAsZlibWhateverT) {
  const bson::BSONObj payload = quotePayload("L", 1, {{"0", {1700000000}}, {"3", {42}}});
  // Both the stored and the zlib-packed bytes must decode, even though T names the Brotli codec.
  for (const int32_t codec : {testsupport::kCodecStored, testsupport::kCodecZlib}) {
    SCOPED_TRACE(codec);
    const std::vector<char> packed = testsupport::quotePayloadPacked(payload, codec);
    bson::BSONObjBuilder b;
    b.appendBinData("B", static_cast<int>(packed.size()), 0, packed.data());
    b.append("T", testsupport::kCodecBrotli);
    RecordList out;
    ASSERT_TRUE(quoter::decodeQuoteData("SH", "600000", dt::kL2Quote, b.obj(), out, kUnit));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(static_cast<const quoter::QuoterDepthData&>(*out[0]).volume, 42);
  }
  // Brotli bytes are not a zlib payload: taken as stored, they are no document.
  QuoteReplyOptions brotliReply;
  brotliReply.codec = testsupport::kCodecBrotli;
  RecordList out;
  EXPECT_FALSE(quoter::decodeQuoteData("SH", "600000", dt::kL2Quote,
                                       quotePayloadReply(payload, brotliReply), out, kUnit));
  EXPECT_TRUE(out.empty());
}

// Each row of a numbered payload decoded on its own: its slice of every column (width values
// of the multi-value column, one of the others), a column absent where it holds no value.
template <typename R>
std::vector<R> decodeRowByRow(int32_t dataType,
                              const std::vector<testsupport::QuoteColumn>& columns,
                              std::size_t rows, const std::string& wide, std::size_t width) {
  std::vector<R> want;
  for (std::size_t r = 0; r < rows; ++r) {
    std::vector<testsupport::QuoteColumn> row;
    for (const testsupport::QuoteColumn& c : columns) {
      // The wide column gives width values per row (10 tick steps, 20 depth steps, 3 bar offsets).
      // When r × w is past a column's end, the row has no value there, so the column is left out.
      const std::size_t w = c.key == wide ? width : 1;
      if (r * w >= c.values.size()) continue;
      row.push_back({c.key,
                     {c.values.begin() + static_cast<std::ptrdiff_t>(r * w),
                      c.values.begin() + static_cast<std::ptrdiff_t>(r * w + w)}});
    }
    const RecordList one = decodeOk(dataType, quotePayload("L", 1, row));
    // A single row should give exactly one record. Anything else stops here, and the shorter list
    // then fails the comparison with the full decode.
    if (one.size() != 1) {
      ADD_FAILURE() << "row " << r << " alone gave " << one.size() << " records";
      return want;
    }
    // A dynamic_cast to a reference throws std::bad_cast if the record is not of type R.
    want.push_back(dynamic_cast<const R&>(*one[0]));
  }
  return want;
}

// Records are made and filled in runs of rows: rows over several runs, the last one partial,
// and a column ("2": last price, or low for bars, which later columns build on) shorter than
// the rows must give every row the record it gives alone.
TEST(MarketDataDecoders, NumberedRowsDecodeAsTheyDoAlone) {
  constexpr std::size_t kRows = 75;
  // Column 2 is cut to 40 values, so the last 35 of the 75 rows decode without a last price or
  // low.
  constexpr std::size_t kShortColumn = 40;
  for (const auto& sample : testsupport::quotePayloadSamples(kRows, 3)) {
    const std::string_view name = sample.name;
    // Only the numbered samples are checked; each BinData element is a column block, decoded back
    // to values so it can be rebuilt with the cut column.
    if (name != "tick" && name != "depth" && name != "bar") continue;
    SCOPED_TRACE(sample.name);
    std::vector<testsupport::QuoteColumn> columns;
    for (const bson::BSONElement& e : sample.payload) {
      if (e.type() != bson::BinData) continue;
      int length = 0;
      const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
      // Room for kRows × 20 values covers the widest column, depth's twenty steps per row. The
      // returned count then trims the vector.
      std::vector<int64_t> values(kRows * 20);
      const std::ptrdiff_t n = p4delta::p4DecodeBlock64(block, block + length, values);
      ASSERT_GT(n, 0);
      values.resize(static_cast<std::size_t>(n));
      if (std::string_view(e.fieldName()) == "2") values.resize(kShortColumn);
      columns.push_back({e.fieldName(), values});
    }
    const RecordList all = decodeOk(sample.dataType, quotePayload("L", kRows, columns));
    if (name == "tick") {
      expectQuoteRecords(
          all, decodeRowByRow<quoter::QuoterAllData>(dt::kTick, columns, kRows, "25", 10));
    } else if (name == "depth") {
      expectQuoteRecords(
          all, decodeRowByRow<quoter::QuoterDepthData>(dt::kL2Quote, columns, kRows, "35", 20));
    } else {
      expectQuoteRecords(all, decodeRowByRow<quoter::KLineData>(dt::kBar, columns, kRows, "3", 3));
    }
  }
}

// Direct calls of the by-value decoders fill their vector only on success.
TEST(MarketDataDecoders, ByValueDecodersFillOnlyOnSuccess) {
  std::vector<quoter::KLineData> bars;
  // Two rows at 60 and 120 seconds give times of 60000 and 120000 ms.
  const bson::BSONObj good = quotePayloadReply(quotePayload("L", 2, {{"0", {60, 120}}}));
  ASSERT_TRUE(quoter::decodeKLineData("SH", "600000", good, bars, kUnit));
  ASSERT_EQ(bars.size(), 2u);
  EXPECT_EQ(bars[1].time, 120000);

  bson::BSONObjBuilder b;
  b.append("L", 2);
  testsupport::appendQuoteColumn(b, "0", {60, 120});
  testsupport::appendQuoteBytes(b, "2", {1, 2, 3});  // shorter than a block header
  std::vector<quoter::QuoterAllData> ticks;
  // Column 2's bytes are too short to be a block, so decoding fails, and the vector passed in
  // stays empty.
  EXPECT_FALSE(
      quoter::decodeQuoterAllData("SH", "600000", quotePayloadReply(b.obj()), ticks, kUnit));
  EXPECT_TRUE(ticks.empty());
}

}  // namespace
