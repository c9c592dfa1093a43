/*
 * Tests BSONObj in several areas: which malformed byte sequences fromBytes rejects and with which
 * code, and acceptance of every BSON type and of UTF-8 names in agreement with libbson. It also
 * covers lookup and iteration order, buffer sharing between copies, sub-objects and views, and the
 * exact one-line JSON text. Each rejection case is checked through the throwing fromBytes, the
 * optional-returning tryFromBytes and the boolean isValid, so all three must agree.
 */
#include "bson/bsonobj.h"

#include <bson/bson.h>
#include <gtest/gtest.h>

#include <cstdint>
#include <string>
#include <utility>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/bson_bytes.h"

namespace {

using namespace testsupport;
using bson::BSONElement;
using bson::BSONObj;

// Code of the exception fromBytes throws, 0 when it accepts.
int rejectionCode(const std::string& bytes) {
  return thrownBy([&] { BSONObj::fromBytes(bytes.data(), bytes.size()); }).code;
}

// Wraps `depth` levels of an object named "a" around an empty document; depth 0 gives the empty
// document alone.
std::string nested(int depth) {
  std::string d = doc("");
  for (int i = 0; i < depth; ++i) d = doc(elem(3, "a", d));
  return d;
}

TEST(BSONObjValidation, CorruptionTable) {
  const std::string good = doc(elem(0x10, "n", le32(7)) + elem(2, "s", str("ab")) +
                               elem(3, "o", doc(elem(8, "b", std::string(1, '\1')))));
  ASSERT_EQ(rejectionCode(good), 0);

  struct Case {
    const char* what;
    std::string bytes;
    int code;
  };
  // Faults in the size prefix share one code: too short, below five, above the limit, or past the
  // given bytes. Every fault inside the elements shares another code. The "no terminator" case
  // overwrites byte 11, the final zero of the 12-byte document {n: int32}: 4 prefix bytes, a
  // 7-byte element and 1 terminator. For old-style binary, subtype 2 nests a second length that
  // must be the outer one minus four. The accepting test uses 6 - 4 = 2; here it is 7.
  const Case kCases[] = {
      {"fewer than four bytes", std::string("\x05\0\0", 3), 10334},
      {"prefix zero", le32(0) + std::string(1, '\0'), 10334},
      {"prefix negative", le32(-5) + std::string(4, '\0'), 10334},
      {"prefix below five", le32(4) + std::string(1, '\0'), 10334},
      {"prefix above the limit", le32(0x8020001) + std::string(8, '\0'), 10334},
      {"prefix beyond the bytes", good.substr(0, good.size() - 1), 10334},
      {"no terminator", doc(elem(0x10, "n", le32(7))).replace(11, 1, "x"), 22},
      {"early end of elements", doc(std::string(1, '\0') + "junk"), 22},
      {"name runs into the terminator", doc(std::string("\x10nnn")), 22},
      {"int32 cut short", doc(elem(0x10, "n", "\1\2")), 22},
      {"unknown type", doc(elem(0x14, "x", "")), 22},
      {"bool neither 0 nor 1", doc(elem(8, "b", "\2")), 22},
      {"string length zero", doc(elem(2, "s", le32(0))), 22},
      {"string length beyond", doc(elem(2, "s", le32(50) + "ab")), 22},
      {"string without zero", doc(elem(2, "s", le32(3) + "abc")), 22},
      {"nested size beyond parent", doc(elem(3, "o", le32(40) + std::string(1, '\0'))), 22},
      {"nested size below five", doc(elem(3, "o", le32(4) + std::string(1, '\0'))), 22},
      {"nested without terminator", doc(elem(3, "o", le32(5) + "\1")), 22},
      {"nested element overruns", doc(elem(4, "a", doc(elem(0x12, "0", le32(1))))), 22},
      {"binary length negative", doc(elem(5, "b", le32(-1) + kZero)), 22},
      {"binary length beyond", doc(elem(5, "b", le32(9) + kZero + "ab")), 22},
      {"old binary inner length", doc(elem(5, "b", le32(6) + "\2" + le32(7) + "ab")), 22},
      {"regex without options", doc(elem(11, "r", std::string("ab"))), 22},
      {"name not UTF-8", doc(elem(0x10, "\xC4\xE3", le32(1))), 22},
      {"name not UTF-8 behind ASCII", doc(elem(0x10, "ab\xFF", le32(1))), 22},
      {"name cut short behind ASCII", doc(elem(0x10, "ab\xE4\xB8", le32(1))), 22},
      {"nested name runs into its terminator",
       doc(elem(3, "o", le32(9) + std::string("\x10nnn", 4) + kZero)), 22},
      {"code with scope too short", doc(elem(15, "c", le32(13) + str("") + doc(""))), 22},
      {"code with scope size mismatch", doc(elem(15, "c", le32(18) + str("x") + doc("") + "pad")),
       22},
      {"nesting too deep", nested(bson::kMaxNestingDepth + 1), 22},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.what);
    EXPECT_EQ(rejectionCode(c.bytes), c.code);
    EXPECT_FALSE(BSONObj::tryFromBytes(c.bytes.data(), c.bytes.size()).has_value());
    EXPECT_FALSE(BSONObj::isValid(c.bytes.data(), c.bytes.size()));
  }
}

// The document holds one element of each type from 1 to 0x13, plus MaxKey and MinKey, plus an
// extra string with a UTF-8 name: 22 fields. libbson's own validation must accept the same bytes.
TEST(BSONObjValidation, AcceptsEveryTypeAndWhatLibbsonAccepts) {
  // The code-with-scope total counts its own four bytes, the 8-byte string "f()" and the 12-byte
  // scope: 24.
  const std::string kAll = doc(
      elem(1, "d", f64(1.5)) + elem(2, "s", str(std::string("a\0b", 3))) + elem(3, "o", doc("")) +
      elem(4, "a", doc(elem(0x10, "0", le32(1)))) + elem(5, "b", le32(6) + "\2" + le32(2) + "ab") +
      elem(6, "u", "") + elem(7, "i", std::string(12, '\7')) + elem(8, "t", "\1") +
      elem(9, "dt", le64(1000)) + elem(10, "n", "") + elem(11, "r", std::string("ab\0i\0", 5)) +
      elem(12, "p", str("ns") + std::string(12, '\1')) + elem(13, "c", str("f()")) +
      elem(14, "y", str("sym")) +
      elem(15, "w", le32(4 + 8 + 12) + str("f()") + doc(elem(0x10, "x", le32(1)))) +
      elem(0x10, "i32", le32(-1)) + elem(0x11, "ts", le64(5)) + elem(0x12, "i64", le64(-2)) +
      elem(0x13, "dec", std::string(16, '\0')) + elem(0x7F, "max", "") + elem(0xFF, "min", "") +
      elem(2, "\xE8\xB6\x85", str("\xC4\xE3")));  // a UTF-8 name; GBK text is allowed
  ASSERT_EQ(rejectionCode(kAll), 0);
  bson_t b;
  ASSERT_TRUE(bson_init_static(&b, reinterpret_cast<const uint8_t*>(kAll.data()), kAll.size()));
  EXPECT_TRUE(bson_validate(&b, BSON_VALIDATE_NONE, nullptr));

  const BSONObj obj = BSONObj::fromBytes(kAll.data(), kAll.size());
  EXPECT_EQ(obj.nFields(), 22);
  // The four prefix bytes, the trailing zero and each element's size must add up to objsize. This
  // holds only if iteration visits every element once, with no gaps.
  int sizes = 4 + 1;
  for (const BSONElement& e : obj) sizes += e.size();
  EXPECT_EQ(sizes, obj.objsize());
  // Exactly kMaxNestingDepth levels pass; the table above rejects one level more.
  EXPECT_EQ(rejectionCode(nested(bson::kMaxNestingDepth)), 0);
}

TEST(BSONObjValidation, NamesMixAsciiAndUtf8) {
  // The literal is split so that "a" is not read as part of the preceding \xAD hex escape.
  const std::string kNames[] = {"abc", "\xE4\xB8\xAD", "a\xE4\xB8\xAD",
                                "\xE4\xB8\xAD"
                                "a",
                                ""};
  for (const std::string& name : kNames) {
    SCOPED_TRACE(name);
    // Each name is used both at top level and inside a nested object.
    const std::string bytes =
        doc(elem(0x10, name, le32(3)) + elem(3, "o", doc(elem(8, name, "\1"))));
    ASSERT_EQ(rejectionCode(bytes), 0);
    const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
    EXPECT_EQ(obj.begin()->fieldNameView(), name);
    EXPECT_EQ(obj[name].numberInt(), 3);
    EXPECT_TRUE(obj["o"].Obj()[name].boolean());
  }
}

// The length comes from the prefix, not from the byte count, and trailing bytes are ignored; only
// a prefix larger than the bytes is rejected.
TEST(BSONObjValidation, PrefixMayBeShorterThanTheBytes) {
  const std::string d = doc(elem(0x10, "n", le32(7)));
  const std::string bytes = d + "trailing";
  const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
  EXPECT_EQ(obj.objsize(), static_cast<int>(d.size()));
  EXPECT_EQ(obj["n"].Int(), 7);
}

TEST(BSONObjValidation, SizeErrorNamesTheSize) {
  const std::string bytes = le32(0x8020001) + std::string(8, '\0');
  try {
    BSONObj::fromBytes(bytes.data(), bytes.size());
    FAIL();
  } catch (const bson::AssertionException& e) {
    EXPECT_EQ(e.code(), 10334);
    // The message shows the rejected size in decimal: 0x8020001 is 134348801.
    EXPECT_NE(std::string(e.what()).find("Invalid BSONObj size: 134348801"), std::string::npos);
  }
}

// Duplicate names are kept: lookup returns the first, and iteration yields both in order. An empty
// name is a valid field, and getField on a missing name returns end-of-object.
TEST(BSONObj, LookupAndIteration) {
  const std::string bytes = doc(elem(0x10, "a", le32(1)) + elem(2, "b", str("x")) +
                                elem(0x10, "a", le32(2)) + elem(10, "", ""));
  const BSONObj obj = BSONObj::fromBytes(bytes.data(), bytes.size());
  EXPECT_EQ(obj["a"].Int(), 1);  // the first of two
  EXPECT_TRUE(obj.hasField(""));
  EXPECT_FALSE(obj.hasField("ab"));
  EXPECT_TRUE(obj.getField("c").eoo());
  EXPECT_EQ(obj.nFields(), 4);

  std::vector<std::string> names;
  for (const BSONElement& e : obj) names.push_back(e.fieldName());
  EXPECT_EQ(names, (std::vector<std::string>{"a", "b", "a", ""}));

  bson::BSONObjIterator it(obj);
  int n = 0;
  while (it.more()) {
    EXPECT_FALSE(it.next().eoo());
    ++n;
  }
  EXPECT_EQ(n, 4);
  // Once more() is false, next() returns end-of-object instead of running past the end.
  EXPECT_TRUE(it.next().eoo());
}

TEST(BSONObj, EmptyDocument) {
  const BSONObj empty;
  // A default BSONObj is the five-byte empty document and counts as owned. At top level it prints
  // "{ }" with one space, while nested empty objects print two spaces.
  EXPECT_EQ(empty.objsize(), 5);
  EXPECT_TRUE(empty.isEmpty());
  EXPECT_EQ(empty.nFields(), 0);
  EXPECT_EQ(empty.begin(), empty.end());
  EXPECT_EQ(empty.jsonString(), "{ }");
  EXPECT_TRUE(empty.isOwned());
}

// Copies and sub-objects share the builder's buffer, so they stay readable after the builder and
// outer are gone. The sub-object points into outer's bytes at the element's value.
TEST(BSONObj, CopiesAndSubObjectsShareTheBuffer) {
  BSONObj sub;
  BSONObj copy;
  {
    bson::BSONObjBuilder b;
    {
      bson::BSONObjBuilder inner(b.subobjStart("in"));
      inner.append("x", 5);
    }
    const BSONObj outer = b.obj();
    copy = outer;
    sub = outer["in"].Obj();
    EXPECT_EQ(copy.objdata(), outer.objdata());
    EXPECT_EQ(sub.objdata(), outer["in"].value());
    EXPECT_EQ(sub.getOwned().objdata(), sub.objdata());  // already owned: no copy
  }
  // The builder and the first document are gone; the buffer is not.
  EXPECT_EQ(sub["x"].Int(), 5);
  EXPECT_EQ(copy["in"].Obj()["x"].Int(), 5);

  BSONObj moved = std::move(copy);
  EXPECT_EQ(moved["in"].Obj()["x"].Int(), 5);
  // The moved-from source reads as the empty document, not as a null one.
  EXPECT_TRUE(copy.isEmpty());  // NOLINT(bugprone-use-after-move): moved-from is the empty document
  EXPECT_EQ(copy.nFields(), 0);
}

TEST(BSONObj, ViewsAreCopiedByGetOwned) {
  std::string bytes = doc(elem(0x10, "n", le32(7)));
  // viewOf points at the caller's bytes without owning them. getOwned copies them, so clearing the
  // string afterwards leaves the owned copy intact.
  const BSONObj view = BSONObj::viewOf(bytes.data(), bytes.size());
  EXPECT_FALSE(view.isOwned());
  EXPECT_EQ(view.objdata(), bytes.data());
  const BSONObj owned = view.getOwned();
  const BSONObj inner = view;  // copies of a view are views too
  EXPECT_TRUE(owned.isOwned());
  EXPECT_NE(owned.objdata(), bytes.data());
  bytes.assign(bytes.size(), '\0');
  EXPECT_EQ(owned["n"].Int(), 7);
  // A document parsed again from the owned copy's own bytes must compare byte-equal to it.
  EXPECT_TRUE(owned.binaryEqual(BSONObj::fromBytes(owned.objdata(), owned.objsize())));
}

// The text reaches Python users inside error messages: it must not drift.
TEST(BSONObjJson, LegacyOneLineForm) {
  struct Case {
    std::string bytes;
    const char* json;
  };
  // Doubles always show a fraction ("2.0"), and 0.1 prints with 20 significant digits. Strings
  // escape the quote, backslash, newline and control bytes. Arrays use brackets, binary becomes
  // base64 with a two-digit hex subtype, and dates become a $date count.
  const Case kCases[] = {
      {doc(elem(0x10, "ErrorID", le32(200003)) + elem(2, "ErrorMsg", str("超时"))),
       R"({ "ErrorID" : 200003, "ErrorMsg" : "超时" })"},
      {doc(elem(0x12, "seq", le64(9223372036854775807)) + elem(1, "p", f64(1.5)) +
           elem(1, "q", f64(2.0)) + elem(1, "r", f64(0.1)) + elem(8, "ok", "\1") +
           elem(10, "none", "")),
       R"({ "seq" : 9223372036854775807, "p" : 1.5, "q" : 2.0, "r" : 0.10000000000000000555, )"
       R"("ok" : true, "none" : null })"},
      {doc(elem(2, "s", str("a\"b\\c\n\x01")) +
           elem(4, "arr", doc(elem(0x10, "0", le32(1)) + elem(2, "1", str("x")))) +
           elem(3, "o", doc(elem(3, "e", doc(""))))),
       R"({ "s" : "a\"b\\c\n\u0001", "arr" : [ 1, "x" ], "o" : { "e" : {  } } })"},
      {doc(elem(5, "b", le32(2) + kZero + "ab") + elem(9, "t", le64(1000))),
       R"({ "b" : { "$binary" : "YWI=", "$type" : "00" }, "t" : { "$date" : 1000 } })"},
      // Text that is not UTF-8 (here GBK) cannot go into JSON as it is.
      {doc(elem(2, "msg", str("\xC4\xE3ok"))), "{ \"msg\" : \"\xEF\xBF\xBD\xEF\xBF\xBDok\" }"},
      {doc(elem(4, "a", doc(elem(2, "0", str("\xFF"))))), "{ \"a\" : [ \"\xEF\xBF\xBD\" ] }"},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.json);
    const BSONObj obj = BSONObj::fromBytes(c.bytes.data(), c.bytes.size());
    // jsonString and toString must give the same text. Each byte that is not valid UTF-8, in a
    // value or inside an array, becomes one three-byte replacement sequence.
    EXPECT_EQ(obj.jsonString(), c.json);
    EXPECT_EQ(obj.toString(), c.json);
  }
}

// The builder accepts this name even though fromBytes rejects such a name, so only the JSON text
// repairs it.
TEST(BSONObjJson, BuiltNameThatIsNotUtf8IsRepaired) {
  bson::BSONObjBuilder b;
  b.append("\xB1\xE0", 1);
  EXPECT_EQ(b.obj().jsonString(), "{ \"\xEF\xBF\xBD\xEF\xBF\xBD\" : 1 }");
}

}  // namespace
