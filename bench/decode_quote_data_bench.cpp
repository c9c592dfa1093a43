// Records per second through decodeQuoteData for ticks, bars, depth and level-2 trades, against,
// in the same run and on the same payloads, the bare p4delta decoding of their columns (the
// floor of any decoder), the same columns scattered into preallocated records (the floor of
// a decoder that makes records), and a memcpy of the decoded records' bytes.

#include <benchmark/benchmark.h>

#include <cstddef>
#include <cstdint>
#include <cstring>
#include <string_view>
#include <vector>

#include "quoter/klinedatadef.h"
#include "quoter/p4delta.h"
#include "quoter/quote_data_decoder.h"
#include "tests/support/quote_payload_builder.h"
#include "tests/support/quote_payload_samples.h"

namespace {

constexpr std::size_t kRows = 4096;

struct Kind {
  const char* sample;
  std::size_t recordSize;
};

const Kind kKinds[] = {
    {"tick", sizeof(quoter::QuoterAllData)},
    {"bar", sizeof(quoter::KLineData)},
    {"depth", sizeof(quoter::QuoterDepthData)},
    {"transaction", sizeof(quoter::TransactionData)},
};

struct Prepared {
  int32_t dataType = 0;
  bson::BSONObj payload;
  bson::BSONObj reply;
};

const Prepared& prepared(std::size_t kind) {
  static const std::vector<Prepared> all = [] {
    std::vector<Prepared> out;
    const auto samples = testsupport::quotePayloadSamples(kRows, 7);
    for (const Kind& k : kKinds) {
      for (const auto& s : samples) {
        if (std::string_view(s.name) != k.sample) continue;
        out.push_back({s.dataType, s.payload, testsupport::quotePayloadReply(s.payload)});
      }
    }
    return out;
  }();
  return all[kind];
}

void BM_DecodeQuoteData(benchmark::State& state) {
  const Prepared& p = prepared(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kKinds[state.range(0)].sample);
  quoter::RecordList out;
  for (auto _ : state) {
    out.clear();  // releasing the records is part of every query's cost
    if (!quoter::decodeQuoteData("SH", "600000", p.dataType, p.reply, out, 0.01))
      state.SkipWithError("decode failed");
    benchmark::DoNotOptimize(out.data());
  }
  if (out.size() != kRows) state.SkipWithError("wrong record count");
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

// Every binary column of the same payload through p4DecodeBlock64, into reused buffers.
void BM_RawColumns(benchmark::State& state) {
  const Prepared& p = prepared(static_cast<std::size_t>(state.range(0)));
  state.SetLabel(kKinds[state.range(0)].sample);
  std::vector<int64_t> values(kRows * 20);
  for (auto _ : state) {
    for (const bson::BSONElement& e : p.payload) {
      if (e.type() != bson::BinData) continue;
      int length = 0;
      const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
      benchmark::DoNotOptimize(p4delta::p4DecodeBlock64(block, block + length, values));
      benchmark::ClobberMemory();
    }
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

// The raw columns again, each scattered at once into its own 8-byte slot of every row of a
// preallocated array of records' bytes (the records' size and stride, slots taken in turn),
// so that what making records costs beyond the scatter shows on its own.
void BM_RawColumnsIntoRecords(benchmark::State& state) {
  const Prepared& p = prepared(static_cast<std::size_t>(state.range(0)));
  const std::size_t recordSize = kKinds[state.range(0)].recordSize;
  state.SetLabel(kKinds[state.range(0)].sample);
  std::vector<int64_t> values(kRows * 20);
  std::vector<char> records(kRows * recordSize);
  const std::size_t slots = recordSize / 8 - 1;  // the first 8 bytes hold the vtable pointer
  for (auto _ : state) {
    std::size_t slot = 0;
    for (const bson::BSONElement& e : p.payload) {
      if (e.type() != bson::BinData) continue;
      int length = 0;
      const auto* block = reinterpret_cast<const uint8_t*>(e.binData(length));
      const std::ptrdiff_t n = p4delta::p4DecodeBlock64(block, block + length, values);
      char* field = records.data() + 8 * (1 + slot++ % slots);
      const std::size_t perRow = n > 0 ? static_cast<std::size_t>(n) / kRows : 0;
      for (std::size_t row = 0; row < kRows && perRow > 0; ++row, field += recordSize)
        std::memcpy(field, &values[row * perRow], 8);
      benchmark::ClobberMemory();
    }
    benchmark::DoNotOptimize(records.data());
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

void BM_MemcpyRecords(benchmark::State& state) {
  const std::size_t bytes = kRows * kKinds[state.range(0)].recordSize;
  state.SetLabel(kKinds[state.range(0)].sample);
  std::vector<char> from(bytes, 1), to(bytes);
  for (auto _ : state) {
    std::memcpy(to.data(), from.data(), bytes);
    benchmark::DoNotOptimize(to.data());
    benchmark::ClobberMemory();
  }
  state.SetItemsProcessed(state.iterations() * static_cast<int64_t>(kRows));
}

constexpr int64_t kKindCount = sizeof(kKinds) / sizeof(kKinds[0]);
BENCHMARK(BM_DecodeQuoteData)->DenseRange(0, kKindCount - 1);
BENCHMARK(BM_RawColumns)->DenseRange(0, kKindCount - 1);
BENCHMARK(BM_RawColumnsIntoRecords)->DenseRange(0, kKindCount - 1);
BENCHMARK(BM_MemcpyRecords)->DenseRange(0, kKindCount - 1);

}  // namespace

BENCHMARK_MAIN();
