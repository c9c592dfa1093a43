/*
 * Tests BSONElement over hand-built byte documents. It covers the lenient number conversions, the
 * checked accessors with their exception codes and texts, the raw layout offsets, and walking
 * embedded objects and arrays. Each single-value case wraps one value as field "v" of a document,
 * so cases differ only in the type byte and the value bytes.
 */
#include "bson/bsonelement.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <string>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonobj.h"
#include "tests/support/bson_bytes.h"

namespace {

using namespace testsupport;
using bson::BSONElement;
using bson::BSONObj;

// The returned object outlives the local string it was parsed from, and callers still read it
// afterwards, so fromBytes must keep its own bytes rather than view them.
BSONObj single(int type, const std::string& value) {
  const std::string bytes = doc(elem(type, "v", value));
  return BSONObj::fromBytes(bytes.data(), bytes.size());
}

TEST(BSONElementNumbers, ConversionTable) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  constexpr double kInf = std::numeric_limits<double>::infinity();
  constexpr std::int64_t kMin64 = std::numeric_limits<std::int64_t>::min();
  constexpr std::int64_t kMax64 = std::numeric_limits<std::int64_t>::max();
  struct Case {
    const char* what;
    int type;
    std::string value;
    std::int32_t asInt;
    std::int64_t asLong;
    double asDouble;  // NaN compared as NaN
  };
  // Doubles truncate toward zero and saturate at the int32 or int64 bounds, and NaN becomes 0:
  // 1e10 gives INT32_MAX as int but stays exact as long. An int64 read as int keeps its low 32
  // bits instead of saturating: 4294967301 gives 5, and 2147483648 gives INT32_MIN. Strings, bools
  // and null give 0 in every form.
  const Case kCases[] = {
      {"double 2.9", 1, f64(2.9), 2, 2, 2.9},
      {"double -2.9", 1, f64(-2.9), -2, -2, -2.9},
      {"double NaN", 1, f64(kNaN), 0, 0, kNaN},
      {"double +inf", 1, f64(kInf), INT32_MAX, kMax64, kInf},
      {"double -inf", 1, f64(-kInf), INT32_MIN, kMin64, -kInf},
      {"double 1e10", 1, f64(1e10), INT32_MAX, 10000000000, 1e10},
      {"double -2147483648.9", 1, f64(-2147483648.9), INT32_MIN, -2147483648, -2147483648.9},
      {"double 2147483647.9", 1, f64(2147483647.9), INT32_MAX, 2147483647, 2147483647.9},
      {"double 2^63", 1, f64(9223372036854775808.0), INT32_MAX, kMax64, 9223372036854775808.0},
      {"double -2^63", 1, f64(-9223372036854775808.0), INT32_MIN, kMin64, -9223372036854775808.0},
      {"int32 -5", 0x10, le32(-5), -5, -5, -5.0},
      {"int64 2^32+5", 0x12, le64(4294967301), 5, 4294967301, 4294967301.0},
      {"int64 -1", 0x12, le64(-1), -1, -1, -1.0},
      {"int64 2^31", 0x12, le64(2147483648), INT32_MIN, 2147483648, 2147483648.0},
      {"string", 2, str("12"), 0, 0, 0.0},
      {"bool", 8, "\1", 0, 0, 0.0},
      {"null", 10, "", 0, 0, 0.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    const BSONObj obj = single(c.type, c.value);
    const BSONElement e = obj["v"];
    EXPECT_EQ(e.numberInt(), c.asInt);
    EXPECT_EQ(e.numberLong(), c.asLong);
    // NaN never equals itself, so its case checks isnan instead, and number() is compared only in
    // the other cases.
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(e.numberDouble()));
    } else {
      EXPECT_EQ(e.numberDouble(), c.asDouble);
      EXPECT_EQ(e.number(), c.asDouble);
    }
    // Only double, int32 and int64 count as numbers.
    EXPECT_EQ(e.isNumber(), c.type == 1 || c.type == 0x10 || c.type == 0x12);
  }
  // A missing field yields an end-of-object element, and every numeric read of it is zero rather
  // than an error.
  const BSONElement absent = single(0x10, le32(1))["nope"];
  EXPECT_EQ(absent.numberInt(), 0);
  EXPECT_EQ(absent.numberLong(), 0);
  EXPECT_EQ(absent.numberDouble(), 0.0);
}

// thrownBy runs each lambda and captures the code and message of what it throws. A missing field
// and a wrong type share one code. The message names the field, then the actual type, then the
// expected one: Int() on the string "method" gives "2 != 16". Obj() on an int, on null or on a
// missing field uses another code, with an empty name when the field is missing.
TEST(BSONElementChecked, TypeErrorsCarryTheLibraryTexts) {
  const std::string bytes =
      doc(elem(2, "method", str("m")) + elem(0x10, "params", le32(3)) + elem(10, "nul", ""));
  const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
  struct Case {
    std::function<void()> call;
    int code;
    const char* text;
  };
  const Case kCases[] = {
      {[&] { obj["price"].Array(); }, 13111, "field not found, expected type 4"},
      {[&] { obj["method"].Int(); }, 13111, "wrong type for field (method) 2 != 16"},
      {[&] { obj["params"].String(); }, 13111, "wrong type for field (params) 16 != 2"},
      {[&] { obj["params"].Long(); }, 13111, "wrong type for field (params) 16 != 18"},
      {[&] { obj["method"].Double(); }, 13111, "wrong type for field (method) 2 != 1"},
      {[&] { obj["method"].Bool(); }, 13111, "wrong type for field (method) 2 != 8"},
      {[&] { obj["params"].Obj(); }, 10065, "invalid parameter: expected an object (params)"},
      {[&] { obj["nul"].embeddedObjectUserCheck(); }, 10065,
       "invalid parameter: expected an object (nul)"},
      {[&] { obj["missing"].Obj(); }, 10065, "invalid parameter: expected an object ()"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.text);
    const Thrown thrown = thrownBy(c.call);
    EXPECT_EQ(thrown.what, c.text);
    EXPECT_EQ(thrown.code, c.code);
  }
}

TEST(BSONElementChecked, ValuesOfTheRightType) {
  const std::string bytes =
      doc(elem(1, "d", f64(0.5)) + elem(0x10, "i", le32(-7)) + elem(0x12, "l", le64(1LL << 40)) +
          elem(8, "t", "\1") + elem(8, "f", kZero) + elem(2, "s", str(std::string("ab\0cd", 5))));
  const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
  EXPECT_EQ(obj["d"].Double(), 0.5);
  EXPECT_EQ(obj["i"].Int(), -7);
  EXPECT_EQ(obj["l"].Long(), 1LL << 40);
  EXPECT_TRUE(obj["t"].Bool());
  EXPECT_FALSE(obj["f"].Bool());
  EXPECT_TRUE(obj["t"].boolean());
  EXPECT_FALSE(obj["i"].boolean());  // only a boolean element is ever true
  // String() stops at the first zero byte; str() keeps the whole length.
  EXPECT_EQ(obj["s"].String(), "ab");
  EXPECT_EQ(obj["s"].str(), std::string("ab\0cd", 5));
  // The count includes the stored terminator: five characters plus one give 6.
  EXPECT_EQ(obj["s"].valuestrsize(), 6);
  EXPECT_STREQ(obj["s"].valuestr(), "ab");
  // On a non-string element the string accessors give empty results instead of reading the int
  // bytes as text.
  EXPECT_STREQ(obj["i"].valuestr(), "");
  EXPECT_EQ(obj["i"].valuestrsize(), 0);
  EXPECT_EQ(obj["i"].str(), "");
}

// An element is a type byte, then the name with its zero, then the value. So "key" with an int32
// takes 1 + 4 + 4 = 9 bytes, starts right after the document's four-byte length prefix, and has
// its value five bytes in.
TEST(BSONElement, LayoutAndRawBytes) {
  const std::string bytes = doc(elem(0x10, "key", le32(9)) + elem(5, "bin", le32(3) + "\x80xyz"));
  const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
  const BSONElement i = obj["key"];
  EXPECT_EQ(i.type(), bson::NumberInt);
  EXPECT_EQ(i.fieldNameSize(), 4);
  EXPECT_EQ(i.size(), 1 + 4 + 4);
  EXPECT_EQ(i.valuesize(), 4);
  EXPECT_EQ(i.rawdata(), obj.objdata() + 4);
  EXPECT_EQ(i.value(), i.rawdata() + 5);
  const BSONElement b = obj["bin"];
  int len = -1;
  // A binary value is a 4-byte length, a subtype byte, then the data. binData therefore returns
  // the bytes after those five, with len 3 and subtype 0x80.
  const char* data = b.binData(len);
  EXPECT_EQ(std::string(data, len), "xyz");
  EXPECT_EQ(b.binDataType(), 0x80);
  // On a non-binary element binData returns null and overwrites len with 0.
  EXPECT_EQ(i.binData(len), nullptr);
  EXPECT_EQ(len, 0);

  // A default-constructed element is the one-byte end-of-object marker with an empty name.
  const BSONElement eoo;
  EXPECT_TRUE(eoo.eoo());
  EXPECT_EQ(eoo.type(), bson::EOO);
  EXPECT_STREQ(eoo.fieldName(), "");
  EXPECT_EQ(eoo.size(), 1);
}

TEST(BSONElement, MinKeyAndMaxKeyTypes) {
  // These two types carry no value bytes, hence the empty value strings.
  const std::string bytes = doc(elem(0xFF, "lo", "") + elem(0x7F, "hi", ""));
  const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
  EXPECT_EQ(obj["lo"].type(), bson::MinKey);
  EXPECT_EQ(obj["hi"].type(), bson::MaxKey);
}

// Type 4 stores an array as a document keyed "0", "1", "2". Array() returns its elements in order,
// and Obj() on it sees the same three fields.
TEST(BSONElement, ObjectsAndArrays) {
  const std::string bytes = doc(elem(4, "a",
                                     doc(elem(0x10, "0", le32(1)) + elem(2, "1", str("x")) +
                                         elem(3, "2", doc(elem(0x10, "k", le32(3)))))) +
                                elem(3, "o", doc(elem(0x10, "k", le32(4)))));
  const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
  const std::vector<BSONElement> items = obj["a"].Array();
  ASSERT_EQ(items.size(), 3u);
  EXPECT_EQ(items[0].Int(), 1);
  EXPECT_EQ(items[1].String(), "x");
  EXPECT_EQ(items[2].Obj()["k"].Int(), 3);
  EXPECT_TRUE(obj["a"].isABSONObj());
  EXPECT_EQ(obj["a"].Obj().nFields(), 3);  // an array is its index-keyed document
  EXPECT_EQ(obj["o"].embeddedObject()["k"].Int(), 4);
  // On an int element embeddedObject gives an empty document, whereas Obj() throws.
  EXPECT_TRUE(items[0].embeddedObject().isEmpty());
  // Array() accepts type 4 only, so an object of type 3 throws.
  EXPECT_THROW(obj["o"].Array(), bson::AssertionException);
}

}  // namespace
