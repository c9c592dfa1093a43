/*
 * Each pass walks src once and cuts it into index spans; mergeBars folds each span into one
 * appended record. resample() picks the pass from the kind: trading days, minute sessions, or
 * calendar periods. The calendar pass depends on the periodEnds_ table that initPeriodEnds()
 * fills. The minute pass gets its bar ends from minuteBarEndTimesNear.
 */
#include "quoter/kline_resampler.h"

#include <algorithm>
#include <limits>
#include <memory>
#include <utility>
#include <vector>

#include "quoter/period_ends.h"
#include "utils/time_utils.h"

namespace quoter {
namespace {

// Whole days from a to b, truncated toward zero; no overflow for any two times.
int64_t daysBetween(int64_t a, int64_t b) {
  // The subtraction uses __int128 because b - a in int64_t overflows for far-apart times of
  // opposite sign. For example, a 36-hour gap gives 1.
  return static_cast<int64_t>((static_cast<__int128>(b) - a) / kDayMs);
}

// Output bars hardly exceed this per period; an estimate for the reservation only.
int64_t typicalPeriodMs(int32_t kind) {
  // These are 7, 28, 90, 181 and 365 days; a shorter figure only raises the estimate, which the
  // caller caps.
  switch (kind) {
    case KLineResampler::kWeek:
      return 604800000;
    case KLineResampler::kMonth:
      return 2419200000;
    case KLineResampler::kQuarter:
      return 7776000000;
    case KLineResampler::kHalfYear:
      return 15638400000;
    default:
      return 31536000000;
  }
}

struct LocalStamp {
  int32_t date = 0;  // YYYYMMDD, machine zone
  int32_t time = 0;  // HHMMSS
};

LocalStamp localStampOf(int64_t ms) {
  LocalStamp stamp;
  utils::localDateTimeOfMs(ms, &stamp.date, &stamp.time);
  return stamp;
}

}  // namespace

// Clearing first makes repeated calls rebuild the table. Until this runs, every calendar kind
// except kCopy leaves dst untouched.
void KLineResampler::initPeriodEnds() {
  periodEnds_.clear();
  periodEnds_[kWeek] = &weekEndMs;
  periodEnds_[kMonth] = &monthEndMs;
  periodEnds_[kQuarter] = &quarterEndMs;
  periodEnds_[kHalfYear] = &halfYearEndMs;
  periodEnds_[kYear] = &yearEndMs;
}

int32_t KLineResampler::resample(const RecordList& src, RecordList& dst, std::string_view market,
                                 std::string_view /*code*/, int64_t srcPeriodMs,
                                 int64_t dstPeriodMs, int32_t kind, int32_t dataType,
                                 const TradingSessions& sessions) const {
  if (srcPeriodMs == dstPeriodMs) {
    dst.insert(dst.begin(), src.begin(), src.end());
    return kDone;
  }
  if (kind == kTradingDays) return resampleByDays(src, dst, dstPeriodMs, dataType);
  if (kind == kMinutes) return resampleByMinutes(src, dst, market, dstPeriodMs, dataType, sessions);
  return resampleByCalendar(src, dst, kind, dataType);
}

int32_t KLineResampler::resampleByDays(const RecordList& src, RecordList& dst, int64_t dstPeriodMs,
                                       int32_t dataType) const {
  // Only whole-day periods qualify, and this refusal leaves dst unchanged. An empty src is refused
  // only after dst has been cleared.
  if (dstPeriodMs <= 0 || dstPeriodMs % kDayMs != 0) return kDaysRefused;
  dst.clear();
  if (src.empty()) return kDaysRefused;
  const int64_t daysPerBar = dstPeriodMs / kDayMs;
  dst.reserve(src.size() / static_cast<uint64_t>(daysPerBar) + 1);

  std::size_t groupStart = 0;
  int64_t count = 0;
  int64_t quota = -1;  // after a long holiday: what the interrupted bar still had to take
  for (std::size_t i = 0; i + 1 < src.size(); ++i) {
    ++count;
    const int64_t gap = daysBetween(src[i]->time, src[i + 1]->time);
    // With daysPerBar 5, consecutive days close a bar every fifth record. If an 8-day gap comes
    // after 3 records, it closes a short bar and sets quota 2, so the next bar closes after 2
    // records. Each bar takes the time of its last record.
    if (gap != 1 && gap > daysPerBar) {
      mergeBars(src, groupStart, i + 1, src[i]->time, dst, dataType);
      quota = daysPerBar - count;
      count = 0;
      groupStart = i + 1;
    } else if (count == (quota > 0 ? quota : daysPerBar)) {
      mergeBars(src, groupStart, i + 1, src[i]->time, dst, dataType);
      count = 0;
      quota = -1;
      groupStart = i + 1;
    }
  }
  mergeBars(src, groupStart, src.size(), src.back()->time, dst, dataType);
  return kDone;
}

int32_t KLineResampler::resampleByMinutes(const RecordList& src, RecordList& dst,
                                          std::string_view market, int64_t dstPeriodMs,
                                          int32_t dataType, const TradingSessions& sessions) const {
  if (src.empty()) return kMinutesRefused;
  std::vector<int64_t> times;
  times.reserve(src.size());
  for (const QuoterPtr& record : src) times.push_back(record->time);
  // Only the days the bars lie on: a few bars years apart must not list every day between.
  std::vector<int64_t> ends;
  if (minuteBarEndTimesNear(market, times, dstPeriodMs, sessions, ends) != 0) {
    return kMinutesRefused;
  }
  dst.clear();
  // The ends must be ascending for lower_bound. The walk opens at the first end at or after the
  // first record.
  auto end = std::lower_bound(ends.begin(), ends.end(), src.front()->time);
  if (end == ends.end()) return kMinutesRefused;

  // Each search starts at the current end: the walk never goes back over the bar ends.
  const std::size_t n = src.size();
  std::size_t groupStart = 0;
  bool walkedToEnd = true;
  LocalStamp here = localStampOf(src.front()->time);
  for (std::size_t i = 0; i < n; ++i) {
    const int64_t d = src[i]->time;
    const LocalStamp next = i + 1 < n ? localStampOf(src[i + 1]->time) : LocalStamp{};
    // Records [groupStart, i) become a bar stamped with the passed end, but only when record i's
    // local date equals that end's date. Otherwise they stay pending and join the next bar.
    if (d > *end) {
      // A bar never spans a change of local date.
      if (here.date == utils::localDateOfMs(*end)) {
        mergeBars(src, groupStart, i, *end, dst, dataType);
        groupStart = i;
      }
      // If the ends run out, the walk stops and skips the final merge, so records from groupStart
      // on produce no bar.
      end = std::lower_bound(end, ends.end(), d);
      if (end == ends.end()) {
        walkedToEnd = false;
        break;
      }
    }
    // The last record of a local day closes its bar at its own time.
    if (d <= *end && i + 1 < n && next.date != here.date && next.time != 0) {
      mergeBars(src, groupStart, i + 1, d, dst, dataType);
      groupStart = i + 1;
      end = std::lower_bound(end, ends.end(), src[i + 1]->time);
      if (end == ends.end()) {
        walkedToEnd = false;
        break;
      }
    }
    here = next;
  }
  // After a full walk, the remaining records form one bar stamped with the current end.
  if (walkedToEnd) mergeBars(src, groupStart, n, *end, dst, dataType);
  return kDone;
}

int32_t KLineResampler::resampleByCalendar(const RecordList& src, RecordList& dst, int32_t kind,
                                           int32_t dataType) const {
  // An empty src returns kDone without clearing dst. kCopy replaces dst with src's pointers rather
  // than inserting them.
  if (src.empty()) return kDone;
  if (kind == kCopy) {
    dst = src;
    return kDone;
  }
  const auto entry = periodEnds_.find(kind);
  if (entry == periodEnds_.end()) return kDone;
  const PeriodEnd periodEnd = entry->second;

  dst.clear();
  const int64_t first = periodEnd(src.front()->time);
  const int64_t last = periodEnd(src.back()->time);
  // For example, monthly ends 365 days apart give 365 / 28 + 2 = 15 slots, capped at src.size().
  const int64_t estimate = last >= first ? (last - first) / typicalPeriodMs(kind) + 2 : 2;
  dst.reserve(std::min(static_cast<std::size_t>(estimate), src.size()));

  int64_t periodEndMs = first;
  std::size_t groupStart = 0;
  for (std::size_t i = 0; i < src.size(); ++i) {
    // A record past the current end closes the group before it and opens the period ending at its
    // own period end. Periods with no records therefore produce no bars.
    if (src[i]->time > periodEndMs) {
      mergeBars(src, groupStart, i, periodEndMs, dst, dataType);
      periodEndMs = periodEnd(src[i]->time);
      groupStart = i;
    }
  }
  mergeBars(src, groupStart, src.size(), periodEndMs, dst, dataType);
  // The period still running is stamped with its last day (a week with its Friday).
  if (!dst.empty()) dst.back()->time = last - (kind == kWeek ? 201599999 : 86399999);
  return kDone;
}

void KLineResampler::mergeBars(const RecordList& src, std::size_t first, std::size_t end,
                               int64_t barTime, RecordList& dst, int32_t dataType) {
  if (first >= end || end > src.size()) return;

  // Sums wrap in two's complement rather than overflow.
  if (dataType == kBuySellDataType) {
    uint64_t item1 = 0;
    uint64_t item0 = 0;
    for (std::size_t i = first; i < end; ++i) {
      // Records of another class add nothing, but the merged record is still appended.
      if (const auto* r = dynamic_cast<const BuySellData*>(src[i].get())) {
        item1 += static_cast<uint64_t>(r->item1);
        item0 += static_cast<uint64_t>(r->item0);
      }
    }
    auto merged = std::make_shared<BuySellData>();
    merged->time = barTime;
    merged->item1 = static_cast<int64_t>(item1);
    merged->item0 = static_cast<int64_t>(item0);
    dst.push_back(std::move(merged));
    return;
  }

  const auto* head = dynamic_cast<const KLineData*>(src[first].get());
  const auto* tail = dynamic_cast<const KLineData*>(src[end - 1].get());
  // Both ends are K-lines, so the loop sees at least one bar and high and low never keep their
  // starting sentinels.
  if (head == nullptr || tail == nullptr) return;
  double high = std::numeric_limits<double>::lowest();
  double low = std::numeric_limits<double>::max();
  uint64_t volume = 0;
  double amount = 0;
  for (std::size_t i = first; i < end; ++i) {
    const auto* bar = dynamic_cast<const KLineData*>(src[i].get());
    if (bar == nullptr) continue;
    if (bar->high > high) high = bar->high;
    if (bar->low < low) low = bar->low;
    volume += static_cast<uint64_t>(bar->volume);
    amount += bar->amount;
  }
  auto merged = std::make_shared<KLineData>();
  merged->time = barTime;
  merged->open = head->open;
  merged->preClose = head->preClose;
  merged->close = tail->close;
  merged->settelementPrice = tail->settelementPrice;
  merged->openInterest = tail->openInterest;
  merged->high = high;
  merged->low = low;
  merged->volume = static_cast<int64_t>(volume);
  merged->amount = amount;
  dst.push_back(std::move(merged));
}

}  // namespace quoter
