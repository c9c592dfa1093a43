/*
 * Tests the binary file forms of the quoter record classes. Each class's writeToFile turns a
 * RecordSet into fixed-size little-endian records, and readFromFile appends records parsed from a
 * FILE* to a RecordList. Expected bytes are built with Bytes at fixed offsets and compared with
 * what TempFile captures, so the layouts are pinned independently of the structs. scaledPrice is
 * checked first, because prices appear in the records as rounded, wrapped int32 multiples of the
 * scale. K-lines have an 8-byte header that selects between a 64-byte and a 56-byte record form;
 * the other forms have no header.
 */
#include "quoter/record_file_forms.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <cstdio>
#include <cstring>
#include <limits>
#include <memory>
#include <string>
#include <vector>

#include "quoter/klinedatadef.h"

namespace quoter {
namespace {

// Inputs for which every conversion must still give a defined result: prices map to 0, and amounts
// saturate at the int64 limits.
constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
constexpr double kInf = std::numeric_limits<double>::infinity();

// Little-endian bytes put at the offsets of the file tables, independent of the structs.
class Bytes {
 public:
  // Starts as size zero bytes, so any offset that is never written stays zero; the golden records
  // rely on this for unused fields and padding.
  explicit Bytes(std::size_t size = 0) : bytes_(size, '\0') {}
  // Negative values go out as their two's-complement bit pattern, e.g. -10001 is stored as the
  // four bytes of 0xFFFFD8EF.
  Bytes& i32(std::size_t offset, int32_t v) { return put(offset, static_cast<uint32_t>(v), 4); }
  Bytes& i64(std::size_t offset, int64_t v) { return put(offset, static_cast<uint64_t>(v), 8); }
  // Copies the float's bit pattern, so NaN and infinity can be written exactly as the writers
  // store them.
  Bytes& f32(std::size_t offset, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    return put(offset, bits, 4);
  }
  Bytes& f64(std::size_t offset, double v) {
    uint64_t bits;
    std::memcpy(&bits, &v, 8);
    return put(offset, bits, 8);
  }
  // Concatenates another buffer, used to lay records end to end after an optional header.
  Bytes& append(const Bytes& more) {
    bytes_ += more.bytes_;
    return *this;
  }
  const std::string& str() const { return bytes_; }

 private:
  Bytes& put(std::size_t offset, uint64_t v, int width) {
    // Byte i takes bits 8i to 8i+7, least significant first; at() throws std::out_of_range if a
    // field would run past the buffer, so a wrong offset fails the test instead of growing the
    // buffer.
    for (int i = 0; i < width; ++i) bytes_.at(offset + i) = static_cast<char>(v >> (8 * i));
    return *this;
  }
  std::string bytes_;
};

// The 8 bytes the K-line writer puts first; the read tests prepend them to select the 64-byte
// record form, and without them records are read as 56 bytes.
const std::string kHeader("\xFE\xFF\xFF\xFF\xFF\xFF\xFF\x7F", 8);

// A temporary file, closed when the test is done with it.
class TempFile {
 public:
  // std::tmpfile opens an anonymous update-mode file; the contents are written and the position
  // rewound, so a reader under test starts at the first byte.
  explicit TempFile(const std::string& contents = {}) : file_(std::tmpfile()) {
    EXPECT_NE(file_, nullptr);
    std::fwrite(contents.data(), 1, contents.size(), file_);
    std::rewind(file_);
  }
  ~TempFile() { std::fclose(file_); }
  // Copying is deleted so the FILE* is closed exactly once.
  TempFile(const TempFile&) = delete;
  TempFile& operator=(const TempFile&) = delete;

  std::FILE* get() const { return file_; }
  // Flushes pending writes, reads the whole file from the start, then rewinds again, so after this
  // call the next read or write begins at byte 0.
  std::string contents() const {
    std::fflush(file_);
    std::rewind(file_);
    std::string out;
    char buffer[4096];
    for (std::size_t n; (n = std::fread(buffer, 1, sizeof buffer, file_)) > 0;)
      out.append(buffer, n);
    std::rewind(file_);
    return out;
  }

 private:
  std::FILE* file_;
};

template <typename R>
RecordList readAll(const std::string& contents, double priceScale = 1000) {
  TempFile file(contents);
  RecordList out;
  R().readFromFile(file.get(), out, priceScale);
  return out;
}

template <typename R>
const R& as(const QuoterPtr& p) {
  return dynamic_cast<const R&>(*p);
}

TEST(ScaledPrice, RoundsHalfAwayFromZeroAndWrapsInto32Bits) {
  struct Case {
    double value;
    double scale;
    int32_t stored;
  };
  // Halves round away from zero: 10.0005 x 1000 must store 10001 and -10.0005 x 1000 must store
  // -10001, while 10.0004 x 1000 gives 10000. Results beyond int32 keep only their low 32 bits,
  // e.g. 2^32 + 7 stores 7. Any NaN or infinite value or product stores 0.
  const Case kCases[] = {
      {10.0005, 1000, 10001},
      {-10.0005, 1000, -10001},
      {10.0004, 1000, 10000},
      {0.5, 1, 1},
      {-0.5, 1, -1},
      {0.4, 1, 0},
      {2147483647, 1, 2147483647},
      {2147483648.0, 1, std::numeric_limits<int32_t>::min()},  // the low 32 bits
      {4294967296.0 + 7, 1, 7},
      {1e20, 1, 1661992960},  // 10^20 mod 2^32
      {-1e20, 1, -1661992960},
      {kNaN, 1000, 0},
      {kInf, 1000, 0},
      {-kInf, 1000, 0},
      {1, kNaN, 0},
      {1e300, 1e300, 0},  // the product is infinite
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(testing::Message() << c.value << " x " << c.scale);
    EXPECT_EQ(scaledPrice(c.value, c.scale), c.stored);
  }
}

// ---- K-lines ----

std::shared_ptr<KLineData> sampleBar(int64_t time) {
  // Values chosen to hit each conversion: open rounds up, close rounds down, high becomes 12346,
  // volume has bits above 32 so only 5 survives, and amount has a fraction to truncate.
  auto b = std::make_shared<KLineData>();
  b->time = time;
  b->open = 10.0005;
  b->high = 12.3456;
  b->low = -10.0005;
  b->close = 10.0004;
  b->settelementPrice = 11;
  b->volume = (int64_t{1} << 32) + 5;
  b->amount = 123456.9;
  b->openInterest = 77;
  b->dr = 0.5;
  b->totaldr = 0.25;
  b->preClose = 9.5;
  b->suspendFlag = 1;
  return b;
}

// The 64-byte long-form record of sampleBar at scale 1000. It holds int32 seconds at 0, then
// scaled open, high, low, close and settlement at 4 to 20, and int32 volume at 24. Four zero bytes
// follow, then int64 amount at 32 and int32 open interest at 40. Float dr and totaldr sit at 44
// and 48, scaled preClose at 52 and suspendFlag at 56, with four trailing zero bytes.
Bytes sampleBarBytes(int32_t seconds) {
  return Bytes(64)
      .i32(0, seconds)
      .i32(4, 10001)
      .i32(8, 12346)
      .i32(12, -10001)
      .i32(16, 10000)
      .i32(20, 11000)
      .i32(24, 5)
      .i64(32, 123456)
      .i32(40, 77)
      .f32(44, 0.5f)
      .f32(48, 0.25f)
      .i32(52, 9500)
      .i32(56, 1);
}

TEST(KLineFile, WritesTheHeaderThenOneRecordPerBarInTimeOrder) {
  // The Notice is not a K-line and must be skipped. The bars are given out of time order and must
  // come out ascending, with milliseconds dropped: 1700000060999 ms is stored as 1700000060
  // seconds.
  const RecordSet set = {sampleBar(1700000060999), std::make_shared<Notice>(),
                         sampleBar(1700000000123)};
  TempFile file;
  // With two bars written the K-line writer is expected to return 1; it returns 0 for an empty set
  // and -1 for a null file.
  EXPECT_EQ(KLineData().writeToFile(file.get(), set, 1000), 1);
  // The 8-byte header comes first, then one 64-byte record per bar in ascending time.
  EXPECT_EQ(file.contents(), Bytes()
                                 .append(Bytes(8).i64(0, 0x7FFFFFFFFFFFFFFE))
                                 .append(sampleBarBytes(1700000000))
                                 .append(sampleBarBytes(1700000060))
                                 .str());
  EXPECT_EQ(file.contents().substr(0, 8), kHeader);

  // Even with nothing to write, the header goes out, so an empty K-line file is exactly 8 bytes.
  TempFile empty;
  EXPECT_EQ(KLineData().writeToFile(empty.get(), {}, 1000), 0);
  EXPECT_EQ(empty.contents(), kHeader);
  EXPECT_EQ(KLineData().writeToFile(nullptr, set, 1000), -1);
}

TEST(KLineFile, ReadsBothFormsAndTheHeaderDecides) {
  const Bytes records =
      Bytes().append(sampleBarBytes(100)).append(sampleBarBytes(200)).append(sampleBarBytes(300));

  // At scale 100 each stored price is divided by 100, so 10001 becomes 100.01, and seconds are
  // multiplied by 1000, so 100 becomes 100000 ms.
  const RecordList withHeader = readAll<KLineData>(kHeader + records.str(), 100);
  ASSERT_EQ(withHeader.size(), 3u);
  const auto& first = as<KLineData>(withHeader[0]);
  EXPECT_EQ(first.time, 100000);
  EXPECT_DOUBLE_EQ(first.open, 100.01);
  EXPECT_DOUBLE_EQ(first.high, 123.46);
  EXPECT_DOUBLE_EQ(first.low, -100.01);
  EXPECT_DOUBLE_EQ(first.close, 100);
  EXPECT_DOUBLE_EQ(first.settelementPrice, 110);
  // Only the low 32 bits of the volume were stored, so the bar's 2^32 + 5 comes back as 5.
  EXPECT_EQ(first.volume, 5);
  EXPECT_EQ(first.amount, 123456);
  EXPECT_EQ(first.openInterest, 77);
  EXPECT_EQ(first.dr, 1.0);  // not read back
  EXPECT_EQ(first.totaldr, 1.0);
  EXPECT_DOUBLE_EQ(first.preClose, 95);
  EXPECT_EQ(first.suspendFlag, 1);
  EXPECT_EQ(withHeader[2]->time, 300000);

  // The same 192 bytes without the header: three misaligned 56-byte records. The second starts
  // where the first 64-byte record keeps its suspend flag.
  const RecordList without = readAll<KLineData>(records.str(), 100);
  // Three records are found because 192 / 56 = 3 with 24 bytes left over, which are ignored.
  ASSERT_EQ(without.size(), 3u);
  EXPECT_EQ(without[0]->time, 100000);
  EXPECT_EQ(as<KLineData>(without[0]).preClose, 0);  // never read from the short form
  EXPECT_EQ(as<KLineData>(without[0]).suspendFlag, 0);
  // The second short record begins at byte 56 of the first long record, where the suspend flag 1
  // is stored; it is read as 1 second and so becomes 1000 ms.
  EXPECT_EQ(without[1]->time, 1000);
}

TEST(KLineFile, OnlyWholeRecordsAreRead) {
  struct Case {
    const char* name;
    std::string contents;
    std::size_t bars;
  };
  // Filler whose first bytes are not the header, so files built without kHeader take the 56-byte
  // form.
  const std::string record(64, '\x01');
  // Only whole records count. With the header the count is (size - 8) / 64, so 8 + 188 bytes gives
  // 2; without it the count is size / 56, so 122 bytes gives 2. A 7-byte prefix of the header is
  // neither a header nor a record.
  const Case kCases[] = {
      {"empty", "", 0},
      {"header only", kHeader, 0},
      {"short header", kHeader.substr(0, 7), 0},
      {"two and most of a third", kHeader + record + record + std::string(60, '\x01'), 2},
      {"header and a short record", kHeader + std::string(63, '\x01'), 0},
      {"no header, under one record", std::string(55, '\x01'), 0},
      {"no header, two and a bit", std::string(56 * 2 + 10, '\x01'), 2},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(readAll<KLineData>(c.contents).size(), c.bars);
  }
  RecordList out;
  // A null FILE* leaves the list untouched instead of failing.
  KLineData().readFromFile(nullptr, out, 1000);
  EXPECT_TRUE(out.empty());
}

TEST(KLineFile, ConversionsAreDefinedForEveryValue) {
  struct Case {
    const char* name;
    double amount;
    int64_t storedAmount;
    int64_t time;
    int32_t storedSeconds;
  };
  // Amounts are truncated toward zero and saturate at the int64 limits, with NaN stored as 0. Time
  // is divided by 1000 toward zero, so 1999 and -1999 ms give 1 and -1 seconds, and INT64_MAX ms
  // gives 9223372036854775 seconds before the int32 cut.
  const Case kCases[] = {
      {"truncated", 2.9, 2, 1999, 1},
      {"negative", -2.9, -2, -1999, -1},
      {"NaN", kNaN, 0, 0, 0},
      {"infinite", kInf, std::numeric_limits<int64_t>::max(), std::numeric_limits<int64_t>::max(),
       -1511828489},  // the low 32 bits of 9223372036854775
      {"minus infinite", -kInf, std::numeric_limits<int64_t>::min(), 0, 0},
      {"over int64", 1e19, std::numeric_limits<int64_t>::max(), 0, 0},
      {"under int64", -1e19, std::numeric_limits<int64_t>::min(), 0, 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.name);
    auto b = std::make_shared<KLineData>();
    b->amount = c.amount;
    b->time = c.time;
    // A NaN open goes through the price rounding and stores 0, which is why offset 4 stays zero in
    // the expected bytes.
    b->open = kNaN;
    b->dr = 1e300;  // beyond float: an infinity
    TempFile file;
    ASSERT_EQ(KLineData().writeToFile(file.get(), {b}, 1000), 1);
    const std::string bytes = file.contents();
    // 8 header bytes plus one 64-byte long-form record.
    ASSERT_EQ(bytes.size(), 72u);
    // Every other field of the default bar is zero, so only these four offsets are set; totaldr
    // keeps its default 1.0 and is stored as the float 1.0f.
    Bytes expected(64);
    expected.i32(0, c.storedSeconds)
        .i64(32, c.storedAmount)
        .f32(44, std::numeric_limits<float>::infinity())
        .f32(48, 1.0f);
    EXPECT_EQ(bytes.substr(8), expected.str());
  }
}

TEST(KLineFile, RoundTripsThroughTheFile) {
  RecordSet set;
  for (int i = 0; i < 5; ++i) {
    auto b = std::make_shared<KLineData>();
    // Prices are exact multiples of 1/1000 and times are whole seconds, so rounding at scale 1000
    // and the seconds conversion lose nothing on the round trip.
    b->time = 1700000000000 + i * 60000;
    b->open = 10.25 + i;
    b->high = 11.5 + i;
    b->low = 9.75 + i;
    b->close = 10.5 + i;
    b->settelementPrice = 10.125;
    b->volume = 1000 + i;
    b->amount = 5e9 + i;  // beyond 32 bits: stored as 64
    b->openInterest = -i;
    b->preClose = 10;
    b->suspendFlag = i % 2;
    set.insert(b);
  }
  TempFile file;
  ASSERT_EQ(KLineData().writeToFile(file.get(), set, 1000), 1);
  // Writing leaves the position after the last byte, so the reader needs an explicit rewind.
  std::rewind(file.get());
  RecordList back;
  KLineData().readFromFile(file.get(), back, 1000);
  ASSERT_EQ(back.size(), set.size());
  auto it = set.begin();
  // back is in file order, which is the set's time order, so it pairs element by element with the
  // set.
  for (const QuoterPtr& p : back) {
    EXPECT_FALSE(p->differs(*it));
    // differs ignores amount, preClose and suspendFlag for K-lines, so these are compared
    // directly.
    EXPECT_EQ(as<KLineData>(p).amount, as<KLineData>(*it).amount);
    EXPECT_EQ(as<KLineData>(p).preClose, as<KLineData>(*it).preClose);
    EXPECT_EQ(as<KLineData>(p).suspendFlag, as<KLineData>(*it).suspendFlag);
    ++it;
  }
}

// ---- Snapshots and depth snapshots ----

template <typename R>
std::shared_ptr<R> sampleBook(int64_t time) {
  auto q = std::make_shared<R>();
  q->time = time;
  // 10.0005 stores 10001 and amount 99.9 truncates to 99; the volume above 32 bits keeps only 3.
  // Level i gets ask and bid prices 20 + i and 40 + i, and volumes 30 + i and 50 + i.
  q->lastPrice = 10.0005;
  q->amount = 99.9;
  q->volume = (int64_t{1} << 32) + 3;
  q->openInt = -4;
  q->lastSettlementPrice = 9.5;
  q->transactionNum = 12;
  q->pe = 12.3456;
  q->open = 1;
  q->high = 2;
  q->low = 3;
  q->settlementPrice = 4;
  q->lastClose = 5;
  for (std::size_t i = 0; i < q->askPrice.size(); ++i) {
    q->askPrice[i] = 20 + i;
    q->askVol[i] = 30 + i;
    q->bidPrice[i] = 40 + i;
    q->bidVol[i] = 50 + i;
  }
  q->stockStatus = 7;  // not stored
  q->pvolume = 8;
  return q;
}

Bytes sampleBookBytes(int64_t time, std::size_t levels, float pe) {
  // The fixed 64 bytes hold int64 time at 0 and scaled lastPrice at 8, then four zero bytes and
  // int64 amount at 16. Int32 volume, openInt, scaled lastSettlementPrice and transactionNum
  // follow at 24 to 36, then float pe at 40 and scaled open, high, low, settlement and lastClose
  // at 44 to 60. Four int32 arrays of levels entries follow, giving 144 bytes for 5 levels and 224
  // for 10.
  Bytes b(64 + 16 * levels);
  b.i64(0, time)
      .i32(8, 10001)
      .i64(16, 99)
      .i32(24, 3)
      .i32(28, -4)
      .i32(32, 9500)
      .i32(36, 12)
      .f32(40, pe)
      .i32(44, 1000)
      .i32(48, 2000)
      .i32(52, 3000)
      .i32(56, 4000)
      .i32(60, 5000);
  for (std::size_t i = 0; i < levels; ++i) {
    const int32_t level = static_cast<int32_t>(i);
    // Array k starts at 64 + 4 * k * levels in the order ask prices, ask volumes, bid prices, bid
    // volumes; prices are scaled by 1000 and volumes stored as they are.
    b.i32(64 + 4 * i, (20 + level) * 1000)
        .i32(64 + 4 * (levels + i), 30 + level)
        .i32(64 + 4 * (2 * levels + i), (40 + level) * 1000)
        .i32(64 + 4 * (3 * levels + i), 50 + level);
  }
  return b;
}

TEST(SnapshotFile, WritesEverySnapshotOfTheSetAtScale1000) {
  // The K-line in the set is skipped; the two snapshots come out in time order, and the expected
  // result of 2 equals the number written.
  const RecordSet set = {sampleBook<QuoterAllData>(2000), sampleBook<QuoterAllData>(1000),
                         std::make_shared<KLineData>()};
  TempFile file;
  // The caller's scale does not apply to the class's own writer.
  EXPECT_EQ(QuoterAllData().writeToFile(file.get(), set, 7), 2);
  // pe is stored x 1000 without rounding.
  EXPECT_EQ(file.contents(), Bytes()
                                 .append(sampleBookBytes(1000, 5, 12345.6f))
                                 .append(sampleBookBytes(2000, 5, 12345.6f))
                                 .str());

  // Reading also ignores the scale 7: 10001 comes back as 10.001, divided by 1000.
  const RecordList back = readAll<QuoterAllData>(file.contents(), 7);
  ASSERT_EQ(back.size(), 2u);
  const auto& q = as<QuoterAllData>(back[0]);
  EXPECT_EQ(q.time, 1000);
  EXPECT_DOUBLE_EQ(q.lastPrice, 10.001);
  // The amount was truncated to 99 when written.
  EXPECT_EQ(q.amount, 99);
  EXPECT_EQ(q.volume, 3);
  EXPECT_EQ(q.openInt, -4);
  // pe comes back as the stored float divided by 1000, not as the original 12.3456.
  EXPECT_DOUBLE_EQ(q.pe, double{12345.6f} / 1000);
  EXPECT_EQ(q.askPrice[4], 24);
  EXPECT_EQ(q.bidVol[4], 54);
  // stockStatus and pvolume have no place in the record and come back as their zero defaults.
  EXPECT_EQ(q.stockStatus, 0);
  EXPECT_EQ(q.pvolume, 0);
}

TEST(SnapshotFile, RecordConstructorTakesTheCallersScale) {
  // Value-initialised, so every field not set below is zero.
  SnapshotFileRecord record{};
  record.time = 5;
  record.lastPrice = 1234;
  record.pe = 50;
  record.bidPrice[0] = 250;
  // Unlike the reader, this constructor divides by the scale it is given: 1234 / 100 = 12.34, pe
  // 50 / 100 = 0.5 and bid 250 / 100 = 2.5.
  const QuoterAllData q(record, 100);
  EXPECT_EQ(q.time, 5);
  EXPECT_DOUBLE_EQ(q.lastPrice, 12.34);
  EXPECT_DOUBLE_EQ(q.pe, 0.5);
  EXPECT_DOUBLE_EQ(q.bidPrice[0], 2.5);
}

TEST(DepthFile, WritesTenLevelsAndAnUnscaledPe) {
  const RecordSet set = {sampleBook<QuoterDepthData>(1000)};
  TempFile file;
  // Scale 7 is ignored again. Ten ladder levels are written, and pe goes out as the plain float
  // 12.3456f without the x1000 used for snapshots.
  EXPECT_EQ(QuoterDepthData().writeToFile(file.get(), set, 7), 1);
  EXPECT_EQ(file.contents(), sampleBookBytes(1000, 10, 12.3456f).str());

  const RecordList back = readAll<QuoterDepthData>(file.contents());
  ASSERT_EQ(back.size(), 1u);
  const auto& q = as<QuoterDepthData>(back[0]);
  // pe is read back unscaled, so it equals the float value exactly.
  EXPECT_DOUBLE_EQ(q.pe, 12.3456f);
  EXPECT_EQ(q.askPrice[9], 29);
  EXPECT_EQ(q.bidVol[9], 59);
  EXPECT_EQ(q.stockStatus, 0);
  // The one-argument constructor takes a record without a scale; a zeroed record gives time 0.
  const QuoterDepthData direct(DepthFileRecord{});
  EXPECT_EQ(direct.time, 0);
}

// ---- Buy/sell figures and dividends ----

TEST(BuySellFile, WritesTimeInSecondsAndBothFigures) {
  auto figures = std::make_shared<BuySellData>();
  figures->time = 1700000000999;
  figures->item1 = -5;
  figures->item0 = int64_t{1} << 40;
  const RecordSet set = {figures, std::make_shared<RealTimeData>()};
  TempFile file;
  // Only the BuySellData entry is written, as a 24-byte record: int32 seconds at 0, four zero
  // bytes, then item1 at 8 and item0 at 16 as int64.
  EXPECT_EQ(BuySellData().writeToFile(file.get(), set, 1000), 1);
  EXPECT_EQ(file.contents(), Bytes(24).i32(0, 1700000000).i64(8, -5).i64(16, 1LL << 40).str());

  // Two copies plus two stray bytes: the trailing partial record is dropped, and time is read as
  // seconds x 1000, so the 999 ms are lost.
  const RecordList back = readAll<BuySellData>(file.contents() + file.contents() + "xx");
  ASSERT_EQ(back.size(), 2u);
  EXPECT_EQ(back[1]->time, 1700000000000);
  EXPECT_EQ(as<BuySellData>(back[1]).item1, -5);
  EXPECT_EQ(as<BuySellData>(back[1]).item0, 1LL << 40);
}

TEST(DividFile, RoundTripsAndReadsFromTheCurrentPosition) {
  auto event = std::make_shared<DividData>();
  event->time = 1700000000000;
  event->interest = 0.25;
  event->stockBonus = 0.5;
  event->stockGift = 0.75;
  event->allotNum = 1.5;
  event->allotPrice = 8.5;
  event->gugai = -3;
  event->dr = 1.125;
  event->recordDate = 20231114;
  // A copy one second later, so it sorts after event and is written second.
  auto later = std::make_shared<DividData>(*event);
  later->time += 1000;
  TempFile file;
  // At scale 1 the K-line is skipped, and the expected result 2 matches the two dividend events.
  EXPECT_EQ(DividData().writeToFile(file.get(), {event, later, std::make_shared<KLineData>()}, 1),
            2);
  // An 80-byte record. Eight leading bytes are left zero, then int64 time in milliseconds at 8,
  // unconverted. Doubles interest through allotPrice sit at 16 to 48, int32 gugai at 56 with four
  // zero bytes after it, double dr at 64 and int64 recordDate at 72.
  const Bytes golden = Bytes(80)
                           .i64(8, 1700000000000)
                           .f64(16, 0.25)
                           .f64(24, 0.5)
                           .f64(32, 0.75)
                           .f64(40, 1.5)
                           .f64(48, 8.5)
                           .i32(56, -3)
                           .f64(64, 1.125)
                           .i64(72, 20231114);
  EXPECT_EQ(file.contents().substr(0, 80), golden.str());

  RecordList back;
  // contents() rewound the file, so this reads both records from the start.
  DividData().readFromFile(file.get(), back, 1);
  ASSERT_EQ(back.size(), 2u);
  EXPECT_FALSE(back[0]->differs(event));
  // recordDate is ignored by differs, so it is checked on its own.
  EXPECT_EQ(as<DividData>(back[0]).recordDate, 20231114);

  // The reserved bytes are not read; a reader starts where the file stands.
  std::string contents = file.contents();
  contents[0] = '\x55';
  TempFile moved(contents + "partial");
  // Starting at byte 80 leaves one whole record plus the 7 bytes of "partial", which are dropped.
  std::fseek(moved.get(), 80, SEEK_SET);
  RecordList rest;
  DividData().readFromFile(moved.get(), rest, 1);
  ASSERT_EQ(rest.size(), 1u);
  EXPECT_EQ(rest[0]->time, later->time);
}

// ---- Every form ----

TEST(RecordFiles, NullFilesEmptyFilesAndShortRecords) {
  struct Form {
    const char* name;
    std::shared_ptr<QuoterBase> version;
    std::size_t recordSize;
    bool writesHeader;
  };
  // recordSize is each form's record length; for K-lines it is the 56-byte form, because the
  // filler below never begins with the header.
  const Form kForms[] = {
      {"snapshot", std::make_shared<QuoterAllData>(), 144, false},
      {"depth", std::make_shared<QuoterDepthData>(), 224, false},
      {"buysell", std::make_shared<BuySellData>(), 24, false},
      {"divid", std::make_shared<DividData>(), 80, false},
      {"kline", std::make_shared<KLineData>(), 56, true},
  };
  for (const Form& f : kForms) {
    SCOPED_TRACE(f.name);
    // Every form returns -1 when writing to a null file.
    EXPECT_EQ(f.version->writeToFile(nullptr, {f.version}, 1000), -1);
    RecordList out;
    f.version->readFromFile(nullptr, out, 1000);
    EXPECT_TRUE(out.empty());

    for (std::size_t size :
         {std::size_t{0}, f.recordSize - 1, 2 * f.recordSize + 1, 3 * f.recordSize - 1}) {
      SCOPED_TRACE(size);
      TempFile file(std::string(size, '\x02'));
      RecordList records = {f.version};  // appended to, never cleared
      f.version->readFromFile(file.get(), records, 1000);
      // One for the pre-seeded entry plus the number of whole records in the file.
      EXPECT_EQ(records.size(), 1 + size / f.recordSize);
      // Readers only append, so the existing first entry must still be in place.
      EXPECT_EQ(records.front(), f.version);
    }
    // An empty set writes nothing but the K-line header.
    TempFile file;
    // An empty set returns 0 for every form.
    EXPECT_EQ(f.version->writeToFile(file.get(), {}, 1000), 0);
    EXPECT_EQ(file.contents().size(), f.writesHeader ? 8u : 0u);
  }
}

}  // namespace
}  // namespace quoter
