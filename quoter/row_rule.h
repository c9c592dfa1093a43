#pragma once

// How many rows a payload may carry: the one rule of every column decoder and of the compact
// expansion. A count is only the payload's claim; zlib makes a huge unpacked payload nearly
// free, so neither it nor the reply's size can bound the records, only the columns can.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string_view>

namespace quoter::columns {

// Most rows (and most values of one list column) a payload may declare: as many values as one
// block can hold (a 20-bit count).
inline constexpr int64_t kMaxRows = (int64_t{1} << 20) - 1;

// The rows to build for a payload that declares `declared` rows ("SIZE", "L", "IS" or "DS",
// named by `what` in the log) when the longest column present holds `held` rows. None for a
// declared count outside 0..kMaxRows: the payload is refused. A count beyond every column
// present is cut to the longest one, since the rows past it would carry nothing but zeros.
// Before the columns are read, pass kMaxRows as `held` to check the count alone.
std::optional<std::size_t> payloadRows(int64_t declared, int64_t held, std::string_view what);

// Rows a column of `values` values holds at `width` values per row; a partial row counts.
constexpr int64_t rowsOfValues(int64_t values, int64_t width) {
  return width <= 1 ? values : (values + width - 1) / width;
}

}  // namespace quoter::columns
