// Resampling a year of one-minute bars (about 60,000) into 5-minute, 30-minute, day and month
// bars, against two baselines in the same run: one pass that copies every bar into a new
// record, and one that only sums the bars' fields. Figures are bars read per second.

#include <benchmark/benchmark.h>

#include <cstdint>
#include <cstdlib>
#include <ctime>
#include <memory>
#include <utility>

#include "quoter/kline_resampler.h"
#include "quoter/period_ends.h"

namespace {

using quoter::KLineData;
using quoter::KLineResampler;
using quoter::RecordList;

constexpr int64_t kMinute = 60000;
constexpr int64_t kDay = 86400000;

const quoter::TradingSessions kSessions = {
    {quoter::dateTimeToMs(20230601, 93000), quoter::dateTimeToMs(20230601, 113000)},
    {quoter::dateTimeToMs(20230601, 130000), quoter::dateTimeToMs(20230601, 150000)}};

// Every weekday of 2023, 241 bars a day: 09:30 ... 11:30, 13:01 ... 15:00 (UTC+8).
const RecordList& yearOfMinuteBars() {
  static const RecordList* const bars = [] {
    auto* out = new RecordList;
    int i = 0;
    for (int64_t day = quoter::dateTimeToMs(20230102, 0); day < quoter::dateTimeToMs(20240101, 0);
         day += kDay) {
      if (((day + 8 * 3600000) / kDay + 3) % 7 >= 5) continue;  // Saturday, Sunday
      const auto add = [&](int64_t time) {
        auto b = std::make_shared<KLineData>();
        b->time = time;
        b->open = 10 + (i % 97) * 0.01;
        b->high = b->open + 0.05;
        b->low = b->open - 0.05;
        b->close = b->open + 0.01;
        b->volume = 100 + i % 13;
        b->amount = b->volume * b->close;
        out->push_back(std::move(b));
        ++i;
      };
      for (int64_t t = day + 34200000; t <= day + 41400000; t += kMinute) add(t);
      for (int64_t t = day + 46860000; t <= day + 54000000; t += kMinute) add(t);
    }
    return out;
  }();
  return *bars;
}

void BM_Baseline_CopyBars(benchmark::State& state) {
  const RecordList& src = yearOfMinuteBars();
  for (auto _ : state) {
    RecordList dst;
    dst.reserve(src.size());
    for (const auto& p : src)
      dst.push_back(std::make_shared<KLineData>(static_cast<const KLineData&>(*p)));
    benchmark::DoNotOptimize(dst.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_Baseline_SumBars(benchmark::State& state) {
  const RecordList& src = yearOfMinuteBars();
  for (auto _ : state) {
    double sum = 0;
    int64_t volume = 0;
    for (const auto& p : src) {
      const auto& b = static_cast<const KLineData&>(*p);
      sum += b.open + b.high + b.low + b.close + b.amount;
      volume += b.volume;
    }
    benchmark::DoNotOptimize(sum);
    benchmark::DoNotOptimize(volume);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

void BM_Resample(benchmark::State& state, int32_t kind, int64_t period) {
  const RecordList& src = yearOfMinuteBars();
  KLineResampler resampler;
  resampler.initPeriodEnds();
  std::size_t bars = 0;
  for (auto _ : state) {
    RecordList dst;
    if (resampler.resample(src, dst, "SH", "600000", kMinute, period, kind, 3001, kSessions) != 0) {
      state.SkipWithError("resampling refused");
      return;
    }
    bars = dst.size();
    benchmark::DoNotOptimize(dst.data());
  }
  state.counters["out_bars"] = static_cast<double>(bars);
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(src.size()));
}

BENCHMARK(BM_Baseline_CopyBars)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Baseline_SumBars)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample, FiveMinutes, KLineResampler::kMinutes, 5 * kMinute)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample, ThirtyMinutes, KLineResampler::kMinutes, 30 * kMinute)
    ->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample, Day, KLineResampler::kMinutes, kDay)->Unit(benchmark::kMillisecond);
BENCHMARK_CAPTURE(BM_Resample, Month, KLineResampler::kMonth, 30 * kDay)
    ->Unit(benchmark::kMillisecond);

}  // namespace

int main(int argc, char** argv) {
  // The minute resampler's same-day test and the month ends read the machine's zone; pin it to
  // UTC+8 before any thread exists so that every machine measures the same work.
  setenv("TZ", "CST-8", 1);
  tzset();
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
