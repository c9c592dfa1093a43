/*
 * Checks how record layouts turn BSON documents into values, and how the reply walkers, the
 * document-argument check and the data-file lookup built on them behave. A Layout is an ordered
 * table of fields, each with a key, the element name it reads and a Kind, under a rule for numbers
 * and a rule for texts. Its read yields one Value per field in layout order, either returned or
 * written into a caller's vector, so the tests find a field's value by its key's position.
 * Documents are built byte by byte through the testsupport helpers, using the standard BSON type
 * bytes: 1 double, 2 string, 3 document, 4 array, 8 bool, 0x10 int32, 0x12 int64.
 */
#include "client/record_reader.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cfloat>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <filesystem>
#include <fstream>
#include <functional>
#include <limits>
#include <optional>
#include <stdexcept>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "client/bson_data_file.h"
#include "client/document_argument.h"
#include "tests/support/bson_bytes.h"
#include "tests/support/child_process.h"

namespace se::records {
namespace {

using bson::BSONObj;
using bson::BSONObjBuilder;
namespace bt = testsupport;

// Every caller passes a whole document made by bt::doc, so the bytes begin with the document's own
// length prefix.
BSONObj fromBytes(const std::string& bytes) {
  return BSONObj::fromBytes(bytes.data(), bytes.size());
}

// Returns the position of the first field with this key, or -1. Callers feed it to values.at(),
// where -1 becomes a huge size_t and throws out_of_range rather than reading the wrong field.
int indexOf(const Layout& layout, std::string_view key) {
  for (std::size_t i = 0; i < layout.fields().size(); ++i) {
    if (layout.fields()[i].key == key) return static_cast<int>(i);
  }
  return -1;
}

// Each key is followed by one space, trailing one included, so a layout with fields time and open
// gives "time open ". The expected start and end strings below end in a space for the same reason.
std::string keysOf(const Layout& layout) {
  std::string keys;
  for (const Field& f : layout.fields()) keys += std::string(f.key) + " ";
  return keys;
}

// Pins each layout's field count and the order of its keys, by checking a run at the start and a
// run at the end.
TEST(RecordLayoutTest, KeysComeInTheirDictOrder) {
  struct Case {
    const Layout* layout;
    std::size_t count;
    const char* starts;
    const char* ends;
  };
  const Case kCases[] = {
      {&kDividData, 8, "time interest ", "gugai dr "},
      {&kKLineData, 13, "time open high ",
       "settlementPrice openInterest dr totaldr preClose suspendFlag "},
      {&kLevelOrderData, 7, "time bidLevelPrice bidLevelVolume ", "bidLevelNumber offLevelNumber "},
      {&kOrderData, 7, "time price volume entrustNo ", "entrustDirection seq "},
      {&kQuoteAux, 9, "time avgBidPrice ", "withdrawOffQuantity withdrawOffAmount "},
      {&kQuoterAllData, 22, "time lastPrice open high low lastClose amount ",
       "askPrice bidPrice askVol bidVol volRatio speed1Min speed5Min "},
      {&kQuoterDepthData, 19, "time lastPrice open high low amount volume pvolume openInt ",
       "transactionNum lastClose lastSettlementPrice settlementPrice pe askPrice bidPrice askVol "
       "bidVol "},
      {&kTransactionCount, 47, "time bidNumber bidMostVolume ", "unactiveOffSmallAmount "},
      {&kTransactionData, 10, "time price volume amount tradeIndex ", "tradeFlag seq "},
      {&kEtfInfo, 18, "etfCode etfExchID prCode cashBalance ", "type tradingDay preTradingDay "},
      {&kEtfComponent, 10, "exchangeID etfCode ", "ReplaceFlag ReplaceRatio ReplaceBalance "},
      {&kChangeBondInfo, 26, "bondCode bondName stockCode stockName bondMaturity ",
       "termYear interestType "},
      {&kIpoInfo, 22, "securityCode codeName market actIssueQty ", "opUplimit opDownlimit "},
  };
  for (const Case& c : kCases) {
    const std::string keys = keysOf(*c.layout);
    SCOPED_TRACE(keys);
    EXPECT_EQ(c.layout->fields().size(), c.count);
    // rfind with position 0 can only match at the very beginning, so a result of 0 means keys
    // starts with c.starts.
    EXPECT_EQ(keys.rfind(c.starts, 0), 0u);
    // Compares the tail of keys, the same length as c.ends, against c.ends. For kDividData the
    // tail must be "gugai dr ".
    EXPECT_EQ(keys.substr(keys.size() - std::string(c.ends).size()), c.ends);
  }
}

// key, "=element" where the element read is another, ":" kind, for every field in order.
std::string describe(const Layout& layout) {
  // Indexed by the Kind's integer value, so this order must follow the enumerators of Kind, whose
  // first is Int64 and last is Int32List.
  static const char* const kKinds[] = {"I64", "I32", "F64", "Txt", "Date", "F64s", "I32s"};
  std::string text;
  for (const Field& f : layout.fields()) {
    text += std::string(f.key);
    // Only renamed fields get the "=element" part, e.g.
    // "withdrawBidQuantity=withdrawBidQuantit:I64".
    if (f.element != f.key) text += "=" + std::string(f.element);
    text += std::string(":") + kKinds[static_cast<int>(f.kind)] + " ";
  }
  return text;
}

// The record converters' layouts are made from the record field table; each must still be the
// dict its converter publishes, key for key, element for element, kind for kind.
TEST(RecordLayoutTest, RecordLayoutsAreTheirDictsWhole) {
  struct Case {
    const Layout* layout;
    const char* fields;
  };
  // Each string is the full describe() output, so any added, dropped, reordered, renamed or
  // retyped field changes it.
  const Case kCases[] = {
      {&kDividData,
       "time:I64 interest:F64 stockBonus:F64 stockGift:F64 allotNum:F64 allotPrice:F64 "
       "gugai:I32 dr:F64 "},
      {&kKLineData,
       "time:I64 open:F64 high:F64 low:F64 close:F64 volume:I64 amount:F64 "
       "settlementPrice:F64 openInterest:I64 dr:F64 totaldr:F64 preClose:F64 "
       "suspendFlag:I32 "},
      {&kLevelOrderData,
       "time:I64 bidLevelPrice:F64 bidLevelVolume:I32s offerLevelPrice:F64 "
       "offerLevelVolume:I32s bidLevelNumber:I32 offLevelNumber:I32 "},
      {&kOrderData,
       "time:I64 price:F64 volume:I64 entrustNo:I64 entrustType:I32 entrustDirection:I32 "
       "seq:I64 "},
      {&kQuoteAux,
       "time:I64 avgBidPrice:F64 totalBidQuantity:I64 avgOffPrice:F64 totalOffQuantity:I64 "
       "withdrawBidQuantity=withdrawBidQuantit:I64 withdrawBidAmount:F64 "
       "withdrawOffQuantity=withdrawOffQuantit:I64 withdrawOffAmount:F64 "},
      {&kQuoterAllData,
       "time:I64 lastPrice:F64 open:F64 high:F64 low:F64 lastClose:F64 amount:F64 "
       "volume:I64 pvolume:I64 stockStatus:I32 openInt:I32 transactionNum:I32 "
       "lastSettlementPrice:F64 settlementPrice:F64 pe:F64 askPrice:F64s bidPrice:F64s "
       "askVol:I32s bidVol:I32s volRatio:F64 speed1Min:F64 speed5Min:F64 "},
      {&kQuoterDepthData,
       "time:I64 lastPrice:F64 open:F64 high:F64 low:F64 amount:F64 volume:I64 pvolume:I64 "
       "openInt:I32 stockStatus:I32 transactionNum:I32 lastClose:F64 "
       "lastSettlementPrice:F64 settlementPrice:F64 pe:F64 askPrice:F64s bidPrice:F64s "
       "askVol:I32s bidVol:I32s "},
      {&kTransactionCount,
       "time:I64 bidNumber:I32 bidMostVolume:I64 bidBigVolume:I64 bidMediumVolume:I64 "
       "bidSmallVolume:I64 offNumber:I32 offMostVolume:I64 offBigVolume:I64 "
       "offMediumVolume:I64 offSmallVolume:I64 bidMostAmount:F64 bidBigAmount:F64 "
       "bidMediumAmount:F64 bidSmallAmount:F64 offMostAmount:F64 offBigAmount:F64 "
       "offMediumAmount:F64 offSmallAmount:F64 ddx:F64 ddy:F64 ddz:F64 zjbyNetInflow:I64 "
       "zjbyMost:I64 zjbyBig:I64 zjbyMedium:I64 zjbySmall:I64 netOrder:I64 netWithdraw:I64 "
       "withdrawBid:I64 withdrawOff:I64 unactiveBidMostVolume:I64 unactiveBidBigVolume:I64 "
       "unactiveBidMediumVolume:I64 unactiveBidSmallVolume:I64 unactiveOffMostVolume:I64 "
       "unactiveOffBigVolume:I64 unactiveOffMediumVolume:I64 unactiveOffSmallVolume:I64 "
       "unactiveBidMostAmount:F64 unactiveBidBigAmount:F64 unactiveBidMediumAmount:F64 "
       "unactiveBidSmallAmount:F64 unactiveOffMostAmount:F64 unactiveOffBigAmount:F64 "
       "unactiveOffMediumAmount:F64 unactiveOffSmallAmount:F64 "},
      {&kTransactionData,
       "time:I64 price:F64 volume:I64 amount:F64 tradeIndex:I32 buyNo:I32 sellNo:I32 "
       "tradeType:I32 tradeFlag:I32 seq:I64 "},
  };
  for (const Case& c : kCases) EXPECT_EQ(describe(*c.layout), c.fields);
}

// Spot-checks the kind of single fields. Some are narrower or wider than the name suggests, e.g.
// bidNumber is Int32 while bidMostVolume is Int64.
TEST(RecordLayoutTest, KindsFollowTheRecordsAndNotTheirStructs) {
  struct Case {
    const Layout* layout;
    const char* key;
    Kind kind;
  };
  const Case kCases[] = {
      {&kTransactionCount, "bidNumber", Kind::Int32},
      {&kTransactionCount, "offNumber", Kind::Int32},
      {&kTransactionCount, "bidMostVolume", Kind::Int64},
      {&kTransactionCount, "unactiveOffSmallVolume", Kind::Int64},
      {&kTransactionCount, "ddz", Kind::Double},
      {&kQuoterAllData, "transactionNum", Kind::Int32},
      {&kQuoterAllData, "askVol", Kind::Int32List},
      {&kQuoterAllData, "bidPrice", Kind::DoubleList},
      {&kQuoterAllData, "volume", Kind::Int64},
      {&kLevelOrderData, "offerLevelVolume", Kind::Int32List},
      {&kKLineData, "suspendFlag", Kind::Int32},
      {&kEtfInfo, "creationLimit", Kind::Int64},
      {&kChangeBondInfo, "bondValueDate", Kind::DateText},
      {&kChangeBondInfo, "interestType", Kind::Double},
      {&kIpoInfo, "listedDate", Kind::Int32},
      {&kIpoInfo, "opDownlimit", Kind::Int64},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    const int i = indexOf(*c.layout, c.key);
    // Stops this case if the key is absent, before fields()[i] is read with a negative index.
    ASSERT_GE(i, 0);
    EXPECT_EQ(c.layout->fields()[i].kind, c.kind);
  }
}

// One element's bytes under a record layout, read back as the key's value.
struct NumberCase {
  const char* what;
  const Layout* layout;
  const char* key;
  std::string elements;
  int64_t integer;
  double real;
};

TEST(RecordReaderTest, NumbersFollowTheirLayoutsRule) {
  // Worked rules: double 2.7 truncates toward zero to 2 and -2.7 to -2. An int64 4294967297 (2^32
  // + 1) read into the Int32 suspendFlag keeps its low 32 bits, giving 1. Names match exactly and
  // case-sensitively, and the first same-named element is the only one read, even when it is an
  // unreadable string. Some layouts read other element names: kQuoteAux reads a shortened name and
  // not the full key, and kEtfComponent reads an "e" or "d" prefix. 20240101.9 into a DateText
  // field keeps the integer 20240101.
  const NumberCase kCases[] = {
      {"double truncated", &kKLineData, "time", bt::elem(1, "time", bt::f64(2.7)), 2, 0},
      {"negative truncated", &kKLineData, "time", bt::elem(1, "time", bt::f64(-2.7)), -2, 0},
      {"int32 sign-extended", &kKLineData, "volume", bt::elem(0x10, "volume", bt::le32(-5)), -5, 0},
      {"int64 low bits", &kKLineData, "suspendFlag",
       bt::elem(0x12, "suspendFlag", bt::le64(4294967297)), 1, 0},
      {"int64 to double", &kKLineData, "open", bt::elem(0x12, "open", bt::le64(7)), 0, 7.0},
      {"numeric-only string", &kKLineData, "open", bt::elem(2, "open", bt::str("1.5")), 0, 0},
      {"numeric-only bool", &kKLineData, "time", bt::elem(8, "time", std::string(1, '\1')), 0, 0},
      {"any-type string", &kDividData, "interest", bt::elem(2, "interest", bt::str("3")), 0, 0},
      {"any-type bool", &kDividData, "gugai", bt::elem(8, "gugai", std::string(1, '\1')), 0, 0},
      {"any-type int", &kDividData, "gugai", bt::elem(0x10, "gugai", bt::le32(9)), 9, 0},
      {"case matters", &kKLineData, "time", bt::elem(0x12, "Time", bt::le64(9)), 0, 0},
      {"prefix is not the name", &kKLineData, "time", bt::elem(0x12, "time2", bt::le64(9)), 0, 0},
      {"first of two", &kKLineData, "time",
       bt::elem(0x12, "time", bt::le64(1)) + bt::elem(0x12, "time", bt::le64(2)), 1, 0},
      {"first of two is a string", &kKLineData, "time",
       bt::elem(2, "time", bt::str("x")) + bt::elem(0x12, "time", bt::le64(2)), 0, 0},
      {"short element name", &kQuoteAux, "withdrawBidQuantity",
       bt::elem(0x12, "withdrawBidQuantit", bt::le64(4)), 4, 0},
      {"full name not read", &kQuoteAux, "withdrawBidQuantity",
       bt::elem(0x12, "withdrawBidQuantity", bt::le64(4)), 0, 0},
      {"component prefix", &kEtfComponent, "ReplaceFlag",
       bt::elem(0x10, "eReplaceFlag", bt::le32(3)), 3, 0},
      {"component prefix double", &kEtfComponent, "ReplaceRatio",
       bt::elem(1, "dReplaceRatio", bt::f64(0.5)), 0, 0.5},
      {"date text from double", &kChangeBondInfo, "bondValueDate",
       bt::elem(1, "bondValueDate", bt::f64(20240101.9)), 20240101, 0},
      {"ipo int32 from double", &kIpoInfo, "productType", bt::elem(1, "productType", bt::f64(3.9)),
       3, 0},
      {"ipo int32 from string", &kIpoInfo, "productType", bt::elem(2, "productType", bt::str("3")),
       0, 0},
      {"cb double from string", &kChangeBondInfo, "bondMaturity",
       bt::elem(2, "bondMaturity", bt::str("3")), 0, 0},
  };
  for (const NumberCase& c : kCases) {
    SCOPED_TRACE(c.what);
    // Each case reads a fresh document, so only the one element decides the value.
    const std::vector<Value> values = c.layout->read(fromBytes(bt::doc(c.elements)));
    // at() throws if the key is missing, so the case fails instead of comparing another field.
    const Value& v = values.at(indexOf(*c.layout, c.key));
    EXPECT_EQ(v.integer, c.integer);
    EXPECT_EQ(v.real, c.real);
  }
}

// read must reset every Value, not only overwrite the fields present: an empty document read into
// a buffer full from the previous read must leave all numbers 0 and all lists and texts empty.
TEST(RecordReaderTest, EveryValueStartsAtZeroWhateverTheBufferHeld) {
  std::vector<Value> values;
  BSONObjBuilder full;
  // Every field, list fields included, gets a double 7.5 under its element name, so the first read
  // leaves something in most Values.
  for (const Field& f : kQuoterAllData.fields()) full.append(f.element, 7.5);
  kQuoterAllData.read(full.obj(), &values);
  kQuoterAllData.read(BSONObj(), &values);
  // read sizes the caller's vector to the field count.
  ASSERT_EQ(values.size(), kQuoterAllData.fields().size());
  for (const Value& v : values) {
    EXPECT_EQ(v.integer, 0);
    EXPECT_EQ(v.real, 0.0);
    EXPECT_TRUE(v.doubles.empty() && v.ints.empty() && v.text.empty());
  }
}

// Each field of kKLineData, whose every field is numeric, as an element holding a value of its
// own, in the given order of field positions; -1 puts in an element no field reads.
std::string klineElements(const std::vector<int>& order, int64_t base) {
  // The value base + i names both the field and the run, e.g. base 1000 and field 3 give 1003;
  // unknown elements carry 99 under a name no field reads.
  std::string elements;
  for (const int i : order) {
    elements +=
        i < 0 ? bt::elem(0x12, "unknown", bt::le64(99))
              : bt::elem(0x12, std::string(kKLineData.fields()[i].element), bt::le64(base + i));
  }
  return elements;
}

// The values read must not depend on where the elements sit: reversed, rotated, sparse or mixed
// with unknown names, each field still gets its own value.
TEST(RecordReaderTest, ElementOrderChangesNothingRead) {
  const int n = static_cast<int>(kKLineData.fields().size());
  // With at least 10 fields the gaps pattern keeps positions 0, 1, 8 and 9 and skips six in a row.
  // With 13 fields, 2 to 7 and 10 to 12 are missing.
  ASSERT_GE(n, 10);
  std::vector<int> inOrder, reversed, gaps, unknowns, rotated;
  for (int i = 0; i < n; ++i) {
    inOrder.push_back(i);
    reversed.push_back(n - 1 - i);
    // Runs of missing fields longer than any look-ahead.
    if (i % 8 < 2) gaps.push_back(i);
    unknowns.push_back(-1);
    unknowns.push_back(i);
    // With 13 fields n / 2 is 6, so the order runs 6..12 and then 0..5.
    rotated.push_back((i + n / 2) % n);
  }
  struct Case {
    const char* what;
    std::vector<int> order;
  };
  const Case kCases[] = {{"in order", inOrder},  {"reversed", reversed}, {"gaps", gaps},
                         {"unknowns", unknowns}, {"rotated", rotated},   {"none", {}}};
  std::vector<Value> values;
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    // A second run of every element, later in the document, must not replace the first.
    kKLineData.read(fromBytes(bt::doc(klineElements(c.order, 1000) + klineElements(inOrder, 0))),
                    &values);
    for (int i = 0; i < n; ++i) {
      SCOPED_TRACE(std::string(kKLineData.fields()[i].key));
      const bool present = std::find(c.order.begin(), c.order.end(), i) != c.order.end();
      // A field in the first run must keep 1000 + i; a field missing from it must be filled by the
      // later element, giving i.
      const int64_t expected = present ? 1000 + i : i;
      const Value& v = values.at(i);
      // kKLineData has only Int64, Int32 and Double fields; doubles hold small whole numbers here,
      // so truncating them compares exactly.
      EXPECT_EQ(
          kKLineData.fields()[i].kind == Kind::Double ? static_cast<int64_t>(v.real) : v.integer,
          expected);
    }
  }
}

// A layout built in place: both "a" and "b" read element "x", and "c" has an empty element name,
// which the result shows is read under its key "c".
TEST(RecordReaderTest, AnElementReadByTwoKeysGoesToTheFirst) {
  const Layout layout(Rule::AnyType, TextRule::StopAtNul,
                      {{"a", "x", Kind::Int64}, {"b", "x", Kind::Int64}, {"c", {}, Kind::Int64}});
  const std::vector<Value> values = layout.read(
      fromBytes(bt::doc(bt::elem(0x12, "x", bt::le64(1)) + bt::elem(0x12, "x", bt::le64(2)) +
                        bt::elem(0x12, "c", bt::le64(3)))));
  // The first "x" goes to "a". The second "x" goes neither to "a" again nor on to "b", so one
  // element fills at most one field and "b" stays 0.
  EXPECT_EQ(values.at(0).integer, 1);
  EXPECT_EQ(values.at(1).integer, 0);
  EXPECT_EQ(values.at(2).integer, 3);
}

// Nested ValueBuffers get distinct vectors, so a read inside another's lifetime leaves the outer
// values alone. Once released, storage is handed to the next buffer on the same thread.
TEST(RecordReaderTest, AValueBufferTakenInsideAnotherIsItsOwn) {
  const auto timeOf = [](int64_t time) {
    return fromBytes(bt::doc(bt::elem(0x12, "time", bt::le64(time))));
  };
  const int time = indexOf(kKLineData, "time");
  // Only ever compared as an address after outer is gone, never dereferenced.
  std::vector<Value>* kept = nullptr;
  {
    ValueBuffer outer;
    kept = &outer.values();
    kKLineData.read(timeOf(1), &outer.values());
    {
      ValueBuffer inner;
      EXPECT_NE(&inner.values(), &outer.values());
      kKLineData.read(timeOf(2), &inner.values());
    }
    // Still 1 after the inner read of time 2, proving the inner buffer did not share outer's
    // vector.
    EXPECT_EQ(outer.values().at(time).integer, 1);
  }
  // Given back: the thread's next walk reuses the same storage.
  ValueBuffer next;
  EXPECT_EQ(&next.values(), kept);
}

// Wraps the elements as an array named askVol; bt::doc gives the array body, which BSON lays out
// like a document.
std::string array(const std::string& elements) { return bt::elem(4, "askVol", bt::doc(elements)); }

// List positions come from element names, not element order. The list is as long as the highest
// position plus one, with gaps left 0, so names "0" and "2" give {7, 0, 9}. An embedded document
// or a plain number under a list field gives an empty list.
TEST(RecordReaderTest, ListsGoByElementName) {
  struct Case {
    const char* what;
    std::string element;
    std::vector<int32_t> expected;
  };
  const std::string five = bt::elem(0x10, "0", bt::le32(1)) + bt::elem(0x10, "1", bt::le32(2)) +
                           bt::elem(0x10, "2", bt::le32(3)) + bt::elem(0x10, "3", bt::le32(4)) +
                           bt::elem(0x10, "4", bt::le32(5));
  std::string ten;
  // Ten int32 entries named "0" to "9", each holding its own position.
  for (int i = 0; i < 10; ++i) ten += bt::elem(0x10, std::to_string(i), bt::le32(i));
  const Case kCases[] = {
      {"missing", "", {}},
      {"embedded document", bt::elem(3, "askVol", bt::doc(bt::elem(0x10, "0", bt::le32(1)))), {}},
      {"number", bt::elem(0x10, "askVol", bt::le32(1)), {}},
      {"empty array", array(""), {}},
      {"five", array(five), {1, 2, 3, 4, 5}},
      {"ten", array(ten), {0, 1, 2, 3, 4, 5, 6, 7, 8, 9}},
      {"gap",
       array(bt::elem(0x10, "0", bt::le32(7)) + bt::elem(0x10, "2", bt::le32(9))),
       {7, 0, 9}},
      {"out of order",
       array(bt::elem(0x10, "1", bt::le32(7)) + bt::elem(0x10, "0", bt::le32(9))),
       {9, 7}},
      {"doubles truncated",
       array(bt::elem(1, "0", bt::f64(1.9)) + bt::elem(1, "1", bt::f64(-1.9))),
       {1, -1}},
      {"int64 low bits", array(bt::elem(0x12, "0", bt::le64(4294967297))), {1}},
      {"string entry", array(bt::elem(2, "0", bt::str("5"))), {0}},
      {"names not positions skipped",
       array(bt::elem(0x10, "x", bt::le32(1)) + bt::elem(0x10, "-1", bt::le32(2)) +
             bt::elem(0x10, "", bt::le32(3)) + bt::elem(0x10, "1000000", bt::le32(4)) +
             bt::elem(0x10, "0", bt::le32(5))),
       {5}},
  };
  // Every case reads askVol, an Int32List field of kQuoterAllData.
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const std::vector<Value> values = kQuoterAllData.read(fromBytes(bt::doc(c.element)));
    EXPECT_EQ(values.at(indexOf(kQuoterAllData, "askVol")).ints, c.expected);
  }
  // bidPrice is a DoubleList: an int32 3 at position 1 becomes 3.0, and position 0, never given,
  // is padded with 0.
  const std::vector<Value> prices = kQuoterAllData.read(
      fromBytes(bt::doc(bt::elem(4, "bidPrice", bt::doc(bt::elem(0x10, "1", bt::le32(3)))))));
  EXPECT_EQ(prices.at(indexOf(kQuoterAllData, "bidPrice")).doubles, (std::vector<double>{0, 3}));
}

// Positions are plain decimal digits below 1000000: a leading zero is accepted ("01" is 1), while
// signs, spaces, letters, the empty name and 1000000 give -1.
TEST(RecordReaderTest, ListPositionsAreDecimalNamesBelowAMillion) {
  const std::pair<const char*, int> kCases[] = {{"0", 0},        {"7", 7},  {"999999", 999999},
                                                {"1000000", -1}, {"", -1},  {"1a", -1},
                                                {"+1", -1},      {"01", 1}, {" 1", -1}};
  for (const auto& [name, expected] : kCases) EXPECT_EQ(listPosition(name), expected) << name;
}

TEST(RecordReaderTest, TextsStopAtNulInRecordsAndKeepItInReplies) {
  // The explicit length keeps the NUL and "cd", five bytes in all; a C string would end at the
  // NUL.
  const std::string text("ab\0cd", 5);
  const BSONObj etf = fromBytes(
      bt::doc(bt::elem(2, "etfCode", bt::str(text)) + bt::elem(0x10, "name", bt::le32(1))));
  const std::vector<Value> etfValues = kEtfInfo.read(etf);
  // kEtfInfo's text rule stops at the NUL, giving "ab", and an int32 under a text field gives
  // empty text.
  EXPECT_EQ(etfValues[indexOf(kEtfInfo, "etfCode")].text, "ab");
  EXPECT_EQ(etfValues[indexOf(kEtfInfo, "name")].text, "");
  const BSONObj cb = fromBytes(bt::doc(bt::elem(2, "bondCode", bt::str(text))));
  // kChangeBondInfo keeps all five bytes, and replyText does too, while a non-string element gives
  // "".
  EXPECT_EQ(kChangeBondInfo.read(cb)[indexOf(kChangeBondInfo, "bondCode")].text, text);
  EXPECT_EQ(replyText(cb.getField("bondCode")), text);
  EXPECT_EQ(replyText(etf.getField("name")), "");
}

// readEtfInfo takes each element of a "stocks" document as one component, named by the element and
// read with kEtfComponent, so the element eReplaceFlag lands in the ReplaceFlag field.
TEST(RecordReaderTest, EtfStocksMustBeADocumentOfDocuments) {
  BSONObjBuilder component;
  component.append("componentCode", "600000");
  component.append("eReplaceFlag", 2);
  BSONObjBuilder stocks;
  stocks.append("600000.SH", component.obj());
  // An empty sub-document still becomes a component, with every text empty.
  stocks.append("empty", BSONObj());
  BSONObjBuilder reply;
  reply.append("etfCode", "510050");
  reply.append("stocks", stocks.obj());
  const EtfInfo info = readEtfInfo(reply.obj());
  ASSERT_EQ(info.components.size(), 2u);
  EXPECT_EQ(info.components[0].name, "600000.SH");
  EXPECT_EQ(info.components[0].values[indexOf(kEtfComponent, "componentCode")].text, "600000");
  EXPECT_EQ(info.components[0].values[indexOf(kEtfComponent, "ReplaceFlag")].integer, 2);
  for (const Value& v : info.components[1].values) EXPECT_TRUE(v.text.empty());

  BSONObjBuilder asArray;
  // The same entries typed as an array give no components, as does a reply without stocks.
  asArray.appendArray("stocks", stocks.obj());
  EXPECT_TRUE(readEtfInfo(asArray.obj()).components.empty());
  EXPECT_TRUE(readEtfInfo(BSONObj()).components.empty());

  BSONObjBuilder badStocks;
  badStocks.append("600000.SH", component.obj());
  badStocks.append("510050.SH", 5);
  BSONObjBuilder bad;
  bad.append("stocks", badStocks.obj());
  const BSONObj badReply = bad.obj();
  // An entry that is not a document throws code 10065 with a message naming that entry.
  const bt::Thrown thrown = bt::thrownBy([&] { readEtfInfo(badReply); });
  EXPECT_EQ(thrown.code, 10065);
  EXPECT_EQ(thrown.what, "invalid parameter: expected an object (510050.SH)");
}

// readDividends skips the empty sub-document and returns one record. readIpoInfo counts both an
// empty document and an empty array. All three walkers reject the number element "bad", even after
// a valid first element.
TEST(RecordReaderTest, ReplyWalksNeedDocumentsAndNameTheElementThatIsNot) {
  BSONObjBuilder factor;
  factor.append("time", 1000LL);
  factor.append("dr", 1.5);
  BSONObjBuilder dividends;
  dividends.append("20240101", factor.obj());
  dividends.append("skipped", BSONObj());
  const std::vector<NamedRecord> read = readDividends(dividends.obj());
  ASSERT_EQ(read.size(), 1u);
  EXPECT_EQ(read[0].name, "20240101");
  // The record is named by its element, and its values follow kDividData, where dr is a Double.
  EXPECT_EQ(read[0].values[indexOf(kDividData, "dr")].real, 1.5);

  BSONObjBuilder ipo;
  ipo.append("0", BSONObj());
  ipo.appendArray("1", BSONObj());
  EXPECT_EQ(readIpoInfo(ipo.obj()).size(), 2u);

  struct Case {
    const char* what;
    std::function<void(const BSONObj&)> walk;
  };
  const Case kWalks[] = {
      {"dividends", [](const BSONObj& r) { readDividends(r); }},
      {"ipo", [](const BSONObj& r) { readIpoInfo(r); }},
      {"financial", [](const BSONObj& r) { readFinancialData(r); }},
  };
  BSONObjBuilder withNumber;
  withNumber.append("a", BSONObj());
  withNumber.append("bad", 1);
  const BSONObj reply = withNumber.obj();
  for (const Case& c : kWalks) {
    SCOPED_TRACE(c.what);
    const bt::Thrown thrown = bt::thrownBy([&] { c.walk(reply); });
    EXPECT_EQ(thrown.code, 10065);
    EXPECT_EQ(thrown.what, "invalid parameter: expected an object (bad)");
  }
}

// readFinancialData flattens instrument, table, record and field levels into flat vectors, each
// item named by its element.
TEST(RecordReaderTest, FinancialLevelsNestAndValuesBecomeDoubles) {
  BSONObjBuilder record;
  record.append("i", 5);
  record.append("l", 6LL);
  record.append("s", "x");
  record.append("max", DBL_MAX);
  record.append("lowest", -DBL_MAX);
  record.append("inf", std::numeric_limits<double>::infinity());
  BSONObjBuilder records;
  records.append("0", record.obj());
  BSONObjBuilder tables;
  tables.append("Balance", records.obj());
  tables.append("Income", BSONObj());
  BSONObjBuilder bad;
  bad.append("x", 1);
  BSONObjBuilder reply;
  reply.append("600000.SH", tables.obj());
  const FinancialData data = readFinancialData(reply.obj());
  ASSERT_EQ(data.instruments.size(), 1u);
  EXPECT_EQ(data.instruments[0].name, "600000.SH");
  // An empty table still appears, with a record count of 0.
  ASSERT_EQ(data.tables.size(), 2u);
  EXPECT_EQ(data.tables[1].name, "Income");
  EXPECT_EQ(data.tables[1].count, 0u);
  ASSERT_EQ(data.records.size(), 1u);
  ASSERT_EQ(data.fields.size(), 6u);
  // Every value becomes a double: int32 5 and int64 6 convert. The string reads as NaN, as does a
  // stored DBL_MAX, while -DBL_MAX and infinity are kept.
  EXPECT_EQ(data.fields[0].value, 5.0);
  EXPECT_EQ(data.fields[1].value, 6.0);
  EXPECT_TRUE(std::isnan(data.fields[2].value));
  EXPECT_TRUE(std::isnan(data.fields[3].value));
  EXPECT_EQ(data.fields[4].value, -DBL_MAX);
  EXPECT_EQ(data.fields[5].value, std::numeric_limits<double>::infinity());
}

// wholeDocumentOf accepts bytes only if a whole document fits in them. Too few bytes, a length
// prefix of 1 or 4, or one beyond the bytes given throws 10334; a bad element throws 22. Bytes
// after a good document are allowed.
TEST(DocumentArgumentTest, OnlyOneWholeDocumentWithinItsBytesPasses) {
  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  const std::string good = bt::doc(bt::elem(0x10, "a", bt::le32(1)));
  std::string corrupt = good;
  // Byte 4 is the first element's type byte, right after the four-byte length prefix.
  corrupt[4] = 0x7f;  // an unknown element type
  const Case kCases[] = {
      {"three bytes", "abc", 10334},
      {"prefix 1", bt::le32(1) + std::string(4, '\0'), 10334},
      {"prefix 4", bt::le32(4) + std::string(4, '\0'), 10334},
      {"prefix beyond the bytes", bt::le32(64) + bt::kZero, 10334},
      {"corrupt element", corrupt, 22},
      {"good", good, 0},
      {"good with bytes after it", good + "xyz", 0},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.what);
    const bt::Thrown thrown = bt::thrownBy([&] { wholeDocumentOf(c.bytes); });
    // The good cases are expected to report code 0.
    EXPECT_EQ(thrown.code, c.code) << thrown.what;
  }
  EXPECT_EQ(wholeDocumentOf(good).getField("a").numberInt(), 1);
}

// readBsonDataFile maps "code.MARKET" to dir/MARKET/periodSeconds/code_type.bo. The market is
// split off at the last dot and upper-cased; 1d is 86400, 1m is 60, tick is 0. Tick files end in
// _3000 and bar files in _3001.
TEST(BsonDataFileTest, KeyAndPeriodNameTheFileUnderTheDataDirectory) {
  namespace fs = std::filesystem;
  const testsupport::TempDirectory made;
  const std::string& dir = made.path();
  const auto write = [&](const std::string& relative, const std::string& content) {
    fs::create_directories(fs::path(dir + "/" + relative).parent_path());
    std::ofstream(dir + "/" + relative, std::ios::binary) << content;
  };
  // Nine bytes with a NUL inside, to show the content is returned as raw binary, not cut at the
  // NUL.
  write("SH/86400/600000_3001.bo", std::string("day\0bytes", 9));
  write("Z/0/x.y_3000.bo", "tick");
  write("SZ/60/000001_3001.bo", "");
  struct Case {
    const char* key;
    const char* period;
    std::optional<std::string> content;
    const char* error;  // relative to dir
  };
  // A key without a market, or an unknown period, gives nullopt without opening anything. A
  // well-formed key whose file is absent throws with the full path. "../x" and "b/c" pass into the
  // path as they stand, the market being upper-cased to "B/C".
  const Case kCases[] = {
      {"600000.sh", "1d", std::string("day\0bytes", 9), nullptr},
      {"x.y.z", "tick", "tick", nullptr},
      {"000001.SZ", "1m", "", nullptr},
      {"600000", "1d", std::nullopt, nullptr},
      {"600000.SH", "2d", std::nullopt, nullptr},
      {"600001.SH", "1d", std::nullopt, "/SH/86400/600001_3001.bo"},
      {"../x.SH", "1d", std::nullopt, "/SH/86400/../x_3001.bo"},
      {"a.b/c", "1d", std::nullopt, "/B/C/86400/a_3001.bo"},
  };
  for (const Case& c : kCases) {
    SCOPED_TRACE(c.key);
    try {
      // An empty file gives an empty string, not nullopt.
      EXPECT_EQ(readBsonDataFile(dir, c.key, c.period), c.content);
      EXPECT_EQ(c.error, nullptr);
    } catch (const std::runtime_error& e) {
      // ASSERT inside the catch ends the test if a case that expected content throws.
      ASSERT_NE(c.error, nullptr) << e.what();
      EXPECT_EQ(std::string(e.what()), "Failed to open BSON file: " + dir + c.error);
    }
  }
  // A data directory that is not absolute opens nothing, not even relative to here.
  EXPECT_THROW(readBsonDataFile("relative", "600000.SH", "1d"), std::runtime_error);
}

}  // namespace
}  // namespace se::records
