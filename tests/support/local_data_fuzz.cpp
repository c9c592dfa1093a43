/*
 * Splits a fuzz input into a requested range and a file body, gives the run one scratch data
 * directory, and computes by plain scans the record times that the K-line and tick readers must
 * return. parse takes the first kParams bytes as the range and leaves the rest as the body.
 * plainKLineScan and plainTickScan each collect times from the body and pass them to plainScan,
 * which filters by the range and keeps the last count. checkInRange and timesOf let the fuzz
 * target check a reader's records and compare them with these scans.
 */
#include "tests/support/local_data_fuzz.h"

#include <stdlib.h>

#include <algorithm>
#include <cstdlib>
#include <cstring>
#include <filesystem>
#include <fstream>
#include <functional>

#include "quoter/record_file_forms.h"
#include "tests/support/fuzz_bytes.h"

namespace testsupport {
namespace {

namespace fs = std::filesystem;

// Two int64 times (16 bytes), one int32 count (4) and one flag byte: 21.
constexpr std::size_t kParams = 21;

// In range, optionally stopping after the first at or after the end, then the last `count`.
std::vector<int64_t> plainScan(const std::vector<int64_t>& times, const se::LocalDataRange& r,
                               bool stopAtEnd) {
  std::vector<int64_t> kept;
  // With stopAtEnd, the loop breaks after checking the first time at or after endMs, so that time
  // is kept only when it equals endMs. Example: times 1, 5, 9, 12 and range 3..10 give 5, 9, and
  // the loop breaks at 12.
  for (int64_t t : times) {
    if (t >= r.startMs && t <= r.endMs) kept.push_back(t);
    if (stopAtEnd && t >= r.endMs) break;
  }
  if (r.count != se::kNoCountLimit) {
    // A count of zero or less keeps nothing. A count above the size keeps everything. With 5, 9
    // and count 1, only 9 is left.
    const std::size_t keep =
        r.count <= 0 ? 0 : std::min<std::size_t>(kept.size(), std::size_t(r.count));
    kept.erase(kept.begin(), kept.end() - static_cast<std::ptrdiff_t>(keep));
  }
  return kept;
}

}  // namespace

LocalDataFuzzInput LocalDataFuzzInput::parse(const uint8_t* data, std::size_t size) {
  uint8_t params[kParams] = {};
  // params starts zeroed and only min(size, 21) bytes are copied, so a short input reads as if
  // padded with zeros.
  std::memcpy(params, data, std::min(size, kParams));
  LocalDataFuzzInput in;
  // A short input still gets a valid body pointer, at the end of the data, with size 0.
  in.body = size > kParams ? data + kParams : data + size;
  in.bodySize = size > kParams ? size - kParams : 0;
  // Each flag bit replaces the value read from its bytes with the open or unlimited constant. The
  // bytes are still read.
  in.range.startMs = (params[20] & 1) ? se::kOpenStartMs : readAt<int64_t>(params);
  in.range.endMs = (params[20] & 4) ? se::kOpenEndMs : readAt<int64_t>(params + 8);
  in.range.count = (params[20] & 2) ? se::kNoCountLimit : readAt<int32_t>(params + 16);
  return in;
}

// Never destroyed: the exit handler that removes it runs after static destructors.
const std::string& fuzzDataDir() {
  static const std::string* const dir = [] {
    // Prefers /dev/shm when it exists as a directory, otherwise the system temp directory.
    const fs::path base =
        fs::is_directory("/dev/shm") ? fs::path("/dev/shm") : fs::temp_directory_path();
    std::string pattern = (base / "local-data-fuzz-XXXXXX").string();
    // mkdtemp replaces the XXXXXX in the writable string buffer with a unique name and creates
    // that directory.
    if (::mkdtemp(pattern.data()) == nullptr) std::abort();
    fs::create_directories(fs::path(pattern) / "FZ/60");
    fs::create_directories(fs::path(pattern) / "FZ/0/T");
    // The handler calls fuzzDataDir again. By then the static pointer is set, so it gets the same
    // path.
    std::atexit([] { fs::remove_all(fuzzDataDir()); });
    return new std::string(pattern);
  }();
  return *dir;
}

void writeFuzzFile(const std::string& path, const uint8_t* data, std::size_t size) {
  // trunc keeps a shorter input from leaving the previous input's trailing bytes in the file.
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(reinterpret_cast<const char*>(data), static_cast<std::streamsize>(size));
  if (!out) std::abort();
}

void checkInRange(const quoter::RecordList& records, const se::LocalDataRange& range) {
  for (const auto& record : records) {
    if (record->time < range.startMs || record->time > range.endMs) std::abort();
  }
  // max(count, 0) makes a negative count allow no records at all.
  if (range.count != se::kNoCountLimit && records.size() > std::size_t(std::max(range.count, 0)))
    std::abort();
}

std::vector<int64_t> timesOf(const quoter::RecordList& records) {
  std::vector<int64_t> times;
  for (const auto& record : records) times.push_back(record->time);
  return times;
}

std::optional<std::vector<int64_t>> plainKLineScan(const LocalDataFuzzInput& in) {
  // Fewer than 8 bytes cannot hold the header that decides the record layout.
  if (in.bodySize < 8) return std::nullopt;
  const bool withHeader = readAt<int64_t>(in.body) == quoter::kKLineFileHeader;
  const std::size_t first = withHeader ? 8 : 0;
  // With the header, records start at offset 8 and are 64 bytes. Without it, they start at 0 and
  // are 56 bytes.
  const std::size_t recordSize = withHeader ? 64 : 56;
  std::vector<int64_t> times;
  // A trailing partial record is ignored. Example: 146 bytes with the header give records at 8 and
  // 72, and the one at 136 would end at 200.
  for (std::size_t at = first; at + recordSize <= in.bodySize; at += recordSize) {
    // The first int32 of a record is the time in seconds. It is widened before the multiplication
    // so the value in milliseconds cannot overflow.
    times.push_back(int64_t{readAt<int32_t>(in.body + at)} * 1000);
  }
  // greater_equal finds any neighbouring pair that does not strictly rise.
  if (std::adjacent_find(times.begin(), times.end(), std::greater_equal<>()) != times.end())
    return std::nullopt;
  return plainScan(times, in.range, true);
}

std::vector<int64_t> plainTickScan(const LocalDataFuzzInput& in, int64_t dayStartMs) {
  std::vector<int64_t> times;
  // The file is scanned only when the day's span, from dayStartMs to the day's last millisecond,
  // overlaps the range. Otherwise the result is empty.
  if (dayStartMs <= in.range.endMs && dayStartMs + 86399999 >= in.range.startMs) {
    for (std::size_t at = 0; at + 144 <= in.bodySize; at += 144)
      times.push_back(readAt<int64_t>(in.body + at));
  }
  return plainScan(times, in.range, false);
}

}  // namespace testsupport
