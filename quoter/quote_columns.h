#pragma once

// The machinery shared by the column decoders of the quote-data payloads: the unpacked payload
// document, columns decoded from its p4delta blocks, and the checks on the row counts that the
// payload declares. Everything here treats the payload as hostile.

#include <cstddef>
#include <cstdint>
#include <span>
#include <string_view>
#include <type_traits>
#include <vector>

#include "bson/bsonelement.h"
#include "bson/bsonobj.h"

namespace quoter::columns {

// Most values one narrow or wide block can hold (a 20-bit count).
inline constexpr int64_t kMaxBlockValues = (int64_t{1} << 20) - 1;

enum class BlockKind { kNarrow32, kNarrow64, kWide64 };

// A reply's payload, unpacked once and read in place.
class Payload {
 public:
  Payload() = default;
  Payload(const Payload&) = delete;  // doc_ points into bytes_
  Payload& operator=(const Payload&) = delete;

  // Through readPackedPayload ("Z", else "B" with codec "T").
  bool unpack(const bson::BSONObj& reply);
  // "B" straight through the zlib payload form, without "T" or "Z".
  bool unpackZlib(const bson::BSONObj& reply);

  const bson::BSONObj& doc() const { return doc_; }

  // Whether a declared row count (or list length) can be carried by a column of this payload:
  // a block holds at most kMaxBlockValues values, each with at least one flag bit inside the
  // payload. Larger counts are refused (and logged) rather than allocated.
  bool holds(int64_t values, std::string_view what) const;

 private:
  // False unless the bytes start with one whole, valid document.
  bool parse(bool unpacked);

  std::vector<char> bytes_;
  bson::BSONObj doc_;  // a view of bytes_
};

// One column decoded from a block. Only the values the block holds are stored; entries past
// them read as 0, as the column format defines for a short block.
template <typename T>
class Column {
 public:
  // Decodes element e into the first `needed` entries: EOO leaves the column all zeros. False
  // when e is present but not binary, or its block is malformed.
  bool decode(const bson::BSONElement& e, std::size_t needed, BlockKind kind);

  T operator[](std::size_t i) const { return i < values_.size() ? values_[i] : T{0}; }
  std::span<const T> stored() const { return values_; }

 private:
  std::vector<T> values_;
};

extern template class Column<int32_t>;
extern template class Column<int64_t>;

// The row count of a counted payload: "SIZE" as int32, `start` when absent.
int32_t countedRows(const bson::BSONObj& payload, int32_t start);

// How a counted decoder reads its row count: `start` rows when "SIZE" is absent; fewer rows
// than `lowerBound` make the decoder return `belowBound` without decoding.
struct RowCountRule {
  int32_t start;
  int32_t lowerBound;
  bool belowBound;
};

// The payload of a counted decoder ("B" present and unpacked) and its checked row count, with
// every column read as blocks of one kind. rows() is valid when ready(); otherwise result()
// is what the decoder returns.
class CountedPayload {
 public:
  CountedPayload(const bson::BSONObj& reply, BlockKind kind, RowCountRule rule);

  bool ready() const { return ready_; }
  bool result() const { return result_; }
  std::size_t rows() const { return rows_; }
  const Payload& payload() const { return payload_; }

  // Decodes the named column for `needed` entries.
  template <typename T>
  bool decode(std::string_view key, std::size_t needed, Column<T>& c) const {
    return c.decode(payload_.doc().getField(key), needed, kind_);
  }

 private:
  Payload payload_;
  BlockKind kind_;
  std::size_t rows_ = 0;
  bool ready_ = false;
  bool result_ = false;
};

// Wrapping int64 arithmetic: payload values are arbitrary, overflow must not be UB.
inline int64_t wrapAdd(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) + static_cast<uint64_t>(b));
}
inline int64_t wrapMul(int64_t a, int64_t b) {
  return static_cast<int64_t>(static_cast<uint64_t>(a) * static_cast<uint64_t>(b));
}
// Column time in seconds to milliseconds.
inline int64_t secondsToMs(int64_t v) { return wrapMul(v, 1000); }
// A column value in price units.
inline double price(int64_t v, double unit) { return static_cast<double>(v) * unit; }

// Restores the output list to its length on entry unless dismissed, so an exception while
// appending (allocation) leaves no partial result.
template <typename List>
class AppendGuard {
 public:
  explicit AppendGuard(List& list) : list_(list), size_(list.size()) {}
  AppendGuard(const AppendGuard&) = delete;
  AppendGuard& operator=(const AppendGuard&) = delete;
  ~AppendGuard() {
    if (!done_) list_.resize(size_);
  }
  void dismiss() { done_ = true; }

 private:
  List& list_;
  std::size_t size_;
  bool done_ = false;
};

}  // namespace quoter::columns
