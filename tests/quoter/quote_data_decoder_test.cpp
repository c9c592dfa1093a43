/*
 * Tests decodeQuoteData, which reads a packed quote payload from a BSON reply and appends one
 * record per row to the caller's RecordList. Replies are built by test-support helpers in several
 * codecs and passed through decodeReply, which fixes the market, code and a default unit. The
 * cases cover the fields a reply needs, the price unit from PT, the Z-over-B precedence, types
 * without a decoder, appending across calls, a corruption table, the row-count cap, record
 * classes, and an allocation failure run in a child under an address-space limit. Each failing
 * case checks that the caller's list is left exactly as it was.
 */
#include "quoter/quote_data_decoder.h"

#include <gtest/gtest.h>
#include <sys/resource.h>
#include <unistd.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <fstream>
#include <functional>
#include <memory>
#include <optional>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/child_process.h"
#include "tests/support/compact_payload_builder.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_payload_samples.h"
#include "tests/support/sanitizers.h"
#include "utils/payload_codec.h"

namespace {

using quoter::RecordList;
using testsupport::quotePayload;
using testsupport::quotePayloadReply;
using testsupport::QuoteReplyOptions;
namespace dt = quoter::data_type;

// Two orders: prices 1050 and 2000 units, volumes 5 and 7 lots.
bson::BSONObj orderPayload() {
  // G holds times in seconds; the records carry them in milliseconds, and volume 7 reads back as
  // 700, as EveryCodecGivesTheSameRecords checks.
  return quotePayload("SIZE", 2,
                      {{"G", {1700000000, 1700000001}}, {"0", {1050, 2000}}, {"1", {5, 7}}});
}

// Callers pass only lists whose first record is an OrderData; the static_cast checks nothing.
double firstPrice(const RecordList& out) {
  return static_cast<const quoter::OrderData&>(*out.at(0)).price;
}

// Tests vary only the type, the reply and the unit; 0.01 is the unit used when the reply carries
// no PT.
bool decodeReply(int32_t dataType, const bson::BSONObj& reply, RecordList& out,
                 double unit = 0.01) {
  return quoter::decodeQuoteData("SH", "600000", dataType, reply, out, unit);
}

// Each named buffer becomes a binary field of subtype 0; T is appended only when codec holds a
// value.
bson::BSONObj binaryReply(std::initializer_list<std::pair<const char*, std::vector<char>>> bins,
                          std::optional<int32_t> codec) {
  bson::BSONObjBuilder b;
  for (const auto& [name, bytes] : bins)
    b.appendBinData(name, static_cast<int>(bytes.size()), 0, bytes.data());
  if (codec) b.append("T", *codec);
  return b.obj();
}

// Packs the payload in the kCodecStored form, the bytes binaryReply places under B or Z.
std::vector<char> stored(const bson::BSONObj& payload) {
  return testsupport::quotePayloadPacked(payload, testsupport::kCodecStored);
}

TEST(QuoteDataDecoder, ReplyNeedsBAndT) {
  const std::vector<char> payload = stored(orderPayload());
  RecordList out;
  // Z alone with T fails, though Z wins when B is also present, so B must be there.
  EXPECT_FALSE(decodeReply(dt::kL2Order, binaryReply({{"Z", payload}}, 9), out));
  // Without "T" the entry refuses, though readPackedPayload alone takes codec 0 (stored here).
  const bson::BSONObj noCodec = binaryReply({{"B", payload}}, std::nullopt);
  EXPECT_FALSE(decodeReply(dt::kL2Order, noCodec, out));
  EXPECT_TRUE(out.empty());
  std::vector<char> bytes;
  // readPackedPayload alone hands back the stored bytes unchanged, so the refusal above is the
  // entry's own check for T.
  ASSERT_TRUE(quoter::readPackedPayload(noCodec, bytes));
  EXPECT_EQ(bytes, payload);
}

TEST(QuoteDataDecoder, PriceUnitFromPT) {
  struct Case {
    const char* name;
    std::function<void(bson::BSONObjBuilder&)> pt;
    double unit;
  };
  // An integer PT becomes a double; text under PT gives 0 rather than the caller's unit, the same
  // as an explicit 0.0.
  const Case kCases[] = {
      {"absent: the caller's unit", [](bson::BSONObjBuilder&) {}, 0.01},
      {"double", [](bson::BSONObjBuilder& b) { b.append("PT", 0.001); }, 0.001},
      {"int32", [](bson::BSONObjBuilder& b) { b.append("PT", int32_t{2}); }, 2.0},
      {"int64", [](bson::BSONObjBuilder& b) { b.append("PT", 3LL); }, 3.0},
      {"zero", [](bson::BSONObjBuilder& b) { b.append("PT", 0.0); }, 0.0},
      {"text", [](bson::BSONObjBuilder& b) { b.append("PT", "0.5"); }, 0.0},
  };
  const std::vector<char> payload = stored(orderPayload());
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    bson::BSONObjBuilder b;
    b.appendBinData("B", static_cast<int>(payload.size()), 0, payload.data());
    b.append("T", testsupport::kCodecStored);
    c.pt(b);
    RecordList out;
    ASSERT_TRUE(decodeReply(dt::kL2Order, b.obj(), out, 0.01));
    // 1050 is the first order's price value, so the price is 1050 times the unit in force, 10.5
    // for 0.01.
    EXPECT_EQ(firstPrice(out), 1050 * c.unit);
  }
}

TEST(QuoteDataDecoder, EveryCodecGivesTheSameRecords) {
  // Checking the second record's time and volume under every codec catches one that drops or
  // shifts rows.
  for (const int32_t codec : {testsupport::kCodecStored, testsupport::kCodecZlib,
                              testsupport::kCodecBrotli, testsupport::kCodecLzma}) {
    SCOPED_TRACE(codec);
    QuoteReplyOptions options;
    options.codec = codec;
    RecordList out;
    ASSERT_TRUE(decodeReply(dt::kL2Order, quotePayloadReply(orderPayload(), options), out));
    ASSERT_EQ(out.size(), 2u);
    EXPECT_EQ(out[1]->time, 1700000001000);
    EXPECT_EQ(static_cast<const quoter::OrderData&>(*out[1]).volume, 700);
  }
}

TEST(QuoteDataDecoder, ZTakesPrecedenceOverB) {
  // One row priced 77, so a single record at 0.77 shows Z was read and B's two orders ignored.
  const bson::BSONObj other = quotePayload("SIZE", 1, {{"G", {1}}, {"0", {77}}});
  std::vector<char> zipped;
  ASSERT_TRUE(
      utils::zlibPack(other.objdata(), static_cast<std::size_t>(other.objsize()), zipped, -1));
  RecordList out;
  ASSERT_TRUE(decodeReply(dt::kL2Order,
                          binaryReply({{"B", stored(orderPayload())}, {"Z", zipped}}, 9), out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(firstPrice(out), 77 * 0.01);

  // Without the marker "Z" is the payload itself.
  out.clear();
  // Z now holds stored bytes rather than a zlib stream; still one record, so Z is read ahead of B.
  ASSERT_TRUE(decodeReply(
      dt::kL2Order, binaryReply({{"B", stored(orderPayload())}, {"Z", stored(other)}}, 9), out));
  EXPECT_EQ(out.size(), 1u);
}

TEST(QuoteDataDecoder, TypesWithoutADecoderAppendNothing) {
  const bson::BSONObj reply = quotePayloadReply(orderPayload());
  // 4003 order flow, 4015, 5008, 7011: named by the period table, no decoder.
  for (const int32_t type : {4003, 4015, 5008, 7011, 0, -1, 12345}) {
    SCOPED_TRACE(type);
    RecordList out;
    EXPECT_FALSE(decodeReply(type, reply, out));
    EXPECT_TRUE(out.empty());
  }
}

TEST(QuoteDataDecoder, RecordsAccumulateAcrossCalls) {
  for (const int32_t type : {dt::kL2Order, dt::kBar}) {
    SCOPED_TRACE(type);
    const bson::BSONObj payload =
        type == dt::kBar ? quotePayload("L", 2, {{"0", {60, 120}}}) : orderPayload();
    RecordList out;
    ASSERT_TRUE(decodeReply(type, quotePayloadReply(payload), out));
    // Keeping the first pointer shows the second call appends: out[0] is the same object, while
    // out[2] is a new one with the same time.
    const auto first = out[0];
    ASSERT_TRUE(decodeReply(type, quotePayloadReply(payload), out));
    ASSERT_EQ(out.size(), 4u);
    EXPECT_EQ(out[0], first);
    EXPECT_NE(out[2], first);
    EXPECT_EQ(out[2]->time, first->time);
  }
}

// LevelDB-style corruption table: a good payload, then one defect at a time. Every defect fails
// the call and leaves the caller's list exactly as it was.
TEST(QuoteDataDecoder, CorruptPayloadsAreRefusedWithoutPartialRecords) {
  using Bytes = std::vector<uint8_t>;
  struct Case {
    const char* name;
    int32_t dataType;
    std::function<bson::BSONObj()> reply;
  };
  // Two rows counted under countKey, a time column named 0 when counting by L and G otherwise, and
  // the block under test as column key.
  const auto withColumn = [](const char* countKey, const char* key, const Bytes& block) {
    bson::BSONObjBuilder b;
    b.append(countKey, 2);
    testsupport::appendQuoteColumn(b, countKey[0] == 'L' ? "0" : "G", {1700000000, 1700000001});
    testsupport::appendQuoteBytes(b, key, block);
    return quotePayloadReply(b.obj());
  };
  // A valid block of the values 1 and 2; the defective blocks below are copies of it with one
  // change.
  const Bytes good = testsupport::quotePayloadBlock({1, 2});
  Bytes wide = good;
  wide[9] = 64;  // width A beyond the int64 decoder
  // The first nineteen bytes of the good block, too few for its header and trailer.
  Bytes shortBlock(good.begin(), good.begin() + 19);
  const bson::BSONObj payload = orderPayload();
  const std::string bytes(payload.objdata(), static_cast<std::size_t>(payload.objsize()));
  std::string badTail = bytes;
  badTail[badTail.size() - 1] = 1;  // the document's terminator
  std::string badLength = bytes;
  // BSON stores the length little-endian, so raising the first byte by one makes the declared
  // length one past the bytes present.
  badLength[0] = static_cast<char>(badLength[0] + 1);

  // Replies are built inside the loop, and the cases span several data types so each decoder path
  // meets its defect.
  const Case kCases[] = {
      {"B not binary", dt::kL2Order,
       [] {
         bson::BSONObjBuilder b;
         b.append("B", "payload").append("T", 9);
         return b.obj();
       }},
      {"payload under five bytes", dt::kL2Order,
       [&] { return testsupport::quotePayloadRawReply(bytes.substr(0, 4)); }},
      {"length prefix beyond the bytes", dt::kTick,
       [&] { return testsupport::quotePayloadRawReply(badLength); }},
      {"bad terminator", dt::kL2Order, [&] { return testsupport::quotePayloadRawReply(badTail); }},
      {"Brotli that does not inflate", dt::kL2Order,
       [&] { return testsupport::quotePayloadRawReply(bytes, testsupport::kCodecBrotli); }},
      {"LZMA that does not decode", dt::kBar,
       [&] { return testsupport::quotePayloadRawReply(bytes, testsupport::kCodecLzma); }},
      {"zlib marker without a stream", dt::kL2Quote,
       [&] { return testsupport::quotePayloadRawReply(std::string(utils::kZipMagic) + "junk"); }},
      {"column not binary", dt::kL2Order,
       [] {
         bson::BSONObjBuilder b;
         // G is a plain int32, not a binary block.
         b.append("SIZE", 1).append("G", 1700000000);
         return quotePayloadReply(b.obj());
       }},
      {"block shorter than header and trailer", dt::kL2Order,
       [&] { return withColumn("SIZE", "1", shortBlock); }},
      {"width beyond 63", dt::kL2Transaction, [&] { return withColumn("SIZE", "Q", wide); }},
      {"width beyond 63, numbered", dt::kTick, [&] { return withColumn("L", "30", wide); }},
      {"width beyond 32", dt::kKLineColumns,
       [&] {
         // The width byte of a 32-bit block is set to 33, past what an int32 column holds.
         Bytes b32 = testsupport::quotePayloadBlock({1, 2}, testsupport::BlockForm::kNarrow32);
         b32[10] = 33;
         return withColumn("SIZE", "4", b32);
       }},
      {"wide block shorter than its header", dt::kQuoteAuxLevel1,
       [&] { return withColumn("SIZE", "3", Bytes(15, 0)); }},
      {"SIZE beyond any column", dt::kTransactionCount,
       [] { return quotePayloadReply(quotePayload("SIZE", 1 << 20, {})); }},
      {"L beyond any column", dt::kL2Quote,
       [] { return quotePayloadReply(quotePayload("L", 1 << 20, {})); }},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    // A pointer sentinel lets the check tell an untouched list from a rebuilt one; pointer
    // equality on out[0] proves it was kept.
    RecordList out = {std::make_shared<quoter::OrderData>()};
    const auto before = out[0];
    EXPECT_FALSE(decodeReply(c.dataType, c.reply(), out));
    ASSERT_EQ(out.size(), 1u);
    EXPECT_EQ(out[0], before);
  }
  // The good block in the same places decodes.
  RecordList out;
  // The same builders with the good block succeed, so each refusal above comes from its defect
  // alone; two records each, four in all.
  EXPECT_TRUE(decodeReply(dt::kL2Order, withColumn("SIZE", "1", good), out));
  EXPECT_TRUE(decodeReply(dt::kTick, withColumn("L", "30", good), out));
  EXPECT_EQ(out.size(), 4u);
}

// The row rule: a declared count above 2^20 - 1 refuses the payload; one within it is cut to
// the longest column present, so a reply of a few hundred zlib bytes cannot make the decoder
// allocate a million records that carry nothing. Rows up to the longest column read 0 where a
// shorter one ends.
TEST(QuoteDataDecoder, RowCountsBoundedByTheColumnsPresent) {
  constexpr int32_t kMax = (1 << 20) - 1;
  const std::vector<uint8_t> padding(128 * 1024);  // zlib makes it nearly free
  const auto padded = [&](std::string_view countKey, int32_t rows,
                          const std::vector<testsupport::QuoteColumn>& columns) {
    bson::BSONObjBuilder b;
    // Copies the payload's fields and adds a 128 KiB pad column, so the compressed reply stays
    // small while the payload is not.
    for (const bson::BSONElement& e : quotePayload(countKey, rows, columns)) b.append(e);
    testsupport::appendQuoteBytes(b, "pad", padding);
    return b.obj();
  };
  struct Case {
    const char* name;
    int32_t dataType;
    bson::BSONObj payload;
    bool ok;
    std::size_t records;
  };
  // Worked counts: count 1 over two values gives 1 row; count 5 over columns of 2 and 3 values
  // gives 3; the count at the cap over two values gives 2.
  const Case kCases[] = {
      {"counted, count at the cap, two values", dt::kL2Order, padded("SIZE", kMax, {{"G", {5, 6}}}),
       true, 2},
      {"counted, count past the cap", dt::kL2Order, padded("SIZE", kMax + 1, {{"G", {5, 6}}}),
       false, 0},
      {"counted, count below the columns", dt::kL2Order, padded("SIZE", 1, {{"G", {5, 6}}}), true,
       1},
      {"counted, longest column wins", dt::kL2Order,
       padded("SIZE", 5, {{"G", {5, 6}}, {"0", {1, 2, 3}}}), true, 3},
      {"depth, no columns", dt::kL2Quote, padded("L", kMax, {}), true, 0},
      {"ticks, no columns", dt::kTick, padded("L", kMax, {}), true, 0},
      {"bars, no columns", dt::kBar, padded("L", kMax, {}), true, 0},
      {"bars, three values a row", dt::kBar, padded("L", kMax, {{"3", {1, 2, 3, 4, 5, 6, 7}}}),
       true, 3},
      {"compact, DS past the cap", dt::kRealTime,
       testsupport::compactPayload({{"v", 2, 1.0, std::vector<int64_t>{1}, 5'000'000}}), false, 0},
  };
  QuoteReplyOptions zlib;
  zlib.codec = testsupport::kCodecZlib;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    const bson::BSONObj reply = quotePayloadReply(c.payload, zlib);
    // Every reply stays under 1200 bytes, so the bound is checked against replies that are cheap
    // to send.
    EXPECT_LT(reply.objsize(), 1200);
    RecordList out;
    EXPECT_EQ(decodeReply(c.dataType, reply, out), c.ok);
    ASSERT_EQ(out.size(), c.records);
  }
  RecordList out;
  // Stored codec, to read the row values: G is 5 and 6 seconds, so row 1 has time 6000; row 2 lies
  // past G's end but within column 0's three values, so its time reads 0.
  ASSERT_TRUE(decodeReply(
      dt::kL2Order, quotePayloadReply(padded("SIZE", 5, {{"G", {5, 6}}, {"0", {1, 2, 3}}})), out));
  ASSERT_EQ(out.size(), 3u);
  EXPECT_EQ(out[1]->time, 6000);
  EXPECT_EQ(out[2]->time, 0);
}

// Whether record is of the class the data-type table names for dataType.
bool isTableRecord(int32_t dataType, const quoter::QuoterBase& record) {
// Expands to one if per table row: a matching id returns whether the record is of that row's class
// by dynamic_cast; an id absent from the table falls through to false.
#define IS_TABLE_RECORD(name, id, Record, decode, push, numpy) \
  if (dataType == id) return dynamic_cast<const quoter::Record*>(&record) != nullptr;
  QUOTER_DATA_TYPES(IS_TABLE_RECORD)
#undef IS_TABLE_RECORD
  return false;
}

// The push layouts and array tables take a type's class from the table, not from the decoder.
TEST(QuoteDataDecoder, RecordsAreOfTheClassTheTableNames) {
  for (const auto& sample : testsupport::quotePayloadSamples(3)) {
    SCOPED_TRACE(sample.name);
    RecordList out;
    ASSERT_TRUE(decodeReply(sample.dataType, quotePayloadReply(sample.payload), out));
    ASSERT_FALSE(out.empty());
    for (const quoter::QuoterPtr& record : out)
      EXPECT_TRUE(isTableRecord(sample.dataType, *record));
  }
}

// Every column decoder on plausible payloads, stored and compressed. The same payloads, three
// rows each, are the fuzz target's seeds: set TESORA_WRITE_FUZZ_SEEDS to a folder to rewrite them.
TEST(QuoteDataDecoder, SamplePayloadsDecodeToOneRecordPerRow) {
  // 300 rows per sample; the last time must exceed the first, which fails if rows repeat or come
  // back out of order.
  for (const auto& sample : testsupport::quotePayloadSamples(300)) {
    for (const int32_t codec : {testsupport::kCodecStored, testsupport::kCodecZlib}) {
      SCOPED_TRACE(testing::Message() << sample.name << ", codec " << codec);
      QuoteReplyOptions options;
      options.codec = codec;
      RecordList out;
      ASSERT_TRUE(decodeReply(sample.dataType, quotePayloadReply(sample.payload, options), out));
      ASSERT_EQ(out.size(), 300u);
      EXPECT_GT(out.back()->time, out.front()->time);
    }
  }
  // When the variable names a folder, each three-row sample's raw BSON is written there, spaces in
  // its name turned to underscores.
  if (const char* dir = std::getenv("TESORA_WRITE_FUZZ_SEEDS")) {
    for (const auto& sample : testsupport::quotePayloadSamples(3)) {
      std::string name = sample.name;
      std::replace(name.begin(), name.end(), ' ', '_');
      std::ofstream(std::string(dir) + "/" + name, std::ios::binary)
          .write(sample.payload.objdata(), sample.payload.objsize());
    }
    // A plain deep-book reply, which the target also tries.
    bson::BSONObjBuilder b;
    // An unpacked deep-book document: one row of price and timeTag, and a single nested row per
    // book-side array.
    b.append("size", 1);
    for (const char* name : {"price", "timeTag"}) {
      bson::BSONArrayBuilder a(b.subarrayStart(name));
      a.append(10.5);
    }
    for (const char* name : {"bidPrice", "bidVolume", "offPrice", "offVolume"}) {
      bson::BSONArrayBuilder rows(b.subarrayStart(name));
      bson::BSONArrayBuilder row(rows.subarrayStart());
      row.append(int32_t{7}).append(8LL);
    }
    const bson::BSONObj plain = b.obj();
    std::ofstream(std::string(dir) + "/plain_thousand", std::ios::binary)
        .write(plain.objdata(), plain.objsize());
  }
}

}  // namespace

namespace {

// A narrow block that announces `count` values but carries those of `values` only.
std::vector<uint8_t> announcing(const std::vector<int64_t>& values, uint32_t count) {
  std::vector<uint8_t> block = testsupport::quotePayloadBlock(values);
  // Overwrites the announced count: bits 4 to 11 go into byte 4, bits 12 to 19 into byte 5, and
  // bits 0 to 3 into the high nibble of byte 8, keeping its low nibble. For 2^20 - 1 all twenty
  // bits are set.
  block[4] = static_cast<uint8_t>(count >> 4);
  block[5] = static_cast<uint8_t>(count >> 12);
  block[8] = static_cast<uint8_t>((block[8] & 0x0F) | ((count & 0xF) << 4));
  return block;
}

}  // namespace

// Run in a child by FailedAllocationIsADecodeFailure, under an address-space limit far below
// what a million depth records take.
TEST(QuoteDataDecoder, DISABLED_FailedAllocationInChild) {
  constexpr uint32_t kMax = (1u << 20) - 1;
  bson::BSONObjBuilder b;
  // L sits at the cap and the column announces the cap too, so the row rule lets the count stand
  // and the decoder tries to allocate about a million depth records.
  b.append("L", static_cast<int32_t>(kMax));
  testsupport::appendQuoteBytes(b, "0", announcing({1700000000, 1700000001}, kMax));
  QuoteReplyOptions zlib;
  zlib.codec = testsupport::kCodecZlib;
  const bson::BSONObj reply = quotePayloadReply(b.obj(), zlib);

  long pages = 0;
  // statm's first field is the process size in pages; the limit is that size plus 128 MiB, too
  // little for those records.
  std::ifstream("/proc/self/statm") >> pages;
  const rlim_t limit = static_cast<rlim_t>(pages) * sysconf(_SC_PAGESIZE) + (rlim_t{128} << 20);
  const rlimit rl{limit, limit};
  ASSERT_EQ(setrlimit(RLIMIT_AS, &rl), 0);
  // After the allocation fails, the list must still hold only this sentinel, so the failure shows
  // as a false return with no partial records.
  const auto sentinel = std::make_shared<quoter::QuoterBase>();
  RecordList out{sentinel};
  EXPECT_FALSE(decodeReply(dt::kL2Quote, reply, out));
  ASSERT_EQ(out.size(), 1u);
  EXPECT_EQ(out[0], sentinel);
}

TEST(QuoteDataDecoder, FailedAllocationIsADecodeFailure) {
  if (testsupport::kAddressSanitizer || testsupport::kThreadSanitizer)
    GTEST_SKIP() << "sanitizers reserve more address space than the limit allows";
  // The limit is set in a child so it cannot starve this process; the child must report the one
  // test as passed, its output shown if not.
  const auto child =
      testsupport::runTestInChild("QuoteDataDecoder.DISABLED_FailedAllocationInChild", {});
  EXPECT_TRUE(child.passedOneTest()) << child.output;
}
