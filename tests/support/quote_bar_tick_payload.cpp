/*
 * Turns bar and tick rows into numbered-column quote payloads for quotePayload, with the row count
 * under "L". Prices become whole steps of the unit through steps. Bar open, high, close and
 * preClose travel as distances above the low. Tick book prices travel as a ladder of steps, each
 * level measured from the one before it.
 */
#include "tests/support/quote_bar_tick_payload.h"

#include <cmath>
#include <cstddef>
#include <string>

#include "tests/support/quote_payload_builder.h"

namespace testsupport {

namespace {

int64_t steps(double value, double unit) { return std::llround(value / unit); }

template <typename Row, typename F>
std::vector<int64_t> column(const std::vector<Row>& rows, F f) {
  std::vector<int64_t> values;
  values.reserve(rows.size());
  for (const Row& row : rows) values.push_back(f(row));
  return values;
}

// Each level is a step from the level before it (the last price for level 0); an empty level
// (no price, no volume) is step 0.
int64_t ladderStep(double from, double price, int64_t volume, double unit, bool bid) {
  // Only a price of 0 together with a volume of 0 counts as empty; a zero price that has some
  // volume still yields a step.
  if (price == 0 && volume == 0) return 0;
  // Bids are measured downward and asks upward, so an ordered book gives steps of zero or more.
  // For example, last 10.00, bid 9.99 and unit 0.01 give 1.
  return bid ? steps(from - price, unit) : steps(price - from, unit);
}

}  // namespace

bson::BSONObj barPayload(const std::vector<BarRow>& rows, double unit) {
  std::vector<int64_t> ohlc;
  // Column 3 interleaves three steps per row: open, high and close, each measured above the low.
  ohlc.reserve(rows.size() * 3);
  for (const BarRow& r : rows) {
    ohlc.push_back(steps(r.open - r.low, unit));
    ohlc.push_back(steps(r.high - r.low, unit));
    ohlc.push_back(steps(r.close - r.low, unit));
  }
  // Integer division drops the milliseconds from the time in column 0, rounding toward zero for
  // negative times.
  const std::vector<QuoteColumn> columns = {
      {"0", column(rows, [](const BarRow& r) { return r.timeMs / 1000; })},
      {"2", column(rows, [&](const BarRow& r) { return steps(r.low, unit); })},
      {"3", ohlc},
      {"4", column(rows, [](const BarRow& r) { return r.volume; })},
      {"6", column(rows, [](const BarRow& r) { return r.openInterest; })},
      {"7", column(rows, [&](const BarRow& r) { return steps(r.settlementPrice, unit); })},
      {"8", column(rows, [&](const BarRow& r) { return steps(r.amount, unit); })},
      {"9", column(rows, [&](const BarRow& r) { return steps(r.preClose - r.low, unit); })},
      {"10", column(rows, [](const BarRow& r) { return int64_t{r.suspendFlag}; })},
  };
  return quotePayload("L", static_cast<int32_t>(rows.size()), columns);
}

bson::BSONObj tickPayload(const std::vector<TickRow>& rows, double unit) {
  const auto price = [unit](double TickRow::*field) {
    return [unit, field](const TickRow& r) { return steps(r.*field, unit); };
  };
  std::vector<QuoteColumn> columns = {
      {"0", column(rows, [](const TickRow& r) { return r.timeMs / 1000; })},
      {"2", column(rows, price(&TickRow::lastPrice))},
      {"3", column(rows, [](const TickRow& r) { return r.volume; })},
      {"5", column(rows, [](const TickRow& r) { return int64_t{r.openInt}; })},
      {"6", column(rows, price(&TickRow::lastSettlementPrice))},
      {"7", column(rows, [](const TickRow& r) { return r.transactionNum; })},
      {"10", column(rows, price(&TickRow::open))},
      {"11", column(rows, price(&TickRow::high))},
      {"12", column(rows, price(&TickRow::low))},
      {"13", column(rows, price(&TickRow::settlementPrice))},
      {"14", column(rows, price(&TickRow::lastClose))},
  };
  // Keys 15 to 24 alternate by level, with odd keys for bid volumes and even keys for ask volumes.
  // So 15 and 16 are level 0, and 23 and 24 are level 4.
  for (int k = 15; k <= 24; ++k) {
    const std::size_t level = static_cast<std::size_t>((k - 15) / 2);
    const bool bid = (k % 2) == 1;
    // The lambda captures bid and level by reference, but column runs it to the end before the
    // loop moves on, so each key gets its own level.
    columns.push_back({std::to_string(k), column(rows, [&](const TickRow& r) {
                         return bid ? r.bidVol[level] : r.askVol[level];
                       })});
  }
  std::vector<int64_t> ladder;
  ladder.reserve(rows.size() * 10);
  // Column 25 holds ten steps per row: five bid levels, then five ask levels, with level 0
  // measured from the last price.
  for (const TickRow& r : rows) {
    for (std::size_t j = 0; j < 5; ++j) {
      ladder.push_back(ladderStep(j == 0 ? r.lastPrice : r.bidPrice[j - 1], r.bidPrice[j],
                                  r.bidVol[j], unit, true));
    }
    for (std::size_t j = 0; j < 5; ++j) {
      ladder.push_back(ladderStep(j == 0 ? r.lastPrice : r.askPrice[j - 1], r.askPrice[j],
                                  r.askVol[j], unit, false));
    }
  }
  columns.push_back({"25", ladder});
  // Column 26 keeps the milliseconds that column 0 drops.
  columns.push_back({"26", column(rows, [](const TickRow& r) { return r.timeMs % 1000; })});
  columns.push_back({"27", column(rows, [&](const TickRow& r) { return steps(r.amount, unit); })});
  return quotePayload("L", static_cast<int32_t>(rows.size()), columns);
}

}  // namespace testsupport
