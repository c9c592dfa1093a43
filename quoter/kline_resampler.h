#pragma once

// Turns bars of one period into bars of a longer one: whole minutes over an instrument's trading
// sessions, whole trading days, or calendar periods from a week to a year. Runs of buy/sell
// records merge the same way. Every resampling is one pass over the source records, which must
// be in time order and hold no null pointers.

#include <cstddef>
#include <cstdint>
#include <map>
#include <string_view>

#include "quoter/bar_time_table.h"
#include "quoter/klinedatadef.h"

namespace quoter {

class KLineResampler {
 public:
  // Kinds of resample().
  enum Kind : int32_t {
    kTradingDays = 0,
    kMinutes = 1,
    kCopy = 2,
    kWeek = 3,
    kMonth = 4,
    kQuarter = 5,
    kHalfYear = 6,
    kYear = 7,
  };
  // The data-type id whose records merge as buy/sell figures; every other id merges K-lines.
  static constexpr int32_t kBuySellDataType = 4002;

  enum Result : int32_t { kDone = 0, kDaysRefused = 1, kMinutesRefused = 2 };

  using PeriodEnd = int64_t (*)(int64_t);

  // (Re)builds the table of calendar period ends; calendar kinds without an entry leave dst as
  // it was.
  void initPeriodEnds();

  // src's bars of srcPeriodMs into dst's bars of dstPeriodMs. Equal periods insert src's
  // pointers at the front of dst, whatever the kind. `code` names the instrument for the caller's
  // logs only; `sessions` serve the minute kind.
  int32_t resample(const RecordList& src, RecordList& dst, std::string_view market,
                   std::string_view code, int64_t srcPeriodMs, int64_t dstPeriodMs, int32_t kind,
                   int32_t dataType, const TradingSessions& sessions) const;

  // Appends one record merged from src[first, end) with time barTime; nothing for an empty or
  // out-of-range span. K-lines take open and preClose from the first bar, close, settlement
  // price and open interest from the last, the extremes of high and low and the sums of volume
  // and amount over the K-lines of the span; nothing unless both ends are K-lines. Buy/sell
  // records sum both figures.
  static void mergeBars(const RecordList& src, std::size_t first, std::size_t end, int64_t barTime,
                        RecordList& dst, int32_t dataType);

 private:
  int32_t resampleByDays(const RecordList& src, RecordList& dst, int64_t dstPeriodMs,
                         int32_t dataType) const;
  int32_t resampleByMinutes(const RecordList& src, RecordList& dst, std::string_view market,
                            int64_t dstPeriodMs, int32_t dataType,
                            const TradingSessions& sessions) const;
  int32_t resampleByCalendar(const RecordList& src, RecordList& dst, int32_t kind,
                             int32_t dataType) const;

  std::map<int32_t, PeriodEnd> periodEnds_;
};

}  // namespace quoter
