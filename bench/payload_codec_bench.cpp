// Unpacking through the codec functions against the bare library calls on the same bytes, and the
// package checksum against bare crc32 and memcpy. Throughput counts decoded bytes.
#include <benchmark/benchmark.h>
#include <brotli/decode.h>
#include <brotli/encode.h>
#include <libdeflate.h>
#include <lzma.h>
#include <zlib.h>

#include <algorithm>
#include <cmath>
#include <cstdint>
#include <cstring>
#include <random>
#include <stdexcept>
#include <string>
#include <utility>
#include <vector>

#include "bson/bsonarraybuilder.h"
#include "bson/bsonobjbuilder.h"
#include "utils/package_crc.h"
#include "utils/payload_codec.h"

namespace {

using Bytes = std::vector<char>;

// A day of one-minute bars for a few hundred instruments, as columns: time, open, high, low,
// close (doubles on a tick grid), volume and amount.
Bytes marketColumns(std::size_t rows) {
  // The fixed seed makes the payload, and so every compression ratio, the same on each run.
  std::mt19937_64 gen(42);
  std::normal_distribution<double> step(0.0, 2.0);
  std::vector<int64_t> time(rows), volume(rows);
  std::vector<double> open(rows), high(rows), low(rows), close(rows), amount(rows);
  double price = 1000.0;
  for (std::size_t i = 0; i < rows; ++i) {
    // Every 240 rows a new instrument starts, at 500 to 5,499 ticks.
    if (i % 240 == 0) price = 500.0 + static_cast<double>(gen() % 5000);
    // Milliseconds from a fixed base plus one minute (60,000 ms) per row within its 240-row block.
    time[i] = 1700000000000 + static_cast<int64_t>(i % 240) * 60000;
    // Prices are kept in ticks and divided by 100, so every price lies on a 0.01 grid: 1,234 ticks
    // become 12.34.
    open[i] = price / 100;
    // Steps are whole ticks, and the price never drops below one tick.
    price = std::max(1.0, price + std::round(step(gen)));
    close[i] = price / 100;
    high[i] = std::max(open[i], close[i]) + static_cast<double>(gen() % 3) / 100;
    low[i] = std::min(open[i], close[i]) - static_cast<double>(gen() % 3) / 100;
    // Volumes are multiples of 100, from 0 to 4,999,900.
    volume[i] = static_cast<int64_t>(gen() % 50000) * 100;
    amount[i] = static_cast<double>(volume[i]) * close[i];
  }
  Bytes out;
  // Appends a column's raw bytes in host byte order, so the columns sit back to back.
  auto append = [&out](const auto& column) {
    const char* p = reinterpret_cast<const char*>(column.data());
    out.insert(out.end(), p, p + column.size() * sizeof column[0]);
  };
  // Seven 8-byte columns: 60,000 rows give 7 × 8 × 60,000 = 3,360,000 bytes.
  append(time), append(open), append(high), append(low), append(close), append(volume),
      append(amount);
  return out;
}

struct Payloads {
  Bytes plain, zlib, lzma, brotli;  // zlib with the marker, LZMA and Brotli with their heads
};

// Built once, on the first use by any benchmark. A failed pack throws at that point.
const Payloads& payloads() {
  static const Payloads p = [] {
    Payloads p;
    p.plain = marketColumns(60000);  // about 3.4 MB
    if (!utils::zlibPack(p.plain.data(), p.plain.size(), p.zlib, -1) ||
        !utils::lzmaPack(p.plain.data(), p.plain.size(), p.lzma, 0)) {
      throw std::runtime_error("packing failed");
    }
    // The buffer is sized for the 8-byte size head plus the worst-case stream, then cut to the
    // stream Brotli actually wrote.
    std::size_t streamSize = BrotliEncoderMaxCompressedSize(p.plain.size());
    p.brotli.resize(8 + streamSize);
    uint64_t size = p.plain.size();
    std::memcpy(p.brotli.data(), &size, 8);  // little-endian host
    // Quality 6 and a 2^22-byte window, in generic mode.
    if (!BrotliEncoderCompress(6, 22, BROTLI_MODE_GENERIC, p.plain.size(),
                               reinterpret_cast<const uint8_t*>(p.plain.data()), &streamSize,
                               reinterpret_cast<uint8_t*>(p.brotli.data() + 8))) {
      throw std::runtime_error("brotli failed");
    }
    p.brotli.resize(8 + streamSize);
    return p;
  }();
  return p;
}

// Throughput counts the decoded size, whatever the packed size. The ratio counter is plain bytes
// over packed bytes.
void report(benchmark::State& state, const Bytes& packed) {
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * payloads().plain.size()));
  state.counters["ratio"] = static_cast<double>(payloads().plain.size()) / packed.size();
}

// Argument 1: the output vector is reused across calls (the bare call's buffer allocated once);
// 0: a fresh output per call, as most callers use it (the bare call's buffer of the known size
// allocated per call too).
void unpackLoop(benchmark::State& state, const Bytes& in, int32_t codec) {
  // kept survives across iterations, so with argument 1 its storage is reused after the first
  // call. fresh is built and freed each iteration, and both costs are timed.
  Bytes kept;
  for (auto _ : state) {
    Bytes fresh;
    Bytes& out = state.range(0) ? kept : fresh;
    // codec picks the decoder: the callers below pass 0 for the zlib payload, 3 for LZMA and 4 for
    // Brotli.
    if (!utils::unpackPayload(in.data(), in.size(), out, -1, codec)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in);
}

void BM_Zlib_Unpack(benchmark::State& state) { unpackLoop(state, payloads().zlib, 0); }

void BM_Zlib_Bare(benchmark::State& state) {
  const Bytes& in = payloads().zlib;
  Bytes kept(payloads().plain.size());
  for (auto _ : state) {
    // With argument 0 the full-size buffer is allocated every iteration, as the codec's fresh
    // output would be. With argument 1 nothing is allocated and kept is used.
    Bytes fresh(state.range(0) ? 0 : kept.size());
    Bytes& out = state.range(0) ? kept : fresh;
    // uncompress reads this as the output capacity and writes back the decoded length.
    uLongf length = out.size();
    // Skips the first 7 bytes, the marker that zlibPack puts before the stream.
    if (uncompress(reinterpret_cast<Bytef*>(out.data()), &length,
                   reinterpret_cast<const Bytef*>(in.data() + 7), in.size() - 7) != Z_OK) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in);
}

void BM_Lzma_Unpack(benchmark::State& state) { unpackLoop(state, payloads().lzma, 3); }

void BM_Lzma_Bare(benchmark::State& state) {
  const Bytes& in = payloads().lzma;
  Bytes kept(payloads().plain.size());
  for (auto _ : state) {
    Bytes fresh(state.range(0) ? 0 : kept.size());
    Bytes& out = state.range(0) ? kept : fresh;
    lzma_stream strm = LZMA_STREAM_INIT;
    // The .lzma (LZMA_Alone) decoder, with no memory limit. Its state is created and ended every
    // iteration.
    if (lzma_alone_decoder(&strm, UINT64_MAX) != LZMA_OK) state.SkipWithError("init failed");
    strm.next_in = reinterpret_cast<const uint8_t*>(in.data());
    strm.avail_in = in.size();
    strm.next_out = reinterpret_cast<uint8_t*>(out.data());
    strm.avail_out = out.size();
    // One LZMA_FINISH call decodes the whole input, so the output buffer must hold all of it.
    if (lzma_code(&strm, LZMA_FINISH) != LZMA_STREAM_END) state.SkipWithError("failed");
    lzma_end(&strm);
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in);
}

void BM_Brotli_Unpack(benchmark::State& state) { unpackLoop(state, payloads().brotli, 4); }

void BM_Brotli_Bare(benchmark::State& state) {
  const Bytes& in = payloads().brotli;
  Bytes kept(payloads().plain.size());
  for (auto _ : state) {
    Bytes fresh(state.range(0) ? 0 : kept.size());
    Bytes& out = state.range(0) ? kept : fresh;
    std::size_t length = out.size();
    // Skips the 8-byte size head and decodes the stream in one call into the preallocated buffer.
    if (BrotliDecoderDecompress(in.size() - 8, reinterpret_cast<const uint8_t*>(in.data() + 8),
                                &length, reinterpret_cast<uint8_t*>(out.data())) !=
        BROTLI_DECODER_RESULT_SUCCESS) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  report(state, in);
}

// One quote push's document (a tick of one instrument, 544 bytes), deflated at level 6 as a
// terminal sends it: a single block whose codes cost more to build than its symbols to decode.
const Bytes& pushStream() {
  static const Bytes stream = [] {
    bson::BSONObjBuilder tick;
    tick.append("time", int64_t{1704072600000});
    const std::pair<const char*, double> prices[] = {{"lastPrice", 10.52}, {"open", 10.4},
                                                     {"high", 10.6},       {"low", 10.38},
                                                     {"lastClose", 10.41}, {"amount", 152345678.5}};
    for (const auto& [name, value] : prices) tick.append(name, value);
    tick.append("volume", int64_t{14523400});
    tick.append("pvolume", int64_t{1452340000});
    tick.append("stockStatus", 3);
    tick.append("openInt", 13);
    tick.append("transactionNum", 23456);
    const std::pair<const char*, std::vector<double>> ladders[] = {
        {"askPrice", {10.53, 10.54, 10.55, 10.56, 10.57}},
        {"bidPrice", {10.52, 10.51, 10.50, 10.49, 10.48}},
        {"askVol", {120, 340, 560, 780, 900}},
        {"bidVol", {110, 330, 550, 770, 990}}};
    for (const auto& [name, values] : ladders) {
      bson::BSONArrayBuilder ladder;
      for (double v : values) ladder.append(v);
      tick.appendArray(name, ladder.arr());
    }
    bson::BSONArrayBuilder ticks;
    ticks.append(tick.obj());
    bson::BSONObjBuilder quoteData;
    quoteData.appendArray("600000.SH", ticks.arr());
    bson::BSONObjBuilder params;
    params.append("seq", 1);
    params.append("historyArrived", 1);
    params.append("dataBackType", 0);
    params.append("period", 0);
    params.append("metaId", 3000);
    params.append("quoteData", quoteData.obj());
    const bson::BSONObj document = params.obj();
    // compressBound gives the worst-case size; the buffer is cut to the real length afterwards.
    uLongf packed = compressBound(document.objsize());
    Bytes out(packed);
    // compress2 writes a zlib-wrapped deflate stream at level 6.
    if (compress2(reinterpret_cast<Bytef*>(out.data()), &packed,
                  reinterpret_cast<const Bytef*>(document.objdata()), document.objsize(),
                  6) != Z_OK) {
      throw std::runtime_error("compress failed");
    }
    out.resize(packed);
    return out;
  }();
  return stream;
}

// Through the codec (offset 0: the stream alone), a fresh output per call as a receiver uses it.
void BM_ZlibPush_Unpack(benchmark::State& state) {
  const Bytes& in = pushStream();
  for (auto _ : state) {
    Bytes out;
    if (!utils::zlibUnpack(in.data(), in.size(), out, 0)) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
}

// zlib's inflate, its state reset per stream, into a buffer allocated per call.
void BM_ZlibPush_BareZlib(benchmark::State& state) {
  const Bytes& in = pushStream();
  // The z_stream is initialised once and only reset per stream, so inflateInit's set-up stays out
  // of the timing. A 4,096-byte buffer holds the 544-byte document.
  z_stream zs{};
  inflateInit(&zs);
  for (auto _ : state) {
    Bytes out(4096);
    inflateReset(&zs);
    zs.next_in = reinterpret_cast<Bytef*>(const_cast<char*>(in.data()));
    zs.avail_in = static_cast<uInt>(in.size());
    zs.next_out = reinterpret_cast<Bytef*>(out.data());
    zs.avail_out = static_cast<uInt>(out.size());
    if (inflate(&zs, Z_FINISH) != Z_STREAM_END) state.SkipWithError("failed");
    benchmark::DoNotOptimize(out.data());
  }
  inflateEnd(&zs);
}

// libdeflate's whole-buffer inflate, into a buffer allocated per call.
void BM_ZlibPush_BareLibdeflate(benchmark::State& state) {
  const Bytes& in = pushStream();
  // Allocated once, outside the timed loop.
  libdeflate_decompressor* d = libdeflate_alloc_decompressor();
  for (auto _ : state) {
    Bytes out(4096);
    std::size_t written = 0;
    // Passing &written lets the output be shorter than the 4,096-byte buffer; libdeflate then
    // reports the real length.
    if (libdeflate_zlib_decompress(d, in.data(), in.size(), out.data(), out.size(), &written) !=
        LIBDEFLATE_SUCCESS) {
      state.SkipWithError("failed");
    }
    benchmark::DoNotOptimize(out.data());
  }
  libdeflate_free_decompressor(d);
}

const Bytes& crcInput(std::size_t size) {
  // 4 MiB of random bytes made once. The whole buffer is returned, and callers use its first size
  // bytes.
  static Bytes bytes = [] {
    Bytes b(std::size_t{4} << 20);
    std::mt19937 gen(1);
    for (auto& c : b) c = static_cast<char>(gen());
    return b;
  }();
  if (size > bytes.size()) throw std::runtime_error("crc input too large");
  return bytes;
}

void BM_Crc_Package(benchmark::State& state) {
  const std::size_t size = state.range(0);
  const Bytes& in = crcInput(size);
  // Checksums the first size bytes of the shared random input.
  for (auto _ : state) benchmark::DoNotOptimize(utils::packageCrc(in.data(), size));
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Crc_BareCrc32(benchmark::State& state) {
  const std::size_t size = state.range(0);
  const Bytes& in = crcInput(size);
  for (auto _ : state) {
    // crc32_z takes a size_t length, so 1 MiB needs no narrowing.
    benchmark::DoNotOptimize(crc32_z(0, reinterpret_cast<const Bytef*>(in.data()), size));
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

void BM_Crc_Memcpy(benchmark::State& state) {
  const std::size_t size = state.range(0);
  const Bytes& in = crcInput(size);
  Bytes out(size);
  for (auto _ : state) {
    std::memcpy(out.data(), in.data(), size);
    // ClobberMemory keeps the copy from being optimised away.
    benchmark::ClobberMemory();
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * size));
}

// Argument 0 gives a fresh output per call and 1 a reused one. Times are in milliseconds because
// each call decodes about 3.4 MB.
BENCHMARK(BM_Zlib_Unpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Zlib_Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lzma_Unpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Lzma_Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brotli_Unpack)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Brotli_Bare)->Arg(0)->Arg(1)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_ZlibPush_Unpack);
BENCHMARK(BM_ZlibPush_BareZlib);
BENCHMARK(BM_ZlibPush_BareLibdeflate);
// 4 KiB and 1 MiB inputs, both within the 4 MiB buffer.
BENCHMARK(BM_Crc_Package)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc_BareCrc32)->Arg(4096)->Arg(1 << 20);
BENCHMARK(BM_Crc_Memcpy)->Arg(4096)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
