// Reading the terminal's local files, page cache warm, each against baselines in the same run.
// Full read: 600,000 one-minute bars (about 10 years, 38 MB of 64-byte records) through
// readKLineDatFile, against (a) read() + memcpy of the same bytes, the ceiling, and (b) read()
// plus building the same KLineData records in a bare loop into a vector reserved for them all,
// the floor of this record model.
// Tail read: the last 100 bars of the same file, to compare with the full read's time.
// Ticks: 250 day files of 4,800 records through readTickDatDir, against (b)'s loop over the
// same files. Figures are records per second.

#include <benchmark/benchmark.h>
#include <fcntl.h>
#include <malloc.h>
#include <stdlib.h>
#include <unistd.h>

#include <cstdint>
#include <cstdio>
#include <cstring>
#include <ctime>
#include <filesystem>
#include <fstream>
#include <memory>
#include <string>
#include <vector>

#include "client/local_data.h"
#include "quoter/klinedatadef.h"
#include "quoter/record_file_forms.h"

namespace {

namespace fs = std::filesystem;

constexpr int kBars = 600000;
constexpr int kDays = 250;
constexpr int kTicksPerDay = 4800;
constexpr size_t kChunk = 65536;

struct Files {
  std::string dataDir;
  std::string kLinePath;
  std::vector<std::string> dayPaths;  // oldest first
};

void writeFile(const fs::path& path, const void* data, size_t size) {
  fs::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(static_cast<const char*>(data), static_cast<std::streamsize>(size));
}

const Files& files() {
  static const Files* const made = [] {
    auto* f = new Files;
    std::string pattern = (fs::temp_directory_path() / "local-data-bench-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    f->dataDir = pattern;
    std::atexit([] { fs::remove_all(files().dataDir); });

    std::vector<char> kline(8 + size_t{kBars} * 64);
    std::memcpy(kline.data(), &quoter::kKLineFileHeader, 8);
    for (int i = 0; i < kBars; ++i) {
      quoter::KLineFileRecord64 r{};
      r.time = 1388539800 + i * 60;
      r.open = 10000 + i % 997;
      r.high = r.open + 50;
      r.low = r.open - 50;
      r.close = r.open + 10;
      r.volume = 100 + i % 13;
      r.amount = 1000000 + i;
      std::memcpy(kline.data() + 8 + size_t(i) * 64, &r, 64);
    }
    f->kLinePath = pattern + "/SH/60/600000.DAT";
    writeFile(f->kLinePath, kline.data(), kline.size());

    std::vector<char> day(size_t{kTicksPerDay} * 144);
    for (int d = 0; d < kDays; ++d) {
      const int64_t dayStart = 1704124800000 + int64_t{d} * 86400000;
      for (int k = 0; k < kTicksPerDay; ++k) {
        quoter::SnapshotFileRecord r{};
        r.time = dayStart + 34200000 + int64_t{k} * 3000;
        r.lastPrice = 20000 + k % 101;
        r.volume = k;
        std::memcpy(day.data() + size_t(k) * 144, &r, 144);
      }
      // Named YYYYMMDD after the day in UTC+8.
      const time_t seconds = static_cast<time_t>(dayStart / 1000 + 8 * 3600);
      std::tm tm{};
      gmtime_r(&seconds, &tm);
      char name[32];
      std::snprintf(name, sizeof name, "%04d%02d%02d.DAT", tm.tm_year + 1900, tm.tm_mon + 1,
                    tm.tm_mday);
      f->dayPaths.push_back(pattern + "/SZ/0/000001/" + name);
      writeFile(f->dayPaths.back(), day.data(), day.size());
    }
    return f;
  }();
  return *made;
}

// read() of the file from `from` on in chunks of `chunk` bytes, each handed to use(data, size).
template <typename Use>
void readChunks(const std::string& path, off_t from, Use use, size_t chunk = kChunk) {
  const int fd = ::open(path.c_str(), O_RDONLY);
  if (fd < 0 || ::lseek(fd, from, SEEK_SET) != from) std::abort();
  std::vector<char> buffer(chunk);
  for (;;) {
    const ssize_t got = ::read(fd, buffer.data(), buffer.size());
    if (got <= 0) break;
    use(buffer.data(), static_cast<size_t>(got));
  }
  ::close(fd);
}

void BM_FullRead_Reader(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    quoter::RecordList out;
    se::readKLineDatFile(out, f.dataDir, {"SH", "600000", 3001, 60000}, {});
    if (out.size() != kBars) state.SkipWithError("wrong bar count");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBars);
}

void BM_FullRead_BaselineRawMemcpy(benchmark::State& state) {
  const Files& f = files();
  std::vector<char> all(8 + size_t{kBars} * 64);
  for (auto _ : state) {
    size_t at = 0;
    readChunks(f.kLinePath, 0, [&](const char* data, size_t size) {
      std::memcpy(all.data() + at, data, size);
      at += size;
    });
    benchmark::DoNotOptimize(all.data());
  }
  state.SetItemsProcessed(state.iterations() * kBars);
}

void BM_FullRead_BaselineBareLoop(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    quoter::RecordList out;
    out.reserve(kBars);
    // After the 8-byte header every 64 KiB chunk holds whole records.
    readChunks(f.kLinePath, 8, [&](const char* data, size_t size) {
      for (size_t at = 0; at + 64 <= size; at += 64) {
        quoter::KLineFileRecord64 r;
        std::memcpy(&r, data + at, 64);
        out.push_back(std::make_shared<quoter::KLineData>(r, 1000.0));
      }
    });
    if (out.size() != kBars) state.SkipWithError("wrong bar count");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kBars);
}

void BM_TailRead_Last100(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    quoter::RecordList out;
    se::readKLineDatFile(out, f.dataDir, {"SH", "600000", 3001, 60000},
                         {se::kOpenStartMs, se::kOpenEndMs, 100});
    if (out.size() != 100) state.SkipWithError("wrong bar count");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * 100);
}

void BM_Ticks_Reader(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    quoter::RecordList out;
    se::readTickDatDir(out, f.dataDir, {"SZ", "000001", 3000, 0}, {});
    if (out.size() != size_t{kDays} * kTicksPerDay) state.SkipWithError("wrong tick count");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kDays * kTicksPerDay);
}

void BM_Ticks_BaselineBareLoop(benchmark::State& state) {
  const Files& f = files();
  for (auto _ : state) {
    quoter::RecordList out;
    out.reserve(size_t{kDays} * kTicksPerDay);
    for (const std::string& path : f.dayPaths) {
      // 455 whole records at a time.
      readChunks(
          path, 0,
          [&](const char* data, size_t size) {
            for (size_t at = 0; at + 144 <= size; at += 144) {
              quoter::SnapshotFileRecord r;
              std::memcpy(&r, data + at, 144);
              out.push_back(std::make_shared<quoter::QuoterAllData>(r, 1000.0));
            }
          },
          455 * 144);
    }
    if (out.size() != size_t{kDays} * kTicksPerDay) state.SkipWithError("wrong tick count");
    benchmark::DoNotOptimize(out.data());
  }
  state.SetItemsProcessed(state.iterations() * kDays * kTicksPerDay);
}

BENCHMARK(BM_FullRead_BaselineRawMemcpy)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRead_BaselineBareLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_FullRead_Reader)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_TailRead_Last100)->Unit(benchmark::kMicrosecond);
BENCHMARK(BM_Ticks_BaselineBareLoop)->Unit(benchmark::kMillisecond);
BENCHMARK(BM_Ticks_Reader)->Unit(benchmark::kMillisecond);

}  // namespace

// The runs allocate and free over a million records each: keep freed memory in the heap, so
// that every run measures the readers and not the kernel faulting the same pages in again.
int main(int argc, char** argv) {
  mallopt(M_TRIM_THRESHOLD, 1 << 30);
  mallopt(M_MMAP_THRESHOLD, 32 << 20);
  benchmark::Initialize(&argc, argv);
  if (benchmark::ReportUnrecognizedArguments(argc, argv)) return 1;
  benchmark::RunSpecifiedBenchmarks();
  benchmark::Shutdown();
  return 0;
}
