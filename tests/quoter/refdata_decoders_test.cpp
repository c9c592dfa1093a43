/*
 * Tests quoter::decodeQuoteData across the reference data types. Each test builds a BSON payload,
 * wraps it in a reply with quotePayloadReply, decodes it and compares the records with hand-built
 * expectations. Column families take packed blocks keyed by field, with a SIZE row count. Row
 * families take a "C" array, a counted SIZE/ELEMENTS pair, or a compact payload. The helpers fix
 * the market and code, cast each decoded record to the expected class and assemble documents from
 * lambdas. Failure cases check both the returned flag and that a refused payload leaves the
 * caller's list as it was.
 */
#include "quoter/refdata_decoders.h"

#include <gtest/gtest.h>

#include <cstdint>
#include <cstdlib>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <typeinfo>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/compact_payload_builder.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_payload_expect.h"

namespace {

using quoter::RecordList;
using testsupport::BlockForm;
using testsupport::CompactColumn;
using testsupport::expectQuoteRecords;
using testsupport::quotePayload;
using testsupport::quotePayloadReply;
using Values = std::vector<int64_t>;
namespace dt = quoter::data_type;

// Every decode uses the same market and code, so tests differ only in data type, payload and unit.
// The unit is 0.01 unless a test passes its own.
bool decode(int32_t dataType, const bson::BSONObj& reply, RecordList& out, double unit = 0.01) {
  return quoter::decodeQuoteData("SH", "600000", dataType, reply, out, unit);
}

template <typename R>
std::vector<R> decodeAs(int32_t dataType, const bson::BSONObj& payload, double unit = 0.01) {
  RecordList out;
  // Success is expected but not asserted, so a failed decode still returns whatever was appended,
  // and the later comparison reports the mismatch.
  EXPECT_TRUE(decode(dataType, quotePayloadReply(payload), out, unit));
  std::vector<R> records;
  for (const auto& p : out) {
    // A record of another class counts as a failure and is dropped, so the returned vector can be
    // shorter than out.
    const auto* r = dynamic_cast<const R*>(p.get());
    EXPECT_NE(r, nullptr);
    if (r) records.push_back(*r);
  }
  return records;
}

using Build = std::function<void(bson::BSONObjBuilder&)>;
// Lets each test build a document inline; the builder is finished with obj() once fill has
// returned.
bson::BSONObj doc(const Build& fill) {
  bson::BSONObjBuilder b;
  fill(b);
  return b.obj();
}

// {"C": [rows]} or {"SIZE": size, "ELEMENTS": [rows]}.
bson::BSONObj rowArray(const std::vector<bson::BSONObj>& rows) {
  return doc([&](auto& b) {
    bson::BSONArrayBuilder c(b.subarrayStart("C"));
    for (const auto& r : rows) c.append(r);
  });
}
bson::BSONObj counted(int32_t size, const std::vector<bson::BSONObj>& rows) {
  return doc([&](auto& b) {
    b.append("SIZE", size);
    bson::BSONArrayBuilder e(b.subarrayStart("ELEMENTS"));
    for (const auto& r : rows) e.append(r);
  });
}

TEST(RefdataDecoders, HighLowLimitStatKeepsMilliseconds) {
  const auto got = decodeAs<quoter::HighLowLimitStat>(
      dt::kHighLowLimitStat,
      quotePayload("SIZE", 2,
                   {{"G", {7, 8}}, {"0", {123456, -5}}, {"1", {4294967297, 2}}, {"3", {9, 10}}},
                   BlockForm::kWide64));
  // Times in G are kept as given, and item0 is scaled by 0.0001 rather than by the unit. item1
  // keeps only the low 32 bits: 4294967297 is 2^32 + 1, which reads as 1.
  quoter::HighLowLimitStat a, b;
  a.time = 7;
  a.item0 = 123456 * 0.0001;
  a.item1 = 1;
  a.item3 = 9;
  b.time = 8;
  b.item0 = -5 * 0.0001;
  b.item1 = 2;
  b.item3 = 10;
  expectQuoteRecords(got, {a, b});
  // Checks the scaled value on its own as well: 123456 * 0.0001 is 12.3456.
  EXPECT_DOUBLE_EQ(got.at(0).item0, 12.3456);
}

TEST(RefdataDecoders, LiangRongTradeInfoInSeconds) {
  const auto got = decodeAs<quoter::LiangRongTradeInfo>(
      dt::kLiangRongTradeInfo,
      quotePayload("SIZE", 1, {{"G", {7}}, {"0", {1}}, {"2", {int64_t{1} << 40}}, {"7", {-8}}},
                   BlockForm::kWide64));
  // Here G is in seconds and becomes milliseconds, so 7 becomes 7000. item2 holds 2^40, so that
  // field keeps all 64 bits.
  quoter::LiangRongTradeInfo r;
  r.time = 7000;
  r.item0 = 1;
  r.item2 = int64_t{1} << 40;
  r.item7 = -8;
  expectQuoteRecords(got, {r});
}

TEST(RefdataDecoders, MoneyFlowColumnsSwapInFours) {
  std::vector<testsupport::QuoteColumn> columns = {{"G", {100}}};
  const char* keys[] = {"0", "1", "2", "3", "4", "5", "6", "7",
                        "8", "9", "a", "b", "c", "d", "e", "f"};
  for (int k = 0; k < 16; ++k) columns.push_back({keys[k], {100 + k}});  // value = 100 + key
  const auto got = decodeAs<quoter::SgtHgtMoneyFlowInfoData>(
      dt::kSgtHgtMoneyFlow, quotePayload("SIZE", 1, columns, BlockForm::kWide64));
  quoter::SgtHgtMoneyFlowInfoData r;
  r.time = 100000;
  r.item0 = 100, r.item1 = 101, r.item2 = 102, r.item3 = 103;
  // Keys 0 to 3 and c to f land in order. Keys 4 to 7 fill item8 to item11, and keys 8 to b fill
  // item4 to item7; for example, key 8 with value 108 lands in item4. Time 100 becomes 100000.
  r.item4 = 108, r.item5 = 109, r.item6 = 110, r.item7 = 111;
  r.item8 = 104, r.item9 = 105, r.item10 = 106, r.item11 = 107;
  r.item12 = 112, r.item13 = 113, r.item14 = 114, r.item15 = 115;
  expectQuoteRecords(got, {r});
}

TEST(RefdataDecoders, OffsetBalanceScalesByTheUnit) {
  const bson::BSONObj payload = quotePayload(
      "SIZE", 3,
      {{"G", {1, 2, 3}}, {"0", {1234, 0, -1}}, {"1", {5, 6, 7}}, {"3", {4294967297, 0, -1}}});
  quoter::QuoterOffsetBalance a, b, c;
  // item0 is scaled by the unit, so 1234 * 0.01 gives 12.34. item3 keeps the low 32 bits of
  // 4294967297, giving 1, while -1 stays -1.
  a.time = 1000, a.item0 = 1234 * 0.01, a.item1 = 5, a.item3 = 1;
  // Row b has 0 in item0 and item3, so only its time and item1 differ from the defaults.
  b.time = 2000, b.item1 = 6;
  c.time = 3000, c.item0 = -1 * 0.01, c.item1 = 7, c.item3 = -1;
  // The two ids decode alike; "2" is absent and reads 0.
  for (const int32_t type : {dt::kOffsetBalance, dt::kOffsetBalance2}) {
    expectQuoteRecords(decodeAs<quoter::QuoterOffsetBalance>(type, payload), {a, b, c});
  }
  // The reply's "PT" replaces the caller's unit.
  testsupport::QuoteReplyOptions options;
  options.priceUnit = 0.001;
  RecordList out;
  ASSERT_TRUE(decode(dt::kOffsetBalance, quotePayloadReply(payload, options), out));
  // With a PT of 0.001, the same 1234 reads as 1.234 even though decode passed the default 0.01.
  EXPECT_EQ(static_cast<const quoter::QuoterOffsetBalance&>(*out.at(0)).item0, 1234 * 0.001);
}

TEST(RefdataDecoders, PrivateFundNavInfoFromInt32Blocks) {
  // From 32-bit blocks, times are widened before the times-1000 step: 2000000000 becomes
  // 2000000000000, beyond int32, and -1 becomes -1000. Both item0 and item1 scale by the 0.0001
  // unit passed here.
  const auto got = decodeAs<quoter::PrivateFundNavInfo>(
      dt::kPrivateFundNavInfo,
      quotePayload("SIZE", 2, {{"G", {-1, 2000000000}}, {"0", {10512, 3}}, {"1", {-7, 0}}},
                   BlockForm::kNarrow32),
      0.0001);
  quoter::PrivateFundNavInfo a, b;
  a.time = -1000, a.item0 = 10512 * 0.0001, a.item1 = -7 * 0.0001;
  b.time = 2000000000000, b.item0 = 3 * 0.0001;
  expectQuoteRecords(got, {a, b});
}

TEST(RefdataDecoders, ColumnPayloadsWithoutRows) {
  struct Case {
    const char* name;
    bson::BSONObj payload;
  };
  const Case kCases[] = {
      {"no SIZE", doc([](auto& b) { b.append("X", 1); })},
      {"SIZE 0", quotePayload("SIZE", 0, {{"G", {1}}})},
      {"negative SIZE", quotePayload("SIZE", -3, {{"G", {1}}})},
  };
  // For each column family, a missing, zero or negative SIZE succeeds with no records, even when a
  // G column is present.
  for (const int32_t type : {dt::kHighLowLimitStat, dt::kLiangRongTradeInfo, dt::kSgtHgtMoneyFlow,
                             dt::kOffsetBalance, dt::kPrivateFundNavInfo}) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << type << ": " << c.name);
      RecordList out;
      EXPECT_TRUE(decode(type, quotePayloadReply(c.payload), out));
      EXPECT_TRUE(out.empty());
    }
  }
}

// Each corruption of a good column payload is refused and leaves the list as it was.
TEST(RefdataDecoders, RefusesCorruptColumnPayloads) {
  struct Case {
    const char* name;
    std::function<bson::BSONObj(BlockForm)> payload;
  };
  const Case kCases[] = {
      {"column not binary",
       [](BlockForm f) {
         return doc([f](auto& b) {
           b.append("SIZE", int32_t{1});
           testsupport::appendQuoteColumn(b, "G", {1}, f);
           b.append("0", 5);
         });
       }},
      {"block shorter than its header",
       [](BlockForm) {
         return doc([](auto& b) {
           b.append("SIZE", int32_t{1});
           testsupport::appendQuoteBytes(b, "0", {1, 2, 3});
         });
       }},
      {"SIZE beyond what one block can hold",
       [](BlockForm f) {
         return quotePayload("SIZE", 1 << 20, {{"G", {1}}}, f);
       }},
  };
  // Each family is paired with the block form its good payloads use, so the only fault in each
  // case is the one that case introduces.
  const std::pair<int32_t, BlockForm> kTypes[] = {{dt::kHighLowLimitStat, BlockForm::kWide64},
                                                  {dt::kLiangRongTradeInfo, BlockForm::kWide64},
                                                  {dt::kSgtHgtMoneyFlow, BlockForm::kWide64},
                                                  {dt::kOffsetBalance, BlockForm::kNarrow64},
                                                  {dt::kPrivateFundNavInfo, BlockForm::kNarrow32}};
  // A record already in the list lets the test show that refusal neither clears nor appends: the
  // list must still hold only this pointer.
  const auto sentinel = std::make_shared<quoter::QuoterBase>();
  for (const auto& [type, form] : kTypes) {
    for (const auto& c : kCases) {
      SCOPED_TRACE(testing::Message() << type << ": " << c.name);
      RecordList out{sentinel};
      // Each case is built with the current family's form, so the same corruption gets the right
      // block layout for each type.
      EXPECT_FALSE(decode(type, quotePayloadReply(c.payload(form)), out));
      ASSERT_EQ(out.size(), 1u);
      EXPECT_EQ(out[0], sentinel);
    }
  }
}

// A block holding more values than SIZE gives SIZE records; one holding fewer gives zeros.
TEST(RefdataDecoders, ColumnsShorterOrLongerThanSize) {
  // SIZE 2 limits the three G values to two records. The single value under key 0 leaves the
  // second record's item0 at 0.
  const auto got = decodeAs<quoter::LiangRongTradeInfo>(
      dt::kLiangRongTradeInfo,
      quotePayload("SIZE", 2, {{"G", {1, 2, 3}}, {"0", {5}}}, BlockForm::kWide64));
  quoter::LiangRongTradeInfo a, b;
  a.time = 1000, a.item0 = 5;
  b.time = 2000;
  expectQuoteRecords(got, {a, b});
}

TEST(RefdataDecoders, FinanceRowsThroughTheirBuilders) {
  // The same row is reused for every finance class. Its keys fill Top10Holder fields directly,
  // while for the other classes only the record class and time are checked.
  const bson::BSONObj row = doc([](auto& b) {
    b.append("G", 1700000000000LL).append("0", 20231231LL).append("2", "holder").append("8", 3);
  });
  quoter::FinanceDataTop10Holder holder;
  holder.time = 1700000000000, holder.item0 = 20231231, holder.item2 = "holder", holder.item8 = 3;
  for (const int32_t type : {dt::kFinanceTop10Holder, dt::kFinanceTop10Holder2}) {
    expectQuoteRecords(decodeAs<quoter::FinanceDataTop10Holder>(type, rowArray({row, row})),
                       {holder, holder});
  }
  struct Case {
    int32_t type;
    const char* className;
  };
  const Case kClasses[] = {{dt::kFinanceBalanceSheet, "FinanceDataBalanceSheet"},
                           {dt::kFinanceShareIncome, "FinanceDataShareIncome"},
                           {dt::kFinanceCashFlow, "FinanceDataCashFlow"},
                           {dt::kFinanceCapital, "FinanceDataCapital"},
                           {dt::kFinanceShareholder, "FinanceDataShareholder"}};
  for (const auto& c : kClasses) {
    SCOPED_TRACE(c.className);
    RecordList out;
    ASSERT_TRUE(decode(c.type, quotePayloadReply(rowArray({row})), out));
    ASSERT_EQ(out.size(), 1u);
    const quoter::QuoterBase& first = *out[0];
    // The format of typeid names is implementation-defined, so the test looks for the class name
    // as a substring rather than comparing for equality.
    EXPECT_NE(std::string(typeid(first).name()).find(c.className), std::string::npos);
    EXPECT_EQ(out[0]->time, 1700000000000);
  }
}

TEST(RefdataDecoders, MainContractRowsInline) {
  const auto got = decodeAs<quoter::MainContract>(
      dt::kMainContract,
      rowArray({doc([](auto& b) { b.append("G", 1.5e12).append("33", "rb2405").append("0", "x"); }),
                doc([](auto& b) { b.append("33", 2405); })}));
  // Key 33 fills item0 and key 0 is ignored, and G given as the double 1.5e12 becomes time
  // 1500000000000. The second row's 33 is a number, which leaves item0 empty, so that record
  // equals a default MainContract.
  quoter::MainContract a, b;
  a.time = 1500000000000, a.item0 = "rb2405";
  expectQuoteRecords(got, {a, b});
}

TEST(RefdataDecoders, CompactRowsThroughTheirBuilders) {
  // G's scale of 1000.0 turns 1700000000 into 1700000000000, and in the RealTime payload below,
  // key 0's scale of 0.01 turns 1234 into 12.34.
  const bson::BSONObj buySell =
      testsupport::compactPayload({{"G", 2, 1000.0, Values{1700000000, 1700000060}},
                                   {"0", 2, 1.0, Values{5, 6}},
                                   {"1", 1, 1.0, Values{-7, 8}}});
  quoter::BuySellData a, b;
  a.time = 1700000000000, a.item0 = 5, a.item1 = -7;
  b.time = 1700000060000, b.item0 = 6, b.item1 = 8;
  expectQuoteRecords(decodeAs<quoter::BuySellData>(dt::kBuySell, buySell), {a, b});

  const bson::BSONObj realTime = testsupport::compactPayload(
      {{"G", 2, 1.0, Values{9}}, {"0", 3, 0.01, Values{1234}}, {"1", 2, 1.0, Values{77}}});
  quoter::RealTimeData r;
  r.time = 9, r.item0 = 1234 * 0.01, r.item1 = 77;
  expectQuoteRecords(decodeAs<quoter::RealTimeData>(dt::kRealTime, realTime), {r});

  // Already in rows: decoded as they stand.
  expectQuoteRecords(
      decodeAs<quoter::RealTimeData>(dt::kRealTime, rowArray({doc([](auto& b) {
                                       // A RealTime payload already in C rows is not scaled: 12.34
                                       // arrives as written.
                                       b.append("G", 9LL).append("0", 12.34).append("1", 77LL);
                                     })})),
      {[] {
        quoter::RealTimeData x;
        x.time = 9, x.item0 = 12.34, x.item1 = 77;
        return x;
      }()});
}

TEST(RefdataDecoders, CountedElementsUpToSize) {
  // Each notice carries G 5 and a kind equal to its position plus one, which the loop checks as
  // item6.
  const auto notice = [](const char* title, int32_t kind) {
    return doc([&](auto& b) { b.append("G", 5LL).append("1", title).append("6", kind); });
  };
  struct Case {
    const char* name;
    bson::BSONObj payload;
    std::vector<std::string> titles;
  };
  const Case kCases[] = {
      {"SIZE 5 over 3 elements",
       counted(5, {notice("a", 1), notice("b", 2), notice("c", 3)}),
       {"a", "b", "c"}},
      {"SIZE 2 over 3 elements",
       counted(2, {notice("a", 1), notice("b", 2), notice("c", 3)}),
       {"a", "b"}},
      {"SIZE 0", counted(0, {notice("a", 1)}), {}},
      {"no ELEMENTS", doc([](auto& b) { b.append("SIZE", int32_t{4}); }), {}},
      {"ELEMENTS not an array",
       doc([](auto& b) { b.append("SIZE", int32_t{4}).append("ELEMENTS", "x"); }),
       {}},
      {"huge SIZE is only a bound", counted(INT32_MAX, {notice("a", 1)}), {"a"}},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    const auto got = decodeAs<quoter::Notice>(dt::kNotice, c.payload);
    // SIZE bounds the elements read but does not require them. A larger SIZE, even INT32_MAX,
    // reads only what ELEMENTS holds, and a missing or non-array ELEMENTS still succeeds with no
    // records.
    ASSERT_EQ(got.size(), c.titles.size());
    for (std::size_t i = 0; i < got.size(); ++i) {
      EXPECT_EQ(got[i].item1, c.titles[i]);
      EXPECT_EQ(got[i].item6, static_cast<int32_t>(i + 1));
      EXPECT_EQ(got[i].time, 5);
    }
  }
  // One row feeds three counted families, each reading a different key: 0 as a string, 1 as an
  // integer and z as a double.
  const bson::BSONObj row = doc(
      [](auto& b) { b.append("G", 3LL).append("0", "HK01").append("1", 9LL).append("z", 1.5); });
  EXPECT_EQ(decodeAs<quoter::SgtHgtOwnSharesDetail>(dt::kSgtHgtOwnSharesDetail, counted(1, {row}))
                .at(0)
                .item0,
            "HK01");
  EXPECT_EQ(
      decodeAs<quoter::SgtHgtOwnShareStatistic>(dt::kSgtHgtOwnShareStatistic, counted(1, {row}))
          .at(0)
          .item1,
      9);
  EXPECT_EQ(decodeAs<quoter::SnapshotIndex>(dt::kSnapshotIndex, counted(1, {row})).at(0).itemz,
            1.5);
}

TEST(RefdataDecoders, MissingRowsBySuccessOrFailure) {
  struct Case {
    int32_t type;
    bson::BSONObj payload;
    bool ok;
  };
  const bson::BSONObj noC = doc([](auto& b) { b.append("X", 1); });
  // An empty C succeeds for finance. A missing C fails for finance and main contract, yet succeeds
  // with no records for the compact families.
  const Case kCases[] = {
      {dt::kFinanceCapital, rowArray({}), true},
      {dt::kFinanceCapital, noC, false},
      {dt::kMainContract, noC, false},
      {dt::kBuySell, noC, true},
      {dt::kRealTime, noC, true},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.type);
    RecordList out;
    EXPECT_EQ(decode(c.type, quotePayloadReply(c.payload), out), c.ok);
    EXPECT_TRUE(out.empty());
  }
  // A compact reply whose payload cannot be unpacked and which carries no "C" itself.
  RecordList out;
  // A compact reply marked with the LZMA codec whose bytes do not unpack still succeeds, with no
  // records.
  EXPECT_TRUE(decode(dt::kBuySell,
                     testsupport::quotePayloadRawReply("junk", testsupport::kCodecLzma), out));
  EXPECT_TRUE(out.empty());
}

// Shapes the row families refuse; nothing is appended, not even the good rows before.
TEST(RefdataDecoders, RefusesMalformedRows) {
  const bson::BSONObj good = doc([](auto& b) { b.append("G", 1LL); });
  // Builds a row array with one good row followed by a bare int32, placed either under C or under
  // a counted SIZE 2 ELEMENTS.
  const auto withScalarRow = [&](bool isCounted) {
    return doc([&](auto& b) {
      if (isCounted) b.append("SIZE", int32_t{2});
      bson::BSONArrayBuilder a(b.subarrayStart(isCounted ? "ELEMENTS" : "C"));
      a.append(good).append(int32_t{5});
    });
  };
  struct Case {
    const char* name;
    int32_t type;
    bson::BSONObj payload;
  };
  const Case kCases[] = {
      {"finance C not an array", dt::kFinanceCapital, doc([](auto& b) { b.append("C", 1); })},
      {"finance C an object", dt::kFinanceCapital,
       doc([&](auto& b) { b.append("C", doc([&](auto& c) { c.append("0", good); })); })},
      {"finance row a number", dt::kFinanceCapital, withScalarRow(false)},
      {"main contract row a number", dt::kMainContract, withScalarRow(false)},
      {"compact row a number", dt::kBuySell, withScalarRow(false)},
      {"compact descriptor bad", dt::kRealTime,
       testsupport::compactPayload({{"v", 5, 1.0, Values{1}}})},
      {"counted element a number", dt::kNotice, withScalarRow(true)},
      {"counted element a number", dt::kSnapshotIndex, withScalarRow(true)},
  };
  const auto sentinel = std::make_shared<quoter::QuoterBase>();
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // The good row comes before the bad one, so an unchanged list shows that no partial result is
    // kept.
    RecordList out{sentinel};
    EXPECT_FALSE(decode(c.type, quotePayloadReply(c.payload), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], sentinel);
  }
  // Bytes that are not one document, for every family.
  for (const int32_t type :
       {dt::kFinanceCapital, dt::kMainContract, dt::kBuySell, dt::kNotice, dt::kOffsetBalance}) {
    SCOPED_TRACE(type);
    RecordList out;
    // Raw reply bytes that are not one document fail for each family listed, and nothing is
    // appended.
    EXPECT_FALSE(
        decode(type, testsupport::quotePayloadRawReply(std::string("\x40\0\0\0\0", 5)), out));
    EXPECT_TRUE(out.empty());
  }
}

// One small payload per reference family, each decoding to the given count of records. They are
// the fuzz target's seeds: set TESORA_WRITE_FUZZ_SEEDS to a folder to rewrite them.
TEST(RefdataDecoders, SeedPayloadsDecode) {
  const bson::BSONObj row = doc([](auto& b) {
    b.append("G", 1700000000000LL).append("0", 20231231LL).append("1", "title").append("2", 1.5);
  });
  struct Seed {
    const char* name;
    int32_t type;
    bson::BSONObj payload;
    std::size_t records;
  };
  const Seed kSeeds[] = {
      {"refdata_high_low_limit", dt::kHighLowLimitStat,
       quotePayload("SIZE", 2, {{"G", {1, 2}}, {"0", {5, 6}}, {"3", {7, 8}}}, BlockForm::kWide64),
       2},
      {"refdata_money_flow", dt::kSgtHgtMoneyFlow,
       quotePayload("SIZE", 2, {{"G", {1, 2}}, {"4", {5, 6}}, {"f", {7, 8}}}, BlockForm::kWide64),
       2},
      {"refdata_offset_balance", dt::kOffsetBalance,
       quotePayload("SIZE", 2, {{"G", {1, 2}}, {"0", {5, 6}}, {"3", {7, 8}}}), 2},
      {"refdata_fund_nav", dt::kPrivateFundNavInfo,
       quotePayload("SIZE", 2, {{"G", {1, 2}}, {"0", {5, 6}}, {"1", {7, 8}}}, BlockForm::kNarrow32),
       2},
      {"refdata_finance_rows", dt::kFinanceTop10Holder, rowArray({row, row}), 2},
      {"refdata_main_contract", dt::kMainContract,
       rowArray({doc([](auto& b) { b.append("G", 5LL).append("33", "rb2405"); })}), 1},
      {"refdata_compact", dt::kBuySell,
       testsupport::compactPayload(
           {{"G", 2, 1000.0, Values{1, 2}},
            {"0", 1, 1.0, Values{5, 6}},
            {"1", 3, 1.0, Values{7, 8}, std::nullopt, Values{1, 2}},
            {"s", 8, std::nullopt, std::nullopt, std::nullopt, std::nullopt, Values{1, 1},
             std::vector<std::string>{"a", "b"}},
            {"v", 6, 2.0, Values{1, 2, 3}, std::nullopt, std::nullopt, Values{2, 1}}}),
       2},
      {"refdata_counted", dt::kNotice, counted(2, {row, row}), 2},
  };
  for (const auto& seed : kSeeds) {
    SCOPED_TRACE(seed.name);
    RecordList out;
    // A seed that fails to decode stops the test here, before the write loop below runs.
    ASSERT_TRUE(decode(seed.type, quotePayloadReply(seed.payload), out));
    EXPECT_EQ(out.size(), seed.records);
  }
  if (const char* dir = std::getenv("TESORA_WRITE_FUZZ_SEEDS")) {
    for (const auto& seed : kSeeds) {
      // Only the bare payload bytes are written, not the reply around them. There is one file per
      // seed name, and an existing file of that name is truncated.
      std::ofstream(std::string(dir) + "/" + seed.name, std::ios::binary)
          .write(seed.payload.objdata(), seed.payload.objsize());
    }
  }
}

}  // namespace
