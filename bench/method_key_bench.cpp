// methodKey against zlib's crc32 over the same bytes: both are one table-driven CRC pass, so
// the ratio shows what the 64-bit table costs. Method names are short; 4 KiB shows throughput.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstddef>
#include <cstdint>
#include <string>

#include "utils/method_key.h"

namespace {

std::string sample(std::size_t size) {
  std::string text;
  while (text.size() < size) text += "subscribeQuoteByMarket";
  text.resize(size);
  return text;
}

void BM_MethodKey(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(utils::methodKey(text));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

void BM_ZlibCrc32Baseline(benchmark::State& state) {
  const std::string text = sample(static_cast<std::size_t>(state.range(0)));
  for (auto _ : state) {
    benchmark::DoNotOptimize(text.data());
    benchmark::DoNotOptimize(
        crc32(0, reinterpret_cast<const Bytef*>(text.data()), static_cast<uInt>(text.size())));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations()) * state.range(0));
}

BENCHMARK(BM_MethodKey)->Arg(22)->Arg(4096);
BENCHMARK(BM_ZlibCrc32Baseline)->Arg(22)->Arg(4096);

}  // namespace

BENCHMARK_MAIN();
