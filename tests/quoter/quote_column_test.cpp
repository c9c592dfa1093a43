/*
 * Checks at compile time which block kinds a Column of each integer width may decode, and at run
 * time that each kind decodes a block built in its matching form. DecodesKind turns an ill-formed
 * decode<K> call into a false value so the static_asserts can pin both allowed and refused
 * pairings. The helper decoded builds a one-column document, decodes it with the needed count,
 * compares the block's announced count with the values built, then reads one entry past needed to
 * see the zero there.
 */
#include "quoter/quote_column.h"

#include <gtest/gtest.h>

#include <cstddef>
#include <cstdint>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "tests/support/quote_payload_builder.h"

namespace {

using quoter::columns::BlockKind;
using quoter::columns::Column;
using testsupport::BlockForm;

// True exactly when c.template decode<K>(e, 1) is well-formed for Column type C, so a refused
// pairing reads as false rather than stopping the build.
template <typename C, BlockKind K>
concept DecodesKind = requires(C c, const bson::BSONElement& e) {
  c.template decode<K>(e, std::size_t{1});
};

// A 32-bit column read through the wide header would count with one layout and decode with
// another; the pairing does not compile.
static_assert(DecodesKind<Column<int32_t>, BlockKind::kNarrow32>);
static_assert(!DecodesKind<Column<int32_t>, BlockKind::kNarrow64>);
static_assert(!DecodesKind<Column<int32_t>, BlockKind::kWide64>);
static_assert(DecodesKind<Column<int64_t>, BlockKind::kNarrow64>);
static_assert(DecodesKind<Column<int64_t>, BlockKind::kWide64>);
static_assert(!DecodesKind<Column<int64_t>, BlockKind::kNarrow32>);

template <BlockKind K>
std::vector<int64_t> decoded(BlockForm form, const std::vector<int64_t>& values,
                             std::size_t needed) {
  bson::BSONObjBuilder b;
  testsupport::appendQuoteColumn(b, "c", values, form);
  const bson::BSONObj doc = b.obj();
  Column<quoter::columns::BlockValue<K>> column;
  EXPECT_TRUE(column.template decode<K>(doc.getField("c"), needed));
  // The announced count comes from the block itself, so it stays at the number of values built
  // even when needed is smaller, as in the last case below.
  EXPECT_EQ(quoter::columns::blockValueCount<K>(doc.getField("c")),
            static_cast<std::ptrdiff_t>(values.size()));
  std::vector<int64_t> out;
  // Reads needed + 1 entries so the result ends with the entry past the stored ones; with needed 3
  // the fourth read gives 0.
  for (std::size_t i = 0; i < needed + 1; ++i) out.push_back(column[i]);
  return out;
}

TEST(QuoteColumn, EachKindDecodesItsOwnBlocksAndReadsZeroPastThem) {
  // 1700000000 still fits in int32, so the narrow 32-bit form reads it back unchanged like the
  // 64-bit forms.
  const std::vector<int64_t> values = {-7, 1700000000, 3};
  const std::vector<int64_t> expected = {-7, 1700000000, 3, 0};
  EXPECT_EQ(decoded<BlockKind::kNarrow32>(BlockForm::kNarrow32, values, 3), expected);
  EXPECT_EQ(decoded<BlockKind::kNarrow64>(BlockForm::kNarrow64, values, 3), expected);
  EXPECT_EQ(decoded<BlockKind::kWide64>(BlockForm::kWide64, values, 3), expected);
  // Only the needed entries are stored, whatever the block announces.
  EXPECT_EQ(decoded<BlockKind::kNarrow64>(BlockForm::kNarrow64, values, 1),
            (std::vector<int64_t>{-7, 0}));
}

}  // namespace
