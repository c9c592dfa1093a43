// Random bytes as a file for every record file reader. Each takes exactly the whole records the
// bytes hold, and a K-line read back from its 64-byte form writes the same integers again.

#include <stdio.h>

#include <cstddef>
#include <cstdint>
#include <cstdlib>
#include <cstring>
#include <memory>
#include <vector>

#include "quoter/klinedatadef.h"
#include "quoter/record_file_forms.h"

namespace {

// The bytes as a read-only file; null for no bytes (a null file reads nothing).
struct MemoryFile {
  MemoryFile(std::vector<uint8_t>& bytes)
      : file(bytes.empty() ? nullptr : fmemopen(bytes.data(), bytes.size(), "rb")) {}
  ~MemoryFile() {
    if (file != nullptr) std::fclose(file);
  }
  std::FILE* file;
};

template <typename R>
std::size_t readCount(std::vector<uint8_t>& bytes) {
  MemoryFile memory(bytes);
  quoter::RecordList out;
  R().readFromFile(memory.file, out, 1000);
  return out.size();
}

// Amounts travel through a double: only integers up to 2^53 come back exactly.
bool exactInDouble(int64_t v) { return v >= -(int64_t{1} << 53) && v <= (int64_t{1} << 53); }

}  // namespace

extern "C" int LLVMFuzzerTestOneInput(const uint8_t* data, std::size_t size) {
  // Copied so that AddressSanitizer sees the exact end.
  std::vector<uint8_t> bytes(data, data + size);
  if (readCount<quoter::QuoterAllData>(bytes) != size / 144) std::abort();
  if (readCount<quoter::QuoterDepthData>(bytes) != size / 224) std::abort();
  if (readCount<quoter::BuySellData>(bytes) != size / 24) std::abort();
  if (readCount<quoter::DividData>(bytes) != size / 80) std::abort();

  const bool withHeader = size >= 8 && std::memcmp(data, &quoter::kKLineFileHeader,
                                                   sizeof quoter::kKLineFileHeader) == 0;
  MemoryFile memory(bytes);
  quoter::RecordList bars;
  quoter::KLineData().readFromFile(memory.file, bars, 1000);
  if (bars.size() != (withHeader ? (size - 8) / 64 : size / 56)) std::abort();
  if (!withHeader) return 0;

  // Integers survive the trip through doubles: each record written back equals the one read.
  std::vector<uint8_t> out(8 + 64 + 1);
  for (std::size_t i = 0; i < bars.size() && i < 8; ++i) {
    FILE* file = fmemopen(out.data(), out.size(), "wb");
    if (file == nullptr) std::abort();
    if (quoter::KLineData().writeToFile(file, {bars[i]}, 1000) != 1) std::abort();
    std::fclose(file);
    quoter::KLineFileRecord64 read;
    quoter::KLineFileRecord64 written;
    std::memcpy(&read, data + 8 + 64 * i, 64);
    std::memcpy(&written, out.data() + 8, 64);
    if (read.time != written.time || read.open != written.open || read.high != written.high ||
        read.low != written.low || read.close != written.close ||
        read.settelementPrice != written.settelementPrice || read.volume != written.volume ||
        (read.amount != written.amount && exactInDouble(read.amount)) ||
        read.openInterest != written.openInterest || read.preClose != written.preClose ||
        read.suspendFlag != written.suspendFlag) {
      std::abort();
    }
  }
  return 0;
}
