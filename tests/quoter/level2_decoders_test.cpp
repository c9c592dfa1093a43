/*
 * Checks how the level-2 quote decoders turn columnar BSON payloads into records. Most tests build
 * a payload in which each scalar column holds one value per row, and each ladder column holds one
 * flat list that the rows share. They run it through decodeQuoteData for one data type and compare
 * every field. With concrete numbers, they pin the column-to-field mapping, times built from
 * seconds plus milliseconds, price scaling by the unit, the volume sign rule and low-32-bit
 * truncation. The plain deep-book tests instead feed row arrays to decodeLevelThousandV2 and check
 * the row count and the exceptions raised for mistyped fields.
 */
#include "quoter/level2_decoders.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <string>
#include <string_view>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_payload_expect.h"

namespace {

using quoter::RecordList;
using testsupport::expectQuoteRecords;
using testsupport::quotePayload;
using testsupport::quotePayloadReply;
using testsupport::QuoteReplyOptions;
namespace dt = quoter::data_type;

// Price unit passed on every decodeQuoteData call; integer price columns are multiplied by it, so
// 1050 is expected as 10.5.
constexpr double kUnit = 0.01;

// Decodes the payload as SZ 000001 and reports success through ok. The records come back even when
// the call fails, so callers can check that they are empty.
RecordList decode(int32_t dataType, const bson::BSONObj& payload, bool* ok) {
  RecordList out;
  *ok = quoter::decodeQuoteData("SZ", "000001", dataType, quotePayloadReply(payload), out, kUnit);
  return out;
}

// Used for payloads that must decode: a failed call is recorded as a test failure, but the records
// are still returned so they can be compared.
RecordList decodeOk(int32_t dataType, const bson::BSONObj& payload) {
  bool ok = false;
  RecordList out = decode(dataType, payload, &ok);
  EXPECT_TRUE(ok);
  return out;
}

TEST(Level2Decoders, OrdersTakeMillisecondsSequenceAndTheVolumeRule) {
  const bson::BSONObj payload = quotePayload("SIZE", 3,
                                             {{"G", {1700000000, 1700000000, 1700000001}},
                                              {"MS", {250, 999, 0}},
                                              {"0", {1050, 1051, 0}},
                                              {"1", {5, -37, 0}},
                                              {"2", {9001, 9002, (int64_t{1} << 40)}},
                                              {"3", {1, 2, (int64_t{1} << 32) + 3}},
                                              {"4", {-1, 1, 0}},
                                              {"Q", {77, 78, 79}}});
  std::vector<quoter::OrderData> want(3);
  // Time is G seconds times 1000 plus MS: 1700000000 with 250 gives 1700000000250, and the third
  // row, with MS 0, gives 1700000001000.
  const int64_t times[] = {1700000000250, 1700000000999, 1700000001000};
  // Volume rule: a positive volume counts hundreds, so 5 becomes 500, while a negative volume is
  // taken as its magnitude, so -37 becomes 37; 0 stays 0.
  const int64_t volumes[] = {500, 37, 0};
  const int64_t prices[] = {1050, 1051, 0};
  // The entrust number keeps all 64 bits, so 1 << 40 survives. The type column keeps only its low
  // 32 bits, so (1 << 32) + 3 becomes 3.
  const int64_t entrustNo[] = {9001, 9002, int64_t{1} << 40};
  const int32_t types[] = {1, 2, 3};
  const int32_t directions[] = {-1, 1, 0};
  for (int i = 0; i < 3; ++i) {
    want[i].time = times[i];
    want[i].price = prices[i] * kUnit;
    want[i].volume = volumes[i];
    want[i].entrustNo = entrustNo[i];
    want[i].entrustType = types[i];
    want[i].entrustDirection = directions[i];
    // Seq is read from the Q column: 77, 78, 79.
    want[i].seq = 77 + i;
  }
  expectQuoteRecords(decodeOk(dt::kL2Order, payload), want);
}

TEST(Level2Decoders, TradesComputeAmountAndDefaultMissingColumns) {
  const bson::BSONObj payload = quotePayload("SIZE", 2,
                                             {{"G", {1700000000, 1700000002}},
                                              {"0", {1050, 2000}},
                                              {"1", {5, -300}},
                                              {"2", {123, 456}},  // no field of its own
                                              {"3", {11, 12}},
                                              {"4", {21, 22}},
                                              {"5", {66, 83}},
                                              {"6", {1, 0}},
                                              {"7", {1001, (int64_t{1} << 32) + 1002}}});
  std::vector<quoter::TransactionData> want(2);
  want[0].time = 1700000000000;  // no "MS"
  want[0].price = 1050 * kUnit;
  want[0].volume = 500;
  want[0].buyNo = 11;
  want[0].sellNo = 21;
  want[0].tradeFlag = 66;
  want[0].tradeType = 1;
  want[0].tradeIndex = 1001;
  want[1].time = 1700000002000;
  want[1].price = 2000 * kUnit;
  // -300 is a negative volume, so it becomes its magnitude 300 with no hundredfold scaling.
  want[1].volume = 300;
  want[1].buyNo = 12;
  want[1].sellNo = 22;
  want[1].tradeFlag = 83;
  want[1].tradeType = 0;
  // tradeIndex keeps only the low 32 bits of column 7, so (1 << 32) + 1002 becomes 1002.
  want[1].tradeIndex = 1002;
  for (auto& t : want) t.amount = static_cast<double>(t.volume) * t.price;  // seq 0: no "Q"
  const RecordList trades = decodeOk(dt::kL2Transaction, payload);
  expectQuoteRecords(trades, want);
  // Row 0 amount is 500 shares times a price of 10.5, which is 5250.
  EXPECT_DOUBLE_EQ(static_cast<const quoter::TransactionData&>(*trades[0]).amount, 5250.0);
}

TEST(Level2Decoders, OrderQueuesTakeTheirEntriesByRunningOffset) {
  bson::BSONObjBuilder b;
  b.append("SIZE", 2);
  testsupport::appendQuoteColumn(b, "G", {1700000000, 1700000003});
  // BL gives each row's bid entry count. Row 0 takes entries 0 to 2 of column 1, and row 1
  // continues at offset 3 and takes one entry.
  testsupport::appendQuoteColumn(b, "BL", {3, 1});
  testsupport::appendQuoteColumn(b, "OL", {0, 0});
  testsupport::appendQuoteColumn(b, "0", {1000, 1001});
  // The fourth entry is cut to its low 32 bits, so row 1 reads 40.
  testsupport::appendQuoteColumn(b, "1", {10, 20, 30, (int64_t{1} << 32) + 40});
  testsupport::appendQuoteColumn(b, "2", {1002, 1003});
  // OL is 0 in both rows, so no offer entry is read and the bad bytes in column 3 cannot fail the
  // call.
  testsupport::appendQuoteBytes(b, "3", {0xFF});  // malformed, but no offer entry reads it
  testsupport::appendQuoteColumn(b, "4", {3, 1});
  testsupport::appendQuoteColumn(b, "5", {0, 0});
  std::vector<quoter::LevelOrderData> want(2);
  want[0].time = 1700000000000;
  want[0].bidLevelPrice = 1000 * kUnit;
  want[0].offerLevelPrice = 1002 * kUnit;
  want[0].bidLevelVolume = {10, 20, 30};
  want[0].bidLevelNumber = 3;
  want[1].time = 1700000003000;
  want[1].bidLevelPrice = 1001 * kUnit;
  want[1].offerLevelPrice = 1003 * kUnit;
  want[1].bidLevelVolume = {40};
  want[1].bidLevelNumber = 1;
  expectQuoteRecords(decodeOk(dt::kL2OrderQueue, b.obj()), want);

  // Offers advance their own offset; a row may have none.
  const RecordList queues = decodeOk(
      dt::kL2OrderQueue,
      quotePayload(
          "SIZE", 3,
          {{"BL", {0, 1, 0}}, {"OL", {2, 0, 1}}, {"1", {9}}, {"3", {5, 6, 7}}, {"5", {2, 0, 1}}}));
  // Row 0 takes offers 5 and 6, row 1 takes none, and row 2 starts at offer offset 2 and gets 7.
  // The bid offset runs on its own, so the single bid 9 lands in row 1.
  ASSERT_EQ(queues.size(), 3u);
  const auto queue = [&](int i) { return static_cast<const quoter::LevelOrderData&>(*queues[i]); };
  EXPECT_EQ(queue(0).offerLevelVolume, (std::vector<int32_t>{5, 6}));
  EXPECT_EQ(queue(1).bidLevelVolume, (std::vector<int32_t>{9}));
  EXPECT_TRUE(queue(1).offerLevelVolume.empty());
  EXPECT_EQ(queue(2).offerLevelVolume, (std::vector<int32_t>{7}));
  EXPECT_EQ(queue(2).offLevelNumber, 1);
}

TEST(Level2Decoders, DeepBookLaddersFollowTheCountColumns) {
  const bson::BSONObj payload = quotePayload("SIZE", 3,
                                             {{"G", {1700000000, 1700000003, 1700000006}},
                                              {"BL", {2, 0, 1}},
                                              {"OL", {1, 2, 0}},
                                              {"0", {1000, 999, 1010}},
                                              {"1", {100, 200, 300}},
                                              {"2", {1001, 1002, 1003}},
                                              {"3", {7, 8, 9}}});
  // Bids come in order from columns 0 and 1, counted by BL; offers come from columns 2 and 3,
  // counted by OL. Row 0 takes bids 0 and 1 plus offer 0, row 1 takes offers 1 and 2, and row 2
  // takes bid 2.
  std::vector<quoter::LevelThousandData> want(3);
  want[0].time = 1700000000000;
  want[0].bidPrice = {1000 * kUnit, 999 * kUnit};
  want[0].bidVolume = {100, 200};
  want[0].offPrice = {1001 * kUnit};
  want[0].offVolume = {7};
  want[1].time = 1700000003000;
  want[1].offPrice = {1002 * kUnit, 1003 * kUnit};
  want[1].offVolume = {8, 9};
  want[2].time = 1700000006000;
  want[2].bidPrice = {1010 * kUnit};
  want[2].bidVolume = {300};
  expectQuoteRecords(decodeOk(dt::kL2Thousand, payload), want);

  // No bid entries at all: bid columns are not read, every bid ladder is empty.
  const RecordList empty = decodeOk(
      dt::kL2Thousand,
      quotePayload("SIZE", 2, {{"BL", {0, 0}}, {"OL", {0, 1}}, {"0", {5, 6}}, {"2", {0, 9}}}));
  ASSERT_EQ(empty.size(), 2u);
  for (const auto& r : empty) {
    const auto& book = static_cast<const quoter::LevelThousandData&>(*r);
    EXPECT_TRUE(book.bidPrice.empty());
    EXPECT_TRUE(book.bidVolume.empty());
    // Neither payload here yields a nonzero price field; it stays at 0.
    EXPECT_EQ(book.price, 0.0);
  }
}

// Counts that make no ladder, or more entries than any list column holds, fail the call.
TEST(Level2Decoders, BadCountColumnsAreRefused) {
  // bl and ol become the BL and OL columns of a two-row payload whose only list column, 1, holds a
  // single entry.
  struct Case {
    const char* name;
    std::vector<int64_t> bl, ol;
  };
  // Two counts of 1 << 19 total 1 << 20 entries, far more than column 1 holds. INT64_MAX plus 1
  // would overflow a 64-bit sum. Each case must be refused, not read.
  const Case kCases[] = {
      {"negative bid count", {1, -1}, {0, 0}},
      {"negative offer count", {0, 0}, {0, -5}},
      {"bid total beyond any column", {1 << 19, 1 << 19}, {0, 0}},
      {"huge offer count", {0, 0}, {INT64_MAX, 1}},
  };
  // Each case must fail for both ladder data types and leave the output empty.
  for (const int32_t type : {dt::kL2OrderQueue, dt::kL2Thousand}) {
    for (const Case& c : kCases) {
      SCOPED_TRACE(testing::Message() << type << " " << c.name);
      bool ok = true;
      EXPECT_TRUE(
          decode(type,
                 quotePayload("SIZE", 2, {{"G", {1, 2}}, {"BL", c.bl}, {"OL", c.ol}, {"1", {5}}}),
                 &ok)
              .empty());
      EXPECT_FALSE(ok);
    }
  }
}

TEST(Level2Decoders, TransactionCountColumnsInFieldOrder) {
  // Column j of "0".."9", "a".."z", "00".."09" holds 1000 + j; a PT of 0.01 changes nothing.
  static const char* const kKeys[] = {
      "0", "1", "2", "3", "4",  "5",  "6",  "7",  "8",  "9",  "a",  "b",  "c",  "d", "e", "f",
      "g", "h", "i", "j", "k",  "l",  "m",  "n",  "o",  "p",  "q",  "r",  "s",  "t", "u", "v",
      "w", "x", "y", "z", "00", "01", "02", "03", "04", "05", "06", "07", "08", "09"};
  std::vector<testsupport::QuoteColumn> columns = {{"G", {1700000000}}};
  // columns[0] is G, so key j sits at columns[j + 1] and holds 1000 + j. The expected value shows
  // which field each key feeds.
  for (int j = 0; j < 46; ++j) columns.push_back({kKeys[j], {1000 + j}});
  // Key 0 feeds bidNumber, which reads 5 from this value.
  columns[1].values = {(int64_t{1} << 32) + 5};  // "0": int32 of the value
  // columns[19] is key i (index 18), which feeds ddx; 1234 reads as 12.34.
  columns[19].values = {1234};                   // "i": hundredths
  const bson::BSONObj payload = quotePayload("SIZE", 1, columns);

  quoter::TransactionCount want;
  want.time = 1700000000000;
  want.bidNumber = 5;
  want.bidMostVolume = 1001;
  want.bidBigVolume = 1002;
  want.bidMediumVolume = 1003;
  want.bidSmallVolume = 1004;
  want.offNumber = 1005;
  want.offMostVolume = 1006;
  want.offBigVolume = 1007;
  want.offMediumVolume = 1008;
  want.offSmallVolume = 1009;
  want.bidMostAmount = 1010;
  want.bidBigAmount = 1011;
  want.bidMediumAmount = 1012;
  want.bidSmallAmount = 1013;
  want.offMostAmount = 1014;
  want.offBigAmount = 1015;
  want.offMediumAmount = 1016;
  want.offSmallAmount = 1017;
  // The dd fields are the column value divided by 100: keys j and k give 10.19 and 10.20.
  want.ddx = 1234 / 100.0;
  want.ddy = 1019 / 100.0;
  want.ddz = 1020 / 100.0;
  want.zjbyNetInflow = 1021;
  want.zjbyMost = 1022;
  want.zjbyBig = 1023;
  want.zjbyMedium = 1024;
  want.zjbySmall = 1025;
  want.netOrder = 1026;
  want.netWithdraw = 1027;
  want.withdrawBid = 1028;
  want.withdrawOff = 1029;
  want.unactiveBidMostVolume = 1030;
  want.unactiveBidBigVolume = 1031;
  want.unactiveBidMediumVolume = 1032;
  want.unactiveBidSmallVolume = 1033;
  want.unactiveOffMostVolume = 1034;
  want.unactiveOffBigVolume = 1035;
  want.unactiveOffMediumVolume = 1036;
  want.unactiveOffSmallVolume = 1037;
  want.unactiveBidMostAmount = 1038;
  want.unactiveBidBigAmount = 1039;
  want.unactiveBidMediumAmount = 1040;
  want.unactiveBidSmallAmount = 1041;
  want.unactiveOffMostAmount = 1042;
  want.unactiveOffBigAmount = 1043;
  want.unactiveOffMediumAmount = 1044;
  want.unactiveOffSmallAmount = 1045;
  // Both count data types must decode this layout into the same record.
  for (const int32_t type : {dt::kL2TransactionCount, dt::kTransactionCount}) {
    SCOPED_TRACE(type);
    const RecordList counts = decodeOk(type, payload);
    expectQuoteRecords<quoter::TransactionCount>(counts, {want});
    EXPECT_DOUBLE_EQ(static_cast<const quoter::TransactionCount&>(*counts[0]).ddx, 12.34);
  }
}

// Plain deep-book replies.

// Two rows; the second row of every ladder holds a text, which reads as 0. With badRow, the
// second row of "bidVolume" is a text instead of an array.
bson::BSONObj plainBook(int32_t size, const std::vector<std::string>& skip = {},
                        bool badRow = false) {
  // True when name is listed in skip; that field is then left out of the reply.
  const auto skipped = [&](const char* name) {
    for (const std::string& s : skip)
      if (s == name) return true;
    return false;
  };
  bson::BSONObjBuilder b;
  b.append("size", size);
  if (!skipped("price")) {
    bson::BSONArrayBuilder a(b.subarrayStart("price"));
    a.append(10.5).append(int32_t{11});
  }
  if (!skipped("timeTag")) {
    bson::BSONArrayBuilder a(b.subarrayStart("timeTag"));
    // The second time is a double; the expected record is 1700000000456, dropping the .9.
    a.append(1700000000123LL).append(1700000000456.9);
  }
  for (const char* ladder : {"bidPrice", "bidVolume", "offPrice", "offVolume"}) {
    if (skipped(ladder)) continue;
    bson::BSONArrayBuilder rows(b.subarrayStart(ladder));
    {
      bson::BSONArrayBuilder row(rows.subarrayStart());
      // Row 0 mixes double and 64-bit entries. Price ladders keep them as doubles. Volume ladders
      // truncate 10.5 to 10 and 2.9 to 2, and keep the low 32 bits of (1 << 32) + 7, which is 7.
      row.append(10.5).append(2.9).append((1LL << 32) + 7);
    }
    if (badRow && std::string_view(ladder) == "bidVolume") {
      rows.append("text");
    } else {
      bson::BSONArrayBuilder row(rows.subarrayStart());
      row.append("text");
    }
  }
  return b.obj();
}

TEST(Level2Decoders, PlainDeepBookTakesPricesAndMillisecondsAsTheyStand) {
  RecordList out;
  // Unlike decodeQuoteData, this path applies no price unit, and timeTag is taken as milliseconds.
  ASSERT_TRUE(quoter::decodeLevelThousandV2(out, plainBook(2)));
  std::vector<quoter::LevelThousandData> want(2);
  want[0].price = 10.5;
  want[0].time = 1700000000123;
  want[0].bidPrice = want[0].offPrice = {10.5, 2.9, static_cast<double>((1LL << 32) + 7)};
  want[0].bidVolume = want[0].offVolume = {10, 2, 7};
  want[1].price = 11;
  want[1].time = 1700000000456;
  // A row holding only a text entry becomes a one-entry ladder of 0.
  want[1].bidPrice = want[1].offPrice = {0};
  want[1].bidVolume = want[1].offVolume = {0};
  expectQuoteRecords(out, want);
}

TEST(Level2Decoders, PlainDeepBookRowCount) {
  struct Case {
    int32_t size;
    std::size_t records;
  };
  // Rows stop at the shortest array (two rows here).
  const Case kCases[] = {{-1, 0}, {0, 0}, {1, 1}, {2, 2}, {5, 2}};
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.size);
    RecordList out;
    EXPECT_TRUE(quoter::decodeLevelThousandV2(out, plainBook(c.size)));
    EXPECT_EQ(out.size(), c.records);
  }
}

TEST(Level2Decoders, PlainDeepBookTypeErrors) {
  struct Case {
    const char* name;
    bson::BSONObj reply;
    const char* message;
    std::size_t appended;
  };
  bson::BSONObjBuilder wrongType;
  wrongType.append("size", 1).append("price", 3);
  // BSON type codes: 4 is array, 16 is int32 and 2 is string. Every case must throw assertion code
  // 13111 with exactly this message.
  const Case kCases[] = {
      {"missing with size 0", plainBook(0, {"offVolume"}), "field not found, expected type 4", 0},
      {"price not an array", wrongType.obj(), "wrong type for field (price) 16 != 4", 0},
      {"inner row not an array", plainBook(2, {}, true), "wrong type for field (1) 2 != 4", 1},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    RecordList out;
    try {
      // Fields are looked up even when size is 0, so a missing offVolume throws with no rows to
      // decode.
      quoter::decodeLevelThousandV2(out, c.reply);
      ADD_FAILURE() << "no exception";
    } catch (const bson::AssertionException& e) {
      EXPECT_EQ(e.code(), 13111);
      EXPECT_STREQ(e.what(), c.message);
    }
    // Records decoded before the throw stay in out. The bad second bidVolume row leaves row 0's
    // record appended.
    EXPECT_EQ(out.size(), c.appended);
  }
}

}  // namespace
