#include "quoter/bar_time_table.h"

#include <algorithm>
#include <array>
#include <limits>

#include "quoter/period_ends.h"

namespace quoter {
namespace {

constexpr int64_t kMinuteMs = 60000;
constexpr int64_t kNightCloseMs = 75600000;     // 21:00: later closes belong to night sessions
constexpr int64_t kMidnightCloseMs = 86399000;  // 23:59:59: a night session that runs on past 0:00
// Sessions are times of a day: two days either way is already generous.
constexpr int64_t kSessionLimit = 2 * kDayMs;
// Far beyond any calendar, close enough to zero that the difference of two such times and a few
// days more cannot overflow.
constexpr int64_t kSeekLimit = int64_t{1} << 61;
constexpr int64_t kCalendarLimit = int64_t{1} << 52;
// A century of days is already far more than any bar list spans, and a stray time must not make
// a list of every day's bar ends unbounded.
constexpr int64_t kMaxSpanMs = 36600 * kDayMs;

// 00:00 UTC+8 of the day that holds x.
int64_t dayStartUtc8(int64_t x) { return x - floorMod(x + kUtc8Ms, kDayMs); }

// ms since 00:00 UTC+8, for any x.
int64_t utc8TimeOfDay(int64_t x) { return floorMod(floorMod(x, kDayMs) + kUtc8Ms, kDayMs); }

// 1 Monday ... 7 Sunday of the day index (x - b + 8 h) / 1 day, truncated; 1970-01-01 was a
// Thursday.
int weekdayOf(int64_t x, int64_t b) {
  const int64_t w = floorMod((x - b + kUtc8Ms) / kDayMs + 4, 7);
  return w == 0 ? 7 : static_cast<int>(w);
}

// A one-minute bar of these markets also ends at the opening time.
bool isSessionOpenMarket(std::string_view market) {
  static constexpr std::array<std::string_view, 7> kOthers = {"SHO", "SZO",      "HGT", "SSEHKEX",
                                                              "SGT", "SZSEHKEX", "HK"};
  return isStockExchangeMarket(market) || isFinancialFuturesMarket(market) ||
         std::find(kOthers.begin(), kOthers.end(), market) != kOthers.end();
}

bool withinSessionLimit(int64_t x) { return x >= -kSessionLimit && x <= kSessionLimit; }

}  // namespace

bool isStockExchangeMarket(std::string_view market) {
  return market == "SH" || market == "SZ" || market == "BJ" || market == "SSE" || market == "SZSE";
}

bool isFinancialFuturesMarket(std::string_view market) {
  return market == "IF" || market == "CFFEX";
}

bool BarTimeTable::build() {
  barOffsets_.clear();
  firstSessionStart_ = 0;
  day_ = 0;
  bar_ = 0;
  if (sessions == nullptr || tradingDays == nullptr || period <= 0) return false;
  const std::vector<int64_t>& days = *tradingDays;
  if (!std::is_sorted(days.begin(), days.end())) return false;
  if (!days.empty() && (days.front() < -kSeekLimit || days.back() > kSeekLimit)) return false;

  if (period >= kDayMs) {
    if (period != kDayMs) return false;
    barOffsets_.push_back(0);  // one bar per trading day, ending at its start
    return true;
  }
  if (sessions->empty()) return true;
  for (const auto& [start, end] : *sessions) {
    if (!withinSessionLimit(start) || !withinSessionLimit(end)) return false;
  }

  firstSessionStart_ = sessions->begin()->first;
  if (period == kMinuteMs && isSessionOpenMarket(market)) {
    barOffsets_.push_back(firstSessionStart_);
  }
  for (const auto& [start, end] : *sessions) {
    int64_t last = start;
    for (int64_t offset = start + period; offset <= end; offset += period) {
      barOffsets_.push_back(offset);
      last = offset;
    }
    if (last < end) barOffsets_.push_back(end);  // a partial bar at the close
  }
  // Overlapping sessions would leave the offsets out of order for the binary searches of seek.
  if (!std::is_sorted(barOffsets_.begin(), barOffsets_.end())) {
    barOffsets_.clear();
    return false;
  }
  return true;
}

void BarTimeTable::seek(int64_t t) {
  day_ = 0;
  bar_ = 0;
  if (tradingDays == nullptr || tradingDays->empty() || barOffsets_.empty()) return;
  const std::vector<int64_t>& days = *tradingDays;
  t = std::clamp(t, -kSeekLimit, kSeekLimit);
  const int64_t b = firstSessionStart_;

  int64_t key = t - b;
  if (b < 0) {
    // With a night session, a Friday evening or a Saturday belongs to the following Monday.
    int64_t d = t;
    if (weekdayOf(d, b) == 6) d = t + 2 * kDayMs;
    if (weekdayOf(d, b) == 7) d += kDayMs;
    key = d - b;
  }
  const auto next = std::upper_bound(days.begin(), days.end(), key);
  if (next == days.begin()) return;

  const std::size_t current = static_cast<std::size_t>(next - days.begin()) - 1;
  const int64_t f = days[current];
  const int64_t g = current == 0 ? f : days[current - 1] + kDayMs;
  int64_t inDay = -1;
  if (t >= f) {
    inDay = t - f;
  } else if (t < g) {
    inDay = t - g;  // the evening before the trading day
  }
  const auto bar = std::upper_bound(barOffsets_.begin(), barOffsets_.end(), inDay);
  if (bar == barOffsets_.end()) {
    day_ = current + 1;
    return;
  }
  day_ = current;
  bar_ = static_cast<std::size_t>(bar - barOffsets_.begin());
}

void BarTimeTable::stepBack() {
  if (barOffsets_.empty()) return;
  if (bar_ == 0) {
    if (day_ == 0) return;
    --day_;
    bar_ = barOffsets_.size();
  }
  --bar_;
}

bool BarTimeTable::atBegin() const { return day_ == 0 && bar_ == 0; }

int64_t BarTimeTable::barEndTime() const {
  if (tradingDays == nullptr || day_ >= tradingDays->size() || bar_ >= barOffsets_.size()) {
    return std::numeric_limits<int64_t>::max();
  }
  const std::vector<int64_t>& days = *tradingDays;
  const int64_t o = barOffsets_[bar_];
  if (o < 0 && day_ > 0) return days[day_ - 1] + kDayMs + o;
  return days[day_] + o;
}

namespace {

// One day's bar ends, the same for every day whatever the order of the sessions: each day starts
// without a carry, and its comparisons with the last end see only ends of its own. The bar ends
// near a few days then equal those of every day, and one walk serves every day. The table holds
// each end once, in order: sessions may overlap or repeat (sixteen copies of one session would
// otherwise list every end sixteen times), and a list out of trading order walks out of order.
class DayBarEnds {
 public:
  // False for what minuteBarEndTimes refuses.
  bool prepare(std::string_view market, int64_t startMs, int64_t endMs, int64_t periodMs,
               const TradingSessions& sessions) {
    // A period of zero or less would never leave a session.
    if (periodMs <= 0 || periodMs % kMinuteMs != 0 || startMs > endMs) return false;
    if (startMs < -kCalendarLimit || endMs > kCalendarLimit) return false;
    if (endMs - startMs > kMaxSpanMs) return false;
    const int64_t capMinutes = market == "SH" || market == "SZ" || market == "IF" ? 330 : 360;
    f_ = std::min(periodMs / kMinuteMs, capMinutes) * kMinuteMs;
    daySessions_.clear();
    daySessions_.reserve(sessions.size());
    for (const auto& [open, close] : sessions) {
      daySessions_.emplace_back(utc8TimeOfDay(open), utc8TimeOfDay(close));
    }
    lastClose_ = daySessions_.empty() ? 0 : daySessions_.back().second;
    stock_ = isStockExchangeMarket(market);
    // The walk reads only the ends of its own day, so every day's lie at the same offsets.
    offsets_.clear();
    walk(0, offsets_);
    std::sort(offsets_.begin(), offsets_.end());
    offsets_.erase(std::unique(offsets_.begin(), offsets_.end()), offsets_.end());
    return true;
  }

  // Adds the ends of the day that starts at `day` to `out`, which holds ascending ends of earlier
  // days only, and keeps it ascending without repeats.
  void add(int64_t day, std::vector<int64_t>& out) const {
    if (offsets_.empty()) return;
    const auto earlier = static_cast<std::ptrdiff_t>(out.size());
    for (int64_t offset : offsets_) out.push_back(day + offset);
    const auto own = out.begin() + earlier;
    if (own == out.begin() || own[-1] < *own) return;
    // Night bars on the evening before can meet the ends of the day before: merge the two, which
    // stays within a day's ends.
    const auto from = std::lower_bound(out.begin(), own, *own);
    std::inplace_merge(from, own, out.end());
    out.erase(std::unique(from, out.end()), out.end());
  }

 private:
  // Appends the day's ends in the order the sessions give them, repeats included.
  //
  // Legend; all but the appended ends count in ms from `day` (00:00 UTC+8):
  //   f      the bar length: the period, capped at 330 or 360 minutes;
  //   s, e   the session's open and close;
  //   l      the end of the bar being laid; prev the end before it (s at a session's open);
  //   last   out.back() when the day has laid an end of its own (hasOwn), the start of the bar
  //          that a close cuts short;
  //   carry  what that cut bar still needs, laid from the next session's open;
  //   t      for a session to 23:59:59, where its open bar ends after 00:00: the carry into the
  //          small hours (none when it is a whole bar, f).
  // The first branch serves the stock-exchange group (isStockExchangeMarket): a bar runs on
  // across the lunch break, and none runs past the last session's close. The rest serve every
  // other market (futures and the like), where a close ends its bar: a session closing by 21:00
  // stays on its day; one closing later is a night session, its bars on the evening before; one
  // to 23:59:59 hands its open bar to the sessions after midnight.
  void walk(int64_t day, std::vector<int64_t>& out) const {
    const int64_t f = f_;
    const int64_t lastClose = lastClose_;
    const std::size_t first = out.size();  // this day's first end
    auto hasOwn = [&out, first] { return out.size() > first; };
    int64_t carry = 0;  // what remains of a bar that a session's close cut short
    for (const auto& [s, e] : daySessions_) {
      if (s == 0) out.push_back(day);
      int64_t l = s;
      for (;;) {
        const int64_t prev = l;
        l = prev + f;
        if (stock_) {
          if (carry == 0 && l <= e) {
            out.push_back(day + l);
            continue;
          }
          if (carry != 0) {
            l = prev + carry;
            out.push_back(l < e ? day + l : day + lastClose);
            carry = 0;
            continue;
          }
          // The session ends inside a bar: the bar goes on into the next session.
          if (hasOwn() && out.back() > day + s) {
            const int64_t last = out.back();
            carry = f - (e - (last - day));
            if (l > lastClose && day + lastClose > last) out.push_back(day + lastClose);
          } else {
            carry = f - (e - s);
          }
          break;
        }

        if (l > e && carry == 0) {
          if (e <= kNightCloseMs) {
            out.push_back(day + e);
          } else if (e == kMidnightCloseMs) {
            const int64_t t =
                hasOwn() && out.back() > day - kDayMs + s ? f + (out.back() - day) : s - kDayMs + f;
            carry = t == f ? 0 : t;
          } else {
            out.push_back(day + e - kDayMs);
          }
          break;
        }
        if (e > kNightCloseMs) {
          // A carry never ends a night session: stop at its close all the same.
          if (l > e) break;
          out.push_back(day + l - kDayMs);  // night bars belong to the evening before
          continue;
        }
        if (carry == 0) {
          out.push_back(day + l);
          continue;
        }
        l = prev + carry;
        out.push_back(l >= e ? day + e : day + l);
        carry = 0;
      }
    }
  }

  int64_t f_ = 0;
  TradingSessions daySessions_;
  int64_t lastClose_ = 0;
  bool stock_ = false;
  std::vector<int64_t> offsets_;  // the ends of a day from its 00:00 UTC+8, ascending, each once
};

}  // namespace

int32_t minuteBarEndTimes(std::string_view market, int64_t startMs, int64_t endMs, int64_t periodMs,
                          const TradingSessions& sessions, std::vector<int64_t>& out) {
  DayBarEnds ends;
  if (!ends.prepare(market, startMs, endMs, periodMs, sessions)) return 2;
  out.clear();
  const int64_t lastDay = dayStartUtc8(endMs) + 2 * kDayMs;
  for (int64_t day = dayStartUtc8(startMs); day <= lastDay; day += kDayMs) ends.add(day, out);
  return out.empty() ? 2 : 0;
}

int32_t minuteBarEndTimesNear(std::string_view market, const std::vector<int64_t>& times,
                              int64_t periodMs, const TradingSessions& sessions,
                              std::vector<int64_t>& out) {
  if (times.empty()) return 2;
  DayBarEnds ends;
  if (!ends.prepare(market, times.front(), times.back(), periodMs, sessions)) return 2;
  std::vector<int64_t> days;
  for (int64_t t : times) {
    const int64_t day = dayStartUtc8(t);
    if (days.empty() || days.back() != day) days.push_back(day);
  }
  std::sort(days.begin(), days.end());
  const int64_t firstDay = dayStartUtc8(times.front());
  const int64_t lastDay = dayStartUtc8(times.back()) + 2 * kDayMs;
  out.clear();
  int64_t next = firstDay;  // the first day not listed yet
  for (int64_t day : days) {
    for (int64_t d = std::max(day, next); d <= std::min(day + 2 * kDayMs, lastDay); d += kDayMs) {
      ends.add(d, out);
      next = d + kDayMs;
    }
  }
  return out.empty() ? 2 : 0;
}

}  // namespace quoter
