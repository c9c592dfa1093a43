#pragma once

// What the local-data fuzz target needs beside the readers themselves: its input split into a
// range and a file's bytes, a scratch data directory, and the plain scans the readers' results
// must equal.

#include <cstddef>
#include <cstdint>
#include <optional>
#include <string>
#include <vector>

#include "client/local_data.h"
#include "quoter/klinedatadef.h"

namespace testsupport {

// The first 21 bytes give the range: int64 startMs, int64 endMs, int32 count and one flag byte
// (1 open start, 2 no count limit, 4 open end); the rest is the file. A shorter input reads as
// if padded with zeros.
struct LocalDataFuzzInput {
  se::LocalDataRange range;
  const uint8_t* body = nullptr;
  std::size_t bodySize = 0;

  static LocalDataFuzzInput parse(const uint8_t* data, std::size_t size);
};

// One data directory for the whole run, holding the folders FZ/60 and FZ/0/T; in memory where
// possible, since every input is written as files, and removed at exit.
const std::string& fuzzDataDir();
// Writes the file, or aborts.
void writeFuzzFile(const std::string& path, const uint8_t* data, std::size_t size);

// Aborts unless every record lies in the range and there are no more than its count.
void checkInRange(const quoter::RecordList& records, const se::LocalDataRange& range);
std::vector<int64_t> timesOf(const quoter::RecordList& records);

// The times a plain scan of the body as a K-line file selects: in the range, stopping after the
// first at or after the end, then the last `count`. nullopt where the reader may differ: a
// body too short for the header, or times that do not strictly rise.
std::optional<std::vector<int64_t>> plainKLineScan(const LocalDataFuzzInput& in);
// The same for the body as the tick file of the day starting at dayStartMs, without the stop.
std::vector<int64_t> plainTickScan(const LocalDataFuzzInput& in, int64_t dayStartMs);

}  // namespace testsupport
