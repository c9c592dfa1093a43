/*
 * Encodes test blocks of integers as bit-packed streams of two widths. Values, optionally turned
 * into running differences, are divided between width A and width B, with flag bits per value
 * choosing the stream and, in one mode, the sign. codeValues turns each value into a sign and
 * magnitude, chooseWidths picks the widths from those magnitudes, and encodeBitArea packs the
 * flags, then the A values, then the B values as one continuous bit string. The three block
 * encoders wrap that bit area in different headers, one of which forces 32-bit running sums with
 * two flag bits.
 */
#include "tests/support/p4delta_encoder.h"

#include <algorithm>
#include <bit>
#include <cstddef>
#include <stdexcept>
#include <string>
#include <utility>

namespace p4delta::testing {
namespace {

class BitWriter {
 public:
  // Writes the low width bits of value, least significant first, filling each byte from bit 0 up;
  // put(5, 3) then put(1, 2) gives bits 1,0,1,1,0, which is byte 0x0D. A width of 0 writes
  // nothing.
  void put(uint64_t value, unsigned width) {
    for (unsigned i = 0; i < width; ++i, ++pos_) {
      if (pos_ / 8 >= bytes_.size()) bytes_.push_back(0);
      if ((value >> i) & 1) bytes_[pos_ / 8] |= static_cast<uint8_t>(1u << (pos_ % 8));
    }
  }
  // Moves the bytes out; the last byte is zero above the last bit written.
  std::vector<uint8_t> take() { return std::move(bytes_); }

 private:
  std::vector<uint8_t> bytes_;
  uint64_t pos_ = 0;
};

// positive is false only when twoFlagBits stores a negative value as its magnitude.
struct Coded {
  bool positive;
  uint64_t magnitude;
};

// The sign and magnitude each value is stored as.
std::vector<Coded> codeValues(const BlockPlan& plan) {
  // Everything is masked to 32 or 64 bits so that differences wrap like unsigned arithmetic of
  // that size; in 32-bit mode, 0 following 0xFFFFFFFF gives a difference of 1.
  const uint64_t wrap = plan.arithmetic32 ? 0xFFFFFFFFull : ~0ull;
  std::vector<Coded> coded;
  coded.reserve(plan.values.size());
  // The first difference is taken from base, so base acts as the value before the first.
  uint64_t prev = static_cast<uint64_t>(plan.base) & wrap;
  for (int64_t value : plan.values) {
    const uint64_t x = static_cast<uint64_t>(value) & wrap;
    const uint64_t v = plan.runningSum ? (x - prev) & wrap : x;
    prev = x;
    // Without twoFlagBits a negative value is kept as it is; -1 in 32-bit mode is 0xFFFFFFFF and
    // needs 32 bits, while with twoFlagBits it is stored as magnitude 1 with the sign flag
    // cleared.
    const bool negative = plan.arithmetic32 ? (v >> 31) != 0 : (v >> 63) != 0;
    if (!plan.twoFlagBits || !negative) {
      coded.push_back({true, v});
    } else {
      coded.push_back({false, (0 - v) & wrap});
    }
  }
  return coded;
}

bool fits(uint64_t magnitude, unsigned width) {
  // A width of 64 or more holds anything, and checking it first avoids shifting by 64, which is
  // undefined.
  return width >= 64 || magnitude < (uint64_t{1} << width);
}

void putLe(std::vector<uint8_t>& out, uint64_t value, int bytes) {
  for (int i = 0; i < bytes; ++i) out.push_back(static_cast<uint8_t>(value >> (8 * i)));
}

// Each 20-bit count is split into its high 16 bits, little-endian, plus a nibble in a shared byte:
// count 0x12345 gives bytes 0x34 0x12 and a high nibble of 5. Then come widthA, widthB and a mode
// byte, whose bit 0 means two flag bits and bit 1 means running sums.
void putCounts(std::vector<uint8_t>& out, const BitArea& area, const BlockPlan& plan) {
  if (area.count >= (1u << 20) || area.aCount >= (1u << 20))
    throw std::invalid_argument("count above 2^20 - 1");
  putLe(out, area.count >> 4, 2);
  putLe(out, area.aCount >> 4, 2);
  out.push_back(static_cast<uint8_t>(((area.count & 15) << 4) | (area.aCount & 15)));
  out.push_back(static_cast<uint8_t>(plan.widthA));
  out.push_back(static_cast<uint8_t>(plan.widthB));
  out.push_back(static_cast<uint8_t>((plan.twoFlagBits ? 1 : 0) | (plan.runningSum ? 2 : 0)));
}

}  // namespace

// Sorts the bit widths of the coded magnitudes, takes A at the shareA fraction and B as the
// widest; widths {1,2,3,8} with shareA 0.5 give index 2, so A is 3 and B is 8. A shareA of 1 or
// more clamps to the last index, making A equal to B.
void chooseWidths(BlockPlan& plan, double shareA) {
  std::vector<unsigned> widths;
  for (const Coded& c : codeValues(plan))
    widths.push_back(static_cast<unsigned>(std::bit_width(c.magnitude)));
  if (widths.empty()) {
    plan.widthA = plan.widthB = 0;
    return;
  }
  std::sort(widths.begin(), widths.end());
  const std::size_t at = std::min(
      widths.size() - 1, static_cast<std::size_t>(shareA * static_cast<double>(widths.size())));
  plan.widthA = widths[at];
  plan.widthB = widths.back();
}

BitArea encodeBitArea(const BlockPlan& plan) {
  const std::vector<Coded> coded = codeValues(plan);
  // With useA empty, each value goes to A when it fits and to B otherwise; an explicit useA can
  // force a value into a stream too narrow for it, which throws.
  if (!plan.useA.empty() && plan.useA.size() != coded.size())
    throw std::invalid_argument("useA must have one entry per value");
  BitWriter flags, a, b;
  BitArea area;
  area.count = coded.size();
  for (std::size_t i = 0; i < coded.size(); ++i) {
    const Coded& c = coded[i];
    const bool toA = plan.useA.empty() ? fits(c.magnitude, plan.widthA) : plan.useA[i];
    const unsigned width = toA ? plan.widthA : plan.widthB;
    if (!fits(c.magnitude, width))
      throw std::invalid_argument("value " + std::to_string(i) + " does not fit its stream");
    // Flag bit 0 selects A and bit 1 is the sign; with one flag bit, put's width drops the sign
    // bit.
    flags.put((toA ? 1 : 0) | (c.positive ? 2 : 0), plan.twoFlagBits ? 2 : 1);
    (toA ? a : b).put(c.magnitude, width);
    area.aCount += toA ? 1 : 0;
  }
  // Streams follow the flags and each other bit for bit, not byte for byte.
  BitWriter all;
  const auto append = [&all](const std::vector<uint8_t>& bytes, uint64_t bits) {
    for (uint64_t k = 0; k < bits; ++k) all.put((bytes[k / 8] >> (k % 8)) & 1, 1);
  };
  const unsigned flagBits = plan.twoFlagBits ? 2 : 1;
  // Bit counts come from the counts and widths rather than from the byte vectors, so each writer's
  // padding bits are skipped; with 3 values and one flag bit, A's first bit lands at position 3.
  append(flags.take(), area.count * flagBits);
  append(a.take(), area.aCount * plan.widthA);
  append(b.take(), (area.count - area.aCount) * plan.widthB);
  area.bytes = all.take();
  return area;
}

std::vector<uint8_t> encodeNarrowBlock(const BlockPlan& plan, NarrowBase where) {
  const BitArea area = encodeBitArea(plan);
  // A base outside int32 cannot go in the 4-byte header, so kAuto moves it to the 8-byte trailer,
  // and the unused slot is written as zero.
  const bool fitsHeader = plan.base >= INT32_MIN && plan.base <= INT32_MAX;
  if (where == NarrowBase::kAuto) where = fitsHeader ? NarrowBase::kHeader : NarrowBase::kTrailer;
  // Because a zero trailer stands for the header base, a zero base has to go in the header, and
  // kAuto always puts it there.
  if (where == NarrowBase::kTrailer && plan.base == 0)
    throw std::invalid_argument("a zero trailer means the header base");
  std::vector<uint8_t> out;
  putLe(out, where == NarrowBase::kHeader ? static_cast<uint64_t>(plan.base) : 0, 4);
  putCounts(out, area, plan);
  out.insert(out.end(), area.bytes.begin(), area.bytes.end());
  putLe(out, where == NarrowBase::kTrailer ? static_cast<uint64_t>(plan.base) : 0, 8);
  return out;
}

// The base is always 8 bytes up front, and there is no trailer.
std::vector<uint8_t> encodeWideBlock(const BlockPlan& plan) {
  const BitArea area = encodeBitArea(plan);
  std::vector<uint8_t> out;
  putLe(out, static_cast<uint64_t>(plan.base), 8);
  putCounts(out, area, plan);
  out.insert(out.end(), area.bytes.begin(), area.bytes.end());
  return out;
}

// Whatever modes the plan had, the block is encoded as 32-bit running sums with a sign flag, and
// widthA and widthB are used as given. The header is five 4-byte little-endian fields, with the
// base cut to 32 bits and no mode byte.
std::vector<uint8_t> encodeDeltaBlock(const BlockPlan& plan) {
  BlockPlan delta = plan;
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
