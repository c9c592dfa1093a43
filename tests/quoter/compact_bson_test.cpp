/*
 * Tests quoter::expandPackedBson, which takes a quote reply and returns a document of rows under
 * "C", the reply or payload unchanged for forms it passes through, or nothing when it refuses the
 * payload. Payloads come from the compactPayload and quotePayloadReply helpers, or are built by
 * hand with BSON builders where a helper cannot make the malformed form. describeValue and
 * describeRows turn the result into one string with type-tagged values and sorted names. Each case
 * can then be checked with a single string comparison.
 */
#include "quoter/compact_bson.h"

#include <gtest/gtest.h>

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <functional>
#include <limits>
#include <optional>
#include <sstream>
#include <string>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "tests/support/compact_payload_builder.h"
#include "tests/support/quote_payload_builder.h"

namespace {

using testsupport::CompactColumn;
using testsupport::compactPayload;
using testsupport::quotePayloadReply;
using Values = std::vector<int64_t>;
using Strings = std::vector<std::string>;

// Tags each value with its BSON type so an int32 7 ("i7") and an int64 7 ("l7") differ: doubles
// print with the stream's default six significant digits, arrays recurse with space-separated
// items, and any other type shows as "?" followed by its numeric type code.
std::string describeValue(const bson::BSONElement& e) {
  std::ostringstream s;
  switch (e.type()) {
    case bson::NumberInt:
      s << "i" << e.Int();
      break;
    case bson::NumberLong:
      s << "l" << e.Long();
      break;
    case bson::NumberDouble:
      s << "d" << e.Double();
      break;
    case bson::String:
      s << "'" << e.String() << "'";
      break;
    case bson::Array: {
      s << "[";
      const char* sep = "";
      for (const bson::BSONElement& item : e.embeddedObject()) {
        s << sep << describeValue(item);
        sep = " ";
      }
      s << "]";
      break;
    }
    default:
      s << "?" << static_cast<int>(e.type());
  }
  return s.str();
}

// Rows of {"C": [...]} as "name=value,..." joined by " | ", names sorted within a row: the
// column order inside a row is not part of the form. Values carry their BSON type.
std::string describeRows(const bson::BSONObj& doc) {
  // A missing or non-array "C" gives "no C", which no expected string uses, so such a result fails
  // its comparison instead of passing as zero rows; a "C" with no rows gives "".
  const bson::BSONElement c = doc.getField("C");
  if (c.type() != bson::Array) return "no C";
  std::string out;
  for (const bson::BSONElement& row : c.embeddedObject()) {
    std::vector<std::string> cells;
    for (const bson::BSONElement& e : row.embeddedObject())
      cells.push_back(std::string(e.fieldNameView()) + "=" + describeValue(e));
    std::sort(cells.begin(), cells.end());
    if (!out.empty()) out += " | ";
    for (std::size_t i = 0; i < cells.size(); ++i) out += (i ? "," : "") + cells[i];
  }
  return out;
}

// Folds refusal into the same string as the rows, so "refused" and "" (an expansion with no rows)
// stay distinct outcomes.
std::string expand(const std::vector<CompactColumn>& columns) {
  const auto doc = quoter::expandPackedBson(quotePayloadReply(compactPayload(columns)));
  return doc ? describeRows(*doc) : "refused";
}

// The documented example, with its delta block written out byte for byte.
TEST(CompactBson, ExpandsTheWorkedExample) {
  // Built by hand so the descriptor can carry the block bytes exactly as documented rather than as
  // compactPayload would encode them.
  const uint8_t block[] = {2, 0, 0, 0, 2, 0, 0, 0, 0, 0, 0, 0, 2, 0, 0, 0, 0x32, 0, 0, 0, 0xCF};
  bson::BSONObjBuilder b;
  {
    bson::BSONArrayBuilder d(b.subarrayStart("D"));
    {
      bson::BSONObjBuilder g(d.subobjStart());
      g.append("M", "G").append("T", int32_t{2}).append("P", 10.0).append("DS", int32_t{2});
      g.appendBinData("D", sizeof block, 0, block);
    }
    // A second column "0" of type 1 with scale 1.0, so its values come back as int32 7 and 9
    // beside the hand-built column "G".
    d.append(testsupport::compactDescriptor({"0", 1, 1.0, Values{7, 9}}));
  }
  const auto doc = quoter::expandPackedBson(quotePayloadReply(b.obj()));
  ASSERT_TRUE(doc);
  // "0" sorts before "G" within each row; "G" is int64 because its descriptor has T 2.
  EXPECT_EQ(describeRows(*doc), "0=i7,G=l500 | 0=i9,G=l530");
}

TEST(CompactBson, ValuesByTypeCode) {
  constexpr double kNaN = std::numeric_limits<double>::quiet_NaN();
  // name labels the trace; rows is the expected describeRows string, where "" means an expansion
  // with no rows.
  struct Case {
    const char* name;
    // From the case names, the positions after the name are type, P, D values, DS override, at, IS
    // item counts and S strings.
    std::vector<CompactColumn> columns;
    std::string rows;
  };
  // Worked numbers: -250 x 0.01 = -2.5 truncates to -2; 3 x 1.5 = 4.5 gives 4; 3 x 2^20 + 5 =
  // 3145733 prints as 3.14573e+06. Type 5 splits D {10,20,30} by counts {2,0,1}. Type 6 gives 4
  // and 7 from 4.5 and 7.5. With several IS columns the last one's three counts fix three rows,
  // even though a and c are longer.
  const Case kCases[] = {
      {"1: int32 of D x P toward zero", {{"v", 1, 0.01, Values{-250, 250}}}, "v=i-2 | v=i2"},
      {"2: int64 of D x P", {{"v", 2, 1.5, Values{3}}}, "v=l4"},
      {"3 with at: D x 2^20 + at, P unused",
       {{"v", 3, 7.0, Values{3}, std::nullopt, Values{5}}},
       "v=d3.14573e+06"},
      {"3 without at: D x P", {{"v", 3, 0.5, Values{3, -1}}}, "v=d1.5 | v=d-0.5"},
      {"missing P scales to 0", {{"v", 2, std::nullopt, Values{3}}}, "v=l0"},
      {"int32 saturates", {{"v", 1, 1e300, Values{2, -2}}}, "v=i2147483647 | v=i-2147483648"},
      {"NaN scale gives 0", {{"v", 2, kNaN, Values{9}}}, "v=l0"},
      {"4: strings",
       {{"n", 2, 1.0, Values{1, 2}}, {"s", 4, {}, {}, {}, {}, {}, Strings{"a", "b"}}},
       "n=l1,s='a' | n=l2,s='b'"},
      {"5 ignores P; cursor per column",
       {{"v", 5, 100.0, Values{10, 20, 30}, std::nullopt, std::nullopt, Values{2, 0, 1}}},
       "v=[i10 i20] | v=[] | v=[i30]"},
      {"6 and 7 scale each item",
       {{"l", 6, 1.5, Values{3, 5}, {}, {}, Values{1, 1}},
        {"d", 7, 0.5, Values{1, 2, 3}, {}, {}, Values{2, 1}}},
       "d=[d0.5 d1],l=[l4] | d=[d1.5],l=[l7]"},
      {"8: string arrays",
       {{"s", 8, {}, {}, {}, {}, Values{1, 2}, Strings{"x", "y", "z"}}},
       "s=['x'] | s=['y' 'z']"},
      {"unknown type adds nothing", {{"n", 2, 1.0, Values{1}}, {"u", 9, 1.0, Values{5}}}, "n=l1"},
      {"later column of one name wins",
       {{"v", 2, 1.0, Values{1, 2}}, {"v", 1, 10.0, Values{3, 4}}},
       "v=i30 | v=i40"},
      {"only strings without IS: no rows", {{"s", 4, {}, {}, {}, {}, {}, Strings{"a"}}}, ""},
      {"last IS sets the rows",
       {{"a", 2, 1.0, Values{1, 2, 3, 4, 5}},
        {"b", 8, {}, {}, {}, {}, Values{0, 0, 0}, Strings{}},
        {"c", 2, 1.0, Values{1, 2, 3, 4, 5, 6, 7}}},
       "a=l1,b=[],c=l1 | a=l2,b=[],c=l2 | a=l3,b=[],c=l3"},
      {"block beyond DS: DS values taken", {{"v", 2, 1.0, Values{1, 2, 3}, 2}}, "v=l1 | v=l2"},
      // Rows past every column would hold nothing: the count is cut to the longest column.
      {"block short of DS, alone: its values", {{"v", 2, 1.0, Values{1, 2}, 3}}, "v=l1 | v=l2"},
      {"block short of DS: zeros up to a longer column",
       {{"v", 2, 1.0, Values{1, 2}, 3}, {"w", 2, 1.0, Values{4, 5, 6}}},
       "v=l1,w=l4 | v=l2,w=l5 | v=l0,w=l6"},
      {"rows beyond a value column read 0",
       {{"v", 2, 1.0, Values{7}}, {"s", 8, {}, {}, {}, {}, Values{0, 0}, Strings{}}},
       "s=[],v=l7 | s=[],v=l0"},
  };
  // SCOPED_TRACE names the failing case, and EXPECT_EQ lets the loop go on through the remaining
  // cases.
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    EXPECT_EQ(expand(c.columns), c.rows);
  }
}

// All three forms come back non-null, unlike the refusals below: only an already-expanded payload
// returns the payload itself, while the other two return the whole reply.
TEST(CompactBson, PassThroughForms) {
  // Already rows: the payload itself comes back.
  bson::BSONObjBuilder rows;
  {
    bson::BSONArrayBuilder c(rows.subarrayStart("C"));
    bson::BSONObjBuilder row(c.subobjStart());
    row.append("G", 5LL);
  }
  const bson::BSONObj payload = rows.obj();
  auto doc = quoter::expandPackedBson(quotePayloadReply(payload));
  ASSERT_TRUE(doc);
  // binaryEqual compares the exact bytes, so the result must not be re-encoded or reordered.
  EXPECT_TRUE(doc->binaryEqual(payload));

  // An empty "D": the reply, not the payload.
  const bson::BSONObj emptyD = quotePayloadReply(compactPayload({}));
  doc = quoter::expandPackedBson(emptyD);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->binaryEqual(emptyD));

  // A payload that cannot be unpacked: the reply.
  const bson::BSONObj broken =
      testsupport::quotePayloadRawReply("not lzma", testsupport::kCodecLzma);
  // A payload that fails to unpack is passed through rather than refused, while a malformed
  // descriptor inside an unpacked payload is refused.
  doc = quoter::expandPackedBson(broken);
  ASSERT_TRUE(doc);
  EXPECT_TRUE(doc->binaryEqual(broken));
}

// Wraps one descriptor in {"D": [ ... ]}. The braces end `one` and then `d` before b.obj(), so the
// sub-object and the array are closed first.
bson::BSONObj withDescriptor(const std::function<void(bson::BSONObjBuilder&)>& fill) {
  bson::BSONObjBuilder b;
  {
    bson::BSONArrayBuilder d(b.subarrayStart("D"));
    bson::BSONObjBuilder one(d.subobjStart());
    fill(one);
  }
  return b.obj();
}

TEST(CompactBson, RefusesMalformedPayloads) {
  // bin appends the first `length` bytes of this valid two-value block, so a case can cut it short
  // or pair it with a bad DS.
  const std::vector<uint8_t> block = testsupport::compactDeltaBlock({1, 2});
  const auto bin = [&](bson::BSONObjBuilder& b, const char* key, std::size_t length) {
    b.appendBinData(key, static_cast<int>(length), 0, block.data());
  };
  struct Case {
    const char* name;
    bson::BSONObj payload;
  };
  bson::BSONObjBuilder notArray;
  notArray.append("D", "x");
  bson::BSONObjBuilder scalarDescriptor;
  {
    bson::BSONArrayBuilder d(scalarDescriptor.subarrayStart("D"));
    d.append(int32_t{1});
  }
  // Every payload here must make expandPackedBson return nothing. Each case breaks one rule, such
  // as a wrong field type, a missing block, an impossible count, or too few strings or item counts
  // for the rows.
  const Case kCases[] = {
      {"D not an array", notArray.obj()},
      {"descriptor not an object", scalarDescriptor.obj()},
      {"M not a string", withDescriptor([&](auto& b) {
         b.append("M", int32_t{1}).append("T", int32_t{2}).append("DS", int32_t{2});
         bin(b, "D", block.size());
       })},
      {"D not binary", withDescriptor([](auto& b) {
         b.append("M", "v").append("T", int32_t{2}).append("DS", int32_t{2}).append("D", 5);
       })},
      {"D absent for a value type",
       withDescriptor([](auto& b) { b.append("M", "v").append("T", int32_t{2}); })},
      {"at not binary", withDescriptor([&](auto& b) {
         b.append("M", "v").append("T", int32_t{3}).append("DS", int32_t{2}).append("at", 1.0);
         bin(b, "D", block.size());
       })},
      {"I not binary", withDescriptor([](auto& b) {
         b.append("M", "v").append("T", int32_t{8}).append("IS", int32_t{1}).append("I", "x");
       })},
      {"block shorter than its header", withDescriptor([&](auto& b) {
         b.append("M", "v").append("T", int32_t{2}).append("DS", int32_t{2});
         // Nineteen bytes is short of the block header, so the block is refused before any value
         // is read.
         bin(b, "D", 19);
       })},
      {"negative DS", withDescriptor([&](auto& b) {
         b.append("M", "v").append("T", int32_t{2}).append("DS", int32_t{-1});
         bin(b, "D", block.size());
       })},
      {"DS beyond the payload", withDescriptor([&](auto& b) {
         // DS of 2^30 rows is far more than the few block bytes can hold, so it is refused instead
         // of being sized from the count.
         b.append("M", "v").append("T", int32_t{2}).append("DS", int32_t{1} << 30);
         bin(b, "D", block.size());
       })},
      {"IS beyond the payload", withDescriptor([&](auto& b) {
         b.append("M", "v").append("T", int32_t{8}).append("IS", int32_t{1} << 30);
         bin(b, "I", block.size());
       })},
      {"S not an array", withDescriptor([](auto& b) {
         b.append("M", "v").append("T", int32_t{4}).append("S", "x");
       })},
      {"fewer strings than rows",
       compactPayload({{"n", 2, 1.0, Values{1, 2}}, {"s", 4, {}, {}, {}, {}, {}, Strings{"a"}}})},
      {"item counts past D", compactPayload({{"v", 5, 1.0, Values{1, 2}, {}, {}, Values{1, 2}}})},
      {"item counts past S",
       compactPayload({{"s", 8, {}, {}, {}, {}, Values{2, 1}, Strings{"a", "b"}}})},
      {"negative item count", compactPayload({{"v", 5, 1.0, Values{1, 2}, {}, {}, Values{-1, 2}}})},
      {"fewer item counts than rows",
       compactPayload({{"v", 5, 1.0, Values{1, 2}, {}, {}, Values{1}},
                       {"n", 8, {}, {}, {}, {}, Values{0, 0}, Strings{}}})},
      {"array type without item counts", compactPayload({{"v", 5, 1.0, Values{1, 2}}})},
  };
  for (const auto& c : kCases) {
    SCOPED_TRACE(c.name);
    // Wrapped with quotePayloadReply, unlike PassThroughForms, so the refusal comes from the
    // descriptors rather than from unpacking.
    EXPECT_FALSE(quoter::expandPackedBson(quotePayloadReply(c.payload)));
  }
}

// Only a non-string item makes this payload bad, because S is otherwise a proper array.
TEST(CompactBson, RefusesStringArrayWithANumber) {
  bson::BSONObj payload = withDescriptor([](auto& b) {
    b.append("M", "v").append("T", int32_t{4});
    bson::BSONArrayBuilder s(b.subarrayStart("S"));
    s.append("a").append(int32_t{1});
  });
  EXPECT_FALSE(quoter::expandPackedBson(quotePayloadReply(payload)));
}

// Each input breaks the BSON document framing in a different way.
TEST(CompactBson, RefusesBytesThatAreNotOneDocument) {
  // The first string stops at its first NUL and holds one byte, too short for a length prefix. The
  // second declares 48 bytes but holds 5. The third declares its own 5 bytes but does not end in
  // the zero terminator.
  for (const std::string& bytes :
       {std::string("\x05\x00\x00"), std::string("\x30\x00\x00\x00\x00", 5),
        std::string("\x05\x00\x00\x00\x01", 5)}) {
    EXPECT_FALSE(quoter::expandPackedBson(testsupport::quotePayloadRawReply(bytes)));
  }
}

}  // namespace
