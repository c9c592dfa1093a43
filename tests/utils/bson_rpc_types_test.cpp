/*
 * Tests the BSON helpers in utils: readers that copy a named field into a typed target, element
 * converters into maps and vectors, GKError conversion, and writers that lay containers out as
 * flat or nested arrays. Targets are seeded with sentinel values first. Each expectation then
 * shows whether a helper wrote, left the target alone, or reported the field missing.
 */
#include "utils/bson_rpc_types.h"

#include <gtest/gtest.h>

#include <cmath>
#include <cstdint>
#include <functional>
#include <limits>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/assertion_exception.h"
#include "tests/support/bson_bytes.h"
#include "utils/error_bson.h"

namespace {

using bson::BSONObj;
using bson::BSONObjBuilder;

// One document holding a field of every kind the readers meet.
BSONObj mixedDocument() {
  BSONObjBuilder b;
  b.append("d29", 2.9).append("dm29", -2.9).append("dnan", std::nan(""));
  b.append("dbig", 1e300).append("i", -5).append("l", 4294967301L).append("s", "7");
  b.append("t", true).append("f", false).append("one", 1).appendNull("n");
  // The string_view keeps the zero byte, so "sz" stores four bytes; the string reader returns only
  // "ab".
  b.append("sz", std::string_view("ab\0c", 4));
  {
    BSONObjBuilder o(b.subobjStart("o"));
    o.append("ErrorID", 200003).append("ErrorMsg", "超时");
  }
  {
    bson::BSONArrayBuilder a(b.subarrayStart("a"));
    a.append(1.9).append("x").append(7L);
  }
  return b.obj();
}

// Each numeric reader returns true for any present field, whatever its type, and only a missing
// field leaves the seed. Doubles truncate toward zero, NaN gives 0, and 1e300 saturates at each
// integer type's maximum. Strings, bools and documents give 0.
TEST(BsonReaders, NumbersTable) {
  const BSONObj doc = mixedDocument();
  struct Case {
    const char* name;
    bool found;
    std::int32_t asInt;
    std::int64_t asInt64;
    double asDouble;
  };
  constexpr std::int32_t kUntouched32 = 99;
  constexpr std::int64_t kUntouched64 = 99;
  // For "l", 4294967301 is 2^32 + 5, so the int32 reader yields 5.
  const Case kCases[] = {
      {"d29", true, 2, 2, 2.9},
      {"dm29", true, -2, -2, -2.9},
      {"dnan", true, 0, 0, std::nan("")},
      {"dbig", true, std::numeric_limits<std::int32_t>::max(),
       std::numeric_limits<std::int64_t>::max(), 1e300},
      {"i", true, -5, -5, -5.0},
      {"l", true, 5, 4294967301, 4294967301.0},  // int32 keeps the low 32 bits
      {"s", true, 0, 0, 0.0},
      {"t", true, 0, 0, 0.0},
      {"o", true, 0, 0, 0.0},
      {"missing", false, kUntouched32, kUntouched64, 99.0},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    std::int32_t i = kUntouched32;
    std::int64_t l = kUntouched64;
    double d = 99.0;
    EXPECT_EQ(utils::readBsonInt(doc, c.name, &i), c.found);
    EXPECT_EQ(utils::readBsonInt64(doc, c.name, &l), c.found);
    EXPECT_EQ(utils::readBsonDouble(doc, c.name, &d), c.found);
    EXPECT_EQ(i, c.asInt);
    EXPECT_EQ(l, c.asInt64);
    if (std::isnan(c.asDouble)) {
      EXPECT_TRUE(std::isnan(d));
    } else {
      EXPECT_EQ(d, c.asDouble);
    }
  }
}

// Only a boolean true reads as true; the int 1, strings and null all set false. The string reader
// writes only for string fields, yet returns true for any present field.
TEST(BsonReaders, BoolAndStringTable) {
  const BSONObj doc = mixedDocument();
  struct Case {
    const char* name;
    bool found;
    bool asBool;           // starting from true
    std::string asString;  // starting from "old"
  };
  const Case kCases[] = {
      {"t", true, true, "old"},        {"f", true, false, "old"}, {"one", true, false, "old"},
      {"s", true, false, "7"},         {"sz", true, false, "ab"}, {"n", true, false, "old"},
      {"missing", false, true, "old"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    bool b = true;
    std::string s = "old";
    EXPECT_EQ(utils::readBsonBool(doc, c.name, &b), c.found);
    EXPECT_EQ(utils::readBsonString(doc, c.name, &s), c.found);
    EXPECT_EQ(b, c.asBool);
    EXPECT_EQ(s, c.asString);
  }
}

TEST(BsonReaders, ContainersAndDocuments) {
  const BSONObj doc = mixedDocument();

  // The vector is replaced: four seeds become the array's three elements, 1.9 truncates to 1 and
  // "x" reads as 0.
  std::vector<std::int32_t> ints{5, 5, 5, 5};
  EXPECT_TRUE(utils::readBsonIntVector(doc, "a", &ints));
  EXPECT_EQ(ints, (std::vector<std::int32_t>{1, 0, 7}));
  EXPECT_TRUE(utils::readBsonIntVector(doc, "s", &ints));  // not an array: untouched
  EXPECT_EQ(ints.size(), 3u);
  EXPECT_FALSE(utils::readBsonIntVector(doc, "missing", &ints));

  // The length follows the array, dropping "z", but only the string element overwrites its slot.
  std::vector<std::string> strings{"p", "q", "r", "z"};
  EXPECT_TRUE(utils::readBsonStringVector(doc, "a", &strings));
  EXPECT_EQ(strings, (std::vector<std::string>{"p", "x", "r"}));  // non-strings keep theirs

  BSONObj sub;
  EXPECT_TRUE(utils::readBsonObject(doc, "a", &sub));  // an array as its index-keyed document
  EXPECT_EQ(sub.jsonString(), R"({ "0" : 1.8999999999999999112, "1" : "x", "2" : 7 })");
  EXPECT_TRUE(utils::readBsonObject(doc, "s", &sub));
  EXPECT_EQ(sub.nFields(), 3);  // untouched

  std::vector<bson::BSONElement> elements;
  // Unlike readBsonObject, readBsonArray accepts only an array and returns false for a document
  // field, as for a missing one.
  EXPECT_FALSE(utils::readBsonArray(doc, "o", &elements));
  EXPECT_FALSE(utils::readBsonArray(doc, "missing", &elements));
  EXPECT_TRUE(utils::readBsonArray(doc, "a", &elements));
  ASSERT_EQ(elements.size(), 3u);
  EXPECT_EQ(elements[2].numberLong(), 7);

  // A default GKError reports success; reading an array returns true and keeps it so.
  utils::GKError error;
  EXPECT_TRUE(utils::readBsonError(doc, "a", &error));  // an array is not an error document
  EXPECT_TRUE(error.isSuccess());
  EXPECT_TRUE(utils::readBsonError(doc, "o", &error));
  EXPECT_EQ(error.getErrorId(), 200003);
  EXPECT_EQ(error.getErrorMsg(), "超时");
}

// The source is a view over a local buffer. Zeroing that buffer after the read proves
// readBsonObject copied the sub-document.
TEST(BsonReaders, ObjectCopyOutlivesAViewedSource) {
  using namespace testsupport;
  std::string bytes = doc(elem(3, "o", doc(elem(0x10, "k", le32(4)))));
  BSONObj copy;
  ASSERT_TRUE(utils::readBsonObject(BSONObj::viewOf(bytes.data(), bytes.size()), "o", &copy));
  bytes.assign(bytes.size(), '\0');
  EXPECT_EQ(copy["k"].Int(), 4);
}

// Wraps what fill appends in an array field "v"; the builder's scope closes the array before obj()
// seals the document.
BSONObj arrayOf(const std::function<void(bson::BSONArrayBuilder&)>& fill) {
  BSONObjBuilder b;
  {
    bson::BSONArrayBuilder a(b.subarrayStart("v"));
    fill(a);
  }
  return b.obj();
}

TEST(BsonElementReaders, FlatMapsAndPairs) {
  const BSONObj int64Map =
      arrayOf([](auto& a) { a.append(1).append(10).append(1).append(20L).append(2); });
  // Pairs from [1, 10, 1, 20, 2]: key 1 keeps its first value 10, the unpaired 2 is dropped, and
  // the existing 7 to 70 survives. The map is merged into, not cleared.
  std::map<std::int64_t, std::int64_t> m{{7, 70}};
  utils::elementToInt64Map(int64Map["v"], &m);
  EXPECT_EQ(m, (std::map<std::int64_t, std::int64_t>{{1, 10}, {7, 70}}));

  // The pair keyed by the number 5 adds nothing here, while such a pair at the start files under
  // the empty key, as fromEmptyKey shows.
  const BSONObj stringMap = arrayOf(
      [](auto& a) { a.append("a").append(1).append(5).append(2.0).append("b").append(3L); });
  std::map<std::string, double> sd;
  utils::elementToStringDoubleMap(stringMap["v"], &sd);
  EXPECT_EQ(sd, (std::map<std::string, double>{{"a", 1.0}, {"b", 3.0}}));
  std::map<std::string, double> fromEmptyKey;
  utils::elementToStringDoubleMap(arrayOf([](auto& a) { a.append(5).append(2.5); })["v"],
                                  &fromEmptyKey);
  EXPECT_EQ(fromEmptyKey, (std::map<std::string, double>{{"", 2.5}}));

  const BSONObj pairs = arrayOf([](auto& a) {
    {
      bson::BSONArrayBuilder p(a.subarrayStart());
      p.append(1).append(2L);
    }
    {
      bson::BSONArrayBuilder p(a.subarrayStart());
      p.append(3);
    }
    {
      bson::BSONArrayBuilder p(a.subarrayStart());
      p.append(4).append(5).append(6);
    }
    a.append(9);
  });
  // The vector takes the outer length 4. Only [1, 2] writes its slot; slot 1 keeps its seed, and
  // the slots added by growing stay (0, 0).
  std::vector<std::pair<std::int64_t, std::int64_t>> pv{{8, 8}, {8, 8}};
  utils::elementToInt64PairVector(pairs["v"], &pv);
  EXPECT_EQ(pv,
            (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {8, 8}, {0, 0}, {0, 0}}));

  // Replaced again: -2.5 truncates to -2, the string gives 0, and 1 << 40 keeps all its bits.
  std::vector<std::int64_t> iv{3};
  utils::elementToInt64Vector(
      arrayOf([](auto& a) { a.append(-2.5).append("x").append(1L << 40); })["v"], &iv);
  EXPECT_EQ(iv, (std::vector<std::int64_t>{-2, 0, 1L << 40}));

  // Other element types leave every target as it was.
  const BSONObj scalar = mixedDocument();
  utils::elementToInt64Map(scalar["o"], &m);
  utils::elementToStringDoubleMap(scalar["s"], &sd);
  utils::elementToInt64PairVector(scalar["i"], &pv);
  utils::elementToInt64Vector(scalar["o"], &iv);
  EXPECT_EQ(m.size(), 2u);
  EXPECT_EQ(sd.size(), 2u);
  EXPECT_EQ(pv.size(), 4u);
  EXPECT_EQ(iv.size(), 3u);
  std::string text = "kept";
  utils::elementToString(scalar["i"], &text);
  EXPECT_EQ(text, "kept");
  // elementToInt64 does write for a string: "7" becomes 0, not a parsed 7.
  std::int64_t n = 1;
  utils::elementToInt64(scalar["s"], &n);
  EXPECT_EQ(n, 0);
}

// From a seed of (1, "unchanged"): a double ErrorID truncates, 12.7 to 12. A document without
// ErrorID gives code 300000 and its own JSON text as message. An empty document changes nothing.
TEST(BsonToGKError, Table) {
  struct Case {
    const char* what;
    BSONObj doc;
    std::int32_t code;
    std::string text;
  };
  BSONObjBuilder foo;
  foo.append("foo", 1);
  BSONObjBuilder asDouble;
  asDouble.append("ErrorID", 12.7).append("ErrorMsg", "m");
  const Case kCases[] = {
      {"error document", utils::buildErrorBson(200003, "超时"), 200003, "超时"},
      {"numeric id of another type", asDouble.obj(), 12, "m"},
      {"no ErrorID", foo.obj(), 300000, R"({ "foo" : 1 })"},
      {"empty", BSONObj(), 1, "unchanged"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    utils::GKError target(1, "unchanged");
    utils::bsonToGKError(&target, c.doc);
    EXPECT_EQ(target.getErrorId(), c.code);
    EXPECT_EQ(target.getErrorMsg(), c.text);
  }
}

// With ErrorID present but ErrorMsg missing or not a string, the call throws
// bson::AssertionException and the message stays as seeded; ADD_FAILURE catches a call that
// returns.
TEST(BsonToGKError, MissingOrNonStringMessageIsTheTypeError) {
  BSONObjBuilder noMsg;
  noMsg.append("ErrorID", 5);
  BSONObjBuilder intMsg;
  intMsg.append("ErrorID", 5).append("ErrorMsg", 6);
  const std::pair<BSONObj, const char*> kCases[] = {
      {noMsg.obj(), "field not found, expected type 2"},
      {intMsg.obj(), "wrong type for field (ErrorMsg) 16 != 2"},
  };
  for (const auto& [doc, text] : kCases) {
    utils::GKError target(1, "unchanged");
    try {
      utils::bsonToGKError(&target, doc);
      ADD_FAILURE() << text;
    } catch (const bson::AssertionException& e) {
      EXPECT_EQ(e.code(), 13111);
      EXPECT_STREQ(e.what(), text);
    }
    EXPECT_EQ(target.getErrorMsg(), "unchanged");
  }
}

// Maps come out as flat key, value arrays in ascending key order, though given in reverse. Pair
// vectors become arrays of two-element arrays, and appendNestedMap alternates key and value at
// every level.
TEST(BsonWriters, WireForms) {
  BSONObjBuilder b;
  utils::appendStringVector(b, "sv", {"a", "", "超"});
  utils::appendStringVector(b, "empty", {});
  utils::appendInt64Vector(b, "iv", {1, -2});
  utils::appendInt64Map(b, "im", {{2, 20}, {1, 10}});
  utils::appendStringDoubleMap(b, "sm", {{"b", 2.5}, {"a", 1.0}});
  utils::appendInt64PairVector(b, "pv", {{1, 2}, {3, 4}});
  utils::appendGKError(b, "error", utils::GKError(200000, "未建立连接"));
  utils::appendNestedMap(b, "nm",
                         {{"600000.SH", {{"balance", {{20240101, 1.5}, {20230101, 2.0}}}}}});
  const BSONObj obj = b.obj();
  EXPECT_EQ(
      obj.jsonString(),
      R"({ "sv" : [ "a", "", "超" ], "empty" : [  ], "iv" : [ 1, -2 ], )"
      R"("im" : [ 1, 10, 2, 20 ], "sm" : [ "a", 1.0, "b", 2.5 ], "pv" : [ [ 1, 2 ], [ 3, 4 ] ], )"
      R"("error" : { "ErrorID" : 200000, "ErrorMsg" : "未建立连接" }, )"
      R"("nm" : [ "600000.SH", [ "balance", [ 20230101, 2.0, 20240101, 1.5 ] ] ] })");

  // Types the JSON text does not show.
  EXPECT_EQ(obj["iv"].Array()[0].type(), bson::NumberLong);
  EXPECT_EQ(obj["im"].Array()[1].type(), bson::NumberLong);
  EXPECT_EQ(obj["sm"].Array()[1].type(), bson::NumberDouble);
  EXPECT_EQ(obj["pv"].Array()[0].Array()[1].type(), bson::NumberLong);
  EXPECT_EQ(obj["error"].type(), bson::Object);
  EXPECT_EQ(obj["error"].Obj()["ErrorID"].type(), bson::NumberInt);
  // The innermost key, value array: position 1 of the outer array, then position 1 again.
  const auto nm = obj["nm"].Array()[1].Array()[1].Array();
  EXPECT_EQ(nm[0].type(), bson::NumberLong);
  EXPECT_EQ(nm[1].type(), bson::NumberDouble);

  // What the writers write, the readers read back.
  std::map<std::int64_t, std::int64_t> im;
  utils::elementToInt64Map(obj["im"], &im);
  EXPECT_EQ(im, (std::map<std::int64_t, std::int64_t>{{1, 10}, {2, 20}}));
  std::vector<std::pair<std::int64_t, std::int64_t>> pv;
  utils::elementToInt64PairVector(obj["pv"], &pv);
  EXPECT_EQ(pv, (std::vector<std::pair<std::int64_t, std::int64_t>>{{1, 2}, {3, 4}}));
  utils::GKError error;
  EXPECT_TRUE(utils::readBsonError(obj, "error", &error));
  EXPECT_EQ(error.getErrorId(), 200000);
}

}  // namespace
