#include "tests/support/p4delta_encoder.h"

#include <algorithm>
#include <bit>
#include <stdexcept>
#include <string>

namespace p4delta::testing {
namespace {

class BitWriter {
 public:
  void put(uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i, ++pos_) {
      if (pos_ / 8 >= bytes_.size()) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_[pos_ / 8] |= static_cast<uint8_t>(1u << (pos_ % 8));
    }
  }
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

struct Coded {
  bool positive;
  uint64_t magnitude;
};

// The sign and magnitude each value is stored as.
std::vector<Coded> codeValues(const BlockSpec& spec) {
  const uint64_t wrap = spec.arithmetic32 ? 0xFFFFFFFFull : ~0ull;
  std::vector<Coded> coded;
  coded.reserve(spec.values.size());
  uint64_t prev = static_cast<uint64_t>(spec.base) & wrap;
  for (int64_t value : spec.values) {
    const uint64_t x = static_cast<uint64_t>(value) & wrap;
    const uint64_t v = spec.runningSum ? (x - prev) & wrap : x;
    prev = x;
    const bool negative = spec.arithmetic32 ? (v >> 31) != 0 : (v >> 63) != 0;
    if (!spec.twoFlagBits || !negative) {
      coded.push_back({true, v});
    } else {
      coded.push_back({false, (0 - v) & wrap});
    }
  }
  return coded;
}

bool fits(uint64_t magnitude, unsigned width) {
  return width >= 64 || magnitude < (uint64_t{1} << width);
}

void putLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

void putCounts(std::vector<uint8_t>& out, const BitArea& area, const BlockSpec& spec) {
  if (area.count >= (1u << 20) || area.aCount >= (1u << 20))
    throw std::invalid_argument("count above 2^20 - 1");
  putLe(out, area.count >> 4, 2);
  putLe(out, area.aCount >> 4, 2);
  out.push_back(static_cast<uint8_t>(((area.count & 15) << 4) | (area.aCount & 15)));
  out.push_back(static_cast<uint8_t>(spec.widthA));
  out.push_back(static_cast<uint8_t>(spec.widthB));
  out.push_back(static_cast<uint8_t>((spec.twoFlagBits ? 1 : 0) | (spec.runningSum ? 2 : 0)));
}

}  // namespace

void chooseWidths(BlockSpec& spec, double shareA) {
  std::vector<unsigned> widths;
  for (const Coded& c : codeValues(spec))
    widths.push_back(static_cast<unsigned>(std::bit_width(c.magnitude)));
  if (widths.empty()) {
    spec.widthA = spec.widthB = 0;
    return;
  }
  std::sort(widths.begin(), widths.end());
  const std::size_t at = std::min(
      widths.size() - 1, static_cast<std::size_t>(shareA * static_cast<double>(widths.size())));
  spec.widthA = widths[at];
  spec.widthB = widths.back();
}

BitArea encodeBitArea(const BlockSpec& spec) {
  const std::vector<Coded> coded = codeValues(spec);
  if (!spec.useA.empty() && spec.useA.size() != coded.size())
    throw std::invalid_argument("useA must have one entry per value");
  BitWriter flags, a, b;
  BitArea area;
  area.count = coded.size();
  for (std::size_t i = 0; i < coded.size(); ++i) {
    const Coded& c = coded[i];
    const bool toA = spec.useA.empty() ? fits(c.magnitude, spec.widthA) : spec.useA[i];
    const unsigned width = toA ? spec.widthA : spec.widthB;
    if (!fits(c.magnitude, width))
      throw std::invalid_argument("value " + std::to_string(i) + " does not fit its stream");
    flags.put((toA ? 1 : 0) | (c.positive ? 2 : 0), spec.twoFlagBits ? 2 : 1);
    (toA ? a : b).put(c.magnitude, width);
    area.aCount += toA ? 1 : 0;
  }
  // Streams follow the flags and each other bit for bit, not byte for byte.
  BitWriter all;
  const auto append = [&all](const std::vector<uint8_t>& bytes, uint64_t bits) {
    for (uint64_t k = 0; k < bits; ++k) all.put((bytes[k / 8] >> (k % 8)) & 1, 1);
  };
  const unsigned flagBits = spec.twoFlagBits ? 2 : 1;
  append(flags.take(), area.count * flagBits);
  append(a.take(), area.aCount * spec.widthA);
  append(b.take(), (area.count - area.aCount) * spec.widthB);
  area.bytes = all.take();
  return area;
}

std::vector<uint8_t> encodeNarrowBlock(const BlockSpec& spec, NarrowBase where) {
  const BitArea area = encodeBitArea(spec);
  const bool fitsHeader = spec.base >= INT32_MIN && spec.base <= INT32_MAX;
  if (where == NarrowBase::kAuto) where = fitsHeader ? NarrowBase::kHeader : NarrowBase::kTrailer;
  if (where == NarrowBase::kTrailer && spec.base == 0)
    throw std::invalid_argument("a zero trailer means the header base");
  std::vector<uint8_t> out;
  putLe(out, where == NarrowBase::kHeader ? static_cast<uint64_t>(spec.base) : 0, 4);
  putCounts(out, area, spec);
  out.insert(out.end(), area.bytes.begin(), area.bytes.end());
  putLe(out, where == NarrowBase::kTrailer ? static_cast<uint64_t>(spec.base) : 0, 8);
  return out;
}

std::vector<uint8_t> encodeWideBlock(const BlockSpec& spec) {
  const BitArea area = encodeBitArea(spec);
  std::vector<uint8_t> out;
  putLe(out, static_cast<uint64_t>(spec.base), 8);
  putCounts(out, area, spec);
  out.insert(out.end(), area.bytes.begin(), area.bytes.end());
  return out;
}

std::vector<uint8_t> encodeDeltaBlock(const BlockSpec& spec) {
  BlockSpec delta = spec;
  delta.twoFlagBits = true;
  delta.runningSum = true;
  delta.arithmetic32 = true;
  const BitArea area = encodeBitArea(delta);
  std::vector<uint8_t> out;
  putLe(out, area.aCount, 4);
  putLe(out, delta.widthA, 4);
  putLe(out, delta.widthB, 4);
  putLe(out, area.count, 4);
  putLe(out, static_cast<uint64_t>(delta.base), 4);
  out.insert(out.end(), area.bytes.begin(), area.bytes.end());
  return out;
}

}  // namespace p4delta::testing
