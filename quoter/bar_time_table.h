#pragma once

// Bar end times over a market's trading sessions, in the fixed UTC+8 zone of trading days.
// BarTimeTable walks the trading calendar bar by bar (the common time axis of a query over many
// instruments); minuteBarEndTimes lists the bar ends between two times for the minute resampler.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string>
#include <string_view>
#include <utility>
#include <vector>

namespace quoter {

// An instrument's sessions as the quote service reports them: (open, close) pairs of epoch ms of
// which only the time of day in UTC+8 counts.
using TradingSessions = std::vector<std::pair<int64_t, int64_t>>;

// "SH", "SZ", "BJ", "SSE", "SZSE" (whole code, case-sensitive).
bool isStockExchangeMarket(std::string_view market);
// "IF", "CFFEX".
bool isFinancialFuturesMarket(std::string_view market);

class BarTimeTable {
 public:
  // Filled by the caller after construction. The two containers belong to the caller and must
  // outlive every use of the table.
  //
  // Session start -> end, in ms from 00:00 UTC+8 of the trading day; a negative start is a night
  // session that opens on the evening before.
  const std::map<int64_t, int64_t>* sessions = nullptr;
  int64_t period = 0;  // ms
  std::string market;
  // 00:00 UTC+8 of each trading day, epoch ms, ascending.
  const std::vector<int64_t>* tradingDays = nullptr;

  // Computes the bar end offsets of a trading day. False for missing containers, a period that
  // is not positive, or over a day yet not exactly one day, a session that is not a time of a
  // day (beyond two days either way) and a calendar that is not ascending.
  bool build();

  // Puts the cursors on the first bar that ends after t. Past the last trading day only
  // stepBack is valid next.
  void seek(int64_t t);
  // One bar back, to the last bar of the previous trading day after a day's first bar. Does
  // nothing at the beginning.
  void stepBack();
  // At the first bar of the first trading day.
  bool atBegin() const;
  // Epoch-ms end of the bar under the cursors: a negative offset (night session) lies on the
  // evening after the previous trading day, so a Monday's night bars fall on the Friday evening.
  // INT64_MAX when the cursors are past the calendar.
  int64_t barEndTime() const;

  int64_t firstSessionStart() const { return firstSessionStart_; }
  const std::vector<int64_t>& barOffsets() const { return barOffsets_; }

 private:
  int64_t firstSessionStart_ = 0;
  std::vector<int64_t> barOffsets_;  // ascending offsets from the trading day's 00:00 UTC+8
  std::size_t day_ = 0;              // index into *tradingDays
  std::size_t bar_ = 0;              // index into barOffsets_
};

// The bar ends of period periodMs over `sessions` for every day from startMs's day to two days
// after endMs's, ascending and each once however the sessions overlap or are ordered. Returns 0
// with the times in `out`, or 2 (out left as it was) for a period that is not a positive whole
// number of minutes, startMs > endMs, a time beyond the calendar (2^52 ms either way) or a span
// over a century; 2 with `out` empty when no bar ends.
int32_t minuteBarEndTimes(std::string_view market, int64_t startMs, int64_t endMs, int64_t periodMs,
                          const TradingSessions& sessions, std::vector<int64_t>& out);

// The bar ends of minuteBarEndTimes from the first of `times` to the last, but only on the days
// that hold one of the times and the two days after each: bars far apart cost a few days of bar
// ends each, not every day between them. Every day's ends are its own, so the first end at or
// after each time is minuteBarEndTimes's. Returns as it does, and 2 for no times.
int32_t minuteBarEndTimesNear(std::string_view market, const std::vector<int64_t>& times,
                              int64_t periodMs, const TradingSessions& sessions,
                              std::vector<int64_t>& out);

}  // namespace quoter
