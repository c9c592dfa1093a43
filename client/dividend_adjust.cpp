/*
 * Four ex-rights adjusters rewrite the prices of the shared bars in place, then append those same
 * bars to out. adjustKLines picks one adjuster by type and replaces the record list with the
 * result. Each adjuster first keeps only the events whose divisor, multiplier or ratio is finite
 * and positive, so no formula divides by zero.
 */
#include "client/dividend_adjust.h"

#include <cmath>
#include <cstddef>
#include <utility>

// Built with -ffp-contract=off: every formula rounds after each operation, in the order written,
// so adjusted prices are bit-identical on every machine.

namespace se {

namespace {

bool finitePositive(double v) { return std::isfinite(v) && v > 0; }

// Null event pointers are dropped too. The kept events stay in input order, and the adjusters'
// index walks rely on that order being ascending by time.
template <typename Keep>
std::vector<const quoter::DividData*> eventsWhere(const DividList& divids, Keep keep) {
  std::vector<const quoter::DividData*> events;
  events.reserve(divids.size());
  for (const auto& e : divids) {
    if (e != nullptr && keep(*e)) events.push_back(e.get());
  }
  return events;
}

template <typename Rule>
void applyToPrices(quoter::KLineData& bar, Rule rule) {
  bar.open = rule(bar.open);
  bar.high = rule(bar.high);
  bar.low = rule(bar.low);
  bar.close = rule(bar.close);
  bar.preClose = rule(bar.preClose);
}

void scale(quoter::KLineData& bar, double f) {
  applyToPrices(bar, [f](double p) { return p * f; });
}

double frontDivisor(const quoter::DividData& e) {
  return ((e.allotNum + 1.0) + e.stockBonus) + e.stockGift;
}

double backMultiplier(const quoter::DividData& e) {
  return ((e.stockGift + 1.0) + e.stockBonus) + e.allotNum;
}

void appendAll(const KLineList& bars, quoter::RecordList& out) {
  out.insert(out.end(), bars.begin(), bars.end());
}

}  // namespace

void frontAdjustKLines(const KLineList& bars, const DividList& divids, quoter::RecordList& out) {
  const auto events = eventsWhere(
      divids, [](const quoter::DividData& e) { return finitePositive(frontDivisor(e)); });
  size_t later = 0;  // the first event later than the bar
  for (const auto& bar : bars) {
    while (later < events.size() && events[later]->time <= bar->time) ++later;
    for (size_t i = later; i < events.size(); ++i) {
      const quoter::DividData& e = *events[i];
      const double u = e.allotNum * e.allotPrice - e.interest;
      const double o = frontDivisor(e);
      // Later events apply earliest first. An event with only interest 0.5 gives u = -0.5 and o =
      // 1, so a close of 10.5 becomes 10.
      applyToPrices(*bar, [u, o](double p) { return (u + p) / o; });
    }
  }
  appendAll(bars, out);
}

void backAdjustKLines(const KLineList& bars, const DividList& divids, quoter::RecordList& out) {
  const auto events = eventsWhere(
      divids, [](const quoter::DividData& e) { return finitePositive(backMultiplier(e)); });
  size_t effective = 0;  // events at or before the bar
  for (const auto& bar : bars) {
    while (effective < events.size() && events[effective]->time <= bar->time) ++effective;
    // Events at or before the bar apply newest first, each as g * p + m. An interest of 0.5 alone
    // gives g = 1 and m = 0.5, turning 10 into 10.5.
    for (size_t i = effective; i-- > 0;) {
      const quoter::DividData& e = *events[i];
      const double g = backMultiplier(e);
      const double m = e.interest - e.allotNum * e.allotPrice;
      applyToPrices(*bar, [g, m](double p) { return g * p + m; });
    }
  }
  appendAll(bars, out);
}

void frontRatioAdjustKLines(const KLineList& bars, const DividList& divids,
                            quoter::RecordList& out) {
  const auto events =
      eventsWhere(divids, [](const quoter::DividData& e) { return finitePositive(e.dr); });
  double f = 1.0;
  size_t e = events.size();
  size_t b = bars.size();
  // Walks bars and events backwards together, with f the product of 1/dr over events later than
  // the current bar. At equal times the bar is scaled before the event joins f, so that event
  // leaves the bar alone.
  while (e > 0 && b > 0) {
    const int64_t eventTime = events[e - 1]->time;
    const int64_t barTime = bars[b - 1]->time;
    if (eventTime <= barTime) scale(*bars[--b], f);
    if (eventTime >= barTime) f = f / events[--e]->dr;
  }
  while (b > 0) scale(*bars[--b], f);
  appendAll(bars, out);
}

void backRatioAdjustKLines(const KLineList& bars, const DividList& divids,
                           quoter::RecordList& out) {
  const auto events =
      eventsWhere(divids, [](const quoter::DividData& e) { return finitePositive(e.dr); });
  double f = 1.0;
  size_t e = 0;
  for (const auto& bar : bars) {
    // Every event at or before the bar first, so two events of one time both reach it.
    while (e < events.size() && events[e]->time <= bar->time) f = f * events[e++]->dr;
    // With one event of dr 1.1 at or before the bar, a close of 10 becomes 11.
    scale(*bar, f);
  }
  appendAll(bars, out);
}

void adjustKLines(quoter::RecordList& bars, const DividList& divids, int32_t adjustType) {
  using Adjuster = void (*)(const KLineList&, const DividList&, quoter::RecordList&);
  static constexpr Adjuster kAdjusters[] = {frontAdjustKLines, backAdjustKLines,
                                            frontRatioAdjustKLines, backRatioAdjustKLines};
  // Type n selects kAdjusters[n - 1], so the table order must match the type numbering.
  if (adjustType < 1 || adjustType > 4) return;
  KLineList klines;
  klines.reserve(bars.size());
  for (const auto& record : bars) {
    // Records that are not KLineData are not carried into the result.
    if (auto bar = std::dynamic_pointer_cast<quoter::KLineData>(record)) {
      klines.push_back(std::move(bar));
    }
  }
  // Here bars still holds its original records, other classes included.
  if (klines.empty() || divids.empty()) return;
  quoter::RecordList adjusted;
  adjusted.reserve(klines.size());
  kAdjusters[adjustType - 1](klines, divids, adjusted);
  bars = std::move(adjusted);
}

}  // namespace se
