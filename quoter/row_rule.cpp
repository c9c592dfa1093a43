/*
 * Decides how many rows to build from a payload's declared count: it refuses counts outside
 * 0..kMaxRows and cuts the others to the longest column present, logging a warning in either case.
 */
#include "quoter/row_rule.h"

#include <algorithm>

#include "utils/gklog.h"

namespace quoter::columns {

std::optional<std::size_t> payloadRows(int64_t declared, int64_t held, std::string_view what) {
  if (declared < 0 || declared > kMaxRows) {
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::payloadRows",
             "%1% of %2% is outside 0 to %3%: payload refused", what, declared, kMaxRows);
    return std::nullopt;
  }
  // A negative held counts as zero. For example, declared 500 with held 300 gives 300 rows and a
  // warning, while held kMaxRows leaves the declared count unchanged.
  const int64_t rows = std::min(declared, std::max<int64_t>(held, 0));
  if (rows < declared) {
    GKLOG_AT(utils::kLogWarn, nullptr, "quoter::payloadRows",
             "%1% of %2% exceeds every column present: %3% rows kept", what, declared, rows);
  }
  return static_cast<std::size_t>(rows);
}

}  // namespace quoter::columns
