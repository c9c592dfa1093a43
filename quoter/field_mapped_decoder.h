#pragma once

// Counted payloads whose value columns map one to one onto a record's fields: column "0"
// fills the first field after `time`, "1" the next, then "a" to "z" and "00" to "09". The
// conversions follow from the field types in record_fields.h, so a decoder names only its
// class, its block kind and its row-count rule.

#include <algorithm>
#include <array>
#include <cstddef>
#include <cstdint>
#include <memory>
#include <span>
#include <string_view>
#include <tuple>
#include <type_traits>
#include <utility>

#include "bson/bsonobj.h"
#include "quoter/append_guard.h"
#include "quoter/counted_payload.h"
#include "quoter/field_list.h"
#include "quoter/quote_column.h"
#include "quoter/record_block.h"
#include "quoter/wrap_arithmetic.h"

namespace quoter::columns {

inline constexpr std::array<std::string_view, 46> kValueKeys = {
    "0", "1", "2", "3", "4",  "5",  "6",  "7",  "8",  "9",  "a",  "b",  "c",  "d", "e", "f",
    "g", "h", "i", "j", "k",  "l",  "m",  "n",  "o",  "p",  "q",  "r",  "s",  "t", "u", "v",
    "w", "x", "y", "z", "00", "01", "02", "03", "04", "05", "06", "07", "08", "09"};

enum class Convert : uint8_t {
  kAsIs,        // int64 field = v
  kInt32,       // int32 field = low 32 bits of v
  kTimesUnit,   // double field = v x price unit
  kDouble,      // double field = v
  kHundredths,  // double field = v / 100
};

// How a counted decoder reads its payload.
struct CountedRules {
  BlockKind kind;
  RowCountRule count;
  bool timeInSeconds;  // "G" x 1000, else milliseconds as they stand
};

// The conversion of every field after `time`, from its type: int32 and int64 fields take the
// value, doubles are prices (times the unit) when scalePrices, plain numbers otherwise; the
// fields named in `hundredths` are divided by 100.
template <typename R, std::size_t H = 0>
constexpr auto fieldConversions(bool scalePrices, std::array<std::string_view, H> hundredths = {}) {
  constexpr auto& list = RecordFields<R>::kList;
  std::array<Convert, list.size() - 1> out{};
  for (std::size_t i = 1; i < list.size(); ++i) {
    Convert c{};
    switch (list[i].type) {
      case FieldType::kInt32:
        c = Convert::kInt32;
        break;
      case FieldType::kInt64:
        c = Convert::kAsIs;
        break;
      case FieldType::kDouble:
        c = scalePrices ? Convert::kTimesUnit : Convert::kDouble;
        break;
      default:
        throw "a column fills only int32, int64 and double fields";
    }
    for (std::string_view name : hundredths)
      if (list[i].name == name) c = Convert::kHundredths;
    out[i - 1] = c;
  }
  return out;
}

template <Convert C, typename M>
inline void assignField(M& field, int64_t v, double unit) {
  if constexpr (C == Convert::kAsIs) {
    static_assert(std::is_same_v<M, int64_t>);
    field = v;
  } else if constexpr (C == Convert::kInt32) {
    static_assert(std::is_same_v<M, int32_t>);
    field = static_cast<int32_t>(v);
  } else {
    static_assert(std::is_same_v<M, double>);
    if constexpr (C == Convert::kTimesUnit) {
      field = static_cast<double>(v) * unit;
    } else if constexpr (C == Convert::kDouble) {
      field = static_cast<double>(v);
    } else {
      field = static_cast<double>(v) / 100;
    }
  }
}

// The time column "G" and the value columns of `keys`, blocks of kind K, each decoded before
// the first record is built; as many records as the longest of them holds (the row rule).
// fill(record, time, values, row) sets the fields of one row. A refused column leaves out as
// it was.
template <typename R, BlockKind K, std::size_t N, typename Fill>
bool decodeColumnRows(const bson::BSONObj& reply, RecordList& out, RowCountRule rule,
                      std::span<const std::string_view, N> keys, Fill fill) {
  using T = BlockValue<K>;
  const CountedPayload p(reply, rule);
  if (!p.ready()) return p.result();
  const std::size_t declared = p.declared();

  Column<T> time;
  std::array<Column<T>, N> values;
  if (!p.decode<K>("G", declared, time)) return false;
  int64_t longest = longestColumn(time);
  for (std::size_t k = 0; k < N; ++k) {
    if (!p.decode<K>(keys[k], declared, values[k])) return false;
    longest = std::max(longest, longestColumn(values[k]));
  }
  const std::size_t rows = p.rowsHeld(longest);

  RecordBlock<R> records(rows);
  for (std::size_t i = 0; i < rows; ++i) fill(records[i], time[i], values, i);
  records.appendTo(out);
  return true;
}

// Every field after `time` from the value column of its place in kValueKeys.
template <typename R, auto kConversions, CountedRules kRules>
bool decodeFieldColumns(const bson::BSONObj& reply, RecordList& out, double unit) {
  using Fields = RecordFields<R>;
  using T = BlockValue<kRules.kind>;
  constexpr std::size_t kValues = Fields::kList.size() - 1;
  static_assert(kConversions.size() == kValues && kValues <= kValueKeys.size());
  const std::span<const std::string_view, kValues> keys(kValueKeys.data(), kValues);
  return decodeColumnRows<R, kRules.kind>(
      reply, out, kRules.count, keys,
      [&](R& record, T time, const std::array<Column<T>, kValues>& values, std::size_t i) {
        record.time = kRules.timeInSeconds ? secondsToMs(time) : time;
        [&]<std::size_t... I>(std::index_sequence<I...>) {
          (assignField<kConversions[I]>(record.*std::get<I + 1>(Fields::kMembers), values[I][i],
                                        unit),
           ...);
        }
        (std::make_index_sequence<kValues>{});
      });
}

}  // namespace quoter::columns
