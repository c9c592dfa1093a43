// Fuzz bytes as a terminal's K-line file and as one tick day file, read with a range and count
// drawn from the input (layout in local_data_fuzz.h). Every record returned lies in the range
// and within the count; for ticks, and for K-lines whose times strictly rise, the result is
// exactly the records a plain scan selects.

#include "tests/support/local_data_fuzz.h"

#include <cstdint>
#include <cstdlib>
#include <string>

#include "client/local_data.h"

namespace {
constexpr int64_t kTickDayStartMs = 1704124800000;  // 2024-01-02 00:00 UTC+8
}

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, size_t size) {
  const auto in = testsupport::LocalDataFuzzInput::parse(data, size);
  const std::string& dir = testsupport::fuzzDataDir();
  testsupport::writeFuzzFile(dir + "/FZ/60/K.DAT", in.body, in.bodySize);
  testsupport::writeFuzzFile(dir + "/FZ/0/T/20240102.DAT", in.body, in.bodySize);

  quoter::RecordList bars;
  const int result = se::readKLineDatFile(bars, dir, {"FZ", "K", 3001, 60000}, in.range);
  if (result != (in.bodySize < 8 ? se::kKLineFileTooShort : se::kLocalDataOk)) std::abort();
  testsupport::checkInRange(bars, in.range);
  const auto scanned = testsupport::plainKLineScan(in);
  if (scanned && testsupport::timesOf(bars) != *scanned) std::abort();

  quoter::RecordList ticks;
  if (se::readTickDatDir(ticks, dir, {"FZ", "T", 3000, 0}, in.range) != 0) std::abort();
  testsupport::checkInRange(ticks, in.range);
  if (testsupport::timesOf(ticks) != testsupport::plainTickScan(in, kTickDayStartMs)) std::abort();
  return 0;
}
