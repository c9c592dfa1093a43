// Packing a document into a package and cutting it out of a receive buffer again, against the
// bare work underneath in the same run: two memcpy for a stored body (into the package, into the
// receive buffer), plus zlib's crc32 on each side for a body with a CRC trailer, and the zlib
// packer alone for a compressed one. Documents of 100 B and 1 MiB.
#include <benchmark/benchmark.h>
#include <zlib.h>

#include <cstdint>
#include <cstring>
#include <random>
#include <string>
#include <vector>

#include "bson/bsonobjbuilder.h"
#include "net/net_package.h"
#include "utils/payload_codec.h"

namespace {

// A request-like document of about `size` bytes: short fields and a blob of digits, which
// compresses about as well as market data does.
bson::BSONObj document(std::size_t size) {
  std::mt19937 gen(7);
  std::string blob;
  while (blob.size() + 60 < size) blob += std::to_string(gen() % 100000) + ",";
  bson::BSONObjBuilder top;
  top.append("func", "getMarketData");
  {
    bson::BSONObjBuilder params(top.subobjStart("params"));
    params.append("code", "600000.SH");
    params.append("data", blob);
  }
  return top.obj();
}

std::size_t sizeOf(const benchmark::State& state) {
  return static_cast<std::size_t>(state.range(0));
}

void BM_Baseline_TwoCopies(benchmark::State& state) {
  const bson::BSONObj doc = document(sizeOf(state));
  const auto n = static_cast<std::size_t>(doc.objsize());
  std::vector<char> package(12 + n);
  std::vector<char> received(65536 + 12 + n);
  for (auto _ : state) {
    std::memcpy(package.data() + 12, doc.objdata(), n);
    std::memcpy(received.data(), package.data(), package.size());
    benchmark::DoNotOptimize(received.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

// What a CRC'd package costs in library calls: the two copies and zlib's CRC on each side.
void BM_Baseline_TwoCopiesTwoCrc(benchmark::State& state) {
  const bson::BSONObj doc = document(sizeOf(state));
  const auto n = static_cast<std::size_t>(doc.objsize());
  std::vector<char> package(12 + n + 4);
  std::vector<char> received(65536 + 12 + n + 4);
  for (auto _ : state) {
    std::memcpy(package.data() + 12, doc.objdata(), n);
    uLong crc = crc32_z(0, reinterpret_cast<const Bytef*>(package.data() + 12), n);
    std::memcpy(package.data() + 12 + n, &crc, 4);
    std::memcpy(received.data(), package.data(), package.size());
    crc = crc32_z(0, reinterpret_cast<const Bytef*>(received.data() + 12), n);
    benchmark::DoNotOptimize(crc);
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * n));
}

void packAndExtract(benchmark::State& state, unsigned code, uint8_t protocol) {
  const bson::BSONObj doc = document(sizeOf(state));
  std::vector<char> package;
  net::NetPackageBuffer buffer;
  net::NetPackageHeader header;
  const char* body = nullptr;
  uint32_t length = 0;
  for (auto _ : state) {
    net::packPackage(doc, 1, 3, package, code, protocol);
    buffer.append(package.data(), package.size());
    if (!buffer.extract(header, body, length)) state.SkipWithError("no package");
    if (header.crcFlag && !net::checkPackageCrc(body, length)) state.SkipWithError("crc");
    benchmark::DoNotOptimize(body);
    buffer.extract(header, body, length);  // compacts, as the receive loop's last call does
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.objsize()));
}

void BM_PackExtract_Stored(benchmark::State& state) { packAndExtract(state, 5, 1); }
void BM_PackExtract_StoredCrc(benchmark::State& state) { packAndExtract(state, 5, 2); }

void BM_Baseline_ZlibPack(benchmark::State& state) {
  const bson::BSONObj doc = document(sizeOf(state));
  std::vector<char> out;
  for (auto _ : state) {
    utils::zlibPack(doc.objdata(), static_cast<std::size_t>(doc.objsize()), out, 12);
    benchmark::DoNotOptimize(out.data());
  }
  state.SetBytesProcessed(static_cast<int64_t>(state.iterations() * doc.objsize()));
}

void BM_PackExtract_ZlibCrc(benchmark::State& state) { packAndExtract(state, 1, 2); }

BENCHMARK(BM_Baseline_TwoCopies)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_PackExtract_Stored)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_Baseline_TwoCopiesTwoCrc)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_PackExtract_StoredCrc)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_Baseline_ZlibPack)->Arg(100)->Arg(1 << 20);
BENCHMARK(BM_PackExtract_ZlibCrc)->Arg(100)->Arg(1 << 20);

}  // namespace

BENCHMARK_MAIN();
