#include "tests/support/local_data_files.h"

#include <cstring>
#include <fstream>
#include <stdexcept>

namespace testsupport {

namespace {

// A record of fixed size; put() stores an integer's bytes low byte first at an offset.
class RecordBytes {
 public:
  // Builds binary fixture files of fixed-size records, with integers stored low byte first. Bar
  // records are 56 bytes, or 64 with an 8-byte header before them and a suspend flag at offset 56.
  // Tick records are 144 bytes. Every byte not set stays zero. generatedBar and generatedTick make
  // deterministic values for index i or k, and writeBytes stores the result on disk.
  explicit RecordBytes(size_t size) : bytes_(size, '\0') {}

  // The layout does not depend on host byte order: put(0, 0x0102, 4) writes 02 01 00 00. A field
  // that runs past the end throws, for example offset 62 with width 4 in a 64-byte record.
  void put(size_t offset, uint64_t value, size_t width) {
    if (offset + width > bytes_.size()) throw std::logic_error("field past the record's end");
    for (size_t i = 0; i < width; ++i)
      bytes_[offset + i] = static_cast<char>((value >> (8 * i)) & 0xFF);
  }
  // The detour through uint32 keeps the upper bytes of the uint64 zero, so -1 is written as FF FF
  // FF FF.
  void put32(size_t offset, int32_t v) { put(offset, static_cast<uint32_t>(v), 4); }
  void put64(size_t offset, int64_t v) { put(offset, static_cast<uint64_t>(v), 8); }
  void putFloat(size_t offset, float v) {
    uint32_t bits;
    std::memcpy(&bits, &v, 4);
    put(offset, bits, 4);
  }
  const std::string& bytes() const { return bytes_; }

 private:
  std::string bytes_;
};

}  // namespace

std::string kLineFileBytes(const std::vector<StoredBar>& bars, bool withHeader) {
  std::string file;
  // The suspend flag at offset 56 only fits in the 64-byte form. Bytes 28 to 31 are never written.
  const size_t size = withHeader ? 64 : 56;
  if (withHeader) {
    RecordBytes header(8);
    header.put(0, 0x7FFFFFFFFFFFFFFEULL, 8);
    file += header.bytes();
  }
  for (const StoredBar& b : bars) {
    RecordBytes r(size);
    r.put32(0, b.seconds);
    r.put32(4, b.open);
    r.put32(8, b.high);
    r.put32(12, b.low);
    r.put32(16, b.close);
    r.put32(20, b.settlement);
    r.put32(24, b.volume);
    r.put64(32, b.amount);
    r.put32(40, b.openInterest);
    r.putFloat(44, b.dr);
    r.putFloat(48, b.totaldr);
    r.put32(52, b.preClose);
    if (withHeader) r.put32(56, b.suspendFlag);
    file += r.bytes();
  }
  return file;
}

std::string tickFileBytes(const std::vector<StoredTick>& ticks) {
  std::string file;
  for (const StoredTick& t : ticks) {
    // Offsets that are not set below, such as 28 to 43 and 68 to 103, remain zero.
    RecordBytes r(144);
    r.put64(0, t.ms);
    r.put32(8, t.lastPrice);
    r.put64(16, t.amount);
    r.put32(24, t.volume);
    r.put32(44, t.open);
    r.put32(48, t.high);
    r.put32(52, t.low);
    r.put32(60, t.lastClose);
    r.put32(64, t.askPrice1);
    r.put32(104, t.bidPrice1);
    file += r.bytes();
  }
  return file;
}

void writeBytes(const std::filesystem::path& path, const std::string& bytes) {
  // Missing parent directories are created, and trunc replaces an existing file.
  std::filesystem::create_directories(path.parent_path());
  std::ofstream out(path, std::ios::binary | std::ios::trunc);
  out.write(bytes.data(), static_cast<std::streamsize>(bytes.size()));
  if (!out) throw std::runtime_error("cannot write " + path.string());
}

StoredBar generatedBar(int i, int32_t firstSeconds, int32_t stepSeconds) {
  StoredBar b;
  // For i=2, firstSeconds 1000 and step 60: seconds 1120, open 10002, high 10022, low 9982, close
  // 10007, suspendFlag 0.
  b.seconds = firstSeconds + i * stepSeconds;
  b.open = 10000 + i;
  b.high = b.open + 20;
  b.low = b.open - 20;
  b.close = b.open + 5;
  b.settlement = b.open + 1;
  b.volume = 100 + i;
  // int64_t{i} makes the multiplication 64-bit.
  b.amount = 1000000 + int64_t{i} * 7;
  b.openInterest = 50 + i;
  b.preClose = b.open - 3;
  b.suspendFlag = i % 2;
  return b;
}

StoredTick generatedTick(int k, int64_t dayStartMs, int32_t base) {
  StoredTick t;
  // 9*3600+30*60 is 34200 seconds, or 34,200,000 ms after dayStartMs, plus one minute per k; k=3
  // gives 34,380,000.
  t.ms = dayStartMs + (9 * 3600 + 30 * 60) * int64_t{1000} + int64_t{k} * 60000;
  t.lastPrice = base + k;
  t.amount = 5000 + k;
  t.volume = 10 + k;
  t.open = base;
  t.high = base + 100;
  t.low = base - 100;
  t.lastClose = base - 1;
  t.askPrice1 = base + k + 1;
  t.bidPrice1 = base + k - 1;
  return t;
}

}  // namespace testsupport
