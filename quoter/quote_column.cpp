/*
 * Decodes a p4delta block held in a binary BSON element into a typed column, with the kind fixed
 * at compile time. blockValueCount and decode both read the value count from the block header
 * through countOf. decode then allocates min(needed, count) entries without zeroing them, lets the
 * kind's decoder fill them, and keeps size_ at what was written. A malformed block leaves the
 * column empty and logs a warning. The instantiations at the end are the only kind and type pairs
 * that link.
 */
#include "quoter/quote_column.h"

#include <algorithm>

#include "quoter/p4delta.h"
#include "utils/gklog.h"

namespace quoter::columns {
namespace {

// Wide blocks have a header reader of their own; kNarrow32 and kNarrow64 both fall to the narrow
// one, so they are counted alike.
template <BlockKind K>
std::ptrdiff_t countOf(const uint8_t* block, const uint8_t* end) {
  if constexpr (K == BlockKind::kWide64) {
    return p4delta::p4WideBlockCount(block, end);
  } else {
    return p4delta::p4NarrowBlockCount(block, end);
  }
}

}  // namespace

template <BlockKind K>
std::ptrdiff_t blockValueCount(const bson::BSONElement& e) {
  if (e.eoo()) return 0;
  // A present element of any other type counts as malformed, not as empty.
  if (e.type() != bson::BinData) return p4delta::kMalformed;
  int length = 0;
  const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
  return countOf<K>(block, block + length);
}

template <typename T>
template <BlockKind K>
requires std::same_as<T, BlockValue<K>>
bool Column<T>::decode(const bson::BSONElement& e, std::size_t needed) {
  // Reset first, so every return, including success on EOO, starts from an empty column that reads
  // as zeros.
  values_.reset();
  size_ = 0;
  if (e.eoo()) return true;
  bool ok = e.type() == bson::BinData;
  if (ok) {
    int length = 0;
    const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
    const uint8_t* end = block + length;
    const std::ptrdiff_t count = countOf<K>(block, end);
    ok = count != p4delta::kMalformed;
    if (ok) {
      // With needed 500 and a header count of 300, 300 entries are allocated, and rows 300 to 499
      // then read as 0 through operator[].
      const std::size_t size = std::min(needed, static_cast<std::size_t>(count));
      values_ = std::make_unique_for_overwrite<T[]>(size);
      const std::span<T> to(values_.get(), size);
      std::ptrdiff_t written;
      // Chosen at compile time: only kNarrow32 yields int32_t, and the requires clause keeps K and
      // T matched.
      if constexpr (K == BlockKind::kNarrow32) {
        written = p4delta::p4DecodeBlock32(block, end, to);
      } else if constexpr (K == BlockKind::kWide64) {
        written = p4delta::p4DecodeWideBlock64(block, end, to);
      } else {
        written = p4delta::p4DecodeBlock64(block, end, to);
      }
      ok = written != p4delta::kMalformed;
      // Entries past what was written were never set: they must not be read as values.
      if (ok) size_ = std::min(size, static_cast<std::size_t>(written));
    }
  }
  // size_ is still 0 here, because it is set only on success, so freeing values_ is enough to
  // empty the column.
  if (!ok) {
    values_.reset();
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::Column::decode", "column %1%: malformed block",
             e.fieldName());
  }
  return ok;
}

// The templates are defined only in this unit, so a blockValueCount or decode with any other
// argument has no definition to link against.
template std::ptrdiff_t blockValueCount<BlockKind::kNarrow32>(const bson::BSONElement&);
template std::ptrdiff_t blockValueCount<BlockKind::kNarrow64>(const bson::BSONElement&);
template std::ptrdiff_t blockValueCount<BlockKind::kWide64>(const bson::BSONElement&);
template bool Column<int32_t>::decode<BlockKind::kNarrow32>(const bson::BSONElement&, std::size_t);
template bool Column<int64_t>::decode<BlockKind::kNarrow64>(const bson::BSONElement&, std::size_t);
template bool Column<int64_t>::decode<BlockKind::kWide64>(const bson::BSONElement&, std::size_t);

}  // namespace quoter::columns
