// Fuzz bytes as a terminal's K-line file and as one tick day file, read with a range and count
// drawn from the input. Layout: int64 startMs, int64 endMs, int32 count, one flag byte (1 open
// start, 2 no count limit, 4 open end), then the file's bytes. Every record returned lies in
// the range and within the count; for ticks, and for K-lines whose times strictly rise, the
// result is exactly the records a plain scan selects.

#include <stdlib.h>

#include <algorithm>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <string>
#include <vector>

#include "client/local_data.h"
#include "quoter/klinedatadef.h"
#include "quoter/record_file_forms.h"

namespace {

namespace fs = std::filesystem;

constexpr size_t kParams = 21;

// Never destroyed: the exit handler that removes it runs after static destructors.
const std::string& dataDir() {
  static const std::string* const dir = [] {
    // In memory where possible: every input is written as two files.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "local-data-fuzz-XXXXXX").string();
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "FZ/60");
    fs::create_directories(fs::path(pattern) / "FZ/0/T");
    std::atexit([] { fs::remove_all(dataDir()); });
    return new std::string(pattern);
  }();
  return *dir;
}

void writeFile(const fs::path& path, const uint8_t* data, size_t size) {
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

template <typename T>
T readAt(const uint8_t* p) {
  T v;
  std::memcpy(&v, p, sizeof v);
  return v;
}

// The times a plain scan selects: in the range, stopping after the first at or after the end
// (when stopAtEnd), then the last `count`.
std::vector<int64_t> expectedTimes(const std::vector<int64_t>& times, const se::LocalDataRange& r,
                                   bool stopAtEnd) {
  std::vector<int64_t> kept;
  for (int64_t t : times) {
    if (t >= r.startMs && t <= r.endMs) kept.push_back(t);
    if (stopAtEnd && t >= r.endMs) break;
  }
  if (r.count != se::kNoCountLimit) {
    const size_t keep = r.count <= 0 ? 0 : std::min<size_t>(kept.size(), size_t(r.count));
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return kept;
}

void checkRecords(const quoter::RecordList& out, const se::LocalDataRange& r) {
  for (const auto& record : out) {
    if (record->time < r.startMs || record->time > r.endMs) std::abort();
  }
  if (r.count != se::kNoCountLimit && out.size() > size_t(std::max(r.count, 0))) std::abort();
}

std::vector<int64_t> timesOf(const quoter::RecordList& out) {
  std::vector<int64_t> times;
  for (const auto& record : out) times.push_back(record->time);
  return times;
}

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  uint8_t params[kParams] = {};
  std::memcpy(params, data, std::min(size, kParams));
  const uint8_t* body = size > kParams ? data + kParams : data + size;
  const size_t bodySize = size > kParams ? size - kParams : 0;
  se::LocalDataRange range;
  range.startMs = (params[20] & 1) ? se::kOpenStartMs : readAt<int64_t>(params);
  range.endMs = (params[20] & 4) ? se::kOpenEndMs : readAt<int64_t>(params + 8);
  range.count = (params[20] & 2) ? se::kNoCountLimit : readAt<int32_t>(params + 16);

  const fs::path dir = dataDir();
  writeFile(dir / "FZ/60/K.DAT", body, bodySize);
  writeFile(dir / "FZ/0/T/20240102.DAT", body, bodySize);

  quoter::RecordList bars;
  const int result = se::readKLineDatFile(bars, dir.string(), {"FZ", "K", 3001, 60000}, range);
  if (result != (bodySize < 8 ? se::kKLineFileTooShort : se::kLocalDataOk)) std::abort();
  checkRecords(bars, range);
  if (bodySize >= 8) {
    const bool withHeader = readAt<int64_t>(body) == quoter::kKLineFileHeader;
    const size_t first = withHeader ? 8 : 0;
    const size_t recordSize = withHeader ? 64 : 56;
    std::vector<int64_t> times;
    for (size_t at = first; at + recordSize <= bodySize; at += recordSize) {
      times.push_back(int64_t{readAt<int32_t>(body + at)} * 1000);
    }
    if (std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) == times.end() &&
        timesOf(bars) != expectedTimes(times, range, true)) {
      std::abort();
    }
  }

  quoter::RecordList ticks;
  if (se::readTickDatDir(ticks, dir.string(), {"FZ", "T", 3000, 0}, range) != 0) std::abort();
  checkRecords(ticks, range);
  const int64_t dayStart = 1704124800000;  // 2024-01-02 00:00 UTC+8
  std::vector<int64_t> tickTimes;
  if (dayStart <= range.endMs && dayStart + 86399999 >= range.startMs) {
    for (size_t at = 0; at + 144 <= bodySize; at += 144)
      tickTimes.push_back(readAt<int64_t>(body + at));
  }
  if (timesOf(ticks) != expectedTimes(tickTimes, range, false)) std::abort();
  return 0;
}
