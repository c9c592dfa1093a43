// p4delta column decoding against, for the same values, streamvbyte's delta decoding and a
// plain memcpy of the decoded column (the ceiling), from a column in cache and from one that
// is not. BM_P4Delta decodes with the kernel the decoders chose (TESORA_P4DELTA_KERNEL=scalar,
// avx2 or avx512 picks one); BM_P4DeltaKernel with each kernel this machine runs, beside it.
// bench/p4delta_ratios.py reads a --benchmark_out file into each kernel's speed-up over the
// scalar one and the chosen kernel's time over the fastest's, per shape.

#include <benchmark/benchmark.h>
#include <immintrin.h>
#include <streamvbyte.h>
#include <streamvbytedelta.h>

#include <algorithm>
#include <chrono>
#include <cstddef>
#include <cstdint>
#include <cstring>
#include <iterator>
#include <random>
#include <string>
#include <vector>

#include "quoter/p4delta.h"
#include "quoter/p4delta_kernels.h"
#include "tests/support/p4delta_encoder.h"

namespace {

using p4delta::testing::BlockPlan;

// Values per column; short columns, such as a few weeks of daily bars, show a kernel's set-up.
constexpr std::size_t kValues = 4096;
constexpr std::size_t kShortColumn = 40;
// Distinct columns decoded in turn, so that the branch predictor cannot learn one column's
// flags by heart.
constexpr std::size_t kColumns = 32;

enum class Kind { kNarrow64, kWide64, kDelta32 };

struct Shape {
  const char* name;
  Kind kind;
  unsigned widthA;
  unsigned widthB;
  double shareB;  // share of the values taken from stream B
  std::size_t rows = kValues;
};

const Shape kShapes[] = {
    {"narrow64_w4_20", Kind::kNarrow64, 4, 20, 0.1},
    {"narrow64_w4_20_half", Kind::kNarrow64, 4, 20, 0.5},
    {"narrow64_w8_only", Kind::kNarrow64, 8, 0, 0},
    {"narrow64_w32", Kind::kNarrow64, 32, 0, 0},
    {"narrow64_w63", Kind::kNarrow64, 63, 0, 0},
    {"wide64_w4_20", Kind::kWide64, 4, 20, 0.1},
    {"delta32_w4_20", Kind::kDelta32, 4, 20, 0.1},
    {"narrow64_w4_20_rows40", Kind::kNarrow64, 4, 20, 0.1, kShortColumn},
};

struct Column {
  std::vector<uint8_t> block;
  std::vector<int64_t> values;
  std::vector<uint32_t> values32;  // low 32 bits, for streamvbyte
  std::vector<uint8_t> svb;
};

// Running sums of random steps: the flag bits pick stream B for about shareB of them and the
// sign at random; every magnitude uses its stream's full width at most.
Column makeColumn(const Shape& shape, uint64_t seed) {
  std::mt19937_64 rng(seed);
  BlockPlan plan;
  plan.widthA = shape.widthA;
  plan.widthB = shape.widthB;
  plan.arithmetic32 = shape.kind == Kind::kDelta32;
  plan.base = 1000000;
  uint64_t x = static_cast<uint64_t>(plan.base);
  std::bernoulli_distribution toB(shape.shareB);
  for (std::size_t i = 0; i < shape.rows; ++i) {
    const bool b = toB(rng);
    const unsigned width = b ? shape.widthB : shape.widthA;
    const uint64_t step = width == 0 ? 0 : rng() >> (64 - width);
    x = rng() % 2 ? x + step : x - step;
    plan.values.push_back(plan.arithmetic32 ? static_cast<int32_t>(static_cast<uint32_t>(x))
                                            : static_cast<int64_t>(x));
    plan.useA.push_back(!b);
  }
  Column c;
  c.block = shape.kind == Kind::kNarrow64 ? p4delta::testing::encodeNarrowBlock(plan)
            : shape.kind == Kind::kWide64 ? p4delta::testing::encodeWideBlock(plan)
                                          : p4delta::testing::encodeDeltaBlock(plan);
  c.values = plan.values;
  for (int64_t v : c.values) c.values32.push_back(static_cast<uint32_t>(v));
  const auto rows = static_cast<uint32_t>(shape.rows);
  c.svb.resize(streamvbyte_max_compressedbytes(rows) + 16);
  c.svb.resize(streamvbyte_delta_encode(c.values32.data(), rows, c.svb.data(),
                                        static_cast<uint32_t>(plan.base)));
  return c;
}

const std::vector<Column>& columns(std::size_t shape) {
  static std::vector<std::vector<Column>> all = [] {
    std::vector<std::vector<Column>> byShape;
    for (const Shape& s : kShapes) {
      byShape.emplace_back();
      for (std::size_t k = 0; k < kColumns; ++k) byShape.back().push_back(makeColumn(s, 42 + k));
    }
    return byShape;
  }();
  return all[shape];
}

void decodeColumns(benchmark::State& state) {
  const Shape& shape = kShapes[state.range(0)];
  const std::vector<Column>& cs = columns(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(std::string(shape.name) + " " + p4delta::kernelName(p4delta::activeKernel()));
  std::vector<int64_t> out64(shape.rows);
  std::vector<int32_t> out32(shape.rows);
  bool ok = true;
  for (auto _ : state) {
    for (const Column& c : cs) {
      const uint8_t* begin = c.block.data();
      const uint8_t* end = begin + c.block.size();
      std::ptrdiff_t n = 0;
      switch (shape.kind) {
        case Kind::kNarrow64:
          n = p4delta::p4DecodeBlock64(begin, end, out64);
          break;
        case Kind::kWide64:
          n = p4delta::p4DecodeWideBlock64(begin, end, out64);
          break;
        case Kind::kDelta32:
          n = p4delta::p4DecodeDeltaBlock(begin, end, out32);
          break;
      }
      benchmark::DoNotOptimize(n);
      benchmark::ClobberMemory();
    }
  }
  const Column& last = cs.back();
  ok = shape.kind == Kind::kDelta32 ? std::equal(out32.begin(), out32.end(), last.values.begin())
                                    : out64 == last.values;
  if (!ok) state.SkipWithError("decoded values differ");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(shape.rows * kColumns));
}

void BM_P4Delta(benchmark::State& state) { decodeColumns(state); }

constexpr p4delta::Kernel kKernels[] = {p4delta::Kernel::kScalar, p4delta::Kernel::kAvx2,
                                        p4delta::Kernel::kAvx512};

void BM_P4DeltaKernel(benchmark::State& state) {
  const p4delta::Kernel chosen = p4delta::activeKernel();
  const p4delta::Kernel kernel = kKernels[state.range(1)];
  if (!p4delta::useKernel(kernel)) {
    state.SkipWithError((std::string(p4delta::kernelName(kernel)) + " not runnable").c_str());
    return;
  }
  decodeColumns(state);
  p4delta::useKernel(chosen);
}

void BM_StreamVByteDelta(benchmark::State& state) {
  const std::vector<Column>& cs = columns(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kShapes[state.range(0)].name);
  const auto rows = static_cast<uint32_t>(kShapes[state.range(0)].rows);
  std::vector<uint32_t> out(rows);
  const auto prev = static_cast<uint32_t>(1000000);
  for (auto _ : state) {
    for (const Column& c : cs) {
      benchmark::DoNotOptimize(streamvbyte_delta_decode(c.svb.data(), out.data(), rows, prev));
      benchmark::ClobberMemory();
    }
  }
  if (out != cs.back().values32) state.SkipWithError("decoded values differ");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(rows * kColumns));
}

// Copies of the decoded columns. Uncached: each from a column just flushed from every cache,
// as a decoder meets a payload that has only been received; only the copies are timed then.
void copyColumns(benchmark::State& state, bool uncached) {
  const std::vector<Column>& cs = columns(static_cast<std::size_t>(state.range(0)));
  const Shape& shape = kShapes[state.range(0)];
  state.SetLabel(shape.name);
  const std::size_t bytes = shape.rows * (shape.kind == Kind::kDelta32 ? 4 : 8);
  std::vector<uint8_t> out(bytes);
  for (auto _ : state) {
    double seconds = 0;
    for (const Column& c : cs) {
      const auto* from = reinterpret_cast<const char*>(c.values.data());
      if (uncached) {
        for (std::size_t at = 0; at < bytes; at += 64) _mm_clflush(from + at);
        _mm_mfence();
      }
      const auto begin =
          uncached ? std::chrono::steady_clock::now() : std::chrono::steady_clock::time_point{};
      std::memcpy(out.data(), from, bytes);
      benchmark::DoNotOptimize(out.data());
      benchmark::ClobberMemory();
      if (uncached)
        seconds += std::chrono::duration<double>(std::chrono::steady_clock::now() - begin).count();
    }
    if (uncached) state.SetIterationTime(seconds);
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(shape.rows * kColumns));
}

void BM_Memcpy(benchmark::State& state) { copyColumns(state, false); }
void BM_MemcpyUncached(benchmark::State& state) { copyColumns(state, true); }

constexpr int64_t kShapeCount = sizeof(kShapes) / sizeof(kShapes[0]);
BENCHMARK(BM_P4Delta)->DenseRange(0, kShapeCount - 1);
BENCHMARK(BM_P4DeltaKernel)
    ->ArgsProduct({benchmark::CreateDenseRange(0, kShapeCount - 1, 1),
                   benchmark::CreateDenseRange(0, std::ssize(kKernels) - 1, 1)});
BENCHMARK(BM_StreamVByteDelta)->DenseRange(0, kShapeCount - 1);
BENCHMARK(BM_Memcpy)->DenseRange(0, kShapeCount - 1);
BENCHMARK(BM_MemcpyUncached)->DenseRange(0, kShapeCount - 1)->UseManualTime();

}  // namespace

BENCHMARK_MAIN();
