/*
 * Expands a packed quote reply whose payload describes its data column by column into a document
 * with one row object per index, under "C". expandPackedBson unpacks the payload and hands its "D"
 * descriptor array to an Expansion. The Expansion reads each descriptor into a CP4FieldData,
 * decoding delta blocks against a shared value budget, then settles the row count and checks that
 * every column covers it. Only after that does build write the rows. readColumns must succeed
 * before build, and build runs once because array columns advance their item cursors. Any
 * malformed part logs a warning and yields std::nullopt.
 */
#include "quoter/compact_bson.h"

#include <algorithm>
#include <cmath>
#include <cstddef>
#include <cstdint>
#include <limits>
#include <span>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

#include "bson/assertion_exception.h"
#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "quoter/p4delta.h"
#include "quoter/quote_data_decoder.h"
#include "quoter/row_rule.h"
#include "utils/gklog.h"

namespace p4delta {

// One column of a compact payload while it is expanded.
struct CP4FieldData {
  std::string name;
  int32_t type = 0;
  // Multiplier from "P" for integer values and for doubles without low parts; int32 array items
  // ignore it.
  double scale = 0;
  std::vector<int32_t> values;  // from "D"; entries past them read as 0
  bool hasLowParts = false;
  // The low 20 bits of each double when hasLowParts is set, combined with values without scaling.
  std::vector<int32_t> lowParts;  // from "at"
  // Row strings for kString columns, items for kStringArray columns.
  std::vector<std::string> strings;
  std::vector<int32_t> itemCounts;  // from "I"
  // Index of the next item of an array column; appendCell advances it row by row.
  int64_t itemCursor = 0;
};

}  // namespace p4delta

namespace quoter {
namespace {

using p4delta::CP4FieldData;

// Type codes from "T"; any other code decodes no values and appends nothing to a row.
constexpr int32_t kInt32 = 1, kInt64 = 2, kDouble = 3, kString = 4, kInt32Array = 5,
                  kInt64Array = 6, kDoubleArray = 7, kStringArray = 8;

bool isValueType(int32_t t) {
  // The types that decode "D": the three scalars and the numeric arrays. Strings and string arrays
  // read "S" instead.
  return (t >= kInt32 && t <= kDouble) || (t >= kInt32Array && t <= kDoubleArray);
}
bool isArrayType(int32_t t) { return t >= kInt32Array && t <= kStringArray; }

template <typename Int>
Int truncateScaled(double d) {
  // kLimit is 2^31 for int32. At or above it saturates to max, below -2^31 to min, NaN becomes 0,
  // and the rest truncate toward zero; e.g. 3e9 gives 2147483647 and -7.9 gives -7.
  constexpr double kLimit = -static_cast<double>(std::numeric_limits<Int>::min());
  if (std::isnan(d)) return 0;
  if (d >= kLimit) return std::numeric_limits<Int>::max();
  if (d < -kLimit) return std::numeric_limits<Int>::min();
  return static_cast<Int>(d);
}

// Past the end of v reads as 0, so a value column shorter than the row count pads with zeros.
int32_t at(const std::vector<int32_t>& v, int64_t i) {
  return i < static_cast<int64_t>(v.size()) ? v[static_cast<std::size_t>(i)] : 0;
}

class Expansion {
 public:
  // Eight values per payload byte, so announced counts cannot decode far more values than the
  // payload's size.
  explicit Expansion(const bson::BSONObj& payload) : budget_(int64_t{payload.objsize()} * 8) {}

  // Reads every descriptor; false for the first one that is malformed.
  bool readColumns(const bson::BSONElement& descriptors);
  // The rows; once only, as it advances the item cursors.
  bson::BSONObj build();

 private:
  bool fail(std::string_view what) const {
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::expandPackedBson", "%1%", what);
    return false;
  }
  // A declared count within the row rule.
  static bool countable(int64_t n, std::string_view what) {
    return columns::payloadRows(n, columns::kMaxRows, what).has_value();
  }
  // The rows the columns read hold: values, item counts or strings, whichever a type uses.
  int64_t rowsHeld() const;
  // Decodes the delta block of e into at most n values; spends them from the budget.
  bool decodeBlock(const bson::BSONElement& e, int32_t n, std::vector<int32_t>& out);
  bool readColumn(const bson::BSONObj& d);
  // Item counts and strings cover rowCount_ rows without running past their values.
  bool checkColumn(const CP4FieldData& c) const;
  static void appendCell(bson::BSONObjBuilder& row, CP4FieldData& c, int64_t i);

  int64_t budget_;                     // values all blocks together may still store
  std::vector<CP4FieldData> columns_;  // first-seen order; a repeated name replaces in place
  int64_t rowCount_ = 0;
  // Once any column has item counts, later value columns no longer set the row count.
  bool itemCountsSeen_ = false;
};

bool Expansion::decodeBlock(const bson::BSONElement& e, int32_t n, std::vector<int32_t>& out) {
  if (e.type() != bson::BinData) return fail(std::string(e.fieldNameView()) + " is not binary");
  int length = 0;
  const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
  const uint8_t* end = block + length;
  p4delta::DeltaHeader header{};
  if (!p4delta::readDeltaHeader(block, end, &header)) return fail("delta block below its header");
  // Never more than the descriptor's count, even when the header announces more. out is sized to
  // that and zero-filled before decoding.
  const int64_t stored = std::min<int64_t>(n, header.count);
  if (stored > budget_) return fail("blocks announce more values than the payload holds");
  budget_ -= stored;
  out.assign(static_cast<std::size_t>(stored), 0);
  if (p4delta::p4DecodeDeltaBlock(block, end, out) == p4delta::kMalformed)
    return fail("malformed delta block");
  return true;
}

bool Expansion::readColumn(const bson::BSONObj& d) {
  const bson::BSONElement m = d.getField("M");
  if (m.type() != bson::String) return fail("descriptor without a string \"M\"");
  CP4FieldData c;
  c.name = m.String();
  c.type = d.getField("T").numberInt();
  c.scale = d.getField("P").numberDouble();
  if (const bson::BSONElement is = d.getField("IS"); !is.eoo()) {
    const int32_t n = is.numberInt();
    if (!countable(n, "\"IS\"")) return false;
    if (!decodeBlock(d.getField("I"), n, c.itemCounts)) return false;
    itemCountsSeen_ = true;
    // The last column with "IS" sets the row count.
    rowCount_ = n;
  }
  // Their rows are the item counts: without them the column cannot say what a row holds.
  if (isArrayType(c.type) && c.itemCounts.empty() && d.getField("IS").eoo())
    return fail("column " + c.name + ": array type without \"IS\"");
  const int32_t ds = d.getField("DS").numberInt();
  if (const bson::BSONElement lows = d.getField("at"); !lows.eoo()) {
    if (!countable(ds, "\"DS\"")) return false;
    if (!decodeBlock(lows, ds, c.lowParts)) return false;
    c.hasLowParts = true;
  }
  if (isValueType(c.type)) {
    if (!countable(ds, "\"DS\"")) return false;
    if (!decodeBlock(d.getField("D"), ds, c.values)) return false;
    // Until some column has item counts, each value column's "DS" replaces the row count; e.g.
    // "DS" 5 followed by "IS" 3 leaves 3.
    if (!itemCountsSeen_) rowCount_ = ds;
  } else if (c.type == kString || c.type == kStringArray) {
    const bson::BSONElement s = d.getField("S");
    if (!s.isABSONObj()) return fail("\"S\" is not an array");
    for (const bson::BSONElement& text : s.embeddedObject()) {
      if (text.type() != bson::String) return fail("\"S\" holds a non-string");
      c.strings.push_back(text.String());
    }
  }
  for (CP4FieldData& existing : columns_) {
    if (existing.name == c.name) {
      existing = std::move(c);
      return true;
    }
  }
  columns_.push_back(std::move(c));
  return true;
}

bool Expansion::readColumns(const bson::BSONElement& descriptors) {
  for (const bson::BSONElement& d : descriptors.embeddedObject()) {
    if (!d.isABSONObj()) return fail("a descriptor is not an object");
    if (!readColumn(d.embeddedObject())) return false;
  }
  // Already within the rule, so only the cut to what the columns hold applies.
  rowCount_ = static_cast<int64_t>(*columns::payloadRows(rowCount_, rowsHeld(), "rows"));
  for (const CP4FieldData& c : columns_)
    if (!checkColumn(c)) return false;
  return true;
}

int64_t Expansion::rowsHeld() const {
  int64_t held = 0;
  for (const CP4FieldData& c : columns_) {
    std::size_t rows = 0;
    if (isArrayType(c.type)) {
      rows = c.itemCounts.size();
    } else if (c.type == kString) {
      rows = c.strings.size();
    } else if (isValueType(c.type)) {
      // A double with low parts holds as many rows as its longer block.
      rows = std::max(c.values.size(), c.lowParts.size());
    }
    held = std::max(held, static_cast<int64_t>(rows));
  }
  return held;
}

bool Expansion::checkColumn(const CP4FieldData& c) const {
  if (c.type == kString && rowCount_ > static_cast<int64_t>(c.strings.size()))
    return fail("column " + c.name + ": fewer strings than rows");
  if (!isArrayType(c.type)) return true;
  if (rowCount_ > static_cast<int64_t>(c.itemCounts.size()))
    return fail("column " + c.name + ": fewer item counts than rows");
  // String arrays draw their items from strings, numeric arrays from values.
  const int64_t items = c.type == kStringArray ? static_cast<int64_t>(c.strings.size())
                                               : static_cast<int64_t>(c.values.size());
  // Values past those stored read as 0 up to "DS"; but never more items than were stored.
  int64_t total = 0;
  for (int64_t i = 0; i < rowCount_; ++i) {
    const int32_t n = c.itemCounts[static_cast<std::size_t>(i)];
    if (n < 0) return fail("column " + c.name + ": negative item count");
    total += n;
    // The running total bounds appendCell's direct indexing; e.g. counts 2 and 3 against 4 values
    // fail at the second row.
    if (total > items) return fail("column " + c.name + ": item counts run past the values");
  }
  return true;
}

void Expansion::appendCell(bson::BSONObjBuilder& row, CP4FieldData& c, int64_t i) {
  const std::string_view name = c.name;
  switch (c.type) {
    case kInt32:
      row.append(name, truncateScaled<int32_t>(at(c.values, i) * c.scale));
      return;
    case kInt64:
      row.append(name, truncateScaled<int64_t>(at(c.values, i) * c.scale));
      return;
    case kDouble:
      if (c.hasLowParts) {
        // High part times 2^20 plus the low part, no scale: high 3 and low 5 give 3145733.
        const int64_t v = int64_t{at(c.values, i)} * (int64_t{1} << 20) + at(c.lowParts, i);
        row.append(name, static_cast<double>(v));
      } else {
        row.append(name, at(c.values, i) * c.scale);
      }
      return;
    case kString:
      // checkColumn has ensured that strings hold at least rowCount_ entries.
      row.append(name, std::string_view(c.strings[static_cast<std::size_t>(i)]));
      return;
    case kInt32Array:
    case kInt64Array:
    case kDoubleArray:
    case kStringArray: {
      bson::BSONArrayBuilder items(row.subarrayStart(name));
      const int64_t n = c.itemCounts[static_cast<std::size_t>(i)];
      for (int64_t k = c.itemCursor; k < c.itemCursor + n; ++k) {
        const auto j = static_cast<std::size_t>(k);
        if (c.type == kInt32Array) {
          // Int32 array items go out unscaled; int64 and double arrays apply the scale.
          items.append(c.values[j]);
        } else if (c.type == kInt64Array) {
          items.append(static_cast<long long>(truncateScaled<int64_t>(c.values[j] * c.scale)));
        } else if (c.type == kDoubleArray) {
          items.append(c.values[j] * c.scale);
        } else {
          items.append(std::string_view(c.strings[j]));
        }
      }
      // The next row's items start right after this row's.
      c.itemCursor += n;
      return;
    }
    default:
      return;
  }
}

bson::BSONObj Expansion::build() {
  bson::BSONObjBuilder b(512);
  {
    bson::BSONArrayBuilder rows(b.subarrayStart("C"));
    for (int64_t i = 0; i < rowCount_; ++i) {
      bson::BSONObjBuilder row(rows.subobjStart());
      for (CP4FieldData& c : columns_) appendCell(row, c, i);
    }
  }
  return b.obj();
}

}  // namespace

std::optional<bson::BSONObj> expandPackedBson(const bson::BSONObj& reply) {
  std::vector<char> bytes;
  // When readPackedPayload yields false, the reply passes through unchanged.
  if (!readPackedPayload(reply, bytes)) return reply;
  try {
    const bson::BSONObj payload = bson::BSONObj::viewOf(bytes.data(), bytes.size());
    const bson::BSONElement descriptors = payload.getField("D");
    // payload only views the local bytes, so it must be owned before they go out of scope.
    if (descriptors.eoo()) return payload.getOwned();
    if (descriptors.type() != bson::Array) {
      GKLOG_AT(utils::kLogWarn, nullptr, "quoter::expandPackedBson", "\"D\" is not an array");
      return std::nullopt;
    }
    // An empty descriptor array returns the original reply, not the payload.
    if (descriptors.embeddedObject().isEmpty()) return reply;
    Expansion expansion(payload);
    // Columns are all read and checked before any row is written.
    if (!expansion.readColumns(descriptors)) return std::nullopt;
    return expansion.build();
  } catch (const bson::AssertionException& e) {
    // A payload that is not one document, or rows beyond the largest document.
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::expandPackedBson", "%1%", e.what());
    return std::nullopt;
  }
}

}  // namespace quoter
