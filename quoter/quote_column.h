#pragma once

#include <algorithm>
#include <concepts>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <type_traits>
#include <vector>

#include "bson/bsonelement.h"

namespace quoter::columns {

// The block layouts a column may arrive in, each with the one value width it decodes to.
enum class BlockKind { kNarrow32, kNarrow64, kWide64 };

template <BlockKind K>
using BlockValue = std::conditional_t<K == BlockKind::kNarrow32, int32_t, int64_t>;

// The value count that the block in e announces: 0 for EOO, -1 when e is not binary or its
// block is shorter than its header (and, for a narrow block, its trailer).
template <BlockKind K>
std::ptrdiff_t blockValueCount(const bson::BSONElement& e);

// One column decoded from a block. Only the values the block holds are stored; entries past
// them read as 0, as the column format defines for a short block.
template <typename T>
class Column {
 public:
  // Decodes e, a block of kind K, into the first `needed` entries: EOO leaves the column all
  // zeros. False when e is present but not binary, or its block is malformed. A kind whose
  // values are not T does not compile: the headers differ in size.
  template <BlockKind K>
  requires std::same_as<T, BlockValue<K>>
  bool decode(const bson::BSONElement& e, std::size_t needed);

  T operator[](std::size_t i) const { return i < size_ ? values_[i] : T{0}; }
  std::span<const T> stored() const { return {values_.get(), size_}; }

 private:
  // Not zeroed first: the block decoder writes every entry it is given.
  std::unique_ptr<T[]> values_;
  std::size_t size_ = 0;
};

// The entries of a decoded column from `first` on, as a run of rows sees them: entries past
// the stored values read as 0.
template <typename T>
class ColumnSlice {
 public:
  ColumnSlice(std::span<const T> values, std::size_t first)
      : values_(first < values.size() ? values.subspan(first) : std::span<const T>{}) {}

  T operator[](std::size_t i) const { return i < values_.size() ? values_[i] : T{0}; }
  std::span<const T> stored() const { return values_; }

 private:
  std::span<const T> values_;
};

// The most values any of the columns stores.
template <typename... C>
int64_t longestColumn(const C&... columns) {
  int64_t longest = 0;
  ((longest = std::max<int64_t>(longest, static_cast<int64_t>(columns.stored().size()))), ...);
  return longest;
}

}  // namespace quoter::columns
