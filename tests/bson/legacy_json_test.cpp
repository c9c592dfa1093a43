/*
 * Checks that BSONObj::jsonString writes the legacy relaxed text, one fixed form per element type,
 * and that this form matches libbson's legacy writer as judged by the support helpers
 * libbsonLegacyJson and sameAsLibbson. Documents are built from raw bytes with the bson_bytes
 * helpers (doc, elem, str, le32, le64, f64) and loaded with BSONObj::fromBytes. Built this way,
 * values a builder would not produce reach the writer: signed NaNs, broken UTF-8 and unusual
 * decimal128 encodings. A seeded DocumentGenerator makes random nested documents, and the fuzz
 * seed files are read from disk; both are checked against libbson through comparedWithLibbson.
 * Further tests cover names, the deepest allowed nesting and a comma-decimal locale.
 */
#include "bson/legacy_json.h"

#include <gtest/gtest.h>

#include <clocale>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <iterator>
#include <limits>
#include <random>
#include <string>
#include <vector>

#include "bson/bsonobj.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/bson_bytes.h"
#include "tests/support/bson_reference_json.h"
#include "tests/support/comma_locale.h"

namespace {

using namespace testsupport;
using bson::BSONObj;

// Twelve fixed bytes, the size of an ObjectId, used by both the ObjectId and the DBPointer cases;
// the expected texts show them as 24 lowercase hex digits.
std::string oid() { return std::string("\x01\x23\x45\x67\x89\xAB\xCD\xEF\x01\x23\x45\x67", 12); }

// A decimal128 from its two 64-bit halves.
std::string dec(std::uint64_t high, std::uint64_t low) {
  // A decimal128 is little-endian as a whole, so the low 64 bits come first. The casts only hand
  // the unsigned halves to le64, which takes int64_t. The cases also pass raw halves: the largest
  // significand, 10^34 - 1, is split across both halves. In the last case the two top combination
  // bits are set, which moves the exponent two bits lower (hence the shift of 47) and makes the
  // significand count as zero, so it reads 0E+2.
  return le64(std::int64_t(low)) + le64(std::int64_t(high));
}

// Biased exponent e, significand below 2^49 in the high half.
std::uint64_t decHigh(bool negative, int exponent, std::uint64_t significandHigh = 0) {
  // The sign goes in bit 63 and the exponent, biased by 6176, in bits 49 to 62. significandHigh
  // must stay below 2^49 or it spills into the exponent. The cases expect plain notation while the
  // exponent is at most 0 and the adjusted exponent (exponent plus digits minus one) is at least
  // -6. So decHigh(true, -2) with 12345 gives -123.45 and 12 at -6 gives 0.000012, but 5 at -7
  // (adjusted -7) gives 5E-7 and 15 at 3 gives 1.5E+4.
  return (std::uint64_t(negative) << 63) | (std::uint64_t(exponent + 6176) << 49) | significandHigh;
}

// Code with scope: total length, code string, scope document.
std::string codeWithScope(const std::string& code, const std::string& scope) {
  const std::string value = str(code) + scope;
  // The leading int32 counts its own four bytes as well as the code string and the scope document
  // that follow it.
  return le32(static_cast<std::int32_t>(4 + value.size())) + value;
}

BSONObj objOf(const std::string& bytes) { return BSONObj::fromBytes(bytes.data(), bytes.size()); }

// One element under the name "v", and the text of its value as Debian 12's libbson writes it.
struct TypeCase {
  // The BSON type byte of the element.
  int type;
  // The raw bytes that follow the name, in the layout the type needs; empty for types that carry
  // no value.
  std::string value;
  // The expected text of the value alone, which the loop wraps as { "v" : ... }. In it, strings
  // escape quotes, backslashes, control characters and zero bytes, while DEL, '/' and U+2028 stay
  // as raw bytes.
  const char* json;
};

// Every element type a document can hold, in the form the text must keep on every system.
TEST(LegacyJson, EveryTypeTakesItsFixedForm) {
  // Written with 20 significant digits and an e+308 exponent; denorm_min likewise takes e-324.
  const double dmax = std::numeric_limits<double>::max();
  const double dmin = std::numeric_limits<double>::denorm_min();
  // The NaN keeps its sign: negating it yields "-nan".
  const double nan = std::numeric_limits<double>::quiet_NaN();
  const double inf = std::numeric_limits<double>::infinity();
  const TypeCase kCases[] = {
      {1, f64(2.0), "2.0"},
      {1, f64(-3.0), "-3.0"},
      {1, f64(0.1), "0.10000000000000000555"},
      {1, f64(123456789012345678.0), "123456789012345680.0"},
      {1, f64(1e20), "1e+20"},
      {1, f64(1e-5), "1.0000000000000000818e-05"},
      {1, f64(dmax), "1.7976931348623157081e+308"},
      {1, f64(-dmax), "-1.7976931348623157081e+308"},
      {1, f64(dmin), "4.9406564584124654418e-324"},
      {1, f64(0.0), "0.0"},
      {1, f64(-0.0), "-0.0"},
      {1, f64(nan), "nan"},
      {1, f64(-nan), "-nan"},
      {1, f64(inf), "inf"},
      {1, f64(-inf), "-inf"},
      {0x10, le32(std::numeric_limits<std::int32_t>::min()), "-2147483648"},
      {0x12, le64(std::numeric_limits<std::int64_t>::min()), "-9223372036854775808"},
      {8, std::string(1, '\0'), "false"},
      {10, "", "null"},
      {6, "", R"({ "$undefined" : true })"},
      {0x7F, "", R"({ "$maxKey" : 1 })"},
      {0xFF, "", R"({ "$minKey" : 1 })"},
      {2, str(""), R"("")"},
      {2, str("tab\there\r\b\f/\x1F\x7F"),
       R"("tab\there\r\b\f/\u001f)"
       "\x7F\""},
      {2, str(std::string("in\0side", 7)), R"("in\u0000side")"},
      {2, str("价格 € \xF0\x9F\x93\x88 \xE2\x80\xA8"), "\"价格 € \xF0\x9F\x93\x88 \xE2\x80\xA8\""},
      // Not UTF-8: overlong, surrogate, above U+10FFFF, cut short, a stray continuation byte.
      {2, str("\xC0\x80|\xED\xA0\x80|\xF4\x90\x80\x80|\xE4\xB8|\x80"),
       "\"\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|"
       "\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\xEF\xBF\xBD|\xEF\xBF\xBD\""},
      {14, str("sym\"bol"), R"("sym\"bol")"},
      {13, str("f(\"x\")"), R"j({ "$code" : "f(\"x\")" })j"},
      {15, codeWithScope("f()", doc(elem(0x10, "k", le32(1)))),
       R"j({ "$code" : "f()", "$scope" : { "k" : 1 } })j"},
      {15, codeWithScope("f()", doc("")), R"j({ "$code" : "f()", "$scope" : { } })j"},
      {3, doc(""), "{  }"},
      {4, doc(""), "[  ]"},
      {4, doc(elem(3, "0", doc("")) + elem(4, "1", doc("")) + elem(10, "2", "")),
       "[ {  }, [  ], null ]"},
      {3, doc(elem(4, "a", doc(elem(3, "0", doc(elem(2, "b", str("c"))))))),
       R"({ "a" : [ { "b" : "c" } ] })"},
      {5, le32(0) + std::string(1, '\0'), R"({ "$binary" : "", "$type" : "00" })"},
      {5, le32(4) + std::string(1, '\x80') + "abcd",
       R"({ "$binary" : "YWJjZA==", "$type" : "80" })"},
      {5, le32(5) + std::string(1, '\x04') + "abcde",
       R"({ "$binary" : "YWJjZGU=", "$type" : "04" })"},
      {5, le32(3 + 4) + std::string(1, '\x02') + le32(3) + "abc",
       R"({ "$binary" : "YWJj", "$type" : "02" })"},
      {7, oid(), R"({ "$oid" : "0123456789abcdef01234567" })"},
      {9, le64(-1000), R"({ "$date" : -1000 })"},
      {9, le64(1700000000123), R"({ "$date" : 1700000000123 })"},
      {0x11, le32(7) + le32(-294967296), R"({ "$timestamp" : { "t" : 4000000000, "i" : 7 } })"},
      {11, std::string("a\"b\\d") + kZero + "xsumzi" + kZero,
       R"({ "$regex" : "a\"b\\d", "$options" : "imsux" })"},
      {12, str(std::string("db.c\0ol", 7)) + oid(),
       R"({ "$ref" : "db.c", "$id" : "0123456789abcdef01234567" })"},
      {0x13, dec(decHigh(false, 0), 0), R"({ "$numberDecimal" : "0" })"},
      {0x13, dec(decHigh(true, -2), 12345), R"({ "$numberDecimal" : "-123.45" })"},
      {0x13, dec(decHigh(false, -8), 5), R"({ "$numberDecimal" : "5E-8" })"},
      {0x13, dec(decHigh(false, -7), 5), R"({ "$numberDecimal" : "5E-7" })"},
      {0x13, dec(decHigh(false, -6), 12), R"({ "$numberDecimal" : "0.000012" })"},
      {0x13, dec(decHigh(false, 3), 15), R"({ "$numberDecimal" : "1.5E+4" })"},
      {0x13, dec(decHigh(false, 6111), 1), R"({ "$numberDecimal" : "1E+6111" })"},
      {0x13, dec(0x7800000000000000, 0), R"({ "$numberDecimal" : "Infinity" })"},
      {0x13, dec(0xF800000000000000, 0), R"({ "$numberDecimal" : "-Infinity" })"},
      {0x13, dec(0xFC00000000000000, 0), R"({ "$numberDecimal" : "NaN" })"},
      // The largest significand allowed, and one in the form that counts as zero.
      {0x13, dec(decHigh(false, 0, 0x1ED09BEAD87C0), 0x378D8E63FFFFFFFF),
       R"({ "$numberDecimal" : "9999999999999999999999999999999999" })"},
      {0x13, dec(0x6000000000000000 | (std::uint64_t(6176 + 2) << 47), 1),
       R"({ "$numberDecimal" : "0E+2" })"},
  };
  for (const TypeCase& c : kCases) {
    // Each value sits alone under the name "v" in a one-element document.
    const BSONObj obj = objOf(doc(elem(c.type, "v", c.value)));
    const std::string expected = std::string(R"({ "v" : )") + c.json + " }";
    SCOPED_TRACE(expected);
    EXPECT_EQ(obj.jsonString(), expected);
    // The frozen form is libbson's own.
    const auto theirs = libbsonLegacyJson(obj);
    // The ASSERT ends the whole test when libbson gives no text, since *theirs would be empty
    // below.
    ASSERT_TRUE(theirs.has_value());
    // sameAsLibbson gets both the frozen text and libbson's; libbson's is streamed on failure so
    // the two can be compared by eye.
    EXPECT_TRUE(sameAsLibbson(obj, expected, *theirs)) << *theirs;
  }
}

TEST(LegacyJson, NamesAreEscapedAndRepairedLikeStrings) {
  bson::BSONObjBuilder b;
  // The two-byte name is not UTF-8 and comes out as two U+FFFD. The empty name is written as "".
  // The quote, backslash and newline are escaped as in strings.
  b.append("a\"b\\c\n", 1).append("\xB1\xE0", 2).append("", 3).append("价", 4);
  EXPECT_EQ(b.obj().jsonString(),
            "{ \"a\\\"b\\\\c\\n\" : 1, \"\xEF\xBF\xBD\xEF\xBF\xBD\" : 2, \"\" : 3, \"价\" : 4 }");
}

TEST(LegacyJson, DeepestNestingIsWrittenInFull) {
  // Starting from { "x" : 1 }, each pass wraps both the bytes and the expected text in one more
  // "d" document. The result is kMaxNestingDepth documents above the innermost one.
  std::string bytes = doc(elem(0x10, "x", le32(1)));
  std::string expected = R"({ "x" : 1 })";
  for (int i = 0; i < bson::kMaxNestingDepth; ++i) {
    bytes = doc(elem(3, "d", bytes));
    expected = R"({ "d" : )" + expected + " }";
  }
  const BSONObj obj = objOf(bytes);
  EXPECT_EQ(obj.jsonString(), expected);
  if (libbsonWritesAsDebian12()) {
    EXPECT_EQ(libbsonLegacyJson(obj), expected);
  }
}

// Numbers are written with a point whatever the process locale says.
TEST(LegacyJson, CommaDecimalLocaleChangesNothing) {
  // Both values have a fraction, so a locale-aware print would put a comma in each; 2e-7 also
  // takes the exponent form with 20 significant digits.
  const BSONObj obj = objOf(doc(elem(1, "p", f64(1.5)) + elem(1, "q", f64(2e-7))));
  const bool ran = testsupport::runInCommaDecimalLocale([&] {
    // An ASSERT inside the lambda only leaves the lambda; it makes sure the locale really switched
    // before the text is checked.
    ASSERT_EQ(std::string(localeconv()->decimal_point), ",");
    EXPECT_EQ(obj.jsonString(), R"({ "p" : 1.5, "q" : 1.9999999999999999095e-07 })");
  });
  // runInCommaDecimalLocale reports false when it could not switch, and then the test is skipped
  // rather than passed.
  if (!ran) GTEST_SKIP() << "no comma-decimal locale installed";
}

// Random documents of every type, texts made to hit escapes, UTF-8 and its faults, numbers at
// their edges.
class DocumentGenerator {
 public:
  // The same seed always yields the same sequence of documents, so a failure can be replayed.
  explicit DocumentGenerator(std::uint64_t seed) : rng_(seed) {}

  // The top level holds 0 to 7 elements and nested documents 0 to 4. Keys are the element's index
  // unless name() picks a random one.
  std::string document(int depth) {
    std::string elements;
    const int n = pick(depth == 0 ? 8 : 5);
    for (int i = 0; i < n; ++i) elements += element(std::to_string(i), depth);
    return doc(elements);
  }

  // Array keys must stay "0", "1", ..., so inArray keeps name() from replacing them.
  std::string array(int depth) {
    std::string elements;
    const int n = pick(5);
    for (int i = 0; i < n; ++i) elements += element(std::to_string(i), depth, true);
    return doc(elements);
  }

 private:
  // n must be positive; the result lies in 0 to n - 1.
  int pick(int n) { return static_cast<int>(rng_() % static_cast<std::uint64_t>(n)); }

  // Joins 0 to 6 pieces; with allowZero, each piece has a 1 in 12 chance of being a zero byte
  // instead. Zero bytes are asked for only where the value is length-prefixed (strings, code,
  // DBPointer names). Names and regex patterns are zero-terminated, so they get none.
  std::string text(bool allowZero) {
    static const char* const kPieces[] = {
        "a", "Z9", " ", "\"", "\\", "/", "\n", "\t", "\r", "\b", "\f", "\x01", "\x1F", "\x7F", "é",
        "价格", "\xE2\x80\xA8", "\xF0\x9F\x93\x88", "\xEF\xBF\xBD",
        // faults
        "\x80", "\xC0\x80", "\xC1\xBF", "\xED\xA0\x80", "\xF4\x90\x80\x80", "\xF5\x80", "\xE4\xB8",
        "\xFF", "\xC4\xE3"};
    std::string s;
    const int n = pick(7);
    for (int i = 0; i < n; ++i) {
      if (allowZero && pick(12) == 0) {
        s += '\0';
      } else {
        s += kPieces[pick(static_cast<int>(std::size(kPieces)))];
      }
    }
    return s;
  }

  // Names are valid UTF-8 without zero bytes: other names are refused when bytes come in.
  std::string name(const std::string& fallback) {
    // Two calls in three keep the index as the name.
    if (pick(3) != 0) return fallback;
    std::string s = text(false);
    // A random name that is not UTF-8 falls back to the index, so the document stays loadable.
    return bson::isValidUtf8(s.data(), s.size()) ? s : fallback;
  }

  // Four even branches: a fixed edge value, a random bit pattern, an integer of random magnitude,
  // or a short decimal fraction.
  double number() {
    static const double kEdges[] = {0.0,
                                    -0.0,
                                    1.0,
                                    0.1,
                                    1e15,
                                    1e16,
                                    1e17,
                                    1e20,
                                    1e21,
                                    1e-5,
                                    std::numeric_limits<double>::max(),
                                    std::numeric_limits<double>::min(),
                                    std::numeric_limits<double>::denorm_min(),
                                    std::numeric_limits<double>::infinity(),
                                    -std::numeric_limits<double>::infinity(),
                                    std::numeric_limits<double>::quiet_NaN(),
                                    -std::numeric_limits<double>::quiet_NaN()};
    switch (pick(4)) {
      case 0:
        return kEdges[pick(static_cast<int>(std::size(kEdges)))];
      case 1: {  // any bit pattern: NaN payloads, subnormals
        const std::uint64_t bits = rng_();
        double d;
        std::memcpy(&d, &bits, sizeof d);
        return d;
      }
      case 2:
        // Shifting a random int64 right by 0 to 62 bits spreads integers over every magnitude.
        // This probes where whole values switch from the ".0" form to the exponent form.
        return static_cast<double>(static_cast<std::int64_t>(rng_()) >> pick(63));
      default:
        // A whole number from -1000000 to 1000000 divided by 10^0 to 10^11, giving values with few
        // digits such as -12.345.
        return static_cast<double>(static_cast<std::int64_t>(rng_() % 2000001) - 1000000) /
               std::pow(10.0, pick(12));
    }
  }

  std::string decimal() {
    // The sign is drawn once and used by every branch except the raw-bits one.
    const bool negative = pick(2) == 0;
    switch (pick(5)) {
      case 0:  // any bits: specials, the zero form, the 35-digit significands
        return le64(std::int64_t(rng_())) + le64(std::int64_t(rng_()));
      case 1: {  // around the cut-offs between plain and scientific notation
        // Exponents -20 to 9 with significands below 10^9 straddle the switch between plain and
        // scientific notation.
        const std::uint64_t significand = rng_() % 1000000000;
        return dec(decHigh(negative, pick(30) - 20), significand);
      }
      case 2: {  // the largest significands, up to 2^113 - 1
        // high lies between 2^48 and 2^49 - 1, so the significand spans the upper half of the
        // 113-bit range, both below and above 10^34 - 1.
        const std::uint64_t high = ((std::uint64_t{1} << 49) - 1) - rng_() % 0x1000000000000;
        return dec(decHigh(negative, pick(60) - 40, high), rng_());
      }
      case 3:
        // pick(12288) - 6176 covers every exponent from -6176 to 6111.
        return dec(decHigh(negative, pick(12288) - 6176, rng_() % (std::uint64_t{1} << 49)),
                   rng_());
      default:
        // Small values: exponents -10 to 9 and significands below 100.
        return dec(decHigh(negative, pick(20) - 10), rng_() % 100);
    }
  }

  std::string element(const std::string& index, int depth, bool inArray = false) {
    const std::string key = inArray ? index : name(index);
    // From depth 3 on, the draw narrows to cases 0 to 18, none of which nest, so recursion stops
    // three levels down. Cases 13 to 18 all give a small int32, which makes plain integers the
    // commonest element.
    const int kinds = depth >= 3 ? 19 : 22;
    switch (pick(kinds)) {
      case 0:
        return elem(1, key, f64(number()));
      case 1:
        return elem(2, key, str(text(true)));
      case 2:
        return elem(0x10, key, le32(static_cast<std::int32_t>(rng_())));
      case 3:
        return elem(0x12, key, le64(static_cast<std::int64_t>(rng_()) >> pick(64)));
      case 4:
        return elem(8, key, std::string(1, static_cast<char>(pick(2))));
      case 5:
        return elem(pick(2) == 0 ? 10 : 6, key, "");
      case 6: {
        std::string bytes(static_cast<std::size_t>(pick(8)), '\0');
        for (char& c : bytes) c = static_cast<char>(rng_());
        const int subtype = pick(3) == 0 ? 2 : static_cast<int>(rng_() % 256);
        // One binary in three uses subtype 2, whose payload repeats its own length after the
        // subtype byte, so its outer length is 4 more than the 0 to 7 random bytes.
        if (subtype == 2) {
          return elem(5, key,
                      le32(static_cast<std::int32_t>(bytes.size() + 4)) + std::string(1, '\x02') +
                          le32(static_cast<std::int32_t>(bytes.size())) + bytes);
        }
        return elem(5, key,
                    le32(static_cast<std::int32_t>(bytes.size())) +
                        std::string(1, static_cast<char>(subtype)) + bytes);
      }
      case 7: {
        std::string id(12, '\0');
        for (char& c : id) c = static_cast<char>(rng_());
        // Half ObjectIds and half DBPointers; a DBPointer's collection string comes before the
        // same 12-byte id.
        if (pick(2) == 0) return elem(7, key, id);
        return elem(12, key, str(text(true)) + id);
      }
      case 8:
        // Dates and timestamps both take 8 random bytes.
        return elem(pick(2) == 0 ? 9 : 0x11, key, le64(static_cast<std::int64_t>(rng_())));
      case 9: {
        static const char kOptions[] = "ilmsuxaz";
        std::string options;
        // 0 to 5 letters drawn from the 8 in kOptions, with repeats and letters outside the known
        // set; pick(8) never reaches the terminating zero.
        for (int i = pick(6); i > 0; --i) options += kOptions[pick(8)];
        // The pattern and the options are each zero-terminated, hence text(false) for the pattern.
        return elem(11, key, text(false) + kZero + options + kZero);
      }
      case 10:
        return elem(pick(2) == 0 ? 13 : 14, key, str(text(true)));
      case 11:
        return elem(0x13, key, decimal());
      case 12:
        return elem(pick(2) == 0 ? 0x7F : 0xFF, key, "");
      case 13:
      case 14:
      case 15:
      case 16:
      case 17:
      case 18:
        return elem(0x10, key, le32(pick(100) - 50));
      case 19:
        return elem(3, key, document(depth + 1));
      case 20:
        return elem(4, key, array(depth + 1));
      default: {
        const std::string code = str(text(true));
        // The scope is a full document one level deeper, so code with scope counts toward the
        // depth cut-off like documents and arrays.
        const std::string scope = document(depth + 1);
        // As in codeWithScope, the length counts its own 4 bytes.
        return elem(15, key,
                    le32(static_cast<std::int32_t>(4 + code.size() + scope.size())) + code + scope);
      }
    }
  }

  std::mt19937_64 rng_;
};

// Whether ours and libbson's texts of the document agree; false when they cannot be compared.
bool comparedWithLibbson(const BSONObj& obj, const std::string& what) {
  const std::string ours = obj.jsonString();
  const auto theirs = libbsonLegacyJson(obj);
  EXPECT_TRUE(theirs.has_value()) << what;
  if (!theirs) return false;
  bool compared = false;
  EXPECT_TRUE(sameAsLibbson(obj, ours, *theirs, &compared))
      << what << "\n ours: " << ours << "\ntheirs: " << *theirs;
  return compared;
}

// Ours against libbson's legacy writer, on whichever libbson this machine has.
TEST(LegacyJson, SameTextAsLibbsonOnGeneratedDocuments) {
  // A fixed seed makes the 5000 documents the same on every run.
  DocumentGenerator generator(20260527);
  constexpr int kDocuments = 5000;
  int compared = 0;
  // The loop stops at the first failure, so one wrong form does not flood the log with thousands
  // of reports.
  for (int i = 0; i < kDocuments && !::testing::Test::HasFailure(); ++i) {
    if (comparedWithLibbson(objOf(generator.document(0)), "document " + std::to_string(i))) {
      ++compared;
    }
  }
  // A newer libbson leaves some documents out; most are still compared.
  EXPECT_GE(compared, libbsonWritesAsDebian12() ? kDocuments : kDocuments / 2);
}

TEST(LegacyJson, SameTextAsLibbsonOnFuzzSeeds) {
  // The tests run in the tests folder.
  const std::filesystem::path seeds = "fuzz/seeds/bson_fuzz";
  // On failure the current directory is printed, since the relative path is resolved against it.
  ASSERT_TRUE(std::filesystem::is_directory(seeds)) << std::filesystem::current_path();
  int documents = 0;
  for (const auto& entry : std::filesystem::directory_iterator(seeds)) {
    std::ifstream in(entry.path(), std::ios::binary);
    const std::string bytes{std::istreambuf_iterator<char>(in), std::istreambuf_iterator<char>()};
    // Each seed file is read whole in binary mode; tryFromBytes returns nothing for bytes it
    // refuses.
    const auto obj = BSONObj::tryFromBytes(bytes.data(), bytes.size());
    if (!obj) continue;  // seeds of refused bytes
    if (comparedWithLibbson(*obj, entry.path().filename().string())) ++documents;
  }
  // At least four seeds must load and be compared.
  EXPECT_GE(documents, 4);
}

}  // namespace
